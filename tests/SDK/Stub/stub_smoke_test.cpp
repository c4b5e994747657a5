/*
 * Starts an echo stub on a port the system chooses, then checks through a raw wire client that a
 * call is answered with a call return carrying the request's message number and its bytes
 * unchanged.
 */
#include "tests/SDK/Stub/stub_support.h"

namespace stub_test {
namespace {

class Echo : public Quon36::Stub_call {
public:
    Echo() : Quon36::Stub_call(7, 64) {}
    int on_call(Address, void const* in, unsigned in_len, void* out, unsigned* out_len, double, double) override {
        std::memcpy(out, in, in_len);
        *out_len = in_len;
        return 0;
    }
};

using Smoke_test = Library_test;

TEST_F(Smoke_test, CallIsAnsweredWithTheReply) {
    Echo echo;
    uint16_t port = start(echo, "echo");
    ASSERT_NE(port, 0);
    Raw_client client = Raw_client::connect(port, "me");
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client.stub_id(), "echo");
    // Code 7 is the code Echo was built with, so this request reaches its on_call.
    uint16_t n = client.request(type::call, 7, pattern(10));
    auto reply = client.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type(), type::call_return);
    EXPECT_EQ(reply->msg_num(), n);
    EXPECT_EQ(reply->data, pattern(10));
    EXPECT_EQ(echo.stop(), 0);
}

} // namespace
} // namespace stub_test
