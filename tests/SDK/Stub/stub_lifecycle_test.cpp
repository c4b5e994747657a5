// The Stub handle and its core: start and stop, the library being absent, ownership between
// handles and endpoints, message numbers, the connected-proxy tables, a stop from inside a
// callback, and the serial queues a start makes and a stop undoes.
#include "tests/SDK/Stub/stub_support.h"
#include "tests/SDK/Stub/event_support.h"

#include "src/Quon/SDK/Stub/_Stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <memory>
#include <set>

namespace stub_test {
namespace {

using Quon36::Msg_addr;
using Quon36::Stub;

// Tags choosing how an endpoint's virtual Stub base is built.
struct Own {};          // Stub(): a stub of its own
struct Copy {};         // Stub(s) with the own-form endpoint constructor
struct Attached {};     // Stub(s) with the attached endpoint constructor
struct Self_attached {}; // Stub() with the attached endpoint constructor

constexpr unsigned c_max_reply = 64;

// A call endpoint that records its callers and answers with its tag followed by the request's
// bytes; `inside`, when set, runs first on the listener thread.
class Call_ep : public Quon36::Stub_call {
public:
    Call_ep(Own, uint16_t id, uint8_t tag = 0) : Stub_call(id, c_max_reply), owns_stub_(true), tag_(tag) {}
    Call_ep(Copy, Stub const& s, uint16_t id, uint8_t tag = 0)
        : Stub(s), Stub_call(id, c_max_reply), owns_stub_(false), tag_(tag) {}
    Call_ep(Attached, Stub const& s, uint16_t id, uint8_t tag = 0)
        : Stub(s), Stub_call(id, c_max_reply, s), owns_stub_(false), tag_(tag) {}
    Call_ep(Self_attached, Stub const& s, uint16_t id, uint8_t tag = 0)
        : Stub(), Stub_call(id, c_max_reply, s), owns_stub_(true), tag_(tag) {}
    // A stub of its own is stopped first, as an application's class does, so no callback meets
    // this class half destroyed; one built on a copy is left to that stub's owner.
    ~Call_ep() override {
        if (owns_stub_) stop();
    }

    int on_call(Address from, void const* in, unsigned in_len, void* out, unsigned* out_len, double, double) override {
        calls.add(seen(from));
        if (inside) inside(*this);
        auto* o = static_cast<uint8_t*>(out);
        o[0] = tag_;
        unsigned n = std::min(in_len, c_max_reply - 1);
        if (n != 0) std::memcpy(o + 1, in, n);
        *out_len = n + 1;
        return 0;
    }

