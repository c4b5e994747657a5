// The timer's third phase: proxies started by URL are created once their key resolves, and a
// created proxy whose connection is not up is torn down and created again every third run.
#include <chrono>
#include <cstdio>
#include <vector>

#include "src/Quon/Quon_processor/processor.h"
#include "src/Quon/SDK/Proxy/_Proxy.h"

namespace Quon36 {

namespace {

// Process-wide, kept across library restarts.
unsigned g_cnt3 = 0;

// The longest one run goes on creating proxies. Each binds and connects a socket, which takes
// milliseconds when the local port range is crowded with TIME_WAIT: a run creating thousands
// held this thread, and with it the relay's heartbeats, until peers dropped the links as idle.
// The rest are created by the runs that follow, at once while the timer catches up; the
// teardowns above still run for every proxy.
constexpr auto c_create_run_limit = std::chrono::seconds(1);

} // namespace

void Quon_processor::start_auto_proxy() {
    std::vector<_Proxy*> proxies(url_proxies.begin(), url_proxies.end());
    auto const until = std::chrono::steady_clock::now() + c_create_run_limit;
    for (_Proxy* proxy : proxies) {
        if (proxy->teardown_pending()) continue; // a listener tears it down after its message
        std::string key = proxy->key();
        if (proxy->is_created() && !proxy->is_live() && g_cnt3 == 0) {
            proxy->destroy();
            std::printf("%s 객체 파괴\n", key.c_str());
        }
        if (proxy->is_created()) continue;
        if (std::chrono::steady_clock::now() > until) continue;
        Address found;
        // Never waits for a host-name lookup: an unknown host resolves on a later run.
        int matches = get_address(key.c_str(), &found);
        if (matches == 0) continue;
        int err = proxy->create(found);
        std::printf("%s (%zu)객체 생성 = %s\n", key.c_str(), static_cast<std::size_t>(matches), get_err_str(err));
    }
    g_cnt3 = (g_cnt3 + 1) % 3;
}

} // namespace Quon36
