/*
 * Checks the printf-style formatter by comparing its output with literal expected text, then
 * checks the string accumulator beneath it and the variants bound to a connection. fmtInternal
 * formats into a fixed buffer with the internal conversions on, while mprintf goes through the
 * public entry point, where those conversions end the output. The larger groups are tables of Case
 * rows that check walks through. Results on the heap belong to the test: tavrel3Free releases
 * those made without a connection, tavrel3DbFree those made with one.
 */
#include "util/printf.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "main/connection.h"
#include "parse/parse_tree.h"
#include "os/mem.h"

namespace {

// Formats with the internal conversions into a large fixed buffer, so the result shows
// exactly what the interpreter produced.
std::string fmtInternal(const char* format, ...) {
  // Each call overwrites this buffer. The std::string returned below is a copy, so the many
  // results held in one case table stay separate.
  static char buffer[100000];
  StrAccum accum;
  tavrel3StrAccumInit(&accum, buffer, sizeof(buffer), sizeof(buffer));
  accum.heapAllowed = 0;
  va_list ap;
  va_start(ap, format);
  // The 1 turns on the internal conversions, such as %T, %S and %r.
  tavrel3VXPrintf(&accum, 1, format, ap);
  va_end(ap);
  return tavrel3StrAccumFinish(&accum);
}

// The public entry point: no internal conversions, a heap result.
std::string mprintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* z = tavrel3_vmprintf(format, ap);
  va_end(ap);
  // A std::string can't be built from a null pointer, so a missing result becomes a visible marker
  // that fails the comparison.
  if (z == nullptr) return "<null>";
  std::string s(z);
  tavrel3Free(z);
  return s;
}

struct Case {
  const char* what;
  // Filled while the table is being built, so all the formatting of a table has run before its
  // first comparison.
  std::string actual;
  std::string expected;
};

void check(const Case* cases, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(cases[i].what);
    // EXPECT rather than ASSERT, so one wrong row doesn't hide the ones after it.
    EXPECT_EQ(cases[i].expected, cases[i].actual);
  }
}
// Needs a real array: with a pointer, sizeof would give the wrong number of rows.
#define CHECK_CASES(cases) check(cases, sizeof(cases) / sizeof(cases[0]))

TEST(PrintfTest, IntegerConversionsHonourFlagsWidthAndPrecision) {
  // Where the rows differ from C: a negative precision passed through '*' counts by its size, so
  // -4 pads 7 to "0007", where C would ignore it. %ld reads a plain int. %p prints upper-case
  // digits, with a prefix only under '#'. As in C, a negative '*' width means left-justify, the
  // sign counts in a zero-padded width ("-0005" is five characters), and '#' adds no prefix to a
  // hexadecimal zero.
  const Case cases[] = {
      {"%d", fmtInternal("%d", 42), "42"},
      {"%d negative", fmtInternal("%d", -42), "-42"},
      {"%i", fmtInternal("%i", 7), "7"},
      {"%05d", fmtInternal("%05d", -5), "-0005"},
      {"%05d positive", fmtInternal("%05d", 5), "00005"},
      {"%+d", fmtInternal("%+d", 5), "+5"},
      {"% d", fmtInternal("% d", 5), " 5"},
      {"%+d negative", fmtInternal("%+d", -5), "-5"},
      {"%-4d|", fmtInternal("%-4d|", 7), "7   |"},
      {"%4d|", fmtInternal("%4d|", 7), "   7|"},
      {"%*d", fmtInternal("%*d|", 3, 7), "  7|"},
      {"%*d negative width", fmtInternal("%*d|", -3, 7), "7  |"},
      {"%.3d", fmtInternal("%.3d", 7), "007"},
      {"%.*d", fmtInternal("%.*d", 4, 7), "0007"},
      {"%.*d negative precision", fmtInternal("%.*d", -4, 7), "0007"},
      {"%#x", fmtInternal("%#x", 255), "0xff"},
      {"%#X", fmtInternal("%#X", 255), "0XFF"},
      {"%x", fmtInternal("%x", 255), "ff"},
      {"%#o", fmtInternal("%#o", 8), "010"},
      {"%o", fmtInternal("%o", 8), "10"},
      {"%#x of 0", fmtInternal("%#x", 0), "0"},
      {"%u of -1", fmtInternal("%u", -1), "4294967295"},
      {"%x of -1", fmtInternal("%x", -1), "ffffffff"},
      {"%lld max", fmtInternal("%lld", LLONG_MAX), "9223372036854775807"},
      {"%lld min", fmtInternal("%lld", LLONG_MIN), "-9223372036854775808"},
      {"%llu max", fmtInternal("%llu", ULLONG_MAX), "18446744073709551615"},
      {"%llx", fmtInternal("%llx", 0x123456789abcdefULL), "123456789abcdef"},
      {"%ld is 32-bit", fmtInternal("%ld", -3), "-3"},
      {"%d INT_MIN", fmtInternal("%d", INT_MIN), "-2147483648"},
      {"%lld zero", fmtInternal("%lld", 0LL), "0"},
      {"%05d wide neg of 4 chars", fmtInternal("%05d", -1234), "-1234"},
      {"%#10x", fmtInternal("%#10x|", 255), "      0xff|"},
      {"%p", fmtInternal("%p", reinterpret_cast<void*>(0x1234abcdULL)), "1234ABCD"},
      {"%#p", fmtInternal("%#p", reinterpret_cast<void*>(0xabcdULL)), "0xABCD"},
      {"%p keeps 64 bits", fmtInternal("%p", reinterpret_cast<void*>(0x123456789aULL)),
       "123456789A"},
  };
  CHECK_CASES(cases);
}

