// B-tree handles, transactions, cursors, insert/delete with balancing, page allocation and the
// free list, and auto-vacuum. Pages come from the pager and are made writable (journalled)
// before any byte of them changes; a page is never modified while another cursor on the same
// tree still points into it (other cursors are saved first).
#include "btree/btree.h"

#include <cstring>

#include "btree/btree_int.h"
#include "main/connection.h"
#include "pager/bitvec.h"
#include "os/mem.h"
#include "os/mutex.h"
#include "os/vfs.h"

namespace {
constexpr int NN = 1;  // siblings wanted on each side of a page being balanced
constexpr int NB = 2 * NN + 1;
constexpr int kMaxNewPages = NB + 2;
}  // namespace

static const BtreeKeyOps* defaultKeyOps = nullptr;

// Process-wide: the switch of shared-cache mode and the list of sharable files, both guarded
// by the static master mutex.
static bool sharedCacheEnabled = false;
static BtreeShared* sharedList = nullptr;
static Btree* sharableHandles = nullptr;  // every sharable handle, linked through nextAll

void tavrel3BtreeEnableSharedCache(int on) {
  MutexGuard guard(tavrel3MutexAlloc(TAVREL_MUTEX_STATIC_MASTER));
  sharedCacheEnabled = on != 0;
}

// Holds a handle entered for the scope of a call (leaving cannot fail).
class BtreeEnterGuard {
 public:
  explicit BtreeEnterGuard(Btree* p) : p_(p) { tavrel3BtreeEnter(p_); }
  BtreeEnterGuard(const BtreeEnterGuard&) = delete;
  BtreeEnterGuard& operator=(const BtreeEnterGuard&) = delete;
  ~BtreeEnterGuard() { tavrel3BtreeLeave(p_); }

 private:
  Btree* p_;
};

static bool readUncommitted(const Btree* p) {
  return p->readUncommitted ||
         (p->connection != nullptr && (p->connection->flags & TAVREL_ReadUncommitted) != 0);
}

void tavrel3BtreeSetDefaultKeyOps(const BtreeKeyOps* ops) { defaultKeyOps = ops; }

// Page images handed to the cell decoder may be read up to this many bytes past a cell that
// starts near their end; scratch buffers carry that much slack.
constexpr int kPageSlack = 32;

// --- The has-content set ---------------------------------------------------------------------
// Pages put on the free list as leaves in this transaction; created with the page count as
// capacity. Pages beyond the capacity count as having content once the set exists.

static int setHasContent(BtreeShared* s, Pgno pgno) {
  if (s->hasContent == nullptr) {
    int count = 0;
    int rc = tavrel3PagerPagecount(s->pager, &count);
    if (rc != TAVREL_OK) return rc;
    s->hasContent = tavrel3BitvecCreate(static_cast<std::uint32_t>(count));
    if (s->hasContent == nullptr) return TAVREL_NOMEM;
  }
  if (pgno <= tavrel3BitvecSize(s->hasContent)) return tavrel3BitvecSet(s->hasContent, pgno);
  return TAVREL_OK;
}

static bool getHasContent(BtreeShared* s, Pgno pgno) {
  Bitvec* v = s->hasContent;
  return v != nullptr && (pgno > tavrel3BitvecSize(v) || tavrel3BitvecTest(v, pgno));
}

static void clearHasContent(BtreeShared* s) {
  tavrel3BitvecDestroy(s->hasContent);
  s->hasContent = nullptr;
}

// --- Page access ---------------------------------------------------------------------------

static BtreePage* btreePageFromDbPage(CachedPage* dbPage, Pgno pgno, BtreeShared* s) {
  auto* page = static_cast<BtreePage*>(tavrel3PagerGetExtra(dbPage));
  page->data = static_cast<std::uint8_t*>(tavrel3PagerGetData(dbPage));
  page->dbPage = dbPage;
  page->shared = s;
  page->pgno = pgno;
  page->headerOffset = static_cast<std::uint8_t>(pgno == 1 ? 100 : 0);
  return page;
}

int btreeGetPage(BtreeShared* s, Pgno pgno, BtreePage** out, int noContent) {
  CachedPage* dbPage = nullptr;
  *out = nullptr;
  int rc = tavrel3PagerAcquire(s->pager, pgno, &dbPage, noContent);
  if (rc != TAVREL_OK) return rc;
  *out = btreePageFromDbPage(dbPage, pgno, s);
  return TAVREL_OK;
}

int btreePagecount(BtreeShared* s, Pgno* count) {
  int n = 0;
  int rc = tavrel3PagerPagecount(s->pager, &n);
  *count = rc == TAVREL_OK ? static_cast<Pgno>(n) : 0;
  return rc;
}

void releasePage(BtreePage* page) {
  if (page != nullptr) tavrel3PagerUnref(page->dbPage);
}

int getAndInitPage(BtreeShared* s, Pgno pgno, BtreePage** out) {
  *out = nullptr;
  if (pgno == 0) return TAVREL_CORRUPT_BKPT;
  BtreePage* page;
  CachedPage* dbPage = tavrel3PagerLookup(s->pager, pgno);
  if (dbPage != nullptr) {
    page = btreePageFromDbPage(dbPage, pgno, s);
  } else {
    Pgno count;
    int rc = btreePagecount(s, &count);
    if (rc != TAVREL_OK) return rc;
    if (pgno > count) return TAVREL_CORRUPT_BKPT;
    rc = btreeGetPage(s, pgno, &page, 0);
    if (rc != TAVREL_OK) return rc;
  }
  if (!page->decoded) {
    int rc = tavrel3BtreeInitPage(page);
    if (rc != TAVREL_OK) {
      releasePage(page);
      return rc;
    }
  }
  *out = page;
  return TAVREL_OK;
}

// Installed as the pager's reiniter: the content of a cached page was replaced.
static void pageReinit(CachedPage* dbPage) {
  auto* page = static_cast<BtreePage*>(tavrel3PagerGetExtra(dbPage));
  if (page->decoded) {
    page->decoded = 0;
    if (tavrel3PagerPageRefcount(dbPage) > 0) (void)tavrel3BtreeInitPage(page);  // re-checked on use
  }
}

static std::uint8_t* scratchBuffer(BtreeShared* s) {
  if (s->scratch == nullptr) {
    s->scratch = static_cast<std::uint8_t*>(tavrel3PageMalloc(static_cast<int>(s->pageSize) + kPageSlack));
  }
  return s->scratch;
}

static void freeTempSpace(BtreeShared* s) {
  tavrel3PageFree(s->scratch);
  s->scratch = nullptr;
  tavrel3PageFree(s->defragTemp);
  s->defragTemp = nullptr;
}

static int allocateTempSpace(BtreeShared* s) {
  if (s->defragTemp == nullptr) {
    s->defragTemp = static_cast<std::uint8_t*>(tavrel3PageMalloc(static_cast<int>(s->pageSize) + kPageSlack));
    if (s->defragTemp == nullptr) return TAVREL_NOMEM;
  }
  if (scratchBuffer(s) == nullptr) return TAVREL_NOMEM;
  return TAVREL_OK;
}

// --- Pointer map ---------------------------------------------------------------------------

static int ptrmapPut(BtreeShared* s, Pgno key, std::uint8_t type, Pgno parent) {
  if (key == 0) return TAVREL_CORRUPT_BKPT;
  Pgno map = ptrmapPageno(s, key);
  if (key <= map) return TAVREL_CORRUPT_BKPT;
  // Every page gets its entry after it was allocated and written, so a key past the end of the
  // file comes from a damaged pointer; writing its entry would grow the file up to it.
  Pgno count;
  int rc = btreePagecount(s, &count);
  if (rc != TAVREL_OK) return rc;
  if (key > count) return TAVREL_CORRUPT_BKPT;
  BtreePage* page;
  rc = btreeGetPage(s, map, &page, 0);
  if (rc != TAVREL_OK) return rc;
  std::uint64_t offset = 5ull * (key - map - 1);
  if (offset + 5 > s->usableSize) {
    releasePage(page);
    return TAVREL_CORRUPT_BKPT;
  }
  std::uint8_t* p = page->data + offset;
  if (p[0] != type || get4byte(p + 1) != parent) {
    rc = tavrel3PagerWrite(page->dbPage);
    if (rc == TAVREL_OK) {
      p[0] = type;
      put4byte(p + 1, parent);
    }
  }
  releasePage(page);
  return rc;
}

int ptrmapGet(BtreeShared* s, Pgno key, std::uint8_t* type, Pgno* parent) {
  Pgno map = ptrmapPageno(s, key);
  if (key <= map) return TAVREL_CORRUPT_BKPT;
  BtreePage* page;
  int rc = btreeGetPage(s, map, &page, 0);
  if (rc != TAVREL_OK) return rc;
  std::uint64_t offset = 5ull * (key - map - 1);
  if (offset + 5 > s->usableSize) {
    releasePage(page);
    return TAVREL_CORRUPT_BKPT;
  }
  *type = page->data[offset];
  if (parent != nullptr) *parent = get4byte(page->data + offset + 1);
  releasePage(page);
  if (*type < 1 || *type > 5) return TAVREL_CORRUPT_BKPT;
  return TAVREL_OK;
}

static int ptrmapPutOvflPtr(BtreePage* page, const std::uint8_t* cell) {
  CellInfo info;
  btreeParseCellPtr(page, cell, &info);
  if (info.overflow == 0) return TAVREL_OK;
  if (!cellFits(page, cell, info.size)) return TAVREL_CORRUPT_BKPT;
  Pgno ovfl = get4byte(cell + info.overflow);
  return ptrmapPut(page->shared, ovfl, PTRMAP_OVERFLOW1, page->pgno);
}

// --- Handles ---------------------------------------------------------------------------------

static int btreeInvokeBusyHandler(void* arg) {
  auto* s = static_cast<BtreeShared*>(arg);
  Btree* p = s->current;
  if (p == nullptr) return 0;
  Connection* c = p->connection;
  BtreeBusyCallback handler = c != nullptr ? c->busyHandler : p->busyHandler;
  void* handlerArg = c != nullptr ? c->busyArg : p->busyArg;
  int* count = c != nullptr ? &c->busyCount : &p->busyCount;
  if (handler == nullptr || *count < 0) return 0;
  if (handler(handlerArg, *count) == 0) {
    *count = -1;
    return 0;
  }
  (*count)++;
  return 1;
}

static bool validPageSize(std::uint32_t n) { return n >= 512 && n <= 32768 && (n & (n - 1)) == 0; }

static void linkSharable(Btree* p);
static void unlinkSharable(Btree* p);

// Opens the pager and reads the header of a new BtreeShared; frees nothing on failure.
static int openShared(BtreeShared* s, Vfs* vfs, const char* name, int btreeFlags, int vfsFlags) {
  int pagerFlags = 0;
  if (btreeFlags & BTREE_OMIT_JOURNAL) pagerFlags |= PAGER_OMIT_JOURNAL;
  if (btreeFlags & BTREE_NO_READLOCK) pagerFlags |= PAGER_NO_READLOCK;
  int rc = tavrel3PagerOpen(vfs, &s->pager, name, static_cast<int>(sizeof(BtreePage)),
                            pagerFlags, vfsFlags);
  std::uint8_t header[100] = {};
  if (rc == TAVREL_OK) rc = tavrel3PagerReadFileheader(s->pager, sizeof(header), header);
  if (rc != TAVREL_OK) return rc;
  s->refCount = 1;
  s->inMemory = name != nullptr && std::strcmp(name, ":memory:") == 0;
  tavrel3PagerSetBusyhandler(s->pager, btreeInvokeBusyHandler, s);
  tavrel3PagerSetReiniter(s->pager, pageReinit);
  s->readOnly = static_cast<std::uint8_t>(tavrel3PagerIsreadonly(s->pager) ? 1 : 0);
  std::uint32_t pageSize = get2byte(header + 16);
  std::uint32_t reserve = 0;
  if (validPageSize(pageSize)) {
    reserve = header[20];
    s->autoVacuum = get4byte(header + 52) != 0;
    s->incrVacuum = get4byte(header + 64) != 0;
    s->pageSizeFixed = 1;
  } else {
    pageSize = 0;
    (void)tavrel3PagerSetPagesize(s->pager, &pageSize);  // reads the pager's default
  }
  if (reserve + 500 > pageSize) reserve = 0;  // checked again when page 1 is read
  rc = tavrel3PagerSetPagesize(s->pager, &pageSize);
  s->pageSize = pageSize;
  s->usableSize = pageSize - reserve;
  btreeComputeLimits(s);
  return rc;
}

int tavrel3BtreeFactory(Connection* connection, Vfs* vfs, const char* name, int btreeFlags,
                        int cacheSize, int vfsFlags, Btree** out) {
  *out = nullptr;
  if (connection != nullptr && (connection->flags & TAVREL_NoReadlock)) {
    btreeFlags |= BTREE_NO_READLOCK;
  }
  if (name == nullptr && connection != nullptr && connection->tempStore == 2) name = ":memory:";
  if ((vfsFlags & TAVREL_OPEN_MAIN_DB) && (name == nullptr || name[0] == 0)) {
    vfsFlags = (vfsFlags & ~TAVREL_OPEN_MAIN_DB) | TAVREL_OPEN_TEMP_DB;
  }
  bool inMemory = name != nullptr && std::strcmp(name, ":memory:") == 0;
  auto* p = static_cast<Btree*>(tavrel3MallocZero(sizeof(Btree)));
  if (p == nullptr) return TAVREL_NOMEM;
  p->connection = connection;
  BtreeShared* s = nullptr;
  tavrel3_mutex* openMutex = nullptr;
  char* fullPath = nullptr;
  bool sharable = false;
  {
    MutexGuard guard(tavrel3MutexAlloc(TAVREL_MUTEX_STATIC_MASTER));
    sharable = sharedCacheEnabled;
  }
  sharable = sharable && !inMemory && name != nullptr && name[0] != 0 && vfs != nullptr &&
             (connection == nullptr || (connection->flags & TAVREL_NoSharedCache) == 0);
  if (sharable) {
    p->sharable = 1;
    if (connection != nullptr) connection->flags |= TAVREL_SharedCache;
    fullPath = static_cast<char*>(tavrel3MallocZero(vfs->maxPathname + 1));
    if (fullPath == nullptr) {
      tavrel3Free(p);
      return TAVREL_NOMEM;
    }
    int rc = tavrel3OsFullPathname(vfs, name, vfs->maxPathname + 1, fullPath);
    if (rc != TAVREL_OK) {
      tavrel3Free(fullPath);
      tavrel3Free(p);
      return rc;
    }
    openMutex = tavrel3MutexAlloc(TAVREL_MUTEX_STATIC_OPEN);
    tavrel3_mutex_enter(openMutex);  // held for the whole open
    MutexGuard guard(tavrel3MutexAlloc(TAVREL_MUTEX_STATIC_MASTER));
    for (BtreeShared* e = sharedList; e != nullptr; e = e->next) {
      if (std::strcmp(fullPath, tavrel3PagerFilename(e->pager)) == 0 &&
          tavrel3PagerVfs(e->pager) == vfs) {
        e->refCount++;
        s = e;
        break;
      }
    }
  }
  int rc = TAVREL_OK;
  bool joined = s != nullptr;
  if (s == nullptr) {
    s = static_cast<BtreeShared*>(tavrel3MallocZero(sizeof(BtreeShared)));
    if (s == nullptr) {
      rc = TAVREL_NOMEM;
    } else {
      rc = openShared(s, vfs, name, btreeFlags, vfsFlags);
      if (rc == TAVREL_OK && sharable) {
        s->mutex = tavrel3MutexAlloc(TAVREL_MUTEX_FAST);
        MutexGuard guard(tavrel3MutexAlloc(TAVREL_MUTEX_STATIC_MASTER));
        s->next = sharedList;
        sharedList = s;
      }
      if (rc != TAVREL_OK) {
        if (s->pager != nullptr) (void)tavrel3PagerClose(s->pager);  // keep the open error
        tavrel3Free(s);
        s = nullptr;
      }
    }
  }
  if (openMutex != nullptr) tavrel3_mutex_leave(openMutex);
  tavrel3Free(fullPath);
  if (rc != TAVREL_OK) {
    tavrel3Free(p);
    return rc;
  }
  p->shared = s;
  {
    // A joined file is in use by other threads' handles: its fields need its mutex.
    MutexGuard guard(p->sharable ? s->mutex : nullptr);
    s->current = p;
  }
  if (p->sharable) linkSharable(p);
  if (!joined) tavrel3PagerSetCachesize(s->pager, cacheSize);
  *out = p;
  return TAVREL_OK;
}

int tavrel3BtreeClose(Btree* p) {
  if (p == nullptr) return TAVREL_OK;
  BtreeShared* s = p->shared;
  tavrel3BtreeEnter(p);
  BtreeCursor* cur = s->cursors;
  while (cur != nullptr) {
    BtreeCursor* next = cur->next;
    if (cur->handle == p) (void)tavrel3BtreeCloseCursor(cur);
    cur = next;
  }
  (void)tavrel3BtreeRollback(p);  // closing cannot report a failed rollback
  tavrel3BtreeLeave(p);
  if (p->sharable) unlinkSharable(p);
  bool last;
  {
    MutexGuard guard(p->sharable ? tavrel3MutexAlloc(TAVREL_MUTEX_STATIC_MASTER) : nullptr);
    last = --s->refCount <= 0;
    if (last && p->sharable) {
      for (BtreeShared** link = &sharedList; *link != nullptr; link = &(*link)->next) {
        if (*link == s) {
          *link = s->next;
          break;
        }
      }
    }
  }
  if (last) {
    (void)tavrel3PagerClose(s->pager);
    if (s->schema != nullptr && s->freeSchema != nullptr) s->freeSchema(s->schema);
    tavrel3Free(s->schema);
    freeTempSpace(s);
    clearHasContent(s);
    tavrel3_mutex_free(s->mutex);
    tavrel3Free(s);
  }
  tavrel3Free(p);
  return TAVREL_OK;
}

int tavrel3BtreeSetCacheSize(Btree* p, int pages) {
  tavrel3PagerSetCachesize(p->shared->pager, pages);
  return TAVREL_OK;
}

