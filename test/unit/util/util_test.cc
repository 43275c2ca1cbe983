/*
 * Checks the text-to-number parsers, the ASCII case and character-class helpers, and the small
 * routines for quotes, hex digits and string lengths. Most tests walk a table of texts with the
 * expected return value and output, and preset the output so that a value left unwritten shows up.
 * The parsers differ on purpose in what they accept, and the tables pin those differences:
 * tavrel3Atoi64 wants nothing after the digits, tavrel3GetInt32 and tavrel3AtoF read a prefix, and
 * tavrel3IsNumber judges the whole text without converting it.
 */
#include "util/util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "main/connection.h"
#include "main/tavrel3.h"
#include "os/mem.h"

namespace {

TEST(Atoi64Test, BoundaryTexts) {
  struct Case {
    const char* text;
    // 1 when the whole text is an integer within 64 bits, 0 for a range overflow as well as for
    // bad syntax.
    int fits;
    std::int64_t value;  // checked when fits
  };
  // Leading spaces and zeros do not count towards the length, so a long run of zeros before
  // INT64_MAX still fits. The negative side reaches one further than the positive:
  // 9223372036854775808 fits only with a minus sign.
  const Case cases[] = {
      {"9223372036854775807", 1, INT64_MAX},
      {"9223372036854775808", 0, 0},
      {"-9223372036854775808", 1, INT64_MIN},
      {"-9223372036854775809", 0, 0},
      {"9999999999999999999", 0, 0},
      {"10000000000000000000", 0, 0},
      {"+9223372036854775807", 1, INT64_MAX},
      {"000000000000000000000009223372036854775807", 1, INT64_MAX},
      {"1000000000000000000", 1, 1000000000000000000LL},
      {"922337203685477580", 1, 922337203685477580LL},
      {" 00012", 1, 12},
      {"\t\n\v\f\r 7", 1, 7},
      {"12x", 0, 0},
      {"12 ", 0, 0},  // nothing may follow the digits
      {"1.0", 0, 0},
      {"1e3", 0, 0},
      {"", 0, 0},
      {"   ", 0, 0},
      {"0", 1, 0},
      {"-0", 1, 0},
      {"000", 1, 0},
      {"-", 0, 0},
      {"+", 0, 0},
      {"- 1", 0, 0},
      {"-42", 1, -42},
      {"0x10", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::int64_t v = 12345;
    // The text is passed both as a plain pointer and as a view, and the two readings must agree.
    EXPECT_EQ(c.fits, tavrel3Atoi64(c.text, &v));
    if (c.fits) EXPECT_EQ(c.value, v);
    std::int64_t w = 54321;
    EXPECT_EQ(c.fits, tavrel3Atoi64(std::string_view(c.text), &w));
    if (c.fits) EXPECT_EQ(c.value, w);
  }
}

TEST(Atoi64Test, DigitsBeyondTheRangeSaturateTheValue) {
  // The text does not fit, but the reading (CAST, the integer accessors) is the nearest end of
  // the range, never a wrapped value.
  struct Case {
    const char* text;
    std::int64_t value;
  };
  const Case cases[] = {
      {"9223372036854775808", INT64_MAX},
      {"9223372036854775809", INT64_MAX},
      {"18446744073709551616", INT64_MAX},  // 2^64 would wrap to 0
      {"18446744073709551617", INT64_MAX},  // and this to 1
      {"99999999999999999999999999", INT64_MAX},
      {"-9223372036854775809", INT64_MIN},
      {"-18446744073709551615", INT64_MIN},  // would wrap to 1
      {"-99999999999999999999", INT64_MIN},
      {"99999999999999999999x", INT64_MAX},  // a prefix reading saturates too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting from 0, which no row expects, shows that the value is written even though the call
    // returns 0.
    std::int64_t v = 0;
    EXPECT_EQ(0, tavrel3Atoi64(c.text, &v));
    EXPECT_EQ(c.value, v);
    std::int64_t w = 0;
    EXPECT_EQ(0, tavrel3Atoi64(std::string_view(c.text), &w));
    EXPECT_EQ(c.value, w);
  }
}

TEST(Atoi64Test, ViewsEndAtTheirLengthOrAtANul) {
  std::int64_t v = 0;
  // Digits of a token inside longer text.
  EXPECT_EQ(1, tavrel3Atoi64(std::string_view("123)", 3), &v));
  EXPECT_EQ(123, v);
  // A NUL inside the view ends the number as the terminator would, so 45 is a complete text here;
  // the closing parenthesis included below is trailing text and makes the result 0.
  EXPECT_EQ(1, tavrel3Atoi64(std::string_view("45\0zz", 5), &v));
  EXPECT_EQ(45, v);
  EXPECT_EQ(0, tavrel3Atoi64(std::string_view("123)", 4), &v));
}

TEST(GetInt32Test, BoundaryTexts) {
  struct Case {
    const char* text;
    int ok;
    int value;
  };
  // Unlike tavrel3Atoi64, trailing text is accepted ("12abc" is 12), and a text without digits
  // succeeds with 0. 4294967296 is 2^32, which would wrap to 0 if the range check came after
  // narrowing to 32 bits.
  const Case cases[] = {
      {"2147483647", 1, 2147483647},
      {"2147483648", 0, 0},
      {"-2147483648", 1, INT32_MIN},
      {"-2147483649", 0, 0},
      {"12abc", 1, 12},
      {"00000000000000001", 1, 1},
      {"+5", 1, 5},
      {"99999999999", 0, 0},
      {"4294967296", 0, 0},
      {"0", 1, 0},
      {" 1", 1, 0},  // no leading spaces: no digits read, the value is 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int v = 777;
    EXPECT_EQ(c.ok, tavrel3GetInt32(c.text, &v));
    if (c.ok) EXPECT_EQ(c.value, v);
  }
}

TEST(AtoFTest, ConsumedBytesAndValues) {
  struct Case {
    const char* text;
    // Length of the prefix that was read, counting leading spaces and the sign: "  -1.5e3xyz" has
    // 2 spaces and 6 characters of number, so 8.
    int consumed;
    double value;
  };
  // An 'e' without digits is consumed but has no effect, so "1e" gives 2 and 1.0. A lone point
  // counts as nothing read, while the sign before it still counts: "." gives 0 and "-." gives 1.
  const Case cases[] = {
      {"  -1.5e3xyz", 8, -1500.0},
      {".5", 2, 0.5},
      {"1e", 2, 1.0},
      {"1.", 2, 1.0},
      {"1.e2", 4, 100.0},
      {"-.25", 4, -0.25},
      {"+3", 2, 3.0},
      {"0", 1, 0.0},
      {"000.000", 7, 0.0},
      {"1e+2", 4, 100.0},
      {"1E-2", 4, 0.01},
      {"2.5e-1x", 6, 0.25},
      {"123abc", 3, 123.0},
      {"abc", 0, 0.0},
      {"  -abc", 3, 0.0},  // the spaces and the sign
      {".", 0, 0.0},
      {"-.", 1, 0.0},
      {"", 0, 0.0},
      {"e5", 0, 0.0},
      {"1e308", 5, 1e308},
      {"1.7976931348623157e308", 22, 1.7976931348623157e308},
      {"4.9406564584124654e-324", 23, 4.9406564584124654e-324},
      {"0.1", 3, 0.1},
      {"3.14159265358979", 16, 3.14159265358979},
      {"123456789012345678", 18, 123456789012345678.0},
      {"9223372036854775807", 19, 9223372036854775807.0},
      {"1e-400", 6, 0.0},
      {"0e99999999999", 13, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    double v = -999.0;
    EXPECT_EQ(c.consumed, tavrel3AtoF(c.text, &v));
    // An exact comparison: the parser has to reach the same double as the compiler does for the
    // literal, 0.1 and the extremes of the range included.
    EXPECT_EQ(c.value, v);
  }
  double v = 0;
  // Too large a value becomes infinity with the sign kept. The twelve-digit exponent must not wrap
  // around into a small one; with a zero mantissa, as in the table above, the result stays 0.
  EXPECT_EQ(5, tavrel3AtoF("1e999", &v));
  EXPECT_TRUE(std::isinf(v) && v > 0);
  EXPECT_EQ(6, tavrel3AtoF("-1e999", &v));
  EXPECT_TRUE(std::isinf(v) && v < 0);
  EXPECT_EQ(14, tavrel3AtoF("1e999999999999", &v));
  EXPECT_TRUE(std::isinf(v));
}

TEST(AtoFTest, KeepsEighteenSignificantDigitsAfterThePoint) {
  double v = 0;
  EXPECT_EQ(26, tavrel3AtoF("0.000123456789012345678901", &v));
  // Three zeros after the point and 18 kept digits make 21 decimal places, hence the division by
  // 1e21. The final 901 is dropped, though it is counted among the 26 bytes.
  EXPECT_EQ(static_cast<double>(123456789012345678.0L / 1e21L), v);
  EXPECT_NEAR(0.000123456789012345678, v, 1e-19);
  // Later digits are read but do not count.
  EXPECT_EQ(tavrel3AtoF("1.23456789012345678", &v), 19);
  double w = 0;
  tavrel3AtoF("1.234567890123456789999", &w);
  // Both texts share their first 18 digits, so the trailing 9999 must not even round the value up.
  EXPECT_EQ(v, w);
}

TEST(IsNumberTest, WholeTextMustBeANumber) {
  struct Case {
    const char* text;
    int number;
    // Tells a real from an integer by its form; checked only when the text is a number.
    int isReal;
  };
  // Stricter than tavrel3AtoF: "1.", ".5", "1e" and surrounding spaces are refused. Twenty digits
  // still count as an integer, although they do not fit in 64 bits.
  const Case cases[] = {
      {"12", 1, 0},  {"-1.5E+10", 1, 1}, {"+7", 1, 0},    {"1.5", 1, 1},
      {"1e5", 1, 1}, {"1E-5", 1, 1},     {"0", 1, 0},     {"1.", 0, 0},
      {"1e", 0, 0},  {" 1", 0, 0},       {"1 ", 0, 0},    {"+", 0, 0},
      {"", 0, 0},    {".5", 0, 0},       {"1.5.5", 0, 0}, {"1e+", 0, 0},
      {"--1", 0, 0}, {"0x10", 0, 0},     {"1e5x", 0, 0},  {"12345678901234567890", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int isReal = -1;
    EXPECT_EQ(c.number, tavrel3IsNumber(c.text, &isReal, TAVREL_UTF8));
    if (c.number) EXPECT_EQ(c.isReal, isReal);
    // The same text as UTF-16 in both orders.
    std::string le, be;
    for (const char* p = c.text; *p; ++p) {
      le += *p;
      le += '\0';
      be += '\0';
      be += *p;
    }
    EXPECT_EQ(c.number, tavrel3IsNumber(std::string_view(le), &isReal, TAVREL_UTF16LE));
    EXPECT_EQ(c.number, tavrel3IsNumber(std::string_view(be), &isReal, TAVREL_UTF16BE));
    // c_str() ends in a single NUL byte, but the pointer form needs a whole zero unit to find the
    // end of UTF-16 text.
    le += std::string(2, '\0');
    EXPECT_EQ(c.number, tavrel3IsNumber(le.c_str(), &isReal, TAVREL_UTF16LE));
  }
}

TEST(IsNumberTest, Utf16CharactersBeyondAsciiAreNoDigits) {
  // U+0131 and U+0231 have the low byte of '1'.
  const char le[] = {'1', 0x01};
  const char be[] = {0x02, '1'};
  // Testing only the low byte would take these for digits. isReal may be null when the caller does
  // not need it.
  EXPECT_EQ(0, tavrel3IsNumber(std::string_view(le, 2), nullptr, TAVREL_UTF16LE));
  EXPECT_EQ(0, tavrel3IsNumber(std::string_view(be, 2), nullptr, TAVREL_UTF16BE));
}

TEST(CaseTest, FoldingAndComparisonAreAsciiOnly) {
  for (int c = 0; c < 256; ++c) {
    int expected = (c >= 'A' && c <= 'Z') ? c + 32 : c;
    ASSERT_EQ(expected, tavrel3UpperToLower[c]) << c;
  }
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  // '[' and '{' lie 32 apart just as 'A' and 'a' do, so folding by arithmetic without a check for
  // letters would make them equal.
  const Case cases[] = {
      {"abc", "ABC", 0},   {"ABC", "abd", -1}, {"abc", "ab", 1},
      {"", "", 0},         {"a", "", 1},       {"\xC3\x89", "\xC3\xA9", -1},  // no folding
      {"Main", "MAIN", 0}, {"[", "{", -1},     {"_", "a", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    int r = tavrel3StrICmp(c.a, c.b);
    EXPECT_EQ(c.sign, (r > 0) - (r < 0));
  }
  // The result is the difference of the first folded bytes that differ, not merely a sign.
  EXPECT_EQ('c' - 'd', tavrel3StrICmp("ABC", "abd"));
  EXPECT_EQ(0, tavrel3StrNICmp("abcX", "ABCy", 3));
  // The fourth character decides: 'x' sorts before 'y', so the result is negative. A count beyond
  // both texts, as on the next line, stops at their NUL.
  EXPECT_GT(0, tavrel3StrNICmp("abcX", "ABCy", 4));
  EXPECT_EQ(0, tavrel3StrNICmp("ab", "AB", 10));
  EXPECT_EQ(0, tavrel3StrNICmp("x", "y", 0));
  EXPECT_EQ(0, tavrel3StrICmp(nullptr, nullptr));
  // Null equals null and sorts before any text.
  EXPECT_GT(0, tavrel3StrICmp(nullptr, "a"));
}

TEST(CaseTest, CharacterClasses) {
  for (int c = 0; c < 256; ++c) {
    SCOPED_TRACE(c);
    // The expected side is a bool, so the classifiers must return exactly 0 or 1, not just some
    // nonzero value.
    EXPECT_EQ((c >= 9 && c <= 13) || c == 32, tavrel3Isspace(c));
    EXPECT_EQ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'), tavrel3Isalpha(c));
    EXPECT_EQ(c >= '0' && c <= '9', tavrel3Isdigit(c));
    EXPECT_EQ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'),
              tavrel3Isxdigit(c));
  }
}

TEST(DequoteTest, QuotesAreRemovedInPlace) {
  struct Case {
    const char* in;
    const char* out;
    // Length after the quotes are removed, or -1 when the text does not begin with a quote and is
    // left alone.
    int length;
  };
  // '[' is closed by ']', the other quotes by themselves, and a doubled closing quote stands for
  // one: "[a]]b]" becomes "a]b". Without a closing quote the text runs to its end.
  const Case cases[] = {
      {"[a]]b]", "a]b", 3}, {"'it''s'", "it's", 4}, {"\"ab", "ab", 2}, {"\"a\"\"b\"", "a\"b", 3},
      {"`x`", "x", 1},      {"'a'b'", "a", 1},  // the first single closing quote ends the text
      {"''", "", 0},        {"'", "", 0},           {"[[x]", "[x", 2}, {"plain", "plain", -1},
      {"", "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The routine writes into its argument, so it needs a modifiable copy of the literal.
    std::string buf(c.in);
    EXPECT_EQ(c.length, tavrel3Dequote(buf.data()));
    EXPECT_STREQ(c.out, buf.c_str());
  }
}

TEST(HexToBlobTest, PairsOfDigitsBecomeBytes) {
  // The count of 6 keeps the 'Z' out. The three bytes are followed by a zero byte, and the caller
  // frees the block.
  auto* blob = static_cast<unsigned char*>(tavrel3HexToBlob(nullptr, "00fFa5Z", 6));
  ASSERT_NE(nullptr, blob);
  EXPECT_EQ(0x00, blob[0]);
  EXPECT_EQ(0xff, blob[1]);
  EXPECT_EQ(0xa5, blob[2]);
  EXPECT_EQ(0, blob[3]);
  tavrel3Free(blob);
  blob = static_cast<unsigned char*>(tavrel3HexToBlob(nullptr, "abc", 3));  // odd digit ignored
  ASSERT_NE(nullptr, blob);
  EXPECT_EQ(0xab, blob[0]);
  EXPECT_EQ(0, blob[1]);
  tavrel3Free(blob);
}

TEST(StrlenTest, LengthsAreMaskedOrCapped) {
  EXPECT_EQ(0, tavrel3Strlen30(nullptr));
  EXPECT_EQ(5, tavrel3Strlen30("hello"));
  Connection c{};
  // The connection's length limit caps the result, so "hello" counts as 3; without a connection
  // there is no cap.
  c.limits[TAVREL_LIMIT_LENGTH] = 3;
  EXPECT_EQ(3, tavrel3Strlen(&c, "hello"));
  EXPECT_EQ(2, tavrel3Strlen(&c, "hi"));
  EXPECT_EQ(5, tavrel3Strlen(nullptr, "hello"));
}

}  // namespace
