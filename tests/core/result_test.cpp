// Result codes: their values and the text get_err_str gives each.
#include <gtest/gtest.h>

#include <Quon36/Quon>

#include <cstdint>
#include <set>
#include <string>

namespace {

// The value is the expected bit pattern as unsigned, the constant is the library's, and the text
// is what get_err_str should give.
struct Named_result {
    uint32_t value;
    int constant;
    char const* text;
};

const Named_result c_results[] = {
    {0x00000000u, Quon36::QUON_ERR_NONE_, "QUON_ERR_NONE_"},
    {0x80000001u, Quon36::QUON_ERR_ALREADY_USED_NAME_, "QUON_ERR_ALREADY_USED_NAME_"},
    {0x80000002u, Quon36::QUON_ERR_OBJECT_IS_NOT_EXIST_, "QUON_ERR_OBJECT_IS_NOT_EXIST_"},
    {0x80000003u, Quon36::QUON_ERR_NOT_SUPPORT_CODE_, "QUON_ERR_NOT_SUPPORT_CODE_"},
    {0x80000004u, Quon36::QUON_ERR_NOT_IMPLEMENT_, "QUON_ERR_NOT_IMPLEMENT_"},
    {0x80000005u, Quon36::QUON_ERR_REMOTE_TIMEOUT_, "QUON_ERR_REMOTE_TIMEOUT_"},
    {0x80000006u, Quon36::QUON_ERR_BUSY_, "QUON_ERR_BUSY_"},
    {0x80000007u, Quon36::QUON_ERR_SHUTDOWN_, "QUON_ERR_SHUTDOWN_"},
    {0xC0000000u, Quon36::QUON_ERR_LOCAL_TIMEOUT_, "QUON_ERR_LOCAL_TIMEOUT_"},
    {0xC0000001u, Quon36::QUON_ERR_NOT_CONNECTED_TCP_, "QUON_ERR_NOT_CONNECTED_TCP_"},
    {0xC0000002u, Quon36::QUON_ERR_BOUNDOUT_BUFFER_, "QUON_ERR_BOUNDOUT_BUFFER_"},
    {0xC0000003u, Quon36::QUON_ERR_BUSY_LOCALHOST_, "QUON_ERR_BUSY_LOCALHOST_"},
    {0xC0000004u, Quon36::QUON_ERR_TOO_BIG_SIZE_, "QUON_ERR_TOO_BIG_SIZE_"},
    {0xC0000005u, Quon36::QUON_ERR_IS_NOT_CREATED_, "QUON_ERR_IS_NOT_CREATED_"},
    {0xC0000006u, Quon36::QUON_ERR_NULL_RETURN_OBJECT_, "QUON_ERR_NULL_RETURN_OBJECT_"},
    {0xC0000007u, Quon36::QUON_ERR_ALREADY_CONNECTED_, "QUON_ERR_ALREADY_CONNECTED_"},
    {0xC0000008u, Quon36::QUON_ERR_ALREADY_CREATED_, "QUON_ERR_ALREADY_CREATED_"},
    {0xC0000009u, Quon36::QUON_ERR_DISCONNECTED_TCP_, "QUON_ERR_DISCONNECTED_TCP_"},
    {0xC000000Au, Quon36::QUON_ERR_DURTY_MEMORY_, "QUON_ERR_DURTY_MEMORY_"},
    {0xC000000Bu, Quon36::QUON_ERR_OVERLAPED_PACKET_, "QUON_ERR_OVERLAPED_PACKET_"},
    {0xD0000000u, Quon36::QUON_ERR_DONT_GET_, "QUON_ERR_DONT_GET_"},
    {0xD0000001u, Quon36::QUON_ERR_EMPTY_QUON_MEMORY_, "QUON_ERR_EMPTY_QUON_MEMORY_"},
    {0xD0000002u, Quon36::QUON_ERR_EMPTY_PROCESS_MEMORY_, "QUON_ERR_EMPTY_PROCESS_MEMORY_"},
    {0xD0000003u, Quon36::QUON_ERR_NOT_EXIST_SYNC_DATA_, "QUON_ERR_NOT_EXIST_SYNC_DATA_"},
    {0xD0000004u, Quon36::QUON_ERR_EMPTY_HISTORY_, "QUON_ERR_EMPTY_HISTORY_"},
    {0xD0000005u, Quon36::QUON_ERR_ALREADY_USED_ADDR_, "QUON_ERR_ALREADY_USED_ADDR_"},
    {0xD0000006u, Quon36::QUON_ERR_NOT_INITIALIZE_, "QUON_ERR_NOT_INITIALIZE_"},
    {0xD0000007u, Quon36::QUON_ERR_UNUSED_DYNAMIC_BUFFER_, "QUON_ERR_UNUSED_DYNAMIC_BUFFER_"},
    {0xD0000008u, Quon36::QUON_ERR_NOT_QUON35_PROTOCOL_, "QUON_ERR_NOT_QUON35_PROTOCOL_"},
    {0xFFFFFFFFu, Quon36::QUON_ERR_UNKNOWN_, "QUON_ERR_UNKNOWN_"},
};

TEST(Result, ThirtyNamesWithTheirValues) {
    // A row added or removed changes this count, which the distinct-text check below also relies
    // on.
    ASSERT_EQ(sizeof c_results / sizeof c_results[0], 30u);
    std::set<std::string> texts;
    for (Named_result const& r : c_results) {
        SCOPED_TRACE(r.text);
        // Casting to uint32_t compares bit patterns, because the codes with the high bit set are
        // negative as int.
        EXPECT_EQ(static_cast<uint32_t>(r.constant), r.value);
        char const* text = Quon36::get_err_str(static_cast<int>(r.value));
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, r.text);
        texts.insert(text);
    }
    // Thirty distinct texts mean no two codes share a name.
    EXPECT_EQ(texts.size(), 30u);
    EXPECT_EQ(Quon36::QUON_ERR_UNKNOWN_, -1);
}

TEST(Result, UnlistedValuesAreUnknown) {
    // Each value sits next to a listed code, one past a group's last, a group base with no low
    // bits, or one below a boundary, so a range check in place of exact matching would fail.
    uint32_t const unknown[] = {
        0xC000000Cu, 0x00000001u, 0x80000000u, 0x7FFFFFFFu, 0xD0000009u,
        0x80000008u, 0xBFFFFFFFu, 0xFFFFFFFEu, 0x40000001u, 0x00000002u,
    };
    for (uint32_t v : unknown) {
        EXPECT_STREQ(Quon36::get_err_str(static_cast<int>(v)), "QUON_ERR_UNKNOWN_") << std::hex << v;
    }
    // -1 is the bit pattern of QUON_ERR_UNKNOWN_, so it matches its own name here rather than the
    // fallback for unlisted values.
    EXPECT_STREQ(Quon36::get_err_str(-1), "QUON_ERR_UNKNOWN_");
}

TEST(Result, TextIsStatic) {
    for (Named_result const& r : c_results) {
        int code = static_cast<int>(r.value);
        // Equal pointers on two calls show the text is not rebuilt per call, and the same holds
        // for an unlisted code.
        EXPECT_EQ(Quon36::get_err_str(code), Quon36::get_err_str(code)) << r.text;
    }
    EXPECT_EQ(Quon36::get_err_str(12345), Quon36::get_err_str(12345));
}

} // namespace
