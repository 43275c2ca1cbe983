// What the synchronous and fullfsync pragmas hand to the pager, seen as the syncs a commit asks
// of the VFS, and what empty_result_callbacks changes for tavrel3_exec.
#include <gtest/gtest.h>

#include <string>

#include "main/connection.h"
#include "main/tavrel3.h"
#include "support/fault_vfs.h"
#include "support/temp_dir.h"

namespace {

int ignoreRows(void*, int, char**, char**) { return 0; }

std::string run(Connection* c, const std::string& sql) {
  if (tavrel3_exec(c, sql.c_str(), ignoreRows, nullptr, nullptr) == TAVREL_OK) return "";
  return std::string("error: ") + tavrel3_errmsg(c);
}

struct SyncCounts {
  int syncs;
  int fullSyncs;
};

// The syncs of one committed INSERT after `settings`, on a fresh file.
SyncCounts commitSyncs(const std::string& path, const std::string& settings) {
  FaultVfs vfs;
  Connection* c = nullptr;
  EXPECT_EQ(TAVREL_OK, tavrel3_open_v2(path.c_str(), &c,
                                       TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE,
                                       vfs.vfs()->name));
  EXPECT_EQ("", run(c, "CREATE TABLE t(a)"));
  EXPECT_EQ("", run(c, settings));
  vfs.resetCounts();
  EXPECT_EQ("", run(c, "INSERT INTO t VALUES(1)"));
  SyncCounts out{vfs.count(kFaultSync), vfs.fullSyncs()};
  EXPECT_EQ(TAVREL_OK, tavrel3_close(c));
  return out;
}

}  // namespace

TEST(SyncPragmaTest, SynchronousAndFullfsyncReachThePager) {
  TempDir dir;
  struct Case {
    const char* settings;
    bool syncs;      // any sync at all
    bool fullSyncs;  // of the full-fsync flavour
  };
  const Case cases[] = {
      {"PRAGMA synchronous=OFF", false, false},
      {"PRAGMA synchronous=0", false, false},
      {"PRAGMA synchronous=NORMAL", true, false},
      {"PRAGMA synchronous=FULL", true, false},
      {"", true, false},  // FULL is the default
      {"PRAGMA fullfsync=1", true, true},
      {"PRAGMA synchronous=FULL; PRAGMA fullfsync=yes", true, true},
      {"PRAGMA fullfsync=1; PRAGMA fullfsync=0", true, false},
      {"PRAGMA fullfsync=on; PRAGMA synchronous=off", false, false},
      {"PRAGMA main.synchronous=off", false, false},
      {"PRAGMA temp.synchronous=off", true, false},  // another database's level
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.settings);
    SyncCounts counts = commitSyncs(dir.file("s" + std::to_string(n++) + ".db"), k.settings);
    EXPECT_EQ(k.syncs, counts.syncs > 0) << counts.syncs;
    EXPECT_EQ(k.fullSyncs, counts.fullSyncs > 0) << counts.fullSyncs;
    if (!k.fullSyncs) EXPECT_EQ(0, counts.fullSyncs);
  }
  // FULL syncs at least as often as NORMAL: the journal is synced before its header is made
  // final, not only once before the database is written.
  SyncCounts normal = commitSyncs(dir.file("n.db"), "PRAGMA synchronous=NORMAL");
  SyncCounts full = commitSyncs(dir.file("f.db"), "PRAGMA synchronous=FULL");
  EXPECT_GE(full.syncs, normal.syncs);
}

namespace {
struct Calls {
  int count = 0;
  int withValues = 0;
  std::string names;
};
int record(void* arg, int columns, char** values, char** names) {
  auto* calls = static_cast<Calls*>(arg);
  calls->count++;
  if (values != nullptr) calls->withValues++;
  for (int i = 0; i < columns; i++) calls->names += std::string(names[i]) + " ";
  return 0;
}
}  // namespace

TEST(SyncPragmaTest, EmptyResultCallbacksCallOnceWithoutValues) {
  Connection* c = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3_open(":memory:", &c));
  ASSERT_EQ("", run(c, "CREATE TABLE t(a, b)"));
  struct Case {
    const char* setting;
    const char* sql;
    int count, withValues;
    const char* names;
  };
  const Case cases[] = {
      {"PRAGMA empty_result_callbacks=0", "SELECT a, b FROM t", 0, 0, ""},
      {"PRAGMA empty_result_callbacks=1", "SELECT a, b FROM t", 1, 0, "a b "},
      {"PRAGMA empty_result_callbacks=1", "SELECT 7 AS x", 1, 1, "x "},
      {"PRAGMA empty_result_callbacks=1", "SELECT a FROM t; SELECT b FROM t", 2, 0, "a b "},
      {"PRAGMA empty_result_callbacks=off", "SELECT a FROM t; SELECT 1 AS y", 1, 1, "y "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.setting) + " / " + k.sql);
    ASSERT_EQ("", run(c, k.setting));
    Calls calls;
    ASSERT_EQ(TAVREL_OK, tavrel3_exec(c, k.sql, record, &calls, nullptr));
    EXPECT_EQ(k.count, calls.count);
    EXPECT_EQ(k.withValues, calls.withValues);
    EXPECT_EQ(k.names, calls.names);
  }
  ASSERT_EQ(TAVREL_OK, tavrel3_close(c));
}
