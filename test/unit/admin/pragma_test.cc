// PRAGMA, ANALYZE and VACUUM through the statement interface: answers with their column names,
// allocation failures at every step of compiling and running, default row estimates, and the
// preconditions of VACUUM.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codegen/pragma.h"
#include "main/connection.h"
#include "main/statement.h"
#include "main/tavrel3.h"
#include "os/mem.h"
#include "parse/schema.h"
#include "support/fail_malloc.h"

namespace {

class PragmaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(TAVREL_OK, tavrel3_initialize()); }
  void SetUp() override { ASSERT_EQ(TAVREL_OK, tavrel3_open(":memory:", &db)); }
  void TearDown() override {
    while (db->statements != nullptr) tavrel3_finalize(db->statements);
    EXPECT_EQ(TAVREL_OK, tavrel3_close(db));
  }

  // Runs sql; its result as "name=value ..." per row, rows separated by "; ", or the error
  // message prefixed by "error: ". *rc receives the final code.
  std::string run(const char* sql, int* rc = nullptr) {
    tavrel3_stmt* s = nullptr;
    int code = tavrel3_prepare_v2(db, sql, -1, &s, nullptr);
    std::string out;
    if (code == TAVREL_OK && s != nullptr) {
      while ((code = tavrel3_step(s)) == TAVREL_ROW) {
        if (!out.empty()) out += "; ";
        for (int i = 0; i < tavrel3_column_count(s); i++) {
          if (i > 0) out += " ";
          const char* name = tavrel3_column_name(s, i);
          const auto* text = reinterpret_cast<const char*>(tavrel3_column_text(s, i));
          out += std::string(name != nullptr ? name : "?") + "=" + (text != nullptr ? text : "NULL");
        }
      }
      int frc = tavrel3_finalize(s);
      if (code == TAVREL_DONE) code = frc;
    }
    if (rc != nullptr) *rc = code;
    if (code != TAVREL_OK && code != TAVREL_DONE) return "error: " + std::string(tavrel3_errmsg(db));
    return out;
  }

  Connection* db = nullptr;
};

// The answers that need only the connection, the pager and the B-tree, in one table.
TEST_F(PragmaTest, AnswersCarryTheirColumnNames) {
  struct Case {
    const char* sql;
    const char* expected;
  };
  const Case cases[] = {
      {"PRAGMA cache_size", "cache_size=2000"},
      {"PRAGMA cache_size = 123", ""},
      {"PRAGMA cache_size", "cache_size=123"},
      {"PRAGMA main.page_size", "page_size=1024"},
      {"PRAGMA synchronous", "synchronous=2"},
      {"PRAGMA synchronous = normal", ""},
      {"PRAGMA synchronous", "synchronous=1"},
      // The mode in force: an in-memory database always keeps memory.
      {"PRAGMA journal_mode", "journal_mode=memory"},
      {"PRAGMA journal_mode = tru", "journal_mode=memory"},
      {"PRAGMA locking_mode = exclusive", "locking_mode=exclusive"},
      {"PRAGMA locking_mode", "locking_mode=exclusive"},
      {"PRAGMA journal_size_limit = -100", "journal_size_limit=-1"},
      {"PRAGMA max_page_count = 50", "max_page_count=50"},
      {"PRAGMA encoding", "encoding=UTF-8"},
      {"PRAGMA user_version = 12", ""},
      {"PRAGMA User_Version", "User_Version=12"},
      {"PRAGMA temp_store = memory", ""},
      {"PRAGMA temp_store", "temp_store=2"},
      {"PRAGMA count_changes = true", ""},
      {"PRAGMA count_changes", "count_changes=1"},
      {"PRAGMA integrity_check", "integrity_check=ok"},
      {"PRAGMA quick_check(3)", "integrity_check=ok"},
      {"PRAGMA freelist_count", "freelist_count=0"},
      {"PRAGMA database_list", "seq=0 name=main file="},
      {"PRAGMA table_info(missing)", ""},
      {"PRAGMA whatever = 1", ""},
      {"PRAGMA encoding = 'ebcdic'", "error: unsupported encoding: ebcdic"},
      {"PRAGMA other.user_version", "error: unknown database other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(c.expected, run(c.sql));
  }
}

// A pragma program expires itself after one complete run: the next run of the same prepared
// statement compiles it again and sees the new value.
TEST_F(PragmaTest, AnswerIsComputedAgainForEachRun) {
  tavrel3_stmt* s = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3_prepare_v2(db, "PRAGMA cache_size", -1, &s, nullptr));
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
  EXPECT_EQ(2000, tavrel3_column_int(s, 0));
  ASSERT_EQ(TAVREL_DONE, tavrel3_step(s));  // the run ends with the instruction that expires it
  tavrel3_reset(s);
  EXPECT_EQ("", run("PRAGMA cache_size = 77"));
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
  EXPECT_EQ(77, tavrel3_column_int(s, 0));
  EXPECT_EQ(TAVREL_OK, tavrel3_finalize(s));
}

// Every allocation of compiling and running a pragma fails in turn: the statement answers
// TAVREL_NOMEM or its right answer, never another one, and nothing leaks.
TEST_F(PragmaTest, AllocationFailuresAreReportedAndClean) {
  struct Case {
    const char* sql;
    const char* expected;
  };
  const Case cases[] = {
      {"PRAGMA main.cache_size", "cache_size=2000"},
      {"PRAGMA integrity_check", "integrity_check=ok"},
      {"PRAGMA journal_mode", "journal_mode=memory"},
      {"PRAGMA collation_list", "seq=0 name=NOCASE; seq=1 name=RTRIM; seq=2 name=BINARY"},
      {"PRAGMA user_version", "user_version=0"},
      {"PRAGMA count_changes", "count_changes=0"},
  };
  for (const Case& c : cases) {
    for (int n = 0; n < 5000; n++) {
      SCOPED_TRACE(std::string(c.sql) + ": allocation " + std::to_string(n));
      FailMalloc fail({.failAt = n});
      int rc = 0;
      std::string out = run(c.sql, &rc);
      bool fired = fail.fired();
      fail.disarm();
      if (rc == TAVREL_OK || rc == TAVREL_DONE) {
        EXPECT_EQ(c.expected, out);
      } else {
        EXPECT_EQ(TAVREL_NOMEM, rc) << out;
      }
      if (!fired) break;
    }
  }
}

