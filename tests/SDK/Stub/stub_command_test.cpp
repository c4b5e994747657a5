// The stub's command endpoint seen from raw proxies: per-proxy histories and their bounds, the
// values' delivery to on_sync, snapshots and reads by name or address, the ends of a link, and
// the bytes of every command message the stub sends or takes.
#include "tests/SDK/Stub/command_support.h"
#include "tests/SDK/Stub/event_support.h"

#include <cmath>
#include <cstring>

namespace stub_test {
namespace {

using Command_test = Library_test;

// The code `read` returns when the newest value does not fit the caller's buffer. The read cases
// show that `*len` is then set to the value's full size and the buffer holds as many leading bytes
// as it had room for.
constexpr int32_t c_bound_out = static_cast<int32_t>(0xC0000002u);
// The code `read` returns when the proxy's history holds nothing, as with a history size of 0 or
// after the link has ended.
constexpr int32_t c_empty_history = static_cast<int32_t>(0xD0000004u);

using Values = std::vector<std::vector<uint8_t>>;

// Seconds of a 16-bit time word: a 10-bit mantissa over 1024 above a 6-bit exponent biased by 31.
double decode_word(uint16_t w) { return std::ldexp((w >> 6) / 1024.0, (w & 63) - 31); }

// Keeps the order given, so expected lists are written newest first, the order in which `history`
// returns values.
Values values(std::initializer_list<char const*> list) {
    Values out;
    for (char const* s : list) out.push_back(bytes_of(s));
    return out;
}

// Sends values "<tag>1" ... "<tag>n" and waits until the stub has taken them all.
void push(Command_stub& stub, Raw_client& c, char const* tag, int n) {
    // `syncs` counts every value the stub has ever taken, so the wait is for `before + n` and not
    // for `n`. Otherwise a stub reused across cases would count values from earlier cases.
    std::size_t before = stub.syncs.size();
    // Tag "v" with n 3 sends "v1", "v2" and "v3", each numbered by its index. A failed ASSERT
    // returns only from `push`, so callers go on and fail on their own checks.
    for (int i = 1; i <= n; ++i) ASSERT_TRUE(send_value(c, tag + std::to_string(i), static_cast<uint16_t>(i)));
    ASSERT_TRUE(stub.syncs.wait_for(before + static_cast<std::size_t>(n)));
}

// One history-size case: the size to set, how many values to send, and the values expected to
// remain.
struct History_case {
    char const* what;
    int size; // -1: the default
    int sent;
    // Newest first; empty when the size keeps nothing.
    Values kept;
};

// Cases share one stub and port. Each case links a fresh client, and each ends with
// `unlink_all_proxy`, so no case sees another's links or values.
TEST_F(Command_test, EachProxysHistoryKeepsItsNewestValuesUpToTheSize) {
    History_case const cases[] = {
        {"default size", -1, 5, values({"v5"})},
        {"size 3", 3, 5, values({"v5", "v4", "v3"})},
        {"size 3, fewer values", 3, 2, values({"v2", "v1"})},
        {"size 0", 0, 5, {}},
    };
    Command_stub stub;
    uint16_t port = start(stub);
    for (History_case const& c : cases) {
        SCOPED_TRACE(c.what);
        // -1 sets 1 explicitly, and the "default size" case expects only the newest value, "v5".
        stub.set_history_size(c.size < 0 ? 1u : static_cast<unsigned>(c.size));
        Raw_client client = linked_command_client(stub, port);
        std::size_t before = stub.syncs.size();
        // The size bounds only what is kept: even at size 0, all of `c.sent` values reach on_sync.
        push(stub, client, "v", c.sent);
        EXPECT_EQ(stub.syncs.size(), before + static_cast<std::size_t>(c.sent)) << "every value reaches on_sync";
        // Asking for 10 is more than any case keeps, so the whole history comes back. For size 3
        // after five values that is v5, v4, v3.
        EXPECT_EQ(stub.history(at(client), 10), c.kept);
        // A count of 1 gives only the newest value, or nothing when none is kept.
        EXPECT_EQ(stub.history(at(client), 1), c.kept.empty() ? Values{} : Values{c.kept.front()});
        char buf[16] = {};
        unsigned len = sizeof buf;
        // `read` copies the newest value. With size 0 nothing is kept, so the empty-history code
        // comes back instead.
        int result = stub.read(at(client), buf, &len);
        if (c.kept.empty()) {
            EXPECT_EQ(result, c_empty_history);
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(std::vector<uint8_t>(buf, buf + len), c.kept.front());
        }
        // Ends the link, which drops its values, so the next case's size applies to a fresh
        // history.
        stub.unlink_all_proxy();
    }
}

TEST_F(Command_test, TwoProxiesKeepSeparateHistories) {
    Command_stub stub;
    stub.set_history_size(3);
    uint16_t port = start(stub);
    Raw_client a = linked_command_client(stub, port, "proxy-a");
    Raw_client b = linked_command_client(stub, port, "proxy-b");
    push(stub, a, "a", 2);
    push(stub, b, "b", 4);
    EXPECT_EQ(stub.history(at(a)), values({"a2", "a1"}));
    EXPECT_EQ(stub.history(at(b)), values({"b4", "b3", "b2"}));
    // The first byte tells the sender apart: a value starting with 'a' must carry a's local port,
    // any other must carry b's.
    for (Sync_seen const& s : stub.syncs.items())
        EXPECT_EQ(s.from.port, s.data[0] == 'a' ? a.local_port() : b.local_port());
}

// Five values are kept at size 5. The size is then lowered to 2, and only the arrival of v6 trims
// the history to v6, v5.
TEST_F(Command_test, ALowerSizeCutsTheHistoryWhenTheNextValueArrives) {
    Command_stub stub;
    stub.set_history_size(5);
    uint16_t port = start(stub);
    Raw_client client = linked_command_client(stub, port);
    push(stub, client, "v", 5);
    stub.set_history_size(2);
    EXPECT_EQ(stub.history(at(client)).size(), 5u) << "the setting alone cuts nothing";
    ASSERT_TRUE(send_value(client, "v6", 6));
    // Six in all: the five pushed values plus v6.
    ASSERT_TRUE(stub.syncs.wait_for(6));
    EXPECT_EQ(stub.history(at(client)), values({"v6", "v5"}));
}

TEST_F(Command_test, WithoutSyncValuesAreStoredButNotHandedToTheApplication) {
    Command_stub stub;
    // With sync off the value is still stored, but on_sync is not called for it.
    stub.set_sync(false);
    uint16_t port = start(stub);
    Raw_client client = linked_command_client(stub, port);
    ASSERT_TRUE(send_value(client, "quiet", 1));
    // No on_sync runs for "quiet", so there is nothing to wait on, and the history is polled
    // instead.
    ASSERT_TRUE(eventually([&] { return stub.history(at(client)) == values({"quiet"}); }));
    stub.set_sync(true);
    ASSERT_TRUE(send_value(client, "loud", 2));
    // "quiet" added no sync, so the first sync recorded can only be "loud".
    ASSERT_TRUE(stub.syncs.wait_for(1));
    // One endpoint's values are handled in order: "quiet" was done before "loud" came.
    auto syncs = stub.syncs.items();
    ASSERT_EQ(syncs.size(), 1u);
    EXPECT_EQ(syncs[0].data, bytes_of("loud"));
}

TEST_F(Command_test, AValueFromAConnectedButUnlinkedProxyIsDropped) {
    Command_stub stub;
    stub.set_history_size(3);
    uint16_t port = start(stub);
    // A plain connection with no command link yet: values sent now must not be kept.
    Raw_client client = Raw_client::connect(port);
    ASSERT_TRUE(stub.connects.wait_for(1));
    ASSERT_TRUE(send_value(client, "early", 1));
    // The unreliable variant of a value is dropped before the link as well.
    ASSERT_TRUE(send_value(client, "udp", 2, c_word_infinite, type::command_udp));
    // The link request. Only after its `connect_return` does a value count.
    ASSERT_TRUE(client.send(command_fields(t_command_connect, 3)));
    auto reply = client.next();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->type(), t_command_connect_return);
    ASSERT_TRUE(send_value(client, "linked", 4));
    ASSERT_TRUE(stub.syncs.wait_for(1));
    auto syncs = stub.syncs.items();
    // Exactly one sync, so neither "early" nor "udp" was taken.
    ASSERT_EQ(syncs.size(), 1u);
    EXPECT_EQ(syncs[0].data, bytes_of("linked"));
    EXPECT_EQ(stub.history(at(client)), values({"linked"}));
}

TEST_F(Command_test, ValuesAreFoundByAnnouncedNameOrByAddress) {
    Command_stub stub;
    stub.set_history_size(2);
    uint16_t port = start(stub);
    Raw_client first = linked_command_client(stub, port, "named");
    Raw_client other = linked_command_client(stub, port, "other");
    push(stub, first, "n", 2);
    push(stub, other, "o", 1);
    // Zero address and port: the proxy is found by its announced name alone.
    Address by_name(0, 0, "named");
    Address unknown_name(loopback(), first.local_port(), "nobody"); // falls back to IPv4 and port
    // All three forms resolve to the first proxy's values.
    for (Address a : {by_name, at(first), unknown_name}) {
        EXPECT_EQ(stub.history(a), values({"n2", "n1"}));
        char buf[8] = {};
        unsigned len = sizeof buf;
        ASSERT_EQ(stub.read(a, buf, &len), 0);
        EXPECT_EQ(std::string(buf, len), "n2");
    }
    // The first connection under a name wins; a name nobody announced at a free address is empty.
    Raw_client second = linked_command_client(stub, port, "named");
    push(stub, second, "s", 1);
    EXPECT_EQ(stub.history(by_name), values({"n2", "n1"}));
    // Port 1 has no proxy and "nobody" was never announced, so the history is empty.
    EXPECT_TRUE(stub.history(Address(loopback(), 1, "nobody")).empty());
    // unlink by name ends the first proxy's link only.
    stub.unlink(by_name);
    auto bye = first.next();
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->type(), t_command_disconnect);
    // The second "named" proxy gets no disconnect. "other" and the second "named" proxy keep their
    // links, which makes the two counted below.
    EXPECT_TRUE(second.quiet_for(100ms));
    EXPECT_EQ(stub.link_count(), 2u);
}

