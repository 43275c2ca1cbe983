// The virtual-table instructions driven by programs built by hand (the SQL that emits them is
// tested with the virtual-table module itself): VOpen, VFilter, VNext, VColumn and VRowid over
// a small counting module, null rows, VUpdate and the last inserted rowid, a table without
// xUpdate, VRename, VBegin, VDestroy (refused while a cursor holds the table), and module
// errors becoming the message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/connection.h"
#include "main/statement.h"
#include "main/tavrel3.h"
#include "os/mem.h"
#include "parse/schema.h"
#include "util/printf.h"
#include "vdbe/vdbe.h"
#include "vtab/vtab.h"

namespace {

// Module "count": rows 1..3 whose only column is rowid * 10. Filter with one argument starts at
// that rowid; plan number 8 tries to drop table "plain", plan number 9 fails with a message.
struct Log {
  // Both modules get the same Log as their aux pointer, so calls on tables "v" and "r" land in one
  // list, in call order.
  std::vector<std::string> calls;
  std::string joined() const {
    std::string out;
    for (const auto& c : calls) out += (out.empty() ? "" : " ") + c;
    return out;
  }
};

// The engine only sees the address of base, and logOf and the methods cast it back to CountVtab.
// That works only while base is the first member. The log belongs to the fixture and is not freed
// with the table.
struct CountVtab {
  tavrel3_vtab base;
  Log* log;
  Connection* db;
};
// As with CountVtab, base has to stay first for the casts back from tavrel3_vtab_cursor.
struct CountCursor {
  tavrel3_vtab_cursor base;
  // The current rowid, set by countFilter and raised by countNext. Values above 3 mean the end of
  // the data.
  tavrel3_int64 at;
};

Log* logOf(tavrel3_vtab* v) { return reinterpret_cast<CountVtab*>(v)->log; }

// Serves create and connect alike, so either one logs "create".
int countConstruct(Connection* c, void* aux, int, const char* const*, tavrel3_vtab** out, char**) {
  static_cast<Log*>(aux)->calls.push_back("create");
  // Declared before the table object is allocated, so the early return has nothing to free.
  if (tavrel3_declare_vtab(c, "CREATE TABLE x(v)") != TAVREL_OK) return TAVREL_ERROR;
  auto* v = new CountVtab{};
  v->log = static_cast<Log*>(aux);
  v->db = c;
  *out = &v->base;
  return TAVREL_OK;
}
int countConnect(Connection* c, void* aux, int argc, const char* const* argv, tavrel3_vtab** out,
            char** err) {
  return countConstruct(c, aux, argc, argv, out, err);
}
// Leaves the index info untouched. The scans here do not depend on a chosen plan, because scanner
// hands its plan number straight to VFilter.
int countBestIndex(tavrel3_vtab*, tavrel3_index_info*) { return TAVREL_OK; }
// Frees the object without logging, so a "destroy" entry can only come from countDestroy.
int countDisconnect(tavrel3_vtab* v) {
  delete reinterpret_cast<CountVtab*>(v);
  return TAVREL_OK;
}
int countDestroy(tavrel3_vtab* v) {
  // Logged before the delete, because logOf reads the log pointer out of the object.
  logOf(v)->calls.push_back("destroy");
  return countDisconnect(v);
}
// The new cursor starts zeroed and pVtab is not set here. The engine has to fill it in before
// countFilter, which reaches the log through it.
int countOpen(tavrel3_vtab*, tavrel3_vtab_cursor** out) {
  *out = &(new CountCursor{})->base;
  return TAVREL_OK;
}
int countClose(tavrel3_vtab_cursor* c) {
  delete reinterpret_cast<CountCursor*>(c);
  return TAVREL_OK;
}
// Logs plan number and plan text first, so even a refused filter leaves its entry:
// "filter:0:plan", or "filter:0:-" when the text is null.
int countFilter(tavrel3_vtab_cursor* c, int plan, const char* planText, int argc,
           tavrel3_value** argv) {
  auto* cur = reinterpret_cast<CountCursor*>(c);
  logOf(c->pVtab)->calls.push_back(std::string("filter:") + std::to_string(plan) + ":" +
                                   (planText != nullptr ? planText : "-"));
  if (plan == 8) {
    // SQL run from inside the method: the calling program is still running.
    Connection* db = reinterpret_cast<CountVtab*>(c->pVtab)->db;
    int rc = tavrel3_exec(db, "DROP TABLE plain", nullptr, nullptr, nullptr);
    // The result of the DROP is only logged. Control goes on to position the cursor, so the scan
    // still delivers its rows when the drop is refused.
    logOf(c->pVtab)->calls.push_back("drop:" + std::to_string(rc));
  }
  if (plan == 9) {
    // The message is left on the table object, not on the cursor; together with the error code it
    // becomes the connection's message.
    c->pVtab->zErrMsg = tavrel3_mprintf("plan %d refused", plan);
    return TAVREL_ERROR;
  }
  // Without an argument the walk starts at rowid 1. With 3 one row is left, and with 4 countEof is
  // true at once.
  cur->at = argc > 0 ? tavrel3_value_int64(argv[0]) : 1;
  return TAVREL_OK;
}
// The log entry lets a test tell whether VNext really reached the module.
int countNext(tavrel3_vtab_cursor* c) {
  logOf(c->pVtab)->calls.push_back("next");
  reinterpret_cast<CountCursor*>(c)->at++;
  return TAVREL_OK;
}
int countEof(tavrel3_vtab_cursor* c) { return reinterpret_cast<CountCursor*>(c)->at > 3; }
int countColumn(tavrel3_vtab_cursor* c, tavrel3_context* ctx, int) {
  tavrel3_result_int64(ctx, reinterpret_cast<CountCursor*>(c)->at * 10);
  return TAVREL_OK;
}
int countRowid(tavrel3_vtab_cursor* c, tavrel3_int64* out) {
  *out = reinterpret_cast<CountCursor*>(c)->at;
  return TAVREL_OK;
}
// Stores nothing and answers the fixed rowid 77 whatever the arguments are, so a test can
// recognise that value in tavrel3_last_insert_rowid.
int countUpdate(tavrel3_vtab* v, int argc, tavrel3_value**, tavrel3_int64* out) {
  logOf(v)->calls.push_back("update:" + std::to_string(argc));
  *out = 77;
  return TAVREL_OK;
}
int countBegin(tavrel3_vtab* v) {
  logOf(v)->calls.push_back("begin");
  return TAVREL_OK;
}
int countCommit(tavrel3_vtab* v) {
  logOf(v)->calls.push_back("commit");
  return TAVREL_OK;
}
int countRename(tavrel3_vtab* v, const char* name) {
  logOf(v)->calls.push_back(std::string("rename:") + name);
  return TAVREL_OK;
}

// Methods not assigned here stay null from the value initialisation. A null xUpdate is the sole
// difference between the two modules, and it is what makes VUpdate refuse the table.
tavrel3_module makeModule(bool writable) {
  tavrel3_module m{};
  m.xCreate = countConstruct;
  m.xConnect = countConnect;
  m.xBestIndex = countBestIndex;
  m.xDisconnect = countDisconnect;
  m.xDestroy = countDestroy;
  m.xOpen = countOpen;
  m.xClose = countClose;
  m.xFilter = countFilter;
  m.xNext = countNext;
  m.xEof = countEof;
  m.xColumn = countColumn;
  m.xRowid = countRowid;
  m.xUpdate = writable ? countUpdate : nullptr;
  m.xBegin = countBegin;
  m.xCommit = countCommit;
  m.xRename = countRename;
  return m;
}
const tavrel3_module kWritable = makeModule(true);
const tavrel3_module kReadOnly = makeModule(false);

// The prefix keeps types apart: integer 10 gives "i:10", text 10 gives "t:10", and NULL gives "n".
std::string show(tavrel3_stmt* s, int col) {
  switch (tavrel3_column_type(s, col)) {
    case TAVREL_INTEGER: return "i:" + std::to_string(tavrel3_column_int64(s, col));
    case TAVREL_NULL: return "n";
    default: return std::string("t:") + reinterpret_cast<const char*>(tavrel3_column_text(s, col));
  }
}
using Rows = std::vector<std::vector<std::string>>;

// Each test builds a program with start, adds its instructions, closes it with ready, executes it
// with run and finalizes it itself. The modules hold a pointer to log, so TearDown closes the
// connection while that member still exists.
class VtabOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TAVREL_OK, tavrel3_open(":memory:", &db));
    ASSERT_EQ(TAVREL_OK, tavrel3_create_module(db, "count", &kWritable, &log));
    ASSERT_EQ(TAVREL_OK, tavrel3_create_module(db, "countro", &kReadOnly, &log));
    ASSERT_EQ(TAVREL_OK, tavrel3_exec(db, "CREATE VIRTUAL TABLE v USING count", nullptr,
                                      nullptr, nullptr));
    ASSERT_EQ(TAVREL_OK, tavrel3_exec(db, "CREATE VIRTUAL TABLE r USING countro", nullptr,
                                      nullptr, nullptr));
    // Creating the two tables has already logged "create" entries; tests compare whole logs and
    // need an empty one.
    log.calls.clear();
  }
  void TearDown() override {
    while (db->statements != nullptr) tavrel3_finalize(db->statements);
    EXPECT_EQ(TAVREL_OK, tavrel3_close(db));
  }
  // Null both when the table is unknown and when its definition has no object.
  tavrel3_vtab* object(const char* name) {
    Table* t = tavrel3FindTable(db, name, "main");
    return t != nullptr ? tavrel3GetVTable(t) : nullptr;
  }
  Vdbe* start() {
    Vdbe* p = tavrel3VdbeCreate(db);
    // The last argument selects version-2 semantics: step itself returns the real error code,
    // which run passes on without looking at the reset.
    tavrel3VdbeSetSql(p, "test", 4, 1);
    return p;
  }
  // Appends the closing Halt, so no instruction may be added afterwards. Registers count from 1,
  // so nMem is the highest one the program uses.
  tavrel3_stmt* ready(Vdbe* p, int nMem, int nCursor, int nCols = 0) {
    tavrel3VdbeAddOp2(p, OP_Halt, 0, 0);
    if (nCols > 0) tavrel3VdbeSetNumCols(p, nCols);
    tavrel3VdbeMakeReady(p, 0, nMem, nCursor, 0);
    return p;
  }
  // Collects the rows as text and gives the code of the last step in *rc. The statement is reset
  // but not finalized; that is left to the caller.
  Rows run(tavrel3_stmt* s, int* rc = nullptr) {
    Rows rows;
    int r;
    while ((r = tavrel3_step(s)) == TAVREL_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < tavrel3_column_count(s); ++i) row.push_back(show(s, i));
      rows.push_back(row);
    }
    if (rc != nullptr) *rc = r;
    tavrel3_reset(s);
    return rows;
  }
  // VOpen; VFilter with plan and the optional start argument; loop VRowid, VColumn, VNext.
  tavrel3_stmt* scanner(int plan, int startAt) {
    // Registers: 1 holds the plan, 2 the argument count, 3 the argument; VFilter finds them
    // through its P3 of 1. Rowid and column go to 4 and 5, which ResultRow returns as a pair.
    Vdbe* p = start();
    tavrel3VdbeAddOp4(p, OP_VOpen, 0, 0, 0, reinterpret_cast<const char*>(object("v")), P4_VTAB);
    tavrel3VdbeAddOp2(p, OP_Integer, plan, 1);
    // With startAt 0 the count is 0, so the value in register 3 is not passed to the module.
    tavrel3VdbeAddOp2(p, OP_Integer, startAt > 0 ? 1 : 0, 2);
    tavrel3VdbeAddOp2(p, OP_Integer, startAt, 3);
    // The jump target is still 0 here. It is patched after the loop to the Halt that ready
    // appends, so an empty result skips the loop body.
    int filter = tavrel3VdbeAddOp4(p, OP_VFilter, 0, 0, 1, "plan", P4_STATIC);
    int top = tavrel3VdbeAddOp2(p, OP_VRowid, 0, 4);
    tavrel3VdbeAddOp3(p, OP_VColumn, 0, 0, 5);
    tavrel3VdbeAddOp2(p, OP_ResultRow, 4, 2);
    tavrel3VdbeAddOp2(p, OP_VNext, 0, top);
    tavrel3VdbeJumpHere(p, filter);
    return ready(p, 5, 1, 2);
  }

  Connection* db = nullptr;
  Log log;
};

