// The timer's third phase: proxies started by URL are created once their key resolves (at their
// start already when it is known then), and a created proxy whose connection is not up is torn
// down and created again every third run.
#include <cstdio>
#include <vector>

#include "src/Quon/Quon_processor/processor.h"
#include "src/Quon/SDK/Proxy/_Proxy.h"

namespace Quon36 {

namespace {

// Process-wide, kept across library restarts.
unsigned g_cnt3 = 0;

} // namespace

bool Quon_processor::create_url_proxy(_Proxy* proxy) {
    std::string key = proxy->key();
    Address found;
    // Never waits for a host-name lookup: an unknown host resolves on a later run.
    int matches = get_address(key.c_str(), &found);
    if (matches == 0) return false;
    int err = proxy->create(found);
    std::printf("%s (%zu)객체 생성 = %s\n", key.c_str(), static_cast<std::size_t>(matches), get_err_str(err));
    return err == 0;
}

void Quon_processor::start_auto_proxy() {
    std::vector<_Proxy*> proxies(url_proxies.begin(), url_proxies.end());
    for (_Proxy* proxy : proxies) {
        if (proxy->teardown_pending()) continue; // a listener tears it down after its message
        // One created by its start since the last run counts as created by this one.
        bool fresh = proxy->take_fresh();
        if (proxy->is_created() && !proxy->is_live() && g_cnt3 == 0 && !fresh) {
            proxy->destroy();
            std::printf("%s 객체 파괴\n", proxy->key().c_str());
        }
        if (proxy->is_created()) continue;
        create_url_proxy(proxy);
    }
    g_cnt3 = (g_cnt3 + 1) % 3;
}

} // namespace Quon36
