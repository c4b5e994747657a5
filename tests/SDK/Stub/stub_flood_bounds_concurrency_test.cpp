// Peers that send and never read: returns that must be acknowledged, or calls whose answers pile
// up. What the stub's process holds for them stays bounded, their connections end, a proxy that
// behaves keeps getting answers meanwhile, and finalize returns.
#include "tests/SDK/Stub/stub_support.h"
#include "tests/SDK/Stub/command_support.h"

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <map>
#include <thread>

#include "tests/support/gate.h"

#include "src/Quon/INet_Relay/EPoll/relay.h"
#include "src/Quon/Quon_processor/processor.h"

namespace stub_test {
namespace {

constexpr uint16_t c_call_id = 0x0044;
constexpr unsigned c_max_reply = 64 << 10;

class Echo : public Quon36::Stub_call {
public:
    Echo() : Quon36::Stub_call(c_call_id, c_max_reply) {}
    ~Echo() override { stop(); }
    int on_call(Address, void const* in, unsigned in_len, void* out, unsigned* out_len, double, double) override {
        *out_len = std::min(in_len, *out_len);
        if (*out_len != 0) std::memcpy(out, in, *out_len);
        return 0;
    }
};

// Frames that a peer writes as fast as the stub takes them, reading nothing, then a heartbeat
// every half second (so the idle limit alone never ends it) until its connection ends.
class Flooder {
public:
    Flooder(uint16_t port, std::string const& name, std::shared_ptr<std::vector<uint8_t> const> bytes)
        : client_(Raw_client::connect(port, name)), bytes_(std::move(bytes)) {}
    Flooder(Raw_client client, std::shared_ptr<std::vector<uint8_t> const> bytes)
        : client_(std::move(client)), bytes_(std::move(bytes)) {}
    bool ok() const { return client_.ok(); }
    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    bool ended() const { return ended_.load(); }
    ~Flooder() { stop(); }

private:
    void run() {
        int const fd = client_.peer().fd();
        std::size_t at = 0;
        Frame_fields beat;
        beat.type = type::heartbeat;
        std::vector<uint8_t> const heartbeat = make_frame(beat).bytes();
        auto next_beat = Clock::now();
        while (!stop_.load()) {
            ssize_t r = 0;
            if (at < bytes_->size()) {
                r = ::send(fd, bytes_->data() + at, bytes_->size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (r > 0) at += static_cast<std::size_t>(r);
            } else if (Clock::now() >= next_beat) {
                next_beat = Clock::now() + 500ms;
                r = ::send(fd, heartbeat.data(), heartbeat.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            }
            if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
            pollfd pfd{fd, POLLOUT, 0};
            ::poll(&pfd, 1, 20);
            if ((pfd.revents & (POLLERR | POLLHUP)) != 0) break;
        }
        ended_.store(!stop_.load());
    }

    Raw_client client_;
    std::shared_ptr<std::vector<uint8_t> const> bytes_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
};

std::vector<uint8_t> frames(std::size_t count, Frame_fields f) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i < count; ++i) {
        f.msg_num = static_cast<uint16_t>(i % 65535 + 1);
        std::vector<uint8_t> one = make_frame(f).bytes();
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

struct Flood_case {
    char const* name;
    int flooders;
    std::size_t frames;
    uint8_t type;
    std::size_t data;
    // What the stub's process may hold for the flood: live blocks and payload bytes.
    std::size_t max_blocks;
    uint64_t max_bytes;
};

std::ostream& operator<<(std::ostream& out, Flood_case const& c) { return out << c.name; }

// The default admission limit: calls read before a flood is left unread wait in the pipe only up
// to it, and the reads are held at half of it.
class Limited_test : public Library_test {
protected:
    unsigned tcp_queue_limit() const override { return 16; }
};

class Flood_bounds : public Limited_test, public ::testing::WithParamInterface<Flood_case> {};

TEST_P(Flood_bounds, TheFloodIsBoundedAndEndedWhileAProxyThatReadsIsAnswered) {
    Flood_case const& c = GetParam();
    Echo stub;
    uint16_t port = start(stub, "flooded");
    ASSERT_NE(port, 0);
    // Calls run side by side, so the flood meets the relay's bounds rather than waiting behind one
    // handler (what a serial queue may hold is tested on its own below).
    Quon36::msg_processing_by_parallel(Quon36::Msg_addr(port, c_call_id, 1));

    // Made before any connection: a slow machine takes seconds over it, and a connection quiet
    // that long would meet the idle limit.
    Frame_fields f;
    f.type = c.type;
    f.code = c_call_id;
    f.timeout = c_word_10s;
    f.data = pattern(c.data);
    auto const flood = std::make_shared<std::vector<uint8_t> const>(frames(c.frames, f));

    Raw_client good = Raw_client::connect(port, "good");
    ASSERT_TRUE(good.ok());
    std::size_t const base_blocks = Quon36::gp_memory->get_live_blocks();
    uint64_t const base_bytes = Quon36::gp_memory->get_total();
    std::vector<std::unique_ptr<Flooder>> flooders;
    for (int i = 0; i < c.flooders; ++i) {
        flooders.push_back(std::make_unique<Flooder>(port, "flood-" + std::to_string(i), flood));
        ASSERT_TRUE(flooders.back()->ok());
    }
    for (auto& fl : flooders) fl->start();

    // The proxy that reads calls on until every flooder's connection has ended.
    auto all_ended = [&] {
        return std::all_of(flooders.begin(), flooders.end(), [](auto const& fl) { return fl->ended(); });
    };
    // Every call is answered; those the stub's admission limit turns away while flooded calls
    // wait are answered QUON_ERR_BUSY_, and most are served.
    std::size_t asked = 0, answered = 0, served = 0, max_blocks = 0;
    uint64_t max_bytes = 0;
    auto const deadline = Clock::now() + 2 * c_deadline;
    while (Clock::now() < deadline && asked < (std::size_t(1) << 24)) {
        bool last_round = all_ended();
        std::vector<uint8_t> const data = pattern(100, static_cast<uint32_t>(asked));
        uint16_t n = good.request(type::call, c_call_id, data);
        ++asked;
        if (n != 0) {
            auto reply = good.next_matching([n](Frame const& r) { return r.msg_num() == n; });
            if (reply && (reply->type() == type::call_return || reply->type() == type::call_error_return)) ++answered;
            if (reply && reply->type() == type::call_return && reply->data == data) ++served;
        }
        max_blocks = std::max(max_blocks, Quon36::gp_memory->get_live_blocks() - base_blocks);
        max_bytes = std::max(max_bytes, Quon36::gp_memory->get_total() - base_bytes);
        if (last_round) break;
    }
    EXPECT_TRUE(all_ended()) << "a flooder that reads nothing kept its connection";
    EXPECT_EQ(answered, asked) << "the proxy that reads lost answers";
    EXPECT_GE(served, asked / 2) << "the proxy that reads was served " << served << " of " << asked;
    EXPECT_LE(max_blocks, c.max_blocks) << "blocks held for the flood";
    EXPECT_LE(max_bytes, c.max_bytes) << "bytes held for the flood";
    // Under way or over, the flood never keeps the library from stopping.
    finalize_checked(std::chrono::seconds(10));
    for (auto& fl : flooders) fl->stop();
}

// An echo whose handler waits, once it has been entered, until the test lets it go: while it
// waits, its serial queue holds every call that comes for it.
class Held_echo : public Quon36::Stub_call {
public:
    Held_echo() : Quon36::Stub_call(c_call_id, c_max_reply) {}
    ~Held_echo() override {
        release.open();
        stop();
    }
    int on_call(Address, void const* in, unsigned in_len, void* out, unsigned* out_len, double, double) override {
        entered.open();
        release.wait();
        *out_len = std::min(in_len, *out_len);
        if (*out_len != 0) std::memcpy(out, in, *out_len);
        return 0;
    }
    test_support::Gate entered, release;
};

struct Serial_case {
    char const* name;
    unsigned limit;           // the TCP admission limit
    std::size_t calls;        // sent while the handler is held
    std::size_t size;         // of each call's data
    std::size_t may_wait;     // calls the held queue may keep
};

std::ostream& operator<<(std::ostream& out, Serial_case const& c) { return out << c.name; }

class Serial_bound : public Library_test, public ::testing::WithParamInterface<Serial_case> {
protected:
    unsigned tcp_queue_limit() const override { return GetParam().limit; }
};

// Calls that wait in the serial queue of a busy handler are held only up to a bound of that
// queue: past it they are answered busy instead of piling up, while every other endpoint of the
// process is served as usual.
TEST_P(Serial_bound, CallsHeldBehindABusySerialHandlerAreBoundedInTheirQueueAlone) {
    Serial_case const& c = GetParam();
    Held_echo stub;
    Echo other;
    uint16_t port = start(stub, "held");
    uint16_t other_port = start(other, "other");
    ASSERT_NE(port, 0);
    ASSERT_NE(other_port, 0);
    Raw_client peer = Raw_client::connect(port, "asker");
    Raw_client bystander = Raw_client::connect(other_port, "bystander");
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(bystander.ok());
    ASSERT_NE(peer.request(type::call, c_call_id, pattern(64, 0)), 0);
    ASSERT_TRUE(stub.entered.wait());

    std::map<uint16_t, uint8_t> answers;
    std::size_t busy = 0;
    auto take = [&](Frame const& f) {
        EXPECT_TRUE(answers.emplace(f.msg_num(), f.type()).second) << "call " << f.msg_num() << " answered twice";
        if (f.type() == type::call_error_return) {
            EXPECT_EQ(f.error(), static_cast<int32_t>(Quon36::QUON_ERR_BUSY_)) << "call " << f.msg_num();
            ++busy;
        }
    };
    // One call at a time, each settled (waiting in the queue, or answered busy) before the next:
    // a burst read in one go would meet the pipe's limit whatever the queue holds.
    // Without a time budget: on a slow machine the first calls wait longer than any would give.
    auto const deadline = Clock::now() + 3 * c_deadline;
    for (std::size_t i = 1; i <= c.calls; ++i) {
        ASSERT_NE(peer.request(type::call, c_call_id, pattern(c.size, static_cast<uint32_t>(i)), c_word_infinite), 0);
        while (Quon36::gp_processor->qbuffers.waiting_messages() + busy != i) {
            ASSERT_LT(Clock::now(), deadline) << "call " << i << " neither waits nor was answered";
            bystander.keep_alive(); // the calls may take longer than the idle limit
            if (auto f = peer.next(Clock::now() + std::chrono::milliseconds(1))) take(*f);
        }
    }
    EXPECT_GE(busy, c.calls - c.may_wait) << "calls held behind the busy handler";

    // The full queue is its endpoint's alone.
    std::vector<uint8_t> const asked = pattern(100, 7);
    uint16_t n = bystander.request(type::call, c_call_id, asked);
    ASSERT_NE(n, 0);
    auto reply = bystander.next_matching([n](Frame const& r) { return r.msg_num() == n; });
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type(), type::call_return) << "error " << reply->error();
    EXPECT_EQ(reply->data, asked);

    stub.release.open();
    while (answers.size() < c.calls + 1) {
        auto f = peer.next(Clock::now() + c_deadline);
        ASSERT_TRUE(f) << answers.size() << " of " << c.calls + 1 << " calls answered";
        take(*f);
    }
    std::size_t served = 0;
    for (auto const& a : answers) served += a.second == type::call_return ? 1 : 0;
    EXPECT_EQ(served + busy, c.calls + 1);
    EXPECT_LE(served, c.may_wait + 1) << "calls admitted past the queue's bound";
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, Serial_bound,
    ::testing::Values(
        // The admission limit, and one more as in the pipe.
        Serial_case{"requests_past_the_limit", 16, 300, 1024, 17},
        // No limit: the queue's share of memory.
        Serial_case{"bytes_past_the_queue_share", 0, 100, std::size_t(1) << 20,
                    std::size_t(Quon36::c_serial_queue_bytes >> 20)}),
    [](::testing::TestParamInfo<Serial_case> const& p) { return std::string(p.param.name); });

// A command endpoint slow to take its links' values (or link requests, when `links` is set): run
// one at a time, its handler waits, once entered, until the test lets it go; run side by side,
// each keeps its listener a while.
class Slow_command : public Quon36::Stub_command {
public:
    Slow_command(bool held, bool links) : Quon36::Stub_command(c_command_id), held_(held), links_(links) {}
    ~Slow_command() override {
        release.open();
        stop();
    }
    void on_sync(Address, Quon36::Sync_model, double, double, void const*, unsigned) override { slow(); }
    int on_link(Address, double, double) override {
        if (links_) slow();
        return 0;
    }
    void on_disconnect(Address) override { lost.open(); }
    test_support::Gate entered, release, lost;

private:
    void slow() {
        entered.open();
        if (held_)
            release.wait();
        else if (!release.is_open())
            std::this_thread::sleep_for(std::chrono::milliseconds(2)); // the handler's own work
    }
    bool held_;
    bool links_;
};

struct Hold_case {
    char const* name;
    bool parallel; // the frames run side by side, each slow (else one at a time, held)
    bool requests; // link requests without data, each answered (else values of links made first)
};

std::ostream& operator<<(std::ostream& out, Hold_case const& c) { return out << c.name; }

class Read_hold : public Limited_test, public ::testing::WithParamInterface<Hold_case> {};

// Peers that push values or requests faster than their handler takes them are left unread once
// what waits passes its high-water mark: the kernel's buffers hold their flood back. Their frames
// neither fill the process's memory nor the pipe, so a proxy calling another endpoint meanwhile
// is answered, not turned away busy; and finalize returns with the flood live.
TEST_P(Read_hold, PeersFloodingASlowHandlerAreLeftUnreadWhileAnotherEndpointServesItsProxy) {
    Hold_case const& c = GetParam();
    constexpr int c_flooders = 8;
    constexpr std::size_t c_values = 40000; // per flooder: together far past every mark
    constexpr std::size_t c_calls = 400;
    Slow_command slow(!c.parallel, c.requests);
    Echo fast;
    uint16_t slow_port = start(slow, "slow");
    uint16_t fast_port = start(fast, "fast");
    ASSERT_NE(slow_port, 0);
    ASSERT_NE(fast_port, 0);
    if (c.parallel) Quon36::msg_processing_by_parallel(Quon36::Msg_addr(slow_port, c_command_id, Quon36::tr_command));

    Frame_fields f = command_fields(c.requests ? t_command_connect : type::command_sync, 1);
    if (!c.requests) {
        f.timeout = c_word_infinite;
        f.data = pattern(64);
    }
    auto const flood = std::make_shared<std::vector<uint8_t> const>(frames(c_values, f));

    Raw_client good = Raw_client::connect(fast_port, "good");
    ASSERT_TRUE(good.ok());
    std::size_t const base_blocks = Quon36::gp_memory->get_live_blocks();
    std::vector<std::unique_ptr<Flooder>> flooders;
    for (int i = 0; i < c_flooders; ++i) {
        Raw_client link = Raw_client::connect(slow_port, "flood-" + std::to_string(i));
        ASSERT_TRUE(link.ok());
        if (!c.requests) {
            ASSERT_TRUE(link.send(command_fields(t_command_connect, 1)));
            auto linked = link.next();
            ASSERT_TRUE(linked);
            ASSERT_EQ(linked->type(), t_command_connect_return);
        }
        flooders.push_back(std::make_unique<Flooder>(std::move(link), flood));
    }
    for (auto& fl : flooders) fl->start();
    ASSERT_TRUE(slow.entered.wait());

    std::size_t asked = 0, answered = 0, served = 0, max_blocks = 0, max_serial = 0;
    auto const deadline = Clock::now() + 2 * c_deadline;
    while (asked < c_calls && Clock::now() < deadline) {
        std::vector<uint8_t> const data = pattern(100, static_cast<uint32_t>(asked));
        uint16_t n = good.request(type::call, c_call_id, data);
        ASSERT_NE(n, 0);
        ++asked;
        auto reply = good.next_matching([n](Frame const& r) { return r.msg_num() == n; });
        if (reply && (reply->type() == type::call_return || reply->type() == type::call_error_return)) ++answered;
        if (reply && reply->type() == type::call_return && reply->data == data) ++served;
        max_blocks = std::max(max_blocks, Quon36::gp_memory->get_live_blocks() - base_blocks);
        max_serial = std::max(max_serial, Quon36::gp_processor->qbuffers.waiting_messages());
    }
    EXPECT_EQ(answered, asked) << "the proxy of the other endpoint lost answers";
    EXPECT_GE(served, asked * 9 / 10) << "the proxy of the other endpoint was served " << served << " of " << asked;
    // The flood stops near the serial queues' mark, short of half the block store (where
    // connections start to be refused): each value waiting holds a header and a data block.
    std::size_t const half_store = (std::size_t(1) << Quon36::Ref_memory::c_index_bits) / 2;
    EXPECT_LE(max_serial, Quon36::c_serial_messages_high + 4096) << "values taken in for the slow handler";
    EXPECT_LT(max_blocks, half_store) << "blocks held for the flood";

    // The flood goes on as the handler drains; finalize does not wait for it.
    slow.release.open();
    finalize_checked(std::chrono::seconds(10));
    for (auto& fl : flooders) fl->stop();
}

INSTANTIATE_TEST_SUITE_P(Floods, Read_hold,
                         ::testing::Values(Hold_case{"values_behind_a_held_serial_handler", false, false},
                                           Hold_case{"values_for_slow_handlers_side_by_side", true, false},
                                           // Tiny requests: each flooder's read brings hundreds,
                                           // enough to fill the pipe past the admission limit.
                                           Hold_case{"link_requests_behind_a_held_serial_handler", false, true},
                                           Hold_case{"link_requests_for_slow_handlers_side_by_side", true, true}),
                         [](::testing::TestParamInfo<Hold_case> const& p) { return std::string(p.param.name); });

// Records the numbers a link's values carry, in the order its handler runs them.
class Numbered_command : public Quon36::Stub_command {
public:
    Numbered_command() : Quon36::Stub_command(c_command_id) {}
    ~Numbered_command() override { stop(); }
    void on_sync(Address, Quon36::Sync_model, double, double, void const* data, unsigned len) override {
        uint32_t n = 0;
        if (len >= sizeof n) std::memcpy(&n, data, sizeof n);
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(n);
    }
    std::size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_.size();
    }
    std::vector<uint32_t> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(seen_, {});
    }

private:
    mutable std::mutex mutex_;
    std::vector<uint32_t> seen_;
};

// A peer's link request and values reach their serial queue one way or the other as the pipe is
// busy with calls of other peers (values straight from the read when it is empty, through it
// otherwise); its handler still sees every value once, in the order sent. Without an admission
// limit, the pipe holds many calls before the reads are held.
class Value_order : public Library_test {};

TEST_F(Value_order, ValuesOfOnePeerKeepTheirOrderWhileOtherPeersCallsFillThePipe) {
    constexpr uint32_t c_values = 10000; // for each link
    constexpr int c_callers = 4;
    // Calls that keep every listener a while, so that the pipe holds some behind them.
    struct Slow_echo : Echo {
        ~Slow_echo() override { stop(); } // before its own part goes
        int on_call(Address a, void const* in, unsigned in_len, void* out, unsigned* out_len, double b, double t) override {
            std::this_thread::sleep_for(std::chrono::microseconds(500)); // the handler's own work
            return Echo::on_call(a, in, in_len, out, out_len, b, t);
        }
    };
    Numbered_command command;
    Slow_echo echo;
    uint16_t command_port = start(command, "numbered");
    uint16_t echo_port = start(echo, "echo");
    ASSERT_NE(command_port, 0);
    ASSERT_NE(echo_port, 0);

    Frame_fields call;
    call.type = type::call;
    call.code = c_call_id;
    call.timeout = c_word_10s;
    call.data = pattern(16);
    auto const calls = std::make_shared<std::vector<uint8_t> const>(frames(20000, call));
    std::vector<std::unique_ptr<Flooder>> callers;
    for (int i = 0; i < c_callers; ++i) {
        callers.push_back(std::make_unique<Flooder>(echo_port, "caller-" + std::to_string(i), calls));
        ASSERT_TRUE(callers.back()->ok());
    }

    for (auto& c : callers) c->start();
    // Each link's first values are where they would overtake its request: a few links, in turn.
    constexpr int c_links = 8;
    for (int round = 0; round < c_links; ++round) {
        SCOPED_TRACE("link " + std::to_string(round));
        Raw_client link = Raw_client::connect(command_port, "numbered-link-" + std::to_string(round));
        ASSERT_TRUE(link.ok());
        // The link request leads the values in the same stream: what reaches the queue before it
        // is from a peer not linked yet.
        std::vector<uint8_t> values = make_frame(command_fields(t_command_connect, 1)).bytes();
        Frame_fields f = command_fields(type::command_sync, 1);
        f.timeout = c_word_infinite;
        for (uint32_t i = 0; i < c_values; ++i) {
            f.msg_num = static_cast<uint16_t>(i % 65535 + 1);
            f.data.assign(reinterpret_cast<uint8_t const*>(&i), reinterpret_cast<uint8_t const*>(&i) + sizeof i);
            std::vector<uint8_t> one = make_frame(f).bytes();
            values.insert(values.end(), one.begin(), one.end());
        }
        Flooder sender(std::move(link), std::make_shared<std::vector<uint8_t> const>(std::move(values)));
        sender.start();

        EXPECT_TRUE(eventually([&] { return command.count() >= c_values; }, 3 * c_deadline))
            << command.count() << " of " << c_values << " values run";
        std::vector<uint32_t> const seen = command.take();
        std::size_t misplaced = 0, first = seen.size();
        for (std::size_t i = 0; i < seen.size(); ++i) {
            if (seen[i] == i) continue;
            ++misplaced;
            first = std::min(first, i);
        }
        EXPECT_EQ(misplaced, 0u) << "of " << seen.size() << " values; the first misplaced at " << first;
        sender.stop();
    }
    for (auto& c : callers) c->stop();
}

class Unacknowledged_bound : public Library_test {};

// A peer that acknowledges is answered as ever.
void expect_echoed(Raw_client& good) {
    std::vector<uint8_t> const asked = pattern(100, 9);
    uint16_t n = good.request(type::call, c_call_id, asked);
    ASSERT_NE(n, 0);
    auto reply = good.next_matching([n](Frame const& r) { return r.msg_num() == n; });
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type(), type::call_return);
    EXPECT_EQ(reply->data, asked);
}

