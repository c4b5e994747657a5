// Callbacks and signalbacks a stub makes of its connected proxies, seen from raw proxies: the bytes
// of requests, cancels and acknowledgements, what awaits and on_return make of the answers, proxies
// named by address or by their announced name, and awaits whose proxy or stub goes away.
#include "tests/SDK/Stub/stub_support.h"

#include <cfloat>
#include <cstring>
#include <future>

namespace stub_test {
namespace {

using Quon36::Promise;

// The code the callback endpoint is built with; every request it sends carries this value in the
// header's code field, which is how the exchange test tells a callback request from a signalback
// request on the wire.
constexpr uint16_t c_callback_id = 0x0321;
// The signalback endpoint's code, kept distinct from the callback's so that requests, cancels and
// answers of the two endpoints can be told apart by their code field alone.
constexpr uint16_t c_signalback_id = 0x0654;
// The exchange test expects this budget to travel as c_word_infinite, and the loss tests use it
// with DBL_MAX as the two ways to ask for an await that only a loss can end.
constexpr double c_no_budget = 4294967295.0; // what callers pass for no time-out

// Copies the `n` bytes behind `p` into an owned vector, so an answer's data stays readable after
// on_return has returned; a null pointer gives an empty vector whatever `n` says.
std::vector<uint8_t> bytes_of(void const* p, unsigned n) {
    auto const* b = static_cast<uint8_t const*>(p);
    return p == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(b, b + n);
}

// Wall-clock seconds from `t` to now, as a double; the tests use it to bound how quickly an await
// returns or how long a budget really lasted.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---------------------------------------------------------------------------------------------
// The stub's side: a base stub that records its proxies, a callback and a signalback endpoint
// attached to it that record their delegated answers
// ---------------------------------------------------------------------------------------------
class Asking_stub : public Quon36::Stub {
public:
    // stop runs in the destructor's body, before the recorders below are destroyed, so no connect
    // or disconnect notice is recorded into a member that is already gone.
    ~Asking_stub() override { stop(); }
    // The raw address goes into `kept` before the readable form goes into `connects`, so once
    // serve sees a connect, the address the kept-address test reads is already there.
    void on_connect(Address proxy) override {
        kept.add(proxy);
        connects.add(seen(proxy));
    }
    // Only the readable form is kept; the kept-address test waits on this recorder to know the
    // first proxy's loss has been handled before it connects a successor.
    void on_disconnect(Address proxy) override { disconnects.add(seen(proxy)); }
    Recorder<Seen> connects, disconnects;
    // The addresses on_connect gave, as an application keeps them for later.
    Recorder<Address> kept;
};

// One on_return call of either endpoint, flattened so the test thread can check it later: the
// sender as a readable Seen, the code, and the data copied out of the call.
struct Answer_seen {
    uint16_t msg_num = 0;
    Seen from;
    int code = 0;
    // Kept apart from `data` because an empty vector cannot show whether the library passed a null
    // pointer or an empty buffer; the exchange test expects null exactly when the reply had no
    // bytes.
    bool data_null = true;
    std::vector<uint8_t> data;
    // -1 marks a field never filled; every check of a delivered answer expects zero or more.
    double elapsed = -1;
};

// A callback endpoint attached to an existing stub under a given id; each delegated callback
// answer that reaches on_return is appended to `answers`.
class Recording_callback : public Quon36::Stub_callback {
public:
    Recording_callback(Quon36::Stub const& base, uint16_t id)
        : Quon36::Stub(base), Quon36::Stub_callback(id, base) {}
    // Stops this endpoint before `answers` is destroyed, for the same reason as the base stub's
    // destructor.
    ~Recording_callback() override { stop(); }
    void on_return(unsigned short msg_num, Address from, int code, void const* data, unsigned len,
                   double elapsed) override {
        // `data == nullptr` is taken before bytes_of runs, so a null pointer with any length is
        // recorded as null data and no bytes.
        answers.add(Answer_seen{msg_num, seen(from), code, data == nullptr, bytes_of(data, len), elapsed});
    }
    Recorder<Answer_seen> answers;
};

// The signalback counterpart: its answers carry only a code, so each record has null data and no
// bytes.
class Recording_signalback : public Quon36::Stub_signalback {
public:
    Recording_signalback(Quon36::Stub const& base, uint16_t id)
        : Quon36::Stub(base), Quon36::Stub_signalback(id, base) {}
    ~Recording_signalback() override { stop(); }
    void on_return(unsigned short msg_num, Address from, int code, double elapsed) override {
        // A signalback answer has no data, so data_null is always true here and data always empty.
        answers.add(Answer_seen{msg_num, seen(from), code, true, {}, elapsed});
    }
    Recorder<Answer_seen> answers;
};

// Endpoints go before the base stub they are attached to.
struct Asker {
    // `base` is declared first, so it is built before the two endpoints that are handed it and
    // destroyed after them; swapping the declarations would give the endpoints a stub not yet
    // constructed.
    Asker() : callback(base, c_callback_id), signalback(base, c_signalback_id) {}
    Asking_stub base;
    Recording_callback callback;
    Recording_signalback signalback;
};

// The 20 header bytes but the type and the data size: what an acknowledgement repeats.
bool same_but_type_and_size(Head const& a, Head const& b) {
    // Byte 0 is compared, byte 1 (the type) is skipped, bytes 2 to 15 are compared, and the last
    // four bytes, the data size, are left out.
    return a[0] == b[0] && std::equal(a.begin() + 2, a.begin() + 16, b.begin() + 2);
}

// The fixture for every test here; start, Raw_client, c_deadline and the frame helpers come from
// Library_test and the support header.
class Stub_callback_test : public Library_test {
protected:
    // Starts the asker and connects a raw proxy announcing `name`; `*to` receives the proxy's
    // address as on_connect gave it.
    Raw_client serve(Asker& asker, std::string const& name, Address* to, char const* stub_name = "asker") {
        // A port of 0 means the stub did not start; the connect below would then fail too and the
        // caller's ASSERT on ok() stops the test.
        uint16_t port = start(asker.base, stub_name);
        EXPECT_NE(port, 0);
        Raw_client client = Raw_client::connect(port, name);
        EXPECT_TRUE(client.ok());
        // serve reads only the first connect, so it is meant to be called once per asker; a second
        // proxy has to be connected by hand, as the announced-name test does.
        if (!asker.base.connects.wait_for(1)) {
            ADD_FAILURE() << "no on_connect for " << name;
            return client;
        }
        Seen s = asker.base.connects.items().front();
        EXPECT_EQ(s.id, name);
        // Matching the client's local port shows the address on_connect gave is the proxy's end of
        // the link, which is what requests must be sent to.
        EXPECT_EQ(s.port, client.local_port());
        *to = Address(s.ip, s.port);
        return client;
    }

