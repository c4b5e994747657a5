// The typed sample interface: records of four bytes, wrappers that turn the byte-oriented
// endpoint callbacks into typed handlers, the interfaces that gather them over one shared stub
// or proxy, and the composite classes that print every handler's line.
//
// These classes live in the global namespace, so they are built into the samples library and
// never into libquon36: an application's own global Stub or Proxy must not bind to them.
#pragma once

#include <Quon36/Quon>

// Declares a typed layer over Quon36's byte-oriented endpoint callbacks for two message families,
// example and sample, each carried in a one-int record. Each wrapper derives from one Quon36 stub
// or proxy role, overrides that role's raw callbacks and declares pure virtual typed handlers
// beside them, so a subclass only deals with records. Stub_interface and Proxy_interface gather
// every wrapper of one side through virtual inheritance, and the composites Stub and Proxy
// override the typed handlers. The macro gives everything here default visibility, so the classes
// and test1 stay exported when the library hides symbols by default.
#define QUON_SAMPLES_API __attribute__((visibility("default")))

// Each of the four records holds a single int and nothing else, so its size is that of int; the
// four-byte length threshold in the handler comments holds where int is four bytes. The four types
// share a layout but are distinct types, so an example handler cannot be handed a sample record
// without a cast.
struct Example_input {
    int value;
};
// Reply-direction record of the example family: the stub's call handler fills it, the stub writes
// it as information, and the proxy receives it in datagrams, call returns, events and information
// syncs.
struct Example_output {
    int value;
};
// Request-direction record of the sample family: it reaches the stub's sample call, signal and
// command sync handlers, and no proxy-side handler receives it.
struct Sample_input {
    int value;
};
// Filled by the stub's sample call handler and delivered to the proxy's sample datagram, return,
// event and information sync handlers.
struct Sample_output {
    int value;
};

// ---------------------------------------------------------------------------------------------
// Stub-side wrappers
// ---------------------------------------------------------------------------------------------

class QUON_SAMPLES_API Stub_example_call : public Quon36::Stub_call {
   public:
    Stub_example_call();
    // Raw entry point: the request comes as in and in_len, and the reply goes into out, with its
    // length passed through out_len. The typed on_example_call below sees the same exchange as an
    // Example_input pointer and an Example_output pointer. Both return int.
    int on_call(Quon36::Address from, void const* in, unsigned in_len, void* out, unsigned* out_len,
                double elapsed, double remaining) override;
    // The base's cancel and the typed cancel take the same two arguments, the caller's address and
    // a code.
    void on_call_cancel(Quon36::Address from, int code) override;
    virtual int on_example_call(Quon36::Address from, Example_input const* in, Example_output* out,
                                double elapsed, double remaining) = 0;
    virtual void on_example_call_cancel(Quon36::Address from, int code) = 0;
};

class QUON_SAMPLES_API Stub_example_callback : public Quon36::Stub_callback {
   public:
    Stub_example_callback();
    // On the stub side a callback is a request the stub sends to a proxy; this override receives
    // that proxy's reply as raw bytes with the msg_num and address that identify it, and the typed
    // handler below sees the reply as an Example_output pointer.
    void on_return(unsigned short msg_num, Quon36::Address from, int code, void const* data, unsigned len,
                   double elapsed) override;
    // `out` is null when the reply carries fewer than four bytes (an error return carries none).
    virtual void on_example_calback_return(unsigned short msg_num, Quon36::Address from, int code,
                                           Example_output const* out, double elapsed) = 0;
};

class QUON_SAMPLES_API Stub_example_signal : public Quon36::Stub_signal {
   public:
    Stub_example_signal();
    // A signal carries data but no reply buffer and the override returns void, so, unlike a call,
    // the typed on_example_signal has no output record to fill.
    void on_signal(Quon36::Address from, void const* data, unsigned len, double elapsed) override;
    void on_signal_cancel(Quon36::Address from, int code) override;
    virtual void on_example_signal(Quon36::Address from, Example_input const* in, double elapsed) = 0;
    virtual void on_example_signal_cancel(Quon36::Address from, int code) = 0;
};

