// INSERT, UPDATE and DELETE over real database files: every constraint under every conflict
// algorithm, statement atomicity, REPLACE across indexes, AUTOINCREMENT, rowids at the top of
// the range, change counts and the update hook. Tables are defined the way schema loading
// defines them (a B-tree per table and index, then the CREATE text replayed), and every case
// ends with a structural check of the file and a check that each index holds exactly the keys
// of the table's rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "main/connection.h"
#include "main/tavrel3.h"
#include "os/mem.h"
#include "parse/schema.h"
#include "support/fail_malloc.h"
#include "support/sql_table_test.h"
#include "support/temp_dir.h"
#include "vdbe/vdbe.h"

namespace {

// Adds one probe to the shared table fixture. The cases build tables with define, run SQL through
// exec and compare its text: empty for silent success, "error: ..." for a failure, or the value a
// statement returns. They then compare rows, which prints each row as rowid:columns with {} for
// NULL, and finish with check. Since an INTEGER PRIMARY KEY column is stored as NULL, it shows up
// as {} and its value has to be read from the rowid in front.
class DmlTest : public SqlTableTest {
 protected:
  // INSERT ... SELECT needs the SELECT compiler to hand rows over in known registers (probed
  // on a table s(x, y)).
  bool insertSelectAvailable() {
    // WHERE 0 selects nothing, so a successful probe leaves s as it was. The caller must have
    // defined s first: a missing table counts as unavailable, while an error other than these two
    // counts as available.
    std::string probe = exec("INSERT INTO s SELECT x, y FROM s WHERE 0");
    return probe.find("not available") == std::string::npos &&
           probe.find("no such table") == std::string::npos;
  }
};

// A rowid that is NULL or left out becomes the largest one plus 1, so the explicit 10 in the
// middle moves the sequence from 1, 2 to 11, 12.
TEST_F(DmlTest, InsertAssignsRowidsAndStoresColumns) {
  define("t", "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c DEFAULT 7)");
  EXPECT_EQ("", exec("INSERT INTO t VALUES(NULL, 'x', 1)"));
  EXPECT_EQ(1, tavrel3_last_insert_rowid(c));
  EXPECT_EQ("", exec("INSERT INTO t(b) VALUES('y')"));
  EXPECT_EQ("", exec("INSERT INTO t VALUES(10, 5, 'z')"));
  // The column list is in a different order from the table, so 3 must land in c and the NULL in a.
  EXPECT_EQ("", exec("INSERT INTO t(c, a) VALUES(3, NULL)"));
  EXPECT_EQ("", exec("INSERT INTO t DEFAULT VALUES"));
  EXPECT_EQ(12, tavrel3_last_insert_rowid(c));
  EXPECT_EQ(1, tavrel3_changes(c));
  // The integer primary key column reads as NULL from the record: its value is the rowid.
  EXPECT_EQ("1:{},x,1 2:{},y,7 10:{},5,z 11:{},{},3 12:{},{},7", rows("t"));
  check("t");
}

struct MessageCase {
  const char* schema;
  const char* statement;
  const char* result;
};

// Names and value counts are resolved before a row is touched, so these errors need no data in t.
// A VALUES list has no current row to read from, which is why the a in VALUES(a, 1) is unknown
// although t has such a column. A name written as main.t comes back in the message with its
// qualifier.
TEST_F(DmlTest, CompileTimeMessagesAreExact) {
  define("t", "CREATE TABLE t(a, b)");
  const MessageCase cases[] = {
      {"", "INSERT INTO t(a) VALUES(1,2)", "error: 2 values for 1 columns"},
      {"", "INSERT INTO t VALUES(1)", "error: table t has 2 columns but 1 values were supplied"},
      {"", "INSERT INTO main.t VALUES(1)",
       "error: table main.t has 2 columns but 1 values were supplied"},
      {"", "INSERT INTO t(a, x) VALUES(1, 2)", "error: table t has no column named x"},
      {"", "INSERT INTO t VALUES(a, 1)", "error: no such column: a"},
      {"", "UPDATE t SET x = 1", "error: no such column: x"},
      {"", "UPDATE t SET a = 1 WHERE y = 2", "error: no such column: y"},
      {"", "DELETE FROM t WHERE z", "error: no such column: z"},
      {"", "INSERT INTO nosuch VALUES(1)", "error: no such table: nosuch"},
      {"", "DELETE FROM tavrel_master", "error: table tavrel_master may not be modified"},
      {"", "UPDATE tavrel_master SET name = 1", "error: table tavrel_master may not be modified"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.statement);
    EXPECT_EQ(k.result, exec(k.statement));
  }
  check("t");
}

TEST_F(DmlTest, ViewsCannotBeModified) {
  define("t", "CREATE TABLE t(a, b)");
  // A view has no B-tree of its own, so it is replayed with root page 0.
  replay("v", "0", "CREATE VIEW v AS SELECT 1", 0);
  EXPECT_EQ("error: cannot modify v because it is a view", exec("INSERT INTO v VALUES(1)"));
  EXPECT_EQ("error: cannot modify v because it is a view", exec("DELETE FROM v"));
  // v has no column a, yet the answer is the view message, so the view test has to come before the
  // SET columns are resolved.
  EXPECT_EQ("error: cannot modify v because it is a view", exec("UPDATE v SET a = 1"));
}

// Each case: schema, setup rows, the failing or resolving statement, its result, the rows after.
struct ConflictCase {
  const char* schema;
  const char* statement;
  // Empty when the statement succeeds, which includes IGNORE skipping the offending row.
  const char* result;
  const char* after;
};

// An OR clause in the statement overrides the ON CONFLICT clause of the constraint: with UNIQUE ON
// CONFLICT IGNORE, INSERT OR ABORT still reports the error. A replacing INSERT without an explicit
// rowid picks its rowid before the old row goes, so (1, 9) becomes rowid 3 and rowid 1 disappears.
// A replacing UPDATE keeps the rowid of the row it changes and deletes the other, giving 1:2,1.
TEST_F(DmlTest, EveryConstraintUnderEveryConflictAlgorithm) {
  // Most expected rows build on the two setup rows at rowids 1 and 2. For CHECK(b < a + 5), adding
  // 5 to b turns the first row into 6 < 6, which is false. For UPDATE OR IGNORE t SET a = 2, the
  // first row is skipped as a duplicate, and the second already holds 2 and does not conflict with
  // itself.
  const ConflictCase cases[] = {
      // NOT NULL.
      {"CREATE TABLE t(a NOT NULL, b)", "INSERT INTO t VALUES(NULL, 9)",
       "error: t.a may not be NULL", "1:1,1 2:2,2"},
      {"CREATE TABLE t(a NOT NULL, b)", "INSERT OR IGNORE INTO t VALUES(NULL, 9)", "",
       "1:1,1 2:2,2"},
      {"CREATE TABLE t(a NOT NULL, b)", "INSERT OR FAIL INTO t VALUES(NULL, 9)",
       "error: t.a may not be NULL", "1:1,1 2:2,2"},
      {"CREATE TABLE t(a NOT NULL, b)", "INSERT OR ROLLBACK INTO t VALUES(NULL, 9)",
       "error: t.a may not be NULL", "1:1,1 2:2,2"},
      // REPLACE without a default fails like ABORT; with one the default is stored.
      {"CREATE TABLE t(a NOT NULL, b)", "INSERT OR REPLACE INTO t VALUES(NULL, 9)",
       "error: t.a may not be NULL", "1:1,1 2:2,2"},
      {"CREATE TABLE t(a NOT NULL ON CONFLICT REPLACE DEFAULT 'd', b)",
       "INSERT INTO t VALUES(NULL, 9)", "", "1:1,1 2:2,2 3:d,9"},
      {"CREATE TABLE t(a NOT NULL ON CONFLICT IGNORE, b)", "INSERT INTO t VALUES(NULL, 9)", "",
       "1:1,1 2:2,2"},
      {"CREATE TABLE t(a NOT NULL, b)", "UPDATE t SET a = NULL WHERE b = 2",
       "error: t.a may not be NULL", "1:1,1 2:2,2"},
      {"CREATE TABLE t(a NOT NULL, b)", "UPDATE OR IGNORE t SET a = NULL WHERE b = 2", "",
       "1:1,1 2:2,2"},
      // CHECK: NULL passes, false fails with the plain message.
      {"CREATE TABLE t(a, b, CHECK(b > 0))", "INSERT INTO t VALUES(3, -1)",
       "error: constraint failed", "1:1,1 2:2,2"},
      {"CREATE TABLE t(a, b, CHECK(b > 0))", "INSERT INTO t VALUES(3, NULL)", "",
       "1:1,1 2:2,2 3:3,{}"},
      {"CREATE TABLE t(a, b, CHECK(b > 0))", "INSERT OR IGNORE INTO t VALUES(3, -1)", "",
       "1:1,1 2:2,2"},
      {"CREATE TABLE t(a, b CHECK(b < a + 5))", "UPDATE t SET b = b + 5",
       "error: constraint failed", "1:1,1 2:2,2"},
      // INTEGER PRIMARY KEY.
      {"CREATE TABLE t(a INTEGER PRIMARY KEY, b)", "INSERT INTO t VALUES(2, 9)",
       "error: PRIMARY KEY must be unique", "1:{},1 2:{},2"},
      {"CREATE TABLE t(a INTEGER PRIMARY KEY, b)", "INSERT OR IGNORE INTO t VALUES(2, 9)", "",
       "1:{},1 2:{},2"},
      {"CREATE TABLE t(a INTEGER PRIMARY KEY, b)", "INSERT OR REPLACE INTO t VALUES(2, 9)", "",
       "1:{},1 2:{},9"},
      {"CREATE TABLE t(a INTEGER PRIMARY KEY ON CONFLICT REPLACE, b)",
       "INSERT INTO t VALUES(2, 9)", "", "1:{},1 2:{},9"},
      {"CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE)", "REPLACE INTO t VALUES(2, 9)", "",
       "1:{},1 2:{},9"},
      {"CREATE TABLE t(a INTEGER PRIMARY KEY, b)", "UPDATE t SET a = 2 WHERE a = 1",
       "error: PRIMARY KEY must be unique", "1:{},1 2:{},2"},
      {"CREATE TABLE t(a INTEGER PRIMARY KEY, b)", "UPDATE OR REPLACE t SET a = 2 WHERE a = 1",
       "", "2:{},1"},
      {"CREATE TABLE t(a INTEGER PRIMARY KEY, b)", "UPDATE t SET rowid = rowid + 10", "",
       "11:{},1 12:{},2"},
      {"CREATE TABLE t(a INTEGER PRIMARY KEY, b)", "INSERT INTO t VALUES('x', 1)",
       "error: datatype mismatch", "1:{},1 2:{},2"},
      // UNIQUE, one column and several.
      {"CREATE TABLE t(a UNIQUE, b)", "INSERT INTO t VALUES(1, 9)",
       "error: column a is not unique", "1:1,1 2:2,2"},
      {"CREATE TABLE t(a, b, UNIQUE(a, b))", "INSERT INTO t VALUES(1, 1)",
       "error: columns a, b are not unique", "1:1,1 2:2,2"},
      {"CREATE TABLE t(a, b, UNIQUE(a, b))", "INSERT INTO t VALUES(1, 2)", "",
       "1:1,1 2:2,2 3:1,2"},
      {"CREATE TABLE t(a UNIQUE, b)", "INSERT INTO t VALUES(NULL, 9); INSERT INTO t VALUES(NULL, 8)",
       "", "1:1,1 2:2,2 3:{},9 4:{},8"},
      {"CREATE TABLE t(a UNIQUE, b)", "INSERT OR IGNORE INTO t VALUES(1, 9)", "", "1:1,1 2:2,2"},
      {"CREATE TABLE t(a UNIQUE, b)", "INSERT OR REPLACE INTO t VALUES(1, 9)", "",
       "2:2,2 3:1,9"},
      {"CREATE TABLE t(a UNIQUE ON CONFLICT REPLACE, b)", "INSERT INTO t VALUES(1, 9)", "",
       "2:2,2 3:1,9"},
      {"CREATE TABLE t(a UNIQUE ON CONFLICT IGNORE, b)", "INSERT INTO t VALUES(1, 9)", "",
       "1:1,1 2:2,2"},
      {"CREATE TABLE t(a UNIQUE ON CONFLICT IGNORE, b)", "INSERT OR ABORT INTO t VALUES(1, 9)",
       "error: column a is not unique", "1:1,1 2:2,2"},
      {"CREATE TABLE t(a UNIQUE, b)", "UPDATE t SET a = 2 WHERE a = 1",
       "error: column a is not unique", "1:1,1 2:2,2"},
      {"CREATE TABLE t(a UNIQUE, b)", "UPDATE t SET a = a WHERE a = 1", "", "1:1,1 2:2,2"},
      {"CREATE TABLE t(a UNIQUE, b)", "UPDATE OR REPLACE t SET a = 2 WHERE a = 1", "",
       "1:2,1"},
      {"CREATE TABLE t(a UNIQUE, b)", "UPDATE OR IGNORE t SET a = 2", "", "1:1,1 2:2,2"},
      {"CREATE TABLE t(a PRIMARY KEY, b)", "INSERT INTO t VALUES(2, 0)",
       "error: column a is not unique", "1:1,1 2:2,2"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.schema) + " / " + k.statement);
    define("t", k.schema);
    // These rows have to satisfy every schema in the list, for example b > 0 and b < a + 5. A
    // failure here ends the test, because the expected rows would mean nothing without them.
    ASSERT_EQ("", exec("INSERT INTO t VALUES(1, 1); INSERT INTO t VALUES(2, 2)"));
    EXPECT_EQ(k.result, exec(k.statement));
    EXPECT_EQ(k.after, rows("t"));
    // This also runs after statements that failed or were ignored, so an index entry left behind
    // by a row that was not kept is caught.
    check("t");
    // The next case defines its own t.
    drop("t");
  }
}

