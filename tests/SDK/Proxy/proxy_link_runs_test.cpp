// Link requests of one proxy endpoint against a raw stub that answers them when the test says, for
// the event, command and information (TCP) proxies. The stub keeps one link per proxy, taken by
// every acceptance and ended by every unlink, in the order the proxy sent them; whatever the order
// of requests, acceptances, time-outs and unlinks, the proxy must end up as the stub does.
#include "tests/SDK/Proxy/command_proxy.h"
#include "tests/SDK/Proxy/information_proxy.h"
#include "tests/support/gate.h"

#include <string>
#include <type_traits>

#include "src/Quon/SDK/proxy_links.h"

namespace proxy_link_runs_test {
namespace {

using namespace proxy_command_support;
using proxy_event_support::Event_proxy;
using proxy_information_support::Info_proxy;

constexpr int32_t c_remote_timeout = static_cast<int32_t>(0x80000005u);
constexpr int32_t c_local_timeout = static_cast<int32_t>(0xC0000000u);
constexpr int32_t c_busy = static_cast<int32_t>(0x80000006u);
// A budget the test outwaits before it answers.
constexpr double c_short = 0.3;

struct Event_kind {
    using Proxy = Event_proxy;
    static constexpr char const* user = "runev";
    static constexpr uint16_t id = c_event_id;
    static constexpr uint8_t connect = 64, accept = 65, proxy_unlink = 67, delegate = 72, delegate_refuse = 74;
    static Quon36::Promise* async_link(Proxy& p, double t) { return p.async_link(t); }
    static int delegate_link(Proxy& p, unsigned short* n, double t) { return p.delegate_link(n, t); }
};

struct Command_kind {
    using Proxy = Command_proxy;
    static constexpr char const* user = "runcmd";
    static constexpr uint16_t id = c_command_id;
    static constexpr uint8_t connect = 80, accept = 81, proxy_unlink = 83, delegate = 88, delegate_refuse = 90;
    static Quon36::Promise* async_link(Proxy& p, double t) { return p.async_link(t); }
    static int delegate_link(Proxy& p, unsigned short* n, double t) { return p.delegate_link(n, t); }
};

struct Information_kind {
    using Proxy = Info_proxy;
    static constexpr char const* user = "runinfo";
    static constexpr uint16_t id = proxy_information_support::c_info_id;
    static constexpr uint8_t connect = 96, accept = 97, proxy_unlink = 100, delegate = 104, delegate_refuse = 106;
    static Quon36::Promise* async_link(Proxy& p, double t) { return p.async_link(true, t); }
    static int delegate_link(Proxy& p, unsigned short* n, double t) { return p.delegate_link(n, true, t); }
};

template <class Kind>
class Link_runs_test : public Command_test {
protected:
    using Proxy = typename Kind::Proxy;

    Raw_stub connect_kind(raw_wire::Raw_site& site, Proxy& proxy) {
        Raw_stub stub = raw_wire::link_raw_stub(site, proxy, Kind::user, udp_port_);
        EXPECT_TRUE(proxy.connects.wait_for(1));
        return stub;
    }
    // The next frame, of `type`.
    static std::optional<Frame> expect(Raw_stub& stub, uint8_t type) { return raw_wire::next_of_type(stub, type); }
    // An awaited request sent; the request as the stub saw it.
    static std::optional<Frame> ask(Raw_stub& stub, Proxy& proxy, double budget, Quon36::Promise** promise) {
        *promise = Kind::async_link(proxy, budget);
        return expect(stub, Kind::connect);
    }
    static bool accept(Raw_stub& stub, Frame const& asked) { return stub.send(answer_to(asked, Kind::accept, 0)); }

