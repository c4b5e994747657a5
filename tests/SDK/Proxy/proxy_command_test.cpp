// The library's command proxy against a raw stub: the bytes of its link messages and values in
// both sync models, the history it keeps of what it sent, and composing values in a lent block.
#include "tests/SDK/Proxy/command_proxy.h"

#include "core/memory.h"
#include "src/Quon/INet_Relay/EPoll/relay.h"
#include "src/Quon/Quon_processor/periodic.h"

namespace proxy_command_test {
namespace {

using namespace proxy_command_support;

class Proxy_command_test : public Command_test {};

TEST_F(Proxy_command_test, LinkMessagesGoOutAsBuiltAndTheStubsUnlinkAndTheLossAreReported) {
    raw_wire::Raw_site site("cmdstub");
    Command_proxy proxy;
    Raw_stub stub = connect(site, proxy);
    ASSERT_TRUE(stub.ok());

    // An awaited refusal (82) returns the stub's code and links nothing.
    Quon36::Promise* promise = proxy.async_link(10.0);
    auto asked = stub.next();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->type(), t_command_connect);
    ASSERT_TRUE(stub.send(answer_to(*asked, t_command_connect_error_return, 9)));
    EXPECT_EQ(proxy.await_link_return(promise, nullptr), 9);
    EXPECT_FALSE(proxy.is_linked());

    promise = proxy.async_link(10.0);
    asked = stub.next();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->type(), t_command_connect);
    EXPECT_EQ(asked->timeout_word(), c_word_10s);
    EXPECT_EQ(asked->code(), c_command_id);
    EXPECT_EQ(asked->gate_port(), c_raw_stub_gate);
    EXPECT_EQ(asked->data_size(), 0u);
    ASSERT_TRUE(stub.send(answer_to(*asked, t_command_connect_return, 0)));
    ASSERT_EQ(proxy.await_link_return(promise, nullptr), 0);
    EXPECT_TRUE(proxy.is_linked());

    // The proxy's unlink is 83, never 91, with the core's next number and no budget.
    proxy.unlink();
    proxy.unlink();
    auto bye = stub.next();
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->type(), t_command_shutdown);
    EXPECT_EQ(bye->timeout_word(), c_word_infinite);
    EXPECT_EQ(bye->msg_num(), static_cast<uint16_t>(asked->msg_num() + 1));
    EXPECT_EQ(bye->code(), c_command_id);

    // Delegated: a refusal (90) with the stub's code, then an acceptance (89).
    unsigned short n = 0;
    ASSERT_EQ(proxy.delegate_link(&n, 10.0), 0);
    auto refused = stub.next();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->type(), t_delegate_command_connect);
    EXPECT_EQ(refused->msg_num(), n);
    EXPECT_EQ(refused->timeout_word(), c_word_10s);
    ASSERT_TRUE(stub.send(answer_to(*refused, t_delegate_command_connect_error_return, 7)));
    ASSERT_TRUE(proxy.replies.wait_for(1));
    EXPECT_EQ(proxy.replies.items()[0].result, 7);
    EXPECT_FALSE(proxy.is_linked());
    ASSERT_EQ(proxy.delegate_link(&n, 10.0), 0);
    auto delegated = stub.next();
    ASSERT_TRUE(delegated);
    ASSERT_TRUE(stub.send(answer_to(*delegated, t_delegate_command_connect_return, 0)));
    ASSERT_TRUE(proxy.replies.wait_for(2));
    EXPECT_EQ(proxy.replies.items()[1].msg_num, n);
    EXPECT_EQ(proxy.replies.items()[1].result, 0);
    EXPECT_TRUE(proxy.is_linked());

    // The stub's unlink (84), twice: one on_unlink with 0; then a value is not sent.
    ASSERT_TRUE(stub.send(from_stub(t_command_disconnect, 1)));
    ASSERT_TRUE(stub.send(from_stub(t_command_disconnect, 2)));
    ASSERT_TRUE(proxy.unlinks.wait_for(1));
    EXPECT_EQ(proxy.unlinks.items()[0], 0);
    EXPECT_FALSE(proxy.is_linked());
    EXPECT_EQ(proxy.write_text("dropped"), code::no_sync_data);
    // A refused delegated link is handled in the endpoint's queue behind the second 84: once it
    // is reported, that 84 has been handled and found nothing to end.
    ASSERT_EQ(proxy.delegate_link(&n, 10.0), 0);
    auto marker = stub.next();
    ASSERT_TRUE(marker);
    ASSERT_TRUE(stub.send(answer_to(*marker, t_delegate_command_connect_error_return, 7)));
    ASSERT_TRUE(proxy.replies.wait_for(3));
    EXPECT_EQ(proxy.unlinks.size(), 1u) << "the second 84 ended nothing";

    // Linked again, the loss of the connection ends the link with its code.
    promise = proxy.async_link(10.0);
    asked = stub.next();
    ASSERT_TRUE(asked);
    ASSERT_TRUE(stub.send(answer_to(*asked, t_command_connect_return, 0)));
    ASSERT_EQ(proxy.await_link_return(promise, nullptr), 0);
    stub.peer().close();
    ASSERT_TRUE(proxy.disconnects.wait_for(1));
    ASSERT_TRUE(proxy.unlinks.wait_for(2));
    EXPECT_EQ(proxy.unlinks.items()[1], err::disconnected_tcp);
    EXPECT_EQ(proxy.unlinks.size(), 2u);
}

