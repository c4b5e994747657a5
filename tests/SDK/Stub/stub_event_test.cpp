// The stub's event endpoint seen from raw proxies: link requests in both forms and their replies,
// notifications to every linked proxy, unlinks by either side, connection losses, the stop of the
// stub, bad arguments, and copies left out when no block is free.
#include "tests/SDK/Stub/event_support.h"
#include "src/Quon/INet_Relay/EPoll/relay.h"

#include <future>
#include <thread>

#include "core/memory.h"
#include "src/Quon/INet_Relay/EPoll/relay.h"

namespace stub_test {
namespace {

using Event_test = Library_test;

// Copies the characters without the terminating zero, so text("n") is one byte and compares
// directly with a frame's data.
std::vector<uint8_t> text(char const* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); }

// The receive buffer of a proxy that stops reading. Set before connecting: one shrunk after the
// handshake makes the kernel drop what the stub already sent into the larger window, and the
// retransmission backoff that follows holds the proxy's own heartbeats up for longer than the
// stub's idle limit.
constexpr int c_stalled_rcvbuf = 4096;

// Heartbeats for proxies that never read, from a thread of their own, so their links stay up
// however long the test takes on a slow machine.
class Heartbeats {
public:
    // thread_ is declared last, so it starts only after clients_, mutex_, stopped_ and done_ are
    // constructed.
    explicit Heartbeats(std::vector<Raw_client*> clients)
        : clients_(std::move(clients)), thread_([this] { run(); }) {}
    ~Heartbeats() { stop(); }
    // Joins once; a second call finds the thread no longer joinable, so the destructor's call
    // after an explicit stop does nothing.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        stopped_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    // The lock is held while sending and released only inside wait_for, so stop waits for a round
    // of sends to finish and is noticed within 200 ms.
    void run() {
        Frame_fields beat;
        beat.type = type::heartbeat;
        beat.timeout = 0;
        beat.code = 0;
        beat.msg_num = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!done_) {
            for (Raw_client* c : clients_) c->send(beat);
            stopped_.wait_for(lock, 200ms, [&] { return done_; });
        }
    }

    std::vector<Raw_client*> clients_;
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool done_ = false;
    std::thread thread_;
};

// decision is what the stub is set to answer; a nonzero one comes back as the error of the error
// return, and linked says whether notifications should then arrive.
struct Link_case {
    char const* what;
    uint8_t request;
    int decision;
    uint8_t reply;
    int32_t error;
    bool linked;
};

TEST_F(Event_test, LinkRequestsAreAnsweredAndOnlyAcceptedOnesReceiveNotifications) {
    Link_case const cases[] = {
        {"awaited, accepted", t_event_connect, 0, t_event_connect_return, 0, true},
        {"delegated, accepted", t_delegate_event_connect, 0, t_delegate_event_connect_return, 0, true},
        {"awaited, refused", t_event_connect, 7, t_event_connect_error_return, 7, false},
        {"delegated, refused", t_delegate_event_connect, 7, t_delegate_event_connect_error_return, 7, false},
    };
    Event_stub stub;
    uint16_t port = start(stub);
    // A fresh connection per case, and unlink_all_proxy at the end, so no case inherits the
    // previous one's link.
    for (Link_case const& c : cases) {
        SCOPED_TRACE(c.what);
        stub.decision = c.decision;
        std::size_t before = stub.connects.size();
        Raw_client client = Raw_client::connect(port);
        // Waiting for the connect callback first keeps the connection notice ahead of the link
        // request.
        ASSERT_TRUE(stub.connects.wait_for(before + 1));
        Frame_fields asked = link_fields(c.request, 0x1234);
        asked.data = text("junk"); // a request's data never comes back
        ASSERT_TRUE(client.send(asked));
        auto reply = client.next();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->type(), c.reply);
        EXPECT_EQ(reply->error(), c.error);
        // The reply carries the request's own number, so the proxy can match it.
        EXPECT_EQ(reply->msg_num(), 0x1234);
        EXPECT_EQ(reply->code(), c_event_id);
        EXPECT_EQ(reply->data_size(), 0u);
        EXPECT_EQ(stub.link_count(), c.linked ? 1u : 0u);
        ASSERT_EQ(stub.notify("n", 1), 0);
        if (c.linked) {
            auto note = client.next();
            ASSERT_TRUE(note);
            EXPECT_EQ(note->type(), type::event);
            EXPECT_EQ(note->data, text("n"));
        } else {
            // A refused link is shown by silence: no frame within 200 ms after the notify.
            EXPECT_TRUE(client.quiet_for(200ms));
        }
        stub.unlink_all_proxy();
    }
}