// The first column name is printed in full even at 100 characters. The second is replaced by
// "...", and the wording stays plural because the index still covers two columns.
TEST_F(DmlTest, LongUniqueMessagesAreShortened) {
  std::string a(100, 'a');
  std::string b(100, 'b');
  std::string sql = "CREATE TABLE t(" + a + ", " + b + ", UNIQUE(" + a + ", " + b + "))";
  define("t", sql.c_str());
  EXPECT_EQ("", exec("INSERT INTO t VALUES(1, 1)"));
  EXPECT_EQ("error: columns " + a + ", ... are not unique", exec("INSERT INTO t VALUES(1, 1)"));
}

// A multi-row change that fails part-way: ABORT and ROLLBACK keep none of it, FAIL keeps the
// rows written before the failure.
TEST_F(DmlTest, FailingStatementsKeepOnlyWhatTheirAlgorithmAllows) {
  define("t", "CREATE TABLE t(a UNIQUE, b)");
  define("s", "CREATE TABLE s(x, y)");
  // The x values 1, 4 and 7 are chosen for the INSERT ... SELECT half: by then t holds 4, so the
  // first row fits, the second collides and the third would fit again.
  ASSERT_EQ("", exec("INSERT INTO t VALUES(5, 0); INSERT INTO s VALUES(1, 'p');"
                     "INSERT INTO s VALUES(4, 'q'); INSERT INTO s VALUES(7, 'r')"));
  // UPDATE: the second row collides after the first was changed.
  EXPECT_EQ("", exec("INSERT INTO t VALUES(6, 1)"));
  // Uniqueness is checked row by row, not at the end of the statement. The final values 6 and 7
  // would be distinct, but the 5 at rowid 1 becomes 6 while rowid 2 still holds 6.
  EXPECT_EQ("error: column a is not unique", exec("UPDATE t SET a = a + 1"));
  EXPECT_EQ("1:5,0 2:6,1", rows("t"));
  // No transaction is open, so ROLLBACK has only this statement to undo and the earlier inserts
  // stay.
  EXPECT_EQ("error: column a is not unique", exec("UPDATE OR ROLLBACK t SET a = a + 1"));
  EXPECT_EQ("1:5,0 2:6,1", rows("t"));
  // The first row takes 4; the second collides with it and FAIL keeps the first change.
  EXPECT_EQ("error: column a is not unique", exec("UPDATE OR FAIL t SET a = 4"));
  EXPECT_EQ("1:4,0 2:6,1", rows("t"));
  check("t");
  // Skipping leaves the test here, so the UPDATE half has already been checked by this point.
  if (!insertSelectAvailable()) GTEST_SKIP() << "SELECT over tables is not compiled yet";
  // Removes the row holding 6, leaving only 4 at rowid 1. The next free rowid is then 2.
  EXPECT_EQ("", exec("DELETE FROM t WHERE b = 1"));
  // The rows of s in rowid order: (1, p) goes in, (4, q) collides.
  EXPECT_EQ("error: column a is not unique", exec("INSERT INTO t SELECT x, y FROM s"));
  EXPECT_EQ("1:4,0", rows("t"));
  EXPECT_EQ("error: column a is not unique", exec("INSERT OR FAIL INTO t SELECT x, y FROM s"));
  EXPECT_EQ("1:4,0 2:1,p", rows("t"));
  // Ignored rows still take the rowids handed out before their checks.
  EXPECT_EQ("", exec("INSERT OR IGNORE INTO t SELECT x, y FROM s"));
  // The largest rowid was 2, so the ignored (1, p) and (4, q) use up 3 and 4, and (7, r) lands on
  // 5.
  EXPECT_EQ("1:4,0 2:1,p 5:7,r", rows("t"));
  check("t");
}