// Values on post: reliable 85 or unreliable 86, an infinite time-out, numbers from 1; get(0) and
// post(0) send a value without data.
TEST_F(Proxy_command_test, ValuesOnPostCarryTheirBytesAndRisingNumbers) {
    raw_wire::Raw_site site("cmdpost");
    Command_proxy proxy;
    Raw_stub stub = connect_linked(site, proxy);
    ASSERT_TRUE(stub.ok());
    struct Case {
        bool reliable;
        std::string value;
        uint8_t type;
    };
    Case const cases[] = {{true, "abc", t_command_sync}, {false, "xyz!", t_command_udp}, {true, "", t_command_sync}};
    uint16_t number = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_EQ(proxy.set_sync_model(c.reliable, c_on_post, 0.0), 0);
        if (c.value.empty()) {
            ASSERT_NE(proxy.get(0), nullptr);
            ASSERT_EQ(proxy.post(0), 0);
        } else {
            ASSERT_EQ(proxy.write_text(c.value), 0);
        }
        auto f = next_value(stub);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->type(), c.type);
        EXPECT_EQ(f->msg_num(), ++number);
        EXPECT_EQ(f->timeout_word(), c_word_infinite);
        EXPECT_EQ(f->data, bytes(c.value));
    }
}

TEST_F(Proxy_command_test, PeriodicValuesCarryThePeriodAndStopAtOnceOnPost) {
    raw_wire::Raw_site site("cmdtimer");
    Command_proxy proxy;
    Raw_stub stub = connect_linked(site, proxy);
    ASSERT_TRUE(stub.ok());
    ASSERT_EQ(proxy.set_sync_model(true, c_on_timer, 0.5), 0);
    std::string value(1000, 'v');
    ASSERT_EQ(proxy.write_text(value), 0) << "posted, sent by the timer";
    auto first = next_value(stub);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type(), t_command_sync);
    EXPECT_EQ(first->data, bytes(value));
    EXPECT_EQ(seconds_of_word(first->timeout_word()), 0.5009765625) << "period plus a microsecond a byte";
    auto second = next_value(stub);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->msg_num(), static_cast<uint16_t>(first->msg_num() + 1));
    EXPECT_EQ(second->data, bytes(value));
    EXPECT_EQ(values_of(proxy.see_history(10)).size(), 1u) << "history size 1 by default";

    // Switching to on post: the post is sent at once and no timer value follows.
    ASSERT_EQ(proxy.set_sync_model(true, c_on_post, 0.0), 0);
    EXPECT_EQ(Quon36::periodic_timer().scheduled(), 0u);
    ASSERT_EQ(proxy.write_text("now"), 0);
    auto posted = next_value(stub);
    ASSERT_TRUE(posted);
    if (posted->timeout_word() != c_word_infinite) posted = next_value(stub); // a tick already on its way
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->data, bytes("now"));
    EXPECT_EQ(posted->timeout_word(), c_word_infinite);
    EXPECT_TRUE(stub.idle_for(std::chrono::milliseconds(1200))) << "the timer still sends";
}

