// The library's proxy against a raw stub built from plain sockets: the stub's name is announced by
// a raw datagram, and every byte the proxy's link writes (set-up block, requests, acknowledgements,
// heartbeats) is read and checked by offset, as is what the proxy makes of raw answers.
#include "tests/SDK/Stub/stub_support.h"
#include "tests/support/raw_named.h"
#include "tests/support/raw_stub.h"
#include "tests/support/thread_state.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace proxy_conformance_test {
namespace {

using namespace stub_test;

// The call endpoint's id, which every frame of that endpoint carries in its code field: requests,
// returns, acknowledgements and cancels alike.
constexpr uint16_t c_call_id = 7;
// The signal endpoint's id, which takes the same place in the signal endpoint's frames as
// c_call_id does for calls.
constexpr uint16_t c_signal_id = 9;
// Types the shared harness has no name for.
constexpr uint8_t t_signal = 32, t_signal_error_return = 34, t_signal_cancel = 35, t_delegate_signal = 40,
                  t_delegate_signal_error_return = 42, t_call_cancel = 51, t_delegate_call = 56,
                  t_delegate_call_error_return = 58;

// A null pointer yields an empty vector whatever `n` is, so a recorded return can tell "no data"
// from "data of length zero" only through the separate null flag set beside it.
std::vector<uint8_t> bytes_of(void const* p, unsigned n) {
    auto const* b = static_cast<uint8_t const*>(p);
    return p == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(b, b + n);
}

// ---------------------------------------------------------------------------------------------
// The library's side
// ---------------------------------------------------------------------------------------------
class Watched_proxy : public Quon36::Proxy {
public:
    // Stops the link before the base destructor runs, so the overridden on_connect and
    // on_disconnect are not called on an object that is half destroyed.
    ~Watched_proxy() override { stop(); }
    void on_connect() override { connects.add(Clock::now()); }
    void on_disconnect() override { disconnects.add(Clock::now()); }
    // Each event's time is recorded, so tests can wait for a count with wait_for and measure when
    // a drop happened.
    Recorder<Clock::time_point> connects, disconnects;
};

// One on_return delivery as recorded. The signal endpoint has no data, so for signals data_null
// stays true and data stays empty.
struct Returned {
    uint16_t msg_num = 0;
    int result = 0;
    bool data_null = true;
    std::vector<uint8_t> data;
    double elapsed = -1;
};

class Recording_call : public Quon36::Proxy_call {
public:
    // Proxy is constructed here directly, so it must be a virtual base of Proxy_call. The
    // most-derived class builds it from `base`, and the endpoint gets the id c_call_id.
    explicit Recording_call(Quon36::Proxy const& base) : Quon36::Proxy(base), Quon36::Proxy_call(c_call_id, base) {}
    ~Recording_call() override { stop(); }
    void on_return(unsigned short msg_num, int result, void const* data, unsigned len, double elapsed) override {
        returns.add(Returned{msg_num, result, data == nullptr, bytes_of(data, len), elapsed});
    }
    Recorder<Returned> returns;
};

class Recording_signal : public Quon36::Proxy_signal {
public:
    // Built the same way as Recording_call, with the signal endpoint id.
    explicit Recording_signal(Quon36::Proxy const& base)
        : Quon36::Proxy(base), Quon36::Proxy_signal(c_signal_id, base) {}
    ~Recording_signal() override { stop(); }
    void on_return(unsigned short msg_num, int code, double elapsed) override {
        returns.add(Returned{msg_num, code, true, {}, elapsed});
    }
    Recorder<Returned> returns;
};

// The members are declared in this order on purpose: `base` is built before `call` and `signal`,
// which copy it, and it is destroyed after both.
struct Client {
    Client() : call(base), signal(base) {}
    Watched_proxy base;
    Recording_call call;
    Recording_signal signal;
};

// Standard output redirected to a file, read while the library writes to it.
class Stdout_capture {
public:
    // mkstemp replaces the X's with a unique name and opens the file. Unlinking the file at once
    // lets it vanish when the last descriptor closes. stdout is flushed before fd 1 is moved, so
    // text already buffered goes to the real output and not into the capture.
    Stdout_capture() {
        char path[] = "/tmp/proxy_conformance_XXXXXX";
        file_ = ::mkstemp(path);
        // If the file can't be made, saved_ stays -1, ok() reports false and nothing is
        // redirected.
        if (file_ < 0) return;
        ::unlink(path);
        std::fflush(stdout);
        saved_ = ::dup(1);
        ::dup2(file_, 1);
    }
    ~Stdout_capture() { restore(); }
    Stdout_capture(Stdout_capture const&) = delete;
    Stdout_capture& operator=(Stdout_capture const&) = delete;

    // Both descriptors must exist: the capture file, and the saved copy of the real output that
    // restore() puts back.
    bool ok() const { return file_ >= 0 && saved_ >= 0; }

    // Reads from offset 0 with pread, which leaves the file offset shared with fd 1 alone, so
    // later writes by the library still append at the end. It can be called again and again while
    // capturing, and each call returns everything written so far.
    std::string text() {
        std::fflush(stdout);
        std::string out;
        char buf[4096];
        off_t at = 0;
        for (;;) {
            ssize_t n = ::pread(file_, buf, sizeof buf, at);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        return out;
    }

    // Can be called more than once: the second call finds both descriptors at -1 and does nothing.
    // The destructor relies on this after an explicit restore().
    void restore() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            ::dup2(saved_, 1);
            ::close(saved_);
            saved_ = -1;
        }
        if (file_ >= 0) ::close(file_);
        file_ = -1;
    }

private:
    int file_ = -1;
    int saved_ = -1;
};