class QUON_SAMPLES_API Stub_example_signalback : public Quon36::Stub_signalback {
   public:
    Stub_example_signalback();
    // A signalback return carries no payload, only msg_num, the sender and a code, so the typed
    // handler takes no record.
    void on_return(unsigned short msg_num, Quon36::Address from, int code, double elapsed) override;
    virtual void on_example_sigback_return(unsigned short msg_num, Quon36::Address from, int code,
                                           double elapsed) = 0;
};

class QUON_SAMPLES_API Stub_example_event : public Quon36::Stub_event {
   public:
    Stub_example_event();
    // Link returns int while unlink returns void, so only the link step can hand a result back to
    // the base; the base passes the unlink reason as error and the typed handler names it code.
    int on_link(Quon36::Address from, double elapsed, double remaining) override;
    void on_unlink(Quon36::Address from, int error) override;
    virtual int on_example_event_link(Quon36::Address from, double elapsed, double remaining) = 0;
    virtual void on_example_event_unlink(Quon36::Address from, int code) = 0;
};

class QUON_SAMPLES_API Stub_example_command : public Quon36::Stub_command {
   public:
    Stub_example_command();
    // Command sync delivers a sync model, the elapsed time, a period and raw data; the typed
    // handler receives the same timing values with the data seen as an Example_input pointer.
    void on_sync(Quon36::Address from, Quon36::Sync_model model, double elapsed, double period,
                 void const* data, unsigned len) override;
    int on_link(Quon36::Address from, double elapsed, double remaining) override;
    void on_unlink(Quon36::Address from, int error) override;
    virtual void on_example_command_sync(Quon36::Address from, Quon36::Sync_model model, double elapsed,
                                         double period, Example_input const* in) = 0;
    virtual int on_example_command_link(Quon36::Address from, double elapsed, double remaining) = 0;
    virtual void on_example_command_unlink(Quon36::Address from, int code) = 0;
};

class QUON_SAMPLES_API Stub_example_information : public Quon36::Stub_information {
   public:
    Stub_example_information();
    // Information links carry a tcp flag that the other stub-side link callbacks lack, and the
    // typed link handler keeps it.
    int on_link(Quon36::Address from, bool tcp, double elapsed, double remaining) override;
    void on_unlink(Quon36::Address from, int error) override;
    virtual int on_example_information_link(Quon36::Address from, bool tcp, double elapsed,
                                            double remaining) = 0;
    virtual void on_example_information_unlink(Quon36::Address from, int code) = 0;
    // The only sending member among the stub wrappers: it takes an Example_output, the record that
    // the proxy's on_example_information_sync receives, and returns an int.
    int example_information_write(Example_output const* out);
};

class QUON_SAMPLES_API Stub_example_datagram : public Quon36::Stub_datagram {
   public:
    // Declares only a constructor, so it adds no typed handler on top of Stub_datagram; on the
    // proxy side it is Proxy_example_datagram that receives Example_output.
    Stub_example_datagram();
};

// The sample stub wrappers follow the example ones with Sample_input and Sample_output; there is
// no sample callback or signalback wrapper on the stub side.
class QUON_SAMPLES_API Stub_sample_call : public Quon36::Stub_call {
   public:
    Stub_sample_call();
    int on_call(Quon36::Address from, void const* in, unsigned in_len, void* out, unsigned* out_len,
                double elapsed, double remaining) override;
    void on_call_cancel(Quon36::Address from, int code) override;
    virtual int on_sample_call(Quon36::Address from, Sample_input const* in, Sample_output* out,
                               double elapsed, double remaining) = 0;
    virtual void on_sample_call_cancel(Quon36::Address from, int code) = 0;
};

class QUON_SAMPLES_API Stub_sample_signal : public Quon36::Stub_signal {
   public:
    Stub_sample_signal();
    void on_signal(Quon36::Address from, void const* data, unsigned len, double elapsed) override;
    void on_signal_cancel(Quon36::Address from, int code) override;
    virtual void on_sample_signal(Quon36::Address from, Sample_input const* in, double elapsed) = 0;
    virtual void on_sample_signal_cancel(Quon36::Address from, int code) = 0;
};

