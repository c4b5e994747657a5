// The library's information proxy against a raw stub: the bytes of its link messages in both
// transports, the data it keeps by the transport of its link, its history, the ways a link ends,
// and the multicast membership each link holds exactly as long as it lasts.
#include "tests/SDK/Proxy/information_proxy.h"

#include <cerrno>
#include <fstream>
#include <memory>

#include "core/header.h"
#include "core/memory.h"

namespace proxy_information_test {
namespace {

using namespace proxy_information_support;

// Holds nothing of its own, so every test below runs on the shared setup of Information_test.
class Proxy_information_test : public Information_test {};

// One row per way of asking for a link. It gives the transport (tcp true, otherwise multicast) and
// whether the answer comes by callback (delegated) or by a promise the caller awaits. It also
// gives the four message types expected on the wire for that combination: the request, the stub's
// acceptance, its refusal and the proxy's unlink.
struct Transport {
    char const* name;
    bool tcp;
    bool delegated;
    uint8_t request, accept, refuse, unlink;
};

// The four rows cover every pairing of awaited or delegated with TCP or multicast, and tests that
// need only one side skip rows by c.tcp or c.delegated. The unlink type depends only on the
// transport: both TCP rows use t_shutdown, both multicast rows t_shutdown_udp.
Transport const c_transports[] = {
    {"awaited_tcp", true, false, t_connect, t_connect_return, t_connect_error_return, t_shutdown},
    {"awaited_multicast", false, false, t_connect_udp, t_connect_udp_return, t_connect_udp_error_return,
     t_shutdown_udp},
    {"delegated_tcp", true, true, t_delegate_connect, t_delegate_connect_return, t_delegate_connect_error_return,
     t_shutdown},
    {"delegated_multicast", false, true, t_delegate_connect_udp, t_delegate_connect_udp_return,
     t_delegate_connect_udp_error_return, t_shutdown_udp},
};

// Asks for a link in the case's form and returns the request the stub received, checked field by
// field; the promise of an awaited form goes to *promise.
std::optional<Frame> ask(Raw_stub& stub, Info_proxy& proxy, Transport const& c, Quon36::Promise** promise,
                         unsigned short* n) {
    // A delegated request returns a status and writes to *n the message number its frame must
    // carry. An awaited one returns a promise for await_link_return. promise may be null when only
    // delegated rows run, as in the busy test.
    if (c.delegated)
        EXPECT_EQ(proxy.delegate_link(n, c.tcp, 10.0), 0);
    else
        *promise = proxy.async_link(c.tcp, 10.0);
    // If the request never reaches the stub, the empty optional goes back and callers ASSERT on it
    // before reading any field.
    auto asked = stub.next();
    if (!asked) {
        ADD_FAILURE() << "no link request";
        return asked;
    }
    // Every link request must carry version byte 2, the stub's gate port and the time-out word of
    // the 10.0 s passed above. It must also carry the information endpoint's code, no error and no
    // payload.
    EXPECT_EQ(asked->head[0], 2) << "version";
    EXPECT_EQ(asked->type(), c.request);
    EXPECT_EQ(asked->gate_port(), c_raw_stub_gate);
    EXPECT_EQ(asked->timeout_word(), c_word_10s);
    EXPECT_EQ(asked->code(), c_info_id);
    EXPECT_EQ(asked->error(), 0);
    EXPECT_EQ(asked->data_size(), 0u);
    // Only the delegated form gives its message number to the application, so only there can the
    // frame's number be matched against it.
    if (c.delegated) {
        EXPECT_EQ(asked->msg_num(), *n);
    }
    return asked;
}

// All four transports run on one stub connection in turn, and each pass links, checks the linked
// state, unlinks twice and checks the one unlink frame. A stray frame left by one pass would
// therefore show up as the wrong frame in the next.
TEST_F(Proxy_information_test, LinksOfBothTransportsAndTheirUnlinksGoOutAsBuilt) {
    raw_wire::Raw_site site("infowire");
    Info_proxy proxy;
    Raw_stub stub = connect(site, proxy);
    ASSERT_TRUE(stub.ok());
    uint16_t port = site.listener.port();
    // proxy.replies accumulates over the whole test and wait_for takes a total, so the expected
    // count is kept here across passes.
    std::size_t delegated_replies = 0;
    for (Transport const& c : c_transports) {
        SCOPED_TRACE(c.name);
        Quon36::Promise* promise = nullptr;
        unsigned short n = 0;
        auto asked = ask(stub, proxy, c, &promise, &n);
        ASSERT_TRUE(asked);
        ASSERT_TRUE(stub.answer_information_link(*asked));
        // Delegated links report through the replies recorder, with the request's number and
        // result 0. Awaited links report through the return value of await_link_return.
        if (c.delegated) {
            ASSERT_TRUE(proxy.replies.wait_for(++delegated_replies));
            EXPECT_EQ(proxy.replies.items().back().msg_num, n);
            EXPECT_EQ(proxy.replies.items().back().result, 0);
        } else {
            ASSERT_EQ(proxy.await_link_return(promise, nullptr), 0);
        }
        EXPECT_TRUE(proxy.is_linked());
        // Memberships are counted on the stub's listener port: a multicast link holds exactly one,
        // a TCP link none.
        EXPECT_EQ(members(port), c.tcp ? 0u : 1u) << "joined with the stub as source";
        // Linked with no data yet, see_history gives an empty snapshot. When unlinked it gives a
        // single "null" entry instead, as the refusal test shows.
        EXPECT_EQ(values_of(proxy.see_history(5)), std::vector<std::string>{}) << "linked: a snapshot, empty";
        // A second request while linked is rejected at once and sends no frame, which is why the
        // next stub.next below yields the unlink.
        EXPECT_EQ(proxy.delegate_link(&n, c.tcp, 10.0), code::already_connected);

        // Unlinked twice: one message, of the link's transport, the core's next number, no budget.
        proxy.unlink();
        // The second unlink must do nothing. The frame checks below and the request after the loop
        // show that one frame went out per pass.
        proxy.unlink();
        EXPECT_FALSE(proxy.is_linked());
        EXPECT_EQ(members(port), 0u) << "the group was not left";
        auto bye = stub.next();
        ASSERT_TRUE(bye);
        EXPECT_EQ(bye->head[0], 2);
        EXPECT_EQ(bye->type(), c.unlink);
        EXPECT_EQ(bye->gate_port(), c_raw_stub_gate);
        EXPECT_EQ(bye->timeout_word(), c_word_infinite);
        EXPECT_EQ(bye->code(), c_info_id);
        // The unlink takes the number after the request's, wrapping as uint16_t: a request
        // numbered 65535 would be followed by 0.
        EXPECT_EQ(bye->msg_num(), static_cast<uint16_t>(asked->msg_num() + 1));
        EXPECT_EQ(bye->error(), 0);
        EXPECT_EQ(bye->data_size(), 0u);
    }
    // The second unlink sent nothing: the next frame is this request.
    unsigned short n = 0;
    // Had either second unlink sent a frame, stub.next would return it instead of this
    // t_delegate_connect.
    ASSERT_EQ(proxy.delegate_link(&n, true, 10.0), 0);
    auto next = stub.next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->type(), t_delegate_connect);
    // unlinks records on_unlink calls. Ending the link from the application side must not call it,
    // unlike an unlink from the stub or a lost connection.
    EXPECT_EQ(proxy.unlinks.size(), 0u) << "the proxy's own unlink calls nothing";
}

// The stub refuses each request with code 9. Either route must hand that code back unchanged, and
// the proxy must stay unlinked without a membership.
TEST_F(Proxy_information_test, ARefusedLinkReportsTheStubsCodeAndJoinsNothing) {
    raw_wire::Raw_site site("inforefuse");
    Info_proxy proxy;
    Raw_stub stub = connect(site, proxy);
    ASSERT_TRUE(stub.ok());
    std::size_t replies = 0;
    for (Transport const& c : c_transports) {
        SCOPED_TRACE(c.name);
        Quon36::Promise* promise = nullptr;
        unsigned short n = 0;
        auto asked = ask(stub, proxy, c, &promise, &n);
        ASSERT_TRUE(asked);
        ASSERT_TRUE(stub.answer_information_link(*asked, 9));
        if (c.delegated) {
            ASSERT_TRUE(proxy.replies.wait_for(++replies));
            EXPECT_EQ(proxy.replies.items().back().msg_num, n);
            EXPECT_EQ(proxy.replies.items().back().result, 9);
        } else {
            EXPECT_EQ(proxy.await_link_return(promise, nullptr), 9);
        }
        EXPECT_FALSE(proxy.is_linked());
        EXPECT_EQ(members(site.listener.port()), 0u);
        // After a refusal the history reads as a single "null", the same as for a proxy that never
        // linked.
        EXPECT_EQ(values_of(proxy.see_history(5)), std::vector<std::string>{"null"});
    }
}

// A datum's time-out tells the model: infinite on post, else the period plus a microsecond a byte.
TEST_F(Proxy_information_test, DataAreKeptByTheTransportOfTheLink) {
    raw_wire::Raw_site site("infomode");
    Info_proxy proxy;
    // Passing true makes the first link TCP, so the first half of the test runs in TCP mode.
    Raw_stub stub = connect_linked(site, proxy, true);
    ASSERT_TRUE(stub.ok());
    uint16_t port = site.listener.port();
    // The periodic time-out is 0.5 s plus 1 µs for each of the 1000 bytes sent with it, 0.501 s in
    // all. period is that value after a round trip through the word encoding, so seen[1].period is
    // compared with what the word can hold rather than with 0.501 exactly.
    uint16_t const periodic = Quon36::Packet_time(0.5 + 1000 / 1000000.0).get_word();
    double const period = Quon36::Packet_time(0.5 + 1000 / 1000000.0).get_time();

    // TCP mode: 101 in, 118 out (it follows the 101 on the connection, ahead of the marker).
    ASSERT_TRUE(stub.send(datum(t_sync, 1, bytes("one"))));
    // Sent with the periodic word, this datum must reach on_sync as model 1 with the decoded
    // period.
    ASSERT_TRUE(stub.send(datum(t_sync, 2, std::vector<uint8_t>(1000, 'p'), periodic)));
    // A t_udp datum on a TCP link is dropped, so four sends give three syncs, and seen[2] is the
    // empty datum sent fourth.
    ASSERT_TRUE(stub.send(datum(t_udp, 3, bytes("not for tcp"))));
    ASSERT_TRUE(stub.send(datum(t_sync, 4, {})));
    // Frames on the stub connection are handled in order, so once the fourth has arrived the
    // dropped datum has already been handled.
    ASSERT_TRUE(proxy.syncs.wait_for(3));
    auto seen = proxy.syncs.items();
    EXPECT_EQ(seen[0].model, 0);
    EXPECT_EQ(seen[0].period, c_infinite_period);
    EXPECT_EQ(seen[0].data, bytes("one"));
    EXPECT_EQ(seen[1].model, 1);
    EXPECT_EQ(seen[1].period, period);
    EXPECT_EQ(seen[1].data.size(), 1000u);
    EXPECT_TRUE(seen[2].null) << "a datum without data";
    EXPECT_EQ(members(port), 0u) << "a TCP link joins nothing";

    // Multicast mode: 118 by UDP and, too large for a datagram, by TCP; 101 out.
    proxy.unlink();
    auto bye = stub.next();
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->type(), t_shutdown);
    ASSERT_TRUE(link(stub, proxy, false));
    ASSERT_EQ(members(port), 1u);
    // Stub_sender sends datagrams to the group on the listener port, the path the data take in
    // multicast mode.
    Stub_sender sender(port);
    ASSERT_TRUE(sender.ok());
    ASSERT_TRUE(sender.send(datum(t_udp, 5, bytes("by the group"))));
    ASSERT_TRUE(proxy.syncs.wait_for(4)) << "the group's datum did not arrive";
    // A t_sync on a multicast link is dropped, so the count moves to five only with the large
    // t_udp datum that follows.
    ASSERT_TRUE(stub.send(datum(t_sync, 6, bytes("not for multicast"))));
    // 60001 bytes do not fit in one datagram, so the stub sends this datum over TCP. With the
    // periodic word it must still arrive as model 1 with every byte.
    std::vector<uint8_t> large(60001, 'L');
    ASSERT_TRUE(stub.send(datum(t_udp, 7, large, periodic)));
    ASSERT_TRUE(proxy.syncs.wait_for(5));
    ASSERT_TRUE(sender.send(datum(t_udp, 8, {})));
    ASSERT_TRUE(proxy.syncs.wait_for(6));
    seen = proxy.syncs.items();
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[3].data, bytes("by the group"));
    EXPECT_EQ(seen[3].model, 0);
    EXPECT_EQ(seen[4].data, large) << "the 118 by TCP";
    EXPECT_EQ(seen[4].model, 1);
    EXPECT_TRUE(seen[5].null);
    // Data of another endpoint's group are not this endpoint's.
    EXPECT_EQ(raw_wire::source_memberships(group_of(port, c_info_id + 1), stub_ip()), 0u);
}

