// Message memory: blocks, handles, reference counts, the facade and the Token members.
#include "core/memory.h"
#include "tests/core/own_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Quon36/Quon>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// AddressSanitizer as each compiler announces it, detected here apart from the store's own test.
#if defined(__SANITIZE_ADDRESS__)
#define MEMORY_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang announces AddressSanitizer through __has_feature, not through the macro GCC predefines.
// Either path sets the same flag, which pulls in the poisoning query and decides whether the
// poisoning test runs or is skipped.
#define MEMORY_TEST_ASAN 1
#endif
#endif
#ifdef MEMORY_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif
// ThreadSanitizer likewise: its shadow of a large block is faulted in again at every write.
#if defined(__SANITIZE_THREAD__)
#define MEMORY_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The ThreadSanitizer flag is found the same two ways; only the page-fault test looks at it, and
// it skips under this sanitizer.
#define MEMORY_TEST_TSAN 1
#endif
#endif

namespace {

using namespace Quon36;
using ::testing::StartsWith;

// Mask of the slot index in a handle: the low c_index_bits bits pick the table slot, and the bits
// above them hold the generation. The tests read the generation by shifting right by c_index_bits.
constexpr unsigned c_index_mask = (1u << Ref_memory::c_index_bits) - 1;
// The Packet size as unsigned, so it can be added to the unsigned data lengths. Every block's
// payload is its data length plus this Packet area, and a header block is exactly one of them.
constexpr unsigned c_packet = static_cast<unsigned>(sizeof(Packet));

// Returns all that body printed to stdout. The tests use it to show that a call printed nothing,
// or that a refused call printed a report beginning "ASSERT Failed: ".
std::string capture_stdout(std::function<void()> const& body) {
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
}

// Gives each maximal run of decimal digits in text as a number, in order, so "3 live, 120 bytes"
// yields {3, 120}. This lets a report be checked for a count without relying on its wording; a run
// too long for long makes std::stol throw.
std::vector<long> numbers_in(std::string const& text) {
    std::vector<long> numbers;
    for (std::size_t i = 0; i < text.size();) {
        // The cast to unsigned char is needed because std::isdigit is undefined for negative char
        // values other than EOF.
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
        // The whole run is converted at once, and i then jumps to its end, so "120" is not read
        // again as "20" and "0".
        numbers.push_back(std::stol(text.substr(i, end - i)));
        i = end;
    }
    return numbers;
}

// Runs `body` on another thread and fails (ending the process) if it has not returned within the
// deadline: a retry loop that never gives up must not hang the whole suite.
template <class Body>
auto within_deadline(Body body, std::chrono::seconds deadline = std::chrono::seconds(10)) {
    // std::launch::async makes the body run on its own thread at once. A deferred task would only
    // run inside get(), and wait_for could never time out.
    auto result = std::async(std::launch::async, std::move(body));
    // On timeout the function cannot simply return: the future from std::async would block in its
    // destructor until the hung body finished.
    if (result.wait_for(deadline) != std::future_status::ready) {
        ADD_FAILURE() << "call did not return within " << deadline.count() << " s";
        std::fflush(nullptr);
        // std::_Exit ends the process without running destructors or flushing stdio, which is why
        // the streams are flushed just before it.
        std::_Exit(1);
    }
    // Hands back the body's result; an exception thrown by the body is rethrown here.
    return result.get();
}

// The fault hook is a plain function pointer, so its state is global.
std::atomic<int> g_hook_calls{0};
// How many more calls of hook_fail_first_n should still report a failure.
std::atomic<int> g_hook_failures_left{0};

// Returning false lets the allocation go ahead; returning true, as hook_fail_always does, makes it
// fail with QUON_ERR_EMPTY_QUON_MEMORY_. This hook only counts, to show whether a request reached
// the allocator at all.
bool hook_count_only(unsigned) {
    g_hook_calls.fetch_add(1);
    return false;
}

bool hook_fail_always(unsigned) {
    g_hook_calls.fetch_add(1);
    return true;
}

// fetch_sub returns the value before the decrement. With 5 set, the first five calls see 5 to 1
// and fail, and the sixth sees 0 and succeeds. The counter then keeps going below zero, so every
// later call succeeds too.
bool hook_fail_first_n(unsigned) {
    g_hook_calls.fetch_add(1);
    return g_hook_failures_left.fetch_sub(1) > 0;
}

// Base fixture: it records the store's byte total and live block count before each test, and
// TearDown requires both to be back to them. SetUp also resets the hook globals, which outlive any
// single test.
class Memory_test : public ::testing::Test {
protected:
    void SetUp() override {
        initialize_memory();
        ASSERT_NE(gp_memory, nullptr);
        base_total_ = gp_memory->get_total();
        base_live_ = gp_memory->get_live_blocks();
        g_hook_calls = 0;
        g_hook_failures_left = 0;
    }

    void TearDown() override {
        // The hook is cleared before the ASSERT below, because a failed ASSERT returns at once and
        // would otherwise leave a failing hook in place for later tests.
        set_alloc_fault_hook(nullptr);
        // Guards the dereferences below; a test that shut the store down and did not bring one
        // back would otherwise crash here.
        ASSERT_NE(gp_memory, nullptr);
        // Every test gives back what it took.
        EXPECT_EQ(gp_memory->get_total(), base_total_);
        EXPECT_EQ(gp_memory->get_live_blocks(), base_live_);
    }

    // Unsigned difference: if the total ever fell below its base, the result would wrap to a huge
    // value rather than a negative one, which still shows as a mismatch.
    uint64_t total_delta() const { return gp_memory->get_total() - base_total_; }
    std::size_t live_delta() const { return gp_memory->get_live_blocks() - base_live_; }
    // The block's reference count as the store reports it. For a stale handle it prints a check
    // and gives 0, as expect_stale_refused shows.
    static int refs(unsigned h) { return gp_memory->get_ref(h); }