class QUON_SAMPLES_API Stub_sample_event : public Quon36::Stub_event {
   public:
    Stub_sample_event();
    int on_link(Quon36::Address from, double elapsed, double remaining) override;
    void on_unlink(Quon36::Address from, int error) override;
    virtual int on_sample_event_link(Quon36::Address from, double elapsed, double remaining) = 0;
    virtual void on_sample_event_unlink(Quon36::Address from, int code) = 0;
};

class QUON_SAMPLES_API Stub_sample_command : public Quon36::Stub_command {
   public:
    Stub_sample_command();
    void on_sync(Quon36::Address from, Quon36::Sync_model model, double elapsed, double period,
                 void const* data, unsigned len) override;
    int on_link(Quon36::Address from, double elapsed, double remaining) override;
    void on_unlink(Quon36::Address from, int error) override;
    virtual void on_sample_command_sync(Quon36::Address from, Quon36::Sync_model model, double elapsed,
                                        double period, Sample_input const* in) = 0;
    virtual int on_sample_command_link(Quon36::Address from, double elapsed, double remaining) = 0;
    virtual void on_sample_command_unlink(Quon36::Address from, int code) = 0;
};

// Unlike Stub_example_information, this wrapper declares no typed write member.
class QUON_SAMPLES_API Stub_sample_information : public Quon36::Stub_information {
   public:
    Stub_sample_information();
    int on_link(Quon36::Address from, bool tcp, double elapsed, double remaining) override;
    void on_unlink(Quon36::Address from, int error) override;
    virtual int on_sample_information_link(Quon36::Address from, bool tcp, double elapsed,
                                           double remaining) = 0;
    virtual void on_sample_information_unlink(Quon36::Address from, int code) = 0;
};

class QUON_SAMPLES_API Stub_sample_datagram : public Quon36::Stub_datagram {
   public:
    Stub_sample_datagram();
};

// ---------------------------------------------------------------------------------------------
// Proxy-side wrappers
// ---------------------------------------------------------------------------------------------

class QUON_SAMPLES_API Proxy_example_datagram : public Quon36::Proxy_datagram {
   public:
    Proxy_example_datagram();
    // A datagram arrives with the sender's address and raw data; the typed handler sees the data
    // as an Example_output pointer.
    void on_datagram(Quon36::Address from, void const* data, unsigned len, double elapsed) override;
    virtual void on_example_datagram(Quon36::Address from, Example_output const* out, double elapsed) = 0;
};

class QUON_SAMPLES_API Proxy_example_call : public Quon36::Proxy_call {
   public:
    Proxy_example_call();
    // Reports the outcome of a call this proxy made: msg_num identifies the call, result is its
    // status and data holds any reply bytes.
    void on_return(unsigned short msg_num, int result, void const* data, unsigned len,
                   double elapsed) override;
    // `out` is null when the reply carries fewer than four bytes (an error return carries none).
    virtual void on_example_cal_return(unsigned short msg_num, int result, Example_output const* out,
                                       double elapsed) = 0;
    // Typed way to start an example call: takes the request record and a timeout, returns an int,
    // and takes msg_num by pointer, the same type that on_example_cal_return reports.
    int example_delegate_call(unsigned short* msg_num, Example_input const* in, double timeout);
};

class QUON_SAMPLES_API Proxy_example_callback : public Quon36::Proxy_callback {
   public:
    Proxy_example_callback();
    // On the proxy side a callback is a request arriving from the stub: the raw request comes as
    // data and len, and the answer goes into reply, with its length through reply_len; the typed
    // handler sees an Example_input and fills an Example_output.
    int on_callback(void const* data, unsigned len, void* reply, unsigned* reply_len, double elapsed,
                    double remaining) override;
    void on_callback_cancel(int error) override;
    virtual int on_example_callback(Example_input const* in, Example_output* out, double elapsed,
                                    double remaining) = 0;
    virtual void on_example_callback_cancel(int code) = 0;
};

