// WHERE analysis: the clause split on AND into terms, each term's table masks, the commuted
// copy of a comparison between two columns, and the two range terms of BETWEEN.
#include "codegen/where_int.h"

#include "codegen/expr.h"
#include "main/connection.h"
#include "func/func.h"
#include "main/statement.h"
#include "os/mem.h"
#include "parse/func_def.h"
#include "parse/schema.h"
#include "util/util.h"

#include <cstring>
#include "codegen/where_vtab.h"

std::uint64_t whereGetMask(const WhereMaskSet* set, int cursor) {
  for (int i = 0; i < set->count; i++) {
    if (set->cursors[i] == cursor) return std::uint64_t{1} << i;
  }
  return 0;
}

static std::uint64_t selectUsage(const WhereMaskSet* set, Select* s);

static std::uint64_t listUsage(const WhereMaskSet* set, ExprList* list) {
  std::uint64_t m = 0;
  for (int i = 0; list != nullptr && i < list->count; i++) m |= whereExprUsage(set, list->items[i].expr);
  return m;
}

std::uint64_t whereExprUsage(const WhereMaskSet* set, Expr* e) {
  if (e == nullptr) return 0;
  std::uint64_t m = 0;
  if (e->op == TK_COLUMN || e->op == TK_AGG_COLUMN) m = whereGetMask(set, e->table);
  m |= whereExprUsage(set, e->left);
  m |= whereExprUsage(set, e->right);
  if ((e->flags & EP_xIsSelect) != 0) {
    m |= selectUsage(set, e->x.select);
  } else {
    m |= listUsage(set, e->x.list);
  }
  return m;
}

// A sub-query may refer to the outer tables anywhere in it (correlation).
static std::uint64_t selectUsage(const WhereMaskSet* set, Select* s) {
  std::uint64_t m = 0;
  for (; s != nullptr; s = s->prior) {
    m |= listUsage(set, s->results) | listUsage(set, s->groupBy) | listUsage(set, s->orderBy);
    m |= whereExprUsage(set, s->where) | whereExprUsage(set, s->having);
    for (int i = 0; s->from != nullptr && i < s->from->count; i++) {
      m |= selectUsage(set, s->from->items[i].select) | whereExprUsage(set, s->from->items[i].on);
    }
  }
  return m;
}

static bool allowedOp(int op) {
  return (op >= TK_EQ && op <= TK_GE) || op == TK_IN || op == TK_ISNULL;
}

static std::uint16_t operatorMask(int op) {
  if (op >= TK_EQ && op <= TK_GE) return static_cast<std::uint16_t>(WO_EQ << (op - TK_EQ));
  if (op == TK_IN) return WO_IN;
  if (op == TK_ISNULL) return WO_ISNULL;
  return 0;
}

// The operator seen from the other side.
static int commuteOp(int op) {
  switch (op) {
    case TK_LT: return TK_GT;
    case TK_GT: return TK_LT;
    case TK_LE: return TK_GE;
    case TK_GE: return TK_LE;
    default: return op;
  }
}

int whereClauseInsert(WhereClause* wc, Expr* e, std::uint8_t flags) {
  if (wc->count >= wc->allocated) {
    Connection* c = wc->parse->db;
    int n = wc->allocated * 2;
    auto* grown = static_cast<WhereTerm*>(tavrel3DbMallocRaw(c, n * static_cast<int>(sizeof(WhereTerm))));
    if (grown == nullptr) return -1;  // the term is dropped; the statement fails on the flag
    for (int i = 0; i < wc->count; i++) grown[i] = wc->terms[i];
    if (wc->terms != wc->staticTerms) tavrel3DbFree(c, wc->terms);
    wc->terms = grown;
    wc->allocated = n;
  }
  int i = wc->count++;
  WhereTerm* t = &wc->terms[i];
  *t = WhereTerm{};
  t->expr = e;
  t->parent = -1;
  t->leftCursor = -1;
  t->leftColumn = -1;
  t->flags = flags;
  return i;
}

