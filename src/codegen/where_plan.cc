// The cost model: for one table given the tables already in the loop, the cheapest of a rowid
// lookup, a rowid range, an index with equality and range constraints, or a full scan.
#include "codegen/where_int.h"

#include "codegen/expr.h"
#include "main/connection.h"
#include "parse/func_def.h"
#include "parse/schema.h"
#include "util/util.h"
#include "codegen/where_vtab.h"

double estLog(double n) {
  double logN = 1;
  double x = 10;
  while (n > x) {
    logN += 1;
    x *= 10;
  }
  return logN;
}

// The collation name of a comparison (null: BINARY).
static const char* collName(const CollSeq* coll) {
  return coll != nullptr && coll->name != nullptr ? coll->name : "BINARY";
}

WhereTerm* findTerm(WhereClause* wc, int cursor, int column, std::uint64_t notReady,
                    std::uint16_t op, Index* index) {
  for (int i = 0; i < wc->count; i++) {
    WhereTerm* t = &wc->terms[i];
    if (t->leftCursor != cursor || t->leftColumn != column) continue;
    if ((t->eOperator & op) == 0 || (t->prereqRight & notReady) != 0) continue;
    if (index != nullptr && t->eOperator != WO_ISNULL) {
      Table* table = index->table;
      char columnAff = column < 0 ? TAVREL_AFF_INTEGER : table->columns[column].affinity;
      // The index holds the column's values converted by its affinity; the comparison must
      // convert the same way for the index order to be the comparison's order.
      if (t->affinity == TAVREL_AFF_TEXT) {
        if (columnAff != TAVREL_AFF_TEXT) continue;
      } else if (t->affinity != TAVREL_AFF_NONE && t->affinity != 0) {
        if (!tavrel3IsNumericAffinity(columnAff)) continue;
      }
      int j = 0;
      while (j < index->columnCount && index->columns[j] != column &&
             !(column < 0 && index->columns[j] == table->primaryKey)) {
        j++;
      }
      if (j == index->columnCount) continue;
      const char* indexColl = index->collations != nullptr && index->collations[j] != nullptr
                                  ? index->collations[j]
                                  : "BINARY";
      if (tavrel3StrICmp(collName(t->collation), indexColl) != 0) continue;
    }
    return t;
  }
  return nullptr;
}

// Row estimate k of index (0: rows of the table; k: rows per value of the first k columns).
static double rowEstimate(const Index* index, int k) {
  if (index->rowEstimates != nullptr) return index->rowEstimates[k];
  if (k == 0) return 1000000;
  if (k == index->columnCount && index->conflict != 0) return 1;
  static const double kDefaults[] = {10, 9, 8, 7};
  return k <= 4 ? kDefaults[k - 1] : 5;
}

// The table column an index column names, as the terms name it (-1 for the rowid alias).
static int termColumn(const Index* index, int j) {
  int column = index->columns[j];
  return column == index->table->primaryKey ? -1 : column;
}

static int inListLength(const Expr* in) {
  if ((in->flags & EP_xIsSelect) != 0 || in->x.list == nullptr) return -1;
  return in->x.list->count;
}

// The term's column as the planner names it (-1 for the rowid and its alias), or -2 when the
// term is not a column of cursor.
static int orderColumn(const Expr* e, int cursor, const Table* table) {
  if (e == nullptr || e->op != TK_COLUMN || e->table != cursor) return -2;
  return e->column >= 0 && e->column == table->primaryKey ? -1 : e->column;
}

// True when no ORDER BY term from `first` on refers to a table other than cursor's.
static bool restOnlyThisTable(WhereClause* wc, ExprList* orderBy, int first, int cursor) {
  std::uint64_t m = whereGetMask(wc->maskSet, cursor);
  for (int j = first; j < orderBy->count; j++) {
    if ((whereExprUsage(wc->maskSet, orderBy->items[j].expr) & ~m) != 0) return false;
  }
  return true;
}

// The rowid order is the ORDER BY: its first term is this table's rowid.
static bool sortableByRowid(WhereClause* wc, int cursor, const Table* table, ExprList* orderBy,
                            bool* reverse) {
  if (orderBy == nullptr || orderBy->count == 0) return false;
  if (orderColumn(orderBy->items[0].expr, cursor, table) != -1) return false;
  if (!restOnlyThisTable(wc, orderBy, 1, cursor)) return false;
  *reverse = orderBy->items[0].sortOrder != 0;
  return true;
}

