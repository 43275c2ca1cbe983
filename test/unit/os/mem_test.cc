/*
 * Checks the allocator from the bottom up: plain heap blocks and their global counters, the memory
 * alarm, the per-connection lookaside pool, and the scratch and page buffers. The counters belong
 * to the process, so tests usually read a value first and compare against it afterwards, and each
 * block must be freed before the final comparison. LookasideTest gives each pool test its own
 * connection record, while the alarm and hook tests clear the global callbacks they install.
 */
#include "os/mem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "main/connection.h"
#include "main/tavrel3.h"
#include "os/global.h"

namespace {
// The last argument 0 reads the counter without resetting its peak, so calling this between steps
// does not disturb tests that look at the peak.
int memoryUsed() {
  int cur = 0, hi = 0;
  EXPECT_EQ(TAVREL_OK, tavrel3_status(TAVREL_STATUS_MEMORY_USED, &cur, &hi, 0));
  return cur;
}
}  // namespace

TEST(MemTest, RequestsOutsideTheValidRangeYieldNoBlockAndChangeNoCounter) {
  int before = memoryUsed();
  int cur, largestBefore;
  tavrel3_status(TAVREL_STATUS_MALLOC_SIZE, &cur, &largestBefore, 0);
  EXPECT_EQ(nullptr, tavrel3Malloc(0));
  EXPECT_EQ(nullptr, tavrel3Malloc(-1));
  // This is 0x7fffff00, 256 below 2^31. It is refused before being recorded, which is why the
  // largest-request peak read below must not move.
  EXPECT_EQ(nullptr, tavrel3Malloc(2147483392));
  EXPECT_EQ(before, memoryUsed());
  int largestAfter;
  tavrel3_status(TAVREL_STATUS_MALLOC_SIZE, &cur, &largestAfter, 0);
  EXPECT_EQ(largestBefore, largestAfter);
}

TEST(MemTest, SizeIsRoundedUpToEight) {
  void* p = tavrel3Malloc(13);
  ASSERT_NE(nullptr, p);
  // Sizes round up to a multiple of 8: 13 becomes 16 here, and 100 becomes 104 after the realloc.
  EXPECT_EQ(16, tavrel3MallocSize(p));
  p = tavrel3Realloc(p, 100);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(104, tavrel3MallocSize(p));
  tavrel3Free(p);
  EXPECT_EQ(0, tavrel3MallocSize(nullptr));
}

TEST(MemTest, CounterReturnsAfterFreeAndHighestKeepsThePeak) {
  int before = memoryUsed();
  void* p = tavrel3Malloc(10000);
  ASSERT_NE(nullptr, p);
  // 10000 and 20000 are already multiples of 8, so the counter moves by exactly the requested
  // amount.
  EXPECT_EQ(before + 10000, memoryUsed());
  p = tavrel3Realloc(p, 20000);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(before + 20000, memoryUsed());
  tavrel3Free(p);
  int cur, hi;
  tavrel3_status(TAVREL_STATUS_MEMORY_USED, &cur, &hi, 0);
  EXPECT_EQ(before, cur);
  EXPECT_GE(hi, before + 20000);
  // The argument 1 resets the peak, but the call still answers the old one; only the next status
  // read shows the lowered value.
  EXPECT_EQ(hi, tavrel3_memory_highwater(1));
  tavrel3_status(TAVREL_STATUS_MEMORY_USED, &cur, &hi, 0);
  EXPECT_EQ(cur, hi);  // reset lowers the peak to the current value
  int largest;
  tavrel3_status(TAVREL_STATUS_MALLOC_SIZE, &cur, &largest, 0);
  // The reset above touched only the memory-used peak, so the largest request is still remembered.
  EXPECT_GE(largest, 20000);
}

