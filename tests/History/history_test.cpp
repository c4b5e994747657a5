// History snapshots: indexing, ownership of the envelope and the reference counts of its tokens.
#include <Quon36/Quon>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/memory.h"

namespace {

using namespace Quon36;

// Timeout word that the snapshot must turn into c_infinite_seconds, as the three-value test
// checks.
constexpr uint16_t c_infinite_word = 0xFFFF;
constexpr double c_infinite_seconds = 4290772992.0;

// What an empty handle or an out-of-range index yields: null data and every other field zero.
void expect_all_zero(History_item const& item) {
    EXPECT_EQ(item.data, nullptr);
    EXPECT_EQ(item.size, 0u);
    EXPECT_EQ(item.timeout, 0.0);
    EXPECT_EQ(item.clock, 0);
}

std::string text_of(History_item const& item) {
    // Builds the text from data and size, and gives an empty string for null data, so the bytes
    // need no terminating zero.
    return item.data == nullptr ? std::string() : std::string(static_cast<char const*>(item.data), item.size);
}

class History_test : public ::testing::Test {
protected:
    void SetUp() override {
        initialize_memory();
        ASSERT_NE(gp_memory, nullptr);
        // Baselines are taken after initialize_memory. TearDown compares against them to prove
        // every block made or referenced in a test was released.
        base_total_ = gp_memory->get_total();
        base_live_ = gp_memory->get_live_blocks();
    }

    void TearDown() override {
        // Drops the fixture's one reference to each value first. Any block still counted
        // afterwards was kept by a History that never let go.
        for (Token& t : values_) t.free();
        EXPECT_EQ(gp_memory->get_total(), base_total_);
        EXPECT_EQ(gp_memory->get_live_blocks(), base_live_);
    }

    // A value as an endpoint keeps it; the fixture holds its one reference until tear-down.
    Token make_value(std::string const& text, uint16_t timeout_word = 0x1234, long long clock_ns = 0,
                     bool with_data = true) {
        Token t;
        EXPECT_EQ(t.alloc_header(), 0);
        if (with_data) {
            EXPECT_EQ(t.alloc_data(static_cast<unsigned>(text.size())), 0);
            // memcpy is skipped for an empty text, where the data block has no bytes to fill.
            if (!text.empty()) std::memcpy(t.get_data(), text.data(), text.size());
        }
        Packet* p = t.get_header_packet();
        // data_size is set from the text even when no data block was made. The no-data test relies
        // on this to show the header's size is not trusted.
        p->header.data_size = static_cast<uint32_t>(text.size());
        p->header.timeout.set_word(timeout_word);
        p->clock = steady_clock::time_point(std::chrono::nanoseconds(clock_ns));
        // values_ holds a copy of the token for tear-down. The copy takes no reference of its own,
        // so each block starts at a count of 1.
        values_.push_back(t);
        return t;
    }

    // What see_history hands out: tokens newest first, each with references of its own.
    static Letter_case* snapshot(std::initializer_list<Token> newest_first) {
        auto* env = new Letter_case;
        for (Token t : newest_first) {
            // Each token gets one more reference on behalf of the envelope. A History adopting the
            // envelope then owns both the envelope and those references.
            safe_add_ref_token(t);
            env->items.push_back(t);
        }
        return env;
    }

    // Current reference count of a header or data block handle.
    static int refs(unsigned h) { return gp_memory->get_ref(h); }