// Counts matches that don't overlap, because each search resumes after the previous match. For
// example, "aaaa" holds "aa" twice, not three times.
std::size_t occurrences(std::string const& text, std::string const& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The 20 header bytes but the type and the data size: what an acknowledgement repeats.
bool same_but_type_and_size(Head const& a, Head const& b) {
    // Compares byte 0 and bytes 2 through 15. It leaves out byte 1, the type, and bytes 16 through
    // 19, which hold the data size the acknowledgement sets to zero.
    return a[0] == b[0] && std::equal(a.begin() + 2, a.begin() + 16, b.begin() + 2);
}

// The request's header turned into an answer of `type`.
Frame_fields answer_to(Frame const& request, uint8_t type, int32_t error, std::vector<uint8_t> data) {
    // Gate port, timeout word, code and message number are copied from the request, so the proxy
    // can match the answer to its pending request. Type, error and data are the caller's.
    Frame_fields a;
    a.type = type;
    a.gate_port = request.gate_port();
    a.timeout = request.timeout_word();
    a.elapsed = 0x0040; // a little time spent at the stub
    a.code = request.code();
    a.msg_num = request.msg_num();
    a.error = error;
    a.data = std::move(data);
    return a;
}

class Proxy_conformance_test : public Library_test {
protected:
    using Raw_site = raw_wire::Raw_site;

    // Links `proxy` to a raw stub through the fixture's UDP port. The stub's name is announced by
    // a datagram, and `user` becomes the proxy end's id (checked in the first test).
    Raw_stub link(Raw_site& site, Watched_proxy& proxy, std::string const& user) {
        return raw_wire::link_raw_stub(site, proxy, user, udp_port_);
    }

    // The next frame, which must be a request as the proxy builds it.
    static std::optional<Frame> expect_request(Raw_stub& stub, uint8_t type, uint16_t code, uint16_t msg_num,
                                               uint16_t timeout_word, std::vector<uint8_t> const& data) {
        // Any missing frame stops here with a failure and nullopt, so the caller's ASSERT ends the
        // test. Every field is checked with EXPECT so that one wrong byte doesn't hide the others.
        auto f = stub.next();
        if (!f) {
            ADD_FAILURE() << "no request of type " << int(type);
            return std::nullopt;
        }
        EXPECT_EQ(f->head[0], 2) << "version";
        EXPECT_EQ(f->type(), type);
        EXPECT_EQ(f->gate_port(), c_raw_stub_gate) << "the link's gate port, as the stub's block gave it";
        EXPECT_EQ(f->timeout_word(), timeout_word);
        EXPECT_EQ(head_elapsed(f->head), 0) << "a fresh request has spent nothing";
        EXPECT_EQ(f->code(), code);
        EXPECT_EQ(f->msg_num(), msg_num);
        EXPECT_EQ(f->error(), 0);
        EXPECT_EQ(f->data_size(), data.size());
        EXPECT_EQ(f->data, data);
        return f;
    }
};

// ---------------------------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------------------------

TEST_F(Proxy_conformance_test, TheLinkIsSetUpWithBlocksAndKeptWithHeartbeats) {
    // The site name is the one the raw stub announces. Every test uses its own name, so the links
    // don't mix.
    Raw_site site("rawstub");
    Client client;
    Raw_stub stub = link(site, client.base, "tester");
    ASSERT_TRUE(stub.ok());
    // Waits until the proxy has handled the stub's set-up block. Before that, is_connected and
    // get_address have nothing to report.
    ASSERT_TRUE(client.base.connects.wait_for(1)) << "on_connect not run";
    EXPECT_TRUE(client.base.is_connected());

    Address local, remote;
    // local.id must be the user name passed to link(); local.port must be the gate port from the
    // stub's block. The remote end is the stub's listening socket on its host.
    ASSERT_EQ(client.base.get_address(&local, &remote), 0);
    EXPECT_EQ(local.port, c_raw_stub_gate) << "the proxy's end is the gate port the stub gave";
    ASSERT_NE(local.id, nullptr);
    EXPECT_STREQ(local.id, "tester");
    EXPECT_EQ(remote.ip, ip_of(c_stub_host));
    EXPECT_EQ(remote.port, site.listener.port());

    // The proxy's link beats about once a second; nothing else comes unasked.
    EXPECT_TRUE(stub.idle_for(std::chrono::milliseconds(2500)));
    // 2.5 s of quiet gives a link that beats about once a second at least one beat to send.
    EXPECT_GE(stub.beats_received(), 1u) << "no heartbeat from the proxy";
    EXPECT_TRUE(client.base.is_connected());
}

// ---------------------------------------------------------------------------------------------
// Requests, returns and acknowledgements
// ---------------------------------------------------------------------------------------------

enum class Form { async_call, delegate_call, async_signal, delegate_signal };

// One request and its answer. `request` and `answer` are frame types; `ack` is the type the proxy
// must send back, or 0 for error returns.
struct Exchange_row {
    char const* what;
    Form form;
    double budget;
    uint16_t word; // the budget as it travels: mantissa << 6 | exponent, value M/1024 * 2^(E-31)
    uint8_t request, answer;
    int32_t error;         // the answer's error field
    std::size_t reply;     // data bytes in the answer
    uint8_t ack;           // 0: none may come
};

TEST_F(Proxy_conformance_test, RequestsGoOutWholeAndReturnsAreAcknowledged) {
    Raw_site site("wire");
    Client client;
    Raw_stub stub = link(site, client.base, "exact");
    ASSERT_TRUE(stub.ok());
    ASSERT_TRUE(client.base.connects.wait_for(1));

    // Budgets as words, by the field's formula. For 2.5, 640<<6|33 gives 640/1024 * 2^2 = 2.5. For
    // 3600, 900<<6|43 gives 900/1024 * 2^12 = 3600. For 0.75, 768<<6|31 gives 768/1024 * 2^0.
    std::vector<Exchange_row> const rows = {
        {"awaited call", Form::async_call, 2.5, 640 << 6 | 33, type::call, type::call_return, 0, 24,
         type::call_return_ack},
        {"awaited call, error", Form::async_call, 10.0, 640 << 6 | 35, type::call, type::call_error_return, 0x1234567,
         0, 0},
        {"awaited call, empty reply", Form::async_call, 1.0, 512 << 6 | 32, type::call, type::call_return, 0, 0,
         type::call_return_ack},
        {"delegated call", Form::delegate_call, 3600.0, 900 << 6 | 43, t_delegate_call, type::delegate_call_return, 0,
         40, type::delegate_call_return_ack},
        {"delegated call, error", Form::delegate_call, 0.75, 768 << 6 | 31, t_delegate_call,
         t_delegate_call_error_return, -9, 0, 0},
        {"awaited signal", Form::async_signal, 2.5, 640 << 6 | 33, t_signal, type::signal_return, 0, 0,
         type::signal_return_ack},
        {"awaited signal, error", Form::async_signal, 2.5, 640 << 6 | 33, t_signal, t_signal_error_return, 77, 0, 0},
        {"delegated signal", Form::delegate_signal, 2.5, 640 << 6 | 33, t_delegate_signal,
         type::delegate_signal_return, 0, 0, type::delegate_signal_return_ack},
        {"delegated signal, error", Form::delegate_signal, 2.5, 640 << 6 | 33, t_delegate_signal,
         t_delegate_signal_error_return, 0x70000001, 0, 0},
    };
    // Counts requests across the call and the signal endpoint together, because the proxy numbers
    // them from one counter. Row i's request must carry i + 1.
    uint16_t number = 0; // one counter for every endpoint of the proxy
    std::size_t call_returns = 0, signal_returns = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Exchange_row const& row = rows[i];
        SCOPED_TRACE(row.what);
        // Payload sizes 5, 8, 11 and so on, seeded by the row, so every request's data differs
        // from the last.
        std::vector<uint8_t> data = pattern(5 + 3 * i, static_cast<uint32_t>(i));
        auto len = static_cast<unsigned>(data.size());
        Quon36::Promise* promise = nullptr;
        uint16_t delegated = 0;
        switch (row.form) {
        case Form::async_call: promise = client.call.async_call(data.data(), len, row.budget); break;
        case Form::async_signal: promise = client.signal.async_signal(data.data(), len, row.budget); break;
        case Form::delegate_call: ASSERT_EQ(client.call.delegate_call(&delegated, data.data(), len, row.budget), 0); break;
        case Form::delegate_signal:
            ASSERT_EQ(client.signal.delegate_signal(&delegated, data.data(), len, row.budget), 0);
            break;
        }
        ++number;
        // Only the delegated forms write `delegated`. For them, the number returned to the caller
        // must equal the number on the wire.
        if (delegated != 0) {
            EXPECT_EQ(delegated, number);
        }

        // The request is the next frame: no acknowledgement of an error return came before it.
        bool const is_call = row.form == Form::async_call || row.form == Form::delegate_call;
        auto request = expect_request(stub, row.request, is_call ? c_call_id : c_signal_id, number, row.word, data);
        ASSERT_TRUE(request.has_value());
        // The reply's seed is offset by 100 so that it can't equal the request's own pattern.
        std::vector<uint8_t> reply = pattern(row.reply, 100 + static_cast<uint32_t>(i));
        Frame_fields answer = answer_to(*request, row.answer, row.error, reply);
        ASSERT_TRUE(stub.send(answer));
        // Only successful returns are acknowledged. For error rows, the next frame the stub reads
        // must be the following row's request, which expect_request checks.
        if (row.ack != 0) {
            auto ack = stub.next();
            ASSERT_TRUE(ack.has_value()) << "no acknowledgement";
            EXPECT_EQ(ack->type(), row.ack);
            EXPECT_EQ(ack->data_size(), 0u);
            EXPECT_TRUE(ack->data.empty());
            EXPECT_TRUE(same_but_type_and_size(ack->head, make_frame(answer).head))
                << "an acknowledgement repeats the return's header";
        }

        switch (row.form) {
        case Form::async_call: {
            std::vector<uint8_t> buf(64, 0xEE);
            // `got` goes in as the buffer size, 64. On success it must come back as the reply's
            // length. On an error it must stay 64, and nothing is written.
            unsigned got = 64;
            double elapsed = -1;
            EXPECT_EQ(client.call.await_return(promise, buf.data(), &got, &elapsed), row.error);
            if (row.error == 0) {
                EXPECT_EQ(got, reply.size());
                EXPECT_TRUE(std::equal(reply.begin(), reply.end(), buf.begin()));
            } else {
                EXPECT_EQ(got, 64u);
            }
            EXPECT_GE(elapsed, 0.0);
            // The elapsed time reported can't reach the budget the request was sent with.
            EXPECT_LT(elapsed, row.budget);
            break;
        }
        case Form::async_signal: {
            double elapsed = -1;
            EXPECT_EQ(client.signal.await_return(promise, &elapsed), row.error);
            EXPECT_GE(elapsed, 0.0);
            break;
        }
        case Form::delegate_call: {
            // The count only grows, so each delegated row waits for exactly one more on_return
            // than before.
            ASSERT_TRUE(client.call.returns.wait_for(++call_returns)) << "on_return not run";
            Returned r = client.call.returns.items().back();
            EXPECT_EQ(r.msg_num, number);
            EXPECT_EQ(r.result, row.error);
            EXPECT_EQ(r.data, reply);
            // An empty reply must reach on_return as a null pointer; a non-empty one as a real
            // pointer.
            EXPECT_EQ(r.data_null, reply.empty());
            EXPECT_GE(r.elapsed, 0.0);
            break;
        }
        case Form::delegate_signal: {
            ASSERT_TRUE(client.signal.returns.wait_for(++signal_returns)) << "on_return not run";
            Returned r = client.signal.returns.items().back();
            EXPECT_EQ(r.msg_num, number);
            EXPECT_EQ(r.result, row.error);
            EXPECT_GE(r.elapsed, 0.0);
            break;
        }
        }
    }
    // The last error return is followed by nothing either.
    EXPECT_TRUE(stub.idle_for(std::chrono::milliseconds(300)));
    // Awaited forms must not reach on_return, so the record holds only the delegated answers
    // counted above.
    EXPECT_EQ(client.call.returns.size(), call_returns);
    EXPECT_EQ(client.signal.returns.size(), signal_returns);
    EXPECT_TRUE(client.base.is_connected());
}