int tavrel3BtreeSetPageSize(Btree* p, int pageSize, int reserve) {
  BtreeEnterGuard entered(p);
  BtreeShared* s = p->shared;
  if (s->pageSizeFixed) return TAVREL_READONLY;
  if (reserve < 0) reserve = static_cast<int>(s->pageSize - s->usableSize);
  if (pageSize > 0 && validPageSize(static_cast<std::uint32_t>(pageSize))) {
    std::uint32_t size = static_cast<std::uint32_t>(pageSize);
    freeTempSpace(s);
    int rc = tavrel3PagerSetPagesize(s->pager, &size);
    if (rc != TAVREL_OK) return rc;
    s->pageSize = size;
  }
  if (reserve > static_cast<int>(s->pageSize) - 500) reserve = 0;
  s->usableSize = s->pageSize - static_cast<std::uint32_t>(reserve);
  btreeComputeLimits(s);
  return TAVREL_OK;
}

int tavrel3BtreeGetPageSize(Btree* p) { return static_cast<int>(p->shared->pageSize); }
int tavrel3BtreeGetReserve(Btree* p) {
  return static_cast<int>(p->shared->pageSize - p->shared->usableSize);
}

int tavrel3BtreeSetAutoVacuum(Btree* p, int mode) {
  BtreeEnterGuard entered(p);
  BtreeShared* s = p->shared;
  int on = mode != 0;
  if (s->pageSizeFixed && on != (s->autoVacuum != 0)) return TAVREL_READONLY;
  s->autoVacuum = static_cast<std::uint8_t>(on);
  s->incrVacuum = static_cast<std::uint8_t>(mode == 2);
  return TAVREL_OK;
}

int tavrel3BtreeGetAutoVacuum(Btree* p) {
  BtreeShared* s = p->shared;
  if (!s->autoVacuum) return BTREE_AUTOVACUUM_NONE;
  return s->incrVacuum ? BTREE_AUTOVACUUM_INCR : BTREE_AUTOVACUUM_FULL;
}

Pager* tavrel3BtreePager(Btree* p) { return p->shared->pager; }
const char* tavrel3BtreeGetFilename(Btree* p) { return tavrel3PagerFilename(p->shared->pager); }

void* tavrel3BtreeSchema(Btree* p, int size, void (*destroy)(void*)) {
  BtreeShared* s = p->shared;
  // Connections of several threads may open a shared file at once: under the file's mutex
  // only the first allocates, and the others get its schema (not one of their own that the
  // file would never free).
  tavrel3BtreeEnter(p);
  if (s->schema == nullptr && size > 0) {
    s->schema = tavrel3MallocZero(size);
    s->freeSchema = destroy;
  }
  void* schema = s->schema;
  tavrel3BtreeLeave(p);
  return schema;
}

void tavrel3BtreeSetBusyHandler(Btree* p, BtreeBusyCallback callback, void* arg) {
  p->busyHandler = callback;
  p->busyArg = arg;
}
void tavrel3BtreeSetReadUncommitted(Btree* p, int on) { p->readUncommitted = on != 0; }
void tavrel3BtreeSetSavepointCount(Btree* p, int count) { p->savepointCount = count; }

// A sharable handle holds its file's mutex while entered; the enter count makes it nest. The
// global order is ascending BtreeShared address: to take a file's mutex the handle first lets
// go of the connection's later ones, then takes them again in order.
void tavrel3BtreeEnter(Btree* p) {
  if (!p->sharable) {
    p->shared->current = p;
    return;
  }
  p->wantToLock++;
  if (p->locked) {
    p->shared->current = p;
    return;
  }
  // The file's fields, current among them, belong to whoever holds its mutex.
  if (tavrel3_mutex_try(p->shared->mutex) == TAVREL_OK) {
    p->locked = 1;
    p->shared->current = p;
    return;
  }
  for (Btree* later = p->next; later != nullptr; later = later->next) {
    if (later->locked) {
      tavrel3_mutex_leave(later->shared->mutex);
      later->locked = 0;
    }
  }
  tavrel3_mutex_enter(p->shared->mutex);
  p->locked = 1;
  p->shared->current = p;
  for (Btree* later = p->next; later != nullptr; later = later->next) {
    if (later->wantToLock > 0 && !later->locked) {
      tavrel3_mutex_enter(later->shared->mutex);
      later->locked = 1;
    }
  }
}

void tavrel3BtreeLeave(Btree* p) {
  if (!p->sharable) return;
  if (--p->wantToLock == 0 && p->locked) {
    p->locked = 0;
    tavrel3_mutex_leave(p->shared->mutex);
  }
}

// The connection's first sharable handle (the head of its ordered list), or null.
static Btree* firstSharable(Connection* c) {
  MutexGuard guard(tavrel3MutexAlloc(TAVREL_MUTEX_STATIC_MASTER));
  for (Btree* h = sharableHandles; h != nullptr; h = h->nextAll) {
    if (h->connection == c) {
      while (h->prev != nullptr) h = h->prev;
      return h;
    }
  }
  return nullptr;
}

void tavrel3BtreeEnterAll(Connection* c) {
  for (Btree* h = firstSharable(c); h != nullptr; h = h->next) tavrel3BtreeEnter(h);
}

void tavrel3BtreeLeaveAll(Connection* c) {
  for (Btree* h = firstSharable(c); h != nullptr; h = h->next) tavrel3BtreeLeave(h);
}

// Links a new sharable handle into its connection's ordered list and the process-wide list.
static void linkSharable(Btree* p) {
  Btree* head = p->connection != nullptr ? firstSharable(p->connection) : nullptr;
  MutexGuard guard(tavrel3MutexAlloc(TAVREL_MUTEX_STATIC_MASTER));
  p->nextAll = sharableHandles;
  sharableHandles = p;
  if (head == nullptr) return;
  Btree* prev = nullptr;
  Btree* at = head;
  while (at != nullptr && at->shared < p->shared) {
    prev = at;
    at = at->next;
  }
  p->prev = prev;
  p->next = at;
  if (prev != nullptr) prev->next = p;
  if (at != nullptr) at->prev = p;
}

static void unlinkSharable(Btree* p) {
  MutexGuard guard(tavrel3MutexAlloc(TAVREL_MUTEX_STATIC_MASTER));
  for (Btree** link = &sharableHandles; *link != nullptr; link = &(*link)->nextAll) {
    if (*link == p) {
      *link = p->nextAll;
      break;
    }
  }
  if (p->prev != nullptr) p->prev->next = p->next;
  if (p->next != nullptr) p->next->prev = p->prev;
  p->next = p->prev = nullptr;
}

// Enters the handles of one statement in ascending order of their files, the global lock
// order; handles[] may repeat a file.
void tavrel3BtreeMutexArrayEnter(Btree** handles, int n) {
  for (int i = 1; i < n; i++) {  // insertion sort: a statement uses few files
    Btree* h = handles[i];
    int j = i - 1;
    while (j >= 0 && handles[j]->shared > h->shared) {
      handles[j + 1] = handles[j];
      j--;
    }
    handles[j + 1] = h;
  }
  for (int i = 0; i < n; i++) tavrel3BtreeEnter(handles[i]);
}
void tavrel3BtreeMutexArrayLeave(Btree** handles, int n) {
  for (int i = n - 1; i >= 0; i--) tavrel3BtreeLeave(handles[i]);
}
void tavrel3BtreeEnterCursor(BtreeCursor* cur) { tavrel3BtreeEnter(cur->handle); }
void tavrel3BtreeLeaveCursor(BtreeCursor* cur) { tavrel3BtreeLeave(cur->handle); }
int tavrel3BtreeSharable(Btree* p) { return p->sharable; }

// --- Page 1 and transactions -------------------------------------------------------------------

// Loads and validates page 1 (adopting the file's page size); leaves it in s->page1.
static int lockBtree(BtreeShared* s) {
  for (int attempt = 0; attempt < 2; attempt++) {
    BtreePage* page1;
    int rc = btreeGetPage(s, 1, &page1, 0);
    if (rc != TAVREL_OK) return rc;
    Pgno count;
    rc = btreePagecount(s, &count);
    if (rc == TAVREL_OK && count > 0) {
      const std::uint8_t* d = page1->data;
      std::uint32_t pageSize = get2byte(d + 16);
      if (std::memcmp(d, kFileMagic, 16) != 0 || d[19] > 1 || d[21] != 64 || d[22] != 32 ||
          d[23] != 32 || !validPageSize(pageSize)) {
        rc = TAVREL_NOTADB;
      } else {
        if (d[18] > 1) s->readOnly = 1;
        if (pageSize != s->pageSize) {
          // Adopt the file's page size and read page 1 again with it.
          s->pageSize = pageSize;
          s->usableSize = pageSize - d[20];
          releasePage(page1);
          freeTempSpace(s);
          std::uint32_t size = pageSize;
          rc = tavrel3PagerSetPagesize(s->pager, &size);
          if (rc != TAVREL_OK) return rc;
          continue;
        }
        if (pageSize - d[20] < 500) {
          rc = TAVREL_NOTADB;
        } else {
          s->usableSize = pageSize - d[20];
          s->autoVacuum = get4byte(d + 52) != 0;
          s->incrVacuum = get4byte(d + 64) != 0;
          s->pageSizeFixed = 1;
        }
      }
    }
    if (rc == TAVREL_OK) rc = allocateTempSpace(s);
    if (rc != TAVREL_OK) {
      releasePage(page1);
      return rc;
    }
    btreeComputeLimits(s);
    s->page1 = page1;
    return TAVREL_OK;
  }
  return TAVREL_NOTADB;  // the page size changed twice: not a stable header
}

void unlockBtreeIfUnused(BtreeShared* s) {
  if (s->transState == TRANS_NONE && s->cursors == nullptr && s->page1 != nullptr) {
    BtreePage* page1 = s->page1;
    s->page1 = nullptr;
    if (tavrel3PagerRefcount(s->pager) >= 1) releasePage(page1);
  }
}

static int newDatabase(BtreeShared* s) {
  Pgno count;
  int rc = btreePagecount(s, &count);
  if (rc != TAVREL_OK || count > 0) return rc;
  BtreePage* page1 = s->page1;
  rc = tavrel3PagerWrite(page1->dbPage);
  if (rc != TAVREL_OK) return rc;
  std::uint8_t* d = page1->data;
  std::memcpy(d, kFileMagic, 16);
  put2byte(d + 16, s->pageSize);
  d[18] = 1;
  d[19] = 1;
  d[20] = static_cast<std::uint8_t>(s->pageSize - s->usableSize);
  d[21] = 64;
  d[22] = 32;
  d[23] = 32;
  std::memset(d + 24, 0, 100 - 24);
  zeroPage(page1, PTF_INTKEY | PTF_LEAF | PTF_LEAFDATA);
  s->pageSizeFixed = 1;
  put4byte(d + 52, s->autoVacuum);
  put4byte(d + 64, s->incrVacuum);
  return TAVREL_OK;
}

int tavrel3BtreeBeginTrans(Btree* p, int kind) {
  BtreeEnterGuard entered(p);
  BtreeShared* s = p->shared;
  if (p->inTrans == TRANS_WRITE || (p->inTrans == TRANS_READ && kind == 0)) return TAVREL_OK;
  if (s->readOnly && kind != 0) return TAVREL_READONLY;
  if (p->sharable) {
    // Handles sharing a cache do not wait for each other: the conflict is reported at once.
    if ((kind != 0 && s->writer != nullptr && s->writer != p) || s->pending) {
      return TAVREL_LOCKED_SHAREDCACHE;
    }
    if (kind == 2) {
      for (BtreeTableLock* lock = s->locks; lock != nullptr; lock = lock->next) {
        if (lock->owner != p) return TAVREL_LOCKED_SHAREDCACHE;
      }
    }
  }
  s->current = p;
  p->busyCount = 0;
  if (p->connection != nullptr) p->connection->busyCount = 0;
  int rc;
  do {
    rc = TAVREL_OK;
    if (s->page1 == nullptr) rc = lockBtree(s);
    if (rc == TAVREL_OK && kind != 0) {
      if (s->readOnly) {
        rc = TAVREL_READONLY;
      } else {
        rc = tavrel3PagerBegin(s->pager, kind > 1);
        if (rc == TAVREL_OK) rc = newDatabase(s);
      }
    }
    if (rc != TAVREL_OK) unlockBtreeIfUnused(s);
  } while ((rc & 0xff) == TAVREL_BUSY && s->transState == TRANS_NONE &&
           btreeInvokeBusyHandler(s));
  if (rc != TAVREL_OK) return rc;
  if (p->inTrans == TRANS_NONE) s->transCount++;
  p->inTrans = static_cast<std::uint8_t>(kind != 0 ? TRANS_WRITE : TRANS_READ);
  if (p->inTrans > s->transState) s->transState = p->inTrans;
  if (kind != 0) {
    s->writer = p;
    s->exclusive = kind > 1;
    rc = tavrel3PagerOpenSavepoint(s->pager, p->savepointCount);
  }
  return rc;
}

int lockBtreeWithRetry(Btree* p) {
  if (p->inTrans != TRANS_NONE) return TAVREL_OK;
  BtreeShared* s = p->shared;
  int rc = tavrel3BtreeBeginTrans(p, 0);
  if (rc != TAVREL_OK) return rc;
  // Keep page 1 but not the transaction.
  p->inTrans = TRANS_NONE;
  if (--s->transCount == 0) s->transState = TRANS_NONE;
  return TAVREL_OK;
}

static void clearAllSharedCacheTableLocks(Btree* p) {
  BtreeShared* s = p->shared;
  BtreeTableLock** link = &s->locks;
  while (*link != nullptr) {
    BtreeTableLock* lock = *link;
    if (lock->owner == p) {
      *link = lock->next;
      tavrel3Free(lock);
    } else {
      link = &lock->next;
    }
  }
  if (s->writer == p) {
    s->writer = nullptr;
    s->exclusive = 0;
    s->pending = 0;
  } else if (s->transCount == 2) {
    s->pending = 0;
  }
}

static int autoVacuumCommit(BtreeShared* s);

int tavrel3BtreeCommitPhaseOne(Btree* p, const char* masterJournal) {
  BtreeEnterGuard entered(p);
  if (p->inTrans != TRANS_WRITE) return TAVREL_OK;
  BtreeShared* s = p->shared;
  s->current = p;
  if (s->autoVacuum && !s->incrVacuum) {
    int rc = autoVacuumCommit(s);
    if (rc != TAVREL_OK) return rc;
  }
  return tavrel3PagerCommitPhaseOne(s->pager, masterJournal, 0);
}

static void endTransaction(Btree* p) {
  BtreeShared* s = p->shared;
  clearAllSharedCacheTableLocks(p);
  if (p->inTrans != TRANS_NONE) {
    if (--s->transCount == 0) s->transState = TRANS_NONE;
  }
  clearHasContent(s);
  p->inTrans = TRANS_NONE;
  unlockBtreeIfUnused(s);
}

int tavrel3BtreeCommitPhaseTwo(Btree* p) {
  BtreeEnterGuard entered(p);
  BtreeShared* s = p->shared;
  if (p->inTrans == TRANS_WRITE) {
    int rc = tavrel3PagerCommitPhaseTwo(s->pager);
    if (rc != TAVREL_OK) return rc;
    s->transState = TRANS_READ;
  }
  endTransaction(p);
  return TAVREL_OK;
}

int tavrel3BtreeCommit(Btree* p) {
  int rc = tavrel3BtreeCommitPhaseOne(p, nullptr);
  if (rc == TAVREL_OK) rc = tavrel3BtreeCommitPhaseTwo(p);
  return rc;
}

static int saveAllCursors(BtreeShared* s, Pgno root, BtreeCursor* except);

int tavrel3BtreeRollback(Btree* p) {
  BtreeEnterGuard entered(p);
  BtreeShared* s = p->shared;
  int rc = saveAllCursors(s, 0, nullptr);
  if (rc != TAVREL_OK) tavrel3BtreeTripAllCursors(p, rc);
  if (p->inTrans == TRANS_WRITE) {
    int rc2 = tavrel3PagerRollback(s->pager);
    if (rc2 != TAVREL_OK) rc = rc2;
    // Page 1 was restored with the rest; read it so that a damaged journal shows now.
    BtreePage* page1;
    if (btreeGetPage(s, 1, &page1, 0) == TAVREL_OK) releasePage(page1);
    s->transState = TRANS_READ;
  }
  endTransaction(p);
  return rc;
}

int tavrel3BtreeSavepoint(Btree* p, int op, int index) {
  if (p == nullptr || p->inTrans != TRANS_WRITE) return TAVREL_OK;
  BtreeEnterGuard entered(p);
  BtreeShared* s = p->shared;
  int rc = saveAllCursors(s, 0, nullptr);  // a rollback rewrites pages under the cursors
  if (rc == TAVREL_OK) rc = tavrel3PagerSavepoint(s->pager, op, index);
  if (rc == TAVREL_OK) rc = newDatabase(s);
  return rc;
}

int tavrel3BtreeIsInTrans(Btree* p) { return p != nullptr && p->inTrans == TRANS_WRITE; }
int tavrel3BtreeIsInReadTrans(Btree* p) { return p != nullptr && p->inTrans != TRANS_NONE; }
int tavrel3BtreeIsInBackup(Btree* p) { return p != nullptr && p->backups != 0; }

// Shared-cache table locks: between handles of one file, a write lock conflicts with any
// other lock on the same table; read locks coexist.
static int querySharedCacheTableLock(Btree* p, Pgno root, int type) {
  BtreeShared* s = p->shared;
  if (!p->sharable) return TAVREL_OK;
  if (s->writer != nullptr && s->writer != p && s->exclusive) return TAVREL_LOCKED_SHAREDCACHE;
  if (type == 1 && root != 1 && readUncommitted(p)) return TAVREL_OK;
  for (BtreeTableLock* lock = s->locks; lock != nullptr; lock = lock->next) {
    if (lock->owner != p && lock->root == root && (lock->type != 1 || type != 1)) {
      if (type == 2) s->pending = 1;
      return TAVREL_LOCKED_SHAREDCACHE;
    }
  }
  return TAVREL_OK;
}

