// The 16-bit floating time of the wire header: encoding, decoding and its limits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/header.h"

namespace {

using Quon36::Packet_time;

// Round-trips through the public interface: the constructor and get_word encode, set_word and
// get_time decode.
uint16_t encode(double seconds) { return Packet_time(seconds).get_word(); }

double decode(uint16_t word) {
    Packet_time t;
    t.set_word(word);
    return t.get_time();
}

// M / 1024 * 2^(E - 31), written as M * 2^(E - 41) so it does not mirror the decoder.
double value_of(uint16_t word) {
    // The low 6 bits are the exponent E, 0 to 63, and the high 10 bits the mantissa M, 0 to 1023.
    int exponent = word & 0x3F;
    int mantissa = word >> 6;
    return static_cast<double>(mantissa) * std::pow(2.0, exponent - 41);
}

struct Worked_value {
    double seconds;
    uint16_t word;
    double decoded;
};

// Each row gives the input, the word it encodes to and the value that word decodes to; for 1.0,
// word 0x8020 has E = 32 and M = 512, and 512/1024 * 2^1 = 1.0.
const Worked_value c_worked_values[] = {
    {0.0, 0x0000, 0.0},
    {-0.0, 0x0000, 0.0},
    {-1.0, 0x0000, 0.0},
    {-1e-300, 0x0000, 0.0},
    {0.001, 0x8316, 0.00099945068359375},
    {0.1, 0xCCDC, 0.0999755859375},
    {0.25, 0x801E, 0.25},
    {0.5, 0x801F, 0.5},
    {1.0, 0x8020, 1.0},
    {1.5, 0xC020, 1.5},
    {3.0, 0xC021, 3.0},
    {8.0, 0x8023, 8.0},
    {10.0, 0xA023, 10.0},
    {60.0, 0xF025, 60.0},
    {3600.0, 0xE12B, 3600.0},
    {2147483647.0, 0xFFFE, 2145386496.0},
    {2147483648.0, 0xFFFF, 4290772992.0},
    {4294967295.0, 0xFFFF, 4290772992.0},
};

TEST(PacketTime, WorkedValuesEncodeAndDecode) {
    for (Worked_value const& v : c_worked_values) {
        SCOPED_TRACE(testing::Message() << "seconds " << v.seconds);
        Packet_time t(v.seconds);
        EXPECT_EQ(t.get_word(), v.word);
        EXPECT_EQ(t.get_time(), v.decoded);
        EXPECT_EQ(static_cast<double>(t), v.decoded);

        // set_time on a time that already holds something gives the same word.
        Packet_time reused(12345.0);
        // Starting from a time that holds 12345 s checks that set_time gives the same word as a
        // fresh construction, whatever was there before.
        reused.set_time(v.seconds);
        EXPECT_EQ(reused.get_word(), v.word);
    }
}

TEST(PacketTime, DefaultIsZero) {
    Packet_time t;
    EXPECT_EQ(t.get_word(), 0x0000);
    EXPECT_TRUE(t.is_zerotime());
    EXPECT_FALSE(t.is_infinite());
    EXPECT_EQ(t.get_time(), 0.0);
}

struct Boundary {
    char const* what;
    double seconds;
    uint16_t word;
};

TEST(PacketTime, Boundaries) {
    // 2^-32 s is the smallest nonzero value: word 0x8000 has M = 512 and E = 0, so 512/1024 *
    // 2^-31.
    double const tiny = std::ldexp(1.0, -32);
    Boundary const cases[] = {
        {"2^31 - 1", 2147483647.0, 0xFFFE},
        {"just below 2^31", std::nextafter(2147483648.0, 0.0), 0xFFFE},
        {"2^31", 2147483648.0, 0xFFFF},
        {"2^32 - 1", 4294967295.0, 0xFFFF},
        {"largest double", std::numeric_limits<double>::max(), 0xFFFF},
        {"+inf", std::numeric_limits<double>::infinity(), 0xFFFF},
        {"2^-32", tiny, 0x8000},
        {"just below 2^-32", std::nextafter(tiny, 0.0), 0x0000},
        {"2^-33", std::ldexp(1.0, -33), 0x0000},
        {"smallest denormal", std::numeric_limits<double>::denorm_min(), 0x0000},
        {"NaN", std::numeric_limits<double>::quiet_NaN(), 0x0000},
        {"-NaN", -std::numeric_limits<double>::quiet_NaN(), 0x0000},
        {"-inf", -std::numeric_limits<double>::infinity(), 0x0000},
        {"lowest double", std::numeric_limits<double>::lowest(), 0x0000},
        {"-2^-32", -tiny, 0x0000},
    };
    for (Boundary const& b : cases) {
        SCOPED_TRACE(b.what);
        EXPECT_EQ(encode(b.seconds), b.word);
    }
    // 0xFFFE has E = 62 and M = 1023, which is 1023/1024 * 2^31 = 2145386496, the largest finite
    // value, below 2^31 - 1.
    EXPECT_EQ(decode(0xFFFE), 2145386496.0);
    EXPECT_EQ(decode(0x8000), tiny);
    EXPECT_EQ(decode(0xFFFF), 4290772992.0);
}

TEST(PacketTime, ZeroAndInfinitePredicates) {
    EXPECT_TRUE(Packet_time(0.0).is_zerotime());
    EXPECT_TRUE(Packet_time(-5.0).is_zerotime());
    EXPECT_TRUE(Packet_time(std::ldexp(1.0, -40)).is_zerotime());
    EXPECT_FALSE(Packet_time(std::ldexp(1.0, -32)).is_zerotime());
    EXPECT_FALSE(Packet_time(0.0).is_infinite());

    EXPECT_TRUE(Packet_time(4294967295.0).is_infinite());
    EXPECT_FALSE(Packet_time(4294967295.0).is_zerotime());
    EXPECT_FALSE(Packet_time(2147483647.0).is_infinite());

    // Only 0x0000 is zero and only 0xFFFF is infinite: other words with M = 0 or E = 63 are not.
    for (unsigned w = 0; w <= 0xFFFF; ++w) {
        Packet_time t;
        t.set_word(static_cast<uint16_t>(w));
        ASSERT_EQ(t.is_zerotime(), w == 0x0000) << std::hex << w;
        ASSERT_EQ(t.is_infinite(), w == 0xFFFF) << std::hex << w;
    }
}

// Every word decodes to M/1024 * 2^(E-31); re-encoding that value gives the normalised form.
TEST(PacketTime, AllWordsDecodeAndReencode) {
    double const smallest = std::ldexp(1.0, -32);
    for (unsigned w = 0; w <= 0xFFFF; ++w) {
        auto word = static_cast<uint16_t>(w);
        unsigned exponent = w & 0x3F;
        unsigned mantissa = w >> 6;
        double seconds = decode(word);
        ASSERT_EQ(seconds, value_of(word)) << std::hex << w;

        uint16_t again = encode(seconds);
        // Normalised words, with the top mantissa bit set, survive the round trip unchanged,
        // except E = 63 ones other than 0xFFFF.
        if (w == 0x0000 || w == 0xFFFF || (mantissa >= 512 && exponent < 63)) {
            ASSERT_EQ(again, word) << std::hex << w;
        } else if (exponent == 63 && mantissa >= 512) {
            // 2^31 s or more: no finite word holds it.
            ASSERT_EQ(again, 0xFFFF) << std::hex << w;
        } else if (mantissa == 0) {
            // A zero mantissa is zero time whatever the exponent.
            ASSERT_EQ(seconds, 0.0) << std::hex << w;
            ASSERT_EQ(again, 0x0000) << std::hex << w;
        } else {
            // Unnormalised: shift the mantissa up, the exponent down. Below 2^-32 s it is zero.
            unsigned m = mantissa;
            int e = static_cast<int>(exponent);
            while (m < 512) {
                m <<= 1;
                --e;
            }
            // A negative exponent after normalising means the value is below 2^-32 s, so it
            // encodes as zero.
            if (e < 0) {
                ASSERT_LT(seconds, smallest) << std::hex << w;
                ASSERT_EQ(again, 0x0000) << std::hex << w;
            } else {
                auto expected = static_cast<uint16_t>(static_cast<unsigned>(e) | (m << 6));
                ASSERT_EQ(again, expected) << std::hex << w;
                ASSERT_GE(again >> 6, 512u) << std::hex << w;
                ASSERT_EQ(decode(again), seconds) << std::hex << w;
            }
        }
    }
}

// Encoding truncates: never above the value and at most 1/512 of it below.
TEST(PacketTime, EncodingRoundsDownByLessThanOneIn512) {
    // The step of 1.0137 per pass walks from 2^-32 s to just under 2^31 s in a few thousand
    // values, across every exponent.
    for (double t = std::ldexp(1.0, -32); t < 2147483648.0; t *= 1.0137) {
        double back = decode(encode(t));
        ASSERT_LE(back, t) << t;
        // A normalised mantissa of at least 512 loses less than one unit when truncated, so the
        // loss stays under 1/512 of the value.
        ASSERT_GE(back, t - t / 512.0) << t;
        ASSERT_GT(back, 0.0) << t;
    }
}

} // namespace
