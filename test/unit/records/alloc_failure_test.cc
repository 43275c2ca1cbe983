// A program over a temporary index, a pseudo-table and a rowid set, run while the Nth
// allocation fails: every failure is TAVREL_NOMEM (or the rows are right), and every byte the
// cursors, records, trees and sets took is given back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "main/connection.h"
#include "main/statement.h"
#include "main/tavrel3.h"
#include "os/mem.h"
#include "support/fail_malloc.h"
#include "vdbe/vdbe.h"

namespace {

class RecordsAllocFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TAVREL_OK, tavrel3_shutdown());
    ASSERT_EQ(TAVREL_OK, tavrel3_config(TAVREL_CONFIG_LOOKASIDE, 0, 0));
    ASSERT_EQ(TAVREL_OK, tavrel3_initialize());
  }
  void TearDown() override {
    tavrel3_shutdown();
    tavrel3_config(TAVREL_CONFIG_LOOKASIDE, 100, 500);
  }
};

// Sorts 40 text keys through an ephemeral index, passes each through a pseudo-table row and
// collects the sequence numbers in a rowid set; the rows are the sorted keys, then the set.
int runProgram(Connection* db, std::vector<std::string>* rows) {
  Vdbe* p = tavrel3VdbeCreate(db);
  if (p == nullptr) return TAVREL_NOMEM;
  struct {
    KeyInfo info;
    CollSeq* more[2];
  } k = {};
  k.info.db = db;
  k.info.nField = 1;
  tavrel3VdbeAddOp4(p, OP_OpenEphemeral, 0, 2, 0, reinterpret_cast<const char*>(&k.info),
                    P4_KEYINFO);
  tavrel3VdbeAddOp3(p, OP_OpenPseudo, 1, 0, 2);
  for (int i = 0; i < 40; ++i) {
    std::string key = "key-" + std::to_string((i * 17) % 40) + std::string(60, 'x');
    tavrel3VdbeAddOp4(p, OP_String8, 0, 1, 0, key.c_str(), 0);
    tavrel3VdbeAddOp2(p, OP_Sequence, 0, 2);
    tavrel3VdbeAddOp3(p, OP_MakeRecord, 1, 2, 3);
    tavrel3VdbeAddOp2(p, OP_IdxInsert, 0, 3);
    tavrel3VdbeAddOp2(p, OP_RowSetAdd, 7, 2);
  }
  int sort = tavrel3VdbeAddOp2(p, OP_Sort, 0, 0);
  int top = tavrel3VdbeAddOp2(p, OP_RowKey, 0, 4);
  tavrel3VdbeAddOp2(p, OP_Integer, 1, 5);
  tavrel3VdbeAddOp3(p, OP_Insert, 1, 4, 5);
  tavrel3VdbeAddOp3(p, OP_Column, 1, 0, 6);
  tavrel3VdbeAddOp2(p, OP_ResultRow, 6, 1);
  tavrel3VdbeAddOp2(p, OP_Next, 0, top);
  tavrel3VdbeJumpHere(p, sort);
  int read = tavrel3VdbeAddOp3(p, OP_RowSetRead, 7, 0, 6);
  tavrel3VdbeAddOp2(p, OP_ResultRow, 6, 1);
  tavrel3VdbeAddOp2(p, OP_Goto, 0, read);
  tavrel3VdbeJumpHere(p, read);
  tavrel3VdbeAddOp2(p, OP_Halt, 0, 0);
  tavrel3VdbeSetNumCols(p, 1);
  tavrel3VdbeMakeReady(p, 0, 7, 2, 0);
  int rc;
  while ((rc = tavrel3_step(p)) == TAVREL_ROW) {
    const char* t = reinterpret_cast<const char*>(tavrel3_column_text(p, 0));
    rows->push_back(t != nullptr ? t : "<null>");
  }
  int frc = tavrel3_finalize(p);
  return rc == TAVREL_DONE || rc == TAVREL_ERROR ? frc : rc;
}

TEST_F(RecordsAllocFailureTest, DataProgramsReportNomemAndLeakNothing) {
  Connection* db = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3_open(":memory:", &db));
  std::vector<std::string> want;
  for (int i = 0; i < 40; ++i) want.push_back("key-" + std::to_string(i) + std::string(60, 'x'));
  std::sort(want.begin(), want.end());
  for (int i = 0; i < 40; ++i) want.push_back(std::to_string(i));
  std::int64_t baseline = tavrel3_memory_used();
  for (int n = 0; n < 5000; ++n) {
    SCOPED_TRACE(n);
    std::vector<std::string> rows;
    int rc;
    bool failed;
    {
      FailMalloc failing({.failAt = n, .persist = true});
      rc = runProgram(db, &rows);
      failed = failing.fired();
    }
    db->allocFailed = 0;
    if (rc == TAVREL_OK) {
      EXPECT_EQ(want, rows);
    } else {
      EXPECT_EQ(TAVREL_NOMEM, rc & 0xff);
    }
    EXPECT_EQ(baseline, tavrel3_memory_used());
    EXPECT_EQ(nullptr, db->statements);
    if (!failed) {
      EXPECT_EQ(TAVREL_OK, rc);
      EXPECT_GT(n, 10);  // the program allocates: faults fired before this clean run
      EXPECT_EQ(TAVREL_OK, tavrel3_close(db));
      return;
    }
  }
  tavrel3_close(db);
  FAIL() << "more than 5000 allocations";
}

}  // namespace
