// The support library: the admission pipe, hand-on batches, waits, threads, descriptor flags and addresses.
#include <Sorvelin/_network>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/memory.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Sorvelin::c_pipe_full;
using Sorvelin::c_pipe_ok;
using Sorvelin::c_pipe_shutdown;
using Sorvelin::c_pipe_timeout;
using Sorvelin::Nonshared_pipe;

// Single-threaded and small multi-threaded checks of the support library. They cover the pipe's
// admission limit, FIFO order, shutdown and timed receive, including NaN, negative, tiny and huge
// timeouts, and token pipes checked against the memory manager's counters. They also cover
// vq_duration, vq_wait_condition_for and vq_delete_join_thread, fflag_on, fflag_off and
// closesocket on a real pipe descriptor, inet_addr against the system parser, and Hand_on_batch.
// Timing checks use steady_clock through seconds_since, which returns elapsed seconds as a double,
// with wide upper bounds so a loaded machine still passes.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Gives tests the pipe's condition variable, as a deriving processor has it.
template <class T>
class Test_pipe : public Nonshared_pipe<T> {
public:
    using Nonshared_pipe<T>::Nonshared_pipe;
    // Notifies every waiter on the pipe's event without queuing anything, which produces wakes
    // with no item behind them.
    void wake_all() { this->event.cond.notify_all(); }
};

// ---------------------------------------------------------------------------------------------
// Admission limit
// ---------------------------------------------------------------------------------------------

struct Limit_case {
    // Limit the pipe is built with; 0 means no limit, as the case with 1000 waiting and lim 0
    // being admitted shows.
    unsigned default_limit;
    // Items pushed beforehand with lim UINT_MAX, so all of them are admitted whatever the default.
    unsigned waiting;
    // Per-call limit: a non-zero value overrides default_limit, and zero falls back to it.
    unsigned lim;
    int expected;
};

// The test is whether MORE than the limit already wait: exactly `limit` waiting still admits one.
Limit_case const c_limit_cases[] = {
    {0, 0, 0, c_pipe_ok},     {0, 1000, 0, c_pipe_ok},  {0, 3, 3, c_pipe_ok},   {0, 4, 3, c_pipe_full},
    {2, 0, 0, c_pipe_ok},     {2, 1, 0, c_pipe_ok},     {2, 2, 0, c_pipe_ok},   {2, 3, 0, c_pipe_full},
    {2, 3, 10, c_pipe_ok},    {2, 10, 10, c_pipe_ok},   {2, 11, 10, c_pipe_full},
    {2, 1, 1, c_pipe_ok},     {2, 2, 1, c_pipe_full}, // a non-zero lim replaces the default, also downwards
};

// Runs every case through both eproc_push and eproc_send, which must follow the same rule.
// Example: default 2, 3 waiting, lim 0 uses the limit 2, and 3 > 2 gives c_pipe_full, while lim 10
// admits the same queue.
TEST(PipeLimit, PushAndSendAdmitWhileNoMoreThanTheLimitWait) {
    for (bool send : {false, true}) {
        for (Limit_case const& c : c_limit_cases) {
            SCOPED_TRACE(::testing::Message() << (send ? "eproc_send" : "eproc_push") << " limit "
                                              << c.default_limit << ", " << c.waiting << " waiting, lim "
                                              << c.lim);
            Nonshared_pipe<int> pipe(c.default_limit);
            for (unsigned i = 0; i < c.waiting; ++i) ASSERT_EQ(pipe.eproc_push(static_cast<int>(i), UINT_MAX), c_pipe_ok);

            int rc = send ? pipe.eproc_send(-1, c.lim) : pipe.eproc_push(-1, c.lim);
            EXPECT_EQ(rc, c.expected);
            bool admitted = c.expected == c_pipe_ok;
            // A refused item must not be queued, so size grows by exactly one, and only when the
            // item is admitted.
            ASSERT_EQ(pipe.size(), c.waiting + (admitted ? 1u : 0u));
            if (admitted) {
                int out = 0;
                // Drains waiting+1 items; out is then left holding the last one, which must be the
                // admitted item, proving it joined at the tail.
                for (unsigned i = 0; i <= c.waiting; ++i) ASSERT_EQ(pipe.eproc_receive(&out), c_pipe_ok);
                EXPECT_EQ(out, -1) << "the admitted item goes last";
            }
        }
    }
}

