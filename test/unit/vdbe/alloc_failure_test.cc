// Programs built and run while the Nth allocation fails: every failure is reported as
// TAVREL_NOMEM (or the program still gives the right row), and nothing leaks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "main/connection.h"
#include "main/statement.h"
#include "os/mem.h"
#include "parse/func_def.h"
#include "vdbe/vdbe.h"

namespace {

// Runs one small hand-built program over and over, letting one more allocation succeed each time,
// until a run gets through without a refusal. The fixture installs the two allocation hooks into
// the library, and the hooks decide from the counters here, which the test loop resets before each
// run. After each run the loop compares the result, the memory in use and the connection's
// statement list with what a complete cleanup leaves. The counters are plain globals because the
// hooks take no context argument.
int failAt = -1;
int allocations = 0;
bool failed = false;

void* failingMalloc(int n) {
  // The count moves only while failAt is set, and once it is reached every later request in the
  // run fails too. With failAt = 2, requests 0 and 1 succeed and 2, 3 and so on return null.
  if (failAt >= 0 && allocations++ >= failAt) {
    failed = true;
    return nullptr;
  }
  return tavrel3DefaultMemMethods()->malloc(n);
}
void* failingRealloc(void* p, int n) {
  // Counts together with the hook above. A refusal leaves p as it was, so whoever holds the block
  // must still free it.
  if (failAt >= 0 && allocations++ >= failAt) {
    failed = true;
    return nullptr;
  }
  return tavrel3DefaultMemMethods()->realloc(p, n);
}

// upper(x) for ASCII, with a transient copy so the result allocates.
void upperAscii(tavrel3_context* ctx, int, tavrel3_value** argv) {
  const char* text = reinterpret_cast<const char*>(tavrel3_value_text(argv[0]));
  if (text == nullptr) return;
  std::string up(text);
  for (char& ch : up) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
  }
  tavrel3_result_text(ctx, up.c_str(), -1, TAVREL_TRANSIENT);
}

void countStep(tavrel3_context* ctx, int, tavrel3_value**) {
  // Only a zero-filled first context makes the count come out as 3. Null means the context could
  // not be allocated, and the step is then skipped.
  auto* n = static_cast<long long*>(tavrel3_aggregate_context(ctx, sizeof(long long)));
  if (n != nullptr) ++*n;
}
void countFinal(tavrel3_context* ctx) {
  auto* n = static_cast<long long*>(tavrel3_aggregate_context(ctx, 0));
  tavrel3_result_int64(ctx, n != nullptr ? *n : 0);
}

class VdbeAllocFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TAVREL_OK, tavrel3_shutdown());
    MemMethods m = *tavrel3DefaultMemMethods();
    m.malloc = failingMalloc;
    m.realloc = failingRealloc;
    ASSERT_EQ(TAVREL_OK, tavrel3_config(TAVREL_CONFIG_MALLOC, &m));
    ASSERT_EQ(TAVREL_OK, tavrel3_config(TAVREL_CONFIG_LOOKASIDE, 0, 0));  // every block counts
    ASSERT_EQ(TAVREL_OK, tavrel3_initialize());
  }
  void TearDown() override {
    failAt = -1;
    tavrel3_shutdown();
    tavrel3_config(TAVREL_CONFIG_MALLOC, nullptr);
    tavrel3_config(TAVREL_CONFIG_LOOKASIDE, 100, 500);
  }
};