// Answers to delegated requests reach on_return whatever budget they carry back: the application
// waits for them, and a dropped one would be lost without a word.
TEST_F(Proxy_conformance_test, DelegatedAnswersWithASpentBudgetAreStillDelivered) {
    Raw_site site("spent");
    Client client;
    Raw_stub stub = link(site, client.base, "patient");
    ASSERT_TRUE(stub.ok());
    ASSERT_TRUE(client.base.connects.wait_for(1));

    struct Row {
        char const* what;
        bool call;
        uint8_t answer;
        int32_t error;
        std::size_t reply;
        uint8_t ack;
    };
    // The same four delegated outcomes as before. This time each answer comes back with its
    // timeout word at zero and a larger elapsed field.
    std::vector<Row> const rows = {
        {"delegated call", true, type::delegate_call_return, 0, 12, type::delegate_call_return_ack},
        {"delegated call, error", true, t_delegate_call_error_return, -9, 0, 0},
        {"delegated signal", false, type::delegate_signal_return, 0, 0, type::delegate_signal_return_ack},
        {"delegated signal, error", false, t_delegate_signal_error_return, 0x70000001, 0, 0},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Row const& row = rows[i];
        SCOPED_TRACE(row.what);
        std::vector<uint8_t> data = pattern(7, static_cast<uint32_t>(i));
        uint16_t n = 0;
        // Data of 7 bytes and a 2-second budget. `n` receives the number that the matching
        // on_return must carry.
        if (row.call)
            ASSERT_EQ(client.call.delegate_call(&n, data.data(), 7, 2.0), 0);
        else
            ASSERT_EQ(client.signal.delegate_signal(&n, data.data(), 7, 2.0), 0);
        auto request = stub.next();
        ASSERT_TRUE(request.has_value()) << "no request";
        EXPECT_EQ(request->type(), row.call ? t_delegate_call : t_delegate_signal);
        std::vector<uint8_t> reply = pattern(row.reply, 50 + static_cast<uint32_t>(i));
        Frame_fields answer = answer_to(*request, row.answer, row.error, reply);
        // The stub sets these after answer_to, so only the budget and the elapsed fields differ
        // from an ordinary answer.
        answer.timeout = 0; // nothing left of the budget
        answer.elapsed = 0x00C0;
        ASSERT_TRUE(stub.send(answer));
        if (row.ack != 0) {
            auto ack = stub.next();
            ASSERT_TRUE(ack.has_value()) << "no acknowledgement";
            EXPECT_EQ(ack->type(), row.ack);
        }
        auto& returns = row.call ? client.call.returns : client.signal.returns;
        // The search is by number, not by the last entry, so the wait succeeds as soon as this
        // answer's delivery is recorded. The checks after it then read the last entry.
        ASSERT_TRUE(eventually([&] {
            for (Returned const& r : returns.items())
                if (r.msg_num == n) return true;
            return false;
        })) << "on_return not run for an answer with a spent budget";
        Returned r = returns.items().back();
        EXPECT_EQ(r.msg_num, n);
        EXPECT_EQ(r.result, row.error);
        EXPECT_EQ(r.data, reply);
    }
    EXPECT_TRUE(client.base.is_connected());
}

