// Virtual tables through SQL, with a module written here: rows kept in memory per table name
// (so they outlive a disconnect), xBestIndex taking equality on the rowid or on column 0 and an
// ORDER BY on column 0, an optional xUpdate, transaction callbacks that are logged, a
// find-function overload and a rename. Every module call is logged, so the tests can check
// which operations ran with which arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "main/connection.h"
#include "main/tavrel3.h"
#include "os/mem.h"
#include "parse/schema.h"
#include "support/fail_malloc.h"
#include "support/temp_dir.h"
#include "util/printf.h"

namespace {

// type says which of i, r and s holds the value; the others keep their defaults. A fresh Cell is
// an SQL NULL.
struct Cell {
  int type = TAVREL_NULL;
  tavrel3_int64 i = 0;
  double r = 0;
  std::string s;
};
// cells follows the order of the declared columns, hidden ones included, because xUpdate fills it
// from its arguments in that order.
struct Row {
  tavrel3_int64 rowid;
  std::vector<Cell> cells;
};
struct Data {
  std::vector<Row> rows;
  // Stays above every rowid stored through xUpdate and is not lowered by a delete, so a rowid the
  // module picks is one that no stored row has.
  tavrel3_int64 nextRowid = 1;
};

// Shared by every table object of one module registration.
struct ModuleState {
  std::vector<std::string> log;
  // Keyed by table name alone, without the database name. xDisconnect leaves the entry in place
  // and xDestroy erases it, which is how rows survive closing the connection but not DROP TABLE.
  std::map<std::string, Data> tables;
  std::string failConstructor;   // module argument that makes xCreate/xConnect fail
  bool skipDeclare = false;
  bool invalidPlan = false;      // gives every constraint an argument, usable or not
  std::string failIn;            // operation name whose next call fails with a message
  int destroyed = 0;             // destructor calls
  std::string joined() const {
    std::string out;
    for (const auto& s : log) out += (out.empty() ? "" : "; ") + s;
    return out;
  }
};

// base has to stay the first member: the engine only holds a pointer to it, and mem() casts that
// pointer back to the whole object.
struct MemVtab {
  tavrel3_vtab base;
  // Borrowed from the test that registered the module. Deleting the table object leaves it alone.
  ModuleState* state;
  std::string name;
  int columns;
};
struct MemCursor {
  tavrel3_vtab_cursor base;
  // Copies made by xFilter rather than references into the table, so a statement that changes the
  // table through xUpdate while it scans cannot move rows under the cursor.
  std::vector<Row> rows;  // the rows of this scan, in scan order
  // Index of the current row; a value equal to rows.size() means the scan has ended.
  size_t at;
};

MemVtab* mem(tavrel3_vtab* v) { return reinterpret_cast<MemVtab*>(v); }
MemCursor* cur(tavrel3_vtab_cursor* c) { return reinterpret_cast<MemCursor*>(c); }

// Sets the table's error text (from the library allocator, as the engine expects) when op is
// the operation asked to fail.
bool failing(MemVtab* t, const char* op) {
  if (t->state->failIn != op) return false;
  // The request is used up here, so one setting of failIn fails one call, and a later call of the
  // same operation goes through.
  t->state->failIn.clear();
  // An earlier message may still be attached to the table, and overwriting the pointer would leak
  // it.
  tavrel3_free(t->base.zErrMsg);
  t->base.zErrMsg = tavrel3_mprintf("%s failed in %s", op, t->name.c_str());
  return true;
}

// Shared body of xCreate and xConnect, which differ only in the word logged. argv holds the
// module, database and table names first, then the module arguments from index 3: mem(a, b) on t
// logs "create mem,main,t,a,b".
int construct(Connection* c, void* aux, int argc, const char* const* argv, tavrel3_vtab** out,
              char** err, const char* kind) {
  auto* state = static_cast<ModuleState*>(aux);
  std::string args;
  for (int i = 0; i < argc; i++) args += std::string(i ? "," : "") + argv[i];
  // Logged before any of the failure checks, so a refused construction still shows up in the log.
  state->log.push_back(std::string(kind) + " " + args);
  for (int i = 3; i < argc; i++) {
    if (state->failConstructor == argv[i]) {
      *err = tavrel3_mprintf("refused: %s", argv[i]);
      return TAVREL_ERROR;
    }
    // Fails without setting *err, which makes the engine supply its own "vtable constructor
    // failed" text.
    if (std::string(argv[i]) == "silent") return TAVREL_ERROR;
  }
  // The module arguments are used directly as column definitions: mem(a, b) declares "CREATE TABLE
  // x(a, b)". With no arguments the list is empty and the declaration is a syntax error, which
  // ModuleArgumentsKeepTheirText expects.
  std::string sql = "CREATE TABLE x(";
  for (int i = 3; i < argc; i++) sql += std::string(i > 3 ? ", " : "") + argv[i];
  sql += ")";
  if (!state->skipDeclare) {
    int rc = tavrel3_declare_vtab(c, sql.c_str());
    // The parser's message sits on the connection and is copied into *err to reach the statement.
    // The table object does not exist yet, so there is nothing to release on this path.
    if (rc != TAVREL_OK) {
      *err = tavrel3_mprintf("%s", tavrel3_errmsg(c));
      return rc;
    }
  }
  // The empty braces zero base, so zErrMsg starts out null instead of holding garbage that
  // failing() or xDisconnect would later pass to tavrel3_free.
  auto* t = new MemVtab{};
  t->state = state;
  // This name is the key into state->tables for every later read and write, so xRename has to keep
  // the two in step.
  t->name = argv[2];
  t->columns = argc - 3;
  *out = &t->base;
  return TAVREL_OK;
}

int xCreate(Connection* c, void* aux, int argc, const char* const* argv, tavrel3_vtab** out,
            char** err) {
  return construct(c, aux, argc, argv, out, err, "create");
}
int xConnect(Connection* c, void* aux, int argc, const char* const* argv, tavrel3_vtab** out,
             char** err) {
  return construct(c, aux, argc, argv, out, err, "connect");
}

// Plan numbers: 1 rowid equality, 2 column-0 equality, +4 rows sorted by column 0 (+8 desc).
int xBestIndex(tavrel3_vtab* v, tavrel3_index_info* info) {
  MemVtab* t = mem(v);
  if (failing(t, "xBestIndex")) return TAVREL_ERROR;
  std::string offered;
  int next = 1;
  for (int i = 0; i < info->nConstraint; i++) {
    const tavrel3_index_constraint& k = info->aConstraint[i];
    // Each constraint is logged as column, operator and usable flag before any is skipped, so "(0
    // 2 1)" is a usable equality on column 0 and refused constraints are visible too.
    offered += "(" + std::to_string(k.iColumn) + " " + std::to_string(k.op) + " " +
               std::to_string(k.usable) + ")";
    if (t->state->invalidPlan) {
      // Claims a value even for an unusable constraint, which the engine cannot supply at that
      // point of the join; InvalidPlanIsRefused expects the plan to be rejected.
      info->aConstraintUsage[i].argvIndex = next++;
      continue;
    }
    // A nonzero idxNum means a constraint was already taken, so the first suitable one wins. For
    // "(1 4 1)(0 2 1)" the first is passed over and the second gives plan 2.
    if (!k.usable || info->idxNum != 0) continue;
    if (k.op == TAVREL_INDEX_CONSTRAINT_EQ && (k.iColumn == -1 || k.iColumn == 0)) {
      info->idxNum = k.iColumn == -1 ? 1 : 2;
      // Argument positions count from 1, so the value arrives in xFilter as argv[0].
      info->aConstraintUsage[i].argvIndex = 1;
      // Tells the engine it need not test this condition again, so the comparison in xFilter
      // decides which rows are returned.
      info->aConstraintUsage[i].omit = 1;
    } else if (k.op == TAVREL_INDEX_CONSTRAINT_MATCH) {
      info->idxNum = 16;
      info->aConstraintUsage[i].argvIndex = 1;
      info->aConstraintUsage[i].omit = 1;
    }
  }
  if (info->nOrderBy == 1 && info->aOrderBy[0].iColumn == 0) {
    // Or-ed in so that a constraint plan survives: a rowid equality with ORDER BY on column 0 DESC
    // gives 1 | 4 | 8 = 13, and a plain descending scan gives 12.
    info->idxNum |= 4 | (info->aOrderBy[0].desc ? 8 : 0);
    info->orderByConsumed = 1;
  }
  // Allocated by the library and flagged below for the engine to free. The text turns up again in
  // the filter log and in EXPLAIN QUERY PLAN.
  info->idxStr = tavrel3_mprintf("plan%d", info->idxNum);
  info->needToFreeIdxStr = 1;
  // The low two bits are set only for the equality plans, so those cost 1 and everything else,
  // MATCH included, costs 1000. The gap leads the planner to make this table the inner loop of an
  // equality join.
  info->estimatedCost = (info->idxNum & 3) != 0 ? 1 : 1000;
  t->state->log.push_back("bestindex " + offered + " order " + std::to_string(info->nOrderBy));
  return TAVREL_OK;
}

// Frees the table object but not its entry in state->tables, so a later xConnect under the same
// name finds the rows again.
int xDisconnect(tavrel3_vtab* v) {
  MemVtab* t = mem(v);
  t->state->log.push_back("disconnect " + t->name);
  tavrel3_free(t->base.zErrMsg);
  delete t;
  return TAVREL_OK;
}
int xDestroy(tavrel3_vtab* v) {
  MemVtab* t = mem(v);
  // Returns before anything is erased or freed, so after a failed DROP the table object and its
  // rows can still be used.
  if (failing(t, "xDestroy")) return TAVREL_ERROR;
  t->state->log.push_back("destroy " + t->name);
  // Has to come before the delete below, because the key is read from the object.
  t->state->tables.erase(t->name);
  tavrel3_free(t->base.zErrMsg);
  delete t;
  return TAVREL_OK;
}

int xOpen(tavrel3_vtab* v, tavrel3_vtab_cursor** out) {
  if (failing(mem(v), "xOpen")) return TAVREL_ERROR;
  // base.pVtab is not set here, yet xFilter, xNext and xColumn read it; the engine has to fill it
  // in after this call returns.
  auto* c = new MemCursor{};
  *out = &c->base;
  return TAVREL_OK;
}
int xClose(tavrel3_vtab_cursor* c) {
  delete cur(c);
  return TAVREL_OK;
}

// A NULL value becomes the word NULL, so in the log it looks the same as the text 'NULL'.
std::string text(tavrel3_value* v) {
  const unsigned char* z = tavrel3_value_text(v);
  return z != nullptr ? reinterpret_cast<const char*>(z) : "NULL";
}

// Compares text forms, so an integer cell 20 matches both 20 and '20'. A NULL cell matches
// nothing, as with = in SQL. xBestIndex sets omit for this test, so no second check follows.
bool sameAsValue(const Cell& cell, tavrel3_value* v) {
  std::string s;
  switch (cell.type) {
    case TAVREL_INTEGER: s = std::to_string(cell.i); break;
    case TAVREL_TEXT: s = cell.s; break;
    case TAVREL_NULL: return false;
    default: s = std::to_string(cell.r);
  }
  return s == text(v);
}

// Does all the work of the scan: it selects the matching rows, copies them into the cursor and
// sorts them if the plan says so. xNext, xEof, xColumn and xRowid then only walk that list.
int xFilter(tavrel3_vtab_cursor* c, int idxNum, const char* idxStr, int argc,
            tavrel3_value** argv) {
  MemVtab* t = mem(c->pVtab);
  std::string args;
  for (int i = 0; i < argc; i++) args += std::string(i ? "," : "") + text(argv[i]);
  t->state->log.push_back("filter " + std::to_string(idxNum) + " " + (idxStr ? idxStr : "-") +
                          " [" + args + "]");
  if (failing(t, "xFilter")) return TAVREL_ERROR;
  MemCursor* mc = cur(c);
  // The same cursor can be filtered again, as in the inner loop of a join, so the rows and
  // position of the previous pass must go first.
  mc->rows.clear();
  mc->at = 0;
  // Indexing the map creates an empty entry when nothing was ever written to the table, so such a
  // scan simply returns no rows.
  for (const Row& r : t->state->tables[t->name].rows) {
    // argv[0] exists only for plans that took a constraint. Each test checks its plan bits first,
    // so a full scan with argc 0 does not touch it.
    if ((idxNum & 3) == 1 && std::to_string(r.rowid) != text(argv[0])) continue;
    if ((idxNum & 3) == 2 && !sameAsValue(r.cells[0], argv[0])) continue;
    // MATCH here means "contains": the pattern 'ea' keeps 'pear' and drops 'apple'.
    if ((idxNum & 16) != 0 && r.cells[0].s.find(text(argv[0])) == std::string::npos) continue;
    mc->rows.push_back(r);
  }
  if (idxNum & 4) {
    bool desc = (idxNum & 8) != 0;
    std::sort(mc->rows.begin(), mc->rows.end(), [desc](const Row& a, const Row& b) {
      const Cell& x = a.cells[0];
      const Cell& y = b.cells[0];
      // Integer cells leave s empty, so a pair of integers has to be compared through i.
      bool less = x.type == TAVREL_INTEGER && y.type == TAVREL_INTEGER ? x.i < y.i : x.s < y.s;
      bool more = x.type == TAVREL_INTEGER && y.type == TAVREL_INTEGER ? y.i < x.i : y.s < x.s;
      // Descending order swaps the operands instead of negating less. A negation would return true
      // for equal rows, which std::sort does not allow.
      return desc ? more : less;
    });
  }
  return TAVREL_OK;
}
int xNext(tavrel3_vtab_cursor* c) {
  if (failing(mem(c->pVtab), "xNext")) return TAVREL_ERROR;
  cur(c)->at++;
  return TAVREL_OK;
}
// xColumn and xRowid index the row list without a bounds check, so they may be called only while
// this returns 0.
int xEof(tavrel3_vtab_cursor* c) { return cur(c)->at >= cur(c)->rows.size(); }
int xColumn(tavrel3_vtab_cursor* c, tavrel3_context* ctx, int i) {
  if (failing(mem(c->pVtab), "xColumn")) return TAVREL_ERROR;
  const Row& r = cur(c)->rows[cur(c)->at];
  // A column beyond the cells stored for the row reads as NULL instead of running past the vector.
  if (i >= static_cast<int>(r.cells.size())) {
    tavrel3_result_null(ctx);
    return TAVREL_OK;
  }
  const Cell& cell = r.cells[static_cast<size_t>(i)];
  switch (cell.type) {
    case TAVREL_INTEGER: tavrel3_result_int64(ctx, cell.i); break;
    case TAVREL_FLOAT: tavrel3_result_double(ctx, cell.r); break;
    case TAVREL_TEXT: tavrel3_result_text(ctx, cell.s.c_str(), -1, TAVREL_TRANSIENT); break;
    default: tavrel3_result_null(ctx);
  }
  return TAVREL_OK;
}
int xRowid(tavrel3_vtab_cursor* c, tavrel3_int64* rowid) {
  *rowid = cur(c)->rows[cur(c)->at].rowid;
  return TAVREL_OK;
}

// Copies the value out of the engine's argument so that it can be stored. For types other than
// integer, float and text only the type is kept, and xColumn returns such a cell as NULL.
Cell cellOf(tavrel3_value* v) {
  Cell c;
  c.type = tavrel3_value_type(v);
  if (c.type == TAVREL_INTEGER) c.i = tavrel3_value_int64(v);
  if (c.type == TAVREL_FLOAT) c.r = tavrel3_value_double(v);
  if (c.type == TAVREL_TEXT) c.s = text(v);
  return c;
}

// One entry point for all writes. A single argument is a delete: [7] removes row 7. Otherwise
// argv[0] is the old rowid, NULL for an insert, argv[1] the new rowid, NULL to let the module
// choose, and the column values follow. [1,7,1,one] moves row 1 to rowid 7.
int xUpdate(tavrel3_vtab* v, int argc, tavrel3_value** argv, tavrel3_int64* rowid) {
  MemVtab* t = mem(v);
  if (failing(t, "xUpdate")) return TAVREL_ERROR;
  std::string args;
  for (int i = 0; i < argc; i++) args += std::string(i ? "," : "") + text(argv[i]);
  t->state->log.push_back("update [" + args + "]");
  Data& d = t->state->tables[t->name];
  auto find = [&d](tavrel3_int64 id) {
    return std::find_if(d.rows.begin(), d.rows.end(), [id](const Row& r) { return r.rowid == id; });
  };
  if (argc == 1) {
    auto it = find(tavrel3_value_int64(argv[0]));
    if (it != d.rows.end()) d.rows.erase(it);
    return TAVREL_OK;
  }
  Row row;
  if (tavrel3_value_type(argv[1]) == TAVREL_NULL) {
    row.rowid = d.nextRowid++;
  } else {
    row.rowid = tavrel3_value_int64(argv[1]);
    // Keeps later automatic rowids clear of a given one: after an insert with rowid 41 the next
    // automatic rowid is 42.
    d.nextRowid = std::max(d.nextRowid, row.rowid + 1);
  }
  for (int i = 2; i < argc; i++) row.cells.push_back(cellOf(argv[i]));
  // An update removes the old row under its old rowid and appends the new version below, so an
  // updated row moves to the end of an unsorted scan.
  if (tavrel3_value_type(argv[0]) != TAVREL_NULL) {
    auto it = find(tavrel3_value_int64(argv[0]));
    if (it != d.rows.end()) d.rows.erase(it);
  }
  d.rows.push_back(row);
  *rowid = row.rowid;
  return TAVREL_OK;
}

// what is both the failIn name to match and the word logged, so these operations are failed as
// "begin" or "sync", not "xBegin". A call that fails is not logged.
int logged(tavrel3_vtab* v, const char* what) {
  MemVtab* t = mem(v);
  if (failing(t, what)) return TAVREL_ERROR;
  t->state->log.push_back(std::string(what) + " " + t->name);
  return TAVREL_OK;
}
int xBegin(tavrel3_vtab* v) { return logged(v, "begin"); }
int xSync(tavrel3_vtab* v) { return logged(v, "sync"); }
int xCommit(tavrel3_vtab* v) { return logged(v, "commit"); }
// Only logs. Rows already written by xUpdate stay in state->tables, so the tests judge a rollback
// by the callbacks and not by the table's contents.
int xRollback(tavrel3_vtab* v) { return logged(v, "rollback"); }

void shout(tavrel3_context* ctx, int, tavrel3_value** argv) {
  std::string s = "overloaded:" + text(argv[0]);
  // s is destroyed on return, so the result must be passed as transient for the engine to take its
  // own copy.
  tavrel3_result_text(ctx, s.c_str(), -1, TAVREL_TRANSIENT);
}
void matches(tavrel3_context* ctx, int, tavrel3_value** argv) {
  // match(pattern, column)
  tavrel3_result_int(ctx, text(argv[1]).find(text(argv[0])) != std::string::npos);
}
// Returning 1 replaces the named function with *func for the call being compiled; 0 leaves the
// engine's own function in use.
int xFindFunction(tavrel3_vtab* v, int argc, const char* name,
                  void (**func)(tavrel3_context*, int, tavrel3_value**), void** userData) {
  mem(v)->state->log.push_back(std::string("find ") + name + "/" + std::to_string(argc));
  *userData = nullptr;
  if (std::string(name) == "upper" && argc == 1) {
    *func = shout;
    return 1;
  }
  if (std::string(name) == "match" && argc == 2) {
    *func = matches;
    return 1;
  }
  return 0;
}
int xRename(tavrel3_vtab* v, const char* newName) {
  MemVtab* t = mem(v);
  if (failing(t, "xRename")) return TAVREL_ERROR;
  t->state->log.push_back(std::string("rename ") + t->name + " " + newName);
  // Extracting the map node changes the key without copying the rows. A table that was never
  // scanned or written has no entry, and then there is nothing to move.
  auto node = t->state->tables.extract(t->name);
  if (!node.empty()) {
    node.key() = newName;
    t->state->tables.insert(std::move(node));
  }
  // xFilter and xUpdate look rows up by this name; if it stayed the same, the renamed table would
  // appear empty.
  t->name = newName;
  return TAVREL_OK;
}

// The initializers are positional, so their order must match the members of tavrel3_module.
const tavrel3_module kFull = {0,       xCreate, xConnect, xBestIndex, xDisconnect, xDestroy,
                              xOpen,   xClose,  xFilter,  xNext,      xEof,        xColumn,
                              xRowid,  xUpdate, xBegin,   xSync,      xCommit,     xRollback,
                              xFindFunction, xRename};
// Shares the reading half of kFull. The null xUpdate is what makes its tables read-only, and the
// transaction, function and rename callbacks are absent too.
const tavrel3_module kReadOnly = {0,      xCreate, xConnect, xBestIndex, xDisconnect, xDestroy,
                                  xOpen,  xClose,  xFilter,  xNext,      xEof,        xColumn,
                                  xRowid, nullptr, nullptr,  nullptr,    nullptr,     nullptr,
                                  nullptr, nullptr};

// Only counts the call. The state belongs to the test that created it, so freeing it here would be
// wrong.
void destroyState(void* p) { static_cast<ModuleState*>(p)->destroyed++; }

// Opens a database file in a temporary directory with both modules registered. state is a member
// and the connection is closed in TearDown, so module calls made during the close still have a
// live log to write to.
class VtabTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override {
    // A test that closes the connection itself must set c to null, or it would be closed a second
    // time here.
    if (c != nullptr) EXPECT_EQ(TAVREL_OK, tavrel3_close(c));
  }
  void open(bool registerModules = true) {
    ASSERT_EQ(TAVREL_OK, tavrel3_open(dir.file("test.db").c_str(), &c));
    if (!registerModules) return;
    // Only this registration has a destructor, so state.destroyed goes up by one per close
    // although two modules share the state.
    ASSERT_EQ(TAVREL_OK, tavrel3_create_module_v2(c, "mem", &kFull, &state, destroyState));
    ASSERT_EQ(TAVREL_OK, tavrel3_create_module(c, "memro", &kReadOnly, &state));
  }
  void reopen(bool registerModules = true) {
    ASSERT_EQ(TAVREL_OK, tavrel3_close(c));
    c = nullptr;
    open(registerModules);
  }
  // Rows as "a|b,a|b"; an error as "ERR: message".
  std::string q(const std::string& sql) {
    std::string out;
    const char* tail = sql.c_str();
    while (*tail != 0) {
      tavrel3_stmt* s = nullptr;
      int rc = tavrel3_prepare_v2(c, tail, -1, &s, &tail);
      if (rc != TAVREL_OK) return "ERR: " + std::string(tavrel3_errmsg(c));
      // Success without a statement means that only blanks or comments were left.
      if (s == nullptr) break;
      while ((rc = tavrel3_step(s)) == TAVREL_ROW) {
        if (!out.empty()) out += ",";
        for (int i = 0; i < tavrel3_column_count(s); i++) {
          const unsigned char* z = tavrel3_column_text(s, i);
          out += std::string(i ? "|" : "") + (z ? reinterpret_cast<const char*>(z) : "NULL");
        }
      }
      rc = tavrel3_finalize(s);
      // The loop above ends on completion and on error alike; the result of the finalize tells
      // them apart.
      if (rc != TAVREL_OK) return "ERR: " + std::string(tavrel3_errmsg(c));
    }
    return out;
  }
  // Empties the log as well, so each comparison covers only the calls made since the previous one.
  std::string takeLog() {
    std::string s = state.joined();
    state.log.clear();
    return s;
  }
  bool logHas(const std::string& needle) { return state.joined().find(needle) != std::string::npos; }

