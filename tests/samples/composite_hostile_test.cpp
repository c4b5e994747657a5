// Hostile raw peers against the composite sample stub and proxy: short, oversized and stray
// messages of every kind reach the typed handlers without being read past their end, and the
// composites keep answering afterwards.
#include <cstring>

#include "samples/Quon36_Tests.h"
#include "tests/samples/composite_support.h"
#include "tests/support/raw_stub.h"

namespace samples_composite {
namespace {

using namespace raw_wire;

// Frames a peer may not carry data in: heartbeats and acknowledgements (with data they end the
// connection, which is a protocol error and no test of the handlers).
bool control_type(uint8_t t) { return t == type::heartbeat || is_ack_type(t); }

int value_of(Frame const& f) {
    int v = 0;
    std::memcpy(&v, f.data.data(), std::min<std::size_t>(f.data.size(), sizeof v));
    return v;
}

class Composite_hostile : public Composite_test {
   protected:
    // An example call of the raw client is still answered with the square.
    void expect_answers(Raw_client& raw, int value) {
        std::vector<uint8_t> in(4);
        std::memcpy(in.data(), &value, 4);
        uint16_t n = raw.request(type::call, 1, in);
        auto f = raw.next_matching([&](Frame const& x) { return x.type() == type::call_return && x.msg_num() == n; });
        ASSERT_TRUE(f) << "the composite stub stopped answering\n" << out_->transcript();
        ASSERT_EQ(f->data.size(), 4u);
        EXPECT_EQ(value_of(*f), value * value);
    }
    // The composite proxy's own call is still answered with the square.
    void expect_proxy_served() {
        int in = 5, reply = 0;
        unsigned len = sizeof reply;
        double el = 0;
        auto& call = static_cast<Quon36::Proxy_call&>(static_cast<Proxy_example_call&>(*proxy_));
        EXPECT_EQ(call.await_return(call.async_call(&in, sizeof in, 5.0), &reply, &len, &el), 0);
        EXPECT_EQ(reply, 25);
    }
};

TEST_F(Composite_hostile, ShortOversizedAndStrayRequestsOfEveryKindLeaveTheStubAnswering) {
    auto raw = Raw_client::connect(port_, "raw");
    ASSERT_TRUE(raw.ok());
    std::string const raw_from = "127.0.0.1:" + std::to_string(raw.local_port());
    // Requests, returns nobody asked for, cancels, unlinks and data of every family.
    uint8_t const types[] = {48, 56, 32, 40, 64, 72, 80, 88, 96, 104, 112, 120, 85, 86, 17, 18, 22, 23, 25, 26,
                             37, 38, 51, 59, 35, 43, 67, 68, 75, 83, 84, 91, 99, 100, 108, 115, 116, 124, 19, 27,
                             29, 39, 20, 28, 30, 45, 36, 44, 52, 60, 0, 69, 101, 118, 6, 1, 3, 200};
    uint16_t const codes[] = {0, 1, 2, 99, 0xFFFF};
    std::size_t const sizes[] = {0, 1, 2, 3, 4, 5, 300};
    int round = 0;
    for (uint8_t t : types) {
        SCOPED_TRACE("type " + std::to_string(t));
        for (uint16_t c : codes)
            for (std::size_t s : sizes) {
                if (control_type(t) && s != 0) continue;
                Frame_fields f;
                f.type = t;
                f.code = c;
                f.msg_num = static_cast<uint16_t>(1000 + s);
                f.data = pattern(s, t);
                ASSERT_TRUE(raw.send(f));
            }
        expect_answers(raw, ++round);
    }
    // The short forms were printed, not read past the data.
    EXPECT_TRUE(out_->find("stub on_example_call(" + raw_from + ") = QUON_ERR_BOUNDOUT_BUFFER_"))
        << out_->transcript();
    EXPECT_TRUE(out_->find("stub on_sample_call(" + raw_from + ") = QUON_ERR_BOUNDOUT_BUFFER_"))
        << out_->transcript();
    EXPECT_TRUE(out_->find("stub on_example_signal(" + raw_from + ")")) << out_->transcript();
    EXPECT_TRUE(out_->find("stub on_sample_signal(" + raw_from + ")")) << out_->transcript();

    // The composite proxy is served as before.
    expect_proxy_served();
}

TEST_F(Composite_hostile, DataSizeBeyondTheLimitEndsOnlyThatConnection) {
    for (uint32_t declared : {0xFFFFFFFFu, 0x80000000u, (256u << 20) + 1}) {
        SCOPED_TRACE(declared);
        auto raw = Raw_client::connect(port_, "raw");
        ASSERT_TRUE(raw.ok());
        Frame_fields f;
        f.type = type::call;
        f.code = 1;
        Head h = make_head(f, declared);
        ASSERT_TRUE(raw.peer().send_bytes(h.data(), h.size(), Clock::now() + 5s));
        EXPECT_TRUE(raw.peer().wait_closed()) << "the stub kept a connection that announced " << declared;
    }
    expect_proxy_served();
}

// A raw stub answering the composite proxy with short replies, error returns carrying data, and
// requests and data it never linked, of every code.
// The proxy's delegated call numbered `num`; acknowledgements and answers on the way are passed.
std::optional<Frame> next_call(Raw_stub& raw, uint16_t num) {
    std::optional<Frame> f;
    do f = raw.next();
    while (f && !(f->type() == 56 && f->msg_num() == num));
    return f;
}

class Composite_raw_stub : public stub_test::Library_test {
   protected:
    unsigned threads() const override { return 1; }
};

TEST_F(Composite_raw_stub, ShortRepliesErrorReturnsAndStrayMessagesAreNotReadPastTheirEnd) {
    Captured_stdout out;
    ::Proxy proxy;
    Raw_site site("rawsite");
    Raw_stub raw = link_raw_stub(site, proxy, "cp", udp_port_);
    ASSERT_TRUE(raw.ok());
    ASSERT_TRUE(out.find("proxy on_connect")) << out.transcript();

    struct Reply {
        bool example;
        uint8_t type;
        int32_t error;
        std::size_t len;
        char const* line;  // after "(<msg_num>, "
    };
    Reply const replies[] = {
        {true, type::delegate_call_return, 0, 0, "QUON_ERR_NONE_, #.#)"},
        {true, type::delegate_call_return, 0, 3, "QUON_ERR_NONE_, #.#)"},
        {true, type::delegate_call_return, 0, 9, "0, -#, #.#)"},
        {true, 58, 1, 8, "QUON_ERR_UNKNOWN_, #.#)"},
        {false, type::delegate_call_return, 0, 2, "QUON_ERR_NONE_, #.#)"},
        {false, 58, 1, 0, "QUON_ERR_UNKNOWN_, #.#)"},
        {false, 58, 1, 8, "QUON_ERR_UNKNOWN_, #.#)"},
    };
    for (auto const& r : replies) {
        SCOPED_TRACE(std::to_string(r.type) + " with " + std::to_string(r.len) + " bytes");
        unsigned short num = 0;
        int in = 7;
        auto& call = r.example ? static_cast<Quon36::Proxy_call&>(static_cast<Proxy_example_call&>(proxy))
                               : static_cast<Quon36::Proxy_call&>(static_cast<Proxy_sample_call&>(proxy));
        ASSERT_EQ(call.delegate_call(&num, &in, sizeof in, 5.0), 0);
        auto req = next_call(raw, num);
        ASSERT_TRUE(req) << "the composite proxy's call never came";
        Frame_fields a;
        a.type = r.type;
        a.timeout = req->timeout_word();
        a.code = req->code();
        a.msg_num = req->msg_num();
        a.error = r.error;
        a.data = pattern(r.len);
        ASSERT_TRUE(raw.send(a));
        std::string line = std::string(r.example ? "proxy on_example_cal_return(" : "proxy on_sample_return(") +
                           std::to_string(num) + ", " + r.line;
        EXPECT_TRUE(out.find(line)) << line << "\n" << out.transcript();
    }

    // Requests of the stub, data and link answers, all of them unasked for or short.
    uint8_t const kinds[] = {16, 24, 21, 31, 69, 101, 85, 6, 65, 66, 73, 74, 81, 82, 97, 98, 67, 75, 83, 91,
                             99, 100, 108, 115, 116, 124, 19, 27, 29, 39};
    for (uint8_t t : kinds)
        for (uint16_t code : {1, 2, 99})
            for (std::size_t len : {0, 1, 3}) {
                Frame_fields f;
                f.type = t;
                f.code = code;
                f.msg_num = static_cast<uint16_t>(500 + len);
                f.data = pattern(len);
                ASSERT_TRUE(raw.send(f));
            }
    EXPECT_TRUE(out.find("proxy on_example_callback() = QUON_ERR_BOUNDOUT_BUFFER_")) << out.transcript();
    EXPECT_TRUE(out.find("proxy on_example_datagram")) << out.transcript();

    // Still served: a call answered with a whole record.
    unsigned short num = 0;
    Example_input in{7};
    ASSERT_EQ(proxy.example_delegate_call(&num, &in, 5.0), 0);
    auto req = next_call(raw, num);
    ASSERT_TRUE(req) << "the composite proxy's call never came";
    Frame_fields a;
    a.type = type::delegate_call_return;
    a.timeout = req->timeout_word();
    a.code = req->code();
    a.msg_num = req->msg_num();
    a.data = {49, 0, 0, 0};
    ASSERT_TRUE(raw.send(a));
    EXPECT_TRUE(out.find("proxy on_example_cal_return(" + std::to_string(num) + ", 0, 49, #.#)"))
        << out.transcript();
    raw.peer().close();
    EXPECT_TRUE(out.find("proxy on_disconnect")) << out.transcript();
    EXPECT_TRUE(eventually([&] { return !proxy.is_started(); }));
}

}  // namespace
}  // namespace samples_composite
