// A virtual-table module for the SQL-level tests, loaded as an extension (entry point
// tavrel3_vtab_init; tavrel3_vtab_register registers the modules again). It keeps rows in memory, one store per table name, so a table's rows
// outlive the disconnect of its object, and tables of one name share them (even tables of
// different connections, or of the two modules). Every module call is logged; the tests read the log
// and drive the module through SQL functions:
//   logvt_log()                   the calls since the last read, as a Tcl list (and clears it)
//   logvt_config(key, value)      planning and declaration choices, below
//   logvt_fail(op[, msg[, code]]) op fails (every call) with code (default 1) and, when msg is
//                                 not NULL, that error text; logvt_fail() stops the failures;
//                                 "xCreateLate" and "xConnectLate" fail after the declaration
//   logvt_reset()                 forgets stores, log, configuration and failures
// Modules: "logvt" has every operation; "logvt_ro" has none from xUpdate on (read-only, no
// transaction callbacks, no overloading, no rename).
// Table arguments are column definitions; the declaration is "CREATE TABLE x(" + the arguments
// joined by "," + ")".
// Configuration keys:
//   use      mask of constraint operators the plan takes (default 127: all)
//   omit     1: used constraints are marked omit
//   loose    1: xFilter ignores its constraints (returns every row)
//   order    1 (default): an ORDER BY handed over is consumed (the rows are sorted)
//   reverse  1: argument indexes are handed out from the last constraint to the first
//   badplan  1: the first unusable constraint gets an argument index as well; 2: every used
//            constraint gets argument 1; 3: the last used one gets a position past the count
//   cost     estimated cost (default: by rows and constraints)
//   declare  "none": the constructor declares nothing; other non-empty text: declared as is
//   syncsql  SQL that xSync runs on the table's connection (its result code and message are
//            logged as "syncsql")
//   ctorsql  SQL that xCreate and xConnect run before declaring (logged as "ctorsql")
//   sql:<op> SQL that xFilter, xUpdate, xBegin, xCommit, xRename or xDestroy runs on the
//            table's connection (logged as "sql <op> <code> <message>"); empty: none
// The plan text names the used constraints in argument order ("a=", "b>", "rowid<=", "c~" for
// MATCH) and the consumed ORDER BY ("+a", "-b"); the plan number is the argument count.
// Overloads: match(pattern, column) (substring test) and logvt_tag(x) / logvt_tag(x, y)
// ("<table>:" followed by x), both offered for any column of a logvt table.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "main/tavrel3ext.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
const tavrel3_api_routines* api;

struct Cell {
  int type = TAVREL_NULL;
  tavrel3_int64 i = 0;
  double r = 0;
  std::string s;
};
struct Row {
  tavrel3_int64 rowid = 0;
  std::vector<Cell> cells;
};
struct Store {
  std::vector<Row> rows;
  tavrel3_int64 nextRowid = 1;
};

struct Config {
  int use = 127;
  bool omit = false;
  bool loose = false;
  bool order = true;
  bool reverse = false;
  int badplan = 0;
  double cost = -1;
  std::string declare;
  std::string syncSql;
  std::string constructorSql;
  std::map<std::string, std::string> operationSql;  // "sql:<op>" keys
};

struct Failure {
  std::string op;
  bool hasMessage = false;
  std::string message;
  int code = TAVREL_ERROR;
};

std::map<std::string, Store> stores;
std::map<std::string, Store> snapshots;  // a store as it was at xBegin
std::vector<std::string> logEntries;
Config config;
Failure failure;

struct LogVtab {
  tavrel3_vtab base;
  Connection* db;
  std::string name;
  std::vector<std::string> columns;
};
struct LogCursor {
  tavrel3_vtab_cursor base;
  std::vector<Row> rows;  // this scan's rows in scan order
  std::size_t at = 0;
};

