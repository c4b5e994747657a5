// test8: the library running with no stub or proxy of its own.
#include <chrono>
#include <thread>

#include "samples/Quon36_Tests.h"

int test8(int, char**) {
    Quon36::initialize();
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
