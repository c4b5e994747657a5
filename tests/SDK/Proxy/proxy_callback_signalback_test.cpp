// The library's stub asking the library's proxies in one process: callbacks and signalbacks in
// every form against every way a proxy answers them, late answers, and cancels.
#include "tests/SDK/Stub/stub_support.h"
#include "tests/support/gate.h"

#include "src/Quon/INet_Relay/EPoll/relay.h"

#include <cstring>
#include <future>

namespace proxy_callback_signalback_test {
namespace {

using namespace stub_test;
using Quon36::Promise;
using test_support::Gate;

// Endpoint ids used on both sides: the asking endpoint and the answering endpoint built with the
// same id are the pair a request goes between, and a cancel reaches only the endpoint of its own
// id.
constexpr uint16_t c_callback16_id = 21; // answered with up to 16 bytes
constexpr uint16_t c_callback0_id = 22;  // answered without data
constexpr uint16_t c_signalback_id = 23;
// Room of the answerer's callback16 reply block; a reply length set above it still reaches the
// stub as 16 bytes.
constexpr unsigned c_max16 = 16;
// Seconds given to each request; on_callback's remaining is checked to lie in (0, c_budget].
constexpr double c_budget = 5.0;
// Bounds the wait for the proxies' on_connect; the stubs' waits use the recorder's default.
constexpr auto c_connect_watchdog = std::chrono::seconds(10);
// A real reply length is never negative, so -1 is free to mean "leave it"; Write_step rows use the
// same mark.
constexpr long long c_keep = -1; // on_callback leaves *reply_len as it came

// A null pointer gives an empty vector whatever n is, so null and zero-length data both compare
// equal to an empty vector; the data_null fields keep the two apart.
std::vector<uint8_t> bytes_of(void const* p, unsigned n) {
    auto const* b = static_cast<uint8_t const*>(p);
    return p == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(b, b + n);
}

// Wall time since t in seconds; the timeout test uses it to check that a 0.5 s budget was waited
// out (at least 0.45 s).
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---------------------------------------------------------------------------------------------
// The stub's side
// ---------------------------------------------------------------------------------------------
class Asking_stub : public Quon36::Stub {
public:
    // stop() runs in the destructor body, while connects still exists, so the endpoint is stopped
    // before the recorder it writes into goes away.
    ~Asking_stub() override { stop(); }
    // connect_all waits for exactly one such record per stub.
    void on_connect(Address proxy) override { connects.add(seen(proxy)); }
    Recorder<Seen> connects;
};

// One on_return as a stub endpoint saw it; the delegated form reads its code and reply from here.
struct Answer_seen {
    uint16_t msg_num = 0;
    std::string from;
    int code = 0;
    bool data_null = true;
    std::vector<uint8_t> data;
};

// Naming Quon36::Stub in the initializer list of a most-derived class means Stub is a virtual
// base, so the endpoint takes its Stub part as a copy of the shared base.
class Asking_callback : public Quon36::Stub_callback {
public:
    Asking_callback(Quon36::Stub const& base, uint16_t id) : Quon36::Stub(base), Quon36::Stub_callback(id, base) {}
    ~Asking_callback() override { stop(); }
    // The trailing double is ignored; msg_num lets the delegated test match the answer to the
    // number delegate_callback handed out.
    void on_return(unsigned short msg_num, Address from, int code, void const* data, unsigned len, double) override {
        answers.add(Answer_seen{msg_num, seen(from).id, code, data == nullptr, bytes_of(data, len)});
    }
    Recorder<Answer_seen> answers;
};

class Asking_signalback : public Quon36::Stub_signalback {
public:
    Asking_signalback(Quon36::Stub const& base, uint16_t id)
        : Quon36::Stub(base), Quon36::Stub_signalback(id, base) {}
    ~Asking_signalback() override { stop(); }
    // A signalback answer carries only a code, so data stays empty and data_null true.
    void on_return(unsigned short msg_num, Address from, int code, double) override {
        answers.add(Answer_seen{msg_num, seen(from).id, code, true, {}});
    }
    Recorder<Answer_seen> answers;
};

// base is declared first, so it is built before the three endpoints copy it and destroyed after
// they stop.
struct Asker {
    Asker() : callback16(base, c_callback16_id), callback0(base, c_callback0_id), signalback(base, c_signalback_id) {}
    Asking_stub base;
    Asking_callback callback16;
    Asking_callback callback0;
    Asking_signalback signalback;
};

// ---------------------------------------------------------------------------------------------
// The proxies' side
// ---------------------------------------------------------------------------------------------
class Watched_proxy : public Quon36::Proxy {
public:
    // Stops before connects is destroyed, as in Asking_stub.
    ~Watched_proxy() override { stop(); }
    void on_connect() override { connects.add(1); }
    Recorder<int> connects;
};

// What on_callback received: for callback16 the reply block is 16 bytes on entry, and for
// callback0 there is no block and the length is 0.
struct Callback_seen {
    std::vector<uint8_t> data;
    bool data_null = false;
    bool reply_null = false;
    unsigned reply_len_on_entry = 0;
    double remaining = 0;
};

// Fills the whole reply block with a pattern, then sets *reply_len and returns as configured.
class Answering_callback : public Quon36::Proxy_callback {
public:
    // max_ keeps the block size, so on_callback knows how many bytes to fill.
    Answering_callback(Quon36::Proxy const& base, uint16_t id, unsigned max)
        : Quon36::Proxy(base), Quon36::Proxy_callback(id, max, base), max_(max) {}
    ~Answering_callback() override { stop(); }