TEST_F(Event_test, RequestsForAnIdWithoutEndpointAreAnsweredOrIgnored) {
    Event_stub stub;
    uint16_t port = start(stub);
    Raw_client client = Raw_client::connect(port);
    // 0x0999 is an id with no event endpoint: the link is refused with not_support_code, and the
    // unlink to it below gets no reply and reaches no unlink callback.
    auto reply = raw_link(client, 5, t_event_connect, 0x0999);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type(), t_event_connect_error_return);
    EXPECT_EQ(reply->error(), err::not_support_code);
    ASSERT_TRUE(client.send(link_fields(t_event_shutdown, 6, 0x0999)));
    EXPECT_TRUE(client.quiet_for(200ms));
    EXPECT_EQ(stub.unlinks.size(), 0u);
}

// The second accepted link from the same connection must not add a second entry, so each
// notification still arrives once.
TEST_F(Event_test, TwoAcceptedRequestsFromOneProxyStillGiveOneCopyEach) {
    Event_stub stub;
    uint16_t port = start(stub);
    Raw_client client = linked_client(stub, port, 1);
    auto again = raw_link(client, 2);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->type(), t_event_connect_return);
    EXPECT_EQ(stub.link_count(), 1u);
    ASSERT_EQ(stub.notify("a", 1), 0);
    ASSERT_EQ(stub.notify("b", 1), 0);
    auto first = client.next();
    auto second = client.next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->data, text("a"));
    EXPECT_EQ(second->data, text("b"));
    // Silence here shows neither notification was sent twice.
    EXPECT_TRUE(client.quiet_for(200ms));
}

TEST_F(Event_test, NotificationsReachEveryLinkedProxyOnceAndInOrder) {
    Event_stub stub;
    uint16_t port = start(stub);
    std::vector<Raw_client> clients;
    // Each proxy links with its own message number, 1 to 3.
    for (int i = 0; i < 3; ++i) clients.push_back(linked_client(stub, port, static_cast<uint16_t>(i + 1)));
    Raw_client idle = Raw_client::connect(port); // connected, never linked
    ASSERT_TRUE(stub.connects.wait_for(4));
    constexpr int c_count = 20;
    for (int n = 0; n < c_count; ++n) {
        // Sizes 100 to 119 with tag n make every payload distinct, so a swapped or repeated copy
        // fails the data check.
        std::vector<uint8_t> payload = pattern(100 + n, n);
        ASSERT_EQ(stub.notify(payload.data(), static_cast<unsigned>(payload.size())), 0);
    }
    ASSERT_EQ(stub.notify(), 0);
    std::set<uint16_t> numbers;
    for (Raw_client& c : clients) {
        // c_count data notifications plus the one without data sent after them.
        for (int n = 0; n <= c_count; ++n) {
            auto f = c.next();
            ASSERT_TRUE(f) << "notification " << n;
            EXPECT_EQ(f->type(), type::event);
            EXPECT_EQ(f->code(), c_event_id);
            EXPECT_EQ(f->error(), 0);
            EXPECT_EQ(f->timeout_word(), c_word_infinite);
            EXPECT_EQ(f->gate_port(), 0);
            if (n < c_count) {
                EXPECT_EQ(f->data, pattern(100 + n, n)) << "notification " << n;
            } else {
                EXPECT_EQ(f->data_size(), 0u) << "a notification without data is a header alone";
            }
            // The set is shared by all three proxies, so the 63 copies must all differ in number,
            // not just those to one proxy.
            EXPECT_TRUE(numbers.insert(f->msg_num()).second) << "every copy has its own number";
        }
        EXPECT_TRUE(c.quiet_for(100ms));
    }
    EXPECT_TRUE(idle.quiet_for(100ms));
}

TEST_F(Event_test, NotifyWithoutLinkedProxiesOrWithoutDataSendsAccordingly) {
    Event_stub stub;
    uint16_t port = start(stub);
    Raw_client idle = Raw_client::connect(port);
    ASSERT_TRUE(stub.connects.wait_for(1));
    // With nobody linked, notify still returns 0 and the merely connected proxy gets nothing.
    EXPECT_EQ(stub.notify("x", 1), 0);
    EXPECT_EQ(stub.notify(), 0);
    EXPECT_TRUE(idle.quiet_for(200ms));

    Raw_client client = linked_client(stub, port);
    // A zero length never reads the pointer.
    EXPECT_EQ(stub.notify(reinterpret_cast<void const*>(uintptr_t{16}), 0), 0);
    auto f = client.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type(), type::event);
    EXPECT_EQ(f->data_size(), 0u);
}

