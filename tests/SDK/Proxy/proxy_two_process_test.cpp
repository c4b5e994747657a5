// Two hosts for real: a child process in a network namespace of its own serves a named stub, the
// test process reaches it over a veth pair it makes. The stub's name can only cross by the UDP
// announcements on the link's broadcast address, and calls only by TCP between the two addresses.
//
// The child is forked before the library starts here, runs no test code and reports by lines on
// a socket pair and by its exit code.
#include "tests/SDK/Stub/stub_support.h"
#include "tests/support/ip_command.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace proxy_two_process {
namespace {

using namespace stub_test;

constexpr char const* c_stub_name = "far_echo";
constexpr uint16_t c_call_id = 7;
constexpr uint16_t c_signal_id = 8;
constexpr int c_signal_code = 7;
constexpr unsigned c_max_reply = 64;

// The link: only these two addresses, made by the test, on a network nothing else uses.
constexpr char const* c_near_ip = "10.231.0.1";
constexpr char const* c_far_ip = "10.231.0.2";
constexpr char const* c_near_if = "q0";
constexpr char const* c_far_if = "q1";

constexpr auto c_connect_watchdog = 10s; // from start to on_connect
constexpr auto c_prompt = 10s;
constexpr double c_prompt_seconds = 10.0;
constexpr double c_hold_budget = 60.0;
constexpr auto c_far_stop_wait = 60s;

// What the child's exit code says.
enum Far_exit : int {
    far_ok = 0,
    far_no_namespace = 10,
    far_no_network = 11,
    far_no_go = 12,
    far_stub_failed = 13,
    far_no_stop = 14,
    far_hold_stuck = 15,
    far_stop_failed = 16,
    far_exception = 17,
};

char const* far_exit_text(int code) {
    switch (code) {
    case far_ok: return "ok";
    case far_no_namespace: return "could not enter a network namespace";
    case far_no_network: return "could not configure its end of the link";
    case far_no_go: return "never told the link was made";
    case far_stub_failed: return "could not start its stub";
    case far_no_stop: return "never told to stop";
    case far_hold_stuck: return "a held call never saw its stub stop";
    case far_stop_failed: return "stopping its stub failed";
    case far_exception: return "threw";
    }
    return "an exit code of its own (a sanitizer ends a process with 1: see its report above)";
}

using raw_wire::run_ip;

bool starts_with(std::string const& s, char const* prefix) { return s.rfind(prefix, 0) == 0; }

std::string dotted(unsigned ip) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = ip;
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// One end of the channel between the processes: a sequenced-packet socket, so every line is one
// record however many threads send, and a peer that is gone is an error, not a signal.
class Line_channel {
public:
    explicit Line_channel(int fd) : fd_(fd) {}

    bool send(std::string const& line) const {
        return ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
    }

    // The next line; nothing at the deadline or once the other end has closed.
    std::optional<std::string> next(Clock::time_point deadline) {
        while (!closed_) {
            pollfd p{fd_, POLLIN, 0};
            int ready = ::poll(&p, 1, remaining_ms(deadline));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) break;
            if (ready == 0) {
                if (Clock::now() >= deadline) return std::nullopt;
                continue;
            }
            char record[512];
            ssize_t n = ::recv(fd_, record, sizeof record, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            return std::string(record, static_cast<std::size_t>(n));
        }
        closed_ = true;
        return std::nullopt;
    }

private:
    int fd_;
    bool closed_ = false;
};

// ---------------------------------------------------------------------------------------------
// The far host (child process)
// ---------------------------------------------------------------------------------------------

// Owns the stub; reports every proxy connection as "connect <ip> <port> <id>".
class Far_stub : public Quon36::Stub {
public:
    explicit Far_stub(Line_channel const& channel) : channel_(channel) {}
    ~Far_stub() override { stop(); }
    void on_connect(Address proxy) override {
        channel_.send("connect " + dotted(proxy.ip) + " " + std::to_string(proxy.port) + " " +
                      (proxy.id == nullptr ? "-" : proxy.id));
    }

private:
    Line_channel const& channel_;
};

int signal_filter(Quon36::Stub_signal*, Address, void*, unsigned, double, double) { return c_signal_code; }

// Echoes calls; a call of "hold" is answered only after its stub has stopped, so its proxy is
// left waiting when the connection goes.
class Far_endpoints : public Quon36::Stub_call, public Quon36::Stub_signal {
public:
    Far_endpoints(Quon36::Stub const& base, Line_channel const& channel)
        : Stub(base), Stub_call(c_call_id, c_max_reply, base), Stub_signal(c_signal_id, base, &signal_filter),
          channel_(channel) {}
    ~Far_endpoints() override { stop(); }