    std::vector<Token> values_;
    uint64_t base_total_ = 0;
    std::size_t base_live_ = 0;
};

TEST_F(History_test, EmptyHandle) {
    History h;
    EXPECT_EQ(h.size(), 0u);
    EXPECT_TRUE(h.empty());
    EXPECT_FALSE(static_cast<bool>(h));
    // The largest index must come back all zero just like index 1, without wrapping or reading
    // anything.
    for (unsigned i : {0u, 1u, 0xFFFFFFFFu}) expect_all_zero(h[i]);

    History copy(h);
    EXPECT_FALSE(static_cast<bool>(copy));
    h.clear();
    EXPECT_FALSE(static_cast<bool>(h));
}

TEST_F(History_test, AdoptedEnvelopeWithoutTokens) {
    History h(new Letter_case);
    EXPECT_EQ(h.size(), 0u);
    EXPECT_TRUE(h.empty());
    // The bool tells whether an envelope is held, not whether it has items. That is why this
    // handle is true yet empty.
    EXPECT_TRUE(static_cast<bool>(h));
    expect_all_zero(h[0]);

    History copy(h);
    EXPECT_TRUE(static_cast<bool>(copy));
    EXPECT_TRUE(copy.empty());
}

TEST_F(History_test, ThreeValuesNewestFirst) {
    Packet_time half(0.5);
    // The 0.5-second time is carried as a word, and reads back exactly 0.5 through the snapshot.
    Token oldest = make_value("one", half.get_word(), 1000);
    Token middle = make_value("two!!", 0, 2000);
    Token newest = make_value("three", c_infinite_word, 3000);
    History h(snapshot({newest, middle, oldest}));
    ASSERT_EQ(h.size(), 3u);
    EXPECT_FALSE(h.empty());

    History_item first = h[0];
    EXPECT_EQ(first.data, get_data(newest.data)) << "the snapshot shares the block, it copies nothing";
    EXPECT_EQ(text_of(first), "three");
    EXPECT_EQ(first.timeout, c_infinite_seconds);
    EXPECT_EQ(first.clock, 3000);

    EXPECT_EQ(text_of(h[1]), "two!!");
    EXPECT_EQ(h[1].timeout, 0.0);
    EXPECT_EQ(h[1].clock, 2000);

    History_item last = h[2];
    EXPECT_EQ(text_of(last), "one");
    EXPECT_EQ(last.timeout, 0.5);
    EXPECT_EQ(last.clock, 1000);

    // One past the last item and the largest index both come back all zero.
    expect_all_zero(h[3]);
    expect_all_zero(h[0xFFFFFFFFu]);
}

TEST_F(History_test, ValueWithoutDataHasNullDataAndSizeZero) {
    // The header claims 10 bytes, but there is no block, so the item must report null and 0 rather
    // than the header's size.
    Token v = make_value("ten bytes!", 0x4321, 77, /*with_data=*/false); // header says 10 bytes
    ASSERT_FALSE(v.has_data());
    History h(snapshot({v}));
    History_item item = h[0];
    EXPECT_EQ(item.data, nullptr);
    EXPECT_EQ(item.size, 0u);
    Packet_time timeout;
    timeout.set_word(0x4321);
    EXPECT_EQ(item.timeout, timeout.get_time());
    EXPECT_EQ(item.clock, 77);
}

TEST_F(History_test, SizeNeverExceedsTheDataBlock) {
    struct Case {
        unsigned block_len;
        uint32_t header_data_size;
        unsigned expected;
    };
    Case const cases[] = {
        {4, 1000, 4}, {8, 0xFFFFFFFFu, 8}, {16, 5, 5}, {0, 3, 0}, {12, 12, 12},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.block_len << " byte block, data_size " << c.header_data_size);
        Token v = make_value(std::string(c.block_len, 'x'));
        v.get_header_packet()->header.data_size = c.header_data_size;
        History h(snapshot({v}));
        EXPECT_EQ(h[0].size, c.expected);
        EXPECT_EQ(h[0].data, get_data(v.data));
    }
}

