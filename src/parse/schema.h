// The in-memory schema: one Schema per attached database with its tables, indexes, triggers
// and foreign keys, the lookups over them, the collation lookups, schema loading from the
// master table, and the code-generation helpers that keep a program honest about the schema
// it was compiled against (the schema cookie). Table objects are reference counted: programs
// and FROM items keep pointers, so an object removed from a schema lives until its last user
// lets go. Every record here is trivial and allocated zero-filled through the connection.
#pragma once

#include <cstdint>
#include <type_traits>

#include "parse/func_def.h"
#include "parse/parse.h"
#include "util/hash.h"

struct Btree;
struct KeyInfo;
struct Schema;
struct TriggerStep;

constexpr const char* kMasterName = "tavrel_master";
constexpr const char* kTempMasterName = "tavrel_temp_master";
constexpr int kMasterRoot = 1;
inline const char* schemaMasterName(int database) {
  return database == 1 ? kTempMasterName : kMasterName;
}

// The connection's "uncommitted schema changes" flag: set by every change to an in-memory
// schema and cleared at commit; a rollback with it set resets the whole schema.
constexpr int TAVREL_InternChanges = 0x02;

// Default conflict code: "not given".
constexpr int OE_Default = 99;

struct Column {
  char* name;            // owned
  Expr* defaultValue;    // compact copy with its span, owned; null: none
  char* type;            // declared type text, owned; null: none
  char* collation;       // owned; null: BINARY
  std::uint8_t notNull;  // conflict code of NOT NULL; 0: nullable
  std::uint8_t isPrimaryKey;
  char affinity;          // TAVREL_AFF_*
  std::uint8_t isHidden;  // virtual tables
};
static_assert(std::is_trivial_v<Column>);

// Table flag bits.
constexpr std::uint8_t TF_Readonly = 0x01;
constexpr std::uint8_t TF_Ephemeral = 0x02;
constexpr std::uint8_t TF_HasPrimaryKey = 0x04;
constexpr std::uint8_t TF_Autoincrement = 0x08;
constexpr std::uint8_t TF_Virtual = 0x10;

struct ForeignKey;
struct Trigger;

struct Table {
  Connection* lookasideOwner;  // connection whose lookaside holds this object, or null
  char* name;                  // owned
  int primaryKey;              // column that aliases the rowid, or -1
  int columnCount;             // -1 while a view's columns are being computed
  Column* columns;             // columnCount entries (grown 8 at a time), owned
  Index* indexes;              // owned list, REPLACE indexes last
  int rootPage;                // 0 for views and virtual tables
  Select* select;              // view definition (compact copy), owned
  std::uint16_t refCount;      // freed when it drops to 0
  std::uint8_t flags;          // TF_*
  std::uint8_t keyConflict;    // conflict code of the INTEGER PRIMARY KEY
  ForeignKey* foreignKeys;     // owned list, newest first
  char* columnAffinity;        // built on demand by the code generator, owned
  Expr* check;                 // AND of every CHECK constraint, owned
  int addColumnOffset;         // where ALTER TABLE ADD COLUMN inserts into the stored text
  void* module;                // virtual tables: the module, not owned
  void* vtab;                  // virtual tables: the instance
  int moduleArgCount;
  char** moduleArgs;  // owned
  Trigger* triggers;  // not owned: triggers live in their schema's trigger hash
  Schema* schema;     // schema holding the table
  Table* nextZombie;  // the Parse's list of discarded tables
};
static_assert(std::is_trivial_v<Table>);

struct Index {
  char* name;  // in the index's own allocation
  int columnCount;
  int* columns;            // table column of each key column
  unsigned* rowEstimates;  // columnCount + 1 entries (ANALYZE)
  Table* table;            // not owned
  int rootPage;
  std::uint8_t conflict;   // 0 plain index; else the UNIQUE / PRIMARY KEY conflict code
  std::uint8_t autoIndex;  // made for a PRIMARY KEY or UNIQUE constraint
  char* columnAffinity;    // built on demand, owned
  Index* next;             // next index of the same table
  Schema* schema;
  std::uint8_t* sortOrders;  // columnCount bytes, 1 = DESC
  char** collations;         // columnCount names (in the allocation or the columns')
};
static_assert(std::is_trivial_v<Index>);