// Covers read and see_history on an idle proxy, the history's size limit, switching on_sync off,
// read's truncation rules and a history of size 0.
TEST_F(Proxy_information_test, TheHistoryKeepsItsSizeAndReadCopiesTheNewest) {
    Info_proxy idle;
    char buf[16] = {};
    unsigned len = sizeof buf;
    // Before start there is nothing to read from, so read reports is_not_created while the history
    // still reads "null".
    EXPECT_EQ(idle.read(buf, &len), err::is_not_created) << "not started";
    EXPECT_EQ(values_of(idle.see_history(5)), std::vector<std::string>{"null"});

    raw_wire::Raw_site site("infohist");
    Info_proxy proxy;
    Raw_stub stub = connect_linked(site, proxy, true);
    ASSERT_TRUE(stub.ok());
    // Linked but with no data yet, read reports empty_history.
    EXPECT_EQ(proxy.read(buf, &len), code::empty_history);
    // With size 3 and five data only the newest three stay, newest first, and see_history(n)
    // returns at most n of them.
    proxy.set_history_size(3);
    for (uint16_t i = 1; i <= 5; ++i) ASSERT_TRUE(stub.send(datum(t_sync, i, bytes("v" + std::to_string(i)))));
    ASSERT_TRUE(proxy.syncs.wait_for(5));
    EXPECT_EQ(values_of(proxy.see_history(10)), (std::vector<std::string>{"v5", "v4", "v3"}));
    EXPECT_EQ(values_of(proxy.see_history(2)), (std::vector<std::string>{"v5", "v4"}));
    // Shrinking the size trims nothing at once; the three entries stay until the next datum
    // arrives.
    proxy.set_history_size(1);
    EXPECT_EQ(values_of(proxy.see_history(10)).size(), 3u) << "trimmed only at the next datum";

    // Without on_sync the data still enter the history.
    proxy.set_sync(false);
    // With on_sync off there is no callback to wait on, so the history is polled. It must end up
    // holding only "hello", which shows that the size of 1 set above took effect with this datum.
    ASSERT_TRUE(stub.send(datum(t_sync, 6, bytes("hello"))));
    EXPECT_TRUE(raw_wire::eventually([&] { return values_of(proxy.see_history(10)) == std::vector<std::string>{"hello"}; }));
    proxy.set_sync(true);
    ASSERT_TRUE(stub.send(datum(t_sync, 7, bytes("hello!"))));
    ASSERT_TRUE(proxy.syncs.wait_for(6));
    // Seven data but six syncs: only the datum sent while on_sync was off is missing.
    EXPECT_EQ(proxy.syncs.size(), 6u) << "on_sync ran while off";
    EXPECT_EQ(proxy.syncs.items().back().data, bytes("hello!"));

    // Each case gives read's room in *len, the expected result and what must land in buf. For the
    // 6-byte "hello!", room 16 or 6 copies it all and returns 0. Room 3 copies "hel" and returns
    // boundout, and room 0 copies nothing and returns boundout. In every case len comes back as 6.
    struct Case {
        unsigned room;
        int result;
        std::string copied;
    };
    Case const cases[] = {{16, 0, "hello!"}, {6, 0, "hello!"}, {3, code::boundout, "hel"}, {0, code::boundout, ""}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.room);
        // Filling buf with '.' first lets the check below catch any byte written past the copied
        // prefix.
        std::memset(buf, '.', sizeof buf);
        len = c.room;
        EXPECT_EQ(proxy.read(buf, &len), c.result);
        EXPECT_EQ(len, 6u) << "the datum's size";
        EXPECT_EQ(std::string(buf, c.copied.size()), c.copied);
        EXPECT_EQ(buf[c.copied.size()], '.') << "nothing past what fits";
    }
    // A null buffer or a null length is rejected with object_is_not_exist.
    EXPECT_EQ(proxy.read(nullptr, &len), err::object_is_not_exist);
    EXPECT_EQ(proxy.read(buf, nullptr), err::object_is_not_exist);

    // With size 0 the datum still reaches on_sync but is kept nowhere, so read finds the history
    // empty.
    proxy.set_history_size(0);
    ASSERT_TRUE(stub.send(datum(t_sync, 8, bytes("kept nowhere"))));
    ASSERT_TRUE(proxy.syncs.wait_for(7));
    len = sizeof buf;
    EXPECT_EQ(proxy.read(buf, &len), code::empty_history);
}

