// The online backup: copies between files and in-memory databases of equal and different page
// sizes, in one step and in pieces, with the source written between steps through the same and
// through another connection, a busy destination, and I/O faults at every call.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "main/connection.h"
#include "main/tavrel3.h"
#include "os/vfs.h"
#include "support/fail_malloc.h"
#include "support/fault_vfs.h"
#include "support/sql_rows.h"
#include "support/temp_dir.h"

namespace {

using sqlrows::run;

// Every row and the schema of the database, and whether it is sound.
std::string content(Connection* c, const char* db = "main") {
  std::string d(db);
  return run(c, "SELECT name, sql FROM " + d + ".tavrel_master ORDER BY name") + " | " +
         run(c, "SELECT a, length(b), hex(b) FROM " + d + ".t ORDER BY a") + " | " +
         run(c, "PRAGMA " + d + ".integrity_check");
}

Connection* open(const std::string& name, const char* vfs = nullptr) {
  Connection* c = nullptr;
  int rc = tavrel3_open_v2(name.c_str(), &c, TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE, vfs);
  EXPECT_EQ(TAVREL_OK, rc) << name;
  return c;
}

// A table t(a, b) with rows 1..rows of blobs of `size` bytes, and an index on b.
void fill(Connection* c, int pageSize, int rows, int size, int seed = 0) {
  ASSERT_EQ("", run(c, "PRAGMA page_size=" + std::to_string(pageSize)));
  ASSERT_EQ("", run(c, "CREATE TABLE t(a INTEGER PRIMARY KEY, b); CREATE INDEX tb ON t(b)"));
  ASSERT_EQ("", run(c, "BEGIN"));
  for (int i = 1; i <= rows; i++) {
    ASSERT_EQ("", run(c, "INSERT INTO t VALUES(" + std::to_string(i) + ", zeroblob(" +
                             std::to_string(size) + ") || x'" + (seed % 2 ? "ab" : "cd") + "')"));
  }
  ASSERT_EQ("", run(c, "COMMIT"));
}

int pageCount(Connection* c) { return std::stoi(run(c, "PRAGMA page_count")); }

class BackupTest : public ::testing::Test {
 protected:
  std::string file(const char* name) { return dir_.file(name); }
  TempDir dir_;
};

}  // namespace

TEST_F(BackupTest, CopiesBetweenFilesAndMemoryWithAnyPageSizes) {
  struct Case {
    bool srcInMemory, destInMemory;
    int srcPageSize, destPageSize;
    int expectStep;  // answer of the one step
  };
  const Case cases[] = {
      {false, false, 1024, 1024, TAVREL_DONE},   {false, false, 1024, 4096, TAVREL_DONE},
      {false, false, 4096, 1024, TAVREL_DONE},   {false, false, 2048, 8192, TAVREL_DONE},
      {true, false, 1024, 4096, TAVREL_DONE},    {false, true, 1024, 1024, TAVREL_DONE},
      {true, true, 1024, 1024, TAVREL_DONE},     {false, true, 1024, 4096, TAVREL_READONLY},
      {true, true, 4096, 1024, TAVREL_READONLY},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message()
                 << "case " << n << ": " << k.srcPageSize << " -> " << k.destPageSize);
    std::string srcName = k.srcInMemory ? ":memory:" : file(("s" + std::to_string(n)).c_str());
    std::string destName = k.destInMemory ? ":memory:" : file(("d" + std::to_string(n)).c_str());
    n++;
    Connection* src = open(srcName);
    Connection* dest = open(destName);
    fill(src, k.srcPageSize, 60, 300, 1);
    fill(dest, k.destPageSize, 90, 200, 2);  // more pages than the copy needs
    std::string before = content(dest);
    tavrel3_backup* b = tavrel3_backup_init(dest, "main", src, "main");
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(k.expectStep, tavrel3_backup_step(b, -1));
    EXPECT_EQ(k.expectStep == TAVREL_DONE ? TAVREL_OK : k.expectStep, tavrel3_backup_finish(b));
    EXPECT_EQ(k.expectStep == TAVREL_DONE ? TAVREL_OK : k.expectStep, tavrel3_errcode(dest));
    if (k.expectStep != TAVREL_DONE) {
      EXPECT_EQ(before, content(dest));
    } else {
      EXPECT_EQ(content(src), content(dest));
      EXPECT_EQ(std::to_string(k.srcPageSize), run(dest, "PRAGMA page_size"));
      EXPECT_EQ(pageCount(src), pageCount(dest));
      if (!k.destInMemory) {
        // The file holds exactly the source's pages, and a fresh connection reads them.
        std::int64_t size = static_cast<std::int64_t>(pageCount(src)) * k.srcPageSize;
        EXPECT_EQ(size, static_cast<std::int64_t>(readWholeFile(destName).size()));
        Connection* again = open(destName);
        EXPECT_EQ(content(src), content(again));
        EXPECT_EQ(TAVREL_OK, tavrel3_close(again));
      }
      // The destination's schema changed under its connection: it reloads and writes on.
      EXPECT_EQ("", run(dest, "INSERT INTO t VALUES(1000, x'01')"));
      EXPECT_EQ("ok", run(dest, "PRAGMA integrity_check"));
    }
    EXPECT_EQ(TAVREL_OK, tavrel3_close(src));
    EXPECT_EQ(TAVREL_OK, tavrel3_close(dest));
  }
}