    uint64_t base_total_ = 0;
    std::size_t base_live_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Block layout and the facade
// ---------------------------------------------------------------------------------------------

TEST_F(Memory_test, DataBlockOfZeroBytesIsOnePacketArea) {
    unsigned h = 0;
    ASSERT_EQ(eproc_alloc_data(&h, 0), 0);
    ASSERT_NE(h, 0u);
    // A zero-byte data block still takes one Packet area, so its payload size is c_packet and its
    // data size 0.
    EXPECT_EQ(get_ptr_size(h), c_packet);
    EXPECT_EQ(get_data_size(h), 0u);
    // The data pointer lies just past the Packet area even when there is no data: a past-the-end
    // address that must not be read.
    EXPECT_EQ(static_cast<char*>(get_data(h)), reinterpret_cast<char*>(get_header(h)) + c_packet);
    // The total counts whole payloads, Packet area included: 0 + c_packet here.
    EXPECT_EQ(total_delta(), c_packet);
    EXPECT_EQ(refs(h), 1);
    safe_free_mm(&h);
    // safe_free_mm also zeroes the caller's handle, so a second release through it does nothing.
    EXPECT_EQ(h, 0u);
}

TEST_F(Memory_test, DataBlockLayout) {
    for (unsigned len : {1u, 20u, 1000u, 65536u}) {
        SCOPED_TRACE(len);
        Token t;
        ASSERT_EQ(t.alloc_data(len), 0);
        ASSERT_TRUE(t.has_data());
        EXPECT_FALSE(t.has_header());
        EXPECT_EQ(get_data_size(t.data), len);
        // The payload is the data plus the Packet area; for len 1000 that is 1000 + c_packet.
        EXPECT_EQ(get_ptr_size(t.data), len + c_packet);
        EXPECT_EQ(total_delta(), len + c_packet);

        // get_header on a data handle gives the start of the block, its Packet area, which is the
        // same address get_ptr gives.
        auto* area = reinterpret_cast<unsigned char*>(get_header(t.data));
        auto* data = static_cast<unsigned char*>(get_data(t));
        EXPECT_EQ(get_ptr(t.data), static_cast<void*>(area));
        EXPECT_EQ(data, area + c_packet);
        EXPECT_EQ(t.get_data_packet(), get_header(t.data));
        EXPECT_EQ(t.get_data(), static_cast<void*>(data));
        // The wire header of the Packet area lies directly in front of the data (one datagram).
        EXPECT_EQ(reinterpret_cast<unsigned char*>(&get_header(t.data)->header) + sizeof(Header), data);
        std::memset(data, 0xA5, len); // the whole data area is ours to write
        t.free();
        // free zeroes the data handle, so has_data turns false.
        EXPECT_FALSE(t.has_data());
    }
}

TEST_F(Memory_test, HeaderBlockIsOnePacket) {
    Token t;
    ASSERT_EQ(t.alloc_header(), 0);
    ASSERT_TRUE(t.has_header());
    EXPECT_FALSE(t.has_data());
    EXPECT_EQ(get_ptr_size(t.header), c_packet);
    EXPECT_EQ(t.get_header_packet(), get_header(t.header));
    EXPECT_EQ(get_header(t), get_header(t.header));
    EXPECT_NE(t.get_header_packet(), nullptr);
    // A token with no data handle yields null for both the data packet and the data pointer.
    EXPECT_EQ(t.get_data_packet(), nullptr);
    EXPECT_EQ(t.get_data(), nullptr);
    EXPECT_EQ(total_delta(), c_packet);
    // A fresh header block passes the check of the bytes past its end.
    EXPECT_TRUE(is_clean_memory(t.header));
    t.free();
}

// A write past the end of a block's payload shows; writes inside it, and a new block in the same
// place, do not.
TEST_F(Memory_test, ABlockWrittenPastItsEndIsNotClean) {
    // The lengths cover no data, one byte, a length that is not a multiple of a word, and a page's
    // worth. Each checks the bytes just past the payload.
    for (unsigned len : {0u, 1u, 13u, 4096u}) {
        SCOPED_TRACE("data length " + std::to_string(len));
        Token t;
        ASSERT_EQ(t.alloc_data(len), 0);
        auto* data = static_cast<unsigned char*>(t.get_data());
        std::memset(data, 0xFF, len);
        EXPECT_TRUE(is_clean_memory(t.data)) << "written within its length";
        // The byte past the end is saved and restored. The check compares these bytes with what
        // the store put there, not whether they were ever written, so putting the value back makes
        // the block clean again.
        unsigned char const kept = data[len];
        // XOR with a nonzero value changes the byte whatever it held.
        data[len] ^= 0x5A;
        EXPECT_FALSE(is_clean_memory(t.data)) << "one byte past the end";
        data[len] = kept;
        EXPECT_TRUE(is_clean_memory(t.data));
        // The sixteenth byte past the end is changed and left changed when the block is freed. The
        // check therefore reaches at least that far.
        data[len + 15] ^= 1;
        EXPECT_FALSE(is_clean_memory(t.data)) << "sixteen bytes past the end";
        t.free();
        Token again;
        // The new block may take the freed payload; it only passes if the store marks the bytes
        // past the end afresh on each allocation.
        ASSERT_EQ(again.alloc_data(len), 0);
        EXPECT_TRUE(is_clean_memory(again.data)) << "a new block";
        again.free();
    }
    Token h;
    ASSERT_EQ(h.alloc_header(), 0);
    // One past the header block's Packet, the first byte beyond its payload.
    auto* end = reinterpret_cast<unsigned char*>(h.get_header_packet()) + get_ptr_size(h.header);
    *end ^= 1;
    EXPECT_FALSE(is_clean_memory(h.header));
    *end ^= 1;
    h.free();
    ASSERT_EQ(h.alloc_header(), 0);
    // The header block was restored before release, so the payload that comes back for reuse must
    // pass again.
    EXPECT_TRUE(is_clean_memory(h.header)) << "a header payload kept for reuse";
    h.free();
}

TEST_F(Memory_test, ZeroHandleGivesNothing) {
    EXPECT_EQ(get_header(0u), nullptr);
    EXPECT_EQ(get_data(0u), nullptr);
    EXPECT_EQ(get_ptr(0u), nullptr);
    EXPECT_EQ(get_ptr_size(0u), 0u);
    EXPECT_EQ(get_data_size(0u), 0u);
    Token none;
    EXPECT_EQ(get_header(none), nullptr);
    EXPECT_EQ(get_data(none), nullptr);
    EXPECT_EQ(none.get_header_packet(), nullptr);
    EXPECT_EQ(none.get_data_packet(), nullptr);
    // safe_add_ref_mm returns the new count, and 0 for the zero handle.
    EXPECT_EQ(safe_add_ref_mm(0), 0);
    std::string out = capture_stdout([] {
        unsigned zero = 0;
        safe_free_mm(&zero);
        safe_free_mm(nullptr);
        safe_free_token(nullptr);
        Token t;
        safe_add_ref_token(t);
        t.ref_header();
        t.ref_data();
        t.free_header();
        t.free_data();
        t.free();
    });
    // Unlike a stale handle, the zero handle is quietly ignored by every release and reference
    // call: nothing is printed.
    EXPECT_EQ(out, "");
}

// ---------------------------------------------------------------------------------------------
// Reference counting
// ---------------------------------------------------------------------------------------------

TEST_F(Memory_test, FreeReleasesOnceAndZeroesTheToken) {
    Token empty;
    // free on an empty token does nothing and leaves both handles zero.
    empty.free();
    EXPECT_EQ(empty.header, 0u);
    EXPECT_EQ(empty.data, 0u);

    Token t;
    ASSERT_EQ(t.alloc_header(), 0);
    ASSERT_EQ(t.alloc_data(8), 0);
    // Header and data are separate blocks, so the live count rises by two.
    EXPECT_EQ(live_delta(), 2u);
    t.free();
    EXPECT_EQ(t.header, 0u);
    EXPECT_EQ(t.data, 0u);
    EXPECT_EQ(live_delta(), 0u);
    EXPECT_EQ(total_delta(), 0u);
    // The handles are zero now, so nothing is released twice and nothing is reported.
    EXPECT_EQ(capture_stdout([&] { t.free(); }), "");
}

TEST_F(Memory_test, AddRefNeedsOneReleasePerReference) {
    unsigned h = 0;
    ASSERT_EQ(eproc_alloc_header(&h), 0);
    // The returned count is the new one: 1 becomes 2.
    EXPECT_EQ(safe_add_ref_mm(h), 2);
    unsigned copy = h;
    // A copy of the handle value names the same block. Releasing through it drops the count to 1
    // and zeroes only the copy, so the block stays live.
    safe_free_mm(&copy);
    EXPECT_EQ(copy, 0u);
    EXPECT_EQ(refs(h), 1);
    EXPECT_EQ(live_delta(), 1u);
    safe_free_mm(&h);
    EXPECT_EQ(live_delta(), 0u);
}

TEST_F(Memory_test, SetHeaderAndSetDataOverwriteWithoutRelease) {
    Token a, b;
    ASSERT_EQ(a.alloc_header(), 0);
    ASSERT_EQ(a.alloc_data(4), 0);
    ASSERT_EQ(b.alloc_header(), 0);
    ASSERT_EQ(b.alloc_data(4), 0);
    Token old = a;

    // set_header and set_data copy b's handles and add a reference to each (b's counts go to 2),
    // but they do not release a's former blocks; old still holds those references.
    a.set_header(b);
    a.set_data(b);
    EXPECT_EQ(a.header, b.header);
    EXPECT_EQ(a.data, b.data);
    EXPECT_EQ(refs(old.header), 1);
    EXPECT_EQ(refs(old.data), 1);
    EXPECT_EQ(refs(b.header), 2);
    EXPECT_EQ(refs(b.data), 2);

    // old releases a's original blocks; a and b each drop one of the two references on b's blocks,
    // taking them to zero.
    old.free();
    a.free();
    b.free();
}

TEST_F(Memory_test, TokenReferenceHelpers) {
    Token t;
    ASSERT_EQ(t.alloc_header(), 0);
    ASSERT_EQ(t.alloc_data(16), 0);

    // One more reference on both blocks of the token; the single-block helpers that follow touch
    // only their own block.
    safe_add_ref_token(t);
    EXPECT_EQ(refs(t.header), 2);
    EXPECT_EQ(refs(t.data), 2);
    safe_add_ref_header(t);
    EXPECT_EQ(refs(t.header), 3);
    EXPECT_EQ(refs(t.data), 2);
    safe_add_ref_data(t);
    t.ref_data();
    EXPECT_EQ(refs(t.header), 3);
    // Header: 1 + 2 = 3; data: 1 + 1 + 2 = 4.
    EXPECT_EQ(refs(t.data), 4);
    t.ref_header();
    EXPECT_EQ(refs(t.header), 4);

    Token copy = t;
    // A Token copy is a plain copy of the two handles. safe_free_token releases one reference of
    // each and zeroes the copy, so 4 and 4 become 3 and 3.
    safe_free_token(&copy);
    EXPECT_EQ(copy.header, 0u);
    EXPECT_EQ(copy.data, 0u);
    EXPECT_EQ(refs(t.header), 3);
    EXPECT_EQ(refs(t.data), 3);

    copy = t;
    // free_header releases one reference and zeroes only the header handle; free_data does the
    // same for data.
    copy.free_header();
    EXPECT_EQ(copy.header, 0u);
    EXPECT_EQ(copy.data, t.data);
    copy.free_data();
    EXPECT_EQ(copy.data, 0u);
    copy = t;
    // The pointer forms release the same way, bringing both counts back to 1.
    safe_free_header(&copy);
    safe_free_data(&copy);
    EXPECT_EQ(refs(t.header), 1);
    EXPECT_EQ(refs(t.data), 1);

    // reset hands the references on: nothing is released.
    Token handed = t;
    // reset_data only zeroes the field; the header handle is untouched.
    t.reset_data();
    EXPECT_EQ(t.data, 0u);
    EXPECT_EQ(t.header, handed.header);
    // reset zeroes the handles without releasing, so handed holds the only references and its free
    // returns the store to its base.
    t.reset();
    EXPECT_EQ(t.header, 0u);
    EXPECT_EQ(refs(handed.header), 1);
    EXPECT_EQ(refs(handed.data), 1);
    handed.free();
}

// ---------------------------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------------------------

TEST_F(Memory_test, HandlesAreUniqueAndNonZeroAmongLiveBlocks) {
    // A fixed seed keeps the shuffle, and so the pattern of freed slots, the same on every run.
    std::mt19937 rng(7);
    std::vector<unsigned> live;
    // Checks distinct payload addresses as well as distinct handles, so no two live blocks share
    // memory.
    auto check_unique = [&] {
        std::unordered_set<unsigned> handles;
        std::unordered_set<void*> payloads;
        for (unsigned h : live) {
            EXPECT_NE(h, 0u);
            EXPECT_TRUE(handles.insert(h).second) << "handle " << h << " given twice";
            EXPECT_TRUE(payloads.insert(get_ptr(h)).second) << "payload of " << h << " shared";
        }
    };
    auto allocate = [&](unsigned n) {
        for (unsigned i = 0; i < n; ++i) {
            unsigned h = 0;
            // Even rounds take header blocks; odd rounds take data blocks of odd sizes from 1 to
            // 99 bytes.
            int rc = (i % 2 == 0) ? eproc_alloc_header(&h) : eproc_alloc_data(&h, i % 100);
            ASSERT_EQ(rc, 0);
            live.push_back(h);
        }
    };
    allocate(20000);
    check_unique();
    // Release a random half, so the next round reuses slots, then check again.
    std::shuffle(live.begin(), live.end(), rng);
    // Freeing a random half, then allocating 15000, makes the next round mix reused slots with new
    // ones; 25000 blocks are live afterwards.
    for (std::size_t i = 0; i < 10000; ++i) safe_free_mm(&live[i]);
    live.erase(live.begin(), live.begin() + 10000);
    allocate(15000);
    check_unique();
    // Each held handle carries exactly one reference, so the live count equals the list's length.
    EXPECT_EQ(live_delta(), live.size());
    for (unsigned& h : live) safe_free_mm(&h);
}

// Takes and releases header blocks until the slot of `stale` is given out again, and returns that
// new live handle (0 if it never came back within the table's size).
unsigned take_slot_again(unsigned stale) {
    // At most one try per possible index, so a slot that never comes back ends the search instead
    // of looping forever. A failed allocation also gives 0.
    for (unsigned i = 0; i <= c_index_mask; ++i) {
        unsigned h = 0;
        if (eproc_alloc_header(&h) != 0) return 0;
        // Only the index bits are compared: the reused slot is expected to carry another
        // generation.
        if ((h & c_index_mask) == (stale & c_index_mask)) return h;
        safe_free_mm(&h);
    }
    return 0;
}

// The stale handle's every use prints a check and is refused; the slot's new block is untouched.
void expect_stale_refused(unsigned stale, unsigned now) {
    // A marker in the slot's new block: a stale use that reached it would change it or release it.
    get_header(now)->header.msg_num = 0x5A5A;
    // Saved so a refused stale release can be shown to have freed nothing.
    std::size_t const live = gp_memory->get_live_blocks();
    std::string out = capture_stdout([&] {
        unsigned again = stale;
        safe_free_mm(&again);
        // The stale release is refused but still zeroes the caller's copy of the handle.
        EXPECT_EQ(again, 0u);
    });
    // Each stale use prints a report beginning "ASSERT Failed: " and yields 0 or null instead of
    // acting.
    EXPECT_THAT(out, StartsWith("ASSERT Failed: "));
    out = capture_stdout([&] { EXPECT_EQ(safe_add_ref_mm(stale), 0); });
    EXPECT_THAT(out, StartsWith("ASSERT Failed: "));
    out = capture_stdout([&] { EXPECT_EQ(get_header(stale), nullptr); });
    EXPECT_THAT(out, StartsWith("ASSERT Failed: "));
    out = capture_stdout([&] { EXPECT_EQ(gp_memory->get_ref(stale), 0); });
    EXPECT_THAT(out, StartsWith("ASSERT Failed: "));

    // The new block keeps its single reference and its marker, and the live count is as before.
    EXPECT_EQ(gp_memory->get_ref(now), 1);
    EXPECT_EQ(get_header(now)->header.msg_num, 0x5A5A);
    EXPECT_EQ(gp_memory->get_live_blocks(), live);
}

TEST_F(Memory_test, StaleHandleIsDetectedAndTheSlotsNewBlockUnharmed) {
    unsigned stale = 0;
    ASSERT_EQ(eproc_alloc_header(&stale), 0);
    unsigned release = stale;
    safe_free_mm(&release);

    unsigned now = take_slot_again(stale);
    ASSERT_NE(now, 0u) << "the freed slot was never taken again";
    // Same slot, other generation, so the handle value differs from the freed one.
    ASSERT_NE(now, stale) << "a reused slot must give a new handle";
    expect_stale_refused(stale, now);
    // Only the block taken again is live now.
    EXPECT_EQ(live_delta(), 1u);
    safe_free_mm(&now);
}

using memory_support::Own_store;

// An application may keep a block's handle past a shut-down and release it after the next
// start-up: it must name no block of the new store, whose first blocks take the same slots.
TEST_F(Memory_test, AHandleKeptPastItsStoreNamesNoBlockOfTheNext) {
    unsigned kept = 0;
    {
        Own_store first;
        ASSERT_EQ(eproc_alloc_data(&kept, 100), 0);
        // The capture starts inside the scope so it covers first's destructor at the closing
        // brace, which reports the block still live.
        testing::internal::CaptureStderr(); // the store reports the block still live
    }
    // The report is captured only to keep it out of the test's output, then dropped.
    testing::internal::GetCapturedStderr();
    Own_store second;
    std::vector<unsigned> fresh(64, 0);
    // The 64 blocks of the new store take the early slots, among them the one the kept handle
    // named.
    for (unsigned& h : fresh) ASSERT_EQ(eproc_alloc_data(&h, 100), 0);
    EXPECT_THAT(fresh, ::testing::Not(::testing::Contains(kept))) << "the kept handle names a new block";
    std::string out = capture_stdout([&] { safe_free_mm(&kept); });
    EXPECT_THAT(out, StartsWith("ASSERT Failed: ")) << "the kept handle's release was not refused";
    for (unsigned h : fresh)
        EXPECT_EQ(gp_memory->get_ref(h), 1) << "a new block was released by the kept handle";
    for (unsigned& h : fresh) safe_free_mm(&h);
}

TEST_F(Memory_test, ReleasedHandleValueComesBackOnlyAfterTheReuseBound) {
    // A store of its own, so slots used by other tests do not change how many cycles the slot
    // takes to come back.
    Own_store own;
    unsigned stale = 0;
    ASSERT_EQ(eproc_alloc_header(&stale), 0);
    unsigned release = stale;
    safe_free_mm(&release);

    // The slot's last generation before the value itself returns: a stale release then must
    // still be caught.
    unsigned const generation = stale >> Ref_memory::c_index_bits;
    // Generations run from 1 to c_generations, so the one before generation 1 wraps to
    // c_generations; generation 5 gives 4.
    unsigned const last_generation = generation == 1 ? Ref_memory::c_generations : generation - 1;
    // A store that never gives the value back fails after four times the reuse bound instead of
    // looping forever.
    uint64_t const give_up = 4 * Ref_memory::c_min_handle_reuse;
    uint64_t cycles = 0;
    bool checked_last = false;
    unsigned h = 0;
    for (;;) {
        ASSERT_EQ(eproc_alloc_header(&h), 0) << "after " << cycles << " cycles";
        ++cycles;
        // The exact value is back; h stays live and is released after the loop.
        if (h == stale) break;
        // The slot's last generation before its value repeats: the stale handle must still be
        // refused even then.
        if ((h & c_index_mask) == (stale & c_index_mask) && (h >> Ref_memory::c_index_bits) == last_generation) {
            SCOPED_TRACE("last generation, after " + std::to_string(cycles) + " cycles");
            expect_stale_refused(stale, h);
            checked_last = true;
        }
        safe_free_mm(&h);
        // Checked after the release, so a failure here leaves no block live.
        ASSERT_LT(cycles, give_up) << "the handle value never came back";
    }
    EXPECT_TRUE(checked_last);
    // The value came back only after at least c_min_handle_reuse allocations.
    EXPECT_GE(cycles, Ref_memory::c_min_handle_reuse);
    safe_free_mm(&h);
}

TEST_F(Memory_test, ReleasedHeaderBlockIsPoisonedUnderAddressSanitizer) {
#ifdef MEMORY_TEST_ASAN
    Token t;
    ASSERT_EQ(t.alloc_header(), 0);
    // The address is kept past the release and only handed to the ASan query, never read.
    Packet const* packet = t.get_header_packet();
    t.free();
    // A poisoned address means any access to the freed header block is reported by
    // AddressSanitizer.
    EXPECT_TRUE(__asan_address_is_poisoned(packet)) << "a use after release would go unseen";
#else
    GTEST_SKIP() << "built without AddressSanitizer";
#endif
}

TEST_F(Memory_test, DoubleAndUnknownReleasesAreReportedAndIgnored) {
    Token keep;
    ASSERT_EQ(keep.alloc_data(32), 0);
    Token t;
    ASSERT_EQ(t.alloc_data(64), 0);
    Token copy = t;
    t.free();
    // The total after the one real release; none of the bad releases below may change it.
    uint64_t total = gp_memory->get_total();
    unsigned const generation = keep.data >> Ref_memory::c_index_bits;
    // Builds a handle with keep's index and another generation. generation % (2^bits − 1) + 1
    // always lies in 1..2^bits − 1 and differs from generation: with 4 generation bits, 3 gives 4
    // and 15 gives 1.
    unsigned const other_generation =
        ((generation % ((1u << Ref_memory::c_generation_bits) - 1) + 1) << Ref_memory::c_index_bits) |
        (keep.data & c_index_mask);

    struct Case {
        char const* what;
        unsigned handle;
    };
    Case const cases[] = {
        {"double release", copy.data},
        {"index never used", c_index_mask | (1u << Ref_memory::c_index_bits)},
        {"all ones", 0xFFFFFFFFu},
        {"index of a live block, another generation", other_generation},
    };
    // Each bad handle prints a report and is ignored: the total stays the same.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = capture_stdout([&] {
            unsigned h = c.handle;
            safe_free_mm(&h);
        });
        EXPECT_THAT(out, StartsWith("ASSERT Failed: "));
        EXPECT_EQ(gp_memory->get_total(), total);
    }
    // keep shares its index with the other-generation case and still holds its one reference.
    EXPECT_EQ(refs(keep.data), 1);
    keep.free();
}