TEST_F(VtabOpsTest, FilterNextColumnAndRowidWalkTheModulesRows) {
  ASSERT_NE(nullptr, object("v"));
  struct Case {
    int startAt;  // 0: no argument
    Rows want;
  };
  const Case cases[] = {
      {0, {{"i:1", "i:10"}, {"i:2", "i:20"}, {"i:3", "i:30"}}},
      {3, {{"i:3", "i:30"}}},
      {4, {}},  // end of data at once: VFilter jumps
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.startAt);
    log.calls.clear();
    tavrel3_stmt* s = scanner(0, c.startAt);
    int rc = 0;
    EXPECT_EQ(c.want, run(s, &rc));
    EXPECT_EQ(TAVREL_DONE, rc) << tavrel3_errmsg(db);
    tavrel3_finalize(s);
    EXPECT_EQ("filter:0:plan", log.calls.at(0));
  }
}

TEST_F(VtabOpsTest, AFailingFilterLeavesItsMessage) {
  tavrel3_stmt* s = scanner(9, 0);
  int rc = 0;
  EXPECT_TRUE(run(s, &rc).empty());
  EXPECT_EQ(TAVREL_ERROR, rc);
  EXPECT_STREQ("plan 9 refused", tavrel3_errmsg(db));
  tavrel3_finalize(s);
}

