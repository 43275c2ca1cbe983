// Virtual tables in the planner. A FROM item that is a virtual table gets one plan request for
// the whole planning (its constraints and ORDER BY terms fixed, the usable flags and outputs
// renewed at each trial); the request of the item's last trial is the plan its loop is coded
// from, since an item is costed last at the position it is placed at.
#include "codegen/where_vtab.h"

#include <cstring>

#include "codegen/expr.h"
#include "codegen/where_int.h"
#include "main/connection.h"
#include "os/mem.h"
#include "parse/func_def.h"
#include "parse/schema.h"
#include "parse/token_codes.h"
#include "util/printf.h"
#include "util/util.h"
#include "vdbe/vdbe.h"
#include "vtab/vtab.h"

constexpr double kMaxCost = 5e98;

void whereVtabAnalyzeMatch(WhereClause* wc, int i) {
  Expr* e = wc->terms[i].expr;
  if (e->op != TK_FUNCTION || (e->flags & EP_xIsSelect) != 0 || e->x.list == nullptr ||
      e->x.list->count != 2) {
    return;
  }
  std::string_view name = e->token.view();
  if (name.size() != 5 || tavrel3StrNICmp(name.data(), "match", 5) != 0) return;
  Expr* value = e->x.list->items[0].expr;
  Expr* col = e->x.list->items[1].expr;
  if (col == nullptr || col->op != TK_COLUMN) return;
  std::uint64_t prereqValue = whereExprUsage(wc->maskSet, value);
  if ((prereqValue & whereGetMask(wc->maskSet, col->table)) != 0) return;
  int t = whereClauseInsert(wc, e, TERM_VIRTUAL);
  if (t < 0) return;
  WhereTerm* term = &wc->terms[t];
  term->leftCursor = col->table;
  term->leftColumn = col->column;
  term->eOperator = WO_MATCH;
  term->value = value;
  term->parent = i;
  term->prereqRight = prereqValue;
  term->prereqAll = wc->terms[i].prereqAll;
  wc->terms[i].childCount++;
  wc->terms[i].flags |= TERM_COPIED;
}

static void freeRequest(tavrel3_index_info* info) {
  if (info == nullptr) return;
  if (info->needToFreeIdxStr) tavrel3_free(info->idxStr);
  tavrel3DbFree(nullptr, info);
}

void whereVtabClear(WhereClause* wc) {
  if (wc->vtabPlans == nullptr) return;
  int n = wc->from != nullptr ? wc->from->count : 0;
  for (int i = 0; i < n; i++) freeRequest(wc->vtabPlans[i]);
  tavrel3DbFree(wc->parse->db, wc->vtabPlans);
  wc->vtabPlans = nullptr;
}

// The collation a module compares a column by: the one it declared for it (rowids: BINARY).
static const char* columnCollation(const Table* table, int column) {
  if (column < 0 || column >= table->columnCount || table->columns[column].collation == nullptr) {
    return "BINARY";
  }
  return table->columns[column].collation;
}

static const char* collationName(const CollSeq* coll) {
  return coll != nullptr && coll->name != nullptr ? coll->name : "BINARY";
}

// The terms offered to the module: constraints on the item's cursor other than IN and IS NULL.
// A comparison under another collation than the column's is not offered: the module knows
// only its own, and a row it dropped by it could not be brought back by the test the engine
// makes afterwards ('a' = 'A' COLLATE NOCASE, say).
static bool offered(const WhereTerm* t, int cursor, const Table* table) {
  if (t->leftCursor != cursor) return false;
  // The range derived from a LIKE/GLOB prefix holds every matching text but no matching blob
  // (blobs sort after all texts), and a module may compare by its own rules: it is a device of
  // the index loops, not a condition the statement wrote, so the module never sees it.
  if (t->likeSource != 0) return false;
  if ((t->eOperator & WO_MATCH) != 0) return true;
  if ((t->eOperator & (WO_EQ | WO_LT | WO_LE | WO_GT | WO_GE)) == 0) return false;
  return tavrel3StrICmp(collationName(t->collation), columnCollation(table, t->leftColumn)) == 0;
}