// ---------------------------------------------------------------------------------------------
// Refusals and allocation failures
// ---------------------------------------------------------------------------------------------

TEST_F(Memory_test, OversizeDataIsRefusedBeforeAnyAllocation) {
    // The counting hook never fails; it only shows whether any request reached the allocator.
    set_alloc_fault_hook(hook_count_only);
    // One past the limit, all ones, the value that wraps to zero once c_packet is added, and a
    // value with the top bit set, which turns negative if read as a signed int.
    unsigned const sizes[] = {
        c_max_message_size + 1,
        0xFFFFFFFFu,
        0xFFFFFFFFu - c_packet + 1, // would wrap to 0 when the Packet area is added in 32 bits
        0x80000000u,
    };
    for (unsigned len : sizes) {
        SCOPED_TRACE(len);
        // A sentinel: a refused call must leave the handle as it was.
        unsigned h = 777;
        EXPECT_EQ(eproc_alloc_data(&h, len), QUON_ERR_EMPTY_QUON_MEMORY_);
        EXPECT_EQ(h, 777u);
        Token t;
        EXPECT_EQ(t.alloc_data(len), QUON_ERR_EMPTY_QUON_MEMORY_);
        EXPECT_EQ(eproc_alloc_data(&t, len), QUON_ERR_EMPTY_QUON_MEMORY_);
        EXPECT_EQ(t.data, 0u);
        // The force form must give up at once: this size can never be had.
        EXPECT_EQ(within_deadline([&] { return proc_alloc_data_force(&h, len); }),
                  QUON_ERR_EMPTY_QUON_MEMORY_);
        EXPECT_EQ(h, 777u);
    }
    EXPECT_EQ(g_hook_calls.load(), 0) << "an oversize request reached the allocator";
    EXPECT_EQ(total_delta(), 0u);
}

