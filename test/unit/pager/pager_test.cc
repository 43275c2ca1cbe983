/*
 * Drives a single pager through its public calls on files in a temporary directory, then judges
 * the outcome from outside by reopening the database or reading raw file and journal bytes. A
 * transaction runs in a fixed order: hold page 1, begin, writeState from the current page versions
 * to new ones, commit phase one, commit phase two. Phase one leaves the database written and the
 * journal still valid, so the crash tests stop there, edit the journal if needed, and let the next
 * reader decide whether to play it back. The fixture's pager and page 1 reference are shared by
 * open(), commit() and close().
 */
#include "pager/pager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "os/vfs.h"
#include "pager/pcache.h"
#include "support/fault_vfs.h"
#include "support/pager_fixture.h"
#include "support/temp_dir.h"

namespace {

// Reads four bytes, most significant first, as the header fields and page numbers are stored. The
// cast through unsigned char stops bytes of 0x80 and above from being sign-extended. The bytes 0,
// 0, 1, 0x2C give 256 + 44 = 300. The caller must make sure that at + 3 lies inside the string.
std::uint32_t be32(const std::string& s, size_t at) {
  auto b = [&](size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// A pager on a fresh file with page 1 held, as the B-tree holds it during a transaction.
struct PagerFixture : ::testing::Test {
  // Declared before path, whose initialiser uses it; members are initialised in declaration order.
  TempDir dir;
  std::string path = dir.file("test.db");
  Pager* pager = nullptr;
  CachedPage* one = nullptr;

  void open(Vfs* vfs = tavrel3UnixVfs()) {
    ASSERT_EQ(TAVREL_OK, openTestPager(vfs, path, &pager));
    ASSERT_EQ(TAVREL_OK, tavrel3PagerAcquire(pager, 1, &one, 0));
  }
  // Gives page 1 back before closing the pager that owns it. Tests call this themselves and
  // TearDown calls it again, so both pointers are reset: the second run passes null to Unref and
  // skips the close.
  void close() {
    tavrel3PagerUnref(one);
    one = nullptr;
    if (pager != nullptr) tavrel3PagerClose(pager);
    pager = nullptr;
  }
  // Runs even when a failed ASSERT leaves the test body early, so the pager is closed in that case
  // too.
  void TearDown() override { close(); }
  // Phase two finalises the journal, so it must not run after a failed phase one, when the journal
  // is still needed for recovery. The caller gets the first error.
  int commit() {
    int rc = tavrel3PagerCommitPhaseOne(pager, nullptr, 0);
    return rc != TAVREL_OK ? rc : tavrel3PagerCommitPhaseTwo(pager);
  }
};

}  // namespace

TEST_F(PagerFixture, CommittedPagesSurviveReopenAndCounterGrowsOncePerTransaction) {
  open();
  int count = -1;
  ASSERT_EQ(TAVREL_OK, tavrel3PagerPagecount(pager, &count));
  EXPECT_EQ(0, count);
  CachedPage* far = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3PagerAcquire(pager, 50, &far, 0));  // beyond the file: zeros
  for (int i = 0; i < kTestPageSize; i++) ASSERT_EQ(0, static_cast<char*>(far->data)[i]);
  tavrel3PagerUnref(far);

  ASSERT_EQ(TAVREL_OK, tavrel3PagerBegin(pager, 0));
  EXPECT_EQ(PAGER_RESERVED, tavrel3PagerState(pager));
  ASSERT_EQ(TAVREL_OK, writeState(pager, {}, {1, 1, 1, 1, 1}));
  ASSERT_EQ(TAVREL_OK, writeState(pager, {1, 1, 1, 1, 1}, {2, 2, 1, 1, 1}));  // twice: once journalled
  ASSERT_EQ(TAVREL_OK, commit());
  EXPECT_EQ(PAGER_SHARED, tavrel3PagerState(pager));
  EXPECT_FALSE(fileExists(path + "-journal"));
  close();
  // Read after close(), through a pager of readState's own, so the check sees what reached the
  // file and not this pager's cache.
  EXPECT_EQ((PageState{2, 2, 1, 1, 1}), readState(path));
  std::string file = readWholeFile(path);
  ASSERT_EQ(5u * kTestPageSize, file.size());
  // The change counter takes bytes 24 to 27 of page 1. It is 1 although writeState ran twice,
  // because it grows per commit and not per page write. The second transaction below takes it to 2
  // in the same way.
  EXPECT_EQ(1u, be32(file, 24));

  open();
  ASSERT_EQ(TAVREL_OK, tavrel3PagerBegin(pager, 0));
  // The second argument must describe what the pager holds now, as the third describes the wanted
  // result; each call therefore starts from the state the one before it produced.
  ASSERT_EQ(TAVREL_OK, writeState(pager, {2, 2, 1, 1, 1}, {3, 2, 1, 1, 1}));
  ASSERT_EQ(TAVREL_OK, writeState(pager, {3, 2, 1, 1, 1}, {3, 2, 4, 1, 1}));
  ASSERT_EQ(TAVREL_OK, commit());
  close();
  EXPECT_EQ(2u, be32(readWholeFile(path), 24));
}

TEST_F(PagerFixture, RollbackRestoresPagesAndSize) {
  createDatabase(path, {1, 1, 1});
  open();
  tavrel3PagerSetCachesize(pager, 10);  // forces spills of the 30 pages
  ASSERT_EQ(TAVREL_OK, tavrel3PagerBegin(pager, 0));
  PageState big(30, 9);
  ASSERT_EQ(TAVREL_OK, writeState(pager, {1, 1, 1}, big));
  // With room for 10 cached pages, some of the 30 are already in the file. Rollback has to undo
  // those as well as the cached ones, and bring the page count back from 30 to 3.
  ASSERT_EQ(TAVREL_OK, tavrel3PagerRollback(pager));
  int count = 0;
  ASSERT_EQ(TAVREL_OK, tavrel3PagerPagecount(pager, &count));
  EXPECT_EQ(3, count);
  CachedPage* pg = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3PagerAcquire(pager, 2, &pg, 0));
  EXPECT_EQ(1, pageVersion(static_cast<unsigned char*>(pg->data), 2));
  tavrel3PagerUnref(pg);
  close();
  EXPECT_EQ((PageState{1, 1, 1}), readState(path));
}