TEST_F(Event_test, NullDataWithALengthIsRefusedAndSendsNothing) {
    Event_stub stub;
    uint16_t port = start(stub);
    Raw_client client = linked_client(stub, port);
    // Refused before any copy is made: the linked proxy receives nothing.
    EXPECT_EQ(stub.notify(nullptr, 5), err::object_is_not_exist);
    EXPECT_TRUE(client.quiet_for(200ms));
}

struct Unlink_case {
    char const* what;
    uint8_t type;
    bool linked_before;
    int32_t error;
};

TEST_F(Event_test, TheProxysUnlinkEndsTheLinkAndIsReportedWithItsCode) {
    Unlink_case const cases[] = {
        {"awaited form, linked", t_event_shutdown, true, 0},
        {"delegated form, linked", t_delegate_event_shutdown, true, 0},
        {"not linked, with a code", t_event_shutdown, false, 5},
    };
    Event_stub stub;
    uint16_t port = start(stub);
    for (Unlink_case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t before = stub.unlinks.size();
        Raw_client client = c.linked_before ? linked_client(stub, port) : Raw_client::connect(port);
        // The unlink carries c.error in its header; the callback must see it both as the sender's
        // code and as last_error, even from a proxy that was never linked.
        ASSERT_TRUE(client.send(link_fields(c.type, 40, c_event_id, c.error)));
        ASSERT_TRUE(stub.unlinks.wait_for(before + 1));
        Unlink_seen u = stub.unlinks.items().back();
        EXPECT_EQ(u.from.port, client.local_port());
        EXPECT_EQ(u.from.code, c.error);
        EXPECT_EQ(u.last_error, c.error);
        EXPECT_EQ(stub.link_count(), 0u);
        ASSERT_EQ(stub.notify("z", 1), 0);
        EXPECT_TRUE(client.quiet_for(200ms));
    }
}

TEST_F(Event_test, ALostConnectionEndsItsLinkBeforeTheStubHearsOfTheLoss) {
    Event_stub stub;
    uint16_t port = start(stub);
    Raw_client linked = linked_client(stub, port);
    Raw_client unlinked = Raw_client::connect(port);
    ASSERT_TRUE(stub.connects.wait_for(2));
    std::string const lp = std::to_string(linked.local_port()), up = std::to_string(unlinked.local_port());
    // The second proxy is reset only after the first loss is reported, which fixes the order of
    // the two disconnects in the log.
    linked.reset();
    ASSERT_TRUE(stub.disconnects.wait_for(1));
    unlinked.reset();
    ASSERT_TRUE(stub.disconnects.wait_for(2));
    auto unlinks = stub.unlinks.items();
    ASSERT_EQ(unlinks.size(), 1u) << "only the linked proxy's link ended";
    // A loss is reported to the unlink callback with disconnected_tcp in place of a proxy's code.
    EXPECT_EQ(unlinks[0].from.code, err::disconnected_tcp);
    EXPECT_EQ(unlinks[0].last_error, err::disconnected_tcp);
    std::vector<std::string> log = stub.log.items();
    // The last three log entries: the linked proxy's unlink before its disconnect, then the other
    // proxy's disconnect alone.
    std::vector<std::string> tail(log.end() - 3, log.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"unlink " + lp, "disconnect " + lp, "disconnect " + up}));
    EXPECT_EQ(stub.link_count(), 0u);
}

TEST_F(Event_test, TheStubsUnlinksTellEachProxyOnceAndCallNothing) {
    Event_stub stub;
    uint16_t port = start(stub);
    Raw_client a = linked_client(stub, port);
    Raw_client b = linked_client(stub, port);
    Raw_client c = linked_client(stub, port);
    // An id naming a connected proxy is not looked up: IPv4 and port decide, and match no link.
    stub.unlink(Address(loopback(), 1, "raw-proxy"));
    EXPECT_TRUE(a.quiet_for(100ms));
    // All three links survive the unlink of an address whose port matches none of them.
    EXPECT_EQ(stub.link_count(), 3u);
    stub.unlink(Address(loopback(), a.local_port()));
    stub.unlink(Address(loopback(), a.local_port())); // no longer linked: nothing
    auto bye = a.next();
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->type(), t_event_disconnect);
    EXPECT_EQ(bye->code(), c_event_id);
    EXPECT_EQ(bye->error(), 0);
    EXPECT_EQ(bye->timeout_word(), c_word_infinite);
    EXPECT_EQ(bye->data_size(), 0u);
    EXPECT_TRUE(a.quiet_for(200ms));
    stub.unlink_all_proxy();
    for (Raw_client* r : {&b, &c}) {
        auto f = r->next();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->type(), t_event_disconnect);
        // The stub's unlink messages are numbered apart, like notification copies.
        EXPECT_NE(f->msg_num(), bye->msg_num());
        EXPECT_TRUE(r->quiet_for(100ms));
    }
    EXPECT_EQ(stub.link_count(), 0u);
    // Unlinks started by the stub reach no unlink callback; only the proxy's own unlinks and
    // losses do.
    EXPECT_EQ(stub.unlinks.size(), 0u);
    ASSERT_EQ(stub.notify("q", 1), 0);
    EXPECT_TRUE(b.quiet_for(100ms));
}

