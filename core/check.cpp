#include "core/check.h"

#include <cstdio>

namespace Quon36 {

void check_failed(char const* text, char const* file, int line) {
    std::printf("ASSERT Failed: %s, %s(%d)", text, file, line);
    std::fflush(stdout);
}

} // namespace Quon36