static int setSharedCacheTableLock(Btree* p, Pgno root, int type) {
  BtreeShared* s = p->shared;
  if (!p->sharable) return TAVREL_OK;
  if (type == 1 && root != 1 && readUncommitted(p)) return TAVREL_OK;
  for (BtreeTableLock* lock = s->locks; lock != nullptr; lock = lock->next) {
    if (lock->owner == p && lock->root == root) {
      if (lock->type < type) lock->type = static_cast<std::uint8_t>(type);
      return TAVREL_OK;
    }
  }
  auto* lock = static_cast<BtreeTableLock*>(tavrel3MallocZero(sizeof(BtreeTableLock)));
  if (lock == nullptr) return TAVREL_NOMEM;
  lock->owner = p;
  lock->root = root;
  lock->type = static_cast<std::uint8_t>(type);
  lock->next = s->locks;
  s->locks = lock;
  return TAVREL_OK;
}

int tavrel3BtreeLockTable(Btree* p, Pgno root, int isWrite) {
  if (!p->sharable) return TAVREL_OK;
  int type = isWrite ? 2 : 1;
  tavrel3BtreeEnter(p);
  int rc = querySharedCacheTableLock(p, root, type);
  if (rc == TAVREL_OK) rc = setSharedCacheTableLock(p, root, type);
  tavrel3BtreeLeave(p);
  return rc;
}

int tavrel3BtreeGetMeta(Btree* p, int index, std::uint32_t* value) {
  BtreeEnterGuard entered(p);
  BtreeShared* s = p->shared;
  *value = 0;
  if (index < 0 || index > 15) return TAVREL_MISUSE;
  int rc = querySharedCacheTableLock(p, 1, 1);
  if (rc != TAVREL_OK) return rc;
  if (s->page1 != nullptr) {
    *value = get4byte(s->page1->data + 36 + 4 * index);
    return setSharedCacheTableLock(p, 1, 1);
  }
  BtreePage* page1;
  rc = btreeGetPage(s, 1, &page1, 0);
  if (rc != TAVREL_OK) return rc;
  *value = get4byte(page1->data + 36 + 4 * index);
  releasePage(page1);
  return setSharedCacheTableLock(p, 1, 1);
}

// The answer to a change asked of a handle without a write transaction. On a read-only file
// beginning one failed (and the program went on, as it must for a read-only file it only
// reads): the change is then refused as a write to a read-only database, not as a misuse.
static int notWriting(const Btree* p) {
  return p->shared->readOnly ? TAVREL_READONLY : TAVREL_MISUSE;
}

int tavrel3BtreeUpdateMeta(Btree* p, int index, std::uint32_t value) {
  BtreeEnterGuard entered(p);
  BtreeShared* s = p->shared;
  if (p->inTrans != TRANS_WRITE || s->page1 == nullptr) return notWriting(p);
  if (index < 1 || index > 15) return TAVREL_MISUSE;
  int rc = tavrel3PagerWrite(s->page1->dbPage);
  if (rc != TAVREL_OK) return rc;
  put4byte(s->page1->data + 36 + 4 * index, value);
  if (index == 7) s->incrVacuum = value != 0;
  return TAVREL_OK;
}

// --- Cursors -------------------------------------------------------------------------------------

int tavrel3BtreeCursorSize() { return static_cast<int>(sizeof(BtreeCursor)); }

void tavrel3BtreeCursorSetKeyOps(BtreeCursor* cur, const BtreeKeyOps* ops) { cur->keyOps = ops; }
void tavrel3BtreeCursorSetIncrblob(BtreeCursor* cur) { cur->incrblob = 1; }
int tavrel3BtreeCursorState(BtreeCursor* cur) { return cur->state; }

static void invalidateOverflowCache(BtreeCursor* cur) {
  tavrel3Free(cur->overflowCache);
  cur->overflowCache = nullptr;
  cur->overflowCacheSize = 0;
}

static void releaseCursorPages(BtreeCursor* cur) {
  for (int i = 0; i <= cur->depth; i++) {
    releasePage(cur->pages[i]);
    cur->pages[i] = nullptr;
  }
  cur->depth = -1;
}

static void clearCursor(BtreeCursor* cur) {
  tavrel3Free(cur->savedKey);
  cur->savedKey = nullptr;
  cur->state = CURSOR_INVALID;
}

static void getCellInfo(BtreeCursor* cur);

// The rowid an incremental-blob cursor stands on, its saved position included; false when it
// stands on none.
static bool incrblobRowid(BtreeCursor* p, std::int64_t* rowid) {
  if (p->state == CURSOR_VALID) {
    getCellInfo(p);
    *rowid = p->info.key;
    return true;
  }
  if (p->state == CURSOR_REQUIRESEEK) {
    *rowid = p->savedKeySize;  // a table cursor's saved position is its rowid
    return true;
  }
  return false;
}

// Before a cursor writes row `rowid` of table root (writer null: before a write cursor opens on
// it, or with wholeTable before every row of it goes): incremental-blob cursors on the row
// being changed (on every row for a whole-table change) become invalid, wherever their position
// is kept, since the value they address may move or change size; a valid read cursor of
// another handle sharing this file makes the write fail, unless that handle reads uncommitted
// data. A blob cursor writing in place invalidates no other blob cursor: sizes never change.
static int checkForReadConflicts(BtreeShared* s, Pgno root, BtreeCursor* writer,
                                 std::int64_t rowid, bool wholeTable) {
  Btree* me = writer != nullptr ? writer->handle : s->current;
  for (BtreeCursor* p = s->cursors; p != nullptr; p = p->next) {
    if (p == writer || p->root != root) continue;
    if (p->incrblob) {
      std::int64_t at;
      if (wholeTable || (writer != nullptr && !writer->incrblob && incrblobRowid(p, &at) &&
                         at == rowid)) {
        clearCursor(p);
        invalidateOverflowCache(p);
      }
      continue;
    }
    if (p->handle != me && p->state == CURSOR_VALID && !readUncommitted(p->handle)) {
      return TAVREL_LOCKED_SHAREDCACHE;
    }
  }
  return TAVREL_OK;
}

int tavrel3BtreeCursor(Btree* p, Pgno root, int write, KeyInfo* keyInfo, BtreeCursor* cur) {
  BtreeEnterGuard entered(p);
  BtreeShared* s = p->shared;
  s->current = p;
  std::memset(cur, 0, sizeof(*cur));
  cur->depth = -1;
  if (write) {
    if (s->readOnly) return TAVREL_READONLY;
    if (p->inTrans != TRANS_WRITE) return TAVREL_MISUSE;
    int rc = checkForReadConflicts(s, root, nullptr, 0, false);
    if (rc != TAVREL_OK) return rc;
  }
  if (s->page1 == nullptr) {
    int rc = lockBtreeWithRetry(p);
    if (rc != TAVREL_OK) return rc;
  }
  Pgno count;
  int rc = btreePagecount(s, &count);
  if (rc == TAVREL_OK && root == 1 && count == 0) rc = TAVREL_EMPTY;
  if (rc == TAVREL_OK) rc = getAndInitPage(s, root, &cur->pages[0]);
  if (rc != TAVREL_OK) {
    cur->pages[0] = nullptr;
    unlockBtreeIfUnused(s);
    return rc;
  }
  cur->depth = 0;
  cur->handle = p;
  cur->shared = s;
  cur->root = root;
  cur->keyInfo = keyInfo;
  cur->keyOps = defaultKeyOps;
  cur->write = static_cast<std::uint8_t>(write != 0);
  cur->next = s->cursors;
  if (cur->next != nullptr) cur->next->prev = cur;
  s->cursors = cur;
  cur->state = CURSOR_INVALID;
  return TAVREL_OK;
}

int tavrel3BtreeCloseCursor(BtreeCursor* cur) {
  if (cur->handle == nullptr) return TAVREL_OK;
  BtreeEnterGuard entered(cur->handle);
  BtreeShared* s = cur->shared;
  clearCursor(cur);
  if (cur->prev != nullptr) {
    cur->prev->next = cur->next;
  } else {
    s->cursors = cur->next;
  }
  if (cur->next != nullptr) cur->next->prev = cur->prev;
  releaseCursorPages(cur);
  unlockBtreeIfUnused(s);
  invalidateOverflowCache(cur);
  cur->handle = nullptr;
  return TAVREL_OK;
}

// The usual cell of a table scan, decoded inline: a table leaf cell whose payload size takes one
// byte and fits on the page, far enough from the page's end for the raw decoder. It decodes as
// btreeParseCellPtr does; false leaves every other cell to it.
static inline bool parseTableLeafCellFast(const BtreePage* page, const std::uint8_t* cell,
                                          CellInfo* info) {
  constexpr std::size_t kMaxHeader = 4 + 9 + 9;  // as btreeParseCellPtr
  if (!page->intKey || !page->hasData || page->childPtrSize != 0) return false;
  if (static_cast<std::size_t>(cell - page->data) + kMaxHeader > page->shared->pageSize) {
    return false;
  }
  std::uint32_t payload = cell[0];
  if (payload >= 0x80 || payload > page->maxLocal) return false;
  std::uint64_t key;
  int n = 1 + getVarintFast(cell + 1, &key);
  info->cell = cell;
  info->key = static_cast<std::int64_t>(key);
  info->data = payload;
  info->payload = payload;
  info->header = static_cast<std::uint16_t>(n);
  info->local = static_cast<std::uint16_t>(payload);
  info->overflow = 0;
  int size = n + static_cast<int>(payload);
  info->size = static_cast<std::uint16_t>(size < 4 ? 4 : size);
  return true;
}

// The usual cell of an index lookup, decoded inline: an index cell (leaf or interior) whose key
// size takes one byte and whose key lies whole on the page, far enough from the page's end for
// the raw decoder. It decodes as btreeParseCellPtr does; false leaves every other cell to it.
static inline bool parseIndexCellFast(const BtreePage* page, const std::uint8_t* cell,
                                      CellInfo* info) {
  constexpr std::size_t kMaxHeader = 4 + 9 + 9;  // as btreeParseCellPtr
  if (page->intKey) return false;
  if (static_cast<std::size_t>(cell - page->data) + kMaxHeader > page->shared->pageSize) {
    return false;
  }
  const int header = page->childPtrSize + 1;
  std::uint32_t payload = cell[header - 1];
  if (payload >= 0x80 || payload > page->maxLocal) return false;
  info->cell = cell;
  info->key = payload;
  info->data = 0;
  info->payload = payload;
  info->header = static_cast<std::uint16_t>(header);
  info->local = static_cast<std::uint16_t>(payload);
  info->overflow = 0;
  int size = header + static_cast<int>(payload);
  info->size = static_cast<std::uint16_t>(size < 4 ? 4 : size);
  return true;
}

static void getCellInfo(BtreeCursor* cur) {
  if (cur->info.size == 0) {
    BtreePage* page = cur->pages[cur->depth];
    // Cell pointers were range-checked when the page was decoded.
    std::uint8_t* cell = findCell(page, cur->indexes[cur->depth]);
    if (!parseTableLeafCellFast(page, cell, &cur->info) &&
        !parseIndexCellFast(page, cell, &cur->info)) {
      btreeParseCellPtr(page, cell, &cur->info);
    }
    cur->validKey = 1;
  }
}

static int moveToChild(BtreeCursor* cur, Pgno child) {
  if (cur->depth >= BTREE_MAX_DEPTH - 1) return TAVREL_CORRUPT_BKPT;
  BtreePage* page;
  int rc = getAndInitPage(cur->shared, child, &page);
  if (rc != TAVREL_OK) return rc;
  cur->depth++;
  cur->pages[cur->depth] = page;
  cur->indexes[cur->depth] = 0;
  cur->info.size = 0;
  cur->validKey = 0;
  if (page->cellCount < 1) return TAVREL_CORRUPT_BKPT;
  return TAVREL_OK;
}

static void moveToParent(BtreeCursor* cur) {
  releasePage(cur->pages[cur->depth]);
  cur->pages[cur->depth] = nullptr;
  cur->depth--;
  cur->info.size = 0;
  cur->validKey = 0;
}

static Pgno rightChild(const BtreePage* page) {
  return get4byte(page->data + page->headerOffset + 8);
}

static int moveToRoot(BtreeCursor* cur) {
  if (cur->state == CURSOR_FAULT) return cur->skip;
  if (cur->state == CURSOR_REQUIRESEEK) clearCursor(cur);
  // Skip describes where a restore left the cursor; any new positioning makes it stale (a
  // stale positive skip would make the next Next stay put and repeat an entry).
  cur->skip = 0;
  if (cur->depth >= 0) {
    while (cur->depth > 0) moveToParent(cur);
  } else {
    int rc = getAndInitPage(cur->shared, cur->root, &cur->pages[0]);
    if (rc != TAVREL_OK) {
      cur->pages[0] = nullptr;
      cur->state = CURSOR_INVALID;
      return rc;
    }
    cur->depth = 0;
  }
  BtreePage* root = cur->pages[0];
  if (!root->decoded) {
    int rc = tavrel3BtreeInitPage(root);
    if (rc != TAVREL_OK) {
      cur->state = CURSOR_INVALID;
      return rc;
    }
  }
  cur->indexes[0] = 0;
  cur->info.size = 0;
  cur->atLast = 0;
  cur->validKey = 0;
  if (root->cellCount == 0 && !root->leaf) {
    // Only page 1 can be an interior page without cells: its child acts as the root.
    if (root->pgno != 1) {
      cur->state = CURSOR_INVALID;
      return TAVREL_CORRUPT_BKPT;
    }
    cur->state = CURSOR_VALID;
    int rc = moveToChild(cur, rightChild(root));
    if (rc != TAVREL_OK) cur->state = CURSOR_INVALID;
    return rc;
  }
  cur->state = root->cellCount > 0 ? CURSOR_VALID : CURSOR_INVALID;
  return TAVREL_OK;
}

static int moveToLeftmost(BtreeCursor* cur) {
  int rc = TAVREL_OK;
  BtreePage* page;
  while (rc == TAVREL_OK && !(page = cur->pages[cur->depth])->leaf) {
    rc = moveToChild(cur, get4byte(findCell(page, cur->indexes[cur->depth])));
  }
  return rc;
}

static int moveToRightmost(BtreeCursor* cur) {
  int rc = TAVREL_OK;
  BtreePage* page;
  while (rc == TAVREL_OK && !(page = cur->pages[cur->depth])->leaf) {
    cur->indexes[cur->depth] = page->cellCount;
    rc = moveToChild(cur, rightChild(page));
  }
  if (rc == TAVREL_OK) {
    cur->indexes[cur->depth] = static_cast<std::uint16_t>(cur->pages[cur->depth]->cellCount - 1);
    cur->info.size = 0;
    cur->validKey = 0;
  }
  return rc;
}

static int saveCursorPosition(BtreeCursor* cur) {
  std::int64_t key = 0;
  int rc = tavrel3BtreeKeySize(cur, &key);
  if (rc != TAVREL_OK) return rc;
  cur->savedKeySize = key;
  if (!cur->pages[0]->intKey) {
    if (key < 0 || key > 0x7fffffff) return TAVREL_CORRUPT_BKPT;
    Pgno count;  // a key larger than the whole file is a damaged size
    if (rc = btreePagecount(cur->shared, &count); rc != TAVREL_OK) return rc;
    if (static_cast<std::uint64_t>(key) / cur->shared->usableSize > count) return TAVREL_CORRUPT_BKPT;
    void* copy = tavrel3Malloc(static_cast<int>(key) + 1);
    if (copy == nullptr) return TAVREL_NOMEM;
    rc = tavrel3BtreeKey(cur, 0, static_cast<std::uint32_t>(key), copy);
    if (rc != TAVREL_OK) {
      tavrel3Free(copy);
      return rc;
    }
    cur->savedKey = copy;
  }
  releaseCursorPages(cur);
  cur->state = CURSOR_REQUIRESEEK;
  invalidateOverflowCache(cur);
  return TAVREL_OK;
}

static int saveAllCursors(BtreeShared* s, Pgno root, BtreeCursor* except) {
  for (BtreeCursor* p = s->cursors; p != nullptr; p = p->next) {
    if (p == except || (root != 0 && p->root != root)) continue;
    if (p->state == CURSOR_VALID) {
      int rc = saveCursorPosition(p);
      if (rc != TAVREL_OK) return rc;
    } else if (p->state == CURSOR_INVALID && p->depth > 0) {
      // A cursor past the end keeps only its root, so that no page it held stays referenced.
      while (p->depth > 0) moveToParent(p);
    }
  }
  return TAVREL_OK;
}

static int restoreCursorPosition(BtreeCursor* cur) {
  if (cur->state == CURSOR_FAULT) return cur->skip;
  cur->state = CURSOR_INVALID;
  int skip = 0;
  int rc = tavrel3BtreeMoveto(cur, cur->savedKey, cur->savedKeySize, 0, &skip);
  if (rc == TAVREL_OK) {
    tavrel3Free(cur->savedKey);
    cur->savedKey = nullptr;
    cur->skip = skip;
  }
  return rc;
}

static inline int restoreIfNeeded(BtreeCursor* cur) {
  if (cur->state >= CURSOR_REQUIRESEEK) return restoreCursorPosition(cur);
  return TAVREL_OK;
}

int tavrel3BtreeRestoreCursorPosition(BtreeCursor* cur, int* hasMoved) {
  int rc = restoreIfNeeded(cur);
  // After a restore, skip is the seek's answer: non-zero when the saved entry was not found
  // and the cursor stands on a neighbour.
  *hasMoved = rc != TAVREL_OK || cur->state != CURSOR_VALID || cur->skip != 0 ? 1 : 0;
  return rc;
}

void tavrel3BtreeTripAllCursors(Btree* p, int errorCode) {
  for (BtreeCursor* cur = p->shared->cursors; cur != nullptr; cur = cur->next) {
    clearCursor(cur);
    cur->state = CURSOR_FAULT;
    cur->skip = errorCode;
    releaseCursorPages(cur);
  }
}

