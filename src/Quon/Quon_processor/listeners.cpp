// The receive threads: the processor's listener threads, which take turns leading at the relay's
// receive set and run what they read, and take what waits in the pipe.
//
// A listener thread, once free, takes the pipe's messages; with the pipe empty it leads at the
// receive set unless two do already (recv_try_lead), else sleeps on a slot of its own as a
// follower. The leader's reads go through admission into the pipe like any others, but wake
// nobody: when its turn read something to run, it hands the lead on (to the other leader, to a
// follower, or to the relay's receive thread when none is free) and then takes the pipe's
// messages itself; a turn that read nothing
// to run (returns, acknowledgements) keeps the lead. What a serial queue holds back is drained
// by whichever listener runs that queue, as before.
//
// A turn that read more than one message to run opens a run: its thread takes the pipe's messages
// without waking another listener for each, and the frames it writes meanwhile wait for the run's
// end (writer_run_open), so a batch of requests costs no wake per message and one write of its
// replies per connection. The run ends when the pipe is empty, after c_run_alone, or after a
// message that took longer than c_run_slow; a handler that blocks is rescued by the relay's send
// thread (run_rescued_hook), which writes what the run held and wakes a listener for what it
// left.
//
// Which thread touches what: the pipe, the idle list, the wake flags and lead_waiting_ only under
// the pipe's mutex; t_reading, t_read_pushed and the run by their own thread; the lead itself is
// the relay's (receive.cpp).
#include <algorithm>

#include "core/check.h"
#include "src/Quon/INet_Relay/EPoll/relay.h"
#include "src/Quon/Quon_processor/processor_internal.h"

namespace Quon36 {

namespace {

thread_local bool t_listener = false;
// The processor's own listener threads lead at the receive set; a dispatch_message caller only
// takes from the pipe.
thread_local bool t_can_lead = false;
// The processor's own listener threads take a run of one queue's messages at once; a
// dispatch_message caller takes one message a step.
thread_local bool t_takes_runs = false;

// How long a listener spins for the gate before it sleeps.
constexpr std::chrono::nanoseconds c_gate_spin = std::chrono::microseconds(10);
// How long a run takes the pipe's messages alone, and how long one of its messages may take
// before the run ends; past either, others are woken for the rest as usual.
constexpr std::chrono::nanoseconds c_run_alone = std::chrono::microseconds(500);
constexpr std::chrono::nanoseconds c_run_slow = std::chrono::microseconds(100);

// This thread's run, since when, and when it last took a message.
thread_local bool t_run = false;
thread_local steady_clock::time_point t_run_since;
thread_local steady_clock::time_point t_run_took;

void open_run() {
    t_run = true;
    t_run_since = t_run_took = steady_clock::now();
    writer_run_open();
}

void close_run() {
    t_run = false;
    writer_run_close();
}

// Looked at once each message has run, with the time read then.
bool run_over(steady_clock::time_point now) {
    return writer_run_rescued() || now - t_run_took > c_run_slow || now - t_run_since > c_run_alone;
}

void run_took(steady_clock::time_point now) {
    t_run_took = now;
    writer_run_progress(now);
}

} // namespace

void Listen_gate::lock() { try_lock_until(steady_clock::time_point::max()); }

bool Listen_gate::try_lock_until(steady_clock::time_point deadline) {
    std::thread::id me = std::this_thread::get_id();
    auto take = [&] {
        owner_ = me;
        depth_ = 1;
        held_.store(true, std::memory_order_relaxed);
    };
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (depth_ != 0 && owner_ == me) {
            ++depth_;
            return true;
        }
        if (depth_ == 0) {
            take();
            return true;
        }
    }
    // It is held for a few microseconds at a time (a take from the pipe and its entry in a serial
    // queue): a short spin takes it without a sleep and a wake.
    auto spin = c_gate_spin;
    if (deadline != steady_clock::time_point::max())
        spin = std::min(spin,
                        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - steady_clock::now()));
    vq_spin_for(spin, [this] { return !held_.load(std::memory_order_relaxed); });
    std::unique_lock<std::mutex> lock(mutex_);
    auto is_free = [this] { return depth_ == 0; };
    ++waiters_;
    bool got = true;
    if (deadline == steady_clock::time_point::max())
        free_.wait(lock, is_free);
    else
        got = free_.wait_until(lock, deadline, is_free);
    --waiters_;
    if (!got) return false;
    take();
    return true;
}

bool Listen_gate::try_lock() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::thread::id me = std::this_thread::get_id();
    if (depth_ != 0 && owner_ != me) return false;
    owner_ = me;
    ++depth_;
    held_.store(true, std::memory_order_relaxed);
    return true;
}

void Listen_gate::unlock() {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--depth_ != 0) return;
        owner_ = std::thread::id();
        held_.store(false, std::memory_order_relaxed);
        wake = waiters_ != 0;
    }
    // Nobody asleep: a spinning taker finds it free by itself.
    if (wake) free_.notify_one();
}

