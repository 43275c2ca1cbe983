// Data definition: CREATE TABLE (columns and constraints), CREATE VIEW, CREATE and DROP INDEX,
// DROP TABLE and VIEW, REINDEX, and the nested parse that lets these express master-table edits
// as SQL. Each routine works in two modes: while the schema is loaded (the connection's
// initBusy) it only builds in-memory objects; otherwise it generates a program that changes the
// file and makes the in-memory schema catch up when it runs (ParseSchema, DropTable, ...).
// The in-memory schema is never changed at compile time in statement mode, so a statement that
// fails to compile or to run leaves it as it was.
#include <cctype>
#include <cstdarg>
#include <cstring>

#include "codegen/expr.h"
#include "codegen/pragma.h"
#include "codegen/trigger.h"
#include "parse/parse_int.h"
#include "parse/resolve.h"
#include "codegen/select.h"
#include "parse/schema.h"
#include "parse/schema_int.h"
#include "parse/token_codes.h"
#include "parse/tokenize.h"
#include "util/utf.h"
#include "vdbe/vdbe.h"
#include "vtab/vtab.h"

// Turns parsed pieces of a definition into one Table or Index, and in statement mode into the
// bytecode that records it in the file. tavrel3StartTable puts a fresh Table in parse->newTable,
// the column, key, check and foreign-key routines extend that object in the order of the text, and
// tavrel3EndTable completes it. StartTable's program inserts an empty master row and keeps its
// rowid and the root page in registers, which EndTable's nested UPDATE then uses. Nested SQL names
// a register as #n, so text built at compile time can use values known only at run time. Apart
// from the SELECT given to EndTable, parsed lists and trees passed in are owned by the routine
// that receives them and freed there, also on failure.
constexpr int OPFLAG_APPEND = 0x08;

// ---------------------------------------------------------------------------------------------
// Nested parsing.

void tavrel3NestedParse(Parse* parse, const char* format, ...) {
  Connection* c = parse->db;
  // After an error the program will not run, so adding more code to it is pointless. Callers rely
  // on this and issue several nested statements in a row without checking between them.
  if (parse->errorCount > 0 || c->allocFailed) return;
  va_list ap;
  va_start(ap, format);
  char* sql = tavrel3VMPrintf(c, format, ap);
  va_end(ap);
  if (sql == nullptr) {
    c->allocFailed = 1;
    return;
  }
  // The per-statement part of the Parse is saved and cleared; program, counters, verify and
  // write sets and table locks are shared with the outer statement.
  Parse saved = *parse;
  // The count stays raised for the whole inner run, which is how tavrel3StartTable tells an
  // engine-made CREATE TABLE from one the user wrote.
  parse->nested++;
  parse->varCount = 0;
  parse->varExprCount = 0;
  parse->varExprAllocated = 0;
  parse->varExprs = nullptr;
  parse->aliasCount = 0;
  parse->aliases = nullptr;
  parse->aliasAllocated = 0;
  parse->explain = 0;
  // Clearing this protects the outer table. When EndTable creates the sequence table through a
  // nested CREATE TABLE, the inner tavrel3StartTable deletes whatever newTable holds, which would
  // otherwise be the table still being defined.
  parse->newTable = nullptr;
  parse->newTrigger = nullptr;
  parse->triggerStack = nullptr;
  parse->authContext = nullptr;
  parse->vtabArg = Token{};
  parse->exprHeight = 0;
  parse->zombieTables = nullptr;
  parse->newTableName = Token{};
  parse->addColumnDef = Token{};
  parse->newTableRowid = 0;
  parse->newTableRoot = 0;
  char* message = nullptr;
  tavrel3RunParser(parse, sql, &message);
  // Engine-generated SQL does not fail unless a statement kind it uses cannot be compiled;
  // that message is the useful one, so it is kept when the outer statement has none.
  if (message != nullptr && parse->errMsg == nullptr && parse->errorCount > 0) {
    // The message changes hands here: the Parse keeps it and must free it later. In the other
    // branch it is dropped, so an error already recorded by the outer statement is not
    // overwritten.
    parse->errMsg = message;
  } else {
    tavrel3DbFree(c, message);
  }
  tavrel3DbFree(c, sql);
  parse->nested--;
  parse->varCount = saved.varCount;
  parse->varExprCount = saved.varExprCount;
  parse->varExprAllocated = saved.varExprAllocated;
  parse->varExprs = saved.varExprs;
  parse->aliasCount = saved.aliasCount;
  parse->aliases = saved.aliases;
  parse->aliasAllocated = saved.aliasAllocated;
  parse->explain = saved.explain;
  // These three go back to the outer statement's text. Left as the nested run set them, they could
  // point into the sql buffer freed a few lines above.
  parse->sql = saved.sql;
  parse->tail = saved.tail;
  parse->lastToken = saved.lastToken;
  parse->newTable = saved.newTable;
  parse->newTrigger = saved.newTrigger;
  parse->triggerStack = saved.triggerStack;
  parse->authContext = saved.authContext;
  parse->vtabArg = saved.vtabArg;
  parse->exprHeight = saved.exprHeight;
  parse->zombieTables = saved.zombieTables;
  parse->newTableName = saved.newTableName;
  parse->addColumnDef = saved.addColumnDef;
  // A nested CREATE TABLE stores its own register numbers in these two fields. The outer
  // definition needs the ones its StartTable allocated.
  parse->newTableRowid = saved.newTableRowid;
  parse->newTableRoot = saved.newTableRoot;
  // A finished inner parse may leave TAVREL_DONE behind. The outer statement is still being
  // compiled, so its code must return to OK, while real error codes are kept.
  if (parse->rc == TAVREL_DONE) parse->rc = TAVREL_OK;
}

// ---------------------------------------------------------------------------------------------
// CREATE TABLE.

void tavrel3StartTable(Parse* parse, const Token* name1, const Token* name2, int isTemp, int isView,
                       int isVirtual, int ifNotExists) {
  Connection* c = parse->db;
  const Token* unqualified = nullptr;
  int database = tavrel3TwoPartName(parse, name1, name2, &unqualified);
  if (database < 0) return;
  if (isTemp && name2 != nullptr && name2->length > 0 && database != 1 && database != 0) {
    tavrel3ErrorMsg(parse, "temporary table name must be unqualified");
    return;
  }
  if (isTemp) database = 1;
  // The stored text always starts with a plain CREATE TABLE or CREATE VIEW, since EndTable leaves
  // out TEMP. While the temporary database is loaded, the flag therefore has to be derived from
  // the database being read.
  if (c->initBusy && c->initDatabase == 1) {
    isTemp = 1;
    database = 1;
  }
  // The token points into the statement's text. EndTable measures the text to store from this
  // position, so it must be the unqualified name and not the database prefix.
  parse->newTableName = *unqualified;
  char* name = tavrel3NameFromToken(c, unqualified);
  if (name == nullptr) return;
  if (tavrel3CheckObjectName(parse, name) != TAVREL_OK) {
    tavrel3DbFree(c, name);
    return;
  }
  const char* dbName = schemaDbName(c, database);
  if (tavrel3AuthCheck(parse, TAVREL_INSERT, schemaMasterName(isTemp ? 1 : 0), nullptr, dbName) !=
      TAVREL_OK) {
    tavrel3DbFree(c, name);
    return;
  }
  if (!isVirtual) {
    // The index is 2 * isView + isTemp, so the order of the entries matters: a temporary view
    // gives 2 * 1 + 1 = 3, the last one. Both flags have to be exactly 0 or 1.
    static const int codes[] = {TAVREL_CREATE_TABLE, TAVREL_CREATE_TEMP_TABLE, TAVREL_CREATE_VIEW,
                                TAVREL_CREATE_TEMP_VIEW};
    if (tavrel3AuthCheck(parse, codes[2 * isView + isTemp], name, nullptr, dbName) != TAVREL_OK) {
      tavrel3DbFree(c, name);
      return;
    }
  }
  if (!parse->declareVtab) {
    if (tavrel3ReadSchema(parse) != TAVREL_OK) {
      tavrel3DbFree(c, name);
      return;
    }
    if (tavrel3FindTable(c, name, dbName) != nullptr) {
      if (!ifNotExists) {
        tavrel3ErrorMsg(parse, "table %T already exists", unqualified);
      } else {
        // Doing nothing rests on the schema as now known: the program checks its cookie, so
        // that once another connection drops the table it is compiled again and creates it.
        tavrel3CodeVerifySchema(parse, database);
      }
      tavrel3DbFree(c, name);
      return;
    }
    // The index search covers all databases. While a database other than main is being loaded a
    // match is tolerated, because an attached file may legitimately hold a table whose name is
    // used by an index elsewhere.
    if (tavrel3FindIndex(c, name, nullptr) != nullptr && (database == 0 || !c->initBusy)) {
      tavrel3ErrorMsg(parse, "there is already an index named %s", name);
      tavrel3DbFree(c, name);
      return;
    }
  }
  auto* t = static_cast<Table*>(tavrel3DbMallocZero(c, sizeof(Table)));
  if (t == nullptr) {
    c->allocFailed = 1;
    parse->rc = TAVREL_NOMEM;
    parse->errorCount++;
    tavrel3DbFree(c, name);
    return;
  }
  // From here on the Table owns the name, so later failures must not free it separately.
  t->name = name;
  // Column numbers start at 0, so -1 stands for "no column is an alias of the rowid".
  // tavrel3AddPrimaryKey replaces it when it finds an INTEGER PRIMARY KEY.
  t->primaryKey = -1;
  t->refCount = 1;
  t->schema = c->databases[database].schema;
  tavrel3DeleteTable(parse->newTable);
  parse->newTable = t;
  // Only a table that enters the schema may become its sequence table: in statement mode the
  // object here is freed with the compilation, and the real one arrives through ParseSchema.
  if (c->initBusy && !parse->nested && std::strcmp(name, "tavrel_sequence") == 0 &&
      t->schema != nullptr) {
    t->schema->sequenceTable = t;
  }
  // A declaration made by a virtual table's constructor only builds the columns.
  if (c->initBusy || parse->declareVtab) return;

  Vdbe* v = tavrel3GetVdbe(parse);
  if (v == nullptr) return;
  tavrel3BeginWriteOperation(parse, 0, database);
  if (isVirtual) tavrel3VdbeAddOp0(v, OP_VBegin);
  // Both register numbers are kept in the Parse because EndTable runs much later, after the
  // columns and constraints have been parsed, and has to refer to the same registers.
  int regRowid = parse->newTableRowid = schemaNewRegister(parse);
  int regRoot = parse->newTableRoot = schemaNewRegister(parse);
  int scratch = schemaNewRegister(parse);
  // Cookie 1 holds the file format and is zero in a database that has never had a table. OP_If
  // jumps over the two SetCookie writes when it is already set, so the format and the encoding
  // (cookie 4) are fixed only once, by the first table created.
  tavrel3VdbeAddOp3(v, OP_ReadCookie, database, scratch, 1);
  tavrel3VdbeUsesBtree(v, database);
  int skip = tavrel3VdbeAddOp1(v, OP_If, scratch);
  // The format decides whether descending indexes are possible: tavrel3CreateIndex honours DESC
  // only from format 4 on. With the legacy flag set, a new file gets format 1 and its indexes are
  // all ascending.
  int format = (c->flags & TAVREL_LegacyFileFmt) != 0 ? 1 : 4;
  tavrel3VdbeAddOp2(v, OP_Integer, format, scratch);
  tavrel3VdbeAddOp3(v, OP_SetCookie, database, 1, scratch);
  int encoding = c->databases[0].schema != nullptr ? c->databases[0].schema->encoding : TAVREL_UTF8;
  tavrel3VdbeAddOp2(v, OP_Integer, encoding, scratch);
  tavrel3VdbeAddOp3(v, OP_SetCookie, database, 4, scratch);
  tavrel3VdbeJumpHere(v, skip);
  // Views and virtual tables have no B-tree of their own, so their master row gets root page 0.
  if (isView || isVirtual) {
    tavrel3VdbeAddOp2(v, OP_Integer, 0, regRoot);
  } else {
    tavrel3VdbeAddOp2(v, OP_CreateTable, database, regRoot);
  }
  tavrel3OpenMasterTable(parse, database);
  // Reserves the table's master row before any constraint is parsed. A UNIQUE constraint inserts
  // its index's row in the meantime, so the table's row comes first and a later load in rowid
  // order meets the table before its indexes. The body is null until EndTable's UPDATE fills it.
  tavrel3VdbeAddOp2(v, OP_NewRowid, 0, regRowid);
  tavrel3VdbeAddOp2(v, OP_Null, 0, scratch);
  tavrel3VdbeAddOp3(v, OP_Insert, 0, scratch, regRowid);
  tavrel3VdbeChangeP5(v, OPFLAG_APPEND);
  tavrel3VdbeAddOp0(v, OP_Close);
}