TEST_F(PagerFixture, ShrinkingCommitJournalsDroppedPagesAndTruncates) {
  createDatabase(path, PageState(8, 1));
  open();
  ASSERT_EQ(TAVREL_OK, tavrel3PagerBegin(pager, 0));
  ASSERT_EQ(TAVREL_OK, writeState(pager, PageState(8, 1), {2, 1, 1}));
  ASSERT_EQ(TAVREL_OK, tavrel3PagerCommitPhaseOne(pager, nullptr, 0));
  // The journal holds every page beyond the new size: a crash now restores all eight.
  std::string journal = readWholeFile(path + "-journal");
  // A record is a 4-byte page number, the page and a 4-byte checksum. With 1024-byte pages that
  // makes 512 + 7 * 1032 = 7736 bytes. Page 2 keeps its version and is not journalled.
  EXPECT_EQ(512u + 7 * (kTestPageSize + 8), journal.size());  // pages 1, 3 and 4..8
  ASSERT_EQ(TAVREL_OK, tavrel3PagerCommitPhaseTwo(pager));
  close();
  EXPECT_EQ((PageState{2, 1, 1}), readState(path));
  EXPECT_EQ(3u * kTestPageSize, readWholeFile(path).size());
}

// A crash after phase one leaves a hot journal: the next user restores the old content.
TEST_F(PagerFixture, HotJournalIsRolledBackOnOpen) {
  createDatabase(path, {1, 1, 1, 1});
  {
    // Lives in an inner block, so close() has to come before the end of it: the pager does its
    // file work through this VFS.
    FaultVfs vfs;
    open(vfs.vfs());
    ASSERT_EQ(TAVREL_OK, tavrel3PagerBegin(pager, 0));
    ASSERT_EQ(TAVREL_OK, writeState(pager, {1, 1, 1, 1}, {2, 2, 2, 2, 2, 2}));
    ASSERT_EQ(TAVREL_OK, tavrel3PagerCommitPhaseOne(pager, nullptr, 0));
    vfs.crashNow();  // the database file is synced with the new content; journal remains
    close();
  }
  EXPECT_TRUE(fileExists(path + "-journal"));
  // readState is the next user here and does the recovery. The journal check before it proves that
  // the journal outlived the crash, the one after it that playback removed the journal. The file
  // also shrinks from six pages to four.
  EXPECT_EQ((PageState{1, 1, 1, 1}), readState(path));
  EXPECT_FALSE(fileExists(path + "-journal"));
  EXPECT_EQ(4u * kTestPageSize, readWholeFile(path).size());
}

