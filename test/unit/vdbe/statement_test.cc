// The statement interface over hand-built programs: binding and its errors, every column
// conversion with the pointer-validity rules, parameter names, and preparing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "main/connection.h"
#include "main/statement.h"
#include "main/tavrel3.h"
#include "os/mem.h"
#include "parse/func_def.h"
#include "vdbe/vdbe.h"

namespace {

// Exercises binding, stepping, column reads and preparing on a fresh in-memory database for each
// test. The echo helper builds a program that loads its parameters into registers and returns them
// as one row, so a bound value can be read back through the column calls without any SQL. Values
// are bound before the first step, and a statement that has returned a row must be reset before it
// is bound again. Later tests go through the SQL entry points instead. TearDown finalizes whatever
// is still on the connection's statement list before closing, so a test may leave its programs
// open.
class StatementTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(TAVREL_OK, tavrel3_open(":memory:", &db)); }
  void TearDown() override {
    while (db->statements != nullptr) tavrel3_finalize(db->statements);
    EXPECT_EQ(TAVREL_OK, tavrel3_close(db));
  }
  // Returns parameters 1..n as one row of n columns; parameter k is named names[k-1].
  tavrel3_stmt* echo(int n, const char* const* names = nullptr) {
    Vdbe* p = tavrel3VdbeCreate(db);
    for (int k = 1; k <= n; ++k) {
      // Parameter k is loaded into register k. Its name travels as the instruction's string
      // operand, which is where the parameter-name calls find it; P4_NOTUSED says there is none.
      tavrel3VdbeAddOp4(p, OP_Variable, k, k, 1, names != nullptr ? names[k - 1] : nullptr,
                        names != nullptr && names[k - 1] != nullptr ? 0 : P4_NOTUSED);
    }
    tavrel3VdbeAddOp2(p, OP_ResultRow, 1, n);
    tavrel3VdbeAddOp2(p, OP_Halt, 0, 0);
    tavrel3VdbeSetNumCols(p, n);
    for (int k = 0; k < n; ++k) {
      std::string name = "c" + std::to_string(k);
      // The name is copied because the string dies at the end of each pass; the literal in the
      // next call need not be.
      tavrel3VdbeSetColName(p, k, 0, name.c_str(), TAVREL_TRANSIENT);
      tavrel3VdbeSetColName(p, k, 1, "TEXT", TAVREL_STATIC);
    }
    tavrel3VdbeMakeReady(p, n, n, 0, 0);
    return p;
  }
  Connection* db = nullptr;
};

