// The Proxy handle: URL parsing, start and stop results with and without a library, the addresses
// it reports, the connection events a real stub causes, the timer's creation and re-creation of
// links (watched through the lines it prints), two proxies aimed at one stub, and the ownership
// rules between handles, copies and endpoints.
#include "tests/SDK/Stub/stub_support.h"
#include "tests/support/raw_named.h"

#include "src/Quon/INet_Relay/EPoll/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

namespace proxy_test {
namespace {

using namespace stub_test;
using Quon36::Proxy;
using Quon36::Proxy_call;
using Quon36::Proxy_signal;

// Endpoint number used by Station on the stub side and by every Proxy_call and Numbered_call here;
// the two sides must carry the same number for a call to reach Station::on_call.
constexpr uint16_t c_call_id = 7;
constexpr uint16_t c_signal_id = 9;
// Reply capacity given to the stub's call endpoint and the size of echo_call's output buffer;
// on_call never writes more than this many bytes.
constexpr unsigned c_max_reply = 64;

// inet_addr gives the address in network byte order, the same form as Address.ip and loopback(),
// so results compare directly with what get_address reports.
unsigned ip_of(char const* text) { return ::inet_addr(text); }

// ---------------------------------------------------------------------------------------------
// Stub side
// ---------------------------------------------------------------------------------------------

// Echoes calls on endpoint 7 and records the proxies that come and go.
class Station : public Quon36::Stub_call {
public:
    // Registers the call endpoint with a reply capacity of c_max_reply bytes.
    Station() : Stub_call(c_call_id, c_max_reply) {}
    // Stopping in the most derived destructor ends the stub while the recorders that its callbacks
    // write to are still alive.
    ~Station() override { stop(); }

    // Echo: copies the request into the reply, cut to c_max_reply bytes. A 24-byte pattern from
    // echo_call comes back as 24 bytes, and a 100-byte request would come back as its first 64.
    // Returning 0 is the result that echo_call treats as success.
    int on_call(Address, void const* in, unsigned in_len, void* out, unsigned* out_len, double, double) override {
        unsigned n = std::min(in_len, c_max_reply);
        // The n != 0 guard keeps memcpy away from the buffers of an empty request.
        if (n != 0) std::memcpy(out, in, n);
        *out_len = n;
        // Counts delegated and awaited calls alike; the message-number test waits for 4, which is
        // three delegated calls plus one echo_call.
        calls.add(1);
        return 0;
    }
    // seen() turns the proxy's address into a Seen record, and tests compare its id with the user
    // in the proxy's URL and its port with the proxy's gate port.
    void on_connect(Address proxy) override { connects.add(seen(proxy)); }
    void on_disconnect(Address proxy) override { disconnects.add(seen(proxy)); }

    // One entry per proxy link set up at this stub, in arrival order.
    Recorder<Seen> connects;
    // One entry per proxy link lost or closed at this stub; tests use it to check that stop() or a
    // handle's end closed the link.
    Recorder<Seen> disconnects;
    // One entry per call answered, whatever its content.
    Recorder<int> calls;
};

// Acknowledges signals on endpoint 9 of an existing stub.
class Acknowledger : public Quon36::Stub_signal {
public:
    // Stub appears in the initializer list because it is a virtual base, which the most derived
    // class initializes. Copying `s` puts signal endpoint 9 on the same stub as the station's call
    // endpoint 7.
    explicit Acknowledger(Quon36::Stub const& s) : Stub(s), Stub_signal(c_signal_id) {}
    // Counts each signal that arrives; the payload is ignored.
    void on_signal(Address, void const*, unsigned, double) override { signals.add(1); }
    Recorder<int> signals;
};

// ---------------------------------------------------------------------------------------------
// Proxy side
// ---------------------------------------------------------------------------------------------

// What a proxy's callbacks saw: is_connected() as each callback found it.
struct Events {
    // One entry per on_connect; tests expect each to be true, meaning the proxy already reports
    // itself connected inside the callback.
    Recorder<bool> connects;
    // One entry per on_disconnect; tests expect false here, and an empty recorder after the
    // application's own stop().
    Recorder<bool> disconnects;
};

// A proxy recording its callbacks into `Events` that may outlive it; `inside_*` run after the
// recording, on the listener thread.
class Watched : public Proxy {
public:
    // With no Events given, the proxy records into own_. An outside Events lets a test read the
    // records after the handle is deleted, as Deleted_handle_test does. own_ is declared first,
    // but only its address is taken here, which is valid either way.
    explicit Watched(Events* events = nullptr) : events_(events != nullptr ? events : &own_) {}
    // Stops before own_ and the hooks are destroyed.
    ~Watched() override { stop(); }

    // Records first, then runs the hook, so a hook that stops or changes the proxy cannot hide the
    // record.
    void on_connect() override {
        events_->connects.add(is_connected());
        if (inside_connect) inside_connect(*this);
    }
    // StopInsideOnDisconnect sets inside_disconnect to call stop() from here, on the listener
    // thread, after the loss has been recorded.
    void on_disconnect() override {
        events_->disconnects.add(is_connected());
        if (inside_disconnect) inside_disconnect(*this);
    }

    // Whichever Events the constructor chose: the outside one or own_.
    Events& events() { return *events_; }
    // Optional hooks, empty by default; they run on the listener thread, so anything they write
    // must be safe to read from the test thread.
    std::function<void(Watched&)> inside_connect;
    std::function<void(Watched&)> inside_disconnect;

private:
    // Used only when no outside Events is given.
    Events own_;
    // Never null: it points at own_ or at the caller's Events.
    Events* events_;
};

// One delegated return: the message number the request was given, and the result or code it came
// back with.
struct Returned {
    uint16_t msg_num;
    int code;
};

// Endpoints attached to a given proxy that record the message numbers of their delegated returns.
class Numbered_call : public Proxy_call {
public:
    // Proxy(p) initializes the virtual base as a copy of `p`, so the endpoint shares p's core.
    // Proxy_call(c_call_id, p) then attaches the call endpoint to that same proxy.
    Numbered_call(Proxy const& p) : Proxy(p), Proxy_call(c_call_id, p) {}
    ~Numbered_call() override { stop(); }
    // Called for delegated calls only. Tests compare the recorded numbers, after sorting, with
    // those delegate_call handed out.
    void on_return(unsigned short msg_num, int result, void const*, unsigned, double) override {
        returns.add(Returned{msg_num, result});
    }
    // Filled on the listener thread; read after wait_for.
    Recorder<Returned> returns;
};

class Numbered_signal : public Proxy_signal {
public:
    // As for Numbered_call: a copy of `p` as the virtual base, and a signal endpoint attached to
    // the same proxy.
    Numbered_signal(Proxy const& p) : Proxy(p), Proxy_signal(c_signal_id, p) {}
    ~Numbered_signal() override { stop(); }
    // Records the message number and code of each delegated signal's acknowledgement.
    void on_return(unsigned short msg_num, int code, double) override { returns.add(Returned{msg_num, code}); }
    Recorder<Returned> returns;
};

// One call through `c` that the station echoes: the result, with the echo checked.
int echo_call(Proxy_call& c, uint32_t tag) {
    std::vector<uint8_t> in = pattern(24, tag), out(c_max_reply);
    // In: the capacity of `out` (64). Out: the length of the reply, which the station makes equal
    // to the request's length.
    unsigned len = static_cast<unsigned>(out.size());
    double elapsed = 0;
    // The handle from async_call is awaited at once with a 5 s limit. This takes a message number
    // from the proxy's counter, which the message-number test checks by leaving a gap of one.
    int result = c.await_return(c.async_call(in.data(), static_cast<unsigned>(in.size()), 5.0), out.data(), &len,
                                &elapsed);
    // The echo is checked only on success. Any other result goes back to the caller, as the orphan
    // test does when it expects QUON_ERR_IS_NOT_CREATED_.
    if (result == 0) {
        EXPECT_EQ(len, in.size());
        // Trims `out` to the reported length, capped at the buffer size, so the comparison covers
        // only the reply bytes.
        out.resize(std::min<std::size_t>(len, out.size()));
        EXPECT_EQ(out, in) << "echo of call " << tag;
    }
    return result;
}

// Polls is_connected() until it turns true or eventually's default deadline passes.
bool connected(Proxy& p) {
    return eventually([&] { return p.is_connected(); });
}

// ---------------------------------------------------------------------------------------------
// Raw ends
// ---------------------------------------------------------------------------------------------

// A listening TCP socket at a chosen loopback address (Raw_listener listens at 127.0.0.1 only).
class Ip_listener {
public:
    // Closed until open() succeeds; one socket per object, so copying is deleted.
    Ip_listener() = default;
    Ip_listener(Ip_listener const&) = delete;
    Ip_listener& operator=(Ip_listener const&) = delete;
    ~Ip_listener() { close(); }

