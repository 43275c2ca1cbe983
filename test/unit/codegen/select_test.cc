// Constant SELECTs compiled end to end: the parser builds the tree, name resolution and the
// expression code generator turn it into a program, and the interpreter runs it. Each case
// compares the rows (or the compile or run-time message) with the engine's exact answer.
#include "codegen/select.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "codegen/expr.h"
#include "func/func.h"
#include "main/connection.h"
#include "main/statement.h"
#include "main/tavrel3.h"
#include "os/mem.h"
#include "parse/parse.h"
#include "parse/parse_int.h"
#include "parse/resolve.h"
#include "parse/token_codes.h"
#include "support/fail_malloc.h"
#include "vdbe/vdbe.h"

namespace {

// Runs SELECT statements and compares what comes out with exact expected text. In the table-driven
// tests, run() has compile() parse a statement and generate its program, steps through it and
// renders each row through valueText(), so one string stands for either the whole result or the
// error. The allocation-failure test goes through the public prepare, step and finalize calls
// instead. The last tests take a resolved expression tree from resolvedExpr() and examine it
// without running anything. All of them share the fixture's connection, which is new for each
// test.
struct Case {
  const char* sql;
  const char* expected;
};

class SelectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(TAVREL_OK, tavrel3_initialize());
    // The function table is global, so one registration serves all tests of the suite.
    tavrel3RegisterGlobalFunctions();
  }
  void SetUp() override { ASSERT_EQ(TAVREL_OK, tavrel3_open(":memory:", &db)); }
  void TearDown() override {
    while (db->statements != nullptr) tavrel3_finalize(db->statements);
    EXPECT_EQ(TAVREL_OK, tavrel3_close(db));
  }

  // Compiles sql (one SELECT) into a ready program; null with *error set on failure.
  Vdbe* compile(const std::string& sql, std::string* error) {
    // Parsing and code generation use separate Parse objects. This one only yields the tree: with
    // retainSelect set, the parser leaves the SELECT in retainedSelect, and from then on this
    // function has to delete it.
    Parse front;
    std::memset(&front, 0, sizeof front);
    front.db = db;
    front.retainSelect = 1;
    char* message = nullptr;
    tavrel3RunParser(&front, sql.c_str(), &message);
    std::string parseMessage = message != nullptr ? message : "";
    tavrel3DbFree(db, message);
    Select* s = front.retainedSelect;
    // Without a tree the text did not parse, so the parser's own message is the result.
    if (s == nullptr) {
      *error = parseMessage;
      return nullptr;
    }
    // The parser stops at the SELECT it cannot compile itself: everything else is ours.
    EXPECT_EQ("SELECT is not available yet", parseMessage) << sql;
    Parse p;
    std::memset(&p, 0, sizeof p);
    p.db = db;
    // Parameters were numbered during parsing, so the count must be carried over, or the program
    // would be made ready without room for their values.
    p.varCount = front.varCount;
    SelectDest dest;
    tavrel3SelectDestInit(&dest, SRT_Output, 0);
    int rc = tavrel3Select(&p, s, &dest);
    // The tree goes as soon as the code is generated, on success and failure alike, so neither
    // path below has to free it.
    tavrel3SelectDelete(db, s);
    Vdbe* v = p.vdbe;
    // A failure can show in the return code or only in the error count, and a partly built program
    // may exist by then. The message is copied into *error before its memory is freed.
    if (rc != 0 || p.errorCount > 0) {
      *error = p.errMsg != nullptr ? p.errMsg : "error without message";
      tavrel3DbFree(db, p.errMsg);
      tavrel3DbFree(db, p.aliases);
      if (v != nullptr) tavrel3VdbeDelete(v);
      return nullptr;
    }
    tavrel3DbFree(db, p.aliases);
    // The statement's code needs an explicit end, and it must be in place before the program is
    // made ready to run.
    tavrel3VdbeAddOp2(v, OP_Halt, 0, 0);
    // Registers are numbered from 1 up to and including registerCount, so the array needs one more
    // cell than the count.
    tavrel3VdbeMakeReady(v, p.varCount, p.registerCount + 1, p.cursorCount, 0);
    tavrel3VdbeSetSql(v, sql.c_str(), static_cast<int>(sql.size()), 1);
    return v;
  }

  static std::string valueText(tavrel3_stmt* s, int i) {
    // The rendering keeps types apart that would otherwise print alike: integer 1 is 1, real 1.0
    // is 1.0r, text is '1' and a blob holding that character is x'31'. A case therefore fails when
    // only the type is wrong.
    switch (tavrel3_column_type(s, i)) {
      case TAVREL_NULL:
        return "NULL";
      case TAVREL_INTEGER:
        return std::to_string(tavrel3_column_int64(s, i));
      case TAVREL_FLOAT:
        return std::string(reinterpret_cast<const char*>(tavrel3_column_text(s, i))) + "r";
      case TAVREL_BLOB: {
        const auto* p = static_cast<const unsigned char*>(tavrel3_column_blob(s, i));
        int n = tavrel3_column_bytes(s, i);
        std::string out = "x'";
        // Two hex digits and the terminating zero.
        char buf[3];
        for (int k = 0; k < n; k++) {
          std::snprintf(buf, sizeof buf, "%02x", p[k]);
          out += buf;
        }
        return out + "'";
      }
      default:
        return "'" + std::string(reinterpret_cast<const char*>(tavrel3_column_text(s, i))) + "'";
    }
  }

  // Rows as "v v|v v"; an error as "error: message".
  std::string run(const std::string& sql) {
    std::string error;
    Vdbe* v = compile(sql, &error);
    if (v == nullptr) return "error: " + error;
    std::string out;
    int rc;
    bool firstRow = true;
    // Rows are joined by | and their values by a space, so two rows of one column read 1|2. A
    // statement without rows gives an empty string, which is what cases such as WHERE 0 expect.
    while ((rc = tavrel3_step(v)) == TAVREL_ROW) {
      if (!firstRow) out += "|";
      firstRow = false;
      for (int i = 0; i < tavrel3_column_count(v); i++) {
        if (i > 0) out += " ";
        out += valueText(v, i);
      }
    }
    // An error while stepping replaces the rows gathered so far. The message is fetched before
    // finalize, while it still describes the failed step.
    if (rc != TAVREL_DONE) out = "error: " + std::string(tavrel3_errmsg(db));
    tavrel3_finalize(v);
    return out;
  }

  void runUnderAllocationFailures(const char* sql, const std::string& expected);

  void check(const Case* cases, std::size_t n) {
    // A mismatch does not stop the loop, so one run reports all failing statements, each with its
    // SQL.
    for (std::size_t i = 0; i < n; i++) {
      SCOPED_TRACE(cases[i].sql);
      EXPECT_EQ(cases[i].expected, run(cases[i].sql));
    }
  }

  Connection* db = nullptr;
};