TEST_F(StatementTest, ColumnConversionsOfEachType) {
  tavrel3_stmt* s = echo(6);
  ASSERT_EQ(TAVREL_OK, tavrel3_bind_int(s, 1, 42));
  ASSERT_EQ(TAVREL_OK, tavrel3_bind_double(s, 2, 2.5));
  ASSERT_EQ(TAVREL_OK, tavrel3_bind_text(s, 3, "17 apples", -1, TAVREL_STATIC));
  ASSERT_EQ(TAVREL_OK, tavrel3_bind_blob(s, 4, "\x01\x02\x03", 3, TAVREL_TRANSIENT));
  ASSERT_EQ(TAVREL_OK, tavrel3_bind_zeroblob(s, 5, 10));
  ASSERT_EQ(TAVREL_OK, tavrel3_bind_null(s, 6));
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
  EXPECT_EQ(6, tavrel3_data_count(s));
  struct Case {
    int type;
    std::int64_t i;
    double r;
    const char* text;
    int bytes;
    int bytes16;
  };
  const Case cases[] = {
      {TAVREL_INTEGER, 42, 42.0, "42", 2, 4},
      {TAVREL_FLOAT, 2, 2.5, "2.5", 3, 6},
      {TAVREL_TEXT, 17, 17.0, "17 apples", 9, 18},
      {TAVREL_BLOB, 0, 0.0, "\x01\x02\x03", 3, 2},  // three bytes read as UTF-16: one unit
      {TAVREL_BLOB, 0, 0.0, "", 10, 10},
      {TAVREL_NULL, 0, 0.0, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    int col = static_cast<int>(&c - cases);
    SCOPED_TRACE(col);
    EXPECT_EQ(c.type, tavrel3_column_type(s, col));
    EXPECT_EQ(c.i, tavrel3_column_int64(s, col));
    EXPECT_DOUBLE_EQ(c.r, tavrel3_column_double(s, col));
    if (c.type == TAVREL_BLOB) {
      EXPECT_EQ(c.bytes, tavrel3_column_bytes(s, col));
      continue;
    }
    const unsigned char* text = tavrel3_column_text(s, col);
    if (c.text == nullptr) {
      EXPECT_EQ(nullptr, text);
    } else {
      EXPECT_STREQ(c.text, reinterpret_cast<const char*>(text));
    }
    EXPECT_EQ(c.bytes, tavrel3_column_bytes(s, col));
    // Asked last because it converts the cell to UTF-16, after which the text pointer above may no
    // longer hold: "42" is two bytes before and four after.
    EXPECT_EQ(c.bytes16, tavrel3_column_bytes16(s, col));
  }
  // A zero blob read as a blob is materialised.
  const auto* zeros = static_cast<const unsigned char*>(tavrel3_column_blob(s, 4));
  ASSERT_NE(nullptr, zeros);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(0, zeros[k]);
  // A number read as a blob yields its text.
  Mem* v = tavrel3ValueNew(db);
  tavrel3VdbeMemSetInt64(v, 42);
  EXPECT_EQ(0, std::memcmp("42", tavrel3_value_blob(v), 2));
  EXPECT_EQ(2, tavrel3_value_bytes(v));
  tavrel3ValueFree(v);
  EXPECT_STREQ("c3", tavrel3_column_name(s, 3));
  EXPECT_STREQ("TEXT", tavrel3_column_decltype(s, 3));
  EXPECT_EQ(nullptr, tavrel3_column_name(s, 6));
  const auto* name16 = static_cast<const unsigned char*>(tavrel3_column_name16(s, 1));
  ASSERT_NE(nullptr, name16);
  // The literal is split so that the zero byte and the '1' are not read as the single octal escape
  // \01. Six bytes hold 'c', '1' and a two-byte terminator, low byte first.
  EXPECT_EQ(0, std::memcmp("c\0" "1\0\0\0", name16, 6));
}

TEST_F(StatementTest, TextPointersFollowTheLastConversion) {
  tavrel3_stmt* s = echo(1);
  ASSERT_EQ(TAVREL_OK, tavrel3_bind_text(s, 1, "\xc3\xa9t\xc3\xa9", -1, TAVREL_TRANSIENT));
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
  // The documented safe order: text, then bytes, without another conversion in between.
  const unsigned char* utf8 = tavrel3_column_text(s, 0);
  EXPECT_EQ(5, tavrel3_column_bytes(s, 0));
  EXPECT_EQ(utf8, tavrel3_column_text(s, 0));  // stable while the encoding stays
  // This converts the cell in place, so utf8 is not used from here on. The three characters take
  // five bytes in UTF-8 and six in UTF-16.
  const auto* utf16 = static_cast<const unsigned char*>(tavrel3_column_text16(s, 0));
  ASSERT_NE(nullptr, utf16);
  EXPECT_EQ(6, tavrel3_column_bytes16(s, 0));
  EXPECT_EQ(0xE9, utf16[0]);
  EXPECT_EQ(0, utf16[1]);
  EXPECT_EQ('t', utf16[2]);
  // Converting back yields equal text (the earlier pointer may have gone).
  EXPECT_STREQ("\xc3\xa9t\xc3\xa9", reinterpret_cast<const char*>(tavrel3_column_text(s, 0)));
  EXPECT_EQ(5, tavrel3_column_bytes(s, 0));
}

TEST_F(StatementTest, BindText16AndValue) {
  tavrel3_stmt* s = echo(3);
  const unsigned char be[] = {0xFE, 0xFF, 0, 'h', 0, 'i', 0, 0};  // marked big-endian
  const unsigned char le[] = {'o', 0, 'k', 0, 0, 0};
  ASSERT_EQ(TAVREL_OK, tavrel3_bind_text16(s, 1, le, -1, TAVREL_STATIC));
  // The length is in bytes and covers the mark and two characters but not the terminator. The mark
  // decides the byte order and is not part of the text read back.
  ASSERT_EQ(TAVREL_OK, tavrel3_bind_text16(s, 2, be, 6, TAVREL_TRANSIENT));
  Mem* v = tavrel3ValueNew(db);
  ASSERT_NE(nullptr, v);
  char bytes[] = "copied";
  ASSERT_EQ(TAVREL_OK, tavrel3VdbeMemSetStr(v, bytes, -1, TAVREL_UTF8, TAVREL_STATIC));
  // v holds its bytes as static, so the binding shares the array instead of copying it, and the
  // write below reaches the row. Freeing v leaves the array alone, since v does not own it.
  ASSERT_EQ(TAVREL_OK, tavrel3_bind_value(s, 3, v));
  bytes[0] = 'C';  // the bound copy is independent of the value's static bytes
  tavrel3ValueFree(v);
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
  EXPECT_STREQ("ok", reinterpret_cast<const char*>(tavrel3_column_text(s, 0)));
  EXPECT_STREQ("hi", reinterpret_cast<const char*>(tavrel3_column_text(s, 1)));
  EXPECT_STREQ("Copied", reinterpret_cast<const char*>(tavrel3_column_text(s, 2)))
      << "a static value is bound by reference";
}

TEST_F(StatementTest, ColumnValueCopiesBorrowedBytes) {
  tavrel3_stmt* s = echo(1);
  char bytes[] = "borrowed";
  ASSERT_EQ(TAVREL_OK, tavrel3_bind_text(s, 1, bytes, -1, TAVREL_STATIC));
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
  Mem* copy = tavrel3ValueNew(db);
  // The column hands out its bytes as borrowed, not static, so this copy gets its own and the
  // write to the array does not reach it.
  ASSERT_EQ(TAVREL_OK, tavrel3VdbeMemCopy(copy, tavrel3_column_value(s, 0)));
  bytes[0] = 'B';
  EXPECT_STREQ("borrowed", reinterpret_cast<const char*>(tavrel3_value_text(copy)));
  tavrel3ValueFree(copy);
}

TEST_F(StatementTest, BindErrorsAndParameterNames) {
  // Entry 0 names parameter 1, and a null entry gives a parameter without a name.
  const char* names[] = {nullptr, ":a", "$b", "?4"};
  tavrel3_stmt* s = echo(4, names);
  EXPECT_EQ(4, tavrel3_bind_parameter_count(s));
  EXPECT_EQ(nullptr, tavrel3_bind_parameter_name(s, 1));
  EXPECT_STREQ(":a", tavrel3_bind_parameter_name(s, 2));
  EXPECT_EQ(nullptr, tavrel3_bind_parameter_name(s, 5));
  EXPECT_EQ(2, tavrel3_bind_parameter_index(s, ":a"));
  // The prefix is part of the name. Parameters start at 1, so 0 can stand for not found.
  EXPECT_EQ(0, tavrel3_bind_parameter_index(s, "a"));
  EXPECT_EQ(3, tavrel3_bind_parameter_index(s, "$b"));
  EXPECT_EQ(TAVREL_RANGE, tavrel3_bind_int(s, 0, 1));
  EXPECT_STREQ("bind or column index out of range", tavrel3_errmsg(db));
  EXPECT_EQ(TAVREL_RANGE, tavrel3_bind_int(s, 5, 1));
  ASSERT_EQ(TAVREL_OK, tavrel3_bind_int(s, 2, 7));
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
  EXPECT_EQ(7, tavrel3_column_int(s, 1));
  // Once a step has returned a row the bindings are locked until reset; this value 8 is refused
  // and the 7 is still there after the reset below.
  EXPECT_EQ(TAVREL_MISUSE, tavrel3_bind_int(s, 2, 8));
  EXPECT_STREQ("library routine called out of sequence", tavrel3_errmsg(db));
  // A destructor bound to a refused call still runs.
  static int freed = 0;
  char* owned = static_cast<char*>(tavrel3Malloc(4));
  // The call takes over the bytes even when it fails, so the caller must not free them itself.
  EXPECT_EQ(TAVREL_MISUSE, tavrel3_bind_text(s, 2, owned, 3, [](void* p) {
              ++freed;
              tavrel3Free(p);
            }));
  EXPECT_EQ(1, freed);
  // Reset keeps bindings; clear_bindings drops them.
  ASSERT_EQ(TAVREL_OK, tavrel3_reset(s));
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
  EXPECT_EQ(7, tavrel3_column_int(s, 1));
  ASSERT_EQ(TAVREL_OK, tavrel3_reset(s));
  ASSERT_EQ(TAVREL_OK, tavrel3_clear_bindings(s));
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
  EXPECT_EQ(TAVREL_NULL, tavrel3_column_type(s, 1));
}

TEST_F(StatementTest, ColumnWithoutARowIsNullAndRange) {
  tavrel3_stmt* s = echo(1);
  EXPECT_EQ(TAVREL_NULL, tavrel3_column_type(s, 0));
  EXPECT_EQ(0, tavrel3_column_int(s, 0));
  EXPECT_EQ(nullptr, tavrel3_column_text(s, 0));
  // The accessors can only return an empty value, so the reason has to be read from the
  // connection.
  EXPECT_EQ(TAVREL_RANGE, tavrel3_errcode(db));
  EXPECT_EQ(0, tavrel3_data_count(s));
  ASSERT_EQ(TAVREL_OK, tavrel3_bind_int(s, 1, 5));
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
  EXPECT_EQ(0, tavrel3_column_int(s, 1));  // past the last column
  EXPECT_EQ(TAVREL_RANGE, tavrel3_errcode(db));
  EXPECT_EQ(TAVREL_DONE, tavrel3_step(s));
  // Reaching the end takes the row away, and the count drops from 1 to 0.
  EXPECT_EQ(0, tavrel3_data_count(s));
}

TEST_F(StatementTest, TransferBindingsNeedsMatchingCounts) {
  tavrel3_stmt* a = echo(2);
  tavrel3_stmt* b = echo(2);
  tavrel3_stmt* c = echo(1);
  ASSERT_EQ(TAVREL_OK, tavrel3_bind_text(a, 1, "moved", -1, TAVREL_TRANSIENT));
  // Two parameters against one: refused with a's bindings kept, since the next transfer still
  // delivers the text.
  EXPECT_EQ(TAVREL_ERROR, tavrel3_transfer_bindings(a, c));
  ASSERT_EQ(TAVREL_OK, tavrel3_transfer_bindings(a, b));
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(b));
  EXPECT_STREQ("moved", reinterpret_cast<const char*>(tavrel3_column_text(b, 0)));
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(a));
  EXPECT_EQ(TAVREL_NULL, tavrel3_column_type(a, 0));
}