struct ForeignKeyColumn {
  int from;  // column of the owning table
  char* to;  // referenced column name, or null for its primary key
};
struct ForeignKey {
  Table* from;           // owning table
  ForeignKey* nextFrom;  // next key of the same table
  char* to;              // referenced table name (in this allocation)
  ForeignKey* nextTo;    // next key referencing the same table (schema hash chain)
  int columnCount;
  ForeignKeyColumn* columns;  // in this allocation
  std::uint8_t deferred;
  std::uint8_t updateConflict;
  std::uint8_t deleteConflict;
  std::uint8_t insertConflict;
};
static_assert(std::is_trivial_v<ForeignKey> && std::is_trivial_v<ForeignKeyColumn>);

// Trigger times.
constexpr std::uint8_t TRIGGER_BEFORE = 1;
constexpr std::uint8_t TRIGGER_AFTER = 2;

struct Trigger {
  char* name;           // owned
  char* table;          // owned: the table the trigger fires on
  std::uint8_t op;      // TK_DELETE, TK_INSERT or TK_UPDATE
  std::uint8_t time;    // TRIGGER_BEFORE (also INSTEAD OF) or TRIGGER_AFTER
  Expr* when;           // owned
  IdList* columns;      // UPDATE OF columns, owned
  Token nameToken;      // during parsing
  Schema* schema;       // schema holding the trigger
  Schema* tableSchema;  // schema holding the table
  TriggerStep* steps;   // owned list
  Trigger* next;        // next trigger on the same table
};
static_assert(std::is_trivial_v<Trigger>);

struct TriggerStep {
  std::uint8_t op;  // TK_SELECT, TK_INSERT, TK_UPDATE or TK_DELETE
  std::uint8_t conflict;
  Trigger* trigger;       // owning trigger
  Select* select;         // owned
  Token target;           // target table (owned copy)
  Expr* where;            // owned
  ExprList* expressions;  // owned
  IdList* columns;        // owned
  TriggerStep* next;
  TriggerStep* last;  // in the head of a list
};
static_assert(std::is_trivial_v<TriggerStep>);

// Schema flag bits.
constexpr std::uint16_t DB_SchemaLoaded = 0x0001;
constexpr std::uint16_t DB_UnresetViews = 0x0002;
constexpr std::uint16_t DB_Empty = 0x0004;

struct Schema {
  int cookie;                // meta value 1 when loaded
  Hash tables;               // name -> Table
  Hash indexes;              // name -> Index
  Hash triggers;             // name -> Trigger
  Hash foreignKeys;          // referenced table name -> ForeignKey chain (keys copied)
  Table* sequenceTable;      // "tavrel_sequence", when present
  std::uint8_t fileFormat;   // 1..4
  std::uint8_t encoding;     // TAVREL_UTF8, TAVREL_UTF16LE or TAVREL_UTF16BE
  std::uint16_t flags;       // DB_*
  int cacheSize;             // pages; 0 until set from the header
  Connection* owner;         // virtual tables
  std::uint8_t initialised;  // hashes set up
};
static_assert(std::is_trivial_v<Schema>);

// One entry of the connection's database array. The machine reads the name, the B-tree and
// the transaction state.
struct AttachedDb {
  char* name;                // "main", "temp" or the ATTACH name; owned
  Btree* btree;              // null: temp not yet opened, or a detached slot
  std::uint8_t transaction;  // 0 none, 1 transaction open, 2 checkpoint
  std::uint8_t safetyLevel;  // synchronisation level of the pager
  void* aux;                 // owned by other subsystems, freed with freeAux
  void (*freeAux)(void*);
  Schema* schema;  // owned through the B-tree when there is one (not for temp)
};
static_assert(std::is_trivial_v<AttachedDb>);

// ---- The connection's database array ----

