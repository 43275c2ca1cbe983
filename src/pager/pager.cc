// The pager. Invariants that make commits atomic and durable:
// - no page of the database file is overwritten before the journal record of its prior content
//   is synced (PGHDR_NEED_SYNC pages are written only after syncJournal);
// - the commit point is the removal (or zeroing, or truncation) of the journal, after the
//   database file has been synced; a journal that still exists with a valid header is hot and
//   is played back by the next user of the file;
// - every result that leaves the file or the cache in doubt (I/O error, full disk, corruption)
//   becomes the sticky error code, and the pager refuses to write until it has unlocked.
#include "pager/pager.h"

#include <atomic>
#include <cstring>
#include <type_traits>

#include "main/random.h"
#include "os/mem.h"
#include "os/vfs.h"
#include "pager/bitvec.h"
#include "pager/pager_int.h"
#include "pager/pcache.h"
#include "util/varint.h"

namespace {

constexpr std::uint8_t aJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
constexpr int kJournalHeaderBytes = 28;
constexpr Pgno kMaxPgnoDefault = 0x3FFFFFFF;
constexpr int kMaxPageSize = 0x8000;
constexpr int kMinPageSize = 512;
constexpr int kMaxSectorSize = 0x100000;

struct PagerSavepoint {
  std::int64_t journalStart;  // journal offset at which the savepoint started
  std::int64_t headerOffset;  // first journal header written after it started, 0 if none
  Bitvec* inSavepoint;        // pages already saved for it; owned
  Pgno savedPageCount;        // dbPageCount when opened
  std::uint32_t firstSubRecord;
};
static_assert(std::is_trivial_v<PagerSavepoint>);

}  // namespace

struct Pager {
  Vfs* vfs;
  bool exclusiveMode;       // locking mode EXCLUSIVE: keep locks and journal
  std::uint8_t journalMode;
  bool useJournal;
  bool noReadlock;
  bool noSync;
  bool fullSync;
  std::uint8_t syncFlags;
  bool tempFile;            // no name, or in memory
  bool readOnly;
  bool memDb;
  std::uint8_t state;       // PAGER_UNLOCK .. PAGER_SYNCED
  bool dbModified;
  bool needSync;            // the journal holds records not yet synced
  bool journalStarted;      // the header of the current segment has been synced
  bool changeCountDone;
  bool masterWritten;
  bool doNotSync;           // journalling the pages of one sector: no spilling of NEED_SYNC pages
  bool dbSizeValid;
  Pgno dbPageCount;
  Pgno startPageCount;      // dbPageCount at the start of the write transaction
  Pgno filePageCount;       // pages actually in the file
  int errCode;              // sticky error, 0 if none
  int recordCount;          // page records since the last header
  std::uint32_t cksumInit;  // nonce of the current segment
  std::uint32_t subRecordCount;
  Bitvec* inJournal;        // pages journalled in this transaction; owned
  VfsFile* fd;              // database file (inside this allocation)
  VfsFile* jfd;             // rollback journal (inside this allocation)
  VfsFile* sjfd;            // sub-journal (inside this allocation)
  std::int64_t journalOff;  // current write (or read) offset in the journal
  std::int64_t journalHdr;  // offset of the most recent header
  PagerSavepoint* savepoints;  // owned array
  int savepointCount;
  std::uint8_t dbFileVers[16];  // bytes 24..39 of page 1 as last read or written
  std::uint32_t sectorSize;
  std::uint16_t extraBytes;
  int vfsFlags;
  int pageSize;
  Pgno maxPgno;
  char* fileName;           // full path, "" for temporary and in-memory
  char* journalName;        // fileName + "-journal", "" for temporary and in-memory
  int (*busyHandler)(void*);
  void* busyArg;
  void (*reiniter)(CachedPage*);
  char* tempSpace;          // pageSize bytes from tavrel3PageMalloc; owned
  std::uint8_t* recordBuf;  // pageSize + 8 bytes: one journal record; owned
  char* masterBuf;          // vfs->maxPathname + 1 bytes: a master-journal name; owned
  std::int64_t journalSizeLimit;
  PCache cache;
  Backup* backups;          // online backups reading from this pager; not owned
};
static_assert(std::is_trivial_v<Pager>);

// The online-backup code lives above the B-tree layer and reaches the pager's page writes only
// through these hooks, installed by the first backup. Null until then: no pager has backups.
static std::atomic<const PagerBackupHooks*> backupHooks{nullptr};

void tavrel3PagerSetBackupHooks(const PagerBackupHooks* hooks) {
  backupHooks.store(hooks, std::memory_order_release);
}

// Page pgno now holds data in the file (or, for a playback, again holds it).
static void backupUpdate(Pager* p, Pgno pgno, const void* data) {
  if (p->backups == nullptr) return;
  const PagerBackupHooks* hooks = backupHooks.load(std::memory_order_acquire);
  if (hooks != nullptr && hooks->update != nullptr) hooks->update(p->backups, pgno, data);
}

// What the backups copied may no longer be what the file holds: they start again.
static void backupRestart(Pager* p) {
  if (p->backups == nullptr) return;
  const PagerBackupHooks* hooks = backupHooks.load(std::memory_order_acquire);
  if (hooks != nullptr && hooks->restart != nullptr) hooks->restart(p->backups);
}

// ---- Small helpers ---------------------------------------------------------------------------

static int read32(VfsFile* f, std::int64_t offset, std::uint32_t* out) {
  std::uint8_t b[4];
  int rc = tavrel3OsRead(f, b, 4, offset);
  *out = rc == TAVREL_OK ? tavrel3Get4byte(b) : 0;
  return rc;
}
static int write32(VfsFile* f, std::int64_t offset, std::uint32_t v) {
  std::uint8_t b[4];
  tavrel3Put4byte(b, v);
  return tavrel3OsWrite(f, b, 4, offset);
}

static bool isOpen(VfsFile* f) { return f->methods != nullptr; }

// A read that may run past the end of the file: the missing part reads as zeros. A short read
// of bytes the file does hold is a failure (TAVREL_IOERR_SHORT_READ), never taken for zeros.
static int readAllowShort(VfsFile* f, void* buf, int n, std::int64_t offset) {
  int rc = tavrel3OsRead(f, buf, n, offset);
  if (rc != TAVREL_IOERR_SHORT_READ) return rc;
  std::int64_t size = 0;
  int rc2 = tavrel3OsFileSize(f, &size);
  if (rc2 != TAVREL_OK) return rc2;
  if (offset + n <= size) return TAVREL_IOERR_SHORT_READ;
  if (size > offset) {
    // Re-read what the file has: the failed read may have delivered less than that.
    std::memset(buf, 0, static_cast<size_t>(n));
    rc = tavrel3OsRead(f, buf, static_cast<int>(size - offset), offset);
    if (rc != TAVREL_OK) return rc;
  }
  return TAVREL_OK;
}

Pgno tavrel3PendingBytePage(int pageSize) {
  return static_cast<Pgno>(tavrel3PendingByte / static_cast<std::uint32_t>(pageSize)) + 1;
}
static Pgno lockBytePage(const Pager* p) { return tavrel3PendingBytePage(p->pageSize); }

static int roundUp8(int n) { return (n + 7) & ~7; }

static int pagerStress(void* arg, CachedPage* pg);

// The error rule: an I/O error, a full disk or corruption becomes the sticky error code.
static void pager_unlock(Pager* p);
static int pagerError(Pager* p, int rc) {
  int primary = rc & 0xff;
  if (primary == TAVREL_FULL || primary == TAVREL_IOERR || primary == TAVREL_CORRUPT) {
    p->errCode = rc;
    if (p->state == PAGER_UNLOCK && tavrel3PcacheRefCount(&p->cache) == 0) pager_unlock(p);
  }
  return rc;
}

static std::uint32_t pager_cksum(const Pager* p, const std::uint8_t* data) {
  std::uint32_t cksum = p->cksumInit;
  for (int i = p->pageSize - 200; i > 0; i -= 200) cksum += data[i];
  return cksum;
}

static void setSectorSize(Pager* p) {
  if (p->tempFile || !isOpen(p->fd)) {
    p->sectorSize = 512;
    return;
  }
  int s = p->fd->methods->sectorSize ? p->fd->methods->sectorSize(p->fd) : 512;
  if (s < 512) s = 512;
  if (s > kMaxSectorSize) s = kMaxSectorSize;
  p->sectorSize = static_cast<std::uint32_t>(s);
}

static bool subjRequiresPage(const Pager* p, Pgno pgno) {
  for (int i = 0; i < p->savepointCount; i++) {
    const PagerSavepoint& s = p->savepoints[i];
    if (s.savedPageCount >= pgno && !tavrel3BitvecTest(s.inSavepoint, pgno)) return true;
  }
  return false;
}

static int addToSavepointBitvecs(Pager* p, Pgno pgno) {
  int rc = TAVREL_OK;
  for (int i = 0; i < p->savepointCount; i++) {
    PagerSavepoint& s = p->savepoints[i];
    if (pgno <= s.savedPageCount) rc |= tavrel3BitvecSet(s.inSavepoint, pgno);
  }
  return rc;
}

static void releaseAllSavepoints(Pager* p) {
  for (int i = 0; i < p->savepointCount; i++) tavrel3BitvecDestroy(p->savepoints[i].inSavepoint);
  if (!p->exclusiveMode) (void)tavrel3OsClose(p->sjfd);  // a temporary file: nothing to keep
  tavrel3Free(p->savepoints);
  p->savepoints = nullptr;
  p->savepointCount = 0;
  p->subRecordCount = 0;
}

static void pager_reset(Pager* p) {
  if (p->errCode != 0) return;
  backupRestart(p);
  tavrel3PcacheClear(&p->cache);
}

