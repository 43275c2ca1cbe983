// The page-cache front end. Invariants: a page is on the dirty list iff PGHDR_DIRTY is set;
// refCount counts pages with a reference; the back end's Unpin is called only for pages that
// are unreferenced and clean (dirty pages stay pinned until written or discarded).
#include "pager/pcache.h"

#include <cassert>
#include <cstring>

#include "os/global.h"

// Hands out page slots from a replaceable back end, counts their users and keeps the dirty ones in
// a list. A fetch obtains a slot, fills in its header if it is new and adds a reference; releasing
// the last reference either requeues a dirty page or gives a clean one back through unpin. Making
// a page clean later completes that hand-back. Calls look up the method table afresh, so the table
// must not change while a cache still holds a back-end handle.
static PCacheMethods installedMethods;  // init null: use the default

const PCacheMethods* tavrel3PcacheMethods() {
  // The fetch slot alone decides: a table without one counts as not installed.
  return installedMethods.fetch != nullptr ? &installedMethods : tavrel3Pcache1Methods();
}

void tavrel3PCacheSetMethods(const PCacheMethods* methods) {
  // The table is copied, so the caller's struct need not outlive the call.
  installedMethods = methods != nullptr ? *methods : PCacheMethods{};
}

void tavrel3PCacheSetDefault() {
  if (installedMethods.fetch == nullptr) installedMethods = *tavrel3Pcache1Methods();
}

int tavrel3PcacheInitialize() {
  const PCacheMethods* m = tavrel3PcacheMethods();
  return m->init != nullptr ? m->init(m->arg) : TAVREL_OK;
}

void tavrel3PcacheShutdown() {
  const PCacheMethods* m = tavrel3PcacheMethods();
  if (m->shutdown != nullptr) m->shutdown(m->arg);
}

// ---- Dirty list -----------------------------------------------------------------------------

static void dirtyRemove(CachedPage* p) {
  PCache* c = p->cache;
  if (c->synced == p) {
    // The replacement is sought towards the head, among more recently queued pages, and before the
    // links of p are cleared.
    CachedPage* s = p->dirtyPrev;
    while (s != nullptr && (s->flags & PGHDR_NEED_SYNC)) s = s->dirtyPrev;
    c->synced = s;
  }
  if (p->dirtyNext != nullptr) p->dirtyNext->dirtyPrev = p->dirtyPrev;
  else c->dirtyTail = p->dirtyPrev;
  if (p->dirtyPrev != nullptr) p->dirtyPrev->dirtyNext = p->dirtyNext;
  else c->dirtyHead = p->dirtyNext;
  p->dirtyNext = nullptr;
  p->dirtyPrev = nullptr;
}

static void dirtyAdd(CachedPage* p) {
  PCache* c = p->cache;
  p->dirtyNext = c->dirtyHead;
  p->dirtyPrev = nullptr;
  if (c->dirtyHead != nullptr) c->dirtyHead->dirtyPrev = p;
  c->dirtyHead = p;
  if (c->dirtyTail == nullptr) c->dirtyTail = p;
  // An existing synced page stays, as it is nearer the tail and so older than p.
  if (c->synced == nullptr && !(p->flags & PGHDR_NEED_SYNC)) c->synced = p;
}

static void unpin(CachedPage* p) {
  PCache* c = p->cache;
  if (!c->purgeable) return;  // a non-purgeable cache keeps every page pinned
  // Cleared before the hand-back, because the back end may then reuse the slot.
  if (p->pgno == 1) c->page1 = nullptr;
  tavrel3PcacheMethods()->unpin(c->backend, p, 0);
}

// ---- Operations -----------------------------------------------------------------------------

void tavrel3PcacheOpen(int pageSize, int extraSize, bool purgeable,
                       int (*stress)(void*, CachedPage*), void* stressArg, PCache* cache) {
  std::memset(cache, 0, sizeof *cache);
  cache->pageSize = pageSize;
  cache->extraSize = extraSize;
  cache->purgeable = purgeable;
  cache->stress = stress;
  cache->stressArg = stressArg;
  cache->maxPages = 100;
}

void tavrel3PcacheSetPageSize(PCache* cache, int pageSize) {
  assert(cache->refCount == 0 && cache->dirtyHead == nullptr);
  if (cache->backend != nullptr) {
    // The slot size includes the page size, so the old back end cannot be kept; the next creating
    // fetch builds another.
    tavrel3PcacheMethods()->destroy(cache->backend);
    cache->backend = nullptr;
  }
  cache->page1 = nullptr;
  cache->pageSize = pageSize;
}

static int slotSize(const PCache* c) {
  return c->pageSize + c->extraSize + static_cast<int>(sizeof(CachedPage));
}