// Does a scan of index (its first eq columns fixed by equalities) deliver orderBy?
static bool isSortingIndex(Parse* parse, WhereClause* wc, Index* index, int cursor,
                           ExprList* orderBy, int eq, bool* reverse) {
  const Table* table = index->table;
  int direction = -1;
  int j = 0;
  int i = 0;
  while (j < orderBy->count && i <= index->columnCount) {
    Expr* e = orderBy->items[j].expr;
    int column = orderColumn(e, cursor, table);
    if (column == -2) return false;
    CollSeq* coll = tavrel3ExprCollSeq(parse, e);
    const char* termColl = collName(coll);
    int indexColumn = -1;
    const char* indexColl = termColl;
    int indexOrder = 0;
    if (i < index->columnCount) {
      indexColumn = termColumn(index, i);
      indexColl = index->collations != nullptr && index->collations[i] != nullptr
                      ? index->collations[i]
                      : "BINARY";
      indexOrder = index->sortOrders != nullptr ? index->sortOrders[i] : 0;
    }
    if (column != indexColumn || tavrel3StrICmp(termColl, indexColl) != 0) {
      if (i < eq) {
        i++;  // a column fixed by an equality orders nothing
        continue;
      }
      if (i == index->columnCount) break;
      return false;
    }
    int d = (indexOrder != 0) != (orderBy->items[j].sortOrder != 0) ? 1 : 0;
    if (i >= eq) {
      if (direction < 0) direction = d;
      if (d != direction) return false;
    }
    j++;
    i++;
    if (column == -1) {
      // After the rowid nothing changes the order of one table's rows.
      if (!restOnlyThisTable(wc, orderBy, j, cursor)) return false;
      j = orderBy->count;
      break;
    }
  }
  if (j < orderBy->count) {
    if (index->conflict == 0 || i < index->columnCount) return false;
    if (!restOnlyThisTable(wc, orderBy, j, cursor)) return false;
  }
  *reverse = direction == 1;
  return true;
}

// True when every column the statement reads of the item's table is in index (the rowid, and
// the INTEGER PRIMARY KEY column that is its other name, always are).
static bool indexCovers(const SrcListItem* item, const Index* index) {
  std::uint64_t used = item->colUsed;
  if ((used & (std::uint64_t{1} << 63)) != 0) return false;
  const Table* table = index->table;
  if (table->primaryKey >= 0 && table->primaryKey < 63) {
    used &= ~(std::uint64_t{1} << table->primaryKey);
  }
  for (int j = 0; j < index->columnCount; j++) {
    if (index->columns[j] >= 0 && index->columns[j] < 63) {
      used &= ~(std::uint64_t{1} << index->columns[j]);
    }
  }
  return used == 0;
}

// The cost of reading the rows of the item that satisfy the OR term at termIndex as the union
// of one indexed lookup per operand, or 1e99 when an operand can use no index or the sum
// reaches limit.
static double multiOrCost(WhereClause* wc, SrcList* from, int position, std::uint64_t notReady,
                          int termIndex, double limit, double* rowsOut) {
  Expr* operands[kWhereMaxOrOperands];
  int count = 0;
  if (!whereSplitOr(wc->terms[termIndex].expr, operands, &count, kWhereMaxOrOperands)) return 1e99;
  double cost = 0;
  double rows = 0;
  for (int k = 0; k < count && cost < limit; k++) {
    WhereClause sub;
    whereClauseInit(&sub, wc->parse, wc->maskSet);
    sub.from = from;
    whereSplit(&sub, operands[k]);
    exprAnalyzeAll(&sub);
    WherePlan plan;
    bestIndex(&sub, from, position, notReady, nullptr, &plan);
    whereClauseClear(&sub);
    // An operand the index cannot narrow would be a full scan per operand.
    if ((plan.flags & (WHERE_INDEXED | WHERE_ROWID_EQ | WHERE_ROWID_RANGE | WHERE_MULTI_OR)) == 0 ||
        ((plan.flags & WHERE_ROWID_RANGE) != 0 &&
         (plan.flags & (WHERE_TOP_LIMIT | WHERE_BTM_LIMIT)) == 0) ||
        ((plan.flags & WHERE_COLUMN_RANGE) != 0 && (plan.flags & WHERE_COLUMN_EQ) == 0 &&
         (plan.flags & (WHERE_TOP_LIMIT | WHERE_BTM_LIMIT)) == 0)) {
      return 1e99;
    }
    cost += plan.cost;
    rows += plan.rows;
  }
  *rowsOut = rows;
  return cost;
}