void tavrel3BtreeClearCursor(BtreeCursor* cur) {
  if (cur->state == CURSOR_FAULT) return;
  clearCursor(cur);
  cur->info.size = 0;
  cur->validKey = 0;
}

int tavrel3BtreeCount(BtreeCursor* cur, std::int64_t* count) {
  *count = 0;
  int rc = moveToRoot(cur);
  if (rc != TAVREL_OK) return rc;
  std::int64_t n = 0;
  if (cur->state == CURSOR_INVALID) return TAVREL_OK;  // empty tree
  for (;;) {
    BtreePage* page = cur->pages[cur->depth];
    // A table's interior cells only separate keys; an index's hold entries too.
    if (page->leaf || !page->intKey) n += page->cellCount;
    if (page->leaf) {
      // Climb past every page whose right child was the last one visited.
      do {
        if (cur->depth == 0) {
          *count = n;
          cur->state = CURSOR_INVALID;
          cur->info.size = 0;
          cur->validKey = 0;
          return TAVREL_OK;
        }
        moveToParent(cur);
      } while (cur->indexes[cur->depth] >= cur->pages[cur->depth]->cellCount);
      cur->indexes[cur->depth]++;
      page = cur->pages[cur->depth];
    }
    int idx = cur->indexes[cur->depth];
    rc = moveToChild(cur, idx == page->cellCount ? rightChild(page)
                                                  : get4byte(findCell(page, idx)));
    if (rc != TAVREL_OK) {
      cur->state = CURSOR_INVALID;
      return rc;
    }
  }
}

int tavrel3BtreeFirst(BtreeCursor* cur, int* empty) {
  int rc = moveToRoot(cur);
  *empty = 1;
  if (rc != TAVREL_OK) return rc;
  if (cur->state == CURSOR_INVALID) return TAVREL_OK;
  *empty = 0;
  return moveToLeftmost(cur);
}

int tavrel3BtreeLast(BtreeCursor* cur, int* empty) {
  int rc = moveToRoot(cur);
  *empty = 1;
  if (rc != TAVREL_OK) return rc;
  if (cur->state == CURSOR_INVALID) return TAVREL_OK;
  *empty = 0;
  rc = moveToRightmost(cur);
  if (rc == TAVREL_OK) {
    getCellInfo(cur);
    cur->atLast = 1;
  }
  return rc;
}

int tavrel3BtreeEof(BtreeCursor* cur) { return cur->state != CURSOR_VALID; }

static int stepToNext(BtreeCursor* cur, int* done);

int tavrel3BtreeNext(BtreeCursor* cur, int* done) {
  // A table cursor that was saved and re-seeks its rowid must come out past that rowid. In a
  // damaged tree that holds one rowid twice the re-seek finds the first copy, the step lands on
  // the second, and a caller that saves the cursor again between steps (a statement run for
  // each row) would read the same row for ever.
  // (A saved index cursor always holds a copy of its key; a saved table cursor only the rowid.)
  const bool reseeks = cur->state == CURSOR_REQUIRESEEK && cur->savedKey == nullptr;
  const std::int64_t savedRowid = cur->savedKeySize;
  int rc = stepToNext(cur, done);
  if (rc == TAVREL_OK && reseeks && !*done && cur->state == CURSOR_VALID) {
    std::int64_t rowid = 0;
    rc = tavrel3BtreeKeySize(cur, &rowid);
    if (rc == TAVREL_OK && rowid <= savedRowid) rc = TAVREL_CORRUPT_BKPT;
  }
  return rc;
}

static int stepToNext(BtreeCursor* cur, int* done) {
  int rc = restoreIfNeeded(cur);
  if (rc != TAVREL_OK) return rc;
  if (cur->state == CURSOR_INVALID) {
    *done = 1;
    return TAVREL_OK;
  }
  if (cur->skip > 0) {
    cur->skip = 0;
    *done = 0;
    return TAVREL_OK;
  }
  cur->skip = 0;
  for (;;) {
    BtreePage* page = cur->pages[cur->depth];
    int idx = ++cur->indexes[cur->depth];
    cur->info.size = 0;
    cur->validKey = 0;
    if (idx < page->cellCount) {
      *done = 0;
      return page->leaf ? TAVREL_OK : moveToLeftmost(cur);
    }
    if (!page->leaf) {
      rc = moveToChild(cur, rightChild(page));
      if (rc == TAVREL_OK) rc = moveToLeftmost(cur);
      *done = 0;
      return rc;
    }
    do {
      if (cur->depth == 0) {
        *done = 1;
        cur->state = CURSOR_INVALID;
        return TAVREL_OK;
      }
      moveToParent(cur);
      page = cur->pages[cur->depth];
    } while (cur->indexes[cur->depth] >= page->cellCount);
    *done = 0;
    // A table's interior cell only separates keys: step on to the next row.
    if (!page->intKey) return TAVREL_OK;
  }
}

int tavrel3BtreePrevious(BtreeCursor* cur, int* done) {
  int rc = restoreIfNeeded(cur);
  if (rc != TAVREL_OK) return rc;
  cur->atLast = 0;
  if (cur->state == CURSOR_INVALID) {
    *done = 1;
    return TAVREL_OK;
  }
  if (cur->skip < 0) {
    cur->skip = 0;
    *done = 0;
    return TAVREL_OK;
  }
  cur->skip = 0;
  for (;;) {
    BtreePage* page = cur->pages[cur->depth];
    if (!page->leaf) {
      int idx = cur->indexes[cur->depth];
      Pgno child = idx >= page->cellCount ? rightChild(page) : get4byte(findCell(page, idx));
      rc = moveToChild(cur, child);
      if (rc == TAVREL_OK) rc = moveToRightmost(cur);
      *done = 0;
      return rc;
    }
    while (cur->indexes[cur->depth] == 0) {
      if (cur->depth == 0) {
        cur->state = CURSOR_INVALID;
        *done = 1;
        return TAVREL_OK;
      }
      moveToParent(cur);
    }
    cur->indexes[cur->depth]--;
    cur->info.size = 0;
    cur->validKey = 0;
    page = cur->pages[cur->depth];
    if (page->intKey && !page->leaf) continue;  // not a row: descend into its left child
    *done = 0;
    return TAVREL_OK;
  }
}

// Local payload of the current cell: key bytes (skipKey 0) or data bytes.
// Inline: the fetch calls are on the path of every column read.
[[gnu::always_inline]] static inline const std::uint8_t* fetchPayload(BtreeCursor* cur,
                                                                      int* available,
                                                                      int skipKey) {
  BtreePage* page = cur->pages[cur->depth];
  getCellInfo(cur);
  const std::uint8_t* payload = cur->info.cell + cur->info.header;
  int local = cur->info.local;
  // Never hand out bytes beyond the usable area, however the cell was damaged.
  int room = static_cast<int>(page->data + page->shared->usableSize - payload);
  if (room < 0) room = 0;
  if (local > room) local = room;
  std::int64_t keyLen = page->intKey ? 0 : cur->info.key;
  if (skipKey) {
    int n = local - static_cast<int>(keyLen);
    *available = n < 0 ? 0 : n;
    return payload + (n < 0 ? local : keyLen);
  }
  *available = keyLen < local ? static_cast<int>(keyLen) : local;
  return payload;
}

static int getOverflowPage(BtreeShared* s, Pgno ovfl, BtreePage** out, Pgno* next) {
  Pgno found = 0;
  int rc = TAVREL_OK;
  if (s->autoVacuum) {
    Pgno guess = ovfl + 1;
    while (ptrmapPageno(s, guess) == guess || guess == pendingBytePage(s)) guess++;
    Pgno count;
    rc = btreePagecount(s, &count);
    if (rc == TAVREL_OK && guess <= count) {
      std::uint8_t type;
      Pgno parent;
      rc = ptrmapGet(s, guess, &type, &parent);
      if (rc == TAVREL_OK && type == PTRMAP_OVERFLOW2 && parent == ovfl) found = guess;
    }
    if (rc != TAVREL_OK) return rc;
  }
  if (out != nullptr || found == 0) {
    Pgno count;
    rc = btreePagecount(s, &count);
    if (rc != TAVREL_OK) return rc;
    if (ovfl < 2 || ovfl > count) return TAVREL_CORRUPT_BKPT;
    BtreePage* page;
    rc = btreeGetPage(s, ovfl, &page, 0);
    if (rc != TAVREL_OK) return rc;
    if (found == 0) found = get4byte(page->data);
    if (out != nullptr) {
      *out = page;
    } else {
      releasePage(page);
    }
  }
  *next = found;
  return TAVREL_OK;
}

static int accessPayload(BtreeCursor* cur, std::uint32_t offset, std::uint32_t amount,
                         std::uint8_t* buf, int skipKey, int write) {
  BtreePage* page = cur->pages[cur->depth];
  BtreeShared* s = cur->shared;
  getCellInfo(cur);
  const CellInfo& info = cur->info;
  std::uint8_t* payload = const_cast<std::uint8_t*>(info.cell) + info.header;
  std::uint64_t keyLen = page->intKey ? 0 : static_cast<std::uint64_t>(info.key);
  std::uint64_t off = offset;
  if (skipKey) off += keyLen;
  if (off + amount > keyLen + info.data) return TAVREL_CORRUPT_BKPT;
  if (!cellFits(page, info.cell, info.header + info.local + (info.overflow ? 4 : 0))) {
    return TAVREL_CORRUPT_BKPT;
  }
  if (off < info.local) {
    std::uint32_t a = amount;
    if (a + off > info.local) a = static_cast<std::uint32_t>(info.local - off);
    if (write) {
      int rc = tavrel3PagerWrite(page->dbPage);
      if (rc != TAVREL_OK) return rc;
      std::memcpy(payload + off, buf, a);
    } else {
      std::memcpy(buf, payload + off, a);
    }
    off = 0;
    buf += a;
    amount -= a;
  } else {
    off -= info.local;
  }
  if (amount == 0) return TAVREL_OK;
  if (info.overflow == 0) return TAVREL_CORRUPT_BKPT;
  std::uint32_t ovflSize = s->usableSize - 4;
  Pgno next = get4byte(payload + info.local);
  int index = 0;
  if (cur->incrblob) {
    int pages = static_cast<int>((info.payload - info.local + ovflSize - 1) / ovflSize);
    if (cur->overflowCache == nullptr && pages > 0) {
      cur->overflowCache = static_cast<Pgno*>(tavrel3MallocZero(pages * static_cast<int>(sizeof(Pgno))));
      if (cur->overflowCache == nullptr) return TAVREL_NOMEM;
      cur->overflowCacheSize = pages;
    }
    int want = static_cast<int>(off / ovflSize);
    if (want < cur->overflowCacheSize && cur->overflowCache[want] != 0) {
      index = want;
      next = cur->overflowCache[want];
      off %= ovflSize;
    }
  }
  Pgno count;
  int rc = btreePagecount(s, &count);
  for (; rc == TAVREL_OK && amount > 0 && next != 0; index++) {
    if (next > count) return TAVREL_CORRUPT_BKPT;
    if (cur->overflowCache != nullptr && index < cur->overflowCacheSize) {
      cur->overflowCache[index] = next;
    }
    if (off >= ovflSize) {
      if (cur->overflowCache != nullptr && index + 1 < cur->overflowCacheSize &&
          cur->overflowCache[index + 1] != 0) {
        next = cur->overflowCache[index + 1];
      } else {
        rc = getOverflowPage(s, next, nullptr, &next);
      }
      off -= ovflSize;
      continue;
    }
    BtreePage* ovfl;
    rc = btreeGetPage(s, next, &ovfl, 0);
    if (rc != TAVREL_OK) return rc;
    std::uint32_t a = amount;
    if (a + off > ovflSize) a = static_cast<std::uint32_t>(ovflSize - off);
    next = get4byte(ovfl->data);
    if (write) {
      rc = tavrel3PagerWrite(ovfl->dbPage);
      if (rc == TAVREL_OK) std::memcpy(ovfl->data + 4 + off, buf, a);
    } else {
      std::memcpy(buf, ovfl->data + 4 + off, a);
    }
    releasePage(ovfl);
    amount -= a;
    buf += a;
    off = 0;
  }
  if (rc == TAVREL_OK && amount > 0) return TAVREL_CORRUPT_BKPT;
  return rc;
}

int tavrel3BtreeKeySize(BtreeCursor* cur, std::int64_t* size) {
  int rc = restoreIfNeeded(cur);
  *size = 0;
  if (rc != TAVREL_OK) return rc;
  if (cur->state == CURSOR_VALID) {
    getCellInfo(cur);
    *size = cur->info.key;
  }
  return TAVREL_OK;
}

int tavrel3BtreeDataSize(BtreeCursor* cur, std::uint32_t* size) {
  int rc = restoreIfNeeded(cur);
  *size = 0;
  if (rc != TAVREL_OK) return rc;
  if (cur->state == CURSOR_VALID) {
    getCellInfo(cur);
    *size = cur->info.data;
  }
  return TAVREL_OK;
}

int tavrel3BtreeKey(BtreeCursor* cur, std::uint32_t offset, std::uint32_t amount, void* buf) {
  int rc = restoreIfNeeded(cur);
  if (rc != TAVREL_OK) return rc;
  if (cur->state != CURSOR_VALID) return TAVREL_ABORT;
  if (cur->pages[0]->intKey) return TAVREL_CORRUPT_BKPT;
  return accessPayload(cur, offset, amount, static_cast<std::uint8_t*>(buf), 0, 0);
}

int tavrel3BtreeData(BtreeCursor* cur, std::uint32_t offset, std::uint32_t amount, void* buf) {
  if (cur->state == CURSOR_INVALID) return TAVREL_ABORT;
  int rc = restoreIfNeeded(cur);
  if (rc != TAVREL_OK) return rc;
  if (cur->state != CURSOR_VALID) return TAVREL_ABORT;
  return accessPayload(cur, offset, amount, static_cast<std::uint8_t*>(buf), 1, 0);
}

const void* tavrel3BtreeKeyFetch(BtreeCursor* cur, int* available) {
  *available = 0;
  if (cur->state != CURSOR_VALID) return nullptr;
  return fetchPayload(cur, available, 0);
}

const void* tavrel3BtreeDataFetch(BtreeCursor* cur, int* available) {
  *available = 0;
  if (cur->state != CURSOR_VALID) return nullptr;
  return fetchPayload(cur, available, 1);
}

const std::uint8_t* tavrel3BtreeRowOnPage(BtreeCursor* cur, std::uint32_t* size) {
  if (cur->state != CURSOR_VALID) return nullptr;
  const BtreePage* page = cur->pages[cur->depth];
  if (!page->intKey || !page->hasData || page->childPtrSize != 0) return nullptr;
  const std::uint8_t* cell = findCell(page, cur->indexes[cur->depth]);
  const std::size_t offset = static_cast<std::size_t>(cell - page->data);
  const BtreeShared* shared = page->shared;
  // The payload size and the rowid varint are read only inside the page image.
  if (offset + 10 > shared->pageSize) return nullptr;
  const std::uint32_t payload = cell[0];
  if (payload >= 0x80 || payload > page->maxLocal) return nullptr;
  // Only where the rowid ends matters here; the cell is decoded in full when the key is asked.
  std::size_t header = 2;
  while ((cell[header - 1] & 0x80) != 0 && header < 10) ++header;
  // As fetchPayload: never hand out bytes beyond the usable area, however the cell was damaged.
  if (offset + header + payload > shared->usableSize) return nullptr;
  *size = payload;
  return cell + header;
}

int tavrel3BtreePayloadFetch(BtreeCursor* cur, int key, std::int64_t* size, const void** bytes,
                             int* available) {
  *size = 0;
  *bytes = nullptr;
  *available = 0;
  int rc = restoreIfNeeded(cur);
  if (rc != TAVREL_OK || cur->state != CURSOR_VALID) return rc;
  getCellInfo(cur);
  *size = key ? cur->info.key : cur->info.data;
  *bytes = fetchPayload(cur, available, key ? 0 : 1);
  return TAVREL_OK;
}

int tavrel3BtreePutData(BtreeCursor* cur, std::uint32_t offset, std::uint32_t amount,
                        const void* bytes) {
  int rc = restoreIfNeeded(cur);
  if (rc != TAVREL_OK) return rc;
  if (cur->state != CURSOR_VALID) return TAVREL_ABORT;
  if (!cur->write) return TAVREL_READONLY;
  getCellInfo(cur);
  rc = checkForReadConflicts(cur->shared, cur->root, cur, cur->info.key, false);
  if (rc != TAVREL_OK) return rc;
  if (!cur->pages[0]->intKey) return TAVREL_ERROR;
  return accessPayload(cur, offset, amount,
                       const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(bytes)), 1, 1);
}

int tavrel3BtreeFlags(BtreeCursor* cur) {
  if (restoreIfNeeded(cur) != TAVREL_OK || cur->depth < 0) return 0;
  BtreePage* page = cur->pages[cur->depth];
  return page->data[page->headerOffset];
}

void tavrel3BtreeSetCachedRowid(BtreeCursor* cur, std::int64_t rowid) {
  for (BtreeCursor* p = cur->shared->cursors; p != nullptr; p = p->next) {
    if (p->root == cur->root) p->cachedRowid = rowid;
  }
}

std::int64_t tavrel3BtreeGetCachedRowid(BtreeCursor* cur) { return cur->cachedRowid; }