    // Port 0 lets the kernel choose a port. A given port reuses a number already taken at another
    // address, as the shared-port test does with 127.0.0.2.
    bool open(char const* ip, int backlog = 16, uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // On failure fd_ stays negative, so port() and accept() do nothing useful.
        if (fd_ < 0) return false;
        sockaddr_in a = ipv4_addr(ip_of(ip), port);
        // A bind or listen failure, such as a port already taken at this address, closes the
        // socket and reports false.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, backlog) != 0) {
            close();
            return false;
        }
        // Read back from the socket, so port() gives the real port even after a request for 0.
        port_ = local_port_of(fd_);
        return true;
    }
    uint16_t port() const { return port_; }

    // Waits with poll for at most the time left, then accepts without blocking for long. A
    // timeout, a signal or a failed accept only repeats the deadline check. An empty Raw_peer,
    // whose ok() is false, means nothing arrived in time or the socket was closed.
    Raw_peer accept(Clock::time_point deadline = Clock::now() + c_deadline) {
        while (fd_ >= 0 && Clock::now() < deadline) {
            pollfd pfd{fd_, POLLIN, 0};
            // Zero is a timeout and a negative value is an error; both fall back to the deadline
            // check.
            if (::poll(&pfd, 1, remaining_ms(deadline)) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) return Raw_peer(c);
        }
        return Raw_peer();
    }

    // Safe to call repeatedly. Recreation_test closes the socket after reading its port, so that
    // connections to that port are refused.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    // Negative while closed.
    int fd_ = -1;
    // 0 until open() succeeds.
    uint16_t port_ = 0;
};

// Announces stub names to the library's announcement port as another host at `ip` would.
class Announcer {
public:
    // The socket is bound to `ip` with a kernel-chosen port, so the library receives announcements
    // whose source is that address, as if they came from another host.
    Announcer(char const* ip, uint16_t udp_port) : udp_port_(udp_port), socket_(Raw_udp::open(ip_of(ip), 0, false)) {
        EXPECT_TRUE(socket_.ok()) << "cannot bind " << ip;
    }

    // One table datagram with a single entry.
    bool announce(std::string const& name, uint16_t port) {
        // Stamps each send so that refresh() can space the next one.
        last_ = Clock::now();
        // Sends to the library's UDP port on loopback a table holding one name-to-TCP-port entry.
        return socket_.send_to(loopback(), udp_port_, raw_wire::announcement({{name, port}}));
    }