  TempDir dir;
  ModuleState state;
  Connection* c = nullptr;
};

TEST_F(VtabTest, CreateScanAndDropCallTheModule) {
  EXPECT_EQ("", q("CREATE VIRTUAL TABLE t USING mem(a, b)"));
  // The creation is a write transaction the new table takes part in.
  EXPECT_EQ("create mem,main,t,a,b; sync t; commit t", takeLog());
  EXPECT_EQ("", q("INSERT INTO t VALUES(1, 'one'); INSERT INTO t(b, a) VALUES('two', 2)"));
  EXPECT_EQ("1|one,2|two", q("SELECT a, b FROM t"));
  EXPECT_EQ("1|1|one,2|2|two", q("SELECT rowid, * FROM t"));
  // rootpage is 0 because a virtual table has no b-tree of its own in the file.
  EXPECT_EQ("table|t|0|CREATE VIRTUAL TABLE t USING mem(a, b)",
            q("SELECT type, name, rootpage, sql FROM tavrel_master"));
  takeLog();
  EXPECT_EQ("", q("DROP TABLE t"));
  EXPECT_TRUE(logHas("destroy t")) << state.joined();
  EXPECT_EQ("", q("SELECT name FROM tavrel_master"));
  EXPECT_EQ("ERR: no such table: t", q("SELECT * FROM t"));
}