// `n` tiny calls sent at once, without request(): a send that fails once the stub has ended the
// connection is what these tests wait for. Then up to `n` frames read; how many were returns.
std::size_t call_round(Raw_client& peer, std::size_t n, Clock::time_point deadline) {
    for (std::size_t i = 0; i < n; ++i) {
        Frame_fields f;
        f.type = type::call;
        f.code = c_call_id;
        f.timeout = c_word_10s;
        f.msg_num = static_cast<uint16_t>(i + 1);
        f.data = pattern(16, static_cast<uint32_t>(i));
        if (!peer.send(f)) break;
    }
    std::size_t returns = 0;
    for (std::size_t i = 0; i < n && !peer.ended(); ++i) {
        auto f = peer.next(deadline);
        if (f && f->type() == type::call_return) ++returns;
    }
    return returns;
}

// A peer that reads every return and never acknowledges one would make the stub keep a block for
// each for ever: past the bound its connection ends, while another peer is served.
TEST_F(Unacknowledged_bound, APeerThatNeverAcknowledgesLosesItsConnectionPastTheBound) {
    Echo stub;
    uint16_t port = start(stub, "unacknowledged");
    ASSERT_NE(port, 0);
    Raw_client peer = Raw_client::connect(port, "forgetful");
    Raw_client good = Raw_client::connect(port, "good");
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(good.ok());
    peer.auto_ack = false;
    std::size_t const base_blocks = Quon36::gp_memory->get_live_blocks();

    constexpr std::size_t c_round = 512;
    std::size_t returns = 0;
    auto const deadline = Clock::now() + 3 * c_deadline;
    while (!peer.ended() && returns <= 2 * Quon36::c_max_unacknowledged && Clock::now() < deadline) {
        returns += call_round(peer, c_round, deadline);
    }
    EXPECT_TRUE(peer.ended()) << returns << " returns left unacknowledged and the connection kept";
    EXPECT_LE(returns, Quon36::c_max_unacknowledged + 2 * c_round);
    EXPECT_GE(returns, Quon36::c_max_unacknowledged);
    // What the stub kept for the returns went with the connection.
    EXPECT_TRUE(eventually([&] { return Quon36::gp_memory->get_live_blocks() < base_blocks + c_round; }))
        << Quon36::gp_memory->get_live_blocks() - base_blocks << " blocks still held";

    expect_echoed(good);
}