TEST_F(DmlTest, ReplaceRemovesConflictingRowsOfEveryIndex) {
  define("t", "CREATE TABLE t(a UNIQUE, b UNIQUE, c)");
  ASSERT_EQ("", exec("INSERT INTO t VALUES(1, 1, 'x'); INSERT INTO t VALUES(2, 2, 'y');"
                     "INSERT INTO t VALUES(3, 3, 'z')"));
  // The new row collides with rowid 1 through a and with rowid 2 through b, so one insert has to
  // delete two rows and clear their entries from both indexes.
  EXPECT_EQ("", exec("REPLACE INTO t VALUES(1, 2, 'new')"));
  EXPECT_EQ(1, tavrel3_changes(c));  // the deleted rows are not counted
  EXPECT_EQ("3:3,3,z 4:1,2,new", rows("t"));
  check("t");
  // The value 3 belongs to rowid 3, which is deleted. The updated row keeps rowid 4.
  EXPECT_EQ("", exec("UPDATE OR REPLACE t SET b = 3 WHERE c = 'new'"));
  EXPECT_EQ("4:1,3,new", rows("t"));
  check("t");
}

TEST_F(DmlTest, AutoincrementNeverReusesRowids) {
  define("tavrel_sequence", "CREATE TABLE tavrel_sequence(name,seq)");
  define("t", "CREATE TABLE t(a INTEGER PRIMARY KEY AUTOINCREMENT, b)");
  // Inserts into an AUTOINCREMENT table depend on this pointer, so the test stops here if
  // replaying the CREATE text did not set it.
  ASSERT_NE(nullptr, c->databases[0].schema->sequenceTable);
  EXPECT_EQ("", exec("INSERT INTO t VALUES(NULL, 1); INSERT INTO t VALUES(NULL, 2)"));
  EXPECT_EQ("1:t,2", rows("tavrel_sequence"));
  EXPECT_EQ("", exec("DELETE FROM t WHERE a = 2"));
  // Only rowid 1 is left in t, so the largest rowid plus 1 would give 2 again. The stored sequence
  // value 2 makes it 3.
  EXPECT_EQ("", exec("INSERT INTO t VALUES(NULL, 3)"));
  EXPECT_EQ("1:{},1 3:{},3", rows("t"));
  // An explicit rowid above the stored value raises it to 100, and emptying the table does not
  // lower it, so the next row gets 101.
  EXPECT_EQ("", exec("INSERT INTO t VALUES(100, 4); DELETE FROM t"));
  EXPECT_EQ("", exec("INSERT INTO t(b) VALUES(5)"));
  EXPECT_EQ("101:{},5", rows("t"));
  EXPECT_EQ("1:t,101", rows("tavrel_sequence"));
  // A table gets its own sequence row with its first insert, and the row of t must not change.
  define("u", "CREATE TABLE u(a INTEGER PRIMARY KEY AUTOINCREMENT, b)");
  EXPECT_EQ("", exec("INSERT INTO u VALUES(NULL, 1)"));
  EXPECT_EQ("1:t,101 2:u,1", rows("tavrel_sequence"));
  check("t");
  check("tavrel_sequence");
}

