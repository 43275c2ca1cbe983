// ALTER TABLE: RENAME TO rewrites the stored CREATE statements of the table, its indexes and
// its triggers through two SQL functions and reloads them; ADD COLUMN splices the new column's
// definition into the stored CREATE TABLE text, so old rows simply lack the column and read
// its default. Neither touches a row of the table.
#include <cstring>

#include "parse/parse_int.h"
#include "parse/schema.h"
#include "parse/schema_int.h"
#include "parse/token_codes.h"
#include "parse/tokenize.h"
#include "util/utf.h"
#include "vdbe/vdbe.h"
#include "vdbe/vdbe_mem.h"
#include "vtab/vtab.h"

// The next token of z (kind in *kind), white space and comments reported as TK_SPACE; 0 at
// the end of the text.
static int nextToken(const unsigned char* z, int* kind) {
  // Kind 0 with length 0 marks the end of the text. Callers add the length to their cursor, so a
  // cursor at the terminator stays there.
  if (*z == 0) {
    *kind = 0;
    return 0;
  }
  const char* s = reinterpret_cast<const char*>(z);
  return tavrel3GetToken(std::string_view(s, std::strlen(s)), kind);
}

// tavrel_rename_table(sql, newName): the token just before the first "(" or USING is the
// table's name; it is replaced by the new name in double quotes.
static void renameTableFunc(tavrel3_context* ctx, int, tavrel3_value** argv) {
  const unsigned char* sql = tavrel3_value_text(argv[0]);
  const unsigned char* name = tavrel3_value_text(argv[1]);
  // A NULL argument leaves the result unset, so a master row with no stored sql keeps NULL through
  // the rename UPDATE.
  if (sql == nullptr || name == nullptr) return;
  const unsigned char* cursor = sql;
  const unsigned char* nameStart = nullptr;
  int nameLength = 0;
  int length = 0;
  int kind = 0;
  do {
    if (*cursor == 0) return;  // no "(" or USING: not a CREATE TABLE text
    // The name candidate trails one token behind the cursor, with white space skipped by the inner
    // loop. For "CREATE TABLE t1(a)" it is CREATE, then TABLE, then t1, and the loop stops when
    // the cursor reaches "(", with nameStart on t1 and nameLength 2.
    nameStart = cursor;
    nameLength = length;
    do {
      cursor += length;
      length = nextToken(cursor, &kind);
    } while (kind == TK_SPACE);
  } while (kind != TK_LP && kind != TK_USING && kind != 0);
  if (kind == 0) return;
  Connection* c = tavrel3_context_db_handle(ctx);
  // Joins the text before the old name, the quoted new name and the text after the old name.
  // Renaming to t2 turns "CREATE TABLE t1(a)" into CREATE TABLE "t2"(a), and everything else in
  // the statement is kept as typed.
  char* result = tavrel3MPrintf(c, "%.*s\"%w\"%s", static_cast<int>(nameStart - sql), sql, name,
                                nameStart + nameLength);
  if (result == nullptr) {
    tavrel3_result_error_nomem(ctx);
    return;
  }
  // TAVREL_TRANSIENT makes the result a copy, which is why the buffer can be freed right
  // afterwards.
  tavrel3_result_text(ctx, result, -1, TAVREL_TRANSIENT);
  tavrel3DbFree(c, result);
}

// tavrel_rename_trigger(sql, newTableName): the table is the token directly after ON or "."
// that is directly followed by WHEN, FOR or BEGIN.
static void renameTriggerFunc(tavrel3_context* ctx, int, tavrel3_value** argv) {
  const unsigned char* sql = tavrel3_value_text(argv[0]);
  const unsigned char* name = tavrel3_value_text(argv[1]);
  if (sql == nullptr || name == nullptr) return;
  const unsigned char* cursor = sql;
  const unsigned char* nameStart = nullptr;
  int nameLength = 0;
  int length = 0;
  int kind = 0;
  // Starting at 3 means the test for 2 cannot succeed before an ON or "." has reset the count.
  int distance = 3;  // tokens since the last ON or "."
  do {
    if (*cursor == 0) return;  // the text ended first: NULL
    nameStart = cursor;
    nameLength = length;
    do {
      cursor += length;
      length = nextToken(cursor, &kind);
    } while (kind == TK_SPACE);
    distance++;
    // The reset at "." handles a qualified name. In "ON main.t1 FOR", ON gives 0, main 1, "." 0
    // again, t1 1 and FOR 2, so the loop ends with nameStart on t1 and leaves "main." in front of
    // it.
    if (kind == TK_DOT || kind == TK_ON) distance = 0;
  } while (distance != 2 || (kind != TK_WHEN && kind != TK_FOR && kind != TK_BEGIN));
  Connection* c = tavrel3_context_db_handle(ctx);
  char* result = tavrel3MPrintf(c, "%.*s\"%w\"%s", static_cast<int>(nameStart - sql), sql, name,
                                nameStart + nameLength);
  if (result == nullptr) {
    tavrel3_result_error_nomem(ctx);
    return;
  }
  tavrel3_result_text(ctx, result, -1, TAVREL_TRANSIENT);
  tavrel3DbFree(c, result);
}

