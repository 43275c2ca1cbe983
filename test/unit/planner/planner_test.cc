// The query planner through UPDATE and DELETE: the plan EXPLAIN QUERY PLAN names for each
// shape of WHERE clause, INDEXED BY / NOT INDEXED, and - the main check - that every WHERE
// clause changes exactly the rows a full scan would, over data of mixed types and NULLs, for
// every arrangement of indexes, with each index still holding exactly its table's keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "main/connection.h"
#include "main/tavrel3.h"
#include "os/mem.h"
#include "codegen/dml_where.h"
#include "codegen/expr.h"
#include "parse/parse.h"
#include "parse/resolve.h"
#include "parse/schema.h"
#include "support/sql_table_test.h"
#include "support/temp_dir.h"
#include "vdbe/vdbe.h"

namespace {

class PlannerTest : public SqlTableTest {
 protected:
  // The outcome of sql and the number of rows it changed.
  std::string run(const std::string& sql) {
    std::string r = exec(sql.c_str());
    return r + " changes=" + std::to_string(tavrel3_changes(c));
  }
};

// Rows of mixed storage classes: integers, reals, numeric and other text, NULLs and a blob.
const char* const kRows[] = {
    "(1, '1', 1)",    "(2, '2', 2)",      "(2, 'x', 3)",       "(3, NULL, NULL)",
    "(NULL, 'y', 5)", "('2', '10', '7')", "(2.5, 'b', 2.0)",   "('abc', 'abc', 'abc')",
    "(x'01', 'z', 9)", "(-1, '-1', -1)",  "(10, 'X', 10)",     "(3, '3', 3)",
    "(2, 'B', 2)",    "(NULL, NULL, 2)",
};

// Tables of the same columns (a without affinity, b TEXT, c INTEGER) under different indexes;
// the first has none and is the reference.
struct Variant {
  const char* name;
  const char* indexes[2];
};
const Variant kVariants[] = {
    {"u", {nullptr, nullptr}},
    {"ta", {"CREATE INDEX ta_a ON ta(a)", nullptr}},
    {"tb", {"CREATE INDEX tb_b ON tb(b)", nullptr}},
    {"tc", {"CREATE INDEX tc_c ON tc(c)", nullptr}},
    {"tac", {"CREATE INDEX tac_ac ON tac(a, c)", nullptr}},
    {"tad", {"CREATE INDEX tad_a ON tad(a DESC)", nullptr}},
    {"tcb", {"CREATE INDEX tcb_cb ON tcb(c, b)", "CREATE INDEX tcb_b ON tcb(b COLLATE NOCASE)"}},
    {"tua", {"CREATE UNIQUE INDEX tua_ab ON tua(a, b)", "CREATE INDEX tua_ca ON tua(c DESC, a)"}},
    {"tx", {"CREATE INDEX tx_a ON tx(a)", "CREATE INDEX tx_c ON tx(c)"}},
};

class PlannerDataTest : public PlannerTest {
 protected:
  void SetUp() override {
    PlannerTest::SetUp();
    for (const Variant& v : kVariants) {
      std::string sql = std::string("CREATE TABLE ") + v.name + "(a, b TEXT, c INTEGER)";
      define(v.name, sql.c_str());
      for (const char* x : v.indexes) {
        if (x == nullptr) continue;
        std::string name(x + std::strlen(std::strncmp(x, "CREATE UNIQUE", 13) == 0
                                             ? "CREATE UNIQUE INDEX "
                                             : "CREATE INDEX "));
        name = name.substr(0, name.find(' '));
        define(name.c_str(), x);
      }
    }
  }
  // Runs a one-instruction program: AutoCommit with the given operands (BEGIN, COMMIT).
  void autoCommit(int value) {
    Vdbe* p = tavrel3VdbeCreate(c);
    tavrel3VdbeSetSql(p, "txn", 3, 1);
    tavrel3VdbeAddOp2(p, OP_AutoCommit, value, 0);
    tavrel3VdbeAddOp2(p, OP_Halt, 0, 0);
    tavrel3VdbeMakeReady(p, 0, 1, 0, 0);
    auto* s = reinterpret_cast<tavrel3_stmt*>(p);
    EXPECT_EQ(TAVREL_DONE, tavrel3_step(s));
    tavrel3_finalize(s);
  }
  // Empties table `name` and fills it with kRows, in one transaction.
  void fill(const char* name) {
    autoCommit(0);
    std::string sql = std::string("DELETE FROM ") + name + ";";
    for (const char* r : kRows) sql += std::string("INSERT INTO ") + name + " VALUES" + r + ";";
    EXPECT_EQ("", exec(sql.c_str()));
    autoCommit(1);
  }
};

TEST_F(PlannerDataTest, EveryIndexChangesTheRowsAFullScanChanges) {
  const char* const wheres[] = {
      "a = 2", "a = '2'", "a = 2.0", "2 = a", "a > 2", "3 > a", "a >= 2 AND a < 10",
      "a BETWEEN 2 AND 3", "a < 'b'", "a > 'a'", "a >= x'00'", "a IS NULL", "a = NULL",
      "a IN (2, 3, NULL, 2)", "a IN ('2', 2.5)", "a IN (SELECT 2)", "a IN ()", "a NOT IN (2, 3)",
      "b = 2", "b = '2'", "b > 1", "b < '2'", "b = 'X'", "b = 'x'", "b IN ('b', 'B', 'q')",
      "b IS NULL", "b >= 'b' AND b <= 'y'", "b BETWEEN 1 AND 3",
      "c = '7'", "c > '2'", "c = 7 AND a = '2'", "a = 2 AND c > 1",
      "a = 2 AND c BETWEEN 2 AND 3", "c < 3 AND c > -5", "c >= 2.5", "c IN (2, '3', 2.0)",
      "a = 2 AND b = 'x'", "a = 2 AND b IN ('x', '2', 'B')", "c = 2 AND a = 2.5",
      "c = 2 AND b > 'A'", "a = c", "a > c", "rowid = 5", "rowid = 5.0", "rowid = '5'",
      "rowid = 5.5", "5 = rowid", "rowid IN (1, 3, 3, 99, NULL)", "rowid IN (SELECT 4)",
      "rowid > 3 AND rowid <= 7", "rowid < 'abc'", "rowid > 'abc'", "rowid >= 2.5",
      "rowid < 2.5", "rowid < NULL", "rowid >= '9'", "rowid > 3 AND a = 2",
      "a = 2 OR c = 3", "a = 2 AND 0", "1 AND a = 3", "a = 2 OR a = 3", "a = 2 OR 3 = a OR a = NULL",
      "c = 2 OR c = '3'", "b = 'x' OR b = 2", "b = 'x' OR b = 'X' COLLATE NOCASE",
      "rowid = 3 OR rowid = 5 OR rowid = 3", "(a = 2 OR a = 3) AND c > 2",
      // Unions of lookups through different indexes; rows that match several operands once.
      "a = 2 OR c = 3", "c = 2 OR a = 2", "a IN (2, 3) OR c > 5", "a = 2 OR rowid = 4",
      "(a = 2 AND c > 1) OR c = 9", "a = 2 OR c = 3 OR a = 3 OR c = 2", "a IS NULL OR c < 0",
      "a = 2 OR b = 'x'", "(a = 2 OR c = 3) AND b <> 'x'", "a > 2 OR c < 2",
      "a = 2 OR c = 2 OR rowid > 12", "a = NULL OR c = NULL", "a = 2 OR c IN (SELECT 3)",
  };
  for (const char* w : wheres) {
    SCOPED_TRACE(w);
    std::string want;
    std::string wantRows;
    for (const Variant& v : kVariants) {
      SCOPED_TRACE(v.name);
      fill(v.name);
      // The reference hides the clause inside one expression no access path can use.
      std::string sql = std::string("DELETE FROM ") + v.name + " WHERE " +
                        (&v == &kVariants[0] ? std::string("CASE WHEN ") + w + " THEN 1 END" : w);
      std::string got = run(sql);
      if (&v == &kVariants[0]) {
        want = got;
        wantRows = rows(v.name);
        if (getenv("PLANNER_SHOW")) fprintf(stderr, "%s => %s\n", w, got.c_str());
      } else {
        EXPECT_EQ(want, got);
        EXPECT_EQ(wantRows, rows(v.name));
        check(v.name);
      }
    }
  }
}

TEST_F(PlannerDataTest, UpdatesThroughAnIndexChangeEachRowOnce) {
  // The updated column is the indexed one: a row moved forward in the index is not seen again.
  struct Case {
    const char* set;
    const char* where;
  };
  const Case cases[] = {
      {"c = c + 100", "c > 1"},
      {"a = a + 1", "a >= 2 AND a < 10"},
      {"b = b || 'z'", "b IN ('x', 'z', 'b')"},
      {"c = 1", "rowid IN (2, 4, 4)"},
      {"c = c - 1", "c = 2 AND b >= 'B'"},
      // At most one row: changed in one pass, through the loop's own cursor.
      {"c = c + 1", "rowid = 4"},
      {"a = 99, c = NULL", "rowid = 2"},
      {"rowid = 100", "rowid = 3"},
      {"c = 1", "rowid = 77"},
      {"a = 7", "a = 2 AND b = 'x'"},
      {"c = c * 2", "a = 2 OR c = 3"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.where);
    std::string want;
    std::string wantRows;
    for (const Variant& v : kVariants) {
      SCOPED_TRACE(v.name);
      fill(v.name);
      bool reference = &v == &kVariants[0];
      std::string sql = std::string("UPDATE ") + v.name + " SET " + k.set + " WHERE " +
                        (reference ? std::string("CASE WHEN ") + k.where + " THEN 1 END" : k.where);
      std::string got = run(sql);
      if (reference) {
        want = got;
        wantRows = rows(v.name);
      } else {
        EXPECT_EQ(want, got);
        EXPECT_EQ(wantRows, rows(v.name));
        check(v.name);
      }
    }
  }
}

TEST_F(PlannerDataTest, ExplainQueryPlanNamesTheChosenPath) {
  struct Case {
    const char* statement;
    const char* plan;
  };
  const Case cases[] = {
      {"DELETE FROM u WHERE a = 1", "0 0 TABLE u"},
      {"DELETE FROM u WHERE rowid = 5", "0 0 TABLE u USING PRIMARY KEY"},
      {"DELETE FROM u WHERE 5 = rowid", "0 0 TABLE u USING PRIMARY KEY"},
      {"DELETE FROM u WHERE rowid IN (1, 2)", "0 0 TABLE u USING PRIMARY KEY"},
      {"DELETE FROM u WHERE rowid > 1 AND rowid < 9", "0 0 TABLE u USING PRIMARY KEY"},
      {"DELETE FROM ta WHERE a = 1", "0 0 TABLE ta WITH INDEX ta_a"},
      {"DELETE FROM ta WHERE 1 = a", "0 0 TABLE ta WITH INDEX ta_a"},
      {"DELETE FROM ta WHERE a IN (1, 2)", "0 0 TABLE ta WITH INDEX ta_a"},
      {"DELETE FROM ta WHERE a BETWEEN 1 AND 2", "0 0 TABLE ta WITH INDEX ta_a"},
      {"DELETE FROM ta WHERE a > 1", "0 0 TABLE ta WITH INDEX ta_a"},
      {"DELETE FROM ta WHERE a IS NULL", "0 0 TABLE ta WITH INDEX ta_a"},
      {"DELETE FROM ta WHERE a <> 1", "0 0 TABLE ta"},
      {"DELETE FROM ta WHERE a = 1 OR a = 2", "0 0 TABLE ta WITH INDEX ta_a"},
      {"DELETE FROM ta WHERE a = 1 OR 2 = a OR a = 3", "0 0 TABLE ta WITH INDEX ta_a"},
      {"DELETE FROM ta WHERE a = 1 OR b = 2", "0 0 TABLE ta"},
      {"DELETE FROM ta WHERE a = 1 OR a = c", "0 0 TABLE ta"},
      {"DELETE FROM ta WHERE a = 1 OR a = +c", "0 0 TABLE ta"},
      {"DELETE FROM u WHERE rowid = 1 OR rowid = 2", "0 0 TABLE u USING PRIMARY KEY"},
      {"DELETE FROM tc WHERE c = 1 OR c = '1'", "0 0 TABLE tc WITH INDEX tc_c"},
      {"DELETE FROM ta WHERE a = 1 AND rowid = 3", "0 0 TABLE ta USING PRIMARY KEY"},
      {"DELETE FROM ta NOT INDEXED WHERE a = 1", "0 0 TABLE ta"},
      {"DELETE FROM ta INDEXED BY ta_a WHERE a = 1", "0 0 TABLE ta WITH INDEX ta_a"},
      {"DELETE FROM ta INDEXED BY ta_a WHERE rowid = 1", "error: cannot use index: ta_a"},
      {"DELETE FROM ta INDEXED BY nosuch WHERE a = 1", "error: no such index: nosuch"},
      // The TEXT column's index answers only TEXT comparisons.
      {"DELETE FROM tb WHERE b = 1", "0 0 TABLE tb WITH INDEX tb_b"},
      {"DELETE FROM tb WHERE b = a", "0 0 TABLE tb"},
      // An index with another collation cannot answer a BINARY comparison.
      {"DELETE FROM tcb WHERE b = 'x'", "0 0 TABLE tcb"},
      {"DELETE FROM tcb WHERE b = 'x' COLLATE NOCASE", "0 0 TABLE tcb WITH INDEX tcb_b"},
      {"DELETE FROM tcb WHERE c = 1 AND b = 'x'", "0 0 TABLE tcb WITH INDEX tcb_cb"},
      // More equality columns are cheaper.
      {"DELETE FROM tua WHERE a = 1 AND b = 'q'", "0 0 TABLE tua WITH INDEX tua_ab"},
      {"DELETE FROM tua WHERE c = 1 AND a = 2", "0 0 TABLE tua WITH INDEX tua_ca"},
      {"DELETE FROM tac WHERE c = 1", "0 0 TABLE tac"},
      // OR over two indexes: the union, then each operand's own lookup.
      {"DELETE FROM tx WHERE a = 1 OR c = 2",
       "0 0 TABLE tx VIA MULTI-INDEX UNION 0 0 TABLE tx WITH INDEX tx_a 0 0 TABLE tx WITH INDEX tx_c"},
      {"DELETE FROM tx WHERE c = 2 OR rowid = 5",
       "0 0 TABLE tx VIA MULTI-INDEX UNION 0 0 TABLE tx WITH INDEX tx_c "
       "0 0 TABLE tx USING PRIMARY KEY"},
      {"DELETE FROM tx WHERE a = 1 OR b = 2", "0 0 TABLE tx"},
      {"DELETE FROM tx NOT INDEXED WHERE a = 1 OR c = 2", "0 0 TABLE tx"},
      {"DELETE FROM tx WHERE a = 1 OR a = 2", "0 0 TABLE tx WITH INDEX tx_a"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.statement);
    std::string sql = std::string("EXPLAIN QUERY PLAN ") + k.statement;
    EXPECT_EQ(k.plan, exec(sql.c_str()));
  }
}

// A rowid lookup is one probe: no loop over the table.
TEST_F(PlannerDataTest, RowidEqualityProbesWithoutALoop) {
  tavrel3_stmt* s = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3_prepare_v2(c, "DELETE FROM u WHERE rowid = 5", -1, &s, nullptr));
  auto* p = reinterpret_cast<Vdbe*>(s);
  int notExists = 0;
  int rewinds = 0;
  for (int i = 0; i < p->nOp; i++) {
    if (p->aOp[i].opcode == OP_NotExists) notExists++;
    if (p->aOp[i].opcode == OP_Rewind) rewinds++;
  }
  tavrel3_finalize(s);
  EXPECT_EQ(2, notExists);  // the probe, and the deletion's own check of each collected rowid
  EXPECT_EQ(0, rewinds);
}

