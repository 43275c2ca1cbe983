// Triggers below the Tcl binding: allocation failures while defining, loading and firing
// triggers leave the old state or the new one, a loadable schema, and nothing leaked.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "main/connection.h"
#include "main/tavrel3.h"
#include "support/fail_malloc.h"
#include "support/temp_dir.h"

namespace {

std::string show(tavrel3_stmt* s, int col) {
  if (tavrel3_column_type(s, col) == TAVREL_NULL) return "{}";
  return reinterpret_cast<const char*>(tavrel3_column_text(s, col));
}

class TriggerTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override { close(); }
  void open() { ASSERT_EQ(TAVREL_OK, tavrel3_open(dir.file("test.db").c_str(), &c)); }
  void close() {
    if (c != nullptr) EXPECT_EQ(TAVREL_OK, tavrel3_close(c));
    c = nullptr;
  }

  // Runs every statement of sql; the result rows joined by spaces, or "error: <message>".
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
          if (!out.empty()) out += ' ';
          out += show(s, i);
        }
      }
      tavrel3_finalize(s);
      if (rc != TAVREL_DONE) return std::string("error: ") + tavrel3_errmsg(c);
    }
    return out;
  }

  // A new database file holding what setup makes.
  void reset(const char* setup) {
    close();
    std::remove(dir.file("test.db").c_str());
    open();
    ASSERT_EQ("", exec(setup));
  }

  TempDir dir;
  Connection* c = nullptr;
};

// Each case: the setup, the statement run under a failing allocator, and the query whose
// answer must be the one from before the statement or the one after it.
TEST_F(TriggerTest, AllocationFailuresLeaveTheOldOrTheNewState) {
  struct Case {
    const char* setup;
    const char* sql;
    const char* query;
  };
  const Case cases[] = {
      {"CREATE TABLE t(a INTEGER PRIMARY KEY, b); CREATE TABLE log(x)",
       "CREATE TRIGGER tr AFTER INSERT ON t WHEN new.b > 0 BEGIN "
       "INSERT INTO log VALUES('ins ' || new.a); UPDATE log SET x = x || '!' WHERE x = 'a'; "
       "DELETE FROM log WHERE x IS NULL; SELECT RAISE(IGNORE) WHERE 0; END",
       "SELECT name, sql FROM tavrel_master WHERE type = 'trigger'"},
      {"CREATE TABLE t(a INTEGER PRIMARY KEY, b); CREATE TABLE log(x);"
       "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES('ins ' || new.b); END",
       "DROP TRIGGER tr", "SELECT name FROM tavrel_master"},
      {"CREATE TABLE t(a INTEGER PRIMARY KEY, b); CREATE TABLE log(x);"
       "CREATE TRIGGER tr1 BEFORE INSERT ON t BEGIN INSERT INTO log VALUES('b ' || new.b); END;"
       "CREATE TRIGGER tr2 AFTER INSERT ON t BEGIN INSERT INTO log VALUES('a ' || new.a); END",
       "INSERT INTO t VALUES(1, 'x')", "SELECT * FROM t; SELECT * FROM log"},
      {"CREATE TABLE t(a INTEGER PRIMARY KEY, b); CREATE TABLE log(x);"
       "INSERT INTO t VALUES(1, 'x'); INSERT INTO t VALUES(2, 'y');"
       "CREATE TRIGGER tr1 BEFORE UPDATE OF b ON t BEGIN INSERT INTO log VALUES(old.b || new.b); END;"
       "CREATE TRIGGER tr2 AFTER DELETE ON t BEGIN INSERT INTO log VALUES(old.a); END",
       "UPDATE t SET b = b || b", "SELECT * FROM t; SELECT * FROM log"},
      {"CREATE TABLE t(a INTEGER PRIMARY KEY, b); CREATE TABLE log(x);"
       "INSERT INTO t VALUES(1, 'x'); INSERT INTO t VALUES(2, 'y');"
       "CREATE TRIGGER tr1 BEFORE DELETE ON t BEGIN INSERT INTO log VALUES(old.b); END;"
       "CREATE TRIGGER tr2 AFTER DELETE ON t BEGIN INSERT INTO log VALUES(old.a); END",
       "DELETE FROM t WHERE a = 1", "SELECT * FROM t; SELECT * FROM log"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    reset(k.setup);
    const std::string before = exec(k.query);
    ASSERT_EQ("", exec(k.sql));
    close();
    open();
    const std::string after = exec(k.query);
    ASSERT_NE(before, after);
    bool finished = false;
    for (int n = 0; n < 3000 && !finished; n++) {
      reset(k.setup);
      std::string result;
      {
        FailMalloc fail({.failAt = n, .persist = false});
        result = exec(k.sql);
        finished = !fail.fired();
        fail.disarm();
      }
      c->allocFailed = 0;
      // A fresh connection loads the schema from the file and sees one of the two states.
      close();
      open();
      const std::string now = exec(k.query);
      EXPECT_TRUE(now == before || now == after) << "fault at " << n << ": " << now;
      if (result.empty()) EXPECT_EQ(after, now) << "fault at " << n;
    }
    EXPECT_TRUE(finished) << "more than 3000 allocations";
  }
}

}  // namespace