Quon_processor::Quon_processor(unsigned threads, unsigned tcp_limit, unsigned udp_limit, unsigned short port)
    : Sorvelin::Nonshared_pipe<Token>(0), udp_port(port), tcp_queue_limit(tcp_limit), udp_queue_limit(udp_limit) {
    gp_processor = this;
    if (tcp_limit != 0) {
        pipe_high_ = std::max<std::size_t>(1, tcp_limit / 2);
        pipe_low_ = pipe_high_ / 2;
    }
    set_recv_hand_on(&Quon_processor::hand_on_hook);
    set_run_rescued(&Quon_processor::run_rescued_hook);
    try {
        // The slot first: a thread once made is always listed for the join.
        for (unsigned i = 0; i < threads; ++i) {
            listen_threads.push_back(nullptr);
            listen_threads.back() = new std::thread([this, i] {
                vq_name_thread("quon-listen-", static_cast<int>(i));
                thread_listener();
            });
        }
    } catch (...) {
        // No listener may outlive a processor that was never built.
        close();
        join_listeners();
        gp_processor = nullptr;
        throw;
    }
}

Quon_processor::~Quon_processor() {
    close();
    join_listeners();
    // Nothing dispatches any more; queue entries that still name a flight are only released. A
    // core still registered (stopped too late) gets its registration's hold back all the same.
    for (auto& entry : flights_) release(entry.second);
    for (Flight* flight : landed_) release(flight);
}

void Quon_processor::close() {
    closing_.store(true);
    proc_shutdown();
    {
        // Idle listeners sleep on slots of their own: each is told of the shut-down.
        std::lock_guard<std::mutex> lock(event.mutex);
        for (Sleeper* s : idle_) {
            s->woken = true;
            s->wake.notify_one();
        }
        idle_.clear();
    }
    // No await may outlive the library: whatever still waits ends now.
    replies.close(QUON_ERR_SHUTDOWN_);
}

void Quon_processor::join_listeners() {
    for (std::thread*& t : listen_threads) vq_delete_join_thread(t);
}

bool Quon_processor::is_listen_thread() { return t_listener; }

bool Quon_processor::takes_runs() { return t_takes_runs; }

Quon_processor::Listener_scope::Listener_scope() : previous_(t_listener) { t_listener = true; }
Quon_processor::Listener_scope::~Listener_scope() { t_listener = previous_; }

void Quon_processor::thread_listener() {
    t_listener = true;
    t_takes_runs = true;
    t_can_lead = recv_join_turns();
    while (listener() != Sorvelin::c_pipe_shutdown) {
    }
    if (t_run) close_run();
}

bool Quon_processor::running_alone() { return t_run; }

int Quon_processor::listener() { return listen(steady_clock::time_point::max()); }

int Quon_processor::listener(double seconds) { return listen(vq_clock() + vq_duration(seconds)); }

Quon_processor::Sleeper* Quon_processor::wake_locked() {
    if (queue.empty() || wake_pending_) return nullptr;
    if (idle_.empty()) {
        // Every other listener is busy: the leader's wait at the receive set ends, and it runs it.
        if (lead_waiting_ == 0 || poked_) return nullptr;
        poked_ = true;
        return &lead_poke_;
    }
    Sleeper* s = idle_.back();
    idle_.pop_back();
    s->woken = true;
    wake_pending_ = true;
    return s;
}

void Quon_processor::rouse(Sleeper* s) {
    if (s == &lead_poke_)
        recv_poke();
    else if (s != nullptr)
        s->wake.notify_one();
}

bool Quon_processor::hand_on_hook() {
    Quon_processor* processor = gp_processor;
    return processor != nullptr && processor->wake_leader();
}

void Quon_processor::run_rescued_hook() {
    // The run's thread is held in a handler: what it left in the pipe gets a listener.
    if (Quon_processor* processor = gp_processor) processor->wake_for_rest();
}

bool Quon_processor::wake_leader() {
    Sleeper* s = nullptr;
    {
        std::lock_guard<std::mutex> lock(event.mutex);
        if (!running) return false;
        for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
            if (!(*it)->can_lead) continue;
            s = *it;
            idle_.erase(std::next(it).base());
            break;
        }
        if (s == nullptr) return false;
        s->woken = true;
        s->lead = true;
    }
    s->wake.notify_one();
    return true;
}