    // Reads until `n` acknowledgements have come in; false at the deadline.
    static bool wait_for_acks(Raw_client& client, std::size_t n) {
        // Each pass reads for up to 20 ms; the loop gives up early only when that read was not
        // quiet and the link has ended, otherwise it runs until the count is reached or the
        // deadline passes.
        auto deadline = Clock::now() + c_deadline;
        while (client.acks().size() < n && Clock::now() < deadline)
            if (!client.quiet_for(20ms) && client.ended()) return false;
        return client.acks().size() >= n;
    }

    // The next frame, which must be a request of the stub as the library builds it.
    static std::optional<Frame> expect_request(Raw_client& client, uint8_t type, uint16_t code, uint16_t msg_num,
                                               uint16_t timeout_word, std::vector<uint8_t> const& data) {
        // expect_request reports its own failure and returns nullopt, so callers need only ASSERT
        // on has_value to stop the row.
        auto f = client.next();
        if (!f) {
            ADD_FAILURE() << "no request of type " << int(type);
            return std::nullopt;
        }
        // Byte 0 of every frame the stub sends must be 2; same_but_type_and_size also compares it
        // in acknowledgements.
        EXPECT_EQ(f->head[0], 2) << "version";
        EXPECT_EQ(f->type(), type);
        EXPECT_EQ(f->gate_port(), 0) << "messages to a proxy carry no gate port";
        EXPECT_EQ(f->timeout_word(), timeout_word);
        // The elapsed field of a request the stub has just built must be zero; only answers carry
        // spent time.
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
// Requests, answers and acknowledgements on the wire
// ---------------------------------------------------------------------------------------------

enum class Form { async_callback, delegate_callback, async_signalback, delegate_signalback, sync_signalback };

// One request and answer of the exchange test: how the stub asks, with what budget and wire word,
// what the raw proxy answers and which acknowledgement, if any, must follow.
struct Exchange_row {
    char const* what;
    Form form;
    double budget;
    uint16_t word; // the budget as it travels: mantissa << 6 | exponent, value M/1024 * 2^(E-31)
    uint8_t request;
    int32_t error;     // the raw proxy's answer: 0 for the return, else the error return's code
    std::size_t reply; // data bytes in the answer
    uint8_t ack;       // 0: none may come
};

TEST_F(Stub_callback_test, RequestsGoOutWholeAndAnswersAreAcknowledgedAndDelivered) {
    Asker asker;
    Address to;
    Raw_client client = serve(asker, "answering", &to);
    ASSERT_TRUE(client.ok());

    // Worked budgets through the word's formula: 640 << 6 | 33 is 640/1024 times 2^2, which is
    // 2.5; 640 << 6 | 35 is 0.625 times 16, which is 10; 900 << 6 | 43 is 900/1024 times 2^12,
    // which is 3600; 768 << 6 | 31 is 0.75 times 2^0; 512 << 6 | 32 is 0.5 times 2, which is 1.0.
    std::vector<Exchange_row> const rows = {
        {"awaited callback", Form::async_callback, 2.5, 640 << 6 | 33, type::callback, 0, 24,
         type::callback_return_ack},
        {"awaited callback, error", Form::async_callback, 10.0, 640 << 6 | 35, type::callback, 0x1234567, 0, 0},
        {"awaited callback, empty reply", Form::async_callback, 1.0, 512 << 6 | 32, type::callback, 0, 0,
         type::callback_return_ack},
        {"awaited callback, no budget", Form::async_callback, c_no_budget, c_word_infinite, type::callback, 0, 3,
         type::callback_return_ack},
        {"delegated callback", Form::delegate_callback, 3600.0, 900 << 6 | 43, type::delegate_callback, 0, 40,
         type::delegate_callback_return_ack},
        {"delegated callback, error", Form::delegate_callback, 0.75, 768 << 6 | 31, type::delegate_callback, -9, 0,
         0},
        {"awaited signalback", Form::async_signalback, 2.5, 640 << 6 | 33, type::signalback, 0, 0,
         type::signalback_return_ack},
        {"awaited signalback, error", Form::async_signalback, 2.5, 640 << 6 | 33, type::signalback, 77, 0, 0},
        {"synchronous signalback", Form::sync_signalback, 2.5, 640 << 6 | 33, type::signalback, 0, 0,
         type::signalback_return_ack},
        {"synchronous signalback, error", Form::sync_signalback, 2.5, 640 << 6 | 33, type::signalback, -5, 0, 0},
        {"delegated signalback", Form::delegate_signalback, 2.5, 640 << 6 | 33, type::delegate_signalback, 0, 0,
         type::delegate_signalback_return_ack},
        {"delegated signalback, error", Form::delegate_signalback, 2.5, 640 << 6 | 33, type::delegate_signalback,
         0x70000001, 0, 0},
    };
    uint16_t number = 0; // one counter for every endpoint of the stub
    std::size_t callback_answers = 0, signalback_answers = 0, acks = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Exchange_row const& row = rows[i];
        SCOPED_TRACE(row.what);
        // Row i sends 5 + 3i bytes seeded with i, so row 0 sends 5 bytes and row 11 sends 38, and
        // no two requests carry the same data.
        std::vector<uint8_t> data = pattern(5 + 3 * i, static_cast<uint32_t>(i));
        auto len = static_cast<unsigned>(data.size());
        Promise* promise = nullptr;
        // The blocking signalback must run on another thread, since this thread has to read its
        // request and answer it before the call can return.
        std::future<int> sync;
        double sync_elapsed = -1;
        uint16_t delegated = 0;
        switch (row.form) {
        case Form::async_callback: promise = asker.callback.async_callback(to, data.data(), len, row.budget); break;
        case Form::async_signalback:
            promise = asker.signalback.async_signalback(to, data.data(), len, row.budget);
            break;
        case Form::sync_signalback:
            sync = std::async(std::launch::async, [&] {
                return asker.signalback.signalback(to, data.data(), len, row.budget, &sync_elapsed);
            });
            break;
        case Form::delegate_callback:
            ASSERT_EQ(asker.callback.delegate_callback(&delegated, to, data.data(), len, row.budget), 0);
            break;
        case Form::delegate_signalback:
            ASSERT_EQ(asker.signalback.delegate_signalback(&delegated, to, data.data(), len, row.budget), 0);
            break;
        }
        // The counter rises once per request, whichever endpoint sent it, so rows 1 to 12 expect
        // message numbers 1 to 12 on the wire; a delegated form must also report that number back.
        ++number;
        if (delegated != 0) {
            EXPECT_EQ(delegated, number);
        }

        // The callback rows go out under the callback endpoint's code and every other row under
        // the signalback's; expect_request checks the code field against this choice.
        bool const is_callback = row.form == Form::async_callback || row.form == Form::delegate_callback;
        auto request =
            expect_request(client, row.request, is_callback ? c_callback_id : c_signalback_id, number, row.word, data);
        ASSERT_TRUE(request.has_value());
        // The reply's seed starts at 100 so a reply can never be mistaken for the request data of
        // the same row.
        std::vector<uint8_t> reply = pattern(row.reply, 100 + static_cast<uint32_t>(i));
        // A non-zero row.error makes the raw proxy send an error return carrying that code instead
        // of a return with the reply.
        ASSERT_TRUE(client.answer(*request, row.error, reply));
        if (row.ack != 0) {
            // `acks` counts across rows, so each acknowledged row waits for one more than the rows
            // before it brought in.
            ASSERT_TRUE(wait_for_acks(client, ++acks)) << "no acknowledgement";
            Frame const& ack = client.acks().back();
            EXPECT_EQ(ack.type(), row.ack);
            EXPECT_EQ(ack.data_size(), 0u);
            EXPECT_TRUE(ack.data.empty());
            // The expected header is rebuilt from the request as the proxy answered it: the same
            // code, number, budget word and elapsed, with the client's own gate port, which the
            // acknowledgement must repeat.
            Frame_fields sent;
            sent.type = request->type();
            sent.gate_port = client.gate_port();
            sent.timeout = request->timeout_word();
            sent.elapsed = head_elapsed(request->head);
            sent.code = request->code();
            sent.msg_num = request->msg_num();
            EXPECT_TRUE(same_but_type_and_size(ack.head, make_frame(sent).head))
                << "an acknowledgement repeats the return's header";
        }

        switch (row.form) {
        case Form::async_callback: {
            // Filled with 0xEE so any byte the await writes, or fails to write, shows in the
            // comparison.
            std::vector<uint8_t> buf(64, 0xEE);
            // On entry the capacity of `buf`; on a return it must come back as the reply's size,
            // here 24, 0 or 3 bytes.
            unsigned got = 64;
            double elapsed = -1;
            EXPECT_EQ(asker.callback.await_return(promise, buf.data(), &got, &elapsed), row.error);
            if (row.error == 0) {
                EXPECT_EQ(got, reply.size());
                EXPECT_TRUE(std::equal(reply.begin(), reply.end(), buf.begin()));
            } else {
                EXPECT_EQ(got, 64u) << "an error return leaves *out_len alone";
                EXPECT_EQ(buf, std::vector<uint8_t>(64, 0xEE));
            }
            EXPECT_GE(elapsed, 0.0);
            // A loose bound: the proxy answered at once, so even the 10 s and unbounded rows must
            // report well under 5 s spent.
            EXPECT_LT(elapsed, 5.0);
            break;
        }
        case Form::async_signalback: {
            double elapsed = -1;
            EXPECT_EQ(asker.signalback.await_return(promise, &elapsed), row.error);
            EXPECT_GE(elapsed, 0.0);
            break;
        }
        case Form::sync_signalback:
            ASSERT_EQ(sync.wait_for(c_deadline), std::future_status::ready);
            // The future's value is the code the blocking signalback returned: 0 for the return,
            // or the error row's code.
            EXPECT_EQ(sync.get(), row.error);
            EXPECT_GE(sync_elapsed, 0.0);
            // The answer came before the budget ran out, so the reported time must be below the
            // 2.5 s budget.
            EXPECT_LT(sync_elapsed, row.budget);
            break;
        case Form::delegate_callback: {
            // The recorder only grows, so each delegated callback row waits for one more answer
            // than the rows before it produced.
            ASSERT_TRUE(asker.callback.answers.wait_for(++callback_answers)) << "on_return not run";
            Answer_seen a = asker.callback.answers.items().back();
            EXPECT_EQ(a.msg_num, number);
            EXPECT_EQ(a.code, row.error);
            EXPECT_EQ(a.data, reply);
            // A reply with bytes arrives as non-null data; an empty one, as in the error row,
            // arrives as a null pointer.
            EXPECT_EQ(a.data_null, reply.empty());
            EXPECT_EQ(a.from.id, "answering");
            // The sender is the raw proxy's end of the link, the same port serve matched
            // on_connect against.
            EXPECT_EQ(a.from.port, client.local_port());
            EXPECT_GE(a.elapsed, 0.0);
            break;
        }
        case Form::delegate_signalback: {
            ASSERT_TRUE(asker.signalback.answers.wait_for(++signalback_answers)) << "on_return not run";
            Answer_seen a = asker.signalback.answers.items().back();
            // The message number on_return reports is the one delegate_signalback wrote into
            // `delegated` for this row.
            EXPECT_EQ(a.msg_num, number);
            EXPECT_EQ(a.code, row.error);
            EXPECT_EQ(a.from.id, "answering");
            EXPECT_GE(a.elapsed, 0.0);
            break;
        }
        }
    }
    // Error returns are acknowledged by nobody, and nothing else came.
    EXPECT_TRUE(client.quiet_for(300ms));
    // The final counts show no acknowledgement went out for any of the error rows and no endpoint
    // ran on_return more often than its delegated rows asked for.
    EXPECT_EQ(client.acks().size(), acks);
    EXPECT_TRUE(client.skipped().empty());
    EXPECT_EQ(asker.callback.answers.size(), callback_answers);
    EXPECT_EQ(asker.signalback.answers.size(), signalback_answers);
}

// A delegated answer with a spent budget still reaches on_return: the application waits for it.
TEST_F(Stub_callback_test, DelegatedAnswersWithASpentBudgetAreStillDelivered) {
    Asker asker;
    Address to;
    Raw_client client = serve(asker, "slow", &to);
    ASSERT_TRUE(client.ok());
    uint16_t n = 0;
    std::vector<uint8_t> data = pattern(4);
    // A half-second budget; the answer below is sent by hand so its elapsed field is not zero.
    ASSERT_EQ(asker.callback.delegate_callback(&n, to, data.data(), 4, 0.5), 0);
    auto request = client.next();
    ASSERT_TRUE(request.has_value());
    Frame_fields a;
    // Built field by field rather than with answer(), so the timeout and elapsed fields carry the
    // values chosen here.
    a.type = type::delegate_callback_return;
    a.timeout = 0;
    a.elapsed = 0x00C0;
    a.code = c_callback_id;
    a.msg_num = n;
    a.data = pattern(6, 1);
    ASSERT_TRUE(client.send(a));
    // on_return runs for this answer even though its budget is spent.
    ASSERT_TRUE(asker.callback.answers.wait_for(1));
    EXPECT_EQ(asker.callback.answers.items()[0].msg_num, n);
    EXPECT_EQ(asker.callback.answers.items()[0].data, pattern(6, 1));
}

// ---------------------------------------------------------------------------------------------
// The await
// ---------------------------------------------------------------------------------------------

struct Buffer_row {
    // One await of a stored reply: what the proxy answered, what the caller passes for buffer and
    // length, and what the await must return and leave in them.
    char const* what;
    int32_t error;     // the proxy's answer
    std::size_t reply; // its data size
    bool buffer;       // false: a null buffer
    bool length;       // false: a null length
    // The capacity the await is told about, which can be smaller than the 32 bytes really there:
    // the first row claims only 4.
    unsigned len_in;   // *out_len on entry
    int result;
    // For the first row, 10: a reply that does not fit still reports its size, so the caller
    // learns how large a buffer it needs.
    unsigned len_out;
    bool copied; // the reply is in the buffer; otherwise the buffer is untouched
};

TEST_F(Stub_callback_test, AwaitWritesTheReplyOnlyWhereItFitsAndTakesAStoredReplyAtOnce) {
    Asker asker;
    Address to;
    Raw_client client = serve(asker, "buffered", &to);
    ASSERT_TRUE(client.ok());
    int const boundout = Quon36::QUON_ERR_BOUNDOUT_BUFFER_;
    // Worked row: a 10-byte reply against a claimed 4-byte buffer gives boundout, sets the length
    // to 10 and leaves all 32 bytes 0xEE; with a claimed 10 or 32 it returns 0 and copies the 10
    // bytes.
    std::vector<Buffer_row> const rows = {
        {"reply larger than the buffer", 0, 10, true, true, 4, boundout, 10, false},
        {"reply exactly the buffer", 0, 10, true, true, 10, 0, 10, true},
        {"reply smaller than the buffer", 0, 10, true, true, 32, 0, 10, true},
        {"zero-length reply", 0, 0, true, true, 32, 0, 0, false},
        {"zero-length reply, no buffer", 0, 0, false, true, 32, 0, 0, false},
        {"error return 7", 7, 0, true, true, 32, 7, 32, false},
        {"error return 7 carrying bytes", 7, 5, true, true, 32, 7, 32, false},
        {"no buffer for data", 0, 10, false, true, 32, boundout, 32, false},
        {"no length for data", 0, 10, true, false, 0, boundout, 0, false},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Buffer_row const& row = rows[i];
        SCOPED_TRACE(row.what);
        std::vector<uint8_t> data = pattern(3, static_cast<uint32_t>(i));
        // A budget of 0: only a reply stored before the await can be returned.
        Promise* p = asker.callback.async_callback(to, data.data(), 3, 0.0);
        ASSERT_NE(p, nullptr);
        // A null record means the request was never registered; the promise's key then holds the
        // error, printed here.
        ASSERT_NE(p->record, nullptr) << Quon36::get_err_str(p->key.error);
        auto request = client.next();
        ASSERT_TRUE(request.has_value());
        // A budget of 0 travels as the word 0, unlike the no-budget word of the exchange test.
        EXPECT_EQ(request->timeout_word(), 0);
        std::vector<uint8_t> reply = pattern(row.reply, 50 + static_cast<uint32_t>(i));
        ASSERT_TRUE(client.answer(*request, row.error, reply));
        // The await must find the reply already stored, so this waits for the record to reach the
        // completed state before awaiting.
        ASSERT_TRUE(eventually([&] { return p->record->state.load() == Quon36::Return_record::c_completed; })) << "the reply was never stored";

        std::vector<uint8_t> buf(32, 0xEE);
        unsigned len = row.len_in;
        auto const t = Clock::now();
        int result =
            asker.callback.await_return(p, row.buffer ? buf.data() : nullptr, row.length ? &len : nullptr, nullptr);
        EXPECT_EQ(result, row.result) << Quon36::get_err_str(result);
        // A stored reply is returned without waiting, so every row must take well under a second.
        EXPECT_LT(seconds_since(t), 1.0);
        if (row.length) {
            EXPECT_EQ(len, row.len_out);
        }
        std::vector<uint8_t> expect(32, 0xEE);
        // Only the rows that copy expect the reply at the front of the buffer; the rest of the 32
        // bytes stay 0xEE in every row.
        if (row.copied) std::copy(reply.begin(), reply.end(), expect.begin());
        EXPECT_EQ(buf, expect);
    }
    // Every promise was consumed with its reply: nothing stays registered, and no late-reply
    // notice went back.
    EXPECT_EQ(Quon36::gp_processor->replies.size(), 0u);
    EXPECT_TRUE(client.quiet_for(200ms));
}

TEST_F(Stub_callback_test, AZeroBudgetEndsAtOnceAndALateAnswerIsCancelledAtItsProxy) {
    Asker asker;
    Address to;
    Raw_client client = serve(asker, "late", &to);
    ASSERT_TRUE(client.ok());
    int const local_timeout = Quon36::QUON_ERR_LOCAL_TIMEOUT_;
    std::vector<uint8_t> data = pattern(2);

    auto t = Clock::now();
    std::vector<uint8_t> buf(8, 0xEE);
    unsigned len = 8;
    double elapsed = -1;
    // The proxy has not answered yet when the await starts, so a budget of 0 can only end in the
    // local time-out.
    EXPECT_EQ(asker.callback.await_return(asker.callback.async_callback(to, data.data(), 2, 0.0), buf.data(), &len,
                                          &elapsed),
              local_timeout);
    // A time-out leaves the caller's length as it was.
    EXPECT_EQ(len, 8u);
    EXPECT_GE(elapsed, 0.0);
    // The blocking signalback with a budget of 0 gives up just the same, without waiting for the
    // proxy.
    EXPECT_EQ(asker.signalback.signalback(to, data.data(), 2, 0.0, &elapsed), local_timeout);
    EXPECT_LT(seconds_since(t), 1.0);

    // The proxy answers both after the waits gave up: each answer gets its cancel back.
    struct Late {
        uint8_t request, cancel;
        uint16_t code;
    };
    std::vector<Late> const lates = {Late{type::callback, type::callback_cancel, c_callback_id},
                                     Late{type::signalback, type::signalback_cancel, c_signalback_id}};
    std::vector<Frame> requests;
    // Both requests were sent before either wait ended, so both are read before any answer is
    // given.
    for (Late const& l : lates) {
        auto request = client.next();
        ASSERT_TRUE(request.has_value());
        ASSERT_EQ(request->type(), l.request);
        requests.push_back(*request);
    }
    for (std::size_t i = 0; i < lates.size(); ++i) {
        Late const& l = lates[i];
        Frame const& request = requests[i];
        // The callback is answered with three bytes and the signalback with none, as a signalback
        // return carries no data.
        ASSERT_TRUE(client.answer(request, 0, l.request == type::callback ? pattern(3) : std::vector<uint8_t>{}));
        auto cancel = client.next();
        ASSERT_TRUE(cancel.has_value()) << "no cancel for the late answer";
        EXPECT_EQ(cancel->type(), l.cancel);
        EXPECT_EQ(cancel->code(), l.code);
        EXPECT_EQ(cancel->msg_num(), request.msg_num());
        // The cancel for a late answer carries the remote time-out code, the same message number
        // and code as the request, no data and the no-budget word.
        EXPECT_EQ(cancel->error(), Quon36::QUON_ERR_REMOTE_TIMEOUT_);
        EXPECT_EQ(cancel->timeout_word(), c_word_infinite);
        EXPECT_EQ(cancel->data_size(), 0u);
    }
    // A real budget that passes without an answer ends in the local time-out too.
    t = Clock::now();
    // A 0.3 s budget with no answer at all: the call must wait about that long and then report the
    // local time-out.
    EXPECT_EQ(asker.signalback.signalback(to, data.data(), 2, 0.3, nullptr), local_timeout);
    // The lower bound leaves 50 ms of slack for timer rounding; the upper bound only catches a
    // wait that ignores its budget.
    EXPECT_GE(seconds_since(t), 0.25);
    EXPECT_LT(seconds_since(t), 5.0);
}

// ---------------------------------------------------------------------------------------------
// Naming the proxy
// ---------------------------------------------------------------------------------------------

TEST_F(Stub_callback_test, EveryFormReachesAProxyByItsAnnouncedName) {
    Asker asker;
    Address first_at, second_at;
    Raw_client first = serve(asker, "first", &first_at);
    ASSERT_TRUE(first.ok());
    uint16_t port = 0;
    {
        // serve returned only the client, so the stub's own port is read back to connect the
        // second proxy.
        Address self;
        ASSERT_EQ(asker.base.get_address(&self), 0);
        port = self.port;
    }
    Raw_client second = Raw_client::connect(port, "second");
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(asker.base.connects.wait_for(2));
    // No ip and no port: only the name picks the proxy, and it must be the second one, not the
    // first that serve connected.
    Address const by_name(0, 0, "second");
    std::vector<uint8_t> data = pattern(4, 9);

    uint16_t n = 0;
    ASSERT_EQ(asker.callback.delegate_callback(&n, by_name, data.data(), 4, 5.0), 0);
    auto f = second.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->type(), type::delegate_callback);
    // One byte of reply; only the sender's name and the message number are checked for it.
    ASSERT_TRUE(second.answer(*f, 0, {7}));
    ASSERT_TRUE(asker.callback.answers.wait_for(1));
    EXPECT_EQ(asker.callback.answers.items()[0].msg_num, n);
    EXPECT_EQ(asker.callback.answers.items()[0].from.id, "second");

