// The core scalar and aggregate SQL functions and the static table that registers them. Every
// function reads its arguments and sets its result only through the function-call interface;
// result buffers come from contextMalloc, so no result exceeds the connection's length limit.
// A function that sets no result yields NULL.
#include "func/func.h"

#include <cmath>
#include <cstring>

#include "func/date.h"
#include "func/like.h"
#include "main/connection.h"
#include "main/random.h"
#include "main/statement.h"
#include "os/mem.h"
#include "parse/func_def.h"
#include "util/printf.h"
#include "util/utf.h"
#include "util/util.h"
#include "vdbe/vdbe.h"
#include "vdbe/vdbe_mem.h"

namespace {

constexpr std::int64_t kLargestInt64 = INT64_MAX;
constexpr std::int64_t kSmallestInt64 = INT64_MIN;
// zeroblob(N) refuses N above this whatever the connection's limit (the limit applies too).
constexpr std::int64_t kMaxZeroBlob = 1000000000;
// round() prints its argument into a buffer of this size.
constexpr int kRoundBufferSize = 500;
constexpr int kRoundMaxDigits = 30;

// Running state of "sum", "total" and "avg".
struct SumCtx {
  double rSum;            // every counted value, as a real
  std::int64_t iSum;      // the integer sum while exact
  std::int64_t count;     // non-NULL values seen
  std::uint8_t overflow;  // the integer sum overflowed
  std::uint8_t approx;    // a non-integer value was added
};
static_assert(std::is_trivial_v<SumCtx>);

}  // namespace

// The connection whose limits and allocator the call uses.
static Connection* callConnection(tavrel3_context* ctx) { return tavrel3_context_db_handle(ctx); }

// The collating sequence that the call received (functions flagged TAVREL_FUNC_NEEDCOLL).
static const CollSeq* callCollation(tavrel3_context* ctx) { return ctx->pColl; }

// Allocates n bytes for a result. Over the connection's length limit the call fails with
// "string or blob too big"; when memory runs out, with out of memory. Null in both cases.
// The buffer is freed with tavrel3Free (the destructor handed to the result setter).
static void* contextMalloc(tavrel3_context* ctx, std::int64_t n) {
  Connection* c = callConnection(ctx);
  if (n > c->limits[TAVREL_LIMIT_LENGTH]) {
    tavrel3_result_error_toobig(ctx);
    return nullptr;
  }
  // The allocator answers a request of 0 bytes with null, which is not a failure here.
  void* z = tavrel3Malloc(n > 0 ? static_cast<int>(n) : 1);
  if (z == nullptr) tavrel3_result_error_nomem(ctx);
  return z;
}

// Skips one UTF-8 character: a lead byte from 0xC0 takes the continuation bytes after it.
static inline const unsigned char* skipUtf8(const unsigned char* z, const unsigned char* end) {
  if (*z++ >= 0xC0) {
    while (z < end && (*z & 0xC0) == 0x80) ++z;
  }
  return z;
}

static inline unsigned char asciiUpper(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
}
static inline unsigned char asciiLower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

static void hexDigits(const unsigned char* bytes, int n, char* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < n; ++i) {
    *out++ = kHex[bytes[i] >> 4];
    *out++ = kHex[bytes[i] & 0x0F];
  }
}

// min(X, Y, ...) and max(X, Y, ...): NULL as soon as any argument is NULL. For min a later
// equal argument replaces the choice; for max the earlier one stays.
static void minmaxFunc(tavrel3_context* ctx, int argc, tavrel3_value** argv) {
  if (argc == 0) return;
  // mask 0 keeps the later of two equals (min); all bits (max) turn ">= 0" into "< 0".
  const int mask = tavrel3_user_data(ctx) != nullptr ? -1 : 0;
  const CollSeq* coll = callCollation(ctx);
  int best = 0;
  if (tavrel3_value_type(argv[0]) == TAVREL_NULL) return;
  for (int i = 1; i < argc; ++i) {
    if (tavrel3_value_type(argv[i]) == TAVREL_NULL) return;
    if ((tavrel3MemCompare(argv[best], argv[i], coll) ^ mask) >= 0) best = i;
  }
  tavrel3_result_value(ctx, argv[best]);
}

static void typeofFunc(tavrel3_context* ctx, int, tavrel3_value** argv) {
  const char* name;
  switch (tavrel3_value_type(argv[0])) {
    case TAVREL_NULL:
      name = "null";
      break;
    case TAVREL_INTEGER:
      name = "integer";
      break;
    case TAVREL_FLOAT:
      name = "real";
      break;
    case TAVREL_TEXT:
      name = "text";
      break;
    default:
      name = "blob";
      break;
  }
  tavrel3_result_text(ctx, name, -1, TAVREL_STATIC);
}