// One case of the stub ending a link: the transport to link with and the message type the stub
// sends to end it.
struct Stub_unlink {
    char const* name;
    bool tcp;
    uint8_t type;
};

// Sent twice: the second finds nothing to end. Afterwards nothing of the link is left.
TEST_F(Proxy_information_test, TheStubsUnlinkEndsTheLinkOnceAndLeavesTheGroup) {
    // t_disconnect ends the TCP link and t_disconnect_udp the multicast one. Both cases run in
    // turn on one connection, so the counters carry over between them.
    Stub_unlink const cases[] = {{"tcp", true, t_disconnect}, {"multicast", false, t_disconnect_udp}};
    raw_wire::Raw_site site("infoend");
    Info_proxy proxy;
    Raw_stub stub = connect(site, proxy);
    ASSERT_TRUE(stub.ok());
    uint16_t port = site.listener.port();
    Stub_sender sender(port);
    ASSERT_TRUE(sender.ok());
    // The recorders accumulate over both cases and wait_for takes totals, so running totals are
    // kept here.
    std::size_t ends = 0, syncs = 0, replies = 0;
    for (Stub_unlink const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(link(stub, proxy, c.tcp));
        // Data come by the link's transport: over the stub connection for TCP, by datagram for
        // multicast.
        ASSERT_TRUE(c.tcp ? stub.send(datum(t_sync, 1, bytes("x"))) : sender.send(datum(t_udp, 1, bytes("x"))));
        ASSERT_TRUE(proxy.syncs.wait_for(++syncs));
        ASSERT_EQ(values_of(proxy.see_history(5)).size(), 1u);

        // Two unlinks in a row, numbered 1 and 2. Only the first may end the link and call
        // on_unlink, which must get code 0.
        ASSERT_TRUE(stub.send(from_stub(c.type, 1)));
        ASSERT_TRUE(stub.send(from_stub(c.type, 2)));
        ASSERT_TRUE(proxy.unlinks.wait_for(++ends));
        EXPECT_EQ(proxy.unlinks.items().back(), 0);
        EXPECT_FALSE(proxy.is_linked());
        EXPECT_EQ(members(port), 0u) << "the group was not left";
        // The stub's unlink clears the history rather than keeping it, so it reads "null" and read
        // reports empty_history.
        EXPECT_EQ(values_of(proxy.see_history(5)), std::vector<std::string>{"null"});
        char buf[4];
        unsigned len = sizeof buf;
        EXPECT_EQ(proxy.read(buf, &len), code::empty_history);
        // Data come to nothing now. A refused delegated link runs in the endpoint's queue behind
        // them and the second unlink.
        ASSERT_TRUE(sender.send(datum(t_udp, 2, bytes("late"))));
        ASSERT_TRUE(stub.send(datum(c.tcp ? t_sync : t_udp, 3, bytes("late too"))));
        unsigned short n = 0;
        ASSERT_EQ(proxy.delegate_link(&n, c.tcp, 10.0), 0);
        auto marker = stub.next();
        ASSERT_TRUE(marker);
        ASSERT_TRUE(stub.answer_information_link(*marker, 7));
        ASSERT_TRUE(proxy.replies.wait_for(++replies));
        // Equal counts show that the second t_disconnect and both late data had no effect.
        EXPECT_EQ(proxy.unlinks.size(), ends) << "the second unlink ended something";
        EXPECT_EQ(proxy.syncs.size(), syncs) << "a datum reached the unlinked endpoint";
    }
}