void Quon_processor::lead() {
    for (;;) {
        Sleeper* wake = nullptr;
        {
            std::lock_guard<std::mutex> lock(event.mutex);
            ++lead_waiting_;
            // What waits with nobody coming for it ends the wait at once.
            wake = wake_locked();
        }
        rouse(wake);
        // During its turn the thread is the relay's: it reads and hands up, and runs nothing of
        // the application's.
        t_reading = true;
        t_read_pushed = false;
        t_listener = false;
        Recv_turn turn = recv_turn();
        t_listener = true;
        t_reading = false;
        bool work = false;
        bool run = false;
        {
            std::lock_guard<std::mutex> lock(event.mutex);
            --lead_waiting_;
            poked_ = false;
            // Its own reads are this thread's to run; others' only when nobody else comes.
            work = t_entered != nullptr ||
                   (running && !queue.empty() && (t_read_pushed || !wake_pending_));
            // One message is run as it always was; more make a run.
            run = work && t_read_pushed && queue.size() + (t_entered != nullptr ? 1 : 0) > 1;
        }
        if (turn == Recv_turn::stopped) return; // the relay stops: the lead is gone with it
        if (work) {
            // Hands the lead on before running anything, so no handler keeps other connections
            // unread.
            recv_hand_on();
            if (run) open_run();
            return;
        }
    }
}

// A listener takes what waits without sleeping in between, then leads at the receive set or sleeps
// on a slot of its own. Taking a message and entering it in its serial queue happen under
// listen_mutex, which keeps pipe order; nobody waits for a message while holding that gate.
int Quon_processor::listen(steady_clock::time_point deadline) {
    bool forever = deadline == steady_clock::time_point::max();
    // A step with a time (dispatch_message from a handler on a listener thread) never leads: a
    // turn at the receive set waits for traffic, not for the step's time.
    bool const may_lead = t_can_lead && forever;
    for (;;) {
        // A run past its time writes what it held; the rest of the pipe wakes others as usual. The
        // clock is read once per message of a run: for its bounds, and as when it took the next.
        steady_clock::time_point run_now{};
        if (t_run) {
            run_now = steady_clock::now();
            if (run_over(run_now)) close_run();
        }
        // What this thread's read turn entered straight into a serial queue runs first; the take
        // below is stamped with the time after it.
        if (drain_entered() && t_run) run_now = steady_clock::now();
        {
            std::unique_lock<Listen_gate> gate(listen_mutex, std::defer_lock);
            if (!gate.try_lock_until(deadline)) return Sorvelin::c_pipe_timeout;
            Token token;
            int status = Sorvelin::c_pipe_timeout;
            Sleeper* wake = nullptr;
            {
                std::lock_guard<std::mutex> lock(event.mutex);
                if (!running) {
                    status = Sorvelin::c_pipe_shutdown;
                } else if (!queue.empty()) {
                    token = queue.front();
                    queue.pop();
                    waiting_.store(queue.size(), std::memory_order_release);
                    waiting_bytes_.fetch_sub(token.get_header_packet()->get_data_size(), std::memory_order_acq_rel);
                    status = Sorvelin::c_pipe_ok;
                    // More waits while this one is dispatched: another listener takes it unless
                    // one is awake already, this thread's run takes it next, or it follows this
                    // one into its queue (the taker wakes one for what is left then).
                    if (!t_run && (queue.empty() || !t_takes_runs ||
                                   !same_route(token.get_header_packet(), queue.front().get_header_packet())))
                        wake = wake_locked();
                }
            }
            rouse(wake);
            if (status == Sorvelin::c_pipe_ok) {
                if (t_run) run_took(run_now);
                return listener_processor(token, gate);
            }
            if (status == Sorvelin::c_pipe_shutdown) return status;
        }
        // The pipe is empty: the run's writes go now, before this thread waits for anything.
        if (t_run) close_run();
        if (may_lead && recv_try_lead()) {
            lead();
            continue;
        }
        std::unique_lock<std::mutex> lock(event.mutex);
        if (!running || !queue.empty()) continue;
        if (free_sleepers_.empty()) {
            sleeper_slots_.emplace_back();
            free_sleepers_.push_back(&sleeper_slots_.back());
        }
        Sleeper* me = free_sleepers_.back();
        free_sleepers_.pop_back();
        me->woken = false;
        me->lead = false;
        me->can_lead = may_lead;
        idle_.push_back(me);
        if (may_lead) {
            // Listed idle first: the relay's thread, if it leads, hands the lead to a listener.
            lock.unlock();
            recv_ask_relay();
            lock.lock();
        }
        auto woken = [me] { return me->woken; };
        if (forever) {
            me->wake.wait(lock, woken);
        } else {
            me->wake.wait_until(lock, deadline, woken);
        }
        bool to_lead = me->woken && me->lead;
        if (me->woken) {
            // Shut-down wakes without a pending wake of its own; clearing it then is harmless. A
            // wake to lead is not the pipe's.
            if (!to_lead) wake_pending_ = false;
        } else {
            idle_.erase(std::find(idle_.begin(), idle_.end(), me));
        }
        bool timed_out = !me->woken;
        free_sleepers_.push_back(me);
        if (timed_out) return Sorvelin::c_pipe_timeout;
        if (to_lead) {
            // The lead was handed to this thread: it waits at the receive set before anything else.
            lock.unlock();
            if (recv_try_lead()) lead();
        }
    }
}

} // namespace Quon36