    // Announces again once a second has passed, well inside the name's lifetime.
    void refresh(std::string const& name, uint16_t port) {
        // Callers run this on every poll; it sends at most about once a second. Every test
        // announces before its first refresh, so last_ is always set by then.
        if (Clock::now() - last_ >= 1s) announce(name, port);
    }

private:
    // The library's announcement port that datagrams go to.
    uint16_t udp_port_;
    Raw_udp socket_;
    // Time of the last send; zero until the first announce().
    Clock::time_point last_{};
};

// Standard output diverted into a pipe for the length of a test, split into lines with the time
// each was read; everything read is written to the real output again at the end.
class Stdout_tap {
public:
    // Flushes first so that output buffered before the tap goes to the real standard output and
    // not into the pipe.
    Stdout_tap() {
        std::fflush(stdout);
        int p[2];
        // Without a pipe, read_fd_ stays -1 and the destructor leaves the descriptors alone.
        if (::pipe2(p, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipe for standard output";
            return;
        }
        read_fd_ = p[0];
        // A copy of the real standard output at descriptor 3 or above, kept for restoring and
        // replaying.
        saved_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
        ::dup2(p[1], 1);
        ::close(p[1]);
        // The reader starts only after descriptor 1 points at the pipe, and drains it so writers
        // never block on a full pipe.
        reader_ = std::thread([this] { read_all(); });
    }
    Stdout_tap(Stdout_tap const&) = delete;
    Stdout_tap& operator=(Stdout_tap const&) = delete;
    // Restores the real output, waits for the reader to reach end-of-file, and then replays every
    // captured line plus any unterminated tail.
    ~Stdout_tap() {
        if (read_fd_ < 0) return;
        std::fflush(stdout);
        ::dup2(saved_, 1); // the pipe's last writer goes: the reader sees its end
        // Returns once read_all sees end-of-file, which needs every write end of the pipe closed.
        reader_.join();
        ::close(read_fd_);
        ::close(saved_);
        // Lines regain the newline that read_all stripped; the partial tail is written as it is.
        std::string all;
        for (auto const& l : lines_) all += l.second + "\n";
        all += partial_;
        if (::write(1, all.data(), all.size()) < 0) {
        }
    }

    // How many whole lines equal `line` so far.
    std::size_t count(std::string const& line) {
        // The flush sends this process's buffered stdio into the pipe. The reader thread may still
        // lag behind, so callers poll through wait_count.
        std::fflush(stdout);
        std::lock_guard<std::mutex> lock(mutex_);
        // Exact whole-line match; partial_ is not counted until its newline arrives.
        return static_cast<std::size_t>(
            std::count_if(lines_.begin(), lines_.end(), [&](auto const& l) { return l.second == line; }));
    }

    // The lines equal to any of `wanted`, in order, with the time each was read.
    std::vector<std::pair<Clock::time_point, std::string>> matching(std::vector<std::string> const& wanted) {
        // Flushes like count() and copies the matching lines under the lock, keeping their order
        // and read times.
        std::fflush(stdout);
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::pair<Clock::time_point, std::string>> out;
        for (auto const& l : lines_)
            if (std::find(wanted.begin(), wanted.end(), l.second) != wanted.end()) out.push_back(l);
        return out;
    }

    // Waits until `line` was printed at least n times; `meanwhile` runs on every poll.
    bool wait_count(std::string const& line, std::size_t n, std::function<void()> meanwhile = nullptr,
                    std::chrono::milliseconds within = c_deadline) {
        // Polls until `line` has been seen at least n times or `within` passes. `meanwhile` lets
        // the caller keep an announcement alive, as the re-creation test does with its refresh.
        return eventually(
            [&] {
                if (meanwhile) meanwhile();
                return count(line) >= n;
            },
            within);
    }

private:
    // Reads until end-of-file or an error; an interrupted read is retried.
    void read_all() {
        char buf[4096];
        for (;;) {
            ssize_t r = ::read(read_fd_, buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return;
            // One timestamp per read chunk, so all lines that arrive in one read share a time.
            auto now = Clock::now();
            std::lock_guard<std::mutex> lock(mutex_);
            // Appends the chunk and splits off every complete line. Any unterminated tail stays in
            // partial_ for the next read or for the destructor.
            partial_.append(buf, static_cast<std::size_t>(r));
            std::size_t nl;
            while ((nl = partial_.find('\n')) != std::string::npos) {
                // Stored without its newline, so lines compare equal to creation_line() strings.
                lines_.emplace_back(now, partial_.substr(0, nl));
                partial_.erase(0, nl + 1);
            }
        }
    }

    // Read end of the pipe; -1 when the pipe could not be made.
    int read_fd_ = -1;
    // Duplicate of the real standard output.
    int saved_ = -1;
    std::thread reader_;
    // Guards lines_ and partial_ between the reader thread and the test thread.
    std::mutex mutex_;
    // Complete lines in arrival order, each with the time its chunk was read.
    std::vector<std::pair<Clock::time_point, std::string>> lines_;
    // Bytes after the last newline seen so far.
    std::string partial_;
};

// Counts non-overlapping occurrences, since each search resumes past the previous match: "aaaa"
// holds "aa" twice.
std::size_t occurrences(std::string const& text, std::string const& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// The line the library prints when the timer creates a link for a key: the key, the match count in
// parentheses, the library's fixed creation text, and the result name. For example, "ghost", 1 and
// "QUON_ERR_NONE_" give "ghost (1)" followed by that text and "= QUON_ERR_NONE_".
std::string creation_line(std::string const& key, int matches, char const* result) {
    return key + " (" + std::to_string(matches) + ")객체 생성 = " + result;
}
// The line the library prints when it tears down the link for a key.
std::string destruction_line(std::string const& key) { return key + " 객체 파괴"; }

// Registrations the library holds for proxies (under its lock).
bool registered_at(Address stub) {
    // Holds the library's shared lock while reading remote_stubes. The key is rebuilt from ip and
    // port alone, leaving out any id the caller's Address carries.
    Quon36::Library_shared lock(Quon36::gp_processor);
    return Quon36::gp_processor->remote_stubes.count(Address(stub.ip, stub.port)) != 0;
}

bool parked_at(Address stub) {
    // True while the library holds an entry for the address in its connect-failure map, taken
    // under the client lock. The re-creation test treats this as the parked placeholder of a
    // refused link.
    std::lock_guard<std::recursive_mutex> lock(Quon36::g_client_lock);
    return Quon36::g_connect_fail_map.count(Address(stub.ip, stub.port)) != 0;
}

// ---------------------------------------------------------------------------------------------
// URL parsing (no library needed)
// ---------------------------------------------------------------------------------------------

TEST(Proxy_url, SplitsSchemeUserHostAndNameByFirstOccurrences) {
    // One input URL and the four parts expected from it.
    struct Case {
        char const* text;
        char const* scheme;
        char const* user;
        char const* host;
        char const* name;
    };
    Case const cases[] = {
        {"quon36://me@stubhost:mystub/x/y", "quon36", "me", "stubhost", "mystub"},
        {"mystub", "", "", "", "mystub"},
        {"10.0.0.5:7000", "", "", "10.0.0.5", "7000"},
        {"[192.168.0.0/16]:mystub", "", "", "[192.168.0.0/16]", "mystub"},
        {"", "", "", "", ""},
        {"a@b@c", "", "a", "", "b@c"},
        {"h:1:2", "", "", "h", "1:2"},
        {"x/y:z", "", "", "x/y", "z"},
        {"QUON36://u@n", "QUON36", "u", "", "n"},
        {"me@", "", "me", "", ""},
        {"name/rest:more", "", "", "name/rest", "more"},
        {"s://n/a/b", "s", "", "", "n"},
        {nullptr, "", "", "", ""},
    };
    // Each case runs under its own trace, so a failure names the input.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text == nullptr ? "(null)" : c.text);
        // A null URL parses to all-empty parts, as the last case expects.
        Quon36::URL u = Quon36::get_URL_from_url(c.text);
        EXPECT_EQ(u.scheme, c.scheme);
        EXPECT_EQ(u.user, c.user);
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.name, c.name);
        // Every case above expects an empty path, whatever followed the name.
        EXPECT_EQ(u.path, "") << "the rest after the name is dropped";
    }
}

// ---------------------------------------------------------------------------------------------
// Without a library
// ---------------------------------------------------------------------------------------------

TEST(Proxy_without_library, EveryOperationAnswersWithACode) {
    // This suite does not derive from Library_test, so no library may be initialized when it runs.
    ASSERT_EQ(Quon36::gp_processor, nullptr);
    Proxy p;
    EXPECT_EQ(p.start("me@echo"), Quon36::QUON_ERR_NOT_INITIALIZE_);
    // Only a nonzero result is required for a null URL here; the library test below pins the code
    // it gives once a library exists.
    EXPECT_NE(p.start(nullptr), 0);
    EXPECT_FALSE(p.is_started());
    EXPECT_FALSE(p.is_connected());
    // Nothing was created, so stop() has nothing to end.
    EXPECT_EQ(p.stop(), Quon36::QUON_ERR_IS_NOT_CREATED_);
    Address local, stub;
    EXPECT_EQ(p.get_address(&local, &stub), Quon36::QUON_ERR_OBJECT_IS_NOT_EXIST_);

    // An own-form call endpoint: it gets the same codes as a bare Proxy.
    Proxy_call c(c_call_id);
    EXPECT_EQ(c.start("me@echo"), Quon36::QUON_ERR_NOT_INITIALIZE_);
    unsigned short n = 0;
    // delegate_call with no created proxy fails before using its arguments.
    EXPECT_EQ(c.delegate_call(&n, "x", 1, 1.0), Quon36::QUON_ERR_IS_NOT_CREATED_);
    EXPECT_EQ(c.stop(), Quon36::QUON_ERR_IS_NOT_CREATED_);
}

// ---------------------------------------------------------------------------------------------
// With the library
// ---------------------------------------------------------------------------------------------

class Proxy_lifecycle_test : public Library_test {};

// A refused start must not change the proxy, whether it was idle or already started.
TEST_F(Proxy_lifecycle_test, StartRefusesOtherSchemesAndNullWithoutChangingTheProxy) {
    struct Case {
        char const* url;
        int result;
    };
    // "QUON36" parses, but start() refuses it just like "tcp", so the scheme check in start()
    // tells case apart.
    Case const refused[] = {
        {"QUON36://later", Quon36::QUON_ERR_UNKNOWN_},
        {"tcp://later", Quon36::QUON_ERR_UNKNOWN_},
        {nullptr, Quon36::QUON_ERR_OBJECT_IS_NOT_EXIST_},
    };
    for (Case const& c : refused) {
        SCOPED_TRACE(c.url == nullptr ? "(null)" : c.url);
        // A fresh proxy for each case, so one refusal cannot affect the next.
        Proxy fresh;
        EXPECT_EQ(fresh.start(c.url), c.result) << "from not started";
        EXPECT_FALSE(fresh.is_started());
        // stop() reporting "not created" shows that the refused start left no core behind.
        EXPECT_EQ(fresh.stop(), Quon36::QUON_ERR_IS_NOT_CREATED_) << "the refused start left nothing to stop";
    }

    // From started: the URL given first stays in force, as the stub that comes later shows.
    Watched p;
    // Started before any stub named "later" exists, so no link can form yet.
    ASSERT_EQ(p.start("me@later"), 0);
    for (Case const& c : refused) {
        SCOPED_TRACE(c.url == nullptr ? "(null)" : c.url);
        // A refused start on a started proxy returns the same codes as on a fresh one and leaves
        // it started.
        EXPECT_EQ(p.start(c.url), c.result) << "from started";
        EXPECT_TRUE(p.is_started());
    }
    Station later;
    // The fixture's start() returns the stub's port, with 0 meaning failure.
    ASSERT_NE(start(later, "later"), 0);
    // The stub sees the user "me" from the first URL, so the refused starts did not replace it.
    ASSERT_TRUE(later.connects.wait_for(1)) << "the first URL was lost";
    EXPECT_EQ(later.connects.items()[0].id, "me");

    // Schemes that are accepted, and a URL that names nothing at all.
    char const* const accepted[] = {"", "quon36://", "quon36://u@n"};
    for (char const* url : accepted) {
        SCOPED_TRACE(url);
        Proxy q;
        EXPECT_EQ(q.start(url), 0);
        EXPECT_TRUE(q.is_started());
        // Checked straight after start; there is no stub for these names to reach.
        EXPECT_FALSE(q.is_connected());
        EXPECT_EQ(q.stop(), 0);
        EXPECT_FALSE(q.is_started());
    }
}

// Walks one handle through idle, started, linked, stopped and restarted, checking each operation's
// result at every stage.
TEST_F(Proxy_lifecycle_test, ResultsBeforeDuringAndAfterAConnection) {
    Watched p;
    Address local, stub;
    EXPECT_FALSE(p.is_started());
    EXPECT_FALSE(p.is_connected());
    // No link yet, so there are no addresses to report.
    EXPECT_EQ(p.get_address(&local, &stub), Quon36::QUON_ERR_OBJECT_IS_NOT_EXIST_);
    EXPECT_EQ(p.stop(), Quon36::QUON_ERR_IS_NOT_CREATED_);

    // Started before its stub exists: nothing to connect to yet.
    ASSERT_EQ(p.start("me@echo"), 0);
    EXPECT_TRUE(p.is_started());
    EXPECT_FALSE(p.is_connected());
    EXPECT_EQ(p.get_address(&local, &stub), Quon36::QUON_ERR_OBJECT_IS_NOT_EXIST_);

    Station echo;
    // Started only after the proxy, so the connection comes from the proxy retrying once the name
    // appears.
    uint16_t const port = start(echo, "echo");
    ASSERT_NE(port, 0);
    ASSERT_TRUE(p.events().connects.wait_for(1)) << "never connected";
    // The first recorded value is is_connected() as seen inside on_connect.
    EXPECT_TRUE(p.events().connects.items()[0]) << "is_connected() is false inside on_connect";
    EXPECT_TRUE(p.is_connected());
    ASSERT_TRUE(echo.connects.wait_for(1));
    // Keeps the proxy's port as the stub saw it, to compare with local.port and with the later
    // disconnect.
    Seen const at_stub = echo.connects.items()[0];
    EXPECT_EQ(at_stub.id, "me");

    ASSERT_EQ(p.get_address(&local, &stub), 0);
    // The local address carries no IP, only the gate port and the user id.
    EXPECT_EQ(local.ip, 0u);
    EXPECT_EQ(local.port, at_stub.port) << "the gate port is the port the stub knows the proxy by";
    ASSERT_NE(local.id, nullptr);
    EXPECT_STREQ(local.id, "me");
    EXPECT_EQ(stub.ip, loopback());
    EXPECT_EQ(stub.port, port);
    ASSERT_NE(stub.id, nullptr);
    EXPECT_STREQ(stub.id, "echo");
    // Both out-pointers may be null; the call still succeeds.
    EXPECT_EQ(p.get_address(nullptr, nullptr), 0);

    // Once linked, any start() gets QUON_ERR_ALREADY_CREATED_, even with another URL. Before a
    // link exists, a new URL is taken instead (see StartWhileNotYetCreatedReplacesTheUrl).
    EXPECT_EQ(p.start("me@echo"), Quon36::QUON_ERR_ALREADY_CREATED_);
    EXPECT_EQ(p.start("other@elsewhere"), Quon36::QUON_ERR_ALREADY_CREATED_);
    EXPECT_TRUE(p.is_connected());

    // After stop(), the proxy is neither started nor connected, and get_address reports nothing.
    EXPECT_EQ(p.stop(), 0);
    EXPECT_FALSE(p.is_started());
    EXPECT_FALSE(p.is_connected());
    EXPECT_EQ(p.get_address(&local, &stub), Quon36::QUON_ERR_OBJECT_IS_NOT_EXIST_);
    ASSERT_TRUE(echo.disconnects.wait_for(1)) << "the stop left the connection open";
    EXPECT_EQ(echo.disconnects.items()[0].port, at_stub.port);
    // An application's own stop() raises no on_disconnect.
    EXPECT_EQ(p.events().disconnects.size(), 0u) << "on_disconnect for the application's own stop";
    // A second stop finds nothing created.
    EXPECT_EQ(p.stop(), Quon36::QUON_ERR_IS_NOT_CREATED_) << "second stop";

    // The same handle starts again and connects again, under its new user.
    ASSERT_EQ(p.start("again@echo"), 0);
    ASSERT_TRUE(p.events().connects.wait_for(2)) << "no second connection";
    ASSERT_TRUE(echo.connects.wait_for(2));
    EXPECT_EQ(echo.connects.items()[1].id, "again");
    // A null stub pointer with a non-null local pointer is accepted.
    ASSERT_EQ(p.get_address(&local, nullptr), 0);
    EXPECT_STREQ(local.id, "again");
    EXPECT_EQ(p.stop(), 0);
    EXPECT_TRUE(echo.disconnects.wait_for(2));
    EXPECT_EQ(p.events().disconnects.size(), 0u);
}

// Checks that start() on a started proxy with no link takes the new URL.
TEST_F(Proxy_lifecycle_test, StartWhileNotYetCreatedReplacesTheUrl) {
    Station echo;
    ASSERT_NE(start(echo, "echo"), 0);
    Watched p;
    // No stub is called "nowhere", so no link is created for this URL.
    ASSERT_EQ(p.start("first@nowhere"), 0);
    // Returns 0 here, not ALREADY_CREATED_, because nothing is linked yet.
    ASSERT_EQ(p.start("second@echo"), 0) << "a started proxy without a link takes a new URL";
    EXPECT_TRUE(p.is_started());
    ASSERT_TRUE(echo.connects.wait_for(1)) << "the new URL is not used";
    EXPECT_EQ(echo.connects.items()[0].id, "second");
    ASSERT_TRUE(connected(p));
    Address local, stub;
    ASSERT_EQ(p.get_address(&local, &stub), 0);
    EXPECT_STREQ(local.id, "second");
    EXPECT_STREQ(stub.id, "echo");
}

// A raw stub at 127.0.0.2 answering the set-up block with a gate port of its choosing: the proxy
// reports exactly what the link carried.
TEST_F(Proxy_lifecycle_test, AddressesComeFromTheAnnouncementAndTheSetUpBlock) {
    Ip_listener listener;
    ASSERT_TRUE(listener.open("127.0.0.2"));
    Announcer remote("127.0.0.2", udp_port_);
    ASSERT_TRUE(remote.announce("rawstub", listener.port()));

    // The proxy's URL names "rawstub", which only the announcement can resolve.
    Watched p;
    ASSERT_EQ(p.start("me@rawstub"), 0);
    Raw_peer link;
    // Each poll refreshes the announcement and waits 10 ms for a connection, so the name stays
    // listed however long the proxy takes.
    eventually([&] {
        remote.refresh("rawstub", listener.port());
        link = listener.accept(Clock::now() + 10ms);
        return link.ok();
    });
    ASSERT_TRUE(link.ok()) << "the proxy did not connect to the announced address";
    // The proxy speaks first on a new link with its set-up block.
    auto block = link.read_block();
    ASSERT_TRUE(block) << "no set-up block from the proxy";
    EXPECT_EQ(block->id(), "me");
    // The sender port is the proxy's own end of the TCP link; the receiver port is the stub port
    // it dialled.
    EXPECT_EQ(block->port_of_sender(), link.remote_port());
    EXPECT_EQ(block->port_of_receiver(), listener.port());

    Address local, stub;
    // Until the stub answers, the link is not live: no addresses, not connected.
    EXPECT_EQ(p.get_address(&local, &stub), Quon36::QUON_ERR_OBJECT_IS_NOT_EXIST_) << "not live before the answer";
    EXPECT_FALSE(p.is_connected());
    // Answers with a gate port of the stub's choosing. The proxy then reports that value as
    // local.port, so the local port comes from the answer, not from the socket.
    ASSERT_TRUE(link.send_bytes(make_block("rawstub", listener.port(), c_raw_stub_gate)));
    ASSERT_TRUE(p.events().connects.wait_for(1)) << "not live after the set-up exchange";
    ASSERT_EQ(p.get_address(&local, &stub), 0);
    EXPECT_EQ(local.ip, 0u);
    EXPECT_EQ(local.port, c_raw_stub_gate);
    EXPECT_STREQ(local.id, "me");
    // Taken from the announcement's source address, not from loopback.
    EXPECT_EQ(stub.ip, ip_of("127.0.0.2"));
    EXPECT_EQ(stub.port, listener.port());
    EXPECT_STREQ(stub.id, "rawstub");

    EXPECT_EQ(p.stop(), 0);
    // The raw end sees the close that stop() causes.
    EXPECT_TRUE(link.wait_closed()) << "the stop left the link open";
    EXPECT_EQ(p.events().disconnects.size(), 0u);
}

// Two proxies whose stubs share a port number, on two addresses of this host, hold the same
// serial keys for their connection notices: whichever goes first leaves the other's notices in
// their one queue, and the queue goes with the last of them.
TEST_F(Proxy_lifecycle_test, ProxiesWhoseStubsShareAPortNumberKeepTheirSerialQueueUntilTheLastGoes) {
    using Quon36::Msg_addr;
    Ip_listener one, two;
    ASSERT_TRUE(one.open("127.0.0.1"));
    uint16_t const port = one.port();
    ASSERT_TRUE(two.open("127.0.0.2", 16, port)) << "port " << port << " is taken at 127.0.0.2";
    // Connection notices keyed only by port number and control type, so both proxies map to these
    // same two keys.
    Msg_addr const up(port, c_connected_to_server, Quon36::tr_ctrl);
    Msg_addr const down(port, c_disconnected_from_server, Quon36::tr_ctrl);
    // The queue of the notices, if the two keys share one.
    auto notices_queue = [&]() -> Quon36::Thread_qbuffer* {
        Quon36::Library_shared lock(Quon36::gp_processor);
        Quon36::Thread_qbuffer* q = Quon36::gp_processor->qbuffers.find(up);
        return q != nullptr && q == Quon36::gp_processor->qbuffers.find(down) ? q : nullptr;
    };

    Watched a, b;
    // URLs of the form "ip:port", so each proxy dials its own address with the shared port number.
    std::string const key_a = "127.0.0.1:" + std::to_string(port), key_b = "127.0.0.2:" + std::to_string(port);
    ASSERT_EQ(a.start(("a@" + key_a).c_str()), 0);
    ASSERT_EQ(b.start(("b@" + key_b).c_str()), 0);
    // Each listener must receive exactly its own proxy's connection.
    Raw_peer link_a = one.accept(Clock::now() + c_deadline);
    Raw_peer link_b = two.accept(Clock::now() + c_deadline);
    ASSERT_TRUE(link_a.ok() && link_b.ok()) << "the proxies did not connect";
    auto block_a = link_a.read_block();
    auto block_b = link_b.read_block();
    ASSERT_TRUE(block_a && block_b);
    EXPECT_EQ(block_a->id(), "a");
    EXPECT_EQ(block_b->id(), "b");
    // Distinct gate ports, 41001 and 41002, for the two answers.
    ASSERT_TRUE(link_a.send_bytes(make_block("one", port, 41001)));
    ASSERT_TRUE(link_b.send_bytes(make_block("two", port, 41002)));
    ASSERT_TRUE(a.events().connects.wait_for(1));
    ASSERT_TRUE(b.events().connects.wait_for(1));
    // The queue both proxies' notices share while both are live.
    Quon36::Thread_qbuffer* const shared = notices_queue();
    ASSERT_NE(shared, nullptr) << "the notices of the port are not serial";

    EXPECT_EQ(a.stop(), 0);
    EXPECT_TRUE(link_a.wait_closed());
    // Stopping `a` leaves the same queue in place for `b`.
    EXPECT_EQ(notices_queue(), shared) << "the first proxy to go took the other's serial queue with it";
    EXPECT_TRUE(b.is_connected());
    // Registrations are per IP and port, so only a's entry is gone.
    EXPECT_TRUE(registered_at(Address(ip_of("127.0.0.2"), port)));
    EXPECT_FALSE(registered_at(Address(ip_of("127.0.0.1"), port)));

    EXPECT_EQ(b.stop(), 0);
    EXPECT_TRUE(link_b.wait_closed());
    // The lock is held to the end of the test, covering both lookups.
    Quon36::Library_shared lock(Quon36::gp_processor);
    EXPECT_EQ(Quon36::gp_processor->qbuffers.find(up), nullptr) << "the queue outlived the last proxy";
    EXPECT_EQ(Quon36::gp_processor->qbuffers.find(down), nullptr);
}

// The timer resolves a URL's network key whatever number its prefix holds: a prefix beyond any
// number of bits finds nothing, yet its name request still goes to the network's address.
TEST_F(Proxy_lifecycle_test, TheTimerResolvesANetworkKeyWithAPrefixBeyondAnyNumberOfBits) {
    Raw_udp asked = Raw_udp::open(ip_of("127.0.0.2"), udp_port_, true);
    ASSERT_TRUE(asked.ok());
    // Prefixes of 2^31, -2^31, and a 20-digit number beyond 64 bits.
    for (char const* prefix : {"2147483648", "-2147483648", "99999999999999999999"}) {
        SCOPED_TRACE(prefix);
        // The name differs per prefix, so each request is matched to its own case.
        std::string const name = std::string("lost") + prefix;
        Watched p;
        ASSERT_EQ(p.start(("me@[127.0.0.2/" + std::string(prefix) + "]:" + name).c_str()), 0);
        // A name request is 20 bytes followed by the name and one terminator byte. For
        // "lost2147483648" (14 characters) that is 35 bytes, with the name starting at byte 20.
        auto request = asked.receive_matching([&](Datagram const& d) {
            return d.bytes.size() == 20 + name.size() + 1 &&
                   std::equal(name.begin(), name.end(), d.bytes.begin() + 20);
        });
        EXPECT_TRUE(request.has_value()) << "the timer sent no name request for the key";
        // The prefix finds nothing, so the proxy stays unconnected.
        EXPECT_FALSE(p.is_connected());
        EXPECT_EQ(p.stop(), 0);
    }
}

// Call and signal endpoints of one proxy draw their message numbers from a single counter.
TEST_F(Proxy_lifecycle_test, MessageNumbersAreSharedByTheCallAndSignalEndpointsOfOneProxy) {
    Station echo;
    // Signal endpoint 9 on the echo station's own stub.
    Acknowledger ack(echo);
    ASSERT_NE(start(echo, "echo"), 0);
    Watched p;
    // Both endpoints are attached to `p` before it starts and share its core.
    Numbered_call call(p);
    Numbered_signal signal(p);
    ASSERT_EQ(p.start("me@echo"), 0);
    ASSERT_TRUE(connected(p));

    // Delegated calls and signals alternate; an awaited call in between takes a number too.
    std::vector<uint16_t> calls, signals;
    unsigned short n = 0;
    // delegate_call writes the request's message number into n.
    ASSERT_EQ(call.delegate_call(&n, "a", 1, 5.0), 0);
    calls.push_back(n);
    ASSERT_EQ(signal.delegate_signal(&n, "b", 1, 5.0), 0);
    signals.push_back(n);
    ASSERT_EQ(call.delegate_call(&n, "c", 1, 5.0), 0);
    calls.push_back(n);
    ASSERT_EQ(signal.delegate_signal(&n, "d", 1, 5.0), 0);
    signals.push_back(n);
    EXPECT_EQ(echo_call(call, 1), 0);
    ASSERT_EQ(call.delegate_call(&n, "e", 1, 5.0), 0);
    calls.push_back(n);

    // The numbers in issue order. The awaited echo_call sits between the last two.
    std::vector<uint16_t> const issued = {calls[0], signals[0], calls[1], signals[1], calls[2]};
    // Each delegated request follows the one before it by one. For example: 5, 6, 7, 8.
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_EQ(issued[i], static_cast<uint16_t>(issued[i - 1] + 1)) << "request " << i << " of one counter";
    // The awaited call took the number in between, so the next call is two higher: after 8 comes
    // 10.
    EXPECT_EQ(issued[4], static_cast<uint16_t>(issued[3] + 2)) << "the awaited call did not take a number";

    // Three delegated calls and two delegated signals. The sorted comparison below holds only if
    // the recorded returns are exactly these, so the awaited call's return must not reach
    // on_return.
    ASSERT_TRUE(call.returns.wait_for(3));
    ASSERT_TRUE(signal.returns.wait_for(2));
    std::vector<uint16_t> call_returns, signal_returns;
    for (Returned r : call.returns.items()) {
        EXPECT_EQ(r.code, 0);
        call_returns.push_back(r.msg_num);
    }
    for (Returned r : signal.returns.items()) {
        EXPECT_EQ(r.code, 0);
        signal_returns.push_back(r.msg_num);
    }
    // Returns may arrive in any order, so both sides are sorted before the comparison.
    std::sort(call_returns.begin(), call_returns.end());
    std::sort(signal_returns.begin(), signal_returns.end());
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(call_returns, calls) << "returns carry the numbers their requests were given";
    EXPECT_EQ(signal_returns, signals);
    EXPECT_TRUE(ack.signals.wait_for(2));
    // Four calls in all reach the station: three delegated plus the echo.
    EXPECT_TRUE(echo.calls.wait_for(4));
}

// Two listeners wait at the receive set once one is back from a call it ran; a link its
// application stops then wakes only one of them, and the link's records are still reclaimed with
// no more traffic to end the other's wait.
TEST_F(Proxy_lifecycle_test, ALinkStoppedWhileTwoListenersWaitIsReclaimedWithoutMoreTraffic) {
    // Each round starts, uses and stops a link. The records must return to the count from before
    // any link, round after round.
    Station echo;
    ASSERT_NE(start(echo, "echo"), 0);
    // The baseline, with only the station running.
    long const before = Quon36::live_tcp_records();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Watched p;
        Numbered_call call(p);
        ASSERT_EQ(p.start("me@echo"), 0);
        ASSERT_TRUE(connected(p));
        // Four echoes leave the listener threads back from calls they ran.
        for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(echo_call(call, i), 0);
        ASSERT_EQ(p.stop(), 0);
        // Nothing further is sent after the stop, so the records must be reclaimed without more
        // traffic to end a wait.
        EXPECT_TRUE(eventually([&] { return Quon36::live_tcp_records() == before; }))
            << Quon36::live_tcp_records() << " records live, " << before << " before the link";
    }
}

// ---------------------------------------------------------------------------------------------
// Connection events
// ---------------------------------------------------------------------------------------------

class Stub_restart_test : public Proxy_lifecycle_test, public ::testing::WithParamInterface<bool> {};

// Parameter: the stub comes back on the port it had (true), or on a lower one (false) while its
// old address is still listed under the name for some seconds.
TEST_P(Stub_restart_test, StubLossAndReturnAreReportedOncePerConnection) {
    // True: the stub returns on its old port. False: it returns on a lower free port while the old
    // address is still listed.
    bool const same_port = GetParam();
    // Held by pointer so that each round can replace the station with a new one.
    auto echo = std::make_unique<Station>();
    uint16_t const first_port = start(*echo, "echo");
    ASSERT_NE(first_port, 0);
    Watched p;
    ASSERT_EQ(p.start("me@echo"), 0);
    ASSERT_TRUE(p.events().connects.wait_for(1));
    ASSERT_TRUE(echo->connects.wait_for(1));

    // The port the current station listens on, which get_address must report after each return.
    unsigned short port = first_port;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Losing the stub is what causes the proxy's on_disconnect; the proxy itself is not
        // stopped.
        ASSERT_EQ(echo->stop(), 0);
        // The disconnect count must equal the round number: one loss per round.
        ASSERT_TRUE(p.events().disconnects.wait_for(static_cast<std::size_t>(round))) << "loss not reported";
        // The latest value is is_connected() as seen inside on_disconnect.
        EXPECT_FALSE(p.events().disconnects.items().back()) << "is_connected() is true inside on_disconnect";
        EXPECT_FALSE(p.is_connected());
        EXPECT_TRUE(p.is_started()) << "a loss is no stop";
        Address local, stub;
        EXPECT_EQ(p.get_address(&local, &stub), Quon36::QUON_ERR_OBJECT_IS_NOT_EXIST_);

        // A new station object, so its recorders start empty and the checks count only this
        // connection.
        echo = std::make_unique<Station>();
        int err = -1;
        if (same_port) {
            // `port` is both in and out: the port requested, and the port actually taken.
            err = echo->start("echo", &port);
        } else {
            // The next free port below the last one.
            unsigned const below = port;
            // Tries ports from one below the last downward, over at most 199 candidates, and stops
            // at the first that starts. For a last port of 40000, that means 39999 down to 39801.
            for (unsigned candidate = below - 1; err != 0 && candidate + 200 > below; --candidate) {
                // Set before each try, so `port` holds the one that started.
                port = static_cast<unsigned short>(candidate);
                err = echo->start("echo", &port);
            }
        }
        ASSERT_EQ(err, 0) << Quon36::get_err_str(err);
        // An announcement period and one re-creation cycle of three passes, with room to spare.
        auto const restarted = Clock::now();
        // Six seconds cover an announcement period and one re-creation cycle of three passes.
        bool const back = p.events().connects.wait_for(static_cast<std::size_t>(round) + 1, 6s);
        // A second wait, with the default deadline, tells a slow reconnection apart from none at
        // all.
        ASSERT_TRUE(back || p.events().connects.wait_for(static_cast<std::size_t>(round) + 1))
            << "never connected again";
        EXPECT_TRUE(back) << "connected again only after "
                          << std::chrono::duration<double>(Clock::now() - restarted).count()
                          << " s (the stub came back on port " << port << ")";
        EXPECT_TRUE(p.events().connects.items().back());
        ASSERT_TRUE(echo->connects.wait_for(1));
        EXPECT_EQ(echo->connects.items()[0].id, "me");
        ASSERT_EQ(p.get_address(&local, &stub), 0);
        // The stub's port matches the station's current one, so in the lower-port case the proxy
        // did not stay on the stale address.
        EXPECT_EQ(stub.port, port);
        // Exactly one on_connect per connection so far: the first one plus one per round.
        EXPECT_EQ(p.events().connects.size(), static_cast<std::size_t>(round) + 1) << "one on_connect per connection";
        EXPECT_EQ(p.events().disconnects.size(), static_cast<std::size_t>(round));
    }
    // The proxy still carries calls after both returns of the stub.
    Proxy_call call(c_call_id, p);
    EXPECT_EQ(echo_call(call, 2), 0);
}