// A long period: the switch must not wait for the running period.
TEST_F(Proxy_command_test, LeavingTheTimerDoesNotWaitForThePeriod) {
    Command_proxy proxy;
    ASSERT_EQ(proxy.set_sync_model(true, c_on_timer, 1000.0), 0);
    EXPECT_EQ(Quon36::periodic_timer().scheduled(), 1u);
    raw_wire::within_deadline("set_sync_model", [&] { EXPECT_EQ(proxy.set_sync_model(true, c_on_post, 0.0), 0); },
                              std::chrono::seconds(20));
    EXPECT_EQ(Quon36::periodic_timer().scheduled(), 0u);
    ASSERT_EQ(proxy.set_sync_model(true, c_on_timer, 1000.0), 0);
}

TEST_F(Proxy_command_test, UnusableModelsAndPeriodsAreRefusedAndChangeNothing) {
    raw_wire::Raw_site site("cmdrefuse");
    Command_proxy proxy;
    Raw_stub stub = connect_linked(site, proxy);
    ASSERT_TRUE(stub.ok());
    ASSERT_EQ(proxy.set_sync_model(false, c_on_post, 0.0), 0);
    struct Case {
        unsigned char model;
        double period;
    };
    Case const cases[] = {{2, 1.0}, {255, 1.0}, {c_on_timer, 0.0}, {c_on_timer, -1.0},
                          {c_on_timer, HUGE_VAL}, {c_on_timer, std::nan("")}};
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.model) + " " + std::to_string(c.period));
        EXPECT_EQ(proxy.set_sync_model(true, c.model, c.period), err::not_support_code);
        EXPECT_EQ(Quon36::periodic_timer().scheduled(), 0u);
    }
    // Still unreliable and on post.
    ASSERT_EQ(proxy.write_text("kept"), 0);
    auto f = next_value(stub);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type(), t_command_udp);
    EXPECT_EQ(f->timeout_word(), c_word_infinite);
}

TEST_F(Proxy_command_test, TheHistoryKeepsItsSizeNewestFirstAndShrinksAtTheNextSync) {
    raw_wire::Raw_site site("cmdhist");
    Command_proxy proxy;
    Raw_stub stub = connect_linked(site, proxy);
    ASSERT_TRUE(stub.ok());
    EXPECT_TRUE(values_of(proxy.see_history(10)).empty());
    proxy.set_history_size(3);
    for (char c = '1'; c <= '5'; ++c) ASSERT_EQ(proxy.write_text(std::string("v") + c), 0);
    EXPECT_EQ(values_of(proxy.see_history(10)), (std::vector<std::string>{"v5", "v4", "v3"}));
    EXPECT_EQ(values_of(proxy.see_history(2)), (std::vector<std::string>{"v5", "v4"}));
    proxy.set_history_size(1);
    EXPECT_EQ(values_of(proxy.see_history(10)).size(), 3u) << "trimmed only at the next sync";
    ASSERT_EQ(proxy.write_text("v6"), 0);
    EXPECT_EQ(values_of(proxy.see_history(10)), (std::vector<std::string>{"v6"}));
    proxy.set_history_size(0);
    ASSERT_EQ(proxy.write_text("v7"), 0);
    EXPECT_TRUE(values_of(proxy.see_history(10)).empty());
    char buf[8];
    unsigned len = sizeof buf;
    EXPECT_EQ(proxy.read(buf, &len), code::empty_history);
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(next_value(stub));
}

