// The library's proxy against the library's own stubs in one process: every key form a URL may
// name, calls and signals in every form, the rules of the await buffer, budgets running out
// before and during a call, awaits outliving their proxy, requests refused by the admission limit,
// the loss and return of the stub, and cancels.
#include "tests/SDK/Stub/stub_support.h"
#include "tests/support/gate.h"

#include "src/Quon/INet_Relay/EPoll/relay.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace proxy_call_signal_test {
namespace {

using namespace stub_test;
using Quon36::Promise;

constexpr uint16_t c_call_id = 7;
constexpr uint16_t c_signal_id = 9;
constexpr uint16_t c_missing_id = 99;
constexpr unsigned c_max_reply = 64;
constexpr double c_budget = 5.0;
// How long a key may take to connect: an announcement period plus a timer period, with room.
constexpr auto c_connect_watchdog = std::chrono::seconds(10);
// How long a blocked stub callback waits for the test at most.
constexpr auto c_hold_limit = std::chrono::seconds(20);

std::vector<uint8_t> bytes_of(void const* p, unsigned n) {
    auto const* b = static_cast<uint8_t const*>(p);
    return p == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(b, b + n);
}

// A request whose first byte tells the scripted call endpoint what to do.
std::vector<uint8_t> req(char op, std::vector<uint8_t> rest = {}) {
    rest.insert(rest.begin(), static_cast<uint8_t>(op));
    return rest;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

using test_support::Gate;

// ---------------------------------------------------------------------------------------------
// Stub side: a base stub that records its connections, a scripted call endpoint and a signal
// endpoint with a filter, both attached to it
// ---------------------------------------------------------------------------------------------
class Watched_stub : public Quon36::Stub {
public:
    ~Watched_stub() override { stop(); }
    void on_connect(Address proxy) override { connects.add(seen(proxy)); }
    void on_disconnect(Address proxy) override { disconnects.add(seen(proxy)); }
    Recorder<Seen> connects, disconnects;
};

struct Call_seen {
    std::string from;
    bool in_null = false;
    unsigned in_len = 0;
    std::vector<uint8_t> in;
    double remaining = 0;
};

// 'E': the reply is the tag followed by the whole request. 'S' n: n bytes of a pattern. 'X' r:
// result r (signed byte), no reply. 'B': waits for the gate, then answers as 'E'. No data: an
// empty reply.
class Scripted_call : public Quon36::Stub_call {
public:
    // The virtual base is built by the most derived class: it must share `base`'s core.
    Scripted_call(Quon36::Stub const& base, std::string tag, uint16_t id = c_call_id)
        : Quon36::Stub(base), Quon36::Stub_call(id, c_max_reply, base), tag_(std::move(tag)) {}
    ~Scripted_call() override { stop(); }

    static std::vector<uint8_t> sized_reply(unsigned n) { return pattern(n, 3); }

    int on_call(Address from, void const* in, unsigned in_len, void* out, unsigned* out_len, double,
                double remaining) override {
        Call_seen c;
        c.from = from.id == nullptr ? "" : from.id;
        c.in_null = in == nullptr;
        c.in_len = in_len;
        c.in = bytes_of(in, in_len);
        c.remaining = remaining;
        char const op = c.in.empty() ? '\0' : static_cast<char>(c.in[0]);
        calls.add(c);
        std::vector<uint8_t> reply;
        switch (op) {
        case 'B':
            entered.add(1);
            if (!gate.wait(c_hold_limit)) return -1;
            [[fallthrough]];
        case 'E':
            reply.assign(tag_.begin(), tag_.end());
            reply.insert(reply.end(), c.in.begin(), c.in.end());
            break;
        case 'S': reply = sized_reply(c.in.size() > 1 ? c.in[1] : 0); break;
        case 'X': return static_cast<int8_t>(c.in.size() > 1 ? c.in[1] : 0);
        default: break;
        }
        if (reply.size() > *out_len) return -2; // the test asked for more than fits
        if (!reply.empty()) std::memcpy(out, reply.data(), reply.size());
        *out_len = static_cast<unsigned>(reply.size());
        return 0;
    }
    void on_call_cancel(Address from, int code) override { cancels.add(seen(from, code)); }

    Recorder<Call_seen> calls;
    Recorder<int> entered;
    Recorder<Seen> cancels;
    Gate gate;

private:
    std::string tag_;
};

struct Signal_seen {
    std::string from;
    bool data_null = false;
    std::vector<uint8_t> data;
};

// 'F' c as the first two bytes: the filter acknowledges with code c (signed byte).
int code_filter(Quon36::Stub_signal*, Address, void* data, unsigned len, double, double) {
    auto const* b = static_cast<uint8_t const*>(data);
    return b != nullptr && len >= 2 && b[0] == 'F' ? static_cast<int8_t>(b[1]) : 0;
}

class Probe_signal : public Quon36::Stub_signal {
public:
    explicit Probe_signal(Quon36::Stub const& base)
        : Quon36::Stub(base), Quon36::Stub_signal(c_signal_id, base, &code_filter) {}
    ~Probe_signal() override { stop(); }
    void on_signal(Address from, void const* data, unsigned len, double) override {
        signals.add(Signal_seen{from.id == nullptr ? "" : from.id, data == nullptr, bytes_of(data, len)});
    }
    void on_signal_cancel(Address from, int code) override { cancels.add(seen(from, code)); }
    Recorder<Signal_seen> signals;
    Recorder<Seen> cancels;
};

// Endpoints are destroyed before the base stub they are attached to.
struct Service {
    explicit Service(std::string tag = "") : call(base, tag), signal(base) {}
    Watched_stub base;
    Scripted_call call;
    Probe_signal signal;
};

// ---------------------------------------------------------------------------------------------
// Proxy side: a base proxy that records its connections, a call and a signal endpoint that
// record their delegated returns
// ---------------------------------------------------------------------------------------------
class Watched_proxy : public Quon36::Proxy {
public:
    ~Watched_proxy() override { stop(); }
    void on_connect() override { connects.add(1); }
    void on_disconnect() override { disconnects.add(1); }
    Recorder<int> connects, disconnects;
};

struct Call_return {
    uint16_t msg_num = 0;
    int result = 0;
    bool data_null = false;
    std::vector<uint8_t> data;
    double elapsed = -1;
};

class Recording_call : public Quon36::Proxy_call {
public:
    Recording_call(Quon36::Proxy const& base, uint16_t id) : Quon36::Proxy(base), Quon36::Proxy_call(id, base) {}
    ~Recording_call() override { stop(); }
    void on_return(unsigned short msg_num, int result, void const* data, unsigned len, double elapsed) override {
        returns.add(Call_return{msg_num, result, data == nullptr, bytes_of(data, len), elapsed});
    }
    Recorder<Call_return> returns;
};

struct Signal_return {
    uint16_t msg_num = 0;
    int code = 0;
    double elapsed = -1;
};

class Recording_signal : public Quon36::Proxy_signal {
public:
    Recording_signal(Quon36::Proxy const& base, uint16_t id) : Quon36::Proxy(base), Quon36::Proxy_signal(id, base) {}
    ~Recording_signal() override { stop(); }
    void on_return(unsigned short msg_num, int code, double elapsed) override {
        returns.add(Signal_return{msg_num, code, elapsed});
    }
    Recorder<Signal_return> returns;
};

// A call endpoint on a proxy core of its own, as an application with one endpoint builds it.
class Own_call : public Quon36::Proxy_call {
public:
    Own_call() : Quon36::Proxy_call(c_call_id) {}
    ~Own_call() override { stop(); }
    void on_connect() override { connects.add(1); }
    Recorder<int> connects;
};

struct Client {
    Client() : call(base, c_call_id), signal(base, c_signal_id) {}
    Watched_proxy base;
    Recording_call call;
    Recording_signal signal;
};

// The returned record with this message number, if it has come.
template <class Return>
std::optional<Return> find_return(Recorder<Return> const& r, uint16_t msg_num) {
    for (Return const& x : r.items())
        if (x.msg_num == msg_num) return x;
    return std::nullopt;
}

// An await of a call with a fresh buffer; the reply bytes as received.
struct Awaited {
    int result = 0;
    std::vector<uint8_t> data;
    double elapsed = -1;
};

Awaited await_call(Quon36::Proxy_call& call, Promise* promise) {
    Awaited a;
    std::vector<uint8_t> buf(c_max_reply);
    unsigned len = static_cast<unsigned>(buf.size());
    a.result = call.await_return(promise, buf.data(), &len, &a.elapsed);
    if (a.result == 0) a.data.assign(buf.begin(), buf.begin() + std::min<std::size_t>(len, buf.size()));
    return a;
}

Awaited call_once(Quon36::Proxy_call& call, std::vector<uint8_t> const& data, double budget = c_budget) {
    return await_call(call, call.async_call(data.data(), static_cast<unsigned>(data.size()), budget));
}

class Proxy_call_signal_test : public Library_test {
protected:
    // Starts the proxy and waits for its on_connect within the watchdog.
    static bool connect(Watched_proxy& proxy, std::string const& url) {
        int err = proxy.start(url.c_str());
        EXPECT_EQ(err, 0) << url << ": " << Quon36::get_err_str(err);
        return err == 0 && proxy.connects.wait_for(1, c_connect_watchdog) && proxy.is_connected();
    }

    // A service named `name` and a client connected to it through its port.
    bool serve_and_connect(Service& service, Client& client, char const* user, char const* name = "svc") {
        uint16_t port = start(service.base, name);
        if (port == 0) return false;
        return connect(client.base, std::string(user) + "@127.0.0.1:" + std::to_string(port));
    }
};

// ---------------------------------------------------------------------------------------------
// Connecting
// ---------------------------------------------------------------------------------------------

struct Key_row {
    char const* stub;
    char const* user;
    std::string url; // built once the stub's port is known
};

TEST_F(Proxy_call_signal_test, EveryKeyFormConnectsToItsStub) {
    // One stub per row: two proxies of one process never share a stub address.
    std::vector<Key_row> rows = {
        {"alpha", "by-name", "by-name@alpha"},
        {"beta", "by-host-name", "by-host-name@127.0.0.1:beta"},
        {"gamma", "by-host-port", ""},
        {"delta", "by-network", "by-network@[127.0.0.0/8]:delta"},
    };
    std::vector<std::unique_ptr<Service>> services;
    std::vector<uint16_t> ports;
    for (Key_row& row : rows) {
        services.push_back(std::make_unique<Service>(row.stub));
        ports.push_back(start(services.back()->base, row.stub));
        ASSERT_NE(ports.back(), 0) << row.stub;
        if (row.url.empty()) row.url = std::string(row.user) + "@127.0.0.1:" + std::to_string(ports.back());
    }
    std::vector<std::unique_ptr<Own_call>> clients;
    auto const started = Clock::now();
    for (Key_row const& row : rows) {
        clients.push_back(std::make_unique<Own_call>());
        ASSERT_EQ(clients.back()->start(row.url.c_str()), 0) << row.url;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].url);
        Own_call& client = *clients[i];
        auto left = c_connect_watchdog - (Clock::now() - started);
        ASSERT_TRUE(client.connects.wait_for(1, std::max<Clock::duration>(left, Clock::duration::zero())))
            << "not connected within " << c_connect_watchdog.count() << " s";
        EXPECT_TRUE(client.is_connected());

        Address local, stub;
        ASSERT_EQ(client.get_address(&local, &stub), 0);
        EXPECT_EQ(stub.ip, loopback());
        EXPECT_EQ(stub.port, ports[i]);
        ASSERT_NE(local.id, nullptr);
        EXPECT_STREQ(local.id, rows[i].user);

        // The stub the key named answers, and it heard the proxy's user name.
        Awaited a = call_once(client, req('E', {1, 2}));
        ASSERT_EQ(a.result, 0) << Quon36::get_err_str(a.result);
        std::vector<uint8_t> expect(rows[i].stub, rows[i].stub + std::strlen(rows[i].stub));
        expect.insert(expect.end(), {'E', 1, 2});
        EXPECT_EQ(a.data, expect);
        ASSERT_TRUE(services[i]->base.connects.wait_for(1));
        EXPECT_EQ(services[i]->base.connects.items()[0].id, rows[i].user);
    }
}

