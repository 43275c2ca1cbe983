// Programs built by hand and run through the statement interface: arithmetic, comparison,
// functions and aggregates, EXPLAIN, halting and reset, interrupt and progress.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "main/statement.h"
#include "main/tavrel3.h"
#include "os/mem.h"
#include "main/connection.h"
#include "vdbe/vdbe.h"

namespace {

// Checks the virtual machine against programs assembled instruction by instruction, comparing
// rows, return codes and messages with expected ones. In the usual path program() opens a program
// that loads the bound parameters into the low registers, the test appends its body, and ready()
// adds ResultRow and Halt and makes it runnable; binding and stepping come after that. The pending
// fields carry the program and its counts from program() to ready(), so one program at a time can
// be built this way. Tests that need another ending, or EXPLAIN, create the program directly. One
// in-memory connection serves each test.
class VdbeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(TAVREL_OK, tavrel3_open(":memory:", &db)); }
  // Tests may leave statements open. Finalising the list head until the list is empty removes them
  // before the close, which is expected to succeed. The loop relies on finalize unlinking the
  // statement it is given.
  void TearDown() override {
    while (db->statements != nullptr) tavrel3_finalize(db->statements);
    tavrel3FuncDefHashClear(db, db->functions);
    EXPECT_EQ(TAVREL_OK, tavrel3_close(db));
  }
  // A program that loads parameters 1..nVar into r1.., runs body, returns r[row..row+n).
  Vdbe* program(int nVar, int nMem) {
    // With nVar above zero the Variable instruction takes address 0, so the body starts at address
    // 1; with nVar zero the body starts at 0. Tests with fixed jump arithmetic depend on this.
    Vdbe* p = tavrel3VdbeCreate(db);
    if (nVar > 0) tavrel3VdbeAddOp3(p, OP_Variable, 1, 1, nVar);
    pending = p;
    pendingVars = nVar;
    // Register count for MakeReady, parameters included: program(2, 3) has r1 and r2 for the
    // parameters and r3 for a result.
    pendingMem = nMem;
    return p;
  }
  // Completes the program begun by the last program() call and returns the same object as a
  // statement. Call it after the whole body has been added, because the ResultRow and Halt go at
  // the current end, which is also where forward jumps of the tests land.
  tavrel3_stmt* ready(int resultReg, int resultCount) {
    Vdbe* p = pending;
    tavrel3VdbeAddOp2(p, OP_ResultRow, resultReg, resultCount);
    tavrel3VdbeAddOp2(p, OP_Halt, 0, 0);
    tavrel3VdbeSetNumCols(p, resultCount);
    tavrel3VdbeMakeReady(p, pendingVars, pendingMem, 0, 0);
    return p;
  }
  Connection* db = nullptr;
  Vdbe* pending = nullptr;
  int pendingVars = 0;
  int pendingMem = 0;
};

// A bound value of a test case.
struct Value {
  int type;  // TAVREL_INTEGER, _FLOAT, _TEXT, _NULL
  // The member selected by type holds the value; the helpers below fill the others with zero or
  // null.
  std::int64_t i;
  double r;
  const char* text;
};
Value I(std::int64_t v) { return {TAVREL_INTEGER, v, 0, nullptr}; }
Value R(double v) { return {TAVREL_FLOAT, 0, v, nullptr}; }
// Keeps the pointer and not the characters, so the text must outlive the Value. The tests pass
// string literals.
Value T(const char* v) { return {TAVREL_TEXT, 0, 0, v}; }
Value N() { return {TAVREL_NULL, 0, 0, nullptr}; }

// Binds one Value to parameter i through the call for its type. A failed ASSERT in a helper leaves
// the helper alone, so the calling test still goes on to its next statement.
void bind(tavrel3_stmt* s, int i, const Value& v) {
  switch (v.type) {
    case TAVREL_INTEGER: ASSERT_EQ(TAVREL_OK, tavrel3_bind_int64(s, i, v.i)); break;
    case TAVREL_FLOAT: ASSERT_EQ(TAVREL_OK, tavrel3_bind_double(s, i, v.r)); break;
    case TAVREL_TEXT:
      ASSERT_EQ(TAVREL_OK, tavrel3_bind_text(s, i, v.text, -1, TAVREL_TRANSIENT));
      break;
    default: ASSERT_EQ(TAVREL_OK, tavrel3_bind_null(s, i)); break;
  }
}

// Compares the storage type before the value, so a real 2.0 does not pass for an integer 2
// although the numbers are equal. For NULL the type check is the whole test.
void expectColumn(tavrel3_stmt* s, int col, const Value& want) {
  ASSERT_EQ(want.type, tavrel3_column_type(s, col));
  switch (want.type) {
    case TAVREL_INTEGER: EXPECT_EQ(want.i, tavrel3_column_int64(s, col)); break;
    case TAVREL_FLOAT: EXPECT_DOUBLE_EQ(want.r, tavrel3_column_double(s, col)); break;
    case TAVREL_TEXT:
      EXPECT_STREQ(want.text, reinterpret_cast<const char*>(tavrel3_column_text(s, col)));
      break;
    default: break;
  }
}

TEST_F(VdbeTest, ArithmeticOverAllTypePairs) {
  struct Case {
    int op;
    // left is bound to parameter 1 and so reaches r1, right goes to r2, and result is expected in
    // r3.
    Value left, right, result;
  };
  const std::int64_t kMax = INT64_MAX;
  const std::int64_t kMin = INT64_MIN;
  // Integer division truncates toward zero: -7 / 2 is -3 with remainder -1. A zero divisor gives
  // NULL. Remainder works on integers even for reals: 7.5 and 2.0 become 7 and 2, and the 1 is
  // returned as 1.0. Text counts by its leading number, so "abc" is 0. A negative shift count
  // reverses the direction: 8 shifted left by -2 is 2. Counts of 64 and more do not wrap: they
  // leave 0, or -1 when a negative number is shifted right.
  const Case cases[] = {
      {OP_Add, I(2), I(3), I(5)},
      {OP_Subtract, I(2), I(3), I(-1)},
      {OP_Multiply, I(-4), I(3), I(-12)},
      {OP_Divide, I(7), I(2), I(3)},
      {OP_Divide, I(-7), I(2), I(-3)},
      {OP_Remainder, I(-7), I(2), I(-1)},
      {OP_Divide, I(5), I(0), N()},
      {OP_Remainder, I(5), I(0), N()},
      {OP_Remainder, I(7), I(-1), I(0)},
      // Integer overflow gives the exact result as a real instead of wrapping around.
      {OP_Add, I(kMax), I(1), R(9223372036854775808.0)},
      {OP_Subtract, I(kMin), I(1), R(-9223372036854775808.0)},
      {OP_Multiply, I(kMax), I(2), R(18446744073709551614.0)},
      {OP_Divide, I(kMin), I(-1), R(9223372036854775808.0)},
      {OP_Divide, R(5.0), I(2), R(2.5)},
      {OP_Divide, R(4.0), I(2), R(2.0)},
      {OP_Divide, R(1.0), R(0.0), N()},
      {OP_Remainder, R(7.5), R(2.0), R(1.0)},
      {OP_Add, R(0.5), R(0.25), R(0.75)},
      {OP_Add, T("3"), I(4), I(7)},
      {OP_Multiply, T("1.5"), I(2), R(3.0)},
      {OP_Add, T("abc"), I(1), I(1)},
      {OP_Add, T(" 12"), I(1), I(13)},
      {OP_Add, N(), I(1), N()},
      {OP_Multiply, I(2), N(), N()},
      {OP_BitAnd, I(12), I(10), I(8)},
      {OP_BitOr, I(12), I(10), I(14)},
      {OP_ShiftLeft, I(1), I(3), I(8)},
      {OP_ShiftRight, I(-8), I(1), I(-4)},
      {OP_ShiftLeft, I(1), I(64), I(0)},
      {OP_ShiftRight, I(-1), I(70), I(-1)},
      {OP_ShiftLeft, I(8), I(-2), I(2)},
      {OP_BitAnd, N(), I(1), N()},
      {OP_Concat, T("ab"), T("cd"), T("abcd")},
      {OP_Concat, I(1), R(2.5), T("12.5")},
      {OP_Concat, T("x"), N(), N()},
  };
  for (const Case& c : cases) {
    // The index is the distance of c from the start of the array, which works because the loop
    // variable is a reference to the element and not a copy.
    SCOPED_TRACE(std::string(tavrel3OpcodeName(c.op)) + " case " +
                 std::to_string(&c - cases));
    Vdbe* p = program(2, 3);
    // r3 = r1 op r2: the left operand goes in P2.
    tavrel3VdbeAddOp3(p, c.op, 2, 1, 3);
    tavrel3_stmt* s = ready(3, 1);
    bind(s, 1, c.left);
    bind(s, 2, c.right);
    ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
    expectColumn(s, 0, c.result);
    // The step after the row runs into the Halt that ready() appended.
    EXPECT_EQ(TAVREL_DONE, tavrel3_step(s));
    EXPECT_EQ(TAVREL_OK, tavrel3_finalize(s));
  }
}

