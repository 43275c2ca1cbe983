// Trees through the whole layer: randomised insert/delete/seek/scan sequences on table and
// index trees checked against a reference map and the integrity check, the bytes of the file
// after known operations, transactions, auto-vacuum, and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "btree/btree_int.h"
#include "main/connection.h"
#include "os/mem.h"
#include "os/vfs.h"
#include "support/fault_vfs.h"
#include "support/temp_dir.h"

namespace {

// Drives the B-tree layer through its calls and compares the outcome with copies kept in std::map
// or std::set, with exact file bytes, or with the text of the integrity check. Db owns one handle
// and Cursor the storage of one cursor; a Cursor is declared after its handle or in an inner
// block, so it is closed first. rowData makes content from a key and a version, so rows can be
// recomputed instead of stored. Index trees compare through kBytesOps, which Db installs before it
// opens. Tests that need exact or damaged bytes close the Db, edit the file and open a new one.
std::vector<std::uint8_t> fileBytes(const std::string& path) {
  std::string s = readWholeFile(path);
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

// Replaces the whole file, so no handle should be open on it. The journal goes first because it
// would belong to the old content. A failed ASSERT returns from this helper only, not from the
// test that called it.
void setFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::remove((path + "-journal").c_str());
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(bytes.size(), std::fwrite(bytes.data(), 1, bytes.size(), f));
  std::fclose(f);
}

// Index keys in the tests are plain byte strings ordered by memcmp, then by length.
struct TestKey {
  // Borrowed from the packed key, so those bytes must outlive the TestKey.
  const std::uint8_t* bytes;
  int size;
};

// Valid only for keys made by unpackBytes, since the UnpackedRecord is really a TestKey. The
// stored entry is the left side: stored "ab" against key "abc" ties on two bytes and gives 2 - 3 =
// -1, so a prefix sorts first.
int compareBytes(int storedSize, const void* stored, UnpackedRecord* key) {
  auto* k = reinterpret_cast<TestKey*>(key);
  int n = std::min(storedSize, k->size);
  int c = std::memcmp(stored, k->bytes, static_cast<std::size_t>(n));
  if (c != 0) return c;
  return storedSize - k->size;
}
// Builds the TestKey inside the caller's buffer and copies no key bytes. A buffer too small for it
// is refused with an error before anything is written, and *out is set only on success.
int unpackBytes(KeyInfo*, int size, const void* packed, char* space, int spaceSize,
                UnpackedRecord** out) {
  if (spaceSize < static_cast<int>(sizeof(TestKey))) return TAVREL_NOMEM;
  auto* k = reinterpret_cast<TestKey*>(space);
  k->bytes = static_cast<const std::uint8_t*>(packed);
  k->size = size;
  *out = reinterpret_cast<UnpackedRecord*>(k);
  return TAVREL_OK;
}
// Passed by address, both as the default for index trees and to a single cursor; namespace scope
// keeps it alive for the whole run.
const BtreeKeyOps kBytesOps = {compareBytes, unpackBytes, nullptr};

// Holds one open handle and closes it on destruction. reopen replaces the handle, so a pointer
// taken earlier from bt() has to be fetched again afterwards.
class Db {
 public:
  // The page size, reserve and auto-vacuum mode are only requests made after the open, and their
  // results are ignored: once a file has been written its own settings win, so tests can reopen a
  // file without knowing them.
  Db(const std::string& path, std::uint32_t pageSize = 1024, int autoVacuum = 0,
     Vfs* vfs = nullptr, int reserve = 0)
      : path_(path), vfs_(vfs ? vfs : tavrel3_vfs_find(nullptr)) {
    // The tests open their cursors with a null KeyInfo, so the comparison has to come from this
    // default.
    tavrel3BtreeSetDefaultKeyOps(&kBytesOps);
    int rc = open();
    if (vfs == nullptr) EXPECT_EQ(TAVREL_OK, rc);  // a faulty VFS may fail the open
    // After a failed open the handle stays null; a caller that passes its own VFS has to test bt()
    // before using it.
    if (bt_ != nullptr) {
      tavrel3BtreeSetPageSize(bt_, static_cast<int>(pageSize), reserve);
      tavrel3BtreeSetAutoVacuum(bt_, autoVacuum);
    }
  }
  ~Db() { close(); }
  // Overwrites bt_ without closing what it held, so close must come first, as in reopen.
  int open() {
    return tavrel3BtreeFactory(nullptr, vfs_, path_.c_str(), 0, 100,
                               TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE | TAVREL_OPEN_MAIN_DB,
                               &bt_);
  }
  // Resetting the pointer lets the destructor run after an explicit close without closing twice.
  void close() {
    if (bt_ != nullptr) tavrel3BtreeClose(bt_);
    bt_ = nullptr;
  }
  // Neither page size nor auto-vacuum mode is requested again here: they come from the file.
  void reopen() {
    close();
    ASSERT_EQ(TAVREL_OK, open());
  }
  Btree* bt() { return bt_; }
  // Integrity check of the given trees plus the schema tree (page 1); "" when sound.
  std::string check(std::vector<Pgno> roots) {
    // The vector is a copy, so adding page 1 does not change the caller's list. Callers leave page
    // 1 out for the same reason.
    roots.push_back(1);
    int errors = 0;
    char* msg = nullptr;
    int rc = tavrel3BtreeIntegrityCheck(bt_, roots.data(), static_cast<int>(roots.size()), 100,
                                        &errors, &msg);
    std::string out = msg ? msg : "";
    tavrel3Free(msg);
    // A failing return code becomes text as well, so a comparison with "" catches a bad code, a
    // reported problem and a count without a message alike.
    if (rc != TAVREL_OK) out += " rc=" + std::to_string(rc);
    if (errors != 0 && out.empty()) out = "errors without text";
    return out;
  }

 private:
  std::string path_;
  Vfs* vfs_;
  Btree* bt_ = nullptr;
};

// The size of a cursor is known only at run time, hence the byte buffer. cur points into mem,
// which must not be resized afterwards. The destructor closes the cursor even where the test
// already did or where opening it failed, so the close has to accept a zeroed or already closed
// cursor.
struct Cursor {
  std::vector<std::uint8_t> mem;
  BtreeCursor* cur;
  Cursor() : mem(static_cast<std::size_t>(tavrel3BtreeCursorSize()), 0) {
    cur = reinterpret_cast<BtreeCursor*>(mem.data());
  }
  ~Cursor() { tavrel3BtreeCloseCursor(cur); }
};

// The stream depends on key and version but not on size, so a 10-byte row equals the first 10
// bytes of a 100-byte row with the same key and version. A new version changes the content, which
// makes a stale row visible.
std::vector<std::uint8_t> rowData(std::int64_t key, int version, int size) {
  std::vector<std::uint8_t> d(static_cast<std::size_t>(size));
  std::uint32_t x = static_cast<std::uint32_t>(key * 2654435761u) ^ static_cast<std::uint32_t>(version);
  for (auto& b : d) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return d;
}

// Uses EXPECT because ASSERT needs a void function; on an error it still returns a vector of the
// reported size. An empty row skips the read, so no pointer from an empty vector is passed.
std::vector<std::uint8_t> readData(BtreeCursor* cur) {
  std::uint32_t size = 0;
  EXPECT_EQ(TAVREL_OK, tavrel3BtreeDataSize(cur, &size));
  std::vector<std::uint8_t> d(size);
  if (size > 0) EXPECT_EQ(TAVREL_OK, tavrel3BtreeData(cur, 0, size, d.data()));
  return d;
}

// For index cursors only: there the key size is a byte length, while on a table the same call
// answers the rowid.
std::vector<std::uint8_t> readKey(BtreeCursor* cur) {
  std::int64_t size = 0;
  EXPECT_EQ(TAVREL_OK, tavrel3BtreeKeySize(cur, &size));
  std::vector<std::uint8_t> d(static_cast<std::size_t>(size));
  if (size > 0) EXPECT_EQ(TAVREL_OK, tavrel3BtreeKey(cur, 0, static_cast<std::uint32_t>(size), d.data()));
  return d;
}

class BtreeTreeTest : public testing::Test {
 protected:
  TempDir dir;
  // Deletes what an earlier round left under the same name, so loops within one test start from no
  // file. Call it before opening, not while a handle is on the file.
  std::string path(const char* name = "t.db") {
    std::string p = dir.file(name);
    std::remove(p.c_str());
    std::remove((p + "-journal").c_str());
    return p;
  }
};

struct RandomCase {
  std::uint32_t pageSize;
  // Exclusive bound, drawn for about one operation in eight; the others stay below 60 bytes. Index
  // keys are one byte longer than the size drawn.
  int maxPayload;
  bool index;
  int autoVacuum;
  // Drives both the operations and the seeks of the check, so a failing case can be repeated from
  // its trace.
  unsigned seed;
  bool onPage1 = false;  // use the tree rooted at page 1 (shorter pages: 100-byte header)
  int reserve = 0;       // bytes reserved at the end of every page
};

// Reference for both kinds: table rows keyed by rowid, index keys as byte strings.
void runRandom(const std::string& file, const RandomCase& c) {
  Db db(file, c.pageSize, c.autoVacuum, nullptr, c.reserve);
  Btree* bt = db.bt();
  ASSERT_NE(nullptr, bt);
  std::mt19937 rng(c.seed);
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
  Pgno root = 1;
  if (!c.onPage1) {
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &root, c.index ? BTREE_ZERODATA : BTREE_INTKEY | BTREE_LEAFDATA));
  }
  // The commit puts page 1 into the file, where the next check reads the reserve byte.
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
  ASSERT_EQ(c.reserve, fileBytes(file)[20]);  // the reserve is in force and in the header
  ASSERT_EQ(c.reserve, tavrel3BtreeGetReserve(bt));
  std::map<std::int64_t, std::vector<std::uint8_t>> table;
  // Vectors compare lexicographically with a prefix first, the same order as compareBytes, so the
  // map can be walked in step with an index scan.
  std::map<std::vector<std::uint8_t>, int> index;
  int version = 0;
  for (int batch = 0; batch < 12; batch++) {
    SCOPED_TRACE(testing::Message() << "batch " << batch);
    // Copies of the reference at the start of the transaction; both the savepoint undo and the
    // full rollback go back to them.
    auto savedTable = table;
    auto savedIndex = index;
    // Some batches run inside a savepoint (opened with the transaction) and undo it.
    bool undoSavepoint = batch % 6 == 1;
    // The count has to be set before the transaction begins, since that is when the savepoint is
    // opened; it returns to zero straight afterwards so the next begin opens none. This happens in
    // batches 1 and 7.
    tavrel3BtreeSetSavepointCount(bt, undoSavepoint ? 1 : 0);
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
    tavrel3BtreeSetSavepointCount(bt, 0);
    {
      // The block closes the writing cursor before the savepoint, rollback or commit that follows.
      Cursor w;
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 1, nullptr, w.cur));
      int ops = 150 + static_cast<int>(rng() % 150);
      // In batches 3, 7 and 11 three operations in four delete, which shrinks the tree; otherwise
      // one in four does.
      bool deletePhase = batch % 4 == 3;
      for (int op = 0; op < ops; op++) {
        bool del = deletePhase ? rng() % 4 != 0 : rng() % 4 == 0;
        int size = static_cast<int>(rng() % (rng() % 8 == 0 ? c.maxPayload : 60));
        if (!c.index) {
          // Rowids run from -100 to 2899: negative ones are covered, and the narrow range makes
          // inserts hit existing rows and replace them.
          std::int64_t key = static_cast<std::int64_t>(rng() % 3000) - 100;
          if (del) {
            int res = 0;
            ASSERT_EQ(TAVREL_OK, tavrel3BtreeMoveto(w.cur, nullptr, key, 0, &res));
            // A hit needs a zero result and a cursor that stands on an entry. On a miss the
            // reference must lack the key as well, so a row the seek fails to find is caught at
            // once.
            if (res == 0 && !tavrel3BtreeEof(w.cur)) {
              ASSERT_EQ(TAVREL_OK, tavrel3BtreeDelete(w.cur));
              table.erase(key);
            } else {
              ASSERT_EQ(0u, table.count(key));
            }
          } else {
            auto data = rowData(key, ++version, size);
            ASSERT_EQ(TAVREL_OK, tavrel3BtreeInsert(w.cur, nullptr, key, data.data(),
                                                    static_cast<int>(data.size()), 0, 0));
            table[key] = data;
          }
        } else {
          std::vector<std::uint8_t> key;
          // Keys to delete are picked from the reference, so they must be found. With an empty
          // reference a delete does nothing and the operation is skipped.
          if (del && !index.empty()) {
            auto it = index.begin();
            std::advance(it, rng() % index.size());
            // A copy, because the map node it comes from is erased below.
            key = it->first;
            int res = 0;
            ASSERT_EQ(TAVREL_OK, tavrel3BtreeMoveto(w.cur, key.data(), static_cast<std::int64_t>(key.size()), 0, &res));
            ASSERT_EQ(0, res);
            ASSERT_EQ(TAVREL_OK, tavrel3BtreeDelete(w.cur));
            index.erase(it);
          } else if (!del) {
            // The extra byte rules out an empty key, and the rising version makes the key new in
            // practice.
            key = rowData(static_cast<std::int64_t>(rng()), ++version, 1 + size);
            ASSERT_EQ(TAVREL_OK, tavrel3BtreeInsert(w.cur, key.data(), static_cast<std::int64_t>(key.size()),
                                                    nullptr, 0, 0, 0));
            index[key] = 1;
          }
        }
      }
    }
    if (undoSavepoint) {
      // Rolling back leaves savepoint 0 open, so it is released as a separate step. It was opened
      // together with the transaction, so undoing it takes the reference back to the copies from
      // the start of the batch.
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeSavepoint(bt, SAVEPOINT_ROLLBACK, 0));
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeSavepoint(bt, SAVEPOINT_RELEASE, 0));
      table = savedTable;
      index = savedIndex;
    }
    // Batches 4 and 9. They do not coincide with the savepoint batches, so each kind of undo is
    // seen alone.
    bool rollback = batch % 5 == 4;
    if (rollback) {
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeRollback(bt));
      table = savedTable;
      index = savedIndex;
    } else {
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
    }
    // In batches 2, 5, 8 and 11 a new handle reads the rows back from the file instead of from the
    // old handle's memory. The local pointer must follow, since reopen closed the handle it named.
    if (batch % 3 == 2) db.reopen(), bt = db.bt();
    // Check: forward and backward scans against the reference, seeks, integrity.
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 0));
    {
      Cursor r;
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 0, nullptr, r.cur));
      int empty = 0;
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeFirst(r.cur, &empty));
      std::size_t expected = c.index ? index.size() : table.size();
      ASSERT_EQ(expected == 0, empty != 0);
      std::size_t n = 0;
      auto ti = table.begin();
      auto ii = index.begin();
      // Starting from empty keeps the loop from reading a cursor that stands on nothing.
      int done = empty;
      while (!done) {
        if (c.index) {
          ASSERT_TRUE(ii != index.end());
          ASSERT_EQ(ii->first, readKey(r.cur)) << "entry " << n;
          ++ii;
        } else {
          ASSERT_TRUE(ti != table.end());
          std::int64_t key;
          ASSERT_EQ(TAVREL_OK, tavrel3BtreeKeySize(r.cur, &key));
          ASSERT_EQ(ti->first, key) << "entry " << n;
          ASSERT_EQ(ti->second, readData(r.cur)) << "row " << key;
          ++ti;
        }
        n++;
        ASSERT_EQ(TAVREL_OK, tavrel3BtreeNext(r.cur, &done));
      }
      ASSERT_EQ(expected, n);
      // The backward pass checks only the number of entries; order and content were compared on
      // the way forward.
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeLast(r.cur, &empty));
      done = empty;
      n = 0;
      while (!done) {
        n++;
        ASSERT_EQ(TAVREL_OK, tavrel3BtreePrevious(r.cur, &done));
      }
      ASSERT_EQ(expected, n);
      if (!c.index) {
        // Random rowids from the same range as the inserts, so both present and missing keys are
        // tried.
        for (int i = 0; i < 50; i++) {
          std::int64_t key = static_cast<std::int64_t>(rng() % 3000) - 100;
          int res = 0;
          ASSERT_EQ(TAVREL_OK, tavrel3BtreeMoveto(r.cur, nullptr, key, 0, &res));
          ASSERT_EQ(table.count(key) != 0, res == 0) << key;
        }
      }
    }
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
    // check adds page 1 by itself, so a tree rooted there passes an empty list instead of naming
    // the page twice.
    ASSERT_EQ("", db.check(root == 1 ? std::vector<Pgno>{} : std::vector<Pgno>{root}));
  }
}