    int on_call(Address, void const* in, unsigned in_len, void* out, unsigned* out_len, double, double) override {
        if (in_len == 4 && std::memcmp(in, "hold", 4) == 0) {
            channel_.send("held");
            if (!eventually([&] { return !is_started(); }, 30s)) hold_stuck = true;
            *out_len = 0;
            return 0;
        }
        *out_len = std::min(in_len, *out_len);
        if (*out_len != 0) std::memcpy(out, in, *out_len);
        return 0;
    }

    std::atomic<bool> hold_stuck{false};

private:
    Line_channel const& channel_;
};

int far_serve(Line_channel& channel) {
    Far_stub base(channel);
    Far_endpoints endpoints(base, channel);
    unsigned short port = 0;
    int err = base.start(c_stub_name, &port);
    if (err != 0) {
        channel.send(std::string("fail start: ") + Quon36::get_err_str(err));
        return far_stub_failed;
    }
    channel.send("port " + std::to_string(port));
    std::optional<std::string> line = channel.next(Clock::now() + c_far_stop_wait);
    int code = line && *line == "stop" ? far_ok : far_no_stop;
    if (base.stop() != 0 && code == far_ok) code = far_stop_failed;
    if (endpoints.hold_stuck && code == far_ok) code = far_hold_stuck;
    channel.send("stopped");
    return code;
}

int far_main(int fd, uint16_t udp_port) {
    Line_channel channel(fd);
    if (::unshare(CLONE_NEWNET) != 0) {
        channel.send(std::string("fail unshare(CLONE_NEWNET): ") + std::strerror(errno));
        return far_no_namespace;
    }
    channel.send("ns");
    std::optional<std::string> go = channel.next(Clock::now() + 30s);
    if (!go || *go != "link") return far_no_go;
    std::string const steps[] = {"link set lo up", std::string("addr add ") + c_far_ip + "/24 dev " + c_far_if,
                                 std::string("link set ") + c_far_if + " up"};
    for (std::string const& step : steps) {
        std::string out;
        if (!run_ip(step, &out)) {
            channel.send("fail ip " + step + ": " + out);
            return far_no_network;
        }
    }
    Quon36::initialize(4, 0, 0, udp_port);
    int code = far_serve(channel);
    Quon36::finalize();
    return code;
}

// ---------------------------------------------------------------------------------------------
// The near side (test process)
// ---------------------------------------------------------------------------------------------

// The child process and what it said; stopped, reaped or killed whatever way the test ends.
class Far_host {
public:
    Far_host() = default;
    Far_host(Far_host const&) = delete;
    Far_host& operator=(Far_host const&) = delete;
    ~Far_host() {
        if (pid_ > 0) {
            channel().send("stop");
            reap(c_stop_deadline);
        }
        if (fd_ >= 0) ::close(fd_);
    }

    // Forks the far host; the child never comes back here.
    bool fork(uint16_t udp_port) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return false;
        std::fflush(nullptr); // nothing buffered here may be written twice
        pid_t const parent = ::getpid();
        pid_t pid = ::fork();
        if (pid < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return false;
        }
        if (pid == 0) {
            // A test process that dies takes its far host with it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(far_no_go);
            ::close(fds[0]);
            int code = far_exception;
            try {
                code = far_main(fds[1], udp_port);
            } catch (...) {
            }
            std::fflush(nullptr);
            ::_exit(code);
        }
        ::close(fds[1]);
        fd_ = fds[0];
        pid_ = pid;
        return true;
    }

    pid_t pid() const { return pid_; }
    bool send(std::string const& line) { return channel().send(line); }

    // The first line so far or within the deadline that `wanted` accepts, or a "fail" line.
    std::optional<std::string> wait_line(std::function<bool(std::string const&)> const& wanted,
                                         Clock::duration within = c_deadline) {
        Line_channel ch = channel();
        auto deadline = Clock::now() + within;
        for (std::size_t i = 0;; ++i) {
            while (i >= lines_.size()) {
                std::optional<std::string> line = ch.next(deadline);
                if (!line) return std::nullopt;
                lines_.push_back(*line);
            }
            if (wanted(lines_[i]) || starts_with(lines_[i], "fail")) return lines_[i];
        }
    }