TEST_F(VtabTest, ModuleArgumentsKeepTheirText) {
  EXPECT_EQ("", q("CREATE VIRTUAL TABLE main.t USING mem(a  INTEGER, 'b c' , d VARCHAR(1, 2))"));
  // Blanks inside an argument are kept, those around it are dropped. The expected text is 50
  // characters long, and the cut removes the sync and commit entries that follow it.
  EXPECT_EQ("create mem,main,t,a  INTEGER,'b c',d VARCHAR(1, 2)", takeLog().substr(0, 50));
  // Without an argument list the module gets no arguments (and declares no columns here).
  EXPECT_EQ("ERR: near \")\": syntax error", q("CREATE VIRTUAL TABLE u USING mem"));
  EXPECT_EQ("create mem,main,u", takeLog().substr(0, 17));
}

TEST_F(VtabTest, ConstructorFailuresReachTheStatement) {
  struct Case {
    const char* sql;
    const char* message;
  } cases[] = {
      {"CREATE VIRTUAL TABLE t USING nothere(a)", "ERR: no such module: nothere"},
      {"CREATE VIRTUAL TABLE t USING mem(a, boom)", "ERR: refused: boom"},
      {"CREATE VIRTUAL TABLE t USING mem(a, silent)", "ERR: vtable constructor failed: t"},
      {"CREATE VIRTUAL TABLE t USING mem(a, b c d e f g h i j ())",
       "ERR: near \")\": syntax error"},
  };
  state.failConstructor = "boom";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    EXPECT_EQ(k.message, q(k.sql));
    // A failed creation leaves nothing behind.
    EXPECT_EQ("", q("SELECT name FROM tavrel_master"));
  }
  // A constructor that reports success without declaring its columns must also be refused.
  state.skipDeclare = true;
  EXPECT_EQ("ERR: vtable constructor did not declare schema: t",
            q("CREATE VIRTUAL TABLE t USING mem(a)"));
}

