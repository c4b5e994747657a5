// A frame stream into the whole library, running with its listeners and timer: either as a proxy
// connected to the library's stub (mode bit 0 clear), or as the stub the library's proxy is
// connected to (bit 0 set). Both sides carry endpoints of all eight kinds: call 1 (the stub
// echoes), signal 2, callback 3, signalback 4, event 5, datagram 6, command 7 (a history of 4
// values) and information 8 (a history of 4 data, one posted). The proxy has calls and signals
// of ids 1 and 2 in flight while the stream arrives, and its event, command and information
// endpoints linked, so that events, data, values and link ends of the stream meet real endpoints.
//
// Input: [mode][frame stream]. Mode bits 1-2: calls the proxy makes first, bits 3-4: signals. In
// the stream, a call or signal return (or error return) whose message number has its top bit set
// gets the number of one of those requests (the rest of the number picks which), so returns can
// meet the requests waiting for them.
//
// Checked: everything the library writes back answers something the stream sent (an answer, an
// acknowledgement or a cancel of the same id and number) or is the library's own traffic, and a
// request's echo carries its data; no request is answered more than once. When the stream is
// whole, it is followed by requests without a time limit that each endpoint answers in order,
// and then every request to the library whose time-out is a minute or more (so it cannot run out
// at the receiver) and that names an endpoint able to take it must be answered, by its return or
// its error return (a stub answers every id; a proxy ignores ids it has no endpoint for); and the
// proxy's linked event and information endpoints must be given, in order and unchanged, every
// event and datum of the stream sent while the link surely stands, nothing sent after its end,
// and nothing the stream did not send them. Each awaited request of the proxy ends with the first
// matching return of the stream, or with the connection's loss when there is none; and once the
// connection is gone the library comes back to rest with no connection record and no message
// block left live.
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "core/memory.h"
#include "fuzz/fuzz_proxy.h"
#include "src/Quon/INet_Relay/EPoll/relay.h"
#include "src/Quon/INet_Relay/EPoll/relay_internal.h"
#include "src/Quon/Quon_processor/processor.h"
#include "src/Quon/SDK/Proxy/_Proxy.h"