    // The bytes every reply block is filled with; the stub's expected reply is a prefix of
    // written(16).
    static std::vector<uint8_t> written(unsigned n) { return pattern(n, 77); }

    // Records the call first, so a held call is already visible; then waits on hold, fills the
    // whole block and sets the length and result the current row asks for.
    int on_callback(void const* data, unsigned len, void* reply, unsigned* reply_len, double,
                    double remaining) override {
        calls.add(Callback_seen{bytes_of(data, len), data == nullptr, reply == nullptr, *reply_len, remaining});
        // A gate whose wait fails makes the call answer -1 without writing anything.
        if (hold != nullptr && !hold->wait()) return -1;
        // Fills all max_ bytes even when the length set below is smaller, so a stub that gets more
        // than *reply_len bytes would see pattern bytes it should not.
        if (reply != nullptr) std::memcpy(reply, written(max_).data(), max_);
        long long set = reply_len_to_set.load();
        // For example, the row setting 40 against a 16-byte block leaves *reply_len at 40, yet the
        // stub gets 16 bytes.
        if (set != c_keep) *reply_len = static_cast<unsigned>(set);
        return result.load();
    }
    // Records the error value the stub passed to cancel, for example 3.
    void on_callback_cancel(int error) override { cancels.add(error); }

    // Atomic, as the test thread changes these between requests while on_callback reads them.
    std::atomic<int> result{0};
    std::atomic<long long> reply_len_to_set{c_keep};
    Gate* hold = nullptr; // set before any request comes
    Recorder<Callback_seen> calls;
    Recorder<int> cancels;

private:
    unsigned max_;
};

// elapsed starts at -1, so the check that it is not negative shows on_signalback really set it.
struct Signalback_seen {
    std::vector<uint8_t> data;
    double elapsed = -1;
};

// The result function passed here decides the code the stub gets; on_signalback only records the
// request.
class Answering_signalback : public Quon36::Proxy_signalback {
public:
    Answering_signalback(Quon36::Proxy const& base, uint16_t id,
                         int (*result)(Quon36::Proxy_signalback*, void*, unsigned, double, double))
        : Quon36::Proxy(base), Quon36::Proxy_signalback(id, base, result) {}
    ~Answering_signalback() override { stop(); }
    void on_signalback(void const* data, unsigned len, double elapsed) override {
        signals.add(Signalback_seen{bytes_of(data, len), elapsed});
    }
    void on_signalback_cancel(int error) override { cancels.add(error); }
    Recorder<Signalback_seen> signals;
    Recorder<int> cancels;
};

// Counts calls of minus_five; SetUp resets it, and the table test expects one call per
// result-function row.
std::atomic<int> g_results_run{0};
// Returns -5 only when self is set, the data pointer fits the length and time remains, and -6
// otherwise; a -5 at the stub also proves those arguments arrived right.
int minus_five(Quon36::Proxy_signalback* self, void* data, unsigned len, double, double remaining) {
    g_results_run.fetch_add(1);
    // The answer is decided before anything is allocated, with the request at hand.
    return self != nullptr && (data != nullptr || len == 0) && remaining > 0 ? -5 : -6;
}

// A signalback endpoint on a proxy core of its own: answers 0, there being no result function.
class Solo_signalback : public Quon36::Proxy_signalback {
public:
    // Built from the id alone, so it is its own proxy core and gets on_connect itself.
    Solo_signalback() : Quon36::Proxy_signalback(c_signalback_id) {}
    ~Solo_signalback() override { stop(); }
    void on_connect() override { connects.add(1); }
    void on_signalback(void const* data, unsigned len, double elapsed) override {
        signals.add(Signalback_seen{bytes_of(data, len), elapsed});
    }
    Recorder<int> connects;
    Recorder<Signalback_seen> signals;
};

// base is declared first for the same reason as in Asker.
struct Answerer {
    Answerer()
        : callback16(base, c_callback16_id, c_max16), callback0(base, c_callback0_id, 0),
          signalback(base, c_signalback_id, &minus_five) {}
    Watched_proxy base;
    Answering_callback callback16;
    Answering_callback callback0;
    Answering_signalback signalback;
};

class Proxy_callback_test : public Library_test {
protected:
    void SetUp() override {
        Library_test::SetUp();
        // The counter is a global that outlives each test, so it is reset for every one.
        g_results_run = 0;
    }

