// The stub's unlink against a link made again meanwhile, for the event, command and information
// (in both transports) proxies: an
// awaited acceptance is taken at once on the relay thread, while the stub's unlink waits in the
// endpoint's queue behind a callback. An unlink that arrived before the acceptance ends nothing;
// one that arrived after it ends the link.
#include "tests/SDK/Proxy/command_proxy.h"
#include "tests/SDK/Proxy/information_proxy.h"

#include <atomic>
#include <thread>
#include <string>
#include <type_traits>

#include "tests/support/gate.h"

namespace proxy_link_order_concurrency_test {
namespace {

using namespace proxy_command_support;
using proxy_event_support::Event_proxy;
using proxy_information_support::Info_proxy;
using test_support::Gate;

constexpr int32_t c_already_connected = static_cast<int32_t>(0xC0000007u);

// The first on_link stays on its listener, and so keeps the endpoint's queue busy, until the test
// lets it go.
template <class Base>
class Held : public Base {
public:
    // Stopped before this layer goes: a listener may be calling into it until then.
    ~Held() override { this->stop(); }
    void on_link(unsigned short msg_num, int result, double elapsed) override {
        Base::on_link(msg_num, result, elapsed);
        if (!holding.exchange(false)) return;
        entered.open();
        release.wait();
    }
    std::atomic<bool> holding{true};
    Gate entered, release;
};

struct Event_kind {
    using Proxy = Held<Event_proxy>;
    static constexpr char const* user = "evp";
    static constexpr uint16_t id = c_event_id;
    static constexpr uint8_t connect = t_event_connect, accept = t_event_connect_return,
                             proxy_unlink = t_event_shutdown, stub_unlink = t_event_disconnect,
                             delegate = t_delegate_event_connect, delegate_accept = t_delegate_event_connect_return,
                             refuse = t_delegate_event_connect_error_return;
    // A notification reaches the application.
    static bool carries(Raw_stub& stub, Proxy& proxy) {
        std::size_t before = proxy.events.size();
        Frame_fields f;
        f.type = type::event;
        f.timeout = c_word_infinite;
        f.code = id;
        f.msg_num = 1;
        f.data = bytes("v");
        return stub.send(f) && proxy.events.wait_for(before + 1);
    }
};

struct Command_kind {
    using Proxy = Held<Command_proxy>;
    static constexpr char const* user = "cmdp";
    static constexpr uint16_t id = c_command_id;
    static constexpr uint8_t connect = t_command_connect, accept = t_command_connect_return,
                             proxy_unlink = t_command_shutdown, stub_unlink = t_command_disconnect,
                             delegate = t_delegate_command_connect, delegate_accept = t_delegate_command_connect_return,
                             refuse = t_delegate_command_connect_error_return;
    // A value goes out to the stub.
    static bool carries(Raw_stub& stub, Proxy& proxy) {
        if (proxy.write_text("v") != 0) return false;
        auto f = stub.next();
        return f && f->type() == t_command_sync && f->data == bytes("v");
    }
};

// An information proxy that links in one transport through the calls the other kinds have.
template <bool tcp>
class Info_link_proxy : public Info_proxy {
public:
    Quon36::Promise* async_link(double timeout) { return Info_proxy::async_link(tcp, timeout); }
    int delegate_link(unsigned short* msg_num, double timeout) { return Info_proxy::delegate_link(msg_num, tcp, timeout); }
};

namespace info = proxy_information_support;

template <bool tcp>
struct Information_kind {
    using Proxy = Held<Info_link_proxy<tcp>>;
    static constexpr char const* user = "infop";
    static constexpr uint16_t id = info::c_info_id;
    static constexpr uint8_t connect = tcp ? info::t_connect : info::t_connect_udp,
                             accept = tcp ? info::t_connect_return : info::t_connect_udp_return,
                             proxy_unlink = tcp ? info::t_shutdown : info::t_shutdown_udp,
                             stub_unlink = tcp ? info::t_disconnect : info::t_disconnect_udp,
                             delegate = tcp ? info::t_delegate_connect : info::t_delegate_connect_udp,
                             delegate_accept = tcp ? info::t_delegate_connect_return : info::t_delegate_connect_udp_return,
                             refuse = tcp ? info::t_delegate_connect_error_return
                                          : info::t_delegate_connect_udp_error_return;
    // A datum reaches the application (a multicast subscriber takes a 118 that comes by TCP).
    static bool carries(Raw_stub& stub, Proxy& proxy) {
        std::size_t before = proxy.syncs.size();
        Frame_fields f;
        f.type = tcp ? info::t_sync : info::t_udp;
        f.timeout = c_word_infinite;
        f.code = id;
        f.msg_num = 1;
        f.data = bytes("v");
        return stub.send(f) && proxy.syncs.wait_for(before + 1);
    }
};

template <class Kind>
class Link_order_test : public Command_test {
protected:
    using Proxy = typename Kind::Proxy;

