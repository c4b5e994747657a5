// The demonstration routines, each run by the demonstration program in a child process, with
// stubs and proxies of this process as their peers where a routine needs one.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>

#include "samples/Quon36_Tests.h"
#include "tests/SDK/Stub/stub_support.h"
#include "tests/samples/routine_child.h"

namespace samples_routines {
namespace {

using namespace std::chrono_literals;
using routine_child::Child;
using routine_child::demo;
using routine_child::matches;
using routine_child::numbers_in;
using stub_test::Recorder;
using Clock = std::chrono::steady_clock;
using Quon36::Address;

// The fourth argument Peer_test passes to Quon36::initialize.
constexpr unsigned short c_announce_port = 9845;

// Fails the test when the child's standard error holds a sanitizer's report.
void expect_clean(Child const& child) {
    // An empty string means none of the four sanitizer marks appeared; otherwise the whole
    // standard error shows in the failure.
    EXPECT_EQ(child.sanitizer_report(), "") << "the routine's standard error";
}

// The library of this process, for the routines' peers: announcing on the port the routines
// listen to, and back to its baseline of blocks, threads and descriptors at the end.
class Peer_test : public ::testing::Test {
   protected:
    void SetUp() override {
        // Taken before initialize so that TearDown can tell whether the library left threads or
        // descriptors behind.
        base_fds_ = raw_wire::open_descriptors();
        base_threads_ = raw_wire::baseline_threads();
        Quon36::initialize(4, 0, 0, c_announce_port);
        // Every peer test below needs a processor, so the test fails here if initialize made none.
        ASSERT_NE(Quon36::gp_processor, nullptr);
    }
    void TearDown() override {
        // Finalized only while a processor exists, so a SetUp that failed leaves nothing to
        // finalize.
        if (Quon36::gp_processor != nullptr) raw_wire::finalize_checked();
        // Library threads may end shortly after finalize, so the count is polled rather than read
        // once.
        EXPECT_TRUE(raw_wire::eventually([&] { return raw_wire::thread_count() == base_threads_; }))
            << raw_wire::thread_count() << " threads, " << base_threads_ << " before the start";
        EXPECT_EQ(raw_wire::open_descriptors(), base_fds_) << "descriptors left open";
    }

