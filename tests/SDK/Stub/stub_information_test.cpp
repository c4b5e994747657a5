// The stub's information endpoint against raw proxies and a raw multicast member: link modes and
// their tables, the bytes of every message it sends, numbering, the two sync models, the choice
// of transport by size, unlinks, composition and the history.
#include "tests/SDK/Stub/information_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "src/Quon/Quon_processor/periodic.h"

namespace stub_test {
namespace {

using Information_test = Library_test;

// The header every copy of a datum carries, byte by byte.
void expect_datum_head(Head const& h, uint8_t type, uint16_t msg_num, uint16_t timeout_word, uint32_t size) {
    // Gate port and error are always zero in a datum header, and the code field must carry
    // c_info_id, so this helper fits only endpoints built with that id; the timeout word and the
    // data size are the parts that vary by sync model and datum.
    EXPECT_EQ(h[0], 2) << "version";
    EXPECT_EQ(head_type(h), type);
    EXPECT_EQ(head_gate_port(h), 0);
    EXPECT_EQ(head_timeout(h), timeout_word);
    EXPECT_EQ(head_code(h), c_info_id);
    EXPECT_EQ(head_msg_num(h), msg_num);
    EXPECT_EQ(head_error(h), 0);
    EXPECT_EQ(head_data_size(h), size);
}

// Each of the four link requests is sent twice on a fresh connection. First with a nonzero
// decision, which must come back as the error word of the request's own refusal type and leave
// every table empty. Then with decision zero, which must be accepted. Each reply echoes the
// request's message number (40, then 41).
TEST_F(Information_test, LinkRequestsAreAnsweredInTheirOwnTypesAndTellOnLinkTheMode) {
    Info_stub stub;
    uint16_t port = start(stub);
    ASSERT_NE(port, 0);
    struct Case {
        uint8_t request, accepted, refused;
    };
    // Each row pairs a request type with its accept and refuse types; the first two rows are
    // TCP-mode links and the last two multicast-mode, and is_tcp_link_type picks out which rows
    // count as TCP below.
    Case const cases[] = {{t_info_connect, t_info_connect_return, t_info_connect_error_return},
                          {t_delegate_info_connect, t_delegate_info_connect_return, t_delegate_info_connect_error_return},
                          {t_info_connect_udp, t_info_connect_udp_return, t_info_connect_udp_error_return},
                          {t_delegate_info_connect_udp, t_delegate_info_connect_udp_return,
                           t_delegate_info_connect_udp_error_return}};
    for (Case const& c : cases) {
        SCOPED_TRACE(int(c.request));
        Raw_client client = Raw_client::connect(port);
        // links is a recorder that keeps growing across the cases, so the indexes for this case
        // are taken from its size beforehand.
        std::size_t seen_links = stub.links.size();
        stub.decision = 0x1234;
        auto refused = info_link(client, c.request, 40);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->type(), c.refused);
        EXPECT_EQ(refused->msg_num(), 40);
        EXPECT_EQ(refused->code(), c_info_id);
        EXPECT_EQ(refused->error(), 0x1234);
        EXPECT_EQ(refused->gate_port(), 0);
        EXPECT_EQ(refused->data_size(), 0u);
        EXPECT_TRUE(stub.tables_empty());
        stub.decision = 0;
        auto accepted = info_link(client, c.request, 41);
        ASSERT_TRUE(accepted);
        EXPECT_EQ(accepted->head[0], 2);
        EXPECT_EQ(accepted->type(), c.accepted);
        EXPECT_EQ(accepted->msg_num(), 41);
        EXPECT_EQ(accepted->code(), c_info_id);
        EXPECT_EQ(accepted->error(), 0);
        EXPECT_EQ(accepted->gate_port(), 0);
        EXPECT_EQ(accepted->data_size(), 0u);
        // The refused and the accepted request both reach on_link, so each case adds two entries;
        // only the second, accepted one is checked against the client's port.
        ASSERT_TRUE(stub.links.wait_for(seen_links + 2));
        auto links = stub.links.items();
        bool tcp = is_tcp_link_type(c.request);
        EXPECT_EQ(links[seen_links].tcp, tcp);
        EXPECT_EQ(links[seen_links + 1].tcp, tcp);
        EXPECT_EQ(links[seen_links + 1].from.port, client.local_port());
        // One accepted link fills either the TCP node table, or the multicast node table plus one
        // interface entry; the link table counts it either way.
        auto t = stub.tables();
        EXPECT_EQ(t.links, 1u);
        EXPECT_EQ(t.tcp_nodes, tcp ? 1u : 0u);
        EXPECT_EQ(t.udp_nodes, tcp ? 0u : 1u);
        EXPECT_EQ(t.mcast_ifs, tcp ? 0u : 1u);
        client.close();
        // The next case reuses the same stub, so closing must empty all tables first; eventually
        // polls because the removal happens on the stub's side.
        ASSERT_TRUE(eventually([&] { return stub.tables_empty(); }));
    }
    // An id without an endpoint: refused by the stub for the request's own type.
    Raw_client client = Raw_client::connect(port);
    // c_info_id + 1 has no endpoint on this stub, so the refusal carries not_support_code from the
    // stub itself rather than an on_link decision.
    ASSERT_TRUE(client.send(info_fields(t_info_connect_udp, 5, c_info_id + 1)));
    auto unknown = client.next();
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->type(), t_info_connect_udp_error_return);
    EXPECT_EQ(unknown->error(), err::not_support_code);
}

