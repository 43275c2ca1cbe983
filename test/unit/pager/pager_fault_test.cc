// Every transaction shape is run with a fault at each counted VFS call in turn; afterwards the
// files are reopened with the real VFS and must hold exactly the old or the new committed state,
// and the new one whenever the transaction reported success.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "os/vfs.h"
#include "pager/pager.h"
#include "pager/pcache.h"
#include "support/fail_malloc.h"
#include "support/fault_vfs.h"
#include "support/pager_fixture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct Files {
  std::string db1, db2;
};

// One transaction shape: runs against vfs and returns the overall result; fills the states the
// files must hold before and after.
struct Shape {
  const char* name;
  PageState old1, new1, old2, new2;  // old2 empty: one file only
  std::function<int(Vfs*, const Files&)> run;
  int journalMode = PAGER_JOURNALMODE_DELETE;  // of the template's earlier transaction too
  bool exclusive = false;
};

int openHeld(Vfs* vfs, const std::string& path, Pager** p, CachedPage** one) {
  *one = nullptr;
  int rc = openTestPager(vfs, path, p);
  if (rc != TAVREL_OK) {
    *p = nullptr;
    return rc;
  }
  tavrel3PagerSetCachesize(*p, 10);  // small: transactions spill pages mid-way
  return tavrel3PagerAcquire(*p, 1, one, 0);
}

void closeHeld(Pager* p, CachedPage* one) {
  if (p == nullptr) return;
  tavrel3PagerUnref(one);
  tavrel3PagerClose(p);
}

// Commit of one file as the B-tree drives it; on any failure the client rolls back.
int commitShape(Vfs* vfs, const std::string& path, const PageState& from, const PageState& to,
                bool rollbackInstead, int journalMode = PAGER_JOURNALMODE_DELETE,
                bool exclusive = false) {
  Pager* p = nullptr;
  CachedPage* one = nullptr;
  int rc = openTestPager(vfs, path, &p);
  if (rc == TAVREL_OK) {
    tavrel3PagerSetCachesize(p, 10);
    tavrel3PagerJournalMode(p, journalMode);
    tavrel3PagerLockingMode(p, exclusive ? PAGER_LOCKINGMODE_EXCLUSIVE : PAGER_LOCKINGMODE_NORMAL);
    rc = tavrel3PagerAcquire(p, 1, &one, 0);
  } else {
    p = nullptr;
  }
  if (rc == TAVREL_OK) rc = tavrel3PagerBegin(p, 0);
  if (rc == TAVREL_OK) rc = writeState(p, from, to);
  if (rc == TAVREL_OK && rollbackInstead) rc = tavrel3PagerRollback(p);
  if (rc == TAVREL_OK && !rollbackInstead) rc = tavrel3PagerCommitPhaseOne(p, nullptr, 0);
  if (rc == TAVREL_OK && !rollbackInstead) rc = tavrel3PagerCommitPhaseTwo(p);
  if (rc != TAVREL_OK && p != nullptr) (void)tavrel3PagerRollback(p);
  closeHeld(p, one);
  return rc;
}

int savepointShape(Vfs* vfs, const std::string& path) {
  Pager* p = nullptr;
  CachedPage* one = nullptr;
  PageState base(12, 1), first = base, later(20, 3), last;
  for (int i = 0; i < 4; i++) first[static_cast<size_t>(i)] = 2;
  last = first;
  last[4] = 4;
  int rc = openHeld(vfs, path, &p, &one);
  if (rc == TAVREL_OK) rc = tavrel3PagerBegin(p, 0);
  if (rc == TAVREL_OK) rc = writeState(p, base, first);
  if (rc == TAVREL_OK) rc = tavrel3PagerOpenSavepoint(p, 1);
  if (rc == TAVREL_OK) rc = writeState(p, first, later);
  if (rc == TAVREL_OK) rc = tavrel3PagerSavepoint(p, SAVEPOINT_ROLLBACK, 0);
  if (rc == TAVREL_OK) rc = writeState(p, first, last);
  if (rc == TAVREL_OK) rc = tavrel3PagerSavepoint(p, SAVEPOINT_RELEASE, 0);
  if (rc == TAVREL_OK) rc = tavrel3PagerCommitPhaseOne(p, nullptr, 0);
  if (rc == TAVREL_OK) rc = tavrel3PagerCommitPhaseTwo(p);
  if (rc != TAVREL_OK && p != nullptr) (void)tavrel3PagerRollback(p);
  closeHeld(p, one);
  return rc;
}