// Unlocks the file (outside exclusive mode): the journal is closed (it stays on disk if it is
// hot), and a sticky error is cleared once the lock is given up.
static void pager_unlock(Pager* p) {
  if (p->exclusiveMode) return;
  (void)tavrel3OsClose(p->jfd);  // the journal, if any, stays on disk for recovery
  tavrel3BitvecDestroy(p->inJournal);
  p->inJournal = nullptr;
  releaseAllSavepoints(p);
  if (!p->memDb) p->dbSizeValid = false;
  int rc = TAVREL_OK;
  if (isOpen(p->fd)) rc = p->fd->methods->unlock(p->fd, NO_LOCK);
  if (rc != TAVREL_OK) p->errCode = rc;
  if (p->errCode != 0) {
    if (rc == TAVREL_OK) p->errCode = 0;
    pager_reset(p);
  }
  p->changeCountDone = false;
  p->state = PAGER_UNLOCK;
  p->dbModified = false;
  p->needSync = false;
  p->masterWritten = false;
  p->journalOff = 0;
  p->journalStarted = false;
}

static int pager_wait_on_lock(Pager* p, int level) {
  if (p->state >= level) return TAVREL_OK;
  int rc;
  do {
    rc = tavrel3OsLock(p->fd, level);
  } while (rc == TAVREL_BUSY && p->busyHandler != nullptr && p->busyHandler(p->busyArg));
  if (rc == TAVREL_OK) p->state = static_cast<std::uint8_t>(level);
  return rc;
}

// ---- Journal headers -------------------------------------------------------------------------

// Next multiple of the sector size at or after journalOff (0 stays 0).
static std::int64_t journalHdrOffset(const Pager* p) {
  std::int64_t off = p->journalOff;
  if (off != 0) off = ((off - 1) / p->sectorSize + 1) * p->sectorSize;
  return off;
}

static int writeJournalHdr(Pager* p) {
  for (int i = 0; i < p->savepointCount; i++) {
    if (p->savepoints[i].headerOffset == 0) p->savepoints[i].headerOffset = p->journalOff;
  }
  p->journalHdr = p->journalOff = journalHdrOffset(p);
  int piece = p->pageSize < static_cast<int>(p->sectorSize) ? p->pageSize
                                                            : static_cast<int>(p->sectorSize);
  std::uint8_t* h = p->recordBuf;  // private to the pager, unlike the temp space
  std::memset(h, 0, static_cast<size_t>(piece));
  std::memcpy(h, aJournalMagic, sizeof aJournalMagic);
  bool countKnownLater = !(p->noSync || p->journalMode == PAGER_JOURNALMODE_MEMORY ||
                           (tavrel3OsDeviceCharacteristics(p->fd) & TAVREL_IOCAP_SAFE_APPEND));
  tavrel3Put4byte(h + 8, countKnownLater ? 0 : 0xFFFFFFFF);
  tavrel3_randomness(sizeof p->cksumInit, &p->cksumInit);
  tavrel3Put4byte(h + 12, p->cksumInit);
  tavrel3Put4byte(h + 16, p->startPageCount);
  tavrel3Put4byte(h + 20, p->sectorSize);
  tavrel3Put4byte(h + 24, static_cast<std::uint32_t>(p->pageSize));
  int rc = TAVREL_OK;
  for (std::uint32_t done = 0; rc == TAVREL_OK && done < p->sectorSize; done += piece) {
    rc = tavrel3OsWrite(p->jfd, h, piece, p->journalHdr + done);
  }
  p->journalOff += p->sectorSize;
  return rc;
}

// Reads the header at the next header offset at or after journalOff. TAVREL_DONE when there is
// no (complete, valid) header there: the journal ends.
static int readJournalHdr(Pager* p, std::int64_t journalSize, std::uint32_t* nRec,
                          std::uint32_t* dbSize) {
  p->journalOff = journalHdrOffset(p);
  if (p->journalOff + p->sectorSize > journalSize) return TAVREL_DONE;
  std::int64_t off = p->journalOff;
  std::uint8_t magic[8];
  int rc = tavrel3OsRead(p->jfd, magic, 8, off);
  if (rc != TAVREL_OK) return rc;
  if (std::memcmp(magic, aJournalMagic, 8) != 0) return TAVREL_DONE;
  if ((rc = read32(p->jfd, off + 8, nRec)) != TAVREL_OK) return rc;
  if ((rc = read32(p->jfd, off + 12, &p->cksumInit)) != TAVREL_OK) return rc;
  if ((rc = read32(p->jfd, off + 16, dbSize)) != TAVREL_OK) return rc;
  if (off == 0) {
    std::uint32_t sector = 0, pageSize = 0;
    if ((rc = read32(p->jfd, off + 20, &sector)) != TAVREL_OK) return rc;
    if ((rc = read32(p->jfd, off + 24, &pageSize)) != TAVREL_OK) return rc;
    auto pow2 = [](std::uint32_t v) { return (v & (v - 1)) == 0; };
    if (pageSize < kMinPageSize || pageSize > kMaxPageSize || !pow2(pageSize) ||
        sector < 512 || sector > kMaxSectorSize || !pow2(sector)) {
      return TAVREL_DONE;
    }
    std::uint32_t want = pageSize;
    rc = tavrel3PagerSetPagesize(p, &want);
    if (rc != TAVREL_OK) return rc;
    if (want != pageSize) return TAVREL_DONE;  // pages are referenced: cannot adopt it safely
    p->sectorSize = sector;
  }
  p->journalOff += p->sectorSize;
  return TAVREL_OK;
}

// Reads the master-journal name recorded at the end of the journal into out (size bytes);
// out is "" when there is none.
static int readMasterJournal(VfsFile* jfd, char* out, std::uint32_t size) {
  out[0] = 0;
  std::int64_t j = 0;
  int rc = tavrel3OsFileSize(jfd, &j);
  if (rc != TAVREL_OK || j < 16) return rc;
  std::uint32_t len = 0, cksum = 0;
  if ((rc = read32(jfd, j - 16, &len)) != TAVREL_OK) return rc;
  if (len >= size || len > j - 16 || len == 0) return TAVREL_OK;
  if ((rc = read32(jfd, j - 12, &cksum)) != TAVREL_OK) return rc;
  std::uint8_t magic[8];
  if ((rc = tavrel3OsRead(jfd, magic, 8, j - 8)) != TAVREL_OK) return rc;
  if (std::memcmp(magic, aJournalMagic, 8) != 0) return TAVREL_OK;
  if ((rc = tavrel3OsRead(jfd, out, static_cast<int>(len), j - 16 - len)) != TAVREL_OK) {
    out[0] = 0;
    return rc;
  }
  for (std::uint32_t i = 0; i < len; i++) cksum -= static_cast<std::uint32_t>(static_cast<signed char>(out[i]));
  if (cksum != 0) len = 0;
  out[len] = 0;
  return TAVREL_OK;
}

static int writeMasterJournal(Pager* p, const char* master) {
  if (master == nullptr || p->masterWritten || p->journalMode == PAGER_JOURNALMODE_MEMORY ||
      p->journalMode == PAGER_JOURNALMODE_OFF || !isOpen(p->jfd)) {
    return TAVREL_OK;
  }
  p->masterWritten = true;
  std::uint32_t len = static_cast<std::uint32_t>(std::strlen(master));
  std::uint32_t cksum = 0;
  for (std::uint32_t i = 0; i < len; i++) cksum += static_cast<std::uint32_t>(static_cast<signed char>(master[i]));
  if (p->fullSync) p->journalOff = journalHdrOffset(p);
  std::int64_t off = p->journalOff;
  int rc = write32(p->jfd, off, lockBytePage(p));
  if (rc == TAVREL_OK) rc = tavrel3OsWrite(p->jfd, master, static_cast<int>(len), off + 4);
  if (rc == TAVREL_OK) rc = write32(p->jfd, off + 4 + len, len);
  if (rc == TAVREL_OK) rc = write32(p->jfd, off + 8 + len, cksum);
  if (rc == TAVREL_OK) rc = tavrel3OsWrite(p->jfd, aJournalMagic, 8, off + 12 + len);
  if (rc != TAVREL_OK) return rc;
  p->journalOff += len + 20;
  p->needSync = !p->noSync;
  // A longer journal left from an earlier transaction (PERSIST) would hide the record.
  std::int64_t size = 0;
  rc = tavrel3OsFileSize(p->jfd, &size);
  if (rc == TAVREL_OK && size > p->journalOff) rc = tavrel3OsTruncate(p->jfd, p->journalOff);
  return rc;
}

// ---- Ending a transaction --------------------------------------------------------------------

