// The relay under many threads: resets racing sends, many senders on one link, a stalled peer
// beside a busy one, and links ended while other threads still send to them.
#include "tests/INet_Relay/EPoll/relay_support.h"

#include <map>
#include <set>

namespace {

using namespace relay_test;
using namespace Quon36;

class Relay_concurrency : public Links_test {};

// Each connection is reset while the relay is in the middle of a large send: whichever of the
// receive and send sides sees it first, each connection is torn down and reported once.
TEST_F(Relay_concurrency, ResetsDuringSendsOnManyConnections) {
    constexpr int c_per_side = 6;
    links_.resize(2 * c_per_side);
    for (int i = 0; i < 2 * c_per_side; ++i)
        ASSERT_TRUE(open_link(i < c_per_side ? Side::accepted : Side::outgoing, &links_[i], 4096)) << i;

    std::vector<std::thread> threads;
    for (int i = 0; i < 2 * c_per_side; ++i) {
        threads.emplace_back([this, i] {
            Link& l = links_[i];
            uint8_t request = l.side == Side::accepted ? type::callback : type::call;
            EXPECT_EQ(l.send(l.draft(type::event, 1, std::vector<uint8_t>(4u << 20, 7))), 0);
            EXPECT_EQ(l.send(l.draft(request, static_cast<uint16_t>(100 + i), pattern(8))), 0);
            std::vector<uint8_t> some(20 + 5000);
            EXPECT_TRUE(l.peer.read_exact(some.data(), some.size(), Clock::now() + c_deadline));
            l.peer.reset();
        });
    }
    for (auto& t : threads) t.join();
    for (Link& l : links_)
        EXPECT_TRUE(g_inbox.wait_count(notice_from(l.lost_code(), l.far.port), 1)) << side_name(l.side) << " " << l.far.port;
    stop_relay();
    for (int i = 0; i < 2 * c_per_side; ++i) {
        Link& l = links_[i];
        uint8_t request = l.side == Side::accepted ? type::callback : type::call;
        EXPECT_EQ(g_inbox.count(notice_from(l.lost_code(), l.far.port)), 1u) << i;
        EXPECT_LE(g_inbox.count(message(error_return_of(request), static_cast<uint16_t>(100 + i))), 1u) << i;
    }
}

// Several threads queue on one link of each side while the peers answer returns, send their own
// frames, and the timer adds heartbeats: every frame arrives whole, once, and in each sender's order.
TEST_F(Relay_concurrency, ManySendersOnOneLink) {
    constexpr int c_senders = 6;
    constexpr int c_per_sender = 2000;
    constexpr int c_from_peer = 1000;
    links_.resize(2);
    ASSERT_TRUE(open_link(Side::accepted, &links_[0]));
    ASSERT_TRUE(open_link(Side::outgoing, &links_[1]));
    std::mutex write_lock[2];
    std::atomic<bool> done{false};

    std::vector<std::thread> threads;
    for (int k = 0; k < 2; ++k) {
        Link& l = links_[k];
        // Sender 0 sends returns that the peer acknowledges; the others plain messages.
        uint8_t const ret = Link::acked_returns(Link::other(l.side))[2].first;
        uint8_t const ack = Link::acked_returns(Link::other(l.side))[2].second;
        for (int s = 0; s < c_senders; ++s) {
            threads.emplace_back([&l, s, ret] {
                for (int n = 0; n < c_per_sender; ++n) {
                    Message_fields m = l.draft(s == 0 ? ret : type::event, static_cast<uint16_t>(n),
                                            pattern(static_cast<std::size_t>((n * 37) % 300), static_cast<uint32_t>(s * 1000 + n)));
                    m.code = static_cast<uint16_t>(s);
                    EXPECT_EQ(l.send(m), 0);
                }
            });
        }
        // The peer's reader: checks every frame and acknowledges the returns.
        threads.emplace_back([&l, &write_lock, k, ret, ack] {
            std::map<uint16_t, int> next;
            for (int got = 0; got < c_senders * c_per_sender; ++got) {
                auto f = l.peer.read_frame(true, Clock::now() + c_deadline);
                if (!f) {
                    ADD_FAILURE() << side_name(l.side) << ": frame " << got << " missing";
                    return;
                }
                uint16_t s = f->code();
                EXPECT_EQ(f->msg_num(), next[s]) << side_name(l.side) << " sender " << s;
                next[s] = static_cast<uint16_t>(f->msg_num() + 1);
                EXPECT_EQ(f->type(), s == 0 ? ret : type::event);
                EXPECT_TRUE(f->data == pattern(static_cast<std::size_t>((f->msg_num() * 37) % 300),
                                               static_cast<uint32_t>(s * 1000 + f->msg_num())))
                    << "data of sender " << s << " msg " << f->msg_num();
                if (f->type() == ret) {
                    Frame reply;
                    reply.head = f->head;
                    reply.head[1] = ack;
                    put32(&reply.head[16], 0);
                    std::lock_guard<std::mutex> lock(write_lock[k]);
                    EXPECT_TRUE(l.peer.send_frame(reply));
                }
            }
        });
        // The peer's writer.
        threads.emplace_back([&l, &write_lock, k] {
            for (int n = 0; n < c_from_peer; ++n) {
                Frame_fields f;
                f.type = type::command_sync;
                f.msg_num = static_cast<uint16_t>(n);
                f.data = pattern(static_cast<std::size_t>(n % 50), static_cast<uint32_t>(n));
                std::lock_guard<std::mutex> lock(write_lock[k]);
                EXPECT_TRUE(l.peer.send_frame(make_frame(f)));
            }
        });
    }
    std::thread timer([&done] {
        while (!done.load()) {
            housekeeping(now_ns());
            std::this_thread::sleep_for(5ms);
        }
    });
    for (auto& t : threads) t.join();
    done = true;
    timer.join();

    for (Link& l : links_) {
        EXPECT_TRUE(g_inbox.wait_count([&l](Received const& r) { return r.type() == type::command_sync && l.is_from(r); },
                                       c_from_peer))
            << side_name(l.side);
    }
    for (Link& l : links_) {
        auto got = g_inbox.all([&l](Received const& r) { return r.type() == type::command_sync && l.is_from(r); });
        ASSERT_EQ(got.size(), static_cast<std::size_t>(c_from_peer)) << side_name(l.side);
        for (int n = 0; n < c_from_peer; ++n) {
            EXPECT_EQ(got[n].msg_num(), n);
            EXPECT_EQ(got[n].data, pattern(static_cast<std::size_t>(n % 50), static_cast<uint32_t>(n)));
        }
    }
    // Every return was acknowledged (the barrier follows the last acknowledgement in each stream),
    // so the idle drop bounces none.
    for (Link& l : links_) ASSERT_TRUE(receive_barrier(l));
    housekeeping(now_ns() + c_past_limit);
    for (Link& l : links_) EXPECT_TRUE(g_inbox.wait_count(notice_from(l.lost_code(), l.far.port), 1));
    stop_relay();
    for (Link& l : links_)
        EXPECT_EQ(g_inbox.count(of_type(cancel_of(Link::acked_returns(Link::other(l.side))[2].first))), 0u);
}

// The processor answers requests from inside send_sdk, on the relay's own thread.
void answer_requests(Received const& r) {
    uint8_t answer;
    if (r.type() == type::call) {
        answer = type::call_return;
    } else if (r.type() == type::callback) {
        answer = type::callback_return;
    } else {
        return;
    }
    Message_fields s;
    s.type = answer;
    s.msg_num = r.msg_num();
    s.code = r.code();
    s.data = r.data;
    s.src = r.dst;
    s.dst = r.src;
    Token t = make_message(s);
    Packet* p = t.get_header_packet();
    int rc = r.gate_port() != 0 ? send_tcp_server(r.src, t, p) : send_tcp_client(r.src, t, p);
    EXPECT_EQ(rc, 0);
    if (rc != 0) t.free();
}

// A peer that never reads holds 16 MB of queue; beside it another connection completes 100 round
// trips, the timer and application threads never wait on the stalled one, and stop_inet returns.
class Stalled_peer : public Relay_concurrency, public ::testing::WithParamInterface<Side> {};

TEST_P(Stalled_peer, DoesNotHoldUpOtherConnectionsOrTheStop) {
    Side const side = GetParam();
    links_.resize(2);
    ASSERT_TRUE(open_link(side, &links_[0], 4096));
    ASSERT_TRUE(open_link(side, &links_[1]));
    Link& stalled = links_[0];
    Link& busy = links_[1];
    g_inbox.set_hook(&answer_requests);

    ASSERT_EQ(stalled.send(stalled.draft(type::event, 1, std::vector<uint8_t>(16u << 20, 9))), 0);
    std::atomic<bool> done{false};
    // Application and timer threads keep queueing on the stalled connection.
    std::thread app([&] {
        for (uint16_t n = 2; !done.load(); ++n) {
            within_deadline("send to a stalled peer", [&] { EXPECT_EQ(stalled.send(stalled.draft(type::event, n, pattern(100))), 0); }, std::chrono::seconds(10));
            std::this_thread::sleep_for(5ms);
        }
    });
    std::thread timer([&] {
        while (!done.load()) {
            within_deadline("housekeeping", [] { housekeeping(now_ns()); }, std::chrono::seconds(10));
            std::this_thread::sleep_for(5ms);
        }
    });

    uint8_t const request = side == Side::accepted ? type::call : type::callback;
    uint8_t const answer = side == Side::accepted ? type::call_return : type::callback_return;
    uint8_t const ack = side == Side::accepted ? type::call_return_ack : type::callback_return_ack;
    for (uint16_t n = 0; n < 100; ++n) {
        Frame_fields f;
        f.type = request;
        f.msg_num = n;
        f.data = pattern(n, n);
        ASSERT_TRUE(busy.peer.send_frame(make_frame(f)));
        auto back = busy.peer.read_frame();
        ASSERT_TRUE(back) << "round trip " << n;
        EXPECT_EQ(back->type(), answer);
        EXPECT_EQ(back->msg_num(), n);
        EXPECT_EQ(back->data, f.data);
        Frame reply;
        reply.head = back->head;
        reply.head[1] = ack;
        put32(&reply.head[16], 0);
        ASSERT_TRUE(busy.peer.send_frame(reply));
    }
    done = true;
    app.join();
    timer.join();
    stop_relay();
    EXPECT_EQ(g_inbox.count(notice(stalled.lost_code())), 0u) << "a stalled but live peer was dropped";
    EXPECT_EQ(g_inbox.count(of_type(request)), 100u);
}

INSTANTIATE_TEST_SUITE_P(Sides, Stalled_peer, ::testing::Values(Side::accepted, Side::outgoing), side_param_name);

// Threads keep sending on a link while it is ended and a new one is made to the same stub: every
// send is either taken or refused with the token left to the caller, and nothing leaks. A refusal
// is the link's end, or the queue's bound when the raw stub has not read for a while (a busy
// machine may keep its thread off the CPU for as long as the senders take to fill the queue).
TEST_F(Relay_concurrency, SendsRaceWithDelClientAndAddClient) {
    Raw_listener listener = Raw_listener::open();
    Address const stub = listener.address();
    std::atomic<bool> done{false};
    // The raw stub: answers every set-up and reads until the relay ends the link.
    std::thread acceptor([&] {
        std::vector<std::thread> servers;
        while (!done.load()) {
            Raw_peer p = listener.accept(Clock::now() + 100ms);
            if (!p.ok()) continue;
            servers.emplace_back([p = std::move(p), port = stub.port]() mutable {
                if (!p.read_block(Clock::now() + c_deadline)) return;
                if (!p.send_bytes(make_block(c_raw_stub_name, port, c_raw_stub_gate))) return;
                p.wait_closed(Clock::now() + c_deadline);
            });
        }
        for (auto& t : servers) t.join();
    });

    constexpr int c_rounds = 10;
    std::atomic<int> taken{0}, refused{0};
    for (int round = 0; round < c_rounds; ++round) {
        ASSERT_EQ(add_client(stub, c_proxy_id), 0);
        ASSERT_TRUE(eventually([&] { return get_gate_port_of_local(stub) != 0; })) << "round " << round;
        std::atomic<bool> stop_sending{false};
        std::vector<std::thread> senders;
        for (int s = 0; s < 3; ++s) {
            senders.emplace_back([&, s] {
                for (uint16_t n = 0; !stop_sending.load(); ++n) {
                    Message_fields m;
                    m.type = s == 0 ? type::callback_return : type::call;
                    m.msg_num = n;
                    m.data = pattern(n % 200, n);
                    m.dst = stub;
                    Token t = make_message(m);
                    int rc = send_tcp_client(stub, t, t.get_header_packet());
                    if (rc == 0) {
                        taken.fetch_add(1);
                    } else {
                        EXPECT_TRUE(rc == QUON_ERR_OBJECT_IS_NOT_EXIST_ || rc == QUON_ERR_BUSY_LOCALHOST_)
                            << get_err_str(rc);
                        EXPECT_EQ(gp_memory->get_ref(t.header), 1);
                        t.free();
                        refused.fetch_add(1);
                    }
                }
            });
        }
        // The senders overlap the end of the link.
        int const before = taken.load();
        EXPECT_TRUE(eventually([&] { return taken.load() >= before + 30; })) << "round " << round;
        del_client(stub);
        stop_sending = true;
        for (auto& t : senders) t.join();
    }
    done = true;
    acceptor.join();
    stop_relay();
    EXPECT_GT(taken.load(), 0);
    EXPECT_EQ(g_inbox.count(notice(c_connected_to_server)), static_cast<std::size_t>(c_rounds));
}

// Sending goes on while the relay stops; what was queued is released at finalize.
TEST_F(Relay_concurrency, StopWhileSendersRun) {
    links_.resize(2);
    ASSERT_TRUE(open_link(Side::accepted, &links_[0]));
    ASSERT_TRUE(open_link(Side::outgoing, &links_[1]));
    std::atomic<bool> stop_sending{false};
    std::atomic<int> sent{0};
    std::vector<std::thread> readers, senders;
    for (Link& l : links_) {
        readers.emplace_back([&l] { l.peer.wait_closed(Clock::now() + c_deadline); });
        for (int s = 0; s < 2; ++s) {
            senders.emplace_back([&l, &stop_sending, &sent] {
                for (uint16_t n = 0; !stop_sending.load() && n < 20000; ++n) {
                    EXPECT_EQ(l.send(l.draft(n % 2 ? type::event : type::call, n, pattern(n % 500))), 0);
                    sent.fetch_add(1);
                }
            });
        }
    }
    // Traffic is in flight when the stop comes.
    ASSERT_TRUE(eventually([&] { return sent.load() >= 400; }));
    stop_relay();
    stop_sending = true;
    for (auto& t : senders) t.join();
    finalize_inet();
    initialized_ = false;
    for (auto& t : readers) t.join();
}

// Stubs open and close while proxies keep connecting to the newest one: listener records go
// while the init thread may hold events for them.
TEST_F(Relay_concurrency, ListenersComeAndGoWhileProxiesConnect) {
    std::atomic<uint16_t> port{0};
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> proxies;
    for (int k = 0; k < 3; ++k) {
        proxies.emplace_back([&] {
            while (!done.load()) {
                uint16_t target = port.load();
                if (target == 0) continue;
                Raw_peer p = Raw_peer::connect_to(target);
                if (!p.ok()) continue;
                if (!p.send_bytes(make_block(c_proxy_id, p.local_port(), target))) continue;
                if (p.read_block(Clock::now() + 2s)) answered.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < 200 && !HasFailure(); ++i) {
        Address a = open_stub();
        port = a.port;
        if (i % 20 == 0) {
            int before = answered.load();
            EXPECT_TRUE(eventually([&] { return answered.load() > before; })) << "round " << i;
        }
        del_server(a);
    }
    done = true;
    for (auto& t : proxies) t.join();
}

} // namespace
