// The message processor: the admission pipe between the relay and the listener threads
// (admission.cpp), the listener threads that lead at the receive set and take from the pipe
// (listeners.cpp), routing of received messages to stubs and proxies (dispatch.cpp), the registry
// and deferred destruction (processor.cpp), reply matching (reply.cpp).
//
// Lock order, outer to inner: listen_mutex; the library lock (`mutex`, shared or exclusive); one
// of a serial queue's mutex, return_mutex or destroy_mutex; the relay's locks; the block store
// and the pipe's own mutex. No lock is held across a wait for another thread. The relay's lead
// (receive.cpp) is taken with none of these held.
#pragma once

#include <Quon36/Quon>
#include <Sorvelin/_network>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/packet.h"
#include "src/Quon/Quon_processor/host_lookup.h"
#include "src/Quon/Quon_processor/named_stubs.h"
#include "src/Quon/Quon_processor/reply.h"
#include "src/Quon/Quon_processor/serial_queue.h"

namespace Quon36 {

class _Stub;

class _Proxy;

// A recursive lock with a deadline on the steady clock, built on a plain mutex and condition so
// that ThreadSanitizer follows it (the library's timed mutexes lock through calls it does not see).
class Listen_gate {
public:
    void lock();
    bool try_lock_until(steady_clock::time_point deadline);
    bool try_lock();
    void unlock();

private:
    std::mutex mutex_;
    std::condition_variable free_;
    std::thread::id owner_;
    unsigned depth_ = 0;
    unsigned waiters_ = 0;          // asleep on free_, under mutex_
    std::atomic<bool> held_{false}; // depth_ != 0, read without mutex_ by a spinning taker
};

// What the processor needs from the stub and proxy sides, which plug their cores in here.
struct Core_hooks {
    void (*adapter_stub)(_Stub* stub, Token token) = nullptr;   // the stub core's dispatcher
    void (*adapter_proxy)(_Proxy* proxy, Token token) = nullptr; // the proxy core's dispatcher
    void (*destroy_stub)(_Stub* stub) = nullptr;                // its deferred teardown
    void (*destroy_proxy)(_Proxy* proxy) = nullptr;
    char const* (*proxy_name)(_Proxy* proxy) = nullptr;          // the name part of its URL
    // Overrides of the processor's own handlers of named-stub datagrams (codes 1 and 2 of type 3),
    // for tests; each takes the library lock itself.
    void (*named_stubs)(Token token, Packet* packet) = nullptr;
    void (*request_named_stubs)(Token token, Packet* packet) = nullptr;
    // A stub or proxy was unregistered and its last dispatch has ended (at once when none was
    // under way): the registration's hold on its core ends. Called with the library lock held
    // exclusively.
    void (*release_stub)(_Stub* stub) = nullptr;
    void (*release_proxy)(_Proxy* proxy) = nullptr;
    // Shut-down with the stub or proxy still started (or its teardown deferred): it is torn down
    // like a stop, so its handle reports stopped and touches nothing of a later start-up. Called
    // with the library lock held exclusively, once nothing dispatches any more.
    void (*end_stub)(_Stub* stub) = nullptr;
    void (*end_proxy)(_Proxy* proxy) = nullptr;
    // A proxy's connection to a stub, as its notice is admitted in pipe order (library lock held
    // shared): lookups by name made by its own messages' handlers find it, whichever listener
    // runs those first.
    void (*stub_arrival)(_Stub* stub, Packet const* notice) = nullptr;
};

// Dispatches in flight for one registered stub or proxy. The registration holds one reference
// and every dispatch under way (or waiting in a serial queue) one more.
struct Flight {
    void* target;
    bool is_stub;
    std::atomic<int> refs{1};
    // Stopped on a listener, its teardown deferred: no new message is dispatched to it.
    std::atomic<bool> closed{false};
    Flight(void* t, bool stub) : target(t), is_stub(stub) {}
};
extern Core_hooks g_core_hooks;

// Past this many waiting messages, messages from the network are refused whatever their class,
// so a flood cannot grow memory without bound. A quarter of the block store: a burst from many
// peers at once waits rather than being left out.
constexpr std::size_t c_pipe_ceiling = 1u << 18;
// Past this many data bytes waiting (in the pipe, in a batch not yet handed on, in serial
// queues), messages from the network are refused too; one is always taken when nothing waits.
constexpr std::uint64_t c_waiting_bytes_ceiling = std::uint64_t(256) << 20;
// What one serial queue may hold of messages from the network: a slow handler makes its own
// queue refuse (requests answered busy) rather than the whole process. Requests are held only up
// to the TCP admission limit when there is one; one message always enters an empty queue.
constexpr std::size_t c_serial_queue_messages = c_pipe_ceiling;
constexpr std::uint64_t c_serial_queue_bytes = std::uint64_t(64) << 20;
// Marks at which the relay stops and starts reading again peers that send faster than the pipe
// drains (hold_reads). Messages waiting for a listener: half the TCP admission limit, so requests
// of other peers do not meet BUSY merely because values flood in; without a limit, this many.
// Data bytes waiting in the pipe and the serial queues: below the ceiling that refuses, and above
// what one serial queue may hold, so a slow handler's queue meets its own bound before it holds
// back every peer's reads. Messages in the serial queues: a burst of values waits whole up to
// three quarters of one queue's bound, while what they hold (a header and a data block each)
// stays below half the block store, where connections start to be refused.
constexpr std::size_t c_pipe_high_unlimited = 4096;
constexpr std::uint64_t c_held_bytes_high = c_serial_queue_bytes + (std::uint64_t(32) << 20);
constexpr std::uint64_t c_held_bytes_low = c_serial_queue_bytes;
constexpr std::size_t c_serial_messages_high = c_serial_queue_messages / 4 * 3;
constexpr std::size_t c_serial_messages_low = c_serial_queue_messages / 2;
// How long an unawaited pending reply stays registered after its budget.
constexpr double c_reply_grace = 60.0;

// A resolution key split into its parts: name, :name, host:x or [ip/bits]:x. `port` is x read as
// a number (0: x is a name); `ip` is the host's dotted address or the network's, INADDR_NONE when
// the host is a name.
struct Resolution_key {
    enum Form { by_name, by_host, by_network } form = by_name;
    std::string host;
    std::string x;
    unsigned short port = 0;
    unsigned ip = 0;
    unsigned mask = 0;
    bool prefix_ok = true; // the network prefix is a number within 0..32
};
Resolution_key parse_resolution_key(char const* key);

class Quon_processor : public Sorvelin::Nonshared_pipe<Token> {
public:
    Quon_processor(unsigned threads, unsigned tcp_queue_limit, unsigned udp_queue_limit, unsigned short udp_port);
    // Shut-down runs close(), join_listeners() and end_cores() first, and waits for every thread
    // that uses the library across a wait (Library_use) to leave it, before it deletes the
    // processor; the destructor only repeats the first two for a processor deleted otherwise.
    ~Quon_processor();

