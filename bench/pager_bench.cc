// Pager throughput: pages written and committed per second at each synchronous level, the
// syncs a commit costs, and cache hits per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "os/vfs.h"
#include "pager/pager.h"
#include "pager/pcache.h"

namespace {

// The "unix" VFS with a counter on every file's Sync.
int syncCount = 0;
// A copy of the unix method table with only sync replaced; unixMethods keeps the original so that
// countingSync can forward to it.
FileMethods countingMethods;
const FileMethods* unixMethods = nullptr;
int countingSync(VfsFile* f, int flags) {
  syncCount++;
  return unixMethods->sync(f, flags);
}
// Ignores its own Vfs argument: the real unix VFS opens the file, which is then pointed at the
// counting table.
int countingOpen(Vfs*, const char* name, VfsFile* f, int flags, int* out) {
  Vfs* real = tavrel3UnixVfs();
  int rc = real->open(real, name, f, flags, out);
  if (rc == TAVREL_OK) {
    // The table is captured from the first file that opens and then serves every later one.
    if (unixMethods == nullptr) {
      unixMethods = f->methods;
      countingMethods = *f->methods;
      countingMethods.sync = countingSync;
    }
    f->methods = &countingMethods;
  }
  return rc;
}
Vfs* countingVfs() {
  static Vfs vfs;
  // The static starts zeroed, so a null open marks the first call.
  if (vfs.open == nullptr) {
    vfs = *tavrel3_vfs_find("unix");
    vfs.name = "counting";
    vfs.next = nullptr;
    vfs.open = countingOpen;
  }
  return &vfs;
}

// An empty variable counts as unset, and the process id keeps parallel runs apart.
std::string scratchPath() {
  const char* dir = std::getenv("TAVREL_TEST_TMP");
  std::string base = dir != nullptr && dir[0] ? dir : "/tmp";
  return base + "/pager_bench_" + std::to_string(getpid()) + ".db";
}

void removeFiles(const std::string& path) {
  unlink(path.c_str());
  unlink((path + "-journal").c_str());
}

// One transaction per iteration changing `pages` pages of a 200-page file.
void BM_Commit(benchmark::State& state) {
  int level = static_cast<int>(state.range(0));  // 1 OFF, 2 NORMAL, 3 FULL
  int pages = static_cast<int>(state.range(1));
  std::string path = scratchPath();
  removeFiles(path);
  Pager* p = nullptr;
  if (tavrel3PagerOpen(countingVfs(), &p, path.c_str(), 0, 0,
                       TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE | TAVREL_OPEN_MAIN_DB) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  tavrel3PagerSetSafetyLevel(p, level, 0);
  tavrel3PagerSetCachesize(p, 2000);
  std::uint32_t counter = 0;
  // Reset after the open, so syncs made while opening are not charged to the commits.
  syncCount = 0;
  std::int64_t commits = 0;
  for (auto _ : state) {
    CachedPage* one = nullptr;
    // Page 1 is acquired before PagerBegin and stays referenced until both commit phases are over.
    int rc = tavrel3PagerAcquire(p, 1, &one, 0);
    if (rc == TAVREL_OK) rc = tavrel3PagerBegin(p, 0);
    for (int i = 0; rc == TAVREL_OK && i < pages; i++) {
      CachedPage* pg = nullptr;
      // Each round starts 7 pages further on and wraps within 1 to 200: counter 1 begins at page
      // 8, counter 28 at page 197, going on to 200 and then page 1.
      rc = tavrel3PagerAcquire(p, static_cast<Pgno>(1 + (counter * 7 + i) % 200), &pg, 0);
      if (rc == TAVREL_OK) rc = tavrel3PagerWrite(pg);
      // Fills bytes 100 to 899, leaving the first 100 alone. memset uses the low 8 bits of
      // counter, so the fill differs from one commit to the next.
      if (rc == TAVREL_OK) std::memset(static_cast<char*>(pg->data) + 100, static_cast<int>(counter), 800);
      tavrel3PagerUnref(pg);
    }
    if (rc == TAVREL_OK) rc = tavrel3PagerCommitPhaseOne(p, nullptr, 0);
    if (rc == TAVREL_OK) rc = tavrel3PagerCommitPhaseTwo(p);
    tavrel3PagerUnref(one);
    if (rc != TAVREL_OK) {
      state.SkipWithError("transaction failed");
      // Leaves the loop instead of returning, so the pager is still closed and the files removed.
      break;
    }
    counter++;
    commits++;
  }
  state.SetItemsProcessed(commits * pages);
  state.counters["syncs_per_commit"] =
      commits > 0 ? static_cast<double>(syncCount) / static_cast<double>(commits) : 0;
  tavrel3PagerClose(p);
  removeFiles(path);
}
BENCHMARK(BM_Commit)
    ->ArgsProduct({{1, 2, 3}, {1, 10, 100}})
    ->ArgNames({"sync", "pages"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();  // a commit mostly waits for the disk

// Acquire and release of pages that are already cached.
void BM_CacheHit(benchmark::State& state) {
  Pager* p = nullptr;
  if (tavrel3PagerOpen(tavrel3_vfs_find(nullptr), &p, ":memory:", 0, 0,
                       TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  // Held until the end, so some page stays referenced between iterations.
  CachedPage* one = nullptr;
  (void)tavrel3PagerAcquire(p, 1, &one, 0);
  // Brings in the 100 pages the timed loop cycles through, so it does not pay for their first use.
  for (Pgno i = 1; i <= 100; i++) {
    CachedPage* pg = nullptr;
    (void)tavrel3PagerAcquire(p, i, &pg, 0);
    tavrel3PagerUnref(pg);
  }
  Pgno n = 0;
  for (auto _ : state) {
    // The remainder is taken before the addition, so n values 0 to 99 give pages 1 to 100 and 100
    // gives page 1 again.
    CachedPage* pg = nullptr;
    (void)tavrel3PagerAcquire(p, 1 + n++ % 100, &pg, 0);
    benchmark::DoNotOptimize(pg);
    tavrel3PagerUnref(pg);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  tavrel3PagerUnref(one);
  tavrel3PagerClose(p);
}
BENCHMARK(BM_CacheHit);

}  // namespace