// A proxy keeps its first mode: a request in the other one is refused without asking on_link, a
// repeat in the same one is answered and counts once.
TEST_F(Information_test, ALinkedProxyCannotSwitchModesAndARepeatCountsOnce) {
    Info_stub stub;
    uint16_t port = start(stub);
    ASSERT_NE(port, 0);
    // One client is linked in each mode; every case below asks for the other mode on the same
    // connection.
    Raw_client tcp = linked_info_client(stub, port, true);
    Raw_client udp = linked_info_client(stub, port, false);
    ASSERT_TRUE(stub.links.wait_for(2));
    struct Case {
        Raw_client* client;
        uint8_t request, refused;
    };
    Case const cases[] = {{&tcp, t_info_connect_udp, t_info_connect_udp_error_return},
                          {&tcp, t_delegate_info_connect_udp, t_delegate_info_connect_udp_error_return},
                          {&udp, t_info_connect, t_info_connect_error_return},
                          {&udp, t_delegate_info_connect, t_delegate_info_connect_error_return}};
    for (Case const& c : cases) {
        SCOPED_TRACE(int(c.request));
        auto reply = info_link(*c.client, c.request, 9);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->type(), c.refused);
        // The refusal carries already_connected, and the unchanged link count checked next shows
        // on_link was never consulted.
        EXPECT_EQ(reply->error(), code::already_connected);
    }
    EXPECT_EQ(stub.links.size(), 2u) << "on_link was not asked";
    // This request is in the same multicast mode as the udp client's first link, so it is
    // accepted, yet the tables and the interface count below still hold one entry for it.
    auto again = info_link(udp, t_delegate_info_connect_udp, 10);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->type(), t_delegate_info_connect_udp_return);
    auto t = stub.tables();
    EXPECT_EQ(t.links, 2u);
    EXPECT_EQ(t.tcp_nodes, 1u);
    EXPECT_EQ(t.udp_nodes, 1u);
    // mcast_counts maps each local interface address to its number of multicast subscribers; a
    // count of 1 on loopback shows the repeated link was not counted twice.
    EXPECT_EQ(stub.impl->mcast_counts(), (std::map<unsigned, int>{{loopback(), 1}}));

    // After one unlink the repeated subscriber is gone: no datagram any more.
    Raw_udp member = group_member(port);
    // A single multicast unlink removes the subscriber, although it sent two link requests.
    ASSERT_TRUE(udp.send(info_fields(t_info_shutdown_udp, 11)));
    ASSERT_TRUE(stub.unlinks.wait_for(1));
    EXPECT_EQ(stub.tables().udp_nodes, 0u);
    EXPECT_EQ(stub.tables().mcast_ifs, 0u);
    // The TCP copy arriving first proves the distribution has happened, so the group's silence
    // afterwards is a real absence rather than a delay.
    ASSERT_EQ(stub.write_text("x"), 0);
    auto d = next_datum(tcp);
    ASSERT_TRUE(d);
    EXPECT_TRUE(group_quiet(member, 300ms));
    // Linked in TCP mode, unlinked by a multicast unlink type: the recorded mode decides.
    ASSERT_TRUE(tcp.send(info_fields(t_delegate_info_shutdown_udp, 12)));
    ASSERT_TRUE(stub.unlinks.wait_for(2));
    EXPECT_TRUE(stub.tables_empty());
}

// A write with no subscriber still takes number 1 and enters the history; the first linked proxy
// then sees 2 and 3, so numbering does not restart when someone links.
TEST_F(Information_test, OnPostEachWriteGoesOutOnceNumberedFromOneEvenWithoutSubscribers) {
    Info_stub stub;
    uint16_t port = start(stub);
    ASSERT_NE(port, 0);
    // Nobody linked: still numbered and kept.
    ASSERT_EQ(stub.write_text("first"), 0);
    EXPECT_EQ(stub.history(), (std::vector<std::string>{"first"}));
    Raw_client c = linked_info_client(stub, port, true);
    ASSERT_TRUE(stub.links.wait_for(1));
    EXPECT_TRUE(stub.links.items()[0].tcp);
    ASSERT_EQ(stub.write_text("second"), 0);
    // An empty datum is a valid write: it goes out as number 3 with data size zero.
    ASSERT_EQ(stub.write_text(""), 0);
    auto a = next_datum(c);
    auto b = next_datum(c);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    expect_datum_head(a->head, t_info_sync, 2, c_word_infinite, 6);
    EXPECT_EQ(text_of(a->data), "second");
    expect_datum_head(b->head, t_info_sync, 3, c_word_infinite, 0);
    EXPECT_TRUE(c.quiet_for(200ms)) << "one copy per write";
    // Up to five entries are asked for, but only one comes back because the default history size
    // is one; that entry is the latest, empty datum.
    Quon36::History h(stub.see_history(5));
    ASSERT_EQ(h.size(), 1u) << "the default history keeps one";
    EXPECT_EQ(h[0].size, 0u);
    EXPECT_EQ(h[0].timeout, 4290772992.0);
}

