// Front end of the allocator: statistics, the memory alarm, lookaside pools, scratch and page
// buffers. The default methods keep an 8-byte size header in front of every C runtime block, so
// the size of any block is known without asking the runtime. Counters and free lists change only
// under the memory mutex when statistics are on; lookaside pools only under their connection's.
#include "os/mem.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "main/connection.h"
#include "main/tavrel3.h"
#include "os/global.h"
#include "os/mutex.h"

// ---- Default methods -------------------------------------------------------------------------

static int roundUp8(int n) { return (n + 7) & ~7; }

// The caller gets the address just past the header. A tavrel3Malloc(13) arrives here rounded to
// 16, takes 24 bytes from the runtime and stores 16 in the header.
static void* defaultMalloc(int n) {
  auto* block = static_cast<std::int64_t*>(std::malloc(static_cast<std::size_t>(n) + 8));
  if (block == nullptr) return nullptr;
  block[0] = n;
  return block + 1;
}
// p must not be null, because the step back to the header is made unconditionally; tavrel3Free
// filters null out beforehand.
static void defaultFree(void* p) { std::free(static_cast<std::int64_t*>(p) - 1); }
// The header moves with the block, so only its size needs rewriting. On failure the old block and
// its header stay as they were.
static void* defaultRealloc(void* p, int n) {
  auto* block = static_cast<std::int64_t*>(p) - 1;
  auto* grown = static_cast<std::int64_t*>(std::realloc(block, static_cast<std::size_t>(n) + 8));
  if (grown == nullptr) return nullptr;
  grown[0] = n;
  return grown + 1;
}
static int defaultSize(void* p) {
  if (p == nullptr) return 0;
  return static_cast<int>(static_cast<std::int64_t*>(p)[-1]);
}
static int defaultInit(void*) { return TAVREL_OK; }
static void defaultShutdown(void*) {}

namespace {
constexpr MemMethods defaultMemMethods = {
    .malloc = defaultMalloc,
    .free = defaultFree,
    .realloc = defaultRealloc,
    .size = defaultSize,
    .roundup = roundUp8,
    .init = defaultInit,
    .shutdown = defaultShutdown,
    .appData = nullptr,
};

// Valid status codes are 0 to 8; the public status functions check this range before indexing the
// two counter arrays.
constexpr int kStatusCount = 9;

// Laid over the first bytes of a free slot, so the list needs no memory of its own. Once a slot is
// handed out, its user overwrites the link.
struct BufferSlot {
  BufferSlot* next;
};

// Library-wide allocator state.
struct MemState {
  tavrel3_mutex* mutex;  // the static memory mutex; null without mutexes
  std::int64_t current[kStatusCount];
  // Highest value seen since the start or the last reset; it never falls below current.
  std::int64_t highest[kStatusCount];
  // Compared with the bytes in use plus the pending request; it has a meaning only while
  // alarmCallback is set.
  std::int64_t alarmThreshold;
  void (*alarmCallback)(void*, std::int64_t, int);
  void* alarmArg;
  int alarmBusy;             // an alarm call is running: no nested call
  BufferSlot* scratchFree;   // free slots of the configured scratch buffer
  BufferSlot* pageFree;      // free slots of the configured page buffer
};
MemState mem;
}  // namespace

const MemMethods* tavrel3DefaultMemMethods() { return &defaultMemMethods; }

// Links the slots of a caller-supplied buffer into a free list in address order.
static BufferSlot* linkSlots(void* buffer, int slotSize, int count) {
  // A slot must at least hold the link. A null result tells tavrel3MallocInit that the buffer is
  // unusable.
  if (buffer == nullptr || slotSize < static_cast<int>(sizeof(BufferSlot)) || count <= 0) {
    return nullptr;
  }
  BufferSlot* head = nullptr;
  auto* base = static_cast<char*>(buffer);
  // Built from the last slot backwards, each one pushed in front, so that slot 0 ends up as the
  // head.
  for (int i = count - 1; i >= 0; i--) {
    auto* slot = reinterpret_cast<BufferSlot*>(base + static_cast<std::size_t>(i) * slotSize);
    slot->next = head;
    head = slot;
  }
  return head;
}