TEST_F(Memory_test, LargestDataSizeIsAccepted) {
    unsigned h = 0;
    ASSERT_EQ(eproc_alloc_data(&h, c_max_message_size), 0);
    EXPECT_EQ(get_data_size(h), c_max_message_size);
    // Summed in 64 bits, so the largest size plus the Packet area cannot wrap.
    EXPECT_EQ(total_delta(), uint64_t{c_max_message_size} + c_packet);
    safe_free_mm(&h);
}

// ---------------------------------------------------------------------------------------------
// Payloads by size class, kept for later blocks
// ---------------------------------------------------------------------------------------------

// Data sizes around the store's class edges (the last size of a class, one less, one more) up to
// 1 MiB, and the sizes a message path meets: none, one byte, 64 KiB, 256 KiB, the largest.
std::vector<unsigned> sizes_across_classes() {
    // Fixed sizes around 64 KiB, around 256 KiB and at the largest message, added to the class
    // edges found below.
    std::vector<unsigned> sizes = {0, 1, 2, 64u << 10, (64u << 10) + 1, 256u << 10, (256u << 10) + 1,
                                   (256u << 10) - 1, c_max_message_size - 1, c_max_message_size};
    // The payload capacity the store gives a block of len data bytes, Packet area included.
    auto capacity = [](unsigned len) { return Ref_memory::payload_capacity(len + c_packet); };
    // Scans data sizes below 1 MiB, jumping from class to class.
    for (unsigned len = 0; len < (1u << 20);) {
        // The last size of len's class: its capacity is had by len and not by the next one.
        unsigned lo = len, hi = 1u << 21;
        // Binary search keeping capacity(lo) == capacity(len) and hi in a larger class; it ends
        // with lo as the last size of len's class. If every payload up to 128 bytes had capacity
        // 128 and c_packet were 48, len 0 would give lo = 80.
        while (hi - lo > 1) {
            unsigned mid = lo + (hi - lo) / 2;
            (capacity(mid) == capacity(len) ? lo : hi) = mid;
        }
        // A jump of more than one byte marks a rounded class boundary; where capacity grows by one
        // byte per byte, sizes are taken exactly and there is no edge.
        bool const edge = capacity(lo + 1) - capacity(lo) > 1; // not one byte more of an exact size
        if (edge) sizes.insert(sizes.end(), {lo - 1, lo, lo + 1});
        // After an edge the scan starts in the next class; otherwise it steps ahead by a fixed
        // stride.
        len = edge ? lo + 1 : len + 4093;
    }
    return sizes;
}

