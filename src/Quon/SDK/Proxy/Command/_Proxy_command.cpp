#include "src/Quon/SDK/Proxy/Command/_Proxy_command.h"

#include <cmath>
#include <cstring>
#include <optional>

#include "core/memory.h"
#include "src/Quon/Quon_processor/periodic.h"
#include "src/Quon/Quon_processor/processor.h"

namespace Quon36 {

namespace {

constexpr double c_on_post_period = 4294967295.0;

class Command_tick : public Periodic_task {
public:
    Command_tick(std::shared_ptr<Command_values> values, uint64_t generation)
        : values_(std::move(values)), generation_(generation) {}

    void tick() override {
        std::lock_guard<std::recursive_mutex> lock(values_->history_lock);
        // A schedule stopped or replaced since this tick began sends nothing.
        if (values_->closed || values_->generation != generation_ || values_->schedule == 0) return;
        values_->sync();
    }

private:
    std::shared_ptr<Command_values> values_;
    uint64_t generation_;
};

} // namespace

int Command_values::sync() {
    if (closed || current == 0 || link == nullptr || !link->linked.load()) return QUON_ERR_NOT_EXIST_SYNC_DATA_;
    Token entry;
    entry.header = current;
    entry.data = current;
    safe_add_ref_token(entry);
    history.push_front(entry);
    while (history.size() > history_size) {
        safe_free_token(&history.back());
        history.pop_back();
    }
    Packet* value = get_header(current);
    value->header.msg_num = ++sync_count;
    Token message;
    int err = unreliable ? eproc_alloc_header(&message) : proc_alloc_header_force(&message);
    if (err != 0) return err;
    unsigned size = value->header.data_size;
    if (size > 0) {
        message.data = current;
        safe_add_ref_mm(current);
    }
    Packet* packet = message.get_header_packet();
    *packet = *value;
    packet->initialize_packet(::inet_addr(127, 0, 0, 1), steady_clock::now(), period + size / 1000000.0);
    packet->header.type = unreliable ? EMsg::command_udp : EMsg::command_sync;
    err = core->send(message);
    if (err != 0) message.free();
    return err;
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
    {
        std::lock_guard<std::recursive_mutex> timer(timer_lock_);
        std::lock_guard<std::recursive_mutex> lock(values_->history_lock);
        stop_schedule();
        values_->closed = true;
        values_->drop_values();
    }
    close_lending();
    std::lock_guard<std::mutex> lock(lend_mutex_);
    if (lent_) safe_free_mm(&reserved_); // this thread's own
    lent_ = false;
}

void _Proxy_command::close_lending() {
    // Another thread's lent block is waited for outside the library lock (its lender may need it).
    Library_unlocked unlocked(gp_processor);
    std::unique_lock<std::mutex> lock(lend_mutex_);
    closing_ = true;
    lend_changed_.notify_all();
    std::thread::id me = std::this_thread::get_id();
    lend_changed_.wait(lock, [&] { return waiting_ == 0 && (!lent_ || lender_ == me); });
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
    if (!created()) return nullptr;
    std::thread::id me = std::this_thread::get_id();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(lend_mutex_);
            if (lent_ && lender_ == me) return nullptr; // the first block stays lent
            if (lent_) {
                // Another thread's block: waited for without the library lock.
                ++waiting_;
                lend_changed_.wait(lock, [&] { return !lent_ || closing_; });
                --waiting_;
                if (closing_) {
                    lend_changed_.notify_all();
                    return nullptr;
                }
            }
        }
        // Taken before lend_mutex_ (a shut-down's teardown needs it while it waits for uses);
        // the block store then stays until this allocation is lent or released.
        Library_use use;
        if (use.processor() == nullptr) return nullptr;
        std::unique_lock<std::mutex> lock(lend_mutex_);
        if (lent_ && lender_ != me && !closing_) continue; // another thread came first
        // The connection may have gone while this thread waited.
        if (lent_ || closing_ || !created()) return nullptr;
        unsigned block = 0;
        if (eproc_alloc_data(&block, len) != 0) return nullptr;
        reserved_ = block;
        reserved_size_ = len;
        lent_ = true;
        lender_ = me;
        voided_ = false;
        return get_data(block);
    }
}