// The flag is read without a lock by every allocation; it is set, with release order, only
// after the methods and the memory mutex are in place.
static bool mallocIsInit() {
  return std::atomic_ref<int>(tavrel3Config.isMallocInit).load(std::memory_order_acquire) != 0;
}

// Repeated calls are cheap and answer TAVREL_OK. If the init method fails, the flag stays 0 and
// the next allocation tries again.
int tavrel3MallocInit() {
  if (mallocIsInit()) return TAVREL_OK;
  // The first allocation may come before tavrel3_initialize (storage layers, tests); the master
  // mutex keeps two such first callers from both initialising.
  tavrel3_mutex* master = tavrel3MutexAlloc(TAVREL_MUTEX_STATIC_MASTER);
  MutexGuard guard(master);
  if (tavrel3Config.isMallocInit) return TAVREL_OK;  // made by another thread meanwhile
  if (tavrel3Config.mem.malloc == nullptr) tavrel3Config.mem = defaultMemMethods;
  // Wipes counters, free lists and the alarm, so it must come before the mutex and the lists are
  // set up. Functions that store something in mem call ensureInit first, or this would erase it.
  std::memset(&mem, 0, sizeof(mem));
  if (tavrel3Config.memStatus) mem.mutex = tavrel3MutexAlloc(TAVREL_MUTEX_STATIC_MEM);
  GlobalConfig& g = tavrel3Config;
  // Rounded down to a multiple of 8 so that every slot keeps the buffer's alignment: 1020 becomes
  // 1016.
  g.scratchSlotSize &= ~7;
  mem.scratchFree = linkSlots(g.scratch, g.scratchSlotSize, g.scratchSlotCount);
  // Forgetting an unusable buffer makes inBuffer answer false for every pointer, so frees go to
  // the heap.
  if (mem.scratchFree == nullptr) g.scratch = nullptr;
  g.pageSlotSize &= ~7;
  mem.pageFree = linkSlots(g.page, g.pageSlotSize, g.pageSlotCount);
  if (mem.pageFree == nullptr) g.page = nullptr;
  int rc = g.mem.init(g.mem.appData);
  if (rc == TAVREL_OK) {
    std::atomic_ref<int>(g.isMallocInit).store(1, std::memory_order_release);
  }
  return rc;
}

// The configured methods stay in place, so a later tavrel3MallocInit uses them again. Counters,
// free lists and the alarm are lost.
void tavrel3MallocEnd() {
  if (tavrel3Config.mem.shutdown != nullptr) {
    tavrel3Config.mem.shutdown(tavrel3Config.mem.appData);
  }
  std::memset(&mem, 0, sizeof(mem));
  tavrel3Config.isMallocInit = 0;
}

static void ensureInit() {
  if (!mallocIsInit()) (void)tavrel3MallocInit();  // failure: methods stay default
}

// ---- Statistics ------------------------------------------------------------------------------

// REQUIRES: the memory mutex is held (when statistics are on).
static void statusAdd(int op, int delta) {
  // delta may be negative when memory or a slot is given back; the high-water mark then stays
  // where it is.
  mem.current[op] += delta;
  if (mem.current[op] > mem.highest[op]) mem.highest[op] = mem.current[op];
}

// For values that are replaced rather than summed, such as the size of the latest request; highest
// then holds the largest one seen.
static void statusSet(int op, int value) {
  mem.current[op] = value;
  if (value > mem.highest[op]) mem.highest[op] = value;
}

void tavrel3StatusAdd(int op, int delta) {
  if (op < 0 || op >= kStatusCount) return;
  ensureInit();
  MutexGuard guard(mem.mutex);
  statusAdd(op, delta);
}

void tavrel3StatusSet(int op, int value) {
  if (op < 0 || op >= kStatusCount) return;
  ensureInit();
  MutexGuard guard(mem.mutex);
  statusSet(op, value);
}