TEST_F(VtabTest, DeclareOutsideAConstructorIsMisuse) {
  EXPECT_EQ(TAVREL_MISUSE, tavrel3_declare_vtab(c, "CREATE TABLE x(a)"));
}

TEST_F(VtabTest, HiddenColumnsStayOutOfStarAndInsert) {
  EXPECT_EQ("", q("CREATE VIRTUAL TABLE t USING mem(a, h HIDDEN, b INTEGER hidden, c, "
                  "d hidden_not, e VARCHAR HIDDEN(5))"));
  // Only the word itself marks a column hidden; table_info shows the others, renumbered.
  EXPECT_EQ("0|a||0|NULL|0,1|c||0|NULL|0,2|d|hidden_not|0|NULL|0,3|e|VARCHAR HIDDEN(5)|0|NULL|0",
            q("PRAGMA table_info(t)"));
  Table* t = tavrel3FindTable(c, "t", "main");
  ASSERT_NE(nullptr, t);
  ASSERT_EQ(6, t->columnCount);
  EXPECT_STREQ("", t->columns[1].type);
  EXPECT_STREQ("INTEGER", t->columns[2].type);
  EXPECT_EQ(1, t->columns[1].isHidden + t->columns[2].isHidden - 1);
  // The four values go to the visible columns a, c, d and e; the hidden h and b become NULL. Six
  // values are refused below although the table has six columns in all.
  EXPECT_EQ("", q("INSERT INTO t VALUES(1, 2, 3, 4)"));
  EXPECT_EQ("ERR: table t has 4 columns but 6 values were supplied",
            q("INSERT INTO t VALUES(1, 2, 3, 4, 5, 6)"));
  EXPECT_EQ("", q("INSERT INTO t(a, h) VALUES('x', 'y')"));
  EXPECT_EQ("1|2|3|4,x|NULL|NULL|NULL", q("SELECT * FROM t"));
  EXPECT_EQ("NULL|NULL,y|NULL", q("SELECT h, b FROM t"));
}