TEST_F(StatementTest, PrepareAnswersTheCompilerError) {
  // A non-null start value shows that a failed prepare writes null to s.
  tavrel3_stmt* s = reinterpret_cast<tavrel3_stmt*>(1);
  const char* tail = nullptr;
  const char* sql = "SELECT x";  // names no column
  int rc = tavrel3_prepare_v2(db, sql, -1, &s, &tail);
  EXPECT_NE(TAVREL_OK, rc);
  EXPECT_EQ(nullptr, s);
  EXPECT_EQ(TAVREL_MISUSE, tavrel3_prepare_v2(nullptr, sql, -1, &s, &tail));
  tavrel3_limit(db, TAVREL_LIMIT_SQL_LENGTH, 4);
  // The text is eight bytes against a limit of four. The limit belongs to this test's connection
  // and goes with it.
  EXPECT_EQ(TAVREL_TOOBIG, tavrel3_prepare(db, sql, 8, &s, &tail));
  EXPECT_STREQ("statement too long", tavrel3_errmsg(db));
}

TEST_F(StatementTest, PrepareCompilesOneStatementAndPointsAtTheRest) {
  const char* sql = "SELECT 1 + 1; SELECT 2";
  const char* tail = nullptr;
  tavrel3_stmt* s = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3_prepare_v2(db, sql, -1, &s, &tail));
  ASSERT_NE(nullptr, s);
  // The first statement is 13 characters, semicolon included. A caller can pass tail back in to
  // compile what follows.
  EXPECT_EQ(sql + 13, tail);  // the blank before the second SELECT
  EXPECT_STREQ("SELECT 1 + 1;", tavrel3_sql(s));
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
  EXPECT_EQ(2, tavrel3_column_int(s, 0));
  EXPECT_EQ(TAVREL_DONE, tavrel3_step(s));
  EXPECT_EQ(TAVREL_OK, tavrel3_finalize(s));
  // A byte count without the terminator works on a copy; legacy statements keep no text.
  ASSERT_EQ(TAVREL_OK, tavrel3_prepare(db, "SELECT 7", 8, &s, &tail));
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(nullptr, tavrel3_sql(s));
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
  EXPECT_EQ(7, tavrel3_column_int(s, 0));
  EXPECT_EQ(TAVREL_OK, tavrel3_finalize(s));
  // EXPLAIN names its eight columns.
  ASSERT_EQ(TAVREL_OK, tavrel3_prepare_v2(db, "EXPLAIN SELECT 1", -1, &s, nullptr));
  ASSERT_EQ(8, tavrel3_column_count(s));
  EXPECT_STREQ("opcode", tavrel3_column_name(s, 1));
  EXPECT_EQ(TAVREL_OK, tavrel3_finalize(s));
}