    // Shut-down, in this order. close: the pipe refuses everything and wakes its waiters, every
    // pending await ends with QUON_ERR_SHUTDOWN_ and no new one is registered, and messages taken
    // or queued already are not dispatched any more (the one under way finishes).
    void close();
    bool closing() const { return closing_.load(); }
    void join_listeners();
    // Tears down every stub and proxy still started or with a teardown deferred; the caller
    // holds the library lock exclusively and no thread dispatches any more.
    void end_cores();

    // Admission to the pipe: 0, QUON_ERR_BUSY_ or QUON_ERR_SHUTDOWN_. Inside a hand-on batch the
    // message may be held back until the batch is flushed.
    int send(Token token);
    // Pushes what this thread held back for its batch, under one lock and with one wake at most.
    void push_held();
    // The flush of a read's batch: on a listener's read turn, values go straight into their
    // serial queues while the pipe is empty (drain_entered runs them after the turn); the rest,
    // and everything after the first that cannot, goes into the pipe. Checks the pressure after.
    void flush_held();
    // The route of the values a flush enters, looked up for the first of a run.
    struct Direct_route {
        Packet const* first = nullptr;
        Msg_addr key{};
        Flight* flight = nullptr;
    };
    // Enters one held value into its serial queue, in a Direct_entry: 1 taken (entered, dropped
    // for a full queue or spent; the caller frees the token), 0 not for this path.
    int enter_direct(Token token, Direct_route* route);
    // Runs a serial queue (claimed by this thread already, or claimed now unless another thread
    // runs it) with the library lock shared.
    void run_queue(Thread_qbuffer* q, bool claimed);
    // Tears down what the last dispatches of unregistered targets handed over.
    void land_destroyed();
    class Direct_entry;
    static bool is_value(EMsg type);
    // In a Direct_entry: the serial queue a value from a read would enter straight, or null.
    Thread_qbuffer* direct_queue(Packet const* packet, void** target, Msg_addr* key);
    // Whether a value held in this thread's batch is expected to enter its serial queue straight at
    // the flush (then it is not counted as waiting for a listener).
    bool direct_value(Packet const* packet);
    // Runs the serial queue this thread entered values into (and claimed) during its read turn;
    // false when there was none.
    bool drain_entered();
    // The open stub or proxy a message from the network is for, or null; under the shared lock.
    void* find_target(Packet const* packet);
    // After what waits has grown or shrunk: the relay's reads are held past the high-water marks
    // and the connections parked meanwhile are armed again below the low-water marks. Takes no
    // lock of the caller's; the arming runs with none held.
    void check_pressure();
    // One listener step: c_pipe_ok, c_pipe_shutdown, or c_pipe_timeout for the timed form.
    int listener();
    int listener(double seconds);
    void thread_listener();
    int listener_processor(Token token, std::unique_lock<Listen_gate>& listen_lock);
    // The messages that follow one just taken, at most c_run_max in all, go into its serial
    // queue with it while they have its route.
    static constexpr std::size_t c_run_max = 64;
    static bool same_route(Packet const* a, Packet const* b);
    static bool takes_runs();

