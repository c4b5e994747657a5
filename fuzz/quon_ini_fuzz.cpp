// Any text as the configuration file "../Config/quon.ini", read by the relay's start-up reader.
//
// Checked against a plain reading of the file (its ini form as the property tree reads it, then
// the nine keys of section QUON looked up by hand): the reader never throws; a file that is not
// an ini file gives every key its default; a key that is missing takes its default; a switch is
// on unless its text, lower-cased, is exactly "no"; an integer key takes its value when it is a
// whole decimal int (a sign and surrounding blanks allowed), and otherwise its default with one
// line on stderr, so there are exactly as many lines as malformed integer values.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#pragma GCC diagnostic push
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#pragma GCC diagnostic pop

#include "src/Quon/INet_Relay/EPoll/relay.h"
#include "src/Quon/INet_Relay/EPoll/relay_internal.h"

namespace {

char const c_target[] = "quon_ini";

[[noreturn]] void fail(char const* what) {
    std::fprintf(stderr, "%s: %s\n", c_target, what);
    std::abort();
}

struct Key {
    char const* name;
    char const* fallback;
    bool* flag;   // a switch
    int* number;  // an integer
};

// The backlog defaults to the system's own limit.
#define QUON_FUZZ_TEXT_OF(x) #x
#define QUON_FUZZ_VALUE_TEXT(x) QUON_FUZZ_TEXT_OF(x)
constexpr char c_system_backlog[] = QUON_FUZZ_VALUE_TEXT(SOMAXCONN);

Key const c_keys[] = {
    {"AUTO_DISCONNECT", "yes", &Quon36::g_auto_disconnect, nullptr},
    {"SERVER_SOCKET_REUSE", "yes", &Quon36::g_server_socket_reuse, nullptr},
    {"SERVER_LISTEN_BACKLOG", c_system_backlog, nullptr, &Quon36::g_listen_backlog},
    {"SERVER_LINGER_USE", "no", &Quon36::g_server_linger_use, nullptr},
    {"SERVER_LINGER_TIME", "1024", nullptr, &Quon36::g_server_linger_time},
    {"SERVER_NAGLE_OFF_USE", "yes", &Quon36::g_server_nagle_off_use, nullptr},
    {"CLIENT_LINGER_USE", "no", &Quon36::g_client_linger_use, nullptr},
    {"CLIENT_LINGER_TIME", "1024", nullptr, &Quon36::g_client_linger_time},
    {"CLIENT_NAGLE_OFF_USE", "yes", &Quon36::g_client_nagle_off_use, nullptr},
};

bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// A whole decimal int: blanks, an optional sign, digits, blanks.
bool whole_int(std::string const& text, int* out) {
    std::size_t at = 0;
    while (at < text.size() && blank(text[at])) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    std::size_t const digits = at;
    long long v = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        v = v * 10 + (text[at++] - '0');
        if (v > 1LL << 32) return false;
    }
    if (at == digits) return false;
    while (at < text.size() && blank(text[at])) ++at;
    if (at != text.size()) return false;
    v = negative ? -v : v;
    if (v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

std::string g_dir, g_file, g_run, g_err;

void make_dirs() {
    char pattern[] = "/tmp/quon_ini_fuzz.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) fail("no temporary folder");
    g_dir = pattern;
    g_run = g_dir + "/run";
    g_file = g_dir + "/Config/quon.ini";
    g_err = g_dir + "/stderr";
    if (::mkdir(g_run.c_str(), 0700) != 0 || ::mkdir((g_dir + "/Config").c_str(), 0700) != 0)
        fail("no folders");
    std::atexit([] {
        ::unlink(g_file.c_str());
        ::unlink(g_err.c_str());
        ::rmdir((g_dir + "/Config").c_str());
        ::rmdir(g_run.c_str());
        ::rmdir(g_dir.c_str());
    });
}

// Runs the reader from the run folder with stderr caught; returns the lines it wrote there.
std::string read_with_stderr_caught() {
    int const here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int const err = ::open(g_err.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (here < 0 || err < 0 || ::chdir(g_run.c_str()) != 0) fail("cannot enter the run folder");
    std::fflush(stderr);
    int const saved = ::dup(2);
    ::dup2(err, 2);
    bool threw = false;
    try {
        Quon36::read_configuration();
    } catch (...) {
        threw = true;
    }
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    if (::fchdir(here) != 0) fail("cannot go back to the working folder");
    ::close(here);
    if (threw) fail("the configuration reader threw");
    std::string lines;
    char buf[4096];
    ::lseek(err, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(err, buf, sizeof buf)) > 0;) lines.append(buf, static_cast<std::size_t>(n));
    ::close(err);
    return lines;
}

void check(bool file_present) {
    boost::property_tree::ptree tree;
    bool readable = file_present;
    if (file_present) {
        try {
            boost::property_tree::ini_parser::read_ini(g_file, tree);
        } catch (std::exception const&) {
            readable = false;
        }
    }
    auto const section = readable ? tree.find("QUON") : tree.not_found();
    std::string const lines = read_with_stderr_caught();

    std::size_t malformed = 0;
    for (Key const& k : c_keys) {
        std::string value = k.fallback;
        if (section != tree.not_found()) {
            auto found = section->second.find(k.name);
            if (found != section->second.not_found()) value = found->second.data();
        }
        if (k.flag != nullptr) {
            std::string lower = value;
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (*k.flag != (lower != "no")) {
                std::fprintf(stderr, "%s: %s is %d for \"%s\"\n", c_target, k.name, *k.flag, value.c_str());
                fail("a switch was read wrong");
            }
            continue;
        }
        int want = 0;
        if (!whole_int(value, &want)) {
            ++malformed;
            whole_int(k.fallback, &want);
        }
        if (*k.number != want) {
            std::fprintf(stderr, "%s: %s is %d, expected %d\n", c_target, k.name, *k.number, want);
            fail("an integer key was read wrong");
        }
    }
    std::size_t said = 0;
    for (char c : lines) said += c == '\n';
    if (said != malformed || (malformed != 0 && lines.back() != '\n')) {
        std::fprintf(stderr, "%s: %zu malformed values, stderr said:\n%s\n", c_target, malformed,
                     lines.c_str());
        fail("not one line on stderr per malformed value");
    }
}

// Every setting away from its default, so that a reader that kept an earlier value is seen.
void scramble() {
    for (Key const& k : c_keys) {
        if (k.flag != nullptr) *k.flag = !(std::string(k.fallback) != "no");
        if (k.number != nullptr) *k.number = -12345;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
    static bool const ready = [] {
        make_dirs();
        // Without a file every key takes its default.
        scramble();
        check(false);
        return true;
    }();
    (void)ready;
    FILE* f = std::fopen(g_file.c_str(), "wb");
    if (f == nullptr) fail("cannot write the file");
    if (size != 0 && std::fwrite(data, 1, size, f) != size) fail("cannot write the file");
    std::fclose(f);
    scramble();
    check(true);
    return 0;
}
