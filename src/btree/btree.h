// The B-tree layer's interface: one Btree handle per connection and database file, cursors over
// the tables (integer keys, data on the leaves) and indexes (the key is the whole entry) stored
// in the file's pages. Every call returns a result code; results go through out parameters.
#pragma once

#include <cstdint>

struct Btree;
struct BtreeShared;
struct BtreeCursor;
struct Connection;
struct KeyInfo;
struct UnpackedRecord;
struct Pager;
struct Vfs;

typedef std::uint32_t Pgno;

// Open flags of tavrel3BtreeFactory.
constexpr int BTREE_OMIT_JOURNAL = 1;  // no rollback journal (temporary files)
constexpr int BTREE_NO_READLOCK = 2;   // no SHARED lock for reading

// Tree kinds for tavrel3BtreeCreateTable.
constexpr int BTREE_INTKEY = 1;
constexpr int BTREE_ZERODATA = 2;
constexpr int BTREE_LEAFDATA = 4;

// Transaction states of a handle and of a file.
constexpr int TRANS_NONE = 0;
constexpr int TRANS_READ = 1;
constexpr int TRANS_WRITE = 2;

// Auto-vacuum modes.
constexpr int BTREE_AUTOVACUUM_NONE = 0;
constexpr int BTREE_AUTOVACUUM_FULL = 1;
constexpr int BTREE_AUTOVACUUM_INCR = 2;

// Savepoint operations: SAVEPOINT_RELEASE, SAVEPOINT_ROLLBACK of the pager.

// Cursor states.
constexpr int CURSOR_INVALID = 0;
constexpr int CURSOR_VALID = 1;
constexpr int CURSOR_REQUIRESEEK = 2;
constexpr int CURSOR_FAULT = 3;

constexpr int BTREE_MAX_DEPTH = 20;

// How index keys are compared. The record layer owns the key format; the B-tree only hands it
// the stored key bytes. compare answers <0, 0 or >0 as the stored key sorts before, equal to or
// after the search key. unpack decodes a packed key (for tavrel3BtreeMoveto) into space of the
// given size when it fits, else into an allocation; deleteUnpacked releases what unpack made.
// A cursor with no key ops answers an index seek with TAVREL_MISUSE.
struct BtreeKeyOps {
  int (*compare)(int storedSize, const void* stored, UnpackedRecord* key);
  int (*unpack)(KeyInfo* info, int size, const void* packed, char* space, int spaceSize,
                UnpackedRecord** out);
  void (*deleteUnpacked)(UnpackedRecord* key);
};

// The connection's busy handler as the B-tree sees it: called with the number of earlier calls
// for this lock; non-zero asks for another try.
typedef int (*BtreeBusyCallback)(void* arg, int count);

// --- Handles -------------------------------------------------------------------------------

// Opens the database file `name` (null or "" a temporary file, ":memory:" an in-memory one).
// *out is null on failure.
int tavrel3BtreeFactory(Connection* connection, Vfs* vfs, const char* name, int btreeFlags,
                        int cacheSize, int vfsFlags, Btree** out);
int tavrel3BtreeClose(Btree* p);
int tavrel3BtreeSetCacheSize(Btree* p, int pages);
int tavrel3BtreeSetPageSize(Btree* p, int pageSize, int reserve);
int tavrel3BtreeGetPageSize(Btree* p);
int tavrel3BtreeGetReserve(Btree* p);
int tavrel3BtreeSetAutoVacuum(Btree* p, int mode);
int tavrel3BtreeGetAutoVacuum(Btree* p);
Pager* tavrel3BtreePager(Btree* p);
const char* tavrel3BtreeGetFilename(Btree* p);
// The file's schema object: allocated zero-filled with `size` bytes and `destroy` on the first
// call with a non-zero size; null if there is none (or allocation failed).
void* tavrel3BtreeSchema(Btree* p, int size, void (*destroy)(void*));
void tavrel3BtreeSetBusyHandler(Btree* p, BtreeBusyCallback callback, void* arg);
void tavrel3BtreeSetReadUncommitted(Btree* p, int on);
// Savepoints the connection has open: a new write transaction opens as many in the pager.
void tavrel3BtreeSetSavepointCount(Btree* p, int count);
// Key comparison used by every cursor opened after this call (the record layer installs it).
void tavrel3BtreeSetDefaultKeyOps(const BtreeKeyOps* ops);