    std::function<void(Call_ep&)> inside;
    Recorder<Seen> calls;

private:
    bool const owns_stub_;
    uint8_t tag_;
};

// A signal endpoint on a copy of an existing stub (own-form constructor).
class Signal_ep : public Quon36::Stub_signal {
public:
    Signal_ep(Stub const& s, uint16_t id) : Stub(s), Stub_signal(id) {}
    void on_signal(Address from, void const*, unsigned, double) override { signals.add(seen(from)); }
    Recorder<Seen> signals;
};

// Two attached endpoint classes sharing one Stub base built as a copy.
class Call_and_signal : public Quon36::Stub_call, public Quon36::Stub_signal {
public:
    Call_and_signal(Stub const& s, uint16_t call_id, uint16_t signal_id)
        : Stub(s), Stub_call(call_id, 8, s), Stub_signal(signal_id, s, nullptr) {}
    int on_call(Address from, void const*, unsigned, void*, unsigned* out_len, double, double) override {
        calls.add(seen(from));
        *out_len = 0;
        return 0;
    }
    void on_signal(Address from, void const*, unsigned, double) override { signals.add(seen(from)); }
    Recorder<Seen> calls;
    Recorder<Seen> signals;
};

// Records the connection notices the stub's owner receives.
class Watching_stub : public Stub {
public:
    ~Watching_stub() override { stop(); }
    void on_connect(Address proxy) override {
        kept.add(proxy);
        connects.add(seen(proxy));
    }
    void on_disconnect(Address proxy) override { disconnects.add(seen(proxy)); }
    Recorder<Seen> connects;
    Recorder<Seen> disconnects;
    // The addresses on_connect gave, as an application keeps them.
    Recorder<Address> kept;
};

unsigned loopback_network_order() { return htonl(INADDR_LOOPBACK); }

bool refused(uint16_t port) { return !Raw_peer::connect_to(port).ok(); }

// A port no socket holds at the moment.
uint16_t free_tcp_port() {
    Raw_listener probe = Raw_listener::open();
    return probe.ok() ? probe.port() : 0;
}

// Sends one request and returns the frame that answers it (same message number).
std::optional<Frame> ask(Raw_client& client, uint8_t request_type, uint16_t code, std::vector<uint8_t> data = {}) {
    uint16_t n = client.request(request_type, code, std::move(data));
    if (n == 0) return std::nullopt;
    return client.next_matching([n](Frame const& f) { return f.msg_num() == n; });
}

// The call reached endpoint `tag` and came back with the request's bytes.
void expect_served(Raw_client& client, uint16_t id, uint8_t tag, char const* what) {
    auto data = pattern(6, tag);
    auto reply = ask(client, type::call, id, data);
    ASSERT_TRUE(reply) << what;
    EXPECT_EQ(reply->type(), type::call_return) << what;
    EXPECT_EQ(reply->error(), 0) << what;
    std::vector<uint8_t> expected{tag};
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(reply->data, expected) << what;
}

void expect_unknown_id(Raw_client& client, uint16_t id, char const* what) {
    auto reply = ask(client, type::call, id);
    ASSERT_TRUE(reply) << what;
    EXPECT_EQ(reply->type(), type::call_error_return) << what;
    EXPECT_EQ(reply->error(), err::not_support_code) << what;
}

using Stub_lifecycle_test = Library_test;

// ---------------------------------------------------------------------------------------------
// Start and stop
// ---------------------------------------------------------------------------------------------

enum class Op { start, start_for_python, stop };
enum class At { any, port_of_stub, free_port };

struct Step {
    char const* what;
    int stub;
    Op op;
    char const* name;
    At at;
    int other; // for At::port_of_stub
    int expect;
};

struct Expected_state {
    bool started = false;
    std::string name;
    uint16_t port = 0;
};

void expect_state(Stub& s, Expected_state const& e, std::string const& where) {
    EXPECT_EQ(s.is_started(), e.started) << where;
    Address a(1, 2, "untouched");
    int err = s.get_address(&a);
    if (!e.started) {
        EXPECT_EQ(err, err::object_is_not_exist) << where;
        return;
    }
    ASSERT_EQ(err, 0) << where;
    EXPECT_EQ(a.ip, loopback_network_order()) << where;
    EXPECT_EQ(a.port, e.port) << where;
    ASSERT_NE(a.id, nullptr) << where;
    EXPECT_EQ(std::string(a.id), e.name) << where;
}

TEST_F(Stub_lifecycle_test, StartAndStopFollowTheirResultTable) {
    static Step const steps[] = {
        {"first start on any port", 0, Op::start, "alpha", At::any, 0, err::none},
        {"a name already in use", 1, Op::start, "alpha", At::any, 0, err::already_used_name},
        {"a port already in use", 1, Op::start, "beta", At::port_of_stub, 0, err::already_used_addr},
        {"an empty name", 1, Op::start, "", At::any, 0, err::none},
        {"a second empty name on another port", 2, Op::start, "", At::any, 0, err::none},
        {"start twice", 0, Op::start, "gamma", At::any, 0, err::already_created},
        {"stop", 0, Op::stop, nullptr, At::any, 0, err::none},
        {"stop twice", 0, Op::stop, nullptr, At::any, 0, err::is_not_created},
        {"restart under another name and port", 0, Op::start, "delta", At::free_port, 0, err::none},
        {"the first name is free again", 3, Op::start, "alpha", At::any, 0, err::none},
        {"stop the empty-named", 1, Op::stop, nullptr, At::any, 0, err::none},
        {"stop the other empty-named", 2, Op::stop, nullptr, At::any, 0, err::none},
        {"start_for_python keeps the low 16 bits", 2, Op::start_for_python, "py", At::free_port, 0, err::none},
        {"stop the restarted", 0, Op::stop, nullptr, At::any, 0, err::none},
        {"stop the python one", 2, Op::stop, nullptr, At::any, 0, err::none},
        {"stop the last", 3, Op::stop, nullptr, At::any, 0, err::none},
    };
    constexpr int c_stubs = 4;
    Stub stubs[c_stubs];
    Expected_state state[c_stubs];
    std::set<uint16_t> closed_ports; // ports given up by a stop and not started on since

    for (Step const& step : steps) {
        SCOPED_TRACE(step.what);
        Stub& s = stubs[step.stub];
        Expected_state& e = state[step.stub];
        uint16_t before = e.port;
        if (step.op == Op::stop) {
            ASSERT_EQ(s.stop(), step.expect);
            if (step.expect == 0) {
                closed_ports.insert(before);
                e = Expected_state{};
            }
        } else {
            uint16_t wanted = 0;
            if (step.at == At::port_of_stub) wanted = state[step.other].port;
            if (step.at == At::free_port) wanted = free_tcp_port();
            ASSERT_TRUE(step.at == At::any || wanted != 0);
            unsigned short port = wanted;
            int result = step.op == Op::start ? s.start(step.name, &port)
                                              : s.start_for_python(step.name, static_cast<int>(wanted) + 0x10000);
            ASSERT_EQ(result, step.expect) << Quon36::get_err_str(result);
            if (result == 0) {
                if (step.op == Op::start) {
                    EXPECT_NE(port, 0) << "the port in use is written back";
                    if (wanted != 0) {
                        EXPECT_EQ(port, wanted);
                    }
                } else {
                    port = wanted;
                }
                e = Expected_state{true, step.name, port};
                closed_ports.erase(port);
                // The port is served under that name.
                Raw_client client = Raw_client::connect(port, "checker");
                ASSERT_TRUE(client.ok());
                EXPECT_EQ(client.stub_id(), step.name);
            }
        }
        for (int i = 0; i < c_stubs; ++i) expect_state(stubs[i], state[i], "stub " + std::to_string(i));
        for (uint16_t p : closed_ports) {
            EXPECT_TRUE(refused(p)) << "port " << p << " still accepts";
        }
    }
}

// A port that a socket outside the library holds refuses a start with the code a stub of this
// process holding it gives, never the socket's errno; nothing of the refused start stays.
TEST_F(Stub_lifecycle_test, APortAnotherSocketHoldsIsAlreadyUsed) {
    struct Holder_case {
        char const* what;
        int type;
        bool listen;
        bool by_python;
    };
    Holder_case const cases[] = {
        {"tcp listener", SOCK_STREAM, true, false},
        {"tcp socket bound only", SOCK_STREAM, false, false},
        {"udp socket", SOCK_DGRAM, false, false},
        {"tcp listener, start_for_python", SOCK_STREAM, true, true},
        {"udp socket, start_for_python", SOCK_DGRAM, false, true},
    };
    for (Holder_case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Held without SO_REUSEADDR, so the library's sockets cannot share the port.
        int holder = ::socket(AF_INET, c.type | SOCK_CLOEXEC, 0);
        ASSERT_GE(holder, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = INADDR_ANY;
        ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
        if (c.listen) {
            ASSERT_EQ(::listen(holder, 4), 0);
        }
        uint16_t const held = ntohs(a.sin_port);

        Stub s;
        unsigned short port = held;
        int result = c.by_python ? s.start_for_python("held", held) : s.start("held", &port);
        EXPECT_EQ(result, err::already_used_addr) << Quon36::get_err_str(result);
        EXPECT_STRNE(Quon36::get_err_str(result), "QUON_ERR_UNKNOWN_");
        EXPECT_FALSE(s.is_started());
        Address got;
        EXPECT_EQ(s.get_address(&got), err::object_is_not_exist);
        // Neither the name nor anything else was kept.
        Stub other;
        EXPECT_NE(start(other, "held"), 0);
        EXPECT_EQ(other.stop(), 0);
        ::close(holder);
        // The port itself is free again once its holder went.
        port = held;
        EXPECT_EQ(s.start("again", &port), 0);
        EXPECT_EQ(port, held);
        EXPECT_EQ(s.stop(), 0);
    }
}

// A stub stopped while proxies were connected ends their connections itself, so sockets of
// its port linger for a while (draining, then TIME_WAIT); starting on that port again must not
// depend on them being gone.
TEST_F(Stub_lifecycle_test, RestartOnTheSamePortAfterItsConnectionsEnded) {
    Call_ep ep(Own{}, 7, 0x78);
    uint16_t port = start(ep, "same-port");
    ASSERT_NE(port, 0);
    {
        Raw_client client = Raw_client::connect(port);
        ASSERT_TRUE(client.ok());
        expect_served(client, 7, 0x78, "before the stop");
        EXPECT_EQ(ep.stop(), 0);
        EXPECT_TRUE(client.peer().wait_closed()) << "the stop ends the connection";
    }
    unsigned short again = port;
    int result = ep.start("same-port", &again);
    ASSERT_EQ(result, 0) << Quon36::get_err_str(result) << " / " << std::strerror(result);
    EXPECT_EQ(again, port);
    Raw_client client = Raw_client::connect(port);
    ASSERT_TRUE(client.ok());
    expect_served(client, 7, 0x78, "after the restart");
    EXPECT_EQ(ep.stop(), 0);
}

TEST_F(Stub_lifecycle_test, NullArgumentsGiveAResultCode) {
    Stub s;
    unsigned short port = 0;
    EXPECT_EQ(s.start(nullptr, &port), err::object_is_not_exist);
    EXPECT_EQ(s.start("x", nullptr), err::object_is_not_exist);
    EXPECT_EQ(s.start_for_python(nullptr, 0), err::object_is_not_exist);
    EXPECT_FALSE(s.is_started());
    EXPECT_EQ(s.get_address(nullptr), err::object_is_not_exist);
    // Nothing was half started: the name is still free.
    Stub other;
    EXPECT_NE(start(other, "x"), 0);
    EXPECT_EQ(other.get_address(nullptr), err::object_is_not_exist);
    EXPECT_EQ(other.stop(), 0);
}

// ---------------------------------------------------------------------------------------------
// Without the library
// ---------------------------------------------------------------------------------------------

class Stub_without_library_test : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(Quon36::gp_processor, nullptr); }
};

TEST_F(Stub_without_library_test, StartStopAndEndpointsNeedNoLibrary) {
    Stub s;
    unsigned short port = 0;
    EXPECT_EQ(s.start("x", &port), err::not_initialize);
    EXPECT_EQ(s.start_for_python("x", 0), err::not_initialize);
    EXPECT_EQ(s.stop(), err::is_not_created);
    EXPECT_FALSE(s.is_started());
    Address a;
    EXPECT_EQ(s.get_address(&a), err::object_is_not_exist);
    EXPECT_EQ(s.start(nullptr, &port), err::object_is_not_exist);

    // Every way of building an endpoint, built and destroyed in both orders.
    {
        Call_ep own(Own{}, 1);
        Call_ep copy(Copy{}, s, 2);
        Call_ep self(Self_attached{}, s, 3);
        Signal_ep signal(s, 4);
        Call_and_signal both(s, 5, 6);
        EXPECT_EQ(own.start("y", &port), err::not_initialize);
        EXPECT_FALSE(own.is_started());
    }
    auto owner = std::make_unique<Stub>();
    auto attached = std::make_unique<Call_ep>(Attached{}, *owner, 7);
    owner.reset();
    EXPECT_EQ(attached->stop(), err::is_not_created);
    attached.reset();
}

// ---------------------------------------------------------------------------------------------
// Ownership
// ---------------------------------------------------------------------------------------------

TEST_F(Stub_lifecycle_test, ACopyGoingLeavesTheOriginalWorking) {
    Stub a;
    { Stub b(a); }
    uint16_t port = start(a, "original");
    ASSERT_NE(port, 0);
    {
        // A copy going while the stub runs stops nothing.
        Stub c(a);
    }
    EXPECT_TRUE(a.is_started());
    EXPECT_FALSE(refused(port));
    EXPECT_EQ(a.stop(), 0);
    EXPECT_TRUE(refused(port));
}

TEST_F(Stub_lifecycle_test, OwnFormEndpointOnACopyServesTheOriginalsStub) {
    Stub s;
    auto ep = std::make_unique<Call_ep>(Copy{}, s, 7, 0x71);
    uint16_t port = start(s, "host");
    ASSERT_NE(port, 0);
    Raw_client client = Raw_client::connect(port);
    ASSERT_TRUE(client.ok());
    expect_served(client, 7, 0x71, "endpoint on the copy");
    EXPECT_TRUE(ep->calls.wait_for(1));
    // Starting through the copy finds the shared core already started.
    unsigned short other = 0;
    EXPECT_EQ(ep->start("again", &other), err::already_created);
    // The copy going unregisters the endpoint and leaves the stub running.
    ep.reset();
    EXPECT_TRUE(s.is_started());
    expect_unknown_id(client, 7, "after the endpoint went");
    EXPECT_EQ(s.stop(), 0);
}

TEST_F(Stub_lifecycle_test, AttachedEndpointOnAFreshStubBaseUsesThatStub) {
    Stub s;
    uint16_t host_port = start(s, "host");
    ASSERT_NE(host_port, 0);
    auto ep = std::make_unique<Call_ep>(Self_attached{}, s, 7, 0x72);
    uint16_t own_port = start(*ep, "self");
    ASSERT_NE(own_port, 0);
    ASSERT_NE(own_port, host_port);

    Raw_client mine = Raw_client::connect(own_port);
    Raw_client theirs = Raw_client::connect(host_port);
    ASSERT_TRUE(mine.ok());
    ASSERT_TRUE(theirs.ok());
    expect_served(mine, 7, 0x72, "on its own stub");
    expect_unknown_id(theirs, 7, "the stub it was given never got it");

    ep.reset();
    EXPECT_TRUE(refused(own_port));
    EXPECT_TRUE(s.is_started());
    EXPECT_EQ(s.stop(), 0);
}

TEST_F(Stub_lifecycle_test, AttachedEndpointOutlivingItsStub) {
    auto owner = std::make_unique<Stub>();
    uint16_t port = start(*owner, "host");
    ASSERT_NE(port, 0);
    auto ep = std::make_unique<Call_ep>(Attached{}, *owner, 7, 0x73);
    {
        Raw_client client = Raw_client::connect(port);
        ASSERT_TRUE(client.ok());
        expect_served(client, 7, 0x73, "while the owner lives");
    }
    owner.reset();
    EXPECT_TRUE(refused(port));
    unsigned short again = 0;
    EXPECT_EQ(ep->start("orphan", &again), err::is_not_created);
    EXPECT_EQ(ep->start_for_python("orphan", 0), err::is_not_created);
    EXPECT_EQ(ep->stop(), err::is_not_created);
    EXPECT_FALSE(ep->is_started());
    Address a;
    EXPECT_EQ(ep->get_address(&a), err::object_is_not_exist);
    ep.reset(); // ASan: nothing freed is touched
}

TEST_F(Stub_lifecycle_test, DestroyingAnEndpointStopsTheStubItRunsOn) {
    {
        SCOPED_TRACE("attached");
        Stub s;
        uint16_t port = start(s, "host");
        ASSERT_NE(port, 0);
        {
            Call_ep ep(Attached{}, s, 7, 0x74);
            Raw_client client = Raw_client::connect(port);
            ASSERT_TRUE(client.ok());
            expect_served(client, 7, 0x74, "attached");
        }
        EXPECT_FALSE(s.is_started());
        EXPECT_TRUE(refused(port));
        EXPECT_EQ(s.stop(), err::is_not_created);
        // The stub itself can start again, without the endpoint.
        uint16_t again = start(s, "host");
        ASSERT_NE(again, 0);
        Raw_client client = Raw_client::connect(again);
        ASSERT_TRUE(client.ok());
        expect_unknown_id(client, 7, "restarted without the endpoint");
        EXPECT_EQ(s.stop(), 0);
    }
    {
        SCOPED_TRACE("own form");
        // The library's own class: an application's class would stop the stub itself first.
        auto ep = std::make_unique<Quon36::Stub_call>(7, c_max_reply);
        uint16_t port = start(*ep, "own");
        ASSERT_NE(port, 0);
        {
            Raw_client client = Raw_client::connect(port);
            ASSERT_TRUE(client.ok());
            auto reply = ask(client, type::call, 7);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->type(), type::call_return);
            EXPECT_EQ(reply->error(), 0);
        }
        ep.reset();
        EXPECT_TRUE(refused(port));
        // Its name went with it.
        Stub s;
        EXPECT_NE(start(s, "own"), 0);
        EXPECT_EQ(s.stop(), 0);
    }
}