TEST_F(Command_test, AValueSeenInsideOnSyncIsReadable) {
    Command_stub stub;
    // The stub reads from inside on_sync and records what it read in `inside_reads`.
    stub.read_inside = true;
    uint16_t port = start(stub);
    Raw_client client = linked_command_client(stub, port);
    push(stub, client, "in", 2);
    // Each value is readable while its own on_sync runs, and the reads come in arrival order.
    EXPECT_EQ(stub.inside_reads.items(), values({"in1", "in2"}));
}

// One value's send form and what on_sync must report for it: sync model, and period in seconds.
struct Model_case {
    char const* what;
    uint8_t type;
    uint16_t timeout;
    std::string value;
    Quon36::Sync_model model;
    double period;
};

TEST_F(Command_test, ValuesArriveWithTheModelAndPeriodOfTheirTimeOut) {
    // The periodic case expects 0.5009765625 s, which is 513/1024, exactly representable as a
    // 10-bit mantissa at the unbiased exponent.
    Model_case const cases[] = {
        {"on post, reliable", type::command_sync, c_word_infinite, "post", 0, c_infinite_seconds},
        {"on post, unreliable", type::command_udp, c_word_infinite, "udp", 0, c_infinite_seconds},
        {"periodic", type::command_sync, c_word_period, std::string(1000, 'p'), 1, 0.5009765625},
        {"no data", type::command_sync, c_word_infinite, "", 0, c_infinite_seconds},
    };
    Command_stub stub;
    uint16_t port = start(stub);
    Raw_client client = linked_command_client(stub, port);
    // Counts syncs across cases on the one stub, and gives each value the number n + 1.
    std::size_t n = 0;
    for (Model_case const& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(send_value(client, c.value, static_cast<uint16_t>(n + 1), c.timeout, c.type));
        ASSERT_TRUE(stub.syncs.wait_for(++n));
        Sync_seen s = stub.syncs.items().back();
        EXPECT_EQ(s.from.port, client.local_port());
        EXPECT_EQ(s.from.id, "raw-proxy");
        EXPECT_EQ(s.model, c.model);
        EXPECT_DOUBLE_EQ(s.period, c.period);
        EXPECT_EQ(s.data, bytes_of(c.value));
        // `null_data` is set only for a value with no bytes.
        EXPECT_EQ(s.null_data, c.value.empty());
        Quon36::History h(stub.see_history(at(client), 1));
        ASSERT_EQ(h.size(), 1u);
        // The snapshot's time-out is what is left of it here, never more than the sender's.
        EXPECT_LE(h[0].timeout, c.period);
        EXPECT_GE(h[0].timeout, c.period * 0.9);
        // The snapshot records the value's byte count.
        EXPECT_EQ(h[0].size, c.value.size());
    }
}