    // Registry; the caller holds the library lock exclusively.
    int create_stub(Address* address, _Stub* stub);
    int create_proxy(Address stub, _Proxy* proxy, char const* user);
    void destroy_stub(Address address);
    void destroy_proxy(Address stub);

    void destroy_object_waited();
    bool destroy_pending();
    // Dispatches under way or queued for a registered target (the caller holds the library
    // lock). A core unregistered while this is non-zero is freed by the release hook instead.
    int dispatches_in_flight(void const* target);
    // A stub or proxy stopped on a listener thread goes once the dispatches for it already under
    // way have ended (when a listener next finishes a message after that). From now on no new
    // dispatch for it begins: what still comes, and what waits in its serial queues, is answered
    // as for a target that does not exist. The caller holds the library lock.
    void defer_destroy(_Stub* stub);
    void defer_destroy(_Proxy* proxy);
    // Takes a deferred teardown back (it is then the caller's to run); false when none was listed.
    bool withdraw_deferred(_Stub* stub);
    bool withdraw_deferred(_Proxy* proxy);

    // Proxies started by URL, which the timer creates and re-creates (exclusive lock held).
    void add_url_proxy(_Proxy* proxy) { url_proxies.insert(proxy); }
    void del_url_proxy(_Proxy* proxy) { url_proxies.erase(proxy); }
    void start_auto_proxy();