TEST_F(SelectTest, LiteralsKeepTheirTypeAndValue) {
  // The integer cases sit on the 32-bit and 64-bit limits. 9223372036854775808 is one too large
  // and turns into a real, but with a minus sign it fits, so sign and digits must be converted
  // together.
  const Case cases[] = {
      {"SELECT 1", "1"},
      {"SELECT 1, 'a', NULL, x'00ff', 2.5", "1 'a' NULL x'00ff' 2.5r"},
      {"SELECT 2147483647, 2147483648, -2147483648", "2147483647 2147483648 -2147483648"},
      {"SELECT 9223372036854775807, -9223372036854775808, 9223372036854775808",
       "9223372036854775807 -9223372036854775808 9.22337203685478e+18r"},
      {"SELECT 000123, -0", "123 0"},
      {"SELECT 'it''s', \"dq\"", "'it's' 'dq'"},
      {"SELECT x'', x'0102'", "x'' x'0102'"},
      {"SELECT 1e3, .5, -1.5e-3", "1000.0r 0.5r -0.0015r"},
  };
  check(cases, std::size(cases));
}

TEST_F(SelectTest, OperatorsOverTypePairs) {
  // Integer division truncates toward zero, so -7 / 2 is -3, and dividing by zero gives NULL.
  // Literals are compared without conversion: a number sorts before text, which makes '10' < 9
  // false and '1' IN (1) 0. A NULL in an IN list turns a miss into NULL but leaves a hit at 1.
  const Case cases[] = {
      {"SELECT 1 + 1, 7 / 2, 7 % 3, 7.0 / 2, -7 / 2", "2 3 1 3.5r -3"},
      {"SELECT 1 / 0, 1 % 0, 1.0 / 0", "NULL NULL NULL"},
      {"SELECT '3' + 4, 'abc' * 2, 2 * NULL", "7 0 NULL"},
      {"SELECT 9223372036854775807 + 1", "9.22337203685478e+18r"},
      {"SELECT 'a' || 'b', 1 || 2, 'x' || NULL", "'ab' '12' NULL"},
      {"SELECT 6 & 3, 6 | 3, 1 << 4, -16 >> 2, ~5", "2 7 16 -4 -6"},
      {"SELECT -(1), -'2', +'3', - -4", "-1 -2 '3' 4"},
      {"SELECT 1 < 2, 2 <= 1, 'a' > 'B', 1 = 1.0, 1 <> 2, 'abc' >= 'abd'", "1 0 1 1 1 0"},
      {"SELECT 1 = NULL, NULL = NULL, NULL <> 1", "NULL NULL NULL"},
      {"SELECT 1 < '2', '10' < 9, x'01' > 'z', NULL < 1", "1 0 1 NULL"},
      {"SELECT 1 AND 0, 1 AND NULL, 0 AND NULL, 1 OR NULL, 0 OR NULL, NOT NULL, NOT 0",
       "0 NULL 0 1 NULL NULL 1"},
      {"SELECT NULL IS NULL, 1 IS NULL, 1 NOTNULL, NULL IS NOT NULL, 0 ISNULL", "1 0 1 0 0"},
      {"SELECT 5 BETWEEN 1 AND 10, 5 NOT BETWEEN 1 AND 4, NULL BETWEEN 1 AND 2, "
       "3 BETWEEN 5 AND NULL",
       "1 1 NULL 0"},
      {"SELECT 2 IN (1, 2, 3), 5 IN (1, 2, NULL), 2 IN (1, 2, NULL), NULL IN (), 5 IN (), "
       "5 NOT IN (1, 2), 1 NOT IN (1, NULL)",
       "1 NULL 1 NULL 0 1 0"},
      {"SELECT '1' IN (1), 1 IN ('1')", "0 0"},
  };
  check(cases, std::size(cases));
}