// Builds the plan request of the item at position: one allocation holding the record, the
// constraints, the ORDER BY terms and the usage array. Null when memory ran out.
static tavrel3_index_info* buildRequest(WhereClause* wc, SrcListItem* item, ExprList* orderBy) {
  int cursor = item->cursor;
  const Table* table = item->table;
  int constraints = 0;
  for (int i = 0; i < wc->count; i++) {
    if (offered(&wc->terms[i], cursor, table)) constraints++;
  }
  // The ORDER BY goes to the module when every term is a column of this table sorted by the
  // column's own collation (the module cannot sort by another).
  int orderTerms = 0;
  if (orderBy != nullptr) {
    orderTerms = orderBy->count;
    for (int i = 0; i < orderBy->count; i++) {
      Expr* e = orderBy->items[i].expr;
      if (e == nullptr || e->op != TK_COLUMN || e->table != cursor ||
          tavrel3StrICmp(collationName(tavrel3ExprCollSeq(wc->parse, e)),
                         columnCollation(table, e->column)) != 0) {
        orderTerms = 0;
        break;
      }
    }
  }
  std::size_t bytes = sizeof(tavrel3_index_info) +
                      sizeof(tavrel3_index_constraint) * static_cast<std::size_t>(constraints) +
                      sizeof(tavrel3_index_orderby) * static_cast<std::size_t>(orderTerms) +
                      sizeof(tavrel3_index_constraint_usage) * static_cast<std::size_t>(constraints);
  auto* info = static_cast<tavrel3_index_info*>(tavrel3DbMallocZero(nullptr, static_cast<int>(bytes)));
  if (info == nullptr) {
    wc->parse->db->allocFailed = 1;
    return nullptr;
  }
  auto* aConstraint = reinterpret_cast<tavrel3_index_constraint*>(&info[1]);
  auto* aOrderBy = reinterpret_cast<tavrel3_index_orderby*>(&aConstraint[constraints]);
  auto* aUsage = reinterpret_cast<tavrel3_index_constraint_usage*>(&aOrderBy[orderTerms]);
  info->nConstraint = constraints;
  info->aConstraint = aConstraint;
  info->nOrderBy = orderTerms;
  info->aOrderBy = aOrderBy;
  info->aConstraintUsage = aUsage;
  int j = 0;
  for (int i = 0; i < wc->count; i++) {
    const WhereTerm* t = &wc->terms[i];
    if (!offered(t, cursor, table)) continue;
    aConstraint[j].iColumn = t->leftColumn;
    aConstraint[j].op = static_cast<unsigned char>(t->eOperator & 0xff);
    aConstraint[j].iTermOffset = i;
    j++;
  }
  for (int i = 0; i < orderTerms; i++) {
    aOrderBy[i].iColumn = orderBy->items[i].expr->column;
    aOrderBy[i].desc = orderBy->items[i].sortOrder;
  }
  return info;
}

void whereVtabBestIndex(WhereClause* wc, SrcList* from, int position, std::uint64_t notReady,
                        ExprList* orderBy, WherePlan* out) {
  Parse* parse = wc->parse;
  Connection* c = parse->db;
  SrcListItem* item = &from->items[position];
  Table* table = item->table;
  *out = WherePlan{};
  out->cost = kMaxCost;
  out->rows = kMaxCost;
  out->flags = WHERE_VIRTUALTABLE;
  // After an error the compilation is over: no further module calls.
  if (parse->errorCount > 0) return;
  tavrel3_vtab* vtab = tavrel3GetVTable(table);
  if (vtab == nullptr) {
    // Name resolution connects every table it uses; a table without an object here is a
    // fault in the compiler, reported rather than dereferenced.
    tavrel3ErrorMsg(parse, "no such module: %s",
                    table->moduleArgCount > 0 ? table->moduleArgs[0] : table->name);
    return;
  }
  if (wc->vtabPlans == nullptr) {
    wc->vtabPlans = static_cast<tavrel3_index_info**>(
        tavrel3DbMallocZero(c, from->count * static_cast<int>(sizeof(tavrel3_index_info*))));
    if (wc->vtabPlans == nullptr) return;
  }
  tavrel3_index_info*& info = wc->vtabPlans[position];
  if (info == nullptr) {
    // The ORDER BY terms are fixed by the first trial; the count is cleared on later ones.
    info = buildRequest(wc, item, orderBy);
    if (info == nullptr) return;
  }
  // The usage array follows the ORDER BY terms in the request's allocation.
  int orderTerms = static_cast<int>((reinterpret_cast<char*>(info->aConstraintUsage) -
                                     reinterpret_cast<char*>(info->aOrderBy)) /
                                    static_cast<std::ptrdiff_t>(sizeof(tavrel3_index_orderby)));
  for (int i = 0; i < info->nConstraint; i++) {
    const WhereTerm* t = &wc->terms[info->aConstraint[i].iTermOffset];
    info->aConstraint[i].usable = (t->prereqRight & notReady) == 0 ? 1 : 0;
  }
  std::memset(info->aConstraintUsage, 0,
              sizeof(tavrel3_index_constraint_usage) * static_cast<std::size_t>(info->nConstraint));
  if (info->needToFreeIdxStr) tavrel3_free(info->idxStr);
  info->idxStr = nullptr;
  info->needToFreeIdxStr = 0;
  info->idxNum = 0;
  info->orderByConsumed = 0;
  info->estimatedCost = kMaxCost;
  info->nOrderBy = orderBy != nullptr ? orderTerms : 0;

  tavrel3VtabLock(vtab);
  int rc = vtab->pModule->xBestIndex(vtab, info);
  char* message = nullptr;
  tavrel3VtabTakeError(c, vtab, &message);
  tavrel3VtabUnlock(vtab);
  if (rc != TAVREL_OK) {
    if (rc == TAVREL_NOMEM) {
      c->allocFailed = 1;
    } else {
      tavrel3ErrorMsg(parse, "%s", message != nullptr ? message : tavrel3ErrStr(rc));
      parse->rc = rc;  // the module's code is the statement's
    }
    tavrel3DbFree(c, message);
    return;
  }
  tavrel3DbFree(c, message);
  // Each argument position must come from exactly one usable constraint: the loop code would
  // otherwise read a value that is not known yet, or registers outside the range it reserves.
  for (int i = 0; i < info->nConstraint; i++) {
    int k = info->aConstraintUsage[i].argvIndex;
    bool bad = k > 0 && (!info->aConstraint[i].usable || k > info->nConstraint);
    for (int j = 0; !bad && k > 0 && j < i; j++) {
      if (info->aConstraintUsage[j].argvIndex == k) bad = true;
    }
    if (bad || k < 0) {
      tavrel3ErrorMsg(parse, "table %s: xBestIndex returned an invalid plan", table->name);
      return;
    }
  }
  double cost = info->estimatedCost;
  if (!(cost < kMaxCost)) cost = kMaxCost;  // also a NaN
  out->cost = cost;
  out->rows = cost;
  if (info->orderByConsumed && info->nOrderBy > 0) out->flags |= WHERE_ORDERBY;
}