TEST_F(Stub_lifecycle_test, TwoAttachedEndpointClassesOnOneCopiedBase) {
    Stub s;
    uint16_t port = start(s, "host");
    ASSERT_NE(port, 0);
    auto both = std::make_unique<Call_and_signal>(s, 7, 8);
    {
        Raw_client client = Raw_client::connect(port);
        ASSERT_TRUE(client.ok());
        auto reply = ask(client, type::call, 7);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->type(), type::call_return);
        auto ack = ask(client, 32 /* signal */, 8);
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->type(), type::signal_return);
        EXPECT_TRUE(both->calls.wait_for(1));
        EXPECT_TRUE(both->signals.wait_for(1));
    }
    both.reset();
    EXPECT_FALSE(s.is_started());
    EXPECT_TRUE(refused(port));
}

// ---------------------------------------------------------------------------------------------
// Message numbers
// ---------------------------------------------------------------------------------------------

TEST_F(Stub_lifecycle_test, MessageNumbersStartAtOneAndWrapToZero) {
    Stub s;
    ASSERT_EQ(s.core->get_msg_num(), 1);
    int wrong = 0;
    uint16_t last = 1;
    for (unsigned i = 2; i <= 65536; ++i) {
        last = s.core->get_msg_num();
        if (last != static_cast<uint16_t>(i)) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(last, 0) << "65535 is followed by 0";
    EXPECT_EQ(s.core->get_msg_num(), 1);
}

// ---------------------------------------------------------------------------------------------
// Connected-proxy tables
// ---------------------------------------------------------------------------------------------

TEST_F(Stub_lifecycle_test, ProxiesAreFoundByTheNameTheyAnnounced) {
    Watching_stub s;
    uint16_t port = start(s, "tables");
    ASSERT_NE(port, 0);

    Raw_client first = Raw_client::connect(port, "twin");
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(s.connects.wait_for(1));
    Raw_client second = Raw_client::connect(port, "twin");
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(s.connects.wait_for(2));
    Raw_client unnamed = Raw_client::connect(port, "");
    ASSERT_TRUE(unnamed.ok());
    ASSERT_TRUE(s.connects.wait_for(3));

    auto connects = s.connects.items();
    EXPECT_EQ(connects[0].id, "twin");
    EXPECT_EQ(connects[0].port, first.local_port());
    EXPECT_EQ(connects[0].ip, loopback_network_order());
    EXPECT_EQ(connects[2].id, "");

    Address twin(0, 0, "twin");
    ASSERT_EQ(s.core->find_proxy(&twin), 0);
    EXPECT_EQ(twin.ip, loopback_network_order());
    EXPECT_EQ(twin.port, first.local_port()) << "the earliest connection under the name";
    EXPECT_EQ(twin.id, nullptr);

    Address empty(0, 0, "");
    ASSERT_EQ(s.core->find_proxy(&empty), 0);
    EXPECT_EQ(empty.port, unnamed.local_port());

    Address unknown(7, 8, "nobody");
    EXPECT_EQ(s.core->find_proxy(&unknown), err::object_is_not_exist);

    Address plain(0x04030201, 4321);
    EXPECT_EQ(s.core->find_proxy(&plain), 0);
    EXPECT_EQ(plain.ip, 0x04030201u);
    EXPECT_EQ(plain.port, 4321);
    EXPECT_EQ(plain.id, nullptr);

    first.close();
    ASSERT_TRUE(s.disconnects.wait_for(1));
    EXPECT_EQ(s.disconnects.items()[0].id, "twin");
    EXPECT_EQ(s.disconnects.items()[0].port, first.local_port());
    Address again(0, 0, "twin");
    EXPECT_TRUE(eventually([&] {
        again = Address(0, 0, "twin");
        return s.core->find_proxy(&again) == 0 && again.port == second.local_port();
    })) << "found port " << again.port << ", the second connection is " << second.local_port();

    EXPECT_EQ(s.stop(), 0);
    Quon36::Library_exclusive lock(Quon36::gp_processor);
    EXPECT_TRUE(s.core->proxies_by_name.empty());
    EXPECT_TRUE(s.core->proxies_by_address.empty());
}

// A connection notice as the relay hands one up for a proxy at `proxy` on the stub's port.
void hand_up_connected(Address proxy, uint16_t stub_port) {
    Quon36::Token t;
    ASSERT_EQ(t.alloc_header(), 0);
    Quon36::Packet* p = t.get_header_packet();
    p->initialize_packet(loopback_network_order(), Quon36::steady_clock::now(), DBL_MAX);
    p->initialize_header(0, 0, Quon36::EMsg::ctrl, c_connected_from_client, 0);
    p->set_to_stub(proxy, Address(loopback_network_order(), stub_port));
    if (Quon36::send_sdk(t, p) != 0) t.free();
}

// A proxy address reported up again (its loss never reported) under another name: the new name
// replaces the old one in both tables, so the old name no longer finds it and the loss carries
// the new name.
TEST_F(Stub_lifecycle_test, AnAddressReportedUpAgainReplacesItsEntryInBothTables) {
    Watching_stub s;
    uint16_t port = start(s, "tables");
    ASSERT_NE(port, 0);
    Raw_client client = Raw_client::connect(port, "before");
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(s.connects.wait_for(1));

    static char const c_after[] = "after";
    Address const at(loopback_network_order(), client.local_port(), c_after);
    hand_up_connected(at, port);
    ASSERT_TRUE(s.connects.wait_for(2));
    EXPECT_EQ(s.connects.items()[1].id, "after");
    EXPECT_EQ(s.connects.items()[1].port, client.local_port());

    Address before(0, 0, "before");
    EXPECT_EQ(s.core->find_proxy(&before), err::object_is_not_exist) << "the old name still finds the address";
    Address after(0, 0, "after");
    ASSERT_EQ(s.core->find_proxy(&after), 0);
    EXPECT_EQ(after.port, client.local_port());
    {
        Quon36::Library_exclusive lock(Quon36::gp_processor);
        EXPECT_EQ(s.core->proxies_by_name.size(), 1u);
        EXPECT_EQ(s.core->proxies_by_address.size(), 1u);
    }

    client.close();
    ASSERT_TRUE(s.disconnects.wait_for(1));
    EXPECT_EQ(s.disconnects.items()[0].id, "after") << "the loss carries the name the address had last";
    EXPECT_EQ(s.disconnects.items()[0].port, client.local_port());
    Address gone(0, 0, "after");
    EXPECT_TRUE(eventually([&] {
        gone = Address(0, 0, "after");
        return s.core->find_proxy(&gone) == err::object_is_not_exist;
    }));
    EXPECT_EQ(s.stop(), 0);
}

// The storage of an id kept past its connection serves a later connection in the end: the kept
// address is still refused, while the later connection's own address and name find it.
TEST_F(Stub_lifecycle_test, AnIdKeptPastItsConnectionIsRefusedOnceItsStorageServesAnother) {
    Watching_stub s;
    uint16_t port = start(s, "tables");
    ASSERT_NE(port, 0);
    Raw_client gone = Raw_client::connect(port, "gone");
    ASSERT_TRUE(gone.ok());
    ASSERT_TRUE(s.kept.wait_for(1));
    Address const kept = s.kept.items()[0];
    gone.close();
    ASSERT_TRUE(s.disconnects.wait_for(1));

    // Connections come and go until one is handed the kept id's storage; it stays.
    Raw_client holder;
    Address given;
    for (std::size_t n = 2; n < 4000 && !holder.ok(); ++n) {
        Raw_client c = Raw_client::connect(port, "later");
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(s.kept.wait_for(n));
        given = s.kept.items()[n - 1];
        if (given.id == kept.id) {
            holder = std::move(c);
            break;
        }
        c.close();
        ASSERT_TRUE(s.disconnects.wait_for(n));
    }
    ASSERT_TRUE(holder.ok()) << "the kept id's storage was never given again";
    ASSERT_NE(given.port, kept.port);

    Address stale = kept;
    EXPECT_EQ(s.core->find_proxy(&stale), err::object_is_not_exist) << "the kept address found another proxy";
    Address own = given;
    ASSERT_EQ(s.core->find_proxy(&own), 0);
    EXPECT_EQ(own.port, holder.local_port());
    Address by_name(0, 0, "later");
    ASSERT_EQ(s.core->find_proxy(&by_name), 0);
    EXPECT_EQ(by_name.port, holder.local_port());
    EXPECT_EQ(s.stop(), 0);
}

// As above, but the kept id's storage comes to serve a connection of another stub, under a name
// that a proxy connected to the first stub announces too: the kept address still names no proxy.
TEST_F(Stub_lifecycle_test, AnIdKeptPastItsConnectionIsRefusedOnceItsStorageServesAnotherStub) {
    Watching_stub a;
    Watching_stub b;
    uint16_t port_a = start(a, "first");
    uint16_t port_b = start(b, "second");
    ASSERT_NE(port_a, 0);
    ASSERT_NE(port_b, 0);
    Raw_client gone = Raw_client::connect(port_a, "twin");
    ASSERT_TRUE(gone.ok());
    ASSERT_TRUE(a.kept.wait_for(1));
    Address const kept = a.kept.items()[0];
    gone.close();
    ASSERT_TRUE(a.disconnects.wait_for(1));
    Raw_client successor = Raw_client::connect(port_a, "twin");
    ASSERT_TRUE(successor.ok());
    ASSERT_TRUE(a.kept.wait_for(2));

    Raw_client holder;
    std::size_t n = 0;
    for (int attempt = 0; attempt < 4000 && !holder.ok(); ++attempt) {
        Raw_client c = Raw_client::connect(port_b, "twin");
        ASSERT_TRUE(c.ok());
        // The system may give the successor's local port again towards another stub; the relay
        // keeps one connection per peer address, so that one is never reported.
        if (c.local_port() == successor.local_port()) continue;
        ASSERT_TRUE(b.kept.wait_for(++n));
        if (b.kept.items()[n - 1].id == kept.id) {
            holder = std::move(c);
            break;
        }
        c.close();
        ASSERT_TRUE(b.disconnects.wait_for(n));
    }
    ASSERT_TRUE(holder.ok()) << "the kept id's storage was never given again";

    Address stale = kept;
    EXPECT_EQ(a.core->find_proxy(&stale), err::object_is_not_exist)
        << "the kept address found the proxy at port " << stale.port << " (successor "
        << successor.local_port() << ")";
    Address by_name(0, 0, "twin");
    ASSERT_EQ(a.core->find_proxy(&by_name), 0);
    EXPECT_EQ(by_name.port, successor.local_port());
    EXPECT_EQ(a.stop(), 0);
    EXPECT_EQ(b.stop(), 0);
}

// A connected socket from `local_port` (0: any) on 127.0.0.1 to `stub_port`, set up under `name`;
// both ends may share a local port (as the system may give one towards different peers).
Raw_peer set_up_from(uint16_t local_port, uint16_t stub_port, std::string const& name) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in self = raw_wire::ipv4_addr(loopback_network_order(), local_port);
    sockaddr_in to = raw_wire::ipv4_addr(loopback_network_order(), stub_port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return Raw_peer();
    }
    Raw_peer peer(fd);
    if (!peer.send_bytes(make_block(name, peer.local_port(), stub_port)) || !peer.read_block()) return Raw_peer();
    return peer;
}