TEST_F(SelectTest, CaseAndCast) {
  // CASE with an operand compares by equality, so a NULL operand never matches WHEN NULL and the
  // ELSE value 2 comes out. A cast to INTEGER takes the leading digits, 12 from '12abc', and
  // casting 1 to BLOB goes through its text, giving the byte 31.
  const Case cases[] = {
      {"SELECT CASE 1 WHEN NULL THEN 'a' ELSE 'b' END", "'b'"},
      {"SELECT CASE WHEN 0 THEN 'a' WHEN 1 THEN 'b' END, CASE WHEN 0 THEN 1 END", "'b' NULL"},
      {"SELECT CASE 2 WHEN 1 THEN 'one' WHEN 2 THEN 'two' ELSE 'many' END", "'two'"},
      {"SELECT CASE NULL WHEN NULL THEN 1 ELSE 2 END", "2"},
      {"SELECT CAST('12abc' AS INTEGER), CAST(3.9 AS INTEGER), CAST(12 AS TEXT)", "12 3 '12'"},
      {"SELECT CAST('1.5' AS REAL), CAST('x' AS NUMERIC), CAST(1 AS BLOB)", "1.5r 0 x'31'"},
      {"SELECT CAST(NULL AS TEXT), CAST('7' AS VARCHAR(4)) + 1", "NULL 8"},
  };
  check(cases, std::size(cases));
}

TEST_F(SelectTest, FunctionsAndAggregates) {
  // A SELECT without FROM behaves as if it had one row, so count(*) is 1. With WHERE 0 the
  // aggregates still give one row, 0 and NULLs, but adding GROUP BY leaves no group and thus no
  // row.
  const Case cases[] = {
      {"SELECT length('héllo'), upper('abc'), abs(-3), typeof(1), typeof(1.5), typeof('x'), "
       "typeof(NULL), typeof(x'00')",
       "5 'ABC' 3 'integer' 'real' 'text' 'null' 'blob'"},
      {"SELECT coalesce(NULL, 2, 3), ifnull(NULL, 'x'), nullif(1, 1), max(1, 5, 3), "
       "min(2, 1)",
       "2 'x' NULL 5 1"},
      {"SELECT 'abc' LIKE 'A%', 'abc' GLOB 'A*', 'a_c' LIKE 'a\\_c' ESCAPE '\\', "
       "'abc' NOT LIKE 'b%'",
       "1 0 1 1"},
      {"SELECT count(*), count(1), sum(2), total(2), avg(4), max(3), group_concat('a')",
       "1 1 2 2.0r 4.0r 3 'a'"},
      {"SELECT count(*), sum(1), max(1) WHERE 0", "0 NULL NULL"},
      {"SELECT count(*) + 1, sum(5) * 2", "2 10"},
      {"SELECT count(*) GROUP BY 'g' HAVING count(*) > 1", ""},
      {"SELECT count(*) GROUP BY 'g' HAVING count(*) = 1", "1"},
      {"SELECT count(*) WHERE 0 GROUP BY 'g'", ""},
      {"SELECT sum(1) AS s ORDER BY s", "1"},
  };
  check(cases, std::size(cases));
}