TEST(PrintfTest, OrdinalsTakeTheEnglishSuffix) {
  // The last digit picks the suffix unless the tens digit is 1: 101 takes "st", but 11 and 111
  // take "th". The list holds both kinds, with and without a hundreds digit.
  const int values[] = {0, 1, 2, 3, 4, 10, 11, 12, 13, 14, 21, 22, 23, 101, 111, 112, 1000};
  const char* expected[] = {"0th",  "1st",   "2nd",   "3rd",   "4th",   "10th",
                            "11th", "12th",  "13th",  "14th",  "21st",  "22nd",
                            "23rd", "101st", "111th", "112th", "1000th"};
  for (std::size_t i = 0; i < sizeof(values) / sizeof(values[0]); ++i) {
    SCOPED_TRACE(values[i]);
    EXPECT_EQ(expected[i], fmtInternal("%r", values[i]));
  }
  // The suffix counts in the width: two spaces and "3rd" make five.
  EXPECT_EQ("  3rd", fmtInternal("%5r", 3));
}

TEST(PrintfTest, FloatConversionsFollowTheEnginesRules) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Ties round away from zero: -0.125 is exact in binary and gives "-0.13", where rounding half to
  // even would give "-0.12". At most 16 significant digits are produced and zeros fill the rest,
  // so 1/3 at %.20e shows sixteen 3s and five zeros. The '!' flag keeps a digit after the point,
  // giving "1.0" instead of "1". %g turns to exponent form at 1000000, whose exponent 6 reaches
  // the default precision, and below 0.0001. Negative zero loses its sign. 9.99999951 rounds up to
  // ten, so its exponent must rise to 01.
  const Case cases[] = {
      {"%f 0.1", fmtInternal("%f", 0.1), "0.100000"},
      {"%f 0", fmtInternal("%f", 0.0), "0.000000"},
      {"%f -0", fmtInternal("%f", -0.0), "0.000000"},
      {"%.2f", fmtInternal("%.2f", 3.14159), "3.14"},
      {"%.0f", fmtInternal("%.0f", 2.5), "3"},
      {"%#.0f", fmtInternal("%#.0f", 2.0), "2."},
      {"%.3f negative rounds", fmtInternal("%.3f", -1.0625), "-1.063"},
      {"%.1f exact tie rounds away from zero", fmtInternal("%.1f", 2.75), "2.8"},
      {"%.2f exact tie rounds away from zero", fmtInternal("%.2f", -0.125), "-0.13"},
      {"%f small", fmtInternal("%f", 0.000001234), "0.000001"},
      {"%f large", fmtInternal("%f", 1e20), "100000000000000000000.000000"},
      {"%g 100000", fmtInternal("%g", 100000.0), "100000"},
      {"%g 1000000", fmtInternal("%g", 1000000.0), "1e+06"},
      {"%g 0.0001", fmtInternal("%g", 0.0001), "0.0001"},
      {"%g 0.00001", fmtInternal("%g", 0.00001), "1e-05"},
      {"%g 0", fmtInternal("%g", 0.0), "0"},
      {"%g 1.5", fmtInternal("%g", 1.5), "1.5"},
      {"%G", fmtInternal("%G", 1e-10), "1E-10"},
      {"%!.15g 1.0", fmtInternal("%!.15g", 1.0), "1.0"},
      {"%.15g 1.0", fmtInternal("%.15g", 1.0), "1"},
      {"%!.15g 0.1", fmtInternal("%!.15g", 0.1), "0.1"},
      {"%.15g 123.456", fmtInternal("%.15g", 123.456), "123.456"},
      {"%!.15g 1e100", fmtInternal("%!.15g", 1e100), "1.0e+100"},
      {"%#g", fmtInternal("%#g", 1.0), "1.00000"},
      {"%e 1e100", fmtInternal("%e", 1e100), "1.000000e+100"},
      {"%e", fmtInternal("%e", 12345.678), "1.234568e+04"},
      {"%E", fmtInternal("%E", -0.00012), "-1.200000E-04"},
      {"%.0e", fmtInternal("%.0e", 5.0), "5e+00"},
      {"%e rounds up to 10", fmtInternal("%.6e", 9.99999951), "1.000000e+01"},
      {"%e 1e-300", fmtInternal("%e", 1e-300), "1.000000e-300"},
      {"%e max", fmtInternal("%.3e", std::numeric_limits<double>::max()), "1.798e+308"},
      {"%e denormal", fmtInternal("%.2e", 4.9406564584124654e-324), "4.94e-324"},
      {"%.20f sixteen digits", fmtInternal("%.20f", 0.1), "0.10000000000000000000"},
      {"%.20e", fmtInternal("%.20e", 1.0 / 3), "3.33333333333333300000e-01"},
      {"%010.3f", fmtInternal("%010.3f", -3.5), "-00003.500"},
      {"%-10.3f|", fmtInternal("%-10.3f|", 3.5), "3.500     |"},
      {"%+f", fmtInternal("%+.1f", 2.0), "+2.0"},
      {"% f", fmtInternal("% .1f", 2.0), " 2.0"},
      {"Inf", fmtInternal("%f", inf), "Inf"},
      {"+Inf", fmtInternal("%+f", inf), "+Inf"},
      {"-Inf", fmtInternal("%f", -inf), "-Inf"},
      {"%g Inf", fmtInternal("%g", inf), "Inf"},
      {"%e -Inf", fmtInternal("%e", -inf), "-Inf"},
      {"NaN", fmtInternal("%f", nan), "NaN"},
      {"%g NaN", fmtInternal("%g", nan), "NaN"},
      {"%5g NaN", fmtInternal("%5g|", nan), "  NaN|"},
  };
  CHECK_CASES(cases);
}

