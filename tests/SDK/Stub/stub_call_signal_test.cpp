// Calls and signals answered by a stub, seen from a raw proxy: what the endpoint callbacks are
// handed, what goes back on the wire, cancels, and requests whose budget runs out before (or
// while) the stub can answer them.
#include "tests/SDK/Stub/stub_support.h"

#include "src/Quon/SDK/answers.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace stub_test {
namespace {

constexpr uint16_t c_call_id = 0x0123;
constexpr uint16_t c_signal_id = 0x0456;
constexpr double c_budget_10s = 10.0; // what c_word_10s decodes to

// A one-shot flag another thread waits for with a deadline.
class Flag {
public:
    void set() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            set_ = true;
        }
        changed_.notify_all();
    }
    bool wait_for(Clock::duration limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

std::vector<uint8_t> bytes_of(void const* p, unsigned n) {
    auto const* b = static_cast<uint8_t const*>(p);
    return p == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(b, b + n);
}

// ---------------------------------------------------------------------------------------------
// Call endpoint that records what on_call is handed and answers as the test configures it
// ---------------------------------------------------------------------------------------------
struct Call_seen {
    Seen from;
    bool in_null = false;
    unsigned in_len = 0;
    std::vector<uint8_t> in;
    bool out_null = false;
    unsigned out_len_on_entry = 0;
    double elapsed = 0;
    double remaining = 0;
};

class Probe_call : public Quon36::Stub_call {
public:
    static constexpr long long c_keep = -1; // leave *out_len as the library set it

    Probe_call(uint16_t id, unsigned max_return_size) : Quon36::Stub_call(id, max_return_size), max_(max_return_size) {}
    // Stopped first, as an application does: no callback runs on what follows being destroyed.
    ~Probe_call() override { stop(); }

    // Set before the request goes out; read on a listener thread.
    std::atomic<int> result{0};
    std::atomic<long long> out_len_to_set{c_keep};
    std::atomic<uint32_t> tag{1};

    // What a reply carries when on_call writes the whole block and sets `out_len`.
    std::vector<uint8_t> written() const { return pattern(max_, tag); }

    int on_call(Address from, void const* in, unsigned in_len, void* out, unsigned* out_len, double elapsed,
                double remaining) override {
        Call_seen c;
        c.from = seen(from);
        c.in_null = in == nullptr;
        c.in_len = in_len;
        c.in = bytes_of(in, in_len);
        c.out_null = out == nullptr;
        c.out_len_on_entry = *out_len;
        c.elapsed = elapsed;
        c.remaining = remaining;
        if (out != nullptr) std::memcpy(out, written().data(), max_);
        long long const set = out_len_to_set.load();
        if (set != c_keep) *out_len = static_cast<unsigned>(set);
        calls.add(std::move(c));
        return result;
    }
    void on_call_cancel(Address from, int code) override { cancels.add(seen(from, code)); }

    Recorder<Call_seen> calls;
    Recorder<Seen> cancels;

private:
    unsigned max_;
};

Frame_fields request_fields(uint8_t type, uint16_t code, uint16_t msg_num, std::vector<uint8_t> data = {},
                            uint16_t timeout = c_word_10s) {
    Frame_fields f;
    f.type = type;
    f.code = code;
    f.msg_num = msg_num;
    f.timeout = timeout;
    f.data = std::move(data);
    return f;
}

struct Call_case {
    char const* what;
    uint8_t type;
    unsigned max_return_size;
    std::size_t request_size; // 0: the request carries no data
    long long out_len_to_set;
    int result;
    uint8_t expect_type;
    std::size_t expect_size; // reply data: the first bytes of what on_call wrote
};

class Call_table_test : public Library_test, public ::testing::WithParamInterface<Call_case> {};

TEST_P(Call_table_test, ReplyCarriesWhatOnCallLeft) {
    Call_case const& c = GetParam();
    Probe_call endpoint(c_call_id, c.max_return_size);
    endpoint.result = c.result;
    endpoint.out_len_to_set = c.out_len_to_set;
    endpoint.tag = 9;
    uint16_t port = start(endpoint, "calls");
    ASSERT_NE(port, 0);
    Raw_client client = Raw_client::connect(port, "caller-one");
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client.stub_id(), "calls");

    std::vector<uint8_t> request = pattern(c.request_size, 3);
    uint16_t const number = 0xBE00 + c.type;
    ASSERT_TRUE(client.send(request_fields(c.type, c_call_id, number, request)));
    auto reply = client.next();
    ASSERT_TRUE(reply) << "no answer";
    EXPECT_EQ(reply->type(), c.expect_type);
    EXPECT_EQ(reply->code(), c_call_id);
    EXPECT_EQ(reply->msg_num(), number);
    EXPECT_EQ(reply->error(), c.result);
    EXPECT_EQ(reply->data_size(), c.expect_size);
    std::vector<uint8_t> expected = endpoint.written();
    expected.resize(c.expect_size);
    EXPECT_EQ(reply->data, expected);

    ASSERT_EQ(endpoint.calls.size(), 1u);
    Call_seen got = endpoint.calls.items()[0];
    EXPECT_EQ(got.from.ip, loopback());
    EXPECT_EQ(got.from.port, client.local_port());
    EXPECT_EQ(got.from.id, "caller-one");
    EXPECT_EQ(got.in_null, c.request_size == 0);
    EXPECT_EQ(got.in_len, c.request_size);
    EXPECT_EQ(got.in, request);
    EXPECT_EQ(got.out_null, c.max_return_size == 0);
    EXPECT_EQ(got.out_len_on_entry, c.max_return_size);
    EXPECT_GE(got.elapsed, 0.0);
    EXPECT_GT(got.remaining, 0.0);
    EXPECT_LE(got.remaining, c_budget_10s);
    EXPECT_TRUE(client.quiet_for(50ms)) << "a second answer followed";
    EXPECT_EQ(endpoint.stop(), 0);
}

