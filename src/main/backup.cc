// Online backup: the backup record, its steps and the copy of one page. The destination is
// written only inside its own exclusive write transaction, so until the final commit a failure
// or finish leaves it as it was; the commit at the end is the destination pager's commit.
#include "main/backup.h"

#include <cstring>
#include <type_traits>

#include "btree/btree.h"
#include "main/connection.h"
#include "os/mem.h"
#include "os/mutex.h"
#include "os/vfs.h"
#include "pager/pager.h"
#include "parse/parse.h"
#include "parse/schema.h"

struct Backup {
  Connection* destConnection;  // null for an internal copy (VACUUM)
  Btree* dest;                 // not owned
  std::uint32_t destSchema;    // schema cookie of the destination when first locked
  std::uint8_t destLocked;     // the destination write transaction is the backup's
  std::uint8_t linked;         // in the source pager's list and counted on both handles
  std::uint8_t ownsRecord;     // allocated by tavrel3_backup_init (freed by finish)
  Pgno nextPage;               // next source page to copy, from 1
  Connection* srcConnection;   // not owned
  Btree* src;                  // not owned
  int rc;                      // result of the last step; sticky once fatal
  int remaining;               // source pages still to copy, as of the last step
  int pageCount;               // source pages, as of the last step
  Backup* next;                // the source pager's list of backups
};
static_assert(std::is_trivial_v<Backup>);

static bool isFatalError(int rc) {
  return rc != TAVREL_OK && rc != TAVREL_BUSY && rc != TAVREL_LOCKED;
}

static const PagerBackupHooks backupHooks = {
    .update = tavrel3BackupUpdate,
    .restart = tavrel3BackupRestart,
};

// The handle of database name in c; "temp" is opened first if need be. Null with the error
// recorded in errorConnection when there is no such database or temp cannot be opened.
static Btree* findBtree(Connection* errorConnection, Connection* c, const char* name) {
  int i = tavrel3FindDbName(c, name);
  if (i == 1) {
    Parse parse;
    std::memset(&parse, 0, sizeof(parse));
    parse.db = c;
    int failed = tavrel3OpenTempDatabase(&parse);
    if (failed) {
      tavrel3Error(errorConnection, parse.rc, "%s",
                   parse.errMsg != nullptr ? parse.errMsg : tavrel3ErrStr(parse.rc));
    }
    tavrel3DbFree(c, parse.errMsg);
    if (failed) return nullptr;
  }
  if (i < 0 || c->databases[i].btree == nullptr) {
    tavrel3Error(errorConnection, TAVREL_ERROR, "unknown database %s", name);
    return nullptr;
  }
  return c->databases[i].btree;
}

static void linkBackup(Backup* p) {
  tavrel3PagerSetBackupHooks(&backupHooks);
  Backup** head = tavrel3PagerBackupPtr(tavrel3BtreePager(p->src));
  p->next = *head;
  *head = p;
  tavrel3BtreeCountBackup(p->src, 1);
  tavrel3BtreeCountBackup(p->dest, 1);
  p->linked = 1;
}

static void unlinkBackup(Backup* p) {
  if (!p->linked) return;
  Backup** link = tavrel3PagerBackupPtr(tavrel3BtreePager(p->src));
  while (*link != nullptr && *link != p) link = &(*link)->next;
  if (*link == p) *link = p->next;
  tavrel3BtreeCountBackup(p->src, -1);
  tavrel3BtreeCountBackup(p->dest, -1);
  p->linked = 0;
}

// Mutexes of a step, in the one order: the source connection, the source file, the
// destination connection.
class BackupLocks {
 public:
  explicit BackupLocks(Backup* p) : p_(p) {
    tavrel3_mutex_enter(p->srcConnection->mutex);
    tavrel3BtreeEnter(p->src);
    if (p->destConnection != nullptr) tavrel3_mutex_enter(p->destConnection->mutex);
  }
  BackupLocks(const BackupLocks&) = delete;
  BackupLocks& operator=(const BackupLocks&) = delete;
  ~BackupLocks() {
    if (p_->destConnection != nullptr) tavrel3_mutex_leave(p_->destConnection->mutex);
    tavrel3BtreeLeave(p_->src);
    tavrel3_mutex_leave(p_->srcConnection->mutex);
  }

