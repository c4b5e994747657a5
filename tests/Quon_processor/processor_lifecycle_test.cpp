// Start-up and shut-down of the library: repeated cycles leave nothing behind, dispatch_message
// on application threads, calls made in the wrong state, and stubs and proxies whose
// destruction is deferred to the end of the message that stopped them.
#include "tests/Quon_processor/processor_support.h"

#include <sys/stat.h>

#include <climits>

namespace proc_test {
namespace {

// Fixture that starts no processor: each test calls initialize itself, and TearDown finalizes
// whatever is left running, then checks that the thread and descriptor counts are back to the
// values taken before the test began.
class Lifecycle_test : public ::testing::Test {
protected:
    void SetUp() override {
        // Both baselines are taken before cores().install and before any initialize, so
        // at_baseline compares against the process without the library.
        base_fds_ = open_descriptors();
        base_threads_ = baseline_threads();
        cores().reset();
        cores().install();
        // A free UDP port for the library's announcement socket; 0 means none was found, and the
        // test stops.
        udp_port_ = unused_udp_port();
        ASSERT_NE(udp_port_, 0);
    }
    void TearDown() override {
        // Only when a test left the processor running, since a finalize without initialize writes
        // a line to standard error.
        if (Quon36::gp_processor != nullptr) finalize_checked();
        // Clears hooks a test installed, such as the release hooks, so none reaches the next test.
        Quon36::g_core_hooks = {};
        cores().reset();
        EXPECT_TRUE(at_baseline()) << thread_count() << " threads (" << base_threads_ << " before), "
                                   << open_descriptors() << " descriptors (" << base_fds_ << " before)";
    }
    bool at_baseline() {
        // Polled, because threads and descriptors can be released a moment after finalize returns.
        return eventually([&] { return thread_count() == base_threads_ && open_descriptors() == base_fds_; });
    }

