// Names and declared types of result columns through the statement interface, in every
// naming mode (short_column_names and full_column_names on and off), for column references,
// the rowid, expressions, `*`, joins, sub-queries merged or materialised, views, scalar
// sub-queries and compounds; and allocation failures while FROM sub-queries are merged,
// split or materialised.
#include <gtest/gtest.h>

#include <string>

#include "main/connection.h"
#include "main/statement.h"
#include "main/tavrel3.h"
#include "support/fail_malloc.h"

namespace {

class SelectColumnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(TAVREL_OK, tavrel3_initialize()); }
  void SetUp() override {
    ASSERT_EQ(TAVREL_OK, tavrel3_open(":memory:", &db));
    exec("CREATE TABLE t(a INTEGER, b VARCHAR(10), c);"
         "CREATE TABLE p(id INTEGER PRIMARY KEY, v DATE);"
         "CREATE TABLE q(k NUMERIC, v TEXT);"
         "CREATE VIEW vp AS SELECT id, v AS w, id + 1 AS n FROM p;"
         "CREATE VIEW vg AS SELECT b, count(*) AS n, max(a) AS m FROM t GROUP BY b;"
         "CREATE VIEW vj AS SELECT t.a, q.v FROM t, q WHERE t.a = q.k;");
  }
  void TearDown() override {
    while (db->statements != nullptr) tavrel3_finalize(db->statements);
    EXPECT_EQ(TAVREL_OK, tavrel3_close(db));
  }

  void exec(const char* sql) {
    char* message = nullptr;
    ASSERT_EQ(TAVREL_OK, tavrel3_exec(db, sql, nullptr, nullptr, &message))
        << (message != nullptr ? message : "");
  }

  // "name:type name:type ..." of sql's result columns (type "-" for none); the error message
  // after "error: " when it does not compile.
  std::string columns(const char* sql) {
    tavrel3_stmt* s = nullptr;
    if (tavrel3_prepare_v2(db, sql, -1, &s, nullptr) != TAVREL_OK || s == nullptr) {
      return "error: " + std::string(tavrel3_errmsg(db));
    }
    std::string out;
    for (int i = 0; i < tavrel3_column_count(s); i++) {
      const char* name = tavrel3_column_name(s, i);
      const char* type = tavrel3_column_decltype(s, i);
      if (i > 0) out += " ";
      out += std::string(name != nullptr ? name : "?") + ":" + (type != nullptr ? type : "-");
    }
    tavrel3_finalize(s);
    return out;
  }

  void setNaming(bool shortNames, bool fullNames) {
    std::string sql = std::string("PRAGMA short_column_names = ") + (shortNames ? "1" : "0") +
                      "; PRAGMA full_column_names = " + (fullNames ? "1" : "0");
    exec(sql.c_str());
  }

  Connection* db = nullptr;
};

struct NamingCase {
  const char* sql;
  const char* shortOnly;  // the default
  const char* fullOnly;
  const char* both;
  const char* neither;
};