    int base_fds_ = 0;
    int base_threads_ = 0;
};

// ---------------------------------------------------------------------------------------------
// test1
// ---------------------------------------------------------------------------------------------

TEST(Test1Routine, WithoutArgumentsCallsItsOwnStubOnceASecondWithConsecutiveSquares) {
    // exec runs the demonstration program as its own image; only the two pipes of this process
    // reach it.
    Child child = Child::exec(demo({"test1"}));
    ASSERT_TRUE(child.started());
    auto deadline = Clock::now() + 20s;
    // The routine's name line comes first, then the proxy's connect line.
    ASSERT_TRUE(child.find("test1", deadline)) << child.transcript();
    ASSERT_TRUE(child.find("proxy on_connect", deadline)) << child.transcript();

    // The routine's thread, the stub's and the proxy's listener print in any order within a
    // cycle: the lines are gathered first, then matched up.
    char const* sent = "proxy example_delegate_call err = QUON_ERR_NONE_, delegate_num=#";
    // Its three numbers are the caller's port, the value sent and the square printed.
    char const* called = "stub on_example_call(127.0.0.1:#, #) = #";
    // Its first two numbers are the message number and the answer; the two after them come from
    // the trailing #.#.
    char const* returned = "proxy on_example_cal_return(#, 0, #, #.#)";
    std::vector<long long> nums, values, returns;
    std::map<long long, long long> answer_of_num;
    // Lines are read until each kind has been seen at least four times, whatever order they arrive
    // in.
    while (returns.size() < 4 || nums.size() < 4 || values.size() < 4) {
        auto line = child.next_line(deadline);
        ASSERT_TRUE(line) << child.transcript();
        // The delegate number is the only # in the sent line.
        if (auto m = numbers_in(*line, sent)) nums.push_back((*m)[0]);
        if (auto m = numbers_in(*line, called)) {
            values.push_back((*m)[1]);
            // Compared in long long, so a value of 5 must print 25.
            EXPECT_EQ((*m)[2], (*m)[1] * (*m)[1]) << *line;
        }
        if (auto m = numbers_in(*line, returned)) {
            returns.push_back((*m)[0]);
            // Keyed by message number, so each return can be paired with the call that sent it
            // even when lines interleave.
            answer_of_num[(*m)[0]] = (*m)[1];
        }
    }
    // Four cycles give consecutive delegate numbers and consecutive values, e.g. values 12, 13,
    // 14, 15.
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(nums[i], nums[0] + static_cast<long long>(i)) << child.transcript();
        EXPECT_EQ(values[i], values[0] + static_cast<long long>(i)) << child.transcript();
    }
    // Each call's return carries the square of the value it sent.
    for (std::size_t i = 0; i < 3; ++i) {
        // A return must have been read for each of the first three sends.
        ASSERT_EQ(answer_of_num.count(nums[i]), 1u) << nums[i] << "\n" << child.transcript();
        EXPECT_EQ(answer_of_num[nums[i]], values[i] * values[i]);
    }
    // test1 runs until it is killed; stop kills it and reaps it.
    child.stop();
    expect_clean(child);
}

// A name this process already holds: the start is retried once a second, each failure printed.
TEST(Test1Routine, NameAlreadyTakenIsRetriedAboutOnceASecond) {
    // fork_run rather than exec, because the forked body has to own the name in its own library
    // before calling test1 in the same process. This test starts no library here first, which
    // fork_run requires.
    Child child = Child::fork_run([] {
        Quon36::initialize(1, 16, 1);
        Quon36::Stub holder;
        unsigned short port = 0;
        // Exit code 3 marks a failed setup in the child, apart from whatever test1 returns.
        if (holder.start("taken_name", &port) != 0) return 3;
        char routine[] = "test1";
        char name[] = "taken_name";
        char* argv[] = {routine, name, nullptr};
        // argc 2: the routine's name and the stub name it will try, which the holder already owns.
        return test1(2, argv);
    });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.find("test1", Clock::now() + 20s)) << child.transcript();
    auto first = child.find("stub start (0) = QUON_ERR_ALREADY_USED_NAME_", Clock::now() + 20s);
    ASSERT_TRUE(first) << child.transcript();
    // The window is counted from the first failure, so the child's start-up time doesn't eat into
    // it.
    auto window_end = Clock::now() + 3500ms;
    std::vector<std::string> more = child.lines_until(window_end);
    long failures = std::count_if(more.begin(), more.end(), [](std::string const& l) {
        return matches(l, "stub start (0) = QUON_ERR_ALREADY_USED_NAME_");
    });
    // About one a second: three in 3.5 s, never a flood.
    EXPECT_GE(failures, 2) << child.transcript();
    EXPECT_LE(failures, 5) << child.transcript();
    child.stop();
    expect_clean(child);
}

// ---------------------------------------------------------------------------------------------
// test2
// ---------------------------------------------------------------------------------------------

TEST(Test2Routine, WithoutTheStubEndsAfterTenSecondsPrintingNothingOfItsOwn) {
    // Taken before the exec, so took spans the program's whole life.
    auto begin = Clock::now();
    Child child = Child::exec(demo({"test2"}));
    ASSERT_TRUE(child.started());
    // With no stub of the name it looks for, test2 must end by itself.
    auto status = child.wait_exit(20s);
    auto took = Clock::now() - begin;
    ASSERT_TRUE(status) << "still running after 20 s";
    EXPECT_EQ(*status, 0);
    // Ten polls a second apart, plus the start and shut-down of a program that may run sanitized
    // on a loaded machine.
    EXPECT_GE(took, 9500ms);
    EXPECT_LE(took, 14s);
    // The output has ended along with the child, so this returns at once with whatever lines are
    // left.
    for (auto const& line : child.lines_until(Clock::now())) {
        EXPECT_FALSE(matches(line, "proxy *")) << line;
    }
    expect_clean(child);
}