// Bytes for numbers and blobs, characters (up to a NUL) for text.
static void lengthFunc(tavrel3_context* ctx, int, tavrel3_value** argv) {
  switch (tavrel3_value_type(argv[0])) {
    case TAVREL_BLOB:
    case TAVREL_INTEGER:
    case TAVREL_FLOAT:
      tavrel3_result_int(ctx, tavrel3_value_bytes(argv[0]));
      break;
    case TAVREL_TEXT: {
      const unsigned char* z = tavrel3_value_text(argv[0]);
      if (z == nullptr) return;  // out of memory converting; already flagged
      const unsigned char* end = z + tavrel3_value_bytes(argv[0]);
      int length = 0;
      while (z < end && *z != 0) {
        z = skipUtf8(z, end);
        ++length;
      }
      tavrel3_result_int(ctx, length);
      break;
    }
    default:
      tavrel3_result_null(ctx);
      break;
  }
}

static void absFunc(tavrel3_context* ctx, int, tavrel3_value** argv) {
  switch (tavrel3_value_type(argv[0])) {
    case TAVREL_INTEGER: {
      std::int64_t v = tavrel3_value_int64(argv[0]);
      if (v < 0) {
        if (v == kSmallestInt64) {
          tavrel3_result_error(ctx, "integer overflow", -1);
          return;
        }
        v = -v;
      }
      tavrel3_result_int64(ctx, v);
      break;
    }
    case TAVREL_NULL:
      tavrel3_result_null(ctx);
      break;
    default: {
      // fabs, not a comparison with 0: the absolute value of -0.0 is +0.0.
      tavrel3_result_double(ctx, std::fabs(tavrel3_value_double(argv[0])));
      break;
    }
  }
}

// substr(X, Y [, Z]): character positions for text, byte positions for blobs. The position
// arithmetic is done so that no 64-bit value overflows whatever Y and Z are.
static void substrFunc(tavrel3_context* ctx, int argc, tavrel3_value** argv) {
  if (tavrel3_value_type(argv[1]) == TAVREL_NULL ||
      (argc == 3 && tavrel3_value_type(argv[2]) == TAVREL_NULL)) {
    return;
  }
  const bool isBlob = tavrel3_value_type(argv[0]) == TAVREL_BLOB;
  const unsigned char* z;
  const unsigned char* end;
  std::int64_t length;
  if (isBlob) {
    z = static_cast<const unsigned char*>(tavrel3_value_blob(argv[0]));
    length = tavrel3_value_bytes(argv[0]);
    if (z == nullptr && length > 0) return;  // out of memory expanding a zero blob
    end = z + length;
  } else {
    z = tavrel3_value_text(argv[0]);
    if (z == nullptr) return;
    end = z + tavrel3_value_bytes(argv[0]);
    length = 0;
    for (const unsigned char* p = z; p < end && *p != 0; p = skipUtf8(p, end)) ++length;
  }
  std::int64_t p1 = tavrel3_value_int64(argv[1]);
  std::int64_t p2 =
      argc == 3 ? tavrel3_value_int64(argv[2]) : callConnection(ctx)->limits[TAVREL_LIMIT_LENGTH];
  bool negativeP2 = false;
  if (p2 < 0) {
    negativeP2 = true;
    // -INT64_MIN does not exist; one less gives the same result since p1 <= INT64_MAX.
    p2 = p2 == kSmallestInt64 ? kLargestInt64 : -p2;
  }
  if (p1 < 0) {
    p1 += length;
    if (p1 < 0) {
      p2 += p1;
      if (p2 < 0) p2 = 0;
      p1 = 0;
    }
  } else if (p1 > 0) {
    --p1;
  } else if (p2 > 0) {
    --p2;
  }
  if (negativeP2) {
    p1 -= p2;
    if (p1 < 0) {
      p2 += p1;
      p1 = 0;
    }
  }
  if (p1 > length) p1 = length;  // then nothing remains to take
  if (p2 > length - p1) p2 = length - p1;
  if (p2 < 0) p2 = 0;
  if (isBlob) {
    // An empty blob may come without bytes; the result is still an empty blob, not NULL.
    static const unsigned char kNoBytes[1] = {0};
    const unsigned char* from = z != nullptr ? z + p1 : kNoBytes;
    tavrel3_result_blob(ctx, from, static_cast<int>(p2), TAVREL_TRANSIENT);
  } else {
    const unsigned char* start = z;
    for (; start < end && *start != 0 && p1 > 0; --p1) start = skipUtf8(start, end);
    const unsigned char* stop = start;
    for (; stop < end && *stop != 0 && p2 > 0; --p2) stop = skipUtf8(stop, end);
    tavrel3_result_text(ctx, reinterpret_cast<const char*>(start), static_cast<int>(stop - start),
                        TAVREL_TRANSIENT);
  }
}

