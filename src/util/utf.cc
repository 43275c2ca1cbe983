// UTF-8 and UTF-16 coding. Every reader is bounded by an explicit end, and every writer by a
// size its caller reserved from the input length (2 bytes of UTF-16 per UTF-8 byte at most, 2
// bytes of UTF-8 per UTF-16 byte at most), so malformed text can neither overrun nor underrun.
#include "util/utf.h"

#include <cstring>

#include "main/tavrel3.h"
#include "os/mem.h"

namespace {

// Value bits of a lead byte 0xC0..0xFF, indexed by byte - 0xC0.
constexpr unsigned char kLeadMask[64] = {
    0x1f, 0x1f, 0x1f, 0x1f, 0x1f, 0x1f, 0x1f, 0x1f, 0x1f, 0x1f, 0x1f,
    0x1f, 0x1f, 0x1f, 0x1f, 0x1f, 0x1f, 0x1f, 0x1f, 0x1f, 0x1f, 0x1f,
    0x1f, 0x1f, 0x1f, 0x1f, 0x1f, 0x1f, 0x1f, 0x1f, 0x1f, 0x1f,  // C0-DF
    0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f,
    0x0f, 0x0f, 0x0f, 0x0f, 0x0f,                    // E0-EF
    0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07,  // F0-F7
    0x03, 0x03, 0x03, 0x03,                          // F8-FB
    0x01, 0x01,                                      // FC-FD
    0x00, 0x00,                                      // FE-FF
};

// Writes c as UTF-8 (1 to 4 bytes); returns the byte count. REQUIRES: c <= 0x10FFFF.
int putUtf8(unsigned char* out, std::uint32_t c) {
  if (c < 0x80) {
    out[0] = static_cast<unsigned char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>(0xF0 | ((c >> 18) & 0x07));
  out[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
  return 4;
}

void putUnit(unsigned char* out, std::uint32_t unit, bool bigEndian) {
  out[bigEndian ? 0 : 1] = static_cast<unsigned char>(unit >> 8);
  out[bigEndian ? 1 : 0] = static_cast<unsigned char>(unit);
}

std::uint32_t getUnit(const unsigned char* in, bool bigEndian) {
  return bigEndian ? (static_cast<std::uint32_t>(in[0]) << 8) | in[1]
                   : (static_cast<std::uint32_t>(in[1]) << 8) | in[0];
}

}  // namespace

std::uint32_t tavrel3Utf8Read(const unsigned char* text, const unsigned char* end,
                              const unsigned char** next) {
  std::uint32_t c = *text++;
  if (c >= 0xC0) {
    c &= kLeadMask[c - 0xC0];
    // However many continuation bytes follow, each shifts in 6 bits (the value may wrap: it is
    // then some character above U+10FFFF, still never out of bounds).
    while (text < end && (*text & 0xC0) == 0x80) c = (c << 6) + (*text++ & 0x3F);
    if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) {
      c = TAVREL_REPLACEMENT_CHAR;
    }
  }
  *next = text;
  return c;
}

int tavrel3Utf8CharLen(const char* text, int byteCount) {
  const auto* z = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* end = byteCount >= 0 ? z + byteCount : nullptr;
  int count = 0;
  while ((end == nullptr || z < end) && *z != 0) {
    if (*z++ >= 0xC0) {
      while ((end == nullptr || z < end) && (*z & 0xC0) == 0x80) ++z;
    }
    ++count;
  }
  return count;
}

int tavrel3Utf16ByteLen(const void* text, int charCount) {
  const auto* z = static_cast<const unsigned char*>(text);
  int bytes = 0;
  for (int i = 0; i < charCount; ++i) {
    std::uint32_t unit = getUnit(z + bytes, false);
    if (unit == 0) break;
    bytes += 2;
    // A high surrogate followed by a low one is one character; anything else stands alone.
    if (unit >= 0xD800 && unit < 0xDC00) {
      std::uint32_t second = getUnit(z + bytes, false);
      if (second >= 0xDC00 && second < 0xE000) bytes += 2;
    }
  }
  return bytes;
}

int tavrel3Utf16Length(const void* text, int limit) {
  const auto* z = static_cast<const unsigned char*>(text);
  int n = 0;
  while (n + 1 < limit && (z[n] != 0 || z[n + 1] != 0)) n += 2;
  return n;
}

int tavrel3Utf16BomEncoding(const unsigned char* text, int byteCount) {
  if (byteCount < 2) return 0;
  if (text[0] == 0xFF && text[1] == 0xFE) return TAVREL_UTF16LE;
  if (text[0] == 0xFE && text[1] == 0xFF) return TAVREL_UTF16BE;
  return 0;
}

int tavrel3Utf8ToUtf16(unsigned char* out, const unsigned char* in, int byteCount, int encoding) {
  const bool bigEndian = encoding == TAVREL_UTF16BE;
  const unsigned char* end = in + byteCount;
  unsigned char* p = out;
  while (in < end) {
    std::uint32_t c = tavrel3Utf8Read(in, end, &in);
    // A long run of continuation bytes can decode past the last character; it is no
    // character, and as a surrogate pair it would come out as two unrelated units.
    if (c > 0x10FFFF) c = TAVREL_REPLACEMENT_CHAR;
    if (c <= 0xFFFF) {
      putUnit(p, c, bigEndian);
      p += 2;
    } else {
      // Over 16 value bits take at least 3 input bytes, so 4 output bytes fit the 2x bound.
      putUnit(p, 0xD800 + ((c - 0x10000) >> 10), bigEndian);
      putUnit(p + 2, 0xDC00 + ((c - 0x10000) & 0x3FF), bigEndian);
      p += 4;
    }
  }
  p[0] = p[1] = 0;
  return static_cast<int>(p - out);
}

int tavrel3Utf16ToUtf8(unsigned char* out, const unsigned char* in, int byteCount, int encoding) {
  const bool bigEndian = encoding == TAVREL_UTF16BE;
  const unsigned char* end = in + (byteCount & ~1);
  unsigned char* p = out;
  while (in < end) {
    std::uint32_t c = getUnit(in, bigEndian);
    in += 2;
    if (c >= 0xD800 && c < 0xE000) {
      if (in < end) {
        // Combined with the next unit whatever it is: one 4-byte character from 4 bytes.
        c = 0x10000 + ((c & 0x3FF) << 10) + (getUnit(in, bigEndian) & 0x3FF);
        in += 2;
      } else {
        // A surrogate with nothing after it is no character: 3 bytes from these 2.
        c = TAVREL_REPLACEMENT_CHAR;
      }
    }
    p += putUtf8(p, c);
  }
  *p = 0;
  return static_cast<int>(p - out);
}

void tavrel3Utf16ByteSwap(unsigned char* text, int byteCount) {
  for (int i = 0; i + 1 < byteCount; i += 2) {
    unsigned char t = text[i];
    text[i] = text[i + 1];
    text[i + 1] = t;
  }
}

char* tavrel3Utf16to8(Connection* c, const void* text, int byteCount) {
  if (byteCount < 0) byteCount = tavrel3Utf16Length(text, 0x7ffffffe);
  byteCount &= ~1;
  if (byteCount > (0x7ffffffe - 1) / 2) {  // the output bound would not fit an int
    return nullptr;
  }
  auto* out = static_cast<unsigned char*>(tavrel3DbMallocRaw(c, 2 * byteCount + 1));
  if (out == nullptr) return nullptr;
  tavrel3Utf16ToUtf8(out, static_cast<const unsigned char*>(text), byteCount, TAVREL_UTF16LE);
  return reinterpret_cast<char*>(out);
}

void* tavrel3Utf8to16(Connection* c, const char* text, int byteCount, int encoding, int* outBytes) {
  if (byteCount < 0) byteCount = static_cast<int>(std::strlen(text));
  if (byteCount > (0x7ffffffe - 2) / 2) return nullptr;
  auto* out = static_cast<unsigned char*>(tavrel3DbMallocRaw(c, 2 * byteCount + 2));
  if (out == nullptr) return nullptr;
  int n =
      tavrel3Utf8ToUtf16(out, reinterpret_cast<const unsigned char*>(text), byteCount, encoding);
  if (outBytes != nullptr) *outBytes = n;
  return out;
}