TEST_F(SelectColumnsTest, NamesAndDeclaredTypesInEveryNamingMode) {
  const NamingCase cases[] = {
      {"SELECT a, b, c FROM t", "a:INTEGER b:VARCHAR(10) c:-",
       "t.a:INTEGER t.b:VARCHAR(10) t.c:-", "t.a:INTEGER t.b:VARCHAR(10) t.c:-",
       "a:INTEGER b:VARCHAR(10) c:-"},
      {"SELECT x.a AS aa, x.b FROM t AS x", "aa:INTEGER b:VARCHAR(10)",
       "aa:INTEGER t.b:VARCHAR(10)", "aa:INTEGER t.b:VARCHAR(10)", "aa:INTEGER x.b:VARCHAR(10)"},
      {"SELECT rowid, oid, id, v FROM p", "id:INTEGER id:INTEGER id:INTEGER v:DATE",
       "p.id:INTEGER p.id:INTEGER p.id:INTEGER p.v:DATE",
       "p.id:INTEGER p.id:INTEGER p.id:INTEGER p.v:DATE",
       "rowid:INTEGER oid:INTEGER id:INTEGER v:DATE"},
      {"SELECT rowid, _rowid_ FROM t", "rowid:INTEGER rowid:INTEGER",
       "t.rowid:INTEGER t.rowid:INTEGER", "t.rowid:INTEGER t.rowid:INTEGER",
       "rowid:INTEGER _rowid_:INTEGER"},
      {"SELECT a + 1, -a, 'lit', count(*), max(b) FROM t", "a + 1:- -a:- 'lit':- count(*):- max(b):-",
       "a + 1:- -a:- 'lit':- count(*):- max(b):-", "a + 1:- -a:- 'lit':- count(*):- max(b):-",
       "a + 1:- -a:- 'lit':- count(*):- max(b):-"},
      {"SELECT b, a FROM t GROUP BY b", "b:VARCHAR(10) a:INTEGER",
       "t.b:VARCHAR(10) t.a:INTEGER", "t.b:VARCHAR(10) t.a:INTEGER",
       "b:VARCHAR(10) a:INTEGER"},
      {"SELECT * FROM t", "a:INTEGER b:VARCHAR(10) c:-", "t.a:INTEGER t.b:VARCHAR(10) t.c:-",
       "a:INTEGER b:VARCHAR(10) c:-", "a:INTEGER b:VARCHAR(10) c:-"},
      {"SELECT * FROM p, q", "id:INTEGER v:DATE k:NUMERIC v:TEXT",
       "p.id:INTEGER p.v:DATE q.k:NUMERIC q.v:TEXT", "id:INTEGER v:DATE k:NUMERIC v:TEXT",
       "id:INTEGER v:DATE k:NUMERIC v:TEXT"},
      {"SELECT * FROM p NATURAL JOIN q", "id:INTEGER v:DATE k:NUMERIC",
       "p.id:INTEGER p.v:DATE q.k:NUMERIC", "id:INTEGER v:DATE k:NUMERIC",
       "id:INTEGER v:DATE k:NUMERIC"},
      {"SELECT q.*, p.* FROM p JOIN q USING (v)", "k:NUMERIC v:TEXT id:INTEGER v:DATE",
       "q.k:NUMERIC q.v:TEXT p.id:INTEGER p.v:DATE", "k:NUMERIC v:TEXT id:INTEGER v:DATE",
       "k:NUMERIC v:TEXT id:INTEGER v:DATE"},
      // A merged sub-query names and types its columns as the table under it.
      {"SELECT a, b FROM (SELECT a, b FROM t)", "a:INTEGER b:VARCHAR(10)",
       "a:INTEGER b:VARCHAR(10)", "a:INTEGER b:VARCHAR(10)", "a:INTEGER b:VARCHAR(10)"},
      // A materialised one (OFFSET keeps it apart) through its result columns.
      {"SELECT s.a, s.x FROM (SELECT a, b AS x FROM t LIMIT 5 OFFSET 0) AS s",
       "a:INTEGER x:VARCHAR(10)", "s.a:INTEGER s.x:VARCHAR(10)",
       "s.a:INTEGER s.x:VARCHAR(10)", "s.a:INTEGER s.x:VARCHAR(10)"},
      {"SELECT * FROM (SELECT id, v + 1 FROM p LIMIT 5 OFFSET 0)", "id:INTEGER v + 1:-",
       "id:INTEGER v + 1:-", "id:INTEGER v + 1:-", "id:INTEGER v + 1:-"},
      {"SELECT * FROM vp", "id:INTEGER w:DATE n:-", "vp.id:INTEGER vp.w:DATE vp.n:-",
       "id:INTEGER w:DATE n:-", "id:INTEGER w:DATE n:-"},
      {"SELECT vp.id, w FROM vp", "id:INTEGER w:DATE", "vp.id:INTEGER vp.w:DATE",
       "vp.id:INTEGER vp.w:DATE", "vp.id:INTEGER w:DATE"},
      {"SELECT b, n, m FROM vg", "b:VARCHAR(10) n:- m:-", "vg.b:VARCHAR(10) vg.n:- vg.m:-",
       "vg.b:VARCHAR(10) vg.n:- vg.m:-", "b:VARCHAR(10) n:- m:-"},
      {"SELECT * FROM vj", "a:INTEGER v:TEXT", "vj.a:INTEGER vj.v:TEXT", "a:INTEGER v:TEXT",
       "a:INTEGER v:TEXT"},
      // A scalar sub-query takes the type of its first column.
      {"SELECT (SELECT v FROM p), (SELECT count(*) FROM p)", "(SELECT v FROM p):DATE "
       "(SELECT count(*) FROM p):-", "(SELECT v FROM p):DATE (SELECT count(*) FROM p):-",
       "(SELECT v FROM p):DATE (SELECT count(*) FROM p):-",
       "(SELECT v FROM p):DATE (SELECT count(*) FROM p):-"},
      // A compound is named and typed by its leftmost member.
      {"SELECT b FROM t UNION SELECT v FROM q", "b:VARCHAR(10)", "t.b:VARCHAR(10)",
       "t.b:VARCHAR(10)", "b:VARCHAR(10)"},
      {"SELECT 1 AS one UNION ALL SELECT k FROM q ORDER BY 1", "one:-", "one:-", "one:-",
       "one:-"},
  };
  const bool modes[4][2] = {{true, false}, {false, true}, {true, true}, {false, false}};
  for (int m = 0; m < 4; m++) {
    setNaming(modes[m][0], modes[m][1]);
    for (const NamingCase& c : cases) {
      const char* expected[4] = {c.shortOnly, c.fullOnly, c.both, c.neither};
      SCOPED_TRACE(std::string(c.sql) + " in mode " + std::to_string(m));
      EXPECT_EQ(expected[m], columns(c.sql));
    }
  }
}