constexpr long long keep = Probe_call::c_keep;

INSTANTIATE_TEST_SUITE_P(
    Calls, Call_table_test,
    ::testing::Values(
        Call_case{"no_return_space", type::call, 0, 0, keep, 0, type::call_return, 0},
        Call_case{"no_return_space_length_raised", type::call, 0, 12, 5, 0, type::call_return, 0},
        Call_case{"lowered_to_3", type::call, 64, 12, 3, 0, type::call_return, 3},
        Call_case{"lowered_to_0", type::call, 64, 12, 0, 0, type::call_return, 0},
        Call_case{"length_unchanged", type::call, 64, 0, keep, 0, type::call_return, 64},
        Call_case{"length_above_max", type::call, 64, 12, 1000, 0, type::call_return, 64},
        Call_case{"large_reply", type::call, 100000, 70000, keep, 0, type::call_return, 100000},
        Call_case{"error_drops_data", type::call, 64, 12, keep, 5, type::call_error_return, 0},
        Call_case{"error_drops_lowered_data", type::call, 64, 0, 3, 5, type::call_error_return, 0},
        Call_case{"delegate", 56, 64, 12, 7, 0, type::delegate_call_return, 7},
        Call_case{"delegate_no_data", 56, 64, 0, keep, 0, type::delegate_call_return, 64},
        Call_case{"delegate_error", 56, 64, 12, keep, 5, 58, 0}),
    [](::testing::TestParamInfo<Call_case> const& param) { return std::string(param.param.what); });

using Call_test = Library_test;

TEST_F(Call_test, RepliesKeepEachRequestsNumberOverManyCalls) {
    Probe_call endpoint(c_call_id, 8);
    uint16_t port = start(endpoint, "calls");
    ASSERT_NE(port, 0);
    Raw_client client = Raw_client::connect(port, "many");
    ASSERT_TRUE(client.ok());
    // The numbers wrap past 0xFFFF: none of them may be taken from a counter of the stub.
    std::vector<uint16_t> numbers = {0xFFFE, 0xFFFF, 1, 2, 0x8000, 0x7FFF};
    for (uint16_t n : numbers) ASSERT_TRUE(client.send(request_fields(type::call, c_call_id, n, pattern(4, n))));
    for (uint16_t n : numbers) {
        auto reply = client.next();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->type(), type::call_return);
        EXPECT_EQ(reply->msg_num(), n) << "replies come back in the order of the (serialised) calls";
        EXPECT_EQ(reply->code(), c_call_id);
    }
    auto calls = endpoint.calls.items();
    ASSERT_EQ(calls.size(), numbers.size());
    for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(calls[i].in, pattern(4, numbers[i]));
}

// Answers a few bytes through an endpoint whose replies may be large, and notes the store's total
// while it writes them.
class Short_reply_call : public Quon36::Stub_call {
public:
    Short_reply_call(uint16_t id, unsigned max_return_size) : Quon36::Stub_call(id, max_return_size) {}
    ~Short_reply_call() override { stop(); }
    int on_call(Address, void const*, unsigned, void* out, unsigned* out_len, double, double) override {
        totals.add(static_cast<int64_t>(Quon36::gp_memory->get_total()));
        std::memcpy(out, "abc", 3);
        *out_len = 3;
        return 0;
    }
    Recorder<int64_t> totals;
};

TEST_F(Call_test, ShortReplyHoldsNoBlockOfTheMaximumSize) {
    constexpr unsigned c_max = 1u << 20;
    Short_reply_call endpoint(c_call_id, c_max);
    uint16_t port = start(endpoint, "short");
    ASSERT_NE(port, 0);
    Raw_client client = Raw_client::connect(port, "asker");
    ASSERT_TRUE(client.ok());
    int64_t const before = static_cast<int64_t>(Quon36::gp_memory->get_total());
    for (uint16_t n = 1; n <= 3; ++n) {
        ASSERT_TRUE(client.send(request_fields(type::call, c_call_id, n, pattern(16, n))));
        auto reply = client.next();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->type(), type::call_return);
        EXPECT_EQ(reply->data, std::vector<uint8_t>({'a', 'b', 'c'}));
    }
    ASSERT_EQ(endpoint.totals.size(), 3u);
    // The request and a few small blocks are live meanwhile, nothing near the maximum.
    for (int64_t total : endpoint.totals.items()) EXPECT_LT(total - before, int64_t{c_max} / 2);
}

