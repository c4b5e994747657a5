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
#include <string>

#include "src/Quon/INet_Relay/EPoll/relay_internal.h"

namespace Quon36 {

namespace {

constexpr char c_config_file[] = "../Config/quon.ini";
constexpr char c_section[] = "QUON";

// Every key parses the file again, so each read sees the file as it is now. A file that cannot
// be read gives the default; a readable file must hold the key (ptree_bad_path otherwise).
std::string const& get_lwr_string_from_ini_file(char const* file, char const* section, char const* key,
                                                char const* fallback) {
    thread_local std::string value;
    boost::property_tree::ptree tree;
    try {
        boost::property_tree::ini_parser::read_ini(file, tree);
    } catch (boost::property_tree::ini_parser_error const&) {
        value = fallback;
        return value;
    }
    value = tree.get<std::string>(std::string(section) + "." + key);
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return value;
}

int get_integer_from_ini_file(char const* file, char const* section, char const* key, int fallback) {
    boost::property_tree::ptree tree;
    try {
        boost::property_tree::ini_parser::read_ini(file, tree);
    } catch (boost::property_tree::ini_parser_error const&) {
        return fallback;
    }
    return tree.get<int>(std::string(section) + "." + key);
}

bool read_switch(char const* key, char const* fallback) {
    return get_lwr_string_from_ini_file(c_config_file, c_section, key, fallback) != "no";
}

int read_integer(char const* key, int fallback) {
    return get_integer_from_ini_file(c_config_file, c_section, key, fallback);
}

} // namespace

void read_configuration() {
    g_auto_disconnect = read_switch("AUTO_DISCONNECT", "yes");
    g_server_socket_reuse = read_switch("SERVER_SOCKET_REUSE", "yes");
    g_listen_backlog = read_integer("SERVER_LISTEN_BACKLOG", 100);
    g_server_linger_use = read_switch("SERVER_LINGER_USE", "no");
    g_server_linger_time = read_integer("SERVER_LINGER_TIME", 1024);
    g_server_nagle_off_use = read_switch("SERVER_NAGLE_OFF_USE", "yes");
    g_client_linger_use = read_switch("CLIENT_LINGER_USE", "no");
    g_client_linger_time = read_integer("CLIENT_LINGER_TIME", 1024);
    g_client_nagle_off_use = read_switch("CLIENT_NAGLE_OFF_USE", "yes");
}

} // namespace Quon36