    // The answerer connected to `asker` as "answerer", the solo signalback to `other` as "solo":
    // two proxies of one process never share a stub.
    bool connect_all(Asker& asker, Answerer& answerer, Asker& other, Solo_signalback& solo) {
        // A zero port counts as a failed start.
        uint16_t port = start(asker.base, "asker");
        uint16_t other_port = start(other.base, "other");
        if (port == 0 || other_port == 0) return false;
        EXPECT_EQ(answerer.base.start(("answerer@127.0.0.1:" + std::to_string(port)).c_str()), 0);
        EXPECT_EQ(solo.start(("solo@127.0.0.1:" + std::to_string(other_port)).c_str()), 0);
        // Both proxies and both stubs must each report one connect before any request goes out.
        return answerer.base.connects.wait_for(1, c_connect_watchdog) && solo.connects.wait_for(1, c_connect_watchdog) &&
               asker.base.connects.wait_for(1) && other.base.connects.wait_for(1);
    }
};

// ---------------------------------------------------------------------------------------------
// Every form against every answer
// ---------------------------------------------------------------------------------------------

enum class Kind { callback16, callback0, signalback_result, signalback_solo };
// awaited is async_* then await_return; delegated is delegate_* with the answer coming through
// on_return; synchronous is the blocking signalback call.
enum class Form { awaited, delegated, synchronous };

// One request per row; the expected reply is the first `reply` bytes of written(16).
struct Row {
    char const* what;
    Kind kind;
    Form form;
    std::size_t request; // request data bytes
    long long reply_len; // what on_callback leaves at reply_len
    int result;          // what on_callback returns
    int code;            // what the stub gets
    std::size_t reply;   // reply bytes the stub gets
};

TEST_F(Proxy_callback_test, EveryFormGetsWhatTheProxyAnswered) {
    Asker asker, other;
    Answerer answerer;
    Solo_signalback solo;
    ASSERT_TRUE(connect_all(asker, answerer, other, solo));
    // For example, "callback answering 7": on_callback sets 9 but returns 7, so the stub gets code
    // 7 and no bytes. "callback answered the whole block" leaves 16, so all 16 come back.
    std::vector<Row> const rows = {
        {"callback 3 answered 9", Kind::callback16, Form::awaited, 3, 9, 0, 0, 9},
        {"delegated callback 3 answered 9", Kind::callback16, Form::delegated, 3, 9, 0, 0, 9},
        {"callback answered 5 of 16", Kind::callback16, Form::awaited, 4, 5, 0, 0, 5},
        {"callback answered 0 of 16", Kind::callback16, Form::awaited, 4, 0, 0, 0, 0},
        {"delegated callback answered 0 of 16", Kind::callback16, Form::delegated, 4, 0, 0, 0, 0},
        {"callback answered the whole block", Kind::callback16, Form::awaited, 4, c_keep, 0, 0, 16},
        {"callback claiming more than its block", Kind::callback16, Form::awaited, 4, 40, 0, 0, 16},
        {"delegated callback claiming more than its block", Kind::callback16, Form::delegated, 4, 1000, 0, 0, 16},
        {"callback without request data", Kind::callback16, Form::awaited, 0, 2, 0, 0, 2},
        {"callback answering 7", Kind::callback16, Form::awaited, 4, 9, 7, 7, 0},
        {"delegated callback answering 7", Kind::callback16, Form::delegated, 4, 9, 7, 7, 0},
        {"callback without a reply block", Kind::callback0, Form::awaited, 6, c_keep, 0, 0, 0},
        {"delegated callback without a reply block", Kind::callback0, Form::delegated, 6, c_keep, 0, 0, 0},
        {"signalback with a result function", Kind::signalback_result, Form::awaited, 5, 0, 0, -5, 0},
        {"delegated signalback with a result function", Kind::signalback_result, Form::delegated, 5, 0, 0, -5, 0},
        {"synchronous signalback with a result function", Kind::signalback_result, Form::synchronous, 5, 0, 0, -5,
         0},
        {"signalback without a result function", Kind::signalback_solo, Form::awaited, 5, 0, 0, 0, 0},
        {"delegated signalback without a result function", Kind::signalback_solo, Form::delegated, 5, 0, 0, 0, 0},
        {"synchronous signalback without a result function", Kind::signalback_solo, Form::synchronous, 0, 0, 0, 0, 0},
    };
    // Expected on_signalback counts, one per answering endpoint, advanced as rows go by.
    std::size_t signals = 0, solo_signals = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Row const& row = rows[i];
        SCOPED_TRACE(row.what);
        bool const is_callback = row.kind == Kind::callback16 || row.kind == Kind::callback0;
        // The proxy is named by its name alone.
        Address const to(0, 0, row.kind == Kind::signalback_solo ? "solo" : "answerer");
        // The row index feeds pattern, so each row sends different bytes.
        std::vector<uint8_t> data = pattern(row.request, static_cast<uint32_t>(i));
        auto len = static_cast<unsigned>(data.size());
        // An empty request goes out as a null pointer, and on_callback must then see null data.
        void const* sent = data.empty() ? nullptr : data.data();
        // Solo rows ask through the other stub, because solo is connected only there.
        Asker& asking_stub = row.kind == Kind::signalback_solo ? other : asker;
        Asking_signalback& asking_signalback = asking_stub.signalback;
        Asking_callback& asking = row.kind == Kind::callback0 ? asker.callback0 : asker.callback16;
        Answering_callback& answering = row.kind == Kind::callback0 ? answerer.callback0 : answerer.callback16;
        // Lets the checks below require exactly one on_callback per callback row.
        std::size_t const calls_before = answering.calls.size();
        answering.reply_len_to_set = row.reply_len;
        answering.result = row.result;

        int code = 0;
        std::vector<uint8_t> reply;
        // 0xEE bytes and a length of 32 show whether an error return wrote into the buffer.
        std::vector<uint8_t> buf(32, 0xEE);
        unsigned buf_len = 32;
        if (row.form == Form::delegated) {
            uint16_t n = 0;
            auto& answers = is_callback ? asking.answers : asking_signalback.answers;
            std::size_t before = answers.size();
            // n gets the request's message number; the answer comes later through on_return and
            // must carry that same number.
            int err = is_callback ? asking.delegate_callback(&n, to, sent, len, c_budget)
                                  : asking_signalback.delegate_signalback(&n, to, sent, len, c_budget);
            ASSERT_EQ(err, 0) << Quon36::get_err_str(err);
            ASSERT_TRUE(answers.wait_for(before + 1)) << "on_return not run";
            Answer_seen a = answers.items().back();
            EXPECT_EQ(a.msg_num, n);
            EXPECT_EQ(a.from, to.id);
            // A delegated answer has null data exactly when it has no bytes.
            EXPECT_EQ(a.data_null, a.data.empty());
            code = a.code;
            reply = a.data;
        } else if (is_callback) {
            code = asking.await_return(asking.async_callback(to, sent, len, c_budget), buf.data(), &buf_len, nullptr);
            // Only a success reply is read, capped at the 32-byte buffer.
            if (code == 0) reply.assign(buf.begin(), buf.begin() + std::min<unsigned>(buf_len, 32));
        } else if (row.form == Form::awaited) {
            code = asking_signalback.await_return(asking_signalback.async_signalback(to, sent, len, c_budget), nullptr);
        } else {
            code = asking_signalback.signalback(to, sent, len, c_budget, nullptr);
        }
        EXPECT_EQ(code, row.code) << Quon36::get_err_str(code);
        // For example, "callback answered 5 of 16" expects the first 5 pattern bytes, and
        // callback0 rows expect none.
        std::vector<uint8_t> expect_reply = Answering_callback::written(c_max16);
        expect_reply.resize(row.reply);
        EXPECT_EQ(reply, expect_reply);
        // Covers the awaited rows with a non-zero code: callback answering 7 and the awaited
        // signalback's -5.
        if (row.code != 0 && row.form == Form::awaited) {
            EXPECT_EQ(buf_len, 32u) << "an error return leaves *out_len alone";
            EXPECT_EQ(buf, std::vector<uint8_t>(32, 0xEE));
        }

        if (is_callback) {
            ASSERT_EQ(answering.calls.size(), calls_before + 1);
            Callback_seen c = answering.calls.items().back();
            EXPECT_EQ(c.data, data);
            EXPECT_EQ(c.data_null, data.empty());
            EXPECT_EQ(c.reply_null, row.kind == Kind::callback0);
            // 16 for callback16 and 0 for callback0: the block size given at construction.
            EXPECT_EQ(c.reply_len_on_entry, row.kind == Kind::callback0 ? 0u : c_max16);
            EXPECT_GT(c.remaining, 0.0);
            EXPECT_LE(c.remaining, c_budget);
        } else {
            // on_signalback comes after the answer was sent, whatever its code.
            auto& got = row.kind == Kind::signalback_solo ? solo.signals : answerer.signalback.signals;
            // Taken by reference, so the ++ below advances the counter of the endpoint this row
            // used.
            std::size_t& count = row.kind == Kind::signalback_solo ? solo_signals : signals;
            ASSERT_TRUE(got.wait_for(++count)) << "on_signalback not run";
            EXPECT_EQ(got.items().back().data, data);
            EXPECT_GE(got.items().back().elapsed, 0.0);
        }
    }
    // Three rows use the result function; solo has none, so it adds nothing here.
    EXPECT_EQ(g_results_run.load(), 3) << "the result function runs once per signalback it answers";
    EXPECT_EQ(answerer.signalback.signals.size(), signals);
    EXPECT_EQ(solo.signals.size(), solo_signals);
    // No row may lead to a cancel.
    EXPECT_EQ(answerer.callback16.cancels.size(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Late answers and cancels
// ---------------------------------------------------------------------------------------------

TEST_F(Proxy_callback_test, AnAnswerAfterTheStubGaveUpComesBackAsARemoteTimeout) {
    Asker asker, other;
    Answerer answerer;
    Solo_signalback solo;
    Gate hold;
    // The gate is set before connecting, so no request can reach on_callback without it.
    answerer.callback16.hold = &hold;
    ASSERT_TRUE(connect_all(asker, answerer, other, solo));
    Address const to(0, 0, "answerer");
    std::vector<uint8_t> data = pattern(3);

    auto const t = Clock::now();
    std::vector<uint8_t> buf(32, 0xEE);
    unsigned len = 32;
    // The stub waits only 0.5 s while on_callback is held at the gate, so await_return gives the
    // local timeout and leaves len at 32.
    EXPECT_EQ(asker.callback16.await_return(asker.callback16.async_callback(to, data.data(), 3, 0.5), buf.data(), &len,
                                            nullptr),
              Quon36::QUON_ERR_LOCAL_TIMEOUT_);
    EXPECT_GE(seconds_since(t), 0.45);
    EXPECT_EQ(len, 32u);
    // The call must have reached the proxy and be waiting at the gate before it is released.
    ASSERT_TRUE(answerer.callback16.calls.wait_for(1)) << "the callback never reached the proxy";
    // The answer is only made now, after the stub has given up; the library reports it to the
    // proxy's on_callback_cancel as a remote timeout.
    hold.open();
    ASSERT_TRUE(answerer.callback16.cancels.wait_for(1)) << "no cancel for the late answer";
    EXPECT_EQ(answerer.callback16.cancels.items()[0], Quon36::QUON_ERR_REMOTE_TIMEOUT_);
    // The late answer is not followed by a second call.
    EXPECT_EQ(answerer.callback16.calls.size(), 1u);
}

// A stub keeps the handle of each connected proxy's connection: a callback named by the proxy's
// name goes out, and its answer comes back, while another thread holds both connection tables.
TEST_F(Proxy_callback_test, ACallbackToANamedProxyNeedsNoConnectionTable) {
    Asker asker, other;
    Answerer answerer;
    Solo_signalback solo;
    ASSERT_TRUE(connect_all(asker, answerer, other, solo));
    Address const to(0, 0, "answerer");
    std::vector<uint8_t> data = pattern(3);
    std::future<int> answered;
    std::vector<uint8_t> buf(32, 0xEE);
    unsigned len = 32;
    {
        // Both are recursive mutexes held by this thread, so the async thread would block if the
        // callback needed either.
        std::lock_guard<std::recursive_mutex> stubs(Quon36::g_establish_server_map_lock);
        std::lock_guard<std::recursive_mutex> proxies(Quon36::g_client_lock);
        answered = std::async(std::launch::async, [&] {
            Promise* promise = asker.callback16.async_callback(to, data.data(), 3, c_budget);
            return asker.callback16.await_return(promise, buf.data(), &len, nullptr);
        });
        // The callback must be answered while both locks are still held; otherwise this fails
        // after 10 s.
        ASSERT_EQ(answered.wait_for(c_connect_watchdog), std::future_status::ready)
            << "the callback waited for a connection table";
    }
    EXPECT_EQ(answered.get(), 0);
    EXPECT_EQ(answerer.callback16.calls.size(), 1u);
}

TEST_F(Proxy_callback_test, ACancelReachesItsEndpointOnceAndTouchesNoRequest) {
    Asker asker, other;
    Answerer answerer;
    Solo_signalback solo;
    ASSERT_TRUE(connect_all(asker, answerer, other, solo));
    Address const to(0, 0, "answerer");
    // The error values 3 and -4 must reach each on_*_cancel unchanged.
    asker.callback16.cancel(to, 3);
    asker.signalback.cancel(to, -4);
    ASSERT_TRUE(answerer.callback16.cancels.wait_for(1));
    ASSERT_TRUE(answerer.signalback.cancels.wait_for(1));
    // A request behind the cancels is answered as ever, and by then no second cancel came.
    answerer.callback16.reply_len_to_set = 2;
    std::vector<uint8_t> buf(16);
    unsigned len = 16;
    // Null data with length 0 is a valid request.
    EXPECT_EQ(asker.callback16.await_return(asker.callback16.async_callback(to, nullptr, 0, c_budget), buf.data(), &len,
                                            nullptr),
              0);
    EXPECT_EQ(len, 2u);
    // minus_five accepts null data when len is 0, so this is -5.
    EXPECT_EQ(asker.signalback.signalback(to, nullptr, 0, c_budget, nullptr), -5);
    EXPECT_EQ(answerer.callback16.cancels.items(), std::vector<int>{3});
    EXPECT_EQ(answerer.signalback.cancels.items(), std::vector<int>{-4});
    // callback0 shares the proxy but not the id, so it sees no cancel.
    EXPECT_EQ(answerer.callback0.cancels.size(), 0u) << "a cancel reaches only its own id";
}

// ---------------------------------------------------------------------------------------------
// Answers carry only what was written for them
// ---------------------------------------------------------------------------------------------

// `fill` over the first `written` bytes of the room, then *reply_len set to `reply_len` (or left).
struct Write_step {
    // Byte value written into the reply block.
    uint8_t fill;
    unsigned written;
    long long reply_len;
};

// Unlike Answering_callback, this writes only min(written, *reply_len) bytes, so it never writes
// beyond the room and leaves the rest untouched.
class Scripted_callback : public Quon36::Proxy_callback {
public:
    Scripted_callback(Quon36::Proxy const& base, uint16_t id, unsigned max)
        : Quon36::Proxy(base), Quon36::Proxy_callback(id, max, base) {}
    ~Scripted_callback() override { stop(); }
    std::atomic<Write_step const*> step{nullptr}; // set before each request goes out
    int on_callback(void const*, unsigned, void* reply, unsigned* reply_len, double, double) override {
        Write_step const* s = step.load();
        // With no step set, the call answers 0 and leaves the block and its length as they came.
        if (s == nullptr) return 0;
        if (reply != nullptr) std::memset(reply, s->fill, std::min(s->written, *reply_len));
        if (s->reply_len != c_keep) *reply_len = static_cast<unsigned>(s->reply_len);
        return 0;
    }
};

// A single listener thread handles both proxies' answers, so bytes left from one answer would show
// up in the next.
class One_listener_callback_test : public Library_test {
protected:
    unsigned threads() const override { return 1; }
};

// Two proxies answer on the one listener thread: what one of them wrote, sent or not, never
// reaches the other's stub, nor a later answer of its own.
TEST_F(One_listener_callback_test, BytesAHandlerDidNotWriteAreZeroWhateverEarlierAnswersHeld) {
    // One small, one mid-sized and one large room, each run with fresh stubs and proxies.
    for (unsigned max : {16u, 5000u, 200000u}) {
        SCOPED_TRACE("max_return_size " + std::to_string(max));
        Asker asker, other;
        Watched_proxy first, second;
        // The first proxy's room is 100 bytes larger than the second's, so the two blocks differ
        // in size.
        Scripted_callback first_cb(first, c_callback16_id, max + 100);
        Scripted_callback second_cb(second, c_callback16_id, max);
        uint16_t port = start(asker.base, "asker");
        uint16_t other_port = start(other.base, "other");
        ASSERT_TRUE(port != 0 && other_port != 0);
        // Each proxy connects to its own stub.
        ASSERT_EQ(first.start(("first@127.0.0.1:" + std::to_string(port)).c_str()), 0);
        ASSERT_EQ(second.start(("second@127.0.0.1:" + std::to_string(other_port)).c_str()), 0);
        ASSERT_TRUE(first.connects.wait_for(1, c_connect_watchdog) && second.connects.wait_for(1, c_connect_watchdog));
        ASSERT_TRUE(asker.base.connects.wait_for(1) && other.base.connects.wait_for(1));

        struct Row {
            bool to_first;
            Write_step step;
        };
        std::vector<Row> const rows = {
            {true, {0xAB, max + 100, 1}},      // writes everything, sends one byte
            {false, {0, 0, c_keep}},            // writes nothing, sends it all
            {false, {0xCD, max, 0}},            // writes everything, sends nothing
            {false, {0x11, 2, c_keep}},         // a short prefix, the length left high
            {true, {0x22, 1, max + 50}},        // a prefix and a lowered length
        };
        std::size_t i = 0;
        for (Row const& row : rows) {
            SCOPED_TRACE("row " + std::to_string(i++));
            Scripted_callback& answering = row.to_first ? first_cb : second_cb;
            Asking_callback& asking = row.to_first ? asker.callback16 : other.callback16;
            // The room on_callback sees for this row's proxy.
            unsigned const room = row.to_first ? max + 100 : max;
            answering.step = &row.step;
            // The buffer is 8 bytes larger than the room and filled with 0x5A, so it can take a
            // whole block; any length past the room would show.
            std::vector<uint8_t> buf(room + 8, 0x5A);
            unsigned len = static_cast<unsigned>(buf.size());
            Address const to(0, 0, row.to_first ? "first" : "second");
            int code = asking.await_return(asking.async_callback(to, "q", 1, c_budget), buf.data(), &len, nullptr);
            ASSERT_EQ(code, 0) << Quon36::get_err_str(code);
            // A kept length means the whole room, and a set length is capped at the room. For
            // example, with max 16 the last row asks for 66 of room 116 and gets 66.
            unsigned const want_len =
                row.step.reply_len == c_keep ? room : std::min<unsigned>(static_cast<unsigned>(row.step.reply_len), room);
            ASSERT_EQ(len, want_len);
            // Only bytes this row wrote may be non-zero. For example, with max 16 the row (0x11,
            // 2, keep) expects 0x11, 0x11 and then 14 zeros, even though the row before it wrote
            // 0xCD over the whole block.
            std::vector<uint8_t> want(want_len, 0);
            std::fill(want.begin(), want.begin() + std::min(want_len, row.step.written), row.step.fill);
            // Drops the unwritten tail before comparing.
            buf.resize(len);
            EXPECT_TRUE(buf == want) << "the answer carries bytes not written for it";
        }
        // Cleared before rows, which the steps point into, goes out of scope.
        first_cb.step = nullptr;
        second_cb.step = nullptr;
    }
}

} // namespace
} // namespace proxy_callback_signalback_test
