// The loop nest: join order, the cursors, the code that starts each level's loop for its access
// path with the terms tested at the outermost level where their tables are ready, and the ends.
#include "codegen/where_int.h"

#include <cstdint>

#include "codegen/expr.h"
#include "main/connection.h"
#include "os/mem.h"
#include "parse/schema.h"
#include "util/printf.h"
#include "vdbe/vdbe.h"
#include "codegen/where_vtab.h"

static int addOp4Int(Vdbe* v, int op, int p1, int p2, int p3, int p4) {
  return tavrel3VdbeAddOp4(v, op, p1, p2, p3,
                           reinterpret_cast<const char*>(static_cast<std::intptr_t>(p4)), P4_INT32);
}

static void freeInfo(Connection* c, WherePlannedInfo* info) {
  for (int i = 0; i < info->levelCount; i++) tavrel3DbFree(c, info->levels[i].inLoops);
  whereClauseClear(&info->clause);
  tavrel3DbFree(c, info);
}

// Marks term i coded once the level's lookup implies it. On the right side of a LEFT JOIN only
// ON terms: a WHERE term must still reject the NULL row made when nothing matched.
static void disableLevelTerm(WhereLevel* level, WhereClause* wc, int i) {
  if (level->leftJoinReg != 0 && (wc->terms[i].expr->flags & EP_FromJoin) == 0) return;
  disableTerm(wc, i);
}

// Codes the value of an equality term (EQ, ISNULL or IN) into target and returns the register
// holding it. An IN term opens a loop over its set, closed by the level's end.
static int codeEqualityTerm(Parse* parse, WhereLevel* level, WhereTerm* term, int target,
                            WhereClause* wc) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  int reg = target;
  if (term->eOperator == WO_EQ) {
    reg = tavrel3ExprCodeTarget(parse, term->value, target);
  } else if (term->eOperator == WO_ISNULL) {
    tavrel3VdbeAddOp2(v, OP_Null, 0, target);
  } else {
    Expr* in = term->value;
    int kind = tavrel3FindInIndex(parse, in, nullptr);
    int set = in->table;
    Connection* c = parse->db;
    auto* loops = static_cast<WhereInLoop*>(tavrel3DbReallocOrFree(
        c, level->inLoops, (level->inCount + 1) * static_cast<int>(sizeof(WhereInLoop))));
    level->inLoops = loops;
    if (loops == nullptr) {
      level->inCount = 0;
      return target;
    }
    WhereInLoop* loop = &loops[level->inCount++];
    loop->cursor = set;
    loop->rewind = tavrel3VdbeAddOp2(v, OP_Rewind, set, 0);  // patched: an empty set ends it
    loop->top = tavrel3VdbeCurrentAddr(v);
    loop->nullLabel = tavrel3VdbeMakeLabel(v);
    if (kind == IN_INDEX_ROWID) {
      tavrel3VdbeAddOp2(v, OP_Rowid, set, target);
    } else {
      tavrel3VdbeAddOp3(v, OP_Column, set, 0, target);
    }
    tavrel3VdbeAddOp2(v, OP_IsNull, target, loop->nullLabel);
  }
  disableLevelTerm(level, wc, static_cast<int>(term - wc->terms));
  return reg;
}

// The affinity string of the first n key columns of index (owned by the program).
static void codeApplyAffinity(Parse* parse, Index* index, int first, int n) {
  if (n <= 0) return;
  Connection* c = parse->db;
  auto* aff = static_cast<char*>(tavrel3DbMallocRaw(c, n + 1));
  if (aff == nullptr) return;
  for (int i = 0; i < n; i++) {
    int column = index->columns[i];
    aff[i] = column == index->table->primaryKey ? TAVREL_AFF_INTEGER
                                                : index->table->columns[column].affinity;
    if (aff[i] == 0) aff[i] = TAVREL_AFF_NONE;
  }
  aff[n] = 0;
  tavrel3VdbeAddOp4(tavrel3CodegenVdbe(parse), OP_Affinity, first, n, 0, aff, P4_DYNAMIC);
}

// Tests every term that is ready at this level; on the right side of a LEFT JOIN with
// onlyOn, only the ON terms.
static void codeReadyTerms(Parse* parse, WhereClause* wc, std::uint64_t notReady, int cont,
                           bool onlyOn) {
  for (int i = 0; i < wc->count; i++) {
    WhereTerm* t = &wc->terms[i];
    if ((t->flags & (TERM_VIRTUAL | TERM_CODED)) != 0) continue;
    if ((t->prereqAll & notReady) != 0) continue;
    if (onlyOn && (t->expr->flags & EP_FromJoin) == 0) continue;
    tavrel3ExprIfFalse(parse, t->expr, cont, TAVREL_JUMPIFNULL);
    t->flags |= TERM_CODED;
  }
}

