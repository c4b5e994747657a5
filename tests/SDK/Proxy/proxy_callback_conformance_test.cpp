// The library's proxy answering a raw stub's callbacks and signalbacks: the bytes of every answer
// and what the endpoints were handed, requests for ids the proxy lacks, cancels, and answers whose
// memory never comes.
#include "tests/SDK/Stub/stub_support.h"
#include "tests/support/raw_named.h"
#include "tests/support/raw_stub.h"

#include <cmath>
#include <cstring>
#include <thread>

namespace proxy_callback_conformance_test {
namespace {

using namespace stub_test;

// Message ids of the two callback endpoints and the signalback endpoint; c_missing_id belongs to
// none of them, so requests for it reach no endpoint.
constexpr uint16_t c_callback16_id = 0x0111;
constexpr uint16_t c_callback0_id = 0x0112;
constexpr uint16_t c_signalback_id = 0x0113;
constexpr uint16_t c_missing_id = 0x0999;
// Reply block size of callback16; callback0 is built with a block of 0 instead.
constexpr unsigned c_max16 = 16;
// Sentinel for reply_len_to_set: on_callback then leaves *reply_len at whatever value the proxy
// passed in.
constexpr long long c_keep = -1;

// A null pointer gives an empty vector whatever n is, so an absent data block compares equal to an
// empty row.data.
std::vector<uint8_t> bytes_of(void const* p, unsigned n) {
    auto const* b = static_cast<uint8_t const*>(p);
    return p == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(b, b + n);
}

// A 16-bit time word in seconds: M/1024 * 2^(E-31), 0xFFFF infinite.
double seconds_of(uint16_t word) {
    // Worked example for the finite case: 0x0040 has mantissa 0x0040 >> 6 = 1 and exponent 0x0040
    // & 63 = 0, so it gives 1/1024 * 2^-31 = 2^-41 seconds.
    if (word == c_word_infinite) return INFINITY;
    return std::ldexp((word >> 6) / 1024.0, (word & 63) - 31);
}

class Watched_proxy : public Quon36::Proxy {
public:
    // stop() runs in this destructor body, so it runs before the connects and disconnects
    // Recorders are destroyed.
    ~Watched_proxy() override { stop(); }
    void on_connect() override { connects.add(1); }
    void on_disconnect() override { disconnects.add(1); }
    Recorder<int> connects, disconnects;
};

// One on_callback invocation as the endpoint saw it; elapsed and remaining keep -1 until a call
// fills them.
struct Callback_seen {
    std::vector<uint8_t> data;
    bool reply_null = false;
    // The proxy's offered reply length, read before on_callback may overwrite it.
    unsigned reply_len_on_entry = 0;
    double elapsed = -1;
    double remaining = -1;
};

// Fills its whole reply block, then sets *reply_len and returns as the test configured.
class Answering_callback : public Quon36::Proxy_callback {
public:
    // Proxy is initialised directly here as well as through Proxy_callback, which the language
    // allows only because Proxy is a virtual base; the copy of base is the one the endpoint
    // shares.
    Answering_callback(Quon36::Proxy const& base, uint16_t id, unsigned max)
        : Quon36::Proxy(base), Quon36::Proxy_callback(id, max, base), max_(max) {}
    ~Answering_callback() override { stop(); }
    // The bytes on_callback writes into its reply. Comparing an answer's data with a prefix of
    // this sequence shows how many bytes the proxy sent.
    static std::vector<uint8_t> written(unsigned n) { return pattern(n, 5); }
    int on_callback(void const* data, unsigned len, void* reply, unsigned* reply_len, double elapsed,
                    double remaining) override {
        // The record is taken before the reply is touched, so reply_len_on_entry shows the value
        // the proxy offered.
        calls.add(Callback_seen{bytes_of(data, len), reply == nullptr, *reply_len, elapsed, remaining});
        // The whole block is always filled, even when *reply_len is then set lower or higher. The
        // answer's size therefore comes from the proxy's clamping, not from what was written.
        if (reply != nullptr) std::memcpy(reply, written(max_).data(), max_);
        long long set = reply_len_to_set.load();
        // For example, 1000 on a 16-byte block must still produce 16 data bytes on the wire, and 5
        // produces 5.
        if (set != c_keep) *reply_len = static_cast<unsigned>(set);
        // A nonzero result turns the answer into an error return carrying it, with no data. For
        // example, result 7 with reply_len 9 gives callback_error_return, error 7, size 0.
        return result.load();
    }
    void on_callback_cancel(int error) override { cancels.add(error); }
    // These settings are atomics because the test thread writes them and the thread running
    // on_callback reads them.
    std::atomic<int> result{0};
    std::atomic<long long> reply_len_to_set{c_keep};
    Recorder<Callback_seen> calls;
    Recorder<int> cancels;

private:
    unsigned max_;
};

// The code of a signalback: its first data byte, signed; 0 without data.
int first_byte(Quon36::Proxy_signalback*, void* data, unsigned len, double, double) {
    // The decision function handed to Proxy_signalback; its value becomes the answer's error. For
    // example, {9, 1} gives 9, {0xFB} gives -5 through the int8_t cast, and {0, 1, 2} or no data
    // gives 0, which is a plain return.
    return data != nullptr && len > 0 ? static_cast<int8_t>(*static_cast<uint8_t*>(data)) : 0;
}

class Answering_signalback : public Quon36::Proxy_signalback {
public:
    // Proxy is a virtual base here too, copied from base; the id and first_byte are fixed for
    // every instance.
    explicit Answering_signalback(Quon36::Proxy const& base)
        : Quon36::Proxy(base), Quon36::Proxy_signalback(c_signalback_id, base, &first_byte) {}
    ~Answering_signalback() override { stop(); }
    // Records the request data the endpoint was handed, so the test can check it against what was
    // sent.
    void on_signalback(void const* data, unsigned len, double) override { signals.add(bytes_of(data, len)); }
    void on_signalback_cancel(int error) override { cancels.add(error); }
    Recorder<std::vector<uint8_t>> signals;
    Recorder<int> cancels;
};

// Members are built in declaration order, so base exists before the three endpoints copy it,
// whatever the initialiser list says. They are destroyed in reverse, and base goes last.
struct Client {
    Client() : callback16(base, c_callback16_id, c_max16), callback0(base, c_callback0_id, 0), signalback(base) {}
    Watched_proxy base;
    Answering_callback callback16;
    Answering_callback callback0;
    Answering_signalback signalback;
};

class Proxy_callback_conformance_test : public Library_test {
protected:
    // Connects a raw stub at the site to the proxy under the given user name, using the fixture's
    // UDP port.
    Raw_stub link(raw_wire::Raw_site& site, Watched_proxy& proxy, std::string const& user) {
        return raw_wire::link_raw_stub(site, proxy, user, udp_port_);
    }