TEST(MemTest, ReallocToZeroFreesAndStatusRejectsUnknownOps) {
  int before = memoryUsed();
  void* p = tavrel3Malloc(64);
  // The block is freed although the result is null, so p must not be freed again. Elsewhere a null
  // result from realloc can mean failure with the block intact.
  EXPECT_EQ(nullptr, tavrel3Realloc(p, 0));
  EXPECT_EQ(before, memoryUsed());
  int cur, hi;
  // Codes just outside the counters, on either side, are refused as misuse.
  EXPECT_EQ(TAVREL_MISUSE, tavrel3_status(9, &cur, &hi, 0));
  EXPECT_EQ(TAVREL_MISUSE, tavrel3_status(-1, &cur, &hi, 0));
}

namespace {
// Holds what the latest alarm call reported, plus the number of calls; -1 is a value no real byte
// count can have.
struct AlarmLog {
  int calls = 0;
  std::int64_t used = -1;
  int request = 0;
};
void recordAlarm(void* arg, std::int64_t used, int request) {
  auto* log = static_cast<AlarmLog*>(arg);
  log->calls++;
  log->used = used;
  log->request = request;
  // The memory mutex is released during the call: allocating here must not deadlock, and
  // must not call the alarm again.
  tavrel3Free(tavrel3Malloc(16));
}
}  // namespace

TEST(MemTest, AlarmFiresWhenUseReachesTheThreshold) {
  AlarmLog log;
  std::int64_t used = tavrel3_memory_used();
  // The threshold sits 1000 bytes above current use: the 100-byte block stays below it, and the
  // 2000-byte block crosses it. A count of exactly 1 also shows that the allocation made inside
  // the callback did not raise a second alarm.
  tavrel3_memory_alarm(recordAlarm, &log, used + 1000);
  void* small = tavrel3Malloc(100);
  EXPECT_EQ(0, log.calls);
  void* big = tavrel3Malloc(2000);
  EXPECT_EQ(1, log.calls);
  EXPECT_EQ(2000, log.request);
  // The alarm holds a pointer to the local log, so it is removed before the log goes out of scope.
  tavrel3_memory_alarm(nullptr, nullptr, 0);
  tavrel3Free(small);
  tavrel3Free(big);
  EXPECT_EQ(used, tavrel3_memory_used());
  EXPECT_EQ(used, tavrel3_soft_heap_limit(0));
  EXPECT_EQ(0, tavrel3_release_memory(100));
}

namespace {
// A connection record with only what the allocator reads: a zeroed record and the limits.
class LookasideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&c_, 0, sizeof(c_));
    // The limits have to be filled in after the zeroing, because string duplication cuts its copy
    // to the length limit.
    for (int i = 0; i < TAVREL_N_LIMIT; i++) c_.limits[i] = kHardLimits[i];
    // A null buffer lets the pool allocate its own memory, here 500 slots of 100 bytes.
    ASSERT_EQ(TAVREL_OK, setupLookaside(&c_, nullptr, 100, 500));
  }
  // gtest runs this even after a fatal failure in the test body, so the pool is ended in either
  // case.
  void TearDown() override { tavrel3LookasideEnd(&c_); }
  Connection c_;
};
}  // namespace