TEST_F(SelectTest, WhereLimitOffsetAndUnionAll) {
  // Compounds group from the left: 1 UNION 2 gives {1, 2}, EXCEPT 1 leaves {2}, and UNION ALL 2
  // appends another, hence 2|2. OFFSET applies after sorting: 3, 1, 2 sort to 1, 2, 3, and
  // skipping one leaves 2|3. An alias is visible in WHERE but not inside the expression it names.
  const Case cases[] = {
      {"SELECT 1 WHERE 0", ""},
      {"SELECT 1 WHERE NULL", ""},
      {"SELECT 1 WHERE 1", "1"},
      {"SELECT 1 LIMIT 0", ""},
      {"SELECT 1 LIMIT -1", "1"},
      {"SELECT 1 LIMIT 1 OFFSET 1", ""},
      {"SELECT 1 LIMIT 5 OFFSET 0", "1"},
      {"SELECT 1 LIMIT 'x'", "error: datatype mismatch"},
      {"SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 'c'", "1|2|'c'"},
      {"SELECT 2 UNION SELECT 1 UNION SELECT 2", "1|2"},
      {"SELECT 1 UNION SELECT 2 EXCEPT SELECT 1 UNION ALL SELECT 2", "2|2"},
      {"SELECT 1, 'x' INTERSECT SELECT 1, 'x' INTERSECT SELECT 1, 'y'", ""},
      {"SELECT 1 UNION SELECT 2 ORDER BY 1 DESC", "2|1"},
      {"SELECT 2 AS a, 'x' UNION ALL SELECT 1, 'y' UNION ALL SELECT 2, 'a' ORDER BY a, 2",
       "1 'y'|2 'a'|2 'x'"},
      {"SELECT 3 UNION ALL SELECT 1 UNION ALL SELECT 2 ORDER BY 1 LIMIT 2 OFFSET 1", "2|3"},
      {"SELECT 1 UNION ALL SELECT 2, 3",
       "error: SELECTs to the left and right of UNION ALL do not have the same number of "
       "result columns"},
      {"SELECT x + 1 AS x WHERE 1", "error: no such column: x"},
      {"SELECT 1 + 1 AS y WHERE y > 1", "2"},
      {"SELECT 1 + 1 AS y WHERE y > 2", ""},
  };
  check(cases, std::size(cases));
}

TEST_F(SelectTest, ScalarSubqueriesAndExists) {
  // A scalar sub-query gives its first row, or NULL when there is none. IN over a sub-query
  // follows the same NULL rule as over a list: 3 against 1 and NULL is NULL, while an empty set
  // gives 0.
  const Case cases[] = {
      {"SELECT (SELECT 5), (SELECT 1 WHERE 0), EXISTS (SELECT 1), EXISTS (SELECT 1 WHERE 0)",
       "5 NULL 1 0"},
      {"SELECT (SELECT 1, 2)",
       "error: only a single result allowed for a SELECT that is part of an expression"},
      {"SELECT (SELECT 'a' UNION ALL SELECT 'b')", "'a'"},
      {"SELECT 1 IN (SELECT 1), 2 IN (SELECT 1 UNION ALL SELECT 2), 3 IN (SELECT 1)", "1 1 0"},
      {"SELECT 3 IN (SELECT 1 UNION ALL SELECT NULL), 1 IN (SELECT 1 WHERE 0), NULL IN (SELECT 1)",
       "NULL 0 NULL"},
      {"SELECT 3 NOT IN (SELECT 1), '1' IN (SELECT 1), 1 IN (SELECT '1')", "1 0 0"},
      {"SELECT 1 IN (SELECT 1, 2)",
       "error: only a single result allowed for a SELECT that is part of an expression"},
  };
  check(cases, std::size(cases));
}

