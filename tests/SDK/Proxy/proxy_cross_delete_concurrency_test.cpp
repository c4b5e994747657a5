// Objects that delete each other from their own callbacks, each callback running on its own
// listener: stub endpoints, a stub handle and a proxy handle in pairs. Neither delete may wait
// for the other callback (each waits, in turn, inside the delete it makes); both return, the
// dispatches finish without their objects (a call's reply still goes out to the application
// thread awaiting it), the stopped stubs and proxies are torn down, and the library shuts down.
//
// A callback whose object the partner deletes touches nothing of its object once it has met the
// partner: it works on what it copied before.
#include "tests/SDK/Stub/stub_support.h"
#include "tests/support/gate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>

namespace proxy_cross_delete_test {
namespace {

using namespace stub_test;
using Quon36::Proxy;
using Quon36::Proxy_call;
using Quon36::Proxy_signal;
using Quon36::Stub;
using Quon36::Stub_call;
using Quon36::Stub_signal;

constexpr uint16_t c_call_id = 0x0E01;
constexpr uint16_t c_signal_id = 0x0E02;
constexpr unsigned c_max_reply = 32;
constexpr double c_budget = 10.0;
// How long a callback waits for its partner to come in; the partner may never come when the
// library is broken, and the callback then goes on alone.
constexpr auto c_meet = std::chrono::seconds(5);

using test_support::Gate;

// One of the two parties, as its callback sees it; outlives both objects.
struct Side {
    Gate linked;  // the object's stub saw the test's proxy connect
    Gate entered; // the meeting callback runs
    Gate done;    // its delete of the partner returned
    std::atomic<bool> fired{false};
    std::atomic<bool> met{false};
    Side* partner = nullptr;
    std::function<void()> kill_partner;
};

// The meeting: in once, wait for the partner to be in its own callback, delete the partner.
void meet_and_kill(Side* s) {
    if (s->fired.exchange(true)) return;
    s->entered.open();
    s->met = s->partner->entered.wait(c_meet);
    s->kill_partner();
    s->done.open();
}

class Meeting_call : public Stub_call {
public:
    explicit Meeting_call(Side* s) : Stub_call(c_call_id, c_max_reply), side_(s) {}
    Meeting_call(Side* s, Stub const& base) : Stub(base), Stub_call(c_call_id, c_max_reply, base), side_(s) {}
    int on_call(Address, void const* in, unsigned in_len, void* out, unsigned* out_len, double, double) override {
        Side* s = side_;
        // The reply block is the library's: written before the meeting, it outlives the object.
        *out_len = std::min(in_len, *out_len);
        if (*out_len != 0) std::memcpy(out, in, *out_len);
        meet_and_kill(s);
        return 0;
    }
    void on_connect(Address) override { side_->linked.open(); }

private:
    Side* side_;
};

class Meeting_signal : public Stub_signal {
public:
    explicit Meeting_signal(Side* s) : Stub_signal(c_signal_id), side_(s) {}
    void on_signal(Address, void const*, unsigned, double) override { meet_and_kill(side_); }
    void on_connect(Address) override { side_->linked.open(); }

private:
    Side* side_;
};

class Meeting_stub : public Stub {
public:
    explicit Meeting_stub(Side* s) : side_(s) {}
    void on_connect(Address) override {
        Side* s = side_;
        s->linked.open();
        meet_and_kill(s);
    }

private:
    Side* side_;
};

class Meeting_proxy : public Proxy {
public:
    explicit Meeting_proxy(Side* s) : side_(s) {}
    void on_connect() override {
        Side* s = side_;
        s->linked.open();
        meet_and_kill(s);
    }

private:
    Side* side_;
};

// One party: builds its object, makes its meeting callback run, and is the partner's way to
// delete the object.
class Party {
public:
    virtual ~Party() = default;
    // Ready when the meeting callback can be made to run.
    virtual void build(Side* s, std::string const& name) = 0;
    virtual void trigger() = 0;
    void kill() {
        std::unique_ptr<Stub> stub(stub_.exchange(nullptr));
        std::unique_ptr<Proxy> proxy(proxy_.exchange(nullptr));
    }
    // After the meeting: what the party's application thread got.
    virtual void check() {}

protected:
    std::atomic<Stub*> stub_{nullptr};
    std::atomic<Proxy*> proxy_{nullptr};
};

// The test's proxy of a party's stub, connected before the meeting. With `seen`, also seen by the
// object (an attached endpoint leaves on_connect to the handle that built the stub).
template <class Client>
bool link(Client& client, std::string const& name, Side* s, bool seen) {
    if (client.start(name.c_str()) != 0) return false;
    return eventually([&] { return client.is_connected(); }) && (!seen || s->linked.wait());
}

uint16_t start_named(Stub& stub, std::string const& name) {
    unsigned short port = 0;
    int err = stub.start(name.c_str(), &port);
    EXPECT_EQ(err, 0) << Quon36::get_err_str(err);
    return err == 0 ? port : 0;
}

// A call endpoint, own or attached; an application thread awaits the call that meets.
class Call_party : public Party {
public:
    explicit Call_party(bool attached) : attached_(attached) {}
    ~Call_party() override {
        kill();
        base_.reset();
    }
    void build(Side* s, std::string const& name) override {
        if (attached_) {
            base_.reset(new Stub);
            stub_ = new Meeting_call(s, *base_);
            ASSERT_NE(start_named(*base_, name), 0);
        } else {
            stub_ = new Meeting_call(s);
            ASSERT_NE(start_named(*stub_.load(), name), 0);
        }
        ASSERT_TRUE(link(client_, name, s, !attached_)) << name << ": the test's proxy never connected";
    }
    void trigger() override {
        awaited_ = std::async(std::launch::async, [this] {
            std::vector<uint8_t> in = pattern(12, 9), out(c_max_reply);
            unsigned len = c_max_reply;
            double elapsed = 0;
            int r = client_.await_return(client_.async_call(in.data(), 12, c_budget), out.data(), &len, &elapsed);
            out.resize(r == 0 ? len : 0);
            return std::make_pair(r, out);
        });
    }
    void check() override {
        ASSERT_TRUE(awaited_.valid());
        ASSERT_EQ(awaited_.wait_for(c_deadline), std::future_status::ready);
        auto got = awaited_.get();
        EXPECT_EQ(got.first, 0) << "the call that met its partner was not answered: " << Quon36::get_err_str(got.first);
        EXPECT_EQ(got.second, pattern(12, 9));
        // The endpoint's stub is torn down once the dispatch has ended.
        EXPECT_TRUE(eventually([&] { return !client_.is_connected(); })) << "the stopped stub was never torn down";
        client_.stop();
    }

private:
    bool attached_;
    std::unique_ptr<Stub> base_;
    Proxy_call client_{c_call_id};
    std::future<std::pair<int, std::vector<uint8_t>>> awaited_;
};

// A signal endpoint; an application thread sends the signal that meets (acknowledged first).
class Signal_party : public Party {
public:
    ~Signal_party() override { kill(); }
    void build(Side* s, std::string const& name) override {
        stub_ = new Meeting_signal(s);
        ASSERT_NE(start_named(*stub_.load(), name), 0);
        ASSERT_TRUE(link(client_, name, s, true)) << name << ": the test's proxy never connected";
    }
    void trigger() override {
        awaited_ = std::async(std::launch::async, [this] {
            double elapsed = 0;
            return client_.signal("x", 1, c_budget, &elapsed);
        });
    }
    void check() override {
        ASSERT_TRUE(awaited_.valid());
        ASSERT_EQ(awaited_.wait_for(c_deadline), std::future_status::ready);
        EXPECT_EQ(awaited_.get(), 0);
        EXPECT_TRUE(eventually([&] { return !client_.is_connected(); })) << "the stopped stub was never torn down";
        client_.stop();
    }

private:
    Proxy_signal client_{c_signal_id};
    std::future<int> awaited_;
};

// A plain stub handle; the test's proxy connecting makes on_connect meet.
class Stub_party : public Party {
public:
    ~Stub_party() override { kill(); }
    void build(Side* s, std::string const& name) override {
        stub_ = new Meeting_stub(s);
        ASSERT_NE(start_named(*stub_.load(), name), 0);
        name_ = name;
    }
    void trigger() override { EXPECT_EQ(client_.start(name_.c_str()), 0); }
    void check() override {
        // Connected once, then the stub went with its handle.
        EXPECT_TRUE(eventually([&] { return !client_.is_connected(); })) << "the stub outlived its handle";
        client_.stop();
    }

private:
    std::string name_;
    Proxy client_;
};

// A plain proxy handle; its connection to a stub of the test makes on_connect meet.
class Proxy_party : public Party {
public:
    ~Proxy_party() override { kill(); }
    void build(Side* s, std::string const& name) override {
        ASSERT_NE(start_named(station_, name), 0);
        proxy_ = new Meeting_proxy(s);
        name_ = name;
    }
    void trigger() override { EXPECT_EQ(proxy_.load()->start(name_.c_str()), 0); }
    void check() override {
        EXPECT_TRUE(eventually([&] {
            Quon36::Library_shared lock(Quon36::gp_processor);
            return Quon36::gp_processor->remote_stubes.empty() && Quon36::gp_processor->url_proxies.empty();
        })) << "the deleted proxy is still registered";
    }

private:
    std::string name_;
    Stub station_;
};

enum class Kind { call_own, call_attached, signal, stub, proxy };

std::unique_ptr<Party> make(Kind k) {
    switch (k) {
    case Kind::call_own: return std::make_unique<Call_party>(false);
    case Kind::call_attached: return std::make_unique<Call_party>(true);
    case Kind::signal: return std::make_unique<Signal_party>();
    case Kind::stub: return std::make_unique<Stub_party>();
    case Kind::proxy: return std::make_unique<Proxy_party>();
    }
    return nullptr;
}

struct Pair {
    char const* name;
    Kind a;
    Kind b;
};
void PrintTo(Pair const& p, std::ostream* os) { *os << p.name; }

class Cross_delete : public Library_test, public ::testing::WithParamInterface<Pair> {};

// A delete that never returns leaves objects no test can clean up: the run ends here.
void both_done_or_exit(Side& a, Side& b) {
    bool done_a = a.done.wait();
    bool done_b = b.done.wait();
    if (done_a && done_b) return;
    ADD_FAILURE() << "a delete made from a callback never returned (" << (done_a ? "" : "a ") << (done_b ? "" : "b")
                  << ")";
    std::fprintf(stderr, "cross delete hung\n");
    std::fflush(nullptr);
    std::_Exit(1);
}

TEST_P(Cross_delete, BothDeletesReturnTheDispatchesFinishAndTheLibraryShutsDown) {
    Pair const& pair = GetParam();
    Side sa, sb;
    std::unique_ptr<Party> a = make(pair.a), b = make(pair.b);
    sa.partner = &sb;
    sb.partner = &sa;
    sa.kill_partner = [&] { b->kill(); };
    sb.kill_partner = [&] { a->kill(); };
    a->build(&sa, "cross-a");
    b->build(&sb, "cross-b");
    if (HasFatalFailure()) return;

    a->trigger();
    b->trigger();
    ASSERT_TRUE(sa.entered.wait()) << "a's callback never ran";
    ASSERT_TRUE(sb.entered.wait()) << "b's callback never ran";
    both_done_or_exit(sa, sb);
    EXPECT_TRUE(sa.met);
    EXPECT_TRUE(sb.met);
    a->check();
    b->check();
    a.reset();
    b.reset();
    // The listeners are free again: a new stub answers a new proxy.
    Stub_call fresh(c_call_id, c_max_reply);
    unsigned short port = 0;
    ASSERT_EQ(fresh.start("fresh", &port), 0);
    Proxy_call caller(c_call_id);
    ASSERT_EQ(caller.start("fresh"), 0);
    ASSERT_TRUE(eventually([&] { return caller.is_connected(); }));
    std::vector<uint8_t> out(c_max_reply);
    unsigned len = c_max_reply;
    double elapsed = 0;
    EXPECT_EQ(caller.await_return(caller.async_call("y", 1, c_budget), out.data(), &len, &elapsed), 0);
    caller.stop();
    fresh.stop();
}

INSTANTIATE_TEST_SUITE_P(Pairs, Cross_delete,
                         ::testing::Values(Pair{"CallAndCall", Kind::call_own, Kind::call_own},
                                           Pair{"AttachedCallAndSignal", Kind::call_attached, Kind::signal},
                                           Pair{"CallAndProxy", Kind::call_own, Kind::proxy},
                                           Pair{"StubAndProxy", Kind::stub, Kind::proxy},
                                           Pair{"SignalAndStub", Kind::signal, Kind::stub}),
                         [](::testing::TestParamInfo<Pair> const& p) { return std::string(p.param.name); });

} // namespace
} // namespace proxy_cross_delete_test
