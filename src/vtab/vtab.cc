// Virtual tables: module registration, construction and declaration of table objects, their
// references, the transaction list and function overloading. Every call into a module that can
// leave an error text in the table object is followed by taking that text, so a message never
// outlives the operation that set it.
#include "vtab/vtab.h"

#include <cassert>
#include <cstring>

#include "btree/btree.h"
#include "main/connection.h"
#include "os/mem.h"
#include "os/mutex.h"
#include "parse/auth.h"
#include "parse/func_def.h"
#include "parse/parse.h"
#include "parse/schema.h"
#include "parse/schema_int.h"
#include "parse/token_codes.h"
#include "util/printf.h"
#include "util/util.h"
#include "vdbe/vdbe.h"

// ---------------------------------------------------------------------------------------------
// Registration.

static int createModule(Connection* c, const char* name, const tavrel3_module* module, void* aux,
                        void (*destroy)(void*), bool resetAlways) {
  if (!tavrel3SafetyCheckOk(c) || name == nullptr || module == nullptr) {
    if (destroy != nullptr) destroy(aux);
    return TAVREL_MISUSE;
  }
  MutexGuard guard(c->mutex);
  int n = tavrel3Strlen30(name);
  auto* m = static_cast<Module*>(tavrel3DbMallocZero(c, static_cast<int>(sizeof(Module)) + n + 1));
  if (m == nullptr) {
    if (destroy != nullptr) destroy(aux);
    return tavrel3ApiExit(c, TAVREL_NOMEM);
  }
  char* copy = reinterpret_cast<char*>(&m[1]);
  std::memcpy(copy, name, static_cast<std::size_t>(n) + 1);
  m->module = module;
  m->name = copy;
  m->aux = aux;
  m->destroy = destroy;
  auto* old = static_cast<Module*>(tavrel3HashInsert(&c->modules, copy, n, m));
  if (old == m) {
    tavrel3DbFree(c, m);
    if (destroy != nullptr) destroy(aux);
    c->allocFailed = 1;
    return tavrel3ApiExit(c, TAVREL_NOMEM);
  }
  // Tables look their module up again: the schemas go (disconnecting the objects of the old
  // module while its table of operations is still valid) before the old module is destroyed.
  if (resetAlways || old != nullptr) {
    tavrel3ExpirePreparedStatements(c);
    tavrel3ResetInternalSchema(c, 0);
  }
  if (old != nullptr) {
    if (old->destroy != nullptr) old->destroy(old->aux);
    tavrel3DbFree(c, old);
  }
  return tavrel3ApiExit(c, TAVREL_OK);
}

int tavrel3_create_module(Connection* c, const char* name, const tavrel3_module* module,
                          void* aux) {
  return createModule(c, name, module, aux, nullptr, true);
}

int tavrel3_create_module_v2(Connection* c, const char* name, const tavrel3_module* module,
                             void* aux, void (*destroy)(void*)) {
  return createModule(c, name, module, aux, destroy, true);
}

int tavrel3VtabCreateBuiltinModule(Connection* c, const char* name, const tavrel3_module* module,
                                   void* aux, void (*destroy)(void*)) {
  return createModule(c, name, module, aux, destroy, false);
}

void tavrel3VtabModulesClear(Connection* c) {
  for (HashElem* e = tavrel3HashFirst(&c->modules); e != nullptr; e = tavrel3HashNext(e)) {
    auto* m = static_cast<Module*>(tavrel3HashData(e));
    if (m->destroy != nullptr) m->destroy(m->aux);
    tavrel3DbFree(c, m);
  }
  tavrel3HashClear(&c->modules);
}

static Module* findModule(Connection* c, const char* name) {
  if (name == nullptr) return nullptr;
  return static_cast<Module*>(tavrel3HashFind(&c->modules, name, tavrel3Strlen30(name)));
}

// ---------------------------------------------------------------------------------------------
// References and errors.

void tavrel3VtabLock(tavrel3_vtab* vtab) { vtab->nRef++; }

void tavrel3VtabUnlock(tavrel3_vtab* vtab) {
  assert(vtab->nRef > 0);
  if (--vtab->nRef == 0) {
    // The object is the module's from here on: xDisconnect frees it and any error text.
    (void)vtab->pModule->xDisconnect(vtab);
  }
}

