// Varint coding. The 1-, 2- and 3-byte forms, by far the most common in records and cells, are
// decoded with straight-line code; longer forms go through the general loop. Readers never look
// past the 9th byte, whatever the bytes say.
#include "util/varint.h"

#include <bit>

int tavrel3GetVarint(const unsigned char* p, std::uint64_t* out) {
  if (p[0] < 0x80) {
    *out = p[0];
    return 1;
  }
  if (p[1] < 0x80) {
    *out = (static_cast<std::uint64_t>(p[0] & 0x7f) << 7) | p[1];
    return 2;
  }
  if (p[2] < 0x80) {
    *out = (static_cast<std::uint64_t>(p[0] & 0x7f) << 14) |
           (static_cast<std::uint64_t>(p[1] & 0x7f) << 7) | p[2];
    return 3;
  }
  std::uint64_t v = (static_cast<std::uint64_t>(p[0] & 0x7f) << 14) |
                    (static_cast<std::uint64_t>(p[1] & 0x7f) << 7) | (p[2] & 0x7f);
  for (int i = 3; i < 8; ++i) {
    v = (v << 7) | (p[i] & 0x7f);
    if (p[i] < 0x80) {
      *out = v;
      return i + 1;
    }
  }
  *out = (v << 8) | p[8];  // the 9th byte carries all 8 bits
  return 9;
}

int tavrel3GetVarint32(const unsigned char* p, std::uint32_t* out) {
  if (p[0] < 0x80) {
    *out = p[0];
    return 1;
  }
  if (p[1] < 0x80) {
    *out = (static_cast<std::uint32_t>(p[0] & 0x7f) << 7) | p[1];
    return 2;
  }
  if (p[2] < 0x80) {
    *out = (static_cast<std::uint32_t>(p[0] & 0x7f) << 14) |
           (static_cast<std::uint32_t>(p[1] & 0x7f) << 7) | p[2];
    return 3;
  }
  std::uint64_t v;
  int n = tavrel3GetVarint(p, &v);
  *out = static_cast<std::uint32_t>(v);
  return n;
}

int tavrel3PutVarint(unsigned char* p, std::uint64_t v) {
  if (v < 0x80) {
    p[0] = static_cast<unsigned char>(v);
    return 1;
  }
  if (v & (static_cast<std::uint64_t>(0xff) << 56)) {
    // Nine bytes: the low 8 bits in the last byte, then 7-bit groups of bits 63 to 8.
    p[8] = static_cast<unsigned char>(v);
    v >>= 8;
    for (int i = 7; i >= 0; --i) {
      p[i] = static_cast<unsigned char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    return 9;
  }
  // Below 2^56: the length first, then 7-bit groups from the last byte backwards.
  int n = tavrel3VarintLen(v);
  p[n - 1] = static_cast<unsigned char>(v & 0x7f);
  for (int i = n - 2; i >= 0; --i) {
    v >>= 7;
    p[i] = static_cast<unsigned char>((v & 0x7f) | 0x80);
  }
  return n;
}

int tavrel3PutVarint32(unsigned char* p, std::uint32_t v) {
  if (v < 0x80) {
    p[0] = static_cast<unsigned char>(v);
    return 1;
  }
  if (v < 0x4000) {
    p[0] = static_cast<unsigned char>((v >> 7) | 0x80);
    p[1] = static_cast<unsigned char>(v & 0x7f);
    return 2;
  }
  return tavrel3PutVarint(p, v);
}

int tavrel3VarintLen(std::uint64_t v) {
  if (v & (static_cast<std::uint64_t>(0xff) << 56)) return 9;
  // One byte per started group of 7 significant bits (at least one byte for 0).
  int bits = 64 - std::countl_zero(v | 1);
  return (bits + 6) / 7;
}