// Sets up the two permanent entries "main" and "temp" with empty schemas and no B-trees.
// TAVREL_NOMEM on failure (nothing left allocated). Does nothing when already set up.
int tavrel3SchemaSetupDatabases(Connection* c);
// Gives entry 0 its B-tree (taken over) and the schema attached to it.
int tavrel3SchemaSetMainBtree(Connection* c, Btree* btree);
// Closes every B-tree, frees every schema and the array; the connection has no databases after.
void tavrel3SchemaCloseDatabases(Connection* c);
// Sets up the array and opens the main database's B-tree on filename (open flags as given to
// tavrel3_open_v2). A failure to open is returned; the connection keeps a main entry without
// a B-tree then.
int tavrel3SchemaOpenMain(Connection* c, const char* filename, int flags);
// Registers BINARY (every encoding), RTRIM and NOCASE (UTF-8) and makes BINARY the default.
void tavrel3RegisterBuiltinCollations(Connection* c);
// Frees every collation group (running the destructors of their user data) and empties the
// connection's collation hash.
void tavrel3CollationsClear(Connection* c);

// ---- Lookups (names compare ignoring ASCII case) ----

int tavrel3FindDbName(Connection* c, const char* name);
int tavrel3FindDb(Connection* c, const Token* name);
int tavrel3SchemaToIndex(Connection* c, const Schema* schema);
// *unqualified receives the object's name token.
int tavrel3TwoPartName(Parse* parse, const Token* name1, const Token* name2,
                       const Token** unqualified);
Table* tavrel3FindTable(Connection* c, const char* name, const char* database);
Index* tavrel3FindIndex(Connection* c, const char* name, const char* database);
Table* tavrel3LocateTable(Parse* parse, int isView, const char* name, const char* database);
int tavrel3IndexedByLookup(Parse* parse, SrcListItem* from);
int tavrel3CheckObjectName(Parse* parse, const char* name);

CollSeq* tavrel3FindCollSeq(Connection* c, int encoding, const char* name, int length, int create);
CollSeq* tavrel3GetCollSeq(Connection* c, CollSeq* collation, const char* name, int length);
CollSeq* tavrel3LocateCollSeq(Parse* parse, const char* name, int length);
KeyInfo* tavrel3IndexKeyinfo(Parse* parse, Index* index);

// ---- Loading and upkeep ----

int tavrel3Init(Connection* c, char** errMsg);
int tavrel3InitOne(Connection* c, int database, char** errMsg);
// What tavrel3InitCallback is given: the connection, where a message goes, the database being
// loaded and the result so far.
struct InitData {
  Connection* c;
  char** errMsg;
  int database;
  int rc;
};
int tavrel3InitCallback(void* data, int argumentCount, char** row, char** columnNames);
int tavrel3ReadSchema(Parse* parse);
// Compares the schema cookie of every loaded database with its file; a database whose file
// changed has its schema reset (it reloads on next use). True when nothing changed.
bool tavrel3SchemaIsValid(Connection* c);
// Re-reads the master-table rows of database that satisfy condition (run time of ParseSchema).
int tavrel3ParseSchemaRows(Connection* c, int database, const char* condition, char** errMsg);

Schema* tavrel3SchemaGet(Connection* c, Btree* btree);
void tavrel3SchemaFree(void* schema);  // frees the contents, not the record
void tavrel3ResetInternalSchema(Connection* c, int database);
void tavrel3DeleteTable(Table* table);
void tavrel3DeleteIndex(Index* index);
void tavrel3DeleteTrigger(Connection* c, Trigger* trigger);
// Run-time removal of an in-memory object (DropTable, DropIndex, DropTrigger instructions).
void tavrel3UnlinkAndDeleteTable(Connection* c, int database, const char* name);
void tavrel3UnlinkAndDeleteIndex(Connection* c, int database, const char* name);
void tavrel3UnlinkAndDeleteTrigger(Connection* c, int database, const char* name);

// ---- Name resolution over tables (schema_resolve.cc) ----

// For a column reference to a table of a database: asks the authorizer about the read
// (TAVREL_READ with table, column -- the rowid as its INTEGER PRIMARY KEY column or "ROWID" --
// and database). IGNORE turns the node into NULL; a refusal is reported ("access to ... is
// prohibited", TAVREL_AUTH) and answers TAVREL_ERROR.
int tavrel3AuthReadCheck(Parse* parse, Expr* node);

// ---- The schema fixer (build_fix.cc) ----

// Pins the tables a stored object names to the object's database.
struct SchemaFixer {
  Parse* parse;
  const char* database;  // name of the database to pin to; not owned
  const char* kind;      // "view", "trigger" or "index"
  const Token* name;     // the object's name
};
static_assert(std::is_trivial_v<SchemaFixer>);
// 1 when fixing applies (not for temp, index 1, nor a negative index). The others return 1
// after reporting "%s %T cannot reference objects in database %s".
int tavrel3FixInit(SchemaFixer* fixer, Parse* parse, int database, const char* kind,
                   const Token* name);
