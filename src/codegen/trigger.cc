// Row triggers. CREATE TRIGGER stores the definition in the master table of its database and
// lets ParseSchema build the in-memory trigger; while the schema loads (initBusy) the same code
// links the trigger into its schema's trigger hash and its table's list instead. Firing copies
// the steps into the firing statement's program, inside ContextPush/ContextPop, with OLD and
// NEW as single-row pseudo-tables the firing statement fills. The in-memory schema is never
// changed at compile time in statement mode.
#include "codegen/trigger.h"

#include <cassert>
#include <cstring>

#include "codegen/dml.h"
#include "codegen/expr.h"
#include "codegen/select.h"
#include "main/connection.h"
#include "main/tavrel3.h"
#include "os/mem.h"
#include "parse/auth.h"
#include "parse/resolve.h"
#include "parse/schema.h"
#include "parse/token_codes.h"
#include "util/hash.h"
#include "util/printf.h"
#include "util/util.h"
#include "vdbe/vdbe.h"

// ---- Steps ------------------------------------------------------------------------------

void tavrel3DeleteTriggerStep(Connection* c, TriggerStep* step) {
  // The successor is read before the step is freed, and a null list does nothing. The target text
  // is freed only when the token owns it; otherwise it points into text that belongs to someone
  // else.
  while (step != nullptr) {
    TriggerStep* next = step->next;
    if (step->target.owned) tavrel3DbFree(c, const_cast<unsigned char*>(step->target.text));
    tavrel3SelectDelete(c, step->select);
    tavrel3ExprDelete(c, step->where);
    tavrel3ExprListDelete(c, step->expressions);
    tavrel3IdListDelete(c, step->columns);
    tavrel3DbFree(c, step);
    step = next;
  }
}

// Replaces the trees of step by compact, self-contained copies and the target by an owned copy
// of its name: a step lives as long as its trigger, long after the text it came from.
static TriggerStep* tavrelPersistTriggerStep(Connection* c, TriggerStep* step) {
  // A step without a target, as tavrel3TriggerSelectStep builds it, has null text and skips the
  // copy, as does a token that already owns its text.
  if (step->target.text != nullptr && !step->target.owned) {
    Token copy;
    std::memset(&copy, 0, sizeof(copy));  // not owned: the copy frees nothing first
    tavrel3TokenCopy(c, &copy, &step->target);
    step->target = copy;
  }
  // From here each tree is duplicated, its original freed, and the copy stored even when the
  // duplication failed. That keeps the step consistent at each point, so the single allocFailed
  // test at the end can free whatever it then holds with tavrel3DeleteTriggerStep.
  if (step->select != nullptr) {
    Select* s = tavrel3SelectDup(c, step->select, EXPRDUP_REDUCE);
    tavrel3SelectDelete(c, step->select);
    step->select = s;
  }
  if (step->where != nullptr) {
    Expr* e = tavrel3ExprDup(c, step->where, EXPRDUP_REDUCE);
    tavrel3ExprDelete(c, step->where);
    step->where = e;
  }
  if (step->expressions != nullptr) {
    ExprList* list = tavrel3ExprListDup(c, step->expressions, EXPRDUP_REDUCE);
    tavrel3ExprListDelete(c, step->expressions);
    step->expressions = list;
  }
  if (step->columns != nullptr) {
    IdList* list = tavrel3IdListDup(c, step->columns);
    tavrel3IdListDelete(c, step->columns);
    step->columns = list;
  }
  if (c->allocFailed) {
    tavrel3DeleteTriggerStep(c, step);
    return nullptr;
  }
  return step;
}

// Builds a zeroed step, so trees the caller does not set stay null. The target receives the token
// structure, not its text; tavrelPersistTriggerStep must run before that text goes away.
static TriggerStep* newStep(Connection* c, int op, const Token* table) {
  auto* step = static_cast<TriggerStep*>(tavrel3DbMallocZero(c, sizeof(TriggerStep)));
  if (step == nullptr) return nullptr;
  step->op = static_cast<std::uint8_t>(op);
  step->conflict = OE_Default;
  if (table != nullptr) step->target = *table;
  return step;
}

// Takes over columns, values and select whatever the outcome: they are freed here when no step can
// be made, and otherwise replaced by copies in tavrelPersistTriggerStep. The caller must not touch
// them afterwards. The other step builders follow the same rule. A null result means that memory
// ran out.
TriggerStep* tavrel3TriggerInsertStep(Connection* c, const Token* table, IdList* columns,
                                      ExprList* values, Select* select, int conflict) {
  TriggerStep* step = newStep(c, TK_INSERT, table);
  if (step == nullptr) {
    tavrel3IdListDelete(c, columns);
    tavrel3ExprListDelete(c, values);
    tavrel3SelectDelete(c, select);
    return nullptr;
  }
  step->columns = columns;
  step->expressions = values;
  step->select = select;
  step->conflict = static_cast<std::uint8_t>(conflict);
  return tavrelPersistTriggerStep(c, step);
}

