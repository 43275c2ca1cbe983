// UPDATE: the rowids of the matching rows are collected first (or, when at most one row can
// match, the loop ends on it: one-pass); then each row is read, its new values computed from
// the old ones, checked under the conflict algorithms and written back with the index entries
// that change. A row that a REPLACE removed meanwhile is skipped.
#include <cstring>

#include "codegen/dml.h"
#include "codegen/dml_where.h"
#include "codegen/expr.h"
#include "codegen/trigger.h"
#include "parse/token_codes.h"
#include "main/connection.h"
#include "main/tavrel3.h"
#include "os/mem.h"
#include "parse/auth.h"
#include "parse/resolve.h"
#include "parse/schema.h"
#include "util/util.h"
#include "vdbe/vdbe.h"
#include "vtab/vtab.h"

// UPDATE of a virtual table: the new rows (old rowid, new rowid, every column) are computed
// by a scan into an ephemeral table first, so that the module is not changed while it is
// being scanned; then each is handed to the module's xUpdate.
static void updateVirtualTable(Parse* parse, SrcList* tableList, Table* t, ExprList* changes,
                               Expr* rowidExpr, const int* columnMap, Expr* where) {
  Connection* c = parse->db;
  Vdbe* v = tavrel3CodegenVdbe(parse);
  int cursor = tableList->items[0].cursor;
  int width = t->columnCount + 2;
  int ephem = parse->cursorCount++;
  int base = parse->registerCount + 1;
  parse->registerCount += width;
  tavrel3VdbeAddOp2(v, OP_OpenEphemeral, ephem, width);
  WhereInfo* loop = tavrel3WhereBegin(parse, tableList, where, nullptr, 0);
  if (loop == nullptr) return;
  tavrel3VdbeAddOp2(v, OP_VRowid, cursor, base);
  if (rowidExpr != nullptr) {
    tavrel3ExprCode(parse, rowidExpr, base + 1);
  } else {
    tavrel3VdbeAddOp2(v, OP_SCopy, base, base + 1);
  }
  for (int i = 0; i < t->columnCount; i++) {
    if (columnMap[i] >= 0) {
      tavrel3ExprCode(parse, changes->items[columnMap[i]].expr, base + 2 + i);
    } else {
      tavrel3VdbeAddOp3(v, OP_VColumn, cursor, i, base + 2 + i);
    }
  }
  tavrel3CodeAppendRow(parse, ephem, base, width);
  tavrel3WhereEnd(loop);

  int counter = 0;
  if ((c->flags & TAVREL_CountRows) != 0 && parse->nested == 0 && parse->triggerStack == nullptr) {
    counter = ++parse->registerCount;
    tavrel3VdbeAddOp2(v, OP_Integer, 0, counter);
  }
  int rewind = tavrel3VdbeAddOp2(v, OP_Rewind, ephem, 0);
  int top = tavrel3VdbeCurrentAddr(v);
  for (int i = 0; i < width; i++) tavrel3VdbeAddOp3(v, OP_Column, ephem, i, base + i);
  tavrel3VtabMakeWritable(parse, t);
  tavrel3VdbeAddOp4(v, OP_VUpdate, 0, width, base, reinterpret_cast<const char*>(t->vtab),
                    P4_VTAB);
  if (counter != 0) tavrel3VdbeAddOp2(v, OP_AddImm, counter, 1);
  tavrel3VdbeAddOp2(v, OP_Next, ephem, top);
  tavrel3VdbeJumpHere(v, rewind);
  tavrel3VdbeAddOp1(v, OP_Close, ephem);
  if (counter != 0) dmlCountResult(parse, counter, "rows updated");
}