    Promise* p = asker.callback.async_callback(by_name, data.data(), 4, 5.0);
    f = second.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->type(), type::callback);
    ASSERT_TRUE(second.answer(*f, 0, {1, 2}));
    std::vector<uint8_t> buf(8);
    unsigned len = 8;
    // The two-byte reply fits the eight-byte buffer, so the await returns 0 with the length set to
    // 2.
    EXPECT_EQ(asker.callback.await_return(p, buf.data(), &len, nullptr), 0);
    EXPECT_EQ(len, 2u);

    ASSERT_EQ(asker.signalback.delegate_signalback(&n, by_name, data.data(), 4, 5.0), 0);
    f = second.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->type(), type::delegate_signalback);
    // The proxy answers with the error code 3, which on_return reports as the answer's code.
    ASSERT_TRUE(second.answer(*f, 3));
    ASSERT_TRUE(asker.signalback.answers.wait_for(1));
    EXPECT_EQ(asker.signalback.answers.items()[0].code, 3);

    p = asker.signalback.async_signalback(by_name, data.data(), 4, 5.0);
    // A null record would mean the name was not resolved when the request was made.
    ASSERT_NE(p->record, nullptr) << "the name was not looked up: " << Quon36::get_err_str(p->key.error);
    f = second.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->type(), type::signalback);
    ASSERT_TRUE(second.answer(*f, 4));
    EXPECT_EQ(asker.signalback.await_return(p, nullptr), 4);

    auto sync = std::async(std::launch::async,
                           [&] { return asker.signalback.signalback(by_name, data.data(), 4, 5.0, nullptr); });
    f = second.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->type(), type::signalback);
    ASSERT_TRUE(second.answer(*f, 5));
    ASSERT_EQ(sync.wait_for(c_deadline), std::future_status::ready);
    EXPECT_EQ(sync.get(), 5);

    // Cancels by name go to the named proxy, in the order they were made, each with its own error
    // value.
    asker.callback.cancel(by_name, 11);
    asker.signalback.cancel(by_name, 12);
    for (uint8_t t : {type::callback_cancel, type::signalback_cancel}) {
        f = second.next();
        ASSERT_TRUE(f.has_value()) << "no cancel of type " << int(t);
        EXPECT_EQ(f->type(), t);
        EXPECT_EQ(f->error(), t == type::callback_cancel ? 11 : 12);
    }
    // The other proxy heard nothing of it.
    EXPECT_TRUE(first.quiet_for(200ms));
    EXPECT_TRUE(second.quiet_for(50ms));
}