// Compares the index key of the current cell with `key`.
static int compareIndexCell(BtreeCursor* cur, UnpackedRecord* key, int* c) {
  // The usual index cell: a payload size of one byte and the whole key on the page. It is
  // compared where it lies, without decoding the cell into the cursor's cell info (decoded on
  // demand when the search stops here). Any other cell takes the general path below.
  const BtreePage* page = cur->pages[cur->depth];
  const std::uint8_t* cell = findCell(page, cur->indexes[cur->depth]) + page->childPtrSize;
  const std::uint8_t* usableEnd = page->data + page->shared->usableSize;
  if (cell < usableEnd && cell[0] < 0x80 && cell[0] <= page->maxLocal &&
      cell[0] < usableEnd - cell) {
    *c = cur->keyOps->compare(cell[0], cell + 1, key);
    return TAVREL_OK;
  }
  int available;
  const std::uint8_t* local = fetchPayload(cur, &available, 0);
  std::int64_t keySize = cur->info.key;
  if (keySize <= available) {
    *c = cur->keyOps->compare(static_cast<int>(keySize), local, key);
    return TAVREL_OK;
  }
  if (keySize > 0x7fffffff) return TAVREL_CORRUPT_BKPT;
  // A key larger than the whole file is a damaged size: it must not decide an allocation.
  Pgno count;
  if (int rc = btreePagecount(cur->shared, &count); rc != TAVREL_OK) return rc;
  if (static_cast<std::uint64_t>(keySize) / page->shared->usableSize > count) {
    return TAVREL_CORRUPT_BKPT;
  }
  void* whole = tavrel3Malloc(static_cast<int>(keySize) + 1);
  if (whole == nullptr) return TAVREL_NOMEM;
  int rc = accessPayload(cur, 0, static_cast<std::uint32_t>(keySize),
                         static_cast<std::uint8_t*>(whole), 0, 0);
  if (rc == TAVREL_OK) *c = cur->keyOps->compare(static_cast<int>(keySize), whole, key);
  tavrel3Free(whole);
  return rc;
}

// How an index search may use the leaf the cursor is on.
enum class LeafStart { kNo, kSearchLeaf, kResolved };

// Compares the cell at index i of the cursor's current page with key.
static int compareIndexCellAt(BtreeCursor* cur, int i, UnpackedRecord* key, int* c) {
  cur->indexes[cur->depth] = static_cast<std::uint16_t>(i);
  cur->info.size = 0;
  return compareIndexCell(cur, key, c);
}

// Whether an index search for `key` can start on the leaf the cursor is on. It can when the key
// sorts strictly after some cell of the leaf and strictly before a later one: every entry equal
// to the key then lies inside the leaf and every divider above it sorts outside the key, so a
// descent from the root would arrive at this very leaf and search it from the same bounds.
// Starting here gives the same position and result without the interior pages (kSearchLeaf).
// When the key falls between two neighbouring cells, no cell equals it and the outcome of every
// probe of that search is known: the search is replayed without comparing (kResolved, *res set).
// Keys that arrive in order, as in an index lookup per row of an outer loop, mostly fall just
// before the cell the cursor is on, or just after it.
// On kNo the cursor's index on the leaf may have changed: the caller moves to the root.
static int seekStartsOnLeaf(BtreeCursor* cur, UnpackedRecord* key, int biasRight,
                            LeafStart* start, int* res) {
  *start = LeafStart::kNo;
  if (key == nullptr || cur->state != CURSOR_VALID || cur->depth <= 0) return TAVREL_OK;
  BtreePage* leaf = cur->pages[cur->depth];
  const int n = leaf->cellCount;
  if (!leaf->decoded || !leaf->leaf || leaf->intKey || leaf->overflowCount != 0 || n < 3 ||
      cur->keyOps == nullptr || cur->keyOps->compare == nullptr) {
    return TAVREL_OK;
  }
  const std::uint16_t was = cur->indexes[cur->depth];
  const int at = was < n ? was : n - 1;
  // The key's place among the cells: all before `place` sort before the key, all from it on
  // after it; 0 while unknown.
  int place = 0;
  int c = 0;
  int rc = compareIndexCellAt(cur, at, key, &c);
  if (rc == TAVREL_OK && c > 0 && at > 0) {
    int before = 0;
    rc = compareIndexCellAt(cur, at - 1, key, &before);
    if (rc == TAVREL_OK && before < 0) {
      place = at;
    } else if (rc == TAVREL_OK) {
      // Not next to the cursor, but before cell `at`: inside the leaf if after its first cell.
      rc = compareIndexCellAt(cur, 0, key, &c);
      if (rc == TAVREL_OK && c < 0) *start = LeafStart::kSearchLeaf;
    }
  } else if (rc == TAVREL_OK && c < 0 && at + 1 < n) {
    int after = 0;
    rc = compareIndexCellAt(cur, at + 1, key, &after);
    if (rc == TAVREL_OK && after > 0) {
      place = at + 1;
    } else if (rc == TAVREL_OK) {
      // Not next to the cursor, but after cell `at`: inside the leaf if before its last cell.
      rc = compareIndexCellAt(cur, n - 1, key, &c);
      if (rc == TAVREL_OK && c > 0) *start = LeafStart::kSearchLeaf;
    }
  } else if (rc == TAVREL_OK && c == 0) {
    // Equal to the cell (a prefix or rowid-less key): inside the leaf if strictly between
    // its first and last cells.
    rc = compareIndexCellAt(cur, n - 1, key, &c);
    if (rc == TAVREL_OK && c > 0) {
      rc = compareIndexCellAt(cur, 0, key, &c);
      if (rc == TAVREL_OK && c < 0) *start = LeafStart::kSearchLeaf;
    }
  }
  if (rc != TAVREL_OK) {
    cur->indexes[cur->depth] = was;  // a failed comparison leaves the cursor where it was
    cur->info.size = 0;
    return rc;
  }
  if (place > 0) {
    // The search of the leaf, replayed: probe i compares below the key exactly when i < place.
    int lwr = 0;
    int upr = n - 1;
    int idx = biasRight ? upr : (lwr + upr) / 2;
    for (;;) {
      c = idx < place ? -1 : 1;
      if (c < 0) {
        lwr = idx + 1;
      } else {
        upr = idx - 1;
      }
      if (lwr > upr) break;
      idx = (lwr + upr) / 2;
    }
    cur->indexes[cur->depth] = static_cast<std::uint16_t>(idx);
    cur->info.size = 0;
    *res = c;
    *start = LeafStart::kResolved;
  }
  if (*start == LeafStart::kResolved) {
    // As after moveToRoot and the descent: the position flags describe no cell yet, and a
    // restore's skip no longer describes the position (a stale positive skip would make the
    // next Next stay put and repeat an entry).
    cur->skip = 0;
    cur->atLast = 0;
    cur->validKey = 0;
  }
  return TAVREL_OK;
}

// The rowid of cell i of a table page, leaf or interior. Cells far enough from the end of the
// image are read in place; the others through the bounded decoder.
static inline std::int64_t tableCellRowid(const BtreePage* page, int i) {
  const std::uint8_t* cell = findCell(page, i);
  if (static_cast<std::uint32_t>(cell - page->data) + 22 <= page->shared->pageSize) {
    cell += page->childPtrSize;
    if (page->hasData) {
      std::uint32_t dummy;
      cell += getVarint32(cell, &dummy);
    }
    std::uint64_t rowid;
    getVarintFast(cell, &rowid);
    return static_cast<std::int64_t>(rowid);
  }
  CellInfo info;
  btreeParseCellPtr(page, cell, &info);
  return info.key;
}

// Whether a table search for intKey can start on the leaf the cursor is on: it can when the
// rowid lies between the leaf's first and last rowids. Every rowid under an interior cell is at
// most that cell's rowid and above the rowid of the cell before it, so a descent from the root
// would arrive at this very leaf and search it from the same bounds. Rowids that arrive in
// order, as in a join or a rowid list, mostly stay on one leaf for many searches.
static bool rowidOnCurrentLeaf(const BtreeCursor* cur, std::int64_t intKey) {
  if (cur->state != CURSOR_VALID || cur->depth <= 0) return false;
  const BtreePage* leaf = cur->pages[cur->depth];
  if (!leaf->decoded || !leaf->leaf || !leaf->intKey || leaf->overflowCount != 0 ||
      leaf->cellCount == 0) {
    return false;
  }
  return tableCellRowid(leaf, 0) <= intKey && intKey <= tableCellRowid(leaf, leaf->cellCount - 1);
}

int tavrel3BtreeMovetoUnpacked(BtreeCursor* cur, UnpackedRecord* key, std::int64_t intKey,
                               int biasRight, int* res) {
  *res = -1;
  bool onLeaf = false;
  if (cur->depth >= 0 && cur->state == CURSOR_VALID && cur->pages[0]->intKey) {
    if (cur->validKey && cur->pages[cur->depth]->leaf) {
      // The cursor stays where it is, but that place is now the answer of a search: a skip
      // left by a restore no longer applies (a stale positive one would make the next Next
      // stay put and repeat the entry).
      if (cur->info.key == intKey) {
        cur->skip = 0;
        *res = 0;
        return TAVREL_OK;
      }
      if (cur->atLast && cur->info.key < intKey) {
        cur->skip = 0;
        *res = -1;
        return TAVREL_OK;
      }
    }
    onLeaf = rowidOnCurrentLeaf(cur, intKey);
  } else {
    LeafStart start = LeafStart::kNo;
    int rc = seekStartsOnLeaf(cur, key, biasRight, &start, res);
    if (rc != TAVREL_OK || start == LeafStart::kResolved) return rc;
    onLeaf = start == LeafStart::kSearchLeaf;
  }
  if (onLeaf) {
    // As after moveToRoot: the position flags describe no cell yet, and a restore's skip no
    // longer describes the position.
    cur->skip = 0;
    cur->atLast = 0;
    cur->validKey = 0;
  } else {
    int rc = moveToRoot(cur);
    if (rc != TAVREL_OK) return rc;
    if (cur->state == CURSOR_INVALID) {
      *res = -1;
      return TAVREL_OK;
    }
  }
  for (;;) {
    BtreePage* page = cur->pages[cur->depth];
    int lwr = 0;
    int upr = page->cellCount - 1;
    if ((!page->intKey && key == nullptr) || upr < 0) return TAVREL_CORRUPT_BKPT;
    if (!page->intKey && (cur->keyOps == nullptr || cur->keyOps->compare == nullptr)) {
      return TAVREL_MISUSE;  // no record layer installed to compare index keys
    }
    int idx = biasRight ? upr : (lwr + upr) / 2;
    int c = 0;
    if (page->intKey) {
      // The rowid search of one page, its probes kept in locals: the cursor records only the
      // last one, as every probe would have left it.
      std::int64_t r;
      for (;;) {
        r = tableCellRowid(page, idx);
        c = r == intKey ? 0 : (r < intKey ? -1 : 1);
        if (c == 0) break;
        if (c < 0) {
          lwr = idx + 1;
        } else {
          upr = idx - 1;
        }
        if (lwr > upr) break;
        idx = (lwr + upr) / 2;
      }
      cur->indexes[cur->depth] = static_cast<std::uint16_t>(idx);
      cur->info.size = 0;
      cur->info.key = r;
      cur->validKey = 1;
      if (c == 0) {
        if (page->leaf) {
          *res = 0;
          return TAVREL_OK;
        }
        lwr = idx;  // the rowid is the largest of the left child: continue there
      }
    } else {
      for (;;) {
        cur->indexes[cur->depth] = static_cast<std::uint16_t>(idx);
        cur->info.size = 0;
        int rc = compareIndexCell(cur, key, &c);
        if (rc != TAVREL_OK) return rc;
        if (c == 0) {
          *res = 0;
          return TAVREL_OK;
        }
        if (c < 0) {
          lwr = idx + 1;
        } else {
          upr = idx - 1;
        }
        if (lwr > upr) break;
        idx = (lwr + upr) / 2;
      }
    }
    if (page->leaf) {
      *res = c;
      return TAVREL_OK;
    }
    Pgno child = lwr >= page->cellCount ? rightChild(page) : get4byte(findCell(page, lwr));
    cur->indexes[cur->depth] = static_cast<std::uint16_t>(lwr);
    cur->info.size = 0;
    cur->validKey = 0;
    int rc = moveToChild(cur, child);
    if (rc != TAVREL_OK) return rc;
  }
}

int tavrel3BtreeMoveto(BtreeCursor* cur, const void* key, std::int64_t keySize, int biasRight,
                       int* res) {
  if (key == nullptr) return tavrel3BtreeMovetoUnpacked(cur, nullptr, keySize, biasRight, res);
  const BtreeKeyOps* ops = cur->keyOps;
  if (ops == nullptr || ops->unpack == nullptr) return TAVREL_MISUSE;
  if (keySize < 0 || keySize > 0x7fffffff) return TAVREL_CORRUPT_BKPT;
  // Room for the decoded keys of the usual indexes (up to seven columns and the rowid in the
  // record layer's cells), so that inserts and restores of index cursors allocate nothing.
  alignas(8) char space[512];
  UnpackedRecord* unpacked = nullptr;
  int rc = ops->unpack(cur->keyInfo, static_cast<int>(keySize), key, space, sizeof(space), &unpacked);
  if (rc != TAVREL_OK) return rc;
  rc = tavrel3BtreeMovetoUnpacked(cur, unpacked, 0, biasRight, res);
  if (ops->deleteUnpacked != nullptr) ops->deleteUnpacked(unpacked);
  return rc;
}

// --- Page allocation and the free list -------------------------------------------------------

static int allocateBtreePage(BtreeShared* s, BtreePage** out, Pgno* outPgno, Pgno nearby,
                             int exact) {
  *out = nullptr;
  *outPgno = 0;
  BtreePage* page1 = s->page1;
  std::uint8_t* d1 = page1->data;
  Pgno count;
  int rc = btreePagecount(s, &count);
  if (rc != TAVREL_OK) return rc;
  std::uint32_t nFree = get4byte(d1 + 36);
  std::uint32_t maxLeaves = s->usableSize / 4 - 2;
  if (nFree > 0) {
    bool search = false;
    if (exact && nearby <= count && nearby >= 2) {
      std::uint8_t type;
      rc = ptrmapGet(s, nearby, &type, nullptr);
      if (rc != TAVREL_OK) return rc;
      if (type == PTRMAP_FREEPAGE) search = true;
    }
    rc = tavrel3PagerWrite(page1->dbPage);
    if (rc != TAVREL_OK) return rc;
    put4byte(d1 + 36, nFree - 1);
    BtreePage* prevTrunk = nullptr;
    BtreePage* trunk = nullptr;
    Pgno visits = 0;
    do {
      Pgno trunkPgno = prevTrunk ? get4byte(prevTrunk->data) : get4byte(d1 + 32);
      if (trunkPgno < 2 || trunkPgno > count || ++visits > count) {
        rc = TAVREL_CORRUPT_BKPT;
        break;
      }
      rc = btreeGetPage(s, trunkPgno, &trunk, 0);
      if (rc != TAVREL_OK) {
        trunk = nullptr;
        break;
      }
      std::uint32_t k = get4byte(trunk->data + 4);
      if (k == 0 && !search) {
        // An empty trunk is itself the answer; the next trunk becomes the first.
        rc = tavrel3PagerWrite(trunk->dbPage);
        if (rc != TAVREL_OK) break;
        *outPgno = trunkPgno;
        std::memcpy(d1 + 32, trunk->data, 4);
        *out = trunk;
        trunk = nullptr;
      } else if (k > maxLeaves) {
        rc = TAVREL_CORRUPT_BKPT;
        break;
      } else if (search && nearby == trunkPgno) {
        rc = tavrel3PagerWrite(trunk->dbPage);
        if (rc != TAVREL_OK) break;
        *outPgno = trunkPgno;
        std::uint8_t* link = prevTrunk ? prevTrunk->data : d1 + 32;
        if (prevTrunk != nullptr) {
          rc = tavrel3PagerWrite(prevTrunk->dbPage);
          if (rc != TAVREL_OK) break;
        }
        if (k == 0) {
          std::memcpy(link, trunk->data, 4);
        } else {
          // The first leaf takes the trunk's place.
          Pgno newTrunkPgno = get4byte(trunk->data + 8);
          if (newTrunkPgno < 2 || newTrunkPgno > count) {
            rc = TAVREL_CORRUPT_BKPT;
            break;
          }
          BtreePage* newTrunk;
          rc = btreeGetPage(s, newTrunkPgno, &newTrunk, 0);
          if (rc != TAVREL_OK) break;
          rc = tavrel3PagerWrite(newTrunk->dbPage);
          if (rc != TAVREL_OK) {
            releasePage(newTrunk);
            break;
          }
          std::memcpy(newTrunk->data, trunk->data, 4);
          put4byte(newTrunk->data + 4, k - 1);
          std::memcpy(newTrunk->data + 8, trunk->data + 12, (k - 1) * 4);
          releasePage(newTrunk);
          put4byte(link, newTrunkPgno);
        }
        *out = trunk;
        trunk = nullptr;
        search = false;
      } else if (k > 0) {
        std::uint8_t* leaves = trunk->data + 8;
        std::uint32_t closest = 0;
        if (nearby > 0) {
          std::int64_t best = -1;
          for (std::uint32_t i = 0; i < k; i++) {
            std::int64_t dist = static_cast<std::int64_t>(get4byte(leaves + 4 * i)) - nearby;
            if (dist < 0) dist = -dist;
            if (best < 0 || dist < best) {
              best = dist;
              closest = i;
            }
          }
        }
        Pgno pgno = get4byte(leaves + 4 * closest);
        if (pgno > count || pgno < 2) {
          rc = TAVREL_CORRUPT_BKPT;
          break;
        }
        if (!search || pgno == nearby) {
          rc = tavrel3PagerWrite(trunk->dbPage);
          if (rc != TAVREL_OK) break;
          *outPgno = pgno;
          if (closest < k - 1) std::memcpy(leaves + 4 * closest, leaves + 4 * (k - 1), 4);
          put4byte(trunk->data + 4, k - 1);
          int noContent = !getHasContent(s, pgno);
          rc = btreeGetPage(s, pgno, out, noContent);
          if (rc == TAVREL_OK) {
            rc = tavrel3PagerWrite((*out)->dbPage);
            if (rc != TAVREL_OK) {
              releasePage(*out);
              *out = nullptr;
            }
          }
          search = false;
        }
      } else if (!search) {
        rc = TAVREL_CORRUPT_BKPT;
        break;
      }
      releasePage(prevTrunk);
      prevTrunk = trunk;
      trunk = nullptr;
    } while (search);
    releasePage(trunk);
    releasePage(prevTrunk);
    if (rc == TAVREL_OK && *out == nullptr) rc = TAVREL_CORRUPT_BKPT;
    if (rc != TAVREL_OK) {
      releasePage(*out);
      *out = nullptr;
      return rc;
    }
  } else {
    Pgno pgno = count + 1;
    if (pgno == pendingBytePage(s)) pgno++;
    if (s->autoVacuum && ptrmapPageno(s, pgno) == pgno) {
      // The new page falls where a pointer-map page belongs: make it one.
      BtreePage* map;
      rc = btreeGetPage(s, pgno, &map, 1);
      if (rc == TAVREL_OK) {
        rc = tavrel3PagerWrite(map->dbPage);
        if (rc == TAVREL_OK) std::memset(map->data, 0, s->pageSize);
        releasePage(map);
      }
      if (rc != TAVREL_OK) return rc;
      pgno++;
      if (pgno == pendingBytePage(s)) pgno++;
    }
    rc = btreeGetPage(s, pgno, out, 0);
    if (rc != TAVREL_OK) return rc;
    rc = tavrel3PagerWrite((*out)->dbPage);
    if (rc != TAVREL_OK) {
      releasePage(*out);
      *out = nullptr;
      return rc;
    }
    *outPgno = pgno;
  }
  if (tavrel3PagerPageRefcount((*out)->dbPage) > 1) {
    releasePage(*out);
    *out = nullptr;
    return TAVREL_CORRUPT_BKPT;
  }
  (*out)->decoded = 0;
  return TAVREL_OK;
}