namespace Reply_room_sizes {
constexpr unsigned cleared = Quon36::Reply_room::c_cleared_room;
}

// An answer made while another is being written on the same thread (a callback that dispatches)
// writes into room of its own; the room of an ended answer serves the next.
TEST(Reply_room_test, AnswersOnOneThreadNeverShareRoomWhileBothLive) {
    Quon36::Reply_room none(0);
    EXPECT_EQ(none.data(), nullptr);
    { Quon36::Reply_room earlier(100); } // leaves its room to the thread
    void* first = nullptr;
    {
        Quon36::Reply_room outer(100);
        first = outer.data();
        ASSERT_NE(first, nullptr);
        std::memset(outer.data(), 1, 100);
        {
            Quon36::Reply_room inner(60);
            ASSERT_NE(inner.data(), nullptr);
            EXPECT_NE(inner.data(), outer.data());
            std::memset(inner.data(), 2, 60);
        }
        auto const* bytes = static_cast<unsigned char const*>(outer.data());
        EXPECT_TRUE(std::all_of(bytes, bytes + 100, [](unsigned char b) { return b == 1; }));
    }
    Quon36::Reply_room again(100);
    EXPECT_EQ(again.data(), first) << "the room of the last answer is kept";
}

// A room is all zero when handed out, also where the last answer of the thread wrote, and a
// room of the same size serves again.
TEST(Reply_room_test, RoomIsZeroWhereTheLastAnswerWrote) {
    for (unsigned size : {1u, 100u, Reply_room_sizes::cleared, Reply_room_sizes::cleared + 1, 100000u, 1u << 20,
                          (1u << 21) + 3}) {
        SCOPED_TRACE("size " + std::to_string(size));
        void* first = nullptr;
        {
            Quon36::Reply_room earlier(size);
            first = earlier.data();
            ASSERT_NE(first, nullptr);
            std::memset(first, 0xA5, size);
        }
        Quon36::Reply_room again(size);
        ASSERT_NE(again.data(), nullptr);
        auto const* bytes = static_cast<unsigned char const*>(again.data());
        EXPECT_TRUE(std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; }));
        if (size <= (1u << 20)) {
            EXPECT_EQ(again.data(), first) << "the room of the last answer is kept";
        }
    }
}

// A thread that answers with a large reply per call does not fault the room's pages in again
// for each: the kept room is cleared in place, and still zero when handed out.
TEST(Reply_room_test, KeptRoomIsNotFaultedInAgainPerAnswer) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's own shadow pages fault at every write of the room";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    GTEST_SKIP() << "ThreadSanitizer's own shadow pages fault at every write of the room";
#endif
#endif
    constexpr unsigned c_size = 256u << 10;
    constexpr long c_pages = c_size / 4096;
    auto faults = [] {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_minflt;
    };
    std::thread([&] {
        { Quon36::Reply_room first(c_size); std::memset(first.data(), 0x3C, c_size); }
        long const before = faults();
        for (int answer = 0; answer < 20; ++answer) {
            Quon36::Reply_room room(c_size);
            ASSERT_NE(room.data(), nullptr);
            auto* bytes = static_cast<unsigned char*>(room.data());
            ASSERT_TRUE(std::all_of(bytes, bytes + c_size, [](unsigned char b) { return b == 0; }));
            std::memset(bytes, 0x3C + answer, answer % 2 == 0 ? c_size : c_size / 3);
        }
        EXPECT_LT(faults() - before, c_pages) << "each answer faulted its room in again";
    }).join();
}

// ---------------------------------------------------------------------------------------------
// Replies carry only what was written for them
// ---------------------------------------------------------------------------------------------

// One step of a scripted handler: `fill` written over the first `written` bytes of the room, then
// *out_len set to `out_len` (or left as it came).
struct Write_step {
    uint8_t fill;
    unsigned written;
    long long out_len;
};

class Scripted_call : public Quon36::Stub_call {
public:
    Scripted_call(uint16_t id, unsigned max_return_size, Quon36::Stub const& base)
        : Quon36::Stub(base), Quon36::Stub_call(id, max_return_size, base) {}
    ~Scripted_call() override { stop(); }
    std::atomic<Write_step const*> step{nullptr}; // set before each request goes out
    int on_call(Address, void const*, unsigned, void* out, unsigned* out_len, double, double) override {
        Write_step const* s = step.load();
        if (s == nullptr) return 0;
        if (out != nullptr) std::memset(out, s->fill, std::min(s->written, *out_len));
        if (s->out_len != Probe_call::c_keep) *out_len = static_cast<unsigned>(s->out_len);
        return 0;
    }
};

// The data a scripted step sends back: its bytes, then zeros up to the length it left.
std::vector<uint8_t> expected_reply(Write_step const& s, unsigned max) {
    unsigned len = s.out_len == Probe_call::c_keep ? max : std::min<unsigned>(static_cast<unsigned>(s.out_len), max);
    std::vector<uint8_t> v(len, 0);
    std::fill(v.begin(), v.begin() + std::min(len, s.written), s.fill);
    return v;
}

