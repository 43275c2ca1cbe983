// Default mutexes on POSIX threads and the mutex front end. Every mutex is recursive, so a
// thread may re-enter a lock it holds (callbacks call back into their connection). The six static
// mutexes live in a static array and are made once, by the first caller, under an atomic counter.
#include "os/mutex.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstring>

#include "main/tavrel3.h"
#include "os/global.h"
#include "os/mem.h"

struct tavrel3_mutex {
  pthread_mutex_t mutex;
  int kind;
  int count;        // times entered by owner; changed only by the owner
  pthread_t owner;  // valid while count > 0
};

namespace {
constexpr int kStaticCount = TAVREL_MUTEX_KIND_COUNT - 2;  // kinds 2 to 7
tavrel3_mutex staticMutexes[kStaticCount];
std::atomic<int> staticInitCounter{0};
std::atomic<bool> staticInitDone{false};
}  // namespace

static bool initRecursive(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int rc = pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc == 0;
}

// The caller that raises the counter to 1 makes all six; the others wait until it is done.
static void initStaticMutexes() {
  if (staticInitDone.load(std::memory_order_acquire)) return;
  if (staticInitCounter.fetch_add(1) == 0) {
    for (int i = 0; i < kStaticCount; i++) {
      (void)initRecursive(&staticMutexes[i].mutex);  // recursive init of a static record
      staticMutexes[i].kind = i + 2;
    }
    staticInitDone.store(true, std::memory_order_release);
    return;
  }
  while (!staticInitDone.load(std::memory_order_acquire)) {
    timespec delay = {0, 1000000};  // 1 millisecond
    nanosleep(&delay, nullptr);
  }
}

static int pthreadMutexInit() { return TAVREL_OK; }
static int pthreadMutexEnd() { return TAVREL_OK; }

static tavrel3_mutex* pthreadMutexAlloc(int kind) {
  if (kind == TAVREL_MUTEX_FAST || kind == TAVREL_MUTEX_RECURSIVE) {
    auto* m = static_cast<tavrel3_mutex*>(tavrel3MallocZero(sizeof(tavrel3_mutex)));
    if (m == nullptr) return nullptr;
    if (!initRecursive(&m->mutex)) {
      tavrel3Free(m);
      return nullptr;
    }
    m->kind = kind;
    return m;
  }
  if (kind < 2 || kind >= TAVREL_MUTEX_KIND_COUNT) return nullptr;
  initStaticMutexes();
  return &staticMutexes[kind - 2];
}

static void pthreadMutexFree(tavrel3_mutex* m) {
  // Static mutexes are never freed: they outlive every user.
  if (m->kind != TAVREL_MUTEX_FAST && m->kind != TAVREL_MUTEX_RECURSIVE) return;
  pthread_mutex_destroy(&m->mutex);
  tavrel3Free(m);
}

static void pthreadMutexEnter(tavrel3_mutex* m) {
  pthread_mutex_lock(&m->mutex);
  m->owner = pthread_self();
  m->count++;
}

// Never enters: callers must cope with busy, and the engine only uses try where it has a
// fallback.
static int pthreadMutexTry(tavrel3_mutex*) { return TAVREL_BUSY; }

static void pthreadMutexLeave(tavrel3_mutex* m) {
  m->count--;
  pthread_mutex_unlock(&m->mutex);
}

namespace {
constexpr MutexMethods defaultMutexMethods = {
    .init = pthreadMutexInit,
    .end = pthreadMutexEnd,
    .alloc = pthreadMutexAlloc,
    .free = pthreadMutexFree,
    .enter = pthreadMutexEnter,
    .tryEnter = pthreadMutexTry,
    .leave = pthreadMutexLeave,
    .held = nullptr,
    .notHeld = nullptr,
};
}  // namespace

const MutexMethods* tavrel3DefaultMutex() { return &defaultMutexMethods; }

namespace {
// The configured methods' init has run (and end has not). Set before any mutex exists, so the
// first callers may race only on the default methods, whose init does nothing.
std::atomic<bool> mutexInitDone{false};
}  // namespace

int tavrel3MutexInit() {
  if (mutexInitDone.load(std::memory_order_acquire)) return TAVREL_OK;
  if (tavrel3Config.mutex.alloc == nullptr) {
    if (!tavrel3Config.coreMutex) return TAVREL_OK;
    tavrel3Config.mutex = defaultMutexMethods;
  }
  int rc = tavrel3Config.mutex.init != nullptr ? tavrel3Config.mutex.init() : TAVREL_OK;
  if (rc == TAVREL_OK) mutexInitDone.store(true, std::memory_order_release);
  return rc;
}

int tavrel3MutexEnd() {
  if (!mutexInitDone.exchange(false)) return TAVREL_OK;
  if (tavrel3Config.mutex.end == nullptr) return TAVREL_OK;
  return tavrel3Config.mutex.end();
}

tavrel3_mutex* tavrel3MutexAlloc(int kind) {
  if (!tavrel3Config.coreMutex) return nullptr;
  if (!mutexInitDone.load(std::memory_order_acquire) && tavrel3MutexInit() != TAVREL_OK) {
    return nullptr;
  }
  return tavrel3Config.mutex.alloc(kind);
}

void tavrel3_mutex_free(tavrel3_mutex* m) {
  if (m != nullptr) tavrel3Config.mutex.free(m);
}
void tavrel3_mutex_enter(tavrel3_mutex* m) {
  if (m != nullptr) tavrel3Config.mutex.enter(m);
}
int tavrel3_mutex_try(tavrel3_mutex* m) {
  if (m == nullptr) return TAVREL_OK;
  return tavrel3Config.mutex.tryEnter(m);
}
void tavrel3_mutex_leave(tavrel3_mutex* m) {
  if (m != nullptr) tavrel3Config.mutex.leave(m);
}
int tavrel3_mutex_held(tavrel3_mutex* m) {
  if (m == nullptr || tavrel3Config.mutex.held == nullptr) return 1;
  return tavrel3Config.mutex.held(m);
}
int tavrel3_mutex_notheld(tavrel3_mutex* m) {
  if (m == nullptr || tavrel3Config.mutex.notHeld == nullptr) return 1;
  return tavrel3Config.mutex.notHeld(m);
}
