// INSERT and the machinery every data-changing statement shares: opening a table with its
// indexes, index keys, row deletion, constraint checks under the conflict algorithms, writing
// a row, AUTOINCREMENT bookkeeping and the transfer shortcut of INSERT INTO t1 SELECT * FROM t2.
// Invariant: a constraint failure halts before the row or any of its index entries is written,
// so the conflict algorithm alone decides what survives of the statement.
#include "codegen/dml.h"

#include <cstdint>
#include <cstring>

#include "codegen/expr.h"
#include "codegen/select.h"
#include "codegen/trigger.h"
#include "main/connection.h"
#include "main/tavrel3.h"
#include "os/mem.h"
#include "parse/auth.h"
#include "parse/resolve.h"
#include "parse/schema.h"
#include "parse/token_codes.h"
#include "util/printf.h"
#include "util/util.h"
#include "vdbe/vdbe.h"
#include "vdbe/vdbe_mem.h"
#include "vtab/vtab.h"

// ---- Shared helpers ---------------------------------------------------------------------

int dmlTableDatabase(Parse* parse, const Table* table) {
  return tavrel3SchemaToIndex(parse->db, table->schema);
}

Table* tavrel3SrcListLookup(Parse* parse, SrcList* from) {
  if (from == nullptr || from->count < 1) return nullptr;
  SrcListItem* item = &from->items[0];
  Table* t = tavrel3LocateTable(parse, 0, item->name, item->database);
  tavrel3DeleteTable(item->table);
  item->table = t;
  if (t == nullptr) return nullptr;
  t->refCount++;
  if (tavrel3IndexedByLookup(parse, item) != TAVREL_OK) return nullptr;
  return t;
}

void dmlSrcListRelease(Parse* parse, SrcList* from) {
  if (from == nullptr) return;
  for (int i = 0; i < from->count; i++) {
    tavrel3DeleteTable(from->items[i].table);
    from->items[i].table = nullptr;
  }
  tavrel3SrcListDelete(parse->db, from);
}

int tavrel3IsReadOnly(Parse* parse, Table* table, int viewFlag) {
  Connection* c = parse->db;
  tavrel3_vtab* vtab = tavrel3GetVTable(table);
  if (((table->flags & TF_Readonly) != 0 && (c->flags & TAVREL_WriteSchema) == 0 &&
       parse->nested == 0) ||
      ((table->flags & TF_Virtual) != 0 && (vtab == nullptr || vtab->pModule->xUpdate == nullptr))) {
    // A virtual table is written only through its module's xUpdate.
    tavrel3ErrorMsg(parse, "table %s may not be modified", table->name);
    return 1;
  }
  if (!viewFlag && table->select != nullptr) {
    tavrel3ErrorMsg(parse, "cannot modify %s because it is a view", table->name);
    return 1;
  }
  return 0;
}

// The affinity string of n columns, kept in *slot (allocated once).
static const char* affinityString(Connection* c, char** slot, int n,
                                  char (*affinityOf)(const void*, int), const void* object) {
  if (*slot == nullptr) {
    auto* s = static_cast<char*>(tavrel3DbMallocRaw(nullptr, n + 1));
    if (s == nullptr) {
      c->allocFailed = 1;
      return nullptr;
    }
    for (int i = 0; i < n; i++) s[i] = affinityOf(object, i);
    s[n] = 0;
    *slot = s;
  }
  return *slot;
}

static char tableColumnAffinity(const void* object, int i) {
  return static_cast<const Table*>(object)->columns[i].affinity;
}

static char indexColumnAffinity(const void* object, int i) {
  const auto* x = static_cast<const Index*>(object);
  // The rowid that ends every key is an integer.
  if (i == x->columnCount) return TAVREL_AFF_NONE;
  int column = x->columns[i];
  return x->table->columns[column].affinity;
}

void dmlTableAffinityStr(Parse* parse, Table* table) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  const char* s = affinityString(parse->db, &table->columnAffinity, table->columnCount,
                                 tableColumnAffinity, table);
  if (v != nullptr && s != nullptr) tavrel3VdbeChangeP4(v, -1, s, 0);
}

void dmlIndexAffinityStr(Parse* parse, Index* index) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  const char* s = affinityString(parse->db, &index->columnAffinity, index->columnCount + 1,
                                 indexColumnAffinity, index);
  if (v != nullptr && s != nullptr) tavrel3VdbeChangeP4(v, -1, s, 0);
}

void dmlCountResult(Parse* parse, int counter, const char* name) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  if (v == nullptr) return;
  tavrel3VdbeAddOp2(v, OP_ResultRow, counter, 1);
  tavrel3VdbeSetNumCols(v, 1);
  tavrel3VdbeSetColName(v, 0, 0, name, TAVREL_STATIC);
}

// ---- Name binding over one table ----------------------------------------------------------

namespace {
// What a column reference is bound to: a cursor's row (register base 0) or row registers.
struct BindTarget {
  Table* table;
  const char* alias;   // the FROM item's alias or the table name
  const char* database;
  int cursor;          // TK_COLUMN nodes read this cursor
  int rowidRegister;   // > 0: bind to TK_REGISTER nodes (rowid here, columns after it)
};
}  // namespace

// The column of t named `name` ignoring case; -1 for a rowid name no column shadows; -2 none.
static int findColumn(const Table* t, const char* name) {
  for (int i = 0; i < t->columnCount; i++) {
    if (tavrel3StrICmp(t->columns[i].name, name) == 0) return i == t->primaryKey ? -1 : i;
  }
  return tavrel3IsRowid(name) ? -1 : -2;
}

static void bindColumn(Parse* parse, const BindTarget* target, Expr* e, int column) {
  Connection* c = parse->db;
  tavrel3ExprDelete(c, e->left);
  tavrel3ExprDelete(c, e->right);
  e->left = e->right = nullptr;
  e->tableObject = target->table;
  e->column = column;
  if (target->rowidRegister > 0) {
    e->op = TK_REGISTER;
    e->table = column < 0 ? target->rowidRegister : target->rowidRegister + 1 + column;
  } else {
    e->op = TK_COLUMN;
    e->table = target->cursor;
  }
  e->affinity = column < 0 ? TAVREL_AFF_INTEGER : target->table->columns[column].affinity;
  if (column >= 0 && target->table->columns[column].collation != nullptr) {
    e->collation = tavrel3LocateCollSeq(parse, target->table->columns[column].collation, -1);
  }
  e->flags |= EP_Resolved;
}

