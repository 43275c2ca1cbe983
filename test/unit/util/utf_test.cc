/*
 * Checks the UTF-8 and UTF-16 helpers against tables of fixed byte sequences, malformed ones
 * included. The local helpers toUtf16 and toUtf8 wrap the raw converters: they reserve the largest
 * output, check the terminator and return just the converted bytes, so that the table tests can
 * compare whole vectors. Later tests cover byte swapping, byte order marks, length counting and
 * the conversions that return allocated memory. No state is shared between the tests.
 */
#include "util/utf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "main/connection.h"
#include "main/tavrel3.h"
#include "os/mem.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The reader takes the value bits of the lead byte and shifts in six more for each continuation
// byte that follows, even beyond what the lead byte announces: C3 A9 gives 3 << 6 | 0x29 = 0xE9.
// After a lead byte, a result below 0x80, a surrogate, U+FFFE or U+FFFF becomes U+FFFD.
TEST(UtfTest, Utf8ReadDecodesAndReplacesMalformedSequences) {
  struct Case {
    const char* what;
    Bytes in;
    std::uint32_t expected;
    // Bytes stepped over, at least 1 even for malformed input, so a loop over the text makes
    // progress.
    int consumed;
  };
  // F8 and FE add no value bits. F8 88 80 80 80 is therefore 8 << 18 = 0x200000, returned although
  // it lies above U+10FFFF, while FE 81 is 1 and so is replaced.
  const Case cases[] = {
      {"ascii", {'a', 'b'}, 'a', 1},
      {"two bytes", {0xC3, 0xA9}, 0xE9, 2},
      {"three bytes", {0xE2, 0x82, 0xAC}, 0x20AC, 3},
      {"four bytes", {0xF0, 0x9F, 0x98, 0x80}, 0x1F600, 4},
      {"overlong NUL", {0xC0, 0x80}, 0xFFFD, 2},
      {"overlong slash", {0xE0, 0x80, 0xAF}, 0xFFFD, 3},
      {"surrogate", {0xED, 0xA0, 0x80}, 0xFFFD, 3},
      {"low surrogate", {0xED, 0xBF, 0xBF}, 0xFFFD, 3},
      {"U+FFFE", {0xEF, 0xBF, 0xBE}, 0xFFFD, 3},
      {"U+FFFF", {0xEF, 0xBF, 0xBF}, 0xFFFD, 3},
      {"U+FFFC stays", {0xEF, 0xBF, 0xBC}, 0xFFFC, 3},
      {"stray continuation", {0x80, 'a'}, 0x80, 1},
      {"stray continuation BF", {0xBF}, 0xBF, 1},
      {"lead byte alone", {0xC3}, 0xFFFD, 1},
      {"lead byte then ascii", {0xE2, 'x'}, 0xFFFD, 1},
      // Cut short: the bits read so far make a character of their own (here U+0082).
      {"truncated three", {0xE2, 0x82}, 0x82, 2},
      {"extra continuations", {0xC3, 0xA9, 0xA9}, (0x3u << 12) | (0x29u << 6) | 0x29u, 3},
      {"FE takes no bits", {0xFE, 0x81}, 0xFFFD, 2},
      {"F8 lead", {0xF8, 0x88, 0x80, 0x80, 0x80}, 0x200000, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const unsigned char* next = nullptr;
    std::uint32_t got = tavrel3Utf8Read(c.in.data(), c.in.data() + c.in.size(), &next);
    EXPECT_EQ(c.expected, got);
    EXPECT_EQ(c.consumed, next - c.in.data());
  }
}

TEST(UtfTest, Utf8ReadStopsAtTheEndPointer) {
  const unsigned char text[] = {0xE2, 0x82, 0xAC};
  const unsigned char* next = nullptr;
  // Only the lead byte is inside the bounds: nothing after it may be read.
  EXPECT_EQ(0xFFFDu, tavrel3Utf8Read(text, text + 1, &next));
  // E2 alone has the value 2, hence the replacement; next lands exactly on the end pointer, where
  // a caller's loop stops.
  EXPECT_EQ(text + 1, next);
}

TEST(UtfTest, CharLenCountsLeadBytesWithTheirContinuations) {
  struct Case {
    const char* text;
    // -1 reads up to the NUL; otherwise this is a limit in bytes, not in characters.
    int byteCount;
    int expected;
  };
  const Case cases[] = {
      {"", -1, 0},
      {"abc", -1, 3},
      {"abc", 2, 2},
      {"\xC3\xA9t\xC3\xA9", -1, 3},
      {"\xF0\x9F\x98\x80!", -1, 2},
      {"\x80\x80", -1, 2},  // stray continuations count one each
      {"\xC3\xA9", 1, 1},   // cut inside a character
      {"ab\0cd", 5, 2},     // stops at a NUL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.expected, tavrel3Utf8CharLen(c.text, c.byteCount));
  }
}

Bytes toUtf16(const Bytes& utf8, int encoding) {
  // One input byte yields at most one two-byte unit, plus a two-byte terminator. The 0xAA fill
  // proves that the zeros checked below were written by the converter.
  Bytes out(2 * utf8.size() + 2, 0xAA);
  int n = tavrel3Utf8ToUtf16(out.data(), utf8.data(), static_cast<int>(utf8.size()), encoding);
  EXPECT_LE(n + 2, static_cast<int>(out.size()));
  EXPECT_EQ(0, out[n]);
  EXPECT_EQ(0, out[n + 1]);
  out.resize(n);
  return out;
}

Bytes toUtf8(const Bytes& utf16, int encoding) {
  // Two bytes per input byte are enough: a single unit grows from 2 bytes to at most 3 (20AC to E2
  // 82 AC), and a pair of 4 bytes stays at 4. The extra byte is the terminator.
  Bytes out(2 * utf16.size() + 1, 0xAA);
  int n = tavrel3Utf16ToUtf8(out.data(), utf16.data(), static_cast<int>(utf16.size()), encoding);
  EXPECT_LT(n, static_cast<int>(out.size()));
  EXPECT_EQ(0, out[n]);
  out.resize(n);
  return out;
}

TEST(UtfTest, ConversionsBetweenUtf8AndBothUtf16Orders) {
  struct Case {
    const char* what;
    Bytes utf8;
    Bytes le;
  };
  // The emoji shows the surrogate arithmetic: 0x1F600 - 0x10000 = 0xF600, whose upper bits 0x3D
  // give D83D and whose lower ten bits 0x200 give DE00, each stored low byte first.
  const Case cases[] = {
      {"empty", {}, {}},
      {"ascii", {'h', 'i'}, {'h', 0, 'i', 0}},
      {"latin", {0xC3, 0xA9}, {0xE9, 0x00}},
      {"euro", {0xE2, 0x82, 0xAC}, {0xAC, 0x20}},
      {"emoji", {0xF0, 0x9F, 0x98, 0x80}, {0x3D, 0xD8, 0x00, 0xDE}},
      {"max", {0xF4, 0x8F, 0xBF, 0xBF}, {0xFF, 0xDB, 0xFF, 0xDF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.le, toUtf16(c.utf8, TAVREL_UTF16LE));
    // The big-endian form is derived from the little-endian one, so this test also relies on
    // tavrel3Utf16ByteSwap.
    Bytes be = c.le;
    tavrel3Utf16ByteSwap(be.data(), static_cast<int>(be.size()));
    EXPECT_EQ(be, toUtf16(c.utf8, TAVREL_UTF16BE));
    EXPECT_EQ(c.utf8, toUtf8(c.le, TAVREL_UTF16LE));
    EXPECT_EQ(c.utf8, toUtf8(be, TAVREL_UTF16BE));
  }
}

TEST(UtfTest, MalformedInputStaysWithinTheReservedBounds) {
  struct Case {
    const char* what;
    Bytes utf8;
    Bytes le;
  };
  // DF BF BF decodes to 0x1FFFF, which becomes the pair D83F DFFF. The endless continuations all
  // belong to one character, so eight bytes shrink to a single U+FFFD.
  const Case toUtf16Cases[] = {
      {"overlong", {0xC0, 0x80}, {0xFD, 0xFF}},
      {"surrogate", {0xED, 0xA0, 0x80}, {0xFD, 0xFF}},
      {"stray continuations", {0x80, 0x80}, {0x80, 0x00, 0x80, 0x00}},
      {"lone lead bytes", {0xC3, 0xC3}, {0xFD, 0xFF, 0xFD, 0xFF}},
      // 3 bytes decoding above U+FFFF: written as a pair, 4 bytes within the 6 reserved.
      {"three bytes above BMP", {0xDF, 0xBF, 0xBF}, {0x3F, 0xD8, 0xFF, 0xDF}},
      // Beyond U+10FFFF: no character.
      {"above max", {0xF7, 0xBF, 0xBF, 0xBF}, {0xFD, 0xFF}},
      {"endless continuations", {0xF0, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}, {0xFD, 0xFF}},
  };
  for (const Case& c : toUtf16Cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.le, toUtf16(c.utf8, TAVREL_UTF16LE));
  }
  // In the high-then-ascii case the low ten bits of 'a' are used as if it were a low surrogate:
  // 0x10000 + (0x3D << 10) + 0x61 = 0x1F461.
  const Case toUtf8Cases[] = {
      // A lone surrogate at the very end must not read past it.
      {"final high surrogate", {0xEF, 0xBF, 0xBD}, {0x3D, 0xD8}},
      {"final low surrogate", {'a', 0xEF, 0xBF, 0xBD}, {'a', 0, 0x00, 0xDE}},
      // A surrogate is combined with whatever follows.
      {"high then ascii", {0xF0, 0x9F, 0x91, 0xA1}, {0x3D, 0xD8, 'a', 0}},
      {"odd final byte ignored", {'a'}, {'a', 0, 'b'}},
  };
  for (const Case& c : toUtf8Cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.utf8, toUtf8(c.le, TAVREL_UTF16LE));
  }
}

