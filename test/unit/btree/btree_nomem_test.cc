// A balancing transaction run while the Nth allocation fails: it either succeeds or answers
// an error, the file afterwards holds the old or the new rows intact, and nothing leaks.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "btree/btree_int.h"
#include "main/connection.h"
#include "os/mem.h"
#include "os/vfs.h"
#include "support/fail_malloc.h"
#include "support/temp_dir.h"

namespace {

// Commits a table of 150 rows, keeps the file's bytes, and then repeats one insert-and-delete
// transaction on a fresh copy of them with the failure point moved further along each time. openDb
// and change run while FailMalloc is in force; countRows runs after it has gone out of scope, on a
// newly opened handle, so the verdict rests on what the file holds. row derives content from the
// key alone, which lets countRows recompute a row without a stored copy. The loop ends with the
// first run in which no failure fired.
class BtreeNomemTest : public ::testing::Test {
 protected:
  TempDir dir;
};

Btree* openDb(const std::string& path) {
  Btree* bt = nullptr;
  int rc = tavrel3BtreeFactory(nullptr, tavrel3_vfs_find(nullptr), path.c_str(), 0, 100,
                               TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE | TAVREL_OPEN_MAIN_DB,
                               &bt);
  return rc == TAVREL_OK ? bt : nullptr;
}

// k = 22 gives 2500 bytes of 0x16 and k = 300 gives 120 bytes of 0x2c, the low eight bits of the
// key.
std::vector<std::uint8_t> row(std::int64_t k) {
  return std::vector<std::uint8_t>(static_cast<std::size_t>(k % 11 == 0 ? 2500 : 120),
                                   static_cast<std::uint8_t>(k));
}

// Rows [from, to) added, [delFrom, delTo) deleted, in one transaction.
int change(Btree* bt, Pgno root, std::int64_t from, std::int64_t to, std::int64_t delFrom,
           std::int64_t delTo) {
  int rc = tavrel3BtreeBeginTrans(bt, 1);
  if (rc != TAVREL_OK) return rc;
  std::vector<std::uint8_t> mem(static_cast<std::size_t>(tavrel3BtreeCursorSize()), 0);
  auto* cur = reinterpret_cast<BtreeCursor*>(mem.data());
  rc = tavrel3BtreeCursor(bt, root, 1, nullptr, cur);
  for (std::int64_t k = from; k < to && rc == TAVREL_OK; k++) {
    auto d = row(k);
    rc = tavrel3BtreeInsert(cur, nullptr, k, d.data(), static_cast<int>(d.size()), 0, 0);
  }
  for (std::int64_t k = delFrom; k < delTo && rc == TAVREL_OK; k++) {
    int res;
    rc = tavrel3BtreeMoveto(cur, nullptr, k, 0, &res);
    if (rc == TAVREL_OK && res == 0) rc = tavrel3BtreeDelete(cur);
  }
  // The cursor is closed before the transaction ends, on the failure path too.
  tavrel3BtreeCloseCursor(cur);
  if (rc == TAVREL_OK) rc = tavrel3BtreeCommit(bt);
  // This also catches a failed commit. The rollback's own result is dropped so that the caller
  // sees the first error.
  if (rc != TAVREL_OK) (void)tavrel3BtreeRollback(bt);
  return rc;
}

// Number of rows, -1 if any row is wrong or the tree is damaged.
int countRows(Btree* bt, Pgno root) {
  if (tavrel3BtreeBeginTrans(bt, 0) != TAVREL_OK) return -1;
  std::vector<std::uint8_t> mem(static_cast<std::size_t>(tavrel3BtreeCursorSize()), 0);
  auto* cur = reinterpret_cast<BtreeCursor*>(mem.data());
  int n = 0;
  if (tavrel3BtreeCursor(bt, root, 0, nullptr, cur) != TAVREL_OK) return -1;
  int empty, done;
  tavrel3BtreeFirst(cur, &empty);
  done = empty;
  while (!done) {
    std::int64_t k;
    std::uint32_t size;
    tavrel3BtreeKeySize(cur, &k);
    tavrel3BtreeDataSize(cur, &size);
    std::vector<std::uint8_t> d(size);
    // Far enough below zero that the increments for later rows cannot bring the count back up; the
    // return turns it into -1.
    if (tavrel3BtreeData(cur, 0, size, d.data()) != TAVREL_OK || d != row(k)) n = -1000000;
    n++;
    tavrel3BtreeNext(cur, &done);
  }
  tavrel3BtreeCloseCursor(cur);
  Pgno roots[] = {1, root};
  int errors = 0;
  char* msg = nullptr;
  tavrel3BtreeIntegrityCheck(bt, roots, 2, 10, &errors, &msg);
  tavrel3Free(msg);
  tavrel3BtreeCommit(bt);
  return errors ? -1 : (n < 0 ? -1 : n);
}

TEST_F(BtreeNomemTest, AllocationFailuresLeaveTheOldOrTheNewRows) {
  std::string path = dir.file("nomem.db");
  Pgno root;
  {
    Btree* bt = openDb(path);
    ASSERT_NE(nullptr, bt);
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &root, BTREE_INTKEY | BTREE_LEAFDATA));
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
    ASSERT_EQ(TAVREL_OK, change(bt, root, 0, 150, 0, 0));
    tavrel3BtreeClose(bt);
  }
  std::string pristine = readWholeFile(path);
  int runs = 0;
  // Steps by one up to n = 20, then by about a twentieth: 20 goes to 22, 100 goes to 106.
  for (int n = 0; n < 100000; n += 1 + n / 20) {
    SCOPED_TRACE(testing::Message() << "allocation " << n);
    {
      // A journal left by the previous run describes another state of the file and must not meet
      // the fresh copy.
      std::remove((path + "-journal").c_str());
      FILE* f = std::fopen(path.c_str(), "wb");
      std::fwrite(pristine.data(), 1, pristine.size(), f);
      std::fclose(f);
    }
    int rc = TAVREL_NOMEM;
    bool fired;
    {
      FailMalloc failing({.failAt = n, .persist = true});
      if (Btree* bt = openDb(path)) {
        // 150 rows plus 250 added minus 70 deleted makes the 330 expected below.
        rc = change(bt, root, 150, 400, 0, 70);
        tavrel3BtreeClose(bt);
      }
      fired = failing.fired();
    }
    Btree* check = openDb(path);
    ASSERT_NE(nullptr, check);
    int rows = countRows(check, root);
    tavrel3BtreeClose(check);
    ASSERT_TRUE(rows == 150 || rows == 330) << "rc " << rc << " rows " << rows;
    // An error leaves both counts acceptable; only success commits the run to the new rows.
    if (rc == TAVREL_OK) ASSERT_EQ(330, rows);
    runs++;
    if (!fired) break;
  }
  // 31 runs bring n to 40, so a loop that stopped almost at once fails here.
  EXPECT_GT(runs, 30);
}

}  // namespace