// Names the two instances "SamePort" and "LowerPort".
INSTANTIATE_TEST_SUITE_P(Ports, Stub_restart_test, ::testing::Values(true, false),
                         [](auto const& param_info) { return param_info.param ? "SamePort" : "LowerPort"; });

// stop() called inside on_disconnect must end the proxy at once and for good.
TEST_F(Proxy_lifecycle_test, StopInsideOnDisconnectTearsDownOnceAndNeverRecreates) {
    // `beacon` is a second stub used only by the control proxy.
    Station echo, beacon;
    unsigned short port = start(echo, "echo");
    ASSERT_NE(port, 0);
    ASSERT_NE(start(beacon, "beacon"), 0);

    Watched p;
    // Start values that differ from the expected ones, so a hook that never ran shows up.
    std::atomic<int> stop_result{1};
    std::atomic<bool> started_after{true};
    // Runs on the listener thread, inside the proxy's own on_disconnect.
    p.inside_disconnect = [&](Watched& w) {
        stop_result = w.stop();
        started_after = w.is_started();
    };
    ASSERT_EQ(p.start("me@echo"), 0);
    ASSERT_TRUE(p.events().connects.wait_for(1));
    ASSERT_TRUE(echo.connects.wait_for(1));

    ::testing::internal::CaptureStdout();
    // Stopping the stub is what triggers the proxy's on_disconnect.
    int const stopped = echo.stop();
    bool const lost = p.events().disconnects.wait_for(1);
    // The registration for the stub's address must go once the hook has stopped the proxy.
    bool const gone = eventually([&] { return !registered_at(Address(loopback(), port)); });
    // The stub comes back under the same name and port; its old entry still resolves meanwhile.
    int const restarted = echo.start("echo", &port);
    Address found;
    // A positive result means the name still resolves, so the timer would find it.
    bool const resolves_before = Quon36::get_address("echo", &found) > 0;
    // A proxy of another stub shows a timer pass that would have re-created the stopped one.
    Watched control;
    // The control proxy's creation line shows that a timer pass ran after the stop.
    int const control_started = control.start("ctl@beacon");
    bool const control_up = control.events().connects.wait_for(1) && beacon.connects.wait_for(1);
    // The name must still resolve after that pass, so the pass had the chance to re-create the
    // stopped proxy.
    bool const resolves_after = Quon36::get_address("echo", &found) > 0;
    // Captured output from the stub's stop up to here, checked below.
    std::string const out = ::testing::internal::GetCapturedStdout();

    ASSERT_EQ(stopped, 0);
    ASSERT_TRUE(lost) << "no on_disconnect";
    EXPECT_EQ(stop_result.load(), 0) << "stop() inside on_disconnect";
    EXPECT_FALSE(started_after.load());
    EXPECT_FALSE(p.is_started());
    EXPECT_FALSE(p.is_connected());
    EXPECT_TRUE(gone) << "the proxy's registration outlived its teardown";
    ASSERT_EQ(restarted, 0);
    ASSERT_EQ(control_started, 0);
    ASSERT_TRUE(control_up) << "the control proxy never connected";
    EXPECT_TRUE(resolves_before && resolves_after) << "the stopped proxy's key did not resolve during the pass";
    // The library's teardown-list line appears exactly once.
    EXPECT_EQ(occurrences(out, "destroy_proxy_vect 추가\n"), 1u) << out;
    // No creation line for the key "echo" appears at all.
    EXPECT_EQ(occurrences(out, "echo ("), 0u) << "the stopped proxy was created again:\n" << out;
    // The control proxy's key was created exactly once, with one match.
    EXPECT_EQ(occurrences(out, creation_line("beacon", 1, "QUON_ERR_NONE_") + "\n"), 1u) << out;
    EXPECT_EQ(p.events().connects.size(), 1u) << "on_connect after the stop";
    EXPECT_EQ(p.events().disconnects.size(), 1u);
    // The returning stub never saw the stopped proxy again.
    EXPECT_EQ(echo.connects.size(), 1u) << "the stub saw the stopped proxy again";
}