char* whereVtabExplain(WhereClause* wc, int position, char* text) {
  Connection* c = wc->parse->db;
  tavrel3_index_info* info = wc->vtabPlans != nullptr ? wc->vtabPlans[position] : nullptr;
  if (info == nullptr) return text;
  return tavrel3MPrintf(c, "%z VIRTUAL TABLE INDEX %d:%s", text, info->idxNum,
                        info->idxStr != nullptr ? info->idxStr : "");
}

void whereVtabCodeLoop(Parse* parse, WhereLevel* level, WhereClause* wc) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  tavrel3_index_info* info = wc->vtabPlans != nullptr ? wc->vtabPlans[level->from] : nullptr;
  if (v == nullptr || info == nullptr || parse->errorCount > 0) return;
  int argCount = 0;
  for (int i = 0; i < info->nConstraint; i++) {
    if (info->aConstraintUsage[i].argvIndex > argCount) argCount = info->aConstraintUsage[i].argvIndex;
  }
  int base = parse->registerCount + 1;
  parse->registerCount += argCount + 2;
  tavrel3VdbeAddOp2(v, OP_Integer, info->idxNum, base);
  for (int k = 1; k <= argCount; k++) {
    int j = 0;
    while (j < info->nConstraint && info->aConstraintUsage[j].argvIndex != k) j++;
    if (j == info->nConstraint) {
      tavrel3VdbeAddOp2(v, OP_Null, 0, base + 1 + k);  // a position the module left out
      continue;
    }
    int termIndex = info->aConstraint[j].iTermOffset;
    tavrel3ExprCode(parse, wc->terms[termIndex].value, base + 1 + k);
    // On the right side of a LEFT JOIN a WHERE term must still reject the NULL row.
    bool keep = level->leftJoinReg != 0 && (wc->terms[termIndex].expr->flags & EP_FromJoin) == 0;
    if (info->aConstraintUsage[j].omit && !keep) disableTerm(wc, termIndex);
  }
  tavrel3VdbeAddOp2(v, OP_Integer, argCount, base + 1);
  const char* idxStr = info->idxStr;
  int p4type = P4_STATIC;
  if (info->needToFreeIdxStr && idxStr != nullptr) {
    // The program takes the text over; it was allocated by the module with tavrel3_malloc, as
    // the formatter's results are.
    p4type = P4_MPRINTF;
    info->needToFreeIdxStr = 0;
  } else if (idxStr != nullptr) {
    p4type = P4_TRANSIENT;
  }
  tavrel3VdbeAddOp4(v, OP_VFilter, level->tableCursor, level->breakLabel, base, idxStr, p4type);
  level->closeOp = OP_VNext;
  level->closeP1 = level->tableCursor;
  level->closeP2 = tavrel3VdbeCurrentAddr(v);
}
