// Reads failing at the file: a scan over rows on overflow pages, an index range and rowid
// lookups, each run with the N-th read failing (an I/O error, or a short read that leaves the
// rest of the buffer zero), for every N the query makes. The query either answers exactly what
// it answers without a fault or fails with an error code; it never reports success over a
// partial or damaged read. The same connection then answers correctly again.
#include <gtest/gtest.h>

#include <string>

#include "main/connection.h"
#include "main/statement.h"
#include "main/tavrel3.h"
#include "support/fault_vfs.h"
#include "support/temp_dir.h"

namespace {

class ReadFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("read.db");
    Connection* db = open(nullptr);
    ASSERT_NE(nullptr, db);
    std::string sql = "CREATE TABLE t(a INTEGER, b TEXT); CREATE INDEX ta ON t(a); BEGIN;";
    for (int i = 1; i <= 60; ++i) {
      // Every fifth row is long enough for overflow pages.
      int length = i % 5 == 0 ? 3000 + 37 * i : 40 + i;
      sql += "INSERT INTO t VALUES(" + std::to_string(i) + ", '" +
             std::string(static_cast<std::size_t>(length), static_cast<char>('a' + i % 26)) +
             "');";
    }
    sql += "COMMIT";
    ASSERT_EQ(TAVREL_OK, tavrel3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
    ASSERT_EQ(TAVREL_OK, tavrel3_close(db));
  }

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
  // Every row of sql joined into one text, and the final code in *rc.
  static std::string query(Connection* db, const char* sql, int* rc) {
    tavrel3_stmt* s = nullptr;
    *rc = tavrel3_prepare_v2(db, sql, -1, &s, nullptr);
    if (*rc != TAVREL_OK) return "";
    std::string out;
    while ((*rc = tavrel3_step(s)) == TAVREL_ROW) {
      for (int i = 0; i < tavrel3_column_count(s); ++i) {
        const unsigned char* text = tavrel3_column_text(s, i);
        out += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
        out += "|";
      }
    }
    tavrel3_finalize(s);
    return out;
  }

  TempDir dir;
  std::string path;
};

TEST_F(ReadFaultTest, AFailedReadIsAnErrorNeverAWrongAnswer) {
  const char* const queries[] = {
      "SELECT count(*), sum(length(b)), max(substr(b, -3)) FROM t",
      "SELECT a, length(b) FROM t INDEXED BY ta WHERE a BETWEEN 12 AND 26 ORDER BY a DESC",
      "SELECT substr(b, 2990, 4) FROM t WHERE rowid IN (5, 30, 55, 61)",
  };
  for (const char* sql : queries) {
    SCOPED_TRACE(sql);
    std::string expected;
    {
      Connection* db = open(nullptr);
      ASSERT_NE(nullptr, db);
      int rc;
      expected = query(db, sql, &rc);
      ASSERT_EQ(TAVREL_DONE, rc) << tavrel3_errmsg(db);
      ASSERT_EQ(TAVREL_OK, tavrel3_close(db));
    }
    for (FaultMode mode : {FaultMode::IoError, FaultMode::ShortRead}) {
      bool finished = false;
      int failures = 0;
      for (int n = 0; n < 500 && !finished; ++n) {
        SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(mode) << ", read " << n);
        FaultVfs fault({.failAt = n, .kinds = kFaultRead, .mode = mode});
        Connection* db = open(&fault);
        if (db == nullptr) {  // the open reads the file header
          ASSERT_TRUE(fault.fired());
          ++failures;
          continue;
        }
        int rc;
        std::string got = query(db, sql, &rc);
        finished = !fault.fired();  // every read of the query has had its fault
        if (finished) {
          EXPECT_EQ(TAVREL_DONE, rc);
          EXPECT_EQ(expected, got);
          EXPECT_EQ(TAVREL_OK, tavrel3_close(db));
          break;
        }
        if (rc == TAVREL_DONE) {
          EXPECT_EQ(expected, got);
        } else {
          ++failures;
          int primary = rc & 0xff;
          EXPECT_TRUE(primary == TAVREL_IOERR || primary == TAVREL_CORRUPT) << rc;
        }
        // The fault has fired, once: the next run of the same connection sees the whole file.
        got = query(db, sql, &rc);
        EXPECT_EQ(TAVREL_DONE, rc) << tavrel3_errmsg(db);
        EXPECT_EQ(expected, got);
        EXPECT_EQ(TAVREL_OK, tavrel3_close(db));
      }
      EXPECT_TRUE(finished) << "more than 500 reads";
      EXPECT_GT(failures, 0);
    }
  }
}

}  // namespace