TEST_F(SelectTest, ResolutionMessages) {
  // The database is empty, so any table or column name must fail to resolve. Numbered ORDER BY and
  // GROUP BY terms count result columns from 1, so with two columns GROUP BY 1, 3 fails at its
  // second term.
  const Case cases[] = {
      {"SELECT x", "error: no such column: x"},
      {"SELECT t.x", "error: no such column: t.x"},
      {"SELECT main.t.x", "error: no such column: main.t.x"},
      {"SELECT nosuch(1)", "error: no such function: nosuch"},
      {"SELECT length(1, 2)", "error: wrong number of arguments to function length()"},
      {"SELECT sum(count(*))", "error: misuse of aggregate function count()"},
      {"SELECT 1 WHERE count(*)", "error: misuse of aggregate function count()"},
      {"SELECT 1 HAVING 1", "error: a GROUP BY clause is required before HAVING"},
      {"SELECT count(*) AS c GROUP BY c",
       "error: aggregate functions are not allowed in the GROUP BY clause"},
      {"SELECT 1 GROUP BY count(*)",
       "error: aggregate functions are not allowed in the GROUP BY clause"},
      {"SELECT count(*) AS c GROUP BY 1 HAVING sum(c) > 1", "error: misuse of aliased aggregate c"},
      {"SELECT 1 ORDER BY 2", "error: 1st ORDER BY term out of range - should be between 1 and 1"},
      {"SELECT 1 ORDER BY 0", "error: 1st ORDER BY term out of range - should be between 1 and 1"},
      {"SELECT 1, 2 GROUP BY 1, 3",
       "error: 2nd GROUP BY term out of range - should be between 1 and 2"},
      {"SELECT 1 LIMIT x", "error: no such column: x"},
      {"SELECT *", "error: no tables specified"},
      {"SELECT t.*", "error: no such table: t"},
      {"SELECT 1 FROM t", "error: no such table: t"},
      {"SELECT RAISE(IGNORE)", "error: RAISE() may only be used within a trigger-program"},
  };
  check(cases, std::size(cases));
}

TEST_F(SelectTest, ParametersAndColumnNames) {
  std::string error;
  // The anonymous parameters take numbers 1 to 3, then :a gets 4 and $b gets 5.
  Vdbe* v = compile("SELECT ?, ?, ?, :a + 1 AS named, $b, 1+1", &error);
  ASSERT_NE(nullptr, v) << error;
  // Three anonymous parameters in a row load with one instruction.
  int variables = 0;
  for (int i = 0; i < v->nOp; i++) {
    if (v->aOp[i].opcode == OP_Variable) {
      variables++;
      if (v->aOp[i].p1 == 1) EXPECT_EQ(3, v->aOp[i].p3);
    }
  }
  // One load covers parameters 1 to 3, and :a and $b have one each.
  EXPECT_EQ(3, variables);
  EXPECT_EQ(5, tavrel3_bind_parameter_count(v));
  EXPECT_STREQ(":a", tavrel3_bind_parameter_name(v, 4));
  EXPECT_STREQ("$b", tavrel3_bind_parameter_name(v, 5));
  tavrel3_bind_int(v, 1, 10);
  tavrel3_bind_text(v, 2, "t", -1, TAVREL_STATIC);
  tavrel3_bind_double(v, 4, 1.5);
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(v));
  EXPECT_EQ(6, tavrel3_column_count(v));
  EXPECT_STREQ("?", tavrel3_column_name(v, 0));
  EXPECT_STREQ("named", tavrel3_column_name(v, 3));
  EXPECT_STREQ("1+1", tavrel3_column_name(v, 5));
  EXPECT_EQ(10, tavrel3_column_int(v, 0));
  EXPECT_STREQ("t", reinterpret_cast<const char*>(tavrel3_column_text(v, 1)));
  // Parameter 3 was never bound and reads as NULL, as does $b below.
  EXPECT_EQ(TAVREL_NULL, tavrel3_column_type(v, 2));
  EXPECT_DOUBLE_EQ(2.5, tavrel3_column_double(v, 3));
  EXPECT_EQ(TAVREL_NULL, tavrel3_column_type(v, 4));
  EXPECT_EQ(TAVREL_DONE, tavrel3_step(v));
  tavrel3_finalize(v);
}

// Regression: the load of a parameter right after a CASE must not join the ELSE branch's
// load, which the THEN branch jumps over.
TEST_F(SelectTest, ParameterAfterABranchIsLoadedOnEveryPath) {
  std::string error;
  // The plain ? marks continue after ?1, so THEN uses 2, ELSE uses 3 and the second column uses 4.
  // Numbers 3 and 4 are consecutive, which is what makes their loads candidates for joining.
  Vdbe* v = compile("SELECT CASE WHEN ?1 THEN ? ELSE ? END, ?", &error);
  ASSERT_NE(nullptr, v) << error;
  // The same program takes the ELSE branch first and then the THEN branch; only the second pass
  // jumps over the load of parameter 3.
  for (int when = 0; when <= 1; when++) {
    SCOPED_TRACE(when);
    tavrel3_bind_int(v, 1, when);
    tavrel3_bind_text(v, 2, "then", -1, TAVREL_STATIC);
    tavrel3_bind_text(v, 3, "else", -1, TAVREL_STATIC);
    tavrel3_bind_text(v, 4, "third", -1, TAVREL_STATIC);
    ASSERT_EQ(TAVREL_ROW, tavrel3_step(v));
    EXPECT_EQ(when ? "'then'" : "'else'", valueText(v, 0));
    EXPECT_EQ("'third'", valueText(v, 1));
    // The statement stopped on a row, so it is rewound before the next pass binds and steps it
    // again.
    tavrel3_reset(v);
  }
  tavrel3_finalize(v);
}

