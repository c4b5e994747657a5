// A proxy-side peer built from raw bytes: connects to a stub's port, exchanges set-up blocks, sends
// requests and reads what comes back, keeping the link alive and acknowledging returns as a proxy
// must. It shares no code with the library, so a fault on both ends cannot hide itself.
//
// Header-only, on top of the raw wire harness.
#pragma once

#include "tests/support/raw_wire.h"

namespace raw_wire {

class Raw_client {
public:
    // Own heartbeats go out this often while waiting, well inside any idle limit.
    static constexpr auto c_beat_interval = std::chrono::seconds(1);

    // Off for a test that wants to see what happens when returns are never acknowledged.
    bool auto_ack = true;

    Raw_client() = default;
    Raw_client(Raw_client&&) = default;
    Raw_client& operator=(Raw_client&&) = default;
    Raw_client(Raw_client const&) = delete;
    Raw_client& operator=(Raw_client const&) = delete;

    // Connects and exchanges set-up blocks; ok() is false (and the test failed) when that fails.
    // A receive buffer size, when given, holds from the first window on (see Raw_peer::connect_to).
    static Raw_client connect(uint16_t stub_port, std::string const& name = "raw-proxy",
                              unsigned ip = loopback(), int rcvbuf = 0) {
        Raw_client c;
        c.peer_ = Raw_peer::connect_to(stub_port, rcvbuf, ip);
        if (!c.peer_.ok()) {
            ADD_FAILURE() << "cannot connect to the stub on port " << stub_port;
            return c;
        }
        c.local_port_ = c.peer_.local_port();
        if (!c.peer_.send_bytes(make_block(name, c.local_port_, stub_port))) {
            ADD_FAILURE() << "cannot send the set-up block to port " << stub_port;
            c.peer_.close();
            return c;
        }
        c.last_sent_ = Clock::now();
        auto block = c.peer_.read_block();
        if (!block) {
            ADD_FAILURE() << "no set-up block from the stub on port " << stub_port;
            c.peer_.close();
            return c;
        }
        c.stub_id_ = block->id();
        return c;
    }

    bool ok() const { return peer_.ok(); }
    // True once the stream ended or failed while reading.
    bool ended() const { return ended_; }
    uint16_t local_port() const { return local_port_; }
    uint16_t gate_port() const { return local_port_; }
    std::string stub_id() const { return stub_id_; }
    std::size_t acks_sent() const { return acks_sent_; }
    std::size_t acks_received() const { return acks_received_; }
    // Frames read but not returned: failing a next_matching predicate, or breaking a quiet_for.
    std::vector<Frame> const& skipped() const { return skipped_; }
    // Every acknowledgement received, in arrival order.
    std::vector<Frame> const& acks() const { return acks_; }
    // For tests that need bytes the client would never send.
    Raw_peer& peer() { return peer_; }

    // A zero gate port becomes ours; every other field goes out as given.
    bool send(Frame_fields f) {
        if (f.gate_port == 0) f.gate_port = gate_port();
        return send_head_and_data(make_frame(f));
    }

    // The message number used, or 0 when sending failed.
    uint16_t request(uint8_t type, uint16_t code, std::vector<uint8_t> data = {}, uint16_t timeout_word = c_word_10s) {
        uint16_t const number = try_request(type, code, std::move(data), timeout_word);
        if (number == 0) ADD_FAILURE() << "cannot send request type " << int(type) << " code " << code;
        return number;
    }
    // As request, for a caller to whom a link the stub has ended is no failure.
    uint16_t try_request(uint8_t type, uint16_t code, std::vector<uint8_t> data = {},
                         uint16_t timeout_word = c_word_10s) {
        Frame_fields f;
        f.type = type;
        f.code = code;
        f.timeout = timeout_word;
        uint16_t const number = next_msg_num_++;
        if (next_msg_num_ == 0) next_msg_num_ = 1; // 0 is never a request's number
        f.msg_num = number;
        f.data = std::move(data);
        return send(std::move(f)) ? number : 0;
    }