void whereClauseInit(WhereClause* wc, Parse* parse, WhereMaskSet* set) {
  wc->parse = parse;
  wc->maskSet = set;
  wc->from = nullptr;
  wc->count = 0;
  wc->allocated = 4;
  wc->terms = wc->staticTerms;
  wc->vtabPlans = nullptr;
}

void whereClauseClear(WhereClause* wc) {
  for (int i = 0; i < wc->count; i++) {
    if ((wc->terms[i].flags & TERM_DYNAMIC) != 0) tavrel3ExprDelete(wc->parse->db, wc->terms[i].expr);
  }
  if (wc->terms != wc->staticTerms) tavrel3DbFree(wc->parse->db, wc->terms);
  wc->terms = wc->staticTerms;
  wc->count = 0;
  whereVtabClear(wc);
}

void whereSplit(WhereClause* wc, Expr* e) {
  if (e == nullptr) return;
  if (e->op == TK_AND) {
    whereSplit(wc, e->left);
    whereSplit(wc, e->right);
  } else {
    whereClauseInsert(wc, e, 0);
  }
}

// Fills the constraint fields of term t: column `col` constrained by `value` under `op`.
static void setConstraint(WhereClause* wc, int t, Expr* col, Expr* value, int op, Expr* cmp) {
  WhereTerm* term = &wc->terms[t];
  term->leftCursor = col->table;
  // The INTEGER PRIMARY KEY column is the rowid under another name.
  term->leftColumn = col->column;
  const Table* table = col->tableObject;
  for (int i = 0; table == nullptr && wc->from != nullptr && i < wc->from->count; i++) {
    if (wc->from->items[i].cursor == col->table) table = wc->from->items[i].table;
  }
  if (table != nullptr && col->column >= 0 && col->column == table->primaryKey) {
    term->leftColumn = -1;
  }
  term->eOperator = operatorMask(op);
  term->value = value;
  char colAff = term->leftColumn < 0 ? TAVREL_AFF_INTEGER : col->affinity;
  if (op == TK_IN && (value->flags & EP_xIsSelect) != 0 && value->x.select != nullptr &&
      value->x.select->results != nullptr && value->x.select->results->count > 0) {
    // x IN (SELECT y ...) compares as x = y: a numeric y makes the test numeric even on a
    // column without affinity, whose index then does not hold the values in that order.
    term->affinity = tavrel3CompareAffinity(value->x.select->results->items[0].expr, colAff);
  } else if (op == TK_IN || op == TK_ISNULL || value == nullptr) {
    term->affinity = colAff;
  } else {
    term->affinity = tavrel3CompareAffinity(value, colAff);
  }
  term->collation = cmp != nullptr ? tavrel3BinaryCompareCollSeq(wc->parse, cmp->left, cmp->right)
                                   : tavrel3ExprCollSeq(wc->parse, col);
}

// Adds a virtual term on column `col` with parent `parent`, analysed at once.
static void addVirtual(WhereClause* wc, int parent, Expr* col, Expr* value, int op, Expr* cmp,
                       std::uint64_t prereqAll) {
  int t = whereClauseInsert(wc, wc->terms[parent].expr, TERM_VIRTUAL);
  if (t < 0) return;
  setConstraint(wc, t, col, value, op, cmp);
  WhereTerm* term = &wc->terms[t];
  term->parent = parent;
  term->prereqRight = whereExprUsage(wc->maskSet, value);
  term->prereqAll = prereqAll;
  wc->terms[parent].childCount++;
}

static bool isColumn(const Expr* e) { return e != nullptr && e->op == TK_COLUMN; }

static void orToIn(WhereClause* wc, int i);
static void likePrefix(WhereClause* wc, int i);

