// Lifetime of stubs and endpoints destroyed while their callbacks run. From another thread the
// destructor waits for the running callback and holds no library lock meanwhile; from inside its
// own callback it returns at once and the dispatch finishes without the object (a call's reply
// still goes out); stops, restarts and destructions racing with busy listeners leave no block,
// descriptor or thread behind.
//
// An application object with overridden callbacks, destroyed from another thread while one of
// them may start, races on its own vtable pointer before the library's destructor is reached. So
// from other threads only the library's own classes are destroyed, or objects whose running
// callback has already announced itself and touches nothing of the object after that; derived
// objects otherwise go from inside their own callbacks.
#include "tests/SDK/Stub/stub_support.h"
#include "tests/support/gate.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <shared_mutex>
#include <thread>

#include "src/Quon/SDK/Stub/_Stub.h"

namespace stub_test {
namespace {

using Quon36::Stub;
using Quon36::Stub_call;
using Quon36::Stub_signal;

constexpr uint8_t c_call = 48, c_signal = 32;
constexpr uint8_t c_signal_return = 33, c_signal_error_return = 34, c_call_error_return = 50;
constexpr uint16_t c_call_id = 7, c_signal_id = 8, c_unknown_id = 9;

using test_support::Gate;

// Opens a gate when the scope ends, so a failed assertion never leaves a callback blocked.
struct Open_at_exit {
    Gate& gate;
    ~Open_at_exit() { gate.open(); }
};

// A destructor that never returns must fail the test, not stall the suite: the object it holds
// cannot be cleaned up any other way.
void finish_within(std::future<void>& done, char const* what) {
    if (done.wait_for(c_stop_deadline) == std::future_status::ready) {
        done.get();
        return;
    }
    ADD_FAILURE() << what << " did not return within " << c_stop_deadline.count() << " s";
    std::fprintf(stderr, "%s hung\n", what);
    std::fflush(nullptr);
    std::_Exit(1);
}

std::vector<uint8_t> bytes_of(char const* text) { return std::vector<uint8_t>(text, text + std::strlen(text)); }

// The stream ends (the stub's connection was closed) with nothing else on it.
void expect_stream_ends(Raw_client& client, char const* why) {
    auto extra = client.next();
    EXPECT_FALSE(extra) << why << ": got type " << int(extra->type());
    EXPECT_TRUE(client.ended()) << why;
}

class Echo : public Stub_call {
public:
    Echo() : Stub_call(c_call_id, 64) {}
    int on_call(Address, void const* in, unsigned in_len, void* out, unsigned* out_len, double, double) override {
        if (in_len > 0) std::memcpy(out, in, in_len);
        *out_len = in_len;
        return 0;
    }
};

// =============================================================================================
// Destroyed from another thread while a callback of it is blocked
// =============================================================================================

// What a blocking callback shares with the test. Callbacks copy the pointer to it before they
// announce themselves: from then on the object may be in its destructor, and nothing of it is
// touched any more.
struct Block_state {
    Gate connected; // on_connect ran, so no connection notice reads the object later
    Gate entered;
    Gate release;
    std::atomic<bool> released_in_time{false};
    std::atomic<bool> returned{false};
};

void block_in_callback(Block_state* s) {
    s->entered.open();
    s->released_in_time = s->release.wait();
    s->returned = true; // the callback's last act
}

class Blocking_call : public Stub_call {
public:
    explicit Blocking_call(Block_state* s) : Stub_call(c_call_id, 16), s_(s) {}
    int on_call(Address, void const*, unsigned, void* out, unsigned* out_len, double, double) override {
        Block_state* s = s_;
        std::memcpy(out, "late", 4);
        *out_len = 4;
        block_in_callback(s);
        return 0;
    }
    void on_connect(Address) override { s_->connected.open(); }

private:
    Block_state* s_;
};

class Blocking_signal : public Stub_signal {
public:
    explicit Blocking_signal(Block_state* s) : Stub_signal(c_signal_id), s_(s) {}
    void on_signal(Address, void const*, unsigned, double) override { block_in_callback(s_); }
    void on_connect(Address) override { s_->connected.open(); }

private:
    Block_state* s_;
};

class Blocking_stub : public Stub {
public:
    explicit Blocking_stub(Block_state* s) : s_(s) {}
    void on_connect(Address) override {
        Block_state* s = s_;
        s->connected.open();
        block_in_callback(s);
    }

private:
    Block_state* s_;
};

enum class Blocked_in { on_call, on_signal, on_connect };

char const* name_of(Blocked_in where) {
    switch (where) {
    case Blocked_in::on_call: return "OnCall";
    case Blocked_in::on_signal: return "OnSignal";
    case Blocked_in::on_connect: return "OnConnect";
    }
    return "Unknown";
}
void PrintTo(Blocked_in where, std::ostream* os) { *os << name_of(where); }
std::string blocked_name(::testing::TestParamInfo<Blocked_in> const& info) { return name_of(info.param); }

// True once the destructor has taken the object out of the library's tables, while the library
// lock is free (it is tried, never waited for: a destructor that kept it would hang the test).
bool unregistered_with_lock_free(Quon36::_Stub* core, Blocked_in where) {
    std::shared_lock<std::shared_mutex> lock(Quon36::gp_processor->mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    switch (where) {
    case Blocked_in::on_call: return core->calls.count(c_call_id) == 0;
    case Blocked_in::on_signal: return core->signals.count(c_signal_id) == 0;
    case Blocked_in::on_connect: return !core->is_created(); // torn down: no new callback reaches it
    }
    return false;
}

class Destroy_while_blocked : public Library_test, public ::testing::WithParamInterface<Blocked_in> {};

TEST_P(Destroy_while_blocked, DestructorWaitsForTheCallbackWithoutTheLibraryLock) {
    Blocked_in const where = GetParam();
    Echo other;
    uint16_t other_port = start(other, "other");
    ASSERT_NE(other_port, 0);

    Block_state state;
    std::unique_ptr<Stub> object;
    switch (where) {
    case Blocked_in::on_call: object.reset(new Blocking_call(&state)); break;
    case Blocked_in::on_signal: object.reset(new Blocking_signal(&state)); break;
    case Blocked_in::on_connect: object.reset(new Blocking_stub(&state)); break;
    }
    Open_at_exit unblock{state.release}; // before `object` goes, on every path
    Quon36::_Stub* core = object->core;
    uint16_t port = start(*object, "blocked");
    ASSERT_NE(port, 0);

    Raw_client client = Raw_client::connect(port, "first");
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(state.connected.wait()) << "on_connect never ran";
    uint16_t asked = 0;
    if (where == Blocked_in::on_call) asked = client.request(c_call, c_call_id, pattern(8));
    if (where == Blocked_in::on_signal) asked = client.request(c_signal, c_signal_id, pattern(8));
    ASSERT_TRUE(state.entered.wait()) << "the callback never ran";
    if (where == Blocked_in::on_signal) {
        // Signals are acknowledged before on_signal runs.
        auto ack = client.next();
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->type(), c_signal_return);
        EXPECT_EQ(ack->msg_num(), asked);
    }

    Stub* going = object.release();
    std::atomic<bool> callback_had_returned{false};
    std::future<void> destroyed = std::async(std::launch::async, [going, &state, &callback_had_returned] {
        delete going;
        callback_had_returned = state.returned.load();
    });

    ASSERT_TRUE(eventually([&] { return unregistered_with_lock_free(core, where); }))
        << "the destructor never unregistered the object, or keeps the library lock while it waits";
    // While it waits, another stub answers a call, and a third one starts and stops.
    Raw_client other_client = Raw_client::connect(other_port, "second");
    ASSERT_TRUE(other_client.ok());
    uint16_t n = other_client.request(c_call, c_call_id, pattern(12, 3));
    auto echoed = other_client.next();
    ASSERT_TRUE(echoed) << "another stub was not served while the destructor waited";
    EXPECT_EQ(echoed->type(), type::call_return);
    EXPECT_EQ(echoed->msg_num(), n);
    EXPECT_EQ(echoed->data, pattern(12, 3));
    Stub third;
    EXPECT_NE(start(third, "third"), 0);
    EXPECT_EQ(third.stop(), 0);
    EXPECT_EQ(destroyed.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the destructor returned while the callback still ran";

    state.release.open();
    finish_within(destroyed, "the destructor");
    EXPECT_TRUE(callback_had_returned) << "the destructor returned before the callback did";
    EXPECT_TRUE(state.released_in_time);

    if (where == Blocked_in::on_call) {
        // The dispatch ran to its end before the stub stopped: the reply goes out first.
        auto reply = client.next();
        ASSERT_TRUE(reply) << "the reply of the blocked call never came";
        EXPECT_EQ(reply->type(), type::call_return);
        EXPECT_EQ(reply->msg_num(), asked);
        EXPECT_EQ(reply->data, bytes_of("late"));
    }
    expect_stream_ends(client, "the stub runs on after its handle is gone");
    EXPECT_EQ(other.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Callbacks, Destroy_while_blocked,
                         ::testing::Values(Blocked_in::on_call, Blocked_in::on_signal, Blocked_in::on_connect),
                         blocked_name);

class Destroy_on_listener : public Library_test {};

// Two callbacks, both running, each destroying the other's object: neither waits for the other
// for ever. Each touches nothing of its own object once it begins destroying, since the other
// may destroy it meanwhile.
struct Mutual_state {
    Gate connected[2]; // on_connect ran, so no connection notice reads the object later
    std::atomic<int> entered{0};
    Gate both_in;
    std::atomic<int> deleted{0};
    Gate both_deleted;
};

class Mutual_deleter : public Stub_call {
public:
    Mutual_deleter(Mutual_state* s, uint16_t id, int index) : Stub_call(id, 16), s_(s), index_(index) {}
    void on_connect(Address) override { s_->connected[index_].open(); }
    int on_call(Address, void const*, unsigned, void*, unsigned* out_len, double, double) override {
        *out_len = 0;
        Mutual_state* s = s_;
        Mutual_deleter* victim = other;
        if (++s->entered == 2) s->both_in.open();
        s->both_in.wait();
        delete victim;
        if (++s->deleted == 2) s->both_deleted.open();
        return 0;
    }
    Mutual_deleter* other = nullptr;

private:
    Mutual_state* s_;
    int index_;
};

TEST_F(Destroy_on_listener, TwoCallbacksDestroyingEachOthersObjectsBothReturn) {
    Mutual_state state;
    auto* a = new Mutual_deleter(&state, c_call_id, 0);
    auto* b = new Mutual_deleter(&state, c_call_id, 1);
    a->other = b;
    b->other = a;
    uint16_t port_a = start(*a, "mutual-a");
    uint16_t port_b = start(*b, "mutual-b");
    ASSERT_NE(port_a, 0);
    ASSERT_NE(port_b, 0);
    Raw_client to_a = Raw_client::connect(port_a, "first");
    Raw_client to_b = Raw_client::connect(port_b, "second");
    ASSERT_TRUE(to_a.ok() && to_b.ok());
    ASSERT_TRUE(state.connected[0].wait() && state.connected[1].wait()) << "on_connect never ran";
    ASSERT_NE(to_a.request(c_call, c_call_id, pattern(4)), 0);
    ASSERT_NE(to_b.request(c_call, c_call_id, pattern(4)), 0);
    ASSERT_TRUE(state.both_in.wait()) << "the two callbacks never ran at once";
    if (!state.both_deleted.wait()) {
        // Two listeners waiting for each other: nothing can end this process cleanly.
        ADD_FAILURE() << "the two destructors waited for each other";
        std::fprintf(stderr, "mutual destruction hung\n");
        std::fflush(nullptr);
        std::_Exit(1);
    }
    for (Raw_client* client : {&to_a, &to_b}) {
        auto reply = client->next();
        ASSERT_TRUE(reply) << "a call whose stub was destroyed while it ran was not answered";
        EXPECT_EQ(reply->type(), type::call_return);
        expect_stream_ends(*client, "a stub runs on after its handle is gone");
    }
}

// =============================================================================================
// Destroyed from inside its own callback
// =============================================================================================

struct Self_state {
    Gate connected;
    Gate deleted; // the destructor returned inside the callback
};

class Call_deleting_itself : public Stub_call {
public:
    explicit Call_deleting_itself(Self_state* s) : Stub_call(c_call_id, 64), s_(s) {}
    Call_deleting_itself(Self_state* s, Stub const& base) : Stub(base), Stub_call(c_call_id, 64, base), s_(s) {}
    int on_call(Address, void const* in, unsigned in_len, void* out, unsigned* out_len, double, double) override {
        Self_state* s = s_;
        delete this;
        s->deleted.open();
        // The reply block is the library's: it outlives the object.
        if (in_len > 0) std::memcpy(out, in, in_len);
        *out_len = in_len;
        return 0;
    }
    void on_connect(Address) override { s_->connected.open(); }

private:
    Self_state* s_;
};

class Signal_deleting_itself : public Stub_signal {
public:
    explicit Signal_deleting_itself(Self_state* s) : Stub_signal(c_signal_id), s_(s) {}
    Signal_deleting_itself(Self_state* s, Stub const& base) : Stub(base), Stub_signal(c_signal_id, base, nullptr), s_(s) {}
    void on_signal(Address, void const*, unsigned, double) override {
        Self_state* s = s_;
        delete this;
        s->deleted.open();
    }
    void on_connect(Address) override { s_->connected.open(); }

private:
    Self_state* s_;
};

class Stub_deleting_itself : public Stub {
public:
    Stub_deleting_itself(Self_state* s, bool at_disconnect) : s_(s), at_disconnect_(at_disconnect) {}
    void on_connect(Address) override {
        if (at_disconnect_) {
            s_->connected.open();
            return;
        }
        Self_state* s = s_;
        delete this;
        s->deleted.open();
    }
    void on_disconnect(Address) override {
        if (!at_disconnect_) return;
        Self_state* s = s_;
        delete this;
        s->deleted.open();
    }

private:
    Self_state* s_;
    bool at_disconnect_;
};

enum class Deleted_in { call_own, call_attached, signal_own, signal_attached, on_connect, on_disconnect };

struct Deleted_case {
    Deleted_in where;
    char const* name;
};

void PrintTo(Deleted_case const& c, std::ostream* os) { *os << c.name; }
std::string deleted_name(::testing::TestParamInfo<Deleted_case> const& info) { return info.param.name; }

bool attached(Deleted_in where) { return where == Deleted_in::call_attached || where == Deleted_in::signal_attached; }

class Delete_in_own_callback : public Library_test, public ::testing::WithParamInterface<Deleted_case> {};

TEST_P(Delete_in_own_callback, ReturnsAtOnceAndTheDispatchFinishesWithoutTheObject) {
    Deleted_in const where = GetParam().where;
    Self_state state;
    Stub base; // the building handle of the attached forms
    Stub* object = nullptr; // deletes itself
    switch (where) {
    case Deleted_in::call_own: object = new Call_deleting_itself(&state); break;
    case Deleted_in::call_attached: object = new Call_deleting_itself(&state, base); break;
    case Deleted_in::signal_own: object = new Signal_deleting_itself(&state); break;
    case Deleted_in::signal_attached: object = new Signal_deleting_itself(&state, base); break;
    case Deleted_in::on_connect: object = new Stub_deleting_itself(&state, false); break;
    case Deleted_in::on_disconnect: object = new Stub_deleting_itself(&state, true); break;
    }
    uint16_t port = start(attached(where) ? base : *object, "self");
    ASSERT_NE(port, 0);

    Raw_client client = Raw_client::connect(port, "me");
    ASSERT_TRUE(client.ok());
    // Own forms: no connection notice reads the object after the callback that deletes it began.
    if (!attached(where) && where != Deleted_in::on_connect) {
        ASSERT_TRUE(state.connected.wait());
    }
    uint16_t asked = 0;
    bool const is_call = where == Deleted_in::call_own || where == Deleted_in::call_attached;
    bool const is_signal = where == Deleted_in::signal_own || where == Deleted_in::signal_attached;
    if (is_call) asked = client.request(c_call, c_call_id, pattern(20, 5));
    if (is_signal) asked = client.request(c_signal, c_signal_id, pattern(20, 5));
    if (where == Deleted_in::on_disconnect) client.close();
    ASSERT_TRUE(state.deleted.wait()) << "the destructor did not return inside the callback";

    if (is_call || is_signal) {
        auto answer = client.next();
        ASSERT_TRUE(answer) << "no answer after the endpoint deleted itself";
        EXPECT_EQ(answer->type(), is_call ? type::call_return : c_signal_return);
        EXPECT_EQ(answer->msg_num(), asked);
        EXPECT_EQ(answer->data, is_call ? pattern(20, 5) : std::vector<uint8_t>{});
    }
    if (where != Deleted_in::on_disconnect) {
        // Own forms stop their stub; an attached endpoint stops the stub it shares.
        expect_stream_ends(client, "the stub was not torn down after the dispatch");
    } else {
        EXPECT_TRUE(eventually([&] { return !Raw_peer::connect_to(port).ok(); }))
            << "the port stays open after the stub deleted itself";
    }

    if (attached(where)) {
        EXPECT_FALSE(base.is_started());
        // Started again, the stub no longer knows the endpoint.
        uint16_t again = start(base, "self");
        ASSERT_NE(again, 0);
        Raw_client second = Raw_client::connect(again, "me");
        ASSERT_TRUE(second.ok());
        uint16_t n = second.request(is_call ? c_call : c_signal, is_call ? c_call_id : c_signal_id, pattern(4));
        auto refused = second.next();
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->type(), is_call ? c_call_error_return : c_signal_error_return);
        EXPECT_EQ(refused->msg_num(), n);
        EXPECT_EQ(refused->error(), err::not_support_code);
        EXPECT_EQ(base.stop(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, Delete_in_own_callback,
                         ::testing::Values(Deleted_case{Deleted_in::call_own, "OnCallOwn"},
                                           Deleted_case{Deleted_in::call_attached, "OnCallAttached"},
                                           Deleted_case{Deleted_in::signal_own, "OnSignalOwn"},
                                           Deleted_case{Deleted_in::signal_attached, "OnSignalAttached"},
                                           Deleted_case{Deleted_in::on_connect, "OnConnect"},
                                           Deleted_case{Deleted_in::on_disconnect, "OnDisconnect"}),
                         deleted_name);

// =============================================================================================
// Stops, restarts and destructions while the listeners are busy
// =============================================================================================

constexpr auto c_stress_time = std::chrono::milliseconds(2500);
constexpr int c_churn_rounds = 400;
constexpr int c_client_bursts = 4000;
// A request is answered or its connection ends by then, however busy the listeners are.
constexpr auto c_answer_limit = std::chrono::seconds(10);

// One group of stubs the clients reach; its stubs are named "<prefix>-<generation>", so a client
// knows from the set-up block which one it reached.
class Site {
public:
    explicit Site(std::string prefix_) : prefix(std::move(prefix_)) {}
    virtual ~Site() = default;

    void publish(uint16_t port) {
        std::lock_guard<std::mutex> lock(mutex_);
        port_ = port;
    }
    void withdraw() { publish(0); }
    uint16_t port() {
        std::lock_guard<std::mutex> lock(mutex_);
        return port_;
    }
    // Lets the clients reach the site between two changes: `n` more answers, or `limit`.
    void let_clients_in(int n, std::chrono::milliseconds limit) {
        int from = answered.load();
        eventually([&] { return answered.load() >= from + n; }, limit);
    }

    std::string const prefix;
    std::atomic<int> answered{0};
    std::atomic<int> generations{0};
    std::atomic<int> destroyed{0};

private:
    std::mutex mutex_;
    uint16_t port_ = 0;
};

// Starts `stub` under the site's next name and publishes its port.
bool start_site(Stub& stub, Site& site) {
    std::string name = site.prefix + "-" + std::to_string(site.generations.fetch_add(1) + 1);
    unsigned short port = 0;
    int err = stub.start(name.c_str(), &port);
    EXPECT_EQ(err, 0) << name << ": " << Quon36::get_err_str(err);
    if (err != 0) return false;
    site.publish(port);
    return true;
}

bool is_bye(void const* data, unsigned len) { return len == 3 && std::memcmp(data, "bye", 3) == 0; }

// A derived endpoint on a plain building handle, destroyed only from inside its own callback.
// Every endpoint is built on a fresh building handle whose stub never ran: an endpoint attached
// to a stub that runs, or whose stop on a listener is still deferred, can be dispatched before
// its own constructor has finished. Only the endpoint's own callbacks stop its stub, so two steps
// of it never overlap unordered. While the endpoint is `going` (deleting itself) nobody builds or
// starts anything on the site.
class Cycling_site : public Site {
public:
    using Make = Stub* (*)(Cycling_site* site, Stub const& base);
    Cycling_site(std::string prefix_, Make make_) : Site(std::move(prefix_)), make(make_) {}

    std::mutex objects;       // everything below, and starts and stops of the stub
    Stub* base = nullptr;     // building handle of the current generation
    Stub* endpoint = nullptr; // its endpoint, or null once that deleted itself
    bool going = false;
    std::vector<Stub*> spent; // building handles of past generations, deleted by the churn thread

    // Under `objects`, with no endpoint: a new generation, started.
    void build_generation() {
        if (base != nullptr) spent.push_back(base);
        base = new Stub;
        endpoint = make(this, *base);
        start_site(*base, *this);
    }

    // Claims the endpoint for deletion; false when another step of it already deletes it.
    bool claim(Stub* self) {
        std::lock_guard<std::mutex> lock(objects);
        if (endpoint != self || going) return false;
        going = true;
        return true;
    }

    // After the endpoint deleted itself; every other time its callback builds the next one.
    void deleted(bool replace) {
        self_deletes++;
        std::lock_guard<std::mutex> lock(objects);
        endpoint = nullptr;
        going = false;
        if (!replace) return;
        build_generation();
        replacements++;
    }

    Make const make;
    std::atomic<unsigned> steps{0};
    std::atomic<int> self_deletes{0}, replacements{0}, callback_stops{0}, callback_restarts{0};
};

// Echoes calls; every 7th call deletes the endpoint, every 5th otherwise stops the stub.
class Echo_cycling : public Stub_call {
public:
    Echo_cycling(Cycling_site* site, Stub const& base) : Stub(base), Stub_call(c_call_id, 64, base), site_(site) {}
    static Stub* make(Cycling_site* site, Stub const& base) { return new Echo_cycling(site, base); }

    int on_call(Address, void const* in, unsigned in_len, void* out, unsigned* out_len, double, double) override {
        Cycling_site* site = site_;
        unsigned len = std::min(in_len, *out_len);
        if (len > 0) std::memcpy(out, in, len);
        *out_len = len;
        bool bye = is_bye(in, in_len);
        unsigned n = site->steps.fetch_add(1) + 1;
        if (bye || n % 7 == 0) {
            if (!site->claim(this)) return 0;
            delete this; // stops the shared stub, returns at once; the reply still goes out
            site->deleted(!bye && n % 2 == 0);
            return 0;
        }
        if (n % 5 == 0) {
            stop();
            site->callback_stops++;
        }
        return 0;
    }

private:
    Cycling_site* site_;
};

// Every 6th signal deletes the endpoint; every 10th otherwise restarts the stub from inside the
// callback (the stop is deferred, and the start takes the teardown over).
class Signal_cycling : public Stub_signal {
public:
    Signal_cycling(Cycling_site* site, Stub const& base)
        : Stub(base), Stub_signal(c_signal_id, base, nullptr), site_(site) {}
    static Stub* make(Cycling_site* site, Stub const& base) { return new Signal_cycling(site, base); }

    void on_signal(Address, void const* data, unsigned len, double) override {
        Cycling_site* site = site_;
        bool bye = is_bye(data, len);
        unsigned n = site->steps.fetch_add(1) + 1;
        if (bye || n % 6 == 0) {
            if (!site->claim(this)) return;
            delete this;
            site->deleted(!bye && n % 4 == 0);
            return;
        }
        if (n % 10 == 0) {
            std::lock_guard<std::mutex> lock(site->objects);
            if (site->endpoint != this || site->going) return;
            stop();
            if (start_site(*this, *site)) site->callback_restarts++;
        }
    }

private:
    Cycling_site* site_;
};

// ---------------------------------------------------------------------------------------------
// A proxy end that tolerates its stub going away at any moment (the raw client of the support
// header fails the test when a connection cannot be made, which here is expected).
// ---------------------------------------------------------------------------------------------
class Loose_client {
public:
    // False when the stub is gone before the set-up blocks are exchanged.
    bool connect(uint16_t port) {
        peer_ = Raw_peer::connect_to(port);
        if (!peer_.ok()) return false;
        gate_ = peer_.local_port();
        if (!peer_.send_bytes(make_block("churn", gate_, port))) return false;
        auto deadline = Clock::now() + c_answer_limit;
        auto block = peer_.read_block(deadline);
        if (!block) {
            EXPECT_LT(Clock::now(), deadline) << "no set-up block and no end of stream from port " << port;
            return false;
        }
        stub_id_ = block->id();
        return true;
    }

    std::string const& stub_id() const { return stub_id_; }
    bool ended() const { return ended_; }
    void close() { peer_.close(); }
    void reset() { peer_.reset(); }

    // Sends the requests at once and collects their answers, until each has one or the stream
    // ends. Answers are matched by message number.
    std::map<uint16_t, Frame> exchange(std::vector<Frame_fields> const& requests) {
        std::map<uint16_t, Frame> answers;
        for (Frame_fields f : requests) {
            f.gate_port = gate_;
            if (!peer_.send_frame(make_frame(f))) {
                ended_ = true;
                return answers;
            }
        }
        auto deadline = Clock::now() + c_answer_limit;
        while (answers.size() < requests.size()) {
            auto f = peer_.read_frame(true, deadline);
            if (!f) {
                EXPECT_LT(Clock::now(), deadline) << "a request got no answer and its connection stayed open";
                ended_ = true;
                return answers;
            }
            if (is_ack_type(f->type())) continue;
            acknowledge(*f);
            answers.emplace(f->msg_num(), std::move(*f));
        }
        return answers;
    }

private:
    void acknowledge(Frame const& f) {
        uint8_t ack = f.type() == type::call_return ? type::call_return_ack
                      : f.type() == c_signal_return ? type::signal_return_ack
                                                    : 0;
        if (ack == 0) return;
        Frame a;
        a.head = f.head;
        a.head[1] = ack;
        put32(&a.head[16], 0);
        peer_.send_frame(a); // a failure shows as the end of the stream
    }

    Raw_peer peer_;
    uint16_t gate_ = 0;
    std::string stub_id_;
    bool ended_ = false;
};

// What may come back for a request while endpoints and stubs come and go: the return (an echo
// from the derived endpoints, max_return_size bytes from the library's default on_call), or the
// error of an endpoint or stub that is gone.
std::string judge(Frame_fields const& asked, Frame const& got, bool echoes) {
    if (got.code() != asked.code) return "answer with another code";
    bool const is_call = asked.type == c_call;
    uint8_t ok_type = is_call ? type::call_return : c_signal_return;
    uint8_t error_type = is_call ? c_call_error_return : c_signal_error_return;
    if (got.type() == error_type) {
        if (got.error() != err::not_support_code && got.error() != err::object_is_not_exist)
            return "error " + std::string(Quon36::get_err_str(got.error()));
        return got.data.empty() ? "" : "error answer with data";
    }
    if (got.type() != ok_type) return "answer of type " + std::to_string(got.type());
    if (asked.code == c_unknown_id) return "return for an id no endpoint has";
    if (!is_call) return got.data.empty() ? "" : "signal return with data";
    if (echoes) return got.data == asked.data ? "" : "echo with other data";
    return got.data.size() == 16 ? "" : "return of " + std::to_string(got.data.size()) + " bytes";
}

struct Stress {
    std::atomic<bool> stop{false};
    std::atomic<int> bad_answers{0};
    Site own_call{"A1"}, own_signal{"A2"}, attached{"B"};
    Cycling_site cycling_call{"C1", &Echo_cycling::make}, cycling_signal{"C2", &Signal_cycling::make};
    std::vector<Site*> sites{&own_call, &own_signal, &attached, &cycling_call, &cycling_signal};

    Site* site_named(std::string const& id) {
        for (Site* s : sites)
            if (id.compare(0, s->prefix.size() + 1, s->prefix + "-") == 0) return s;
        return nullptr;
    }

    void client(unsigned seed) {
        std::mt19937 rng(seed);
        uint16_t tag = 0;
        for (int bursts = 0; !stop && bursts < c_client_bursts;) {
            Site* picked = sites[rng() % sites.size()];
            uint16_t port = picked->port();
            if (port == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1)); // the site is being rebuilt
                continue;
            }
            Loose_client c;
            if (!c.connect(port)) continue;
            Site* site = site_named(c.stub_id());
            bool const echoes = site == &cycling_call;
            int rounds = 1 + static_cast<int>(rng() % 3);
            for (int r = 0; r < rounds && !c.ended() && !stop; ++r, ++bursts) {
                std::vector<Frame_fields> asked(3);
                uint16_t ids[3] = {c_call_id, c_signal_id, c_unknown_id};
                uint8_t kinds[3] = {c_call, c_signal, c_call};
                for (int i = 0; i < 3; ++i) {
                    asked[i].type = kinds[i];
                    asked[i].code = ids[i];
                    asked[i].msg_num = static_cast<uint16_t>(3 * r + i + 1);
                    asked[i].data = pattern(10, ++tag);
                }
                auto answers = c.exchange(asked);
                for (auto const& a : asked) {
                    auto got = answers.find(a.msg_num);
                    if (got == answers.end()) continue; // the stream ended first
                    std::string why = judge(a, got->second, echoes);
                    if (!why.empty() && bad_answers.fetch_add(1) < 10)
                        ADD_FAILURE() << c.stub_id() << ", request type " << int(a.type) << " id " << a.code << ": "
                                      << why;
                    if (why.empty() && site != nullptr && got->second.type() != c_call_error_return &&
                        got->second.type() != c_signal_error_return)
                        site->answered++;
                }
            }
            if (rng() % 4 == 0)
                c.reset();
            else
                c.close();
        }
    }

    // Own forms of the library's classes, destroyed, stopped and restarted from this thread while
    // clients call them.
    void churn_own() {
        Stub_call* call = nullptr;
        Stub_signal* sig = nullptr;
        for (int round = 0; !stop && round < c_churn_rounds; ++round) {
            if (call == nullptr) {
                call = new Stub_call(c_call_id, 16);
                start_site(*call, own_call);
            }
            if (sig == nullptr) {
                sig = new Stub_signal(c_signal_id);
                start_site(*sig, own_signal);
            }
            own_call.let_clients_in(3, std::chrono::milliseconds(15));
            own_signal.let_clients_in(3, std::chrono::milliseconds(15));
            switch (round % 4) {
            case 0:
            case 3:
                own_call.withdraw();
                delete call;
                call = nullptr;
                own_call.destroyed++;
                if (round % 4 == 0) break;
                [[fallthrough]];
            case 1:
                own_signal.withdraw();
                delete sig;
                sig = nullptr;
                own_signal.destroyed++;
                break;
            case 2:
                own_call.withdraw();
                EXPECT_EQ(call->stop(), 0);
                start_site(*call, own_call);
                break;
            }
        }
        delete call;
        delete sig;
    }

    // A plain building handle with attached endpoints of the library's classes: endpoints
    // destroyed (which stops the shared stub), the stub stopped and restarted, and the building
    // handle destroyed while attached endpoints still hold its core.
    void churn_attached() {
        Stub* base = nullptr;
        Stub_call* call = nullptr;
        Stub_signal* sig = nullptr;
        auto destroy = [&](auto*& object) {
            delete object;
            object = nullptr;
            attached.destroyed++;
        };
        for (int round = 0; !stop && round < c_churn_rounds; ++round) {
            if (base == nullptr) base = new Stub;
            if (call == nullptr) call = new Stub_call(c_call_id, 16, *base);
            if (sig == nullptr) sig = new Stub_signal(c_signal_id, *base, nullptr);
            if (!base->is_started()) start_site(*base, attached);
            attached.let_clients_in(3, std::chrono::milliseconds(20));
            attached.withdraw();
            switch (round % 5) {
            case 0: destroy(call); break;
            case 1: destroy(sig); break;
            case 2: EXPECT_EQ(base->stop(), 0); break;
            case 3:
                destroy(base); // the endpoints' stub is gone for good: they go too
                destroy(call);
                destroy(sig);
                break;
            case 4:
                destroy(sig);
                destroy(call);
                destroy(base);
                break;
            }
        }
        delete call;
        delete sig;
        delete base;
    }

    // Builds a new generation when the callback deleted the endpoint without building one,
    // restarts the stub the callbacks stopped, and deletes spent building handles. It never stops
    // these stubs itself: a restart after a stop from outside lets a step of the old registration
    // still run beside the new ones, and a derived endpoint deleting itself then would race with
    // it (the other sites stop from outside).
    void churn_cycling(Cycling_site& site) {
        for (int round = 0; !stop && round < c_churn_rounds; ++round) {
            std::vector<Stub*> spent;
            {
                std::lock_guard<std::mutex> lock(site.objects);
                if (!site.going) {
                    if (site.endpoint == nullptr)
                        site.build_generation();
                    else if (!site.base->is_started())
                        start_site(*site.base, site);
                }
                spent.swap(site.spent);
            }
            for (Stub* s : spent) {
                delete s;
                site.destroyed++;
            }
            site.let_clients_in(4, std::chrono::milliseconds(30));
        }
    }
};

using Lifetime_stress_test = Library_test;

// The derived endpoint left at the end is told to delete itself; then the building handles go.
void retire_cycling(Cycling_site& site) {
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(site.objects);
        return !site.going;
    })) << site.prefix << ": the endpoint never finished deleting itself";
    uint16_t port = 0;
    {
        std::lock_guard<std::mutex> lock(site.objects);
        if (site.endpoint != nullptr) {
            if (!site.base->is_started()) start_site(*site.base, site);
            port = site.port();
        }
    }
    if (port != 0) {
        Raw_client client = Raw_client::connect(port, "cleanup");
        ASSERT_TRUE(client.ok());
        bool const is_call = site.make == &Echo_cycling::make;
        uint16_t n = client.request(is_call ? c_call : c_signal, is_call ? c_call_id : c_signal_id, bytes_of("bye"));
        auto answer = client.next();
        ASSERT_TRUE(answer) << site.prefix << ": no answer from the endpoint that deleted itself";
        EXPECT_EQ(answer->type(), is_call ? type::call_return : c_signal_return);
        EXPECT_EQ(answer->msg_num(), n);
        EXPECT_EQ(answer->data, is_call ? bytes_of("bye") : std::vector<uint8_t>{});
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(site.objects);
            return site.endpoint == nullptr && !site.going;
        })) << site.prefix << ": the endpoint did not delete itself";
    }
    std::lock_guard<std::mutex> lock(site.objects);
    site.withdraw();
    if (site.base != nullptr) {
        site.base->stop();
        site.spent.push_back(site.base);
        site.base = nullptr;
    }
    for (Stub* s : site.spent) delete s;
    site.spent.clear();
}

