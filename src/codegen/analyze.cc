// ANALYZE and the statistics it leaves in "tavrel_stat1": for each index the number of entries
// and, for each prefix of its columns, the average number of entries sharing one value of the
// prefix. Loading turns those rows back into the estimates the query planner reads; a row that
// names no index, or text that is not numbers, changes nothing.
#include <cstdint>
#include <cstring>

#include "codegen/pragma.h"
#include "main/connection.h"
#include "main/statement.h"
#include "os/mem.h"
#include "parse/auth.h"
#include "parse/parse_int.h"
#include "parse/parse_tree.h"
#include "parse/schema.h"
#include "util/printf.h"
#include "util/util.h"
#include "vdbe/opcodes.h"
#include "vdbe/vdbe.h"

constexpr const char* kStatName = "tavrel_stat1";

void tavrel3DefaultRowEst(Index* index) {
  unsigned* est = index->rowEstimates;
  if (est == nullptr) return;
  est[0] = 1000000;
  for (int k = 1; k <= index->columnCount; k++) est[k] = k <= 4 ? 11u - k : 5u;
  if (index->conflict != 0) est[index->columnCount] = 1;
}

// Makes the statistics table of `database` ready and opens cursor `cursor` on it for writing:
// created when missing; the rows whose column `column` ("tbl" or "idx") is `name` removed when
// one table or one index is analysed, every row when the whole database is (`name` null).
static void openStatTable(Parse* parse, int database, int cursor, const char* column,
                          const char* name) {
  Connection* c = parse->db;
  Vdbe* v = tavrel3GetVdbe(parse);
  const char* dbName = c->databases[database].name;
  Table* stat = tavrel3FindTable(c, kStatName, dbName);
  int root = 0;
  bool rootInRegister = false;
  if (stat == nullptr) {
    // The nested CREATE TABLE reserves two registers first: the master row's rowid, then the
    // new root page, which is where the table is opened from.
    int before = parse->registerCount;
    tavrel3NestedParse(parse, "CREATE TABLE %Q.tavrel_stat1(tbl,idx,stat)", dbName);
    root = before + 2;
    rootInRegister = true;
  } else {
    root = stat->rootPage;
    tavrel3TableLock(parse, database, root, 1, kStatName);
    if (name != nullptr) {
      tavrel3NestedParse(parse, "DELETE FROM %Q.tavrel_stat1 WHERE %s=%Q", dbName, column, name);
    } else {
      tavrel3VdbeAddOp2(v, OP_Clear, root, database);
    }
  }
  if (parse->errorCount > 0) return;
  tavrel3VdbeAddOp3(v, OP_OpenWrite, cursor, root, database);
  tavrel3VdbeChangeP4(v, -1, reinterpret_cast<const char*>(static_cast<std::intptr_t>(3)), P4_INT32);
  if (rootInRegister) tavrel3VdbeChangeP5(v, 1);
}