TriggerStep* tavrel3TriggerUpdateStep(Connection* c, const Token* table, ExprList* changes,
                                      Expr* where, int conflict) {
  TriggerStep* step = newStep(c, TK_UPDATE, table);
  if (step == nullptr) {
    tavrel3ExprListDelete(c, changes);
    tavrel3ExprDelete(c, where);
    return nullptr;
  }
  step->expressions = changes;
  step->where = where;
  step->conflict = static_cast<std::uint8_t>(conflict);
  return tavrelPersistTriggerStep(c, step);
}

TriggerStep* tavrel3TriggerDeleteStep(Connection* c, const Token* table, Expr* where) {
  TriggerStep* step = newStep(c, TK_DELETE, table);
  if (step == nullptr) {
    tavrel3ExprDelete(c, where);
    return nullptr;
  }
  step->where = where;
  return tavrelPersistTriggerStep(c, step);
}

// This step has no target table, so the token stays zeroed and the op alone tells
// codeTriggerProgram to run the select and drop its rows.
TriggerStep* tavrel3TriggerSelectStep(Connection* c, Select* select) {
  TriggerStep* step = newStep(c, TK_SELECT, nullptr);
  if (step == nullptr) {
    tavrel3SelectDelete(c, select);
    return nullptr;
  }
  step->select = select;
  return tavrelPersistTriggerStep(c, step);
}

// Appends without walking the list, because the head's last field points at the tail. With A as
// list, appending B and then C gives A.next = B, B.next = C and A.last = C; B.last is left at B,
// so last is meaningful on the head only. A null step leaves the list as it was, which lets a
// failed allocation pass through.
TriggerStep* tavrel3TriggerStepAppend(TriggerStep* list, TriggerStep* step) {
  if (step == nullptr) return list;
  step->last = step;
  if (list == nullptr) return step;
  list->last->next = step;
  list->last = step;
  return list;
}

// ---- CREATE TRIGGER ---------------------------------------------------------------------