void tavrel3Update(Parse* parse, SrcList* tableList, ExprList* changes, Expr* where,
                   int conflict) {
  Connection* c = parse->db;
  Table* t = nullptr;
  Vdbe* v = nullptr;
  int database = 0;
  int* columnMap = nullptr;      // columnMap[i]: SET item of column i, or -1 (unchanged)
  int* indexRegisters = nullptr;
  Expr* rowidExpr = nullptr;     // not owned: the SET expression of the rowid
  bool rowidChanges = false;
  int indexCount = 0;
  int cursor = 0;
  int counter = 0;
  int oldRowid = 0;
  int newRowid = 0;
  bool openAll = false;
  // ---- triggers (codegen/trigger.cc) ----
  Trigger* triggers = nullptr;
  int triggerMask = 0;      // TRIGGER_BEFORE | TRIGGER_AFTER of the triggers that fire
  int oldCursor = -1;       // OLD and NEW pseudo-tables
  int newCursor = -1;
  std::uint32_t oldMask = 0;
  std::uint32_t newMask = 0;
  Expr* viewWhere = nullptr;  // INSTEAD OF UPDATE on a view: the WHERE before resolution
  // ---- end of the trigger state ----

  if (parse->errorCount > 0 || c->allocFailed) goto done;
  t = tavrel3SrcListLookup(parse, tableList);
  if (t == nullptr) goto done;
  triggers = tavrel3TriggersExist(parse, t, TK_UPDATE, changes, &triggerMask);
  if ((t->flags & TF_Virtual) != 0 && tavrel3ViewGetColumnNames(parse, t) != 0) goto done;
  if (tavrel3IsReadOnly(parse, t, triggers != nullptr)) goto done;
  if (t->select != nullptr) {
    if (tavrel3ViewGetColumnNames(parse, t) != 0) goto done;
    viewWhere = tavrel3ExprDup(c, where, 0);  // the view's rows are selected unresolved
    if (where != nullptr && viewWhere == nullptr) goto done;
  }
  database = dmlTableDatabase(parse, t);

  columnMap = static_cast<int*>(
      tavrel3DbMallocRaw(c, static_cast<int>(sizeof(int)) * (t->columnCount + 1)));
  if (columnMap == nullptr) goto done;
  for (int i = 0; i < t->columnCount; i++) columnMap[i] = -1;

  cursor = tableList->items[0].cursor = parse->cursorCount++;
  for (Index* x = t->indexes; x != nullptr; x = x->next) {
    parse->cursorCount++;
    indexCount++;
  }

  for (int k = 0; k < changes->count; k++) {
    if (dmlResolveExpr(parse, tableList, changes->items[k].expr) != 0) goto done;
    const char* name = changes->items[k].name;
    int j = 0;
    for (; j < t->columnCount; j++) {
      if (tavrel3StrICmp(t->columns[j].name, name) == 0) break;
    }
    bool isRowid = false;
    if (j == t->columnCount) {
      if (!tavrel3IsRowid(name)) {
        tavrel3ErrorMsg(parse, "no such column: %s", name);
        goto done;
      }
      isRowid = true;
    } else if (j == t->primaryKey) {
      isRowid = true;
    }
    const char* authColumn = isRowid ? (t->primaryKey >= 0 ? t->columns[t->primaryKey].name
                                                           : "ROWID")
                                     : t->columns[j].name;
    int answer = tavrel3AuthCheck(parse, TAVREL_UPDATE, t->name, authColumn,
                                  c->databases[database].name);
    if (answer == TAVREL_DENY) goto done;
    if (answer == TAVREL_IGNORE) continue;
    if (isRowid) {
      rowidChanges = true;
      rowidExpr = changes->items[k].expr;
    } else {
      columnMap[j] = k;
    }
  }

  indexRegisters = static_cast<int*>(
      tavrel3DbMallocZero(c, static_cast<int>(sizeof(int)) * (indexCount + 1)));
  if (indexRegisters == nullptr) goto done;
  {
    int i = 0;
    for (Index* x = t->indexes; x != nullptr; x = x->next, i++) {
      bool touched = rowidChanges;
      for (int j = 0; !touched && j < x->columnCount; j++) {
        touched = columnMap[x->columns[j]] >= 0;
      }
      if (touched) indexRegisters[i] = ++parse->registerCount;
    }
  }

  // Registers: old rowid, new rowid (the same one unless it changes), then the columns.
  oldRowid = ++parse->registerCount;
  newRowid = rowidChanges ? ++parse->registerCount : oldRowid;
  parse->registerCount += t->columnCount;

  v = tavrel3CodegenVdbe(parse);
  if (v == nullptr) goto done;
  if (parse->nested == 0) tavrel3VdbeCountChanges(v);
  tavrel3BeginWriteOperation(parse, 1, database);

  if (where != nullptr && dmlResolveExpr(parse, tableList, where) != 0) goto done;

  if ((t->flags & TF_Virtual) != 0) {
    updateVirtualTable(parse, tableList, t, changes, rowidExpr, columnMap, where);
    goto done;
  }

  // ---- INSTEAD OF UPDATE on a view: the triggers run for each row the view yields ----
  if (t->select != nullptr) {
    if (tavrel3MaterializeView(parse, tableList, viewWhere, cursor) != 0) goto done;
    if ((c->flags & TAVREL_CountRows) != 0 && parse->nested == 0 &&
        parse->triggerStack == nullptr) {
      counter = ++parse->registerCount;
      tavrel3VdbeAddOp2(v, OP_Integer, 0, counter);
    }
    oldCursor = tavrel3TriggerOpenPseudo(parse, t);
    newCursor = tavrel3TriggerOpenPseudo(parse, t);
    int next = tavrel3VdbeMakeLabel(v);
    int end = tavrel3VdbeMakeLabel(v);
    tavrel3VdbeAddOp2(v, OP_Rewind, cursor, end);
    int top = tavrel3VdbeCurrentAddr(v);
    tavrel3VdbeAddOp2(v, OP_Rowid, cursor, oldRowid);
    tavrel3TriggerLoadOld(parse, t, cursor, oldCursor, oldRowid);
    if (rowidChanges) {
      tavrel3ExprCode(parse, rowidExpr, newRowid);
      tavrel3VdbeAddOp1(v, OP_MustBeInt, newRowid);
    }
    for (int i = 0; i < t->columnCount; i++) {
      int reg = newRowid + 1 + i;
      if (columnMap[i] < 0) {
        int r = tavrel3ExprCodeGetColumn(parse, t, i, cursor, reg, 0);
        if (r != reg) tavrel3VdbeAddOp2(v, OP_Copy, r, reg);  // already read there
      } else {
        tavrel3ExprCode(parse, changes->items[columnMap[i]].expr, reg);
      }
    }
    tavrel3TriggerLoadRow(parse, t, newCursor, newRowid, newRowid + 1);
    if (tavrel3CodeRowTrigger(parse, triggers, TK_UPDATE, changes, TRIGGER_BEFORE, t, newCursor,
                              oldCursor, conflict, next, &oldMask, &newMask) != 0) {
      goto done;
    }
    if (counter != 0) tavrel3VdbeAddOp2(v, OP_AddImm, counter, 1);
    tavrel3VdbeResolveLabel(v, next);
    tavrel3VdbeAddOp2(v, OP_Next, cursor, top);
    tavrel3VdbeResolveLabel(v, end);
    tavrel3VdbeAddOp1(v, OP_Close, cursor);
    tavrel3VdbeAddOp1(v, OP_Close, oldCursor);
    tavrel3VdbeAddOp1(v, OP_Close, newCursor);
    if (counter != 0) dmlCountResult(parse, counter, "rows updated");
    goto done;
  }
  // ---- end of INSTEAD OF UPDATE ----
  {
    int rowSet = ++parse->registerCount;
    tavrel3VdbeAddOp2(v, OP_Null, 0, rowSet);
    tavrel3VdbeAddOp2(v, OP_Null, 0, oldRowid);
    WhereInfo* loop = tavrel3WhereBegin(parse, tableList, where, nullptr, WHERE_ONEPASS_DESIRED);
    if (loop == nullptr) goto done;
    // One-pass: at most one row matches and the loop has ended before it is changed, so no
    // change can move a row the scan has still to visit; the table cursor stays open for
    // writing.
    bool onePass = loop->onePass != 0;
    tavrel3VdbeAddOp2(v, OP_Rowid, cursor, oldRowid);
    if (!onePass) tavrel3VdbeAddOp2(v, OP_RowSetAdd, rowSet, oldRowid);
    tavrel3WhereEnd(loop);

    if ((c->flags & TAVREL_CountRows) != 0 && parse->nested == 0 &&
        parse->triggerStack == nullptr) {
      counter = ++parse->registerCount;
      tavrel3VdbeAddOp2(v, OP_Integer, 0, counter);
    }

    // Every index is opened when a REPLACE may delete other rows: their entries go too.
    openAll = conflict == OE_Replace;
    for (Index* x = t->indexes; x != nullptr && !openAll; x = x->next) {
      openAll = x->conflict == OE_Replace;
    }
    if (rowidChanges && (conflict == OE_Replace || t->keyConflict == OE_Replace)) openAll = true;
    if (!onePass) tavrel3OpenTable(parse, cursor, database, t, OP_OpenWrite);
    {
      int i = 0;
      for (Index* x = t->indexes; x != nullptr; x = x->next, i++) {
        if (openAll || indexRegisters[i] != 0) {
          KeyInfo* key = tavrel3IndexKeyinfo(parse, x);
          tavrel3VdbeAddOp4(v, OP_OpenWrite, cursor + 1 + i, x->rootPage, database,
                            reinterpret_cast<const char*>(key), P4_KEYINFO_HANDOFF);
        }
      }
    }

    if (triggers != nullptr) {
      oldCursor = tavrel3TriggerOpenPseudo(parse, t);
      newCursor = tavrel3TriggerOpenPseudo(parse, t);
    }
    int next = tavrel3VdbeMakeLabel(v);
    int end = tavrel3VdbeMakeLabel(v);
    if (onePass) {
      tavrel3VdbeAddOp2(v, OP_IsNull, oldRowid, end);  // no row matched
    } else {
      tavrel3VdbeResolveLabel(v, next);
      tavrel3VdbeAddOp3(v, OP_RowSetRead, rowSet, end, oldRowid);
    }
    tavrel3VdbeAddOp3(v, OP_NotExists, cursor, next, oldRowid);
    if (triggers != nullptr) tavrel3TriggerLoadOld(parse, t, cursor, oldCursor, oldRowid);
    if (rowidChanges) {
      tavrel3ExprCode(parse, rowidExpr, newRowid);
      tavrel3VdbeAddOp1(v, OP_MustBeInt, newRowid);
    }
    for (int i = 0; i < t->columnCount; i++) {
      int reg = newRowid + 1 + i;
      if (i == t->primaryKey) {
        tavrel3VdbeAddOp2(v, OP_Null, 0, reg);
      } else if (columnMap[i] < 0) {
        dmlCodeGetColumn(parse, t, i, cursor, reg);
      } else {
        tavrel3ExprCode(parse, changes->items[columnMap[i]].expr, reg);
      }
    }
    // ---- BEFORE triggers: OLD is the stored row, NEW the row about to be written ----
    if (triggers != nullptr) {
      tavrel3TriggerLoadRow(parse, t, newCursor, newRowid, newRowid + 1);
    }
    if (triggerMask & TRIGGER_BEFORE) {
      if (tavrel3CodeRowTrigger(parse, triggers, TK_UPDATE, changes, TRIGGER_BEFORE, t,
                                newCursor, oldCursor, conflict, next, &oldMask, &newMask) != 0) {
        goto done;
      }
      // The triggers may have moved the cursor or removed the row.
      tavrel3VdbeAddOp3(v, OP_NotExists, cursor, next, oldRowid);
    }
    // ---- end of the BEFORE triggers ----
    tavrel3GenerateConstraintChecks(parse, t, cursor, newRowid, indexRegisters, rowidChanges, 1,
                                    conflict, next);
    // A REPLACE may have removed the old row; its old entries go only if it is still there.
    int gone = tavrel3VdbeAddOp3(v, OP_NotExists, cursor, 0, oldRowid);
    tavrel3GenerateRowIndexDelete(parse, t, cursor, indexRegisters);
    if (rowidChanges) tavrel3VdbeAddOp2(v, OP_Delete, cursor, 0);
    tavrel3VdbeJumpHere(v, gone);
    tavrel3CompleteInsertion(parse, t, cursor, newRowid, indexRegisters, 1, -1, 0);
    if (counter != 0) tavrel3VdbeAddOp2(v, OP_AddImm, counter, 1);
    // ---- AFTER triggers ----
    if (triggerMask & TRIGGER_AFTER) {
      if (tavrel3CodeRowTrigger(parse, triggers, TK_UPDATE, changes, TRIGGER_AFTER, t,
                                newCursor, oldCursor, conflict, next, &oldMask, &newMask) != 0) {
        goto done;
      }
    }
    // ---- end of the AFTER triggers ----
    if (onePass) {
      tavrel3VdbeResolveLabel(v, next);  // skipping the one row ends the statement
    } else {
      tavrel3VdbeAddOp2(v, OP_Goto, 0, next);
    }
    tavrel3VdbeResolveLabel(v, end);
    int i = 0;
    for (Index* x = t->indexes; x != nullptr; x = x->next, i++) {
      if (openAll || indexRegisters[i] != 0) tavrel3VdbeAddOp1(v, OP_Close, cursor + 1 + i);
    }
    tavrel3VdbeAddOp1(v, OP_Close, cursor);
    if (oldCursor >= 0) tavrel3VdbeAddOp1(v, OP_Close, oldCursor);
    if (newCursor >= 0) tavrel3VdbeAddOp1(v, OP_Close, newCursor);
    if (counter != 0) dmlCountResult(parse, counter, "rows updated");
  }

done:
  tavrel3ExprDelete(c, viewWhere);
  tavrel3DbFree(c, columnMap);
  tavrel3DbFree(c, indexRegisters);
  dmlSrcListRelease(parse, tableList);
  tavrel3ExprListDelete(c, changes);
  tavrel3ExprDelete(c, where);
}
