// UTF-8 and UTF-16 (both byte orders): reading characters, counting them and converting text
// between the encodings. Malformed input never fails: it decodes to some character (U+FFFD for
// overlong forms, surrogates and the two non-characters), and no routine reads past the end it
// is given.
#pragma once

#include <cstdint>

struct Connection;

constexpr std::uint32_t TAVREL_REPLACEMENT_CHAR = 0xFFFD;

// Decodes the character at text (REQUIRES: text < end) and sets *next just past its bytes.
// A byte below 0xC0 is its own value (a stray continuation byte too); a lead byte takes every
// following continuation byte up to end.
std::uint32_t tavrel3Utf8Read(const unsigned char* text, const unsigned char* end,
                              const unsigned char** next);

// Characters in the first byteCount bytes of UTF-8 text (byteCount < 0: up to the NUL); stops
// early at a NUL.
int tavrel3Utf8CharLen(const char* text, int byteCount);

// Bytes taken by the first charCount characters of native-order UTF-16 text, a surrogate pair
// counting as one character; stops early at a zero unit.
int tavrel3Utf16ByteLen(const void* text, int charCount);

// Bytes of UTF-16 text up to (not including) its first zero unit at an even offset, reading at
// most limit bytes (the result is then limit rounded down to even).
int tavrel3Utf16Length(const void* text, int limit);

// The encoding a byte-order mark at the start of text names: TAVREL_UTF16LE for FF FE,
// TAVREL_UTF16BE for FE FF, 0 for none (or fewer than 2 bytes).
int tavrel3Utf16BomEncoding(const unsigned char* text, int byteCount);

// Converts byteCount bytes of UTF-8 into UTF-16 of the given byte order (TAVREL_UTF16LE or
// TAVREL_UTF16BE) at out, followed by two zero bytes; returns the bytes written without the
// terminator. REQUIRES: out has room for 2 * byteCount + 2 bytes.
int tavrel3Utf8ToUtf16(unsigned char* out, const unsigned char* in, int byteCount, int encoding);
// Converts UTF-16 of the given byte order into UTF-8 at out, followed by a zero byte; an odd
// final byte is ignored. Returns the bytes written without the terminator. REQUIRES: out has
// room for 2 * byteCount + 1 bytes.
int tavrel3Utf16ToUtf8(unsigned char* out, const unsigned char* in, int byteCount, int encoding);
// Swaps the bytes of every 16-bit unit in place (an odd final byte stays).
void tavrel3Utf16ByteSwap(unsigned char* text, int byteCount);

// Native-order (little-endian) UTF-16 to a new NUL-terminated UTF-8 string from the connection's
// allocator; byteCount < 0: up to the zero unit. Null when memory runs out (the connection's
// allocFailed is then set).
char* tavrel3Utf16to8(Connection* c, const void* text, int byteCount);
// UTF-8 (byteCount < 0: up to the NUL) to a new UTF-16 text of the given byte order, ended by
// two zero bytes, from the connection's allocator; *outBytes (when given) receives its length
// without the terminator. Null when memory runs out.
void* tavrel3Utf8to16(Connection* c, const char* text, int byteCount, int encoding, int* outBytes);