void exprAnalyze(WhereClause* wc, int i) {
  WhereMaskSet* set = wc->maskSet;
  Expr* e = wc->terms[i].expr;
  std::uint64_t prereqLeft = whereExprUsage(set, e->left);
  std::uint64_t prereqRight = 0;
  if (e->op == TK_IN) {
    prereqRight = (e->flags & EP_xIsSelect) != 0 ? selectUsage(set, e->x.select)
                                                 : listUsage(set, e->x.list);
  } else if (e->op != TK_ISNULL) {
    prereqRight = whereExprUsage(set, e->right);
  }
  std::uint64_t prereqAll = whereExprUsage(set, e);
  std::uint64_t extra = 0;
  if ((e->flags & EP_FromJoin) != 0) {
    // An ON term of an outer join is tested only once its right table and every table left
    // of it are in the loop.
    std::uint64_t right = whereGetMask(set, e->rightJoinTable);
    prereqAll |= right;
    extra = right - 1;
  }
  WhereTerm* term = &wc->terms[i];
  term->prereqRight = prereqRight;
  term->prereqAll = prereqAll;
  int firstAdded = wc->count;
  if (allowedOp(e->op) && (prereqRight & prereqLeft) == 0) {
    Expr* left = e->left;
    Expr* right = e->op == TK_IN || e->op == TK_ISNULL ? nullptr : e->right;
    if (isColumn(left)) {
      Expr* value = e->op == TK_IN ? e : right;
      setConstraint(wc, i, left, value, e->op, e->op == TK_IN || e->op == TK_ISNULL ? nullptr : e);
    }
    if (right != nullptr && isColumn(right)) {
      if (isColumn(left)) {
        wc->terms[i].flags |= TERM_COPIED;
      }
      int t = whereClauseInsert(wc, e, TERM_VIRTUAL);
      if (t >= 0) {
        setConstraint(wc, t, right, left, commuteOp(e->op), e);
        WhereTerm* copy = &wc->terms[t];
        copy->prereqRight = prereqLeft;
        copy->prereqAll = prereqAll;
        // Either form of the comparison tests the same thing.
        copy->parent = i;
        wc->terms[i].childCount++;
      }
    }
  } else if (e->op == TK_BETWEEN && isColumn(e->left) && e->x.list != nullptr &&
             e->x.list->count == 2) {
    ExprList* bounds = e->x.list;
    std::uint64_t all = prereqAll;
    if ((whereExprUsage(set, bounds->items[0].expr) & prereqLeft) == 0) {
      Expr cmp = *e;
      cmp.right = bounds->items[0].expr;
      addVirtual(wc, i, e->left, bounds->items[0].expr, TK_GE, &cmp, all);
    }
    if ((whereExprUsage(set, bounds->items[1].expr) & prereqLeft) == 0) {
      Expr cmp = *e;
      cmp.right = bounds->items[1].expr;
      addVirtual(wc, i, e->left, bounds->items[1].expr, TK_LE, &cmp, all);
    }
  } else if (e->op == TK_OR) {
    orToIn(wc, i);
    // Not one IN: the operands may still be read through an index each (the planner costs
    // that union per table).
    if (wc->terms[i].childCount == 0) wc->terms[i].eOperator = WO_OR;
  } else if (e->op == TK_FUNCTION) {
    likePrefix(wc, i);
    whereVtabAnalyzeMatch(wc, i);
  }
  // The terms derived from an ON term (its commuted copy, the bounds of BETWEEN, a LIKE or
  // GLOB range, an IN for an OR) are bound like it: used for a table left of the join, they
  // would drop that table's rows instead of only failing the join.
  wc->terms[i].prereqRight |= extra;
  for (int t = firstAdded; t < wc->count; t++) wc->terms[t].prereqRight |= extra;
}

bool whereSplitOr(Expr* e, Expr** out, int* count, int max) {
  if (e->op == TK_OR) {
    return whereSplitOr(e->left, out, count, max) && whereSplitOr(e->right, out, count, max);
  }
  if (*count >= max) return false;
  out[(*count)++] = e;
  return true;
}

// The side of equality e other than column (cursor, column), or null when e is not such an
// equality or the other side uses the column's table.
static Expr* equalityValue(WhereClause* wc, Expr* e, int cursor, int column) {
  if (e->op != TK_EQ) return nullptr;
  std::uint64_t m = whereGetMask(wc->maskSet, cursor);
  for (int side = 0; side < 2; side++) {
    Expr* col = side == 0 ? e->left : e->right;
    Expr* value = side == 0 ? e->right : e->left;
    if (!isColumn(col) || col->table != cursor || col->column != column) continue;
    if ((whereExprUsage(wc->maskSet, value) & m) != 0) continue;
    return value;
  }
  return nullptr;
}