// Every allocation of compiling and running each query fails in turn: the query then fails
// with TAVREL_NOMEM, or gives its one row; nothing leaks (checked by the sanitizer run).
TEST_F(SelectColumnsTest, AllocationFailuresWhileSubqueriesMergeOrMaterialise) {
  exec("INSERT INTO t VALUES(1, 'x', NULL); INSERT INTO t VALUES(2, 'Y', NULL);"
       "INSERT INTO t VALUES(3, 'y', NULL)");
  const char* const cases[][2] = {
      // A UNION ALL compound split into merged members, under an aggregate kept apart.
      {"SELECT count(*), max(x) FROM (SELECT x FROM (SELECT a AS x FROM t UNION ALL "
       "SELECT a FROM t WHERE a > 1) ORDER BY 1 DESC LIMIT 2)",
       "2 3"},
      // A materialised sub-query's collation reaches the parent; scalar sub-queries' limits.
      {"SELECT (SELECT b FROM (SELECT b COLLATE NOCASE AS b FROM t LIMIT 5 OFFSET 0) "
       "WHERE b = 'X' LIMIT 0), (SELECT b FROM (SELECT b COLLATE NOCASE AS b FROM t LIMIT 5 "
       "OFFSET 0) WHERE b = 'X'), (SELECT a FROM t ORDER BY a DESC LIMIT 3)",
       "NULL x 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    for (int persist = 0; persist <= 1; persist++) {
      for (int n = 0; n < 5000; n++) {
        SCOPED_TRACE("allocation " + std::to_string(n) + (persist ? " and later" : ""));
        FailMalloc fail({.failAt = n, .persist = persist != 0});
        tavrel3_stmt* s = nullptr;
        int rc = tavrel3_prepare_v2(db, c[0], -1, &s, nullptr);
        std::string out;
        if (rc == TAVREL_OK) {
          ASSERT_NE(nullptr, s);
          rc = tavrel3_step(s);
          if (rc == TAVREL_ROW) {
            for (int i = 0; i < tavrel3_column_count(s); i++) {
              const auto* text = reinterpret_cast<const char*>(tavrel3_column_text(s, i));
              if (i > 0) out += " ";
              out += text != nullptr ? text : "NULL";
            }
            rc = tavrel3_step(s);
          }
          int frc = tavrel3_finalize(s);
          if (rc == TAVREL_DONE) rc = frc;
        }
        bool fired = fail.fired();
        fail.disarm();
        if (rc == TAVREL_OK || rc == TAVREL_DONE) {
          EXPECT_EQ(c[1], out);
        } else {
          EXPECT_EQ(TAVREL_NOMEM, rc) << tavrel3_errmsg(db);
        }
        if (!fired) break;
      }
    }
  }
}

}  // namespace