TEST_F(Event_test, AfterAStopNotifyIsRefusedAndNoProxyWasTold) {
    Event_stub stub;
    uint16_t port = start(stub);
    Raw_client client = linked_client(stub, port);
    ASSERT_EQ(stub.stop(), 0);
    // Both forms are refused with is_not_created once stopped.
    EXPECT_EQ(stub.notify("s", 1), err::is_not_created);
    EXPECT_EQ(stub.notify(), err::is_not_created);
    stub.unlink_all_proxy();
    // The next frame never comes: stop closes the connection without telling the proxy of its
    // link.
    EXPECT_FALSE(client.next().has_value()) << "the connection ends without an unlink message";
    EXPECT_EQ(stub.link_count(), 0u);
    EXPECT_EQ(stub.unlinks.size(), 0u);
}

// Every allocation of a header block fails while this is set.
bool no_header_blocks(unsigned size) { return size == sizeof(Quon36::Packet); }

TEST_F(Event_test, ACopyWithoutAFreeBlockIsLeftOutAndCountedInsteadOfWaitedFor) {
    Event_stub stub;
    uint16_t port = start(stub);
    Raw_client a = linked_client(stub, port);
    Raw_client b = linked_client(stub, port);
    // Installed after both links exist, so only the header blocks notify tries to take for its
    // copies fail.
    Quon36::set_alloc_fault_hook(&no_header_blocks);
    // Run apart so a notify that waits for memory fails the check after 5 s instead of hanging the
    // test.
    auto done = std::async(std::launch::async, [&] { return stub.notify("m", 1); });
    bool returned = done.wait_for(5s) == std::future_status::ready;
    Quon36::set_alloc_fault_hook(nullptr);
    EXPECT_TRUE(returned) << "notify waited for memory under the library lock";
    EXPECT_EQ(done.get(), 0);
    // One left-out copy per linked proxy, yet notify still returns 0.
    EXPECT_EQ(stub.impl->dropped_copies(), 2u);
    EXPECT_TRUE(a.quiet_for(200ms));
    EXPECT_TRUE(b.quiet_for(100ms));
    // With allocation restored the next copy arrives first, so nothing of the left-out ones stayed
    // queued.
    ASSERT_EQ(stub.notify("k", 1), 0);
    auto f = a.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data, text("k"));
}

TEST_F(Event_test, AProxyThatStopsReadingNeitherHoldsNotifyUpNorGathersItsCopies) {
    Event_stub stub;
    uint16_t port = start(stub);
    Raw_client reader = linked_client(stub, port);
    // A small receive window, and nobody reads it after the link.
    Raw_client stalled;
    {
        std::size_t before = stub.connects.size();
        // The small receive buffer is passed to connect, as the constant's comment requires.
        stalled = Raw_client::connect(port, "raw-proxy", loopback(), c_stalled_rcvbuf);
        ASSERT_TRUE(stub.connects.wait_for(before + 1));
        // The link reply is read before this proxy stops reading for good.
        auto reply = raw_link(stalled, 1);
        ASSERT_TRUE(reply);
    }
    // More than one connection may hold queued: the stalled proxy's later copies are dropped.
    std::vector<uint8_t> block = pattern(64 * 1024);
    // Integer division: the total bytes are a quarter more than c_max_queued_bytes, in whole 64
    // KiB blocks; were the bound 4 MiB, c_count would be 80.
    constexpr int c_count = static_cast<int>((Quon36::c_max_queued_bytes * 5 / 4) / (64 * 1024));
    uint64_t dropped_before = Quon36::relay_dropped_messages();
    // Keeps the stalled proxy's connection alive, so a drop of its link cannot explain its missing
    // copies.
    Heartbeats beats({&stalled});
    // Notifying runs apart so the reader can drain its copies while it goes on, and a stalled
    // notify shows as a timeout.
    auto sent = std::async(std::launch::async, [&] {
        for (int i = 0; i < c_count; ++i) {
            if (stub.notify(block.data(), static_cast<unsigned>(block.size())) != 0) return false;
        }
        return true;
    });
    int got = 0;
    // Ends early on a missing frame, which then fails the count check below.
    while (got < c_count) {
        auto f = reader.next();
        if (!f) break;
        ++got;
    }
    EXPECT_EQ(got, c_count) << "the reading proxy got every notification";
    ASSERT_EQ(sent.wait_for(c_deadline), std::future_status::ready) << "notify stalled on the proxy that stopped reading";
    EXPECT_TRUE(sent.get());
    // The relay's drop counter must rise: copies beyond the stalled connection's bound are
    // dropped, not queued.
    EXPECT_GT(Quon36::relay_dropped_messages(), dropped_before) << "the stalled proxy's queue grew without bound";
    EXPECT_EQ(stub.disconnects.size(), 0u) << "the stalled proxy's link was dropped while it sent heartbeats";
    // Heartbeats stop before the reset, since their thread holds a pointer to stalled and would
    // otherwise send on a closed client.
    beats.stop();
    stalled.reset();
    ASSERT_TRUE(stub.disconnects.wait_for(1));
}