// Many peers, each under the bound of one connection, would take the block store together: past
// the total, each that holds more than its share loses its connection, and a peer that
// acknowledges is still served.
TEST_F(Unacknowledged_bound, ManyPeersEachUnderTheBoundLoseTheirConnectionsPastTheTotal) {
    Echo stub;
    uint16_t port = start(stub, "unacknowledged");
    ASSERT_NE(port, 0);
    constexpr std::size_t c_peers = 12, c_round = 512;
    std::size_t const each = Quon36::c_max_unacknowledged_total / (c_peers - 1) + c_round;
    ASSERT_LT(each, Quon36::c_max_unacknowledged);
    std::vector<Raw_client> peers;
    for (std::size_t p = 0; p < c_peers; ++p) {
        peers.push_back(Raw_client::connect(port, "forgetful-" + std::to_string(p)));
        ASSERT_TRUE(peers.back().ok());
        peers.back().auto_ack = false;
    }
    // Round by round over every peer, so none sits idle long enough to be dropped for that
    // however slowly this runs.
    std::vector<std::size_t> returns(c_peers, 0);
    std::size_t most = 0;
    auto const deadline = Clock::now() + 3 * c_deadline;
    for (bool busy = true; busy && Clock::now() < deadline;) {
        busy = false;
        for (std::size_t p = 0; p < c_peers; ++p) {
            Raw_client& peer = peers[p];
            if (peer.ended() || returns[p] >= each) continue;
            busy = true;
            returns[p] += call_round(peer, c_round, deadline);
            most = std::max(most, Quon36::relay_unacknowledged());
        }
    }
    std::size_t ended = 0;
    for (Raw_client& peer : peers) ended += peer.ended() ? 1 : 0;
    EXPECT_GE(ended, 1u) << "no peer lost its connection with " << most << " returns unacknowledged";
    EXPECT_LE(most, Quon36::c_max_unacknowledged_total + Quon36::c_unacknowledged_share + 2 * c_round);

    Raw_client good = Raw_client::connect(port, "good");
    ASSERT_TRUE(good.ok());
    expect_echoed(good);
}