TEST_F(LookasideTest, HundredBytesComeFromThePoolAndHundredAndOneFromTheHeap) {
  EXPECT_EQ(100, c_.lookaside.slotSize);
  void* inPool = tavrel3DbMallocRaw(&c_, 100);
  ASSERT_NE(nullptr, inPool);
  EXPECT_TRUE(inPool >= c_.lookaside.start && inPool < c_.lookaside.end);
  EXPECT_EQ(100, tavrel3DbMallocSize(&c_, inPool));
  // Slots are 104 bytes apart, so every one is 8-aligned.
  void* next = tavrel3DbMallocRaw(&c_, 1);
  EXPECT_EQ(104, static_cast<char*>(next) - static_cast<char*>(inPool));
  EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(next) % 8);
  tavrel3DbFree(&c_, next);
  int cur, hi;
  EXPECT_EQ(TAVREL_OK, tavrel3_db_status(&c_, TAVREL_DBSTATUS_LOOKASIDE_USED, &cur, &hi, 0));
  // The counter is in slots, not bytes: next has been returned and inPool is still out.
  EXPECT_EQ(1, cur);
  EXPECT_EQ(TAVREL_ERROR, tavrel3_db_status(&c_, 1, &cur, &hi, 0));

  void* onHeap = tavrel3DbMallocRaw(&c_, 101);
  ASSERT_NE(nullptr, onHeap);
  EXPECT_FALSE(onHeap >= c_.lookaside.start && onHeap < c_.lookaside.end);
  tavrel3DbFree(&c_, onHeap);
  tavrel3DbFree(&c_, inPool);
  // The final 1 resets the peak after reporting it, so this read still answers 2.
  tavrel3_db_status(&c_, TAVREL_DBSTATUS_LOOKASIDE_USED, &cur, &hi, 1);
  EXPECT_EQ(0, cur);
  EXPECT_EQ(2, hi);  // the peak: two slots at once
  tavrel3_db_status(&c_, TAVREL_DBSTATUS_LOOKASIDE_USED, &cur, &hi, 0);
  EXPECT_EQ(0, hi);  // the reset lowered it to the current count
}

TEST_F(LookasideTest, CallerBufferRoundsSlotsDownSoHundredAndOneGoesToTheHeap) {
  static char buffer[100 * 10];
  ASSERT_EQ(TAVREL_OK, setupLookaside(&c_, buffer, 100, 10));
  // A caller's buffer cannot grow, so slots round down: ten of 96 bytes take 960 of the 1000
  // available, where rounding up to 104 would need 1040.
  EXPECT_EQ(96, c_.lookaside.slotSize);
  void* p = tavrel3DbMallocRaw(&c_, 101);
  EXPECT_FALSE(p >= static_cast<void*>(buffer) && p < static_cast<void*>(buffer + sizeof buffer));
  tavrel3DbFree(&c_, p);
  // 5 to 7 bytes round down to nothing: no room for the free-list link, so no pool.
  ASSERT_EQ(TAVREL_OK, setupLookaside(&c_, buffer, 7, 10));
  EXPECT_EQ(0, c_.lookaside.enabled);
  void* q = tavrel3DbMallocRaw(&c_, 4);
  EXPECT_FALSE(q >= static_cast<void*>(buffer) && q < static_cast<void*>(buffer + sizeof buffer));
  tavrel3DbFree(&c_, q);
  ASSERT_EQ(TAVREL_OK, setupLookaside(&c_, nullptr, 100, 500));
}

TEST_F(LookasideTest, SetupWhileASlotIsInUseAnswersBusyAndKeepsThePool) {
  void* p = tavrel3DbMallocRaw(&c_, 50);
  void* start = c_.lookaside.start;
  // Replacing the pool now would leave p pointing into memory the pool no longer owns, so setup
  // refuses and changes neither the start nor the slot size.
  EXPECT_EQ(TAVREL_BUSY, setupLookaside(&c_, nullptr, 200, 10));
  EXPECT_EQ(start, c_.lookaside.start);
  EXPECT_EQ(100, c_.lookaside.slotSize);
  tavrel3DbFree(&c_, p);
  EXPECT_EQ(TAVREL_OK, setupLookaside(&c_, nullptr, 4, 10));  // too small: disabled
  EXPECT_EQ(0, c_.lookaside.enabled);
  void* heap = tavrel3DbMallocRaw(&c_, 8);
  EXPECT_EQ(nullptr, c_.lookaside.start);
  tavrel3DbFree(&c_, heap);
}

