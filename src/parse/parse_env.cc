// The front end's view of the connection and the formatter (see parse_int.h). While the
// connection record and the formatter are not built, the interim versions here answer with
// the documented defaults and format the conversions the front end's messages use.
#include <cstdio>
#include <cstring>

#include "parse/parse_int.h"
#include "parse/parse_tree.h"

namespace {
constexpr int kDefaultLimits[10] = {1000000000, 1000000000, 2000, 1000, 500,
                                    25000,      127,        10,   50000, 999};
}

int parseLimit(const Connection* c, int which) {
  if (c == nullptr) return kDefaultLimits[which];
  return c->limits[which];
}

const char* parseErrStr(int rc) {
  static const char* const kMessages[] = {
      "not an error",
      "SQL logic error or missing database",
      "unknown error",
      "access permission denied",
      "callback requested query abort",
      "database is locked",
      "database table is locked",
      "out of memory",
      "attempt to write a readonly database",
      "interrupted",
      "disk I/O error",
      "database disk image is malformed",
      "unknown error",
      "database or disk is full",
      "unable to open database file",
      "unknown error",
      "table contains no data",
      "database schema has changed",
      "String or BLOB exceeded size limit",
      "constraint failed",
      "datatype mismatch",
      "library routine called out of sequence",
      "large file support is disabled",
      "authorization denied",
      "auxiliary database format error",
      "bind or column index out of range",
      "file is encrypted or is not a database",
  };
  int primary = rc & 0xff;
  if (primary == TAVREL_ROW || primary == TAVREL_DONE) return "not an error";
  if (primary < static_cast<int>(std::size(kMessages))) return kMessages[primary];
  return "unknown error";
}

namespace {
// A growing text in heap memory; `failed` once any append could not grow it.
struct Text {
  Connection* c;
  char* z;
  int length;
  int capacity;
  bool failed;
  void append(const char* s, int n) {
    if (failed || n <= 0) return;
    if (length + n + 1 > capacity) {
      int want = (length + n + 1) * 2;
      auto* grown = static_cast<char*>(parseRealloc(c, z, want));
      if (grown == nullptr) {
        failed = true;
        return;
      }
      z = grown;
      capacity = want;
    }
    std::memcpy(z + length, s, static_cast<std::size_t>(n));
    length += n;
    z[length] = 0;
  }
};
}  // namespace

// Interim formatter: %s (null prints nothing), %d, %T (const Token*: its bytes), %%.
char* parseVMPrintf(Connection* c, const char* format, va_list ap) {
  Text t{c, nullptr, 0, 0, false};
  t.append("", 0);
  for (const char* p = format; *p; p++) {
    if (*p != '%') {
      const char* q = p;
      while (*q && *q != '%') q++;
      t.append(p, static_cast<int>(q - p));
      p = q - 1;
      continue;
    }
    p++;
    switch (*p) {
      case 's': {
        const char* s = va_arg(ap, const char*);
        if (s != nullptr) t.append(s, static_cast<int>(std::strlen(s)));
        break;
      }
      case 'd': {
        char buf[16];
        int n = std::snprintf(buf, sizeof buf, "%d", va_arg(ap, int));
        t.append(buf, n);
        break;
      }
      case 'T': {
        const Token* token = va_arg(ap, const Token*);
        if (token != nullptr && token->text != nullptr) {
          t.append(reinterpret_cast<const char*>(token->text), static_cast<int>(token->length));
        }
        break;
      }
      case '%':
        t.append("%", 1);
        break;
      default:
        // Only the conversions above are used by the front end.
        t.append("%", 1);
        if (*p == 0) p--;
        break;
    }
  }
  if (t.failed) {
    parseFree(c, t.z);
    return nullptr;
  }
  if (t.z == nullptr) {
    t.z = static_cast<char*>(parseMallocRaw(c, 1));
    if (t.z != nullptr) t.z[0] = 0;
  }
  return t.z;
}

char* parseMPrintf(Connection* c, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* z = parseVMPrintf(c, format, ap);
  va_end(ap);
  return z;
}
