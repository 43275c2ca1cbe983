// Register bookkeeping of the expression coder: the temporary pool and range, and the column
// cache with each of its invalidation rules (a read reused only while no jump lands after it
// and nothing since moved its cursor or wrote its register).
#include <gtest/gtest.h>

#include <cstring>

#include "codegen/expr.h"
#include "main/connection.h"
#include "main/tavrel3.h"
#include "parse/parse.h"
#include "vdbe/opcodes.h"
#include "vdbe/vdbe.h"

namespace {

// Checks which registers the expression coder hands out and when it trusts a column value already
// held in one. The fixture pairs a zeroed Parse with a real program on an in-memory connection,
// and no program is ever run. Tests call the allocator or the column coder directly, then look at
// the register numbers returned and at whether the program grew. In the cache tests something
// happens between two reads of one column, and the second read either answers with the old
// register or emits a new read into its own target.
constexpr int kCursor = 3;
constexpr int kOther = 4;

class ExprRegsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(TAVREL_OK, tavrel3_initialize()); }
  void SetUp() override {
    ASSERT_EQ(TAVREL_OK, tavrel3_open(":memory:", &db));
    std::memset(&parse, 0, sizeof parse);
    parse.db = db;
    // Registers up to 20 count as taken, so the first fresh one is 21 and a test can name a low
    // register such as 10 without the allocator handing it out as new.
    parse.registerCount = 20;
    v = tavrel3CodegenVdbe(&parse);
    ASSERT_NE(nullptr, v);
  }
  void TearDown() override {
    // Freeing the aliases needs db, so it has to come before the close.
    tavrel3DbFree(db, parse.aliases);
    while (db->statements != nullptr) tavrel3_finalize(db->statements);
    EXPECT_EQ(TAVREL_OK, tavrel3_close(db));
  }
  // Reads column of kCursor into target; returns the register the coder answers with and sets
  // *emitted to whether it emitted a read.
  int read(int column, int target, bool* emitted, int allowAffinityChanged = 0) {
    int before = v->nOp;
    // The answer may differ from target: after a read into 10, asking for the same column in 13
    // can return 10 and leave 13 unwritten. Callers must use the returned register.
    int reg = tavrel3ExprCodeGetColumn(&parse, nullptr, column, kCursor, target,
                                       allowAffinityChanged);
    *emitted = v->nOp != before;
    return reg;
  }

  Connection* db = nullptr;
  Parse parse;
  Vdbe* v = nullptr;
};

TEST_F(ExprRegsTest, TemporaryRegistersComeBackLastInFirstOut) {
  int a = tavrel3GetTempReg(&parse);
  int b = tavrel3GetTempReg(&parse);
  EXPECT_EQ(21, a);
  EXPECT_EQ(22, b);
  // The pool works as a stack: 21 goes in before 22, so 22 comes out first. Once both are taken
  // again the pool is empty and the next register is a fresh 23.
  tavrel3ReleaseTempReg(&parse, a);
  tavrel3ReleaseTempReg(&parse, b);
  tavrel3ReleaseTempReg(&parse, b);  // twice: still pooled once
  tavrel3ReleaseTempReg(&parse, 0);  // "none" is ignored
  EXPECT_EQ(b, tavrel3GetTempReg(&parse));
  EXPECT_EQ(a, tavrel3GetTempReg(&parse));
  EXPECT_EQ(23, tavrel3GetTempReg(&parse));
  // At most eight are kept.
  for (int r = 100; r < 110; r++) tavrel3ReleaseTempReg(&parse, r);
  EXPECT_EQ(8, parse.tempRegCount);
}

TEST_F(ExprRegsTest, TemporaryRangesAreReusedFromTheFrontOfTheLargestReleased) {
  int first = tavrel3GetTempRange(&parse, 5);
  EXPECT_EQ(21, first);
  tavrel3ReleaseTempRange(&parse, first, 5);
  tavrel3ReleaseTempRange(&parse, 40, 2);  // smaller: the five stay remembered
  // Taking three from the front shrinks the remembered range from 21-25 to 24-25. The next request
  // for three gets 26-28 and leaves those two in place for the request after it.
  EXPECT_EQ(21, tavrel3GetTempRange(&parse, 3));
  EXPECT_EQ(26, tavrel3GetTempRange(&parse, 3));  // two left: too short, so fresh ones
  EXPECT_EQ(24, tavrel3GetTempRange(&parse, 2));
  // A range holding a register the column cache trusts is not handed out.
  tavrel3ReleaseTempRange(&parse, 50, 4);
  bool emitted = false;
  // Column 0 now lives in 52, inside the released 50-53. Reusing that range would overwrite a
  // value the cache still offers, so the four registers start at 29, just after the 28 used so
  // far.
  read(0, 52, &emitted);
  EXPECT_EQ(29, tavrel3GetTempRange(&parse, 4));
}