TEST_F(DmlTest, RowidsAtTheTopOfTheRange) {
  define("t", "CREATE TABLE t(a INTEGER PRIMARY KEY, b)");
  // One below the largest 64-bit integer, so exactly one more rowid can be assigned by adding 1.
  EXPECT_EQ("", exec("INSERT INTO t VALUES(9223372036854775806, 1)"));
  EXPECT_EQ("", exec("INSERT INTO t VALUES(NULL, 2)"));
  EXPECT_EQ(9223372036854775807LL, tavrel3_last_insert_rowid(c));
  // Past the largest rowid a free one is found at random.
  EXPECT_EQ("", exec("INSERT INTO t VALUES(NULL, 3)"));
  std::int64_t r = tavrel3_last_insert_rowid(c);
  // Both top values are taken, so a free positive rowid must lie below 9223372036854775806.
  EXPECT_GT(r, 0);
  EXPECT_LT(r, 9223372036854775806LL);
  // The random search applies only when the rowid is left to the engine. An explicit duplicate is
  // still a conflict.
  EXPECT_EQ("error: PRIMARY KEY must be unique", exec("INSERT INTO t VALUES(9223372036854775807, 4)"));
  check("t");
  define("tavrel_sequence", "CREATE TABLE tavrel_sequence(name,seq)");
  define("u", "CREATE TABLE u(a INTEGER PRIMARY KEY AUTOINCREMENT, b)");
  EXPECT_EQ("", exec("INSERT INTO u VALUES(9223372036854775807, 1)"));
  // With AUTOINCREMENT there is no random fallback, since a rowid must be larger than those used
  // before. Once the largest one is taken, the insert fails and u keeps its single row.
  EXPECT_EQ("error: database or disk is full", exec("INSERT INTO u VALUES(NULL, 2)"));
  EXPECT_EQ("9223372036854775807:{},1", rows("u"));
}