// ---------------------------------------------------------------------------------------------
// Calls and signals in every form
// ---------------------------------------------------------------------------------------------

TEST_F(Proxy_call_signal_test, CallsAwaitedAndDelegatedCarryTheirReplies) {
    Service service;
    Client client;
    ASSERT_TRUE(serve_and_connect(service, client, "caller"));

    // Awaited: sizes up to the largest reply the endpoint allows.
    for (std::size_t n : {1u, 2u, 33u, 64u}) {
        std::vector<uint8_t> data = req('E', pattern(n - 1, static_cast<uint32_t>(n)));
        Awaited a = call_once(client.call, data);
        EXPECT_EQ(a.result, 0) << n << " bytes: " << Quon36::get_err_str(a.result);
        EXPECT_EQ(a.data, data) << n << " bytes";
        EXPECT_GE(a.elapsed, 0.0);
        EXPECT_LT(a.elapsed, c_budget);
    }

    // Delegated: three in flight at once, each return matched by its number.
    std::vector<std::vector<uint8_t>> sent;
    std::vector<uint16_t> numbers;
    for (uint32_t i = 0; i < 3; ++i) {
        sent.push_back(req('E', pattern(10 + i, 40 + i)));
        uint16_t n = 0;
        ASSERT_EQ(client.call.delegate_call(&n, sent.back().data(), static_cast<unsigned>(sent.back().size()), c_budget),
                  0);
        numbers.push_back(n);
    }
    EXPECT_LT(numbers[0], numbers[1]);
    EXPECT_LT(numbers[1], numbers[2]);
    ASSERT_TRUE(client.call.returns.wait_for(3)) << "delegated returns missing";
    for (std::size_t i = 0; i < 3; ++i) {
        auto r = find_return(client.call.returns, numbers[i]);
        ASSERT_TRUE(r.has_value()) << "no return numbered " << numbers[i];
        EXPECT_EQ(r->result, 0);
        EXPECT_EQ(r->data, sent[i]);
        EXPECT_GE(r->elapsed, 0.0);
        EXPECT_LT(r->elapsed, c_budget);
    }
    EXPECT_EQ(client.call.returns.size(), 3u) << "a return delivered twice";

    // The stub saw every request whole, from the proxy's user, within the budget.
    auto calls = service.call.calls.items();
    ASSERT_EQ(calls.size(), 7u);
    for (Call_seen const& c : calls) {
        EXPECT_EQ(c.from, "caller");
        EXPECT_FALSE(c.in_null);
        EXPECT_GT(c.remaining, 0.0);
        EXPECT_LE(c.remaining, c_budget);
    }
    EXPECT_TRUE(client.base.is_connected());
}

