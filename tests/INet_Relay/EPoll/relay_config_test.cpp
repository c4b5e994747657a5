// The relay's configuration file, "../Config/quon.ini" from the working directory: defaults
// without a readable file, the switches and integers it sets, and the start-ups it refuses, which
// must leave nothing behind and allow a good start-up afterwards.
#include "tests/INet_Relay/EPoll/relay_support.h"

#include "src/Quon/INet_Relay/EPoll/relay_internal.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <fstream>
#include <map>
#include <sstream>

namespace {

using namespace relay_test;
using namespace Quon36;

// The backlog a TCP listener on `port` was given, as the kernel reports it (sock_diag: for a
// listening socket the write-queue field is its maximum backlog).
std::optional<unsigned> listen_backlog(uint16_t port) {
    // Asks the kernel through a netlink sock_diag socket rather than parsing /proc; if the socket
    // cannot be made the result is empty, which start_and_use reports as a listener that is not
    // reported.
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } request{};
    // The length covers the netlink header and the request together, since the kernel reads them
    // as one message. NLM_F_DUMP asks for every listening IPv4 TCP socket in the namespace, so the
    // port is matched here, not by the kernel.
    request.nlh.nlmsg_len = sizeof request;
    request.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.req.sdiag_family = AF_INET;
    request.req.sdiag_protocol = IPPROTO_TCP;
    request.req.idiag_states = 1u << 10; // TCP_LISTEN
    std::optional<unsigned> found;
    // A short or failed send skips the reading entirely; the descriptor is still closed below and
    // the result stays empty.
    if (::send(fd, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request)) {
        std::vector<char> buf(64 * 1024);
        bool done = false;
        while (!done) {
            pollfd pfd{fd, POLLIN, 0};
            // The five-second poll bounds the wait on a silent kernel; a timeout or a failed recv
            // ends the loop with whatever match was found so far.
            if (::poll(&pfd, 1, 5000) <= 0) break;
            ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            // One recv can hold several netlink messages; NLMSG_OK and NLMSG_NEXT walk them,
            // shrinking left by each message's aligned length until the buffer is used up.
            int left = static_cast<int>(n);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
                // The dump ends with NLMSG_DONE; an error message ends it too. Setting done also
                // stops the outer loop, so no further recv is attempted.
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    break;
                }
                auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
                // The source port arrives in network byte order. If several listeners share the
                // port, the last one reported is kept.
                if (ntohs(m->id.idiag_sport) == port) found = m->idiag_wqueue;
            }
        }
    }
    ::close(fd);
    return found;
}

// The system's cap on any listen backlog, in this network namespace.
int somaxconn() {
    // If the file cannot be opened, the extraction below does nothing and the compile-time
    // SOMAXCONN is returned.
    std::ifstream in("/proc/sys/net/core/somaxconn");
    int value = SOMAXCONN;
    in >> value;
    return value;
}

