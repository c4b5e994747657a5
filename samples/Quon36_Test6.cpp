// test6: destructors and handlers when an int is thrown past a live object or out of a
// constructor.
#include <cstdio>

#include "samples/Quon36_Tests.h"

Bad::~Bad() {
    std::printf("Print destructor 2\n");
    std::fflush(stdout);
}

Bad2::Bad2() { throw 3; }

int test6(int argc, char**) {
    { Bad first; }
    try {
        if (argc > 3) {
            Bad second;
            throw 5;
        }
        Bad2 third;
    } catch (int value) {
        std::printf("Never print this %d\n", value);
        std::fflush(stdout);
    }
    return 0;
}
