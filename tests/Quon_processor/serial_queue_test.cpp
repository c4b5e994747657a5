// Serial queues: the processing-mode operations, entering and draining, and queues dropped or
// merged while they drain.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/memory.h"
#include "src/Quon/Quon_processor/serial_queue.h"

namespace {

using namespace Quon36;

class Serial_queue_test : public ::testing::Test {
protected:
    void SetUp() override {
        initialize_memory();
        base_ = gp_memory->get_live_blocks();
    }
    void TearDown() override {
        queues_.reset();
        EXPECT_EQ(gp_memory->get_live_blocks(), base_);
        finalize_memory();
    }
    Token message(unsigned short num) {
        Token t;
        EXPECT_EQ(t.alloc_header(), 0);
        t.get_header_packet()->initialize_header(0, num, EMsg::call, 1, 0);
        return t;
    }
    // Enters a message the way a listener does: the listener keeps its own reference.
    Thread_qbuffer* enter(Msg_addr m, unsigned short num, void* target = nullptr) {
        Token t = message(num);
        Thread_qbuffer* q = queues_->qbuffering(m, t, target);
        t.free();
        return q;
    }
    std::unique_ptr<Serial_queues> queues_ = std::make_unique<Serial_queues>();
    std::size_t base_ = 0;
};

Msg_addr const a(5000, 1, tr_call), b(5000, 2, tr_call), c(5000, 0x8005, tr_ctrl);

TEST(Transaction, KindsOfEveryTypeValue) {
    struct Row {
        Transaction kind;
        std::vector<int> types;
    };
    std::vector<Row> const table = {
        {tr_ctrl, {0, 1, 3}},
        {tr_call, {48, 51, 56, 57, 58, 59}},
        {tr_signal, {32, 35, 40, 41, 42, 43}},
        {tr_event, {64, 67, 68, 69, 72, 73, 74, 75, 76}},
        {tr_command, {80, 83, 84, 85, 86, 88, 89, 90, 91, 92}},
        {tr_information, {96, 99, 100, 101, 104, 105, 106, 107, 108, 112, 115, 116, 118, 120, 121, 122, 123, 124}},
        {tr_datagram, {6}},
        {tr_callback, {16, 19, 24, 25, 26, 27}},
        {tr_signalback, {21, 29, 31, 37, 38, 39}},
    };
    int expected[256];
    for (int& e : expected) e = -1;
    for (Row const& r : table) {
        for (int t : r.types) expected[t] = r.kind;
    }
    for (int v = 0; v < 256; ++v) {
        Transaction kind = 0xFF;
        bool has = trans_listen_type_to_transaction(static_cast<EMsg>(v), &kind);
        EXPECT_EQ(has, expected[v] >= 0) << "type " << v;
        if (has) {
            EXPECT_EQ(kind, expected[v]) << "type " << v;
        }
    }
}

TEST(Msg_addr_order, LexicographicOnPortCodeKind) {
    EXPECT_TRUE(Msg_addr(1, 9, 9) < Msg_addr(2, 0, 0));
    EXPECT_TRUE(Msg_addr(1, 1, 9) < Msg_addr(1, 2, 0));
    EXPECT_TRUE(Msg_addr(1, 1, 1) < Msg_addr(1, 1, 2));
    EXPECT_FALSE(Msg_addr(1, 1, 1) < Msg_addr(1, 1, 1));
    EXPECT_TRUE(Msg_addr(1, 1, 1) == Msg_addr(1, 1, 1));
}

TEST_F(Serial_queue_test, ProcessingModes) {
    // No queue: messages are not entered.
    EXPECT_EQ(enter(a, 1), nullptr);

    // group(a, a) gives a a queue of its own; parallel removes it again.
    queues_->msg_processing_by_serial_group(a, a);
    ASSERT_NE(queues_->find(a), nullptr);
    EXPECT_EQ(queues_->find(a)->refs, 1);
    queues_->msg_processing_by_parallel(a);
    EXPECT_EQ(queues_->find(a), nullptr);
    EXPECT_EQ(queues_->size(), 0u);

    // group(a, b) on two addresses without queues: one queue named twice.
    queues_->msg_processing_by_serial_group(a, b);
    ASSERT_NE(queues_->find(a), nullptr);
    EXPECT_EQ(queues_->find(a), queues_->find(b));
    EXPECT_EQ(queues_->find(a)->refs, 2);
    // Grouping them again changes nothing.
    Thread_qbuffer* shared = queues_->find(a);
    queues_->msg_processing_by_serial_group(b, a);
    EXPECT_EQ(queues_->find(a), shared);
    EXPECT_EQ(shared->refs, 2);

    // alone(a): a gets a new queue, b keeps the old one with one name.
    queues_->msg_processing_by_serial_alone(a);
    EXPECT_NE(queues_->find(a), shared);
    EXPECT_EQ(queues_->find(b), shared);
    EXPECT_EQ(shared->refs, 1);
    EXPECT_EQ(queues_->find(a)->refs, 1);
    // alone on an address that already has its own queue changes nothing.
    Thread_qbuffer* own = queues_->find(a);
    queues_->msg_processing_by_serial_alone(a);
    EXPECT_EQ(queues_->find(a), own);

    // Only one side queued: the other joins it.
    queues_->msg_processing_by_serial_group(c, b);
    EXPECT_EQ(queues_->find(c), shared);
    EXPECT_EQ(shared->refs, 2);

    // Merge of two queues: every name of either names the survivor, with the summed count.
    queues_->msg_processing_by_serial_group(a, b);
    Thread_qbuffer* survivor = queues_->find(a);
    EXPECT_EQ(queues_->find(b), survivor);
    EXPECT_EQ(queues_->find(c), survivor);
    EXPECT_EQ(survivor->refs, 3);

    for (Msg_addr m : {a, b, c}) queues_->msg_processing_by_parallel(m);
    EXPECT_EQ(queues_->size(), 0u);
    // parallel on an address without a queue is harmless.
    queues_->msg_processing_by_parallel(a);
}

TEST_F(Serial_queue_test, DrainRunsEntriesInOrderWithTheirTargets) {
    queues_->msg_processing_by_serial_alone(a);
    int target = 0;
    Thread_qbuffer* q = nullptr;
    for (unsigned short n = 0; n < 5; ++n) q = enter(a, n, &target);
    ASSERT_NE(q, nullptr);
    std::vector<unsigned short> seen;
    Serial_queues::drain(q, [&](Qtoken const& e) {
        EXPECT_EQ(e.target, &target);
        seen.push_back(e.token.get_header_packet()->header.msg_num);
    });
    EXPECT_EQ(seen, (std::vector<unsigned short>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(q->queue.empty());
    EXPECT_FALSE(q->busy);
}

TEST_F(Serial_queue_test, EntriesEnteredDuringADrainRunOnTheDrainingThread) {
    queues_->msg_processing_by_serial_alone(a);
    Thread_qbuffer* q = enter(a, 0);
    std::vector<unsigned short> seen;
    Serial_queues::drain(q, [&](Qtoken const& e) {
        unsigned short n = e.token.get_header_packet()->header.msg_num;
        seen.push_back(n);
        if (n < 3) {
            // Another listener enters a message while this one drains: its drain returns at once.
            Thread_qbuffer* again = enter(a, static_cast<unsigned short>(n + 1));
            bool ran = false;
            Serial_queues::drain(again, [&](Qtoken const&) { ran = true; });
            EXPECT_FALSE(ran);
        }
    });
    EXPECT_EQ(seen, (std::vector<unsigned short>{0, 1, 2, 3}));
}

TEST_F(Serial_queue_test, QueueMadeParallelWhileDrainingIsFreedByItsDrainer) {
    queues_->msg_processing_by_serial_alone(a);
    Thread_qbuffer* q = enter(a, 0);
    enter(a, 1);
    std::vector<unsigned short> seen;
    Serial_queues::drain(q, [&](Qtoken const& e) {
        seen.push_back(e.token.get_header_packet()->header.msg_num);
        // The stub goes away from inside its own callback.
        queues_->msg_processing_by_parallel(a);
    });
    // The drainer finished what was entered, then deleted the queue (ASan checks the delete).
    EXPECT_EQ(seen, (std::vector<unsigned short>{0, 1}));
    EXPECT_EQ(queues_->find(a), nullptr);
}

TEST_F(Serial_queue_test, QueueMergedAwayWhileDrainingFinishesItsEntries) {
    queues_->msg_processing_by_serial_alone(a);
    queues_->msg_processing_by_serial_alone(b);
    Thread_qbuffer* qa = enter(a, 0);
    enter(a, 1);
    std::vector<unsigned short> seen;
    Serial_queues::drain(qa, [&](Qtoken const& e) {
        seen.push_back(e.token.get_header_packet()->header.msg_num);
        queues_->msg_processing_by_serial_group(b, a); // qa is merged into b's queue
    });
    EXPECT_EQ(seen, (std::vector<unsigned short>{0, 1}));
    EXPECT_EQ(queues_->find(a), queues_->find(b));
    EXPECT_EQ(queues_->find(b)->refs, 2);
}

// A key moved to another queue while its old queue drains it: its later messages wait for the
// message in progress and keep their order, whichever listener enters them.
TEST_F(Serial_queue_test, KeyMergedAwayMidDrainWaitsForItsMessageInProgress) {
    queues_->msg_processing_by_serial_alone(a);
    queues_->msg_processing_by_serial_alone(b);
    Thread_qbuffer* qa = enter(a, 0);
    enter(a, 1);
    std::vector<unsigned short> seen;
    bool inside = false;
    auto run = [&](Qtoken const& e) {
        unsigned short n = e.token.get_header_packet()->header.msg_num;
        EXPECT_FALSE(inside) << "message " << n << " ran beside another of its key";
        inside = true;
        seen.push_back(n);
        if (n == 0) {
            queues_->msg_processing_by_serial_group(b, a);
            // Another listener enters a's next message into the surviving queue and drains it.
            Thread_qbuffer* now = enter(a, 2);
            Serial_queues::drain(now, [&](Qtoken const& e2) { seen.push_back(e2.token.get_header_packet()->header.msg_num); });
        }
        inside = false;
    };
    Serial_queues::drain(qa, run);
    EXPECT_EQ(seen, (std::vector<unsigned short>{0, 1, 2}));
    EXPECT_EQ(queues_->find(a), queues_->find(b));
}

TEST_F(Serial_queue_test, KeySplitOffMidDrainWaitsForItsMessageInProgress) {
    queues_->msg_processing_by_serial_group(a, b);
    Thread_qbuffer* q = enter(a, 0);
    enter(a, 1);
    enter(b, 10);
    std::vector<unsigned short> seen;
    bool inside = false;
    std::function<void(Qtoken const&)> run = [&](Qtoken const& e) {
        unsigned short n = e.token.get_header_packet()->header.msg_num;
        EXPECT_FALSE(inside) << "message " << n << " ran beside another";
        inside = true;
        seen.push_back(n);
        if (n == 0) {
            queues_->msg_processing_by_serial_alone(a);
            Thread_qbuffer* own = enter(a, 2);
            EXPECT_NE(own, q);
            Serial_queues::drain(own, run); // must not start while message 0 runs
        }
        inside = false;
    };
    Serial_queues::drain(q, run);
    std::vector<unsigned short> of_a;
    for (unsigned short n : seen)
        if (n < 10) of_a.push_back(n);
    EXPECT_EQ(of_a, (std::vector<unsigned short>{0, 1, 2}));
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(queues_->find(b), q);
}

TEST_F(Serial_queue_test, ReleaseTargetDropsOnlyItsWaitingEntries) {
    queues_->msg_processing_by_serial_group(a, b);
    int gone = 0, stays = 0;
    Thread_qbuffer* q = enter(a, 0, &gone);
    enter(b, 1, &stays);
    enter(a, 2, &gone);
    queues_->release_target(&gone);
    std::vector<unsigned short> seen;
    Serial_queues::drain(q, [&](Qtoken const& e) { seen.push_back(e.token.get_header_packet()->header.msg_num); });
    EXPECT_EQ(seen, (std::vector<unsigned short>{1}));
}

TEST_F(Serial_queue_test, DestroyingTheTableReleasesWaitingMessages) {
    queues_->msg_processing_by_serial_group(a, b);
    enter(a, 0);
    enter(b, 1);
    queues_.reset(); // TearDown checks the blocks
}

} // namespace