// One `read` call: whether to pass null for the buffer or for the length, the length passed in,
// and the expected result, length afterwards and number of bytes copied.
struct Read_case {
    char const* what;
    bool null_buf, null_len;
    unsigned len;
    int result;
    unsigned len_after;
    std::size_t copied;
};

// The ten-byte value "0123456789" is read in each way. For "too small", 4 bytes are copied, the
// cut code comes back, and `len` reports the full 10. The null cases copy nothing and leave `len`
// at 100.
TEST_F(Command_test, ReadCopiesWhatFitsAndReportsACutValueWithItsSize) {
    Read_case const cases[] = {
        {"room to spare", false, false, 100, 0, 10, 10},
        {"exact size", false, false, 10, 0, 10, 10},
        {"too small", false, false, 4, c_bound_out, 10, 4},
        {"empty buffer", false, false, 0, c_bound_out, 10, 0},
        {"null buffer", true, false, 100, err::object_is_not_exist, 100, 0},
        {"null length", false, true, 100, err::object_is_not_exist, 100, 0},
    };
    Command_stub stub;
    uint16_t port = start(stub);
    Raw_client client = linked_command_client(stub, port);
    ASSERT_TRUE(send_value(client, "0123456789", 1));
    ASSERT_TRUE(stub.syncs.wait_for(1));
    for (Read_case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Filled with '.' so any byte written past what was copied shows up.
        std::vector<char> buf(100, '.');
        unsigned len = c.len;
        int result = stub.read(at(client), c.null_buf ? nullptr : buf.data(), c.null_len ? nullptr : &len);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(len, c.len_after);
        EXPECT_EQ(std::string(buf.data(), c.copied), std::string("0123456789").substr(0, c.copied));
        // With `copied` 0 this checks the very first byte.
        EXPECT_EQ(buf[c.copied], '.') << "nothing written past what was copied";
    }
}

