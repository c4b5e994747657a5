// The library's event proxy against a raw stub: every byte of its link requests and unlinks, and
// what it makes of raw replies, notifications and unlinks, including a stub that keeps answering
// that it is too busy.
#include "tests/SDK/Proxy/event_proxy.h"
#include "tests/support/raw_stub.h"

#include <cmath>

namespace proxy_event_conformance_test {
namespace {

using namespace stub_test;
using proxy_event_support::Event_proxy;

// The value the raw stub puts in its refusals and that an awaited link must return unchanged;
// going through unsigned lets the high bit land in int32_t's sign.
constexpr int32_t c_busy = static_cast<int32_t>(0x80000006u);

// The bytes of a C string without its terminating zero, so text("abc") is three bytes and compares
// equal to the data on_event recorded.
std::vector<uint8_t> text(char const* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); }

// A time word in seconds: ten bits of mantissa (a fraction) over six bits of exponent biased by 31.
double seconds_of_word(uint16_t w) {
    // The infinite word maps to HUGE_VAL, so it compares above any finite budget in the checks
    // below.
    if (w == c_word_infinite) return HUGE_VAL;
    // Example: w = (512 << 6) | 32 gives mantissa 512/1024 = 0.5 and exponent 32 - 31 = 1, so 0.5
    // * 2 = 1.0 second.
    return std::ldexp((w >> 6) / 1024.0, (w & 63) - 31);
}

class Proxy_event_conformance_test : public Library_test {
protected:
    // Returns the stub even when the proxy's on_connect never comes, leaving the caller's ok()
    // check to stop the test.
    Raw_stub link(raw_wire::Raw_site& site, Event_proxy& proxy) {
        Raw_stub stub = raw_wire::link_raw_stub(site, proxy, "evp", udp_port_);
        EXPECT_TRUE(proxy.connects.wait_for(1));
        return stub;
    }

    // The next frame, which must be a link message as the proxy builds it.
    static std::optional<Frame> expect_link_message(Raw_stub& stub, uint8_t type, uint16_t timeout_word) {
        auto f = stub.next();
        if (!f) {
            ADD_FAILURE() << "no message of type " << int(type);
            return std::nullopt;
        }
        // Every link message carries no data and no error, so the caller only has the message
        // number left to check.
        EXPECT_EQ(f->head[0], 2) << "version";
        EXPECT_EQ(f->type(), type);
        EXPECT_EQ(f->gate_port(), c_raw_stub_gate);
        EXPECT_EQ(f->timeout_word(), timeout_word);
        EXPECT_EQ(f->code(), c_event_id);
        EXPECT_EQ(f->error(), 0);
        EXPECT_EQ(f->data_size(), 0u);
        return f;
    }

    // The reply copies the request's timeout word, code and message number, so it names the
    // request it answers; elapsed is a fixed nonzero word.
    static Frame_fields answer_to(Frame const& request, uint8_t type, int32_t error) {
        Frame_fields a;
        a.type = type;
        a.timeout = request.timeout_word();
        a.elapsed = 0x0040;
        a.code = request.code();
        a.msg_num = request.msg_num();
        a.error = error;
        return a;
    }