TEST_F(BtreeTreeTest, RandomisedOperationsMatchTheReference) {
  // Columns are page size, payload bound, index or table, auto-vacuum mode and seed, then
  // optionally page 1 as root and the reserve. The last case leaves 512 - 12 = 500 usable bytes,
  // the limit that the header test below names.
  const RandomCase cases[] = {
      {512, 2000, false, 0, 1},  {1024, 300, false, 0, 2},   {1024, 5000, false, 0, 3},
      {4096, 20000, false, 0, 4}, {512, 700, true, 0, 5},     {1024, 3000, true, 0, 6},
      {4096, 9000, true, 0, 7},   {1024, 3000, false, 1, 8},  {1024, 2000, true, 1, 9},
      {512, 5000, false, 2, 10},  {65536 / 2, 100000, false, 0, 11},
      {512, 1500, false, 0, 12, true}, {1024, 400, false, 1, 13, true},
      {1024, 3000, false, 1, 14, false, 40}, {512, 900, true, 2, 15, false, 12},
  };
  // TAVREL_BTREE_SEEDS=n repeats every case with n further seeds (a longer soak).
  const char* extra = std::getenv("TAVREL_BTREE_SEEDS");
  // A value that is not a number counts as 0, which leaves the single ordinary round.
  int rounds = 1 + (extra ? std::atoi(extra) : 0);
  for (int round = 0; round < rounds; round++)
  for (RandomCase c : cases) {
    // c is a copy, so the shift does not add up between rounds: seed 3 becomes 1003 in round 1 and
    // 2003 in round 2.
    c.seed += 1000u * static_cast<unsigned>(round);
    SCOPED_TRACE(testing::Message() << "page " << c.pageSize << " payload " << c.maxPayload
                                    << (c.index ? " index" : " table") << " av " << c.autoVacuum
                                    << " seed " << c.seed);
    runRandom(path(), c);
    // A fatal failure inside runRandom returns only from runRandom; without this line the
    // remaining cases would run on.
    if (HasFatalFailure()) return;
  }
}

TEST_F(BtreeTreeTest, InMemoryAndTemporaryDatabasesHoldTrees) {
  for (const char* name : {":memory:", ""}) {
    SCOPED_TRACE(name);
    Db db(name, 1024);
    Btree* bt = db.bt();
    ASSERT_NE(nullptr, bt);
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
    Pgno root;
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &root, BTREE_INTKEY | BTREE_LEAFDATA));
    {
      Cursor w;
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 1, nullptr, w.cur));
      // Every seventeenth row has 3000 bytes and cannot fit on a 1024-byte page, so overflow
      // chains are covered as well as plain cells.
      for (int i = 0; i < 2000; i++) {
        auto d = rowData(i, 0, i % 17 == 0 ? 3000 : 80);
        ASSERT_EQ(TAVREL_OK, tavrel3BtreeInsert(w.cur, nullptr, i, d.data(), static_cast<int>(d.size()), 0, 0));
      }
    }
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
    // A rolled-back change leaves the committed rows.
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
    // Clearing touches the whole tree, so the count of 2000 below holds only if the rollback
    // brought its pages back.
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeClearTable(bt, root, nullptr));
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeRollback(bt));
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 0));
    {
      Cursor r;
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 0, nullptr, r.cur));
      int empty, done, n = 0;
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeFirst(r.cur, &empty));
      done = empty;
      while (!done) {
        n++;
        ASSERT_EQ(TAVREL_OK, tavrel3BtreeNext(r.cur, &done));
      }
      EXPECT_EQ(2000, n);
    }
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
    EXPECT_EQ("", db.check({root}));
  }
}

// An interior index cell holds an entry of its own and also separates two children, so removing it
// needs another entry in its place. The test deletes such entries again and again, and compares
// the whole scan with the reference after each one.
TEST_F(BtreeTreeTest, DeletingAnInteriorIndexEntryKeepsTheOrder) {
  std::string file = path();
  Db db(file, 512);
  Btree* bt = db.bt();
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
  Pgno root;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &root, BTREE_ZERODATA));
  std::map<std::vector<std::uint8_t>, int> keys;
  Cursor w;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 1, nullptr, w.cur));
  for (int i = 0; i < 600; i++) {
    // Lengths run from 8 to 97 bytes; 600 such keys are far more than a 512-byte root can hold, so
    // interior pages exist.
    auto k = rowData(i, 3, 8 + i % 90);
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeInsert(w.cur, k.data(), static_cast<std::int64_t>(k.size()), nullptr, 0, 0, 0));
    keys[k] = 1;
  }
  int interiorDeletes = 0;
  for (int round = 0; round < 40; round++) {
    // Find an entry that lives on an interior page and delete it.
    int empty, done = 0;
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeFirst(w.cur, &empty));
    std::vector<std::uint8_t> victim;
    while (!done) {
      // pages[depth] is the page the cursor stands on. A scan of an index also stops on interior
      // pages, so walking forward from the first entry finds one.
      if (!w.cur->pages[w.cur->depth]->leaf) {
        victim = readKey(w.cur);
        break;
      }
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeNext(w.cur, &done));
    }
    // The keys have at least 8 bytes, so an empty victim means that the scan met no interior
    // entry.
    if (victim.empty()) break;
    int res;
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeMoveto(w.cur, victim.data(), static_cast<std::int64_t>(victim.size()), 0, &res));
    ASSERT_EQ(0, res);
    // The seek has to stop at the interior entry itself; a delete from a leaf would not exercise
    // this path.
    ASSERT_FALSE(w.cur->pages[w.cur->depth]->leaf);
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeDelete(w.cur));
    keys.erase(victim);
    interiorDeletes++;
    std::vector<std::vector<std::uint8_t>> seen;
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeFirst(w.cur, &empty));
    done = empty;
    while (!done) {
      seen.push_back(readKey(w.cur));
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeNext(w.cur, &done));
    }
    // Comparing the sizes first keeps the iterator below from running past the end of the map.
    ASSERT_EQ(keys.size(), seen.size());
    auto it = keys.begin();
    for (const auto& k : seen) ASSERT_EQ((it++)->first, k);
  }
  // Guards the test itself: had the tree become flat early, the loop would have ended having shown
  // little.
  EXPECT_GT(interiorDeletes, 10);
  tavrel3BtreeCloseCursor(w.cur);
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
  EXPECT_EQ("", db.check({root}));
}

// Many trees created, filled, cleared and dropped in auto-vacuum files: roots stay at the front
// (dropping one moves the last root into its place), and the file stays sound.
TEST_F(BtreeTreeTest, CreatingAndDroppingTreesKeepsAutoVacuumFilesSound) {
  for (int mode : {BTREE_AUTOVACUUM_NONE, BTREE_AUTOVACUUM_FULL, BTREE_AUTOVACUUM_INCR}) {
    SCOPED_TRACE(mode);
    std::string file = path();
    Db db(file, 512, mode);
    Btree* bt = db.bt();
    std::mt19937 rng(static_cast<unsigned>(mode) + 77);
    std::map<Pgno, int> trees;  // root -> rows (table) or -1 (index, not counted)
    for (int round = 0; round < 30; round++) {
      SCOPED_TRACE(round);
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
      int action = static_cast<int>(rng() % 4);
      // With fewer than three trees a new one is made whatever the draw, so the branches below
      // never choose from an empty map.
      if (trees.size() < 3 || action == 0) {
        Pgno root;
        bool table = rng() % 2;
        ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &root, table ? BTREE_INTKEY | BTREE_LEAFDATA : BTREE_ZERODATA));
        // A new root must not be a page that another tree already uses as its root.
        ASSERT_EQ(0u, trees.count(root));
        trees[root] = table ? 0 : -1;
      } else if (action == 1) {
        auto it = trees.begin();
        std::advance(it, rng() % trees.size());
        Pgno moved = 0;
        // Saved before the erase, which invalidates the iterator.
        Pgno dropped = it->first;
        trees.erase(it);
        ASSERT_EQ(TAVREL_OK, tavrel3BtreeDropTable(bt, dropped, &moved));
        // A non-zero moved is the former root page of a tree that now lives at dropped. With roots
        // 3, 4 and 5, dropping 4 can answer 5: the entry for 5 is then filed under 4 and 5
        // disappears. The reference must follow, or later rounds would open a root that no longer
        // exists.
        if (moved != 0) {
          ASSERT_NE(BTREE_AUTOVACUUM_NONE, mode);
          ASSERT_EQ(1u, trees.count(moved));
          trees[dropped] = trees[moved];
          trees.erase(moved);
        }
      } else if (action == 2) {
        auto it = trees.begin();
        std::advance(it, rng() % trees.size());
        int changes = 0;
        ASSERT_EQ(TAVREL_OK, tavrel3BtreeClearTable(bt, it->first, &changes));
        // Only tables carry an exact row count, so the reported number of changes is compared for
        // them alone.
        if (it->second >= 0) {
          EXPECT_EQ(it->second, changes);
          it->second = 0;
        }
      } else {
        // Adds 40 entries to every tree. rows refers into the map and doubles as the next rowid,
        // so table keys run 0, 1, 2 without gaps and the count stays exact.
        for (auto& [root, rows] : trees) {
          Cursor w;
          ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 1, nullptr, w.cur));
          for (int i = 0; i < 40; i++) {
            // About half of the entries have 1200 bytes, more than two whole pages here, so the
            // trees also own overflow pages that vacuuming has to relocate.
            auto d = rowData(rng(), 0, static_cast<int>(rng() % 2 ? 1200 : 30));
            if (rows >= 0) {
              ASSERT_EQ(TAVREL_OK, tavrel3BtreeInsert(w.cur, nullptr, rows, d.data(), static_cast<int>(d.size()), 0, 0));
              rows++;
            } else {
              ASSERT_EQ(TAVREL_OK, tavrel3BtreeInsert(w.cur, d.data(), static_cast<std::int64_t>(d.size()), nullptr, 0, 0, 0));
            }
          }
        }
      }
      if (mode == BTREE_AUTOVACUUM_INCR && rng() % 2) {
        // Runs until a step answers anything but OK, which empties the free list before the
        // commit; in the other rounds free pages stay for later allocations.
        while (tavrel3BtreeIncrVacuum(bt) == TAVREL_OK) {
        }
      }
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
      std::vector<Pgno> roots;
      for (auto& [root, rows] : trees) roots.push_back(root);
      ASSERT_EQ("", db.check(roots));
      if (mode != BTREE_AUTOVACUUM_NONE) {
        std::uint32_t maxRoot;
        ASSERT_EQ(TAVREL_OK, tavrel3BtreeGetMeta(bt, 4, &maxRoot));
        // The header keeps the largest root page, or 1 when there are no trees besides the schema.
        // The map is ordered by page number, so its last key is that root.
        ASSERT_EQ(trees.empty() ? 1u : trees.rbegin()->first, maxRoot);
      }
    }
  }
}