int tavrel3PcacheFetch(PCache* cache, std::uint32_t pgno, int create, CachedPage** out) {
  const PCacheMethods* m = tavrel3PcacheMethods();
  *out = nullptr;
  assert(pgno > 0);
  if (cache->backend == nullptr && create) {
    PCacheBackend* b = m->create(slotSize(cache), cache->purgeable);
    if (b == nullptr) return TAVREL_NOMEM;
    m->cachesize(b, cache->maxPages);
    cache->backend = b;
  }
  int mode = 0;
  // With no dirty page, or in a non-purgeable cache, there is nothing to spill, so creation is
  // forced at once. Otherwise mode 1 gives spilling a chance first.
  if (create) mode = (!cache->purgeable || cache->dirtyHead == nullptr) ? 2 : 1;
  CachedPage* page = nullptr;
  if (cache->backend != nullptr) {
    page = static_cast<CachedPage*>(m->fetch(cache->backend, pgno, mode));
  }
  if (page == nullptr && mode == 1) {
    // Short of room: spill one unreferenced dirty page, preferring one that needs no journal
    // sync (oldest first).
    CachedPage* victim = cache->synced;
    // The flag is tested again at each step, since pages nearer the head than synced may still
    // need a journal sync.
    while (victim != nullptr && (victim->refCount > 0 || (victim->flags & PGHDR_NEED_SYNC))) {
      victim = victim->dirtyPrev;
    }
    if (victim == nullptr) {
      // Falls back to the oldest unreferenced dirty page, even if it needs a journal sync.
      victim = cache->dirtyTail;
      while (victim != nullptr && victim->refCount > 0) victim = victim->dirtyPrev;
    }
    if (victim != nullptr && cache->stress != nullptr) {
      int rc = cache->stress(cache->stressArg, victim);
      // TAVREL_BUSY only means that nothing could be spilled now; the forced fetch below may still
      // go beyond the configured size.
      if (rc != TAVREL_OK && rc != TAVREL_BUSY) return rc;
    }
    page = static_cast<CachedPage*>(m->fetch(cache->backend, pgno, 2));
  }
  if (page != nullptr) {
    // Null data marks a new slot, as fetch zeroes its first word. Header and extra area are
    // cleared, but the page image is not; the null pager field shows that it has yet to be loaded.
    if (page->data == nullptr) {
      std::memset(page, 0, sizeof(CachedPage) + static_cast<std::size_t>(cache->extraSize));
      page->extra = reinterpret_cast<char*>(page) + sizeof(CachedPage);
      page->data = static_cast<char*>(page->extra) + cache->extraSize;
      page->cache = cache;
      page->pgno = pgno;
    }
    assert(page->cache == cache && page->pgno == pgno);
    // Counts pages, not references: fetching one page twice leaves the cache count at 1 and the
    // page count at 2.
    if (page->refCount == 0) cache->refCount++;
    page->refCount++;
    if (pgno == 1) cache->page1 = page;
  }
  *out = page;
  return (page == nullptr && create) ? TAVREL_NOMEM : TAVREL_OK;
}

void tavrel3PcacheRelease(CachedPage* p) {
  assert(p->refCount > 0);
  if (--p->refCount > 0) return;
  p->cache->refCount--;
  if (p->flags & PGHDR_DIRTY) {
    // Requeueing at the head keeps recently used pages away from the tail, where the search for a
    // spill victim starts.
    dirtyRemove(p);
    dirtyAdd(p);
  } else {
    unpin(p);
  }
}

void tavrel3PcacheRef(CachedPage* p) {
  // A first reference must come from a fetch, which also raises the cache's count.
  assert(p->refCount > 0);
  p->refCount++;
}

void tavrel3PcacheDrop(CachedPage* p) {
  assert(p->refCount == 1);
  PCache* c = p->cache;
  if (p->flags & PGHDR_DIRTY) dirtyRemove(p);
  c->refCount--;
  if (p->pgno == 1) c->page1 = nullptr;
  tavrel3PcacheMethods()->unpin(c->backend, p, 1);
}

void tavrel3PcacheMakeDirty(CachedPage* p) {
  // Done even for a page already dirty, so that a new change is written after all.
  p->flags &= static_cast<std::uint16_t>(~PGHDR_DONT_WRITE);
  if (!(p->flags & PGHDR_DIRTY)) {
    p->flags |= PGHDR_DIRTY;
    dirtyAdd(p);
  }
}

void tavrel3PcacheMakeClean(CachedPage* p) {
  if (!(p->flags & PGHDR_DIRTY)) return;
  dirtyRemove(p);
  p->flags &= static_cast<std::uint16_t>(~(PGHDR_DIRTY | PGHDR_NEED_SYNC));
  // An unreferenced page was kept pinned only by being dirty; p may not be used after this.
  if (p->refCount == 0) unpin(p);
}

void tavrel3PcacheCleanAll(PCache* cache) {
  while (cache->dirtyHead != nullptr) tavrel3PcacheMakeClean(cache->dirtyHead);
}

void tavrel3PcacheClearSyncFlags(PCache* cache) {
  for (CachedPage* p = cache->dirtyHead; p != nullptr; p = p->dirtyNext) {
    p->flags &= static_cast<std::uint16_t>(~PGHDR_NEED_SYNC);
  }
  // No page needs a sync now, so the oldest one becomes the first spill candidate.
  cache->synced = cache->dirtyTail;
}

