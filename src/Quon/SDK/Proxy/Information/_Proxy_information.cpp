#include "src/Quon/SDK/Proxy/Information/_Proxy_information.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/memory.h"
#include "src/Quon/INet_Relay/EPoll/relay.h"
#include "src/Quon/Quon_processor/processor.h"
#include "src/Quon/SDK/History/history.h"

namespace Quon36 {

namespace {

bool is_udp_acceptance(EMsg type) {
    return type == EMsg::information_connect_udp_return || type == EMsg::delegate_information_connect_udp_return;
}

} // namespace

_Proxy_information::_Proxy_information(_Proxy* core_, Proxy_information* owner_, unsigned short id_,
                                       enum_interface_kind kind_)
    : Proxy_link_method(core_, id_, kind_, EMsg::information_shutdown), owner(owner_) {
    if (core != nullptr) core->add_information(id, this);
}

_Proxy_information::~_Proxy_information() {
    {
        // Destroyed while its proxy is connected: the membership must not outlive it.
        std::lock_guard<std::mutex> lock(link_state()->mutex);
        leave_group();
    }
    drop_history();
}

bool _Proxy_information::tcp_mode() const {
    EMsg accepted = link_state()->accepted.load();
    return accepted == EMsg::information_connect_return || accepted == EMsg::delegate_information_connect_return;
}

EMsg _Proxy_information::unlink_type() const {
    return tcp_mode() ? EMsg::information_shutdown : EMsg::information_shutdown_udp;
}

int _Proxy_information::link_taken(Packet const* reply) {
    mct_if_ = reply->get_mct_if();
    if (!is_udp_acceptance(reply->header.type)) return 0;
    leave_group(); // never held here: every way out of the last link left it
    Address stub = core->stub_address();
    Membership m;
    m.group = ::inet_addr(232, static_cast<unsigned char>(stub.port & 255), static_cast<unsigned char>(id >> 8),
                          static_cast<unsigned char>(id & 255));
    m.interface = reply->get_mct_if();
    m.source = stub.ip;
    m.port = stub.port;
    int err = add_membership(m.group, m.interface, m.source, m.port);
    if (err == ENOENT) return QUON_ERR_OBJECT_IS_NOT_EXIST_;
    if (err != 0) return QUON_ERR_NOT_SUPPORT_CODE_;
    joined_ = m;
    joined_held_ = true;
    return 0;
}

void _Proxy_information::link_left() {
    leave_group();
    drop_history();
}

void _Proxy_information::leave_group() {
    if (!joined_held_) return;
    joined_held_ = false;
    drop_membership(joined_.group, joined_.interface, joined_.source, joined_.port);
}

void _Proxy_information::drop_history() {
    std::lock_guard<std::recursive_mutex> lock(history_lock_);
    for (Token& t : history_) safe_free_token(&t);
    history_.clear();
}

void _Proxy_information::adapter_sync(Token t) {
    Packet* packet = t.get_header_packet();
    // Data of the other transport are not this link's; a 118 too large for a datagram comes by TCP.
    EMsg wanted = tcp_mode() ? EMsg::information_sync : EMsg::information_udp;
    if (packet->header.type != wanted) return;
    {
        std::lock_guard<std::recursive_mutex> lock(history_lock_);
        if (!is_linked()) return;
        safe_add_ref_token(t);
        history_.push_front(t);
        while (history_.size() > history_size_) {
            safe_free_token(&history_.back());
            history_.pop_back();
        }
    }
    if (!sync_enabled_.load()) return;
    // The sender's word: the header's has been charged with the time the datum waited here.
    Packet_time sent;
    sent.set_word(packet->arrival_timeout);
    Sync_model model = sent.is_infinite() ? quon_on_post : quon_on_timer;
    void const* data = t.has_data() ? t.get_data() : nullptr;
    // The header's size is the sender's word: never more than the block holds.
    unsigned len = data == nullptr ? 0 : std::min(packet->header.data_size, get_data_size(t.data));
    if (len == 0) data = nullptr;
    double elapsed = packet->elapsed;
    double period = sent.get_time();
    Library_unlocked unlocked(gp_processor);
    if (!busy.retired()) owner->on_sync(model, elapsed, period, data, len);
}

Letter_case* _Proxy_information::see_history(unsigned n, bool stamped) {
    // Before the library lock: a shut-down deletes the processor and the store once no use is left.
    Library_use use;
    Quon_processor* processor = use.processor();
    if (core == nullptr || processor == nullptr) return nullptr;
    Library_shared lock(processor);
    if (!core->is_created() || !is_linked()) return nullptr;
    std::lock_guard<std::recursive_mutex> guard(history_lock_);
    return new_envelope(history_, n, stamped);
}

void _Proxy_information::set_history_size(unsigned n) {
    std::lock_guard<std::recursive_mutex> lock(history_lock_);
    history_size_ = n;
}

int _Proxy_information::read(void* buf, unsigned* len) {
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

void _Proxy_information::linked_reply(unsigned short msg_num, int result, double elapsed) {
    owner->on_link(msg_num, result, elapsed);
}

void _Proxy_information::unlinked(int error) { owner->on_unlink(error); }

} // namespace Quon36
