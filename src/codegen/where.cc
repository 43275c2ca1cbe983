// The WHERE loop as a full scan: every row of the one FROM item is visited and the clause is
// tested on it. Never grants one-pass mode, so callers collect rowids first and change the
// table only after the scan cursor is closed.
#include "codegen/dml_where.h"

#include "codegen/expr.h"
#include "main/connection.h"
#include "os/mem.h"
#include "parse/schema.h"
#include "vdbe/vdbe.h"

WhereInfo* tavrel3WhereBegin(Parse* parse, SrcList* from, Expr* where, ExprList** orderBy,
                             std::uint8_t flags) {
  (void)orderBy;
  (void)flags;
  if (parse->errorCount > 0 || from == nullptr || from->count != 1) return nullptr;
  Vdbe* v = tavrel3CodegenVdbe(parse);
  if (v == nullptr) return nullptr;
  auto* info = static_cast<WhereInfo*>(tavrel3DbMallocZero(parse->db, sizeof(WhereInfo)));
  if (info == nullptr) return nullptr;
  SrcListItem* item = &from->items[0];
  Table* t = item->table;
  info->parse = parse;
  info->from = from;
  info->cursor = item->cursor;
  info->continueLabel = tavrel3VdbeMakeLabel(v);
  info->breakLabel = tavrel3VdbeMakeLabel(v);
  int database = tavrel3SchemaToIndex(parse->db, t->schema);
  tavrel3OpenTable(parse, info->cursor, database, t, OP_OpenRead);
  tavrel3VdbeAddOp2(v, OP_Rewind, info->cursor, info->breakLabel);
  info->topAddr = tavrel3VdbeCurrentAddr(v);
  // A row on which the clause is false or NULL is skipped.
  if (where != nullptr) tavrel3ExprIfFalse(parse, where, info->continueLabel, TAVREL_JUMPIFNULL);
  return info;
}

void tavrel3WhereEnd(WhereInfo* info) {
  if (info == nullptr) return;
  Parse* parse = info->parse;
  Vdbe* v = tavrel3CodegenVdbe(parse);
  if (v != nullptr) {
    tavrel3VdbeResolveLabel(v, info->continueLabel);
    tavrel3VdbeAddOp2(v, OP_Next, info->cursor, info->topAddr);
    tavrel3VdbeResolveLabel(v, info->breakLabel);
    tavrel3VdbeAddOp1(v, OP_Close, info->cursor);
  }
  tavrel3ExprClearColumnCache(parse, info->cursor);
  tavrel3DbFree(parse->db, info);
}