// round(X [, N]): N clamped to 0..30; printed with "%.*f" and read back, so the result is the
// nearest real to the decimal rounding. Always REAL.
static void roundFunc(tavrel3_context* ctx, int argc, tavrel3_value** argv) {
  int digits = 0;
  if (argc == 2) {
    if (tavrel3_value_type(argv[1]) == TAVREL_NULL) return;
    std::int64_t n = tavrel3_value_int64(argv[1]);
    digits = n > kRoundMaxDigits ? kRoundMaxDigits : n < 0 ? 0 : static_cast<int>(n);
  }
  if (tavrel3_value_type(argv[0]) == TAVREL_NULL) return;
  double r = tavrel3_value_double(argv[0]);
  // Infinities have no digits to print; they round to themselves. So does a value whose
  // spacing between neighbouring doubles is at least 10^-digits (|r| * 10^digits >= 2^53):
  // the nearest double to r rounded is r itself, while printing it would keep only the
  // formatter's 16 significant digits and lose the 17th a double may need. Below that bound
  // the rounded value has at most 16 digits, which the formatter prints exactly.
  if (r - r == 0.0 && std::fabs(r) * std::pow(10.0, digits) < 9007199254740992.0) {
    char buffer[kRoundBufferSize];
    tavrel3_snprintf(kRoundBufferSize, buffer, "%.*f", digits, r);
    tavrel3AtoF(buffer, &r);
  }
  tavrel3_result_double(ctx, r);
}

// upper(X), lower(X): only ASCII letters change; the bytes are copied as they are otherwise.
static void caseFunc(tavrel3_context* ctx, tavrel3_value* arg, bool toUpper) {
  const unsigned char* in = tavrel3_value_text(arg);
  if (in == nullptr) return;
  int n = tavrel3_value_bytes(arg);
  auto* out = static_cast<unsigned char*>(contextMalloc(ctx, static_cast<std::int64_t>(n) + 1));
  if (out == nullptr) return;
  for (int i = 0; i < n; ++i) out[i] = toUpper ? asciiUpper(in[i]) : asciiLower(in[i]);
  out[n] = 0;
  tavrel3_result_text(ctx, reinterpret_cast<char*>(out), n, tavrel3Free);
}
static void upperFunc(tavrel3_context* ctx, int, tavrel3_value** argv) {
  caseFunc(ctx, argv[0], true);
}
static void lowerFunc(tavrel3_context* ctx, int, tavrel3_value** argv) {
  caseFunc(ctx, argv[0], false);
}

// ifnull(X, Y) and coalesce(...): the first argument that is not NULL.
static void ifnullFunc(tavrel3_context* ctx, int argc, tavrel3_value** argv) {
  for (int i = 0; i < argc; ++i) {
    if (tavrel3_value_type(argv[i]) != TAVREL_NULL) {
      tavrel3_result_value(ctx, argv[i]);
      return;
    }
  }
}

// random(): a 64-bit integer from the library's generator; the smallest integer becomes 0 so
// that abs(random()) never overflows.
static void randomFunc(tavrel3_context* ctx, int, tavrel3_value**) {
  std::uint64_t bits;
  tavrel3_randomness(static_cast<int>(sizeof(bits)), &bits);
  if ((bits << 1) == 0) bits = 0;
  tavrel3_result_int64(ctx, static_cast<std::int64_t>(bits));
}

// randomblob(N): N random bytes, at least one.
static void randomBlob(tavrel3_context* ctx, int, tavrel3_value** argv) {
  std::int64_t n = tavrel3_value_int64(argv[0]);
  if (n < 1) n = 1;
  auto* p = static_cast<unsigned char*>(contextMalloc(ctx, n));
  if (p == nullptr) return;
  tavrel3_randomness(static_cast<int>(n), p);
  tavrel3_result_blob(ctx, p, static_cast<int>(n), tavrel3Free);
}

static void lastInsertRowidFunc(tavrel3_context* ctx, int, tavrel3_value**) {
  tavrel3_result_int64(ctx, callConnection(ctx)->lastRowid);
}
static void changesFunc(tavrel3_context* ctx, int, tavrel3_value**) {
  tavrel3_result_int(ctx, callConnection(ctx)->changeCount);
}
static void totalChangesFunc(tavrel3_context* ctx, int, tavrel3_value**) {
  tavrel3_result_int(ctx, callConnection(ctx)->totalChangeCount);
}

// like(P, S [, E]) and glob(P, S): the pattern comes first (S LIKE P calls like(P, S)).
static void likeFunc(tavrel3_context* ctx, int argc, tavrel3_value** argv) {
  Connection* c = callConnection(ctx);
  const unsigned char* pattern = tavrel3_value_text(argv[0]);
  int patternBytes = tavrel3_value_bytes(argv[0]);
  const unsigned char* string = tavrel3_value_text(argv[1]);
  int stringBytes = tavrel3_value_bytes(argv[1]);
  // The matcher is linear in memory, but its time still grows with the pattern.
  if (patternBytes > c->limits[TAVREL_LIMIT_LIKE_PATTERN_LENGTH]) {
    tavrel3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
    return;
  }
  std::uint32_t escape = 0;
  if (argc == 3) {
    const unsigned char* esc = tavrel3_value_text(argv[2]);
    if (esc == nullptr) return;
    const unsigned char* escEnd = esc + tavrel3_value_bytes(argv[2]);
    // Exactly one character before the end or a NUL.
    if (tavrel3Utf8CharLen(reinterpret_cast<const char*>(esc), static_cast<int>(escEnd - esc)) !=
        1) {
      tavrel3_result_error(ctx, "ESCAPE expression must be a single character", -1);
      return;
    }
    escape = tavrel3Utf8Read(esc, escEnd, &esc);
  }
  if (pattern == nullptr || string == nullptr) return;
  const auto* info = static_cast<const CompareInfo*>(tavrel3_user_data(ctx));
  tavrel3_result_int(
      ctx, patternCompare(
               {reinterpret_cast<const char*>(pattern), static_cast<std::size_t>(patternBytes)},
               {reinterpret_cast<const char*>(string), static_cast<std::size_t>(stringBytes)}, info,
               escape));
}