void tavrel3BeginTrigger(Parse* parse, const Token* name1, const Token* name2, int time,
                         int event, IdList* columns, SrcList* tableName, Expr* when, int isTemp,
                         int ifNotExists) {
  // First half of CREATE TRIGGER: checks the names, the table and the permissions, then leaves a
  // trigger without steps in parse->newTrigger for tavrel3FinishTrigger. Success and failure both
  // run through cleanup, so tableName, columns and when are consumed either way. When a check
  // fails, newTrigger is not set, and that is how the second half learns of it.
  Connection* c = parse->db;
  char* name = nullptr;
  Trigger* trigger = nullptr;
  Table* t = nullptr;
  const Token* unqualified = nullptr;
  int database = 0;
  int tableDb = 0;
  SchemaFixer fixer;

  if (parse->errorCount > 0 || c->allocFailed || tableName == nullptr) goto cleanup;
  if (isTemp) {
    if (name2 != nullptr && name2->text != nullptr && name2->length > 0) {
      tavrel3ErrorMsg(parse, "temporary trigger may not have qualified name");
      goto cleanup;
    }
    // Slot 1 is the temporary database and slot 0 is main; attached databases start at slot 2.
    database = 1;
    unqualified = name1;
  } else {
    database = tavrel3TwoPartName(parse, name1, name2, &unqualified);
    if (database < 0) goto cleanup;
  }
  // An unqualified trigger on a temporary table belongs to the temporary database.
  if (!c->initBusy && (name2 == nullptr || name2->length == 0) &&
      tableName->items[0].database == nullptr &&
      c->databases[1].schema != nullptr &&
      tavrel3FindTable(c, tableName->items[0].name, c->databases[1].name) != nullptr) {
    database = 1;
  }
  if (!c->allocFailed && tavrel3FixInit(&fixer, parse, database, "trigger", unqualified) &&
      tavrel3FixSrcList(&fixer, tableName)) {
    goto cleanup;
  }
  // The lookup comes after the fixer has seen the FROM list, so the name is resolved in the form
  // the fixer left it in.
  t = tavrel3SrcListLookup(parse, tableName);
  if (t == nullptr) goto cleanup;
  if (t->flags & TF_Virtual) {
    tavrel3ErrorMsg(parse, "cannot create triggers on virtual tables");
    goto cleanup;
  }
  // The table's database can differ from the trigger's: a temporary trigger on a table in main has
  // database 1 and tableDb 0. Both are needed below, the first for the name check and the
  // trigger's schema, the second for authorization.
  tableDb = tavrel3SchemaToIndex(c, t->schema);
  if (tableDb < 0) goto cleanup;

  name = tavrel3NameFromToken(c, unqualified);
  if (name == nullptr || tavrel3CheckObjectName(parse, name) != TAVREL_OK) goto cleanup;
  // Names need to be unique within one database only, so just the hash of the trigger's own schema
  // is searched.
  if (c->databases[database].schema != nullptr &&
      tavrel3HashFind(&c->databases[database].schema->triggers, name,
                      tavrel3Strlen30(name)) != nullptr) {
    if (!ifNotExists) {
      tavrel3ErrorMsg(parse, "trigger %T already exists", unqualified);
    } else {
      // Nothing to do as the schema is now known; the cookie check compiles the statement
      // again once another connection has dropped the trigger.
      tavrel3CodeVerifySchema(parse, database);
    }
    goto cleanup;
  }
  if (tavrel3StrNICmp(t->name, "tavrel_", 7) == 0) {
    tavrel3ErrorMsg(parse, "cannot create trigger on system table");
    goto cleanup;
  }
  // Views take INSTEAD OF triggers and nothing else, while tables take BEFORE and AFTER but not
  // INSTEAD OF. This test and the next enforce the two halves; storing INSTEAD OF as BEFORE
  // further down depends on them.
  if (t->select != nullptr && time != TK_INSTEAD) {
    tavrel3ErrorMsg(parse, "cannot create %s trigger on view: %S",
                    time == TK_BEFORE ? "BEFORE" : "AFTER", tableName, 0);
    goto cleanup;
  }
  if (t->select == nullptr && time == TK_INSTEAD) {
    tavrel3ErrorMsg(parse, "cannot create INSTEAD OF trigger on table: %S", tableName, 0);
    goto cleanup;
  }
  {
    const char* tableDbName = c->databases[tableDb].name;
    const char* triggerDbName = isTemp ? c->databases[1].name : tableDbName;
    int code = (isTemp || tableDb == 1) ? TAVREL_CREATE_TEMP_TRIGGER : TAVREL_CREATE_TRIGGER;
    // Two permissions are needed: one to create the trigger on this table, and one to insert into
    // the master table, since that is where a definition gets stored.
    if (tavrel3AuthCheck(parse, code, name, t->name, triggerDbName) != TAVREL_OK) goto cleanup;
    if (tavrel3AuthCheck(parse, TAVREL_INSERT, schemaMasterName(tableDb), nullptr,
                         tableDbName) != TAVREL_OK) {
      goto cleanup;
    }
  }

  trigger = static_cast<Trigger*>(tavrel3DbMallocZero(c, sizeof(Trigger)));
  if (trigger == nullptr) goto cleanup;
  trigger->name = name;
  // The trigger owns the name now; clearing the local keeps cleanup from freeing it a second time.
  name = nullptr;
  trigger->table = tavrel3DbStrDup(c, t->name);
  trigger->schema = c->databases[database].schema;
  // The two schema pointers are equal when the trigger lives with its table. tavrel3FinishTrigger
  // compares them to decide whether the trigger joins the table's list, and tavrel3TriggerList
  // uses tableSchema to find temporary triggers of tables elsewhere.
  trigger->tableSchema = t->schema;
  trigger->op = static_cast<std::uint8_t>(event);
  // INSTEAD OF is stored as TRIGGER_BEFORE. The two cannot be confused, because a view was refused
  // BEFORE above and a table was refused INSTEAD OF.
  trigger->time = time == TK_AFTER ? TRIGGER_AFTER : TRIGGER_BEFORE;
  // The WHEN tree and the column list are copied because the trigger may outlive the statement;
  // cleanup frees the originals. A failed copy shows up in allocFailed, tested once after the last
  // of them.
  trigger->when = tavrel3ExprDup(c, when, EXPRDUP_REDUCE);
  trigger->columns = tavrel3IdListDup(c, columns);
  tavrel3TokenCopy(c, &trigger->nameToken, unqualified);
  if (c->allocFailed) {
    tavrel3DeleteTrigger(c, trigger);
    goto cleanup;
  }
  assert(parse->newTrigger == nullptr);
  parse->newTrigger = trigger;

cleanup:
  tavrel3DbFree(c, name);
  dmlSrcListRelease(parse, tableName);
  tavrel3IdListDelete(c, columns);
  tavrel3ExprDelete(c, when);
}

