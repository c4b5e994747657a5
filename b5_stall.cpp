// 5,000 raw connections that stall mid-frame, never send a set-up block, or send requests with
// large replies and never read, while a good proxy makes awaited calls on its own connection.
#include "common.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <algorithm>
#include <fstream>

// Both helpers store little-endian, so put16(p, 0x1234) writes 0x34 then 0x12.
static void put16(uint8_t* p, unsigned v) { p[0] = v & 0xFF; p[1] = (v >> 8) & 0xFF; }
static void put32(uint8_t* p, unsigned v) { for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xFF; }
// 1024 zero bytes with text at offsets 0 and 892, then this connection's own port and the stub's
// port in the last four bytes.
static std::vector<uint8_t> setup_block(uint16_t from, uint16_t to) {
    std::vector<uint8_t> b(1024, 0);
    std::memcpy(b.data(), "raw stall peer", 15);
    std::memcpy(b.data() + 892, "stall", 5);
    put16(&b[1020], from);
    put16(&b[1022], to);
    return b;
}
// A 20-byte header that announces `size` data bytes after it; the caller decides how many actually
// follow.
static std::vector<uint8_t> call_head(uint16_t gate, uint16_t msg, unsigned size) {
    std::vector<uint8_t> h(20, 0);
    h[0] = 2;
    h[1] = 48; // call
    put16(&h[2], gate);
    put16(&h[4], 0xA023); // 10 s
    put16(&h[8], 1);
    put16(&h[10], msg);
    put32(&h[16], size);
    return h;
}
// Reads /proc/self/status word by word, skipping the rest of any line whose key is not VmRSS:; 0
// when the key never appears.
static long rss_kb() {
    std::ifstream f("/proc/self/status");
    std::string k;
    long v = 0;
    while (f >> k) {
        if (k == "VmRSS:") { f >> v; return v; }
        std::getline(f, k);
    }
    return 0;
}

