// Schema-maintenance and lock instructions run by hand-built programs over real database files
// whose schema was made through SQL: DropTable/DropIndex/DropTrigger forget objects that
// ParseSchema reads back from the master table, IncrVacuum moves free pages one step at a time,
// TableLock reports a conflicting shared-cache lock, and Statement, VerifyCookie and
// SetNumColumns on databases in unusual states.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "btree/btree.h"
#include "main/connection.h"
#include "main/statement.h"
#include "main/tavrel3.h"
#include "parse/schema.h"
#include "support/temp_dir.h"
#include "util/hash.h"
#include "vdbe/vdbe.h"

namespace {

class SchemaOpsTest : public ::testing::Test {
 protected:
  void SetUp() override { path = dir.file("schema.db"); }
  void TearDown() override {
    if (db != nullptr) {
      while (db->statements != nullptr) tavrel3_finalize(db->statements);
      EXPECT_EQ(TAVREL_OK, tavrel3_close(db));
    }
  }

  static Connection* openFile(const std::string& file) {
    Connection* c = nullptr;
    int rc = tavrel3_open_v2(file.c_str(), &c, TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE,
                             nullptr);
    EXPECT_EQ(TAVREL_OK, rc);
    return c;
  }
  static int sql(Connection* c, const char* text) {
    int rc = tavrel3_exec(c, text, nullptr, nullptr, nullptr);
    EXPECT_EQ(TAVREL_OK, rc) << text << ": " << tavrel3_errmsg(c);
    return rc;
  }
  // The first column of the first row of text, "" when there is none or the statement fails.
  static std::string one(Connection* c, const char* text) {
    tavrel3_stmt* s = nullptr;
    if (tavrel3_prepare_v2(c, text, -1, &s, nullptr) != TAVREL_OK) return "";
    std::string out;
    if (tavrel3_step(s) == TAVREL_ROW && tavrel3_column_text(s, 0) != nullptr) {
      out = reinterpret_cast<const char*>(tavrel3_column_text(s, 0));
    }
    tavrel3_finalize(s);
    return out;
  }

  static Vdbe* begin(Connection* c) {
    Vdbe* p = tavrel3VdbeCreate(c);
    tavrel3VdbeSetSql(p, "test", 4, 1);  // version-2 semantics: step answers the real code
    return p;
  }
  // Ends the program with Halt, makes it ready and runs it to the end: the final code; the
  // first column of the last row, as an integer, goes to *last when given.
  static int run(Vdbe* p, int nMem, int nCols = 0, std::int64_t* last = nullptr,
                 int nCursor = 0) {
    tavrel3VdbeAddOp2(p, OP_Halt, 0, 0);
    if (nCols > 0) tavrel3VdbeSetNumCols(p, nCols);
    tavrel3VdbeMakeReady(p, 0, nMem, nCursor, 0);
    int rc;
    while ((rc = tavrel3_step(p)) == TAVREL_ROW) {
      if (last != nullptr) *last = tavrel3_column_int64(p, 0);
    }
    return rc;
  }
  // One schema instruction (P4 a text) in a program of its own; the code and, in *message,
  // the connection's message after the reset.
  static int runOne(Connection* c, int opcode, int p1, int p2, const char* p4,
                    std::string* message = nullptr) {
    Vdbe* p = begin(c);
    tavrel3VdbeAddOp4(p, opcode, p1, p2, 0, p4, P4_STATIC);
    int rc = run(p, 1);
    tavrel3_reset(p);
    if (message != nullptr) *message = tavrel3_errmsg(c);
    tavrel3_finalize(p);
    return rc;
  }

