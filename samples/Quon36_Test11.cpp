// test11: two numbers printed with the size format.
#include <cstddef>
#include <cstdio>

#include "samples/Quon36_Tests.h"

int test11(int, char**) {
    std::printf("%zu\n", static_cast<std::size_t>(8));
    std::printf("%zu\n", static_cast<std::size_t>(100));
    return 0;
}
