// The allocator front end: every engine allocation goes through these routines and is freed by
// its matching one. A failed allocation returns null; nothing here aborts. With memory
// statistics on (the default) the counters, the alarm and the buffer free lists change only
// under the static memory mutex. Usable before tavrel3_initialize: the first call installs the
// default methods.
#pragma once

#include <cstdint>
#include <type_traits>

struct Connection;

// Memory method table; slot order is part of the interface.
struct MemMethods {
  void* (*malloc)(int n);              // n > 0, already rounded up
  void (*free)(void* p);               // p not null
  void* (*realloc)(void* p, int n);    // p not null, n > 0 and rounded up
  int (*size)(void* p);                // usable size; 0 for null
  int (*roundup)(int n);
  int (*init)(void* appData);
  void (*shutdown)(void* appData);
  void* appData;
};
static_assert(std::is_trivial_v<MemMethods>);

// The default methods: C runtime blocks with an 8-byte size header.
const MemMethods* tavrel3DefaultMemMethods();

// Installs the default methods when none are configured, runs their init, creates the memory
// mutex and links the scratch and page buffers' free lists. Idempotent.
int tavrel3MallocInit();
// Zeroes the statistics and forgets the allocator state; blocks still live stay valid only
// for the methods that made them.
void tavrel3MallocEnd();

// The largest request; anything above it (or n <= 0) yields no block and changes no counter.
constexpr int TAVREL_MAX_ALLOCATION = 0x7ffffeff;

void* tavrel3Malloc(int n);
void* tavrel3MallocZero(int n);
void* tavrel3Realloc(void* p, int n);  // frees p and gives null for n out of range
void tavrel3Free(void* p);             // null is allowed
int tavrel3MallocSize(void* p);

// Public forms; the library entry layer defines the ones that initialise the library first.
void* tavrel3_malloc(int n);
void* tavrel3_realloc(void* p, int n);
void tavrel3_free(void* p);

// Per-connection pool of small blocks, used only under the connection's mutex.
struct LookasideSlot {
  LookasideSlot* next;
};
struct Lookaside {
  int slotSize;            // largest request a slot serves; 0: no pool. Slots lie at
                           // multiples of 8 bytes (slotSize rounded up) from start
  int enabled;             // 0: every request goes to the heap
  int mallocedBuffer;      // 1: start was allocated by the library and is freed with the pool
  int inUse;               // slots handed out
  int highwater;           // most slots handed out at once
  LookasideSlot* freeList; // free slots, first free at the front
  void* start;             // the buffer [start, end); both null without a pool
  void* end;
};
static_assert(std::is_trivial_v<Lookaside>);

// Gives the connection a lookaside pool of count slots of slotSize bytes in buffer (null: the
// library allocates one, with slots 8-aligned). A caller's buffer holds slots of slotSize
// rounded down to a multiple of 8. TAVREL_BUSY, keeping the old pool, while any slot is in use.
// A slot size below 5 (below 8 after rounding down) or a count of 0 or less disables the pool.
int setupLookaside(Connection* c, void* buffer, int slotSize, int count);
// Frees a library-allocated lookaside buffer (at close).
void tavrel3LookasideEnd(Connection* c);

// Connection-aware allocation (lookaside first; a failure sets the connection's
// allocation-failed flag). A null connection allocates from the heap.
void* tavrel3DbMallocRaw(Connection* c, int n);
void* tavrel3DbMallocZero(Connection* c, int n);
void* tavrel3DbRealloc(Connection* c, void* p, int n);
void* tavrel3DbReallocOrFree(Connection* c, void* p, int n);  // frees p when growing fails
void tavrel3DbFree(Connection* c, void* p);
int tavrel3DbMallocSize(Connection* c, void* p);
char* tavrel3DbStrDup(Connection* c, const char* text);
char* tavrel3DbStrNDup(Connection* c, const char* text, int n);

// Page-sized and scratch buffers: served from the configured buffer when a slot fits and is
// free, from the heap otherwise.
void* tavrel3PageMalloc(int n);
void tavrel3PageFree(void* p);
void* tavrel3ScratchMalloc(int n);
void tavrel3ScratchFree(void* p);

// Marks allocation failures between the two calls as harmless (calls the configured hooks).
void tavrel3BeginBenignMalloc();
void tavrel3EndBenignMalloc();

// Status counters (tavrel3_status).
constexpr int TAVREL_STATUS_MEMORY_USED = 0;
constexpr int TAVREL_STATUS_PAGECACHE_USED = 1;
constexpr int TAVREL_STATUS_PAGECACHE_OVERFLOW = 2;
constexpr int TAVREL_STATUS_SCRATCH_USED = 3;
constexpr int TAVREL_STATUS_SCRATCH_OVERFLOW = 4;
constexpr int TAVREL_STATUS_MALLOC_SIZE = 5;
constexpr int TAVREL_STATUS_PARSER_STACK = 6;
constexpr int TAVREL_STATUS_PAGECACHE_SIZE = 7;
constexpr int TAVREL_STATUS_SCRATCH_SIZE = 8;
constexpr int TAVREL_DBSTATUS_LOOKASIDE_USED = 0;

int tavrel3_status(int op, int* current, int* highest, int reset);
int tavrel3_db_status(Connection* c, int op, int* current, int* highest, int reset);
// Updates of the counters by the layers that own them (the parser stack depth, the page cache);
// each takes the memory mutex. Set records a size: the current value, and the highest if larger.
void tavrel3StatusAdd(int op, int delta);
void tavrel3StatusSet(int op, int value);
std::int64_t tavrel3_memory_used();
std::int64_t tavrel3_memory_highwater(int reset);

// The alarm: callback(arg, memory in use, requested size) when memory in use reaches threshold.
int tavrel3_memory_alarm(void (*callback)(void* arg, std::int64_t used, int request), void* arg,
                         std::int64_t threshold);
// n <= 0 removes the alarm; otherwise an alarm with threshold n that does nothing. Returns the
// memory in use.
std::int64_t tavrel3_soft_heap_limit(int n);
int tavrel3_release_memory(int n);  // always 0: nothing to release