TEST_F(SelectTest, AuthorizerSeesFunctionsAndCanDenyOrIgnore) {
  struct State {
    int answer;
    std::string seen;
  } state{TAVREL_OK, ""};
  // The callback must be a plain function pointer, so the lambda captures nothing and reaches
  // state through authorizerArg. Only function calls get the configured answer; other actions are
  // allowed, or the SELECT itself would be refused first.
  db->authorizer = [](void* arg, int action, const char* a, const char* b, const char*,
                      const char*) {
    auto* st = static_cast<State*>(arg);
    st->seen += std::to_string(action) + ":" + (a ? a : "") + ":" + (b ? b : "") + " ";
    return action == TAVREL_FUNCTION ? st->answer : TAVREL_OK;
  };
  db->authorizerArg = &state;
  EXPECT_EQ("3", run("SELECT abs(-3)"));
  // Each entry is action:first:second with a null name left blank. The SELECT is announced before
  // the function it contains, whose name arrives as the second argument.
  EXPECT_EQ("21:: 31::abs ", state.seen);
  state.answer = TAVREL_IGNORE;
  // Ignoring a function keeps the statement valid and makes the call's value NULL.
  EXPECT_EQ("NULL", run("SELECT abs(-3)"));
  state.answer = TAVREL_DENY;
  EXPECT_EQ("error: not authorized to use function: abs", run("SELECT abs(-3)"));
  state.answer = 3;
  EXPECT_EQ(
      "error: illegal return value (3) from the authorization function - should be TAVREL_OK, "
      "TAVREL_IGNORE, or TAVREL_DENY",
      run("SELECT abs(-3)"));
  // state is local to this test, so the callback is removed before TearDown uses the connection
  // again.
  db->authorizer = nullptr;
}

TEST_F(SelectTest, AffinityOfDeclaredTypes) {
  struct TypeCase {
    const char* type;
    char affinity;
  };
  // A type is classified by the words found inside it, regardless of case. POINTER gives 'd'
  // because it contains INT, and CHARINT shows that INT wins over CHAR.
  const TypeCase cases[] = {
      {"INTEGER", 'd'}, {"BIGINT", 'd'},    {"POINTER", 'd'}, {"VARCHAR(10)", 'a'},
      {"CLOB", 'a'},    {"CHARACTER", 'a'}, {"BLOB", 'b'},    {"DOUBLE PRECISION", 'e'},
      {"FLOAT", 'e'},   {"DECIMAL", 'c'},   {"BOOLEAN", 'c'}, {"DATE", 'c'},
      {"", 'c'},        {"real", 'e'},      {"CHARINT", 'd'},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.type);
    Token t;
    t.text = reinterpret_cast<const unsigned char*>(c.type);
    // The token carries its length and borrows the text of the case table, so it is marked as not
    // owned.
    t.length = static_cast<unsigned>(std::strlen(c.type));
    t.owned = 0;
    EXPECT_EQ(c.affinity, tavrel3AffinityType(&t));
  }
}