TEST_F(Lifetime_stress_test, StopsAndDestructionsRacingWithBusyListenersLeaveNothingBehind) {
    Stress st;
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 4; ++i) threads.emplace_back([&st, i] { st.client(1000 + i); });
    threads.emplace_back([&st] { st.churn_own(); });
    threads.emplace_back([&st] { st.churn_attached(); });
    threads.emplace_back([&st] { st.churn_cycling(st.cycling_call); });
    threads.emplace_back([&st] { st.churn_cycling(st.cycling_signal); });

    std::this_thread::sleep_for(c_stress_time); // the length of the run, not a settling time
    st.stop = true;
    within_deadline("the clients and churn threads", [&] {
        for (auto& t : threads) t.join();
    });

    retire_cycling(st.cycling_call);
    retire_cycling(st.cycling_signal);

    for (Site* s : st.sites)
        std::printf("%s: %d starts, %d destroyed, %d answers\n", s->prefix.c_str(), s->generations.load(),
                    s->destroyed.load(), s->answered.load());
    for (Cycling_site* c : {&st.cycling_call, &st.cycling_signal})
        std::printf("%s callbacks: %d self-deletes, %d replacements, %d stops, %d restarts\n", c->prefix.c_str(),
                    c->self_deletes.load(), c->replacements.load(), c->callback_stops.load(),
                    c->callback_restarts.load());
    for (Site* s : st.sites) {
        EXPECT_GT(s->answered.load(), 0) << s->prefix << " never answered";
        EXPECT_GE(s->generations.load(), 3) << s->prefix << " was hardly restarted";
    }
    EXPECT_GE(st.own_call.destroyed.load(), 3);
    EXPECT_GE(st.own_signal.destroyed.load(), 3);
    EXPECT_GE(st.attached.destroyed.load(), 3);
    for (Cycling_site* c : {&st.cycling_call, &st.cycling_signal}) {
        EXPECT_GE(c->self_deletes.load(), 2) << c->prefix;
        EXPECT_GE(c->replacements.load(), 1) << c->prefix;
        EXPECT_GE(c->destroyed.load(), 2) << c->prefix;
    }
    EXPECT_GE(st.cycling_call.callback_stops.load(), 1);
    EXPECT_GE(st.cycling_signal.callback_restarts.load(), 1);
    EXPECT_EQ(st.bad_answers.load(), 0);
}

} // namespace
} // namespace stub_test