class Test2Routine_peer : public Peer_test {};

TEST_F(Test2Routine_peer, ConnectsToAStubOfThatName) {
    Quon36::Stub something;
    unsigned short port = 0;
    // A stub of this process with the name test2 connects to.
    ASSERT_EQ(something.start("something", &port), 0);
    {
        // The inner block destroys the Child, and so kills it, before the stub stops.
        Child child = Child::exec(demo({"test2"}));
        ASSERT_TRUE(child.started());
        EXPECT_TRUE(child.find("proxy on_connect", Clock::now() + 10s)) << child.transcript();
        child.stop();
        expect_clean(child);
    }
    EXPECT_EQ(something.stop(), 0);
}

// ---------------------------------------------------------------------------------------------
// Test3
// ---------------------------------------------------------------------------------------------

class Signal_stub : public Quon36::Stub_signal {
   public:
    Signal_stub() : Quon36::Stub_signal(1) {}
    // Stopped here, while on_signal and arrivals still exist, rather than later in the base
    // destructor.
    ~Signal_stub() override { stop(); }
    // Only the time and length of each signal are kept; the address and the last argument are
    // dropped.
    void on_signal(Address, void const*, unsigned len, double) override { arrivals.add({Clock::now(), len}); }
    struct Arrival {
        Clock::time_point at;
        unsigned len;
    };
    Recorder<Arrival> arrivals;
};

class Test3Routine : public Peer_test {};

TEST_F(Test3Routine, SignalsTheStubNamedStubOnceASecondAndPrintsSignalsItReceives) {
    Signal_stub target;
    unsigned short port = 0;
    // The stub named "stub", which the routine signals.
    ASSERT_EQ(target.start("stub", &port), 0);
    Quon36::Proxy toward;
    Quon36::Proxy_signal signal(1, toward);
    {
        Child child = Child::exec(demo({"Test3"}));
        ASSERT_TRUE(child.started());
        // toward starts after the child, whose own stub it connects to, hence the wait for the
        // connection just below.
        ASSERT_EQ(toward.start("ssss"), 0);
        ASSERT_TRUE(raw_wire::eventually([&] { return toward.is_connected(); }, 10s));
        // An empty signal; the routine's handler prints its marker line.
        EXPECT_EQ(signal.signal(nullptr, 0, 5.0, nullptr), 0);
        EXPECT_TRUE(child.find("------------------on_signal", Clock::now() + 5s)) << child.transcript();

        // Three arrivals from the routine, so that at least two gaps can be checked.
        ASSERT_TRUE(target.arrivals.wait_for(3, 10s));
        auto got = target.arrivals.items();
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].len, 0u) << "signals carry no data";
            if (i > 0) {
                // 300 ms is a loose lower bound for about one a second, allowing for late
                // scheduling.
                EXPECT_GE(got[i].at - got[i - 1].at, 300ms) << "about one a second";
            }
        }
        child.stop();
        expect_clean(child);
    }
    // Both of this process's peers stop only after the child is gone.
    EXPECT_EQ(toward.stop(), 0);
    EXPECT_EQ(target.stop(), 0);
}

// ---------------------------------------------------------------------------------------------
// test4
// ---------------------------------------------------------------------------------------------

// Reads `count` lines of `text` in a row (other lines of the library may come between).
void expect_repeated(Child& child, std::string const& text, int count, Clock::time_point deadline) {
    for (int i = 0; i < count; ++i) {
        // Each find consumes lines up to its match, so count finds need count matching lines.
        ASSERT_TRUE(child.find(text, deadline)) << text << " #" << i + 1 << "\n" << child.transcript();
    }
}

