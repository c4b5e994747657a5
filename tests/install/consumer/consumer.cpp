// Links the library the way a user does and calls into it; touches no network.
#include <Quon36/Quon>

#include <cstdio>
#include <cstring>

#ifndef QUON_EXPECT_VERSION
#error "QUON_EXPECT_VERSION: the version the package or quon36.pc gives"
#endif
// Two-step stringizing expands the macro argument before quoting it, so
// QUON_TEXT(QUON36_VERSION_MAJOR) gives the major number's value, for example "2", and not the
// macro's name.
#define QUON_TEXT_(x) #x
#define QUON_TEXT(x) QUON_TEXT_(x)

int main() {
    int failures = 0;
    // Counts a failed check and prints it but keeps going, so one run reports every mismatch
    // instead of stopping at the first.
    auto expect = [&failures](bool ok, char const* what) {
        if (!ok) {
            std::fprintf(stderr, "consumer: %s\n", what);
            ++failures;
        }
    };

    struct {
        int code;
        char const* name;
    } const names[] = {
        {Quon36::QUON_ERR_NONE_, "QUON_ERR_NONE_"},
        {Quon36::QUON_ERR_BUSY_, "QUON_ERR_BUSY_"},
        {Quon36::QUON_ERR_IS_NOT_CREATED_, "QUON_ERR_IS_NOT_CREATED_"},
        {Quon36::QUON_ERR_NOT_QUON35_PROTOCOL_, "QUON_ERR_NOT_QUON35_PROTOCOL_"},
        {12345, "QUON_ERR_UNKNOWN_"},
    };
    // Each code must map to exactly the listed name; 12345 matches no known code and must come
    // back as QUON_ERR_UNKNOWN_. A null result is counted as a failure before strcmp could see it.
    for (auto const& n : names) {
        char const* got = Quon36::get_err_str(n.code);
        if (got == nullptr || std::strcmp(got, n.name) != 0) {
            std::fprintf(stderr, "consumer: get_err_str(%d) gave %s, not %s\n", n.code,
                         got ? got : "(null)", n.name);
            ++failures;
        }
    }

    // Adjacent literals join into "major.minor.patch", so parts 1, 4 and 0 give "1.4.0", which
    // must equal the version the build was given.
    char const* header_version = QUON_TEXT(QUON36_VERSION_MAJOR) "." QUON_TEXT(QUON36_VERSION_MINOR) "." QUON_TEXT(
        QUON36_VERSION_PATCH);
    if (std::strcmp(header_version, QUON_EXPECT_VERSION) != 0) {
        std::fprintf(stderr, "consumer: the header is version %s, the package %s\n", header_version,
                     QUON_EXPECT_VERSION);
        ++failures;
    }

    expect(quon_on_post == 0, "quon_on_post is not 0");
    expect(quon_on_timer == 1, "quon_on_timer is not 1");

    // inet_addr and inet_ntoa must round-trip a dotted address unchanged.
    char const* text = Quon36::inet_ntoa(Quon36::inet_addr("10.1.2.3"));
    expect(text != nullptr && std::strcmp(text, "10.1.2.3") == 0, "inet_addr/inet_ntoa round trip");

    // Any failed check gives exit status 1.
    return failures == 0 ? 0 : 1;
}