    // Serial queues held by cores, counted per key: the first hold makes the queue (unless the
    // application made one itself), the last release gives the key back to parallel processing.
    // Two proxies whose stubs share a port number share their keys this way. The exclusive lock
    // is held.
    void hold_serial(Msg_addr key);
    void hold_serial_group(Msg_addr a, Msg_addr b);
    void release_serial(Msg_addr key);
    // True on listener threads and on threads inside dispatch_message.
    static bool is_listen_thread();
    // Makes the calling thread count as a listener while it exists.
    struct Listener_scope {
        Listener_scope();
        ~Listener_scope();
        Listener_scope(Listener_scope const&) = delete;
        Listener_scope& operator=(Listener_scope const&) = delete;

    private:
        bool previous_;
    };

    // Named-stub directory. Announcement and countdown run with the library lock held
    // exclusively; the receive handlers take it themselves (the listener has let go of it).
    void broadcast_local_stubes_info();
    void countdown_remote_stubes_info();
    void on_recv_datagram_named_stubs(Token token, Packet* packet);
    // 0 when an answer was sent, 2 when none (name not local, malformed, or no memory).
    int on_recv_datagram_request_named_stubs(Token token, Packet* packet);
    void request_address_to_remote(char const* name, unsigned ip);
    void capture_named_addresses(Named_addresses* out);
    // Learns the entries of a table `sender` sent, within the directory's bounds (exclusive lock
    // held); what does not fit is dropped.
    void learn_named_stubs(unsigned sender, std::vector<Named_entry> const& entries);
    // What the directory holds, as charged against c_max_directory_bytes (exclusive lock held).
    std::size_t directory_bytes() const { return directory_bytes_; }

    // Resolution. get_address runs under the library lock the caller holds and never waits for a
    // host-name lookup (an unknown host resolves on a later call); the look-ups read the directory
    // under the same lock.
    int get_address(char const* key, Address* out);
    int resolve(Resolution_key const& key, Host_lookup::State host, std::vector<unsigned> const& ips, Address* out);
    int get_address_from_local(char const* name, Address* out);
    int get_address_from_local(unsigned ip, unsigned mask, unsigned short port, Address* out);
    int get_address_from_local(unsigned ip, unsigned mask, char const* name, Address* out);
    int get_address_from_local(unsigned ip, char const* name, Address* out);
    int get_addresses_from_local(char const* name, Address* out, unsigned max);
    int get_addresses_from_local(unsigned ip, char const* name, Address* out, unsigned max);

    // Timer thread (relay housekeeping and the phases the other sides plug in).
    void start_timer();
    void stop_timer();

    std::shared_mutex mutex; // the library lock
    std::map<std::string, unsigned short> local_stub_names;
    std::map<std::string, std::map<Address, int>> remote_stub_names;
    std::map<unsigned short, _Stub*> local_stubes;
    std::map<Address, _Proxy*> remote_stubes;
    std::set<_Proxy*> url_proxies;
    unsigned short udp_port;
    Serial_queues qbuffers;
    Reply_table replies;
    std::vector<_Stub*> destroy_stub_vect;
    std::vector<_Proxy*> destroy_proxy_vect;
    std::recursive_mutex destroy_mutex;
    unsigned tcp_queue_limit;
    unsigned udp_queue_limit;
    unsigned max_name_len = 0;
    Host_lookup hosts;

private:
    // Answers a message in place with `error` on the connection it arrived by.
    void answer(Packet const* packet, int error, bool arrived_at_proxy);
    // Whether a datagram from `sender` comes from the stub `proxy` connected to at `stub`: both on
    // this host, or the directory lists the sender under the proxy's stub name (shared lock held).
    bool sent_by_stub_of(Address stub, _Proxy* proxy, Address sender);
    bool on_this_host(unsigned ip);
    void enroll(void* target, bool is_stub);
    // Ends the dispatching of a registered target whose teardown is deferred.
    void close(void* target);
    // The target as routing sees it: null when it is closed.
    void* open_target(void* target);
    void unenroll(void* target);
    // The registration and every dispatch of a target are over: its release hook runs.
    void release(Flight* flight);
    // Drops one reference; the last one of an unregistered target hands it to the release hook.
    void drop(Flight* flight);
    // A taker's last look at the pipe: what still waits gets a listener.
    void wake_for_rest();
    // Under the listen gate: takes the run that follows `first` into its queue (see c_run_max).
    void enter_run(Packet const* first, Msg_addr key, Flight* flight, Serial_queues::Room const* room, bool request,
                   bool to_proxy);
    void dispatch(Qtoken const& entry);
    void run_timer();
    int listen(steady_clock::time_point deadline);

