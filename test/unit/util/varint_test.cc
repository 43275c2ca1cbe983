/*
 * Checks the variable-length integer coding and the fixed big-endian integers. A varint carries
 * seven bits per byte, most significant first, with the high bit set while more bytes follow; a
 * ninth byte carries eight full bits, which makes 8 * 7 + 8 = 64. The table holds values on both
 * sides of the length boundaries, and random values then cover the range between.
 */
#include "util/varint.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

struct Case {
  std::uint64_t value;
  int length;
  std::vector<unsigned char> bytes;  // the encoding; empty where only the length is checked
};

// 128 is 1 << 7, so it splits into the groups 1 and 0: 81 00. For 1 << 56 the ninth byte takes the
// low 8 bits, leaving 1 << 48 for the eight groups before it; that is the top bit of the second
// group, hence 80 C0.
const Case kCases[] = {
    {0, 1, {0x00}},
    {1, 1, {0x01}},
    {127, 1, {0x7f}},
    {128, 2, {0x81, 0x00}},
    {16383, 2, {0xff, 0x7f}},
    {16384, 3, {0x81, 0x80, 0x00}},
    {(1ULL << 21) - 1, 3, {0xff, 0xff, 0x7f}},
    {1ULL << 21, 4, {}},
    {(1ULL << 28) - 1, 4, {}},
    {1ULL << 28, 5, {}},
    {(1ULL << 32) - 1, 5, {}},
    {(1ULL << 35) - 1, 5, {}},
    {1ULL << 35, 6, {}},
    {(1ULL << 42) - 1, 6, {}},
    {1ULL << 42, 7, {}},
    {(1ULL << 49) - 1, 7, {}},
    {1ULL << 49, 8, {}},
    {(1ULL << 56) - 1, 8, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
    {1ULL << 56, 9, {0x80, 0xc0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
    {0x7fffffffffffffffULL, 9, {0xbf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
    {0x8000000000000000ULL, 9, {0xc0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
    {~0ULL, 9, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
};

TEST(VarintTest, EveryLengthBoundaryEncodesAndDecodesBothWays) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.length, tavrel3VarintLen(c.value));
    // Longer than the 9-byte maximum, so that the byte after the longest encoding can be checked
    // too.
    unsigned char buf[12];
    std::memset(buf, 0xAA, sizeof(buf));
    ASSERT_EQ(c.length, tavrel3PutVarint(buf, c.value));
    EXPECT_EQ(0xAA, buf[c.length]);  // nothing written past the encoding
    if (!c.bytes.empty()) {
      EXPECT_EQ(c.bytes, std::vector<unsigned char>(buf, buf + c.length));
    }
    std::uint64_t back = 12345;
    EXPECT_EQ(c.length, tavrel3GetVarint(buf, &back));
    EXPECT_EQ(c.value, back);
    std::uint32_t low = 0;
    EXPECT_EQ(c.length, tavrel3GetVarint32(buf, &low));
    // The 32-bit reader keeps the low 32 bits of a larger value but reports its full length: 1 <<
    // 35 reads as 0 with length 6.
    EXPECT_EQ(static_cast<std::uint32_t>(c.value), low);
    EXPECT_EQ(c.length, getVarint32(buf, &low));
    EXPECT_EQ(static_cast<std::uint32_t>(c.value), low);
    std::int64_t signedBack = 0;
    EXPECT_EQ(c.length, tavrel3GetVarint(buf, &signedBack));
    EXPECT_EQ(static_cast<std::int64_t>(c.value), signedBack);
    // The 32-bit writers can take only these values, and must produce the same bytes as the 64-bit
    // one.
    if (c.value <= 0xffffffffULL) {
      unsigned char buf32[12];
      EXPECT_EQ(c.length, tavrel3PutVarint32(buf32, static_cast<std::uint32_t>(c.value)));
      EXPECT_EQ(0, std::memcmp(buf, buf32, c.length));
      EXPECT_EQ(c.length, putVarint32(buf32, static_cast<std::uint32_t>(c.value)));
      EXPECT_EQ(0, std::memcmp(buf, buf32, c.length));
    }
  }
}

TEST(VarintTest, NegativeValuesTakeNineBytes) {
  unsigned char buf[9];
  // As unsigned, a negative number has its top bit set, which only the nine-byte form can hold.
  EXPECT_EQ(9, tavrel3PutVarint(buf, static_cast<std::uint64_t>(-1LL)));
  EXPECT_EQ(9, tavrel3VarintLen(static_cast<std::uint64_t>(INT64_MIN)));
  std::int64_t v = 0;
  tavrel3PutVarint(buf, static_cast<std::uint64_t>(INT64_MIN));
  EXPECT_EQ(9, tavrel3GetVarint(buf, &v));
  EXPECT_EQ(INT64_MIN, v);
}

TEST(VarintTest, ReadersStopAtTheNinthByte) {
  // Every byte has the high bit set: the reader must take the 9th byte whole and stop.
  unsigned char buf[16];
  std::memset(buf, 0xff, sizeof(buf));
  std::uint64_t v = 0;
  EXPECT_EQ(9, tavrel3GetVarint(buf, &v));
  std::uint32_t low = 0;
  EXPECT_EQ(9, tavrel3GetVarint32(buf, &low));
  EXPECT_EQ(0xffffffffu, low);
  // A non-shortest encoding of a small value is still read, at its own length.
  const unsigned char padded[] = {0x80, 0x80, 0x80, 0x05};
  // The length returned is the number of bytes read, 4, not the 1 that tavrel3VarintLen gives for
  // 5; a caller needs it to step to what follows.
  EXPECT_EQ(4, tavrel3GetVarint32(padded, &low));
  EXPECT_EQ(5u, low);
}

TEST(VarintTest, RandomValuesRoundTrip) {
  std::mt19937_64 random(42);
  for (int i = 0; i < 20000; ++i) {
    // The random shift spreads the values over all lengths. Unshifted, nearly all would be at
    // least 1 << 56 and take nine bytes; a shift of 57 leaves at most 7 bits, a single byte.
    std::uint64_t v = random() >> (random() % 64);
    unsigned char buf[9];
    int n = tavrel3PutVarint(buf, v);
    ASSERT_EQ(tavrel3VarintLen(v), n) << v;
    std::uint64_t back;
    ASSERT_EQ(n, tavrel3GetVarint(buf, &back)) << v;
    ASSERT_EQ(v, back);
  }
}

TEST(BigEndianTest, FourAndTwoByteIntegersPutTheMostSignificantByteFirst) {
  unsigned char buf[4];
  tavrel3Put4byte(buf, 0x01020304u);
  EXPECT_EQ(1, buf[0]);
  EXPECT_EQ(4, buf[3]);
  EXPECT_EQ(0x01020304u, tavrel3Get4byte(buf));
  // With the top bit set, the value must come back unsigned, without sign extension.
  tavrel3Put4byte(buf, 0xfffffffeu);
  EXPECT_EQ(0xfffffffeu, tavrel3Get4byte(buf));
  tavrel3Put2byte(buf, 0xabcd);
  EXPECT_EQ(0xab, buf[0]);
  EXPECT_EQ(0xabcdu, tavrel3Get2byte(buf));
}

}  // namespace