// Appends a column to the table being defined. Column names are compared without regard to case,
// so "a" and "A" clash. On success the column owns the name; on each failure path after its
// allocation it is freed here.
void tavrel3AddColumn(Parse* parse, const Token* name) {
  Connection* c = parse->db;
  Table* t = parse->newTable;
  if (t == nullptr) return;
  if (t->columnCount >= parseLimit(c, TAVREL_LIMIT_COLUMN)) {
    tavrel3ErrorMsg(parse, "too many columns on %s", t->name);
    return;
  }
  char* z = tavrel3NameFromToken(c, name);
  if (z == nullptr) return;
  for (int i = 0; i < t->columnCount; i++) {
    if (tavrel3StrICmp(z, t->columns[i].name) == 0) {
      tavrel3ErrorMsg(parse, "duplicate column name: %s", z);
      tavrel3DbFree(c, z);
      return;
    }
  }
  // The array grows by eight whenever the count is a multiple of eight: at 0 columns it is sized
  // for 8, at 8 columns for 16. Nothing records the capacity, so this rule depends on columns
  // being added one at a time. Growing may move the array, so Column pointers must not be kept
  // across calls.
  if ((t->columnCount & 0x7) == 0) {
    int bytes = (t->columnCount + 8) * static_cast<int>(sizeof(Column));
    auto* grown = static_cast<Column*>(tavrel3DbRealloc(c, t->columns, bytes));
    if (grown == nullptr) {
      c->allocFailed = 1;
      tavrel3DbFree(c, z);
      return;
    }
    t->columns = grown;
  }
  Column* col = &t->columns[t->columnCount];
  std::memset(col, 0, sizeof(*col));
  col->name = z;
  // This stays in force for a column declared without a type, because tavrel3AddColumnType is what
  // replaces it.
  col->affinity = TAVREL_AFF_NONE;
  t->columnCount++;
}

// Gives a type to the column added last. The name is stored as written, since tavrel3AddPrimaryKey
// compares it with INTEGER, and the affinity is derived separately from the same token.
void tavrel3AddColumnType(Parse* parse, const Token* type) {
  Table* t = parse->newTable;
  if (t == nullptr || t->columnCount < 1) return;
  Column* col = &t->columns[t->columnCount - 1];
  tavrel3DbFree(parse->db, col->type);
  col->type = tavrel3NameFromToken(parse->db, type);
  col->affinity = tavrel3AffinityType(type);
}

void tavrel3AddNotNull(Parse* parse, int conflict) {
  Table* t = parse->newTable;
  if (t == nullptr || t->columnCount < 1) return;
  // The field holds the conflict action and not just a yes or no. The zero left by AddColumn's
  // memset means that nulls are allowed.
  t->columns[t->columnCount - 1].notNull = static_cast<std::uint8_t>(conflict);
}

void tavrel3AddCollateType(Parse* parse, const Token* name) {
  Connection* c = parse->db;
  Table* t = parse->newTable;
  if (t == nullptr || t->columnCount < 1) return;
  char* z = tavrel3NameFromToken(c, name);
  if (z == nullptr) return;
  if (tavrel3LocateCollSeq(parse, z, -1) == nullptr && parse->errorCount > 0) {
    tavrel3DbFree(c, z);
    return;
  }
  int i = t->columnCount - 1;
  tavrel3DbFree(c, t->columns[i].collation);
  // The index entries share this pointer instead of holding a copy. When a column constraint such
  // as UNIQUE came before COLLATE, its index may still point at the string just freed, so the loop
  // below must run after the replacement.
  t->columns[i].collation = z;
  // An index made for a constraint on this column alone takes the collation too.
  for (Index* x = t->indexes; x != nullptr; x = x->next) {
    if (x->columnCount == 1 && x->columns[0] == i) x->collations[0] = t->columns[i].collation;
  }
}

// Constant for a DEFAULT: literals, operators and functions over constants; no column names
// and no sub-queries.
static bool isConstantOrFunction(const Expr* e) {
  if (e == nullptr) return true;
  switch (e->op) {
    case TK_ID:
    case TK_COLUMN:
    case TK_DOT:
    case TK_SELECT:
    case TK_EXISTS:
      return false;
    default:
      break;
  }
  // With this flag the x union holds a Select, so reading x.list below would misinterpret it. The
  // test has to come first.
  if ((e->flags & EP_xIsSelect) != 0) return false;
  // Such nodes are stored in shortened form without the child fields. Returning here is what keeps
  // the code below from reading left, right and x beyond the end of the allocation.
  if ((e->flags & (EP_TokenOnly | EP_SpanOnly)) != 0) return true;
  // The whole tree must pass. In DEFAULT (abs(-5) + 1) the operator, the function's argument list
  // and the literals are all accepted, whereas (a + 1) fails at the TK_ID node for a.
  if (!isConstantOrFunction(e->left) || !isConstantOrFunction(e->right)) return false;
  if (e->x.list != nullptr) {
    for (int i = 0; i < e->x.list->count; i++) {
      if (!isConstantOrFunction(e->x.list->items[i].expr)) return false;
    }
  }
  return true;
}

void tavrel3AddDefaultValue(Parse* parse, Expr* expr) {
  Connection* c = parse->db;
  Table* t = parse->newTable;
  if (t != nullptr && t->columnCount > 0) {
    Column* col = &t->columns[t->columnCount - 1];
    if (!isConstantOrFunction(expr)) {
      tavrel3ErrorMsg(parse, "default value of column [%s] is not constant", col->name);
    } else {
      tavrel3ExprDelete(c, col->defaultValue);
      // The column keeps its own compact copy, including the source text of the expression. The
      // parsed tree is freed at the end whether or not the copy was made.
      col->defaultValue = tavrel3ExprDup(c, expr, EXPRDUP_REDUCE | EXPRDUP_SPAN);
    }
  }
  tavrel3ExprDelete(c, expr);
}

