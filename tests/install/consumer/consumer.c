/* A C program using the installed library through the flat interface: a call end to end. */
#include <Quon36/Quon>

#include <stdio.h>
#include <string.h>
#include <time.h>

#ifndef QUON_EXPECT_VERSION
#error "QUON_EXPECT_VERSION: the version the package or quon36.pc gives"
#endif
/* Two levels make the version macros expand to their numbers before they are turned into string
   text. */
#define QUON_TEXT_(x) #x
#define QUON_TEXT(x) QUON_TEXT_(x)

/* Served call handler: each input byte plus one is written to out, so "abc" comes back as "bcd";
   it returns 1 when the input is longer than the space given in *out_len. */
static int answer(int* handle, Quon_addr from, void const* in, unsigned in_len, void* out, unsigned* out_len,
                  double elapsed, double remaining) {
    unsigned i;
    (void)handle, (void)from, (void)elapsed, (void)remaining;
    if (in_len > *out_len) return 1;
    for (i = 0; i < in_len; ++i) ((unsigned char*)out)[i] = (unsigned char)(((unsigned char const*)in)[i] + 1);
    *out_len = in_len;
    return 0;
}

/* Seconds on the monotonic clock, used only for the connection deadline. */
static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(void) {
    int failures = 0, result;
    unsigned short port = 0;
    char reply[8] = {0};
    unsigned reply_len = sizeof reply;
    double elapsed = 0.0, deadline;
    void *stub, *proxy, *served, *call;

    /* Joins the header's three version numbers with dots and compares them to the version the
       build was given. */
    if (strcmp(QUON_TEXT(QUON36_VERSION_MAJOR) "." QUON_TEXT(QUON36_VERSION_MINOR) "." QUON_TEXT(QUON36_VERSION_PATCH),
               QUON_EXPECT_VERSION) != 0) {
        fprintf(stderr, "consumer_c: the header is version %d.%d.%d, the package %s\n", QUON36_VERSION_MAJOR,
                QUON36_VERSION_MINOR, QUON36_VERSION_PATCH, QUON_EXPECT_VERSION);
        return 1;
    }
    if (strcmp(quon_get_err_str(QUON_ERR_NONE_), "QUON_ERR_NONE_") != 0 ||
        strcmp(quon_get_err_str(QUON_ERR_BUSY_), "QUON_ERR_BUSY_") != 0 || quon_on_post != 0 || quon_on_timer != 1) {
        fprintf(stderr, "consumer_c: texts or constants wrong\n");
        return 1;
    }
    /* The stub and its served call are set up before the proxy, and both ends start under the same
       name, "consumer_c". */
    quon_initialize(2, 16, 1);
    stub = quon_stub_alloc(NULL, NULL);
    served = quon_stub_call_alloc(1, 8, stub, answer, NULL);
    proxy = quon_proxy_alloc(NULL, NULL);
    call = quon_proxy_call_alloc(1, proxy, NULL);
    if (quon_stub_start(stub, "consumer_c", &port) != 0 || quon_proxy_start(proxy, "consumer_c") != 0) {
        fprintf(stderr, "consumer_c: start failed\n");
        ++failures;
    }
    deadline = now() + 20.0;
    /* Polls every 20 ms for up to 20 s until the proxy reports a connection, and skips waiting if
       starting failed. */
    while (failures == 0 && !quon_proxy_is_connected(proxy) && now() < deadline) {
        struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    /* The call is issued even if start failed; its result is then not checked, since failures is
       already nonzero. */
    result = quon_proxy_call_await_return(call, quon_proxy_call_async_call(call, "abc", 3, 5.0), reply, &reply_len,
                                          &elapsed);
    /* reply_len went in as the buffer's 8 bytes and must come back as the 3 bytes the handler
       wrote. */
    if (failures == 0 && (result != 0 || reply_len != 3 || memcmp(reply, "bcd", 3) != 0)) {
        fprintf(stderr, "consumer_c: call gave %s, %u bytes\n", quon_get_err_str(result), reply_len);
        ++failures;
    }
    /* Objects are freed in the reverse of their allocation order before quon_finalize. */
    quon_proxy_call_free(call);
    quon_proxy_free(proxy);
    quon_stub_call_free(served);
    quon_stub_free(stub);
    quon_finalize();
    return failures == 0 ? 0 : 1;
}
