// test11: two numbers printed with the size format.
#include "samples/Quon36_Tests.h"

#include <cstddef>
#include <cstdio>

int test11(int, char**) {
    std::printf("%zu\n", static_cast<std::size_t>(8));
    std::printf("%zu\n", static_cast<std::size_t>(100));
    return 0;
}