TEST_F(DmlTest, ChangesAndLastRowidAfterEachStatementKind) {
  define("t", "CREATE TABLE t(a, b)");
  EXPECT_EQ("", exec("INSERT INTO t VALUES(1, 1)"));
  EXPECT_EQ("", exec("INSERT INTO t VALUES(2, 2); INSERT INTO t VALUES(3, 3)"));
  // The count belongs to the last statement only, so two inserts in one exec still give 1.
  EXPECT_EQ(1, tavrel3_changes(c));
  EXPECT_EQ(3, tavrel3_last_insert_rowid(c));
  EXPECT_EQ("", exec("UPDATE t SET b = b * 10 WHERE a >= 2"));
  EXPECT_EQ(2, tavrel3_changes(c));
  // An UPDATE leaves the last inserted rowid alone.
  EXPECT_EQ(3, tavrel3_last_insert_rowid(c));
  EXPECT_EQ("1:1,1 2:2,20 3:3,30", rows("t"));
  EXPECT_EQ("", exec("DELETE FROM t WHERE b = 1"));
  EXPECT_EQ(1, tavrel3_changes(c));
  EXPECT_EQ("", exec("DELETE FROM t"));
  // A DELETE without WHERE must still report how many rows it removed.
  EXPECT_EQ(2, tavrel3_changes(c));
  // Three inserts, two updated rows, then one and two deleted rows: 3 + 2 + 1 + 2 = 8.
  EXPECT_EQ(8, tavrel3_total_changes(c));
  // With this flag a change returns its row count as a result row, so exec yields the number
  // instead of an empty string.
  c->flags |= TAVREL_CountRows;
  EXPECT_EQ("1", exec("INSERT INTO t VALUES(4, 4)"));
  EXPECT_EQ("1", exec("INSERT INTO t VALUES(5, 5)"));
  // The values 4 and 5 become 5 and 6, so the later DELETE for a = 5 matches one row and the last
  // DELETE finds one more.
  EXPECT_EQ("2", exec("UPDATE t SET a = a + 1"));
  EXPECT_EQ("0", exec("DELETE FROM t WHERE a > 100"));
  EXPECT_EQ("1", exec("DELETE FROM t WHERE a = 5"));
  EXPECT_EQ("1", exec("DELETE FROM t"));
  c->flags &= ~TAVREL_CountRows;
  check("t");
}

// Kept at file scope because the hook is a plain function that ignores its context pointer. A test
// has to clear the list before it registers the hook.
std::vector<std::string> hookCalls;
void hook(void*, int op, const char* database, const char* table, std::int64_t rowid) {
  const char* name = op == TAVREL_INSERT ? "INSERT" : op == TAVREL_UPDATE ? "UPDATE" : "DELETE";
  hookCalls.push_back(std::string(name) + " " + database + " " + table + " " +
                      std::to_string(rowid));
}

