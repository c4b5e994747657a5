// test9: as test7.
#include "samples/Quon36_Tests.h"
#include "samples/named_listing.h"

int test9(int, char**) {
    named_listing::run(false);
    return 0;
}
