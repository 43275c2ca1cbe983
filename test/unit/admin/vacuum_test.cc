// VACUUM under faults: an I/O error, a full disk or a crash at any call of the VFS, or an
// allocation failure at any allocation, leaves the main database as it was (or, when the
// failure came after the rebuilt file was committed, the rebuilt file); never anything else.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "main/connection.h"
#include "parse/schema.h"
#include "main/tavrel3.h"
#include "os/vfs.h"
#include "support/fail_malloc.h"
#include "support/fault_vfs.h"
#include "support/temp_dir.h"

namespace {

int collect(void* arg, int columns, char** values, char**) {
  auto* out = static_cast<std::string*>(arg);
  for (int i = 0; i < columns; i++) {
    if (!out->empty()) *out += ' ';
    *out += values[i] != nullptr ? values[i] : "NULL";
  }
  return 0;
}

std::string run(Connection* c, const char* sql, int* rcOut = nullptr) {
  std::string out;
  int rc = tavrel3_exec(c, sql, collect, &out, nullptr);
  if (rcOut != nullptr) *rcOut = rc;
  if (rc != TAVREL_OK) out = "error " + std::to_string(rc) + ": " + tavrel3_errmsg(c);
  return out;
}

// The rows, the schema and the soundness of the database, read with the real VFS (which first
// recovers a hot journal).
std::string logicalContent(const std::string& path) {
  Connection* c = nullptr;
  EXPECT_EQ(TAVREL_OK, tavrel3_open(path.c_str(), &c));
  std::string out = run(c, "SELECT name, sql FROM tavrel_master ORDER BY name") + " | " +
                    run(c, "SELECT a, hex(b), c FROM t ORDER BY a") + " | " +
                    run(c, "SELECT * FROM v") + " | " + run(c, "PRAGMA integrity_check");
  EXPECT_EQ(TAVREL_OK, tavrel3_close(c));
  return out;
}

class VacuumFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("v.db");
    Connection* c = nullptr;
    ASSERT_EQ(TAVREL_OK, tavrel3_open(path_.c_str(), &c));
    ASSERT_EQ("", run(c,
                      "PRAGMA page_size=1024;"
                      "CREATE TABLE t(a INTEGER PRIMARY KEY, b, c UNIQUE);"
                      "CREATE INDEX tb ON t(b);"
                      "CREATE VIEW v AS SELECT count(*) FROM t;"
                      "BEGIN;"));
    for (int i = 0; i < 40; i++) {
      std::string sql = "INSERT INTO t VALUES(" + std::to_string(i) + ", randomblob(" +
                        std::to_string(50 + i * 7) + "), 'c" + std::to_string(i) + "')";
      ASSERT_EQ("", run(c, sql.c_str()));
    }
    ASSERT_EQ("", run(c, "COMMIT; DELETE FROM t WHERE a % 3 = 0"));
    ASSERT_EQ(TAVREL_OK, tavrel3_close(c));
    original_ = readWholeFile(path_);
    content_ = logicalContent(path_);
    ASSERT_NE(std::string::npos, content_.find("| ok"));
  }

  void restore() {
    std::remove((path_ + "-journal").c_str());
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(original_.size(), std::fwrite(original_.data(), 1, original_.size(), f));
    std::fclose(f);
  }

  // After a VACUUM that answered rc: the same rows always; the file as it was unless VACUUM
  // got as far as committing the rebuilt file (which has no free pages and the new page size).
  void check(int rc, const std::string& where, int pageSize) {
    SCOPED_TRACE(where);
    EXPECT_EQ(content_, logicalContent(path_));
    bool untouched = readWholeFile(path_) == original_;
    Connection* c = nullptr;
    ASSERT_EQ(TAVREL_OK, tavrel3_open(path_.c_str(), &c));
    bool rebuilt = run(c, "PRAGMA freelist_count") == "0" &&
                   run(c, "PRAGMA page_size") == std::to_string(pageSize);
    EXPECT_EQ(TAVREL_OK, tavrel3_close(c));
    if (rc == TAVREL_OK) {
      EXPECT_TRUE(rebuilt);
    } else {
      EXPECT_TRUE(untouched || rebuilt);
    }
  }

  TempDir dir_;
  std::string path_;
  std::string original_;
  std::string content_;
};

}  // namespace

