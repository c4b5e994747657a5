// Any bytes as the 1024-byte set-up block a peer sends the whole library, on either side of a
// connection: as a proxy connecting to the library's stub (mode bit 0 clear), or as the stub the
// library's proxy connects to (bit 0 set). Fewer than 1024 bytes are a cut block, after which the
// peer ends its side. Mode bit 1 writes the right ports into the block, so that the fuzzer
// reaches working connections as easily as broken ones.
//
// Input: [mode][block].
//
// Checked, stub side: the stub's own block names its port, the proxy's port and its (empty)
// name; a cut block is never reported and the stub ends the connection; after a whole block the
// proxy is reported to on_connect once, with the id of the block terminated within 127
// characters, and a call is echoed, whatever port the block names: a connection reaches the stub
// it was made to, never another one the block might name; its end is reported once.
// Proxy side: the proxy's block names its own port, the stub's port and its user name; a cut
// block leaves the proxy unconnected; a whole one connects it, every message it sends carries
// the block's port_of_receiver as its gate port, and a call is answered by the stub's return.
// Both: once the connection is gone, no connection record and no message block is left live.
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/memory.h"
#include "fuzz/fuzz_proxy.h"
#include "src/Quon/INet_Relay/EPoll/relay.h"
#include "src/Quon/INet_Relay/EPoll/relay_internal.h"
#include "src/Quon/Quon_processor/processor.h"
#include "src/Quon/SDK/Proxy/_Proxy.h"

namespace {

using namespace fuzz_support;

constexpr auto c_deadline = std::chrono::seconds(10);
constexpr unsigned short c_announce_port = 9874;
constexpr uint16_t c_call_id = 1;
char const c_target[] = "setup_block";
// Unnamed: a named stub's announcements come and go with the timer and would blur the count of
// live blocks. Its block then carries an empty id.
char const c_stub_name[] = "";
char const c_proxy_user[] = "setup-proxy";

[[noreturn]] void fail(char const* what) { fuzz_support::fail(c_target, what); }

// What on_connect and on_disconnect reported, by the proxy's port.
struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<uint16_t, std::string>> connected, disconnected;
    int proxy_connected = 0, proxy_disconnected = 0;
};
Reports g_reports;

class Echo_stub : public Quon36::Stub_call {
   public:
    Echo_stub() : Stub_call(c_call_id, 4096) {}
    int on_call(Quon36::Address, void const* in, unsigned in_len, void* out, unsigned* out_len, double,
                double) override {
        unsigned n = in == nullptr ? 0 : std::min(in_len, *out_len);
        if (n != 0) std::memcpy(out, in, n);
        *out_len = n;
        return 0;
    }
    void on_connect(Quon36::Address proxy) override { note(&Reports::connected, proxy); }
    void on_disconnect(Quon36::Address proxy) override { note(&Reports::disconnected, proxy); }

   private:
    static void note(std::vector<std::pair<uint16_t, std::string>> Reports::*list, Quon36::Address proxy) {
        std::lock_guard<std::mutex> lock(g_reports.mutex);
        (g_reports.*list)
            .emplace_back(proxy.port, proxy.id == nullptr ? std::string("(null)") : std::string(proxy.id));
        g_reports.changed.notify_all();
    }
};

class Call_proxy : public Quon36::Proxy_call {
   public:
    Call_proxy() : Proxy_call(c_call_id) {}
    void on_connect() override { count(&Reports::proxy_connected); }
    void on_disconnect() override { count(&Reports::proxy_disconnected); }

   private:
    static void count(int Reports::*n) {
        std::lock_guard<std::mutex> lock(g_reports.mutex);
        ++(g_reports.*n);
        g_reports.changed.notify_all();
    }
};

using Library = Fuzz_library<Echo_stub, Call_proxy>;

void start_library() {
    Library::start(c_target, 2, c_stub_name, c_announce_port);
}

// The library back at rest: no connection record and no extra block live.
void wait_for_rest(std::size_t live_before, Clock::time_point deadline) {
    if (!eventually([] { return Quon36::live_tcp_records() == 0; }, deadline))
        fail("connection records left live");
    auto at_rest = [&] {
        Quon36::prune_pins();
        return Quon36::gp_memory->get_live_blocks() == live_before;
    };
    if (!eventually(at_rest, deadline)) fail("message blocks left live after the input");
}

std::string id_of(uint8_t const* block) {
    auto const* text = reinterpret_cast<char const*>(block + c_id_at);
    return std::string(text, strnlen(text, c_id_room - 1));
}

