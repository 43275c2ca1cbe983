// ATTACH and DETACH. The statement compiles into one call of an internal function that does
// the work when the program runs: opening (or closing) the database file, growing (or
// shrinking) the connection's database array and loading the new schema. A failed ATTACH
// leaves the array as it was.
#include <cstring>

#include "btree/btree.h"
#include "codegen/expr.h"
#include "codegen/pragma_pager.h"
#include "parse/parse_int.h"
#include "parse/resolve.h"
#include "parse/schema.h"
#include "parse/schema_int.h"
#include "parse/token_codes.h"
#include "vdbe/vdbe.h"

// Messages of the two functions fit this buffer (longer names are cut).
constexpr int kMessageSize = 128;

static void failWith(tavrel3_context* ctx, const char* format, const char* arg) {
  char message[kMessageSize];
  tavrel3_snprintf(kMessageSize, message, format, arg);
  tavrel3_result_error(ctx, message, -1);
}

static const char* textOrEmpty(tavrel3_value* v) {
  const auto* z = reinterpret_cast<const char*>(tavrel3_value_text(v));
  return z != nullptr ? z : "";
}

// tavrel_attach(file, name, key): the key is accepted and ignored (no page codec).
static void attachFunc(tavrel3_context* ctx, int, tavrel3_value** argv) {
  Connection* c = tavrel3_context_db_handle(ctx);
  const char* file = textOrEmpty(argv[0]);
  const char* name = textOrEmpty(argv[1]);
  if (c->databaseCount >= c->limits[TAVREL_LIMIT_ATTACHED] + 2) {
    char message[kMessageSize];
    tavrel3_snprintf(kMessageSize, message, "too many attached databases - max %d",
                     c->limits[TAVREL_LIMIT_ATTACHED]);
    tavrel3_result_error(ctx, message, -1);
    return;
  }
  if (!c->autoCommit) {
    failWith(ctx, "cannot ATTACH database within transaction", nullptr);
    return;
  }
  for (int i = 0; i < c->databaseCount; i++) {
    if (c->databases[i].name != nullptr && tavrel3StrICmp(c->databases[i].name, name) == 0) {
      failWith(ctx, "database %s is already in use", name);
      return;
    }
  }
  // One entry more; the array is the connection's own allocation.
  int count = c->databaseCount;
  auto* grown = static_cast<AttachedDb*>(
      tavrel3DbMallocZero(nullptr, static_cast<int>(sizeof(AttachedDb)) * (count + 1)));
  if (grown == nullptr) {
    c->allocFailed = 1;
    return;
  }
  std::memcpy(grown, c->databases, sizeof(AttachedDb) * static_cast<std::size_t>(count));
  tavrel3DbFree(nullptr, c->databases);
  c->databases = grown;
  AttachedDb* slot = &grown[count];
  c->databaseCount = count + 1;

  char* errMsg = nullptr;
  Btree* bt = nullptr;
  int rc = tavrel3BtreeFactory(c, c->vfs, file, 0, 2000, c->openFlags | TAVREL_OPEN_MAIN_DB, &bt);
  if (rc == TAVREL_OK) {
    slot->btree = bt;
    slot->schema = tavrel3SchemaGet(c, bt);
    if (slot->schema == nullptr) {
      rc = TAVREL_NOMEM;
    } else if ((slot->schema->flags & DB_SchemaLoaded) != 0 &&
               slot->schema->encoding != c->databases[0].schema->encoding) {
      errMsg =
          tavrel3MPrintf(c, "attached databases must use the same text encoding as main database");
      rc = TAVREL_ERROR;
    }
    // An unqualified PRAGMA journal_mode or locking_mode covers databases attached later too.
    (void)tavrel3PragmaLockingMode(bt, c->defaultLockingMode, c->defaultLockingMode);
    (void)tavrel3PragmaJournalMode(bt, c->defaultJournalMode, c->defaultJournalMode);
  }
  slot->name = tavrel3DbStrDup(nullptr, name);
  slot->safetyLevel = 3;
  if (slot->name == nullptr && rc == TAVREL_OK) rc = TAVREL_NOMEM;
  if (rc == TAVREL_OK) rc = tavrel3Init(c, &errMsg);
  if (rc == TAVREL_OK) {
    tavrel3DbFree(c, errMsg);
    return;
  }
  // Undo: close the file, drop the entry, and forget every schema (they reload on next use).
  if (slot->btree != nullptr) {
    if (slot->schema != nullptr) tavrel3SchemaFree(slot->schema);
    (void)tavrel3BtreeClose(slot->btree);
    slot->btree = nullptr;
    slot->schema = nullptr;
  }
  tavrel3ResetInternalSchema(c, 0);
  if (rc == TAVREL_NOMEM || rc == TAVREL_IOERR_NOMEM) {
    c->allocFailed = 1;
    tavrel3DbFree(c, errMsg);
    tavrel3_result_error_nomem(ctx);
    return;
  }
  if (errMsg != nullptr) {
    failWith(ctx, "%s", errMsg);
    tavrel3DbFree(c, errMsg);
  } else {
    failWith(ctx, "unable to open database: %s", file);
  }
  tavrel3_result_error_code(ctx, rc);
}