static int freePage2(BtreeShared* s, BtreePage* page, Pgno pgno) {
  BtreePage* page1 = s->page1;
  if (pgno < 2) return TAVREL_CORRUPT_BKPT;
  int rc = tavrel3PagerWrite(page1->dbPage);
  if (rc != TAVREL_OK) return rc;
  std::uint32_t nFree = get4byte(page1->data + 36);
  put4byte(page1->data + 36, nFree + 1);
  if (s->autoVacuum) {
    rc = ptrmapPut(s, pgno, PTRMAP_FREEPAGE, 0);
    if (rc != TAVREL_OK) return rc;
  }
  Pgno trunkPgno = 0;
  if (nFree != 0) {
    trunkPgno = get4byte(page1->data + 32);
    Pgno count;
    rc = btreePagecount(s, &count);
    if (rc != TAVREL_OK) return rc;
    if (trunkPgno < 2 || trunkPgno > count) return TAVREL_CORRUPT_BKPT;
    BtreePage* trunk;
    rc = btreeGetPage(s, trunkPgno, &trunk, 0);
    if (rc != TAVREL_OK) return rc;
    std::uint32_t leaves = get4byte(trunk->data + 4);
    if (leaves > s->usableSize / 4 - 2) {
      releasePage(trunk);
      return TAVREL_CORRUPT_BKPT;
    }
    if (leaves < s->usableSize / 4 - 8) {
      rc = tavrel3PagerWrite(trunk->dbPage);
      if (rc == TAVREL_OK) {
        put4byte(trunk->data + 4, leaves + 1);
        put4byte(trunk->data + 8 + leaves * 4, pgno);
        CachedPage* cached = page ? page->dbPage : tavrel3PagerLookup(s->pager, pgno);
        if (cached != nullptr) {
          tavrel3PagerDontWrite(cached);
          if (page == nullptr) tavrel3PagerUnref(cached);
        }
        rc = setHasContent(s, pgno);
      }
      releasePage(trunk);
      return rc;
    }
    releasePage(trunk);
  }
  // The freed page becomes the first trunk.
  BtreePage* own = nullptr;
  if (page == nullptr) {
    rc = btreeGetPage(s, pgno, &own, 0);
    if (rc != TAVREL_OK) return rc;
    page = own;
  }
  rc = tavrel3PagerWrite(page->dbPage);
  if (rc == TAVREL_OK) {
    put4byte(page->data, trunkPgno);
    put4byte(page->data + 4, 0);
    put4byte(page1->data + 32, pgno);
  }
  page->decoded = 0;
  releasePage(own);
  return rc;
}

static int freePage(BtreePage* page) {
  page->decoded = 0;
  return freePage2(page->shared, page, page->pgno);
}

static int clearCell(BtreePage* page, const std::uint8_t* cell) {
  CellInfo info;
  btreeParseCellPtr(page, cell, &info);
  if (info.overflow == 0) return TAVREL_OK;
  BtreeShared* s = page->shared;
  if (cell + info.overflow + 4 > page->data + s->usableSize) return TAVREL_CORRUPT_BKPT;
  Pgno ovfl = get4byte(cell + info.overflow);
  std::uint32_t ovflSize = s->usableSize - 4;
  std::uint32_t pages = (info.payload - info.local + ovflSize - 1) / ovflSize;
  Pgno count;
  int rc = btreePagecount(s, &count);
  if (rc == TAVREL_OK && pages > count) return TAVREL_CORRUPT_BKPT;  // a chain longer than the file
  while (rc == TAVREL_OK && pages-- > 0) {
    if (ovfl < 2 || ovfl > count) return TAVREL_CORRUPT_BKPT;
    Pgno next = 0;
    BtreePage* page2 = nullptr;
    if (pages > 0) {
      rc = getOverflowPage(s, ovfl, &page2, &next);
      if (rc != TAVREL_OK) return rc;
    }
    rc = freePage2(s, page2, ovfl);
    releasePage(page2);
    ovfl = next;
  }
  return rc;
}

// Builds the cell for (key, data) as it would sit on `page`, allocating its overflow chain.
static int fillInCell(BtreePage* page, std::uint8_t* cell, const void* key, std::int64_t keySize,
                      const void* data, int dataSize, int zeroTail, int* outSize) {
  BtreeShared* s = page->shared;
  int header = 0;
  if (!page->leaf) {
    std::memset(cell, 0, 4);
    header = 4;
  }
  if (page->hasData) {
    header += tavrel3PutVarint(cell + header, static_cast<std::uint32_t>(dataSize + zeroTail));
  } else {
    dataSize = 0;
    zeroTail = 0;
  }
  header += tavrel3PutVarint(cell + header, static_cast<std::uint64_t>(keySize));
  CellInfo info;
  btreeParseCellPtr(page, cell, &info);
  const std::uint8_t* src;
  std::int64_t srcLen;
  std::int64_t payload = dataSize + static_cast<std::int64_t>(zeroTail);
  if (page->intKey) {
    src = static_cast<const std::uint8_t*>(data);
    srcLen = dataSize;
  } else {
    if (keySize > 0x7fffffff || keySize < 0 || (key == nullptr && keySize > 0)) {
      return TAVREL_CORRUPT_BKPT;
    }
    src = static_cast<const std::uint8_t*>(key);
    srcLen = keySize;
    payload += keySize;
  }
  *outSize = info.size;
  int spaceLeft = info.local;
  std::uint8_t* dest = cell + header;
  std::uint8_t* prior = cell + info.overflow;
  BtreePage* toRelease = nullptr;
  Pgno ovflPgno = 0;
  int rc = TAVREL_OK;
  while (payload > 0) {
    if (spaceLeft == 0) {
      Pgno prevPgno = ovflPgno;
      Pgno nearby = ovflPgno;
      if (s->autoVacuum) {
        do {
          nearby++;
        } while (ptrmapPageno(s, nearby) == nearby || nearby == pendingBytePage(s));
      }
      BtreePage* ovfl;
      rc = allocateBtreePage(s, &ovfl, &ovflPgno, nearby, 0);
      if (rc == TAVREL_OK && s->autoVacuum) {
        rc = ptrmapPut(s, ovflPgno, prevPgno ? PTRMAP_OVERFLOW2 : PTRMAP_OVERFLOW1, prevPgno);
        if (rc != TAVREL_OK) releasePage(ovfl);
      }
      if (rc != TAVREL_OK) {
        releasePage(toRelease);
        return rc;
      }
      put4byte(prior, ovflPgno);
      releasePage(toRelease);
      toRelease = ovfl;
      prior = ovfl->data;
      put4byte(prior, 0);
      dest = ovfl->data + 4;
      spaceLeft = static_cast<int>(s->usableSize) - 4;
    }
    int n = payload < spaceLeft ? static_cast<int>(payload) : spaceLeft;
    if (srcLen > 0) {
      if (n > srcLen) n = static_cast<int>(srcLen);
      std::memcpy(dest, src, static_cast<std::size_t>(n));
      src += n;
      srcLen -= n;
    } else {
      std::memset(dest, 0, static_cast<std::size_t>(n));
    }
    payload -= n;
    dest += n;
    spaceLeft -= n;
  }
  releasePage(toRelease);
  return rc;
}

// Inserts a cell (see insertCellRaw), journalling the page first and, in auto-vacuum files,
// recording the cell's overflow chain as belonging to this page.
static int insertCell(BtreePage* page, int i, std::uint8_t* cell, int size, std::uint8_t* temp,
                      int skip) {
  if (page->overflowCount == 0 && size + 2 <= page->freeBytes) {
    int rc = tavrel3PagerWrite(page->dbPage);
    if (rc != TAVREL_OK) return rc;
  }
  int asOverflow;
  int rc = insertCellRaw(page, i, cell, size, temp, skip, &asOverflow);
  if (rc == TAVREL_OK && !asOverflow && page->shared->autoVacuum) {
    rc = ptrmapPutOvflPtr(page, findCell(page, i));
  }
  return rc;
}

// Records every child and overflow chain of `page` as belonging to it.
static int setChildPtrmaps(BtreePage* page) {
  std::uint8_t wasDecoded = page->decoded;
  int rc = tavrel3BtreeInitPage(page);
  if (rc != TAVREL_OK) return rc;
  for (int i = 0; i < page->cellCount && rc == TAVREL_OK; i++) {
    std::uint8_t* cell = findCell(page, i);
    rc = ptrmapPutOvflPtr(page, cell);
    if (rc == TAVREL_OK && !page->leaf) rc = ptrmapPut(page->shared, get4byte(cell), PTRMAP_BTREE, page->pgno);
  }
  if (rc == TAVREL_OK && !page->leaf) {
    rc = ptrmapPut(page->shared, rightChild(page), PTRMAP_BTREE, page->pgno);
  }
  page->decoded = wasDecoded;
  return rc;
}

// --- Balancing ------------------------------------------------------------------------------

static int balance(BtreeCursor* cur, int isInsert);

// Size of an index leaf cell once it becomes an interior cell (with a child pointer).
static int interiorSizeOfLeafCell(const BtreePage* leaf, const std::uint8_t* cell) {
  CellInfo info;
  btreeParseCellPtr(leaf, cell, &info);
  int raw = info.header + info.local + (info.overflow ? 4 : 0);
  return raw + 4;
}

static int balance_quick(BtreeCursor* cur) {
  BtreePage* page = cur->pages[cur->depth];
  BtreePage* parent = cur->pages[cur->depth - 1];
  BtreeShared* s = cur->shared;
  BtreePage* fresh;
  Pgno freshPgno;
  int rc = allocateBtreePage(s, &fresh, &freshPgno, 0, 0);
  if (rc != TAVREL_OK) return rc;
  std::uint8_t* cell = page->overflow[0].cell;
  std::uint16_t size = static_cast<std::uint16_t>(cellSizePtr(page, cell));
  zeroPage(fresh, page->data[page->headerOffset]);
  rc = assemblePage(fresh, 1, &cell, &size);
  page->overflowCount = 0;
  // The divider is the largest rowid left on the old page.
  std::uint8_t divider[4 + 9];
  int dividerSize = 0;
  if (rc == TAVREL_OK) {
    CellInfo info;
    rc = btreeParseCell(page, page->cellCount - 1, &info);
    if (rc == TAVREL_OK) {
      put4byte(divider, page->pgno);
      dividerSize = 4 + tavrel3PutVarint(divider + 4, static_cast<std::uint64_t>(info.key));
    }
  }
  if (rc == TAVREL_OK) rc = tavrel3PagerWrite(parent->dbPage);
  if (rc == TAVREL_OK) {
    rc = insertCell(parent, parent->cellCount + parent->overflowCount, divider, dividerSize,
                    nullptr, 0);
  }
  if (rc == TAVREL_OK) {
    put4byte(parent->data + parent->headerOffset + 8, freshPgno);
    if (s->autoVacuum) {
      rc = ptrmapPut(s, freshPgno, PTRMAP_BTREE, parent->pgno);
      if (rc == TAVREL_OK) rc = ptrmapPutOvflPtr(fresh, findCell(fresh, 0));
    }
  }
  page->decoded = 0;
  if (rc == TAVREL_OK) rc = tavrel3BtreeInitPage(page);
  releasePage(fresh);
  if (rc != TAVREL_OK) return rc;
  // The divider lives on this stack frame: balance the parent before returning.
  moveToParent(cur);
  rc = balance(cur, 0);
  return rc;
}

namespace {
// Scratch of one balance_nonroot call; one allocation.
struct BalanceScratch {
  std::uint8_t** cells;   // every gathered cell
  std::uint16_t* sizes;   // and its size
  std::uint8_t* copies;   // NB page copies (BtreePage record + image each)
  std::uint8_t* dividers; // copies of the dividers taken from the parent
};
}  // namespace