// Allocates a data block of len bytes on `on`, writes all of it and the Packet area, checks it
// holds what was written and nothing past its end changed, and releases it on `off`.
void whole_block_round(unsigned len, std::function<void(std::function<void()>)> const& on,
                       std::function<void(std::function<void()>)> const& off) {
    unsigned h = 0;
    on([&] {
        ASSERT_EQ(eproc_alloc_data(&h, len), 0);
        ASSERT_EQ(get_data_size(h), len);
        // The payload must be at least the data plus the Packet area as the C heap reports its
        // usable size.
        ASSERT_GE(malloc_usable_size(get_ptr(h)), std::size_t{len} + c_packet) << "payload shorter than its block";
        // Every byte of the Packet area and every data byte are written, so a short payload would
        // be overrun.
        std::memset(get_ptr(h), 0xC3, c_packet);
        std::memset(get_data(h), static_cast<int>(len & 0xFF), len);
    });
    // An ASSERT inside the lambda only leaves the lambda; this check stops the round when the
    // allocation failed.
    ASSERT_NE(h, 0u);
    off([&] {
        auto const* data = static_cast<unsigned char const*>(get_data(h));
        if (len != 0) {
            EXPECT_EQ(data[0], len & 0xFF);
            EXPECT_EQ(data[len - 1], len & 0xFF);
            // Every byte equal to its neighbour means all bytes equal the first one, which was
            // checked above.
            EXPECT_EQ(std::memcmp(data, data + 1, len - 1), 0);
        }
        // The Packet area's last byte must still hold what was written, so the data writes did not
        // reach back into it.
        EXPECT_EQ(static_cast<unsigned char const*>(get_ptr(h))[c_packet - 1], 0xC3);
        EXPECT_TRUE(is_clean_memory(h)) << "written past its end";
        safe_free_mm(&h);
    });
}

TEST_F(Memory_test, DataBlocksAcrossSizeClassesAreWholeOnOneThreadAndAcrossTwo) {
    // Its destruction also takes back the large payloads it kept.
    memory_support::Own_store own; // its largest blocks go with it
    // here runs a step in place; there runs it on a new thread joined at once, so a block can be
    // made on one thread and released on another.
    auto here = [](std::function<void()> const& step) { step(); };
    auto there = [](std::function<void()> const& step) { std::thread(step).join(); };
    std::vector<unsigned> const sizes = sizes_across_classes();
    // The edge search only finds many sizes when the store rounds payloads into classes.
    if (Ref_memory::c_keeps_payloads) {
        ASSERT_GT(sizes.size(), 40u) << "the class edges were not found";
    }
    // Twice over: the second round has the blocks the first one released.
    for (int round = 0; round < 2; ++round) {
        for (unsigned len : sizes) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", " << len << " bytes");
            whole_block_round(len, here, here);
            whole_block_round(len, here, there);
            whole_block_round(len, there, here);
        }
        // Descending as well, so a class's block meets the sizes below it.
        for (auto it = sizes.rbegin(); it != sizes.rend(); ++it) whole_block_round(*it, here, here);
    }
    // The store of its own started empty, so no block may be left live in it.
    EXPECT_EQ(gp_memory->get_live_blocks(), 0u);
}

