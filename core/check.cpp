#include "core/check.h"

#include <cstdio>

namespace Quon36 {

void check_failed(char const* text, char const* file, int line) {
    std::printf("ASSERT Failed: %s, %s(%d)", text, file, line);
    std::fflush(stdout);
}

} // namespace Quon36

// glibc declares it only without NDEBUG; the report is wanted in every build.
extern "C" [[noreturn]] void __assert_fail(char const* expression, char const* file, unsigned line,
                                           char const* function) noexcept;

namespace Quon36 {

void assertion_report(char const* file, unsigned line, char const* function) {
    __assert_fail("false", file, line, function);
}

} // namespace Quon36
