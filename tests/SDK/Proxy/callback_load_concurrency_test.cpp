// Many threads of a stub asking its proxy at once, by callback and signalback in every form: every
// answer must be the asker's own; and a stub stopped while its requests wait without a budget
// ends every one of them, with nothing left behind.
#include "tests/SDK/Stub/stub_support.h"

#include <algorithm>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace callback_load_concurrency_test {
namespace {

using namespace stub_test;

// The proxy and stub sides of each test must use the same ids for their callback and signalback
// endpoints.
constexpr uint16_t c_callback_id = 1;
constexpr uint16_t c_signalback_id = 2;
// With 6 threads of 300 requests each, a clean run counts 1800 answers in tally.ok.
constexpr int c_requests_per_thread = 300;
constexpr int c_threads = 6;
constexpr unsigned c_max_request = 120;
// The reply is the reversed request plus one length byte, so a 120-byte request needs 121 bytes of
// reply.
constexpr unsigned c_max_reply = c_max_request + 1;
constexpr double c_budget = 10.0;
constexpr double c_no_budget = 4294967295.0;
// Askers that pass this limit stop early and set out_of_time, which fails the test rather than
// hanging it.
constexpr auto c_run_limit = std::chrono::seconds(120);

// The reply is the request reversed, followed by its length: a reply routed to the wrong asker
// cannot pass.
std::vector<uint8_t> expected_reply(std::vector<uint8_t> const& request) {
    // For example, the request {1, 2, 3} gives {3, 2, 1, 3}.
    std::vector<uint8_t> out(request.rbegin(), request.rend());
    out.push_back(static_cast<uint8_t>(request.size()));
    return out;
}

// A signalback's code: its first byte plus one, so 0 never comes by chance.
int code_of(std::vector<uint8_t> const& request) { return request.empty() ? 1000 : request[0] + 1; }

// Answers on the proxy side with the same bytes that expected_reply predicts, so any mix-up
// between askers shows as a wrong reply.
class Reversing_callback : public Quon36::Proxy_callback {
public:
    explicit Reversing_callback(Quon36::Proxy const& base)
        : Quon36::Proxy(base), Quon36::Proxy_callback(c_callback_id, c_max_reply, base) {}
    ~Reversing_callback() override { stop(); }
    int on_callback(void const* data, unsigned len, void* reply, unsigned* reply_len, double, double) override {
        auto const* in = static_cast<uint8_t const*>(data);
        auto* out = static_cast<uint8_t*>(reply);
        // Requests that are too long fail with -1, as do requests whose data pointer and length
        // disagree: null with a nonzero length, or data with length 0.
        if (len > c_max_request || (data == nullptr) != (len == 0)) return -1;
        for (unsigned i = 0; i < len; ++i) out[i] = in[len - 1 - i];
        // This writes len + 1 bytes, at most 121, which is c_max_reply.
        out[len] = static_cast<uint8_t>(len);
        *reply_len = len + 1;
        return 0;
    }
};

// Gives the same code as code_of: a first byte of 255 returns 256, and no data returns 1000.
int first_byte_plus_one(Quon36::Proxy_signalback*, void* data, unsigned len, double, double) {
    return data == nullptr || len == 0 ? 1000 : *static_cast<uint8_t*>(data) + 1;
}

class Counting_signalback : public Quon36::Proxy_signalback {
public:
    explicit Counting_signalback(Quon36::Proxy const& base)
        : Quon36::Proxy(base), Quon36::Proxy_signalback(c_signalback_id, base, &first_byte_plus_one) {}
    ~Counting_signalback() override { stop(); }
    void on_signalback(void const*, unsigned, double) override { signals.fetch_add(1); }
    std::atomic<long> signals{0};
};

// Delegated answers arrive on listener threads through on_return; the mutex guards codes, and came
// wakes the test thread that waits for them.
struct Delegated {
    std::mutex mutex;
    std::map<uint16_t, int> codes; // by message number
    std::condition_variable came;
};

class Asking_callback : public Quon36::Stub_callback {
public:
    explicit Asking_callback(Quon36::Stub const& base)
        : Quon36::Stub(base), Quon36::Stub_callback(c_callback_id, base) {}
    ~Asking_callback() override { stop(); }
    void on_return(unsigned short msg_num, Address, int code, void const* data, unsigned len, double) override {
        // The delegated requests carry one byte, 7: the reply is {7, 1}.
        auto const* b = static_cast<uint8_t const*>(data);
        // Records 0 only for the exact reply {7, 1}; any other code, length or content records -1.
        bool right = code == 0 && len == 2 && b != nullptr && b[0] == 7 && b[1] == 1;
        std::lock_guard<std::mutex> lock(delegated.mutex);
        // Entries are keyed by message number, so the count matches the number sent only if every
        // delegated request got a distinct number.
        delegated.codes[msg_num] = right ? 0 : -1;
        delegated.came.notify_all();
    }
    Delegated delegated;
};

class Asking_signalback : public Quon36::Stub_signalback {
public:
    explicit Asking_signalback(Quon36::Stub const& base)
        : Quon36::Stub(base), Quon36::Stub_signalback(c_signalback_id, base) {}
    ~Asking_signalback() override { stop(); }
    void on_return(unsigned short msg_num, Address, int code, double) override {
        std::lock_guard<std::mutex> lock(delegated.mutex);
        // A signalback's answer is its raw code, which is stored as it comes.
        delegated.codes[msg_num] = code;
        delegated.came.notify_all();
    }
    Delegated delegated;
};

struct Tally {
    std::atomic<long> ok{0}, wrong{0};
    std::mutex mutex;
    std::string first_wrong;
    // Every failure is counted, but only the thread that moves wrong from 0 to 1 stores its text,
    // so the report shows the first failure.
    void fail(std::string what) {
        if (wrong.fetch_add(1) == 0) {
            std::lock_guard<std::mutex> lock(mutex);
            first_wrong = std::move(what);
        }
    }
};

class Callback_load_test : public Library_test {
protected:
    // The stub "asking" with its proxy "answering" connected; the proxy's address by name.
    void SetUp() override {
        Library_test::SetUp();
        // The stub's endpoints are built on base before start, and the proxy's endpoints before
        // proxy.start.
        callback = std::make_unique<Asking_callback>(base);
        signalback = std::make_unique<Asking_signalback>(base);
        uint16_t port = start(base, "asking");
        ASSERT_NE(port, 0);
        answering_callback = std::make_unique<Reversing_callback>(proxy);
        answering_signalback = std::make_unique<Counting_signalback>(proxy);
        ASSERT_EQ(proxy.start(("answering@127.0.0.1:" + std::to_string(port)).c_str()), 0);
        ASSERT_TRUE(eventually([&] { return proxy.is_connected(); })) << "not connected";
        // The stub learns of the connection on a listener of its own, after the proxy's side.
        ASSERT_TRUE(eventually([&] {
            // Probes with an empty signalback until the result is anything other than
            // object-not-exist, which shows the stub has registered the proxy's name.
            return signalback->signalback(Address(0, 0, "answering"), nullptr, 0, c_budget, nullptr) !=
                   Quon36::QUON_ERR_OBJECT_IS_NOT_EXIST_;
        })) << "the stub never learned of the connection";
    }
    // Tears down the proxy side first, then the stub's endpoints, then the stub itself.
    void TearDown() override {
        answering_callback.reset();
        answering_signalback.reset();
        proxy.stop();
        callback.reset();
        signalback.reset();
        base.stop();
        Library_test::TearDown();
    }