// Every allocation of a compilation and its run fails in turn: the statement then fails with
// TAVREL_NOMEM (or its text is refused), never with a wrong answer, and nothing leaks.
TEST_F(SelectTest, AllocationFailuresAnywhereAreReportedAndClean) {
  // Each statement yields exactly one row, which the helper relies on. In the first, y is 2 and
  // passes y > 1, and substr counts characters: the three from position 2 are four bytes, since
  // the accented letter takes two. In the second, the EXCEPT removes (2, 'b') and the INTERSECT
  // keeps (1, 'a').
  const Case cases[] = {
      {"SELECT 1 + 1 AS y, upper('abc') || x'41', CASE WHEN 1 IN (2, 3, 1) THEN 'in' END, "
       "(SELECT 5), count(*), substr('h\xc3\xa9llo', 2, 3) WHERE y > 1 LIMIT 2 OFFSET 0",
       "2 'ABCA' 'in' 5 1 '\xc3\xa9ll'"},
      {"SELECT 2, 'b' UNION SELECT 1, 'a' EXCEPT SELECT 2, 'b' INTERSECT SELECT 1, 'a'", "1 'a'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    runUnderAllocationFailures(c.sql, c.expected);
  }
}

void SelectTest::runUnderAllocationFailures(const char* sql, const std::string& expected) {
  for (int persist = 0; persist <= 1; persist++) {
    // n picks the allocation that fails, alone in the first pass and together with all later ones
    // in the second. The count rises until a run ends without reaching allocation n; 5000 is only
    // a bound on the loop.
    for (int n = 0; n < 5000; n++) {
      SCOPED_TRACE("allocation " + std::to_string(n) + (persist ? " and later" : ""));
      FailMalloc fail({.failAt = n, .persist = persist != 0});
      tavrel3_stmt* s = nullptr;
      int rc = tavrel3_prepare_v2(db, sql, -1, &s, nullptr);
      std::string out;
      if (rc == TAVREL_OK) {
        ASSERT_NE(nullptr, s);
        rc = tavrel3_step(s);
        if (rc == TAVREL_ROW) {
          for (int i = 0; i < tavrel3_column_count(s); i++) {
            if (i > 0) out += " ";
            out += valueText(s, i);
          }
          // The second step must be made to reach the end of the statement, where a failure may
          // still come up.
          rc = tavrel3_step(s);
        }
        int frc = tavrel3_finalize(s);
        // After a complete run the code from finalize takes the place of TAVREL_DONE, so an error
        // reported only there is not lost.
        if (rc == TAVREL_DONE) rc = frc;
      } else {
        // A failed prepare must leave no statement behind, since nobody would finalize it.
        EXPECT_EQ(nullptr, s);
      }
      // Whether the failure was triggered is read first, then injection is switched off so that
      // the checks and messages below can allocate normally.
      bool fired = fail.fired();
      fail.disarm();
      if (rc == TAVREL_DONE || rc == TAVREL_OK) {
        EXPECT_EQ(expected, out);
      } else {
        EXPECT_EQ(TAVREL_NOMEM, rc) << tavrel3_errmsg(db);
      }
      if (!fired) break;
    }
  }
}

// The tree of the only result column of `SELECT expr`, resolved; owned by *holder. Its tokens
// point into *sql, which must outlive the tree.
Expr* resolvedExpr(Connection* db, const std::string& expr, Select** holder, std::string* sql) {
  *sql = "SELECT " + expr;
  Parse front;
  std::memset(&front, 0, sizeof front);
  front.db = db;
  front.retainSelect = 1;
  char* message = nullptr;
  tavrel3RunParser(&front, sql->c_str(), &message);
  tavrel3DbFree(db, message);
  *holder = front.retainedSelect;
  // The caller has *holder in either case and deletes the tree through it; null means there is no
  // expression to test.
  if (*holder == nullptr || (*holder)->results == nullptr) return nullptr;
  Parse p;
  std::memset(&p, 0, sizeof p);
  p.db = db;
  ResolveScope scope;
  std::memset(&scope, 0, sizeof scope);
  scope.parse = &p;
  // Without this, expressions such as count(*) would be rejected as misuse during resolution.
  scope.allowAggregates = 1;
  Expr* e = (*holder)->results->items[0].expr;
  EXPECT_EQ(0, tavrel3ResolveExprNames(&scope, e)) << (p.errMsg ? p.errMsg : "");
  tavrel3DbFree(db, p.errMsg);
  // The expression belongs to the tree in *holder and must not be deleted separately. Both Parse
  // objects end here.
  return e;
}

TEST_F(SelectTest, ExprCompareSeesTheSameExpression) {
  struct Pair {
    const char* a;
    const char* b;
    bool same;
  };
  // The comparison is structural, so 1 + 2 and 2 + 1 differ although their values agree. Function
  // and collation names match without regard to case, and two sub-queries count as different even
  // when written alike.
  const Pair pairs[] = {
      {"1 + 2", "1 + 2", true},
      {"1 + 2", "1 + 3", false},
      {"1 + 2", "2 + 1", false},
      {"abs(1)", "ABS(1)", true},
      {"abs(1)", "abs(2)", false},
      // Text literals are values: case matters there and only there (a GROUP BY or an
      // aggregate must not merge x || 'a' with x || 'A').
      {"'a'", "'A'", false},
      {"'a'", "'a'", true},
      {"'it''s'", "'it''s'", true},
      {"'it''s'", "'its'", false},
      {"x'ab'", "X'AB'", true},
      {"1e5", "1E5", true},
      {"'a' COLLATE nocase", "'a' COLLATE NOCASE", true},
      {"'a' COLLATE nocase", "'a'", false},
      {"'a' COLLATE nocase", "'a' COLLATE binary", false},
      {"count(*)", "count(*)", true},
      {"count(DISTINCT 1)", "count(1)", false},
      {"(SELECT 1)", "(SELECT 1)", false},
      {"?1", "?1", true},
      {"NULL", "NULL", true},
      {"-1", "+1", false},
  };
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(std::string(pair.a) + " vs " + pair.b);
    Select* ha = nullptr;
    Select* hb = nullptr;
    // Declared outside resolvedExpr because the trees point into these strings, which must live
    // until both trees are deleted below.
    std::string textA, textB;
    Expr* a = resolvedExpr(db, pair.a, &ha, &textA);
    Expr* b = resolvedExpr(db, pair.b, &hb, &textB);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    // The expected side is a bool, so the function must answer exactly 0 or 1.
    EXPECT_EQ(pair.same, tavrel3ExprCompare(a, b));
    tavrel3SelectDelete(db, ha);
    tavrel3SelectDelete(db, hb);
  }
}