static int pager_end_transaction(Pager* p, bool hasMaster) {
  if (p->state < PAGER_RESERVED) return TAVREL_OK;
  releaseAllSavepoints(p);
  int rc = TAVREL_OK;
  if (isOpen(p->jfd)) {
    if (p->journalMode == PAGER_JOURNALMODE_MEMORY || tavrel3IsMemJournal(p->jfd)) {
      bool wasMem = tavrel3IsMemJournal(p->jfd);
      rc = tavrel3OsClose(p->jfd);
      if (!wasMem && !p->tempFile && rc == TAVREL_OK) {
        rc = tavrel3OsDelete(p->vfs, p->journalName, 0);
      }
    } else if (p->journalMode == PAGER_JOURNALMODE_TRUNCATE) {
      rc = tavrel3OsTruncate(p->jfd, 0);
      // The truncation is the commit point: unsynced, a power loss could bring the journal
      // back and roll a reported commit back.
      if (rc == TAVREL_OK && !p->noSync) rc = tavrel3OsSync(p->jfd, p->syncFlags);
      rc = pagerError(p, rc);
      p->journalOff = 0;
      p->journalStarted = false;
    } else if (p->exclusiveMode || p->journalMode == PAGER_JOURNALMODE_PERSIST) {
      if (p->journalOff != 0) {
        if (hasMaster || p->journalSizeLimit == 0) {
          rc = tavrel3OsTruncate(p->jfd, 0);
        } else {
          static const std::uint8_t zeros[kJournalHeaderBytes] = {};
          rc = tavrel3OsWrite(p->jfd, zeros, kJournalHeaderBytes, 0);
        }
        if (rc == TAVREL_OK && !p->noSync) {
          rc = tavrel3OsSync(p->jfd, p->syncFlags | TAVREL_SYNC_DATAONLY);
        }
        if (rc == TAVREL_OK && p->journalSizeLimit > 0) {
          std::int64_t size = 0;
          rc = tavrel3OsFileSize(p->jfd, &size);
          if (rc == TAVREL_OK && size > p->journalSizeLimit) {
            rc = tavrel3OsTruncate(p->jfd, p->journalSizeLimit);
          }
        }
        rc = pagerError(p, rc);
      }
      p->journalOff = 0;
      p->journalStarted = false;
    } else {
      // DELETE, or OFF with a journal left from an earlier mode: the deletion is the commit.
      rc = tavrel3OsClose(p->jfd);
      if (rc == TAVREL_OK && !p->tempFile) rc = tavrel3OsDelete(p->vfs, p->journalName, 0);
    }
    if (rc == TAVREL_OK) {
      tavrel3PcacheCleanAll(&p->cache);
    }
    tavrel3BitvecDestroy(p->inJournal);
    p->inJournal = nullptr;
    p->recordCount = 0;
  } else {
    tavrel3PcacheCleanAll(&p->cache);
    tavrel3BitvecDestroy(p->inJournal);
    p->inJournal = nullptr;
  }
  int rc2 = TAVREL_OK;
  if (rc != TAVREL_OK) {
    // The journal could not be finalised: the transaction is not committed and the journal is
    // hot. The cached pages hold the new content; the sticky error discards them at unlock.
    rc = pagerError(p, rc);
  } else if (!p->exclusiveMode) {
    if (isOpen(p->fd)) rc2 = p->fd->methods->unlock(p->fd, SHARED_LOCK);
    p->state = PAGER_SHARED;
    p->changeCountDone = false;
  } else if (p->state == PAGER_SYNCED) {
    p->state = PAGER_EXCLUSIVE;
  }
  p->masterWritten = false;
  p->needSync = false;
  p->dbModified = false;
  p->startPageCount = 0;
  if (rc == TAVREL_OK) tavrel3PcacheTruncate(&p->cache, p->dbPageCount);
  if (!p->memDb) p->dbSizeValid = false;
  return rc != TAVREL_OK ? rc : rc2;
}

// ---- File size -------------------------------------------------------------------------------

// Makes the database file n pages long. Only with EXCLUSIVE held and an open file.
static int pager_truncate(Pager* p, Pgno n) {
  if (p->state < PAGER_EXCLUSIVE || !isOpen(p->fd)) return TAVREL_OK;
  std::int64_t size = 0;
  std::int64_t want = static_cast<std::int64_t>(n) * p->pageSize;
  int rc = tavrel3OsFileSize(p->fd, &size);
  if (rc == TAVREL_OK && size != want) {
    if (size > want) {
      rc = tavrel3OsTruncate(p->fd, want);
    } else {
      static const char zero = 0;
      rc = tavrel3OsWrite(p->fd, &zero, 1, want - 1);
    }
  }
  if (rc == TAVREL_OK) p->filePageCount = n;
  return rc;
}

int tavrel3PagerPagecount(Pager* p, int* count) {
  if (p->errCode != 0) {
    if (count) *count = -1;
    return p->errCode;
  }
  Pgno pages;
  if (p->dbSizeValid) {
    pages = p->dbPageCount;
  } else {
    std::int64_t n = 0;
    if (isOpen(p->fd)) {
      int rc = tavrel3OsFileSize(p->fd, &n);
      if (rc != TAVREL_OK) {
        pagerError(p, rc);
        if (count) *count = -1;
        return rc;
      }
    }
    if (n > 0 && n < p->pageSize) pages = 1;
    else pages = static_cast<Pgno>(n / p->pageSize);
    if (p->state != PAGER_UNLOCK) {
      p->dbPageCount = pages;
      p->filePageCount = pages;
      p->dbSizeValid = true;
    }
  }
  if (pages > p->maxPgno) p->maxPgno = pages;
  if (count) *count = static_cast<int>(pages);
  return TAVREL_OK;
}

// ---- Playback --------------------------------------------------------------------------------

// A record read came back short: the end of the journal if the file really ends inside it
// (TAVREL_DONE), else a failed read.
static int recordCutOff(VfsFile* jfd, std::int64_t offset, int size) {
  std::int64_t j = 0;
  int rc = tavrel3OsFileSize(jfd, &j);
  if (rc != TAVREL_OK) return rc;
  return offset + size > j ? TAVREL_DONE : TAVREL_IOERR_SHORT_READ;
}

// Plays back one record at *offset of the main journal (isMainJrnl) or the sub-journal and
// advances *offset. TAVREL_DONE marks the end of the records of this segment.
static int pager_playback_one_page(Pager* p, bool isMainJrnl, bool isUnsync, std::int64_t* offset,
                                   bool isSavepnt, Bitvec* done) {
  VfsFile* jfd = isMainJrnl ? p->jfd : p->sjfd;
  auto* data = reinterpret_cast<std::uint8_t*>(p->tempSpace);
  std::uint32_t pgno = 0;
  int rc = read32(jfd, *offset, &pgno);
  if (rc == TAVREL_OK) rc = tavrel3OsRead(jfd, data, p->pageSize, *offset + 4);
  if (rc == TAVREL_IOERR_SHORT_READ) {
    return recordCutOff(jfd, *offset, p->pageSize + (isMainJrnl ? 8 : 4));
  }
  if (rc != TAVREL_OK) return rc;
  *offset += p->pageSize + 4 + (isMainJrnl ? 4 : 0);
  if (pgno == 0 || pgno == lockBytePage(p)) return TAVREL_DONE;
  if (pgno > p->dbPageCount || tavrel3BitvecTest(done, pgno)) return TAVREL_OK;
  if (isMainJrnl) {
    std::uint32_t cksum = 0;
    rc = read32(jfd, *offset - 4, &cksum);
    if (rc == TAVREL_IOERR_SHORT_READ) return recordCutOff(jfd, *offset - 4, 4);
    if (rc != TAVREL_OK) return rc;
    if (!isSavepnt && cksum != pager_cksum(p, data)) return TAVREL_DONE;
  }
  if (done != nullptr && (rc = tavrel3BitvecSet(done, pgno)) != TAVREL_OK) return rc;

  CachedPage* pg = tavrel3PagerLookup(p, pgno);
  if (p->state >= PAGER_EXCLUSIVE && (pg == nullptr || !(pg->flags & PGHDR_NEED_SYNC)) &&
      isOpen(p->fd) && !isUnsync) {
    rc = tavrel3OsWrite(p->fd, data, p->pageSize, static_cast<std::int64_t>(pgno - 1) * p->pageSize);
    if (pgno > p->filePageCount) p->filePageCount = pgno;
    if (rc == TAVREL_OK) backupUpdate(p, pgno, data);
  } else if (!isMainJrnl && pg == nullptr) {
    // A savepoint rollback of a page neither cached nor written to the file: load it without
    // content and make it dirty, so the restored image reaches the file at commit.
    rc = tavrel3PagerAcquire(p, pgno, &pg, 1);
    if (rc != TAVREL_OK) return rc;
    tavrel3PcacheMakeDirty(pg);
  }
  if (pg != nullptr) {
    std::memcpy(pg->data, data, static_cast<size_t>(p->pageSize));
    if (p->reiniter != nullptr) p->reiniter(pg);
    if (isMainJrnl && (!isSavepnt || *offset <= p->journalHdr)) {
      // Restored to its content at the start of the transaction, which the file also holds.
      tavrel3PcacheMakeClean(pg);
    }
    if (pgno == 1) std::memcpy(p->dbFileVers, data + 24, sizeof p->dbFileVers);
    tavrel3PcacheRelease(pg);
  }
  return rc;
}

// Deletes master journal name unless some journal it lists still refers to it.
static int pager_delmaster(Vfs* vfs, const char* master) {
  auto* mfd = static_cast<VfsFile*>(tavrel3MallocZero(vfs->fileSize * 2));
  if (mfd == nullptr) return TAVREL_NOMEM;
  auto* jfd = reinterpret_cast<VfsFile*>(reinterpret_cast<char*>(mfd) + vfs->fileSize);
  char* list = nullptr;
  int rc = tavrel3OsOpen(vfs, master, mfd, TAVREL_OPEN_READONLY | TAVREL_OPEN_MASTER_JOURNAL,
                         nullptr);
  std::int64_t size = 0;
  if (rc == TAVREL_OK) rc = tavrel3OsFileSize(mfd, &size);
  bool inUse = false;
  if (rc == TAVREL_OK && size > 0) {
    int nameSize = vfs->maxPathname + 1;
    list = static_cast<char*>(tavrel3Malloc(static_cast<int>(size) + nameSize + 1));
    if (list == nullptr) rc = TAVREL_NOMEM;
    if (rc == TAVREL_OK) rc = tavrel3OsRead(mfd, list, static_cast<int>(size), 0);
    if (rc == TAVREL_OK) {
      list[size] = 0;  // a last name without its terminator still ends here
      char* childMaster = list + size + 1;
      for (char* name = list; rc == TAVREL_OK && name < list + size;
           name += std::strlen(name) + 1) {
        int exists = 0;
        rc = tavrel3OsAccess(vfs, name, TAVREL_ACCESS_EXISTS, &exists);
        if (rc != TAVREL_OK || !exists) continue;
        rc = tavrel3OsOpen(vfs, name, jfd, TAVREL_OPEN_READONLY | TAVREL_OPEN_MAIN_JOURNAL,
                           nullptr);
        if (rc != TAVREL_OK) break;
        rc = readMasterJournal(jfd, childMaster, static_cast<std::uint32_t>(nameSize));
        (void)tavrel3OsClose(jfd);
        if (rc == TAVREL_OK && childMaster[0] != 0 && std::strcmp(childMaster, master) == 0) {
          inUse = true;  // that journal is hot and needs the master to decide
          break;
        }
      }
    }
  }
  (void)tavrel3OsClose(mfd);
  if (rc == TAVREL_OK && !inUse) rc = tavrel3OsDelete(vfs, master, 0);
  tavrel3Free(list);
  tavrel3Free(mfd);
  return rc;
}