int tavrel3AlterFunctions(Connection* c) {
  // The nested UPDATE statements of tavrel3AlterRenameTable call both functions by these names and
  // with two arguments, so names and counts must change together. The second is registered only if
  // the first succeeded.
  int rc = tavrel3_create_function(c, "tavrel_rename_table", 2, TAVREL_UTF8, nullptr,
                                   renameTableFunc, nullptr, nullptr);
  if (rc == TAVREL_OK) {
    rc = tavrel3_create_function(c, "tavrel_rename_trigger", 2, TAVREL_UTF8, nullptr,
                                 renameTriggerFunc, nullptr, nullptr);
  }
  return rc;
}

// "name=%Q OR name=%Q ..." over the temporary triggers on the non-temporary table t, or null.
static char* whereTempTriggers(Parse* parse, Table* t) {
  Connection* c = parse->db;
  Schema* temp = c->databases[1].schema;
  // When t is itself temporary, its triggers share its master table, and the main UPDATE of the
  // rename already covers them.
  if (t->schema == temp || temp == nullptr) return nullptr;
  char* where = nullptr;
  for (Trigger* tr = t->triggers; tr != nullptr; tr = tr->next) {
    if (tr->schema != temp) continue;
    // The new string is built from the old one, so the old one may be freed only afterwards.
    // Triggers a and b give name='a' OR name='b'.
    char* next = where == nullptr ? tavrel3MPrintf(c, "name=%Q", tr->name)
                                  : tavrel3MPrintf(c, "%s OR name=%Q", where, tr->name);
    tavrel3DbFree(c, where);
    where = next;
    if (where == nullptr) return nullptr;
  }
  // The caller owns the string. Null can mean that no trigger qualified or that memory ran out.
  return where;
}

// Makes the in-memory schema catch up at run time: drop the table and its triggers, then
// re-read the rows of the (possibly renamed) table.
static void reloadTableSchema(Parse* parse, Table* t, const char* name) {
  Connection* c = parse->db;
  Vdbe* v = tavrel3GetVdbe(parse);
  if (v == nullptr) return;
  int database = tavrel3SchemaToIndex(c, t->schema);
  for (Trigger* tr = t->triggers; tr != nullptr; tr = tr->next) {
    int trDb = tavrel3SchemaToIndex(c, tr->schema);
    // Each trigger is dropped in its own database, since a temporary trigger may sit on a table of
    // another one. P4_DYNAMIC hands the duplicated name over to the program.
    tavrel3VdbeAddOp4(v, OP_DropTrigger, trDb, 0, 0, tavrel3DbStrDup(c, tr->name), P4_DYNAMIC);
  }
  // The drop uses the name still held in memory, while the re-read below looks for the new one,
  // because by then the UPDATE has changed tbl_name in the master table.
  tavrel3VdbeAddOp4(v, OP_DropTable, database, 0, 0, tavrel3DbStrDup(c, t->name), P4_DYNAMIC);
  char* where = tavrel3MPrintf(c, "tbl_name=%Q", name);
  if (where == nullptr) return;
  tavrel3VdbeAddOp4(v, OP_ParseSchema, database, 0, 0, where, P4_DYNAMIC);
  // The list of t's triggers is still intact here: the drops above are only coded now and take
  // effect when the program runs.
  char* temp = whereTempTriggers(parse, t);
  if (temp != nullptr) tavrel3VdbeAddOp4(v, OP_ParseSchema, 1, 0, 0, temp, P4_DYNAMIC);
}

