// The formatter and its accumulator. Each conversion is built in a 350-byte buffer on the stack;
// only long escaped strings and very wide fixed-point floats need a heap buffer, which is freed
// before the next conversion. Output never runs past an accumulator's capacity or limit.
#include "util/printf.h"

#include <cassert>
#include <cmath>
#include <cstring>

#include "main/connection.h"
#include "main/tavrel3.h"
#include "os/mem.h"
#include "parse/parse_tree.h"  // Token and SrcList, read by %T and %S only

namespace {

// Conversion kinds.
enum class Kind : std::uint8_t {
  Radix,       // integers
  Float,       // %f
  Exp,         // %e %E
  Generic,     // %g %G
  Size,        // %n
  String,      // %s
  Dynamic,     // %z
  Percent,     // %%
  CharX,       // %c
  SqlEscape,   // %q
  SqlEscape2,  // %Q
  SqlEscape3,  // %w
  TokenArg,    // %T
  SrcItem,     // %S
  Pointer,     // %p
  Ordinal,     // %r
};

constexpr std::uint8_t FLAG_SIGNED = 1;    // the argument is signed
constexpr std::uint8_t FLAG_INTERNAL = 2;  // only for the engine's own formatting
constexpr std::uint8_t FLAG_STRING = 4;    // the precision is not capped

struct ConversionInfo {
  char letter;
  std::uint8_t base;
  std::uint8_t flags;
  Kind kind;
  std::uint8_t charset;  // offset into kDigits (for exponent kinds: of the exponent letter)
  std::uint8_t prefix;   // offset into kPrefixes of the alternate-form prefix
};

constexpr char kDigits[] = "0123456789ABCDEF0123456789abcdef";
// Prefixes are emitted from their last character backwards, so "x0" comes out as "0x".
constexpr char kPrefixes[] = "-x0\000X0";

// In lookup order: the most frequent letters first.
constexpr ConversionInfo kConversions[] = {
    {'d', 10, FLAG_SIGNED, Kind::Radix, 0, 0},
    {'s', 0, FLAG_STRING, Kind::String, 0, 0},
    {'g', 0, FLAG_SIGNED, Kind::Generic, 30, 0},
    {'z', 0, FLAG_STRING, Kind::Dynamic, 0, 0},
    {'q', 0, FLAG_STRING, Kind::SqlEscape, 0, 0},
    {'Q', 0, FLAG_STRING, Kind::SqlEscape2, 0, 0},
    {'w', 0, FLAG_STRING, Kind::SqlEscape3, 0, 0},
    {'c', 0, 0, Kind::CharX, 0, 0},
    {'o', 8, 0, Kind::Radix, 0, 2},
    {'u', 10, 0, Kind::Radix, 0, 0},
    {'x', 16, 0, Kind::Radix, 16, 1},
    {'X', 16, 0, Kind::Radix, 0, 4},
    {'f', 0, FLAG_SIGNED, Kind::Float, 0, 0},
    {'e', 0, FLAG_SIGNED, Kind::Exp, 30, 0},
    {'E', 0, FLAG_SIGNED, Kind::Exp, 14, 0},
    {'G', 0, FLAG_SIGNED, Kind::Generic, 14, 0},
    {'i', 10, FLAG_SIGNED, Kind::Radix, 0, 0},
    {'n', 0, 0, Kind::Size, 0, 0},
    {'%', 0, 0, Kind::Percent, 0, 0},
    {'p', 16, 0, Kind::Pointer, 0, 1},
    {'T', 0, FLAG_INTERNAL, Kind::TokenArg, 0, 0},
    {'S', 0, FLAG_INTERNAL, Kind::SrcItem, 0, 0},
    {'r', 10, FLAG_SIGNED | FLAG_INTERNAL, Kind::Ordinal, 0, 0},
};
static_assert(sizeof(kConversions) / sizeof(kConversions[0]) == 23);

constexpr int kMaxWidth = TAVREL_PRINT_BUF_SIZE - 10;      // 340
constexpr int kMaxPrecision = TAVREL_PRINT_BUF_SIZE - 40;  // 310, for non-string conversions
constexpr int kMaxFloatPrecision = TAVREL_PRINT_BUF_SIZE / 2 - 10;  // 165
constexpr int kMaxExponent = 350;  // beyond this a float is infinite

// Next decimal digit of a value normalised to [0, 10): take the integer part and move the rest
// up. After 16 significant digits the rest is noise of the binary representation, so '0'.
char nextDigit(long double* value, int* significantDigits) {
  if ((*significantDigits)++ >= 16) return '0';
  int digit = static_cast<int>(*value);
  *value = (*value - digit) * 10.0L;
  return static_cast<char>('0' + digit);
}

}  // namespace

