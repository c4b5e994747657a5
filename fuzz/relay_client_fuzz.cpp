// The relay's connecting side against a hostile stub. For each input the relay opens a link to a
// plain listening socket, which plays the stub: it answers the relay's set-up block with one made
// from the input (or a cut one), then writes the rest of the input as its frame stream and ends.
//
// Input: [mode][port_of_receiver: 2][id length][id bytes][frame stream]. Mode & 3: 0 and 1 a
// whole block and an orderly end, 2 the block cut to port_of_receiver % 1024 bytes, 3 a whole
// block and a reset at the end.
//
// Checked against what the stream says: the relay's own block; the notices 0x8007 and 0x8008 and
// every frame the relay hands up in between, header (gate port cleared) and data exactly as sent,
// in order, stopping at the first frame the relay must refuse; the acknowledgements it writes
// back for the returns it receives; and after the link is gone, no record and no block left live.
#include <sys/socket.h>

#include <exception>
#include <string>

#include "fuzz/relay_oracle.h"

namespace {

using namespace fuzz_support;
using namespace relay_oracle;

constexpr auto c_deadline = std::chrono::seconds(5);
char const c_proxy_id[] = "fuzz-proxy";
char const c_target[] = "relay_client";

[[noreturn]] void fail(char const* what) { fuzz_support::fail(c_target, what); }

int g_listener = -1;
uint16_t g_stub_port = 0;

void start_relay() {
    g_target = c_target;
    Quon36::initialize_memory();
    try {
        if (Quon36::initialize_inet(&record) != 0) fail("initialize_inet failed");
    } catch (std::exception const& e) {
        std::fprintf(stderr, "%s: initialize_inet: %s\n", c_target, e.what());
        std::abort();
    }
    Quon36::start_inet();
    g_listener = listen_any();
    if (g_listener < 0) fail("no listening socket");
    g_stub_port = local_port(g_listener);
    std::atexit(stop_relay);
}

bool in_table(std::map<Quon36::Address, Quon36::Epoll_overlapped_tcp*> const& table, Quon36::Address a) {
    std::lock_guard<std::recursive_mutex> lock(Quon36::g_client_lock);
    return table.count(a) != 0;
}

void end_link(Quon36::Address stub, Clock::time_point deadline, std::size_t live_before) {
    // The link is lost or failed: parked until del_client frees it.
    if (!eventually([&] { return !in_table(Quon36::g_connect_map, stub) && !in_table(Quon36::g_establish_client_map, stub); },
                    deadline))
        fail("the relay kept the link after it ended");
    if (!in_table(Quon36::g_connect_fail_map, stub)) fail("a lost link was not parked");
    Quon36::del_client(stub);
    if (!eventually([] { return Quon36::live_tcp_records() == 0; }, deadline)) fail("connection records left live");
    if (!eventually([&] { return Quon36::gp_memory->get_live_blocks() == live_before; }, deadline))
        fail("message blocks left live after the link ended");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
    static bool const started = (start_relay(), true);
    (void)started;
    if (size < 4) return 0;
    auto const deadline = Clock::now() + c_deadline;
    std::size_t const live_before = Quon36::gp_memory->get_live_blocks();
    clear_seen();

    unsigned const mode = data[0] & 3;
    uint16_t const receiver = get16(data + 1);
    std::size_t const id_len = std::min<std::size_t>({std::size_t{data[3]}, c_id_room, size - 4});
    uint8_t const* id = data + 4;
    uint8_t const* stream = id + id_len;
    std::size_t const stream_len = size - 4 - id_len;

    Quon36::Address const stub(loopback(), g_stub_port);
    if (Quon36::add_client(stub, c_proxy_id) != 0) fail("add_client failed");
    int fd = accept_one(g_listener, deadline);
    if (fd < 0) fail("the relay did not connect");

    // The relay's block: its own port, the stub's port as it dialled it, the proxy's id.
    Inbound in;
    if (!in.read_until(fd, c_block, deadline)) fail("no set-up block from the relay");
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    if (get16(&in.bytes[1020]) != ntohs(peer.sin_port) || get16(&in.bytes[1022]) != g_stub_port ||
        std::memcmp(&in.bytes[c_id_at], c_proxy_id, sizeof c_proxy_id) != 0)
        fail("the relay's set-up block names the wrong ports or id");
    if (in.bytes.size() > c_block) fail("the relay sent frames before the stub's block");
    in.bytes.clear();

    std::vector<uint8_t> block = make_block(id, id_len, g_stub_port, receiver);
    if (mode == 2) {
        // A cut block: the set-up fails and nothing reaches the processor.
        send_all(fd, block.data(), receiver % c_block, &in, deadline, c_target);
        ::shutdown(fd, SHUT_WR);
        if (!in.read_to_end(fd, deadline)) fail("the relay kept a link whose set-up failed");
        ::close(fd);
        end_link(stub, deadline, live_before);
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_seen.empty()) fail("a link that never came up was reported");
        if (!in.bytes.empty()) fail("the relay sent frames on a link that never came up");
        return 0;
    }

    if (!send_all(fd, block.data(), block.size(), &in, deadline, c_target)) fail("the relay closed during set-up");
    if (!wait_seen(1, deadline)) fail("no 0x8007 after a whole set-up block");
    std::string const expected_id(reinterpret_cast<char const*>(id), strnlen(reinterpret_cast<char const*>(id), std::min<std::size_t>(id_len, 127)));
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Seen const& up = g_seen.front();
        if (!is_notice(up, 0x8007) || get32(up.head + 12) != 0) fail("the first message handed up is not 0x8007");
        if (up.src_ip != loopback() || up.src_port != g_stub_port || up.dst_port != receiver)
            fail("0x8007 carries the wrong addresses");
        // The id pool may be full after very many distinct ids: then it is empty.
        if (up.src_id != expected_id && !up.src_id.empty()) fail("0x8007 carries the wrong stub name");
    }

    Expected const e = predict(stream, stream_len, false, 0);
    bool const sent = send_all(fd, stream, stream_len, &in, deadline, c_target);
    if (!e.refused) {
        if (!sent) fail("the relay ended a link whose stream was well formed");
        // Every acknowledgement arrives before the stub ends its side.
        in.read_until(fd, e.acks.size(), deadline);
        check_acks(in.bytes, e, true);
        if (mode == 3) {
            linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            ::close(fd);
            fd = -1;
        } else {
            ::shutdown(fd, SHUT_WR);
        }
    }
    if (fd >= 0) {
        if (!in.read_to_end(fd, deadline)) fail("the relay did not end the link");
        ::close(fd);
        // Acknowledgements still queued when the link ended are dropped.
        check_acks(in.bytes, e, false);
    }

    // Everything handed up, then the loss.
    if (!wait_seen(e.handed_up.size() + 2, deadline)) fail("frames or the 0x8008 notice were not handed up");
    end_link(stub, deadline, live_before);
    check_handed_up(e, loopback(), g_stub_port, receiver);
    std::lock_guard<std::mutex> lock(g_mutex);
    Seen const& down = g_seen.back();
    if (!is_notice(down, 0x8008) || static_cast<int>(get32(down.head + 12)) != Quon36::QUON_ERR_DISCONNECTED_TCP_)
        fail("the link's end was not reported with 0x8008");
    return 0;
}
