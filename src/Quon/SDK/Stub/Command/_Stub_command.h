// The implementation behind a Stub_command: the link protocol of stub_links.h with the command
// messages, and per linked proxy the newest values it sent, held by reference.
#pragma once

#include <atomic>
#include <deque>
#include <map>

#include "src/Quon/SDK/stub_links.h"

namespace Quon36 {

// One linked proxy's values, newest at the front; one reference on header and data per entry.
struct Cmd_obj_map_data {
    std::deque<Token> history;
};

class _Stub_command : public Stub_link_method {
public:
    _Stub_command(_Stub* core_, Stub_command* owner_, unsigned short id_, enum_interface_kind kind_);
    ~_Stub_command() override;

    // A value (85, 86) from a proxy; a listener thread with the library lock held shared.
    void adapter_sync(Token message);

    // Public operations' bodies; each takes the library lock shared.
    Letter_case* see_history(Address from, unsigned n, bool stamped = true);
    int read(Address from, void* buf, unsigned* len);
    // Resolves a proxy's announced name; an unknown name leaves IPv4 and port as given.
    Address resolve(Address a);

    std::size_t history_length(Address from);

    std::atomic<unsigned> history_size{1};
    std::atomic<bool> sync_enabled{true};
    Stub_command* owner;

protected:
    int decide(Address from, Packet const* request) override;
    void unlinked(Address from, int error) override;
    void added(Address from, Packet const* request) override;
    void removed(Address from) override;

private:
    void sync(Token message);
    static void release(Cmd_obj_map_data& record);

    std::map<Address, Cmd_obj_map_data> records; // under link_lock, keys as in links
};

} // namespace Quon36