// The six ways a link ends. The first three come from the proxy's side, the others from the
// stub's.
enum class Ending { proxy_unlink, delegated_unlink, loss, stub_unlink, stub_unlink_all, stop };

struct Ending_case {
    char const* what;
    Ending how;
    // Whether on_unlink must run: only for endings from the proxy's side.
    bool on_unlink;
};

TEST_F(Command_test, EveryEndOfALinkDropsItsValues) {
    Ending_case const cases[] = {
        {"proxy's unlink", Ending::proxy_unlink, true},
        {"proxy's delegated unlink", Ending::delegated_unlink, true},
        {"loss of the connection", Ending::loss, true},
        {"stub's unlink", Ending::stub_unlink, false},
        {"stub's unlink of all", Ending::stub_unlink_all, false},
        {"stop", Ending::stop, false},
    };
    Command_stub stub;
    stub.set_history_size(3);
    uint16_t port = start(stub);
    // Each case links a new client on the same stub. The stop case restarts the stub and updates
    // `port`.
    for (Ending_case const& c : cases) {
        SCOPED_TRACE(c.what);
        Raw_client client = linked_command_client(stub, port);
        Address from = at(client);
        // Two values are kept, so the checks after the ending show they were dropped.
        push(stub, client, "e", 2);
        ASSERT_EQ(stub.history(from).size(), 2u);
        std::size_t unlinks = stub.unlinks.size();
        switch (c.how) {
        case Ending::proxy_unlink: ASSERT_TRUE(client.send(command_fields(t_command_shutdown, 9))); break;
        case Ending::delegated_unlink:
            ASSERT_TRUE(client.send(command_fields(t_delegate_command_shutdown, 9)));
            break;
        // Resetting the raw client drops the connection without any unlink message.
        case Ending::loss: client.reset(); break;
        case Ending::stub_unlink: stub.unlink(from); break;
        case Ending::stub_unlink_all: stub.unlink_all_proxy(); break;
        case Ending::stop: ASSERT_EQ(stub.stop(), 0); break;
        }
        // Endings from the proxy's side are seen through on_unlink. Those from the stub's side,
        // except stop, send the proxy a disconnect. After a stop no message is checked.
        if (c.on_unlink) {
            ASSERT_TRUE(stub.unlinks.wait_for(unlinks + 1));
        } else if (c.how != Ending::stop) {
            auto bye = client.next();
            ASSERT_TRUE(bye);
            EXPECT_EQ(bye->type(), t_command_disconnect);
        }
        // While stopped, `read` gives `is_not_created` and `see_history` gives null. The stub is
        // then started again, so the checks below run on the restarted stub.
        if (c.how == Ending::stop) {
            char buf[8];
            unsigned len = sizeof buf;
            EXPECT_EQ(stub.read(from, buf, &len), err::is_not_created);
            EXPECT_EQ(stub.see_history(from, 5), nullptr);
            port = start(stub);
        }
        char buf[8];
        unsigned len = sizeof buf;
        // After any ending, the old address has an empty history.
        EXPECT_EQ(stub.read(from, buf, &len), c_empty_history);
        EXPECT_TRUE(stub.history(from).empty());
        EXPECT_EQ(stub.link_count(), 0u);
        // Only endings from the proxy's side add an unlink notice, exactly one each.
        EXPECT_EQ(stub.unlinks.size(), unlinks + (c.on_unlink ? 1u : 0u));
    }
}