// Once a call has gone both ways, the next one finds its connections by the handles the proxy
// and the request carry: it completes while another thread holds both connection tables.
TEST_F(Proxy_call_signal_test, ACallAfterTheFirstNeedsNoConnectionTable) {
    Service service;
    Client client;
    ASSERT_TRUE(serve_and_connect(service, client, "caller"));
    std::vector<uint8_t> data = req('E', {1, 2, 3});
    ASSERT_EQ(call_once(client.call, data).result, 0);

    std::future<Awaited> second;
    {
        std::lock_guard<std::recursive_mutex> stubs(Quon36::g_establish_server_map_lock);
        std::lock_guard<std::recursive_mutex> proxies(Quon36::g_client_lock);
        second = std::async(std::launch::async, [&] { return call_once(client.call, data); });
        ASSERT_EQ(second.wait_for(c_connect_watchdog), std::future_status::ready)
            << "the call waited for a connection table";
    }
    Awaited a = second.get();
    EXPECT_EQ(a.result, 0) << Quon36::get_err_str(a.result);
    EXPECT_EQ(a.data, data);
}

// A process with a started stub and a connected proxy stays near idle between requests, also
// while an await is held by the stub right after a run of quick calls (whose replies came fast
// enough for awaits to spin): spinning is brief, and nothing polls while nothing moves. CPU time,
// not wall time, is what is bounded; a busy machine only lowers it.
TEST_F(Proxy_call_signal_test, AnIdleProcessAndAHeldAwaitUseAlmostNoCpu) {
    Service service;
    Client client;
    ASSERT_TRUE(serve_and_connect(service, client, "quiet"));
    for (int i = 0; i < 200; ++i) ASSERT_EQ(call_once(client.call, req('E', pattern(8, 1))).result, 0);

    // The process's CPU time over a window of at least `window` wall time, as a share of it.
    auto cpu_share = [](auto wait_out) {
        auto cpu = [] {
            timespec t{};
            ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
            return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
        };
        auto const wall0 = Clock::now();
        double const cpu0 = cpu();
        wait_out();
        double const used = cpu() - cpu0;
        return used / std::chrono::duration<double>(Clock::now() - wall0).count();
    };
    constexpr auto c_window = std::chrono::milliseconds(1500);
    // A thread spinning through the window takes its whole length even on a loaded machine's
    // share of a CPU; an idle process takes well under 1%.
    constexpr double c_most = 0.05;

    // Nothing moves: no await, no traffic (the window ends on a wait nothing satisfies).
    double const idle = cpu_share([&] { EXPECT_FALSE(service.call.entered.wait_for(1, c_window)); });
    EXPECT_LT(idle, c_most) << "an idle process uses CPU";

    // An await held by the stub's handler.
    std::promise<Awaited> held;
    std::thread caller([&] { held.set_value(call_once(client.call, req('B', pattern(4, 2)), 30.0)); });
    ASSERT_TRUE(service.call.entered.wait_for(1, c_hold_limit));
    double const waiting = cpu_share([&] { EXPECT_FALSE(service.call.gate.wait(c_window)); });
    service.call.gate.open();
    caller.join();
    EXPECT_EQ(held.get_future().get().result, 0);
    EXPECT_LT(waiting, c_most) << "an await spins while its reply is held";
}