// The virtual machine's ephemeral tables: no name, no journal.
TEST_F(BtreeTreeTest, AnUnnamedFileWithoutJournalHoldsAnIndex) {
  Btree* bt = nullptr;
  // No path, no journal and no main-database flag; the handle comes straight from the factory, so
  // this test also closes it itself.
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeFactory(nullptr, tavrel3_vfs_find(nullptr), nullptr,
                                           BTREE_OMIT_JOURNAL, 10, TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE,
                                           &bt));
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
  Pgno root;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &root, BTREE_ZERODATA));
  {
    Cursor w;
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 1, nullptr, w.cur));
    // No Db is built here to install the default comparison, so the cursor gets its own before the
    // first insert has to compare keys.
    tavrel3BtreeCursorSetKeyOps(w.cur, &kBytesOps);
    std::set<std::vector<std::uint8_t>> keys;
    for (int i = 0; i < 3000; i++) {  // more pages than the cache holds: they spill to the file
      auto k = rowData(i, 1, 20 + i % 300);
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeInsert(w.cur, k.data(), static_cast<std::int64_t>(k.size()), nullptr, 0, 0, 0));
      keys.insert(k);
    }
    int empty, done;
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeFirst(w.cur, &empty));
    done = empty;
    auto it = keys.begin();
    while (!done) {
      ASSERT_EQ(*it++, readKey(w.cur));
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeNext(w.cur, &done));
    }
    EXPECT_TRUE(it == keys.end());
  }
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
  tavrel3BtreeClose(bt);
}

// Builds a free list long enough for two trunk pages, reads both from the file, and then makes one
// trunk claim more leaves than a page can hold.
TEST_F(BtreeTreeTest, FreeListTrunksHoldAtMostTheirShareOfLeaves) {
  std::string file = path();
  Pgno root;
  {
    Db db(file, 1024);
    Btree* bt = db.bt();
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &root, BTREE_INTKEY | BTREE_LEAFDATA));
    {
      Cursor w;
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 1, nullptr, w.cur));
      std::vector<std::uint8_t> big(3 * 1020, 5);  // about three overflow pages a row
      for (int i = 0; i < 120; i++) {
        ASSERT_EQ(TAVREL_OK, tavrel3BtreeInsert(w.cur, nullptr, i, big.data(), static_cast<int>(big.size()), 0, 0));
      }
    }
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeClearTable(bt, root, nullptr));
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
    EXPECT_EQ("", db.check({root}));
  }
  auto bytes = fileBytes(file);
  // The file header keeps the number of free pages at byte 36 and the first trunk's page number at
  // byte 32, both big-endian.
  std::uint32_t nFree = get4byte(bytes.data() + 36);
  // Two trunks and one full set of 248 leaves need 250 pages; with fewer the sums below would not
  // apply.
  ASSERT_GT(nFree, 250u);
  // The first trunk took 248 leaves; the page freed after that became the new first trunk.
  Pgno first = get4byte(bytes.data() + 32);
  const std::uint8_t* t1 = bytes.data() + (first - 1) * 1024;
  Pgno second = get4byte(t1);
  ASSERT_NE(0u, second);
  const std::uint8_t* t2 = bytes.data() + (second - 1) * 1024;
  // A trunk page starts with the next trunk's number and its leaf count. 1024 / 4 - 2 = 254 leaf
  // numbers would fit after those, yet filling stops at 248.
  EXPECT_EQ(248u, get4byte(t2 + 4));
  EXPECT_EQ(0u, get4byte(t2));
  // What is left after both trunks and the full one's leaves: 400 free pages would give 400 - 2 -
  // 248 = 150.
  EXPECT_EQ(nFree - 2 - 248, get4byte(t1 + 4));
  // A trunk claiming 255 leaves is damage: the allocation that reads it fails.
  put4byte(bytes.data() + (first - 1) * 1024 + 4, 255);
  // 255 is one more than the 254 that fit, so following it would run off the page. The Db above is
  // already closed, and the new one reads the changed bytes.
  setFileBytes(file, bytes);
  Db db(file, 1024);
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(db.bt(), 1));
  Pgno another;
  // A new tree needs a root page, which is taken from the free list, so this is the call that
  // meets the damaged trunk.
  EXPECT_EQ(TAVREL_CORRUPT, tavrel3BtreeCreateTable(db.bt(), &another, BTREE_ZERODATA));
  tavrel3BtreeRollback(db.bt());
  EXPECT_NE(std::string::npos, db.check({root}).find("freelist leaf count too big on page " + std::to_string(first)));
}

// An empty write transaction is enough to create page 1 with the file header and an empty schema
// tree behind it.
TEST_F(BtreeTreeTest, FirstWriteCreatesTheHeader) {
  std::string file = path();
  {
    Db db(file, 1024);
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(db.bt(), 1));
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(db.bt()));
  }
  const auto bytes = fileBytes(file);
  ASSERT_EQ(1024u, bytes.size());
  // The text has 15 characters; the sixteenth byte compared is its terminating zero.
  EXPECT_EQ(0, std::memcmp(bytes.data(), "Tavrel format 3", 16));
  EXPECT_EQ(1024u, get2byte(bytes.data() + 16));
  // Bytes 18 to 23. Among them are the write and read versions, both 1, then no reserved bytes,
  // and the largest and leaf payload fractions, 64 and 32.
  const std::uint8_t expect[] = {1, 1, 0, 64, 32, 32};
  EXPECT_EQ(0, std::memcmp(bytes.data() + 18, expect, 6));
  // On page 1 the page header follows the 100-byte file header. 0x0D marks a table leaf, and with
  // no cells its content area begins at the page end, 1024.
  EXPECT_EQ(0x0D, bytes[100]);
  EXPECT_EQ(1024u, get2byte(bytes.data() + 105));
}

TEST_F(BtreeTreeTest, PagesHoldTheirCellsAtTheBytesTheFormatSays) {
  std::string file = path();
  Pgno table, index;
  {
    Db db(file, 1024);
    Btree* bt = db.bt();
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &table, BTREE_INTKEY | BTREE_LEAFDATA));
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &index, BTREE_ZERODATA));
    Cursor t, x;
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, table, 1, nullptr, t.cur));
    // Cells fill a page from its end, so rowid 300, inserted first, gets the higher address even
    // though its pointer comes second.
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeInsert(t.cur, nullptr, 300, "abc", 3, 0, 0));
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeInsert(t.cur, nullptr, 5, "xy", 2, 2, 0));  // 2 zero bytes
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, index, 1, nullptr, x.cur));
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeInsert(x.cur, "key", 3, nullptr, 0, 0, 0));
    tavrel3BtreeCloseCursor(t.cur);
    tavrel3BtreeCloseCursor(x.cur);
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
  }
  auto bytes = fileBytes(file);
  ASSERT_EQ(3u * 1024, bytes.size());
  // Without auto-vacuum there is no pointer-map page, so the two roots follow page 1 directly.
  EXPECT_EQ(2u, table);
  EXPECT_EQ(3u, index);
  const std::uint8_t* t = bytes.data() + 1024;
  // Header: table leaf, no free block, 2 cells, content at 1024 - 6 - 6, no fragments.
  const std::uint8_t tableHeader[] = {0x0D, 0, 0, 0, 2, (1012 >> 8), (1012 & 0xff), 0};
  EXPECT_EQ(0, std::memcmp(t, tableHeader, 8));
  // Pointers in key order: rowid 5 (inserted second, nearer the front) then rowid 300.
  EXPECT_EQ(1012u, get2byte(t + 8));
  EXPECT_EQ(1018u, get2byte(t + 10));
  // The varint carries seven bits a byte with the high bit meaning that more follow: 0x82, 0x2c is
  // 2 * 128 + 44 = 300.
  const std::uint8_t row300[] = {3, 0x82, 0x2c, 'a', 'b', 'c'};  // length, varint 300, data
  EXPECT_EQ(0, std::memcmp(t + 1018, row300, 6));
  // The stored length 4 counts the two given bytes and the two zero bytes that the insert
  // appended.
  const std::uint8_t row5[] = {4, 5, 'x', 'y', 0, 0};
  EXPECT_EQ(0, std::memcmp(t + 1012, row5, 6));
  const std::uint8_t* x = bytes.data() + 2048;
  // 0x0A marks an index leaf. Its cell is a length and the key bytes without a rowid, so it takes
  // 4 bytes and starts at 1024 - 4 = 1020.
  const std::uint8_t indexHeader[] = {0x0A, 0, 0, 0, 1, (1020 >> 8), (1020 & 0xff), 0};
  EXPECT_EQ(0, std::memcmp(x, indexHeader, 8));
  const std::uint8_t key[] = {3, 'k', 'e', 'y'};
  EXPECT_EQ(0, std::memcmp(x + 1020, key, 4));
  // Page 1 is still the empty schema tree.
  EXPECT_EQ(0x0D, bytes[100]);
  EXPECT_EQ(0u, get2byte(bytes.data() + 103));
}

TEST_F(BtreeTreeTest, AppendsSplitOnlyAtTheRightEdge) {
  std::string file = path();
  Db db(file, 1024);
  Btree* bt = db.bt();
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
  Pgno root;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &root, BTREE_INTKEY | BTREE_LEAFDATA));
  {
    Cursor w;
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 1, nullptr, w.cur));
    std::vector<std::uint8_t> data(100, 7);
    for (int i = 1; i <= 2000; i++) {
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeInsert(w.cur, nullptr, i, data.data(), 100, 0, 1));
    }
  }
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
  EXPECT_EQ("", db.check({root}));
  // Every leaf but the last holds as many 100-byte rows as fit: 1016 / (2 + 103) = 9.
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 0));
  Cursor r;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 0, nullptr, r.cur));
  int empty;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeFirst(r.cur, &empty));
  int done = 0, leaves = 0, notFull = 0;
  Pgno last = 0;
  while (!done) {
    // The cursor exposes the page it stands on. Neighbouring rows share a leaf, so a leaf is
    // counted once, when the page number changes; last can start at 0 because pages are numbered
    // from 1.
    BtreePage* leaf = r.cur->pages[r.cur->depth];
    if (leaf->pgno != last) {
      leaves++;
      // 1016 is the page without its 8-byte header. A cell has one length byte, up to two rowid
      // bytes here and 100 of data, plus a 2-byte pointer. The early rowids, one byte shorter,
      // still fit only 9 to a page.
      if (leaf->cellCount != 9) notFull++;
      last = leaf->pgno;
    }
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeNext(r.cur, &done));
  }
  // 2000 rows at 9 to a leaf make 222 full leaves and one with the last 2 rows, which is the one
  // exception allowed below.
  EXPECT_GT(leaves, 200);
  EXPECT_LE(notFull, 1);
}

TEST_F(BtreeTreeTest, ReplacingARowFreesItsOverflowPages) {
  std::string file = path();
  Db db(file, 1024);
  Btree* bt = db.bt();
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
  Pgno root;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &root, BTREE_INTKEY | BTREE_LEAFDATA));
  Cursor w;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 1, nullptr, w.cur));
  auto big = rowData(5, 1, 10000);
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeInsert(w.cur, nullptr, 5, big.data(), 10000, 0, 0));
  std::uint32_t freeBefore;
  // Entry 0 of the header values is the number of free pages.
  tavrel3BtreeGetMeta(bt, 0, &freeBefore);
  auto small = rowData(5, 2, 10);
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeInsert(w.cur, nullptr, 5, small.data(), 10, 0, 0));
  std::uint32_t freeAfter;
  tavrel3BtreeGetMeta(bt, 0, &freeAfter);
  // An overflow page gives 4 of its 1024 bytes to the link, so 9180 / 1020 is exactly 9. The
  // 10-byte row that replaces the old one needs no overflow page.
  EXPECT_EQ(freeBefore + 9, freeAfter);  // 820 bytes stay local, 9180 fill 9 pages
  int res;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeMoveto(w.cur, nullptr, 5, 0, &res));
  ASSERT_EQ(0, res);
  EXPECT_EQ(small, readData(w.cur));
  // Reading one byte past the end of the data is damage, not a short read.
  std::uint8_t b[11];
  EXPECT_EQ(TAVREL_CORRUPT, tavrel3BtreeData(w.cur, 0, 11, b));
  tavrel3BtreeCloseCursor(w.cur);
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
  EXPECT_EQ("", db.check({root}));
}

