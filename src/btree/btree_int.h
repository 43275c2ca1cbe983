// Records and helpers shared by the B-tree layer's files: the decoded page (BtreePage, kept in
// the extra area of its cached page), the per-file record (BtreeShared), the handle and the
// cursor, and the byte-level routines of the file format.
// Invariant: nothing read from a page is trusted; every offset is range-checked before use.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "btree/btree.h"
#include "main/tavrel3.h"
#include "pager/pager.h"
#include "util/varint.h"

struct Bitvec;
struct tavrel3_mutex;

// --- Byte order of the file format (short names for the util routines) -----------------

inline std::uint32_t get2byte(const std::uint8_t* p) { return tavrel3Get2byte(p); }
inline void put2byte(std::uint8_t* p, std::uint32_t v) { tavrel3Put2byte(p, v); }
inline std::uint32_t get4byte(const std::uint8_t* p) { return tavrel3Get4byte(p); }
inline void put4byte(std::uint8_t* p, std::uint32_t v) { tavrel3Put4byte(p, v); }

// Varint with the one- and two-byte forms inline: rowids and payload sizes are mostly short.
inline int getVarintFast(const std::uint8_t* p, std::uint64_t* v) {
  if (p[0] < 0x80) {
    *v = p[0];
    return 1;
  }
  if (p[1] < 0x80) {
    *v = (static_cast<std::uint64_t>(p[0] & 0x7f) << 7) | p[1];
    return 2;
  }
  if (p[2] < 0x80) {  // rowids up to 2^21 - 1
    *v = (static_cast<std::uint64_t>(p[0] & 0x7f) << 14) |
         (static_cast<std::uint64_t>(p[1] & 0x7f) << 7) | p[2];
    return 3;
  }
  return tavrel3GetVarint(p, v);
}

// Every damage found in a file is reported through this, so that a debugger can stop where
// the damage was seen. Returns TAVREL_CORRUPT.
int tavrel3BtreeCorruptError(int line);
#define TAVREL_CORRUPT_BKPT tavrel3BtreeCorruptError(__LINE__)

// --- File format constants ----------------------------------------------------------------

constexpr int PTF_INTKEY = 0x01;
constexpr int PTF_ZERODATA = 0x02;
constexpr int PTF_LEAFDATA = 0x04;
constexpr int PTF_LEAF = 0x08;

constexpr int PTRMAP_ROOTPAGE = 1;
constexpr int PTRMAP_FREEPAGE = 2;
constexpr int PTRMAP_OVERFLOW1 = 3;
constexpr int PTRMAP_OVERFLOW2 = 4;
constexpr int PTRMAP_BTREE = 5;

constexpr std::uint32_t PENDING_BYTE = 0x40000000;
constexpr int MX_CELL_FRAGMENTS = 60;  // free blocks are searched only below this many fragments
extern const char kFileMagic[16];      // "Tavrel format 3" and a zero byte

inline int maxCellCount(int pageSize) { return (pageSize - 8) / 6; }

// --- Records ------------------------------------------------------------------------------

// A decoded cell (tavrel3BtreeParseCellPtr). size 0 marks "not decoded" in a cursor.
struct CellInfo {
  const std::uint8_t* cell;  // start of the cell on its page (or in a scratch buffer)
  std::int64_t key;          // rowid (tables) or payload length (indexes)
  std::uint32_t data;        // data length (tables), 0 for indexes
  std::uint32_t payload;     // total payload bytes P
  std::uint16_t header;      // child pointer plus varints, H
  std::uint16_t local;       // payload bytes stored in the cell, L
  std::uint16_t overflow;    // offset of the overflow page number inside the cell; 0 if none
  std::uint16_t size;        // bytes the cell takes on the page
};
static_assert(std::is_trivial_v<CellInfo>);

struct OverflowCell {
  std::uint8_t* cell;   // cell body (scratch or caller memory), valid until the next balance
  std::uint16_t index;  // position the cell takes among the page's cells
};

constexpr int MAX_OVERFLOW_CELLS = 5;

// The decoded form of one page, in the extra area of its cached page (zero-filled there when
// the cache slot is first used, so decoded starts as 0).
struct BtreePage {
  std::uint8_t decoded;        // header checked; the fields below are valid
  std::uint8_t overflowCount;  // cells waiting for the next balance
  std::uint8_t intKey;         // table page
  std::uint8_t leaf;
  std::uint8_t hasData;        // table leaf
  std::uint8_t headerOffset;   // 100 on page 1, else 0
  std::uint8_t childPtrSize;   // 4 on interior pages, 0 on leaves
  std::uint16_t maxLocal, minLocal;
  std::uint16_t cellPtrOffset;  // start of the cell pointer array
  int freeBytes;                // unused bytes on the page (gap, free blocks, fragments)
  std::uint16_t cellCount;
  OverflowCell overflow[MAX_OVERFLOW_CELLS];
  BtreeShared* shared;
  std::uint8_t* data;  // page image
  CachedPage* dbPage;  // pager page; null for a scratch copy
  Pgno pgno;
};
static_assert(std::is_trivial_v<BtreePage>);

// A shared-cache table lock held by one handle (the parse layer has a TableLock of its own: the
// program's prologue request; one name for two records would break the one-definition rule).
struct BtreeTableLock {
  Btree* owner;
  Pgno root;
  std::uint8_t type;  // 1 read, 2 write
  BtreeTableLock* next;
};

