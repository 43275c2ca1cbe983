// Incremental blob handles over the B-tree: reads and writes on the page and through overflow
// chains, range checks, read-only handles, expiry when the row changes (and not when other rows
// do), every open failure with its code and message, and I/O and allocation faults at every
// call of a write leaving the file whole.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "main/connection.h"
#include "main/tavrel3.h"
#include "os/mem.h"
#include "os/vfs.h"
#include "support/fail_malloc.h"
#include "support/fault_vfs.h"
#include "support/sql_rows.h"
#include "support/temp_dir.h"

namespace {

using sqlrows::run;

// EXPECT is used because ASSERT needs a function returning void. After a failed open the test runs
// on with whatever pointer came back.
Connection* open(const std::string& name, const char* vfs = nullptr) {
  Connection* c = nullptr;
  int rc = tavrel3_open_v2(name.c_str(), &c, TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE, vfs);
  EXPECT_EQ(TAVREL_OK, rc) << name;
  return c;
}

// Byte i of the value of row `seed`.
unsigned char byteOf(int i, int seed) { return static_cast<unsigned char>((i * 31 + seed * 7) % 251); }

// For seed 1 the bytes run 7, 38, 69 and so on, and byte 8 wraps: 248 + 7 = 255, stored as 4. The
// pattern repeats after 251 bytes, and 1020 leaves 16 on division by 251, so data taken from a
// neighbouring overflow page does not match. Zero bytes occur, so callers must compare by length,
// not as C strings.
std::string bytes(int n, int seed) {
  std::string s(static_cast<std::size_t>(n), '\0');
  for (int i = 0; i < n; i++) s[static_cast<std::size_t>(i)] = static_cast<char>(byteOf(i, seed));
  return s;
}

// The value of t.b in row `rowid`, read through SQL.
std::string valueOf(Connection* c, std::int64_t rowid) {
  tavrel3_stmt* s = nullptr;
  EXPECT_EQ(TAVREL_OK, tavrel3_prepare_v2(c, "SELECT b FROM t WHERE a = ?", -1, &s, nullptr));
  tavrel3_bind_int64(s, 1, rowid);
  std::string out = "<none>";
  if (tavrel3_step(s) == TAVREL_ROW) {
    const void* p = tavrel3_column_blob(s, 0);
    // The column pointer belongs to the statement, so the bytes are copied before finalize
    // releases them.
    out.assign(static_cast<const char*>(p), static_cast<std::size_t>(tavrel3_column_bytes(s, 0)));
  }
  tavrel3_finalize(s);
  return out;
}

// t(a INTEGER PRIMARY KEY, b, c, d) on 1024-byte pages: row 1 holds a blob of `size` bytes
// (bytes(size, 1)), row 2 one of 3000 bytes (bytes(3000, 2)), both with c = 'tail'.
void fill(Connection* c, int size) {
  // The page size has to be set before the first table is created. A failed ASSERT here leaves
  // fill alone, and the calling test carries on.
  ASSERT_EQ("", run(c, "PRAGMA page_size=1024; CREATE TABLE t(a INTEGER PRIMARY KEY, b, c, d)"));
  tavrel3_stmt* s = nullptr;
  ASSERT_EQ(TAVREL_OK,
            tavrel3_prepare_v2(c, "INSERT INTO t VALUES(?, ?, 'tail', 5)", -1, &s, nullptr));
  for (int row = 1; row <= 2; row++) {
    std::string v = bytes(row == 1 ? size : 3000, row);
    tavrel3_bind_int(s, 1, row);
    // The binding outlives v, which dies at the end of each pass while the statement keeps its
    // parameters across reset. TRANSIENT makes the library take its own copy.
    tavrel3_bind_blob(s, 2, v.data(), static_cast<int>(v.size()), TAVREL_TRANSIENT);
    ASSERT_EQ(TAVREL_DONE, tavrel3_step(s));
    tavrel3_reset(s);
  }
  tavrel3_finalize(s);
}

class BlobTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so each starts in its own directory without a
  // database file.
  void SetUp() override { name_ = dir_.file("blob.db"); }
  TempDir dir_;
  std::string name_;
};

}  // namespace

