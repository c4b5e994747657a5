// Any bytes as a received 1024-byte connection header (a short read zero-filled): once its id is
// terminated it must be a C string of at most 127 characters, and nothing else may change.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/packet.h"

namespace {

using Quon36::Tcp_header;

void require(bool invariant) {
    if (!invariant) std::abort();
}

bool id_zero_from(Tcp_header const& h, std::size_t from) {
    for (std::size_t i = from; i < sizeof h.id; ++i)
        if (h.id[i] != '\0') return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
    static_assert(sizeof(Tcp_header) == Tcp_header::get_size(), "the block is read whole");
    uint8_t wire[Tcp_header::get_size()] = {};
    std::size_t const n = size < sizeof wire ? size : sizeof wire;
    if (n != 0) std::memcpy(wire, data, n);

    Tcp_header h;
    std::memcpy(static_cast<void*>(&h), wire, sizeof wire);
    h.terminate_received();

    std::size_t const id_len = std::strlen(h.get_id());
    require(id_len <= Tcp_header::c_max_id_len);
    require(std::memcmp(h.id, wire + 892, Tcp_header::c_max_id_len) == 0);
    require(std::memcmp(h.banner, wire, sizeof h.banner) == 0);
    require(h.get_port_of_sender() == (wire[1020] | wire[1021] << 8));
    require(h.get_port_of_receiver() == (wire[1022] | wire[1023] << 8));

    // An id taken over from a received header, or from any text, stays terminated and truncated.
    Tcp_header copy;
    copy.set_id(h.get_id());
    require(std::strcmp(copy.get_id(), h.get_id()) == 0 && id_zero_from(copy, id_len));

    std::string const text(reinterpret_cast<char const*>(data), size);
    std::size_t const text_len = std::strlen(text.c_str());
    std::size_t const kept = text_len < Tcp_header::c_max_id_len ? text_len : Tcp_header::c_max_id_len;
    copy.set_id(text.c_str());
    require(std::strlen(copy.get_id()) == kept);
    require(std::memcmp(copy.get_id(), text.c_str(), kept) == 0 && id_zero_from(copy, kept));

    copy.set_id(nullptr);
    require(id_zero_from(copy, 0));
    return 0;
}