LogVtab* vt(tavrel3_vtab* v) { return reinterpret_cast<LogVtab*>(v); }
LogCursor* cu(tavrel3_vtab_cursor* c) { return reinterpret_cast<LogCursor*>(c); }

char* format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char* text = api->vmprintf(fmt, ap);
  va_end(ap);
  return text;
}

// One element of a Tcl list (the texts here have balanced braces).
std::string element(const std::string& s) {
  if (s.empty()) return "{}";
  if (s.find_first_of(" \t\n{}[]$\"\\;") == std::string::npos) return s;
  return "{" + s + "}";
}

void log(const std::vector<std::string>& words) {
  std::string entry;
  for (const auto& w : words) entry += (entry.empty() ? "" : " ") + element(w);
  logEntries.push_back(entry);
}

std::string render(const Cell& c) {
  char buffer[64];
  switch (c.type) {
    case TAVREL_INTEGER: std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(c.i)); return buffer;
    case TAVREL_FLOAT: {
      std::snprintf(buffer, sizeof buffer, "%.15g", c.r);
      std::string s = buffer;
      if (s.find_first_of(".en") == std::string::npos) s += ".0";
      return s;
    }
    case TAVREL_TEXT: return "'" + c.s + "'";
    case TAVREL_BLOB: {
      std::string s = "x'";
      for (unsigned char b : c.s) {
        std::snprintf(buffer, sizeof buffer, "%02x", b);
        s += buffer;
      }
      return s + "'";
    }
    default: return "NULL";
  }
}

Cell cellOf(tavrel3_value* v) {
  Cell c;
  c.type = api->value_type(v);
  switch (c.type) {
    case TAVREL_INTEGER: c.i = api->value_int64(v); break;
    case TAVREL_FLOAT: c.r = api->value_double(v); break;
    case TAVREL_TEXT: {
      const unsigned char* t = api->value_text(v);
      c.s.assign(reinterpret_cast<const char*>(t), static_cast<std::size_t>(api->value_bytes(v)));
      break;
    }
    case TAVREL_BLOB: {
      const void* b = api->value_blob(v);
      int n = api->value_bytes(v);
      if (n > 0) c.s.assign(static_cast<const char*>(b), static_cast<std::size_t>(n));
      break;
    }
    default: c.type = TAVREL_NULL;
  }
  return c;
}

// NULL < numbers < text < blobs; text and blobs by their bytes.
int compare(const Cell& a, const Cell& b) {
  auto rank = [](int type) {
    return type == TAVREL_NULL ? 0 : type == TAVREL_INTEGER || type == TAVREL_FLOAT ? 1
                                 : type == TAVREL_TEXT                             ? 2
                                                                                   : 3;
  };
  int ra = rank(a.type);
  int rb = rank(b.type);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 1) {
    if (a.type == TAVREL_INTEGER && b.type == TAVREL_INTEGER) return a.i < b.i ? -1 : a.i > b.i;
    double x = a.type == TAVREL_INTEGER ? static_cast<double>(a.i) : a.r;
    double y = b.type == TAVREL_INTEGER ? static_cast<double>(b.i) : b.r;
    return x < y ? -1 : x > y;
  }
  if (ra == 0) return 0;
  return a.s.compare(b.s) < 0 ? -1 : a.s.compare(b.s) > 0;
}

// Sets the table's error text when op is failing; answers the code to return (TAVREL_OK when
// op is not failing).
int failing(tavrel3_vtab* v, const char* op) {
  if (failure.op != op) return TAVREL_OK;
  if (failure.hasMessage && v != nullptr) {
    api->free(v->zErrMsg);
    v->zErrMsg = format("%s", failure.message.c_str());
  }
  return failure.code;
}

// Runs the SQL configured for op ("sql:<op>") on the table's connection and logs its result.
void runSql(LogVtab* t, const char* op);