// One listener thread: every answer is made on the same thread, after the others.
class One_listener_call_test : public Library_test {
protected:
    unsigned threads() const override { return 1; }
};

// Replies of two callers to two endpoints answered on one thread: whatever an earlier reply
// wrote, and did or did not send, never shows in a later one.
TEST_F(One_listener_call_test, BytesAHandlerDidNotWriteAreZeroWhateverEarlierRepliesHeld) {
    for (unsigned max : {64u, Reply_room_sizes::cleared, Reply_room_sizes::cleared + 1, 100000u, (3u << 20) / 2}) {
        SCOPED_TRACE("max_return_size " + std::to_string(max));
        Quon36::Stub stub;
        Scripted_call small(c_call_id, max, stub);
        Scripted_call large(c_call_id + 1, max + 5000, stub);
        uint16_t port = start(stub, "zeroed");
        ASSERT_NE(port, 0);
        Raw_client first = Raw_client::connect(port, "first");
        Raw_client second = Raw_client::connect(port, "second");
        ASSERT_TRUE(first.ok() && second.ok());

        struct Row {
            Raw_client* caller;
            Scripted_call* endpoint;
            Write_step step;
        };
        std::vector<Row> const rows = {
            {&first, &large, {0xAB, max + 5000, 1}},        // writes everything, sends one byte
            {&second, &small, {0, 0, Probe_call::c_keep}},   // writes nothing, sends it all
            {&first, &small, {0xCD, max, 0}},                // writes everything, sends nothing
            {&second, &small, {0x11, 2, Probe_call::c_keep}}, // a short prefix, the length left high
            {&first, &large, {0xEF, max + 5000, 3}},
            {&second, &large, {0x22, 1, max + 4000}},       // a prefix and a lowered length
        };
        uint16_t number = 1;
        for (Row const& row : rows) {
            row.endpoint->step = &row.step;
            unsigned endpoint_max = row.endpoint == &small ? max : max + 5000;
            uint16_t id = row.endpoint == &small ? c_call_id : c_call_id + 1;
            ASSERT_TRUE(row.caller->send(request_fields(type::call, id, number, pattern(4, number))));
            auto reply = row.caller->next();
            ASSERT_TRUE(reply) << "no answer to request " << number;
            EXPECT_EQ(reply->type(), type::call_return);
            EXPECT_EQ(reply->msg_num(), number);
            std::vector<uint8_t> want = expected_reply(row.step, endpoint_max);
            ASSERT_EQ(reply->data.size(), want.size()) << "request " << number;
            EXPECT_TRUE(reply->data == want) << "request " << number << " carries bytes not written for it";
            ++number;
        }
        small.step = nullptr;
        large.step = nullptr;
    }
}

TEST_F(Call_test, CancelReachesOnCallCancelAndIsNotAnswered) {
    Probe_call endpoint(c_call_id, 8);
    uint16_t port = start(endpoint, "calls");
    ASSERT_NE(port, 0);
    Raw_client client = Raw_client::connect(port, "canceller");
    ASSERT_TRUE(client.ok());

    struct Cancel_case {
        uint8_t type;
        int32_t error;
    };
    Cancel_case const cases[] = {{type::call_cancel, 0x0BADF00D}, {59, err::remote_timeout}, {type::call_cancel, 0}};
    uint16_t number = 100;
    for (Cancel_case const& c : cases) {
        SCOPED_TRACE(int(c.type));
        std::size_t before = endpoint.cancels.size();
        Frame_fields cancel = request_fields(c.type, c_call_id, ++number);
        cancel.error = c.error;
        ASSERT_TRUE(client.send(cancel));
        ASSERT_TRUE(endpoint.cancels.wait_for(before + 1));
        Seen got = endpoint.cancels.items()[before];
        EXPECT_EQ(got.code, c.error);
        EXPECT_EQ(got.ip, loopback());
        EXPECT_EQ(got.port, client.local_port());
        EXPECT_EQ(got.id, "canceller");

        // The call after it goes through the same queue: anything sent for the cancel comes first.
        uint16_t const call = ++number;
        ASSERT_TRUE(client.send(request_fields(type::call, c_call_id, call)));
        auto reply = client.next();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->type(), type::call_return);
        EXPECT_EQ(reply->msg_num(), call) << "the cancel was answered";
    }
    EXPECT_TRUE(client.quiet_for(50ms));
    EXPECT_EQ(endpoint.calls.size(), 3u);
}

// ---------------------------------------------------------------------------------------------
// Signals
// ---------------------------------------------------------------------------------------------
struct Signal_seen {
    Seen from;
    bool data_null = false;
    unsigned len = 0;
    std::vector<uint8_t> data;
    double elapsed = 0;
    bool ack_was_read = false; // the proxy had the acknowledgement while on_signal ran
};

using Filter = int (*)(Quon36::Stub_signal*, Address, void*, unsigned, double, double);