int tavrel3PagerDeleteMaster(Vfs* vfs, const char* master) {
  int exists = 0;
  int rc = tavrel3OsAccess(vfs, master, TAVREL_ACCESS_EXISTS, &exists);
  if (rc != TAVREL_OK || !exists) return rc;
  return pager_delmaster(vfs, master);
}

// Plays the whole journal back (a rollback, or a hot journal when isHot) and, on success, ends
// the transaction. Unsynced records of the last segment are only trusted when not hot.
static int pager_playback(Pager* p, bool isHot) {
  std::int64_t szJ = 0;
  std::uint32_t nRec = 0, mxPg = 0;
  bool resetDone = false;
  char* master = p->masterBuf;
  int rc = tavrel3OsFileSize(p->jfd, &szJ);
  if (rc != TAVREL_OK || szJ == 0) goto end_playback;

  rc = readMasterJournal(p->jfd, master, static_cast<std::uint32_t>(p->vfs->maxPathname + 1));
  if (rc == TAVREL_OK && master[0] != 0) {
    int exists = 0;
    rc = tavrel3OsAccess(p->vfs, master, TAVREL_ACCESS_EXISTS, &exists);
    // No master journal: the multi-file transaction committed; this journal is not live.
    if (rc != TAVREL_OK || !exists) goto end_playback;
  }
  master[0] = 0;
  if (rc != TAVREL_OK) goto end_playback;
  p->journalOff = 0;

  for (;;) {
    rc = readJournalHdr(p, szJ, &nRec, &mxPg);
    if (rc != TAVREL_OK) {
      if (rc == TAVREL_DONE) rc = TAVREL_OK;
      goto end_playback;
    }
    std::int64_t recordSize = p->pageSize + 8;
    if (nRec == 0xFFFFFFFF) {
      nRec = static_cast<std::uint32_t>((szJ - p->sectorSize) / recordSize);
    }
    bool isUnsync = false;
    if (nRec == 0 && !isHot && p->journalHdr + p->sectorSize == p->journalOff) {
      nRec = static_cast<std::uint32_t>((szJ - p->journalOff) / recordSize);
      isUnsync = true;
    }
    if (p->journalOff == p->sectorSize) {
      rc = pager_truncate(p, mxPg);
      if (rc != TAVREL_OK) goto end_playback;
      p->dbPageCount = mxPg;
    }
    for (std::uint32_t u = 0; u < nRec; u++) {
      if (isHot && !resetDone) {
        pager_reset(p);
        resetDone = true;
      }
      rc = pager_playback_one_page(p, true, isUnsync, &p->journalOff, false, nullptr);
      if (rc != TAVREL_OK) {
        if (rc == TAVREL_DONE) {
          rc = TAVREL_OK;
          p->journalOff = szJ;
          break;
        }
        // An I/O error stays what it is; the journal is still there for the next attempt.
        if ((rc & 0xff) != TAVREL_IOERR && (rc & 0xff) != TAVREL_FULL &&
            (rc & 0xff) != TAVREL_NOMEM) {
          rc = TAVREL_CORRUPT;
        }
        goto end_playback;
      }
    }
  }

end_playback:
  p->changeCountDone = p->tempFile;
  if (rc == TAVREL_OK) {
    rc = readMasterJournal(p->jfd, master, static_cast<std::uint32_t>(p->vfs->maxPathname + 1));
  }
  if (rc == TAVREL_OK && p->state >= PAGER_EXCLUSIVE && isOpen(p->fd) && !p->noSync) {
    // The restored pages must be durable before the journal that holds them goes; otherwise a
    // crash right after finalising the journal would leave the file half restored.
    rc = tavrel3OsSync(p->fd, p->syncFlags);
  }
  if (rc == TAVREL_OK) {
    bool hasMaster = master[0] != 0;
    rc = pager_end_transaction(p, hasMaster);
    if (rc == TAVREL_OK && hasMaster) {
      int exists = 0;
      rc = tavrel3OsAccess(p->vfs, master, TAVREL_ACCESS_EXISTS, &exists);
      if (rc == TAVREL_OK && exists) rc = pager_delmaster(p->vfs, master);
    }
  }
  setSectorSize(p);
  return rc;
}

// Plays back to savepoint t (the whole transaction when t is null).
static int pagerPlaybackSavepoint(Pager* p, PagerSavepoint* t) {
  std::int64_t szJ = p->journalOff;
  Bitvec* done = nullptr;
  int rc = TAVREL_OK;
  if (t != nullptr) {
    done = tavrel3BitvecCreate(t->savedPageCount);
    if (done == nullptr) return TAVREL_NOMEM;
  }
  p->dbPageCount = t != nullptr ? t->savedPageCount : p->startPageCount;
  std::int64_t recordSize = p->pageSize + 8;
  if (t != nullptr && isOpen(p->jfd)) {
    std::int64_t hdrOff = t->headerOffset != 0 ? t->headerOffset : szJ;
    p->journalOff = t->journalStart;
    while (rc == TAVREL_OK && p->journalOff < hdrOff) {
      rc = pager_playback_one_page(p, true, false, &p->journalOff, true, done);
    }
  } else {
    p->journalOff = 0;
  }
  if (rc == TAVREL_DONE) rc = TAVREL_OK;
  while (rc == TAVREL_OK && p->journalOff < szJ && isOpen(p->jfd)) {
    std::uint32_t nRec = 0, dummy = 0;
    rc = readJournalHdr(p, szJ, &nRec, &dummy);
    if (rc == TAVREL_DONE) {
      rc = TAVREL_OK;
      break;
    }
    if (rc != TAVREL_OK) break;
    if (nRec == 0 && p->journalHdr + p->sectorSize == p->journalOff) {
      nRec = static_cast<std::uint32_t>((szJ - p->journalOff) / recordSize);
    }
    for (std::uint32_t i = 0; rc == TAVREL_OK && i < nRec && p->journalOff < szJ; i++) {
      rc = pager_playback_one_page(p, true, false, &p->journalOff, true, done);
    }
    if (rc == TAVREL_DONE) rc = TAVREL_OK;
  }
  if (t != nullptr && rc == TAVREL_OK) {
    for (std::uint32_t i = t->firstSubRecord; rc == TAVREL_OK && i < p->subRecordCount; i++) {
      std::int64_t off = static_cast<std::int64_t>(i) * (p->pageSize + 4);
      rc = pager_playback_one_page(p, false, false, &off, true, done);
    }
    if (rc == TAVREL_DONE) rc = TAVREL_OK;
  }
  tavrel3BitvecDestroy(done);
  // Restore the write position whatever happened: later records must never overwrite these.
  p->journalOff = szJ;
  return rc;
}

// ---- Open and close --------------------------------------------------------------------------

int tavrel3PagerOpen(Vfs* vfs, Pager** out, const char* name, int extraBytes, int flags,
                     int vfsFlags) {
  *out = nullptr;
  bool memDb = name != nullptr && std::strcmp(name, ":memory:") == 0;
  bool named = name != nullptr && name[0] != 0 && !memDb;
  int pathSize = vfs->maxPathname + 1;
  char* path = static_cast<char*>(tavrel3Malloc(pathSize));
  if (path == nullptr) return TAVREL_NOMEM;
  path[0] = 0;
  int rc = TAVREL_OK;
  if (named) {
    rc = tavrel3OsFullPathname(vfs, name, pathSize, path);
    if (rc == TAVREL_OK && static_cast<int>(std::strlen(path)) > vfs->maxPathname - 8) {
      rc = TAVREL_CANTOPEN;
    }
    if (rc != TAVREL_OK) {
      tavrel3Free(path);
      return rc;
    }
  }
  int pathLen = static_cast<int>(std::strlen(path));
  int journalFileSize = vfs->fileSize > tavrel3MemJournalSize() ? vfs->fileSize
                                                                 : tavrel3MemJournalSize();
  int size = roundUp8(sizeof(Pager)) + roundUp8(vfs->fileSize) + 2 * roundUp8(journalFileSize) +
             roundUp8(pathLen + 1) + roundUp8(pathLen + 9) + roundUp8(pathSize);
  auto* block = static_cast<char*>(tavrel3MallocZero(size));
  if (block == nullptr) {
    tavrel3Free(path);
    return TAVREL_NOMEM;
  }
  auto* p = reinterpret_cast<Pager*>(block);
  char* cursor = block + roundUp8(sizeof(Pager));
  p->fd = reinterpret_cast<VfsFile*>(cursor);
  cursor += roundUp8(vfs->fileSize);
  p->jfd = reinterpret_cast<VfsFile*>(cursor);
  cursor += roundUp8(journalFileSize);
  p->sjfd = reinterpret_cast<VfsFile*>(cursor);
  cursor += roundUp8(journalFileSize);
  p->fileName = cursor;
  cursor += roundUp8(pathLen + 1);
  p->journalName = cursor;
  cursor += roundUp8(pathLen + 9);
  p->masterBuf = cursor;
  std::memcpy(p->fileName, path, static_cast<size_t>(pathLen) + 1);
  if (named) {
    std::memcpy(p->journalName, path, static_cast<size_t>(pathLen));
    std::memcpy(p->journalName + pathLen, "-journal", 9);
  }
  tavrel3Free(path);
  p->vfs = vfs;
  p->vfsFlags = vfsFlags;

  std::uint32_t pageSize = 1024;
  if (named) {
    int outFlags = 0;
    rc = tavrel3OsOpen(vfs, p->fileName, p->fd, vfsFlags, &outFlags);
    if (rc != TAVREL_OK) {
      tavrel3Free(block);
      return rc;
    }
    p->readOnly = (outFlags & TAVREL_OPEN_READONLY) != 0;
    if (!p->readOnly) {
      setSectorSize(p);
      if (p->sectorSize > pageSize) pageSize = p->sectorSize > 8192 ? 8192 : p->sectorSize;
    }
  } else {
    p->tempFile = true;
    p->state = PAGER_EXCLUSIVE;
  }
  p->memDb = memDb;
  p->pageSize = 0;
  tavrel3PcacheOpen(1024, extraBytes, !memDb, nullptr, nullptr, &p->cache);
  rc = tavrel3PagerSetPagesize(p, &pageSize);
  if (rc != TAVREL_OK) {
    (void)tavrel3OsClose(p->fd);
    tavrel3Free(block);
    return rc;
  }
  if (!memDb) {
    p->cache.stress = pagerStress;
    p->cache.stressArg = p;
  }
  p->useJournal = (flags & PAGER_OMIT_JOURNAL) == 0;
  p->noReadlock = (flags & PAGER_NO_READLOCK) != 0 && p->readOnly;
  p->maxPgno = kMaxPgnoDefault;
  p->dbSizeValid = memDb;
  p->exclusiveMode = p->tempFile;
  p->changeCountDone = p->tempFile;
  p->noSync = p->tempFile || !p->useJournal;
  p->fullSync = !p->noSync;
  p->syncFlags = TAVREL_SYNC_NORMAL;
  p->journalSizeLimit = -1;
  p->extraBytes = static_cast<std::uint16_t>(extraBytes);
  setSectorSize(p);
  if (memDb) p->journalMode = PAGER_JOURNALMODE_MEMORY;
  *out = p;
  return TAVREL_OK;
}