TEST_F(Information_test, MulticastDatagramsCarryTheDatumToTheGroupFromTheStub) {
    struct Case {
        uint16_t port, id;
        unsigned group;
    };
    // Both cases fit a group of 232, then the port's low byte, then the id's two bytes. For
    // example, 9000 is 0x2328, whose low byte 0x28 is 40, and id 0x0102 gives 1.2.
    Case const cases[] = {{9000, 0x0102, ::inet_addr("232.40.1.2")}, {0x1234, 0xABCD, ::inet_addr("232.52.171.205")}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(group_of(c.port, c.id), c.group);
        Info_stub stub(c.id);
        // The stub is started on a fixed port because the group address is computed from it; start
        // must report that same port back.
        unsigned short port = c.port;
        ASSERT_EQ(stub.start("", &port), 0);
        ASSERT_EQ(port, c.port);
        Raw_udp member = group_member(c.port, c.id);
        Raw_client sub = linked_info_client(stub, port, false, c.id);
        ASSERT_EQ(stub.write_text("hello"), 0);
        auto d = member.receive();
        ASSERT_TRUE(d);
        // The datagram comes from the stub's own address and port, so a member can tell which stub
        // sent it.
        EXPECT_EQ(d->from_ip, loopback());
        EXPECT_EQ(d->from_port, c.port);
        // The 20-byte header comes first, then the 5 bytes of "hello"; 20 is also the offset that
        // text_of reads from.
        ASSERT_EQ(d->bytes.size(), 20u + 5u);
        Head h = d->head();
        EXPECT_EQ(h[0], 2);
        EXPECT_EQ(head_type(h), t_info_udp);
        EXPECT_EQ(head_gate_port(h), 0);
        EXPECT_EQ(head_timeout(h), c_word_infinite);
        EXPECT_EQ(head_code(h), c.id);
        EXPECT_EQ(head_msg_num(h), 1);
        EXPECT_EQ(head_error(h), 0);
        EXPECT_EQ(head_data_size(h), 5u);
        EXPECT_EQ(text_of(d->bytes, 20), "hello");
        // At this size a multicast subscriber gets the datum only through the group, never over
        // its own connection.
        EXPECT_TRUE(sub.quiet_for(200ms)) << "a small datum goes by UDP only";
        ASSERT_EQ(stub.stop(), 0);
    }
}

// Two subscribers on loopback give that interface a count of 2 but still one datagram per write;
// the three datagrams must arrive numbered 1 to 3 in order.
TEST_F(Information_test, SubscribersOnOneInterfaceShareOneDatagramPerDistribution) {
    Info_stub stub;
    uint16_t port = start(stub);
    ASSERT_NE(port, 0);
    Raw_udp member = group_member(port);
    Raw_client a = linked_info_client(stub, port, false);
    Raw_client b = linked_info_client(stub, port, false);
    EXPECT_EQ(stub.impl->mcast_counts(), (std::map<unsigned, int>{{loopback(), 2}}));
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(stub.write_text("d" + std::to_string(i)), 0);
    for (int i = 1; i <= 3; ++i) {
        auto d = member.receive();
        ASSERT_TRUE(d);
        EXPECT_EQ(head_msg_num(d->head()), i);
        EXPECT_EQ(text_of(d->bytes, 20), "d" + std::to_string(i));
    }
    EXPECT_TRUE(group_quiet(member, 300ms)) << "one datagram per distribution";
}

// Two local addresses stand for two interfaces: each one with subscribers gets its own datagram,
// sent through it and so from it.
TEST_F(Information_test, EachLocalInterfaceWithSubscribersGetsItsOwnDatagram) {
    Info_stub stub;
    uint16_t port = start(stub);
    ASSERT_NE(port, 0);
    unsigned second = ::inet_addr("127.0.0.2");
    Raw_udp member = group_member(port);
    ASSERT_EQ(member.join(group_of(port, c_info_id), loopback(), second), 0);
    Raw_client a = linked_info_client(stub, port, false);
    Raw_client b = linked_info_client(stub, port, false, c_info_id, second);
    Raw_client b2 = linked_info_client(stub, port, false, c_info_id, second);
    EXPECT_EQ(stub.impl->mcast_counts(), (std::map<unsigned, int>{{loopback(), 1}, {second, 2}}));
    ASSERT_EQ(stub.write_text("two"), 0);
    std::vector<unsigned> sources;
    for (int i = 0; i < 2; ++i) {
        auto d = member.receive();
        ASSERT_TRUE(d);
        EXPECT_EQ(head_msg_num(d->head()), 1) << "all copies alike";
        EXPECT_EQ(text_of(d->bytes, 20), "two");
        sources.push_back(d->from_ip);
    }
    // The order in which the two interfaces' datagrams arrive is not fixed, so both lists are
    // sorted before they are compared.
    std::sort(sources.begin(), sources.end());
    std::vector<unsigned> expected{loopback(), second};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sources, expected);
    EXPECT_TRUE(group_quiet(member, 300ms)) << "one datagram per interface";
    // The second interface's subscribers leave: its datagrams stop.
    ASSERT_TRUE(b.send(info_fields(t_info_shutdown_udp, 2)));
    ASSERT_TRUE(b2.send(info_fields(t_info_shutdown_udp, 2)));
    ASSERT_TRUE(stub.unlinks.wait_for(2));
    // With no subscribers left on the second interface, its entry leaves the count map, so the
    // next write goes out only from loopback and carries number 2.
    EXPECT_EQ(stub.impl->mcast_counts(), (std::map<unsigned, int>{{loopback(), 1}}));
    ASSERT_EQ(stub.write_text("one"), 0);
    auto d = member.receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->from_ip, loopback());
    EXPECT_EQ(head_msg_num(d->head()), 2);
    EXPECT_TRUE(group_quiet(member, 300ms));
}

