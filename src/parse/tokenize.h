// The tokenizer and the keyword table: a pure function of the bytes at the current position.
// It never allocates, never fails and keeps no state; malformed input becomes TK_ILLEGAL tokens.
#pragma once

#include <cstdint>
#include <string_view>

#include "parse/token_codes.h"

// Byte properties: bit 0x01 white space (0x09-0x0D, 0x20), 0x02 letter, 0x04 decimal digit,
// 0x08 hexadecimal digit, 0x20 lower-case letter. Bytes from 0x80 up have none.
extern const unsigned char tavrel3CtypeMap[256];
// For bytes 0x20..0x7F: 1 for '$', digits, letters and '_'.
extern const unsigned char tavrel3IsAsciiIdChar[96];

// A byte that may continue an identifier: 0x80 and above, or marked in the ASCII table.
inline bool tavrel3IsIdChar(unsigned char c) {
  return c >= 0x80 || (c > 0x1f && tavrel3IsAsciiIdChar[c - 0x20] != 0);
}

// Length in bytes of the token at the start of `text` (at least 1 unless `text` is empty), its
// kind in *kind. The text ends at its end or at the first NUL byte, whichever comes first; no
// byte beyond either is read.
int tavrel3GetToken(std::string_view text, int* kind);

// The token code of a keyword (any ASCII case), or TK_ID when the word is no keyword.
int tavrel3KeywordCode(std::string_view word);

// Number of keywords in the table, and the i-th (0 <= i < count): its upper-case text and code.
int tavrel3KeywordCount();
std::string_view tavrel3KeywordName(int i, int* code);

// Whether a token of this code may stand where an identifier is expected (the parser retries
// such a keyword as TK_ID when it cannot use it as itself).
bool tavrel3KeywordFallsBack(int code);