const char* opText(int op) {
  switch (op) {
    case TAVREL_INDEX_CONSTRAINT_EQ: return "=";
    case TAVREL_INDEX_CONSTRAINT_GT: return ">";
    case TAVREL_INDEX_CONSTRAINT_LE: return "<=";
    case TAVREL_INDEX_CONSTRAINT_LT: return "<";
    case TAVREL_INDEX_CONSTRAINT_GE: return ">=";
    case TAVREL_INDEX_CONSTRAINT_MATCH: return "~";
    default: return "?";
  }
}

std::string columnName(LogVtab* t, int column) {
  if (column < 0) return "rowid";
  if (column < static_cast<int>(t->columns.size())) return t->columns[static_cast<std::size_t>(column)];
  return "col" + std::to_string(column);
}

int columnIndex(LogVtab* t, const std::string& name) {
  if (name == "rowid") return -1;
  for (std::size_t i = 0; i < t->columns.size(); i++) {
    if (t->columns[i] == name) return static_cast<int>(i);
  }
  return -2;
}

void runSql(LogVtab* t, const char* op) {
  auto it = config.operationSql.find(op);
  if (it == config.operationSql.end()) return;
  char* message = nullptr;
  int rc = api->exec(t->db, it->second.c_str(), nullptr, nullptr, &message);
  log({"sql", op, std::to_string(rc), message != nullptr ? message : ""});
  api->free(message);
}

// ---- construction ---------------------------------------------------------------------------

int construct(const char* which, Connection* c, int argc, const char* const* argv,
              tavrel3_vtab** out, char** errMsg) {
  std::vector<std::string> words{which};
  for (int i = 1; i < argc; i++) words.emplace_back(argv[i]);
  log(words);
  if (failure.op == which) {
    if (failure.hasMessage) *errMsg = format("%s", failure.message.c_str());
    return failure.code;
  }
  if (!config.constructorSql.empty()) {
    char* message = nullptr;
    int rc = api->exec(c, config.constructorSql.c_str(), nullptr, nullptr, &message);
    log({"ctorsql", std::to_string(rc), message != nullptr ? message : ""});
    api->free(message);
  }
  auto* t = new LogVtab{};
  t->db = c;
  t->name = argv[2];
  std::string declaration = "CREATE TABLE x(";
  for (int i = 3; i < argc; i++) {
    declaration += (i > 3 ? "," : "") + std::string(argv[i]);
    // The column name: the argument's first word.
    std::string arg = argv[i];
    std::size_t start = arg.find_first_not_of(" \t\n");
    std::size_t end = arg.find_first_of(" \t\n", start == std::string::npos ? 0 : start);
    t->columns.push_back(start == std::string::npos ? "" : arg.substr(start, end - start));
  }
  declaration += ")";
  if (argc <= 3) {
    declaration = "CREATE TABLE x(a)";
    t->columns.emplace_back("a");
  }
  if (config.declare != "none") {
    if (!config.declare.empty()) declaration = config.declare;
    int rc = api->declare_vtab(c, declaration.c_str());
    if (rc != TAVREL_OK) {
      *errMsg = format("declare: %s", api->errmsg(c));
      delete t;
      return rc;
    }
  }
  // "<op>Late": the constructor fails after its declaration.
  if (failure.op == std::string(which) + "Late") {
    if (failure.hasMessage) *errMsg = format("%s", failure.message.c_str());
    delete t;
    return failure.code;
  }
  stores[t->name];  // a table finds the rows kept under its name, if any
  *out = &t->base;
  return TAVREL_OK;
}

int xCreate(Connection* c, void*, int argc, const char* const* argv, tavrel3_vtab** out,
            char** errMsg) {
  return construct("xCreate", c, argc, argv, out, errMsg);
}

int xConnect(Connection* c, void*, int argc, const char* const* argv, tavrel3_vtab** out,
             char** errMsg) {
  return construct("xConnect", c, argc, argv, out, errMsg);
}

void release(tavrel3_vtab* v) {
  api->free(v->zErrMsg);
  delete vt(v);
}

