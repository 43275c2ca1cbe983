// PRAGMA cache_size as the page-cache status counters see it: reading a file much larger than
// the cache keeps only about cache_size page buffers, a cache large enough keeps every page,
// and default_cache_size stored in the file bounds the cache of every later connection.
#include <gtest/gtest.h>

#include <string>

#include "main/connection.h"
#include "main/tavrel3.h"
#include "os/mem.h"
#include "support/temp_dir.h"

namespace {

int collect(void* arg, int columns, char** values, char**) {
  auto* out = static_cast<std::string*>(arg);
  for (int i = 0; i < columns; i++) *out += values[i] != nullptr ? values[i] : "NULL";
  return 0;
}

std::string run(Connection* c, const std::string& sql) {
  std::string out;
  if (tavrel3_exec(c, sql.c_str(), collect, &out, nullptr) != TAVREL_OK) {
    out = std::string("error: ") + tavrel3_errmsg(c);
  }
  return out;
}

int counter(int op) {
  int current = 0;
  int highest = 0;
  EXPECT_EQ(TAVREL_OK, tavrel3_status(op, &current, &highest, 0));
  return current;
}

constexpr int kPages = 300;  // the table's pages, far more than the small cache

}  // namespace

// Page buffers come from the heap (no page-cache buffer is configured), so their bytes show
// in the overflow counter, and the size of one request in the size counter.
TEST(CacheSizeTest, CacheSizeBoundsThePageBuffersHeld) {
  TempDir dir;
  std::string path = dir.file("cache.db");
  {
    Connection* c = nullptr;
    ASSERT_EQ(TAVREL_OK, tavrel3_open(path.c_str(), &c));
    ASSERT_EQ("", run(c, "PRAGMA page_size=1024; CREATE TABLE t(a INTEGER PRIMARY KEY, b); BEGIN"));
    for (int i = 0; i < kPages; i++) {
      ASSERT_EQ("", run(c, "INSERT INTO t VALUES(" + std::to_string(i) + ", zeroblob(900))"));
    }
    ASSERT_EQ("", run(c, "COMMIT"));
    ASSERT_EQ(TAVREL_OK, tavrel3_close(c));
  }
  struct Case {
    const char* setting;  // run before the scan, on a fresh connection
    int minPages, maxPages;
  };
  const Case cases[] = {
      {"PRAGMA cache_size=10", 5, 12},
      {"PRAGMA cache_size=50", 40, 52},
      {"PRAGMA cache_size=2000", kPages, kPages + 10},
      {"PRAGMA default_cache_size=20", 10, 22},  // stored: the next case's connection has it
      {"", 10, 22},
      {"PRAGMA default_cache_size=2000", kPages, kPages + 10},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.setting);
    Connection* c = nullptr;
    ASSERT_EQ(TAVREL_OK, tavrel3_open(path.c_str(), &c));
    ASSERT_EQ("", run(c, k.setting));
    int before = counter(TAVREL_STATUS_PAGECACHE_OVERFLOW);
    EXPECT_EQ(std::to_string(kPages) + std::to_string(kPages * 900),
              run(c, "SELECT count(*), sum(length(b)) FROM t"));
    int held = counter(TAVREL_STATUS_PAGECACHE_OVERFLOW) - before;
    int bufferSize = counter(TAVREL_STATUS_PAGECACHE_SIZE);
    ASSERT_GT(bufferSize, 1024);  // a page and its header
    int pages = held / bufferSize;
    EXPECT_GE(pages, k.minPages) << held << " bytes";
    EXPECT_LE(pages, k.maxPages) << held << " bytes";
    EXPECT_EQ(TAVREL_OK, tavrel3_close(c));
    // Closing gives every buffer back.
    EXPECT_LE(counter(TAVREL_STATUS_PAGECACHE_OVERFLOW), before);
  }
}