void tavrel3AlterRenameTable(Parse* parse, SrcList* src, const Token* newName) {
  Connection* c = parse->db;
  char* name = nullptr;
  char* tempWhere = nullptr;
  // Both strings start as null so that the cleanup can run from any exit. The inner block keeps
  // its initialised variables out of scope at the label, as C++ does not let a goto jump past them
  // into their scope.
  if (c->allocFailed || src == nullptr) goto done;
  {
    Table* t = tavrel3LocateTable(parse, 0, src->items[0].name, src->items[0].database);
    if (t == nullptr) goto done;
    int database = tavrel3SchemaToIndex(c, t->schema);
    const char* dbName = schemaDbName(c, database);
    name = tavrel3NameFromToken(c, newName);
    if (name == nullptr) goto done;
    // Tables and indexes of a database share one set of names. Renaming a table to its present
    // name is refused too, since the lookup finds the table itself.
    if (tavrel3FindTable(c, name, dbName) != nullptr ||
        tavrel3FindIndex(c, name, dbName) != nullptr) {
      tavrel3ErrorMsg(parse, "there is already another table or index with this name: %s", name);
      goto done;
    }
    if (tavrel3Strlen30(t->name) > 6 && schemaIsReserved(t->name)) {
      tavrel3ErrorMsg(parse, "table %s may not be altered", t->name);
      goto done;
    }
    if (tavrel3CheckObjectName(parse, name) != TAVREL_OK) goto done;
    if (t->select != nullptr) {
      tavrel3ErrorMsg(parse, "view %s may not be altered", t->name);
      goto done;
    }
    if (tavrel3AuthCheck(parse, TAVREL_ALTER_TABLE, dbName, t->name, nullptr) != TAVREL_OK) {
      goto done;
    }
    if ((t->flags & TF_Virtual) != 0 && tavrel3ViewGetColumnNames(parse, t) != 0) goto done;
    tavrel3_vtab* vtab = tavrel3GetVTable(t);
    // From here on a non-null vtab means that the module has a rename method to call, so the later
    // tests need not look at xRename again.
    if (vtab != nullptr && vtab->pModule->xRename == nullptr) vtab = nullptr;
    Vdbe* v = tavrel3GetVdbe(parse);
    if (v == nullptr) goto done;
    // A module that renames its own storage may fail after the master table was written:
    // the statement journal undoes that.
    tavrel3BeginWriteOperation(parse, vtab != nullptr, database);
    tavrel3ChangeCookie(parse, database);
    if (vtab != nullptr) {
      int reg = ++parse->registerCount;
      tavrel3VdbeAddOp4(v, OP_String8, 0, reg, 0, name, 0);
      tavrel3VdbeAddOp4(v, OP_VRename, reg, 0, 0, reinterpret_cast<const char*>(vtab), P4_VTAB);
    }
    // Counted in characters, not bytes, because substr() in the UPDATE below counts characters of
    // text.
    int oldLength = tavrel3Utf8CharLen(t->name, -1);
    // One UPDATE covers the table, its indexes and its triggers, as all carry the old name in
    // tbl_name. Automatic indexes are renamed by position: the prefix 'tavrel_autoindex_' has 17
    // characters, so the suffix starts at the old length + 18. For tavrel_autoindex_t1_1 that is 2
    // + 18 = 20, which yields "_1" and the new name tavrel_autoindex_t2_1.
    tavrel3NestedParse(
        parse,
        "UPDATE %Q.%s SET sql = CASE WHEN type = 'trigger' THEN tavrel_rename_trigger(sql, %Q)"
        "ELSE tavrel_rename_table(sql, %Q) END, tbl_name = %Q, name = CASE WHEN type='table' "
        "THEN %Q WHEN name LIKE 'tavrel_autoindex%%' AND type='index' THEN 'tavrel_autoindex_' "
        "|| %Q || substr(name,%d+18) ELSE name END WHERE tbl_name=%Q AND (type='table' OR "
        "type='index' OR type='trigger');",
        dbName, schemaMasterName(database), name, name, name, name, name, oldLength, t->name);
    // Rows of tavrel_sequence are found by table name, so they have to follow the rename. The
    // table may not exist, and naming it in the statement would then be an error.
    if (tavrel3FindTable(c, "tavrel_sequence", dbName) != nullptr) {
      tavrel3NestedParse(parse, "UPDATE \"%w\".tavrel_sequence set name = %Q WHERE name = %Q",
                         dbName, name, t->name);
    }
    // Temporary triggers on this table are stored in tavrel_temp_master, which the UPDATE above
    // does not reach.
    tempWhere = whereTempTriggers(parse, t);
    if (tempWhere != nullptr) {
      tavrel3NestedParse(parse,
                         "UPDATE tavrel_temp_master SET sql = tavrel_rename_trigger(sql, %Q), "
                         "tbl_name = %Q WHERE %s;",
                         name, name, tempWhere);
    }
    // Must be coded after the UPDATEs, because at run time it reads the rows they have written.
    reloadTableSchema(parse, t, name);
  }
done:
  tavrel3DbFree(c, tempWhere);
  tavrel3DbFree(c, name);
  tavrel3SrcListDelete(c, src);
}