 private:
  Backup* p_;
};

tavrel3_backup* tavrel3_backup_init(Connection* destination, const char* destinationName,
                                    Connection* source, const char* sourceName) {
  if (!tavrel3SafetyCheckOk(destination) || !tavrel3SafetyCheckOk(source)) return nullptr;
  MutexGuard sourceGuard(source->mutex);
  MutexGuard destinationGuard(destination->mutex);
  if (source == destination) {
    tavrel3Error(destination, TAVREL_ERROR, "source and destination must be distinct");
    return nullptr;
  }
  auto* p = static_cast<Backup*>(tavrel3MallocZero(static_cast<int>(sizeof(Backup))));
  if (p == nullptr) {
    tavrel3Error(destination, TAVREL_NOMEM, nullptr);
    return nullptr;
  }
  p->src = findBtree(destination, source, sourceName);
  p->dest = p->src != nullptr ? findBtree(destination, destination, destinationName) : nullptr;
  if (p->src == nullptr || p->dest == nullptr) {
    tavrel3Free(p);
    return nullptr;
  }
  p->destConnection = destination;
  p->srcConnection = source;
  p->nextPage = 1;
  p->ownsRecord = 1;
  tavrel3BtreeEnter(p->src);
  linkBackup(p);
  tavrel3BtreeLeave(p->src);
  return p;
}

// Copies source page srcPgno (data) into every destination page it overlaps, each made
// writable (journalled) first. The destination's lock-byte page is never touched.
static int backupOnePage(Backup* p, Pgno srcPgno, const std::uint8_t* data) {
  Pager* destPager = tavrel3BtreePager(p->dest);
  const std::int64_t srcSize = tavrel3BtreeGetPageSize(p->src);
  const std::int64_t destSize = tavrel3BtreeGetPageSize(p->dest);
  // An in-memory image has no file in which pages of another size could be laid out.
  if (srcSize != destSize && tavrel3PagerIsMemdb(destPager)) return TAVREL_READONLY;
  const Pgno destLockPage = tavrel3PendingBytePage(static_cast<int>(destSize));
  const std::int64_t end = static_cast<std::int64_t>(srcPgno) * srcSize;
  const std::int64_t copy = srcSize < destSize ? srcSize : destSize;
  int rc = TAVREL_OK;
  for (std::int64_t off = end - srcSize; rc == TAVREL_OK && off < end; off += destSize) {
    Pgno destPgno = static_cast<Pgno>(off / destSize) + 1;
    if (destPgno == destLockPage) continue;
    CachedPage* page = nullptr;
    rc = tavrel3PagerGet(destPager, destPgno, &page);
    if (rc == TAVREL_OK) rc = tavrel3PagerWrite(page);
    if (rc == TAVREL_OK) {
      auto* out = static_cast<std::uint8_t*>(tavrel3PagerGetData(page));
      std::memcpy(out + off % destSize, data + off % srcSize, static_cast<std::size_t>(copy));
      tavrel3BtreePageReplaced(page);
    }
    tavrel3PagerUnref(page);
  }
  return rc;
}