static int bindStep(Walker* w, Expr* e) {
  const auto* target = static_cast<const BindTarget*>(w->data);
  Parse* parse = w->parse;
  if (e->flags & EP_Resolved) return WRC_Prune;
  Connection* c = parse->db;
  if (e->op == TK_ID) {
    char* name = tavrel3NameFromToken(c, &e->token);
    if (name == nullptr) return WRC_Abort;
    int column = findColumn(target->table, name);
    tavrel3DbFree(c, name);
    if (column != -2) bindColumn(parse, target, e, column);
    return WRC_Prune;
  }
  if (e->op == TK_DOT && e->right != nullptr) {
    const Token* dbToken = nullptr;
    const Token* tableToken = nullptr;
    const Token* columnToken = nullptr;
    if (e->right->op == TK_ID) {
      tableToken = &e->left->token;
      columnToken = &e->right->token;
    } else if (e->right->op == TK_DOT && e->right->left != nullptr &&
               e->right->right != nullptr) {
      dbToken = &e->left->token;
      tableToken = &e->right->left->token;
      columnToken = &e->right->right->token;
    } else {
      return WRC_Prune;
    }
    char* database = dbToken != nullptr ? tavrel3NameFromToken(c, dbToken) : nullptr;
    char* table = tavrel3NameFromToken(c, tableToken);
    char* column = tavrel3NameFromToken(c, columnToken);
    bool matches = table != nullptr && column != nullptr &&
                   tavrel3StrICmp(table, target->alias) == 0 &&
                   (database == nullptr ||
                    (target->database != nullptr && tavrel3StrICmp(database, target->database) == 0));
    int index = matches ? findColumn(target->table, column) : -2;
    tavrel3DbFree(c, database);
    tavrel3DbFree(c, table);
    tavrel3DbFree(c, column);
    if (index != -2) bindColumn(parse, target, e, index);
    return WRC_Prune;
  }
  return WRC_Continue;
}

// Binds the column names of e to target, then resolves what remains in scope (functions,
// and the message for a name that is not a column).
static int bindAndResolve(Parse* parse, const BindTarget* target, SrcList* from, Expr* e) {
  if (e == nullptr) return 0;
  Walker w;
  w.parse = parse;
  w.exprCallback = bindStep;
  w.selectCallback = nullptr;
  w.data = const_cast<BindTarget*>(target);
  tavrel3WalkExpr(&w, e);
  if (parse->errorCount > 0 || parse->db->allocFailed) return 1;
  ResolveScope scope;
  std::memset(&scope, 0, sizeof(scope));
  scope.parse = parse;
  scope.from = from;
  return tavrel3ResolveExprNames(&scope, e);
}

int dmlResolveExpr(Parse* parse, SrcList* from, Expr* e) {
  SrcListItem* item = &from->items[0];
  BindTarget target;
  target.table = item->table;
  target.alias = item->alias != nullptr ? item->alias : item->table->name;
  target.database = parse->db->databases[dmlTableDatabase(parse, item->table)].name;
  target.cursor = item->cursor;
  target.rowidRegister = 0;
  return bindAndResolve(parse, &target, from, e);
}

// Codes the default value of column i of t into reg (NULL when it has none).
static void codeColumnDefault(Parse* parse, Table* t, int i, int reg) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  Expr* def = t->columns[i].defaultValue;
  if (def == nullptr) {
    tavrel3VdbeAddOp2(v, OP_Null, 0, reg);
    return;
  }
  // The stored default is a compact copy: code a full copy of it (its text literals are
  // private to the copy and dequoted where they are coded), resolved on its own.
  Expr* copy = tavrel3ExprDup(parse->db, def, 0);
  if (copy == nullptr) return;
  ResolveScope scope;
  std::memset(&scope, 0, sizeof(scope));
  scope.parse = parse;
  if (tavrel3ResolveExprNames(&scope, copy) == 0) tavrel3ExprCode(parse, copy, reg);
  tavrel3ExprDelete(parse->db, copy);
}

// ---- Reading stored columns ----------------------------------------------------------------

void dmlCodeGetColumn(Parse* parse, Table* table, int column, int cursor, int target) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  if (v == nullptr) return;
  if (column < 0 || column == table->primaryKey) {
    tavrel3VdbeAddOp2(v, OP_Rowid, cursor, target);
    return;
  }
  // With the default of a short row and the REAL affinity.
  int r = tavrel3ExprCodeGetColumn(parse, table, column, cursor, target, 0);
  if (r != target) tavrel3VdbeAddOp2(v, OP_Copy, r, target);  // already read there
}

// ---- Opening, keys, deletion --------------------------------------------------------------

int tavrel3OpenTableAndIndices(Parse* parse, Table* table, int firstCursor, int opcode) {
  if ((table->flags & TF_Virtual) != 0) return 0;
  Vdbe* v = tavrel3CodegenVdbe(parse);
  if (v == nullptr) return 0;
  int database = dmlTableDatabase(parse, table);
  tavrel3OpenTable(parse, firstCursor, database, table, opcode);
  int i = 0;
  for (Index* x = table->indexes; x != nullptr; x = x->next, i++) {
    KeyInfo* key = tavrel3IndexKeyinfo(parse, x);
    tavrel3VdbeAddOp4(v, opcode, firstCursor + 1 + i, x->rootPage, database,
                      reinterpret_cast<const char*>(key), P4_KEYINFO_HANDOFF);
  }
  if (parse->cursorCount < firstCursor + 1 + i) parse->cursorCount = firstCursor + 1 + i;
  return i;
}

int tavrel3GenerateIndexKey(Parse* parse, Index* index, int tableCursor, int target,
                            int makeRecord) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  Table* t = index->table;
  int n = index->columnCount;
  int first = tavrel3GetTempRange(parse, n + 1);
  tavrel3VdbeAddOp2(v, OP_Rowid, tableCursor, first + n);
  for (int j = 0; j < n; j++) {
    int column = index->columns[j];
    if (column == t->primaryKey) {
      tavrel3VdbeAddOp2(v, OP_SCopy, first + n, first + j);
    } else {
      dmlCodeGetColumn(parse, t, column, tableCursor, first + j);
    }
  }
  if (makeRecord) {
    tavrel3VdbeAddOp3(v, OP_MakeRecord, first, n + 1, target);
    dmlIndexAffinityStr(parse, index);
  }
  tavrel3ReleaseTempRange(parse, first, n + 1);
  return first;
}

void tavrel3GenerateRowIndexDelete(Parse* parse, Table* table, int tableCursor,
                                   const int* indexRegisters) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  int i = 0;
  for (Index* x = table->indexes; x != nullptr; x = x->next, i++) {
    if (indexRegisters != nullptr && indexRegisters[i] == 0) continue;
    int first = tavrel3GenerateIndexKey(parse, x, tableCursor, 0, 0);
    tavrel3VdbeAddOp3(v, OP_IdxDelete, tableCursor + 1 + i, first, x->columnCount + 1);
  }
}