TEST(Test4Routine, OneCycleStartsUpdatesWaitsAndStartsTheSamePortAgain) {
    Child child = Child::exec(demo({"test4"}));
    ASSERT_TRUE(child.started());
    auto deadline = Clock::now() + 25s;
    // The first cycle's start succeeds.
    ASSERT_TRUE(child.find("stub_ start err = QUON_ERR_NONE_", deadline)) << child.transcript();
    expect_repeated(child, "update", 10, deadline);
    expect_repeated(child, "wait", 10, deadline);
    // The same line again: the next cycle starts the same port once more.
    EXPECT_TRUE(child.find("stub_ start err = QUON_ERR_NONE_", deadline)) << child.transcript();
    child.stop();
    // Whatever was still buffered when the child was killed must hold no stop line.
    for (auto const& line : child.lines_until(Clock::now()))
        EXPECT_FALSE(matches(line, "stub_ stop err = *"));
    expect_clean(child);
}

class Test4Routine_peer : public Peer_test {};

TEST_F(Test4Routine_peer, CycleWhosePortIsTakenPrintsTheErrorAndStillUpdatesAndWaits) {
    Quon36::Stub holder;
    // This process takes port 10000 first, so the routine's start there fails.
    unsigned short port = 10000;
    ASSERT_EQ(holder.start("", &port), 0);
    {
        Child child = Child::exec(demo({"test4"}));
        ASSERT_TRUE(child.started());
        auto deadline = Clock::now() + 20s;
        auto start = child.find("stub_ start err = QUON_ERR_*", deadline);
        ASSERT_TRUE(start) << child.transcript();
        // Any error except QUON_ERR_NONE_.
        EXPECT_FALSE(matches(*start, "stub_ start err = QUON_ERR_NONE_")) << *start;
        expect_repeated(child, "update", 10, deadline);
        auto wait = child.next_line(deadline);
        // Every line up to the first wait is scanned for a stop line.
        while (wait && !matches(*wait, "wait")) {
            // The stub was never started, so it is not stopped either.
            EXPECT_FALSE(matches(*wait, "stub_ stop err = *")) << *wait;
            wait = child.next_line(deadline);
        }
        EXPECT_TRUE(wait) << child.transcript();
        child.stop();
        expect_clean(child);
    }
    EXPECT_EQ(holder.stop(), 0);
}

// ---------------------------------------------------------------------------------------------
// test5
// ---------------------------------------------------------------------------------------------

TEST(Test5Routine, AloneOnlyReportsItsStart) {
    Child child = Child::exec(demo({"test5"}));
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.find("proxy start err = QUON_ERR_NONE_", Clock::now() + 10s)) << child.transcript();
    // For 2.5 s none of the routine's own lines may show, since no source is there.
    for (auto const& line : child.lines_until(Clock::now() + 2500ms)) {
        for (char const* own : {"on_connect", "on_disconnect", "on_link", "on_sync", "on_unlink", "catch = *",
                                "delegate_link = *"}) {
            EXPECT_FALSE(matches(line, own)) << line;
        }
    }
    // With a zero limit, wait_exit only checks once that the child is still alive.
    EXPECT_FALSE(child.wait_exit(0s)) << "test5 never ends by itself";
    child.stop();
    expect_clean(child);
}

class Information_stub : public Quon36::Stub_information {
   public:
    Information_stub() : Quon36::Stub_information(12321) {}
    ~Information_stub() override { stop(); }
    // Records the tcp flag of each link and accepts every link with 0.
    int on_link(Address, bool tcp, double, double) override {
        links.add(tcp);
        return 0;
    }
    Recorder<bool> links;
};

class Test5Routine_peer : public Peer_test {};