TEST_F(LookasideTest, ExhaustedPoolFallsBackToTheHeapAndSlotsAreReusedFirstFreeFirst) {
  // Allowed because no slot is in use; this replaces the pool made in SetUp with just two slots,
  // so the third request has to go to the heap.
  ASSERT_EQ(TAVREL_OK, setupLookaside(&c_, nullptr, 16, 2));
  void* a = tavrel3DbMallocRaw(&c_, 16);
  void* b = tavrel3DbMallocRaw(&c_, 16);
  void* c = tavrel3DbMallocRaw(&c_, 16);
  EXPECT_LT(a, b);  // address order
  EXPECT_FALSE(c >= c_.lookaside.start && c < c_.lookaside.end);
  tavrel3DbFree(&c_, a);
  void* again = tavrel3DbMallocRaw(&c_, 8);
  // Only a's slot is free at this point, so any request that fits must get it back, even one for 8
  // of its 16 bytes.
  EXPECT_EQ(a, again);
  tavrel3DbFree(&c_, again);
  tavrel3DbFree(&c_, b);
  tavrel3DbFree(&c_, c);
}

TEST_F(LookasideTest, ReallocMovesOutOfASlotOnlyWhenItNoLongerFits) {
  auto* p = static_cast<char*>(tavrel3DbMallocRaw(&c_, 40));
  std::memcpy(p, "lookaside", 10);
  // The 40-byte request already occupies a whole 100-byte slot, so growing to 100 keeps the
  // pointer. 500 does not fit: the content is copied to the heap and the slot goes back, as the
  // zero in-use count shows.
  EXPECT_EQ(p, tavrel3DbRealloc(&c_, p, 100));
  auto* q = static_cast<char*>(tavrel3DbRealloc(&c_, p, 500));
  ASSERT_NE(nullptr, q);
  EXPECT_NE(p, q);
  EXPECT_STREQ("lookaside", q);
  EXPECT_EQ(0, c_.lookaside.inUse);
  tavrel3DbFree(&c_, q);
}

TEST_F(LookasideTest, FailedAllocationIsStickyUntilCleared) {
  EXPECT_EQ(nullptr, tavrel3DbMallocRaw(&c_, 2147483392));
  // The refused request sets this flag, and while it is set even requests that could succeed
  // answer null. The test clears it by hand at the end.
  EXPECT_EQ(1, c_.allocFailed);
  EXPECT_EQ(nullptr, tavrel3DbMallocRaw(&c_, 8));  // even a pool-sized request
  void* p = tavrel3Malloc(8);
  // A failed realloc leaves p with the caller. The next call also answers null but frees p, so it
  // needs no free afterwards.
  EXPECT_EQ(nullptr, tavrel3DbRealloc(&c_, p, 16));
  EXPECT_EQ(nullptr, tavrel3DbReallocOrFree(&c_, p, 16));  // and p is gone
  c_.allocFailed = 0;
}

TEST_F(LookasideTest, StrDupCopiesUpToTheLengthLimit) {
  char* copy = tavrel3DbStrDup(&c_, "hello");
  EXPECT_STREQ("hello", copy);
  tavrel3DbFree(&c_, copy);
  // A string over the limit is cut, not refused: with a limit of 3, five characters become three
  // plus the terminator.
  c_.limits[TAVREL_LIMIT_LENGTH] = 3;
  copy = tavrel3DbStrDup(&c_, "hello");
  EXPECT_STREQ("hel", copy);
  tavrel3DbFree(&c_, copy);
  EXPECT_EQ(nullptr, tavrel3DbStrDup(&c_, nullptr));
  // A null connection is accepted, and the copy is then freed with a null connection too.
  copy = tavrel3DbStrNDup(nullptr, "abcdef", 2);
  EXPECT_STREQ("ab", copy);
  tavrel3DbFree(nullptr, copy);
}

