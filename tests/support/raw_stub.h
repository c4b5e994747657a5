// The stub end of a link built from plain sockets, for checking the library's proxy byte by byte:
// a listener on a loopback address of its own, the name announcement, and a peer that keeps the
// link's heartbeats going while a test waits for frames.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <optional>
#include <string>

#include <Quon36/Quon>

#include "tests/support/raw_named.h"
#include "tests/support/raw_wire.h"

namespace raw_wire {

constexpr auto c_connect_watchdog = std::chrono::seconds(10);
// The raw stub lives on another loopback address than the library, so its announcement reaches
// the library's announcement socket and not its own.
constexpr char c_stub_host[] = "127.0.0.2";

inline unsigned ip_of(char const* text) { return ::inet_addr(text); }

// A table of one name, with a stride five bytes larger than the name needs.
inline Frame announcement(std::string const& name, uint16_t port) {
    return raw_wire::named_frame(raw_wire::c_code_named_table, raw_wire::named_table({{name, port}}, name.size() + 16));
}

// A listening socket on the raw stub's loopback address.
class Host_listener {
public:
    explicit Host_listener(unsigned ip) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = ipv4_addr(ip, 0);
        if (fd_ >= 0 && (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)) {
            ::close(fd_);
            fd_ = -1;
        }
        if (fd_ >= 0) port_ = local_port_of(fd_);
    }
    ~Host_listener() {
        if (fd_ >= 0) ::close(fd_);
    }
    Host_listener(Host_listener const&) = delete;
    Host_listener& operator=(Host_listener const&) = delete;

    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }

    Raw_peer accept(Clock::time_point deadline) {
        while (Clock::now() < deadline) {
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, remaining_ms(deadline)) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return Raw_peer(c);
        }
        return Raw_peer();
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// The stub end of one link: heartbeats go out while it waits (unless told not to), heartbeats
// that come in are counted and skipped, everything else is handed over as it arrived.
class Raw_stub {
public:
    static constexpr auto c_beat_interval = std::chrono::seconds(1);

    Raw_stub() = default;
    explicit Raw_stub(Raw_peer peer) : peer_(std::move(peer)) {}

    bool beating = true;
    // Off for a test that wants to see what happens when returns are never acknowledged.
    bool auto_ack = true;

    bool ok() const { return peer_.ok() && !ended_; }
    bool ended() const { return ended_; }
    std::size_t beats_received() const { return beats_received_; }
    // Every acknowledgement this end sent, in order.
    std::vector<Frame> const& acks_sent() const { return acks_sent_; }
    Raw_peer& peer() { return peer_; }

    bool send(Frame_fields const& f) {
        last_sent_ = Clock::now();
        return peer_.send_frame(make_frame(f));
    }

    std::optional<Frame> next(Clock::time_point deadline = Clock::now() + c_deadline) {
        while (ok()) {
            if (beating && Clock::now() - last_sent_ >= c_beat_interval) send_heartbeat();
            auto now = Clock::now();
            if (now >= deadline) return std::nullopt;
            auto until = beating ? std::min(deadline, last_sent_ + c_beat_interval) : deadline;
            auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
            if (peer_.quiet_for(std::max(wait, std::chrono::milliseconds(0)))) continue;
            // A frame that has begun to arrive is read whole, whatever the caller's deadline.
            auto f = peer_.read_frame(false, Clock::now() + c_deadline);
            if (!f) {
                ended_ = true;
                return std::nullopt;
            }
            if (is_heartbeat(*f)) {
                ++beats_received_;
                continue;
            }
            if (auto_ack) acknowledge(*f);
            return f;
        }
        return std::nullopt;
    }

    // Answers an information link request (96, 104, 112, 120) with its return (97, 105, 113,
    // 121), or with its error return (98, 106, 114, 122) carrying a non-zero `error`; same number,
    // code and time-out. False for another type or a send that failed.
    bool answer_information_link(Frame const& request, int32_t error = 0) {
        uint8_t t = request.type();
        if (t != 96 && t != 104 && t != 112 && t != 120) {
            ADD_FAILURE() << "not an information link request: type " << int(t);
            return false;
        }
        Frame_fields a;
        a.type = static_cast<uint8_t>(error == 0 ? t + 1 : t + 2);
        a.timeout = request.timeout_word();
        a.code = request.code();
        a.msg_num = request.msg_num();
        a.error = error;
        return send(a);
    }