// Two files committed together through a master journal, as the statement layer does it.
int multiFileShape(Vfs* vfs, const Files& f, const PageState& old1, const PageState& new1,
                   const PageState& old2, const PageState& new2) {
  Pager *p1 = nullptr, *p2 = nullptr;
  CachedPage *one1 = nullptr, *one2 = nullptr;
  std::string master = f.db1 + "-mj0ABCDEF1";
  int rc = openHeld(vfs, f.db1, &p1, &one1);
  if (rc == TAVREL_OK) rc = openHeld(vfs, f.db2, &p2, &one2);
  if (rc == TAVREL_OK) rc = tavrel3PagerBegin(p1, 0);
  if (rc == TAVREL_OK) rc = tavrel3PagerBegin(p2, 0);
  if (rc == TAVREL_OK) rc = writeState(p1, old1, new1);
  if (rc == TAVREL_OK) rc = writeState(p2, old2, new2);
  if (rc == TAVREL_OK) {
    VfsFile* m = nullptr;
    rc = tavrel3OsOpenMalloc(vfs, master.c_str(), &m,
                             TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE | TAVREL_OPEN_EXCLUSIVE |
                                 TAVREL_OPEN_MASTER_JOURNAL,
                             nullptr);
    std::string names = std::string(tavrel3PagerJournalname(p1)) + '\0' +
                        tavrel3PagerJournalname(p2) + '\0';
    if (rc == TAVREL_OK) rc = tavrel3OsWrite(m, names.data(), static_cast<int>(names.size()), 0);
    if (rc == TAVREL_OK) rc = tavrel3OsSync(m, TAVREL_SYNC_NORMAL);
    int rc2 = tavrel3OsCloseFree(m);
    if (rc == TAVREL_OK) rc = rc2;
  }
  if (rc == TAVREL_OK) rc = tavrel3PagerCommitPhaseOne(p1, master.c_str(), 0);
  if (rc == TAVREL_OK) rc = tavrel3PagerCommitPhaseOne(p2, master.c_str(), 0);
  if (rc == TAVREL_OK) rc = tavrel3OsDelete(vfs, master.c_str(), 1);  // the commit point
  if (rc == TAVREL_OK) {
    // Past the commit point: phase two failures leave journals that are no longer live.
    int a = tavrel3PagerCommitPhaseTwo(p1);
    int b = tavrel3PagerCommitPhaseTwo(p2);
    rc = a != TAVREL_OK ? a : b;
  } else {
    if (p1 != nullptr) (void)tavrel3PagerRollback(p1);
    if (p2 != nullptr) (void)tavrel3PagerRollback(p2);
  }
  closeHeld(p1, one1);
  closeHeld(p2, one2);
  return rc;
}