static void pagerUnlockAndRollback(Pager* p) {
  if (p->errCode == TAVREL_OK && p->state >= PAGER_RESERVED) {
    tavrel3BeginBenignMalloc();
    (void)tavrel3PagerRollback(p);  // failures leave a hot journal for the next user
    tavrel3EndBenignMalloc();
  }
  pager_unlock(p);
}

int tavrel3PagerClose(Pager* p) {
  p->errCode = 0;
  p->exclusiveMode = false;
  pager_reset(p);
  if (p->memDb) {
    pager_unlock(p);
  } else {
    // Only synced parts of the journal may be played back now: the unsynced rest was never
    // written to the file.
    p->journalHdr = -1;
    pagerUnlockAndRollback(p);
  }
  (void)tavrel3OsClose(p->jfd);
  (void)tavrel3OsClose(p->sjfd);
  (void)tavrel3OsClose(p->fd);
  tavrel3BitvecDestroy(p->inJournal);
  tavrel3PageFree(p->tempSpace);
  tavrel3Free(p->recordBuf);
  tavrel3PcacheClose(&p->cache);
  tavrel3Free(p);
  return TAVREL_OK;
}

int tavrel3PagerReadFileheader(Pager* p, int n, unsigned char* dest) {
  std::memset(dest, 0, static_cast<size_t>(n));
  if (!isOpen(p->fd)) return TAVREL_OK;
  return readAllowShort(p->fd, dest, n, 0);
}

int tavrel3PagerSetPagesize(Pager* p, std::uint32_t* pageSize) {
  if (p->errCode != 0) return p->errCode;
  std::uint32_t size = *pageSize;
  // Changing the size discards the cache: never while pages are referenced or hold changes.
  if (size != 0 && static_cast<int>(size) != p->pageSize && (!p->memDb || p->dbPageCount == 0) &&
      tavrel3PcacheRefCount(&p->cache) == 0 && p->cache.dirtyHead == nullptr) {
    char* temp = static_cast<char*>(tavrel3PageMalloc(static_cast<int>(size)));
    auto* record = static_cast<std::uint8_t*>(tavrel3Malloc(static_cast<int>(size) + 8));
    if (temp == nullptr || record == nullptr) {
      tavrel3PageFree(temp);
      tavrel3Free(record);
      return TAVREL_NOMEM;
    }
    pager_reset(p);
    p->pageSize = static_cast<int>(size);
    tavrel3PageFree(p->tempSpace);
    tavrel3Free(p->recordBuf);
    p->tempSpace = temp;
    p->recordBuf = record;
    tavrel3PcacheSetPageSize(&p->cache, static_cast<int>(size));
  }
  *pageSize = static_cast<std::uint32_t>(p->pageSize);
  return TAVREL_OK;
}

void tavrel3PagerSetCachesize(Pager* p, int pages) { tavrel3PcacheSetCachesize(&p->cache, pages); }

void tavrel3PagerSetSafetyLevel(Pager* p, int level, int fullFsync) {
  p->noSync = level == 1 || p->tempFile || !p->useJournal;
  p->fullSync = level == 3 && !p->tempFile;
  p->syncFlags = fullFsync ? TAVREL_SYNC_FULL : TAVREL_SYNC_NORMAL;
  if (p->noSync) p->needSync = false;
}

int tavrel3PagerMaxPageCount(Pager* p, int n) {
  if (n > 0) p->maxPgno = static_cast<Pgno>(n);
  (void)tavrel3PagerPagecount(p, nullptr);
  return static_cast<int>(p->maxPgno);
}

std::int64_t tavrel3PagerJournalSizeLimit(Pager* p, std::int64_t limit) {
  if (limit >= -1) p->journalSizeLimit = limit;
  return p->journalSizeLimit;
}

int tavrel3PagerLockingMode(Pager* p, int mode) {
  if (mode >= 0 && !p->tempFile) p->exclusiveMode = mode == PAGER_LOCKINGMODE_EXCLUSIVE;
  return p->exclusiveMode ? PAGER_LOCKINGMODE_EXCLUSIVE : PAGER_LOCKINGMODE_NORMAL;
}

int tavrel3PagerJournalMode(Pager* p, int mode) {
  // A change between MEMORY and a file journal while a journal is open would leave a journal
  // of the wrong kind (a MemJournal cannot be zeroed in place): refused until it is closed.
  if (!p->memDb && mode >= 0 && mode <= PAGER_JOURNALMODE_MEMORY) {
    bool toMem = mode == PAGER_JOURNALMODE_MEMORY;
    bool fromMem = p->journalMode == PAGER_JOURNALMODE_MEMORY;
    if (!isOpen(p->jfd) || toMem == fromMem) p->journalMode = static_cast<std::uint8_t>(mode);
  }
  return p->journalMode;
}

void tavrel3PagerSetBusyhandler(Pager* p, int (*handler)(void*), void* arg) {
  p->busyHandler = handler;
  p->busyArg = arg;
}
void tavrel3PagerSetReiniter(Pager* p, void (*reinit)(CachedPage*)) { p->reiniter = reinit; }

const char* tavrel3PagerFilename(Pager* p) { return p->fileName; }
const char* tavrel3PagerJournalname(Pager* p) { return p->journalName; }
VfsFile* tavrel3PagerFile(Pager* p) { return p->fd; }
Vfs* tavrel3PagerVfs(Pager* p) { return p->vfs; }
int tavrel3PagerRefcount(Pager* p) { return tavrel3PcacheRefCount(&p->cache); }
int tavrel3PagerIsreadonly(Pager* p) { return p->readOnly; }
int tavrel3PagerIsMemdb(Pager* p) { return p->memDb; }
int tavrel3PagerNosync(Pager* p) { return p->noSync; }
int tavrel3PagerState(Pager* p) { return p->state; }
void* tavrel3PagerTempSpace(Pager* p) { return p->tempSpace; }
Backup** tavrel3PagerBackupPtr(Pager* p) { return &p->backups; }

// ---- Getting pages ---------------------------------------------------------------------------

static void pagerUnlockIfUnused(Pager* p) {
  if (tavrel3PcacheRefCount(&p->cache) != 0) return;
  if (p->exclusiveMode && p->journalOff == 0) return;  // nothing to roll back, lock is kept
  pagerUnlockAndRollback(p);
}

// Whether the journal is hot: it exists, nobody holds RESERVED, the database has pages and the
// journal's first byte is not zero. A journal of an empty database is deleted instead.
static int hasHotJournal(Pager* p, bool* hot) {
  *hot = false;
  if (isOpen(p->jfd)) return TAVREL_OK;
  int exists = 0;
  int rc = tavrel3OsAccess(p->vfs, p->journalName, TAVREL_ACCESS_EXISTS, &exists);
  if (rc != TAVREL_OK || !exists) return rc;
  int reserved = 0;
  rc = p->fd->methods->checkReservedLock(p->fd, &reserved);
  if (rc != TAVREL_OK || reserved) return rc;
  int pages = 0;
  rc = tavrel3PagerPagecount(p, &pages);
  if (rc != TAVREL_OK) return rc;
  if (pages == 0) {
    // Nothing to restore; a stale journal would otherwise be taken for a live one later.
    return tavrel3OsDelete(p->vfs, p->journalName, 0);
  }
  VfsFile* jfd = p->jfd;
  rc = tavrel3OsOpen(p->vfs, p->journalName, jfd,
                     TAVREL_OPEN_READONLY | TAVREL_OPEN_MAIN_JOURNAL, nullptr);
  if (rc == TAVREL_CANTOPEN) return TAVREL_OK;  // gone meanwhile: rolled back by another
  if (rc != TAVREL_OK) return rc;
  std::uint8_t first = 0;
  rc = readAllowShort(jfd, &first, 1, 0);  // an empty journal is not hot
  (void)tavrel3OsClose(jfd);
  *hot = rc == TAVREL_OK && first != 0;
  return rc;
}