// Page faults of this thread so far.
long thread_page_faults() {
    rusage usage{};
    // RUSAGE_THREAD counts only the calling thread, so faults taken by a releasing thread are not
    // included.
    getrusage(RUSAGE_THREAD, &usage);
    // Minor faults: pages mapped in without reading from disk, as the first touch of fresh memory
    // takes.
    return usage.ru_minflt;
}

// Blocks larger than the C heap keeps to itself (it maps and unmaps those each time), made,
// written through and released per call, as a thread that receives a large message per call.
TEST_F(Memory_test, LargeBlockMadeAndReleasedPerCallFaultsItsPagesInOnce) {
    if (!Ref_memory::c_keeps_payloads) GTEST_SKIP() << "payloads are not kept under AddressSanitizer";
#ifdef MEMORY_TEST_TSAN
    GTEST_SKIP() << "ThreadSanitizer's own shadow pages fault at every write of a large block";
#endif
    memory_support::Own_store own;
    constexpr unsigned c_len = 40u << 20;
    // 40 MiB in 4 KiB pages is 10240 pages; fresh memory on each of the eight calls would cost
    // about 81920 faults, while the bound allows 20480.
    constexpr long c_pages = c_len / 4096;
    constexpr int c_calls = 8;
    auto call = [] {
        unsigned h = 0;
        EXPECT_EQ(eproc_alloc_data(&h, c_len), 0);
        // Writing every byte touches each page of the block.
        if (h != 0) std::memset(get_data(h), 0x6B, c_len);
        return h;
    };
    long faults = thread_page_faults();
    for (int i = 0; i < c_calls; ++i) {
        unsigned h = call();
        safe_free_mm(&h);
    }
    faults = thread_page_faults() - faults;
    EXPECT_LT(faults, 2 * c_pages) << "each call faulted its block in again";
    // Released on another thread, as a reply's block by the thread that sent it.
    faults = thread_page_faults();
    for (int i = 0; i < c_calls; ++i) {
        unsigned h = call();
        // h is captured by reference and the thread is joined before the next call, so it cannot
        // change under the loop.
        std::thread([&h] { safe_free_mm(&h); }).join();
    }
    faults = thread_page_faults() - faults;
    EXPECT_LT(faults, 2 * c_pages) << "each call faulted its block in again";
    // What the store keeps may not exceed its large-block bound plus one payload of the largest
    // message.
    EXPECT_LE(gp_memory->get_kept_bytes(),
              Ref_memory::c_large_kept_bytes + Ref_memory::payload_capacity(c_max_message_size + c_packet));
}

TEST_F(Memory_test, FailedAllocationLeavesHandleAndTotalsUnchanged) {
    struct Case {
        char const* what;
        std::function<int(Token*)> alloc;
    };
    Case const cases[] = {
        {"eproc_alloc_header(unsigned*)", [](Token* t) { return eproc_alloc_header(&t->header); }},
        {"eproc_alloc_header(Token*)", [](Token* t) { return eproc_alloc_header(t); }},
        {"Token::alloc_header", [](Token* t) { return t->alloc_header(); }},
        {"eproc_alloc_data(unsigned*, 0)", [](Token* t) { return eproc_alloc_data(&t->data, 0); }},
        {"eproc_alloc_data(unsigned*, 100)", [](Token* t) { return eproc_alloc_data(&t->data, 100); }},
        {"eproc_alloc_data(Token*, 100)", [](Token* t) { return eproc_alloc_data(t, 100); }},
        {"Token::alloc_data", [](Token* t) { return t->alloc_data(1); }},
    };
    set_alloc_fault_hook(hook_fail_always);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        g_hook_calls = 0;
        Token t;
        // Filled-in handles show that a failing call leaves the caller's fields unwritten.
        t.header = 0x1234; // not live: only compared, never released
        t.data = 0x5678;
        EXPECT_EQ(c.alloc(&t), QUON_ERR_EMPTY_QUON_MEMORY_);
        EXPECT_EQ(t.header, 0x1234u);
        EXPECT_EQ(t.data, 0x5678u);
        // Exactly one attempt: the non-force forms do not retry.
        EXPECT_EQ(g_hook_calls.load(), 1);
        EXPECT_EQ(total_delta(), 0u);
        EXPECT_EQ(live_delta(), 0u);
    }
}

TEST_F(Memory_test, ForceFormsRetryUntilAllocationSucceeds) {
    struct Case {
        char const* what;
        std::function<int(Token*)> alloc;
        // Names the field of the token that this form fills.
        unsigned Token::*field;
        unsigned size;
    };
    Case const cases[] = {
        {"proc_alloc_header_force(unsigned*)", [](Token* t) { return proc_alloc_header_force(&t->header); },
         &Token::header, c_packet},
        {"proc_alloc_header_force(Token*)", [](Token* t) { return proc_alloc_header_force(t); },
         &Token::header, c_packet},
        {"Token::alloc_header_force", [](Token* t) { return t->alloc_header_force(); }, &Token::header,
         c_packet},
        {"proc_alloc_data_force", [](Token* t) { return proc_alloc_data_force(&t->data, 64); },
         &Token::data, 64 + c_packet},
    };
    set_alloc_fault_hook(hook_fail_first_n);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        g_hook_calls = 0;
        // Five failures and then success, so a force form makes six attempts.
        g_hook_failures_left = 5;
        Token t;
        EXPECT_EQ(within_deadline([&] { return c.alloc(&t); }), 0);
        EXPECT_EQ(g_hook_calls.load(), 6);
        ASSERT_NE(t.*c.field, 0u);
        EXPECT_EQ(refs(t.*c.field), 1);
        // The size here is the whole payload, Packet area included.
        EXPECT_EQ(get_ptr_size(t.*c.field), c.size);
        EXPECT_EQ(total_delta(), c.size);
        t.free();
    }
}

