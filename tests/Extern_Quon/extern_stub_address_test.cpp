// The proxy address a flat-interface stub's on_connect hands over, kept by the caller as C and
// Python callers do: it serves callbacks, signalbacks, reads and unlinks while its proxy stays
// connected, and is refused with a code, never read, once that proxy has gone.
#include <Quon36/Quon>

#include "src/Quon/Extern_Quon/extern_adapters.h"
#include "tests/SDK/Stub/command_support.h"
#include "tests/SDK/Stub/stub_support.h"

namespace {

using namespace stub_test;

constexpr uint16_t c_callback_id = 0x0321;
constexpr uint16_t c_signalback_id = 0x0654;

Recorder<Quon_addr>* g_kept = nullptr;
Recorder<Seen>* g_lost = nullptr;

void keep_address(int*, Quon_addr proxy) { g_kept->add(proxy); }
void note_loss(int*, Quon_addr proxy) { g_lost->add(seen(Quon36::to_address(proxy))); }

class Extern_stub_address_test : public Library_test {
protected:
    void SetUp() override {
        Library_test::SetUp();
        g_kept = &kept_;
        g_lost = &lost_;
        stub_ = quon_stub_alloc(keep_address, note_loss);
        callback_ = quon_stub_callback_alloc(c_callback_id, stub_, nullptr);
        signalback_ = quon_stub_signalback_alloc(c_signalback_id, stub_, nullptr);
        command_ = quon_stub_command_alloc(c_command_id, stub_, nullptr, nullptr, nullptr);
        ASSERT_NE(command_, nullptr);
        ASSERT_EQ(quon_stub_start(stub_, "keeper", &port_), 0);
    }
    void TearDown() override {
        quon_stub_command_free(command_);
        quon_stub_signalback_free(signalback_);
        quon_stub_callback_free(callback_);
        quon_stub_free(stub_);
        g_kept = nullptr;
        g_lost = nullptr;
        Library_test::TearDown();
    }

    Recorder<Quon_addr> kept_;
    Recorder<Seen> lost_;
    void* stub_ = nullptr;
    void* callback_ = nullptr;
    void* signalback_ = nullptr;
    void* command_ = nullptr;
    unsigned short port_ = 0;
};

TEST_F(Extern_stub_address_test, AKeptAddressServesWhileItsProxyStaysConnectedAndIsRefusedAfter) {
    // Longer than a string keeps in place, so a copy of it would live on the heap.
    std::string const name = "a proxy whose name does not fit a small string";
    Raw_client first = Raw_client::connect(port_, name);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(kept_.wait_for(1));
    Quon_addr const kept = kept_.items()[0];
    ASSERT_NE(kept.id, nullptr);
    EXPECT_EQ(std::string(kept.id), name);
    std::vector<uint8_t> data = pattern(4, 1);

    // Read: the newest value the proxy pushed over its command link.
    ASSERT_TRUE(first.send(command_fields(t_command_connect, 1)));
    auto f = first.next();
    ASSERT_TRUE(f.has_value());
    ASSERT_EQ(f->type(), t_command_connect_return);
    ASSERT_TRUE(send_value(first, "kept"));
    std::vector<char> buf(16);
    unsigned len = 0;
    EXPECT_TRUE(eventually([&] {
        len = static_cast<unsigned>(buf.size());
        return quon_stub_command_read(command_, kept, buf.data(), &len) == 0;
    }));
    EXPECT_EQ(std::string(buf.data(), len), "kept");

    unsigned short n = 0;
    ASSERT_EQ(quon_stub_callback_delegate_callback(callback_, &n, kept, data.data(), 4, 5.0), 0);
    f = first.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->type(), type::delegate_callback);
    EXPECT_EQ(f->msg_num(), n);

    Quon_promise* p = quon_stub_signalback_async_signalback(signalback_, kept, data.data(), 4, 5.0);
    f = first.next();
    ASSERT_TRUE(f.has_value());
    ASSERT_EQ(f->type(), type::signalback);
    ASSERT_TRUE(first.answer(*f, 6));
    EXPECT_EQ(quon_stub_signalback_await_return(signalback_, p, nullptr), 6);

    // Unlink: the proxy is told.
    quon_stub_command_unlink(command_, kept);
    f = first.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->type(), t_command_disconnect);
    EXPECT_EQ(f->code(), c_command_id);

    first.close();
    ASSERT_TRUE(lost_.wait_for(1));
    EXPECT_EQ(lost_.items()[0].id, name);
    // A successor under the same name; the stub hears of it after the loss of the first.
    Raw_client second = Raw_client::connect(port_, name);
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(kept_.wait_for(2));

    EXPECT_EQ(quon_stub_callback_delegate_callback(callback_, &n, kept, data.data(), 4, 5.0), err::object_is_not_exist);
    p = quon_stub_signalback_async_signalback(signalback_, kept, data.data(), 4, 5.0);
    EXPECT_EQ(quon_stub_signalback_await_return(signalback_, p, nullptr), err::object_is_not_exist);
    EXPECT_EQ(quon_stub_signalback_signalback(signalback_, kept, data.data(), 4, 5.0, nullptr),
              err::object_is_not_exist);
    quon_stub_callback_cancel(callback_, kept, 9);
    quon_stub_command_unlink(command_, kept);
    len = static_cast<unsigned>(buf.size());
    EXPECT_NE(quon_stub_command_read(command_, kept, buf.data(), &len), 0) << "the gone proxy's value";

    // Nothing of that reached the successor: the next frame it gets is the one sent to its own
    // address.
    Quon_addr const successor = kept_.items()[1];
    ASSERT_EQ(quon_stub_callback_delegate_callback(callback_, &n, successor, data.data(), 4, 5.0), 0);
    f = second.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->type(), type::delegate_callback);
    EXPECT_EQ(f->msg_num(), n);
}

} // namespace
