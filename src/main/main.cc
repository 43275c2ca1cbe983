// Library initialisation and shutdown, the library-wide configuration verbs, and the public
// allocator and mutex forms that initialise the library first. Initialisation runs once per
// process; a nested call while it runs (an allocator or OS layer calling back) returns at once.
#include <cstdarg>
#include <cstring>

#include "main/connection.h"
#include "main/tavrel3.h"
#include "os/global.h"
#include "os/mem.h"
#include "os/mutex.h"
#include "func/func.h"
#include "os/vfs.h"
#include "pager/pcache.h"

// Brings the library up in stages and lets it be reconfigured only while it is down. Under the
// static master mutex, initialisation starts the allocator and takes a counted reference on a
// second mutex. Under that one it registers the built-in functions and starts the OS layer and
// page cache, then it returns to the master mutex to drop the reference. All state is in
// tavrel3Config, whose isInit and isMallocInit flags make tavrel3_config answer TAVREL_MISUSE. A
// failed start leaves isInit at 0, so the next call tries again.
int tavrel3_initialize() {
  GlobalConfig& g = tavrel3Config;
  if (g.isInit) return TAVREL_OK;
  int rc = tavrel3MutexInit();
  if (rc != TAVREL_OK) return rc;

  tavrel3_mutex* master = tavrel3MutexAlloc(TAVREL_MUTEX_STATIC_MASTER);
  tavrel3_mutex_enter(master);
  if (!g.isMallocInit) rc = tavrel3MallocInit();
  if (rc == TAVREL_OK) {
    // This mutex must be recursive: a call back into tavrel3_initialize from the OS layer comes on
    // the thread that already holds it and would otherwise deadlock.
    if (g.initMutex == nullptr && g.coreMutex) {
      g.initMutex = tavrel3MutexAlloc(TAVREL_MUTEX_RECURSIVE);
      if (g.initMutex == nullptr) rc = TAVREL_NOMEM;
    }
    if (rc == TAVREL_OK) g.initMutexRefs++;
  }
  tavrel3_mutex_leave(master);
  if (rc != TAVREL_OK) return rc;

  tavrel3_mutex_enter(g.initMutex);
  // A second thread waits on initMutex and then finds isInit set; a nested call finds inProgress
  // set. Both skip the work with rc still TAVREL_OK.
  if (!g.isInit && !g.inProgress) {
    g.inProgress = 1;
    // The core functions, then the date and time functions.
    tavrel3RegisterGlobalFunctions();
    rc = tavrel3_os_init();
    if (rc == TAVREL_OK) {
      tavrel3PCacheSetDefault();
      rc = tavrel3PcacheInitialize();
    }
    g.inProgress = 0;
    g.isInit = rc == TAVREL_OK;
  }
  tavrel3_mutex_leave(g.initMutex);

  tavrel3_mutex_enter(master);
  // The last user frees the mutex. With two threads starting together the count reaches 2; the
  // first to finish leaves 1 and the second frees at 0.
  if (--g.initMutexRefs <= 0) {
    tavrel3_mutex_free(g.initMutex);
    g.initMutex = nullptr;
    g.initMutexRefs = 0;
  }
  tavrel3_mutex_leave(master);
  return rc;
}

int tavrel3_shutdown() {
  GlobalConfig& g = tavrel3Config;
  // Clearing this flag as well as isInit lets tavrel3_config be used again after shutdown.
  g.isMallocInit = 0;
  // The page cache goes before tavrel3MallocEnd, so what it frees still finds an allocator.
  if (g.isInit) tavrel3PcacheShutdown();
  tavrel3MallocEnd();
  (void)tavrel3MutexEnd();
  g.isInit = 0;
  return TAVREL_OK;
}