    // What the stub makes of the frames from the proxy up to a probe it sends now: a call return
    // nobody waits for, which the proxy's relay thread acknowledges and cancels after it handled
    // everything the stub sent before. Each unlink of the kind ends the stub's link; its errors are returned.
    static std::vector<int32_t> unlinks_up_to_probe(Raw_stub& stub) {
        Frame_fields probe;
        probe.type = 49;
        probe.code = 0x7E7E;
        probe.msg_num = 0x7E7E;
        EXPECT_TRUE(stub.send(probe));
        std::vector<int32_t> unlinks;
        for (;;) {
            auto f = stub.next();
            if (!f) {
                ADD_FAILURE() << "the probe was never answered";
                return unlinks;
            }
            if (f->type() == 51 && f->code() == 0x7E7E) return unlinks;
            if (f->type() == 52 && f->code() == 0x7E7E) continue; // the relay's acknowledgement
            EXPECT_EQ(f->type(), Kind::proxy_unlink);
            if (f->type() == Kind::proxy_unlink) unlinks.push_back(f->error());
        }
    }
};

struct Kind_names {
    template <class Kind>
    static std::string GetName(int) {
        if (std::is_same<Kind, Event_kind>::value) return "Event";
        if (std::is_same<Kind, Command_kind>::value) return "Command";
        return "Information";
    }
};
using Kinds = ::testing::Types<Event_kind, Command_kind, Information_kind>;
TYPED_TEST_SUITE(Link_runs_test, Kinds, Kind_names);

// Two requests while unlinked; the first is accepted, the second only after its await gave up.
// Both acceptances are one link at the stub: it stays, on both sides.
TYPED_TEST(Link_runs_test, ALateSecondAcceptanceKeepsTheLinkTheFirstMade) {
    using Kind = TypeParam;
    raw_wire::Raw_site site("runlate2");
    typename Kind::Proxy proxy;
    Raw_stub stub = this->connect_kind(site, proxy);
    ASSERT_TRUE(stub.ok());
    Quon36::Promise *first = nullptr, *second = nullptr;
    auto r1 = this->ask(stub, proxy, 10.0, &first);
    auto r2 = this->ask(stub, proxy, c_short, &second);
    ASSERT_TRUE(r1 && r2);
    ASSERT_TRUE(this->accept(stub, *r1));
    ASSERT_EQ(proxy.await_link_return(first, nullptr), 0);
    ASSERT_TRUE(proxy.is_linked());
    ASSERT_EQ(proxy.await_link_return(second, nullptr), c_local_timeout);
    ASSERT_TRUE(this->accept(stub, *r2));

    EXPECT_TRUE(this->unlinks_up_to_probe(stub).empty()) << "the stub was told to drop the link";
    EXPECT_TRUE(proxy.is_linked());
    EXPECT_EQ(proxy.unlinks.size(), 0u);
    // The link goes on: the application's unlink is the next thing the stub hears.
    proxy.unlink();
    auto u = this->expect(stub, Kind::proxy_unlink);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->error(), 0);
    EXPECT_FALSE(proxy.is_linked());
}

// The first acceptance comes after its await gave up, while the second request is still awaited:
// the stub is told to drop the link, which it does after it took the second request, so the
// second acceptance links nothing either, and its await says why.
TYPED_TEST(Link_runs_test, ALateFirstAcceptanceOutdatesTheSecond) {
    using Kind = TypeParam;
    raw_wire::Raw_site site("runlate1");
    typename Kind::Proxy proxy;
    Raw_stub stub = this->connect_kind(site, proxy);
    ASSERT_TRUE(stub.ok());
    Quon36::Promise *first = nullptr, *second = nullptr;
    auto r1 = this->ask(stub, proxy, c_short, &first);
    auto r2 = this->ask(stub, proxy, 10.0, &second);
    ASSERT_TRUE(r1 && r2);
    ASSERT_EQ(proxy.await_link_return(first, nullptr), c_local_timeout);
    ASSERT_TRUE(this->accept(stub, *r1));
    ASSERT_TRUE(this->accept(stub, *r2));
    EXPECT_EQ(proxy.await_link_return(second, nullptr), c_remote_timeout);

    EXPECT_EQ(this->unlinks_up_to_probe(stub), std::vector<int32_t>{c_remote_timeout});
    EXPECT_FALSE(proxy.is_linked()) << "linked, while the stub dropped the link";
    // Unlinked on both sides: a new request is not refused as already linked.
    Quon36::Promise* third = nullptr;
    auto r3 = this->ask(stub, proxy, 10.0, &third);
    ASSERT_TRUE(r3);
    ASSERT_TRUE(this->accept(stub, *r3));
    EXPECT_EQ(proxy.await_link_return(third, nullptr), 0);
    EXPECT_TRUE(proxy.is_linked());
}

// The application unlinks while its second request is on its way: the stub takes that request
// before the unlink, so the second acceptance (awaited or delegated) links nothing.
TYPED_TEST(Link_runs_test, AnAcceptanceOfARequestSentBeforeTheUnlinkLinksNothing) {
    using Kind = TypeParam;
    for (bool delegated : {false, true}) {
        SCOPED_TRACE(delegated ? "delegated second request" : "awaited second request");
        raw_wire::Raw_site site(delegated ? "rununlinkd" : "rununlinka");
        typename Kind::Proxy proxy;
        Raw_stub stub = this->connect_kind(site, proxy);
        ASSERT_TRUE(stub.ok());
        Quon36::Promise *first = nullptr, *second = nullptr;
        unsigned short n = 0;
        auto r1 = this->ask(stub, proxy, 10.0, &first);
        std::optional<Frame> r2;
        if (delegated) {
            ASSERT_EQ(Kind::delegate_link(proxy, &n, 10.0), 0);
            r2 = this->expect(stub, Kind::delegate);
        } else {
            r2 = this->ask(stub, proxy, 10.0, &second);
        }
        ASSERT_TRUE(r1 && r2);
        ASSERT_TRUE(this->accept(stub, *r1));
        ASSERT_EQ(proxy.await_link_return(first, nullptr), 0);
        proxy.unlink();
        ASSERT_TRUE(this->expect(stub, Kind::proxy_unlink));
        if (delegated) {
            ASSERT_TRUE(stub.send(this->answer_to(*r2, Kind::delegate + 1, 0)));
            ASSERT_TRUE(proxy.replies.wait_for(1));
            EXPECT_EQ(proxy.replies.items()[0].msg_num, n);
        } else {
            ASSERT_TRUE(this->accept(stub, *r2));
            EXPECT_EQ(proxy.await_link_return(second, nullptr), 0);
        }
        EXPECT_TRUE(this->unlinks_up_to_probe(stub).empty());
        EXPECT_FALSE(proxy.is_linked()) << "linked, while the stub's last word was the unlink";
        EXPECT_EQ(proxy.unlinks.size(), 0u);
    }
}

// An acceptance matched before the connection went and collected after it belongs to the lost
// connection: its await reports the loss and the proxy stays unlinked, as the stub (which drops
// its links with the connection) is.
TYPED_TEST(Link_runs_test, AnAcceptanceOfALostConnectionLinksNothing) {
    using Kind = TypeParam;
    raw_wire::Raw_site site("runlost");
    typename Kind::Proxy proxy;
    Raw_stub stub = this->connect_kind(site, proxy);
    ASSERT_TRUE(stub.ok());
    Quon36::Promise* promise = nullptr;
    auto asked = this->ask(stub, proxy, 10.0, &promise);
    ASSERT_TRUE(asked);
    ASSERT_TRUE(this->accept(stub, *asked));
    ASSERT_TRUE(eventually([&] { return proxy.is_linked(); })) << "the acceptance was never matched";
    stub = Raw_stub(); // the connection closes
    ASSERT_TRUE(proxy.disconnects.wait_for(1));
    EXPECT_EQ(proxy.await_link_return(promise, nullptr), static_cast<int32_t>(0xC0000009u));
    EXPECT_FALSE(proxy.is_linked());
    ASSERT_TRUE(proxy.unlinks.wait_for(1));
    EXPECT_EQ(proxy.unlinks.size(), 1u);
}

// A delegated request refused as busy is asked again on its own budget, whatever time-out the
// refusal carries: with a stub that always refuses, the chain ends within that budget and
// on_link reports the refusal.
TYPED_TEST(Link_runs_test, ABusyChainEndsWithTheRequestsOwnBudget) {
    using Kind = TypeParam;
    raw_wire::Raw_site site("runbusy");
    typename Kind::Proxy proxy;
    Raw_stub stub = this->connect_kind(site, proxy);
    ASSERT_TRUE(stub.ok());
    constexpr double c_budget = 1.0;
    // Every round waits the pause at least, so no machine makes more than this many.
    const std::size_t bound = 1 + static_cast<std::size_t>(c_budget / Quon36::c_relink_pause);
    unsigned short n = 0;
    ASSERT_EQ(Kind::delegate_link(proxy, &n, c_budget), 0);
    std::size_t asked = 0;
    uint16_t last = 0;
    auto watchdog = raw_wire::Clock::now() + std::chrono::seconds(30);
    while (proxy.replies.size() == 0 && asked <= bound && raw_wire::Clock::now() < watchdog) {
        auto f = stub.next(raw_wire::Clock::now() + std::chrono::milliseconds(50));
        if (!f) continue;
        ASSERT_EQ(f->type(), Kind::delegate);
        ++asked;
        last = f->msg_num();
        Frame_fields refusal = this->answer_to(*f, Kind::delegate_refuse, c_busy);
        refusal.timeout = c_word_infinite;
        ASSERT_TRUE(stub.send(refusal));
    }
    ASSERT_LE(asked, bound) << "still asking after the request's budget";
    ASSERT_TRUE(proxy.replies.wait_for(1)) << "the chain never ended";
    EXPECT_EQ(proxy.replies.items()[0].result, c_busy);
    EXPECT_EQ(proxy.replies.items()[0].msg_num, last) << "on_link names the chain's last request";
    EXPECT_FALSE(proxy.is_linked());
}

// One listener only. A notification to a second event endpoint of the proxy holds it in
// on_event until the test lets it go.
class One_listener_test : public Command_test {
protected:
    unsigned threads() const override { return 1; }
};

class Held_event : public Quon36::Proxy_event {
public:
    static constexpr uint16_t c_id = 0x0777;
    // The virtual base is the most derived class's to build: the proxy's own core.
    explicit Held_event(Quon36::Proxy const& proxy) : Quon36::Proxy(proxy), Quon36::Proxy_event(c_id, proxy) {}
    ~Held_event() override { this->stop(); }
    void on_event(void const*, unsigned, double) override {
        entered.open();
        release.wait();
    }
    test_support::Gate entered, release;
};

// The pause before a busy request is asked again holds no listener: the refusal is handled at
// once, the notice behind it reaches its callback, and the request goes out again only when a
// listener is free after the pause.
TEST_F(One_listener_test, ABusyRefusalsPauseHoldsNoListener) {
    raw_wire::Raw_site site("runpause");
    Event_proxy proxy;
    Held_event held(proxy);
    struct Release {
        test_support::Gate& gate;
        ~Release() { gate.open(); } // never left holding the listener
    } release{held.release};
    Raw_stub stub = raw_wire::link_raw_stub(site, proxy, "runpause", udp_port_);
    ASSERT_TRUE(proxy.connects.wait_for(1));
    Quon36::Promise* promise = held.async_link(10.0);
    auto asked = stub.next();
    ASSERT_TRUE(asked);
    ASSERT_EQ(asked->code(), Held_event::c_id);
    ASSERT_TRUE(stub.send(answer_to(*asked, 65, 0)));
    ASSERT_EQ(held.await_link_return(promise, nullptr), 0);

    unsigned short n = 0;
    ASSERT_EQ(proxy.delegate_link(&n, 10.0), 0);
    auto first = stub.next();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->type(), 72);
    Frame_fields refusal = answer_to(*first, 74, c_busy);
    ASSERT_TRUE(stub.send(refusal));
    Frame_fields note;
    note.type = 69;
    note.timeout = c_word_infinite;
    note.code = Held_event::c_id;
    note.msg_num = 1;
    ASSERT_TRUE(stub.send(note));
    ASSERT_TRUE(held.entered.wait()) << "the notice never reached its callback";
    // The only listener is held: nothing can ask again before it is let go (a pause waited out
    // on the listener would have asked before the notice was handled).
    auto early = stub.next(raw_wire::Clock::now() + std::chrono::milliseconds(100));
    EXPECT_FALSE(early) << "asked again while the listener was held";
    held.release.open();
    auto again = stub.next();
    ASSERT_TRUE(again) << "never asked again";
    EXPECT_EQ(again->type(), 72);
    EXPECT_NE(again->msg_num(), first->msg_num());
    ASSERT_TRUE(stub.send(answer_to(*again, 73, 0)));
    ASSERT_TRUE(proxy.replies.wait_for(1));
    EXPECT_EQ(proxy.replies.items()[0].msg_num, again->msg_num());
    EXPECT_EQ(proxy.replies.items()[0].result, 0);
    EXPECT_TRUE(proxy.is_linked());
}

