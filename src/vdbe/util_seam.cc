// Number parsing and formatting with the utility layer's rules (see util_seam.h).
#include "vdbe/util_seam.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "main/tavrel3.h"
#include "os/mem.h"
#include "vdbe/connection_seam.h"

// Parses reals and 64-bit integers, tests whether text is a number, and formats messages and
// reals. The parsers walk zero-terminated text with two character tests of their own, so the
// locale has no effect on which digits and spaces they accept. Messages are measured first and
// then written into memory from the connection's allocator, while reals go into a buffer the
// caller supplies.
static bool isSpace(char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); }
static bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }

int tavrel3AtoF(const char* text, double* out) {
  const char* begin = text;
  long double sign = 1.0;
  long double value = 0.0;
  int significant = 0;
  while (isSpace(*text)) ++text;
  if (*text == '-') {
    sign = -1.0;
    ++text;
  } else if (*text == '+') {
    ++text;
  }
  while (*text == '0') ++text;
  while (isDigit(*text)) {
    value = value * 10.0 + (*text - '0');
    ++text;
    ++significant;
  }
  if (*text == '.') {
    long double divisor = 1.0;
    ++text;
    // Zeros between the point and the first non-zero digit only move the divisor and use up none
    // of the 18 counted digits: "0.0012" takes the divisor to 100 here and to 10000 below, giving
    // 12 / 10000.
    if (significant == 0) {
      while (*text == '0') {
        divisor *= 10.0;
        ++text;
      }
    }
    while (isDigit(*text)) {
      if (significant < 18) {
        value = value * 10.0 + (*text - '0');
        divisor *= 10.0;
        ++significant;
      }
      ++text;
    }
    value /= divisor;
  }
  if (*text == 'e' || *text == 'E') {
    int esign = 1;
    int exponent = 0;
    long double scale = 1.0;
    ++text;
    if (*text == '-') {
      esign = -1;
      ++text;
    } else if (*text == '+') {
      ++text;
    }
    while (isDigit(*text)) {
      if (exponent < 100000) exponent = exponent * 10 + (*text - '0');
      ++text;
    }
    // Builds the power of ten in few multiplications: 87 is taken as 64 + 16 + 4 + 1 + 1 + 1.
    while (exponent >= 64) { scale *= 1e64L; exponent -= 64; }
    while (exponent >= 16) { scale *= 1e16L; exponent -= 16; }
    while (exponent >= 4) { scale *= 1e4L; exponent -= 4; }
    while (exponent >= 1) { scale *= 10.0L; exponent -= 1; }
    if (esign < 0) {
      value /= scale;
    } else {
      value *= scale;
    }
  }
  *out = static_cast<double>(sign * value);
  return static_cast<int>(text - begin);
}

int tavrel3Atoi64(const char* text, std::int64_t* out) {
  bool negative = false;
  while (isSpace(*text)) ++text;
  if (*text == '-') {
    negative = true;
    ++text;
  } else if (*text == '+') {
    ++text;
  }
  // Remembers where leading zeros began, so that "0" counts as a number although no digit is left
  // after them, while an empty text or a lone sign does not.
  const char* zeros = text;
  while (*text == '0') ++text;
  std::uint64_t value = 0;
  int digits = 0;
  for (; isDigit(text[digits]); ++digits) value = value * 10 + (text[digits] - '0');
  *out = negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
  if (text[digits] != 0 || (digits == 0 && zeros == text) || digits > 19) return 0;
  if (digits < 19) return 1;
  // Digit strings of equal length compare as numbers: first 18 digits, then the last one against
  // 8. 9223372036854775808 itself fits only with a minus sign.
  int cmp = std::memcmp(text, "922337203685477580", 18);
  if (cmp == 0) cmp = text[18] - '8';
  return cmp < 0 || (cmp == 0 && negative);
}

int tavrel3IsNumber(const char* text, int* isReal, std::uint8_t encoding) {
  int step = 1;
  if (encoding != TAVREL_UTF8) {
    step = 2;
    if (encoding == TAVREL_UTF16BE) ++text;
  }
  if (*text == '-' || *text == '+') text += step;
  if (!isDigit(*text)) return 0;
  text += step;
  if (isReal != nullptr) *isReal = 0;
  while (isDigit(*text)) text += step;
  if (*text == '.') {
    text += step;
    // A point needs a digit after it, so "5." is refused.
    if (!isDigit(*text)) return 0;
    while (isDigit(*text)) text += step;
    if (isReal != nullptr) *isReal = 1;
  }
  if (*text == 'e' || *text == 'E') {
    text += step;
    if (*text == '+' || *text == '-') text += step;
    if (!isDigit(*text)) return 0;
    while (isDigit(*text)) text += step;
    if (isReal != nullptr) *isReal = 1;
  }
  return *text == 0;
}

char* tavrel3VMPrintf(Connection* c, const char* format, va_list ap) {
  va_list copy;
  // Measuring consumes an argument list, so it runs on a copy and leaves ap for the second pass.
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) return nullptr;
  auto* text = static_cast<char*>(tavrel3DbMallocRaw(c, n + 1));
  if (text == nullptr) return nullptr;
  std::vsnprintf(text, static_cast<std::size_t>(n) + 1, format, ap);
  return text;
}

char* tavrel3MPrintf(Connection* c, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* text = tavrel3VMPrintf(c, format, ap);
  va_end(ap);
  return text;
}

void tavrel3RenderReal(double value, char* buffer) {
  if (std::isnan(value)) {
    std::strcpy(buffer, "NaN");
    return;
  }
  if (std::isinf(value)) {
    std::strcpy(buffer, value < 0 ? "-Inf" : "Inf");
    return;
  }
  int n = std::snprintf(buffer, 32, "%.15g", value);
  // The alternate form keeps a point: "1.0" not "1", and "1.0e+20" not "1e+20".
  if (std::strpbrk(buffer, ".") != nullptr) return;
  char* e = std::strchr(buffer, 'e');
  if (e == nullptr) {
    if (n + 2 < 32) std::strcpy(buffer + n, ".0");
    return;
  }
  char tail[32];
  // The exponent is saved first because ".0" is written over it: "1e+20" becomes "1.0" and then
  // "1.0e+20".
  std::strcpy(tail, e);
  std::strcpy(e, ".0");
  std::strcat(buffer, tail);
}