bool _Proxy_command::give_back() {
    Library_use use; // taken before any lock: a shut-down may be waiting for uses
    std::lock_guard<std::mutex> lock(lend_mutex_);
    if (!lent_ || lender_ != std::this_thread::get_id()) return false;
    // With the library down its block store is gone (or going) and the block with it.
    if (use.processor() != nullptr) safe_free_mm(&reserved_);
    reserved_ = 0;
    lent_ = false;
    voided_ = false;
    lend_changed_.notify_all();
    return true;
}

int _Proxy_command::post(unsigned len) {
    // Held before the library lock: a shut-down then waits for it before the block store goes.
    Library_use use;
    Quon_processor* processor = use.processor();
    std::optional<Library_shared> library;
    if (processor != nullptr) library.emplace(processor);
    bool is_created = processor != nullptr && created();
    unsigned block = 0;
    {
        std::lock_guard<std::mutex> lock(lend_mutex_);
        bool mine = lent_ && lender_ == std::this_thread::get_id();
        if (mine && voided_) {
            // Taken back by a teardown: released here, as cancel would.
            if (processor != nullptr) safe_free_mm(&reserved_);
            reserved_ = 0;
            lent_ = false;
            voided_ = false;
            lend_changed_.notify_all();
            return is_created ? QUON_ERR_DONT_GET_ : QUON_ERR_IS_NOT_CREATED_;
        }
        if (!is_created) return QUON_ERR_IS_NOT_CREATED_;
        if (!mine) return QUON_ERR_DONT_GET_;
        if (len > reserved_size_) return QUON_ERR_TOO_BIG_SIZE_;
        block = reserved_;
        reserved_ = 0;
        lent_ = false;
        lend_changed_.notify_all();
    }
    std::lock_guard<std::recursive_mutex> lock(values_->history_lock);
    Packet* packet = get_header(block);
    packet->initialize_packet(::inet_addr(127, 0, 0, 1), steady_clock::now(), values_->period);
    packet->initialize_header(len, 0, EMsg::command_sync, id, 0);
    safe_free_mm(&values_->current);
    values_->current = block;
    if (sync_model_.load() != quon_on_post) return 0;
    return values_->sync();
}

void _Proxy_command::cancel() { give_back(); }

int _Proxy_command::write(void const* data, unsigned len) {
    if (!created()) return QUON_ERR_IS_NOT_CREATED_;
    void* block = get(len);
    if (block == nullptr) return QUON_ERR_EMPTY_QUON_MEMORY_;
    if (len > 0 && data != nullptr) std::memcpy(block, data, len);
    int err = post(len);
    if (err != 0) cancel(); // nothing when the value was taken
    return err;
}

Letter_case* _Proxy_command::see_history(unsigned n) {
    auto* snapshot = new Letter_case;
    Library_use use; // the values' store stays while their references are taken
    if (use.processor() == nullptr) return snapshot;
    std::lock_guard<std::recursive_mutex> lock(values_->history_lock);
    for (Token const& t : values_->history) {
        if (snapshot->items.size() >= n) break;
        safe_add_ref_token(t);
        snapshot->items.push_back(t);
    }
    return snapshot;
}

void _Proxy_command::set_history_size(unsigned n) {
    std::lock_guard<std::recursive_mutex> lock(values_->history_lock);
    values_->history_size = n;
}

int _Proxy_command::read(void* buf, unsigned* len) {
    Library_use use; // until the snapshot below is released
    if (use.processor() == nullptr) return QUON_ERR_IS_NOT_CREATED_;
    if (core == nullptr || !core->is_started()) return QUON_ERR_IS_NOT_CREATED_;
    if (buf == nullptr || len == nullptr) return QUON_ERR_OBJECT_IS_NOT_EXIST_;
    History newest(see_history(1));
    if (newest.empty()) return QUON_ERR_EMPTY_HISTORY_;
    History_item item = newest[0];
    unsigned fits = item.size <= *len ? item.size : *len;
    if (fits > 0) std::memcpy(buf, item.data, fits);
    bool whole = item.size <= *len;
    *len = item.size;
    return whole ? 0 : QUON_ERR_BOUNDOUT_BUFFER_;
}

void _Proxy_command::end_with_connection() {
    disconnect(false);
    {
        std::lock_guard<std::recursive_mutex> lock(values_->history_lock);
        values_->drop_values();
    }
    std::lock_guard<std::mutex> lock(lend_mutex_);
    if (lent_) voided_ = true;
}

void _Proxy_command::linked_reply(unsigned short msg_num, int result, double elapsed) {
    owner->on_link(msg_num, result, elapsed);
}

void _Proxy_command::unlinked(int error) { owner->on_unlink(error); }

} // namespace Quon36