// Into larger pages (each page of the rebuilt file spans two of the old), into smaller ones
// (the file ends inside an old page and is cut to size before the commit), and into the same
// page size with auto-vacuum newly on (pointer-map pages appear in the rebuilt file).
TEST_F(VacuumFaultTest, AnIoFaultAtEveryCallLosesNothing) {
  struct Rebuild {
    const char* setting;
    int pageSize;
    std::vector<FaultMode> modes;
  };
  const Rebuild rebuilds[] = {
      {"PRAGMA page_size=2048", 2048, {FaultMode::IoError, FaultMode::DiskFull, FaultMode::Crash}},
      {"PRAGMA page_size=512", 512, {FaultMode::IoError, FaultMode::DiskFull, FaultMode::Crash}},
      {"PRAGMA auto_vacuum=incremental", 1024, {FaultMode::IoError, FaultMode::Crash}},
  };
  for (const Rebuild& rebuild : rebuilds) {
    const int pageSize = rebuild.pageSize;
    for (FaultMode mode : rebuild.modes) {
      bool fired = true;
      int n = 0;
      for (; fired && n < 5000; n++) {
        std::string where = std::string(rebuild.setting) + " mode " +
                            std::to_string(static_cast<int>(mode)) + " fault at " +
                            std::to_string(n);
        restore();
        int rc = TAVREL_ERROR;
        {
          FaultVfs vfs({.failAt = n, .mode = mode});
          Connection* c = nullptr;
          if (tavrel3_open_v2(path_.c_str(), &c, TAVREL_OPEN_READWRITE, vfs.vfs()->name) ==
              TAVREL_OK) {
            int pragmaRc = TAVREL_OK;
            (void)run(c, rebuild.setting, &pragmaRc);
            if (pragmaRc == TAVREL_OK) (void)run(c, "VACUUM", &rc);
            if (rc != TAVREL_OK) {
              // The connection reads on after the failure; only a crash (every later call
              // fails) or a failed unlock (the pager keeps that error) stops it.
              if (!vfs.crashed()) {
                std::string rows = run(c, "SELECT count(*) FROM t");
                EXPECT_TRUE(rows == "26" || rows == "error 10: disk I/O error") << where << rows;
              }
            }
          }
          EXPECT_EQ(TAVREL_OK, tavrel3_close(c)) << where;
          fired = vfs.fired();
        }
        check(rc, where, pageSize);
      }
      EXPECT_FALSE(fired) << "more than 5000 calls";
      EXPECT_GT(n, 50);  // the rebuild makes many calls: the faults did reach it
    }
  }
}

TEST_F(VacuumFaultTest, AnAllocationFailureAtEveryStepLosesNothing) {
  bool fired = true;
  int n = 0;
  for (; fired && n < 20000; n++) {
    std::string where = "allocation " + std::to_string(n);
    restore();
    Connection* c = nullptr;
    ASSERT_EQ(TAVREL_OK, tavrel3_open(path_.c_str(), &c));
    ASSERT_EQ("", run(c, "PRAGMA page_size=2048"));
    int rc = TAVREL_OK;
    {
      FailMalloc fail({.failAt = n});
      (void)run(c, "VACUUM", &rc);
      fired = fail.fired();
      fail.disarm();
    }
    if (rc != TAVREL_OK) EXPECT_EQ(TAVREL_NOMEM, rc) << where << ": " << tavrel3_errmsg(c);
    EXPECT_EQ("26", run(c, "SELECT count(*) FROM t")) << where;
    EXPECT_EQ(TAVREL_OK, tavrel3_close(c)) << where;
    check(rc, where, 2048);
  }
  EXPECT_FALSE(fired) << "more than 20000 allocations";
  EXPECT_GT(n, 200);  // (small allocations come from the connection's lookaside pool)
}

// The bytes reserved at the end of each page are not settable by SQL; a file made with them
// keeps them through VACUUM, also when the page size changes.
TEST(VacuumTest, ReservedBytesSurviveTheRebuild) {
  TempDir dir;
  std::string path = dir.file("r.db");
  Connection* c = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3_open(path.c_str(), &c));
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeSetPageSize(c->databases[0].btree, 1024, 40));
  ASSERT_EQ("", run(c, "CREATE TABLE t(a INTEGER PRIMARY KEY, b); BEGIN"));
  for (int i = 0; i < 50; i++) {
    ASSERT_EQ("", run(c, ("INSERT INTO t VALUES(" + std::to_string(i) + ", zeroblob(500))").c_str()));
  }
  ASSERT_EQ("", run(c, "COMMIT; DELETE FROM t WHERE a < 25; PRAGMA page_size=2048; VACUUM"));
  EXPECT_EQ(40, tavrel3BtreeGetReserve(c->databases[0].btree));
  EXPECT_EQ(2048, tavrel3BtreeGetPageSize(c->databases[0].btree));
  ASSERT_EQ(TAVREL_OK, tavrel3_close(c));
  std::string bytes = readWholeFile(path);
  ASSERT_GT(bytes.size(), 100u);
  EXPECT_EQ(40, static_cast<unsigned char>(bytes[20]));
  ASSERT_EQ(TAVREL_OK, tavrel3_open(path.c_str(), &c));
  EXPECT_EQ("25 ok", run(c, "SELECT count(*) FROM t; PRAGMA integrity_check"));
  ASSERT_EQ(TAVREL_OK, tavrel3_close(c));
}