int tavrel3FixSrcList(SchemaFixer* fixer, SrcList* list);
int tavrel3FixSelect(SchemaFixer* fixer, Select* s);
int tavrel3FixExpr(SchemaFixer* fixer, Expr* e);
int tavrel3FixExprList(SchemaFixer* fixer, ExprList* list);

// ---- Code-generation support ----

void tavrel3CodeVerifySchema(Parse* parse, int database);
// For a DROP ... IF EXISTS that found nothing: verifies the cookie of every database that was
// searched (only databaseName when given; temp is the connection's own and never stale), so a
// schema another connection changed is read again and the name looked up once more.
void tavrel3CodeVerifyNamedDb(Parse* parse, const char* databaseName);
void tavrel3BeginWriteOperation(Parse* parse, int statementFlag, int database);
void tavrel3ChangeCookie(Parse* parse, int database);
void tavrel3OpenMasterTable(Parse* parse, int database);
void tavrel3OpenTable(Parse* parse, int cursor, int database, Table* table, int opcode);
void tavrel3TableLock(Parse* parse, int database, int rootPage, int isWrite, const char* name);
int tavrel3OpenTempDatabase(Parse* parse);

// Registers from the Parse's counter.
inline int schemaNewRegister(Parse* parse) { return ++parse->registerCount; }

// ---- Data definition (build.cc) ----

void tavrel3StartTable(Parse* parse, const Token* name1, const Token* name2, int isTemp, int isView,
                       int isVirtual, int ifNotExists);
void tavrel3AddColumn(Parse* parse, const Token* name);
void tavrel3AddColumnType(Parse* parse, const Token* type);
void tavrel3AddNotNull(Parse* parse, int conflict);
void tavrel3AddCollateType(Parse* parse, const Token* name);
void tavrel3AddDefaultValue(Parse* parse, Expr* expr);  // takes expr
void tavrel3AddPrimaryKey(Parse* parse, ExprList* columns, int conflict, int autoincrement,
                          int sortOrder);                  // takes columns
void tavrel3AddCheckConstraint(Parse* parse, Expr* expr);  // takes expr
void tavrel3CreateForeignKey(Parse* parse, ExprList* fromColumns, const Token* to,
                             ExprList* toColumns, int actions);  // takes both lists
void tavrel3DeferForeignKey(Parse* parse, int isDeferred);
void tavrel3EndTable(Parse* parse, const Token* constraints, const Token* end, Select* select);
void tavrel3CreateView(Parse* parse, const Token* begin, const Token* name1, const Token* name2,
                       Select* select, int isTemp, int ifNotExists);  // takes select
int tavrel3ViewGetColumnNames(Parse* parse, Table* table);
void tavrel3DropTable(Parse* parse, SrcList* name, int isView, int ifExists);  // takes name
void tavrel3CreateIndex(Parse* parse, const Token* name1, const Token* name2, SrcList* table,
                        ExprList* columns, int conflict, const Token* start, const Token* end,
                        int sortOrder, int ifNotExists);           // takes table and columns
void tavrel3DropIndex(Parse* parse, SrcList* name, int ifExists);  // takes name
void tavrel3RefillIndex(Parse* parse, Index* index, int rootRegister);
void tavrel3Reindex(Parse* parse, const Token* name1, const Token* name2);
void tavrel3NestedParse(Parse* parse, const char* format, ...);

// ---- ALTER TABLE (alter.cc) ----

void tavrel3AlterRenameTable(Parse* parse, SrcList* table, const Token* newName);  // takes table
void tavrel3AlterBeginAddColumn(Parse* parse, SrcList* table);                     // takes table
void tavrel3AlterFinishAddColumn(Parse* parse, const Token* columnText);
// Registers "tavrel_rename_table" and "tavrel_rename_trigger" on the connection.
int tavrel3AlterFunctions(Connection* c);

// ---- ATTACH and DETACH (attach.cc) ----

void tavrel3Attach(Parse* parse, Expr* file, Expr* name, Expr* key);  // takes the expressions
void tavrel3Detach(Parse* parse, Expr* name);                         // takes name
