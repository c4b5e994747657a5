/* The flat interface as a C program sees it: built by the C compiler against the public header. */
/* RTLD_NEXT, for the thread-creation hook below. */
#define _GNU_SOURCE
#include <Quon36/Quon>

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Copied into the child's environment in check_exit_while_started, every ASAN_OPTIONS entry
   excepted. */
extern char** environ;

/* Count of failed checks; main returns 1 when it is not zero. */
static int failures;

/* Records the failure with its file, line and condition text and goes on, so one run reports every
   failed condition rather than only the first. */
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond);       \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

/* Counts the entries of a directory other than "." and ".."; gives -1 when the directory cannot be
   opened. */
static int entries(char const* path) {
    int n = 0;
    DIR* dir = opendir(path);
    struct dirent* e;
    if (dir == NULL) return -1;
    while ((e = readdir(dir)) != NULL)
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++n;
    closedir(dir);
    return n;
}

/* Each thread of the process is one entry under /proc/self/task. */
static int thread_count(void) { return entries("/proc/self/task"); }
/* Less the directory stream's own descriptor. */
static int fd_count(void) { return entries("/proc/self/fd") - 1; }

/* Thread creation as the library sees it: refused once `threads_left` reaches 0 (-1: never). */
static int threads_left = -1;

/* Defined in the program, this function takes the place of the C library's pthread_create for
   every caller in the process, the library included; the real one is found through RTLD_NEXT on
   first use. With threads_left at N, N more threads are made and the one after is refused with
   EAGAIN; at -1 every call passes through. */
int pthread_create(pthread_t* thread, pthread_attr_t const* attr, void* (*run)(void*), void* arg) {
    typedef int (*create_fn)(pthread_t*, pthread_attr_t const*, void* (*)(void*), void*);
    static create_fn real;
    /* dlsym gives a data pointer; storing it through a void** puts it into the function pointer
       without a direct cast between the two kinds of pointer. */
    if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, "pthread_create");
    if (threads_left == 0) return EAGAIN;
    if (threads_left > 0) --threads_left;
    return real(thread, attr, run, arg);
}

/* Monotonic seconds as a double, so deadlines do not move when the wall clock is changed. */
static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Runs on a fresh thread, so the count includes that thread and any helper thread made together
   with it. */
static void* count_threads(void* out) {
    *(int*)out = thread_count();
    return NULL;
}

/* The thread count before the library starts. A sanitizer runtime may add a helper thread with
   the first thread the process creates: make it exist before counting. */