// One proxy host connected to two stubs of a process from the same local port: two connections
// (their stub ports differ), each reported to its own stub.
TEST_F(Stub_lifecycle_test, ConnectionsFromOneLocalPortToTwoStubsAreBothReported) {
    Watching_stub a;
    Watching_stub b;
    uint16_t port_a = start(a, "first");
    uint16_t port_b = start(b, "second");
    ASSERT_NE(port_a, 0);
    ASSERT_NE(port_b, 0);
    Raw_peer to_a = set_up_from(0, port_a, "shared");
    ASSERT_TRUE(to_a.ok());
    ASSERT_TRUE(a.connects.wait_for(1));
    Raw_peer to_b = set_up_from(to_a.local_port(), port_b, "shared");
    ASSERT_TRUE(to_b.ok());
    ASSERT_EQ(to_b.local_port(), to_a.local_port());
    EXPECT_TRUE(b.connects.wait_for(1)) << "the second stub never heard of its connection";
    EXPECT_EQ(a.stop(), 0);
    EXPECT_EQ(b.stop(), 0);
}

// True when nothing but heartbeats (which the stub's side sends at any time) arrives on `peer`
// within the window.
bool only_heartbeats_for(Raw_peer& peer, std::chrono::milliseconds window) {
    return !peer.read_frame(true, Clock::now() + window).has_value();
}