TEST(Pipe, ItemsLeaveInTheOrderPushed) {
    Nonshared_pipe<int> pipe(0);
    // Mixes send with push and, below, receive with a 0 s timed receive, so order must hold for
    // any pairing; a 0 s timed receive still takes an item already queued.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(i % 2 == 0 ? pipe.eproc_send(i, 0) : pipe.eproc_push(i, 0), c_pipe_ok);
    for (int i = 0; i < 1000; ++i) {
        int out = -1;
        ASSERT_EQ(i % 2 == 0 ? pipe.eproc_receive(&out) : pipe.eproc_receive_timeout(&out, 0.0), c_pipe_ok);
        ASSERT_EQ(out, i);
    }
    EXPECT_EQ(pipe.size(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Shutdown
// ---------------------------------------------------------------------------------------------

TEST(PipeShutdown, ReceiveAndSendRefuseAtOnceEvenWithItemsQueued) {
    Nonshared_pipe<int> pipe(0);
    ASSERT_EQ(pipe.eproc_send(1, 0), c_pipe_ok);
    ASSERT_EQ(pipe.eproc_send(2, 0), c_pipe_ok);
    // Two items are queued at shutdown; the checks below require that neither is handed out.
    pipe.proc_shutdown();

    int out = -7;
    auto start = Clock::now();
    EXPECT_EQ(pipe.eproc_receive(&out), c_pipe_shutdown);
    EXPECT_EQ(pipe.eproc_receive_timeout(&out, 10.0), c_pipe_shutdown);
    EXPECT_EQ(pipe.eproc_receive_timeout(&out, 0.0), c_pipe_shutdown);
    // All three receives must refuse at once, including the 10 s timed one.
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_EQ(out, -7) << "nothing is handed out after shutdown";

    EXPECT_EQ(pipe.eproc_send(3, 0), c_pipe_shutdown);
    EXPECT_EQ(pipe.eproc_push(3, 0), c_pipe_shutdown);
    EXPECT_EQ(pipe.eproc_send(3, 100), c_pipe_shutdown);
    EXPECT_EQ(pipe.size(), 2u) << "refused items are not queued; queued ones stay";
    pipe.proc_shutdown(); // a second shutdown changes nothing
    EXPECT_EQ(pipe.eproc_receive(&out), c_pipe_shutdown);
}

// ---------------------------------------------------------------------------------------------
// Timed receive
// ---------------------------------------------------------------------------------------------

TEST(PipeTimeout, EmptyPipeTimesOutAfterAboutTheTime) {
    Nonshared_pipe<int> pipe(0);
    int out = -7;
    auto start = Clock::now();
    EXPECT_EQ(pipe.eproc_receive_timeout(&out, 0.3), c_pipe_timeout);
    double elapsed = seconds_since(start);
    // The wait must not end before 0.3 s; the 2 s bound only allows for scheduling delay.
    EXPECT_GE(elapsed, 0.3);
    EXPECT_LT(elapsed, 2.0);
    EXPECT_EQ(out, -7);
}

TEST(PipeTimeout, ItemSentFromAnotherThreadIsReturned) {
    Nonshared_pipe<int> pipe(0);
    // The send may land before or during the receive's wait; either order must yield 42 long
    // before 20 s.
    std::thread sender([&] { EXPECT_EQ(pipe.eproc_send(42, 0), c_pipe_ok); });
    int out = 0;
    auto start = Clock::now();
    EXPECT_EQ(pipe.eproc_receive_timeout(&out, 20.0), c_pipe_ok);
    EXPECT_LT(seconds_since(start), 10.0);
    EXPECT_EQ(out, 42);
    sender.join();
}

TEST(PipeTimeout, TimesBelowOneNanosecondDoNotWait) {
    // Every value here converts to under one nanosecond, NaN and negative infinity included, so
    // the receive must not wait at all.
    double const times[] = {0.0, 1e-10, 0.9e-9, -1.0, -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()};
    for (double seconds : times) {
        SCOPED_TRACE(seconds);
        Nonshared_pipe<int> pipe(0);
        int out = -7;
        auto start = Clock::now();
        EXPECT_EQ(pipe.eproc_receive_timeout(&out, seconds), c_pipe_timeout);
        EXPECT_LT(seconds_since(start), 0.5);
        EXPECT_EQ(out, -7);
        // An item already waiting is still taken.
        ASSERT_EQ(pipe.eproc_send(5, 0), c_pipe_ok);
        EXPECT_EQ(pipe.eproc_receive_timeout(&out, seconds), c_pipe_ok);
        EXPECT_EQ(out, 5);
    }
}

TEST(PipeTimeout, HugeTimesWaitForTheItemWithoutOverflowing) {
    // Huge values, infinity included; they must neither overflow the deadline nor end the wait
    // before the item arrives.
    double const times[] = {4294967295.0, 4290772992.0, 1e300, std::numeric_limits<double>::infinity()};
    for (double seconds : times) {
        SCOPED_TRACE(seconds);
        Nonshared_pipe<int> pipe(0);
        auto received = std::async(std::launch::async, [&] {
            int out = 0;
            int rc = pipe.eproc_receive_timeout(&out, seconds);
            // Returns the item on success and the negated status otherwise, so one int carries
            // either.
            return rc == c_pipe_ok ? out : -rc;
        });
        // An overflowed deadline would lie in the past and end the wait at once.
        EXPECT_EQ(received.wait_for(100ms), std::future_status::timeout);
        ASSERT_EQ(pipe.eproc_send(9, 0), c_pipe_ok);
        ASSERT_EQ(received.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(received.get(), 9);
    }
}

// Wakes arrive about every millisecond with no item, yet the receive must return c_pipe_timeout
// about 0.3 s after it began; each wake without an item must keep the original deadline instead of
// starting a fresh 0.3 s.
TEST(PipeTimeout, WakesWithoutAnItemDoNotRestartTheWait) {
    Test_pipe<int> pipe(0);
    std::atomic<bool> done{false};
    // Wakes the receiver every millisecond; gives up after 3 s so a faulty wait still ends.
    std::thread waker([&] {
        auto give_up = Clock::now() + 3s;
        while (!done.load() && Clock::now() < give_up) {
            pipe.wake_all();
            std::this_thread::sleep_for(1ms);
        }
    });
    int out = -7;
    auto start = Clock::now();
    int rc = pipe.eproc_receive_timeout(&out, 0.3);
    double elapsed = seconds_since(start);
    // Set before join so that the waker loop stops.
    done = true;
    waker.join();
    EXPECT_EQ(rc, c_pipe_timeout);
    EXPECT_GE(elapsed, 0.3);
    EXPECT_LT(elapsed, 2.0);
    EXPECT_EQ(out, -7);
}

// ---------------------------------------------------------------------------------------------
// Pipes of tokens
// ---------------------------------------------------------------------------------------------

class Token_pipe_test : public ::testing::Test {
protected:
    // Records the memory manager's totals so that TearDown can require each test to leave exactly
    // as many bytes and live blocks as it found.
    void SetUp() override {
        Quon36::initialize_memory();
        ASSERT_NE(Quon36::gp_memory, nullptr);
        base_total_ = Quon36::gp_memory->get_total();
        base_live_ = Quon36::gp_memory->get_live_blocks();
    }
    void TearDown() override {
        EXPECT_EQ(Quon36::gp_memory->get_total(), base_total_);
        EXPECT_EQ(Quon36::gp_memory->get_live_blocks(), base_live_);
    }

    // Builds a token with a header and, when len is non-zero, a data block, so a message is one
    // live block for len 0 and two otherwise.
    static Quon36::Token message(unsigned len) {
        Quon36::Token t;
        EXPECT_EQ(t.alloc_header(), 0);
        if (len != 0) {
            EXPECT_EQ(t.alloc_data(len), 0);
        }
        return t;
    }
    // Live blocks beyond those present at SetUp.
    std::size_t live() const { return Quon36::gp_memory->get_live_blocks() - base_live_; }

    uint64_t base_total_ = 0;
    std::size_t base_live_ = 0;
};

TEST_F(Token_pipe_test, DestructorReleasesTheTokensStillQueued) {
    {
        Nonshared_pipe<Quon36::Token> pipe(0);
        for (unsigned len : {0u, 10u, 1000u}) {
            Quon36::Token t = message(len);
            ASSERT_EQ(pipe.eproc_send(t, 0), c_pipe_ok);
            // After a successful send the pipe holds the blocks, so the local handle is cleared,
            // not freed.
            t.reset(); // handed on
        }
        // Blocks for the messages of length 0, 10 and 1000: 1 + 2 + 2.
        EXPECT_EQ(live(), 5u);
    }
    EXPECT_EQ(live(), 0u);
}

TEST_F(Token_pipe_test, DestructorReleasesQueuedTokensAfterShutdownButNotReceivedOnes) {
    Quon36::Token received;
    {
        Nonshared_pipe<Quon36::Token> pipe(0);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(pipe.eproc_send(message(8), 0), c_pipe_ok);
        ASSERT_EQ(pipe.eproc_receive(&received), c_pipe_ok);
        pipe.proc_shutdown();
    }
    EXPECT_EQ(live(), 2u) << "the received token is the receiver's to release";
    // Reference count 1: the pipe neither kept a reference to the received token nor released it.
    EXPECT_EQ(Quon36::gp_memory->get_ref(received.header), 1);
    received.free();
}

TEST_F(Token_pipe_test, RefusedPushLeavesTheTokenWithTheCaller) {
    Quon36::Token t = message(4);
    {
        // Limit 1 admits the first two sends (0 and then 1 waiting, neither more than 1); the
        // third finds 2 waiting and is refused.
        Nonshared_pipe<Quon36::Token> pipe(1);
        ASSERT_EQ(pipe.eproc_send(message(4), 0), c_pipe_ok);
        ASSERT_EQ(pipe.eproc_send(message(4), 0), c_pipe_ok);
        EXPECT_EQ(pipe.eproc_send(t, 0), c_pipe_full);
        pipe.proc_shutdown();
        EXPECT_EQ(pipe.eproc_send(t, 0), c_pipe_shutdown);
    }
    // The two admitted tokens go with the pipe; t still belongs to the caller with one reference,
    // so the caller frees it.
    EXPECT_EQ(live(), 2u);
    EXPECT_EQ(Quon36::gp_memory->get_ref(t.header), 1);
    t.free();
}

// ---------------------------------------------------------------------------------------------
// Clock, waits and threads
// ---------------------------------------------------------------------------------------------

TEST(VqDuration, ClampsAndTruncates) {
    using std::chrono::nanoseconds;
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    struct Case {
        double seconds;
        long long expected_ns;
    };
    // Expected nanoseconds: conversion truncates, so 1.5e-9 gives 1 and 0.9e-9 gives 0, and NaN
    // and negative values clamp to 0.
    Case const exact[] = {
        {nan, 0}, {-inf, 0}, {-1.0, 0}, {-1e-12, 0}, {0.0, 0}, {1e-10, 0}, {0.9e-9, 0},
        {1.5e-9, 1}, {0.5, 500000000}, {1.0, 1000000000}, {1e6, 1000000000000000},
    };
    for (Case const& c : exact) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(vq_duration(c.seconds).count(), c.expected_ns);
    }
    // Huge waits are effectively for ever, and adding them to the clock never overflows.
    constexpr auto c_year = std::chrono::hours(24 * 365);
    // Includes the 32-bit maximum and 4290772992.0, the value PacketSwitch shows for a 0xFFFF
    // header timeout; each must last at least a year and still leave now + d after now.
    for (double seconds : {4294967295.0, 4290772992.0, 1e18, 1e300, inf}) {
        SCOPED_TRACE(seconds);
        nanoseconds d = vq_duration(seconds);
        EXPECT_GE(d, c_year);
        auto now = vq_clock();
        EXPECT_GT(now + d, now);
    }
}

TEST(VqWait, PredicateSetBeforeTheCallReturnsAtOnce) {
    VQ_event ev;
    bool ready = true;
    auto start = Clock::now();
    // The predicate is checked before any wait, so a condition already true returns without
    // waiting out the 30 s.
    EXPECT_TRUE(vq_wait_condition_for(ev, 30.0, [&] { return ready; }));
    EXPECT_LT(seconds_since(start), 1.0);
}

// Repeated 50 times to give the race between setting ready and entering the wait many chances;
// ready changes under ev.mutex, which is what keeps the notify from being missed.
TEST(VqWait, PredicateSetWhileWaitingIsNotMissed) {
    for (int round = 0; round < 50; ++round) {
        VQ_event ev;
        bool ready = false;
        std::thread setter([&] {
            {
                std::lock_guard<std::mutex> lock(ev.mutex);
                ready = true;
            }
            ev.cond.notify_all();
        });
        auto start = Clock::now();
        EXPECT_TRUE(vq_wait_condition_for(ev, 30.0, [&] { return ready; }));
        EXPECT_LT(seconds_since(start), 10.0);
        setter.join();
    }
}

TEST(VqWait, PredicateFalseOnTimeout) {
    VQ_event ev;
    auto start = Clock::now();
    EXPECT_FALSE(vq_wait_condition_for(ev, 0.1, [] { return false; }));
    double elapsed = seconds_since(start);
    EXPECT_GE(elapsed, 0.1);
    EXPECT_LT(elapsed, 2.0);
    // NaN means no wait, and with a false predicate the result is false.
    EXPECT_FALSE(vq_wait_condition_for(ev, std::numeric_limits<double>::quiet_NaN(), [] { return false; }));
}

// Without a predicate the call reports a std::cv_status: timeout after 0.05 s with no notify,
// no_timeout once a notify lands. The notifier repeats every millisecond because a notify sent
// before the wait began would be lost.
TEST(VqWait, PlainFormReportsNotificationAndTimeout) {
    VQ_event ev;
    auto start = Clock::now();
    EXPECT_EQ(vq_wait_condition_for(ev, 0.05), std::cv_status::timeout);
    EXPECT_GE(seconds_since(start), 0.05);

    std::atomic<bool> done{false};
    std::thread notifier([&] {
        auto give_up = Clock::now() + 20s;
        while (!done.load() && Clock::now() < give_up) {
            ev.cond.notify_all();
            std::this_thread::sleep_for(1ms);
        }
    });
    EXPECT_EQ(vq_wait_condition_for(ev, 30.0), std::cv_status::no_timeout);
    done = true;
    notifier.join();
}

TEST(VqThread, DeleteJoinThreadLeavesNullAndJoins) {
    std::thread* none = nullptr;
    // A null pointer is accepted and left null.
    vq_delete_join_thread(none);
    EXPECT_EQ(none, nullptr);

    std::promise<void> go;
    std::atomic<bool> finished{false};
    auto* t = new std::thread([&, started = go.get_future()]() mutable {
        started.wait();
        std::this_thread::sleep_for(50ms); // long enough that a missing join shows
        finished = true;
    });
    go.set_value();
    // Must join before deleting, so finished is already true on return and the pointer is null.
    vq_delete_join_thread(t);
    EXPECT_EQ(t, nullptr);
    EXPECT_TRUE(finished.load()) << "returned before the thread ended";

    std::thread* ended = new std::thread([] {});
    ended->join();
    vq_delete_join_thread(ended); // not joinable any more: just deleted
    EXPECT_EQ(ended, nullptr);
}

TEST(VqThread, DeleteJoinThreadOnItselfDetaches) {
    struct Shared {
        std::thread* self = nullptr;
        std::promise<void> go;
        std::promise<bool> done;
    };
    auto shared = std::make_shared<Shared>();
    std::future<bool> done = shared->done.get_future();
    // shared is captured by value so that the Shared block stays alive for the thread even after
    // it detaches itself.
    shared->self = new std::thread([shared, go = shared->go.get_future()]() mutable {
        go.wait();
        vq_delete_join_thread(shared->self); // joining itself would throw and terminate
        shared->done.set_value(shared->self == nullptr);
    });
    shared->go.set_value();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(done.get());
}

// ---------------------------------------------------------------------------------------------
// Descriptors and addresses
// ---------------------------------------------------------------------------------------------

TEST(FdFlags, OnAndOffChangeOnlyTheGivenFlags) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int const rd = fds[0];
    int const wr = fds[1];
    // A fresh pipe starts blocking, so the later checks see a real change.
    ASSERT_EQ(fcntl(rd, F_GETFL) & O_NONBLOCK, 0);

    EXPECT_EQ(fflag_on(rd, O_NONBLOCK), 0);
    EXPECT_NE(fcntl(rd, F_GETFL) & O_NONBLOCK, 0);
    char c = 0;
    errno = 0;
    // Reading an empty non-blocking pipe fails with EAGAIN instead of blocking, which shows the
    // flag reached the descriptor.
    EXPECT_EQ(read(rd, &c, 1), -1) << "an empty non-blocking pipe must not block";
    EXPECT_EQ(errno, EAGAIN);

    // O_APPEND is set first so that clearing O_NONBLOCK can be shown to keep it.
    EXPECT_EQ(fflag_on(wr, O_APPEND), 0);
    EXPECT_EQ(fflag_on(wr, O_NONBLOCK), 0);
    EXPECT_EQ(fflag_off(wr, O_NONBLOCK), 0);
    int flags = fcntl(wr, F_GETFL);
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    EXPECT_NE(flags & O_APPEND, 0) << "a flag not named is kept";

    EXPECT_EQ(fflag_off(rd, O_NONBLOCK), 0);
    EXPECT_EQ(fcntl(rd, F_GETFL) & O_NONBLOCK, 0);

    EXPECT_EQ(closesocket(rd), 0);
    EXPECT_EQ(closesocket(wr), 0);
    EXPECT_EQ(fcntl(rd, F_GETFL), -1) << "closesocket closes the descriptor";
    EXPECT_EQ(fflag_on(rd, O_NONBLOCK), -1);
    EXPECT_EQ(fflag_off(rd, O_NONBLOCK), -1);
    // A closed or invalid descriptor makes both helpers return -1.
    EXPECT_EQ(fflag_on(-1, O_NONBLOCK), -1);
}

TEST(InetAddr, BuildsTheNetworkOrderAddress) {
    // Octets in dotted order must give the same network-order word as the system parser.
    EXPECT_EQ(inet_addr(232, 1, 2, 3), ::inet_addr("232.1.2.3"));
    struct Case {
        unsigned char a, b, c, d;
        char const* text;
    };
    Case const cases[] = {
        {0, 0, 0, 0, "0.0.0.0"},         {127, 0, 0, 1, "127.0.0.1"},       {192, 168, 1, 200, "192.168.1.200"},
        {239, 255, 0, 1, "239.255.0.1"}, {255, 255, 255, 255, "255.255.255.255"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        in_addr expected{};
        ASSERT_EQ(inet_pton(AF_INET, c.text, &expected), 1);
        EXPECT_EQ(inet_addr(c.a, c.b, c.c, c.d), expected.s_addr);
    }
}

// A batch delivers what each receiver held back once per flush, in the order the receivers asked,
// also what a delivery hands on meanwhile; the batch closes with a flush and restores the one
// around it.
TEST(Hand_on_batch, DeliversEachReceiverOncePerFlushInOrder) {
    // held adds up the amounts handed between flushes; deliver logs id*100+held (b handed 2 and
    // then 3 logs 205) and resets held.
    struct Receiver {
        std::vector<int>* log;
        int id;
        int held = 0;
        Receiver* passes_to = nullptr; // hands one on when delivering
        static void deliver(void* owner) {
            auto* r = static_cast<Receiver*>(owner);
            r->log->push_back(r->id * 100 + r->held);
            r->held = 0;
            // Hands on from inside a delivery; the same flush must still deliver it, so 104 is
            // followed by 301.
            if (r->passes_to != nullptr) r->passes_to->hand(1);
        }
        void hand(int n) {
            held += n;
            ASSERT_NE(Sorvelin::Hand_on_batch::current(), nullptr);
            // Called on every hand; repeated defers for one receiver must become a single delivery
            // per flush.
            EXPECT_TRUE(Sorvelin::Hand_on_batch::current()->defer(this, &Receiver::deliver));
        }
    };
    std::vector<int> log;
    Receiver a{&log, 1}, b{&log, 2}, c{&log, 3};
    EXPECT_EQ(Sorvelin::Hand_on_batch::current(), nullptr);
    {
        Sorvelin::Hand_on_batch outer;
        {
            Sorvelin::Hand_on_batch batch;
            EXPECT_EQ(Sorvelin::Hand_on_batch::current(), &batch);
            b.hand(2);
            a.hand(1);
            b.hand(3);
            batch.flush();
            // b asked first, so 205 comes before 101, although b handed again after a.
            EXPECT_EQ(log, (std::vector<int>{205, 101}));
            batch.flush();
            EXPECT_EQ(log.size(), 2u) << "a flush with nothing held delivers nothing";
            a.passes_to = &c;
            a.hand(4);
            batch.flush();
            EXPECT_EQ(log, (std::vector<int>{205, 101, 104, 301}));
            a.passes_to = nullptr;
            c.hand(7);
        }
        EXPECT_EQ(log.back(), 307) << "closing the batch flushes it";
        EXPECT_EQ(Sorvelin::Hand_on_batch::current(), &outer);
    }
    EXPECT_EQ(Sorvelin::Hand_on_batch::current(), nullptr);
}

// The batch's room is at least 1 and below 8; a refused defer returns false so the caller can
// deliver at once, and the flush delivers exactly the ones taken.
TEST(Hand_on_batch, RefusesReceiversBeyondItsRoomSoTheyDeliverAtOnce) {
    // Static so that the captureless lambda, used as a plain function pointer, can reach it.
    static int delivered = 0;
    delivered = 0;
    auto deliver = [](void*) { ++delivered; };
    int owners[8];
    Sorvelin::Hand_on_batch batch;
    int taken = 0;
    for (int& o : owners)
        if (batch.defer(&o, deliver)) ++taken;
    EXPECT_GE(taken, 1);
    EXPECT_LT(taken, 8);
    EXPECT_TRUE(batch.defer(&owners[0], deliver)) << "a receiver already listed is always taken";
    batch.flush();
    EXPECT_EQ(delivered, taken);
}

} // namespace