// Parameter: what the proxy is doing when its handle is deleted.
enum class Stage { started, connecting, live };

// Parameterized by the stage the proxy is in when its handle is deleted.
class Deleted_handle_test : public Proxy_lifecycle_test, public ::testing::WithParamInterface<Stage> {};

// Deleting the handle at any stage must close whatever link exists and raise no callbacks.
TEST_P(Deleted_handle_test, DeletingTheHandleClosesTheLinkWithoutCallbacks) {
    Events events;
    // Events live outside the handle so they can be read after it is deleted.
    auto p = std::make_unique<Watched>(&events);
    Station echo;
    Ip_listener listener;
    // Created only in the connecting stage, which needs a raw stub to announce.
    std::unique_ptr<Announcer> remote;
    Raw_peer link;
    switch (GetParam()) {
    // No stub is called "nowhere", so there is no link to close.
    case Stage::started: ASSERT_EQ(p->start("me@nowhere"), 0); break;
    case Stage::connecting:
        // The raw stub reads the set-up block and never answers it.
        ASSERT_TRUE(listener.open("127.0.0.2"));
        remote = std::make_unique<Announcer>("127.0.0.2", udp_port_);
        ASSERT_TRUE(remote->announce("mute", listener.port()));
        ASSERT_EQ(p->start("me@mute"), 0);
        // Keeps the name announced until the proxy's connection is accepted.
        eventually([&] {
            remote->refresh("mute", listener.port());
            link = listener.accept(Clock::now() + 10ms);
            return link.ok();
        });
        ASSERT_TRUE(link.ok());
        // The set-up block is read and never answered, so the link stays in set-up.
        ASSERT_TRUE(link.read_block()) << "no set-up block";
        EXPECT_FALSE(p->is_connected());
        break;
    case Stage::live:
        ASSERT_NE(start(echo, "echo"), 0);
        ASSERT_EQ(p->start("me@echo"), 0);
        ASSERT_TRUE(events.connects.wait_for(1));
        ASSERT_TRUE(echo.connects.wait_for(1));
        break;
    }
    // Connect count before the delete; it must not grow afterwards.
    std::size_t const connects = events.connects.size();
    // The delete must finish within the deadline at every stage.
    within_deadline("deleting the proxy", [&] { p.reset(); });

    switch (GetParam()) {
    case Stage::started: break;
    case Stage::connecting: EXPECT_TRUE(link.wait_closed()) << "the abandoned set-up link stays open"; break;
    case Stage::live: EXPECT_TRUE(echo.disconnects.wait_for(1)) << "the link outlived its handle"; break;
    }
    // Deleting the handle causes no further on_connect.
    EXPECT_EQ(events.connects.size(), connects);
    EXPECT_EQ(events.disconnects.size(), 0u) << "on_disconnect for the handle's own end";
}

