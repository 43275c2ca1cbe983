// The mutex layer: one interface for every lock between threads. The library-wide configuration
// holds the method table; the default is built on recursive POSIX mutexes. Kinds 0 and 1 are
// allocated per use; kinds 2-7 are static mutexes that exist once per process. Every front-end
// call accepts a missing mutex (null) and then does nothing, so single-thread builds pay nothing.
#pragma once

struct tavrel3_mutex;  // opaque: the methods' own record

// Mutex kinds.
constexpr int TAVREL_MUTEX_FAST = 0;
constexpr int TAVREL_MUTEX_RECURSIVE = 1;
constexpr int TAVREL_MUTEX_STATIC_MASTER = 2;  // initialisation, extensions, shared-file list
constexpr int TAVREL_MUTEX_STATIC_MEM = 3;     // the allocator and its statistics
constexpr int TAVREL_MUTEX_STATIC_OPEN = 4;    // held for the whole open of a sharable file
constexpr int TAVREL_MUTEX_STATIC_PRNG = 5;    // the random-number generator
constexpr int TAVREL_MUTEX_STATIC_LRU = 6;     // the page cache
constexpr int TAVREL_MUTEX_STATIC_LRU2 = 7;    // not used by the library itself
constexpr int TAVREL_MUTEX_KIND_COUNT = 8;

// Mutex method table; slot order is part of the interface. held and notHeld may be null.
struct MutexMethods {
  int (*init)();
  int (*end)();
  tavrel3_mutex* (*alloc)(int kind);  // null for an unknown kind or when memory ran out
  void (*free)(tavrel3_mutex* m);     // only for kinds 0 and 1
  void (*enter)(tavrel3_mutex* m);
  int (*tryEnter)(tavrel3_mutex* m);  // TAVREL_OK when entered, TAVREL_BUSY otherwise
  void (*leave)(tavrel3_mutex* m);
  int (*held)(tavrel3_mutex* m);
  int (*notHeld)(tavrel3_mutex* m);
};

// The default methods (recursive POSIX mutexes).
const MutexMethods* tavrel3DefaultMutex();

// Installs the default methods when none are configured and the core-mutex switch is on, then
// runs the methods' init. Idempotent; safe to call before the library is initialised.
int tavrel3MutexInit();
int tavrel3MutexEnd();

// Allocates a mutex of the kind; null when the core-mutex switch is off (no mutexes at all).
// Static kinds return the same mutex every time. Does not initialise the library (the public
// tavrel3_mutex_alloc does).
tavrel3_mutex* tavrel3MutexAlloc(int kind);

void tavrel3_mutex_free(tavrel3_mutex* m);
void tavrel3_mutex_enter(tavrel3_mutex* m);
int tavrel3_mutex_try(tavrel3_mutex* m);  // TAVREL_OK for a null mutex
void tavrel3_mutex_leave(tavrel3_mutex* m);
// Debug answers; 1 when the methods cannot tell (or for a null mutex).
int tavrel3_mutex_held(tavrel3_mutex* m);
int tavrel3_mutex_notheld(tavrel3_mutex* m);

// Holds a mutex for a scope; a null mutex is allowed. Leaving cannot fail.
class MutexGuard {
 public:
  explicit MutexGuard(tavrel3_mutex* m) : m_(m) { tavrel3_mutex_enter(m_); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard() { tavrel3_mutex_leave(m_); }

 private:
  tavrel3_mutex* m_;
};