// A module method that drops a table while its program runs is refused: the program is still
// running, and so is the DROP's own.
TEST_F(VtabOpsTest, DroppingATableFromInsideAFilterIsLocked) {
  ASSERT_EQ(TAVREL_OK, tavrel3_exec(db, "CREATE TABLE plain(a)", nullptr, nullptr, nullptr));
  log.calls.clear();
  tavrel3_stmt* s = scanner(8, 0);
  // All three rows arrive although the DROP inside the filter failed.
  EXPECT_EQ(3u, run(s).size());
  tavrel3_finalize(s);
  EXPECT_EQ("filter:8:plan drop:6", log.calls.at(0) + " " + log.calls.at(1));
  EXPECT_NE(nullptr, tavrel3FindTable(db, "plain", "main"));
}

TEST_F(VtabOpsTest, ANullRowReadsNullAndVNextDoesNotMove) {
  Vdbe* p = start();
  tavrel3VdbeAddOp4(p, OP_VOpen, 0, 0, 0, reinterpret_cast<const char*>(object("v")), P4_VTAB);
  tavrel3VdbeAddOp2(p, OP_Integer, 0, 1);
  tavrel3VdbeAddOp2(p, OP_Integer, 0, 2);
  tavrel3VdbeAddOp4(p, OP_VFilter, 0, 0, 1, nullptr, P4_NOTUSED);
  tavrel3VdbeAddOp1(p, OP_NullRow, 0);
  // Registers 3 and 4 start as 5, so the nulls in the result must have been written by VRowid and
  // VColumn.
  tavrel3VdbeAddOp2(p, OP_Integer, 5, 3);
  tavrel3VdbeAddOp2(p, OP_Integer, 5, 4);
  tavrel3VdbeAddOp2(p, OP_VRowid, 0, 3);
  tavrel3VdbeAddOp3(p, OP_VColumn, 0, 0, 4);
  int vnext = tavrel3VdbeAddOp2(p, OP_VNext, 0, 0);
  tavrel3VdbeAddOp2(p, OP_ResultRow, 3, 2);
  // The target vnext + 2 is the Halt that ready appends just after ResultRow. If VNext advanced
  // and jumped, no row would come out and the comparison would fail.
  tavrel3VdbeChangeP2(p, vnext, vnext + 2);  // a jump would skip the row
  tavrel3_stmt* s = ready(p, 4, 1, 2);
  EXPECT_EQ((Rows{{"n", "n"}}), run(s));
  tavrel3_finalize(s);
  EXPECT_EQ("filter:0:-", log.joined());  // no next on a null row
}