TEST(PrintfTest, HugePrecisionAndWidthAreCapped) {
  // Width stops at 340 and the precision of an integer at 310, whatever the format asks for.
  EXPECT_EQ(340u, fmtInternal("%1000d", 1).size());
  EXPECT_EQ(310u, fmtInternal("%.1000d", 1).size());
  // 165 digits after the point.
  EXPECT_EQ(std::string("0.") + std::string(165, '0'), fmtInternal("%.1000f", 0.0));
  // The precision of %s isn't capped. Here the string ends first, after 500 characters; in the
  // next line the precision of 1200 cuts a longer one.
  EXPECT_EQ(500u, fmtInternal("%.1000s", std::string(500, 'a').c_str()).size());
  EXPECT_EQ(1200u, fmtInternal("%.1200s", std::string(2000, 'a').c_str()).size());
  // For %c the precision is a repeat count, under the same cap of 310 as integers.
  EXPECT_EQ(std::string(310, 'x'), fmtInternal("%.1000c", 'x'));
}

TEST(PrintfTest, WideFixedPointFloatsDoNotOverrunTheConversionBuffer) {
  // 309 digits before the point and 165 after: more than the 350-byte stack buffer.
  std::string s = fmtInternal("%.165f", 1e308);
  // 475 characters in all. The first 16 digits are the significant ones, and the other 293 before
  // the point are filled with zeros.
  ASSERT_EQ(309u + 1 + 165, s.size());
  EXPECT_EQ("1000000000000000", s.substr(0, 16));
  EXPECT_EQ(std::string(309 - 16, '0'), s.substr(16, 309 - 16));
  // About 213 characters zero-padded to 340, built on the heap as well.
  std::string w = fmtInternal("%0340.10f", -1e200);
  ASSERT_EQ(340u, w.size());
  // The sign comes first, then 340 - 213 = 127 padding zeros, of which the first 100 are checked.
  EXPECT_EQ("-" + std::string(100, '0'), w.substr(0, 101));
  // The point and ten decimals are the last 11 characters, so they start at 340 - 11 = 329.
  EXPECT_EQ(".0000000000", w.substr(329));
}