    // Builds a request frame whose budget defaults to c_word_10s.
    static Frame_fields request(uint8_t type, uint16_t code, uint16_t msg_num, std::vector<uint8_t> data,
                                uint16_t timeout = c_word_10s) {
        Frame_fields f;
        f.type = type;
        f.code = code;
        f.msg_num = msg_num;
        f.timeout = timeout;
        // Answers and on_callback are later checked to report at least seconds_of(0x0040) of
        // elapsed time.
        f.elapsed = 0x0040; // a little time spent at the stub
        f.data = std::move(data);
        return f;
    }
};

// ---------------------------------------------------------------------------------------------
// Answers on the wire
// ---------------------------------------------------------------------------------------------

struct Answer_row {
    char const* what;
    // The request type sent; answer below is the type the proxy must send back.
    uint8_t request;
    uint16_t id;
    std::vector<uint8_t> data;
    long long reply_len; // callbacks: what on_callback leaves at reply_len
    int result;          // callbacks: what on_callback returns
    uint8_t answer;
    // Expected error field of the answer; for missing ids this is the not-supported code.
    int32_t error;
    std::size_t reply; // data bytes of the answer: the first of what on_callback wrote
    uint8_t ack;       // what the stub's end acknowledges; 0: nothing
};

TEST_F(Proxy_callback_conformance_test, EveryRequestIsAnsweredInPlaceWithItsReturnType) {
    raw_wire::Raw_site site("asking");
    Client client;
    Raw_stub stub = link(site, client.base, "answering");
    ASSERT_TRUE(stub.ok());
    ASSERT_TRUE(client.base.connects.wait_for(1));
    // Expected error for a request whose id matches no endpoint of the requested kind, including a
    // signalback's id asked for as a callback.
    int32_t const not_supported = Quon36::QUON_ERR_NOT_SUPPORT_CODE_;

    std::vector<Answer_row> const rows = {
        {"callback answered 5", type::callback, c_callback16_id, pattern(3, 1), 5, 0, type::callback_return, 0, 5,
         type::callback_return_ack},
        {"callback answered the whole block", type::callback, c_callback16_id, pattern(3, 2), c_keep, 0,
         type::callback_return, 0, 16, type::callback_return_ack},
        {"callback claiming more than its block", type::callback, c_callback16_id, pattern(3, 3), 1000, 0,
         type::callback_return, 0, 16, type::callback_return_ack},
        {"callback answered without data", type::callback, c_callback16_id, {}, 0, 0, type::callback_return, 0, 0,
         type::callback_return_ack},
        {"callback answering 7", type::callback, c_callback16_id, pattern(3, 4), 9, 7, type::callback_error_return, 7,
         0, 0},
        {"callback of an endpoint without a block", type::callback, c_callback0_id, pattern(2), c_keep, 0,
         type::callback_return, 0, 0, type::callback_return_ack},
        {"delegated callback answered 9", type::delegate_callback, c_callback16_id, pattern(8, 5), 9, 0,
         type::delegate_callback_return, 0, 9, type::delegate_callback_return_ack},
        {"delegated callback answering -2", type::delegate_callback, c_callback16_id, pattern(8, 6), 9, -2,
         type::delegate_callback_error_return, -2, 0, 0},
        {"signalback answered 0", type::signalback, c_signalback_id, {0, 1, 2}, 0, 0, type::signalback_return, 0, 0,
         type::signalback_return_ack},
        {"signalback answered 9", type::signalback, c_signalback_id, {9, 1}, 0, 0, type::signalback_error_return, 9, 0,
         0},
        {"delegated signalback answered 0", type::delegate_signalback, c_signalback_id, {}, 0, 0,
         type::delegate_signalback_return, 0, 0, type::delegate_signalback_return_ack},
        {"delegated signalback answered -5", type::delegate_signalback, c_signalback_id, {0xFB}, 0, 0,
         type::delegate_signalback_error_return, -5, 0, 0},
        // Unanswered, a stub awaiting one of these without a budget would wait for ever.
        {"callback for a missing id", type::callback, c_missing_id, pattern(3), 0, 0, type::callback_error_return,
         not_supported, 0, 0},
        {"delegated callback for a missing id", type::delegate_callback, c_missing_id, pattern(3), 0, 0,
         type::delegate_callback_error_return, not_supported, 0, 0},
        {"signalback for a missing id", type::signalback, c_missing_id, pattern(3), 0, 0,
         type::signalback_error_return, not_supported, 0, 0},
        {"delegated signalback for a missing id", type::delegate_signalback, c_missing_id, pattern(3), 0, 0,
         type::delegate_signalback_error_return, not_supported, 0, 0},
        {"callback for a signalback's id", type::callback, c_signalback_id, pattern(3), 0, 0,
         type::callback_error_return, not_supported, 0, 0},
    };
    // Running totals, because acks_sent(), calls and signals accumulate across rows.
    std::size_t acks = 0, calls16 = 0, signals = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Answer_row const& row = rows[i];
        SCOPED_TRACE(row.what);
        // Both callback endpoints are configured on every row, since a row may target either one.
        client.callback16.reply_len_to_set = row.reply_len;
        client.callback16.result = row.result;
        client.callback0.reply_len_to_set = row.reply_len;
        client.callback0.result = row.result;
        // A distinct message number per row (0x5100, 0x5101, …) ties each answer to its request.
        auto const number = static_cast<uint16_t>(0x5100 + i);
        Frame_fields sent = request(row.request, row.id, number, row.data);
        ASSERT_TRUE(stub.send(sent));

        auto answer = stub.next();
        ASSERT_TRUE(answer.has_value()) << "no answer";
        EXPECT_EQ(answer->head[0], 2) << "version";
        EXPECT_EQ(answer->type(), row.answer);
        EXPECT_EQ(answer->gate_port(), c_raw_stub_gate) << "the link's gate port";
        EXPECT_EQ(answer->code(), row.id);
        EXPECT_EQ(answer->msg_num(), number);
        EXPECT_EQ(answer->error(), row.error);
        // Expected data is the first row.reply bytes of what on_callback wrote into a 16-byte
        // block.
        std::vector<uint8_t> reply = Answering_callback::written(c_max16);
        reply.resize(row.reply);
        EXPECT_EQ(answer->data_size(), row.reply);
        EXPECT_EQ(answer->data, reply);
        // The request's own budget, charged with the little time the proxy took.
        double budget = seconds_of(answer->timeout_word());
        EXPECT_LE(budget, seconds_of(c_word_10s));
        EXPECT_GT(budget, seconds_of(c_word_10s) - 2.0);
        EXPECT_GE(seconds_of(head_elapsed(answer->head)), seconds_of(0x0040));
        // Only plain returns are acknowledged by the stub; error returns expect no
        // acknowledgement, so acks stays put on those rows.
        if (row.ack != 0) {
            ASSERT_EQ(stub.acks_sent().size(), ++acks);
            EXPECT_EQ(stub.acks_sent().back().type(), row.ack);
        }
        // Rows for missing ids fall through every branch, because no endpoint may be called for
        // them.
        if (row.id == c_callback16_id) {
            ASSERT_TRUE(client.callback16.calls.wait_for(++calls16));
            Callback_seen c = client.callback16.calls.items().back();
            EXPECT_EQ(c.data, row.data);
            EXPECT_FALSE(c.reply_null);
            EXPECT_EQ(c.reply_len_on_entry, c_max16);
            EXPECT_GT(c.remaining, seconds_of(c_word_10s) - 2.0);
            EXPECT_GE(c.elapsed, seconds_of(0x0040));
        } else if (row.id == c_callback0_id) {
            // callback0 is targeted by a single row, so its first recorded call is the one to
            // check; its empty block arrives as a null reply with length 0.
            ASSERT_TRUE(client.callback0.calls.wait_for(1));
            EXPECT_TRUE(client.callback0.calls.items()[0].reply_null);
            EXPECT_EQ(client.callback0.calls.items()[0].reply_len_on_entry, 0u);
        } else if (row.id == c_signalback_id && row.request != type::callback) {
            // on_signalback runs even when first_byte made the answer an error return, as rows 9
            // and -5 require.
            ASSERT_TRUE(client.signalback.signals.wait_for(++signals)) << "no on_signalback after the answer";
            EXPECT_EQ(client.signalback.signals.items().back(), row.data);
        }
    }
    // Acknowledgements are taken in silence, and the link goes on.
    EXPECT_TRUE(stub.idle_for(300ms));
    EXPECT_TRUE(client.base.is_connected());
    // The totals guard against an endpoint being called more than once per row.
    EXPECT_EQ(client.callback16.calls.size(), calls16);
    EXPECT_EQ(client.signalback.signals.size(), signals);
    EXPECT_EQ(client.callback16.cancels.size() + client.signalback.cancels.size(), 0u);
}

TEST_F(Proxy_callback_conformance_test, CancelsReachTheirEndpointOnceAndAreNeverAnswered) {
    raw_wire::Raw_site site("cancelling");
    Client client;
    Raw_stub stub = link(site, client.base, "cancelled");
    ASSERT_TRUE(stub.ok());
    ASSERT_TRUE(client.base.connects.wait_for(1));
    struct Row {
        uint8_t type;
        uint16_t id;
        int32_t error;
    };
    // The last two rows match no endpoint of their kind: an unknown id, and a signalback cancel
    // carrying a callback's id. Neither may reach any cancel handler.
    std::vector<Row> const rows = {
        {type::callback_cancel, c_callback16_id, 3},
        {type::delegate_callback_cancel, c_callback16_id, Quon36::QUON_ERR_REMOTE_TIMEOUT_},
        {type::signalback_cancel, c_signalback_id, -1},
        {type::delegate_signalback_cancel, c_signalback_id, 0x70000000},
        {type::callback_cancel, c_missing_id, 8},     // nobody's
        {type::signalback_cancel, c_callback16_id, 9}, // another kind's id
    };
    for (Row const& r : rows) {
        // The error being delivered travels in the frame's error field; message number 0 and an
        // infinite budget are used throughout.
        Frame_fields f = request(r.type, r.id, 0, {}, c_word_infinite);
        f.error = r.error;
        ASSERT_TRUE(stub.send(f));
    }
    // Each endpoint receives exactly two cancels. Waiting for them before the idle check makes
    // sure all six frames were processed.
    ASSERT_TRUE(client.callback16.cancels.wait_for(2));
    ASSERT_TRUE(client.signalback.cancels.wait_for(2));
    EXPECT_TRUE(stub.idle_for(300ms)) << "a cancel was answered";
    // Errors arrive unchanged and in the order they were sent, including the negative value and
    // 0x70000000.
    EXPECT_EQ(client.callback16.cancels.items(), (std::vector<int>{3, Quon36::QUON_ERR_REMOTE_TIMEOUT_}));
    EXPECT_EQ(client.signalback.cancels.items(), (std::vector<int>{-1, 0x70000000}));
    EXPECT_EQ(client.callback0.cancels.size(), 0u);
    // A cancel never runs on_callback.
    EXPECT_EQ(client.callback16.calls.size(), 0u);
    EXPECT_TRUE(client.base.is_connected());
}

// ---------------------------------------------------------------------------------------------
// Answers whose memory never comes
// ---------------------------------------------------------------------------------------------

// Header-sized allocations fail on one listener thread: the first that asks while armed.
std::atomic<bool> g_fault_armed{false};
// The listener thread that took the first failure; a default id means none is claimed yet.
std::atomic<std::thread::id> g_fault_thread{};
std::atomic<int> g_fault_count{0};

// Returning true makes the allocation fail. It fails only while armed, only for a Packet-sized
// request, and only on a listener thread.
bool fail_one_listeners_headers(unsigned size) {
    if (!g_fault_armed.load() || size != sizeof(Quon36::Packet) || !Quon36::Quon_processor::is_listen_thread())
        return false;
    std::thread::id const me = std::this_thread::get_id();
    std::thread::id none{};
    // Only the first caller can replace the default id, so exactly one thread is claimed; every
    // other listener keeps getting memory.
    g_fault_thread.compare_exchange_strong(none, me);
    if (g_fault_thread.load() != me) return false;
    // Counts failures, which the tests use to see that the allocation was retried and how often.
    g_fault_count.fetch_add(1);
    return true;
}

// Installs the fault hook for its lifetime and is not copyable. The thread and count are reset
// before arming so the hook never sees the previous test's thread. Disarming precedes unhooking.
class Fault_scope {
public:
    Fault_scope() {
        g_fault_thread = std::thread::id();
        g_fault_count = 0;
        g_fault_armed = true;
        Quon36::set_alloc_fault_hook(&fail_one_listeners_headers);
    }
    ~Fault_scope() {
        g_fault_armed = false;
        Quon36::set_alloc_fault_hook(nullptr);
    }
    Fault_scope(Fault_scope const&) = delete;
    Fault_scope& operator=(Fault_scope const&) = delete;
};

// Parameterised by the request type whose answer is starved.
class Starved_answer_test : public Proxy_callback_conformance_test, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(Starved_answer_test, NoAnswerNoCallbackAndOtherRequestsStillServed) {
    uint8_t const starved_type = GetParam();
    // Callbacks and signalbacks are cross-checked: when one kind is starved, the other kind is
    // sent as the request that must still be served.
    bool const starved_is_callback = starved_type == type::callback || starved_type == type::delegate_callback;
    raw_wire::Raw_site site("starving");
    Client client;
    Raw_stub stub = link(site, client.base, "starved");
    ASSERT_TRUE(stub.ok());
    ASSERT_TRUE(client.base.connects.wait_for(1));

