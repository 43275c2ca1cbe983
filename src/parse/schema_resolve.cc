// The schema's part of name resolution: the authorizer's read check on every column reference
// that resolved to a table of a database.
#include <cstring>

#include "parse/parse_int.h"
#include "parse/resolve.h"
#include "parse/schema.h"
#include "parse/schema_int.h"
#include "parse/token_codes.h"
#include "vdbe/vdbe_mem.h"

int tavrel3AuthReadCheck(Parse* parse, Expr* node) {
  Connection* c = parse->db;
  if (node->op != TK_COLUMN || node->tableObject == nullptr) return TAVREL_OK;
  if (c->authorizer == nullptr || c->initBusy || parse->declareVtab) return TAVREL_OK;
  Table* t = node->tableObject;
  int database = tavrel3SchemaToIndex(c, t->schema);
  if (database < 0) return TAVREL_OK;  // not a table of a database (an ephemeral one)
  const char* dbName = c->databases[database].name;
  const char* columnName;
  if (node->column >= 0 && node->column < t->columnCount) {
    columnName = t->columns[node->column].name;
  } else if (t->primaryKey >= 0) {
    columnName = t->columns[t->primaryKey].name;
  } else {
    columnName = "ROWID";
  }
  int rc =
      c->authorizer(c->authorizerArg, TAVREL_READ, t->name, columnName, dbName, parse->authContext);
  if (rc == TAVREL_IGNORE) {
    node->op = TK_NULL;
    return TAVREL_OK;
  }
  if (rc == TAVREL_DENY) {
    if (c->databaseCount > 2 || database != 0) {
      tavrel3ResolveError(parse, "access to %s.%s.%s is prohibited", dbName, t->name, columnName);
    } else {
      tavrel3ResolveError(parse, "access to %s.%s is prohibited", t->name, columnName);
    }
    parse->rc = TAVREL_AUTH;
    return TAVREL_ERROR;
  }
  if (rc != TAVREL_OK) {
    tavrel3ResolveError(parse,
                        "illegal return value (%d) from the authorization function - should be "
                        "TAVREL_OK, TAVREL_IGNORE, or TAVREL_DENY",
                        rc);
    parse->rc = TAVREL_ERROR;
    return TAVREL_ERROR;
  }
  return TAVREL_OK;
}