// Closing the stub's connection ends the link in either transport. on_disconnect and on_unlink
// both run, on_unlink with disconnected_tcp, and the multicast membership goes.
TEST_F(Proxy_information_test, TheLossOfTheConnectionEndsTheLinkWithItsCode) {
    for (bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "multicast");
        raw_wire::Raw_site site(tcp ? "infolosstcp" : "infolossudp");
        Info_proxy proxy;
        Raw_stub stub = connect_linked(site, proxy, tcp);
        ASSERT_TRUE(stub.ok());
        EXPECT_EQ(members(site.listener.port()), tcp ? 0u : 1u);
        stub.peer().close();
        ASSERT_TRUE(proxy.disconnects.wait_for(1));
        ASSERT_TRUE(proxy.unlinks.wait_for(1));
        EXPECT_EQ(proxy.unlinks.items()[0], err::disconnected_tcp);
        EXPECT_EQ(members(site.listener.port()), 0u);
        EXPECT_FALSE(proxy.is_linked());
        // A stop after the loss must not report the end of the link again, so unlinks stays at
        // one.
        ASSERT_EQ(proxy.stop(), 0);
        EXPECT_EQ(proxy.unlinks.size(), 1u);
    }
}

// Once stopped, unlink sends and calls nothing, read reports is_not_created, and the history reads
// "null".
TEST_F(Proxy_information_test, UnlinkOnAStoppedProxyDoesNothing) {
    raw_wire::Raw_site site("infostop");
    Info_proxy proxy;
    Raw_stub stub = connect_linked(site, proxy, false);
    ASSERT_TRUE(stub.ok());
    ASSERT_EQ(members(site.listener.port()), 1u);
    ASSERT_EQ(proxy.stop(), 0);
    EXPECT_EQ(members(site.listener.port()), 0u) << "the stop left the group joined";
    EXPECT_FALSE(proxy.is_linked());
    // Runs under a 5 s deadline, so a hang in unlink on a stopped proxy fails the test instead of
    // blocking it.
    raw_wire::within_deadline("unlink", [&] { proxy.unlink(); }, std::chrono::seconds(5));
    auto f = stub.next();
    // The type, or -1, is streamed only to name an unexpected frame in the failure message.
    EXPECT_FALSE(f) << "a frame of type " << (f ? int(f->type()) : -1) << " after the stop";
    EXPECT_EQ(proxy.unlinks.size(), 0u);
    char buf[4];
    unsigned len = sizeof buf;
    EXPECT_EQ(proxy.read(buf, &len), err::is_not_created);
    EXPECT_EQ(values_of(proxy.see_history(1)), std::vector<std::string>{"null"});
}