// Turns each stage into an instance name: "Started", "Connecting" or "Live".
char const* stage_name(::testing::TestParamInfo<Stage> const& param_info) {
    switch (param_info.param) {
    case Stage::started: return "Started";
    case Stage::connecting: return "Connecting";
    case Stage::live: return "Live";
    }
    // Reached only for a value outside the enumeration.
    return "";
}

INSTANTIATE_TEST_SUITE_P(Stages, Deleted_handle_test,
                         ::testing::Values(Stage::started, Stage::connecting, Stage::live), stage_name);

// ---------------------------------------------------------------------------------------------
// Timer passes
// ---------------------------------------------------------------------------------------------

TEST_F(Proxy_lifecycle_test, ASecondProxyOnTheSameStubIsRefusedAtEveryPassAndDisturbsNothing) {
    // A second proxy aimed at a stub that already has a live link is refused at every timer pass,
    // and the first link is untouched.
    Station echo;
    uint16_t const port = start(echo, "echo");
    ASSERT_NE(port, 0);
    Watched first;
    ASSERT_EQ(first.start("one@echo"), 0);
    ASSERT_TRUE(connected(first));
    ASSERT_TRUE(echo.connects.wait_for(1));

    // The tap starts after the first proxy is connected, so only the second proxy's lines are
    // counted.
    Stdout_tap tap;
    Watched second;
    // Another key for the same stub, so its lines are told apart.
    ASSERT_EQ(second.start("two@127.0.0.1:echo"), 0);
    // The timer's creation line for this key, with result QUON_ERR_ALREADY_USED_ADDR_.
    std::string const refused = creation_line("127.0.0.1:echo", 1, "QUON_ERR_ALREADY_USED_ADDR_");
    // Three refusals means three timer passes.
    ASSERT_TRUE(tap.wait_count(refused, 3)) << "not refused at three passes";
    // The second proxy is never created successfully.
    EXPECT_EQ(tap.count(creation_line("127.0.0.1:echo", 1, "QUON_ERR_NONE_")), 0u);

    EXPECT_TRUE(first.is_connected());
    EXPECT_FALSE(second.is_connected());
    EXPECT_TRUE(second.is_started());
    Address local, stub;
    EXPECT_EQ(second.get_address(&local, &stub), Quon36::QUON_ERR_OBJECT_IS_NOT_EXIST_);
    EXPECT_EQ(second.events().connects.size(), 0u);
    EXPECT_EQ(first.events().disconnects.size(), 0u) << "the refused proxy broke the first one's link";
    EXPECT_EQ(echo.connects.size(), 1u);
    EXPECT_EQ(echo.disconnects.size(), 0u);
    // The registration still belongs to the first proxy.
    EXPECT_TRUE(registered_at(Address(loopback(), port)));

    // Stopping the refused proxy leaves the first link working, as the call below shows.
    EXPECT_EQ(second.stop(), 0);
    EXPECT_TRUE(first.is_connected());
    Proxy_call call(c_call_id, first);
    EXPECT_EQ(echo_call(call, 3), 0);
    EXPECT_EQ(echo.disconnects.size(), 0u);
}

