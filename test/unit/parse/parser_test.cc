// The statement loop, the LALR(1) parser and its trees: every grammar rule, the exact messages,
// keyword fallback, operator precedence, the stack limit and memory on every path.
#include "parse/parse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "main/connection.h"
#include "parse/parse_int.h"
#include "parse/token_codes.h"
#include "parse/tokenize.h"
#include "vdbe/opcodes.h"
#include "vdbe/vdbe.h"

namespace {

// An open connection with its default limits; tests lower them through the record.
struct TestConnection {
  // Must stay declared before c: members are initialised in declaration order, so the null goes in
  // first and open() then fills it. With the two swapped, the initialiser would run after open()
  // and wipe the handle the destructor has to close.
  Connection* handle = nullptr;
  Connection& c;
  TestConnection() : c(open()) {}
  ~TestConnection() { tavrel3_close(handle); }
  Connection& open() {
    EXPECT_EQ(TAVREL_OK, tavrel3_open(":memory:", &handle));
    return *handle;
  }
};

// The strings are copies, so a result can be read after run has freed the parser's message and the
// SQL argument is gone.
struct Result {
  int errors;
  int rc;
  std::string message;  // "" when none
  std::string tail;
};

// Parses sql with a new Parse and reports the outcome. Without c it uses its own connection with
// default limits, so such calls cannot affect one another; passing c lets a test change the record
// beforehand and look at it afterwards. A nonzero nested admits register references such as #5.
Result run(const std::string& sql, Connection* c = nullptr, int nested = 0) {
  TestConnection local;
  Parse parse;
  // Has to come before the assignments below, which it would erase. It also gives the pointers
  // read at the end, such as vdbe and retainedSelect, a defined start.
  std::memset(&parse, 0, sizeof parse);
  parse.db = c ? c : &local.c;
  parse.nested = static_cast<std::uint8_t>(nested);
  // SELECT trees are kept instead of compiled, so every statement stops at code generation.
  parse.retainSelect = 1;
  char* message = nullptr;
  Result r;
  r.errors = tavrel3RunParser(&parse, sql.c_str(), &message);
  r.rc = parse.rc;
  r.message = message ? message : "";
  r.tail = parse.tail ? parse.tail : "";
  tavrel3DbFree(parse.db, message);
  // With retainSelect set, the tree stays with the Parse when the parser returns, so deleting it
  // falls to the caller.
  tavrel3SelectDelete(parse.db, parse.retainedSelect);
  // Statements that reach code generation leave a program to finalise.
  if (parse.vdbe != nullptr) (void)tavrel3VdbeFinalize(parse.vdbe);
  return r;
}

std::string messageOf(const std::string& sql) { return run(sql).message; }

// Every statement form of the grammar; each parses and stops only at code generation.
TEST(ParserTest, ValidCorpusParses) {
  // kind is the statement name that the "is not available" message begins with. The EXPLAIN rows
  // carry SELECT, because the message names the statement being explained.
  struct Case {
    const char* sql;
    const char* kind;
  };
  // Rows are judged on grammar alone, so they may name tables that the empty database lacks or use
  // HAVING without GROUP BY. The last rows show that a final semicolon, a trailing comment and an
  // unclosed block comment all end a statement without an error.
  const Case cases[] = {
      {"BEGIN", "BEGIN"},
      {"BEGIN DEFERRED", "BEGIN"},
      {"BEGIN IMMEDIATE TRANSACTION", "BEGIN"},
      {"BEGIN EXCLUSIVE TRANSACTION t1", "BEGIN"},
      {"COMMIT", "COMMIT"},
      {"COMMIT TRANSACTION", "COMMIT"},
      {"END TRANSACTION x", "COMMIT"},
      {"ROLLBACK", "ROLLBACK"},
      {"ROLLBACK TRANSACTION", "ROLLBACK"},
      {"SAVEPOINT sp", "SAVEPOINT"},
      {"RELEASE sp", "RELEASE"},
      {"RELEASE SAVEPOINT sp", "RELEASE"},
      {"ROLLBACK TO sp", "ROLLBACK TO"},
      {"ROLLBACK TRANSACTION TO SAVEPOINT sp", "ROLLBACK TO"},
      {"ROLLBACK TRANSACTION t TO sp", "ROLLBACK TO"},
      {"CREATE TABLE t(a)", "CREATE TABLE"},
      {"CREATE TEMP TABLE IF NOT EXISTS main.t(a INTEGER, b)", "CREATE TABLE"},
      {"CREATE TEMPORARY TABLE t(a VARCHAR(10), b NUMERIC(10, 2), c 'quoted type' x)",
       "CREATE TABLE"},
      {"CREATE TABLE t(a INT(+5), b DECIMAL(-1.5, 2))", "CREATE TABLE"},
      {"CREATE TABLE t(a DEFAULT 1, b DEFAULT 'x', c DEFAULT -1, d DEFAULT +2.5,"
       " e DEFAULT NULL, f DEFAULT x'00', g DEFAULT CURRENT_TIMESTAMP, h DEFAULT (1+2),"
       " i DEFAULT abc, j DEFAULT - 3)",
       "CREATE TABLE"},
      {"CREATE TABLE t(a NULL, b NOT NULL, c NOT NULL ON CONFLICT REPLACE,"
       " d NULL ON CONFLICT IGNORE)",
       "CREATE TABLE"},
      {"CREATE TABLE t(a INTEGER PRIMARY KEY AUTOINCREMENT, b UNIQUE, c CHECK(c > 0))",
       "CREATE TABLE"},
      {"CREATE TABLE t(a PRIMARY KEY DESC ON CONFLICT ABORT, b UNIQUE ON CONFLICT FAIL)",
       "CREATE TABLE"},
      {"CREATE TABLE t(a REFERENCES u, b REFERENCES u(x, y) ON DELETE CASCADE"
       " ON UPDATE SET NULL ON INSERT SET DEFAULT MATCH full, c REFERENCES u ON DELETE RESTRICT)",
       "CREATE TABLE"},
      {"CREATE TABLE t(a REFERENCES u DEFERRABLE INITIALLY DEFERRED,"
       " b REFERENCES u NOT DEFERRABLE INITIALLY IMMEDIATE, c DEFERRABLE)",
       "CREATE TABLE"},
      {"CREATE TABLE t(a COLLATE nocase, b CONSTRAINT nn NOT NULL CONSTRAINT d DEFAULT 5)",
       "CREATE TABLE"},
      {"CREATE TABLE t(a, b, PRIMARY KEY(a, b))", "CREATE TABLE"},
      {"CREATE TABLE t(a, b, PRIMARY KEY(a COLLATE nocase DESC AUTOINCREMENT) ON CONFLICT"
       " ROLLBACK, UNIQUE(b) CONSTRAINT c CHECK(a<b) ON CONFLICT IGNORE)",
       "CREATE TABLE"},
      {"CREATE TABLE t(a, b, FOREIGN KEY(a) REFERENCES u(x) ON DELETE CASCADE"
       " NOT DEFERRABLE INITIALLY DEFERRED, FOREIGN KEY(b) REFERENCES v)",
       "CREATE TABLE"},
      {"CREATE TABLE t(a, UNIQUE(a) UNIQUE(a))", "CREATE TABLE"},
      {"CREATE TABLE t AS SELECT 1", "CREATE TABLE"},
      {"CREATE TABLE \"t\"([a], `b`, 'c')", "CREATE TABLE"},
      {"CREATE TABLE t(indexed, left, right)", "CREATE TABLE"},
      {"CREATE VIEW v AS SELECT 1", "CREATE VIEW"},
      {"CREATE TEMP VIEW IF NOT EXISTS d.v AS SELECT a FROM t", "CREATE VIEW"},
      {"DROP TABLE t", "DROP TABLE"},
      {"DROP TABLE IF EXISTS main.t", "DROP TABLE"},
      {"DROP VIEW IF EXISTS v", "DROP VIEW"},
      {"CREATE INDEX i ON t(a)", "CREATE INDEX"},
      {"CREATE UNIQUE INDEX IF NOT EXISTS d.i ON t(a COLLATE binary ASC, b DESC)",
       "CREATE INDEX"},
      {"DROP INDEX IF EXISTS d.i", "DROP INDEX"},
      {"SELECT 1", "SELECT"},
      {"SELECT ALL a, b AS x, c y, d 'z', * , t.* FROM t", "SELECT"},
      {"SELECT DISTINCT a FROM t WHERE a > 1 GROUP BY a, b HAVING count(*) > 1"
       " ORDER BY a DESC, b ASC, c LIMIT 10 OFFSET 5",
       "SELECT"},
      {"SELECT a FROM t LIMIT 10, 20", "SELECT"},
      {"SELECT a FROM t HAVING a", "SELECT"},
      {"SELECT 1 UNION SELECT 2 UNION ALL SELECT 3 EXCEPT SELECT 4 INTERSECT SELECT 5"
       " ORDER BY 1",
       "SELECT"},
      {"SELECT * FROM a, b JOIN c LEFT JOIN d ON a.x = d.x LEFT OUTER JOIN e USING (x, y)"
       " NATURAL JOIN f CROSS JOIN g INNER JOIN h ON 1",
       "SELECT"},
      {"SELECT * FROM main.t AS x INDEXED BY i, u NOT INDEXED, v AS \"w\"", "SELECT"},
      {"SELECT * FROM (SELECT 1) AS s, (SELECT 2) ON 1 USING (a)", "SELECT"},
      {"SELECT * FROM (a, b)", "SELECT"},
      {"SELECT * FROM (a JOIN b) AS j, c", "SELECT"},
      {"SELECT * FROM t, (a LEFT JOIN b ON 1) ON 2", "SELECT"},
      {"SELECT a.b.c, b.c, \"q\".x, 'str'.y FROM t", "SELECT"},
      {"SELECT -a, +b, ~c, NOT d, a || b, a * b / c % d, a + b - c, a << b >> c & d | e",
       "SELECT"},
      {"SELECT a < b, a <= b, a > b, a >= b, a = b, a == b, a != b, a <> b, a AND b OR c",
       "SELECT"},
      {"SELECT a IS NULL, a ISNULL, a NOTNULL, a NOT NULL, a IS NOT NULL", "SELECT"},
      {"SELECT a LIKE b, a NOT LIKE b ESCAPE c, a GLOB b, a REGEXP b, a MATCH b,"
       " a NOT MATCH b, a NOT GLOB b ESCAPE 'x'",
       "SELECT"},
      {"SELECT a BETWEEN 1 AND 2, a NOT BETWEEN b AND c AND d", "SELECT"},
      {"SELECT a IN (1, 2), a NOT IN (), a IN (SELECT 1), a NOT IN (SELECT b FROM t),"
       " a IN t, a NOT IN main.t",
       "SELECT"},
      {"SELECT (SELECT 1), EXISTS (SELECT 1), NOT EXISTS (SELECT 2), (1)", "SELECT"},
      {"SELECT CASE WHEN a THEN b END, CASE a WHEN 1 THEN 2 WHEN 3 THEN 4 ELSE 5 END",
       "SELECT"},
      {"SELECT CAST(a AS INTEGER), CAST(b AS VARCHAR(10)), CAST(c AS 'x' y)", "SELECT"},
      {"SELECT f(), f(*), f(a), f(DISTINCT a), f(ALL a, b), count(*)", "SELECT"},
      {"SELECT replace(1, 2, 3), glob(a, b), like(a, b), match(a, b), end(1), key(2)",
       "SELECT"},
      {"SELECT a COLLATE nocase, 'x' COLLATE \"binary\"", "SELECT"},
      {"SELECT NULL, 1, 1.5, .5, 1e10, x'0aFF', 'text', CURRENT_TIME, CURRENT_DATE,"
       " current_timestamp",
       "SELECT"},
      {"SELECT ?, ?5, :a, @b, $c, $d::e(f), #name", "SELECT"},
      {"SELECT RAISE(IGNORE), RAISE(ROLLBACK, 'm'), RAISE(ABORT, m), RAISE(FAIL, \"m\")",
       "SELECT"},
      {"SELECT left.x, indexed FROM t", "SELECT"},
      {"SELECT a FROM t WHERE b IN (SELECT c FROM u WHERE d = (SELECT e FROM v))", "SELECT"},
      {"DELETE FROM t", "DELETE"},
      {"DELETE FROM main.t INDEXED BY i WHERE a = 1", "DELETE"},
      {"DELETE FROM t NOT INDEXED", "DELETE"},
      {"UPDATE t SET a = 1", "UPDATE"},
      {"UPDATE OR REPLACE main.t INDEXED BY i SET a = 1, b = b + 1 WHERE c", "UPDATE"},
      {"UPDATE OR ROLLBACK t NOT INDEXED SET a = 1", "UPDATE"},
      {"UPDATE OR ABORT t SET a=1", "UPDATE"},
      {"UPDATE OR FAIL t SET a=1", "UPDATE"},
      {"UPDATE OR IGNORE t SET a=1", "UPDATE"},
      {"INSERT INTO t VALUES (1)", "INSERT"},
      {"INSERT OR IGNORE INTO main.t (a, b) VALUES (1, 2)", "INSERT"},
      {"INSERT INTO t SELECT * FROM u", "INSERT"},
      {"INSERT INTO t (a) SELECT 1 UNION SELECT 2", "INSERT"},
      {"INSERT INTO t DEFAULT VALUES", "INSERT"},
      {"REPLACE INTO t VALUES (1, 2)", "INSERT"},
      {"VACUUM", "VACUUM"},
      {"VACUUM main", "VACUUM"},
      {"PRAGMA cache_size", "PRAGMA"},
      {"PRAGMA main.cache_size = 100", "PRAGMA"},
      {"PRAGMA cache_size = -100", "PRAGMA"},
      {"PRAGMA cache_size = +1.5", "PRAGMA"},
      {"PRAGMA journal_mode = DELETE", "PRAGMA"},
      {"PRAGMA foo = ON", "PRAGMA"},
      {"PRAGMA foo = 'str'", "PRAGMA"},
      {"PRAGMA foo = bar", "PRAGMA"},
      {"PRAGMA table_info(t)", "PRAGMA"},
      {"PRAGMA x(5)", "PRAGMA"},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END", "CREATE TRIGGER"},
      {"CREATE TEMP TRIGGER IF NOT EXISTS main.tr BEFORE DELETE ON main.t FOR EACH ROW"
       " WHEN old.a > 1 BEGIN DELETE FROM u WHERE x = old.a; END",
       "CREATE TRIGGER"},
      {"CREATE TRIGGER tr INSTEAD OF UPDATE OF a, b ON v BEGIN"
       " UPDATE OR REPLACE u SET x = new.a WHERE y; INSERT INTO u (a) VALUES (new.a);"
       " REPLACE INTO u SELECT 1; INSERT OR FAIL INTO u VALUES (RAISE(IGNORE));"
       " SELECT RAISE(ABORT, 'no'); DELETE FROM u; END",
       "CREATE TRIGGER"},
      {"CREATE TRIGGER tr UPDATE ON t BEGIN SELECT 1; END", "CREATE TRIGGER"},
      {"DROP TRIGGER tr", "DROP TRIGGER"},
      {"DROP TRIGGER IF EXISTS main.tr", "DROP TRIGGER"},
      {"ATTACH 'file.db' AS aux", "ATTACH"},
      {"ATTACH DATABASE :f AS 'aux' KEY 'secret'", "ATTACH"},
      {"DETACH aux", "DETACH"},
      {"DETACH DATABASE aux", "DETACH"},
      {"REINDEX", "REINDEX"},
      {"REINDEX main.i", "REINDEX"},
      {"ANALYZE", "ANALYZE"},
      {"ANALYZE t", "ANALYZE"},
      {"ALTER TABLE t RENAME TO u", "ALTER TABLE"},
      {"ALTER TABLE main.t ADD COLUMN c INTEGER DEFAULT 0 NOT NULL", "ALTER TABLE"},
      {"ALTER TABLE t ADD c", "ALTER TABLE"},
      {"CREATE VIRTUAL TABLE v USING fts3", "CREATE VIRTUAL TABLE"},
      {"CREATE VIRTUAL TABLE main.v USING fts3(content, tokenize simple, x(1, 2) y,)",
       "CREATE VIRTUAL TABLE"},
      {"CREATE VIRTUAL TABLE v USING m(SELECT FROM WHERE; 'a' = 1)", "CREATE VIRTUAL TABLE"},
      {"EXPLAIN SELECT 1", "SELECT"},
      {"EXPLAIN QUERY PLAN SELECT 1", "SELECT"},
      {"SELECT 1;", "SELECT"},
      {"SELECT 1 -- trailing comment", "SELECT"},
      {"SELECT 1 /* open comment", "SELECT"},
  };
  // Data definition and data changes compile in their own layers, whose messages their own
  // tests check; here those statements need only parse.
  const std::string compiled[] = {"CREATE TABLE", "CREATE VIEW", "CREATE INDEX", "DROP TABLE",
                                  "DROP VIEW",    "DROP INDEX",  "REINDEX",      "ATTACH",
                                  "DETACH",       "ALTER TABLE", "INSERT",       "UPDATE",
                                  "DELETE",       "BEGIN",       "COMMIT",       "ROLLBACK",
                                  "SAVEPOINT",    "RELEASE",     "ROLLBACK TO",  "PRAGMA",
                                  "VACUUM",       "ANALYZE",     "CREATE TRIGGER", "DROP TRIGGER",
                                  "CREATE VIRTUAL TABLE"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Result r = run(c.sql);
    // The elements are std::string, so this compares text, not pointers. The list holds each kind
    // of the table except SELECT, so just the SELECT rows reach the exact checks after this block.
    if (std::find(std::begin(compiled), std::end(compiled), c.kind) != std::end(compiled)) {
      // Other messages are tolerated, since these statements go on to be compiled against a
      // database without the tables they name.
      EXPECT_EQ(std::string::npos, r.message.find("syntax error"));
      EXPECT_EQ(std::string::npos, r.message.find(std::string(c.kind) + " is not available"));
      continue;
    }
    // For a SELECT this message is the sign of success: it comes from code generation, so the
    // grammar has accepted the whole statement by then.
    EXPECT_EQ(std::string(c.kind) + " is not available yet", r.message);
    EXPECT_EQ(TAVREL_ERROR, r.rc);
    EXPECT_EQ(2, r.errors);  // the message, and handing it over
  }
}

TEST(ParserTest, InvalidStatementsGiveExactMessages) {
  struct Case {
    const char* sql;
    const char* message;
  };
  // The rows mark where the grammar stops. After IS just NULL or NOT NULL fits, so IS b fails at
  // b. left may be a column name but not a function name, so left(1) fails at the parenthesis.
  // VALUES takes one row, so a second fails at the comma. Text that ends too early is reported
  // near an empty token. Words before JOIN are parsed first and judged afterwards, so LEFT x y
  // gets a join message instead of a syntax error.
  const Case cases[] = {
      {"SELEC 1", "near \"SELEC\": syntax error"},
      {"SELECT a IS b", "near \"b\": syntax error"},
      {"SELECT left(1)", "near \"(\": syntax error"},
      {"SELECT 1 FROM t RIGHT JOIN u", "RIGHT and FULL OUTER JOINs are not currently supported"},
      {"SELECT 1 FROM t FULL OUTER JOIN u",
       "RIGHT and FULL OUTER JOINs are not currently supported"},
      {"SELECT 1 FROM t INNER OUTER JOIN u", "unknown or unsupported join type: INNER OUTER"},
      {"SELECT 1 FROM t LEFT x y JOIN u", "unknown or unsupported join type: LEFT x y"},
      {"SELECT 1 FROM t NATURAL foo JOIN u", "unknown or unsupported join type: NATURAL foo"},
      {"SELECT ?1000", "variable number must be between ?1 and ?999"},
      {"SELECT ?0", "variable number must be between ?1 and ?999"},
      {"SELECT ?99999999999999999999", "variable number must be between ?1 and ?999"},
      {"INSERT INTO t VALUES (1), (2)", "near \",\": syntax error"},
      // The head of a trigger is compiled when it is reduced (its table must exist): the body
      // without steps is checked in test/tcl/trigger.test, over a table.
      {"CREATE TRIGGER tr AFTER INSERT t BEGIN SELECT 1; END", "near \"t\": syntax error"},
      {"CREATE VIRTUAL TABLE v USING m(a (b (c)))", "near \"(\": syntax error"},
      {"SELECT #5", "near \"#5\": syntax error"},
      {"SELECT 'abc", "unrecognized token: \"'abc\""},
      {"SELECT 12abc", "unrecognized token: \"12abc\""},
      {"SELECT x'0G'", "unrecognized token: \"x'0G'\""},
      {"SELECT $", "unrecognized token: \"$\""},
      {"SELECT 1 +", "near \"\": syntax error"},
      {"SELECT (1", "near \"\": syntax error"},
      {"CREATE VIEW v AS SELECT ?", "parameters are not allowed in views"},
      {"CREATE VIEW v AS SELECT :a", "parameters are not allowed in views"},
      {"SELECT a FROM t WHERE", "near \"\": syntax error"},
      {"SELECT * FROM t AS TABLE", "near \"TABLE\": syntax error"},
      {"CREATE TABLE t(a) garbage", "near \"garbage\": syntax error"},
      {"DELETE FROM t.u.v", "near \".\": syntax error"},
      {"UPDATE t SET a = 1 LIMIT 5", "near \"LIMIT\": syntax error"},
      // IF falls back to a table name here; NOT then fails.
      {"CREATE VIRTUAL TABLE IF NOT EXISTS v USING m", "near \"NOT\": syntax error"},
      {"CREATE TEMP VIRTUAL TABLE v USING m", "near \"VIRTUAL\": syntax error"},
      {"PRAGMA x(-1)", "near \"-\": syntax error"},
      {"SELECT 1 SELECT 2", "near \"SELECT\": syntax error"},
      {"\x0bSELECT 1", "unrecognized token: \"\x0b\""},
      {"SELECT 1 !", "unrecognized token: \"!\""},
      {"SELECT count(DISTINCT)", "near \")\": syntax error"},
      {"SELECT f(a,)", "near \")\": syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Result r = run(c.sql);
    EXPECT_EQ(c.message, r.message);
    EXPECT_NE(0, r.errors);
    EXPECT_EQ(TAVREL_ERROR, r.rc);
  }
}

TEST(ParserTest, TooManyFunctionArguments) {
  std::string args = "1";
  // args starts with one argument and i runs from 1 to 126, which makes 127 in all. That call
  // passes; the extra ,1 below makes 128 and is refused. The run uses default limits, so a changed
  // default moves this boundary.
  for (int i = 1; i < 127; i++) args += ",1";
  EXPECT_EQ("SELECT is not available yet", messageOf("SELECT f(" + args + ")"));
  EXPECT_EQ("too many arguments on function f", messageOf("SELECT f(" + args + ",1)"));
}

TEST(ParserTest, TooManyColumnsInSetListAndIndex) {
  TestConnection tc;
  tc.c.limits[TAVREL_LIMIT_COLUMN] = 2;
  EXPECT_EQ("too many columns in set list", run("UPDATE t SET a=1, b=2, c=3", &tc.c).message);
  // Two assignments are within the limit, so the UPDATE goes on to be compiled and may fail for
  // another reason, as there is no table t. Just the absence of the set-list message can be
  // checked.
  EXPECT_EQ(std::string::npos,
            run("UPDATE t SET a=1, b=2", &tc.c).message.find("too many columns in set list"));
  EXPECT_EQ("too many columns in index", run("CREATE INDEX i ON t(a, b, c)", &tc.c).message);
}

TEST(ParserTest, TooManyVariables) {
  TestConnection tc;
  // Three bare ? take the numbers 1 to 3 and fit; a fourth would need 4. Distinct names use up
  // numbers the same way, so :d is one too many, whereas the second :a reuses the number of the
  // first and the total stays at 3.
  tc.c.limits[TAVREL_LIMIT_VARIABLE_NUMBER] = 3;
  EXPECT_EQ("SELECT is not available yet", run("SELECT ?, ?, ?", &tc.c).message);
  EXPECT_EQ("too many SQL variables", run("SELECT ?, ?, ?, ?", &tc.c).message);
  EXPECT_EQ("too many SQL variables", run("SELECT :a, :b, :c, :d", &tc.c).message);
  EXPECT_EQ("SELECT is not available yet", run("SELECT :a, :b, :c, :a", &tc.c).message);
}

TEST(ParserTest, ExpressionDepthLimit) {
  TestConnection tc;
  // A literal has height 1 and each + adds a level above its left operand. Five ones with four
  // pluses reach 1 + 4 = 5 and pass; six ones reach 6 and fail.
  tc.c.limits[TAVREL_LIMIT_EXPR_DEPTH] = 5;
  EXPECT_EQ("SELECT is not available yet", run("SELECT 1+1+1+1+1", &tc.c).message);
  EXPECT_EQ("Expression tree is too large (maximum depth 5)",
            run("SELECT 1+1+1+1+1+1", &tc.c).message);
}

TEST(ParserTest, StatementLoopEdges) {
  // A text of only semicolons and blanks makes nothing and reports nothing.
  for (const char* sql : {"", ";", " ; ;; ", "-- only a comment", "/* c */ ;"}) {
    SCOPED_TRACE(sql);
    Result r = run(sql);
    EXPECT_EQ(0, r.errors);
    EXPECT_EQ("", r.message);
  }
  // The first statement's error stops the loop; the tail follows its semicolon.
  Result r = run("SELECT 1; SELECT 2");
  EXPECT_EQ(" SELECT 2", r.tail);
  EXPECT_EQ("SELECT is not available yet", r.message);
  // The semicolon of a statement is part of it: the tail is empty after the last one.
  EXPECT_EQ("", run("SELECT 1").tail);
}

TEST(ParserTest, SqlLengthLimitAndInterrupt) {
  TestConnection tc;
  // The text below is 16 bytes long, so it is refused for its length, with a code of its own
  // instead of the general error.
  tc.c.limits[TAVREL_LIMIT_SQL_LENGTH] = 10;
  Result r = run("SELECT 1 + 2 + 3", &tc.c);
  EXPECT_EQ(TAVREL_TOOBIG, r.rc);
  EXPECT_EQ("String or BLOB exceeded size limit", r.message);
  TestConnection ti;
  // What becomes of the flag depends on activeStatementCount. With 1 the parser honours it and
  // stops with the interrupt code; with 0 it clears the flag and parses as usual, which the last
  // check of this test confirms.
  ti.c.interrupted = 1;
  ti.c.activeStatementCount = 1;  // a running statement keeps the flag
  r = run("SELECT 1", &ti.c);
  EXPECT_EQ(TAVREL_INTERRUPT, r.rc);
  EXPECT_EQ("interrupt", r.message);
  ti.c.activeStatementCount = 0;  // otherwise it is cleared first
  r = run("SELECT 1", &ti.c);
  EXPECT_EQ("SELECT is not available yet", r.message);
  EXPECT_EQ(0, ti.c.interrupted);
}

TEST(ParserTest, RegisterReferencesOnlyWhenNested) {
  Result r = run("SELECT #5", nullptr, 1);
  EXPECT_EQ("SELECT is not available yet", r.message);
}

// Keywords that may stand for names are accepted wherever only a name fits; the others are not.
TEST(ParserTest, KeywordFallbackToIdentifier) {
  for (int i = 0; i < tavrel3KeywordCount(); i++) {
    int code;
    std::string word(tavrel3KeywordName(i, &code));
    SCOPED_TRACE(word);
    // The word is used twice, as a column alias and as a table alias, so one that fits in just one
    // of the two places still fails.
    std::string sql = "SELECT x AS " + word + " FROM t AS " + word;
    // tavrel3KeywordFallsBack is false for the join words and INDEXED, yet the grammar itself
    // takes them as names; LEFT, for example, passes through TK_JOIN_KW. Another keyword accepted
    // by such a rule has to be added to this condition.
    bool asName = tavrel3KeywordFallsBack(code) || code == TK_JOIN_KW || code == TK_INDEXED;
    std::string message = messageOf(sql);
    if (asName) {
      EXPECT_EQ("SELECT is not available yet", message);
      EXPECT_EQ("", messageOf("PRAGMA " + word));  // an unknown pragma does nothing
      // The statement parses; compiling it finds no table of that name.
      EXPECT_EQ(0u, messageOf("INSERT INTO " + word + "(" + word + ") VALUES(1)")
                        .find("no such table: "));
    } else {
      EXPECT_EQ("near \"" + word + "\": syntax error", message);
    }
  }
}

// ---- Tree shapes ----

class TreeTest : public ::testing::Test {
 protected:
  // One Parse serves a whole test and may parse several texts. retainSelect is set once and holds
  // for them all, but rc and the retained tree have to be reset between parses.
  void SetUp() override {
    std::memset(&parse_, 0, sizeof parse_);
    parse_.db = &conn_.c;
    parse_.retainSelect = 1;
  }
  void TearDown() override { tavrel3SelectDelete(parse_.db, parse_.retainedSelect); }
  // The tree of the only result column of `SELECT expr`.
  const Expr* parseExpr(const std::string& expr) {
    // Held by the fixture and not by a local, so the text still exists while the caller reads
    // tokens and spans of the returned tree. The tree is borrowed: it lasts until the next parse
    // frees it or until TearDown.
    sql_ = "SELECT " + expr;
    tavrel3SelectDelete(parse_.db, parse_.retainedSelect);
    // Cleared so that a parse which keeps no tree gives nullptr below, and so that TearDown does
    // not delete the old tree a second time.
    parse_.retainedSelect = nullptr;
    // Each successful parse here still ends in the error from code generation, so its code and
    // count must be wiped before the next one.
    parse_.rc = 0;
    parse_.errorCount = 0;
    char* message = nullptr;
    tavrel3RunParser(&parse_, sql_.c_str(), &message);
    // Reaching code generation shows that the expression was parsed. This has to be an EXPECT, as
    // the ASSERT macros cannot be used in a function that returns a value.
    EXPECT_STREQ("SELECT is not available yet", message);
    tavrel3DbFree(parse_.db, message);
    const Select* s = parse_.retainedSelect;
    // No tree, or a number of result columns other than one, gives nullptr. shape prints that as
    // "_", so a comparison fails with readable text.
    if (s == nullptr || s->results == nullptr || s->results->count != 1) return nullptr;
    return s->results->items[0].expr;
  }
  TestConnection conn_;
  Parse parse_;
  std::string sql_;
};

// The tree in prefix form over operator codes and leaf texts: "(op left right)".
std::string shape(const Expr* e) {
  // Marks an absent node: a right child without a left one prints as (op _ right), so it cannot be
  // mistaken for the left.
  if (e == nullptr) return "_";
  std::string leafText(e->token.view());
  if (e->left == nullptr && e->right == nullptr && (e->x.list == nullptr)) {
    return leafText.empty() ? std::to_string(e->op) : leafText;
  }
  std::string s = "(" + std::to_string(e->op);
  // Calls share one operator code, so the name is added to tell them apart.
  if (e->op == TK_FUNCTION) s += ":" + leafText;
  // A missing right child is left out, as in (op a) for a unary operator. CASE a WHEN 1 THEN 2
  // ELSE 3 END has a on the left and 3 on the right; without base and ELSE both are missing and
  // the list follows the code directly.
  if (e->left != nullptr || e->right != nullptr) {
    s += " " + shape(e->left);
    if (e->right != nullptr) s += " " + shape(e->right);
  }
  // With the flag set x holds a select and must not be read as a list. Such a node prints without
  // it, so a IN (SELECT b) would look just like a IN (); NodeDetails checks the subquery form
  // through the flag instead.
  if (!(e->flags & EP_xIsSelect) && e->x.list != nullptr) {
    s += " [";
    for (int i = 0; i < e->x.list->count; i++) s += (i ? " " : "") + shape(e->x.list->items[i].expr);
    s += "]";
  }
  return s + ")";
}

// Expected trees are built from the named codes, so they follow a renumbering of the tokens.
std::string op(int code) { return std::to_string(code); }

TEST_F(TreeTest, PrecedenceAndAssociativity) {
  struct Case {
    const char* expr;
    std::string tree;
  };
  const std::string eq = op(TK_EQ), lt = op(TK_LT), plus = op(TK_PLUS), minus = op(TK_MINUS);
  // not, and and or are operator spellings in C++ and cannot be variable names, hence the trailing
  // underscores.
  const std::string star = op(TK_STAR), concat = op(TK_CONCAT), not_ = op(TK_NOT);
  const std::string and_ = op(TK_AND), or_ = op(TK_OR), neg = op(TK_UMINUS);
  // The inner node binds tighter: a || b * c gives star over concat, so || is stronger than *.
  // Operators of one level group to the left, so a - b - c is (a - b) - c, and a = b LIKE c
  // applies LIKE to the result of a = b. LIKE and GLOB become calls with the pattern first, so a
  // LIKE b lists [b a], and ESCAPE adds a third argument. BETWEEN keeps its bounds in the list, so
  // the AND between them makes no node. COLLATE leaves no node either.
  const Case cases[] = {
      {"a = b < c", "(" + eq + " a (" + lt + " b c))"},
      {"a || b * c", "(" + star + " (" + concat + " a b) c)"},
      {"NOT a = b", "(" + not_ + " (" + eq + " a b))"},
      {"a - b - c", "(" + minus + " (" + minus + " a b) c)"},
      {"a + b * c", "(" + plus + " a (" + star + " b c))"},
      {"a OR b AND c", "(" + or_ + " a (" + and_ + " b c))"},
      {"a AND b OR c", "(" + or_ + " (" + and_ + " a b) c)"},
      {"- a * b", "(" + star + " (" + neg + " a) b)"},
      {"- - a", "(" + neg + " (" + neg + " a))"},
      {"NOT NOT a", "(" + not_ + " (" + not_ + " a))"},
      {"a = b = c", "(" + eq + " (" + eq + " a b) c)"},
      {"a < b = c", "(" + eq + " (" + lt + " a b) c)"},
      {"(a + b) * c", "(" + star + " (" + plus + " a b) c)"},
      {"a & b + c", "(" + op(TK_BITAND) + " a (" + plus + " b c))"},
      {"a << b | c", "(" + op(TK_BITOR) + " (" + op(TK_LSHIFT) + " a b) c)"},
      {"a BETWEEN b AND c AND d",
       "(" + and_ + " (" + op(TK_BETWEEN) + " a [b c]) d)"},
      {"a NOT BETWEEN 1 AND 2", "(" + not_ + " (" + op(TK_BETWEEN) + " a [1 2]))"},
      {"a LIKE b", "(" + op(TK_FUNCTION) + ":LIKE [b a])"},
      {"a NOT GLOB b ESCAPE c", "(" + not_ + " (" + op(TK_FUNCTION) + ":GLOB [b a c]))"},
      {"a = b LIKE c", "(" + op(TK_FUNCTION) + ":LIKE [c (" + eq + " a b)])"},
      {"NOT a LIKE b", "(" + not_ + " (" + op(TK_FUNCTION) + ":LIKE [b a]))"},
      {"a IS NULL", "(" + op(TK_ISNULL) + " a)"},
      {"a IS NOT NULL", "(" + op(TK_NOTNULL) + " a)"},
      {"a NOT NULL", "(" + op(TK_NOTNULL) + " a)"},
      {"a + 1 ISNULL", "(" + op(TK_ISNULL) + " (" + plus + " a 1))"},
      {"a IN (1, 2)", "(" + op(TK_IN) + " a [1 2])"},
      {"a NOT IN ()", "(" + not_ + " (" + op(TK_IN) + " a))"},
      {"CASE a WHEN 1 THEN 2 ELSE 3 END", "(" + op(TK_CASE) + " a 3 [1 2])"},
      {"CASE WHEN 1 THEN 2 WHEN 3 THEN 4 END", "(" + op(TK_CASE) + " [1 2 3 4])"},
      {"d.t.c", "(" + op(TK_DOT) + " d (" + op(TK_DOT) + " t c))"},
      {"f(a, b + c)", "(" + op(TK_FUNCTION) + ":f [a (" + plus + " b c)])"},
      {"a COLLATE nocase = b", "(" + eq + " a b)"},
      {"~a || b", "(" + concat + " (" + op(TK_BITNOT) + " a) b)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    // shape copies what it needs into a string before the next row's parse frees this tree.
    EXPECT_EQ(c.tree, shape(parseExpr(c.expr)));
  }
}

TEST_F(TreeTest, NodeDetails) {
  const Expr* e = parseExpr("'it''s'");
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(TK_STRING, e->op);
  EXPECT_EQ(1u, e->token.owned);  // a quoted token is an owned copy, dequoted later
  EXPECT_EQ(0, e->flags & EP_Dequoted);
  EXPECT_EQ(1, e->height);

  e = parseExpr("count(DISTINCT x)");
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(TK_FUNCTION, e->op);
  EXPECT_NE(0, e->flags & EP_Distinct);
  EXPECT_EQ("count(DISTINCT x)", std::string(e->span.view()));
  EXPECT_EQ(2, e->height);

  e = parseExpr("x NOT LIKE 'a%'");
  ASSERT_NE(nullptr, e);
  ASSERT_EQ(TK_NOT, e->op);
  // NOT LIKE is built as NOT over a LIKE call, so the infix mark sits on the child and not on e.
  EXPECT_NE(0, e->left->flags & EP_InfixFunc);
  EXPECT_EQ("x NOT LIKE 'a%'", std::string(e->span.view()));

  e = parseExpr("(1 + 2)");
  // Parentheses make no node, so the height stays 2 for one operator over two literals, but they
  // do widen the span of the node inside.
  EXPECT_EQ("(1 + 2)", std::string(e->span.view()));
  EXPECT_EQ(2, e->height);

  e = parseExpr("CURRENT_TIME");
  EXPECT_EQ(TK_CONST_FUNC, e->op);

  e = parseExpr("RAISE(FAIL, 'msg')");
  EXPECT_EQ(TK_RAISE, e->op);
  EXPECT_EQ(3, e->affinity);

  e = parseExpr("a IN (SELECT b)");
  ASSERT_NE(nullptr, e);
  // Checked before x.select is read, because the flag tells whether x carries a list or a select.
  EXPECT_NE(0, e->flags & EP_xIsSelect);
  EXPECT_EQ(TK_SELECT, e->x.select->op);

  e = parseExpr("EXISTS (SELECT 1)");
  EXPECT_EQ(TK_EXISTS, e->op);
}

TEST_F(TreeTest, VariableNumbering) {
  parseExpr("1");
  sql_ = "SELECT ?, ?5, ?, :a, :b, :a, $a";
  // This text has seven result columns and so cannot go through parseExpr, which wants one. The
  // code and tree of the earlier parse are therefore cleared by hand.
  parse_.rc = 0;
  tavrel3SelectDelete(parse_.db, parse_.retainedSelect);
  parse_.retainedSelect = nullptr;
  char* message = nullptr;
  tavrel3RunParser(&parse_, sql_.c_str(), &message);
  tavrel3DbFree(parse_.db, message);
  ASSERT_NE(nullptr, parse_.retainedSelect);
  const ExprList* r = parse_.retainedSelect->results;
  ASSERT_EQ(7, r->count);
  // A bare ? takes one more than the highest number so far, so the one after ?5 gets 6. A new name
  // does the same, :a with 7 and :b with 8, and the repeated :a gets its 7 back. $a gets 9 because
  // the prefix is part of the name, which makes it differ from :a.
  const int expected[] = {1, 5, 6, 7, 8, 7, 9};
  for (int i = 0; i < 7; i++) EXPECT_EQ(expected[i], r->items[i].expr->table) << i;
}

TEST_F(TreeTest, SelectParts) {
  parseExpr("1");
  sql_ = "SELECT DISTINCT a AS x, b y FROM t LEFT JOIN u ON 1, v WHERE c "
         "GROUP BY d HAVING e ORDER BY f DESC LIMIT 10, 20";
  tavrel3SelectDelete(parse_.db, parse_.retainedSelect);
  parse_.retainedSelect = nullptr;
  parse_.rc = 0;
  char* message = nullptr;
  tavrel3RunParser(&parse_, sql_.c_str(), &message);
  tavrel3DbFree(parse_.db, message);
  const Select* s = parse_.retainedSelect;
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(SF_Distinct, s->flags & SF_Distinct);
  EXPECT_STREQ("x", s->results->items[0].name);
  EXPECT_STREQ("y", s->results->items[1].name);
  ASSERT_EQ(3, s->from->count);
  EXPECT_STREQ("t", s->from->items[0].name);
  // joinType tells how an item is joined to what stands before it, so the first has 0. u carries
  // the LEFT JOIN, which also sets the OUTER bit, and v, after a comma, counts as an inner join.
  EXPECT_EQ(0, s->from->items[0].joinType);
  EXPECT_EQ(JT_LEFT | JT_OUTER, s->from->items[1].joinType);
  EXPECT_NE(nullptr, s->from->items[1].on);
  EXPECT_EQ(JT_INNER, s->from->items[2].joinType);
  EXPECT_EQ(1, s->orderBy->items[0].sortOrder);
  EXPECT_EQ("20", std::string(s->limit->token.view()));   // LIMIT a, b: limit b
  EXPECT_EQ("10", std::string(s->offset->token.view()));  // offset a
  EXPECT_EQ(-1, s->ephemeralAddr[0]);
}

TEST_F(TreeTest, CompoundChain) {
  parseExpr("1");
  sql_ = "SELECT 1 UNION ALL SELECT 2 EXCEPT SELECT 3";
  tavrel3SelectDelete(parse_.db, parse_.retainedSelect);
  parse_.retainedSelect = nullptr;
  parse_.rc = 0;
  char* message = nullptr;
  tavrel3RunParser(&parse_, sql_.c_str(), &message);
  tavrel3DbFree(parse_.db, message);
  const Select* s = parse_.retainedSelect;
  ASSERT_NE(nullptr, s);
  // The chain runs backwards: the root is the last SELECT of the text and prior leads to the one
  // before it. op names the operator in front of that SELECT, so SELECT 3 has EXCEPT, SELECT 2 has
  // TK_ALL, and SELECT 1 has plain TK_SELECT and no prior.
  EXPECT_EQ(TK_EXCEPT, s->op);
  ASSERT_NE(nullptr, s->prior);
  EXPECT_EQ(TK_ALL, s->prior->op);
  ASSERT_NE(nullptr, s->prior->prior);
  EXPECT_EQ(TK_SELECT, s->prior->prior->op);
  EXPECT_EQ(nullptr, s->prior->prior->prior);
  // A select without FROM has an empty FROM list.
  ASSERT_NE(nullptr, s->from);
  EXPECT_EQ(0, s->from->count);
}

// Nesting one level deeper than the stack holds overflows cleanly, freeing every entry.
TEST(ParserTest, DeepNestingOverflowsTheStack) {
  // SELECT ((...(1)...)): the stack holds the start entry, explain, SELECT, distinct and the
  // result-list prefix, then one entry per parenthesis, the operand and the closing
  // parenthesis: 5 + n + 2 entries at the deepest point.
  auto nested = [](int n) { return "SELECT " + std::string(n, '(') + "1" + std::string(n, ')'); };
  // With n = kParserStackDepth - 7 the deepest point needs 5 + n + 2 = kParserStackDepth entries
  // and just fits. One more parenthesis needs one entry too many. A grammar change that adds
  // entries in front of the operand shifts both numbers.
  EXPECT_EQ("SELECT is not available yet", messageOf(nested(kParserStackDepth - 7)));
  Result r = run(nested(kParserStackDepth - 6));
  EXPECT_EQ("parser stack overflow", r.message);
  EXPECT_EQ(TAVREL_ERROR, r.rc);
  EXPECT_EQ("parser stack overflow", messageOf(nested(5000)));
  // Right recursion through NOT overflows as well.
  std::string nots;
  // Each NOT waits on the stack for its operand, so none can be reduced before the 1 arrives. The
  // check relies on the stack holding fewer entries than this; a deeper stack would need a longer
  // run.
  for (int i = 0; i < 200; i++) nots += "NOT ";
  EXPECT_EQ("parser stack overflow", messageOf("SELECT " + nots + "1"));
}

}  // namespace

namespace {

// Statement finishing: Halt, then the prologue the body's first Goto jumps to (Transaction and
// VerifyCookie per database to verify, table locks), then the jump back; the program is ready.
TEST(FinishStatementTest, EmitsHaltAndTheTransactionPrologue) {
  TestConnection tc;
  Parse parse;
  std::memset(&parse, 0, sizeof parse);
  parse.db = &tc.c;
  // A new program already has OP_Trace at address 0, so the jump added next lands at address 1.
  Vdbe* v = tavrel3GetVdbe(&parse);
  ASSERT_NE(nullptr, v);
  ASSERT_EQ(1, v->nOp);
  EXPECT_EQ(OP_Trace, v->aOp[0].opcode);
  int jump = tavrel3VdbeAddOp2(v, OP_Goto, 0, 0);  // the body's jump to the prologue
  // Stored as address plus one, so 0 can mean that there is no jump. Here the field becomes 2,
  // which is also the address that the prologue jumps back to.
  parse.cookieGoto = jump + 1;
  // Bit n stands for database n. 0x3 asks for a cookie check on databases 0 and 1, while the write
  // mask 0x2 marks just database 1, so its Transaction gets p2 1 and that of database 0 gets 0.
  parse.verifyMask = 0x3;
  parse.writeMask = 0x2;
  parse.cookies[0] = 5;
  parse.cookies[1] = 7;
  TableLock lock{1, 2, 1, "t"};
  parse.tableLocks = &lock;
  parse.tableLockCount = 1;
  tavrel3FinishStatement(&parse);
  // lock is a local of this test, so the Parse must not go on pointing at it.
  parse.tableLocks = nullptr;
  EXPECT_EQ(TAVREL_DONE, parse.rc);
  struct Op {
    int opcode, p1, p2, p3;
  };
  // The index is the address. The Goto at 1 had p2 0 and is patched to 3, where the prologue
  // begins. Addresses 3 to 7 open and check both databases and take the lock, and the Goto at 8
  // returns to 2, the start of the body, which here is just the Halt.
  const Op expected[] = {
      {OP_Trace, 0, 0, 0},       {OP_Goto, 0, 3, 0},        {OP_Halt, 0, 0, 0},
      {OP_Transaction, 0, 0, 0}, {OP_VerifyCookie, 0, 5, 0}, {OP_Transaction, 1, 1, 0},
      {OP_VerifyCookie, 1, 7, 0}, {OP_TableLock, 1, 2, 1},   {OP_Goto, 0, 2, 0},
  };
  // Fatal on a mismatch, so the loop below cannot index past the end of expected.
  ASSERT_EQ(static_cast<int>(std::size(expected)), v->nOp);
  for (int i = 0; i < v->nOp; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i].opcode, v->aOp[i].opcode);
    EXPECT_EQ(expected[i].p1, v->aOp[i].p1);
    EXPECT_EQ(expected[i].p2, v->aOp[i].p2);
    EXPECT_EQ(expected[i].p3, v->aOp[i].p3);
  }
  EXPECT_EQ(0, parse.cookieGoto);
  EXPECT_EQ(0u, parse.verifyMask);
  tavrel3VdbeDelete(v);
}

// An error counted before finishing leaves the program alone and the code an error.
TEST(FinishStatementTest, NothingAfterAnError) {
  TestConnection tc;
  Parse parse;
  std::memset(&parse, 0, sizeof parse);
  parse.db = &tc.c;
  tavrel3ErrorMsg(&parse, "x %d", 1);
  EXPECT_EQ(1, parse.errorCount);
  EXPECT_STREQ("x 1", parse.errMsg);
  tavrel3FinishStatement(&parse);
  EXPECT_EQ(nullptr, parse.vdbe);
  EXPECT_EQ(TAVREL_ERROR, parse.rc);
  // No parser run takes over errMsg here, so the test frees it itself.
  tavrel3DbFree(parse.db, parse.errMsg);
}

}  // namespace