TEST_F(Proxy_call_signal_test, SignalsInEveryFormReturnTheFiltersCode) {
    Service service;
    Client client;
    ASSERT_TRUE(serve_and_connect(service, client, "signaller"));

    struct Row {
        char const* what;
        std::vector<uint8_t> data;
        int code; // the filter's acknowledgement
    };
    std::vector<Row> const rows = {
        {"plain", pattern(12, 5), 0},
        {"filter code 7", {'F', 7, 1, 2}, 7},
        {"filter code -3", {'F', static_cast<uint8_t>(-3)}, -3},
    };
    std::size_t expected_signals = 0;
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        auto len = static_cast<unsigned>(row.data.size());

        double elapsed = -1;
        EXPECT_EQ(client.signal.signal(row.data.data(), len, c_budget, &elapsed), row.code);
        EXPECT_GE(elapsed, 0.0);
        EXPECT_LT(elapsed, c_budget);

        elapsed = -1;
        EXPECT_EQ(client.signal.await_return(client.signal.async_signal(row.data.data(), len, c_budget), &elapsed),
                  row.code);
        EXPECT_GE(elapsed, 0.0);

        std::size_t before = client.signal.returns.size();
        uint16_t n = 0;
        ASSERT_EQ(client.signal.delegate_signal(&n, row.data.data(), len, c_budget), 0);
        ASSERT_TRUE(client.signal.returns.wait_for(before + 1));
        auto r = find_return(client.signal.returns, n);
        ASSERT_TRUE(r.has_value()) << "no return numbered " << n;
        EXPECT_EQ(r->code, row.code);
        EXPECT_GE(r->elapsed, 0.0);
        EXPECT_LT(r->elapsed, c_budget);

        // Whatever the filter answers, on_signal gets every signal with its data.
        expected_signals += 3;
        ASSERT_TRUE(service.signal.signals.wait_for(expected_signals));
        auto got = service.signal.signals.items();
        for (std::size_t i = expected_signals - 3; i < expected_signals; ++i) {
            EXPECT_EQ(got[i].from, "signaller");
            EXPECT_EQ(got[i].data, row.data);
        }
    }
    EXPECT_EQ(client.signal.returns.size(), rows.size()) << "a return delivered twice";
}

TEST_F(Proxy_call_signal_test, AnEndpointIdTheStubLacksIsNotSupported) {
    Service service;
    Client client;
    Recording_call missing_call(client.base, c_missing_id);
    Recording_signal missing_signal(client.base, c_missing_id);
    ASSERT_TRUE(serve_and_connect(service, client, "lost"));
    int const not_supported = Quon36::QUON_ERR_NOT_SUPPORT_CODE_;
    std::vector<uint8_t> data = req('E', {1, 2, 3});
    auto len = static_cast<unsigned>(data.size());

    std::vector<uint8_t> buf(c_max_reply, 0xEE);
    unsigned buf_len = static_cast<unsigned>(buf.size());
    EXPECT_EQ(missing_call.await_return(missing_call.async_call(data.data(), len, c_budget), buf.data(), &buf_len,
                                        nullptr),
              not_supported);
    EXPECT_EQ(buf_len, c_max_reply) << "an error return left *len alone";

    uint16_t n = 0;
    ASSERT_EQ(missing_call.delegate_call(&n, data.data(), len, c_budget), 0);
    ASSERT_TRUE(missing_call.returns.wait_for(1));
    EXPECT_EQ(missing_call.returns.items()[0].msg_num, n);
    EXPECT_EQ(missing_call.returns.items()[0].result, not_supported);
    EXPECT_TRUE(missing_call.returns.items()[0].data_null);

    EXPECT_EQ(missing_signal.signal(data.data(), len, c_budget, nullptr), not_supported);
    EXPECT_EQ(missing_signal.await_return(missing_signal.async_signal(data.data(), len, c_budget), nullptr),
              not_supported);
    ASSERT_EQ(missing_signal.delegate_signal(&n, data.data(), len, c_budget), 0);
    ASSERT_TRUE(missing_signal.returns.wait_for(1));
    EXPECT_EQ(missing_signal.returns.items()[0].msg_num, n);
    EXPECT_EQ(missing_signal.returns.items()[0].code, not_supported);

    // The stub's own endpoints were never run, and the link is still good.
    EXPECT_EQ(service.call.calls.size(), 0u);
    EXPECT_EQ(service.signal.signals.size(), 0u);
    EXPECT_EQ(call_once(client.call, data).result, 0);
}