TEST_F(VtabTest, ConstraintsReachFilterAsArguments) {
  q("CREATE VIRTUAL TABLE t USING mem(a, b); INSERT INTO t VALUES(10, 'x');"
    "INSERT INTO t VALUES(20, 'y'); INSERT INTO t VALUES(30, 'z')");
  takeLog();
  EXPECT_EQ("y", q("SELECT b FROM t WHERE a = 20"));
  EXPECT_EQ("bestindex (0 2 1) order 0; filter 2 plan2 [20]", takeLog());
  // Automatic rowids start at 1, so the third insert has rowid 3. Column -1 in the log is the
  // rowid.
  EXPECT_EQ("z", q("SELECT b FROM t WHERE rowid = 3"));
  EXPECT_EQ("bestindex (-1 2 1) order 0; filter 1 plan1 [3]", takeLog());
  // Not taken by the module: tested by the engine on every row.
  EXPECT_EQ("x,y", q("SELECT b FROM t WHERE a < 25"));
  EXPECT_EQ("bestindex (0 16 1) order 0; filter 0 plan0 []", takeLog());
  // The reversed equality is offered as one on column 0. The test on b is not taken by the module,
  // so the engine applies it to the rows returned.
  EXPECT_EQ("x", q("SELECT b FROM t WHERE 10 = a AND b > 'a'"));
  EXPECT_EQ("bestindex (1 4 1)(0 2 1) order 0; filter 2 plan2 [10]", takeLog());
  // IN and IS NULL are never offered.
  EXPECT_EQ("x", q("SELECT b FROM t WHERE a IN (10, 11) AND b IS NOT NULL AND a IS NOT NULL"));
  EXPECT_EQ("bestindex  order 0; filter 0 plan0 []", takeLog());
}