void tavrel3FinishTrigger(Parse* parse, TriggerStep* steps, const Token* text) {
  Connection* c = parse->db;
  // Second half of CREATE TRIGGER. Taking the trigger out of the parse context makes this function
  // its sole holder, so cleanup can delete it on each path that has not handed it to the schema.
  // It is null when tavrel3BeginTrigger gave up.
  Trigger* trigger = parse->newTrigger;
  parse->newTrigger = nullptr;
  SchemaFixer fixer;
  int database = 0;
  if (parse->errorCount > 0 || trigger == nullptr || c->allocFailed) {
    // The steps are not attached to a trigger yet, so they have to be freed on their own here.
    tavrel3DeleteTriggerStep(c, steps);
    goto cleanup;
  }
  // From here the steps belong to the trigger, and the later exits free the trigger alone. The
  // back pointer set in the loop is what targetSrcList follows to find the schema whose database a
  // step is pinned to.
  trigger->steps = steps;
  for (TriggerStep* s = steps; s != nullptr; s = s->next) s->trigger = trigger;
  database = tavrel3SchemaToIndex(c, trigger->schema);
  if (database < 0) goto cleanup;
  // A zero result from tavrel3FixInit means there is nothing to fix for this database. The step's
  // target token is not among the trees passed on; targetSrcList qualifies it each time the step
  // is coded.
  if (tavrel3FixInit(&fixer, parse, database, "trigger", &trigger->nameToken)) {
    for (TriggerStep* s = steps; s != nullptr; s = s->next) {
      if (tavrel3FixSelect(&fixer, s->select) || tavrel3FixExpr(&fixer, s->where) ||
          tavrel3FixExprList(&fixer, s->expressions)) {
        goto cleanup;
      }
    }
  }

  if (!c->initBusy) {
    // Statement mode: store the definition; ParseSchema builds the in-memory trigger when the
    // program runs, so a statement that fails leaves the schema as it was.
    Vdbe* v = tavrel3GetVdbe(parse);
    // In this mode the trigger object served for checking and for its names only. It is freed at
    // cleanup, and the one that will fire is built from the stored row.
    if (v == nullptr) goto cleanup;
    tavrel3BeginWriteOperation(parse, 0, database);
    // The words CREATE TRIGGER are put in front by the INSERT below, so text has to begin after
    // them. A temporary trigger is therefore stored without the word TEMP; the master table it
    // sits in tells where it belongs.
    char* sql = tavrel3MPrintf(c, "%T", text);
    if (sql == nullptr) goto cleanup;
    tavrel3NestedParse(parse,
                       "INSERT INTO %Q.%s VALUES('trigger',%Q,%Q,0,'CREATE TRIGGER %q')",
                       c->databases[database].name, schemaMasterName(database), trigger->name,
                       trigger->table, sql);
    tavrel3DbFree(c, sql);
    tavrel3ChangeCookie(parse, database);
    char* where = tavrel3MPrintf(c, "type='trigger' AND name='%q'", trigger->name);
    // ParseSchema must follow the INSERT, because it reads back the row that the where text
    // selects. P4_DYNAMIC passes that text to the program, which is why it is not freed here,
    // unlike sql.
    if (where != nullptr) tavrel3VdbeAddOp4(v, OP_ParseSchema, database, 0, 0, where, P4_DYNAMIC);
    goto cleanup;
  }

  // Loading the schema: the trigger joins its schema's hash and, when it lives with its
  // table, the head of the table's list.
  {
    Schema* s = trigger->schema;
    void* old = tavrel3HashInsert(&s->triggers, trigger->name, tavrel3Strlen30(trigger->name),
                                  trigger);
    // The insert returns the entry it displaced, or the new pointer itself when it could not
    // allocate. Getting trigger back thus means it is not in the hash and still has to be freed
    // here.
    if (old == trigger) {
      c->allocFailed = 1;
      goto cleanup;
    }
    if (old != nullptr) {
      // A second definition of the same name in one schema: the file is damaged. The hash
      // now holds the new one; the old one is unlinked from its table and freed.
      tavrel3HashInsert(&s->triggers, trigger->name, tavrel3Strlen30(trigger->name), old);
      tavrel3ErrorMsg(parse, "trigger %s already exists", trigger->name);
      goto cleanup;
    }
    // A trigger whose table is in another schema is left out of the table's list. For temporary
    // triggers tavrel3TriggerList makes up for that by scanning the temporary schema, and it
    // reuses their next field to do so.
    if (trigger->schema == trigger->tableSchema) {
      auto* t = static_cast<Table*>(tavrel3HashFind(&trigger->tableSchema->tables,
                                                    trigger->table,
                                                    tavrel3Strlen30(trigger->table)));
      if (t != nullptr) {
        trigger->next = t->triggers;
        t->triggers = trigger;
      }
    }
    // The schema holds the trigger now, so cleanup must have nothing left to delete.
    trigger = nullptr;
  }

cleanup:
  tavrel3DeleteTrigger(c, trigger);
}

// ---- DROP TRIGGER -----------------------------------------------------------------------

void tavrel3DropTrigger(Parse* parse, SrcList* name, int ifExists) {
  Connection* c = parse->db;
  Trigger* trigger = nullptr;
  // Consumes name on each path. The search stops at the first database that has the trigger, so an
  // unqualified name finds a temporary trigger before one of the same name in main.
  if (c->allocFailed || name == nullptr) goto done;
  if (tavrel3ReadSchema(parse) != TAVREL_OK) goto done;
  {
    const char* dbName = name->items[0].database;
    const char* triggerName = name->items[0].name;
    int length = tavrel3Strlen30(triggerName);
    for (int k = 0; k < c->databaseCount && trigger == nullptr; k++) {
      // For k = 0, 1, 2, 3 this yields the slots 1, 0, 2, 3.
      int j = k < 2 ? (k ^ 1) : k;  // temp first, then main, then the attached ones
      AttachedDb* slot = &c->databases[j];
      if (slot->schema == nullptr || slot->name == nullptr) continue;
      if (dbName != nullptr && tavrel3StrICmp(slot->name, dbName) != 0) continue;
      trigger = static_cast<Trigger*>(tavrel3HashFind(&slot->schema->triggers, triggerName,
                                                      length));
    }
  }
  if (trigger == nullptr) {
    // Another connection may have created it: with a stale schema the lookup is made again
    // after a reload, and without an error the program checks the cookies to the same end.
    if (!ifExists) {
      tavrel3ErrorMsg(parse, "no such trigger: %S", name, 0);
      parse->schemaRetry = 1;
    } else {
      tavrel3CodeVerifyNamedDb(parse, name->items[0].database);
    }
    goto done;
  }
  tavrel3DropTriggerPtr(parse, trigger);
done:
  tavrel3SrcListDelete(c, name);
}