class QUON_SAMPLES_API Proxy_example_command : public Quon36::Proxy_command {
   public:
    Proxy_example_command();
    // The base passes an error to on_unlink, but the typed on_example_command_unlink has no
    // parameter, so a subclass handling the typed form never sees that value.
    void on_unlink(int error) override;
    // Link completion on the proxy side is reported with a msg_num and a result, in the same shape
    // as call returns, rather than as a link request with a remaining time as on the stub side.
    void on_link(unsigned short msg_num, int result, double elapsed) override;
    virtual void on_example_command_unlink() = 0;
    virtual void on_example_command_link(unsigned short msg_num, int result, double elapsed) = 0;
};

class QUON_SAMPLES_API Proxy_example_event : public Quon36::Proxy_event {
   public:
    Proxy_example_event();
    void on_unlink(int error) override;
    // An event carries raw data with the elapsed time; the typed handler sees the data as an
    // Example_output pointer.
    void on_event(void const* data, unsigned len, double elapsed) override;
    void on_link(unsigned short msg_num, int result, double elapsed) override;
    virtual void on_example_event_unlink() = 0;
    virtual void on_example_event(Example_output const* out, double elapsed) = 0;
    virtual void on_example_event_link(unsigned short msg_num, int result, double elapsed) = 0;
};

class QUON_SAMPLES_API Proxy_example_information : public Quon36::Proxy_information {
   public:
    Proxy_example_information();
    void on_unlink(int error) override;
    // Information sync reaches the proxy with the same model, elapsed and period values that
    // command sync carries to the stub, but its payload is an output record.
    void on_sync(Quon36::Sync_model model, double elapsed, double period, void const* data,
                 unsigned len) override;
    void on_link(unsigned short msg_num, int result, double elapsed) override;
    virtual void on_example_information_unlink() = 0;
    virtual void on_example_information_sync(Quon36::Sync_model model, double elapsed, double period,
                                             Example_output const* out) = 0;
    virtual void on_example_information_link(unsigned short msg_num, int result, double elapsed) = 0;
};

class QUON_SAMPLES_API Proxy_example_signal : public Quon36::Proxy_signal {
   public:
    Proxy_example_signal();
    // Outcome of a signal this proxy sent: only msg_num, a code and the elapsed time, with no
    // payload.
    void on_return(unsigned short msg_num, int code, double elapsed) override;
    virtual void on_example_sig_return(unsigned short msg_num, int code, double elapsed) = 0;
};

class QUON_SAMPLES_API Proxy_example_signalback : public Quon36::Proxy_signalback {
   public:
    Proxy_example_signalback();
    // A signalback is a one-way message from the stub, so it has no reply buffer and the typed
    // handler sees an Example_input.
    void on_signalback(void const* data, unsigned len, double elapsed) override;
    void on_signalback_cancel(int error) override;
    virtual void on_example_signalback(Example_input const* in, double elapsed) = 0;
    virtual void on_example_signalback_cancel(int code) = 0;
};

class QUON_SAMPLES_API Proxy_sample_datagram : public Quon36::Proxy_datagram {
   public:
    Proxy_sample_datagram();
    void on_datagram(Quon36::Address from, void const* data, unsigned len, double elapsed) override;
    virtual void on_sample_datagram(Quon36::Address from, Sample_output const* out, double elapsed) = 0;
};

class QUON_SAMPLES_API Proxy_sample_call : public Quon36::Proxy_call {
   public:
    Proxy_sample_call();
    void on_return(unsigned short msg_num, int result, void const* data, unsigned len,
                   double elapsed) override;
    // `out` is null when the reply carries fewer than four bytes (an error return carries none).
    virtual void on_sample_return(unsigned short msg_num, int result, Sample_output const* out,
                                  double elapsed) = 0;
};

// Overrides only on_unlink; no typed link completion handler is declared for the sample command.
class QUON_SAMPLES_API Proxy_sample_command : public Quon36::Proxy_command {
   public:
    Proxy_sample_command();
    void on_unlink(int error) override;
    virtual void on_sample_command_unlink() = 0;
};

class QUON_SAMPLES_API Proxy_sample_event : public Quon36::Proxy_event {
   public:
    Proxy_sample_event();
    void on_unlink(int error) override;
    void on_event(void const* data, unsigned len, double elapsed) override;
    virtual void on_sample_event_unlink() = 0;
    virtual void on_sample_event(Sample_output const* out, double elapsed) = 0;
};

