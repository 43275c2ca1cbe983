// Variable-length integers and big-endian fixed-width integers: the integer encodings of the
// database file, the record format and the journals. A varint holds a 64-bit value in 1 to 9
// bytes, most significant group first; bytes 1 to 8 carry 7 bits each with the high bit set when
// another byte follows, a 9th byte carries the low 8 bits. Writers always use the shortest form.
#pragma once

#include <cstdint>

constexpr int TAVREL_MAX_VARINT_LEN = 9;

// Decodes the varint at p into *out; returns its length (1 to 9). REQUIRES: p has 9 readable
// bytes, or the encoding ends before the readable bytes do.
int tavrel3GetVarint(const unsigned char* p, std::uint64_t* out);
inline int tavrel3GetVarint(const unsigned char* p, std::int64_t* out) {
  return tavrel3GetVarint(p, reinterpret_cast<std::uint64_t*>(out));
}
// The low 32 bits of the varint at p; returns its length (1 to 9, any length accepted).
int tavrel3GetVarint32(const unsigned char* p, std::uint32_t* out);
// Writes v in its shortest form; returns the length. REQUIRES: 9 writable bytes at p.
int tavrel3PutVarint(unsigned char* p, std::uint64_t v);
int tavrel3PutVarint32(unsigned char* p, std::uint32_t v);
// Bytes the varint form of v needs (1 to 9).
int tavrel3VarintLen(std::uint64_t v);

// The one-byte form inline, the rest out of line: the record header's type codes and lengths
// are almost always below 128.
inline int getVarint32(const unsigned char* p, std::uint32_t* out) {
  if (p[0] < 0x80) {
    *out = p[0];
    return 1;
  }
  return tavrel3GetVarint32(p, out);
}
inline int putVarint32(unsigned char* p, std::uint32_t v) {
  if (v < 0x80) {
    p[0] = static_cast<unsigned char>(v);
    return 1;
  }
  return tavrel3PutVarint32(p, v);
}

// Big-endian 2- and 4-byte integers: byte 0 is the most significant.
inline std::uint32_t tavrel3Get4byte(const unsigned char* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}
inline void tavrel3Put4byte(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
inline std::uint32_t tavrel3Get2byte(const unsigned char* p) {
  return (static_cast<std::uint32_t>(p[0]) << 8) | p[1];
}
inline void tavrel3Put2byte(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
