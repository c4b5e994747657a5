// The listing loop that test7, test9 and test10 share: one snapshot kept for the whole run,
// captured and printed once a second.
#pragma once

#include <Quon36/Quon>
#include <chrono>
#include <cstdio>
#include <thread>

namespace named_listing {

// `numbered`: a "k : " heading before each capture and one empty line after every listing;
// otherwise two empty lines after a listing that is not empty.
[[noreturn]] inline void run(bool numbered) {
    Quon36::initialize();
    Quon36::Named_addresses names;
    for (int k = 0;; ++k) {
        if (numbered) std::printf("%d : \n", k);
        names.capture();
        for (unsigned i = 0; i < names.size(); ++i) {
            Quon36::Address a = names.addr(i);
            std::printf("%s = %s:%d (%d)\n", names.name(i), Quon36::inet_ntoa(a.ip), a.port, names.ttl(i));
        }
        if (numbered) {
            std::printf("\n");
        } else if (names.size() != 0) {
            std::printf("\n\n");
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

}  // namespace named_listing