// ---------------------------------------------------------------------------------------------
// The await buffer
// ---------------------------------------------------------------------------------------------

struct Buffer_row {
    char const* what;
    std::vector<uint8_t> request;
    bool buffer;     // false: a null buffer
    bool length;     // false: a null length
    unsigned len_in; // *len on entry
    int result;
    unsigned len_out;
    bool copied; // the reply is in the buffer; otherwise the buffer is untouched
};

TEST_F(Proxy_call_signal_test, AwaitWritesTheReplyOnlyWhereItFits) {
    Service service;
    Client client;
    ASSERT_TRUE(serve_and_connect(service, client, "buffered"));
    int const boundout = Quon36::QUON_ERR_BOUNDOUT_BUFFER_;
    std::vector<Buffer_row> const rows = {
        {"reply larger than the buffer", req('S', {10}), true, true, 4, boundout, 10, false},
        {"reply exactly the buffer", req('S', {10}), true, true, 10, 0, 10, true},
        {"reply smaller than the buffer", req('S', {10}), true, true, 32, 0, 10, true},
        {"zero-length reply", req('S', {0}), true, true, 32, 0, 0, false},
        {"zero-length reply, no buffer", req('S', {0}), false, true, 32, 0, 0, false},
        {"error return", req('X', {5}), true, true, 32, 5, 32, false},
        {"no buffer for data", req('S', {10}), false, true, 32, boundout, 32, false},
        {"no length for data", req('S', {10}), true, false, 0, boundout, 0, false},
    };
    for (Buffer_row const& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<uint8_t> buf(32, 0xEE);
        unsigned len = row.len_in;
        Promise* p = client.call.async_call(row.request.data(), static_cast<unsigned>(row.request.size()), c_budget);
        int result = client.call.await_return(p, row.buffer ? buf.data() : nullptr, row.length ? &len : nullptr, nullptr);
        EXPECT_EQ(result, row.result) << Quon36::get_err_str(result);
        if (row.length) {
            EXPECT_EQ(len, row.len_out);
        }
        std::vector<uint8_t> expect(32, 0xEE);
        if (row.copied) {
            std::vector<uint8_t> reply = Scripted_call::sized_reply(row.len_out);
            std::copy(reply.begin(), reply.end(), expect.begin());
        }
        EXPECT_EQ(buf, expect);
    }
    EXPECT_EQ(service.call.calls.size(), rows.size());
}

// ---------------------------------------------------------------------------------------------
// Budgets
// ---------------------------------------------------------------------------------------------

TEST_F(Proxy_call_signal_test, AZeroBudgetTimesOutAtOnceAndNeverReachesOnCall) {
    Service service;
    Client client;
    ASSERT_TRUE(serve_and_connect(service, client, "hasty"));
    std::vector<uint8_t> hasty = req('E', {0xAA});
    auto const before = Clock::now();
    Awaited a = call_once(client.call, hasty, 0.0);
    EXPECT_EQ(a.result, Quon36::QUON_ERR_LOCAL_TIMEOUT_) << Quon36::get_err_str(a.result);
    EXPECT_LT(seconds_since(before), 0.5) << "a spent budget is not waited for";

    // Calls of one endpoint run in arrival order: once the next call is answered, the first was
    // either run or dropped.
    std::vector<uint8_t> next = req('E', {0xBB});
    a = call_once(client.call, next);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.data, next);
    auto calls = service.call.calls.items();
    ASSERT_EQ(calls.size(), 1u) << "the request with no budget reached on_call";
    EXPECT_EQ(calls[0].in, next);
}

