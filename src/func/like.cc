// The LIKE and GLOB matcher. Every pattern element other than the match-all character consumes
// exactly one string character, so a search that remembers only the latest match-all (and lets
// it absorb one more character on each failure) finds a match exactly when any assignment of
// the match-all runs does; it never recurses and never revisits a (pattern, string) pair twice
// from the same match-all.
#include "func/like.h"

#include "util/utf.h"

const CompareInfo globInfo = {'*', '?', '[', 0};
const CompareInfo likeInfoNorm = {'%', '_', 0, 1};
const CompareInfo likeInfoAlt = {'%', '_', 0, 0};

namespace {
using Byte = unsigned char;
}  // namespace

// Decodes the character at *p (REQUIRES: *p < end) and moves *p past it.
static inline std::uint32_t readChar(const Byte** p, const Byte* end) {
  return tavrel3Utf8Read(*p, end, p);
}

static inline std::uint32_t foldAscii(std::uint32_t c) {
  return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

namespace {
enum class SetResult { NoMatch, Match, Unterminated };
}  // namespace

// Reads the set after its opener from *p, tests ch against it and leaves *p after the closing
// "]". A leading "^" negates; a "]" first (after any "^") is a member; "a-z" is a range, while a
// "-" first or last is a member.
static SetResult matchSet(const Byte** p, const Byte* end, std::uint32_t ch) {
  bool seen = false;
  bool invert = false;
  bool havePrior = false;
  std::uint32_t prior = 0;
  if (*p == end) return SetResult::Unterminated;
  std::uint32_t c2 = readChar(p, end);
  if (c2 == '^') {
    invert = true;
    if (*p == end) return SetResult::Unterminated;
    c2 = readChar(p, end);
  }
  if (c2 == ']') {
    if (ch == ']') seen = true;
    if (*p == end) return SetResult::Unterminated;
    c2 = readChar(p, end);
  }
  while (c2 != ']') {
    if (c2 == '-' && *p != end && **p != ']' && havePrior) {
      c2 = readChar(p, end);
      if (ch >= prior && ch <= c2) seen = true;
      havePrior = false;
    } else {
      if (ch == c2) seen = true;
      prior = c2;
      havePrior = true;
    }
    if (*p == end) return SetResult::Unterminated;
    c2 = readChar(p, end);
  }
  return seen != invert ? SetResult::Match : SetResult::NoMatch;
}

int patternCompare(std::string_view pattern, std::string_view string, const CompareInfo* info,
                   std::uint32_t escape) {
  const Byte* p = reinterpret_cast<const Byte*>(pattern.data());
  const Byte* const pEnd = p + pattern.size();
  const Byte* s = reinterpret_cast<const Byte*>(string.data());
  const Byte* const sEnd = s + string.size();
  const std::uint32_t matchAll = info->matchAll;
  const std::uint32_t matchOne = info->matchOne;
  const std::uint32_t setOpener = info->matchSet;
  const bool noCase = info->noCase != 0;
  const bool hasEscape = escape != 0;

  // The latest match-all: the pattern after it and where its run of string now ends.
  const Byte* starPattern = nullptr;
  const Byte* starString = nullptr;

  for (;;) {
    bool failed = false;
    if (p == pEnd) {
      if (s == sEnd) return 1;
      failed = true;
    } else {
      std::uint32_t c = readChar(&p, pEnd);
      if (c == matchAll) {
        // Absorb the following match-all and match-one characters. Running out of string
        // here cannot be cured by any earlier match-all taking more, so it is final.
        while (p != pEnd) {
          const Byte* q = p;
          std::uint32_t c2 = readChar(&q, pEnd);
          if (c2 == matchAll) {
            p = q;
          } else if (c2 == matchOne) {
            if (s == sEnd) return 0;
            (void)readChar(&s, sEnd);
            p = q;
          } else {
            if (hasEscape && c2 == escape && q == pEnd) return 0;  // escape with nothing after
            break;
          }
        }
        if (p == pEnd) return 1;
        starPattern = p;
        starString = s;
        continue;
      } else if (c == matchOne) {
        if (s == sEnd) {
          failed = true;
        } else {
          (void)readChar(&s, sEnd);
        }
      } else if (setOpener != 0 && c == setOpener) {
        if (s == sEnd) {
          failed = true;
        } else {
          std::uint32_t ch = readChar(&s, sEnd);
          SetResult r = matchSet(&p, pEnd, ch);
          // An unterminated set lies on every path to a match, so none exists.
          if (r == SetResult::Unterminated) return 0;
          failed = r == SetResult::NoMatch;
        }
      } else {
        bool literal = true;
        if (hasEscape && c == escape) {
          if (p == pEnd) {
            // A trailing escape outside a match-all run escapes nothing and is ignored.
            literal = false;
            if (s == sEnd) return 1;
            failed = true;
          } else {
            c = readChar(&p, pEnd);
          }
        }
        if (literal) {
          if (s == sEnd) {
            failed = true;
          } else {
            std::uint32_t c2 = readChar(&s, sEnd);
            if (noCase) {
              c = foldAscii(c);
              c2 = foldAscii(c2);
            }
            failed = c != c2;
          }
        }
      }
    }
    if (!failed) continue;
    // Let the latest match-all absorb one more string character and retry after it.
    if (starPattern == nullptr || starString == sEnd) return 0;
    (void)readChar(&starString, sEnd);
    s = starString;
    p = starPattern;
  }
}
