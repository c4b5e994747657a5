// A stub with one command endpoint that records every callback, and the raw proxy's side of
// linking to it and pushing values, for the command tests of this directory.
#pragma once

#include "tests/SDK/Stub/stub_support.h"

#include <string>
#include <vector>

#include "src/Quon/SDK/Stub/Command/_Stub_command.h"

namespace stub_test {

constexpr uint16_t c_command_id = 0x0452;
// Types the shared harness has no name for.
constexpr uint8_t t_command_connect = 80, t_command_connect_return = 81, t_command_connect_error_return = 82,
                  t_command_shutdown = 83, t_command_disconnect = 84, t_delegate_command_connect = 88,
                  t_delegate_command_connect_return = 89, t_delegate_command_connect_error_return = 90,
                  t_delegate_command_shutdown = 91;
// 0.501 s: 513/1024 at exponent 0, so it decodes to 0.5009765625.
constexpr uint16_t c_word_period = 0x805F;
constexpr double c_infinite_seconds = 4290772992.0;

struct Sync_seen {
    Seen from;
    Quon36::Sync_model model = 0;
    double period = 0;
    std::vector<uint8_t> data;
    bool null_data = false;
};

struct Command_unlink_seen {
    Seen from;
    int last_error = 0;
};

inline std::vector<uint8_t> bytes_of(std::string const& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The values of a proxy's history, newest first (empty also while stopped).
inline std::vector<std::vector<uint8_t>> history_of(Quon36::Stub_command& endpoint, Address from, unsigned n = 100) {
    Quon36::History h(endpoint.see_history(from, n));
    std::vector<std::vector<uint8_t>> out;
    for (unsigned i = 0; i < h.size(); ++i) {
        auto const* p = static_cast<uint8_t const*>(h[i].data);
        out.emplace_back(p, p + h[i].size);
    }
    return out;
}

class Command_stub : public Quon36::Stub_command {
public:
    explicit Command_stub(uint16_t id = c_command_id) : Quon36::Stub_command(id) {}
    ~Command_stub() override { stop(); }

    std::atomic<int> decision{0};
    // Set: on_sync reads the newest value of its sender inside the callback.
    std::atomic<bool> read_inside{false};
    // What on_sync does inside the callback after recording: nothing, unlink its sender, stop.
    enum Inside { nothing, unlink_sender, stop_stub };
    std::atomic<int> inside{nothing};
    // on_sync calls under way now, and the most seen at once.
    std::atomic<int> in_sync{0}, most_in_sync{0};

    void on_sync(Address from, Quon36::Sync_model model, double, double period, void const* data,
                 unsigned len) override {
        int now = ++in_sync;
        for (int most = most_in_sync.load(); now > most && !most_in_sync.compare_exchange_weak(most, now);) {
        }
        Sync_seen s{seen(from), model, period, {}, data == nullptr};
        if (data != nullptr) s.data.assign(static_cast<uint8_t const*>(data), static_cast<uint8_t const*>(data) + len);
        if (read_inside) {
            std::vector<uint8_t> buf(256);
            unsigned size = static_cast<unsigned>(buf.size());
            inside_reads.add(read(Address(from.ip, from.port), buf.data(), &size) == 0
                                 ? std::vector<uint8_t>(buf.begin(), buf.begin() + size)
                                 : std::vector<uint8_t>{});
        }
        --in_sync;
        syncs.add(std::move(s));
        if (inside == unlink_sender) unlink(from);
        if (inside == stop_stub) stop();
    }
    int on_link(Address from, double, double) override {
        links.add(seen(from));
        return decision;
    }
    void on_unlink(Address from, int error) override {
        int last_error = Quon36::get_last_error();
        unlinks.add(Command_unlink_seen{seen(from, error), last_error});
    }
    void on_connect(Address proxy) override { connects.add(seen(proxy)); }
    void on_disconnect(Address proxy) override { disconnects.add(seen(proxy)); }

    std::size_t link_count() { return impl->link_count(); }

    std::vector<std::vector<uint8_t>> history(Address from, unsigned n = 100) { return history_of(*this, from, n); }

    Recorder<Seen> links, connects, disconnects;
    Recorder<Sync_seen> syncs;
    Recorder<Command_unlink_seen> unlinks;
    Recorder<std::vector<uint8_t>> inside_reads;
};

inline Frame_fields command_fields(uint8_t type, uint16_t msg_num, uint16_t code = c_command_id, int32_t error = 0) {
    Frame_fields f;
    f.type = type;
    f.code = code;
    f.msg_num = msg_num;
    f.error = error;
    f.timeout = type == t_command_shutdown || type == t_delegate_command_shutdown ? c_word_infinite : c_word_10s;
    return f;
}

// One value as a proxy sends it on post (infinite time-out) unless a time-out word is given.
inline bool send_value(Raw_client& c, std::string const& value, uint16_t msg_num = 1,
                       uint16_t timeout = c_word_infinite, uint8_t type = type::command_sync,
                       uint16_t code = c_command_id) {
    Frame_fields f = command_fields(type, msg_num, code);
    f.timeout = timeout;
    f.data = bytes_of(value);
    return c.send(f);
}

// A raw proxy under `name`, linked to the stub's command endpoint, after the stub heard of it.
inline Raw_client linked_command_client(Command_stub& stub, uint16_t port, std::string const& name = "raw-proxy") {
    std::size_t before = stub.connects.size();
    Raw_client c = Raw_client::connect(port, name);
    EXPECT_TRUE(stub.connects.wait_for(before + 1));
    EXPECT_TRUE(c.send(command_fields(t_command_connect, 1)));
    auto reply = c.next();
    EXPECT_TRUE(reply.has_value());
    if (reply) {
        EXPECT_EQ(reply->type(), t_command_connect_return);
    }
    return c;
}

inline Address at(Raw_client const& c) { return Address(loopback(), c.local_port()); }

} // namespace stub_test
