// Reply matching: keys, returns before and after the await, late-return notices, and the wakes
// on connection loss, teardown and shut-down.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/memory.h"
#include "src/Quon/Quon_processor/reply.h"

namespace {

using namespace Quon36;

// One notice the table sent, with the flag saying whether it goes to the proxy side.
struct Sent_notice {
    Token token;
    bool to_proxy;
};
// Filled by capture, and freed and cleared in SetUp, TearDown and by tests that inspect several
// batches.
std::vector<Sent_notice> g_notices;

// Keeps the notice instead of freeing it, so tests can inspect it; its token is freed later from
// g_notices.
bool capture(Token notice, Packet*, bool to_proxy) {
    g_notices.push_back({notice, to_proxy});
    return true;
}

constexpr unsigned c_stub_ip = 0x0100007F; // 127.0.0.1
constexpr unsigned short c_stub_port = 5000;

class Reply_test : public ::testing::Test {
protected:
    void SetUp() override {
        initialize_memory();
        // TearDown compares against this count, so each test must free every token it makes or
        // receives.
        base_ = gp_memory->get_live_blocks();
        g_notices.clear();
    }
    void TearDown() override {
        for (Sent_notice& n : g_notices) n.token.free();
        g_notices.clear();
        // The table is destroyed before the leak check, so blocks it still holds are released
        // first; the records in records_ outlive it.
        table_.reset();
        EXPECT_EQ(gp_memory->get_live_blocks(), base_);
        finalize_memory();
    }
    // A return as the relay hands it up: from the stub, to the proxy (gate 0), or the reverse.
    Token received(EMsg type, unsigned short num, unsigned ip = c_stub_ip, unsigned short port = c_stub_port,
                   unsigned short gate = 0, int error = 0) {
        Token t;
        EXPECT_EQ(t.alloc_header(), 0);
        Packet* p = t.get_header_packet();
        p->initialize_packet(0, steady_clock::now(), 10.0);
        p->initialize_header(0, num, type, 7, error);
        p->src = Address(ip, port);
        p->dst = Address(c_stub_ip, 40000);
        p->header.client_gate_port = gate;
        return t;
    }
    // Keys take the request kind, not the return kind, with the same 7 that received puts into the
    // returns.
    Return_key key(EMsg request, unsigned short num, unsigned ip = c_stub_ip, unsigned short port = c_stub_port) {
        return Return_key(ip, port, request, 7, num);
    }
    // records_ owns the record, so a test can drop the pointer without leaking it, and the table
    // never frees it.
    Return_record* pending(Return_key k, double budget, void const* owner = nullptr) {
        auto* r = new Return_record(budget, owner);
        r->sent = steady_clock::now();
        EXPECT_TRUE(table_->add_return(k, r));
        records_.emplace_back(r);
        return r;
    }
    std::unique_ptr<Reply_table> table_ = std::make_unique<Reply_table>(capture);
    std::vector<std::unique_ptr<Return_record>> records_;
    std::size_t base_ = 0;
};

// Example: for the triple 16, 17, 18, types 17 and 18 must both give 16 and count as matched
// returns; each of the other 240 byte values must give 0 and not be matched.
TEST(Return_types, EveryMatchedReturnAndNothingElse) {
    int expected[256];
    for (int& e : expected) e = 0;
    int const pairs[][3] = {{16, 17, 18}, {21, 22, 23}, {32, 33, 34}, {48, 49, 50},
                            {64, 65, 66}, {80, 81, 82}, {96, 97, 98}, {112, 113, 114}};
    for (auto const& p : pairs) expected[p[1]] = expected[p[2]] = p[0];
    for (int v = 0; v < 256; ++v) {
        EXPECT_EQ(static_cast<int>(get_return_type(static_cast<EMsg>(v))), expected[v]) << v;
        EXPECT_EQ(is_matched_return(static_cast<EMsg>(v)), expected[v] != 0) << v;
    }
}

// a and b differ only in error and neither orders before the other, while msg_num 4 against 5 puts
// a before c.
TEST(Return_key_order, ErrorTakesNoPartAndDefaultsAreZero) {
    Return_key a(1, 2, EMsg::call, 3, 4), b = a;
    b.error = -5;
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    Return_key c(1, 2, EMsg::call, 3, 5);
    EXPECT_TRUE(a < c);
    Return_key zero;
    EXPECT_EQ(zero.ip, 0u);
    EXPECT_EQ(zero.error, 0);
    Promise p;
    EXPECT_EQ(p.record, nullptr);
    // Promise(code) puts the code into its key's error.
    EXPECT_EQ(Promise(QUON_ERR_BUSY_).key.error, QUON_ERR_BUSY_);
}

TEST_F(Reply_test, CollidingKeyIsRefusedAndDelReturnErasesOnlyItsOwnRecord) {
    Return_key k = key(EMsg::call, 1);
    Return_record* first = pending(k, 10);
    Return_record other(10, nullptr);
    // Same key, other record: refused, and the first entry stays registered.
    EXPECT_FALSE(table_->add_return(k, &other));
    // del_return compares the record too, so deleting under the right key with a foreign record
    // removes nothing.
    table_->del_return(k, &other); // not its record: the first stays
    EXPECT_EQ(table_->size(), 1u);
    table_->del_return(k, first);
    EXPECT_EQ(table_->size(), 0u);
}

TEST_F(Reply_test, ReturnBeforeTheAwaitIsDelivered) {
    Return_key k = key(EMsg::call, 1);
    Return_record* r = pending(k, 10);
    EXPECT_EQ(table_->return_processor(received(EMsg::call_return, 1)), 0);
    Token reply;
    double elapsed = -1;
    // The reply stored before the await is handed over at once.
    EXPECT_EQ(table_->await(k, r, &reply, &elapsed), 0);
    ASSERT_TRUE(reply.has_header());
    EXPECT_EQ(reply.get_header_packet()->header.type, EMsg::call_return);
    EXPECT_GE(elapsed, 0.0);
    reply.free();
    EXPECT_EQ(table_->size(), 0u);
    // A matched return sends no notice.
    EXPECT_TRUE(g_notices.empty());
}

TEST_F(Reply_test, ErrorReturnGivesThePeersCode) {
    Return_key k = key(EMsg::signal, 3);
    Return_record* r = pending(k, 10);
    table_->return_processor(received(EMsg::signal_error_return, 3, c_stub_ip, c_stub_port, 0, QUON_ERR_NOT_SUPPORT_CODE_));
    Token reply;
    // The error field of the error return becomes the await's result.
    EXPECT_EQ(table_->await(k, r, &reply, nullptr), QUON_ERR_NOT_SUPPORT_CODE_);
    reply.free();
}

// No request is registered, so each return is late and must be answered with the matching cancel
// or shutdown notice.
TEST_F(Reply_test, LateReturnsAreCancelledAtTheirSender) {
    struct Case {
        EMsg type;
        unsigned short gate;
        EMsg cancel;
    };
    Case const cases[] = {
        {EMsg::call_return, 0, EMsg::call_cancel},                        // from a stub
        {EMsg::event_connect_return, 0, EMsg::event_shutdown},            // link accepted too late
        {EMsg::callback_return, 40000, EMsg::callback_cancel},            // from a proxy
        {EMsg::information_connect_udp_return, 0, EMsg::information_shutdown_udp},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        for (Sent_notice& n : g_notices) n.token.free();
        g_notices.clear();
        table_->return_processor(received(c.type, 9, c_stub_ip, c_stub_port, c.gate));
        // Exactly one notice per late return.
        ASSERT_EQ(g_notices.size(), 1u);
        Packet const* n = g_notices[0].token.get_header_packet();
        EXPECT_EQ(n->header.type, c.cancel);
        EXPECT_EQ(n->header.error, QUON_ERR_REMOTE_TIMEOUT_);
        // The notice carries QUON_ERR_REMOTE_TIMEOUT_ and an infinite timeout.
        EXPECT_TRUE(n->header.timeout.is_infinite());
        EXPECT_EQ(n->header.msg_num, 9);
        EXPECT_EQ(n->dst.port, c_stub_port); // back to whoever sent the return
        // A nonzero client gate port on the return sends the notice to the proxy side.
        EXPECT_EQ(g_notices[0].to_proxy, c.gate != 0);
    }
    // Late error returns get nothing.
    for (Sent_notice& n : g_notices) n.token.free();
    g_notices.clear();
    // A late error return gets no notice.
    table_->return_processor(received(EMsg::call_error_return, 9));
    EXPECT_TRUE(g_notices.empty());
}

TEST_F(Reply_test, DuplicateReturnIsReleasedAndChangesNothing) {
    Return_key k = key(EMsg::call, 1);
    Return_record* r = pending(k, 10);
    table_->return_processor(received(EMsg::call_return, 1));
    // The duplicate arrives after the first reply and must be released without replacing it, so
    // the await still sees 0.
    table_->return_processor(received(EMsg::call_error_return, 1, c_stub_ip, c_stub_port, 0, -7));
    Token reply;
    EXPECT_EQ(table_->await(k, r, &reply, nullptr), 0);
    reply.free();
}

TEST_F(Reply_test, ConnectionLossWakesOnlyThatExactAddress) {
    Return_record* call1 = pending(key(EMsg::call, 1), 10);
    Return_record* call2 = pending(key(EMsg::call, 2), 10);
    Return_record* link = pending(key(EMsg::event_connect, 3), 10);
    // The entries at another port and another ip get a budget of only 0.05 s, so they must time
    // out, which shows the wake did not reach them.
    Return_record* other_port = pending(key(EMsg::call, 4, c_stub_ip, c_stub_port + 1), 0.05);
    Return_record* other_ip = pending(key(EMsg::call, 5, c_stub_ip + (1u << 24), c_stub_port), 0.05);

    Token lost;
    ASSERT_EQ(lost.alloc_header(), 0);
    lost.get_header_packet()->initialize_header(0, 0, EMsg::ctrl, c_mccr_tcp_disconnected_from_server,
                                                QUON_ERR_DISCONNECTED_TCP_);
    // wake_address must end all three stub entries, including the event_connect, whose request
    // kind differs.
    table_->wake_address(c_stub_ip, c_stub_port, lost);

    for (auto* r : {call1, call2, link}) {
        unsigned short num = r == call1 ? 1 : r == call2 ? 2 : 3;
        EMsg kind = r == link ? EMsg::event_connect : EMsg::call;
        Token reply;
        EXPECT_EQ(table_->await(key(kind, num), r, &reply, nullptr), QUON_ERR_DISCONNECTED_TCP_);
        reply.free();
    }
    EXPECT_EQ(table_->await(key(EMsg::call, 4, c_stub_ip, c_stub_port + 1), other_port, nullptr, nullptr),
              QUON_ERR_LOCAL_TIMEOUT_);
    EXPECT_EQ(table_->await(key(EMsg::call, 5, c_stub_ip + (1u << 24), c_stub_port), other_ip, nullptr, nullptr),
              QUON_ERR_LOCAL_TIMEOUT_);
}

TEST_F(Reply_test, TeardownAndShutdownWakeWithTheirCodes) {
    int core_a = 0, core_b = 0;
    Return_record* a = pending(key(EMsg::call, 1), 1e9, &core_a);
    Return_record* b = pending(key(EMsg::call, 2), 1e9, &core_b);
    // Only the record owned by core_a is woken; b stays pending until wake_all.
    table_->wake_owner(&core_a, QUON_ERR_IS_NOT_CREATED_);
    EXPECT_EQ(table_->await(key(EMsg::call, 1), a, nullptr, nullptr), QUON_ERR_IS_NOT_CREATED_);
    table_->wake_all(QUON_ERR_SHUTDOWN_);
    EXPECT_EQ(table_->await(key(EMsg::call, 2), b, nullptr, nullptr), QUON_ERR_SHUTDOWN_);
}

// After the shut-down's close no await can wait for a reply that cannot come: the pending ones
// end with its code, a stored reply still counts, and nothing registers any more.
TEST_F(Reply_test, CloseWakesWhatWaitsAndRefusesLaterRegistrations) {
    Return_record* waiting = pending(key(EMsg::call, 1), 1e9);
    Return_record* answered = pending(key(EMsg::call, 2), 1e9);
    // The second entry already holds its reply before the close.
    table_->return_processor(received(EMsg::call_return, 2));
    EXPECT_FALSE(table_->closed());
    table_->close(QUON_ERR_SHUTDOWN_);
    EXPECT_TRUE(table_->closed());
    auto start = steady_clock::now();
    EXPECT_EQ(table_->await(key(EMsg::call, 1), waiting, nullptr, nullptr), QUON_ERR_SHUTDOWN_);
    Token reply;
    EXPECT_EQ(table_->await(key(EMsg::call, 2), answered, &reply, nullptr), 0);
    EXPECT_TRUE(reply.has_header());
    reply.free();
    // Both budgets are 1e9, so finishing within 5 s proves the close woke the waiting await.
    EXPECT_LT(std::chrono::duration<double>(steady_clock::now() - start).count(), 5.0);

    Return_record late(1e9, nullptr);
    EXPECT_FALSE(table_->add_return(key(EMsg::call, 3), &late));
    EXPECT_EQ(table_->size(), 0u);
}

TEST_F(Reply_test, SpentBudgetDoesNotWaitUnlessTheReplyIsStored) {
    // A zero budget ends the await at once with a local timeout.
    Return_record* empty = pending(key(EMsg::call, 1), 0.0);
    auto start = steady_clock::now();
    EXPECT_EQ(table_->await(key(EMsg::call, 1), empty, nullptr, nullptr), QUON_ERR_LOCAL_TIMEOUT_);
    EXPECT_LT(std::chrono::duration<double>(steady_clock::now() - start).count(), 5.0);

    Return_record* stored = pending(key(EMsg::call, 2), 0.0);
    // With the reply already stored, a spent budget still returns 0.
    table_->return_processor(received(EMsg::call_return, 2));
    Token reply;
    EXPECT_EQ(table_->await(key(EMsg::call, 2), stored, &reply, nullptr), 0);
    reply.free();
}

TEST_F(Reply_test, AbandonedEntriesExpireAndReleaseTheirReplies) {
    Return_record* r = pending(key(EMsg::call, 1), 1.0);
    table_->return_processor(received(EMsg::call_return, 1));
    // Expiry needs budget plus grace, 1 + 2 = 3 s; now + 2 s is short of that, so the entry stays.
    table_->expire(steady_clock::now() + std::chrono::seconds(2), 2.0); // not yet: budget 1 s + grace 2 s
    EXPECT_EQ(table_->size(), 1u);
    // At now + 10 s the entry expires and its stored reply is released with it.
    table_->expire(steady_clock::now() + std::chrono::seconds(10), 2.0);
    EXPECT_EQ(table_->size(), 0u);
    // A late await finds nothing to use; the record is still the promise's to free.
    EXPECT_EQ(table_->await(key(EMsg::call, 1), r, nullptr, nullptr), QUON_ERR_LOCAL_TIMEOUT_);
}

// Thousands of pending requests at once (a pipelined window, many proxies) spread over the
// table as it grows: each return finds its own record, keys differing in one field only do not
// meet, expiry and a connection loss take exactly their entries, and the rest stays findable.
TEST_F(Reply_test, ManyPendingRequestsEachMeetTheirOwnReturn) {
    // 3000 requests on each of 3 ports: 9000 entries, plus the signal entry.
    constexpr unsigned short c_per_port = 3000;
    constexpr unsigned short c_ports = 3;
    std::vector<std::pair<Return_key, Return_record*>> entries;
    for (unsigned short p = 0; p < c_ports; ++p) {
        for (unsigned short n = 0; n < c_per_port; ++n) {
            Return_key k = key(EMsg::call, n, c_stub_ip, static_cast<unsigned short>(c_stub_port + p));
            // Every third request of the last port has spent its budget.
            double budget = p == c_ports - 1 && n % 3 == 0 ? 0.0 : 1e9;
            entries.emplace_back(k, pending(k, budget));
        }
    }
    // The same numbers under another kind are other requests.
    Return_key signal_key = key(EMsg::signal, 5);
    Return_record* signal = pending(signal_key, 1e9);
    ASSERT_EQ(table_->size(), std::size_t(c_ports) * c_per_port + 1);

    // The last port's spent entries expire; its link is then lost.
    table_->expire(steady_clock::now() + std::chrono::seconds(1), 0.5);
    ASSERT_EQ(table_->size(), std::size_t(c_ports) * c_per_port + 1 - c_per_port / 3);
    Token lost;
    ASSERT_EQ(lost.alloc_header(), 0);
    lost.get_header_packet()->initialize_header(0, 0, EMsg::ctrl, c_mccr_tcp_disconnected_from_server,
                                                QUON_ERR_DISCONNECTED_TCP_);
    // Ends the last port's 2000 remaining entries with the disconnect code.
    table_->wake_address(c_stub_ip, c_stub_port + c_ports - 1, lost);

    // Returns for the other ports, newest first.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->first.port == c_stub_port + c_ports - 1) continue;
        table_->return_processor(received(EMsg::call_return, it->first.msg_num, c_stub_ip, it->first.port));
    }
    // Any return without an entry would have produced a late-return notice.
    EXPECT_TRUE(g_notices.empty()) << "a return did not find its record";
    for (auto& [k, r] : entries) {
        Token reply;
        // Example: port 5002, number 6 expired and expects the timeout; port 5002, number 7
        // expects the disconnect; every number on 5000 or 5001 expects 0.
        int expected = k.port != c_stub_port + c_ports - 1 ? 0
                       : k.msg_num % 3 == 0              ? QUON_ERR_LOCAL_TIMEOUT_
                                                         : QUON_ERR_DISCONNECTED_TCP_;
        // collect takes each result without waiting; for the expired entries the expected code is
        // the same one passed as its last argument.
        ASSERT_EQ(table_->collect(k, r, &reply, QUON_ERR_LOCAL_TIMEOUT_), expected) << k.port << " " << k.msg_num;
        if (expected == 0) {
            ASSERT_TRUE(reply.has_header());
            EXPECT_EQ(reply.get_header_packet()->header.msg_num, k.msg_num);
            EXPECT_EQ(reply.get_header_packet()->src.port, k.port);
        }
        reply.free();
    }
    // Only the signal entry is left.
    EXPECT_EQ(table_->size(), 1u);
    // A call_return numbered 5 came from the same address but must not complete the signal request
    // with that number.
    EXPECT_FALSE(signal->returned) << "a return of another kind completed it";
    table_->del_return(signal_key, signal);
    EXPECT_EQ(table_->size(), 0u);
}

TEST_F(Reply_test, ReturnsFromAnotherThreadWakeTheirAwaits) {
    constexpr int c_requests = 200;
    std::vector<Return_record*> records;
    // Budget 30 s, so every await should end with its reply, well before the budget runs out.
    for (int i = 0; i < c_requests; ++i) records.push_back(pending(key(EMsg::call, static_cast<unsigned short>(i)), 30));
    std::thread relay([&] {
        // Replies come newest first while the main thread awaits oldest first, so many awaits
        // sleep until their reply arrives and others find it already stored.
        for (int i = c_requests - 1; i >= 0; --i) table_->return_processor(received(EMsg::call_return, static_cast<unsigned short>(i)));
    });
    for (int i = 0; i < c_requests; ++i) {
        Token reply;
        EXPECT_EQ(table_->await(key(EMsg::call, static_cast<unsigned short>(i)), records[i], &reply, nullptr), 0);
        EXPECT_EQ(reply.get_header_packet()->header.msg_num, i);
        reply.free();
    }
    relay.join();
}

} // namespace