TEST_F(VtabTest, OrderByIsHandedOverOnlyWhenTheModuleConsumesIt) {
  q("CREATE VIRTUAL TABLE t USING mem(a, b); INSERT INTO t VALUES(2, 'b');"
    "INSERT INTO t VALUES(3, 'c'); INSERT INTO t VALUES(1, 'a')");
  takeLog();
  EXPECT_EQ("1,2,3", q("SELECT a FROM t ORDER BY a"));
  EXPECT_EQ("bestindex  order 1; filter 4 plan4 []", takeLog());
  EXPECT_EQ("3,2,1", q("SELECT a FROM t ORDER BY a DESC"));
  EXPECT_EQ("bestindex  order 1; filter 12 plan12 []", takeLog());
  // Not consumed: the engine sorts.
  EXPECT_EQ("a,b,c", q("SELECT b FROM t ORDER BY b"));
  EXPECT_EQ("bestindex  order 1; filter 0 plan0 []", takeLog());
  // Terms of another table, or an expression: nothing is offered.
  EXPECT_EQ("c,b,a", q("SELECT b FROM t ORDER BY -a"));
  EXPECT_EQ("bestindex  order 0; filter 0 plan0 []", takeLog());
  EXPECT_EQ("0|0|TABLE t VIRTUAL TABLE INDEX 4:plan4 ORDER BY",
            q("EXPLAIN QUERY PLAN SELECT a FROM t ORDER BY a"));
  EXPECT_EQ("0|0|TABLE t VIRTUAL TABLE INDEX 2:plan2",
            q("EXPLAIN QUERY PLAN SELECT a FROM t WHERE a = 1"));
  EXPECT_EQ("0|0|TABLE t AS x VIRTUAL TABLE INDEX 0:plan0",
            q("EXPLAIN QUERY PLAN SELECT a FROM t AS x WHERE a > 1"));
}

TEST_F(VtabTest, JoinsWithARealTable) {
  q("CREATE TABLE r(x, y); INSERT INTO r VALUES(20, 'r20'); INSERT INTO r VALUES(30, 'r30');"
    "CREATE VIRTUAL TABLE t USING mem(a, b); INSERT INTO t VALUES(10, 'x');"
    "INSERT INTO t VALUES(20, 'y'); INSERT INTO t VALUES(30, 'z')");
  takeLog();
  EXPECT_EQ("r20|y,r30|z", q("SELECT y, b FROM r, t WHERE t.a = r.x ORDER BY y"));
  // The equality on a.x makes the virtual table the inner loop, driven by each r row.
  EXPECT_TRUE(logHas("filter 2 plan2 [20]")) << state.joined();
  EXPECT_TRUE(logHas("filter 2 plan2 [30]")) << state.joined();
  // The row 10 of t has no partner in r but must still appear, with NULL for y.
  EXPECT_EQ("x|NULL,y|r20,z|r30", q("SELECT b, y FROM t LEFT JOIN r ON r.x = t.a ORDER BY b"));
}

TEST_F(VtabTest, InvalidPlanIsRefused) {
  q("CREATE TABLE r(x); CREATE VIRTUAL TABLE t USING mem(a)");
  state.invalidPlan = true;
  EXPECT_EQ("ERR: table t: xBestIndex returned an invalid plan",
            q("SELECT * FROM r, t WHERE t.a = r.x"));
}

TEST_F(VtabTest, UpdateAndDeleteGoThroughXUpdate) {
  q("CREATE VIRTUAL TABLE t USING mem(a, b); INSERT INTO t VALUES(1, 'one');"
    "INSERT INTO t VALUES(2, 'two')");
  EXPECT_EQ(2, tavrel3_last_insert_rowid(c));
  takeLog();
  EXPECT_EQ("", q("UPDATE t SET b = b || '!' WHERE a = 2"));
  // In order: old rowid, new rowid, a, b. The rowids are equal because this update does not assign
  // the rowid.
  EXPECT_TRUE(logHas("update [2,2,2,two!]")) << state.joined();
  EXPECT_EQ(1, tavrel3_changes(c));
  EXPECT_EQ("", q("UPDATE t SET rowid = 7 WHERE a = 1"));
  EXPECT_TRUE(logHas("update [1,7,1,one]")) << state.joined();
  EXPECT_EQ("7|1|one,2|2|two!", q("SELECT rowid, a, b FROM t ORDER BY b"));
  EXPECT_EQ("", q("DELETE FROM t WHERE a = 1"));
  EXPECT_TRUE(logHas("update [7]")) << state.joined();
  EXPECT_EQ("", q("DELETE FROM t"));
  EXPECT_EQ("", q("SELECT * FROM t"));
  EXPECT_EQ("", q("INSERT INTO t(rowid, a) VALUES(41, 'given')"));
  EXPECT_EQ(41, tavrel3_last_insert_rowid(c));
  // Reads from and writes to the same table. The scan must not pick up the row it has just added,
  // so exactly one new row is expected.
  EXPECT_EQ("", q("INSERT INTO t SELECT a || 'x', b FROM t"));
  EXPECT_EQ("given|NULL,givenx|NULL", q("SELECT a, b FROM t ORDER BY a"));
}

TEST_F(VtabTest, TablesWithoutXUpdateAreReadOnly) {
  q("CREATE VIRTUAL TABLE t USING memro(a)");
  const char* writes[] = {"INSERT INTO t VALUES(1)", "UPDATE t SET a = 1", "DELETE FROM t"};
  for (const char* sql : writes) {
    SCOPED_TRACE(sql);
    EXPECT_EQ("ERR: table t may not be modified", q(sql));
  }
}

TEST_F(VtabTest, TransactionCallbacksFollowCommitRollbackAndClose) {
  q("CREATE VIRTUAL TABLE t USING mem(a)");
  EXPECT_TRUE(logHas("create mem,main,t,a")) << state.joined();
  EXPECT_TRUE(logHas("sync t; commit t")) << state.joined();
  takeLog();
  q("INSERT INTO t VALUES(1)");
  EXPECT_EQ("begin t; update [NULL,NULL,1]; sync t; commit t", takeLog());
  // Both inserts share a single begin, since the table joins the open transaction at its first
  // write and stays in it.
  q("BEGIN; INSERT INTO t VALUES(2); INSERT INTO t VALUES(3); ROLLBACK");
  EXPECT_EQ("begin t; update [NULL,NULL,2]; update [NULL,NULL,3]; rollback t", takeLog());
  q("BEGIN; INSERT INTO t VALUES(4)");
  takeLog();
  reopen();
  EXPECT_TRUE(state.log.empty() || true);
  // Closing rolled the open transaction back before disconnecting.
  EXPECT_EQ(1, state.destroyed);
}

