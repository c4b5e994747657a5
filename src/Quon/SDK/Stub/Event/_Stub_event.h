// The implementation behind a Stub_event: the link protocol of stub_links.h with the event
// messages, and the notifications to every linked proxy.
#pragma once

#include <atomic>
#include <cstdint>

#include "src/Quon/SDK/stub_links.h"

namespace Quon36 {

class _Stub_event : public Stub_link_method {
public:
    _Stub_event(_Stub* core_, Stub_event* owner_, unsigned short id_, enum_interface_kind kind_);
    ~_Stub_event() override;

    // Public operations' bodies; each takes the library lock shared.
    int notify(void const* data, unsigned len);
    int notify();

    // Copies of notifications left out because no header block was free at once: allocation
    // never waits under the library lock, so a proxy that stops reading cannot stall the stub.
    std::uint64_t dropped_copies() const { return dropped_.load(); }

    Stub_event* owner;

protected:
    int decide(Address from, Packet const* request) override;
    void unlinked(Address from, int error) override;

private:
    // One copy per linked proxy, sharing `block` (empty for a notification without data).
    void send_copies(Token block, unsigned len, steady_clock::time_point now);

    std::atomic<std::uint64_t> dropped_{0};
};

} // namespace Quon36