class QUON_SAMPLES_API Proxy_sample_information : public Quon36::Proxy_information {
   public:
    Proxy_sample_information();
    void on_unlink(int error) override;
    void on_sync(Quon36::Sync_model model, double elapsed, double period, void const* data,
                 unsigned len) override;
    virtual void on_sample_information_unlink() = 0;
    virtual void on_sample_information_sync(Quon36::Sync_model model, double elapsed, double period,
                                            Sample_output const* out) = 0;
};

class QUON_SAMPLES_API Proxy_sample_signal : public Quon36::Proxy_signal {
   public:
    // Declares only a constructor, so the sample signal has no typed return handler.
    Proxy_sample_signal();
};

// ---------------------------------------------------------------------------------------------
// Interfaces: every wrapper of one side over one shared handle
// ---------------------------------------------------------------------------------------------

class QUON_SAMPLES_API Stub_interface : public virtual Quon36::Stub,
                                        public virtual Stub_example_call,
                                        public virtual Stub_example_callback,
                                        public virtual Stub_example_signal,
                                        public virtual Stub_example_signalback,
                                        public virtual Stub_example_event,
                                        public virtual Stub_example_command,
                                        public virtual Stub_example_information,
                                        public virtual Stub_example_datagram,
                                        public virtual Stub_sample_call,
                                        public virtual Stub_sample_signal,
                                        public virtual Stub_sample_event,
                                        public virtual Stub_sample_command,
                                        public virtual Stub_sample_information,
                                        public virtual Stub_sample_datagram {
   public:
    // The virtual destructor lets a composite be deleted through a Stub_interface pointer. Every
    // base is inherited virtually, so a virtual base reached along several wrapper paths exists
    // once in the final object.
    virtual ~Stub_interface();
};

class QUON_SAMPLES_API Proxy_interface : public virtual Proxy_example_datagram,
                                         public virtual Proxy_example_call,
                                         public virtual Proxy_example_callback,
                                         public virtual Proxy_example_command,
                                         public virtual Proxy_example_event,
                                         public virtual Proxy_example_information,
                                         public virtual Proxy_example_signal,
                                         public virtual Proxy_example_signalback,
                                         public virtual Proxy_sample_datagram,
                                         public virtual Proxy_sample_call,
                                         public virtual Proxy_sample_command,
                                         public virtual Proxy_sample_event,
                                         public virtual Proxy_sample_information,
                                         public virtual Proxy_sample_signal {
   public:
    // Same role as Stub_interface's destructor; the proxy wrappers are also inherited virtually,
    // with no Quon36 proxy base listed directly.
    virtual ~Proxy_interface();
};

// ---------------------------------------------------------------------------------------------
// Composites: one line on standard output per handler
// ---------------------------------------------------------------------------------------------

class QUON_SAMPLES_API Stub : public Stub_interface {
   public:
    // As the most derived class of a hierarchy with virtual bases, Stub is the class that
    // constructs every virtual base, so those bases are initialised from this constructor and not
    // from the wrappers'.
    Stub();
    // Stops first: a listener must not call a handler of a half-destroyed composite.
    ~Stub() override;