int xDisconnect(tavrel3_vtab* v) {
  log({"xDisconnect", vt(v)->name});
  release(v);
  return TAVREL_OK;
}

int xDestroy(tavrel3_vtab* v) {
  log({"xDestroy", vt(v)->name});
  runSql(vt(v), "xDestroy");
  if (int rc = failing(v, "xDestroy")) return rc;
  stores.erase(vt(v)->name);
  release(v);
  return TAVREL_OK;
}

// ---- planning -------------------------------------------------------------------------------

int xBestIndex(tavrel3_vtab* v, tavrel3_index_info* info) {
  LogVtab* t = vt(v);
  std::string constraints;
  for (int i = 0; i < info->nConstraint; i++) {
    const tavrel3_index_constraint& k = info->aConstraint[i];
    if (!constraints.empty()) constraints += " ";
    constraints += (k.usable ? "" : "!") + columnName(t, k.iColumn) + opText(k.op);
  }
  std::string order;
  for (int i = 0; i < info->nOrderBy; i++) {
    if (!order.empty()) order += " ";
    order += (info->aOrderBy[i].desc ? "-" : "+") + columnName(t, info->aOrderBy[i].iColumn);
  }
  log({"xBestIndex", t->name, constraints, order});
  if (int rc = failing(v, "xBestIndex")) return rc;

  std::string plan;
  int args = 0;
  bool equality = false;
  bool badDone = false;
  for (int n = 0; n < info->nConstraint; n++) {
    int i = config.reverse ? info->nConstraint - 1 - n : n;
    const tavrel3_index_constraint& k = info->aConstraint[i];
    bool take = k.usable && (k.op & config.use) != 0;
    if (!k.usable && config.badplan == 1 && !badDone) take = badDone = true;
    if (!take) continue;
    info->aConstraintUsage[i].argvIndex = ++args;
    info->aConstraintUsage[i].omit = config.omit ? 1 : 0;
    if (k.op == TAVREL_INDEX_CONSTRAINT_EQ) equality = true;
    if (!plan.empty()) plan += " ";
    plan += columnName(t, k.iColumn) + opText(k.op);
  }
  for (int i = 0; i < info->nConstraint && config.badplan > 1; i++) {
    if (info->aConstraintUsage[i].argvIndex == 0) continue;
    // 2: every used constraint takes argument 1; 3: the last one a position past the count.
    if (config.badplan == 2) info->aConstraintUsage[i].argvIndex = 1;
    if (config.badplan == 3 && info->aConstraintUsage[i].argvIndex == args) {
      info->aConstraintUsage[i].argvIndex = info->nConstraint + 1;
    }
  }
  if (config.order && info->nOrderBy > 0) {
    info->orderByConsumed = 1;
    if (!plan.empty()) plan += " ";
    plan += order;
  }
  info->idxNum = args;
  if (!plan.empty()) {
    info->idxStr = format("%s", plan.c_str());
    info->needToFreeIdxStr = 1;
  }
  double rows = static_cast<double>(stores[t->name].rows.size()) + 10;
  info->estimatedCost = config.cost >= 0 ? config.cost : equality ? 1 : args > 0 ? rows / 2 : rows;
  return TAVREL_OK;
}

// ---- scans ----------------------------------------------------------------------------------

int xOpen(tavrel3_vtab* v, tavrel3_vtab_cursor** out) {
  log({"xOpen", vt(v)->name});
  if (int rc = failing(v, "xOpen")) return rc;
  *out = &(new LogCursor{})->base;
  return TAVREL_OK;
}

int xClose(tavrel3_vtab_cursor* c) {
  log({"xClose", vt(c->pVtab)->name});
  int rc = failing(c->pVtab, "xClose");
  delete cu(c);
  return rc;
}

