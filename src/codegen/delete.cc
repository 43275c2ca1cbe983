// DELETE: an unconditional delete clears the table's B-trees in one step; any other delete
// first collects the rowids of the matching rows, then removes each row with its index
// entries once the scan has ended, so the scan never runs over rows it has already changed.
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
#include "parse/schema.h"
#include "vdbe/vdbe.h"
#include "vtab/vtab.h"

void tavrel3DeleteFrom(Parse* parse, SrcList* tableList, Expr* where) {
  Connection* c = parse->db;
  AuthContext context;
  context.parse = nullptr;
  Table* t = nullptr;
  Vdbe* v = nullptr;
  int database = 0;
  int authAnswer = TAVREL_OK;
  int counter = -1;  // -1: rows are not being counted into a register
  // ---- triggers (codegen/trigger.cc) ----
  Trigger* triggers = nullptr;
  int triggerMask = 0;      // TRIGGER_BEFORE | TRIGGER_AFTER of the triggers that fire
  int oldCursor = -1;       // OLD pseudo-table
  std::uint32_t oldMask = 0;
  std::uint32_t newMask = 0;
  // ---- end of the trigger state ----

  if (parse->errorCount > 0 || c->allocFailed) goto done;
  t = tavrel3SrcListLookup(parse, tableList);
  if (t == nullptr) goto done;
  triggers = tavrel3TriggersExist(parse, t, TK_DELETE, nullptr, &triggerMask);
  if ((t->flags & TF_Virtual) != 0 && tavrel3ViewGetColumnNames(parse, t) != 0) goto done;
  if (tavrel3IsReadOnly(parse, t, triggers != nullptr)) goto done;
  if (t->select != nullptr && tavrel3ViewGetColumnNames(parse, t) != 0) goto done;
  database = dmlTableDatabase(parse, t);
  authAnswer =
      tavrel3AuthCheck(parse, TAVREL_DELETE, t->name, nullptr, c->databases[database].name);
  if (authAnswer == TAVREL_DENY) goto done;

  tableList->items[0].cursor = parse->cursorCount++;
  for (Index* x = t->indexes; x != nullptr; x = x->next) parse->cursorCount++;

  v = tavrel3CodegenVdbe(parse);
  if (v == nullptr) goto done;
  if (parse->nested == 0) tavrel3VdbeCountChanges(v);
  // Trigger steps may change rows before a RAISE fails the statement: a statement journal.
  tavrel3BeginWriteOperation(parse, triggers != nullptr, database);
  // ---- INSTEAD OF DELETE on a view: the triggers run for each row the view yields ----
  if (t->select != nullptr) {
    int cursor = tableList->items[0].cursor;
    if (tavrel3MaterializeView(parse, tableList, where, cursor) != 0) goto done;
    if ((c->flags & TAVREL_CountRows) != 0 && parse->nested == 0 &&
        parse->triggerStack == nullptr) {
      counter = ++parse->registerCount;
      tavrel3VdbeAddOp2(v, OP_Integer, 0, counter);
    }
    oldCursor = tavrel3TriggerOpenPseudo(parse, t);
    int next = tavrel3VdbeMakeLabel(v);
    int end = tavrel3VdbeMakeLabel(v);
    int rowidReg = ++parse->registerCount;
    tavrel3VdbeAddOp2(v, OP_Rewind, cursor, end);
    int top = tavrel3VdbeCurrentAddr(v);
    tavrel3VdbeAddOp2(v, OP_Rowid, cursor, rowidReg);
    tavrel3TriggerLoadOld(parse, t, cursor, oldCursor, rowidReg);
    if (tavrel3CodeRowTrigger(parse, triggers, TK_DELETE, nullptr, TRIGGER_BEFORE, t, -1,
                              oldCursor, OE_Default, next, &oldMask, &newMask) != 0) {
      goto done;
    }
    if (counter > 0) tavrel3VdbeAddOp2(v, OP_AddImm, counter, 1);
    tavrel3VdbeResolveLabel(v, next);
    tavrel3VdbeAddOp2(v, OP_Next, cursor, top);
    tavrel3VdbeResolveLabel(v, end);
    tavrel3VdbeAddOp1(v, OP_Close, cursor);
    tavrel3VdbeAddOp1(v, OP_Close, oldCursor);
    if (counter > 0) dmlCountResult(parse, counter, "rows deleted");
    goto done;
  }
  // ---- end of INSTEAD OF DELETE ----

  if (where != nullptr && dmlResolveExpr(parse, tableList, where) != 0) goto done;

  if ((c->flags & TAVREL_CountRows) != 0 && parse->nested == 0 && parse->triggerStack == nullptr) {
    counter = ++parse->registerCount;
    tavrel3VdbeAddOp2(v, OP_Integer, 0, counter);
  }

  if (authAnswer == TAVREL_OK && where == nullptr && triggers == nullptr &&
      (t->flags & TF_Virtual) == 0) {
    // Truncation: P3 non-zero adds the rows removed to the change count (and, positive, to
    // the counter register).
    int rowsReg = counter > 0 ? counter : (parse->nested == 0 ? -1 : 0);
    tavrel3VdbeAddOp4(v, OP_Clear, t->rootPage, database, rowsReg,
                      parse->nested == 0 ? t->name : nullptr, 0);
    for (Index* x = t->indexes; x != nullptr; x = x->next) {
      tavrel3VdbeAddOp2(v, OP_Clear, x->rootPage, database);
    }
  } else {
    int rowSet = ++parse->registerCount;
    tavrel3VdbeAddOp2(v, OP_Null, 0, rowSet);
    int cursor = tableList->items[0].cursor;
    WhereInfo* loop = tavrel3WhereBegin(parse, tableList, where, nullptr, 0);
    if (loop == nullptr) goto done;
    int rowid = tavrel3GetTempReg(parse);
    tavrel3VdbeAddOp2(v, (t->flags & TF_Virtual) != 0 ? OP_VRowid : OP_Rowid, cursor, rowid);
    tavrel3VdbeAddOp2(v, OP_RowSetAdd, rowSet, rowid);
    tavrel3ReleaseTempReg(parse, rowid);
    if (counter > 0) tavrel3VdbeAddOp2(v, OP_AddImm, counter, 1);
    tavrel3WhereEnd(loop);

    int indexCount = tavrel3OpenTableAndIndices(parse, t, cursor, OP_OpenWrite);
    int next = tavrel3VdbeMakeLabel(v);
    int end = tavrel3VdbeMakeLabel(v);
    int rowidReg = ++parse->registerCount;
    if (triggers != nullptr) oldCursor = tavrel3TriggerOpenPseudo(parse, t);
    tavrel3VdbeResolveLabel(v, next);
    tavrel3VdbeAddOp3(v, OP_RowSetRead, rowSet, end, rowidReg);
    // ---- BEFORE triggers: OLD is the row about to go; a trigger may already have removed it
    if (triggers != nullptr) {
      tavrel3VdbeAddOp3(v, OP_NotExists, cursor, next, rowidReg);
      tavrel3TriggerLoadOld(parse, t, cursor, oldCursor, rowidReg);
    }
    if ((triggerMask & TRIGGER_BEFORE) &&
        tavrel3CodeRowTrigger(parse, triggers, TK_DELETE, nullptr, TRIGGER_BEFORE, t, -1,
                              oldCursor, OE_Default, next, &oldMask, &newMask) != 0) {
      goto done;
    }
    // ---- end of the BEFORE triggers ----
    if ((t->flags & TF_Virtual) != 0) {
      // The module deletes the row: one argument, its rowid. The scan is closed by now.
      tavrel3VtabMakeWritable(parse, t);
      tavrel3VdbeAddOp4(v, OP_VUpdate, 0, 1, rowidReg, reinterpret_cast<const char*>(t->vtab),
                        P4_VTAB);
    } else {
      tavrel3GenerateRowDelete(parse, t, cursor, rowidReg, parse->nested == 0);
    }
    // ---- AFTER triggers ----
    if ((triggerMask & TRIGGER_AFTER) &&
        tavrel3CodeRowTrigger(parse, triggers, TK_DELETE, nullptr, TRIGGER_AFTER, t, -1,
                              oldCursor, OE_Default, next, &oldMask, &newMask) != 0) {
      goto done;
    }
    // ---- end of the AFTER triggers ----
    tavrel3VdbeAddOp2(v, OP_Goto, 0, next);
    tavrel3VdbeResolveLabel(v, end);
    for (int i = 1; i <= indexCount; i++) tavrel3VdbeAddOp1(v, OP_Close, cursor + i);
    tavrel3VdbeAddOp1(v, OP_Close, cursor);
    if (oldCursor >= 0) tavrel3VdbeAddOp1(v, OP_Close, oldCursor);
  }
  if (counter > 0) dmlCountResult(parse, counter, "rows deleted");

done:
  tavrel3AuthContextPop(&context);
  dmlSrcListRelease(parse, tableList);
  tavrel3ExprDelete(c, where);
}