TEST_F(BtreeTreeTest, SeeksLandWhereTheCursorRulesSay) {
  std::string file = path();
  Db db(file, 512);
  Btree* bt = db.bt();
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
  Pgno root;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &root, BTREE_INTKEY | BTREE_LEAFDATA));
  Cursor w;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 1, nullptr, w.cur));
  int res = 0;
  // In an empty tree there is no neighbour to stand on, so the result is -1 and the cursor is left
  // without a position.
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeMoveto(w.cur, nullptr, 42, 0, &res));
  EXPECT_EQ(-1, res);
  EXPECT_EQ(CURSOR_INVALID, tavrel3BtreeCursorState(w.cur));
  std::vector<std::uint8_t> data(40, 1);
  // Only even rowids from 2 to 1000, so every odd one is a gap between two known neighbours.
  for (int i = 2; i <= 1000; i += 2) {
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeInsert(w.cur, nullptr, i, data.data(), 40, 0, 0));
  }
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeMoveto(w.cur, nullptr, 2000, 0, &res));
  // A negative result means that the cursor stands on an entry smaller than the target. Past the
  // end that is the last row, and one step further the scan is done.
  EXPECT_EQ(-1, res);
  std::int64_t key;
  tavrel3BtreeKeySize(w.cur, &key);
  EXPECT_EQ(1000, key);
  int done = 0;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeNext(w.cur, &done));
  EXPECT_EQ(1, done);
  // Every present key is found exactly; a missing one lands next to it.
  for (int i = 1; i <= 1001; i++) {
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeMoveto(w.cur, nullptr, i, 0, &res));
    tavrel3BtreeKeySize(w.cur, &key);
    if (i % 2 == 0) {
      ASSERT_EQ(0, res);
      ASSERT_EQ(i, key);
    } else {
      ASSERT_NE(0, res);
      // The sign tells which neighbour was chosen: for 7 the cursor is on 6 if the result is
      // negative and on 8 if it is positive. At the ends only one choice exists: 1 must land on 2,
      // and 1001 on 1000.
      ASSERT_EQ(res < 0 ? i - 1 : i + 1, key);
    }
  }
  // A cursor whose entry another cursor deletes moves on to the neighbours.
  Cursor other;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 1, nullptr, other.cur));
  // Both cursors stand on the same row before one of them deletes it. The other must not lose or
  // skip a row: Next from the deleted 500 gives 502, and Previous from the deleted 600 gives 598.
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeMoveto(other.cur, nullptr, 500, 0, &res));
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeMoveto(w.cur, nullptr, 500, 0, &res));
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeDelete(w.cur));
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeNext(other.cur, &done));
  tavrel3BtreeKeySize(other.cur, &key);
  EXPECT_EQ(502, key);
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeMoveto(other.cur, nullptr, 600, 0, &res));
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeMoveto(w.cur, nullptr, 600, 0, &res));
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeDelete(w.cur));
  ASSERT_EQ(TAVREL_OK, tavrel3BtreePrevious(other.cur, &done));
  tavrel3BtreeKeySize(other.cur, &key);
  EXPECT_EQ(598, key);
  tavrel3BtreeCloseCursor(w.cur);
  tavrel3BtreeCloseCursor(other.cur);
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
  EXPECT_EQ("", db.check({root}));
}

TEST_F(BtreeTreeTest, DeletingEverythingLeavesAnEmptyLeafRoot) {
  std::string file = path();
  Db db(file, 1024);
  Btree* bt = db.bt();
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
  Pgno root;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &root, BTREE_INTKEY | BTREE_LEAFDATA));
  {
    Cursor w;
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 1, nullptr, w.cur));
    std::vector<std::uint8_t> data(300, 3);
    for (int i = 0; i < 500; i++) {
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeInsert(w.cur, nullptr, i, data.data(), 300, 0, 0));
    }
    int empty = 0;
    // A delete removes the entry under the cursor, so each round starts again from the first row.
    // The tree is drained from the left until no entry is left to stand on.
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeFirst(w.cur, &empty));
    while (!tavrel3BtreeEof(w.cur)) {
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeDelete(w.cur));
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeFirst(w.cur, &empty));
    }
    // pages[0] is the root. Its page number is how the tree is found, so the tree must shrink back
    // into this page instead of leaving an interior page without cells.
    BtreePage* r = w.cur->pages[0];
    EXPECT_EQ(0, r->cellCount);
    EXPECT_TRUE(r->leaf);
  }
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
  EXPECT_EQ("", db.check({root}));
}

TEST_F(BtreeTreeTest, AutoVacuumCommitShrinksTheFile) {
  std::string file = path();
  Db db(file, 1024, 1);
  Btree* bt = db.bt();
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
  Pgno root;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &root, BTREE_INTKEY | BTREE_LEAFDATA));
  EXPECT_EQ(3u, root);  // page 2 is the first pointer-map page
  {
    Cursor w;
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 1, nullptr, w.cur));
    std::vector<std::uint8_t> data(500, 9);
    for (int i = 0; i < 600; i++) {
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeInsert(w.cur, nullptr, i, data.data(), 500, 0, 0));
    }
  }
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
  // File size in pages, taken before the deletes as the base for the comparison below.
  std::size_t full = fileBytes(file).size() / 1024;
  ASSERT_EQ("", db.check({root}));
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
  {
    Cursor w;
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 1, nullptr, w.cur));
    for (int i = 0; i < 600; i++) {
      if (i % 4 == 0) continue;  // empties every second leaf (two rows per leaf)
      int res;
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeMoveto(w.cur, nullptr, i, 0, &res));
      ASSERT_EQ(0, res);
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeDelete(w.cur));
    }
  }
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
  std::size_t half = fileBytes(file).size() / 1024;
  // A quarter of the rows remain, on about half of the leaves, so the file should come down to
  // roughly half; three quarters leaves room for that estimate.
  EXPECT_LT(half, full * 3 / 4);
  std::uint32_t nFree;
  tavrel3BtreeGetMeta(bt, 0, &nFree);
  // In this mode the commit itself gives the free pages back, so none may remain in the list.
  EXPECT_EQ(0u, nFree);
  EXPECT_EQ("", db.check({root}));
}

TEST_F(BtreeTreeTest, AutoVacuumKeepsRootsAtTheFront) {
  std::string file = path();
  Db db(file, 1024, 1);
  Btree* bt = db.bt();
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
  Pgno a, b, c;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &a, BTREE_INTKEY | BTREE_LEAFDATA));
  {
    Cursor w;
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, a, 1, nullptr, w.cur));
    std::vector<std::uint8_t> data(900, 1);
    // A row of 900 bytes fills a leaf of its own, so the tree spreads over the pages right behind
    // its root, where the next roots have to go.
    for (int i = 0; i < 50; i++) tavrel3BtreeInsert(w.cur, nullptr, i, data.data(), 900, 0, 0);
  }
  // Page 4 holds data of tree a: creating a tree moves it away.
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &b, BTREE_ZERODATA));
  EXPECT_EQ(4u, b);
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &c, BTREE_INTKEY | BTREE_LEAFDATA));
  EXPECT_EQ(5u, c);
  // The check runs inside the open transaction, before anything is committed, because relocating
  // pages must keep the tree sound at once.
  EXPECT_EQ("", db.check({a, b, c}));
  Pgno moved = 0;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeDropTable(bt, b, &moved));
  EXPECT_EQ(5u, moved);  // c now lives at page 4
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
  // b names page 4, which is now the root of the third tree; its old number in c must not be used
  // any more.
  EXPECT_EQ("", db.check({a, b}));
}

// One changed child pointer produces two findings: the page now named twice, and the page that
// nothing names any more.
TEST_F(BtreeTreeTest, IntegrityCheckNamesADoubleReference) {
  std::string file = path();
  Pgno root;
  {
    Db db(file, 1024);
    Btree* bt = db.bt();
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &root, BTREE_INTKEY | BTREE_LEAFDATA));
    Cursor w;
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 1, nullptr, w.cur));
    std::vector<std::uint8_t> data(200, 1);
    for (int i = 0; i < 100; i++) tavrel3BtreeInsert(w.cur, nullptr, i, data.data(), 200, 0, 0);
    tavrel3BtreeCloseCursor(w.cur);
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
  }
  auto bytes = fileBytes(file);
  std::uint8_t* rootPage = bytes.data() + (root - 1) * 1024;
  // 0x05 is an interior table page; 100 rows of 200 bytes cannot fit in the root alone. The
  // offsets used below exist only on such a page: the right-most child at byte 8 and the cell
  // pointers from byte 12.
  ASSERT_EQ(0x05, rootPage[0]);
  // The right-most child now repeats the first cell's child.
  Pgno firstChild = get4byte(bytes.data() + (root - 1) * 1024 + get2byte(rootPage + 12));
  // Kept before it is overwritten, since this is the page that becomes unreachable.
  Pgno rightMost = get4byte(rootPage + 8);
  put4byte(rootPage + 8, firstChild);
  setFileBytes(file, bytes);
  Db db(file, 1024);
  std::string msg = db.check({root});
  EXPECT_NE(std::string::npos,
            msg.find("On page " + std::to_string(root) + " at right child: 2nd reference to page " +
                     std::to_string(firstChild)))
      << msg;
  EXPECT_NE(std::string::npos, msg.find("Page " + std::to_string(rightMost) + " is never used")) << msg;
}

TEST_F(BtreeTreeTest, SharedCacheHandlesLockTablesInsteadOfWaiting) {
  std::string file = path();
  {
    // Puts page 1 into the file first, through an ordinary handle that is closed again before
    // sharing is switched on.
    Db init(file, 1024);
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(init.bt(), 1));
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(init.bt()));
  }
  tavrel3BtreeEnableSharedCache(1);
  // Both handles have to be opened while sharing is on to end up with one shared object. It is
  // switched off again at once so that later opens are not affected.
  Db a(file), b(file);
  tavrel3BtreeEnableSharedCache(0);
  ASSERT_EQ(a.bt()->shared, b.bt()->shared);
  ASSERT_TRUE(tavrel3BtreeSharable(a.bt()));
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(a.bt(), 1));
  Pgno root;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(a.bt(), &root, BTREE_INTKEY | BTREE_LEAFDATA));
  // The last argument asks for a write lock. It is what the second handle runs into below.
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeLockTable(a.bt(), root, 1));
  // A second writer is refused at once; a reader is let in but not onto the written table.
  EXPECT_EQ(TAVREL_LOCKED_SHAREDCACHE, tavrel3BtreeBeginTrans(b.bt(), 1));
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(b.bt(), 0));
  EXPECT_EQ(TAVREL_LOCKED_SHAREDCACHE, tavrel3BtreeLockTable(b.bt(), root, 0));
  // The refused read marked no write as pending; a read-uncommitted reader may read.
  tavrel3BtreeSetReadUncommitted(b.bt(), 1);
  // The same request that was just refused now succeeds, with only the read-uncommitted setting
  // changed.
  EXPECT_EQ(TAVREL_OK, tavrel3BtreeLockTable(b.bt(), root, 0));
  {
    Cursor w, r;
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(a.bt(), root, 1, nullptr, w.cur));
    std::uint8_t v[10] = {};
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeInsert(w.cur, nullptr, 1, v, 10, 0, 0));
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(b.bt(), root, 0, nullptr, r.cur));
    int empty;
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeFirst(r.cur, &empty));
    // The second handle sees a row that the first has not committed yet, since both work on the
    // same pages.
    EXPECT_EQ(0, empty);
    // A valid cursor of a reader that is not read-uncommitted blocks writes to its table.
    tavrel3BtreeSetReadUncommitted(b.bt(), 0);
    // The same cursor could insert row 1 a moment ago; what changed is that the other handle's
    // cursor is positioned and no longer read-uncommitted.
    EXPECT_EQ(TAVREL_LOCKED_SHAREDCACHE, tavrel3BtreeInsert(w.cur, nullptr, 2, v, 10, 0, 0));
  }
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(b.bt()));
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(a.bt()));
  // With both transactions ended, the handle that was refused can write, so the refusals left
  // nothing behind.
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(b.bt(), 1));
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(b.bt()));
}

// Inserts rows [from, to) of the standard content.
void insertRows(Btree* bt, Pgno root, std::int64_t from, std::int64_t to) {
  // Needs an open write transaction on the handle. It uses its own cursor, so a cursor already
  // open in the test has to cope with the tree changing under it.
  Cursor w;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 1, nullptr, w.cur));
  for (std::int64_t k = from; k < to; k++) {
    // tableKeys recomputes the rows by the same rule, version 0 with 3000 bytes for multiples of
    // 13 and 150 otherwise. Changing the rule here means changing it there and in the other places
    // that write these rows.
    auto d = rowData(k, 0, static_cast<int>(k % 13 == 0 ? 3000 : 150));
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeInsert(w.cur, nullptr, k, d.data(), static_cast<int>(d.size()), 0, 0));
  }
}