// nullif(X, Y): X unless X and Y are equal under the call's collation.
static void nullifFunc(tavrel3_context* ctx, int, tavrel3_value** argv) {
  if (tavrel3MemCompare(argv[0], argv[1], callCollation(ctx)) != 0) {
    tavrel3_result_value(ctx, argv[0]);
  }
}

static void versionFunc(tavrel3_context* ctx, int, tavrel3_value**) {
  tavrel3_result_text(ctx, tavrel3_libversion(), -1, TAVREL_STATIC);
}

// quote(X): the value as an SQL literal.
static void quoteFunc(tavrel3_context* ctx, int, tavrel3_value** argv) {
  switch (tavrel3_value_type(argv[0])) {
    case TAVREL_INTEGER:
    case TAVREL_FLOAT:
      tavrel3_result_value(ctx, argv[0]);
      break;
    case TAVREL_BLOB: {
      const auto* blob = static_cast<const unsigned char*>(tavrel3_value_blob(argv[0]));
      int n = tavrel3_value_bytes(argv[0]);
      if (blob == nullptr && n > 0) return;  // out of memory expanding a zero blob
      auto* z = static_cast<char*>(contextMalloc(ctx, 2 * static_cast<std::int64_t>(n) + 4));
      if (z == nullptr) return;
      z[0] = 'X';
      z[1] = '\'';
      hexDigits(blob, n, z + 2);
      z[2 * n + 2] = '\'';
      z[2 * n + 3] = 0;
      tavrel3_result_text(ctx, z, 2 * n + 3, tavrel3Free);
      break;
    }
    case TAVREL_TEXT: {
      const unsigned char* text = tavrel3_value_text(argv[0]);
      if (text == nullptr) return;
      int n = tavrel3_value_bytes(argv[0]);
      std::int64_t quotes = 0;
      for (int i = 0; i < n; ++i) quotes += text[i] == '\'';
      auto* z = static_cast<char*>(contextMalloc(ctx, n + quotes + 3));
      if (z == nullptr) return;
      int j = 0;
      z[j++] = '\'';
      for (int i = 0; i < n; ++i) {
        z[j++] = static_cast<char>(text[i]);
        if (text[i] == '\'') z[j++] = '\'';
      }
      z[j++] = '\'';
      z[j] = 0;
      tavrel3_result_text(ctx, z, j, tavrel3Free);
      break;
    }
    default:
      tavrel3_result_text(ctx, "NULL", 4, TAVREL_STATIC);
      break;
  }
}

// hex(X): two upper-case hexadecimal digits per byte of the blob or of the text form.
static void hexFunc(tavrel3_context* ctx, int, tavrel3_value** argv) {
  const auto* blob = static_cast<const unsigned char*>(tavrel3_value_blob(argv[0]));
  int n = tavrel3_value_bytes(argv[0]);
  if (blob == nullptr && n > 0) return;  // out of memory expanding or converting
  auto* z = static_cast<char*>(contextMalloc(ctx, 2 * static_cast<std::int64_t>(n) + 1));
  if (z == nullptr) return;
  hexDigits(blob, n, z);
  z[2 * n] = 0;
  tavrel3_result_text(ctx, z, 2 * n, tavrel3Free);
}

// zeroblob(N): N zero bytes held as a count; a negative N gives an empty blob.
static void zeroblobFunc(tavrel3_context* ctx, int, tavrel3_value** argv) {
  std::int64_t n = tavrel3_value_int64(argv[0]);
  if (n > kMaxZeroBlob || n > callConnection(ctx)->limits[TAVREL_LIMIT_LENGTH]) {
    tavrel3_result_error_toobig(ctx);
    return;
  }
  tavrel3_result_zeroblob(ctx, n < 0 ? 0 : static_cast<int>(n));
}

