// Any bytes as the frame stream of an accepted connection: a plain socket completes the set-up
// exchange with the relay's stub, writes the input, ends its sending and reads until the relay
// ends the connection.
//
// Checked against what the stream says: the stub's set-up block; the notices 0x8005 and 0x8006
// and every frame the relay hands up in between, header (with the proxy's port as gate port) and
// data exactly as sent, in order, stopping at the first frame the relay must refuse; the
// acknowledgements it writes back for the returns it receives, all of them even when it refuses
// a later frame (what was queued still goes out before its half-close); that it always ends the
// connection; and once the connection is gone, no record and no message block left over.
#include <sys/socket.h>

#include <exception>

#include "fuzz/relay_oracle.h"

namespace {

using namespace fuzz_support;
using namespace relay_oracle;

// Every step of an input is quick; missing these is a hang in the relay, not slowness.
constexpr auto c_deadline = std::chrono::seconds(5);
char const c_stub_id[] = "fuzz-stub";
char const c_target[] = "relay_stream";

[[noreturn]] void fail(char const* what) { fuzz_support::fail(c_target, what); }

unsigned short start_relay() {
    g_target = c_target;
    Quon36::initialize_memory();
    try {
        if (Quon36::initialize_inet(&record) != 0) fail("initialize_inet failed");
    } catch (std::exception const& e) {
        std::fprintf(stderr, "%s: initialize_inet: %s\n", c_target, e.what());
        std::abort();
    }
    Quon36::start_inet();
    Quon36::Address stub(0, 0, c_stub_id);
    if (Quon36::add_server(&stub) != 0) fail("add_server failed");
    // After the start-up, so this runs before the statics the library made during it are gone.
    std::atexit(stop_relay);
    return stub.port;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
    static unsigned short const stub_port = start_relay();
    auto const deadline = Clock::now() + c_deadline;
    std::size_t const live_before = Quon36::gp_memory->get_live_blocks();
    clear_seen();

    int fd = connect_to(stub_port, deadline);
    if (fd < 0) fail("cannot connect to the stub");
    uint16_t const mine = local_port(fd);
    static uint8_t const id[] = "fuzz-proxy";
    std::vector<uint8_t> block = make_block(id, sizeof id, mine, stub_port);
    Inbound in;
    if (!send_all(fd, block.data(), block.size(), &in, deadline, c_target)) fail("the stub closed during the set-up exchange");
    if (!in.read_until(fd, c_block, deadline)) fail("no set-up block from the stub");
    if (get16(&in.bytes[1020]) != stub_port || get16(&in.bytes[1022]) != mine ||
        std::memcmp(&in.bytes[c_id_at], c_stub_id, sizeof c_stub_id) != 0)
        fail("the stub's set-up block names the wrong ports or id");
    in.bytes.erase(in.bytes.begin(), in.bytes.begin() + c_block);
    if (!wait_seen(1, deadline)) fail("no 0x8005 after the set-up exchange");
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Seen const& up = g_seen.front();
        if (!is_notice(up, 0x8005) || get32(up.head + 12) != 0 || get16(up.head + 2) != mine)
            fail("the first message handed up is not 0x8005 from this proxy");
        if (up.src_ip != loopback() || up.src_port != mine || up.dst_port != stub_port || up.src_id != "fuzz-proxy")
            fail("0x8005 carries the wrong addresses");
    }

    // A relay that ends the connection early (a refused frame) refuses the rest: that is fine.
    Expected const e = predict(data, size, true, mine);
    bool const sent = send_all(fd, data, size, &in, deadline, c_target);
    if (!sent && !e.refused) fail("the relay ended a connection whose stream was well formed");
    ::shutdown(fd, SHUT_WR);
    if (!in.read_to_end(fd, deadline)) fail("the relay did not end the connection after the stream ended");
    ::close(fd);
    check_acks(in.bytes, e, !e.refused);

    if (!wait_seen(e.handed_up.size() + 2, deadline)) fail("frames or the 0x8006 notice were not handed up");
    // The relay releases a record once every relay thread has gone round since its end.
    if (!eventually([&] { return Quon36::live_tcp_records() == 0 && Quon36::gp_memory->get_live_blocks() == live_before; },
                    deadline))
        fail("records or message blocks left live after the connection ended");
    check_handed_up(e, loopback(), mine, stub_port);
    std::lock_guard<std::mutex> lock(g_mutex);
    Seen const& down = g_seen.back();
    if (!is_notice(down, 0x8006) || static_cast<int>(get32(down.head + 12)) != Quon36::QUON_ERR_DISCONNECTED_TCP_)
        fail("the connection's end was not reported with 0x8006");
    return 0;
}