// The first whole frame in `in` from `at` on; false when none is complete yet.
bool next_frame(std::vector<uint8_t> const& in, std::size_t* at, uint8_t const** head) {
    if (*at + 20 > in.size() || in.size() - *at - 20 < get32(&in[*at + 16])) return false;
    *head = &in[*at];
    *at += 20 + get32(&in[*at + 16]);
    return true;
}

void as_proxy(std::vector<uint8_t> block, bool fix_ports, Clock::time_point deadline) {
    int fd = connect_to(Library::stub_port, deadline);
    if (fd < 0) fail("cannot connect to the stub");
    uint16_t const mine = local_port(fd);
    if (fix_ports && block.size() == c_block) {
        put16(&block[1020], mine);
        put16(&block[1022], Library::stub_port);
    }
    Inbound in;
    bool const sent = send_all(fd, block.data(), block.size(), &in, deadline, c_target);
    if (block.size() < c_block) {
        ::shutdown(fd, SHUT_WR);
        if (!in.read_to_end(fd, deadline)) fail("the stub kept a connection whose block was cut");
        ::close(fd);
        if (!in.bytes.empty()) fail("the stub answered a cut block");
        return;
    }
    if (!sent) fail("the stub closed during set-up");
    if (!in.read_until(fd, c_block, deadline)) fail("no set-up block from the stub");
    if (get16(&in.bytes[1020]) != Library::stub_port || get16(&in.bytes[1022]) != mine ||
        id_of(in.bytes.data()) != c_stub_name)
        fail("the stub's block names the wrong ports or name");
    in.bytes.erase(in.bytes.begin(), in.bytes.begin() + c_block);

    {
        std::unique_lock<std::mutex> lock(g_reports.mutex);
        auto known = [&] {
            for (auto const& c : g_reports.connected)
                if (c.first == mine) return true;
            return false;
        };
        if (!g_reports.changed.wait_until(lock, deadline, known))
            fail("a proxy with a whole block was not reported");
    }

    // A call: echoed. A refusal for a full pipe is asked again.
    static uint8_t const ping[] = "ping";
    for (uint16_t num = 1;; ++num) {
        std::array<uint8_t, 20> const call = make_head(48, 0, 0xFFFF, c_call_id, num, 0, sizeof ping);
        std::vector<uint8_t> frame(call.begin(), call.end());
        frame.insert(frame.end(), ping, ping + sizeof ping);
        if (!send_all(fd, frame.data(), frame.size(), &in, deadline, c_target))
            fail("the stub ended a set-up connection");
        uint8_t const* h = nullptr;
        std::size_t at = 0;
        for (bool found = false; !found;) {
            while (!found && next_frame(in.bytes, &at, &h)) found = h[1] != 0 && get16(h + 10) == num;
            if (!found && !in.read_until(fd, in.bytes.size() + 1, deadline))
                fail("the call was not answered");
        }
        if (h[1] == 50 && static_cast<int>(get32(h + 12)) == Quon36::QUON_ERR_BUSY_) continue;
        bool const echoed =
            h[1] == 49 && get32(h + 16) == sizeof ping && std::memcmp(h + 20, ping, sizeof ping) == 0;
        if (!echoed) {
            std::fprintf(stderr, "%s: answer type %u error %d\n", c_target, h[1],
                         static_cast<int>(get32(h + 12)));
            fail("the call was not echoed by the stub the connection was made to");
        }
        break;
    }
    ::shutdown(fd, SHUT_WR);
    if (!in.read_to_end(fd, deadline)) fail("the stub did not end the connection");
    ::close(fd);

    std::unique_lock<std::mutex> lock(g_reports.mutex);
    auto count = [&](std::vector<std::pair<uint16_t, std::string>> const& list, std::string* id) {
        int n = 0;
        for (auto const& c : list)
            if (c.first == mine) {
                ++n;
                *id = c.second;
            }
        return n;
    };
    std::string id;
    if (!g_reports.changed.wait_until(lock, deadline,
                                      [&] { return count(g_reports.disconnected, &id) == 1; }))
        fail("the proxy's end was not reported once");
    if (count(g_reports.connected, &id) != 1 || id != id_of(block.data()))
        fail("on_connect did not get the block's id once");
    g_reports.connected.clear();
    g_reports.disconnected.clear();
}