void tavrel3StrAccumInit(StrAccum* accum, char* base, int size, int maxCapacity) {
  accum->connection = nullptr;
  accum->base = base;
  accum->text = base;
  accum->length = 0;
  accum->capacity = size;
  accum->maxCapacity = maxCapacity;
  accum->allocFailed = 0;
  accum->heapAllowed = 1;
  accum->overflowed = 0;
}

void tavrel3StrAccumReset(StrAccum* accum) {
  if (accum->text != nullptr && accum->text != accum->base) {
    tavrel3DbFree(accum->connection, accum->text);
  }
  accum->text = nullptr;
}

void tavrel3StrAccumAppend(StrAccum* accum, const char* text, int n) {
  if (accum->overflowed || accum->allocFailed || accum->text == nullptr) return;
  if (n < 0) n = static_cast<int>(std::strlen(text));
  if (n == 0) return;
  // The sum is formed in 64 bits: length and n are each below 2^31 but their sum need not be.
  std::int64_t needed = static_cast<std::int64_t>(accum->length) + n;
  if (needed >= accum->capacity) {
    if (!accum->heapAllowed) {
      accum->overflowed = 1;
      n = accum->capacity - accum->length - 1;
      if (n <= 0) return;
    } else {
      needed += 1;  // the terminator
      if (needed > accum->maxCapacity) {
        tavrel3StrAccumReset(accum);
        accum->overflowed = 1;
        return;
      }
      // Grow geometrically once on the heap, so building a long text by many small appends
      // copies it a bounded number of times; the first move off the caller buffer is exact.
      std::int64_t size = needed;
      if (accum->text != accum->base) {
        std::int64_t doubled = 2 * static_cast<std::int64_t>(accum->capacity);
        if (doubled > size) size = doubled < accum->maxCapacity ? doubled : accum->maxCapacity;
      }
      char* grown;
      if (accum->text == accum->base) {
        grown = static_cast<char*>(tavrel3DbMallocRaw(accum->connection, static_cast<int>(size)));
        if (grown != nullptr) std::memcpy(grown, accum->text, accum->length);
      } else {
        grown = static_cast<char*>(
            tavrel3DbRealloc(accum->connection, accum->text, static_cast<int>(size)));
      }
      if (grown == nullptr) {
        tavrel3StrAccumReset(accum);
        accum->allocFailed = 1;
        return;
      }
      accum->text = grown;
      accum->capacity = static_cast<int>(size);
    }
  }
  std::memcpy(accum->text + accum->length, text, n);
  accum->length += n;
}

char* tavrel3StrAccumFinish(StrAccum* accum) {
  if (accum->text != nullptr) {
    accum->text[accum->length] = 0;
    if (accum->heapAllowed && accum->text == accum->base) {
      char* copy = static_cast<char*>(tavrel3DbMallocRaw(accum->connection, accum->length + 1));
      if (copy != nullptr) {
        std::memcpy(copy, accum->text, accum->length + 1);
      } else {
        accum->allocFailed = 1;
      }
      accum->text = copy;
    }
  }
  return accum->text;
}

// Appends n spaces (n <= 0: none), in blocks from a constant.
static void appendSpace(StrAccum* accum, int n) {
  static constexpr char kSpaces[] = "                             ";  // 29
  constexpr int kBlock = sizeof(kSpaces) - 1;
  while (n >= kBlock) {
    tavrel3StrAccumAppend(accum, kSpaces, kBlock);
    n -= kBlock;
  }
  if (n > 0) tavrel3StrAccumAppend(accum, kSpaces, n);
}