// Parameter: the announced port refuses connections (true), or accepts them in the kernel and
// never answers the set-up block (false).
class Recreation_test : public Proxy_lifecycle_test, public ::testing::WithParamInterface<bool> {};

// A link that never goes live is torn down and created again every third pass, and descriptors and
// link records do not grow.
TEST_P(Recreation_test, ALinkThatNeverGoesLiveIsRecreatedEveryThreePassesWithoutGrowing) {
    // True: the announced port refuses connections. False: it accepts them and never answers.
    bool const refused = GetParam();
    Ip_listener listener;
    // A backlog of 64 lets the kernel accept the repeated connections while nobody calls accept().
    ASSERT_TRUE(listener.open("127.0.0.2", 64));
    uint16_t const port = listener.port();
    // Closed after its port is read, so the announced port refuses connections.
    if (refused) listener.close();
    // The stub address the proxy keeps trying.
    Address const target(ip_of("127.0.0.2"), port);
    Announcer remote("127.0.0.2", udp_port_);
    ASSERT_TRUE(remote.announce("ghost", port));
    // Keeps the name alive; passed to every wait.
    auto refresh = [&] { remote.refresh("ghost", port); };

    Stdout_tap tap;
    Watched p;
    ASSERT_EQ(p.start("me@ghost"), 0);
    // The timer's line for each successful creation of the "ghost" link.
    std::string const created = creation_line("ghost", 1, "QUON_ERR_NONE_");
    std::string const destroyed = destruction_line("ghost");

    // A refused link leaves nothing but its parked placeholder once the failed attempt's record
    // is reclaimed: then the counts are exact. A link left in set-up lingers a while after its
    // teardown, so those counts are compared once they have had time to level off, and may only
    // fall back, never grow.
    auto settled = [&] {
        if (!refused) return true;
        return eventually([&] {
            refresh();
            // Settled means the parked entry is present and exactly one link record is live.
            return parked_at(target) && Quon36::live_tcp_records() == 1;
        });
    };
    // The baseline is taken at creation 2 when refused, and at creation 4 otherwise, leaving time
    // for lingering links to level off. Two more creations are then checked: 4 in all when
    // refused, 6 otherwise.
    std::size_t const reference_cycle = refused ? 2 : 4;
    std::size_t const last_cycle = reference_cycle + 2;
    int fds = -1;
    long links = -1;
    for (std::size_t cycle = 1; cycle <= last_cycle; ++cycle) {
        SCOPED_TRACE("creation " + std::to_string(cycle));
        // Waits for the cycle-th creation line, refreshing the announcement while waiting.
        ASSERT_TRUE(tap.wait_count(created, cycle, refresh)) << "no creation";
        EXPECT_FALSE(p.is_connected());
        // Creations before the baseline are only counted.
        if (cycle < reference_cycle) continue;
        if (cycle == reference_cycle) {
            ASSERT_TRUE(settled()) << Quon36::live_tcp_records() << " links";
            // Descriptor and link counts at the baseline creation.
            fds = open_descriptors();
            links = Quon36::live_tcp_records();
            continue;
        }
        // Each later creation must bring the counts back within 2.5 s. When refused they must be
        // equal to the baseline; otherwise they may only be at or below it.
        EXPECT_TRUE(eventually(
            [&] {
                refresh();
                return refused ? parked_at(target) && Quon36::live_tcp_records() == links && open_descriptors() == fds
                               : Quon36::live_tcp_records() <= links && open_descriptors() <= fds;
            },
            2500ms))
            << open_descriptors() << " descriptors, " << fds << " at creation " << reference_cycle << "; "
            << Quon36::live_tcp_records() << " links, " << links;
    }

    // Creations and teardowns alternate, every third pass.
    auto seen = tap.matching({created, destroyed});
    // The last creation may not yet be followed by its teardown. With 4 creations that makes at
    // least 7 lines.
    ASSERT_GE(seen.size(), 2 * last_cycle - 1);
    // Even positions are creations and odd positions are teardowns.
    for (std::size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i].second, i % 2 == 0 ? created : destroyed) << "line " << i;
    // From creation 2 on, every period is three passes of a second.
    double const periods = static_cast<double>(last_cycle - 2);
    auto const span = std::chrono::duration<double>(seen[2 * (last_cycle - 1)].first - seen[2].first).count();
    EXPECT_GT(span, 3.0 * periods - 1.5) << "re-created too often";
    EXPECT_LT(span, 3.0 * periods + 3.0) << "re-created too seldom";
    // The link never went live, so there was no on_connect or on_disconnect.
    EXPECT_EQ(p.events().connects.size(), 0u);
    EXPECT_EQ(p.events().disconnects.size(), 0u);
    EXPECT_EQ(p.stop(), 0);
}