TEST_F(VtabOpsTest, UpdateSetsTheLastRowidAndCountsAndReadOnlyTablesRefuse) {
  // The order matters: 0 runs first, while the last rowid is not yet 77. After the run with 1 it
  // would be 77 already, and an unwanted update could not be noticed.
  for (int setRowid : {0, 1}) {
    SCOPED_TRACE(setRowid);
    const tavrel3_int64 before = tavrel3_last_insert_rowid(db);
    Vdbe* p = start();
    tavrel3VdbeAddOp2(p, OP_Null, 0, 1);
    tavrel3VdbeAddOp2(p, OP_Null, 0, 2);
    tavrel3VdbeAddOp2(p, OP_Integer, 5, 3);
    // P1 says whether the module's rowid becomes the connection's last one. P2 and P3 pass three
    // arguments starting at register 1.
    tavrel3VdbeAddOp4(p, OP_VUpdate, setRowid, 3, 1, reinterpret_cast<const char*>(object("v")),
                      P4_VTAB);
    tavrel3_stmt* s = ready(p, 3, 0);
    // Makes the program report its change count, which is read back through tavrel3_changes below.
    tavrel3VdbeCountChanges(s);
    int rc = 0;
    run(s, &rc);
    EXPECT_EQ(TAVREL_DONE, rc) << tavrel3_errmsg(db);
    tavrel3_finalize(s);
    EXPECT_EQ(setRowid ? 77 : before, tavrel3_last_insert_rowid(db));
    EXPECT_EQ(1, tavrel3_changes(db));
  }
  EXPECT_EQ("update:3 update:3", log.joined());

  Vdbe* p = start();
  tavrel3VdbeAddOp2(p, OP_Null, 0, 1);
  tavrel3VdbeAddOp4(p, OP_VUpdate, 0, 1, 1, reinterpret_cast<const char*>(object("r")), P4_VTAB);
  tavrel3_stmt* s = ready(p, 1, 0);
  int rc = 0;
  run(s, &rc);
  EXPECT_EQ(TAVREL_ERROR, rc);
  EXPECT_STREQ("read-only table", tavrel3_errmsg(db));
  tavrel3_finalize(s);
}