TEST_F(Proxy_call_signal_test, AReplyAfterTheAwaitGaveUpIsCancelledAtTheStub) {
    Service service;
    Client client;
    ASSERT_TRUE(serve_and_connect(service, client, "impatient"));
    constexpr double c_short = 0.3;
    auto const before = Clock::now();
    Awaited a = call_once(client.call, req('B'), c_short);
    double const waited = seconds_since(before);
    EXPECT_EQ(a.result, Quon36::QUON_ERR_LOCAL_TIMEOUT_) << Quon36::get_err_str(a.result);
    EXPECT_GE(a.elapsed, c_short - 0.01);
    EXPECT_GE(waited, c_short - 0.01);
    EXPECT_LT(waited, c_short + 3.0);

    // The stub is still inside on_call; its late reply comes back to it as a cancel.
    ASSERT_TRUE(service.call.entered.wait_for(1));
    EXPECT_EQ(service.call.cancels.size(), 0u);
    service.call.gate.open();
    ASSERT_TRUE(service.call.cancels.wait_for(1)) << "the late reply was not cancelled";
    Seen cancel = service.call.cancels.items()[0];
    EXPECT_EQ(cancel.code, Quon36::QUON_ERR_REMOTE_TIMEOUT_) << Quon36::get_err_str(cancel.code);
    EXPECT_EQ(cancel.id, "impatient");

    // Nothing of the abandoned call is left behind, and the link still carries calls.
    std::vector<uint8_t> next = req('E', {3});
    a = call_once(client.call, next);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.data, next);
    EXPECT_EQ(service.call.cancels.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Null and empty arguments
// ---------------------------------------------------------------------------------------------

TEST_F(Proxy_call_signal_test, NullArgumentsGiveCodesAndEmptyDataSendsNone) {
    Service service;
    Client client;
    ASSERT_TRUE(serve_and_connect(service, client, "nulls"));
    std::vector<uint8_t> data = req('E', {1, 2, 3, 4});

    // Without a place for the message number nothing is sent.
    EXPECT_NE(client.call.delegate_call(nullptr, data.data(), 5, c_budget), 0);
    EXPECT_NE(client.signal.delegate_signal(nullptr, data.data(), 5, c_budget), 0);
    std::vector<uint8_t> buf(8);
    unsigned len = 8;
    double elapsed = -1;
    EXPECT_EQ(client.call.await_return(nullptr, buf.data(), &len, &elapsed), Quon36::QUON_ERR_NULL_RETURN_OBJECT_);
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(client.signal.await_return(nullptr, &elapsed), Quon36::QUON_ERR_NULL_RETURN_OBJECT_);

    // Data is sent only with both a pointer and a length.
    struct Row {
        char const* what;
        void const* data;
        unsigned len;
    };
    Row const rows[] = {{"null data, length 5", nullptr, 5}, {"data, length 0", data.data(), 0}, {"null, 0", nullptr, 0}};
    std::size_t calls = 0, signals = 0;
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        Awaited a = await_call(client.call, client.call.async_call(row.data, row.len, c_budget));
        EXPECT_EQ(a.result, 0);
        EXPECT_TRUE(a.data.empty());
        uint16_t n = 0;
        std::size_t returned = client.call.returns.size();
        ASSERT_EQ(client.call.delegate_call(&n, row.data, row.len, c_budget), 0);
        ASSERT_TRUE(client.call.returns.wait_for(returned + 1));
        auto r = find_return(client.call.returns, n);
        ASSERT_TRUE(r.has_value()) << "no return numbered " << n;
        EXPECT_EQ(r->result, 0);
        EXPECT_TRUE(r->data_null);
        calls += 2;
        ASSERT_TRUE(service.call.calls.wait_for(calls));

        EXPECT_EQ(client.signal.signal(row.data, row.len, c_budget, nullptr), 0);
        returned = client.signal.returns.size();
        ASSERT_EQ(client.signal.delegate_signal(&n, row.data, row.len, c_budget), 0);
        ASSERT_TRUE(client.signal.returns.wait_for(returned + 1));
        signals += 2;
        ASSERT_TRUE(service.signal.signals.wait_for(signals));
    }
    for (Call_seen const& c : service.call.calls.items()) {
        EXPECT_TRUE(c.in_null) << "on_call got data";
        EXPECT_EQ(c.in_len, 0u);
    }
    for (Signal_seen const& s : service.signal.signals.items()) {
        EXPECT_TRUE(s.data_null) << "on_signal got data";
        EXPECT_TRUE(s.data.empty());
    }
    EXPECT_EQ(service.call.calls.size(), calls) << "a request without a message number went out";
    EXPECT_EQ(service.signal.signals.size(), signals) << "a request without a message number went out";
}

// Every request form on a proxy that cannot send gives the reason, through an error promise for
// the awaited forms (consumed by its await: the leak check at exit sees one that is not).
void expect_refused_everywhere(Client& client, int code) {
    std::vector<uint8_t> data = req('E', {1});
    auto len = static_cast<unsigned>(data.size());
    std::vector<uint8_t> buf(8, 0xEE);
    unsigned buf_len = 8;
    EXPECT_EQ(client.call.await_return(client.call.async_call(data.data(), len, c_budget), buf.data(), &buf_len, nullptr),
              code);
    EXPECT_EQ(buf_len, 8u);
    uint16_t n = 0x5555;
    EXPECT_EQ(client.call.delegate_call(&n, data.data(), len, c_budget), code);
    EXPECT_EQ(client.signal.await_return(client.signal.async_signal(data.data(), len, c_budget), nullptr), code);
    EXPECT_EQ(client.signal.signal(data.data(), len, c_budget, nullptr), code);
    EXPECT_EQ(client.signal.delegate_signal(&n, data.data(), len, c_budget), code);
    EXPECT_EQ(n, 0x5555) << "a refused request got a message number";
}

TEST_F(Proxy_call_signal_test, AProxyNotCreatedOrNotLiveRefusesEveryRequest) {
    {
        SCOPED_TRACE("never started");
        Client client;
        expect_refused_everywhere(client, Quon36::QUON_ERR_IS_NOT_CREATED_);
    }
    {
        SCOPED_TRACE("started with a name nobody announces");
        Client client;
        ASSERT_EQ(client.base.start("who@nobody-announces-this"), 0);
        expect_refused_everywhere(client, Quon36::QUON_ERR_IS_NOT_CREATED_);
    }
    {
        // A peer that accepts the connection and never sends its block: the link exists, the
        // proxy is created, but it never goes live.
        SCOPED_TRACE("created, not live");
        Raw_listener silent = Raw_listener::open();
        ASSERT_TRUE(silent.ok());
        Client client;
        ASSERT_EQ(client.base.start(("mute@127.0.0.1:" + std::to_string(silent.port())).c_str()), 0);
        Raw_peer peer = silent.accept(Clock::now() + c_connect_watchdog);
        ASSERT_TRUE(peer.ok()) << "the proxy never connected";
        ASSERT_TRUE(peer.read_block().has_value());
        expect_refused_everywhere(client, Quon36::QUON_ERR_OBJECT_IS_NOT_EXIST_);
        EXPECT_FALSE(client.base.is_connected());
        EXPECT_EQ(client.base.stop(), 0);
    }
}