bool matches(const Cell& value, const std::string& op, const Cell& arg) {
  if (op == "~") {
    return value.type == TAVREL_TEXT && arg.type == TAVREL_TEXT &&
           value.s.find(arg.s) != std::string::npos;
  }
  if (value.type == TAVREL_NULL || arg.type == TAVREL_NULL) return false;
  int r = compare(value, arg);
  if (op == "=") return r == 0;
  if (op == ">") return r > 0;
  if (op == "<=") return r <= 0;
  if (op == "<") return r < 0;
  if (op == ">=") return r >= 0;
  return false;
}

Cell cellAt(const Row& row, int column) {
  if (column == -1) {
    Cell c;
    c.type = TAVREL_INTEGER;
    c.i = row.rowid;
    return c;
  }
  if (column >= 0 && column < static_cast<int>(row.cells.size())) {
    return row.cells[static_cast<std::size_t>(column)];
  }
  return Cell{};
}

int xFilter(tavrel3_vtab_cursor* c, int idxNum, const char* idxStr, int argc,
            tavrel3_value** argv) {
  LogVtab* t = vt(c->pVtab);
  std::vector<std::string> words{"xFilter", t->name, std::to_string(idxNum),
                                 idxStr != nullptr ? idxStr : "NULL"};
  std::vector<Cell> args;
  for (int i = 0; i < argc; i++) {
    args.push_back(cellOf(argv[i]));
    words.push_back(render(args.back()));
  }
  log(words);
  runSql(t, "xFilter");
  if (int rc = failing(c->pVtab, "xFilter")) return rc;
  struct Test {
    int column;
    std::string op;
  };
  std::vector<Test> tests;
  std::vector<std::pair<int, bool>> order;  // column, descending
  std::string plan = idxStr != nullptr ? idxStr : "";
  std::size_t at = 0;
  while (at < plan.size()) {
    std::size_t end = plan.find(' ', at);
    if (end == std::string::npos) end = plan.size();
    std::string word = plan.substr(at, end - at);
    at = end + 1;
    if (word.empty()) continue;
    if (word[0] == '+' || word[0] == '-') {
      order.emplace_back(columnIndex(t, word.substr(1)), word[0] == '-');
      continue;
    }
    std::size_t k = word.find_first_of("=<>~");
    tests.push_back({columnIndex(t, word.substr(0, k)), word.substr(k)});
  }
  if (static_cast<int>(tests.size()) != argc) {
    api->free(c->pVtab->zErrMsg);
    c->pVtab->zErrMsg = format("xFilter: %d arguments for plan '%s'", argc, plan.c_str());
    return TAVREL_ERROR;
  }
  LogCursor* cursor = cu(c);
  cursor->rows.clear();
  cursor->at = 0;
  for (const Row& row : stores[t->name].rows) {
    bool keep = true;
    for (std::size_t i = 0; keep && !config.loose && i < tests.size(); i++) {
      keep = matches(cellAt(row, tests[i].column), tests[i].op, args[i]);
    }
    if (keep) cursor->rows.push_back(row);
  }
  std::stable_sort(cursor->rows.begin(), cursor->rows.end(), [&](const Row& a, const Row& b) {
    for (const auto& [column, desc] : order) {
      int r = compare(cellAt(a, column), cellAt(b, column));
      if (r != 0) return desc ? r > 0 : r < 0;
    }
    return false;
  });
  return TAVREL_OK;
}

int xNext(tavrel3_vtab_cursor* c) {
  if (int rc = failing(c->pVtab, "xNext")) return rc;
  cu(c)->at++;
  return TAVREL_OK;
}

int xEof(tavrel3_vtab_cursor* c) { return cu(c)->at >= cu(c)->rows.size() ? 1 : 0; }