TEST_F(VtabOpsTest, BeginOnceRenameAsTextAndDestroy) {
  Vdbe* p = start();
  const char* v = reinterpret_cast<const char*>(object("v"));
  tavrel3VdbeAddOp4(p, OP_VBegin, 0, 0, 0, v, P4_VTAB);
  tavrel3VdbeAddOp4(p, OP_VBegin, 0, 0, 0, v, P4_VTAB);  // already in the transaction
  // The new name is an integer on purpose: xRename takes a string, so the log shows "rename:42"
  // only if the instruction converts the register to text.
  tavrel3VdbeAddOp2(p, OP_Integer, 42, 1);
  tavrel3VdbeAddOp4(p, OP_VRename, 1, 0, 0, v, P4_VTAB);
  tavrel3_stmt* s = ready(p, 1, 0);
  int rc = 0;
  run(s, &rc);
  EXPECT_EQ(TAVREL_DONE, rc) << tavrel3_errmsg(db);
  tavrel3_finalize(s);
  EXPECT_EQ("begin rename:42 commit", log.joined());  // halting commits the table

  // A cursor of a running program holds the object: destroying it is refused meanwhile.
  tavrel3_stmt* scan = scanner(0, 0);
  // A single step leaves the scan on its first row with its cursor open.
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(scan));
  // Builds a fresh program per call, since each one is finalized after its run. VDestroy takes the
  // table's name, unlike the other instructions here, which take the object.
  auto destroyer = [&] {
    Vdbe* d = start();
    tavrel3VdbeAddOp4(d, OP_VDestroy, 0, 0, 0, "v", P4_STATIC);
    return ready(d, 0, 0);
  };
  s = destroyer();
  run(s, &rc);
  EXPECT_EQ(TAVREL_LOCKED, rc);
  EXPECT_STREQ("database table is locked: v", tavrel3_errmsg(db));
  tavrel3_finalize(s);
  // Closes the cursor that blocked the first attempt; the second destroy succeeds only after this.
  tavrel3_finalize(scan);

  // Drops the entries the scan left behind, so that "destroy" must be the only call.
  log.calls.clear();
  s = destroyer();
  run(s, &rc);
  EXPECT_EQ(TAVREL_DONE, rc) << tavrel3_errmsg(db);
  tavrel3_finalize(s);
  EXPECT_EQ("destroy", log.joined());
  EXPECT_EQ(nullptr, object("v"));  // the definition stays, without an object
}

}  // namespace