// A virtual table has no pages of its own: VACUUM keeps its master row (root page 0) and the
// rebuilt database opens it again through its module.
namespace {
struct CounterCursor {
  tavrel3_vtab_cursor base;
  int row;
};
int counterCreate(Connection* c, void*, int, const char* const*, tavrel3_vtab** out, char**) {
  int rc = tavrel3_declare_vtab(c, "CREATE TABLE x(n)");
  if (rc != TAVREL_OK) return rc;
  *out = new tavrel3_vtab{};
  return TAVREL_OK;
}
int counterBestIndex(tavrel3_vtab*, tavrel3_index_info*) { return TAVREL_OK; }
int counterDisconnect(tavrel3_vtab* v) {
  delete v;
  return TAVREL_OK;
}
int counterOpen(tavrel3_vtab*, tavrel3_vtab_cursor** out) {
  *out = &(new CounterCursor{})->base;
  return TAVREL_OK;
}
int counterClose(tavrel3_vtab_cursor* cursor) {
  delete reinterpret_cast<CounterCursor*>(cursor);
  return TAVREL_OK;
}
int counterFilter(tavrel3_vtab_cursor* cursor, int, const char*, int, tavrel3_value**) {
  reinterpret_cast<CounterCursor*>(cursor)->row = 0;
  return TAVREL_OK;
}
int counterNext(tavrel3_vtab_cursor* cursor) {
  reinterpret_cast<CounterCursor*>(cursor)->row++;
  return TAVREL_OK;
}
int counterEof(tavrel3_vtab_cursor* cursor) {
  return reinterpret_cast<CounterCursor*>(cursor)->row >= 3;
}
int counterColumn(tavrel3_vtab_cursor* cursor, tavrel3_context* ctx, int) {
  tavrel3_result_int(ctx, reinterpret_cast<CounterCursor*>(cursor)->row * 10);
  return TAVREL_OK;
}
int counterRowid(tavrel3_vtab_cursor* cursor, tavrel3_int64* rowid) {
  *rowid = reinterpret_cast<CounterCursor*>(cursor)->row + 1;
  return TAVREL_OK;
}
// Three rows, n = 0, 10, 20; read-only.
const tavrel3_module kCounter = {0,           counterCreate,     counterCreate, counterBestIndex,
                                 counterDisconnect, counterDisconnect, counterOpen,
                                 counterClose, counterFilter,     counterNext,   counterEof,
                                 counterColumn, counterRowid,     nullptr,       nullptr,
                                 nullptr,     nullptr,           nullptr,       nullptr,
                                 nullptr};
}  // namespace

TEST(VacuumTest, VirtualTablesKeepTheirDefinition) {
  TempDir dir;
  std::string path = dir.file("vt.db");
  Connection* c = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3_open(path.c_str(), &c));
  ASSERT_EQ(TAVREL_OK, tavrel3_create_module(c, "counter", &kCounter, nullptr));
  ASSERT_EQ("", run(c, "CREATE TABLE t(a, b); BEGIN"));
  for (int i = 0; i < 100; i++) {
    ASSERT_EQ("", run(c, ("INSERT INTO t VALUES(" + std::to_string(i) + ", zeroblob(300))").c_str()));
  }
  ASSERT_EQ("", run(c, "COMMIT; DELETE FROM t WHERE a % 2 = 0; CREATE VIRTUAL TABLE v USING counter"));
  const std::string master = run(c, "SELECT type, name, rootpage, sql FROM tavrel_master ORDER BY name");
  ASSERT_EQ("", run(c, "VACUUM"));
  EXPECT_EQ(master, run(c, "SELECT type, name, rootpage, sql FROM tavrel_master ORDER BY name"));
  EXPECT_EQ("0 10 20", run(c, "SELECT n FROM v"));
  EXPECT_EQ("50 0 ok", run(c, "SELECT count(*) FROM t; PRAGMA freelist_count; PRAGMA integrity_check"));
  ASSERT_EQ(TAVREL_OK, tavrel3_close(c));
  ASSERT_EQ(TAVREL_OK, tavrel3_open(path.c_str(), &c));
  ASSERT_EQ(TAVREL_OK, tavrel3_create_module(c, "counter", &kCounter, nullptr));
  EXPECT_EQ("0 10 20 | 50", run(c, "SELECT n FROM v") + " | " + run(c, "SELECT count(*) FROM t"));
  ASSERT_EQ(TAVREL_OK, tavrel3_close(c));
}
