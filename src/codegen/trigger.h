// Row triggers: CREATE TRIGGER and DROP TRIGGER, the step records the grammar builds, the
// trigger list of a table, and the inline code generation of trigger steps into the program
// of the statement that fires them. A trigger already being coded is never coded again inside
// itself: that is what keeps triggers from firing recursively.
#pragma once

#include <cstdint>
#include <type_traits>

#include "parse/parse.h"
#include "parse/parse_tree.h"

struct Table;
struct Trigger;
struct TriggerStep;

// One trigger being coded; the Parse keeps these as a stack (Parse::triggerStack).
struct TriggerStack {
  Table* table;                 // the table the firing statement changes
  int newCursor;                // NEW pseudo-table cursor, or -1
  int oldCursor;                // OLD pseudo-table cursor, or -1
  std::uint32_t newColumnMask;  // NEW columns read (bit i: column i; above 31 sets all)
  std::uint32_t oldColumnMask;  // OLD columns read, likewise
  int conflict;                 // conflict code in force for the current step
  int ignoreJump;               // label RAISE(IGNORE) jumps to
  Trigger* trigger;             // the trigger being coded
  TriggerStack* caller;         // enclosing context, or null
};
static_assert(std::is_trivial_v<TriggerStack>);

// ---- Definition (called by the grammar) ----

// Starts a CREATE TRIGGER; time is TK_BEFORE, TK_AFTER or TK_INSTEAD, event TK_DELETE,
// TK_INSERT or TK_UPDATE. Takes columns, table and when. The trigger waits in the Parse.
void tavrel3BeginTrigger(Parse* parse, const Token* name1, const Token* name2, int time,
                         int event, IdList* columns, SrcList* table, Expr* when, int isTemp,
                         int ifNotExists);
// Completes it with the steps (taken over); text runs from the trigger's name to END.
void tavrel3FinishTrigger(Parse* parse, TriggerStep* steps, const Token* text);
// Step constructors; each takes over the trees it is given and makes them self-contained
// (owned copies), so a step outlives the SQL text it was parsed from. Null after an
// allocation failure (the trees are freed then).
TriggerStep* tavrel3TriggerInsertStep(Connection* c, const Token* table, IdList* columns,
                                      ExprList* values, Select* select, int conflict);
TriggerStep* tavrel3TriggerUpdateStep(Connection* c, const Token* table, ExprList* changes,
                                      Expr* where, int conflict);
TriggerStep* tavrel3TriggerDeleteStep(Connection* c, const Token* table, Expr* where);
TriggerStep* tavrel3TriggerSelectStep(Connection* c, Select* select);
// Appends step (a single step) to list (whose head keeps the last step); either may be null.
TriggerStep* tavrel3TriggerStepAppend(TriggerStep* list, TriggerStep* step);
// Frees a list of steps.
void tavrel3DeleteTriggerStep(Connection* c, TriggerStep* steps);

// DROP TRIGGER [IF EXISTS] [database.]name. Takes name.
void tavrel3DropTrigger(Parse* parse, SrcList* name, int ifExists);
// Codes the removal of one trigger (master-table row and in-memory object).
void tavrel3DropTriggerPtr(Parse* parse, Trigger* trigger);

// ---- Firing (called by INSERT, UPDATE and DELETE) ----

// Every trigger on table: temporary triggers on a table of another database first, then the
// table's own list. The temporary triggers are chained through their next pointers, which
// nothing else uses for them.
Trigger* tavrel3TriggerList(Parse* parse, Table* table);
// The trigger list when some trigger matches event (and, for UPDATE OF, changes), else null;
// *mask receives the OR of the matching triggers' times (TRIGGER_BEFORE, TRIGGER_AFTER).
Trigger* tavrel3TriggersExist(Parse* parse, Table* table, int event, ExprList* changes,
                              int* mask);
// Codes, inline, every trigger of list that fires for event and time (TRIGGER_BEFORE also
// covers INSTEAD OF). The OLD and NEW rows are the single rows of oldCursor and newCursor
// (-1: none); RAISE(IGNORE) jumps to ignoreLabel. The masks of the OLD and NEW columns the
// triggers read are ORed into *oldMask and *newMask. Returns 0, or 1 after an error.
int tavrel3CodeRowTrigger(Parse* parse, Trigger* list, int event, ExprList* changes, int time,
                          Table* table, int newCursor, int oldCursor, int conflict,
                          int ignoreLabel, std::uint32_t* oldMask, std::uint32_t* newMask);

// ---- Name resolution inside trigger code ----

// Binds new.column / old.column (tableName "new" or "old", any case) to the pseudo-table of
// the innermost trigger context: node becomes a TK_COLUMN of that cursor (the INTEGER PRIMARY
// KEY column and the rowid names become the rowid). Returns the number of matches (0 or 1).
int tavrel3ResolveTriggerColumn(Parse* parse, const char* tableName, const char* column,
                                Expr* node);

// ---- OLD and NEW rows (used by INSERT, UPDATE and DELETE) ----

// Allocates a cursor and opens it as an empty single-row pseudo-table of table's width.
int tavrel3TriggerOpenPseudo(Parse* parse, Table* table);
// Makes the row in registers first.. (one per column of table, in table order) with the rowid
// in rowidReg the single row of the pseudo-table cursor.
void tavrel3TriggerLoadRow(Parse* parse, Table* table, int cursor, int rowidReg, int first);
// Makes the current row of tableCursor (rowid in rowidReg) the single row of oldCursor.
void tavrel3TriggerLoadOld(Parse* parse, Table* table, int tableCursor, int oldCursor,
                           int rowidReg);
// Runs SELECT * FROM view WHERE where (a copy of where; the view named as in viewList) into an
// ephemeral table it opens on cursor: the rows INSTEAD OF UPDATE and DELETE triggers see.
// Returns 0, or 1 after an error.
int tavrel3MaterializeView(Parse* parse, SrcList* viewList, Expr* where, int cursor);