// replace(X, Y, Z): every occurrence of Y in X, left to right without overlap, becomes Z.
static void replaceFunc(tavrel3_context* ctx, int, tavrel3_value** argv) {
  const unsigned char* str = tavrel3_value_text(argv[0]);
  if (str == nullptr) return;
  int nStr = tavrel3_value_bytes(argv[0]);
  const unsigned char* pat = tavrel3_value_text(argv[1]);
  if (pat == nullptr) return;
  int nPat = tavrel3_value_bytes(argv[1]);
  const unsigned char* rep = tavrel3_value_text(argv[2]);
  if (rep == nullptr) return;
  int nRep = tavrel3_value_bytes(argv[2]);
  if (nPat == 0) {
    tavrel3_result_value(ctx, argv[0]);
    return;
  }
  Connection* c = callConnection(ctx);
  std::int64_t nOut = static_cast<std::int64_t>(nStr) + 1;
  auto* out = static_cast<unsigned char*>(contextMalloc(ctx, nOut));
  if (out == nullptr) return;
  std::int64_t j = 0;
  int i = 0;
  for (; i <= nStr - nPat; ++i) {
    if (str[i] != pat[0] || std::memcmp(&str[i], pat, nPat) != 0) {
      out[j++] = str[i];
      continue;
    }
    nOut += nRep - nPat;
    if (nOut - 1 > c->limits[TAVREL_LIMIT_LENGTH]) {
      tavrel3_result_error_toobig(ctx);
      tavrel3Free(out);
      return;
    }
    if (nRep > nPat) {
      auto* grown = static_cast<unsigned char*>(tavrel3Realloc(out, static_cast<int>(nOut)));
      if (grown == nullptr) {
        tavrel3_result_error_nomem(ctx);
        tavrel3Free(out);
        return;
      }
      out = grown;
    }
    std::memcpy(&out[j], rep, nRep);
    j += nRep;
    i += nPat - 1;
  }
  // The tail shorter than the pattern cannot hold an occurrence.
  std::memcpy(&out[j], &str[i], nStr - i);
  j += nStr - i;
  out[j] = 0;
  tavrel3_result_text(ctx, reinterpret_cast<char*>(out), static_cast<int>(j), tavrel3Free);
}

// trim, ltrim, rtrim (user data: 1 left, 2 right, 3 both): strip whole characters of the set
// (a blank by default) from the chosen ends.
static void trimFunc(tavrel3_context* ctx, int argc, tavrel3_value** argv) {
  if (tavrel3_value_type(argv[0]) == TAVREL_NULL) return;
  const unsigned char* in = tavrel3_value_text(argv[0]);
  if (in == nullptr) return;
  int nIn = tavrel3_value_bytes(argv[0]);

  static const unsigned char kBlank[] = " ";
  const unsigned char* set = kBlank;
  int nSet = 1;
  if (argc == 2) {
    if (tavrel3_value_type(argv[1]) == TAVREL_NULL) return;
    set = tavrel3_value_text(argv[1]);
    if (set == nullptr) return;
    nSet = tavrel3_value_bytes(argv[1]);
  }
  const unsigned char* setEnd = set + nSet;
  const auto flags = reinterpret_cast<std::uintptr_t>(tavrel3_user_data(ctx));

  // Each member is a span of set; the text of a character is matched byte for byte, so only a
  // whole character is ever removed. The set is rescanned per step: sets are short.
  auto matchesAt = [&](const unsigned char* at, int available, int* length) {
    for (const unsigned char* p = set; p < setEnd && *p != 0;) {
      const unsigned char* q = skipUtf8(p, setEnd);
      int len = static_cast<int>(q - p);
      if (len <= available && std::memcmp(at, p, len) == 0) {
        *length = len;
        return true;
      }
      p = q;
    }
    return false;
  };
  auto matchesBefore = [&](int available, int* length) {
    for (const unsigned char* p = set; p < setEnd && *p != 0;) {
      const unsigned char* q = skipUtf8(p, setEnd);
      int len = static_cast<int>(q - p);
      if (len <= available && std::memcmp(in + available - len, p, len) == 0) {
        *length = len;
        return true;
      }
      p = q;
    }
    return false;
  };
  int len = 0;
  if (flags & 1) {
    while (nIn > 0 && matchesAt(in, nIn, &len)) {
      in += len;
      nIn -= len;
    }
  }
  if (flags & 2) {
    while (nIn > 0 && matchesBefore(nIn, &len)) nIn -= len;
  }
  tavrel3_result_text(ctx, reinterpret_cast<const char*>(in), nIn, TAVREL_TRANSIENT);
}

// load_extension(F [, P]).
static void loadExt(tavrel3_context* ctx, int argc, tavrel3_value** argv) {
  const auto* file = reinterpret_cast<const char*>(tavrel3_value_text(argv[0]));
  if (file == nullptr) return;
  const char* proc =
      argc == 2 ? reinterpret_cast<const char*>(tavrel3_value_text(argv[1])) : nullptr;
  char* message = nullptr;
  if (tavrel3_load_extension(callConnection(ctx), file, proc, &message) != TAVREL_OK) {
    tavrel3_result_error(ctx, message != nullptr ? message : "extension loading failed", -1);
    tavrel3Free(message);
  }
}

