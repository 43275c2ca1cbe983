// integrity_check, ANALYZE and incremental_vacuum over real tables in a database file. Tables
// are defined as schema loading defines them (a B-tree per table and index, then the CREATE
// text replayed), filled with INSERT, and damaged through hand-built programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "codegen/pragma.h"
#include "main/connection.h"
#include "main/statement.h"
#include "main/tavrel3.h"
#include "os/mem.h"
#include "parse/schema.h"
#include "support/fail_malloc.h"
#include "support/temp_dir.h"
#include "vdbe/opcodes.h"
#include "vdbe/vdbe.h"

namespace {

class AdminTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TAVREL_OK, tavrel3_open(dir.file("test.db").c_str(), &c));
    char* err = nullptr;
    ASSERT_EQ(TAVREL_OK, tavrel3Init(c, &err));
    tavrel3DbFree(c, err);
  }
  void TearDown() override {
    while (c->statements != nullptr) tavrel3_finalize(c->statements);
    EXPECT_EQ(TAVREL_OK, tavrel3_close(c));
  }

  unsigned newTree(int flags) {
    Btree* bt = c->databases[0].btree;
    Pgno root = 0;
    EXPECT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
    EXPECT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &root, flags));
    EXPECT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
    return root;
  }
  void replay(const char* name, unsigned root, const char* sql) {
    char* err = nullptr;
    InitData data{c, &err, 0, TAVREL_OK};
    std::string rootText = std::to_string(root);
    char* row[3] = {const_cast<char*>(name), rootText.data(), const_cast<char*>(sql)};
    c->initBusy = 1;
    tavrel3InitCallback(&data, 3, row, nullptr);
    c->initBusy = 0;
    EXPECT_EQ(TAVREL_OK, data.rc) << (err ? err : "") << " " << (sql ? sql : "");
    tavrel3DbFree(c, err);
  }
  // A table with its constraint indexes, or an index.
  void define(const char* name, const char* sql) {
    bool isIndex = std::strstr(sql, "INDEX") != nullptr;
    replay(name, newTree(isIndex ? BTREE_ZERODATA : (BTREE_INTKEY | BTREE_LEAFDATA)), sql);
    if (isIndex) return;
    Table* t = tavrel3FindTable(c, name, "main");
    ASSERT_NE(nullptr, t) << sql;
    for (Index* x = t->indexes; x != nullptr; x = x->next) {
      if (x->rootPage == 0) replay(x->name, newTree(BTREE_ZERODATA), nullptr);
    }
  }

  // Every statement of sql; result values joined by "|", or "error: <message>".
  std::string exec(const std::string& sql) { return exec(sql.c_str()); }
  std::string exec(const char* sql) {
    std::string out;
    const char* tail = sql;
    while (tail != nullptr && *tail != 0) {
      tavrel3_stmt* s = nullptr;
      int rc = tavrel3_prepare_v2(c, tail, -1, &s, &tail);
      if (rc != TAVREL_OK) return std::string("error: ") + tavrel3_errmsg(c);
      if (s == nullptr) break;
      while ((rc = tavrel3_step(s)) == TAVREL_ROW) {
        for (int i = 0; i < tavrel3_column_count(s); i++) {
          const auto* text = reinterpret_cast<const char*>(tavrel3_column_text(s, i));
          if (!out.empty()) out += "|";
          out += text != nullptr ? text : "NULL";
        }
      }
      tavrel3_finalize(s);
      if (rc != TAVREL_DONE) return std::string("error: ") + tavrel3_errmsg(c);
    }
    return out;
  }

  // Runs a hand-built program over one cursor on root (a table of `columns` columns, or an
  // index when keyColumns > 0): `body` adds the instructions between Rewind and Next.
  // The rows it yields, values joined by "|".
  template <typename Body>
  std::string scan(unsigned root, int columns, int keyColumns, bool write, Body body) {
    Vdbe* p = tavrel3VdbeCreate(c);
    tavrel3VdbeSetSql(p, "scan", 4, 1);
    tavrel3VdbeAddOp2(p, OP_Transaction, 0, write ? 1 : 0);
    int open = write ? OP_OpenWrite : OP_OpenRead;
    if (keyColumns > 0) {
      auto* key = static_cast<KeyInfo*>(tavrel3DbMallocZero(
          c, static_cast<int>(sizeof(KeyInfo) + sizeof(CollSeq*) * keyColumns + keyColumns)));
      key->db = c;
      key->enc = TAVREL_UTF8;
      key->nField = static_cast<std::uint16_t>(keyColumns);
      key->aSortOrder = reinterpret_cast<std::uint8_t*>(&key->aColl[keyColumns]);
      tavrel3VdbeAddOp4(p, open, 0, static_cast<int>(root), 0, reinterpret_cast<const char*>(key),
                        P4_KEYINFO);
      tavrel3DbFree(c, key);
    } else {
      tavrel3VdbeAddOp3(p, open, 0, static_cast<int>(root), 0);
      tavrel3VdbeChangeP4(p, -1, reinterpret_cast<const char*>(std::intptr_t{columns}), P4_INT32);
    }
    int rewind = tavrel3VdbeAddOp2(p, OP_Rewind, 0, 0);
    int top = tavrel3VdbeCurrentAddr(p);
    int n = body(p);
    tavrel3VdbeAddOp2(p, OP_Next, 0, top);
    tavrel3VdbeJumpHere(p, rewind);
    tavrel3VdbeAddOp2(p, OP_Halt, 0, 0);
    tavrel3VdbeSetNumCols(p, n);
    tavrel3VdbeMakeReady(p, 0, n + 2, 1, 0);
    auto* s = reinterpret_cast<tavrel3_stmt*>(p);
    std::string out;
    int rc;
    while ((rc = tavrel3_step(s)) == TAVREL_ROW) {
      for (int i = 0; i < n; i++) {
        const auto* text = reinterpret_cast<const char*>(tavrel3_column_text(s, i));
        if (!out.empty()) out += "|";
        out += text != nullptr ? text : "NULL";
      }
    }
    EXPECT_EQ(TAVREL_DONE, rc) << tavrel3_errmsg(c);
    tavrel3_finalize(s);
    return out;
  }

  // The rows of a three-column table.
  std::string rowsOf(const char* name) {
    Table* t = tavrel3FindTable(c, name, "main");
    if (t == nullptr) return "no table";
    return scan(static_cast<unsigned>(t->rootPage), 3, 0, false, [](Vdbe* p) {
      for (int i = 0; i < 3; i++) tavrel3VdbeAddOp3(p, OP_Column, 0, i, 1 + i);
      tavrel3VdbeAddOp2(p, OP_ResultRow, 1, 3);
      return 3;
    });
  }

  // Removes the first entry of an index: the row it belongs to is then missing from it.
  void dropFirstIndexEntry(const char* indexName, int keyColumns) {
    Index* x = tavrel3FindIndex(c, indexName, "main");
    ASSERT_NE(nullptr, x);
    Vdbe* p = tavrel3VdbeCreate(c);
    tavrel3VdbeSetSql(p, "damage", 6, 1);
    tavrel3VdbeAddOp2(p, OP_Transaction, 0, 1);
    auto* key = static_cast<KeyInfo*>(tavrel3DbMallocZero(
        c, static_cast<int>(sizeof(KeyInfo) + sizeof(CollSeq*) * keyColumns + keyColumns)));
    key->db = c;
    key->enc = TAVREL_UTF8;
    key->nField = static_cast<std::uint16_t>(keyColumns);
    key->aSortOrder = reinterpret_cast<std::uint8_t*>(&key->aColl[keyColumns]);
    tavrel3VdbeAddOp4(p, OP_OpenWrite, 0, x->rootPage, 0, reinterpret_cast<const char*>(key),
                      P4_KEYINFO);
    tavrel3DbFree(c, key);
    int rewind = tavrel3VdbeAddOp2(p, OP_Rewind, 0, 0);
    tavrel3VdbeAddOp1(p, OP_Delete, 0);
    tavrel3VdbeJumpHere(p, rewind);
    tavrel3VdbeAddOp2(p, OP_Halt, 0, 0);
    tavrel3VdbeMakeReady(p, 0, 2, 1, 0);
    auto* s = reinterpret_cast<tavrel3_stmt*>(p);
    EXPECT_EQ(TAVREL_DONE, tavrel3_step(s)) << tavrel3_errmsg(c);
    tavrel3_finalize(s);
  }

  TempDir dir;
  Connection* c = nullptr;
};

