/*
 * Checks patternCompare with tables of pattern, string and expected result, under the case-folding
 * and case-sensitive LIKE settings and the GLOB settings. Each table goes through one loop that
 * names the failing pair. A second, recursive matcher then gets the same random pattern, string,
 * settings and escape as patternCompare, and both must return the same 0 or 1. The last test uses
 * inputs far too large for that recursion.
 */
#include "func/like.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

struct Case {
  const char* pattern;
  const char* string;
  int expected;
};

// The escape is a whole character code, with 0 meaning none. Patterns and strings arrive as C
// strings and end at their first NUL, so inputs with a NUL inside have to call patternCompare
// directly.
void runCases(const Case* cases, size_t n, const CompareInfo* info, std::uint32_t escape) {
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(std::string("pattern '") + cases[i].pattern + "' string '" + cases[i].string +
                 "'");
    EXPECT_EQ(cases[i].expected, patternCompare(cases[i].pattern, cases[i].string, info, escape));
  }
}

TEST(LikeTest, LikeWildcardsAndAsciiCaseFolding) {
  const Case cases[] = {
      {"", "", 1},
      {"", "a", 0},
      {"a", "", 0},
      {"abc", "abc", 1},
      {"abc", "ABC", 1},
      {"A_c", "abc", 1},
      {"a_c", "ac", 0},
      {"a_c", "abbc", 0},
      {"%", "", 1},
      {"%", "anything", 1},
      {"%%", "", 1},
      {"a%", "a", 1},
      {"a%", "ba", 0},
      {"%a", "bba", 1},
      {"%a", "bab", 0},
      {"%b%", "abc", 1},
      {"%B%", "abc", 1},
      {"%_", "", 0},
      {"%_", "x", 1},
      {"_%_", "x", 0},
      {"_%_", "xy", 1},
      {"%_%_%", "x", 0},
      {"a%b%c", "a-b-c", 1},
      {"a%b%c", "a-c-b", 0},
      {"%aab", "aaab", 1},
      {"%ab%ab", "abab", 1},
      {"%ab%ab", "aba", 0},
      {"[a]", "[a]", 1},  // no sets in LIKE
      {"*", "x", 0},      // nor GLOB's wildcards
      // Only ASCII letters fold: the Latin-1 capitals stay distinct from their small forms.
      {"\xC3\xA9", "\xC3\x89", 0},
      {"\xC3\xA9", "\xC3\xA9", 1},
      {"_", "\xC3\xA9", 1},  // one character, two bytes
      {"__", "\xC3\xA9", 0},
      {"%\xE2\x82\xAC", "price \xE2\x82\xAC", 1},
      {"_\xF0\x9F\x98\x80_", "a\xF0\x9F\x98\x80z", 1},
  };
  runCases(cases, std::size(cases), &likeInfoNorm, 0);
}

TEST(LikeTest, CaseSensitiveLike) {
  const Case cases[] = {
      {"abc", "abc", 1}, {"abc", "ABC", 0}, {"A_c", "abc", 0}, {"%B%", "abc", 0}, {"%b%", "abc", 1},
  };
  runCases(cases, std::size(cases), &likeInfoAlt, 0);
}

TEST(LikeTest, EscapeMakesTheNextCharacterLiteral) {
  const Case cases[] = {
      {"100\\%", "100%", 1}, {"100\\%", "1000", 0}, {"a\\_c", "a_c", 1}, {"a\\_c", "abc", 0},
      {"a\\\\b", "a\\b", 1}, {"%\\%", "50%", 1},    {"%\\%", "50", 0},   {"%\\%%", "a%b", 1},
      {"%\\", "x", 0},                           // escape with nothing after it, behind a match-all
      {"%\\", "", 0},        {"ab\\", "ab", 1},  // a trailing escape elsewhere is ignored
      {"ab\\", "abc", 0},    {"\\a", "A", 1},    // an escaped letter still folds
  };
  runCases(cases, std::size(cases), &likeInfoNorm, '\\');
}

TEST(LikeTest, WildcardTakesPrecedenceOverAnEscapeOfTheSameCharacter) {
  // With ESCAPE '%' the percent sign is still the match-all character.
  const Case cases[] = {{"a%%", "abc", 1}, {"a%", "a%", 1}, {"a%", "ab", 1}};
  // The last row decides the matter: as an escape with nothing after it the percent sign would be
  // ignored, and "a" alone does not match "ab".
  runCases(cases, std::size(cases), &likeInfoNorm, '%');
}