class Accept_bound : public Library_test {};

// Every connection costs blocks (its notices, its headers): while half the block store is live, a
// storm of connections could take the rest, so none is accepted until memory comes back.
TEST_F(Accept_bound, NoConnectionIsAcceptedWhileHalfTheBlockStoreIsLive) {
    Echo stub;
    uint16_t port = start(stub, "crowded");
    ASSERT_NE(port, 0);
    std::size_t const half = (std::size_t(1) << Quon36::Ref_memory::c_index_bits) / 2;
    std::vector<Quon36::Token> held;
    held.reserve(half);
    while (Quon36::gp_memory->get_live_blocks() < half) {
        Quon36::Token t;
        ASSERT_EQ(t.alloc_header(), 0);
        held.push_back(t);
    }
    struct Give_back {
        std::vector<Quon36::Token>& tokens;
        void now() {
            for (Quon36::Token& t : tokens) t.free();
            tokens.clear();
        }
        ~Give_back() { now(); }
    } give_back{held};

    // The kernel completes the handshake; the stub answers the set-up block only once accepted.
    Raw_peer peer = Raw_peer::connect_to(port);
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.send_bytes(make_block("late", peer.local_port(), port)));
    EXPECT_FALSE(peer.read_block(Clock::now() + std::chrono::milliseconds(500))) << "accepted with half the store live";
    give_back.now();
    EXPECT_TRUE(peer.read_block()) << "never accepted once memory came back";
}

