// The engine's formatter: a printf-style interpreter with the SQL quoting conversions (%q %Q %w),
// parse-tree conversions (%T %S), ordinals (%r) and %z (a string freed after use), writing into a
// growable accumulator. It never calls the C runtime's printf family; floats are rendered here.
// Invariant: after overflow or an allocation failure an accumulator holds no text, so its result
// is none; with a fixed buffer the output is truncated instead and always NUL-terminated.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <type_traits>

struct Connection;

// Size of the buffer one conversion is built in, and of the caller buffers the entry points use.
constexpr int TAVREL_PRINT_BUF_SIZE = 350;
// Longest result of the entry points that have no connection limit to go by.
constexpr int TAVREL_MAX_LENGTH = 1000000000;

// A growable text under construction. Starts in a caller buffer (`base`, often on the stack);
// with heapAllowed it moves to the heap when that is full, up to maxCapacity bytes (terminator
// included). Zero-initialise or use tavrel3StrAccumInit; release with Finish or Reset.
struct StrAccum {
  Connection* connection;    // whose allocator the heap buffer comes from; null: library allocator
  char* base;                // the caller's initial buffer; never freed here
  char* text;                // current buffer: base, a heap buffer (owned), or null after a reset
  int length;                // bytes accumulated, terminator not counted
  int capacity;              // size of the current buffer
  int maxCapacity;           // largest buffer allowed when growing
  std::uint8_t allocFailed;  // a heap allocation failed; text is null
  std::uint8_t heapAllowed;  // 1: may grow on the heap; 0: fixed buffer, output truncated
  std::uint8_t overflowed;   // output reached maxCapacity (text null) or the fixed size
};
static_assert(std::is_trivial_v<StrAccum> && std::is_standard_layout_v<StrAccum>);

// text = base, capacity = size, length 0, heapAllowed 1, flags clear, no connection.
void tavrel3StrAccumInit(StrAccum* accum, char* base, int size, int maxCapacity);
// Appends n bytes of text (n < 0: up to its NUL). Does nothing once overflowed or failed.
void tavrel3StrAccumAppend(StrAccum* accum, const char* text, int n);
// NUL-terminates and returns the text. With heapAllowed the result is a heap string the caller
// frees (with tavrel3DbFree on the accumulator's connection); null after overflow or failure.
// Without heapAllowed the result is the caller's buffer.
char* tavrel3StrAccumFinish(StrAccum* accum);
// Frees a heap buffer; text becomes null.
void tavrel3StrAccumReset(StrAccum* accum);

// The interpreter: appends the formatted arguments to accum. useInternal allows %T, %S and %r;
// without it those conversions end the output, as an unknown conversion letter does.
void tavrel3VXPrintf(StrAccum* accum, int useInternal, const char* format, va_list ap);

// Format with the internal conversions into a string from the connection's allocator (free with
// tavrel3DbFree). The result may be at most the connection's LENGTH limit long (1000000000
// without a connection); null when it is longer or memory ran out, which also sets the
// connection's allocFailed.
char* tavrel3VMPrintf(Connection* c, const char* format, va_list ap);
char* tavrel3MPrintf(Connection* c, const char* format, ...);
// Formats, then frees old (which the arguments may refer to), and returns the new string.
char* tavrel3MAppendf(Connection* c, char* old, const char* format, ...);
// Formats a new string, frees the one in *slot and stores the new one there (null on failure).
void tavrel3SetString(char** slot, Connection* c, const char* format, ...);

// Public forms: no internal conversions, library allocator (free with tavrel3_free), at most
// 1000000000 bytes. Null on failure, also when the library cannot be initialised.
char* tavrel3_vmprintf(const char* format, va_list ap);
char* tavrel3_mprintf(const char* format, ...);
// Formats into buffer, truncating to size - 1 bytes plus a NUL; with size <= 0 the buffer is
// left untouched. Returns buffer.
char* tavrel3_snprintf(int size, char* buffer, const char* format, ...);
