// The pager: one database file as an array of fixed-size pages with atomic, durable write
// transactions through a rollback journal, savepoints through a sub-journal, multi-file commits
// through a master journal, and purely in-memory operation for ":memory:" and temporary files.
// The B-tree layer is its only client. Page handles are the page cache's CachedPage records.
#pragma once

#include <cstdint>

#include "main/tavrel3.h"

struct Vfs;
struct VfsFile;
struct Pager;
struct CachedPage;
struct Backup;

typedef std::uint32_t Pgno;

// Flags of tavrel3PagerOpen.
constexpr int PAGER_OMIT_JOURNAL = 0x1;  // no rollback journal at all
constexpr int PAGER_NO_READLOCK = 0x2;   // read without SHARED locks (read-only files only)

// Pager states; the value equals the lock level held on the database file, except SYNCED.
constexpr int PAGER_UNLOCK = 0;
constexpr int PAGER_SHARED = 1;
constexpr int PAGER_RESERVED = 2;
constexpr int PAGER_EXCLUSIVE = 4;
constexpr int PAGER_SYNCED = 5;

// Locking modes (tavrel3PagerLockingMode); QUERY only asks.
constexpr int PAGER_LOCKINGMODE_QUERY = -1;
constexpr int PAGER_LOCKINGMODE_NORMAL = 0;
constexpr int PAGER_LOCKINGMODE_EXCLUSIVE = 1;

// Journal modes (tavrel3PagerJournalMode), in the order of their PRAGMA names "delete",
// "persist", "off", "truncate", "memory"; QUERY only asks.
constexpr int PAGER_JOURNALMODE_QUERY = -1;
constexpr int PAGER_JOURNALMODE_DELETE = 0;
constexpr int PAGER_JOURNALMODE_PERSIST = 1;
constexpr int PAGER_JOURNALMODE_OFF = 2;
constexpr int PAGER_JOURNALMODE_TRUNCATE = 3;
constexpr int PAGER_JOURNALMODE_MEMORY = 4;

// Savepoint operations (tavrel3PagerSavepoint).
constexpr int SAVEPOINT_RELEASE = 1;
constexpr int SAVEPOINT_ROLLBACK = 2;

// The page number that holds the lock bytes of the file for a page size: never read, written
// or journalled, and the marker of a master-journal record.
Pgno tavrel3PendingBytePage(int pageSize);

// ---- Lifecycle and settings -----------------------------------------------------------------

// Opens a pager on name: null or "" is a temporary database (an unnamed file created on first
// spill), ":memory:" an in-memory one. extraBytes per cached page are zero-filled when a page
// is first loaded. *out null on failure.
int tavrel3PagerOpen(Vfs* vfs, Pager** out, const char* name, int extraBytes, int flags,
                     int vfsFlags);
// Rolls back an open transaction, unlocks, closes the files and frees the pager. TAVREL_OK.
int tavrel3PagerClose(Pager* pager);
// Reads the first n bytes of the file into dest without any lock (a short read gives zeros).
int tavrel3PagerReadFileheader(Pager* pager, int n, unsigned char* dest);
// Takes *pageSize if non-zero, different, and allowed (no page referenced, not an in-memory
// database with data); writes back the size in force.
int tavrel3PagerSetPagesize(Pager* pager, std::uint32_t* pageSize);
void tavrel3PagerSetCachesize(Pager* pager, int pages);
// level 1 OFF, 2 NORMAL, 3 FULL; fullFsync chooses TAVREL_SYNC_FULL for every sync.
void tavrel3PagerSetSafetyLevel(Pager* pager, int level, int fullFsync);
// A positive n replaces the largest allowed page number; returns the one in force.
int tavrel3PagerMaxPageCount(Pager* pager, int n);
// -1 no limit; 0 truncate a persistent journal to 0 bytes; n > 0 cut it to n bytes. Returns it.
std::int64_t tavrel3PagerJournalSizeLimit(Pager* pager, std::int64_t limit);
int tavrel3PagerLockingMode(Pager* pager, int mode);
int tavrel3PagerJournalMode(Pager* pager, int mode);
// handler(arg) is called while a lock is busy; a zero answer gives up with TAVREL_BUSY.
void tavrel3PagerSetBusyhandler(Pager* pager, int (*handler)(void*), void* arg);
// Called after rollback replaced the content of a cached page.
void tavrel3PagerSetReiniter(Pager* pager, void (*reinit)(CachedPage*));