void tavrel3InvalidFunction(tavrel3_context* ctx, int, tavrel3_value**) {
  char* message =
      tavrel3_mprintf("unable to use function %s in the requested context", ctx->pFunc->name);
  if (message == nullptr) {
    tavrel3_result_error_nomem(ctx);
    return;
  }
  tavrel3_result_error(ctx, message, -1);
  tavrel3Free(message);
}

// sum, total, avg: NULLs skipped; others given numeric affinity first.
static void sumStep(tavrel3_context* ctx, int, tavrel3_value** argv) {
  auto* p = static_cast<SumCtx*>(tavrel3_aggregate_context(ctx, sizeof(SumCtx)));
  int type = tavrel3_value_numeric_type(argv[0]);
  if (p == nullptr || type == TAVREL_NULL) return;
  ++p->count;
  if (type == TAVREL_INTEGER) {
    std::int64_t v = tavrel3_value_int64(argv[0]);
    p->rSum += static_cast<double>(v);
    if ((p->approx | p->overflow) == 0 && __builtin_add_overflow(p->iSum, v, &p->iSum)) {
      p->overflow = 1;
    }
  } else {
    p->rSum += tavrel3_value_double(argv[0]);
    p->approx = 1;
  }
}
static void sumFinalize(tavrel3_context* ctx) {
  auto* p = static_cast<SumCtx*>(tavrel3_aggregate_context(ctx, 0));
  if (p == nullptr || p->count == 0) return;
  if (p->overflow && !p->approx) {
    tavrel3_result_error(ctx, "integer overflow", -1);
  } else if (p->approx || p->overflow) {
    tavrel3_result_double(ctx, p->rSum);
  } else {
    tavrel3_result_int64(ctx, p->iSum);
  }
}
static void avgFinalize(tavrel3_context* ctx) {
  auto* p = static_cast<SumCtx*>(tavrel3_aggregate_context(ctx, 0));
  if (p != nullptr && p->count > 0) {
    tavrel3_result_double(ctx, p->rSum / static_cast<double>(p->count));
  }
}
static void totalFinalize(tavrel3_context* ctx) {
  auto* p = static_cast<SumCtx*>(tavrel3_aggregate_context(ctx, 0));
  tavrel3_result_double(ctx, p != nullptr ? p->rSum : 0.0);
}

// count(*) and count(X).
static void countStep(tavrel3_context* ctx, int argc, tavrel3_value** argv) {
  auto* p = static_cast<std::int64_t*>(tavrel3_aggregate_context(ctx, sizeof(std::int64_t)));
  if (p != nullptr && (argc == 0 || tavrel3_value_type(argv[0]) != TAVREL_NULL)) ++*p;
}
static void countFinalize(tavrel3_context* ctx) {
  auto* p = static_cast<std::int64_t*>(tavrel3_aggregate_context(ctx, 0));
  tavrel3_result_int64(ctx, p != nullptr ? *p : 0);
}

// min(X), max(X) as aggregates: the accumulator holds a copy of the best value so far.
static void minmaxStep(tavrel3_context* ctx, int, tavrel3_value** argv) {
  Mem* arg = argv[0];
  auto* best = static_cast<Mem*>(tavrel3_aggregate_context(ctx, sizeof(Mem)));
  if (best == nullptr) return;
  if (tavrel3_value_type(arg) == TAVREL_NULL) return;
  if (best->flags != 0) {
    const bool isMax = tavrel3_user_data(ctx) != nullptr;
    int cmp = tavrel3MemCompare(best, arg, callCollation(ctx));
    if (isMax ? cmp >= 0 : cmp <= 0) return;  // equal values keep the first
  }
  if (tavrel3VdbeMemCopy(best, arg) != TAVREL_OK) tavrel3_result_error_nomem(ctx);
}
static void minMaxFinalize(tavrel3_context* ctx) {
  auto* best = static_cast<Mem*>(tavrel3_aggregate_context(ctx, 0));
  if (best == nullptr) return;
  if (best->flags != 0) tavrel3_result_value(ctx, best);
  tavrel3VdbeMemRelease(best);
}

// group_concat(X [, S]): the accumulator is a StrAccum in the aggregate context, starting in
// a buffer beside it (the context never moves) and growing on the library allocator up to the
// connection's length limit.
namespace {
struct GroupConcatCtx {
  StrAccum accum;
  char initial[64];
};
static_assert(std::is_trivial_v<GroupConcatCtx>);
}  // namespace