static void codeRowidRange(Parse* parse, WhereLevel* level, WhereClause* wc,
                           std::uint64_t notReady) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  int cursor = level->tableCursor;
  bool reverse = (level->plan.flags & WHERE_REVERSE) != 0;
  WhereTerm* low = (level->plan.flags & WHERE_BTM_LIMIT) != 0
                       ? findTerm(wc, cursor, -1, notReady, WO_GT | WO_GE, nullptr)
                       : nullptr;
  WhereTerm* high = (level->plan.flags & WHERE_TOP_LIMIT) != 0
                        ? findTerm(wc, cursor, -1, notReady, WO_LT | WO_LE, nullptr)
                        : nullptr;
  // A backward scan starts at the upper bound.
  WhereTerm* start = reverse ? high : low;
  WhereTerm* end = reverse ? low : high;
  if (start != nullptr) {
    int release = 0;
    int r = tavrel3ExprCodeTemp(parse, start->value, &release);
    int op;
    switch (start->eOperator) {
      case WO_GT: op = OP_SeekGt; break;
      case WO_GE: op = OP_SeekGe; break;
      case WO_LT: op = OP_SeekLt; break;
      default: op = OP_SeekLe; break;
    }
    tavrel3VdbeAddOp3(v, op, cursor, level->breakLabel, r);
    tavrel3ReleaseTempReg(parse, release);
    disableLevelTerm(level, wc, static_cast<int>(start - wc->terms));
  } else {
    tavrel3VdbeAddOp2(v, reverse ? OP_Last : OP_Rewind, cursor, level->breakLabel);
  }
  int endReg = 0;
  if (end != nullptr) {
    endReg = ++parse->registerCount;
    tavrel3ExprCode(parse, end->value, endReg);
    disableLevelTerm(level, wc, static_cast<int>(end - wc->terms));
  }
  int top = tavrel3VdbeCurrentAddr(v);
  if (end != nullptr) {
    int rowid = tavrel3GetTempReg(parse);
    tavrel3VdbeAddOp2(v, OP_Rowid, cursor, rowid);
    // rowid < X ends at the first rowid >= X, rowid <= X at the first one > X, and the same
    // the other way for a backward scan.
    int op;
    switch (end->eOperator) {
      case WO_LT: op = OP_Ge; break;
      case WO_LE: op = OP_Gt; break;
      case WO_GT: op = OP_Le; break;
      default: op = OP_Lt; break;
    }
    tavrel3VdbeAddOp3(v, op, endReg, level->breakLabel, rowid);
    tavrel3VdbeChangeP5(v, static_cast<std::uint8_t>(TAVREL_AFF_NUMERIC | TAVREL_JUMPIFNULL));
    tavrel3ReleaseTempReg(parse, rowid);
  }
  level->closeOp = reverse ? OP_Prev : OP_Next;
  level->closeP1 = cursor;
  level->closeP2 = top;
  if (start == nullptr && end == nullptr) level->closeP5 = 1;  // a full scan: counted
}