int tavrel3_status(int op, int* current, int* highest, int reset) {
  if (op < 0 || op >= kStatusCount) return TAVREL_MISUSE;
  ensureInit();
  MutexGuard guard(mem.mutex);
  *current = static_cast<int>(mem.current[op]);
  *highest = static_cast<int>(mem.highest[op]);
  // Done after both values are read out, so the caller still sees the old mark. It drops to the
  // current value, not to zero.
  if (reset) mem.highest[op] = mem.current[op];
  return TAVREL_OK;
}

std::int64_t tavrel3_memory_used() {
  ensureInit();
  MutexGuard guard(mem.mutex);
  return mem.current[TAVREL_STATUS_MEMORY_USED];
}

std::int64_t tavrel3_memory_highwater(int reset) {
  ensureInit();
  MutexGuard guard(mem.mutex);
  std::int64_t h = mem.highest[TAVREL_STATUS_MEMORY_USED];
  if (reset) mem.highest[TAVREL_STATUS_MEMORY_USED] = mem.current[TAVREL_STATUS_MEMORY_USED];
  return h;
}

// ---- Alarm -----------------------------------------------------------------------------------

int tavrel3_memory_alarm(void (*callback)(void*, std::int64_t, int), void* arg,
                         std::int64_t threshold) {
  ensureInit();
  MutexGuard guard(mem.mutex);
  mem.alarmCallback = callback;
  mem.alarmArg = arg;
  mem.alarmThreshold = threshold;
  return TAVREL_OK;
}

static void softHeapLimitAlarm(void*, std::int64_t, int) {}

// Shares the single alarm slot with tavrel3_memory_alarm, so each call replaces the callback set
// there; zero or less removes it. The answer is the number of bytes in use now, not an earlier
// limit.
std::int64_t tavrel3_soft_heap_limit(int n) {
  if (n <= 0) {
    (void)tavrel3_memory_alarm(nullptr, nullptr, 0);
  } else {
    (void)tavrel3_memory_alarm(softHeapLimitAlarm, nullptr, n);
  }
  return tavrel3_memory_used();
}

int tavrel3_release_memory(int) { return 0; }

// Calls the alarm with the memory mutex released. REQUIRES: the memory mutex is held.
static void memoryAlarm(int request) {
  // The busy flag stops the callback's own allocations from raising the alarm again. It also
  // silences other threads' alarms while the call runs.
  if (mem.alarmCallback == nullptr || mem.alarmBusy) return;
  // Callback, argument and usage are copied while the mutex is still held, since another thread
  // may change them once it is released.
  auto callback = mem.alarmCallback;
  void* arg = mem.alarmArg;
  std::int64_t used = mem.current[TAVREL_STATUS_MEMORY_USED];
  mem.alarmBusy = 1;
  // The callback may allocate or free, and both take this mutex. Callers must expect the counters
  // to have changed when memoryAlarm returns.
  tavrel3_mutex_leave(mem.mutex);
  callback(arg, used, request);
  tavrel3_mutex_enter(mem.mutex);
  mem.alarmBusy = 0;
}

// ---- Heap ------------------------------------------------------------------------------------

// REQUIRES: statistics on and the memory mutex held; 0 < n <= TAVREL_MAX_ALLOCATION.
static void* mallocWithAlarm(int n) {
  const MemMethods& m = tavrel3Config.mem;
  // Records the size as asked, before rounding: a request for 13 bytes counts as 13 here but as 16
  // in the memory used.
  statusSet(TAVREL_STATUS_MALLOC_SIZE, n);
  int size = m.roundup(n);
  // The alarm fires before the limit is reached, not after: with 990 bytes used, a threshold of
  // 1000 and a size of 16, 1006 >= 1000 calls it. The allocation is tried whatever the callback
  // did.
  if (mem.alarmCallback != nullptr &&
      mem.current[TAVREL_STATUS_MEMORY_USED] + size >= mem.alarmThreshold) {
    memoryAlarm(n);
  }
  void* p = m.malloc(size);
  if (p == nullptr && mem.alarmCallback != nullptr) {
    // A real failure gives the callback one chance to release memory, followed by a single retry.
    memoryAlarm(n);
    p = m.malloc(size);
  }
  // Counts what the size method reports, the same measure tavrel3Free subtracts, so the total
  // returns to where it was.
  if (p != nullptr) statusAdd(TAVREL_STATUS_MEMORY_USED, m.size(p));
  return p;
}

