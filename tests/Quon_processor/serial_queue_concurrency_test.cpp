// Serial queues under concurrent listeners: the messages of one queue never overlap and keep the
// order in which they were taken.
#include <gtest/gtest.h>

#include <Sorvelin/_network>

#include <algorithm>
#include <atomic>
#include <shared_mutex>
#include <thread>
#include <vector>
#include <mutex>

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
    // Only key is made serial; other stays unregistered, so every fourth message (n = 0, 4, 8,
    // ...) should come back from qbuffering as nullptr and take the parallel branch.
    queues.msg_processing_by_serial_alone(key);

    Sorvelin::Nonshared_pipe<Token> pipe(0);
    // All messages are queued before any listener starts, so an empty pipe later means every
    // message has been taken.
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
            // listen_mutex covers both the receive and qbuffering, so messages enter the serial
            // queue in pipe order; it is released before drain so that listeners do overlap while
            // draining.
            std::unique_lock<std::recursive_mutex> take(listen_mutex);
            Token t;
            // With a zero timeout, a failed receive means the pipe is empty, which ends this
            // listener.
            if (pipe.eproc_receive_timeout(&t, 0) != Sorvelin::c_pipe_ok) return;
            Packet* p = t.get_header_packet();
            Msg_addr m(5000, p->header.code, tr_call);
            Thread_qbuffer* q = queues.qbuffering(m, t, nullptr);
            take.unlock();
            if (q != nullptr) {
                Serial_queues::drain(q, [&](Qtoken const& e) {
                    // inside counts callbacks running at once; a previous value other than 0 means
                    // two messages of the key ran together.
                    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                    {
                        std::lock_guard<std::mutex> lock(order_mutex);
                        order.push_back(e.token.get_header_packet()->header.msg_num);
                    }
                    // Yielding widens the window in which another listener would enter the
                    // callback if the queue let messages overlap.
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

    // Each message counts once, in whichever listener's drain ran it or in the parallel branch:
    // 1000 in all.
    EXPECT_EQ(handled.load(), c_messages);
    EXPECT_EQ(overlaps.load(), 0);
    std::vector<int> expected;
    for (int n = 0; n < c_messages; ++n)
        if (n % 4 != 0) expected.push_back(n);
    // Of n = 0..999, the 750 with n % 4 != 0 went to key and must appear in pipe order.
    EXPECT_EQ(order, expected);
    // A different count means a header allocated by this run is still live.
    EXPECT_EQ(gp_memory->get_live_blocks(), base);
    finalize_memory();
}

// Keys merged and split again and again while listeners drain them, each listener letting the
// table change in the middle of a message as a callback does: a key's messages still never
// overlap and keep their order.
TEST(Serial_queue_concurrency, KeysRegroupedMidDrainStaySerialAndInOrder) {
    initialize_memory();
    std::size_t const base = gp_memory->get_live_blocks();
    constexpr int c_messages = 3000;
    constexpr int c_listeners = 6;
    constexpr unsigned short c_keys = 3;
    auto key_of = [](unsigned short code) { return Msg_addr(5000, code, tr_call); };
    Serial_queues queues;
    std::shared_mutex library;
    // Codes 0, 1 and 2 each start serial alone, so qbuffering should return a queue for every
    // message, as the assert below requires.
    for (unsigned short k = 0; k < c_keys; ++k) queues.msg_processing_by_serial_alone(key_of(k));

    Sorvelin::Nonshared_pipe<Token> pipe(0);
    // Message n goes to key n % 3, so each key's msg_num values rise through the pipe: 0, 3, 6,
    // ... for key 0.
    for (int n = 0; n < c_messages; ++n) {
        Token t;
        ASSERT_EQ(t.alloc_header(), 0);
        t.get_header_packet()->initialize_header(0, static_cast<unsigned short>(n), EMsg::call,
                                                 static_cast<unsigned short>(n % c_keys), 0);
        ASSERT_EQ(pipe.eproc_push(t, 0), Sorvelin::c_pipe_ok);
    }

    std::recursive_mutex listen_mutex;
    std::atomic<int> inside[c_keys] = {}, overlaps{0}, handled{0};
    std::vector<int> order[c_keys];
    std::mutex order_mutex;
    std::atomic<bool> done{false};
    auto listener = [&] {
        for (;;) {
            std::unique_lock<std::recursive_mutex> take(listen_mutex);
            Token t;
            if (pipe.eproc_receive_timeout(&t, 0) != Sorvelin::c_pipe_ok) return;
            // The shared lock is held across qbuffering and the drain except inside the callback,
            // so the regrouper can change the table only where the callback opens it.
            std::shared_lock<std::shared_mutex> shared(library);
            Packet* p = t.get_header_packet();
            Thread_qbuffer* q = queues.qbuffering(key_of(p->header.code), t, nullptr);
            take.unlock();
            ASSERT_NE(q, nullptr);
            Serial_queues::drain(q, [&](Qtoken const& e) {
                Header const& h = e.token.get_header_packet()->header;
                if (inside[h.code].fetch_add(1) != 0) overlaps.fetch_add(1);
                {
                    std::lock_guard<std::mutex> lock(order_mutex);
                    order[h.code].push_back(h.msg_num);
                }
                shared.unlock(); // the callback runs without the library lock
                // While the lock is released, the regrouper's exclusive lock can get in,
                // regrouping the key in the middle of one of its messages.
                std::this_thread::yield();
                shared.lock();
                inside[h.code].fetch_sub(1);
                handled.fetch_add(1);
            });
            shared.unlock();
            t.free();
        }
    };
    // Even i groups key i % 3 with (i + 1) % 3, odd i puts i % 3 alone again: i = 0 groups 0 and
    // 1, i = 1 splits 1, i = 2 groups 2 and 0.
    std::thread regrouper([&] {
        for (unsigned i = 0; !done.load(); ++i) {
            std::unique_lock<std::shared_mutex> exclusive(library);
            Msg_addr a = key_of(static_cast<unsigned short>(i % c_keys));
            Msg_addr b = key_of(static_cast<unsigned short>((i + 1) % c_keys));
            if (i % 2 == 0)
                queues.msg_processing_by_serial_group(a, b);
            else
                queues.msg_processing_by_serial_alone(a);
        }
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < c_listeners; ++i) threads.emplace_back(listener);
    for (auto& th : threads) th.join();
    // done is set only after every listener has joined, so regrouping goes on for the whole run.
    done.store(true);
    regrouper.join();

    EXPECT_EQ(handled.load(), c_messages);
    EXPECT_EQ(overlaps.load(), 0);
    for (unsigned short k = 0; k < c_keys; ++k) {
        // Sorted is each key's pipe order, since its msg_num values were pushed rising; each key
        // should get 3000 / 3 = 1000.
        EXPECT_TRUE(std::is_sorted(order[k].begin(), order[k].end())) << "key " << k << " ran out of order";
        EXPECT_EQ(order[k].size(), static_cast<std::size_t>(c_messages / c_keys));
    }
    EXPECT_EQ(gp_memory->get_live_blocks(), base);
    finalize_memory();
}

} // namespace
