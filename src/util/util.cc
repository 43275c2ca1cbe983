// Case folding, character classes, comparison, lengths, dequoting and the number parsers. The
// parsers read through a bounded cursor, so a view without a terminator is never overrun and a
// NUL inside it ends the text exactly as the terminator of a C string does.
#include "util/util.h"

#include <cstring>

#include "main/connection.h"
#include "main/tavrel3.h"
#include "os/mem.h"

const unsigned char tavrel3UpperToLower[256] = {
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f,
    0x40, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e, 0x6f,
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f,
    0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e, 0x6f,
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x7b, 0x7c, 0x7d, 0x7e, 0x7f,
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x8b, 0x8c, 0x8d, 0x8e, 0x8f,
    0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0x9b, 0x9c, 0x9d, 0x9e, 0x9f,
    0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf,
    0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf,
    0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xcb, 0xcc, 0xcd, 0xce, 0xcf,
    0xd0, 0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xdb, 0xdc, 0xdd, 0xde, 0xdf,
    0xe0, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xeb, 0xec, 0xed, 0xee, 0xef,
    0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff,
};

namespace {

// A bounded reader over text: past the end, and at a NUL, it sees 0.
struct Cursor {
  const unsigned char* z;
  std::size_t n;
  std::size_t i = 0;
  unsigned char peek(std::size_t ahead = 0) const { return i + ahead < n ? z[i + ahead] : 0; }
};

Cursor cursorOf(std::string_view text) {
  return Cursor{reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

std::string_view viewOf(const char* text) {
  return text != nullptr ? std::string_view(text) : std::string_view();
}

// Powers of ten for the exponent scale: exact in the extended type up to 1e27, so the scale is
// built from few, accurate factors.
long double tenToThe(int e) {
  long double scale = 1.0L;
  while (e >= 64) {
    scale *= 1e64L;
    e -= 64;
  }
  while (e >= 16) {
    scale *= 1e16L;
    e -= 16;
  }
  while (e >= 4) {
    scale *= 1e4L;
    e -= 4;
  }
  while (e >= 1) {
    scale *= 10.0L;
    e -= 1;
  }
  return scale;
}

// Above any exponent that can change the result: the extended type overflows near 1e4932.
constexpr int kExponentCap = 10000;

}  // namespace

int tavrel3StrICmp(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  while (*x != 0 && tavrel3UpperToLower[*x] == tavrel3UpperToLower[*y]) {
    ++x;
    ++y;
  }
  return tavrel3UpperToLower[*x] - tavrel3UpperToLower[*y];
}

int tavrel3StrNICmp(const char* a, const char* b, int n) {
  if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  while (n-- > 0 && *x != 0 && tavrel3UpperToLower[*x] == tavrel3UpperToLower[*y]) {
    ++x;
    ++y;
  }
  return n < 0 ? 0 : tavrel3UpperToLower[*x] - tavrel3UpperToLower[*y];
}

int tavrel3Strlen30(const char* text) {
  if (text == nullptr) return 0;
  return static_cast<int>(std::strlen(text) & 0x3fffffff);
}

int tavrel3Strlen(Connection* c, const char* text) {
  if (text == nullptr) return 0;
  std::size_t limit = static_cast<std::size_t>(c != nullptr ? c->limits[TAVREL_LIMIT_LENGTH]
                                                            : kHardLimits[TAVREL_LIMIT_LENGTH]);
  std::size_t n = strnlen(text, limit);
  return static_cast<int>(n);
}

int tavrel3Dequote(char* text) {
  if (text == nullptr) return -1;
  char quote = text[0];
  switch (quote) {
    case '\'':
    case '"':
    case '`':
      break;
    case '[':
      quote = ']';
      break;
    default:
      return -1;
  }
  int j = 0;
  for (int i = 1; text[i] != 0; ++i) {
    if (text[i] == quote) {
      if (text[i + 1] != quote) break;  // the closing quote
      text[j++] = quote;
      ++i;
    } else {
      text[j++] = text[i];
    }
  }
  text[j] = 0;
  return j;
}

void* tavrel3HexToBlob(Connection* c, const char* hex, int n) {
  if (n < 0) n = 0;
  auto* blob = static_cast<unsigned char*>(tavrel3DbMallocRaw(c, n / 2 + 1));
  if (blob == nullptr) return nullptr;
  const auto* z = reinterpret_cast<const unsigned char*>(hex);
  int i = 0;
  for (; i + 1 < n; i += 2) {
    blob[i / 2] =
        static_cast<unsigned char>((tavrel3HexToInt(z[i]) << 4) | tavrel3HexToInt(z[i + 1]));
  }
  blob[i / 2] = 0;
  return blob;
}

int tavrel3AtoF(std::string_view text, double* out) {
  Cursor s = cursorOf(text);
  while (tavrel3Isspace(s.peek())) ++s.i;
  bool negative = false;
  if (s.peek() == '-') {
    negative = true;
    ++s.i;
  } else if (s.peek() == '+') {
    ++s.i;
  }
  const std::size_t afterSign = s.i;
  bool sawDigit = false;
  while (s.peek() == '0') {
    ++s.i;
    sawDigit = true;
  }
  long double value = 0.0L;
  long double divisor = 1.0L;
  int significant = 0;
  while (tavrel3Isdigit(s.peek())) {
    value = value * 10.0L + (s.peek() - '0');
    ++s.i;
    ++significant;
    sawDigit = true;
  }
  if (s.peek() == '.' && (sawDigit || tavrel3Isdigit(s.peek(1)))) {
    ++s.i;
    if (significant == 0) {
      while (s.peek() == '0') {
        divisor *= 10.0L;
        ++s.i;
        sawDigit = true;
      }
    }
    while (tavrel3Isdigit(s.peek())) {
      // Digits past the 18th cannot change the rounded double.
      if (significant < 18) {
        value = value * 10.0L + (s.peek() - '0');
        divisor *= 10.0L;
        ++significant;
      }
      ++s.i;
      sawDigit = true;
    }
    value /= divisor;
  }
  if (!sawDigit) {
    // No number: only the spaces and the sign count as read.
    *out = 0.0;
    return static_cast<int>(afterSign);
  }
  if (s.peek() == 'e' || s.peek() == 'E') {
    ++s.i;
    bool negativeExponent = false;
    if (s.peek() == '-') {
      negativeExponent = true;
      ++s.i;
    } else if (s.peek() == '+') {
      ++s.i;
    }
    int exponent = 0;
    while (tavrel3Isdigit(s.peek())) {
      if (exponent < kExponentCap) exponent = exponent * 10 + (s.peek() - '0');
      ++s.i;
    }
    if (exponent > kExponentCap) exponent = kExponentCap;
    // Zero stays zero: an overflowing scale would otherwise make it NaN.
    if (value != 0.0L) {
      long double scale = tenToThe(exponent);
      value = negativeExponent ? value / scale : value * scale;
    }
  }
  *out = static_cast<double>(negative ? -value : value);
  return static_cast<int>(s.i);
}

int tavrel3AtoF(const char* text, double* out) { return tavrel3AtoF(viewOf(text), out); }

int tavrel3Atoi64(std::string_view text, std::int64_t* out) {
  Cursor s = cursorOf(text);
  while (tavrel3Isspace(s.peek())) ++s.i;
  bool negative = false;
  if (s.peek() == '-') {
    negative = true;
    ++s.i;
  } else if (s.peek() == '+') {
    ++s.i;
  }
  const std::size_t zerosStart = s.i;
  while (s.peek() == '0') ++s.i;
  const std::size_t digitsStart = s.i;
  // Digits beyond the 64-bit range saturate the stored value at the nearest end of the range
  // (the result then says the text does not fit): a reading of a too-large number must not
  // wrap round to a small or negative one.
  constexpr std::uint64_t kLimit = 9223372036854775808ULL;  // 2^63, the magnitude of INT64_MIN
  std::uint64_t value = 0;
  bool saturated = false;
  while (tavrel3Isdigit(s.peek())) {
    const unsigned digit = static_cast<unsigned>(s.peek() - '0');
    if (!saturated && value > (kLimit - digit) / 10) saturated = true;
    if (!saturated) value = value * 10 + digit;
    ++s.i;
  }
  if (negative) {
    *out = saturated ? INT64_MIN : static_cast<std::int64_t>(0 - value);
  } else {
    *out = saturated || value > static_cast<std::uint64_t>(INT64_MAX)
               ? INT64_MAX
               : static_cast<std::int64_t>(value);
  }
  const std::size_t digits = s.i - digitsStart;
  if (s.peek() != 0) return 0;      // something follows the digits
  if (s.i == zerosStart) return 0;  // no digits and no zeros at all
  if (digits < 19) return 1;
  if (digits > 19) return 0;
  // Exactly 19 digits: compare with 9223372036854775808 = 2^63.
  int c = std::memcmp(s.z + digitsStart, "922337203685477580", 18);
  if (c == 0) c = s.z[digitsStart + 18] - '8';
  return c < 0 || (c == 0 && negative);
}

int tavrel3Atoi64(const char* text, std::int64_t* out) { return tavrel3Atoi64(viewOf(text), out); }

int tavrel3GetInt32(std::string_view text, int* out) {
  Cursor s = cursorOf(text);
  bool negative = false;
  if (s.peek() == '-') {
    negative = true;
    ++s.i;
  } else if (s.peek() == '+') {
    ++s.i;
  }
  while (s.peek() == '0') ++s.i;
  std::int64_t value = 0;
  int digits = 0;
  while (digits < 11 && tavrel3Isdigit(s.peek())) {
    value = value * 10 + (s.peek() - '0');
    ++s.i;
    ++digits;
  }
  if (digits > 10) return 0;
  if (value - negative > 2147483647) return 0;
  *out = static_cast<int>(negative ? -value : value);
  return 1;
}

int tavrel3GetInt32(const char* text, int* out) { return tavrel3GetInt32(viewOf(text), out); }

int tavrel3IsNumber(std::string_view text, int* isReal, int encoding) {
  // Unit k of the text as a character: for UTF-16 the low-order byte, and only when the other
  // byte is zero, so that no character beyond ASCII passes for a digit or sign.
  const bool utf16 = encoding != TAVREL_UTF8;
  const std::size_t lowByte = encoding == TAVREL_UTF16BE ? 1 : 0;
  const auto* z = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t units = utf16 ? text.size() / 2 : text.size();
  auto at = [&](std::size_t k) -> unsigned char {
    if (k >= units) return 0;
    if (!utf16) return z[k];
    unsigned char lo = z[2 * k + lowByte];
    unsigned char hi = z[2 * k + 1 - lowByte];
    return hi == 0 ? lo : 0xff;  // 0xff is no digit, sign, point or exponent letter
  };
  if (isReal != nullptr) *isReal = 0;
  std::size_t k = 0;
  if (at(k) == '-' || at(k) == '+') ++k;
  if (!tavrel3Isdigit(at(k))) return 0;
  while (tavrel3Isdigit(at(k))) ++k;
  bool real = false;
  if (at(k) == '.') {
    ++k;
    if (!tavrel3Isdigit(at(k))) return 0;
    while (tavrel3Isdigit(at(k))) ++k;
    real = true;
  }
  if (at(k) == 'e' || at(k) == 'E') {
    ++k;
    if (at(k) == '-' || at(k) == '+') ++k;
    if (!tavrel3Isdigit(at(k))) return 0;
    while (tavrel3Isdigit(at(k))) ++k;
    real = true;
  }
  if (at(k) != 0) return 0;
  if (isReal != nullptr) *isReal = real;
  return 1;
}

int tavrel3IsNumber(const char* text, int* isReal, int encoding) {
  if (text == nullptr) return 0;
  if (encoding == TAVREL_UTF8) return tavrel3IsNumber(std::string_view(text), isReal, encoding);
  // NUL-terminated UTF-16: up to the first zero unit.
  std::size_t n = 0;
  while (text[n] != 0 || text[n + 1] != 0) n += 2;
  return tavrel3IsNumber(std::string_view(text, n), isReal, encoding);
}
