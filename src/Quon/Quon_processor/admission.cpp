// Admission: the receive entry the relay calls, the limits a message passes to enter the pipe
// (BUSY answers past them), and the batch of one read held back until the read is handed on,
// whose values a listener's read turn enters straight into their serial queue when it may.
// Runs on whichever thread hands a message up: a relay thread, a listener reading the receive set,
// a timer or an application thread (notices); the pipe's mutex guards the queue.
#include <vector>

#include "core/memory.h"
#include "src/Quon/INet_Relay/EPoll/relay.h"
#include "src/Quon/Quon_processor/processor_internal.h"

namespace Quon36 {

thread_local bool t_reading = false;
thread_local bool t_read_pushed = false;

namespace {

bool is_ack(EMsg type) { return msg_family(type).role == Msg_role::return_ack; }

} // namespace

int apply_process(Token token) { return gp_processor == nullptr ? QUON_ERR_SHUTDOWN_ : gp_processor->send(token); }

int awake_process(Token token) {
    if (gp_processor == nullptr) return QUON_ERR_SHUTDOWN_;
    return gp_processor->replies.return_processor(token);
}

int send_sdk(Token token, Packet* packet) {
    Quon_processor* processor = gp_processor;
    if (processor == nullptr || packet == nullptr) return QUON_ERR_SHUTDOWN_;
    EMsg type = packet->header.type;
    // Heartbeats and acknowledgements belong to the relay; anything like them here is refused.
    if (type == EMsg::null || is_ack(type)) return QUON_ERR_NOT_SUPPORT_CODE_;
    // What came before a return or a loss is in the pipe before either takes effect, as if this
    // thread had handed on nothing in a batch.
    if (type == EMsg::ctrl || is_matched_return(type)) processor->push_held();
    if (type == EMsg::ctrl && (packet->header.code == c_mccr_tcp_disconnected_from_server ||
                               packet->header.code == c_mccr_tcp_disconnected_from_client)) {
        // Pending requests towards that peer end before its side hears of the loss.
        Token wake = token;
        safe_add_ref_token(wake);
        processor->replies.wake_address(packet->src.ip, packet->src.port, wake);
        return processor->send(token);
    }
    if (is_matched_return(type)) return processor->replies.return_processor(token);
    return processor->send(token);
}

void Quon_processor::answer(Packet const* packet, int error, bool arrived_at_proxy) {
    Token reply = make_backward_error(*packet, error);
    if (reply.has_header() && !send_by_relay(reply, reply.get_header_packet(), !arrived_at_proxy)) reply.free();
}

// Admitted messages this thread holds back until the batch it has open (the frames of one read)
// is flushed; they count as waiting in the pipe.
thread_local std::vector<Token> t_held;
constexpr std::size_t c_held_max = 64;

void Quon_processor::deliver_held(void* processor) { static_cast<Quon_processor*>(processor)->flush_held(); }

namespace {

// How many of this thread's held messages count in held_ and in held_direct_, and the first value
// of its batch that was found to go straight into its serial queue (null: none, or not looked for
// yet).
thread_local std::size_t t_held_counted = 0;
thread_local std::size_t t_held_direct = 0;
thread_local Packet const* t_direct_first = nullptr;
thread_local bool t_direct_tried = false;

} // namespace

// What a read's values enter their serial queues straight under: the gate, so nobody takes from
// the pipe meanwhile and what was taken before is in its queue already; the shared library lock;
// and an empty pipe, whose messages would otherwise run after later ones. Never waits in a read.
class Quon_processor::Direct_entry {
public:
    explicit Direct_entry(Quon_processor* p) : gate_(p->listen_mutex, std::defer_lock), library_(p->mutex, std::defer_lock) {
        if (p->waiting_.load(std::memory_order_acquire) != 0 || p->closing_.load() || !gate_.try_lock() ||
            !library_.try_lock())
            return;
        {
            std::lock_guard<std::mutex> lock(p->event.mutex);
            open_ = p->running && p->queue.empty();
        }
        marked_ = std::exchange(t_library_hold, Library_hold::shared);
    }
    ~Direct_entry() {
        if (library_.owns_lock()) t_library_hold = marked_;
    }
    Direct_entry(Direct_entry const&) = delete;
    Direct_entry& operator=(Direct_entry const&) = delete;
    bool open() const { return open_; }

private:
    std::unique_lock<Listen_gate> gate_;
    std::shared_lock<std::shared_mutex> library_;
    Library_hold marked_ = Library_hold::none; // how this thread held the library lock before
    bool open_ = false;
};

bool Quon_processor::direct_value(Packet const* packet) {
    if (!t_reading || !takes_runs() || packet->marker != 0 || !is_value(packet->header.type)) return false;
    if (t_direct_first != nullptr) return same_route(t_direct_first, packet);
    if (std::exchange(t_direct_tried, true)) return false;
    Direct_entry entry(this);
    void* target = nullptr;
    Msg_addr key{};
    if (!entry.open() || direct_queue(packet, &target, &key) == nullptr) return false;
    t_direct_first = packet; // held in t_held until the batch is emptied
    return true;
}

void Quon_processor::flush_held() {
    if (t_held.empty()) return;
    std::size_t taken = 0;
    if (t_reading && takes_runs() && is_value(t_held.front().get_header_packet()->header.type)) {
        Direct_entry entry(this);
        Direct_route route;
        for (; entry.open() && taken < t_held.size(); ++taken) {
            uint32_t const bytes = t_held[taken].get_header_packet()->get_data_size();
            if (enter_direct(t_held[taken], &route) == 0) break;
            waiting_bytes_.fetch_sub(bytes, std::memory_order_acq_rel);
        }
    }
    // Entered (their queues hold references of their own) or spent; freed only now, as the route
    // looked up for the first of a run reads its packet.
    for (std::size_t i = 0; i < taken; ++i) t_held[i].free();
    if (taken != 0) t_held.erase(t_held.begin(), t_held.begin() + static_cast<std::ptrdiff_t>(taken));
    push_held();
    check_pressure();
}

void Quon_processor::push_held() {
    held_.fetch_sub(std::exchange(t_held_counted, 0));
    held_direct_.fetch_sub(std::exchange(t_held_direct, 0));
    t_direct_first = nullptr;
    t_direct_tried = false;
    if (t_held.empty()) return;
    Sleeper* wake = nullptr;
    bool shut = false;
    {
        std::lock_guard<std::mutex> lock(event.mutex);
        if (!running) {
            shut = true;
        } else {
            for (Token const& t : t_held) queue.push(t);
            waiting_.store(queue.size(), std::memory_order_release);
            if (t_reading)
                t_read_pushed = true;
            else
                wake = wake_locked();
        }
    }
    // Shut down meanwhile: they go as messages left in the pipe go.
    if (shut) {
        for (Token& t : t_held) {
            waiting_bytes_.fetch_sub(t.get_header_packet()->get_data_size(), std::memory_order_acq_rel);
            t.free();
        }
    }
    t_held.clear();
    rouse(wake);
}

// Values held to go straight into their serial queues count only while the pipe holds something:
// then they may have to go into it, behind what it holds.
std::size_t Quon_processor::pipe_bound() const {
    std::size_t const waiting = waiting_.load();
    return waiting + held_.load() + (waiting != 0 ? held_direct_.load() : 0);
}

bool Quon_processor::past_high() const {
    return pipe_bound() >= pipe_high_ ||
           waiting_bytes_.load() + qbuffers.waiting_bytes() >= c_held_bytes_high ||
           qbuffers.waiting_messages() >= c_serial_messages_high;
}

bool Quon_processor::below_low() const {
    return pipe_bound() <= pipe_low_ &&
           waiting_bytes_.load() + qbuffers.waiting_bytes() <= c_held_bytes_low &&
           qbuffers.waiting_messages() <= c_serial_messages_low;
}

void Quon_processor::check_pressure() {
    // Between the change this thread made and its look at the hold, as between a flip of the
    // hold and the next look at the levels: of two threads doing these at once, one sees what
    // the other did.
    pressure_sync_.fetch_add(1, std::memory_order_acq_rel);
    if (pressed_.load() ? !below_low() : !past_high()) return;
    std::vector<Epoll_overlapped_tcp*> parked;
    {
        std::lock_guard<std::mutex> lock(pressure_mutex_);
        for (;;) {
            if (!pressed_.load() && past_high()) {
                pressed_.store(true);
                pressure_sync_.fetch_add(1, std::memory_order_acq_rel);
                hold_reads();
            } else if (pressed_.load() && below_low()) {
                pressed_.store(false);
                pressure_sync_.fetch_add(1, std::memory_order_acq_rel);
                std::vector<Epoll_overlapped_tcp*> more = release_reads();
                parked.insert(parked.end(), more.begin(), more.end());
            } else {
                break;
            }
        }
    }
    rearm_reads(parked);
}

int Quon_processor::send(Token token) {
    Packet* packet = token.get_header_packet();
    Admission cls = admission_class(packet->header.type);
    unsigned limit = cls == Admission::unreliable                                              ? udp_queue_limit
                     : cls == Admission::request_to_proxy || cls == Admission::request_to_stub ? tcp_queue_limit
                                                                                               : 0;
    // The relay's own control messages and this host's queue markers always pass: losing one
    // would leave a link state wrong.
    bool from_network = packet->header.type != EMsg::ctrl && packet->marker == 0;
    uint32_t const bytes = packet->get_data_size();
    // Memory is the process's: the bytes serial queues hold count here with the pipe's. Their
    // messages are bounded queue by queue, where they are entered.
    auto refused = [&](std::size_t waiting) {
        if (limit != 0 && waiting > limit) return true;
        if (!from_network) return false;
        std::uint64_t held = waiting_bytes_.load(std::memory_order_acquire) + qbuffers.waiting_bytes();
        return waiting >= c_pipe_ceiling || (held != 0 && held + bytes > c_waiting_bytes_ceiling);
    };
    int pushed = Sorvelin::c_pipe_ok;
    Sleeper* wake = nullptr;
    Sorvelin::Hand_on_batch* batch = Sorvelin::Hand_on_batch::current();
    if (batch != nullptr && packet->header.type == EMsg::ctrl) {
        // A connection notice goes in now, after what this thread read before it: the relay makes
        // it under its table lock so that a loss enters before the next arrival from the same
        // address, which another thread may report at once.
        push_held();
        batch = nullptr;
    }
    if (batch != nullptr && !closing_.load()) {
        // Held back with the rest of its batch: the limits count what this thread holds too.
        // Values of the batch that go straight into their queue wait for no listener.
        if (refused(waiting_.load(std::memory_order_acquire) + t_held.size() - t_held_direct)) {
            pushed = Sorvelin::c_pipe_full;
        } else if (batch->defer(this, &Quon_processor::deliver_held)) {
            waiting_bytes_.fetch_add(bytes, std::memory_order_acq_rel);
            bool const direct = from_network && direct_value(packet);
            t_held.push_back(token);
            if (direct) {
                held_direct_.fetch_add(1);
                ++t_held_direct;
            } else {
                held_.fetch_add(1);
                ++t_held_counted;
            }
            // Should their flush find the way shut, no more than the pipe's mark of the values
            // expected to go straight fall back into the pipe at once.
            if (t_held.size() >= c_held_max || t_held_direct >= pipe_high_)
                flush_held();
            else if (from_network && (!direct || waiting_.load(std::memory_order_relaxed) != 0))
                check_pressure();
            return 0;
        }
    }
    if (pushed == Sorvelin::c_pipe_ok) {
        std::lock_guard<std::mutex> lock(event.mutex);
        if (!running) {
            pushed = Sorvelin::c_pipe_shutdown;
        } else if (refused(queue.size())) {
            pushed = Sorvelin::c_pipe_full;
        } else {
            queue.push(token);
            waiting_.store(queue.size(), std::memory_order_release);
            waiting_bytes_.fetch_add(bytes, std::memory_order_acq_rel);
        }
        if (pushed == Sorvelin::c_pipe_ok && t_reading)
            t_read_pushed = true;
        else if (pushed != Sorvelin::c_pipe_shutdown)
            wake = wake_locked();
    }
    if (pushed == Sorvelin::c_pipe_shutdown) return QUON_ERR_SHUTDOWN_;
    rouse(wake);
    if (pushed == Sorvelin::c_pipe_ok) {
        // Not for the relay's notices, which may come under its table locks.
        if (from_network) check_pressure();
        return 0;
    }
    if (cls == Admission::request_to_proxy) answer(packet, QUON_ERR_BUSY_, true);
    if (cls == Admission::request_to_stub) answer(packet, QUON_ERR_BUSY_, false);
    return QUON_ERR_BUSY_;
}

} // namespace Quon36