std::vector<Shape> shapes() {
  PageState base(12, 1), base2(5, 1);
  PageState grown = base;  // every other old page changed, and more new pages than the cache holds
  for (size_t i = 0; i < grown.size(); i += 2) grown[i] = 2;
  grown.resize(30, 2);
  PageState shrunk = {3, 1, 3, 1, 1, 3};
  PageState sp = base;
  for (int i = 0; i < 4; i++) sp[static_cast<size_t>(i)] = 2;
  sp[4] = 4;
  PageState new2 = {5, 5, 1, 1, 1, 5, 5};
  std::vector<Shape> s;
  s.push_back({"commit", base, grown, {}, {}, [=](Vfs* v, const Files& f) {
                 return commitShape(v, f.db1, base, grown, false);
               }});
  s.push_back({"shrinking commit", base, shrunk, {}, {}, [=](Vfs* v, const Files& f) {
                 return commitShape(v, f.db1, base, shrunk, false);
               }});
  s.push_back({"rollback", base, base, {}, {}, [=](Vfs* v, const Files& f) {
                 int rc = commitShape(v, f.db1, base, grown, true);
                 return rc == TAVREL_OK ? TAVREL_OK : rc;
               }});
  for (int mode : {PAGER_JOURNALMODE_PERSIST, PAGER_JOURNALMODE_TRUNCATE}) {
    for (bool exclusive : {false, true}) {
      Shape x{mode == PAGER_JOURNALMODE_PERSIST ? "commit over a persistent journal"
                                                : "commit with a truncated journal",
              base, grown, {}, {}, [=](Vfs* v, const Files& f) {
                return commitShape(v, f.db1, base, grown, false, mode, exclusive);
              }};
      x.journalMode = mode;
      x.exclusive = exclusive;
      s.push_back(x);
    }
  }
  s.push_back({"savepoint rollback", base, sp, {}, {},
               [=](Vfs* v, const Files& f) { return savepointShape(v, f.db1); }});
  s.push_back({"multi-file commit", base, grown, base2, new2, [=](Vfs* v, const Files& f) {
                 return multiFileShape(v, f, base, grown, base2, new2);
               }});
  return s;
}

struct Mode {
  const char* name;
  FaultPlan plan;
};

void copyFile(const std::string& from, const std::string& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

void clearDir(const std::string& dir, const std::set<std::string>& keep) {
  for (auto& e : fs::directory_iterator(dir)) {
    if (!keep.count(e.path().filename().string())) fs::remove_all(e.path());
  }
}

}  // namespace

TEST(PagerFaultTest, EveryShapeSurvivesAFaultAtEveryStep) {
  const Mode modes[] = {
      {"I/O error once", {.mode = FaultMode::IoError}},
      {"I/O error from then on", {.mode = FaultMode::IoError, .persist = true}},
      {"disk full", {.kinds = kFaultWrite, .mode = FaultMode::DiskFull, .persist = true}},
      {"short read", {.kinds = kFaultRead, .mode = FaultMode::ShortRead}},
      {"crash losing unsynced writes", {.mode = FaultMode::Crash}},
      {"crash tearing unsynced sectors", {.mode = FaultMode::Crash, .torn = true}},
      {"I/O error once, 4096-byte sectors", {.mode = FaultMode::IoError, .sectorSize = 4096}},
      {"crash tearing 4096-byte sectors",
       {.mode = FaultMode::Crash, .torn = true, .sectorSize = 4096}},
  };
  TempDir dir;
  Files f{dir.file("a.db"), dir.file("b.db")};
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    SCOPED_TRACE(shape.exclusive ? "exclusive locking" : "normal locking");
    clearDir(dir.path(), {});
    createDatabase(dir.file("t1"), shape.old1);
    if (!shape.old2.empty()) createDatabase(dir.file("t2"), shape.old2);
    if (shape.journalMode != PAGER_JOURNALMODE_DELETE) {
      // An earlier transaction in the same journal mode leaves its journal behind (stale
      // records of another nonce, or an empty file) for the one under test to meet.
      ASSERT_EQ(TAVREL_OK, commitShape(tavrel3UnixVfs(), dir.file("t1"), {}, shape.old1, false,
                                       shape.journalMode, false));
      ASSERT_TRUE(fileExists(dir.file("t1-journal")));
    }
    for (const Mode& mode : modes) {
      SCOPED_TRACE(mode.name);
      bool finished = false;
      for (int n = 0; n < 5000 && !finished; n++) {
        clearDir(dir.path(), {"t1", "t2", "t1-journal"});
        copyFile(dir.file("t1"), f.db1);
        if (fileExists(dir.file("t1-journal"))) copyFile(dir.file("t1-journal"), f.db1 + "-journal");
        if (!shape.old2.empty()) copyFile(dir.file("t2"), f.db2);
        FaultPlan plan = mode.plan;
        plan.failAt = n;
        plan.seed = static_cast<unsigned>(n) * 2654435761u + 1;
        int rc;
        bool fired;
        {
          FaultVfs vfs(plan);
          rc = shape.run(vfs.vfs(), f);
          fired = vfs.fired();
        }
        PageState s1 = readState(f.db1);
        bool isOld = s1 == shape.old1, isNew = s1 == shape.new1;
        if (!shape.old2.empty()) {
          PageState s2 = readState(f.db2);
          // Both files move together, or neither does.
          isOld = isOld && s2 == shape.old2;
          isNew = isNew && s2 == shape.new2;
          ASSERT_TRUE(isOld || isNew) << "fault at call " << n << ": " << describe(s1) << " "
                                      << describe(s2) << " rc " << rc;
        } else {
          ASSERT_TRUE(isOld || isNew) << "fault at call " << n << ": " << describe(s1) << " rc "
                                      << rc;
        }
        if (rc == TAVREL_OK) {
          ASSERT_TRUE(isNew) << "reported success but lost it; fault at call " << n;
        }
        // Recovery leaves no live journal behind.
        ASSERT_FALSE(fileExists(f.db1 + "-journal") &&
                     readWholeFile(f.db1 + "-journal").size() > 0 &&
                     readWholeFile(f.db1 + "-journal")[0] != 0)
            << "fault at call " << n;
        if (!fired) finished = true;
      }
      EXPECT_TRUE(finished) << "more than 5000 calls";
    }
  }
}