// The socket of the stub's port holds as many groups as the host allows: the endpoint's join
// fails, and the link must not stand while the stub believes in it.
TEST_F(Proxy_information_test, AFailedJoinIsReportedAndTheStubIsToldByAnUnlink) {
    raw_wire::Raw_site site("infonojoin");
    Info_proxy proxy;
    Raw_stub stub = connect(site, proxy);
    ASSERT_TRUE(stub.ok());
    uint16_t port = site.listener.port();
    std::vector<unsigned> fillers;
    int refused = 0;
    for (unsigned i = 1; i <= 250 && refused == 0; ++i) {
        unsigned group = ::inet_addr(("232.251.7." + std::to_string(i)).c_str());
        refused = Quon36::add_membership(group, raw_wire::loopback(), stub_ip(), port);
        if (refused == 0) fillers.push_back(group);
    }
    // The refusal must be ENOBUFS, so that the endpoint's own join below fails for the same
    // reason.
    ASSERT_EQ(refused, ENOBUFS) << "the socket took " << fillers.size() << " groups";

    std::size_t replies = 0;
    for (Transport const& c : c_transports) {
        // Only multicast rows join a group, so the TCP rows are skipped.
        if (c.tcp) continue;
        SCOPED_TRACE(c.name);
        Quon36::Promise* promise = nullptr;
        unsigned short n = 0;
        auto asked = ask(stub, proxy, c, &promise, &n);
        ASSERT_TRUE(asked);
        ASSERT_TRUE(stub.answer_information_link(*asked));
        if (c.delegated) {
            ASSERT_TRUE(proxy.replies.wait_for(++replies));
            EXPECT_EQ(proxy.replies.items().back().msg_num, n);
            // The stub accepted, yet the failed join turns the result into not_support_code by
            // either route.
            EXPECT_EQ(proxy.replies.items().back().result, code::not_support_code);
        } else {
            EXPECT_EQ(proxy.await_link_return(promise, nullptr), code::not_support_code);
        }
        EXPECT_FALSE(proxy.is_linked());
        EXPECT_EQ(values_of(proxy.see_history(1)), std::vector<std::string>{"null"});
        // Since the stub believes the link stands, the proxy must send it a t_shutdown_udp with an
        // infinite time-out on the information endpoint.
        auto bye = stub.next();
        ASSERT_TRUE(bye) << "the stub was not told";
        EXPECT_EQ(bye->type(), t_shutdown_udp);
        EXPECT_EQ(bye->timeout_word(), c_word_infinite);
        EXPECT_EQ(bye->code(), c_info_id);
    }
    // These ends are the proxy's own doing, so on_unlink is never called.
    EXPECT_EQ(proxy.unlinks.size(), 0u);
    EXPECT_EQ(members(port), 0u);
    // Dropping every filler group frees room, so a new multicast link can join again.
    for (unsigned group : fillers) EXPECT_EQ(Quon36::drop_membership(group, raw_wire::loopback(), stub_ip(), port), 0);
    ASSERT_TRUE(link(stub, proxy, false)) << "with room again";
    EXPECT_EQ(members(port), 1u);
}