// Needs an open write transaction. Rowids in the range that do not exist are passed over without
// an error.
void deleteRows(Btree* bt, Pgno root, std::int64_t from, std::int64_t to) {
  Cursor w;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 1, nullptr, w.cur));
  for (std::int64_t k = from; k < to; k++) {
    int res;
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeMoveto(w.cur, nullptr, k, 0, &res));
    if (res == 0) ASSERT_EQ(TAVREL_OK, tavrel3BtreeDelete(w.cur));
  }
}

// Declared ahead of its body because the savepoint test needs it. It begins and commits a read
// transaction of its own, so the tests call it between transactions.
std::vector<std::int64_t> tableKeys(Btree* bt, Pgno root);

TEST_F(BtreeTreeTest, SavepointRollbackUndoesOnlyItsPart) {
  std::string file = path();
  Db db(file, 1024);
  Btree* bt = db.bt();
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
  Pgno root;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &root, BTREE_INTKEY | BTREE_LEAFDATA));
  insertRows(bt, root, 0, 100);
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
  tavrel3BtreeSetSavepointCount(bt, 1);
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));  // opens savepoint 0
  Cursor reader;
  // Left open and positioned across the changes and the rollback, to show that a cursor survives
  // both.
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 0, nullptr, reader.cur));
  int res;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeMoveto(reader.cur, nullptr, 50, 0, &res));
  insertRows(bt, root, 100, 400);
  deleteRows(bt, root, 0, 30);
  // Undoes the changes made since the begin but leaves the write transaction open, which is why
  // more rows can be inserted and committed afterwards.
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeSavepoint(bt, SAVEPOINT_ROLLBACK, 0));
  // The open cursor re-seeks its row in the restored tree.
  std::int64_t key;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeKeySize(reader.cur, &key));
  EXPECT_EQ(50, key);
  tavrel3BtreeCloseCursor(reader.cur);
  insertRows(bt, root, 500, 510);
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
  tavrel3BtreeSetSavepointCount(bt, 0);
  auto keys = tableKeys(bt, root);
  // The 100 committed rows, with 0 to 29 back again, plus the ten from 500 to 509. The rows 100 to
  // 399 were undone.
  ASSERT_EQ(110u, keys.size());
  EXPECT_EQ(0, keys.front());
  EXPECT_EQ(509, keys.back());
  EXPECT_EQ("", db.check({root}));
}

TEST_F(BtreeTreeTest, IncrementalVacuumGivesBackOnePagePerStep) {
  std::string file = path();
  Db db(file, 1024, BTREE_AUTOVACUUM_INCR);
  Btree* bt = db.bt();
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
  Pgno root;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &root, BTREE_INTKEY | BTREE_LEAFDATA));
  insertRows(bt, root, 0, 300);
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
  std::size_t full = fileBytes(file).size() / 1024;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
  deleteRows(bt, root, 0, 300);
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
  EXPECT_EQ(full, fileBytes(file).size() / 1024);  // incremental: nothing given back yet
  std::uint32_t nFree;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeGetMeta(bt, 0, &nFree));
  // Deleting without vacuuming must leave a real list, or the count of steps below would prove
  // nothing.
  EXPECT_GT(nFree, 10u);
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
  std::uint32_t steps = 0;
  int rc;
  while ((rc = tavrel3BtreeIncrVacuum(bt)) == TAVREL_OK) steps++;
  // A step answers OK for each page given back and a separate code once nothing is left, so the
  // loop ends without an error.
  EXPECT_EQ(TAVREL_DONE, rc);
  EXPECT_EQ(nFree, steps);
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
  EXPECT_EQ(3u, fileBytes(file).size() / 1024);  // page 1, the map page, the empty root
  EXPECT_EQ("", db.check({root}));
}

TEST_F(BtreeTreeTest, FileHeaderChecksAtTheFirstTransaction) {
  struct Case {
    const char* what;
    int offset;
    std::uint8_t value;
    int readRc;   // beginning a read transaction
    // Left at 0 where the read already fails, since the write is not tried then.
    int writeRc;  // beginning a write transaction when the read succeeded
  };
  const Case cases[] = {
      {"sound", 0, 'T', TAVREL_OK, TAVREL_OK},
      {"magic", 3, 'x', TAVREL_NOTADB, 0},
      {"newer write version", 18, 2, TAVREL_OK, TAVREL_READONLY},
      {"newer read version", 19, 2, TAVREL_NOTADB, 0},
      {"leaf fraction", 23, 33, TAVREL_NOTADB, 0},
      {"max fraction", 21, 65, TAVREL_NOTADB, 0},
      {"page size not a power of two", 16, 0x05, TAVREL_NOTADB, 0},
      {"usable size below 500", 20, 100, TAVREL_NOTADB, 0},
  };
  std::string file = path();
  {
    Db db(file, 512);
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(db.bt(), 1));
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(db.bt()));
  }
  auto pristine = fileBytes(file);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = pristine;
    // One byte is changed in a copy of the sound file. For the page size, 0x0200 becomes 0x0500,
    // or 1280, and a reserve of 100 leaves 512 - 100 = 412 usable bytes. The first case writes
    // back the byte already there and so checks the method itself.
    bytes[c.offset] = c.value;
    setFileBytes(file, bytes);
    Db db(file, 512);
    // The constructor expects the open to succeed even here: the header is judged only when a
    // transaction begins.
    ASSERT_EQ(c.readRc, tavrel3BtreeBeginTrans(db.bt(), 0));
    if (c.readRc == TAVREL_OK) {
      // Asks to turn the read transaction into a write one, which is where a file with a newer
      // write version is refused.
      EXPECT_EQ(c.writeRc, tavrel3BtreeBeginTrans(db.bt(), 1));
      tavrel3BtreeRollback(db.bt());
    }
  }
}

TEST_F(BtreeTreeTest, ThePageSizeOfAFileIsAdoptedAndThenFixed) {
  std::string file = path();
  {
    Db db(file, 4096, BTREE_AUTOVACUUM_FULL);
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(db.bt(), 1));
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(db.bt()));
    // Once page 1 has been written its layout is settled, so another page size is refused, and so
    // is switching auto-vacuum off.
    EXPECT_EQ(TAVREL_READONLY, tavrel3BtreeSetPageSize(db.bt(), 1024, 0));
    EXPECT_EQ(TAVREL_READONLY, tavrel3BtreeSetAutoVacuum(db.bt(), 0));
    EXPECT_EQ(TAVREL_OK, tavrel3BtreeSetAutoVacuum(db.bt(), 2));  // on stays on
  }
  Db db(file, 1024);  // asks for 1024: the file says 4096
  EXPECT_EQ(4096, tavrel3BtreeGetPageSize(db.bt()));
  // The handle above moved to mode 2 after its last commit, so the file still says full; the mode
  // 0 requested by this constructor is ignored.
  EXPECT_EQ(BTREE_AUTOVACUUM_FULL, tavrel3BtreeGetAutoVacuum(db.bt()));
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(db.bt(), 1));
  Pgno root;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(db.bt(), &root, BTREE_INTKEY | BTREE_LEAFDATA));
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(db.bt()));
  // Page 1, the pointer-map page and the new root.
  EXPECT_EQ(3u * 4096, fileBytes(file).size());
  EXPECT_EQ("", db.check({root}));
}

TEST_F(BtreeTreeTest, CursorsOnAnEmptyFileAndTablesAnswerClearly) {
  std::string file = path();
  Db db(file, 1024);
  Btree* bt = db.bt();
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 0));
  Cursor c;
  // A file without a first page has no tree to read, which gets a code of its own rather than an
  // error about damage.
  EXPECT_EQ(TAVREL_EMPTY, tavrel3BtreeCursor(bt, 1, 0, nullptr, c.cur));
  EXPECT_EQ(TAVREL_MISUSE, tavrel3BtreeCursor(bt, 1, 1, nullptr, c.cur));  // no write trans
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
  Pgno root;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &root, BTREE_INTKEY | BTREE_LEAFDATA));
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 1, nullptr, c.cur));
  EXPECT_EQ(0x0D, tavrel3BtreeFlags(c.cur));
  std::uint8_t b[4];
  // The cursor is open but has not been moved to a row yet, so there is no data to read.
  EXPECT_EQ(TAVREL_ABORT, tavrel3BtreeData(c.cur, 0, 1, b));
  // The range [1, 2) adds the single row 1, through another cursor.
  insertRows(bt, root, 1, 2);
  int res;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeMoveto(c.cur, nullptr, 1, 0, &res));
  EXPECT_EQ(TAVREL_CORRUPT, tavrel3BtreeKey(c.cur, 0, 1, b));  // a table has no key bytes
  tavrel3BtreeCloseCursor(c.cur);
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
}

TEST_F(BtreeTreeTest, IncrementalBlobWritesGoInPlaceThroughTheOverflowChain) {
  std::string file = path();
  Db db(file, 1024);
  Btree* bt = db.bt();
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
  Pgno root;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &root, BTREE_INTKEY | BTREE_LEAFDATA));
  auto blob = rowData(7, 0, 50000);
  {
    Cursor w;
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 1, nullptr, w.cur));
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeInsert(w.cur, nullptr, 7, blob.data(), 50000, 0, 0));
  }
  Cursor b;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 1, nullptr, b.cur));
  // Marks the cursor for writes into an existing value; this comes before the seek and the first
  // write.
  tavrel3BtreeCursorSetIncrblob(b.cur);
  int res;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeMoveto(b.cur, nullptr, 7, 0, &res));
  ASSERT_EQ(0, res);
  std::mt19937 rng(3);
  for (int i = 0; i < 200; i++) {
    // Offset at most 48999 and length at most 1000, so a write ends at 49999 or earlier, within
    // the value. The reads of 500 bytes are bounded in the same way.
    std::uint32_t off = rng() % 49000, n = 1 + rng() % 1000;
    std::vector<std::uint8_t> bytes(n, static_cast<std::uint8_t>(i));
    ASSERT_EQ(TAVREL_OK, tavrel3BtreePutData(b.cur, off, n, bytes.data()));
    // The copy in memory takes the same change, so each later read can be compared with it.
    std::copy(bytes.begin(), bytes.end(), blob.begin() + off);
    std::uint32_t roff = rng() % 49000;
    std::vector<std::uint8_t> got(500);
    // Reading elsewhere after each write makes the cursor jump back and forth along the chain of
    // about 49 overflow pages.
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeData(b.cur, roff, 500, got.data()));
    ASSERT_TRUE(std::equal(got.begin(), got.end(), blob.begin() + roff)) << "read at " << roff;
  }
  // 49990 + 11 = 50001, one byte past the end. The full comparison below also shows that the
  // refused write changed nothing.
  EXPECT_EQ(TAVREL_CORRUPT, tavrel3BtreePutData(b.cur, 49990, 11, blob.data()));  // size is fixed
  tavrel3BtreeCloseCursor(b.cur);
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
  Cursor r;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 0));
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 0, nullptr, r.cur));
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeMoveto(r.cur, nullptr, 7, 0, &res));
  EXPECT_EQ(blob, readData(r.cur));
  tavrel3BtreeCloseCursor(r.cur);
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
  EXPECT_EQ("", db.check({root}));
}

// The handler gets the number of calls already made. Counts 0 and 1 ask for another try and count
// 2 gives up, so one blocked attempt makes three calls.
int countingBusy(void* arg, int count) {
  auto* calls = static_cast<int*>(arg);
  (*calls)++;
  return count < 2;  // two retries, then give up
}

TEST_F(BtreeTreeTest, ASecondWriterWaitsThroughTheBusyHandlerThenGivesUp) {
  std::string file = path();
  Db a(file, 1024), b(file, 1024);
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(a.bt(), 1));
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(a.bt()));
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(a.bt(), 1));
  int calls = 0;
  tavrel3BtreeSetBusyHandler(b.bt(), countingBusy, &calls);
  // The mask keeps the primary code, so an extended form of busy is accepted too.
  EXPECT_EQ(TAVREL_BUSY, tavrel3BtreeBeginTrans(b.bt(), 1) & 0xff);
  EXPECT_EQ(3, calls);
  // A writer that gave up must not keep a read transaction, or it would stand in the way of the
  // commit that follows.
  EXPECT_FALSE(tavrel3BtreeIsInReadTrans(b.bt()));
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(a.bt()));
  calls = 0;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(b.bt(), 1));
  // Nothing was held by the other handle, so the handler was not asked.
  EXPECT_EQ(0, calls);
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(b.bt()));
}

TEST_F(BtreeTreeTest, ThePageAfterTheLockBytePageIsAllocatedNext) {
  std::string file = path();
  {
    Db db(file, 512);
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(db.bt(), 1));
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(db.bt()));
  }
  // A sparse file that ends just before the lock-byte page (2^30 / 512 + 1).
  const Pgno lockPage = 0x40000000 / 512 + 1;
  // Extends the file with a hole to exactly 2^30 bytes, which makes 2097152 pages. The next page
  // would be 2097153, the lock-byte page, so the new root has to be 2097154.
  ASSERT_EQ(0, truncate(file.c_str(), static_cast<off_t>(lockPage - 1) * 512));
  Db db(file, 512);
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(db.bt(), 1));
  Pgno root;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(db.bt(), &root, BTREE_INTKEY | BTREE_LEAFDATA));
  EXPECT_EQ(lockPage + 1, root);
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(db.bt()));
  db.close();
  // The apparent size is above a gigabyte, so the file goes right away. The handle was closed
  // first, and the destructor then finds a null one.
  std::remove(file.c_str());
}

