// The LIKE and GLOB pattern matcher over UTF-8 text. Pure: no allocation, no connection, no
// recursion, and at most (pattern characters) x (string characters) steps, so no pattern can
// make a match slow or deep.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>

// How one pattern function reads its pattern. A set opener or escape of 0 means none (the
// texts may hold NUL characters, so 0 is never taken for a character here).
struct CompareInfo {
  std::uint32_t matchAll;  // matches any run of characters, the empty one included
  std::uint32_t matchOne;  // matches exactly one character
  std::uint32_t matchSet;  // opens a "[...]" set; 0 for LIKE
  std::uint8_t noCase;     // 1: ASCII letters compare without case; others always exactly
};
static_assert(std::is_trivial_v<CompareInfo> && std::is_standard_layout_v<CompareInfo>);

extern const CompareInfo globInfo;      // "*", "?", "[", case-sensitive
extern const CompareInfo likeInfoNorm;  // "%", "_", no set, case-insensitive
extern const CompareInfo likeInfoAlt;   // "%", "_", no set, case-sensitive

// 1 when string matches pattern under info, else 0. escape (0: none) makes the pattern
// character after it literal. Both texts are UTF-8 and are read by their lengths.
int patternCompare(std::string_view pattern, std::string_view string, const CompareInfo* info,
                   std::uint32_t escape);
