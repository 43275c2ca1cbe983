/*
 * Exercises the library's global configuration: threading mode, memory, mutex and page cache
 * methods, scratch and page buffers, lookaside defaults and statistics. A test calls
 * tavrel3_config while the library is down, starts it directly or through another call, then looks
 * at the result in tavrel3Config, a connection's fields or the status counters. These settings
 * belong to the whole process, so the fixture undoes them after each test. Some tests install
 * wrappers that count or fail calls and pass the rest to the default methods; the wrappers keep
 * their state in file-level variables, which a test must reset before it relies on them.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "main/connection.h"
#include "main/tavrel3.h"
#include "os/global.h"
#include "os/mem.h"
#include "os/mutex.h"
#include "pager/pcache.h"

// Each test starts from an uninitialised library and leaves it so: configuration is refused
// once the library (or its allocator) is running.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(TAVREL_OK, tavrel3_shutdown()); }
  // Shutdown has to come first, since the resets below would be refused by a running library. The
  // lookaside figures 100 and 500 are the ones the connection tests expect of a fresh connection.
  void TearDown() override {
    tavrel3_shutdown();
    tavrel3_config(TAVREL_CONFIG_SERIALIZED);
    tavrel3_config(TAVREL_CONFIG_MALLOC, nullptr);
    tavrel3_config(TAVREL_CONFIG_MUTEX, nullptr);
    tavrel3_config(TAVREL_CONFIG_SCRATCH, nullptr, 0, 0);
    tavrel3_config(TAVREL_CONFIG_PAGECACHE, nullptr, 0, 0);
    tavrel3_config(TAVREL_CONFIG_MEMSTATUS, 1);
    tavrel3_config(TAVREL_CONFIG_LOOKASIDE, 100, 500);
  }
};

TEST_F(ConfigTest, ConfigurationIsRefusedOnceInitialisedAndAllowedAfterShutdown) {
  EXPECT_EQ(TAVREL_OK, tavrel3_initialize());
  EXPECT_EQ(TAVREL_OK, tavrel3_initialize());  // idempotent
  EXPECT_EQ(TAVREL_MISUSE, tavrel3_config(TAVREL_CONFIG_SERIALIZED));
  EXPECT_EQ(TAVREL_OK, tavrel3_shutdown());
  EXPECT_EQ(TAVREL_OK, tavrel3_config(TAVREL_CONFIG_SERIALIZED));
}

TEST_F(ConfigTest, UnknownVerbsAreErrors) {
  // The library is down here, so ERROR speaks of the verb itself; a running library would answer
  // MISUSE.
  for (int verb : {0, 8, 12, 16, 99, -1}) {
    SCOPED_TRACE(verb);
    EXPECT_EQ(TAVREL_ERROR, tavrel3_config(verb));
  }
}

TEST_F(ConfigTest, ThreadingModesSetTheTwoSwitches) {
  struct Case {
    int verb, coreMutex, fullMutex;
  };
  // Each verb must write both switches. MULTITHREAD, for instance, runs with both at 0 after
  // SINGLETHREAD, so it has to turn coreMutex on again.
  const Case cases[] = {{TAVREL_CONFIG_SINGLETHREAD, 0, 0},
                        {TAVREL_CONFIG_MULTITHREAD, 1, 0},
                        {TAVREL_CONFIG_SERIALIZED, 1, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.verb);
    ASSERT_EQ(TAVREL_OK, tavrel3_config(k.verb));
    EXPECT_EQ(k.coreMutex, tavrel3Config.coreMutex);
    EXPECT_EQ(k.fullMutex, tavrel3Config.fullMutex);
  }
}

TEST_F(ConfigTest, SingleThreadMeansNoMutexesAndMultiThreadNoConnectionMutex) {
  ASSERT_EQ(TAVREL_OK, tavrel3_config(TAVREL_CONFIG_SINGLETHREAD));
  EXPECT_EQ(nullptr, tavrel3MutexAlloc(TAVREL_MUTEX_RECURSIVE));
  Connection* c = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3_open_v2(":memory:", &c, TAVREL_OPEN_READWRITE | TAVREL_OPEN_FULLMUTEX,
                                       nullptr));
  EXPECT_EQ(nullptr, c->mutex);  // no core mutexes: FULLMUTEX cannot help
  tavrel3_close(c);
  // The mode can change only while the library is down, so the first half has to end with a
  // shutdown.
  tavrel3_shutdown();

  ASSERT_EQ(TAVREL_OK, tavrel3_config(TAVREL_CONFIG_MULTITHREAD));
  ASSERT_EQ(TAVREL_OK, tavrel3_open_v2(":memory:", &c, TAVREL_OPEN_READWRITE, nullptr));
  EXPECT_EQ(nullptr, c->mutex);
  tavrel3_close(c);
  // Core mutexes exist in this mode, so the flag can give this one connection the mutex that the
  // mode itself does not.
  ASSERT_EQ(TAVREL_OK, tavrel3_open_v2(":memory:", &c, TAVREL_OPEN_READWRITE | TAVREL_OPEN_FULLMUTEX,
                                       nullptr));
  EXPECT_NE(nullptr, c->mutex);
  tavrel3_close(c);
}

namespace {
int customMallocs = 0;
int customFrees = 0;
// The method table holds plain function pointers with no argument for test state, so the counts
// live in file-level variables.
void* countingMalloc(int n) {
  customMallocs++;
  return tavrel3DefaultMemMethods()->malloc(n);
}
void countingFree(void* p) {
  customFrees++;
  tavrel3DefaultMemMethods()->free(p);
}
}  // namespace

TEST_F(ConfigTest, InstalledMemoryMethodsServeEveryAllocation) {
  // Starting from a copy of the defaults keeps the methods that are not replaced valid.
  MemMethods m = *tavrel3DefaultMemMethods();
  m.malloc = countingMalloc;
  m.free = countingFree;
  ASSERT_EQ(TAVREL_OK, tavrel3_config(TAVREL_CONFIG_MALLOC, &m));
  MemMethods back;
  ASSERT_EQ(TAVREL_OK, tavrel3_config(TAVREL_CONFIG_GETMALLOC, &back));
  EXPECT_EQ(countingMalloc, back.malloc);
  // Zeroed after the configuration calls, so that only the malloc and free below are counted. The
  // checks ask for at least one call, which leaves room for allocations the library makes for
  // itself.
  customMallocs = customFrees = 0;
  void* p = tavrel3_malloc(40);
  ASSERT_NE(nullptr, p);
  tavrel3_free(p);
  EXPECT_GE(customMallocs, 1);
  EXPECT_GE(customFrees, 1);
}

TEST_F(ConfigTest, GetMallocInstallsTheDefaultWhenNoneIsSet) {
  ASSERT_EQ(TAVREL_OK, tavrel3_config(TAVREL_CONFIG_MALLOC, nullptr));
  MemMethods back;
  ASSERT_EQ(TAVREL_OK, tavrel3_config(TAVREL_CONFIG_GETMALLOC, &back));
  EXPECT_EQ(tavrel3DefaultMemMethods()->malloc, back.malloc);
  // Sizes round up to a multiple of 8, so 9 becomes 16.
  EXPECT_EQ(16, back.roundup(9));
}

TEST_F(ConfigTest, MutexMethodsCanBeReadBackAfterInitialisation) {
  // Starting the library makes it settle on its mutex methods, and the choice outlives the
  // shutdown. The shutdown is still needed, because a running library refuses the query as well.
  ASSERT_EQ(TAVREL_OK, tavrel3_initialize());
  tavrel3_shutdown();
  MutexMethods m;
  ASSERT_EQ(TAVREL_OK, tavrel3_config(TAVREL_CONFIG_GETMUTEX, &m));
  EXPECT_EQ(tavrel3DefaultMutex()->alloc, m.alloc);
  EXPECT_EQ(nullptr, m.held);
}

TEST_F(ConfigTest, ScratchBufferServesFittingRequestsAndCountsOverflow) {
  // Static because TearDown, which runs after the test body has returned, is what shuts the
  // library down and takes the buffer away from it. The 64-bit elements keep the slots 8-aligned.
  static std::int64_t buffer[3 * 64];  // three slots of 512 bytes
  ASSERT_EQ(TAVREL_OK, tavrel3_config(TAVREL_CONFIG_SCRATCH, buffer, 512, 3));
  ASSERT_EQ(TAVREL_OK, tavrel3_initialize());
  char* begin = reinterpret_cast<char*>(buffer);
  char* end = begin + sizeof buffer;
  // 512 fills a slot exactly, 100 takes a whole slot too, and 513 is one byte too long and goes to
  // the heap.
  void* a = tavrel3ScratchMalloc(512);
  void* b = tavrel3ScratchMalloc(100);
  void* big = tavrel3ScratchMalloc(513);
  EXPECT_TRUE(static_cast<char*>(a) >= begin && static_cast<char*>(a) < end);
  EXPECT_TRUE(static_cast<char*>(b) >= begin && static_cast<char*>(b) < end);
  EXPECT_FALSE(static_cast<char*>(big) >= begin && static_cast<char*>(big) < end);
  int cur, hi;
  // USED counts slots, while OVERFLOW counts heap bytes after rounding: 513 becomes 520. SIZE
  // keeps the largest request as it was asked for, 513.
  tavrel3_status(TAVREL_STATUS_SCRATCH_USED, &cur, &hi, 0);
  EXPECT_EQ(2, cur);
  tavrel3_status(TAVREL_STATUS_SCRATCH_OVERFLOW, &cur, &hi, 0);
  EXPECT_EQ(520, cur);
  tavrel3_status(TAVREL_STATUS_SCRATCH_SIZE, &cur, &hi, 0);
  EXPECT_EQ(513, hi);
  tavrel3ScratchFree(a);
  tavrel3ScratchFree(b);
  tavrel3ScratchFree(big);
  // The last argument of 0 leaves the high-water mark alone, so it still shows 2 after the frees.
  tavrel3_status(TAVREL_STATUS_SCRATCH_USED, &cur, &hi, 0);
  EXPECT_EQ(0, cur);
  EXPECT_EQ(2, hi);
  tavrel3_status(TAVREL_STATUS_SCRATCH_OVERFLOW, &cur, &hi, 0);
  EXPECT_EQ(0, cur);
}

TEST_F(ConfigTest, PageBufferRunsOutThenOverflowsToTheHeap) {
  static std::int64_t buffer[2 * 128];  // two slots of 1024 bytes
  ASSERT_EQ(TAVREL_OK, tavrel3_config(TAVREL_CONFIG_PAGECACHE, buffer, 1024, 2));
  ASSERT_EQ(TAVREL_OK, tavrel3_initialize());
  void* p[3];
  // Two requests use up the slots and the third comes from the heap, which gives the 1024 overflow
  // bytes below.
  for (void*& q : p) q = tavrel3PageMalloc(1024);
  int cur, hi;
  tavrel3_status(TAVREL_STATUS_PAGECACHE_USED, &cur, &hi, 0);
  EXPECT_EQ(2, cur);
  tavrel3_status(TAVREL_STATUS_PAGECACHE_OVERFLOW, &cur, &hi, 0);
  EXPECT_EQ(1024, cur);
  for (void* q : p) tavrel3PageFree(q);
  tavrel3_status(TAVREL_STATUS_PAGECACHE_USED, &cur, &hi, 0);
  EXPECT_EQ(0, cur);
  void* again = tavrel3PageMalloc(800);  // slots are reused
  EXPECT_TRUE(again >= static_cast<void*>(buffer) && again < static_cast<void*>(buffer + 256));
  tavrel3PageFree(again);
}

TEST_F(ConfigTest, DefaultLookasideComesFromTheConfiguration) {
  // 64 is already a multiple of 8, so the pool is exactly 64 * 20 = 1280 bytes; a size of 100
  // would take 104 for each slot.
  ASSERT_EQ(TAVREL_OK, tavrel3_config(TAVREL_CONFIG_LOOKASIDE, 64, 20));
  Connection* c = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3_open(":memory:", &c));
  EXPECT_EQ(64, c->lookaside.slotSize);
  EXPECT_EQ(64 * 20, static_cast<char*>(c->lookaside.end) - static_cast<char*>(c->lookaside.start));
  tavrel3_close(c);
}

TEST_F(ConfigTest, StatisticsOffKeepsCountersStill) {
  ASSERT_EQ(TAVREL_OK, tavrel3_config(TAVREL_CONFIG_MEMSTATUS, 0));
  void* p = tavrel3_malloc(1000);
  ASSERT_NE(nullptr, p);
  // Read while the 1000 bytes are still held, so 0 shows that they were not counted.
  EXPECT_EQ(0, tavrel3_memory_used());
  tavrel3_free(p);
}

TEST_F(ConfigTest, PageCacheMethodsAreInstalledAndReadBack) {
  PCacheMethods m;
  ASSERT_EQ(TAVREL_OK, tavrel3_config(TAVREL_CONFIG_GETPCACHE, &m));
  EXPECT_EQ(tavrel3Pcache1Methods()->fetch, m.fetch);  // the default, installed on demand
  PCacheMethods custom = m;
  // The address is only a marker by which the set can be recognised when it is read back.
  custom.arg = &m;
  ASSERT_EQ(TAVREL_OK, tavrel3_config(TAVREL_CONFIG_PCACHE, &custom));
  PCacheMethods back;
  ASSERT_EQ(TAVREL_OK, tavrel3_config(TAVREL_CONFIG_GETPCACHE, &back));
  EXPECT_EQ(&m, back.arg);
  ASSERT_EQ(TAVREL_OK, tavrel3_initialize());
  EXPECT_EQ(TAVREL_MISUSE, tavrel3_config(TAVREL_CONFIG_PCACHE, nullptr));
  tavrel3_shutdown();
  // TearDown does not reset the page cache methods, so the test drops its own set, whose arg
  // points at a local variable.
  ASSERT_EQ(TAVREL_OK, tavrel3_config(TAVREL_CONFIG_PCACHE, nullptr));
}

TEST_F(ConfigTest, PublicMutexAllocInitialisesTheLibrary) {
  EXPECT_EQ(0, tavrel3Config.isInit);
  tavrel3_mutex* m = tavrel3_mutex_alloc(TAVREL_MUTEX_FAST);
  EXPECT_NE(nullptr, m);
  EXPECT_EQ(1, tavrel3Config.isInit);
  tavrel3_mutex_free(m);
}

namespace {
// Memory methods that fail every allocation from the Nth on (counting from 0), or never.
int failAt = -1;
int allocations = 0;
bool failed = false;
// The count moves only while failAt is 0 or more, and it is shared with failingRealloc. With
// failAt at 2, calls 0 and 1 succeed and call 2 and later ones fail. The failed flag tells the
// test whether that point was reached.
void* failingMalloc(int n) {
  if (failAt >= 0 && allocations++ >= failAt) {
    failed = true;
    return nullptr;
  }
  return tavrel3DefaultMemMethods()->malloc(n);
}
// A refused call returns before it touches p, so the old block stays valid and still belongs to
// the caller.
void* failingRealloc(void* p, int n) {
  if (failAt >= 0 && allocations++ >= failAt) {
    failed = true;
    return nullptr;
  }
  return tavrel3DefaultMemMethods()->realloc(p, n);
}
}  // namespace

TEST_F(ConfigTest, OpenUnderAllocationFailureNeverLeaksAndReportsNomem) {
  MemMethods m = *tavrel3DefaultMemMethods();
  m.malloc = failingMalloc;
  m.realloc = failingRealloc;
  ASSERT_EQ(TAVREL_OK, tavrel3_config(TAVREL_CONFIG_MALLOC, &m));
  // The library starts while failAt is still -1, so its own start-up allocations neither fail nor
  // count as leaks against the baseline.
  ASSERT_EQ(TAVREL_OK, tavrel3_initialize());
  std::int64_t baseline = tavrel3_memory_used();
  // Each round moves the first failure one allocation later, until a round finishes without
  // reaching it.
  for (int n = 0; n < 100; n++) {
    SCOPED_TRACE(n);
    failAt = n;
    allocations = 0;
    failed = false;
    Connection* c = nullptr;
    int rc = tavrel3_open_v2(":memory:", &c, TAVREL_OPEN_READWRITE | TAVREL_OPEN_FULLMUTEX, "unix");
    if (rc == TAVREL_NOMEM) {
      EXPECT_EQ(nullptr, c);  // memory exhaustion returns no connection at all
    } else {
      // Some failures are tolerated and the open succeeds. failAt still holds here, so the message
      // and the close below run under the same shortage.
      EXPECT_EQ(TAVREL_OK, rc);
      ASSERT_NE(nullptr, c);
      // The pool is optional: without its buffer the connection allocates from the heap.
      tavrel3Error(c, TAVREL_ERROR, "message %d", n);
      EXPECT_EQ(TAVREL_OK, tavrel3_close(c));
    }
    failAt = -1;
    // Holds on both paths: after a failed open, which must free all it took, and after a close.
    EXPECT_EQ(baseline, tavrel3_memory_used());
    if (!failed) return;  // every allocation of the open has had its failure
  }
  FAIL() << "more than 100 allocations in one open";
}

TEST_F(ConfigTest, ErrorMessageBeyondTheLengthLimitFallsBackToTheCodesMessage) {
  Connection* c = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3_open(":memory:", &c));
  tavrel3Error(c, TAVREL_ERROR, "first");
  c->limits[TAVREL_LIMIT_LENGTH] = 10;  // the formatter refuses longer results
  // The text is 31 bytes against a limit of 10. The code is still stored, and only the message
  // comes from the table.
  tavrel3Error(c, TAVREL_CONSTRAINT, "a message longer than ten bytes");
  EXPECT_EQ(TAVREL_CONSTRAINT, tavrel3_errcode(c));
  EXPECT_STREQ("constraint failed", tavrel3_errmsg(c));  // not the stale "first"
  EXPECT_EQ(TAVREL_OK, tavrel3_close(c));
}

namespace {
int customMutexInits = 0;
int customMutexEnds = 0;
int countingMutexInit() {
  customMutexInits++;
  return tavrel3DefaultMutex()->init();
}
int countingMutexEnd() {
  customMutexEnds++;
  return tavrel3DefaultMutex()->end();
}
}  // namespace

TEST_F(ConfigTest, InstalledMutexMethodsAreInitialisedBeforeFirstUseAndEndedAtShutdown) {
  MutexMethods m = *tavrel3DefaultMutex();
  m.init = countingMutexInit;
  m.end = countingMutexEnd;
  ASSERT_EQ(TAVREL_OK, tavrel3_config(TAVREL_CONFIG_MUTEX, &m));
  customMutexInits = customMutexEnds = 0;
  // The internal allocator has to run init by itself here; the later tavrel3_initialize must
  // notice that and not run it again, so the count stays at 1.
  tavrel3_mutex* fast = tavrel3MutexAlloc(TAVREL_MUTEX_FAST);  // before tavrel3_initialize
  EXPECT_EQ(1, customMutexInits);
  ASSERT_EQ(TAVREL_OK, tavrel3_initialize());
  EXPECT_EQ(1, customMutexInits);
  // Freed before the shutdown, because the shutdown ends the mutex methods the mutex came from.
  tavrel3_mutex_free(fast);
  tavrel3_shutdown();
  EXPECT_EQ(1, customMutexEnds);
}