TEST(LikeTest, MultibyteEscape) {
  const Case cases[] = {{"\xC3\xA9%", "%", 1}, {"\xC3\xA9%", "x", 0}, {"a\xC3\xA9_", "a_", 1}};
  // 0xE9 is the code point whose UTF-8 form is the two bytes C3 A9, so the pattern has to be
  // decoded before it is compared with the escape.
  runCases(cases, std::size(cases), &likeInfoNorm, 0xE9);
}

TEST(GlobTest, WildcardsAreCaseSensitive) {
  const Case cases[] = {
      {"A_c", "abc", 0}, {"a?c", "abc", 1}, {"a?c", "aBc", 1}, {"abc", "ABC", 0},
      {"*", "", 1},      {"*c", "abc", 1},  {"*C", "abc", 0},  {"a*", "b", 0},
      {"?", "", 0},      {"%", "%", 1},     {"%", "x", 0},     {"*?*?", "a", 0},
  };
  runCases(cases, std::size(cases), &globInfo, 0);
}

TEST(GlobTest, CharacterSets) {
  const Case cases[] = {
      {"[a-c]*", "banana", 1},
      {"[a-c]*", "danger", 0},
      {"[abc]", "b", 1},
      {"[abc]", "d", 0},
      {"[abc]", "", 0},
      {"[^abc]", "d", 1},
      {"[^abc]", "a", 0},
      {"[]]", "]", 1},
      {"[]a]", "a", 1},
      {"[^]]", "]", 0},
      {"[^]]", "x", 1},
      {"[-a]", "-", 1},
      {"[a-]", "-", 1},
      {"[a-]", "b", 0},
      {"[]-a]", "-", 1},  // the leading "]" starts no range
      {"[a-c-e]", "d", 0},
      {"[a-c-e]", "-", 1},
      {"[a-c-e]", "e", 1},
      {"[z-a]", "m", 0},  // an empty range
      {"[abc", "a", 0},   // unterminated
      {"*[abc", "xa", 0},
      {"[", "", 0},
      {"[^", "x", 0},
      {"x[]", "x]", 0},
      {"*[0-9]", "abc7", 1},
      {"*[0-9]x", "a1b2x", 1},
      {"*[0-9]x", "a1b2y", 0},
      {"[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", 1},
      {"[\xC3\xA0-\xC3\xBF]", "e", 0},
      {"[a\xE2\x82\xAC]", "\xE2\x82\xAC", 1},
  };
  runCases(cases, std::size(cases), &globInfo, 0);
}

TEST(LikeTest, EmbeddedNulIsAnOrdinaryCharacter) {
  using namespace std::string_literals;
  // The s suffix keeps the full length: "a\0b"s has three characters, where a plain C string would
  // end after "a".
  EXPECT_EQ(1, patternCompare("a\0b"s, "a\0b"s, &likeInfoNorm, 0));
  EXPECT_EQ(0, patternCompare("a\0b"s, "a\0c"s, &likeInfoNorm, 0));
  EXPECT_EQ(1, patternCompare("a_b"s, "a\0b"s, &likeInfoNorm, 0));
  EXPECT_EQ(0, patternCompare("a"s, "a\0"s, &likeInfoNorm, 0));
  EXPECT_EQ(1, patternCompare("[\0]"s, "\0"s, &globInfo, 0));
}