    // The next frame that is neither a heartbeat nor an acknowledgement; returns that need one are
    // acknowledged before they are handed over.
    std::optional<Frame> next(Clock::time_point deadline = Clock::now() + c_deadline) {
        while (peer_.ok() && !ended_) {
            if (Clock::now() - last_sent_ >= c_beat_interval) send_heartbeat();
            auto now = Clock::now();
            if (now >= deadline) return std::nullopt;
            auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::min(deadline, last_sent_ + c_beat_interval) - now);
            if (peer_.quiet_for(std::max(wait, std::chrono::milliseconds(0)))) continue;
            // A frame that has begun to arrive is read whole, whatever the caller's deadline:
            // giving up half-way would lose the framing of everything after it.
            auto f = peer_.read_frame(false, Clock::now() + c_deadline);
            if (!f) {
                ended_ = true;
                return std::nullopt;
            }
            if (is_heartbeat(*f)) continue;
            if (is_ack_type(f->type())) {
                ++acks_received_;
                acks_.push_back(std::move(*f));
                continue;
            }
            if (auto_ack) acknowledge(*f);
            return f;
        }
        return std::nullopt;
    }

    // Answers a stub's callback or signalback request as a proxy does: its header with the
    // return type (error 0, `data`) or, for a non-zero `error`, the error return type without
    // data. `data` goes out as given, also on an error return or a signalback's return.
    bool answer(Frame const& request, int32_t error, std::vector<uint8_t> data = {}) {
        auto types = answers_of_stub_request(request.type());
        if (types.first == 0) {
            ADD_FAILURE() << "type " << int(request.type()) << " is no request of a stub";
            return false;
        }
        Frame_fields a;
        a.type = error == 0 ? types.first : types.second;
        a.gate_port = gate_port();
        a.timeout = request.timeout_word();
        a.elapsed = head_elapsed(request.head);
        a.code = request.code();
        a.msg_num = request.msg_num();
        a.error = error;
        a.data = std::move(data);
        return send(std::move(a));
    }

    template <class Pred>
    std::optional<Frame> next_matching(Pred pred, Clock::time_point deadline = Clock::now() + c_deadline) {
        for (;;) {
            auto f = next(deadline);
            if (!f || pred(*f)) return f;
            skipped_.push_back(std::move(*f));
        }
    }

    // True when nothing but heartbeats and acknowledgements arrives within the window and the
    // stream stays open.
    bool quiet_for(std::chrono::milliseconds window) {
        if (!peer_.ok() || ended_) return false;
        auto f = next(Clock::now() + window);
        if (f) skipped_.push_back(std::move(*f));
        return !f && !ended_;
    }

    // A heartbeat if one is due: a client busy elsewhere stays inside the stub's idle limit.
    void keep_alive() {
        if (peer_.ok() && !ended_ && Clock::now() - last_sent_ >= c_beat_interval) send_heartbeat();
    }

    void close() { peer_.close(); }
    void reset() { peer_.reset(); }

private:
    static std::optional<uint8_t> ack_type_for(uint8_t t) {
        switch (t) {
        case type::signal_return: return type::signal_return_ack;
        case type::delegate_signal_return: return type::delegate_signal_return_ack;
        case type::call_return: return type::call_return_ack;
        case type::delegate_call_return: return type::delegate_call_return_ack;
        default: return std::nullopt;
        }
    }

    // The acknowledgement is the return's own header with the type swapped and no data.
    void acknowledge(Frame const& f) {
        auto ack = ack_type_for(f.type());
        if (!ack) return;
        Frame a;
        a.head = f.head;
        a.head[1] = *ack;
        put32(&a.head[16], 0);
        if (send_head_and_data(a))
            ++acks_sent_;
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
        last_sent_ = Clock::now(); // even on failure: the read that follows finds the broken stream
    }

    bool send_head_and_data(Frame const& f) {
        if (!peer_.send_frame(f)) return false;
        last_sent_ = Clock::now();
        return true;
    }

    Raw_peer peer_;
    uint16_t local_port_ = 0;
    std::string stub_id_;
    uint16_t next_msg_num_ = 1;
    Clock::time_point last_sent_ = Clock::now();
    std::size_t acks_sent_ = 0;
    std::size_t acks_received_ = 0;
    bool ended_ = false;
    std::vector<Frame> skipped_;
    std::vector<Frame> acks_;
};

} // namespace raw_wire