    // Keeps the link (heartbeats both ways) for the window; false when a frame other than a
    // heartbeat arrived or the stream ended.
    bool idle_for(Clock::duration window) {
        auto f = next(Clock::now() + window);
        if (f) ADD_FAILURE() << "unexpected frame of type " << int(f->type());
        return !f && !ended_;
    }

private:
    static std::optional<uint8_t> ack_type_for(uint8_t t) {
        switch (t) {
        case type::callback_return: return type::callback_return_ack;
        case type::delegate_callback_return: return type::delegate_callback_return_ack;
        case type::signalback_return: return type::signalback_return_ack;
        case type::delegate_signalback_return: return type::delegate_signalback_return_ack;
        default: return std::nullopt;
        }
    }

    // A stub's relay acknowledges the returns of the requests it made: the return's own header
    // with the type swapped and no data.
    void acknowledge(Frame const& f) {
        auto ack = ack_type_for(f.type());
        if (!ack) return;
        Frame a;
        a.head = f.head;
        a.head[1] = *ack;
        put32(&a.head[16], 0);
        last_sent_ = Clock::now();
        if (peer_.send_frame(a))
            acks_sent_.push_back(a);
        else
            ADD_FAILURE() << "cannot acknowledge return type " << int(f.type()) << " number " << f.msg_num();
    }

    void send_heartbeat() {
        Frame_fields hb;
        hb.type = type::heartbeat;
        hb.timeout = 0;
        hb.code = 0;
        hb.msg_num = 0;
        send(hb);
    }

    Raw_peer peer_;
    Clock::time_point last_sent_ = Clock::now();
    std::size_t beats_received_ = 0;
    std::vector<Frame> acks_sent_;
    bool ended_ = false;
};


// A raw stub named `name` at 127.0.0.2.
struct Raw_site {
    explicit Raw_site(std::string n) : name(std::move(n)), listener(ip_of(c_stub_host)) {}
    std::string name;
    Host_listener listener;
};

// Announces the site's name to the library's announcement port.
inline void announce_raw_stub(Raw_site const& site, uint16_t udp_port) {
    Raw_udp from = Raw_udp::open(ip_of(c_stub_host), udp_port, true);
    ASSERT_TRUE(from.ok()) << "cannot bind " << c_stub_host << ":" << udp_port;
    ASSERT_TRUE(from.send_to(loopback(), udp_port, announcement(site.name, site.listener.port())));
}

// The stub's next frame, which must be of `type`.
inline std::optional<Frame> next_of_type(Raw_stub& stub, uint8_t type) {
    auto f = stub.next();
    if (!f) {
        ADD_FAILURE() << "no message of type " << int(type);
        return std::nullopt;
    }
    EXPECT_EQ(f->type(), type);
    return f;
}

// Starts the proxy by name, accepts its link and exchanges set-up blocks; the block the proxy
// sent is checked on the way.
inline Raw_stub link_raw_stub(Raw_site& site, Quon36::Proxy& proxy, std::string const& user, uint16_t udp_port) {
    EXPECT_TRUE(site.listener.ok());
    announce_raw_stub(site, udp_port);
    EXPECT_EQ(proxy.start((user + "@" + site.name).c_str()), 0);
    Raw_peer peer = site.listener.accept(Clock::now() + c_connect_watchdog);
    if (!peer.ok()) {
        ADD_FAILURE() << "the proxy never connected to " << site.name;
        return Raw_stub();
    }
    auto block = peer.read_block();
    if (!block) {
        ADD_FAILURE() << "no set-up block from the proxy";
        return Raw_stub();
    }
    EXPECT_TRUE(block->banner_well_formed());
    EXPECT_EQ(block->id(), user) << "the block carries the URL's user";
    EXPECT_TRUE(block->id_zero_filled());
    EXPECT_EQ(block->port_of_receiver(), site.listener.port());
    EXPECT_EQ(block->port_of_sender(), peer.remote_port());
    EXPECT_TRUE(peer.send_bytes(make_block(site.name, site.listener.port(), c_raw_stub_gate)));
    return Raw_stub(std::move(peer));
}

} // namespace raw_wire