    // The wait status, or nothing when the child had not ended by the deadline (it is then killed).
    std::optional<int> reap(Clock::duration within) {
        int status = 0;
        bool ended = eventually(
            [&] {
                pid_t r = ::waitpid(pid_, &status, WNOHANG);
                return r == pid_ || r < 0;
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(within));
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        return ended ? std::optional<int>(status) : std::nullopt;
    }

    std::string said() const {
        std::string all;
        for (std::string const& line : lines_) all += "\n  " + line;
        return all.empty() ? " (nothing)" : all;
    }

private:
    Line_channel channel() const { return Line_channel(fd_); }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::vector<std::string> lines_;
};

// The near end of the link; gone when the test ends (both ends go with it).
class Veth_link {
public:
    ~Veth_link() { remove(); }

    bool make(pid_t far_pid, std::string* why) {
        std::string const steps[] = {
            std::string("link add ") + c_near_if + " type veth peer name " + c_far_if + " netns " +
                std::to_string(far_pid),
            std::string("addr add ") + c_near_ip + "/24 dev " + c_near_if,
            std::string("link set ") + c_near_if + " up",
        };
        for (std::string const& step : steps) {
            std::string out;
            if (!run_ip(step, &out)) {
                *why = "ip " + step + ": " + out;
                return false;
            }
            made_ = true;
        }
        return true;
    }