void bestIndex(WhereClause* wc, SrcList* from, int position, std::uint64_t notReady,
               ExprList* orderBy, WherePlan* out) {
  SrcListItem* item = &from->items[position];
  Table* table = item->table;
  if ((table->flags & TF_Virtual) != 0) {
    whereVtabBestIndex(wc, from, position, notReady, orderBy, out);
    return;
  }
  int cursor = item->cursor;
  std::uint16_t eqOps = WO_EQ | WO_IN;
  if ((item->joinType & JT_LEFT) == 0) eqOps |= WO_ISNULL;  // a NULL row would match IS NULL
  // Without an ORDER BY any order is right; reverse_unordered_selects asks for the backward
  // one so that a program that relies on an order it never asked for shows it.
  bool reverseUnordered = orderBy == nullptr && (wc->parse->db->flags & TAVREL_ReverseOrder) != 0;
  *out = WherePlan{};
  if (item->select != nullptr) {
    // A sub-query's rows sit in a temporary table the caller filled: nothing but a scan.
    if (reverseUnordered) out->flags = WHERE_REVERSE;
    return;
  }
  Index* first = item->notIndexed ? nullptr : (item->index != nullptr ? item->index : table->indexes);
  bool rowidOrder = false;
  bool rowidReverse = false;
  if (orderBy != nullptr) rowidOrder = sortableByRowid(wc, cursor, table, orderBy, &rowidReverse);
  bool orTerms = false;
  for (int i = 0; i < wc->count && !orTerms; i++) {
    orTerms = wc->terms[i].eOperator == WO_OR;
  }
  if (first == nullptr && !rowidOrder && !orTerms &&
      findTerm(wc, cursor, -1, 0, WO_EQ | WO_IN | WO_LT | WO_LE | WO_GT | WO_GE,
               nullptr) == nullptr) {
    // Nothing but a scan: cost 0 puts it first in the loop.
    if (reverseUnordered) out->flags = WHERE_REVERSE;
    return;
  }
  WherePlan best = WherePlan{1e99, 0, 0, 0, nullptr, 0};
  if (item->index == nullptr) {
    WhereTerm* t = findTerm(wc, cursor, -1, notReady, WO_EQ | WO_IN, nullptr);
    if (t != nullptr && t->eOperator == WO_EQ) {
      *out = WherePlan{0, 1, WHERE_ROWID_EQ | WHERE_UNIQUE | eqOps, 0, nullptr, 0};
      return;
    }
    if (t != nullptr) {
      int n = inListLength(t->value);
      if (n >= 0) {
        best = WherePlan{n * estLog(n), static_cast<double>(n), WHERE_ROWID_EQ, 0, nullptr, 0};
      } else {
        best = WherePlan{200, 100, WHERE_ROWID_EQ, 0, nullptr, 0};
      }
    }
  }
  {
    double cost = first != nullptr ? rowEstimate(first, 0) : 1000000;
    std::uint32_t flags = 0;
    if (item->index == nullptr) {
      if (findTerm(wc, cursor, -1, notReady, WO_LT | WO_LE, nullptr) != nullptr) {
        flags |= WHERE_ROWID_RANGE | WHERE_TOP_LIMIT;
        cost /= 3;
      }
      if (findTerm(wc, cursor, -1, notReady, WO_GT | WO_GE, nullptr) != nullptr) {
        flags |= WHERE_ROWID_RANGE | WHERE_BTM_LIMIT;
        cost /= 3;
      }
    }
    double rows = cost;
    if (rowidOrder) {
      flags |= WHERE_ORDERBY | WHERE_ROWID_RANGE;
      if (rowidReverse) flags |= WHERE_REVERSE;
    } else if (orderBy != nullptr) {
      cost += cost * estLog(cost);
    } else if (reverseUnordered) {
      flags |= WHERE_REVERSE;
    }
    if (cost < best.cost) best = WherePlan{cost, rows, flags, 0, nullptr, 0};
  }
  // The union of one indexed lookup per operand of an OR term, read back in rowid order.
  // A WHERE term on the right side of a LEFT JOIN is left out: rows it skips would turn into
  // the NULL row.
  std::uint64_t self = whereGetMask(wc->maskSet, cursor);
  for (int i = 0; i < wc->count && item->index == nullptr; i++) {
    WhereTerm* t = &wc->terms[i];
    if (t->eOperator != WO_OR || (t->flags & TERM_CODED) != 0) continue;
    if ((t->prereqAll & self) == 0 || (t->prereqAll & ~self & notReady) != 0) continue;
    if ((item->joinType & JT_LEFT) != 0 && (t->expr->flags & EP_FromJoin) == 0) continue;
    double rows = 0;
    double cost = multiOrCost(wc, from, position, notReady, i, best.cost, &rows);
    std::uint32_t flags = WHERE_MULTI_OR;
    if (orderBy != nullptr) {
      if (rowidOrder && !rowidReverse) {
        flags |= WHERE_ORDERBY;
      } else {
        cost += rows * estLog(rows);
      }
    }
    if (cost < best.cost) best = WherePlan{cost, rows, flags, 0, nullptr, i};
  }
  for (Index* x = first; x != nullptr; x = item->index != nullptr ? nullptr : x->next) {
    std::uint32_t flags = 0;
    int eq = 0;
    double inFactor = 1;
    bool estimated = false;
    for (; eq < x->columnCount; eq++) {
      WhereTerm* t = findTerm(wc, cursor, termColumn(x, eq), notReady, eqOps, x);
      if (t == nullptr) break;
      flags |= WHERE_COLUMN_EQ;
      if (t->eOperator == WO_IN) {
        flags |= WHERE_COLUMN_IN;
        int n = inListLength(t->value);
        if (n < 0) {
          inFactor *= 25;
          estimated = true;
        } else {
          inFactor *= n + 1;
        }
      }
    }
    double rows = rowEstimate(x, eq) * inFactor;
    if (estimated && rows * 2 > rowEstimate(x, 0)) {
      rows = static_cast<double>(static_cast<long long>(rowEstimate(x, 0)) / 2);
      inFactor = rows / rowEstimate(x, eq);
    }
    double cost = rows + inFactor * estLog(rowEstimate(x, 0));
    if (x->conflict != 0 && eq == x->columnCount && (flags & WHERE_COLUMN_IN) == 0) {
      flags |= WHERE_UNIQUE;
    }
    if (eq < x->columnCount) {
      int column = termColumn(x, eq);
      if (findTerm(wc, cursor, column, notReady, WO_LT | WO_LE, x) != nullptr) {
        flags |= WHERE_COLUMN_RANGE | WHERE_TOP_LIMIT;
        cost /= 3;
        rows /= 3;
      }
      if (findTerm(wc, cursor, column, notReady, WO_GT | WO_GE, x) != nullptr) {
        flags |= WHERE_COLUMN_RANGE | WHERE_BTM_LIMIT;
        cost /= 3;
        rows /= 3;
      }
    }
    if (orderBy != nullptr) {
      bool reverse = false;
      if ((flags & WHERE_COLUMN_IN) == 0 &&
          isSortingIndex(wc->parse, wc, x, cursor, orderBy, eq, &reverse)) {
        if (flags == 0) flags = WHERE_COLUMN_RANGE;
        flags |= WHERE_ORDERBY;
        if (reverse) flags |= WHERE_REVERSE;
      } else {
        cost += cost * estLog(cost);
      }
    } else if (reverseUnordered) {
      // With no usable constraint this is a backward scan of the whole index.
      if (flags == 0) flags = WHERE_COLUMN_RANGE;
      flags |= WHERE_REVERSE;
    }
    // An index that holds every column the statement reads answers it without the table.
    if (flags != 0 && indexCovers(item, x)) {
      flags |= WHERE_IDX_ONLY;
      cost /= 2;
    }
    if (flags != 0 && cost < best.cost) best = WherePlan{cost, rows, flags, eq, x, 0};
  }
  best.flags |= eqOps;
  *out = best;
}