tavrel3_vtab* tavrel3GetVTable(const Table* table) {
  return table != nullptr && (table->flags & TF_Virtual) != 0
             ? static_cast<tavrel3_vtab*>(table->vtab)
             : nullptr;
}

void tavrel3VtabClear(Table* table) {
  auto* vtab = static_cast<tavrel3_vtab*>(table->vtab);
  table->vtab = nullptr;
  if (vtab != nullptr) tavrel3VtabUnlock(vtab);
}

bool tavrel3VtabTakeError(Connection* c, tavrel3_vtab* vtab, char** errMsg) {
  if (vtab == nullptr || vtab->zErrMsg == nullptr) return false;
  if (errMsg != nullptr) {
    tavrel3DbFree(c, *errMsg);
    *errMsg = tavrel3MPrintf(c, "%s", vtab->zErrMsg);
  }
  tavrel3_free(vtab->zErrMsg);
  vtab->zErrMsg = nullptr;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Construction.

// Finds "hidden" in a declared type: at the start followed by a blank or the end, or after a
// blank and followed by a blank or the end. The word and the blank joining it are removed.
static bool takeHiddenWord(char* type) {
  int n = tavrel3Strlen30(type);
  for (int i = 0; i + 6 <= n; i++) {
    if (tavrel3StrNICmp(type + i, "hidden", 6) != 0) continue;
    if (i > 0 && type[i - 1] != ' ') continue;
    if (type[i + 6] != 0 && type[i + 6] != ' ') continue;
    int from = i;
    int to = i + 6;
    if (i > 0) {
      from--;  // " hidden": the blank before it joins it to the rest
    } else if (type[to] == ' ') {
      to++;  // "hidden ...": the blank after it
    }
    std::memmove(type + from, type + to, static_cast<std::size_t>(n - to) + 1);
    return true;
  }
  return false;
}

// Runs constructor (xCreate or xConnect) of module for table. On success the table holds the
// object with one reference. *errMsg: an owned message on failure.
static int callConstructor(Connection* c, Table* t, Module* m,
                           int (*ctor)(Connection*, void*, int, const char* const*,
                                       tavrel3_vtab**, char**),
                           char** errMsg) {
  if (ctor == nullptr) {
    *errMsg = tavrel3MPrintf(c, "vtable constructor failed: %s", t->name);
    return TAVREL_ERROR;
  }
  // A constructor may run SQL that constructs another table: the outer mark comes back after.
  Table* outer = c->vtabConstructing;
  c->vtabConstructing = t;
  tavrel3_vtab* vtab = nullptr;
  char* moduleError = nullptr;
  int rc = ctor(c, m->aux, t->moduleArgCount, t->moduleArgs, &vtab, &moduleError);
  bool declared = c->vtabConstructing != t;
  c->vtabConstructing = outer;
  if (rc == TAVREL_OK && vtab == nullptr) rc = TAVREL_ERROR;
  if (rc != TAVREL_OK) {
    // Columns declared by a constructor that then failed go again: the table must be
    // undeclared for the next attempt, whose declaration would otherwise be refused.
    if (declared) schemaFreeColumns(c, t);
    if (rc == TAVREL_NOMEM) c->allocFailed = 1;
    if (moduleError != nullptr) {
      *errMsg = tavrel3MPrintf(c, "%s", moduleError);
    } else {
      *errMsg = tavrel3MPrintf(c, "vtable constructor failed: %s", t->name);
    }
    tavrel3_free(moduleError);
    return rc;
  }
  tavrel3_free(moduleError);
  vtab->pModule = m->module;
  vtab->nRef = 1;
  vtab->zErrMsg = nullptr;
  if (!declared) {
    *errMsg = tavrel3MPrintf(c, "vtable constructor did not declare schema: %s", t->name);
    tavrel3VtabUnlock(vtab);
    return TAVREL_ERROR;
  }
  t->vtab = vtab;
  t->module = m;
  for (int i = 0; i < t->columnCount; i++) {
    char* type = t->columns[i].type;
    if (type != nullptr && takeHiddenWord(type)) t->columns[i].isHidden = 1;
  }
  return TAVREL_OK;
}

int tavrel3VtabCallConnect(Parse* parse, Table* table) {
  assert((table->flags & TF_Virtual) != 0);
  if (table->vtab != nullptr) return TAVREL_OK;
  Connection* c = parse->db;
  const char* moduleName = table->moduleArgCount > 0 ? table->moduleArgs[0] : nullptr;
  Module* m = findModule(c, moduleName);
  if (m == nullptr) {
    tavrel3ErrorMsg(parse, "no such module: %s", moduleName != nullptr ? moduleName : "");
    return TAVREL_ERROR;
  }
  char* message = nullptr;
  int rc = callConstructor(c, table, m, m->module->xConnect, &message);
  if (rc != TAVREL_OK) {
    tavrel3ErrorMsg(parse, "%s", message != nullptr ? message : tavrel3ErrStr(rc));
    parse->rc = rc;
  }
  tavrel3DbFree(c, message);
  return rc;
}

// Adds vtab to the transaction list, taking a reference.
static int addToTransaction(Connection* c, tavrel3_vtab* vtab) {
  if (c->vtabTransCount % 5 == 0) {
    auto* grown = static_cast<tavrel3_vtab**>(tavrel3DbRealloc(
        c, c->vtabTrans, (c->vtabTransCount + 5) * static_cast<int>(sizeof(tavrel3_vtab*))));
    if (grown == nullptr) return TAVREL_NOMEM;
    c->vtabTrans = grown;
  }
  c->vtabTrans[c->vtabTransCount++] = vtab;
  tavrel3VtabLock(vtab);
  return TAVREL_OK;
}

int tavrel3VtabCallCreate(Connection* c, int database, const char* name, char** errMsg) {
  Table* t = tavrel3FindTable(c, name, c->databases[database].name);
  if (t == nullptr || (t->flags & TF_Virtual) == 0) return TAVREL_INTERNAL;
  if (t->vtab != nullptr) return TAVREL_OK;
  const char* moduleName = t->moduleArgCount > 0 ? t->moduleArgs[0] : "";
  Module* m = findModule(c, moduleName);
  if (m == nullptr) {
    *errMsg = tavrel3MPrintf(c, "no such module: %s", moduleName);
    return TAVREL_ERROR;
  }
  int rc = callConstructor(c, t, m, m->module->xCreate, errMsg);
  if (rc == TAVREL_OK) rc = addToTransaction(c, static_cast<tavrel3_vtab*>(t->vtab));
  return rc;
}

int tavrel3VtabCallDestroy(Connection* c, int database, const char* name, char** errMsg) {
  Table* t = tavrel3FindTable(c, name, c->databases[database].name);
  auto* vtab = static_cast<tavrel3_vtab*>(t != nullptr ? t->vtab : nullptr);
  if (vtab == nullptr) return TAVREL_OK;
  int listed = -1;
  for (int i = 0; i < c->vtabTransCount; i++) {
    if (c->vtabTrans[i] == vtab) listed = i;
  }
  // xDestroy frees the object: nobody else may hold it then (an open cursor of a running
  // statement would be left pointing at freed memory).
  if (vtab->nRef > 1 + (listed >= 0 ? 1 : 0)) {
    *errMsg = tavrel3MPrintf(c, "database table is locked: %s", t->name);
    return TAVREL_LOCKED;
  }
  if (vtab->pModule->xDestroy != nullptr) {
    int rc = vtab->pModule->xDestroy(vtab);
    if (rc != TAVREL_OK) {
      tavrel3VtabTakeError(c, vtab, errMsg);
      return rc;
    }
  } else {
    // Without xDestroy the object is at least disconnected.
    (void)vtab->pModule->xDisconnect(vtab);
  }
  if (listed >= 0) c->vtabTrans[listed] = c->vtabTrans[--c->vtabTransCount];
  t->vtab = nullptr;
  return TAVREL_OK;
}

void tavrel3VtabDeclareColumns(Parse* parse, Table* declared) {
  Connection* c = parse->db;
  Table* t = c->vtabConstructing;
  if (t == nullptr || declared == nullptr || declared->select != nullptr ||
      (declared->flags & TF_Virtual) != 0 || t->columns != nullptr) {
    return;
  }
  t->columns = declared->columns;
  t->columnCount = declared->columnCount;
  declared->columns = nullptr;
  declared->columnCount = 0;
  c->vtabConstructing = nullptr;
}

int tavrel3_declare_vtab(Connection* c, const char* createTable) {
  if (!tavrel3SafetyCheckOk(c) || createTable == nullptr) return TAVREL_MISUSE;
  MutexGuard guard(c->mutex);
  Table* t = c->vtabConstructing;
  if (t == nullptr || t->columns != nullptr) {
    tavrel3Error(c, TAVREL_MISUSE, nullptr);
    return tavrel3ApiExit(c, TAVREL_MISUSE);
  }
  Parse parse;
  std::memset(&parse, 0, sizeof(parse));
  parse.db = c;
  parse.declareVtab = 1;
  char* message = nullptr;
  tavrel3RunParser(&parse, createTable, &message);
  tavrel3VdbeDelete(parse.vdbe);
  int rc = TAVREL_OK;
  if (c->allocFailed) {
    rc = TAVREL_NOMEM;
  } else if (c->vtabConstructing == t) {
    rc = TAVREL_ERROR;
  }
  if (rc != TAVREL_OK) {
    if (message != nullptr) {
      tavrel3Error(c, rc, "%s", message);
    } else {
      tavrel3Error(c, rc, nullptr);
    }
  } else {
    tavrel3Error(c, TAVREL_OK, nullptr);
  }
  tavrel3DbFree(c, message);
  return tavrel3ApiExit(c, rc);
}

// ---------------------------------------------------------------------------------------------
// Parsing CREATE VIRTUAL TABLE.

// Appends arg (owned, may be null after an allocation failure) to the table's module arguments.
static void addModuleArgument(Connection* c, Table* t, char* arg) {
  auto* grown = static_cast<char**>(tavrel3DbRealloc(
      c, t->moduleArgs, (t->moduleArgCount + 2) * static_cast<int>(sizeof(char*))));
  if (grown == nullptr || arg == nullptr) {
    tavrel3DbFree(c, arg);
    c->allocFailed = 1;
    return;
  }
  t->moduleArgs = grown;
  t->moduleArgs[t->moduleArgCount++] = arg;
  t->moduleArgs[t->moduleArgCount] = nullptr;
}

void tavrel3VtabBeginParse(Parse* parse, const Token* name1, const Token* name2,
                           const Token* moduleName) {
  Connection* c = parse->db;
  if (!c->initBusy && !parse->declareVtab) {
    Btree* main = c->databases != nullptr ? c->databases[0].btree : nullptr;
    if (main != nullptr && tavrel3BtreeSharable(main)) {
      tavrel3ErrorMsg(parse, "Cannot use virtual tables in shared-cache mode");
      return;
    }
  }
  tavrel3StartTable(parse, name1, name2, 0, 0, 1, 0);
  Table* t = parse->newTable;
  if (t == nullptr || parse->errorCount > 0) return;
  t->flags |= TF_Virtual;
  int database = tavrel3SchemaToIndex(c, t->schema);
  if (database < 0) return;
  addModuleArgument(c, t, tavrel3NameFromToken(c, moduleName));
  addModuleArgument(c, t, tavrel3DbStrDup(c, c->databases[database].name));
  addModuleArgument(c, t, tavrel3DbStrDup(c, t->name));
  // The stored statement runs from the table name to the end of the argument list.
  parse->newTableName.length =
      static_cast<unsigned>(moduleName->text + moduleName->length - parse->newTableName.text);
  if (t->moduleArgCount == 3 && t->moduleArgs[0] != nullptr) {
    (void)tavrel3AuthCheck(parse, TAVREL_CREATE_VTABLE, t->name, t->moduleArgs[0],
                           c->databases[database].name);
  }
  parse->vtabArg = Token{};
}

// Appends the argument collected so far, if any.
static void addArgumentToVtab(Parse* parse) {
  Table* t = parse->newTable;
  if (parse->vtabArg.text != nullptr && t != nullptr) {
    addModuleArgument(parse->db, t,
                      tavrel3DbStrNDup(parse->db, reinterpret_cast<const char*>(parse->vtabArg.text),
                                       static_cast<int>(parse->vtabArg.length)));
  }
  parse->vtabArg = Token{};
}

void tavrel3VtabArgInit(Parse* parse) { addArgumentToVtab(parse); }

void tavrel3VtabArgExtend(Parse* parse, const Token* token) {
  Token* arg = &parse->vtabArg;
  if (arg->text == nullptr) {
    arg->text = token->text;
    arg->length = token->length;
  } else {
    arg->length = static_cast<unsigned>(token->text + token->length - arg->text);
  }
}

void tavrel3VtabFinishParse(Parse* parse, const Token* end) {
  Connection* c = parse->db;
  Table* t = parse->newTable;
  addArgumentToVtab(parse);
  if (t == nullptr || parse->errorCount > 0 || c->allocFailed || t->moduleArgCount < 3) return;
  if (parse->declareVtab) return;  // not a plain CREATE TABLE: the declaration fails
  int database = tavrel3SchemaToIndex(c, t->schema);
  if (database < 0) return;
  t->module = findModule(c, t->moduleArgs[0]);  // may be absent until the table is used
  if (!c->initBusy) {
    if (end != nullptr && end->text != nullptr) {
      parse->newTableName.length =
          static_cast<unsigned>(end->text + end->length - parse->newTableName.text);
    }
    Vdbe* v = tavrel3GetVdbe(parse);
    if (v == nullptr) return;
    tavrel3VdbeAddOp1(v, OP_Close, 0);
    char* statement = tavrel3MPrintf(c, "CREATE VIRTUAL TABLE %T", &parse->newTableName);
    if (statement == nullptr) return;
    const char* dbName = c->databases[database].name;
    tavrel3NestedParse(parse,
                       "UPDATE %Q.%s SET type='table', name=%Q, tbl_name=%Q, rootpage=0, sql=%Q "
                       "WHERE rowid=#%d",
                       dbName, schemaMasterName(database), t->name, t->name, statement,
                       parse->newTableRowid);
    tavrel3DbFree(c, statement);
    tavrel3ChangeCookie(parse, database);
    tavrel3VdbeAddOp2(v, OP_Expire, 0, 0);
    char* where = tavrel3MPrintf(c, "name='%q'", t->name);
    if (where != nullptr) tavrel3VdbeAddOp4(v, OP_ParseSchema, database, 1, 0, where, P4_DYNAMIC);
    char* name = tavrel3DbStrDup(c, t->name);
    if (name != nullptr) tavrel3VdbeAddOp4(v, OP_VCreate, database, 0, 0, name, P4_DYNAMIC);
    return;
  }
  // Loading the schema: the definition enters it; the object is connected on first use.
  Schema* s = t->schema;
  auto* old =
      static_cast<Table*>(tavrel3HashInsert(&s->tables, t->name, tavrel3Strlen30(t->name), t));
  if (old == t) {
    c->allocFailed = 1;
    return;
  }
  tavrel3DeleteTable(old);
  parse->newTable = nullptr;
  c->tableCount++;
  c->flags |= TAVREL_InternChanges;
}

// ---------------------------------------------------------------------------------------------
// Transactions.

bool tavrel3VtabInSync(const Connection* c) { return c->vtabInSync != 0; }

int tavrel3VtabBegin(Connection* c, tavrel3_vtab* vtab, char** errMsg) {
  if (c->vtabInSync) return TAVREL_LOCKED;
  if (vtab == nullptr || vtab->pModule->xBegin == nullptr) return TAVREL_OK;
  for (int i = 0; i < c->vtabTransCount; i++) {
    if (c->vtabTrans[i] == vtab) return TAVREL_OK;
  }
  // Room first: a table begun must be in the list, or its commit or rollback would be missed.
  if (c->vtabTransCount % 5 == 0) {
    auto* grown = static_cast<tavrel3_vtab**>(tavrel3DbRealloc(
        c, c->vtabTrans, (c->vtabTransCount + 5) * static_cast<int>(sizeof(tavrel3_vtab*))));
    if (grown == nullptr) return TAVREL_NOMEM;
    c->vtabTrans = grown;
  }
  tavrel3VtabLock(vtab);
  int rc = vtab->pModule->xBegin(vtab);
  tavrel3VtabTakeError(c, vtab, errMsg);
  if (rc == TAVREL_OK) {
    c->vtabTrans[c->vtabTransCount++] = vtab;
  } else {
    tavrel3VtabUnlock(vtab);
  }
  return rc;
}

int tavrel3VtabSync(Connection* c, char** errMsg) {
  tavrel3_vtab** list = c->vtabTrans;
  int count = c->vtabTransCount;
  // Detached while the calls run: a statement run by xSync cannot begin another table.
  c->vtabTrans = nullptr;
  c->vtabTransCount = 0;
  c->vtabInSync = 1;
  int rc = TAVREL_OK;
  for (int i = 0; i < count && rc == TAVREL_OK; i++) {
    tavrel3_vtab* vtab = list[i];
    if (vtab->pModule->xSync == nullptr) continue;
    rc = vtab->pModule->xSync(vtab);
    tavrel3VtabTakeError(c, vtab, errMsg);
  }
  c->vtabInSync = 0;
  c->vtabTrans = list;
  c->vtabTransCount = count;
  return rc;
}

// Calls xCommit or xRollback of every listed object, drops the list's references and empties it.
static int callFinisher(Connection* c, bool commit) {
  tavrel3_vtab** list = c->vtabTrans;
  int count = c->vtabTransCount;
  c->vtabTrans = nullptr;
  c->vtabTransCount = 0;
  for (int i = 0; i < count; i++) {
    tavrel3_vtab* vtab = list[i];
    int (*finish)(tavrel3_vtab*) = commit ? vtab->pModule->xCommit : vtab->pModule->xRollback;
    if (finish != nullptr) (void)finish(vtab);  // the transaction is over either way
    tavrel3VtabTakeError(c, vtab, nullptr);
    tavrel3VtabUnlock(vtab);
  }
  tavrel3DbFree(c, list);
  return TAVREL_OK;
}

int tavrel3VtabCommit(Connection* c) { return callFinisher(c, true); }
int tavrel3VtabRollback(Connection* c) { return callFinisher(c, false); }

// ---------------------------------------------------------------------------------------------
// Code generation.

void tavrel3VtabMakeWritable(Parse* parse, Table* table) {
  for (int i = 0; i < parse->vtabLockCount; i++) {
    if (parse->vtabLocks[i] == table) return;
  }
  auto* grown = static_cast<Table**>(tavrel3DbRealloc(
      parse->db, parse->vtabLocks, (parse->vtabLockCount + 1) * static_cast<int>(sizeof(Table*))));
  if (grown == nullptr) return;
  parse->vtabLocks = grown;
  parse->vtabLocks[parse->vtabLockCount++] = table;
}

FuncDef* tavrel3VtabOverloadFunction(Parse* parse, FuncDef* def, int argCount, Expr* expr) {
  Connection* c = parse->db;
  if (def == nullptr || expr == nullptr || expr->op != TK_COLUMN) return def;
  tavrel3_vtab* vtab = tavrel3GetVTable(expr->tableObject);
  if (vtab == nullptr || vtab->pModule->xFindFunction == nullptr) return def;
  char* lower = tavrel3DbStrDup(c, def->name);
  if (lower == nullptr) return def;
  for (char* q = lower; *q != 0; q++) {
    *q = static_cast<char>(tavrel3Tolower(static_cast<unsigned char>(*q)));
  }
  void (*func)(tavrel3_context*, int, tavrel3_value**) = nullptr;
  void* userData = nullptr;
  int found = vtab->pModule->xFindFunction(vtab, argCount, lower, &func, &userData);
  tavrel3DbFree(c, lower);
  char* message = nullptr;
  if (tavrel3VtabTakeError(c, vtab, &message)) {
    // Left in the connection the text would be overwritten by the compilation's own outcome;
    // as the compilation's error it reaches the caller.
    tavrel3ErrorMsg(parse, "%s", message != nullptr ? message : "");
    tavrel3DbFree(c, message);
    return def;
  }
  if (found == 0 || func == nullptr) return def;
  int n = tavrel3Strlen30(def->name);
  auto* copy = static_cast<FuncDef*>(
      tavrel3DbMallocZero(c, static_cast<int>(sizeof(FuncDef)) + n + 1));
  if (copy == nullptr) return def;
  *copy = *def;
  copy->name = reinterpret_cast<char*>(&copy[1]);
  std::memcpy(copy->name, def->name, static_cast<std::size_t>(n) + 1);
  copy->scalar = func;
  copy->userData = userData;
  copy->nextOverload = nullptr;
  copy->nextInBucket = nullptr;
  copy->flags |= TAVREL_FUNC_EPHEM;
  return copy;
}