TEST_F(PagerFixture, JournalsThatAreNotLiveAreLeftOrFinalised) {
  struct Case {
    const char* what;
    int edit;  // 0 first byte zero, 1 page size 300, 2 sector size 256, 3 missing master
    bool journalRemains;
  };
  const Case cases[] = {
      {"first byte zero", 0, true},
      {"page size 300", 1, false},
      {"sector size 256", 2, false},
      {"names a missing master journal", 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)unlink(path.c_str());
    (void)unlink((path + "-journal").c_str());
    // Each case starts from a new database with both old files removed, since the previous case
    // left version 2 behind and perhaps a journal.
    createDatabase(path, {1, 1, 1});
    {
      FaultVfs vfs;
      open(vfs.vfs());
      ASSERT_EQ(TAVREL_OK, tavrel3PagerBegin(pager, 0));
      ASSERT_EQ(TAVREL_OK, writeState(pager, {1, 1, 1}, {2, 2, 2}));
      // Phase one records this name in the journal. A journal whose master is gone belongs to a
      // transaction that already committed, so it must be dropped and not played back.
      const char* master = c.edit == 3 ? "/nonexistent/master-mj00000000" : nullptr;
      ASSERT_EQ(TAVREL_OK, tavrel3PagerCommitPhaseOne(pager, master, 0));
      vfs.crashNow();
      close();
    }
    std::string j = readWholeFile(path + "-journal");
    ASSERT_GE(j.size(), 512u);
    if (c.edit == 0) j[0] = 0;
    // Bytes 24 to 27 hold the page size and bytes 20 to 23 the sector size. 0x2C is 44, so this
    // stores 256 + 44 = 300, which is not a power of two.
    if (c.edit == 1) j[24] = 0, j[25] = 0, j[26] = 1, j[27] = 0x2C;  // 300
    if (c.edit == 2) j[20] = 0, j[21] = 0, j[22] = 1, j[23] = 0;     // 256
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // journal before readState looks at it.
    std::ofstream(path + "-journal", std::ios::binary | std::ios::trunc) << j;
    // Nothing is played back: the file keeps the content phase one wrote.
    EXPECT_EQ((PageState{2, 2, 2}), readState(path));
    // Must follow readState, which is what deletes the journal. Only the one with a zero first
    // byte is ignored and stays on disk.
    EXPECT_EQ(c.journalRemains, fileExists(path + "-journal"));
  }
}

TEST_F(PagerFixture, HotJournalOfEmptyDatabaseIsDeleted) {
  std::ofstream(path, std::ios::binary).close();
  // The filler is no real header, but its first byte is not zero, so it is not passed over like
  // the zeroed journal in the test above. With an empty database there is nothing to restore, and
  // the journal is simply deleted.
  std::ofstream(path + "-journal", std::ios::binary) << std::string(2048, '\x7f');
  EXPECT_EQ(PageState{}, readState(path));
  EXPECT_FALSE(fileExists(path + "-journal"));
}

