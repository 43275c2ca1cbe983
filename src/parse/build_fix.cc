// The schema fixer: pins every table named by a stored object (view, trigger, index) to the
// object's own database, so that the object means the same thing whatever is attached when it
// is used. An object in a permanent database may not reach into another database.
#include "parse/parse_int.h"
#include "parse/schema.h"
#include "parse/schema_int.h"

int tavrel3FixInit(SchemaFixer* fixer, Parse* parse, int database, const char* kind,
                   const Token* name) {
  if (database < 0 || database == 1) return 0;
  Connection* c = parse->db;
  if (database >= c->databaseCount) return 0;
  fixer->parse = parse;
  fixer->database = c->databases[database].name;
  fixer->kind = kind;
  fixer->name = name;
  return 1;
}

int tavrel3FixSrcList(SchemaFixer* fixer, SrcList* list) {
  if (list == nullptr) return 0;
  Connection* c = fixer->parse->db;
  for (int i = 0; i < list->count; i++) {
    SrcListItem* item = &list->items[i];
    if (item->database == nullptr) {
      item->database = tavrel3DbStrDup(c, fixer->database);
    } else if (tavrel3StrICmp(item->database, fixer->database) != 0) {
      tavrel3ErrorMsg(fixer->parse, "%s %T cannot reference objects in database %s",
                      fixer->kind, fixer->name, item->database);
      return 1;
    }
    if (tavrel3FixSelect(fixer, item->select)) return 1;
    if (tavrel3FixExpr(fixer, item->on)) return 1;
  }
  return 0;
}

int tavrel3FixSelect(SchemaFixer* fixer, Select* s) {
  for (; s != nullptr; s = s->prior) {
    if (tavrel3FixExprList(fixer, s->results)) return 1;
    if (tavrel3FixSrcList(fixer, s->from)) return 1;
    if (tavrel3FixExpr(fixer, s->where)) return 1;
    if (tavrel3FixExpr(fixer, s->having)) return 1;
  }
  return 0;
}

int tavrel3FixExpr(SchemaFixer* fixer, Expr* e) {
  // Left children iteratively; compact token-only and span-only copies have no children.
  while (e != nullptr) {
    if ((e->flags & (EP_TokenOnly | EP_SpanOnly)) != 0) break;
    if ((e->flags & EP_xIsSelect) != 0) {
      if (tavrel3FixSelect(fixer, e->x.select)) return 1;
    } else if (tavrel3FixExprList(fixer, e->x.list)) {
      return 1;
    }
    if (tavrel3FixExpr(fixer, e->right)) return 1;
    e = e->left;
  }
  return 0;
}

int tavrel3FixExprList(SchemaFixer* fixer, ExprList* list) {
  for (int i = 0; list != nullptr && i < list->count; i++) {
    if (tavrel3FixExpr(fixer, list->items[i].expr)) return 1;
  }
  return 0;
}
