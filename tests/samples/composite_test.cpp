// The composite sample stub and proxy against each other through the real wire: what each
// handler answers and prints, and the library back at its baseline afterwards.
#include <cstring>

#include "samples/Quon36_Tests.h"
#include "tests/samples/composite_support.h"

namespace samples_composite {
namespace {

using Quon36::get_err_str;

// ---------------------------------------------------------------------------------------------
// Calls
// ---------------------------------------------------------------------------------------------

struct Call_case {
    // Chooses which of the composite proxy's two Proxy_call bases the case drives; the same flag
    // also picks the handler names in the expected stub and proxy lines.
    bool example;  // the example call (id 1), else the sample call (id 2)
    // The int sent as the request record.
    int value;
    // What await_return is expected to give: 0 for an answer with data, otherwise the error code,
    // whose text the proxy's delegated return prints.
    int result;
    int answer;  // the square the stub prints (and sends when the result is 0)
};

// Every test below runs on the Composite_test fixture, which supplies the connected stub_ and
// proxy_, the output recorder out_, from_ (the text the stub prints for its caller) and port_.
class Composite_calls : public Composite_test {};

TEST_F(Composite_calls, AnswerWithTheWrappingSquareAndPrintBothSides) {
    // In the second case 46341 squared is 2147488281, past the int range, so the 32-bit square
    // wraps to 2147488281 - 4294967296 = -2147479015. The -3 case checks that a negative value
    // squares to a positive one.
    Call_case const cases[] = {
        {true, 7, 0, 49},
        {true, 46341, 0, -2147479015},
        {true, -3, 0, 9},
        // The sample call computes the square but answers with an error return carrying 1.
        {false, 7, 1, 49},
    };
    for (auto const& c : cases) {
        // All cases share one body, so each failure is labelled with the call kind and the value.
        SCOPED_TRACE(std::string(c.example ? "example " : "sample ") + std::to_string(c.value));
        // The composite proxy has one Proxy_call base per call kind, so the cast goes through the
        // typed base first to pick one of them; the outer casts give both branches of the
        // conditional the same type.
        Quon36::Proxy_call& call =
            c.example ? static_cast<Quon36::Proxy_call&>(static_cast<Proxy_example_call&>(*proxy_))
                      : static_cast<Quon36::Proxy_call&>(static_cast<Proxy_sample_call&>(*proxy_));
        // A sentinel that only an answer's data would overwrite, so it shows whether an error
        // return left the caller's buffer alone.
        int const untouched = 0x5a5a5a5a;
        int in = c.value, reply = untouched;
        // In, the room in reply; out, the bytes the answer carried, expected to be 4 for one int.
        unsigned len = sizeof reply;
        double elapsed = 0;
        // The promise from async_call goes straight into await_return with a 5-second limit, which
        // fills reply, len and elapsed and returns the result code.
        int result = call.await_return(call.async_call(&in, sizeof in, 5.0), &reply, &len, &elapsed);
        EXPECT_EQ(result, c.result);
        if (c.result == 0) {
            EXPECT_EQ(len, 4u);
            EXPECT_EQ(reply, c.answer);
        } else {
            EXPECT_EQ(reply, untouched) << "an error return carries no data";
        }
        // The stub prints the square even for the sample call, whose wire answer is the error, so
        // the expected line uses c.answer in both cases.
        std::string stub_line = std::string("stub on_") + (c.example ? "example" : "sample") + "_call(" +
                                from_ + ", " + std::to_string(c.value) + ") = " + std::to_string(c.answer);
        EXPECT_TRUE(out_->find(stub_line)) << out_->transcript();

        // Delegated: the proxy's return line.
        unsigned short msg_num = 0;
        // The example family has a typed delegate that takes an Example_input record; the sample
        // call is delegated through the untyped Proxy_call interface with raw bytes.
        if (c.example) {
            Example_input typed{c.value};
            ASSERT_EQ(proxy_->example_delegate_call(&msg_num, &typed, 5.0), 0);
        } else {
            ASSERT_EQ(call.delegate_call(&msg_num, &in, sizeof in, 5.0), 0);
        }
        // The delegated call reaches the same stub handler, which prints the same line again.
        EXPECT_TRUE(out_->find(stub_line)) << out_->transcript();
        // An example answer comes back to the proxy as result 0 plus the square; a sample answer
        // comes back as the error's text, get_err_str(1) in the last case. Both carry the msg_num
        // that the delegate set.
        std::string proxy_line = c.result == 0 ? "proxy on_example_cal_return(" + std::to_string(msg_num) +
                                                     ", 0, " + std::to_string(c.answer) + ", #.#)"
                                               : "proxy on_sample_return(" + std::to_string(msg_num) + ", " +
                                                     get_err_str(c.result) + ", #.#)";
        EXPECT_TRUE(out_->find(proxy_line)) << proxy_line << "\n" << out_->transcript();
    }
}

// A request shorter than the record is refused rather than read past its end.
TEST_F(Composite_calls, ShortRequestIsAnsweredWithAnErrorNotReadPastItsEnd) {
    // With only one case here, a single cast through the typed base picks the example Proxy_call.
    Quon36::Proxy_call& call = static_cast<Proxy_example_call&>(*proxy_);
    // Two bytes, half of the four-byte int record the stub expects.
    short two_bytes = 7;
    int reply = 0;
    unsigned len = sizeof reply;
    double elapsed = 0;
    // The refusal arrives as await_return's result; reply is not checked here.
    EXPECT_EQ(call.await_return(call.async_call(&two_bytes, sizeof two_bytes, 5.0), &reply, &len, &elapsed),
              Quon36::QUON_ERR_BOUNDOUT_BUFFER_);
    // The stub's line for a refused request carries no value, only the caller and the error's
    // name.
    EXPECT_TRUE(out_->find("stub on_example_call(" + from_ + ") = QUON_ERR_BOUNDOUT_BUFFER_"))
        << out_->transcript();
}

// ---------------------------------------------------------------------------------------------
// Signals
// ---------------------------------------------------------------------------------------------

TEST_F(Composite_calls, SignalsPrintAtTheStubAndOnlyExampleReturnsPrintAtTheProxy) {
    // The same 4 goes out on both signals.
    int value = 4;
    unsigned short sample_num = 0, example_num = 0;
    // The composite proxy has two Proxy_signal bases, each reached through its typed base.
    auto& sample = static_cast<Quon36::Proxy_signal&>(static_cast<Proxy_sample_signal&>(*proxy_));
    auto& example = static_cast<Quon36::Proxy_signal&>(static_cast<Proxy_example_signal&>(*proxy_));
    // A delegated signal returns 0 once it is sent and sets sample_num; its return is handled
    // later by the listener.
    ASSERT_EQ(sample.delegate_signal(&sample_num, &value, sizeof value, 5.0), 0);
    EXPECT_TRUE(out_->find("stub on_sample_signal(" + from_ + " , 4)")) << out_->transcript();
    // One listener: the example return comes after the sample one, which printed nothing.
    ASSERT_EQ(example.delegate_signal(&example_num, &value, sizeof value, 5.0), 0);
    // The stub's signal lines put a space before the comma, unlike its call lines.
    EXPECT_TRUE(out_->find("stub on_example_signal(" + from_ + " , 4)")) << out_->transcript();
    // Only the example signal's return prints at the proxy, with its message number and result 0.
    EXPECT_TRUE(out_->find("proxy on_example_sig_return(" + std::to_string(example_num) + ", 0, #.#)"))
        << out_->transcript();
    // Counts every proxy line recorded so far, so a printed sample return or any extra line would
    // push the count above two.
    EXPECT_EQ(out_->all("proxy on_*").size(), 2u) << "the connect line and the example return only\n"
                                                  << out_->transcript();
}

// ---------------------------------------------------------------------------------------------
// Links, data and unlinks
// ---------------------------------------------------------------------------------------------

TEST_F(Composite_calls, ExampleEventRefusesWithOneOtherLinksAreAcceptedAndDataArePrinted) {
    // One link kind per row: a starter that returns a promise, a waiter that turns the promise
    // into a result code, and the code that is expected.
    struct Link_case {
        char const* what;
        std::function<Quon36::Promise*()> ask;
        std::function<int(Quon36::Promise*)> await;
        int result;
    };
    // One elapsed slot, captured by reference and shared by every waiter; its value is never
    // checked.
    double el = 0;
    ::Proxy& p = *proxy_;
    // The example event's stub handler refuses with 1, and every other link handler accepts with
    // 0. The two information rows pass true as the first argument of async_link.
    Link_case const cases[] = {
        {"example_event", [&] { return static_cast<Proxy_example_event&>(p).async_link(5.0); },
         [&](Quon36::Promise* q) { return static_cast<Proxy_example_event&>(p).await_link_return(q, &el); },
         1},
        {"sample_event", [&] { return static_cast<Proxy_sample_event&>(p).async_link(5.0); },
         [&](Quon36::Promise* q) { return static_cast<Proxy_sample_event&>(p).await_link_return(q, &el); },
         0},
        {"example_command", [&] { return static_cast<Proxy_example_command&>(p).async_link(5.0); },
         [&](Quon36::Promise* q) { return static_cast<Proxy_example_command&>(p).await_link_return(q, &el); },
         0},
        {"sample_command", [&] { return static_cast<Proxy_sample_command&>(p).async_link(5.0); },
         [&](Quon36::Promise* q) { return static_cast<Proxy_sample_command&>(p).await_link_return(q, &el); },
         0},
        {"example_information",
         [&] { return static_cast<Proxy_example_information&>(p).async_link(true, 5.0); },
         [&](Quon36::Promise* q) {
             return static_cast<Proxy_example_information&>(p).await_link_return(q, &el);
         },
         0},
        {"sample_information",
         [&] { return static_cast<Proxy_sample_information&>(p).async_link(true, 5.0); },
         [&](Quon36::Promise* q) {
             return static_cast<Proxy_sample_information&>(p).await_link_return(q, &el);
         },
         0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts the link and waits for its reply; each stub handler prints its link line whatever
        // it answers.
        EXPECT_EQ(c.await(c.ask()), c.result);
        // Built from the row's name, e.g. "stub on_sample_command_link(" + from_ + ")".
        EXPECT_TRUE(out_->find(std::string("stub on_") + c.what + "_link(" + from_ + ")"))
            << out_->transcript();
    }
    // Delegated, the example family prints the reply; the refused event with the text of 1.
    unsigned short num = 0;
    // Delegating the refused event link again: the call itself returns 0, and the refusal reaches
    // the proxy's handler, which prints get_err_str(1) with the message number.
    ASSERT_EQ(static_cast<Proxy_example_event&>(p).delegate_link(&num, 5.0), 0);
    EXPECT_TRUE(
        out_->find("proxy on_example_event_link(" + std::to_string(num) + ", " + get_err_str(1) + ", #.#)"))
        << out_->transcript();

    // Data each way.
    Sample_output event{5};
    // The sample event was linked above, so the stub's notify reaches the proxy's handler, which
    // prints the 5.
    ASSERT_EQ(static_cast<Quon36::Stub_event&>(static_cast<Stub_sample_event&>(*stub_))
                  .notify(&event, sizeof event),
              0);
    EXPECT_TRUE(out_->find("proxy on_sample_event 5")) << out_->transcript();
    Example_output datum{6};
    // The example information has a typed writer on the stub; the proxy's sync handler prints the
    // 6.
    ASSERT_EQ(stub_->example_information_write(&datum), 0);
    EXPECT_TRUE(out_->find("proxy on_example_information_sync 6")) << out_->transcript();
    Sample_input command{8};
    // A command goes the other way, from proxy to stub, and the stub's sync line names the sender.
    ASSERT_EQ(static_cast<Quon36::Proxy_command&>(static_cast<Proxy_sample_command&>(p))
                  .write(&command, sizeof command),
              0);
    EXPECT_TRUE(out_->find("stub on_sample_command_sync(" + from_ + ", 8)")) << out_->transcript();
    Example_output datagram{10};
    // A datagram cast to the loopback address and then a broadcast; the proxy prints the value of
    // each.
    ASSERT_EQ(static_cast<Quon36::Stub_datagram&>(static_cast<Stub_example_datagram&>(*stub_))
                  .cast(raw_wire::loopback(), &datagram, sizeof datagram),
              0);
    EXPECT_TRUE(out_->find("proxy on_example_datagram 10")) << out_->transcript();
    Sample_output broadcast{11};
    ASSERT_EQ(static_cast<Quon36::Stub_datagram&>(static_cast<Stub_sample_datagram&>(*stub_))
                  .broadcast(&broadcast, sizeof broadcast),
              0);
    EXPECT_TRUE(out_->find("proxy on_sample_datagram 11")) << out_->transcript();
}

TEST_F(Composite_calls, UnlinksPrintTheirLinesWithoutTheCode) {
    ::Proxy& p = *proxy_;
    ::Stub& s = *stub_;
    // Each link has to be accepted before it can be ended, and all five kinds linked here accept
    // with 0.
    double el = 0;
    // The proxy ends pe, pc and pi2; the stub ends the links of pi and pc2.
    auto& pe = static_cast<Quon36::Proxy_event&>(static_cast<Proxy_sample_event&>(p));
    auto& pc = static_cast<Quon36::Proxy_command&>(static_cast<Proxy_example_command&>(p));
    auto& pi = static_cast<Quon36::Proxy_information&>(static_cast<Proxy_sample_information&>(p));
    auto& pc2 = static_cast<Quon36::Proxy_command&>(static_cast<Proxy_sample_command&>(p));
    auto& pi2 = static_cast<Quon36::Proxy_information&>(static_cast<Proxy_example_information&>(p));
    ASSERT_EQ(pe.await_link_return(pe.async_link(5.0), &el), 0);
    ASSERT_EQ(pc.await_link_return(pc.async_link(5.0), &el), 0);
    ASSERT_EQ(pi.await_link_return(pi.async_link(true, 5.0), &el), 0);
    ASSERT_EQ(pc2.await_link_return(pc2.async_link(5.0), &el), 0);
    ASSERT_EQ(pi2.await_link_return(pi2.async_link(true, 5.0), &el), 0);

    // The proxy ends a link: the stub's line names the proxy only.
    pe.unlink();
    // The stub's unlink line holds only the proxy's address, with no result code.
    EXPECT_TRUE(out_->find("stub on_sample_event_unlink(" + from_ + ")")) << out_->transcript();
    pc.unlink();
    EXPECT_TRUE(out_->find("stub on_example_command_unlink(" + from_ + ")")) << out_->transcript();
    pi2.unlink();
    EXPECT_TRUE(out_->find("stub on_example_information_unlink(" + from_ + ")")) << out_->transcript();
    // The stub ends a link: the proxy's line carries nothing.
    static_cast<Quon36::Stub_information&>(static_cast<Stub_sample_information&>(s)).unlink_all_proxy();
    EXPECT_TRUE(out_->find("proxy on_sample_information_unlink")) << out_->transcript();
    // The same for the sample command link, ended from the stub side.
    static_cast<Quon36::Stub_command&>(static_cast<Stub_sample_command&>(s)).unlink_all_proxy();
    EXPECT_TRUE(out_->find("proxy on_sample_command_unlink")) << out_->transcript();
}

// ---------------------------------------------------------------------------------------------
// Callbacks and signalbacks from the stub to the composite proxy
// ---------------------------------------------------------------------------------------------

TEST_F(Composite_calls, CallbackIsAnsweredWithTheSquareAndSignalbackWithZeroSilently) {
    // This cast has a single path: an ambiguous Stub_callback base would not compile.
    auto& callback = static_cast<Quon36::Stub_callback&>(*stub_);
    int in = 3, reply = 0;
    unsigned len = sizeof reply;
    double elapsed = 0;
    // to_proxy() addresses the connected proxy. The 3 goes out, and the proxy's handler answers
    // 3*3 = 9 in a four-byte reply.
    EXPECT_EQ(callback.await_return(callback.async_callback(to_proxy(), &in, sizeof in, 5.0), &reply, &len,
                                    &elapsed),
              0);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(reply, 9);
    EXPECT_TRUE(out_->find("proxy on_example_callback( 3) = 9")) << out_->transcript();
    unsigned short num = 0;
    // Delegated, the stub's return handler prints the same 9 with the proxy's address.
    ASSERT_EQ(callback.delegate_callback(&num, to_proxy(), &in, sizeof in, 5.0), 0);
    EXPECT_TRUE(out_->find("stub on_example_calback_return(" + from_ + ") = 9")) << out_->transcript();

    auto& signalback = static_cast<Quon36::Stub_signalback&>(*stub_);
    // A synchronous signalback succeeds with 0.
    EXPECT_EQ(signalback.signalback(to_proxy(), &in, sizeof in, 5.0, &elapsed), 0);
    unsigned short first = 0, second = 0;
    // Two delegated signalbacks in a row, so the stub's counter can be seen to step between them.
    ASSERT_EQ(signalback.delegate_signalback(&first, to_proxy(), &in, sizeof in, 5.0), 0);
    ASSERT_EQ(signalback.delegate_signalback(&second, to_proxy(), &in, sizeof in, 5.0), 0);
    // The count starts at 1 in a process and goes up by one per return.
    EXPECT_TRUE(
        out_->find("1 : stub on_example_sigback_return(" + std::to_string(first) + ", QUON_ERR_NONE_, #.#)"))
        << out_->transcript();
    EXPECT_TRUE(
        out_->find("2 : stub on_example_sigback_return(" + std::to_string(second) + ", QUON_ERR_NONE_, #.#)"))
        << out_->transcript();
    // No proxy line starts with on_example_signalback, for the synchronous send or for the
    // delegated ones.
    EXPECT_TRUE(out_->all("proxy on_example_signalback*").empty()) << out_->transcript();
}

// An answer without a record reaches the typed handler as none: the error's text is printed.
TEST_F(Composite_calls, ErrorReturnOfACallbackPrintsTheErrorText) {
    auto& callback = static_cast<Quon36::Stub_callback&>(*stub_);
    // Two bytes where a four-byte record is expected.
    short two_bytes = 3;
    unsigned short num = 0;
    // The delegated send itself succeeds; the error shows only in the lines of both handlers.
    ASSERT_EQ(callback.delegate_callback(&num, to_proxy(), &two_bytes, sizeof two_bytes, 5.0), 0);
    EXPECT_TRUE(out_->find("proxy on_example_callback() = QUON_ERR_BOUNDOUT_BUFFER_")) << out_->transcript();
    // The stub's return handler prints the same error name instead of a value.
    EXPECT_TRUE(out_->find("stub on_example_calback_return(" + from_ + ") = QUON_ERR_BOUNDOUT_BUFFER_"))
        << out_->transcript();
}

// ---------------------------------------------------------------------------------------------
// Disconnection
// ---------------------------------------------------------------------------------------------

TEST_F(Composite_calls, ProxyStopsItselfWhenItsConnectionIsLost) {
    // Naming Quon36::Stub::stop explicitly calls the base version without virtual dispatch, which
    // stops the stub the proxy is connected to.
    ASSERT_EQ(stub_->Quon36::Stub::stop(), 0);
    EXPECT_TRUE(out_->find("proxy on_disconnect")) << out_->transcript();
    // The proxy's stop is not tied to the moment on_disconnect prints, so its state is polled.
    EXPECT_TRUE(raw_wire::eventually([&] { return !proxy_->is_started(); }));
    // The stub back on its port: the stopped proxy does not come back to it.
    unsigned short port = port_;
    ASSERT_EQ(stub_->Quon36::Stub::start("", &port), 0);
    // No new connect line may appear within 2.5 s of the restart.
    EXPECT_FALSE(out_->find("proxy on_connect", 2500ms)) << out_->transcript();
    EXPECT_FALSE(proxy_->is_connected());
}

// ---------------------------------------------------------------------------------------------
// Component4: its pointer does not outlive the component
// ---------------------------------------------------------------------------------------------

TEST(Component4_lifecycle, DisableClearsThePointerSoASecondDisableTouchesNothing) {
    // Counted before the component starts, to compare with once it is gone.
    int base_fds = raw_wire::open_descriptors();
    int base_threads = raw_wire::baseline_threads();
    Component4::start();
    ASSERT_NE(Component4::stub_, nullptr);
    EXPECT_TRUE(Component4::stub_->is_started());
    // do_disable must null stub_, so the second call below finds nothing to stop or free.
    Component4::do_disable();
    EXPECT_EQ(Component4::stub_, nullptr);
    Component4::do_disable();
    // After the disables, the library's global processor is expected to be gone too.
    EXPECT_EQ(Quon36::gp_processor, nullptr);
    // Threads may take a moment to end, so their count is polled; descriptors are compared at
    // once.
    EXPECT_TRUE(raw_wire::eventually([&] { return raw_wire::thread_count() == base_threads; }));
    EXPECT_EQ(raw_wire::open_descriptors(), base_fds);
}

}  // namespace
}  // namespace samples_composite