// x = A OR x = B OR ... becomes the virtual term x IN (A, B, ...), with the OR term as its
// parent. Every operand must compare the same column, each right side without an affinity of
// its own or with the column's, under the column's collation, so the IN tests the same thing.
static void orToIn(WhereClause* wc, int i) {
  constexpr int kMaxOperands = kWhereMaxOrOperands;
  Expr* operands[kMaxOperands];
  int count = 0;
  Expr* e = wc->terms[i].expr;
  if (!whereSplitOr(e, operands, &count, kMaxOperands) || count < 2) return;
  Parse* parse = wc->parse;
  Connection* c = parse->db;
  for (int side = 0; side < 2; side++) {
    Expr* col = side == 0 ? operands[0]->left : operands[0]->right;
    if (operands[0]->op != TK_EQ || !isColumn(col)) continue;
    char colAff = col->column < 0 ? TAVREL_AFF_INTEGER : col->affinity;
    CollSeq* colColl = tavrel3ExprCollSeq(parse, col);
    bool ok = true;
    for (int k = 0; k < count && ok; k++) {
      Expr* value = equalityValue(wc, operands[k], col->table, col->column);
      if (value == nullptr) {
        ok = false;
        break;
      }
      char aff = tavrel3ExprAffinity(value);
      if (aff != 0 && aff != TAVREL_AFF_NONE && aff != colAff) ok = false;
      if (tavrel3BinaryCompareCollSeq(parse, operands[k]->left, operands[k]->right) != colColl) {
        ok = false;
      }
    }
    if (!ok) continue;
    ExprList* list = nullptr;
    for (int k = 0; k < count; k++) {
      Expr* value = equalityValue(wc, operands[k], col->table, col->column);
      list = tavrel3ExprListAppend(parse, list, tavrel3ExprDup(c, value, 0), nullptr);
    }
    Expr* in = tavrel3Expr(c, TK_IN, tavrel3ExprDup(c, col, 0), nullptr, nullptr);
    if (in == nullptr || list == nullptr) {
      tavrel3ExprListDelete(c, list);
      tavrel3ExprDelete(c, in);
      return;
    }
    in->x.list = list;
    in->flags |= EP_Resolved;
    in->flags |= e->flags & EP_FromJoin;
    in->rightJoinTable = e->rightJoinTable;
    tavrel3ExprSetHeight(parse, in);
    int t = whereClauseInsert(wc, in, TERM_VIRTUAL | TERM_DYNAMIC);
    if (t < 0) {
      tavrel3ExprDelete(c, in);
      return;
    }
    exprAnalyze(wc, t);
    wc->terms[t].parent = i;
    wc->terms[i].childCount++;
    return;
  }
}

// A new text literal of text[0..n) owned by the caller (with its own copy of the text).
static Expr* stringExpr(Connection* c, const char* text, int n) {
  // Quoted, the node copies the text; dequoting then leaves exactly text[0..n).
  char quoted[2 * 256 + 2];
  int q = 0;
  quoted[q++] = '\'';
  for (int i = 0; i < n; i++) {
    if (text[i] == '\'') quoted[q++] = '\'';
    quoted[q++] = text[i];
  }
  quoted[q++] = '\'';
  Token t;
  t.text = reinterpret_cast<const unsigned char*>(quoted);
  t.length = static_cast<unsigned>(q);
  t.owned = 0;
  Expr* e = tavrel3Expr(c, TK_STRING, nullptr, nullptr, &t);
  if (e == nullptr) return nullptr;
  e->span = Token{};
  if (!e->token.owned) {
    tavrel3ExprDelete(c, e);
    return nullptr;
  }
  tavrel3DequoteExpr(c, e);
  e->flags |= EP_Resolved;
  return e;
}