TEST(PrintfTest, StringAndCharacterConversions) {
  // An unknown letter ends the output there: "ab%ycd %d" gives "ab", and the later %d isn't
  // formatted either. A lone '%' at the end is copied as it is. A null %s prints as empty text,
  // and a precision on %c repeats the character, so 0 prints nothing.
  const Case cases[] = {
      {"%s", fmtInternal("%s", "abc"), "abc"},
      {"%s null", fmtInternal("[%s]", static_cast<const char*>(nullptr)), "[]"},
      {"%.2s", fmtInternal("%.2s", "abc"), "ab"},
      {"%5.1s|", fmtInternal("%5.1s|", "abc"), "    a|"},
      {"%-5s|", fmtInternal("%-5s|", "ab"), "ab   |"},
      {"%.10s stops at NUL", fmtInternal("%.10s|", "ab"), "ab|"},
      {"%c", fmtInternal("%c", 'x'), "x"},
      {"%.3c", fmtInternal("%.3c", 'x'), "xxx"},
      {"%.0c", fmtInternal("[%.0c]", 'x'), "[]"},
      {"%3c", fmtInternal("%3c", 'x'), "  x"},
      {"%%", fmtInternal("100%%"), "100%"},
      {"%5%", fmtInternal("%5%"), "    %"},
      {"lone % at end", fmtInternal("abc%"), "abc%"},
      {"unknown letter", fmtInternal("ab%ycd %d", 5), "ab"},
      {"plain text", fmtInternal("no conversions"), "no conversions"},
      {"empty", fmtInternal(""), ""},
  };
  CHECK_CASES(cases);
}