// Names the two instances "Refusing" and "NeverAnswering".
INSTANTIATE_TEST_SUITE_P(Peers, Recreation_test, ::testing::Values(true, false),
                         [](auto const& param_info) { return param_info.param ? "Refusing" : "NeverAnswering"; });

// ---------------------------------------------------------------------------------------------
// Ownership
// ---------------------------------------------------------------------------------------------

TEST_F(Proxy_lifecycle_test, ACopyGoingLeavesTheProxyRunning) {
    // Destroying a plain copy of a handle must leave the proxy running.
    Station echo;
    ASSERT_NE(start(echo, "echo"), 0);
    Watched a;
    ASSERT_EQ(a.start("me@echo"), 0);
    ASSERT_TRUE(connected(a));
    {
        // Copies only the Proxy part of `a`, and shares its core.
        Proxy b(a);
        EXPECT_TRUE(b.is_started()) << "a copy shares the core";
        EXPECT_TRUE(b.is_connected());
        Address local;
        EXPECT_EQ(b.get_address(&local, nullptr), 0);
    }
    // The copy has gone; the original is still started and connected.
    EXPECT_TRUE(a.is_started());
    EXPECT_TRUE(a.is_connected());
    EXPECT_EQ(echo.disconnects.size(), 0u) << "a copy's destruction ended the link";
    Proxy_call call(c_call_id, a);
    EXPECT_EQ(echo_call(call, 4), 0);
    // Still one connect, so the copy's end caused no reconnection.
    EXPECT_EQ(a.events().connects.size(), 1u);
}

// Destroying an endpoint stops the proxy it belongs to, whether it is attached to a handle or owns
// its own proxy.
TEST_F(Proxy_lifecycle_test, EndpointsGoingStopTheProxyTheyBelongTo) {
    Station echo;
    ASSERT_NE(start(echo, "echo"), 0);

    // Attached: destroying the endpoint stops the shared proxy.
    Watched shared;
    // The user "attached" tells this link's disconnect apart from the own-form one below.
    ASSERT_EQ(shared.start("attached@echo"), 0);
    ASSERT_TRUE(connected(shared));
    {
        // Attached to `shared` and carrying a call over its link.
        Proxy_call attached(c_call_id, shared);
        EXPECT_TRUE(attached.is_connected());
        EXPECT_EQ(echo_call(attached, 5), 0);
    }
    // Leaving the block destroyed the endpoint, and that stopped `shared` as well.
    EXPECT_FALSE(shared.is_started());
    EXPECT_FALSE(shared.is_connected());
    ASSERT_TRUE(echo.disconnects.wait_for(1)) << "the attached endpoint's end left the link open";
    EXPECT_EQ(echo.disconnects.items()[0].id, "attached");
    // That stop raised no on_disconnect on `shared`.
    EXPECT_EQ(shared.events().disconnects.size(), 0u);

    // Own form: the endpoint's own proxy stops with it.
    auto own = std::make_unique<Proxy_call>(c_call_id);
    // Own form: the endpoint starts its own proxy.
    ASSERT_EQ(own->start("own@echo"), 0);
    ASSERT_TRUE(connected(*own));
    EXPECT_EQ(echo_call(*own, 6), 0);
    // The endpoint's end closes its link; the stub records the user "own".
    own.reset();
    ASSERT_TRUE(echo.disconnects.wait_for(2)) << "the own-form endpoint's end left the link open";
    EXPECT_EQ(echo.disconnects.items()[1].id, "own");
}

// Parameter: the owning handle is deleted while connected (true) or while only started (false).
class Orphan_test : public Proxy_lifecycle_test, public ::testing::WithParamInterface<bool> {};

// An endpoint attached to a handle that is then deleted answers every operation with a code.
TEST_P(Orphan_test, AnEndpointOutlivingItsOwningProxyAnswersWithCodes) {
    bool const was_connected = GetParam();
    Station echo;
    ASSERT_NE(start(echo, "echo"), 0);
    auto owner = std::make_unique<Watched>();
    // "nowhere" keeps the proxy started but unlinked.
    ASSERT_EQ(owner->start(was_connected ? "me@echo" : "me@nowhere"), 0);
    if (was_connected) {
        ASSERT_TRUE(connected(*owner));
    }
    // Attached to the owner's core before the owner is deleted.
    Proxy_call left(c_call_id, *owner);
    // Deleting the owner must finish within the deadline.
    within_deadline("deleting the owner", [&] { owner.reset(); });
    if (was_connected) {
        EXPECT_TRUE(echo.disconnects.wait_for(1)) << "the owner's end left the link open";
    }

    // The owner's deletion stopped the core that `left` still refers to.
    EXPECT_FALSE(left.is_started());
    EXPECT_FALSE(left.is_connected());
    // Unlike a fresh Proxy, the orphaned endpoint cannot be started again.
    EXPECT_EQ(left.start("me@echo"), Quon36::QUON_ERR_IS_NOT_CREATED_);
    EXPECT_FALSE(left.is_started());
    EXPECT_EQ(left.stop(), Quon36::QUON_ERR_IS_NOT_CREATED_);
    Address local, stub;
    EXPECT_EQ(left.get_address(&local, &stub), Quon36::QUON_ERR_OBJECT_IS_NOT_EXIST_);
    unsigned short n = 0;
    EXPECT_EQ(left.delegate_call(&n, "x", 1, 1.0), Quon36::QUON_ERR_IS_NOT_CREATED_);
    // echo_call passes the code through unchanged and skips the echo check.
    EXPECT_EQ(echo_call(left, 7), Quon36::QUON_ERR_IS_NOT_CREATED_);
    // The stub saw one connection when the owner was connected and none otherwise, so the orphan
    // never connected again.
    EXPECT_EQ(echo.connects.size(), was_connected ? 1u : 0u) << "the orphaned core connected again";
}

INSTANTIATE_TEST_SUITE_P(States, Orphan_test, ::testing::Values(true, false),
                         [](auto const& param_info) { return param_info.param ? "Connected" : "StartedOnly"; });

// The library's threads carry their roles as names, one listener per thread asked for.
class Thread_names_test : public Proxy_lifecycle_test {
protected:
    // Three listener threads, named quon-listen-0 to quon-listen-2.
    unsigned threads() const override { return 3; }
};

// Every thread the library starts has a role name, and none of them is left after finalize.
TEST_F(Thread_names_test, EveryLibraryThreadIsNamedByItsRoleAndNoneOutlivesFinalize) {
    Station station;
    uint16_t const port = start(station, "named_threads");
    ASSERT_NE(port, 0);
    // A host name in the URL brings the host-name worker up as well.
    Watched p;
    // A host name in the URL, so the lookup thread starts too.
    ASSERT_EQ(p.start(("localhost:" + std::to_string(port)).c_str()), 0);
    ASSERT_TRUE(station.connects.wait_for(1));

    // Each role name expected exactly once: three listeners plus the eight single workers.
    std::map<std::string, int> const expected = {
        {"quon-listen-0", 1},   {"quon-listen-1", 1},   {"quon-listen-2", 1},   {"quon-lookup", 1},
        {"quon-periodic", 1},   {"quon-relay-init", 1}, {"quon-relay-recv", 1}, {"quon-relay-send", 1},
        {"quon-relay-urcv", 1}, {"quon-relay-usnd", 1}, {"quon-timer", 1},
    };
    // library_threads() maps each thread name to how many threads carry it.
    EXPECT_EQ(library_threads(), expected);
    // Only these 11 threads beyond the process's base count, so every library thread has a name.
    EXPECT_EQ(thread_count(), base_threads_ + static_cast<int>(expected.size()))
        << "a thread of the library without a name";

    EXPECT_EQ(p.stop(), 0);
    EXPECT_EQ(station.stop(), 0);
    // Finalizes the library with the fixture's checks, after the proxy and stub are stopped.
    finalize_checked();
    // The named threads may take a moment to exit, so the check polls until none is left.
    EXPECT_TRUE(eventually([] { return library_threads().empty(); })) << "named threads left after finalize";
}

} // namespace
} // namespace proxy_test
