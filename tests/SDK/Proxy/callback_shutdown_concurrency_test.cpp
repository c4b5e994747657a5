// Shut-down with a stub's callbacks and signalbacks still out: awaits without a budget on several
// threads, delegated requests unanswered and the proxy's answer under way; every await returns,
// finalize returns, and the handles are destroyed after it in either order.
#include "tests/SDK/Stub/stub_support.h"

#include <future>
#include <thread>

namespace callback_shutdown_concurrency_test {
namespace {

using namespace stub_test;

constexpr uint16_t c_callback_id = 1;
constexpr uint16_t c_signalback_id = 2;
constexpr double c_no_budget = 4294967295.0;
constexpr int c_askers = 6;

// Answers slowly, so that shut-down finds an answer under way and more waiting for a listener.
class Slow_callback : public Quon36::Proxy_callback {
public:
    explicit Slow_callback(Quon36::Proxy const& base)
        : Quon36::Proxy(base), Quon36::Proxy_callback(c_callback_id, 8, base) {}
    ~Slow_callback() override { stop(); }
    int on_callback(void const*, unsigned, void*, unsigned* reply_len, double, double) override {
        started.add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        *reply_len = 1;
        return 0;
    }
    Recorder<int> started;
};

class Slow_signalback : public Quon36::Proxy_signalback {
public:
    explicit Slow_signalback(Quon36::Proxy const& base)
        : Quon36::Proxy(base), Quon36::Proxy_signalback(c_signalback_id, base, nullptr) {}
    ~Slow_signalback() override { stop(); }
    void on_signalback(void const*, unsigned, double) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
};

// Records its connections: a proxy is asked by name only once its stub knows it.
class Asking_stub : public Quon36::Stub {
public:
    ~Asking_stub() override { stop(); }
    void on_connect(Address) override { connects.add(1); }
    Recorder<int> connects;
};

class Asking_callback : public Quon36::Stub_callback {
public:
    explicit Asking_callback(Quon36::Stub const& base) : Quon36::Stub(base), Quon36::Stub_callback(c_callback_id, base) {}
    ~Asking_callback() override { stop(); }
    void on_return(unsigned short, Address, int, void const*, unsigned, double) override {}
};

class Asking_signalback : public Quon36::Stub_signalback {
public:
    explicit Asking_signalback(Quon36::Stub const& base)
        : Quon36::Stub(base), Quon36::Stub_signalback(c_signalback_id, base) {}
    ~Asking_signalback() override { stop(); }
    void on_return(unsigned short, Address, int, double) override {}
};

using Callback_shutdown_test = Library_test;

TEST_F(Callback_shutdown_test, FinalizeEndsEveryAwaitWithAnswersUnderWayAndHandlesGoAfterIt) {
    // Rounds: handles destroyed endpoints first, base handles first, and once more.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            Quon36::initialize(threads(), 0, 0, udp_port_);
            ASSERT_NE(Quon36::gp_processor, nullptr);
        }
        auto* stub = new Asking_stub;
        auto* callback = new Asking_callback(*stub);
        auto* signalback = new Asking_signalback(*stub);
        uint16_t port = start(*stub, "asking");
        ASSERT_NE(port, 0);
        auto* proxy = new Quon36::Proxy;
        auto* answering_callback = new Slow_callback(*proxy);
        auto* answering_signalback = new Slow_signalback(*proxy);
        ASSERT_EQ(proxy->start(("slow@127.0.0.1:" + std::to_string(port)).c_str()), 0);
        ASSERT_TRUE(eventually([&] { return proxy->is_connected(); })) << "not connected";
        ASSERT_TRUE(stub->connects.wait_for(1)) << "the stub never saw its proxy";

        Address const to(0, 0, "slow");
        // Every request is out before the shut-down begins; only the awaits run across it.
        std::vector<std::future<int>> awaits;
        for (int i = 0; i < c_askers; ++i) {
            Quon36::Promise* asked = callback->async_callback(to, "ab", 2, c_no_budget);
            ASSERT_NE(asked->record, nullptr) << Quon36::get_err_str(asked->key.error);
            awaits.push_back(std::async(std::launch::async, [callback, asked] {
                char reply[8];
                unsigned len = sizeof reply;
                return callback->await_return(asked, reply, &len, nullptr);
            }));
            Quon36::Promise* signalled = signalback->async_signalback(to, "ab", 2, c_no_budget);
            ASSERT_NE(signalled->record, nullptr) << Quon36::get_err_str(signalled->key.error);
            awaits.push_back(
                std::async(std::launch::async, [signalback, signalled] { return signalback->await_return(signalled, nullptr); }));
            uint16_t n = 0;
            EXPECT_EQ(callback->delegate_callback(&n, to, "x", 1, c_no_budget), 0);
            EXPECT_EQ(signalback->delegate_signalback(&n, to, "x", 1, c_no_budget), 0);
        }
        ASSERT_TRUE(answering_callback->started.wait_for(1)) << "no answer under way";
        finalize_checked();
        for (auto& a : awaits) {
            ASSERT_EQ(a.wait_for(c_deadline), std::future_status::ready) << "an await hung";
            int result = a.get();
            // Answered before the shut-down, or ended by it.
            EXPECT_TRUE(result == 0 || result == Quon36::QUON_ERR_SHUTDOWN_ ||
                        result == Quon36::QUON_ERR_DISCONNECTED_TCP_ || result == Quon36::QUON_ERR_IS_NOT_CREATED_)
                << Quon36::get_err_str(result);
        }
        within_deadline("destroying the handles", [&] {
            if (round == 1) {
                delete stub;
                delete proxy;
            }
            delete answering_signalback;
            delete answering_callback;
            delete signalback;
            delete callback;
            if (round != 1) {
                delete proxy;
                delete stub;
            }
        });
    }
}

} // namespace
} // namespace callback_shutdown_concurrency_test
