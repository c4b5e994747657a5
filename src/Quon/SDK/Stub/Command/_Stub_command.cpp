#include "src/Quon/SDK/Stub/Command/_Stub_command.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/check.h"
#include "core/memory.h"
#include "src/Quon/Quon_processor/processor.h"
#include "src/Quon/SDK/History/history.h"

namespace Quon36 {

namespace {

// A second reference to what `from` holds, for a record or a snapshot.
Token share(Token from) {
    Token t;
    t.set_header(from);
    if (from.has_data()) t.set_data(from);
    return t;
}

} // namespace

_Stub_command::_Stub_command(_Stub* core_, Stub_command* owner_, unsigned short id_, enum_interface_kind kind_)
    : Stub_link_method(core_, id_, kind_, EMsg::command_disconnect), owner(owner_) {
    if (core != nullptr) core->add_command(id, this);
}

// Unregistration is the handle's step; the records go here, and the proxies are not told.
_Stub_command::~_Stub_command() {
    try {
        Library_use use; // before the lock: a shut-down under way keeps the store for these frees
        std::lock_guard<std::recursive_mutex> lock(link_lock);
        // Without a started library the store went with the values.
        if (use.processor() != nullptr)
            for (auto& entry : records) release(entry.second);
        records.clear();
        links.clear();
    } catch (...) {
        assertion_report("src/Quon/SDK/Stub/Command/_Stub_command", 38, "Quon36::_Stub_command::~_Stub_command()");
    }
}

void _Stub_command::release(Cmd_obj_map_data& record) {
    for (Token& t : record.history) t.free();
    record.history.clear();
}

int _Stub_command::decide(Address from, Packet const* request) {
    return owner->on_link(from, request->elapsed, request->timeout);
}

void _Stub_command::unlinked(Address from, int error) { owner->on_unlink(from, error); }

void _Stub_command::added(Address from, Packet const*) { records[Address(from.ip, from.port)]; }

void _Stub_command::removed(Address from) {
    auto found = records.find(Address(from.ip, from.port));
    if (found == records.end()) return;
    release(found->second);
    records.erase(found);
}

void _Stub_command::adapter_sync(Token message) {
    Packet* packet = message.get_header_packet();
    {
        std::lock_guard<std::recursive_mutex> lock(link_lock);
        auto found = records.find(Address(packet->src.ip, packet->src.port));
        if (found == records.end()) return; // not linked: dropped
        std::deque<Token>& history = found->second.history;
        history.push_front(share(message));
        unsigned keep = history_size.load();
        while (history.size() > keep) {
            history.back().free();
            history.pop_back();
        }
    }
    if (sync_enabled.load()) sync(message);
}

void _Stub_command::sync(Token message) {
    Packet* packet = message.get_header_packet();
    // The sender's word: the header's has been charged with the time the value waited here.
    Packet_time sent;
    sent.set_word(packet->arrival_timeout);
    Sync_model model = sent.is_infinite() ? 0 : 1;
    void const* data = message.has_data() ? message.get_data() : nullptr;
    // The header's size is the sender's word: never more than the block really holds.
    unsigned len = data == nullptr ? 0 : std::min(packet->header.data_size, get_data_size(message.data));
    if (len == 0) data = nullptr;
    std::string announced;
    Address from = stub_peer_address(packet, &announced);
    double elapsed = packet->elapsed;
    double period = sent.get_time();
    Library_unlocked unlocked(gp_processor);
    if (!busy.retired()) owner->on_sync(from, model, elapsed, period, data, len);
}

Address _Stub_command::resolve(Address a) {
    Address found = a;
    if (core != nullptr && core->find_proxy(&found) == 0) return Address(found.ip, found.port);
    return Address(a.ip, a.port);
}

Letter_case* _Stub_command::see_history(Address from, unsigned n, bool stamped) {
    // Before the library lock: a shut-down deletes the processor once no use is left.
    Library_use use;
    Quon_processor* processor = use.processor();
    if (core == nullptr || processor == nullptr) return nullptr;
    Library_shared lock(processor);
    if (!core->is_created()) return nullptr;
    Letter_case* snapshot = new_envelope(stamped);
    Address key = resolve(from);
    std::lock_guard<std::recursive_mutex> guard(link_lock);
    auto found = records.find(key);
    if (found == records.end()) return snapshot;
    std::deque<Token> const& history = found->second.history;
    std::size_t count = std::min<std::size_t>(n, history.size());
    snapshot->items.reserve(count);
    for (std::size_t i = 0; i < count; ++i) snapshot->items.push_back(share(history[i]));
    return snapshot;
}

int _Stub_command::read(Address from, void* buf, unsigned* len) {
    if (buf == nullptr || len == nullptr) return QUON_ERR_OBJECT_IS_NOT_EXIST_;
    if (core == nullptr || !core->is_created()) return QUON_ERR_IS_NOT_CREATED_;
    Library_use use; // the value's store stays until it is copied
    Read_snapshot newest(see_history(from, 1, false));
    if (!newest) return QUON_ERR_IS_NOT_CREATED_; // stopped meanwhile
    return newest.read_newest(buf, len);
}

std::size_t _Stub_command::history_length(Address from) {
    std::lock_guard<std::recursive_mutex> lock(link_lock);
    auto found = records.find(Address(from.ip, from.port));
    return found == records.end() ? 0 : found->second.history.size();
}

} // namespace Quon36