// Builds and runs: r1 = 'abc' || 'defghijklmnopqrstuvwxyz0123456789', r2 = upper(r1),
// r3 = count over three steps; row (r2, r3).
int runProgram(Connection* db, FuncDef* upper, FuncDef* count, std::string* text,
               long long* n) {
  Vdbe* p = tavrel3VdbeCreate(db);
  if (p == nullptr) return TAVREL_NOMEM;
  tavrel3VdbeAddOp4(p, OP_String8, 0, 4, 0, "abc", 0);
  tavrel3VdbeAddOp4(p, OP_String8, 0, 5, 0, "defghijklmnopqrstuvwxyz0123456789", 0);
  // P2 comes first in the result, so register 4 'abc' stands before register 5 in register 1.
  tavrel3VdbeAddOp3(p, OP_Concat, 5, 4, 1);
  tavrel3VdbeAddOp4(p, OP_Function, 0, 1, 2, reinterpret_cast<const char*>(upper), P4_FUNCDEF);
  tavrel3VdbeChangeP5(p, 1);
  for (int k = 0; k < 3; ++k) {
    tavrel3VdbeAddOp4(p, OP_AggStep, 0, 1, 3, reinterpret_cast<const char*>(count), P4_FUNCDEF);
    tavrel3VdbeChangeP5(p, 1);
  }
  tavrel3VdbeAddOp4(p, OP_AggFinal, 3, 1, 0, reinterpret_cast<const char*>(count), P4_FUNCDEF);
  tavrel3VdbeAddOp2(p, OP_ResultRow, 2, 2);
  tavrel3VdbeAddOp2(p, OP_Halt, 0, 0);
  tavrel3VdbeSetNumCols(p, 2);
  tavrel3VdbeSetColName(p, 0, 0, "upper", TAVREL_TRANSIENT);
  tavrel3VdbeMakeReady(p, 0, 5, 0, 0);
  int rc = tavrel3_step(p);
  if (rc == TAVREL_ROW) {
    const char* t = reinterpret_cast<const char*>(tavrel3_column_text(p, 0));
    *text = t != nullptr ? t : "<null>";
    *n = tavrel3_column_int64(p, 1);
    rc = tavrel3_step(p);
  }
  // Legacy reporting: a failed step says TAVREL_ERROR; finalize gives the detailed code.
  int frc = tavrel3_finalize(p);
  // A step that already gives a specific code, such as TAVREL_NOMEM, keeps it; finalize has run in
  // both cases, so the program is freed.
  return rc == TAVREL_DONE || rc == TAVREL_ERROR ? frc : rc;
}

TEST_F(VdbeAllocFailureTest, ProgramsReportNomemAndLeakNothing) {
  Connection* db = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3_open(":memory:", &db));
  ASSERT_EQ(TAVREL_OK, tavrel3_create_function(db, "upper", 1, TAVREL_UTF8, nullptr, upperAscii,
                                               nullptr, nullptr));
  ASSERT_EQ(TAVREL_OK, tavrel3_create_function(db, "cnt", 1, TAVREL_UTF8, nullptr, nullptr,
                                               countStep, countFinal));
  FuncDef* upper = tavrel3FindFunction(db, "upper", 5, 1, TAVREL_UTF8, 0);
  FuncDef* count = tavrel3FindFunction(db, "cnt", 3, 1, TAVREL_UTF8, 0);
  std::int64_t baseline = tavrel3_memory_used();
  for (int n = 0; n < 1000; ++n) {
    SCOPED_TRACE(n);
    failAt = n;
    allocations = 0;
    failed = false;
    std::string text;
    long long steps = -1;
    int rc = runProgram(db, upper, count, &text, &steps);
    failAt = -1;
    db->allocFailed = 0;  // building has no exit check of its own
    if (rc == TAVREL_OK) {
      EXPECT_EQ("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", text);
      EXPECT_EQ(3, steps);
    } else {
      EXPECT_EQ(TAVREL_NOMEM, rc & 0xff);
    }
    EXPECT_EQ(baseline, tavrel3_memory_used());
    EXPECT_EQ(nullptr, db->statements);
    // If a run needs 12 allocations, numbered 0 to 11, then n = 0 to 11 each meet a refusal and n
    // = 12 is the first run without one, which ends the test.
    if (!failed) {
      EXPECT_EQ(TAVREL_OK, rc);
      tavrel3FuncDefHashClear(db, db->functions);
      EXPECT_EQ(TAVREL_OK, tavrel3_close(db));
      return;
    }
  }
  FAIL() << "more than 1000 allocations";
}

}  // namespace