TEST_F(Proxy_command_test, ReadCopiesTheNewestValueAndSaysWhenTheBufferIsSmall) {
    Command_proxy idle;
    char buf[16] = {};
    unsigned len = sizeof buf;
    EXPECT_EQ(idle.read(buf, &len), err::is_not_created) << "not started";
    Quon36::History never_null(idle.see_history(5));
    EXPECT_TRUE(never_null);
    EXPECT_TRUE(never_null.empty());

    raw_wire::Raw_site site("cmdread");
    Command_proxy proxy;
    Raw_stub stub = connect_linked(site, proxy);
    ASSERT_TRUE(stub.ok());
    EXPECT_EQ(proxy.read(buf, &len), code::empty_history);
    ASSERT_EQ(proxy.write_text("hello"), 0);
    struct Case {
        unsigned room;
        int result;
        std::string copied;
    };
    Case const cases[] = {{16, 0, "hello"}, {5, 0, "hello"}, {3, code::boundout, "hel"}, {0, code::boundout, ""}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.room);
        std::memset(buf, '.', sizeof buf);
        len = c.room;
        EXPECT_EQ(proxy.read(buf, &len), c.result);
        EXPECT_EQ(len, 5u) << "the value's size";
        EXPECT_EQ(std::string(buf, c.copied.size()), c.copied);
        EXPECT_EQ(buf[c.copied.size()], '.') << "nothing past what fits";
    }
    EXPECT_EQ(proxy.read(nullptr, &len), err::object_is_not_exist);
    EXPECT_EQ(proxy.read(buf, nullptr), err::object_is_not_exist);
    EXPECT_TRUE(next_value(stub));
}

TEST_F(Proxy_command_test, ComposingInALentBlockFollowsItsOwnerThread) {
    raw_wire::Raw_site site("cmdcompose");
    Command_proxy proxy;
    Raw_stub stub = connect_linked(site, proxy);
    ASSERT_TRUE(stub.ok());
    EXPECT_EQ(proxy.post(1), code::dont_get) << "post without get";
    proxy.cancel(); // nothing lent: nothing happens

    // Too big, then smaller: the block stays lent in between.
    auto* block = static_cast<char*>(proxy.get(4));
    ASSERT_NE(block, nullptr);
    std::memcpy(block, "abcd", 4);
    EXPECT_EQ(proxy.get(4), nullptr) << "a second get on the same thread";
    // No bytes to copy: refused, and the lent block is not touched.
    EXPECT_EQ(proxy.write(nullptr, 10), err::object_is_not_exist);
    EXPECT_EQ(proxy.post(5), code::too_big);
    ASSERT_EQ(proxy.post(3), 0);
    auto f = next_value(stub);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data, bytes("abc"));
    EXPECT_EQ(proxy.post(3), code::dont_get) << "posted already";

    // Cancelled: nothing sent, the next get lends again.
    ASSERT_NE(proxy.get(2), nullptr);
    proxy.cancel();
    EXPECT_EQ(proxy.post(2), code::dont_get);
    ASSERT_EQ(proxy.write_text("after"), 0);
    f = next_value(stub);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data, bytes("after"));

    // Unlinked: still current (read from the history is unchanged), the reason is returned.
    proxy.unlink();
    auto bye = stub.next();
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->type(), t_command_shutdown);
    EXPECT_EQ(proxy.write_text("unsent"), code::no_sync_data);
    char buf[8];
    unsigned len = sizeof buf;
    ASSERT_EQ(proxy.read(buf, &len), 0);
    EXPECT_EQ(std::string(buf, len), "after");
    EXPECT_NE(proxy.get(1), nullptr) << "write gave its block back";
    proxy.cancel();

    // Linked again under the timer, the unsent value is the current one.
    Quon36::Promise* promise = proxy.async_link(10.0);
    auto asked = stub.next();
    ASSERT_TRUE(asked);
    ASSERT_TRUE(stub.send(answer_to(*asked, t_command_connect_return, 0)));
    ASSERT_EQ(proxy.await_link_return(promise, nullptr), 0);
    ASSERT_EQ(proxy.set_sync_model(true, c_on_timer, 0.05), 0);
    f = next_value(stub);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data, bytes("unsent"));
    ASSERT_EQ(proxy.set_sync_model(true, c_on_post, 0.0), 0);
}

