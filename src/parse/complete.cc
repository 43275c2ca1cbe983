// Statement completeness: a small classifier of its own cuts the text into eight classes that
// drive a seven-state machine; the text is complete when the machine ends in its start state.
// Only triggers need more than "ends in a semicolon": their bodies hold semicolons of their own.
#include "parse/complete.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "main/connection.h"
#include "main/tavrel3.h"
#include "parse/tokenize.h"
#include "vdbe/vdbe_mem.h"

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

int tavrel3_complete16(const void* sql16) {
  int rc = tavrel3_initialize();
  if (rc != TAVREL_OK) return rc;
  // The text goes to UTF-8 through a value cell, which owns the converted copy.
  Mem* value = tavrel3ValueNew(nullptr);
  if (value != nullptr) tavrel3ValueSetStr(value, -1, sql16, TAVREL_UTF16LE, TAVREL_STATIC);
  const char* sql8 =
      value ? static_cast<const char*>(tavrel3ValueText(value, TAVREL_UTF8)) : nullptr;
  rc = sql8 != nullptr ? tavrel3_complete(sql8) : TAVREL_NOMEM;
  tavrel3ValueFree(value);
  return tavrel3ApiExit(nullptr, rc);
}