TEST_F(AdminTablesTest, IntegrityCheckIsOkForTablesAndIndexesInStep) {
  define("t", "CREATE TABLE t(a INTEGER PRIMARY KEY, b, c UNIQUE)");
  define("tb", "CREATE INDEX tb ON t(b, a)");
  for (int i = 1; i <= 50; i++) {
    std::string sql = "INSERT INTO t VALUES(" + std::to_string(i) + ", " + std::to_string(i % 7) +
                      ", 'c" + std::to_string(i) + "')";
    ASSERT_EQ("", exec(sql.c_str()));
  }
  EXPECT_EQ("ok", exec("PRAGMA integrity_check"));
  EXPECT_EQ("ok", exec("PRAGMA quick_check"));
  EXPECT_EQ("ok", exec("PRAGMA main.integrity_check(1)"));
}

TEST_F(AdminTablesTest, IntegrityCheckNamesRowsMissingFromAnIndexAndStopsAtTheLimit) {
  define("t", "CREATE TABLE t(a, b)");
  define("tb", "CREATE INDEX tb ON t(b)");
  ASSERT_EQ("", exec("INSERT INTO t VALUES(1, 'x'); INSERT INTO t VALUES(2, 'y');"
                     "INSERT INTO t VALUES(3, 'z')"));
  dropFirstIndexEntry("tb", 2);
  EXPECT_EQ("rowid 1 missing from index tb|wrong # of entries in index tb",
            exec("PRAGMA integrity_check"));
  // One error allowed: the first is reported, then the check stops.
  EXPECT_EQ("rowid 1 missing from index tb", exec("PRAGMA integrity_check(1)"));
  // The quick check looks at the B-trees only, which are sound.
  EXPECT_EQ("ok", exec("PRAGMA quick_check"));
}