TEST_F(BackupTest, StepsInPiecesReportWhatRemains) {
  Connection* src = open(file("src.db"));
  Connection* dest = open(file("dest.db"));
  ASSERT_EQ("", run(src, "CREATE TABLE t(a INTEGER PRIMARY KEY, b)"));
  // Grow the file to exactly 10 pages of 1024 bytes: one row fills an overflow-free page.
  for (int i = 1; pageCount(src) < 10; i++) {
    ASSERT_EQ("", run(src, "INSERT INTO t VALUES(" + std::to_string(i) + ", zeroblob(900))"));
  }
  ASSERT_EQ(10, pageCount(src));
  tavrel3_backup* b = tavrel3_backup_init(dest, "main", src, "main");
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(0, tavrel3_backup_remaining(b));
  const int remaining[] = {7, 4, 1};
  for (int expect : remaining) {
    EXPECT_EQ(TAVREL_OK, tavrel3_backup_step(b, 3));
    EXPECT_EQ(expect, tavrel3_backup_remaining(b));
    EXPECT_EQ(10, tavrel3_backup_pagecount(b));
  }
  EXPECT_EQ(TAVREL_DONE, tavrel3_backup_step(b, 3));
  EXPECT_EQ(0, tavrel3_backup_remaining(b));
  EXPECT_EQ(TAVREL_DONE, tavrel3_backup_step(b, 3));  // done stays done
  EXPECT_EQ(TAVREL_OK, tavrel3_backup_finish(b));
  EXPECT_EQ(TAVREL_OK, tavrel3_errcode(dest));
  EXPECT_EQ(content(src), content(dest));
  EXPECT_EQ(TAVREL_OK, tavrel3_close(src));
  EXPECT_EQ(TAVREL_OK, tavrel3_close(dest));
}