// Commits the finished copy into the destination: its image is cut to the size that holds
// the source's pages, its schema cookie raised, and its pager committed.
static int commitDestination(Backup* p, int srcPages) {
  Pager* destPager = tavrel3BtreePager(p->dest);
  Pager* srcPager = tavrel3BtreePager(p->src);
  const int srcSize = tavrel3BtreeGetPageSize(p->src);
  const int destSize = tavrel3BtreeGetPageSize(p->dest);
  // Other connections of the destination must see a changed schema.
  int rc = tavrel3BtreeUpdateMeta(p->dest, 1, p->destSchema + 1);
  if (rc != TAVREL_OK) return rc;
  if (p->destConnection != nullptr) tavrel3ResetInternalSchema(p->destConnection, 0);

  Pgno destPages;
  if (srcSize < destSize) {
    int ratio = destSize / srcSize;
    destPages = static_cast<Pgno>((srcPages + ratio - 1) / ratio);
    if (destPages == tavrel3PendingBytePage(destSize)) destPages--;
  } else {
    destPages = static_cast<Pgno>(srcPages) * static_cast<Pgno>(srcSize / destSize);
  }
  tavrel3PagerTruncateImage(destPager, destPages);

  if (srcSize >= destSize) {
    rc = tavrel3PagerCommitPhaseOne(destPager, nullptr, 0);
    if (rc == TAVREL_OK) rc = tavrel3BtreeCommitPhaseTwo(p->dest);
    return rc;
  }
  // Smaller source pages: the file ends inside the last destination page, and the source pages
  // that share the destination's lock-byte page (which the pager never writes) go straight
  // into the file. All of it is synced before the journal is finalised, which commits.
  rc = tavrel3PagerCommitPhaseOne(destPager, nullptr, 1);
  VfsFile* file = tavrel3PagerFile(destPager);
  const std::int64_t size = static_cast<std::int64_t>(srcSize) * srcPages;
  if (rc == TAVREL_OK && file->methods != nullptr) {
    const std::int64_t lockEnd = static_cast<std::int64_t>(tavrel3PendingByte) + destSize;
    const std::int64_t writeEnd = lockEnd < size ? lockEnd : size;
    for (std::int64_t off = tavrel3PendingByte + srcSize; rc == TAVREL_OK && off < writeEnd;
         off += srcSize) {
      CachedPage* page = nullptr;
      rc = tavrel3PagerGet(srcPager, static_cast<Pgno>(off / srcSize) + 1, &page);
      if (rc == TAVREL_OK) rc = tavrel3OsWrite(file, tavrel3PagerGetData(page), srcSize, off);
      tavrel3PagerUnref(page);
    }
    std::int64_t fileSize = 0;
    if (rc == TAVREL_OK) rc = tavrel3OsFileSize(file, &fileSize);
    if (rc == TAVREL_OK && fileSize > size) rc = tavrel3OsTruncate(file, size);
    if (rc == TAVREL_OK && !tavrel3PagerNosync(destPager)) {
      rc = tavrel3OsSync(file, TAVREL_SYNC_NORMAL);
    }
  }
  if (rc == TAVREL_OK) rc = tavrel3BtreeCommitPhaseTwo(p->dest);
  return rc;
}

// One step under the locks. REQUIRES: BackupLocks held.
static int backupStep(Backup* p, int pages) {
  if (isFatalError(p->rc)) return p->rc;
  int rc = TAVREL_OK;
  // A write in progress on the source would be copied half done; an internal copy (VACUUM)
  // copies the very transaction it built.
  if (p->destConnection != nullptr && tavrel3BtreeFileIsWriting(p->src)) rc = TAVREL_BUSY;
  if (rc == TAVREL_OK && !p->destLocked) {
    // A transaction of the destination connection itself would be committed or rolled back
    // with the copy: wait until it has ended.
    if (p->destConnection != nullptr && tavrel3BtreeIsInReadTrans(p->dest)) rc = TAVREL_BUSY;
    if (rc == TAVREL_OK) rc = tavrel3BtreeBeginTrans(p->dest, 2);
    if (rc == TAVREL_OK) {
      p->destLocked = 1;
      rc = tavrel3BtreeGetMeta(p->dest, 1, &p->destSchema);
    }
  }
  bool closeSrcTrans = false;
  if (rc == TAVREL_OK && !tavrel3BtreeIsInReadTrans(p->src)) {
    rc = tavrel3BtreeBeginTrans(p->src, 0);
    closeSrcTrans = rc == TAVREL_OK;
  }
  int srcPages = 0;
  if (rc == TAVREL_OK) {
    Pager* srcPager = tavrel3BtreePager(p->src);
    const Pgno srcLockPage = tavrel3PendingBytePage(tavrel3BtreeGetPageSize(p->src));
    rc = tavrel3PagerPagecount(srcPager, &srcPages);
    for (int i = 0;
         rc == TAVREL_OK && (pages < 0 || i < pages) && p->nextPage <= static_cast<Pgno>(srcPages);
         i++) {
      const Pgno pgno = p->nextPage;
      if (pgno != srcLockPage) {
        CachedPage* page = nullptr;
        rc = tavrel3PagerGet(srcPager, pgno, &page);
        if (rc == TAVREL_OK) {
          rc = backupOnePage(p, pgno, static_cast<const std::uint8_t*>(tavrel3PagerGetData(page)));
        }
        tavrel3PagerUnref(page);
      }
      if (rc == TAVREL_OK) p->nextPage++;
    }
  }
  if (rc == TAVREL_OK) {
    p->pageCount = srcPages;
    int left = srcPages + 1 - static_cast<int>(p->nextPage);
    p->remaining = left > 0 ? left : 0;
    if (p->nextPage > static_cast<Pgno>(srcPages)) rc = TAVREL_DONE;
  }
  if (rc == TAVREL_DONE) {
    rc = commitDestination(p, srcPages);
    if (rc == TAVREL_OK) {
      p->destLocked = 0;
      rc = TAVREL_DONE;
    }
  }
  if (closeSrcTrans) (void)tavrel3BtreeCommit(p->src);  // a read transaction: nothing to lose
  p->rc = rc;
  return rc;
}