    // Connection notices come from Quon36::Stub, not from any wrapper, and carry the peer's
    // address.
    void on_connect(Quon36::Address a) override;
    void on_disconnect(Quon36::Address a) override;
    void on_example_sigback_return(unsigned short msg_num, Quon36::Address from, int code,
                                   double elapsed) override;
    // out may be null here, so an implementation has to test it before reading value.
    void on_example_calback_return(unsigned short msg_num, Quon36::Address from, int code,
                                   Example_output const* out, double elapsed) override;
    // Returns int like the raw on_call, with the reply written through out.
    int on_example_call(Quon36::Address from, Example_input const* in, Example_output* out, double elapsed,
                        double remaining) override;
    void on_example_call_cancel(Quon36::Address from, int code) override;
    void on_example_signal(Quon36::Address from, Example_input const* in, double elapsed) override;
    void on_example_signal_cancel(Quon36::Address from, int code) override;
    // The typed link handlers return int, which is the value the wrapper's raw on_link has
    // available to return.
    int on_example_event_link(Quon36::Address from, double elapsed, double remaining) override;
    void on_example_event_unlink(Quon36::Address from, int code) override;
    void on_example_command_sync(Quon36::Address from, Quon36::Sync_model model, double elapsed,
                                 double period, Example_input const* in) override;
    int on_example_command_link(Quon36::Address from, double elapsed, double remaining) override;
    void on_example_command_unlink(Quon36::Address from, int code) override;
    // Keeps the tcp flag that only information links carry.
    int on_example_information_link(Quon36::Address from, bool tcp, double elapsed,
                                    double remaining) override;
    void on_example_information_unlink(Quon36::Address from, int code) override;
    int on_sample_call(Quon36::Address from, Sample_input const* in, Sample_output* out, double elapsed,
                       double remaining) override;
    void on_sample_call_cancel(Quon36::Address from, int code) override;
    void on_sample_signal(Quon36::Address from, Sample_input const* in, double elapsed) override;
    void on_sample_signal_cancel(Quon36::Address from, int code) override;
    int on_sample_event_link(Quon36::Address from, double elapsed, double remaining) override;
    void on_sample_event_unlink(Quon36::Address from, int code) override;
    void on_sample_command_sync(Quon36::Address from, Quon36::Sync_model model, double elapsed, double period,
                                Sample_input const* in) override;
    int on_sample_command_link(Quon36::Address from, double elapsed, double remaining) override;
    void on_sample_command_unlink(Quon36::Address from, int code) override;
    int on_sample_information_link(Quon36::Address from, bool tcp, double elapsed, double remaining) override;
    void on_sample_information_unlink(Quon36::Address from, int code) override;
};

class QUON_SAMPLES_API Proxy : public Proxy_interface {
   public:
    // Constructs the proxy's virtual bases, as Stub's constructor does for the stub side.
    Proxy();
    // Stops first: a listener must not call a handler of a half-destroyed composite.
    ~Proxy() override;

    // Unlike Stub's, these connection notices carry no address.
    void on_connect() override;
    void on_disconnect() override;
    void on_example_signalback(Example_input const* in, double elapsed) override;
    void on_example_signalback_cancel(int code) override;
    // Answers a stub's callback by filling out; the int it returns is the only status the proxy
    // gives back for the callback.
    int on_example_callback(Example_input const* in, Example_output* out, double elapsed,
                            double remaining) override;
    void on_example_callback_cancel(int code) override;
    void on_example_datagram(Quon36::Address from, Example_output const* out, double elapsed) override;
    // The typed unlink handlers here take no arguments, so they cannot tell one unlink reason from
    // another.
    void on_example_event_unlink() override;
    void on_example_event(Example_output const* out, double elapsed) override;
    void on_example_command_unlink() override;
    void on_example_information_unlink() override;
    void on_example_information_sync(Quon36::Sync_model model, double elapsed, double period,
                                     Example_output const* out) override;
    void on_sample_datagram(Quon36::Address from, Sample_output const* out, double elapsed) override;
    void on_sample_event_unlink() override;
    void on_sample_event(Sample_output const* out, double elapsed) override;
    void on_sample_command_unlink() override;
    void on_sample_information_unlink() override;
    void on_sample_information_sync(Quon36::Sync_model model, double elapsed, double period,
                                    Sample_output const* out) override;
    // out may be null for a reply shorter than a record, so it must be checked before use; result
    // still holds the call's status then.
    void on_example_cal_return(unsigned short msg_num, int result, Example_output const* out,
                               double elapsed) override;
    void on_sample_return(unsigned short msg_num, int result, Sample_output const* out,
                          double elapsed) override;
    void on_example_sig_return(unsigned short msg_num, int code, double elapsed) override;
    // Link completion handlers exist only for the example event, command and information; the
    // sample ones have none.
    void on_example_event_link(unsigned short msg_num, int result, double elapsed) override;
    void on_example_command_link(unsigned short msg_num, int result, double elapsed) override;
    void on_example_information_link(unsigned short msg_num, int result, double elapsed) override;
};

// Exported entry point with the argc and argv of main, returning an int status.
QUON_SAMPLES_API int test1(int argc, char** argv);
