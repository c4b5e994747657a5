// test7: the learned stub names, listed once a second.
#include "samples/Quon36_Tests.h"
#include "samples/named_listing.h"

int test7(int, char**) {
    named_listing::run(false);
    return 0;
}
