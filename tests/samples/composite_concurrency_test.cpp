// Signalback returns delivered to the composite stub on several listeners at once: every return
// is counted once.
#include <algorithm>
#include <set>

#include "tests/samples/composite_support.h"

namespace samples_composite {
namespace {

class Composite_parallel_returns : public Composite_test {
   protected:
    unsigned listeners() const override { return 4; }
};

TEST_F(Composite_parallel_returns, EverySignalbackReturnGetsItsOwnCount) {
    constexpr int c_returns = 200;
    // An application may let that endpoint's returns run on any listener.
    constexpr Quon36::Transaction c_signalback = 8;
    Quon36::msg_processing_by_parallel(Quon36::Msg_addr(port_, 1, c_signalback));
    auto& signalback = static_cast<Quon36::Stub_signalback&>(*stub_);
    int value = 1;
    for (int i = 0; i < c_returns; ++i) {
        unsigned short num = 0;
        ASSERT_EQ(signalback.delegate_signalback(&num, to_proxy(), &value, sizeof value, 10.0), 0);
    }
    char const* line = "# : stub on_example_sigback_return(#, QUON_ERR_NONE_, #.#)";
    ASSERT_TRUE(raw_wire::eventually([&] { return out_->all(line).size() >= c_returns; }))
        << out_->all(line).size() << " returns\n"
        << out_->transcript();
    std::set<long long> counts;
    for (auto const& l : out_->all(line)) counts.insert((*numbers_in(l, line))[0]);
    ASSERT_EQ(counts.size(), static_cast<std::size_t>(c_returns)) << "a count given twice";
    EXPECT_EQ(*counts.rbegin() - *counts.begin(), c_returns - 1) << "counts one apart";
}

}  // namespace
}  // namespace samples_composite