TEST_F(AdminTablesTest, AnalyzeWritesEntryAndPrefixCounts) {
  define("tavrel_stat1", "CREATE TABLE tavrel_stat1(tbl,idx,stat)");
  define("t", "CREATE TABLE t(a, b, c)");
  define("tab", "CREATE INDEX tab ON t(a, b)");
  define("tc", "CREATE INDEX tc ON t(c)");
  define("u", "CREATE TABLE u(x)");
  define("ux", "CREATE INDEX ux ON u(x)");
  for (int i = 0; i < 100; i++) {
    std::string sql = "INSERT INTO t VALUES(" + std::to_string(i % 10) + ", " + std::to_string(i) +
                      ", NULL)";
    ASSERT_EQ("", exec(sql.c_str()));
  }
  ASSERT_EQ("", exec("ANALYZE"));
  // 100 entries, 10 distinct values of a, (a, b) unique; NULLs always differ; u is empty.
  std::string rows = rowsOf("tavrel_stat1");
  EXPECT_TRUE(rows == "t|tab|100 10 1|t|tc|100 1" || rows == "t|tc|100 1|t|tab|100 10 1") << rows;

  // One table: its rows are replaced, the others kept.
  ASSERT_EQ("", exec("INSERT INTO u VALUES(5); INSERT INTO u VALUES(5); ANALYZE main.u"));
  rows = rowsOf("tavrel_stat1");
  EXPECT_NE(std::string::npos, rows.find("t|tab|100 10 1")) << rows;
  EXPECT_NE(std::string::npos, rows.find("u|ux|2 2")) << rows;
  ASSERT_EQ("", exec("INSERT INTO u VALUES(6); ANALYZE u"));
  rows = rowsOf("tavrel_stat1");
  EXPECT_NE(std::string::npos, rows.find("u|ux|3 2")) << rows;
  EXPECT_EQ(3u, static_cast<unsigned>(std::count(rows.begin(), rows.end(), '|')) / 3 + 1) << rows;
  EXPECT_EQ(std::string::npos, rows.find("u|ux|2 2")) << rows;

  // Analysing t again replaces both of its rows, which lie next to each other.
  ASSERT_EQ("", exec("ANALYZE t"));
  rows = rowsOf("tavrel_stat1");
  EXPECT_EQ(8, std::count(rows.begin(), rows.end(), '|')) << rows;  // three rows
  EXPECT_NE(std::string::npos, rows.find("t|tab|100 10 1")) << rows;
  EXPECT_NE(std::string::npos, rows.find("t|tc|100 1")) << rows;
  EXPECT_NE(std::string::npos, rows.find("u|ux|3 2")) << rows;

  // The statistics are read back into the estimates at once.
  Index* tab = tavrel3FindIndex(c, "tab", "main");
  ASSERT_NE(nullptr, tab);
  EXPECT_EQ(100u, tab->rowEstimates[0]);
  EXPECT_EQ(10u, tab->rowEstimates[1]);
  EXPECT_EQ(1u, tab->rowEstimates[2]);
  Index* ux = tavrel3FindIndex(c, "ux", "main");
  ASSERT_NE(nullptr, ux);
  EXPECT_EQ(3u, ux->rowEstimates[0]);
  EXPECT_EQ(2u, ux->rowEstimates[1]);

  // Loading again starts from the defaults and reads the rows over them.
  tab->rowEstimates[1] = 77;
  EXPECT_EQ(TAVREL_OK, tavrel3AnalysisLoad(c, 0));
  EXPECT_EQ(10u, tab->rowEstimates[1]);

  // The whole database: the table is cleared first, so no row appears twice.
  ASSERT_EQ("", exec("ANALYZE main"));
  rows = rowsOf("tavrel_stat1");
  EXPECT_EQ(rows.find("t|tab"), rows.rfind("t|tab")) << rows;
  EXPECT_EQ("ok", exec("PRAGMA integrity_check"));
}