    Quon36::Stub base;
    std::unique_ptr<Asking_callback> callback;
    std::unique_ptr<Asking_signalback> signalback;
    Quon36::Proxy proxy;
    std::unique_ptr<Reversing_callback> answering_callback;
    std::unique_ptr<Counting_signalback> answering_signalback;
};

TEST_F(Callback_load_test, EveryAskerGetsItsOwnAnswer) {
    Address const to(0, 0, "answering");
    Tally tally;
    auto const stop_by = Clock::now() + c_run_limit;
    std::atomic<bool> out_of_time{false};
    std::atomic<long> delegated_sent{0};
    auto asker = [&](int t) {
        std::vector<uint8_t> buf(c_max_reply + 8);
        for (int i = 0; i < c_requests_per_thread; ++i) {
            if (Clock::now() > stop_by) {
                out_of_time = true;
                return;
            }
            // The length cycles through 0..120; for example, t=1 and i=3 give (111 + 11) % 121 =
            // 1.
            unsigned const n = static_cast<unsigned>((i * 37 + t * 11) % (c_max_request + 1));
            // The seed t*100000+i differs for each thread and request, because i stays below 300.
            std::vector<uint8_t> request = pattern(n, static_cast<uint32_t>(t * 100000 + i));
            // Empty requests go out with null data, which Reversing_callback requires for a length
            // of 0.
            void const* data = n == 0 ? nullptr : request.data();
            std::string where = "asker " + std::to_string(t) + " request " + std::to_string(i);
            // (t + i) % 4 makes each thread cycle through all four forms, with each thread
            // starting at a different form.
            switch ((t + i) % 4) {
            case 0: {
                // Filling with 0xEE keeps bytes left over from an earlier reply from passing the
                // comparison.
                std::fill(buf.begin(), buf.end(), 0xEE);
                unsigned len = static_cast<unsigned>(buf.size());
                int result = callback->await_return(callback->async_callback(to, data, n, c_budget), buf.data(), &len,
                                                    nullptr);
                std::vector<uint8_t> expect = expected_reply(request);
                if (result != 0 || len != expect.size() || !std::equal(expect.begin(), expect.end(), buf.begin())) {
                    tally.fail(where + ": callback " + Quon36::get_err_str(result));
                    // The continue skips tally.ok, so ok counts only requests that passed.
                    continue;
                }
                break;
            }
            case 1: {
                int code = signalback->signalback(to, data, n, c_budget, nullptr);
                if (code != code_of(request)) {
                    tally.fail(where + ": signalback " + std::to_string(code));
                    continue;
                }
                break;
            }
            case 2: {
                uint8_t const seven = 7;
                uint16_t number = 0;
                // No answer is awaited here; it reaches Asking_callback::on_return later, and only
                // sent requests are counted.
                if (callback->delegate_callback(&number, to, &seven, 1, c_budget) != 0) {
                    tally.fail(where + ": delegated callback not sent");
                    continue;
                }
                delegated_sent.fetch_add(1);
                break;
            }
            default: {
                int code = signalback->await_return(signalback->async_signalback(to, data, n, c_budget), nullptr);
                if (code != code_of(request)) {
                    tally.fail(where + ": awaited signalback " + std::to_string(code));
                    continue;
                }
                break;
            }
            }
            tally.ok.fetch_add(1);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < c_threads; ++t) threads.emplace_back(asker, t);
    for (std::thread& th : threads) th.join();

    EXPECT_FALSE(out_of_time.load());
    EXPECT_EQ(tally.wrong.load(), 0) << "first: " << tally.first_wrong;
    EXPECT_EQ(tally.ok.load(), static_cast<long>(c_threads) * c_requests_per_thread);
    {
        std::unique_lock<std::mutex> lock(callback->delegated.mutex);
        // Waits up to c_deadline for one recorded answer per delegated request, then checks that
        // each of them was correct.
        ASSERT_TRUE(callback->delegated.came.wait_for(lock, c_deadline, [&] {
            return static_cast<long>(callback->delegated.codes.size()) == delegated_sent.load();
        })) << "delegated answers missing";
        for (auto const& entry : callback->delegated.codes) EXPECT_EQ(entry.second, 0) << "number " << entry.first;
    }
    // Once every request is answered, the processor's reply table must be empty.
    EXPECT_EQ(Quon36::gp_processor->replies.size(), 0u);
}

// Requests without a budget under way while the stub stops: every await ends, none hangs.
TEST_F(Callback_load_test, AStopUnderLoadEndsEveryAwait) {
    Address const to(0, 0, "answering");
    // These are the errors accepted as an ended request once the stub has stopped.
    std::set<int> const losses = {Quon36::QUON_ERR_DISCONNECTED_TCP_, Quon36::QUON_ERR_IS_NOT_CREATED_,
                                  Quon36::QUON_ERR_OBJECT_IS_NOT_EXIST_, Quon36::QUON_ERR_NOT_CONNECTED_TCP_};
    std::atomic<bool> stopped{false};
    std::atomic<long> answered{0}, ended{0};
    Tally tally;
    auto asker = [&](int t) {
        std::vector<uint8_t> buf(c_max_reply);
        int after_stop = 0;
        // A thread ends three requests after it sees the stop, or after 100000 requests if the
        // stop never comes.
        for (int i = 0; i < 100000 && after_stop < 3; ++i) {
            if (stopped.load()) ++after_stop;
            std::vector<uint8_t> request = pattern(8, static_cast<uint32_t>(t * 1000 + i));
            unsigned len = static_cast<unsigned>(buf.size());
            // Even-numbered threads use awaited callbacks, and odd-numbered threads use blocking
            // signalbacks.
            bool const is_callback = t % 2 == 0;
            int result = is_callback
                             ? callback->await_return(callback->async_callback(to, request.data(), 8, c_no_budget),
                                                      buf.data(), &len, nullptr)
                             : signalback->signalback(to, request.data(), 8, c_no_budget, nullptr);
            // A callback succeeds with 0, and a signalback succeeds with its request's code_of
            // value.
            if (result == (is_callback ? 0 : code_of(request))) {
                answered.fetch_add(1);
            } else if (losses.count(result) != 0) {
                ended.fetch_add(1);
            } else {
                tally.fail(std::string(is_callback ? "callback: " : "signalback: ") + Quon36::get_err_str(result));
            }
        }
    };
    std::vector<std::future<void>> threads;
    for (int t = 0; t < c_threads; ++t) threads.push_back(std::async(std::launch::async, asker, t));
    // Requiring 50 answers first ensures the stop lands while requests are in flight.
    ASSERT_TRUE(eventually([&] { return answered.load() >= 50; })) << "no traffic before the stop";
    ASSERT_EQ(base.stop(), 0);
    // The flag is set only after stop returns, so every request counted in after_stop is made
    // after the stop.
    stopped = true;
    for (auto& th : threads) {
        if (th.wait_for(c_deadline) != std::future_status::ready) {
            ADD_FAILURE() << "an await outlived the stop of its stub";
            std::_Exit(1); // a hung await would hang the fixture's shut-down too
        }
    }
    EXPECT_EQ(tally.wrong.load(), 0) << "first: " << tally.first_wrong;
    // Each of the 6 threads makes 3 requests after the stop, and each must end with a loss code,
    // so at least 18 ended requests are expected.
    EXPECT_GE(ended.load(), c_threads * 3L) << "requests after the stop end at once";
    // Ended requests, like answered ones, must leave no entry in the reply table.
    EXPECT_EQ(Quon36::gp_processor->replies.size(), 0u);
}

} // namespace
} // namespace callback_load_concurrency_test