int main(int argc, char** argv) {
    // With the defaults, 4000 + 900 + 100 = 5000 raw connections.
    int n_mid = argc > 1 ? std::atoi(argv[1]) : 4000;
    int n_silent = argc > 2 ? std::atoi(argv[2]) : 900;
    int n_noread = argc > 3 ? std::atoi(argv[3]) : 100;
    int big_per = argc > 4 ? std::atoi(argv[4]) : 50;
    // Raises the soft descriptor limit to the hard one, since thousands of sockets live in this
    // one process.
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    initialize();
    Stub stub;
    Fn_call call(1, 65536, stub);
    call.fn = [](Address, void const* in, unsigned n, void* out, unsigned* on) {
        // Data starting with 'G' is answered with all *on bytes of 'r', a large reply; anything
        // else is echoed back.
        if (n && static_cast<char const*>(in)[0] == 'G') { std::memset(out, 'r', *on); return 0; } // 64 KiB
        std::memcpy(out, in, n);
        *on = n;
        return 0;
    };
    unsigned short port = 0;
    stub.start("stall", &port);
    Proxy good;
    Proxy_call gc(1, good);
    good.start(url_of("127.0.0.2", port).c_str());
    if (!wait_until([&] { return good.is_connected(); }, 10)) { FAULT("good proxy not connected"); return 1; }
    long rss0 = rss_kb();

    std::atomic<bool> stop{false};
    std::vector<double> lat;
    std::atomic<int> bad{0};
    // `lat` is written only by this thread and read only after join.
    std::thread caller([&] {
        unsigned v = 0;
        while (!stop) {
            unsigned b = 0, len = sizeof b;
            double el;
            auto t = Clock::now();
            int e = gc.await_return(gc.async_call(&v, sizeof v, 5), &b, &len, &el);
            lat.push_back(secs_since(t));
            // `bad` counts every failure, but only the first five are printed.
            if (e != 0 || b != v) { if (bad++ < 5) NOTE("good call %u: %s (got %u)", v, get_err_str(e), b); }
            ++v;
            std::this_thread::sleep_for(1ms);
        }
    });
    std::vector<int> fds;
    auto t_conn = Clock::now();
    int failed = 0;
    // Indices decide the kind: the first n_mid stall mid-frame, the next n_silent stay silent, the
    // rest never read.
    for (int i = 0; i < n_mid + n_silent + n_noread; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(0x7F030000u | (unsigned(i / 250) << 8) | unsigned(i % 250 + 1));
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        // A small receive buffer fills quickly with unread replies, so the stub's sends to that
        // peer back up.
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        // A failed connect still uses up its index, so its kind simply has one connection fewer.
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) { ++failed; close(fd); continue; }
        fds.push_back(fd);
        sockaddr_in me{};
        socklen_t ml = sizeof me;
        getsockname(fd, reinterpret_cast<sockaddr*>(&me), &ml);
        uint16_t lp = ntohs(me.sin_port);
        if (i < n_mid) {
            auto b = setup_block(lp, port);
            send(fd, b.data(), b.size(), MSG_NOSIGNAL);
            // The header promises 1000 data bytes but only 10 follow, leaving the frame
            // incomplete.
            auto h = call_head(lp, 1, 1000);
            h.insert(h.end(), 10, 'm');
            send(fd, h.data(), h.size(), MSG_NOSIGNAL);
        } else if (i < n_mid + n_silent) {
            // nothing at all
        } else {
            auto b = setup_block(lp, port);
            send(fd, b.data(), b.size(), MSG_NOSIGNAL);
            // big_per one-byte 'G' calls, message numbers 1..big_per, each drawing a large reply
            // that is never read.
            for (int k = 0; k < big_per; ++k) {
                auto h = call_head(lp, static_cast<uint16_t>(k + 1), 1);
                h.push_back('G');
                send(fd, h.data(), h.size(), MSG_NOSIGNAL);
            }
        }
    }
    NOTE("%zu raw connections made in %.2fs (%d failed), rss %ld -> %ld KiB", fds.size(), secs_since(t_conn), failed,
         rss0, rss_kb());
    // The stalls are held for argv[5] seconds, 10 by default.
    std::this_thread::sleep_for(std::chrono::seconds(argc > 5 ? std::atoi(argv[5]) : 10));
    long rss1 = rss_kb();
    stop = true;
    caller.join();
    std::vector<double> s = lat;
    std::sort(s.begin(), s.end());
    // Index p·n clamped to the last element, in ms: n = 1000, p = 0.99 picks s[990]; q(1.0) is the
    // maximum.
    auto q = [&](double p) { return s.empty() ? 0 : s[std::min(s.size() - 1, size_t(p * s.size()))] * 1e3; };
    NOTE("good proxy: %zu calls, %d bad, p50 %.2f ms p99 %.2f ms max %.2f ms; rss with stalls %ld KiB", s.size(),
         bad.load(), q(0.5), q(0.99), q(1.0), rss1);
    if (bad) FAULT("good proxy had %d failed calls", bad.load());
    if (q(0.99) > 200) FAULT("good proxy starved: p99 %.0f ms", q(0.99));
    auto tc = Clock::now();
    // Closing every raw connection first lets the next call show the good proxy recovers.
    for (int fd : fds) close(fd);
    // The good proxy still works once they are gone.
    unsigned b = 0, len = sizeof b, v = 4242;
    double el;
    int e = gc.await_return(gc.async_call(&v, sizeof v, 5), &b, &len, &el);
    if (e != 0 || b != v) FAULT("after closing: %s", get_err_str(e));
    NOTE("closed in %.2fs; rss %ld KiB", secs_since(tc), rss_kb());
    auto tf = Clock::now();
    finalize();
    NOTE("finalize %.3fs, fds %d threads %d", secs_since(tf), fds_now(), threads_now());
    NOTE(g_faults ? "RESULT: %d faults" : "RESULT: ok%d", g_faults);
    // The exit status is 1 when any fault was recorded.
    return g_faults != 0;
}