// Rows written into the statistics table by hand are read as far as they hold numbers: the
// estimates they do not reach keep their defaults, numbers past the index's columns are
// ignored, and a count beyond 32 bits is the largest estimate, not a wrapped one.
TEST_F(AdminTablesTest, StatisticsRowsAreReadAsFarAsTheyHoldNumbers) {
  define("tavrel_stat1", "CREATE TABLE tavrel_stat1(tbl,idx,stat)");
  define("t", "CREATE TABLE t(a, b, c)");
  define("tab", "CREATE INDEX tab ON t(a, b)");
  struct Case {
    const char* stat;
    unsigned est[3];
  };
  const Case cases[] = {
      {"500 20 3", {500, 20, 3}},
      {"500", {500, 10, 9}},
      {"500 20 3 4 5", {500, 20, 3}},
      {"500 x 3", {500, 10, 9}},
      {"", {1000000, 10, 9}},
      {"10000000000 4294967296 4294967295", {0xffffffffu, 0xffffffffu, 0xffffffffu}},
      {"99999999999999999999999 7", {0xffffffffu, 7, 9}},
  };
  Index* tab = tavrel3FindIndex(c, "tab", "main");
  ASSERT_NE(nullptr, tab);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.stat);
    ASSERT_EQ("", exec((std::string("DELETE FROM tavrel_stat1; INSERT INTO tavrel_stat1 VALUES("
                                     "'t', 'tab', '") + k.stat + "')").c_str()));
    ASSERT_EQ(TAVREL_OK, tavrel3AnalysisLoad(c, 0));
    for (int i = 0; i < 3; i++) EXPECT_EQ(k.est[i], tab->rowEstimates[i]) << i;
  }
}

TEST_F(AdminTablesTest, PageCountAndFreelistFollowTheFile) {
  define("t", "CREATE TABLE t(a, b, c)");
  for (int i = 0; i < 200; i++) {
    ASSERT_EQ("", exec("INSERT INTO t VALUES(randomblob(200), 1, 2)"));
  }
  int pages = std::stoi(exec("PRAGMA page_count"));
  EXPECT_GT(pages, 40);
  EXPECT_EQ("0", exec("PRAGMA freelist_count"));
  ASSERT_EQ("", exec("DELETE FROM t"));
  EXPECT_GT(std::stoi(exec("PRAGMA freelist_count")), 30);
  EXPECT_EQ(std::to_string(pages), exec("PRAGMA page_count"));
  EXPECT_EQ("ok", exec("PRAGMA integrity_check"));
}