    // Start of the starved request's 1 s budget, used to time the silence check.
    auto const sent = Clock::now();
    {
        Fault_scope faults;
        uint16_t starved_id = starved_is_callback ? c_callback16_id : c_signalback_id;
        ASSERT_TRUE(stub.send(request(starved_type, starved_id, 0x0701, {0, 1}, c_word_1s)));
        // At least two failures means the answer's allocation was attempted again after the first
        // failure.
        ASSERT_TRUE(eventually([] { return g_fault_count.load() >= 2; })) << "the answer's allocation was not retried";
        // Another endpoint is served meanwhile, by another listener.
        uint8_t other_type = starved_is_callback ? type::signalback : type::callback;
        uint16_t other_id = starved_is_callback ? c_signalback_id : c_callback0_id;
        // The fault is pinned to one listener thread, so this request can be answered by another.
        ASSERT_TRUE(stub.send(request(other_type, other_id, 0x0702, {0})));
        auto other = stub.next();
        ASSERT_TRUE(other.has_value());
        EXPECT_EQ(other->msg_num(), 0x0702);
        EXPECT_EQ(other->type(), starved_is_callback ? type::signalback_return : type::callback_return);
        // Nothing comes for the starved request while its budget lasts, nor a little after.
        auto const quiet = std::chrono::duration_cast<std::chrono::milliseconds>(sent + 1500ms - Clock::now());
        EXPECT_TRUE(stub.idle_for(std::max(quiet, std::chrono::milliseconds(100))));
    }
    // At most 30 failed attempts over roughly 1.5 s.
    EXPECT_LE(g_fault_count.load(), 30) << "retries are paced, not spun";
    if (starved_is_callback) {
        // A starved callback must not run on_callback, and the other request's on_signalback still
        // arrives.
        EXPECT_EQ(client.callback16.calls.size(), 0u) << "on_callback ran without a reply to write into";
        EXPECT_TRUE(client.signalback.signals.wait_for(1));
    } else {
        EXPECT_EQ(client.signalback.signals.size(), 0u) << "on_signalback without a sent answer";
        // A starved signalback must not run on_signalback, while callback0 handles the other
        // request once.
        EXPECT_EQ(client.callback0.calls.size(), 1u);
    }
    // The same endpoint answers again once memory is back.
    uint8_t again = starved_is_callback ? type::callback : type::signalback;
    ASSERT_TRUE(stub.send(request(again, starved_is_callback ? c_callback16_id : c_signalback_id, 0x0703, {0})));
    auto answer = stub.next();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->msg_num(), 0x0703);
    EXPECT_TRUE(client.base.is_connected());
}