void as_stub(std::vector<uint8_t> block, bool fix_ports, Clock::time_point deadline) {
    {
        std::lock_guard<std::mutex> lock(g_reports.mutex);
        g_reports.proxy_connected = g_reports.proxy_disconnected = 0;
    }
    std::string url = std::string(c_proxy_user) + "@127.0.0.1:" + std::to_string(Library::raw_stub_port);
    int fd = connect_proxy_now(c_target, Library::proxy, url, Quon36::Address(loopback(), Library::raw_stub_port), Library::listener,
                               deadline);
    Inbound in;
    if (!in.read_until(fd, c_block, deadline)) fail("no set-up block from the proxy");
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    uint16_t const proxy_port = ntohs(peer.sin_port);
    if (get16(&in.bytes[1020]) != proxy_port || get16(&in.bytes[1022]) != Library::raw_stub_port ||
        id_of(in.bytes.data()) != c_proxy_user)
        fail("the proxy's block names the wrong ports or user");
    in.bytes.erase(in.bytes.begin(), in.bytes.begin() + c_block);
    if (fix_ports && block.size() == c_block) {
        put16(&block[1020], Library::raw_stub_port);
        put16(&block[1022], proxy_port);
    }
    bool const sent = send_all(fd, block.data(), block.size(), &in, deadline, c_target);

    if (block.size() < c_block) {
        ::shutdown(fd, SHUT_WR);
        if (!in.read_to_end(fd, deadline)) fail("the proxy kept a link whose block was cut");
        ::close(fd);
        if (!in.bytes.empty()) fail("the proxy sent frames on a link that never came up");
    } else {
        if (!sent) fail("the proxy closed during set-up");
        if (!eventually([] { return Library::proxy->is_connected(); }, deadline)) fail("the proxy did not come up");
        {
            std::unique_lock<std::mutex> lock(g_reports.mutex);
            if (!g_reports.changed.wait_until(lock, deadline, [] { return g_reports.proxy_connected == 1; }))
                fail("on_connect was not called once");
        }
        static uint8_t const ping[] = "ping";
        Quon36::Promise* promise = Library::proxy->async_call(ping, sizeof ping, 30.0);
        uint8_t const* h = nullptr;
        std::size_t at = 0;
        for (bool found = false; !found;) {
            while (!found && next_frame(in.bytes, &at, &h)) found = h[1] == 48;
            if (!found && !in.read_until(fd, in.bytes.size() + 1, deadline))
                fail("the proxy's call did not arrive");
        }
        if (get16(h + 2) != get16(&block[1022]))
            fail("the proxy's call does not carry the block's port as its gate");
        if (get32(h + 16) != sizeof ping || std::memcmp(h + 20, ping, sizeof ping) != 0)
            fail("the proxy's call changed");
        static uint8_t const pong[] = "pong!";
        std::array<uint8_t, 20> const ret =
            make_head(49, 0, 0xFFFF, c_call_id, get16(h + 10), 0, sizeof pong);
        std::vector<uint8_t> frame(ret.begin(), ret.end());
        frame.insert(frame.end(), pong, pong + sizeof pong);
        if (!send_all(fd, frame.data(), frame.size(), &in, deadline, c_target))
            fail("the proxy ended its link");
        uint8_t reply[64];
        unsigned reply_len = sizeof reply;
        int result = Library::proxy->await_return(promise, reply, &reply_len, nullptr);
        if (result != 0 || reply_len != sizeof pong || std::memcmp(reply, pong, sizeof pong) != 0)
            fail("the proxy's call did not end with the stub's return");
        ::shutdown(fd, SHUT_WR);
        if (!in.read_to_end(fd, deadline)) fail("the proxy did not end its link after the stub did");
        ::close(fd);
        std::unique_lock<std::mutex> lock(g_reports.mutex);
        if (!g_reports.changed.wait_until(lock, deadline, [] { return g_reports.proxy_disconnected == 1; }))
            fail("on_disconnect was not called once");
    }
    Library::proxy->stop();
    if (!eventually([] { return !Library::proxy->core->is_created(); }, deadline))
        fail("the stopped proxy was not torn down");
    std::lock_guard<std::mutex> lock(g_reports.mutex);
    if (block.size() < c_block && g_reports.proxy_connected != 0)
        fail("a link whose block was cut was reported");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
    static bool const started = (start_library(), true);
    (void)started;
    if (size < 1) return 0;
    auto const deadline = Clock::now() + c_deadline;
    std::size_t const live_before = Quon36::gp_memory->get_live_blocks();
    std::vector<uint8_t> block(data + 1, data + 1 + std::min<std::size_t>(size - 1, c_block));
    bool const fix_ports = (data[0] & 2) != 0;
    if (data[0] & 1) {
        as_stub(block, fix_ports, deadline);
    } else {
        as_proxy(block, fix_ports, deadline);
    }
    wait_for_rest(live_before, deadline);
    // Everything the connection brought has been handled now: a cut block was never reported.
    std::lock_guard<std::mutex> lock(g_reports.mutex);
    if (!g_reports.connected.empty() || !g_reports.disconnected.empty())
        fail("a connection whose block was cut was reported");
    return 0;
}