// Interior pages chained one above another: 20 levels are walked, 21 are reported corrupt.
TEST_F(BtreeTreeTest, ATreeDeeperThanTwentyLevelsIsCorrupt) {
  // depth counts the interior pages; with the leaf below them the trees have 20 and 21 levels.
  for (int depth : {19, 20}) {
  SCOPED_TRACE(depth + 1);
  std::string file = path();
  {
    Db db(file, 512);
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(db.bt(), 1));
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(db.bt()));
  }
  auto bytes = fileBytes(file);
  // Page 1, the interior pages and the leaf. The added bytes are zero, so fields not set below
  // read as zero.
  bytes.resize(static_cast<std::size_t>(1 + depth + 1) * 512, 0);
  for (int level = 0; level < depth; level++) {  // page 2 + level, interior, one cell
    std::uint8_t* d = bytes.data() + static_cast<std::size_t>(1 + level) * 512;
    // Each page names the next one. For the last interior page this is depth + 2, the leaf.
    Pgno child = static_cast<Pgno>(3 + level);
    d[0] = 0x05;
    put2byte(d + 3, 1);
    put2byte(d + 5, 500);
    // The right-most child and the cell's child are the same page, so First, Last and a seek all
    // go down the same chain whichever side they take.
    put4byte(d + 8, child);
    // The cell pointers start at byte 12 on an interior page because the right-most child takes
    // bytes 8 to 11; on the leaf below they start at 8.
    put2byte(d + 12, 500);
    put4byte(d + 500, child);
    // At most 10 + 19 = 29, so the rowid fits in a single varint byte.
    d[504] = static_cast<std::uint8_t>(10 + level);  // rowid
  }
  std::uint8_t* leaf = bytes.data() + static_cast<std::size_t>(1 + depth) * 512;
  leaf[0] = 0x0D;
  put2byte(leaf + 3, 1);
  put2byte(leaf + 5, 500);
  put2byte(leaf + 8, 500);
  leaf[500] = 1;  // payload length
  leaf[501] = 5;  // rowid
  setFileBytes(file, bytes);
  Db db(file, 512);
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(db.bt(), 0));
  Cursor c;
  // A cursor takes a page number as its root; nothing in the schema tree has to mention it.
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(db.bt(), 2, 0, nullptr, c.cur));
  int empty, res;
  int want = depth + 1 > BTREE_MAX_DEPTH ? TAVREL_CORRUPT : TAVREL_OK;
  EXPECT_EQ(want, tavrel3BtreeFirst(c.cur, &empty));
  EXPECT_EQ(want, tavrel3BtreeLast(c.cur, &empty));
  EXPECT_EQ(want, tavrel3BtreeMoveto(c.cur, nullptr, 5, 0, &res));
  tavrel3BtreeCloseCursor(c.cur);
  tavrel3BtreeCommit(db.bt());
  }
}

// The keys of a table, or {-1} when the table cannot be read.
std::vector<std::int64_t> tableKeys(Btree* bt, Pgno root) {
  std::vector<std::int64_t> keys;
  // -1 cannot be mistaken for a result, since the tables read this way hold only rowids from 0
  // upwards.
  if (tavrel3BtreeBeginTrans(bt, 0) != TAVREL_OK) return {-1};
  {
    Cursor r;
    if (tavrel3BtreeCursor(bt, root, 0, nullptr, r.cur) != TAVREL_OK) return {-1};
    int empty = 0, done = 0;
    if (tavrel3BtreeFirst(r.cur, &empty) != TAVREL_OK) return {-1};
    done = empty;
    while (!done) {
      std::int64_t key;
      tavrel3BtreeKeySize(r.cur, &key);
      auto data = readData(r.cur);
      // A wrong row spoils the whole answer, so comparing two key lists also compares the
      // contents.
      if (data != rowData(key, 0, static_cast<int>(key % 13 == 0 ? 3000 : 150))) return {-1};
      keys.push_back(key);
      if (tavrel3BtreeNext(r.cur, &done) != TAVREL_OK) return {-1};
    }
  }
  tavrel3BtreeCommit(bt);
  return keys;
}

// One transaction that splits and merges many pages: 300 rows added (every 13th spilling onto
// overflow pages), rows 0..59 deleted.
int bigTransaction(Btree* bt, Pgno root) {
  // Returns codes instead of asserting, because the fault test runs it where failures are
  // expected.
  int rc = tavrel3BtreeBeginTrans(bt, 1);
  if (rc != TAVREL_OK) return rc;
  {
    Cursor w;
    // The loops test rc before each step, so the first failure, here or later, skips everything up
    // to the rollback. The block closes the cursor before either ending.
    rc = tavrel3BtreeCursor(bt, root, 1, nullptr, w.cur);
    for (std::int64_t k = 1000; k < 1300 && rc == TAVREL_OK; k++) {
      auto d = rowData(k, 0, static_cast<int>(k % 13 == 0 ? 3000 : 150));
      rc = tavrel3BtreeInsert(w.cur, nullptr, k, d.data(), static_cast<int>(d.size()), 0, 0);
    }
    for (std::int64_t k = 0; k < 60 && rc == TAVREL_OK; k++) {
      int res;
      rc = tavrel3BtreeMoveto(w.cur, nullptr, k, 0, &res);
      if (rc == TAVREL_OK && res == 0) rc = tavrel3BtreeDelete(w.cur);
    }
  }
  if (rc == TAVREL_OK) rc = tavrel3BtreeCommit(bt);
  if (rc != TAVREL_OK) (void)tavrel3BtreeRollback(bt);  // the first error is the answer
  return rc;
}

TEST_F(BtreeTreeTest, FaultsAndCrashesInTheMiddleOfBalancingLeaveOneOfTheTwoStates) {
  std::string file = path();
  Pgno root;
  std::vector<std::int64_t> before, after;
  std::vector<std::uint8_t> pristine;
  for (int autoVacuum : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "auto-vacuum " << autoVacuum);
    std::remove(file.c_str());
    {
      Db db(file, 1024, autoVacuum);
      Btree* bt = db.bt();
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &root, BTREE_INTKEY | BTREE_LEAFDATA));
      Cursor w;
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 1, nullptr, w.cur));
      for (std::int64_t k = 0; k < 100; k++) {
        auto d = rowData(k, 0, static_cast<int>(k % 13 == 0 ? 3000 : 150));
        ASSERT_EQ(TAVREL_OK, tavrel3BtreeInsert(w.cur, nullptr, k, d.data(), static_cast<int>(d.size()), 0, 0));
      }
      tavrel3BtreeCloseCursor(w.cur);
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
      before = tableKeys(bt, root);
    }
    pristine = fileBytes(file);
    {
      Db db(file);
      // The same transaction on the plain VFS gives the second permitted state: 100 + 300 - 60 =
      // 340 rows.
      ASSERT_EQ(TAVREL_OK, bigTransaction(db.bt(), root));
      after = tableKeys(db.bt(), root);
      ASSERT_EQ(300u + 40u, after.size());
    }
    const FaultMode modes[] = {FaultMode::Crash, FaultMode::IoError, FaultMode::DiskFull};
    for (FaultMode mode : modes) {
      bool finished = false;
      int n = 0;
      // The fault moves one call further on each run until a run ends without it firing, which
      // means that every call of the transaction has had its turn.
      for (; n < 5000 && !finished; n++) {
        SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(mode) << " fault at " << n);
        // Also removes the journal of the previous run, so each run starts from the same files.
        setFileBytes(file, pristine);
        int rc;
        bool fired;
        {
          // Odd crash points also ask for torn writes. The fault VFS is declared outside the block
          // of the Db, so it outlives the handle that uses it.
          FaultVfs vfs({.failAt = n, .mode = mode, .torn = mode == FaultMode::Crash && n % 2 == 1,
                        .seed = static_cast<unsigned>(n)});
          {
            Db db(file, 1024, 0, vfs.vfs());
            // The open may be what the fault hits; the handle is then null and the run counts as
            // failed.
            rc = db.bt() ? bigTransaction(db.bt(), root) : TAVREL_CANTOPEN;
          }
          fired = vfs.fired();
        }
        // Opened through the ordinary VFS, as a process starting after the fault would do;
        // whatever journal was left is dealt with when the first transaction reads the file.
        Db check(file);
        auto keys = tableKeys(check.bt(), root);
        ASSERT_TRUE(keys == before || keys == after) << "rc " << rc << ", " << keys.size() << " keys";
        // Outside crash mode, success promises the new rows. After an error either state may be
        // found.
        if (rc == TAVREL_OK && mode != FaultMode::Crash) ASSERT_EQ(after, keys);
        ASSERT_EQ("", check.check({root}));
        if (!fired) finished = true;
      }
      ASSERT_TRUE(finished) << "more than 5000 calls";
      // n is also advanced after the final run, so it equals the number of runs.
      EXPECT_GT(n, 50);  // the transaction makes many calls: each had its fault
    }
  }
}

TEST_F(BtreeTreeTest, AConnectionEntersItsSharedFilesInAddressOrder) {
  // An otherwise empty connection: here it only gathers the handles into one list. It is declared
  // before them and outlives them.
  Connection conn = {};
  tavrel3BtreeEnableSharedCache(1);
  Btree* handles[3];
  for (int i = 0; i < 3; i++) {
    std::string file = path(i == 0 ? "x.db" : i == 1 ? "y.db" : "z.db");
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeFactory(&conn, tavrel3_vfs_find(nullptr), file.c_str(), 0,
                                             100, TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE | TAVREL_OPEN_MAIN_DB,
                                             &handles[i]));
  }
  tavrel3BtreeEnableSharedCache(0);
  EXPECT_NE(0, conn.flags & TAVREL_SharedCache);
  // The handles are linked by the address of their shared part, not in opening order, so the head
  // has to be looked for.
  Btree* head = handles[0];
  while (head->prev != nullptr) head = head->prev;
  int n = 0;
  for (Btree* h = head; h != nullptr; h = h->next, n++) {
    // One fixed order of locking keeps two connections that enter the same files from each waiting
    // for the other.
    if (h->next != nullptr) EXPECT_LT(h->shared, h->next->shared);
  }
  EXPECT_EQ(3, n);
  tavrel3BtreeEnterAll(&conn);
  for (Btree* h : handles) EXPECT_TRUE(h->locked);
  // Entering counts. LeaveAll takes one level off each handle, so the middle one stays locked
  // until its own leave.
  tavrel3BtreeEnter(handles[1]);  // nested: still held after one leave
  tavrel3BtreeLeaveAll(&conn);
  EXPECT_TRUE(handles[1]->locked);
  EXPECT_FALSE(handles[0]->locked);
  tavrel3BtreeLeave(handles[1]);
  EXPECT_FALSE(handles[1]->locked);
  for (Btree* h : handles) tavrel3BtreeClose(h);
}

TEST_F(BtreeTreeTest, TrippedCursorsAnswerTheStoredErrorForGood) {
  std::string file = path();
  Db db(file, 1024);
  Btree* bt = db.bt();
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
  Pgno root;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &root, BTREE_INTKEY | BTREE_LEAFDATA));
  insertRows(bt, root, 0, 50);
  Cursor c;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 1, nullptr, c.cur));
  int empty, done, res;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeFirst(c.cur, &empty));
  // Stores the code in the open cursors; from here on they answer it instead of touching the tree.
  tavrel3BtreeTripAllCursors(bt, TAVREL_ABORT);
  EXPECT_EQ(CURSOR_FAULT, tavrel3BtreeCursorState(c.cur));
  EXPECT_EQ(TAVREL_ABORT, tavrel3BtreeNext(c.cur, &done));
  // First and Moveto normally give a cursor a new position, but they must not clear the stored
  // error either. Only closing is left for such a cursor.
  EXPECT_EQ(TAVREL_ABORT, tavrel3BtreeFirst(c.cur, &empty));
  EXPECT_EQ(TAVREL_ABORT, tavrel3BtreeMoveto(c.cur, nullptr, 3, 0, &res));
  std::uint8_t v[4] = {};
  EXPECT_EQ(TAVREL_ABORT, tavrel3BtreeInsert(c.cur, nullptr, 99, v, 4, 0, 0));
  EXPECT_EQ(TAVREL_ABORT, tavrel3BtreeDelete(c.cur));
  tavrel3BtreeCloseCursor(c.cur);
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
  // The refused insert and delete changed nothing, and the transaction itself could still commit.
  EXPECT_EQ(50u, tableKeys(bt, root).size());
}