// Adds a virtual term on col comparing with the owned value under op; parent is the LIKE term
// when the range alone decides it.
static void addOwnedVirtual(WhereClause* wc, int i, Expr* col, Expr* value, int op, bool child,
                            bool noCase) {
  int t = whereClauseInsert(wc, value, TERM_VIRTUAL | TERM_DYNAMIC);
  if (t < 0) {
    tavrel3ExprDelete(wc->parse->db, value);
    return;
  }
  setConstraint(wc, t, col, value, op, nullptr);
  WhereTerm* term = &wc->terms[t];
  term->prereqRight = 0;
  term->prereqAll = wc->terms[i].prereqAll;
  term->likeSource = i + 1;
  term->likeNoCase = noCase ? 1 : 0;
  if (child) {
    term->parent = i;
    wc->terms[i].childCount++;
  }
}

// x LIKE 'abc%' (x GLOB 'abc*') also gives x >= 'abc' AND x < 'abd' for an index on x. Only
// for a TEXT column whose collation is the one the function compares by: other stored values
// (numbers) would match the pattern outside that range.
static void likePrefix(WhereClause* wc, int i) {
  Parse* parse = wc->parse;
  Connection* c = parse->db;
  Expr* e = wc->terms[i].expr;
  ExprList* args = (e->flags & EP_xIsSelect) != 0 ? nullptr : e->x.list;
  if (args == nullptr || args->count != 2) return;
  Expr* pattern = args->items[0].expr;
  Expr* col = args->items[1].expr;
  if (pattern == nullptr || pattern->op != TK_STRING || !isColumn(col) || col->column < 0) return;
  if (col->tableObject == nullptr || col->affinity != TAVREL_AFF_TEXT) return;
  std::string_view name = e->token.view();
  FuncDef* def = tavrel3FindFunction(c, name.data(), static_cast<int>(name.size()), 2,
                                     TAVREL_UTF8, 0);
  char wildcards[3];
  int caseSensitive = 0;
  if (def == nullptr || !tavrel3LikeFuncInfo(def, wildcards, &caseSensitive)) return;
  const char* collation = col->tableObject->columns[col->column].collation;
  const char* want = caseSensitive ? "BINARY" : "NOCASE";
  if (tavrel3StrICmp(collation != nullptr ? collation : "BINARY", want) != 0) return;
  tavrel3DequoteExpr(c, pattern);
  const char* z = reinterpret_cast<const char*>(pattern->token.text);
  int n = static_cast<int>(pattern->token.length);
  int prefix = 0;
  while (prefix < n && z[prefix] != wildcards[0] && z[prefix] != wildcards[1] &&
         (wildcards[2] == 0 || z[prefix] != wildcards[2])) {
    prefix++;
  }
  if (prefix == 0) return;
  unsigned char last = static_cast<unsigned char>(z[prefix - 1]);
  if (last == 0xff) return;
  bool complete = prefix + 1 == n && z[prefix] == wildcards[0];
  char upper[256];
  if (prefix >= static_cast<int>(sizeof(upper))) return;
  std::memcpy(upper, z, static_cast<std::size_t>(prefix));
  if (!caseSensitive) {
    last = tavrel3Tolower(last);
    if (last == '@') complete = false;
  }
  upper[prefix - 1] = static_cast<char>(last + 1);
  Expr* low = stringExpr(c, z, prefix);
  Expr* high = stringExpr(c, upper, prefix);
  if (low == nullptr || high == nullptr) {
    tavrel3ExprDelete(c, low);
    tavrel3ExprDelete(c, high);
    return;
  }
  // The comparisons use the column's collation, which is the function's.
  addOwnedVirtual(wc, i, col, low, TK_GE, complete, !caseSensitive);
  addOwnedVirtual(wc, i, col, high, TK_LT, complete, !caseSensitive);
}

void exprAnalyzeAll(WhereClause* wc) {
  for (int i = wc->count - 1; i >= 0; i--) exprAnalyze(wc, i);
}

void disableTerm(WhereClause* wc, int i) {
  while (i >= 0) {
    WhereTerm* t = &wc->terms[i];
    if ((t->flags & TERM_CODED) != 0) return;
    t->flags |= TERM_CODED;
    int parent = t->parent;
    if (parent < 0) return;
    if (--wc->terms[parent].childCount != 0) return;
    i = parent;
  }
}