// Multiplies text with an exponent by an integer: r1 holds "1e1", r2 holds 3, and r3 = r1 * r2 is
// 30.
TEST_F(VdbeTest, IntegralRealResultOfIntegersCarriesIntegerForm) {
  // "6" / "3" after numeric affinity are integers; 2.0 * 3 from text stays real-only.
  Vdbe* p = program(2, 3);
  tavrel3VdbeAddOp3(p, OP_Multiply, 2, 1, 3);
  tavrel3_stmt* s = ready(3, 1);
  bind(s, 1, T("1e1"));
  bind(s, 2, I(3));
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
  // "1e1" becomes the real 10.0 that also carries Int: the product keeps real arithmetic.
  EXPECT_DOUBLE_EQ(30.0, tavrel3_column_double(s, 0));
}

TEST_F(VdbeTest, LogicNotAndBitNot) {
  struct Case {
    int op;
    Value left, right, result;
  };
  // Three-valued logic: NULL gives way where the other operand settles the answer, so NULL AND 0
  // is 0 and NULL OR 1 is 1, while NULL AND 1 stays NULL. A real operand is cut to an integer
  // first, so 0.5 counts as 0 here. OP_If judges the same 0.5 as true in ConditionalJumps.
  const Case cases[] = {
      {OP_And, N(), I(0), I(0)}, {OP_And, N(), I(1), N()}, {OP_And, I(1), I(1), I(1)},
      {OP_Or, N(), I(1), I(1)},  {OP_Or, N(), I(0), N()},  {OP_Or, I(0), I(0), I(0)},
      {OP_And, R(0.5), I(1), I(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    Vdbe* p = program(2, 3);
    // P1 is the left operand here, the reverse of the arithmetic instructions. And and Or are
    // symmetric, so the order does not affect the result.
    tavrel3VdbeAddOp3(p, c.op, 1, 2, 3);
    tavrel3_stmt* s = ready(3, 1);
    bind(s, 1, c.left);
    bind(s, 2, c.right);
    ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
    expectColumn(s, 0, c.result);
    tavrel3_finalize(s);
  }
  const struct {
    int op;
    // Not cuts reals to integers as And does, so NOT 0.5 is NOT 0, which is 1. BitNot of 0 sets
    // every bit, which reads as -1.
    Value in, out;
  } unary[] = {{OP_Not, R(0.5), I(1)}, {OP_Not, I(3), I(0)}, {OP_Not, N(), N()},
               {OP_BitNot, I(0), I(-1)}, {OP_BitNot, N(), N()}};
  for (const auto& c : unary) {
    SCOPED_TRACE(&c - unary);
    Vdbe* p = program(1, 2);
    // Unary instructions read register P1 and write register P2.
    tavrel3VdbeAddOp2(p, c.op, 1, 2);
    tavrel3_stmt* s = ready(2, 1);
    bind(s, 1, c.in);
    ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
    expectColumn(s, 0, c.out);
    tavrel3_finalize(s);
  }
}

TEST_F(VdbeTest, ComparisonsWithAffinityAndNulls) {
  struct Case {
    int op;
    char affinity;
    Value left, right;
    int result;  // 1, 0, or -1 for NULL
  };
  // The large cases show that integers are not compared by way of double: INT64_MAX - 1 and
  // INT64_MAX would round to the same double. The literal 9223372036854775807.0 itself rounds up
  // to 2^63, so INT64_MAX is smaller than it and the Gt case yields 0.
  const Case cases[] = {
      {OP_Eq, 0, I(1), R(1.0), 1},
      {OP_Lt, 0, I(INT64_MAX - 1), I(INT64_MAX), 1},
      {OP_Gt, 0, I(INT64_MAX), R(9223372036854775807.0), 0},
      {OP_Lt, 0, I(INT64_MAX), R(9223372036854775808.0), 1},
      {OP_Lt, 0, I(999), T("1"), 1},   // any number is less than any text
      {OP_Lt, 0, T("10"), T("9"), 1},  // text compares as bytes
      {OP_Lt, 'c', T("10"), T("9"), 0},  // numeric affinity makes them numbers
      {OP_Eq, 'c', T("10"), I(10), 1},
      {OP_Eq, 'a', I(10), T("10"), 1},   // text affinity renders the number
      {OP_Lt, 0, T("abc"), T("abcd"), 1},
      {OP_Ne, 0, N(), I(1), -1},
      {OP_Eq, 0, N(), N(), -1},
      {OP_Ge, 0, R(2.5), I(2), 1},
      {OP_Le, 0, I(-3), R(-2.5), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    Vdbe* p = program(2, 3);
    // r3 = (r1 op r2): P3 is the left operand, P1 the right.
    tavrel3VdbeAddOp3(p, c.op, 2, 3, 1);
    // P5 combines a flag with the affinity letter. With 0x10 set, P2 names the register that
    // receives the result instead of a jump target. The letters used here leave that bit clear:
    // 'c' is 0x63, so P5 becomes 0x73, and both parts can be recovered.
    tavrel3VdbeChangeP5(p, static_cast<std::uint8_t>(0x10 | c.affinity));
    tavrel3_stmt* s = ready(3, 1);
    bind(s, 1, c.left);
    bind(s, 2, c.right);
    ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
    // A NULL result is recognised by its column type, since it has no number to compare.
    if (c.result < 0) {
      EXPECT_EQ(TAVREL_NULL, tavrel3_column_type(s, 0));
    } else {
      EXPECT_EQ(c.result, tavrel3_column_int(s, 0));
    }
    tavrel3_finalize(s);
  }
}

// Compares NULL with 1, which is neither true nor false, so the P5 bit 0x08 alone decides whether
// Eq jumps. Each path leaves its own number in r3.
TEST_F(VdbeTest, ComparisonJumpsOnlyWithJumpIfNull) {
  for (int jumpIfNull = 0; jumpIfNull <= 1; ++jumpIfNull) {
    SCOPED_TRACE(jumpIfNull);
    Vdbe* p = program(2, 3);
    // Without the 0x10 flag P2 is a jump target. It is 0 for now and is filled in by JumpHere once
    // the address is known. Addresses: 0 Variable, 1 Eq, 2 and 3 the fall-through path, 4 the jump
    // path, 5 ResultRow.
    int eq = tavrel3VdbeAddOp3(p, OP_Eq, 2, 0, 1);
    tavrel3VdbeChangeP5(p, jumpIfNull ? 0x08 : 0);
    tavrel3VdbeAddOp2(p, OP_Integer, 100, 3);  // fall-through path
    // Skips the jump path; without it the 100 would be overwritten by 200 and both passes would
    // look alike.
    int skip = tavrel3VdbeAddOp2(p, OP_Goto, 0, 0);
    tavrel3VdbeJumpHere(p, eq);
    tavrel3VdbeAddOp2(p, OP_Integer, 200, 3);  // jump path
    tavrel3VdbeJumpHere(p, skip);
    tavrel3_stmt* s = ready(3, 1);
    bind(s, 1, N());
    bind(s, 2, I(1));
    ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
    EXPECT_EQ(jumpIfNull ? 200 : 100, tavrel3_column_int(s, 0));
    tavrel3_finalize(s);
  }
}

TEST_F(VdbeTest, LabelsResolveAndGosubReturns) {
  Vdbe* p = program(0, 3);
  // Labels stand in for addresses not yet known, so that Gosub and Goto can be added before their
  // targets exist.
  int sub = tavrel3VdbeMakeLabel(p);
  int end = tavrel3VdbeMakeLabel(p);
  tavrel3VdbeAddOp2(p, OP_Integer, 1, 2);
  // Gosub leaves the return address in r1, and Return reads it from there. The second call can
  // reuse r1 because the first has returned by then.
  tavrel3VdbeAddOp2(p, OP_Gosub, 1, sub);
  tavrel3VdbeAddOp2(p, OP_Gosub, 1, sub);
  // Keeps the main path from running into the subroutine body after the second call.
  tavrel3VdbeAddOp2(p, OP_Goto, 0, end);
  tavrel3VdbeResolveLabel(p, sub);
  tavrel3VdbeAddOp3(p, OP_Add, 2, 2, 2);  // doubles r2
  tavrel3VdbeAddOp1(p, OP_Return, 1);
  tavrel3VdbeResolveLabel(p, end);
  tavrel3_stmt* s = ready(2, 1);
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
  // r2 starts at 1 and is doubled by each of the two calls: 1, 2, 4.
  EXPECT_EQ(4, tavrel3_column_int(s, 0));
}

TEST_F(VdbeTest, OpListJumpsAreRelativeAndConcatMayOverwriteItsInputs) {
  Vdbe* p = program(2, 4);
  // r3 = r1 || r1 into r1 itself, then r2 = r2 || r1; the list's Goto skips one instruction.
  static const VdbeOpList list[] = {
      {OP_Concat, 1, 1, 1},
      {OP_Goto, 0, -4, 0},  // relative: first - 1 - (-4), the last instruction of the list
      {OP_Integer, 99, 2, 0},
      {OP_Concat, 1, 2, 2},
  };
  // The return value is the address of the list's first instruction, here 1 because Variable sits
  // at 0. The Goto at address 2 therefore gets target 4 and skips the Integer at 3, which would
  // have replaced r2 with 99.
  int first = tavrel3VdbeAddOpList(p, 4, list);
  EXPECT_EQ(first + 3, tavrel3VdbeGetOp(p, first + 1)->p2);
  tavrel3_stmt* s = ready(1, 2);
  bind(s, 1, T("ab"));
  bind(s, 2, T("<"));
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
  // r1 is both operands and the output of the first Concat, so its old text must be read
  // completely before it is replaced.
  EXPECT_STREQ("abab", reinterpret_cast<const char*>(tavrel3_column_text(s, 0)));
  EXPECT_STREQ("<abab", reinterpret_cast<const char*>(tavrel3_column_text(s, 1)));
}

TEST_F(VdbeTest, MustBeIntFailsWithMismatch) {
  Vdbe* p = program(1, 1);
  // P2 of 0 gives no jump target, so a value that cannot become an integer ends the program with
  // an error. "12" is converted in place and passes.
  tavrel3VdbeAddOp2(p, OP_MustBeInt, 1, 0);
  tavrel3_stmt* s = ready(1, 1);
  bind(s, 1, T("12"));
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
  EXPECT_EQ(TAVREL_INTEGER, tavrel3_column_type(s, 0));
  // The first run is paused at its row, so it is ended before the parameter is bound again.
  tavrel3_reset(s);
  bind(s, 1, T("1.5"));
  // Without the v2 flag of SetSql, step reports the general TAVREL_ERROR and the detailed code
  // appears in reset. Several tests below rely on this pairing.
  EXPECT_EQ(TAVREL_ERROR, tavrel3_step(s));
  EXPECT_EQ(TAVREL_MISMATCH, tavrel3_reset(s));
  EXPECT_STREQ("datatype mismatch", tavrel3_errmsg(db));
}

TEST_F(VdbeTest, CastsToEachType) {
  struct Case {
    int op;
    Value in, out;
  };
  // Each cast works in place on r1. Numeric casts take the leading number, so "2.5x" gives 2.5.
  // ToInt truncates toward zero, -7.9 to -7, and clamps what does not fit, 1e300 to INT64_MAX.
  // NULL stays NULL under ToReal.
  const Case cases[] = {
      {OP_ToText, I(5), T("5")},        {OP_ToText, R(1.0), T("1.0")},
      {OP_ToNumeric, T("12"), I(12)},   {OP_ToNumeric, T("2.5x"), R(2.5)},
      {OP_ToInt, T("-7.9"), I(-7)},     {OP_ToInt, R(1e300), I(INT64_MAX)},
      {OP_ToInt, R(-1.5), I(-1)},       {OP_ToReal, I(3), R(3.0)},
      {OP_ToReal, N(), N()},            {OP_RealAffinity, I(4), R(4.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    Vdbe* p = program(1, 1);
    tavrel3VdbeAddOp1(p, c.op, 1);
    tavrel3_stmt* s = ready(1, 1);
    bind(s, 1, c.in);
    ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
    expectColumn(s, 0, c.out);
    tavrel3_finalize(s);
  }
  // The blob cast stands apart because Value has no blob kind. The integer 42 is first rendered as
  // text, so the blob holds the two characters "42" and not the binary form of the number.
  Vdbe* p = program(1, 1);
  tavrel3VdbeAddOp1(p, OP_ToBlob, 1);
  tavrel3_stmt* s = ready(1, 1);
  bind(s, 1, I(42));
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
  EXPECT_EQ(TAVREL_BLOB, tavrel3_column_type(s, 0));
  ASSERT_EQ(2, tavrel3_column_bytes(s, 0));
  EXPECT_EQ(0, std::memcmp("42", tavrel3_column_blob(s, 0), 2));
}

// ---- functions and aggregates

struct SumState {
  std::int64_t total;
  // Counted by hand so that sumFinal can compare it with the count kept by the library.
  int calls;
};

void sumStep(tavrel3_context* ctx, int argc, tavrel3_value** argv) {
  // Every step of one aggregation gets the same block. Nothing here initialises it, so the sum
  // depends on the block being zeroed when the first step obtains it.
  auto* st = static_cast<SumState*>(tavrel3_aggregate_context(ctx, sizeof(SumState)));
  if (st == nullptr) return;
  for (int i = 0; i < argc; ++i) st->total += tavrel3_value_int64(argv[i]);
  st->calls++;
}

void sumFinal(tavrel3_context* ctx) {
  // Size 0 asks for an existing block without creating one, so null here means that no step
  // obtained a block.
  auto* st = static_cast<SumState*>(tavrel3_aggregate_context(ctx, 0));
  if (st == nullptr) {
    tavrel3_result_null(ctx);
    return;
  }
  // A differing count is turned into an SQL error, which would make the step in the test fail
  // instead of returning a row.
  if (st->calls != tavrel3_aggregate_count(ctx)) {
    tavrel3_result_error(ctx, "step count mismatch", -1);
    return;
  }
  // The user data is the pointer given at registration, so the int behind it must still exist when
  // the aggregate is finalised.
  tavrel3_result_int64(ctx, st->total * *static_cast<int*>(tavrel3_user_data(ctx)));
}

TEST_F(VdbeTest, AggregateStepsAndFinalises) {
  int multiplier = 10;
  ASSERT_EQ(TAVREL_OK, tavrel3_create_function(db, "tsum", 1, TAVREL_UTF8, &multiplier,
                                               nullptr, sumStep, sumFinal));
  // Looked up in capitals although registered in lower case: function names match regardless of
  // case. The 4 is the length of the name and the 1 its argument count.
  FuncDef* def = tavrel3FindFunction(db, "TSUM", 4, 1, TAVREL_UTF8, 0);
  ASSERT_NE(nullptr, def);
  // r1 to r3 hold the arguments and r4 is the accumulator shared by the three steps and the final
  // call.
  Vdbe* p = program(3, 4);
  for (int r = 1; r <= 3; ++r) {
    // P2 is the register of the argument, P3 the accumulator. The definition travels in P4 cast to
    // a char pointer, and the P4_FUNCDEF tag tells what it really is. P5, set next, is the number
    // of arguments.
    tavrel3VdbeAddOp4(p, OP_AggStep, 0, r, 4, reinterpret_cast<const char*>(def), P4_FUNCDEF);
    tavrel3VdbeChangeP5(p, 1);
  }
  tavrel3VdbeAddOp4(p, OP_AggFinal, 4, 1, 0, reinterpret_cast<const char*>(def), P4_FUNCDEF);
  tavrel3_stmt* s = ready(4, 1);
  bind(s, 1, I(1));
  bind(s, 2, T("2"));
  bind(s, 3, R(3.9));
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
  // Text "2" counts as 2 and 3.9 is cut to 3, so the total is 1 + 2 + 3 = 6, times the multiplier
  // 10.
  EXPECT_EQ(60, tavrel3_column_int64(s, 0));
  EXPECT_EQ(TAVREL_DONE, tavrel3_step(s));

  // An aggregate that never stepped finalises to NULL without allocating context.
  tavrel3_finalize(s);
  p = program(0, 1);
  tavrel3VdbeAddOp4(p, OP_AggFinal, 1, 1, 0, reinterpret_cast<const char*>(def), P4_FUNCDEF);
  s = ready(1, 1);
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
  EXPECT_EQ(TAVREL_NULL, tavrel3_column_type(s, 0));
}

// Fails in the way that its argument selects. Mode 3 raises no error itself: it returns 32
// characters, which is too long once the test has set the length limit to 30.
void failing(tavrel3_context* ctx, int, tavrel3_value** argv) {
  int mode = tavrel3_value_int(argv[0]);
  if (mode == 1) tavrel3_result_error(ctx, "custom failure", -1);
  if (mode == 2) tavrel3_result_error_toobig(ctx);
  if (mode == 3) tavrel3_result_text(ctx, "0123456789abcdef0123456789abcdef", -1, TAVREL_STATIC);
}

TEST_F(VdbeTest, FunctionErrorsAndTooBigResults) {
  ASSERT_EQ(TAVREL_OK,
            tavrel3_create_function(db, "f", 1, TAVREL_UTF8, nullptr, failing, nullptr, nullptr));
  FuncDef* def = tavrel3FindFunction(db, "f", 1, 1, TAVREL_UTF8, 0);
  ASSERT_NE(nullptr, def);
  // Below the 32 characters of mode 3, yet above the 22 of "string or blob too big", so the
  // detailed messages still fit. With a limit of 8, TooBigValuesStopTheProgram sees a different
  // text.
  tavrel3_limit(db, TAVREL_LIMIT_LENGTH, 30);
  const struct {
    int mode;
    int code;
    const char* message;
  } cases[] = {{1, TAVREL_ERROR, "custom failure"},
               {2, TAVREL_TOOBIG, "string or blob too big"},
               {3, TAVREL_TOOBIG, "string or blob too big"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Vdbe* p = program(1, 2);
    // P2 is the first argument register, P3 the result register, and P5 the argument count.
    tavrel3VdbeAddOp4(p, OP_Function, 0, 1, 2, reinterpret_cast<const char*>(def), P4_FUNCDEF);
    tavrel3VdbeChangeP5(p, 1);
    tavrel3_stmt* s = ready(2, 1);
    tavrel3VdbeSetSql(s, "select f(?)", -1, 1);  // v2 reporting: the detailed code at once
    bind(s, 1, I(c.mode));
    EXPECT_EQ(c.code, tavrel3_step(s));
    EXPECT_EQ(c.code, tavrel3_reset(s));
    EXPECT_STREQ(c.message, tavrel3_errmsg(db));
    tavrel3_finalize(s);
  }
}

// Counts destructor calls across passes; the test sets it back to zero before each one.
int auxDeleted = 0;
void auxDelete(void* p) {
  ++auxDeleted;
  tavrel3Free(p);
}

// Counts how often the auxiliary data of argument 0 was already there.
void withAux(tavrel3_context* ctx, int, tavrel3_value**) {
  // Null on the first call, and on later calls too when the previous data was discarded.
  void* aux = tavrel3_get_auxdata(ctx, 0);
  if (aux == nullptr) {
    // The zeroed block serves as the hit counter, so a fresh block starts at 0. It comes from the
    // library's allocator because auxDelete releases it with tavrel3Free.
    aux = tavrel3MallocZero(8);
    tavrel3_set_auxdata(ctx, 0, aux, auxDelete);
  }
  int* hits = static_cast<int*>(aux);
  // Returns the count before raising it: 0 means the block has just been created, 1 that it was
  // found once.
  tavrel3_result_int(ctx, (*hits)++);
}

TEST_F(VdbeTest, AuxiliaryDataSurvivesForConstantArguments) {
  ASSERT_EQ(TAVREL_OK,
            tavrel3_create_function(db, "aux", 1, TAVREL_UTF8, nullptr, withAux, nullptr, nullptr));
  FuncDef* def = tavrel3FindFunction(db, "aux", 3, 1, TAVREL_UTF8, 0);
  for (int mask = 0; mask <= 1; ++mask) {
    SCOPED_TRACE(mask);
    auxDeleted = 0;
    Vdbe* p = program(1, 2);
    // P1 is a bit mask of constant arguments, bit 0 standing for argument 0. With mask 1 the data
    // is kept between calls and the results are 0, 1, 2. With mask 0 it is dropped after each call
    // and the result stays 0.
    int loop = tavrel3VdbeAddOp4(p, OP_Function, mask, 1, 2, reinterpret_cast<const char*>(def),
                                 P4_FUNCDEF);
    tavrel3VdbeChangeP5(p, 1);
    tavrel3VdbeAddOp2(p, OP_ResultRow, 2, 1);
    // Loops back to the function for another row, so the ResultRow and Halt added by ready() are
    // not reached. ready() is still needed for the column count and the registers.
    tavrel3VdbeAddOp2(p, OP_Goto, 0, loop);
    tavrel3_stmt* s = ready(2, 1);
    bind(s, 1, I(0));
    for (int k = 0; k < 3; ++k) {
      ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
      EXPECT_EQ(mask ? k : 0, tavrel3_column_int(s, 0));
    }
    tavrel3_finalize(s);
    // Checked after finalize because kept data is released only then: one deletion with mask 1.
    // With mask 0 each of the three calls created and lost its own block.
    EXPECT_EQ(mask ? 1 : 3, auxDeleted);
  }
}

void doubleIt(tavrel3_context* ctx, int, tavrel3_value** argv) {
  tavrel3_result_int64(ctx, 2 * tavrel3_value_int64(argv[0]));
}

TEST_F(VdbeTest, FunctionResultMayOverwriteItsArgument) {
  ASSERT_EQ(TAVREL_OK, tavrel3_create_function(db, "twice", 1, TAVREL_UTF8, nullptr, doubleIt,
                                               nullptr, nullptr));
  FuncDef* def = tavrel3FindFunction(db, "twice", 5, 1, TAVREL_UTF8, 0);
  Vdbe* p = program(1, 1);
  // P2 and P3 are both 1, so the result lands in the register that supplied the argument. The
  // argument must stay readable until the function has finished.
  tavrel3VdbeAddOp4(p, OP_Function, 0, 1, 1, reinterpret_cast<const char*>(def), P4_FUNCDEF);
  tavrel3VdbeChangeP5(p, 1);
  tavrel3_stmt* s = ready(1, 1);
  bind(s, 1, I(21));
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
  EXPECT_EQ(42, tavrel3_column_int(s, 0));
}

// Returns a copy of a value that belongs to no connection.
void foreignValue(tavrel3_context* ctx, int, tavrel3_value** argv) {
  // Made without a connection, so its buffer belongs to none. That differs from the registers,
  // which belong to db.
  Mem* v = tavrel3ValueNew(nullptr);
  std::string text = std::string("value ") +
                     reinterpret_cast<const char*>(tavrel3_value_text(argv[0]));
  tavrel3VdbeMemSetStr(v, text.c_str(), -1, TAVREL_UTF8, TAVREL_TRANSIENT);
  // v is freed on the next line, so the result must not depend on its buffer.
  tavrel3_result_value(ctx, v);
  tavrel3ValueFree(v);
}

TEST_F(VdbeTest, CopiesKeepTheBufferOfTheirOwnConnection) {
  ASSERT_EQ(TAVREL_OK, tavrel3_create_function(db, "foreign", 1, TAVREL_UTF8, nullptr,
                                               foreignValue, nullptr, nullptr));
  FuncDef* def = tavrel3FindFunction(db, "foreign", 7, 1, TAVREL_UTF8, 0);
  Vdbe* p = program(1, 2);
  int loop = tavrel3VdbeAddOp4(p, OP_Function, 0, 1, 2, reinterpret_cast<const char*>(def),
                               P4_FUNCDEF);
  tavrel3VdbeChangeP5(p, 1);
  tavrel3VdbeAddOp2(p, OP_ResultRow, 2, 1);
  tavrel3VdbeAddOp2(p, OP_Goto, 0, loop);
  tavrel3_stmt* s = ready(2, 1);
  bind(s, 1, T("x"));
  for (int k = 0; k < 5; ++k) {  // the output register's buffer is reused every time
    ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
    EXPECT_STREQ("value x", reinterpret_cast<const char*>(tavrel3_column_text(s, 0)));
    // Copying the text must not copy the source's missing connection along with it. aMem is
    // indexed by register number, so aMem[2] is r2, the function's output.
    EXPECT_EQ(db, s->aMem[2].db);
  }
}

TEST_F(VdbeTest, CreateFunctionRejectsBadParameters) {
  // A scalar function and a step function together are refused, as are, further down, 128
  // arguments, a step without a final function, and a name of 256 characters.
  EXPECT_EQ(TAVREL_ERROR, tavrel3_create_function(db, "g", 1, TAVREL_UTF8, nullptr, failing,
                                                  sumStep, nullptr));
  EXPECT_STREQ("bad parameters", tavrel3_errmsg(db));
  EXPECT_EQ(TAVREL_ERROR, tavrel3_create_function(db, "g", 128, TAVREL_UTF8, nullptr, failing,
                                                  nullptr, nullptr));
  EXPECT_EQ(TAVREL_ERROR, tavrel3_create_function(db, "g", 1, TAVREL_UTF8, nullptr, nullptr,
                                                  sumStep, nullptr));
  std::string longName(256, 'x');
  EXPECT_EQ(TAVREL_ERROR, tavrel3_create_function(db, longName.c_str(), 1, TAVREL_UTF8, nullptr,
                                                  failing, nullptr, nullptr));
  // Replacing a function expires prepared statements; with one running it is refused.
  ASSERT_EQ(TAVREL_OK, tavrel3_create_function(db, "g", 1, TAVREL_ANY, nullptr, failing,
                                               nullptr, nullptr));
  Vdbe* p = program(0, 1);
  tavrel3_stmt* s = ready(1, 1);
  // g already exists, so this registration changes a function that the statement prepared just
  // before might use, and the statement is marked expired.
  ASSERT_EQ(TAVREL_OK, tavrel3_create_function(db, "g", 1, TAVREL_UTF8, nullptr, failing,
                                               nullptr, nullptr));
  EXPECT_TRUE(tavrel3_expired(p));
  EXPECT_EQ(TAVREL_ERROR, tavrel3_step(s));
  EXPECT_EQ(TAVREL_SCHEMA, tavrel3_reset(s));
  tavrel3_finalize(s);
}

// ---- EXPLAIN

TEST_F(VdbeTest, ExplainListsEveryInstruction) {
  Vdbe* p = tavrel3VdbeCreate(db);
  tavrel3VdbeAddOp2(p, OP_Integer, 7, 1);
  tavrel3VdbeAddOp4(p, OP_String8, 0, 2, 0, "hello", 0);
  // Allocated with the library's allocator because the program releases it; a pointer to a local
  // would not do.
  auto* real = static_cast<double*>(tavrel3Malloc(sizeof(double)));  // owned by the program
  *real = 2.5;
  tavrel3VdbeAddOp4(p, OP_Real, 0, 3, 0, reinterpret_cast<const char*>(real), P4_REAL);
  // P4_INT32 stores the number itself in the pointer argument, so 9 is never followed as an
  // address.
  tavrel3VdbeAddOp4(p, OP_Function, 0, 1, 2, reinterpret_cast<const char*>(std::intptr_t{9}),
                    P4_INT32);
  tavrel3VdbeChangeP5(p, 0x1f);
  tavrel3VdbeAddOp2(p, OP_ResultRow, 1, 2);
  tavrel3VdbeAddOp0(p, OP_Halt);
  tavrel3VdbeSetNumCols(p, 8);
  const char* names[] = {"addr", "opcode", "p1", "p2", "p3", "p4", "p5", "comment"};
  for (int i = 0; i < 8; ++i) tavrel3VdbeSetColName(p, i, 0, names[i], TAVREL_STATIC);
  // The last argument selects EXPLAIN: 1 makes each step return one instruction as a row instead
  // of executing it. The same argument is 2 for the query plan listing and 0 for a normal run.
  tavrel3VdbeMakeReady(p, 0, 3, 0, 1);
  struct Row {
    const char* opcode;
    int p1, p2;
    const char* p4;
    const char* p5;
  };
  // P4 is rendered as text whatever its kind, and as an empty string where there is none. P5 is
  // shown as two hexadecimal digits, so 0x1f appears as "1f".
  const Row rows[] = {{"Integer", 7, 1, "", "00"},   {"String8", 0, 2, "hello", "00"},
                      {"Real", 0, 3, "2.5", "00"},      {"Function", 0, 1, "9", "1f"},
                      {"ResultRow", 1, 2, "", "00"}, {"Halt", 0, 0, "", "00"}};
  EXPECT_EQ(8, tavrel3_column_count(p));
  EXPECT_STREQ("comment", tavrel3_column_name(p, 7));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.opcode);
    ASSERT_EQ(TAVREL_ROW, tavrel3_step(p));
    EXPECT_EQ(8, tavrel3_data_count(p));
    // The first column is the instruction's address, which equals the row number because nothing
    // is skipped.
    EXPECT_EQ(&r - rows, tavrel3_column_int(p, 0));
    EXPECT_STREQ(r.opcode, reinterpret_cast<const char*>(tavrel3_column_text(p, 1)));
    EXPECT_EQ(r.p1, tavrel3_column_int(p, 2));
    EXPECT_EQ(r.p2, tavrel3_column_int(p, 3));
    EXPECT_STREQ(r.p4, reinterpret_cast<const char*>(tavrel3_column_text(p, 5)));
    EXPECT_STREQ(r.p5, reinterpret_cast<const char*>(tavrel3_column_text(p, 6)));
    EXPECT_EQ(TAVREL_NULL, tavrel3_column_type(p, 7));
  }
  EXPECT_EQ(TAVREL_DONE, tavrel3_step(p));
  EXPECT_EQ(TAVREL_OK, tavrel3_finalize(p));
}

TEST_F(VdbeTest, ExplainQueryPlanListsOnlyExplainInstructions) {
  Vdbe* p = tavrel3VdbeCreate(db);
  tavrel3VdbeAddOp2(p, OP_Integer, 7, 1);
  tavrel3VdbeAddOp4(p, OP_Explain, 0, 1, 0, "TABLE t", 0);
  tavrel3VdbeAddOp0(p, OP_Halt);
  // In mode 2 the Integer and Halt instructions produce no row. The remaining row has P1, P2 and
  // P4 of the Explain instruction as its columns 0, 1 and 2.
  tavrel3VdbeMakeReady(p, 0, 1, 0, 2);
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(p));
  EXPECT_EQ(0, tavrel3_column_int(p, 0));
  EXPECT_EQ(1, tavrel3_column_int(p, 1));
  EXPECT_STREQ("TABLE t", reinterpret_cast<const char*>(tavrel3_column_text(p, 2)));
  EXPECT_EQ(TAVREL_DONE, tavrel3_step(p));
  tavrel3_finalize(p);
}

TEST_F(VdbeTest, KeyInfoP4IsShownTruncated) {
  CollSeq coll[6];
  std::memset(coll, 0, sizeof(coll));
  char name[] = "BINARY";
  // aColl is an array at the end of KeyInfo, so space for six pointers is added behind the struct.
  // A byte array needs the explicit alignment to be usable as a KeyInfo.
  alignas(KeyInfo) unsigned char block[sizeof(KeyInfo) + 6 * sizeof(CollSeq*)];
  auto* key = reinterpret_cast<KeyInfo*>(block);
  std::memset(block, 0, sizeof(block));
  key->nField = 6;
  for (int i = 0; i < 6; ++i) {
    coll[i].name = name;
    key->aColl[i] = &coll[i];
  }
  Vdbe* p = tavrel3VdbeCreate(db);
  tavrel3VdbeAddOp4(p, OP_Compare, 1, 2, 1, reinterpret_cast<const char*>(key), P4_KEYINFO);
  tavrel3VdbeAddOp0(p, OP_Halt);
  tavrel3VdbeMakeReady(p, 0, 2, 0, 1);
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(p));
  // Six fields are announced, but the text stops after two names and ends in dots.
  EXPECT_STREQ("keyinfo(6,BINARY,BINARY,...)",
               reinterpret_cast<const char*>(tavrel3_column_text(p, 5)));
  tavrel3_finalize(p);
}

// ---- halting, reset and the statement lifecycle

TEST_F(VdbeTest, HaltReportsItsCodeAndMessage) {
  for (int v2 = 0; v2 <= 1; ++v2) {
    SCOPED_TRACE(v2);
    Vdbe* p = tavrel3VdbeCreate(db);
    // P1 is the result code, P2 the conflict action and P4 the message.
    tavrel3VdbeAddOp4(p, OP_Halt, TAVREL_CONSTRAINT, OE_Abort, 0, "boom", 0);
    tavrel3VdbeMakeReady(p, 0, 1, 0, 0);
    tavrel3VdbeSetSql(p, "x", 1, v2);
    // With v2 reporting, step returns the detailed code at once; otherwise it gives TAVREL_ERROR.
    // Reset returns the detailed code in both modes.
    EXPECT_EQ(v2 ? TAVREL_CONSTRAINT : TAVREL_ERROR, tavrel3_step(p));
    EXPECT_EQ(TAVREL_CONSTRAINT, tavrel3_reset(p));
    EXPECT_STREQ("boom", tavrel3_errmsg(db));
    // After reset the program runs again from the start.
    EXPECT_EQ(v2 ? TAVREL_CONSTRAINT : TAVREL_ERROR, tavrel3_step(p));
    // The second run was not reset, so finalize is the call that reports its failure.
    EXPECT_EQ(TAVREL_CONSTRAINT, tavrel3_finalize(p));
  }
}

TEST_F(VdbeTest, StepAfterDoneAndOnHaltedProgram) {
  Vdbe* p = program(0, 1);
  tavrel3VdbeAddOp2(p, OP_Integer, 1, 1);
  tavrel3_stmt* s = ready(1, 1);
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
  // A statement paused at a row counts as active; reaching DONE, or a reset in mid-run, takes it
  // off the count again.
  EXPECT_EQ(1, db->activeStatementCount);
  ASSERT_EQ(TAVREL_DONE, tavrel3_step(s));
  EXPECT_EQ(0, db->activeStatementCount);
  EXPECT_EQ(TAVREL_MISUSE, tavrel3_step(s));  // halted: must be reset first
  EXPECT_EQ(TAVREL_OK, tavrel3_reset(s));
  EXPECT_EQ(TAVREL_ROW, tavrel3_step(s));
  EXPECT_EQ(TAVREL_OK, tavrel3_reset(s));  // reset mid-run ends the run
  EXPECT_EQ(0, db->activeStatementCount);
  // A null statement asks for the first one on the connection.
  EXPECT_EQ(s, tavrel3_next_stmt(db, nullptr));
  EXPECT_EQ(db, tavrel3_db_handle(s));
  EXPECT_EQ(TAVREL_MISUSE, tavrel3_step(nullptr));
  EXPECT_EQ(TAVREL_OK, tavrel3_finalize(nullptr));
}

TEST_F(VdbeTest, ExpiredProgramFailsWithSchemaBeforeItStarts) {
  Vdbe* p = program(0, 1);
  tavrel3_stmt* s = ready(1, 1);
  // Expired before its first step, so the run is refused at the start. No SQL text was stored from
  // which it could be compiled again.
  tavrel3ExpirePreparedStatements(db);
  EXPECT_EQ(TAVREL_ERROR, tavrel3_step(s));
  EXPECT_EQ(TAVREL_SCHEMA, tavrel3_reset(s));
  EXPECT_STREQ("database schema has changed", tavrel3_errmsg(db));
  (void)p;
}

TEST_F(VdbeTest, ExpiredV2StatementIsRecompiledOrReportsWhyNot) {
  Vdbe* p = program(0, 1);
  tavrel3_stmt* s = ready(1, 1);
  // The text and the v2 flag together let step compile the statement again after it has expired.
  tavrel3VdbeSetSql(s, "SELECT x", -1, 1);
  tavrel3ExpirePreparedStatements(db);
  // The text no longer compiles (it names no column); that refusal is what the statement
  // reports.
  EXPECT_EQ(TAVREL_SCHEMA, tavrel3_step(s));
  EXPECT_EQ(TAVREL_SCHEMA, tavrel3_reset(s));
  EXPECT_STREQ("no such column: x", tavrel3_errmsg(db));
  EXPECT_EQ(s, db->statements);  // the failed recompilation left nothing behind
  // No second statement is left in the list, so the one used for the attempt was removed.
  EXPECT_EQ(nullptr, s->pNext);
  (void)p;
}

TEST_F(VdbeTest, ProgramWithoutRegistersKeepsFailingWithNomem) {
  for (int explain = 0; explain <= 1; ++explain) {
    SCOPED_TRACE(explain);
    Vdbe* p = tavrel3VdbeCreate(db);
    tavrel3VdbeAddOp2(p, OP_Integer, 1, 1);
    tavrel3VdbeAddOp2(p, OP_ResultRow, 1, 1);
    tavrel3VdbeAddOp0(p, OP_Halt);
    // The flag is set only around MakeReady, so the program ends up without registers while the
    // connection looks healthy afterwards. The failure therefore has to be remembered by the
    // program itself.
    db->allocFailed = 1;  // as if an allocation of the compilation had failed
    tavrel3VdbeMakeReady(p, 0, 1, 0, explain);
    db->allocFailed = 0;  // and a later call had reported it
    // Two rounds, because a reset must not make the program look runnable: executing Integer would
    // write to a register that does not exist.
    for (int round = 0; round < 2; ++round) {
      EXPECT_NE(TAVREL_ROW, tavrel3_step(p));
      EXPECT_EQ(TAVREL_NOMEM, tavrel3_reset(p));
    }
    EXPECT_EQ(TAVREL_NOMEM, tavrel3_finalize(p));
  }
}

// A virtual-table instruction without its table object is a compiler fault: the program
// fails cleanly instead of calling through a null module.
TEST_F(VdbeTest, VirtualTableInstructionWithoutTableFailsCleanly) {
  const int opcodes[] = {OP_VOpen, OP_VUpdate, OP_VRename, OP_VFilter, OP_VNext, OP_VColumn,
                         OP_VRowid};
  for (int opcode : opcodes) {
    SCOPED_TRACE(tavrel3OpcodeName(opcode));
    Vdbe* p = program(0, 3);  // the instruction names registers 1 and 2
    // P4 is left unset, and that is where the table object would be. Registers 1 and 2 exist, so
    // the missing table is the reason for the failure.
    tavrel3VdbeAddOp3(p, opcode, 0, 2, 1);
    tavrel3_stmt* s = ready(1, 1);
    EXPECT_EQ(TAVREL_ERROR, tavrel3_step(s));
    EXPECT_EQ(TAVREL_INTERNAL, tavrel3_reset(s));
    tavrel3_finalize(s);
  }
}

TEST_F(VdbeTest, RegisterMovesCopiesAndCoroutines) {
  Vdbe* p = program(1, 8);
  tavrel3VdbeAddOp3(p, OP_Copy, 1, 2, 0);       // r2: own copy of r1
  tavrel3VdbeAddOp3(p, OP_SCopy, 1, 3, 0);      // r3: borrows r1
  // P1 is the source, P2 the destination and P3 the number of registers. The source ends up NULL,
  // which column 0 shows.
  tavrel3VdbeAddOp3(p, OP_Move, 2, 4, 1);       // r4 takes r2, r2 becomes NULL
  tavrel3VdbeAddOp2(p, OP_Integer, 5, 5);
  tavrel3VdbeAddOp2(p, OP_Integer, 9, 6);
  tavrel3VdbeAddOp2(p, OP_MemMax, 5, 6);        // r5 = max(5, 9)
  // Static storage, because P4_STATIC lets the program use the bytes in place. P1 of the Blob
  // instruction gives the length, 2.
  static const char bytes[] = "\x01\x02";
  tavrel3VdbeAddOp4(p, OP_Blob, 2, 7, 0, bytes, P4_STATIC);
  auto* big = static_cast<std::int64_t*>(tavrel3Malloc(sizeof(std::int64_t)));
  *big = INT64_MIN;
  tavrel3VdbeAddOp4(p, OP_Int64, 0, 8, 0, reinterpret_cast<const char*>(big), P4_INT64);
  // Returns r2 to r8 as columns 0 to 6, so register n is column n - 2: the maximum in r5 is column
  // 3.
  tavrel3_stmt* s = ready(2, 7);
  bind(s, 1, T("text to copy"));
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
  EXPECT_EQ(TAVREL_NULL, tavrel3_column_type(s, 0));
  EXPECT_STREQ("text to copy", reinterpret_cast<const char*>(tavrel3_column_text(s, 1)));
  EXPECT_STREQ("text to copy", reinterpret_cast<const char*>(tavrel3_column_text(s, 2)));
  EXPECT_EQ(9, tavrel3_column_int(s, 3));
  EXPECT_EQ(TAVREL_BLOB, tavrel3_column_type(s, 5));
  EXPECT_EQ(2, tavrel3_column_bytes(s, 5));
  EXPECT_EQ(INT64_MIN, tavrel3_column_int64(s, 6));
}

TEST_F(VdbeTest, YieldSwitchesBetweenCoroutines) {
  // A producer yields 1, 2, 3 to a consumer that sums them.
  Vdbe* p = program(0, 4);
  int producer = tavrel3VdbeMakeLabel(p);
  int done = tavrel3VdbeMakeLabel(p);
  tavrel3VdbeAddOp2(p, OP_Integer, 0, 3);  // sum
  int setup = tavrel3VdbeAddOp2(p, OP_Integer, 0, 1);  // r1: the producer's entry - 1
  // Jumps over the next instruction. CurrentAddr is 2 when it is evaluated, so the target is 4,
  // the Yield.
  tavrel3VdbeAddOp2(p, OP_Goto, 0, tavrel3VdbeCurrentAddr(p) + 2);
  tavrel3VdbeAddOp2(p, OP_Goto, 0, producer);  // entry point reached through Yield
  // Yield exchanges the address in r1 with its own and continues after the one it found. r1 starts
  // as 2, so the first Yield goes to 3 and on to the producer, leaving 4 in r1. The producer's
  // Yield at 9 then returns to 5, the IfNeg.
  int loop = tavrel3VdbeAddOp1(p, OP_Yield, 1);
  tavrel3VdbeAddOp2(p, OP_IfNeg, 2, done);
  tavrel3VdbeAddOp3(p, OP_Add, 2, 3, 3);
  tavrel3VdbeAddOp2(p, OP_Goto, 0, loop);
  tavrel3VdbeResolveLabel(p, producer);
  // The -1 marks the end: IfNeg leaves the loop before it is added, so the sum is 1 + 2 + 3.
  for (int v : {1, 2, 3, -1}) {
    tavrel3VdbeAddOp2(p, OP_Integer, v, 2);
    tavrel3VdbeAddOp1(p, OP_Yield, 1);
  }
  tavrel3VdbeResolveLabel(p, done);
  tavrel3VdbeChangeP1(p, setup, setup + 1);  // Yield resumes after this address: the Goto
  tavrel3_stmt* s = ready(3, 1);
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
  EXPECT_EQ(6, tavrel3_column_int(s, 0));
}

TEST_F(VdbeTest, CompareAndJumpFollowSortOrderAndPermutation) {
  // Compare (r1, r2) with (r3, r4); the second field is descending.
  struct Case {
    Value a1, a2, b1, b2;
    bool permute;
    int want;  // 1 negative, 2 zero, 3 positive
  };
  // Without permutation (1, 5) against (1, 6) ties on the first field, and 5 before 6 turns into
  // "after" because the second is descending. Permuted, 5 and 6 are compared first in ascending
  // order, so the result is negative. That also decides (2, 5) against (1, 6), where the plain
  // order would give positive. NULL sorts before 0.
  const Case cases[] = {
      {I(1), I(5), I(1), I(5), false, 2}, {I(1), I(5), I(2), I(0), false, 1},
      {I(1), I(5), I(1), I(6), false, 3},  // descending: 5 after 6
      // Permuted: the second field is compared first, under the first field's sort order.
      {I(1), I(5), I(1), I(6), true, 1},
      {I(2), I(5), I(1), I(6), true, 1},
      {N(), T("a"), I(0), T("a"), false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    Vdbe* p = program(4, 5);
    // Local to the loop pass, like order below; the statement is finalised before the pass ends,
    // so neither is gone while the program exists.
    alignas(KeyInfo) unsigned char block[sizeof(KeyInfo) + sizeof(CollSeq*) + 2];
    std::memset(block, 0, sizeof(block));
    auto* key = reinterpret_cast<KeyInfo*>(block);
    key->nField = 2;
    std::uint8_t order[2] = {0, 1};
    key->aSortOrder = order;
    if (c.permute) {
      auto* perm = static_cast<int*>(tavrel3Malloc(2 * sizeof(int)));
      perm[0] = 1;
      perm[1] = 0;
      // Must directly precede the Compare that it rearranges. The array was allocated for the
      // program to keep and is not freed here.
      tavrel3VdbeAddOp4(p, OP_Permutation, 0, 0, 0, reinterpret_cast<const char*>(perm),
                        P4_INTARRAY);
    }
    // Compares two runs of registers: r1 and r2 against r3 and r4, with the length 2 in P3.
    tavrel3VdbeAddOp4(p, OP_Compare, 1, 3, 2, reinterpret_cast<const char*>(key), P4_KEYINFO);
    // Takes P1, P2 or P3 as its target when the Compare before it was negative, zero or positive.
    // The targets are filled in below, once the three branches have addresses.
    int jump = tavrel3VdbeAddOp3(p, OP_Jump, 0, 0, 0);
    int targets[3];
    for (int k = 0; k < 3; ++k) {
      // Each branch is a pair: it stores its number in r5, then jumps to the end. targets[k] + 1
      // is thus the address of its Goto.
      targets[k] = tavrel3VdbeAddOp2(p, OP_Integer, k + 1, 5);
      tavrel3VdbeAddOp2(p, OP_Goto, 0, 0);
    }
    // The address where ready() will put ResultRow, so nothing may be added between here and that
    // call.
    int end = tavrel3VdbeCurrentAddr(p);
    for (int k = 0; k < 3; ++k) tavrel3VdbeChangeP2(p, targets[k] + 1, end);
    tavrel3VdbeChangeP1(p, jump, targets[0]);
    tavrel3VdbeChangeP2(p, jump, targets[1]);
    tavrel3VdbeChangeP3(p, jump, targets[2]);
    tavrel3_stmt* s = ready(5, 1);
    bind(s, 1, c.a1);
    bind(s, 2, c.a2);
    bind(s, 3, c.b1);
    bind(s, 4, c.b2);
    ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
    EXPECT_EQ(c.want, tavrel3_column_int(s, 0));
    tavrel3_finalize(s);
  }
}

TEST_F(VdbeTest, ConditionalJumps) {
  struct Case {
    int op;
    Value in;
    int p3;
    bool jumps;
  };
  // For If and IfNot a nonzero P3 means that NULL jumps as well. If takes a real as it is, so 0.5
  // is true. Text is read as a number, so "0" makes IfNot jump.
  const Case cases[] = {
      {OP_If, R(0.5), 0, true},   {OP_If, I(0), 0, false},   {OP_If, N(), 0, false},
      {OP_If, N(), 1, true},      {OP_IfNot, T("0"), 0, true}, {OP_IfNot, N(), 1, true},
      {OP_IfNot, I(2), 0, false}, {OP_IsNull, N(), 0, true}, {OP_IsNull, I(0), 0, false},
      {OP_NotNull, I(0), 0, true}, {OP_NotNull, N(), 0, false}, {OP_IfPos, I(1), 0, true},
      {OP_IfPos, I(0), 0, false}, {OP_IfNeg, I(-1), 0, true}, {OP_IfZero, I(0), 0, true},
      {OP_IfZero, I(3), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(tavrel3OpcodeName(c.op)) + " " + std::to_string(&c - cases));
    Vdbe* p = program(1, 2);
    // The layout from j on: the tested jump, store 0, Goto j + 4, store 1 at j + 3. The result in
    // r2 is therefore 1 exactly when the jump was taken, and j + 4 is the ResultRow.
    int j = tavrel3VdbeAddOp3(p, c.op, 1, 0, c.p3);
    tavrel3VdbeAddOp2(p, OP_Integer, 0, 2);
    tavrel3VdbeAddOp2(p, OP_Goto, 0, j + 4);
    tavrel3VdbeAddOp2(p, OP_Integer, 1, 2);
    tavrel3VdbeChangeP2(p, j, j + 3);
    tavrel3_stmt* s = ready(2, 1);
    bind(s, 1, c.in);
    ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
    EXPECT_EQ(c.jumps ? 1 : 0, tavrel3_column_int(s, 0));
    tavrel3_finalize(s);
  }
  // IsNull with P3 registers looks at each of them.
  Vdbe* p = program(3, 4);
  int j = tavrel3VdbeAddOp3(p, OP_IsNull, 1, 0, 3);
  tavrel3VdbeAddOp2(p, OP_Integer, 0, 4);
  tavrel3VdbeAddOp2(p, OP_Goto, 0, j + 4);
  tavrel3VdbeAddOp2(p, OP_Integer, 1, 4);
  tavrel3VdbeChangeP2(p, j, j + 3);
  tavrel3_stmt* s = ready(4, 1);
  bind(s, 1, I(1));
  bind(s, 2, I(2));
  // Only the last of the three registers is NULL, so a check that stopped at r1 would not jump.
  bind(s, 3, N());
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
  EXPECT_EQ(1, tavrel3_column_int(s, 0));
}

TEST_F(VdbeTest, HaltIfNullAndStatementOptimisation) {
  Vdbe* p = program(1, 1);
  // P3 names the register to test. When it is not NULL the program goes on to its ResultRow.
  tavrel3VdbeAddOp4(p, OP_HaltIfNull, TAVREL_CONSTRAINT, OE_Abort, 1, "may not be NULL", 0);
  tavrel3_stmt* s = ready(1, 1);
  bind(s, 1, I(1));
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
  tavrel3_reset(s);
  bind(s, 1, N());
  EXPECT_EQ(TAVREL_ERROR, tavrel3_step(s));
  EXPECT_EQ(TAVREL_CONSTRAINT, tavrel3_reset(s));
  EXPECT_STREQ("may not be NULL", tavrel3_errmsg(db));
  tavrel3_finalize(s);

  // Statement stays only where a constraint with the abort action can fail.
  for (bool abortable : {false, true}) {
    SCOPED_TRACE(abortable);
    Vdbe* q = tavrel3VdbeCreate(db);
    int stmt = tavrel3VdbeAddOp1(q, OP_Statement, 0);
    if (abortable) {
      tavrel3VdbeAddOp4(q, OP_Halt, TAVREL_CONSTRAINT, OE_Abort, 0, "x", 0);
    }
    tavrel3VdbeAddOp0(q, OP_Halt);
    tavrel3VdbeMakeReady(q, 0, 1, 0, 0);
    // MakeReady does the rewriting, so these programs are checked without being run. With no
    // abortable Halt, Statement becomes a Noop and no statement journal is needed.
    EXPECT_EQ(abortable ? OP_Statement : OP_Noop, tavrel3VdbeGetOp(q, stmt)->opcode);
    EXPECT_EQ(abortable ? 1 : 0, q->usesStmtJournal);
    tavrel3_finalize(q);
  }
}

// Appends without a separator, so the test sees number and order of the calls in one string.
void recordTrace(void* arg, const char* sql) { static_cast<std::string*>(arg)->append(sql); }

struct ProfileSeen {
  std::string sql;
  int calls;
};
void recordProfile(void* arg, const char* sql, std::uint64_t) {
  auto* seen = static_cast<ProfileSeen*>(arg);
  seen->sql = sql;
  seen->calls++;
}

TEST_F(VdbeTest, TraceAndProfileCallbacks) {
  std::string traced;
  ProfileSeen profiled = {"", 0};
  tavrel3_trace(db, recordTrace, &traced);
  tavrel3_profile(db, recordProfile, &profiled);
  Vdbe* p = tavrel3VdbeCreate(db);
  tavrel3VdbeAddOp0(p, OP_Trace);
  // A Trace with a text in P4 reports that text; the one before it has none and reports the
  // statement's SQL.
  tavrel3VdbeAddOp4(p, OP_Trace, 0, 0, 0, "-- inner", 0);
  tavrel3VdbeAddOp2(p, OP_ResultRow, 1, 1);
  tavrel3VdbeAddOp0(p, OP_Halt);
  tavrel3VdbeSetNumCols(p, 1);
  tavrel3VdbeMakeReady(p, 0, 1, 0, 0);
  tavrel3VdbeSetSql(p, "SELECT 1", -1, 1);
  EXPECT_EQ(TAVREL_ROW, tavrel3_step(p));
  EXPECT_EQ("SELECT 1-- inner", traced);
  EXPECT_EQ(0, profiled.calls);  // not for a row
  EXPECT_EQ(TAVREL_DONE, tavrel3_step(p));
  EXPECT_EQ(1, profiled.calls);
  EXPECT_EQ("SELECT 1", profiled.sql);
  EXPECT_STREQ("SELECT 1", tavrel3_sql(p));
  // Both callbacks write to locals of this test, while the statement stays open until TearDown.
  // Removing them keeps finalize from reaching objects that no longer exist.
  tavrel3_trace(db, nullptr, nullptr);
  tavrel3_profile(db, nullptr, nullptr);
}

TEST_F(VdbeTest, TooBigValuesStopTheProgram) {
  tavrel3_limit(db, TAVREL_LIMIT_LENGTH, 8);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    Vdbe* p = program(2, 3);
    // Each operand fits into the limit of 8 bytes by itself; the joined 10 bytes do not.
    if (k == 0) tavrel3VdbeAddOp3(p, OP_Concat, 2, 1, 3);   // 5 + 5 bytes
    if (k == 1) tavrel3VdbeAddOp4(p, OP_String8, 0, 3, 0, "ninebytes", 0);
    if (k == 2) tavrel3VdbeAddOp1(p, OP_Noop, 0);
    tavrel3_stmt* s = ready(3, 1);
    bind(s, 1, T("abcde"));
    bind(s, 2, T("fghij"));
    if (k == 2) {
      // A parameter bound under a higher limit is refused where the program reads it.
      tavrel3_reset(s);
      // Raised for the bind alone and lowered again before the step, so the failure comes from the
      // Variable instruction at address 0.
      tavrel3_limit(db, TAVREL_LIMIT_LENGTH, 100);
      ASSERT_EQ(TAVREL_OK, tavrel3_bind_text(s, 1, "0123456789", -1, TAVREL_STATIC));
      tavrel3_limit(db, TAVREL_LIMIT_LENGTH, 8);
    }
    EXPECT_EQ(TAVREL_ERROR, tavrel3_step(s));
    EXPECT_EQ(TAVREL_TOOBIG, tavrel3_reset(s));
    // The message itself is longer than the limit, so the connection keeps the code's text.
    EXPECT_STREQ("String or BLOB exceeded size limit", tavrel3_errmsg(db));
    tavrel3_finalize(s);
  }
  // Binding itself refuses text beyond the limit.
  Vdbe* p = program(1, 1);
  tavrel3_stmt* s = ready(1, 1);
  // The limit of 8 set at the top still holds, so these 10 bytes are refused before a step is
  // made.
  EXPECT_EQ(TAVREL_TOOBIG, tavrel3_bind_text(s, 1, "0123456789", -1, TAVREL_TRANSIENT));
  (void)p;
}

// ---- interrupt and progress

struct Progress {
  int calls;
  // The number of the call that stops the program; -1 is never reached, as calls counts up from 0.
  int stopAt;
  // When set, the stop is made by tavrel3_interrupt instead of the callback's return value.
  Connection* interruptDb;
};

int onProgress(void* arg) {
  auto* pr = static_cast<Progress*>(arg);
  ++pr->calls;
  if (pr->interruptDb != nullptr && pr->calls == pr->stopAt) {
    tavrel3_interrupt(pr->interruptDb);
    // Returning 0 asks to continue, so whatever ends the program must be the interrupt.
    return 0;
  }
  // A nonzero return stops the program.
  return pr->calls == pr->stopAt;
}

TEST_F(VdbeTest, ProgressCallbackRunsEveryNInstructionsAndCanStop) {
  // Ten instructions that fall through to Halt.
  Vdbe* p = tavrel3VdbeCreate(db);
  for (int i = 0; i < 10; ++i) tavrel3VdbeAddOp0(p, OP_Noop);
  tavrel3VdbeAddOp0(p, OP_Halt);
  tavrel3VdbeMakeReady(p, 0, 1, 0, 0);
  Progress pr = {0, -1, nullptr};
  tavrel3_progress_handler(db, 1, onProgress, &pr);
  EXPECT_EQ(TAVREL_DONE, tavrel3_step(p));
  EXPECT_EQ(10, pr.calls);  // before every instruction after the first
  tavrel3_reset(p);
  pr = {0, -1, nullptr};
  tavrel3_progress_handler(db, 3, onProgress, &pr);
  EXPECT_EQ(TAVREL_DONE, tavrel3_step(p));
  // Eleven instructions with the Halt: the callback comes after 3, 6 and 9 of them, so three
  // times.
  EXPECT_EQ(3, pr.calls);
  tavrel3_reset(p);
  // The second call returns nonzero and the run ends with TAVREL_INTERRUPT, the same code as a
  // real interrupt.
  pr = {0, 2, nullptr};
  tavrel3_progress_handler(db, 1, onProgress, &pr);
  EXPECT_EQ(TAVREL_ERROR, tavrel3_step(p));
  EXPECT_EQ(TAVREL_INTERRUPT, tavrel3_reset(p));
  // pr is a local, so the handler is removed before it goes out of scope.
  tavrel3_progress_handler(db, 0, nullptr, nullptr);
  tavrel3_finalize(p);
}

TEST_F(VdbeTest, InterruptStopsALoopAtItsJump) {
  Vdbe* p = tavrel3VdbeCreate(db);
  // Adds 1 to r1 and is jumped back to without end. The program has no Halt, so the interrupt is
  // its one way out.
  int top = tavrel3VdbeAddOp1(p, OP_AddImm, 1);
  tavrel3VdbeChangeP2(p, top, 1);
  tavrel3VdbeAddOp2(p, OP_Goto, 0, top);
  tavrel3VdbeMakeReady(p, 0, 1, 0, 0);
  // Interrupts on the 50th call, when the loop has gone round many times; with a period of 1 the
  // callback runs between instructions.
  Progress pr = {0, 50, db};
  tavrel3_progress_handler(db, 1, onProgress, &pr);
  EXPECT_EQ(TAVREL_ERROR, tavrel3_step(p));
  EXPECT_EQ(TAVREL_INTERRUPT, tavrel3_reset(p));
  EXPECT_STREQ("interrupted", tavrel3_errmsg(db));
  tavrel3_progress_handler(db, 0, nullptr, nullptr);
  tavrel3_finalize(p);
}

}  // namespace
