// The stub's dispatcher seen from the wire: answers for ids the stub lacks, the endpoint registry,
// messages of types the dispatcher does not handle, and endpoints across a stop and a new start.
//
// One listener thread, so messages are handled in the order they were sent and a request sent
// after others is answered after them: a barrier that shows nothing came back for what preceded it.
#include "tests/SDK/Stub/stub_support.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace stub_test {
namespace {

using Quon36::Stub;

constexpr unsigned c_max_reply = 16;

constexpr uint16_t c_call_id = 7;
constexpr uint16_t c_signal_id = 8;
constexpr uint16_t c_unknown_id = 500;

// Answers with its tag and records every call.
class Tagged_call : public Quon36::Stub_call {
public:
    Tagged_call(uint16_t id, uint8_t tag) : Stub_call(id, c_max_reply), owns_stub_(true), tag_(tag) {}
    // Own-form endpoint on the stub `s` already has.
    Tagged_call(Stub const& s, uint16_t id, uint8_t tag)
        : Stub(s), Stub_call(id, c_max_reply), owns_stub_(false), tag_(tag) {}
    // A stub of its own is stopped first, so no callback meets this class half destroyed; one
    // built on a copy is left to that stub's owner.
    ~Tagged_call() override {
        if (owns_stub_) stop();
    }

    int on_call(Address from, void const*, unsigned, void* out, unsigned* out_len, double, double) override {
        calls.add(seen(from));
        static_cast<uint8_t*>(out)[0] = tag_;
        *out_len = 1;
        return 0;
    }
    Recorder<Seen> calls;

private:
    bool const owns_stub_;
    uint8_t tag_;
};

class Quiet_signal : public Quon36::Stub_signal {
public:
    Quiet_signal(Stub const& s, uint16_t id) : Stub(s), Stub_signal(id) {}
};

class Stub_dispatch_test : public Library_test {
protected:
    unsigned threads() const override { return 1; }
};

// A call to `id` answered by the endpoint tagged `tag`.
void expect_answer_from(Raw_client& client, uint16_t id, uint8_t tag, char const* what) {
    uint16_t n = client.request(type::call, id);
    auto reply = client.next();
    ASSERT_TRUE(reply) << what;
    EXPECT_EQ(reply->type(), type::call_return) << what;
    EXPECT_EQ(reply->msg_num(), n) << what << ": something else came back first";
    EXPECT_EQ(reply->data, std::vector<uint8_t>{tag}) << what;
}

// A call to an id nobody serves, answered next: nothing came back for what was sent before it.
void expect_barrier(Raw_client& client, std::string const& what) {
    uint16_t n = client.request(type::call, c_unknown_id);
    auto reply = client.next();
    ASSERT_TRUE(reply) << what;
    EXPECT_EQ(reply->msg_num(), n) << what << ": type " << int(reply->type()) << " came back before the barrier";
    EXPECT_EQ(reply->type(), type::call_error_return) << what;
}

// ---------------------------------------------------------------------------------------------
// Unknown ids
// ---------------------------------------------------------------------------------------------

struct Unknown_case {
    uint8_t request;
    uint8_t answer; // 0: nothing comes back
    bool infinite_timeout;
    uint16_t id = c_unknown_id;
};

TEST_F(Stub_dispatch_test, IdsWithoutAnEndpointAreAnsweredByTheirTable) {
    static Unknown_case const cases[] = {
        {25, 27, true},  {26, 0, false},  {37, 39, true},  {38, 0, false},  {32, 34, false},  {40, 42, false},
        {48, 50, false}, {56, 58, false}, {64, 66, false}, {72, 74, false}, {80, 82, false}, {88, 90, false},
        {96, 98, false}, {104, 106, false}, {112, 114, false}, {120, 122, false},
        {35, 0, false},  {43, 0, false},  {51, 0, false},  {59, 0, false},  {67, 0, false},  {75, 0, false},
        {83, 0, false},  {91, 0, false},  {85, 0, false},  {86, 0, false},  {100, 0, false}, {108, 0, false},
        {116, 0, false}, {124, 0, false},
        // Each kind has its own table: an id served by one kind is unknown to the others.
        {32, 34, false, c_call_id}, {48, 50, false, c_signal_id}, {64, 66, false, c_call_id},
        {51, 0, false, c_signal_id}, {35, 0, false, c_call_id},
    };
    Stub s;
    // Endpoints of other ids, so the tables are not simply empty.
    Tagged_call call(s, c_call_id, 1);
    Quiet_signal signal(s, c_signal_id);
    uint16_t port = start(s, "unknowns");
    ASSERT_NE(port, 0);
    Raw_client client = Raw_client::connect(port);
    ASSERT_TRUE(client.ok());

    for (Unknown_case const& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.request));
        SCOPED_TRACE("id " + std::to_string(c.id));
        uint16_t n = client.request(c.request, c.id, pattern(5, c.request), c_word_10s);
        ASSERT_NE(n, 0);
        if (c.answer == 0) {
            expect_barrier(client, "after type " + std::to_string(c.request));
            continue;
        }
        // A barrier behind it: a missing answer shows at once instead of at a deadline.
        uint16_t barrier = client.request(type::call, c_unknown_id);
        auto reply = client.next();
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->msg_num(), n) << "no answer before the barrier's (type " << int(reply->type()) << ")";
        EXPECT_EQ(reply->type(), c.answer);
        EXPECT_EQ(reply->error(), err::not_support_code) << Quon36::get_err_str(reply->error());
        EXPECT_EQ(reply->code(), c.id);
        EXPECT_EQ(reply->data_size(), 0u);
        EXPECT_TRUE(reply->data.empty());
        if (c.infinite_timeout) {
            EXPECT_EQ(reply->timeout_word(), c_word_infinite);
        }
        auto after = client.next();
        ASSERT_TRUE(after);
        EXPECT_EQ(after->msg_num(), barrier);
    }
    EXPECT_EQ(call.calls.size(), 0u);
    EXPECT_EQ(s.stop(), 0);
}