// Writes one row per non-empty index of `table` through statCursor; only the row of `only`
// when that names one of its indexes.
static void analyzeOneTable(Parse* parse, Table* table, int statCursor, const Index* only) {
  Connection* c = parse->db;
  Vdbe* v = tavrel3GetVdbe(parse);
  if (v == nullptr || table == nullptr || table->indexes == nullptr) return;
  int database = tavrel3SchemaToIndex(c, table->schema);
  if (database < 0) return;
  const char* dbName = c->databases[database].name;
  if (tavrel3AuthCheck(parse, TAVREL_ANALYZE, table->name, nullptr, dbName) != TAVREL_OK) return;
  tavrel3TableLock(parse, database, table->rootPage, 0, table->name);
  int indexCursor = parse->cursorCount++;
  for (Index* index = table->indexes; index != nullptr; index = index->next) {
    if (only != nullptr && index != only) continue;
    int n = index->columnCount;
    KeyInfo* key = tavrel3IndexKeyinfo(parse, index);
    tavrel3VdbeAddOp4(v, OP_OpenRead, indexCursor, index->rootPage, database,
                      reinterpret_cast<const char*>(key), P4_KEYINFO_HANDOFF);
    // mem: entry count, then d_1 .. d_n, then the previous entry's n columns.
    int mem = parse->registerCount + 1;
    parse->registerCount += 2 * n + 1;
    int column = schemaNewRegister(parse);
    for (int i = 0; i <= n; i++) tavrel3VdbeAddOp2(v, OP_Integer, 0, mem + i);
    for (int i = 0; i < n; i++) tavrel3VdbeAddOp2(v, OP_Null, 0, mem + n + 1 + i);
    int end = tavrel3VdbeMakeLabel(v);
    tavrel3VdbeAddOp2(v, OP_Rewind, indexCursor, end);
    int top = tavrel3VdbeCurrentAddr(v);
    tavrel3VdbeAddOp2(v, OP_AddImm, mem, 1);
    // The first column that differs from the previous entry (a NULL always differs) starts a
    // new prefix for itself and every longer prefix.
    auto* jumps = static_cast<int*>(tavrel3DbMallocRaw(c, (n + 1) * static_cast<int>(sizeof(int))));
    if (jumps == nullptr) return;
    const int counted = n;
    for (int i = 0; i < counted; i++) {
      tavrel3VdbeAddOp3(v, OP_Column, indexCursor, i, column);
      // Values equal under the index's collation are one value.
      CollSeq* coll = tavrel3LocateCollSeq(parse, index->collations[i], -1);
      jumps[i] = tavrel3VdbeAddOp4(v, OP_Ne, column, 0, mem + n + 1 + i,
                                   reinterpret_cast<const char*>(coll), P4_COLLSEQ);
      tavrel3VdbeChangeP5(v, 0x08);
    }
    tavrel3VdbeAddOp2(v, OP_Goto, 0, end);
    for (int i = 0; i < counted; i++) {
      tavrel3VdbeJumpHere(v, jumps[i]);
      tavrel3VdbeAddOp2(v, OP_AddImm, mem + i + 1, 1);
      tavrel3VdbeAddOp3(v, OP_Column, indexCursor, i, mem + n + 1 + i);
    }
    tavrel3DbFree(c, jumps);
    tavrel3VdbeResolveLabel(v, end);
    tavrel3VdbeAddOp2(v, OP_Next, indexCursor, top);
    tavrel3VdbeAddOp1(v, OP_Close, indexCursor);

    // The row (table, index, "N d'1 d'2 ...") where d'k = (N + d_k - 1) / d_k; none for an
    // empty index.
    int fields = parse->registerCount + 1;
    parse->registerCount += 3;
    int temp = schemaNewRegister(parse);
    int record = schemaNewRegister(parse);
    int rowid = schemaNewRegister(parse);
    int empty = tavrel3VdbeAddOp1(v, OP_IfNot, mem);
    tavrel3VdbeAddOp4(v, OP_String8, 0, fields, 0, table->name, P4_TRANSIENT);
    tavrel3VdbeAddOp4(v, OP_String8, 0, fields + 1, 0, index->name, P4_TRANSIENT);
    tavrel3VdbeAddOp2(v, OP_SCopy, mem, fields + 2);
    for (int i = 0; i < counted; i++) {
      tavrel3VdbeAddOp4(v, OP_String8, 0, temp, 0, " ", P4_STATIC);
      tavrel3VdbeAddOp3(v, OP_Concat, temp, fields + 2, fields + 2);
      tavrel3VdbeAddOp3(v, OP_Add, mem, mem + i + 1, temp);
      tavrel3VdbeAddOp2(v, OP_AddImm, temp, -1);
      tavrel3VdbeAddOp3(v, OP_Divide, mem + i + 1, temp, temp);
      tavrel3VdbeAddOp1(v, OP_ToInt, temp);
      tavrel3VdbeAddOp3(v, OP_Concat, temp, fields + 2, fields + 2);
    }
    tavrel3VdbeAddOp4(v, OP_MakeRecord, fields, 3, record, "aaa", P4_STATIC);
    tavrel3VdbeAddOp2(v, OP_NewRowid, statCursor, rowid);
    tavrel3VdbeAddOp3(v, OP_Insert, statCursor, record, rowid);
    tavrel3VdbeJumpHere(v, empty);
  }
}