// A call for endpoint `id` on a set-up connection and the frame that comes back on it; a return
// is acknowledged as a proxy does.
std::optional<Frame> call_on(Raw_peer& peer, uint16_t id, uint16_t msg_num, std::vector<uint8_t> data) {
    Frame_fields f;
    f.type = type::call;
    f.code = id;
    f.msg_num = msg_num;
    f.gate_port = peer.local_port();
    f.data = std::move(data);
    if (!peer.send_frame(make_frame(f))) return std::nullopt;
    auto reply = peer.read_frame();
    if (reply && reply->type() == type::call_return) {
        Frame ack;
        ack.head = reply->head;
        ack.head[1] = type::call_return_ack;
        put32(&ack.head[16], 0);
        EXPECT_TRUE(peer.send_frame(ack));
    }
    return reply;
}

// Two stubs with a call endpoint of one id, answering with their own tags, and one proxy host
// connected to both from one local port: each answer goes back on the connection its call came
// by, and nothing of it reaches the other.
TEST_F(Stub_lifecycle_test, EachStubAnswersOnItsOwnConnectionFromASharedLocalPort) {
    Call_ep a(Own{}, 7, 0xA1);
    Call_ep b(Own{}, 7, 0xB2);
    uint16_t port_a = start(a, "first");
    uint16_t port_b = start(b, "second");
    ASSERT_NE(port_a, 0);
    ASSERT_NE(port_b, 0);
    Raw_peer to_a = set_up_from(0, port_a, "shared");
    ASSERT_TRUE(to_a.ok());
    Raw_peer to_b = set_up_from(to_a.local_port(), port_b, "shared");
    ASSERT_TRUE(to_b.ok());
    ASSERT_EQ(to_b.local_port(), to_a.local_port());

    struct Turn {
        Raw_peer* peer;
        Raw_peer* other;
        uint8_t tag;
    };
    // Both stubs in turn: a lookup that ignored the sending stub would give one of them the other's.
    Turn const turns[] = {{&to_b, &to_a, 0xB2}, {&to_a, &to_b, 0xA1}, {&to_b, &to_a, 0xB2}};
    uint16_t number = 1;
    for (Turn const& t : turns) {
        SCOPED_TRACE(testing::Message() << "call " << number << " for the stub tagged " << int(t.tag));
        std::vector<uint8_t> data = pattern(5, number);
        auto reply = call_on(*t.peer, 7, number, data);
        ASSERT_TRUE(reply) << "no answer on the connection the call came by";
        EXPECT_EQ(reply->type(), type::call_return);
        EXPECT_EQ(reply->msg_num(), number);
        std::vector<uint8_t> expected{t.tag};
        expected.insert(expected.end(), data.begin(), data.end());
        EXPECT_EQ(reply->data, expected);
        EXPECT_TRUE(only_heartbeats_for(*t.other, 100ms)) << "something came on the other stub's connection";
        ++number;
    }
    ASSERT_TRUE(a.calls.wait_for(1));
    ASSERT_TRUE(b.calls.wait_for(2));
    EXPECT_EQ(a.calls.items()[0].port, to_a.local_port());
    EXPECT_EQ(b.calls.items()[1].port, to_b.local_port());
    EXPECT_EQ(a.stop(), 0);
    EXPECT_EQ(b.stop(), 0);
}