TEST_F(BlobTest, ReadsAndWritesInPlaceOnThePageAndThroughOverflowChains) {
  // 10 and 900 fit on the row's 1024-byte page. 1020 cannot, once the page header and the other
  // columns are added, so it is the smallest size here that spills. 70000 needs a chain of dozens
  // of pages.
  const int sizes[] = {10, 900, 1020, 5000, 70000};
  for (int size : sizes) {
    SCOPED_TRACE(size);
    // The file of the previous size must go, or CREATE TABLE in fill would find t already there.
    // On the first pass there is nothing to remove and the result is ignored.
    std::remove(name_.c_str());
    Connection* c = open(name_);
    fill(c, size);
    tavrel3_blob* b = nullptr;
    ASSERT_EQ(TAVREL_OK, tavrel3_blob_open(c, "main", "t", "b", 1, 1, &b));
    ASSERT_EQ(size, tavrel3_blob_bytes(b));
    std::string expected = bytes(size, 1);
    std::string whole(static_cast<std::size_t>(size), '\0');
    ASSERT_EQ(TAVREL_OK, tavrel3_blob_read(b, whole.data(), size, 0));
    EXPECT_EQ(expected, whole);
    // Pieces that start and end on and around overflow page boundaries (1020 bytes per page).
    const int offsets[] = {0, 1, 1019, 1020, 1021, 2040, 4999, 60000};
    for (int offset : offsets) {
      if (offset >= size) continue;
      // The piece is cut at the end of the value: with size 5000, offset 0 gives 1500 bytes and
      // offset 4999 gives 1.
      int n = std::min(1500, size - offset);
      std::string piece(static_cast<std::size_t>(n), '\0');
      ASSERT_EQ(TAVREL_OK, tavrel3_blob_read(b, piece.data(), n, offset)) << offset;
      EXPECT_EQ(expected.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(n)),
                piece) << offset;
      // The pieces overlap, so later reads also check earlier writes. With size 5000, the read at
      // 1019 gets bytes 1019 to 1500 from the patch written at offset 1 and the rest from the
      // original value. That works because expected is patched in step.
      std::string patch = bytes(n, offset + 3);
      ASSERT_EQ(TAVREL_OK, tavrel3_blob_write(b, patch.data(), n, offset)) << offset;
      expected.replace(static_cast<std::size_t>(offset), static_cast<std::size_t>(n), patch);
    }
    ASSERT_EQ(TAVREL_OK, tavrel3_blob_read(b, whole.data(), size, 0));
    EXPECT_EQ(expected, whole);
    EXPECT_EQ(TAVREL_OK, tavrel3_blob_close(b));
    EXPECT_EQ(expected, valueOf(c, 1));
    EXPECT_EQ(bytes(3000, 2), valueOf(c, 2));
    // Columns c and d follow the blob in the record, so a write running past its end would damage
    // them.
    EXPECT_EQ("tail 5 ok", run(c, "SELECT c, d FROM t WHERE a = 1; PRAGMA integrity_check"));
    EXPECT_EQ(TAVREL_OK, tavrel3_close(c));
  }
}

// The blob is the row's last column: opening it reads the record header, not the 2 MB value.
TEST_F(BlobTest, OpeningALargeValueDoesNotLoadIt) {
  Connection* c = open(name_);
  ASSERT_EQ("", run(c, "CREATE TABLE t(a INTEGER PRIMARY KEY, b); "
                       "INSERT INTO t VALUES(1, zeroblob(2000000))"));
  tavrel3_blob* b = nullptr;
  (void)tavrel3_memory_highwater(1);
  // The high-water mark was just reset, so the difference below is the peak of the open alone.
  // Memory the INSERT left in use is already part of this figure.
  const std::int64_t before = tavrel3_memory_used();
  ASSERT_EQ(TAVREL_OK, tavrel3_blob_open(c, "main", "t", "b", 1, 0, &b));
  // Measured before the read of the last bytes, which has to follow the overflow chain and may
  // bring in pages. The limit is a tenth of the value.
  EXPECT_LT(tavrel3_memory_highwater(0) - before, 200000);
  EXPECT_EQ(2000000, tavrel3_blob_bytes(b));
  // Starts non-zero so that the zeros checked below must come from the read.
  char last[2] = {1, 1};
  EXPECT_EQ(TAVREL_OK, tavrel3_blob_read(b, last, 2, 1999998));
  EXPECT_EQ(0, last[0] | last[1]);
  EXPECT_EQ(TAVREL_OK, tavrel3_blob_close(b));
  EXPECT_EQ(TAVREL_OK, tavrel3_close(c));
}