    // Idle listeners, each asleep on a slot of its own. A message wakes the listener that went to
    // sleep last (its caches are still warm), and only when no listener was woken for it already.
    // Slots are never freed while the processor lives, so a wake that comes late only meets a slot
    // that ignores it.
    struct Sleeper {
        std::condition_variable wake;
        bool woken = false;    // under the pipe's mutex
        bool lead = false;     // woken to lead at the receive set
        bool can_lead = false; // a listener thread of the processor's own
    };
    static void deliver_held(void* processor);
    // Under the pipe's mutex: picks the listener to wake for what waits (lead_poke_: the leader
    // at the receive set), or none.
    Sleeper* wake_locked();
    // Wakes what wake_locked picked, with no lock held.
    void rouse(Sleeper* s);
    // Turns at the receive set until one reads something to run; then the lead is handed on.
    void lead();
    // The relay's hand-on: wakes an idle listener thread to lead; false when none is idle.
    static bool hand_on_hook();
    // The relay's send thread rescued a run whose handler holds its thread.
    static void run_rescued_hook();
    // This listener runs its read's messages alone (see listeners.cpp).
    static bool running_alone();
    bool wake_leader();
    Sleeper lead_poke_;         // never waited on: stands for the leader
    int lead_waiting_ = 0;      // under the pipe's mutex: listeners that lead and wait for sockets
    bool poked_ = false;        // under the pipe's mutex: its wait is ended already
    std::deque<Sleeper> sleeper_slots_;   // under the pipe's mutex
    std::vector<Sleeper*> free_sleepers_; // under the pipe's mutex
    std::vector<Sleeper*> idle_;          // under the pipe's mutex; the last to sleep at the back
    bool wake_pending_ = false;           // under the pipe's mutex: a woken listener has not yet looked
    std::atomic<std::size_t> waiting_{0}; // the pipe's length, for a look without its mutex
    // Data bytes of admitted messages not yet taken from the pipe (or this thread's batch).
    std::atomic<std::uint64_t> waiting_bytes_{0};
    // Admitted messages held back in batches, over every thread: values expected to enter their
    // serial queues straight, and the rest.
    std::atomic<std::size_t> held_{0};
    std::atomic<std::size_t> held_direct_{0};
    // The relay's reads are held (hold_reads); changed under pressure_mutex_.
    std::atomic<bool> pressed_{false};
    std::atomic<std::uint64_t> pressure_sync_{0};
    std::mutex pressure_mutex_;
    std::size_t pipe_high_ = c_pipe_high_unlimited;
    std::size_t pipe_low_ = c_pipe_high_unlimited / 2;
    std::size_t pipe_bound() const;
    bool past_high() const;
    bool below_low() const;

    std::vector<std::thread*> listen_threads;
    Listen_gate listen_mutex;
    std::atomic<bool> destroy_pending_{false};
    std::atomic<bool> closing_{false};
    std::map<void const*, Flight*> flights_; // registered targets; changed under the exclusive lock
    std::vector<Flight*> landed_;            // unregistered targets whose last dispatch ended
    std::size_t directory_size_ = 0;         // addresses in remote_stub_names
    std::size_t directory_bytes_ = 0;        // their names and entries, as charged
    struct Serial_hold {
        int holders = 0;
        bool made = false; // the queue came with the first hold
    };
    std::map<Msg_addr, Serial_hold> serial_holds_;

    // This host's IPv4 addresses, 127.0.0.1 included, read again at most once a second.
    std::mutex host_ips_mutex_;
    std::vector<unsigned> host_ips_;
    steady_clock::time_point host_ips_read_{};