void tavrel3GenerateRowDelete(Parse* parse, Table* table, int tableCursor, int rowidRegister,
                              int countIt) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  if (v == nullptr) return;
  int skip = tavrel3VdbeAddOp3(v, OP_NotExists, tableCursor, 0, rowidRegister);
  tavrel3GenerateRowIndexDelete(parse, table, tableCursor, nullptr);
  tavrel3VdbeAddOp2(v, OP_Delete, tableCursor, countIt ? OPFLAG_NCHANGE : 0);
  if (countIt && parse->nested == 0) tavrel3VdbeChangeP4(v, -1, table->name, 0);
  tavrel3VdbeJumpHere(v, skip);
}

// ---- Constraint checks ------------------------------------------------------------------

// "column a is not unique" / "columns a, b are not unique"; a name that would take the text
// beyond 170 bytes becomes "..." and ends the list. Owned by the caller.
static char* uniqueMessage(Connection* c, const Index* x) {
  char buffer[200];
  int n = 0;
  auto append = [&](const char* s) {
    int length = static_cast<int>(std::strlen(s));
    if (n + length >= static_cast<int>(sizeof(buffer))) length = sizeof(buffer) - 1 - n;
    std::memcpy(buffer + n, s, static_cast<std::size_t>(length));
    n += length;
    buffer[n] = 0;
  };
  append(x->columnCount > 1 ? "columns " : "column ");
  for (int j = 0; j < x->columnCount; j++) {
    const char* name = x->table->columns[x->columns[j]].name;
    if (j > 0) append(", ");
    if (n + static_cast<int>(std::strlen(name)) > 170) {
      append("...");
      break;
    }
    append(name);
  }
  append(x->columnCount > 1 ? " are not unique" : " is not unique");
  return tavrel3DbStrDup(c, buffer);
}

// Binds the CHECK expression of t (a full copy) to the new row: its column references read
// cursor -1, which the expression coder maps onto the row registers (Parse::checkBase).
static Expr* checkExpression(Parse* parse, Table* t) {
  Expr* copy = tavrel3ExprDup(parse->db, t->check, 0);
  if (copy == nullptr) return nullptr;
  BindTarget target;
  target.table = t;
  target.alias = t->name;
  target.database = parse->db->databases[dmlTableDatabase(parse, t)].name;
  target.cursor = -1;
  target.rowidRegister = 0;
  if (bindAndResolve(parse, &target, nullptr, copy) != 0) {
    tavrel3ExprDelete(parse->db, copy);
    return nullptr;
  }
  return copy;
}

void tavrel3GenerateConstraintChecks(Parse* parse, Table* table, int tableCursor,
                                     int rowidRegister, int* indexRegisters, int rowidMayChange,
                                     int isUpdate, int overrideConflict, int ignoreLabel) {
  Connection* c = parse->db;
  Vdbe* v = tavrel3CodegenVdbe(parse);
  if (v == nullptr) return;
  const int R = rowidRegister;
  bool seenReplace = false;

  // NOT NULL.
  for (int i = 0; i < table->columnCount; i++) {
    if (i == table->primaryKey) continue;
    const Column* col = &table->columns[i];
    int onError = col->notNull;
    if (onError == OE_None) continue;
    if (overrideConflict != OE_Default) {
      onError = overrideConflict;
    } else if (onError == OE_Default) {
      onError = OE_Abort;
    }
    if (onError == OE_Replace && col->defaultValue == nullptr) onError = OE_Abort;
    switch (onError) {
      case OE_Rollback:
      case OE_Abort:
      case OE_Fail: {
        char* message = tavrel3MPrintf(c, "%s.%s may not be NULL", table->name, col->name);
        tavrel3VdbeAddOp4(v, OP_HaltIfNull, TAVREL_CONSTRAINT, onError, R + 1 + i, message,
                          P4_DYNAMIC);
        break;
      }
      case OE_Ignore:
        tavrel3VdbeAddOp2(v, OP_IsNull, R + 1 + i, ignoreLabel);
        break;
      default: {  // OE_Replace
        int skip = tavrel3VdbeAddOp1(v, OP_NotNull, R + 1 + i);
        codeColumnDefault(parse, table, i, R + 1 + i);
        tavrel3VdbeJumpHere(v, skip);
        break;
      }
    }
  }

  // CHECK: true or NULL passes.
  if (table->check != nullptr && (c->flags & TAVREL_IgnoreChecks) == 0) {
    Expr* check = checkExpression(parse, table);
    if (check == nullptr) return;
    int ok = tavrel3VdbeMakeLabel(v);
    // The new row: rowid in R, column i in R + 1 + i.
    int savedBase = parse->checkBase;
    parse->checkBase = R + 1;
    tavrel3ExprIfTrue(parse, check, ok, TAVREL_JUMPIFNULL);
    parse->checkBase = savedBase;
    tavrel3ExprDelete(c, check);
    int onError = overrideConflict != OE_Default ? overrideConflict : OE_Abort;
    if (onError == OE_Ignore) {
      tavrel3VdbeAddOp2(v, OP_Goto, 0, ignoreLabel);
    } else {
      // REPLACE cannot repair a CHECK failure: it fails like ABORT.
      if (onError == OE_Replace) onError = OE_Abort;
      tavrel3VdbeAddOp2(v, OP_Halt, TAVREL_CONSTRAINT, onError);
    }
    tavrel3VdbeResolveLabel(v, ok);
  }

  // Rowid uniqueness.
  if (rowidMayChange) {
    int onError = overrideConflict != OE_Default ? overrideConflict : table->keyConflict;
    if (onError == OE_Default || onError == OE_None) onError = OE_Abort;
    if (onError != OE_Replace || table->indexes != nullptr) {
      int same = 0;
      if (isUpdate) same = tavrel3VdbeAddOp3(v, OP_Eq, R, 0, R - 1);
      int absent = tavrel3VdbeAddOp3(v, OP_NotExists, tableCursor, 0, R);
      switch (onError) {
        case OE_Rollback:
        case OE_Abort:
        case OE_Fail:
          tavrel3VdbeAddOp4(v, OP_Halt, TAVREL_CONSTRAINT, onError, 0,
                            "PRIMARY KEY must be unique", P4_STATIC);
          break;
        case OE_Ignore:
          tavrel3VdbeAddOp2(v, OP_Goto, 0, ignoreLabel);
          break;
        default:  // OE_Replace: the insert overwrites the row; its index entries go first
          tavrel3GenerateRowIndexDelete(parse, table, tableCursor, nullptr);
          seenReplace = true;
          break;
      }
      tavrel3VdbeJumpHere(v, absent);
      if (isUpdate) tavrel3VdbeJumpHere(v, same);
    }
  }

  // Index keys and UNIQUE.
  int i = 0;
  for (Index* x = table->indexes; x != nullptr; x = x->next, i++) {
    if (indexRegisters[i] == 0) continue;
    int n = x->columnCount;
    int first = tavrel3GetTempRange(parse, n + 1);
    for (int j = 0; j < n; j++) {
      int column = x->columns[j];
      int from = column == table->primaryKey ? R : R + 1 + column;
      tavrel3VdbeAddOp2(v, OP_SCopy, from, first + j);
    }
    tavrel3VdbeAddOp2(v, OP_SCopy, R, first + n);
    tavrel3VdbeAddOp3(v, OP_MakeRecord, first, n + 1, indexRegisters[i]);
    dmlIndexAffinityStr(parse, x);
    int onError = x->conflict;
    if (onError == OE_None) {
      tavrel3ReleaseTempRange(parse, first, n + 1);
      continue;
    }
    if (overrideConflict != OE_Default) {
      onError = overrideConflict;
    } else if (onError == OE_Default) {
      onError = OE_Abort;
    }
    if (seenReplace) {
      if (onError == OE_Ignore) {
        onError = OE_Replace;
      } else if (onError == OE_Fail) {
        onError = OE_Abort;
      }
    }
    // A key with a NULL is never a duplicate.
    int hasNull = tavrel3VdbeAddOp3(v, OP_IsNull, first, 0, n);
    int rowid = tavrel3GetTempReg(parse);
    tavrel3VdbeAddOp2(v, OP_SCopy, (isUpdate && rowidMayChange) ? R - 1 : R, rowid);
    int unique = tavrel3VdbeAddOp4(
        v, OP_IsUnique, tableCursor + 1 + i, 0, rowid,
        reinterpret_cast<const char*>(static_cast<std::intptr_t>(indexRegisters[i])),
        P4_INT32);
    switch (onError) {
      case OE_Rollback:
      case OE_Abort:
      case OE_Fail:
        tavrel3VdbeAddOp4(v, OP_Halt, TAVREL_CONSTRAINT, onError, 0, uniqueMessage(c, x),
                          P4_DYNAMIC);
        break;
      case OE_Ignore:
        tavrel3VdbeAddOp2(v, OP_Goto, 0, ignoreLabel);
        break;
      default:  // OE_Replace: the conflicting row goes, uncounted
        tavrel3GenerateRowDelete(parse, table, tableCursor, rowid, 0);
        seenReplace = true;
        break;
    }
    tavrel3VdbeJumpHere(v, unique);
    tavrel3VdbeJumpHere(v, hasNull);
    tavrel3ReleaseTempReg(parse, rowid);
    tavrel3ReleaseTempRange(parse, first, n + 1);
  }
}