TEST_F(Memory_test, ASlotReserveOutlastsOrdinaryAllocationsAndAnswersNeverWait) {
    // A store of its own, so its whole slot table can be used up.
    memory_support::Own_store own;
    Packet request;
    // A request packet from which the error answers below are made.
    request.initialize_packet(0, steady_clock::now(), 10.0);
    request.initialize_header(0, 1, EMsg::call, 7, 0);
    std::vector<unsigned> held;
    held.reserve(std::size_t(1) << Ref_memory::c_index_bits);
    auto fill = [&](auto alloc) {
        std::size_t const before = held.size();
        // Allocates until the form fails, with a cap one past the table's size so the loop cannot
        // run forever; h is reset before each try.
        for (unsigned h = 0; held.size() <= (std::size_t(1) << Ref_memory::c_index_bits) && alloc(&h) == 0; h = 0)
            held.push_back(h);
        return held.size() - before;
    };
    // Messages take the ordinary slots (a few less: free slots kept by threads count as live).
    std::size_t const ordinary = fill([](unsigned* h) { return eproc_alloc_header(h); });
    EXPECT_LE(ordinary, Ref_memory::c_ordinary_slots);
    // Up to 64 batches of free slots kept by threads may count as live, which allows this many
    // fewer ordinary slots.
    EXPECT_GE(ordinary, Ref_memory::c_ordinary_slots - 64 * Ref_memory::c_batch);
    // Nor does a data block come, whatever payloads the store keeps for its size.
    for (unsigned len : {0u, 64u, 64u << 10, 1u << 20}) {
        unsigned h = 0;
        EXPECT_EQ(eproc_alloc_data(&h, len), QUON_ERR_EMPTY_QUON_MEMORY_) << len << " bytes";
        EXPECT_EQ(h, 0u);
    }
    // What the library must have to go on still comes, at once.
    Token answer = within_deadline([&] { return make_backward_error(request, QUON_ERR_NOT_CONNECTED_TCP_); });
    ASSERT_TRUE(answer.has_header());
    EXPECT_EQ(answer.get_header_packet()->header.type, EMsg::call_error_return);
    Token forced;
    EXPECT_EQ(within_deadline([&] { return proc_alloc_header_force(&forced); }), 0);
    // The reserved form takes what is left of the table.
    std::size_t const reserved = fill([](unsigned* h) { return eproc_alloc_header_reserved(h); });
    // The 2 counts the answer and the forced header, which also came from the reserve.
    EXPECT_GE(ordinary + reserved + 2, (std::size_t(1) << Ref_memory::c_index_bits) - 64 * Ref_memory::c_batch);
    // With nothing left, an answer is given up rather than waited for.
    EXPECT_FALSE(within_deadline([&] { return make_backward_error(request, QUON_ERR_NOT_CONNECTED_TCP_); }).has_header());
    for (unsigned h : held) safe_free_mm(&h);
    answer.free();
    forced.free();
    unsigned again = 0;
    // Released reserve slots serve ordinary allocations again.
    EXPECT_EQ(eproc_alloc_header(&again), 0) << "released slots are ordinary again";
    safe_free_mm(&again);
}

// ---------------------------------------------------------------------------------------------
// Lifecycle of the store
// ---------------------------------------------------------------------------------------------

