// The tokenizer, the keyword table and statement completeness.
#include "parse/tokenize.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "parse/complete.h"

namespace {

using Tokens = std::vector<std::pair<int, int>>;  // (kind, length)

// Cuts sql into tokens from front to back. Blanks and comments are kept as TK_SPACE, so the
// lengths of a full run add up to the length of the text.
Tokens tokenize(std::string_view sql) {
  Tokens out;
  while (!sql.empty()) {
    int kind = -1;
    int n = tavrel3GetToken(sql, &kind);
    EXPECT_GE(n, 1);
    EXPECT_LE(static_cast<std::size_t>(n), sql.size());
    // The checks above record a failure but carry on, so the loop has to be left here: a length of
    // 0 would repeat forever, and one past the end would make remove_prefix undefined.
    if (n < 1 || static_cast<std::size_t>(n) > sql.size()) break;
    out.emplace_back(kind, n);
    sql.remove_prefix(static_cast<std::size_t>(n));
  }
  return out;
}

TEST(TokenizeTest, TokenKindsAndLengths) {
  struct Case {
    std::string sql;
    Tokens tokens;
  };
  // Lengths count bytes, so an accented letter takes two and the identifier with two of them has
  // 5. 1e+ splits into an illegal 1e and a plus, since the sign joins the exponent just when a
  // digit follows. A line comment stops before its newline, which becomes a blank of its own. A
  // vertical tab continues a run of blanks but cannot start one. x'0A1' is illegal for its odd
  // number of digits.
  const Case cases[] = {
      {"SELECT 'it''s'", {{TK_SELECT, 6}, {TK_SPACE, 1}, {TK_STRING, 7}}},
      {"\"a\"\"b\"", {{TK_ID, 6}}},
      {"[a\"b]", {{TK_ID, 5}}},
      {"`a``b` `c`", {{TK_ID, 6}, {TK_SPACE, 1}, {TK_ID, 3}}},
      {"'abc", {{TK_ILLEGAL, 4}}},
      {"\"abc", {{TK_ILLEGAL, 4}}},
      {"[abc", {{TK_ILLEGAL, 4}}},
      {"1.5e+3", {{TK_FLOAT, 6}}},
      {"1e", {{TK_ILLEGAL, 2}}},
      {"1e+", {{TK_ILLEGAL, 2}, {TK_PLUS, 1}}},
      {"1e5", {{TK_FLOAT, 3}}},
      {".5", {{TK_FLOAT, 2}}},
      {"1.", {{TK_FLOAT, 2}}},
      {"12abc", {{TK_ILLEGAL, 5}}},
      {"123", {{TK_INTEGER, 3}}},
      {"0x1f", {{TK_ILLEGAL, 4}}},
      {"a.b", {{TK_ID, 1}, {TK_DOT, 1}, {TK_ID, 1}}},
      {"x'0A1'", {{TK_ILLEGAL, 6}}},
      {"x'0G'", {{TK_ILLEGAL, 5}}},
      {"x''", {{TK_BLOB, 3}}},
      {"X'0aFf'", {{TK_BLOB, 7}}},
      {"x'00", {{TK_ILLEGAL, 4}}},
      {"xyz", {{TK_ID, 3}}},
      {"$a::b(c d)", {{TK_ILLEGAL, 7}, {TK_SPACE, 1}, {TK_ID, 1}, {TK_RP, 1}}},
      {"$a::b(c)", {{TK_VARIABLE, 8}}},
      {"$(x)", {{TK_ILLEGAL, 1}, {TK_LP, 1}, {TK_ID, 1}, {TK_RP, 1}}},
      {":", {{TK_ILLEGAL, 1}}},
      {":abc @x1 $y", {{TK_VARIABLE, 4}, {TK_SPACE, 1}, {TK_VARIABLE, 3}, {TK_SPACE, 1},
                      {TK_VARIABLE, 2}}},
      {"$a(b", {{TK_ILLEGAL, 4}}},
      {"?", {{TK_VARIABLE, 1}}},
      {"?123 ?", {{TK_VARIABLE, 4}, {TK_SPACE, 1}, {TK_VARIABLE, 1}}},
      {"#12", {{TK_REGISTER, 3}}},
      {"#abc", {{TK_VARIABLE, 4}}},
      {"#", {{TK_ILLEGAL, 1}}},
      {"\x0bSELECT", {{TK_ILLEGAL, 1}, {TK_SELECT, 6}}},
      {" \x0b\t", {{TK_SPACE, 3}}},
      {"-- note\nx", {{TK_SPACE, 7}, {TK_SPACE, 1}, {TK_ID, 1}}},
      {"--", {{TK_SPACE, 2}}},
      {"a-b", {{TK_ID, 1}, {TK_MINUS, 1}, {TK_ID, 1}}},
      {"/* c */x", {{TK_SPACE, 7}, {TK_ID, 1}}},
      {"/* open", {{TK_SPACE, 7}}},
      {"/*", {{TK_SLASH, 1}, {TK_STAR, 1}}},
      {"/**/", {{TK_SPACE, 4}}},
      {"/*/", {{TK_SPACE, 3}}},
      {"a/b", {{TK_ID, 1}, {TK_SLASH, 1}, {TK_ID, 1}}},
      {"= == < <= <> << > >= >> != | ||",
       {{TK_EQ, 1},     {TK_SPACE, 1}, {TK_EQ, 2},     {TK_SPACE, 1}, {TK_LT, 1},
        {TK_SPACE, 1},  {TK_LE, 2},    {TK_SPACE, 1},  {TK_NE, 2},    {TK_SPACE, 1},
        {TK_LSHIFT, 2}, {TK_SPACE, 1}, {TK_GT, 1},     {TK_SPACE, 1}, {TK_GE, 2},
        {TK_SPACE, 1},  {TK_RSHIFT, 2}, {TK_SPACE, 1}, {TK_NE, 2},    {TK_SPACE, 1},
        {TK_BITOR, 1},  {TK_SPACE, 1}, {TK_CONCAT, 2}}},
      {"();+*%,&~", {{TK_LP, 1}, {TK_RP, 1}, {TK_SEMI, 1}, {TK_PLUS, 1}, {TK_STAR, 1},
                     {TK_REM, 1}, {TK_COMMA, 1}, {TK_BITAND, 1}, {TK_BITNOT, 1}}},
      {"!a", {{TK_ILLEGAL, 2}}},
      {"!", {{TK_ILLEGAL, 1}}},  // never reaches past the end of the text
      {"^", {{TK_ILLEGAL, 1}}},
      {"\xc3\xa9t\xc3\xa9", {{TK_ID, 5}}},
      {"_x$1", {{TK_ID, 4}}},
      {"select SeLeCt", {{TK_SELECT, 6}, {TK_SPACE, 1}, {TK_SELECT, 6}}},
      {"a", {{TK_ID, 1}}},
      {"current_timestamp glob", {{TK_CTIME_KW, 17}, {TK_SPACE, 1}, {TK_LIKE_KW, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(c.tokens, tokenize(c.sql));
  }
}

TEST(TokenizeTest, TextEndsAtNulOrEndOfView) {
  // A string that runs into the end of the view must not read the byte after it.
  std::string backing = "'abc'";
  int kind;
  // The view ends after 'ab, although the closing quote is in the buffer behind it. Reading on
  // would find that quote and return 5, so 3 shows that the end of the view was respected.
  EXPECT_EQ(3, tavrel3GetToken(std::string_view(backing).substr(0, 3), &kind));
  EXPECT_EQ(TK_ILLEGAL, kind);
  // The explicit length keeps the embedded NUL, without which the string would hold just two
  // characters. The tokenizer takes the NUL as the end of the text, so the literal is unterminated
  // at length 2.
  std::string withNul("'a\0b'", 5);
  EXPECT_EQ(2, tavrel3GetToken(withNul, &kind));
  EXPECT_EQ(TK_ILLEGAL, kind);
  EXPECT_EQ(0, tavrel3GetToken("", &kind));
}

// Every keyword, with its code and whether it may be used as a name.
struct KeywordCase {
  const char* word;
  int code;
  bool isName;
};
// Words may share a code: TEMP and TEMPORARY have 21, LIKE, GLOB and REGEXP 48, the join words 95.
// The codes are plain numbers, so renumbering the token constants breaks this table. The third
// value is what tavrel3KeywordFallsBack returns, hence false for INDEXED and the join words, which
// the parser accepts as names by its own rules.
const KeywordCase kAllKeywords[] = {
    {"EXPLAIN", 2, true},    {"QUERY", 3, true},      {"PLAN", 4, true},
    {"BEGIN", 5, true},      {"TRANSACTION", 6, false}, {"DEFERRED", 7, true},
    {"IMMEDIATE", 8, true},  {"EXCLUSIVE", 9, true},  {"COMMIT", 10, false},
    {"END", 11, true},       {"ROLLBACK", 12, true},  {"SAVEPOINT", 13, true},
    {"RELEASE", 14, true},   {"TO", 15, false},       {"TABLE", 16, false},
    {"CREATE", 17, false},   {"IF", 18, true},        {"NOT", 19, false},
    {"EXISTS", 20, false},   {"TEMP", 21, true},      {"TEMPORARY", 21, true},
    {"AS", 24, false},       {"INDEXED", 27, false},  {"ABORT", 28, true},
    {"AFTER", 29, true},     {"ANALYZE", 30, true},   {"ASC", 31, true},
    {"ATTACH", 32, true},    {"BEFORE", 33, true},    {"BY", 34, true},
    {"CASCADE", 35, true},   {"CAST", 36, true},      {"COLUMN", 37, true},
    {"CONFLICT", 38, true},  {"DATABASE", 39, true},  {"DESC", 40, true},
    {"DETACH", 41, true},    {"EACH", 42, true},      {"FAIL", 43, true},
    {"FOR", 44, true},       {"IGNORE", 45, true},    {"INITIALLY", 46, true},
    {"INSTEAD", 47, true},   {"LIKE", 48, true},      {"GLOB", 48, true},
    {"REGEXP", 48, true},    {"MATCH", 49, true},     {"KEY", 50, true},
    {"OF", 51, true},        {"OFFSET", 52, true},    {"PRAGMA", 53, true},
    {"RAISE", 54, true},     {"REPLACE", 55, true},   {"RESTRICT", 56, true},
    {"ROW", 57, true},       {"TRIGGER", 58, true},   {"VACUUM", 59, true},
    {"VIEW", 60, true},      {"VIRTUAL", 61, true},   {"REINDEX", 62, true},
    {"RENAME", 63, true},    {"CURRENT_DATE", 64, true}, {"CURRENT_TIME", 64, true},
    {"CURRENT_TIMESTAMP", 64, true}, {"OR", 66, false}, {"AND", 67, false},
    {"IS", 68, false},       {"BETWEEN", 69, false},  {"IN", 70, false},
    {"ISNULL", 71, false},   {"NOTNULL", 72, false},  {"ESCAPE", 79, false},
    {"COLLATE", 90, false},  {"LEFT", 95, false},     {"NATURAL", 95, false},
    {"INNER", 95, false},    {"CROSS", 95, false},    {"FULL", 95, false},
    {"OUTER", 95, false},    {"RIGHT", 95, false},    {"CONSTRAINT", 96, false},
    {"DEFAULT", 97, false},  {"NULL", 98, false},     {"PRIMARY", 99, false},
    {"UNIQUE", 100, false},  {"CHECK", 101, false},   {"REFERENCES", 102, false},
    {"AUTOINCREMENT", 103, false}, {"ON", 104, false}, {"DELETE", 105, false},
    {"UPDATE", 106, false},  {"INSERT", 107, false},  {"SET", 108, false},
    {"DEFERRABLE", 109, false}, {"FOREIGN", 110, false}, {"DROP", 111, false},
    {"UNION", 112, false},   {"ALL", 113, false},     {"EXCEPT", 114, false},
    {"INTERSECT", 115, false}, {"SELECT", 116, false}, {"DISTINCT", 117, false},
    {"FROM", 119, false},    {"JOIN", 120, false},    {"USING", 121, false},
    {"ORDER", 122, false},   {"GROUP", 123, false},   {"HAVING", 124, false},
    {"LIMIT", 125, false},   {"WHERE", 126, false},   {"INTO", 127, false},
    {"VALUES", 128, false},  {"CASE", 134, false},    {"WHEN", 135, false},
    {"THEN", 136, false},    {"ELSE", 137, false},    {"INDEX", 138, false},
    {"ALTER", 139, false},   {"ADD", 140, false},
};

std::string lower(std::string s) {
  // The cast is needed because std::tolower is undefined for a negative char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string mixed(std::string s) {
  // Lowers every second character, beginning with the first, so SELECT becomes sElEcT.
  for (std::size_t i = 0; i < s.size(); i += 2) {
    s[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
  }
  return s;
}

TEST(KeywordTest, EveryKeywordInAnyCase) {
  // A new keyword needs a row in the table and a change to both counts: the first check guards the
  // table, the second the keyword list itself.
  ASSERT_EQ(119u, std::size(kAllKeywords));
  ASSERT_EQ(119, tavrel3KeywordCount());
  for (const KeywordCase& k : kAllKeywords) {
    SCOPED_TRACE(k.word);
    EXPECT_EQ(k.code, tavrel3KeywordCode(k.word));
    EXPECT_EQ(k.code, tavrel3KeywordCode(lower(k.word)));
    EXPECT_EQ(k.code, tavrel3KeywordCode(mixed(k.word)));
    EXPECT_EQ(k.isName, tavrel3KeywordFallsBack(k.code));
    // A word the tokenizer cuts from running text gets the same code.
    std::string text = std::string(k.word) + "(";
    int kind;
    // The parenthesis cannot belong to a word, so it ends the token and is not part of the length.
    EXPECT_EQ(static_cast<int>(std::strlen(k.word)), tavrel3GetToken(text, &kind));
    EXPECT_EQ(k.code, kind);
  }
}

TEST(KeywordTest, NonKeywordsAreIdentifiers) {
  // Near misses: keywords with a letter too many or too few, single letters, and a word that
  // begins outside ASCII. A lookup that compared prefixes would take SELECTS for SELECT.
  const char* words[] = {"a", "x", "SELECTS", "SELEC", "abortx", "tempo", "IDX", "JOINS",
                         "current_dat", "CURRENT_TIMESTAMPS", "\xc3\x89ND", "E"};
  for (const char* w : words) {
    SCOPED_TRACE(w);
    EXPECT_EQ(TK_ID, tavrel3KeywordCode(w));
  }
  EXPECT_FALSE(tavrel3KeywordFallsBack(TK_ID));
  EXPECT_FALSE(tavrel3KeywordFallsBack(TK_JOIN_KW));
}

TEST(CompleteTest, StatementCompleteness) {
  struct Case {
    const char* sql;
    int complete;
  };
  // A text is complete when its last token, blanks and comments aside, is a semicolon that ends a
  // statement; an empty text counts as complete. Semicolons in strings, quoted names and comments
  // do not count. The body of a CREATE TRIGGER does not end it either: that takes a semicolon, END
  // and another semicolon in a row, so a text that stops at END gives 0. In CREATE TABLE end(x);
  // the word has no such role.
  const Case cases[] = {
      {"", 1},
      {"SELECT 1", 0},
      {"SELECT 1;", 1},
      {"SELECT 1; -- note", 1},
      {"SELECT 1 -- note;", 0},
      {"SELECT 1; /* x */", 1},
      {"SELECT 1 /* x", 0},
      {"SELECT 'abc", 0},
      {"SELECT 'a;b'", 0},
      {"SELECT 'a;b';", 1},
      {"SELECT 'it''s';", 1},
      {"SELECT \"x", 0},
      {"SELECT [x", 0},
      {"SELECT [a;b];", 1},
      {"SELECT `a;", 0},
      {";", 1},
      {"  ;  ", 1},
      {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1;", 0},
      {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; END;", 1},
      {"create temp trigger t after insert on x begin select 1; end ;", 1},
      {"CREATE TEMPORARY TRIGGER t BEGIN SELECT 1; END", 0},
      {"EXPLAIN CREATE TRIGGER t BEGIN x; END;", 1},
      {"EXPLAIN CREATE TRIGGER t BEGIN x;", 0},
      {"CREATE TRIGGER t BEGIN SELECT 'end;'; END;", 1},
      {"CREATE TABLE end(x);", 1},
      {"CREATE TABLE trigger(x);", 1},
      {"SELECT 1; CREATE TRIGGER", 0},
      {"CREATE TRIGGER t BEGIN x; END; SELECT 1", 0},
      {"SELECT 1 - 2;", 1},
      {"SELECT 1 / 2;", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(c.complete, tavrel3_complete(c.sql));
    std::u16string wide;
    // Widening one char at a time is right for ASCII, which all the rows are; other bytes would
    // have to be decoded from UTF-8 first.
    for (const char* p = c.sql; *p; p++) wide.push_back(static_cast<char16_t>(*p));
    EXPECT_EQ(c.complete, tavrel3_complete16(wide.c_str()));
  }
}

TEST(CompleteTest, Utf16WithNonAsciiAndUnalignedText) {
  // "SELECT 'é𝄞';" with a surrogate pair, copied one byte off alignment.
  std::u16string wide = u"SELECT '\u00e9\U0001D11E';";
  // The extra leading byte puts the text at an odd offset. The literal has 13 units, since U+1D11E
  // takes two, so with the terminator the buffer is 1 + 2 * 14 = 29 bytes.
  std::vector<unsigned char> buf(1 + 2 * (wide.size() + 1));
  std::memcpy(buf.data() + 1, wide.c_str(), 2 * (wide.size() + 1));
  EXPECT_EQ(1, tavrel3_complete16(buf.data() + 1));
  wide.pop_back();
  // Now there are 12 units, and the copied terminator lands where the semicolon was, so the end of
  // the longer text cannot be read again.
  std::memcpy(buf.data() + 1, wide.c_str(), 2 * (wide.size() + 1));
  EXPECT_EQ(0, tavrel3_complete16(buf.data() + 1));
}

}  // namespace
