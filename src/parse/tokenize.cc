// The tokenizer and the keyword table. The keyword hash (127 buckets, hash of the folded first
// and last bytes and the length) is fixed; the table is built at compile time from the list below.
#include "parse/tokenize.h"

#include <array>
#include <cstddef>

// clang-format off
const unsigned char tavrel3CtypeMap[256] = {
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x0c, 0x0c, 0x0c, 0x0c, 0x0c, 0x0c, 0x0c, 0x0c, 0x0c, 0x0c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,
  0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22,
  0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x00, 0x00, 0x00, 0x00, 0x00,
  // 0x80..0xff: no property
};

// Indexed by the byte minus 0x20, so a byte below 0x20 or above 0x7f has to be handled before the
// table is read.
const unsigned char tavrel3IsAsciiIdChar[96] = {
/* x0 x1 x2 x3 x4 x5 x6 x7 x8 x9 xA xB xC xD xE xF */
   0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  /* 2x */
   1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0,  /* 3x */
   0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  /* 4x */
   1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1,  /* 5x */
   0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  /* 6x */
   1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0,  /* 7x */
};
// clang-format on

namespace {

struct Keyword {
  std::string_view name;  // upper case
  unsigned char code;
  bool isName;  // may fall back to an identifier
};

// clang-format off
constexpr Keyword kKeywords[] = {
  {"ABORT", TK_ABORT, true},           {"ADD", TK_ADD, false},
  {"AFTER", TK_AFTER, true},           {"ALL", TK_ALL, false},
  {"ALTER", TK_ALTER, false},          {"ANALYZE", TK_ANALYZE, true},
  {"AND", TK_AND, false},              {"AS", TK_AS, false},
  {"ASC", TK_ASC, true},               {"ATTACH", TK_ATTACH, true},
  {"AUTOINCREMENT", TK_AUTOINCR, false}, {"BEFORE", TK_BEFORE, true},
  {"BEGIN", TK_BEGIN, true},           {"BETWEEN", TK_BETWEEN, false},
  {"BY", TK_BY, true},                 {"CASCADE", TK_CASCADE, true},
  {"CASE", TK_CASE, false},            {"CAST", TK_CAST, true},
  {"CHECK", TK_CHECK, false},          {"COLLATE", TK_COLLATE, false},
  {"COLUMN", TK_COLUMNKW, true},       {"COMMIT", TK_COMMIT, false},
  {"CONFLICT", TK_CONFLICT, true},     {"CONSTRAINT", TK_CONSTRAINT, false},
  {"CREATE", TK_CREATE, false},        {"CROSS", TK_JOIN_KW, false},
  {"CURRENT_DATE", TK_CTIME_KW, true}, {"CURRENT_TIME", TK_CTIME_KW, true},
  {"CURRENT_TIMESTAMP", TK_CTIME_KW, true}, {"DATABASE", TK_DATABASE, true},
  {"DEFAULT", TK_DEFAULT, false},      {"DEFERRABLE", TK_DEFERRABLE, false},
  {"DEFERRED", TK_DEFERRED, true},     {"DELETE", TK_DELETE, false},
  {"DESC", TK_DESC, true},             {"DETACH", TK_DETACH, true},
  {"DISTINCT", TK_DISTINCT, false},    {"DROP", TK_DROP, false},
  {"EACH", TK_EACH, true},             {"ELSE", TK_ELSE, false},
  {"END", TK_END, true},               {"ESCAPE", TK_ESCAPE, false},
  {"EXCEPT", TK_EXCEPT, false},        {"EXCLUSIVE", TK_EXCLUSIVE, true},
  {"EXISTS", TK_EXISTS, false},        {"EXPLAIN", TK_EXPLAIN, true},
  {"FAIL", TK_FAIL, true},             {"FOR", TK_FOR, true},
  {"FOREIGN", TK_FOREIGN, false},      {"FROM", TK_FROM, false},
  {"FULL", TK_JOIN_KW, false},         {"GLOB", TK_LIKE_KW, true},
  {"GROUP", TK_GROUP, false},          {"HAVING", TK_HAVING, false},
  {"IF", TK_IF, true},                 {"IGNORE", TK_IGNORE, true},
  {"IMMEDIATE", TK_IMMEDIATE, true},   {"IN", TK_IN, false},
  {"INDEX", TK_INDEX, false},          {"INDEXED", TK_INDEXED, false},
  {"INITIALLY", TK_INITIALLY, true},   {"INNER", TK_JOIN_KW, false},
  {"INSERT", TK_INSERT, false},        {"INSTEAD", TK_INSTEAD, true},
  {"INTERSECT", TK_INTERSECT, false},  {"INTO", TK_INTO, false},
  {"IS", TK_IS, false},                {"ISNULL", TK_ISNULL, false},
  {"JOIN", TK_JOIN, false},            {"KEY", TK_KEY, true},
  {"LEFT", TK_JOIN_KW, false},         {"LIKE", TK_LIKE_KW, true},
  {"LIMIT", TK_LIMIT, false},          {"MATCH", TK_MATCH, true},
  {"NATURAL", TK_JOIN_KW, false},      {"NOT", TK_NOT, false},
  {"NOTNULL", TK_NOTNULL, false},      {"NULL", TK_NULL, false},
  {"OF", TK_OF, true},                 {"OFFSET", TK_OFFSET, true},
  {"ON", TK_ON, false},                {"OR", TK_OR, false},
  {"ORDER", TK_ORDER, false},          {"OUTER", TK_JOIN_KW, false},
  {"PLAN", TK_PLAN, true},             {"PRAGMA", TK_PRAGMA, true},
  {"PRIMARY", TK_PRIMARY, false},      {"QUERY", TK_QUERY, true},
  {"RAISE", TK_RAISE, true},           {"REFERENCES", TK_REFERENCES, false},
  {"REGEXP", TK_LIKE_KW, true},        {"REINDEX", TK_REINDEX, true},
  {"RELEASE", TK_RELEASE, true},       {"RENAME", TK_RENAME, true},
  {"REPLACE", TK_REPLACE, true},       {"RESTRICT", TK_RESTRICT, true},
  {"RIGHT", TK_JOIN_KW, false},        {"ROLLBACK", TK_ROLLBACK, true},
  {"ROW", TK_ROW, true},               {"SAVEPOINT", TK_SAVEPOINT, true},
  {"SELECT", TK_SELECT, false},        {"SET", TK_SET, false},
  {"TABLE", TK_TABLE, false},          {"TEMP", TK_TEMP, true},
  {"TEMPORARY", TK_TEMP, true},        {"THEN", TK_THEN, false},
  {"TO", TK_TO, false},                {"TRANSACTION", TK_TRANSACTION, false},
  {"TRIGGER", TK_TRIGGER, true},       {"UNION", TK_UNION, false},
  {"UNIQUE", TK_UNIQUE, false},        {"UPDATE", TK_UPDATE, false},
  {"USING", TK_USING, false},          {"VACUUM", TK_VACUUM, true},
  {"VALUES", TK_VALUES, false},        {"VIEW", TK_VIEW, true},
  {"VIRTUAL", TK_VIRTUAL, true},       {"WHEN", TK_WHEN, false},
  {"WHERE", TK_WHERE, false},
};
// clang-format on
constexpr int kKeywordCount = static_cast<int>(std::size(kKeywords));
// Must be updated with the list. Positions are stored plus one in an unsigned char, with 0 as the
// end mark, so the scheme holds at most 255 keywords.
static_assert(kKeywordCount == 119);
constexpr int kBuckets = 127;

// Changes only A to Z; bytes from 0x80 up stay as they are, whatever the locale.
constexpr unsigned char foldAscii(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Needs a non-empty word, since it reads the first and last byte. For "IS": 105 << 2 is 420, 115 *
// 3 is 345, their XOR is 253, XOR the length 2 gives 255, and 255 % 127 puts it in bucket 1.
constexpr int keywordHash(std::string_view w) {
  int n = static_cast<int>(w.size());
  return ((foldAscii(static_cast<unsigned char>(w[0])) << 2) ^
          (foldAscii(static_cast<unsigned char>(w[n - 1])) * 3) ^ n) %
         kBuckets;
}

// Bucket heads and chains, 1-based indexes into kKeywords (0 ends a chain). A keyword is put at
// the head of its bucket, so later entries of the list are found first; names are unique, so
// the order within a chain does not change any answer.
struct HashTable {
  std::array<unsigned char, kBuckets> head{};
  std::array<unsigned char, kKeywordCount> next{};
};

constexpr HashTable buildHash() {
  HashTable t;
  for (int i = 0; i < kKeywordCount; i++) {
    int h = keywordHash(kKeywords[i].name);
    // The old head must be saved before the next line overwrites it, or the rest of the chain is
    // lost. The slot is the 0-based i, while the stored links are 1-based.
    t.next[i] = t.head[h];
    t.head[h] = static_cast<unsigned char>(i + 1);
  }
  return t;
}
constexpr HashTable kHash = buildHash();

// Set of codes that fall back to identifiers, from the table above.
struct FallbackSet {
  std::array<bool, 256> isName{};
};
// Fallback is decided per code, not per word. Words that share a code, such as LIKE, GLOB and
// REGEXP, must agree on isName, because a single true entry sets it for all of them.
constexpr FallbackSet buildFallback() {
  FallbackSet s;
  for (const Keyword& k : kKeywords) {
    if (k.isName) s.isName[k.code] = true;
  }
  return s;
}
constexpr FallbackSet kFallback = buildFallback();

}  // namespace

// Hashing and comparing both fold case, so "Select" and "SELECT" reach the same bucket and the
// same entry. A word that is no keyword comes back as TK_ID.
int tavrel3KeywordCode(std::string_view word) {
  // The shortest keywords have two letters. This test also keeps an empty word away from
  // keywordHash, which would read its first byte.
  if (word.size() < 2) return TK_ID;
  for (int i = kHash.head[keywordHash(word)]; i != 0; i = kHash.next[i - 1]) {
    const Keyword& k = kKeywords[i - 1];
    // Equal lengths keep the index j inside both strings and stop a mere prefix from matching.
    if (k.name.size() != word.size()) continue;
    std::size_t j = 0;
    while (j < word.size() && foldAscii(static_cast<unsigned char>(word[j])) ==
                                  foldAscii(static_cast<unsigned char>(k.name[j]))) {
      j++;
    }
    if (j == word.size()) return k.code;
  }
  return TK_ID;
}

int tavrel3KeywordCount() { return kKeywordCount; }

// i runs from 0 to tavrel3KeywordCount() - 1 in list order and is not checked. The returned view
// points at static text, so it stays valid.
std::string_view tavrel3KeywordName(int i, int* code) {
  *code = kKeywords[i].code;
  return kKeywords[i].name;
}

// The range test keeps the code inside the 256-entry array; a code that belongs to no keyword
// answers false.
bool tavrel3KeywordFallsBack(int code) { return code >= 0 && code < 256 && kFallback.isName[code]; }

namespace {
// The unread text: byte i, or 0 at or past the end (a NUL byte also ends the text).
struct Text {
  const unsigned char* z;
  std::size_t n;
  // Returning 0 past the end lets the scanner look one or two bytes ahead without testing the
  // length each time.
  unsigned char operator[](std::size_t i) const { return i < n ? z[i] : 0; }
};
}  // namespace

// Byte 0 has no property bits in the table, so loops over spaces or digits stop at the end of the
// text by themselves.
static bool isSpace(unsigned char c) { return (tavrel3CtypeMap[c] & 0x01) != 0; }
static bool isDigit(unsigned char c) { return (tavrel3CtypeMap[c] & 0x04) != 0; }
static bool isXDigit(unsigned char c) { return (tavrel3CtypeMap[c] & 0x08) != 0; }

// Reads one token from the start of text, stores its code in *kind and returns its length in
// bytes; the caller steps forward by that length. Where operators share a first byte, the longer
// one is tried first. Comments come back as TK_SPACE, and malformed input as TK_ILLEGAL with the
// length that was scanned.
int tavrel3GetToken(std::string_view text, int* kind) {
  const Text z{reinterpret_cast<const unsigned char*>(text.data()), text.size()};
  int i;
  unsigned char c;
  switch (z[0]) {
    case ' ': case '\t': case '\n': case '\f': case '\r':
      for (i = 1; isSpace(z[i]); i++) {
      }
      *kind = TK_SPACE;
      return i;
    case '-':
      if (z[1] == '-') {
        // Stops in front of the newline, which is left to begin the next token.
        for (i = 2; (c = z[i]) != 0 && c != '\n'; i++) {
        }
        *kind = TK_SPACE;
        return i;
      }
      *kind = TK_MINUS;
      return 1;
    case '(': *kind = TK_LP; return 1;
    case ')': *kind = TK_RP; return 1;
    case ';': *kind = TK_SEMI; return 1;
    case '+': *kind = TK_PLUS; return 1;
    case '*': *kind = TK_STAR; return 1;
    case '%': *kind = TK_REM; return 1;
    case ',': *kind = TK_COMMA; return 1;
    case '&': *kind = TK_BITAND; return 1;
    case '~': *kind = TK_BITNOT; return 1;
    case '/':
      if (z[1] != '*' || z[2] == 0) {
        *kind = TK_SLASH;
        return 1;
      }
      // Runs to and including "*/", or to the end: an unclosed comment is white space.
      for (i = 3, c = z[2]; (c != '*' || z[i] != '/') && (c = z[i]) != 0; i++) {
      }
      if (c) i++;
      *kind = TK_SPACE;
      return i;
    case '=':
      *kind = TK_EQ;
      // The comparison adds 1 when a second '=' follows; both spellings give TK_EQ.
      return 1 + (z[1] == '=');
    case '<':
      if ((c = z[1]) == '=') {
        *kind = TK_LE;
        return 2;
      } else if (c == '>') {
        *kind = TK_NE;
        return 2;
      } else if (c == '<') {
        *kind = TK_LSHIFT;
        return 2;
      }
      *kind = TK_LT;
      return 1;
    case '>':
      if ((c = z[1]) == '=') {
        *kind = TK_GE;
        return 2;
      } else if (c == '>') {
        *kind = TK_RSHIFT;
        return 2;
      }
      *kind = TK_GT;
      return 1;
    case '!':
      // A lone '!' at the very end is one byte: the token never reaches past the text.
      *kind = z[1] == '=' ? TK_NE : TK_ILLEGAL;
      return z[1] == 0 ? 1 : 2;
    case '|':
      if (z[1] == '|') {
        *kind = TK_CONCAT;
        return 2;
      }
      *kind = TK_BITOR;
      return 1;
    case '\'': case '"': case '`': {
      unsigned char delim = z[0];
      for (i = 1; (c = z[i]) != 0; i++) {
        if (c == delim) {
          // The quotes and doubled delimiters stay in the token. In 'it''s' the pair at bytes 3
          // and 4 is stepped over, the loop stops at byte 6 and the length is 7.
          if (z[i + 1] == delim) {
            i++;  // a doubled delimiter stands for one
          } else {
            break;
          }
        }
      }
      // c shows how the loop ended: the delimiter when the token was closed, 0 when the text ran
      // out. Single quotes make a string; double quotes and backticks make an identifier.
      if (c == '\'') {
        *kind = TK_STRING;
        return i + 1;
      } else if (c != 0) {
        *kind = TK_ID;
        return i + 1;
      }
      *kind = TK_ILLEGAL;
      return i;
    }
    case '.':
      // A dot directly before a digit starts a number, so ".5" falls into the case below, where
      // the first digit loop takes nothing and the dot branch does the work.
      if (!isDigit(z[1])) {
        *kind = TK_DOT;
        return 1;
      }
      [[fallthrough]];
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      *kind = TK_INTEGER;
      for (i = 0; isDigit(z[i]); i++) {
      }
      if (z[i] == '.') {
        i++;
        while (isDigit(z[i])) i++;
        *kind = TK_FLOAT;
      }
      // An exponent counts only when a digit follows the 'e' or its sign. In "1e+" the test fails,
      // and the 'e' is then caught by the identifier loop below, which makes "1e" illegal.
      if ((z[i] == 'e' || z[i] == 'E') &&
          (isDigit(z[i + 1]) || ((z[i + 1] == '+' || z[i + 1] == '-') && isDigit(z[i + 2])))) {
        // Skips the 'e' and the byte after it, which is either the sign or the first exponent
        // digit.
        i += 2;
        while (isDigit(z[i])) i++;
        *kind = TK_FLOAT;
      }
      // A number that runs straight into identifier characters becomes one illegal token: "12ab"
      // is 4 bytes long, not the number 12 and a name ab.
      while (z[i] != 0 && tavrel3IsIdChar(z[i])) {
        *kind = TK_ILLEGAL;
        i++;
      }
      return i;
    case '[':
      // The loop advances i after reading the ']', so i already includes it: "[a]" gives 3. There
      // is no way to escape a ']' inside the brackets.
      for (i = 1, c = z[0]; c != ']' && (c = z[i]) != 0; i++) {
      }
      *kind = c == ']' ? TK_ID : TK_ILLEGAL;
      return i;
    case '?':
      // The digits are optional: a bare "?" is a variable of length 1.
      for (i = 1; isDigit(z[i]); i++) {
      }
      *kind = TK_VARIABLE;
      return i;
    case '#':
      for (i = 1; isDigit(z[i]); i++) {
      }
      // Only '#' followed by digits is a register; any other '#' is read as the start of a named
      // variable.
      if (i > 1) {
        *kind = TK_REGISTER;
        return i;
      }
      [[fallthrough]];
    case '$': case '@': case ':': {
      int n = 0;  // identifier characters of the name
      *kind = TK_VARIABLE;
      for (i = 1; (c = z[i]) != 0; i++) {
        if (tavrel3IsIdChar(c)) {
          n++;
        } else if (c == '(' && n > 0) {
          // Takes a parenthesised suffix into the name, so "$a(b)" is one token of 5 bytes. White
          // space or the end of the text before the ')' makes it illegal, and the name ends here
          // in either case.
          do {
            i++;
          } while ((c = z[i]) != 0 && !isSpace(c) && c != ')');
          if (c == ')') {
            i++;
          } else {
            *kind = TK_ILLEGAL;
          }
          break;
        } else if (c == ':' && z[i + 1] == ':') {
          // Together with the loop's own step this passes both colons. They do not add to n, so
          // "$::" alone is illegal; a single ':' ends the name.
          i++;
        } else {
          break;
        }
      }
      if (n == 0) *kind = TK_ILLEGAL;
      return i;
    }
    case 'x': case 'X':
      if (z[1] == '\'') {
        *kind = TK_BLOB;
        for (i = 2; (c = z[i]) != 0 && c != '\''; i++) {
          // Scanning goes on after a bad digit, so the illegal token covers the whole literal up
          // to its closing quote.
          if (!isXDigit(c)) *kind = TK_ILLEGAL;
        }
        // i is the position of the closing quote, 2 plus the number of digits, so an odd i means
        // an odd digit count: x'0a' stops at 4 and passes, x'abc' stops at 5 and is illegal.
        if (i % 2 != 0 || c == 0) *kind = TK_ILLEGAL;
        if (c) i++;
        return i;
      }
      // An x without a quote right after it is the first letter of an ordinary word.
      [[fallthrough]];
    default:
      if (z[0] == 0 || !tavrel3IsIdChar(z[0])) break;
      // The whole run is collected before the keyword lookup, so a name that merely begins with a
      // keyword, such as "selection", stays an identifier.
      for (i = 1; z[i] != 0 && tavrel3IsIdChar(z[i]); i++) {
      }
      *kind = tavrel3KeywordCode(text.substr(0, static_cast<std::size_t>(i)));
      return i;
  }
  *kind = TK_ILLEGAL;
  // An unknown byte or an embedded NUL still counts as 1, so a caller that steps by the length
  // moves on; 0 is returned only for empty text.
  return text.empty() ? 0 : 1;
}