static void analyzeDatabase(Parse* parse, int database) {
  Connection* c = parse->db;
  Vdbe* v = tavrel3GetVdbe(parse);
  tavrel3BeginWriteOperation(parse, 0, database);
  int statCursor = parse->cursorCount++;
  openStatTable(parse, database, statCursor, nullptr, nullptr);
  Schema* s = c->databases[database].schema;
  for (HashElem* e = tavrel3HashFirst(&s->tables); e != nullptr && parse->errorCount == 0;
       e = tavrel3HashNext(e)) {
    analyzeOneTable(parse, static_cast<Table*>(tavrel3HashData(e)), statCursor, nullptr);
  }
  tavrel3VdbeAddOp2(v, OP_LoadAnalysis, database, 0);
  // Plans were costed with the old estimates: every prepared statement is compiled again.
  tavrel3VdbeAddOp2(v, OP_Expire, 0, 0);
}

// One table, or (`only` non-null) one index of it: the other rows of the statistics stay.
static void analyzeTable(Parse* parse, Table* table, const Index* only) {
  Connection* c = parse->db;
  Vdbe* v = tavrel3GetVdbe(parse);
  int database = tavrel3SchemaToIndex(c, table->schema);
  if (database < 0) return;
  tavrel3BeginWriteOperation(parse, 0, database);
  int statCursor = parse->cursorCount++;
  if (only != nullptr) {
    openStatTable(parse, database, statCursor, "idx", only->name);
  } else {
    openStatTable(parse, database, statCursor, "tbl", table->name);
  }
  analyzeOneTable(parse, table, statCursor, only);
  tavrel3VdbeAddOp2(v, OP_LoadAnalysis, database, 0);
  // Plans were costed with the old estimates: every prepared statement is compiled again.
  tavrel3VdbeAddOp2(v, OP_Expire, 0, 0);
}

// ANALYZE [database.]name: the table of that name, else the index of that name, else "no such
// table" (the message a missing table has always had).
static void analyzeNamed(Parse* parse, const char* name, const char* database) {
  Connection* c = parse->db;
  if (tavrel3FindTable(c, name, database) == nullptr) {
    Index* index = tavrel3FindIndex(c, name, database);
    if (index != nullptr && index->table != nullptr) {
      analyzeTable(parse, index->table, index);
      return;
    }
  }
  Table* table = tavrel3LocateTable(parse, 0, name, database);
  if (table != nullptr) analyzeTable(parse, table, nullptr);
}