TEST_F(Command_test, ALinkAgainStartsWithAnEmptyHistory) {
    Command_stub stub;
    stub.set_history_size(3);
    uint16_t port = start(stub);
    Raw_client client = linked_command_client(stub, port);
    push(stub, client, "old", 2);
    // The proxy's unlink, followed by a new link on the same connection.
    ASSERT_TRUE(client.send(command_fields(t_command_shutdown, 9)));
    ASSERT_TRUE(stub.unlinks.wait_for(1));
    ASSERT_TRUE(client.send(command_fields(t_command_connect, 10)));
    auto reply = client.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type(), t_command_connect_return);
    // Same address as before, yet the values from the first link are gone.
    EXPECT_TRUE(stub.history(at(client)).empty());
    push(stub, client, "new", 1);
    EXPECT_EQ(stub.history(at(client)), values({"new1"}));
}

TEST_F(Command_test, TheProxysUnlinkIsReportedWithItsCodeAndTheStubsUnlinkIsNot) {
    Command_stub stub;
    uint16_t port = start(stub);
    Raw_client a = linked_command_client(stub, port);
    Raw_client b = linked_command_client(stub, port);
    ASSERT_TRUE(a.send(command_fields(t_command_shutdown, 9)));
    ASSERT_TRUE(stub.unlinks.wait_for(1));
    Command_unlink_seen u = stub.unlinks.items()[0];
    EXPECT_EQ(u.from.port, a.local_port());
    EXPECT_EQ(u.from.id, "raw-proxy");
    // A plain unlink from the proxy carries code 0 and last error 0.
    EXPECT_EQ(u.from.code, 0);
    EXPECT_EQ(u.last_error, 0);
    EXPECT_TRUE(a.quiet_for(100ms)) << "the proxy's own unlink gets no answer";

    stub.unlink(at(b));
    // b is no longer linked, so this call sends nothing more. b sees one disconnect, and `unlinks`
    // stays at 1 because the stub's unlinks do not call on_unlink.
    stub.unlink(at(b)); // no longer linked: nothing
    auto bye = b.next();
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->type(), t_command_disconnect);
    EXPECT_TRUE(b.quiet_for(200ms)) << "one unlink message";
    EXPECT_EQ(stub.unlinks.size(), 1u);
}

// One link request: message type, endpoint code, the decision the stub is set to give, and the
// expected reply type and error field.
struct Link_case {
    char const* what;
    uint8_t request;
    uint16_t code;
    int decision;
    uint8_t reply;
    int32_t error;
};