TEST_F(BackupTest, SourceWrittenBetweenStepsGivesTheFinalImage) {
  // Who writes: 0 the source connection itself (file), 1 another connection of the file,
  // 2 the source connection on an in-memory database.
  for (int writer = 0; writer < 3; writer++) {
    SCOPED_TRACE(testing::Message() << "writer " << writer);
    std::string srcName = writer == 2 ? ":memory:" : file(("w" + std::to_string(writer)).c_str());
    Connection* src = open(srcName);
    Connection* other = writer == 1 ? open(srcName) : src;
    Connection* dest = open(file(("wd" + std::to_string(writer)).c_str()));
    fill(src, 1024, 80, 300);
    tavrel3_backup* b = tavrel3_backup_init(dest, "main", src, "main");
    ASSERT_NE(nullptr, b);
    int rc = TAVREL_OK;
    int steps = 0;
    for (; rc == TAVREL_OK && steps < 1000; steps++) {
      rc = tavrel3_backup_step(b, 5);
      if (steps < 12) {
        // Changes at the start and the end of the file, and a growing file.
        std::string i = std::to_string(steps);
        ASSERT_EQ("", run(other, "UPDATE t SET b = x'ee' || b WHERE a = 1 + " + i +
                                     "; DELETE FROM t WHERE a = 80 - " + i +
                                     "; INSERT INTO t VALUES(200 + " + i + ", zeroblob(700))"));
      }
    }
    EXPECT_EQ(TAVREL_DONE, rc) << "after " << steps << " steps";
    EXPECT_EQ(TAVREL_OK, tavrel3_backup_finish(b));
    EXPECT_EQ(content(src), content(dest));
    if (other != src) EXPECT_EQ(TAVREL_OK, tavrel3_close(other));
    EXPECT_EQ(TAVREL_OK, tavrel3_close(src));
    EXPECT_EQ(TAVREL_OK, tavrel3_close(dest));
  }
}

TEST_F(BackupTest, BusySourceOrDestinationWaitsAndThenCompletes) {
  Connection* src = open(file("src.db"));
  Connection* dest = open(file("dest.db"));
  Connection* reader = open(file("dest.db"));
  fill(src, 1024, 30, 300);
  fill(dest, 1024, 10, 100);
  std::string before = content(dest);
  tavrel3_backup* b = tavrel3_backup_init(dest, "main", src, "main");
  ASSERT_NE(nullptr, b);

  // Another connection reads the destination: no exclusive lock.
  ASSERT_EQ("10", run(reader, "BEGIN; SELECT count(*) FROM t"));
  EXPECT_EQ(TAVREL_BUSY, tavrel3_backup_step(b, 5));
  ASSERT_EQ("", run(reader, "COMMIT"));
  // The destination connection has a transaction of its own open.
  ASSERT_EQ("", run(dest, "BEGIN; INSERT INTO t VALUES(600, x'00')"));
  EXPECT_EQ(TAVREL_BUSY, tavrel3_backup_step(b, 5));
  ASSERT_EQ("", run(dest, "ROLLBACK"));
  // The source has a write transaction open.
  ASSERT_EQ("", run(src, "BEGIN; INSERT INTO t VALUES(500, x'00')"));
  EXPECT_EQ(TAVREL_BUSY, tavrel3_backup_step(b, 5));
  ASSERT_EQ("", run(src, "COMMIT"));
  EXPECT_EQ(before, content(reader));

  EXPECT_EQ(TAVREL_OK, tavrel3_backup_step(b, 5));
  // While the copy is under way the destination is locked for others and cannot be closed.
  EXPECT_EQ("error: database is locked", run(reader, "SELECT count(*) FROM t"));
  EXPECT_EQ(TAVREL_BUSY, tavrel3_close(dest));
  EXPECT_STREQ("unable to close due to unfinished backup operation", tavrel3_errmsg(dest));
  EXPECT_EQ(TAVREL_BUSY, tavrel3_close(src));
  EXPECT_EQ(TAVREL_DONE, tavrel3_backup_step(b, -1));
  EXPECT_EQ(TAVREL_OK, tavrel3_backup_finish(b));
  EXPECT_EQ(content(src), content(reader));
  EXPECT_EQ(TAVREL_OK, tavrel3_close(reader));
  EXPECT_EQ(TAVREL_OK, tavrel3_close(src));
  EXPECT_EQ(TAVREL_OK, tavrel3_close(dest));
}

