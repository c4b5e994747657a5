// Deleting an information endpoint inside a callback, while an application thread holds a block
// its get lent: a destructor on a listener returns at once, so it must not wait for that thread
// to post or cancel.
#include "tests/SDK/Stub/stub_support.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace stub_information_lend_delete_concurrency_test {
namespace {

using namespace stub_test;

constexpr uint16_t c_info_id = 4;
constexpr uint16_t c_call_id = 1;

class Info_stub : public Quon36::Stub_information {
public:
    Info_stub() : Quon36::Stub_information(c_info_id) {}
    ~Info_stub() override { stop(); }
};

// Deletes the information stub, once, in the first call it answers, and records that it did.
class Deleting_call : public Quon36::Stub_call {
public:
    Deleting_call() : Quon36::Stub_call(c_call_id, 0) {}
    ~Deleting_call() override { stop(); }
    int on_call(Address, void const*, unsigned, void*, unsigned*, double, double) override {
        delete victim.exchange(nullptr);
        deleted.add(1);
        return 0;
    }
    std::atomic<Info_stub*> victim{nullptr};
    Recorder<int> deleted;
};

// A block lent to one thread, kept until the test lets it go.
class Holder {
public:
    explicit Holder(Info_stub* info) : thread_([this, info] {
            void* block = info->get(8);
            std::unique_lock<std::mutex> lock(mutex_);
            lent_ = block != nullptr;
            changed_.notify_all();
            changed_.wait(lock, [this] { return let_go_; });
        }) {}
    ~Holder() {
        let_go();
        thread_.join();
    }
    bool wait_lent() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, c_deadline, [this] { return lent_; });
    }
    void let_go() {
        std::lock_guard<std::mutex> lock(mutex_);
        let_go_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool lent_ = false;
    bool let_go_ = false;
    std::thread thread_;
};

using Information_lend_delete_test = Library_test;

TEST_F(Information_lend_delete_test, ADeleteInsideACallbackDoesNotWaitForAThreadHoldingALentBlock) {
    Deleting_call deleter;
    uint16_t call_port = start(deleter);
    ASSERT_NE(call_port, 0);
    auto* info = new Info_stub;
    ASSERT_NE(start(*info), 0);
    deleter.victim = info;
    auto holder = std::make_unique<Holder>(info);
    ASSERT_TRUE(holder->wait_lent());

    Raw_client client = Raw_client::connect(call_port);
    ASSERT_TRUE(client.ok());
    ASSERT_NE(client.request(type::call, c_call_id), 0);
    bool deleted_while_held = deleter.deleted.wait_for(1, std::chrono::seconds(5));
    // Whatever the verdict, the holder lets go so the delete can end and the test finish.
    holder.reset();
    EXPECT_TRUE(deleted_while_held) << "the delete on the listener waited for the thread holding the lent block";
    EXPECT_TRUE(deleter.deleted.wait_for(1));
    client.close();
}

} // namespace
} // namespace stub_information_lend_delete_concurrency_test
