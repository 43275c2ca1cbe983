// A write statement failing with a real I/O error rolls the whole transaction back under the
// connection's other statements: their cursors are tripped and answer TAVREL_ABORT, and the
// database keeps its old content. Driven from SQL through prepare and step, with the fault
// injected by the fault VFS at every call the failing statement makes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "main/connection.h"
#include "main/statement.h"
#include "main/tavrel3.h"
#include "support/fault_vfs.h"
#include "support/temp_dir.h"

namespace {

class TripTest : public ::testing::Test {
 protected:
  static constexpr int kRows = 200;
  static constexpr std::int64_t kSum = kRows * (kRows + 1) / 2;

  void SetUp() override {
    path = dir.file("trip.db");
    Connection* db = open(nullptr);
    ASSERT_NE(nullptr, db);
    // Rows over many pages, so that the update journals and writes page after page.
    ASSERT_EQ(TAVREL_OK, exec(db, "CREATE TABLE t(a INTEGER, b TEXT); CREATE INDEX ta ON t(a);"
                                  "BEGIN"));
    for (int i = 1; i <= kRows; ++i) {
      std::string sql = "INSERT INTO t VALUES(" + std::to_string(i) + ", '" +
                        std::string(300, static_cast<char>('a' + i % 26)) + "')";
      ASSERT_EQ(TAVREL_OK, exec(db, sql.c_str()));
    }
    ASSERT_EQ(TAVREL_OK, exec(db, "COMMIT"));
    ASSERT_EQ(TAVREL_OK, tavrel3_close(db));
  }

  // A connection to the test file through vfs (the default when null); null on failure.
  Connection* open(FaultVfs* vfs) {
    Connection* db = nullptr;
    int rc = tavrel3_open_v2(path.c_str(), &db, TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE,
                             vfs != nullptr ? vfs->vfs()->name : nullptr);
    if (rc != TAVREL_OK) {
      if (db != nullptr) (void)tavrel3_close(db);
      return nullptr;
    }
    return db;
  }
  static int exec(Connection* db, const char* sql) {
    return tavrel3_exec(db, sql, nullptr, nullptr, nullptr);
  }
  static tavrel3_stmt* prepare(Connection* db, const char* sql) {
    tavrel3_stmt* s = nullptr;
    EXPECT_EQ(TAVREL_OK, tavrel3_prepare_v2(db, sql, -1, &s, nullptr)) << tavrel3_errmsg(db);
    return s;
  }
  // The first column of the only row of sql, as text ("" on failure).
  static std::string one(Connection* db, const char* sql) {
    tavrel3_stmt* s = prepare(db, sql);
    std::string out;
    if (s != nullptr && tavrel3_step(s) == TAVREL_ROW) {
      out = reinterpret_cast<const char*>(tavrel3_column_text(s, 0));
    }
    tavrel3_finalize(s);
    return out;
  }
  // Puts the rows back after an update that went through.
  void undoUpdate() {
    Connection* db = open(nullptr);
    ASSERT_NE(nullptr, db);
    EXPECT_EQ(TAVREL_OK, exec(db, "UPDATE t SET a = a - 1000"));
    EXPECT_EQ(TAVREL_OK, tavrel3_close(db));
  }
  // The content, whole and consistent: the sum of a (kSum before the update, kSum + 1000 for
  // each row after it), every row found through the index, and a clean integrity check.
  static std::int64_t checkedSum(Connection* db) {
    std::string sum = one(db, "SELECT sum(a) FROM t");
    EXPECT_EQ(std::to_string(kRows), one(db, "SELECT count(*) FROM t WHERE a > 0"));
    EXPECT_EQ("ok", one(db, "PRAGMA integrity_check"));
    return sum.empty() ? -1 : std::stoll(sum);
  }