TEST(PrintfTest, SqlEscapesDoubleTheirQuote) {
  const char* none = nullptr;
  // %q and %Q double apostrophes and %w doubles double quotes, each leaving the other kind alone.
  // %Q also adds the outer quotes, except for null, which becomes a bare NULL so that it reads as
  // the SQL value; the other two print "(NULL)". Width applies to the finished text: 'ab' with its
  // quotes is four characters, so %6Q adds two spaces.
  const Case cases[] = {
      {"%q", fmtInternal("%q", "It's"), "It''s"},
      {"%Q", fmtInternal("%Q", "It's"), "'It''s'"},
      {"%Q null", fmtInternal("%Q", none), "NULL"},
      {"%q null", fmtInternal("%q", none), "(NULL)"},
      {"%w null", fmtInternal("%w", none), "(NULL)"},
      {"%w", fmtInternal("%w", "a\"b"), "a\"\"b"},
      {"%w keeps apostrophes", fmtInternal("%w", "a'b"), "a'b"},
      {"%q keeps double quotes", fmtInternal("%q", "a\"b"), "a\"b"},
      {"%Q empty", fmtInternal("%Q", ""), "''"},
      {"%q only quotes", fmtInternal("%q", "''"), "''''"},
      {"%.1q ignores precision", fmtInternal("%.1q", "abc"), "abc"},
      {"%6Q|", fmtInternal("%6Q|", "ab"), "  'ab'|"},
      {"%-6q|", fmtInternal("%-6q|", "ab"), "ab    |"},
  };
  CHECK_CASES(cases);
  // Longer than the conversion buffer: built on the heap.
  std::string in(1000, '\'');
  EXPECT_EQ(std::string(2000, '\''), fmtInternal("%q", in.c_str()));
  std::string mixed;
  // 600 characters with 300 apostrophes, so the result has 900 plus the two outer quotes.
  for (int i = 0; i < 300; ++i) mixed += "a'";
  std::string expected = "'";
  for (int i = 0; i < 300; ++i) expected += "a''";
  expected += "'";
  EXPECT_EQ(expected, fmtInternal("%Q", mixed.c_str()));
}

TEST(PrintfTest, CountConversionStoresTheLengthSoFar) {
  // Starts at -1 so that a stored 0 can be told from no store at all.
  int n = -1;
  EXPECT_EQ("abcdef", fmtInternal("abc%ndef", &n));
  EXPECT_EQ(3, n);
  // The width adds no padding: the output is just "x", and the count before it is 0.
  EXPECT_EQ("x", fmtInternal("%5nx", &n));
  EXPECT_EQ(0, n);
}

TEST(PrintfTest, TokenConversionAppendsTheTokensText) {
  const char* sql = "tablename extra";
  Token token{};
  token.text = reinterpret_cast<const unsigned char*>(sql);
  // Cuts the text after "tablename". A token points into the SQL and has no terminator of its own,
  // so the length alone must stop the copy.
  token.length = 9;
  EXPECT_EQ("no such table: tablename|", fmtInternal("no such table: %T|", &token));
  EXPECT_EQ("[tablename]", fmtInternal("[%20.2T]", &token));  // width and precision ignored
  EXPECT_EQ("[]", fmtInternal("[%T]", static_cast<Token*>(nullptr)));
  EXPECT_EQ("[]", fmtInternal("[%10T]", static_cast<Token*>(nullptr)));
  // A token without text appends nothing, just like a null token pointer.
  Token empty{};
  EXPECT_EQ("[]", fmtInternal("[%T]", &empty));
}

TEST(PrintfTest, SourceListConversionNamesTheItem) {
  // A FROM list of two items: main.t1 and t2.
  alignas(SrcList) unsigned char storage[sizeof(SrcList) + sizeof(SrcListItem)] = {};
  // The storage is aligned for SrcList and has room for one more item after it, because the second
  // item lies directly behind the first.
  auto* list = reinterpret_cast<SrcList*>(storage);
  list->count = 2;
  list->allocated = 2;
  char database[] = "main", first[] = "t1", second[] = "t2";
  list->items[0].database = database;
  list->items[0].name = first;
  (list->items + 1)->name = second;
  // %S takes two arguments, the list and the index of the item. The database name and a dot appear
  // only when the item has a database.
  EXPECT_EQ("no such table: main.t1", fmtInternal("no such table: %S", list, 0));
  // The width is ignored. The %d printing 5 shows that %S consumed both of its arguments and no
  // more.
  EXPECT_EQ("[t2] 5", fmtInternal("[%10S] %d", list, 1, 5));
  EXPECT_EQ("x", mprintf("x%S", list, 0));  // internal only
}