TEST_F(StatementTest, WhiteSpaceAndCommentsAreNoStatement) {
  const char* texts[] = {"", "   ", "-- only a comment", " /* block */ \n\t-- and line\n"};
  for (const char* sql : texts) {
    SCOPED_TRACE(sql);
    tavrel3_stmt* s = reinterpret_cast<tavrel3_stmt*>(1);
    const char* tail = nullptr;
    EXPECT_EQ(TAVREL_OK, tavrel3_prepare_v2(db, sql, -1, &s, &tail));
    EXPECT_EQ(nullptr, s);
    // All of the text counts as consumed, so a caller that loops on tail stops here.
    EXPECT_EQ(sql + std::strlen(sql), tail);
  }
  // A byte count that ends inside the text compiles only that prefix, on a copy; the tail is a
  // position in the caller's text.
  const char* sql = "-- one\nSELECT x";
  const char* tail = nullptr;
  tavrel3_stmt* prefix = reinterpret_cast<tavrel3_stmt*>(1);
  // Seven bytes are just the comment line with its newline, so the SELECT after it is not seen.
  EXPECT_EQ(TAVREL_OK, tavrel3_prepare(db, sql, 7, &prefix, &tail));
  EXPECT_EQ(nullptr, prefix);
  EXPECT_EQ(sql + 7, tail);
  EXPECT_NE(TAVREL_OK, tavrel3_prepare(db, sql, -1, &prefix, &tail));
  EXPECT_EQ(nullptr, prefix);
  EXPECT_EQ(nullptr, db->statements);  // a failed compilation leaves no program behind
  // In UTF-16 the tail is found by walking characters.
  const char16_t comment[] = u"/* \u00e9t\u00e9 */  ";
  const void* tail16 = nullptr;
  tavrel3_stmt* s = nullptr;
  EXPECT_EQ(TAVREL_OK, tavrel3_prepare16_v2(db, comment, -1, &s, &tail16));
  EXPECT_EQ(nullptr, s);
  // The text is 11 units long but 13 bytes in UTF-8, where each accented letter takes two, so a
  // UTF-8 offset cannot serve as the position.
  EXPECT_EQ(static_cast<const void*>(comment + 11), tail16);
}