static int balance_nonroot(BtreeCursor* cur) {
  BtreePage* page = cur->pages[cur->depth];
  BtreePage* parent = cur->pages[cur->depth - 1];
  BtreeShared* s = cur->shared;
  int rc = tavrel3PagerWrite(parent->dbPage);
  if (rc != TAVREL_OK) return rc;
  if (page->leaf && page->intKey && page->overflowCount == 1 &&
      page->overflow[0].index == page->cellCount && parent->pgno != 1 &&
      rightChild(parent) == page->pgno) {
    return balance_quick(cur);
  }
  rc = tavrel3PagerWrite(page->dbPage);
  if (rc != TAVREL_OK) return rc;

  const int usable = static_cast<int>(s->usableSize);
  const int pageSize = static_cast<int>(s->pageSize);
  const int leafCorrection = page->leaf * 4;
  const int leafData = page->hasData;
  const int pageFlags = page->data[page->headerOffset];
  const int parentHdr = parent->headerOffset;

  BtreePage* oldPages[NB] = {};
  Pgno oldPgnos[NB] = {};
  BtreePage* newPages[kMaxNewPages] = {};
  Pgno newPgnos[kMaxNewPages] = {};
  int cntNew[kMaxNewPages] = {};
  int szNew[kMaxNewPages] = {};
  std::uint8_t* dividerCells[NB] = {};
  int nOld = 0, nNew = 0;
  void* scratchBlock = nullptr;
  std::uint8_t* space2 = nullptr;  // new divider cells; lives until the parent is balanced
  int space2Used = 0;
  int nCell = 0;
  int k = 0;
  int nxDiv;
  BalanceScratch sc = {};

  // 1. The siblings.
  int idx = cur->indexes[cur->depth - 1];
  int parentCells = parent->cellCount;
  if (parent->overflowCount != 0 || idx > parentCells) {
    rc = TAVREL_CORRUPT_BKPT;
    goto cleanup;
  }
  {
    Pgno here = idx == parentCells ? rightChild(parent) : get4byte(findCell(parent, idx));
    if (here != page->pgno) {
      rc = TAVREL_CORRUPT_BKPT;
      goto cleanup;
    }
  }
  nxDiv = idx - NN;
  if (nxDiv + NB > parentCells) nxDiv = parentCells - NB + 1;
  if (nxDiv < 0) nxDiv = 0;
  {
    int maxCells = 0;
    for (int i = 0; i < NB; i++) {
      int kk = nxDiv + i;
      if (kk < parentCells) {
        dividerCells[i] = findCell(parent, kk);
        oldPgnos[i] = get4byte(dividerCells[i]);
      } else if (kk == parentCells) {
        oldPgnos[i] = rightChild(parent);
      } else {
        break;
      }
      rc = getAndInitPage(s, oldPgnos[i], &oldPages[i]);
      if (rc != TAVREL_OK) goto cleanup;
      nOld++;
      if (oldPages[i]->leaf != page->leaf || oldPages[i]->intKey != page->intKey) {
        rc = TAVREL_CORRUPT_BKPT;
        goto cleanup;
      }
      maxCells += 1 + oldPages[i]->cellCount + oldPages[i]->overflowCount;
    }
    maxCells = (maxCells + 3) & ~3;

    // 2. Scratch memory.
    int copySize = static_cast<int>(sizeof(BtreePage)) + pageSize + kPageSlack;
    copySize = (copySize + 7) & ~7;
    std::int64_t total = static_cast<std::int64_t>(maxCells) * (sizeof(std::uint8_t*) + 2) +
                         static_cast<std::int64_t>(NB) * copySize + pageSize + kPageSlack + 16;
    scratchBlock = tavrel3ScratchMalloc(static_cast<int>(total));
    space2 = static_cast<std::uint8_t*>(tavrel3PageMalloc(pageSize + kPageSlack));
    if (scratchBlock == nullptr || space2 == nullptr) {
      rc = TAVREL_NOMEM;
      goto cleanup;
    }
    auto* base = static_cast<std::uint8_t*>(scratchBlock);
    sc.cells = reinterpret_cast<std::uint8_t**>(base);
    base += maxCells * sizeof(std::uint8_t*);
    sc.copies = base;
    base += NB * copySize;
    sc.sizes = reinterpret_cast<std::uint16_t*>(base);
    base += maxCells * 2;
    sc.dividers = base;

    // 3. Copies of the old pages; everything below reads the copies.
    BtreePage* copyPages[NB];
    for (int i = 0; i < nOld; i++) {
      auto* rec = reinterpret_cast<BtreePage*>(sc.copies + i * copySize);
      std::memcpy(rec, oldPages[i], sizeof(BtreePage));
      rec->data = reinterpret_cast<std::uint8_t*>(rec) + sizeof(BtreePage);
      std::memcpy(rec->data, oldPages[i]->data, static_cast<std::size_t>(pageSize));
      std::memset(rec->data + pageSize, 0, kPageSlack);
      rec->dbPage = nullptr;
      copyPages[i] = rec;
    }

    // 4. Gather the cells and the dividers between the old pages.
    int dividerUsed = 0;
    for (int i = 0; i < nOld; i++) {
      BtreePage* old = copyPages[i];
      int limit = old->cellCount + old->overflowCount;
      for (int j = 0; j < limit; j++) {
        std::uint8_t* cell = findOverflowCell(old, j);
        int size = cellSizePtr(old, cell);
        bool inImage = cell >= old->data && cell < old->data + pageSize;
        if (inImage && cell - old->data + size > usable) {
          rc = TAVREL_CORRUPT_BKPT;
          goto cleanup;
        }
        if (nCell >= maxCells) {
          rc = TAVREL_CORRUPT_BKPT;
          goto cleanup;
        }
        sc.cells[nCell] = cell;
        sc.sizes[nCell] = static_cast<std::uint16_t>(size);
        nCell++;
      }
      if (i < nOld - 1) {
        int size = cellSizePtr(parent, dividerCells[i]);
        if (dividerCells[i] - parent->data + size > usable) {
          rc = TAVREL_CORRUPT_BKPT;
          goto cleanup;
        }
        if (!leafData) {
          if (dividerUsed + size + 8 > pageSize || nCell >= maxCells) {
            rc = TAVREL_CORRUPT_BKPT;
            goto cleanup;
          }
          std::uint8_t* copy = sc.dividers + dividerUsed;
          std::memcpy(copy, dividerCells[i], static_cast<std::size_t>(size));
          std::memset(copy + size, 0, 4);
          dividerUsed += size + 4;
          std::uint8_t* gathered = copy;
          int gatheredSize = size;
          if (old->leaf) {
            // The child pointer is dropped: the cell moves into a leaf.
            gathered += 4;
            gatheredSize -= 4;
            if (gatheredSize < 4) gatheredSize = 4;
          } else {
            std::memcpy(gathered, old->data + 8, 4);  // the old page's right-most child
          }
          sc.cells[nCell] = gathered;
          sc.sizes[nCell] = static_cast<std::uint16_t>(gatheredSize);
          nCell++;
        }
        rc = dropCell(parent, nxDiv, size);
        if (rc != TAVREL_OK) goto cleanup;
      }
    }

    // 5. Pack from the left.
    int usableSpace = usable - 12 + leafCorrection;
    int subtotal = 0;
    for (int i = 0; i < nCell; i++) {
      subtotal += sc.sizes[i] + 2;
      if (subtotal > usableSpace) {
        if (k >= kMaxNewPages - 1) {
          rc = TAVREL_CORRUPT_BKPT;
          goto cleanup;
        }
        szNew[k] = subtotal - sc.sizes[i];
        cntNew[k] = i;
        if (leafData) i--;
        subtotal = 0;
        k++;
      }
    }
    szNew[k] = subtotal;
    cntNew[k] = nCell;
    k++;

    // 6. Even out from the right.
    for (int i = k - 1; i > 0; i--) {
      int szRight = szNew[i];
      int szLeft = szNew[i - 1];
      int r = cntNew[i - 1] - 1;
      int d = r + 1 - leafData;
      // Keep at least one cell on the left page: its first cell follows the previous divider.
      int first = i >= 2 ? cntNew[i - 2] + (leafData ? 0 : 1) : 0;
      int floor = first + 1;
      while (r >= floor && d >= 0 && d < nCell &&
             (szRight == 0 || szRight + sc.sizes[d] + 2 <= szLeft - (sc.sizes[r] + 2))) {
        szRight += sc.sizes[d] + 2;
        szLeft -= sc.sizes[r] + 2;
        cntNew[i - 1]--;
        r = cntNew[i - 1] - 1;
        d = r + 1 - leafData;
      }
      szNew[i] = szRight;
      szNew[i - 1] = szLeft;
    }

    // 7. The new pages: reuse the old ones first.
    for (int i = 0; i < k; i++) {
      if (i < nOld) {
        newPages[i] = oldPages[i];
        newPgnos[i] = oldPgnos[i];
        oldPages[i] = nullptr;
        nNew++;
        rc = tavrel3PagerWrite(newPages[i]->dbPage);
        if (rc != TAVREL_OK) goto cleanup;
      } else {
        BtreePage* fresh;
        Pgno freshPgno;
        rc = allocateBtreePage(s, &fresh, &freshPgno, newPgnos[i - 1], 0);
        if (rc != TAVREL_OK) goto cleanup;
        newPages[i] = fresh;
        newPgnos[i] = freshPgno;
        nNew++;
      }
    }
    for (int i = k; i < nOld; i++) {
      rc = freePage(oldPages[i]);
      if (rc != TAVREL_OK) goto cleanup;
      releasePage(oldPages[i]);
      oldPages[i] = nullptr;
    }

    // 8. Ascending page numbers, so that a scan reads the file forward.
    for (int i = 0; i < k - 1; i++) {
      int minI = i;
      for (int j = i + 1; j < k; j++) {
        if (newPgnos[j] < newPgnos[minI]) minI = j;
      }
      if (minI != i) {
        BtreePage* tp = newPages[i];
        newPages[i] = newPages[minI];
        newPages[minI] = tp;
        Pgno tn = newPgnos[i];
        newPgnos[i] = newPgnos[minI];
        newPgnos[minI] = tn;
      }
    }

    // 9. Fill the new pages and put a divider for each into the parent.
    int j = 0;
    for (int i = 0; i < nNew; i++) {
      BtreePage* fresh = newPages[i];
      zeroPage(fresh, pageFlags);
      rc = assemblePage(fresh, cntNew[i] - j, &sc.cells[j], &sc.sizes[j]);
      if (rc != TAVREL_OK) goto cleanup;
      j = cntNew[i];
      if (i < nNew - 1 && j < nCell) {
        std::uint8_t* cell = sc.cells[j];
        int size = sc.sizes[j] + leafCorrection;
        std::uint8_t* temp = space2 + space2Used;
        if (!fresh->leaf) {
          std::memcpy(fresh->data + 8, cell, 4);
        } else if (leafData) {
          // The divider is the rowid of the last cell placed on this page.
          CellInfo info;
          j--;
          btreeParseCellPtr(fresh, sc.cells[j], &info);
          cell = temp;
          size = 4 + tavrel3PutVarint(cell + 4, static_cast<std::uint64_t>(info.key));
          temp = nullptr;
        } else {
          cell -= 4;
          size = interiorSizeOfLeafCell(fresh, sc.cells[j]);
        }
        if (space2Used + size + 4 > pageSize) {
          rc = TAVREL_CORRUPT_BKPT;
          goto cleanup;
        }
        space2Used += size;
        rc = insertCell(parent, nxDiv, cell, size, temp, 4);
        if (rc != TAVREL_OK) goto cleanup;
        put4byte(findOverflowCell(parent, nxDiv), fresh->pgno);
        j++;
        nxDiv++;
      }
    }

    // 10. The last new page inherits the right-most child of the last old page.
    if (!page->leaf) {
      std::memcpy(newPages[nNew - 1]->data + 8, copyPages[nOld - 1]->data + 8, 4);
    }
    // 11. The pointer after the last divider now leads to the last new page.
    if (nxDiv == parent->cellCount + parent->overflowCount) {
      put4byte(parent->data + parentHdr + 8, newPgnos[nNew - 1]);
    } else {
      put4byte(findOverflowCell(parent, nxDiv), newPgnos[nNew - 1]);
    }
    if (s->autoVacuum) {
      for (int i = 0; i < nNew && rc == TAVREL_OK; i++) {
        rc = ptrmapPut(s, newPgnos[i], PTRMAP_BTREE, parent->pgno);
        if (rc == TAVREL_OK) rc = setChildPtrmaps(newPages[i]);
      }
      if (rc != TAVREL_OK) goto cleanup;
    }
  }

  // 12. Balance the parent; the cursor's page is done with.
  tavrel3ScratchFree(scratchBlock);
  scratchBlock = nullptr;
  for (int i = 0; i < nNew; i++) releasePage(newPages[i]);
  nNew = 0;
  page->overflowCount = 0;
  moveToParent(cur);
  rc = balance(cur, 0);

cleanup:
  tavrel3PageFree(space2);
  tavrel3ScratchFree(scratchBlock);
  for (int i = 0; i < nOld; i++) releasePage(oldPages[i]);
  for (int i = 0; i < nNew; i++) releasePage(newPages[i]);
  if (cur->depth >= 0) cur->pages[cur->depth]->overflowCount = 0;
  return rc;
}

// The root overflows: its content moves to a new child and the root gets one level deeper.
static int balance_deeper(BtreeCursor* cur) {
  BtreePage* root = cur->pages[0];
  BtreeShared* s = cur->shared;
  BtreePage* child;
  Pgno childPgno;
  int rc = allocateBtreePage(s, &child, &childPgno, root->pgno, 0);
  if (rc != TAVREL_OK) return rc;
  int hdr = root->headerOffset;
  int usable = static_cast<int>(s->usableSize);
  std::uint8_t* data = root->data;
  int brk = static_cast<int>(get2byte(data + hdr + 5));
  int ptrEnd = root->cellPtrOffset + 2 * root->cellCount;
  std::memcpy(child->data, data + hdr, static_cast<std::size_t>(ptrEnd - hdr));
  std::memcpy(child->data + brk, data + brk, static_cast<std::size_t>(usable - brk));
  child->decoded = 0;
  rc = tavrel3BtreeInitPage(child);
  if (rc == TAVREL_OK) {
    std::memcpy(child->overflow, root->overflow, sizeof(root->overflow));
    child->overflowCount = root->overflowCount;
    if (child->overflowCount) child->freeBytes = 0;
    zeroPage(root, data[hdr] & ~PTF_LEAF);
    put4byte(data + hdr + 8, childPgno);
    if (s->autoVacuum) {
      rc = ptrmapPut(s, childPgno, PTRMAP_BTREE, root->pgno);
      if (rc == TAVREL_OK) rc = setChildPtrmaps(child);
    }
  }
  if (rc != TAVREL_OK) {
    child->overflowCount = 0;
    releasePage(child);
    return rc;
  }
  cur->depth = 1;
  cur->pages[1] = child;
  cur->indexes[0] = 0;
  cur->indexes[1] = 0;
  return balance_nonroot(cur);
}

// The root has no cells: the tree gets one level shallower (or page 1 keeps an empty interior
// page whose only child acts as the root, when that child does not fit on page 1).
static int balance_shallower(BtreeCursor* cur) {
  BtreePage* root = cur->pages[0];
  BtreeShared* s = cur->shared;
  if (root->leaf) return TAVREL_OK;
  Pgno childPgno = rightChild(root);
  BtreePage* child;
  int rc = getAndInitPage(s, childPgno, &child);
  if (rc != TAVREL_OK) return rc;
  if (root->pgno == 1) {
    if (child->freeBytes >= 100) {
      int n = child->cellCount;
      auto** cells = static_cast<std::uint8_t**>(tavrel3Malloc((n + 1) * static_cast<int>(sizeof(std::uint8_t*) + 2)));
      if (cells == nullptr) {
        releasePage(child);
        return TAVREL_NOMEM;
      }
      auto* sizes = reinterpret_cast<std::uint16_t*>(cells + n + 1);
      for (int i = 0; i < n && rc == TAVREL_OK; i++) {
        rc = btreeCellChecked(child, i, &cells[i]);
        if (rc == TAVREL_OK) {
          sizes[i] = static_cast<std::uint16_t>(cellSizePtr(child, cells[i]));
          if (cells[i] - child->data + sizes[i] > static_cast<int>(s->usableSize)) rc = TAVREL_CORRUPT_BKPT;
        }
      }
      if (rc == TAVREL_OK) {
        zeroPage(root, child->data[0]);
        rc = assemblePage(root, n, cells, sizes);
      }
      if (rc == TAVREL_OK && !child->leaf) {
        std::memcpy(root->data + root->headerOffset + 8, child->data + 8, 4);
      }
      tavrel3Free(cells);
      if (rc == TAVREL_OK) rc = freePage(child);
    } else {
      releasePage(child);
      return TAVREL_OK;
    }
  } else {
    std::memcpy(root->data, child->data, s->usableSize);
    root->decoded = 0;
    rc = tavrel3BtreeInitPage(root);
    if (rc == TAVREL_OK) rc = freePage(child);
  }
  if (rc == TAVREL_OK && s->autoVacuum) rc = setChildPtrmaps(root);
  releasePage(child);
  return rc;
}

static int balance(BtreeCursor* cur, int isInsert) {
  BtreePage* page = cur->pages[cur->depth];
  if (cur->depth == 0) {
    int rc = tavrel3PagerWrite(page->dbPage);
    if (rc == TAVREL_OK && page->overflowCount > 0) {
      rc = balance_deeper(cur);
      page->overflowCount = 0;
    }
    if (rc == TAVREL_OK && page->cellCount == 0) rc = balance_shallower(cur);
    return rc;
  }
  if (page->overflowCount > 0 ||
      (!isInsert && page->freeBytes > static_cast<int>(cur->shared->usableSize) * 2 / 3)) {
    return balance_nonroot(cur);
  }
  return TAVREL_OK;
}

// --- Insert and delete ------------------------------------------------------------------------

int tavrel3BtreeInsert(BtreeCursor* cur, const void* key, std::int64_t keySize, const void* data,
                       int dataSize, int zeroTail, int appendBias) {
  BtreeShared* s = cur->shared;
  if (cur->state == CURSOR_FAULT) return cur->skip;
  if (!cur->write || cur->handle->inTrans != TRANS_WRITE) return TAVREL_MISUSE;
  if (dataSize < 0 || zeroTail < 0) return TAVREL_MISUSE;
  int rc = checkForReadConflicts(s, cur->root, cur, keySize, false);
  if (rc != TAVREL_OK) return rc;
  if (cur->state == CURSOR_REQUIRESEEK) clearCursor(cur);
  rc = saveAllCursors(s, cur->root, cur);
  if (rc != TAVREL_OK) return rc;
  if (cur->depth < 0) {
    rc = moveToRoot(cur);
    if (rc != TAVREL_OK) return rc;
  }
  const bool intKey = cur->pages[0]->intKey;
  if (!intKey && key == nullptr) return TAVREL_MISUSE;
  int loc = 0;
  rc = tavrel3BtreeMoveto(cur, intKey ? nullptr : key, keySize, appendBias, &loc);
  if (rc != TAVREL_OK) return rc;
  BtreePage* page = cur->pages[cur->depth];
  std::uint8_t* newCell = scratchBuffer(s);
  if (newCell == nullptr) return TAVREL_NOMEM;
  newCell += 4;  // room for a child pointer in front, should the cell become a divider
  int newSize = 0;
  rc = fillInCell(page, newCell, key, keySize, data, dataSize, zeroTail, &newSize);
  if (rc != TAVREL_OK) return rc;
  int idx = cur->indexes[cur->depth];
  if (loc == 0 && cur->state == CURSOR_VALID) {
    rc = tavrel3PagerWrite(page->dbPage);
    if (rc != TAVREL_OK) return rc;
    std::uint8_t* oldCell = findCell(page, idx);
    if (!page->leaf) std::memcpy(newCell, oldCell, 4);
    int oldSize = cellSizePtr(page, oldCell);
    rc = clearCell(page, oldCell);
    if (rc == TAVREL_OK) rc = dropCell(page, idx, oldSize);
    if (rc != TAVREL_OK) return rc;
  } else if (loc < 0 && page->cellCount > 0) {
    idx = ++cur->indexes[cur->depth];
  }
  rc = insertCell(page, idx, newCell, newSize, nullptr, 0);
  if (rc == TAVREL_OK) rc = balance(cur, 1);
  if (cur->depth >= 0) cur->pages[cur->depth]->overflowCount = 0;
  if (rc == TAVREL_OK) rc = moveToRoot(cur);
  return rc;
}

int tavrel3BtreeDelete(BtreeCursor* cur) {
  BtreeShared* s = cur->shared;
  if (cur->state == CURSOR_FAULT) return cur->skip;
  if (!cur->write || cur->handle->inTrans != TRANS_WRITE) return TAVREL_MISUSE;
  int rc = restoreIfNeeded(cur);
  if (rc != TAVREL_OK) return rc;
  if (cur->state != CURSOR_VALID) return TAVREL_ERROR;
  BtreePage* page = cur->pages[cur->depth];
  int idx = cur->indexes[cur->depth];
  if (idx >= page->cellCount) return TAVREL_ERROR;
  getCellInfo(cur);
  rc = checkForReadConflicts(s, cur->root, cur, page->intKey ? cur->info.key : 0, false);
  if (rc == TAVREL_OK) rc = saveAllCursors(s, cur->root, cur);
  if (rc == TAVREL_OK) rc = tavrel3PagerWrite(page->dbPage);
  if (rc != TAVREL_OK) return rc;
  std::uint8_t* cell = findCell(page, idx);
  Pgno child = page->leaf ? 0 : get4byte(cell);
  int cellSize = cellSizePtr(page, cell);
  rc = clearCell(page, cell);
  if (rc != TAVREL_OK) return rc;
  if (page->leaf) {
    rc = dropCell(page, idx, cellSize);
    if (rc == TAVREL_OK) rc = balance(cur, 0);
  } else {
    if (page->intKey) return TAVREL_CORRUPT_BKPT;  // table interior cells are never entries
    // The hole is filled with the next entry, the first cell of a leaf.
    BtreeCursor leafCur;
    std::memcpy(&leafCur, cur, sizeof(leafCur));
    leafCur.next = leafCur.prev = nullptr;
    leafCur.savedKey = nullptr;
    leafCur.overflowCache = nullptr;
    leafCur.overflowCacheSize = 0;
    for (int i = 0; i <= leafCur.depth; i++) tavrel3PagerRef(leafCur.pages[i]->dbPage);
    int done = 0;
    rc = tavrel3BtreeNext(&leafCur, &done);
    BtreePage* leaf = nullptr;
    std::uint8_t* temp = scratchBuffer(s);
    if (rc == TAVREL_OK && (done || leafCur.state != CURSOR_VALID)) rc = TAVREL_CORRUPT_BKPT;
    if (rc == TAVREL_OK && temp == nullptr) rc = TAVREL_NOMEM;
    if (rc == TAVREL_OK) {
      leaf = leafCur.pages[leafCur.depth];
      if (!leaf->leaf || leafCur.indexes[leafCur.depth] != 0) rc = TAVREL_CORRUPT_BKPT;
    }
    if (rc == TAVREL_OK) rc = tavrel3PagerWrite(leaf->dbPage);
    if (rc == TAVREL_OK) rc = dropCell(page, idx, cellSize);
    if (rc == TAVREL_OK) {
      std::uint8_t* next = findCell(leaf, 0);
      int size = interiorSizeOfLeafCell(leaf, next);
      rc = insertCell(page, idx, next - 4, size, temp, 0);
    }
    bool moved = false;
    if (rc == TAVREL_OK) {
      put4byte(findOverflowCell(page, idx), child);
      moved = page->overflowCount > 0 ||
              page->freeBytes > static_cast<int>(s->usableSize) * 2 / 3;
      // The coming balance may move the leaf's ancestors: keep only the key of the leaf cell.
      if (moved) rc = saveCursorPosition(&leafCur);
    }
    if (rc == TAVREL_OK) rc = balance(cur, 0);
    if (rc == TAVREL_OK && moved) {
      // The re-seek stops on the copy now in the interior page; Next returns to the leaf.
      rc = tavrel3BtreeNext(&leafCur, &done);
      if (rc == TAVREL_OK && (done || leafCur.state != CURSOR_VALID)) rc = TAVREL_CORRUPT_BKPT;
      if (rc == TAVREL_OK) {
        leaf = leafCur.pages[leafCur.depth];
        if (!leaf->leaf || leafCur.indexes[leafCur.depth] != 0) rc = TAVREL_CORRUPT_BKPT;
      }
    }
    if (rc == TAVREL_OK) rc = tavrel3PagerWrite(leaf->dbPage);
    if (rc == TAVREL_OK) {
      std::uint8_t* first;
      rc = btreeCellChecked(leaf, 0, &first);
      if (rc == TAVREL_OK) rc = dropCell(leaf, 0, cellSizePtr(leaf, first));
    }
    if (rc == TAVREL_OK) rc = balance(&leafCur, 0);
    if (leafCur.depth >= 0) leafCur.pages[leafCur.depth]->overflowCount = 0;
    releaseCursorPages(&leafCur);
    tavrel3Free(leafCur.savedKey);
    invalidateOverflowCache(&leafCur);
  }
  if (cur->depth >= 0) cur->pages[cur->depth]->overflowCount = 0;
  if (rc == TAVREL_OK) rc = moveToRoot(cur);
  return rc;
}