// A hot journal whose recovery is itself interrupted, at every step: the next recovery must
// still restore the old state.
TEST(PagerFaultTest, InterruptedRecoveryIsRecoveredAgain) {
  const Mode modes[] = {
      {"I/O error once", {.mode = FaultMode::IoError}},
      {"crash losing unsynced writes", {.mode = FaultMode::Crash}},
      {"crash tearing unsynced sectors", {.mode = FaultMode::Crash, .torn = true}},
  };
  TempDir dir;
  std::string t = dir.file("t.db"), db = dir.file("a.db");
  PageState oldState(12, 1), newState(25, 2);
  createDatabase(t, oldState);
  {
    FaultVfs vfs;
    Pager* p = nullptr;
    CachedPage* one = nullptr;
    ASSERT_EQ(TAVREL_OK, openHeld(vfs.vfs(), t, &p, &one));
    ASSERT_EQ(TAVREL_OK, tavrel3PagerBegin(p, 0));
    ASSERT_EQ(TAVREL_OK, writeState(p, oldState, newState));
    ASSERT_EQ(TAVREL_OK, tavrel3PagerCommitPhaseOne(p, nullptr, 0));
    vfs.crashNow();
    closeHeld(p, one);
  }
  ASSERT_TRUE(fileExists(t + "-journal"));
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    bool finished = false;
    for (int n = 0; n < 5000 && !finished; n++) {
      copyFile(t, db);
      copyFile(t + "-journal", db + "-journal");
      FaultPlan plan = mode.plan;
      plan.failAt = n;
      plan.seed = static_cast<unsigned>(n) + 7;
      bool fired;
      {
        FaultVfs vfs(plan);
        Pager* p = nullptr;
        CachedPage* one = nullptr;
        (void)openHeld(vfs.vfs(), db, &p, &one);
        closeHeld(p, one);
        fired = vfs.fired();
      }
      ASSERT_EQ(oldState, readState(db)) << "fault at call " << n;
      if (!fired) finished = true;
    }
    EXPECT_TRUE(finished);
  }
}