TEST_F(BackupTest, FinishingEarlyLeavesTheDestinationAsItWas) {
  Connection* src = open(file("src.db"));
  Connection* dest = open(file("dest.db"));
  fill(src, 1024, 40, 300);
  fill(dest, 4096, 10, 100);
  std::string before = content(dest);
  std::string bytes = readWholeFile(file("dest.db"));
  tavrel3_backup* b = tavrel3_backup_init(dest, "main", src, "main");
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(TAVREL_OK, tavrel3_backup_step(b, 4));
  EXPECT_EQ(TAVREL_OK, tavrel3_backup_finish(b));
  EXPECT_EQ(bytes, readWholeFile(file("dest.db")));
  EXPECT_EQ(before, content(dest));
  EXPECT_EQ(TAVREL_OK, tavrel3_close(src));
  EXPECT_EQ(TAVREL_OK, tavrel3_close(dest));
}

TEST_F(BackupTest, InitReportsItsErrorsInTheDestination) {
  Connection* src = open(file("src.db"));
  Connection* dest = open(file("dest.db"));
  struct Case {
    bool same;
    const char* destName;
    const char* srcName;
    const char* message;
  };
  const Case cases[] = {
      {true, "main", "main", "source and destination must be distinct"},
      {false, "main", "nosuch", "unknown database nosuch"},
      {false, "aux", "main", "unknown database aux"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    EXPECT_EQ(nullptr, tavrel3_backup_init(dest, k.destName, k.same ? dest : src, k.srcName));
    EXPECT_EQ(TAVREL_ERROR, tavrel3_errcode(dest));
    EXPECT_STREQ(k.message, tavrel3_errmsg(dest));
  }
  // "temp" is opened when first named, and copies like any other database.
  ASSERT_EQ("", run(src, "CREATE TEMP TABLE t(a, b); INSERT INTO temp.t VALUES(1, x'0102')"));
  tavrel3_backup* b = tavrel3_backup_init(dest, "temp", src, "temp");
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(TAVREL_DONE, tavrel3_backup_step(b, -1));
  EXPECT_EQ(TAVREL_OK, tavrel3_backup_finish(b));
  EXPECT_EQ("1 2 0102", run(dest, "SELECT a, length(b), hex(b) FROM temp.t"));
  EXPECT_EQ(TAVREL_OK, tavrel3_close(src));
  EXPECT_EQ(TAVREL_OK, tavrel3_close(dest));
}

// An I/O fault at any call of the destination's or the source's files: the destination is
// afterwards either as it was or a complete copy, and a complete copy when the backup said so.
TEST_F(BackupTest, AFaultAtEveryCallLeavesTheDestinationWholeOrCopied) {
  std::string srcName = file("src.db");
  std::string destName = file("dest.db");
  {
    Connection* src = open(srcName);
    fill(src, 1024, 50, 300, 1);
    EXPECT_EQ(TAVREL_OK, tavrel3_close(src));
  }
  Connection* check = open(srcName);
  const std::string wanted = content(check);
  EXPECT_EQ(TAVREL_OK, tavrel3_close(check));
  std::string original;
  const FaultMode modes[] = {FaultMode::IoError, FaultMode::DiskFull, FaultMode::Crash};
  for (FaultMode mode : modes) {
    for (int side = 0; side < 2; side++) {  // 0: destination faults, 1: source faults
      bool fired = true;
      int n = 0;
      for (; fired && n < 3000; n++) {
        SCOPED_TRACE(testing::Message()
                     << "mode " << static_cast<int>(mode) << " side " << side << " fault at " << n);
        std::remove(destName.c_str());
        std::remove((destName + "-journal").c_str());
        {
          Connection* d = open(destName);
          fill(d, 4096, 20, 500, 2);
          if (original.empty()) original = content(d);
          EXPECT_EQ(TAVREL_OK, tavrel3_close(d));
        }
        int rc = TAVREL_ERROR;
        {
          FaultVfs vfs({.failAt = n, .mode = mode});
          constexpr int flags = TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE;
          Connection* src = nullptr;
          Connection* dest = nullptr;
          int openSrc =
              tavrel3_open_v2(srcName.c_str(), &src, flags, side == 1 ? vfs.vfs()->name : nullptr);
          int openDest = tavrel3_open_v2(destName.c_str(), &dest, flags,
                                         side == 0 ? vfs.vfs()->name : nullptr);
          tavrel3_backup* b = nullptr;
          if (openSrc == TAVREL_OK && openDest == TAVREL_OK) {
            b = tavrel3_backup_init(dest, "main", src, "main");
            ASSERT_NE(nullptr, b);
          }
          if (b != nullptr) {
            do {
              rc = tavrel3_backup_step(b, 7);
            } while (rc == TAVREL_OK);
            int finish = tavrel3_backup_finish(b);
            if (rc == TAVREL_DONE) EXPECT_EQ(TAVREL_OK, finish);
          }
          EXPECT_EQ(TAVREL_OK, tavrel3_close(src));
          EXPECT_EQ(TAVREL_OK, tavrel3_close(dest));
          fired = vfs.fired();
        }
        Connection* after = open(destName);  // recovers a hot journal with the real VFS
        std::string got = content(after);
        EXPECT_EQ(TAVREL_OK, tavrel3_close(after));
        if (rc == TAVREL_DONE) {
          EXPECT_EQ(wanted, got);
        } else {
          EXPECT_TRUE(got == original || got == wanted) << got.substr(0, 200);
        }
      }
      EXPECT_FALSE(fired) << "more than 3000 calls";
    }
  }
}

// An allocation failure at any point of a backup: the destination is as it was or a complete
// copy, and the failure is reported as out of memory.
TEST_F(BackupTest, AnAllocationFailureAtEveryStepLeavesTheDestinationWholeOrCopied) {
  std::string srcName = file("src.db");
  std::string destName = file("dest.db");
  Connection* src = open(srcName);
  fill(src, 1024, 40, 300, 1);
  const std::string wanted = content(src);
  bool fired = true;
  int n = 0;
  std::string original;
  for (; fired && n < 20000; n++) {
    SCOPED_TRACE(testing::Message() << "allocation " << n);
    std::remove(destName.c_str());
    std::remove((destName + "-journal").c_str());
    Connection* dest = open(destName);
    fill(dest, 2048, 20, 500, 2);
    if (original.empty()) original = content(dest);
    EXPECT_EQ(TAVREL_OK, tavrel3_close(dest));
    dest = open(destName);  // with an empty cache, as is the source's after reopening
    EXPECT_EQ(TAVREL_OK, tavrel3_close(src));
    src = open(srcName);
    int rc = TAVREL_OK;
    int finish = TAVREL_OK;
    {
      FailMalloc fail({.failAt = n});
      tavrel3_backup* b = tavrel3_backup_init(dest, "main", src, "main");
      if (b == nullptr) {
        rc = tavrel3_errcode(dest);
      } else {
        do {
          rc = tavrel3_backup_step(b, 5);
        } while (rc == TAVREL_OK);
        finish = tavrel3_backup_finish(b);
      }
      fired = fail.fired();
      fail.disarm();
    }
    std::string got = content(dest);
    if (rc == TAVREL_DONE) {
      EXPECT_EQ(TAVREL_OK, finish);
      EXPECT_EQ(wanted, got);
    } else {
      EXPECT_EQ(TAVREL_NOMEM, rc & 0xff);
      EXPECT_TRUE(got == original || got == wanted) << got.substr(0, 200);
    }
    EXPECT_EQ(wanted, content(src));
    EXPECT_EQ(TAVREL_OK, tavrel3_close(dest));
  }
  EXPECT_FALSE(fired) << "more than 20000 allocations";
  EXPECT_GT(n, 20);
  EXPECT_EQ(TAVREL_OK, tavrel3_close(src));
}