TEST_F(Memory_test, FinalizeReleasesLiveBlocksAndLeavesNoStore) {
    // Work on a store of our own, so blocks of the shared one are not touched; the shared one
    // comes back however the test ends.
    struct Restore {
        Ref_memory* shared;
        // Runs however the test ends, an ASSERT included. At the end gp_memory is null, so
        // finalize_memory has no store to act on, and the shared store is put back.
        ~Restore() {
            if (gp_memory != shared) {
                finalize_memory();
                gp_memory = shared;
            }
        }
    } restore{gp_memory};
    Ref_memory* const shared = gp_memory;
    // With gp_memory null, initialize_memory builds a separate store, as the check below confirms.
    gp_memory = nullptr;
    initialize_memory();
    ASSERT_NE(gp_memory, nullptr);
    ASSERT_NE(gp_memory, shared);

    Token a, b;
    ASSERT_EQ(a.alloc_header(), 0);
    ASSERT_EQ(a.alloc_data(100), 0);
    ASSERT_EQ(b.alloc_header(), 0);
    // a holds two blocks and b one.
    EXPECT_EQ(gp_memory->get_live_blocks(), 3u);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    finalize_memory();
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    // The shut-down report goes to stderr as one line, carrying the count of 3 live blocks; stdout
    // stays empty.
    EXPECT_THAT(numbers_in(err), ::testing::Contains(3)) << "stderr: " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "stderr: " << err;
    EXPECT_EQ(gp_memory, nullptr);

    // Without a store the facade does nothing harmful.
    out = capture_stdout([&] {
        Token c;
        EXPECT_EQ(c.alloc_header(), QUON_ERR_EMPTY_QUON_MEMORY_);
        EXPECT_EQ(c.alloc_data(1), QUON_ERR_EMPTY_QUON_MEMORY_);
        EXPECT_EQ(within_deadline([&] { return c.alloc_header_force(); }), QUON_ERR_EMPTY_QUON_MEMORY_);
        EXPECT_EQ(within_deadline([&] { return proc_alloc_data_force(&c.data, 1); }),
                  QUON_ERR_EMPTY_QUON_MEMORY_);
        EXPECT_EQ(c.header, 0u);
        EXPECT_EQ(c.data, 0u);
        EXPECT_EQ(get_header(a.header), nullptr);
        EXPECT_EQ(get_data(a.data), nullptr);
        EXPECT_EQ(get_ptr_size(a.data), 0u);
        EXPECT_EQ(get_data_size(a.data), 0u);
        EXPECT_EQ(safe_add_ref_mm(a.header), 0);
        a.free();
        b.free();
        EXPECT_EQ(a.header, 0u);
        EXPECT_EQ(a.data, 0u);
        print_memory();
        finalize_memory();
    });
    EXPECT_EQ(out, "");

    initialize_memory();
    ASSERT_NE(gp_memory, nullptr);
    // A new store starts from zero totals.
    EXPECT_EQ(gp_memory->get_total(), 0u);
    EXPECT_EQ(gp_memory->get_live_blocks(), 0u);
    Token d;
    EXPECT_EQ(d.alloc_header(), 0);
    EXPECT_EQ(refs(d.header), 1);
    d.free();

    testing::internal::CaptureStderr();
    finalize_memory();
    // Nothing is reported when no block is left live.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing was left live";
    EXPECT_EQ(gp_memory, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Model-based: random operations against a model of the expected counts
// ---------------------------------------------------------------------------------------------

struct Model_block {
    // The number of references the model expects the store to report.
    int refs;
    // Includes the Packet area, so it is compared with get_ptr_size and summed into the expected
    // total.
    unsigned size; // payload size
    bool is_data;
};

// The byte expected at offset i of block h's data. It depends on both, so a block holding another
// block's bytes, or its own bytes shifted, would mostly fail the check.
uint8_t pattern(unsigned h, unsigned i) { return static_cast<uint8_t>((h * 2654435761u + i * 40503u) >> 13); }

// Runs the model test once per seed; each seed gives another sequence of operations.
class Memory_model_test : public Memory_test, public ::testing::WithParamInterface<unsigned> {
protected:
    // A History and the tokens it was given, kept to know which references it holds.
    struct Snapshot {
        std::unique_ptr<History> history;
        std::vector<Token> tokens;
    };

    // Registers a new block with one reference and stamps its msg_num with the handle's low 16
    // bits. For data blocks it also fills size − c_packet bytes with the pattern.
    void add_block(unsigned h, unsigned size, bool is_data) {
        ASSERT_NE(h, 0u);
        ASSERT_EQ(blocks_.count(h), 0u) << "handle " << h << " is already live";
        blocks_[h] = Model_block{1, size, is_data};
        held_.push_back(h);
        if (is_data) {
            auto* data = static_cast<uint8_t*>(get_data(h));
            for (unsigned i = 0; i < size - c_packet; ++i) data[i] = pattern(h, i);
        }
        get_header(h)->header.msg_num = static_cast<uint16_t>(h);
    }

    // The zero handle is skipped; an unknown handle makes at() throw.
    void add_ref(unsigned h) {
        if (h == 0) return;
        ++blocks_.at(h).refs;
    }

    void drop_ref(unsigned h) {
        if (h == 0) return;
        // At zero references the model drops the block, as the store's live count should.
        if (--blocks_.at(h).refs == 0) blocks_.erase(h);
    }

    // Chooses among direct references only, so the block is live; a handle held several times is
    // picked more often. Gives 0 when none of that kind is held.
    unsigned pick_held(std::mt19937& rng, bool is_data) {
        std::vector<unsigned> kind;
        for (unsigned h : held_)
            if (blocks_.at(h).is_data == is_data) kind.push_back(h);
        if (kind.empty()) return 0;
        return kind[rng() % kind.size()];
    }

    // A snapshot as an endpoint hands it out: its tokens carry references of their own.
    Letter_case* make_envelope(std::mt19937& rng, std::vector<Token>* tokens) {
        // Zero to three tokens, each with a header and, two times in three, a data block; the
        // first time no header is held, the list ends. Each reference is added in the store and in
        // the model alike.
        auto* env = new Letter_case;
        unsigned n = rng() % 4;
        for (unsigned i = 0; i < n; ++i) {
            Token t;
            t.header = pick_held(rng, false);
            if (t.header == 0) break;
            if (rng() % 3 != 0) t.data = pick_held(rng, true);
            safe_add_ref_token(t);
            add_ref(t.header);
            add_ref(t.data);
            env->items.push_back(t);
        }
        *tokens = env->items;
        return env;
    }

    // Changes only the model; verify then checks that the store's counts fell the same way when
    // the History let go of the tokens.
    void release_tokens(std::vector<Token> const& tokens) {
        for (Token const& t : tokens) {
            drop_ref(t.header);
            drop_ref(t.data);
        }
    }

    // Compares every modelled block's count, size, stamp and three data bytes with the store, then
    // the totals, then each snapshot's items.
    void verify() {
        uint64_t total = 0;
        for (auto const& [h, b] : blocks_) {
            total += b.size;
            ASSERT_EQ(refs(h), b.refs) << "handle " << h;
            ASSERT_EQ(get_ptr_size(h), b.size) << "handle " << h;
            ASSERT_EQ(get_header(h)->header.msg_num, static_cast<uint16_t>(h)) << "handle " << h;
            if (b.is_data) {
                unsigned len = b.size - c_packet;
                auto const* data = static_cast<uint8_t const*>(get_data(h));
                for (unsigned i : {0u, len / 2, len - 1}) {
                    // The break skips the samples for empty data, where len − 1 would wrap.
                    if (len == 0) break;
                    ASSERT_EQ(data[i], pattern(h, i)) << "handle " << h << " byte " << i;
                }
            }
        }
        ASSERT_EQ(total_delta(), total);
        ASSERT_EQ(live_delta(), blocks_.size());
        for (Snapshot const& s : snapshots_) {
            ASSERT_EQ(s.history->size(), s.tokens.size());
            for (unsigned i = 0; i < s.tokens.size(); ++i) {
                History_item item = (*s.history)[i];
                // Each History item must point at the data of the token given at its place.
                EXPECT_EQ(item.data, get_data(s.tokens[i].data));
            }
        }
    }

    std::unordered_map<unsigned, Model_block> blocks_;
    std::vector<unsigned> held_; // one entry per reference the test holds directly
    std::vector<Snapshot> snapshots_;
};

TEST_P(Memory_model_test, RandomOperationsKeepCountsAndTotals) {
    std::mt19937 rng(GetParam());
    constexpr int c_ops = 10000;
    for (int op = 0; op < c_ops; ++op) {
        // Out of 100: 18 header, 15 data, 15 add reference, 27 release, 9 new snapshot, 6 copy, 7
        // drop snapshot and 3 replace.
        unsigned roll = rng() % 100;
        if (roll < 18) {
            unsigned h = 0;
            ASSERT_EQ(eproc_alloc_header(&h), 0);
            add_block(h, c_packet, false);
        } else if (roll < 33) {
            // One time in eight the data block is empty.
            unsigned len = (rng() % 8 == 0) ? 0 : rng() % 2048;
            unsigned h = 0;
            ASSERT_EQ(eproc_alloc_data(&h, len), 0);
            add_block(h, len + c_packet, true);
        } else if (roll < 48) {
            if (held_.empty()) continue;
            unsigned h = held_[rng() % held_.size()];
            // The returned count is the model's count plus one.
            ASSERT_EQ(safe_add_ref_mm(h), blocks_.at(h).refs + 1);
            add_ref(h);
            held_.push_back(h);
        } else if (roll < 75) {
            if (held_.empty()) continue;
            std::size_t i = rng() % held_.size();
            unsigned const released = held_[i];
            // Removed by swapping in the last entry; order does not matter.
            held_[i] = held_.back();
            held_.pop_back();
            unsigned h = released;
            safe_free_mm(&h);
            ASSERT_EQ(h, 0u);
            drop_ref(released);
        } else if (roll < 84) {
            Snapshot s;
            s.history = std::make_unique<History>(make_envelope(rng, &s.tokens));
            snapshots_.push_back(std::move(s));
        } else if (roll < 90) {
            if (snapshots_.empty()) continue;
            Snapshot const& from = snapshots_[rng() % snapshots_.size()];
            Snapshot s;
            s.tokens = from.tokens;
            // Copy construction and copy assignment are used at random; either way the copy takes
            // a reference of each token, which the model adds.
            if (rng() % 2 == 0) {
                s.history = std::make_unique<History>(*from.history);
            } else {
                s.history = std::make_unique<History>();
                *s.history = *from.history;
            }
            for (Token const& t : s.tokens) {
                add_ref(t.header);
                add_ref(t.data);
            }
            snapshots_.push_back(std::move(s));
        } else if (roll < 97) {
            if (snapshots_.empty()) continue;
            std::size_t i = rng() % snapshots_.size();
            std::vector<Token> tokens = snapshots_[i].tokens;
            // Overwriting the entry destroys its History, which should release its tokens; the
            // model follows.
            snapshots_[i] = std::move(snapshots_.back());
            snapshots_.pop_back();
            release_tokens(tokens);
        } else {
            // A new envelope replaces the old one; the old tokens are released first.
            if (snapshots_.empty()) continue;
            Snapshot& s = snapshots_[rng() % snapshots_.size()];
            std::vector<Token> old = s.tokens;
            Letter_case* env = make_envelope(rng, &s.tokens);
            *s.history = env;
            release_tokens(old);
        }
        // Full checks cost time, so they run every 64 operations and once more at the end.
        if (op % 64 == 0) {
            ASSERT_NO_FATAL_FAILURE(verify());
        }
    }
    ASSERT_NO_FATAL_FAILURE(verify());

    // Destroying the snapshots releases their references; the directly held ones go next.
    snapshots_.clear();
    for (unsigned& h : held_) safe_free_mm(&h);
    held_.clear();
    EXPECT_EQ(total_delta(), 0u);
    EXPECT_EQ(live_delta(), 0u);
}

// Four fixed seeds, so any failure can be reproduced.
INSTANTIATE_TEST_SUITE_P(Seeds, Memory_model_test, ::testing::Values(1u, 2u, 17u, 20240601u));

} // namespace