class Probe_signal : public Quon36::Stub_signal {
public:
    explicit Probe_signal(uint16_t id) : Quon36::Stub_signal(id) {}
    // The virtual base is built here, by the most derived class: it must share `base`'s core.
    Probe_signal(uint16_t id, Quon36::Stub const& base, Filter filter)
        : Quon36::Stub(base), Quon36::Stub_signal(id, base, filter) {}
    ~Probe_signal() override { stop(); }

    // When set, on_signal waits (bounded) until the test has read the acknowledgement.
    std::atomic<Flag*> ack_read{nullptr};

    void on_signal(Address from, void const* data, unsigned len, double elapsed) override {
        Signal_seen s;
        s.from = seen(from);
        s.data_null = data == nullptr;
        s.len = len;
        s.data = bytes_of(data, len);
        s.elapsed = elapsed;
        Flag* gate = ack_read.load();
        s.ack_was_read = gate != nullptr && gate->wait_for(5s);
        signals.add(std::move(s));
    }
    void on_signal_cancel(Address from, int code) override { cancels.add(seen(from, code)); }

    Recorder<Signal_seen> signals;
    Recorder<Seen> cancels;
};

// The filter is a plain function: what it does and sees goes through globals.
enum class Filter_mode { pass, reject, transform };
std::atomic<Filter_mode> g_filter_mode{Filter_mode::pass};
constexpr int c_filter_error = 5;

struct Filter_seen {
    Quon36::Stub_signal* endpoint = nullptr;
    Seen from;
    std::vector<uint8_t> data;
    double elapsed = 0;
    double remaining = 0;
};
Recorder<Filter_seen>* g_filter_seen = nullptr;

std::vector<uint8_t> transformed(std::vector<uint8_t> data) {
    for (auto& b : data) b = static_cast<uint8_t>(~b);
    return data;
}

int recording_filter(Quon36::Stub_signal* endpoint, Address from, void* data, unsigned len, double elapsed,
                     double remaining) {
    if (g_filter_seen != nullptr) g_filter_seen->add(Filter_seen{endpoint, seen(from), bytes_of(data, len), elapsed, remaining});
    switch (g_filter_mode.load()) {
    case Filter_mode::pass: return 0;
    case Filter_mode::reject: return c_filter_error;
    case Filter_mode::transform:
        for (unsigned i = 0; i < len; ++i) static_cast<uint8_t*>(data)[i] = static_cast<uint8_t>(~static_cast<uint8_t*>(data)[i]);
        return 0;
    }
    return -1;
}

using Signal_test = Library_test;

TEST_F(Signal_test, OwnFormAcknowledgesBeforeOnSignalRuns) {
    Probe_signal endpoint(c_signal_id);
    uint16_t port = start(endpoint, "signals");
    ASSERT_NE(port, 0);
    Raw_client client = Raw_client::connect(port, "signaller");
    ASSERT_TRUE(client.ok());

    struct Case {
        uint8_t type;
        std::size_t size;
        uint8_t ack;
    };
    Case const cases[] = {{32, 24, type::signal_return}, {32, 0, type::signal_return}, {40, 24, type::delegate_signal_return}};
    uint16_t number = 0x4000;
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.size));
        Flag ack_read;
        endpoint.ack_read = &ack_read;
        std::size_t before = endpoint.signals.size();
        std::vector<uint8_t> data = pattern(c.size, number);
        ASSERT_TRUE(client.send(request_fields(c.type, c_signal_id, ++number, data)));
        auto ack = client.next();
        ASSERT_TRUE(ack);
        ack_read.set();
        EXPECT_EQ(ack->type(), c.ack);
        EXPECT_EQ(ack->code(), c_signal_id);
        EXPECT_EQ(ack->msg_num(), number);
        EXPECT_EQ(ack->error(), 0);
        EXPECT_EQ(ack->data_size(), 0u);
        ASSERT_TRUE(endpoint.signals.wait_for(before + 1));
        endpoint.ack_read = nullptr;
        Signal_seen got = endpoint.signals.items()[before];
        EXPECT_TRUE(got.ack_was_read) << "on_signal ran before the acknowledgement went out";
        EXPECT_EQ(got.from.ip, loopback());
        EXPECT_EQ(got.from.port, client.local_port());
        EXPECT_EQ(got.from.id, "signaller");
        EXPECT_EQ(got.data_null, c.size == 0);
        EXPECT_EQ(got.len, c.size);
        EXPECT_EQ(got.data, data);
        EXPECT_GE(got.elapsed, 0.0);
    }
    EXPECT_TRUE(client.quiet_for(50ms));
    EXPECT_EQ(endpoint.signals.size(), 3u);
}

struct Filter_case {
    char const* what;
    uint8_t type;
    Filter_mode mode;
    uint8_t expect_type;
    int32_t expect_error;
};

class Signal_filter_test : public Library_test, public ::testing::WithParamInterface<Filter_case> {
protected:
    void SetUp() override {
        Library_test::SetUp();
        g_filter_seen = &filter_seen_;
    }
    void TearDown() override {
        g_filter_seen = nullptr;
        g_filter_mode = Filter_mode::pass;
        Library_test::TearDown();
    }
    Recorder<Filter_seen> filter_seen_;
};