void tavrel3CompleteInsertion(Parse* parse, Table* table, int tableCursor, int rowidRegister,
                              const int* indexRegisters, int isUpdate, int newRowCursor,
                              int appendHint) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  if (v == nullptr) return;
  int count = 0;
  for (Index* x = table->indexes; x != nullptr; x = x->next) count++;
  for (int i = count - 1; i >= 0; i--) {
    if (indexRegisters[i] == 0) continue;
    tavrel3VdbeAddOp2(v, OP_IdxInsert, tableCursor + 1 + i, indexRegisters[i]);
  }
  int record = tavrel3GetTempReg(parse);
  tavrel3VdbeAddOp3(v, OP_MakeRecord, rowidRegister + 1, table->columnCount, record);
  dmlTableAffinityStr(parse, table);
  if (newRowCursor >= 0) tavrel3VdbeAddOp3(v, OP_Insert, newRowCursor, record, rowidRegister);
  int flags = 0;
  if (parse->nested == 0) {
    flags = OPFLAG_NCHANGE | (isUpdate ? OPFLAG_ISUPDATE : OPFLAG_LASTROWID);
  }
  if (appendHint) flags |= OPFLAG_APPEND;
  tavrel3VdbeAddOp3(v, OP_Insert, tableCursor, record, rowidRegister);
  if (parse->nested == 0) tavrel3VdbeChangeP4(v, -1, table->name, 0);
  tavrel3VdbeChangeP5(v, static_cast<std::uint8_t>(flags));
  tavrel3ReleaseTempReg(parse, record);
}

// ---- AUTOINCREMENT ------------------------------------------------------------------------

// Reads the sequence value of table into register m (name in m-1, the sequence row's rowid in
// m+1, NULL when it has none). Returns m, or 0 for a table without AUTOINCREMENT.
static int autoIncBegin(Parse* parse, int database, Table* table) {
  if ((table->flags & TF_Autoincrement) == 0) return 0;
  Vdbe* v = tavrel3CodegenVdbe(parse);
  Schema* schema = parse->db->databases[database].schema;
  Table* sequence = schema != nullptr ? schema->sequenceTable : nullptr;
  if (v == nullptr || sequence == nullptr) {
    tavrel3ErrorMsg(parse, "no such table: %s.tavrel_sequence",
                    parse->db->databases[database].name);
    return 0;
  }
  int cursor = parse->cursorCount++;
  int m = parse->registerCount + 2;
  parse->registerCount += 3;
  tavrel3OpenTable(parse, cursor, database, sequence, OP_OpenRead);
  tavrel3VdbeAddOp4(v, OP_String8, 0, m - 1, 0, table->name, 0);
  tavrel3VdbeAddOp2(v, OP_Null, 0, m + 1);
  int rewind = tavrel3VdbeAddOp2(v, OP_Rewind, cursor, 0);
  int top = tavrel3VdbeAddOp3(v, OP_Column, cursor, 0, m);
  int mismatch = tavrel3VdbeAddOp3(v, OP_Ne, m - 1, 0, m);
  tavrel3VdbeChangeP5(v, TAVREL_JUMPIFNULL);
  tavrel3VdbeAddOp2(v, OP_Rowid, cursor, m + 1);
  tavrel3VdbeAddOp3(v, OP_Column, cursor, 1, m);
  int found = tavrel3VdbeAddOp2(v, OP_Goto, 0, 0);
  tavrel3VdbeJumpHere(v, mismatch);
  tavrel3VdbeAddOp2(v, OP_Next, cursor, top);
  tavrel3VdbeJumpHere(v, rewind);
  tavrel3VdbeAddOp2(v, OP_Integer, 0, m);
  tavrel3VdbeJumpHere(v, found);
  tavrel3VdbeAddOp1(v, OP_Close, cursor);
  return m;
}

static void autoIncStep(Parse* parse, int m, int rowidRegister) {
  if (m > 0) tavrel3VdbeAddOp2(tavrel3CodegenVdbe(parse), OP_MemMax, m, rowidRegister);
}

// Writes the sequence value in m back to "tavrel_sequence".
static void autoIncEnd(Parse* parse, int database, Table* table, int m) {
  if (m == 0) return;
  Vdbe* v = tavrel3CodegenVdbe(parse);
  Table* sequence = parse->db->databases[database].schema->sequenceTable;
  (void)table;
  int cursor = parse->cursorCount++;
  int record = tavrel3GetTempReg(parse);
  tavrel3OpenTable(parse, cursor, database, sequence, OP_OpenWrite);
  int present = tavrel3VdbeAddOp1(v, OP_NotNull, m + 1);
  tavrel3VdbeAddOp2(v, OP_NewRowid, cursor, m + 1);
  tavrel3VdbeJumpHere(v, present);
  tavrel3VdbeAddOp3(v, OP_MakeRecord, m - 1, 2, record);
  tavrel3VdbeAddOp3(v, OP_Insert, cursor, record, m + 1);
  tavrel3VdbeChangeP5(v, OPFLAG_APPEND);
  tavrel3VdbeAddOp1(v, OP_Close, cursor);
  tavrel3ReleaseTempReg(parse, record);
}