namespace {

using namespace fuzz_support;
using Quon36::Msg_role;

constexpr auto c_deadline = std::chrono::seconds(10);
constexpr unsigned short c_announce_port = 9871;
constexpr uint16_t c_call_id = 1;
constexpr uint16_t c_signal_id = 2;
constexpr uint16_t c_callback_id = 3;
constexpr uint16_t c_signalback_id = 4;
constexpr uint16_t c_event_id = 5;
constexpr uint16_t c_datagram_id = 6;
constexpr uint16_t c_command_id = 7;
constexpr uint16_t c_information_id = 8;
// A request with at least this budget cannot run out while an input runs: it must be answered.
constexpr double c_must_answer_budget = 60.0;
constexpr unsigned c_max_reply = 65536;
char const c_target[] = "library_stream";

[[noreturn]] void fail(char const* what) { fuzz_support::fail(c_target, what); }

class Echo_stub : public Quon36::Stub_call,
                  public Quon36::Stub_signal,
                  public Quon36::Stub_callback,
                  public Quon36::Stub_signalback,
                  public Quon36::Stub_event,
                  public Quon36::Stub_datagram,
                  public Quon36::Stub_command,
                  public Quon36::Stub_information {
public:
    Echo_stub()
        : Stub_call(c_call_id, c_max_reply),
          Stub_signal(c_signal_id),
          Stub_callback(c_callback_id),
          Stub_signalback(c_signalback_id),
          Stub_event(c_event_id),
          Stub_datagram(c_datagram_id),
          Stub_command(c_command_id),
          Stub_information(c_information_id) {}
    int on_call(Quon36::Address, void const* in, unsigned in_len, void* out, unsigned* out_len, double,
                double) override {
        unsigned n = in == nullptr ? 0 : std::min(in_len, *out_len);
        if (n != 0) std::memcpy(out, in, n);
        *out_len = n;
        return 0;
    }
};

class Fuzz_proxy : public Quon36::Proxy_call,
                   public Quon36::Proxy_signal,
                   public Quon36::Proxy_callback,
                   public Quon36::Proxy_signalback,
                   public Quon36::Proxy_event,
                   public Quon36::Proxy_datagram,
                   public Quon36::Proxy_command,
                   public Quon36::Proxy_information {
public:
    Fuzz_proxy()
        : Proxy_call(c_call_id),
          Proxy_signal(c_signal_id),
          Proxy_callback(c_callback_id, c_max_reply),
          Proxy_signalback(c_signalback_id),
          Proxy_event(c_event_id),
          Proxy_datagram(c_datagram_id),
          Proxy_command(c_command_id),
          Proxy_information(c_information_id) {}
    int on_callback(void const* in, unsigned in_len, void* out, unsigned* out_len, double, double) override {
        unsigned n = in == nullptr ? 0 : std::min(in_len, *out_len);
        if (n != 0) std::memcpy(out, in, n);
        *out_len = n;
        return 0;
    }
    void on_event(void const* data, unsigned len, double) override { note(&events, data, len); }
    void on_sync(Quon36::Sync_model, double, double, void const* data, unsigned len) override { note(&data_synced, data, len); }

    // What on_event and on_sync were given, in order; under `mutex`.
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> events, data_synced;

private:
    void note(std::vector<std::vector<uint8_t>>* list, void const* data, unsigned len) {
        auto const* p = static_cast<uint8_t const*>(data);
        std::lock_guard<std::mutex> lock(mutex);
        list->emplace_back(p, p + (p == nullptr ? 0 : len));
    }
};

using Library = Fuzz_library<Echo_stub, Fuzz_proxy>;

void start_library() {
    Library::start(c_target, 4, "", c_announce_port);
    Library::stub->Stub_command::set_history_size(4);
    Library::stub->Stub_information::set_history_size(4);
    static char const datum[] = "current datum";
    if (Library::stub->Stub_information::write(datum, sizeof datum) != 0) fail("the stub's datum was not posted");
}

struct Frame {
    uint8_t const* head;
    uint8_t const* data;
    uint32_t size;
    bool whole; // all its data is in the stream
};

// The frames as the relay reads them: it stops at a header it must refuse. `end`: where the last
// whole frame ends.
std::vector<Frame> frames_of(uint8_t const* p, std::size_t n, std::size_t* end = nullptr) {
    std::vector<Frame> out;
    std::size_t at = 0;
    if (end != nullptr) *end = 0;
    while (at + 20 <= n) {
        uint8_t const* h = p + at;
        uint32_t size = get32(h + 16);
        Msg_role role = Quon36::msg_family(static_cast<Quon36::EMsg>(h[1])).role;
        bool control = h[1] == 0 || role == Msg_role::return_ack;
        if (size > Quon36::c_max_message_size || (control && size != 0)) break;
        bool whole = n - at - 20 >= size;
        out.push_back(Frame{h, h + 20, whole ? size : 0, whole});
        if (!whole) break;
        at += 20 + size;
        if (end != nullptr) *end = at;
    }
    return out;
}

using Key = std::tuple<uint8_t, uint16_t, uint16_t>; // type, code, message number

// The requests each side takes: those a proxy sends to a stub, or a stub to a proxy.
bool is_request_to(bool proxy, uint8_t t) {
    if (proxy) return t == 16 || t == 21 || t == 24 || t == 31;
    return t == 32 || t == 40 || t == 48 || t == 56 || t == 64 || t == 72 || t == 80 || t == 88 || t == 96 ||
           t == 104 || t == 112 || t == 120;
}

// Frames the stub sends of its own accord: the ends of links it keeps, and its datum.
bool stub_sends_itself(uint8_t type, uint16_t code) {
    return (type == 68 && code == c_event_id) || (type == 84 && code == c_command_id) ||
           ((type == 99 || type == 115 || type == 101) && code == c_information_id);
}

// The answers (returns and error returns) in `bytes`, by the request they answer.
std::map<Key, int> answers_in(std::vector<uint8_t> const& bytes) {
    std::map<Key, int> out;
    for (std::size_t at = 0; at + 20 <= bytes.size() && bytes.size() - at - 20 >= get32(&bytes[at + 16]);
         at += 20 + get32(&bytes[at + 16])) {
        uint8_t const* h = &bytes[at];
        auto const& f = Quon36::msg_family(static_cast<Quon36::EMsg>(h[1]));
        if (f.role == Msg_role::return_ || f.role == Msg_role::error_return)
            ++out[Key{static_cast<uint8_t>(f.request), get16(h + 8), get16(h + 10)}];
    }
    return out;
}

// The requests to the library in `sent`: all of them, and those that must be answered.
void requests_in(std::vector<Frame> const& sent, bool library_is_proxy, std::map<Key, int>* all,
                 std::map<Key, int>* must) {
    for (Frame const& f : sent) {
        if (!f.whole || !is_request_to(library_is_proxy, f.head[1])) continue;
        Key k{f.head[1], get16(f.head + 8), get16(f.head + 10)};
        ++(*all)[k];
        Quon36::Packet_time budget;
        budget.set_word(get16(f.head + 4));
        // A proxy ignores requests for an id it has no endpoint of that kind for.
        uint16_t const code = get16(f.head + 8);
        bool const held = !library_is_proxy || (f.head[1] == 16 || f.head[1] == 24 ? code == c_callback_id
                                                                                      : code == c_signalback_id);
        if (must != nullptr && held && budget.get_time() >= c_must_answer_budget) ++(*must)[k];
    }
}

// False, with `missing` naming it, while a request of `sent` that must be answered is not
// answered in `bytes` (as many times as it was sent).
bool all_answered(std::vector<uint8_t> const& bytes, std::vector<Frame> const& sent, bool library_is_proxy,
                  Key* missing) {
    std::map<Key, int> all, must;
    requests_in(sent, library_is_proxy, &all, &must);
    std::map<Key, int> const got = answers_in(bytes);
    for (auto const& m : must) {
        auto found = got.find(m.first);
        if (found == got.end() || found->second < m.second) {
            *missing = m.first;
            return false;
        }
    }
    return true;
}

// Everything the library wrote back must answer what the stream sent, or be its own traffic
// (`own`: the requests it made); and no request is answered twice.
void check_answers(std::vector<uint8_t> const& bytes, std::vector<Frame> const& sent, bool library_is_proxy,
                   std::set<Key> const& own) {
    std::set<Key> keys;
    for (Frame const& f : sent) keys.insert(Key{f.head[1], get16(f.head + 8), get16(f.head + 10)});
    std::size_t at = 0;
    while (at + 20 <= bytes.size()) {
        uint8_t const* h = bytes.data() + at;
        uint32_t size = get32(h + 16);
        if (bytes.size() - at - 20 < size) fail("the library wrote a cut frame");
        uint8_t type = h[1];
        uint16_t code = get16(h + 8), num = get16(h + 10);
        auto const& f = Quon36::msg_family(static_cast<Quon36::EMsg>(type));
        bool ok = false;
        if (type == 0) {
            ok = size == 0; // heartbeat
        } else if (own.count(Key{type, code, num}) != 0) {
            ok = true;
        } else if (!library_is_proxy && stub_sends_itself(type, code)) {
            ok = true;
        } else if (f.role == Msg_role::return_ || f.role == Msg_role::error_return) {
            ok = keys.count(Key{static_cast<uint8_t>(f.request), code, num}) != 0;
        } else if (f.role == Msg_role::cancel) {
            ok = keys.count(Key{static_cast<uint8_t>(f.return_), code, num}) != 0 ||
                 own.count(Key{static_cast<uint8_t>(f.request), code, num}) != 0;
        } else if (f.role == Msg_role::return_ack) {
            ok = keys.count(Key{static_cast<uint8_t>(f.return_), code, num}) != 0;
        }
        if (!ok) {
            std::fprintf(stderr, "%s: type %u code %u number %u size %u\n", c_target, type, code, num, size);
            fail("the library wrote a frame that answers nothing the stream sent");
        }
        // Each side echoes a request's data: the stub's calls, the proxy's callbacks.
        bool const echoes = library_is_proxy ? ((type == 17 || type == 25) && code == c_callback_id)
                                             : ((type == 49 || type == 57) && code == c_call_id);
        if (echoes && get32(h + 12) == 0) {
            bool echoed = false;
            for (Frame const& s : sent) {
                if (s.head[1] != type - 1 || get16(s.head + 8) != code || get16(s.head + 10) != num) continue;
                uint32_t n = std::min(s.size, c_max_reply);
                echoed = echoed || (n == size && std::memcmp(s.data, h + 20, n) == 0);
            }
            if (!echoed) fail("a request's answer does not echo its data");
        }
        at += 20 + size;
    }
    std::map<Key, int> requested;
    requests_in(sent, library_is_proxy, &requested, nullptr);
    for (auto const& got : answers_in(bytes)) {
        if (!is_request_to(library_is_proxy, std::get<0>(got.first))) continue;
        if (got.second > requested[got.first]) {
            std::fprintf(stderr, "%s: type %u code %u number %u answered %d times\n", c_target, std::get<0>(got.first),
                         std::get<1>(got.first), std::get<2>(got.first), got.second);
            fail("a request was answered more than once");
        }
    }
}

// Waits for the library to come back to rest: no connection record and no extra block live.
void wait_for_rest(std::size_t live_before, Clock::time_point deadline) {
    if (!eventually([] { return Quon36::live_tcp_records() == 0; }, deadline)) fail("connection records left live");
    // The relay lets go of a handed-up message's name pin at its next look; look now rather than
    // wait for the housekeeping second.
    auto at_rest = [&] {
        Quon36::prune_pins();
        return Quon36::gp_memory->get_live_blocks() == live_before;
    };
    if (!eventually(at_rest, deadline)) {
        std::fprintf(stderr, "%s: %zu blocks live, %zu before\n", c_target, Quon36::gp_memory->get_live_blocks(),
                     live_before);
        fail("message blocks left live after the input");
    }
}

void run_as_proxy(uint8_t const* stream, std::size_t n, Clock::time_point deadline) {
    int fd = connect_to(Library::stub_port, deadline);
    if (fd < 0) fail("cannot connect to the stub");
    static uint8_t const id[] = "fuzz-proxy";
    std::vector<uint8_t> block = make_block(id, sizeof id, local_port(fd), Library::stub_port);
    Inbound in;
    if (!send_all(fd, block.data(), block.size(), &in, deadline, c_target)) fail("the stub closed during set-up");
    if (!in.read_until(fd, c_block, deadline)) fail("no set-up block from the stub");
    in.bytes.erase(in.bytes.begin(), in.bytes.begin() + c_block);

    std::size_t end = 0;
    std::vector<Frame> sent = frames_of(stream, n, &end);
    send_all(fd, stream, n, &in, deadline, c_target);
    // A stream of whole frames is followed by a call and a signal without a time limit: once both
    // are answered, every call and signal before them has been answered too (each endpoint runs
    // its messages in order). A refusal for a full pipe is tried again.
    std::deque<std::vector<uint8_t>> barriers;
    if (end == n) {
        static uint16_t next = 0;
        for (bool done = false; !done;) {
            if (Clock::now() >= deadline) fail("the stub did not answer after the stream");
            uint16_t const num = static_cast<uint16_t>(0xB000 | (next++ & 0x0FFF));
            std::array<uint8_t, 20> const call = make_head(48, 0, 0xFFFF, c_call_id, num, 0, 0);
            std::array<uint8_t, 20> const signal = make_head(32, 0, 0xFFFF, c_signal_id, num, 0, 0);
            barriers.emplace_back(call.begin(), call.end());
            barriers.back().insert(barriers.back().end(), signal.begin(), signal.end());
            uint8_t* b = barriers.back().data();
            sent.push_back(Frame{b, b + 20, 0, true});
            sent.push_back(Frame{b + 20, b + 40, 0, true});
            if (!send_all(fd, b, 40, &in, deadline, c_target)) fail("the stub ended a connection of whole frames");
            uint8_t call_answer = 0, signal_answer = 0;
            for (std::size_t at = 0; call_answer == 0 || signal_answer == 0;) {
                while (at + 20 <= in.bytes.size() && in.bytes.size() - at - 20 >= get32(&in.bytes[at + 16])) {
                    uint8_t const* h = &in.bytes[at];
                    bool mine = get16(h + 10) == num;
                    if (mine && get16(h + 8) == c_call_id && (h[1] == 49 || h[1] == 50)) call_answer = h[1];
                    if (mine && get16(h + 8) == c_signal_id && (h[1] == 33 || h[1] == 34)) signal_answer = h[1];
                    at += 20 + get32(h + 16);
                }
                if (call_answer != 0 && signal_answer != 0) break;
                if (!in.read_until(fd, in.bytes.size() + 1, deadline)) fail("the stub did not answer after the stream");
            }
            done = call_answer == 49 && signal_answer == 33;
            if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The link endpoints run on queues of their own: wait for every request's answer.
        for (Key missing; !all_answered(in.bytes, sent, false, &missing);) {
            if (!in.read_until(fd, in.bytes.size() + 1, deadline)) {
                std::fprintf(stderr, "%s: type %u code %u number %u\n", c_target, std::get<0>(missing),
                             std::get<1>(missing), std::get<2>(missing));
                fail("a request to the stub was not answered");
            }
        }
    }
    ::shutdown(fd, SHUT_WR);
    if (!in.read_to_end(fd, deadline)) fail("the stub did not end the connection after the stream ended");
    ::close(fd);
    check_answers(in.bytes, sent, false, {});
}

// Data a linked proxy endpoint must or may be given, in order: frames of `type` for `id` while
// the link surely stands, until an `end` that cannot run out (its budget is long) ends it. After
// an end that may be dropped, or a frame in `uncertain` (a stray link answer, an end of the other
// mode), the link may or may not stand: what follows may come, and so may frames of `other`.
struct Delivery {
    std::vector<uint8_t> data;
    bool must;
};

std::vector<Delivery> deliveries(std::vector<Frame> const& frames, uint8_t type, uint8_t other, uint16_t id, uint8_t end,
                                 std::set<uint8_t> const& uncertain) {
    enum class Link { no, maybe, yes } link = Link::yes;
    std::vector<Delivery> out;
    for (Frame const& f : frames) {
        if (!f.whole || get16(f.head + 8) != id) continue;
        Quon36::Packet_time budget;
        budget.set_word(get16(f.head + 4));
        bool const lasting = budget.get_time() >= c_must_answer_budget;
        uint8_t const t = f.head[1];
        std::vector<uint8_t> data(f.data, f.data + f.size);
        if (t == type && link != Link::no) out.push_back(Delivery{std::move(data), link == Link::yes && lasting});
        else if (t == other && link == Link::maybe) out.push_back(Delivery{std::move(data), false});
        if (t == end && link != Link::no) link = link == Link::yes && lasting ? Link::no : Link::maybe;
        if (uncertain.count(t) != 0) link = Link::maybe;
    }
    return out;
}

// What an endpoint was given is some of `want`, in order, with nothing that must come left out
// before the last thing given; `complete`: nor after it.
bool delivered_in_order(std::vector<std::vector<uint8_t>> const& got, std::vector<Delivery> const& want, bool complete,
                        char const* what) {
    std::size_t j = 0;
    for (auto const& g : got) {
        while (j < want.size() && want[j].data != g) {
            if (want[j].must) {
                std::fprintf(stderr, "%s: %s\n", c_target, what);
                fail("a linked endpoint missed data it must be given, or got them out of order");
            }
            ++j;
        }
        if (j == want.size()) {
            std::fprintf(stderr, "%s: %s\n", c_target, what);
            fail("a linked endpoint was given data the stream did not send it");
        }
        ++j;
    }
    for (; complete && j < want.size(); ++j)
        if (want[j].must) return false;
    return true;
}

// The numbers of the requests of each type the proxy sent, read off the raw stub's connection
// until `want` of each type are in.
std::map<uint8_t, std::vector<uint16_t>> read_requests(int fd, Inbound* in, std::map<uint8_t, std::size_t> const& want,
                                                       Clock::time_point deadline) {
    for (;;) {
        std::map<uint8_t, std::vector<uint16_t>> seen;
        for (std::size_t at = 0; at + 20 <= in->bytes.size() && in->bytes.size() - at - 20 >= get32(&in->bytes[at + 16]);
             at += 20 + get32(&in->bytes[at + 16]))
            seen[in->bytes[at + 1]].push_back(get16(&in->bytes[at + 10]));
        bool enough = true;
        for (auto const& w : want) enough = enough && seen[w.first].size() >= w.second;
        if (enough) return seen;
        if (!in->read_until(fd, in->bytes.size() + 1, deadline)) fail("the proxy's requests did not arrive");
    }
}

void run_as_stub(uint8_t mode, uint8_t const* input, std::size_t n, Clock::time_point deadline) {
    // Connections the listener still holds from an earlier input are not this one's.
    std::string url = "fuzz-user@127.0.0.1:" + std::to_string(Library::raw_stub_port);
    int fd = connect_proxy_now(c_target, Library::proxy, url, Quon36::Address(loopback(), Library::raw_stub_port), Library::listener,
                               deadline);
    Inbound in;
    if (!in.read_until(fd, c_block, deadline)) fail("no set-up block from the proxy");
    in.bytes.erase(in.bytes.begin(), in.bytes.begin() + c_block);
    static uint8_t const id[] = "fuzz-stub";
    std::vector<uint8_t> block = make_block(id, sizeof id, Library::raw_stub_port, 0x4321);
    if (!send_all(fd, block.data(), block.size(), &in, deadline, c_target)) fail("the proxy closed during set-up");
    if (!eventually([] { return Library::proxy->is_connected(); }, deadline)) fail("the proxy did not come up");

    // The proxy's event, command and information (TCP) endpoints are linked first.
    std::set<Key> own;
    {
        Quon36::Promise* links[3] = {Library::proxy->Proxy_event::async_link(30.0), Library::proxy->Proxy_command::async_link(30.0),
                                     Library::proxy->Proxy_information::async_link(true, 30.0)};
        uint8_t const types[3] = {64, 80, 96};
        uint16_t const ids[3] = {c_event_id, c_command_id, c_information_id};
        auto asked = read_requests(fd, &in, {{64, 1}, {80, 1}, {96, 1}}, deadline);
        for (int i = 0; i < 3; ++i) {
            uint16_t num = asked[types[i]].front();
            own.insert(Key{types[i], ids[i], num});
            std::array<uint8_t, 20> const ret = make_head(static_cast<uint8_t>(types[i] + 1), 0, 0xFFFF, ids[i], num, 0, 0);
            if (!send_all(fd, ret.data(), ret.size(), &in, deadline, c_target)) fail("the proxy closed while linking");
        }
        int linked = Library::proxy->Proxy_event::await_link_return(links[0], nullptr);
        linked |= Library::proxy->Proxy_command::await_link_return(links[1], nullptr);
        linked |= Library::proxy->Proxy_information::await_link_return(links[2], nullptr);
        if (linked != 0) fail("the proxy's endpoints were not linked");
    }

    std::size_t const calls = (mode >> 1) & 3, signals = (mode >> 3) & 3;
    std::vector<Quon36::Promise*> call_promises, signal_promises;
    static uint8_t const ask[] = "fuzz request";
    for (std::size_t i = 0; i < calls; ++i) call_promises.push_back(Library::proxy->async_call(ask, sizeof ask, 30.0));
    for (std::size_t i = 0; i < signals; ++i) signal_promises.push_back(Library::proxy->async_signal(ask, sizeof ask, 30.0));
    auto asked = read_requests(fd, &in, {{48, calls}, {32, signals}}, deadline);
    std::vector<uint16_t> const call_nums = asked[48], signal_nums = asked[32];

    // Returns name the waiting requests where the stream asks for it.
    std::vector<uint8_t> stream(input, input + n);
    std::vector<Frame> frames = frames_of(stream.data(), stream.size());
    for (Frame const& f : frames) {
        auto* h = const_cast<uint8_t*>(f.head);
        uint16_t num = get16(h + 10);
        if (!(num & 0x8000)) continue;
        bool to_call = h[1] == 49 || h[1] == 50, to_signal = h[1] == 33 || h[1] == 34;
        if (to_call && !call_nums.empty()) put16(h + 10, call_nums[(num & 0x7FFF) % call_nums.size()]);
        if (to_signal && !signal_nums.empty()) put16(h + 10, signal_nums[(num & 0x7FFF) % signal_nums.size()]);
    }

    {
        std::lock_guard<std::mutex> lock(Library::proxy->mutex);
        Library::proxy->events.clear();
        Library::proxy->data_synced.clear();
    }
    std::size_t end = 0;
    frames_of(stream.data(), stream.size(), &end);
    bool const whole = send_all(fd, stream.data(), stream.size(), &in, deadline, c_target) && end == stream.size();
    std::vector<Delivery> const events = deliveries(frames, 69, 0, c_event_id, 68, {73, 74});
    std::vector<Delivery> const data = deliveries(frames, 101, 118, c_information_id, 99, {105, 106, 115, 121, 122});
    std::deque<std::array<uint8_t, 20>> barriers;
    if (whole) {
        // A callback and a signalback without a time limit: once both are answered, the requests
        // of the stream to those endpoints have been answered too. Then the rest of what the
        // stream asked for, and what the linked endpoints must be given.
        static uint16_t next = 0;
        for (bool done = false; !done;) {
            if (Clock::now() >= deadline) fail("the proxy did not answer after the stream");
            uint16_t const num = static_cast<uint16_t>(0xB000 | (next++ & 0x0FFF));
            barriers.push_back(make_head(16, 0, 0xFFFF, c_callback_id, num, 0, 0));
            barriers.push_back(make_head(21, 0, 0xFFFF, c_signalback_id, num, 0, 0));
            for (std::size_t i = barriers.size() - 2; i < barriers.size(); ++i) {
                uint8_t const* b = barriers[i].data();
                frames.push_back(Frame{b, b + 20, 0, true});
                if (!send_all(fd, b, 20, &in, deadline, c_target)) fail("the proxy ended a link of whole frames");
            }
            uint8_t callback_answer = 0, signalback_answer = 0;
            for (std::size_t at = 0; callback_answer == 0 || signalback_answer == 0;) {
                uint8_t const* h = nullptr;
                while (at + 20 <= in.bytes.size() && in.bytes.size() - at - 20 >= get32(&in.bytes[at + 16])) {
                    h = &in.bytes[at];
                    bool mine = get16(h + 10) == num;
                    if (mine && get16(h + 8) == c_callback_id && (h[1] == 17 || h[1] == 18)) callback_answer = h[1];
                    if (mine && get16(h + 8) == c_signalback_id && (h[1] == 22 || h[1] == 23)) signalback_answer = h[1];
                    at += 20 + get32(h + 16);
                }
                if (callback_answer != 0 && signalback_answer != 0) break;
                if (!in.read_until(fd, in.bytes.size() + 1, deadline)) fail("the proxy did not answer after the stream");
            }
            done = callback_answer == 17 && signalback_answer == 22;
            if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (Key missing; !all_answered(in.bytes, frames, true, &missing);) {
            if (!in.read_until(fd, in.bytes.size() + 1, deadline)) {
                std::fprintf(stderr, "%s: type %u code %u number %u\n", c_target, std::get<0>(missing),
                             std::get<1>(missing), std::get<2>(missing));
                fail("a request to the proxy was not answered");
            }
        }
        auto given = [&] {
            std::lock_guard<std::mutex> lock(Library::proxy->mutex);
            return delivered_in_order(Library::proxy->events, events, true, "events") &&
                   delivered_in_order(Library::proxy->data_synced, data, true, "information data");
        };
        if (!eventually(given, deadline)) fail("a linked endpoint was not given what the stream sent it");
    }
    // The end of the stream ends the link: every request not answered by then ends with the loss.
    ::shutdown(fd, SHUT_WR);

    auto first_return = [&](uint8_t request, uint16_t code, uint16_t num) -> Frame const* {
        for (Frame const& f : frames) {
            if (!f.whole || get16(f.head + 8) != code || get16(f.head + 10) != num) continue;
            uint8_t t = f.head[1];
            if ((request == 48 && (t == 49 || t == 50)) || (request == 32 && (t == 33 || t == 34))) return &f;
        }
        return nullptr;
    };
    std::vector<uint8_t> buf(1u << 20);
    for (std::size_t i = 0; i < call_promises.size(); ++i) {
        unsigned len = static_cast<unsigned>(buf.size());
        int result = Library::proxy->Proxy_call::await_return(call_promises[i], buf.data(), &len, nullptr);
        Frame const* r = i < call_nums.size() ? first_return(48, c_call_id, call_nums[i]) : nullptr;
        int want = r == nullptr ? Quon36::QUON_ERR_DISCONNECTED_TCP_ : static_cast<int>(get32(r->head + 12));
        if (r != nullptr && r->head[1] == 49 && r->size > buf.size()) want = Quon36::QUON_ERR_BOUNDOUT_BUFFER_;
        if (result != want) {
            std::fprintf(stderr, "%s: call %zu ended with %d, expected %d\n", c_target, i, result, want);
            fail("an awaited call did not end with its return");
        }
        if (r != nullptr && r->head[1] == 49 && result == want && want != Quon36::QUON_ERR_BOUNDOUT_BUFFER_ &&
            (len != r->size || std::memcmp(buf.data(), r->data, r->size) != 0))
            fail("an awaited call's reply differs from its return");
    }
    for (std::size_t i = 0; i < signal_promises.size(); ++i) {
        int result = Library::proxy->Proxy_signal::await_return(signal_promises[i], nullptr);
        Frame const* r = i < signal_nums.size() ? first_return(32, c_signal_id, signal_nums[i]) : nullptr;
        int want = r == nullptr ? Quon36::QUON_ERR_DISCONNECTED_TCP_ : static_cast<int>(get32(r->head + 12));
        if (result != want) {
            std::fprintf(stderr, "%s: signal %zu ended with %d, expected %d\n", c_target, i, result, want);
            fail("an awaited signal did not end with its return");
        }
    }

    if (!in.read_to_end(fd, deadline)) fail("the proxy's side did not end the connection");
    ::close(fd);
    Library::proxy->stop();
    // A teardown a listener took on after the loss may still be under way.
    if (!eventually([] { return !Library::proxy->core->is_created(); }, deadline)) fail("the stopped proxy was not torn down");
    for (uint16_t num : call_nums) own.insert(Key{48, c_call_id, num});
    for (uint16_t num : signal_nums) own.insert(Key{32, c_signal_id, num});
    check_answers(in.bytes, frames, true, own);
    std::lock_guard<std::mutex> lock(Library::proxy->mutex);
    delivered_in_order(Library::proxy->events, events, false, "events");
    delivered_in_order(Library::proxy->data_synced, data, false, "information data");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
    static bool const started = (start_library(), true);
    (void)started;
    if (size < 1) return 0;
    auto const deadline = Clock::now() + c_deadline;
    std::size_t const live_before = Quon36::gp_memory->get_live_blocks();
    if (data[0] & 1) {
        run_as_stub(data[0], data + 1, size - 1, deadline);
    } else {
        run_as_proxy(data + 1, size - 1, deadline);
    }
    wait_for_rest(live_before, deadline);
    return 0;
}