  TempDir dir;
  std::string path;
};

TEST_F(TripTest, AnIoErrorInAWriteStatementTripsTheOtherStatementsCursors) {
  struct Case {
    const char* name;
    bool explicitTransaction;  // BEGIN before the reader starts
  };
  const Case cases[] = {{"auto-commit", false}, {"inside BEGIN", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls the update makes without a fault: every one of them is failed in turn below.
    int first = 0, last = 0;
    {
      FaultVfs counting;
      Connection* db = open(&counting);
      ASSERT_NE(nullptr, db);
      if (c.explicitTransaction) ASSERT_EQ(TAVREL_OK, exec(db, "BEGIN"));
      tavrel3_stmt* reader = prepare(db, "SELECT a FROM t");
      ASSERT_EQ(TAVREL_ROW, tavrel3_step(reader));
      first = counting.calls();
      ASSERT_EQ(TAVREL_OK, exec(db, "UPDATE t SET a = a + 1000"));
      last = counting.calls();
      tavrel3_finalize(reader);
      ASSERT_EQ(TAVREL_OK, tavrel3_close(db));  // rolls an open transaction back
      if (!c.explicitTransaction) undoUpdate();
    }
    ASSERT_LT(first, last);
    int tripped = 0;
    for (int n = first; n < last; ++n) {
      SCOPED_TRACE(testing::Message() << "fault at call " << n);
      FaultVfs fault({.failAt = n});
      Connection* db = open(&fault);
      ASSERT_NE(nullptr, db);
      if (c.explicitTransaction) ASSERT_EQ(TAVREL_OK, exec(db, "BEGIN"));
      tavrel3_stmt* reader = prepare(db, "SELECT a FROM t");
      ASSERT_EQ(TAVREL_ROW, tavrel3_step(reader));
      std::int64_t readSum = tavrel3_column_int64(reader, 0);
      ASSERT_FALSE(fault.fired());
      tavrel3_stmt* writer = prepare(db, "UPDATE t SET a = a + 1000");
      int rc = tavrel3_step(writer);
      if (rc == TAVREL_DONE) {
        // A call whose failure the engine absorbs (an unlock, say): the update went through.
        tavrel3_finalize(writer);
        tavrel3_finalize(reader);
        EXPECT_EQ(TAVREL_OK, exec(db, c.explicitTransaction ? "ROLLBACK" : "SELECT 1"));
        EXPECT_EQ(TAVREL_OK, tavrel3_close(db));
        if (!c.explicitTransaction) undoUpdate();
        continue;
      }
      ASSERT_TRUE(fault.fired()) << rc;
      int code = tavrel3_extended_errcode(db);
      EXPECT_EQ(rc, code & 0xff);
      EXPECT_STREQ(tavrel3ErrStr(rc), tavrel3_errmsg(db));
      EXPECT_EQ(code, tavrel3_finalize(writer) == rc ? code : -1);
      bool special = rc == TAVREL_IOERR || rc == TAVREL_FULL;
      if (special) {
        // An I/O error ends the whole transaction, even one opened with BEGIN.
        EXPECT_EQ(TAVREL_IOERR, rc);
        EXPECT_EQ(1, tavrel3_get_autocommit(db));
      } else {
        // Other failures (the journal could not be opened) undo the statement alone.
        EXPECT_EQ(TAVREL_CANTOPEN, rc);
        EXPECT_EQ(c.explicitTransaction ? 0 : 1, tavrel3_get_autocommit(db));
      }
      // A reader on a file whose write transaction was rolled back under it was tripped: it
      // answers TAVREL_ABORT instead of reading on over pages the rollback replaced, and keeps
      // answering so. A reader left untripped (the write transaction never began, or only the
      // statement was undone) reads the old rows to the end.
      int r;
      while ((r = tavrel3_step(reader)) == TAVREL_ROW) readSum += tavrel3_column_int64(reader, 0);
      if (r == TAVREL_ABORT) {
        ++tripped;
        EXPECT_TRUE(special);
        EXPECT_EQ(TAVREL_ABORT, tavrel3_errcode(db));
        // Reset hands the abort and its message to the connection; run again, the reader
        // starts afresh over the old rows.
        EXPECT_EQ(TAVREL_ABORT, tavrel3_reset(reader));
        EXPECT_STREQ("callback requested query abort", tavrel3_errmsg(db));
        readSum = 0;
        while ((r = tavrel3_step(reader)) == TAVREL_ROW) {
          readSum += tavrel3_column_int64(reader, 0);
        }
        EXPECT_EQ(TAVREL_DONE, r) << tavrel3_errmsg(db);
        EXPECT_TRUE(readSum == kSum || readSum == kSum + 1000 * kRows) << readSum;
        EXPECT_EQ(TAVREL_OK, tavrel3_finalize(reader));
      } else {
        EXPECT_EQ(TAVREL_DONE, r) << tavrel3_errmsg(db);
        EXPECT_EQ(kSum, readSum);
        EXPECT_EQ(TAVREL_OK, tavrel3_finalize(reader));
      }
      if (!tavrel3_get_autocommit(db)) EXPECT_EQ(TAVREL_OK, exec(db, "ROLLBACK"));
      // The same connection goes on with the old content; so does a fresh one over the file.
      // (A fault after the commit point, an unlock failing once the journal is gone, reports
      // the error over an update that stays: then both see all of the new content.)
      std::int64_t sum = checkedSum(db);
      EXPECT_TRUE(sum == kSum || (!c.explicitTransaction && sum == kSum + 1000 * kRows)) << sum;
      EXPECT_EQ(TAVREL_OK, tavrel3_close(db));
      Connection* again = open(nullptr);
      ASSERT_NE(nullptr, again);
      EXPECT_EQ(sum, checkedSum(again));
      EXPECT_EQ(TAVREL_OK, tavrel3_close(again));
      if (sum != kSum) undoUpdate();
    }
    EXPECT_GT(tripped, 0);
  }
}

}  // namespace