// A proxy torn down while its requests wait: an await after the teardown returns the loss at
// once, not at the end of the budget. The raw stub keeps its end of the link open, so the
// teardown alone ends the requests.
TEST_F(Proxy_conformance_test, AnAwaitAfterItsProxyWasTornDownReturnsTheLossAtOnce) {
    Raw_site site("left");
    Client client;
    Raw_stub stub = link(site, client.base, "leaver");
    ASSERT_TRUE(stub.ok());
    ASSERT_TRUE(client.base.connects.wait_for(1));
    // From here the stub sends no heartbeats.
    stub.beating = false;

    std::vector<uint8_t> data = pattern(9, 4);
    // Both budgets are 60 s, far beyond the 5-second bound below, so an await that waited out its
    // budget would fail that check.
    Quon36::Promise* call = client.call.async_call(data.data(), 9, 60.0);
    Quon36::Promise* signal = client.signal.async_signal(data.data(), 9, 60.0);
    ASSERT_TRUE(stub.next().has_value()) << "the call never left";
    ASSERT_TRUE(stub.next().has_value()) << "the signal never left";
    // The proxy is stopped while both requests are still unanswered. The stub has answered
    // neither.
    ASSERT_EQ(client.base.stop(), 0);

    auto const t = Clock::now();
    std::vector<uint8_t> buf(64, 0xEE);
    unsigned len = 64;
    double elapsed = -1;
    // After the teardown, both awaits must return the disconnect code, and the call must leave the
    // buffer length at 64.
    EXPECT_EQ(client.call.await_return(call, buf.data(), &len, &elapsed), Quon36::QUON_ERR_DISCONNECTED_TCP_);
    EXPECT_EQ(len, 64u) << "nothing is written for a request that got no reply";
    EXPECT_GE(elapsed, 0.0);
    EXPECT_EQ(client.signal.await_return(signal, &elapsed), Quon36::QUON_ERR_DISCONNECTED_TCP_);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t).count(), 5.0) << "the awaits waited for their budget";
    EXPECT_TRUE(stub.peer().wait_closed()) << "the teardown left the link open";
}

