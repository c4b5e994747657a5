// The information link requests a flat-interface proxy sends, checked on the wire by a raw stub.
#include <Quon36/Quon>

#include "src/Quon/Extern_Quon/extern_adapters.h"
#include "tests/SDK/Stub/stub_support.h"
#include "tests/support/raw_stub.h"

namespace {

using namespace stub_test;

// The information endpoint's code. The raw stub must see it in the code field of every link
// request this endpoint sends.
constexpr uint16_t c_info_id = 0x0102;
// 1.25 * 2^2 seconds.
constexpr uint16_t c_word_5s = 0xA022;
// Result the raw stub answers each awaited link with. The await hands it back unchanged, and the
// endpoint stays unlinked afterwards.
constexpr int c_refused = 7;

// One on_link call as record_link received it. It is kept so the test thread can check the handle,
// message number and result after the callback has returned.
struct Link_seen {
    int* handle;
    unsigned msg_num;
    int result;
};

// Points at the fixture's recorder only between SetUp and TearDown. record_link dereferences it
// without a check, so link callbacks must arrive while a test runs.
Recorder<Link_seen>* g_links = nullptr;

void record_link(int* handle, unsigned msg_num, int result, double) {
    g_links->add(Link_seen{handle, msg_num, result});
}

class Extern_information_test : public Library_test {
protected:
    void SetUp() override {
        Library_test::SetUp();
        g_links = &links_;
    }
    void TearDown() override {
        g_links = nullptr;
        Library_test::TearDown();
    }

    // A flat-interface proxy with an information endpoint, connected to the raw stub.
    Raw_stub connect(raw_wire::Raw_site& site) {
        proxy_ = quon_proxy_alloc(nullptr, nullptr);
        // The returned handle is the same int* later passed back as record_link's first argument,
        // as the delegated test checks.
        info_ = quon_proxy_information_alloc(c_info_id, proxy_, record_link, nullptr, nullptr);
        EXPECT_NE(info_, nullptr);
        // link_raw_stub needs the concrete Extern_proxy behind the opaque handle. The Raw_stub it
        // returns is the wire end the tests read requests from and answer.
        Raw_stub stub = raw_wire::link_raw_stub(site, *static_cast<Quon36::Extern_proxy*>(proxy_), "extinfo",
                                                udp_port_);
        // EXPECT rather than ASSERT, because a function returning a value cannot use ASSERT. The
        // caller's stub.ok() assertion is where a failed link stops the test.
        EXPECT_TRUE(eventually([&] { return quon_proxy_is_connected(proxy_) == 1; }));
        return stub;
    }
    void release() {
        // The endpoint is freed first. That alone stops the proxy, which the next line checks
        // before the proxy itself is freed.
        quon_proxy_information_free(info_);
        EXPECT_EQ(quon_proxy_is_started(proxy_), 0) << "freeing the endpoint stops its proxy";
        quon_proxy_free(proxy_);
    }

    Recorder<Link_seen> links_;
    void* proxy_ = nullptr;
    void* info_ = nullptr;
};

TEST_F(Extern_information_test, DelegatedLinkAsksForTcpWithTheCallersBudget) {
    raw_wire::Raw_site site("extinfo_delegated");
    Raw_stub stub = connect(site);
    ASSERT_TRUE(stub.ok());

    unsigned short n = 0;
    ASSERT_EQ(quon_proxy_information_delegate_link(info_, &n, 5.0), 0);
    auto asked = stub.next();
    ASSERT_TRUE(asked);
    EXPECT_EQ(int(asked->type()), 104) << "a delegated TCP link request";
    // The 5.0-second budget given to delegate_link arrives encoded in the request header's timeout
    // word.
    EXPECT_EQ(asked->timeout_word(), c_word_5s);
    EXPECT_EQ(asked->code(), c_info_id);
    EXPECT_EQ(asked->msg_num(), n);
    EXPECT_EQ(asked->data_size(), 0u);
    // Answered without a result, so the callback sees 0 and the endpoint reports itself linked.
    ASSERT_TRUE(stub.answer_information_link(*asked));

    ASSERT_TRUE(links_.wait_for(1));
    Link_seen got = links_.items()[0];
    EXPECT_EQ(got.handle, static_cast<int*>(info_)) << "the endpoint's handle comes first";
    EXPECT_EQ(got.msg_num, n);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(quon_proxy_information_is_linked(info_), 1);
    release();
}

// Only the lowest bit of the transport flag counts: 3 asks for TCP, 2 for the multicast group.
TEST_F(Extern_information_test, AwaitedLinkTakesTheLowestBitOfItsTransportFlag) {
    raw_wire::Raw_site site("extinfo_awaited");
    Raw_stub stub = connect(site);
    ASSERT_TRUE(stub.ok());

    // Each case pairs a transport flag with the request type expected on the wire. The odd flags 3
    // and 1 expect 96; the even flags 2 and 0 expect 112.
    struct Case {
        unsigned char tcp;
        uint8_t request;
    } const cases[] = {{3, 96}, {2, 112}, {1, 96}, {0, 112}};
    for (Case const& c : cases) {
        SCOPED_TRACE(int(c.tcp));
        Quon36::Promise* promise = quon_proxy_information_async_link(info_, c.tcp, 5.0);
        ASSERT_NE(promise, nullptr);
        auto asked = stub.next();
        if (!asked) {
            ADD_FAILURE() << "no link request";
            // The promise is still awaited when no request came, so it is not left outstanding.
            // The loop then stops, since later requests would no longer match their cases.
            quon_proxy_information_await_link_return(info_, promise, nullptr);
            break;
        }
        EXPECT_EQ(int(asked->type()), int(c.request));
        EXPECT_EQ(asked->timeout_word(), c_word_5s);
        // Refused, so no group is joined and every case starts unlinked.
        EXPECT_TRUE(stub.answer_information_link(*asked, c_refused));
        // Starts negative so the check below shows that the await wrote the elapsed time.
        double elapsed = -1.0;
        EXPECT_EQ(quon_proxy_information_await_link_return(info_, promise, &elapsed), c_refused);
        EXPECT_GE(elapsed, 0.0);
        EXPECT_EQ(quon_proxy_information_is_linked(info_), 0);
    }
    release();
}

} // namespace