TEST_F(Test5Routine_peer, LinksWhenConnectedReceivesDataAndStopsForGoodWhenDisconnected) {
    Information_stub source;
    // A fixed port. start may write to it, so it is set again before the restart below.
    unsigned short port = 52211;
    ASSERT_EQ(source.start("", &port), 0);
    {
        Child child = Child::exec(demo({"test5"}));
        ASSERT_TRUE(child.started());
        auto deadline = Clock::now() + 15s;
        ASSERT_TRUE(child.find("proxy start err = QUON_ERR_NONE_", deadline)) << child.transcript();
        // The link's reply may reach another listener before on_connect has printed its result.
        ASSERT_EQ(child.expect_all({"on_connect", "delegate_link = QUON_ERR_NONE_", "on_link"}, deadline),
                  std::vector<std::string>{})
            << child.transcript();
        // This process's stub must have seen the link too.
        ASSERT_TRUE(source.links.wait_for(1, 5s));
        EXPECT_FALSE(source.links.items()[0]) << "a multicast link";
        // Published until one datum has reached it.
        std::atomic<bool> synced{false};
        // Writes repeat every 100 ms, so the test doesn't depend on when the child's link begins
        // to take data.
        std::thread publisher([&] {
            int value = 1;
            while (!synced && Clock::now() < deadline) {
                source.write(&value, sizeof value);
                std::this_thread::sleep_for(100ms);
            }
        });
        EXPECT_TRUE(child.find("on_sync", deadline)) << child.transcript();
        // Atomic because the publisher thread reads it while this thread sets it.
        synced = true;
        publisher.join();

        // Stopping the source ends the connection, which the child reports.
        EXPECT_EQ(source.stop(), 0);
        EXPECT_TRUE(child.find("on_disconnect", Clock::now() + 10s)) << child.transcript();
        // Stopped: it neither reconnects nor links again once the stub is back.
        port = 52211;
        ASSERT_EQ(source.start("", &port), 0);
        for (auto const& line : child.lines_until(Clock::now() + 2500ms)) {
            for (char const* own : {"on_connect", "on_link", "on_disconnect", "delegate_link = *"}) {
                EXPECT_FALSE(matches(line, own)) << line;
            }
        }
        child.stop();
        expect_clean(child);
    }
    // Stops the restarted source.
    EXPECT_EQ(source.stop(), 0);
}

// ---------------------------------------------------------------------------------------------
// test6 and test11: their whole output
// ---------------------------------------------------------------------------------------------

struct Exact_case {
    std::vector<std::string> args;
    std::string output;
};

TEST(ImmediateRoutines, PrintExactlyTheirLinesAndEnd) {
    std::vector<Exact_case> const cases = {
        {{"test6"}, "Print destructor 2\nPrint destructor 2\nNever print this 3\n"},
        {{"test6", "a", "b", "c"}, "Print destructor 2\nPrint destructor 2\nNever print this 5\n"},
        {{"test11"}, "8\n100\n"},
        {{"test11", "ignored"}, "8\n100\n"},
    };
    for (auto const& c : cases) {
        // All cases share one body, so each failure is labelled with its routine and argument
        // form.
        SCOPED_TRACE(c.args.size() == 1 ? c.args[0] : c.args[0] + " with arguments");
        Child child = Child::exec(demo(c.args));
        ASSERT_TRUE(child.started());
        // Both routines end by themselves with status 0.
        auto status = child.wait_exit(30s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0);
        std::string out;
        // After the exit the pipe closes, so this reads all remaining output well before the 5 s
        // limit.
        for (auto const& line : child.lines_until(Clock::now() + 5s)) out += line + "\n";
        // Compared as one text, so an extra, missing or reordered line fails.
        EXPECT_EQ(out, c.output);
        expect_clean(child);
    }
}

TEST(DemoProgram, UnknownRoutineIsRefused) {
    Child child = Child::exec(demo({"test12"}));
    ASSERT_TRUE(child.started());
    auto status = child.wait_exit(30s);
    ASSERT_TRUE(status);
    // An unknown routine name ends the program with status 2 and a message on standard error.
    EXPECT_EQ(*status, 2);
    EXPECT_NE(child.errors().find("no routine \"test12\""), std::string::npos) << child.errors();
}

// ---------------------------------------------------------------------------------------------
// test7 to test10: the learned stub names
// ---------------------------------------------------------------------------------------------

