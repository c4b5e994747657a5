// The implementation behind a Proxy_event: the link protocol of proxy_links.h with the event
// messages, and the notifications handed to the application while linked.
#pragma once

#include "src/Quon/SDK/proxy_links.h"

namespace Quon36 {

class _Proxy_event : public Proxy_link_method {
public:
    _Proxy_event(_Proxy* core_, Proxy_event* owner_, unsigned short id_, enum_interface_kind kind_);

    // Type 69 (listener thread, library lock held shared; released around on_event).
    void adapter_event(Token t);

    Proxy_event* owner;

protected:
    void linked_reply(unsigned short msg_num, int result, double elapsed) override;
    void unlinked(int error) override;
};

} // namespace Quon36