// Declares the primary key, either as an alias of the rowid or as a unique index. A null list
// means the constraint was written on the column just added. Only a single column whose type is
// exactly INTEGER (in any case), with ascending order, becomes the alias; "id INT PRIMARY KEY"
// gets an automatic index instead.
void tavrel3AddPrimaryKey(Parse* parse, ExprList* columns, int conflict, int autoincrement,
                          int sortOrder) {
  Connection* c = parse->db;
  Table* t = parse->newTable;
  if (t == nullptr || parse->errorCount > 0) {
    tavrel3ExprListDelete(c, columns);
    return;
  }
  if ((t->flags & TF_HasPrimaryKey) != 0) {
    tavrel3ErrorMsg(parse, "table \"%s\" has more than one primary key", t->name);
    tavrel3ExprListDelete(c, columns);
    return;
  }
  t->flags |= TF_HasPrimaryKey;
  int column = -1;
  if (columns == nullptr) {
    column = t->columnCount - 1;
    if (column >= 0) t->columns[column].isPrimaryKey = 1;
  } else {
    for (int i = 0; i < columns->count; i++) {
      // The loop variable is declared outside because its final value is used afterwards. For a
      // one-column list it is the key's position, or columnCount if the name is unknown. The range
      // test below covers that case, and tavrel3CreateIndex then reports the missing column.
      for (column = 0; column < t->columnCount; column++) {
        if (tavrel3StrICmp(columns->items[i].name, t->columns[column].name) == 0) break;
      }
      if (column < t->columnCount) t->columns[column].isPrimaryKey = 1;
    }
    // A key over several columns can never be the rowid, even if one of them is an INTEGER.
    if (columns->count > 1) column = -1;
  }
  const char* type = column >= 0 && column < t->columnCount ? t->columns[column].type : nullptr;
  if (type != nullptr && tavrel3StrICmp(type, "INTEGER") == 0 && sortOrder == 0) {
    t->primaryKey = column;
    t->keyConflict = static_cast<std::uint8_t>(conflict);
    if (autoincrement) t->flags |= TF_Autoincrement;
    tavrel3ExprListDelete(c, columns);
    return;
  }
  if (autoincrement) {
    tavrel3ErrorMsg(parse, "AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY");
    tavrel3ExprListDelete(c, columns);
    return;
  }
  // The null table list tells tavrel3CreateIndex to work on parse->newTable. The column list
  // passes to it and is freed there, so this path does not delete it.
  tavrel3CreateIndex(parse, nullptr, nullptr, nullptr, columns, conflict, nullptr, nullptr,
                     sortOrder, 0);
}

void tavrel3AddCheckConstraint(Parse* parse, Expr* expr) {
  Table* t = parse->newTable;
  if (t != nullptr && !parse->declareVtab) {
    // A full copy: the parsed tree's tokens point into the statement's text, which is gone
    // when later statements compile the check.
    t->check = tavrel3ExprAnd(parse->db, t->check, tavrel3ExprDup(parse->db, expr, 0));
  }
  tavrel3ExprDelete(parse->db, expr);
}

// Records a foreign key of the table being defined. A null fromColumns means a constraint on the
// last column; a null toColumns leaves the target columns' names null. Both lists are freed at the
// end whatever happens.
void tavrel3CreateForeignKey(Parse* parse, ExprList* fromColumns, const Token* to,
                             ExprList* toColumns, int actions) {
  Connection* c = parse->db;
  Table* t = parse->newTable;
  // These are declared before the first goto because C++ does not allow a jump past an initialised
  // variable in the same scope.
  ForeignKey* fk = nullptr;
  int count = 0;
  int bytes = 0;
  char* z = nullptr;
  if (t == nullptr || parse->errorCount > 0 || parse->declareVtab) goto done;
  if (fromColumns == nullptr) {
    int last = t->columnCount - 1;
    if (last < 0) goto done;
    if (toColumns != nullptr && toColumns->count != 1) {
      tavrel3ErrorMsg(parse, "foreign key on %s should reference only one column of table %T",
                      t->columns[last].name, to);
      goto done;
    }
    count = 1;
  } else if (toColumns != nullptr && toColumns->count != fromColumns->count) {
    tavrel3ErrorMsg(parse,
                    "number of columns in foreign key does not match the number of columns in "
                    "the referenced table");
    goto done;
  } else {
    count = fromColumns->count;
  }
  // The record, its column array and all names share one allocation, so freeing the record frees
  // everything. For FOREIGN KEY(a,b) REFERENCES p(x,yy) the text part is 2 bytes for "p", 2 for
  // "x" and 3 for "yy", terminators included.
  bytes = static_cast<int>(sizeof(ForeignKey)) +
          count * static_cast<int>(sizeof(ForeignKeyColumn)) + static_cast<int>(to->length) + 1;
  if (toColumns != nullptr) {
    for (int i = 0; i < toColumns->count; i++) {
      bytes += tavrel3Strlen30(toColumns->items[i].name) + 1;
    }
  }
  fk = static_cast<ForeignKey*>(tavrel3DbMallocZero(c, bytes));
  if (fk == nullptr) goto done;
  fk->from = t;
  fk->nextFrom = t->foreignKeys;
  // The column array starts directly after the record and the names directly after the array. The
  // text comes last because characters need no alignment.
  fk->columns = reinterpret_cast<ForeignKeyColumn*>(&fk[1]);
  fk->columnCount = count;
  z = reinterpret_cast<char*>(&fk->columns[count]);
  fk->to = z;
  std::memcpy(z, to->text, to->length);
  z[to->length] = 0;
  tavrel3Dequote(z);
  // The step uses the token's length, not the length after dequoting, which may be shorter. That
  // matches the size reserved above; the gap is simply unused.
  z += to->length + 1;
  if (fromColumns == nullptr) {
    fk->columns[0].from = t->columnCount - 1;
  } else {
    for (int i = 0; i < count; i++) {
      int j;
      for (j = 0; j < t->columnCount; j++) {
        if (tavrel3StrICmp(t->columns[j].name, fromColumns->items[i].name) == 0) break;
      }
      if (j >= t->columnCount) {
        tavrel3ErrorMsg(parse, "unknown column \"%s\" in foreign key definition",
                        fromColumns->items[i].name);
        tavrel3DbFree(c, fk);
        fk = nullptr;
        goto done;
      }
      fk->columns[i].from = j;
    }
  }
  if (toColumns != nullptr) {
    for (int i = 0; i < count; i++) {
      int n = tavrel3Strlen30(toColumns->items[i].name);
      fk->columns[i].to = z;
      std::memcpy(z, toColumns->items[i].name, static_cast<std::size_t>(n));
      z[n] = 0;
      z += n + 1;
    }
  }
  fk->deferred = 0;
  // The actions arrive packed in one integer: delete in bits 0 to 7, update in bits 8 to 15 and
  // insert in bits 16 to 23. A value of 0x0201, for instance, gives 1 for delete and 2 for update.
  fk->deleteConflict = static_cast<std::uint8_t>(actions & 0xff);
  fk->updateConflict = static_cast<std::uint8_t>((actions >> 8) & 0xff);
  fk->insertConflict = static_cast<std::uint8_t>((actions >> 16) & 0xff);
  // The key joins the table's list only when it is complete, so the error paths above can drop it
  // without unlinking anything.
  t->foreignKeys = fk;
done:
  tavrel3ExprListDelete(c, fromColumns);
  tavrel3ExprListDelete(c, toColumns);
}

// New keys go to the front of the list, so its head is the key parsed last, which is the one a
// DEFERRABLE clause refers to.
void tavrel3DeferForeignKey(Parse* parse, int isDeferred) {
  Table* t = parse->newTable;
  if (t == nullptr || t->foreignKeys == nullptr) return;
  t->foreignKeys->deferred = static_cast<std::uint8_t>(isDeferred);
}