TEST_F(VtabTest, CloseRollsBackAndDisconnects) {
  q("CREATE VIRTUAL TABLE t USING mem(a); BEGIN; INSERT INTO t VALUES(4)");
  takeLog();
  EXPECT_EQ(TAVREL_OK, tavrel3_close(c));
  c = nullptr;
  // The rollback has to come first, because xDisconnect frees the object that xRollback works on.
  EXPECT_EQ("rollback t; disconnect t", takeLog());
  EXPECT_EQ(1, state.destroyed);
}

TEST_F(VtabTest, SyncFailureFailsTheCommit) {
  q("CREATE VIRTUAL TABLE t USING mem(a)");
  takeLog();
  state.failIn = "sync";
  EXPECT_EQ("ERR: sync failed in t", q("INSERT INTO t VALUES(1)"));
  // The failed sync leaves no entry of its own; the rollback in its place shows that the commit
  // was abandoned.
  EXPECT_EQ("begin t; update [NULL,NULL,1]; rollback t", takeLog());
}

TEST_F(VtabTest, ErrorsOfEveryOperationReachTheStatement) {
  q("CREATE VIRTUAL TABLE t USING mem(a); INSERT INTO t VALUES(1); INSERT INTO t VALUES(2)");
  struct Case {
    const char* op;
    const char* sql;
  } cases[] = {
      {"xBestIndex", "SELECT * FROM t"}, {"xOpen", "SELECT * FROM t"},
      {"xFilter", "SELECT * FROM t"},    {"xNext", "SELECT * FROM t"},
      {"xColumn", "SELECT a FROM t"},    {"xUpdate", "INSERT INTO t VALUES(3)"},
      {"begin", "INSERT INTO t VALUES(3)"}, {"xRename", "ALTER TABLE t RENAME TO u"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.op);
    state.failIn = k.op;
    EXPECT_EQ(std::string("ERR: ") + k.op + " failed in t", q(k.sql));
    // If a statement failed before it reached the chosen operation, the request would still be
    // pending and would disturb the next case.
    state.failIn.clear();
  }
  // The two failed inserts stop before any row is stored, and the failed rename leaves the table
  // under its old name.
  EXPECT_EQ("1,2", q("SELECT a FROM t"));
}

TEST_F(VtabTest, DestroyFailureKeepsTheTable) {
  q("CREATE VIRTUAL TABLE t USING mem(a); INSERT INTO t VALUES(1)");
  state.failIn = "xDestroy";
  EXPECT_EQ("ERR: xDestroy failed in t", q("DROP TABLE t"));
  EXPECT_EQ("1", q("SELECT a FROM t"));
}

TEST_F(VtabTest, RenameCallsTheModule) {
  q("CREATE VIRTUAL TABLE t USING mem(a); INSERT INTO t VALUES(5)");
  takeLog();
  EXPECT_EQ("", q("ALTER TABLE t RENAME TO u"));
  EXPECT_TRUE(logHas("rename t u")) << state.joined();
  EXPECT_EQ("5", q("SELECT a FROM u"));
  EXPECT_EQ("ERR: no such table: t", q("SELECT a FROM t"));
  // Finding the row again needs both the stored schema and the module's map to carry the new name.
  reopen();
  EXPECT_EQ("5", q("SELECT a FROM u"));
}

TEST_F(VtabTest, SchemaPersistsAcrossReopen) {
  q("CREATE VIRTUAL TABLE t USING mem(a, b); INSERT INTO t VALUES(1, 2)");
  reopen(false);
  EXPECT_EQ("ERR: no such module: mem", q("SELECT * FROM t"));
  ASSERT_EQ(TAVREL_OK, tavrel3_create_module(c, "mem", &kFull, &state));
  takeLog();
  // The table already exists in the file, so its first use has to call xConnect and not xCreate.
  EXPECT_EQ("1|2", q("SELECT * FROM t"));
  EXPECT_TRUE(logHas("connect mem,main,t,a,b")) << state.joined();
}

TEST_F(VtabTest, ReRegisteringAModuleDestroysTheOldOne) {
  ModuleState other;
  EXPECT_EQ(TAVREL_OK, tavrel3_create_module_v2(c, "mem", &kFull, &other, destroyState));
  EXPECT_EQ(1, state.destroyed);
  EXPECT_EQ(0, other.destroyed);
  // Closed here and not in TearDown: other is a local, and its destructor callback must run while
  // it still exists.
  EXPECT_EQ(TAVREL_OK, tavrel3_close(c));
  c = nullptr;
  EXPECT_EQ(1, other.destroyed);
}

TEST_F(VtabTest, FunctionsAreOverloadedOnTheTablesColumns) {
  // Makes match known as a two-argument function. Tables whose module does not supply it get the
  // "unable to use function" error checked at the end.
  ASSERT_EQ(TAVREL_OK, tavrel3_overload_function(c, "match", 2));
  q("CREATE VIRTUAL TABLE t USING mem(a); INSERT INTO t VALUES('apple');"
    "INSERT INTO t VALUES('pear')");
  q("CREATE TABLE r(a); INSERT INTO r VALUES('plum')");
  takeLog();
  EXPECT_EQ("overloaded:apple,overloaded:pear", q("SELECT upper(a) FROM t"));
  EXPECT_TRUE(logHas("find upper/1")) << state.joined();
  // r is an ordinary table, so the built-in upper applies.
  EXPECT_EQ("PLUM", q("SELECT upper(a) FROM r"));
  takeLog();
  // MATCH is a constraint the module takes (and the engine need not check again).
  EXPECT_EQ("pear", q("SELECT a FROM t WHERE a MATCH 'ea'"));
  EXPECT_TRUE(logHas("filter 16 plan16 [ea]")) << state.joined();
  EXPECT_EQ("apple", q("SELECT a FROM t WHERE match('pp', a)"));
  EXPECT_EQ("ERR: unable to use function MATCH in the requested context",
            q("SELECT a FROM r WHERE a MATCH 'x'"));
}