TEST_F(PagerFixture, JournalModesFinaliseTheJournalAsNamed) {
  struct Case {
    int mode;
    std::int64_t limit;
    long expectSize;  // -1: no journal file
    bool zeroHeader;
  };
  // The limit matters to the persistent mode: -1 leaves the size alone, 0 empties the file, and
  // 1000 cuts it. Three changed pages need 512 + 3 * 1032 = 3608 bytes, so the cut to 1000 really
  // happens.
  const Case cases[] = {
      {PAGER_JOURNALMODE_DELETE, -1, -1, false},
      {PAGER_JOURNALMODE_TRUNCATE, -1, 0, false},
      {PAGER_JOURNALMODE_PERSIST, -1, -2, true},  // -2: any size, header zeroed
      {PAGER_JOURNALMODE_PERSIST, 0, 0, false},
      {PAGER_JOURNALMODE_PERSIST, 1000, 1000, true},
      {PAGER_JOURNALMODE_OFF, -1, -1, false},
      {PAGER_JOURNALMODE_MEMORY, -1, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    SCOPED_TRACE(c.limit);
    (void)unlink(path.c_str());
    (void)unlink((path + "-journal").c_str());
    createDatabase(path, {1, 1, 1});
    open();
    EXPECT_EQ(c.mode, tavrel3PagerJournalMode(pager, c.mode));
    tavrel3PagerJournalSizeLimit(pager, c.limit);
    ASSERT_EQ(TAVREL_OK, tavrel3PagerBegin(pager, 0));
    ASSERT_EQ(TAVREL_OK, writeState(pager, {1, 1, 1}, {2, 2, 2}));
    ASSERT_EQ(TAVREL_OK, commit());
    close();
    std::string jname = path + "-journal";
    if (c.expectSize == -1) {
      EXPECT_FALSE(fileExists(jname));
    } else {
      ASSERT_TRUE(fileExists(jname));
      std::string j = readWholeFile(jname);
      if (c.expectSize >= 0) EXPECT_EQ(static_cast<size_t>(c.expectSize), j.size());
      // Not asked of the emptied journals, where substr would return an empty string and not 28
      // zero bytes.
      if (c.zeroHeader) EXPECT_EQ(std::string(28, '\0'), j.substr(0, 28));
    }
    // Also proves that a journal left behind by a finished commit is not taken for a hot one;
    // playback would bring version 1 back.
    EXPECT_EQ((PageState{2, 2, 2}), readState(path));
  }
}

TEST_F(PagerFixture, SavepointRollbackRestoresLaterChangesOnly) {
  createDatabase(path, PageState(6, 1));
  open();
  tavrel3PagerSetCachesize(pager, 10);
  ASSERT_EQ(TAVREL_OK, tavrel3PagerBegin(pager, 0));
  ASSERT_EQ(TAVREL_OK, writeState(pager, PageState(6, 1), {2, 2, 1, 1, 1, 1}));
  ASSERT_EQ(TAVREL_OK, tavrel3PagerOpenSavepoint(pager, 1));
  // After the savepoint: change old and new pages, enough of them to spill to the file.
  PageState after(40, 3);
  ASSERT_EQ(TAVREL_OK, writeState(pager, {2, 2, 1, 1, 1, 1}, after));
  // Opening takes the number of savepoints wanted, so 2 adds an inner one, while rollback and
  // release take an index from zero. Rolling back index 1 returns to the 40 pages of version 3,
  // then index 0 to the six pages from before.
  ASSERT_EQ(TAVREL_OK, tavrel3PagerOpenSavepoint(pager, 2));
  ASSERT_EQ(TAVREL_OK, writeState(pager, after, PageState(41, 4)));
  ASSERT_EQ(TAVREL_OK, tavrel3PagerSavepoint(pager, SAVEPOINT_ROLLBACK, 1));
  ASSERT_EQ(TAVREL_OK, tavrel3PagerSavepoint(pager, SAVEPOINT_ROLLBACK, 0));
  int count = 0;
  ASSERT_EQ(TAVREL_OK, tavrel3PagerPagecount(pager, &count));
  EXPECT_EQ(6, count);
  // Rolling back to a savepoint does not end the transaction. Page 4 is changed and page 7 added
  // on top of the restored state, and the commit must carry these along with the version 2 pages
  // written before the savepoint.
  ASSERT_EQ(TAVREL_OK, writeState(pager, {2, 2, 1, 1, 1, 1}, {2, 2, 1, 5, 1, 1, 5}));
  ASSERT_EQ(TAVREL_OK, tavrel3PagerSavepoint(pager, SAVEPOINT_RELEASE, 0));
  ASSERT_EQ(TAVREL_OK, commit());
  close();
  EXPECT_EQ((PageState{2, 2, 1, 5, 1, 1, 5}), readState(path));
}

TEST_F(PagerFixture, SectorLargerThanPageJournalsTheWholeSector) {
  // Page size 1024 with the default 512-byte sectors journals one page; the pager's grouping is
  // driven by the sector size, here forced through a VFS that reports 4096.
  FaultVfs base;
  // These are static because the lambdas below become plain function pointers and cannot capture
  // locals. The copy keeps appData, through which the replaced open still reaches base.
  static Vfs vfs;
  static FileMethods methods;
  static const FileMethods* realMethods;
  vfs = *base.vfs();
  vfs.name = "sector4096";
  vfs.open = [](Vfs* v, const char* n, VfsFile* f, int fl, int* o) {
    int rc = static_cast<FaultVfs*>(v->appData)->vfs()->open(v, n, f, fl, o);
    if (rc == TAVREL_OK) {
      realMethods = f->methods;
      // The method table is copied and only sectorSize replaced, so the other file operations
      // behave as before. This is done only after a successful open, when the file has a table to
      // copy.
      methods = *f->methods;
      methods.sectorSize = [](VfsFile*) { return 4096; };
      f->methods = &methods;
    }
    return rc;
  };
  createDatabase(path, PageState(10, 1));
  open(&vfs);
  ASSERT_EQ(TAVREL_OK, tavrel3PagerBegin(pager, 0));
  // Only page 6 changes. A sector of 4096 bytes spans four pages, so the groups are 1..4, 5..8 and
  // 9..10, and page 6 brings in 5..8. A torn sector write could damage its neighbours too, so all
  // four need a journal copy.
  ASSERT_EQ(TAVREL_OK, writeState(pager, PageState(10, 1), {1, 1, 1, 1, 1, 2, 1, 1, 1, 1}));
  ASSERT_EQ(TAVREL_OK, tavrel3PagerCommitPhaseOne(pager, nullptr, 0));
  std::string j = readWholeFile(path + "-journal");
  // Header block of 4096 bytes, the header repeated at every 1024-byte piece; then pages 5..8
  // and then, for the change counter on page 1, pages 1..4.
  ASSERT_EQ(4096u + 8 * (kTestPageSize + 8), j.size());
  for (int piece = 0; piece < 4; piece++) {
    // Only the first copy gets the record count when the journal is synced.
    size_t at = static_cast<size_t>(piece) * 1024;
    // Bytes 8 to 11 are left out of the comparison because they hold the record count, which
    // differs between the copies.
    EXPECT_EQ(j.substr(0, 8), j.substr(at, 8));
    EXPECT_EQ(j.substr(12, 16), j.substr(at + 12, 16));
  }
  EXPECT_EQ(4096u, be32(j, 20));
  EXPECT_EQ(8u, be32(j, 8));
  std::vector<std::uint32_t> pages;
  // Steps from record to record, 1032 bytes at a time, and collects each leading page number. The
  // bound keeps the four bytes read by be32 inside the string.
  for (size_t off = 4096; off + 4 <= j.size(); off += kTestPageSize + 8) pages.push_back(be32(j, off));
  EXPECT_EQ((std::vector<std::uint32_t>{5, 6, 7, 8, 1, 2, 3, 4}), pages);
  ASSERT_EQ(TAVREL_OK, tavrel3PagerCommitPhaseTwo(pager));
  close();
  (void)realMethods;
}

TEST(PagerMemoryTest, InMemoryAndTemporaryDatabasesRollBackWithoutFiles) {
  for (const char* name : {":memory:", ""}) {
    SCOPED_TRACE(name);
    Pager* p = nullptr;
    ASSERT_EQ(TAVREL_OK, tavrel3PagerOpen(tavrel3UnixVfs(), &p, name, 8, 0,
                                          TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE));
    std::uint32_t size = kTestPageSize;
    ASSERT_EQ(TAVREL_OK, tavrel3PagerSetPagesize(p, &size));
    tavrel3PagerSetCachesize(p, 10);
    EXPECT_STREQ("", tavrel3PagerJournalname(p));
    CachedPage* one = nullptr;
    ASSERT_EQ(TAVREL_OK, tavrel3PagerAcquire(p, 1, &one, 0));
    ASSERT_EQ(TAVREL_OK, tavrel3PagerBegin(p, 0));
    ASSERT_EQ(TAVREL_OK, writeState(p, {}, PageState(30, 1)));
    ASSERT_EQ(TAVREL_OK, tavrel3PagerCommitPhaseOne(p, nullptr, 0));
    ASSERT_EQ(TAVREL_OK, tavrel3PagerCommitPhaseTwo(p));
    // Page 1 has stayed referenced since before the first commit, so a second transaction can
    // begin without acquiring it again.
    ASSERT_EQ(TAVREL_OK, tavrel3PagerBegin(p, 0));
    ASSERT_EQ(TAVREL_OK, writeState(p, PageState(30, 1), PageState(35, 2)));
    ASSERT_EQ(TAVREL_OK, tavrel3PagerOpenSavepoint(p, 1));
    ASSERT_EQ(TAVREL_OK, writeState(p, PageState(35, 2), PageState(35, 3)));
    // Undoes version 3 alone: the 35 pages must show version 2, the state when the savepoint was
    // opened. The full rollback further down then goes back to the committed 30 pages of version
    // 1.
    ASSERT_EQ(TAVREL_OK, tavrel3PagerSavepoint(p, SAVEPOINT_ROLLBACK, 0));
    for (Pgno i = 1; i <= 35; i++) {
      CachedPage* pg = nullptr;
      ASSERT_EQ(TAVREL_OK, tavrel3PagerAcquire(p, i, &pg, 0));
      EXPECT_EQ(2, pageVersion(static_cast<unsigned char*>(pg->data), i)) << i;
      tavrel3PagerUnref(pg);
    }
    ASSERT_EQ(TAVREL_OK, tavrel3PagerRollback(p));
    int count = 0;
    ASSERT_EQ(TAVREL_OK, tavrel3PagerPagecount(p, &count));
    EXPECT_EQ(30, count);
    for (Pgno i = 1; i <= 30; i++) {
      CachedPage* pg = nullptr;
      ASSERT_EQ(TAVREL_OK, tavrel3PagerAcquire(p, i, &pg, 0));
      EXPECT_EQ(1, pageVersion(static_cast<unsigned char*>(pg->data), i)) << i;
      tavrel3PagerUnref(pg);
    }
    tavrel3PagerUnref(one);
    tavrel3PagerClose(p);
  }
}

TEST_F(PagerFixture, ErrorsOfAcquire) {
  createDatabase(path, {1, 1});
  open();
  CachedPage* pg = nullptr;
  // Page numbers start at 1, so 0 is refused. So is 0x80000000, one more than a signed 32-bit
  // integer can hold.
  EXPECT_EQ(TAVREL_CORRUPT, tavrel3PagerAcquire(pager, 0, &pg, 0));
  EXPECT_EQ(TAVREL_CORRUPT, tavrel3PagerAcquire(pager, 0x80000000u, &pg, 0));
  EXPECT_EQ(TAVREL_CORRUPT,
            tavrel3PagerAcquire(pager, tavrel3PendingBytePage(kTestPageSize), &pg, 0));
  // The file has two pages and the limit is now five. Page 6 is over the limit and fails, while
  // page 5 is accepted although it lies beyond the end of the file.
  EXPECT_EQ(5, tavrel3PagerMaxPageCount(pager, 5));
  EXPECT_EQ(TAVREL_FULL, tavrel3PagerAcquire(pager, 6, &pg, 0));
  EXPECT_EQ(nullptr, pg);
  EXPECT_EQ(TAVREL_OK, tavrel3PagerAcquire(pager, 5, &pg, 0));
  tavrel3PagerUnref(pg);
}

TEST_F(PagerFixture, ExclusiveLockingModeKeepsLockAndJournalBetweenTransactions) {
  createDatabase(path, {1, 1, 1});
  open();
  EXPECT_EQ(PAGER_LOCKINGMODE_EXCLUSIVE,
            tavrel3PagerLockingMode(pager, PAGER_LOCKINGMODE_EXCLUSIVE));
  // Takes the pages from version 1 to 2, then from 2 to 3. The second round starts with the
  // journal of the first still in place and must reuse it.
  for (int v = 2; v <= 3; v++) {
    ASSERT_EQ(TAVREL_OK, tavrel3PagerBegin(pager, 0));
    ASSERT_EQ(TAVREL_OK, writeState(pager, PageState(3, v - 1), PageState(3, v)));
    ASSERT_EQ(TAVREL_OK, commit());
    // In normal locking mode the pager would drop back to SHARED here.
    EXPECT_EQ(PAGER_EXCLUSIVE, tavrel3PagerState(pager));
    // The journal stays, its header zeroed: not hot.
    std::string j = readWholeFile(path + "-journal");
    ASSERT_GE(j.size(), 28u);
    EXPECT_EQ(std::string(28, '\0'), j.substr(0, 28));
  }
  tavrel3PagerUnref(one);
  one = nullptr;
  EXPECT_EQ(PAGER_EXCLUSIVE, tavrel3PagerState(pager));  // no reference, lock still held
  {
    Pager* other = nullptr;
    ASSERT_EQ(TAVREL_OK, openTestPager(tavrel3UnixVfs(), path, &other));
    CachedPage* pg = nullptr;
    // A second pager in the same process is refused as well, even for reading, because the first
    // still holds its exclusive lock with no transaction open.
    EXPECT_EQ(TAVREL_BUSY, tavrel3PagerAcquire(other, 1, &pg, 0));
    tavrel3PagerClose(other);
  }
  close();  // leaving exclusive mode finalises and removes the journal
  EXPECT_FALSE(fileExists(path + "-journal"));
  EXPECT_EQ((PageState{3, 3, 3}), readState(path));
}

TEST_F(PagerFixture, StickyErrorRefusesWritesUntilUnlocked) {
  createDatabase(path, {1, 1, 1});
  // Only syncs are set to fail, so Begin and writeState succeed and the error first appears in
  // phase one.
  FaultVfs vfs({.failAt = 0, .kinds = kFaultSync});
  open(vfs.vfs());
  ASSERT_EQ(TAVREL_OK, tavrel3PagerBegin(pager, 0));
  ASSERT_EQ(TAVREL_OK, writeState(pager, {1, 1, 1}, {2, 2, 2}));
  EXPECT_EQ(TAVREL_IOERR_FSYNC, tavrel3PagerCommitPhaseOne(pager, nullptr, 0));
  CachedPage* pg = nullptr;
  // From here each call returns the original error, even a plain read and the rollback. The cache
  // and file may no longer agree, so the pager refuses to work from them until it has let go of
  // its lock.
  EXPECT_EQ(TAVREL_IOERR_FSYNC, tavrel3PagerAcquire(pager, 2, &pg, 0));
  EXPECT_EQ(TAVREL_IOERR_FSYNC, tavrel3PagerWrite(one));
  EXPECT_EQ(TAVREL_IOERR_FSYNC, tavrel3PagerBegin(pager, 0));
  EXPECT_EQ(TAVREL_IOERR_FSYNC, tavrel3PagerRollback(pager));
  tavrel3PagerUnref(one);  // unlocks: the error is cleared, the journal is hot
  one = nullptr;
  // Taking page 1 again locks the file anew and plays the hot journal back, so page 2 reads as
  // version 1.
  ASSERT_EQ(TAVREL_OK, tavrel3PagerAcquire(pager, 1, &one, 0));
  ASSERT_EQ(TAVREL_OK, tavrel3PagerAcquire(pager, 2, &pg, 0));
  EXPECT_EQ(1, pageVersion(static_cast<unsigned char*>(pg->data), 2));
  tavrel3PagerUnref(pg);
  close();
  EXPECT_EQ((PageState{1, 1, 1}), readState(path));
}

TEST_F(PagerFixture, PlaybackStopsAtFirstRecordWithBadChecksum) {
  createDatabase(path, PageState(6, 1));
  {
    FaultVfs vfs;
    open(vfs.vfs());
    ASSERT_EQ(TAVREL_OK, tavrel3PagerBegin(pager, 0));
    ASSERT_EQ(TAVREL_OK, writeState(pager, PageState(6, 1), PageState(6, 2)));
    ASSERT_EQ(TAVREL_OK, tavrel3PagerCommitPhaseOne(pager, nullptr, 0));
    vfs.crashNow();
    close();
  }
  std::string j = readWholeFile(path + "-journal");
  ASSERT_EQ(512u + 6 * (kTestPageSize + 8), j.size());
  // Two records of 1032 bytes follow the 512-byte header, so the third starts at 512 + 2064 =
  // 2576. The check below confirms that it holds page 3.
  size_t third = 512 + 2 * (kTestPageSize + 8);
  ASSERT_EQ(3u, be32(j, third));
  // Skips the page number and the page, then flips the lowest bit of the checksum's last byte, at
  // 2576 + 4 + 1024 + 3 = 3607.
  j[third + 4 + kTestPageSize + 3] ^= 1;  // the third record's checksum
  std::ofstream(path + "-journal", std::ios::binary | std::ios::trunc) << j;
  // Records 1 and 2 are played back. The third fails its checksum and ends playback, so pages 3 to
  // 6 keep the version 2 that phase one wrote, though records 4 to 6 are intact.
  EXPECT_EQ((PageState{1, 1, 2, 2, 2, 2}), readState(path));
  EXPECT_FALSE(fileExists(path + "-journal"));
}

TEST_F(PagerFixture, ReadOnlyPagerReadsButRefusesWrites) {
  createDatabase(path, {1, 1});
  // Opened directly and not through open(), to pass the read-only flag. TearDown closes this
  // pager, as the test does not.
  ASSERT_EQ(TAVREL_OK, tavrel3PagerOpen(tavrel3UnixVfs(), &pager, path.c_str(), 0, 0,
                                        TAVREL_OPEN_READONLY | TAVREL_OPEN_MAIN_DB));
  EXPECT_TRUE(tavrel3PagerIsreadonly(pager));
  ASSERT_EQ(TAVREL_OK, tavrel3PagerAcquire(pager, 1, &one, 0));
  EXPECT_EQ(1, pageVersion(static_cast<unsigned char*>(one->data), 1));
  EXPECT_EQ(TAVREL_PERM, tavrel3PagerBegin(pager, 0));
  EXPECT_EQ(TAVREL_PERM, tavrel3PagerWrite(one));
  std::uint32_t size = 4096;  // page 1 is referenced: the size stays
  // The request is not an error: the call returns OK and writes the size still in force back
  // through the pointer.
  EXPECT_EQ(TAVREL_OK, tavrel3PagerSetPagesize(pager, &size));
  EXPECT_EQ(static_cast<std::uint32_t>(kTestPageSize), size);
}