// 60000 bytes is still sent to the group as one 60020-byte datagram. 60001 bytes goes instead over
// each multicast subscriber's own connection, still typed t_info_udp. TCP-mode subscribers get
// t_info_sync either way.
TEST_F(Information_test, AboveSixtyThousandBytesMulticastSubscribersGetTheDatumByTcp) {
    Info_stub stub;
    uint16_t port = start(stub);
    ASSERT_NE(port, 0);
    Raw_udp member = group_member(port);
    Raw_client sub = linked_info_client(stub, port, false);
    Raw_client tcp = linked_info_client(stub, port, true);
    // The 60001-byte buffer is built once; the first write uses only its first 60000 bytes.
    std::vector<uint8_t> big = pattern(60001, 7);
    ASSERT_EQ(stub.write(big.data(), 60000), 0);
    auto d = member.receive();
    ASSERT_TRUE(d);
    ASSERT_EQ(d->bytes.size(), 20u + 60000u);
    EXPECT_EQ(head_type(d->head()), t_info_udp);
    EXPECT_TRUE(std::equal(big.begin(), big.begin() + 60000, d->bytes.begin() + 20));
    auto t1 = next_datum(tcp);
    ASSERT_TRUE(t1);
    expect_datum_head(t1->head, t_info_sync, 1, c_word_infinite, 60000);

    ASSERT_EQ(stub.write(big.data(), 60001), 0);
    auto s2 = next_datum(sub);
    ASSERT_TRUE(s2);
    expect_datum_head(s2->head, t_info_udp, 2, c_word_infinite, 60001);
    EXPECT_EQ(s2->data, big);
    auto t2 = next_datum(tcp);
    ASSERT_TRUE(t2);
    expect_datum_head(t2->head, t_info_sync, 2, c_word_infinite, 60001);
    EXPECT_EQ(t2->data, big);
    EXPECT_TRUE(group_quiet(member, 300ms)) << "no datagram above 60000 bytes";
    // The large datum reached the multicast subscriber exactly once over its connection.
    EXPECT_TRUE(sub.quiet_for(100ms));
}

// Period 0.5 s and 1000 bytes: time-out 0.501 s; the first tick one period after the model.
TEST_F(Information_test, PeriodicDistributionTicksWithRisingNumbersAndStopsAtOnce) {
    Info_stub stub;
    uint16_t port = start(stub);
    ASSERT_NE(port, 0);
    Raw_client c = linked_info_client(stub, port, true);
    // A history size of 3 keeps the copies from all three ticks checked below.
    stub.set_history_size(3);
    auto began = Clock::now();
    ASSERT_EQ(stub.set_sync_model(c_model_on_timer, 0.5), 0);
    std::vector<uint8_t> datum = pattern(1000, 3);
    ASSERT_EQ(stub.write(datum.data(), 1000), 0);
    char buf[8];
    unsigned len = sizeof buf;
    // read copies the newest history entry; before the first tick nothing has been distributed, so
    // it should report empty_history.
    int before_tick = stub.read(buf, &len);
    // Only meaningful when this thread was not held up past the first tick.
    if (Clock::now() - began < 400ms) {
        EXPECT_EQ(before_tick, code::empty_history) << "not distributed before the first tick";
    }
    // Each tick sends the same datum again with a new number: 1, 2, 3.
    for (uint16_t n = 1; n <= 3; ++n) {
        auto f = next_datum(c);
        ASSERT_TRUE(f);
        if (n == 1) {
            // 450 ms leaves 50 ms of slack under the 0.5 s period.
            EXPECT_GE(Clock::now() - began, 450ms) << "the first tick comes a period later";
        }
        expect_datum_head(f->head, t_info_sync, n, c_word_half_second_and_1000_bytes, 1000);
        EXPECT_EQ(f->data, datum);
    }
    ASSERT_TRUE(eventually([&] { return stub.history().size() == 3; }));
    for (auto const& entry : stub.history()) EXPECT_EQ(std::vector<uint8_t>(entry.begin(), entry.end()), datum);
    Quon36::History h(stub.see_history(1));
    ASSERT_EQ(h.size(), 1u);
    // The history records the period itself, within 0.001 of 0.5.
    EXPECT_NEAR(h[0].timeout, 0.5, 0.001) << "the period as the post encoded it";

    // Back to on post, whatever the period given: nothing more until a post.
    ASSERT_EQ(stub.set_sync_model(c_model_on_post, 5.0), 0);
    // Leaving the timer model removes the schedule at once, without waiting for a tick.
    EXPECT_EQ(Quon36::periodic_timer().scheduled(), 0u);
    // With a predicate that never matches, this only throws away whatever arrives in the next 50
    // ms, so the quiet check below starts clean.
    c.next_matching([](Frame const&) { return false; }, Clock::now() + 50ms); // a tick already under way
    // 1.2 s is more than two periods of 0.5 s, so a timer still running would have sent at least
    // one frame.
    EXPECT_TRUE(c.quiet_for(1200ms)) << "the timer still distributes";
    ASSERT_EQ(stub.write_text("now"), 0);
    auto f = next_datum(c);
    ASSERT_TRUE(f);
    // On post, the 5.0 given to set_sync_model is ignored.
    EXPECT_EQ(f->timeout_word(), c_word_infinite) << "the period stays 4294967295";
    EXPECT_EQ(text_of(f->data), "now");
}

TEST_F(Information_test, AStopEndsThePeriodicDatumUntilTheNextPost) {
    Info_stub stub;
    uint16_t port = start(stub);
    ASSERT_NE(port, 0);
    ASSERT_EQ(stub.set_sync_model(c_model_on_timer, 0.1), 0);
    ASSERT_EQ(stub.write_text("old"), 0);
    // The on-timer datum enters the history only at a tick, so the test polls for it.
    ASSERT_TRUE(eventually([&] { return !stub.history().empty(); }));
    ASSERT_EQ(stub.stop(), 0);
    // After a stop the history is gone, so see_history returns null.
    EXPECT_EQ(stub.see_history(5), nullptr);
    port = start(stub);
    ASSERT_NE(port, 0);
    Raw_client c = linked_info_client(stub, port, true);
    // 500 ms spans five periods of 0.1 s; a periodic datum kept across the restart would have been
    // sent in that time.
    EXPECT_TRUE(c.quiet_for(500ms)) << "the datum went with the stop";
    EXPECT_TRUE(stub.history().empty());
    ASSERT_EQ(stub.write_text("new"), 0);
    auto f = next_datum(c);
    ASSERT_TRUE(f);
    EXPECT_EQ(text_of(f->data), "new");
    ASSERT_EQ(stub.set_sync_model(c_model_on_post, 0), 0);
}