bool fail_headers(unsigned size) { return size == sizeof(Quon36::Packet); }

// A value that did not leave is neither numbered nor kept: the caller gets the reason, the history
// holds only what was sent, and the next value sent takes the next number. It is current all the
// same, so the timer sends it later.
TEST_F(Proxy_command_test, AValueThatDidNotLeaveIsNeitherNumberedNorKept) {
    raw_wire::Raw_site site("cmdnomem");
    Command_proxy proxy;
    Raw_stub stub = connect_linked(site, proxy);
    ASSERT_TRUE(stub.ok());
    proxy.set_history_size(5);
    ASSERT_EQ(proxy.write_text("first"), 0);
    auto f = next_value(stub);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->msg_num(), 1);

    // An unreliable value gets one try at its header.
    ASSERT_EQ(proxy.set_sync_model(false, c_on_post, 0.0), 0);
    Quon36::set_alloc_fault_hook(&fail_headers);
    int result = proxy.write_text("lost");
    Quon36::set_alloc_fault_hook(nullptr);
    EXPECT_EQ(result, code::empty_memory);
    EXPECT_EQ(values_of(proxy.see_history(5)), (std::vector<std::string>{"first"}));

    ASSERT_EQ(proxy.write_text("kept"), 0);
    f = next_value(stub);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data, bytes("kept"));
    EXPECT_EQ(f->msg_num(), 2) << "the lost value took a number";
    EXPECT_EQ(values_of(proxy.see_history(5)), (std::vector<std::string>{"kept", "first"}));
}

// The values of a history, a long one by its size only.
std::vector<std::string> named_values(Quon36::Letter_case* snapshot) {
    std::vector<std::string> out = values_of(snapshot);
    for (std::string& v : out) {
        if (v.size() > 64) v = std::to_string(v.size()) + " bytes";
    }
    return out;
}

// A stub that does not read: one value beyond the connection's queue bound is taken into the
// empty queue and stays there, so the relay refuses the next.
TEST_F(Proxy_command_test, AValueTheRelayRefusesIsNeitherNumberedNorKept) {
    raw_wire::Raw_site site("cmdfull");
    Command_proxy proxy;
    Raw_stub stub = connect_linked(site, proxy);
    ASSERT_TRUE(stub.ok());
    proxy.set_history_size(5);
    std::string const big(Quon36::c_max_queued_bytes + 4096, 'b');
    ASSERT_EQ(proxy.write_text(big), 0) << "an empty queue takes any one message";
    EXPECT_EQ(proxy.write_text("refused"), Quon36::QUON_ERR_BUSY_LOCALHOST_);
    std::string const big_name = std::to_string(big.size()) + " bytes";
    EXPECT_EQ(named_values(proxy.see_history(5)), (std::vector<std::string>{big_name})) << "the refused value was kept";
    EXPECT_NE(proxy.get(1), nullptr) << "write gave its block back";
    proxy.cancel();

    // Read again, the queue drains; the refused value took no number.
    auto f = next_value(stub);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data.size(), big.size());
    EXPECT_EQ(f->msg_num(), 1);
    // Still current: the timer sends it.
    ASSERT_EQ(proxy.set_sync_model(true, c_on_timer, 0.02), 0);
    f = next_value(stub);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data, bytes("refused"));
    EXPECT_EQ(f->msg_num(), 2);
    ASSERT_EQ(proxy.set_sync_model(true, c_on_post, 0.0), 0);
    EXPECT_EQ(values_of(proxy.see_history(1)), (std::vector<std::string>{"refused"}));
}

