// Many threads calling through one proxy at once: every result and every reply byte must be the
// caller's own, with and without an admission limit, and nothing may be left behind (pending
// replies, message blocks) once the calls are done; and callers whose stub asks them back inside
// each call.
#include "tests/SDK/Stub/stub_support.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace proxy_load_concurrency_test {
namespace {

using namespace stub_test;

constexpr int c_calls_per_thread = 1000;
constexpr int c_threads = 8;
constexpr uint16_t c_endpoints = 4; // two threads share each endpoint
constexpr unsigned c_max_request = 200;
constexpr unsigned c_max_reply = c_max_request + 1;
constexpr double c_budget = 10.0;
// However slow the machine, the whole run stops by then.
constexpr auto c_run_limit = std::chrono::seconds(150);

// The reply is the request reversed, followed by the endpoint id: a reply routed to the wrong
// caller or endpoint, or mixed with another, cannot pass.
std::vector<uint8_t> expected_reply(std::vector<uint8_t> const& request, uint16_t id) {
    std::vector<uint8_t> out(request.rbegin(), request.rend());
    out.push_back(static_cast<uint8_t>(id));
    return out;
}

class Reversing_call : public Quon36::Stub_call {
public:
    Reversing_call(Quon36::Stub const& base, uint16_t id)
        : Quon36::Stub(base), Quon36::Stub_call(id, c_max_reply, base), id_(id) {}
    ~Reversing_call() override { stop(); }
    int on_call(Address, void const* in, unsigned in_len, void* out, unsigned* out_len, double, double) override {
        calls.fetch_add(1);
        auto const* b = static_cast<uint8_t const*>(in);
        auto* o = static_cast<uint8_t*>(out);
        if (in_len > c_max_request || (in == nullptr) != (in_len == 0)) return -1;
        for (unsigned i = 0; i < in_len; ++i) o[i] = b[in_len - 1 - i];
        o[in_len] = static_cast<uint8_t>(id_);
        *out_len = in_len + 1;
        return 0;
    }
    std::atomic<long> calls{0};

private:
    uint16_t id_;
};

struct Limit_row {
    char const* what;
    unsigned tcp_queue_limit;
    bool may_refuse; // the limit can be reached by the callers' requests
};

void PrintTo(Limit_row const& row, std::ostream* out) { *out << row.what; }

class Proxy_load_test : public Library_test, public ::testing::WithParamInterface<Limit_row> {
protected:
    void SetUp() override {
        base_fds_ = open_descriptors();
        base_threads_ = baseline_threads();
        udp_port_ = unused_udp_port();
        ASSERT_NE(udp_port_, 0);
        Quon36::initialize(threads(), GetParam().tcp_queue_limit, 0, udp_port_);
        ASSERT_NE(Quon36::gp_processor, nullptr);
    }
};

struct Tally {
    std::atomic<long> ok{0}, busy{0}, wrong{0};
    std::mutex mutex;
    std::string first_wrong;