// Which instructions a statement's program holds: opcode counts, and the OpenRead of a root.
struct ProgramShape {
  int seeks = 0;
  int rowSetAdds = 0;
  int tableOpens = 0;  // OpenRead or OpenWrite of the table's root page
};
static ProgramShape shapeOf(Connection* c, Table* t, const char* sql) {
  ProgramShape shape;
  tavrel3_stmt* s = nullptr;
  EXPECT_EQ(TAVREL_OK, tavrel3_prepare_v2(c, sql, -1, &s, nullptr)) << sql;
  if (s == nullptr) return shape;
  auto* p = reinterpret_cast<Vdbe*>(s);
  for (int i = 0; i < p->nOp; i++) {
    const VdbeOp& op = p->aOp[i];
    if (op.opcode == OP_Seek) shape.seeks++;
    if (op.opcode == OP_RowSetAdd) shape.rowSetAdds++;
    if ((op.opcode == OP_OpenRead || op.opcode == OP_OpenWrite) && op.p2 == static_cast<int>(t->rootPage)) {
      shape.tableOpens++;
    }
  }
  tavrel3_finalize(s);
  return shape;
}

// An index holding every column read answers the loop alone: the table is neither positioned
// nor opened. One row at most is changed in one pass: no rowids are collected.
TEST_F(PlannerDataTest, CoveringIndexesAndOnePassSkipWhatIsNotNeeded) {
  fill("tac");
  fill("tx");
  struct Case {
    const char* table;
    const char* sql;
    int seeks;
    int rowSetAdds;
    int tableOpens;
  };
  const Case cases[] = {
      {"tac", "SELECT a, c FROM tac WHERE a = 2", 0, 0, 0},
      {"tac", "SELECT c, rowid FROM tac WHERE a > 1 AND c < 5", 0, 0, 0},
      {"tac", "SELECT b FROM tac WHERE a = 2", 1, 0, 1},
      {"tac", "SELECT * FROM tac WHERE a = 2", 1, 0, 1},
      {"tac", "DELETE FROM tac WHERE a = 2", 0, 1, 1},  // the delete opens it for writing
      {"tac", "UPDATE tac SET b = 1 WHERE a = 2 AND c = 3", 0, 1, 1},
      {"tac", "UPDATE tac SET b = 1 WHERE rowid = 2", 0, 0, 1},
      {"tx", "SELECT a FROM tx WHERE a = 2 OR c = 3", 0, 2, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    ProgramShape shape = shapeOf(c, table(k.table), k.sql);
    EXPECT_EQ(k.seeks, shape.seeks);
    EXPECT_EQ(k.rowSetAdds, shape.rowSetAdds);
    EXPECT_EQ(k.tableOpens, shape.tableOpens);
  }
  // The answers themselves, against the table read in full.
  EXPECT_EQ(exec("SELECT a, c FROM tac WHERE +a = 2 ORDER BY 2"),
            exec("SELECT a, c FROM tac WHERE a = 2 ORDER BY 2"));
  EXPECT_EQ(exec("SELECT c, rowid FROM tac WHERE +a > 1 AND +c < 5 ORDER BY 2"),
            exec("SELECT c, rowid FROM tac WHERE a > 1 AND c < 5 ORDER BY 2"));
}

// LIKE and GLOB prefixes give index ranges only where the index's order is the function's.
TEST_F(PlannerTest, LikeAndGlobPrefixesUseAnIndexOfTheirCollation) {
  const char* const tables[] = {"l0", "l1", "l2"};
  define("l0", "CREATE TABLE l0(b TEXT COLLATE NOCASE, n)");
  define("l1", "CREATE TABLE l1(b TEXT COLLATE NOCASE, n)");
  define("l1b", "CREATE INDEX l1b ON l1(b)");
  define("l2", "CREATE TABLE l2(b TEXT, n)");
  define("l2b", "CREATE INDEX l2b ON l2(b)");
  const char* const values[] = {"'abc'", "'ABD'", "'ab'", "'a'", "'b'", "'aB@'", "'ab''c'",
                                "'@x'", "'Ab_'", "'ac'", "'abz'", "NULL", "12", "'a%b'",
                                // Blobs in the TEXT column: LIKE reads them by their bytes,
                                // and they sort after every text, beyond the prefix range.
                                "x'6162'", "x'4142'", "x'614263'", "x'616300'", "x'61'", "x''",
                                "x'6162ff'", "x'614240'"};
  auto fill = [&](const char* t) {
    std::string sql = std::string("DELETE FROM ") + t + ";";
    for (const char* v : values) sql += std::string("INSERT INTO ") + t + " VALUES(" + v + ", 0);";
    ASSERT_EQ("", exec(sql.c_str()));
  };
  const char* const wheres[] = {
      "b LIKE 'ab%'", "b LIKE 'AB%'", "b LIKE 'a_c%'", "b LIKE 'ab'", "b LIKE '%b'",
      "b LIKE 'ab''%'", "b LIKE '@%'", "b LIKE 'aB@%'", "b GLOB 'ab*'", "b GLOB 'AB*'",
      "b GLOB 'a[b]*'", "b GLOB 'ab?'", "b LIKE 'ab%' AND n = 0", "b LIKE 'ab%' ESCAPE 'x'",
      "b LIKE 1", "b LIKE '1%'",
  };
  for (const char* w : wheres) {
    SCOPED_TRACE(w);
    std::string want;
    std::string wantRows;
    for (const char* t : tables) {
      SCOPED_TRACE(t);
      fill(t);
      std::string sql = std::string("DELETE FROM ") + t + " WHERE " +
                        (t == tables[0] ? std::string("CASE WHEN ") + w + " THEN 1 END" : w);
      std::string got = run(sql);
      if (t == tables[0]) {
        want = got;
        wantRows = rows(t);
      } else if (std::strcmp(t, "l2") != 0) {
        EXPECT_EQ(want, got);
        EXPECT_EQ(wantRows, rows(t));
        check(t);
      } else {
        check(t);
      }
    }
  }
  // The BINARY table against a BINARY reference.
  define("l3", "CREATE TABLE l3(b TEXT, n)");
  for (const char* w : wheres) {
    SCOPED_TRACE(w);
    fill("l3");
    fill("l2");
    std::string ref = std::string("DELETE FROM l3 WHERE CASE WHEN ") + w + " THEN 1 END";
    std::string want = run(ref);
    std::string sql = std::string("DELETE FROM l2 WHERE ") + w;
    EXPECT_EQ(want, run(sql));
    EXPECT_EQ(rows("l3"), rows("l2"));
  }
  struct Case {
    const char* statement;
    const char* plan;
  };
  const Case cases[] = {
      {"DELETE FROM l1 WHERE b LIKE 'ab%'", "0 0 TABLE l1 WITH INDEX l1b"},
      {"DELETE FROM l1 WHERE b LIKE '%b'", "0 0 TABLE l1"},
      {"DELETE FROM l1 WHERE b GLOB 'ab*'", "0 0 TABLE l1"},
      {"DELETE FROM l2 WHERE b LIKE 'ab%'", "0 0 TABLE l2"},
      {"DELETE FROM l2 WHERE b GLOB 'ab*'", "0 0 TABLE l2 WITH INDEX l2b"},
      {"DELETE FROM l2 WHERE b GLOB '*b'", "0 0 TABLE l2"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.statement);
    std::string sql = std::string("EXPLAIN QUERY PLAN ") + k.statement;
    EXPECT_EQ(k.plan, exec(sql.c_str()));
  }
}

// Joins through the planner directly: the SELECT's tree is parsed, its FROM tables looked up
// and its names resolved here, then the loop nest comes from tavrel3WhereBegin with a body that
// outputs the result columns. Returns the rows (or the plan, with explain), or "error: ...".
class PlannerJoinTest : public PlannerTest {
 protected:
  static void markJoin(Expr* e, int cursor) {
    if (e == nullptr) return;
    e->flags |= EP_FromJoin;
    e->rightJoinTable = cursor;
    markJoin(e->left, cursor);
    markJoin(e->right, cursor);
  }
  std::string query(const char* sql, bool explain = false, std::uint8_t flags = 0) {
    Parse first{};
    first.db = c;
    first.retainSelect = 1;
    char* err = nullptr;
    tavrel3RunParser(&first, sql, &err);
    tavrel3DbFree(c, err);
    tavrel3DbFree(c, first.errMsg);
    if (first.vdbe != nullptr) tavrel3_finalize(reinterpret_cast<tavrel3_stmt*>(first.vdbe));
    tavrel3DbFree(c, first.tableLocks);
    Select* s = first.retainedSelect;
    if (s == nullptr) return "error: no select";
    Parse p{};
    p.db = c;
    p.explain = explain ? 2 : 0;
    std::string out;
    SrcList* from = s->from;
    for (int i = 0; from != nullptr && i < from->count; i++) {
      SrcListItem* item = &from->items[i];
      item->table = tavrel3LocateTable(&p, 0, item->name, item->database);
      if (item->table == nullptr) break;
      item->table->refCount++;
      item->cursor = p.cursorCount++;
      if (tavrel3IndexedByLookup(&p, item) != TAVREL_OK) break;
      if (item->on != nullptr) {
        if ((item->joinType & JT_LEFT) != 0) markJoin(item->on, item->cursor);
        s->where = tavrel3ExprAnd(c, s->where, item->on);
        item->on = nullptr;
      }
    }
    ResolveScope scope{};
    scope.parse = &p;
    scope.from = from;
    if (p.errorCount == 0 && s->where != nullptr) tavrel3ResolveExprNames(&scope, s->where);
    for (int i = 0; p.errorCount == 0 && i < s->results->count; i++) {
      tavrel3ResolveExprNames(&scope, s->results->items[i].expr);
    }
    for (int i = 0; p.errorCount == 0 && s->orderBy != nullptr && i < s->orderBy->count; i++) {
      tavrel3ResolveExprNames(&scope, s->orderBy->items[i].expr);
    }
    // Left set when the loop does not deliver the order: the rows are then shown sorted.
    ExprList* order = s->orderBy;
    if (p.errorCount == 0) {
      Vdbe* v = tavrel3GetVdbe(&p);
      tavrel3VdbeSetSql(v, sql, static_cast<int>(std::strlen(sql)), 1);
      WhereInfo* loop = tavrel3WhereBegin(&p, from, s->where, &order, flags);
      if (loop != nullptr) {
        int n = s->results->count;
        int base = p.registerCount + 1;
        p.registerCount += n;
        for (int i = 0; i < n; i++) tavrel3ExprCode(&p, s->results->items[i].expr, base + i);
        tavrel3VdbeAddOp2(v, OP_ResultRow, base, n);
        tavrel3WhereEnd(loop);
        if (!explain) tavrel3VdbeSetNumCols(v, n);
      }
      tavrel3FinishStatement(&p);
    }
    if (p.errorCount > 0) {
      out = std::string("error: ") + (p.errMsg != nullptr ? p.errMsg : "?");
      if (p.vdbe != nullptr) tavrel3_finalize(reinterpret_cast<tavrel3_stmt*>(p.vdbe));
    } else {
      auto* st = reinterpret_cast<tavrel3_stmt*>(p.vdbe);
      std::vector<std::string> rowsOut;
      int rc;
      while ((rc = tavrel3_step(st)) == TAVREL_ROW) {
        std::string row;
        for (int i = 0; i < tavrel3_column_count(st); i++) {
          row += (i ? (explain ? " " : ",") : "") + show(st, i);
        }
        rowsOut.push_back(row);
      }
      if (rc != TAVREL_DONE) rowsOut.push_back(std::string("error: ") + tavrel3_errmsg(c));
      tavrel3_finalize(st);
      if (!explain && (s->orderBy == nullptr || order != nullptr)) std::sort(rowsOut.begin(), rowsOut.end());
      out = join(rowsOut);
      if (s->orderBy != nullptr && !explain) out = (order == nullptr ? "ordered: " : "sorted: ") + out;
    }
    tavrel3DbFree(c, p.errMsg);
    tavrel3DbFree(c, p.tableLocks);
    tavrel3SelectDelete(c, s);
    return out;
  }
  void SetUp() override {
    PlannerTest::SetUp();
    define("p", "CREATE TABLE p(id INTEGER PRIMARY KEY, name TEXT)");
    define("q", "CREATE TABLE q(pid INTEGER, v)");
    define("qi", "CREATE TABLE qi(pid INTEGER, v)");
    define("qi_pid", "CREATE INDEX qi_pid ON qi(pid)");
    const char* sql =
        "INSERT INTO p VALUES(1, 'one'); INSERT INTO p VALUES(2, 'two');"
        "INSERT INTO p VALUES(3, 'three');"
        "INSERT INTO q VALUES(1, 'a'); INSERT INTO q VALUES(1, 'b'); INSERT INTO q VALUES(3, 'c');"
        "INSERT INTO q VALUES(NULL, 'd'); INSERT INTO q VALUES(4, 'e');"
        "INSERT INTO qi VALUES(1, 'a'); INSERT INTO qi VALUES(1, 'b'); INSERT INTO qi VALUES(3, 'c');"
        "INSERT INTO qi VALUES(NULL, 'd'); INSERT INTO qi VALUES(4, 'e');";
    ASSERT_EQ("", exec(sql));
  }
};

TEST_F(PlannerJoinTest, JoinsGiveTheSameRowsWithAndWithoutAnIndex) {
  const char* const shapes[] = {
      "SELECT p.name, %s.v FROM p, %s WHERE %s.pid = p.id",
      "SELECT p.name, %s.v FROM %s, p WHERE p.id = %s.pid",
      "SELECT p.name, %s.v FROM p, %s WHERE %s.pid = p.id AND p.id > 1",
      "SELECT p.name, %s.v FROM p, %s WHERE %s.pid IN (1, 4) AND p.id = 1",
      "SELECT p.name, %s.v FROM p LEFT JOIN %s ON %s.pid = p.id",
      "SELECT p.name, %s.v FROM p LEFT JOIN %s ON %s.pid = p.id WHERE p.id < 3",
      "SELECT p.name, %s.v FROM p LEFT JOIN %s ON %s.pid = p.id AND %s.v <> 'a'",
      "SELECT p.name, %s.v FROM p LEFT JOIN %s ON %s.pid = p.id WHERE %s.v IS NULL",
      "SELECT p.name, %s.v FROM p LEFT JOIN %s ON %s.pid = p.id WHERE %s.v <> 'a'",
      "SELECT p.name, %s.v FROM p, %s WHERE %s.pid = p.id + 0 OR %s.pid IS NULL",
      "SELECT p.name, %s.v FROM p LEFT JOIN %s ON %s.pid = p.id WHERE %s.pid = 1",
      "SELECT p.name, %s.v FROM p LEFT JOIN %s ON %s.pid = p.id WHERE %s.pid IN (1, 3)",
      "SELECT p.name, %s.v FROM p LEFT JOIN %s ON %s.pid = 1 WHERE %s.pid = p.id",
  };
  for (const char* shape : shapes) {
    SCOPED_TRACE(shape);
    char plain[300];
    char indexed[300];
    std::snprintf(plain, sizeof(plain), shape, "q", "q", "q", "q");
    std::snprintf(indexed, sizeof(indexed), shape, "qi", "qi", "qi", "qi");
    std::string want = query(plain);
    EXPECT_EQ(want, query(indexed));
    EXPECT_EQ(std::string::npos, want.find("error")) << want;
  }
  EXPECT_EQ("one,a one,b three,c two,{}",
            query("SELECT p.name, qi.v FROM p LEFT JOIN qi ON qi.pid = p.id"));
  EXPECT_EQ("one,a one,b", query("SELECT p.name, qi.v FROM p LEFT JOIN qi ON qi.pid = p.id "
                                 "WHERE qi.pid = 1"));
  EXPECT_EQ("two,{}", query("SELECT p.name, qi.v FROM p LEFT JOIN qi ON qi.pid = p.id "
                            "WHERE qi.v IS NULL"));
  EXPECT_EQ("one,b three,c two,{}",
            query("SELECT p.name, qi.v FROM p LEFT JOIN qi ON qi.pid = p.id AND qi.v <> 'a'"));
}

TEST_F(PlannerJoinTest, JoinOrderAndPlans) {
  struct Case {
    const char* sql;
    const char* plan;
  };
  const Case cases[] = {
      // The table with a usable index goes inside; the other is scanned first.
      // Equal scan costs: the earlier table goes outside.
      {"SELECT 1 FROM qi, p WHERE qi.pid = p.id", "0 0 TABLE qi 1 1 TABLE p USING PRIMARY KEY"},
      {"SELECT 1 FROM p, qi WHERE qi.pid = p.id", "0 0 TABLE p 1 1 TABLE qi WITH INDEX qi_pid"},
      // A rowid lookup inside a scan.
      {"SELECT 1 FROM q, p WHERE p.id = q.pid", "0 0 TABLE q 1 1 TABLE p USING PRIMARY KEY"},
      {"SELECT 1 FROM p, q WHERE p.id = q.pid", "0 1 TABLE q 1 0 TABLE p USING PRIMARY KEY"},
      {"SELECT 1 FROM p AS x, q AS y WHERE x.id = y.pid",
       "0 1 TABLE q AS y 1 0 TABLE p AS x USING PRIMARY KEY"},
      // A LEFT JOIN keeps its order.
      {"SELECT 1 FROM q LEFT JOIN p ON p.id = q.pid", "0 0 TABLE q 1 1 TABLE p USING PRIMARY KEY"},
      {"SELECT 1 FROM qi LEFT JOIN p ON p.id = qi.pid", "0 0 TABLE qi 1 1 TABLE p USING PRIMARY KEY"},
      {"SELECT 1 FROM p LEFT JOIN qi ON qi.pid = p.id", "0 0 TABLE p 1 1 TABLE qi WITH INDEX qi_pid"},
      // IS NULL on the right side of a LEFT JOIN is no lookup.
      {"SELECT 1 FROM p LEFT JOIN qi WHERE qi.pid IS NULL", "0 0 TABLE p 1 1 TABLE qi"},
      // A table that can only be scanned goes first, so later tables may use it.
      {"SELECT 1 FROM p, qi WHERE qi.pid IS NULL", "0 0 TABLE p 1 1 TABLE qi WITH INDEX qi_pid"},
      {"SELECT 1 FROM p WHERE id = 2", "0 0 TABLE p USING PRIMARY KEY"},
      {"SELECT 1 FROM p, qi INDEXED BY qi_pid WHERE qi.v = 1", "error: cannot use index: qi_pid"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    EXPECT_EQ(k.plan, query(k.sql, true));
  }
}

// ORDER BY that the rowid or an index delivers needs no sort; the rows come in that order.
TEST_F(PlannerJoinTest, OrderByThroughTheRowidOrAnIndex) {
  define("o", "CREATE TABLE o(a, b, c)");
  define("oa", "CREATE INDEX oa ON o(a)");
  define("obc", "CREATE INDEX obc ON o(b, c)");
  ASSERT_EQ("", exec("INSERT INTO o VALUES(3, 1, 'x'); INSERT INTO o VALUES(1, 2, 'y');"
                     "INSERT INTO o VALUES(NULL, 1, 'z'); INSERT INTO o VALUES(2, 1, 'w');"
                     "INSERT INTO o VALUES('t', NULL, 'v'); INSERT INTO o VALUES(2.5, 2, 'u')"));
  struct Case {
    const char* sql;
    const char* result;
  };
  const Case cases[] = {
      {"SELECT rowid FROM o ORDER BY rowid", "ordered: 1 2 3 4 5 6"},
      {"SELECT rowid FROM o ORDER BY rowid DESC", "ordered: 6 5 4 3 2 1"},
      {"SELECT rowid FROM o WHERE rowid > 2 AND rowid <= 5 ORDER BY rowid DESC", "ordered: 5 4 3"},
      {"SELECT rowid FROM o WHERE rowid >= 2 AND rowid < 5 ORDER BY rowid DESC", "ordered: 4 3 2"},
      {"SELECT rowid FROM o WHERE rowid < 3 ORDER BY rowid DESC", "ordered: 2 1"},
      {"SELECT a FROM o ORDER BY a", "ordered: {} 1 2 2.5 3 t"},
      {"SELECT a FROM o ORDER BY a DESC", "ordered: t 3 2.5 2 1 {}"},
      {"SELECT a FROM o WHERE a > 1 ORDER BY a DESC", "ordered: t 3 2.5 2"},
      {"SELECT a FROM o WHERE a >= 1 AND a < 3 ORDER BY a DESC", "ordered: 2.5 2 1"},
      {"SELECT a FROM o WHERE a > 1 AND a <= 3 ORDER BY a", "ordered: 2 2.5 3"},
      {"SELECT c FROM o WHERE b = 1 ORDER BY c DESC", "ordered: z x w"},
      {"SELECT c FROM o WHERE b = 1 ORDER BY c", "ordered: w x z"},
      {"SELECT c FROM o WHERE b = 1 ORDER BY b, c DESC", "ordered: z x w"},
      {"SELECT c FROM o WHERE b = 1 AND c < 'z' ORDER BY c", "ordered: w x"},
      {"SELECT c FROM o WHERE b = 1 AND c <= 'x' ORDER BY c DESC", "ordered: x w"},
      {"SELECT b, c FROM o ORDER BY b, c", "ordered: {},v 1,w 1,x 1,z 2,u 2,y"},
      {"SELECT b, c FROM o ORDER BY b DESC, c DESC", "ordered: 2,y 2,u 1,z 1,x 1,w {},v"},
      {"SELECT b, c FROM o ORDER BY b, c DESC", "sorted: 1,w 1,x 1,z 2,u 2,y {},v"},
      {"SELECT b, c FROM o ORDER BY b, c, rowid", "ordered: {},v 1,w 1,x 1,z 2,u 2,y"},
      {"SELECT b, c FROM o ORDER BY b, rowid", "sorted: 1,w 1,x 1,z 2,u 2,y {},v"},
      {"SELECT a FROM o WHERE a IN (1, 3) ORDER BY a", "sorted: 1 3"},
      {"SELECT a FROM o ORDER BY a COLLATE NOCASE", "sorted: 1 2 2.5 3 t {}"},
      {"SELECT a FROM o WHERE rowid = 2 ORDER BY c", "ordered: 1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    EXPECT_EQ(k.result, query(k.sql));
  }
  EXPECT_EQ("0 0 TABLE o WITH INDEX oa ORDER BY", query("SELECT a FROM o ORDER BY a DESC", true));
  EXPECT_EQ("0 0 TABLE o USING PRIMARY KEY ORDER BY",
            query("SELECT a FROM o ORDER BY rowid", true));
  EXPECT_EQ("0 0 TABLE o WITH INDEX obc ORDER BY",
            query("SELECT a FROM o WHERE b = 2 ORDER BY c DESC", true));
}

// min() and max(): the list is the one argument; the planner reads it ascending for min()
// (skipping NULLs when the index gives the order) and descending for max(), whatever its own
// sort order says.
TEST_F(PlannerJoinTest, MinAndMaxOrderTheirArgument) {
  define("m", "CREATE TABLE m(a, b, c)");
  define("ma", "CREATE INDEX ma ON m(a)");
  define("mbc", "CREATE INDEX mbc ON m(b, c)");
  define("mcd", "CREATE INDEX mcd ON m(c DESC)");
  ASSERT_EQ("", exec("INSERT INTO m VALUES(3, 1, 'x'); INSERT INTO m VALUES(1, 2, 'y');"
                     "INSERT INTO m VALUES(NULL, 1, NULL); INSERT INTO m VALUES(2, 1, 'w');"
                     "INSERT INTO m VALUES(NULL, NULL, 'v'); INSERT INTO m VALUES(2.5, 2, NULL)"));
  struct Case {
    const char* sql;
    std::uint8_t flags;
    const char* result;
  };
  const Case cases[] = {
      {"SELECT a FROM m ORDER BY a", WHERE_ORDERBY_MIN, "ordered: 1 2 2.5 3"},
      {"SELECT a FROM m ORDER BY a DESC", WHERE_ORDERBY_MIN, "ordered: 1 2 2.5 3"},
      {"SELECT a FROM m ORDER BY a", WHERE_ORDERBY_MAX, "ordered: 3 2.5 2 1 {} {}"},
      {"SELECT a FROM m WHERE a > 1 ORDER BY a", WHERE_ORDERBY_MIN, "ordered: 2 2.5 3"},
      // An equality on the index's first column: NULLs of the second are skipped.
      {"SELECT c FROM m WHERE b = 1 ORDER BY c", WHERE_ORDERBY_MIN, "ordered: w x"},
      {"SELECT c FROM m WHERE b = 1 ORDER BY c", WHERE_ORDERBY_MAX, "ordered: x w {}"},
      // min() of the equality column itself: every row of the value, NULL or not in c.
      {"SELECT b FROM m WHERE b = 1 ORDER BY b", WHERE_ORDERBY_MIN, "ordered: 1 1 1"},
      // (DESC is dropped in the legacy file format: mcd is ascending.)
      {"SELECT c FROM m INDEXED BY mcd WHERE c > '' ORDER BY c", WHERE_ORDERBY_MIN,
       "ordered: v w x y"},
      {"SELECT rowid FROM m ORDER BY rowid", WHERE_ORDERBY_MAX, "ordered: 6 5 4 3 2 1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    EXPECT_EQ(k.result, query(k.sql, false, k.flags));
  }
}

// reverse_unordered_selects: every loop without an ORDER BY runs backwards.
TEST_F(PlannerJoinTest, ReverseUnorderedSelectsReversesEveryScan) {
  ASSERT_EQ("", exec("PRAGMA reverse_unordered_selects = 1"));
  struct Case {
    const char* sql;
    const char* result;
  };
  const Case cases[] = {
      {"SELECT rowid FROM q", "5 4 3 2 1"},
      {"SELECT rowid FROM qi WHERE pid = 1", "2 1"},
      {"SELECT rowid FROM qi WHERE pid > 0", "5 3 2 1"},
      {"SELECT rowid FROM q WHERE rowid > 2", "5 4 3"},
      {"SELECT rowid FROM q ORDER BY rowid", "1 2 3 4 5"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    EXPECT_EQ(k.result, exec(k.sql));
  }
  ASSERT_EQ("", exec("PRAGMA reverse_unordered_selects = 0"));
  EXPECT_EQ("1 2 3 4 5", exec("SELECT rowid FROM q"));
}

TEST_F(PlannerJoinTest, AtMost64TablesInAJoin) {
  std::string sql = "SELECT 1 FROM p";
  for (int i = 1; i < 65; i++) sql += ", p AS p" + std::to_string(i);
  EXPECT_EQ("error: at most 64 tables in a join", query(sql.c_str(), true));
}

}  // namespace