TEST_F(ExprRegsTest, AColumnReadInAStraightRunIsReadOnce) {
  bool emitted = false;
  EXPECT_EQ(10, read(1, 10, &emitted));
  EXPECT_TRUE(emitted);
  // Neither instruction disturbs the entry: the add takes 10 as input and writes 11, and the
  // column read uses another cursor and writes 12.
  tavrel3VdbeAddOp3(v, OP_Add, 10, 10, 11);  // reads it
  tavrel3VdbeAddOp3(v, OP_Column, kOther, 1, 12);
  EXPECT_EQ(10, read(1, 13, &emitted));
  EXPECT_FALSE(emitted);
  EXPECT_EQ(13, read(-1, 13, &emitted));  // the rowid is another entry
  EXPECT_TRUE(emitted);
  EXPECT_EQ(13, read(-1, 14, &emitted));
  EXPECT_FALSE(emitted);
}

// What happens between a read and the next use of the same column.
struct Between {
  const char* name;
  void (*code)(Parse* parse, Vdbe* v);  // the read is in register 10, from kCursor
  // Passed to the second read only; nonzero accepts a register whose value a comparison may have
  // converted.
  int allowAffinityChanged;
  bool reused;
};

TEST_F(ExprRegsTest, EachInvalidationRuleForcesAFreshRead) {
  const Between cases[] = {
      {"nothing", [](Parse*, Vdbe*) {}, 0, true},
      {"a resolved label", [](Parse*, Vdbe* v) {
         tavrel3VdbeResolveLabel(v, tavrel3VdbeMakeLabel(v));
       }, 0, false},
      {"a jump patched to land here", [](Parse*, Vdbe* v) {
         tavrel3VdbeJumpHere(v, 1);  // the Goto emitted before the read
       }, 0, false},
      {"a backward jump into the run", [](Parse*, Vdbe* v) {
         int here = tavrel3VdbeAddOp0(v, OP_Noop);
         // The target lies after the read, so that point is now reached by two paths and the run
         // is no longer straight.
         tavrel3VdbeAddOp2(v, OP_IfPos, 15, here);
       }, 0, false},
      {"a forward jump that leaves", [](Parse*, Vdbe* v) {
         tavrel3VdbeAddOp2(v, OP_IfPos, 15, tavrel3VdbeMakeLabel(v));
       }, 0, true},
      {"the cursor moves", [](Parse*, Vdbe* v) {
         tavrel3VdbeAddOp2(v, OP_Next, kCursor, 2);
       }, 0, false},
      {"another cursor moves", [](Parse*, Vdbe* v) {
         tavrel3VdbeAddOp2(v, OP_Rewind, kOther, 0);
       }, 0, true},
      {"the cursor gets a null row", [](Parse*, Vdbe* v) {
         tavrel3VdbeAddOp1(v, OP_NullRow, kCursor);
       }, 0, false},
      {"the register is overwritten", [](Parse*, Vdbe* v) {
         tavrel3VdbeAddOp2(v, OP_Integer, 7, 10);
       }, 0, false},
      {"a range write covers it", [](Parse*, Vdbe* v) {
         // Three registers are written from 9 on, so 10 is hit although the instruction names only
         // 9.
         tavrel3VdbeAddOp3(v, OP_Variable, 1, 9, 3);
       }, 0, false},
      {"a move takes it away", [](Parse*, Vdbe* v) {
         tavrel3VdbeAddOp3(v, OP_Move, 10, 30, 1);
       }, 0, false},
      {"it is converted in place", [](Parse*, Vdbe* v) {
         tavrel3VdbeAddOp1(v, OP_ToInt, 10);
       }, 0, false},
      {"a subroutine runs", [](Parse*, Vdbe* v) {
         tavrel3VdbeAddOp2(v, OP_Gosub, 16, 1);
       }, 0, false},
      {"a co-routine switch", [](Parse*, Vdbe* v) {
         tavrel3VdbeAddOp1(v, OP_Yield, 16);
       }, 0, false},
      {"a row is written", [](Parse*, Vdbe* v) {
         tavrel3VdbeAddOp3(v, OP_Insert, kOther, 17, 18);
       }, 0, false},
      {"it is released to the pool", [](Parse* parse, Vdbe*) {
         tavrel3ReleaseTempReg(parse, 10);
       }, 0, false},
      {"the cache is cleared", [](Parse* parse, Vdbe*) {
         tavrel3ExprClearColumnCache(parse, -1);
       }, 0, false},
      {"the cursor's entries are cleared", [](Parse* parse, Vdbe*) {
         tavrel3ExprClearColumnCache(parse, kCursor);
       }, 0, false},
      {"another cursor's entries are cleared", [](Parse* parse, Vdbe*) {
         tavrel3ExprClearColumnCache(parse, kOther);
       }, 0, true},
      {"a comparison converts it, plain use", [](Parse*, Vdbe* v) {
         // The jump goes to an unresolved label, like the forward jump that keeps the entry, so
         // the affinity in p5 alone decides this case and the two after it.
         int a = tavrel3VdbeAddOp3(v, OP_Eq, 11, tavrel3VdbeMakeLabel(v), 10);
         tavrel3VdbeGetOp(v, a)->p5 = TAVREL_AFF_NUMERIC;
       }, 0, false},
      {"a comparison converts it, comparison use", [](Parse*, Vdbe* v) {
         int a = tavrel3VdbeAddOp3(v, OP_Eq, 11, tavrel3VdbeMakeLabel(v), 10);
         tavrel3VdbeGetOp(v, a)->p5 = TAVREL_AFF_NUMERIC;
       }, 1, true},
      {"a comparison without affinity", [](Parse*, Vdbe* v) {
         int a = tavrel3VdbeAddOp3(v, OP_Eq, 11, tavrel3VdbeMakeLabel(v), 10);
         tavrel3VdbeGetOp(v, a)->p5 = TAVREL_AFF_NONE;
       }, 0, true},
      {"marked affinity-changed", [](Parse* parse, Vdbe*) {
         // Marks two registers from 9 on, 9 and 10, without adding an instruction.
         tavrel3ExprCacheAffinityChange(parse, 9, 2);
       }, 0, false},
  };
  for (const Between& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own connection, Parse and program, or entries and jumps of the previous
    // case would decide this one. The framework's own TearDown then closes the last set.
    TearDown();
    SetUp();
    int skip = tavrel3VdbeAddOp2(v, OP_Goto, 0, 0);  // address 1: a jump to patch later
    ASSERT_EQ(1, skip);
    bool emitted = false;
    ASSERT_EQ(10, read(2, 10, &emitted));
    ASSERT_TRUE(emitted);
    c.code(&parse, v);
    // Target 12 differs from the first read's 10, so the returned register tells which of the two
    // values is in use.
    int reg = read(2, 12, &emitted, c.allowAffinityChanged);
    EXPECT_EQ(!c.reused, emitted);
    EXPECT_EQ(c.reused ? 10 : 12, reg);
  }
}