const char* tavrel3PagerFilename(Pager* pager);
const char* tavrel3PagerJournalname(Pager* pager);  // "" for in-memory databases
VfsFile* tavrel3PagerFile(Pager* pager);
Vfs* tavrel3PagerVfs(Pager* pager);
int tavrel3PagerRefcount(Pager* pager);
int tavrel3PagerIsreadonly(Pager* pager);
int tavrel3PagerIsMemdb(Pager* pager);
int tavrel3PagerNosync(Pager* pager);
int tavrel3PagerState(Pager* pager);  // PAGER_UNLOCK .. PAGER_SYNCED
void* tavrel3PagerTempSpace(Pager* pager);  // one page-size scratch buffer
Backup** tavrel3PagerBackupPtr(Pager* pager);

// ---- Pages ----------------------------------------------------------------------------------

// Returns page pgno referenced in *out (null on failure). Takes SHARED first (recovering a hot
// journal). noContent: a page beyond the file is neither read nor zeroed and needs no journal.
// TAVREL_CORRUPT for page 0, above 2^31-1 or the lock-byte page; TAVREL_FULL for a new page
// above the maximum page count.
int tavrel3PagerAcquire(Pager* pager, Pgno pgno, CachedPage** out, int noContent);
inline int tavrel3PagerGet(Pager* pager, Pgno pgno, CachedPage** out) {
  return tavrel3PagerAcquire(pager, pgno, out, 0);
}
// The page referenced if already cached, else null; no I/O.
CachedPage* tavrel3PagerLookup(Pager* pager, Pgno pgno);
void tavrel3PagerRef(CachedPage* page);
// Drops a reference; the last one of the pager rolls back and unlocks. Null is allowed.
void tavrel3PagerUnref(CachedPage* page);
void* tavrel3PagerGetData(CachedPage* page);
void* tavrel3PagerGetExtra(CachedPage* page);
int tavrel3PagerPageRefcount(CachedPage* page);
Pgno tavrel3PagerPagenumber(CachedPage* page);
int tavrel3PagerPagecount(Pager* pager, int* count);
// Makes the page writable: journals its prior content first.
int tavrel3PagerWrite(CachedPage* page);
int tavrel3PagerIswriteable(CachedPage* page);
// The page need not be written at commit (a free-list leaf) unless made dirty again.
void tavrel3PagerDontWrite(CachedPage* page);
// Renumbers a cached page (auto-vacuum).
int tavrel3PagerMovepage(Pager* pager, CachedPage* page, Pgno pgno, int isCommit);
// Sets the image size; pages above it are dropped at commit.
void tavrel3PagerTruncateImage(Pager* pager, Pgno pages);

// ---- Transactions ---------------------------------------------------------------------------

// Starts a write transaction (RESERVED; EXCLUSIVE through the busy handler when exclusive).
// REQUIRES: a page is referenced (the SHARED lock is held).
int tavrel3PagerBegin(Pager* pager, int exclusive);
// Syncs the journal, writes every dirty page and syncs the database file; master names the
// master journal of a multi-file commit (null otherwise). noSync skips the final file sync.
int tavrel3PagerCommitPhaseOne(Pager* pager, const char* master, int noSync);
// Finalises the journal (the commit point of a single-file transaction) and drops to SHARED.
int tavrel3PagerCommitPhaseTwo(Pager* pager);
int tavrel3PagerRollback(Pager* pager);
// Deletes the master journal named master (if it exists) unless a journal it lists still
// names it: such a journal is hot and needs the master journal to decide its fate. Used after
// a multi-file commit failed before its commit point and its transactions were rolled back.
int tavrel3PagerDeleteMaster(Vfs* vfs, const char* master);
// Makes sure n savepoints are open.
int tavrel3PagerOpenSavepoint(Pager* pager, int n);
// op SAVEPOINT_RELEASE or SAVEPOINT_ROLLBACK of savepoint index (0 = the oldest).
int tavrel3PagerSavepoint(Pager* pager, int op, int index);

// ---- In-memory journal -----------------------------------------------------------------------

// Bytes a caller reserves for a MemJournal file object.
int tavrel3MemJournalSize();
// Makes file (tavrel3MemJournalSize() bytes) an empty, open MemJournal.
void tavrel3MemJournalOpen(VfsFile* file);

// ---- Online backup ---------------------------------------------------------------------------

// How the pager tells the backups reading it (the list at tavrel3PagerBackupPtr) about its
// pages. The backup code sits above the B-tree layer, so it installs these for the whole
// process before it links its first record into a pager; slots may be null.
struct PagerBackupHooks {
  // Page pgno reached the database file with this content (a commit, a spill, a playback).
  void (*update)(Backup* list, Pgno pgno, const void* data);
  // The copied pages may no longer match the database: every backup starts again.
  void (*restart)(Backup* list);
};
void tavrel3PagerSetBackupHooks(const PagerBackupHooks* hooks);