// A stop ends an information proxy's links (counting a new connection epoch) while the stub port's
// socket and the connection still stand, so its group can be left. An acceptance arriving in
// between belongs to the connection that is going: it links nothing, and after the next start
// the endpoint links anew.
class Link_epoch_test : public Command_test {
protected:
    // What the forced end's hook does: the stub accepts then, and a probe shows the acceptance
    // handled before the stop goes on.
    struct Between {
        Raw_stub* stub = nullptr;
        Frame asked;
        bool answered = false;
    };
    static Between* between;
    static void accept_between(unsigned short id) {
        Between* b = between;
        if (id != proxy_information_support::c_info_id || b == nullptr) return;
        between = nullptr;
        ASSERT_TRUE(b->stub->answer_information_link(b->asked));
        Frame_fields probe;
        probe.type = 49;
        probe.code = 0x7E7E;
        probe.msg_num = 0x7E7E;
        ASSERT_TRUE(b->stub->send(probe));
        for (;;) {
            auto f = b->stub->next();
            ASSERT_TRUE(f) << "the probe was never answered";
            if (f->type() == 51 && f->code() == 0x7E7E) break;
        }
        b->answered = true;
    }
    void TearDown() override {
        Quon36::g_link_epoch_ended = nullptr;
        between = nullptr;
        Command_test::TearDown();
    }
};
Link_epoch_test::Between* Link_epoch_test::between = nullptr;