// ---- The transfer shortcut ----------------------------------------------------------------

static bool sameCollation(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return tavrel3StrICmp(a, b) == 0;
}

static bool indexesCompatible(const Index* dest, const Index* src) {
  if (dest->columnCount != src->columnCount || dest->conflict != src->conflict) return false;
  for (int i = 0; i < src->columnCount; i++) {
    if (src->columns[i] != dest->columns[i]) return false;
    std::uint8_t a = src->sortOrders != nullptr ? src->sortOrders[i] : 0;
    std::uint8_t b = dest->sortOrders != nullptr ? dest->sortOrders[i] : 0;
    if (a != b) return false;
    const char* ca = src->collations != nullptr ? src->collations[i] : nullptr;
    const char* cb = dest->collations != nullptr ? dest->collations[i] : nullptr;
    if (!sameCollation(ca, cb)) return false;
  }
  return true;
}

// Tries INSERT INTO dest SELECT * FROM src as a copy of B-tree entries. Returns true when the
// statement is complete (or failed); false when the row-by-row code must be generated, also
// after the shortcut's own code when that code jumps to the row-by-row code for a non-empty
// target (*fallback receives the label to resolve there).
static bool transferShortcut(Parse* parse, Table* dest, Select* select, int conflict,
                             int database, int* fallback) {
  *fallback = 0;
  const int statementConflict = conflict;
  if (select == nullptr || dest->triggers != nullptr || (dest->flags & TF_Virtual) != 0) {
    return false;
  }
  if (conflict == OE_Default) conflict = OE_Abort;
  if (conflict != OE_Abort && conflict != OE_Rollback) return false;
  // The rowid check answers with the INTEGER PRIMARY KEY's own algorithm unless the statement
  // names one. The shortcut can only stop the statement there (and must: it copies the index
  // entries after all rows), so a key that replaces, ignores or keeps the rows before a
  // failure takes the row-by-row path.
  int keyConflict = conflict;
  if (statementConflict == OE_Default && dest->keyConflict != OE_Default) {
    keyConflict = dest->keyConflict;
  }
  if (dest->primaryKey >= 0 && keyConflict != OE_Abort && keyConflict != OE_Rollback) {
    return false;
  }
  if (select->from == nullptr || select->from->count != 1 || select->from->items[0].select) {
    return false;
  }
  if (select->where || select->orderBy || select->groupBy || select->having || select->limit ||
      select->prior || (select->flags & SF_Distinct)) {
    return false;
  }
  ExprList* results = select->results;
  if (results == nullptr || results->count != 1 || results->items[0].expr->op != TK_ALL) {
    return false;
  }
  SrcListItem* item = &select->from->items[0];
  Table* src = tavrel3LocateTable(parse, 0, item->name, item->database);
  if (src == nullptr) return true;  // reported
  if (src == dest || (src->flags & TF_Virtual) != 0 || src->select != nullptr) return false;
  if (src->columnCount != dest->columnCount || src->primaryKey != dest->primaryKey) return false;
  for (int i = 0; i < dest->columnCount; i++) {
    const Column* d = &dest->columns[i];
    const Column* s = &src->columns[i];
    if (d->affinity != s->affinity || !sameCollation(d->collation, s->collation)) return false;
    if (d->notNull != 0 && s->notNull == 0) return false;
  }
  for (Index* x = dest->indexes; x != nullptr; x = x->next) {
    Index* match = src->indexes;
    while (match != nullptr && !indexesCompatible(x, match)) match = match->next;
    if (match == nullptr) return false;
  }
  if (dest->check != nullptr &&
      (src->check == nullptr || !tavrel3ExprCompare(src->check, dest->check))) {
    return false;
  }

  Vdbe* v = tavrel3CodegenVdbe(parse);
  int srcDatabase = tavrel3SchemaToIndex(parse->db, src->schema);
  tavrel3CodeVerifySchema(parse, srcDatabase);
  int srcCursor = parse->cursorCount++;
  int destCursor = parse->cursorCount++;
  int m = autoIncBegin(parse, database, dest);
  if (parse->errorCount > 0) return true;
  tavrel3OpenTable(parse, destCursor, database, dest, OP_OpenWrite);
  bool hasUnique = false;
  for (Index* x = dest->indexes; x != nullptr; x = x->next) hasUnique |= x->conflict != 0;
  int emptyTest = 0;
  if ((dest->primaryKey < 0 && dest->indexes != nullptr) || hasUnique) {
    // Entries may be copied only into an empty target: its keys could collide otherwise.
    emptyTest = tavrel3VdbeAddOp2(v, OP_Rewind, destCursor, 0);
    *fallback = tavrel3VdbeMakeLabel(v);
    tavrel3VdbeAddOp2(v, OP_Goto, 0, *fallback);
    tavrel3VdbeJumpHere(v, emptyTest);
  }
  tavrel3OpenTable(parse, srcCursor, srcDatabase, src, OP_OpenRead);
  int rewind = tavrel3VdbeAddOp2(v, OP_Rewind, srcCursor, 0);
  int rowid = tavrel3GetTempReg(parse);
  int data = tavrel3GetTempReg(parse);
  int top;
  if (dest->primaryKey >= 0) {
    top = tavrel3VdbeAddOp2(v, OP_Rowid, srcCursor, rowid);
    int absent = tavrel3VdbeAddOp3(v, OP_NotExists, destCursor, 0, rowid);
    tavrel3VdbeAddOp4(v, OP_Halt, TAVREL_CONSTRAINT, keyConflict, 0,
                      "PRIMARY KEY must be unique", P4_STATIC);
    tavrel3VdbeJumpHere(v, absent);
    autoIncStep(parse, m, rowid);
  } else if (dest->indexes == nullptr) {
    top = tavrel3VdbeAddOp3(v, OP_NewRowid, destCursor, rowid, m);
  } else {
    top = tavrel3VdbeAddOp2(v, OP_Rowid, srcCursor, rowid);
  }
  tavrel3VdbeAddOp2(v, OP_RowData, srcCursor, data);
  tavrel3VdbeAddOp3(v, OP_Insert, destCursor, data, rowid);
  tavrel3VdbeChangeP4(v, -1, dest->name, 0);
  tavrel3VdbeChangeP5(v, OPFLAG_NCHANGE | OPFLAG_LASTROWID | OPFLAG_APPEND);
  tavrel3VdbeAddOp2(v, OP_Next, srcCursor, top);
  autoIncEnd(parse, database, dest, m);
  for (Index* x = dest->indexes; x != nullptr; x = x->next) {
    Index* match = src->indexes;
    while (!indexesCompatible(x, match)) match = match->next;
    tavrel3VdbeAddOp1(v, OP_Close, srcCursor);
    tavrel3VdbeAddOp1(v, OP_Close, destCursor);
    tavrel3VdbeAddOp4(v, OP_OpenRead, srcCursor, match->rootPage, srcDatabase,
                      reinterpret_cast<const char*>(tavrel3IndexKeyinfo(parse, match)),
                      P4_KEYINFO_HANDOFF);
    tavrel3VdbeAddOp4(v, OP_OpenWrite, destCursor, x->rootPage, database,
                      reinterpret_cast<const char*>(tavrel3IndexKeyinfo(parse, x)),
                      P4_KEYINFO_HANDOFF);
    int empty = tavrel3VdbeAddOp2(v, OP_Rewind, srcCursor, 0);
    int loop = tavrel3VdbeAddOp2(v, OP_RowKey, srcCursor, data);
    tavrel3VdbeAddOp3(v, OP_IdxInsert, destCursor, data, 1);
    tavrel3VdbeAddOp2(v, OP_Next, srcCursor, loop);
    tavrel3VdbeJumpHere(v, empty);
  }
  tavrel3VdbeJumpHere(v, rewind);
  tavrel3ReleaseTempReg(parse, rowid);
  tavrel3ReleaseTempReg(parse, data);
  tavrel3VdbeAddOp1(v, OP_Close, srcCursor);
  tavrel3VdbeAddOp1(v, OP_Close, destCursor);
  if (emptyTest != 0) {
    tavrel3VdbeAddOp2(v, OP_Halt, TAVREL_OK, 0);
    tavrel3VdbeResolveLabel(v, *fallback);
    tavrel3VdbeAddOp1(v, OP_Close, destCursor);
    return false;
  }
  return true;
}