    // The namespace of the far end may already have taken both ends with it.
    void remove() {
        if (!made_) return;
        made_ = false;
        if (::if_nametoindex(c_near_if) == 0) return;
        std::string out;
        run_ip(std::string("link del ") + c_near_if, &out);
    }

private:
    bool made_ = false;
};

// Nothing but loopback: interfaces are only ever added to a private namespace.
bool only_loopback() {
    struct if_nameindex* list = ::if_nameindex();
    if (list == nullptr) return false;
    bool only = true;
    for (struct if_nameindex* i = list; i->if_index != 0; ++i) only = only && std::strcmp(i->if_name, "lo") == 0;
    ::if_freenameindex(list);
    return only;
}

// The library, finalized however the test ends.
struct Library_run {
    ~Library_run() {
        if (Quon36::gp_processor != nullptr) Quon36::finalize();
    }
};

class Client : public Quon36::Proxy_call, public Quon36::Proxy_signal {
public:
    Client() : Proxy_call(c_call_id), Proxy_signal(c_signal_id) {}
    ~Client() override { stop(); }
    void on_connect() override { connects.add(1); }
    void on_disconnect() override { disconnects.add(1); }
    Recorder<int> connects;
    Recorder<int> disconnects;
};

struct Connect_seen {
    std::string ip;
    unsigned port = 0;
    std::string id;
};

std::optional<Connect_seen> parse_connect(std::string const& line) {
    if (!starts_with(line, "connect ")) return std::nullopt;
    std::istringstream in(line.substr(8));
    Connect_seen c;
    if (!(in >> c.ip >> c.port >> c.id)) return std::nullopt;
    return c;
}

struct Way {
    char const* user;
    std::string url;
};

TEST(Proxy_two_process_test, NamesAndCallsCrossAVethLinkToAStubInAnotherNamespace) {
    if (!only_loopback()) GTEST_SKIP() << "interfaces other than lo are present: run through tools/netns-run";
    {
        std::string out;
        if (!run_ip("link show lo", &out)) GTEST_SKIP() << "the ip command cannot be run: " << out;
    }
    // A fork copies only the calling thread: no other may hold a lock the child needs. A
    // sanitizer's own helper thread is no thread of ours and knows how to fork.
    int const base_threads = baseline_threads();
    ASSERT_TRUE(eventually([&] { return thread_count() == base_threads; }))
        << thread_count() << " threads before the fork, " << base_threads << " at the start";
    ASSERT_EQ(Quon36::gp_processor, nullptr);
    uint16_t const udp_port = unused_udp_port();
    ASSERT_NE(udp_port, 0);

    Far_host far;
    ASSERT_TRUE(far.fork(udp_port)) << std::strerror(errno);
    std::optional<std::string> ns = far.wait_line([](std::string const& l) { return l == "ns"; });
    ASSERT_TRUE(ns) << "the far host said:" << far.said();
    if (starts_with(*ns, "fail")) GTEST_SKIP() << "no second network namespace here: " << *ns;

    Veth_link link;
    std::string why;
    if (!link.make(far.pid(), &why)) GTEST_SKIP() << "the two namespaces cannot be joined by a veth pair: " << why;
    ASSERT_TRUE(far.send("link"));
    std::optional<std::string> started = far.wait_line([](std::string const& l) { return starts_with(l, "port "); });
    ASSERT_TRUE(started) << "the far host said:" << far.said();
    if (starts_with(*started, "fail ip")) GTEST_SKIP() << "the far end of the link cannot be set up: " << *started;
    ASSERT_FALSE(starts_with(*started, "fail")) << *started;
    unsigned const stub_port = static_cast<unsigned>(std::stoul(started->substr(5)));
    ASSERT_NE(stub_port, 0u);
    unsigned const far_ip = Quon36::inet_addr(c_far_ip);

    int const base_fds = open_descriptors();
    Quon36::initialize(4, 0, 0, udp_port);
    Library_run library;

    std::vector<Way> const ways = {
        {"by_name", std::string("by_name@") + c_stub_name},
        {"by_host", std::string("by_host@") + c_far_ip + ":" + c_stub_name},
        {"by_net", std::string("by_net@[10.231.0.0/24]:") + c_stub_name},
    };
    // The library keeps one link per stub address: the ways are taken one after another, and the
    // last proxy stays for the loss of the link.
    std::unique_ptr<Client> client;
    for (std::size_t i = 0; i < ways.size(); ++i) {
        SCOPED_TRACE(ways[i].url);
        if (client) {
            ASSERT_EQ(client->stop(), 0);
            client.reset();
        }
        client = std::make_unique<Client>();
        ASSERT_EQ(client->start(ways[i].url.c_str()), 0);
        ASSERT_TRUE(client->connects.wait_for(1, c_connect_watchdog)) << "not connected within 10 s";
        EXPECT_TRUE(client->is_connected());

        Address local, stub;
        ASSERT_EQ(client->get_address(&local, &stub), 0);
        EXPECT_EQ(dotted(stub.ip), c_far_ip);
        EXPECT_EQ(stub.port, stub_port);
        ASSERT_NE(stub.id, nullptr);
        EXPECT_STREQ(stub.id, c_stub_name);
        ASSERT_NE(local.id, nullptr);
        EXPECT_STREQ(local.id, ways[i].user);
        EXPECT_NE(local.port, 0);

        // The far stub saw this very connection come from the near end of the link.
        std::string const user = ways[i].user;
        unsigned const gate = local.port;
        std::optional<std::string> seen_line = far.wait_line([&](std::string const& l) {
            std::optional<Connect_seen> c = parse_connect(l);
            return c && c->id == user && c->port == gate;
        });
        ASSERT_TRUE(seen_line) << "no connection of " << user << " from port " << gate << " seen; the far host said:"
                               << far.said();
        std::optional<Connect_seen> seen_by_stub = parse_connect(*seen_line);
        ASSERT_TRUE(seen_by_stub) << *seen_line;
        EXPECT_EQ(seen_by_stub->ip, c_near_ip);

        std::vector<uint8_t> in = pattern(40, static_cast<uint32_t>(i + 1)), out(c_max_reply);
        unsigned len = static_cast<unsigned>(out.size());
        double elapsed = -1;
        int result = client->Proxy_call::await_return(client->async_call(in.data(), 40, 10.0), out.data(), &len, &elapsed);
        EXPECT_EQ(result, 0) << Quon36::get_err_str(result);
        ASSERT_EQ(len, 40u);
        out.resize(len);
        EXPECT_EQ(out, in);
        EXPECT_GE(elapsed, 0.0);

        elapsed = -1;
        result = client->signal(in.data(), 8, 10.0, &elapsed);
        EXPECT_EQ(result, c_signal_code) << Quon36::get_err_str(result);
    }

    // The name was learnt from the far host's announcement, at its address on the link.
    Quon36::Named_addresses directory;
    directory.capture();
    std::vector<Quon36::Named_address> entries;
    for (unsigned i = 0; i < directory.size(); ++i) {
        if (std::string(directory.name(i)) == c_stub_name)
            entries.push_back(Quon36::Named_address{directory.name(i), directory.ttl(i), directory.addr(i)});
    }
    ASSERT_EQ(entries.size(), 1u) << "addresses learnt for " << c_stub_name;
    EXPECT_EQ(dotted(entries[0].addr.ip), c_far_ip);
    EXPECT_EQ(entries[0].addr.port, stub_port);
    EXPECT_GT(entries[0].ttl, 0);

    struct Key_case {
        std::string key;
        int matches;
    };
    Key_case const keys[] = {
        {c_stub_name, 1},
        {std::string(c_far_ip) + ":" + c_stub_name, 1},
        {std::string("[10.231.0.0/24]:") + c_stub_name, 1},
        {std::string(c_near_ip) + ":" + c_stub_name, 0},
        {std::string("10.231.0.3:") + c_stub_name, 0},
        {std::string("[10.231.1.0/24]:") + c_stub_name, 0},
    };
    for (Key_case const& k : keys) {
        Address found;
        EXPECT_EQ(Quon36::get_address(k.key.c_str(), &found), k.matches) << k.key;
        if (k.matches == 0) continue;
        EXPECT_EQ(found.ip, far_ip) << k.key;
        EXPECT_EQ(found.port, stub_port) << k.key;
    }

    // Two replies are pending when the far stub stops. The loss of the link ends the wait on one
    // long before its budget. The other is awaited only after the loss was reported and the
    // application stopped its proxy: it was completed by the loss all the same, and says so.
    ASSERT_TRUE(client->is_connected());
    Quon36::Promise* waited = client->async_call("hold", 4, c_hold_budget);
    ASSERT_NE(waited, nullptr);
    Quon36::Promise* late = client->async_call("hold", 4, c_hold_budget);
    ASSERT_NE(late, nullptr);
    ASSERT_TRUE(far.wait_line([](std::string const& l) { return l == "held"; })) << "no held call; the far host said:"
                                                                                 << far.said();
    struct Ended {
        int result;
        std::chrono::duration<double> took;
    };
    auto await_hold = [&](Quon36::Promise* promise, Clock::time_point from) {
        uint8_t buf[c_max_reply];
        unsigned len = sizeof buf;
        double elapsed = 0;
        int result = client->Proxy_call::await_return(promise, buf, &len, &elapsed);
        return Ended{result, Clock::now() - from};
    };
    auto const stop_sent = Clock::now();
    std::future<Ended> waiting = std::async(std::launch::async, await_hold, waited, stop_sent);
    ASSERT_TRUE(far.send("stop"));
    Ended ended = waiting.get();
    EXPECT_EQ(ended.result, Quon36::QUON_ERR_DISCONNECTED_TCP_) << Quon36::get_err_str(ended.result);
    EXPECT_LT(ended.took.count(), c_prompt_seconds);
    EXPECT_TRUE(client->disconnects.wait_for(1, c_prompt)) << "no on_disconnect";
    EXPECT_EQ(client->connects.size(), 1u) << "connected again to a stopped stub";
    EXPECT_EQ(client->stop(), 0);
    ended = await_hold(late, Clock::now());
    EXPECT_EQ(ended.result, Quon36::QUON_ERR_DISCONNECTED_TCP_) << "awaited after the loss and the stop: "
                                                                 << Quon36::get_err_str(ended.result);
    EXPECT_LT(ended.took.count(), c_prompt_seconds);

    EXPECT_TRUE(far.wait_line([](std::string const& l) { return l == "stopped"; }, c_stop_deadline))
        << "the far host said:" << far.said();
    std::optional<int> status = far.reap(c_stop_deadline);
    ASSERT_TRUE(status) << "the far host did not end and was killed; it said:" << far.said();
    ASSERT_TRUE(WIFEXITED(*status)) << "the far host ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    EXPECT_EQ(WEXITSTATUS(*status), far_ok) << far_exit_text(WEXITSTATUS(*status)) << "; it said:" << far.said();

    client.reset();
    finalize_checked();
    EXPECT_TRUE(eventually([&] { return thread_count() == base_threads; }))
        << thread_count() << " threads left, " << base_threads << " at the start";
    EXPECT_EQ(open_descriptors(), base_fds) << "descriptors left open";

    link.remove();
    EXPECT_EQ(::if_nametoindex(c_near_if), 0u) << "the veth pair is still there";
}

} // namespace
} // namespace proxy_two_process