// Takes SHARED (recovering a hot journal) and revalidates the cache. On failure the pager is
// unlocked.
static int pagerSharedLock(Pager* p, bool errorReset) {
  int rc = TAVREL_OK;
  if (p->noReadlock) {
    p->state = PAGER_SHARED;
  } else if (!errorReset) {
    rc = pager_wait_on_lock(p, SHARED_LOCK);
    if (rc != TAVREL_OK) {
      pager_unlock(p);
      return pagerError(p, rc);
    }
  }
  bool hot = false;
  if (!errorReset && !p->noReadlock) {
    rc = hasHotJournal(p, &hot);
    if (rc != TAVREL_OK) goto failed;
  }
  if (hot || errorReset) {
    // Straight to EXCLUSIVE: no other process may see the file half restored.
    if (isOpen(p->fd)) rc = tavrel3OsLock(p->fd, EXCLUSIVE_LOCK);
    if (rc != TAVREL_OK) goto failed;
    p->state = PAGER_EXCLUSIVE;
    if (!isOpen(p->jfd)) {
      int exists = 0;
      rc = tavrel3OsAccess(p->vfs, p->journalName, TAVREL_ACCESS_EXISTS, &exists);
      if (rc == TAVREL_OK && !exists) rc = TAVREL_BUSY;  // another process rolled it back
      if (rc != TAVREL_OK) goto failed;
      int outFlags = 0;
      rc = tavrel3OsOpen(p->vfs, p->journalName, p->jfd,
                         TAVREL_OPEN_READWRITE | TAVREL_OPEN_MAIN_JOURNAL, &outFlags);
      if (rc == TAVREL_OK && (outFlags & TAVREL_OPEN_READONLY)) {
        (void)tavrel3OsClose(p->jfd);
        rc = TAVREL_CANTOPEN;
      }
      if (rc != TAVREL_OK) goto failed;
    }
    p->journalStarted = false;
    p->journalOff = 0;
    p->masterWritten = false;
    p->journalHdr = 0;
    p->dbSizeValid = false;
    rc = pager_playback(p, true);
    if (rc != TAVREL_OK) goto failed;
    if (p->exclusiveMode && p->state < PAGER_EXCLUSIVE) p->state = PAGER_EXCLUSIVE;
  }
  if (tavrel3PcachePagecount(&p->cache) > 0) {
    int pages = 0;
    rc = tavrel3PagerPagecount(p, &pages);
    if (rc != TAVREL_OK) goto failed;
    std::uint8_t vers[16] = {};
    if (pages > 0) {
      rc = readAllowShort(p->fd, vers, sizeof vers, 24);
      if (rc != TAVREL_OK) goto failed;
    }
    if (std::memcmp(vers, p->dbFileVers, sizeof vers) != 0) pager_reset(p);  // changed by another
  }
  return TAVREL_OK;

failed:
  pager_unlock(p);
  return pagerError(p, rc);
}

int tavrel3PagerAcquire(Pager* p, Pgno pgno, CachedPage** out, int noContent) {
  *out = nullptr;
  if (pgno == 0 || pgno > 0x7FFFFFFF || pgno == lockBytePage(p)) return TAVREL_CORRUPT;
  bool errorReset = false;
  if (!p->memDb && p->exclusiveMode && tavrel3PcacheRefCount(&p->cache) == 0 && p->errCode != 0) {
    errorReset = isOpen(p->jfd);
    p->errCode = 0;
    pager_reset(p);
  }
  if (p->errCode != 0 && p->errCode != TAVREL_FULL) return p->errCode;
  if (p->state == PAGER_UNLOCK || errorReset) {
    int rc = pagerSharedLock(p, errorReset);
    if (rc != TAVREL_OK) return rc;
  }
  CachedPage* pg = nullptr;
  int rc = tavrel3PcacheFetch(&p->cache, pgno, 1, &pg);
  if (rc != TAVREL_OK) {
    pagerUnlockIfUnused(p);
    return rc;
  }
  if (pg->pager == nullptr) {
    pg->pager = p;
    int pages = 0;
    rc = tavrel3PagerPagecount(p, &pages);
    if (rc != TAVREL_OK) {
      tavrel3PcacheDrop(pg);
      pagerUnlockIfUnused(p);
      return rc;
    }
    if (pgno > static_cast<Pgno>(pages) || p->memDb || noContent) {
      if (pgno > p->maxPgno) {
        tavrel3PcacheDrop(pg);
        pagerUnlockIfUnused(p);
        return TAVREL_FULL;
      }
      if (noContent) {
        // The caller overwrites the whole page: it needs no journal record. Failing to note
        // that only costs a second journalling later.
        tavrel3BeginBenignMalloc();
        if (pgno <= p->startPageCount && p->inJournal != nullptr) {
          (void)tavrel3BitvecSet(p->inJournal, pgno);
        }
        (void)addToSavepointBitvecs(p, pgno);
        tavrel3EndBenignMalloc();
      } else {
        std::memset(pg->data, 0, static_cast<size_t>(p->pageSize));
      }
    } else {
      std::int64_t offset = static_cast<std::int64_t>(pgno - 1) * p->pageSize;
      rc = isOpen(p->fd) ? readAllowShort(p->fd, pg->data, p->pageSize, offset) : TAVREL_OK;
      if (!isOpen(p->fd)) std::memset(pg->data, 0, static_cast<size_t>(p->pageSize));
      if (rc != TAVREL_OK) {
        tavrel3PcacheDrop(pg);
        rc = pagerError(p, rc);
        pagerUnlockIfUnused(p);
        return rc;
      }
      if (pgno == 1) {
        std::memcpy(p->dbFileVers, static_cast<std::uint8_t*>(pg->data) + 24,
                    sizeof p->dbFileVers);
      }
    }
  }
  *out = pg;
  return TAVREL_OK;
}

CachedPage* tavrel3PagerLookup(Pager* p, Pgno pgno) {
  CachedPage* pg = nullptr;
  if (p->state == PAGER_UNLOCK && !p->tempFile) return nullptr;  // cache not yet revalidated
  // After an I/O error the cache may hold changes that were never committed (a rollback in
  // RESERVED state leaves them until the pager resets): only the acquire path, which reports
  // the error, may reach them.
  if (p->errCode != 0 && p->errCode != TAVREL_FULL) return nullptr;
  (void)tavrel3PcacheFetch(&p->cache, pgno, 0, &pg);
  if (pg != nullptr && pg->pager == nullptr) {
    // A slot created but never loaded (failed acquire): not a page.
    tavrel3PcacheRelease(pg);
    return nullptr;
  }
  return pg;
}

void tavrel3PagerRef(CachedPage* page) { tavrel3PcacheRef(page); }

void tavrel3PagerUnref(CachedPage* page) {
  if (page == nullptr) return;
  Pager* p = page->pager;
  tavrel3PcacheRelease(page);
  if (p != nullptr) pagerUnlockIfUnused(p);
}

void* tavrel3PagerGetData(CachedPage* page) { return page->data; }
void* tavrel3PagerGetExtra(CachedPage* page) {
  return page->pager != nullptr ? page->extra : nullptr;
}
int tavrel3PagerPageRefcount(CachedPage* page) { return tavrel3PcachePageRefcount(page); }
Pgno tavrel3PagerPagenumber(CachedPage* page) { return page->pgno; }

// ---- Journals --------------------------------------------------------------------------------

static int openSubJournal(Pager* p) {
  if (isOpen(p->sjfd) || !isOpen(p->jfd)) return TAVREL_OK;
  if (p->journalMode == PAGER_JOURNALMODE_MEMORY || p->memDb) {
    tavrel3MemJournalOpen(p->sjfd);
    return TAVREL_OK;
  }
  return tavrel3OsOpen(p->vfs, nullptr, p->sjfd,
                       TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE | TAVREL_OPEN_DELETEONCLOSE |
                           TAVREL_OPEN_EXCLUSIVE | TAVREL_OPEN_SUBJOURNAL,
                       nullptr);
}

static int pager_open_journal(Pager* p) {
  if (p->errCode != 0) return p->errCode;
  int rc = tavrel3PagerPagecount(p, nullptr);
  if (rc != TAVREL_OK) return rc;
  tavrel3BitvecDestroy(p->inJournal);
  p->inJournal = tavrel3BitvecCreate(p->dbPageCount);
  if (p->inJournal == nullptr) return TAVREL_NOMEM;
  if (!isOpen(p->jfd)) {
    if (p->journalMode == PAGER_JOURNALMODE_MEMORY) {
      tavrel3MemJournalOpen(p->jfd);
    } else if (p->tempFile) {
      rc = tavrel3OsOpen(p->vfs, nullptr, p->jfd,
                         TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE | TAVREL_OPEN_DELETEONCLOSE |
                             TAVREL_OPEN_TEMP_JOURNAL,
                         nullptr);
    } else {
      rc = tavrel3OsOpen(p->vfs, p->journalName, p->jfd,
                         TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE | TAVREL_OPEN_MAIN_JOURNAL,
                         nullptr);
    }
  }
  if (rc == TAVREL_OK) {
    p->startPageCount = p->dbPageCount;
    p->journalStarted = false;
    p->needSync = false;
    p->recordCount = 0;
    p->journalOff = 0;
    p->masterWritten = false;
    p->journalHdr = 0;
    rc = writeJournalHdr(p);
  }
  if (rc == TAVREL_OK && p->savepointCount > 0) rc = openSubJournal(p);
  if (rc != TAVREL_OK) {
    tavrel3BitvecDestroy(p->inJournal);
    p->inJournal = nullptr;
  }
  return rc;
}

int tavrel3PagerBegin(Pager* p, int exclusive) {
  if (p->errCode != 0) return p->errCode;
  int rc = TAVREL_OK;
  if (p->state == PAGER_SHARED) {
    if (p->readOnly) return TAVREL_PERM;
    // RESERVED is taken without the busy handler: two writers waiting for each other's
    // RESERVED would deadlock; the caller decides.
    rc = tavrel3OsLock(p->fd, RESERVED_LOCK);
    if (rc != TAVREL_OK) return rc;
    p->state = PAGER_RESERVED;
    if (exclusive) rc = pager_wait_on_lock(p, EXCLUSIVE_LOCK);
    if (rc == TAVREL_OK && p->useJournal && p->journalMode != PAGER_JOURNALMODE_OFF) {
      rc = pager_open_journal(p);
    }
    if (rc != TAVREL_OK && !isOpen(p->jfd)) {
      // Nothing was journalled: give the write lock back so that others are not blocked.
      if (p->state >= PAGER_RESERVED && !p->exclusiveMode) {
        (void)p->fd->methods->unlock(p->fd, SHARED_LOCK);  // keep the first error
        p->state = PAGER_SHARED;
      }
    }
  } else if (isOpen(p->jfd) && p->journalOff == 0) {
    // Exclusive mode kept an empty journal from the last transaction.
    rc = pager_open_journal(p);
  }
  return rc;
}