// The entry count walks pages, not entries: a table counts its leaf cells only, an index every
// cell (interior ones hold entries too); page 1 as a root (no cells, one child) counts too.
TEST_F(BtreeTreeTest, CountAnswersTheEntriesOfDeepTablesAndIndexes) {
  struct Case {
    const char* name;
    int flags;  // 0: the schema tree on page 1
    int rows;
  };
  const Case cases[] = {
      {"empty table", BTREE_INTKEY | BTREE_LEAFDATA, 0},
      {"one-page table", BTREE_INTKEY | BTREE_LEAFDATA, 3},
      {"deep table", BTREE_INTKEY | BTREE_LEAFDATA, 700},
      {"empty index", BTREE_ZERODATA, 0},
      {"deep index", BTREE_ZERODATA, 900},
      {"page 1", 0, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = path();
    Db db(file, 512);
    Btree* bt = db.bt();
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
    Pgno root = 1;
    // With flags 0 no tree is created and the rows go into the existing one on page 1.
    if (c.flags != 0) ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &root, c.flags));
    Cursor w;
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 1, nullptr, w.cur));
    for (int i = 0; i < c.rows; i++) {
      auto d = rowData(i, 1, 20 + i % 70);
      // Page 1 has flags 0 and so takes the table branch, with i as the rowid.
      if (c.flags == BTREE_ZERODATA) {
        ASSERT_EQ(TAVREL_OK, tavrel3BtreeInsert(w.cur, d.data(), static_cast<std::int64_t>(d.size()), nullptr, 0, 0, 0));
      } else {
        ASSERT_EQ(TAVREL_OK, tavrel3BtreeInsert(w.cur, nullptr, i, d.data(), static_cast<int>(d.size()), 0, 0));
      }
    }
    std::int64_t walked = 0;
    int empty = 0, done = 0;
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeFirst(w.cur, &empty));
    // After First the cursor is on the leftmost leaf, so a depth of 1 or more means at least one
    // page above it.
    if (c.rows > 300) EXPECT_GE(w.cur->depth, 1);  // the tree has interior pages
    for (done = empty; !done; walked++) ASSERT_EQ(TAVREL_OK, tavrel3BtreeNext(w.cur, &done));
    EXPECT_EQ(c.rows, walked);
    // Starts at -1 so that an answer of 0 for the empty trees is known to come from the call.
    std::int64_t n = -1;
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCount(w.cur, &n));
    EXPECT_EQ(c.rows, n);
    // Counting walks the tree with this same cursor, so its old position is gone afterwards.
    EXPECT_EQ(CURSOR_INVALID, tavrel3BtreeCursorState(w.cur));
    // The cursor moves normally afterwards.
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeFirst(w.cur, &empty));
    EXPECT_EQ(c.rows == 0, empty != 0);
    tavrel3BtreeCloseCursor(w.cur);
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
  }
}

// Clearing a cursor forgets its position (the next step finds nothing until it is moved again),
// but a tripped cursor keeps answering its error.
TEST_F(BtreeTreeTest, ClearedCursorsLoseTheirPositionButNotAFault) {
  std::string file = path();
  Db db(file, 1024);
  Btree* bt = db.bt();
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
  Pgno root;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &root, BTREE_INTKEY | BTREE_LEAFDATA));
  insertRows(bt, root, 0, 40);
  Cursor c;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 1, nullptr, c.cur));
  int empty, done, res;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeMoveto(c.cur, nullptr, 7, 0, &res));
  ASSERT_EQ(0, res);
  tavrel3BtreeClearCursor(c.cur);
  EXPECT_EQ(CURSOR_INVALID, tavrel3BtreeCursorState(c.cur));
  EXPECT_TRUE(tavrel3BtreeEof(c.cur));
  // Not an error: a cursor without a position reports the end of the scan.
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeNext(c.cur, &done));
  EXPECT_EQ(1, done);
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeFirst(c.cur, &empty));
  std::int64_t key = -1;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeKeySize(c.cur, &key));
  EXPECT_EQ(0, key);
  // The same clear as before, now on a cursor that has a stored error.
  tavrel3BtreeTripAllCursors(bt, TAVREL_ABORT);
  tavrel3BtreeClearCursor(c.cur);
  EXPECT_EQ(CURSOR_FAULT, tavrel3BtreeCursorState(c.cur));
  EXPECT_EQ(TAVREL_ABORT, tavrel3BtreeFirst(c.cur, &empty));
  std::int64_t n = 0;
  EXPECT_EQ(TAVREL_ABORT, tavrel3BtreeCount(c.cur, &n));
  tavrel3BtreeCloseCursor(c.cur);
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
}

// The report of the integrity check names each problem on its own line up to the allowance;
// a report that would pass 20000 bytes is dropped whole and counts as one more error.
TEST_F(BtreeTreeTest, IntegrityReportsStopAtTheAllowanceOrAreDroppedWhenTooLong) {
  std::string file = path();
  Db db(file, 512);
  Btree* bt = db.bt();
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
  Pgno root;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &root, BTREE_INTKEY | BTREE_LEAFDATA));
  insertRows(bt, root, 0, 1500);  // far more than 1000 pages, none reachable from page 1
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
  // The table's own root is left out on purpose, so each of its pages counts as unused and
  // supplies one finding.
  Pgno roots[] = {1};
  int errors = 0;
  char* msg = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeIntegrityCheck(bt, roots, 1, 3, &errors, &msg));
  EXPECT_EQ(3, errors);
  ASSERT_NE(nullptr, msg);
  // Three findings for an allowance of three, joined by line breaks with none after the last.
  EXPECT_STREQ("Page 2 is never used\nPage 3 is never used\nPage 4 is never used", msg);
  tavrel3Free(msg);
  msg = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeIntegrityCheck(bt, roots, 1, 1000000, &errors, &msg));
  // A line takes about 23 bytes, so a thousand unused pages already pass the limit. The number of
  // errors remains available without the text.
  EXPECT_EQ(nullptr, msg);
  EXPECT_GT(errors, 1000);
  tavrel3Free(msg);
}

// Damages each byte region of a small database in turn: every operation answers a code (or
// the integrity check reports it), never crashes.
class BtreeDamageTest : public BtreeTreeTest, public testing::WithParamInterface<int> {};

TEST_P(BtreeDamageTest, DamagedFilesNeverCrash) {
  const int autoVacuum = GetParam();
  std::string file = path();
  Pgno tableRoot, indexRoot;
  std::vector<std::uint8_t> pristine;
  {
    Db db(file, 512, autoVacuum);
    Btree* bt = db.bt();
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &tableRoot, BTREE_INTKEY | BTREE_LEAFDATA));
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &indexRoot, BTREE_ZERODATA));
    Cursor t, x;
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, tableRoot, 1, nullptr, t.cur));
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, indexRoot, 1, nullptr, x.cur));
    // Every seventh row and every fifth key is larger than a 512-byte page, so both trees have
    // overflow chains to damage.
    for (int i = 0; i < 60; i++) {
      auto d = rowData(i, 0, i % 7 == 0 ? 1500 : 30);
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeInsert(t.cur, nullptr, i, d.data(), static_cast<int>(d.size()), 0, 0));
      auto k = rowData(i, 1, i % 5 == 0 ? 600 : 20);
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeInsert(x.cur, k.data(), static_cast<std::int64_t>(k.size()), nullptr, 0, 0, 0));
    }
    for (int i = 0; i < 60; i += 3) {
      int res;
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeMoveto(t.cur, nullptr, i, 0, &res));
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeDelete(t.cur));
    }
    for (int i = 30; i < 50; i++) {  // frees whole pages: the file gets a free list
      int res;
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeMoveto(t.cur, nullptr, i, 0, &res));
      // The multiples of 3 are already gone, so a seek may land on a neighbour, which must stay.
      if (res == 0) ASSERT_EQ(TAVREL_OK, tavrel3BtreeDelete(t.cur));
    }
    tavrel3BtreeCloseCursor(t.cur);
    tavrel3BtreeCloseCursor(x.cur);
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
    // The undamaged file has to be sound, or nothing seen later could be put down to the damage.
    ASSERT_EQ("", db.check({tableRoot, indexRoot}));
  }
  pristine = fileBytes(file);
  std::mt19937 rng(99);
  std::size_t pages = pristine.size() / 512;
  // Systematic damage first: every header byte and cell pointer of every page (and page 1's
  // file header) set to a few values in turn; then random multi-byte damage anywhere.
  std::vector<std::pair<std::size_t, std::uint8_t>> plan;
  for (std::size_t page = 0; page < pages; page++) {
    std::size_t hdr = page == 0 ? 100 : 0;
    std::size_t limit = page == 0 ? 140 : 32;
    // Page 1 starts at byte 16, behind the format text, and goes on to 140 to take in the file
    // header, its own page header and the first cell pointers.
    for (std::size_t off = page == 0 ? 16 : 0; off < limit; off++) {
      for (std::uint8_t v : {0x00, 0x01, 0xff, 0x7f}) plan.push_back({page * 512 + off, v});
    }
    (void)hdr;
  }
  // Every overflow pointer of every cell, and every entry of the free-list trunks.
  {
    // A bare stand-alone object with just the sizes and the limits derived from them, which is
    // what the two parsing calls below are given to work with.
    BtreeShared shared = {};
    shared.pageSize = 512;
    shared.usableSize = 512;
    btreeComputeLimits(&shared);
    int overflowPointers = 0, freeEntries = 0;
    for (std::size_t page = 0; page < pages; page++) {
      BtreePage pg = {};
      pg.shared = &shared;
      pg.data = pristine.data() + page * 512;
      pg.pgno = static_cast<Pgno>(page + 1);
      pg.headerOffset = page == 0 ? 100 : 0;
      // Overflow and free pages do not normally parse as tree pages and are passed over.
      if (tavrel3BtreeInitPage(&pg) != TAVREL_OK) continue;
      for (int i = 0; i < pg.cellCount; i++) {
        CellInfo info;
        if (btreeParseCell(&pg, i, &info) != TAVREL_OK || info.overflow == 0) continue;
        // Page start plus the cell's place in the page plus the pointer's place in the cell: page
        // index 2, a cell at 300 and a pointer at 60 give 1024 + 300 + 60 = 1384.
        std::size_t at = page * 512 + static_cast<std::size_t>(info.cell - pg.data) + info.overflow;
        for (int b = 0; b < 4; b++) {
          for (std::uint8_t v : {0x00, 0xff, 0x01}) plan.push_back({at + b, v});
        }
        overflowPointers++;
      }
    }
    for (Pgno trunk = get4byte(pristine.data() + 32); trunk != 0 && trunk <= pages;
         trunk = get4byte(pristine.data() + (trunk - 1) * 512)) {
      std::size_t base = (trunk - 1) * 512;
      std::uint32_t leaves = get4byte(pristine.data() + base + 4);
      // Takes the link to the next trunk, the leaf count and the leaves, 4 bytes each. The bound
      // of 126 keeps the last offset at 125 * 4 + 3 = 503, within the page.
      for (std::uint32_t i = 0; i < 2 + leaves && i < 126; i++) {
        for (int b = 0; b < 4; b++) {
          for (std::uint8_t v : {0x00, 0xff, 0x01}) plan.push_back({base + 4 * i + b, v});
        }
        freeEntries++;
      }
    }
    // Were either list nearly empty, the targeted damage would not have been planned at all.
    ASSERT_GT(overflowPointers, 5);
    ASSERT_GT(freeEntries, 2);
  }
  for (int trial = 0; trial < 600; trial++) {
    std::size_t at = rng() % pristine.size();
    plan.push_back({at, static_cast<std::uint8_t>(rng())});
  }
  for (std::size_t trial = 0; trial < plan.size(); trial++) {
    // Each trial damages its own copy. Apart from the open in the constructor no result is
    // asserted: an error code is as good as success, and what counts is getting through.
    auto damaged = pristine;
    damaged[plan[trial].first] = plan[trial].second;
    // The last 600 entries are the random ones, a number that has to match the loop above. Each
    // gets two more random bytes, so up to three places are damaged at once.
    if (trial >= plan.size() - 600) {
      for (int h = 0; h < 2; h++) damaged[rng() % damaged.size()] = static_cast<std::uint8_t>(rng());
    }
    SCOPED_TRACE(testing::Message() << "byte " << plan[trial].first << " = " << int(plan[trial].second));
    setFileBytes(file, damaged);
    Db db(file, 512);
    Btree* bt = db.bt();
    (void)db.check({tableRoot, indexRoot});
    // Damage in the file header often ends the trial here; the check above has already read the
    // file.
    if (tavrel3BtreeBeginTrans(bt, 1) != TAVREL_OK) continue;
    for (Pgno root : {tableRoot, indexRoot}) {
      Cursor c;
      if (tavrel3BtreeCursor(bt, root, 1, nullptr, c.cur) != TAVREL_OK) continue;
      int empty = 0, done = 0, steps = 0;
      if (tavrel3BtreeFirst(c.cur, &empty) != TAVREL_OK) continue;
      done = empty;
      // Damaged links can form a ring, so the scan is cut off after 1000 steps.
      while (!done && steps++ < 1000) {
        std::uint32_t size = 0;
        std::int64_t ksize = 0;
        tavrel3BtreeKeySize(c.cur, &ksize);
        tavrel3BtreeDataSize(c.cur, &size);
        // A damaged length can claim an enormous size, so the buffer is capped. The extra byte
        // keeps its pointer valid when the size is 0.
        std::vector<std::uint8_t> buf(std::min<std::uint32_t>(size, 100000) + 1);
        (void)tavrel3BtreeData(c.cur, 0, std::min<std::uint32_t>(size, 100000), buf.data());
        if (tavrel3BtreeNext(c.cur, &done) != TAVREL_OK) break;
      }
      for (int i = 0; i < 20; i++) {
        if (root == tableRoot) {
          // Rows of 0 to 1843 bytes, mixed with deletes of low rowids, make the tree split and
          // merge around the damage. The first error ends the work on this tree.
          auto d = rowData(i, 5, i * 97);
          if (tavrel3BtreeInsert(c.cur, nullptr, 1000 + i, d.data(), static_cast<int>(d.size()), 0, 0) != TAVREL_OK) break;
          int res;
          if (tavrel3BtreeMoveto(c.cur, nullptr, i * 2, 0, &res) != TAVREL_OK) break;
          if (res == 0 && tavrel3BtreeDelete(c.cur) != TAVREL_OK) break;
        } else {
          auto k = rowData(i, 9, 10 + i * 40);
          if (tavrel3BtreeInsert(c.cur, k.data(), static_cast<std::int64_t>(k.size()), nullptr, 0, 0, 0) != TAVREL_OK) break;
        }
      }
    }
    (void)tavrel3BtreeRollback(bt);
  }
}