static void groupConcatStep(tavrel3_context* ctx, int argc, tavrel3_value** argv) {
  if (tavrel3_value_type(argv[0]) == TAVREL_NULL) return;
  auto* p = static_cast<GroupConcatCtx*>(tavrel3_aggregate_context(ctx, sizeof(GroupConcatCtx)));
  if (p == nullptr) return;
  StrAccum* accum = &p->accum;
  if (accum->base == nullptr) {
    // First value. The limit counts the terminator.
    int limit = callConnection(ctx)->limits[TAVREL_LIMIT_LENGTH];
    tavrel3StrAccumInit(accum, p->initial, static_cast<int>(sizeof(p->initial)),
                        limit < INT32_MAX ? limit + 1 : limit);
  }
  if (accum->length > 0) {
    if (argc == 2) {
      const auto* sep = reinterpret_cast<const char*>(tavrel3_value_text(argv[1]));
      int nSep = tavrel3_value_bytes(argv[1]);
      if (sep != nullptr && nSep > 0) tavrel3StrAccumAppend(accum, sep, nSep);
    } else {
      tavrel3StrAccumAppend(accum, ",", 1);
    }
  }
  const auto* value = reinterpret_cast<const char*>(tavrel3_value_text(argv[0]));
  int nValue = tavrel3_value_bytes(argv[0]);
  if (value != nullptr && nValue > 0) tavrel3StrAccumAppend(accum, value, nValue);
}
static void groupConcatFinalize(tavrel3_context* ctx) {
  auto* p = static_cast<GroupConcatCtx*>(tavrel3_aggregate_context(ctx, 0));
  if (p == nullptr) return;
  StrAccum* accum = &p->accum;
  if (accum->overflowed) {
    tavrel3StrAccumReset(accum);
    tavrel3_result_error_toobig(ctx);
  } else if (accum->allocFailed) {
    tavrel3StrAccumReset(accum);
    tavrel3_result_error_nomem(ctx);
  } else {
    int n = accum->length;
    char* text = tavrel3StrAccumFinish(accum);  // a heap copy even from the initial buffer
    if (text == nullptr) {
      tavrel3_result_error_nomem(ctx);
    } else {
      tavrel3_result_text(ctx, text, n, tavrel3Free);
    }
  }
}

namespace {

void* const kUserZero = nullptr;
void* const kUserOne = reinterpret_cast<void*>(1);
void* const kUserTwo = reinterpret_cast<void*>(2);
void* const kUserThree = reinterpret_cast<void*>(3);

constexpr FuncDef scalar(const char* name, int argCount, int flags, void* userData,
                         void (*fn)(tavrel3_context*, int, tavrel3_value**)) {
  return FuncDef{static_cast<std::int16_t>(argCount),
                 static_cast<std::uint8_t>(TAVREL_UTF8),
                 static_cast<std::uint8_t>(flags),
                 userData,
                 nullptr,
                 fn,
                 nullptr,
                 nullptr,
                 const_cast<char*>(name),
                 nullptr};
}
constexpr FuncDef aggregate(const char* name, int argCount, int flags, void* userData,
                            void (*step)(tavrel3_context*, int, tavrel3_value**),
                            void (*finalize)(tavrel3_context*)) {
  return FuncDef{static_cast<std::int16_t>(argCount),
                 static_cast<std::uint8_t>(TAVREL_UTF8),
                 static_cast<std::uint8_t>(flags),
                 userData,
                 nullptr,
                 nullptr,
                 step,
                 finalize,
                 const_cast<char*>(name),
                 nullptr};
}
// An entry without implementation: found by lookup, counted as an aggregate, never callable.
constexpr FuncDef placeholder(const char* name, int argCount, int flags, void* userData) {
  return aggregate(name, argCount, flags, userData, nullptr, nullptr);
}

void* likeData(const CompareInfo* info) { return const_cast<CompareInfo*>(info); }

constexpr int NEEDCOLL = TAVREL_FUNC_NEEDCOLL;

// The hash links these records in place, so the table is writable and lives for the process.
FuncDef builtinFunctions[] = {
    scalar("ltrim", 1, 0, kUserOne, trimFunc),
    scalar("ltrim", 2, 0, kUserOne, trimFunc),
    scalar("rtrim", 1, 0, kUserTwo, trimFunc),
    scalar("rtrim", 2, 0, kUserTwo, trimFunc),
    scalar("trim", 1, 0, kUserThree, trimFunc),
    scalar("trim", 2, 0, kUserThree, trimFunc),
    scalar("min", -1, NEEDCOLL, kUserZero, minmaxFunc),
    placeholder("min", 0, NEEDCOLL, kUserZero),
    aggregate("min", 1, NEEDCOLL, kUserZero, minmaxStep, minMaxFinalize),
    scalar("max", -1, NEEDCOLL, kUserOne, minmaxFunc),
    placeholder("max", 0, NEEDCOLL, kUserOne),
    aggregate("max", 1, NEEDCOLL, kUserOne, minmaxStep, minMaxFinalize),
    scalar("typeof", 1, 0, nullptr, typeofFunc),
    scalar("length", 1, 0, nullptr, lengthFunc),
    scalar("substr", 2, 0, nullptr, substrFunc),
    scalar("substr", 3, 0, nullptr, substrFunc),
    scalar("abs", 1, 0, nullptr, absFunc),
    scalar("round", 1, 0, nullptr, roundFunc),
    scalar("round", 2, 0, nullptr, roundFunc),
    scalar("upper", 1, 0, nullptr, upperFunc),
    scalar("lower", 1, 0, nullptr, lowerFunc),
    placeholder("coalesce", 1, 0, nullptr),
    scalar("coalesce", -1, 0, nullptr, ifnullFunc),
    placeholder("coalesce", 0, 0, nullptr),
    scalar("hex", 1, 0, nullptr, hexFunc),
    scalar("ifnull", 2, NEEDCOLL, nullptr, ifnullFunc),
    scalar("random", 0, 0, nullptr, randomFunc),
    scalar("randomblob", 1, 0, nullptr, randomBlob),
    scalar("nullif", 2, NEEDCOLL, nullptr, nullifFunc),
    scalar("tavrel_version", 0, 0, nullptr, versionFunc),
    scalar("quote", 1, 0, nullptr, quoteFunc),
    scalar("last_insert_rowid", 0, 0, nullptr, lastInsertRowidFunc),
    scalar("changes", 0, 0, nullptr, changesFunc),
    scalar("total_changes", 0, 0, nullptr, totalChangesFunc),
    scalar("replace", 3, 0, nullptr, replaceFunc),
    scalar("zeroblob", 1, 0, nullptr, zeroblobFunc),
    scalar("load_extension", 1, 0, nullptr, loadExt),
    scalar("load_extension", 2, 0, nullptr, loadExt),
    aggregate("sum", 1, 0, nullptr, sumStep, sumFinalize),
    aggregate("total", 1, 0, nullptr, sumStep, totalFinalize),
    aggregate("avg", 1, 0, nullptr, sumStep, avgFinalize),
    aggregate("count", 0, TAVREL_FUNC_COUNT, nullptr, countStep, countFinalize),
    aggregate("count", 1, 0, nullptr, countStep, countFinalize),
    aggregate("group_concat", 1, 0, nullptr, groupConcatStep, groupConcatFinalize),
    aggregate("group_concat", 2, 0, nullptr, groupConcatStep, groupConcatFinalize),
    scalar("glob", 2, TAVREL_FUNC_LIKE | TAVREL_FUNC_CASE, likeData(&globInfo), likeFunc),
    scalar("like", 2, TAVREL_FUNC_LIKE, likeData(&likeInfoNorm), likeFunc),
    scalar("like", 3, TAVREL_FUNC_LIKE, likeData(&likeInfoNorm), likeFunc),
};

}  // namespace