TEST_F(Proxy_call_signal_test, AReplyHeldForAnAwaitIsReleasedWhenTheProxyStopsFirst) {
    Service service;
    Client client;
    ASSERT_TRUE(serve_and_connect(service, client, "stopper"));
    std::vector<uint8_t> data = req('E', {1, 2, 3});
    Promise* promise = client.call.async_call(data.data(), static_cast<unsigned>(data.size()), c_budget);
    Promise* signalled = client.signal.async_signal(data.data(), static_cast<unsigned>(data.size()), c_budget);
    // Requests of one endpoint are answered in order on one link: once the delegated returns are
    // delivered, the awaited replies are held for their awaits.
    uint16_t n = 0;
    std::vector<uint8_t> barrier = req('E');
    ASSERT_EQ(client.call.delegate_call(&n, barrier.data(), 1, c_budget), 0);
    ASSERT_EQ(client.signal.delegate_signal(&n, barrier.data(), 1, c_budget), 0);
    ASSERT_TRUE(client.call.returns.wait_for(1));
    ASSERT_TRUE(client.signal.returns.wait_for(1));

    ASSERT_EQ(client.base.stop(), 0);
    int const signal_result = client.signal.await_return(signalled, nullptr);
    EXPECT_TRUE(signal_result == 0 || signal_result == Quon36::QUON_ERR_IS_NOT_CREATED_)
        << Quon36::get_err_str(signal_result);
    std::vector<uint8_t> buf(c_max_reply, 0xEE);
    unsigned len = static_cast<unsigned>(buf.size());
    auto const t = Clock::now();
    int result = client.call.await_return(promise, buf.data(), &len, nullptr);
    EXPECT_LT(seconds_since(t), 1.0);
    // Either the reply that came, or the proxy's state; never anything else. The fixture's
    // shut-down then finds no message block left over.
    if (result == 0) {
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + std::min<std::size_t>(len, buf.size())), data);
    } else {
        EXPECT_EQ(result, Quon36::QUON_ERR_IS_NOT_CREATED_) << Quon36::get_err_str(result);
        EXPECT_EQ(len, c_max_reply);
    }
}

// ---------------------------------------------------------------------------------------------
// Cancels
// ---------------------------------------------------------------------------------------------

TEST_F(Proxy_call_signal_test, CancelsReachTheStubWithTheirReason) {
    Service service;
    Client client;
    ASSERT_TRUE(serve_and_connect(service, client, "canceller"));
    for (int reason : {0x1234, -77, static_cast<int>(0xC0000000u)}) {
        SCOPED_TRACE(reason);
        std::size_t calls = service.call.cancels.size(), signals = service.signal.cancels.size();
        client.call.cancel(reason);
        client.signal.cancel(reason);
        ASSERT_TRUE(service.call.cancels.wait_for(calls + 1)) << "on_call_cancel not run";
        ASSERT_TRUE(service.signal.cancels.wait_for(signals + 1)) << "on_signal_cancel not run";
        Seen c = service.call.cancels.items().back();
        Seen s = service.signal.cancels.items().back();
        EXPECT_EQ(c.code, reason);
        EXPECT_EQ(c.id, "canceller");
        EXPECT_EQ(s.code, reason);
        EXPECT_EQ(s.id, "canceller");
    }
    EXPECT_EQ(service.call.calls.size(), 0u) << "a cancel ran on_call";
    EXPECT_EQ(service.signal.signals.size(), 0u) << "a cancel ran on_signal";
    EXPECT_EQ(call_once(client.call, req('E')).result, 0);
}

// ---------------------------------------------------------------------------------------------
// Loss of the stub
// ---------------------------------------------------------------------------------------------

