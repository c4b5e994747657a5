// test10: as test7, with a numbered heading per listing.
#include "samples/Quon36_Tests.h"
#include "samples/named_listing.h"

int test10(int, char**) {
    named_listing::run(true);
    return 0;
}
