// The typed wrappers, the composite sample stub and proxy, and test1.
#include "samples/Quon36_Test1.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

using Quon36::Address;
using Quon36::get_err_str;
using Quon36::Sync_model;

namespace {

// Every example endpoint, stub side or proxy side, is built with this id, and every sample
// endpoint with c_sample_id.
constexpr unsigned short c_example_id = 1;
constexpr unsigned short c_sample_id = 2;
// Both record kinds take four bytes: the maximum reply of calls and callbacks, and the length of
// each write and delegated call.
constexpr unsigned c_record_size = 4;

// A record is read only from data that holds all of it: an error return carries none, and a
// peer may send fewer bytes than a record.
template <class Record>
Record const* record_in(void const* data, unsigned len) {
    // Eight bytes give a pointer to the first record and the rest is ignored; three bytes, or null
    // data, give null.
    return data != nullptr && len >= c_record_size ? static_cast<Record const*>(data) : nullptr;
}

// The reply block of a call or callback holds the endpoint's maximum reply size, four bytes.
template <class Record>
Record* record_out(void* out, unsigned const* out_len) {
    // A reply buffer whose length says fewer than four bytes fit yields null, so the handler must
    // answer without writing a record.
    return out != nullptr && out_len != nullptr && *out_len >= c_record_size ? static_cast<Record*>(out)
                                                                             : nullptr;
}

char const* ip_text(Address a) { return Quon36::inet_ntoa(a.ip); }

// Squares wrap at 32 bits, as the product of two unsigned words does.
int square(int n) { return static_cast<int>(static_cast<unsigned>(n) * static_cast<unsigned>(n)); }

// Paces test1's loops; it blocks the calling thread.
void pause_one_second() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Stub-side wrappers
// ---------------------------------------------------------------------------------------------

Stub_example_call::Stub_example_call() : Quon36::Stub_call(c_example_id, c_record_size) {}
// The typed handler's return value is the call's result; a null input means too few bytes arrived,
// a null reply means the buffer is too small.
int Stub_example_call::on_call(Address from, void const* in, unsigned in_len, void* out, unsigned* out_len,
                               double elapsed, double remaining) {
    return on_example_call(from, record_in<Example_input>(in, in_len),
                           record_out<Example_output>(out, out_len), elapsed, remaining);
}
// A cancel carries no data, only the peer and the code.
void Stub_example_call::on_call_cancel(Address from, int code) { on_example_call_cancel(from, code); }

Stub_example_callback::Stub_example_callback() : Quon36::Stub_callback(c_example_id) {}
// A failed return carries no data, so the record is null and only code tells what happened.
void Stub_example_callback::on_return(unsigned short msg_num, Address from, int code, void const* data,
                                      unsigned len, double elapsed) {
    on_example_calback_return(msg_num, from, code, record_in<Example_output>(data, len), elapsed);
}

Stub_example_signal::Stub_example_signal() : Quon36::Stub_signal(c_example_id) {}
void Stub_example_signal::on_signal(Address from, void const* data, unsigned len, double elapsed) {
    // Signals carry input records, as calls do.
    on_example_signal(from, record_in<Example_input>(data, len), elapsed);
}
void Stub_example_signal::on_signal_cancel(Address from, int code) { on_example_signal_cancel(from, code); }

Stub_example_signalback::Stub_example_signalback() : Quon36::Stub_signalback(c_example_id) {}
// Signalback returns carry no data at all.
void Stub_example_signalback::on_return(unsigned short msg_num, Address from, int code, double elapsed) {
    on_example_sigback_return(msg_num, from, code, elapsed);
}

Stub_example_event::Stub_example_event() : Quon36::Stub_event(c_example_id) {}
// The link handler's answer goes back to the library unchanged.
int Stub_example_event::on_link(Address from, double elapsed, double remaining) {
    return on_example_event_link(from, elapsed, remaining);
}
void Stub_example_event::on_unlink(Address from, int error) { on_example_event_unlink(from, error); }

Stub_example_command::Stub_example_command() : Quon36::Stub_command(c_example_id) {}
void Stub_example_command::on_sync(Address from, Sync_model model, double elapsed, double period,
                                   void const* data, unsigned len) {
    // Commands carry input records to the stub, while information syncs carry output records to
    // the proxy.
    on_example_command_sync(from, model, elapsed, period, record_in<Example_input>(data, len));
}
int Stub_example_command::on_link(Address from, double elapsed, double remaining) {
    return on_example_command_link(from, elapsed, remaining);
}
void Stub_example_command::on_unlink(Address from, int error) { on_example_command_unlink(from, error); }

Stub_example_information::Stub_example_information() : Quon36::Stub_information(c_example_id) {}
int Stub_example_information::on_link(Address from, bool tcp, double elapsed, double remaining) {
    return on_example_information_link(from, tcp, elapsed, remaining);
}
void Stub_example_information::on_unlink(Address from, int error) {
    on_example_information_unlink(from, error);
}
// Writes exactly four bytes from out, so out must point at a whole record; write's result is
// returned as is.
int Stub_example_information::example_information_write(Example_output const* out) {
    return write(out, c_record_size);
}

// No handlers are declared on this side: only the proxy side receives datagrams here.
Stub_example_datagram::Stub_example_datagram() : Quon36::Stub_datagram(c_example_id) {}

// The sample call allows the same one-record reply as the example call.
Stub_sample_call::Stub_sample_call() : Quon36::Stub_call(c_sample_id, c_record_size) {}
int Stub_sample_call::on_call(Address from, void const* in, unsigned in_len, void* out, unsigned* out_len,
                              double elapsed, double remaining) {
    // Same checks as the example call, with the sample record types.
    return on_sample_call(from, record_in<Sample_input>(in, in_len), record_out<Sample_output>(out, out_len),
                          elapsed, remaining);
}
void Stub_sample_call::on_call_cancel(Address from, int code) { on_sample_call_cancel(from, code); }

Stub_sample_signal::Stub_sample_signal() : Quon36::Stub_signal(c_sample_id) {}
// Sample signals carry input records.
void Stub_sample_signal::on_signal(Address from, void const* data, unsigned len, double elapsed) {
    on_sample_signal(from, record_in<Sample_input>(data, len), elapsed);
}
void Stub_sample_signal::on_signal_cancel(Address from, int code) { on_sample_signal_cancel(from, code); }

Stub_sample_event::Stub_sample_event() : Quon36::Stub_event(c_sample_id) {}
int Stub_sample_event::on_link(Address from, double elapsed, double remaining) {
    return on_sample_event_link(from, elapsed, remaining);
}
void Stub_sample_event::on_unlink(Address from, int error) { on_sample_event_unlink(from, error); }

Stub_sample_command::Stub_sample_command() : Quon36::Stub_command(c_sample_id) {}
void Stub_sample_command::on_sync(Address from, Sync_model model, double elapsed, double period,
                                  void const* data, unsigned len) {
    // Null when fewer than four bytes arrived.
    on_sample_command_sync(from, model, elapsed, period, record_in<Sample_input>(data, len));
}
int Stub_sample_command::on_link(Address from, double elapsed, double remaining) {
    return on_sample_command_link(from, elapsed, remaining);
}
void Stub_sample_command::on_unlink(Address from, int error) { on_sample_command_unlink(from, error); }

Stub_sample_information::Stub_sample_information() : Quon36::Stub_information(c_sample_id) {}
// The tcp flag reaches the handler unchanged.
int Stub_sample_information::on_link(Address from, bool tcp, double elapsed, double remaining) {
    return on_sample_information_link(from, tcp, elapsed, remaining);
}
void Stub_sample_information::on_unlink(Address from, int error) {
    on_sample_information_unlink(from, error);
}

Stub_sample_datagram::Stub_sample_datagram() : Quon36::Stub_datagram(c_sample_id) {}

// ---------------------------------------------------------------------------------------------
// Proxy-side wrappers
// ---------------------------------------------------------------------------------------------

Proxy_example_datagram::Proxy_example_datagram() : Quon36::Proxy_datagram(c_example_id) {}
// On the proxy side datagrams, events, information syncs and call returns carry output records,
// while callbacks and signalbacks carry input records.
void Proxy_example_datagram::on_datagram(Address from, void const* data, unsigned len, double elapsed) {
    on_example_datagram(from, record_in<Example_output>(data, len), elapsed);
}

Proxy_example_call::Proxy_example_call() : Quon36::Proxy_call(c_example_id) {}
void Proxy_example_call::on_return(unsigned short msg_num, int result, void const* data, unsigned len,
                                   double elapsed) {
    // A failed or short return passes null, and on_example_cal_return then reports the result
    // code.
    on_example_cal_return(msg_num, result, record_in<Example_output>(data, len), elapsed);
}
// Sends four bytes from in, which must be a whole record.
int Proxy_example_call::example_delegate_call(unsigned short* msg_num, Example_input const* in,
                                              double timeout) {
    return delegate_call(msg_num, in, c_record_size, timeout);
}

// The callback's reply room is one record.
Proxy_example_callback::Proxy_example_callback() : Quon36::Proxy_callback(c_example_id, c_record_size) {}
int Proxy_example_callback::on_callback(void const* data, unsigned len, void* reply, unsigned* reply_len,
                                        double elapsed, double remaining) {
    // The handler's return value is the callback's result; null pointers follow record_in and
    // record_out.
    return on_example_callback(record_in<Example_input>(data, len),
                               record_out<Example_output>(reply, reply_len), elapsed, remaining);
}
void Proxy_example_callback::on_callback_cancel(int error) { on_example_callback_cancel(error); }

Proxy_example_command::Proxy_example_command() : Quon36::Proxy_command(c_example_id) {}
// The unlink error is dropped; the handler only learns the link is gone.
void Proxy_example_command::on_unlink(int) { on_example_command_unlink(); }
void Proxy_example_command::on_link(unsigned short msg_num, int result, double elapsed) {
    on_example_command_link(msg_num, result, elapsed);
}

Proxy_example_event::Proxy_example_event() : Quon36::Proxy_event(c_example_id) {}
void Proxy_example_event::on_unlink(int) { on_example_event_unlink(); }
void Proxy_example_event::on_event(void const* data, unsigned len, double elapsed) {
    // Events shorter than a record reach the handler as null.
    on_example_event(record_in<Example_output>(data, len), elapsed);
}
void Proxy_example_event::on_link(unsigned short msg_num, int result, double elapsed) {
    on_example_event_link(msg_num, result, elapsed);
}

Proxy_example_information::Proxy_example_information() : Quon36::Proxy_information(c_example_id) {}
void Proxy_example_information::on_unlink(int) { on_example_information_unlink(); }
void Proxy_example_information::on_sync(Sync_model model, double elapsed, double period, void const* data,
                                        unsigned len) {
    // Period and model pass through untouched.
    on_example_information_sync(model, elapsed, period, record_in<Example_output>(data, len));
}
void Proxy_example_information::on_link(unsigned short msg_num, int result, double elapsed) {
    on_example_information_link(msg_num, result, elapsed);
}

Proxy_example_signal::Proxy_example_signal() : Quon36::Proxy_signal(c_example_id) {}
void Proxy_example_signal::on_return(unsigned short msg_num, int code, double elapsed) {
    // Signal returns carry only a code.
    on_example_sig_return(msg_num, code, elapsed);
}

Proxy_example_signalback::Proxy_example_signalback() : Quon36::Proxy_signalback(c_example_id) {}
void Proxy_example_signalback::on_signalback(void const* data, unsigned len, double elapsed) {
    // Signalbacks carry input records, like calls to the stub.
    on_example_signalback(record_in<Example_input>(data, len), elapsed);
}
void Proxy_example_signalback::on_signalback_cancel(int error) { on_example_signalback_cancel(error); }

Proxy_sample_datagram::Proxy_sample_datagram() : Quon36::Proxy_datagram(c_sample_id) {}
void Proxy_sample_datagram::on_datagram(Address from, void const* data, unsigned len, double elapsed) {
    on_sample_datagram(from, record_in<Sample_output>(data, len), elapsed);
}

Proxy_sample_call::Proxy_sample_call() : Quon36::Proxy_call(c_sample_id) {}
void Proxy_sample_call::on_return(unsigned short msg_num, int result, void const* data, unsigned len,
                                  double elapsed) {
    // A failed or short return passes null.
    on_sample_return(msg_num, result, record_in<Sample_output>(data, len), elapsed);
}

Proxy_sample_command::Proxy_sample_command() : Quon36::Proxy_command(c_sample_id) {}
void Proxy_sample_command::on_unlink(int) { on_sample_command_unlink(); }

Proxy_sample_event::Proxy_sample_event() : Quon36::Proxy_event(c_sample_id) {}
void Proxy_sample_event::on_unlink(int) { on_sample_event_unlink(); }
void Proxy_sample_event::on_event(void const* data, unsigned len, double elapsed) {
    on_sample_event(record_in<Sample_output>(data, len), elapsed);
}

Proxy_sample_information::Proxy_sample_information() : Quon36::Proxy_information(c_sample_id) {}
void Proxy_sample_information::on_unlink(int) { on_sample_information_unlink(); }
void Proxy_sample_information::on_sync(Sync_model model, double elapsed, double period, void const* data,
                                       unsigned len) {
    on_sample_information_sync(model, elapsed, period, record_in<Sample_output>(data, len));
}

// Declares no handlers here.
Proxy_sample_signal::Proxy_sample_signal() : Quon36::Proxy_signal(c_sample_id) {}

Stub_interface::~Stub_interface() = default;
Proxy_interface::~Proxy_interface() = default;

// ---------------------------------------------------------------------------------------------
// The composite stub
// ---------------------------------------------------------------------------------------------

Stub::Stub() = default;
// Stops the endpoints while Stub's handlers are still whole; after this body its members and bases
// are torn down.
Stub::~Stub() { stop(); }

// Peers are printed as dotted address and port.
void Stub::on_connect(Address a) { std::printf("stub on_connect(%s:%d)\n", ip_text(a), a.port); }
void Stub::on_disconnect(Address a) { std::printf("stub on_disconnect(%s:%d)\n", ip_text(a), a.port); }

void Stub::on_example_sigback_return(unsigned short msg_num, Address, int code, double elapsed) {
    // Listeners may deliver signalback returns concurrently when that endpoint runs in parallel.
    static std::atomic<int> cnt{0};
    // The counter is shared by every Stub, so printed numbers run across all of them in arrival
    // order.
    int count = ++cnt;
    std::printf("%d : stub on_example_sigback_return(%d, %s, %lf)\n", count, msg_num, get_err_str(code),
                elapsed);
}

void Stub::on_example_calback_return(unsigned short, Address from, int code, Example_output const* out,
                                     double) {
    // Null means an error code or too few bytes; the code's text is printed instead of a value.
    if (out == nullptr) {
        std::printf("stub on_example_calback_return(%s:%d) = %s\n", ip_text(from), from.port,
                    get_err_str(code));
        return;
    }
    std::printf("stub on_example_calback_return(%s:%d) = %d\n", ip_text(from), from.port, out->value);
}

int Stub::on_example_call(Address from, Example_input const* in, Example_output* out, double, double) {
    // Missing input or reply room is answered with QUON_ERR_BOUNDOUT_BUFFER_ as the call's result,
    // and nothing is written.
    if (in == nullptr || out == nullptr) {
        std::printf("stub on_example_call(%s:%d) = %s\n", ip_text(from), from.port,
                    get_err_str(Quon36::QUON_ERR_BOUNDOUT_BUFFER_));
        return Quon36::QUON_ERR_BOUNDOUT_BUFFER_;
    }
    // The square wraps: 3 gives 9, and 65536 gives 0, since 65536 times 65536 is 2^32.
    out->value = square(in->value);
    std::printf("stub on_example_call(%s:%d, %d) = %d\n", ip_text(from), from.port, in->value, out->value);
    return 0;
}

void Stub::on_example_call_cancel(Address from, int code) {
    std::printf("stub on_example_call_cancel(%s:%d, err=%s)\n", ip_text(from), from.port, get_err_str(code));
}

void Stub::on_example_signal(Address from, Example_input const* in, double) {
    // A short signal prints only its peer.
    if (in == nullptr) {
        std::printf("stub on_example_signal(%s:%d)\n", ip_text(from), from.port);
        return;
    }
    std::printf("stub on_example_signal(%s:%d , %d)\n", ip_text(from), from.port, in->value);
}

void Stub::on_example_signal_cancel(Address from, int code) {
    std::printf("stub on_example_signal_cancel(%s:%d, err=%s)\n", ip_text(from), from.port,
                get_err_str(code));
}

int Stub::on_example_event_link(Address from, double, double) {
    std::printf("stub on_example_event_link(%s:%d)\n", ip_text(from), from.port);
    return 1;
}

void Stub::on_example_event_unlink(Address from, int) {
    std::printf("stub on_example_event_unlink(%s:%d)\n", ip_text(from), from.port);
}

void Stub::on_example_command_sync(Address from, Sync_model, double, double, Example_input const* in) {
    // A short command prints only its peer.
    if (in == nullptr) {
        std::printf("stub on_example_command_sync(%s:%d)\n", ip_text(from), from.port);
        return;
    }
    std::printf("stub on_example_command_sync(%s:%d, %d)\n", ip_text(from), from.port, in->value);
}

int Stub::on_example_command_link(Address from, double, double) {
    std::printf("stub on_example_command_link(%s:%d)\n", ip_text(from), from.port);
    return 0;
}

void Stub::on_example_command_unlink(Address from, int) {
    std::printf("stub on_example_command_unlink(%s:%d)\n", ip_text(from), from.port);
}

int Stub::on_example_information_link(Address from, bool, double, double) {
    std::printf("stub on_example_information_link(%s:%d)\n", ip_text(from), from.port);
    return 0;
}

void Stub::on_example_information_unlink(Address from, int) {
    std::printf("stub on_example_information_unlink(%s:%d)\n", ip_text(from), from.port);
}

// Same rules as on_example_call, but success answers 1 rather than 0.
int Stub::on_sample_call(Address from, Sample_input const* in, Sample_output* out, double, double) {
    if (in == nullptr || out == nullptr) {
        std::printf("stub on_sample_call(%s:%d) = %s\n", ip_text(from), from.port,
                    get_err_str(Quon36::QUON_ERR_BOUNDOUT_BUFFER_));
        return Quon36::QUON_ERR_BOUNDOUT_BUFFER_;
    }
    out->value = square(in->value);
    std::printf("stub on_sample_call(%s:%d, %d) = %d\n", ip_text(from), from.port, in->value, out->value);
    return 1;
}

void Stub::on_sample_call_cancel(Address from, int code) {
    std::printf("stub on_sample_call_cancel(%s:%d, err=%s)\n", ip_text(from), from.port, get_err_str(code));
}

void Stub::on_sample_signal(Address from, Sample_input const* in, double) {
    if (in == nullptr) {
        std::printf("stub on_sample_signal(%s:%d)\n", ip_text(from), from.port);
        return;
    }
    std::printf("stub on_sample_signal(%s:%d , %d)\n", ip_text(from), from.port, in->value);
}

void Stub::on_sample_signal_cancel(Address from, int code) {
    std::printf("stub on_sample_signal_cancel(%s:%d, err=%s)\n", ip_text(from), from.port, get_err_str(code));
}

int Stub::on_sample_event_link(Address from, double, double) {
    std::printf("stub on_sample_event_link(%s:%d)\n", ip_text(from), from.port);
    return 0;
}

void Stub::on_sample_event_unlink(Address from, int) {
    std::printf("stub on_sample_event_unlink(%s:%d)\n", ip_text(from), from.port);
}

void Stub::on_sample_command_sync(Address from, Sync_model, double, double, Sample_input const* in) {
    if (in == nullptr) {
        std::printf("stub on_sample_command_sync(%s:%d)\n", ip_text(from), from.port);
        return;
    }
    std::printf("stub on_sample_command_sync(%s:%d, %d)\n", ip_text(from), from.port, in->value);
}

int Stub::on_sample_command_link(Address from, double, double) {
    std::printf("stub on_sample_command_link(%s:%d)\n", ip_text(from), from.port);
    return 0;
}

void Stub::on_sample_command_unlink(Address from, int) {
    std::printf("stub on_sample_command_unlink(%s:%d)\n", ip_text(from), from.port);
}

int Stub::on_sample_information_link(Address from, bool, double, double) {
    std::printf("stub on_sample_information_link(%s:%d)\n", ip_text(from), from.port);
    return 0;
}

void Stub::on_sample_information_unlink(Address from, int) {
    std::printf("stub on_sample_information_unlink(%s:%d)\n", ip_text(from), from.port);
}

// ---------------------------------------------------------------------------------------------
// The composite proxy
// ---------------------------------------------------------------------------------------------

Proxy::Proxy() = default;
// Stops while the Proxy's handlers are still whole, as ~Stub does.
Proxy::~Proxy() { stop(); }

void Proxy::on_connect() { std::printf("proxy on_connect\n"); }

void Proxy::on_disconnect() {
    std::printf("proxy on_disconnect\n");
    // Not reconnected by the library: the application starts it again if it wants.
    Quon36::Proxy::stop();
}

// Signalbacks are accepted and dropped without output.
void Proxy::on_example_signalback(Example_input const*, double) {}

void Proxy::on_example_signalback_cancel(int code) {
    std::printf("proxy on_example_signalback_cancel( err=%s)\n", get_err_str(code));
}

// Mirrors the stub's call: missing room gives QUON_ERR_BOUNDOUT_BUFFER_, otherwise the input is
// squared into the reply and 0 returned.
int Proxy::on_example_callback(Example_input const* in, Example_output* out, double, double) {
    if (in == nullptr || out == nullptr) {
        std::printf("proxy on_example_callback() = %s\n", get_err_str(Quon36::QUON_ERR_BOUNDOUT_BUFFER_));
        return Quon36::QUON_ERR_BOUNDOUT_BUFFER_;
    }
    out->value = square(in->value);
    std::printf("proxy on_example_callback( %d) = %d\n", in->value, out->value);
    return 0;
}

void Proxy::on_example_callback_cancel(int code) {
    std::printf("proxy on_example_callback_cancel(err=%s)\n", get_err_str(code));
}

void Proxy::on_example_datagram(Address, Example_output const* out, double) {
    // A short datagram prints only the handler's name.
    if (out == nullptr) {
        std::printf("proxy on_example_datagram\n");
        return;
    }
    std::printf("proxy on_example_datagram %d\n", out->value);
}

void Proxy::on_example_event_unlink() { std::printf("proxy on_example_event_unlink\n"); }

void Proxy::on_example_event(Example_output const* out, double) {
    if (out == nullptr) {
        std::printf("proxy on_example_event\n");
        return;
    }
    std::printf("proxy on_example_event %d\n", out->value);
}

void Proxy::on_example_command_unlink() { std::printf("proxy on_example_command_unlink\n"); }
void Proxy::on_example_information_unlink() { std::printf("proxy on_example_information_unlink\n"); }

void Proxy::on_example_information_sync(Sync_model, double, double, Example_output const* out) {
    if (out == nullptr) {
        std::printf("proxy on_example_information_sync\n");
        return;
    }
    std::printf("proxy on_example_information_sync %d\n", out->value);
}

void Proxy::on_sample_datagram(Address, Sample_output const* out, double) {
    if (out == nullptr) {
        std::printf("proxy on_sample_datagram\n");
        return;
    }
    std::printf("proxy on_sample_datagram %d\n", out->value);
}

void Proxy::on_sample_event_unlink() { std::printf("proxy on_sample_event_unlink\n"); }

void Proxy::on_sample_event(Sample_output const* out, double) {
    if (out == nullptr) {
        std::printf("proxy on_sample_event\n");
        return;
    }
    std::printf("proxy on_sample_event %d\n", out->value);
}

void Proxy::on_sample_command_unlink() { std::printf("proxy on_sample_command_unlink\n"); }
void Proxy::on_sample_information_unlink() { std::printf("proxy on_sample_information_unlink\n"); }

void Proxy::on_sample_information_sync(Sync_model, double, double, Sample_output const* out) {
    if (out == nullptr) {
        std::printf("proxy on_sample_information_sync\n");
        return;
    }
    std::printf("proxy on_sample_information_sync %d\n", out->value);
}

void Proxy::on_example_cal_return(unsigned short msg_num, int result, Example_output const* out,
                                  double elapsed) {
    // A nonzero result or too-short data prints the result's text; otherwise the value, with 0 as
    // the result.
    if (result != 0 || out == nullptr) {
        std::printf("proxy on_example_cal_return(%d, %s, %lf)\n", msg_num, get_err_str(result), elapsed);
        return;
    }
    std::printf("proxy on_example_cal_return(%d, %d, %d, %lf)\n", msg_num, 0, out->value, elapsed);
}

void Proxy::on_sample_return(unsigned short msg_num, int result, Sample_output const* out, double elapsed) {
    // Only missing data is checked, so a nonzero result with a whole record prints both the number
    // and the value.
    if (out == nullptr) {
        std::printf("proxy on_sample_return(%d, %s, %lf)\n", msg_num, get_err_str(result), elapsed);
        return;
    }
    std::printf("proxy on_sample_return(%d, %d, %d, %lf)\n", msg_num, result, out->value, elapsed);
}

void Proxy::on_example_sig_return(unsigned short msg_num, int code, double elapsed) {
    // The code is printed as a number, not as text.
    std::printf("proxy on_example_sig_return(%d, %d, %lf)\n", msg_num, code, elapsed);
}

void Proxy::on_example_event_link(unsigned short msg_num, int result, double elapsed) {
    // Link results are printed as error text, 0 included.
    std::printf("proxy on_example_event_link(%d, %s, %lf)\n", msg_num, get_err_str(result), elapsed);
}

void Proxy::on_example_command_link(unsigned short msg_num, int result, double elapsed) {
    std::printf("proxy on_example_command_link(%d, %s, %lf)\n", msg_num, get_err_str(result), elapsed);
}

void Proxy::on_example_information_link(unsigned short msg_num, int result, double elapsed) {
    std::printf("proxy on_example_information_link(%d, %s, %lf)\n", msg_num, get_err_str(result), elapsed);
}

// ---------------------------------------------------------------------------------------------
// test1: one composite stub and one composite proxy, a delegated call and a write each second
// ---------------------------------------------------------------------------------------------

namespace {

// Ten polls a second apart bound one wait to about ten seconds.
constexpr int c_connect_polls = 10;

// Up to ten polls a second apart; true once connected.
bool wait_connected(Proxy& proxy) {
    for (int i = 0; i < c_connect_polls; ++i) {
        if (proxy.is_connected()) return true;
        pause_one_second();
    }
    // One last check after the final pause, so a connection made during it counts.
    return proxy.is_connected();
}

}  // namespace

// Never returns. Starts a stub named by argv[1] and a proxy on the URL in argv[2], then each
// round, once connected, delegates one example call from the proxy and has the stub write one
// information record.
int test1(int argc, char** argv) {
    char const* name = argc >= 2 ? argv[1] : "stub_dfkljhdsjk";
    // Its own stub on loopback unless told otherwise.
    char const* url = argc >= 3 ? argv[2] : "127.0.0.1:stub_dfkljhdsjk";
    std::printf("test1\n");
    Quon36::initialize(1, 16, 1);

    Stub stub;
    Proxy proxy;
    for (;;) {
        unsigned short port = 0;
        // Qualified, so the library's start runs; failures are printed with port and retried each
        // second until one succeeds.
        int err = stub.Quon36::Stub::start(name, &port);
        if (err == 0) break;
        std::printf("stub start (%d) = %s\n", port, get_err_str(err));
        // A taken name stays taken for a while: retrying at once would flood the output.
        pause_one_second();
    }
    // Its result is not checked: the loop below waits for the connection instead.
    proxy.Quon36::Proxy::start(url);

    for (int n = 0;; ++n) {
        // After a failed wait it pauses once more, and continue still advances n, so the values
        // sent skip the rounds spent disconnected.
        if (!proxy.is_connected() && !wait_connected(proxy)) {
            pause_one_second();
            continue;
        }
        // Both records carry n: on_example_call squares the input, the write sends n itself.
        Example_input input{n};
        Example_output output{n};
        unsigned short msg_num = 0;
        int err = proxy.example_delegate_call(&msg_num, &input, 1.0);
        std::printf("proxy example_delegate_call err = %s, delegate_num=%d\n", get_err_str(err), msg_num);
        // Only a failed write is printed.
        err = stub.example_information_write(&output);
        if (err != 0) std::printf("proxy example_information_write err = %s\n", get_err_str(err));
        // Each round takes at least one second.
        pause_one_second();
    }
}
