// The stub's datagram endpoint against raw UDP receivers: what cast and broadcast put on the wire,
// byte by byte, what they refuse, and that nothing of it stays behind.
#include "tests/SDK/Stub/stub_support.h"

#include <cstring>

namespace stub_datagram_test {
namespace {

using namespace stub_test;

constexpr uint16_t c_id = 23;
constexpr int32_t c_too_big = static_cast<int32_t>(0xC0000004u);

unsigned ip_of(char const* text) { return ::inet_addr(text); }

class Stub_datagram_test : public Library_test {
protected:
    // The datagrams `wire` receives up to and including the one whose data is `last`.
    static std::vector<Datagram> up_to(Raw_udp& wire, std::vector<uint8_t> const& last) {
        std::vector<Datagram> got;
        for (;;) {
            auto d = wire.receive();
            if (!d) {
                ADD_FAILURE() << "the datagram closing the sequence never came";
                return got;
            }
            got.push_back(*d);
            if (d->bytes.size() == 20 + last.size() && std::equal(last.begin(), last.end(), d->bytes.begin() + 20))
                return got;
        }
    }
};

// Every datagram: version 2, type 6, no gate port, infinite time-out, nothing spent, the
// endpoint's id, error 0 and exactly `data` after the header, from the stub's port.
void expect_datagram(Datagram const& d, uint16_t port, std::vector<uint8_t> const& data) {
    ASSERT_GE(d.bytes.size(), 20u);
    Head h = d.head();
    EXPECT_EQ(h[0], 2) << "version";
    EXPECT_EQ(head_type(h), 6);
    EXPECT_EQ(head_gate_port(h), 0);
    EXPECT_EQ(head_timeout(h), c_word_infinite);
    EXPECT_EQ(head_code(h), c_id);
    EXPECT_EQ(head_error(h), 0);
    EXPECT_EQ(head_data_size(h), data.size());
    EXPECT_EQ(std::vector<uint8_t>(d.bytes.begin() + 20, d.bytes.end()), data);
    EXPECT_EQ(d.from_port, port) << "sent from the stub's own port";
}

TEST_F(Stub_datagram_test, CastSendsWhatFitsAndRefusesTheRest) {
    struct Row {
        char const* what;
        unsigned len;
        bool null_data;
        int result;
    };
    Row const rows[] = {
        {"largest", 65000, false, 0},
        {"one byte too many", 65001, false, c_too_big},
        {"empty: a header alone", 0, false, 0},
        {"no data at all", 0, true, 0},
        {"no data but a length", 5, true, err::object_is_not_exist},
        {"ordinary", 100, false, 0},
    };
    Quon36::Stub_datagram stub(c_id);
    std::vector<uint8_t> const some = pattern(16);
    EXPECT_EQ(stub.cast(ip_of("127.0.0.2"), some.data(), 16), err::is_not_created);
    EXPECT_EQ(stub.broadcast(some.data(), 16), err::is_not_created);
    uint16_t const port = start(stub);
    ASSERT_NE(port, 0);
    // A receiver on another loopback address at the stub's port number: the datagrams sent there
    // are its own, not the stub's socket's.
    Raw_udp wire = Raw_udp::open(ip_of("127.0.0.2"), port);
    ASSERT_TRUE(wire.ok());
    std::size_t const blocks = Quon36::gp_memory->get_live_blocks();

    std::vector<std::vector<uint8_t>> expected;
    uint32_t tag = 1;
    for (Row const& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> data = pattern(r.len, tag++);
        EXPECT_EQ(stub.cast(ip_of("127.0.0.2"), r.null_data ? nullptr : data.data(), r.len), r.result);
        if (r.result == 0) expected.push_back(r.null_data ? std::vector<uint8_t>() : data);
    }
    std::vector<Datagram> got = up_to(wire, expected.back());
    ASSERT_EQ(got.size(), expected.size()) << "a refused datagram was sent, or a sent one lost";
    uint16_t first = head_msg_num(got[0].head());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        expect_datagram(got[i], port, expected[i]);
        EXPECT_EQ(head_msg_num(got[i].head()), static_cast<uint16_t>(first + i)) << "one number per datagram";
    }
    EXPECT_TRUE(eventually([&] { return Quon36::gp_memory->get_live_blocks() == blocks; }))
        << Quon36::gp_memory->get_live_blocks() << " blocks live, " << blocks << " before";

    EXPECT_EQ(stub.stop(), 0);
    EXPECT_EQ(stub.cast(ip_of("127.0.0.2"), some.data(), 16), err::is_not_created);
}

TEST_F(Stub_datagram_test, BroadcastGoesToTheLimitedBroadcastAddressAtTheStubsPort) {
    Quon36::Stub stub;
    Quon36::Stub_datagram first(c_id, stub);
    uint16_t const port = start(stub);
    ASSERT_NE(port, 0);
    // Bound to 255.255.255.255, it hears limited broadcasts to the port and nothing else.
    Raw_udp all = Raw_udp::open(0xFFFFFFFFu, port);
    ASSERT_TRUE(all.ok());
    std::vector<uint8_t> const data = pattern(300, 5);
    ASSERT_EQ(first.broadcast(data.data(), static_cast<unsigned>(data.size())), 0);
    auto d = all.receive();
    ASSERT_TRUE(d) << "no broadcast";
    expect_datagram(*d, port, data);
    ASSERT_EQ(first.broadcast(nullptr, 0), 0);
    d = all.receive();
    ASSERT_TRUE(d) << "no broadcast of a header alone";
    expect_datagram(*d, port, {});
}

} // namespace
} // namespace stub_datagram_test