TEST_F(BlobTest, RangeErrorsChangeNothing) {
  Connection* c = open(name_);
  fill(c, 100);
  tavrel3_blob* b = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3_blob_open(c, "main", "t", "b", 1, 1, &b));
  char buffer[200];
  std::memset(buffer, 'x', sizeof buffer);
  struct Case {
    int n, offset;
  };
  // The value has 100 bytes, so {2, 99} ends one byte too far and {1, 100} starts at the end. For
  // {0x7fffffff, 1} the sum does not fit in an int; a check that added the two in 32 bits could
  // wrap to a negative number and let it through.
  const Case cases[] = {{2, 99}, {101, 0}, {-1, 0}, {1, -1}, {1, 100}, {0x7fffffff, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.n << " at " << k.offset);
    EXPECT_EQ(TAVREL_ERROR, tavrel3_blob_write(b, buffer, k.n, k.offset));
    EXPECT_EQ(TAVREL_ERROR, tavrel3_blob_read(b, buffer, k.n, k.offset));
    EXPECT_EQ(TAVREL_ERROR, tavrel3_errcode(c));
  }
  // The edges themselves are fine.
  EXPECT_EQ(TAVREL_OK, tavrel3_blob_read(b, buffer, 0, 100));
  // Success here also shows that the refused calls left the handle usable.
  EXPECT_EQ(TAVREL_OK, tavrel3_blob_read(b, buffer, 1, 99));
  EXPECT_EQ(TAVREL_OK, tavrel3_blob_close(b));
  // The buffer held 'x' for the first refused write, so any part of it that reached the row would
  // differ from the pattern.
  EXPECT_EQ(bytes(100, 1), valueOf(c, 1));
  EXPECT_EQ(TAVREL_OK, tavrel3_close(c));
}

TEST_F(BlobTest, AReadOnlyHandleRefusesWritesAndAllowsIndexedColumns) {
  Connection* c = open(name_);
  fill(c, 100);
  ASSERT_EQ("", run(c, "CREATE INDEX tbc ON t(c, b)"));
  tavrel3_blob* b = nullptr;
  // b is the second column of the index, so being anywhere in the key is enough for refusal.
  // Writing in place would leave the index entry with the old value.
  EXPECT_EQ(TAVREL_ERROR, tavrel3_blob_open(c, "main", "t", "b", 1, 1, &b));
  EXPECT_EQ(nullptr, b);
  EXPECT_STREQ("cannot open indexed column for writing", tavrel3_errmsg(c));
  ASSERT_EQ(TAVREL_OK, tavrel3_blob_open(c, "main", "t", "b", 1, 0, &b));
  char buffer[4] = {'w', 'x', 'y', 'z'};
  EXPECT_EQ(TAVREL_READONLY, tavrel3_blob_write(b, buffer, 4, 0));
  // The same handle still reads after the refused write, and the read replaces the letters in the
  // buffer.
  EXPECT_EQ(TAVREL_OK, tavrel3_blob_read(b, buffer, 4, 10));
  EXPECT_EQ(bytes(100, 1).substr(10, 4), std::string(buffer, 4));
  EXPECT_EQ(TAVREL_OK, tavrel3_blob_close(b));
  EXPECT_EQ(bytes(100, 1), valueOf(c, 1));
  EXPECT_EQ(TAVREL_OK, tavrel3_close(c));
}