static int baseline_threads(void) {
    pthread_t t;
    int with_it = 0;
    double deadline = now() + 10.0;
    /* When the extra thread cannot be made, the plain count is the baseline. */
    if (pthread_create(&t, NULL, count_threads, &with_it) != 0) return thread_count();
    pthread_join(t, NULL);
    /* The joined thread may still be listed for a moment. */
    while (thread_count() >= with_it && now() < deadline) {
        struct timespec pause = {0, 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    return thread_count();
}

/* A thread that was joined may still be listed for a moment. */
static int threads_back_to(int baseline) {
    double deadline = now() + 10.0;
    /* Polls every 10 ms for up to 10 seconds; the result is whether the count matched at the last
       look. */
    while (thread_count() != baseline && now() < deadline) {
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    return thread_count() == baseline;
}

/* Pins a few codes by raw value against their texts; 12345 is no code at all and must also read as
   QUON_ERR_UNKNOWN_. */
static void check_texts_and_constants(void) {
    static struct {
        int code;
        char const* name;
    } const names[] = {
        {0, "QUON_ERR_NONE_"},
        {(int)0x80000006u, "QUON_ERR_BUSY_"},
        {(int)0xC0000005u, "QUON_ERR_IS_NOT_CREATED_"},
        {(int)0xD0000008u, "QUON_ERR_NOT_QUON35_PROTOCOL_"},
        {-1, "QUON_ERR_UNKNOWN_"},
        {12345, "QUON_ERR_UNKNOWN_"},
    };
    unsigned i;
    for (i = 0; i < sizeof names / sizeof names[0]; ++i) {
        char const* got = quon_get_err_str(names[i].code);
        if (got == NULL || strcmp(got, names[i].name) != 0) {
            fprintf(stderr, "quon_get_err_str(%d) gave %s, not %s\n", names[i].code, got ? got : "(null)",
                    names[i].name);
            ++failures;
        }
    }
    /* The two sync model values and the one-byte size of Quon_sync_model are fixed for C callers. */
    CHECK(quon_on_post == 0);
    CHECK(quon_on_timer == 1);
    CHECK(sizeof(Quon_sync_model) == 1);
    /* The address must convert to the number and back to the same text. */
    CHECK(strcmp(quon_inet_ntoa(quon_inet_addr("10.1.2.3")), "10.1.2.3") == 0);
    CHECK(quon_inet_addr("10.1.2.3") == (unsigned)(10 | 1 << 8 | 2 << 16 | 3 << 24));
}

/* Every result code under its own name: the library's text of each named value is that name. */
static void check_result_code_names(void) {
/* #code turns each constant's name into the text the library is expected to give for its value. */
#define NAMED(code) {code, #code}
    static struct {
        int code;
        char const* name;
    } const names[] = {
        NAMED(QUON_ERR_NONE_),
        NAMED(QUON_ERR_ALREADY_USED_NAME_),
        NAMED(QUON_ERR_OBJECT_IS_NOT_EXIST_),
        NAMED(QUON_ERR_NOT_SUPPORT_CODE_),
        NAMED(QUON_ERR_NOT_IMPLEMENT_),
        NAMED(QUON_ERR_REMOTE_TIMEOUT_),
        NAMED(QUON_ERR_BUSY_),
        NAMED(QUON_ERR_SHUTDOWN_),
        NAMED(QUON_ERR_LOCAL_TIMEOUT_),
        NAMED(QUON_ERR_NOT_CONNECTED_TCP_),
        NAMED(QUON_ERR_BOUNDOUT_BUFFER_),
        NAMED(QUON_ERR_BUSY_LOCALHOST_),
        NAMED(QUON_ERR_TOO_BIG_SIZE_),
        NAMED(QUON_ERR_IS_NOT_CREATED_),
        NAMED(QUON_ERR_NULL_RETURN_OBJECT_),
        NAMED(QUON_ERR_ALREADY_CONNECTED_),
        NAMED(QUON_ERR_ALREADY_CREATED_),
        NAMED(QUON_ERR_DISCONNECTED_TCP_),
        NAMED(QUON_ERR_DURTY_MEMORY_),
        NAMED(QUON_ERR_OVERLAPED_PACKET_),
        NAMED(QUON_ERR_DONT_GET_),
        NAMED(QUON_ERR_EMPTY_QUON_MEMORY_),
        NAMED(QUON_ERR_EMPTY_PROCESS_MEMORY_),
        NAMED(QUON_ERR_NOT_EXIST_SYNC_DATA_),
        NAMED(QUON_ERR_EMPTY_HISTORY_),
        NAMED(QUON_ERR_ALREADY_USED_ADDR_),
        NAMED(QUON_ERR_NOT_INITIALIZE_),
        NAMED(QUON_ERR_UNUSED_DYNAMIC_BUFFER_),
        NAMED(QUON_ERR_NOT_QUON35_PROTOCOL_),
        NAMED(QUON_ERR_UNKNOWN_),
    };
#undef NAMED
    unsigned i, j;
    /* Guards the list itself: an entry added here or dropped from it changes the count. */
    CHECK(sizeof names / sizeof names[0] == 30);
    for (i = 0; i < sizeof names / sizeof names[0]; ++i) {
        char const* got = quon_get_err_str(names[i].code);
        if (got == NULL || strcmp(got, names[i].name) != 0) {
            fprintf(stderr, "%s is %d, whose text is %s\n", names[i].name, names[i].code, got ? got : "(null)");
            ++failures;
        }
        /* Compares each entry with every earlier one, so any two names sharing one value are
           reported, once per pair. */
        for (j = 0; j < i; ++j)
            if (names[j].code == names[i].code) {
                fprintf(stderr, "%s and %s are both %d\n", names[j].name, names[i].name, names[i].code);
                ++failures;
            }
    }
    /* Any unlisted value reads as unknown too: pin that one and a few others by value. */
    CHECK(QUON_ERR_UNKNOWN_ == -1);
    CHECK(QUON_ERR_NONE_ == 0);
    CHECK(QUON_ERR_BUSY_ == (int)0x80000006u);
    CHECK(QUON_ERR_LOCAL_TIMEOUT_ == (int)0xC0000000u);
    CHECK(QUON_ERR_NOT_QUON35_PROTOCOL_ == (int)0xD0000008u);
    /* Plain int constants: usable wherever C takes an integer constant. */
    switch (quon_proxy_stop(NULL)) {
    case QUON_ERR_IS_NOT_CREATED_: break;
    default: CHECK(!"quon_proxy_stop(NULL) is QUON_ERR_IS_NOT_CREATED_");
    }
}

/* Short name for the code every handle-taking function must give for a null handle. */
#define IS_NOT_CREATED QUON_ERR_IS_NOT_CREATED_

/* Every function that takes a handle, given null: a code, null or 0, and nothing else. */
static void check_null_handles(void) {
    /* Sentinel values, checked at the end to show that no call wrote through its out arguments. */
    unsigned short n = 7, port = 0;
    unsigned len = 4;
    double elapsed = 0.0;
    char buf[4] = {0};
    /* A target with zero ip and port and a null name, passed wherever a stub function needs a
       proxy's address. */
    Quon_addr to = {0, 0, NULL};
    Quon_addr local, stub;
    /* Every call runs while the table is built, before any check, so one failing call is reported
       without stopping the others. */
    struct {
        char const* name;
        int got;
    } const codes[] = {
        {"quon_proxy_start", quon_proxy_start(NULL, "x")},
        {"quon_proxy_stop", quon_proxy_stop(NULL)},
        {"quon_proxy_get_address", quon_proxy_get_address(NULL, &local, &stub)},
        {"quon_stub_start", quon_stub_start(NULL, "x", &port)},
        {"quon_stub_stop", quon_stub_stop(NULL)},
        {"quon_proxy_call_delegate_call", quon_proxy_call_delegate_call(NULL, &n, buf, 1, 1.0)},
        {"quon_proxy_call_await_return", quon_proxy_call_await_return(NULL, NULL, buf, &len, &elapsed)},
        {"quon_proxy_signal_delegate_signal", quon_proxy_signal_delegate_signal(NULL, &n, buf, 1, 1.0)},
        {"quon_proxy_signal_await_return", quon_proxy_signal_await_return(NULL, NULL, &elapsed)},
        {"quon_proxy_signal_signal", quon_proxy_signal_signal(NULL, buf, 1, 1.0, &elapsed)},
        {"quon_proxy_event_delegate_link", quon_proxy_event_delegate_link(NULL, &n, 1.0)},
        {"quon_proxy_event_await_link_return", quon_proxy_event_await_link_return(NULL, NULL, &elapsed)},
        {"quon_proxy_command_delegate_link", quon_proxy_command_delegate_link(NULL, &n, 1.0)},
        {"quon_proxy_command_await_link_return", quon_proxy_command_await_link_return(NULL, NULL, &elapsed)},
        {"quon_proxy_command_set_sync_model", quon_proxy_command_set_sync_model(NULL, 1, quon_on_post, 0.0)},
        {"quon_proxy_command_post", quon_proxy_command_post(NULL, 1)},
        {"quon_proxy_command_write", quon_proxy_command_write(NULL, buf, 1)},
        {"quon_proxy_command_read", quon_proxy_command_read(NULL, buf, &len)},
        {"quon_stub_callback_delegate_callback", quon_stub_callback_delegate_callback(NULL, &n, to, buf, 1, 1.0)},
        {"quon_stub_callback_await_return", quon_stub_callback_await_return(NULL, NULL, buf, &len, &elapsed)},
        {"quon_stub_signalback_delegate_signalback",
         quon_stub_signalback_delegate_signalback(NULL, &n, to, buf, 1, 1.0)},
        {"quon_stub_signalback_await_return", quon_stub_signalback_await_return(NULL, NULL, &elapsed)},
        {"quon_stub_signalback_signalback", quon_stub_signalback_signalback(NULL, to, buf, 1, 1.0, &elapsed)},
        {"quon_stub_event_notify", quon_stub_event_notify(NULL, buf, 1)},
        {"quon_stub_event_notify_nodata", quon_stub_event_notify_nodata(NULL)},
        {"quon_stub_datagram_broadcast", quon_stub_datagram_broadcast(NULL, buf, 1)},
        {"quon_stub_datagram_cast", quon_stub_datagram_cast(NULL, 0x0100007Fu, buf, 1)},
        {"quon_stub_command_read", quon_stub_command_read(NULL, to, buf, &len)},
        {"quon_proxy_information_delegate_link", quon_proxy_information_delegate_link(NULL, &n, 1.0)},
        {"quon_proxy_information_await_link_return",
         quon_proxy_information_await_link_return(NULL, NULL, &elapsed)},
        {"quon_proxy_information_read", quon_proxy_information_read(NULL, buf, &len)},
        {"quon_stub_information_post", quon_stub_information_post(NULL, 1)},
        {"quon_stub_information_write", quon_stub_information_write(NULL, buf, 1)},
        {"quon_stub_information_read", quon_stub_information_read(NULL, buf, &len)},
        {"quon_stub_information_set_sync_model",
         quon_stub_information_set_sync_model(NULL, quon_on_timer, 1.0)},
    };
    /* Results of several types are widened to one type so a single loop checks them; the double
       from quon_history_timeout is turned into 0 or 1 by comparing it with 0.0. */
    struct {
        char const* name;
        unsigned long long got;
    } const zeros[] = {
        {"quon_proxy_is_connected", (unsigned long long)quon_proxy_is_connected(NULL)},
        {"quon_proxy_is_started", (unsigned long long)quon_proxy_is_started(NULL)},
        {"quon_stub_is_started", (unsigned long long)quon_stub_is_started(NULL)},
        {"quon_proxy_event_is_linked", (unsigned long long)quon_proxy_event_is_linked(NULL)},
        {"quon_proxy_command_is_linked", (unsigned long long)quon_proxy_command_is_linked(NULL)},
        {"quon_proxy_information_is_linked", (unsigned long long)quon_proxy_information_is_linked(NULL)},
        {"quon_named_addresses_size", quon_named_addresses_size(NULL)},
        {"quon_named_addresses_addr_ip", quon_named_addresses_addr_ip(NULL, 0)},
        {"quon_named_addresses_addr_port", quon_named_addresses_addr_port(NULL, 0)},
        {"quon_named_addresses_ttl", quon_named_addresses_ttl(NULL, 0)},
        {"quon_history_size", quon_history_size(NULL)},
        {"quon_history_item_size", quon_history_item_size(NULL, 0)},
        {"quon_history_clock", (unsigned long long)quon_history_clock(NULL, 0)},
        {"quon_history_timeout", (unsigned long long)(quon_history_timeout(NULL, 0) != 0.0)},
    };
    /* Functions that return a handle or a promise must give null; the alloc calls here get a null
       owner in place of a proxy or stub. */
    struct {
        char const* name;
        void const* got;
    } const nulls[] = {
        {"quon_proxy_call_async_call", quon_proxy_call_async_call(NULL, buf, 1, 1.0)},
        {"quon_proxy_signal_async_signal", quon_proxy_signal_async_signal(NULL, buf, 1, 1.0)},
        {"quon_proxy_event_async_link", quon_proxy_event_async_link(NULL, 1.0)},
        {"quon_proxy_command_async_link", quon_proxy_command_async_link(NULL, 1.0)},
        {"quon_proxy_command_get", quon_proxy_command_get(NULL, 1)},
        {"quon_proxy_command_see_history", quon_proxy_command_see_history(NULL, 1)},
        {"quon_stub_callback_async_callback", quon_stub_callback_async_callback(NULL, to, buf, 1, 1.0)},
        {"quon_stub_signalback_async_signalback", quon_stub_signalback_async_signalback(NULL, to, buf, 1, 1.0)},
        {"quon_stub_command_see_history", quon_stub_command_see_history(NULL, to, 1)},
        {"quon_proxy_information_async_link", quon_proxy_information_async_link(NULL, 1, 1.0)},
        {"quon_proxy_information_see_history", quon_proxy_information_see_history(NULL, 1)},
        {"quon_stub_information_get", quon_stub_information_get(NULL, 1)},
        {"quon_stub_information_see_history", quon_stub_information_see_history(NULL, 1)},
        {"quon_named_addresses_name", quon_named_addresses_name(NULL, 0)},
        {"quon_history_data", quon_history_data(NULL, 0)},
        {"quon_proxy_call_alloc", quon_proxy_call_alloc(1, NULL, NULL)},
        {"quon_proxy_signal_alloc", quon_proxy_signal_alloc(1, NULL, NULL)},
        {"quon_proxy_callback_alloc", quon_proxy_callback_alloc(1, 8, NULL, NULL, NULL)},
        {"quon_proxy_signalback_alloc", quon_proxy_signalback_alloc(1, NULL, NULL, NULL)},
        {"quon_proxy_event_alloc", quon_proxy_event_alloc(1, NULL, NULL, NULL, NULL)},
        {"quon_proxy_datagram_alloc", quon_proxy_datagram_alloc(1, NULL, NULL)},
        {"quon_proxy_command_alloc", quon_proxy_command_alloc(1, NULL, NULL, NULL)},
        {"quon_stub_call_alloc", quon_stub_call_alloc(1, 8, NULL, NULL, NULL)},
        {"quon_stub_signal_alloc", quon_stub_signal_alloc(1, NULL, NULL, NULL)},
        {"quon_stub_callback_alloc", quon_stub_callback_alloc(1, NULL, NULL)},
        {"quon_stub_signalback_alloc", quon_stub_signalback_alloc(1, NULL, NULL)},
        {"quon_stub_event_alloc", quon_stub_event_alloc(1, NULL, NULL, NULL)},
        {"quon_stub_datagram_alloc", quon_stub_datagram_alloc(1, NULL)},
        {"quon_stub_command_alloc", quon_stub_command_alloc(1, NULL, NULL, NULL, NULL)},
        {"quon_proxy_information_alloc", quon_proxy_information_alloc(1, NULL, NULL, NULL, NULL)},
        {"quon_stub_information_alloc", quon_stub_information_alloc(1, NULL, NULL, NULL)},
    };
    unsigned i;
    /* Each mismatch is printed with the function's name and counted. */
    for (i = 0; i < sizeof codes / sizeof codes[0]; ++i)
        if (codes[i].got != IS_NOT_CREATED) {
            fprintf(stderr, "%s(NULL, ...) gave %d\n", codes[i].name, codes[i].got);
            ++failures;
        }
    for (i = 0; i < sizeof zeros / sizeof zeros[0]; ++i)
        if (zeros[i].got != 0) {
            fprintf(stderr, "%s(NULL, ...) gave %llu\n", zeros[i].name, zeros[i].got);
            ++failures;
        }
    for (i = 0; i < sizeof nulls / sizeof nulls[0]; ++i)
        if (nulls[i].got != NULL) {
            fprintf(stderr, "%s with a null handle gave %p\n", nulls[i].name, nulls[i].got);
            ++failures;
        }
    CHECK(n == 7 && port == 0 && len == 4); /* nothing written through the arguments */

    /* Without a result: these must simply return. */
    quon_capture_named_addresses(NULL);
    quon_proxy_call_cancel(NULL, 1);
    quon_proxy_signal_cancel(NULL, 1);
    quon_proxy_event_unlink(NULL);
    quon_proxy_command_unlink(NULL);
    quon_proxy_command_cancel(NULL);
    quon_proxy_command_set_history_size(NULL, 2);
    quon_stub_callback_cancel(NULL, to, 1);
    quon_stub_signalback_cancel(NULL, to, 1);
    quon_stub_event_unlink(NULL, to);
    quon_stub_event_unlink_all_proxy(NULL);
    quon_stub_command_unlink(NULL, to);
    quon_stub_command_unlink_all_proxy(NULL);
    quon_stub_command_set_sync(NULL, 1);
    quon_stub_command_set_history_size(NULL, 2);
    quon_proxy_information_unlink(NULL);
    quon_proxy_information_set_sync(NULL, 1);
    quon_proxy_information_set_history_size(NULL, 2);
    quon_stub_information_unlink(NULL, to);
    quon_stub_information_unlink_all_proxy(NULL);
    quon_stub_information_cancel(NULL);
    quon_stub_information_set_history_size(NULL, 2);

    /* Freeing a null handle of any kind must also just return. */
    quon_named_addresses_free(NULL);
    quon_history_free(NULL);
    quon_proxy_free(NULL);
    quon_stub_free(NULL);
    quon_proxy_call_free(NULL);
    quon_proxy_signal_free(NULL);
    quon_proxy_callback_free(NULL);
    quon_proxy_signalback_free(NULL);
    quon_proxy_event_free(NULL);
    quon_proxy_datagram_free(NULL);
    quon_proxy_command_free(NULL);
    quon_stub_call_free(NULL);
    quon_stub_signal_free(NULL);
    quon_stub_callback_free(NULL);
    quon_stub_signalback_free(NULL);
    quon_stub_event_free(NULL);
    quon_stub_datagram_free(NULL);
    quon_stub_command_free(NULL);
    quon_proxy_information_free(NULL);
    quon_stub_information_free(NULL);
}

/* Run by main twice, once without a library and once after quon_initialize; the captured size can
   differ, the checks at the bounds do not. */
static void check_named_address_indexes(void) {
    void* names = quon_named_addresses_alloc();
    unsigned size;
    CHECK(names != NULL);
    /* A freshly allocated set is empty before any capture. */
    CHECK(quon_named_addresses_size(names) == 0);
    quon_capture_named_addresses(names);
    size = quon_named_addresses_size(names);
    /* At and beyond the size: null and 0, never an exception out of the library. */
    CHECK(quon_named_addresses_name(names, size) == NULL);
    CHECK(quon_named_addresses_addr_ip(names, size) == 0);
    CHECK(quon_named_addresses_addr_port(names, size) == 0);
    CHECK(quon_named_addresses_ttl(names, size) == 0);
    /* The largest unsigned index must give null as well. */
    CHECK(quon_named_addresses_name(names, 0xFFFFFFFFu) == NULL);
    quon_named_addresses_free(names);
}

static void check_stub_and_proxy(void) {
    /* A stub and proxy made with null arguments, and a call endpoint with id 3 on that proxy. */
    void* stub = quon_stub_alloc(NULL, NULL);
    void* proxy = quon_proxy_alloc(NULL, NULL);
    void* call = quon_proxy_call_alloc(3, proxy, NULL);
    unsigned short port = 0;
    double elapsed = -1.0;
    unsigned len = 0;
    /* Their ports are filled in once the stub has been given one. */
    Quon_msg_addr a = {0, 3, 1}, b = {0, 4, 2};

    CHECK(stub != NULL && proxy != NULL && call != NULL);
    CHECK(quon_stub_is_started(stub) == 0);
    CHECK(quon_stub_start(stub, "c_stub", &port) == 0);
    CHECK(port != 0);
    CHECK(quon_stub_is_started(stub) == 1);
    /* A second start of a started stub is refused with QUON_ERR_ALREADY_CREATED_. */
    CHECK(quon_stub_start(stub, "c_stub", &port) == (int)0xC0000008u); /* QUON_ERR_ALREADY_CREATED_ */

    a.port = b.port = port;
    /* Each of the three processing settings is only called here; nothing about their effect is
       checked. */
    quon_msg_processing_by_serial_group(a, b);
    quon_msg_processing_by_serial_alone(a);
    quon_msg_processing_by_parallel(b);

    CHECK(quon_proxy_is_started(proxy) == 0);
    CHECK(quon_proxy_start(proxy, "c_stub") == 0);
    CHECK(quon_proxy_is_started(proxy) == 1);
    /* A listener-less step on this thread: no message within the wait, the library still up. */
    CHECK(quon_dispatch_message(0.01) == 1);

    /* An await given a null handle still consumes its promise (the leak check would see it). */
    {
        /* The promise of an async call made on the started proxy. */
        Quon_promise* promise = quon_proxy_call_async_call(call, "x", 1, 1.0);
        CHECK(promise != NULL);
        CHECK(quon_proxy_call_await_return(NULL, promise, NULL, &len, &elapsed) == IS_NOT_CREATED);
    }

    quon_proxy_call_free(call);
    CHECK(quon_proxy_is_started(proxy) == 0); /* freeing the endpoint stopped its proxy */
    quon_proxy_free(proxy);
    /* Stopping a started stub gives 0 and leaves it not started. */
    CHECK(quon_stub_stop(stub) == 0);
    CHECK(quon_stub_is_started(stub) == 0);
    quon_stub_free(stub);
}

/* A configuration file without most keys, or with a value that is not a number: the start-up
   goes on with the defaults, and nothing reaches the C caller as an exception. */
static void check_partial_configuration(void) {
    /* One text lacks most keys; the other has a value that is not a number. */
    static char const* const texts[] = {"[QUON]\nAUTO_DISCONNECT=yes\n", "[QUON]\nCLIENT_LINGER_TIME=soon\n"};
    /* mkdtemp replaces the X's in place with a unique name and creates that directory. */
    char top[] = "/tmp/quon_c_test_XXXXXX";
    char config[64], ini[96], run[64], here[4096];
    unsigned i;

    CHECK(getcwd(here, sizeof here) != NULL);
    CHECK(mkdtemp(top) != NULL);
    /* The configuration sits in a Config directory beside the run directory that the test changes
       into. */
    snprintf(config, sizeof config, "%s/Config", top);
    snprintf(ini, sizeof ini, "%s/quon.ini", config);
    snprintf(run, sizeof run, "%s/run", top);
    CHECK(mkdir(config, 0700) == 0 && mkdir(run, 0700) == 0);
    CHECK(chdir(run) == 0);
    for (i = 0; i < sizeof texts / sizeof texts[0]; ++i) {
        void* stub;
        unsigned short port = 0;
        FILE* f = fopen(ini, "w");
        CHECK(f != NULL);
        if (f != NULL) {
            fputs(texts[i], f);
            fclose(f);
        }
        /* Each text gets its own round of initialize, stub start and finalize. */
        quon_initialize(2, 16, 1);
        stub = quon_stub_alloc(NULL, NULL);
        CHECK(quon_stub_start(stub, "configured", &port) == 0 && port != 0);
        quon_stub_free(stub);
        quon_finalize();
    }

    CHECK(chdir(here) == 0);
    /* The removals come back out in reverse order of creation; with &&, the later ones are skipped
       once one fails. */
    CHECK(remove(ini) == 0 && rmdir(config) == 0 && rmdir(run) == 0 && rmdir(top) == 0);
}

/* A thread that cannot be made fails the start-up as a whole: the threads already made are
   joined, the library stays down, and a later start-up works. Four listeners come first, then the
   relay's and the timers' threads. */
static void check_refused_thread(void) {
    /* How many threads may be made before the refusal: 0 refuses the very first listener, and the
       larger values reach the later listeners and then the relay's and the timers' threads. */
    static int const made_before_refusal[] = {0, 1, 3, 4, 6, 9, 10};
    unsigned i;
    for (i = 0; i < sizeof made_before_refusal / sizeof made_before_refusal[0]; ++i) {
        void* stub;
        unsigned short port = 0;
        threads_left = made_before_refusal[i];
        quon_initialize(4, 16, 1);
        /* Reset right after quon_initialize, so only the threads it makes count against the limit. */
        threads_left = -1;
        stub = quon_stub_alloc(NULL, NULL);
        /* Whatever thread was refused, the stub start must then fail with
           QUON_ERR_NOT_INITIALIZE_. */
        CHECK(quon_stub_start(stub, "refused", &port) == (int)0xD0000006u); /* QUON_ERR_NOT_INITIALIZE_ */
        quon_stub_free(stub);
        quon_finalize();
    }
    /* After all the refused rounds, a plain start-up must give a working stub. */
    quon_initialize(2, 16, 1);
    {
        void* stub = quon_stub_alloc(NULL, NULL);
        unsigned short port = 0;
        CHECK(quon_stub_start(stub, "after", &port) == 0 && port != 0);
        quon_stub_free(stub);
    }
    quon_finalize();
}

/* Whether every thread but the calling one is asleep (blocked in a wait). */
static int others_asleep(void) {
    char path[300], line[512];
    int all = 1;
    struct dirent* e;
    DIR* dir = opendir("/proc/self/task");
    if (dir == NULL) return 0;
    /* Stops at the first thread found in any state other than sleeping. */
    while ((e = readdir(dir)) != NULL && all) {
        FILE* f;
        char* state;
        /* Skips the dot entries and the main thread, whose task id equals the process id. */
        if (e->d_name[0] == '.' || atoi(e->d_name) == (int)getpid()) continue;
        snprintf(path, sizeof path, "/proc/self/task/%s/stat", e->d_name);
        f = fopen(path, "r");
        /* A thread whose stat file cannot be opened, as one that has just ended, is skipped. */
        if (f == NULL) continue;
        /* The state is the field after the last ')' of the stat line, since the command name in
           parentheses may itself hold spaces or parentheses; 'S' is an interruptible sleep. */
        if (fgets(line, sizeof line, f) != NULL && (state = strrchr(line, ')')) != NULL && state[1] == ' ')
            all = state[2] == 'S';
        fclose(f);
    }
    closedir(dir);
    return all;
}

/* A program that leaves main with the library still started ends all the same (run as a child
   process of this program, without leak checking: the library is meant to be left as it is). */
static void check_exit_while_started(char const* self) {
    char* args[3];
    char* env[256];
    int status = 0;
    unsigned n = 0, i;
    pid_t child, done = 0;
    double deadline;
    args[0] = (char*)self;
    args[1] = (char*)"exit-while-started";
    args[2] = NULL;
    /* Leak checking is turned off for the child first; every other variable is copied, up to 255
       entries, leaving room for the closing null. */
    env[n++] = (char*)"ASAN_OPTIONS=detect_leaks=0";
    for (i = 0; environ[i] != NULL && n < 255; ++i)
        if (strncmp(environ[i], "ASAN_OPTIONS=", 13) != 0) env[n++] = environ[i];
    env[n] = NULL;
    child = fork();
    if (child == 0) {
        /* Runs this same binary again through /proc/self/exe, with the argument that selects the
           child branch of main; 127 when the exec fails. */
        execve("/proc/self/exe", args, env);
        _exit(127);
    }
    CHECK(child > 0);
    if (child <= 0) return;
    /* Polls waitpid without blocking, every 10 ms, for up to 20 seconds; a child still running
       then is killed and reaped, and the check below fails because done stayed 0. */
    deadline = now() + 20.0;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && now() < deadline) {
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    /* Passes only when the child ended through a normal exit with status 0. */
    CHECK(done == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

int main(int argc, char** argv) {
    /* The child's branch: it starts the library and returns from main without quon_finalize, once
       the other threads all sleep or 10 seconds have passed. */
    if (argc > 1 && strcmp(argv[1], "exit-while-started") == 0) {
        double deadline = now() + 10.0;
        quon_initialize(2, 16, 1);
        /* The library's threads waiting, as in a program that ran for a while. */
        while (!others_asleep() && now() < deadline) {
            struct timespec pause = {0, 1000 * 1000};
            nanosleep(&pause, NULL);
        }
        return 0;
    }
    /* Both baselines are taken before any library call and compared once every round below is
       over. */
    int threads = baseline_threads();
    int fds = fd_count();

    check_texts_and_constants();
    check_result_code_names();
    check_null_handles();
    check_named_address_indexes(); /* without a library: an empty snapshot */

    quon_initialize(2, 16, 1);
    check_named_address_indexes();
    check_stub_and_proxy();
    quon_finalize();
    CHECK(quon_dispatch_message(0.01) == 0); /* no library: nothing to dispatch */

    /* The default start-up must also come back down cleanly. */
    quon_initialize_default();
    quon_finalize();
    check_partial_configuration();
    check_refused_thread();
    check_exit_while_started(argv[0]);

    /* After all the rounds, the library must have left no thread and no open descriptor behind. */
    CHECK(threads_back_to(threads));
    CHECK(fd_count() == fds);
    if (failures != 0) fprintf(stderr, "extern_c_test: %d failure(s)\n", failures);
    return failures == 0 ? 0 : 1;
}