void* tavrel3Malloc(int n) {
  // A request for zero bytes answers null, just like a failure, so callers with a possibly empty
  // size must allow for it.
  if (n <= 0 || n > TAVREL_MAX_ALLOCATION) return nullptr;
  ensureInit();
  if (tavrel3Config.memStatus) {
    MutexGuard guard(mem.mutex);
    return mallocWithAlarm(n);
  }
  return tavrel3Config.mem.malloc(tavrel3Config.mem.roundup(n));
}

void* tavrel3MallocZero(int n) {
  void* p = tavrel3Malloc(n);
  if (p != nullptr) std::memset(p, 0, static_cast<std::size_t>(n));
  return p;
}

int tavrel3MallocSize(void* p) {
  if (p == nullptr) return 0;
  return tavrel3Config.mem.size(p);
}

void tavrel3Free(void* p) {
  if (p == nullptr) return;
  if (tavrel3Config.memStatus) {
    MutexGuard guard(mem.mutex);
    // The size has to be read before the block is freed.
    statusAdd(TAVREL_STATUS_MEMORY_USED, -tavrel3Config.mem.size(p));
    tavrel3Config.mem.free(p);
  } else {
    tavrel3Config.mem.free(p);
  }
}

// A null p makes this an allocation, and an n of zero or less makes it a free that answers null.
// Otherwise the block is resized through the configured methods and the memory count moves by the
// difference in size.
void* tavrel3Realloc(void* p, int n) {
  if (p == nullptr) return tavrel3Malloc(n);
  if (n <= 0 || n > TAVREL_MAX_ALLOCATION) {
    tavrel3Free(p);
    return nullptr;
  }
  const MemMethods& m = tavrel3Config.mem;
  int oldSize = m.size(p);
  int newSize = m.roundup(n);
  if (!tavrel3Config.memStatus) {
    // Blocks are allocated at rounded sizes, so small changes need no work: with the default
    // rounding, 13 and 16 bytes both live in a 16-byte block.
    if (oldSize == newSize) return p;
    return m.realloc(p, newSize);
  }
  MutexGuard guard(mem.mutex);
  statusSet(TAVREL_STATUS_MALLOC_SIZE, n);
  if (oldSize == newSize) return p;
  // Only the net growth counts: going from 16 to 32 bytes adds 16 to the usage that is compared
  // with the threshold.
  if (mem.alarmCallback != nullptr &&
      mem.current[TAVREL_STATUS_MEMORY_USED] - oldSize + newSize >= mem.alarmThreshold) {
    memoryAlarm(n);
  }
  void* grown = m.realloc(p, newSize);
  if (grown == nullptr && mem.alarmCallback != nullptr) {
    memoryAlarm(n);
    grown = m.realloc(p, newSize);
  }
  if (grown != nullptr) {
    statusAdd(TAVREL_STATUS_MEMORY_USED, m.size(grown) - oldSize);
  }
  return grown;
}

// ---- Scratch and page buffers ----------------------------------------------------------------

static bool inBuffer(const void* p, const void* buffer, int slotSize, int count) {
  auto* b = static_cast<const char*>(buffer);
  auto* q = static_cast<const char*>(p);
  // The end is exclusive: the address just past the last slot belongs to someone else.
  return buffer != nullptr && q >= b && q < b + static_cast<std::size_t>(slotSize) * count;
}