TEST_F(Proxy_call_signal_test, AStubLostEndsPendingAwaitsAndItsReturnReconnects) {
    Service service;
    Client client;
    // Endpoints are built before their stub and proxy start.
    Scripted_call second(service.base, "", c_call_id + 1);
    Recording_call second_call(client.base, c_call_id + 1);
    uint16_t port = start(service.base, "fickle");
    ASSERT_NE(port, 0);
    ASSERT_TRUE(connect(client.base, "loyal@fickle"));

    // Two awaits with a long budget, each held inside the on_call of its endpoint.
    constexpr double c_long = 60.0;
    auto pending = [&](Quon36::Proxy_call& call) {
        std::vector<uint8_t> data = req('B');
        Promise* promise = call.async_call(data.data(), 1, c_long);
        return std::async(std::launch::async, [&call, promise] {
            auto const t = Clock::now();
            Awaited a = await_call(call, promise);
            return std::make_pair(a.result, seconds_since(t));
        });
    };
    auto held = pending(client.call);
    auto held_too = pending(second_call);
    ASSERT_TRUE(service.call.entered.wait_for(1));
    ASSERT_TRUE(second.entered.wait_for(1));

    // The stop waits for the held on_calls, so it runs on a thread of its own.
    auto const lost_at = Clock::now();
    auto stopped = std::async(std::launch::async, [&service] { return service.base.stop(); });
    for (auto* f : {&held, &held_too}) {
        ASSERT_EQ(f->wait_for(std::chrono::seconds(5)), std::future_status::ready) << "an await outlived the link";
        auto got = f->get();
        EXPECT_EQ(got.first, Quon36::QUON_ERR_DISCONNECTED_TCP_) << Quon36::get_err_str(got.first);
        EXPECT_LT(got.second, 30.0);
    }
    EXPECT_LT(seconds_since(lost_at), 5.0) << "pending awaits ended late";
    EXPECT_TRUE(client.base.disconnects.wait_for(1)) << "on_disconnect not run";
    EXPECT_FALSE(client.base.is_connected());
    service.call.gate.open();
    second.gate.open();
    ASSERT_EQ(stopped.wait_for(c_deadline), std::future_status::ready);
    EXPECT_EQ(stopped.get(), 0);

    // Back on the same port: the proxy connects again by itself.
    unsigned short again = port;
    ASSERT_EQ(service.base.start("fickle", &again), 0);
    ASSERT_TRUE(client.base.connects.wait_for(2)) << "no second on_connect";
    EXPECT_TRUE(client.base.is_connected());
    std::vector<uint8_t> data = req('E', {9, 9});
    Awaited a = call_once(client.call, data);
    EXPECT_EQ(a.result, 0) << Quon36::get_err_str(a.result);
    EXPECT_EQ(a.data, data);
    EXPECT_EQ(client.base.disconnects.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Admission: no listener threads, the test dispatches, and at most one request may wait
// ---------------------------------------------------------------------------------------------

class Proxy_admission_test : public Proxy_call_signal_test {
protected:
    void SetUp() override {
        base_fds_ = open_descriptors();
        base_threads_ = baseline_threads();
        udp_port_ = unused_udp_port();
        ASSERT_NE(udp_port_, 0);
        Quon36::initialize(0, 1, 0, udp_port_);
        ASSERT_NE(Quon36::gp_processor, nullptr);
        driver_ = std::thread([this] { drive(); });
    }

    void TearDown() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
            pause_ = false;
        }
        changed_.notify_all();
        if (driver_.joinable()) driver_.join();
        Library_test::TearDown();
    }

    // True once the driver is out of dispatch_message and waits.
    bool pause() {
        std::unique_lock<std::mutex> lock(mutex_);
        pause_ = true;
        return changed_.wait_for(lock, c_deadline, [&] { return paused_; });
    }
    void resume() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pause_ = false;
        }
        changed_.notify_all();
    }

private:
    void drive() {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (pause_) {
                    paused_ = true;
                    changed_.notify_all();
                    changed_.wait(lock, [&] { return !pause_ || quit_; });
                    paused_ = false;
                }
                if (quit_) return;
            }
            Quon36::dispatch_message(0.02);
        }
    }

    std::thread driver_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool pause_ = false, paused_ = false, quit_ = false;
};

TEST_F(Proxy_admission_test, RequestsBeyondTheLimitAreAnsweredBusy) {
    Service service;
    Client client;
    ASSERT_TRUE(serve_and_connect(service, client, "crowd"));
    ASSERT_EQ(call_once(client.call, req('E')).result, 0);

    // Nothing is taken from the pipe: of six calls at most two can wait, the rest are refused
    // on arrival whatever else waits with them.
    ASSERT_TRUE(pause());
    std::vector<std::vector<uint8_t>> sent;
    std::vector<Promise*> promises;
    for (uint8_t i = 0; i < 6; ++i) {
        sent.push_back(req('E', {i}));
        promises.push_back(client.call.async_call(sent.back().data(), 2, 10.0));
    }
    uint16_t n = 0;
    std::vector<uint8_t> extra = req('E', {0x77});
    ASSERT_EQ(client.call.delegate_call(&n, extra.data(), 2, 10.0), 0);
    Promise* signalled = client.signal.async_signal(extra.data(), 2, 10.0);

    int const busy = Quon36::QUON_ERR_BUSY_;
    for (std::size_t i = 2; i < promises.size(); ++i) {
        auto const t = Clock::now();
        Awaited a = await_call(client.call, promises[i]);
        EXPECT_EQ(a.result, busy) << "call " << i << ": " << Quon36::get_err_str(a.result);
        EXPECT_LT(seconds_since(t), 5.0) << "call " << i << " was not refused on arrival";
    }
    EXPECT_EQ(client.signal.await_return(signalled, nullptr), busy);
    EXPECT_EQ(service.call.calls.size(), 1u);

    // Those admitted are answered once the pipe is served again, and so is the delegated return
    // (it reaches on_return through the pipe); the refused never ran.
    resume();
    ASSERT_TRUE(client.call.returns.wait_for(1)) << "the refused delegated call got no return";
    EXPECT_EQ(client.call.returns.items()[0].msg_num, n);
    EXPECT_EQ(client.call.returns.items()[0].result, busy);
    std::size_t admitted = 0;
    for (std::size_t i = 0; i < 2; ++i) {
        Awaited a = await_call(client.call, promises[i]);
        if (a.result == busy) continue;
        EXPECT_EQ(a.result, 0) << "call " << i << ": " << Quon36::get_err_str(a.result);
        EXPECT_EQ(a.data, sent[i]);
        ++admitted;
    }
    EXPECT_EQ(service.call.calls.size(), 1 + admitted);
    for (Call_seen const& c : service.call.calls.items()) EXPECT_LT(c.in.size() > 1 ? c.in[1] : 0, 2) << "a refused call ran";
    EXPECT_EQ(service.signal.signals.size(), 0u);
    EXPECT_EQ(call_once(client.call, req('E', {8})).result, 0) << "the limit still refuses an idle stub";
}

} // namespace
} // namespace proxy_call_signal_test