// Process-wide switch of shared-cache mode for files opened after the call.
void tavrel3BtreeEnableSharedCache(int on);

// --- Mutexes -------------------------------------------------------------------------------
void tavrel3BtreeEnter(Btree* p);
void tavrel3BtreeLeave(Btree* p);
void tavrel3BtreeEnterCursor(BtreeCursor* cur);
void tavrel3BtreeLeaveCursor(BtreeCursor* cur);
int tavrel3BtreeSharable(Btree* p);
// Every sharable handle of a connection, in the global order.
void tavrel3BtreeEnterAll(Connection* c);
void tavrel3BtreeLeaveAll(Connection* c);
// Holds every sharable handle of a connection entered for a scope (leaving cannot fail).
// REQUIRES: the connection attaches and detaches no file inside the scope.
class BtreeEnterAllGuard {
 public:
  explicit BtreeEnterAllGuard(Connection* c) : c_(c) { tavrel3BtreeEnterAll(c_); }
  BtreeEnterAllGuard(const BtreeEnterAllGuard&) = delete;
  BtreeEnterAllGuard& operator=(const BtreeEnterAllGuard&) = delete;
  ~BtreeEnterAllGuard() { tavrel3BtreeLeaveAll(c_); }

 private:
  Connection* c_;
};
// The handles one statement uses, entered in the global order (sorts the array).
void tavrel3BtreeMutexArrayEnter(Btree** handles, int n);
void tavrel3BtreeMutexArrayLeave(Btree** handles, int n);

// --- Transactions --------------------------------------------------------------------------
int tavrel3BtreeBeginTrans(Btree* p, int kind);  // 0 read, 1 write, 2 exclusive write
int tavrel3BtreeCommitPhaseOne(Btree* p, const char* masterJournal);
int tavrel3BtreeCommitPhaseTwo(Btree* p);
int tavrel3BtreeCommit(Btree* p);  // both phases
int tavrel3BtreeRollback(Btree* p);
int tavrel3BtreeSavepoint(Btree* p, int op, int index);
int tavrel3BtreeIsInTrans(Btree* p);
int tavrel3BtreeIsInReadTrans(Btree* p);
int tavrel3BtreeIsInBackup(Btree* p);
int tavrel3BtreeGetMeta(Btree* p, int index, std::uint32_t* value);
int tavrel3BtreeUpdateMeta(Btree* p, int index, std::uint32_t value);
int tavrel3BtreeLockTable(Btree* p, Pgno root, int isWrite);
// One step of incremental vacuum: TAVREL_DONE when nothing is left to give back.
int tavrel3BtreeIncrVacuum(Btree* p);

// --- Trees ---------------------------------------------------------------------------------
int tavrel3BtreeCreateTable(Btree* p, Pgno* root, int flags);
int tavrel3BtreeClearTable(Btree* p, Pgno root, int* changes);
// *moved: 0, or the former number of the root that now occupies `root` (auto-vacuum).
int tavrel3BtreeDropTable(Btree* p, Pgno root, Pgno* moved);

// Walks the whole file: *errors counts the problems found, *message (tavrel3Malloc'ed, the
// caller frees it with tavrel3Free) lists them, null when there are none.
int tavrel3BtreeIntegrityCheck(Btree* p, const Pgno* roots, int rootCount, int maxErrors,
                               int* errors, char** message);

