// Serial queues under concurrent listeners: the messages of one queue never overlap and keep the
// order in which they were taken.
#include <gtest/gtest.h>

#include <Sorvelin/_network>

#include <atomic>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "core/memory.h"
#include "src/Quon/Quon_processor/serial_queue.h"

namespace {

using namespace Quon36;

TEST(Serial_queue_concurrency, OneKeyUnderEightListenersRunsInPipeOrder) {
    initialize_memory();
    std::size_t const base = gp_memory->get_live_blocks();
    constexpr int c_messages = 1000;
    constexpr int c_listeners = 8;
    Msg_addr const key(5000, 7, tr_call), other(5000, 8, tr_call);
    Serial_queues queues;
    queues.msg_processing_by_serial_alone(key);

    Sorvelin::Nonshared_pipe<Token> pipe(0);
    for (int n = 0; n < c_messages; ++n) {
        Token t;
        ASSERT_EQ(t.alloc_header(), 0);
        t.get_header_packet()->initialize_header(0, static_cast<unsigned short>(n), EMsg::call,
                                                 n % 4 == 0 ? other.code : key.code, 0);
        ASSERT_EQ(pipe.eproc_push(t, 0), Sorvelin::c_pipe_ok);
    }

    std::recursive_mutex listen_mutex;
    std::atomic<int> inside{0}, overlaps{0}, handled{0};
    std::vector<int> order;
    std::mutex order_mutex;
    auto listener = [&] {
        for (;;) {
            std::unique_lock<std::recursive_mutex> take(listen_mutex);
            Token t;
            if (pipe.eproc_receive_timeout(&t, 0) != Sorvelin::c_pipe_ok) return;
            Packet* p = t.get_header_packet();
            Msg_addr m(5000, p->header.code, tr_call);
            Thread_qbuffer* q = queues.qbuffering(m, t, nullptr);
            take.unlock();
            if (q != nullptr) {
                Serial_queues::drain(q, [&](Qtoken const& e) {
                    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                    {
                        std::lock_guard<std::mutex> lock(order_mutex);
                        order.push_back(e.token.get_header_packet()->header.msg_num);
                    }
                    std::this_thread::yield();
                    inside.fetch_sub(1);
                    handled.fetch_add(1);
                });
            } else {
                handled.fetch_add(1); // parallel messages run at once
            }
            t.free();
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < c_listeners; ++i) threads.emplace_back(listener);
    for (auto& th : threads) th.join();

    EXPECT_EQ(handled.load(), c_messages);
    EXPECT_EQ(overlaps.load(), 0);
    std::vector<int> expected;
    for (int n = 0; n < c_messages; ++n)
        if (n % 4 != 0) expected.push_back(n);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(gp_memory->get_live_blocks(), base);
    finalize_memory();
}

} // namespace