TEST_F(Link_epoch_test, AnAcceptanceArrivingAsAStopEndsTheConnectionLinksNothing) {
    raw_wire::Raw_site site("runepoch");
    Info_proxy proxy;
    Raw_stub stub = raw_wire::link_raw_stub(site, proxy, "runepoch", udp_port_);
    ASSERT_TRUE(proxy.connects.wait_for(1));
    Quon36::Promise* promise = proxy.async_link(true, 10.0);
    auto asked = stub.next();
    ASSERT_TRUE(asked);
    ASSERT_EQ(asked->type(), proxy_information_support::t_connect);
    Between b;
    b.stub = &stub;
    b.asked = *asked;
    between = &b;
    Quon36::g_link_epoch_ended = accept_between;
    ASSERT_EQ(proxy.stop(), 0);
    Quon36::g_link_epoch_ended = nullptr;
    ASSERT_TRUE(b.answered);
    EXPECT_FALSE(proxy.is_linked()) << "linked by an acceptance of the connection that went";
    EXPECT_EQ(proxy.await_link_return(promise, nullptr), static_cast<int32_t>(0xC0000009u));

    stub = raw_wire::link_raw_stub(site, proxy, "runepoch", udp_port_);
    ASSERT_TRUE(proxy.connects.wait_for(2));
    Quon36::Promise* again = proxy.async_link(true, 10.0);
    auto asked_again = stub.next();
    ASSERT_TRUE(asked_again) << "the new link request never went out";
    ASSERT_TRUE(stub.answer_information_link(*asked_again));
    EXPECT_EQ(proxy.await_link_return(again, nullptr), 0);
    EXPECT_TRUE(proxy.is_linked());
}

} // namespace
} // namespace proxy_link_runs_test