TEST_P(Signal_filter_test, FilterChoosesTheAcknowledgementAndOnSignalStillRuns) {
    Filter_case const& c = GetParam();
    g_filter_mode = c.mode;
    Quon36::Stub base;
    uint16_t port = start(base, "shared");
    ASSERT_NE(port, 0);
    Probe_signal endpoint(c_signal_id, base, &recording_filter);
    Raw_client client = Raw_client::connect(port, "filtered");
    ASSERT_TRUE(client.ok());

    std::vector<uint8_t> data = pattern(33, 5);
    ASSERT_TRUE(client.send(request_fields(c.type, c_signal_id, 0x0777, data)));
    auto ack = client.next();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->type(), c.expect_type);
    EXPECT_EQ(ack->code(), c_signal_id);
    EXPECT_EQ(ack->msg_num(), 0x0777);
    EXPECT_EQ(ack->error(), c.expect_error);
    EXPECT_EQ(ack->data_size(), 0u);

    ASSERT_TRUE(endpoint.signals.wait_for(1));
    Signal_seen got = endpoint.signals.items()[0];
    EXPECT_EQ(got.data, c.mode == Filter_mode::transform ? transformed(data) : data);
    EXPECT_EQ(got.from.port, client.local_port());
    EXPECT_EQ(got.from.id, "filtered");

    ASSERT_EQ(filter_seen_.size(), 1u);
    Filter_seen f = filter_seen_.items()[0];
    EXPECT_EQ(f.endpoint, static_cast<Quon36::Stub_signal*>(&endpoint));
    EXPECT_EQ(f.from.ip, loopback());
    EXPECT_EQ(f.from.port, client.local_port());
    EXPECT_EQ(f.from.id, "filtered");
    EXPECT_EQ(f.data, data);
    EXPECT_GE(f.elapsed, 0.0);
    EXPECT_GT(f.remaining, 0.0);
    EXPECT_LE(f.remaining, c_budget_10s);
    EXPECT_TRUE(client.quiet_for(50ms));
    EXPECT_EQ(endpoint.signals.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Signal_filter_test,
    ::testing::Values(Filter_case{"pass", 32, Filter_mode::pass, type::signal_return, 0},
                      Filter_case{"reject", 32, Filter_mode::reject, 34, c_filter_error},
                      Filter_case{"transform", 32, Filter_mode::transform, type::signal_return, 0},
                      Filter_case{"delegate_pass", 40, Filter_mode::pass, type::delegate_signal_return, 0},
                      Filter_case{"delegate_reject", 40, Filter_mode::reject, 42, c_filter_error},
                      Filter_case{"delegate_transform", 40, Filter_mode::transform, type::delegate_signal_return, 0}),
    [](::testing::TestParamInfo<Filter_case> const& param) { return std::string(param.param.what); });

// The filter runs while its dispatch holds the library lock; the processing-mode functions called
// from it must not deadlock on that hold.
constexpr uint16_t c_mode_port = 0x7A01;
Quon36::Msg_addr const c_mode_a(c_mode_port, 1, 1), c_mode_b(c_mode_port, 2, 1);

int mode_changing_filter(Quon36::Stub_signal*, Address, void*, unsigned, double, double) {
    Quon36::msg_processing_by_serial_alone(c_mode_a);
    Quon36::msg_processing_by_serial_group(c_mode_a, c_mode_b);
    Quon36::msg_processing_by_parallel(c_mode_a);
    return c_filter_error;
}

bool has_queue(Quon36::Msg_addr m) {
    Quon36::Library_shared lock(Quon36::gp_processor);
    return Quon36::gp_processor->qbuffers.find(m) != nullptr;
}

TEST_F(Signal_test, FilterMayChangeProcessingModes) {
    Quon36::Stub base;
    uint16_t port = start(base, "modes");
    ASSERT_NE(port, 0);
    Probe_signal endpoint(c_signal_id, base, &mode_changing_filter);
    Raw_client client = Raw_client::connect(port, "moder");
    ASSERT_TRUE(client.ok());

    ASSERT_TRUE(client.send(request_fields(32, c_signal_id, 0x0778, pattern(4))));
    auto ack = client.next();
    ASSERT_TRUE(ack) << "the signal whose filter changed processing modes was never acknowledged";
    EXPECT_EQ(ack->type(), 34);
    EXPECT_EQ(ack->msg_num(), 0x0778);
    EXPECT_EQ(ack->error(), c_filter_error);
    ASSERT_TRUE(endpoint.signals.wait_for(1));
    // a went alone, then shared b's queue, then left it: b keeps the queue.
    EXPECT_FALSE(has_queue(c_mode_a));
    EXPECT_TRUE(has_queue(c_mode_b));
    Quon36::msg_processing_by_parallel(c_mode_b);
    EXPECT_FALSE(has_queue(c_mode_b));
}