// Out of memory at every allocation of a commit and a savepoint rollback: the result is an
// error or success, never damage; every structure is still freeable (checked by the leak
// detector under the sanitizers).
TEST(PagerFaultTest, AllocationFailureAtEveryStepLeavesOldOrNewState) {
  TempDir dir;
  Files f{dir.file("a.db"), dir.file("b.db")};
  std::vector<Shape> all = shapes();
  for (const Shape& shape : all) {
    if (!shape.old2.empty()) continue;
    SCOPED_TRACE(shape.name);
    clearDir(dir.path(), {});
    createDatabase(dir.file("t1"), shape.old1);
    for (bool persist : {false, true}) {
      SCOPED_TRACE(persist);
      bool finished = false;
      for (int n = 0; n < 20000 && !finished; n++) {
        clearDir(dir.path(), {"t1"});
        copyFile(dir.file("t1"), f.db1);
        int rc;
        bool fired;
        {
          FaultVfs vfs;
          FailMalloc fail({.failAt = n, .persist = persist});
          rc = shape.run(vfs.vfs(), f);
          fired = fail.fired();
        }
        PageState s = readState(f.db1);
        ASSERT_TRUE(s == shape.old1 || s == shape.new1)
            << "allocation " << n << ": " << describe(s) << " rc " << rc;
        if (rc == TAVREL_OK) ASSERT_EQ(shape.new1, s) << "allocation " << n;
        if (!fired) finished = true;
      }
      EXPECT_TRUE(finished);
    }
  }
}

// After an I/O error that leaves the pager's sticky error (a failed commit in RESERVED state,
// whose rollback cannot play anything back) the cache still holds the abandoned changes: no
// lookup may hand them out (only acquire, which reports the error), and once the last
// reference goes the file's old content is read again.
TEST(PagerFaultTest, ChangedPagesAreNotLookedUpPastAStickyError) {
  TempDir dir;
  const std::string path = dir.file("t");
  const PageState old = {1, 1, 1, 1};
  int stickyRounds = 0;
  for (int n = 0; n < 100; n++) {
    SCOPED_TRACE(n);
    createDatabase(path, old);
    FaultVfs vfs({.failAt = n, .kinds = kFaultWrite | kFaultSync});
    Pager* p = nullptr;
    CachedPage* one = nullptr;
    ASSERT_EQ(TAVREL_OK, openHeld(vfs.vfs(), path, &p, &one));
    int rc = tavrel3PagerBegin(p, 0);
    for (Pgno pgno = 2; rc == TAVREL_OK && pgno <= 4; pgno++) {
      CachedPage* pg = nullptr;
      rc = tavrel3PagerAcquire(p, pgno, &pg, 0);
      if (rc == TAVREL_OK) rc = tavrel3PagerWrite(pg);
      if (rc == TAVREL_OK) fillPage(pg, 2);
      tavrel3PagerUnref(pg);
    }
    if (rc == TAVREL_OK) rc = tavrel3PagerCommitPhaseOne(p, nullptr, 0);
    if (rc == TAVREL_OK) {
      EXPECT_EQ(TAVREL_OK, tavrel3PagerCommitPhaseTwo(p));
      closeHeld(p, one);
      if (!vfs.fired()) break;
      continue;
    }
    int rb = tavrel3PagerRollback(p);
    if (rb != TAVREL_OK) {
      ++stickyRounds;
      for (Pgno pgno = 2; pgno <= 4; pgno++) EXPECT_EQ(nullptr, tavrel3PagerLookup(p, pgno));
      CachedPage* pg = nullptr;
      EXPECT_EQ(rb, tavrel3PagerAcquire(p, 2, &pg, 0));
      EXPECT_EQ(nullptr, pg);
    }
    // Page 1 was the last reference: letting it go clears any error and stale pages.
    tavrel3PagerUnref(one);
    ASSERT_EQ(TAVREL_OK, tavrel3PagerAcquire(p, 1, &one, 0));
    for (Pgno pgno = 2; pgno <= 4; pgno++) {
      CachedPage* pg = nullptr;
      ASSERT_EQ(TAVREL_OK, tavrel3PagerAcquire(p, pgno, &pg, 0));
      EXPECT_EQ(1, pageVersion(static_cast<const unsigned char*>(tavrel3PagerGetData(pg)), pgno));
      tavrel3PagerUnref(pg);
    }
    closeHeld(p, one);
    EXPECT_EQ(old, readState(path));
  }
  EXPECT_GT(stickyRounds, 0);
}