// A stub too busy for the request: asked again in the transport of the refused request, and the
// application hears only of the final answer.
TEST_F(Proxy_information_test, ADelegatedLinkRefusedAsBusyIsAskedAgainInItsTransport) {
    raw_wire::Raw_site site("infobusy");
    Info_proxy proxy;
    Raw_stub stub = connect(site, proxy);
    ASSERT_TRUE(stub.ok());
    uint16_t port = site.listener.port();
    std::size_t replies = 0;
    for (Transport const& c : c_transports) {
        if (!c.delegated) continue;
        SCOPED_TRACE(c.name);
        unsigned short n = 0;
        // nullptr for the promise is fine here: only delegated rows run, and ask writes the
        // promise only for awaited ones.
        auto asked = ask(stub, proxy, c, nullptr, &n);
        ASSERT_TRUE(asked);
        // The stub refuses with busy. The proxy must not pass that on but ask again.
        ASSERT_TRUE(stub.answer_information_link(*asked, code::busy));
        auto again = stub.next();
        ASSERT_TRUE(again);
        // The retry uses the same request type as the refused one and a new message number.
        EXPECT_EQ(again->type(), c.request) << "another transport";
        EXPECT_NE(again->msg_num(), asked->msg_num());
        // The retry's time-out word must decode to more than 5 s and at most 10 s, what is left of
        // the original 10 s.
        Quon36::Packet_time left;
        left.set_word(again->timeout_word());
        EXPECT_LE(left.get_time(), 10.0) << "the remaining budget, not a new one";
        EXPECT_GT(left.get_time(), 5.0);
        ASSERT_TRUE(stub.answer_information_link(*again));
        ASSERT_TRUE(proxy.replies.wait_for(++replies));
        // One reply per case means the busy refusal stayed inside the proxy. The reply carries the
        // retry's number.
        EXPECT_EQ(proxy.replies.size(), replies) << "the busy refusal was reported";
        EXPECT_EQ(proxy.replies.items().back().msg_num, again->msg_num());
        EXPECT_EQ(proxy.replies.items().back().result, 0);
        EXPECT_TRUE(proxy.is_linked());
        EXPECT_EQ(members(port), c.tcp ? 0u : 1u);
        proxy.unlink();
        auto bye = stub.next();
        ASSERT_TRUE(bye);
        EXPECT_EQ(bye->type(), c.unlink);
    }
}

