// Virtual tables: the connection's registry of modules, construction of table objects (create
// and connect) with their column declaration, reference counting, the list of table objects in
// the open transaction, CREATE VIRTUAL TABLE as the parser sees it, and function overloading.
// Invariant: a table object's reference count counts the table definition, every open cursor,
// every operation call in progress and a place in the transaction list; at 0 it is
// disconnected, and no engine record points at it any more.
#pragma once

#include <cstdint>
#include <type_traits>

#include "main/tavrel3.h"

struct Connection;
struct Expr;
struct FuncDef;
struct Parse;
struct Table;
struct Token;

// A registered module (the value of the connection's module hash; the name lives in the same
// allocation and is the hash key).
struct Module {
  const tavrel3_module* module;  // the application's table, not owned
  const char* name;              // in this allocation
  void* aux;                     // passed to xCreate and xConnect
  void (*destroy)(void*);        // called with aux when the module is replaced or dropped
};
static_assert(std::is_trivial_v<Module>);

// ---- Parser (CREATE VIRTUAL TABLE name USING module(arguments)) ----
void tavrel3VtabBeginParse(Parse* parse, const Token* name1, const Token* name2,
                           const Token* moduleName);
// A new argument starts / the current argument grows to the end of token.
void tavrel3VtabArgInit(Parse* parse);
void tavrel3VtabArgExtend(Parse* parse, const Token* token);
// end: the closing parenthesis, or null without an argument list.
void tavrel3VtabFinishParse(Parse* parse, const Token* end);
// CREATE TABLE parsed by tavrel3_declare_vtab: its columns move into the table being
// constructed, which is then declared.
void tavrel3VtabDeclareColumns(Parse* parse, Table* declared);

// ---- Construction ----
// Connects table (a virtual table of the schema) unless it already is. Errors go to parse:
// "no such module: %s", the constructor's message. Returns TAVREL_OK or the error code.
int tavrel3VtabCallConnect(Parse* parse, Table* table);
// Constructs table `name` of database with the module's xCreate ("VCreate") and enters the new
// object into the transaction list. *errMsg: an owned message (tavrel3DbFree) on failure.
int tavrel3VtabCallCreate(Connection* c, int database, const char* name, char** errMsg);
// Calls xDestroy of table `name` of database ("VDestroy"); on success the object is gone from
// the transaction list and from the table. *errMsg as above.
int tavrel3VtabCallDestroy(Connection* c, int database, const char* name, char** errMsg);
// Drops the table definition's reference on its object (deleting the definition).
void tavrel3VtabClear(Table* table);

// ---- References ----
void tavrel3VtabLock(tavrel3_vtab* vtab);
// Drops one reference; the last one disconnects the object.
void tavrel3VtabUnlock(tavrel3_vtab* vtab);
// The object of a connected virtual table, or null.
tavrel3_vtab* tavrel3GetVTable(const Table* table);

// ---- Transactions ----
// "VBegin": TAVREL_LOCKED while sync operations run; otherwise begins vtab (once per
// transaction) when its module has xBegin. *errMsg as above.
int tavrel3VtabBegin(Connection* c, tavrel3_vtab* vtab, char** errMsg);
// First phase of commit: xSync of every listed object until one fails. *errMsg as above.
int tavrel3VtabSync(Connection* c, char** errMsg);
// Second phase and rollback: xCommit / xRollback of every listed object; the list is emptied.
int tavrel3VtabCommit(Connection* c);
int tavrel3VtabRollback(Connection* c);
// Nonzero while sync operations run (halting must not commit then).
bool tavrel3VtabInSync(const Connection* c);

// ---- Code generation ----
// Enters table (virtual) once into the statement's list of tables that "VBegin" begins.
void tavrel3VtabMakeWritable(Parse* parse, Table* table);
// The definition to call for function def applied first to expr: def itself, or an ephemeral
// copy carrying the module's implementation (freed with the program). An error text the
// module's xFindFunction leaves fails the compilation with that message.
FuncDef* tavrel3VtabOverloadFunction(Parse* parse, FuncDef* def, int argCount, Expr* expr);

// ---- Connection ----
// tavrel3_create_module_v2 for a module built into the library, registered while the
// connection opens: the schemas are reset only when the name replaces a module. Tables look a
// module up by name whenever they connect, so a new name needs no reset; and with a shared
// cache the schema belongs to other connections too, which may be using its objects.
int tavrel3VtabCreateBuiltinModule(Connection* c, const char* name, const tavrel3_module* module,
                                   void* aux, void (*destroy)(void*));
// Runs every module's destructor and empties the registry (close).
void tavrel3VtabModulesClear(Connection* c);

// Moves the table object's error text into *errMsg (an owned tavrel3DbFree string, replacing
// what was there) and clears it. Returns whether there was one.
bool tavrel3VtabTakeError(Connection* c, tavrel3_vtab* vtab, char** errMsg);