TEST_F(History_test, CopyRaisesEachCountByOneAndBothReleasesRestoreThem) {
    Token a = make_value("alpha");
    Token b = make_value("beta");
    auto counts = [&] {
        return std::vector<int>{refs(a.header), refs(a.data), refs(b.header), refs(b.data)};
    };
    // Only the fixture's reference at first. Each History alive at once then adds exactly one per
    // block.
    EXPECT_EQ(counts(), std::vector<int>(4, 1));
    {
        auto original = std::make_unique<History>(snapshot({b, a}));
        EXPECT_EQ(counts(), std::vector<int>(4, 2));
        {
            History copy(*original);
            EXPECT_EQ(counts(), std::vector<int>(4, 3));
            ASSERT_EQ(copy.size(), 2u);
            EXPECT_EQ(copy[0].data, (*original)[0].data);
            EXPECT_EQ(copy[1].data, (*original)[1].data);

            History assigned;
            assigned = copy;
            EXPECT_EQ(counts(), std::vector<int>(4, 4));
        }
        // Both inner handles released, leaving the fixture and the original.
        EXPECT_EQ(counts(), std::vector<int>(4, 2));
        // A copy outlives its original: it holds references of its own.
        History survivor(*original);
        original.reset();
        // The survivor's references replace the original's, so the counts stay at 2.
        EXPECT_EQ(counts(), std::vector<int>(4, 2));
        EXPECT_EQ(text_of(survivor[1]), "alpha");
    }
    // The survivor is gone too, leaving only the fixture's reference.
    EXPECT_EQ(counts(), std::vector<int>(4, 1));
}

TEST_F(History_test, AssigningReleasesTheOldTokensFirst) {
    Token a = make_value("a");
    Token b = make_value("b");
    History h(snapshot({a}));
    EXPECT_EQ(refs(a.header), 2);

    h = snapshot({b});
    // Adopting a new envelope released every reference of the old one, both header and data,
    // before b gained its own.
    EXPECT_EQ(refs(a.header), 1);
    EXPECT_EQ(refs(a.data), 1);
    EXPECT_EQ(refs(b.header), 2);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(text_of(h[0]), "b");

    History other(snapshot({a}));
    h = other;
    EXPECT_EQ(refs(b.header), 1);
    EXPECT_EQ(refs(b.data), 1);
    // Three references on a: the fixture, other, and h's copy of other.
    EXPECT_EQ(refs(a.header), 3);
    EXPECT_EQ(text_of(h[0]), "a");
}

TEST_F(History_test, SelfAssignmentChangesNothing) {
    Token a = make_value("first");
    Token b = make_value("second");
    Letter_case* env = snapshot({b, a});
    History h(env);
    History const& same = h;
    h = same;
    EXPECT_EQ(refs(a.header), 2);
    EXPECT_EQ(refs(b.data), 2);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(text_of(h[0]), "second");
    EXPECT_EQ(text_of(h[1]), "first");

    h = env; // the envelope it already owns
    // Assigning the envelope it already owns neither releases nor re-references anything, so the
    // counts stay at 2.
    EXPECT_EQ(refs(a.header), 2);
    EXPECT_EQ(refs(b.data), 2);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(text_of(h[1]), "first");
}

TEST_F(History_test, ClearReleasesAndEmptiesTheHandle) {
    Token a = make_value("value");
    History h(snapshot({a, a}));
    // The same token listed twice takes two references: 1 plus 2 gives 3.
    EXPECT_EQ(refs(a.header), 3);
    h.clear();
    EXPECT_FALSE(static_cast<bool>(h));
    EXPECT_EQ(h.size(), 0u);
    EXPECT_EQ(refs(a.header), 1);
    EXPECT_EQ(refs(a.data), 1);
    // Clearing an empty handle is harmless and leaves the counts untouched.
    h.clear();
    EXPECT_EQ(refs(a.header), 1);
}

TEST_F(History_test, SnapshotOutlivesTheEndpointsReferences) {
    Token v = make_value("kept alive");
    History h(snapshot({v}));
    // values_ is emptied first so TearDown does not free v a second time.
    values_.clear();
    v.free(); // the endpoint lets go of its own copy
    EXPECT_EQ(text_of(h[0]), "kept alive");
    // The header and data blocks now live only through the snapshot: two blocks above the
    // baseline.
    EXPECT_EQ(gp_memory->get_live_blocks(), base_live_ + 2);
    h.clear();
    EXPECT_EQ(gp_memory->get_live_blocks(), base_live_);
}

} // namespace