void tavrel3DropTriggerPtr(Parse* parse, Trigger* trigger) {
  Connection* c = parse->db;
  int database = tavrel3SchemaToIndex(c, trigger->schema);
  if (database < 0) return;
  const char* dbName = c->databases[database].name;
  int tableDb = tavrel3SchemaToIndex(c, trigger->tableSchema);
  // The table may no longer be found, in which case the authorization call below falls back on the
  // table name kept in the trigger.
  Table* t = tableDb >= 0 ? tavrel3FindTable(c, trigger->table, c->databases[tableDb].name)
                          : nullptr;
  int code = database == 1 ? TAVREL_DROP_TEMP_TRIGGER : TAVREL_DROP_TRIGGER;
  if (tavrel3AuthCheck(parse, code, trigger->name, t != nullptr ? t->name : trigger->table,
                       dbName) != TAVREL_OK ||
      tavrel3AuthCheck(parse, TAVREL_DELETE, schemaMasterName(database), nullptr, dbName) !=
          TAVREL_OK) {
    return;
  }
  Vdbe* v = tavrel3GetVdbe(parse);
  if (v == nullptr) return;
  tavrel3BeginWriteOperation(parse, 0, database);
  tavrel3OpenMasterTable(parse, database);
  // Deletes the master-table rows of type 'trigger' with the trigger's name; registers 1, 2.
  int top = tavrel3VdbeCurrentAddr(v);
  // Addresses are counted by hand from top, so inserting or removing an instruction means changing
  // them. With top = 10, Rewind sits at 10 and leaves for 19 when the table is empty; both Ne
  // tests skip to Next at 18, passing over Delete at 17; Next returns to 11, which loads the name
  // again because register 1 was overwritten with 'trigger'.
  tavrel3VdbeAddOp2(v, OP_Rewind, 0, top + 9);
  tavrel3VdbeAddOp4(v, OP_String8, 0, 1, 0, tavrel3DbStrDup(c, trigger->name), P4_DYNAMIC);
  tavrel3VdbeAddOp3(v, OP_Column, 0, 1, 2);
  tavrel3VdbeAddOp3(v, OP_Ne, 2, top + 8, 1);
  tavrel3VdbeAddOp4(v, OP_String8, 0, 1, 0, "trigger", P4_STATIC);
  tavrel3VdbeAddOp3(v, OP_Column, 0, 0, 2);
  tavrel3VdbeAddOp3(v, OP_Ne, 2, top + 8, 1);
  tavrel3VdbeAddOp2(v, OP_Delete, 0, 0);
  tavrel3VdbeAddOp2(v, OP_Next, 0, top + 1);
  // The loop names registers 1 and 2 directly instead of allocating them, so the count has to be
  // raised by hand to cover them.
  if (parse->registerCount < 3) parse->registerCount = 3;
  tavrel3ChangeCookie(parse, database);
  tavrel3VdbeAddOp2(v, OP_Close, 0, 0);
  // The in-memory trigger is removed when the program runs, not now, so a statement that is
  // compiled but not run leaves the schema alone. The name is copied because the program must not
  // depend on the trigger it drops.
  tavrel3VdbeAddOp4(v, OP_DropTrigger, database, 0, 0, tavrel3DbStrDup(c, trigger->name),
                    P4_DYNAMIC);
}

// ---- Which triggers fire ----------------------------------------------------------------

Trigger* tavrel3TriggerList(Parse* parse, Table* table) {
  // Returns the table's own triggers with the temporary ones chained in front. The temporary
  // triggers are linked through their own next field, which is rewritten on each call, so the
  // result holds only until the next call for another table. The table's own list is not altered.
  Connection* c = parse->db;
  Trigger* list = table->triggers;
  Schema* temp = c->databaseCount > 1 ? c->databases[1].schema : nullptr;
  // A table in the temporary schema already has its temporary triggers on its own list, so
  // scanning for them again would link them twice.
  if (temp != nullptr && table->schema != temp) {
    for (HashElem* e = tavrel3HashFirst(&temp->triggers); e != nullptr; e = tavrel3HashNext(e)) {
      auto* tr = static_cast<Trigger*>(tavrel3HashData(e));
      // The schema is compared as well as the name, since main and an attached database may each
      // have a table of the same name.
      if (tr->tableSchema == table->schema && tavrel3StrICmp(tr->table, table->name) == 0) {
        tr->next = list;
        list = tr;
      }
    }
  }
  return list;
}