// Takes a slot from a configured buffer, else a heap block counted as overflow.
static void* bufferMalloc(int n, BufferSlot** freeList, int slotSize, int usedOp,
                          int overflowOp, int sizeOp, tavrel3_mutex* listMutex) {
  if (n <= 0 || n > TAVREL_MAX_ALLOCATION) return nullptr;
  ensureInit();
  {
    // The list mutex is taken before the memory mutex, here and in bufferFree; keeping one order
    // prevents a deadlock between the two. The scratch functions pass a null list mutex.
    MutexGuard guard(listMutex);
    MutexGuard stats(mem.mutex);
    statusSet(sizeOp, n);
    if (n <= slotSize && *freeList != nullptr) {
      BufferSlot* slot = *freeList;
      *freeList = slot->next;
      statusAdd(usedOp, 1);
      return slot;
    }
  }
  // Outside the block above on purpose, since tavrel3Malloc takes the memory mutex itself.
  void* p = tavrel3Malloc(n);
  if (p != nullptr) {
    MutexGuard stats(mem.mutex);
    statusAdd(overflowOp, tavrel3MallocSize(p));
  }
  return p;
}

static void bufferFree(void* p, void* buffer, BufferSlot** freeList, int slotSize, int count,
                       int usedOp, int overflowOp, tavrel3_mutex* listMutex) {
  if (p == nullptr) return;
  // The address alone decides where p goes back to, so callers need not remember whether they got
  // a slot or a heap block.
  if (inBuffer(p, buffer, slotSize, count)) {
    MutexGuard guard(listMutex);
    MutexGuard stats(mem.mutex);
    auto* slot = static_cast<BufferSlot*>(p);
    slot->next = *freeList;
    *freeList = slot;
    statusAdd(usedOp, -1);
    return;
  }
  {
    // Measured before the free, and in a scope of its own because tavrel3Free takes the same mutex
    // again.
    MutexGuard stats(mem.mutex);
    statusAdd(overflowOp, -tavrel3MallocSize(p));
  }
  tavrel3Free(p);
}

void* tavrel3ScratchMalloc(int n) {
  const GlobalConfig& g = tavrel3Config;
  // Without a buffer the slot size is passed as 0, which no valid request fits, so the heap is
  // used.
  return bufferMalloc(n, &mem.scratchFree, g.scratch ? g.scratchSlotSize : 0,
                      TAVREL_STATUS_SCRATCH_USED, TAVREL_STATUS_SCRATCH_OVERFLOW,
                      TAVREL_STATUS_SCRATCH_SIZE, nullptr);
}

void tavrel3ScratchFree(void* p) {
  const GlobalConfig& g = tavrel3Config;
  bufferFree(p, g.scratch, &mem.scratchFree, g.scratchSlotSize, g.scratchSlotCount,
             TAVREL_STATUS_SCRATCH_USED, TAVREL_STATUS_SCRATCH_OVERFLOW, nullptr);
}

void* tavrel3PageMalloc(int n) {
  const GlobalConfig& g = tavrel3Config;
  return bufferMalloc(n, &mem.pageFree, g.page ? g.pageSlotSize : 0,
                      TAVREL_STATUS_PAGECACHE_USED, TAVREL_STATUS_PAGECACHE_OVERFLOW,
                      TAVREL_STATUS_PAGECACHE_SIZE, tavrel3MutexAlloc(TAVREL_MUTEX_STATIC_LRU));
}

void tavrel3PageFree(void* p) {
  const GlobalConfig& g = tavrel3Config;
  bufferFree(p, g.page, &mem.pageFree, g.pageSlotSize, g.pageSlotCount,
             TAVREL_STATUS_PAGECACHE_USED, TAVREL_STATUS_PAGECACHE_OVERFLOW,
             tavrel3MutexAlloc(TAVREL_MUTEX_STATIC_LRU));
}

// ---- Benign failures -------------------------------------------------------------------------

void tavrel3BeginBenignMalloc() {
  if (tavrel3Config.benignBegin != nullptr) tavrel3Config.benignBegin();
}
void tavrel3EndBenignMalloc() {
  if (tavrel3Config.benignEnd != nullptr) tavrel3Config.benignEnd();
}