// Plain files, and incremental-vacuum files (free list and pointer map both present).
INSTANTIATE_TEST_SUITE_P(AutoVacuum, BtreeDamageTest, testing::Values(0, 2));

}  // namespace

// The short row read of a scan answers exactly what the full payload fetch answers, or nothing:
// rows of every payload-size class, rowids whose varints take one to nine bytes, pages with
// reserved bytes, a cursor whose position was saved, and an index cursor.
TEST_F(BtreeTreeTest, TheShortRowReadAgreesWithThePayloadFetchOrDeclines) {
  for (int reserve : {0, 40}) {
    SCOPED_TRACE(testing::Message() << "reserve " << reserve);
    std::string file = path();
    Db db(file, 1024, 0, nullptr, reserve);
    Btree* bt = db.bt();
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
    Pgno root, indexRoot;
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &root, BTREE_INTKEY | BTREE_LEAFDATA));
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &indexRoot, BTREE_ZERODATA));
    // Chosen around the points where a varint grows by a byte, with -1 taking the full nine.
    const std::int64_t keys[] = {-1, 0, 1, 127, 128, 16383, 16384, 1LL << 40, INT64_MAX};
    const int sizes[] = {0, 1, 30, 127, 128, 500, 3000};
    {
      Cursor w;
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 1, nullptr, w.cur));
      // Counts the pairings and shifts each rowid: -1 with 0 to 6 gives -1 to 5, and 0 with 7 to
      // 13 gives 7 to 13, so none collide. From INT64_MAX it is subtracted, because adding would
      // overflow.
      int n = 0;
      for (std::int64_t k : keys) {
        for (int s : sizes) {
          auto d = rowData(k, s, s);
          // Each size gets its own rowid near k, so every pairing is stored.
          std::int64_t key = k == INT64_MAX ? k - n : k + n;
          ASSERT_EQ(TAVREL_OK, tavrel3BtreeInsert(w.cur, nullptr, key, d.data(), s, 0, 0));
          n++;
        }
      }
    }
    Cursor c;
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 0, nullptr, c.cur));
    int empty = 1;
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeFirst(c.cur, &empty));
    ASSERT_EQ(0, empty);
    int rows = 0, shortReads = 0;
    for (int done = 0; !done;) {
      rows++;
      std::uint32_t size = 0;
      const std::uint8_t* row = tavrel3BtreeRowOnPage(c.cur, &size);
      std::int64_t full = 0;
      const void* bytes = nullptr;
      int available = 0;
      // The general way to reach the payload serves as the reference for the short one.
      ASSERT_EQ(TAVREL_OK, tavrel3BtreePayloadFetch(c.cur, 0, &full, &bytes, &available));
      if (row == nullptr) {
        // Declining is allowed only for payloads of 128 bytes or more, whose length no longer fits
        // in one varint byte.
        EXPECT_GE(full, 128) << "row " << rows;
      } else {
        shortReads++;
        EXPECT_EQ(full, size);
        // The same address, not just equal bytes: both calls point into the page and copy nothing.
        EXPECT_EQ(bytes, row);
        EXPECT_EQ(static_cast<int>(size), available);
      }
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeNext(c.cur, &done));
    }
    // Nine rowids with seven sizes each. Four of the sizes lie below 128, hence 9 * 4 = 36 short
    // reads.
    EXPECT_EQ(63, rows);
    EXPECT_EQ(36, shortReads);  // sizes 0, 1, 30 and 127 of every rowid
    // A saved position, and a cursor on an index, take the long way.
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeFirst(c.cur, &empty));
    Cursor w;
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 1, nullptr, w.cur));
    auto d = rowData(5, 0, 20);
    // Inserting through another cursor into the same table makes the first one save its position
    // and let go of its page, so there is no row on a page to point to.
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeInsert(w.cur, nullptr, 5, d.data(), 20, 0, 0));
    std::uint32_t size = 0;
    EXPECT_EQ(nullptr, tavrel3BtreeRowOnPage(c.cur, &size));
    Cursor ic;
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, indexRoot, 1, nullptr, ic.cur));
    std::uint8_t key[] = {1, 2, 3};
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeInsert(ic.cur, key, 3, nullptr, 0, 0, 0));
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeFirst(ic.cur, &empty));
    EXPECT_EQ(nullptr, tavrel3BtreeRowOnPage(ic.cur, &size));
    tavrel3BtreeCloseCursor(w.cur);
    tavrel3BtreeCloseCursor(ic.cur);
    tavrel3BtreeCloseCursor(c.cur);
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
    EXPECT_EQ("", db.check({root, indexRoot}));
  }
}

// A search from a positioned cursor may start on its leaf instead of the root. Whatever the
// cursor stood on before, the search must land where a fresh cursor's descent lands: the same
// comparison result, the same entry, and the same neighbours after it. Table and index trees of
// several levels with gaps between the keys; targets in order (the leaf starts), at the leaf
// edges, in the gaps, beyond both ends and at random.
TEST_F(BtreeTreeTest, SearchesFromTheCurrentLeafLandWhereADescentLands) {
  std::string file = path();
  Db db(file, 512);
  Btree* bt = db.bt();
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
  Pgno table, index;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &table, BTREE_INTKEY | BTREE_LEAFDATA));
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &index, BTREE_ZERODATA));
  // Six digits with leading zeros make the byte order of the keys equal to the order of the
  // numbers. Seven characters and the terminator fit in the buffer.
  auto indexKey = [](std::int64_t k) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "k%06lld", static_cast<long long>(k));
    return std::string(buf);
  };
  {
    Cursor t, i;
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, table, 1, nullptr, t.cur));
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, index, 1, nullptr, i.cur));
    // Keys 10, 13, 16 and so on up to 5998. Two of three numbers in between are gaps, and targets
    // below 10 or above 5998 lie outside the tree.
    for (std::int64_t k = 10; k <= 6000; k += 3) {
      auto d = rowData(k, 0, static_cast<int>(k % 7 * 10));
      ASSERT_EQ(TAVREL_OK,
                tavrel3BtreeInsert(t.cur, nullptr, k, d.data(), static_cast<int>(d.size()), 0, 0));
      std::string key = indexKey(k);
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeInsert(i.cur, key.data(), static_cast<int>(key.size()),
                                              nullptr, 0, 0, 0));
    }
  }
  std::vector<std::int64_t> targets;
  for (std::int64_t k = 0; k <= 6010; k++) targets.push_back(k);     // in order, gaps included
  for (std::int64_t k = 6010; k >= 0; k -= 2) targets.push_back(k);  // backwards
  std::mt19937 rng(5);
  for (int n = 0; n < 3000; n++) targets.push_back(static_cast<std::int64_t>(rng() % 6020));
  // Where a search leaves a cursor: result, entry, and the entry after it.
  struct Landing {
    int res = 0;  // sign of the comparison
    std::vector<std::uint8_t> at, next;
    // Compares all three members, so a single assertion covers result, entry and follower.
    bool operator==(const Landing&) const = default;
  };
  // Does one search and records where it ended; next is left empty for the caller, who has to move
  // the cursor to learn it.
  auto landing = [&](BtreeCursor* c, bool isTable, std::int64_t k, int biasRight) {
    Landing l;
    std::string key = indexKey(k);
    int res = 0;
    if (isTable) {
      EXPECT_EQ(TAVREL_OK, tavrel3BtreeMoveto(c, nullptr, k, biasRight, &res));
    } else {
      EXPECT_EQ(TAVREL_OK, tavrel3BtreeMoveto(c, key.data(), static_cast<std::int64_t>(key.size()),
                                              biasRight, &res));
    }
    l.res = (res > 0) - (res < 0);  // only the sign is the answer
    auto where = [&] {
      if (!isTable) return readKey(c);
      std::int64_t rowid = 0;
      EXPECT_EQ(TAVREL_OK, tavrel3BtreeKeySize(c, &rowid));
      // The rowid's eight raw bytes, so that tables and indexes can share one type. They are
      // compared for equality only, so their order does not matter.
      return std::vector<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&rowid),
                                       reinterpret_cast<std::uint8_t*>(&rowid) + 8);
    };
    l.at = where();
    return l;
  };
  for (bool isTable : {true, false}) {
    SCOPED_TRACE(isTable ? "table" : "index");
    Pgno root = isTable ? table : index;
    // Kept open over all targets, so every search after the first starts from where the previous
    // one left it.
    Cursor walker;
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 0, nullptr, walker.cur));
    for (std::size_t n = 0; n < targets.size(); n++) {
      std::int64_t k = targets[n];
      // Every fifth search sets the bias. Both cursors get the same value, and it must not make
      // their landings differ.
      int biasRight = static_cast<int>(n % 5 == 0);
      Landing got = landing(walker.cur, isTable, k, biasRight);
      // A new cursor has no position to start from, so it has to come down from the root.
      Cursor fresh;
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 0, nullptr, fresh.cur));
      Landing want = landing(fresh.cur, isTable, k, biasRight);
      int done = 0;
      // The neighbour after the landing: a Next from both cursors (the walker goes on from
      // there, so its next search starts one entry further on).
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeNext(walker.cur, &done));
      // For tables next stays empty on both sides; their followers are compared by rowid further
      // down.
      if (!done) got.next = isTable ? std::vector<std::uint8_t>{} : readKey(walker.cur);
      ASSERT_EQ(TAVREL_OK, tavrel3BtreeNext(fresh.cur, &done));
      if (!done) want.next = isTable ? std::vector<std::uint8_t>{} : readKey(fresh.cur);
      auto text = [](const std::vector<std::uint8_t>& v) {
        return std::string(v.begin(), v.end());
      };
      ASSERT_TRUE(got == want) << "target " << k << " (search " << n << "): got " << got.res << " "
                               << text(got.at) << " " << text(got.next) << ", want " << want.res
                               << " " << text(want.at) << " " << text(want.next);
      // Past the last entry there is no follower to compare, so both cursors must agree that they
      // have reached the end.
      ASSERT_EQ(tavrel3BtreeEof(walker.cur), tavrel3BtreeEof(fresh.cur)) << "target " << k;
      if (isTable && !tavrel3BtreeEof(walker.cur)) {
        std::int64_t a = 0, b = 0;
        tavrel3BtreeKeySize(walker.cur, &a);
        tavrel3BtreeKeySize(fresh.cur, &b);
        ASSERT_EQ(b, a) << "target " << k;
      }
    }
  }
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
  EXPECT_EQ("", db.check({table, index}));
}

// A restore leaves a skip that describes where the cursor went; a search that keeps the cursor
// where it stands (on the wanted row, or on the leaf) is a new position, after which Next moves
// on. A stale skip made Next stay put and repeat the row.
TEST_F(BtreeTreeTest, ASearchAfterARestoreForgetsTheRestoresSkip) {
  std::string file = path();
  Db db(file, 512);
  Btree* bt = db.bt();
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
  Pgno root;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &root, BTREE_INTKEY | BTREE_LEAFDATA));
  insertRows(bt, root, 1, 400);
  const struct {
    const char* what;
    std::int64_t seek;  // after the restore, which leaves the reader on 201
    std::int64_t next;  // where Next must go from there
  } cases[] = {
      {"the row the cursor stands on", 201, 202},
      {"another row of its leaf", 203, 204},
      {"a row of another leaf", 300, 301},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Cursor reader, writer;
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 0, nullptr, reader.cur));
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 1, nullptr, writer.cur));
    int res = 0;
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeMoveto(reader.cur, nullptr, 200, 0, &res));
    // Reader and writer stand on the same row, so the delete takes the row from under the reader
    // and forces it to save its position.
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeMoveto(writer.cur, nullptr, 200, 0, &res));
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeDelete(writer.cur));
    int moved = 0;
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeRestoreCursorPosition(reader.cur, &moved));
    std::int64_t key = 0;
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeKeySize(reader.cur, &key));
    // Row 200 is gone and the restore settled on its successor. The cases only make sense from
    // this starting point.
    ASSERT_EQ(201, key);
    // In the first case the cursor already stands on the wanted row, so the search has nowhere to
    // go and still has to count as a new position.
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeMoveto(reader.cur, nullptr, c.seek, 0, &res));
    ASSERT_EQ(0, res);
    int done = 0;
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeNext(reader.cur, &done));
    ASSERT_EQ(0, done);
    ASSERT_EQ(TAVREL_OK, tavrel3BtreeKeySize(reader.cur, &key));
    EXPECT_EQ(c.next, key);
    insertRows(bt, root, 200, 201);  // back as it was for the next case
  }
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
}
