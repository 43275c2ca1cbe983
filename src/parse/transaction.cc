// Transaction and savepoint statements. Each asks the authorizer first and generates nothing
// when denied, when an error is pending, or when the main database has no B-tree: the
// "AutoCommit" and "Savepoint" instructions do the work when the program runs.
#include "parse/transaction.h"

#include "main/connection.h"
#include "main/tavrel3.h"
#include "os/mem.h"
#include "parse/auth.h"
#include "parse/parse.h"
#include "parse/parse_tree.h"
#include "parse/schema.h"
#include "parse/token_codes.h"
#include "vdbe/opcodes.h"
#include "vdbe/vdbe.h"

// Whether a transaction statement may generate code; asks the authorizer with verb.
static bool transactionAllowed(Parse* parse, const char* verb) {
  Connection* c = parse->db;
  if (c == nullptr || c->allocFailed || parse->errorCount > 0 || parse->rc != TAVREL_OK) {
    return false;
  }
  if (c->databases == nullptr || c->databases[0].btree == nullptr) return false;
  return tavrel3AuthCheck(parse, TAVREL_TRANSACTION, verb, nullptr, nullptr) == TAVREL_OK;
}

void tavrel3BeginTransaction(Parse* parse, int type) {
  if (!transactionAllowed(parse, "BEGIN")) return;
  Vdbe* v = tavrel3GetVdbe(parse);
  if (v == nullptr) return;
  Connection* c = parse->db;
  // A deferred transaction takes its locks when the first statement needs them.
  if (type != TK_DEFERRED) {
    for (int i = 0; i < c->databaseCount; i++) {
      tavrel3VdbeAddOp2(v, OP_Transaction, i, type == TK_EXCLUSIVE ? 2 : 1);
      tavrel3VdbeUsesBtree(v, i);
    }
  }
  tavrel3VdbeAddOp2(v, OP_AutoCommit, 0, 0);
}

void tavrel3CommitTransaction(Parse* parse) {
  if (!transactionAllowed(parse, "COMMIT")) return;
  Vdbe* v = tavrel3GetVdbe(parse);
  if (v != nullptr) tavrel3VdbeAddOp2(v, OP_AutoCommit, 1, 0);
}

void tavrel3RollbackTransaction(Parse* parse) {
  if (!transactionAllowed(parse, "ROLLBACK")) return;
  Vdbe* v = tavrel3GetVdbe(parse);
  if (v != nullptr) tavrel3VdbeAddOp2(v, OP_AutoCommit, 1, 1);
}

void tavrel3Savepoint(Parse* parse, int op, Token* name) {
  static const char* const verbs[] = {"BEGIN", "RELEASE", "ROLLBACK"};
  Connection* c = parse->db;
  char* text = tavrel3NameFromToken(c, name);
  if (text == nullptr) return;
  Vdbe* v = tavrel3GetVdbe(parse);
  if (v == nullptr ||
      tavrel3AuthCheck(parse, TAVREL_SAVEPOINT, verbs[op], text, nullptr) != TAVREL_OK) {
    tavrel3DbFree(c, text);
    return;
  }
  // The program owns the name from here on.
  tavrel3VdbeAddOp4(v, OP_Savepoint, op, 0, 0, text, P4_DYNAMIC);
}
