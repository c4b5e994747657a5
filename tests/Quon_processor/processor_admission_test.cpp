// Admission to the processor's pipe: the per-class limits, the "QUON_ERR_BUSY_" answers to
// refused requests on the connection they came by, the ceiling, and the drain by
// dispatch_message in pipe order.
#include "tests/Quon_processor/processor_support.h"

namespace proc_test {
namespace {

// A message as the relay hands one up: from {127.0.0.1, 40000} to {127.0.0.1, 40001}, where no
// connection exists, so an answer the processor makes is refused by the relay and released.
Token relay_token(uint8_t type, uint16_t msg_num, uint16_t gate, uint16_t code = 7) {
    Token t;
    EXPECT_EQ(t.alloc_header(), 0);
    Quon36::Packet* p = t.get_header_packet();
    p->initialize_packet(loopback(), Quon36::steady_clock::now(), 10.0);
    p->initialize_header(0, msg_num, static_cast<Quon36::EMsg>(type), code, 0);
    p->set_client_gate_port(gate);
    p->src = Address(loopback(), 40000);
    p->dst = Address(loopback(), 40001);
    return t;
}

// send_sdk as the relay calls it: a refused token stays the caller's.
int offer(Token t) {
    int rc = Quon36::send_sdk(t, t.get_header_packet());
    if (rc != 0) t.free();
    return rc;
}

// Datagrams are admitted at any depth below the ceiling: they fill the pipe to a depth.
void fill(std::size_t depth) {
    while (pipe_depth() < depth) ASSERT_EQ(offer(relay_token(6, 0, 0)), 0);
}

uint8_t request_of(Side s) { return s == Side::stub ? 48 : 16; }      // a call to a stub, a callback to a proxy
uint8_t error_return_of(Side s) { return s == Side::stub ? 50 : 18; } // their error returns

// Default limits: 16 for TCP requests, 1 for unreliable messages.
class Admission_test : public Processor_test {};

TEST_F(Admission_test, EachClassIsRefusedOnlyPastItsLimit) {
    struct Row {
        char const* what;
        uint8_t type;
        uint16_t gate;
        uint16_t code;
        std::size_t depth; // messages waiting before it
        int result;
        bool enters_pipe;
    };
    Row const rows[] = {
        {"information datum by multicast, empty pipe", 118, 0, 7, 0, 0, true},
        {"information datum by multicast, 1 waiting", 118, 0, 7, 1, 0, true},
        {"information datum by multicast, 2 waiting", 118, 0, 7, 2, c_err_busy, false},
        {"information datum by multicast, 9 waiting", 118, 0, 7, 9, c_err_busy, false},
        {"named-stub datagram, 1 waiting", 3, 0, 1, 1, 0, true},
        {"named-stub datagram, 2 waiting", 3, 0, 1, 2, c_err_busy, false},
        {"unreliable command value, 1 waiting", 86, 0, 7, 1, 0, true},
        {"unreliable command value, 2 waiting", 86, 0, 7, 2, c_err_busy, false},
        {"call to a stub, 16 waiting", 48, 40000, 7, 16, 0, true},
        {"call to a stub, 17 waiting", 48, 40000, 7, 17, c_err_busy, false},
        {"delegate information link by multicast, 17 waiting", 120, 40000, 7, 17, c_err_busy, false},
        {"callback to a proxy, 16 waiting", 16, 0, 7, 16, 0, true},
        {"callback to a proxy, 17 waiting", 16, 0, 7, 17, c_err_busy, false},
        {"delegate signalback to a proxy, 17 waiting", 31, 0, 7, 17, c_err_busy, false},
        {"datagram, 40 waiting", 6, 0, 7, 40, 0, true},
        {"control message, 40 waiting", 1, 40000, c_connected_from_client, 40, 0, true},
        {"call cancel, 40 waiting", 51, 40000, 7, 40, 0, true},
        {"event, 40 waiting", 69, 0, 7, 40, 0, true},
        {"call return, 40 waiting: to reply matching, never the pipe", 49, 0, 7, 40, 0, false},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.what);
        drain();
        fill(r.depth);
        ASSERT_EQ(pipe_depth(), r.depth);
        EXPECT_EQ(offer(relay_token(r.type, 1, r.gate, r.code)), r.result);
        EXPECT_EQ(pipe_depth(), r.depth + (r.enters_pipe ? 1 : 0));
    }
}

struct Tcp_case {
    Side side;
    bool one_write; // every frame in one write, so the relay reads them together and hands them
                    // up as one batch; otherwise a write each
};

// Messages a relay thread hands on within a batch wait for its flush; a return or a relay notice
// that follows them flushes them first, so what came before it is in the pipe when it acts. A
// notice itself goes in at once: the relay orders a connection's loss before the next arrival
// from the same address, which another thread may hand on meanwhile.
TEST_F(Admission_test, AReturnOrANoticeFirstPushesWhatItsBatchHeldBack) {
    drain();
    {
        Sorvelin::Hand_on_batch batch;
        EXPECT_EQ(offer(relay_token(48, 1, 40000)), 0);
        EXPECT_EQ(pipe_depth(), 0u) << "held back until the batch is flushed";
        EXPECT_EQ(offer(relay_token(49, 2, 0)), 0); // to reply matching
        EXPECT_EQ(pipe_depth(), 1u) << "a return came after it";
        EXPECT_EQ(offer(relay_token(48, 3, 40000)), 0);
        EXPECT_EQ(offer(relay_token(1, 0, 40000, c_connected_from_client)), 0);
        EXPECT_EQ(pipe_depth(), 3u) << "a relay notice came after it, and is not held back itself";
        EXPECT_EQ(offer(relay_token(48, 4, 40000)), 0);
        EXPECT_EQ(pipe_depth(), 3u) << "what follows it is held back again";
    }
    EXPECT_EQ(pipe_depth(), 4u) << "closing the batch delivers the rest";
}

class Tcp_admission_test : public Processor_test, public ::testing::WithParamInterface<Tcp_case> {};

TEST_P(Tcp_admission_test, ExcessRequestsGetOneBusyAnswerEachAndTheRestDrainInOrder) {
    Side const side = GetParam().side;
    Link link = open_link(side);
    ASSERT_TRUE(link.peer.ok());
    dispatch_one(); // the link's connection notice
    ASSERT_EQ(cores().all(ctrl_of(link.up_code())).size(), 1u);
    ASSERT_EQ(pipe_depth(), 0u);

    constexpr uint16_t c_sent = 20;
    std::vector<uint8_t> all;
    for (uint16_t n = 1; n <= c_sent; ++n) {
        Frame const f = make_frame(request_of(side), n, 7, pattern(8, n));
        if (GetParam().one_write) {
            std::vector<uint8_t> b = f.bytes();
            all.insert(all.end(), b.begin(), b.end());
        } else {
            ASSERT_TRUE(link.peer.send_frame(f));
        }
    }
    if (GetParam().one_write) {
        ASSERT_TRUE(link.peer.send_bytes(all));
    }
    auto before = frames_before_barrier(link.peer, side, 900);
    ASSERT_TRUE(before);

    // Admitted while at most 16 wait: requests 1 to 17 are in, 18 to 20 are refused.
    std::vector<uint16_t> busy;
    for (Frame const& f : *before) {
        EXPECT_EQ(f.type(), error_return_of(side)) << "message " << f.msg_num();
        EXPECT_EQ(f.error(), c_err_busy) << "message " << f.msg_num();
        EXPECT_EQ(f.code(), 7);
        EXPECT_EQ(f.data_size(), 0u);
        busy.push_back(f.msg_num());
    }
    EXPECT_EQ(busy, (std::vector<uint16_t>{18, 19, 20}));
    EXPECT_EQ(pipe_depth(), 17u);

    // Nothing runs until this thread asks; then the admitted requests come in pipe order.
    EXPECT_TRUE(cores().all(of_type(request_of(side))).empty());
    drain();
    auto got = cores().all(of_type(request_of(side)));
    ASSERT_EQ(got.size(), 17u);
    for (uint16_t n = 1; n <= 17; ++n) {
        Dispatched const& d = got[n - 1];
        EXPECT_EQ(d.msg_num, n);
        EXPECT_EQ(d.data, pattern(8, n));
        EXPECT_EQ(d.to_stub, side == Side::stub);
        EXPECT_EQ(d.target, side == Side::stub ? static_cast<void*>(fake_stub(0)) : static_cast<void*>(fake_proxy(0)));
        EXPECT_TRUE(d.as_listener) << "a thread inside dispatch_message counts as a listener";
    }
}

INSTANTIATE_TEST_SUITE_P(Sides, Tcp_admission_test,
                         ::testing::Values(Tcp_case{Side::stub, false}, Tcp_case{Side::proxy, false},
                                           Tcp_case{Side::stub, true}, Tcp_case{Side::proxy, true}),
                         [](::testing::TestParamInfo<Tcp_case> const& p) {
                             return std::string(side_name(p.param.side)) + (p.param.one_write ? "_one_write" : "");
                         });

// Limit 0 for both classes.
class Unlimited_admission_test : public Processor_test {
protected:
    unsigned tcp_limit() const override { return 0; }
    unsigned udp_limit() const override { return 0; }
};

TEST_F(Unlimited_admission_test, NoClassIsRefused) {
    fill(300);
    EXPECT_EQ(offer(relay_token(118, 1, 0)), 0);
    EXPECT_EQ(offer(relay_token(3, 2, 0, 1)), 0);
    EXPECT_EQ(offer(relay_token(48, 3, 40000)), 0);
    EXPECT_EQ(offer(relay_token(16, 4, 0)), 0);
    EXPECT_EQ(pipe_depth(), 304u);
}

TEST_F(Unlimited_admission_test, EveryRequestFromTheWireIsAdmittedAndDrainedInOrder) {
    Link link = open_link(Side::stub);
    ASSERT_TRUE(link.peer.ok());
    dispatch_one();
    constexpr uint16_t c_sent = 60;
    for (uint16_t n = 1; n <= c_sent; ++n) ASSERT_TRUE(link.peer.send_frame(make_frame(48, n)));
    auto before = frames_before_barrier(link.peer, Side::stub, 900);
    ASSERT_TRUE(before);
    EXPECT_TRUE(before->empty()) << before->size() << " answers, first of type " << int(before->front().type());
    EXPECT_EQ(pipe_depth(), c_sent);
    drain();
    auto got = cores().all(of_type(48));
    ASSERT_EQ(got.size(), c_sent);
    for (uint16_t n = 1; n <= c_sent; ++n) EXPECT_EQ(got[n - 1].msg_num, n);
}

TEST_F(Unlimited_admission_test, PastTheCeilingMessagesFromTheNetworkAreRefused) {
    Link link = open_link(Side::stub);
    ASSERT_TRUE(link.peer.ok());
    dispatch_one();
    fill(Quon36::c_pipe_ceiling - 1);
    // The first call takes the last place; the second is answered busy on its connection.
    ASSERT_TRUE(link.peer.send_frame(make_frame(48, 1)));
    ASSERT_TRUE(link.peer.send_frame(make_frame(48, 2)));
    auto before = frames_before_barrier(link.peer, Side::stub, 900);
    ASSERT_TRUE(before);
    ASSERT_EQ(before->size(), 1u);
    EXPECT_EQ((*before)[0].type(), 50);
    EXPECT_EQ((*before)[0].msg_num(), 2);
    EXPECT_EQ((*before)[0].error(), c_err_busy);
    ASSERT_EQ(pipe_depth(), Quon36::c_pipe_ceiling);

    EXPECT_EQ(offer(relay_token(6, 1, 0)), c_err_busy);
    EXPECT_EQ(offer(relay_token(118, 2, 0)), c_err_busy);
    EXPECT_EQ(offer(relay_token(69, 3, 0)), c_err_busy);
    // The relay's own notices still pass: losing one would leave a link state wrong.
    EXPECT_EQ(offer(relay_token(1, 0, 40000, c_disconnected_from_client)), 0);
    EXPECT_EQ(pipe_depth(), Quon36::c_pipe_ceiling + 1);
    // finalize releases what waits.
}

// What waits is bounded in bytes too: a message from the network that would take the data held
// past the ceiling is refused, unless nothing waits at all.
TEST_F(Unlimited_admission_test, PastTheByteCeilingMessagesFromTheNetworkAreRefused) {
    constexpr uint32_t c_mib = 1u << 20;
    struct Row {
        char const* what;
        uint8_t type;
        uint16_t gate;
        uint16_t code;
        uint32_t bytes;
        int result;
    };
    Row const rows[] = {
        {"event, nothing waits, almost the whole ceiling", 69, 0, 7, 200 * c_mib, 0},
        {"event past the ceiling", 69, 0, 7, 100 * c_mib, c_err_busy},
        {"call past the ceiling", 48, 40000, 7, 100 * c_mib, c_err_busy},
        {"relay notice", 1, 40000, c_disconnected_from_client, 0, 0},
        {"event up to the ceiling exactly", 69, 0, 7, 56 * c_mib, 0},
        {"one byte more", 69, 0, 7, 1, c_err_busy},
        {"event without data", 69, 0, 7, 0, 0},
    };
    ASSERT_EQ(Quon36::c_waiting_bytes_ceiling, uint64_t(256) * c_mib);
    drain();
    for (Row const& r : rows) {
        SCOPED_TRACE(r.what);
        Token t = relay_token(r.type, 1, r.gate, r.code);
        // Admission reads the size from the header alone.
        t.get_header_packet()->header.data_size = r.bytes;
        EXPECT_EQ(offer(t), r.result);
    }
    EXPECT_EQ(pipe_depth(), 4u);
    // finalize releases what waits.
}

} // namespace
} // namespace proc_test
