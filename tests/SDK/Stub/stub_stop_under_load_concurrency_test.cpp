// A stub stopped from inside its own on_call while proxies keep many calls outstanding: once stop()
// has returned no new on_call begins, the requests still coming are answered as for a stub that
// is gone, and the stub is torn down as soon as the dispatches already running have ended.
#include "tests/SDK/Stub/stub_support.h"
#include "tests/support/gate.h"

#include <cstring>
#include <set>
#include <thread>

namespace stub_test {
namespace {

constexpr uint16_t c_call_id = 0x0D01;
constexpr int c_clients = 4;
constexpr std::size_t c_outstanding = 6; // per client: 24 in all
constexpr int c_stop_at = 40;            // the on_call that stops the stub
// Clients give up sending after this, so an unfixed library cannot keep them busy for ever.
constexpr auto c_client_limit = std::chrono::seconds(10);

using test_support::Gate;

struct Load {
    std::atomic<int> calls{0};
    std::atomic<int> calls_after_stop{0};
    std::atomic<bool> stop_returned{false};
    std::atomic<int> stop_result{-1};
    std::atomic<bool> started_after_stop{true};
    Gate stopped;  // the stopping on_call has returned from stop()
    Gate let_go;   // it may return
    std::atomic<int> answered{0};
    std::atomic<int> refused{0}; // answered as for a stub that is gone
    std::atomic<int> wrong{0};
    std::atomic<int> ended{0};   // clients whose stream ended
};

class Stopping_call : public Quon36::Stub_call {
public:
    explicit Stopping_call(Load* load) : Stub_call(c_call_id, 16), load_(load) {}
    ~Stopping_call() override { stop(); }

    int on_call(Address, void const* in, unsigned in_len, void* out, unsigned* out_len, double, double) override {
        if (load_->stop_returned.load()) load_->calls_after_stop++;
        if (++load_->calls == c_stop_at) {
            load_->stop_result = stop();
            load_->started_after_stop = is_started();
            load_->stop_returned = true;
            load_->stopped.open();
            load_->let_go.wait();
        }
        *out_len = std::min(in_len, *out_len);
        if (*out_len != 0) std::memcpy(out, in, *out_len);
        return 0;
    }

private:
    Load* load_;
};

// Keeps c_outstanding calls on the way until the stream ends or the time is up.
void keep_calling(Raw_client& c, Load& load) {
    c.auto_ack = false; // an acknowledgement may meet a stream the stub has just closed
    std::set<uint16_t> outstanding;
    uint16_t number = 1;
    auto const limit = Clock::now() + c_client_limit;
    while (!c.ended() && Clock::now() < limit) {
        while (outstanding.size() < c_outstanding) {
            Frame_fields f;
            f.type = type::call;
            f.code = c_call_id;
            f.msg_num = number;
            f.data = pattern(8, number);
            if (!c.send(f)) break; // the stub closed the stream
            outstanding.insert(number);
            if (++number == 0) number = 1;
        }
        auto got = c.next(Clock::now() + std::chrono::milliseconds(200));
        if (!got) continue;
        if (outstanding.erase(got->msg_num()) == 0) {
            load.wrong++;
            ADD_FAILURE() << "answer to a call never made: number " << got->msg_num();
        } else if (got->type() == type::call_return) {
            load.answered++;
        } else if (got->type() == type::call_error_return && got->error() == err::object_is_not_exist) {
            load.refused++;
        } else {
            load.wrong++;
            ADD_FAILURE() << "type " << int(got->type()) << " error " << got->error();
        }
    }
    if (c.ended()) load.ended++;
}

struct Mode {
    char const* name;
    bool serial;
};
void PrintTo(Mode const& m, std::ostream* os) { *os << m.name; }

class Stop_under_load : public Library_test, public ::testing::WithParamInterface<Mode> {};

TEST_P(Stop_under_load, NoOnCallBeginsAfterStopReturnedAndTheTeardownFollowsTheRunningOnes) {
    Load load;
    Stopping_call endpoint(&load);
    uint16_t port = start(endpoint, "stopping");
    ASSERT_NE(port, 0);
    if (!GetParam().serial) Quon36::msg_processing_by_parallel(Quon36::Msg_addr(port, c_call_id, 1));

    // All connected before the first call, so the stop finds every client there.
    std::vector<Raw_client> links;
    for (int i = 0; i < c_clients; ++i) {
        links.push_back(Raw_client::connect(port, "load-" + std::to_string(i)));
        ASSERT_TRUE(links.back().ok());
    }
    std::vector<std::thread> clients;
    for (auto& link : links) clients.emplace_back([&] { keep_calling(link, load); });
    struct Join {
        std::vector<std::thread>& threads;
        Load& load;
        ~Join() {
            load.let_go.open();
            within_deadline("the clients", [&] {
                for (auto& t : threads) t.join();
            });
        }
    } join{clients, load};

    ASSERT_TRUE(load.stopped.wait()) << "no on_call stopped the stub";
    EXPECT_EQ(load.stop_result.load(), 0);
    EXPECT_FALSE(load.started_after_stop.load());
    // While the stopping on_call still runs, the calls that keep coming are refused at once.
    EXPECT_TRUE(eventually([&] { return load.refused.load() > 0; }, std::chrono::seconds(5)))
        << "no call was answered as for a stopped stub while the stopping on_call ran";
    EXPECT_EQ(load.ended.load(), 0) << "the stub was torn down under its running on_call";
    load.let_go.open();
    // The teardown follows the end of the running dispatches: every stream ends.
    EXPECT_TRUE(eventually([&] { return load.ended.load() == c_clients; }, std::chrono::seconds(5)))
        << load.ended.load() << " of " << c_clients << " streams ended after the stopping on_call returned";

    within_deadline("the clients", [&] {
        for (auto& t : clients) t.join();
    });
    clients.clear();
    // Serial: the stopping on_call was the only one running. Parallel: at most the ones other
    // listeners had already begun.
    int const allowed = GetParam().serial ? 0 : static_cast<int>(threads()) - 1;
    EXPECT_LE(load.calls_after_stop.load(), allowed) << "on_call began after stop() had returned";
    // Every on_call's reply went out before the stream ended.
    EXPECT_EQ(load.answered.load(), load.calls.load());
    EXPECT_EQ(load.wrong.load(), 0);
    EXPECT_FALSE(Raw_peer::connect_to(port).ok()) << "the port is still open";
}

INSTANTIATE_TEST_SUITE_P(Modes, Stop_under_load,
                         ::testing::Values(Mode{"Serial", true}, Mode{"Parallel", false}),
                         [](::testing::TestParamInfo<Mode> const& p) { return std::string(p.param.name); });

} // namespace
} // namespace stub_test
