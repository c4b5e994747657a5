#include "src/Quon/SDK/Stub/Information/_Stub_information.h"

#include <cmath>
#include <cstring>
#include <optional>

#include "core/check.h"
#include "core/memory.h"
#include "src/Quon/INet_Relay/EPoll/relay.h"
#include "src/Quon/Quon_processor/periodic.h"
#include "src/Quon/Quon_processor/processor.h"
#include "src/Quon/SDK/History/history.h"

namespace Quon36 {

namespace {

constexpr double c_on_post_period = 4294967295.0;
// Larger data would not fit one datagram: multicast subscribers get it by TCP.
constexpr unsigned c_max_multicast_data = 60000;
constexpr char const* c_source = "src/Quon/SDK/Stub/Information/_Stub_information";

bool is_tcp_request(EMsg type) { return type == EMsg::information_connect || type == EMsg::delegate_information_connect; }

class Information_tick : public Periodic_task {
public:
    Information_tick(std::shared_ptr<Information_values> values, uint64_t generation)
        : values_(std::move(values)), generation_(generation) {}

    void tick() override {
        std::lock_guard<std::recursive_mutex> lock(values_->history_lock);
        // A schedule stopped or replaced since this tick began distributes nothing.
        if (values_->closed || values_->generation != generation_ || values_->schedule == 0) return;
        values_->endpoint->sync();
    }

private:
    std::shared_ptr<Information_values> values_;
    uint64_t generation_;
};

} // namespace

void Information_values::drop_values() {
    safe_free_mm(&current);
    for (Token& t : history) safe_free_token(&t);
    history.clear();
}

_Stub_information::_Stub_information(_Stub* core_, Stub_information* owner_, unsigned short id_,
                                     enum_interface_kind kind_)
    : Stub_link_method(core_, id_, kind_, EMsg::information_disconnect), owner(owner_),
      values_(std::make_shared<Information_values>()) {
    values_->endpoint = this;
    if (core != nullptr) core->add_information(id, this);
}

// Unregistration is the handle's step; the proxies are not told.
_Stub_information::~_Stub_information() {
    try {
        {
            std::lock_guard<std::recursive_mutex> timer(timer_lock_);
            std::lock_guard<std::recursive_mutex> lock(values_->history_lock);
            stop_schedule();
            values_->closed = true;
            values_->endpoint = nullptr;
            values_->drop_values();
        }
        close_lending();
        std::lock_guard<std::recursive_mutex> lock(link_lock);
        links.clear();
        modes_.clear();
        tcp_nodes_.clear();
        udp_nodes_.clear();
        mcast_ifs_.clear();
    } catch (...) {
        assertion_report(c_source, 59, "Quon36::_Stub_information::~_Stub_information()");
    }
}

bool _Stub_information::created() const { return core != nullptr && core->is_created(); }

void _Stub_information::close_lending() { lending_.close(); }

void _Stub_information::stop_schedule() {
    ++values_->generation;
    periodic_timer().remove(values_->schedule);
    values_->schedule = 0;
}

// ---------------------------------------------------------------------------------------------
// Links
// ---------------------------------------------------------------------------------------------

int _Stub_information::decide(Address from, Packet const* request) {
    return owner->on_link(from, is_tcp_request(request->header.type), request->elapsed, request->timeout);
}

void _Stub_information::unlinked(Address from, int error) { owner->on_unlink(from, error); }

// A proxy keeps its first mode while linked: a request in the other one would leave the proxy
// waiting for data of a kind the stub never sends it.
int _Stub_information::admit(Address from, Packet const* request) {
    auto found = modes_.find(Address(from.ip, from.port));
    if (found == modes_.end()) return 0;
    return found->second == is_tcp_request(request->header.type) ? 0 : QUON_ERR_ALREADY_CONNECTED_;
}

void _Stub_information::added(Address from, Packet const* request) {
    Address key(from.ip, from.port);
    bool tcp = is_tcp_request(request->header.type);
    modes_[key] = tcp;
    if (tcp) {
        tcp_nodes_[key] = request->link;
        return;
    }
    unsigned interface = request->get_mct_if();
    udp_nodes_[key] = interface;
    ++mcast_ifs_[interface];
}

void _Stub_information::ended(Address from, Link_end why) {
    Address key(from.ip, from.port);
    auto mode = modes_.find(key);
    if (mode == modes_.end()) return;
    bool tcp = mode->second;
    modes_.erase(mode);
    if (tcp) {
        tcp_nodes_.erase(key);
        return;
    }
    // The checks name the way out of the link they guard.
    auto uf = udp_nodes_.find(key);
    bool found = uf != udp_nodes_.end();
    if (!found) {
        if (why == Link_end::by_loss) check_failed("uf != udp_nodes.end()", c_source, 196);
        if (why == Link_end::by_stub) check_failed("f != udp_nodes.end()", c_source, 449);
        return;
    }
    auto mf = mcast_ifs_.find(uf->second);
    udp_nodes_.erase(uf);
    if (mf == mcast_ifs_.end()) {
        if (why == Link_end::by_proxy) check_failed("mf != mcast_ifs.end()", c_source, 158);
        if (why == Link_end::by_loss) check_failed("mf != mcast_ifs.end()", c_source, 200);
        if (why == Link_end::by_stub) check_failed("mcast_if_it != mcast_ifs.end()", c_source, 454);
        return;
    }
    if (--mf->second <= 0) mcast_ifs_.erase(mf);
}

EMsg _Stub_information::unlink_message(Address to) {
    auto found = modes_.find(Address(to.ip, to.port));
    bool tcp = found == modes_.end() || found->second;
    return tcp ? EMsg::information_disconnect : EMsg::information_disconnect_udp;
}

_Stub_information::Table_sizes _Stub_information::table_sizes() {
    std::lock_guard<std::recursive_mutex> lock(link_lock);
    return Table_sizes{links.size(), modes_.size(), tcp_nodes_.size(), udp_nodes_.size(), mcast_ifs_.size()};
}

std::map<unsigned, int> _Stub_information::mcast_counts() {
    std::lock_guard<std::recursive_mutex> lock(link_lock);
    return mcast_ifs_;
}

// ---------------------------------------------------------------------------------------------
// Sync model and distribution
// ---------------------------------------------------------------------------------------------

int _Stub_information::set_sync_model(Sync_model model, double period) {
    // Refused rather than stored: nothing would ever be distributed.
    if (model != quon_on_post && model != quon_on_timer) return QUON_ERR_NOT_SUPPORT_CODE_;
    if (model == quon_on_timer && !(std::isfinite(period) && period > 0.0)) return QUON_ERR_NOT_SUPPORT_CODE_;
    Library_use use; // the processor stays while its lock is held
    Quon_processor* processor = use.processor();
    std::optional<Library_shared> library;
    if (processor != nullptr) library.emplace(processor);
    std::lock_guard<std::recursive_mutex> timer(timer_lock_);
    std::lock_guard<std::recursive_mutex> lock(values_->history_lock);
    values_->period = model == quon_on_timer ? period : c_on_post_period;
    sync_model_ = model;
    // Stops at once: a tick already under way sees the new generation and distributes nothing.
    stop_schedule();
    if (model == quon_on_timer)
        values_->schedule =
            periodic_timer().add(std::make_shared<Information_tick>(values_, values_->generation), period);
    return 0;
}

Token _Stub_information::copy_of(unsigned block, bool force, unsigned interface, EMsg type) {
    Token copy;
    if (force) {
        copy.alloc_header_force();
    } else if (copy.alloc_header() != 0) {
        return Token();
    }
    Packet* datum = get_header(block);
    Packet* packet = copy.get_header_packet();
    *packet = *datum;
    unsigned size = datum->header.data_size;
    if (size != 0) {
        copy.data = block;
        safe_add_ref_mm(block);
    }
    packet->initialize_packet(interface, steady_clock::now(), values_->period + size / 1000000.0);
    packet->header.type = type;
    return copy;
}

int _Stub_information::sync() {
    Information_values& v = *values_;
    if (v.closed || v.current == 0) return QUON_ERR_NOT_EXIST_SYNC_DATA_;
    // A stub stopping meanwhile: its teardown releases the datum next.
    if (!created()) return QUON_ERR_NOT_EXIST_SYNC_DATA_;
    unsigned block = v.current;
    Token entry;
    entry.header = block;
    entry.data = block;
    safe_add_ref_token(entry);
    v.history.push_front(entry);
    while (v.history.size() > v.history_size) {
        safe_free_token(&v.history.back());
        v.history.pop_back();
    }
    std::lock_guard<std::recursive_mutex> lock(link_lock);
    Packet* datum = get_header(block);
    datum->header.msg_num = ++v.sync_count;
    unsigned size = datum->header.data_size;
    Address self = datum->src;
    if (size <= c_max_multicast_data) {
        // One datagram per interface, however many subscribers it has.
        for (auto const& entry_if : mcast_ifs_) {
            Token copy = copy_of(block, false, entry_if.first, EMsg::information_udp);
            if (!copy.has_header()) continue;
            send_udp(copy, copy.get_header_packet()); // a copy the relay cannot take it releases
        }
    } else {
        for (auto const& node : udp_nodes_) {
            Token copy = copy_of(block, false, node.second, EMsg::information_udp);
            if (!copy.has_header()) continue;
            copy.get_header_packet()->set_to_proxy(node.first, self);
            if (core->send(copy) != 0) copy.free();
        }
    }
    for (auto const& [node, link] : tcp_nodes_) {
        Token copy = copy_of(block, true, ::inet_addr(127, 0, 0, 1), EMsg::information_sync);
        copy.get_header_packet()->set_to_proxy(node, self);
        copy.get_header_packet()->link = link;
        if (core->send(copy) != 0) copy.free();
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Composition
// ---------------------------------------------------------------------------------------------

void* _Stub_information::get(unsigned len) {
    // The stub may have stopped while this thread waited for another thread's block.
    return lending_.get(len, [this] { return created(); });
}

int _Stub_information::post(unsigned len) {
    // Held before the library lock: a shut-down then waits for it before the block store goes.
    Library_use use;
    Quon_processor* processor = use.processor();
    std::optional<Library_shared> library;
    if (processor != nullptr) library.emplace(processor);
    Address self;
    bool is_created = processor != nullptr && created() && core->get_address(&self) == 0;
    // Taken before the block is given back, so a waiting get's datum cannot become current (and
    // go out) before this one.
    std::lock_guard<std::recursive_mutex> history(values_->history_lock);
    unsigned block = 0;
    // A block written past its end is never distributed; it stays lent, for a cancel.
    int refused = lending_.take(use, len, is_created, &block, true);
    if (refused != 0) return refused;
    Packet* packet = get_header(block);
    packet->initialize_packet(::inet_addr(127, 0, 0, 1), steady_clock::now(), values_->period);
    packet->initialize_header(len, 0, EMsg::information_udp, id, 0);
    unsigned group = ::inet_addr(232, static_cast<unsigned char>(self.port & 255), static_cast<unsigned char>(id >> 8),
                                 static_cast<unsigned char>(id & 255));
    packet->set_to_proxy(Address(group, self.port), Address(self.ip, self.port));
    safe_free_mm(&values_->current);
    values_->current = block;
    if (sync_model_.load() != quon_on_post) return 0;
    return sync();
}

void _Stub_information::cancel() { lending_.give_back(); }

int _Stub_information::write(void const* data, unsigned len) {
    if (!created()) return QUON_ERR_IS_NOT_CREATED_;
    if (data == nullptr && len != 0) return QUON_ERR_OBJECT_IS_NOT_EXIST_; // nothing to read
    // A get sent away while it waited (the stub's stop, a shut-down, the endpoint's end) says
    // why; nothing of this object is touched after it.
    int why = 0;
    void* block = lending_.get(len, [this] { return created(); }, &why);
    if (block == nullptr) return why;
    if (len > 0) std::memcpy(block, data, len);
    int err = post(len);
    if (err != 0) cancel(); // nothing when the datum was taken
    return err;
}

void _Stub_information::end_with_stub() {
    disconnect_all_client_object(false);
    {
        std::lock_guard<std::recursive_mutex> lock(values_->history_lock);
        values_->drop_values();
    }
    lending_.void_loan();
}

// ---------------------------------------------------------------------------------------------
// History
// ---------------------------------------------------------------------------------------------

Letter_case* _Stub_information::see_history(unsigned n, bool stamped) {
    Library_use use; // the data's store stays while their references are taken
    Quon_processor* processor = use.processor();
    if (processor == nullptr || core == nullptr) return nullptr;
    Library_shared library(processor);
    if (!created()) return nullptr;
    std::lock_guard<std::recursive_mutex> lock(values_->history_lock);
    return new_envelope(values_->history, n, stamped);
}

void _Stub_information::set_history_size(unsigned n) {
    std::lock_guard<std::recursive_mutex> lock(values_->history_lock);
    values_->history_size = n;
}

int _Stub_information::read(void* buf, unsigned* len) {
    Library_use use; // until the snapshot below is released
    if (use.processor() == nullptr || !created()) return QUON_ERR_IS_NOT_CREATED_;
    if (buf == nullptr || len == nullptr) return QUON_ERR_OBJECT_IS_NOT_EXIST_;
    Read_snapshot newest(see_history(1, false));
    if (!newest) return QUON_ERR_IS_NOT_CREATED_; // stopped meanwhile
    return newest.read_newest(buf, len);
}

} // namespace Quon36
