// The page cache: the front end PCache (reference counts, the dirty list, the stress callback
// that spills a dirty page when memory is short, page 1) over a pluggable back end reached only
// through PCacheMethods. Dirty pages stay pinned in the back end until made clean; the back end
// sees an Unpin only for pages that are both unreferenced and clean.
#pragma once

#include <cstdint>
#include <type_traits>

#include "main/tavrel3.h"

struct Pager;
struct PCache;

// Flags of a CachedPage.
constexpr std::uint16_t PGHDR_DIRTY = 0x02;      // changed; on the dirty list
constexpr std::uint16_t PGHDR_NEED_SYNC = 0x04;  // journal must be synced before writing it
constexpr std::uint16_t PGHDR_DONT_WRITE = 0x20; // content not needed; cleared by MakeDirty

// Header of one cached page; lives in the back end's slot, followed by the extra area and the
// page image (one allocation).
struct CachedPage {
  void* data;               // page image, pageSize bytes
  void* extra;              // extraSize bytes, zero-filled when the slot gets a new page
  CachedPage* dirty;        // transient list link used by the pager (sorted batches)
  std::uint32_t pgno;
  Pager* pager;             // owning pager; null until the pager has loaded the page
  std::uint16_t flags;
  std::int16_t refCount;    // current users
  PCache* cache;
  CachedPage* dirtyNext;    // PCache dirty list, head = most recently dirtied
  CachedPage* dirtyPrev;
};
static_assert(std::is_trivial_v<CachedPage>);

// Back-end cache handle; opaque to the front end.
struct PCacheBackend;

// Table of the pluggable back end; slot order is part of the interface.
struct PCacheMethods {
  void* arg;
  int (*init)(void* arg);
  void (*shutdown)(void* arg);
  PCacheBackend* (*create)(int slotSize, int purgeable);
  void (*cachesize)(PCacheBackend* cache, int maxPages);
  int (*pagecount)(PCacheBackend* cache);
  // mode 0: lookup only; 1: create if cheap; 2: create at any cost. Returns the slot payload
  // (a CachedPage), its first word zeroed when the slot is new to this key; null if none.
  void* (*fetch)(PCacheBackend* cache, unsigned key, int mode);
  void (*unpin)(PCacheBackend* cache, void* page, int discard);
  void (*rekey)(PCacheBackend* cache, void* page, unsigned oldKey, unsigned newKey);
  void (*truncate)(PCacheBackend* cache, unsigned limit);  // forget keys >= limit
  void (*destroy)(PCacheBackend* cache);
};

struct PCache {
  CachedPage* dirtyHead;
  CachedPage* dirtyTail;
  CachedPage* synced;       // dirty, lacks NEED_SYNC; every page from it to the tail needs one
  int refCount;             // pages with refCount > 0
  int maxPages;             // configured size, 100 at open
  int pageSize;
  int extraSize;
  bool purgeable;           // false for in-memory databases
  int (*stress)(void* arg, CachedPage* page);
  void* stressArg;
  PCacheBackend* backend;   // created by the first creating fetch; owned
  CachedPage* page1;        // page 1 while referenced or dirty
};
static_assert(std::is_trivial_v<PCache>);

// The back end in force (the default pcache1 unless configured), and installing one. Setting
// null restores the default.
const PCacheMethods* tavrel3PcacheMethods();
void tavrel3PCacheSetMethods(const PCacheMethods* methods);
void tavrel3PCacheSetDefault();
const PCacheMethods* tavrel3Pcache1Methods();
int tavrel3PcacheInitialize();
void tavrel3PcacheShutdown();

void tavrel3PcacheOpen(int pageSize, int extraSize, bool purgeable,
                       int (*stress)(void*, CachedPage*), void* stressArg, PCache* cache);
// REQUIRES: no referenced and no dirty pages.
void tavrel3PcacheSetPageSize(PCache* cache, int pageSize);
// Finds or creates page pgno and adds a reference; *out null when absent (create 0) or on
// failure. TAVREL_NOMEM when a creating fetch got no page; a stress callback error (other
// than TAVREL_BUSY) is returned as is.
int tavrel3PcacheFetch(PCache* cache, std::uint32_t pgno, int create, CachedPage** out);
void tavrel3PcacheRelease(CachedPage* page);
void tavrel3PcacheRef(CachedPage* page);
// REQUIRES: page->refCount == 1. Discards the page, dirty or not.
void tavrel3PcacheDrop(CachedPage* page);
void tavrel3PcacheMakeDirty(CachedPage* page);
void tavrel3PcacheMakeClean(CachedPage* page);
void tavrel3PcacheCleanAll(PCache* cache);
void tavrel3PcacheClearSyncFlags(PCache* cache);
void tavrel3PcacheMove(CachedPage* page, std::uint32_t newPgno);
// Forgets every page above pgno; with 0, page 1 (if held) stays with a zeroed image.
void tavrel3PcacheTruncate(PCache* cache, std::uint32_t pgno);
void tavrel3PcacheClear(PCache* cache);
// Every dirty page, linked through CachedPage::dirty in ascending page order.
CachedPage* tavrel3PcacheDirtyList(PCache* cache);
int tavrel3PcacheRefCount(PCache* cache);
int tavrel3PcachePageRefcount(CachedPage* page);
int tavrel3PcachePagecount(PCache* cache);
void tavrel3PcacheSetCachesize(PCache* cache, int maxPages);
int tavrel3PcacheGetCachesize(PCache* cache);
void tavrel3PcacheClose(PCache* cache);
// Calls visit for every dirty page (head first); visit may not change the dirty list.
void tavrel3PcacheIterateDirty(PCache* cache, void (*visit)(CachedPage*));
