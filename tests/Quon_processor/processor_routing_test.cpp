// Routing of received messages: to the stub of the destination port or the proxy of the source
// address, the answers to messages without a target, messages whose budget ran out in the pipe,
// the datagram fall-back, and the named-stub datagram handlers.
#include "tests/Quon_processor/processor_support.h"

namespace proc_test {
namespace {

std::string side_param(::testing::TestParamInfo<Side> const& p) { return side_name(p.param); }

class Routing_test : public Processor_test, public ::testing::WithParamInterface<Side> {
protected:
    // A link of the relay that no stub or proxy is registered for, with its notice handled.
    Link open_bare_link(Side side) {
        Link l;
        l.side = side;
        if (side == Side::stub) {
            l.local = add_bare_server();
            l.peer = connect_raw_proxy(l.local.port);
        } else {
            l.listener = Raw_listener::open();
            l.local = l.listener.address();
            l.peer = add_bare_client(l.listener);
        }
        EXPECT_TRUE(l.peer.ok());
        dispatch_one();
        return l;
    }
};

TEST_P(Routing_test, MessagesWithoutATargetAreAnsweredOnTheirConnection) {
    struct Row {
        char const* what;
        uint8_t type;
        uint8_t answer; // 0: none
        bool infinite;  // the answer is a cancel, which never expires on its way
    };
    std::vector<Row> const stub_rows = {
        {"call", 48, 50, false},
        {"signal", 32, 34, false},
        {"event link", 64, 66, false},
        {"delegate callback return", 25, 27, true},
        {"delegate signalback return", 37, 39, true},
        {"delegate callback error return", 26, 0, false},
        {"event disconnect", 68, 0, false},
    };
    std::vector<Row> const proxy_rows = {
        {"callback", 16, 18, false},
        {"signalback", 21, 23, false},
        {"delegate call return", 57, 59, true},
        {"delegate signal return", 41, 43, true},
        {"delegate call error return", 58, 0, false},
        {"event", 69, 0, false},
    };
    Side const side = GetParam();
    Link link = open_bare_link(side);
    ASSERT_TRUE(link.peer.ok());
    uint16_t n = 100;
    for (Row const& r : side == Side::stub ? stub_rows : proxy_rows) {
        SCOPED_TRACE(r.what);
        ++n;
        ASSERT_TRUE(link.peer.send_frame(make_frame(r.type, n, 7, pattern(6, n))));
        dispatch_one();
        auto before = frames_before_barrier(link.peer, side, static_cast<uint16_t>(n + 1000));
        ASSERT_TRUE(before);
        if (r.answer == 0) {
            EXPECT_TRUE(before->empty()) << "answered with type " << int(before->front().type());
            continue;
        }
        ASSERT_EQ(before->size(), 1u);
        Frame const& f = before->front();
        EXPECT_EQ(f.type(), r.answer);
        EXPECT_EQ(f.msg_num(), n);
        EXPECT_EQ(f.code(), 7);
        EXPECT_EQ(f.error(), c_err_object_is_not_exist);
        EXPECT_EQ(f.data_size(), 0u);
        if (r.infinite) {
            EXPECT_EQ(f.timeout_word(), c_word_infinite);
        }
    }
    EXPECT_EQ(cores().size(), 0u) << "a fake core was called without being registered";
}

TEST_P(Routing_test, MessagesReachTheirOwnCore) {
    Side const side = GetParam();
    Link first = open_link(side, 0);
    Link second = open_link(side, 1);
    ASSERT_TRUE(first.peer.ok());
    ASSERT_TRUE(second.peer.ok());
    dispatch_one();
    dispatch_one();
    uint8_t const type = side == Side::stub ? 48 : 16;
    ASSERT_TRUE(first.peer.send_frame(make_frame(type, 1, 7, pattern(5, 1))));
    dispatch_one();
    ASSERT_TRUE(second.peer.send_frame(make_frame(type, 2, 7, pattern(5, 2))));
    dispatch_one();

    auto got = cores().all(of_type(type));
    ASSERT_EQ(got.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        Dispatched const& d = got[i];
        Link const& link = i == 0 ? first : second;
        EXPECT_EQ(d.msg_num, i + 1);
        EXPECT_EQ(d.data, pattern(5, static_cast<uint32_t>(i + 1)));
        if (side == Side::stub) {
            EXPECT_TRUE(d.to_stub);
            EXPECT_EQ(d.target, static_cast<void*>(fake_stub(i)));
            EXPECT_EQ(d.dst.port, link.local.port);
            EXPECT_EQ(d.gate, link.peer_port);
        } else {
            EXPECT_FALSE(d.to_stub);
            EXPECT_EQ(d.target, static_cast<void*>(fake_proxy(i)));
            EXPECT_EQ(d.src.port, link.local.port);
            EXPECT_EQ(d.gate, 0);
        }
    }
    // The connection notices went to the same cores.
    auto notices = cores().all(ctrl_of(first.up_code()));
    ASSERT_EQ(notices.size(), 2u);
    std::vector<void*> notified = {notices[0].target, notices[1].target}, targets = {got[0].target, got[1].target};
    std::sort(notified.begin(), notified.end());
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(notified, targets);
}

TEST_P(Routing_test, AMessageWhoseBudgetRanOutInThePipeIsDroppedWithoutAnswer) {
    struct Row {
        char const* what;
        bool registered;
        uint16_t timeout;
        bool dispatched;
        bool answered; // with "QUON_ERR_OBJECT_IS_NOT_EXIST_"
    };
    Row const rows[] = {
        {"registered target, budget left", true, c_word_10s, true, false},
        {"registered target, budget spent", true, c_word_tiny, false, false},
        {"no target, budget left", false, c_word_10s, false, true},
        {"no target, budget spent", false, c_word_tiny, false, false},
    };
    Side const side = GetParam();
    uint8_t const type = side == Side::stub ? 48 : 16;
    Link live = open_link(side);
    ASSERT_TRUE(live.peer.ok());
    dispatch_one();
    Link bare = open_bare_link(side);
    ASSERT_TRUE(bare.peer.ok());
    uint16_t n = 0;
    for (Row const& r : rows) {
        SCOPED_TRACE(r.what);
        ++n;
        Link& link = r.registered ? live : bare;
        std::size_t dispatched_before = cores().all(of_type(type)).size();
        ASSERT_TRUE(link.peer.send_frame(make_frame(type, n, 7, {}, r.timeout)));
        dispatch_one();
        auto got = cores().all(of_type(type));
        EXPECT_EQ(got.size(), dispatched_before + (r.dispatched ? 1 : 0));
        auto before = frames_before_barrier(link.peer, side, static_cast<uint16_t>(n + 1000));
        ASSERT_TRUE(before);
        if (!r.answered) {
            EXPECT_TRUE(before->empty()) << "answered with type " << int(before->front().type());
        } else {
            ASSERT_EQ(before->size(), 1u);
            EXPECT_EQ(before->front().msg_num(), n);
            EXPECT_EQ(before->front().error(), c_err_object_is_not_exist);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sides, Routing_test, ::testing::Values(Side::stub, Side::proxy), side_param);

using Datagram_test = Processor_test;

// A stub's datagram from another IPv4 address reaches the first proxy of its port in address order
// once the name directory lists that address under the proxies' stub name; one from another stub
// that only shares the port number, one from a port no proxy links to, and one to a stub are
// dropped.
TEST_F(Datagram_test, FallBackOnlyToAProxyOfTheStubThatSentIt) {
    unsigned const ip1 = ::inet_addr("127.0.0.1"), ip2 = ::inet_addr("127.0.0.2"), ip3 = ::inet_addr("127.0.0.3"),
                   ip4 = ::inet_addr("127.0.0.4");
    Raw_listener first = Raw_listener::open();
    ASSERT_TRUE(first.ok());
    uint16_t const port = first.port();
    // A second raw stub on the same port of another address, linked first so that insertion
    // order and address order differ.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = ip3;
    struct Closing {
        int fd;
        ~Closing() { ::close(fd); }
    } closing{fd};
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    ASSERT_EQ(register_proxy(Address(ip3, port), fake_proxy(3)), 0);
    proxies_.push_back(Address(ip3, port));
    ASSERT_EQ(register_proxy(Address(ip1, port), fake_proxy(1)), 0);
    proxies_.push_back(Address(ip1, port));

    Address stub = add_stub(fake_stub(0));
    Raw_udp other_host = Raw_udp::open(ip2, port);
    ASSERT_TRUE(other_host.ok());
    Raw_udp other_stub = Raw_udp::open(ip4, port);
    ASSERT_TRUE(other_stub.ok());
    Raw_udp stranger = Raw_udp::open(ip2, 0);
    ASSERT_TRUE(stranger.ok());
    auto learn = [port](char const* name, unsigned sender) {
        Quon36::Library_exclusive lock(Quon36::gp_processor);
        Quon36::gp_processor->learn_named_stubs(sender, {Quon36::Named_entry{name, port}});
    };

    // Before anything names {127.0.0.2, port}, it is just another stub with that port number.
    ASSERT_TRUE(other_host.send_to(ip1, port, make_frame(6, 1, 7, pattern(9))));
    dispatch_one();
    // The fake proxies' stub name lists it: from now on it is their stub on another address.
    learn("fake-proxy", ip2);
    ASSERT_TRUE(other_host.send_to(ip1, port, make_frame(6, 2, 7, pattern(9))));
    dispatch_one();
    // A stub of another name on that port number.
    learn("someone-else", ip4);
    ASSERT_TRUE(other_stub.send_to(ip1, port, make_frame(6, 3, 7, pattern(9))));
    dispatch_one();
    // From a port no proxy links to, and to the stub with a gate port: neither is dispatched.
    ASSERT_TRUE(stranger.send_to(ip1, port, make_frame(6, 4)));
    dispatch_one();
    Frame_fields to_stub;
    to_stub.type = 6;
    to_stub.msg_num = 5;
    to_stub.gate_port = 4444;
    ASSERT_TRUE(stranger.send_to(ip1, stub.port, make_frame(to_stub)));
    dispatch_one();

    auto got = cores().all(of_type(6));
    for (auto const& d : got) EXPECT_EQ(d.msg_num, 2) << "datagram " << d.msg_num << " was dispatched";
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msg_num, 2);
    EXPECT_EQ(got[0].target, static_cast<void*>(fake_proxy(1)));
    EXPECT_FALSE(got[0].to_stub) << "a datagram found for a proxy must reach the proxy's dispatcher";
    EXPECT_EQ(got[0].data, pattern(9));
}

// Named-stub datagrams go to their handlers after the listener released the library lock, and
// are never dispatched to a core.
TEST_F(Datagram_test, NamedStubDatagramsReachTheirHandlersOutsideTheLock) {
    static std::atomic<int> named{0}, requests{0}, locked{0};
    named = requests = locked = 0;
    Quon36::g_core_hooks.named_stubs = [](Token t, Quon36::Packet* p) {
        if (p == t.get_header_packet() && p->header.code == 1) named.fetch_add(1);
        std::unique_lock<std::shared_mutex> lock(Quon36::gp_processor->mutex, std::try_to_lock);
        if (lock.owns_lock()) locked.fetch_add(1);
    };
    Quon36::g_core_hooks.request_named_stubs = [](Token t, Quon36::Packet* p) {
        if (p == t.get_header_packet() && p->header.code == 2) requests.fetch_add(1);
        std::unique_lock<std::shared_mutex> lock(Quon36::gp_processor->mutex, std::try_to_lock);
        if (lock.owns_lock()) locked.fetch_add(1);
    };
    Raw_udp sender = Raw_udp::open(loopback(), 0);
    ASSERT_TRUE(sender.ok());
    for (uint16_t code : {1, 2, 5}) {
        ASSERT_TRUE(sender.send_to(loopback(), udp_port_, make_frame(3, code, code, pattern(4))));
        dispatch_one();
    }
    EXPECT_EQ(named.load(), 1);
    EXPECT_EQ(requests.load(), 1);
    EXPECT_EQ(locked.load(), 2) << "a handler could not take the library lock";
    EXPECT_EQ(cores().size(), 0u);
}

} // namespace
} // namespace proc_test