int tavrel3_backup_step(tavrel3_backup* p, int pages) {
  if (p == nullptr) return TAVREL_MISUSE;
  BackupLocks locks(p);
  int rc = backupStep(p, pages);
  if (p->destConnection != nullptr) rc = tavrel3ApiExit(p->destConnection, rc);
  return rc;
}

// Unlinks the record and rolls back what the backup left open in the destination.
static int backupFinish(Backup* p) {
  unlinkBackup(p);
  if (p->destLocked) {
    (void)tavrel3BtreeRollback(p->dest);  // the step's error is the one reported
    p->destLocked = 0;
  }
  return p->rc == TAVREL_DONE ? TAVREL_OK : p->rc;
}

int tavrel3_backup_finish(tavrel3_backup* p) {
  if (p == nullptr) return TAVREL_OK;
  Connection* destination = p->destConnection;
  int rc;
  {
    BackupLocks locks(p);
    rc = backupFinish(p);
    if (destination != nullptr) {
      tavrel3Error(destination, rc, nullptr);
      rc = tavrel3ApiExit(destination, rc);
    }
  }
  if (p->ownsRecord) tavrel3Free(p);
  return rc;
}

int tavrel3_backup_remaining(tavrel3_backup* p) { return p != nullptr ? p->remaining : 0; }
int tavrel3_backup_pagecount(tavrel3_backup* p) { return p != nullptr ? p->pageCount : 0; }

int tavrel3BackupCopyFile(Connection* c, Btree* dest, Btree* src) {
  Backup b;
  std::memset(&b, 0, sizeof(b));
  b.srcConnection = c;
  b.src = src;
  b.dest = dest;
  b.nextPage = 1;
  int rc;
  {
    BackupLocks locks(&b);
    linkBackup(&b);
    (void)backupStep(&b, -1);
    rc = backupFinish(&b);
  }
  if (rc == TAVREL_OK) tavrel3BtreeUnfixPageSize(dest);
  return rc;
}

void tavrel3BackupUpdate(Backup* list, std::uint32_t pgno, const void* data) {
  for (Backup* p = list; p != nullptr; p = p->next) {
    if (isFatalError(p->rc) || pgno >= p->nextPage) continue;
    // The writer holds the source connection's mutex; the destination's comes after it.
    if (p->destConnection != nullptr) tavrel3_mutex_enter(p->destConnection->mutex);
    int rc = backupOnePage(p, pgno, static_cast<const std::uint8_t*>(data));
    if (p->destConnection != nullptr) tavrel3_mutex_leave(p->destConnection->mutex);
    if (rc != TAVREL_OK) p->rc = rc;
  }
}

void tavrel3BackupRestart(Backup* list) {
  for (Backup* p = list; p != nullptr; p = p->next) p->nextPage = 1;
}