// ---- Lookaside and connection-aware allocation -----------------------------------------------

static bool isLookaside(const Connection* c, const void* p) {
  // The pool is one contiguous range, so comparing addresses tells its slots from heap blocks.
  // Without a pool, nothing belongs to it.
  if (c == nullptr || c->lookaside.start == nullptr) return false;
  auto* q = static_cast<const char*>(p);
  return q >= static_cast<const char*>(c->lookaside.start) &&
         q < static_cast<const char*>(c->lookaside.end);
}

// Replaces the connection's lookaside pool. A null buffer asks for one from the heap, which the
// pool then owns. Failing to get it is no error: the pool stays off and allocations use the heap.
int setupLookaside(Connection* c, void* buffer, int slotSize, int count) {
  Lookaside& la = c->lookaside;
  // Slots still handed out point into the old buffer, so it cannot be replaced yet.
  if (la.inUse > 0) return TAVREL_BUSY;
  if (la.mallocedBuffer) tavrel3Free(la.start);
  // Also clears the free list and the high-water mark, so each early return below leaves a
  // disabled pool.
  la = Lookaside{};
  if (slotSize < 5 || count <= 0) return TAVREL_OK;  // pool disabled
  // Slots start at multiples of 8 so that any record may live in one. A library buffer rounds
  // the stride up and still serves only requests of the asked size; a caller's buffer rounds
  // the size down, and a slot too small for the free-list link disables the pool.
  int stride;
  if (buffer == nullptr) {
    // The default of 500 slots of 100 bytes gets a stride of 104 and a buffer of 52000 bytes,
    // while slotSize stays 100. A caller's buffer with 100-byte slots would use 96 for both.
    stride = roundUp8(slotSize);
    std::int64_t bytes = static_cast<std::int64_t>(stride) * count;
    if (bytes > TAVREL_MAX_ALLOCATION) return TAVREL_OK;  // no buffer: pool stays disabled
    tavrel3BeginBenignMalloc();
    buffer = tavrel3Malloc(static_cast<int>(bytes));
    tavrel3EndBenignMalloc();
    if (buffer == nullptr) return TAVREL_OK;
    la.mallocedBuffer = 1;
  } else {
    slotSize &= ~7;
    if (slotSize < static_cast<int>(sizeof(LookasideSlot))) return TAVREL_OK;
    stride = slotSize;
  }
  la.slotSize = slotSize;
  la.start = buffer;
  auto* base = static_cast<char*>(buffer);
  for (int i = count - 1; i >= 0; i--) {  // address order: the lowest slot is handed out first
    auto* slot = reinterpret_cast<LookasideSlot*>(base + static_cast<std::size_t>(i) * stride);
    slot->next = la.freeList;
    la.freeList = slot;
  }
  la.end = base + static_cast<std::size_t>(stride) * count;
  la.enabled = 1;
  return TAVREL_OK;
}

// Does not look at inUse: every slot must have been given back, because the buffer goes away and
// tavrel3DbFree would no longer recognise its slots.
void tavrel3LookasideEnd(Connection* c) {
  if (c->lookaside.mallocedBuffer) tavrel3Free(c->lookaside.start);
  c->lookaside = Lookaside{};
}

void* tavrel3DbMallocRaw(Connection* c, int n) {
  if (c != nullptr) {
    // The failure flag is sticky: once set, every allocation for this connection answers null
    // until it is cleared, so a run of calls can be checked once at the end.
    if (c->allocFailed) return nullptr;
    Lookaside& la = c->lookaside;
    // Larger requests and an empty pool fall through to the heap. The slot's contents are not
    // cleared.
    if (la.enabled && n > 0 && n <= la.slotSize && la.freeList != nullptr) {
      LookasideSlot* slot = la.freeList;
      la.freeList = slot->next;
      if (++la.inUse > la.highwater) la.highwater = la.inUse;
      return slot;
    }
  }
  void* p = tavrel3Malloc(n);
  // This includes requests of zero or fewer bytes, as tavrel3Malloc refuses them; callers must not
  // pass an empty size.
  if (p == nullptr && c != nullptr) c->allocFailed = 1;
  return p;
}

