/*
 * Starts an echoing call stub under a name, reaches it through a proxy by that name alone, and
 * checks that one asynchronous 20-byte call comes back unchanged.
 */
#include "tests/SDK/Stub/stub_support.h"

namespace stub_test {
namespace {

class Echo : public Quon36::Stub_call {
public:
    Echo() : Quon36::Stub_call(7, 64) {}
    // Stops while on_call is still this class's, before the base part is destroyed.
    ~Echo() override { stop(); }
    int on_call(Address, void const* in, unsigned in_len, void* out, unsigned* out_len, double, double) override {
        std::memcpy(out, in, in_len);
        *out_len = in_len;
        return 0;
    }
};

using Proxy_smoke_test = Library_test;

TEST_F(Proxy_smoke_test, AProxyStartedByNameCallsItsStub) {
    Echo echo;
    ASSERT_NE(start(echo, "echo"), 0);
    // Uses the same id, 7, as the stub's call endpoint.
    Quon36::Proxy_call call(7);
    ASSERT_EQ(call.start("me@echo"), 0);
    // Connecting goes on after start returns, so the test polls.
    ASSERT_TRUE(eventually([&] { return call.is_connected(); })) << "not connected";
    std::vector<uint8_t> in = pattern(20), out(64);
    unsigned len = static_cast<unsigned>(out.size());
    double elapsed = 0;
    // The await sets len to the reply's length, here 20 of the 64-byte buffer, and out is trimmed
    // to it below.
    EXPECT_EQ(call.await_return(call.async_call(in.data(), 20, 5.0), out.data(), &len, &elapsed), 0);
    EXPECT_EQ(len, 20u);
    out.resize(len);
    EXPECT_EQ(out, in);
    EXPECT_EQ(call.stop(), 0);
}

} // namespace
} // namespace stub_test
