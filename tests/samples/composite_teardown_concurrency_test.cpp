// Composite sample stubs and proxies torn down while traffic is live: deleted from their own
// handlers or from another's, the library shut down under them, and hundreds of them stopped at
// once; afterwards blocks, threads and descriptors are back at their baseline.
#include "samples/Quon36_Tests.h"
#include "tests/samples/composite_support.h"

namespace samples_composite {
namespace {

using namespace raw_wire;

// Deletes itself in the handler named `where` (once), then raises `gone`.
template <class Base>
class Self_deleting : public Base {
   public:
    // `gone` is only pointed to: the atomic lives in the test's own scope, so it outlasts the
    // object that sets it.
    Self_deleting(std::string where, std::atomic<bool>* gone) : where_(std::move(where)), gone_(gone) {}
    // A subclass stops first, so no listener calls a handler of a half-destroyed object.
    ~Self_deleting() override { this->stop(); }

   protected:
    // Only the handler whose name matches `where_` deletes the object. `gone_` is copied to a
    // local first because members may not be read after `delete this`. The flag is raised only
    // after the destructor, and with it stop(), has returned.
    void die(char const* here) {
        if (where_ != here) return;
        std::atomic<bool>* gone = gone_;
        delete this;
        gone->store(true);
    }

   private:
    std::string where_;
    std::atomic<bool>* gone_;
};

// Each override runs the base handler first, so its line is printed and its result kept. It then
// calls die(), and returns the result from a local, which still exists after the object is gone.
class Self_deleting_stub : public Self_deleting<::Stub> {
   public:
    using Self_deleting::Self_deleting;
    int on_example_call(Quon36::Address f, Example_input const* i, Example_output* o, double e, double r) override {
        int v = ::Stub::on_example_call(f, i, o, e, r);
        die("call");
        return v;
    }
    void on_example_signal(Quon36::Address f, Example_input const* i, double e) override {
        ::Stub::on_example_signal(f, i, e);
        die("signal");
    }
    int on_sample_event_link(Quon36::Address f, double e, double r) override {
        int v = ::Stub::on_sample_event_link(f, e, r);
        die("link");
        return v;
    }
    void on_example_command_sync(Quon36::Address f, Quon36::Sync_model m, double e, double p,
                                 Example_input const* i) override {
        ::Stub::on_example_command_sync(f, m, e, p, i);
        die("sync");
    }
    // The "disconnect" case reaches this when its proxy stops itself.
    void on_disconnect(Quon36::Address a) override {
        ::Stub::on_disconnect(a);
        die("disconnect");
    }
};

// This mirrors the stub: each handler prints through ::Proxy, then may delete the proxy in the
// middle of its own callback.
class Self_deleting_proxy : public Self_deleting<::Proxy> {
   public:
    using Self_deleting::Self_deleting;
    void on_connect() override {
        ::Proxy::on_connect();
        die("connect");
    }
    void on_disconnect() override {
        ::Proxy::on_disconnect();
        die("disconnect");
    }
    void on_example_cal_return(unsigned short n, int r, Example_output const* o, double e) override {
        ::Proxy::on_example_cal_return(n, r, o, e);
        die("call return");
    }
    int on_example_callback(Example_input const* i, Example_output* o, double e, double r) override {
        int v = ::Proxy::on_example_callback(i, o, e, r);
        die("callback");
        return v;
    }
    void on_sample_event(Sample_output const* o, double e) override {
        ::Proxy::on_sample_event(o, e);
        die("event");
    }
    void on_example_information_sync(Quon36::Sync_model m, double e, double p, Example_output const* o) override {
        ::Proxy::on_example_information_sync(m, e, p, o);
        die("information");
    }
    void on_example_event_link(unsigned short n, int r, double e) override {
        ::Proxy::on_example_event_link(n, r, e);
        die("link reply");
    }
};

// Four listeners let the stub's and proxy's handlers run on different threads while objects are
// being deleted.
class Composite_teardown : public Composite_test {
   protected:
    unsigned listeners() const override { return 4; }
};

// The fixture's pair is dropped, so each case builds a fresh self-deleting stub with its own port
// and a plain proxy.
TEST_F(Composite_teardown, StubDeletesItselfInItsOwnHandler) {
    proxy_.reset();
    stub_.reset();
    // What the composite proxy does to reach the handler.
    struct Case {
        char const* where;
        std::function<void(::Proxy&)> act;
    };
    double el = 0;
    // Each act makes the proxy drive the stub into the handler named by `where`.
    Case const cases[] = {
        {"call", [](::Proxy& p) {
             unsigned short n = 0;
             Example_input in{3};
             p.example_delegate_call(&n, &in, 5.0);
         }},
        {"signal", [](::Proxy& p) {
             unsigned short n = 0;
             int in = 3;
             static_cast<Quon36::Proxy_signal&>(static_cast<Proxy_example_signal&>(p)).delegate_signal(&n, &in, 4, 5.0);
         }},
        {"link", [&](::Proxy& p) {
             auto& e = static_cast<Quon36::Proxy_event&>(static_cast<Proxy_sample_event&>(p));
             e.await_link_return(e.async_link(5.0), &el);
         }},
        {"sync", [&](::Proxy& p) {
             // A successful command link comes first; the write that follows is what the "sync"
             // case waits on.
             auto& c = static_cast<Quon36::Proxy_command&>(static_cast<Proxy_example_command&>(p));
             ASSERT_EQ(c.await_link_return(c.async_link(5.0), &el), 0);
             int in = 3;
             c.write(&in, 4);
         }},
        {"disconnect", [](::Proxy& p) { p.Quon36::Proxy::stop(); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.where);
        std::atomic<bool> gone{false};
        // The stub is a raw new with no owner, because it deletes itself; a smart pointer would
        // delete it a second time.
        auto* s = new Self_deleting_stub(c.where, &gone);
        uint16_t port = start(*s);
        ASSERT_NE(port, 0);
        // Nothing of the stub is touched once it may have deleted itself.
        s = nullptr;
        ::Proxy p;
        ASSERT_EQ(p.Quon36::Proxy::start(("cp@127.0.0.1:" + std::to_string(port)).c_str()), 0);
        ASSERT_TRUE(eventually([&] { return p.is_connected(); }));
        c.act(p);
        EXPECT_TRUE(eventually([&] { return gone.load(); }));
        // In every case but "disconnect" the stub's destructor stops it while the proxy is still
        // started, and the proxy is expected to stop itself. In the "disconnect" case the proxy
        // has already stopped itself inside act.
        if (c.where != std::string("disconnect")) {
            EXPECT_TRUE(eventually([&] { return !p.is_started(); })) << "the deleted stub's proxy stops itself";
        }
    }
}

// Waiting for the fixture proxy's disconnect line uses it up. Later finds of "stub
// on_disconnect(*)" then match only lines printed by the cases, since find never returns a line
// twice.
TEST_F(Composite_teardown, ProxyDeletesItselfInItsOwnHandler) {
    proxy_.reset();
    ASSERT_TRUE(out_->find("stub on_disconnect(*)"));
    auto& event = static_cast<Quon36::Stub_event&>(static_cast<Stub_sample_event&>(*stub_));
    auto& callback = static_cast<Quon36::Stub_callback&>(*stub_);
    struct Case {
        char const* where;
        std::function<void(::Proxy&)> act;
    };
    double el = 0;
    // The "connect" act is empty because start() alone reaches on_connect.
    Case const cases[] = {
        {"connect", [](::Proxy&) {}},
        {"call return", [](::Proxy& p) {
             unsigned short n = 0;
             Example_input in{3};
             p.example_delegate_call(&n, &in, 5.0);
         }},
        {"callback", [&](::Proxy&) {
             unsigned short n = 0;
             int in = 3;
             // The stub learns of the connection on a listener of its own, after the proxy's side.
             ASSERT_TRUE(eventually([&] { return callback.delegate_callback(&n, to_proxy(), &in, 4, 5.0) == 0; }));
         }},
        {"event", [&](::Proxy& p) {
             auto& e = static_cast<Quon36::Proxy_event&>(static_cast<Proxy_sample_event&>(p));
             ASSERT_EQ(e.await_link_return(e.async_link(5.0), &el), 0);
             int in = 3;
             event.notify(&in, 4);
         }},
        {"information", [&](::Proxy& p) {
             auto& i = static_cast<Quon36::Proxy_information&>(static_cast<Proxy_example_information&>(p));
             ASSERT_EQ(i.await_link_return(i.async_link(true, 5.0), &el), 0);
             Example_output o{1};
             stub_->example_information_write(&o);
         }},
        {"link reply", [](::Proxy& p) {
             unsigned short n = 0;
             static_cast<Proxy_example_event&>(p).delegate_link(&n, 5.0);
         }},
        {"disconnect", [&](::Proxy&) { stub_->Quon36::Stub::stop(); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.where);
        std::string url = "cp@127.0.0.1:" + std::to_string(port_);
        std::atomic<bool> gone{false};
        auto* p = new Self_deleting_proxy(c.where, &gone);
        ASSERT_EQ(p->Quon36::Proxy::start(url.c_str()), 0);
        // In the "connect" case the proxy may already have deleted itself, so it is neither polled
        // nor given to act.
        if (c.where != std::string("connect")) {
            ASSERT_TRUE(eventually([&] { return p->is_connected(); }));
            c.act(*p);
        }
        // The proxy may be gone from here on.
        EXPECT_TRUE(eventually([&] { return gone.load(); }));
        // A stub's own stop prints nothing of its proxies.
        if (c.where != std::string("disconnect")) {
            // The stub must see its connection to the deleted proxy end; in the "disconnect" case
            // the stub's own stop prints no such line.
            EXPECT_TRUE(out_->find("stub on_disconnect(*)")) << "the deleted proxy's connection goes";
        }
    }
}

// One composite deletes another from inside a handler: the stub its calling proxy, the proxy the
// stub whose callback it answers.
class Deleting_stub : public ::Stub {
   public:
    ~Deleting_stub() override { stop(); }
    std::atomic<::Proxy*> victim{nullptr};
    std::atomic<int> deleted{0};
    // exchange() hands the victim to exactly one call, even with four listeners. The stub then
    // still answers the call of the proxy it has just deleted.
    int on_example_call(Quon36::Address f, Example_input const* i, Example_output* o, double e, double r) override {
        if (::Proxy* v = victim.exchange(nullptr)) {
            delete v;
            ++deleted;
        }
        return ::Stub::on_example_call(f, i, o, e, r);
    }
};

class Deleting_proxy : public ::Proxy {
   public:
    ~Deleting_proxy() override { stop(); }
    std::atomic<::Stub*> victim{nullptr};
    std::atomic<int> deleted{0};
    // The same pattern applies on the proxy side: the first callback takes and deletes the stub
    // that sent it.
    int on_example_callback(Example_input const* i, Example_output* o, double e, double r) override {
        if (::Stub* v = victim.exchange(nullptr)) {
            delete v;
            ++deleted;
        }
        return ::Proxy::on_example_callback(i, o, e, r);
    }
};

// Three rounds each arm a new victim, so `deleted` must reach i + 1. The printed square is still
// expected, for example "= 4" for i = 2.
TEST_F(Composite_teardown, StubDeletesTheProxyThatCallsIt) {
    proxy_.reset();
    stub_.reset();
    auto stub = std::make_unique<Deleting_stub>();
    uint16_t port = start(*stub);
    std::string url = "127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < 3; ++i) {
        auto* p = new ::Proxy;
        ASSERT_EQ(p->Quon36::Proxy::start(url.c_str()), 0);
        ASSERT_TRUE(eventually([&] { return p->is_connected(); }));
        stub->victim = p;
        unsigned short num = 0;
        Example_input in{i};
        ASSERT_EQ(p->example_delegate_call(&num, &in, 5.0), 0);
        ASSERT_TRUE(eventually([&] { return stub->deleted.load() == i + 1; }));
        EXPECT_TRUE(out_->find("stub on_example_call(*, " + std::to_string(i) + ") = " + std::to_string(i * i)));
    }
}

TEST_F(Composite_teardown, ProxyDeletesTheStubWhoseCallbackItAnswers) {
    proxy_.reset();
    ASSERT_TRUE(out_->find("stub on_disconnect(*)"));
    auto p = std::make_unique<Deleting_proxy>();
    ASSERT_EQ(p->Quon36::Proxy::start(url_.c_str()), 0);
    ASSERT_TRUE(eventually([&] { return p->is_connected(); }));
    ::Stub* s = stub_.release();
    p->victim = s;
    int in = 3;
    unsigned short num = 0;
    // The stub learns of the connection on a listener of its own, after the proxy's side.
    ASSERT_TRUE(eventually([&] {
        return static_cast<Quon36::Stub_callback&>(*s).delegate_callback(&num, to_proxy(), &in, 4, 5.0) == 0;
    }));
    s = nullptr;
    ASSERT_TRUE(eventually([&] { return p->deleted.load() == 1; }));
    // The proxy must see its connection to the deleted stub end and stop itself.
    EXPECT_TRUE(out_->find("proxy on_disconnect")) << out_->transcript();
    EXPECT_TRUE(eventually([&] { return !p->is_started(); }));
}

// The library shut down while a call loop, links, periodic values and an unanswered callback's
// await are live.
TEST_F(Composite_teardown, ShutDownUnderLiveCallsLinksAndAwaits) {
    // The raw peer "silent" never answers, so the callback sent to it stays awaited until the
    // shutdown.
    auto raw = Raw_client::connect(port_, "silent");
    ASSERT_TRUE(raw.ok());
    // The callback below names the raw peer: the stub must have learned of it first.
    ASSERT_TRUE(out_->find("stub on_connect(127.0.0.1:" + std::to_string(raw.local_port()) + ")"))
        << out_->transcript();
    double el = 0;
    auto& pe = static_cast<Quon36::Proxy_event&>(static_cast<Proxy_sample_event&>(*proxy_));
    ASSERT_EQ(pe.await_link_return(pe.async_link(5.0), &el), 0);
    auto& pi = static_cast<Quon36::Proxy_information&>(static_cast<Proxy_example_information&>(*proxy_));
    ASSERT_EQ(pi.await_link_return(pi.async_link(false, 5.0), &el), 0);
    auto& pc = static_cast<Quon36::Proxy_command&>(static_cast<Proxy_example_command&>(*proxy_));
    ASSERT_EQ(pc.await_link_return(pc.async_link(5.0), &el), 0);
    int v = 3;
    // The command and information links are both given a sync model, so values keep moving while
    // the library is shut down.
    ASSERT_EQ(pc.set_sync_model(true, 1, 0.01), 0);
    pc.write(&v, 4);
    ASSERT_EQ(static_cast<Quon36::Stub_information&>(static_cast<Stub_example_information&>(*stub_))
                  .set_sync_model(1, 0.01),
              0);
    Example_output o{4};
    ASSERT_EQ(stub_->example_information_write(&o), 0);
    auto& cb = static_cast<Quon36::Stub_callback&>(*stub_);
    std::atomic<int> await_result{0};
    // With a 60 s timeout only the shutdown can end this await, and it must end with
    // QUON_ERR_SHUTDOWN_.
    std::thread waiter([&] {
        int r = 0;
        unsigned len = sizeof r;
        double e = 0;
        await_result = cb.await_return(cb.async_callback(Quon36::Address(0, 0, "silent"), &v, 4, 60.0), &r, &len, &e);
    });
    // Checked without returning: the threads are joined below whatever these find.
    EXPECT_TRUE(raw.next_matching([](Frame const& f) { return f.type() == type::callback; }));
    std::atomic<int> calls{0};
    std::atomic<int> last{0};
    auto& call = static_cast<Quon36::Proxy_call&>(static_cast<Proxy_example_call&>(*proxy_));
    // The loop stops at the first call that does not return 0. `last` then holds that result,
    // which the shutdown is expected to produce.
    std::thread caller([&] {
        for (int i = 0; i < 100000; ++i) {
            int in = i, reply = 0;
            unsigned len = sizeof reply;
            double e = 0;
            last = call.await_return(call.async_call(&in, sizeof in, 5.0), &reply, &len, &e);
            if (last != 0) break;
            ++calls;
        }
    });
    // At least five answered calls show the loop is running when finalize_checked() shuts the
    // library down.
    EXPECT_TRUE(eventually([&] { return calls.load() >= 5; }));
    finalize_checked();
    waiter.join();
    caller.join();
    EXPECT_EQ(await_result.load(), Quon36::QUON_ERR_SHUTDOWN_);
    EXPECT_NE(last.load(), 0);
    EXPECT_FALSE(stub_->is_started());
    EXPECT_FALSE(proxy_->is_started());
}

// Hundreds of peers on one composite stub with calls, links and data under way, then the library
// shut down or the stub deleted first; every peer sees its connection end.
struct Many_case {
    bool finalize;  // else the stub is deleted first
};
class Composite_many : public Composite_test, public ::testing::WithParamInterface<Many_case> {};

// Each of the 300 peers sends calls for 2 and 3 and three links by raw type numbers. The first
// call return each peer receives must carry 2 squared, 4, in its low byte.
TEST_P(Composite_many, HundredsOfPeersThenStopEverything) {
    constexpr int c_peers = 300;
    std::vector<Raw_client> many;
    for (int i = 0; i < c_peers; ++i) {
        many.push_back(Raw_client::connect(port_, "m" + std::to_string(i)));
        ASSERT_TRUE(many.back().ok());
    }
    for (auto& c : many) {
        c.request(type::call, 1, {2, 0, 0, 0});
        c.request(72, 2);   // sample event link
        c.request(104, 1);  // example information link
        c.request(88, 2);   // sample command link
        c.request(type::call, 2, {3, 0, 0, 0});
    }
    for (auto& c : many) {
        auto f = c.next_matching([](Frame const& x) { return x.type() == type::call_return; });
        ASSERT_TRUE(f);
        ASSERT_EQ(f->data.size(), 4u);
        EXPECT_EQ(f->data[0], 4);
    }
    // The event and information write go out while every peer is still linked.
    Sample_output ev{1};
    EXPECT_EQ(static_cast<Quon36::Stub_event&>(static_cast<Stub_sample_event&>(*stub_)).notify(&ev, sizeof ev), 0);
    Example_output o{4};
    EXPECT_EQ(stub_->example_information_write(&o), 0);
    if (GetParam().finalize) {
        finalize_checked();
    } else {
        stub_.reset();
    }
    // Each raw peer must see its socket closed, whether the library was shut down or only the stub
    // deleted.
    for (auto& c : many) EXPECT_TRUE(c.peer().wait_closed());
    // The composite proxy of the fixture lost its stub too, and stopped itself.
    if (!GetParam().finalize) {
        EXPECT_TRUE(out_->find("proxy on_disconnect")) << out_->transcript();
    }
    EXPECT_FALSE(proxy_->is_started());
    // The raw clients are closed before the fixture's TearDown.
    many.clear();
}

INSTANTIATE_TEST_SUITE_P(Ends, Composite_many, ::testing::Values(Many_case{true}, Many_case{false}));

// The test5 component shut down with the library while linked, after its own stop, and deleted
// before the shut-down.
TEST(Component5_shutdown, LinkedComponentSurvivesTheLibraryGoingFirst) {
    // The baselines are taken after Captured_stdout has opened its pipe and reader thread, so
    // those count as part of the baseline.
    Captured_stdout out;
    int base_fds = open_descriptors();
    int base_threads = baseline_threads();
    enum class End { finalize_linked, stopped_by_disconnect, deleted_first };
    for (End end : {End::finalize_linked, End::stopped_by_disconnect, End::deleted_first}) {
        SCOPED_TRACE(static_cast<int>(end));
        // The library is initialized again in each round, because each round ends with
        // finalize_checked().
        Quon36::initialize(2, 0, 0, unused_udp_port());
        Quon36::Stub stub;
        Quon36::Stub_information info(12321, stub);
        unsigned short port = 0;
        ASSERT_EQ(stub.start("", &port), 0);
        // The component lives in the static Component5::proxy_. The test waits for the link and
        // sync lines the capture shows before choosing how the round ends.
        Component5::proxy_ = new Component5();
        std::string url = "127.0.0.1:" + std::to_string(port);
        ASSERT_EQ(Component5::proxy_->Quon36::Proxy::start(url.c_str()), 0);
        ASSERT_TRUE(out.find("delegate_link = QUON_ERR_NONE_")) << out.transcript();
        ASSERT_TRUE(out.find("on_link")) << out.transcript();
        int v = 1;
        ASSERT_EQ(info.write(&v, sizeof v), 0);
        ASSERT_TRUE(out.find("on_sync")) << out.transcript();
        if (end == End::stopped_by_disconnect) {
            ASSERT_EQ(stub.stop(), 0);
            ASSERT_TRUE(out.find("on_disconnect")) << out.transcript();
            EXPECT_TRUE(eventually([&] { return !Component5::proxy_->is_started(); }));
        }
        // After deletion the pointer is nulled, so the delete after the shutdown is a no-op on
        // null.
        if (end == End::deleted_first) {
            delete Component5::proxy_;
            Component5::proxy_ = nullptr;
        }
        // In the other two rounds the component is still alive when the library shuts down, and is
        // deleted only afterwards.
        finalize_checked();
        delete Component5::proxy_;
        Component5::proxy_ = nullptr;
    }
    // The thread count is polled because library threads may exit after finalize returns;
    // descriptors must match at once.
    EXPECT_TRUE(eventually([&] { return thread_count() == base_threads; }));
    EXPECT_EQ(open_descriptors(), base_fds);
}

}  // namespace
}  // namespace samples_composite