void tavrel3AlterBeginAddColumn(Parse* parse, SrcList* src) {
  Connection* c = parse->db;
  if (c->allocFailed || src == nullptr) goto done;
  {
    Table* t = tavrel3LocateTable(parse, 0, src->items[0].name, src->items[0].database);
    if (t == nullptr) goto done;
    if ((t->flags & TF_Virtual) != 0) {
      tavrel3ErrorMsg(parse, "virtual tables may not be altered");
      goto done;
    }
    if (t->select != nullptr) {
      tavrel3ErrorMsg(parse, "Cannot add a column to a view");
      goto done;
    }
    int database = tavrel3SchemaToIndex(c, t->schema);
    auto* scratch = static_cast<Table*>(tavrel3DbMallocZero(c, sizeof(Table)));
    if (scratch == nullptr) goto done;
    scratch->refCount = 1;
    scratch->primaryKey = -1;
    scratch->schema = t->schema;
    scratch->addColumnOffset = t->addColumnOffset;
    // From here the scratch table belongs to the parse, so the error exits below do not free it.
    // Column parsing adds the new column to it, and tavrel3AlterFinishAddColumn picks it up again.
    parse->newTable = scratch;
    // Rounds up to a multiple of eight: 5 columns give 8 slots, 8 give 8 and 9 give 16. With
    // exactly 8 columns no slot is spare, so whoever appends the new one must enlarge the array.
    int allocated = ((t->columnCount - 1) / 8) * 8 + 8;
    scratch->columns =
        static_cast<Column*>(tavrel3DbMallocZero(c, static_cast<int>(sizeof(Column)) * allocated));
    scratch->name = tavrel3MPrintf(c, "tavrel_altertab_%s", t->name);
    if (scratch->columns == nullptr || scratch->name == nullptr) {
      c->allocFailed = 1;
      goto done;
    }
    for (int i = 0; i < t->columnCount; i++) {
      // Only the names matter: they catch a duplicate column name.
      Column* col = &scratch->columns[i];
      *col = t->columns[i];
      // The struct copy above also copied pointers owned by t. The name is duplicated and the
      // others are cleared, so that the two tables do not share them.
      col->name = tavrel3DbStrDup(c, t->columns[i].name);
      col->defaultValue = nullptr;
      col->type = nullptr;
      col->collation = nullptr;
      // Raised step by step, so that after a failed allocation the count covers only the entries
      // already filled in.
      scratch->columnCount = i + 1;
      if (col->name == nullptr) goto done;
    }
    tavrel3BeginWriteOperation(parse, 0, database);
    tavrel3ChangeCookie(parse, database);
  }
done:
  tavrel3SrcListDelete(c, src);
}

