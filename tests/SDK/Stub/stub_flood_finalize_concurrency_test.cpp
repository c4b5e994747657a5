// Finalize while many raw proxies keep writing bursts of calls: the relay's threads stop however
// busy their sockets keep them.
#include "tests/SDK/Stub/stub_support.h"

#include <cstring>
#include <thread>

namespace stub_test {
namespace {

constexpr uint16_t c_call_id = 0x0033;
constexpr int c_clients = 200;
constexpr int c_burst = 8;

class Echo : public Quon36::Stub_call {
public:
    Echo() : Quon36::Stub_call(c_call_id, 64) {}
    ~Echo() override { stop(); }
    int on_call(Address, void const* in, unsigned in_len, void* out, unsigned* out_len, double, double) override {
        *out_len = std::min(in_len, *out_len);
        if (*out_len != 0) std::memcpy(out, in, *out_len);
        return 0;
    }
};

class Flood_finalize : public Library_test, public ::testing::WithParamInterface<unsigned> {
protected:
    unsigned threads() const override { return GetParam(); }
};

std::vector<uint8_t> burst(Raw_client& client, uint16_t* n) {
    std::vector<uint8_t> bytes;
    for (int k = 0; k < c_burst; ++k) {
        Frame_fields f;
        f.type = type::call;
        f.code = c_call_id;
        f.timeout = c_word_10s;
        f.msg_num = (*n)++;
        if (*n == 0) *n = 1;
        f.gate_port = client.gate_port();
        f.data = pattern(24, f.msg_num);
        std::vector<uint8_t> one = make_frame(f).bytes();
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    return bytes;
}

TEST_P(Flood_finalize, FinalizeReturnsWhileCallsKeepComing) {
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        if (cycle != 0) {
            Quon36::initialize(threads(), 0, 0, udp_port_);
            ASSERT_NE(Quon36::gp_processor, nullptr);
        }
        Echo stub;
        uint16_t port = start(stub, "flooded");
        ASSERT_NE(port, 0);
        std::vector<Raw_client> clients;
        for (int i = 0; i < c_clients; ++i) {
            clients.push_back(Raw_client::connect(port, "flood-" + std::to_string(i)));
            ASSERT_TRUE(clients.back().ok()) << i;
        }
        std::atomic<bool> done{false};
        std::thread writer([&] {
            uint16_t n = 1;
            while (!done.load()) {
                for (Raw_client& c : clients) {
                    std::vector<uint8_t> bytes = burst(c, &n);
                    // A full socket just skips this burst: the writer never blocks.
                    ::send(c.peer().fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                }
            }
        });
        // The stub is answering on every connection when finalize starts.
        std::size_t answered = 0;
        auto deadline = Clock::now() + c_deadline;
        while (answered < std::size_t(c_clients) * 64 && Clock::now() < deadline) {
            for (Raw_client& c : clients) {
                char sink[65536];
                ssize_t got = 0;
                while ((got = ::recv(c.peer().fd(), sink, sizeof sink, MSG_DONTWAIT)) > 0) answered += std::size_t(got);
            }
        }
        EXPECT_GE(answered, std::size_t(c_clients) * 64) << "the stub answered too little before finalize";
        // Well under a second when the relay threads heed their stop; a thread that waits for its
        // stop event among the flood's took tens of seconds.
        finalize_checked(std::chrono::seconds(10));
        done.store(true);
        writer.join();
    }
}

INSTANTIATE_TEST_SUITE_P(Listeners, Flood_finalize, ::testing::Values(1u, 8u));

} // namespace
} // namespace stub_test