// --- Cursors -------------------------------------------------------------------------------
int tavrel3BtreeCursorSize();
// `cur` is memory of tavrel3BtreeCursorSize() bytes, zero-filled by the caller.
int tavrel3BtreeCursor(Btree* p, Pgno root, int write, KeyInfo* keyInfo, BtreeCursor* cur);
void tavrel3BtreeCursorSetKeyOps(BtreeCursor* cur, const BtreeKeyOps* ops);
void tavrel3BtreeCursorSetIncrblob(BtreeCursor* cur);
int tavrel3BtreeCloseCursor(BtreeCursor* cur);
int tavrel3BtreeCursorState(BtreeCursor* cur);
// Restores a cursor whose position was saved; *hasMoved is 1 when the cursor no longer stands
// on the entry it was on (that entry was deleted, or the cursor is not on any entry), else 0.
// A tripped cursor answers its stored error.
int tavrel3BtreeRestoreCursorPosition(BtreeCursor* cur, int* hasMoved);
int tavrel3BtreeFirst(BtreeCursor* cur, int* empty);
int tavrel3BtreeLast(BtreeCursor* cur, int* empty);
int tavrel3BtreeNext(BtreeCursor* cur, int* done);
int tavrel3BtreePrevious(BtreeCursor* cur, int* done);
int tavrel3BtreeEof(BtreeCursor* cur);
int tavrel3BtreeMovetoUnpacked(BtreeCursor* cur, UnpackedRecord* key, std::int64_t intKey,
                               int biasRight, int* res);
int tavrel3BtreeMoveto(BtreeCursor* cur, const void* key, std::int64_t keySize, int biasRight,
                       int* res);
int tavrel3BtreeKeySize(BtreeCursor* cur, std::int64_t* size);
int tavrel3BtreeDataSize(BtreeCursor* cur, std::uint32_t* size);
int tavrel3BtreeKey(BtreeCursor* cur, std::uint32_t offset, std::uint32_t amount, void* buf);
int tavrel3BtreeData(BtreeCursor* cur, std::uint32_t offset, std::uint32_t amount, void* buf);
const void* tavrel3BtreeKeyFetch(BtreeCursor* cur, int* available);
const void* tavrel3BtreeDataFetch(BtreeCursor* cur, int* available);
// Key size and key fetch (key != 0) or data size and data fetch in one call, for reading the
// current entry: restores a saved position first (its error is returned); on no entry *size is
// 0 and *bytes null.
int tavrel3BtreePayloadFetch(BtreeCursor* cur, int key, std::int64_t* size, const void** bytes,
                             int* available);
// The row of a table cursor in the usual case of a scan, in one short call: a valid position
// whose cell is not decoded yet and whose payload lies whole on its page. Returns the payload
// and its size in *size; null (nothing changed) for every other case, which
// tavrel3BtreePayloadFetch answers.
const std::uint8_t* tavrel3BtreeRowOnPage(BtreeCursor* cur, std::uint32_t* size);
int tavrel3BtreePutData(BtreeCursor* cur, std::uint32_t offset, std::uint32_t amount,
                        const void* bytes);
int tavrel3BtreeFlags(BtreeCursor* cur);
void tavrel3BtreeSetCachedRowid(BtreeCursor* cur, std::int64_t rowid);
std::int64_t tavrel3BtreeGetCachedRowid(BtreeCursor* cur);
int tavrel3BtreeInsert(BtreeCursor* cur, const void* key, std::int64_t keySize, const void* data,
                       int dataSize, int zeroTail, int appendBias);
int tavrel3BtreeDelete(BtreeCursor* cur);
// Forgets the cursor's position (a tripped cursor keeps its error); the next move starts afresh.
void tavrel3BtreeClearCursor(BtreeCursor* cur);
// *count = the entries of the cursor's tree (a table's leaf cells, all of an index's cells),
// counted page by page; the cursor is left without a position.
int tavrel3BtreeCount(BtreeCursor* cur, std::int64_t* count);
void tavrel3BtreeTripAllCursors(Btree* p, int errorCode);

// --- Online backup (main/backup.cc) --------------------------------------------------------
struct CachedPage;
// Counts a backup that reads or writes through this handle (delta +1 when it starts, -1 when
// it is finished); tavrel3BtreeIsInBackup answers whether any is left.
void tavrel3BtreeCountBackup(Btree* p, int delta);
// Whether any handle on this handle's file has a write transaction open.
int tavrel3BtreeFileIsWriting(Btree* p);
// The image of a cached page of this file was replaced from outside the B-tree layer: its
// decoded form is stale and is rebuilt on next use.
void tavrel3BtreePageReplaced(CachedPage* page);
// The file's content was replaced wholesale: its page size and auto-vacuum mode may be set
// again until the next transaction reads the header.
void tavrel3BtreeUnfixPageSize(Btree* p);
// Whether the file is an in-memory database (no file in which its page size could change).
int tavrel3BtreeIsMemdb(Btree* p);
