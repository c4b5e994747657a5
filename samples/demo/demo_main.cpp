// Small demonstration of the message layer: a call request is built in the block store, shown as
// the 20 bytes that travel, answered in place, and everything is released again.
#include <Quon36/Quon>
#include <Sorvelin/_network>

#include <cstdio>
#include <cstring>

#include "core/memory.h"

namespace {

void print_wire(char const* label, Quon36::Packet const* packet) {
    auto const* bytes = reinterpret_cast<unsigned char const*>(&packet->header);
    std::printf("%-22s", label);
    for (unsigned i = 0; i < sizeof(Quon36::Header); ++i) std::printf(" %02x", bytes[i]);
    std::printf("\n");
}

} // namespace

int main() {
    using namespace Quon36;
    // The library starts and stops as a whole: memory, relay threads, listeners and timer.
    initialize();
    std::printf("library started: clock %lld ns at %lld Hz\n", get_cpu_clock(), get_cpu_hz());
    finalize();
    std::printf("library stopped\n");

    initialize_memory();

    char const text[] = "hello, stub";
    Token token;
    if (token.alloc_header() != 0 || token.alloc_data(sizeof text) != 0) {
        std::printf("allocation failed: %s\n", get_err_str(QUON_ERR_EMPTY_QUON_MEMORY_));
        token.free();
        finalize_memory();
        return 1;
    }
    std::memcpy(token.get_data(), text, sizeof text);

    Packet* packet = token.get_header_packet();
    packet->initialize_packet(inet_addr(127, 0, 0, 1), steady_clock::now(), 10.0);
    packet->initialize_header(sizeof text, 7, EMsg::call, 1, 0);
    packet->set_to_stub(Address(inet_addr(127, 0, 0, 1), 40000, "proxy"),
                        Address(inet_addr(127, 0, 0, 1), 5000, "stub"));
    print_wire("call request:", packet);

    packet->backward_return_switch();
    print_wire("answered as return:", packet);

    packet->backward_error_switch(QUON_ERR_REMOTE_TIMEOUT_);
    print_wire("bounced as cancel:", packet);
    std::printf("cancel carries %s, time-out %.1f s\n", get_err_str(packet->header.error),
                packet->header.timeout.get_time());

    token.free();
    std::printf("blocks live after release: %zu\n", gp_memory->get_live_blocks());
    finalize_memory();
    return 0;
}
