// The built-in functions inside hand-built programs: "Function" with a preceding "CollSeq",
// "AggStep" and "AggFinal", and the messages and codes a failing function leaves in the
// statement and the connection.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "func/func.h"
#include "main/connection.h"
#include "main/statement.h"
#include "main/tavrel3.h"
#include "parse/func_def.h"
#include "vdbe/vdbe.h"

namespace {

// type says which field counts: i for an integer, text for a text, neither for null. The text is
// borrowed, so it must stay valid until it is bound.
struct Value {
  int type;
  std::int64_t i;
  const char* text;
};
Value I(std::int64_t v) { return {TAVREL_INTEGER, v, nullptr}; }
Value T(const char* v) { return {TAVREL_TEXT, 0, v}; }
Value N() { return {TAVREL_NULL, 0, nullptr}; }

// ASCII case-insensitive comparison, standing in for an application collation.
int compareNoCase(void*, int n1, const void* a, int n2, const void* b) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  int n = n1 < n2 ? n1 : n2;
  for (int k = 0; k < n; ++k) {
    int cx = (x[k] >= 'A' && x[k] <= 'Z') ? x[k] + 32 : x[k];
    int cy = (y[k] >= 'A' && y[k] <= 'Z') ? y[k] + 32 : y[k];
    if (cx != cy) return cx - cy;
  }
  return n1 - n2;
}

// Builds small programs by hand and runs them on a fresh in-memory connection for each test.
// scalar and aggregate share one register layout: the n arguments or rows are bound as parameters
// 1..n and loaded into registers 1..n, and the result goes to register n + 1. Both then hand the
// program to finish, which completes, runs and finalizes it and turns the outcome into a string to
// compare.
class FuncProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tavrel3RegisterGlobalFunctions(); }
  void SetUp() override { ASSERT_EQ(TAVREL_OK, tavrel3_open(":memory:", &db)); }
  void TearDown() override {
    while (db->statements != nullptr) tavrel3_finalize(db->statements);
    EXPECT_EQ(TAVREL_OK, tavrel3_close(db));
  }

  FuncDef* builtin(const char* name, int argc) {
    // A missing function is recorded with EXPECT because ASSERT cannot be used in a function that
    // returns a value; scalar and aggregate check for nullptr before they build a program.
    FuncDef* def =
        tavrel3FindFunction(db, name, static_cast<int>(std::strlen(name)), argc, TAVREL_UTF8, 0);
    EXPECT_NE(nullptr, def) << name;
    return def;
  }

  // Parameters count from 1, so values[0] goes to parameter 1. A failing ASSERT leaves only this
  // method; finish still steps and finalizes the program.
  void bindAll(tavrel3_stmt* s, const std::vector<Value>& values) {
    for (size_t k = 0; k < values.size(); ++k) {
      int i = static_cast<int>(k) + 1;
      const Value& v = values[k];
      if (v.type == TAVREL_INTEGER) {
        ASSERT_EQ(TAVREL_OK, tavrel3_bind_int64(s, i, v.i));
      } else if (v.type == TAVREL_TEXT) {
        ASSERT_EQ(TAVREL_OK, tavrel3_bind_text(s, i, v.text, -1, TAVREL_TRANSIENT));
      } else {
        ASSERT_EQ(TAVREL_OK, tavrel3_bind_null(s, i));
      }
    }
  }

  // Runs name(args...) through "Function", preceded by "CollSeq" when coll is given. Returns
  // the text of the result ("NULL" for null), or "error <code>: <message>".
  std::string scalar(const char* name, const std::vector<Value>& args, CollSeq* coll = nullptr) {
    int n = static_cast<int>(args.size());
    FuncDef* def = builtin(name, n);
    if (def == nullptr) return "no function";
    Vdbe* p = tavrel3VdbeCreate(db);
    if (n > 0) tavrel3VdbeAddOp3(p, OP_Variable, 1, 1, n);
    if (coll != nullptr) {
      tavrel3VdbeAddOp4(p, OP_CollSeq, 0, 0, 0, reinterpret_cast<const char*>(coll), P4_COLLSEQ);
    }
    tavrel3VdbeAddOp4(p, OP_Function, 0, 1, n + 1, reinterpret_cast<const char*>(def), P4_FUNCDEF);
    // Sets the argument count on the instruction added last, so it has to follow the OP_Function
    // directly.
    tavrel3VdbeChangeP5(p, static_cast<std::uint8_t>(n));
    return finish(p, n, n + 1, args);
  }

  // Runs the aggregate name(arg) over rows through "AggStep" and "AggFinal".
  std::string aggregate(const char* name, const std::vector<Value>& rows) {
    int n = static_cast<int>(rows.size());
    FuncDef* def = builtin(name, 1);
    if (def == nullptr) return "no function";
    Vdbe* p = tavrel3VdbeCreate(db);
    if (n > 0) tavrel3VdbeAddOp3(p, OP_Variable, 1, 1, n);
    // The program has no loop: all rows are already in registers, and one OP_AggStep per row reads
    // register r and accumulates in n + 1. With no rows only OP_AggFinal runs, which gives "0" for
    // count.
    for (int r = 1; r <= n; ++r) {
      tavrel3VdbeAddOp4(p, OP_AggStep, 0, r, n + 1, reinterpret_cast<const char*>(def), P4_FUNCDEF);
      tavrel3VdbeChangeP5(p, 1);
    }
    tavrel3VdbeAddOp4(p, OP_AggFinal, n + 1, 1, 0, reinterpret_cast<const char*>(def), P4_FUNCDEF);
    return finish(p, n, n + 1, rows);
  }

  std::string finish(Vdbe* p, int vars, int resultReg, const std::vector<Value>& args) {
    tavrel3VdbeAddOp2(p, OP_ResultRow, resultReg, 1);
    tavrel3VdbeAddOp2(p, OP_Halt, 0, 0);
    tavrel3VdbeSetNumCols(p, 1);
    // Registers count from 1 and resultReg is the last one, so resultReg + 1 cells cover it:
    // substr with three arguments has its result in register 4 and asks for 5. Binding comes after
    // this call, which sets up the parameters.
    tavrel3VdbeMakeReady(p, vars, resultReg + 1, 0, 0);
    tavrel3VdbeSetSql(p, "select", -1, 1);  // detailed codes at once
    bindAll(p, args);
    std::string out;
    int rc = tavrel3_step(p);
    if (rc == TAVREL_ROW) {
      const unsigned char* t = tavrel3_column_text(p, 0);
      // Copies the text before the next step, which may free it. A null result and the text "NULL"
      // look alike here.
      out = t != nullptr ? reinterpret_cast<const char*>(t) : "NULL";
      EXPECT_EQ(TAVREL_DONE, tavrel3_step(p));
    } else {
      // The message is read from the connection, so the statement is reset first and finalized
      // only afterwards.
      tavrel3_reset(p);
      out = "error " + std::to_string(rc) + ": " + tavrel3_errmsg(db);
    }
    tavrel3_finalize(p);
    return out;
  }

  Connection* db = nullptr;
};