// The bytes of every command message the stub answers or sends, read off the wire.
TEST_F(Command_test, CommandMessagesOnTheWire) {
    // A nonzero decision comes back as the error. An unknown code, 0x0999, is refused with
    // `not_support_code` even under decision 0.
    Link_case const cases[] = {
        {"accepted", t_command_connect, c_command_id, 0, t_command_connect_return, 0},
        {"delegated, accepted", t_delegate_command_connect, c_command_id, 0, t_delegate_command_connect_return, 0},
        {"refused", t_command_connect, c_command_id, 9, t_command_connect_error_return, 9},
        {"delegated, refused", t_delegate_command_connect, c_command_id, 9, t_delegate_command_connect_error_return,
         9},
        {"no such endpoint", t_command_connect, 0x0999, 0, t_command_connect_error_return, err::not_support_code},
        {"delegated, no such endpoint", t_delegate_command_connect, 0x0999, 0,
         t_delegate_command_connect_error_return, err::not_support_code},
    };
    Command_stub stub;
    uint16_t port = start(stub);
    for (Link_case const& c : cases) {
        SCOPED_TRACE(c.what);
        stub.decision = c.decision;
        std::size_t before = stub.connects.size();
        Raw_client client = Raw_client::connect(port);
        ASSERT_TRUE(stub.connects.wait_for(before + 1));
        Frame_fields asked = command_fields(c.request, 0x2345, c.code);
        // The request carries data, which the reply must not echo: its data size is 0.
        asked.data = bytes_of("junk");
        ASSERT_TRUE(client.send(asked));
        auto reply = client.next();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->type(), c.reply);
        EXPECT_EQ(reply->code(), c.code);
        EXPECT_EQ(reply->msg_num(), 0x2345);
        EXPECT_EQ(reply->error(), c.error);
        // The reply carries what is left of the request's 10 s.
        EXPECT_LE(decode_word(reply->timeout_word()), 10.0);
        // Above 9 s means less than a second passed between request and reply.
        EXPECT_GT(decode_word(reply->timeout_word()), 9.0);
        EXPECT_EQ(reply->data_size(), 0u);
        // A zero error field means the link was made. Refused and unknown-code cases leave no
        // link.
        bool linked = c.error == 0;
        std::size_t syncs = stub.syncs.size();
        EXPECT_EQ(stub.link_count(), linked ? 1u : 0u);
        // Values, unlinks and values for other ids: a linked proxy's value is kept, the rest dropped.
        ASSERT_TRUE(send_value(client, "w", 1, c_word_infinite, type::command_sync, c.code));
        // A value and two unlinks addressed to id 0x0998. None may reach the stub's records, and
        // `unlinks` stays 0.
        ASSERT_TRUE(send_value(client, "w", 2, c_word_infinite, type::command_udp, 0x0998));
        ASSERT_TRUE(client.send(command_fields(t_command_shutdown, 3, 0x0998)));
        ASSERT_TRUE(client.send(command_fields(t_delegate_command_shutdown, 4, 0x0998)));
        // Only when linked is one value taken. The stub's own unlink then sends a disconnect with
        // the endpoint's code, no error, an infinite time word, gate port 0 and no data.
        if (linked) {
            ASSERT_TRUE(stub.syncs.wait_for(syncs + 1));
            stub.unlink(at(client));
            auto bye = client.next();
            ASSERT_TRUE(bye);
            EXPECT_EQ(bye->type(), t_command_disconnect);
            EXPECT_EQ(bye->code(), c_command_id);
            EXPECT_EQ(bye->error(), 0);
            EXPECT_EQ(bye->timeout_word(), c_word_infinite);
            EXPECT_EQ(bye->gate_port(), 0);
            EXPECT_EQ(bye->data_size(), 0u);
            EXPECT_EQ(bye->head[0], 2);
        }
        // Nothing else comes back: no reply to the value, to the unlinks or to the other id's
        // messages.
        EXPECT_TRUE(client.quiet_for(100ms));
        EXPECT_EQ(stub.unlinks.size(), 0u);
        // The count grows by one only for a linked proxy.
        EXPECT_EQ(stub.syncs.size(), syncs + (linked ? 1u : 0u));
    }
}