TEST_F(BlobTest, OpenFailuresGiveTheirCodeAndMessage) {
  Connection* c = open(name_);
  fill(c, 100);
  // Row 3 supplies the types row 1 lacks: a NULL in b and a real in c.
  ASSERT_EQ("", run(c, "INSERT INTO t VALUES(3, NULL, 1.5, x'00'); CREATE VIEW v AS SELECT * FROM t"));
  struct Case {
    const char* database;
    const char* table;
    const char* column;
    std::int64_t rowid;
    int writable;
    const char* message;
  };
  // The null database name checks that the message then has no schema prefix. The smallest rowid
  // is written as a subtraction because 9223372036854775808 does not fit in a long long literal.
  const Case cases[] = {
      {"main", "t", "b", 3, 0, "cannot open value of type null"},
      {"main", "t", "c", 3, 1, "cannot open value of type real"},
      {"main", "t", "d", 1, 0, "cannot open value of type integer"},
      {"main", "t", "a", 1, 0, "cannot open value of type integer"},
      {"main", "t", "b", 4, 1, "no such rowid: 4"},
      {"main", "t", "b", -9223372036854775807LL - 1, 0, "no such rowid: -9223372036854775808"},
      {"main", "t", "e", 1, 0, "no such column: \"e\""},
      {"main", "nosuch", "b", 1, 0, "no such table: main.nosuch"},
      {nullptr, "nosuch", "b", 1, 0, "no such table: nosuch"},
      {"aux", "t", "b", 1, 0, "no such table: aux.t"},
      {"main", "v", "b", 1, 0, "cannot open view: v"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    tavrel3_blob* b = reinterpret_cast<tavrel3_blob*>(&c);  // must be cleared
    EXPECT_EQ(TAVREL_ERROR, tavrel3_blob_open(c, k.database, k.table, k.column, k.rowid,
                                              k.writable, &b));
    EXPECT_EQ(nullptr, b);
    // Message and code are kept on the connection and a later call may replace them, so both are
    // checked before anything else uses c.
    EXPECT_STREQ(k.message, tavrel3_errmsg(c));
    EXPECT_EQ(TAVREL_ERROR, tavrel3_errcode(c));
  }
  // Nothing is left running: the connection closes.
  EXPECT_EQ(nullptr, tavrel3_next_stmt(c, nullptr));
  EXPECT_EQ(TAVREL_OK, tavrel3_close(c));
}

TEST_F(BlobTest, ALongNameIsCutInTheMessage) {
  Connection* c = open(name_);
  fill(c, 10);
  std::string column(300, 'q');
  tavrel3_blob* b = nullptr;
  EXPECT_EQ(TAVREL_ERROR, tavrel3_blob_open(c, "main", "t", column.c_str(), 1, 0, &b));
  std::string message = tavrel3_errmsg(c);
  // In full the message would take 318 characters: 17 up to and including the opening quote, 300
  // letters and the closing quote. Cut to 127, it keeps 110 letters and loses the closing quote.
  EXPECT_EQ(127u, message.size());
  EXPECT_EQ(0u, message.find("no such column: \"qqq"));
  EXPECT_EQ(TAVREL_OK, tavrel3_close(c));
}

TEST_F(BlobTest, AHandleExpiresWhenItsRowChangesButNotWhenOthersDo) {
  struct Case {
    const char* sql;
    bool expires;
  };
  // Setting b to itself or changing just c still expires the handle, since what counts is that the
  // row is written, not that the blob differs. The last case copies rows 1 and 2 to 11 and 12, so
  // the table grows around the open handle without touching its row.
  const Case cases[] = {
      {"UPDATE t SET b = b WHERE a = 1", true},
      {"UPDATE t SET c = 'x' WHERE a = 1", true},
      {"DELETE FROM t WHERE a = 1", true},
      {"DELETE FROM t", true},
      {"REPLACE INTO t VALUES(1, x'01', 0, 0)", true},
      {"UPDATE t SET b = zeroblob(9000) WHERE a = 2", false},
      {"DELETE FROM t WHERE a = 2", false},
      {"INSERT INTO t SELECT a + 10, b, c, d FROM t", false},
  };
  for (const Case& k : cases) {
    for (int writable = 0; writable <= 1; writable++) {
      SCOPED_TRACE(testing::Message() << k.sql << (writable ? " writable" : " read-only"));
      std::remove(name_.c_str());
      Connection* c = open(name_);
      fill(c, 5000);
      tavrel3_blob* b = nullptr;
      ASSERT_EQ(TAVREL_OK, tavrel3_blob_open(c, "main", "t", "b", 1, writable, &b));
      char buffer[16];
      ASSERT_EQ(TAVREL_OK, tavrel3_blob_read(b, buffer, 16, 4090));  // fills the overflow cache
      ASSERT_EQ("", run(c, k.sql));
      int want = k.expires ? TAVREL_ABORT : TAVREL_OK;
      EXPECT_EQ(want, tavrel3_blob_read(b, buffer, 16, 4090));
      // Offset 0 is far from the overflow page read before the change, so expiry must not depend
      // on what the handle has cached.
      EXPECT_EQ(want, tavrel3_blob_read(b, buffer, 16, 0));
      if (!k.expires) EXPECT_EQ(bytes(5000, 1).substr(0, 16), std::string(buffer, 16));
      // 4998 is the last position where two bytes fit in 5000.
      if (writable) EXPECT_EQ(want, tavrel3_blob_write(b, "ZZ", 2, 4999 - 1));
      // The size is still answered after expiry, and closing an expired handle does not repeat the
      // ABORT.
      EXPECT_EQ(5000, tavrel3_blob_bytes(b));
      EXPECT_EQ(TAVREL_OK, tavrel3_blob_close(b));
      EXPECT_EQ("ok", run(c, "PRAGMA integrity_check"));
      if (writable && !k.expires) EXPECT_EQ("ZZ", valueOf(c, 1).substr(4998));
      EXPECT_EQ(TAVREL_OK, tavrel3_close(c));
    }
  }
}

TEST_F(BlobTest, TwoWritableHandlesOnOneTableBothStayUsable) {
  Connection* c = open(name_);
  fill(c, 3000);
  tavrel3_blob* one = nullptr;
  tavrel3_blob* two = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3_blob_open(c, "main", "t", "b", 1, 1, &one));
  ASSERT_EQ(TAVREL_OK, tavrel3_blob_open(c, "main", "t", "b", 2, 1, &two));
  EXPECT_EQ(TAVREL_OK, tavrel3_blob_write(one, "AB", 2, 2000));
  // Unlike an UPDATE of the row, a write through one handle must not expire the other. Offset 2000
  // puts both writes in overflow pages.
  EXPECT_EQ(TAVREL_OK, tavrel3_blob_write(two, "CD", 2, 2000));
  EXPECT_EQ(TAVREL_OK, tavrel3_blob_close(one));
  EXPECT_EQ(TAVREL_OK, tavrel3_blob_close(two));
  EXPECT_EQ("AB", valueOf(c, 1).substr(2000, 2));
  EXPECT_EQ("CD", valueOf(c, 2).substr(2000, 2));
  EXPECT_EQ(TAVREL_OK, tavrel3_close(c));
}