    // An unsolicited frame from the stub side: infinite timeout and the event id, with the message
    // number chosen by the test.
    static Frame_fields from_stub(uint8_t type, uint16_t msg_num, std::vector<uint8_t> data = {}) {
        Frame_fields f;
        f.type = type;
        f.timeout = c_word_infinite;
        f.code = c_event_id;
        f.msg_num = msg_num;
        f.data = std::move(data);
        return f;
    }
};

TEST_F(Proxy_event_conformance_test, LinkMessagesGoOutAsBuiltAndRepliesAreTakenAsSent) {
    raw_wire::Raw_site site("evstub");
    Event_proxy proxy;
    Raw_stub stub = link(site, proxy);
    ASSERT_TRUE(stub.ok());

    // Awaited link, notifications with and without data, and the proxy's unlink.
    Quon36::Promise* promise = proxy.async_link(10.0);
    auto asked = expect_link_message(stub, t_event_connect, c_word_10s);
    ASSERT_TRUE(asked);
    ASSERT_TRUE(stub.send(answer_to(*asked, t_event_connect_return, 0)));
    ASSERT_EQ(proxy.await_link_return(promise, nullptr), 0);
    ASSERT_TRUE(stub.send(from_stub(type::event, 100, text("abc"))));
    ASSERT_TRUE(stub.send(from_stub(type::event, 101)));
    ASSERT_TRUE(proxy.events.wait_for(2));
    EXPECT_EQ(proxy.events.items()[0].data, text("abc"));
    EXPECT_TRUE(proxy.events.items()[1].null);
    // The second unlink must send nothing; the idle check at the end of the test proves only one
    // shutdown went out.
    proxy.unlink();
    proxy.unlink();
    auto bye = expect_link_message(stub, t_event_shutdown, c_word_infinite);
    ASSERT_TRUE(bye);
    // The shutdown takes the number right after the link request's, as nothing else was sent
    // between them.
    EXPECT_EQ(bye->msg_num(), static_cast<uint16_t>(asked->msg_num() + 1)) << "the core's next number";

    // Unlinked: a notification is dropped. The delegated link's reply comes in behind it.
    ASSERT_TRUE(stub.send(from_stub(type::event, 102, text("late"))));
    // The notification is sent before the delegated link, so the link's reply arriving proves the
    // notification was already handled when events is counted.
    unsigned short n = 0;
    ASSERT_EQ(proxy.delegate_link(&n, 10.0), 0);
    auto delegated = expect_link_message(stub, t_delegate_event_connect, c_word_10s);
    ASSERT_TRUE(delegated);
    EXPECT_EQ(delegated->msg_num(), n);
    ASSERT_TRUE(stub.send(answer_to(*delegated, t_delegate_event_connect_return, 0)));
    ASSERT_TRUE(proxy.replies.wait_for(1));
    EXPECT_EQ(proxy.replies.items()[0].msg_num, n);
    EXPECT_EQ(proxy.replies.items()[0].result, 0);
    EXPECT_EQ(proxy.events.size(), 2u) << "a notification reached an unlinked endpoint";
    EXPECT_TRUE(proxy.is_linked());

    // The stub's unlink, twice: one on_unlink.
    ASSERT_TRUE(stub.send(from_stub(t_event_disconnect, 103)));
    // A repeated unlink from the stub must not call on_unlink a second time or clear anything
    // more.
    ASSERT_TRUE(stub.send(from_stub(t_event_disconnect, 104)));
    ASSERT_TRUE(proxy.unlinks.wait_for(1));
    EXPECT_EQ(proxy.unlinks.items()[0], 0);
    EXPECT_FALSE(proxy.is_linked());

    // A delegated refusal.
    ASSERT_EQ(proxy.delegate_link(&n, 10.0), 0);
    auto refused = expect_link_message(stub, t_delegate_event_connect, c_word_10s);
    ASSERT_TRUE(refused);
    // A refused delegated link comes back through on_link with the stub's code 7 and leaves the
    // endpoint unlinked.
    ASSERT_TRUE(stub.send(answer_to(*refused, t_delegate_event_connect_error_return, 7)));
    ASSERT_TRUE(proxy.replies.wait_for(2));
    EXPECT_EQ(proxy.replies.items()[1].msg_num, n);
    EXPECT_EQ(proxy.replies.items()[1].result, 7);
    EXPECT_FALSE(proxy.is_linked());
    EXPECT_EQ(proxy.unlinks.size(), 1u) << "a second unlink message called on_unlink again";
    EXPECT_TRUE(stub.idle_for(300ms)) << "unlink twice sends one message";
}

TEST_F(Proxy_event_conformance_test, AnAwaitedBusyIsReturnedAndNotSentAgain) {
    raw_wire::Raw_site site("evbusy");
    Event_proxy proxy;
    Raw_stub stub = link(site, proxy);
    Quon36::Promise* promise = proxy.async_link(10.0);
    auto asked = expect_link_message(stub, t_event_connect, c_word_10s);
    ASSERT_TRUE(asked);
    ASSERT_TRUE(stub.send(answer_to(*asked, t_event_connect_error_return, c_busy)));
    EXPECT_EQ(proxy.await_link_return(promise, nullptr), c_busy);
    EXPECT_TRUE(stub.idle_for(300ms));
}

TEST_F(Proxy_event_conformance_test, ADelegatedLinkKeptBusyIsAskedAgainWithinItsBudgetThenReported) {
    raw_wire::Raw_site site("evbusy2");
    Event_proxy proxy;
    Raw_stub stub = link(site, proxy);
    constexpr double c_budget = 0.5;
    unsigned short n = 0;
    // Starts timing before the request, so the overall bound includes every retry the proxy makes.
    auto start = Clock::now();
    ASSERT_EQ(proxy.delegate_link(&n, c_budget), 0);
    std::vector<Frame> requests;
    std::vector<Clock::time_point> refused_at;
    // Stops once the proxy reports, or after 200 requests so a proxy that never gives up cannot
    // loop forever.
    while (proxy.replies.size() == 0 && requests.size() < 200) {
        // A 100 ms deadline lets the loop check for the proxy's report again while waiting for the
        // next request.
        auto f = stub.next(Clock::now() + 100ms);
        if (!f) continue;
        ASSERT_EQ(f->type(), t_delegate_event_connect);
        if (!refused_at.empty()) {
            // Each new request must follow the previous refusal by at least 10 ms.
            EXPECT_GE(Clock::now() - refused_at.back(), 10ms) << "asked again without a pause";
        }
        requests.push_back(*f);
        ASSERT_TRUE(stub.send(answer_to(*f, t_delegate_event_connect_error_return, c_busy)));
        refused_at.push_back(Clock::now());
    }
    ASSERT_TRUE(proxy.replies.wait_for(1)) << "the chain ended in silence";
    EXPECT_LT(Clock::now() - start, 3s);
    ASSERT_GE(requests.size(), 2u) << "never asked again";
    EXPECT_EQ(requests[0].msg_num(), n);
    // The whole budget, less what the request waited to be sent (however slow this machine).
    EXPECT_LE(seconds_of_word(requests[0].timeout_word()), c_budget + 0.01);
    // The lower bound is loose by a full second, so time spent before sending does not fail the
    // check.
    EXPECT_GT(seconds_of_word(requests[0].timeout_word()), c_budget - 1.0);
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_NE(requests[i].msg_num(), requests[i - 1].msg_num());
        // A retry never carries more time than the request before it, since the budget only
        // shrinks.
        EXPECT_LE(seconds_of_word(requests[i].timeout_word()), seconds_of_word(requests[i - 1].timeout_word()))
            << "more than the remaining budget";
    }
    auto replies = proxy.replies.items();
    EXPECT_EQ(replies[0].result, c_busy);
    // The single report names the last request sent, not the first number delegate_link returned.
    EXPECT_EQ(replies[0].msg_num, requests.back().msg_num());
    EXPECT_TRUE(stub.idle_for(300ms));
    EXPECT_EQ(proxy.replies.size(), 1u);
    EXPECT_FALSE(proxy.is_linked());
}

} // namespace
} // namespace proxy_event_conformance_test