// Returns that arrive in one read complete every await asleep on them, more awaits than one read
// pass keeps wakes for included, and none waits for its budget.
TEST_F(Proxy_conformance_test, ReturnsReadTogetherWakeEveryAwaitAsleepOnThem) {
    Raw_site site("together");
    Client client;
    Raw_stub stub = link(site, client.base, "many");
    ASSERT_TRUE(stub.ok());
    ASSERT_TRUE(client.base.connects.wait_for(1));

    // 40 awaits, each with a 60-second budget. Each must be woken well inside a quarter of it (15
    // s) once its return has come.
    constexpr int c_calls = 40;
    constexpr double c_budget = 60.0;
    std::vector<Quon36::Promise*> promises;
    for (int i = 0; i < c_calls; ++i) {
        std::vector<uint8_t> data = pattern(8, static_cast<uint32_t>(i));
        promises.push_back(client.call.async_call(data.data(), 8, c_budget));
        ASSERT_NE(promises.back(), nullptr);
    }
    std::vector<Frame> requests;
    for (int i = 0; i < c_calls; ++i) {
        auto f = stub.next();
        ASSERT_TRUE(f.has_value()) << "request " << i << " never left";
        requests.push_back(*f);
    }

    // Atomic because the checking lambda reads these while the await threads write them. A value
    // of 0 means the thread hasn't started yet.
    std::atomic<long> tids[c_calls];
    std::vector<int> results(c_calls, -1);
    std::vector<std::vector<uint8_t>> replies(c_calls);
    std::vector<double> waited(c_calls, -1);
    std::vector<std::thread> awaits;
    for (int i = 0; i < c_calls; ++i) {
        tids[i] = 0;
        awaits.emplace_back([&, i] {
            tids[i] = test_support::this_tid();
            std::vector<uint8_t> buf(64, 0);
            unsigned len = 64;
            double elapsed = -1;
            auto t = Clock::now();
            results[i] = client.call.await_return(promises[i], buf.data(), &len, &elapsed);
            waited[i] = std::chrono::duration<double>(Clock::now() - t).count();
            // The buffer is cut to the reply's length on success and emptied on failure, so the
            // comparison below fails for any await that got an error.
            buf.resize(results[i] == 0 ? len : 0);
            replies[i] = buf;
        });
    }
    // Every await asleep before the first return comes: each is owed a wake.
    EXPECT_TRUE(eventually([&] {
        for (auto const& tid : tids)
            if (tid == 0 || !test_support::sleeping(tid)) return false;
        return true;
    }));
    // Each reply's pattern is seeded by its request's number, so every await can be checked
    // against its own request.
    std::vector<uint8_t> all;
    for (Frame const& request : requests) {
        std::vector<uint8_t> one = make_frame(answer_to(request, type::call_return, 0, pattern(4, request.msg_num()))).bytes();
        all.insert(all.end(), one.begin(), one.end());
    }
    // All 40 returns go out in one write, so the proxy may read them together rather than one per
    // read.
    ASSERT_TRUE(stub.peer().send_bytes(all)) << "the returns could not be written in one piece";
    for (std::thread& t : awaits) t.join();
    for (int i = 0; i < c_calls; ++i) {
        EXPECT_EQ(results[i], 0) << "await " << i;
        EXPECT_EQ(replies[i], pattern(4, requests[i].msg_num())) << "await " << i;
        EXPECT_LT(waited[i], c_budget / 4) << "await " << i << " was never woken and waited for its budget";
    }
}

// A stub that answers calls at once, so that the calling thread's awaits read the link
// themselves, until a call carrying `c_flood_mark` comes: from then on it answers nothing and
// floods the link with returns nobody awaits, as fast as the socket takes them (reading what the
// proxy sends back between chunks), until the link ends or the test stops it.
class Flooding_stub {
public:
    // A 4-byte payload equal to this value starts the flood. The warm-up calls carry 8 bytes, so
    // they never match.
    static constexpr uint32_t c_flood_mark = 0xF100D0F1;