TEST_F(SelectTest, ExprIsIntegerRewritesSmallLiterals) {
  struct IntCase {
    const char* expr;
    bool isInteger;
    int value;
  };
  // Signs are folded into the value, so - - 3 gives 3. 2147483648 is refused because it does not
  // fit an int, and 1 + 1 because sums are not evaluated.
  const IntCase cases[] = {
      {"5", true, 5},           {"-5", true, -5},
      {"+7", true, 7},          {"2147483647", true, 2147483647},
      {"2147483648", false, 0}, {"1.0", false, 0},
      {"'5'", false, 0},        {"1 + 1", false, 0},
      {"- - 3", true, 3},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.expr);
    Select* holder = nullptr;
    std::string text;
    Expr* e = resolvedExpr(db, c.expr, &holder, &text);
    ASSERT_NE(nullptr, e);
    int value = 0;
    EXPECT_EQ(c.isInteger, tavrel3ExprIsInteger(e, &value));
    if (c.isInteger) {
      EXPECT_EQ(c.value, value);
      // Success changes the tree: even -5, parsed as a minus over a literal, becomes a single
      // integer node that carries its value.
      EXPECT_EQ(TK_INTEGER, e->op);
      EXPECT_TRUE(e->flags & EP_IntValue);
      // A node carrying its value answers from it again.
      value = 0;
      EXPECT_TRUE(tavrel3ExprIsInteger(e, &value));
      EXPECT_EQ(c.value, value);
    }
    tavrel3SelectDelete(db, holder);
  }
}

TEST_F(SelectTest, ConstantsAreFactoredIntoRegisters) {
  Select* holder = nullptr;
  std::string text;
  Expr* e = resolvedExpr(db, "abs(-2) * 3", &holder, &text);
  ASSERT_NE(nullptr, e);
  EXPECT_TRUE(tavrel3ExprIsConstant(e) == 0);  // a function call is not constant here
  EXPECT_TRUE(tavrel3ExprIsConstantOrFunction(e) != 0);
  // The first tree has to go before the next call, which overwrites both holder and the text its
  // tokens point into.
  tavrel3SelectDelete(db, holder);
  // The whole tree is constant: one register holds it.
  e = resolvedExpr(db, "(?1 + 2) || 'x'", &holder, &text);
  ASSERT_NE(nullptr, e);
  // A bound parameter counts as constant, because its value stays the same for the whole run.
  EXPECT_NE(0, tavrel3ExprIsConstant(e));
  Parse p;
  std::memset(&p, 0, sizeof p);
  p.db = db;
  tavrel3ExprCodeConstants(&p, e);
  // The node is rewritten in place into a reference to the register holding its value, and table
  // now carries that register's number.
  EXPECT_EQ(TK_REGISTER, e->op);
  EXPECT_GT(e->table, 0);
  EXPECT_EQ(0, p.errorCount);
  // Coding the constant may have created a program. Nothing finishes or runs it here, so it is
  // deleted directly.
  if (p.vdbe != nullptr) tavrel3VdbeDelete(p.vdbe);
  tavrel3SelectDelete(db, holder);
}

}  // namespace