// A counter of the TCP extension statistics of this network namespace (/proc/net/netstat).
std::optional<long long> tcp_ext(std::string const& name) {
    // /proc/net/netstat comes in line pairs: a line of counter names, then a line of their values
    // with the same prefix, so two lines are read per step and their words are paired off.
    std::ifstream in("/proc/net/netstat");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        // rfind with position 0 tests for the prefix; pairs of other groups, such as IpExt, are
        // skipped.
        if (names.rfind("TcpExt:", 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::string key, value;
        while (n >> key && v >> value)
            if (key == name) return std::stoll(value);
    }
    // Empty when no TcpExt line holds the name, for example on a kernel that lacks the counter.
    return std::nullopt;
}

// The relay's settings as a start-up without a file or without keys should leave them, so
// Settings{} is the expectation for every such case. The field order matters: the
// every_key_changed case fills it positionally.
struct Settings {
    bool auto_disconnect = true;
    bool server_socket_reuse = true;
    int listen_backlog = SOMAXCONN;
    bool server_linger_use = false;
    int server_linger_time = 1024;
    bool server_nagle_off_use = true;
    bool client_linger_use = false;
    int client_linger_time = 1024;
    bool client_nagle_off_use = true;
};

// A snapshot of the relay's globals, taken after initialize_inet, so that it can be compared field
// by field.
Settings current_settings() {
    Settings s;
    s.auto_disconnect = g_auto_disconnect;
    s.server_socket_reuse = g_server_socket_reuse;
    s.listen_backlog = g_listen_backlog;
    s.server_linger_use = g_server_linger_use;
    s.server_linger_time = g_server_linger_time;
    s.server_nagle_off_use = g_server_nagle_off_use;
    s.client_linger_use = g_client_linger_use;
    s.client_linger_time = g_client_linger_time;
    s.client_nagle_off_use = g_client_nagle_off_use;
    return s;
}

// Values no configuration in these tests produces, so a key left unread shows.
void scramble_settings() {
    // Each switch is turned over and each number set to -5, which no case writes; a key the reader
    // fails to set, even to its default, then shows as a mismatch.
    g_auto_disconnect = false;
    g_server_socket_reuse = false;
    g_listen_backlog = -5;
    g_server_linger_use = true;
    g_server_linger_time = -5;
    g_server_nagle_off_use = false;
    g_client_linger_use = true;
    g_client_linger_time = -5;
    g_client_nagle_off_use = false;
}

// Run in TearDown, so tests after this one, in this file or others, start from the defaults
// whatever a case wrote.
void restore_defaults() {
    Settings d;
    g_auto_disconnect = d.auto_disconnect;
    g_server_socket_reuse = d.server_socket_reuse;
    g_listen_backlog = d.listen_backlog;
    g_server_linger_use = d.server_linger_use;
    g_server_linger_time = d.server_linger_time;
    g_server_nagle_off_use = d.server_nagle_off_use;
    g_client_linger_use = d.client_linger_use;
    g_client_linger_time = d.client_linger_time;
    g_client_nagle_off_use = d.client_nagle_off_use;
}

// Each mismatch is labelled with the file key it comes from, so a failing parameterised case names
// the key.
void expect_settings(Settings const& want) {
    Settings got = current_settings();
    EXPECT_EQ(got.auto_disconnect, want.auto_disconnect) << "AUTO_DISCONNECT";
    EXPECT_EQ(got.server_socket_reuse, want.server_socket_reuse) << "SERVER_SOCKET_REUSE";
    EXPECT_EQ(got.listen_backlog, want.listen_backlog) << "SERVER_LISTEN_BACKLOG";
    EXPECT_EQ(got.server_linger_use, want.server_linger_use) << "SERVER_LINGER_USE";
    EXPECT_EQ(got.server_linger_time, want.server_linger_time) << "SERVER_LINGER_TIME";
    EXPECT_EQ(got.server_nagle_off_use, want.server_nagle_off_use) << "SERVER_NAGLE_OFF_USE";
    EXPECT_EQ(got.client_linger_use, want.client_linger_use) << "CLIENT_LINGER_USE";
    EXPECT_EQ(got.client_linger_time, want.client_linger_time) << "CLIENT_LINGER_TIME";
    EXPECT_EQ(got.client_nagle_off_use, want.client_nagle_off_use) << "CLIENT_NAGLE_OFF_USE";
}

// A file's section QUON: the nine keys with their default texts, then the case's changes
// (a value of nullptr removes the key).
using Edits = std::vector<std::pair<char const*, char const*>>;

// Starts from all nine keys at their default texts, so quon_section({}) parses to Settings{}. An
// edit naming an unknown key is ignored, a nullptr value drops the key, and the key order stays
// fixed: {{"SERVER_LISTEN_BACKLOG", "7"}} yields nine lines with SERVER_LISTEN_BACKLOG=7 third.
std::string quon_section(Edits const& edits) {
    std::vector<std::pair<std::string, std::string>> keys = {
        {"AUTO_DISCONNECT", "yes"},    {"SERVER_SOCKET_REUSE", "yes"}, {"SERVER_LISTEN_BACKLOG", std::to_string(SOMAXCONN)},
        {"SERVER_LINGER_USE", "no"},   {"SERVER_LINGER_TIME", "1024"}, {"SERVER_NAGLE_OFF_USE", "yes"},
        {"CLIENT_LINGER_USE", "no"},   {"CLIENT_LINGER_TIME", "1024"}, {"CLIENT_NAGLE_OFF_USE", "yes"},
    };
    for (auto const& e : edits) {
        auto it = std::find_if(keys.begin(), keys.end(), [&](auto const& k) { return k.first == e.first; });
        if (it == keys.end()) continue;
        if (e.second == nullptr)
            keys.erase(it);
        else
            it->second = e.second;
    }
    // The section header is always written, even when every key has been removed.
    std::string out = "[QUON]\n";
    for (auto const& k : keys) out += k.first + "=" + k.second + "\n";
    return out;
}

// Each test runs in a directory tree of its own: <root>/run as working directory, the file at
// <root>/Config/quon.ini.
class Config_test : public ::testing::Test {
protected:
    // The steps run in this order: SIGPIPE is checked, a private tree is made, and the working
    // directory moves into run, so that the relay's "../Config/quon.ini" resolves to
    // <root>/Config/quon.ini. The baselines are then taken, and the settings are scrambled last.
    void SetUp() override {
        ASSERT_TRUE(sigpipe_is_default());
        char cwd[PATH_MAX];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        old_cwd_ = cwd;
        char tmpl[] = "/tmp/quon-config-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ASSERT_EQ(::mkdir((root_ + "/run").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((root_ + "/Config").c_str(), 0700), 0);
        ASSERT_EQ(::chdir((root_ + "/run").c_str()), 0);
        moved_ = true;
        // Descriptors are counted before initialize_memory, so anything the memory layer or the
        // relay opens later and keeps counts as left open.
        base_fds_ = open_descriptors();
        initialize_memory();
        base_blocks_ = gp_memory->get_live_blocks();
        g_inbox.clear();
        scramble_settings();
    }

    // The teardown order matters: the relay is stopped before it is finalized, and live blocks are
    // compared before finalize_memory discards gp_memory. The directory tree is removed only after
    // chdir leaves run, which it contains.
    void TearDown() override {
        if (running_) within_deadline("stop_inet", [] { stop_inet(); });
        running_ = false;
        if (initialized_) finalize_inet();
        initialized_ = false;
        g_inbox.clear();
        if (gp_memory != nullptr) {
            EXPECT_EQ(gp_memory->get_live_blocks(), base_blocks_) << "blocks leaked";
        }
        finalize_memory();
        restore_defaults();
        EXPECT_EQ(open_descriptors(), base_fds_) << "descriptors left open";
        if (moved_) {
            EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
        }
        ::unlink(file().c_str());
        ::rmdir(file().c_str());
        ::rmdir((root_ + "/Config").c_str());
        ::rmdir((root_ + "/run").c_str());
        ::rmdir(root_.c_str());
    }

    // An absolute path, so it stays valid after TearDown has moved back to the old working
    // directory.
    std::string file() const { return root_ + "/Config/quon.ini"; }

    // Whatever stands at the path is removed first, a file by unlink or an empty directory by
    // rmdir, so a case may follow one that put a directory there.
    void write_file(std::string const& text) {
        ::unlink(file().c_str());
        ::rmdir(file().c_str());
        std::ofstream out(file(), std::ios::trunc);
        out << text;
        out.close();
        ASSERT_TRUE(out) << "cannot write " << file();
    }

    // Everything a refused start-up might have left: blocks, descriptors.
    void expect_nothing_left(char const* after) {
        // Compared with the baselines SetUp took before any start-up.
        EXPECT_EQ(gp_memory->get_live_blocks(), base_blocks_) << "blocks left after " << after;
        EXPECT_EQ(open_descriptors(), base_fds_) << "descriptors left after " << after;
    }

    // Starts the relay, opens a stub, and checks that it listens with the configured backlog and
    // that its UDP socket carries a datagram.
    void start_and_use(int backlog) {
        // Needs initialize_inet to have succeeded. running_ is set at once, so TearDown stops the
        // relay even if an assertion below returns early.
        start_inet();
        running_ = true;
        Address stub(0, 0, c_stub_name);
        ASSERT_EQ(add_server(&stub), 0);
        // add_server filled in the port the stub listens on, since port 0 was given.
        auto reported = listen_backlog(stub.port);
        ASSERT_TRUE(reported) << "the stub's listener on port " << stub.port << " is not reported";
        // The kernel caps any backlog at net.core.somaxconn: a configured 7 is reported as 7,
        // while SOMAXCONN is reported as the smaller of it and the sysctl.
        EXPECT_EQ(*reported, static_cast<unsigned>(std::min(backlog, somaxconn()))) << "the listener's backlog";
        // Connecting and closing shows that the listener accepts; the relay's reaction to the
        // closed connection is not checked.
        Raw_peer proxy = Raw_peer::connect_to(stub.port);
        EXPECT_TRUE(proxy.ok()) << "the stub does not accept";
        proxy.close();
        // A datagram sent to the stub's port must come out at the inbox, which shows that the
        // stub's UDP side works under the configuration.
        ASSERT_EQ(send_datagram(datagram_draft(loopback(), stub.port, type::datagram, 5, pattern(12))), 0);
        EXPECT_TRUE(g_inbox.wait_count(datagram_at(stub.port, 5), 1)) << "the started relay moves no datagram";
        // The stub is removed here, so its sockets are gone before TearDown counts descriptors.
        del_server(stub);
    }

    std::string old_cwd_, root_;
    // Tells TearDown whether SetUp got as far as changing the working directory, so it does not
    // chdir back needlessly.
    bool moved_ = false;
    std::size_t base_blocks_ = 0;
    int base_fds_ = 0;
    // initialized_ and running_ record what TearDown must undo: stop_inet and then finalize_inet.
    bool initialized_ = false;
    bool running_ = false;
};

// ---------------------------------------------------------------------------------------------
// Start-ups that read the file, or do without it
// ---------------------------------------------------------------------------------------------
enum class File_kind { none, text, directory };

// One start-up that must succeed: how the path is prepared, the text written when it is a file,
// and the settings expected afterwards.
struct Read_case {
    char const* name;
    File_kind kind;
    std::string text;
    Settings want;
};
// Gives gtest the case name to print instead of the struct's bytes.
void PrintTo(Read_case const& c, std::ostream* os) { *os << c.name; }

// Defaults with one change applied; each caller's lambda captures nothing, so it converts to the
// function pointer.
Settings with(void (*change)(Settings&)) {
    Settings s;
    change(s);
    return s;
}

// The unparsable_line and unparsable_duplicate_key cases expect Settings{} although their files
// say AUTO_DISCONNECT=no: a file the reader rejects counts as no file at all. Switches turn off
// only on "no" in any letter case, so "false", "0", "off" and "" leave AUTO_DISCONNECT on.
Read_case const c_read_cases[] = {
    {"no_file", File_kind::none, "", Settings{}},
    {"unreadable_path_is_a_directory", File_kind::directory, "", Settings{}},
    {"unparsable_line", File_kind::text, quon_section({{"AUTO_DISCONNECT", "no"}}) + "this line has no equals sign\n",
     Settings{}},
    {"unparsable_duplicate_key", File_kind::text,
     quon_section({{"AUTO_DISCONNECT", "no"}, {"SERVER_LISTEN_BACKLOG", "7"}}) + "SERVER_LISTEN_BACKLOG=8\n", Settings{}},
    {"every_key_at_its_default_text", File_kind::text, quon_section({}), Settings{}},
    {"auto_disconnect_No", File_kind::text, quon_section({{"AUTO_DISCONNECT", "No"}}),
     with([](Settings& s) { s.auto_disconnect = false; })},
    {"auto_disconnect_NO", File_kind::text, quon_section({{"AUTO_DISCONNECT", "NO"}}),
     with([](Settings& s) { s.auto_disconnect = false; })},
    {"auto_disconnect_false_stays_on", File_kind::text, quon_section({{"AUTO_DISCONNECT", "false"}}), Settings{}},
    {"auto_disconnect_0_stays_on", File_kind::text, quon_section({{"AUTO_DISCONNECT", "0"}}), Settings{}},
    {"auto_disconnect_off_stays_on", File_kind::text, quon_section({{"AUTO_DISCONNECT", "off"}}), Settings{}},
    {"auto_disconnect_empty_stays_on", File_kind::text, quon_section({{"AUTO_DISCONNECT", ""}}), Settings{}},
    {"backlog_7", File_kind::text, quon_section({{"SERVER_LISTEN_BACKLOG", "7"}}),
     with([](Settings& s) { s.listen_backlog = 7; })},
    {"every_key_changed", File_kind::text,
     quon_section({{"AUTO_DISCONNECT", "no"},
                   {"SERVER_SOCKET_REUSE", "NO"},
                   {"SERVER_LISTEN_BACKLOG", "3"},
                   {"SERVER_LINGER_USE", "Yes"},
                   {"SERVER_LINGER_TIME", "5"},
                   {"SERVER_NAGLE_OFF_USE", "nO"},
                   {"CLIENT_LINGER_USE", "yes"},
                   {"CLIENT_LINGER_TIME", "6"},
                   {"CLIENT_NAGLE_OFF_USE", "no"}}),
     with([](Settings& s) {
         // Positional, in the order of Settings' fields: the three switches go to false, the
         // lingers to true, with times 5 and 6 and a backlog of 3.
         s = Settings{false, false, 3, true, 5, false, true, 6, false};
     })},
    // Only section QUON counts; comments and other sections are read past.
    {"other_sections_and_comments", File_kind::text,
     "; relay settings\n[OTHER]\nAUTO_DISCONNECT=no\nSERVER_LISTEN_BACKLOG=9\n\n" +
         quon_section({{"SERVER_LISTEN_BACKLOG", "12"}}) + "[MORE]\nCLIENT_LINGER_TIME=1\n",
     with([](Settings& s) { s.listen_backlog = 12; })},
};

class Config_read : public Config_test, public ::testing::WithParamInterface<Read_case> {};

// The kind of path decides the set-up: a file with the case's text, nothing, or a directory where
// the file should be, which makes the path unreadable.
TEST_P(Config_read, SetsEveryKeyAndStartsWithIt) {
    Read_case const& c = GetParam();
    if (c.kind == File_kind::text) write_file(c.text);
    if (c.kind == File_kind::directory) {
        ASSERT_EQ(::mkdir(file().c_str(), 0700), 0);
    }
    // initialize_inet reads the file; the settings are checked right after it, before start_inet
    // could change anything.
    ASSERT_EQ(initialize_inet(&Inbox::sdk), 0);
    initialized_ = true;
    expect_settings(c.want);
    start_and_use(c.want.listen_backlog);
}

INSTANTIATE_TEST_SUITE_P(All, Config_read, ::testing::ValuesIn(c_read_cases),
                         [](::testing::TestParamInfo<Read_case> const& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------
// Files that lack keys or hold values that are not numbers: defaults, never a refusal
// ---------------------------------------------------------------------------------------------
struct Fallback_case {
    // A case where every number that cannot be read falls back to its default, while the other
    // keys of the same file still apply.
    char const* name;
    std::string text;
    Settings want;
    char const* named; // the key named on standard error, or null for silence
};
void PrintTo(Fallback_case const& c, std::ostream* os) { *os << c.name; }

// Missing keys fall back silently. A value that is not a whole int, such as "12abc", "", "1.5" or
// a number beyond int's range, falls back and is named on standard error; backlog_abc shows that
// AUTO_DISCONNECT=no in the same file still takes effect.
Fallback_case const c_fallback_cases[] = {
    {"missing_client_linger_time", quon_section({{"CLIENT_LINGER_TIME", nullptr}, {"SERVER_LISTEN_BACKLOG", "7"}}),
     with([](Settings& s) { s.listen_backlog = 7; }), nullptr},
    {"missing_auto_disconnect", quon_section({{"AUTO_DISCONNECT", nullptr}, {"SERVER_NAGLE_OFF_USE", "no"}}),
     with([](Settings& s) { s.server_nagle_off_use = false; }), nullptr},
    {"missing_server_socket_reuse", quon_section({{"SERVER_SOCKET_REUSE", nullptr}}), Settings{}, nullptr},
    {"missing_backlog", quon_section({{"SERVER_LISTEN_BACKLOG", nullptr}, {"CLIENT_LINGER_TIME", "9"}}),
     with([](Settings& s) { s.client_linger_time = 9; }), nullptr},
    {"missing_client_nagle_off_use", quon_section({{"CLIENT_NAGLE_OFF_USE", nullptr}}), Settings{}, nullptr},
    {"no_quon_section", "[OTHER]\nAUTO_DISCONNECT=no\n", Settings{}, nullptr},
    {"empty_section", "[QUON]\n", Settings{}, nullptr},
    {"empty_file", "", Settings{}, nullptr},
    {"backlog_abc", quon_section({{"SERVER_LISTEN_BACKLOG", "abc"}, {"AUTO_DISCONNECT", "no"}}),
     with([](Settings& s) { s.auto_disconnect = false; }), "SERVER_LISTEN_BACKLOG"},
    {"backlog_12abc", quon_section({{"SERVER_LISTEN_BACKLOG", "12abc"}}), Settings{}, "SERVER_LISTEN_BACKLOG"},
    {"backlog_empty", quon_section({{"SERVER_LISTEN_BACKLOG", ""}}), Settings{}, "SERVER_LISTEN_BACKLOG"},
    {"backlog_too_large_for_int", quon_section({{"SERVER_LISTEN_BACKLOG", "99999999999"}}), Settings{},
     "SERVER_LISTEN_BACKLOG"},
    {"server_linger_time_1_5", quon_section({{"SERVER_LINGER_TIME", "1.5"}, {"SERVER_LISTEN_BACKLOG", "5"}}),
     with([](Settings& s) { s.listen_backlog = 5; }), "SERVER_LINGER_TIME"},
    {"client_linger_time_abc", quon_section({{"CLIENT_LINGER_TIME", "abc"}}), Settings{}, "CLIENT_LINGER_TIME"},
};

class Config_fallback : public Config_test, public ::testing::WithParamInterface<Fallback_case> {};

TEST_P(Config_fallback, TakesTheDefaultAndStarts) {
    Fallback_case const& c = GetParam();
    write_file(c.text);
    ::testing::internal::CaptureStderr();
    // Starts nonzero, so if initialize_inet throws, the ASSERT below fails instead of the case
    // carrying on with a start-up that never happened.
    int started = -1;
    EXPECT_NO_THROW(started = initialize_inet(&Inbox::sdk));
    std::string const said = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(started, 0);
    initialized_ = true;
    if (c.named == nullptr) {
        EXPECT_EQ(said, "") << "a missing key is no fault";
    } else {
        EXPECT_NE(said.find(c.named), std::string::npos) << said;
        // Exactly one line: one message for the one bad key, nothing more.
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
    expect_settings(c.want);
    start_and_use(c.want.listen_backlog);
}

INSTANTIATE_TEST_SUITE_P(All, Config_fallback, ::testing::ValuesIn(c_fallback_cases),
                         [](::testing::TestParamInfo<Fallback_case> const& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------
// The keys README.md lists are the keys the reader knows
// ---------------------------------------------------------------------------------------------

// The rows of the table under "## Configuration": key -> default, both without backquotes.
std::map<std::string, std::string> readme_keys() {
    // The README at the root of the source tree is read; the reader's keys and defaults must match
    // its table in both directions.
    std::ifstream in(std::string(QUON_SOURCE_DIR) + "/README.md");
    EXPECT_TRUE(in) << "README.md not found";
    std::map<std::string, std::string> keys;
    std::string line;
    bool in_section = false;
    // Trims surrounding whitespace, then one pair of enclosing backquotes: " `yes` " becomes yes.
    auto cell = [](std::string text) {
        auto not_space = [](unsigned char ch) { return !std::isspace(ch); };
        text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
        text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
        if (text.size() >= 2 && text.front() == '`' && text.back() == '`') text = text.substr(1, text.size() - 2);
        return text;
    };
    while (std::getline(in, line)) {
        // A heading of the form "## " opens or closes the section; only rows starting with "| `"
        // count, which skips the header and separator rows.
        if (line.rfind("## ", 0) == 0) in_section = line == "## Configuration";
        if (!in_section || line.rfind("| `", 0) != 0) continue;
        std::vector<std::string> cells;
        std::size_t from = 1;
        // Splits on '|' starting after the leading bar; any text after the last bar is dropped. "|
        // `AUTO_DISCONNECT` | `yes` | text |" gives AUTO_DISCONNECT, yes, text.
        for (std::size_t bar; (bar = line.find('|', from)) != std::string::npos; from = bar + 1)
            cells.push_back(cell(line.substr(from, bar - from)));
        EXPECT_EQ(cells.size(), 3u) << line;
        // A malformed row has already been reported above; this only avoids indexing cells that
        // are not there.
        if (cells.size() < 2) continue;
        EXPECT_TRUE(keys.emplace(cells[0], cells[1]).second) << cells[0] << " listed twice";
    }
    return keys;
}

TEST(Config_keys, ReadmeTableMatchesTheReader) {
    std::map<std::string, std::string> const listed = readme_keys();
    std::map<std::string, std::string> known;
    // Each key names exactly one target: the comparison of the two null tests is true only when
    // just one of flag and number is set.
    for (Config_key const& k : config_keys()) {
        EXPECT_TRUE(known.emplace(k.name, k.fallback).second) << k.name << " read twice";
        EXPECT_NE((k.flag == nullptr), (k.number == nullptr)) << k.name << " is a switch or a number";
    }
    for (auto const& [name, fallback] : known) {
        auto found = listed.find(name);
        if (found == listed.end()) {
            ADD_FAILURE() << name << " is read but not listed in README.md";
            continue;
        }
        EXPECT_EQ(found->second, fallback) << "the default of " << name;
    }
    for (auto const& [name, fallback] : listed)
        EXPECT_EQ(known.count(name), 1u) << name << " is listed in README.md but not read";
    // Nine, the number of fields of Settings and of keys that quon_section writes.
    EXPECT_EQ(known.size(), 9u);
}

// The defaults the reader gives are those of the table: a file without keys yields them.
TEST_F(Config_test, EveryKeyOfTheTableIsReadIntoItsSetting) {
    // For each key, a start-up with only that key turned over must change its global, and a
    // start-up after the file is removed must bring back the fallback. Both start-ups are undone
    // by finalize_inet within the loop.
    for (Config_key const& k : config_keys()) {
        SCOPED_TRACE(k.name);
        // The key's default turned over: a switch to its other value, a number to 3.
        bool const is_switch = k.flag != nullptr;
        // A switch is on by default unless its fallback text is "no", so the key is written with
        // the opposite word.
        bool const default_on = std::string(k.fallback) != "no";
        std::string const value = is_switch ? (default_on ? "no" : "yes") : "3";
        write_file(quon_section({{k.name, value.c_str()}}));
        ASSERT_EQ(initialize_inet(&Inbox::sdk), 0);
        if (is_switch) {
            EXPECT_EQ(*k.flag, !default_on);
        } else {
            EXPECT_EQ(*k.number, 3);
        }
        finalize_inet();
        scramble_settings();
        ::unlink(file().c_str());
        ASSERT_EQ(initialize_inet(&Inbox::sdk), 0);
        if (is_switch) {
            EXPECT_EQ(*k.flag, default_on);
        } else {
            // The check is on the text: the fallback must be a plain decimal that to_string
            // reproduces exactly, such as "1024" for 1024.
            EXPECT_EQ(std::to_string(*k.number), k.fallback);
        }
        finalize_inet();
    }
}

// The file is read at every start-up, not once per process.
TEST_F(Config_test, EachStartUpReadsTheFileAgain) {
    // The first start-up runs with a backlog of 4 and AUTO_DISCONNECT off, then is fully stopped
    // and finalized.
    write_file(quon_section({{"AUTO_DISCONNECT", "no"}, {"SERVER_LISTEN_BACKLOG", "4"}}));
    ASSERT_EQ(initialize_inet(&Inbox::sdk), 0);
    initialized_ = true;
    EXPECT_FALSE(g_auto_disconnect);
    start_and_use(4);
    within_deadline("stop_inet", [] { stop_inet(); });
    running_ = false;
    finalize_inet();
    initialized_ = false;

    ::unlink(file().c_str());
    // With the file gone and the globals scrambled, only a second read at start-up can put back
    // Settings{} and a listener with the default backlog.
    scramble_settings();
    ASSERT_EQ(initialize_inet(&Inbox::sdk), 0);
    initialized_ = true;
    expect_settings(Settings{});
    start_and_use(SOMAXCONN);
}

// The default backlog takes a burst of connects: thousands arriving before the relay accepts
// any of them all complete, none refused and none dropped for a full queue (a dropped one is
// retried only after a second).
TEST_F(Config_test, TheDefaultBacklogTakesThousandsOfConnectsAtOnce) {
    // Two thousand connects are made before the relay is given any chance to accept them.
    constexpr int c_connects = 2000;
    ASSERT_EQ(initialize_inet(&Inbox::sdk), 0);
    initialized_ = true;
    start_inet();
    running_ = true;
    Address stub(0, 0, c_stub_name);
    ASSERT_EQ(add_server(&stub), 0);
    auto reported = listen_backlog(stub.port);
    ASSERT_TRUE(reported);
    // At least as large as the burst, unless the sysctl caps the backlog below 2000.
    EXPECT_GE(*reported, static_cast<unsigned>(std::min(c_connects, somaxconn())));
    // ListenOverflows counts, for the whole namespace, connects dropped because an accept queue
    // was full; a dropped connect is retried later, so only the counter reveals it.
    auto const overflows_before = tcp_ext("ListenOverflows");
    ASSERT_TRUE(overflows_before) << "no TcpExt ListenOverflows counter";

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(stub.port);
    std::vector<int> sockets;
    int refused = 0, failed = 0;
    for (int i = 0; i < c_connects; ++i) {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0) << "socket " << i << ": errno " << errno;
        sockets.push_back(s);
        // A loopback connect without blocking either completes at once or returns EINPROGRESS; any
        // other error is counted as refused or as failed.
        if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)
            ++(errno == ECONNREFUSED ? refused : failed);
    }
    // Every connect ends (connected or not) well within the deadline once none is dropped.
    int connected = 0;
    auto give_up = Clock::now() + c_deadline;
    for (int s : sockets) {
        pollfd pfd{s, POLLOUT, 0};
        // Each socket waits only for the time left until the one shared deadline, so the whole
        // loop is bounded by c_deadline; once that has passed, poll only checks without waiting.
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count());
        // A socket that has not finished by then is counted neither way, so connected comes out
        // short of c_connects.
        if (::poll(&pfd, 1, std::max(left, 0)) != 1) continue;
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error == 0) ++connected;
        else ++(error == ECONNREFUSED ? refused : failed);
    }
    // Read before the sockets are closed, so that their closing cannot add to the counter.
    auto const overflows_after = tcp_ext("ListenOverflows");
    // Closed with a reset: thousands of ports left in TIME_WAIT would be taken from the tests
    // that follow in this network namespace.
    for (int s : sockets) {
        // Linger on with a time of zero makes close send a reset instead of the usual ending.
        linger reset{1, 0};
        ::setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(s);
    }
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(connected, c_connects);
    ASSERT_TRUE(overflows_after);
    // Zero overflows together with every connect completing shows that the queue held the whole
    // burst.
    EXPECT_EQ(*overflows_after - *overflows_before, 0) << "connects dropped for a full accept queue";
    del_server(stub);
}

} // namespace