int tavrel3_config(int verb, ...) {
  GlobalConfig& g = tavrel3Config;
  // Once the allocator is running, changing its methods or statistics would mix blocks and
  // counters of two regimes; it counts as initialised for this check.
  if (g.isInit || g.isMallocInit) return TAVREL_MISUSE;
  va_list ap;
  va_start(ap, verb);
  int rc = TAVREL_OK;
  switch (verb) {
    case TAVREL_CONFIG_SINGLETHREAD:
      g.coreMutex = 0;
      g.fullMutex = 0;
      break;
    case TAVREL_CONFIG_MULTITHREAD:
      g.coreMutex = 1;
      g.fullMutex = 0;
      break;
    case TAVREL_CONFIG_SERIALIZED:
      g.coreMutex = 1;
      g.fullMutex = 1;
      break;
    case TAVREL_CONFIG_MALLOC: {
      const MemMethods* m = va_arg(ap, const MemMethods*);
      if (m == nullptr) {
        // An empty table stands for the default methods, which GETMALLOC below fills in when
        // malloc is null.
        g.mem = MemMethods{};
      } else {
        g.mem = *m;
      }
      break;
    }
    case TAVREL_CONFIG_GETMALLOC: {
      MemMethods* out = va_arg(ap, MemMethods*);
      // The table may still be empty before initialisation; filling it gives the caller real
      // methods to wrap and hand back through TAVREL_CONFIG_MALLOC.
      if (g.mem.malloc == nullptr) g.mem = *tavrel3DefaultMemMethods();
      *out = g.mem;
      break;
    }
    case TAVREL_CONFIG_SCRATCH:
      g.scratch = va_arg(ap, void*);
      g.scratchSlotSize = va_arg(ap, int);
      g.scratchSlotCount = va_arg(ap, int);
      break;
    case TAVREL_CONFIG_PAGECACHE:
      g.page = va_arg(ap, void*);
      g.pageSlotSize = va_arg(ap, int);
      g.pageSlotCount = va_arg(ap, int);
      break;
    case TAVREL_CONFIG_MEMSTATUS:
      g.memStatus = va_arg(ap, int);
      break;
    case TAVREL_CONFIG_MUTEX: {
      const MutexMethods* m = va_arg(ap, const MutexMethods*);
      if (m == nullptr) {
        g.mutex = MutexMethods{};
      } else {
        g.mutex = *m;
      }
      break;
    }
    case TAVREL_CONFIG_GETMUTEX:
      *va_arg(ap, MutexMethods*) = g.mutex;
      break;
    case TAVREL_CONFIG_LOOKASIDE:
      // Arguments are read in this order: slot size first, then slot count.
      g.lookasideSlotSize = va_arg(ap, int);
      g.lookasideSlotCount = va_arg(ap, int);
      break;
    case TAVREL_CONFIG_PCACHE:
      tavrel3PCacheSetMethods(va_arg(ap, const PCacheMethods*));
      break;
    case TAVREL_CONFIG_GETPCACHE:
      tavrel3PCacheSetDefault();
      *va_arg(ap, PCacheMethods*) = *tavrel3PcacheMethods();
      break;
    default:
      rc = TAVREL_ERROR;
      break;
  }
  va_end(ap);
  return rc;
}

void* tavrel3_malloc(int n) {
  if (tavrel3_initialize() != TAVREL_OK) return nullptr;
  return tavrel3Malloc(n);
}

void* tavrel3_realloc(void* p, int n) {
  if (tavrel3_initialize() != TAVREL_OK) return nullptr;
  return tavrel3Realloc(p, n);
}

// Unlike the two calls above, freeing does not start the library.
void tavrel3_free(void* p) { tavrel3Free(p); }

tavrel3_mutex* tavrel3_mutex_alloc(int kind) {
  if (tavrel3_initialize() != TAVREL_OK) return nullptr;
  return tavrel3MutexAlloc(kind);
}

const char* tavrel3_libversion() { return "3.6.12"; }
int tavrel3_libversion_number() { return 3006012; }
int tavrel3_threadsafe() { return 1; }

int tavrel3_sleep(int ms) {
  Vfs* vfs = tavrel3_vfs_find(nullptr);
  if (vfs == nullptr) return 0;
  // The VFS works in microseconds: 5 ms is passed as 5000, and an answer of 5000 comes back as 5.
  // A remainder below 1000 is dropped.
  return tavrel3OsSleep(vfs, ms * 1000) / 1000;
}