TEST_F(BlobTest, AnOpenHandleKeepsTheConnectionFromClosing) {
  Connection* c = open(name_);
  fill(c, 10);
  tavrel3_blob* b = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3_blob_open(c, "main", "t", "b", 1, 0, &b));
  // The refused close leaves connection and handle intact, so closing in the right order
  // afterwards succeeds.
  EXPECT_EQ(TAVREL_BUSY, tavrel3_close(c));
  EXPECT_EQ(TAVREL_OK, tavrel3_blob_close(b));
  EXPECT_EQ(TAVREL_OK, tavrel3_close(c));
}

// An I/O error or a full disk at any call of writing through a handle and committing: the file
// afterwards holds the old value or the new one, whole, and a failure is reported.
TEST_F(BlobTest, AFaultAtEveryCallOfAWriteLeavesTheDatabaseIntact) {
  {
    Connection* c = open(name_);
    fill(c, 8000);
    EXPECT_EQ(TAVREL_OK, tavrel3_close(c));
  }
  const std::string oldValue = bytes(8000, 1);
  std::string newValue = oldValue;
  const std::string patch = bytes(6000, 9);
  // Bytes 1000 to 6999 change. The two writes below cover 1000 to 3999 and 4000 to 6999, so a file
  // holding just one of them equals neither value.
  newValue.replace(1000, patch.size(), patch);
  for (FaultMode mode : {FaultMode::IoError, FaultMode::DiskFull}) {
    bool fired = true;
    // Each round lets the fault strike one call later. The first round in which it does not fire
    // has passed beyond the last call and ends the loop; reaching 3000 with faults still firing
    // fails the check after it.
    for (int n = 0; n < 3000 && fired; n++) {
      SCOPED_TRACE(testing::Message() << "fault at call " << n);
      int rc = TAVREL_OK;
      {
        // The inner block keeps the faulty VFS alive until its connection has closed, and removes
        // it before the file is opened again.
        FaultVfs vfs({.failAt = n, .mode = mode});
        Connection* c = nullptr;
        rc = tavrel3_open_v2(name_.c_str(), &c, TAVREL_OPEN_READWRITE, vfs.vfs()->name);
        tavrel3_blob* b = nullptr;
        if (rc == TAVREL_OK) rc = tavrel3_blob_open(c, "main", "t", "b", 1, 1, &b);
        // In two writes, so that the second meets the state the first one's failure left.
        if (rc == TAVREL_OK) rc = tavrel3_blob_write(b, patch.data(), 3000, 1000);
        int second = b != nullptr ? tavrel3_blob_write(b, patch.data() + 3000, 3000, 4000) : 0;
        if (rc == TAVREL_OK) rc = second;
        // No explicit transaction is open, so the commit falls due when the handle closes and a
        // fault there shows up in this result. rc keeps the first failure of the sequence.
        int closed = tavrel3_blob_close(b);
        if (rc == TAVREL_OK) rc = closed;
        EXPECT_EQ(TAVREL_OK, tavrel3_close(c));
        fired = vfs.fired();
      }
      Connection* after = open(name_);  // rolls a hot journal back with the real VFS
      std::string got = valueOf(after, 1);
      // After a reported failure either value is allowed, because the fault may strike once the
      // commit has already taken effect. Success demands the new value.
      EXPECT_TRUE(got == oldValue || got == newValue);
      if (rc == TAVREL_OK) EXPECT_EQ(newValue, got);
      EXPECT_EQ("tail ok", run(after, "SELECT c FROM t WHERE a = 2; PRAGMA integrity_check"));
      // Back to the old value for the next round.
      tavrel3_blob* b = nullptr;
      ASSERT_EQ(TAVREL_OK, tavrel3_blob_open(after, "main", "t", "b", 1, 1, &b));
      ASSERT_EQ(TAVREL_OK, tavrel3_blob_write(b, oldValue.data(), 8000, 0));
      ASSERT_EQ(TAVREL_OK, tavrel3_blob_close(b));
      EXPECT_EQ(TAVREL_OK, tavrel3_close(after));
    }
    EXPECT_FALSE(fired) << "more than 3000 calls";
  }
}