// The REPLACE deletes the old row 2 and inserts rowid 3, but only the insert is reported: the
// expected list has no DELETE for rowid 2.
TEST_F(DmlTest, UpdateHookSeesEveryRowChange) {
  define("t", "CREATE TABLE t(a UNIQUE, b)");
  hookCalls.clear();
  tavrel3_update_hook(c, hook, nullptr);
  EXPECT_EQ("", exec("INSERT INTO t VALUES(1, 1); INSERT INTO t VALUES(2, 2);"
                     "UPDATE t SET b = 5 WHERE a = 2; DELETE FROM t WHERE a = 1;"
                     "REPLACE INTO t VALUES(2, 9)"));
  EXPECT_EQ(
      "INSERT main t 1|INSERT main t 2|UPDATE main t 2|DELETE main t 1|INSERT main t 3",
      [] {
        std::string s;
        for (const auto& h : hookCalls) s += (s.empty() ? "" : "|") + h;
        return s;
      }());
  tavrel3_update_hook(c, nullptr, nullptr);
  check("t");
}

// If the scan of t could see rows the statement had just added, 1 would lead to 11, then 21, and
// so on. Reading the whole source first gives exactly one new row.
TEST_F(DmlTest, InsertSelectReadsItsOwnTargetThroughATemporaryTable) {
  define("t", "CREATE TABLE t(a, b)");
  ASSERT_EQ("", exec("INSERT INTO t VALUES(1, 2)"));
  std::string probe = exec("INSERT INTO t SELECT a, b FROM t WHERE 0");
  if (probe.find("no such table") != std::string::npos ||
      probe.find("not available") != std::string::npos) {
    GTEST_SKIP() << "SELECT over tables is not compiled yet";
  }
  EXPECT_EQ("", exec("INSERT INTO t SELECT a + 10, b FROM t"));
  EXPECT_EQ("1:1,2 2:11,2", rows("t"));
  check("t");
}

// The two tables differ only in name and have matching indexes on b. The copy must carry over the
// rowids as they are, so 1 and 5 keep their gap in t2.
TEST_F(DmlTest, TransferCopiesIdenticalTables) {
  // An INTEGER PRIMARY KEY and no UNIQUE index: the copy needs no empty target.
  define("t1", "CREATE TABLE t1(a INTEGER PRIMARY KEY, b, c)");
  define("t1b", "CREATE INDEX t1b ON t1(b)");
  define("t2", "CREATE TABLE t2(a INTEGER PRIMARY KEY, b, c)");
  define("t2b", "CREATE INDEX t2b ON t2(b)");
  ASSERT_EQ("", exec("INSERT INTO t1 VALUES(1, 'x', 1); INSERT INTO t1 VALUES(5, 'y', 2)"));
  EXPECT_EQ("", exec("INSERT INTO t2 SELECT * FROM t1"));
  EXPECT_EQ(2, tavrel3_changes(c));
  EXPECT_EQ("1:{},x,1 5:{},y,2", rows("t2"));
  check("t2");
  // The copied rowids collide with the rows now there.
  EXPECT_EQ("error: PRIMARY KEY must be unique", exec("INSERT INTO t2 SELECT * FROM t1"));
  EXPECT_EQ("1:{},x,1 5:{},y,2", rows("t2"));
  check("t2");
}

// Goes through the ways a row change reaches an index: removing entries, changing key columns,
// changing the rowid stored in each entry, and emptying the table. check runs after each step, so
// a failure points to the step that caused it.
TEST_F(DmlTest, DeleteAndUpdateWithIndexes) {
  define("t", "CREATE TABLE t(a, b, c)");
  define("ta", "CREATE INDEX ta ON t(a)");
  define("tbc", "CREATE UNIQUE INDEX tbc ON t(b, c)");
  for (int i = 0; i < 50; i++) {
    // b is the loop counter and therefore unique, so no row can violate tbc whatever c holds.
    std::string sql = "INSERT INTO t VALUES(" + std::to_string(i % 7) + ", " + std::to_string(i) +
                      ", 'v" + std::to_string(i % 3) + "')";
    ASSERT_EQ("", exec(sql.c_str()));
  }
  check("t");
  // Removes the seven rows with a = 3 (b = 3, 10, ..., 45) and the four with b from 46 to 49,
  // leaving 39.
  EXPECT_EQ("", exec("DELETE FROM t WHERE a = 3 OR b > 45"));
  check("t");
  // Changes a key column of both indexes at once. Setting c to the same text in many rows causes
  // no conflict because b still differs.
  EXPECT_EQ("", exec("UPDATE t SET a = a * 100, c = 'w' WHERE b % 2 = 0"));
  check("t");
  // Index entries carry the rowid, so moving a row means rewriting its entries even though no
  // indexed column changes. Rowids started at 1 to 50, so moved rows land above 1000, clear of
  // those that stay because a is 0.
  EXPECT_EQ("", exec("UPDATE t SET rowid = rowid + 1000 WHERE a > 0"));
  check("t");
  EXPECT_EQ("", exec("DELETE FROM t"));
  EXPECT_EQ("", rows("t"));
  check("t");
}