void tavrel3Analyze(Parse* parse, const Token* name1, const Token* name2) {
  Connection* c = parse->db;
  if (parse->errorCount > 0 || c->allocFailed) return;
  if (tavrel3ReadSchema(parse) != TAVREL_OK) return;
  if (tavrel3GetVdbe(parse) == nullptr) return;
  if (name1 == nullptr) {
    for (int i = 0; i < c->databaseCount && parse->errorCount == 0; i++) {
      if (i == 1 || c->databases[i].btree == nullptr) continue;  // temp is never analysed
      analyzeDatabase(parse, i);
    }
  } else if (name2 == nullptr || name2->length == 0) {
    int database = tavrel3FindDb(c, name1);
    if (database >= 0) {
      analyzeDatabase(parse, database);
    } else {
      char* name = tavrel3NameFromToken(c, name1);
      if (name != nullptr) {
        analyzeNamed(parse, name, nullptr);
        tavrel3DbFree(c, name);
      }
    }
  } else {
    const Token* object = nullptr;
    int database = tavrel3TwoPartName(parse, name1, name2, &object);
    if (database >= 0) {
      char* name = tavrel3NameFromToken(c, object);
      if (name != nullptr) {
        analyzeNamed(parse, name, c->databases[database].name);
        tavrel3DbFree(c, name);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Loading.

namespace {
struct LoadContext {
  Connection* c;
  const char* database;
};
}  // namespace

// One row (idx, stat): the numbers replace the estimates of that index, at most one more than
// its column count; the rest keep their defaults.
static int loadRow(void* arg, int columns, char** values, char**) {
  auto* ctx = static_cast<LoadContext*>(arg);
  if (columns < 2 || values[0] == nullptr || values[1] == nullptr) return 0;
  Index* index = tavrel3FindIndex(ctx->c, values[0], ctx->database);
  if (index == nullptr || index->rowEstimates == nullptr) return 0;
  const char* z = values[1];
  for (int i = 0; i <= index->columnCount && *z != 0; i++) {
    // Saturates at the largest estimate rather than wrapping: a wrapped count could make a
    // huge index look small to the planner.
    std::uint64_t value = 0;
    bool digits = false;
    while (*z >= '0' && *z <= '9') {
      value = value * 10 + static_cast<unsigned>(*z - '0');
      if (value > 0xffffffffu) value = 0xffffffffu;
      digits = true;
      z++;
    }
    if (!digits) break;
    index->rowEstimates[i] = static_cast<unsigned>(value);
    if (*z == ' ') z++;
  }
  return 0;
}

int tavrel3AnalysisLoad(Connection* c, int database) {
  if (database < 0 || database >= c->databaseCount) return TAVREL_OK;
  Schema* s = c->databases[database].schema;
  if (s == nullptr) return TAVREL_OK;
  for (HashElem* e = tavrel3HashFirst(&s->indexes); e != nullptr; e = tavrel3HashNext(e)) {
    tavrel3DefaultRowEst(static_cast<Index*>(tavrel3HashData(e)));
  }
  const char* dbName = c->databases[database].name;
  Table* stat = tavrel3FindTable(c, kStatName, dbName);
  if (stat == nullptr || stat->rootPage <= 0 || c->databases[database].btree == nullptr) {
    return TAVREL_OK;
  }
  // The program of "SELECT idx, stat FROM <database>.tavrel_stat1", built directly: it runs
  // while a schema loads or inside the ANALYZE that wrote the rows, when compiling SQL against
  // the schema being changed is not possible.
  Vdbe* p = tavrel3VdbeCreate(c);
  if (p == nullptr) return TAVREL_NOMEM;
  tavrel3VdbeUsesBtree(p, database);
  tavrel3VdbeAddOp2(p, OP_Transaction, database, 0);
  tavrel3VdbeAddOp3(p, OP_OpenRead, 0, stat->rootPage, database);
  tavrel3VdbeChangeP4(p, -1, reinterpret_cast<const char*>(static_cast<std::intptr_t>(3)), P4_INT32);
  int rewind = tavrel3VdbeAddOp2(p, OP_Rewind, 0, 0);
  int top = tavrel3VdbeCurrentAddr(p);
  tavrel3VdbeAddOp3(p, OP_Column, 0, 1, 1);
  tavrel3VdbeAddOp3(p, OP_Column, 0, 2, 2);
  tavrel3VdbeAddOp2(p, OP_ResultRow, 1, 2);
  tavrel3VdbeAddOp2(p, OP_Next, 0, top);
  tavrel3VdbeJumpHere(p, rewind);
  tavrel3VdbeAddOp2(p, OP_Halt, 0, 0);
  tavrel3VdbeSetNumCols(p, 2);
  tavrel3VdbeMakeReady(p, 0, 3, 1, 0);
  LoadContext ctx{c, dbName};
  int rc = TAVREL_OK;
  if (!c->allocFailed) {
    while ((rc = tavrel3_step(p)) == TAVREL_ROW) {
      char* values[2] = {
          const_cast<char*>(reinterpret_cast<const char*>(tavrel3_column_text(p, 0))),
          const_cast<char*>(reinterpret_cast<const char*>(tavrel3_column_text(p, 1)))};
      (void)loadRow(&ctx, 2, values, nullptr);
    }
  }
  int frc = tavrel3_finalize(p);
  if (rc == TAVREL_NOMEM || frc == TAVREL_NOMEM || c->allocFailed) return TAVREL_NOMEM;
  return TAVREL_OK;  // unreadable statistics leave the defaults
}