int xColumn(tavrel3_vtab_cursor* c, tavrel3_context* ctx, int column) {
  if (int rc = failing(c->pVtab, "xColumn")) return rc;
  if (failure.op == "xColumnResult") {
    api->result_error(ctx, failure.message.c_str(), -1);
    return TAVREL_OK;
  }
  LogCursor* cursor = cu(c);
  Cell cell = cellAt(cursor->rows[cursor->at], column);
  switch (cell.type) {
    case TAVREL_INTEGER: api->result_int64(ctx, cell.i); break;
    case TAVREL_FLOAT: api->result_double(ctx, cell.r); break;
    case TAVREL_TEXT:
      api->result_text(ctx, cell.s.data(), static_cast<int>(cell.s.size()), TAVREL_TRANSIENT);
      break;
    case TAVREL_BLOB:
      api->result_blob(ctx, cell.s.data(), static_cast<int>(cell.s.size()), TAVREL_TRANSIENT);
      break;
    default: api->result_null(ctx);
  }
  return TAVREL_OK;
}

int xRowid(tavrel3_vtab_cursor* c, tavrel3_int64* rowid) {
  if (int rc = failing(c->pVtab, "xRowid")) return rc;
  *rowid = cu(c)->rows[cu(c)->at].rowid;
  return TAVREL_OK;
}

// ---- changes --------------------------------------------------------------------------------

Row* findRow(Store& store, tavrel3_int64 rowid) {
  for (Row& r : store.rows) {
    if (r.rowid == rowid) return &r;
  }
  return nullptr;
}

int xUpdate(tavrel3_vtab* v, int argc, tavrel3_value** argv, tavrel3_int64* rowid) {
  LogVtab* t = vt(v);
  std::vector<std::string> words{"xUpdate", t->name};
  for (int i = 0; i < argc; i++) words.push_back(render(cellOf(argv[i])));
  log(words);
  runSql(t, "xUpdate");
  if (int rc = failing(v, "xUpdate")) return rc;
  Store& store = stores[t->name];
  auto setError = [&](const char* message) {
    api->free(v->zErrMsg);
    v->zErrMsg = format("%s", message);
  };
  if (argc == 1) {
    tavrel3_int64 old = api->value_int64(argv[0]);
    store.rows.erase(std::remove_if(store.rows.begin(), store.rows.end(),
                                    [&](const Row& r) { return r.rowid == old; }),
                     store.rows.end());
    return TAVREL_OK;
  }
  if (argc != static_cast<int>(t->columns.size()) + 2) {
    setError("xUpdate: wrong argument count");
    return TAVREL_ERROR;
  }
  Row row;
  for (int i = 2; i < argc; i++) row.cells.push_back(cellOf(argv[i]));
  bool insert = api->value_type(argv[0]) == TAVREL_NULL;
  tavrel3_int64 old = insert ? 0 : api->value_int64(argv[0]);
  if (api->value_type(argv[1]) == TAVREL_NULL) {
    row.rowid = insert ? store.nextRowid : old;
  } else {
    row.rowid = api->value_int64(argv[1]);
  }
  if ((insert || row.rowid != old) && findRow(store, row.rowid) != nullptr) {
    setError("rowid already in use");
    return TAVREL_CONSTRAINT;
  }
  if (insert) {
    store.rows.push_back(row);
  } else {
    Row* existing = findRow(store, old);
    if (existing == nullptr) {
      setError("no such row");
      return TAVREL_ERROR;
    }
    *existing = row;
  }
  store.nextRowid = std::max(store.nextRowid, row.rowid + 1);
  *rowid = row.rowid;
  return TAVREL_OK;
}

// ---- transactions, overloading, rename ---------------------------------------------------

int xBegin(tavrel3_vtab* v) {
  log({"xBegin", vt(v)->name});
  runSql(vt(v), "xBegin");
  if (int rc = failing(v, "xBegin")) return rc;
  snapshots[vt(v)->name] = stores[vt(v)->name];
  return TAVREL_OK;
}

int xSync(tavrel3_vtab* v) {
  log({"xSync", vt(v)->name});
  if (!config.syncSql.empty()) {
    char* message = nullptr;
    int rc = api->exec(vt(v)->db, config.syncSql.c_str(), nullptr, nullptr, &message);
    log({"syncsql", std::to_string(rc), message != nullptr ? message : ""});
    api->free(message);
  }
  return failing(v, "xSync");
}