// True when an UPDATE with SET list changes touches a column of an UPDATE OF list.
static bool columnsOverlap(const IdList* columns, const ExprList* changes) {
  // A missing list on either side means no restriction: the trigger has no OF clause, or the
  // statement has no SET list, as with INSERT and DELETE. With OF a, b, a SET list of c, b matches
  // at its second item, while c alone does not.
  if (columns == nullptr || changes == nullptr) return true;
  for (int i = 0; i < changes->count; i++) {
    if (tavrel3IdListIndex(columns, changes->items[i].name) >= 0) return true;
  }
  return false;
}

Trigger* tavrel3TriggersExist(Parse* parse, Table* table, int event, ExprList* changes,
                              int* mask) {
  // Tells whether at least one trigger fires for the event and gathers the times in mask: one
  // BEFORE and one AFTER trigger yield both bits. The list comes back whole, including triggers
  // for other events or columns, so tavrel3CodeRowTrigger has to filter it again. Without a match
  // the result is null and mask is 0.
  int found = 0;
  Trigger* list = tavrel3TriggerList(parse, table);
  for (Trigger* p = list; p != nullptr; p = p->next) {
    if (p->op == event && columnsOverlap(p->columns, changes)) found |= p->time;
  }
  if (mask != nullptr) *mask = found;
  return found != 0 ? list : nullptr;
}

// ---- Coding -----------------------------------------------------------------------------

// A one-item FROM list naming the target of step. Steps of triggers in main or an attached
// database are pinned to that database; a temporary trigger's target is looked up as usual.
static SrcList* targetSrcList(Parse* parse, TriggerStep* step) {
  Connection* c = parse->db;
  SrcList* src = tavrel3SrcListAppend(c, nullptr, &step->target, nullptr);
  if (src == nullptr) return nullptr;
  int database = tavrel3SchemaToIndex(c, step->trigger->schema);
  // Slot 1 is left out so that a temporary trigger can reach tables in other databases. A schema
  // that is not found gives a negative index and also leaves the name unqualified.
  if (database == 0 || database >= 2) {
    tavrel3DbFree(c, src->items[0].database);
    src->items[0].database = tavrel3DbStrDup(c, c->databases[database].name);
  }
  return src;
}

static int codeTriggerProgram(Parse* parse, TriggerStep* steps, int conflict) {
  Connection* c = parse->db;
  Vdbe* v = tavrel3CodegenVdbe(parse);
  if (v == nullptr) return 1;
  tavrel3VdbeAddOp2(v, OP_ContextPush, 0, 0);
  for (TriggerStep* step = steps; step != nullptr; step = step->next) {
    // The firing statement's conflict clause wins over the step's own. When UPDATE OR IGNORE fires
    // a step written as INSERT OR REPLACE, the step is coded with IGNORE; a plain UPDATE leaves it
    // REPLACE.
    int orconf = conflict == OE_Default ? step->conflict : conflict;
    parse->triggerStack->conflict = orconf;
    switch (step->op) {
      case TK_UPDATE: {
        SrcList* target = targetSrcList(parse, step);
        tavrel3VdbeAddOp2(v, OP_ResetCount, 0, 0);
        // The steps must be coded from copies, because name resolution writes cursor numbers and
        // opcodes into the nodes, and the stored step has to serve the next firing unchanged. The
        // copies are handed over and not freed here, whereas the SELECT branch below frees its
        // own.
        tavrel3Update(parse, target, tavrel3ExprListDup(c, step->expressions, 0),
                      tavrel3ExprDup(c, step->where, 0), orconf);
        tavrel3VdbeAddOp2(v, OP_ResetCount, 1, 0);
        break;
      }
      case TK_INSERT: {
        SrcList* target = targetSrcList(parse, step);
        tavrel3VdbeAddOp2(v, OP_ResetCount, 0, 0);
        tavrel3Insert(parse, target, tavrel3ExprListDup(c, step->expressions, 0),
                      tavrel3SelectDup(c, step->select, 0), tavrel3IdListDup(c, step->columns),
                      orconf);
        tavrel3VdbeAddOp2(v, OP_ResetCount, 1, 0);
        break;
      }
      case TK_DELETE: {
        SrcList* target = targetSrcList(parse, step);
        tavrel3VdbeAddOp2(v, OP_ResetCount, 0, 0);
        tavrel3DeleteFrom(parse, target, tavrel3ExprDup(c, step->where, 0));
        tavrel3VdbeAddOp2(v, OP_ResetCount, 1, 0);
        break;
      }
      default: {
        Select* s = tavrel3SelectDup(c, step->select, 0);
        if (s != nullptr) {
          SelectDest dest;
          tavrel3SelectDestInit(&dest, SRT_Discard, 0);
          tavrel3Select(parse, s, &dest);
          tavrel3SelectDelete(c, s);
        }
        break;
      }
    }
    // Stopping here leaves ContextPush without its ContextPop in the program. The non-zero result
    // tells the caller that the coding failed.
    if (parse->errorCount > 0 || c->allocFailed) return 1;
  }
  tavrel3VdbeAddOp2(v, OP_ContextPop, 0, 0);
  return 0;
}