// skipNulls: the level answers min() through the index order, and its first row must be
// the smallest value that is not NULL.
static void codeIndexLoop(Parse* parse, WhereLevel* level, WhereClause* wc,
                          std::uint64_t notReady, std::uint16_t eqOps, bool skipNulls) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  Index* index = level->plan.index;
  int cursor = level->tableCursor;
  int indexCursor = level->indexCursor;
  int eq = level->plan.eqCount;
  int base = parse->registerCount + 1;
  parse->registerCount += eq + 1;
  for (int j = 0; j < eq; j++) {
    int column = index->columns[j] == index->table->primaryKey ? -1 : index->columns[j];
    WhereTerm* t = findTerm(wc, cursor, column, notReady, eqOps, index);
    if (t == nullptr) continue;  // planned from the same terms: cannot happen
    bool isEq = t->eOperator == WO_EQ;
    int r = codeEqualityTerm(parse, level, t, base + j, wc);
    // The key is read again at every step: it owns its value.
    if (r != base + j) tavrel3VdbeAddOp2(v, OP_Copy, r, base + j);
    // x = NULL is never true.
    if (isEq) tavrel3VdbeAddOp2(v, OP_IsNull, base + j, level->breakLabel);
  }
  WhereTerm* low = nullptr;
  WhereTerm* high = nullptr;
  if (eq < index->columnCount) {
    int column = index->columns[eq] == index->table->primaryKey ? -1 : index->columns[eq];
    if ((level->plan.flags & WHERE_BTM_LIMIT) != 0) {
      low = findTerm(wc, cursor, column, notReady, WO_GT | WO_GE, index);
    }
    if ((level->plan.flags & WHERE_TOP_LIMIT) != 0) {
      high = findTerm(wc, cursor, column, notReady, WO_LT | WO_LE, index);
    }
  }
  // A LIKE/GLOB prefix range [prefix, prefix') holds every text the pattern can match, but
  // the function reads a blob by its bytes too, and blobs sort after every text. When both
  // bounds come from one pattern, the loop makes a second pass over the blobs between the
  // same bytes (ASCII case folded both ways for LIKE) and tests the pattern there. An upper
  // bound from a pattern without its own lower bound is not used: the scan runs on to the end.
  int like = -1;
  bool likeNoCase = false;
  if (high != nullptr && high->likeSource != 0) {
    if (low != nullptr && low->likeSource == high->likeSource && low->value->op == TK_STRING &&
        high->value->op == TK_STRING) {
      like = high->likeSource - 1;
      likeNoCase = high->likeNoCase != 0;
    } else {
      high = nullptr;
    }
  }
  // In a descending column, or scanning backwards, the lower bound is where the scan ends.
  bool reverse = (level->plan.flags & WHERE_REVERSE) != 0;
  bool desc = eq < index->columnCount && index->sortOrders != nullptr && index->sortOrders[eq] != 0;
  WhereTerm* start = desc != reverse ? high : low;
  WhereTerm* end = desc != reverse ? low : high;
  // The pass over the blobs comes first when the scan meets the values from the top down.
  const bool blobsFirst = desc != reverse;
  int secondPass = 0;
  int inBlobs = 0;
  int secondStart = 0;
  if (like >= 0) {
    secondPass = ++parse->registerCount;
    inBlobs = ++parse->registerCount;
    secondStart = tavrel3VdbeMakeLabel(v);
    tavrel3VdbeAddOp2(v, OP_Integer, 0, secondPass);
    tavrel3VdbeAddOp2(v, OP_Integer, blobsFirst ? 1 : 0, inBlobs);
  }
  // The value of a bound into base + eq: its text, or for the blob pass the blob of its bytes
  // (a lower bound in upper case and an upper bound in lower case when case is folded).
  auto codeBound = [&](WhereTerm* t, bool asBlob) {
    if (!asBlob) {
      tavrel3ExprCode(parse, t->value, base + eq);
      return;
    }
    std::string_view text = t->value->token.view();
    int n = static_cast<int>(text.size());
    auto* bytes = static_cast<char*>(tavrel3DbMallocRaw(parse->db, n > 0 ? n : 1));
    if (bytes == nullptr) return;
    for (int k = 0; k < n; k++) {
      unsigned char ch = static_cast<unsigned char>(text[k]);
      if (likeNoCase) {
        if (t == low && ch >= 'a' && ch <= 'z') ch = static_cast<unsigned char>(ch - 'a' + 'A');
        if (t == high && ch >= 'A' && ch <= 'Z') ch = static_cast<unsigned char>(ch - 'A' + 'a');
      }
      bytes[k] = static_cast<char>(ch);
    }
    tavrel3VdbeAddOp4(v, OP_Blob, n, base + eq, 0, bytes, P4_DYNAMIC);
  };
  int startCount = eq;
  bool startInclusive = true;
  if (start != nullptr) {
    codeBound(start, like >= 0 && blobsFirst);
    tavrel3VdbeAddOp2(v, OP_IsNull, base + eq, level->nextLabel);
    startInclusive = (start->eOperator & (WO_GE | WO_LE)) != 0;
    startCount++;
    disableLevelTerm(level, wc, static_cast<int>(start - wc->terms));
  } else if (skipNulls && eq < index->columnCount && !desc && !reverse) {
    // min(): NULLs sort first and are no candidates, so the scan starts past them.
    tavrel3VdbeAddOp2(v, OP_Null, 0, base + eq);
    startInclusive = false;
    startCount++;
  }
  const int seekOp = reverse ? (startInclusive ? OP_SeekLe : OP_SeekLt)
                             : (startInclusive ? OP_SeekGe : OP_SeekGt);
  codeApplyAffinity(parse, index, base, startCount);
  if (startCount == 0) {
    tavrel3VdbeAddOp2(v, reverse ? OP_Last : OP_Rewind, indexCursor, level->breakLabel);
  } else {
    addOp4Int(v, seekOp, indexCursor, level->breakLabel, base, startCount);
  }
  int endCount = eq;
  bool endInclusive = true;
  // Only the bound itself still needs the column's affinity.
  auto codeEndAffinity = [&]() {
    if (eq >= index->columnCount) return;
    Connection* c = parse->db;
    auto* aff = static_cast<char*>(tavrel3DbMallocRaw(c, 2));
    if (aff == nullptr) return;
    int column = index->columns[eq];
    aff[0] = column == index->table->primaryKey ? TAVREL_AFF_INTEGER
                                                : index->table->columns[column].affinity;
    if (aff[0] == 0) aff[0] = TAVREL_AFF_NONE;
    aff[1] = 0;
    tavrel3VdbeAddOp4(v, OP_Affinity, base + eq, 1, 0, aff, P4_DYNAMIC);
  };
  if (end != nullptr) {
    codeBound(end, like >= 0 && blobsFirst);
    tavrel3VdbeAddOp2(v, OP_IsNull, base + eq, level->nextLabel);
    endInclusive = (end->eOperator & (WO_GE | WO_LE)) != 0;
    endCount++;
    disableLevelTerm(level, wc, static_cast<int>(end - wc->terms));
    codeEndAffinity();
  }
  int topLabel = 0;
  if (like >= 0) {
    // The second pass: entered when the first one reaches its end bound; its own end leaves
    // the loop.
    topLabel = tavrel3VdbeMakeLabel(v);
    tavrel3VdbeAddOp2(v, OP_Goto, 0, topLabel);
    tavrel3VdbeResolveLabel(v, secondStart);
    tavrel3VdbeAddOp2(v, OP_If, secondPass, level->nextLabel);
    tavrel3VdbeAddOp2(v, OP_Integer, 1, secondPass);
    tavrel3VdbeAddOp2(v, OP_Integer, blobsFirst ? 0 : 1, inBlobs);
    codeBound(start, !blobsFirst);
    codeApplyAffinity(parse, index, base, startCount);
    addOp4Int(v, seekOp, indexCursor, level->nextLabel, base, startCount);
    codeBound(end, !blobsFirst);
    codeEndAffinity();
    tavrel3VdbeResolveLabel(v, topLabel);
  }
  int top = tavrel3VdbeCurrentAddr(v);
  if (endCount > 0) {
    // P5 1 moves the bound past equal entries: inclusive going forward, exclusive backward.
    addOp4Int(v, reverse ? OP_IdxLT : OP_IdxGE, indexCursor,
              like >= 0 ? secondStart : level->nextLabel, base, endCount);
    tavrel3VdbeChangeP5(v, endInclusive != reverse ? 1 : 0);
  }
  if (low != nullptr || high != nullptr) {
    // NULL sorts first in an index and satisfies no range.
    int r = tavrel3GetTempReg(parse);
    tavrel3VdbeAddOp3(v, OP_Column, indexCursor, eq, r);
    tavrel3VdbeAddOp2(v, OP_IsNull, r, level->continueLabel);
    tavrel3ReleaseTempReg(parse, r);
  }
  // The table row is wanted only for columns the index lacks: the deferred Seek is made a
  // no-op by tavrel3WhereEnd when no read of the table cursor is left in the loop.
  int rowid = tavrel3GetTempReg(parse);
  tavrel3VdbeAddOp2(v, OP_IdxRowid, indexCursor, rowid);
  level->seekAddr = tavrel3VdbeAddOp2(v, OP_Seek, cursor, rowid);
  level->seekRowidReg = rowid;
  tavrel3ReleaseTempReg(parse, rowid);
  // In the blob pass the range does not decide the pattern: it is tested here, unless it is
  // tested anyway with the level's other terms.
  if (like >= 0 && (wc->terms[like].flags & TERM_CODED) != 0) {
    int skip = tavrel3VdbeMakeLabel(v);
    tavrel3VdbeAddOp2(v, OP_IfNot, inBlobs, skip);
    parse->columnCacheDisable++;
    tavrel3ExprIfFalse(parse, wc->terms[like].expr, level->continueLabel, TAVREL_JUMPIFNULL);
    parse->columnCacheDisable--;
    tavrel3VdbeResolveLabel(v, skip);
  }
  level->closeOp = reverse ? OP_Prev : OP_Next;
  level->closeP1 = indexCursor;
  level->closeP2 = top;
}

