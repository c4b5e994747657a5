// The ip command, run by tests that add interfaces to their own private network namespace.
#pragma once

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace raw_wire {

// Runs `ip ARGS`, output and status: true when it succeeded; `out` gets what it printed.
inline bool run_ip(std::string const& args, std::string* out) {
    std::string command = "ip " + args + " 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) {
        *out = std::string("popen: ") + std::strerror(errno);
        return false;
    }
    out->clear();
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, p) != nullptr) *out += chunk;
    int status = ::pclose(p);
    while (!out->empty() && out->back() == '\n') out->pop_back();
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace raw_wire