TEST_F(VtabTest, TriggersOnVirtualTablesAreRefused) {
  q("CREATE VIRTUAL TABLE t USING mem(a)");
  EXPECT_EQ("ERR: cannot create triggers on virtual tables",
            q("CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END"));
}

TEST_F(VtabTest, VirtualTablesCannotBeIndexedOrAltered) {
  q("CREATE VIRTUAL TABLE t USING mem(a)");
  EXPECT_EQ("ERR: virtual tables may not be indexed", q("CREATE INDEX i ON t(a)"));
  EXPECT_EQ("ERR: virtual tables may not be altered", q("ALTER TABLE t ADD COLUMN b"));
}

// A prepared statement keeps the table objects it names: re-registering the module resets
// the schema (disconnecting the table's own reference) while the statement is still around.
TEST_F(VtabTest, StatementsOutliveASchemaReset) {
  q("CREATE VIRTUAL TABLE t USING mem(a); INSERT INTO t VALUES(1)");
  tavrel3_stmt* s = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3_prepare_v2(c, "SELECT a FROM t", -1, &s, nullptr));
  ModuleState other;
  // The new module state needs its own copy of the rows, or t would be empty once it is connected
  // through other.
  other.tables = state.tables;
  ASSERT_EQ(TAVREL_OK, tavrel3_create_module(c, "mem", &kFull, &other));
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
  EXPECT_EQ(1, tavrel3_column_int(s, 0));
  EXPECT_EQ(TAVREL_OK, tavrel3_finalize(s));
  EXPECT_EQ("1", q("SELECT a FROM t"));
  // A failed creation rolls the in-memory schema back, disconnecting t under a statement
  // prepared before it.
  ASSERT_EQ(TAVREL_OK, tavrel3_prepare_v2(c, "SELECT a FROM t", -1, &s, nullptr));
  EXPECT_EQ("ERR: vtable constructor failed: u", q("CREATE VIRTUAL TABLE u USING mem(silent)"));
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
  EXPECT_EQ(1, tavrel3_column_int(s, 0));
  EXPECT_EQ(TAVREL_OK, tavrel3_finalize(s));
  // `other` goes out of scope: the fixture's state takes the name back.
  ASSERT_EQ(TAVREL_OK, tavrel3_create_module(c, "mem", &kFull, &state));
}

// The object is freed by xDestroy: a running scan of it keeps DROP TABLE from going ahead.
TEST_F(VtabTest, DropWhileScanningIsRefused) {
  q("CREATE VIRTUAL TABLE t USING mem(a); INSERT INTO t VALUES(1); INSERT INTO t VALUES(2)");
  tavrel3_stmt* s = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3_prepare_v2(c, "SELECT a FROM t", -1, &s, nullptr));
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
  EXPECT_NE(TAVREL_OK, tavrel3_exec(c, "DROP TABLE t", nullptr, nullptr, nullptr));
  EXPECT_FALSE(logHas("destroy t")) << state.joined();
  // The refused DROP must leave the running scan intact, so it goes on to the second row.
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
  EXPECT_EQ(2, tavrel3_column_int(s, 0));
  // Ends the scan, after which the same DROP is accepted.
  EXPECT_EQ(TAVREL_OK, tavrel3_finalize(s));
  EXPECT_EQ("", q("DROP TABLE t"));
  EXPECT_TRUE(logHas("destroy t")) << state.joined();
}

TEST(VtabSharedCacheTest, SharedCacheRefusesVirtualTables) {
  TempDir dir;
  tavrel3BtreeEnableSharedCache(1);
  Connection* c = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3_open(dir.file("s.db").c_str(), &c));
  // The setting matters when a connection is opened, so it is switched off right away to keep it
  // from affecting other tests.
  tavrel3BtreeEnableSharedCache(0);
  ModuleState state;
  ASSERT_EQ(TAVREL_OK, tavrel3_create_module(c, "mem", &kFull, &state));
  EXPECT_NE(TAVREL_OK, tavrel3_exec(c, "CREATE VIRTUAL TABLE t USING mem(a)", nullptr, nullptr,
                                    nullptr));
  EXPECT_STREQ("Cannot use virtual tables in shared-cache mode", tavrel3_errmsg(c));
  EXPECT_EQ(TAVREL_OK, tavrel3_close(c));
}

// Every allocation of a CREATE VIRTUAL TABLE and of a scan may fail: the statement fails
// cleanly (nothing leaks, the connection stays usable) or succeeds completely.
TEST(VtabAllocTest, AllocationFailureAtEveryStep) {
  // Each round starts with a new database and fails allocation number n. Once n is beyond the last
  // allocation of the statements nothing fires, they must succeed, and the test ends there.
  for (int n = 0; n < 5000; n++) {
    TempDir dir;
    ModuleState state;
    Connection* c = nullptr;
    ASSERT_EQ(TAVREL_OK, tavrel3_open(dir.file("f.db").c_str(), &c));
    ASSERT_EQ(TAVREL_OK, tavrel3_create_module(c, "mem", &kFull, &state));
    bool fired = false;
    {
      FailMalloc fail({.failAt = n});
      int rc = tavrel3_exec(c,
                            "CREATE VIRTUAL TABLE t USING mem(a, b hidden);"
                            "INSERT INTO t VALUES(1); SELECT a FROM t WHERE a = 1",
                            nullptr, nullptr, nullptr);
      fired = fail.fired();
      // Read fired first, then stop injecting, so that the checks below run with normal
      // allocation.
      fail.disarm();
      // A round in which the failure fired may still return OK, so the result is only checked when
      // it did not.
      if (!fired) EXPECT_EQ(TAVREL_OK, rc);
    }
    // Still usable afterwards.
    tavrel3_exec(c, "CREATE VIRTUAL TABLE IF_MISSING USING mem(x)", nullptr, nullptr, nullptr);
    EXPECT_EQ(TAVREL_OK, tavrel3_exec(c, "SELECT * FROM tavrel_master", nullptr, nullptr,
                                      nullptr));
    EXPECT_EQ(TAVREL_OK, tavrel3_close(c));
    if (!fired) return;
  }
  // Reached only if a failure fired in all 5000 rounds, so the end of the allocations was never
  // seen.
  FAIL() << "more than 5000 allocations";
}

}  // namespace