TEST_F(Signal_test, CancelReachesOnSignalCancelAndIsNotAnswered) {
    Probe_signal endpoint(c_signal_id);
    uint16_t port = start(endpoint, "signals");
    ASSERT_NE(port, 0);
    Raw_client client = Raw_client::connect(port, "canceller");
    ASSERT_TRUE(client.ok());

    struct Cancel_case {
        uint8_t type;
        int32_t error;
    };
    Cancel_case const cases[] = {{35, 0x01020304}, {43, err::disconnected_tcp}};
    uint16_t number = 200;
    for (Cancel_case const& c : cases) {
        SCOPED_TRACE(int(c.type));
        std::size_t before = endpoint.cancels.size();
        Frame_fields cancel = request_fields(c.type, c_signal_id, ++number);
        cancel.error = c.error;
        ASSERT_TRUE(client.send(cancel));
        ASSERT_TRUE(endpoint.cancels.wait_for(before + 1));
        Seen got = endpoint.cancels.items()[before];
        EXPECT_EQ(got.code, c.error);
        EXPECT_EQ(got.ip, loopback());
        EXPECT_EQ(got.port, client.local_port());
        EXPECT_EQ(got.id, "canceller");

        uint16_t const signal = ++number;
        ASSERT_TRUE(client.send(request_fields(32, c_signal_id, signal)));
        auto ack = client.next();
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->type(), type::signal_return);
        EXPECT_EQ(ack->msg_num(), signal) << "the cancel was answered";
    }
    EXPECT_TRUE(client.quiet_for(50ms));
}

// ---------------------------------------------------------------------------------------------
// Budgets that run out before an answer can be made
// ---------------------------------------------------------------------------------------------
using Expiry_test = Library_test;

TEST_F(Expiry_test, RequestWithTinyBudgetIsDroppedUnseen) {
    Probe_call calls(c_call_id, 8);
    uint16_t port = start(calls, "calls");
    ASSERT_NE(port, 0);
    Probe_signal signals(c_signal_id, calls, nullptr);
    Raw_client client = Raw_client::connect(port, "hurried");
    ASSERT_TRUE(client.ok());

    ASSERT_TRUE(client.send(request_fields(type::call, c_call_id, 11, pattern(5), c_word_tiny)));
    ASSERT_TRUE(client.send(request_fields(32, c_signal_id, 12, pattern(5), c_word_tiny)));
    ASSERT_TRUE(client.send(request_fields(56, c_call_id, 13, pattern(5), c_word_tiny)));
    // Requests with a real budget behind them: answered, and the only ones answered.
    ASSERT_TRUE(client.send(request_fields(type::call, c_call_id, 21, pattern(6))));
    ASSERT_TRUE(client.send(request_fields(32, c_signal_id, 22, pattern(6))));

    std::vector<uint16_t> answered;
    for (int i = 0; i < 2; ++i) {
        auto reply = client.next();
        ASSERT_TRUE(reply);
        answered.push_back(reply->msg_num());
    }
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(answered, (std::vector<uint16_t>{21, 22}));
    ASSERT_TRUE(signals.signals.wait_for(1));
    EXPECT_TRUE(client.quiet_for(200ms)) << "a request past its budget was answered";
    ASSERT_EQ(calls.calls.size(), 1u);
    EXPECT_EQ(calls.calls.items()[0].in, pattern(6));
    ASSERT_EQ(signals.signals.size(), 1u);
    EXPECT_EQ(signals.signals.items()[0].data, pattern(6));
}

// Header-sized allocations fail on one listener thread: the first that asks while armed.
std::atomic<bool> g_fault_armed{false};
std::atomic<std::thread::id> g_fault_thread{};
std::atomic<int> g_fault_count{0};

bool fail_one_listeners_headers(unsigned size) {
    if (!g_fault_armed.load() || size != sizeof(Quon36::Packet) || !Quon36::Quon_processor::is_listen_thread())
        return false;
    std::thread::id const me = std::this_thread::get_id();
    std::thread::id none{};
    g_fault_thread.compare_exchange_strong(none, me);
    if (g_fault_thread.load() != me) return false;
    g_fault_count.fetch_add(1);
    return true;
}

// Installs the hook for a scope; every way out of the test removes it.
class Fault_scope {
public:
    Fault_scope() {
        g_fault_thread = std::thread::id();
        g_fault_count = 0;
        g_fault_armed = true;
        Quon36::set_alloc_fault_hook(&fail_one_listeners_headers);
    }
    ~Fault_scope() { clear(); }
    void clear() {
        g_fault_armed = false;
        Quon36::set_alloc_fault_hook(nullptr);
    }
    Fault_scope(Fault_scope const&) = delete;
    Fault_scope& operator=(Fault_scope const&) = delete;
};

class Watched_call : public Probe_call {
public:
    using Probe_call::Probe_call;
    // Its own destructor stops first too: the base's would come after this class is gone.
    ~Watched_call() override { stop(); }
    void on_connect(Address proxy) override { connects.add(seen(proxy)); }
    Recorder<Seen> connects;
};