// A second endpoint of an id is not registered, so the proxy's teardown does not take back its
// lent block: stopped between write's get and post, its post fails and leaves the block lent, as
// a get racing a teardown would. write must give it back.
class Unregistered_command : public Quon36::Proxy_command {
public:
    explicit Unregistered_command(Quon36::Proxy const& proxy)
        : Quon36::Proxy(proxy), Quon36::Proxy_command(c_command_id, proxy) {}
};

// A size no other block of the test comes near, so the store's total shows whether it is live.
constexpr unsigned c_stop_size = (1u << 20) + 777;
std::atomic<Quon36::Proxy*> g_stop_in_get{nullptr};

// Stops the proxy inside the get of a c_stop_size block, once.
bool stop_in_get(unsigned size) {
    if (size != c_stop_size + sizeof(Quon36::Packet)) return false;
    if (Quon36::Proxy* proxy = g_stop_in_get.exchange(nullptr)) proxy->stop();
    return false;
}

TEST_F(Proxy_command_test, AWriteWhosePostFailsGivesTheBlockBack) {
    raw_wire::Raw_site site("cmdwcancel");
    Command_proxy proxy;
    ::testing::internal::CaptureStderr();
    Unregistered_command second(proxy);
    ::testing::internal::GetCapturedStderr();
    Raw_stub stub = connect_linked(site, proxy);
    ASSERT_TRUE(stub.ok());
    ASSERT_LT(Quon36::gp_memory->get_total(), c_stop_size);

    g_stop_in_get = &proxy;
    Quon36::set_alloc_fault_hook(&stop_in_get);
    std::string const value(c_stop_size, 'w');
    int result = second.write(value.data(), c_stop_size);
    Quon36::set_alloc_fault_hook(nullptr);
    ASSERT_EQ(g_stop_in_get.load(), nullptr) << "the proxy was not stopped inside write";
    EXPECT_EQ(result, err::is_not_created);
    EXPECT_LT(Quon36::gp_memory->get_total(), c_stop_size) << "the value's block is still live";

    // Connected again, this thread may compose the next value.
    stub = raw_wire::link_raw_stub(site, proxy, "cmdp", udp_port_);
    ASSERT_TRUE(proxy.connects.wait_for(2));
    EXPECT_NE(second.get(4), nullptr) << "the failed write left its block lent";
    second.cancel();
}

TEST_F(Proxy_command_test, AProxyNotConnectedLendsNothingAndWritesNothing) {
    Command_proxy proxy;
    ASSERT_EQ(proxy.start("cmdp@nowhere-at-all"), 0);
    EXPECT_EQ(proxy.get(4), nullptr);
    EXPECT_EQ(proxy.write_text("x"), err::is_not_created);
    EXPECT_EQ(proxy.post(1), err::is_not_created);
    char buf[4];
    unsigned len = sizeof buf;
    EXPECT_EQ(proxy.read(buf, &len), code::empty_history) << "started: the history is read";
}

// Delegated replies nobody asked for (a hostile or confused stub) neither link nor reach on_link.
TEST_F(Proxy_command_test, DelegatedRepliesThatWereNeverAskedForAreDropped) {
    raw_wire::Raw_site site("cmdforged");
    Command_proxy proxy;
    Raw_stub stub = connect(site, proxy);
    ASSERT_TRUE(stub.ok());
    Frame_fields forged = from_stub(t_delegate_command_connect_return, 77);
    forged.code = c_command_id;
    ASSERT_TRUE(stub.send(forged));
    forged.type = t_delegate_command_connect_error_return;
    forged.error = 7;
    ASSERT_TRUE(stub.send(forged));
    // A real request's refusal comes through the same queue behind the forged ones.
    unsigned short n = 0;
    ASSERT_EQ(proxy.delegate_link(&n, 10.0), 0);
    auto asked = stub.next();
    ASSERT_TRUE(asked);
    ASSERT_TRUE(stub.send(answer_to(*asked, t_delegate_command_connect_error_return, 9)));
    ASSERT_TRUE(proxy.replies.wait_for(1));
    EXPECT_EQ(proxy.replies.items()[0].msg_num, n);
    EXPECT_EQ(proxy.replies.items()[0].result, 9);
    EXPECT_EQ(proxy.replies.size(), 1u) << "a forged reply reached on_link";
    EXPECT_FALSE(proxy.is_linked()) << "a forged acceptance linked the proxy";
}