TEST_F(Information_test, LeavingTheTimerDoesNotWaitForThePeriod) {
    Info_stub stub;
    ASSERT_NE(start(stub), 0);
    // With a 10 s period, a switch that waited for the next tick could take up to 10 s, well past
    // the 5 s bound below.
    ASSERT_EQ(stub.set_sync_model(c_model_on_timer, 10.0), 0);
    EXPECT_EQ(Quon36::periodic_timer().scheduled(), 1u);
    auto began = Clock::now();
    within_deadline("set_sync_model", [&] { EXPECT_EQ(stub.set_sync_model(c_model_on_post, 0.0), 0); });
    EXPECT_LT(Clock::now() - began, 5s) << "it waited for the period";
    EXPECT_EQ(Quon36::periodic_timer().scheduled(), 0u);
}

TEST_F(Information_test, UnusableModelsAndPeriodsAreRefusedAndChangeNothing) {
    Info_stub stub;
    uint16_t port = start(stub);
    ASSERT_NE(port, 0);
    Raw_client c = linked_info_client(stub, port, true);
    struct Case {
        unsigned char model;
        double period;
    };
    // Models 2 and 255 are neither on post nor on timer; timer periods of zero, below zero,
    // infinite or NaN are unusable too. Each must be refused with not_support_code and leave no
    // schedule.
    Case const cases[] = {{2, 1.0}, {255, 1.0}, {c_model_on_timer, 0.0}, {c_model_on_timer, -1.0},
                          {c_model_on_timer, HUGE_VAL}, {c_model_on_timer, std::nan("")}};
    for (Case const& k : cases) {
        SCOPED_TRACE(std::to_string(k.model) + " " + std::to_string(k.period));
        EXPECT_EQ(stub.set_sync_model(k.model, k.period), err::not_support_code);
        EXPECT_EQ(Quon36::periodic_timer().scheduled(), 0u);
    }
    // After all the refusals the endpoint is still on post, which the datum's infinite timeout
    // word confirms.
    ASSERT_EQ(stub.write_text("still on post"), 0);
    auto f = next_datum(c);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->timeout_word(), c_word_infinite);
}

TEST_F(Information_test, TheProxysUnlinksAndTheLossAreReportedTheStubsAreNot) {
    Info_stub stub;
    uint16_t port = start(stub);
    ASSERT_NE(port, 0);
    struct Case {
        bool tcp;
        uint8_t unlink;
    };
    Case const cases[] = {{true, t_info_shutdown},
                          {true, t_delegate_info_shutdown},
                          {false, t_info_shutdown_udp},
                          {false, t_delegate_info_shutdown_udp}};
    for (Case const& k : cases) {
        SCOPED_TRACE(int(k.unlink));
        std::size_t before = stub.unlinks.size();
        Raw_client c = linked_info_client(stub, port, k.tcp);
        Frame_fields f = info_fields(k.unlink, 3);
        // The unlink frame carries error 0, which the recorded last_error must match.
        f.error = 0;
        ASSERT_TRUE(c.send(f));
        ASSERT_TRUE(stub.unlinks.wait_for(before + 1));
        auto u = stub.unlinks.items().back();
        EXPECT_EQ(u.from.port, c.local_port());
        // A code of 0 marks an unlink the proxy asked for; a lost connection below records
        // disconnected_tcp instead.
        EXPECT_EQ(u.from.code, 0);
        EXPECT_EQ(u.last_error, 0);
        EXPECT_TRUE(stub.tables_empty());
    }
    // The loss of a subscriber's connection.
    std::size_t before = stub.unlinks.size();
    {
        // A multicast-mode subscriber still has a TCP connection, and closing it counts as a loss.
        Raw_client c = linked_info_client(stub, port, false);
        c.close();
    }
    ASSERT_TRUE(stub.unlinks.wait_for(before + 1));
    EXPECT_EQ(stub.unlinks.items().back().from.code, err::disconnected_tcp);
    EXPECT_EQ(stub.unlinks.items().back().last_error, err::disconnected_tcp);
    EXPECT_TRUE(stub.tables_empty());

    // The stub's own unlink: 99 or 115 by mode, and no callback.
    Raw_client tcp = linked_info_client(stub, port, true);
    Raw_client udp = linked_info_client(stub, port, false);
    // The count is taken here so that the checks below show the stub's own unlinks added no
    // callback.
    before = stub.unlinks.size();
    stub.unlink(at(tcp));
    stub.unlink(at(udp));
    auto bye_tcp = tcp.next();
    auto bye_udp = udp.next();
    ASSERT_TRUE(bye_tcp);
    ASSERT_TRUE(bye_udp);
    EXPECT_EQ(bye_tcp->type(), t_info_disconnect);
    EXPECT_EQ(bye_udp->type(), t_info_disconnect_udp);
    EXPECT_TRUE(stub.tables_empty());
    stub.unlink(at(tcp)); // not linked: nothing
    // The proxy's unlink afterwards still reaches on_unlink: the first callback after the stub's.
    ASSERT_TRUE(tcp.send(info_fields(t_info_shutdown, 4)));
    ASSERT_TRUE(stub.unlinks.wait_for(before + 1));
    // Exactly one callback: the stub's two unlinks above added none.
    EXPECT_EQ(stub.unlinks.size(), before + 1);
    // The stub sends no reply to the proxy's unlink.
    EXPECT_TRUE(tcp.quiet_for(100ms));
}