  Schema* mainSchema() const { return db->databases[0].schema; }
  bool hasTrigger(const char* name) const {
    return tavrel3HashFind(&mainSchema()->triggers, name, -1) != nullptr;
  }
  bool hasIndex(const char* name) const { return tavrel3FindIndex(db, name, "main") != nullptr; }
  bool hasTable(const char* name) const { return tavrel3FindTable(db, name, "main") != nullptr; }
  // The names of the indexes hanging off table t, in list order.
  std::string indexesOf(const char* table) const {
    Table* t = tavrel3FindTable(db, table, "main");
    std::string out;
    for (Index* x = t != nullptr ? t->indexes : nullptr; x != nullptr; x = x->next) {
      out += std::string(out.empty() ? "" : " ") + x->name;
    }
    return out;
  }

  TempDir dir;
  std::string path;
  Connection* db = nullptr;
};

TEST_F(SchemaOpsTest, DropInstructionsForgetObjectsThatParseSchemaReadsBack) {
  db = openFile(path);
  ASSERT_NE(nullptr, db);
  sql(db,
      "CREATE TABLE t(a, b); CREATE INDEX ti ON t(b); CREATE INDEX tj ON t(a);"
      "CREATE TABLE log(n); CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES(1); "
      "END; INSERT INTO t VALUES(1, 2);");
  ASSERT_TRUE(hasTrigger("tr") && hasIndex("ti") && hasTable("t"));
  const std::string indexes = indexesOf("t");
  ASSERT_EQ(2u, std::count(indexes.begin(), indexes.end(), 't'));

  // Each drop removes the object from memory only; the master table still has its row. A
  // table's triggers are dropped before it, as DROP TABLE does.
  struct Drop {
    int opcode;
    const char* name;
  };
  struct Case {
    std::vector<Drop> drops;
    const char* reload;  // the condition that reads the objects back
  };
  const Case cases[] = {
      {{{OP_DropTrigger, "tr"}}, "name='tr'"},
      {{{OP_DropIndex, "ti"}}, "name='ti'"},
      {{{OP_DropTrigger, "tr"}, {OP_DropTable, "t"}}, "tbl_name='t'"},
  };
  int logRows = 1;  // the first insert fired the trigger
  for (const Case& c : cases) {
    const Drop& last = c.drops.back();
    SCOPED_TRACE(last.name);
    Vdbe* p = begin(db);
    for (const Drop& d : c.drops) tavrel3VdbeAddOp4(p, d.opcode, 0, 0, 0, d.name, P4_STATIC);
    ASSERT_EQ(TAVREL_DONE, run(p, 1));
    tavrel3_finalize(p);
    switch (last.opcode) {
      case OP_DropTrigger: EXPECT_FALSE(hasTrigger("tr")); break;
      case OP_DropIndex:
        EXPECT_FALSE(hasIndex("ti"));
        EXPECT_EQ("tj", indexesOf("t"));  // unlinked from its table, the other one kept
        break;
      default:
        EXPECT_FALSE(hasTable("t"));
        EXPECT_FALSE(hasIndex("ti") || hasIndex("tj"));  // the table's indexes go with it
        EXPECT_FALSE(hasTrigger("tr"));
        EXPECT_TRUE(hasTable("log"));
        break;
    }
    EXPECT_EQ("1", one(db, ("SELECT count(*) FROM tavrel_master WHERE name='" +
                            std::string(last.name) + "'").c_str()));
    ASSERT_EQ(TAVREL_DONE, runOne(db, OP_ParseSchema, 0, 1, c.reload)) << tavrel3_errmsg(db);
    EXPECT_TRUE(hasTable("t") && hasIndex("ti") && hasIndex("tj") && hasTrigger("tr"));
    // What was read back works: the index answers a lookup, the trigger fires.
    EXPECT_EQ("1", one(db, "SELECT a FROM t INDEXED BY ti WHERE b = 2"));
    sql(db, "INSERT INTO t VALUES(3, 4)");
    EXPECT_EQ(std::to_string(++logRows), one(db, "SELECT count(*) FROM log"));
  }
}

TEST_F(SchemaOpsTest, AFailedRunAfterADropReadsTheSchemaAgain) {
  db = openFile(path);
  ASSERT_NE(nullptr, db);
  sql(db, "CREATE TABLE t(a); INSERT INTO t VALUES(5)");
  // The drop marks the in-memory schema as changed; the program then fails, so the change is
  // not the file's: the schema is reset and read again from the file on next use.
  Vdbe* p = begin(db);
  tavrel3VdbeAddOp4(p, OP_DropTable, 0, 0, 0, "t", P4_STATIC);
  tavrel3VdbeAddOp4(p, OP_Halt, TAVREL_ERROR, OE_Abort, 0, "stop", P4_STATIC);
  EXPECT_EQ(TAVREL_ERROR, run(p, 1));
  tavrel3_finalize(p);
  EXPECT_EQ(0, mainSchema()->flags & DB_SchemaLoaded);
  EXPECT_EQ("5", one(db, "SELECT a FROM t"));
  EXPECT_TRUE(hasTable("t"));
}

TEST_F(SchemaOpsTest, ParseSchemaWaitsForAnUnloadedSchemaAndReportsMalformedRows) {
  db = openFile(path);
  ASSERT_NE(nullptr, db);
  sql(db, "CREATE TABLE t(a)");
  // P2 = 0 and no schema in memory: nothing is read now; loading it later reads every row.
  tavrel3ResetInternalSchema(db, 0);
  ASSERT_EQ(0, mainSchema()->flags & DB_SchemaLoaded);
  EXPECT_EQ(TAVREL_DONE, runOne(db, OP_ParseSchema, 0, 0, "name='t'"));
  EXPECT_EQ(0, mainSchema()->flags & DB_SchemaLoaded);
  EXPECT_FALSE(hasTable("t"));
  EXPECT_EQ("0", one(db, "SELECT count(*) FROM t"));
  EXPECT_TRUE(hasTable("t"));

  // A master row whose text does not compile is a damaged schema: the instruction fails with
  // the loader's message.
  sql(db,
      "PRAGMA writable_schema = 1;"
      "INSERT INTO tavrel_master VALUES('table', 'bad', 'bad', 0, 'CREATE TABLE bad(');"
      "PRAGMA writable_schema = 0");
  std::string message;
  EXPECT_EQ(TAVREL_CORRUPT, runOne(db, OP_ParseSchema, 0, 1, "name='bad'", &message));
  EXPECT_EQ(0u, message.find("malformed database schema (bad)")) << message;
  EXPECT_FALSE(hasTable("bad"));
}

TEST_F(SchemaOpsTest, IncrVacuumMovesOnePageEachStepAndJumpsWhenDone) {
  struct Case {
    const char* what;
    const char* autoVacuum;
    bool shrinks;
  };
  const Case cases[] = {{"incremental", "PRAGMA auto_vacuum = 2", true},
                        {"no auto-vacuum", "PRAGMA auto_vacuum = 0", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = dir.file(std::string("vac") + (c.shrinks ? "1" : "0") + ".db");
    db = openFile(file);
    ASSERT_NE(nullptr, db);
    sql(db, c.autoVacuum);
    sql(db, "CREATE TABLE t(x); BEGIN");
    for (int i = 0; i < 40; ++i) sql(db, "INSERT INTO t VALUES(randomblob(600))");
    sql(db, "COMMIT; DELETE FROM t");
    const int freeBefore = std::stoi(one(db, "PRAGMA freelist_count"));
    const int pagesBefore = std::stoi(one(db, "PRAGMA page_count"));
    ASSERT_GT(freeBefore, 5);
    // Transaction; steps = 0; loop: IncrVacuum -> done; steps += 1; goto loop;
    // done: the free-page count read through ReadCookie with a negative database.
    Vdbe* p = begin(db);
    tavrel3VdbeAddOp2(p, OP_Transaction, 0, 1);
    tavrel3VdbeAddOp2(p, OP_Integer, 0, 1);
    int done = tavrel3VdbeMakeLabel(p);
    int loop = tavrel3VdbeAddOp2(p, OP_IncrVacuum, 0, done);
    tavrel3VdbeAddOp2(p, OP_AddImm, 1, 1);
    tavrel3VdbeAddOp2(p, OP_Goto, 0, loop);
    tavrel3VdbeResolveLabel(p, done);
    tavrel3VdbeAddOp3(p, OP_ReadCookie, -1, 2, 1);
    tavrel3VdbeAddOp2(p, OP_ResultRow, 1, 2);
    tavrel3VdbeAddOp2(p, OP_Halt, 0, 0);
    tavrel3VdbeSetNumCols(p, 2);
    tavrel3VdbeMakeReady(p, 0, 2, 0, 0);
    ASSERT_EQ(TAVREL_ROW, tavrel3_step(p)) << tavrel3_errmsg(db);
    const int steps = tavrel3_column_int(p, 0);
    const int freeInside = tavrel3_column_int(p, 1);
    EXPECT_EQ(TAVREL_DONE, tavrel3_step(p));
    tavrel3_finalize(p);
    if (c.shrinks) {
      EXPECT_EQ(freeBefore, steps);  // one free page per step
      EXPECT_EQ(0, freeInside);
      EXPECT_EQ("0", one(db, "PRAGMA freelist_count"));
      EXPECT_EQ(std::to_string(pagesBefore - freeBefore), one(db, "PRAGMA page_count"));
    } else {
      EXPECT_EQ(0, steps);  // nothing to do: the first step jumps
      EXPECT_EQ(freeBefore, freeInside);
      EXPECT_EQ(std::to_string(pagesBefore), one(db, "PRAGMA page_count"));
    }
    EXPECT_EQ("ok", one(db, "PRAGMA integrity_check"));
    EXPECT_EQ(TAVREL_OK, tavrel3_close(db));
    db = nullptr;
  }
}

TEST_F(SchemaOpsTest, TableLockReportsALockHeldThroughASharedCache) {
  // Without a shared cache the instruction has nothing to do.
  db = openFile(path);
  ASSERT_NE(nullptr, db);
  sql(db, "CREATE TABLE t(a); CREATE TABLE u(a); INSERT INTO t VALUES(1)");
  const int rootT = tavrel3FindTable(db, "t", "main")->rootPage;
  const int rootU = tavrel3FindTable(db, "u", "main")->rootPage;
  auto lockProgram = [](Connection* c, int root, int write, const char* name) {
    Vdbe* p = begin(c);
    tavrel3VdbeAddOp2(p, OP_Transaction, 0, write);
    tavrel3VdbeAddOp4(p, OP_TableLock, 0, root, write, name, P4_STATIC);
    int rc = run(p, 1);
    tavrel3_reset(p);
    std::string message = tavrel3_errmsg(c);
    tavrel3_finalize(p);
    return std::make_pair(rc, message);
  };
  EXPECT_EQ(TAVREL_DONE, lockProgram(db, rootT, 1, "t").first);
  EXPECT_EQ(TAVREL_OK, tavrel3_close(db));
  db = nullptr;

  tavrel3BtreeEnableSharedCache(1);
  Connection* writer = openFile(path);
  Connection* reader = openFile(path);
  tavrel3BtreeEnableSharedCache(0);
  ASSERT_TRUE(writer != nullptr && reader != nullptr);
  ASSERT_TRUE(tavrel3BtreeSharable(writer->databases[0].btree));
  sql(reader, "SELECT count(*) FROM t");  // loads the schema while nothing is locked
  sql(writer, "BEGIN; INSERT INTO t VALUES(2)");  // write lock on t until the transaction ends
  struct Case {
    int root;
    int write;
    const char* name;
    int rc;
    const char* message;
  };
  const Case cases[] = {
      {rootT, 0, "t", TAVREL_LOCKED, "database table is locked: t"},
      {rootU, 0, "u", TAVREL_DONE, "not an error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [rc, message] = lockProgram(reader, c.root, c.write, c.name);
    EXPECT_EQ(c.rc, rc & 0xff);
    EXPECT_EQ(c.message, message);
  }
  sql(writer, "COMMIT");
  EXPECT_EQ(TAVREL_DONE, lockProgram(reader, rootT, 0, "t").first);
  EXPECT_EQ("2", one(reader, "SELECT count(*) FROM t"));
  EXPECT_EQ(TAVREL_OK, tavrel3_close(reader));
  EXPECT_EQ(TAVREL_OK, tavrel3_close(writer));
}

TEST_F(SchemaOpsTest, StatementVerifyCookieAndSetNumColumnsOnDatabasesInOtherStates) {
  db = openFile(path);
  ASSERT_NE(nullptr, db);
  sql(db, "CREATE TABLE t(a)");
  const int cookie = mainSchema()->cookie;
  struct Case {
    const char* what;
    bool inBegin;           // auto-commit off, so that Statement opens a savepoint
    bool writeTransaction;  // the program begins a write transaction first
    int opcode;
    int p1;
    int p2;
    int rc;
  };
  const Case cases[] = {
      {"statement outside a write transaction", true, false, OP_Statement, 0, 0,
       TAVREL_INTERNAL},
      {"statement in a write transaction", true, true, OP_Statement, 0, 0, TAVREL_OK},
      {"statement at auto-commit is not needed", false, false, OP_Statement, 0, 0, TAVREL_OK},
      {"cookie of main", false, false, OP_VerifyCookie, 0, cookie, TAVREL_OK},
      {"stale cookie of main", false, false, OP_VerifyCookie, 0, cookie - 1, TAVREL_SCHEMA},
      {"temp without a tree reads 0", false, false, OP_VerifyCookie, 1, 0, TAVREL_OK},
      {"temp without a tree is not 1", false, false, OP_VerifyCookie, 1, 1, TAVREL_SCHEMA},
      {"set-num-columns does nothing", false, false, OP_SetNumColumns, 0, 7, TAVREL_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.inBegin) sql(db, "BEGIN");
    // A legacy program, so that the step does not recompile it on TAVREL_SCHEMA; the code
    // comes from the reset.
    Vdbe* p = tavrel3VdbeCreate(db);
    if (c.writeTransaction) tavrel3VdbeAddOp2(p, OP_Transaction, 0, 1);
    tavrel3VdbeAddOp2(p, c.opcode, c.p1, c.p2);
    tavrel3VdbeAddOp2(p, OP_Integer, 42, 1);
    tavrel3VdbeAddOp2(p, OP_ResultRow, 1, 1);
    // A constraint halt with abort, never reached, makes the program keep its Statement.
    int skip = tavrel3VdbeAddOp2(p, OP_Goto, 0, 0);
    tavrel3VdbeAddOp2(p, OP_Halt, TAVREL_CONSTRAINT, OE_Abort);
    tavrel3VdbeJumpHere(p, skip);
    std::int64_t last = 0;
    int stepped = run(p, 1, 1, &last);
    EXPECT_EQ(c.rc == TAVREL_OK ? TAVREL_DONE : TAVREL_ERROR, stepped);
    EXPECT_EQ(c.rc, tavrel3_reset(p));
    EXPECT_EQ(c.rc == TAVREL_OK ? 42 : 0, last);
    if (c.rc == TAVREL_SCHEMA) EXPECT_STREQ("database schema has changed", tavrel3_errmsg(db));
    tavrel3_finalize(p);
    if (c.inBegin) sql(db, "COMMIT");
    EXPECT_EQ("0", one(db, "SELECT count(*) FROM t"));
  }
}

}  // namespace
