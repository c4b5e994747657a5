#include "src/Quon/SDK/Proxy/Command/_Proxy_command.h"

#include <cmath>
#include <cstring>
#include <optional>
#include <thread>

#include "core/memory.h"
#include "src/Quon/Quon_processor/periodic.h"
#include "src/Quon/Quon_processor/processor.h"
#include "src/Quon/SDK/History/history.h"

namespace Quon36 {

namespace {

constexpr double c_on_post_period = 4294967295.0;

// Tries for a header of a reliable value before giving up, 100 µs apart.
constexpr int c_header_tries = 50;

class Command_tick : public Periodic_task {
public:
    Command_tick(std::shared_ptr<Command_values> values, uint64_t generation)
        : values_(std::move(values)), generation_(generation) {}

    void tick() override {
        Token message = value_header(values_);
        std::lock_guard<std::recursive_mutex> lock(values_->history_lock);
        // A schedule stopped or replaced since this tick began sends nothing.
        if (values_->closed || values_->generation != generation_ || values_->schedule == 0) {
            message.free();
            return;
        }
        values_->sync(message);
    }

private:
    std::shared_ptr<Command_values> values_;
    uint64_t generation_;
};

} // namespace

// An unreliable value gets one try; a reliable one a few more. No lock is held meanwhile, so a
// full store neither holds the values' lock up nor keeps a shut-down waiting for a tick.
Token value_header(std::shared_ptr<Command_values> const& values) {
    bool unreliable = false;
    {
        std::lock_guard<std::recursive_mutex> lock(values->history_lock);
        unreliable = values->unreliable;
    }
    Token message;
    for (int i = 0; eproc_alloc_header(&message) != 0; ++i) {
        if (unreliable || i + 1 >= c_header_tries) return Token();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return message;
}

int Command_values::sync(Token message) {
    if (closed || current == 0 || link == nullptr || !link->linked.load()) {
        message.free();
        return QUON_ERR_NOT_EXIST_SYNC_DATA_;
    }
    if (!message.has_header()) return QUON_ERR_EMPTY_QUON_MEMORY_;
    // Numbered and kept only once the relay has taken it: a value that did not leave is neither.
    Packet* value = get_header(current);
    unsigned short const number = static_cast<unsigned short>(sync_count + 1);
    unsigned size = value->header.data_size;
    if (size > 0) {
        message.data = current;
        safe_add_ref_mm(current);
    }
    Packet* packet = message.get_header_packet();
    *packet = *value;
    packet->header.msg_num = number;
    packet->initialize_packet(::inet_addr(127, 0, 0, 1), steady_clock::now(), period + size / 1000000.0);
    packet->header.type = unreliable ? EMsg::command_udp : EMsg::command_sync;
    int err = core->send(message);
    if (err != 0) {
        message.free();
        return err;
    }
    sync_count = number;
    value->header.msg_num = number;
    Token entry;
    entry.header = current;
    entry.data = current;
    safe_add_ref_token(entry);
    history.push_front(entry);
    while (history.size() > history_size) {
        safe_free_token(&history.back());
        history.pop_back();
    }
    return 0;
}

void Command_values::drop_values() {
    safe_free_mm(&current);
    for (Token& t : history) safe_free_token(&t);
    history.clear();
}

_Proxy_command::_Proxy_command(_Proxy* core_, Proxy_command* owner_, unsigned short id_, enum_interface_kind kind_)
    : Proxy_link_method(core_, id_, kind_, EMsg::command_shutdown), owner(owner_),
      values_(std::make_shared<Command_values>()) {
    values_->core = core;
    values_->id = id;
    values_->link = link_state();
    if (core != nullptr) core->add_command(id, this);
}

_Proxy_command::~_Proxy_command() {
    lending_.close(); // without a use: the lender's post may need a shut-down to go on
    Library_use use; // before the locks: the values' store stays while they are released
    std::lock_guard<std::recursive_mutex> timer(timer_lock_);
    std::lock_guard<std::recursive_mutex> lock(values_->history_lock);
    stop_schedule();
    values_->closed = true;
    if (use.processor() != nullptr) values_->drop_values();
    // A block still lent to this thread goes with the lending.
}

bool _Proxy_command::created() const { return core != nullptr && core->is_created(); }

void _Proxy_command::stop_schedule() {
    ++values_->generation;
    periodic_timer().remove(values_->schedule);
    values_->schedule = 0;
}

int _Proxy_command::set_sync_model(bool reliable, Sync_model model, double period) {
    // Refused rather than stored: values would never be sent.
    if (model != quon_on_post && model != quon_on_timer) return QUON_ERR_NOT_SUPPORT_CODE_;
    if (model == quon_on_timer && !(std::isfinite(period) && period > 0.0)) return QUON_ERR_NOT_SUPPORT_CODE_;
    Library_use use; // the processor stays while its lock is held
    Quon_processor* processor = use.processor();
    std::optional<Library_shared> library;
    if (processor != nullptr) library.emplace(processor);
    std::lock_guard<std::recursive_mutex> timer(timer_lock_);
    std::lock_guard<std::recursive_mutex> lock(values_->history_lock);
    values_->unreliable = !reliable;
    values_->period = model == quon_on_timer ? period : c_on_post_period;
    sync_model_ = model;
    // Stops at once: a tick already under way sees the new generation and sends nothing.
    stop_schedule();
    if (model == quon_on_timer)
        values_->schedule = periodic_timer().add(std::make_shared<Command_tick>(values_, values_->generation), period);
    return 0;
}

void* _Proxy_command::get(unsigned len) {
    return lending_.get(len, [this] { return created(); });
}

int _Proxy_command::post(unsigned len) {
    // Held before the library lock: a shut-down then waits for it before the block store goes.
    Library_use use;
    Quon_processor* processor = use.processor();
    // The header is had before any lock: a full store never holds a lock up.
    // One reading of the model: a change meeting this post takes effect at the next one.
    bool const on_post = sync_model_.load() == quon_on_post;
    Token message;
    if (processor != nullptr && on_post) message = value_header(values_);
    std::optional<Library_shared> library;
    if (processor != nullptr) library.emplace(processor);
    bool is_created = processor != nullptr && created();
    // Held from the hand-over to the send, so values go out in the order their loans ended: a
    // waiting get's value cannot become current (and go out) before this one.
    std::lock_guard<std::recursive_mutex> history(values_->history_lock);
    unsigned block = 0;
    int refused = lending_.take(use, len, is_created, &block);
    if (refused != 0) {
        message.free();
        return refused;
    }
    Packet* packet = get_header(block);
    packet->initialize_packet(::inet_addr(127, 0, 0, 1), steady_clock::now(), values_->period);
    packet->initialize_header(len, 0, EMsg::command_sync, id, 0);
    safe_free_mm(&values_->current);
    values_->current = block;
    if (!on_post) {
        message.free();
        return 0;
    }
    return values_->sync(message);
}

void _Proxy_command::cancel() { lending_.give_back(); }

int _Proxy_command::write(void const* data, unsigned len) {
    if (!created()) return QUON_ERR_IS_NOT_CREATED_;
    // Else a block of len unwritten bytes would go out.
    if (data == nullptr && len != 0) return QUON_ERR_OBJECT_IS_NOT_EXIST_;
    // A get sent away while it waited (a teardown, a shut-down, the endpoint's end) says why;
    // nothing of this object is touched after it.
    int why = 0;
    void* block = lending_.get(len, [this] { return created(); }, &why);
    if (block == nullptr) return why;
    if (len > 0) std::memcpy(block, data, len);
    int err = post(len);
    if (err != 0) cancel(); // nothing when the value was taken
    return err;
}

Letter_case* _Proxy_command::see_history(unsigned n, bool stamped) {
    Library_use use; // the values' store stays while their references are taken
    if (use.processor() == nullptr) return new Letter_case;
    std::lock_guard<std::recursive_mutex> lock(values_->history_lock);
    return new_envelope(values_->history, n, stamped);
}

void _Proxy_command::set_history_size(unsigned n) {
    std::lock_guard<std::recursive_mutex> lock(values_->history_lock);
    values_->history_size = n;
}

int _Proxy_command::read(void* buf, unsigned* len) {
    Library_use use; // until the snapshot below is released
    if (use.processor() == nullptr || core == nullptr) return QUON_ERR_IS_NOT_CREATED_;
    {
        // The URL changes under the exclusive lock (a stop, a shut-down).
        Library_shared library(use.processor());
        if (!core->is_started()) return QUON_ERR_IS_NOT_CREATED_;
    }
    if (buf == nullptr || len == nullptr) return QUON_ERR_OBJECT_IS_NOT_EXIST_;
    Read_snapshot newest(see_history(1, false));
    return newest.read_newest(buf, len);
}

void _Proxy_command::end_with_connection() {
    disconnect(false);
    {
        std::lock_guard<std::recursive_mutex> lock(values_->history_lock);
        values_->drop_values();
    }
    lending_.void_loan();
}

void _Proxy_command::linked_reply(unsigned short msg_num, int result, double elapsed) {
    owner->on_link(msg_num, result, elapsed);
}

void _Proxy_command::unlinked(int error) { owner->on_unlink(error); }

} // namespace Quon36