// One instance per request type; the default branch names the remaining type, delegate_signalback.
INSTANTIATE_TEST_SUITE_P(Kinds, Starved_answer_test,
                         ::testing::Values(type::callback, type::delegate_callback, type::signalback,
                                           type::delegate_signalback),
                         [](::testing::TestParamInfo<uint8_t> const& p) {
                             switch (p.param) {
                             case type::callback: return std::string("Callback");
                             case type::delegate_callback: return std::string("DelegatedCallback");
                             case type::signalback: return std::string("Signalback");
                             default: return std::string("DelegatedSignalback");
                             }
                         });

} // namespace
} // namespace proxy_callback_conformance_test

namespace proxy_callback_conformance_test {
namespace {

// A request without budget whose answer never gets memory: stopping the proxy ends the retries,
// it does not wait for them for ever.
TEST_P(Starved_answer_test, AStopEndsTheRetriesOfAnAnswerWithoutBudget) {
    uint8_t const starved_type = GetParam();
    bool const starved_is_callback = starved_type == type::callback || starved_type == type::delegate_callback;
    raw_wire::Raw_site site("starving");
    Client client;
    Raw_stub stub = link(site, client.base, "starved");
    ASSERT_TRUE(stub.ok());
    ASSERT_TRUE(client.base.connects.wait_for(1));
    {
        Fault_scope faults;
        uint16_t starved_id = starved_is_callback ? c_callback16_id : c_signalback_id;
        // An infinite budget means the retries would never end on their own; only stop() can end
        // them.
        ASSERT_TRUE(stub.send(request(starved_type, starved_id, 0x0801, {0, 1}, c_word_infinite)));
        ASSERT_TRUE(eventually([] { return g_fault_count.load() >= 2; })) << "the answer's allocation was not retried";
        // Fails unless stop() returns within ten seconds while an answer is still being retried.
        within_deadline("stop", [&] { client.base.stop(); }, std::chrono::seconds(10));
        EXPECT_FALSE(client.base.is_connected());
    }
    // Neither endpoint ran for the starved request, before or after the stop.
    EXPECT_EQ(client.callback16.calls.size(), 0u);
    EXPECT_EQ(client.signalback.signals.size(), 0u);
}

} // namespace
} // namespace proxy_callback_conformance_test