void tavrel3AlterFinishAddColumn(Parse* parse, const Token* columnText) {
  Connection* c = parse->db;
  Table* scratch = parse->newTable;
  if (parse->errorCount > 0 || c->allocFailed || scratch == nullptr) return;
  int database = tavrel3SchemaToIndex(c, scratch->schema);
  if (database < 0) return;
  const char* dbName = schemaDbName(c, database);
  // The prefix is 16 characters long; this offset and the format string in
  // tavrel3AlterBeginAddColumn must change together.
  const char* tableName = scratch->name + 16;  // past "tavrel_altertab_"
  Column* col = &scratch->columns[scratch->columnCount - 1];
  Expr* defaultValue = col->defaultValue;
  Table* t = tavrel3FindTable(c, tableName, dbName);
  if (t == nullptr) return;
  if (tavrel3AuthCheck(parse, TAVREL_ALTER_TABLE, dbName, t->name, nullptr) != TAVREL_OK) return;
  // DEFAULT NULL counts as no default, so NOT NULL DEFAULT NULL is refused below and the lower
  // file format is enough.
  if (defaultValue != nullptr && defaultValue->op == TK_NULL) defaultValue = nullptr;
  if (col->isPrimaryKey) {
    tavrel3ErrorMsg(parse, "Cannot add a PRIMARY KEY column");
    return;
  }
  // The scratch table was created without indexes, so one found here comes from the new column's
  // own definition.
  if (scratch->indexes != nullptr) {
    tavrel3ErrorMsg(parse, "Cannot add a UNIQUE column");
    return;
  }
  // Existing rows are not rewritten and would read NULL in this column, breaking the constraint at
  // once.
  if (col->notNull && defaultValue == nullptr) {
    tavrel3ErrorMsg(parse, "Cannot add a NOT NULL column with default value NULL");
    return;
  }
  if (defaultValue != nullptr) {
    // The value is computed only to learn whether the default is constant: success with a null
    // value means it is not. The value itself is then discarded.
    Mem* value = nullptr;
    if (tavrel3ValueFromExpr(c, defaultValue, TAVREL_UTF8, TAVREL_AFF_NONE, &value) != TAVREL_OK) {
      return;
    }
    if (value == nullptr) {
      tavrel3ErrorMsg(parse, "Cannot add a column with non-constant default");
      return;
    }
    tavrel3ValueFree(value);
  }
  char* definition = tavrel3DbStrNDup(c, reinterpret_cast<const char*>(columnText->text),
                                      static_cast<int>(columnText->length));
  if (definition == nullptr) return;
  int n = tavrel3Strlen30(definition);
  // The column text can run on to the end of the statement. "b INTEGER ; " is cut to "b INTEGER",
  // since a semicolon inside the stored CREATE TABLE would make it unparsable.
  while (n > 0 &&
         (definition[n - 1] == ';' || definition[n - 1] == ' ' || definition[n - 1] == '\t' ||
          definition[n - 1] == '\n' || definition[n - 1] == '\r' || definition[n - 1] == '\f')) {
    definition[--n] = 0;
  }
  // addColumnOffset is the number of characters kept before the insertion. For "CREATE TABLE t(a)"
  // with offset 16, the text splits into "CREATE TABLE t(a" and ")", and adding b gives "CREATE
  // TABLE t(a, b)".
  tavrel3NestedParse(parse,
                     "UPDATE \"%w\".%s SET sql = substr(sql,1,%d) || ', ' || %Q || substr(sql,%d) "
                     "WHERE type = 'table' AND name = %Q",
                     dbName, schemaMasterName(database), scratch->addColumnOffset, definition,
                     scratch->addColumnOffset + 1, tableName);
  tavrel3DbFree(c, definition);
  // A column with a default needs file format 3, any added column format 2.
  Vdbe* v = tavrel3GetVdbe(parse);
  if (v == nullptr) return;
  int current = schemaNewRegister(parse);
  int wanted = schemaNewRegister(parse);
  tavrel3VdbeAddOp3(v, OP_ReadCookie, database, current, 1);
  tavrel3VdbeUsesBtree(v, database);
  tavrel3VdbeAddOp2(v, OP_Integer, defaultValue != nullptr ? 3 : 2, wanted);
  // Skips the write when the current format is already high enough, so the format is only ever
  // raised: 1 becomes 3 for a column with a default, while 4 stays 4.
  int skip = tavrel3VdbeAddOp3(v, OP_Ge, wanted, 0, current);
  tavrel3VdbeAddOp3(v, OP_SetCookie, database, 1, wanted);
  tavrel3VdbeJumpHere(v, skip);
  // The table keeps its name here, so the same name serves for the drop and the re-read, which
  // picks up the spliced text.
  reloadTableSchema(parse, t, t->name);
}