// ---- INSERT -------------------------------------------------------------------------------

// True when a row written to t under the statement's conflict code may delete other rows.
static bool mayReplace(const Table* t, int conflict) {
  if (conflict == OE_Replace) return true;
  if (conflict != OE_Default) return false;
  if (t->keyConflict == OE_Replace) return true;
  for (const Index* x = t->indexes; x != nullptr; x = x->next) {
    if (x->conflict == OE_Replace) return true;
  }
  return false;
}

// True when the code from address start on opens table or one of its indexes for reading.
static bool readsTable(Parse* parse, int start, Table* table, int database) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  int end = tavrel3VdbeCurrentAddr(v);
  for (int addr = start; addr < end; addr++) {
    VdbeOp* op = tavrel3VdbeGetOp(v, addr);
    if (op != nullptr && op->opcode == OP_VOpen && op->p4.p == table->vtab &&
        (table->flags & TF_Virtual) != 0) {
      return true;
    }
    if (op == nullptr || op->opcode != OP_OpenRead || op->p3 != database) continue;
    if (op->p2 == table->rootPage) return true;
    for (Index* x = table->indexes; x != nullptr; x = x->next) {
      if (op->p2 == x->rootPage) return true;
    }
  }
  return false;
}

void tavrel3Insert(Parse* parse, SrcList* tableList, ExprList* values, Select* select,
                   IdList* columns, int conflict) {
  Connection* c = parse->db;
  int* indexRegisters = nullptr;
  int* columnMap = nullptr;  // columnMap[i]: position in the column list of column i, or -1
  Vdbe* v = nullptr;
  Table* t = nullptr;
  int database = 0;
  int valueCount = 0;
  int rowidSource = -1;     // position in the value list / select of the rowid, or -1
  int baseCursor = 0;
  int indexCount = 0;
  int counter = 0;
  int m = 0;
  int endOfLoop = 0;
  int loopTop = 0;
  bool useTempTable = false;
  int tempCursor = -1;
  int endFlag = 0;          // co-routine: 1 once the select is exhausted
  int returnReg = 0;        // co-routine: its resume address
  int selectFirstReg = 0;
  int rowidReg = 0;
  bool appendHint = false;
  int fallback = 0;
  int tempRewind = 0;
  // ---- triggers (codegen/trigger.cc) ----
  Trigger* triggers = nullptr;
  int triggerMask = 0;      // TRIGGER_BEFORE | TRIGGER_AFTER of the triggers that fire
  bool isView = false;      // only INSTEAD OF triggers write a view
  int newCursor = -1;       // NEW pseudo-table
  std::uint32_t oldMask = 0;
  std::uint32_t newMask = 0;
  // ---- end of the trigger state ----
  // ---- virtual tables: the module takes the row (VUpdate) ----
  bool isVirtual = false;
  int hiddenCount = 0;      // columns a list-less INSERT leaves to their defaults

  if (parse->errorCount > 0 || c->allocFailed) goto done;
  t = tavrel3SrcListLookup(parse, tableList);
  if (t == nullptr) goto done;
  database = dmlTableDatabase(parse, t);
  if (tavrel3AuthCheck(parse, TAVREL_INSERT, t->name, nullptr, c->databases[database].name) !=
      TAVREL_OK) {
    goto done;
  }
  triggers = tavrel3TriggersExist(parse, t, TK_INSERT, nullptr, &triggerMask);
  isView = t->select != nullptr;
  isVirtual = (t->flags & TF_Virtual) != 0;
  if (isVirtual && tavrel3ViewGetColumnNames(parse, t) != 0) goto done;
  if (tavrel3IsReadOnly(parse, t, triggers != nullptr)) goto done;
  if (isView && tavrel3ViewGetColumnNames(parse, t) != 0) goto done;
  for (int i = 0; isVirtual && i < t->columnCount; i++) {
    if (t->columns[i].isHidden) hiddenCount++;
  }

  v = tavrel3CodegenVdbe(parse);
  if (v == nullptr) goto done;
  if (parse->nested == 0) tavrel3VdbeCountChanges(v);
  // A statement journal undoes a failing statement inside a transaction. One row can need it
  // too: a REPLACE deletes conflicting rows before a later check may still fail under ABORT.
  // Trigger steps may change rows before a later check or RAISE fails the statement.
  tavrel3BeginWriteOperation(
      parse, select != nullptr || mayReplace(t, conflict) || triggers != nullptr, database);

  if (columns == nullptr && select != nullptr && triggers == nullptr) {
    if (transferShortcut(parse, t, select, conflict, database, &fallback)) goto done;
    if (parse->errorCount > 0) goto done;
  }

  m = autoIncBegin(parse, database, t);
  if (parse->errorCount > 0) goto done;

  if (select != nullptr) {
    // The select runs as a co-routine: each Yield hands over one row in its result registers.
    endFlag = ++parse->registerCount;
    returnReg = ++parse->registerCount;
    SelectDest dest;
    tavrel3SelectDestInit(&dest, SRT_Coroutine, returnReg);
    // Yield continues after the address its register holds: the first one enters the
    // co-routine after the Goto that jumps around it.
    int entry = tavrel3VdbeCurrentAddr(v) + 2;
    tavrel3VdbeAddOp2(v, OP_Integer, 0, endFlag);
    tavrel3VdbeAddOp2(v, OP_Integer, entry, returnReg);
    int skip = tavrel3VdbeAddOp2(v, OP_Goto, 0, 0);
    int selectStart = tavrel3VdbeCurrentAddr(v);
    if (tavrel3Select(parse, select, &dest) != 0 || parse->errorCount > 0 || c->allocFailed) {
      goto done;
    }
    tavrel3VdbeAddOp2(v, OP_Integer, 1, endFlag);
    tavrel3VdbeAddOp1(v, OP_Yield, returnReg);
    tavrel3VdbeAddOp2(v, OP_Halt, TAVREL_INTERNAL, OE_Abort);
    tavrel3VdbeJumpHere(v, skip);
    selectFirstReg = dest.firstReg;
    valueCount = dest.regCount;
    if (selectFirstReg == 0) {
      // The SELECT compiler did not say where its co-routine leaves each row: inserting
      // from it would store whatever those registers hold.
      tavrel3ErrorMsg(parse, "INSERT ... SELECT from this SELECT is not available yet");
      goto done;
    }
    // A select that reads the target would see its own inserts: its rows go through a
    // temporary table first.
    useTempTable = readsTable(parse, selectStart, t, database);
    if (useTempTable) {
      tempCursor = parse->cursorCount++;
      tavrel3VdbeAddOp2(v, OP_OpenEphemeral, tempCursor, valueCount);
      int top = tavrel3VdbeAddOp1(v, OP_Yield, returnReg);
      int exhausted = tavrel3VdbeAddOp1(v, OP_If, endFlag);
      tavrel3CodeAppendRow(parse, tempCursor, selectFirstReg, valueCount);
      tavrel3VdbeAddOp2(v, OP_Goto, 0, top);
      tavrel3VdbeJumpHere(v, exhausted);
    }
  } else if (values != nullptr) {
    ResolveScope scope;
    std::memset(&scope, 0, sizeof(scope));
    scope.parse = parse;
    valueCount = values->count;
    for (int i = 0; i < valueCount; i++) {
      if (tavrel3ResolveExprNames(&scope, values->items[i].expr) != 0) goto done;
    }
  }

  if (columns == nullptr && valueCount > 0 && valueCount != t->columnCount - hiddenCount) {
    tavrel3ErrorMsg(parse, "table %S has %d columns but %d values were supplied", tableList,
                    0, t->columnCount - hiddenCount, valueCount);
    goto done;
  }
  if (columns != nullptr && valueCount != columns->count) {
    tavrel3ErrorMsg(parse, "%d values for %d columns", valueCount, columns->count);
    goto done;
  }
  if (columns != nullptr) {
    columnMap = static_cast<int*>(
        tavrel3DbMallocRaw(c, static_cast<int>(sizeof(int)) * (t->columnCount + 1)));
    if (columnMap == nullptr) goto done;
    for (int i = 0; i < t->columnCount; i++) columnMap[i] = -1;
    for (int i = 0; i < columns->count; i++) {
      int j = 0;
      for (; j < t->columnCount; j++) {
        if (tavrel3StrICmp(columns->items[i].name, t->columns[j].name) == 0) {
          columns->items[i].index = j;
          columnMap[j] = i;
          if (j == t->primaryKey) rowidSource = i;
          break;
        }
      }
      if (j == t->columnCount) {
        if (tavrel3IsRowid(columns->items[i].name)) {
          rowidSource = i;
        } else {
          tavrel3ErrorMsg(parse, "table %S has no column named %s", tableList, 0,
                          columns->items[i].name);
          goto done;
        }
      }
    }
  } else if (valueCount > 0) {
    rowidSource = t->primaryKey;
  }

  if ((c->flags & TAVREL_CountRows) != 0 && parse->nested == 0 && parse->triggerStack == nullptr) {
    counter = ++parse->registerCount;
    tavrel3VdbeAddOp2(v, OP_Integer, 0, counter);
  }

  baseCursor = parse->cursorCount;
  if (!isView) indexCount = tavrel3OpenTableAndIndices(parse, t, baseCursor, OP_OpenWrite);
  if (triggers != nullptr) newCursor = tavrel3TriggerOpenPseudo(parse, t);
  indexRegisters = static_cast<int*>(
      tavrel3DbMallocRaw(c, static_cast<int>(sizeof(int)) * (indexCount + 1)));
  if (indexRegisters == nullptr) goto done;
  for (int i = 0; i < indexCount; i++) indexRegisters[i] = ++parse->registerCount;

  // Loop head.
  endOfLoop = tavrel3VdbeMakeLabel(v);
  if (useTempTable) {
    tempRewind = tavrel3VdbeAddOp2(v, OP_Rewind, tempCursor, 0);
    loopTop = tavrel3VdbeCurrentAddr(v);
  } else if (select != nullptr) {
    loopTop = tavrel3VdbeAddOp1(v, OP_Yield, returnReg);
    tavrel3VdbeAddOp2(v, OP_If, endFlag, endOfLoop);
  }

  // A virtual table's row starts with one more register: the old rowid, NULL for an INSERT.
  rowidReg = parse->registerCount + 1 + (isVirtual ? 1 : 0);
  parse->registerCount += t->columnCount + 1 + (isVirtual ? 1 : 0);

  {
    int endOfRow = tavrel3VdbeMakeLabel(v);
    int givenRowid = 0;  // the given rowid, already computed for the BEFORE triggers
    int visible = 0;     // visible columns before column i
    // The columns.
    for (int i = 0; i < t->columnCount; i++) {
      int reg = rowidReg + 1 + i;
      bool hidden = isVirtual && t->columns[i].isHidden;
      int shown = hidden ? -1 : visible++;  // value position of column i without a list
      if (i == t->primaryKey) {
        tavrel3VdbeAddOp2(v, OP_Null, 0, reg);
        continue;
      }
      int position = -1;
      if (columns == nullptr) {
        position = valueCount > 0 ? shown : -1;
      } else {
        position = columnMap[i];
      }
      if (position < 0 || valueCount == 0) {
        codeColumnDefault(parse, t, i, reg);
      } else if (useTempTable) {
        tavrel3VdbeAddOp3(v, OP_Column, tempCursor, position, reg);
      } else if (select != nullptr) {
        tavrel3VdbeAddOp2(v, OP_SCopy, selectFirstReg + position, reg);
      } else {
        tavrel3ExprCode(parse, values->items[position].expr, reg);
      }
    }

    // ---- BEFORE and INSTEAD OF triggers: NEW holds the row, its rowid -1 when none is given
    if (triggerMask & TRIGGER_BEFORE) {
      int newRowid = ++parse->registerCount;
      if (rowidSource >= 0) {
        givenRowid = ++parse->registerCount;
        if (useTempTable) {
          tavrel3VdbeAddOp3(v, OP_Column, tempCursor, rowidSource, givenRowid);
        } else if (select != nullptr) {
          tavrel3VdbeAddOp2(v, OP_SCopy, selectFirstReg + rowidSource, givenRowid);
        } else {
          tavrel3ExprCode(parse, values->items[rowidSource].expr, givenRowid);
        }
        tavrel3VdbeAddOp2(v, OP_SCopy, givenRowid, newRowid);
        int present = tavrel3VdbeAddOp1(v, OP_NotNull, newRowid);
        tavrel3VdbeAddOp2(v, OP_Integer, -1, newRowid);
        tavrel3VdbeJumpHere(v, present);
        tavrel3VdbeAddOp1(v, OP_MustBeInt, newRowid);
      } else {
        tavrel3VdbeAddOp2(v, OP_Integer, -1, newRowid);
      }
      tavrel3TriggerLoadRow(parse, t, newCursor, newRowid, rowidReg + 1);
      if (tavrel3CodeRowTrigger(parse, triggers, TK_INSERT, nullptr, TRIGGER_BEFORE, t,
                                newCursor, -1, conflict, endOfRow, &oldMask, &newMask) != 0) {
        goto done;
      }
    }
    if (isView) {
      // INSTEAD OF: the triggers were the whole insert.
      if (counter != 0) tavrel3VdbeAddOp2(v, OP_AddImm, counter, 1);
      tavrel3VdbeResolveLabel(v, endOfRow);
      goto rowDone;
    }
    // ---- end of the BEFORE triggers ----
    // The rowid.
    if (rowidSource >= 0) {
      if (useTempTable) {
        tavrel3VdbeAddOp3(v, OP_Column, tempCursor, rowidSource, rowidReg);
      } else if (select != nullptr) {
        tavrel3VdbeAddOp2(v, OP_SCopy, selectFirstReg + rowidSource, rowidReg);
      } else if (givenRowid != 0) {
        tavrel3VdbeAddOp2(v, OP_SCopy, givenRowid, rowidReg);  // evaluated once only
      } else {
        Expr* e = values->items[rowidSource].expr;
        int before = tavrel3VdbeCurrentAddr(v);
        tavrel3ExprCode(parse, e, rowidReg);
        VdbeOp* op = tavrel3VdbeGetOp(v, before);
        if (tavrel3VdbeCurrentAddr(v) == before + 1 && op != nullptr && op->opcode == OP_Null) {
          // A literal NULL: a new rowid, most likely beyond every other one.
          op->opcode = OP_NewRowid;
          op->p1 = baseCursor;
          op->p2 = rowidReg;
          op->p3 = m;
          appendHint = true;
        }
      }
      if (isVirtual) {
        // A NULL rowid stays NULL: the module chooses one.
        int absent = tavrel3VdbeAddOp1(v, OP_IsNull, rowidReg);
        tavrel3VdbeAddOp1(v, OP_MustBeInt, rowidReg);
        tavrel3VdbeJumpHere(v, absent);
      } else {
        if (!appendHint) {
          int present = tavrel3VdbeAddOp1(v, OP_NotNull, rowidReg);
          tavrel3VdbeAddOp3(v, OP_NewRowid, baseCursor, rowidReg, m);
          tavrel3VdbeJumpHere(v, present);
        }
        tavrel3VdbeAddOp1(v, OP_MustBeInt, rowidReg);
      }
    } else if (isVirtual) {
      tavrel3VdbeAddOp2(v, OP_Null, 0, rowidReg);
    } else {
      tavrel3VdbeAddOp3(v, OP_NewRowid, baseCursor, rowidReg, m);
      appendHint = true;
    }
    autoIncStep(parse, m, rowidReg);

    if (isVirtual) {
      tavrel3VtabMakeWritable(parse, t);
      tavrel3VdbeAddOp2(v, OP_Null, 0, rowidReg - 1);
      tavrel3VdbeAddOp4(v, OP_VUpdate, 1, t->columnCount + 2, rowidReg - 1,
                        reinterpret_cast<const char*>(t->vtab), P4_VTAB);
      if (counter != 0) tavrel3VdbeAddOp2(v, OP_AddImm, counter, 1);
      tavrel3VdbeResolveLabel(v, endOfRow);
      goto rowDone;
    }

    tavrel3GenerateConstraintChecks(parse, t, baseCursor, rowidReg, indexRegisters,
                                    rowidSource >= 0, 0, conflict, endOfRow);
    tavrel3CompleteInsertion(parse, t, baseCursor, rowidReg, indexRegisters, 0, -1,
                             appendHint ? 1 : 0);
    if (counter != 0) tavrel3VdbeAddOp2(v, OP_AddImm, counter, 1);
    // ---- AFTER triggers: NEW is the row as written ----
    if (triggerMask & TRIGGER_AFTER) {
      tavrel3TriggerLoadRow(parse, t, newCursor, rowidReg, rowidReg + 1);
      if (tavrel3CodeRowTrigger(parse, triggers, TK_INSERT, nullptr, TRIGGER_AFTER, t,
                                newCursor, -1, conflict, endOfRow, &oldMask, &newMask) != 0) {
        goto done;
      }
    }
    // ---- end of the AFTER triggers ----
    tavrel3VdbeResolveLabel(v, endOfRow);
  }
rowDone:

  // Loop tail.
  if (useTempTable) {
    tavrel3VdbeAddOp2(v, OP_Next, tempCursor, loopTop);
    tavrel3VdbeJumpHere(v, tempRewind);
    tavrel3VdbeAddOp1(v, OP_Close, tempCursor);
  } else if (select != nullptr) {
    tavrel3VdbeAddOp2(v, OP_Goto, 0, loopTop);
  }
  tavrel3VdbeResolveLabel(v, endOfLoop);
  if (!isView && !isVirtual) tavrel3VdbeAddOp1(v, OP_Close, baseCursor);
  for (int i = 0; i < indexCount; i++) tavrel3VdbeAddOp1(v, OP_Close, baseCursor + 1 + i);
  if (newCursor >= 0) tavrel3VdbeAddOp1(v, OP_Close, newCursor);
  autoIncEnd(parse, database, t, m);
  if (counter != 0) dmlCountResult(parse, counter, "rows inserted");

done:
  tavrel3DbFree(c, indexRegisters);
  tavrel3DbFree(c, columnMap);
  dmlSrcListRelease(parse, tableList);
  tavrel3ExprListDelete(c, values);
  tavrel3SelectDelete(c, select);
  tavrel3IdListDelete(c, columns);
}