TEST(PrintfTest, InternalConversionsEndPublicFormatting) {
  Token token{};
  // The text before the conversion is kept and everything from it onward is dropped, so " b" is
  // missing.
  EXPECT_EQ("a ", mprintf("a %T b", &token));
  EXPECT_EQ("a ", mprintf("a %r b", 1));
  EXPECT_EQ("a 1 b", mprintf("a %d b", 1));
  EXPECT_EQ("'x''y'", mprintf("%Q", "x'y"));
}

TEST(PrintfTest, DynamicStringIsFreedAfterUse) {
  // Six bytes hold "hello" and its terminator. %z takes ownership of the block, so the test must
  // not free it again.
  char* z = static_cast<char*>(tavrel3Malloc(6));
  std::memcpy(z, "hello", 6);
  // Under the leak checker a missing free shows; a wrong free crashes.
  EXPECT_EQ("<hello>", fmtInternal("<%z>", z));
  EXPECT_EQ("<>", fmtInternal("<%z>", static_cast<char*>(nullptr)));
}

TEST(PrintfTest, SnprintfTruncatesAndAlwaysTerminates) {
  char buf[10];
  std::memset(buf, 'Z', sizeof(buf));
  // The buffer pointer comes back even when the size is zero or negative and nothing is written.
  EXPECT_EQ(buf, tavrel3_snprintf(0, buf, "abc"));
  EXPECT_EQ('Z', buf[0]);  // size 0: untouched
  EXPECT_EQ(buf, tavrel3_snprintf(-5, buf, "abc"));
  EXPECT_EQ('Z', buf[0]);
  tavrel3_snprintf(1, buf, "abc");
  EXPECT_STREQ("", buf);
  // The size includes the terminator, so 5 keeps four characters and puts the NUL in buf[4].
  // buf[5] must still hold its 'Z'.
  tavrel3_snprintf(5, buf, "%s", "abcdefg");
  EXPECT_STREQ("abcd", buf);
  EXPECT_EQ('Z', buf[5]);
  // An exact fit: four characters and the terminator fill the five bytes, and nothing is cut.
  tavrel3_snprintf(5, buf, "abcd");
  EXPECT_STREQ("abcd", buf);
  tavrel3_snprintf(10, buf, "%d-%d", 12, 34);
  EXPECT_STREQ("12-34", buf);
  // The full text is nine spaces and a 1. Three spaces fit before the terminator.
  tavrel3_snprintf(4, buf, "%10d", 1);
  EXPECT_STREQ("   ", buf);
  // This is a public entry point too, so %T ends the output and "b" never appears.
  tavrel3_snprintf(10, buf, "a%Tb", nullptr);
  EXPECT_STREQ("a", buf);
}

TEST(PrintfTest, HeapResultGrowsPastTheStackBuffer) {
  std::string big(5000, 'q');
  std::string s = mprintf("<%s|%s>", big.c_str(), big.c_str());
  EXPECT_EQ("<" + big + "|" + big + ">", s);
  // Many small appends.
  char base[8];
  StrAccum accum;
  // Starts in the 8-byte buffer, so the third append no longer fits and the text must move to the
  // heap. The total of 30000 bytes stays well under the limit of 1000000.
  tavrel3StrAccumInit(&accum, base, sizeof(base), 1000000);
  std::string expected;
  for (int i = 0; i < 10000; ++i) {
    tavrel3StrAccumAppend(&accum, "abc", 3);
    expected += "abc";
  }
  char* z = tavrel3StrAccumFinish(&accum);
  ASSERT_NE(nullptr, z);
  EXPECT_EQ(expected, z);
  tavrel3Free(z);
}