TEST_F(DmlTest, TempAndAttachedDatabasesAreWritten) {
  ASSERT_EQ(TAVREL_OK, tavrel3_exec(c, "SELECT 1", nullptr, nullptr, nullptr));
  Parse parse;
  // The open call takes a Parse, so a zeroed one with only the connection set stands in for a real
  // compilation.
  std::memset(&parse, 0, sizeof(parse));
  parse.db = c;
  ASSERT_EQ(0, tavrel3OpenTempDatabase(&parse));
  // The last argument is the database index: 1 is the temp database, which must be open before a
  // table is defined in it.
  define("t", "CREATE TEMP TABLE t(a UNIQUE, b)", 1);
  EXPECT_EQ("", exec("INSERT INTO t VALUES(1, 2); INSERT INTO temp.t VALUES(2, 3)"));
  EXPECT_EQ("error: column a is not unique", exec("INSERT INTO t VALUES(1, 2)"));
  // Both rows get b + 1 before the first is deleted, so the survivor is (2, 4).
  EXPECT_EQ("", exec("UPDATE t SET b = b + 1; DELETE FROM temp.t WHERE a = 1"));
  EXPECT_EQ("2:2,4", rows("t", 1));
  check("t", 1);
}

// Runs a one-instruction program: AutoCommit with the given operands (BEGIN, COMMIT, ROLLBACK).
void autoCommit(Connection* c, int value, int rollback) {
  Vdbe* p = tavrel3VdbeCreate(c);
  tavrel3VdbeSetSql(p, "txn", 3, 1);
  tavrel3VdbeAddOp2(p, OP_AutoCommit, value, rollback);
  tavrel3VdbeAddOp2(p, OP_Halt, 0, 0);
  tavrel3VdbeMakeReady(p, 0, 1, 0, 0);
  auto* s = reinterpret_cast<tavrel3_stmt*>(p);
  EXPECT_EQ(TAVREL_DONE, tavrel3_step(s));
  tavrel3_finalize(s);
}

// Inside a transaction ABORT undoes the statement only, FAIL keeps its earlier rows, ROLLBACK
// ends the whole transaction.
TEST_F(DmlTest, ConflictAlgorithmsInsideATransaction) {
  define("t", "CREATE TABLE t(a UNIQUE, b)");
  define("u", "CREATE TABLE u(a INTEGER PRIMARY KEY ON CONFLICT REPLACE, b UNIQUE)");
  // Written before the transaction starts, so these rows must survive its rollback.
  ASSERT_EQ("", exec("INSERT INTO t VALUES(1, 0); INSERT INTO t VALUES(3, 0)"));
  ASSERT_EQ("", exec("INSERT INTO u VALUES(1, 1); INSERT INTO u VALUES(2, 2)"));
  autoCommit(c, 0, 0);
  ASSERT_EQ(0, c->autoCommit);
  EXPECT_EQ("", exec("INSERT INTO t VALUES(5, 1)"));
  // Row 1 would take the 3 that row 2 holds. Only this statement is undone: (5, 1), inserted
  // earlier in the same transaction, stays and the transaction remains open.
  EXPECT_EQ("error: column a is not unique", exec("UPDATE t SET a = 3, b = 2 WHERE a < 3"));
  EXPECT_EQ(0, c->autoCommit);
  EXPECT_EQ("1:1,0 2:3,0 3:5,1", rows("t"));
  // Row 1 goes from 1 to 2 and is kept. Row 2 then goes from 3 to 5, which rowid 3 already holds,
  // so the statement stops there.
  EXPECT_EQ("error: column a is not unique", exec("UPDATE OR FAIL t SET a = CASE a WHEN 1 THEN 2 ELSE 5 END, b = 7"));
  EXPECT_EQ(0, c->autoCommit);
  EXPECT_EQ("1:2,7 2:3,0 3:5,1", rows("t"));
  EXPECT_EQ("error: column a is not unique", exec("INSERT OR ROLLBACK INTO t VALUES(5, 9)"));
  // The connection is back in autocommit mode, and both the inserted (5, 1) and the change FAIL
  // had kept are gone.
  EXPECT_EQ(1, c->autoCommit);
  EXPECT_EQ("1:1,0 2:3,0", rows("t"));
  check("t");
  // The rowid REPLACE removes the old row's index entries before the UNIQUE check fails:
  // ABORT must put them back although only one row was being written.
  autoCommit(c, 0, 0);
  EXPECT_EQ("error: column b is not unique", exec("INSERT INTO u VALUES(1, 2)"));
  // Committing after the failed insert means the checks below look at what the transaction really
  // kept.
  autoCommit(c, 1, 0);
  EXPECT_EQ("1:{},1 2:{},2", rows("u"));
  check("u");
}

std::vector<std::string> authCalls;
// Lets each answer be seen in one run: DELETE and column b are ignored, column c and inserts into
// u are denied, and the rest is allowed. An updated column is logged before the decision, so
// ignored ones appear in the list too.
int authIgnoreDelete(void*, int action, const char* a, const char* b, const char*, const char*) {
  if (action == TAVREL_DELETE) return TAVREL_IGNORE;
  if (action == TAVREL_UPDATE) {
    authCalls.push_back(std::string(a) + "." + (b ? b : ""));
    if (b != nullptr && std::strcmp(b, "b") == 0) return TAVREL_IGNORE;
    if (b != nullptr && std::strcmp(b, "c") == 0) return TAVREL_DENY;
  }
  if (action == TAVREL_INSERT && std::strcmp(a, "u") == 0) return TAVREL_DENY;
  return TAVREL_OK;
}