// An allocation failure at any point of opening, reading, writing and closing: every call
// answers TAVREL_OK or TAVREL_NOMEM, nothing leaks, and the value is old or new.
TEST_F(BlobTest, AnAllocationFailureAtEveryStepIsReportedAndLeavesTheValueWhole) {
  {
    Connection* c = open(name_);
    fill(c, 4000);
    EXPECT_EQ(TAVREL_OK, tavrel3_close(c));
  }
  const std::string oldValue = bytes(4000, 1);
  std::string newValue = oldValue;
  newValue.replace(100, 3, "xyz");
  bool fired = true;
  for (int n = 0; n < 5000 && fired; n++) {
    SCOPED_TRACE(testing::Message() << "allocation " << n);
    // Opened before the failure is armed, so the count covers the handle's allocations and not
    // those of opening the connection.
    Connection* c = open(name_);
    int rc = TAVREL_OK;
    {
      FailMalloc fail({.failAt = n});
      tavrel3_blob* b = nullptr;
      rc = tavrel3_blob_open(c, "main", "t", "b", 1, 1, &b);
      char buffer[3000];
      if (rc == TAVREL_OK) rc = tavrel3_blob_read(b, buffer, 3000, 1000);
      if (rc == TAVREL_OK) rc = tavrel3_blob_write(b, "xyz", 3, 100);
      int closed = tavrel3_blob_close(b);
      if (rc == TAVREL_OK) rc = closed;
      EXPECT_TRUE(rc == TAVREL_OK || rc == TAVREL_NOMEM) << rc;
      fired = fail.fired();
      // Disarmed before the value is read back, as that read allocates too. It uses the same
      // connection, which must therefore still work after the failure.
      fail.disarm();
    }
    std::string got = valueOf(c, 1);
    EXPECT_TRUE(got == oldValue || got == newValue);
    if (rc == TAVREL_OK) EXPECT_EQ(newValue, got);
    // A round that failed early left the old value, so the three bytes are put back just when they
    // changed.
    if (got == newValue) {
      tavrel3_blob* b = nullptr;
      ASSERT_EQ(TAVREL_OK, tavrel3_blob_open(c, "main", "t", "b", 1, 1, &b));
      ASSERT_EQ(TAVREL_OK, tavrel3_blob_write(b, oldValue.data() + 100, 3, 100));
      ASSERT_EQ(TAVREL_OK, tavrel3_blob_close(b));
    }
    EXPECT_EQ(TAVREL_OK, tavrel3_close(c));
  }
  EXPECT_FALSE(fired) << "more than 5000 allocations";
}