// Afterwards the live blocks must return to the count before plus one, the receive block of the
// UDP socket, so the data, the history and the link's blocks all go with the proxy.
TEST_F(Proxy_information_test, ReceivedDataAndTheLinksBlocksGoWithTheProxy) {
    // What stays after the proxy: the UDP socket of the stub's port keeps its receive block until
    // shut-down.
    std::size_t const before = Quon36::gp_memory->get_live_blocks() + 1;
    {
        raw_wire::Raw_site site("infobase");
        Info_proxy proxy;
        Raw_stub stub = connect_linked(site, proxy, false);
        ASSERT_TRUE(stub.ok());
        proxy.set_history_size(5);
        Stub_sender sender(site.listener.port());
        ASSERT_TRUE(sender.send(datum(t_udp, 1, bytes("kept"))));
        // 70000 bytes cannot be a datagram, so this datum comes over the TCP connection. With the
        // group's datum it makes two held entries.
        ASSERT_TRUE(stub.send(datum(t_udp, 2, std::vector<uint8_t>(70000, 'k'))));
        ASSERT_TRUE(proxy.syncs.wait_for(2));
        // held is destroyed at the closing brace along with the proxy, so its blocks are covered
        // by the count checked after.
        Quon36::History held(proxy.see_history(5));
        EXPECT_EQ(held.size(), 2u);
    }
    EXPECT_TRUE(raw_wire::eventually([&] { return Quon36::gp_memory->get_live_blocks() == before; }))
        << Quon36::gp_memory->get_live_blocks() << " live, " << before << " expected";
}