TEST_F(AdminTablesTest, IncrementalVacuumFreesPagesStepByStep) {
  ASSERT_EQ("", exec("PRAGMA auto_vacuum = incremental"));
  define("t", "CREATE TABLE t(a, b, c)");
  for (int i = 0; i < 200; i++) {
    ASSERT_EQ("", exec("INSERT INTO t VALUES(randomblob(200), 1, 2)"));
  }
  ASSERT_EQ("", exec("DELETE FROM t"));
  int pages = std::stoi(exec("PRAGMA page_count"));
  int free = std::stoi(exec("PRAGMA freelist_count"));
  ASSERT_GT(free, 10);
  EXPECT_EQ("2", exec("PRAGMA auto_vacuum"));
  // One empty row per freed page.
  tavrel3_stmt* s = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3_prepare_v2(c, "PRAGMA incremental_vacuum(5)", -1, &s, nullptr));
  int rows = 0;
  while (tavrel3_step(s) == TAVREL_ROW) {
    EXPECT_EQ(0, tavrel3_column_count(s));
    rows++;
  }
  EXPECT_EQ(TAVREL_OK, tavrel3_finalize(s));
  EXPECT_EQ(5, rows);
  EXPECT_EQ(std::to_string(free - 5), exec("PRAGMA freelist_count"));
  EXPECT_EQ(std::to_string(pages - 5), exec("PRAGMA page_count"));
  // Without a number (or with one below 1) every free page goes.
  ASSERT_EQ("", exec("PRAGMA incremental_vacuum = -3"));
  EXPECT_EQ("0", exec("PRAGMA freelist_count"));
  EXPECT_EQ("ok", exec("PRAGMA integrity_check"));
}

TEST_F(AdminTablesTest, MaxPageCountStopsTheFileGrowing) {
  define("t", "CREATE TABLE t(a, b, c)");
  int pages = std::stoi(exec("PRAGMA page_count"));
  EXPECT_EQ(std::to_string(pages + 2), exec("PRAGMA max_page_count = " + std::to_string(pages + 2)));
  std::string last;
  for (int i = 0; i < 50 && last.empty(); i++) {
    last = exec("INSERT INTO t VALUES(randomblob(300), 1, 2)");
  }
  EXPECT_EQ("error: database or disk is full", last);
  EXPECT_LE(std::stoi(exec("PRAGMA page_count")), pages + 2);
  EXPECT_EQ("ok", exec("PRAGMA integrity_check"));
}

// Every allocation of ANALYZE fails in turn: it answers TAVREL_NOMEM or succeeds, and the file
// stays sound with either the old statistics or the new. The tables are created by SQL, so
// they are in the master table: a failed ANALYZE resets the in-memory schema (the estimates
// it loaded are gone with its transaction) and the schema is read back from the file.
TEST_F(AdminTablesTest, AnalyzeSurvivesAllocationFailures) {
  ASSERT_EQ("", exec("CREATE TABLE t(a, b, c)"));
  ASSERT_EQ("", exec("CREATE INDEX tab ON t(a, b)"));
  ASSERT_EQ("", exec("ANALYZE"));  // creates tavrel_stat1; the empty index gets no row
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ("", exec("INSERT INTO t VALUES(" + std::to_string(i % 4) + ", " +
                       std::to_string(i) + ", 0)"));
  }
  // The whole database (its statistics cleared), one table and one index (their rows deleted
  // by a nested statement first).
  for (const char* sql : {"ANALYZE", "ANALYZE main.t", "ANALYZE tab"}) {
    bool done = false;
    for (int n = 0; n < 5000 && !done; n++) {
      SCOPED_TRACE(std::string(sql) + " allocation " + std::to_string(n));
      ASSERT_EQ("", exec("DELETE FROM tavrel_stat1"));
      FailMalloc fail({.failAt = n});
      std::string out = exec(sql);
      bool fired = fail.fired();
      fail.disarm();
      if (!out.empty()) EXPECT_EQ("error: out of memory", out);
      EXPECT_EQ("ok", exec("PRAGMA integrity_check"));
      std::string rows = rowsOf("tavrel_stat1");
      EXPECT_TRUE(rows.empty() || rows == "t|tab|20 5 1") << rows;
      if (!fired) {
        EXPECT_EQ("t|tab|20 5 1", rows);
        done = true;
      }
    }
    EXPECT_TRUE(done) << sql << ": more than 5000 allocations";
  }
}

}  // namespace