int countRows(void* arg, int, char**, char**) {
  // arg is the address of the caller's counter, passed through exec untouched.
  ++*static_cast<int*>(arg);
  return 0;
}

TEST_F(StatementTest, ExecAndGetTableOverTextWithoutStatements) {
  int calls = 0;
  char* message = reinterpret_cast<char*>(1);
  EXPECT_EQ(TAVREL_OK, tavrel3_exec(db, " -- nothing\n", countRows, &calls, &message));
  EXPECT_EQ(0, calls);
  EXPECT_EQ(nullptr, message);
  // A statement the compiler cannot take fails with a copy of the message.
  EXPECT_EQ(TAVREL_ERROR, tavrel3_exec(db, "SELECT x", countRows, &calls, &message));
  ASSERT_NE(nullptr, message);
  EXPECT_STREQ(tavrel3_errmsg(db), message);
  // The message is a copy that the caller owns, apart from the text that errmsg returns, and has
  // to be freed.
  tavrel3_free(message);
  char** table = nullptr;
  int rows = -1;
  int columns = -1;
  ASSERT_EQ(TAVREL_OK, tavrel3_get_table(db, "", &table, &rows, &columns, nullptr));
  ASSERT_NE(nullptr, table);
  EXPECT_EQ(0, rows);
  EXPECT_EQ(0, columns);
  // Even an empty result allocates a table, which goes back through its own free function.
  tavrel3_free_table(table);
  EXPECT_EQ(TAVREL_ERROR, tavrel3_get_table(db, "SELECT x", &table, &rows, &columns, nullptr));
  // table still held the freed pointer before this call, so null shows that a failure overwrites
  // it.
  EXPECT_EQ(nullptr, table);
}

}  // namespace
