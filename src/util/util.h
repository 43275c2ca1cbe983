// Character classes and case folding (ASCII only), case-insensitive comparison, lengths,
// dequoting, hex literals and the parsing of numbers from text. The parsers never fail on
// arbitrary text: they report through their results. Each takes either a NUL-terminated text
// or a view; in a view, a NUL byte ends the text just as the view's end does.
#pragma once

#include <cstdint>
#include <string_view>

struct Connection;

// Case folding: 'A'..'Z' to 'a'..'z', every other byte to itself. Keyword lookup, name
// comparison and the hash table all fold with this table.
extern const unsigned char tavrel3UpperToLower[256];

// Character classes (ASCII only; bytes 128 to 255 belong to no class): space is bytes 9 to 13
// and 32. Plain comparisons rather than a table: the tokenizer's class table belongs to the
// parse layer, which the storage layers do not link.
inline bool tavrel3Isspace(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }
inline bool tavrel3Isdigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool tavrel3Isalpha(unsigned char c) { return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
inline bool tavrel3Isxdigit(unsigned char c) {
  return tavrel3Isdigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
inline bool tavrel3Isalnum(unsigned char c) { return tavrel3Isdigit(c) || tavrel3Isalpha(c); }
inline unsigned char tavrel3Tolower(unsigned char c) { return tavrel3UpperToLower[c]; }
inline unsigned char tavrel3Toupper(unsigned char c) {
  return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c;
}

// ASCII case-insensitive comparison: the difference of the folded bytes at the first mismatch,
// 0 when equal. A null text sorts before any other (two nulls are equal).
int tavrel3StrICmp(const char* a, const char* b);
// The same over at most n bytes.
int tavrel3StrNICmp(const char* a, const char* b, int n);

// Length of a NUL-terminated text masked to 30 bits (0 for null).
int tavrel3Strlen30(const char* text);
// Length of a NUL-terminated text, capped at the connection's LENGTH limit (1000000000 without
// a connection); 0 for null.
int tavrel3Strlen(Connection* c, const char* text);

// Removes the quotes of a quoted identifier or string in place: '...', "...", `...` and [...];
// a doubled closing quote stands for one. Returns the new length, or -1 when the text does not
// start with a quote (it is then left unchanged).
int tavrel3Dequote(char* text);

// Value of a hex digit (REQUIRES: tavrel3Isxdigit(c)).
inline int tavrel3HexToInt(unsigned char c) { return (c + (c & 0x40 ? 9 : 0)) & 0xF; }
// Converts the first n hex digits to n / 2 bytes (an odd last digit is ignored) followed by a
// zero byte, from the connection's allocator. Null when memory runs out.
// REQUIRES: the n bytes are hex digits.
void* tavrel3HexToBlob(Connection* c, const char* hex, int n);

// Parses a real number after optional spaces and a sign; stores it in *out (0.0 when the text
// starts with no number) and returns the bytes consumed, spaces included.
int tavrel3AtoF(std::string_view text, double* out);
int tavrel3AtoF(const char* text, double* out);

// 1 when the text is exactly an integer that fits in 64 bits (leading spaces, a sign and
// leading zeros allowed, nothing after the digits); *out receives the value, wrapped when it
// does not fit. 0 otherwise.
int tavrel3Atoi64(std::string_view text, std::int64_t* out);
int tavrel3Atoi64(const char* text, std::int64_t* out);

// Reads a 32-bit integer at the start of the text (a sign, leading zeros, then up to 10
// significant digits; what follows is not examined). 1 and *out set when it fits, else 0.
int tavrel3GetInt32(std::string_view text, int* out);
int tavrel3GetInt32(const char* text, int* out);

// 1 when the whole text is a number: sign, digits, optional fraction and exponent, no spaces.
// *isReal (when given) is set to 1 for a fraction or exponent, else 0. For UTF-16 encodings the
// text is read one 16-bit unit at a time.
int tavrel3IsNumber(std::string_view text, int* isReal, int encoding);
int tavrel3IsNumber(const char* text, int* isReal, int encoding);