// The schema reports read only the in-memory schema: objects replayed from master-table rows
// (as schema loading does) are enough to show them.
TEST_F(PragmaTest, SchemaReportsDescribeTablesIndexesAndForeignKeys) {
  struct Row {
    const char* name;
    int root;
    const char* sql;
  };
  const Row rows[] = {
      {"p", 2, "CREATE TABLE p(x PRIMARY KEY, y)"},
      {"tavrel_autoindex_p_1", 3, nullptr},
      {"t", 4,
       "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT NOT NULL DEFAULT 'x', c UNIQUE, "
       "d REFERENCES p ON DELETE CASCADE, e, FOREIGN KEY(e) REFERENCES p(y) ON UPDATE SET NULL)"},
      {"tavrel_autoindex_t_1", 5, nullptr},
      {"i1", 6, "CREATE INDEX i1 ON t(e, b)"},
  };
  db->initBusy = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    char* message = nullptr;
    InitData data{db, &message, 0, TAVREL_OK};
    char root[16];
    std::snprintf(root, sizeof root, "%d", r.root);
    char* row[3] = {const_cast<char*>(r.name), root, const_cast<char*>(r.sql)};
    EXPECT_EQ(0, tavrel3InitCallback(&data, 3, row, nullptr)) << (message ? message : "");
    tavrel3DbFree(db, message);
  }
  db->initBusy = 0;
  db->databases[0].schema->flags |= DB_SchemaLoaded;
  db->databases[0].schema->flags &= static_cast<std::uint16_t>(~DB_Empty);

  struct Case {
    const char* sql;
    const char* expected;
  };
  const Case cases[] = {
      {"PRAGMA table_info(t)",
       "cid=0 name=a type=INTEGER notnull=0 dflt_value=NULL pk=1; "
       "cid=1 name=b type=TEXT notnull=1 dflt_value='x' pk=0; "
       "cid=2 name=c type= notnull=0 dflt_value=NULL pk=0; "
       "cid=3 name=d type= notnull=0 dflt_value=NULL pk=0; "
       "cid=4 name=e type= notnull=0 dflt_value=NULL pk=0"},
      {"PRAGMA main.table_info('P')",
       "cid=0 name=x type= notnull=0 dflt_value=NULL pk=1; "
       "cid=1 name=y type= notnull=0 dflt_value=NULL pk=0"},
      {"PRAGMA index_info(i1)", "seqno=0 cid=4 name=e; seqno=1 cid=1 name=b"},
      {"PRAGMA index_info(tavrel_autoindex_t_1)", "seqno=0 cid=2 name=c"},
      {"PRAGMA foreign_key_list(t)",
       "id=0 seq=0 table=p from=e to=y on_update=SET NULL on_delete=RESTRICT match=NONE; "
       "id=1 seq=0 table=p from=d to=NULL on_update=RESTRICT on_delete=CASCADE match=NONE"},
      {"PRAGMA foreign_key_list(p)", ""},
      {"PRAGMA encoding = 'UTF-16le'", ""},  // ignored: the database has a schema
      {"PRAGMA encoding", "encoding=UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(c.expected, run(c.sql));
  }
  // index_list names every index of the table with its uniqueness, in the table's order.
  std::string list = run("PRAGMA index_list(t)");
  EXPECT_NE(std::string::npos, list.find("name=i1 unique=0")) << list;
  EXPECT_NE(std::string::npos, list.find("name=tavrel_autoindex_t_1 unique=1")) << list;
  EXPECT_EQ(0u, list.find("seq=0 ")) << list;
}

TEST_F(PragmaTest, VacuumRefusesWhileAnotherStatementRuns) {
  tavrel3_stmt* s = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3_prepare_v2(db, "PRAGMA collation_list", -1, &s, nullptr));
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
  EXPECT_EQ("error: cannot VACUUM - SQL statements in progress", run("VACUUM"));
  EXPECT_EQ(TAVREL_OK, tavrel3_finalize(s));
}

// Default estimates: a million entries, then 10, 9, 8, 7 and 5 beyond, 1 for the whole key of
// a unique index.
TEST(DefaultRowEstTest, EstimatesFollowTheColumnCount) {
  struct Case {
    int columns;
    int conflict;
    unsigned expected[8];
  };
  const Case cases[] = {
      {1, 0, {1000000, 10}},
      {1, 2, {1000000, 1}},
      {3, 0, {1000000, 10, 9, 8}},
      {6, 0, {1000000, 10, 9, 8, 7, 5, 5}},
      {6, 5, {1000000, 10, 9, 8, 7, 5, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " columns, conflict " + std::to_string(c.conflict));
    Index index;
    std::memset(&index, 0, sizeof index);
    unsigned estimates[8] = {};
    index.columnCount = c.columns;
    index.conflict = static_cast<std::uint8_t>(c.conflict);
    index.rowEstimates = estimates;
    tavrel3DefaultRowEst(&index);
    for (int i = 0; i <= c.columns; i++) EXPECT_EQ(c.expected[i], estimates[i]) << "entry " << i;
  }
}

}  // namespace