TEST_F(Information_test, UnlinkAllSendsEachProxyItsModesDisconnectAndEmptiesTheTables) {
    Info_stub stub;
    uint16_t port = start(stub);
    ASSERT_NE(port, 0);
    Raw_udp member = group_member(port);
    Raw_client tcp = linked_info_client(stub, port, true);
    Raw_client udp = linked_info_client(stub, port, false);
    Raw_client udp2 = linked_info_client(stub, port, false);
    // unlink_all_proxy sends each linked proxy the disconnect type of its mode and empties the
    // tables, without calling on_unlink for anyone.
    stub.unlink_all_proxy();
    struct Case {
        Raw_client* c;
        uint8_t type;
    };
    for (Case k : {Case{&tcp, t_info_disconnect}, Case{&udp, t_info_disconnect_udp}, Case{&udp2, t_info_disconnect_udp}}) {
        auto f = k.c->next();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->head[0], 2);
        EXPECT_EQ(f->type(), k.type);
        EXPECT_EQ(f->code(), c_info_id);
        EXPECT_EQ(f->timeout_word(), c_word_infinite);
        EXPECT_EQ(f->error(), 0);
        EXPECT_EQ(f->data_size(), 0u);
        EXPECT_EQ(f->gate_port(), 0);
        // The number must be nonzero; its exact value is not checked.
        EXPECT_NE(f->msg_num(), 0);
    }
    EXPECT_TRUE(stub.tables_empty());
    EXPECT_EQ(stub.unlinks.size(), 0u);
    // With the tables empty, a write still enters the history but reaches nobody.
    ASSERT_EQ(stub.write_text("nobody"), 0);
    EXPECT_TRUE(group_quiet(member, 300ms));
    EXPECT_TRUE(tcp.quiet_for(100ms));
    EXPECT_EQ(stub.history(), (std::vector<std::string>{"nobody"}));
    stub.unlink_all_proxy(); // nothing linked: nothing
}

// A datum written past the end of its lent block is refused at post and never distributed; the
// block stays lent to its thread (another post is refused alike, another thread's get still
// waits) until a cancel, after which a clean one goes out.
TEST_F(Information_test, ABlockWrittenPastItsEndIsRefusedAndStaysLent) {
    Info_stub stub;
    uint16_t port = start(stub);
    ASSERT_NE(port, 0);
    Raw_client c = linked_info_client(stub, port, true);
    // An overrun of one byte and one of seven bytes must both be caught at post.
    for (unsigned overrun : {1u, 7u}) {
        SCOPED_TRACE("written " + std::to_string(overrun) + " past the end");
        auto* block = static_cast<char*>(stub.get(4));
        ASSERT_NE(block, nullptr);
        std::memset(block, 'x', 4 + overrun);
        EXPECT_EQ(stub.post(4), code::durty_memory);
        EXPECT_EQ(stub.post(2), code::durty_memory) << "the block stays lent, and stays unfit";
        // A second get from the thread that already holds a block returns null instead of waiting.
        EXPECT_EQ(stub.get(4), nullptr) << "still lent to this thread";
        std::atomic<bool> lent{false};
        std::thread other([&] {
            void* b = stub.get(3);
            lent = b != nullptr;
            if (b != nullptr) stub.cancel();
        });
        // After 100 ms the other thread must still be inside get, which shows a get waits while
        // the dirty block is lent.
        EXPECT_FALSE(eventually([&] { return lent.load(); }, 100ms)) << "another thread's get did not wait";
        // The cancel releases the dirty block, so the other thread's get returns a block, which
        // that thread cancels in turn.
        stub.cancel();
        other.join();
        EXPECT_TRUE(lent);
        // After the cancel this thread holds nothing, so post reports dont_get.
        EXPECT_EQ(stub.post(4), code::dont_get) << "the cancel released it";
    }
    EXPECT_TRUE(c.quiet_for(100ms)) << "a refused datum went out";
    EXPECT_TRUE(stub.history().empty());
    ASSERT_EQ(stub.write_text("fine"), 0);
    auto f = next_datum(c);
    ASSERT_TRUE(f);
    EXPECT_EQ(text_of(f->data), "fine");
}

