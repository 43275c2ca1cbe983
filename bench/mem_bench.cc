// Cost of the allocator front end (statistics on, under the memory mutex), of lookaside
// allocation, and of an uncontended recursive mutex.
#include <benchmark/benchmark.h>

#include <cstring>

#include "main/connection.h"
#include "os/mem.h"
#include "os/mutex.h"

static void BM_MallocFree64(benchmark::State& state) {
  for (auto _ : state) {
    void* p = tavrel3Malloc(64);
    benchmark::DoNotOptimize(p);
    tavrel3Free(p);
  }
}
BENCHMARK(BM_MallocFree64);

static void BM_DbMallocLookaside(benchmark::State& state) {
  Connection c;
  std::memset(&c, 0, sizeof c);
  for (int i = 0; i < TAVREL_N_LIMIT; i++) c.limits[i] = kHardLimits[i];
  setupLookaside(&c, nullptr, 100, 500);
  const int size = static_cast<int>(state.range(0));  // 100 fits a slot, 101 does not
  for (auto _ : state) {
    void* p = tavrel3DbMallocRaw(&c, size);
    benchmark::DoNotOptimize(p);
    tavrel3DbFree(&c, p);
  }
  tavrel3LookasideEnd(&c);
}
BENCHMARK(BM_DbMallocLookaside)->Arg(100)->Arg(101);

static void BM_MutexEnterLeave(benchmark::State& state) {
  tavrel3_mutex* m = tavrel3MutexAlloc(TAVREL_MUTEX_RECURSIVE);
  for (auto _ : state) {
    tavrel3_mutex_enter(m);
    tavrel3_mutex_leave(m);
  }
  tavrel3_mutex_free(m);
}
BENCHMARK(BM_MutexEnterLeave);