TEST(MemTest, ScratchAndPageBuffersFallBackToTheHeapWithoutAConfiguredBuffer) {
  int before = memoryUsed();
  void* s = tavrel3ScratchMalloc(300);
  void* p = tavrel3PageMalloc(1024);
  ASSERT_NE(nullptr, s);
  ASSERT_NE(nullptr, p);
  int cur, hi;
  tavrel3_status(TAVREL_STATUS_SCRATCH_OVERFLOW, &cur, &hi, 0);
  // 300 rounds up to 304, while 1024 is already a multiple of 8. The overflow counters are in
  // bytes.
  EXPECT_EQ(304, cur);
  tavrel3_status(TAVREL_STATUS_PAGECACHE_OVERFLOW, &cur, &hi, 0);
  EXPECT_EQ(1024, cur);
  tavrel3_status(TAVREL_STATUS_PAGECACHE_SIZE, &cur, &hi, 0);
  EXPECT_GE(hi, 1024);
  tavrel3ScratchFree(s);
  tavrel3PageFree(p);
  tavrel3_status(TAVREL_STATUS_SCRATCH_OVERFLOW, &cur, &hi, 0);
  EXPECT_EQ(0, cur);
  EXPECT_EQ(before, memoryUsed());
}

namespace {
// Rises on begin and falls on end, so it returns to 0 only when the two hooks are called in pairs.
int benignDepth = 0;
void benignBegin() { benignDepth++; }
void benignEnd() { benignDepth--; }
}  // namespace

TEST(MemTest, BenignHooksBracketTheLookasideBufferAllocation) {
  tavrel3Config.benignBegin = benignBegin;
  tavrel3Config.benignEnd = benignEnd;
  tavrel3BeginBenignMalloc();
  EXPECT_EQ(1, benignDepth);
  tavrel3EndBenignMalloc();
  EXPECT_EQ(0, benignDepth);
  // The configuration is global, so hooks left in place would run in later tests of this process.
  tavrel3Config.benignBegin = nullptr;
  tavrel3Config.benignEnd = nullptr;
}

// Four threads each make 200 rounds of 64 blocks sized 8 to 512 bytes, and resize every second
// block to 1000. Everything is freed again, so a single lost counter update would show as a
// difference after the joins.
TEST(MemTest, CountersStayExactUnderConcurrentUse) {
  std::int64_t before = tavrel3_memory_used();
  auto work = [] {
    void* blocks[64];
    for (int round = 0; round < 200; round++) {
      for (int i = 0; i < 64; i++) blocks[i] = tavrel3Malloc(8 + i * 8);
      for (int i = 0; i < 64; i += 2) blocks[i] = tavrel3Realloc(blocks[i], 1000);
      for (void* p : blocks) tavrel3Free(p);
    }
  };
  std::thread a(work), b(work), c(work), d(work);
  a.join();
  b.join();
  c.join();
  d.join();
  EXPECT_EQ(before, tavrel3_memory_used());
}

TEST(MemTest, LayersRecordTheirOwnCounters) {
  tavrel3StatusSet(TAVREL_STATUS_PARSER_STACK, 17);
  tavrel3StatusSet(TAVREL_STATUS_PARSER_STACK, 5);
  int cur, hi;
  ASSERT_EQ(TAVREL_OK, tavrel3_status(TAVREL_STATUS_PARSER_STACK, &cur, &hi, 0));
  // Setting replaces the current value but only ever raises the peak: 17 then 5 leaves 5 and 17.
  EXPECT_EQ(5, cur);
  EXPECT_EQ(17, hi);
  tavrel3StatusAdd(TAVREL_STATUS_PAGECACHE_USED, 3);
  tavrel3StatusAdd(TAVREL_STATUS_PAGECACHE_USED, -3);
  ASSERT_EQ(TAVREL_OK, tavrel3_status(TAVREL_STATUS_PAGECACHE_USED, &cur, &hi, 0));
  EXPECT_EQ(0, cur);
  // At least, not exactly: earlier work in the process may have pushed this peak higher.
  EXPECT_GE(hi, 3);
  tavrel3StatusSet(9, 1);  // outside the counters: ignored
  tavrel3StatusAdd(-1, 1);
}