TEST_F(Expiry_test, CallWhoseAnswerCannotBeAllocatedWithinItsBudgetIsNeverAnswered) {
    Watched_call endpoint(c_call_id, 8);
    uint16_t port = start(endpoint, "starved");
    ASSERT_NE(port, 0);
    Raw_client client = Raw_client::connect(port, "patient");
    ASSERT_TRUE(client.ok());
    // The connection notice is handled (and allocates nothing) before the hook picks its thread.
    ASSERT_TRUE(endpoint.connects.wait_for(1));

    auto const sent = Clock::now();
    {
        Fault_scope faults;
        ASSERT_TRUE(client.send(request_fields(type::call, c_call_id, 31, pattern(3), c_word_1s)));
        ASSERT_TRUE(eventually([] { return g_fault_count.load() >= 2; })) << "the answer's allocation was not retried";
        // Nothing may come while the budget lasts, nor a little after it.
        auto const quiet = std::chrono::duration_cast<std::chrono::milliseconds>(sent + 1500ms - Clock::now());
        EXPECT_TRUE(client.quiet_for(std::max(quiet, 100ms)));
    }
    EXPECT_EQ(endpoint.calls.size(), 0u) << "on_call ran without an answer to write into";
    int const attempts = g_fault_count.load();
    EXPECT_LE(attempts, 30) << "retries are paced, not spun";

    // Queued behind the starved call: if that one were still retrying, its answer would now come first.
    ASSERT_TRUE(client.send(request_fields(type::call, c_call_id, 32, pattern(4))));
    auto reply = client.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type(), type::call_return);
    EXPECT_EQ(reply->msg_num(), 32);
    ASSERT_EQ(endpoint.calls.size(), 1u);
    EXPECT_EQ(endpoint.calls.items()[0].in, pattern(4));
    EXPECT_TRUE(client.quiet_for(100ms));
}

// Without a budget only the stop can end the retries: it does so, instead of waiting for them.
TEST_F(Expiry_test, AStopEndsTheRetriesOfAnAnswerWithoutBudget) {
    Watched_call endpoint(c_call_id, 8);
    uint16_t port = start(endpoint, "starved");
    ASSERT_NE(port, 0);
    Raw_client client = Raw_client::connect(port, "patient");
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(endpoint.connects.wait_for(1));
    {
        Fault_scope faults;
        ASSERT_TRUE(client.send(request_fields(type::call, c_call_id, 51, pattern(3), c_word_infinite)));
        ASSERT_TRUE(eventually([] { return g_fault_count.load() >= 2; })) << "the answer's allocation was not retried";
        within_deadline("stop", [&] { EXPECT_EQ(endpoint.stop(), 0); }, std::chrono::seconds(10));
    }
    EXPECT_EQ(endpoint.calls.size(), 0u);
}

TEST_F(Expiry_test, RetryingAnswerLeavesTheLibraryToOthers) {
    Watched_call starved(c_call_id, 8);
    uint16_t port = start(starved, "starved");
    ASSERT_NE(port, 0);
    Raw_client client = Raw_client::connect(port, "patient");
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(starved.connects.wait_for(1));

    Fault_scope faults;
    ASSERT_TRUE(client.send(request_fields(type::call, c_call_id, 41, pattern(3), c_word_10s)));
    ASSERT_TRUE(eventually([] { return g_fault_count.load() >= 2; })) << "the answer's allocation was not retried";

    // Starting and stopping a stub take the library lock exclusively: a retry that slept holding
    // it would keep them out until the starved call's budget ran out.
    auto const began = Clock::now();
    {
        Probe_call other(c_call_id, 8);
        uint16_t other_port = start(other, "other");
        ASSERT_NE(other_port, 0);
        Raw_client other_client = Raw_client::connect(other_port, "busy");
        ASSERT_TRUE(other_client.ok());
        uint16_t n = other_client.request(type::call, c_call_id, pattern(2));
        auto reply = other_client.next();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->type(), type::call_return);
        EXPECT_EQ(reply->msg_num(), n);
        EXPECT_EQ(other.stop(), 0);
    }
    auto const took = Clock::now() - began;
    EXPECT_LT(took, 5s) << "the other stub waited for the starved call";
    // The starved call is still retrying: the other stub was served meanwhile, not after it.
    int const seen_failures = g_fault_count.load();
    ASSERT_TRUE(eventually([&] { return g_fault_count.load() > seen_failures; }, 5000ms))
        << "the starved call stopped retrying";
    EXPECT_EQ(starved.calls.size(), 0u);

    // Memory comes back within the budget: the starved call is answered after all.
    faults.clear();
    auto reply = client.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type(), type::call_return);
    EXPECT_EQ(reply->msg_num(), 41);
    ASSERT_EQ(starved.calls.size(), 1u);
    EXPECT_EQ(starved.calls.items()[0].in, pattern(3));
    EXPECT_GT(starved.calls.items()[0].remaining, 0.0);
    EXPECT_LT(starved.calls.items()[0].remaining, c_budget_10s) << "the retries were not charged to the budget";
}

} // namespace
} // namespace stub_test
