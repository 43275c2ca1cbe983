// PRAGMA, ANALYZE and VACUUM through the statement interface: answers with their column names,
// allocation failures at every step of compiling and running, default row estimates, and the
// preconditions of VACUUM.
#include <gtest/gtest.h>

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
      {"PRAGMA journal_mode", "journal_mode=delete"},
      {"PRAGMA journal_mode = tru", "journal_mode=memory"},  // an in-memory database keeps memory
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
      {"PRAGMA journal_mode", "journal_mode=delete"},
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