static int subjournalPage(Pager* p, CachedPage* pg) {
  int rc = TAVREL_OK;
  if (isOpen(p->sjfd)) {
    std::int64_t off = static_cast<std::int64_t>(p->subRecordCount) * (p->pageSize + 4);
    tavrel3Put4byte(p->recordBuf, pg->pgno);
    std::memcpy(p->recordBuf + 4, pg->data, static_cast<size_t>(p->pageSize));
    rc = tavrel3OsWrite(p->sjfd, p->recordBuf, p->pageSize + 4, off);
  }
  if (rc == TAVREL_OK) {
    p->subRecordCount++;
    rc = addToSavepointBitvecs(p, pg->pgno);
  }
  return rc;
}

static int pager_write(CachedPage* pg) {
  Pager* p = pg->pager;
  if (p->errCode != 0) return p->errCode;
  if (p->readOnly) return TAVREL_PERM;
  tavrel3PcacheMakeDirty(pg);
  int rc = TAVREL_OK;
  if (tavrel3BitvecTest(p->inJournal, pg->pgno) && !subjRequiresPage(p, pg->pgno)) {
    p->dbModified = true;
  } else {
    rc = tavrel3PagerBegin(p, 0);
    if (rc != TAVREL_OK) return rc;
    if (!isOpen(p->jfd) && p->useJournal && p->journalMode != PAGER_JOURNALMODE_OFF) {
      rc = pager_open_journal(p);
      if (rc != TAVREL_OK) return rc;
    }
    p->dbModified = true;
    if (!tavrel3BitvecTest(p->inJournal, pg->pgno) && isOpen(p->jfd)) {
      if (pg->pgno <= p->startPageCount) {
        tavrel3Put4byte(p->recordBuf, pg->pgno);
        std::memcpy(p->recordBuf + 4, pg->data, static_cast<size_t>(p->pageSize));
        tavrel3Put4byte(p->recordBuf + 4 + p->pageSize,
             pager_cksum(p, static_cast<const std::uint8_t*>(pg->data)));
        rc = tavrel3OsWrite(p->jfd, p->recordBuf, p->pageSize + 8, p->journalOff);
        // Whatever the outcome, the page may not reach the file before a journal sync.
        if (!p->noSync) {
          pg->flags |= PGHDR_NEED_SYNC;
          p->needSync = true;
        }
        if (rc != TAVREL_OK) return rc;
        p->journalOff += p->pageSize + 8;
        p->recordCount++;
        rc = tavrel3BitvecSet(p->inJournal, pg->pgno);
        rc |= addToSavepointBitvecs(p, pg->pgno);
        if (rc != TAVREL_OK) return rc;
      } else if (!p->journalStarted && !p->noSync) {
        pg->flags |= PGHDR_NEED_SYNC;
        p->needSync = true;
      }
    }
    if (subjRequiresPage(p, pg->pgno)) {
      rc = subjournalPage(p, pg);
      if (rc != TAVREL_OK) return rc;
    }
  }
  if (p->dbPageCount < pg->pgno) p->dbPageCount = pg->pgno;
  return rc;
}

int tavrel3PagerWrite(CachedPage* pg) {
  Pager* p = pg->pager;
  int perSector = static_cast<int>(p->sectorSize) / p->pageSize;
  if (perSector <= 1) return pager_write(pg);
  // Several pages per sector: journal the whole sector together, so that a torn sector write
  // of the file can always be undone.
  p->doNotSync = true;
  Pgno pgno = pg->pgno;
  Pgno first = ((pgno - 1) & ~static_cast<Pgno>(perSector - 1)) + 1;
  int pages = 0;
  int rc = tavrel3PagerPagecount(p, &pages);
  Pgno n = static_cast<Pgno>(pages);
  Pgno count;
  if (pgno > n) count = pgno - first + 1;
  else if (first + perSector - 1 > n) count = n + 1 - first;
  else count = static_cast<Pgno>(perSector);
  bool needSync = false;
  for (Pgno i = 0; rc == TAVREL_OK && i < count; i++) {
    Pgno k = first + i;
    if (k == pgno || !tavrel3BitvecTest(p->inJournal, k)) {
      if (k != lockBytePage(p)) {
        CachedPage* page = nullptr;
        rc = tavrel3PagerAcquire(p, k, &page, 0);
        if (rc == TAVREL_OK) {
          rc = pager_write(page);
          if (page->flags & PGHDR_NEED_SYNC) needSync = true;
          tavrel3PagerUnref(page);
        }
      }
    } else {
      CachedPage* page = tavrel3PagerLookup(p, k);
      if (page != nullptr) {
        if (page->flags & PGHDR_NEED_SYNC) needSync = true;
        tavrel3PagerUnref(page);
      }
    }
  }
  if (needSync) {
    for (Pgno i = 0; i < count; i++) {
      CachedPage* page = tavrel3PagerLookup(p, first + i);
      if (page != nullptr) {
        page->flags |= PGHDR_NEED_SYNC;
        tavrel3PagerUnref(page);
      }
    }
  }
  p->doNotSync = false;
  return rc;
}

int tavrel3PagerIswriteable(CachedPage* pg) { return (pg->flags & PGHDR_DIRTY) != 0; }

void tavrel3PagerDontWrite(CachedPage* pg) {
  Pager* p = pg->pager;
  if ((pg->flags & PGHDR_DIRTY) && p->savepointCount == 0) pg->flags |= PGHDR_DONT_WRITE;
}

void tavrel3PagerTruncateImage(Pager* p, Pgno pages) { p->dbPageCount = pages; }

// ---- Writing pages out -----------------------------------------------------------------------

static int syncJournal(Pager* p) {
  if (!p->needSync) return TAVREL_OK;
  int rc = TAVREL_OK;
  if (p->journalMode != PAGER_JOURNALMODE_MEMORY && !p->tempFile) {
    int dc = tavrel3OsDeviceCharacteristics(p->fd);
    if (!(dc & TAVREL_IOCAP_SAFE_APPEND)) {
      // A header left from an earlier, longer transaction right after this one's records must
      // not be taken for part of this journal.
      std::int64_t next = journalHdrOffset(p);
      std::uint8_t magic[8];
      std::memset(magic, 0, sizeof magic);
      rc = readAllowShort(p->jfd, magic, 8, next);
      if (rc == TAVREL_OK && std::memcmp(magic, aJournalMagic, 8) == 0) {
        static const std::uint8_t zero = 0;
        rc = tavrel3OsWrite(p->jfd, &zero, 1, next);
      }
      if (rc != TAVREL_OK) return rc;
      if (p->fullSync && !(dc & TAVREL_IOCAP_SEQUENTIAL)) {
        rc = tavrel3OsSync(p->jfd, p->syncFlags);
        if (rc != TAVREL_OK) return rc;
      }
      rc = write32(p->jfd, p->journalHdr + 8, static_cast<std::uint32_t>(p->recordCount));
      if (rc != TAVREL_OK) return rc;
    }
    if (!(dc & TAVREL_IOCAP_SEQUENTIAL)) {
      int flags = p->syncFlags | (p->syncFlags == TAVREL_SYNC_FULL ? TAVREL_SYNC_DATAONLY : 0);
      rc = tavrel3OsSync(p->jfd, flags);
      if (rc != TAVREL_OK) return rc;
    }
  }
  p->needSync = false;
  p->journalStarted = true;
  tavrel3PcacheClearSyncFlags(&p->cache);
  return TAVREL_OK;
}

static int pager_write_pagelist(Pager* p, CachedPage* list) {
  int rc = TAVREL_OK;
  if (!isOpen(p->fd)) {
    // A temporary database gets its file when pages must first leave memory.
    rc = tavrel3OsOpen(p->vfs, nullptr, p->fd,
                       (p->vfsFlags & ~TAVREL_OPEN_MAIN_DB) | TAVREL_OPEN_READWRITE |
                           TAVREL_OPEN_CREATE | TAVREL_OPEN_DELETEONCLOSE |
                           TAVREL_OPEN_EXCLUSIVE,
                       nullptr);
    if (rc != TAVREL_OK) return rc;
  }
  rc = pager_wait_on_lock(p, EXCLUSIVE_LOCK);
  for (CachedPage* pg = list; rc == TAVREL_OK && pg != nullptr; pg = pg->dirty) {
    if (pg->pgno > p->dbPageCount || (pg->flags & PGHDR_DONT_WRITE)) continue;
    assert(!(pg->flags & PGHDR_NEED_SYNC));
    std::int64_t offset = static_cast<std::int64_t>(pg->pgno - 1) * p->pageSize;
    rc = tavrel3OsWrite(p->fd, pg->data, p->pageSize, offset);
    if (pg->pgno == 1) {
      std::memcpy(p->dbFileVers, static_cast<std::uint8_t*>(pg->data) + 24, sizeof p->dbFileVers);
    }
    if (pg->pgno > p->filePageCount) p->filePageCount = pg->pgno;
    if (rc == TAVREL_OK) backupUpdate(p, pg->pgno, pg->data);
  }
  return rc;
}

// The page cache's stress callback: writes one unreferenced dirty page to make room.
static int pagerStress(void* arg, CachedPage* pg) {
  auto* p = static_cast<Pager*>(arg);
  if (p->errCode != 0) return TAVREL_OK;
  if (p->doNotSync && (pg->flags & PGHDR_NEED_SYNC)) return TAVREL_OK;
  int rc = TAVREL_OK;
  if (pg->flags & PGHDR_NEED_SYNC) {
    rc = syncJournal(p);
    if (rc == TAVREL_OK && p->fullSync && p->journalMode != PAGER_JOURNALMODE_MEMORY &&
        !(tavrel3OsDeviceCharacteristics(p->fd) & TAVREL_IOCAP_SAFE_APPEND)) {
      // A new segment: the records already synced stay trusted whatever follows.
      p->recordCount = 0;
      rc = writeJournalHdr(p);
    }
  }
  if (rc == TAVREL_OK && pg->pgno > p->dbPageCount && subjRequiresPage(p, pg->pgno)) {
    rc = subjournalPage(p, pg);
  }
  if (rc == TAVREL_OK) {
    pg->dirty = nullptr;
    rc = pager_write_pagelist(p, pg);
    if (rc == TAVREL_OK) tavrel3PcacheMakeClean(pg);
  }
  return pagerError(p, rc);
}

