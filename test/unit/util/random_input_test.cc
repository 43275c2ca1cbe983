// Arbitrary bytes through the coders and parsers, each in a heap block of exactly the size
// its contract allows, so that under the address sanitizer any read or write past the bounds
// fails the run. Also checks the round trips that must hold for valid text.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "main/tavrel3.h"
#include "util/utf.h"
#include "util/util.h"
#include "util/varint.h"

namespace {

std::vector<unsigned char> randomBytes(std::mt19937_64& random, bool biased) {
  std::size_t n = random() % 40;
  std::vector<unsigned char> v(n);
  // Biased towards the bytes that matter to UTF-8 and to numbers.
  const unsigned char interesting[] = {0x80, 0xBF, 0xC0, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF8,
                                       0xFE, 0xFF, '0',  '9',  '.',  'e',  '-',  '+',  ' ',  0};
  for (auto& b : v) {
    b = biased && random() % 2 ? interesting[random() % sizeof(interesting)]
                               : static_cast<unsigned char>(random());
  }
  return v;
}

TEST(RandomInputTest, CodersStayWithinTheirBounds) {
  std::mt19937_64 random(99);
  for (int i = 0; i < 20000; ++i) {
    auto in = randomBytes(random, i % 2 == 0);
    int n = static_cast<int>(in.size());
    auto exact = std::make_unique<unsigned char[]>(n + 1);
    std::copy(in.begin(), in.end(), exact.get());
    // UTF-8 reading up to an end pointer.
    const unsigned char* p = exact.get();
    const unsigned char* end = p + n;
    while (p < end) {
      const unsigned char* next;
      tavrel3Utf8Read(p, end, &next);
      ASSERT_GT(next, p);
      ASSERT_LE(next, end);
      p = next;
    }
    tavrel3Utf8CharLen(reinterpret_cast<const char*>(exact.get()), n);
    for (int encoding : {TAVREL_UTF16LE, TAVREL_UTF16BE}) {
      auto utf16 = std::make_unique<unsigned char[]>(2 * n + 2);
      int m = tavrel3Utf8ToUtf16(utf16.get(), exact.get(), n, encoding);
      ASSERT_LE(m + 2, 2 * n + 2);
      auto utf8 = std::make_unique<unsigned char[]>(2 * n + 1);
      int k = tavrel3Utf16ToUtf8(utf8.get(), exact.get(), n, encoding);
      ASSERT_LE(k + 1, 2 * n + 1);
      // UTF-16 produced from any bytes converts back to UTF-8 that converts to itself.
      auto again = std::make_unique<unsigned char[]>(2 * m + 1);
      int back = tavrel3Utf16ToUtf8(again.get(), utf16.get(), m, encoding);
      auto utf16b = std::make_unique<unsigned char[]>(2 * back + 2);
      int m2 = tavrel3Utf8ToUtf16(utf16b.get(), again.get(), back, encoding);
      ASSERT_EQ(m, m2);
      ASSERT_EQ(0, std::memcmp(utf16.get(), utf16b.get(), m));
    }
    // The parsers over a view that has no terminator.
    auto view = std::make_unique<char[]>(n > 0 ? n : 1);
    std::copy(in.begin(), in.end(), view.get());
    std::string_view text(view.get(), n);
    double d;
    int consumed = tavrel3AtoF(text, &d);
    ASSERT_LE(consumed, n);
    std::int64_t v;
    int fits = tavrel3Atoi64(text, &v);
    int isReal;
    int number = tavrel3IsNumber(text, &isReal, TAVREL_UTF8);
    if (number && !isReal) {
      // A whole-text integer: Atoi64 agrees unless it is too big.
      ASSERT_TRUE(fits || text.size() >= 19) << std::string(text);
    }
    int i32;
    tavrel3GetInt32(text, &i32);
    tavrel3IsNumber(text, &isReal, TAVREL_UTF16LE);
    tavrel3IsNumber(text, &isReal, TAVREL_UTF16BE);
    // Varint readers are bounded at 9 bytes whatever the bytes.
    auto nine = std::make_unique<unsigned char[]>(9);
    for (int j = 0; j < 9; ++j) nine[j] = j < n ? in[j] : 0xff;
    std::uint64_t u;
    ASSERT_LE(tavrel3GetVarint(nine.get(), &u), 9);
  }
}

TEST(RandomInputTest, ValidUtf8RoundTripsThroughBothUtf16Orders) {
  std::mt19937_64 random(5);
  for (int i = 0; i < 5000; ++i) {
    std::vector<std::uint32_t> chars(random() % 20);
    std::string utf8;
    for (auto& c : chars) {
      do {
        c = static_cast<std::uint32_t>(random() % 0x110000);
      } while (c == 0 || (c >= 0xD800 && c < 0xE000) || c == 0xFFFE || c == 0xFFFF);
      if (c < 0x80) {
        utf8 += static_cast<char>(c);
      } else if (c < 0x800) {
        utf8 += static_cast<char>(0xC0 | (c >> 6));
        utf8 += static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        utf8 += static_cast<char>(0xE0 | (c >> 12));
        utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        utf8 += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        utf8 += static_cast<char>(0xF0 | (c >> 18));
        utf8 += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        utf8 += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    ASSERT_EQ(static_cast<int>(chars.size()), tavrel3Utf8CharLen(utf8.c_str(), -1));
    const auto* in = reinterpret_cast<const unsigned char*>(utf8.data());
    int n = static_cast<int>(utf8.size());
    const unsigned char* p = in;
    for (std::uint32_t c : chars) ASSERT_EQ(c, tavrel3Utf8Read(p, in + n, &p));
    for (int encoding : {TAVREL_UTF16LE, TAVREL_UTF16BE}) {
      std::vector<unsigned char> utf16(2 * n + 2);
      int m = tavrel3Utf8ToUtf16(utf16.data(), in, n, encoding);
      std::vector<unsigned char> back(2 * m + 1);
      int k = tavrel3Utf16ToUtf8(back.data(), utf16.data(), m, encoding);
      ASSERT_EQ(utf8, std::string(reinterpret_cast<char*>(back.data()), k));
    }
  }
}

}  // namespace