    Raw_stub connect_kind(raw_wire::Raw_site& site, Proxy& proxy) {
        Raw_stub stub = raw_wire::link_raw_stub(site, proxy, Kind::user, udp_port_);
        EXPECT_TRUE(proxy.connects.wait_for(1));
        return stub;
    }
    // The next frame, of `type`.
    static std::optional<Frame> expect(Raw_stub& stub, uint8_t type) { return raw_wire::next_of_type(stub, type); }
    static Frame_fields stub_unlink(uint16_t msg_num) {
        Frame_fields f;
        f.type = Kind::stub_unlink;
        f.timeout = c_word_infinite;
        f.code = Kind::id;
        f.msg_num = msg_num;
        return f;
    }
    // An awaited link the stub accepts.
    static void link(Raw_stub& stub, Proxy& proxy) {
        Quon36::Promise* promise = proxy.async_link(10.0);
        auto asked = expect(stub, Kind::connect);
        ASSERT_TRUE(asked);
        ASSERT_TRUE(stub.send(answer_to(*asked, Kind::accept, 0)));
        ASSERT_EQ(proxy.await_link_return(promise, nullptr), 0);
        ASSERT_TRUE(proxy.is_linked());
    }
    // A delegated link the stub refuses: its on_link runs in the endpoint's queue behind whatever
    // the stub sent before the refusal.
    static void refused_delegated(Raw_stub& stub, Proxy& proxy, int32_t code) {
        unsigned short n = 0;
        ASSERT_EQ(proxy.delegate_link(&n, 10.0), 0);
        auto asked = expect(stub, Kind::delegate);
        ASSERT_TRUE(asked);
        ASSERT_TRUE(stub.send(answer_to(*asked, Kind::refuse, code)));
    }
};

struct Kind_names {
    template <class Kind>
    static std::string GetName(int) {
        if (std::is_same<Kind, Event_kind>::value) return "Event";
        if (std::is_same<Kind, Command_kind>::value) return "Command";
        if (std::is_same<Kind, Information_kind<true>>::value) return "InformationTcp";
        return "InformationMulticast";
    }
};
using Kinds = ::testing::Types<Event_kind, Command_kind, Information_kind<true>, Information_kind<false>>;
TYPED_TEST_SUITE(Link_order_test, Kinds, Kind_names);

TYPED_TEST(Link_order_test, AStubUnlinkOlderThanTheLinkEndsNothingAndANewerOneEndsIt) {
    using Kind = TypeParam;
    for (bool older : {true, false}) {
        SCOPED_TRACE(older ? "unlink sent before the stub accepted again" : "unlink sent after the acceptance");
        raw_wire::Raw_site site(older ? "orderold" : "ordernew");
        typename Kind::Proxy proxy;
        Raw_stub stub = this->connect_kind(site, proxy);
        ASSERT_TRUE(stub.ok());
        struct Release {
            Gate& gate;
            ~Release() { gate.open(); } // never left holding a listener
        } release{proxy.release};

        this->refused_delegated(stub, proxy, 7);
        ASSERT_TRUE(proxy.entered.wait()) << "the endpoint's queue is busy from here";
        this->link(stub, proxy);
        ASSERT_TRUE(stub.send(this->stub_unlink(1)));
        if (older) {
            // The application unlinks and links again; the stub, unlinked already, accepts. A
            // delegated request answered after the acceptance marks the queue behind the unlink.
            proxy.unlink();
            ASSERT_TRUE(this->expect(stub, Kind::proxy_unlink));
            Quon36::Promise* promise = proxy.async_link(10.0);
            auto asked = this->expect(stub, Kind::connect);
            ASSERT_TRUE(asked);
            unsigned short n = 0;
            ASSERT_EQ(proxy.delegate_link(&n, 10.0), 0);
            auto marker = this->expect(stub, Kind::delegate);
            ASSERT_TRUE(marker);
            ASSERT_TRUE(stub.send(this->answer_to(*asked, Kind::accept, 0)));
            ASSERT_TRUE(stub.send(this->answer_to(*marker, Kind::refuse, c_already_connected)));
            ASSERT_EQ(proxy.await_link_return(promise, nullptr), 0);
            EXPECT_TRUE(proxy.is_linked());
        }
        proxy.release.open();

        if (older) {
            ASSERT_TRUE(proxy.replies.wait_for(2));
            EXPECT_EQ(proxy.replies.items()[1].result, c_already_connected);
            EXPECT_TRUE(proxy.is_linked()) << "the older unlink ended the newer link";
            EXPECT_EQ(proxy.unlinks.size(), 0u);
            EXPECT_TRUE(Kind::carries(stub, proxy));
            // The stub's next unlink is newer than the link and ends it.
            ASSERT_TRUE(stub.send(this->stub_unlink(2)));
        }
        ASSERT_TRUE(proxy.unlinks.wait_for(1));
        EXPECT_EQ(proxy.unlinks.items()[0], 0);
        EXPECT_FALSE(proxy.is_linked());
        EXPECT_EQ(proxy.unlinks.size(), 1u);
    }
}

// A stop drops the marker still waiting in the queue: the stub's unlink on the next connection
// ends its link all the same.
TYPED_TEST(Link_order_test, AMarkerLostWithAStopLeavesTheNextLinkEndedByTheStub) {
    using Kind = TypeParam;
    raw_wire::Raw_site site("orderstop");
    typename Kind::Proxy proxy;
    Raw_stub stub = this->connect_kind(site, proxy);
    ASSERT_TRUE(stub.ok());
    this->refused_delegated(stub, proxy, 7);
    ASSERT_TRUE(proxy.entered.wait());
    this->link(stub, proxy); // its marker waits behind the held callback
    std::thread stopper([&] { EXPECT_EQ(proxy.stop(), 0); });
    bool stopped = eventually([&] { return !proxy.is_started(); });
    proxy.release.open();
    stopper.join();
    ASSERT_TRUE(stopped);

    stub = this->connect_kind(site, proxy);
    ASSERT_TRUE(stub.ok());
    ASSERT_TRUE(proxy.connects.wait_for(2));
    unsigned short n = 0;
    ASSERT_EQ(proxy.delegate_link(&n, 10.0), 0);
    auto asked = this->expect(stub, Kind::delegate);
    ASSERT_TRUE(asked);
    ASSERT_TRUE(stub.send(this->answer_to(*asked, Kind::delegate_accept, 0)));
    ASSERT_TRUE(proxy.replies.wait_for(2));
    ASSERT_TRUE(proxy.is_linked());
    ASSERT_TRUE(stub.send(this->stub_unlink(1)));
    ASSERT_TRUE(proxy.unlinks.wait_for(1));
    EXPECT_EQ(proxy.unlinks.items()[0], 0) << "ended by the loss of the connection, not by the stub's unlink";
    EXPECT_FALSE(proxy.is_linked());
}

} // namespace
} // namespace proxy_link_order_concurrency_test