    void fail(std::string what) {
        if (wrong.fetch_add(1) == 0) {
            std::lock_guard<std::mutex> lock(mutex);
            first_wrong = std::move(what);
        }
    }
};

TEST_P(Proxy_load_test, EveryCallerGetsItsOwnReply) {
    Limit_row const row = GetParam();
    Quon36::Stub base;
    std::vector<std::unique_ptr<Reversing_call>> endpoints;
    for (uint16_t id = 1; id <= c_endpoints; ++id) endpoints.push_back(std::make_unique<Reversing_call>(base, id));
    uint16_t port = start(base, "load");
    ASSERT_NE(port, 0);

    Quon36::Proxy proxy;
    std::vector<std::unique_ptr<Quon36::Proxy_call>> calls;
    for (uint16_t id = 1; id <= c_endpoints; ++id) calls.push_back(std::make_unique<Quon36::Proxy_call>(id, proxy));
    ASSERT_EQ(proxy.start(("many@127.0.0.1:" + std::to_string(port)).c_str()), 0);
    ASSERT_TRUE(eventually([&] { return proxy.is_connected(); })) << "not connected";

    Tally tally;
    auto const stop_by = Clock::now() + c_run_limit;
    std::atomic<bool> out_of_time{false};
    auto caller = [&](int t) {
        uint16_t const id = static_cast<uint16_t>(1 + t % c_endpoints);
        Quon36::Proxy_call& call = *calls[id - 1];
        std::vector<uint8_t> buf(c_max_reply + 8);
        for (int i = 0; i < c_calls_per_thread; ++i) {
            if (Clock::now() > stop_by) {
                out_of_time = true;
                return;
            }
            // Every length from empty to the largest, each request tagged by caller and number.
            unsigned const n = static_cast<unsigned>((i * 37 + t * 11) % (c_max_request + 1));
            std::vector<uint8_t> request = pattern(n, static_cast<uint32_t>(t * 100000 + i));
            std::fill(buf.begin(), buf.end(), 0xEE);
            unsigned len = static_cast<unsigned>(buf.size());
            double elapsed = -1;
            int result = call.await_return(call.async_call(n == 0 ? nullptr : request.data(), n, c_budget), buf.data(),
                                           &len, &elapsed);
            std::string where = "caller " + std::to_string(t) + " call " + std::to_string(i);
            if (result == Quon36::QUON_ERR_BUSY_ && row.may_refuse) {
                tally.busy.fetch_add(1);
                continue;
            }
            if (result != 0) {
                tally.fail(where + ": " + Quon36::get_err_str(result));
                continue;
            }
            std::vector<uint8_t> expect = expected_reply(request, id);
            if (len != expect.size() || !std::equal(expect.begin(), expect.end(), buf.begin())) {
                tally.fail(where + ": wrong reply of " + std::to_string(len) + " bytes");
                continue;
            }
            if (std::any_of(buf.begin() + len, buf.end(), [](uint8_t b) { return b != 0xEE; })) {
                tally.fail(where + ": written past the reply");
                continue;
            }
            if (elapsed < 0 || elapsed > c_budget) {
                tally.fail(where + ": elapsed " + std::to_string(elapsed));
                continue;
            }
            tally.ok.fetch_add(1);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < c_threads; ++t) threads.emplace_back(caller, t);
    for (std::thread& th : threads) th.join();

    RecordProperty("refused", std::to_string(tally.busy.load()));
    EXPECT_FALSE(out_of_time.load()) << "the calls did not finish within " << c_run_limit.count() << " s";
    EXPECT_EQ(tally.wrong.load(), 0) << "first: " << tally.first_wrong;
    long const total = static_cast<long>(c_threads) * c_calls_per_thread;
    EXPECT_EQ(tally.ok + tally.busy + tally.wrong, total);
    if (!row.may_refuse) {
        EXPECT_EQ(tally.busy.load(), 0);
    }
    // A refused request never reached its endpoint; every admitted one ran once.
    long ran = 0;
    for (auto const& e : endpoints) ran += e->calls.load();
    EXPECT_EQ(ran, tally.ok.load() + tally.wrong.load());
    EXPECT_GT(tally.ok.load(), 0);
    EXPECT_TRUE(proxy.is_connected());

    // No pending reply outlives its await.
    EXPECT_EQ(Quon36::gp_processor->replies.size(), 0u);
    EXPECT_EQ(proxy.stop(), 0);
    for (auto& e : endpoints) e->stop();
}

// A stub that asks its caller back inside every call, while the caller's thread awaits the call's
// reply on that very link: whatever that thread reads there besides its reply (here the callback
// request) must still reach a listener of its process, or the call never ends.
constexpr uint16_t c_asking_call_id = 9;
constexpr uint16_t c_back_id = 10;
constexpr int c_back_callers = 4;
constexpr int c_back_calls = 200;

class Reversing_back : public Quon36::Proxy_callback {
public:
    explicit Reversing_back(Quon36::Proxy const& base)
        : Quon36::Proxy(base), Quon36::Proxy_callback(c_back_id, c_max_request, base) {}
    ~Reversing_back() override { stop(); }
    int on_callback(void const* data, unsigned len, void* reply, unsigned* reply_len, double,
                    double) override {
        auto const* b = static_cast<uint8_t const*>(data);
        auto* o = static_cast<uint8_t*>(reply);
        if (len > c_max_request || (data == nullptr) != (len == 0)) return -1;
        for (unsigned i = 0; i < len; ++i) o[i] = b[len - 1 - i];
        *reply_len = len;
        return 0;
    }
};

class Asking_back_call : public Quon36::Stub_call, public Quon36::Stub_callback {
public:
    explicit Asking_back_call(Quon36::Stub const& base)
        : Quon36::Stub(base), Quon36::Stub_call(c_asking_call_id, c_max_reply, base),
          Quon36::Stub_callback(c_back_id, base) {}
    ~Asking_back_call() override {
        Quon36::Stub_call::stop();
        Quon36::Stub_callback::stop();
    }
    // The caller's request reversed by the caller itself, then this endpoint's id.
    int on_call(Address from, void const* in, unsigned in_len, void* out, unsigned* out_len, double,
                double) override {
        unsigned len = c_max_request;
        int result = await_return(async_callback(from, in, in_len, c_budget), out, &len, nullptr);
        if (result != 0) return -1;
        static_cast<uint8_t*>(out)[len] = static_cast<uint8_t>(c_asking_call_id);
        *out_len = len + 1;
        return 0;
    }
};

class Asking_back_test : public Library_test {
protected:
    // Each caller holds a listener in the stub's on_call; the callbacks need one more.
    unsigned threads() const override { return c_back_callers + 2; }
};

TEST_F(Asking_back_test, ACallerAwaitingItsReplyStillHasTheStubsQuestionAnswered) {
    Quon36::Stub base;
    Asking_back_call asking(base);
    uint16_t port = start(base, "asking");
    ASSERT_NE(port, 0);

    Quon36::Proxy proxy;
    Quon36::Proxy_call call(c_asking_call_id, proxy);
    Reversing_back back(proxy);
    ASSERT_EQ(proxy.start(("asking@127.0.0.1:" + std::to_string(port)).c_str()), 0);
    ASSERT_TRUE(eventually([&] { return proxy.is_connected(); })) << "not connected";

    Tally tally;
    auto const stop_by = Clock::now() + c_run_limit;
    std::atomic<bool> out_of_time{false};
    auto caller = [&](int t) {
        std::vector<uint8_t> buf(c_max_reply + 8);
        for (int i = 0; i < c_back_calls; ++i) {
            if (Clock::now() > stop_by) {
                out_of_time = true;
                return;
            }
            unsigned const n = 1 + static_cast<unsigned>((i * 29 + t * 7) % c_max_request);
            std::vector<uint8_t> request = pattern(n, static_cast<uint32_t>(t * 100000 + i));
            unsigned len = static_cast<unsigned>(buf.size());
            int result =
                call.await_return(call.async_call(request.data(), n, c_budget), buf.data(), &len, nullptr);
            std::string where = "caller " + std::to_string(t) + " call " + std::to_string(i);
            std::vector<uint8_t> expect = expected_reply(request, c_asking_call_id);
            if (result != 0)
                tally.fail(where + ": " + Quon36::get_err_str(result));
            else if (len != expect.size() || !std::equal(expect.begin(), expect.end(), buf.begin()))
                tally.fail(where + ": wrong reply of " + std::to_string(len) + " bytes");
            else
                tally.ok.fetch_add(1);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < c_back_callers; ++t) threads.emplace_back(caller, t);
    for (std::thread& th : threads) th.join();

    EXPECT_FALSE(out_of_time.load()) << "the calls did not finish within " << c_run_limit.count() << " s";
    EXPECT_EQ(tally.wrong.load(), 0) << "first: " << tally.first_wrong;
    EXPECT_EQ(tally.ok.load(), static_cast<long>(c_back_callers) * c_back_calls);
    EXPECT_TRUE(proxy.is_connected());
    EXPECT_EQ(Quon36::gp_processor->replies.size(), 0u);
    EXPECT_EQ(proxy.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Limits, Proxy_load_test,
                         ::testing::Values(Limit_row{"no_limit", 0, false},
                                           // Eight callers have at most eight requests waiting,
                                           // with room for the library's own messages.
                                           Limit_row{"limit_above_the_callers", 16, false},
                                           Limit_row{"limit_below_the_callers", 2, true}),
                         [](auto const& param_info) { return std::string(param_info.param.what); });

} // namespace
} // namespace proxy_load_concurrency_test