class Read_hold_deadlines : public Library_test {};

// Peers left unread wait because of the stub, not of themselves: their frames (heartbeats
// included) wait in their sockets, so neither the idle limit nor the deadline of the frame they
// are in ends them meanwhile, however long the hold lasts.
TEST_F(Read_hold_deadlines, PeersLeftUnreadOutliveTheIdleLimitAndTheirFramesDeadline) {
    constexpr int c_flooders = 4;
    Slow_command slow(true, false);
    uint16_t port = start(slow, "slow");
    ASSERT_NE(port, 0);
    Frame_fields f = command_fields(type::command_sync, 1);
    f.timeout = c_word_infinite;
    f.data = pattern(64);
    // Past the serial queues' low mark: the hold then lasts until the handler is let go.
    auto const flood = std::make_shared<std::vector<uint8_t> const>(
        frames(Quon36::c_serial_messages_high / c_flooders + 20000, f));
    std::vector<std::unique_ptr<Flooder>> flooders;
    for (int i = 0; i < c_flooders; ++i) {
        Raw_client link = Raw_client::connect(port, "flood-" + std::to_string(i));
        ASSERT_TRUE(link.ok());
        ASSERT_TRUE(link.send(command_fields(t_command_connect, 1)));
        auto linked = link.next();
        ASSERT_TRUE(linked);
        ASSERT_EQ(linked->type(), t_command_connect_return);
        flooders.push_back(std::make_unique<Flooder>(std::move(link), flood));
    }
    for (auto& fl : flooders) fl->start();
    ASSERT_TRUE(slow.entered.wait());
    ASSERT_TRUE(eventually([] {
        return Quon36::reads_held() && Quon36::gp_processor->qbuffers.waiting_messages() > Quon36::c_serial_messages_low;
    }, 3 * c_deadline)) << "the flood never met the hold";

    auto any_ended = [&] {
        return slow.lost.is_open() ||
               std::any_of(flooders.begin(), flooders.end(), [](auto const& fl) { return fl->ended(); });
    };
    // Two housekeeping passes past the limit.
    auto const held_for = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::nanoseconds(Quon36::SESSION_LIMIT_) + std::chrono::seconds(3));
    EXPECT_FALSE(eventually(any_ended, held_for)) << "a peer left unread was ended for it";
    slow.release.open();
    finalize_checked(std::chrono::seconds(10));
    for (auto& fl : flooders) fl->stop();
}