TEST(UtfTest, ByteSwapLeavesAnOddFinalByte) {
  Bytes text = {1, 2, 3, 4, 5};
  tavrel3Utf16ByteSwap(text.data(), 5);
  EXPECT_EQ((Bytes{2, 1, 4, 3, 5}), text);
}

TEST(UtfTest, ByteOrderMarksNameTheirEncoding) {
  const unsigned char le[] = {0xFF, 0xFE, 'a', 0};
  const unsigned char be[] = {0xFE, 0xFF, 0, 'a'};
  const unsigned char none[] = {'a', 0};
  EXPECT_EQ(TAVREL_UTF16LE, tavrel3Utf16BomEncoding(le, 4));
  EXPECT_EQ(TAVREL_UTF16BE, tavrel3Utf16BomEncoding(be, 4));
  EXPECT_EQ(0, tavrel3Utf16BomEncoding(none, 2));
  // A mark needs two bytes, so a single FF is not taken for one.
  EXPECT_EQ(0, tavrel3Utf16BomEncoding(le, 1));
}

TEST(UtfTest, Utf16LengthsCountUnitsAndCharacters) {
  // "a", U+1F600, "b", then the terminator.
  const unsigned char text[] = {'a', 0, 0x3D, 0xD8, 0x00, 0xDE, 'b', 0, 0, 0};
  // tavrel3Utf16Length takes a limit in bytes and returns whole units only: a limit of 5 gives 4.
  // tavrel3Utf16ByteLen instead takes a count of characters and returns the bytes they occupy.
  EXPECT_EQ(8, tavrel3Utf16Length(text, 100));
  EXPECT_EQ(4, tavrel3Utf16Length(text, 5));
  EXPECT_EQ(0, tavrel3Utf16ByteLen(text, 0));
  EXPECT_EQ(2, tavrel3Utf16ByteLen(text, 1));
  EXPECT_EQ(6, tavrel3Utf16ByteLen(text, 2));  // the pair is one character
  EXPECT_EQ(8, tavrel3Utf16ByteLen(text, 3));
  EXPECT_EQ(8, tavrel3Utf16ByteLen(text, 10));  // stops at the zero unit
}

TEST(UtfTest, AllocatingConversionsRoundTrip) {
  const unsigned char le[] = {'h', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0};
  // -1 reads up to the zero unit. The result is allocated and has to be released with tavrel3Free.
  char* utf8 = tavrel3Utf16to8(nullptr, le, -1);
  ASSERT_NE(nullptr, utf8);
  EXPECT_STREQ("h\xC3\xA9\xF0\x9F\x98\x80", utf8);
  int n = 0;
  void* back = tavrel3Utf8to16(nullptr, utf8, -1, TAVREL_UTF16LE, &n);
  ASSERT_NE(nullptr, back);
  EXPECT_EQ(8, n);
  // n leaves out the terminator, so comparing 10 bytes rather than 8 also checks the two zero
  // bytes after the text.
  EXPECT_EQ(0, std::memcmp(back, le, 10));
  tavrel3Free(back);
  tavrel3Free(utf8);
  // The count is in bytes: 4 bytes are the two units 'h' and U+00E9.
  utf8 = tavrel3Utf16to8(nullptr, le, 4);
  EXPECT_STREQ("h\xC3\xA9", utf8);
  tavrel3Free(utf8);
}

}  // namespace