void* tavrel3DbMallocZero(Connection* c, int n) {
  void* p = tavrel3DbMallocRaw(c, n);
  if (p != nullptr) std::memset(p, 0, static_cast<std::size_t>(n));
  return p;
}

// c must be the connection the block was allocated with; with another one, a pool slot would not
// be recognised and would be passed to the heap.
void tavrel3DbFree(Connection* c, void* p) {
  if (p == nullptr) return;
  if (isLookaside(c, p)) {
    auto* slot = static_cast<LookasideSlot*>(p);
    slot->next = c->lookaside.freeList;
    c->lookaside.freeList = slot;
    c->lookaside.inUse--;
    return;
  }
  tavrel3Free(p);
}

int tavrel3DbMallocSize(Connection* c, void* p) {
  if (p == nullptr) return 0;
  // Answers the usable size, not the stride, so a slot from a 104-byte stride still reports 100.
  if (isLookaside(c, p)) return c->lookaside.slotSize;
  return tavrel3MallocSize(p);
}

void* tavrel3DbRealloc(Connection* c, void* p, int n) {
  if (c != nullptr && c->allocFailed) return nullptr;
  if (p == nullptr) return tavrel3DbMallocRaw(c, n);
  if (isLookaside(c, p)) {
    // Every slot already has the full slot size, so growing within it or shrinking needs no move.
    if (n > 0 && n <= c->lookaside.slotSize) return p;
    void* moved = tavrel3DbMallocRaw(c, n);
    if (moved != nullptr) {
      // The length in use is unknown, so the whole slot is copied. It fits, because a move happens
      // only for n above the slot size: growing to 150 copies 100 bytes.
      std::memcpy(moved, p, static_cast<std::size_t>(c->lookaside.slotSize));
      tavrel3DbFree(c, p);
    }
    return moved;
  }
  void* grown = tavrel3Realloc(p, n);
  // n <= 0 frees p on purpose and is no failure.
  if (grown == nullptr && n > 0 && c != nullptr) c->allocFailed = 1;
  return grown;
}

void* tavrel3DbReallocOrFree(Connection* c, void* p, int n) {
  void* grown = tavrel3DbRealloc(c, p, n);
  if (grown == nullptr) tavrel3DbFree(c, p);
  return grown;
}

// Copies exactly n bytes without looking for a terminator, so text must have n readable bytes. The
// result is always terminated; a null text or negative n answers null without marking the
// connection as failed.
char* tavrel3DbStrNDup(Connection* c, const char* text, int n) {
  if (text == nullptr || n < 0) return nullptr;
  auto* copy = static_cast<char*>(tavrel3DbMallocRaw(c, n + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, static_cast<std::size_t>(n));
  copy[n] = 0;
  return copy;
}

char* tavrel3DbStrDup(Connection* c, const char* text) {
  if (text == nullptr) return nullptr;
  // Bounds the scan by the connection's length limit, or by the global one without a connection. A
  // longer text is cut at the limit rather than refused.
  std::size_t cap = c != nullptr ? static_cast<std::size_t>(c->limits[TAVREL_LIMIT_LENGTH])
                                 : static_cast<std::size_t>(tavrel3Config.maxStrlen);
  std::size_t n = strnlen(text, cap);
  return tavrel3DbStrNDup(c, text, static_cast<int>(n));
}

int tavrel3_db_status(Connection* c, int op, int* current, int* highest, int reset) {
  if (c == nullptr) return TAVREL_MISUSE;
  if (op != TAVREL_DBSTATUS_LOOKASIDE_USED) return TAVREL_ERROR;
  *current = c->lookaside.inUse;
  *highest = c->lookaside.highwater;
  // The mark restarts from the slots in use now, after the old value has been given to the caller.
  if (reset) c->lookaside.highwater = c->lookaside.inUse;
  return TAVREL_OK;
}