// An echo that tells when a proxy's connection has come and gone.
class Watched_echo : public Echo {
public:
    void on_connect(Address) override { connected.open(); }
    void on_disconnect(Address) override { disconnected.open(); }
    test_support::Gate connected, disconnected;
};

class Store_exhausted : public Library_test {};

// A connection's loss is reported while the table of accepted connections is locked (so it can
// never come before the connection's own report): its notice's block was taken when the
// connection was set up, so reporting it waits for no memory, even with every block of the store
// taken, reserve and all.
TEST_F(Store_exhausted, AConnectionLostWhileEveryBlockIsTakenIsStillReported) {
    Watched_echo stub;
    uint16_t port = start(stub, "exhausted");
    ASSERT_NE(port, 0);
    Raw_client peer = Raw_client::connect(port, "leaving");
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(stub.connected.wait());

    std::vector<Quon36::Token> held;
    struct Give_back {
        std::vector<Quon36::Token>& tokens;
        void now() {
            for (Quon36::Token& t : tokens) t.free();
            tokens.clear();
        }
        ~Give_back() { now(); }
    } give_back{held};
    held.reserve(std::size_t(1) << Quon36::Ref_memory::c_index_bits);
    for (;;) {
        Quon36::Token t;
        if (Quon36::eproc_alloc_header_reserved(&t) != 0) break;
        held.push_back(t);
    }
    ASSERT_GT(held.size(), std::size_t(Quon36::Ref_memory::c_ordinary_slots) / 2);

    peer.close();
    EXPECT_TRUE(stub.disconnected.wait()) << "the loss waited for memory";
    give_back.now();
    EXPECT_TRUE(stub.disconnected.wait()) << "the loss was never reported";
}

using Quon36::c_backlog_bytes;
using Quon36::c_control_headroom_messages;
using Quon36::c_max_backlog_total;
using Quon36::c_max_queued_bytes;
using Quon36::c_max_queued_messages;

INSTANTIATE_TEST_SUITE_P(
    Floods, Flood_bounds,
    ::testing::Values(
        // Bare returns the stub must acknowledge (each also draws a time-out notice): far more
        // acknowledgements than the bound and the socket buffers hold.
        Flood_case{"returns_to_acknowledge", 1, 16 * c_max_queued_messages, type::callback_return, 0,
                   c_max_queued_messages + c_control_headroom_messages + 4096, uint64_t(64) << 20},
        // Calls of 64 KiB whose echoes the callers never read: more than two connections' bounds
        // together would reach the process's budget.
        Flood_case{"calls_never_read", 6, 1024, type::call, c_max_reply, std::size_t(1) << 16,
                   c_max_backlog_total + c_max_queued_bytes + 6 * (c_backlog_bytes + 4 * (c_max_reply + 256)) +
                       (uint64_t(16) << 20)}),
    [](::testing::TestParamInfo<Flood_case> const& p) { return std::string(p.param.name); });

} // namespace
} // namespace stub_test