    int base_fds_ = 0;
    int base_threads_ = 0;
    uint16_t udp_port_ = 0;
};

// 200 full start-up and shut-down cycles with one stub and one connection: any thread, descriptor
// or memory block left per cycle would pile up and fail the baseline checks.
TEST_F(Lifecycle_test, RepeatedCyclesWithAStubLeaveNothingBehind) {
    constexpr int c_cycles = 200;
    for (int cycle = 0; cycle < c_cycles; ++cycle) {
        SCOPED_TRACE(cycle);
        cores().reset();
        Quon36::initialize(2, 16, 1, udp_port_);
        ASSERT_NE(Quon36::gp_processor, nullptr);
        // Taken after initialize, so the blocks start-up itself holds are not counted as leaks at
        // the check below.
        std::size_t const base_blocks = Quon36::gp_memory->get_live_blocks();

        Address stub = register_stub(fake_stub(0));
        {
            // Closing the raw proxy at the end of this scope produces the disconnect notice
            // awaited next.
            Raw_peer proxy = connect_raw_proxy(stub.port);
            ASSERT_TRUE(proxy.ok());
            ASSERT_TRUE(proxy.send_frame(make_frame(48, 1, 7, pattern(16))));
            ASSERT_TRUE(cores().wait_count(of_type(48), 1));
        }
        ASSERT_TRUE(cores().wait_count(ctrl_of(c_disconnected_from_client), 1));
        unregister_stub(stub);
        // Exactly one arrival notice, because cores().reset at the top of the cycle dropped the
        // records of earlier cycles.
        EXPECT_EQ(cores().all(ctrl_of(c_connected_from_client)).size(), 1u);
        // Connection records go after the relay threads have moved on; their blocks with them.
        EXPECT_TRUE(eventually([&] {
            return Quon36::live_tcp_records() == 0 && Quon36::gp_memory->get_live_blocks() == base_blocks;
        })) << Quon36::gp_memory->get_live_blocks() << " blocks live, " << base_blocks << " after start-up";

        finalize_checked();
        ASSERT_EQ(Quon36::gp_processor, nullptr);
        // ASSERT, so the first leaking cycle stops the loop instead of failing all 200.
        ASSERT_TRUE(at_baseline()) << thread_count() << " threads (" << base_threads_ << " before), "
                                   << open_descriptors() << " descriptors (" << base_fds_ << " before)";
    }
}

// With zero listeners nothing drains the pipe by itself: messages wait there until an application
// thread calls dispatch_message.
TEST_F(Lifecycle_test, WithoutListenersOnlyDispatchMessageHandlesMessages) {
    Quon36::initialize(0, 16, 1, udp_port_);
    EXPECT_EQ(thread_count(), base_threads_ + 7) << "the relay's five threads, the timer and the periodic timer, no listener";
    Address stub = register_stub(fake_stub(0));
    {
        Raw_peer proxy = connect_raw_proxy(stub.port);
        ASSERT_TRUE(proxy.ok());
        for (uint16_t n = 1; n <= 3; ++n) ASSERT_TRUE(proxy.send_frame(make_frame(48, n)));
        // Four entries wait in the pipe and none has been dispatched yet, as the zero size below
        // confirms.
        ASSERT_TRUE(wait_pipe(4)); // the connection notice and three calls
        EXPECT_EQ(cores().size(), 0u);
        // Each blocking call handles exactly one message: after the first the count is 1, after
        // the fourth it is 4.
        for (std::size_t handled = 1; handled <= 4; ++handled) {
            EXPECT_TRUE(Quon36::dispatch_message());
            EXPECT_EQ(cores().size(), handled);
        }
        // The timed form comes back with true when nothing came.
        auto start = Clock::now();
        // The pipe is empty now; the lower bound allows timer slack below 50 ms, the upper one
        // fails a call that blocked like the untimed form.
        EXPECT_TRUE(Quon36::dispatch_message(0.05));
        EXPECT_GE(Clock::now() - start, 40ms);
        EXPECT_LT(Clock::now() - start, 5s);
        EXPECT_EQ(cores().size(), 4u);
    }
    unregister_stub(stub);
}

TEST_F(Lifecycle_test, TheTimedFormKeepsItsLimitWhileListenersWait) {
    // Two listeners also wait on the pipe; the timed call on the test thread must still come back
    // after about 0.2 s.
    Quon36::initialize(2, 16, 1, udp_port_);
    auto start = Clock::now();
    EXPECT_TRUE(Quon36::dispatch_message(0.2));
    EXPECT_GE(Clock::now() - start, 150ms);
    EXPECT_LT(Clock::now() - start, 5s);
}

// A loop of dispatch_message on its own thread ends, with false, when finalize runs.
TEST_F(Lifecycle_test, DispatchLoopsEndWithFalseAtFinalize) {
    struct Row {
        unsigned threads;
        double seconds; // < 0: the blocking form
    };
    // Four rows: 0 or 2 listeners, each with the blocking form and with a 0.05 s timed form.
    for (Row r : {Row{0, -1}, Row{0, 0.05}, Row{2, -1}, Row{2, 0.05}}) {
        SCOPED_TRACE(::testing::Message() << r.threads << " listeners, wait " << r.seconds);
        cores().reset();
        Quon36::initialize(r.threads, 16, 1, udp_port_);
        std::atomic<int> calls{0};
        std::atomic<bool> ended{false};
        // ended is set only after a call returned false; the timed form returns true when idle, so
        // that loop keeps going until finalize.
        std::thread loop([&] {
            for (;;) {
                bool more = r.seconds < 0 ? Quon36::dispatch_message() : Quon36::dispatch_message(r.seconds);
                calls.fetch_add(1);
                if (!more) break;
            }
            ended = true;
        });
        Address stub = register_stub(fake_stub(0));
        {
            Raw_peer proxy = connect_raw_proxy(stub.port);
            ASSERT_TRUE(proxy.ok());
            ASSERT_TRUE(cores().wait_count(ctrl_of(c_connected_from_client), 1));
        }
        unregister_stub(stub);
        // With no listener the loop thread is the only one that can have dispatched the arrival
        // notice; notice[0] exists since the wait above saw one.
        if (r.threads == 0) {
            auto notice = cores().all(ctrl_of(c_connected_from_client));
            EXPECT_EQ(notice[0].thread, loop.get_id()) << "without listeners the loop thread handles it";
        }
        // The loop must still be running before finalize, whichever form it uses.
        EXPECT_FALSE(ended.load());
        finalize_checked();
        within_deadline("the dispatch loop", [&] { loop.join(); });
        EXPECT_TRUE(ended.load());
        // Once finalized, both forms return false at once.
        EXPECT_FALSE(Quon36::dispatch_message()) << "after finalize";
        EXPECT_FALSE(Quon36::dispatch_message(0.01)) << "after finalize";
    }
}

TEST_F(Lifecycle_test, CallsInTheWrongStateAreIgnoredWithALine) {
    ::testing::internal::CaptureStderr();
    // Every call here comes before any initialize: finalize must report this on standard error and
    // leave gp_processor null, and the dispatch and queue-setting calls must simply return.
    Quon36::finalize();
    std::string finalize_line = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(finalize_line.empty()) << "finalize without initialize said nothing";
    EXPECT_EQ(Quon36::gp_processor, nullptr);
    EXPECT_FALSE(Quon36::dispatch_message());
    EXPECT_FALSE(Quon36::dispatch_message(0.01));
    Quon36::msg_processing_by_serial_alone(Quon36::Msg_addr(1, 2, 1));
    Quon36::msg_processing_by_serial_group(Quon36::Msg_addr(1, 2, 1), Quon36::Msg_addr(1, 3, 1));
    Quon36::msg_processing_by_parallel(Quon36::Msg_addr(1, 2, 1));

    Quon36::initialize(1, 16, 1, udp_port_);
    Quon36::Quon_processor* first = Quon36::gp_processor;
    ASSERT_NE(first, nullptr);
    int const threads = thread_count();
    ::testing::internal::CaptureStderr();
    // A second initialize with other arguments keeps the first processor: the TCP queue limit
    // stays 16 and no thread is started.
    Quon36::initialize(4, 3, 3, udp_port_);
    std::string initialize_line = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(initialize_line.empty()) << "a second initialize said nothing";
    EXPECT_EQ(Quon36::gp_processor, first);
    EXPECT_EQ(first->tcp_queue_limit, 16u);
    EXPECT_EQ(thread_count(), threads);

    finalize_checked();
    ::testing::internal::CaptureStderr();
    // A finalize after finalize is reported too.
    Quon36::finalize();
    EXPECT_FALSE(::testing::internal::GetCapturedStderr().empty()) << "a second finalize said nothing";
}

// The dotted text belongs to the calling thread: its next call reuses it, another thread's
// call leaves it alone.
TEST(Address_text, IsTheCallingThreadsUntilItsNextCall) {
    // inet_ntoa returns a buffer owned by the calling thread, not a copy.
    char const* first = Quon36::inet_ntoa(Quon36::inet_addr("10.1.2.3"));
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "10.1.2.3");
    char const* other = nullptr;
    std::string other_text;
    // The other thread writes its own buffer, so its pointer differs and first still reads the
    // earlier text.
    std::thread([&] {
        other = Quon36::inet_ntoa(Quon36::inet_addr("192.168.200.201"));
        other_text = other != nullptr ? other : "(null)";
    }).join();
    EXPECT_EQ(other_text, "192.168.200.201");
    EXPECT_NE(other, first);
    EXPECT_STREQ(first, "10.1.2.3") << "another thread's call changed this thread's text";
    // The same thread's next call writes into the buffer first points at.
    EXPECT_STREQ(Quon36::inet_ntoa(0xFFFFFFFFu), "255.255.255.255");
    EXPECT_STREQ(first, "255.255.255.255") << "the next call on this thread reuses the same text";
}

TEST_F(Lifecycle_test, AnAnnouncementPortThatCannotBeOpenedDoesNotStopStartUp) {
    // Held without SO_REUSEADDR, so the library's socket cannot share it.
    int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(udp_port_);
    a.sin_addr.s_addr = INADDR_ANY;
    // Bound before initialize, so the library's announcement socket cannot open on this port;
    // start-up must report it and still serve TCP connections.
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::testing::internal::CaptureStderr();
    Quon36::initialize(1, 16, 1, udp_port_);
    std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(Quon36::gp_processor, nullptr);
    EXPECT_FALSE(said.empty()) << "start-up did not say that the port could not be opened";
    Address stub = register_stub(fake_stub(0));
    {
        Raw_peer proxy = connect_raw_proxy(stub.port);
        ASSERT_TRUE(proxy.ok());
        EXPECT_TRUE(cores().wait_count(ctrl_of(c_connected_from_client), 1));
    }
    unregister_stub(stub);
    finalize_checked();
    ::close(holder);
}

// A configuration file without the keys, or with a value that is not a number, never stops the
// start-up: the keys take their defaults, a bad value is named on standard error.
TEST_F(Lifecycle_test, AConfigurationWithoutKeysOrWithBadValuesStartsWithDefaults) {
    // Saved so the test can return to it at the end; the test runs from root/run with the file at
    // root/Config/quon.ini.
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // mkdtemp replaces the XXXXXX with a unique name and creates the directory.
    char tmpl[] = "/tmp/quon-processor-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string const root = tmpl, file = root + "/Config/quon.ini";
    ASSERT_EQ(::mkdir((root + "/run").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((root + "/Config").c_str(), 0700), 0);
    ASSERT_EQ(::chdir((root + "/run").c_str()), 0);
    struct Case {
        char const* text;
        char const* named; // on standard error, or null for silence
    };
    // A section without keys, AUTO_DISCONNECT=yes, which must start in silence, and a backlog that
    // is not a number, which must be named on standard error.
    for (Case const c : {Case{"[QUON]\n", nullptr}, Case{"[QUON]\nAUTO_DISCONNECT=yes\n", nullptr},
                         Case{"[QUON]\nSERVER_LISTEN_BACKLOG=many\n", "SERVER_LISTEN_BACKLOG"}}) {
        SCOPED_TRACE(c.text);
        std::FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(c.text, f);
        std::fclose(f);
        // Counted before each start-up, so the check after finalize shows the configuration read
        // left no descriptor open.
        int const fds = open_descriptors();
        ::testing::internal::CaptureStderr();
        EXPECT_NO_THROW(Quon36::initialize(2, 16, 1, udp_port_));
        std::string const said = ::testing::internal::GetCapturedStderr();
        ASSERT_NE(Quon36::gp_processor, nullptr) << said;
        if (c.named == nullptr) {
            EXPECT_EQ(said, "");
        } else {
            EXPECT_NE(said.find(c.named), std::string::npos) << said;
        }
        Address stub = register_stub(fake_stub(0));
        // A stub still gets a listening port under every case, the bad backlog value included.
        EXPECT_NE(stub.port, 0);
        unregister_stub(stub);
        finalize_checked();
        EXPECT_EQ(open_descriptors(), fds);
        EXPECT_EQ(thread_count(), base_threads_);
    }
    ::unlink(file.c_str());
    EXPECT_EQ(::chdir(cwd), 0);
    ::rmdir((root + "/Config").c_str());
    ::rmdir((root + "/run").c_str());
    ::rmdir(root.c_str());
}

// A stub or proxy stopped from its own dispatcher goes after the message, not during it.
class Deferred_destruction_test : public Lifecycle_test, public ::testing::WithParamInterface<unsigned> {};

TEST_P(Deferred_destruction_test, StoppedFromItsDispatcherItGoesAfterTheMessage) {
    // 0 puts all dispatching on an application thread in dispatch_message; 2 uses listeners.
    unsigned const threads = GetParam();
    Quon36::initialize(threads, 16, 1, udp_port_);
    Address const stub = register_stub(fake_stub(0));
    Raw_listener listener = Raw_listener::open();
    ASSERT_TRUE(listener.ok());
    // register_proxy returns 0 on success.
    ASSERT_EQ(register_proxy(listener.address(), fake_proxy(0)), 0);

    // Static because the hook lambda captures nothing; reset here as both parameterized runs share
    // them.
    static std::atomic<bool> in_dispatch{false};
    static std::atomic<int> deferred{0};
    in_dispatch = false;
    deferred = 0;
    struct Seen {
        void* core;
        std::thread::id thread;
        bool during_dispatch;
        bool registered; // still in the registry when its destruction ran
    };
    std::mutex seen_mutex;
    std::vector<Seen> seen;
    // For a call to the stub (48) and a callback to the proxy (16), the hook asks for the target's
    // destruction from inside its own dispatch; in_dispatch marks that window for the destroy
    // hook.
    cores().set_hook([](Dispatched const& d) {
        if (d.type != 48 && d.type != 16) return;
        in_dispatch = true;
        EXPECT_TRUE(d.as_listener);
        if (d.to_stub)
            Quon36::gp_processor->defer_destroy(static_cast<_Stub*>(d.target));
        else
            Quon36::gp_processor->defer_destroy(static_cast<_Proxy*>(d.target));
        deferred.fetch_add(1);
        in_dispatch = false;
    });
    Address const proxy_address = listener.address();
    // Replaces the destruction of a core: it records whether it ran during a dispatch and whether
    // the target was still registered, then unregisters the target itself.
    cores().set_destroy_hook([&](void* core) {
        Quon36::Quon_processor* p = Quon36::gp_processor;
        // fake_stub(0) is compared by pointer to tell the stub from the proxy.
        bool registered = core == static_cast<void*>(fake_stub(0)) ? p->local_stubes.count(stub.port) != 0
                                                                   : p->remote_stubes.count(proxy_address) != 0;
        {
            std::lock_guard<std::mutex> lock(seen_mutex);
            seen.push_back({core, std::this_thread::get_id(), in_dispatch.load(), registered});
        }
        // What destroy_force of a core does, with the library lock already held exclusively.
        if (core == static_cast<void*>(fake_stub(0)))
            p->destroy_stub(stub);
        else
            p->destroy_proxy(proxy_address);
    });

    Raw_peer raw_stub = accept_raw_stub(listener);
    ASSERT_TRUE(raw_stub.ok());
    Raw_peer raw_proxy = connect_raw_proxy(stub.port);
    ASSERT_TRUE(raw_proxy.ok());
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(raw_proxy.send_frame(make_frame(48, 1)));
    ASSERT_TRUE(raw_stub.send_frame(make_frame(16, 2)));
    std::thread app;
    // Without listeners this thread must drain the pipe; it ends when finalize makes
    // dispatch_message return false.
    if (threads == 0) {
        app = std::thread([] {
            while (Quon36::dispatch_message()) {
            }
        });
    }
    ASSERT_TRUE(cores().wait_count(of_type(48), 1));
    ASSERT_TRUE(cores().wait_count(of_type(16), 1));
    // Each destruction runs once the dispatch that asked for it has returned, on a thread that
    // finished a message.
    ASSERT_TRUE(eventually([&] { return cores().destroyed().size() == 2; }));
    std::string printed = ::testing::internal::GetCapturedStdout();
    {
        std::lock_guard<std::mutex> lock(seen_mutex);
        // Exactly two destructions, each after its dispatch returned and while its target was
        // still registered, so the unregistering checked below was done by the destruction itself.
        ASSERT_EQ(seen.size(), 2u);
        for (Seen const& s : seen) {
            EXPECT_FALSE(s.during_dispatch);
            EXPECT_TRUE(s.registered);
        }
    }
    EXPECT_EQ(deferred.load(), 2);
    {
        std::shared_lock<std::shared_mutex> lock(Quon36::gp_processor->mutex);
        EXPECT_EQ(Quon36::gp_processor->local_stubes.count(stub.port), 0u);
        EXPECT_EQ(Quon36::gp_processor->remote_stubes.count(proxy_address), 0u);
    }
    EXPECT_NE(printed.find("proxy object fake-proxy destroy from listen\n"), std::string::npos) << printed;
    finalize_checked();
    if (app.joinable()) within_deadline("the dispatch loop", [&] { app.join(); });
    Quon36::g_core_hooks = {};
}

// Each instance is named after what dispatches its messages.
INSTANTIATE_TEST_SUITE_P(Listeners, Deferred_destruction_test, ::testing::Values(0u, 2u),
                         [](::testing::TestParamInfo<unsigned> const& p) {
                             return p.param == 0 ? std::string("dispatch_message") : std::string("listeners");
                         });

} // namespace
} // namespace proc_test