// The EXPLAIN QUERY PLAN text of a level.
static char* explainText(Connection* c, SrcListItem* item, const WherePlan* plan,
                         WhereClause* wc, int position) {
  char* text = tavrel3MPrintf(c, "TABLE %s", item->table->name);
  if (item->alias != nullptr) text = tavrel3MPrintf(c, "%z AS %s", text, item->alias);
  if ((plan->flags & WHERE_INDEXED) != 0) {
    text = tavrel3MPrintf(c, "%z WITH INDEX %s", text, plan->index->name);
  } else if ((plan->flags & WHERE_MULTI_OR) != 0) {
    text = tavrel3MPrintf(c, "%z VIA MULTI-INDEX UNION", text);
  } else if ((plan->flags & (WHERE_ROWID_EQ | WHERE_ROWID_RANGE)) != 0) {
    text = tavrel3MPrintf(c, "%z USING PRIMARY KEY", text);
  } else if ((plan->flags & WHERE_VIRTUALTABLE) != 0) {
    text = whereVtabExplain(wc, position, text);
  }
  if ((plan->flags & WHERE_ORDERBY) != 0) text = tavrel3MPrintf(c, "%z ORDER BY", text);
  return text;
}

// Reads the rows of the level's table that satisfy its OR term: one nested loop per operand
// adds the rowids it finds to a RowSet, which then yields each rowid once, in ascending order.
static void codeMultiOr(Parse* parse, WherePlannedInfo* info, WhereLevel* level) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  Connection* c = parse->db;
  WhereClause* wc = &info->clause;
  int termIndex = level->plan.orTerm;
  Expr* operands[kWhereMaxOrOperands];
  int count = 0;
  (void)whereSplitOr(wc->terms[termIndex].expr, operands, &count, kWhereMaxOrOperands);
  int rowSet = ++parse->registerCount;
  tavrel3VdbeAddOp2(v, OP_Null, 0, rowSet);
  // The nested loops see the one table alone: a shallow copy of its FROM item, owned by the
  // caller's list (the nested loops free nothing of it).
  auto* one = static_cast<SrcList*>(tavrel3DbMallocZero(c, sizeof(SrcList)));
  if (one == nullptr) return;
  one->count = 1;
  one->allocated = 1;
  one->items[0] = info->base.from->items[level->from];
  for (int k = 0; k < count; k++) {
    WhereInfo* sub = tavrel3WhereBegin(parse, one, operands[k], nullptr,
                                       WHERE_FILL_ROWSET | WHERE_OMIT_OPEN | WHERE_OMIT_CLOSE,
                                       rowSet);
    if (sub == nullptr) break;  // the error is in parse
    tavrel3WhereEnd(sub);
  }
  tavrel3DbFree(c, one);
  int rowid = ++parse->registerCount;
  int top = tavrel3VdbeAddOp3(v, OP_RowSetRead, rowSet, level->breakLabel, rowid);
  tavrel3VdbeAddOp3(v, OP_NotExists, level->tableCursor, level->continueLabel, rowid);
  disableLevelTerm(level, wc, termIndex);
  level->closeOp = OP_Goto;
  level->closeP1 = 0;
  level->closeP2 = top;
}