// A plain proxy that counts on_connect. Its destructor stops it before the recorder goes.
class Counting_proxy : public Quon36::Proxy {
public:
    ~Counting_proxy() override { stop(); }
    void on_connect() override { connects.add(1); }
    Recorder<int> connects;
};

// Naming Quon36::Proxy in the initializer list is allowed only because it is a virtual base, so
// this object's proxy part is built from base. The information part for c_info_id is built from
// base as well.
class Attached_info : public Quon36::Proxy_information {
public:
    explicit Attached_info(Quon36::Proxy const& base) : Quon36::Proxy(base), Quon36::Proxy_information(c_info_id, base) {}
};

// The stub port's socket is held by the test too, so only the endpoint can leave the group.
TEST_F(Proxy_information_test, EveryForcedEndLeavesTheGroupWhileTheSocketStays) {
    // Three ways to end a multicast link by force: stop the endpoint, destroy it, or destroy an
    // information part attached to a separate proxy. Each must leave the group and send no unlink.
    enum class Way { stop, destroy_endpoint, destroy_attached };
    struct Case {
        char const* name;
        Way way;
    };
    Case const cases[] = {{"stop", Way::stop}, {"destroy_endpoint", Way::destroy_endpoint},
                          {"destroy_attached", Way::destroy_attached}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate site for each case, named by the number of its way.
        raw_wire::Raw_site site(std::string("infoforce") + std::to_string(static_cast<int>(c.way)));
        uint16_t port = site.listener.port();
        // The test opens its own UDP socket on the stub's port, so the socket outlives the
        // endpoint and the count drops only if the endpoint leaves the group itself.
        ASSERT_EQ(Quon36::add_udp(Quon36::Address(0, port)), 0);
        unsigned group = group_of(port, c_info_id);
        Counting_proxy base;
        std::unique_ptr<Attached_info> attached;
        std::unique_ptr<Info_proxy> own;
        Raw_stub stub;
        // In the attached case the stub is linked through base, and the information link is then
        // asked for through the attached object as an awaited multicast request.
        if (c.way == Way::destroy_attached) {
            attached = std::make_unique<Attached_info>(base);
            stub = raw_wire::link_raw_stub(site, base, "infop", udp_port_);
            ASSERT_TRUE(base.connects.wait_for(1));
            Quon36::Promise* promise = attached->async_link(false, 10.0);
            auto asked = stub.next();
            ASSERT_TRUE(asked);
            ASSERT_EQ(asked->type(), t_connect_udp);
            ASSERT_TRUE(stub.answer_information_link(*asked));
            ASSERT_EQ(attached->await_link_return(promise, nullptr), 0);
        } else {
            own = std::make_unique<Info_proxy>();
            stub = connect_linked(site, *own, false);
        }
        ASSERT_TRUE(stub.ok());
        ASSERT_EQ(members(port), 1u);
        if (c.way == Way::stop)
            ASSERT_EQ(own->stop(), 0);
        else if (c.way == Way::destroy_endpoint)
            own.reset();
        else
            attached.reset();
        EXPECT_EQ(members(port), 0u) << "joined after the end of the link";
        EXPECT_EQ(Quon36::membership_holders(group, raw_wire::loopback(), stub_ip(), port), 0u);
        // Two seconds without a frame: none of these forced ends sends an unlink to the stub.
        EXPECT_FALSE(stub.next(Clock::now() + std::chrono::seconds(2))) << "the stub was told";
        // In the destroy cases own is already null or was never set, and reset does nothing.
        // del_udp removes the test's socket so the next case starts without it.
        own.reset();
        Quon36::del_udp(Quon36::Address(0, port));
    }
}

} // namespace
} // namespace proxy_information_test