TEST_F(Information_test, ComposingInALentBlockFollowsItsOwnerThread) {
    Info_stub stub;
    uint16_t port = start(stub);
    ASSERT_NE(port, 0);
    Raw_client c = linked_info_client(stub, port, true);
    // post with no block lent is refused, and a cancel with nothing lent does nothing.
    EXPECT_EQ(stub.post(1), code::dont_get) << "post without get";
    stub.cancel(); // nothing lent: nothing happens

    auto* block = static_cast<char*>(stub.get(4));
    ASSERT_NE(block, nullptr);
    std::memcpy(block, "abcd", 4);
    EXPECT_EQ(stub.get(4), nullptr) << "a second get on the same thread";
    // post cannot exceed the size that was got: 5 over a 4-byte block is too_big, and the block
    // stays lent, since post(3) then succeeds.
    EXPECT_EQ(stub.post(5), code::too_big);
    // The posted size, not the size that was got, sets the datum: 3 of the 4 bytes go out as
    // "abc".
    ASSERT_EQ(stub.post(3), 0);
    auto f = next_datum(c);
    ASSERT_TRUE(f);
    EXPECT_EQ(text_of(f->data), "abc");
    EXPECT_EQ(stub.post(3), code::dont_get) << "posted already";

    ASSERT_NE(stub.get(2), nullptr);
    stub.cancel();
    EXPECT_EQ(stub.post(2), code::dont_get);
    // write with a null buffer and a nonzero size is refused before anything is lent, while a null
    // buffer with size zero is accepted below as an empty datum.
    EXPECT_EQ(stub.write(nullptr, 3), err::object_is_not_exist);
    EXPECT_NE(stub.get(1), nullptr) << "the refused write lent nothing";
    stub.cancel();
    ASSERT_EQ(stub.write(nullptr, 0), 0);
    f = next_datum(c);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data_size(), 0u);
    EXPECT_TRUE(c.quiet_for(100ms)) << "refused and cancelled data went nowhere";

    // A second thread's get waits for this thread's post.
    ASSERT_NE(stub.get(8), nullptr);
    std::atomic<bool> lent{false};
    std::thread other([&] {
        void* b = stub.get(5);
        lent = b != nullptr;
        if (b != nullptr) {
            std::memcpy(b, "later", 5);
            EXPECT_EQ(stub.post(5), 0);
        }
    });
    EXPECT_FALSE(eventually([&] { return lent.load(); }, 200ms));
    ASSERT_EQ(stub.post(0), 0);
    other.join();
    EXPECT_TRUE(lent);
    auto first = next_datum(c);
    auto second = next_datum(c);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->data_size(), 0u);
    EXPECT_EQ(text_of(second->data), "later");
}

TEST_F(Information_test, AStoppedStubLendsNothingAndAStopTakesBackTheLentBlock) {
    Info_stub stub;
    // Every call on a stub that was never started is refused or ignored.
    EXPECT_EQ(stub.get(4), nullptr);
    EXPECT_EQ(stub.write_text("x"), err::is_not_created);
    EXPECT_EQ(stub.post(1), err::is_not_created);
    char buf[4];
    unsigned len = sizeof buf;
    EXPECT_EQ(stub.read(buf, &len), err::is_not_created);
    EXPECT_EQ(stub.see_history(3), nullptr);
    stub.unlink(Address(loopback(), 1)); // nothing
    stub.unlink_all_proxy();

    ASSERT_NE(start(stub), 0);
    ASSERT_EQ(stub.write_text("current"), 0);
    auto* block = static_cast<char*>(stub.get(64));
    ASSERT_NE(block, nullptr);
    // The stop ends the lending on the stub's side, so the following post reports is_not_created.
    ASSERT_EQ(stub.stop(), 0);
    std::memset(block, 'w', 64); // still the writer's
    EXPECT_EQ(stub.post(64), err::is_not_created);
    EXPECT_EQ(stub.post(64), err::is_not_created) << "released by the first post";
    ASSERT_NE(start(stub), 0);
    EXPECT_TRUE(stub.history().empty()) << "the history went with the stop";
    EXPECT_EQ(stub.read(buf, &len), code::empty_history);
    // A block lent before a stop and posted after the restart is refused and released.
    ASSERT_NE(stub.get(4), nullptr);
    ASSERT_EQ(stub.stop(), 0);
    ASSERT_NE(start(stub), 0);
    // A block lent before a stop counts as never gotten after the restart: post reports dont_get,
    // and a new get then succeeds.
    EXPECT_EQ(stub.post(4), code::dont_get);
    ASSERT_NE(stub.get(4), nullptr) << "the next get lends again";
    stub.cancel();
}

TEST_F(Information_test, TheHistoryKeepsItsSizeNewestFirstAndReadCopiesTheNewest) {
    Info_stub stub;
    ASSERT_NE(start(stub), 0);
    char buf[16] = {};
    unsigned len = sizeof buf;
    EXPECT_EQ(stub.read(buf, &len), code::empty_history);
    stub.set_history_size(3);
    for (char c = '1'; c <= '5'; ++c) ASSERT_EQ(stub.write_text(std::string("v") + c), 0);
    // Size 3 after five writes drops the two oldest and keeps v5, v4, v3, newest first; history(2)
    // returns just the two newest.
    EXPECT_EQ(stub.history(), (std::vector<std::string>{"v5", "v4", "v3"}));
    EXPECT_EQ(stub.history(2), (std::vector<std::string>{"v5", "v4"}));
    stub.set_history_size(1);
    EXPECT_EQ(stub.history().size(), 3u) << "trimmed only at the next distribution";
    ASSERT_EQ(stub.write_text("hello"), 0);
    EXPECT_EQ(stub.history(), (std::vector<std::string>{"hello"}));
    struct Case {
        unsigned room;
        int result;
        std::string copied;
    };
    // Room 16, or exactly 5, copies the whole datum; room 3 copies "hel" and reports boundout;
    // room 0 copies nothing. In every case len comes back as 5, the datum's full size.
    Case const cases[] = {{16, 0, "hello"}, {5, 0, "hello"}, {3, code::boundout, "hel"}, {0, code::boundout, ""}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.room);
        // Filling the buffer with dots shows that the byte just past what was copied is left
        // untouched.
        std::memset(buf, '.', sizeof buf);
        len = c.room;
        EXPECT_EQ(stub.read(buf, &len), c.result);
        EXPECT_EQ(len, 5u) << "the datum's size";
        EXPECT_EQ(std::string(buf, c.copied.size()), c.copied);
        EXPECT_EQ(buf[c.copied.size()], '.') << "nothing past what fits";
    }
    EXPECT_EQ(stub.read(nullptr, &len), err::object_is_not_exist);
    EXPECT_EQ(stub.read(buf, nullptr), err::object_is_not_exist);
    // With size 0 even the write just made is not kept, so read finds the history empty.
    stub.set_history_size(0);
    ASSERT_EQ(stub.write_text("gone"), 0);
    EXPECT_TRUE(stub.history().empty());
    len = sizeof buf;
    EXPECT_EQ(stub.read(buf, &len), code::empty_history);
}