TEST_F(FuncProgramTest, ScalarResultsAndMessages) {
  // INT64_MIN has no positive counterpart: its magnitude is one more than INT64_MAX, so abs has to
  // fail rather than wrap.
  const struct {
    const char* name;
    std::vector<Value> args;
    const char* expected;
  } cases[] = {
      {"substr", {T("abcdef"), I(2), I(3)}, "bcd"},
      {"upper", {T("hello")}, "HELLO"},
      {"quote", {T("it's")}, "'it''s'"},
      {"coalesce", {N(), N(), I(7)}, "7"},
      {"abs", {I(INT64_MIN)}, "error 1: integer overflow"},
      {"like", {T("a"), T("a"), T("xy")}, "error 1: ESCAPE expression must be a single character"},
      {"zeroblob", {I(2000000000)}, "error 18: string or blob too big"},
      {"tavrel_version", {}, "3.6.12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, scalar(c.name, c.args));
  }
}

TEST_F(FuncProgramTest, ConnectionLimitsApply) {
  // "ab%d" has exactly 4 bytes and passes; "ab%de" has 5.
  tavrel3_limit(db, TAVREL_LIMIT_LIKE_PATTERN_LENGTH, 4);
  EXPECT_EQ("1", scalar("like", {T("ab%d"), T("abcd")}));
  EXPECT_EQ("error 1: LIKE or GLOB pattern too complex", scalar("like", {T("ab%de"), T("x")}));
  // Long enough for the message itself, which is a value of the connection too.
  tavrel3_limit(db, TAVREL_LIMIT_LENGTH, 30);
  // Ten replacements of 3 bytes give 30, right at the limit; eleven give 33. In group_concat
  // below, two rows with a comma make 25 and the third brings it to 38.
  EXPECT_EQ("xyzxyzxyzxyzxyzxyzxyzxyzxyzxyz",
            scalar("replace", {T("aaaaaaaaaa"), T("a"), T("xyz")}));
  EXPECT_EQ("error 18: string or blob too big",
            scalar("replace", {T("aaaaaaaaaaa"), T("a"), T("xyz")}));
  EXPECT_EQ("error 18: string or blob too big", scalar("zeroblob", {I(31)}));
  EXPECT_EQ("error 18: string or blob too big", scalar("randomblob", {I(31)}));
  // A failing finaliser ends the run with TAVREL_ERROR and its message.
  EXPECT_EQ("error 1: string or blob too big",
            aggregate("group_concat", {T("abcdefghijkl"), T("abcdefghijkl"), T("abcdefghijkl")}));
}

TEST_F(FuncProgramTest, CollationOfTheCallDecidesMinMaxAndNullif) {
  // Only its address goes into the programs, so it must outlive them; finish finalizes each one
  // before scalar returns.
  CollSeq nocase;
  std::memset(&nocase, 0, sizeof nocase);
  nocase.name = const_cast<char*>("NOCASE");
  nocase.encoding = TAVREL_UTF8;
  nocase.compare = compareNoCase;
  EXPECT_EQ("B", scalar("min", {T("b"), T("B")}));           // binary: "B" < "b"
  EXPECT_EQ("B", scalar("min", {T("b"), T("B")}, &nocase));  // equal: the later one
  EXPECT_EQ("b", scalar("max", {T("b"), T("B")}, &nocase));  // equal: the earlier one
  // Folded, "a" comes first; by raw bytes the order is "B" (66), "C" (67), "a" (97), so the same
  // call without the collation gives "B".
  EXPECT_EQ("a", scalar("min", {T("C"), T("a"), T("B")}, &nocase));
  EXPECT_EQ("B", scalar("min", {T("C"), T("a"), T("B")}));
  EXPECT_EQ("NULL", scalar("nullif", {T("abc"), T("ABC")}, &nocase));
  EXPECT_EQ("abc", scalar("nullif", {T("abc"), T("ABC")}));
}

TEST_F(FuncProgramTest, AggregatesThroughStepAndFinal) {
  EXPECT_EQ("6", aggregate("sum", {I(1), I(2), I(3)}));
  EXPECT_EQ("error 1: integer overflow", aggregate("sum", {I(INT64_MAX), I(1)}));
  EXPECT_EQ("3", aggregate("count", {I(1), N(), T("x"), N(), I(0)}));
  EXPECT_EQ("a,b", aggregate("group_concat", {T("a"), N(), T("b")}));
  EXPECT_EQ("NULL", aggregate("max", {N(), N()}));
  EXPECT_EQ("zz", aggregate("max", {T("a"), T("zz"), T("m")}));
  EXPECT_EQ("0.0", aggregate("total", {}));
  EXPECT_EQ("0", aggregate("count", {}));
}

}  // namespace

namespace {

// The entries without implementation are never handed out, so no program can call a missing
// step or finaliser; the name with any count still resolves (for the argument-count message).
TEST_F(FuncProgramTest, EntriesWithoutImplementationAreNeverFound) {
  for (auto [name, argc] : {std::pair{"min", 0}, {"max", 0}, {"coalesce", 0}, {"coalesce", 1}}) {
    SCOPED_TRACE(name);
    int length = static_cast<int>(std::strlen(name));
    EXPECT_EQ(nullptr, tavrel3FindFunction(db, name, length, argc, TAVREL_UTF8, 0));
    // A count of -1 asks for the name with any number of arguments.
    FuncDef* any = tavrel3FindFunction(db, name, length, -1, TAVREL_UTF8, 0);
    ASSERT_NE(nullptr, any);
    EXPECT_NE(nullptr, any->scalar);
  }
  // The upper-case name must find the entry too, so the lookup has to ignore case.
  FuncDef* count = tavrel3FindFunction(db, "COUNT", 5, 0, TAVREL_UTF8, 0);
  ASSERT_NE(nullptr, count);
  EXPECT_NE(nullptr, count->step);
  EXPECT_EQ(TAVREL_FUNC_COUNT, count->flags);
}

}  // namespace