// --- Whole trees ----------------------------------------------------------------------------------

static int relocatePage(BtreeShared* s, BtreePage* page, std::uint8_t type, Pgno parentPgno,
                        Pgno newPgno, int isCommit);

int tavrel3BtreeCreateTable(Btree* p, Pgno* rootOut, int flags) {
  BtreeEnterGuard entered(p);
  BtreeShared* s = p->shared;
  *rootOut = 0;
  if (p->inTrans != TRANS_WRITE) return notWriting(p);
  if (s->readOnly) return TAVREL_READONLY;
  BtreePage* root = nullptr;
  Pgno rootPgno = 0;
  int rc;
  if (s->autoVacuum) {
    for (BtreeCursor* c = s->cursors; c != nullptr; c = c->next) invalidateOverflowCache(c);
    std::uint32_t maxRoot;
    rc = tavrel3BtreeGetMeta(p, 4, &maxRoot);
    if (rc != TAVREL_OK) return rc;
    rootPgno = maxRoot + 1;
    while (ptrmapPageno(s, rootPgno) == rootPgno || rootPgno == pendingBytePage(s)) rootPgno++;
    BtreePage* moveFrom;
    Pgno movePgno;
    rc = allocateBtreePage(s, &moveFrom, &movePgno, rootPgno, 1);
    if (rc != TAVREL_OK) return rc;
    if (movePgno != rootPgno) {
      // The page at the wanted root position holds data: move it to the page just allocated.
      releasePage(moveFrom);
      // The allocation has already extended the file as far as a sound largest-root value can
      // reach; a position past the end means that value is damaged, and using it would grow
      // the file to whatever page number it names.
      Pgno count;
      rc = btreePagecount(s, &count);
      if (rc != TAVREL_OK) return rc;
      if (rootPgno > count) return TAVREL_CORRUPT_BKPT;
      rc = btreeGetPage(s, rootPgno, &root, 0);
      if (rc != TAVREL_OK) return rc;
      std::uint8_t type;
      Pgno parent;
      rc = ptrmapGet(s, rootPgno, &type, &parent);
      if (rc == TAVREL_OK && (type == PTRMAP_ROOTPAGE || type == PTRMAP_FREEPAGE)) {
        rc = TAVREL_CORRUPT_BKPT;  // a root or free page where only movable pages can be
      }
      if (rc == TAVREL_OK) rc = relocatePage(s, root, type, parent, movePgno, 0);
      releasePage(root);
      if (rc != TAVREL_OK) return rc;
      rc = btreeGetPage(s, rootPgno, &root, 0);
      if (rc != TAVREL_OK) return rc;
      rc = tavrel3PagerWrite(root->dbPage);
      if (rc != TAVREL_OK) {
        releasePage(root);
        return rc;
      }
    } else {
      root = moveFrom;
    }
    rc = ptrmapPut(s, rootPgno, PTRMAP_ROOTPAGE, 0);
    if (rc == TAVREL_OK) rc = tavrel3BtreeUpdateMeta(p, 4, rootPgno);
    if (rc != TAVREL_OK) {
      releasePage(root);
      return rc;
    }
  } else {
    rc = allocateBtreePage(s, &root, &rootPgno, 1, 0);
    if (rc != TAVREL_OK) return rc;
  }
  zeroPage(root, (flags & (PTF_INTKEY | PTF_ZERODATA | PTF_LEAFDATA)) | PTF_LEAF);
  releasePage(root);
  *rootOut = rootPgno;
  return TAVREL_OK;
}

static int clearDatabasePage(BtreeShared* s, Pgno pgno, int freeIt, int* changes, int depth) {
  if (depth > BTREE_MAX_DEPTH) return TAVREL_CORRUPT_BKPT;
  Pgno count;
  int rc = btreePagecount(s, &count);
  if (rc != TAVREL_OK) return rc;
  if (pgno > count) return TAVREL_CORRUPT_BKPT;
  BtreePage* page;
  rc = getAndInitPage(s, pgno, &page);
  if (rc != TAVREL_OK) return rc;
  for (int i = 0; i < page->cellCount && rc == TAVREL_OK; i++) {
    std::uint8_t* cell = findCell(page, i);
    if (!page->leaf) rc = clearDatabasePage(s, get4byte(cell), 1, changes, depth + 1);
    if (rc == TAVREL_OK) rc = clearCell(page, cell);
  }
  if (rc == TAVREL_OK) {
    if (!page->leaf) {
      rc = clearDatabasePage(s, rightChild(page), 1, changes, depth + 1);
    } else if (changes != nullptr && page->intKey) {
      *changes += page->cellCount;
    }
  }
  if (rc == TAVREL_OK) {
    if (freeIt) {
      rc = freePage(page);
    } else {
      rc = tavrel3PagerWrite(page->dbPage);
      if (rc == TAVREL_OK) zeroPage(page, page->data[page->headerOffset] | PTF_LEAF);
    }
  }
  releasePage(page);
  return rc;
}

int tavrel3BtreeClearTable(Btree* p, Pgno root, int* changes) {
  BtreeEnterGuard entered(p);
  BtreeShared* s = p->shared;
  if (p->inTrans != TRANS_WRITE) return notWriting(p);
  int rc = checkForReadConflicts(s, root, nullptr, 0, true);
  if (rc == TAVREL_OK) rc = saveAllCursors(s, root, nullptr);
  if (rc == TAVREL_OK) rc = clearDatabasePage(s, root, 0, changes, 0);
  return rc;
}

int tavrel3BtreeDropTable(Btree* p, Pgno root, Pgno* moved) {
  BtreeEnterGuard entered(p);
  BtreeShared* s = p->shared;
  *moved = 0;
  if (p->inTrans != TRANS_WRITE) return notWriting(p);
  if (s->cursors != nullptr) return TAVREL_LOCKED_SHAREDCACHE;
  BtreePage* page;
  int rc = btreeGetPage(s, root, &page, 0);
  if (rc != TAVREL_OK) return rc;
  rc = tavrel3BtreeClearTable(p, root, nullptr);
  if (rc != TAVREL_OK) {
    releasePage(page);
    return rc;
  }
  if (root == 1) {
    rc = tavrel3PagerWrite(page->dbPage);
    if (rc == TAVREL_OK) zeroPage(page, PTF_INTKEY | PTF_LEAF | PTF_LEAFDATA);
    releasePage(page);
    return rc;
  }
  if (!s->autoVacuum) {
    rc = freePage(page);
    releasePage(page);
    return rc;
  }
  std::uint32_t maxRoot;
  rc = tavrel3BtreeGetMeta(p, 4, &maxRoot);
  if (rc != TAVREL_OK) {
    releasePage(page);
    return rc;
  }
  if (root == maxRoot) {
    rc = freePage(page);
    releasePage(page);
  } else {
    // The largest root moves into the dropped root's place, keeping roots at the front.
    releasePage(page);
    BtreePage* move;
    rc = btreeGetPage(s, maxRoot, &move, 0);
    if (rc != TAVREL_OK) return rc;
    rc = relocatePage(s, move, PTRMAP_ROOTPAGE, 0, root, 0);
    releasePage(move);
    if (rc != TAVREL_OK) return rc;
    rc = btreeGetPage(s, maxRoot, &move, 0);
    if (rc != TAVREL_OK) return rc;
    rc = freePage(move);
    releasePage(move);
    *moved = maxRoot;
  }
  if (rc != TAVREL_OK) return rc;
  maxRoot--;
  while (maxRoot == pendingBytePage(s) || ptrmapPageno(s, maxRoot) == maxRoot) maxRoot--;
  return tavrel3BtreeUpdateMeta(p, 4, maxRoot);
}

// --- Auto-vacuum ----------------------------------------------------------------------------

static int modifyPagePointer(BtreePage* page, Pgno from, Pgno to, std::uint8_t type) {
  if (type == PTRMAP_OVERFLOW2) {
    if (get4byte(page->data) != from) return TAVREL_CORRUPT_BKPT;
    put4byte(page->data, to);
    return TAVREL_OK;
  }
  int rc = tavrel3BtreeInitPage(page);
  if (rc != TAVREL_OK) return rc;
  for (int i = 0; i < page->cellCount; i++) {
    std::uint8_t* cell = findCell(page, i);
    if (type == PTRMAP_OVERFLOW1) {
      CellInfo info;
      btreeParseCellPtr(page, cell, &info);
      if (info.overflow && cell + info.overflow + 4 <= page->data + page->shared->usableSize &&
          get4byte(cell + info.overflow) == from) {
        put4byte(cell + info.overflow, to);
        return TAVREL_OK;
      }
    } else if (get4byte(cell) == from) {
      put4byte(cell, to);
      return TAVREL_OK;
    }
  }
  if (type != PTRMAP_BTREE || page->leaf || rightChild(page) != from) return TAVREL_CORRUPT_BKPT;
  put4byte(page->data + page->headerOffset + 8, to);
  return TAVREL_OK;
}

static int relocatePage(BtreeShared* s, BtreePage* page, std::uint8_t type, Pgno parentPgno,
                        Pgno newPgno, int isCommit) {
  Pgno oldPgno = page->pgno;
  // Only B-tree pages and overflow pages move; a free page has no owner to tell.
  if (type != PTRMAP_BTREE && type != PTRMAP_ROOTPAGE && type != PTRMAP_OVERFLOW1 &&
      type != PTRMAP_OVERFLOW2) {
    return TAVREL_CORRUPT_BKPT;
  }
  int rc = tavrel3PagerMovepage(s->pager, page->dbPage, newPgno, isCommit);
  if (rc != TAVREL_OK) return rc;
  page->pgno = newPgno;
  page->headerOffset = 0;
  if (type == PTRMAP_BTREE || type == PTRMAP_ROOTPAGE) {
    rc = setChildPtrmaps(page);
  } else {
    Pgno next = get4byte(page->data);
    if (next != 0) rc = ptrmapPut(s, next, PTRMAP_OVERFLOW2, newPgno);
  }
  if (rc != TAVREL_OK) return rc;
  if (type != PTRMAP_ROOTPAGE) {
    BtreePage* parent;
    rc = btreeGetPage(s, parentPgno, &parent, 0);
    if (rc != TAVREL_OK) return rc;
    rc = tavrel3PagerWrite(parent->dbPage);
    if (rc == TAVREL_OK) rc = modifyPagePointer(parent, oldPgno, newPgno, type);
    releasePage(parent);
    if (rc == TAVREL_OK) rc = ptrmapPut(s, newPgno, type, parentPgno);
  }
  return rc;
}

static int incrVacuumStep(BtreeShared* s, Pgno finalCount, Pgno lastPage) {
  int rc = TAVREL_OK;
  if (ptrmapPageno(s, lastPage) != lastPage && lastPage != pendingBytePage(s)) {
    std::uint32_t nFree = get4byte(s->page1->data + 36);
    if (nFree == 0 || finalCount == lastPage) return TAVREL_DONE;
    std::uint8_t type;
    Pgno parent;
    rc = ptrmapGet(s, lastPage, &type, &parent);
    if (rc != TAVREL_OK) return rc;
    if (type == PTRMAP_ROOTPAGE) return TAVREL_CORRUPT_BKPT;
    if (type == PTRMAP_FREEPAGE) {
      if (finalCount == 0) {
        BtreePage* freePg;
        Pgno freePgno;
        rc = allocateBtreePage(s, &freePg, &freePgno, lastPage, 1);
        if (rc != TAVREL_OK) return rc;
        releasePage(freePg);
        if (freePgno != lastPage) return TAVREL_CORRUPT_BKPT;
      }
    } else {
      BtreePage* last;
      rc = btreeGetPage(s, lastPage, &last, 0);
      if (rc != TAVREL_OK) return rc;
      Pgno freePgno;
      int guard = 0;
      do {
        BtreePage* freePg;
        rc = allocateBtreePage(s, &freePg, &freePgno, 0, 0);
        if (rc != TAVREL_OK) {
          releasePage(last);
          return rc;
        }
        releasePage(freePg);
        if (++guard > 1000000) rc = TAVREL_CORRUPT_BKPT;
      } while (rc == TAVREL_OK && finalCount != 0 && freePgno > finalCount);
      if (rc == TAVREL_OK) rc = relocatePage(s, last, type, parent, freePgno, finalCount != 0);
      releasePage(last);
      if (rc != TAVREL_OK) return rc;
    }
  }
  if (finalCount == 0) {
    do {
      lastPage--;
    } while (lastPage == pendingBytePage(s) || ptrmapPageno(s, lastPage) == lastPage);
    rc = tavrel3PagerWrite(s->page1->dbPage);
    if (rc == TAVREL_OK) tavrel3PagerTruncateImage(s->pager, lastPage);
  }
  return rc;
}

int tavrel3BtreeIncrVacuum(Btree* p) {
  BtreeEnterGuard entered(p);
  BtreeShared* s = p->shared;
  if (p->inTrans != TRANS_WRITE) return notWriting(p);
  if (!s->autoVacuum) return TAVREL_DONE;
  for (BtreeCursor* c = s->cursors; c != nullptr; c = c->next) invalidateOverflowCache(c);
  Pgno count;
  int rc = btreePagecount(s, &count);
  if (rc != TAVREL_OK) return rc;
  return incrVacuumStep(s, 0, count);
}

static int autoVacuumCommit(BtreeShared* s) {
  for (BtreeCursor* c = s->cursors; c != nullptr; c = c->next) invalidateOverflowCache(c);
  Pgno orig;
  int rc = btreePagecount(s, &orig);
  if (rc != TAVREL_OK) return rc;
  if (orig == pendingBytePage(s)) orig--;
  if (orig < 2) return TAVREL_OK;
  if (ptrmapPageno(s, orig) == orig) return TAVREL_CORRUPT_BKPT;
  std::int64_t nFree = get4byte(s->page1->data + 36);
  if (nFree == 0) return TAVREL_OK;
  // Entries per map page from the usable size, as the map itself is laid out.
  std::int64_t entries = s->usableSize / 5;
  std::int64_t nPtrmap = (nFree - orig + ptrmapPageno(s, orig) + entries) / entries;
  std::int64_t fin = static_cast<std::int64_t>(orig) - nPtrmap - nFree;
  if (orig > pendingBytePage(s) && fin < pendingBytePage(s)) fin--;
  while (fin > 1 && (ptrmapPageno(s, static_cast<Pgno>(fin)) == fin || fin == pendingBytePage(s))) fin--;
  if (fin < 1) return TAVREL_CORRUPT_BKPT;
  for (Pgno page = orig; page > fin && rc == TAVREL_OK; page--) {
    rc = incrVacuumStep(s, static_cast<Pgno>(fin), page);
  }
  if (rc == TAVREL_DONE || rc == TAVREL_OK) {
    rc = tavrel3PagerWrite(s->page1->dbPage);
    if (rc == TAVREL_OK) {
      put4byte(s->page1->data + 32, 0);
      put4byte(s->page1->data + 36, 0);
      tavrel3PagerTruncateImage(s->pager, static_cast<Pgno>(fin));
    }
  }
  if (rc != TAVREL_OK) (void)tavrel3PagerRollback(s->pager);  // report the first error
  return rc;
}

// --- Online backup ---------------------------------------------------------------------------

void tavrel3BtreeCountBackup(Btree* p, int delta) {
  p->backups += delta;
}

int tavrel3BtreeFileIsWriting(Btree* p) { return p->shared->transState == TRANS_WRITE; }

void tavrel3BtreePageReplaced(CachedPage* page) { pageReinit(page); }

void tavrel3BtreeUnfixPageSize(Btree* p) {
  BtreeEnterGuard entered(p);
  p->shared->pageSizeFixed = 0;
}

int tavrel3BtreeIsMemdb(Btree* p) { return tavrel3PagerIsMemdb(p->shared->pager); }