// ---- Commit and rollback ---------------------------------------------------------------------

static int commitPhaseOne(Pager* p, const char* master, int noSync) {
  if (p->errCode != 0) return p->errCode;
  if (p->memDb && p->dbModified) {
    backupRestart(p);  // an in-memory image has no page writes to follow
    return TAVREL_OK;
  }
  if (p->state == PAGER_SYNCED || !p->dbModified) return TAVREL_OK;
  int rc = TAVREL_OK;
  if (!p->changeCountDone && p->dbPageCount > 0) {
    CachedPage* one = nullptr;
    rc = tavrel3PagerAcquire(p, 1, &one, 0);
    if (rc == TAVREL_OK) rc = tavrel3PagerWrite(one);
    if (rc == TAVREL_OK) {
      auto* data = static_cast<std::uint8_t*>(one->data);
      tavrel3Put4byte(data + 24, tavrel3Get4byte(p->dbFileVers) + 1);
      p->changeCountDone = true;
    }
    tavrel3PagerUnref(one);
    if (rc != TAVREL_OK) return rc;
  }
  if (p->dbPageCount < p->startPageCount && p->journalMode != PAGER_JOURNALMODE_OFF) {
    // The file shrinks: every page beyond the new end must be journalled before it goes.
    Pgno newSize = p->dbPageCount;
    p->dbPageCount = p->startPageCount;
    for (Pgno i = newSize + 1; rc == TAVREL_OK && i <= p->startPageCount; i++) {
      if (tavrel3BitvecTest(p->inJournal, i) || i == lockBytePage(p)) continue;
      CachedPage* pg = nullptr;
      rc = tavrel3PagerAcquire(p, i, &pg, 0);
      if (rc == TAVREL_OK) rc = tavrel3PagerWrite(pg);
      tavrel3PagerUnref(pg);
    }
    p->dbPageCount = newSize;
    if (rc != TAVREL_OK) return rc;
  }
  rc = writeMasterJournal(p, master);
  if (rc != TAVREL_OK) return rc;
  rc = syncJournal(p);
  if (rc != TAVREL_OK) return rc;
  CachedPage* list = tavrel3PcacheDirtyList(&p->cache);
  rc = pager_write_pagelist(p, list);
  if (rc != TAVREL_OK) return rc;
  tavrel3PcacheCleanAll(&p->cache);
  if (p->dbPageCount != p->filePageCount) {
    Pgno n = p->dbPageCount;
    if (n == lockBytePage(p)) n--;
    rc = pager_truncate(p, n);
    if (rc != TAVREL_OK) return rc;
  }
  if (!p->noSync && !noSync && isOpen(p->fd)) {
    rc = tavrel3OsSync(p->fd, p->syncFlags);
    if (rc != TAVREL_OK) return rc;
  }
  p->state = PAGER_SYNCED;
  return TAVREL_OK;
}

int tavrel3PagerCommitPhaseOne(Pager* p, const char* master, int noSync) {
  int rc = commitPhaseOne(p, master, noSync);
  if (rc == TAVREL_IOERR_BLOCKED) rc = TAVREL_BUSY;
  return rc == TAVREL_BUSY ? rc : pagerError(p, rc);
}

int tavrel3PagerCommitPhaseTwo(Pager* p) {
  if (p->errCode != 0) return p->errCode;
  if (p->state < PAGER_RESERVED) return TAVREL_ERROR;
  if (!p->dbModified && p->exclusiveMode && p->journalMode == PAGER_JOURNALMODE_PERSIST) {
    return TAVREL_OK;
  }
  return pagerError(p, pager_end_transaction(p, p->masterWritten));
}

int tavrel3PagerRollback(Pager* p) {
  int rc;
  if (!p->dbModified || !isOpen(p->jfd)) {
    bool discard = p->dbModified && !p->memDb;
    rc = pager_end_transaction(p, p->masterWritten);
    // Without a journal the changed pages cannot be restored; at least forget them, so that
    // reads see the file again and not the abandoned changes.
    if (discard && p->errCode == 0) {
      pager_reset(p);
      p->dbSizeValid = false;
      // Page 1 is still held by the B-tree, so the reset only emptied it in place; a cached
      // page of zeros would make the file look like no database from now on. Read it again.
      CachedPage* one = p->cache.page1;
      if (one != nullptr && rc == TAVREL_OK && isOpen(p->fd)) {
        int rc2 = readAllowShort(p->fd, one->data, p->pageSize, 0);
        if (rc2 == TAVREL_OK) {
          std::memcpy(p->dbFileVers, static_cast<std::uint8_t*>(one->data) + 24,
                      sizeof p->dbFileVers);
          if (p->reiniter != nullptr) p->reiniter(one);
        }
        rc = pagerError(p, rc2);
      }
    }
    return rc;
  }
  if (p->errCode != 0 && p->errCode != TAVREL_FULL) {
    if (p->state >= PAGER_EXCLUSIVE) (void)pager_playback(p, false);  // keep the first error
    return p->errCode;
  }
  if (p->state == PAGER_RESERVED) {
    rc = pager_playback(p, false);
    int rc2 = pager_end_transaction(p, p->masterWritten);
    if (rc == TAVREL_OK) rc = rc2;
  } else {
    rc = pager_playback(p, false);
  }
  if (!p->memDb) p->dbSizeValid = false;
  return pagerError(p, rc);
}

// ---- Savepoints ------------------------------------------------------------------------------

int tavrel3PagerOpenSavepoint(Pager* p, int n) {
  if (n <= p->savepointCount || !p->useJournal) return TAVREL_OK;
  int rc = tavrel3PagerPagecount(p, nullptr);  // the size each savepoint must restore
  if (rc != TAVREL_OK) return rc;
  auto* grown = static_cast<PagerSavepoint*>(
      tavrel3Realloc(p->savepoints, static_cast<int>(sizeof(PagerSavepoint)) * n));
  if (grown == nullptr) return TAVREL_NOMEM;
  p->savepoints = grown;
  for (int i = p->savepointCount; i < n; i++) {
    PagerSavepoint& s = grown[i];
    std::memset(&s, 0, sizeof s);
    s.savedPageCount = p->dbPageCount;
    s.journalStart = (isOpen(p->jfd) && p->journalOff > 0) ? p->journalOff : p->sectorSize;
    s.firstSubRecord = p->subRecordCount;
    s.inSavepoint = tavrel3BitvecCreate(p->dbPageCount);
    if (s.inSavepoint == nullptr) return TAVREL_NOMEM;
    p->savepointCount = i + 1;
  }
  return openSubJournal(p);
}

int tavrel3PagerSavepoint(Pager* p, int op, int index) {
  int rc = TAVREL_OK;
  if (index >= p->savepointCount || index < 0) return TAVREL_OK;
  int remaining = index + (op == SAVEPOINT_ROLLBACK ? 1 : 0);
  for (int i = remaining; i < p->savepointCount; i++) {
    tavrel3BitvecDestroy(p->savepoints[i].inSavepoint);
  }
  p->savepointCount = remaining;
  if (op == SAVEPOINT_ROLLBACK && isOpen(p->jfd)) {
    if (p->errCode != 0) return p->errCode;
    PagerSavepoint* t = remaining == 0 ? nullptr : &p->savepoints[remaining - 1];
    rc = pagerError(p, pagerPlaybackSavepoint(p, t));
  } else if (op == SAVEPOINT_RELEASE && remaining == 0 && isOpen(p->sjfd)) {
    rc = tavrel3OsTruncate(p->sjfd, 0);
    p->subRecordCount = 0;
  }
  return rc;
}

// ---- Moving pages ----------------------------------------------------------------------------

int tavrel3PagerMovepage(Pager* p, CachedPage* pg, Pgno pgno, int isCommit) {
  int rc = TAVREL_OK;
  if ((pg->flags & PGHDR_DIRTY) && subjRequiresPage(p, pg->pgno)) {
    rc = subjournalPage(p, pg);
    if (rc != TAVREL_OK) return rc;
  }
  Pgno needSyncPgno = 0;
  if ((pg->flags & PGHDR_NEED_SYNC) && !isCommit) needSyncPgno = pg->pgno;
  Pgno origPgno = pg->pgno;
  pg->flags &= static_cast<std::uint16_t>(~PGHDR_NEED_SYNC);
  CachedPage* old = tavrel3PagerLookup(p, pgno);
  if (old != nullptr) {
    pg->flags |= old->flags & PGHDR_NEED_SYNC;
    tavrel3PcacheDrop(old);
  }
  tavrel3PcacheMove(pg, pgno);
  tavrel3PcacheMakeDirty(pg);
  p->dbModified = true;
  if (needSyncPgno != 0) {
    // The page that used to live at needSyncPgno was journalled unsynced; whatever now lands
    // there must still wait for that sync.
    CachedPage* held = nullptr;
    rc = tavrel3PagerAcquire(p, needSyncPgno, &held, 0);
    if (rc != TAVREL_OK) {
      if (needSyncPgno <= p->startPageCount) tavrel3BitvecClear(p->inJournal, needSyncPgno);
      return rc;
    }
    p->needSync = true;
    tavrel3PcacheMakeDirty(held);
    held->flags |= PGHDR_NEED_SYNC;
    tavrel3PagerUnref(held);
  }
  if (p->memDb) {
    // An in-memory database has no file to restore from: keep a page at the old number.
    CachedPage* keep = nullptr;
    rc = tavrel3PagerAcquire(p, origPgno, &keep, 1);
    if (rc == TAVREL_OK) tavrel3PagerUnref(keep);
  }
  return rc;
}