// As above for what stubs send unasked: notifications and unlinks of two event stubs reach the
// shared proxy host on each stub's own connection, and one stub's stop ends only its own.
TEST_F(Stub_lifecycle_test, EachStubNotifiesOnItsOwnConnectionFromASharedLocalPort) {
    Event_stub a;
    Event_stub b;
    uint16_t port_a = start(a, "first");
    uint16_t port_b = start(b, "second");
    ASSERT_NE(port_a, 0);
    ASSERT_NE(port_b, 0);
    Raw_peer to_a = set_up_from(0, port_a, "shared");
    ASSERT_TRUE(to_a.ok());
    Raw_peer to_b = set_up_from(to_a.local_port(), port_b, "shared");
    ASSERT_TRUE(to_b.ok());
    ASSERT_EQ(to_b.local_port(), to_a.local_port());
    uint16_t const shared = to_a.local_port();
    for (Raw_peer* p : {&to_a, &to_b}) {
        Frame_fields link = link_fields(t_event_connect, 1);
        link.gate_port = shared;
        ASSERT_TRUE(p->send_frame(make_frame(link)));
        auto reply = p->read_frame();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->type(), t_event_connect_return);
    }
    ASSERT_TRUE(a.links.wait_for(1));
    ASSERT_TRUE(b.links.wait_for(1));

    ASSERT_EQ(b.notify("B", 1), 0);
    ASSERT_EQ(a.notify("A", 1), 0);
    for (auto [peer, text] : {std::pair<Raw_peer*, char>{&to_a, 'A'}, {&to_b, 'B'}}) {
        SCOPED_TRACE(testing::Message() << "the connection to stub " << text);
        auto f = peer->read_frame();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->type(), type::event);
        EXPECT_EQ(f->data, std::vector<uint8_t>{static_cast<uint8_t>(text)});
        EXPECT_TRUE(only_heartbeats_for(*peer, 100ms)) << "the other stub's notification came here too";
    }

    b.unlink(Address(loopback(), shared));
    auto bye = to_b.read_frame();
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->type(), t_event_disconnect);
    EXPECT_TRUE(only_heartbeats_for(to_a, 100ms)) << "the unlink came on the other stub's connection too";

    ASSERT_EQ(a.stop(), 0);
    EXPECT_TRUE(to_a.wait_closed()) << "the stopped stub's connection stays open";
    // The other stub's connection from the same peer address goes on.
    Frame_fields relink = link_fields(t_event_connect, 2);
    relink.gate_port = shared;
    ASSERT_TRUE(to_b.send_frame(make_frame(relink)));
    auto again = to_b.read_frame();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->type(), t_event_connect_return);
    ASSERT_EQ(b.notify("b", 1), 0);
    auto last = to_b.read_frame();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->data, std::vector<uint8_t>{'b'});
    EXPECT_EQ(b.disconnects.size(), 0u) << "the other stub lost its connection with the stopped one";
    EXPECT_EQ(b.stop(), 0);
}