// The lender's block is taken back by a stop and released by its post; nothing is left live.
TEST_F(Proxy_command_test, AStopTakesBackTheLentBlockWithoutFreeingItUnderItsWriter) {
    raw_wire::Raw_site site("cmdstop");
    Command_proxy proxy;
    Raw_stub stub = connect_linked(site, proxy);
    ASSERT_TRUE(stub.ok());
    ASSERT_EQ(proxy.write_text("current"), 0);
    auto* block = static_cast<char*>(proxy.get(64));
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(proxy.stop(), 0);
    std::memset(block, 'w', 64); // still the writer's
    EXPECT_EQ(proxy.post(64), err::is_not_created);
    EXPECT_EQ(proxy.post(64), err::is_not_created) << "released by the first post";
    EXPECT_EQ(values_of(proxy.see_history(5)).size(), 0u) << "values go with the connection";
    EXPECT_FALSE(proxy.is_linked());
}

TEST_F(Proxy_command_test, SendersAndBlocksAreBackAfterTheModelDestructionAndShutDown) {
    // What stays after the proxy: the UDP socket of the stub's port keeps its receive block until
    // shut-down. Values, the lent block and the connection's own blocks must all go.
    std::size_t const before = Quon36::gp_memory->get_live_blocks() + 1;
    {
        raw_wire::Raw_site site("cmdbase");
        Command_proxy proxy;
        Raw_stub stub = connect_linked(site, proxy);
        ASSERT_TRUE(stub.ok());
        int threads = raw_wire::thread_count();
        ASSERT_EQ(proxy.set_sync_model(true, c_on_timer, 0.02), 0);
        ASSERT_EQ(proxy.write_text("tick"), 0);
        ASSERT_TRUE(next_value(stub));
        EXPECT_EQ(raw_wire::thread_count(), threads) << "no thread of its own per sender";
        ASSERT_EQ(proxy.set_sync_model(true, c_on_post, 0.0), 0);
        EXPECT_EQ(Quon36::periodic_timer().scheduled(), 0u);
        ASSERT_EQ(proxy.set_sync_model(true, c_on_timer, 0.02), 0);
        EXPECT_NE(proxy.get(16), nullptr); // lent when the proxy goes
    }
    EXPECT_EQ(Quon36::periodic_timer().scheduled(), 0u) << "destruction ends the schedule";
    EXPECT_TRUE(raw_wire::eventually([&] { return Quon36::gp_memory->get_live_blocks() == before; }))
        << Quon36::gp_memory->get_live_blocks() << " live, " << before << " expected";

    // A sender still scheduled at shut-down stops with the library and stays stopped.
    raw_wire::Raw_site site("cmdfin");
    Command_proxy proxy;
    Raw_stub stub = connect_linked(site, proxy);
    ASSERT_TRUE(stub.ok());
    ASSERT_EQ(proxy.set_sync_model(true, c_on_timer, 0.02), 0);
    ASSERT_EQ(proxy.write_text("tick"), 0);
    ASSERT_TRUE(next_value(stub));
    raw_wire::finalize_checked();
    EXPECT_EQ(Quon36::periodic_timer().scheduled(), 0u);
    Quon36::initialize(2, 0, 0, udp_port_);
    EXPECT_EQ(Quon36::periodic_timer().scheduled(), 0u) << "waits for set_sync_model";
    EXPECT_EQ(proxy.set_sync_model(true, c_on_timer, 0.02), 0);
    EXPECT_EQ(Quon36::periodic_timer().scheduled(), 1u);
}

} // namespace
} // namespace proxy_command_test