// Values that the stub keeps for proxies go with the endpoint; the block count is checked when
// the library shuts down.
TEST_F(Command_test, ValuesHeldWhenTheEndpointGoesAreReleased) {
    // Held by pointer so the endpoint can be destroyed partway through, while a snapshot still
    // exists.
    auto stub = std::make_unique<Command_stub>();
    stub->set_history_size(4);
    uint16_t port = start(*stub);
    Raw_client a = linked_command_client(*stub, port);
    Raw_client b = linked_command_client(*stub, port);
    // Each value is 4096 'x' plus a digit, 4097 bytes, and all four fit the history size.
    push(*stub, a, std::string(4096, 'x').c_str(), 4);
    push(*stub, b, "b", 3);
    Quon36::History kept(stub->see_history(at(a), 2));
    ASSERT_EQ(kept.size(), 2u);
    // Destroys the endpoint together with every value it kept.
    stub.reset();
    // A snapshot outlives the endpoint.
    EXPECT_EQ(kept[0].size, 4097u);
    EXPECT_EQ(static_cast<char const*>(kept[0].data)[0], 'x');
    // Releases the snapshot's values before the fixture shuts the library down and checks the
    // block count.
    kept.clear();
}

// Base stub for attached endpoints. It counts connects and logs "disconnect" into a log shared
// with its endpoints.
class Logging_stub : public Quon36::Stub {
public:
    ~Logging_stub() override { stop(); }
    void on_connect(Address) override { connects.add(1); }
    void on_disconnect(Address) override { log.add("disconnect"); }
    Recorder<int> connects;
    Recorder<std::string> log;
};

class Attached_command : public Quon36::Stub_command {
public:
    // The base is handed to both the virtual base and Stub_command. `log` refers to the base's
    // recorder, so endpoint and base entries land in one order.
    Attached_command(Logging_stub& base, uint16_t id) : Quon36::Stub(base), Quon36::Stub_command(id, base), log(base.log) {}
    ~Attached_command() override { stop(); }
    void on_sync(Address, Quon36::Sync_model, double, double, void const*, unsigned) override { syncs.add(1); }
    void on_unlink(Address, int) override { log.add("command"); }
    Recorder<std::string>& log;
    Recorder<int> syncs;
};

class Attached_event : public Quon36::Stub_event {
public:
    // Like the command endpoint, but logs "event" when its link ends.
    Attached_event(Logging_stub& base, uint16_t id) : Quon36::Stub(base), Quon36::Stub_event(id, base), log(base.log) {}
    ~Attached_event() override { stop(); }
    void on_unlink(Address, int) override { log.add("event"); }
    Recorder<std::string>& log;
};

// Endpoints go before the base stub they are attached to.
struct Linked_kinds {
    Linked_kinds() : command(base, c_command_id), event(base, c_event_id) {}
    // Declared first, so it is built before and destroyed after the endpoints, which hold
    // references to it.
    Logging_stub base;
    Attached_command command;
    Attached_event event;
};

TEST_F(Command_test, AnAttachedEndpointWorksAndALossEndsEventLinksBeforeCommandLinks) {
    Linked_kinds stub;
    uint16_t port = start(stub.base);
    Raw_client client = Raw_client::connect(port);
    ASSERT_TRUE(stub.base.connects.wait_for(1));
    // A command link and an event link on one connection. Their replies may come in either order,
    // so each is checked against both types.
    ASSERT_TRUE(client.send(command_fields(t_command_connect, 1)));
    ASSERT_TRUE(client.send(link_fields(t_event_connect, 2)));
    for (int i = 0; i < 2; ++i) {
        auto reply = client.next();
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->type() == t_command_connect_return || reply->type() == t_event_connect_return);
    }
    ASSERT_TRUE(send_value(client, "a", 3));
    ASSERT_TRUE(stub.command.syncs.wait_for(1));
    // The value is kept by the attached command endpoint.
    EXPECT_EQ(history_of(stub.command, at(client)), values({"a"}));
    // Dropping the connection ends both links and the connection itself.
    client.reset();
    ASSERT_TRUE(stub.base.log.wait_for(3));
    // The event link ends before the command link, and on_disconnect comes last.
    EXPECT_EQ(stub.base.log.items(), (std::vector<std::string>{"event", "command", "disconnect"}));
}

} // namespace
} // namespace stub_test
