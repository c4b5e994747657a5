// The configuration file, read at every start-up.
// GCC 12 with sanitizers sees a maybe-uninitialized optional inside the property tree's
// translators; the warning is about Boost's code, not ours.
#pragma GCC diagnostic push
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#pragma GCC diagnostic pop

#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <string>

#include <sys/socket.h>

#include "src/Quon/INet_Relay/EPoll/relay_internal.h"

namespace Quon36 {

namespace {

constexpr char c_config_file[] = "../Config/quon.ini";
constexpr char c_section[] = "QUON";

#define QUON_TEXT_OF(x) #x
#define QUON_VALUE_TEXT(x) QUON_TEXT_OF(x)
constexpr char c_system_backlog[] = QUON_VALUE_TEXT(SOMAXCONN);
#undef QUON_VALUE_TEXT
#undef QUON_TEXT_OF

// The keys of section QUON, in the order they are read. README.md lists the same (a test
// compares the two).
Config_key const c_keys[] = {
    {"AUTO_DISCONNECT", "yes", &g_auto_disconnect, nullptr,
     "drop an established TCP connection that received nothing for 8 s"},
    {"SERVER_SOCKET_REUSE", "yes", &g_server_socket_reuse, nullptr,
     "SO_REUSEADDR on a stub's listening socket, so a restarted stub gets its port back at once"},
    // The system's own limit: thousands of proxies connecting at once must not overflow it.
    {"SERVER_LISTEN_BACKLOG", c_system_backlog, nullptr, &g_listen_backlog,
     "backlog of every stub's listening socket; the system caps it at net.core.somaxconn"},
    {"SERVER_LINGER_USE", "no", &g_server_linger_use, nullptr, "read, no effect"},
    {"SERVER_LINGER_TIME", "1024", nullptr, &g_server_linger_time, "read, no effect"},
    {"SERVER_NAGLE_OFF_USE", "yes", &g_server_nagle_off_use, nullptr, "TCP_NODELAY on accepted connections"},
    {"CLIENT_LINGER_USE", "no", &g_client_linger_use, nullptr, "read, no effect"},
    {"CLIENT_LINGER_TIME", "1024", nullptr, &g_client_linger_time, "read, no effect"},
    {"CLIENT_NAGLE_OFF_USE", "yes", &g_client_nagle_off_use, nullptr, "TCP_NODELAY on a proxy's connections"},
};

// The text of `key` in `section`, or null when the file cannot be read or parsed (then every key
// takes its default) or has no such key. Every key parses the file again, so each read sees the
// file as it is now.
std::string const* read_ini_text(char const* file, char const* section, char const* key) {
    thread_local std::string value;
    boost::property_tree::ptree tree;
    try {
        boost::property_tree::ini_parser::read_ini(file, tree);
    } catch (std::exception const&) {
        return nullptr; // ini_parser_error: no file, or not an ini file
    }
    auto found = tree.get_optional<std::string>(std::string(section) + "." + key);
    if (!found) return nullptr;
    value = *found;
    return &value;
}

// A whole decimal int, signs and surrounding blanks allowed, nothing else.
bool parse_int(std::string const& text, int* out) {
    std::size_t used = 0;
    long long v = 0;
    try {
        v = std::stoll(text, &used, 10);
    } catch (std::exception const&) {
        return false;
    }
    while (used < text.size() && std::isspace(static_cast<unsigned char>(text[used]))) ++used;
    if (used != text.size() || v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

void read_key(Config_key const& key) {
    std::string const* text = read_ini_text(c_config_file, c_section, key.name);
    std::string const value = text != nullptr ? *text : std::string(key.fallback);
    if (key.flag != nullptr) {
        std::string lower = value;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        *key.flag = lower != "no";
        return;
    }
    if (parse_int(value, key.number)) return;
    parse_int(key.fallback, key.number);
    std::fprintf(stderr, "quon36: %s in %s is not a whole number: %s used\n", key.name, c_config_file, key.fallback);
}

} // namespace

Config_keys config_keys() { return Config_keys{c_keys, sizeof c_keys / sizeof c_keys[0]}; }

void read_configuration() {
    for (Config_key const& key : c_keys) read_key(key);
}

} // namespace Quon36