TEST(PrintfTest, OutputBeyondTheLimitGivesNoResult) {
  char base[16];
  StrAccum accum;
  tavrel3StrAccumInit(&accum, base, sizeof(base), 100);
  // 99 characters and the terminator reach the limit of 100 exactly, which is still allowed.
  tavrel3StrAccumAppend(&accum, std::string(99, 'a').c_str(), 99);
  EXPECT_FALSE(accum.overflowed);
  tavrel3StrAccumAppend(&accum, "b", 1);  // 101 bytes with the terminator
  EXPECT_TRUE(accum.overflowed);
  tavrel3StrAccumAppend(&accum, "c", 1);  // ignored once overflowed
  // An overflow yields null rather than cut text, so there is nothing to free.
  EXPECT_EQ(nullptr, tavrel3StrAccumFinish(&accum));

  // Initialising again clears the overflow state, so the same record can be reused.
  tavrel3StrAccumInit(&accum, base, sizeof(base), 100);
  // Length -1 means up to the NUL.
  tavrel3StrAccumAppend(&accum, "abc", -1);
  char* z = tavrel3StrAccumFinish(&accum);
  ASSERT_NE(nullptr, z);
  EXPECT_NE(base, z);  // an owned copy, not the caller's buffer
  EXPECT_STREQ("abc", z);
  tavrel3Free(z);
}

TEST(PrintfTest, ResetReleasesTheHeapBuffer) {
  char base[4];
  StrAccum accum;
  tavrel3StrAccumInit(&accum, base, sizeof(base), 1000);
  tavrel3StrAccumAppend(&accum, "abcdefgh", 8);
  // Eight characters can't fit in the four bytes of base, so the text now lies on the heap and
  // Reset has a block to release.
  EXPECT_NE(base, accum.text);
  tavrel3StrAccumReset(&accum);
  EXPECT_EQ(nullptr, accum.text);
  tavrel3StrAccumAppend(&accum, "x", 1);  // no buffer: nothing happens
  EXPECT_EQ(nullptr, tavrel3StrAccumFinish(&accum));
}

}  // namespace

namespace {

// A connection record with no lookaside, enough for the formatter's use of it.
struct BareConnection {
  // The braces matter: the tests expect allocFailed to be 0 when nothing has failed.
  Connection c{};
  BareConnection() {
    // The formatter takes its maximum result size from these limits, so they need real values
    // before the first call.
    for (int i = 0; i < TAVREL_N_LIMIT; ++i) c.limits[i] = kHardLimits[i];
  }
};

TEST(PrintfConnectionTest, ResultIsLimitedByTheConnectionsLengthLimit) {
  BareConnection bare;
  Connection* c = &bare.c;
  c->limits[TAVREL_LIMIT_LENGTH] = 11;  // ten bytes and the terminator
  // %T with a null token adds nothing, so the text is exactly ten characters. It also shows that
  // formatting for a connection accepts internal conversions.
  char* z = tavrel3MPrintf(c, "%s%T", "0123456789", nullptr);
  ASSERT_NE(nullptr, z);
  EXPECT_STREQ("0123456789", z);
  tavrel3DbFree(c, z);
  // Eleven characters and the terminator need 12 bytes, one more than the limit.
  EXPECT_EQ(nullptr, tavrel3MPrintf(c, "%s!", "0123456789"));
  EXPECT_EQ(0, c->allocFailed);  // too big is not out of memory
}

TEST(PrintfConnectionTest, SetStringAndAppendfReplaceTheOldText) {
  BareConnection bare;
  Connection* c = &bare.c;
  // SetString replaces what the slot holds, so the slot must start as null or as a string owned by
  // this connection.
  char* slot = nullptr;
  tavrel3SetString(&slot, c, "no such table: %s", "t1");
  ASSERT_NE(nullptr, slot);
  EXPECT_STREQ("no such table: t1", slot);
  // The slot's earlier string is released by the call, so a pointer to it must not be kept.
  tavrel3SetString(&slot, c, "%d%s", 2, "nd");
  EXPECT_STREQ("2nd", slot);
  // The old text may be an argument of the new one.
  slot = tavrel3MAppendf(c, slot, "%s, %r", slot, 3);
  // This works only if the new text is complete before the old one is freed, since the first %s
  // reads the old string.
  EXPECT_STREQ("2nd, 3rd", slot);
  // One free is enough: each earlier string went when its successor was stored.
  tavrel3DbFree(c, slot);
}

}  // namespace