void tavrel3VXPrintf(StrAccum* accum, int useInternal, const char* format, va_list ap) {
  char buf[TAVREL_PRINT_BUF_SIZE];
  for (const char* fmt = format;; ++fmt) {
    if (*fmt != '%') {
      const char* start = fmt;
      while (*fmt != 0 && *fmt != '%') ++fmt;
      tavrel3StrAccumAppend(accum, start, static_cast<int>(fmt - start));
      if (*fmt == 0) return;
    }
    // *fmt is '%'.
    ++fmt;
    if (*fmt == 0) {
      tavrel3StrAccumAppend(accum, "%", 1);
      return;
    }
    bool leftJustify = false, plusSign = false, blankSign = false;
    bool alternate = false, alternate2 = false, zeroPad = false;
    for (bool more = true; more;) {
      switch (*fmt) {
        case '-':
          leftJustify = true;
          break;
        case '+':
          plusSign = true;
          break;
        case ' ':
          blankSign = true;
          break;
        case '#':
          alternate = true;
          break;
        case '!':
          alternate2 = true;
          break;
        case '0':
          zeroPad = true;
          break;
        default:
          more = false;
          continue;
      }
      ++fmt;
    }
    int width = 0;
    if (*fmt == '*') {
      int w = va_arg(ap, int);
      if (w < 0) {
        leftJustify = true;
        // -INT_MIN does not exist; any huge width is capped below anyway.
        width = w == INT32_MIN ? kMaxWidth : -w;
      } else {
        width = w;
      }
      ++fmt;
    } else {
      while (*fmt >= '0' && *fmt <= '9') {
        if (width < 100000) width = width * 10 + (*fmt - '0');
        ++fmt;
      }
    }
    if (width > kMaxWidth) width = kMaxWidth;
    int precision = -1;
    if (*fmt == '.') {
      precision = 0;
      ++fmt;
      if (*fmt == '*') {
        int p = va_arg(ap, int);
        precision = p >= 0 ? p : (p == INT32_MIN ? INT32_MAX : -p);
        ++fmt;
      } else {
        while (*fmt >= '0' && *fmt <= '9') {
          if (precision < 100000000) precision = precision * 10 + (*fmt - '0');
          ++fmt;
        }
      }
    }
    bool isLong = false, isLongLong = false;
    if (*fmt == 'l') {
      isLong = true;
      ++fmt;
      if (*fmt == 'l') {
        isLongLong = true;
        ++fmt;
      }
    }
    (void)isLong;  // a long is 32 bits to this formatter: read like an int
    const ConversionInfo* info = nullptr;
    for (const ConversionInfo& candidate : kConversions) {
      if (candidate.letter == *fmt) {
        info = &candidate;
        break;
      }
    }
    if (info == nullptr) return;  // unknown letter (or the format's end): drop the rest
    if ((info->flags & FLAG_INTERNAL) && !useInternal) return;
    if (!(info->flags & FLAG_STRING) && precision > kMaxPrecision) precision = kMaxPrecision;

    const char* text = buf;  // the converted piece
    int length = 0;
    char* extra = nullptr;       // heap buffer of this conversion, library allocator
    char* dynamicArg = nullptr;  // the %z argument, freed after use

    switch (info->kind) {
      case Kind::Pointer:
      case Kind::Radix:
      case Kind::Ordinal: {
        std::uint64_t value;
        char prefix = 0;
        bool alt = alternate;
        if (info->kind == Kind::Pointer) {
          // The full pointer: a 64-bit address cut to 32 bits would name the wrong object.
          value = reinterpret_cast<std::uintptr_t>(va_arg(ap, void*));
        } else if (info->flags & FLAG_SIGNED) {
          std::int64_t v = isLongLong ? va_arg(ap, long long) : va_arg(ap, int);
          if (v < 0) {
            value = 0 - static_cast<std::uint64_t>(v);  // exact for the most negative value
            prefix = '-';
          } else {
            value = static_cast<std::uint64_t>(v);
            prefix = plusSign ? '+' : blankSign ? ' ' : 0;
          }
        } else {
          value = isLongLong ? static_cast<std::uint64_t>(va_arg(ap, unsigned long long))
                             : va_arg(ap, unsigned int);
        }
        if (value == 0) alt = false;
        if (zeroPad && precision < width - (prefix != 0)) precision = width - (prefix != 0);
        // Built from the end of buf backwards: digits, zeros to the precision, sign, prefix.
        char* end = buf + TAVREL_PRINT_BUF_SIZE - 1;
        char* p = end;
        if (info->kind == Kind::Ordinal) {
          int x = static_cast<int>(value % 10);
          if (x >= 4 || (value / 10) % 10 == 1) x = 0;
          *(--p) = "thstndrd"[x * 2 + 1];
          *(--p) = "thstndrd"[x * 2];
        }
        const char* digits = kDigits + info->charset;
        int base = info->base;
        do {
          *(--p) = digits[value % base];
          value /= base;
        } while (value > 0);
        int digitCount = static_cast<int>(end - p);
        for (int i = precision - digitCount; i > 0; --i) *(--p) = '0';
        if (prefix) *(--p) = prefix;
        if (alt && info->prefix) {
          for (const char* pre = kPrefixes + info->prefix; *pre; ++pre) *(--p) = *pre;
        }
        text = p;
        length = static_cast<int>(end - p);
        break;
      }
      case Kind::Float:
      case Kind::Exp:
      case Kind::Generic: {
        long double value = va_arg(ap, double);
        if (precision < 0) precision = 6;
        if (precision > kMaxFloatPrecision) precision = kMaxFloatPrecision;
        char prefix;
        if (value < 0.0L) {  // so -0.0 prints without a sign
          value = -value;
          prefix = '-';
        } else {
          prefix = plusSign ? '+' : blankSign ? ' ' : 0;
        }
        Kind kind = info->kind;
        if (kind == Kind::Generic && precision > 0) --precision;
        // The step is the double nearest 0.1, a little above it: the rounder then errs upward,
        // so a value exactly halfway in decimal (2.75 to one place) rounds away from zero
        // instead of losing the tie to the extended type's own rounding of 0.1.
        long double rounder = 0.5L;
        for (int i = precision; i > 0; --i) rounder *= 0.1;
        if (kind == Kind::Float) value += rounder;
        if (std::isnan(value)) {
          text = "NaN";
          length = 3;
          break;
        }
        int exponent = 0;
        if (value > 0.0L) {
          while (value >= 1e32L && exponent <= kMaxExponent) {
            value /= 1e32L;
            exponent += 32;
          }
          while (value >= 1e8L && exponent <= kMaxExponent) {
            value /= 1e8L;
            exponent += 8;
          }
          while (value >= 10.0L && exponent <= kMaxExponent) {
            value /= 10.0L;
            ++exponent;
          }
          while (value < 1e-8L) {
            value *= 1e8L;
            exponent -= 8;
          }
          while (value < 1.0L) {
            value *= 10.0L;
            --exponent;
          }
          if (exponent > kMaxExponent) {
            text = prefix == '-' ? "-Inf" : prefix == '+' ? "+Inf" : "Inf";
            length = static_cast<int>(std::strlen(text));
            break;
          }
        }
        if (kind != Kind::Float) {
          value += rounder;
          if (value >= 10.0L) {
            value *= 0.1L;
            ++exponent;
          }
        }
        bool removeTrailingZeros = false;
        if (kind == Kind::Generic) {
          removeTrailingZeros = !alternate;
          if (exponent < -4 || exponent > precision) {
            kind = Kind::Exp;
          } else {
            precision -= exponent;
            kind = Kind::Float;
          }
        }
        int e2 = kind == Kind::Exp ? 0 : exponent;
        // Fixed form of a large value has e2 + 1 digits before the point, more than the stack
        // buffer holds for values near the double range: such text is built on the heap.
        char* out = buf;
        std::int64_t need = static_cast<std::int64_t>(e2 > 0 ? e2 : 0) + precision + width + 15;
        if (need > TAVREL_PRINT_BUF_SIZE) {
          extra = static_cast<char*>(tavrel3Malloc(static_cast<int>(need)));
          if (extra == nullptr) {
            accum->allocFailed = 1;
            tavrel3StrAccumReset(accum);
            return;
          }
          out = extra;
        }
        char* p = out;
        int significant = 0;
        bool point = precision > 0 || alternate || alternate2;
        if (prefix) *p++ = prefix;
        if (e2 < 0) {
          *p++ = '0';
        } else {
          for (; e2 >= 0; --e2) *p++ = nextDigit(&value, &significant);
        }
        if (point) *p++ = '.';
        for (++e2; e2 < 0 && precision > 0; --precision, ++e2) *p++ = '0';
        while (precision-- > 0) *p++ = nextDigit(&value, &significant);
        if (removeTrailingZeros && point) {
          while (p[-1] == '0') --p;
          if (p[-1] == '.') {
            if (alternate2) {
              *p++ = '0';
            } else {
              --p;
            }
          }
        }
        if (kind == Kind::Exp) {
          *p++ = kDigits[info->charset];
          if (exponent < 0) {
            *p++ = '-';
            exponent = -exponent;
          } else {
            *p++ = '+';
          }
          if (exponent >= 100) {
            *p++ = static_cast<char>('0' + exponent / 100);
            exponent %= 100;
          }
          *p++ = static_cast<char>('0' + exponent / 10);
          *p++ = static_cast<char>('0' + exponent % 10);
        }
        length = static_cast<int>(p - out);
        if (zeroPad && !leftJustify && length < width) {
          int pad = width - length;
          int keep = prefix != 0;  // the sign stays in front of the zeros
          std::memmove(out + keep + pad, out + keep, length - keep);
          std::memset(out + keep, '0', pad);
          length = width;
        }
        text = out;
        break;
      }
      case Kind::Size:
        *va_arg(ap, int*) = accum->length;
        length = 0;
        width = 0;
        break;
      case Kind::Percent:
        buf[0] = '%';
        length = 1;
        break;
      case Kind::CharX: {
        char c = static_cast<char>(va_arg(ap, int));
        if (precision >= 0) {
          std::memset(buf, c, precision);  // precision <= 310 here
          length = precision;
        } else {
          buf[0] = c;
          length = 1;
        }
        break;
      }
      case Kind::String:
      case Kind::Dynamic: {
        const char* s = va_arg(ap, const char*);
        if (info->kind == Kind::Dynamic) dynamicArg = const_cast<char*>(s);
        if (s == nullptr) s = "";
        if (precision >= 0) {
          length = 0;
          while (length < precision && s[length] != 0) ++length;
        } else {
          length = static_cast<int>(std::strlen(s));
        }
        text = s;
        break;
      }
      case Kind::SqlEscape:
      case Kind::SqlEscape2:
      case Kind::SqlEscape3: {
        const char* s = va_arg(ap, const char*);
        const char quote = info->kind == Kind::SqlEscape3 ? '"' : '\'';
        const bool isNull = s == nullptr;
        if (isNull) s = info->kind == Kind::SqlEscape2 ? "NULL" : "(NULL)";
        const bool enclose = !isNull && info->kind == Kind::SqlEscape2;
        std::int64_t n = 0, quotes = 0;
        for (; s[n] != 0; ++n) quotes += s[n] == quote;
        std::int64_t need = n + quotes + 3;  // two enclosing quotes and the terminator
        char* out = buf;
        if (need > TAVREL_PRINT_BUF_SIZE) {
          if (need > INT32_MAX) {
            accum->allocFailed = 1;
            tavrel3StrAccumReset(accum);
            return;
          }
          extra = static_cast<char*>(tavrel3Malloc(static_cast<int>(need)));
          if (extra == nullptr) {
            accum->allocFailed = 1;
            tavrel3StrAccumReset(accum);
            return;
          }
          out = extra;
        }
        char* p = out;
        if (enclose) *p++ = quote;
        for (std::int64_t i = 0; i < n; ++i) {
          *p++ = s[i];
          if (s[i] == quote) *p++ = quote;
        }
        if (enclose) *p++ = quote;
        *p = 0;
        text = out;
        length = static_cast<int>(p - out);
        break;
      }
      case Kind::TokenArg: {
        const Token* token = va_arg(ap, const Token*);
        if (token != nullptr && token->text != nullptr && token->length > 0) {
          tavrel3StrAccumAppend(accum, reinterpret_cast<const char*>(token->text),
                                static_cast<int>(token->length));
        }
        length = width = 0;
        break;
      }
      case Kind::SrcItem: {
        const SrcList* list = va_arg(ap, const SrcList*);
        int k = va_arg(ap, int);
        // REQUIRES of the engine's own formats: k names an item of list.
        assert(list != nullptr && k >= 0 && k < list->count);
        const SrcListItem* item = list->items + k;
        if (item->database != nullptr) {
          tavrel3StrAccumAppend(accum, item->database, -1);
          tavrel3StrAccumAppend(accum, ".", 1);
        }
        if (item->name != nullptr) tavrel3StrAccumAppend(accum, item->name, -1);
        length = width = 0;
        break;
      }
    }
    if (!leftJustify) appendSpace(accum, width - length);
    if (length > 0) tavrel3StrAccumAppend(accum, text, length);
    if (leftJustify) appendSpace(accum, width - length);
    if (extra != nullptr) tavrel3Free(extra);
    // The connection's allocator frees both its own (possibly lookaside) blocks and heap ones.
    if (dynamicArg != nullptr) tavrel3DbFree(accum->connection, dynamicArg);
  }
}