TEST_F(Event_test, ManyProxiesThatStopReadingCannotTakeTheWholeBlockStore) {
    Event_stub stub;
    uint16_t port = start(stub);
    // Together their per-connection bounds hold more messages than the store has blocks.
    constexpr int c_stalled = 70;
    std::vector<Raw_client> stalled;
    for (int i = 0; i < c_stalled; ++i)
        stalled.push_back(Raw_client::connect(port, "raw-proxy", loopback(), c_stalled_rcvbuf));
    ASSERT_TRUE(stub.connects.wait_for(c_stalled));
    // Requests are sent without reading replies; link_count shows when all seventy are linked.
    for (auto& c : stalled) ASSERT_TRUE(c.send(link_fields(t_event_connect, 1)));
    ASSERT_TRUE(eventually([&] { return stub.link_count() == c_stalled; }));
    // They keep their connections with heartbeats but never read.
    std::vector<Raw_client*> beating;
    for (auto& c : stalled) beating.push_back(&c);
    Heartbeats beats(beating);
    std::vector<uint8_t> block = pattern(1000);
    // The block store holds 2 to the power c_index_bits blocks.
    std::size_t const capacity = std::size_t(1) << Quon36::Ref_memory::c_index_bits;
    uint64_t const refused_before = Quon36::relay_dropped_messages();
    int failed = 0;
    std::size_t most_live = 0;
    // Until every stalled connection has had copies refused: bounded in count, and in time only
    // generously, since a sanitizer build on a loaded machine needs tens of seconds to get there.
    auto limit = Clock::now() + 180s;
    // Ends after 60000 notifications, 180 s, or once the relay's total drops reach ten times the
    // number of stalled connections.
    for (int i = 0; i < 60000 && Clock::now() < limit; ++i) {
        if (stub.notify(block.data(), static_cast<unsigned>(block.size())) != 0) ++failed;
        // Sampled after every notify; the peak must stay below three quarters of the store.
        most_live = std::max(most_live, Quon36::gp_memory->get_live_blocks());
        if (Quon36::relay_dropped_messages() - refused_before >= 10u * c_stalled) break;
    }
    EXPECT_EQ(failed, 0) << "notify found no free block";
    EXPECT_LT(most_live, capacity * 3 / 4) << "stalled proxies took the block store";
    EXPECT_GE(Quon36::relay_dropped_messages() - refused_before, 10u * c_stalled) << "the copies never backed up";
    EXPECT_EQ(stub.disconnects.size(), 0u) << "links of stalled proxies that sent heartbeats were dropped";
    // The stub still works for everyone else.
    auto unlinked = std::async(std::launch::async, [&] { stub.unlink_all_proxy(); });
    EXPECT_EQ(unlinked.wait_for(c_deadline), std::future_status::ready) << "unlink_all_proxy waits for memory";
    beats.stop();
    // Heartbeats stopped first, because their thread points into stalled; the resets then close
    // all seventy connections.
    for (auto& c : stalled) c.reset();
    // The unlink must be done before the test checks that all seventy losses were reported.
    unlinked.wait();
    ASSERT_TRUE(stub.disconnects.wait_for(c_stalled));
}

} // namespace
} // namespace stub_test