// ---------------------------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------------------------

TEST_F(Stub_dispatch_test, SecondEndpointWithTheSameIdIsNotRegistered) {
    Tagged_call first(c_call_id, 0xA1);
    ::testing::internal::CaptureStderr();
    auto second = std::make_unique<Tagged_call>(first, c_call_id, 0xB2);
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(said.empty()) << "the refused registration is reported on standard error";
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(said.back(), '\n') << said;
    EXPECT_NE(said.find(std::to_string(c_call_id)), std::string::npos) << "the line names the id: " << said;

    uint16_t port = start(first, "registry");
    ASSERT_NE(port, 0);
    Raw_client client = Raw_client::connect(port);
    ASSERT_TRUE(client.ok());
    for (int i = 0; i < 3; ++i) expect_answer_from(client, c_call_id, 0xA1, "with both built");
    EXPECT_EQ(first.calls.size(), 3u);
    EXPECT_EQ(second->calls.size(), 0u);

    second.reset();
    EXPECT_TRUE(first.is_started()) << "an own-form endpoint on a copy does not stop the stub";
    for (int i = 0; i < 2; ++i) expect_answer_from(client, c_call_id, 0xA1, "after the second went");
    EXPECT_EQ(first.calls.size(), 5u);
    EXPECT_EQ(first.stop(), 0);
}

// ---------------------------------------------------------------------------------------------
// Types the dispatcher does not handle
// ---------------------------------------------------------------------------------------------

TEST_F(Stub_dispatch_test, UnhandledTypesAreReportedAndDropped) {
    // Types of the families the processor routes to a stub that the stub side has no step for:
    // callbacks and signalbacks (the proxy side's requests), and returns the stub itself would
    // send. None of them is an acknowledgement or a matched return, which never reach a stub.
    static uint8_t const types[] = {16, 19, 24, 27, 21, 29, 31, 39, 41, 42, 57, 58,
                                    68, 69, 73, 74, 84, 89, 90, 99, 101, 105, 106, 115, 121, 122};
    std::string const expected = "ASSERT Failed: pkt_->header.type == EMsg::ctrl, src/Quon/SDK/Stub/_Stub(429)";

    Tagged_call call(c_call_id, 0xC3);
    uint16_t port = start(call, "unhandled");
    ASSERT_NE(port, 0);
    Raw_client client = Raw_client::connect(port);
    ASSERT_TRUE(client.ok());
    // The connection notice is handled before anything is captured.
    expect_answer_from(client, c_call_id, 0xC3, "before");

    ::testing::internal::CaptureStdout();
    for (uint8_t t : types) {
        ASSERT_NE(client.request(t, c_call_id, pattern(4, t)), 0);
        // The next request is still served, and nothing came back for the dropped one.
        expect_answer_from(client, c_call_id, 0xC3, ("after type " + std::to_string(t)).c_str());
    }
    std::string printed = ::testing::internal::GetCapturedStdout();

    std::size_t count = 0;
    for (std::size_t at = printed.find(expected); at != std::string::npos; at = printed.find(expected, at + 1)) ++count;
    EXPECT_EQ(count, sizeof types) << printed;
    std::string repeated;
    for (std::size_t i = 0; i < sizeof types; ++i) repeated += expected;
    EXPECT_EQ(printed, repeated) << "nothing else is printed";
    EXPECT_EQ(call.calls.size(), 1 + sizeof types);
    EXPECT_EQ(call.stop(), 0);
}

// ---------------------------------------------------------------------------------------------
// Across a stop and a new start
// ---------------------------------------------------------------------------------------------

TEST_F(Stub_dispatch_test, EndpointsStayRegisteredAcrossStopAndStart) {
    Stub s;
    Tagged_call call(s, c_call_id, 0xD4);
    uint16_t port = start(s, "again");
    ASSERT_NE(port, 0);
    {
        Raw_client client = Raw_client::connect(port);
        ASSERT_TRUE(client.ok());
        expect_answer_from(client, c_call_id, 0xD4, "first start");
    }
    EXPECT_EQ(s.stop(), 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("restart " + std::to_string(round));
        uint16_t again = start(s, "again");
        ASSERT_NE(again, 0);
        Raw_client client = Raw_client::connect(again);
        ASSERT_TRUE(client.ok());
        expect_answer_from(client, c_call_id, 0xD4, "after the restart");
        expect_barrier(client, "unknown ids still answered");
        EXPECT_EQ(s.stop(), 0);
    }
    EXPECT_EQ(call.calls.size(), 3u);
}

} // namespace
} // namespace stub_test