int tavrel3CodeRowTrigger(Parse* parse, Trigger* list, int event, ExprList* changes, int time,
                          Table* table, int newCursor, int oldCursor, int conflict,
                          int ignoreLabel, std::uint32_t* oldMask, std::uint32_t* newMask) {
  Connection* c = parse->db;
  Vdbe* v = tavrel3CodegenVdbe(parse);
  if (v == nullptr) return 1;
  Schema* temp = c->databaseCount > 1 ? c->databases[1].schema : nullptr;
  for (Trigger* p = list; p != nullptr; p = p->next) {
    // The list may hold triggers for other events, times and columns, so each is tested again
    // here. INSTEAD OF triggers are selected by passing TRIGGER_BEFORE as time.
    bool fire = p->op == event && p->time == time &&
                (p->schema == p->tableSchema || p->schema == temp) &&
                columnsOverlap(p->columns, changes);
    // A trigger already being coded does not fire again inside itself.
    for (TriggerStack* s = parse->triggerStack; fire && s != nullptr; s = s->caller) {
      if (s->trigger == p) fire = false;
    }
    if (!fire) continue;

    tavrel3VdbeAddOp4(v, OP_Trace, 0, 0, 0, tavrel3MPrintf(c, "-- TRIGGER %s", p->name),
                      P4_DYNAMIC);
    TriggerStack context;
    std::memset(&context, 0, sizeof(context));
    context.table = table;
    context.newCursor = newCursor;
    context.oldCursor = oldCursor;
    context.conflict = conflict;
    context.ignoreJump = ignoreLabel;
    context.trigger = p;
    context.caller = parse->triggerStack;
    // The context is a local variable linked into the parse context, so it has to be unlinked
    // before this iteration ends, on failure too. While linked, it is what
    // tavrel3ResolveTriggerColumn consults for new.x and old.x.
    parse->triggerStack = &context;
    AuthContext auth;
    tavrel3AuthContextPush(parse, &auth, p->name);
    int endTrigger = tavrel3VdbeMakeLabel(v);
    int failed = 0;
    if (p->when != nullptr) {
      Expr* when = tavrel3ExprDup(c, p->when, 0);
      ResolveScope scope;
      std::memset(&scope, 0, sizeof(scope));
      scope.parse = parse;
      if (when == nullptr || tavrel3ResolveExprNames(&scope, when) != 0 ||
          parse->errorCount > 0) {
        failed = 1;
      } else {
        // A null WHEN counts as false. The test is coded ahead of the ContextPush in
        // codeTriggerProgram and the label lies behind its ContextPop, so a skipped trigger passes
        // over both and the pair stays balanced.
        tavrel3ExprIfFalse(parse, when, endTrigger, TAVREL_JUMPIFNULL);
      }
      tavrel3ExprDelete(c, when);
    }
    if (!failed) failed = codeTriggerProgram(parse, p->steps, conflict);
    parse->triggerStack = context.caller;
    tavrel3AuthContextPop(&auth);
    if (failed) return 1;
    tavrel3VdbeResolveLabel(v, endTrigger);
    // The masks are added to what the caller already has, so the caller must initialize them. They
    // let it learn which OLD and NEW columns the trigger's code refers to.
    if (oldMask != nullptr) *oldMask |= context.oldColumnMask;
    if (newMask != nullptr) *newMask |= context.newColumnMask;
  }
  return 0;
}

// ---- new.x and old.x ----------------------------------------------------------------------

int tavrel3ResolveTriggerColumn(Parse* parse, const char* tableName, const char* column,
                                Expr* node) {
  // Turns new.x or old.x into a column reference on the matching pseudo-table and returns 1;
  // returns 0 with the node untouched when the name is not one of these. Only the innermost
  // trigger is consulted, so a nested trigger cannot see the rows of the one that fired it. A
  // negative cursor marks a row that does not exist for the event.
  TriggerStack* context = parse->triggerStack;
  if (context == nullptr || tableName == nullptr || column == nullptr) return 0;
  int cursor = -1;
  std::uint32_t* mask = nullptr;
  if (context->newCursor >= 0 && tavrel3StrICmp(tableName, "new") == 0) {
    cursor = context->newCursor;
    mask = &context->newColumnMask;
  } else if (context->oldCursor >= 0 && tavrel3StrICmp(tableName, "old") == 0) {
    cursor = context->oldCursor;
    mask = &context->oldColumnMask;
  }
  if (cursor < 0) return 0;
  Table* t = context->table;
  int j = 0;
  // Real columns are searched first, so a column that happens to be called rowid wins over the
  // built-in name.
  for (; j < t->columnCount; j++) {
    if (tavrel3StrICmp(t->columns[j].name, column) == 0) break;
  }
  if (j == t->columnCount) {
    if (!tavrel3IsRowid(column)) return 0;
    node->column = -1;
    node->affinity = TAVREL_AFF_INTEGER;
    node->collation = nullptr;
  } else {
    // Column -1 stands for the rowid. The primary key column is read that way because
    // tavrel3TriggerLoadOld stores Null in its place in the record.
    node->column = j == t->primaryKey ? -1 : j;
    node->affinity = t->columns[j].affinity;
    const char* coll = t->columns[j].collation;
    // The mask set next has one bit per column: column 3 adds 0x8. From column 32 on there is no
    // bit left, so all bits are set and the caller must assume that each column is used. A
    // reference through a rowid name does not change the mask.
    node->collation = coll != nullptr ? tavrel3LocateCollSeq(parse, coll, -1) : nullptr;
    *mask |= j >= 32 ? 0xffffffffu : (1u << j);
  }
  node->table = cursor;
  node->tableObject = t;
  node->op = TK_COLUMN;
  return 1;
}