// ---------------------------------------------------------------------------------------------
// A stop from inside a callback
// ---------------------------------------------------------------------------------------------

struct Inside {
    int stop_err = -1;
    bool started = true;
    int address_err = 0;
    bool port_open = false;
    int start_err = -1;
    uint16_t new_port = 0;
};

TEST_F(Stub_lifecycle_test, StopInsideACallbackClosesThePortAfterTheDispatch) {
    Call_ep ep(Own{}, 7, 0x76);
    uint16_t port = start(ep, "self-stopping");
    ASSERT_NE(port, 0);
    Recorder<Inside> seen_inside;
    ep.inside = [&](Call_ep& self) {
        Inside r;
        r.stop_err = self.stop();
        r.started = self.is_started();
        Address a;
        r.address_err = self.get_address(&a);
        r.port_open = Raw_peer::connect_to(port).ok();
        seen_inside.add(r);
    };
    Raw_client client = Raw_client::connect(port);
    ASSERT_TRUE(client.ok());
    auto reply = ask(client, type::call, 7, pattern(3));
    ASSERT_TRUE(seen_inside.wait_for(1));
    Inside r = seen_inside.items()[0];
    EXPECT_EQ(r.stop_err, 0);
    EXPECT_FALSE(r.started) << "is_started() is false at once";
    EXPECT_EQ(r.address_err, err::object_is_not_exist);
    EXPECT_TRUE(r.port_open) << "the port stays open while the dispatch runs";
    // The dispatch that stopped the stub still answers.
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type(), type::call_return);
    EXPECT_TRUE(eventually([&] { return refused(port); })) << "the port closes after the dispatch";
    EXPECT_FALSE(ep.is_started());
    EXPECT_EQ(ep.stop(), err::is_not_created);
    // The name is free again.
    Stub other;
    EXPECT_NE(start(other, "self-stopping"), 0);
    EXPECT_EQ(other.stop(), 0);
}