// An address kept from on_connect, id and all, reaches its proxy by every form for as long as
// that proxy stays connected; once it has gone the address is refused, even while another proxy
// is connected under the same name, and its id is never read (a freed copy would be).
TEST_F(Stub_callback_test, AnAddressKeptFromOnConnectServesWhileItsProxyStaysConnected) {
    // Longer than a string keeps in place, so a copy of it lives on the heap.
    std::string const name = "a proxy whose name does not fit a small string";
    Asker asker;
    Address unused;
    Raw_client first = serve(asker, name, &unused);
    ASSERT_TRUE(first.ok());
    // `kept` holds the raw address from on_connect, id included, which is the form this test
    // relies on.
    ASSERT_TRUE(asker.base.kept.wait_for(1));
    Address const kept = asker.base.kept.items()[0];
    std::vector<uint8_t> data = pattern(4, 3);

    uint16_t n = 0;
    ASSERT_EQ(asker.callback.delegate_callback(&n, kept, data.data(), 4, 5.0), 0);
    auto f = first.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->type(), type::delegate_callback);
    ASSERT_TRUE(first.answer(*f, 0, {5}));
    ASSERT_TRUE(asker.callback.answers.wait_for(1));
    EXPECT_EQ(asker.callback.answers.items()[0].msg_num, n);

    Promise* p = asker.signalback.async_signalback(kept, data.data(), 4, 5.0);
    ASSERT_NE(p->record, nullptr) << Quon36::get_err_str(p->key.error);
    f = first.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->type(), type::signalback);
    ASSERT_TRUE(first.answer(*f, 6));
    EXPECT_EQ(asker.signalback.await_return(p, nullptr), 6);

    // Cancel reports nothing to the caller, so the frame's error value is the only sign it reached
    // the kept address.
    asker.callback.cancel(kept, 9);
    f = first.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->error(), 9) << "the cancel went to the kept address";

    first.close();
    // Waiting for on_disconnect makes sure the first proxy's loss has been handled before a
    // successor appears.
    ASSERT_TRUE(asker.base.disconnects.wait_for(1));
    Address self;
    ASSERT_EQ(asker.base.get_address(&self), 0);
    // The successor under the same name: a notice of one stub runs after the loss before it.
    Raw_client second = Raw_client::connect(self.port, name);
    ASSERT_TRUE(second.ok());
    // The second kept address means the successor is connected under the same name before the
    // stale address is tried.
    ASSERT_TRUE(asker.base.kept.wait_for(2));

    // Each form refuses the stale address with object_is_not_exist, even though a proxy of that
    // name is connected.
    EXPECT_EQ(asker.callback.delegate_callback(&n, kept, data.data(), 4, 5.0), err::object_is_not_exist);
    p = asker.signalback.async_signalback(kept, data.data(), 4, 5.0);
    // The refused async form still gives a promise, with a null record, and awaiting it returns
    // the same error.
    EXPECT_EQ(p->record, nullptr);
    EXPECT_EQ(asker.signalback.await_return(p, nullptr), err::object_is_not_exist);
    EXPECT_EQ(asker.signalback.signalback(kept, data.data(), 4, 5.0, nullptr), err::object_is_not_exist);
    // A refused cancel sends nothing either; the checks on the successor below would see its frame
    // first otherwise.
    asker.callback.cancel(kept, 9);

    // The successor's own address and the name itself reach it; nothing went there before.
    Address const successor = asker.base.kept.items()[1];
    // The successor's own address from on_connect reaches it, and the first frame it ever gets is
    // this request.
    ASSERT_EQ(asker.callback.delegate_callback(&n, successor, data.data(), 4, 5.0), 0);
    f = second.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->type(), type::delegate_callback) << "the refused requests sent nothing";
    EXPECT_EQ(f->msg_num(), n);
    // The name alone, with no ip or port, also resolves to the successor now that the first proxy
    // is gone.
    Address const by_name(0, 0, name.c_str());
    ASSERT_EQ(asker.callback.delegate_callback(&n, by_name, data.data(), 4, 5.0), 0);
    f = second.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->msg_num(), n);
}