// A constant sub-expression coded into a register is read back as a register reference: it
// keeps the affinity and collation its tree had (a CAST's type, a COLLATE below a unary plus)
// on its own node, so comparisons with it convert and collate as before.
static void keepConstantTypes(Parse* parse, Expr* e) {
  if (e == nullptr || e->op == TK_REGISTER) return;
  if (tavrel3ExprIsConstantNotJoin(e)) {
    e->affinity = tavrel3ExprAffinity(e);
    if (e->collation == nullptr) e->collation = tavrel3ExprCollSeq(parse, e);
  }
  keepConstantTypes(parse, e->left);
  keepConstantTypes(parse, e->right);
  if ((e->flags & EP_xIsSelect) == 0 && e->x.list != nullptr) {
    for (int i = 0; i < e->x.list->count; i++) keepConstantTypes(parse, e->x.list->items[i].expr);
  }
}

// For min(): is the first index column after the equalities the min() argument itself (whose
// NULLs the scan must skip)?
static bool minArgumentAtRange(const WhereLevel* level, const ExprList* arg) {
  const Index* x = level->plan.index;
  int eq = level->plan.eqCount;
  if (x == nullptr || eq >= x->columnCount || arg == nullptr || arg->count != 1) return false;
  const Expr* e = arg->items[0].expr;
  if (e == nullptr || e->op != TK_COLUMN || e->table != level->tableCursor) return false;
  int column = e->column == x->table->primaryKey ? -1 : e->column;
  int indexColumn = x->columns[eq] == x->table->primaryKey ? -1 : x->columns[eq];
  return column >= 0 && column == indexColumn;
}