void tavrel3PcacheMove(CachedPage* p, std::uint32_t newPgno) {
  PCache* c = p->cache;
  assert(p->refCount > 0);
  // Runs before pgno is overwritten, because the back end needs the old key too.
  tavrel3PcacheMethods()->rekey(c->backend, p, p->pgno, newPgno);
  if (p->pgno == 1 && c->page1 == p) c->page1 = nullptr;
  p->pgno = newPgno;
  if (newPgno == 1) c->page1 = p;
  if ((p->flags & PGHDR_DIRTY) && (p->flags & PGHDR_NEED_SYNC)) {
    dirtyRemove(p);
    dirtyAdd(p);
  }
}

void tavrel3PcacheTruncate(PCache* cache, std::uint32_t pgno) {
  if (cache->backend == nullptr) return;
  CachedPage* next;
  for (CachedPage* p = cache->dirtyHead; p != nullptr; p = next) {
    // Read first, because cleaning p clears its links and may give up its slot.
    next = p->dirtyNext;
    if (p->pgno > pgno) tavrel3PcacheMakeClean(p);
  }
  if (pgno == 0 && cache->page1 != nullptr) {
    std::memset(cache->page1->data, 0, static_cast<std::size_t>(cache->pageSize));
    pgno = 1;
  }
  // The limit is the first key to forget: pgno 5 passes 6. For 0 it is 1, or 2 when page 1 is
  // kept.
  tavrel3PcacheMethods()->truncate(cache->backend, pgno + 1);
}

void tavrel3PcacheClear(PCache* cache) { tavrel3PcacheTruncate(cache, 0); }

static CachedPage* mergeDirty(CachedPage* a, CachedPage* b) {
  // A dummy head on the stack spares a special case for the first page; either input may be null.
  CachedPage head{};
  CachedPage* tail = &head;
  while (a != nullptr && b != nullptr) {
    if (a->pgno < b->pgno) {
      tail->dirty = a;
      tail = a;
      a = a->dirty;
    } else {
      tail->dirty = b;
      tail = b;
      b = b->dirty;
    }
  }
  tail->dirty = a != nullptr ? a : b;
  return head.dirty;
}

// Bottom-up merge sort: bucket i below the last is empty or holds a sorted run of 2^i pages. For
// pages 5, 3, 8, the 5 enters bucket 0, 3 merges with it into bucket 1 as 3, 5, and 8 enters
// bucket 0; the final merge gives 3, 5, 8.
CachedPage* tavrel3PcacheDirtyList(PCache* cache) {
  constexpr int kBuckets = 25;
  CachedPage* buckets[kBuckets] = {};
  // Sorting works on a copy of the links, so the order of the dirty list itself is untouched.
  for (CachedPage* p = cache->dirtyHead; p != nullptr; p = p->dirtyNext) p->dirty = p->dirtyNext;
  CachedPage* in = cache->dirtyHead;
  while (in != nullptr) {
    CachedPage* run = in;
    in = in->dirty;
    run->dirty = nullptr;
    int i = 0;
    for (; i < kBuckets - 1; i++) {
      if (buckets[i] == nullptr) {
        buckets[i] = run;
        break;
      }
      run = mergeDirty(buckets[i], run);
      buckets[i] = nullptr;
    }
    // The last bucket has no successor and absorbs every further run.
    if (i == kBuckets - 1) buckets[i] = mergeDirty(buckets[i], run);
  }
  CachedPage* result = buckets[0];
  for (int i = 1; i < kBuckets; i++) result = mergeDirty(result, buckets[i]);
  return result;
}

int tavrel3PcacheRefCount(PCache* cache) { return cache->refCount; }
int tavrel3PcachePageRefcount(CachedPage* page) { return page->refCount; }

int tavrel3PcachePagecount(PCache* cache) {
  return cache->backend != nullptr ? tavrel3PcacheMethods()->pagecount(cache->backend) : 0;
}

void tavrel3PcacheSetCachesize(PCache* cache, int maxPages) {
  // Remembered even without a back end, since the first creating fetch passes it on.
  cache->maxPages = maxPages;
  if (cache->backend != nullptr) tavrel3PcacheMethods()->cachesize(cache->backend, maxPages);
}

int tavrel3PcacheGetCachesize(PCache* cache) { return cache->maxPages; }

void tavrel3PcacheClose(PCache* cache) {
  if (cache->backend != nullptr) tavrel3PcacheMethods()->destroy(cache->backend);
  cache->backend = nullptr;
  cache->page1 = nullptr;
}

void tavrel3PcacheIterateDirty(PCache* cache, void (*visit)(CachedPage*)) {
  // The next link is read after visit returns, so p must still be on the list then.
  for (CachedPage* p = cache->dirtyHead; p != nullptr; p = p->dirtyNext) visit(p);
}