struct BtreeShared {
  Pager* pager;
  Btree* current;          // the handle that entered last (its busy handler is used)
  BtreeCursor* cursors;    // every open cursor on this file
  BtreePage* page1;        // while a transaction or cursor holds it
  std::uint8_t readOnly, pageSizeFixed, autoVacuum, incrVacuum, inMemory;
  std::uint8_t transState;  // highest state among the handles
  std::uint8_t exclusive, pending;
  std::uint32_t pageSize;
  std::uint32_t usableSize;
  std::uint16_t maxLocal, minLocal, maxLeaf, minLeaf;
  int transCount;  // handles in a transaction
  void* schema;
  void (*freeSchema)(void*);
  tavrel3_mutex* mutex;  // sharable files only
  Bitvec* hasContent;    // pages freed as free-list leaves in this transaction
  int refCount;          // Btree handles on this file
  BtreeShared* next;     // process-wide list of sharable files
  BtreeTableLock* locks;
  Btree* writer;
  std::uint8_t* scratch;     // one page: a new cell being built
  std::uint8_t* defragTemp;  // one page: copy area of defragmentPage
};
static_assert(std::is_trivial_v<BtreeShared>);

struct Btree {
  Connection* connection;
  BtreeShared* shared;
  std::uint8_t inTrans;  // TRANS_NONE, TRANS_READ, TRANS_WRITE
  std::uint8_t sharable, locked, readUncommitted;
  int wantToLock;  // enter count
  int backups;
  int savepointCount;
  BtreeBusyCallback busyHandler;
  void* busyArg;
  int busyCount;  // calls of the busy handler for the current lock; -1: give up
  Btree* next;     // the connection's sharable handles, ascending BtreeShared address
  Btree* prev;
  Btree* nextAll;  // process-wide list of sharable handles (static master mutex)
};
static_assert(std::is_trivial_v<Btree>);

struct BtreeCursor {
  Btree* handle;
  BtreeShared* shared;
  BtreeCursor* next;
  BtreeCursor* prev;
  KeyInfo* keyInfo;
  const BtreeKeyOps* keyOps;
  Pgno root;
  std::int64_t cachedRowid;
  CellInfo info;
  std::uint8_t write, atLast, validKey, state, incrblob;
  void* savedKey;  // index cursors: copy of the whole key (tavrel3Malloc)
  std::int64_t savedKeySize;
  int skip;                // >0 on next, <0 on previous after a restore; FAULT: the error
  Pgno* overflowCache;     // incremental-blob cursors
  int overflowCacheSize;
  int depth;               // index of the current page; -1 while no page is held
  BtreePage* pages[BTREE_MAX_DEPTH];
  std::uint16_t indexes[BTREE_MAX_DEPTH];
};
static_assert(std::is_trivial_v<BtreeCursor>);

// --- Page format (btree_page.cc; no pager calls) -----------------------------------------

// Local-payload limits of U for the four page kinds.
void btreeComputeLimits(BtreeShared* shared);
int tavrel3BtreeInitPage(BtreePage* page);
void decodeFlags(BtreePage* page, int flags, int* rc);
// REQUIRES: the page image is writable.
void zeroPage(BtreePage* page, int flags);
void btreeParseCellPtr(const BtreePage* page, const std::uint8_t* cell, CellInfo* info);
// TAVREL_CORRUPT when the cell pointer is outside the usable area.
int btreeParseCell(const BtreePage* page, int index, CellInfo* info);
int cellSizePtr(const BtreePage* page, const std::uint8_t* cell);
// Offset of cell i (no check beyond the page mask); btreeCellOffset checks the range.
inline std::uint8_t* findCell(const BtreePage* page, int i) {
  return page->data + (get2byte(page->data + page->cellPtrOffset + 2 * i) &
                       (page->shared->pageSize - 1));
}
int btreeCellChecked(const BtreePage* page, int i, std::uint8_t** cell);
std::uint8_t* findOverflowCell(const BtreePage* page, int i);
// False when a cell on the page image claims bytes beyond the usable area (damage); cells
// held elsewhere (scratch copies, overflow cells) always fit.
inline bool cellFits(const BtreePage* page, const std::uint8_t* cell, int size) {
  if (cell < page->data || cell >= page->data + page->shared->pageSize) return true;
  return cell + size <= page->data + page->shared->usableSize;
}
// The page-editing routines require the page image to be writable.
int allocateSpace(BtreePage* page, int n, int* offset);
int defragmentPage(BtreePage* page);
int dropCell(BtreePage* page, int i, int size);
// Inserts without journalling or pointer-map work (btree.cc's insertCell adds those).
int insertCellRaw(BtreePage* page, int i, std::uint8_t* cell, int size, std::uint8_t* temp,
                  int skip, int* placedAsOverflow);
int assemblePage(BtreePage* page, int n, std::uint8_t** cells, const std::uint16_t* sizes);
// Pointer map: the map page that holds the entry of page p (p >= 2).
Pgno ptrmapPageno(const BtreeShared* shared, Pgno p);
inline Pgno pendingBytePage(const BtreeShared* shared) {
  return PENDING_BYTE / shared->pageSize + 1;
}

// --- Used by the integrity check (btree.cc) ------------------------------------------------
int btreeGetPage(BtreeShared* shared, Pgno pgno, BtreePage** page, int noContent);
int getAndInitPage(BtreeShared* shared, Pgno pgno, BtreePage** page);
void releasePage(BtreePage* page);
int ptrmapGet(BtreeShared* shared, Pgno key, std::uint8_t* type, Pgno* parent);
int lockBtreeWithRetry(Btree* p);
void unlockBtreeIfUnused(BtreeShared* shared);
int btreePagecount(BtreeShared* shared, Pgno* count);