// ---- OLD and NEW rows ----------------------------------------------------------------------

int tavrel3TriggerOpenPseudo(Parse* parse, Table* table) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  // The cursor number is taken even when there is no program, so the caller gets a distinct number
  // in either case.
  int cursor = parse->cursorCount++;
  if (v != nullptr) tavrel3VdbeAddOp3(v, OP_OpenPseudo, cursor, 0, table->columnCount);
  return cursor;
}

void tavrel3TriggerLoadRow(Parse* parse, Table* table, int cursor, int rowidReg, int first) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  if (v == nullptr) return;
  // Packs the columnCount registers starting at first into one record and stores it under the
  // rowid in rowidReg. The affinity call is given no address, so keep it directly behind
  // MakeRecord.
  int record = tavrel3GetTempReg(parse);
  tavrel3VdbeAddOp3(v, OP_MakeRecord, first, table->columnCount, record);
  dmlTableAffinityStr(parse, table);
  tavrel3VdbeAddOp3(v, OP_Insert, cursor, record, rowidReg);
  tavrel3ReleaseTempReg(parse, record);
}

void tavrel3TriggerLoadOld(Parse* parse, Table* table, int tableCursor, int oldCursor,
                           int rowidReg) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  if (v == nullptr) return;
  // Reserves a fresh block of consecutive registers, as MakeRecord needs them. With registerCount
  // at 7 and three columns, the block is 8 to 10 and the count becomes 10.
  int first = parse->registerCount + 1;
  parse->registerCount += table->columnCount;
  for (int i = 0; i < table->columnCount; i++) {
    if (i == table->primaryKey) {
      tavrel3VdbeAddOp2(v, OP_Null, 0, first + i);  // the rowid stands for it
    } else {
      int r = tavrel3ExprCodeGetColumn(parse, table, i, tableCursor, first + i, 0);
      // The column may already be in another register, which is then returned instead of the one
      // asked for. Without the copy the block would have a gap at this position.
      if (r != first + i) tavrel3VdbeAddOp2(v, OP_Copy, r, first + i);  // already read there
    }
  }
  tavrel3TriggerLoadRow(parse, table, oldCursor, rowidReg, first);
}

int tavrel3MaterializeView(Parse* parse, SrcList* viewList, Expr* where, int cursor) {
  Connection* c = parse->db;
  const SrcListItem* item = &viewList->items[0];
  // Runs SELECT * over the view with the statement's WHERE and collects the rows in an ephemeral
  // table on cursor. Names and WHERE are copied, so viewList and where stay with the caller.
  SrcList* from = tavrel3SrcListAppend(c, nullptr, nullptr, nullptr);
  if (from == nullptr) return 1;
  from->items[0].name = tavrel3DbStrDup(c, item->name);
  from->items[0].database = item->database != nullptr ? tavrel3DbStrDup(c, item->database)
                                                      : nullptr;
  from->items[0].alias = item->alias != nullptr ? tavrel3DbStrDup(c, item->alias) : nullptr;
  ExprList* all =
      tavrel3ExprListAppend(parse, nullptr, tavrel3Expr(c, TK_ALL, nullptr, nullptr, nullptr),
                            nullptr);
  // The column list, the FROM list and the copied WHERE become parts of the select, so deleting s
  // below is the only clean-up.
  Select* s = tavrel3SelectNew(parse, all, from, tavrel3ExprDup(c, where, 0), nullptr, nullptr,
                               nullptr, 0, nullptr, nullptr);
  if (s == nullptr || c->allocFailed) {
    tavrel3SelectDelete(c, s);
    return 1;
  }
  SelectDest dest;
  tavrel3SelectDestInit(&dest, SRT_EphemTab, cursor);
  int rc = tavrel3Select(parse, s, &dest);
  tavrel3SelectDelete(c, s);
  return rc != 0 || parse->errorCount > 0 ? 1 : 0;
}