    // The 3000 returns carry message numbers 40000 through 42999, which this proxy's short tests
    // never reach. The chunk is complete before the thread starts, so run() reads it without a
    // lock.
    explicit Flooding_stub(Raw_stub& stub) : stub_(stub) {
        // Made beforehand: the flood must begin while the awaiting thread still reads.
        for (int i = 0; i < 3000; ++i) {
            Frame_fields a;
            a.type = type::call_return;
            a.gate_port = c_raw_stub_gate;
            a.timeout = 0x4321;
            a.code = c_call_id;
            a.msg_num = static_cast<uint16_t>(40000 + i);
            std::vector<uint8_t> one = make_frame(a).bytes();
            chunk_.insert(chunk_.end(), one.begin(), one.end());
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Flooding_stub() { stop(); }
    void stop() {
        // shutdown is needed only while flooding: the thread may then be blocked in a send.
        // Otherwise its 50-millisecond polling sees stopping_ by itself.
        stopping_ = true;
        // A flood may be waiting for room in the proxy's socket: the link's end stops it.
        if (flooding_) ::shutdown(stub_.peer().fd(), SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }
    // True once more than 1 MiB (1u << 20 = 1048576 bytes) of unawaited returns has been written.
    bool flooding() const { return flooded_bytes_.load() > (1u << 20); }

private:
    void run() {
        while (!stopping_ && stub_.ok()) {
            if (flooding_) {
                if (!flood_once()) return;
                continue;
            }
            // A 50-millisecond wait, so that stopping_ is looked at again even when nothing comes.
            // Heartbeats, acknowledgements and cancels are skipped, and only calls are answered.
            auto f = stub_.next(Clock::now() + std::chrono::milliseconds(50));
            if (!f || f->type() != type::call) continue;
            uint32_t mark = 0;
            // Any payload that isn't exactly 4 bytes leaves `mark` at 0 and gets an echo of its
            // own data.
            if (f->data.size() == sizeof mark) std::memcpy(&mark, f->data.data(), sizeof mark);
            if (mark == c_flood_mark) {
                flooding_ = true;
                if (!flood_once()) return;
                continue;
            }
            // Answered at once, with the request's data as the reply.
            stub_.send(answer_to(*f, type::call_return, 0, f->data));
        }
    }
    // One chunk of returns whose numbers no request has, then whatever came back.
    bool flood_once() {
        // A send that fails or misses its deadline ends the thread: the link has closed or was
        // shut down by stop().
        if (!stub_.peer().send_bytes(chunk_.data(), chunk_.size(), Clock::now() + c_deadline)) return false;
        flooded_bytes_ += chunk_.size();
        // What the proxy sent back meanwhile (a cancel for each return).
        char junk[65536];
        // Draining without blocking keeps the proxy's cancels from filling the stub's receive
        // buffer, which could stall the proxy's writes back.
        while (::recv(stub_.peer().fd(), junk, sizeof junk, MSG_DONTWAIT) > 0) {
        }
        return true;
    }

    Raw_stub& stub_;
    std::atomic<bool> stopping_{false}, flooding_{false};
    std::atomic<std::size_t> flooded_bytes_{0};
    std::vector<uint8_t> chunk_;
    std::thread thread_;
};

// Calls answered at once, so that this thread's awaits read the link; false if one failed.
bool warm_awaits(Recording_call& call) {
    // Twenty calls, each answered at once by the stub, with a 5-second budget each. A null elapsed
    // pointer is allowed and skips that output.
    for (int i = 0; i < 20; ++i) {
        std::vector<uint8_t> data = pattern(8, static_cast<uint32_t>(i));
        std::vector<uint8_t> buf(16);
        unsigned len = 16;
        if (call.await_return(call.async_call(data.data(), 8, 5.0), buf.data(), &len, nullptr) != 0)
            return false;
    }
    return true;
}

// A thread awaiting its reply reads its link itself; a peer flooding that link faster than it
// reads must not keep the await past its time-out, nor a shut-down waiting behind it.
TEST_F(Proxy_conformance_test, AnAwaitReadingAFloodedLinkEndsAtItsTimeOut) {
    Raw_site site("flooded");
    Client client;
    Raw_stub stub = link(site, client.base, "flooded");
    ASSERT_TRUE(stub.ok());
    ASSERT_TRUE(client.base.connects.wait_for(1));
    Flooding_stub flood(stub);
    // Warm-up runs on this same thread, which then issues the flooding call.
    ASSERT_TRUE(warm_awaits(client.call));

    uint32_t mark = Flooding_stub::c_flood_mark;
    auto const t = Clock::now();
    uint32_t back = 0;
    unsigned len = sizeof back;
    // Budget 0.3 s. The stub answers this call with the flood, never with a return, so only the
    // local timeout can end the await.
    int result =
        client.call.await_return(client.call.async_call(&mark, sizeof mark, 0.3), &back, &len, nullptr);
    double waited = std::chrono::duration<double>(Clock::now() - t).count();
    EXPECT_EQ(result, Quon36::QUON_ERR_LOCAL_TIMEOUT_);
    // The flood goes on until the test stops it: an await held by it would wait for that.
    EXPECT_LT(waited, 5.0) << "the await kept reading the flood past its time-out of 0.3 s";
    // This shows that the await did face a flood and didn't just time out on a quiet link.
    EXPECT_TRUE(eventually([&] { return flood.flooding(); })) << "the stub never flooded the link";
    flood.stop();
}

TEST_F(Proxy_conformance_test, AShutDownEndsAnAwaitReadingAFloodedLinkAtOnce) {
    Raw_site site("drowned");
    Client client;
    Raw_stub stub = link(site, client.base, "drowned");
    ASSERT_TRUE(stub.ok());
    ASSERT_TRUE(client.base.connects.wait_for(1));
    Flooding_stub flood(stub);
    std::atomic<int> result{-1};
    std::atomic<bool> warmed{false};
    // The await runs on its own thread so that the main thread can finalize the library while it
    // is still reading the flood.
    std::thread awaiting([&] {
        warmed = warm_awaits(client.call);
        uint32_t mark = Flooding_stub::c_flood_mark;
        uint32_t back = 0;
        unsigned len = sizeof back;
        result =
            client.call.await_return(client.call.async_call(&mark, sizeof mark, 60.0), &back, &len, nullptr);
    });
    ASSERT_TRUE(eventually([&] { return flood.flooding(); })) << "the stub never flooded the link";
    auto const t = Clock::now();
    // finalize is called while the await still has most of its 60-second budget left. It must
    // return quickly and end the await with the shutdown code.
    Quon36::finalize();
    double took = std::chrono::duration<double>(Clock::now() - t).count();
    awaiting.join();
    EXPECT_TRUE(warmed.load());
    EXPECT_LT(took, 5.0) << "the shut-down waited for the flood";
    // Read after join, so the thread's store to `result` is complete.
    EXPECT_EQ(result.load(), Quon36::QUON_ERR_SHUTDOWN_);
    flood.stop();
}

// ---------------------------------------------------------------------------------------------
// Frames a proxy never expects
// ---------------------------------------------------------------------------------------------

TEST_F(Proxy_conformance_test, ARequestSentToTheProxyIsReportedAndTheLinkGoesOn) {
    Raw_site site("odd");
    Client client;
    Raw_stub stub = link(site, client.base, "receiver");
    ASSERT_TRUE(stub.ok());
    ASSERT_TRUE(client.base.connects.wait_for(1));

    // The exact text the library prints for each unexpected frame. It must appear once for every
    // frame sent.
    std::string const report = "ASSERT Failed: pkt_->header.type == EMsg::ctrl, src/Quon/SDK/Proxy/_Proxy(484)";
    Stdout_capture out;
    ASSERT_TRUE(out.ok());
    // Requests of the stub's side, for endpoint ids the proxy has.
    uint8_t const unexpected[] = {type::call, t_delegate_call, t_signal, t_delegate_signal};
    for (uint8_t t : unexpected) {
        Frame_fields f;
        f.type = t;
        f.gate_port = c_raw_stub_gate;
        f.code = t == type::call || t == t_delegate_call ? c_call_id : c_signal_id;
        f.msg_num = 0x0101;
        f.data = pattern(6, t);
        ASSERT_TRUE(stub.send(f));
    }
    // The raw stub keeps beating while it waits, and nothing may come back for those frames.
    auto const report_by = Clock::now() + c_deadline;
    bool reported = false;
    // Captured output is polled every 20 ms until all four reports appear or the deadline passes.
    // Each idle_for also asserts that the proxy sends nothing back meanwhile.
    while (!(reported = occurrences(out.text(), report) >= std::size(unexpected)) && Clock::now() < report_by)
        ASSERT_TRUE(stub.idle_for(std::chrono::milliseconds(20)));
    // The text is read before restore(), which closes the capture file.
    std::string said = out.text();
    out.restore();
    EXPECT_TRUE(reported) << "printed: " << said;
    EXPECT_EQ(occurrences(said, report), std::size(unexpected)) << said;

    // Nothing went back for them, and the link carries a call as before.
    std::vector<uint8_t> data = pattern(9, 1);
    Quon36::Promise* promise = client.call.async_call(data.data(), 9, 2.5);
    // No request has left this proxy yet, so this one is number 1. Its word 640<<6|33 is the
    // 2.5-second budget.
    auto request = expect_request(stub, type::call, c_call_id, 1, 640 << 6 | 33, data);
    ASSERT_TRUE(request.has_value());
    ASSERT_TRUE(stub.send(answer_to(*request, type::call_return, 0, {4, 5, 6})));
    std::vector<uint8_t> buf(8);
    unsigned len = 8;
    EXPECT_EQ(client.call.await_return(promise, buf.data(), &len, nullptr), 0);
    // Three bytes came back, so the reported length shrinks from 8 to 3.
    EXPECT_EQ(len, 3u);
    // The acknowledgement is read only after the await returns. It is still the next frame the
    // stub holds.
    auto ack = stub.next();
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->type(), type::call_return_ack);
    EXPECT_TRUE(client.base.is_connected());
    EXPECT_EQ(client.base.disconnects.size(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Cancels, sent by the application or by the proxy for returns nobody awaits
// ---------------------------------------------------------------------------------------------

TEST_F(Proxy_conformance_test, CancelsGoOutForTheApplicationAndForAbandonedReturns) {
    Raw_site site("cancels");
    Client client;
    Raw_stub stub = link(site, client.base, "abandoner");
    ASSERT_TRUE(stub.ok());
    ASSERT_TRUE(client.base.connects.wait_for(1));

    // The application's cancels: no number, the reason as the error, a budget that never ends.
    client.call.cancel(0x2468);
    client.signal.cancel(-5);
    struct Expected_cancel {
        uint8_t type;
        uint16_t code;
        int32_t reason;
    };
    for (Expected_cancel const e : {Expected_cancel{t_call_cancel, c_call_id, 0x2468},
                                    Expected_cancel{t_signal_cancel, c_signal_id, -5}}) {
        auto f = stub.next();
        ASSERT_TRUE(f.has_value()) << "no cancel of type " << int(e.type);
        EXPECT_EQ(f->type(), e.type);
        EXPECT_EQ(f->gate_port(), c_raw_stub_gate);
        EXPECT_EQ(f->timeout_word(), c_word_infinite);
        EXPECT_EQ(f->code(), e.code);
        EXPECT_EQ(f->msg_num(), 0);
        EXPECT_EQ(f->error(), e.reason);
        EXPECT_EQ(f->data_size(), 0u);
    }

    // Returns that find nobody waiting: a call's given up by its await, and numbers never used.
    // Each is acknowledged, then cancelled back with the remote time-out; error returns get
    // neither.
    std::vector<uint8_t> data = pattern(4, 2);
    std::vector<uint8_t> buf(16);
    unsigned len = 16;
    // Budget 0.25 s, which travels as 512<<6|30 = 512/1024 * 2^-1. The await gives up locally, so
    // the answer sent later finds nobody waiting.
    Quon36::Promise* promise = client.call.async_call(data.data(), 4, 0.25);
    auto request = expect_request(stub, type::call, c_call_id, 1, 512 << 6 | 30, data);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(client.call.await_return(promise, buf.data(), &len, nullptr), Quon36::QUON_ERR_LOCAL_TIMEOUT_);

    struct Abandoned {
        char const* what;
        Frame_fields answer;
        uint8_t ack, cancel; // 0: none
    };
    // Returns for numbers no request used (0x7777 through 0x777A), each with the one-second
    // timeout word.
    auto unasked = [](uint8_t type, uint16_t code, uint16_t msg_num, std::vector<uint8_t> d) {
        Frame_fields f;
        f.type = type;
        f.gate_port = c_raw_stub_gate;
        f.timeout = c_word_1s;
        f.code = code;
        f.msg_num = msg_num;
        f.data = std::move(d);
        return f;
    };
    // The first row's return matches a real request whose await has already given up. The others
    // match no request at all.
    std::vector<Abandoned> const rows = {
        {"late call return", answer_to(*request, type::call_return, 0, {1, 2, 3}), type::call_return_ack,
         t_call_cancel},
        {"call return never asked for", unasked(type::call_return, c_call_id, 0x7777, {9}), type::call_return_ack,
         t_call_cancel},
        {"signal return never asked for", unasked(type::signal_return, c_signal_id, 0x7778, {}),
         type::signal_return_ack, t_signal_cancel},
        {"call error return never asked for", unasked(type::call_error_return, c_call_id, 0x7779, {}), 0, 0},
        {"signal error return never asked for", unasked(t_signal_error_return, c_signal_id, 0x777A, {}), 0, 0},
    };
    for (Abandoned const& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(stub.send(row.answer));
        if (row.ack != 0) {
            auto ack = stub.next();
            ASSERT_TRUE(ack.has_value()) << "no acknowledgement";
            EXPECT_EQ(ack->type(), row.ack);
            EXPECT_TRUE(same_but_type_and_size(ack->head, make_frame(row.answer).head));
        }
        // The cancel echoes the return's code and number with the infinite timeout word, the
        // remote-timeout error and no data.
        if (row.cancel != 0) {
            auto cancel = stub.next();
            ASSERT_TRUE(cancel.has_value()) << "no cancel";
            EXPECT_EQ(cancel->type(), row.cancel);
            EXPECT_EQ(cancel->gate_port(), c_raw_stub_gate);
            EXPECT_EQ(cancel->timeout_word(), c_word_infinite);
            EXPECT_EQ(cancel->code(), row.answer.code);
            EXPECT_EQ(cancel->msg_num(), row.answer.msg_num);
            EXPECT_EQ(cancel->error(), Quon36::QUON_ERR_REMOTE_TIMEOUT_);
            EXPECT_EQ(cancel->data_size(), 0u);
        }
    }
    // Neither error return may bring an acknowledgement or a cancel.
    EXPECT_TRUE(stub.idle_for(std::chrono::milliseconds(300)));
    EXPECT_TRUE(client.base.is_connected());
}

// ---------------------------------------------------------------------------------------------
// The idle limit
// ---------------------------------------------------------------------------------------------

TEST_F(Proxy_conformance_test, AStubThatBeatsIsKeptAndASilentOneIsDropped) {
    Raw_site beating_site("beating"), silent_site("silent");
    Client beating_client, silent_client;
    Raw_stub beating = link(beating_site, beating_client.base, "kept");
    ASSERT_TRUE(beating.ok());
    Raw_stub silent = link(silent_site, silent_client.base, "dropped");
    ASSERT_TRUE(silent.ok());
    // The time is taken right after linking, so the measured drop time counts from the silent
    // stub's last frame.
    auto const silent_since = Clock::now(); // its block was the last it sent
    // From here the stub sends no heartbeats.
    silent.beating = false;
    ASSERT_TRUE(beating_client.base.connects.wait_for(1));
    ASSERT_TRUE(silent_client.base.connects.wait_for(1));

    // The beating stub keeps its link past the point where the silent one's is dropped.
    auto const until = Clock::now() + std::chrono::seconds(12);
    // Up to 12 seconds. Each 100-millisecond idle_for also asserts that the beating stub gets
    // nothing unasked.
    while (Clock::now() < until && silent_client.base.disconnects.size() == 0)
        ASSERT_TRUE(beating.idle_for(std::chrono::milliseconds(100)));
    ASSERT_EQ(silent_client.base.disconnects.size(), 1u) << "a silent link was never dropped";
    double const dropped_after =
        std::chrono::duration<double>(silent_client.base.disconnects.items()[0] - silent_since).count();
    // The drop must come after 7 seconds of silence and before 12.
    EXPECT_GE(dropped_after, 7.0) << "dropped before the idle limit";
    EXPECT_LT(dropped_after, 12.0);
    EXPECT_TRUE(silent.peer().wait_closed()) << "the dropped link was not closed";

    ASSERT_TRUE(beating.idle_for(std::chrono::seconds(1)));
    EXPECT_TRUE(beating_client.base.is_connected());
    EXPECT_EQ(beating_client.base.disconnects.size(), 0u);
    // By now the link has run for more than 7 seconds. At about one beat a second, that means 5 or
    // more beats.
    EXPECT_GE(beating.beats_received(), 5u) << "the proxy's link beats about once a second";

    // And it still carries requests.
    double elapsed = -1;
    // A signal with no data. It is this proxy's first request, so it carries number 1 and the
    // 2.5-second word.
    Quon36::Promise* promise = beating_client.signal.async_signal(nullptr, 0, 2.5);
    auto request = expect_request(beating, t_signal, c_signal_id, 1, 640 << 6 | 33, {});
    ASSERT_TRUE(request.has_value());
    ASSERT_TRUE(beating.send(answer_to(*request, type::signal_return, 0, {})));
    EXPECT_EQ(beating_client.signal.await_return(promise, &elapsed), 0);
}

} // namespace
} // namespace proxy_conformance_test