TEST_F(Stub_lifecycle_test, StopAndStartInsideACallbackMovesTheStub) {
    Call_ep ep(Own{}, 7, 0x77);
    uint16_t port = start(ep, "phoenix");
    ASSERT_NE(port, 0);
    Recorder<Inside> seen_inside;
    std::atomic<bool> first{true};
    ep.inside = [&](Call_ep& self) {
        if (!first.exchange(false)) return;
        Inside r;
        r.stop_err = self.stop();
        unsigned short p = 0;
        r.start_err = self.start("phoenix", &p);
        r.new_port = p;
        r.started = self.is_started();
        seen_inside.add(r);
    };
    Raw_client client = Raw_client::connect(port);
    ASSERT_TRUE(client.ok());
    ASSERT_NE(client.request(type::call, 7), 0);
    ASSERT_TRUE(seen_inside.wait_for(1));
    Inside r = seen_inside.items()[0];
    EXPECT_EQ(r.stop_err, 0);
    ASSERT_EQ(r.start_err, 0) << Quon36::get_err_str(r.start_err);
    EXPECT_TRUE(r.started);
    ASSERT_NE(r.new_port, 0);
    EXPECT_NE(r.new_port, port);

    EXPECT_TRUE(eventually([&] { return refused(port); })) << "the old port is closed";
    Address a;
    ASSERT_EQ(ep.get_address(&a), 0);
    EXPECT_EQ(a.port, r.new_port);
    Raw_client moved = Raw_client::connect(r.new_port);
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(moved.stub_id(), "phoenix");
    expect_served(moved, 7, 0x77, "on the new port");
    EXPECT_FALSE(refused(r.new_port)) << "the new port outlives the dispatch that opened it";
    EXPECT_EQ(ep.stop(), 0);
    EXPECT_TRUE(refused(r.new_port));
}

// ---------------------------------------------------------------------------------------------
// Serial keys
// ---------------------------------------------------------------------------------------------

TEST_F(Stub_lifecycle_test, StartMakesSerialQueuesAndStopUndoesOnlyThose) {
    using Quon36::tr_call;
    using Quon36::tr_ctrl;
    using Quon36::tr_signal;
    auto find = [](Msg_addr key) {
        Quon36::Library_shared lock(Quon36::gp_processor);
        return Quon36::gp_processor->qbuffers.find(key);
    };

    uint16_t port = free_tcp_port();
    ASSERT_NE(port, 0);
    Stub s;
    Call_ep call(Copy{}, s, 7);
    Signal_ep signal(s, 8);
    auto going = std::make_unique<Call_ep>(Copy{}, s, 9);
    Call_ep app_serial(Copy{}, s, 10);
    Msg_addr app_key(port, 10, tr_call);
    Quon36::msg_processing_by_serial_alone(app_key);
    Quon36::Thread_qbuffer* app_queue = find(app_key);
    ASSERT_NE(app_queue, nullptr);

    unsigned short chosen = port;
    ASSERT_EQ(s.start("serial", &chosen), 0);
    ASSERT_EQ(chosen, port);

    Msg_addr up(port, c_connected_from_client, tr_ctrl);
    Msg_addr down(port, c_disconnected_from_client, tr_ctrl);
    Msg_addr call_key(port, 7, tr_call);
    Msg_addr signal_key(port, 8, tr_signal);
    Msg_addr going_key(port, 9, tr_call);
    EXPECT_NE(find(up), nullptr);
    EXPECT_EQ(find(up), find(down)) << "both notices share one queue";
    EXPECT_NE(find(call_key), nullptr);
    EXPECT_NE(find(signal_key), nullptr);
    EXPECT_NE(find(going_key), nullptr);
    EXPECT_NE(find(call_key), find(signal_key));
    EXPECT_EQ(find(app_key), app_queue) << "the application's queue is left as it was";

    Call_ep late(Copy{}, s, 11);
    Msg_addr late_key(port, 11, tr_call);
    EXPECT_EQ(find(late_key), nullptr) << "endpoints built after the start get no queue";
    {
        // The late endpoint is served all the same.
        Raw_client client = Raw_client::connect(port);
        ASSERT_TRUE(client.ok());
        expect_served(client, 11, 0, "late endpoint");
    }

    going.reset();
    EXPECT_EQ(s.stop(), 0);
    for (Msg_addr key : {up, down, call_key, signal_key, going_key, late_key}) {
        EXPECT_EQ(find(key), nullptr) << "queue left for code " << key.code << " kind " << int(key.kind);
    }
    EXPECT_EQ(find(app_key), app_queue) << "the application's own queue stays";

    Quon36::msg_processing_by_parallel(app_key);

    // A new start (elsewhere: restarting on the same port is RestartOnTheSamePort's matter)
    // makes them again, for the endpoints there are now.
    uint16_t next = start(s, "serial");
    ASSERT_NE(next, 0);
    EXPECT_NE(find(Msg_addr(next, c_connected_from_client, tr_ctrl)), nullptr);
    EXPECT_EQ(find(Msg_addr(next, c_connected_from_client, tr_ctrl)),
              find(Msg_addr(next, c_disconnected_from_client, tr_ctrl)));
    EXPECT_NE(find(Msg_addr(next, 7, tr_call)), nullptr);
    EXPECT_NE(find(Msg_addr(next, 8, tr_signal)), nullptr);
    EXPECT_NE(find(Msg_addr(next, 11, tr_call)), nullptr) << "the late endpoint is there at this start";
    EXPECT_EQ(find(Msg_addr(next, 9, tr_call)), nullptr) << "the endpoint that went gets none";
    EXPECT_EQ(s.stop(), 0);
    EXPECT_EQ(find(Msg_addr(next, 7, tr_call)), nullptr);
    EXPECT_EQ(find(Msg_addr(next, 11, tr_call)), nullptr);
}

} // namespace
} // namespace stub_test
