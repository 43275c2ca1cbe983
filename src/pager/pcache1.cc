// pcache1, the default page-cache back end: a hash table of slots per cache and one
// process-wide LRU list of unreferenced pages of purgeable caches, with a page budget shared
// by all caches (the sum of their maximum sizes). Everything here runs under the static LRU
// mutex, because the LRU list and the budget are shared by all caches of the process.
#include <cstring>
#include <type_traits>

#include "os/global.h"
#include "os/mem.h"
#include "os/mutex.h"
#include "pager/pcache.h"

namespace {

struct Pcache1;

// In front of every slot; the payload (CachedPage, extra area, page image) follows.
struct Pcache1Entry {
  unsigned key;
  Pcache1Entry* hashNext;
  Pcache1* cache;
  Pcache1Entry* lruNext;
  Pcache1Entry* lruPrev;
};
static_assert(std::is_trivial_v<Pcache1Entry> && sizeof(Pcache1Entry) % 8 == 0);

struct Pcache1 {
  int slotSize;
  bool purgeable;
  unsigned minPages;       // 10 for a purgeable cache
  unsigned maxPages;
  unsigned recyclable;     // its pages on the LRU list
  unsigned pageCount;      // pages in its hash table
  unsigned hashSize;
  Pcache1Entry** hash;     // owned
  unsigned maxKey;         // largest key since the last truncate
};
static_assert(std::is_trivial_v<Pcache1>);

struct Pcache1Global {
  tavrel3_mutex* mutex;    // static LRU mutex; null without mutexes
  unsigned budget;         // sum of maxPages of purgeable caches
  unsigned minTotal;       // sum of minPages of purgeable caches
  unsigned currentPages;   // slots allocated for purgeable caches
  Pcache1Entry* lruHead;   // most recently unpinned
  Pcache1Entry* lruTail;
};

}  // namespace

static Pcache1Global g1;

static tavrel3_mutex* lruMutex() {
  if (g1.mutex == nullptr && tavrel3Config.coreMutex) {
    g1.mutex = tavrel3MutexAlloc(TAVREL_MUTEX_STATIC_LRU);
  }
  return g1.mutex;
}

static void* payload(Pcache1Entry* e) { return e + 1; }
static Pcache1Entry* entryOf(void* page) { return static_cast<Pcache1Entry*>(page) - 1; }

static void lruRemove(Pcache1Entry* e) {
  if (e->lruPrev == nullptr && e->lruNext == nullptr && g1.lruHead != e) return;  // not listed
  if (e->lruPrev != nullptr) e->lruPrev->lruNext = e->lruNext;
  else g1.lruHead = e->lruNext;
  if (e->lruNext != nullptr) e->lruNext->lruPrev = e->lruPrev;
  else g1.lruTail = e->lruPrev;
  e->lruNext = e->lruPrev = nullptr;
  e->cache->recyclable--;
}

static void hashRemove(Pcache1Entry* e) {
  Pcache1* c = e->cache;
  Pcache1Entry** pp = &c->hash[e->key % c->hashSize];
  while (*pp != e) pp = &(*pp)->hashNext;
  *pp = e->hashNext;
  c->pageCount--;
}

static void freeEntry(Pcache1Entry* e) {
  if (e->cache->purgeable) g1.currentPages--;
  tavrel3PageFree(e);
}

static void enforceBudget() {
  while (g1.currentPages > g1.budget && g1.lruTail != nullptr) {
    Pcache1Entry* e = g1.lruTail;
    lruRemove(e);
    hashRemove(e);
    freeEntry(e);
  }
}

// The global state starts zeroed; Init only makes the mutex, so that an initialisation that
// runs after caches exist (storage-layer users may come first) cannot lose their accounting.
static int pcache1Init(void*) {
  (void)lruMutex();
  return TAVREL_OK;
}

static void pcache1Shutdown(void*) {}

static PCacheBackend* pcache1Create(int slotSize, int purgeable) {
  auto* c = static_cast<Pcache1*>(tavrel3MallocZero(sizeof(Pcache1)));
  if (c == nullptr) return nullptr;
  c->slotSize = slotSize;
  c->purgeable = purgeable != 0;
  if (c->purgeable) {
    c->minPages = 10;
    MutexGuard guard(lruMutex());
    g1.minTotal += c->minPages;
  }
  return reinterpret_cast<PCacheBackend*>(c);
}

static Pcache1* asCache(PCacheBackend* b) { return reinterpret_cast<Pcache1*>(b); }

static void pcache1Cachesize(PCacheBackend* b, int maxPages) {
  Pcache1* c = asCache(b);
  if (!c->purgeable) return;
  MutexGuard guard(lruMutex());
  unsigned n = maxPages > 0 ? static_cast<unsigned>(maxPages) : 0;
  g1.budget += n - c->maxPages;
  c->maxPages = n;
  enforceBudget();
}

static int pcache1Pagecount(PCacheBackend* b) {
  MutexGuard guard(lruMutex());
  return static_cast<int>(asCache(b)->pageCount);
}

// Doubles the hash table (at least 256 chains). False only when there is no table at all.
static bool growHash(Pcache1* c) {
  unsigned size = c->hashSize * 2 < 256 ? 256 : c->hashSize * 2;
  bool benign = c->hash != nullptr;
  if (benign) tavrel3BeginBenignMalloc();
  auto* table = static_cast<Pcache1Entry**>(
      tavrel3MallocZero(static_cast<int>(sizeof(Pcache1Entry*) * size)));
  if (benign) tavrel3EndBenignMalloc();
  if (table == nullptr) return c->hash != nullptr;
  for (unsigned i = 0; i < c->hashSize; i++) {
    Pcache1Entry* e = c->hash[i];
    while (e != nullptr) {
      Pcache1Entry* next = e->hashNext;
      e->hashNext = table[e->key % size];
      table[e->key % size] = e;
      e = next;
    }
  }
  tavrel3Free(c->hash);
  c->hash = table;
  c->hashSize = size;
  return true;
}