int xCommit(tavrel3_vtab* v) {
  log({"xCommit", vt(v)->name});
  runSql(vt(v), "xCommit");
  snapshots.erase(vt(v)->name);
  return failing(v, "xCommit");
}

int xRollback(tavrel3_vtab* v) {
  log({"xRollback", vt(v)->name});
  auto it = snapshots.find(vt(v)->name);
  if (it != snapshots.end()) {
    stores[vt(v)->name] = it->second;
    snapshots.erase(it);
  }
  return failing(v, "xRollback");
}

void matchFunction(tavrel3_context* ctx, int, tavrel3_value** argv) {
  Cell pattern = cellOf(argv[0]);
  Cell value = cellOf(argv[1]);
  api->result_int64(ctx, matches(value, "~", pattern) ? 1 : 0);
}

void tagFunction(tavrel3_context* ctx, int, tavrel3_value** argv) {
  auto* table = static_cast<const char*>(api->user_data(ctx));
  const unsigned char* text = api->value_text(argv[0]);
  char* out = format("%s:%s", table, text != nullptr ? reinterpret_cast<const char*>(text) : "");
  api->result_text(ctx, out, -1, TAVREL_TRANSIENT);
  api->free(out);
}

int xFindFunction(tavrel3_vtab* v, int argCount, const char* name,
                  void (**func)(tavrel3_context*, int, tavrel3_value**), void** userData) {
  log({"xFindFunction", vt(v)->name, name, std::to_string(argCount)});
  if (failing(v, "xFindFunction") != TAVREL_OK) return 0;
  if (std::strcmp(name, "match") == 0 && argCount == 2) {
    *func = matchFunction;
    *userData = nullptr;
    return 1;
  }
  if (std::strcmp(name, "logvt_tag") == 0) {
    *func = tagFunction;
    *userData = const_cast<char*>(vt(v)->name.c_str());
    return 1;
  }
  return 0;
}

int xRename(tavrel3_vtab* v, const char* newName) {
  LogVtab* t = vt(v);
  log({"xRename", t->name, newName});
  runSql(t, "xRename");
  if (int rc = failing(v, "xRename")) return rc;
  Store moved = stores[t->name];
  stores.erase(t->name);
  stores[newName] = moved;
  t->name = newName;
  return TAVREL_OK;
}

const tavrel3_module fullModule = {
    0,       xCreate, xConnect, xBestIndex, xDisconnect, xDestroy,      xOpen,
    xClose,  xFilter, xNext,    xEof,       xColumn,     xRowid,        xUpdate,
    xBegin,  xSync,   xCommit,  xRollback,  xFindFunction, xRename,
};

const tavrel3_module readOnlyModule = {
    0,      xCreate, xConnect, xBestIndex, xDisconnect, xDestroy, xOpen,   xClose,  xFilter,
    xNext,  xEof,    xColumn,  xRowid,     nullptr,     nullptr,  nullptr, nullptr, nullptr,
    nullptr, nullptr,
};

void moduleDestroyed(void* name) { log({"destroy", static_cast<const char*>(name)}); }

// ---- control functions ----------------------------------------------------------------------

void logFunction(tavrel3_context* ctx, int, tavrel3_value**) {
  std::string out;
  for (const auto& e : logEntries) out += (out.empty() ? "" : " ") + std::string("{") + e + "}";
  logEntries.clear();
  api->result_text(ctx, out.c_str(), static_cast<int>(out.size()), TAVREL_TRANSIENT);
}