TEST_F(DmlTest, AuthorizerAnswersShapeTheChange) {
  define("t", "CREATE TABLE t(a INTEGER PRIMARY KEY, b, c)");
  define("u", "CREATE TABLE u(x)");
  ASSERT_EQ("", exec("INSERT INTO t VALUES(1, 1, 1); INSERT INTO t VALUES(2, 2, 2)"));
  authCalls.clear();
  // Registered only after the tables are filled, because it would refuse or alter parts of the
  // setup.
  tavrel3_set_authorizer(c, authIgnoreDelete, nullptr);
  EXPECT_EQ("error: not authorized", exec("INSERT INTO u VALUES(1)"));
  // An ignored column keeps its value; the others change.
  EXPECT_EQ("", exec("UPDATE t SET b = 10, a = a + 10"));
  // The columns are asked about in the order of the SET list. This has to be compared before the
  // next UPDATE adds t.c to the log.
  EXPECT_EQ("t.b t.a", join(authCalls));
  EXPECT_EQ("11:{},1,1 12:{},2,2", rows("t"));
  EXPECT_EQ("error: not authorized", exec("UPDATE t SET c = 0"));
  // An ignored DELETE without WHERE deletes row by row instead of truncating.
  c->flags |= TAVREL_CountRows;
  EXPECT_EQ("2", exec("DELETE FROM t"));
  c->flags &= ~TAVREL_CountRows;
  EXPECT_EQ(2, tavrel3_changes(c));
  EXPECT_EQ("", rows("t"));
  tavrel3_set_authorizer(c, nullptr, nullptr);
  check("t");
}

// An allocation failure anywhere in compiling or running a change leaves the old rows or the
// new ones, consistent indexes, and nothing leaked.
TEST_F(DmlTest, AllocationFailuresLeaveTheOldOrTheNewRows) {
  define("t", "CREATE TABLE t(a INTEGER PRIMARY KEY, b NOT NULL, c UNIQUE, CHECK(b <> 'x'))");
  const char* reset =
      "DELETE FROM t; INSERT INTO t VALUES(1, 'p', 1); INSERT INTO t VALUES(2, 'q', 2);"
      "INSERT INTO t VALUES(3, 'r', 3)";
  // Between them these delete a conflicting row, rewrite index keys, move a row onto another rowid
  // and empty the table. A half-done change would therefore match neither the old nor the new
  // rows.
  const char* statements[] = {
      "INSERT OR REPLACE INTO t VALUES(4, 's', 2)",
      "UPDATE t SET c = c + 10, b = b || b WHERE a <> 2",
      "UPDATE OR REPLACE t SET a = a + 1 WHERE a = 2",
      "DELETE FROM t WHERE c >= 2",
      "DELETE FROM t",
  };
  for (const char* sql : statements) {
    SCOPED_TRACE(sql);
    ASSERT_EQ("", exec(reset));
    const std::string before = rows("t");
    // One run without a fault records the finished state, so the expected rows need not be written
    // out for each statement.
    ASSERT_EQ("", exec(sql));
    const std::string after = rows("t");
    bool finished = false;
    // n is the allocation that fails. The loop ends with the first n the statement never reaches,
    // which means each allocation before it has failed once.
    for (int n = 0; n < 2000 && !finished; n++) {
      ASSERT_EQ("", exec(reset));
      std::string result;
      {
        // The fault is limited to this block, so reading the rows and checking the indexes run
        // with working memory. Only one allocation fails, so cleanup after it can still allocate.
        FailMalloc fail({.failAt = n, .persist = false});
        result = exec(sql);
        finished = !fail.fired();
        fail.disarm();
      }
      // Cleared by hand so that the failure of this round does not carry over into the dump, the
      // check and the next reset.
      c->allocFailed = 0;
      std::string now = rows("t");
      EXPECT_TRUE(now == before || now == after) << "fault at " << n << ": " << now;
      // Reporting success while keeping the old rows would be wrong. An error may go with either
      // state, so only the empty result is tied to the new rows.
      if (result.empty()) EXPECT_EQ(after, now) << "fault at " << n;
      check("t");
    }
    EXPECT_TRUE(finished) << "more than 2000 allocations";
  }
}

// Rows stored before a column was added read its default, and an UPDATE writes it out.
TEST_F(DmlTest, ShortRowsReadTheDefaultOfALaterColumn) {
  define("t", "CREATE TABLE t(a)");
  ASSERT_EQ("", exec("INSERT INTO t VALUES(1); INSERT INTO t VALUES(2)"));
  // The root page has to be read before the table object is deleted, because it is the only link
  // to the stored rows.
  int root = table("t")->rootPage;
  // Drops only the definition in memory. Replaying a wider CREATE text on the same root page then
  // leaves rows of one column under a table of three.
  tavrel3UnlinkAndDeleteTable(c, 0, "t");
  replay("t", std::to_string(root).c_str(), "CREATE TABLE t(a, b DEFAULT 'later', c REAL DEFAULT 3)", 0);
  // Only rowid 2 is rewritten, and it must come out with all three columns: 20, the default
  // 'later' and the default 3.
  EXPECT_EQ("", exec("UPDATE t SET a = a * 10 WHERE a = 2"));
  // The dump reads without defaults: the first row is still short in the file.
  EXPECT_EQ("1:1,{},{} 2:20,later,3", rows("t"));
  check("t");
}

}  // namespace