    std::thread* timer_thread_ = nullptr;
    bool timer_running_ = false; // under timer_mutex_
    std::mutex timer_mutex_;
    std::condition_variable timer_wake_;
};

extern Quon_processor* gp_processor;

// One thread's use of the started library across a wait of its own (an await, a dispatch_message
// step). Shut-down wakes those waits and then waits for every use to end before the processor
// goes, so nothing the thread touches on its way out, its lock guards included, is freed under
// it. processor() is null when the library is not started (or is past that point of shut-down).
class Library_use {
public:
    Library_use();
    ~Library_use();
    Library_use(Library_use const&) = delete;
    Library_use& operator=(Library_use const&) = delete;
    Quon_processor* processor() const { return processor_; }

private:
    Quon_processor* processor_;
};

// The receive entry the relay calls for everything it receives or makes.
int send_sdk(Token token, Packet* packet);
int apply_process(Token token);
int awake_process(Token token);

extern thread_local int g_last_error;

// How this thread holds the library lock. Every path that takes the lock goes through the guards
// below, so nothing takes it again on a thread that already holds it.
enum class Library_hold { none, shared, exclusive };
extern thread_local Library_hold t_library_hold;

// Holds the library lock exclusively. A thread that holds it shared (an application function
// called under it) steps out of its shared hold meanwhile instead of deadlocking on itself.
class Library_exclusive {
public:
    explicit Library_exclusive(Quon_processor* processor);
    ~Library_exclusive();
    Library_exclusive(Library_exclusive const&) = delete;
    Library_exclusive& operator=(Library_exclusive const&) = delete;

private:
    Quon_processor* processor_;
    Library_hold before_;
};

// An application thread about to enter the library from outside lets the exclusive takers of the
// library lock that wait or hold it go first (bounded, so it never waits on a cycle for ever).
// exclusive_wanted() is the one read an entry makes when there are none.
extern std::atomic<int> g_exclusive_wanted;
inline bool exclusive_wanted() { return g_exclusive_wanted.load(std::memory_order_relaxed) != 0; }
void wait_exclusive_turn();

// Holds the library lock shared, unless this thread holds it already.
class Library_shared {
public:
    explicit Library_shared(Quon_processor* processor);
    ~Library_shared();
    Library_shared(Library_shared const&) = delete;
    Library_shared& operator=(Library_shared const&) = delete;

private:
    Quon_processor* processor_;
    bool taken_;
};

// Releases this thread's shared hold around an application callback and takes it back after.
class Library_unlocked {
public:
    explicit Library_unlocked(Quon_processor* processor);
    ~Library_unlocked();
    Library_unlocked(Library_unlocked const&) = delete;
    Library_unlocked& operator=(Library_unlocked const&) = delete;

private:
    Quon_processor* processor_;
    bool released_;
};

// An entry point's hold on the library: a use of it (Library_use), so a shut-down keeps the
// processor until the entry point has left, and its lock taken as `Lock` (Library_shared or
// Library_exclusive). False when the library is not started; no lock is held then.
template <class Lock>
class Library_entry {
public:
    Library_entry() {
        if (use_.processor() != nullptr) lock_.emplace(use_.processor());
    }
    Library_entry(Library_entry const&) = delete;
    Library_entry& operator=(Library_entry const&) = delete;
    explicit operator bool() const { return use_.processor() != nullptr; }
    Quon_processor* processor() const { return use_.processor(); }

private:
    Library_use use_;
    std::optional<Lock> lock_;
};
using Shared_entry = Library_entry<Library_shared>;
using Exclusive_entry = Library_entry<Library_exclusive>;

// Whether a started library is there now, without taking a use of it: the answer may change at
// once, so it serves only to see a start-up that came under a lock both sides take.
bool library_published();

// Makes a built processor the one uses and entry points find. initialize does it; a harness that
// builds a processor without the relay calls it itself.
void publish_processor(Quon_processor* processor);

} // namespace Quon36
