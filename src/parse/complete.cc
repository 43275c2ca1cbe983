// Statement completeness: a small classifier of its own cuts the text into eight classes that
// drive a seven-state machine; the text is complete when the machine ends in its start state.
// Only triggers need more than "ends in a semicolon": their bodies hold semicolons of their own.
#include "parse/complete.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "main/tavrel3.h"
#include "os/mem.h"
#include "parse/tokenize.h"

namespace {
enum TokenClass { kSemi, kSpace, kOther, kExplain, kCreate, kTemp, kTrigger, kEnd };

// Rows: Start, Normal, Explain, Create, Trigger, Semi, End; columns: the classes above.
constexpr unsigned char kTransition[7][8] = {
    {0, 0, 1, 2, 3, 1, 1, 1},  // Start
    {0, 1, 1, 1, 1, 1, 1, 1},  // Normal
    {0, 2, 1, 1, 3, 1, 1, 1},  // Explain
    {0, 3, 1, 1, 1, 3, 4, 1},  // Create
    {5, 4, 4, 4, 4, 4, 4, 4},  // Trigger
    {5, 5, 4, 4, 4, 4, 4, 6},  // Semi
    {0, 6, 4, 4, 4, 4, 4, 4},  // End
};

bool wordIs(const char* z, int n, std::string_view upper) {
  if (static_cast<std::size_t>(n) != upper.size()) return false;
  for (int i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(z[i]);
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - ('a' - 'A'));
    if (c != static_cast<unsigned char>(upper[i])) return false;
  }
  return true;
}
}  // namespace

int tavrel3_complete(const char* sql) {
  int state = 0;
  const char* z = sql;
  while (*z) {
    int token;
    switch (*z) {
      case ';':
        token = kSemi;
        break;
      case ' ': case '\r': case '\t': case '\n': case '\f':
        token = kSpace;
        break;
      case '/':
        if (z[1] != '*') {
          token = kOther;
          break;
        }
        z += 2;
        while (z[0] && (z[0] != '*' || z[1] != '/')) z++;
        if (z[0] == 0) return 0;  // an open comment: more text must follow
        z++;
        token = kSpace;
        break;
      case '-':
        if (z[1] != '-') {
          token = kOther;
          break;
        }
        while (*z && *z != '\n') z++;
        if (*z == 0) return state == 0;
        token = kSpace;
        break;
      case '[':
        z++;
        while (*z && *z != ']') z++;
        if (*z == 0) return 0;
        token = kOther;
        break;
      case '`': case '"': case '\'': {
        char delim = *z;
        z++;
        while (*z && *z != delim) z++;
        if (*z == 0) return 0;
        token = kOther;  // a doubled delimiter reads as two quoted tokens: same class
        break;
      }
      default: {
        unsigned char c = static_cast<unsigned char>(*z);
        if (!tavrel3IsIdChar(c)) {
          token = kOther;
          break;
        }
        int n = 1;
        while (z[n] && tavrel3IsIdChar(static_cast<unsigned char>(z[n]))) n++;
        token = kOther;
        switch (c) {
          case 'c': case 'C':
            if (wordIs(z, n, "CREATE")) token = kCreate;
            break;
          case 't': case 'T':
            if (wordIs(z, n, "TRIGGER")) {
              token = kTrigger;
            } else if (wordIs(z, n, "TEMP") || wordIs(z, n, "TEMPORARY")) {
              token = kTemp;
            }
            break;
          case 'e': case 'E':
            if (wordIs(z, n, "END")) {
              token = kEnd;
            } else if (wordIs(z, n, "EXPLAIN")) {
              token = kExplain;
            }
            break;
          default:
            break;
        }
        z += n - 1;
        break;
      }
    }
    state = kTransition[state][token];
    z++;
  }
  return state == 0;
}

// UTF-16 (machine order, NUL-terminated) to a fresh NUL-terminated UTF-8 copy, or null when
// memory runs out. Only ASCII bytes steer the classifier, so a lone surrogate is written as
// its own three-byte form rather than rejected: it can never complete or open a statement.
static char* utf16ToUtf8(const unsigned char* bytes) {
  // The caller's text need not be aligned: read each unit through memcpy.
  auto unit = [bytes](std::size_t i) {
    std::uint16_t u;
    std::memcpy(&u, bytes + 2 * i, 2);
    return static_cast<std::uint32_t>(u);
  };
  std::size_t units = 0;
  while (unit(units) != 0) units++;
  if (units > 0x1fffffff) return nullptr;
  int capacity = static_cast<int>(units * 3 + 1);
  auto* out = static_cast<unsigned char*>(tavrel3Malloc(capacity));
  if (out == nullptr) return nullptr;
  unsigned char* p = out;
  for (std::size_t i = 0; i < units; i++) {
    std::uint32_t c = unit(i);
    if (c >= 0xd800 && c < 0xdc00 && unit(i + 1) >= 0xdc00 && unit(i + 1) < 0xe000) {
      c = 0x10000 + ((c - 0xd800) << 10) + (unit(i + 1) - 0xdc00);
      i++;
    }
    if (c < 0x80) {
      *p++ = static_cast<unsigned char>(c);
    } else if (c < 0x800) {
      *p++ = static_cast<unsigned char>(0xc0 | (c >> 6));
      *p++ = static_cast<unsigned char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      *p++ = static_cast<unsigned char>(0xe0 | (c >> 12));
      *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3f));
      *p++ = static_cast<unsigned char>(0x80 | (c & 0x3f));
    } else {
      // A pair took two units (six bytes of room) and needs four.
      *p++ = static_cast<unsigned char>(0xf0 | (c >> 18));
      *p++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3f));
      *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3f));
      *p++ = static_cast<unsigned char>(0x80 | (c & 0x3f));
    }
  }
  *p = 0;
  return reinterpret_cast<char*>(out);
}

int tavrel3_complete16(const void* sql16) {
  char* sql8 = utf16ToUtf8(static_cast<const unsigned char*>(sql16));
  if (sql8 == nullptr) return TAVREL_NOMEM;
  int rc = tavrel3_complete(sql8);
  tavrel3Free(sql8);
  return rc;
}