TEST_F(ExprRegsTest, NothingIsRememberedWhileTheCacheIsDisabled) {
  bool emitted = false;
  // The field is a counter, so every increment needs its decrement. A read made in between leaves
  // no entry behind.
  parse.columnCacheDisable++;
  read(0, 10, &emitted);
  parse.columnCacheDisable--;
  EXPECT_EQ(11, read(0, 11, &emitted));
  EXPECT_TRUE(emitted);
}

TEST_F(ExprRegsTest, TheEleventhColumnEvictsTheOldestEntry) {
  bool emitted = false;
  for (int i = 0; i < kColumnCacheSize + 1; i++) read(i, 40 + i, &emitted);
  EXPECT_EQ(kColumnCacheSize, parse.columnCacheCount);
  // Column 1 has to be checked before column 0: reading column 0 again adds an entry to a full
  // cache, which would push out another one.
  EXPECT_EQ(41, read(1, 60, &emitted));
  EXPECT_FALSE(emitted);
  EXPECT_EQ(61, read(0, 61, &emitted));
  EXPECT_TRUE(emitted);
}

TEST_F(ExprRegsTest, MovedValuesAreFoundInTheirNewRegisters) {
  bool emitted = false;
  read(0, 10, &emitted);
  read(1, 11, &emitted);
  read(2, 31, &emitted);  // the destination's old value goes
  // Registers 10 and 11 go to 30 and 31, and the entries of columns 0 and 1 follow them. Column 2
  // was cached in 31, which now holds column 1, so its entry must go or it would return the wrong
  // value.
  tavrel3ExprCodeMove(&parse, 10, 30, 2);
  EXPECT_EQ(30, read(0, 50, &emitted));
  EXPECT_FALSE(emitted);
  EXPECT_EQ(31, read(1, 50, &emitted));
  EXPECT_FALSE(emitted);
  EXPECT_EQ(50, read(2, 50, &emitted));
  EXPECT_TRUE(emitted);
}

TEST_F(ExprRegsTest, ANewProgramStartsWithAnEmptyCache) {
  bool emitted = false;
  read(0, 10, &emitted);
  Vdbe* next = tavrel3VdbeCreate(db);
  ASSERT_NE(nullptr, next);
  // The entry for register 10 belongs to the old program, whose instructions the new one does not
  // contain. The test switches the program without clearing the cache; v changes too, so that
  // read() counts instructions in the new one.
  parse.vdbe = next;
  v = next;
  EXPECT_EQ(12, read(0, 12, &emitted));
  EXPECT_TRUE(emitted);
}

}  // namespace