TEST_F(Stub_callback_test, AnUnknownNameIsReportedByEveryFormAndNothingIsSent) {
    Asker asker;
    Address to;
    Raw_client client = serve(asker, "known", &to);
    ASSERT_TRUE(client.ok());
    int const missing = Quon36::QUON_ERR_OBJECT_IS_NOT_EXIST_;
    Address const nobody(to.ip, to.port, "nobody"); // the name wins over the address
    std::vector<uint8_t> data = pattern(4);
    // A value the call must not overwrite: a refused delegate leaves the caller's message number
    // as it was.
    uint16_t n = 0xABCD;

    EXPECT_EQ(asker.callback.delegate_callback(&n, nobody, data.data(), 4, 5.0), missing);
    EXPECT_EQ(n, 0xABCD);
    EXPECT_EQ(asker.signalback.delegate_signalback(&n, nobody, data.data(), 4, 5.0), missing);
    std::vector<uint8_t> buf(8, 0xEE);
    unsigned len = 8;
    EXPECT_EQ(asker.callback.await_return(asker.callback.async_callback(nobody, data.data(), 4, 5.0), buf.data(),
                                          &len, nullptr),
              missing);
    // The refused await leaves the caller's length untouched, just as a time-out does.
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(asker.signalback.await_return(asker.signalback.async_signalback(nobody, data.data(), 4, 5.0), nullptr),
              missing);
    EXPECT_EQ(asker.signalback.signalback(nobody, data.data(), 4, 5.0, nullptr), missing);
    // Cancels to an unknown name report nothing to the caller; the quiet check below shows they
    // sent nothing too.
    asker.callback.cancel(nobody, 1);
    asker.signalback.cancel(nobody, 2);
    EXPECT_TRUE(client.quiet_for(300ms)) << "something went out for an unknown name";
    // The refused async forms left no reply registered with the processor.
    EXPECT_EQ(Quon36::gp_processor->replies.size(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Arguments and states that send nothing
// ---------------------------------------------------------------------------------------------

TEST_F(Stub_callback_test, ANullMessageNumberIsRefusedAndNullDataSendsNoData) {
    Asker asker;
    Address to;
    Raw_client client = serve(asker, "strict", &to);
    ASSERT_TRUE(client.ok());
    std::vector<uint8_t> data = pattern(4);
    int const refused = Quon36::QUON_ERR_OBJECT_IS_NOT_EXIST_;
    // A null pointer for the message number is refused with the same code as an unknown proxy,
    // before anything is sent.
    EXPECT_EQ(asker.callback.delegate_callback(nullptr, to, data.data(), 4, 5.0), refused);
    EXPECT_EQ(asker.signalback.delegate_signalback(nullptr, to, data.data(), 4, 5.0), refused);
    EXPECT_TRUE(client.quiet_for(200ms)) << "a request without a number to report went out";

    // Null data with a length, and data with length 0: no data on the wire.
    uint16_t n = 0;
    // Null data with a non-zero length sends a request with a data size of 0.
    ASSERT_EQ(asker.callback.delegate_callback(&n, to, nullptr, 4, 5.0), 0);
    auto f = client.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->msg_num(), n);
    EXPECT_EQ(f->data_size(), 0u);
    // Valid data with a length of 0 also sends no data bytes.
    ASSERT_EQ(asker.signalback.delegate_signalback(&n, to, data.data(), 0, 5.0), 0);
    f = client.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->msg_num(), n);
    EXPECT_EQ(f->data_size(), 0u);
}

TEST_F(Stub_callback_test, CancelsCarryTheirCodeAndAStoppedStubSendsNothing) {
    Asker asker;
    Address to;
    Raw_client client = serve(asker, "cancelled", &to);
    ASSERT_TRUE(client.ok());

    // Cancels without a preceding request: each must still go out with its endpoint's code,
    // message number 0 and the given error value.
    asker.callback.cancel(to, 3);
    asker.signalback.cancel(to, -7);
    struct Row {
        uint8_t type;
        uint16_t code;
        int32_t error;
    };
    // The two cancels arrive in the order they were made, callback first.
    for (Row const& r : {Row{type::callback_cancel, c_callback_id, 3}, Row{type::signalback_cancel, c_signalback_id, -7}}) {
        auto f = client.next();
        ASSERT_TRUE(f.has_value()) << "no cancel of type " << int(r.type);
        EXPECT_EQ(f->head[0], 2);
        EXPECT_EQ(f->type(), r.type);
        EXPECT_EQ(f->gate_port(), 0);
        EXPECT_EQ(f->timeout_word(), c_word_infinite);
        EXPECT_EQ(head_elapsed(f->head), 0);
        EXPECT_EQ(f->code(), r.code);
        EXPECT_EQ(f->msg_num(), 0);
        EXPECT_EQ(f->error(), r.error);
        EXPECT_EQ(f->data_size(), 0u);
    }

    // A cancel to an address without a connection goes nowhere and reports nothing.
    asker.callback.cancel(Address(to.ip, static_cast<uint16_t>(to.port + 1)), 4);
    EXPECT_TRUE(client.quiet_for(100ms));

    // After the stub stops, every form below must fail or do nothing, and nothing may reach the
    // link.
    ASSERT_EQ(asker.base.stop(), 0);
    asker.callback.cancel(to, 5);
    asker.signalback.cancel(to, 6);
    int const not_created = Quon36::QUON_ERR_IS_NOT_CREATED_;
    std::vector<uint8_t> data = pattern(2);
    uint16_t n = 0;
    EXPECT_EQ(asker.callback.delegate_callback(&n, to, data.data(), 2, 1.0), not_created);
    EXPECT_EQ(asker.signalback.delegate_signalback(&n, to, data.data(), 2, 1.0), not_created);
    // The async form after a stop gives a promise whose await returns not_created; null buffer and
    // length are accepted because no reply is written.
    EXPECT_EQ(asker.callback.await_return(asker.callback.async_callback(to, data.data(), 2, 1.0), nullptr, nullptr,
                                          nullptr),
              not_created);
    EXPECT_EQ(asker.signalback.signalback(to, data.data(), 2, 1.0, nullptr), not_created);
    // A null promise is reported as a null return object by both endpoints' awaits.
    EXPECT_EQ(asker.callback.await_return(nullptr, nullptr, nullptr, nullptr), Quon36::QUON_ERR_NULL_RETURN_OBJECT_);
    EXPECT_EQ(asker.signalback.await_return(nullptr, nullptr), Quon36::QUON_ERR_NULL_RETURN_OBJECT_);
    // The link ends with the stub, and nothing came before its end.
    while (auto f = client.next()) ADD_FAILURE() << "frame of type " << int(f->type()) << " from a stopped stub";
    EXPECT_TRUE(client.ended());
}

// Answers to delegated requests for ids the stub lacks: a return gets its cancel with
// QUON_ERR_NOT_SUPPORT_CODE_, an error return nothing.
TEST_F(Stub_callback_test, DelegatedAnswersForAnUnknownIdAreCancelledAsNotSupported) {
    Asker asker;
    Address to;
    Raw_client client = serve(asker, "stray", &to);
    ASSERT_TRUE(client.ok());
    struct Row {
        uint8_t answer;
        std::size_t data;
        uint8_t ack;    // 0: none
        uint8_t cancel; // 0: none
    };
    // A return with data is acknowledged and then cancelled; an error return brings neither.
    std::vector<Row> const rows = {
        {type::delegate_callback_return, 5, type::delegate_callback_return_ack, type::delegate_callback_cancel},
        {type::delegate_callback_error_return, 0, 0, 0},
        {type::delegate_signalback_return, 0, type::delegate_signalback_return_ack, type::delegate_signalback_cancel},
        {type::delegate_signalback_error_return, 0, 0, 0},
    };
    std::size_t acks = 0;
    for (Row const& row : rows) {
        SCOPED_TRACE(int(row.answer));
        Frame_fields a;
        a.type = row.answer;
        // 0x0999 matches neither endpoint's code, so no on_return may run for any of these
        // answers.
        a.code = 0x0999;
        a.msg_num = 0x4242;
        // Rows without a cancel are error returns and carry the error 9; returns carry 0.
        a.error = row.cancel == 0 ? 9 : 0;
        a.data = pattern(row.data);
        ASSERT_TRUE(client.send(a));
        if (row.cancel == 0) {
            // An error return for an unknown code brings no acknowledgement and no cancel.
            EXPECT_TRUE(client.quiet_for(200ms));
            continue;
        }
        // The acknowledgement goes out before the return is handed on: it comes first.
        auto f = client.next();
        ASSERT_TRUE(f.has_value());
        // next has already read the acknowledgement into acks() on its way to the cancel, so the
        // count is up by one when the cancel is returned.
        ASSERT_EQ(client.acks().size(), ++acks);
        EXPECT_EQ(client.acks().back().type(), row.ack);
        EXPECT_EQ(f->type(), row.cancel);
        EXPECT_EQ(f->code(), 0x0999);
        EXPECT_EQ(f->msg_num(), 0x4242);
        // The cancel names the unsupported code, echoes the answer's code and number, and carries
        // no data and the no-budget word.
        EXPECT_EQ(f->error(), Quon36::QUON_ERR_NOT_SUPPORT_CODE_);
        EXPECT_EQ(f->timeout_word(), c_word_infinite);
        EXPECT_EQ(f->data_size(), 0u);
    }
    EXPECT_EQ(asker.callback.answers.size(), 0u);
    EXPECT_EQ(asker.signalback.answers.size(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Awaits whose proxy or stub goes away
// ---------------------------------------------------------------------------------------------

enum class Loss { proxy_closes, proxy_resets, stub_stops };

// Runs the loss test once for each way a link can go away: the proxy closes, the proxy resets, the
// stub stops.
class Await_loss_test : public Stub_callback_test, public ::testing::WithParamInterface<Loss> {};

TEST_P(Await_loss_test, AnAwaitWithoutBudgetEndsWithTheLossAtOnce) {
    Asker asker;
    Address to;
    Raw_client client = serve(asker, "leaving", &to);
    ASSERT_TRUE(client.ok());
    std::vector<uint8_t> data = pattern(3);
    std::vector<uint8_t> buf(16, 0xEE);
    unsigned len = 16;
    // An await with no budget at all: only the loss can end it.
    auto callback = std::async(std::launch::async, [&] {
        return asker.callback.await_return(asker.callback.async_callback(to, data.data(), 3, c_no_budget), buf.data(),
                                           &len, nullptr);
    });
    // DBL_MAX is the second form of no budget; the blocking signalback must also end with the
    // loss.
    auto signalback =
        std::async(std::launch::async, [&] { return asker.signalback.signalback(to, data.data(), 3, DBL_MAX, nullptr); });
    // Both requests are out before anything goes.
    ASSERT_TRUE(client.next().has_value());
    ASSERT_TRUE(client.next().has_value());
    // The clock starts at the loss, so the bound below measures how fast the awaits notice it.
    auto const t = Clock::now();
    switch (GetParam()) {
    case Loss::proxy_closes: client.close(); break;
    case Loss::proxy_resets: client.reset(); break;
    case Loss::stub_stops: ASSERT_EQ(asker.base.stop(), 0); break;
    }
    ASSERT_EQ(callback.wait_for(c_deadline), std::future_status::ready) << "the callback await hangs";
    ASSERT_EQ(signalback.wait_for(c_deadline), std::future_status::ready) << "the signalback hangs";
    // Every kind of loss, including the stub's own stop, ends both awaits with the disconnected
    // code.
    EXPECT_EQ(callback.get(), Quon36::QUON_ERR_DISCONNECTED_TCP_);
    EXPECT_EQ(signalback.get(), Quon36::QUON_ERR_DISCONNECTED_TCP_);
    EXPECT_LT(seconds_since(t), 5.0);
    // Neither the length nor the buffer is written for a request that got no reply.
    EXPECT_EQ(len, 16u) << "nothing is written for a request that got no reply";
    EXPECT_EQ(buf, std::vector<uint8_t>(16, 0xEE));
    // The ended awaits leave no reply registered with the processor.
    EXPECT_EQ(Quon36::gp_processor->replies.size(), 0u);
}

// The stop itself ends the stub's awaits, not only the loss of their links: here the link
// belongs to another stub of the process and outlives the stop.
TEST_F(Stub_callback_test, AStopEndsTheAwaitsOfItsStubWhateverLinkTheyWentBy) {
    Asker asker;
    // A second stub owns the link, so the asker's stop does not close it.
    Asking_stub other;
    uint16_t other_port = start(other, "other");
    ASSERT_NE(other_port, 0);
    ASSERT_NE(start(asker.base, "asker"), 0);
    Raw_client client = Raw_client::connect(other_port, "elsewhere");
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(other.connects.wait_for(1));
    // The address is taken from the other stub's on_connect, without a name, and the asker's
    // callback is sent over that link.
    Address const to(other.connects.items()[0].ip, other.connects.items()[0].port);

    std::vector<uint8_t> data = pattern(3);
    auto callback = std::async(std::launch::async, [&] {
        return asker.callback.await_return(asker.callback.async_callback(to, data.data(), 3, c_no_budget), nullptr,
                                           nullptr, nullptr);
    });
    auto request = client.next();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->type(), type::callback);
    auto const t = Clock::now();
    ASSERT_EQ(asker.base.stop(), 0);
    // Five seconds for the stop alone to end the await; if it does not, closing the link ends it
    // so the test can finish.
    bool ended = callback.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the await outlived its stub";
    if (!ended) client.close(); // the link's loss ends it instead
    ASSERT_EQ(callback.wait_for(c_deadline), std::future_status::ready);
    // The await that its stub's stop ended reports the disconnected code, as a lost link does.
    EXPECT_EQ(callback.get(), Quon36::QUON_ERR_DISCONNECTED_TCP_);
    EXPECT_LT(seconds_since(t), 5.0);
    EXPECT_EQ(Quon36::gp_processor->replies.size(), 0u);
}

// Gives each loss a readable test name; the default case covers stub_stops.
INSTANTIATE_TEST_SUITE_P(Losses, Await_loss_test,
                         ::testing::Values(Loss::proxy_closes, Loss::proxy_resets, Loss::stub_stops),
                         [](::testing::TestParamInfo<Loss> const& p) {
                             switch (p.param) {
                             case Loss::proxy_closes: return std::string("ProxyCloses");
                             case Loss::proxy_resets: return std::string("ProxyResets");
                             default: return std::string("StubStops");
                             }
                         });

} // namespace
} // namespace stub_test