static void* pcache1Fetch(PCacheBackend* b, unsigned key, int mode) {
  Pcache1* c = asCache(b);
  MutexGuard guard(lruMutex());
  Pcache1Entry* e = nullptr;
  if (c->hash != nullptr) {
    for (e = c->hash[key % c->hashSize]; e != nullptr && e->key != key; e = e->hashNext) {
    }
  }
  if (e != nullptr || mode == 0) {
    if (e != nullptr) lruRemove(e);
    return e != nullptr ? payload(e) : nullptr;
  }
  unsigned pinned = c->pageCount - c->recyclable;
  if (mode == 1 && c->purgeable &&
      (pinned + g1.minTotal >= g1.budget + c->minPages || pinned >= c->maxPages * 9 / 10)) {
    return nullptr;
  }
  if (c->pageCount >= c->hashSize && !growHash(c)) return nullptr;

  Pcache1Entry* slot = nullptr;
  if (c->purgeable && g1.lruTail != nullptr &&
      (c->pageCount + 1 >= c->maxPages || g1.currentPages >= g1.budget)) {
    Pcache1Entry* victim = g1.lruTail;
    lruRemove(victim);
    hashRemove(victim);
    if (victim->cache->slotSize == c->slotSize) {
      g1.currentPages += static_cast<unsigned>(c->purgeable) -
                         static_cast<unsigned>(victim->cache->purgeable);
      slot = victim;
    } else {
      freeEntry(victim);
    }
  }
  if (slot == nullptr) {
    if (mode == 1) tavrel3BeginBenignMalloc();
    slot = static_cast<Pcache1Entry*>(
        tavrel3PageMalloc(static_cast<int>(sizeof(Pcache1Entry)) + c->slotSize));
    if (mode == 1) tavrel3EndBenignMalloc();
    if (slot == nullptr) return nullptr;
    if (c->purgeable) g1.currentPages++;
  }
  c->pageCount++;
  slot->key = key;
  slot->cache = c;
  slot->lruNext = slot->lruPrev = nullptr;
  *static_cast<void**>(payload(slot)) = nullptr;  // the front end's "new slot" mark
  slot->hashNext = c->hash[key % c->hashSize];
  c->hash[key % c->hashSize] = slot;
  if (key > c->maxKey) c->maxKey = key;
  return payload(slot);
}

static void pcache1Unpin(PCacheBackend* b, void* page, int discard) {
  Pcache1* c = asCache(b);
  Pcache1Entry* e = entryOf(page);
  MutexGuard guard(lruMutex());
  if (discard || g1.currentPages > g1.budget) {
    hashRemove(e);
    freeEntry(e);
    return;
  }
  e->lruPrev = nullptr;
  e->lruNext = g1.lruHead;
  if (g1.lruHead != nullptr) g1.lruHead->lruPrev = e;
  g1.lruHead = e;
  if (g1.lruTail == nullptr) g1.lruTail = e;
  c->recyclable++;
}

static void pcache1Rekey(PCacheBackend* b, void* page, unsigned oldKey, unsigned newKey) {
  Pcache1* c = asCache(b);
  Pcache1Entry* e = entryOf(page);
  MutexGuard guard(lruMutex());
  (void)oldKey;
  hashRemove(e);
  c->pageCount++;  // hashRemove counted it out; it stays
  e->key = newKey;
  e->hashNext = c->hash[newKey % c->hashSize];
  c->hash[newKey % c->hashSize] = e;
  if (newKey > c->maxKey) c->maxKey = newKey;
}

static void truncateLocked(Pcache1* c, unsigned limit) {
  if (limit > c->maxKey || c->hash == nullptr) return;
  for (unsigned i = 0; i < c->hashSize; i++) {
    Pcache1Entry** pp = &c->hash[i];
    while (*pp != nullptr) {
      Pcache1Entry* e = *pp;
      if (e->key >= limit) {
        lruRemove(e);
        *pp = e->hashNext;
        c->pageCount--;
        freeEntry(e);
      } else {
        pp = &e->hashNext;
      }
    }
  }
  c->maxKey = limit - 1;
}

static void pcache1Truncate(PCacheBackend* b, unsigned limit) {
  MutexGuard guard(lruMutex());
  truncateLocked(asCache(b), limit);
}

static void pcache1Destroy(PCacheBackend* b) {
  Pcache1* c = asCache(b);
  {
    MutexGuard guard(lruMutex());
    c->maxKey = ~0u;
    truncateLocked(c, 0);
    if (c->purgeable) {
      g1.budget -= c->maxPages;
      g1.minTotal -= c->minPages;
    }
    enforceBudget();
  }
  tavrel3Free(c->hash);
  tavrel3Free(c);
}

namespace {
constexpr PCacheMethods pcache1Methods = {
    .arg = nullptr,
    .init = pcache1Init,
    .shutdown = pcache1Shutdown,
    .create = pcache1Create,
    .cachesize = pcache1Cachesize,
    .pagecount = pcache1Pagecount,
    .fetch = pcache1Fetch,
    .unpin = pcache1Unpin,
    .rekey = pcache1Rekey,
    .truncate = pcache1Truncate,
    .destroy = pcache1Destroy,
};
}  // namespace

const PCacheMethods* tavrel3Pcache1Methods() { return &pcache1Methods; }