// A straightforward exhaustive backtracking matcher written from the matching rules, used to
// check the linear-memory matcher on random patterns. ASCII only, NUL-terminated.
int referenceCompare(const char* p, const char* s, const CompareInfo* info, char esc) {
  bool prevEscape = false;
  char c;
  while ((c = *p++) != 0) {
    if (!prevEscape && c == static_cast<char>(info->matchAll)) {
      // Takes in the whole run of wildcards; each match-one uses up one character of the string,
      // so "%_" fails on "" but matches "x".
      while ((c = *p++) == static_cast<char>(info->matchAll) ||
             c == static_cast<char>(info->matchOne)) {
        if (c == static_cast<char>(info->matchOne) && *s++ == 0) return 0;
      }
      if (c == 0) return 1;
      if (esc != 0 && c == esc) {
        // The escaped character becomes the literal to search for below. With nothing after the
        // escape the match fails, as for "%\" against "x".
        c = *p++;
        if (c == 0) return 0;
      } else if (info->matchSet != 0 && c == static_cast<char>(info->matchSet)) {
        while (*s && referenceCompare(p - 1, s, info, esc) == 0) ++s;
        // p - 1 points back at the "[", so each try parsed the set afresh. The loop stops either
        // where the rest matched or at the end of the string, and only the first is a match.
        return *s != 0;
      }
      char fc = info->noCase ? static_cast<char>(tolower(c)) : c;
      for (; *s; ++s) {
        char c2 = info->noCase ? static_cast<char>(tolower(*s)) : *s;
        if (c2 == fc && referenceCompare(p, s + 1, info, esc)) return 1;
      }
      return 0;
    } else if (!prevEscape && c == static_cast<char>(info->matchOne)) {
      if (*s++ == 0) return 0;
    } else if (info->matchSet != 0 && c == static_cast<char>(info->matchSet)) {
      char ch = *s++;
      if (ch == 0) return 0;
      bool seen = false, invert = false;
      char prior = 0;
      char c2 = *p++;
      if (c2 == '^') {
        invert = true;
        c2 = *p++;
      }
      // A "]" right after "[" or "[^" is a member, not the end. prior stays 0, so it cannot start
      // a range either.
      if (c2 == ']') {
        if (ch == ']') seen = true;
        c2 = *p++;
      }
      while (c2 && c2 != ']') {
        // The "-" makes a range only between a preceding member and a following character. In
        // "[a-c-e]" the range a-c sets prior back to 0, so the second "-" is a plain member and
        // "d" is not in the set.
        if (c2 == '-' && p[0] != ']' && p[0] != 0 && prior > 0) {
          c2 = *p++;
          if (ch >= prior && ch <= c2) seen = true;
          prior = 0;
        } else {
          if (ch == c2) seen = true;
          prior = c2;
        }
        c2 = *p++;
      }
      // Rejects an unterminated set, a plain set without a hit (both false) and an inverted set
      // with one (both true).
      if (c2 == 0 || seen == invert) return 0;
    } else if (esc != 0 && c == esc && !prevEscape) {
      prevEscape = true;
    } else {
      // At the end of the string c2 is 0 while c is not, so the comparison fails before s is read
      // past its terminator.
      char c2 = *s++;
      if (info->noCase) {
        c = static_cast<char>(tolower(c));
        c2 = static_cast<char>(tolower(c2));
      }
      if (c != c2) return 0;
      prevEscape = false;
    }
  }
  // An escape at the very end of the pattern only set the flag, so "ab\" still matches "ab".
  return *s == 0;
}

TEST(LikeTest, AgreesWithExhaustiveBacktrackingOnRandomPatterns) {
  std::mt19937 rng(12345);
  struct Setup {
    const CompareInfo* info;
    char esc;
    const char* patternAlphabet;
    const char* stringAlphabet;
  };
  const Setup setups[] = {
      {&likeInfoNorm, 0, "%_abA", "abAB"},
      {&likeInfoNorm, '\\', "%_ab\\", "ab%_\\"},
      {&likeInfoAlt, 'x', "%_abx", "abAx%"},
      {&globInfo, 0, "*?ab[]^-", "ab]-^"},
  };
  for (const Setup& setup : setups) {
    std::string pa = setup.patternAlphabet, sa = setup.stringAlphabet;
    for (int i = 0; i < 20000; ++i) {
      std::string pattern, string;
      // Lengths 0 to 7 over small alphabets include empty inputs and keep the recursion cheap.
      int pn = rng() % 8, sn = rng() % 8;
      for (int k = 0; k < pn; ++k) pattern += pa[rng() % pa.size()];
      for (int k = 0; k < sn; ++k) string += sa[rng() % sa.size()];
      int expected = referenceCompare(pattern.c_str(), string.c_str(), setup.info, setup.esc);
      ASSERT_EQ(expected,
                patternCompare(pattern, string, setup.info, static_cast<unsigned char>(setup.esc)))
          << "pattern '" << pattern << "' string '" << string << "'";
    }
  }
}

TEST(LikeTest, ManyWildcardsStayCheap) {
  // An exhaustive matcher needs time exponential in the number of match-all runs here.
  std::string pattern, string(20000, 'a');
  // The 2000 "%a" pairs can be spread over 20000 letters in a vast number of ways, and the final
  // "%b" fails for all of them until a "b" is appended.
  for (int i = 0; i < 2000; ++i) pattern += "%a";
  pattern += "%b";
  EXPECT_EQ(0, patternCompare(pattern, string, &likeInfoNorm, 0));
  string += 'b';
  EXPECT_EQ(1, patternCompare(pattern, string, &likeInfoNorm, 0));
  std::string glob;
  for (int i = 0; i < 2000; ++i) glob += "*[a]";
  glob += "*b";
  EXPECT_EQ(1, patternCompare(glob, string, &globInfo, 0));
}

}  // namespace