WhereInfo* whereBeginPlanned(Parse* parse, SrcList* from, Expr* where, ExprList** orderBy,
                             std::uint8_t flags, int rowSet) {
  Connection* c = parse->db;
  if (parse->errorCount > 0 || from == nullptr) return nullptr;
  if (from->count > kWhereMaxTables) {
    tavrel3ErrorMsg(parse, "at most %d tables in a join", kWhereMaxTables);
    return nullptr;
  }
  Vdbe* v = tavrel3CodegenVdbe(parse);
  if (v == nullptr) return nullptr;
  int levelCount = from->count > 0 ? from->count : 1;
  int size = static_cast<int>(sizeof(WherePlannedInfo) + (levelCount - 1) * sizeof(WhereLevel));
  auto* info = static_cast<WherePlannedInfo*>(tavrel3DbMallocZero(c, size));
  if (info == nullptr) return nullptr;
  info->base.parse = parse;
  info->base.from = from;
  info->base.cursor = from->count > 0 ? from->items[0].cursor : -1;
  info->base.breakLabel = tavrel3VdbeMakeLabel(v);
  info->base.flags = flags;
  info->base.rowSet = (flags & WHERE_FILL_ROWSET) != 0 ? rowSet : -1;
  info->levelCount = from->count;
  WhereClause* wc = &info->clause;
  whereClauseInit(wc, parse, &info->maskSet);
  wc->from = from;
  for (int i = 0; i < from->count; i++) info->maskSet.cursors[info->maskSet.count++] = from->items[i].cursor;
  // A constant clause is tested once, before any loop.
  if (where != nullptr && (from->count == 0 || tavrel3ExprIsConstantNotJoin(where))) {
    tavrel3ExprIfFalse(parse, where, info->base.breakLabel, TAVREL_JUMPIFNULL);
    where = nullptr;
  }
  whereSplit(wc, where);
  exprAnalyzeAll(wc);
  if (c->allocFailed) {
    freeInfo(c, info);
    return nullptr;
  }

  // min() wants the ascending order of its argument, max() the descending one; the list's own
  // sort order is restored once the plan is made.
  ExprList* order = orderBy != nullptr ? *orderBy : nullptr;
  bool minMax = (flags & (WHERE_ORDERBY_MIN | WHERE_ORDERBY_MAX)) != 0 && order != nullptr &&
                order->count == 1;
  std::uint8_t savedSortOrder = 0;
  if (minMax) {
    savedSortOrder = order->items[0].sortOrder;
    order->items[0].sortOrder = (flags & WHERE_ORDERBY_MAX) != 0 ? 1 : 0;
  }

  // Join order: at each position the cheapest table not yet placed; the right side of a LEFT
  // or CROSS JOIN is never moved before the tables left of it.
  std::uint64_t notReady = from->count >= 64 ? ~std::uint64_t{0}
                                             : (std::uint64_t{1} << from->count) - 1;
  for (int i = 0; i < from->count; i++) {
    int bestFrom = -1;
    WherePlan best{};
    for (int j = 0; j < from->count; j++) {
      std::uint64_t m = whereGetMask(&info->maskSet, from->items[j].cursor);
      if ((notReady & m) == 0) continue;
      bool fixed = (from->items[j].joinType & (JT_LEFT | JT_CROSS)) != 0;
      if (fixed && bestFrom >= 0) break;
      WherePlan plan;
      // Only the outermost loop can give the whole result its order.
      bestIndex(wc, from, j, notReady, i == 0 ? order : nullptr, &plan);
      if (bestFrom < 0 || plan.cost < best.cost) {
        bestFrom = j;
        best = plan;
      }
      if (fixed) break;
    }
    WhereLevel* level = &info->levels[i];
    SrcListItem* item = &from->items[bestFrom];
    level->plan = best;
    level->from = bestFrom;
    level->tableCursor = item->cursor;
    level->indexCursor = (best.flags & WHERE_INDEXED) != 0 ? parse->cursorCount++ : -1;
    level->closeOp = OP_Noop;
    notReady &= ~whereGetMask(&info->maskSet, item->cursor);
    if (item->index != nullptr && (best.flags & WHERE_INDEXED) == 0) {
      tavrel3ErrorMsg(parse, "cannot use index: %s", item->index->name);
      if (minMax) order->items[0].sortOrder = savedSortOrder;
      freeInfo(c, info);
      return nullptr;
    }
  }
  if (minMax) order->items[0].sortOrder = savedSortOrder;

  // min() through a descending column or a backward scan would meet the NULLs first: the
  // caller then computes the aggregate over every row.
  bool minSkipNulls = false;
  if ((flags & WHERE_ORDERBY_MIN) != 0 && minMax && info->levelCount > 0) {
    WhereLevel* first = &info->levels[0];
    if ((first->plan.flags & WHERE_INDEXED) != 0 && (first->plan.flags & WHERE_ORDERBY) != 0 &&
        minArgumentAtRange(first, order)) {
      const Index* x = first->plan.index;
      bool desc = x->sortOrders != nullptr && x->sortOrders[first->plan.eqCount] != 0;
      if (desc || (first->plan.flags & WHERE_REVERSE) != 0) {
        first->plan.flags &= ~WHERE_ORDERBY;
      } else {
        minSkipNulls = true;
      }
    }
  }

  // The caller need not sort what the outer loop delivers in order, nor at most one row.
  bool allUnique = info->levelCount > 0;
  for (int i = 0; i < info->levelCount; i++) {
    if ((info->levels[i].plan.flags & WHERE_UNIQUE) == 0) allUnique = false;
  }
  if (orderBy != nullptr && *orderBy != nullptr &&
      (allUnique || (info->levelCount > 0 && (info->levels[0].plan.flags & WHERE_ORDERBY) != 0))) {
    *orderBy = nullptr;
  }
  // One-pass: at most one row of one stored table, which the caller then changes through the
  // table cursor left open (for writing) and positioned on it.
  if ((flags & WHERE_ONEPASS_DESIRED) != 0 && allUnique && info->levelCount == 1 &&
      from->items[0].select == nullptr && (from->items[0].table->flags & TF_Virtual) == 0) {
    info->base.onePass = 1;
    info->levels[0].plan.flags &= ~WHERE_IDX_ONLY;
  }

  // Cursors. A sub-query's table is open already; under WHERE_OMIT_OPEN so are the tables.
  for (int i = 0; i < info->levelCount; i++) {
    WhereLevel* level = &info->levels[i];
    SrcListItem* item = &from->items[level->from];
    Table* t = item->table;
    if (parse->explain == 2) {
      char* text = explainText(c, item, &level->plan, wc, level->from);
      tavrel3VdbeAddOp4(v, OP_Explain, i, level->from, 0, text, P4_DYNAMIC);
    }
    if (item->select != nullptr) continue;
    int database = tavrel3SchemaToIndex(c, t->schema);
    if ((t->flags & TF_Virtual) != 0) {
      tavrel3VdbeAddOp4(v, OP_VOpen, level->tableCursor, 0, 0,
                        reinterpret_cast<const char*>(t->vtab), P4_VTAB);
    }
    if ((flags & WHERE_OMIT_OPEN) == 0 && (t->flags & TF_Virtual) == 0) {
      tavrel3OpenTable(parse, level->tableCursor, database, t,
                       info->base.onePass ? OP_OpenWrite : OP_OpenRead);
      level->openAddr = tavrel3VdbeCurrentAddr(v) - 1;
    }
    if (level->indexCursor >= 0) {
      Index* x = level->plan.index;
      KeyInfo* key = tavrel3IndexKeyinfo(parse, x);
      tavrel3VdbeAddOp4(v, OP_OpenRead, level->indexCursor, x->rootPage, database,
                        reinterpret_cast<const char*>(key), P4_KEYINFO_HANDOFF);
    }
    tavrel3CodeVerifySchema(parse, database);
  }

  // The constant parts of the clause are computed once, before the loops (and after the
  // opens, which start the transaction). The terms keep pointing at the same nodes.
  if (where != nullptr) {
    keepConstantTypes(parse, where);
    tavrel3ExprCodeConstants(parse, where);
  }

  // The loops.
  notReady = from->count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << from->count) - 1;
  for (int i = 0; i < info->levelCount; i++) {
    WhereLevel* level = &info->levels[i];
    SrcListItem* item = &from->items[level->from];
    int cursor = level->tableCursor;
    level->breakLabel = tavrel3VdbeMakeLabel(v);
    level->nextLabel = tavrel3VdbeMakeLabel(v);
    level->continueLabel = tavrel3VdbeMakeLabel(v);
    bool leftJoin = i > 0 && (item->joinType & JT_LEFT) != 0;
    level->startAddr = tavrel3VdbeCurrentAddr(v);
    if (leftJoin) {
      level->leftJoinReg = ++parse->registerCount;
      tavrel3VdbeAddOp2(v, OP_Integer, 0, level->leftJoinReg);
    }
    // Terms on this level may use the tables outside it and this one.
    std::uint64_t outer = notReady;
    notReady &= ~whereGetMask(&info->maskSet, cursor);
    std::uint32_t planFlags = level->plan.flags;
    if ((planFlags & WHERE_VIRTUALTABLE) != 0) {
      whereVtabCodeLoop(parse, level, wc);
    } else if ((planFlags & WHERE_ROWID_EQ) != 0) {
      WhereTerm* t = findTerm(wc, cursor, -1, outer, WO_EQ | WO_IN, nullptr);
      int target = ++parse->registerCount;
      int r = t != nullptr ? codeEqualityTerm(parse, level, t, target, wc) : target;
      // MustBeInt converts in place: a register shared with other readers is copied first.
      if (r != target) tavrel3VdbeAddOp2(v, OP_SCopy, r, target);
      r = target;
      tavrel3VdbeAddOp2(v, OP_MustBeInt, r, level->nextLabel);
      tavrel3VdbeAddOp3(v, OP_NotExists, cursor, level->nextLabel, r);
    } else if ((planFlags & WHERE_ROWID_RANGE) != 0) {
      codeRowidRange(parse, level, wc, outer);
    } else if ((planFlags & WHERE_INDEXED) != 0) {
      codeIndexLoop(parse, level, wc, outer, static_cast<std::uint16_t>(planFlags & 0xfff),
                    i == 0 && minSkipNulls);
    } else if ((planFlags & WHERE_MULTI_OR) != 0) {
      codeMultiOr(parse, info, level);
    } else {
      bool reverse = (planFlags & WHERE_REVERSE) != 0;
      tavrel3VdbeAddOp2(v, reverse ? OP_Last : OP_Rewind, cursor, level->breakLabel);
      level->closeOp = reverse ? OP_Prev : OP_Next;
      level->closeP1 = cursor;
      level->closeP2 = tavrel3VdbeCurrentAddr(v);
      level->closeP5 = 1;  // P5 1 counts the steps of a full scan (the status "step" counter)
    }
    codeReadyTerms(parse, wc, notReady, level->continueLabel, leftJoin);
    if (leftJoin) {
      level->firstAfterFlag = tavrel3VdbeAddOp2(v, OP_Integer, 1, level->leftJoinReg);
      tavrel3ExprClearColumnCache(parse, -1);
      codeReadyTerms(parse, wc, notReady, level->continueLabel, false);
    }
  }
  if (info->base.rowSet >= 0 && info->levelCount > 0) {
    // The rowid of an indexed level is read from the index entry (see tavrel3WhereEnd).
    int r = tavrel3GetTempReg(parse);
    tavrel3VdbeAddOp2(v, OP_Rowid, info->levels[info->levelCount - 1].tableCursor, r);
    tavrel3VdbeAddOp2(v, OP_RowSetAdd, info->base.rowSet, r);
    tavrel3ReleaseTempReg(parse, r);
  }
  info->base.continueLabel = info->levelCount > 0 ? info->levels[info->levelCount - 1].continueLabel
                                                  : tavrel3VdbeMakeLabel(v);
  info->base.topAddr = tavrel3VdbeCurrentAddr(v);
  if (c->allocFailed || parse->errorCount > 0) {
    freeInfo(c, info);
    return nullptr;
  }
  return &info->base;
}