// Header allocations on this thread fail while some are left to fail.
thread_local int t_header_failures = 0;
// Fails only allocations of exactly a Packet's size, taken here as header allocations, and only
// while the counter is positive. The counter is thread_local, so allocations on any other thread
// see zero and succeed.
bool fail_headers(unsigned size) {
    if (size != sizeof(Quon36::Packet) || t_header_failures == 0) return false;
    --t_header_failures;
    return true;
}

// Multicast copies try once for a header; TCP copies retry until they have one.
TEST_F(Information_test, WithoutHeaderBlocksMulticastCopiesAreSkippedAndTcpCopiesRetry) {
    Info_stub stub;
    uint16_t port = start(stub);
    ASSERT_NE(port, 0);
    Raw_udp member = group_member(port);
    Raw_client sub = linked_info_client(stub, port, false);
    Raw_client tcp = linked_info_client(stub, port, true);
    void* block = stub.get(4);
    ASSERT_NE(block, nullptr);
    std::memcpy(block, "skip", 4);
    // The multicast copy's one attempt, then the TCP copy's first.
    t_header_failures = 2;
    // The hook is set only around the post, so later allocations are not affected.
    Quon36::set_alloc_fault_hook(&fail_headers);
    EXPECT_EQ(stub.post(4), 0);
    Quon36::set_alloc_fault_hook(nullptr);
    // The counter at zero shows both failures were used up during the post, which still succeeded.
    EXPECT_EQ(t_header_failures, 0);
    t_header_failures = 0;
    auto f = next_datum(tcp);
    ASSERT_TRUE(f);
    EXPECT_EQ(text_of(f->data), "skip");
    EXPECT_TRUE(group_quiet(member, 300ms)) << "the multicast copy was skipped";
    ASSERT_EQ(stub.write_text("next"), 0);
    auto d = member.receive();
    ASSERT_TRUE(d);
    // The next write is number 2: the distribution whose multicast copy was skipped still used
    // number 1.
    EXPECT_EQ(head_msg_num(d->head()), 2) << "the skipped copy's distribution kept its number";
}

// Destroying the endpoint with links, a periodic schedule and history: nothing stays behind (the
// fixture checks threads, descriptors and blocks at shut-down).
TEST_F(Information_test, EndpointDestructionLeavesNothingBehind) {
    // The clients are declared outside the block so they outlive the stub, whose destructor runs
    // while links, a 0.05 s schedule and history all exist.
    Raw_client tcp, udp;
    {
        Info_stub stub;
        uint16_t port = start(stub);
        ASSERT_NE(port, 0);
        tcp = linked_info_client(stub, port, true);
        udp = linked_info_client(stub, port, false);
        stub.set_history_size(4);
        ASSERT_EQ(stub.set_sync_model(c_model_on_timer, 0.05), 0);
        ASSERT_EQ(stub.write_text("periodic"), 0);
        ASSERT_TRUE(next_datum(tcp));
    }
    // The destructor must have removed the periodic schedule.
    EXPECT_EQ(Quon36::periodic_timer().scheduled(), 0u);
}

// A base stub that counts connections and logs each disconnect into the same recorder the attached
// endpoint writes to, so the order of unlink and disconnect can be checked.
class Logging_base : public Quon36::Stub {
public:
    ~Logging_base() override { stop(); }
    void on_connect(Address) override { connects.add(1); }
    void on_disconnect(Address) override { log.add("disconnect"); }
    Recorder<int> connects;
    Recorder<std::string> log;
};

class Attached_information : public Quon36::Stub_information {
public:
    // The Stub part is built from base, and log refers to base's recorder, so base must outlive
    // this endpoint.
    Attached_information(Logging_base& base, uint16_t id)
        : Quon36::Stub(base), Quon36::Stub_information(id, base), log(base.log) {}
    ~Attached_information() override { stop(); }
    void on_unlink(Address, int error) override { log.add("information " + std::to_string(error)); }
    Recorder<std::string>& log;
};

// Endpoints go before the base stub they are attached to.
struct Attached_kinds {
    // base is declared first, so it is built before information, which needs it, and destroyed
    // after it.
    Attached_kinds() : information(base, c_info_id) {}
    Logging_base base;
    Attached_information information;
};

TEST_F(Information_test, AnAttachedEndpointDistributesAndALossEndsItsLinkBeforeTheDisconnect) {
    Attached_kinds stub;
    uint16_t port = start(stub.base);
    ASSERT_NE(port, 0);
    Raw_client client = Raw_client::connect(port);
    ASSERT_TRUE(stub.base.connects.wait_for(1));
    // The link request arrives on the base stub's port and is answered in the delegate type by the
    // attached endpoint.
    auto reply = info_link(client, t_delegate_info_connect);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type(), t_delegate_info_connect_return);
    ASSERT_EQ(stub.information.write("abc", 3), 0);
    auto f = next_datum(client);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type(), t_info_sync);
    // Dropping the connection must log the endpoint's unlink with disconnected_tcp before the base
    // stub's disconnect.
    client.reset();
    ASSERT_TRUE(stub.base.log.wait_for(2));
    EXPECT_EQ(stub.base.log.items(),
              (std::vector<std::string>{"information " + std::to_string(err::disconnected_tcp), "disconnect"}));
}

} // namespace
} // namespace stub_test