char* tavrel3VMPrintf(Connection* c, const char* format, va_list ap) {
  char base[TAVREL_PRINT_BUF_SIZE];
  StrAccum accum;
  int limit = c != nullptr ? c->limits[TAVREL_LIMIT_LENGTH] : TAVREL_MAX_LENGTH;
  // A LENGTH limit below the stack buffer's size must still be enforced: the buffer is cut
  // to it, so that reaching it takes the growing path, which checks the limit.
  int size = limit < TAVREL_PRINT_BUF_SIZE ? (limit > 1 ? limit : 1) : TAVREL_PRINT_BUF_SIZE;
  tavrel3StrAccumInit(&accum, base, size, limit);
  accum.connection = c;
  tavrel3VXPrintf(&accum, 1, format, ap);
  char* z = tavrel3StrAccumFinish(&accum);
  // The connection allocator flags its own failures; a conversion buffer from the library
  // allocator does not, so the flag is set here as well.
  if (accum.allocFailed && c != nullptr) c->allocFailed = 1;
  return z;
}

char* tavrel3MPrintf(Connection* c, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* z = tavrel3VMPrintf(c, format, ap);
  va_end(ap);
  return z;
}

char* tavrel3MAppendf(Connection* c, char* old, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* z = tavrel3VMPrintf(c, format, ap);
  va_end(ap);
  tavrel3DbFree(c, old);  // only now: the arguments may point into it
  return z;
}

void tavrel3SetString(char** slot, Connection* c, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* z = tavrel3VMPrintf(c, format, ap);
  va_end(ap);
  tavrel3DbFree(c, *slot);
  *slot = z;
}

char* tavrel3_vmprintf(const char* format, va_list ap) {
  if (tavrel3_initialize() != TAVREL_OK) return nullptr;
  char base[TAVREL_PRINT_BUF_SIZE];
  StrAccum accum;
  tavrel3StrAccumInit(&accum, base, sizeof(base), TAVREL_MAX_LENGTH);
  tavrel3VXPrintf(&accum, 0, format, ap);
  return tavrel3StrAccumFinish(&accum);
}

char* tavrel3_mprintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* z = tavrel3_vmprintf(format, ap);
  va_end(ap);
  return z;
}

char* tavrel3_snprintf(int size, char* buffer, const char* format, ...) {
  if (size <= 0) return buffer;
  StrAccum accum;
  tavrel3StrAccumInit(&accum, buffer, size, 0);
  accum.heapAllowed = 0;
  va_list ap;
  va_start(ap, format);
  tavrel3VXPrintf(&accum, 0, format, ap);
  va_end(ap);
  return tavrel3StrAccumFinish(&accum);
}
