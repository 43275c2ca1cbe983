// Number parsing and message formatting used by the machine, with the utility layer's names and
// rules. Stands in for the utility layer until that layer is part of the build; then this file
// and its .cc go and the utility headers are included instead.
#pragma once

#include <cstdarg>
#include <cstdint>

struct Connection;

// Bytes consumed reading a real from text (leading spaces and sign included); 0.0 for no number.
int tavrel3AtoF(const char* text, double* out);
// Stores the decimal value of text (wrapping); 1 when the text is exactly an integer that fits.
int tavrel3Atoi64(const char* text, std::int64_t* out);
// 1 when the whole text (in encoding) is a number; *isReal set for a point or an exponent.
int tavrel3IsNumber(const char* text, int* isReal, std::uint8_t encoding);

// A string from the connection's allocator; null (and allocFailed set) when memory ran out.
char* tavrel3MPrintf(Connection* c, const char* format, ...);
char* tavrel3VMPrintf(Connection* c, const char* format, va_list ap);

// Renders a real as "%!.15g" does: 15 significant digits, and a point with at least one digit
// after it whenever the digits alone would read as an integer. buffer holds at least 32 bytes.
void tavrel3RenderReal(double value, char* buffer);