// tavrel_detach(name).
static void detachFunc(tavrel3_context* ctx, int, tavrel3_value** argv) {
  Connection* c = tavrel3_context_db_handle(ctx);
  const char* name = textOrEmpty(argv[0]);
  int i;
  for (i = 0; i < c->databaseCount; i++) {
    AttachedDb* slot = &c->databases[i];
    if (slot->btree != nullptr && tavrel3StrICmp(slot->name, name) == 0) break;
  }
  if (i >= c->databaseCount) {
    failWith(ctx, "no such database: %s", name);
    return;
  }
  if (i < 2) {
    failWith(ctx, "cannot detach database %s", name);
    return;
  }
  if (!c->autoCommit) {
    failWith(ctx, "cannot DETACH database within transaction", nullptr);
    return;
  }
  AttachedDb* slot = &c->databases[i];
  if (tavrel3BtreeIsInReadTrans(slot->btree) || tavrel3BtreeIsInBackup(slot->btree)) {
    failWith(ctx, "database %s is locked", name);
    return;
  }
  if (slot->schema != nullptr) tavrel3SchemaFree(slot->schema);
  (void)tavrel3BtreeClose(slot->btree);
  slot->btree = nullptr;
  slot->schema = nullptr;
  tavrel3ResetInternalSchema(c, 0);
}

// Never in any function hash: only ATTACH and DETACH programs reach them.
static FuncDef attachDef = {3,       TAVREL_UTF8, 0,
                            nullptr, nullptr,     attachFunc,
                            nullptr, nullptr,     const_cast<char*>("tavrel_attach"),
                            nullptr};
static FuncDef detachDef = {1,       TAVREL_UTF8, 0,
                            nullptr, nullptr,     detachFunc,
                            nullptr, nullptr,     const_cast<char*>("tavrel_detach"),
                            nullptr};

// A name in ATTACH or DETACH: a bare identifier is its text; anything else must be constant.
static int resolveAttachExpr(ResolveScope* scope, Expr* e) {
  if (e == nullptr) return TAVREL_OK;
  if (e->op == TK_ID) {
    e->op = TK_STRING;
    return TAVREL_OK;
  }
  int failed = tavrel3ResolveExprNames(scope, e);
  if (failed == 0 && !tavrel3ExprIsConstant(e)) {
    tavrel3ErrorMsg(scope->parse, "invalid name: \"%T\"", &e->span);
    return TAVREL_ERROR;
  }
  return failed ? TAVREL_ERROR : TAVREL_OK;
}

static void codeAttach(Parse* parse, int action, FuncDef* func, Expr* authArg, Expr* file,
                       Expr* name, Expr* key) {
  Connection* c = parse->db;
  if (parse->errorCount > 0 || c->allocFailed) return;
  if (authArg != nullptr) {
    char* z = tavrel3NameFromToken(c, &authArg->span);
    int rc = tavrel3AuthCheck(parse, action, z, nullptr, nullptr);
    tavrel3DbFree(c, z);
    if (rc != TAVREL_OK) return;
  }
  ResolveScope scope;
  std::memset(&scope, 0, sizeof scope);
  scope.parse = parse;
  if (resolveAttachExpr(&scope, file) != TAVREL_OK ||
      resolveAttachExpr(&scope, name) != TAVREL_OK || resolveAttachExpr(&scope, key) != TAVREL_OK) {
    return;
  }
  Vdbe* v = tavrel3GetVdbe(parse);
  if (v == nullptr) return;
  int regArgs = tavrel3GetTempRange(parse, 4);
  tavrel3ExprCode(parse, file, regArgs);
  tavrel3ExprCode(parse, name, regArgs + 1);
  tavrel3ExprCode(parse, key, regArgs + 2);
  tavrel3VdbeAddOp3(v, OP_Function, 0, regArgs + 3 - func->argCount, regArgs + 3);
  tavrel3VdbeChangeP4(v, -1, reinterpret_cast<const char*>(func), P4_FUNCDEF);
  tavrel3VdbeChangeP5(v, static_cast<std::uint8_t>(func->argCount));
  // ATTACH makes only this statement stale (its program saw the old array); DETACH every one.
  tavrel3VdbeAddOp1(v, OP_Expire, action == TAVREL_ATTACH ? 1 : 0);
}

void tavrel3Attach(Parse* parse, Expr* file, Expr* name, Expr* key) {
  codeAttach(parse, TAVREL_ATTACH, &attachDef, file, file, name, key);
  tavrel3ExprDelete(parse->db, file);
  tavrel3ExprDelete(parse->db, name);
  tavrel3ExprDelete(parse->db, key);
}

void tavrel3Detach(Parse* parse, Expr* name) {
  codeAttach(parse, TAVREL_DETACH, &detachDef, name, nullptr, nullptr, name);
  tavrel3ExprDelete(parse->db, name);
}