void tavrel3RegisterGlobalFunctions() {
  FuncDef** hash = tavrel3GlobalFunctions();
  for (int i = 0; i < kFuncDefHashBuckets; ++i) hash[i] = nullptr;
  for (FuncDef& def : builtinFunctions) {
    // A re-registration after shutdown must not keep links from the previous hash.
    def.nextOverload = nullptr;
    def.nextInBucket = nullptr;
    tavrel3FuncDefInsert(hash, &def);
  }
  tavrel3RegisterDateTimeFunctions();
}

// Sets the flags of the two-argument definition of name in the connection's hash.
static void setLikeOptFlag(Connection* c, const char* name, int flags) {
  FuncDef* def =
      tavrel3FindFunction(c, name, static_cast<int>(std::strlen(name)), 2, TAVREL_UTF8, 0);
  if (def != nullptr) def->flags = static_cast<std::uint8_t>(flags);
}

int tavrel3RegisterLikeFunctions(Connection* c, int caseSensitive) {
  void* like = likeData(caseSensitive ? &likeInfoAlt : &likeInfoNorm);
  int rc = tavrel3CreateFunc(c, "like", 2, TAVREL_UTF8, like, likeFunc, nullptr, nullptr);
  if (rc == TAVREL_OK) {
    rc = tavrel3CreateFunc(c, "like", 3, TAVREL_UTF8, like, likeFunc, nullptr, nullptr);
  }
  if (rc == TAVREL_OK) {
    rc = tavrel3CreateFunc(c, "glob", 2, TAVREL_UTF8, likeData(&globInfo), likeFunc, nullptr,
                           nullptr);
  }
  if (rc != TAVREL_OK) return rc;
  setLikeOptFlag(c, "glob", TAVREL_FUNC_LIKE | TAVREL_FUNC_CASE);
  setLikeOptFlag(c, "like", caseSensitive ? TAVREL_FUNC_LIKE | TAVREL_FUNC_CASE : TAVREL_FUNC_LIKE);
  return TAVREL_OK;
}

bool tavrel3LikeFuncInfo(const FuncDef* def, char wildcards[3], int* caseSensitive) {
  if (def == nullptr || (def->flags & TAVREL_FUNC_LIKE) == 0 || def->userData == nullptr) {
    return false;
  }
  const auto* info = static_cast<const CompareInfo*>(def->userData);
  wildcards[0] = static_cast<char>(info->matchAll);
  wildcards[1] = static_cast<char>(info->matchOne);
  wildcards[2] = static_cast<char>(info->matchSet);
  *caseSensitive = (def->flags & TAVREL_FUNC_CASE) != 0;
  return true;
}