void configFunction(tavrel3_context* ctx, int, tavrel3_value** argv) {
  std::string key = reinterpret_cast<const char*>(api->value_text(argv[0]));
  const unsigned char* text = api->value_text(argv[1]);
  std::string value = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  int number = api->value_int(argv[1]);
  if (key == "use") {
    config.use = number;
  } else if (key == "omit") {
    config.omit = number != 0;
  } else if (key == "loose") {
    config.loose = number != 0;
  } else if (key == "order") {
    config.order = number != 0;
  } else if (key == "reverse") {
    config.reverse = number != 0;
  } else if (key == "badplan") {
    config.badplan = number;
  } else if (key == "cost") {
    config.cost = api->value_double(argv[1]);
  } else if (key == "declare") {
    config.declare = value;
  } else if (key == "syncsql") {
    config.syncSql = value;
  } else if (key == "ctorsql") {
    config.constructorSql = value;
  } else if (key.rfind("sql:", 0) == 0) {
    if (value.empty()) {
      config.operationSql.erase(key.substr(4));
    } else {
      config.operationSql[key.substr(4)] = value;
    }
  } else {
    api->result_error(ctx, "logvt_config: unknown key", -1);
    return;
  }
  api->result_null(ctx);
}

void failFunction(tavrel3_context* ctx, int argc, tavrel3_value** argv) {
  failure = Failure{};
  if (argc >= 1 && api->value_type(argv[0]) != TAVREL_NULL) {
    failure.op = reinterpret_cast<const char*>(api->value_text(argv[0]));
  }
  if (argc >= 2 && api->value_type(argv[1]) != TAVREL_NULL) {
    failure.hasMessage = true;
    failure.message = reinterpret_cast<const char*>(api->value_text(argv[1]));
  }
  if (argc >= 3) failure.code = api->value_int(argv[2]);
  api->result_null(ctx);
}

void resetFunction(tavrel3_context* ctx, int, tavrel3_value**) {
  stores.clear();
  snapshots.clear();
  logEntries.clear();
  config = Config{};
  failure = Failure{};
  api->result_null(ctx);
}

char fullName[] = "logvt";
char readOnlyName[] = "logvt_ro";
}  // namespace

// Registers (again) the two modules only: the earlier registrations' destructors run.
EXPORT int tavrel3_vtab_register(Connection* c, char** errMsg, const tavrel3_api_routines* a) {
  if (a == nullptr || a->version < 2) return 1;
  api = a;
  int rc = api->create_module_v2(c, fullName, &fullModule, fullName, moduleDestroyed);
  if (rc == TAVREL_OK) {
    rc = api->create_module_v2(c, readOnlyName, &readOnlyModule, readOnlyName, moduleDestroyed);
  }
  if (rc != TAVREL_OK) *errMsg = format("%s", api->errmsg(c));
  return rc;
}

EXPORT int tavrel3_vtab_init(Connection* c, char** errMsg, const tavrel3_api_routines* a) {
  int rc = tavrel3_vtab_register(c, errMsg, a);
  if (rc != TAVREL_OK) return rc;
  struct Function {
    const char* name;
    int argCount;
    void (*scalar)(tavrel3_context*, int, tavrel3_value**);
  };
  const Function functions[] = {
      {"logvt_log", 0, logFunction},     {"logvt_config", 2, configFunction},
      {"logvt_fail", 0, failFunction},   {"logvt_fail", 1, failFunction},
      {"logvt_fail", 2, failFunction},   {"logvt_fail", 3, failFunction},
      {"logvt_reset", 0, resetFunction},
  };
  for (const Function& f : functions) {
    if (rc != TAVREL_OK) break;
    rc = api->create_function(c, f.name, f.argCount, TAVREL_UTF8, nullptr, f.scalar, nullptr,
                              nullptr);
  }
  if (rc == TAVREL_OK) rc = api->overload_function(c, "match", 2);
  if (rc == TAVREL_OK) rc = api->overload_function(c, "logvt_tag", 1);
  if (rc == TAVREL_OK) rc = api->overload_function(c, "logvt_tag", 2);
  if (rc != TAVREL_OK) *errMsg = format("%s", api->errmsg(c));
  return rc;
}