// Whether text can be written without quotes: letters, digits and underscores, not starting
// with a digit, not a keyword. A type name may also carry a parenthesised size.
static bool identifierIsBare(const char* text, bool isType) {
  std::size_t i = 0;
  // An empty string fails this test as well, so it is written as a pair of quotes instead of
  // vanishing from the text.
  if (!(std::isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_')) return false;
  while (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_') i++;
  if (tavrel3KeywordCode(std::string_view(text, i)) != TK_ID) return false;
  if (text[i] == 0) return true;
  if (!isType) return false;
  // ( [+|-] number [, [+|-] number] )
  if (text[i] != '(') return false;
  i++;
  // At most two numbers are accepted. "DECIMAL(10,2)" reads 10 in the first pass, sees the comma,
  // reads 2 in the second and ends at the closing parenthesis. "VARCHAR (10)" stops earlier, at
  // the space, and is therefore quoted.
  for (int part = 0; part < 2; part++) {
    if (text[i] == '+' || text[i] == '-') i++;
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    while (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.') i++;
    if (text[i] == ',' && part == 0) {
      i++;
      continue;
    }
    break;
  }
  return text[i] == ')' && text[i + 1] == 0;
}

// Appends text as an identifier (bare, or in double quotes with inner quotes doubled).
static char* appendIdentifier(Connection* c, char* out, const char* text, bool isType) {
  // The old string is passed twice, as the buffer to replace and as the first %s argument, so the
  // result begins with the text so far. A null result means that memory ran out, and callers must
  // test for it before appending again.
  if (identifierIsBare(text, isType)) return tavrel3MAppendf(c, out, "%s%s", out, text);
  return tavrel3MAppendf(c, out, "%s\"%w\"", out, text);
}

// The stored text of a table made by CREATE TABLE ... AS SELECT, from its columns.
static char* createTableStatement(Connection* c, Table* t) {
  // Gives the longest form a name can take: two quotes around it and each inner quote doubled. The
  // sum only chooses the layout and does not size any buffer.
  auto estimate = [](const char* z) {
    int n = 2;
    for (const char* p = z; *p != 0; p++) n += *p == '"' ? 2 : 1;
    return n;
  };
  int length = estimate(t->name);
  for (int i = 0; i < t->columnCount; i++) {
    length += estimate(t->columns[i].name);
    if (t->columns[i].type != nullptr) length += estimate(t->columns[i].type);
  }
  // Short definitions stay on one line. Table t with untyped columns a and b adds up to 3 + 3 + 3
  // = 9, which gives CREATE TABLE t(a,b). From 50 on, each column gets a line of its own.
  const char* first = length < 50 ? "" : "\n  ";
  const char* between = length < 50 ? "," : ",\n  ";
  const char* last = length < 50 ? ")" : "\n)";
  char* out = tavrel3MPrintf(c, "CREATE TABLE ");
  if (out != nullptr) out = appendIdentifier(c, out, t->name, false);
  if (out != nullptr) out = tavrel3MAppendf(c, out, "%s(", out);
  for (int i = 0; out != nullptr && i < t->columnCount; i++) {
    out = tavrel3MAppendf(c, out, "%s%s", out, i == 0 ? first : between);
    if (out != nullptr) out = appendIdentifier(c, out, t->columns[i].name, false);
    if (out != nullptr && t->columns[i].type != nullptr) {
      out = tavrel3MAppendf(c, out, "%s ", out);
      if (out != nullptr) out = appendIdentifier(c, out, t->columns[i].type, true);
    }
  }
  if (out != nullptr) out = tavrel3MAppendf(c, out, "%s%s", out, last);
  return out;
}

// Resolves the CHECK constraints of the table being defined against its own columns with the
// restrictions of CHECK (no sub-queries, no parameters), so that a constraint no row could ever
// be checked against is refused now rather than at every INSERT. The stored tree stays
// unresolved (each INSERT and UPDATE binds its own copy to the new row): a copy is resolved.
// Returns 1 on error (reported to the Parse).
static int resolveCheckConstraints(Parse* parse, Table* t) {
  if (t->check == nullptr) return 0;
  Connection* c = parse->db;
  Expr* copy = tavrel3ExprDup(c, t->check, 0);
  if (copy == nullptr) return 1;
  // A made-up FROM clause with the table as its only entry lets the ordinary name resolver find
  // the columns. No cursor is open for it, hence the -1; the resolved copy is used for its errors
  // and then discarded.
  SrcList from;
  std::memset(&from, 0, sizeof(from));
  from.count = 1;
  from.allocated = 1;
  from.items[0].table = t;
  from.items[0].cursor = -1;
  ResolveScope scope;
  std::memset(&scope, 0, sizeof(scope));
  scope.parse = parse;
  scope.from = &from;
  scope.isCheck = 1;
  int failed = tavrel3ResolveExprNames(&scope, copy);
  tavrel3ExprDelete(c, copy);
  return failed != 0 || parse->errorCount > 0 || c->allocFailed ? 1 : 0;
}

// Completes the definition begun by tavrel3StartTable. While loading, the Table moves into the
// schema's hash; in statement mode the program writes the master row and loads the real object
// when it runs. end marks the last token of the text and may be missing only when a SELECT
// supplies the columns.
void tavrel3EndTable(Parse* parse, const Token* constraints, const Token* end, Select* select) {
  Connection* c = parse->db;
  Table* t = parse->newTable;
  if ((end == nullptr || end->text == nullptr) && select == nullptr) return;
  if (parse->errorCount > 0 || c->allocFailed || t == nullptr) return;
  if (parse->declareVtab) {
    // A virtual table's declaration ends here: its columns are handed over, and neither the schema
    // nor the file is touched.
    if (select == nullptr) tavrel3VtabDeclareColumns(parse, t);
    return;
  }
  int database = tavrel3SchemaToIndex(c, t->schema);
  if (database < 0) return;
  // A schema being loaded was checked when it was created; its functions may not be
  // registered yet.
  if (!c->initBusy && resolveCheckConstraints(parse, t) != 0) return;
  // The root page comes from the master row being read, not from the text, which does not contain
  // it.
  if (c->initBusy) t->rootPage = c->initRootPage;

  if (!c->initBusy) {
    Vdbe* v = tavrel3GetVdbe(parse);
    if (v == nullptr) return;
    tavrel3VdbeAddOp1(v, OP_Close, 0);
    if (select != nullptr) {
      // The rows of the SELECT go into the new table's B-tree, whose root is in a register.
      tavrel3VdbeAddOp3(v, OP_OpenWrite, 1, parse->newTableRoot, database);
      tavrel3VdbeChangeP5(v, 1);
      // Cursor 1 is taken by the new table, so cursors opened by the SELECT must be numbered from
      // 2.
      parse->cursorCount = 2;
      // The columns are named before the select is generated: its `*` is expanded once, and
      // the new table's names must not take the connection's full_column_names form.
      Table* result = tavrel3ResultSetOfSelect(parse, select);
      if (result == nullptr) return;
      SelectDest dest;
      tavrel3SelectDestInit(&dest, SRT_Table, 1);
      tavrel3Select(parse, select, &dest);
      tavrel3VdbeAddOp1(v, OP_Close, 1);
      if (parse->errorCount > 0) {
        tavrel3DeleteTable(result);
        return;
      }
      // The columns are moved, not copied. Zeroing the fields in result afterwards keeps
      // tavrel3DeleteTable from freeing an array that t now owns.
      t->columnCount = result->columnCount;
      t->columns = result->columns;
      result->columnCount = 0;
      result->columns = nullptr;
      tavrel3DeleteTable(result);
    }
    const char* kind = t->select == nullptr ? "table" : "view";
    const char* kindUpper = t->select == nullptr ? "TABLE" : "VIEW";
    char* statement;
    if (select != nullptr) {
      statement = createTableStatement(c, t);
    } else {
      // The stored text runs from the name through the end token.
      const Token& name = parse->newTableName;
      // Measured from the unqualified name, so IF NOT EXISTS, TEMP and a database prefix are left
      // out. CREATE TABLE IF NOT EXISTS main.t(a) is stored as CREATE TABLE t(a).
      int n = static_cast<int>(end->text + end->length - name.text);
      statement = tavrel3MPrintf(c, "CREATE %s %.*s", kindUpper, n, name.text);
    }
    if (statement == nullptr) return;
    // Fills the placeholder row inserted by tavrel3StartTable. The two #n terms read the root page
    // and the rowid from their registers when the program runs, since neither is known yet.
    tavrel3NestedParse(parse,
                       "UPDATE %Q.%s SET type='%s', name=%Q, tbl_name=%Q, rootpage=#%d, sql=%Q "
                       "WHERE rowid=#%d",
                       schemaDbName(c, database), schemaMasterName(database), kind, t->name,
                       t->name, parse->newTableRoot, statement, parse->newTableRowid);
    tavrel3DbFree(c, statement);
    // Changing the cookie makes other connections, and statements prepared against the old schema,
    // notice that they have to reload.
    tavrel3ChangeCookie(parse, database);
    // The sequence table is created once per database, with the first AUTOINCREMENT table. Loading
    // it sets sequenceTable in tavrel3StartTable, so later tables skip this step.
    if ((t->flags & TF_Autoincrement) != 0 && t->schema->sequenceTable == nullptr) {
      tavrel3NestedParse(parse, "CREATE TABLE %Q.tavrel_sequence(name,seq)",
                         schemaDbName(c, database));
    }
    // The condition is on tbl_name, not name, so the rows of the table's automatic indexes are
    // loaded together with the table.
    char* where = tavrel3MPrintf(c, "tbl_name='%q'", t->name);
    if (where != nullptr) {
      tavrel3VdbeAddOp4(v, OP_ParseSchema, database, 0, 0, where, P4_DYNAMIC);
    }
    return;
  }

  Schema* s = t->schema;
  auto* old =
      static_cast<Table*>(tavrel3HashInsert(&s->tables, t->name, tavrel3Strlen30(t->name), t));
  // Getting the same pointer back means the insert ran out of memory. The table then remains in
  // parse->newTable and is not in the schema.
  if (old == t) {
    c->allocFailed = 1;
    return;
  }
  for (ForeignKey* fk = t->foreignKeys; fk != nullptr; fk = fk->nextFrom) {
    int length = tavrel3Strlen30(fk->to);
    auto* head = static_cast<ForeignKey*>(tavrel3HashFind(&s->foreignKeys, fk->to, length));
    // Keys that refer to the same parent name are chained through nextTo, and the hash holds the
    // newest one. The old head has to be read before the insert replaces it.
    fk->nextTo = head;
    if (tavrel3HashInsert(&s->foreignKeys, fk->to, length, fk) == fk) {
      fk->nextTo = nullptr;
      c->allocFailed = 1;
    }
  }
  // The schema owns the table now. If the pointer stayed here, the next tavrel3StartTable would
  // delete a table that is in use.
  parse->newTable = nullptr;
  c->tableCount++;
  c->flags |= TAVREL_InternChanges;
  if (t->select == nullptr && end != nullptr && end->text != nullptr &&
      parse->newTableName.text != nullptr) {
    const Token* stop = constraints != nullptr && constraints->text != nullptr ? constraints : end;
    const auto* from = reinterpret_cast<const char*>(parse->newTableName.text);
    // The offset, in characters, at which a new column's text can be inserted: 13 for "CREATE
    // TABLE " plus the distance from the name to the first table constraint or, without one, to
    // the end token. For t(a,b) the distance to the closing parenthesis is 5, which gives 18.
    t->addColumnOffset =
        13 + tavrel3Utf8CharLen(from,
                                static_cast<int>(reinterpret_cast<const char*>(stop->text) - from));
  }
}

// Creates a view as a Table that has a SELECT and no storage. tavrel3StartTable and
// tavrel3EndTable do the common work; this routine checks and copies the SELECT between them and
// works out where the stored text ends. The parsed SELECT is freed on every path.
void tavrel3CreateView(Parse* parse, const Token* begin, const Token* name1, const Token* name2,
                       Select* select, int isTemp, int ifNotExists) {
  Connection* c = parse->db;
  // The view outlives this statement, while values bound to parameters belong to it alone, so a
  // later use would have nothing to substitute.
  if (parse->varCount > 0) {
    tavrel3ErrorMsg(parse, "parameters are not allowed in views");
    tavrel3SelectDelete(c, select);
    return;
  }
  tavrel3StartTable(parse, name1, name2, isTemp, 1, 0, ifNotExists);
  Table* t = parse->newTable;
  if (t == nullptr || parse->errorCount > 0) {
    tavrel3SelectDelete(c, select);
    return;
  }
  SchemaFixer fixer;
  // Checks the databases that the SELECT refers to against the one holding the view. This must
  // precede the copy below, so that the view keeps the checked tree.
  if (tavrel3FixInit(&fixer, parse, tavrel3SchemaToIndex(c, t->schema), "view",
                     &parse->newTableName) &&
      tavrel3FixSelect(&fixer, select)) {
    tavrel3SelectDelete(c, select);
    return;
  }
  t->select = tavrel3SelectDup(c, select, EXPRDUP_REDUCE);
  tavrel3SelectDelete(c, select);
  if (c->allocFailed) return;
  // A view whose select does not compile (a missing table or column, a compound whose sides
  // differ) is refused now rather than stored to fail at every later use. A schema being
  // read keeps what it finds: its views are named when first used.
  if (!c->initBusy && tavrel3ViewGetColumnNames(parse, t) != 0) return;
  // The stored text ends with the last character of the SELECT: the last token read, unless
  // that is the terminating semicolon, less trailing white space and semicolons.
  Token last = parse->lastToken;
  const unsigned char* stop = last.text;
  if (stop != nullptr && stop[0] != ';') stop += last.length;
  int n = static_cast<int>(stop - begin->text);
  while (n > 0 && (begin->text[n - 1] == ';' || std::isspace(begin->text[n - 1]))) n--;
  Token end;
  // EndTable adds the token's length to its start, so a one-character token on the last character
  // marks the end exactly. For "CREATE VIEW v AS SELECT 1 ;" the distance to the semicolon is 26,
  // trimming the space leaves 25, and the token sits on the "1" at offset 24.
  end.text = begin->text + n - 1;
  end.length = 1;
  end.owned = 0;
  tavrel3EndTable(parse, nullptr, &end, nullptr);
}

// Makes sure a view's columns are known and returns 0 on success. columnCount serves as the state:
// positive means already computed, 0 not yet, and -1 being computed further up the call chain. For
// a virtual table the module is connected instead.
int tavrel3ViewGetColumnNames(Parse* parse, Table* table) {
  if ((table->flags & TF_Virtual) != 0) return tavrel3VtabCallConnect(parse, table) != TAVREL_OK;
  if (table->columnCount > 0) return 0;
  if (table->columnCount < 0) {
    tavrel3ErrorMsg(parse, "view %s is circularly defined", table->name);
    return 1;
  }
  // The columns come from compiling a copy of the view's select; columnCount is -1 meanwhile
  // so that a view reaching itself is reported instead of recursing.
  Connection* c = parse->db;
  Select* copy = tavrel3SelectDup(c, table->select, 0);
  if (copy == nullptr) return 1;
  table->columnCount = -1;
  // The columns join the schema, whose memory never comes from the connection's lookaside.
  // Naming them reads nothing: the authorizer hears of the view's reads when a statement
  // actually runs its select, in the view's context.
  int lookaside = c->lookaside.enabled;
  c->lookaside.enabled = 0;
  auto* authorizer = c->authorizer;
  c->authorizer = nullptr;
  Table* result = tavrel3ResultSetOfSelect(parse, copy);
  c->authorizer = authorizer;
  c->lookaside.enabled = lookaside;
  int failed = 0;
  if (result != nullptr) {
    table->columnCount = result->columnCount;
    table->columns = result->columns;
    result->columnCount = 0;
    result->columns = nullptr;
    tavrel3DeleteTable(result);
    // Tells tavrel3DropTable that this schema has at least one view with cached columns, so that
    // it can skip the scan when there is none.
    if (table->schema != nullptr) table->schema->flags |= DB_UnresetViews;
  } else {
    // Going back to 0 instead of leaving -1 lets a later use try again, without a false report of
    // a circular definition.
    table->columnCount = 0;
    failed = 1;
  }
  tavrel3SelectDelete(c, copy);
  return failed;
}

// ---------------------------------------------------------------------------------------------
// DROP TABLE and DROP VIEW.

// Frees root page `root` of database; a page the B-tree moved into the freed slot (auto-vacuum)
// has its master-table row updated to point at its new place.
static void destroyRootPage(Parse* parse, int root, int database) {
  Vdbe* v = tavrel3GetVdbe(parse);
  if (v == nullptr) return;
  // At run time this register receives the old number of the page that was moved into the freed
  // slot, or 0 if none was. The bare #n term in the WHERE clause is false for 0, so in that case
  // no row is updated.
  int r = schemaNewRegister(parse);
  tavrel3VdbeAddOp3(v, OP_Destroy, root, r, database);
  tavrel3NestedParse(parse, "UPDATE %Q.%s SET rootpage=%d WHERE #%d AND rootpage=#%d",
                     schemaDbName(parse->db, database), schemaMasterName(database), root, r, r);
}

// Destroys the table's B-tree and those of its indexes, largest root page first.
static void destroyTable(Parse* parse, Table* t) {
  int database = tavrel3SchemaToIndex(parse->db, t->schema);
  int destroyed = 0;
  for (;;) {
    int largest = 0;
    // Each round picks the largest root below the one just destroyed. With the table at 5 and
    // indexes at 7 and 3 the order is 7, 5, 3. Going upwards, freeing 3 could move page 7 into its
    // place, and the root numbers already compiled into the program would then be stale. The loop
    // ends when nothing smaller is left.
    if (destroyed == 0 || t->rootPage < destroyed) largest = t->rootPage;
    for (Index* x = t->indexes; x != nullptr; x = x->next) {
      int root = x->rootPage;
      if ((destroyed == 0 || root < destroyed) && root > largest) largest = root;
    }
    if (largest == 0) return;
    destroyRootPage(parse, largest, database);
    destroyed = largest;
  }
}

// Compiles DROP TABLE, DROP VIEW and the dropping of a virtual table. After the permission and
// kind checks, the program deletes the master and bookkeeping rows, frees the B-trees and removes
// the in-memory object. The name list is freed on every path.
void tavrel3DropTable(Parse* parse, SrcList* name, int isView, int ifExists) {
  Connection* c = parse->db;
  if (c->allocFailed || name == nullptr) goto done;
  {
    Table* t = tavrel3LocateTable(parse, isView, name->items[0].name, name->items[0].database);
    if (t == nullptr) {
      if (ifExists && parse->errorCount > 0) {
        // Missing and IF EXISTS: no error.
        tavrel3DbFree(c, parse->errMsg);
        parse->errMsg = nullptr;
        parse->errorCount = 0;
        parse->rc = TAVREL_OK;
        parse->schemaRetry = 0;
        // The statement does nothing because of what the schema now says. Checking the cookie at
        // run time has it compiled again if the table appears in the meantime.
        tavrel3CodeVerifyNamedDb(parse, name->items[0].database);
      }
      goto done;
    }
    // The module must be connected first, because the OP_VBegin below carries the table's vtab
    // object in the program.
    if ((t->flags & TF_Virtual) != 0 && tavrel3VtabCallConnect(parse, t) != TAVREL_OK) goto done;
    int database = tavrel3SchemaToIndex(c, t->schema);
    const char* dbName = schemaDbName(c, database);
    // Three questions go to the authorizer: deleting from the master table, the specific kind of
    // drop, and deleting the table's content. Anything other than OK ends the compilation before
    // any code is generated.
    if (tavrel3AuthCheck(parse, TAVREL_DELETE, schemaMasterName(database == 1 ? 1 : 0), nullptr,
                         dbName) != TAVREL_OK) {
      goto done;
    }
    int code;
    const char* arg2 = nullptr;
    if ((t->flags & TF_Virtual) != 0) {
      code = TAVREL_DROP_VTABLE;
      arg2 = t->moduleArgCount > 0 ? t->moduleArgs[0] : nullptr;
    } else if (isView) {
      code = database == 1 ? TAVREL_DROP_TEMP_VIEW : TAVREL_DROP_VIEW;
    } else {
      code = database == 1 ? TAVREL_DROP_TEMP_TABLE : TAVREL_DROP_TABLE;
    }
    if (tavrel3AuthCheck(parse, code, t->name, arg2, dbName) != TAVREL_OK) goto done;
    if (tavrel3AuthCheck(parse, TAVREL_DELETE, t->name, nullptr, dbName) != TAVREL_OK) goto done;
    if (schemaIsReserved(t->name)) {
      tavrel3ErrorMsg(parse, "table %s may not be dropped", t->name);
      goto done;
    }
    if (isView && t->select == nullptr) {
      tavrel3ErrorMsg(parse, "use DROP TABLE to delete table %s", t->name);
      goto done;
    }
    if (!isView && t->select != nullptr) {
      tavrel3ErrorMsg(parse, "use DROP VIEW to delete view %s", t->name);
      goto done;
    }
    Vdbe* v = tavrel3GetVdbe(parse);
    if (v == nullptr) goto done;
    tavrel3BeginWriteOperation(parse, 1, database);
    if ((t->flags & TF_Virtual) != 0) {
      tavrel3VdbeAddOp4(v, OP_VBegin, 0, 0, 0, reinterpret_cast<const char*>(t->vtab), P4_VTAB);
    }
    // Triggers are dropped with the table: their master-table rows go with the DELETE below
    // only for the table's own database, so each is removed by name.
    // The list includes temporary triggers on a table of another database.
    for (Trigger* tr = tavrel3TriggerList(parse, t); tr != nullptr; tr = tr->next) {
      int trDb = tavrel3SchemaToIndex(c, tr->schema);
      tavrel3NestedParse(parse, "DELETE FROM %Q.%s WHERE name=%Q AND type='trigger'",
                         schemaDbName(c, trDb), schemaMasterName(trDb), tr->name);
      // The program needs its own copy of the name, since it lives longer than this compilation
      // and running it removes the trigger that owns the original.
      tavrel3VdbeAddOp4(v, OP_DropTrigger, trDb, 0, 0, tavrel3DbStrDup(c, tr->name), P4_DYNAMIC);
    }
    if ((t->flags & TF_Autoincrement) != 0) {
      // Removes the saved counter, so that a new table of the same name does not continue the old
      // table's numbering.
      tavrel3NestedParse(parse, "DELETE FROM %s.tavrel_sequence WHERE name=%Q", dbName, t->name);
    }
    // Matching on tbl_name removes the table's own row and those of its indexes with one
    // statement.
    tavrel3NestedParse(parse, "DELETE FROM %Q.%s WHERE tbl_name=%Q and type!='trigger'", dbName,
                       schemaMasterName(database), t->name);
    // The statistics table is optional, and a nested DELETE on a missing table would fail to
    // compile and take the whole statement with it.
    if (tavrel3FindTable(c, "tavrel_stat1", dbName) != nullptr) {
      tavrel3NestedParse(parse, "DELETE FROM %Q.tavrel_stat1 WHERE tbl=%Q", dbName, t->name);
    }
    // Views and virtual tables have no B-tree here, so there are no root pages to free.
    if (t->select == nullptr && (t->flags & TF_Virtual) == 0) destroyTable(parse, t);
    if ((t->flags & TF_Virtual) != 0) {
      tavrel3VdbeAddOp4(v, OP_VDestroy, database, 0, 0, tavrel3DbStrDup(c, t->name), P4_DYNAMIC);
    }
    tavrel3VdbeAddOp4(v, OP_DropTable, database, 0, 0, tavrel3DbStrDup(c, t->name), P4_DYNAMIC);
    tavrel3ChangeCookie(parse, database);
    // Views of this database recompute their columns on next use.
    Schema* s = t->schema;
    // Any view in this database may read the dropped table, so the cached columns of all its views
    // are discarded. tavrel3ViewGetColumnNames computes them again when needed.
    if ((s->flags & DB_UnresetViews) != 0) {
      for (HashElem* e = tavrel3HashFirst(&s->tables); e != nullptr; e = tavrel3HashNext(e)) {
        auto* view = static_cast<Table*>(tavrel3HashData(e));
        if (view->select != nullptr) schemaFreeColumns(c, view);
      }
      s->flags &= static_cast<std::uint16_t>(~DB_UnresetViews);
    }
  }
done:
  tavrel3SrcListDelete(c, name);
}

// ---------------------------------------------------------------------------------------------
// CREATE INDEX, DROP INDEX, REINDEX.

// Links index into its table's list: REPLACE indexes stay after all others.
static void linkIndex(Table* t, Index* x) {
  // Everything but a REPLACE index can go to the front, and so can a REPLACE index when the list
  // is empty or already starts with one. Otherwise it goes before the first REPLACE index: adding
  // R2 to A, R1 gives A, R2, R1.
  if (x->conflict != OE_Replace || t->indexes == nullptr || t->indexes->conflict == OE_Replace) {
    x->next = t->indexes;
    t->indexes = x;
    return;
  }
  Index* other = t->indexes;
  while (other->next != nullptr && other->next->conflict != OE_Replace) other = other->next;
  x->next = other->next;
  other->next = x;
}

// Makes an index for CREATE INDEX (tableList given) or for a UNIQUE or PRIMARY KEY constraint on
// parse->newTable (tableList null, no name). It frees both lists and, at the end, any index that
// was not linked to a table. Constraint indexes are linked in both modes; one from CREATE INDEX is
// linked only while loading.
void tavrel3CreateIndex(Parse* parse, const Token* name1, const Token* name2, SrcList* tableList,
                        ExprList* columns, int conflict, const Token* start, const Token* end,
                        int sortOrder, int ifNotExists) {
  Connection* c = parse->db;
  Table* t = nullptr;
  Index* index = nullptr;
  char* name = nullptr;
  int database = 0;
  const Token* unqualified = nullptr;
  // Tracks the list to free at the end, which may be one built further down when the caller passed
  // none.
  ExprList* owned = columns;
  if (parse->errorCount > 0 || c->allocFailed || parse->declareVtab) goto done;

  if (tableList != nullptr) {
    // An explicit CREATE INDEX.
    database = tavrel3TwoPartName(parse, name1, name2, &unqualified);
    if (database < 0) goto done;
    if (!c->initBusy) {
      Table* target = tavrel3FindTable(c, tableList->items[0].name, tableList->items[0].database);
      // An unqualified index on a temporary table belongs in the temporary database, next to its
      // table.
      if ((name2 == nullptr || name2->length == 0) && target != nullptr &&
          tavrel3SchemaToIndex(c, target->schema) == 1) {
        database = 1;
      }
    }
    SchemaFixer fixer;
    if (tavrel3FixInit(&fixer, parse, database, "index", unqualified) &&
        tavrel3FixSrcList(&fixer, tableList)) {
      goto done;
    }
    t = tavrel3LocateTable(parse, 0, tableList->items[0].name, tableList->items[0].database);
    if (t == nullptr || c->allocFailed) goto done;
    if (database == 1 && tavrel3SchemaToIndex(c, t->schema) != 1) {
      tavrel3ErrorMsg(parse, "index %T cannot reference objects in database %s", unqualified,
                      schemaDbName(c, tavrel3SchemaToIndex(c, t->schema)));
      goto done;
    }
  } else {
    t = parse->newTable;
    if (t == nullptr) goto done;
    database = tavrel3SchemaToIndex(c, t->schema);
  }
  // Reserved names start with the seven characters "tavrel_", so name + 7 is the rest.
  // "tavrel_altertab_x" continues with "altertab_" and may be indexed although its name is
  // reserved.
  if (schemaIsReserved(t->name) && tavrel3StrNICmp(t->name + 7, "altertab_", 9) != 0) {
    tavrel3ErrorMsg(parse, "table %s may not be indexed", t->name);
    goto done;
  }
  if (t->select != nullptr) {
    tavrel3ErrorMsg(parse, "views may not be indexed");
    goto done;
  }
  if ((t->flags & TF_Virtual) != 0) {
    tavrel3ErrorMsg(parse, "virtual tables may not be indexed");
    goto done;
  }
  if (unqualified != nullptr) {
    name = tavrel3NameFromToken(c, unqualified);
    if (name == nullptr) goto done;
    if (tavrel3CheckObjectName(parse, name) != TAVREL_OK) goto done;
    if (!c->initBusy) {
      if (tavrel3FindTable(c, name, nullptr) != nullptr) {
        tavrel3ErrorMsg(parse, "there is already a table named %s", name);
        goto done;
      }
    }
    if (tavrel3FindIndex(c, name, schemaDbName(c, database)) != nullptr) {
      if (!ifNotExists) {
        tavrel3ErrorMsg(parse, "index %s already exists", name);
      } else {
        tavrel3CodeVerifySchema(parse, database);  // as for CREATE TABLE IF NOT EXISTS
      }
      goto done;
    }
  } else {
    // Automatic names count the indexes already on the table, so the first one on t is
    // tavrel_autoindex_t_1. The constraints are parsed in the same order when the stored text is
    // loaded, so each index gets the same name again and matches its master row.
    int n = 1;
    for (Index* x = t->indexes; x != nullptr; x = x->next) n++;
    name = tavrel3MPrintf(c, "tavrel_autoindex_%s_%d", t->name, n);
    if (name == nullptr) goto done;
  }
  {
    const char* dbName = schemaDbName(c, database);
    if (tavrel3AuthCheck(parse, TAVREL_INSERT, schemaMasterName(database == 1 ? 1 : 0), nullptr,
                         dbName) != TAVREL_OK) {
      goto done;
    }
    int code = database == 1 ? TAVREL_CREATE_TEMP_INDEX : TAVREL_CREATE_INDEX;
    if (tavrel3AuthCheck(parse, code, name, t->name, dbName) != TAVREL_OK) goto done;
  }
  if (columns == nullptr) {
    // A UNIQUE or PRIMARY KEY column constraint: the last column.
    if (t->columnCount < 1) goto done;
    // The token borrows the column's name instead of owning it, as it is needed only while the
    // one-item list is built.
    Token last;
    last.text = reinterpret_cast<const unsigned char*>(t->columns[t->columnCount - 1].name);
    last.length = static_cast<unsigned>(tavrel3Strlen30(t->columns[t->columnCount - 1].name));
    last.owned = 0;
    owned = columns = tavrel3ExprListAppend(parse, nullptr, nullptr, &last);
    if (columns == nullptr) goto done;
    columns->items[0].sortOrder = static_cast<std::uint8_t>(sortOrder);
  }
  {
    // One block: the record, the column, estimate, collation-pointer and sort-order arrays, the
    // name and the explicit collation names.
    int extra = 0;
    for (int i = 0; i < columns->count; i++) {
      Expr* e = columns->items[i].expr;
      if (e != nullptr && (e->flags & EP_ExpCollate) != 0) {
        // The 7 is the size of "BINARY" with its terminator, the name copied below when the
        // expression has no collation record. The two places must agree, or the copy would overrun
        // the block.
        extra += e->collation != nullptr ? tavrel3Strlen30(e->collation->name) + 1 : 7;
      }
    }
    int n = columns->count;
    int nameLength = tavrel3Strlen30(name);
    int bytes = static_cast<int>(sizeof(Index)) + n * static_cast<int>(sizeof(char*)) +
                (n + 1) * static_cast<int>(sizeof(unsigned)) + n * static_cast<int>(sizeof(int)) +
                n + nameLength + 1 + extra + 8;
    index = static_cast<Index*>(tavrel3DbMallocZero(c, bytes));
    if (index == nullptr) goto done;
    // The arrays run from the strictest alignment to the loosest: pointers, integers, bytes, then
    // text, so no padding is needed between them. With 8-byte pointers, two columns and the name
    // "idx" they take 16 + 12 + 8 + 2 + 4 = 42 bytes.
    auto* p = reinterpret_cast<char*>(&index[1]);
    index->collations = reinterpret_cast<char**>(p);
    p += n * sizeof(char*);
    index->rowEstimates = reinterpret_cast<unsigned*>(p);
    // There is one more estimate than there are columns, so this step is n + 1 while the arrays
    // around it have n entries.
    p += (n + 1) * sizeof(unsigned);
    index->columns = reinterpret_cast<int*>(p);
    p += n * sizeof(int);
    index->sortOrders = reinterpret_cast<std::uint8_t*>(p);
    p += n;
    index->name = p;
    std::memcpy(p, name, static_cast<std::size_t>(nameLength) + 1);
    p += nameLength + 1;
    index->columnCount = n;
    index->table = t;
    index->conflict = static_cast<std::uint8_t>(conflict);
    index->autoIndex = unqualified == nullptr ? 1 : 0;
    index->schema = c->databases[database].schema;
    // Below format 4 a DESC in the text is accepted but the column is stored as ascending, since
    // the file format has no descending indexes.
    bool descAllowed = c->databases[database].schema->fileFormat >= 4;
    for (int i = 0; i < n; i++) {
      const char* columnName = columns->items[i].name;
      int j;
      for (j = 0; j < t->columnCount; j++) {
        if (tavrel3StrICmp(columnName, t->columns[j].name) == 0) break;
      }
      if (j >= t->columnCount) {
        tavrel3ErrorMsg(parse, "table %s has no column named %s", t->name, columnName);
        goto done;
      }
      index->columns[i] = j;
      const char* collation = nullptr;
      Expr* e = columns->items[i].expr;
      if (e != nullptr && (e->flags & EP_ExpCollate) != 0) {
        // The explicit COLLATE name, copied into the block.
        const char* z = e->collation != nullptr ? e->collation->name : "BINARY";
        int length = tavrel3Strlen30(z);
        std::memcpy(p, z, static_cast<std::size_t>(length) + 1);
        collation = p;
        p += length + 1;
      } else if (t->columns[j].collation != nullptr) {
        // The pointer is shared with the column, which remains its owner. tavrel3AddCollateType
        // has to update it when it replaces the string.
        collation = t->columns[j].collation;
      } else {
        // The default collation is always BINARY. The name is the static text, not the
        // connection's record: in shared-cache mode the index outlives this connection.
        collation = "BINARY";
      }
      if (!c->initBusy && tavrel3LocateCollSeq(parse, collation, -1) == nullptr &&
          parse->errorCount > 0) {
        goto done;
      }
      index->collations[i] = const_cast<char*>(collation);
      index->sortOrders[i] = descAllowed ? columns->items[i].sortOrder : 0;
    }
    // The estimates until "tavrel_stat1" says otherwise.
    tavrel3DefaultRowEst(index);
  }
  if (t == parse->newTable) {
    // Constraint index: an index with the same columns already there absorbs this one.
    for (Index* other = t->indexes; other != nullptr; other = other->next) {
      if (other->columnCount != index->columnCount) continue;
      bool same = true;
      for (int k = 0; k < other->columnCount && same; k++) {
        const char* a = other->collations[k];
        const char* b = index->collations[k];
        same = other->columns[k] == index->columns[k] &&
               other->sortOrders[k] == index->sortOrders[k] &&
               (a == b || (a != nullptr && b != nullptr && tavrel3StrICmp(a, b) == 0));
      }
      if (!same) continue;
      if (other->conflict != index->conflict) {
        // The index that stays must carry the stricter information. If it has no explicit action
        // it takes the new one; two different explicit actions are an error. A new index without
        // an explicit action changes nothing.
        if (other->conflict == OE_Default) {
          other->conflict = index->conflict;
        } else if (index->conflict != OE_Default) {
          tavrel3ErrorMsg(parse, "conflicting ON CONFLICT clauses specified");
        }
      }
      // The duplicate is freed at the end and no code has been generated for it yet, so the file
      // gets neither a B-tree nor a master row for it.
      goto done;
    }
  }
  if (c->initBusy) {
    auto* old = static_cast<Index*>(tavrel3HashInsert(&index->schema->indexes, index->name,
                                                      tavrel3Strlen30(index->name), index));
    if (old == index) {
      c->allocFailed = 1;
      goto done;
    }
    c->flags |= TAVREL_InternChanges;
    // The row being read belongs to the index only for an explicit CREATE INDEX. For a constraint
    // index, initRootPage is that of the table whose text is being parsed, so the index's own root
    // stays 0 here.
    if (tableList != nullptr) index->rootPage = c->initRootPage;
  } else {
    Vdbe* v = tavrel3GetVdbe(parse);
    if (v == nullptr) goto done;
    int regRoot = schemaNewRegister(parse);
    tavrel3BeginWriteOperation(parse, 1, database);
    tavrel3VdbeAddOp2(v, OP_CreateIndex, database, regRoot);
    char* statement = nullptr;
    // A constraint index has no text of its own, so statement stays null and %Q writes NULL.
    // Otherwise the text starts at the unqualified name, for example CREATE UNIQUE INDEX i ON
    // t(a).
    if (start != nullptr && start->text != nullptr && end != nullptr && end->text != nullptr) {
      int n = static_cast<int>(end->text + end->length - unqualified->text);
      statement = tavrel3MPrintf(c, "CREATE%s INDEX %.*s", conflict == OE_None ? "" : " UNIQUE", n,
                                 unqualified->text);
    }
    tavrel3NestedParse(parse, "INSERT INTO %Q.%s VALUES('index',%Q,%Q,#%d,%Q);",
                       schemaDbName(c, database), schemaMasterName(database), index->name, t->name,
                       regRoot, statement);
    tavrel3DbFree(c, statement);
    // Only an index on an existing table has rows to collect. For a constraint index the table is
    // still empty, and EndTable changes the cookie and loads the schema.
    if (tableList != nullptr) {
      index->rootPage = 0;
      tavrel3RefillIndex(parse, index, regRoot);
      tavrel3ChangeCookie(parse, database);
      char* where = tavrel3MPrintf(c, "name='%q'", index->name);
      if (where != nullptr) {
        tavrel3VdbeAddOp4(v, OP_ParseSchema, database, 0, 0, where, P4_DYNAMIC);
      }
      // Expires prepared statements, so that they are compiled again and can take the new index
      // into account.
      tavrel3VdbeAddOp1(v, OP_Expire, 0);
    }
  }
  if (c->initBusy || tableList == nullptr) {
    linkIndex(t, index);
    // The table's list owns the index now. Clearing the pointer keeps the cleanup below from
    // deleting it.
    index = nullptr;
  }
done:
  tavrel3DeleteIndex(index);
  tavrel3ExprListDelete(c, owned);
  tavrel3SrcListDelete(c, tableList);
  tavrel3DbFree(c, name);
}

// Generates the loop that fills an index from its table. A rootRegister of 0 or more names the
// register holding the root of a B-tree just created; a negative one means the existing tree at
// index->rootPage is cleared and rebuilt.
void tavrel3RefillIndex(Parse* parse, Index* index, int rootRegister) {
  Connection* c = parse->db;
  Table* t = index->table;
  int database = tavrel3SchemaToIndex(c, index->schema);
  if (tavrel3AuthCheck(parse, TAVREL_REINDEX, index->name, nullptr, schemaDbName(c, database)) !=
      TAVREL_OK) {
    return;
  }
  tavrel3TableLock(parse, database, t->rootPage, 1, t->name);
  Vdbe* v = tavrel3GetVdbe(parse);
  if (v == nullptr) return;
  int tableCursor = parse->cursorCount++;
  int indexCursor = parse->cursorCount++;
  int root = rootRegister >= 0 ? rootRegister : index->rootPage;
  if (rootRegister < 0) tavrel3VdbeAddOp2(v, OP_Clear, root, database);
  KeyInfo* key = tavrel3IndexKeyinfo(parse, index);
  // The program takes over the key description along with this instruction, so it must not be
  // freed here. It has to be attached at open time because it decides how entries are compared.
  tavrel3VdbeAddOp4(v, OP_OpenWrite, indexCursor, root, database,
                    reinterpret_cast<const char*>(key), P4_KEYINFO_HANDOFF);
  if (rootRegister >= 0) tavrel3VdbeChangeP5(v, 1);
  tavrel3OpenTable(parse, tableCursor, database, t, OP_OpenRead);
  // The jump target is patched after the loop, so an empty table goes straight to the Close
  // instructions. OP_Next returns to loop + 1, the first instruction of the body.
  int loop = tavrel3VdbeAddOp2(v, OP_Rewind, tableCursor, 0);
  // The key: each indexed column, then the rowid, as one record.
  int n = index->columnCount;
  // One block of n + 2 registers is reserved. With two columns and 10 registers in use, the
  // columns go to 11 and 12, the rowid to 13 and the finished record to 14.
  int base = parse->registerCount + 1;
  parse->registerCount += n + 2;
  for (int i = 0; i < n; i++) {
    int column = index->columns[i];
    // This column is an alias of the rowid, and its value is not stored in the row itself, so it
    // is taken from the cursor's key.
    if (column == t->primaryKey) {
      tavrel3VdbeAddOp2(v, OP_Rowid, tableCursor, base + i);
    } else {
      // Rows older than an ADD COLUMN are indexed with the column's default, as they read.
      int r = tavrel3ExprCodeGetColumn(parse, t, column, tableCursor, base + i, 0);
      if (r != base + i) tavrel3VdbeAddOp2(v, OP_Copy, r, base + i);  // already read there
    }
  }
  tavrel3VdbeAddOp2(v, OP_Rowid, tableCursor, base + n);
  int record = base + n + 1;
  tavrel3VdbeAddOp3(v, OP_MakeRecord, base, n + 1, record);
  if (index->conflict != OE_None) {
    // If one of the n key columns is null the check is skipped, because nulls never count as
    // equal. OP_IsUnique jumps when no other row has the same key; otherwise execution falls
    // through to OP_Halt, which undoes the statement. The check must precede the insert.
    int skip = tavrel3VdbeAddOp3(v, OP_IsNull, base, 0, n);
    int ok = tavrel3VdbeAddOp4(v, OP_IsUnique, indexCursor, 0, base + n,
                               reinterpret_cast<const char*>(static_cast<std::intptr_t>(record)),
                               P4_INT32);
    tavrel3VdbeAddOp4(v, OP_Halt, TAVREL_CONSTRAINT, OE_Abort, 0, "indexed columns are not unique",
                      P4_STATIC);
    tavrel3VdbeJumpHere(v, skip);
    tavrel3VdbeJumpHere(v, ok);
  }
  tavrel3VdbeAddOp2(v, OP_IdxInsert, indexCursor, record);
  tavrel3VdbeAddOp2(v, OP_Next, tableCursor, loop + 1);
  tavrel3VdbeJumpHere(v, loop);
  tavrel3VdbeAddOp1(v, OP_Close, tableCursor);
  tavrel3VdbeAddOp1(v, OP_Close, indexCursor);
}

// Compiles DROP INDEX: it deletes the index's master and statistics rows, frees its B-tree and has
// the in-memory index removed when the program runs. The table itself is not changed, and the name
// list is freed on every path.
void tavrel3DropIndex(Parse* parse, SrcList* name, int ifExists) {
  Connection* c = parse->db;
  if (c->allocFailed || name == nullptr) goto done;
  if (tavrel3ReadSchema(parse) != TAVREL_OK) goto done;
  {
    Index* index = tavrel3FindIndex(c, name->items[0].name, name->items[0].database);
    if (index == nullptr) {
      if (!ifExists) {
        tavrel3ErrorMsg(parse, "no such index: %S", name, 0);
        parse->schemaRetry = 1;
      } else {
        tavrel3CodeVerifyNamedDb(parse, name->items[0].database);
      }
      goto done;
    }
    // Such an index is what enforces its constraint, which is still part of the table's stored
    // text. It goes only when the table is dropped.
    if (index->autoIndex) {
      tavrel3ErrorMsg(parse,
                      "index associated with UNIQUE or PRIMARY KEY constraint cannot be dropped");
      goto done;
    }
    int database = tavrel3SchemaToIndex(c, index->schema);
    const char* dbName = schemaDbName(c, database);
    Table* t = index->table;
    if (tavrel3AuthCheck(parse, TAVREL_DELETE, schemaMasterName(database == 1 ? 1 : 0), nullptr,
                         dbName) != TAVREL_OK) {
      goto done;
    }
    int code = database != 0 ? TAVREL_DROP_TEMP_INDEX : TAVREL_DROP_INDEX;
    if (tavrel3AuthCheck(parse, code, index->name, t->name, dbName) != TAVREL_OK) goto done;
    Vdbe* v = tavrel3GetVdbe(parse);
    if (v == nullptr) goto done;
    tavrel3BeginWriteOperation(parse, 1, database);
    tavrel3NestedParse(parse, "DELETE FROM %Q.%s WHERE name=%Q", dbName, schemaMasterName(database),
                       index->name);
    if (tavrel3FindTable(c, "tavrel_stat1", dbName) != nullptr) {
      tavrel3NestedParse(parse, "DELETE FROM %Q.tavrel_stat1 WHERE idx=%Q", dbName, index->name);
    }
    tavrel3ChangeCookie(parse, database);
    // The root number is taken from the schema at compile time. If freeing it moves another page
    // into the slot, the UPDATE in destroyRootPage corrects that page's master row.
    destroyRootPage(parse, index->rootPage, database);
    tavrel3VdbeAddOp4(v, OP_DropIndex, database, 0, 0, tavrel3DbStrDup(c, index->name), P4_DYNAMIC);
  }
done:
  tavrel3SrcListDelete(c, name);
}

static void reindexIndex(Parse* parse, Index* index) {
  int database = tavrel3SchemaToIndex(parse->db, index->schema);
  tavrel3BeginWriteOperation(parse, 0, database);
  // The -1 selects the existing B-tree, so its content is cleared before it is filled again.
  tavrel3RefillIndex(parse, index, -1);
}

static bool indexUsesCollation(const Index* index, const char* collation) {
  for (int i = 0; i < index->columnCount; i++) {
    const char* z = index->collations[i];
    if (z != nullptr && tavrel3StrICmp(z, collation) == 0) return true;
  }
  return false;
}

// Rebuilds every index of every database, or those using `collation` when given.
static void reindexAll(Parse* parse, const char* collation) {
  Connection* c = parse->db;
  for (int i = 0; i < c->databaseCount; i++) {
    Schema* s = c->databases[i].schema;
    // A database may have no schema attached, in which case it has no indexes to rebuild.
    if (s == nullptr) continue;
    for (HashElem* e = tavrel3HashFirst(&s->tables); e != nullptr; e = tavrel3HashNext(e)) {
      auto* t = static_cast<Table*>(tavrel3HashData(e));
      for (Index* x = t->indexes; x != nullptr; x = x->next) {
        if (collation == nullptr || indexUsesCollation(x, collation)) reindexIndex(parse, x);
      }
    }
  }
}

// Handles the forms of REINDEX: without a name everything is rebuilt, a collation name selects the
// indexes that use it, and otherwise the name must be a table, for all its indexes, or a single
// index.
void tavrel3Reindex(Parse* parse, const Token* name1, const Token* name2) {
  Connection* c = parse->db;
  if (tavrel3ReadSchema(parse) != TAVREL_OK) return;
  if (name1 == nullptr || name1->text == nullptr) {
    reindexAll(parse, nullptr);
    return;
  }
  if (name2 == nullptr || name2->text == nullptr || name2->length == 0) {
    char* z = tavrel3NameFromToken(c, name1);
    if (z == nullptr) return;
    int encoding = c->databases[0].schema->encoding;
    // A single name is tried as a collation first, so a table or index of the same name is reached
    // only when qualified with its database. The final 0 asks for a lookup without creating an
    // entry, so an unknown name falls through to the object search.
    if (tavrel3FindCollSeq(c, encoding, z, -1, 0) != nullptr) {
      reindexAll(parse, z);
      tavrel3DbFree(c, z);
      return;
    }
    tavrel3DbFree(c, z);
  }
  const Token* unqualified = nullptr;
  int database = tavrel3TwoPartName(parse, name1, name2, &unqualified);
  if (database < 0) return;
  char* z = tavrel3NameFromToken(c, unqualified);
  if (z == nullptr) return;
  const char* dbName = schemaDbName(c, database);
  Table* t = tavrel3FindTable(c, z, dbName);
  if (t != nullptr) {
    for (Index* x = t->indexes; x != nullptr; x = x->next) reindexIndex(parse, x);
  } else if (Index* x = tavrel3FindIndex(c, z, dbName); x != nullptr) {
    reindexIndex(parse, x);
  } else {
    tavrel3ErrorMsg(parse, "unable to identify the object to be reindexed");
  }
  tavrel3DbFree(c, z);
}
