// The formatter against the C library's printf where the two are meant to agree: integer
// conversions with any flags, width and precision (except the combinations where this
// formatter's rules differ on purpose), and exponent and fixed floats up to 14 digits.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "util/printf.h"

namespace {

std::string ours(const char* format, ...) {
  char buf[1000];
  va_list ap;
  va_start(ap, format);
  StrAccum accum;
  tavrel3StrAccumInit(&accum, buf, sizeof(buf), sizeof(buf));
  accum.heapAllowed = 0;
  tavrel3VXPrintf(&accum, 0, format, ap);
  va_end(ap);
  return tavrel3StrAccumFinish(&accum);
}

std::string theirs(const char* format, ...) {
  char buf[1000];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof(buf), format, ap);
  va_end(ap);
  return buf;
}

std::string randomConversion(std::mt19937_64& random, bool allowZeroPad, bool* hasPrecision) {
  std::string conv = "%";
  const char flags[] = "-+ #0";
  for (int i = 0; i < 5; ++i) {
    if (random() % 3 == 0 && (flags[i] != '0' || allowZeroPad)) conv += flags[i];
  }
  if (random() % 2) conv += std::to_string(random() % 30);
  *hasPrecision = random() % 2;
  if (*hasPrecision) conv += "." + std::to_string(1 + random() % 20);
  return conv;
}

TEST(PrintfCompareTest, IntegerConversionsAgreeWithTheCLibrary) {
  std::mt19937_64 random(2024);
  const char letters[] = "diuxXo";
  int compared = 0;
  for (int i = 0; i < 20000; ++i) {
    bool hasPrecision;
    // C ignores '0' with a precision or with '-', and counts the "0x" prefix in the width;
    // this formatter zero-pads through the precision, to the width without the prefix.
    std::string conv = randomConversion(random, random() % 2 == 0, &hasPrecision);
    bool zeroFlag = conv.find_first_of("0") < conv.find_first_of("123456789.");
    if (zeroFlag && (hasPrecision || conv.find_first_of("-#") != std::string::npos)) continue;
    char letter = letters[random() % 6];
    // C's "#o" only makes the first digit a zero; this formatter always puts "0" in front.
    if (letter == 'o' && hasPrecision && conv.find('#') != std::string::npos) continue;
    std::int64_t v = static_cast<std::int64_t>(random()) >> (random() % 64);
    if (random() % 2) {
      std::string f = conv + "ll" + letter;
      ASSERT_EQ(theirs(f.c_str(), static_cast<long long>(v)),
                ours(f.c_str(), static_cast<long long>(v)))
          << f << " of " << v;
    } else {
      std::string f = conv + letter;
      ASSERT_EQ(theirs(f.c_str(), static_cast<int>(v)), ours(f.c_str(), static_cast<int>(v)))
          << f << " of " << static_cast<int>(v);
    }
    ++compared;
  }
  EXPECT_GT(compared, 10000);  // the exclusions leave most cases
}

TEST(PrintfCompareTest, FloatConversionsAgreeWithTheCLibrary) {
  std::mt19937_64 random(77);
  const char letters[] = "eEf";
  int compared = 0;
  for (int i = 0; i < 20000; ++i) {
    char letter = letters[random() % 3];
    int precision = static_cast<int>(random() % 12);
    int width = static_cast<int>(random() % 25);
    // Values with few significant digits, so both sides round the same decimal expansion.
    double v = static_cast<double>(static_cast<std::int64_t>(random() % 2000001) - 1000000);
    int scale = static_cast<int>(random() % 30) - 15;
    for (int k = 0; k < scale; ++k) v *= 10;
    for (int k = 0; k > scale; --k) v /= 10;
    std::string f = "%" + std::string(random() % 2 ? "-" : "") + std::to_string(width) + "." +
                    std::to_string(precision) + letter;
    // Only where the C result has at most 14 significant digits, below the 16-digit limit of
    // this formatter and away from ties that the two roundings may break differently.
    std::string expected = theirs(f.c_str(), v);
    std::string digits;
    for (char c : expected) {
      if (c == 'e' || c == 'E') break;
      if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits += c;
    }
    if (digits.size() > 14) continue;
    char tie[64];
    std::snprintf(tie, sizeof(tie), "%.*e", precision + 3, v);
    if (std::string(tie).find("500e") != std::string::npos) continue;
    ASSERT_EQ(expected, ours(f.c_str(), v)) << f << " of " << v;
    ++compared;
  }
  EXPECT_GT(compared, 10000);
}

}  // namespace
