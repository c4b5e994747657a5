// The demonstration routines and the small components they drive. Each routine is a whole
// program body on the calling thread; they live in the samples library, beside libquon36.
#pragma once

#include <Quon36/Quon>

#include "samples/Quon36_Test1.h"

QUON_SAMPLES_API int test2();
QUON_SAMPLES_API int Test3();
QUON_SAMPLES_API int test4();
QUON_SAMPLES_API int test5();
QUON_SAMPLES_API int test6(int argc, char** argv);
QUON_SAMPLES_API int test7(int argc, char** argv);
QUON_SAMPLES_API int test8(int argc, char** argv);
QUON_SAMPLES_API int test9(int argc, char** argv);
QUON_SAMPLES_API int test10(int argc, char** argv);
QUON_SAMPLES_API int test11(int argc, char** argv);

// A signal endpoint attached to an existing stub, printing what it receives.
class QUON_SAMPLES_API my_signal : public Quon36::Stub_signal {
   public:
    my_signal(unsigned short id, Quon36::Stub const& stub);
    void on_signal(Quon36::Address from, void const* data, unsigned len, double elapsed) override;
    void on_signal_cancel(Quon36::Address from, int code) override;
};

// A stub started and stopped together with the library, cycle after cycle.
class QUON_SAMPLES_API Component4 : public Quon36::Stub {
   public:
    Component4() = default;
    ~Component4() override;
    void on_connect(Quon36::Address) override;
    void on_disconnect(Quon36::Address) override;

    static Component4* stub_;
    static void main();
    static void start();
    static void update();
    static void do_disable();
};

// A proxy with one information endpoint that links when connected and stops when disconnected.
class QUON_SAMPLES_API Component5 : public Quon36::Proxy_information {
   public:
    Component5();
    ~Component5() override;
    void on_unlink(int error) override;
    void on_link(unsigned short msg_num, int result, double elapsed) override;
    void on_sync(Quon36::Sync_model model, double elapsed, double period, void const* data,
                 unsigned len) override;
    void on_connect() override;
    void on_disconnect() override;

    static Component5* proxy_;
    static int main();
    static void start();
};

class QUON_SAMPLES_API Bad {
   public:
    Bad() = default;
    ~Bad();
};

class QUON_SAMPLES_API Bad2 : public Bad {
   public:
    Bad2();
};