// True when an instruction in [from, to) other than `skip` reads or moves cursor.
static bool cursorUsed(Vdbe* v, int cursor, int from, int to, int skip) {
  for (int a = from; a < to; a++) {
    if (a == skip) continue;
    VdbeOp* op = tavrel3VdbeGetOp(v, a);
    if (op == nullptr || op->p1 != cursor) continue;
    switch (op->opcode) {
      case OP_Column:
      case OP_Rowid:
      case OP_RowData:
      case OP_RowKey:
      case OP_Seek:
      case OP_NotExists:
      case OP_Found:
      case OP_NotFound:
      case OP_SeekGe:
      case OP_SeekGt:
      case OP_SeekLe:
      case OP_SeekLt:
      case OP_Rewind:
      case OP_Last:
      case OP_Next:
      case OP_Prev:
      case OP_Insert:
      case OP_Delete:
      case OP_NewRowid:
        return true;
      default:
        break;
    }
  }
  return false;
}

void whereEndPlanned(WhereInfo* base) {
  auto* info = reinterpret_cast<WherePlannedInfo*>(base);
  Parse* parse = base->parse;
  Connection* c = parse->db;
  Vdbe* v = tavrel3CodegenVdbe(parse);
  if (v != nullptr) {
    if (info->levelCount == 0) tavrel3VdbeResolveLabel(v, base->continueLabel);
    for (int i = info->levelCount - 1; i >= 0; i--) {
      WhereLevel* level = &info->levels[i];
      tavrel3VdbeResolveLabel(v, level->continueLabel);
      if (level->closeOp != OP_Noop) {
        tavrel3VdbeAddOp2(v, level->closeOp, level->closeP1, level->closeP2);
        tavrel3VdbeChangeP5(v, level->closeP5);
      }
      tavrel3VdbeResolveLabel(v, level->nextLabel);
      for (int j = level->inCount - 1; j >= 0; j--) {
        WhereInLoop* loop = &level->inLoops[j];
        tavrel3VdbeResolveLabel(v, loop->nullLabel);
        tavrel3VdbeAddOp2(v, OP_Next, loop->cursor, loop->top);
        tavrel3VdbeJumpHere(v, loop->rewind);
      }
      tavrel3VdbeResolveLabel(v, level->breakLabel);
      if (level->leftJoinReg != 0) {
        // No row matched: the body runs once more with this table's columns NULL.
        int skip = tavrel3VdbeAddOp2(v, OP_IfPos, level->leftJoinReg, 0);
        tavrel3VdbeAddOp1(v, OP_NullRow, level->tableCursor);
        if (level->indexCursor >= 0) tavrel3VdbeAddOp1(v, OP_NullRow, level->indexCursor);
        tavrel3VdbeAddOp2(v, OP_Goto, 0, level->firstAfterFlag);
        tavrel3VdbeJumpHere(v, skip);
      }
    }
    tavrel3VdbeResolveLabel(v, base->breakLabel);
    int endAddr = tavrel3VdbeCurrentAddr(v);
    for (int i = 0; i < info->levelCount; i++) {
      WhereLevel* level = &info->levels[i];
      SrcListItem* item = &base->from->items[level->from];
      if (level->indexCursor >= 0) {
        // Reads of the table that the index entry answers come from the index: the table
        // row is then never fetched for them.
        Index* x = level->plan.index;
        for (int a = level->startAddr; a < endAddr; a++) {
          VdbeOp* op = tavrel3VdbeGetOp(v, a);
          if (op == nullptr || op->p1 != level->tableCursor) continue;
          if (op->opcode == OP_Rowid) {
            op->opcode = OP_IdxRowid;
            op->p1 = level->indexCursor;
          } else if (op->opcode == OP_Column) {
            for (int j = 0; j < x->columnCount; j++) {
              if (x->columns[j] == op->p2) {
                op->p1 = level->indexCursor;
                op->p2 = j;
                break;
              }
            }
          }
        }
        // Nothing left needs the table row: the index alone answers the loop. A one-pass
        // caller reads the row after the loop, through the positioned table cursor.
        if (!base->onePass && level->seekAddr > 0 &&
            !cursorUsed(v, level->tableCursor, level->startAddr, endAddr, level->seekAddr)) {
          tavrel3VdbeChangeToNoop(v, level->seekAddr, 1);
          // The rowid read just before it fed only the Seek.
          VdbeOp* read = tavrel3VdbeGetOp(v, level->seekAddr - 1);
          VdbeOp* seek = tavrel3VdbeGetOp(v, level->seekAddr);
          if (read != nullptr && seek != nullptr && read->opcode == OP_IdxRowid &&
              read->p1 == level->indexCursor && read->p2 == level->seekRowidReg) {
            tavrel3VdbeChangeToNoop(v, level->seekAddr - 1, 1);
          }
          bool opened = level->openAddr > 0 && (base->flags & WHERE_OMIT_CLOSE) == 0;
          if (opened) {
            // Not even opened then (the table lock is still recorded); the NULL row of a
            // LEFT JOIN is the index cursor's.
            tavrel3VdbeChangeToNoop(v, level->openAddr, 1);
            level->openAddr = -1;
            for (int a = level->startAddr; a < endAddr; a++) {
              VdbeOp* op = tavrel3VdbeGetOp(v, a);
              if (op != nullptr && op->opcode == OP_NullRow && op->p1 == level->tableCursor) {
                tavrel3VdbeChangeToNoop(v, a, 1);
              }
            }
          }
        }
      }
      if (level->openAddr > 0 && !base->onePass && (base->flags & WHERE_OMIT_CLOSE) == 0) {
        // Every read of the table cursor is in the loop: the cursor decodes the record header
        // only up to the last column read.
        VdbeOp* open = tavrel3VdbeGetOp(v, level->openAddr);
        int last = -1;
        bool whole = false;
        for (int a = level->startAddr; a < endAddr && !whole; a++) {
          VdbeOp* op = tavrel3VdbeGetOp(v, a);
          if (op == nullptr || op->p1 != level->tableCursor) continue;
          if (op->opcode == OP_Column) {
            if (op->p2 > last) last = op->p2;
          } else if (op->opcode == OP_RowData || op->opcode == OP_RowKey) {
            whole = true;
          }
        }
        if (open != nullptr && open->opcode == OP_OpenRead && open->p4type == P4_INT32 && !whole &&
            last + 1 < open->p4.i) {
          open->p4.i = last + 1;
        }
      }
      if (item->select == nullptr) {
        // A one-pass caller goes on writing through the table cursor.
        if ((base->flags & WHERE_OMIT_CLOSE) == 0 && !base->onePass && level->openAddr >= 0) {
          tavrel3VdbeAddOp1(v, OP_Close, level->tableCursor);
        }
        if (level->indexCursor >= 0) tavrel3VdbeAddOp1(v, OP_Close, level->indexCursor);
      }
      tavrel3ExprClearColumnCache(parse, level->tableCursor);
    }
  }
  freeInfo(c, info);
}