class Name_listings : public Peer_test {};

TEST_F(Name_listings, ListARunningStubWithItsAddressAndLifetime) {
    Quon36::Stub named;
    unsigned short port = 0;
    // start writes the port it took back into port, which the expected entry then uses.
    ASSERT_EQ(named.start("listed_stub", &port), 0);
    {
        // Independent routines side by side: one window for the three.
        Child t7 = Child::exec(demo({"test7"}));
        Child t9 = Child::exec(demo({"test9"}));
        Child t10 = Child::exec(demo({"test10"}));
        std::string entry = "listed_stub = 127.0.0.1:" + std::to_string(port) + " (#)";
        // One shared 10 s deadline for the three children, which run at the same time.
        auto deadline = Clock::now() + 10s;
        for (Child* c : {&t7, &t9}) {
            ASSERT_TRUE(c->started());
            ASSERT_TRUE(c->find(entry, deadline)) << c->transcript();
            // Only this stub is named: the listing ends with two empty lines.
            auto a = c->next_line(deadline);
            auto b = c->next_line(deadline);
            ASSERT_TRUE(a && b) << c->transcript();
            EXPECT_EQ(*a, "");
            EXPECT_EQ(*b, "");
        }
        ASSERT_TRUE(t10.started());
        std::optional<std::string> line;
        int k = -1;
        // t10 prints numbered headings matching "# : ", and k keeps the number of the last one
        // before the entry.
        while ((line = t10.next_line(deadline))) {
            if (auto heading = numbers_in(*line, "# : ")) {
                k = static_cast<int>((*heading)[0]);
                continue;
            }
            if (matches(*line, entry)) break;
        }
        ASSERT_TRUE(line) << t10.transcript();
        EXPECT_GE(k, 0) << "a heading before the listing";
        auto after = t10.next_line(deadline);
        ASSERT_TRUE(after);
        // The entry is followed by one empty line.
        EXPECT_EQ(*after, "");
        auto next = t10.find("# : ", deadline);
        ASSERT_TRUE(next) << t10.transcript();
        // The next heading must be numbered k + 1.
        EXPECT_TRUE(matches(*next, std::to_string(k + 1) + " : ")) << *next;
        for (Child* c : {&t7, &t9, &t10}) {
            c->stop();
            expect_clean(*c);
        }
    }
    EXPECT_EQ(named.stop(), 0);
}

TEST(Name_listings_alone, EmptyTablePrintsOnlyTheNumberedHeadingsAndTest8IsSilent) {
    Child t7 = Child::exec(demo({"test7"}));
    Child t9 = Child::exec(demo({"test9"}));
    Child t10 = Child::exec(demo({"test10"}));
    Child t8 = Child::exec(demo({"test8"}));
    // Nothing is named here: for 3.5 s t7, t9 and t8 print nothing and keep running.
    auto window_end = Clock::now() + 3500ms;
    for (Child* c : {&t7, &t9, &t8}) {
        ASSERT_TRUE(c->started());
        EXPECT_EQ(c->lines_until(window_end), std::vector<std::string>{}) << c->transcript();
        EXPECT_FALSE(c->wait_exit(0s)) << "never ends by itself";
    }
    ASSERT_TRUE(t10.started());
    auto got = t10.lines_until(window_end);
    // At least two headings, each with its empty line.
    ASSERT_GE(got.size(), 4u) << t10.transcript();
    for (std::size_t i = 0; i + 1 < got.size(); i += 2) {
        // Headings start at 0 and count up: got[0] is "0 : ", got[2] is "1 : ", each followed by
        // an empty line.
        EXPECT_EQ(got[i], std::to_string(i / 2) + " : ");
        EXPECT_EQ(got[i + 1], "");
    }
    for (Child* c : {&t7, &t9, &t10, &t8}) {
        c->stop();
        expect_clean(*c);
    }
}

}  // namespace
}  // namespace samples_routines
