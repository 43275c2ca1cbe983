// The cost model: for one table given the tables already in the loop, the cheapest of a rowid
// lookup, a rowid range, an index with equality and range constraints, or a full scan.
#include "codegen/where_int.h"

#include "codegen/expr.h"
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
  Index* first = item->notIndexed ? nullptr : (item->index != nullptr ? item->index : table->indexes);
  *out = WherePlan{};
  bool rowidOrder = false;
  bool rowidReverse = false;
  if (orderBy != nullptr) rowidOrder = sortableByRowid(wc, cursor, table, orderBy, &rowidReverse);
  if (first == nullptr && !rowidOrder &&
      findTerm(wc, cursor, -1, 0, WO_EQ | WO_IN | WO_LT | WO_LE | WO_GT | WO_GE,
               nullptr) == nullptr) {
    return;  // nothing but a scan: cost 0 puts it first in the loop
  }
  WherePlan best = WherePlan{1e99, 0, 0, 0, nullptr};
  if (item->index == nullptr) {
    WhereTerm* t = findTerm(wc, cursor, -1, notReady, WO_EQ | WO_IN, nullptr);
    if (t != nullptr && t->eOperator == WO_EQ) {
      *out = WherePlan{0, 1, WHERE_ROWID_EQ | WHERE_UNIQUE | eqOps, 0, nullptr};
      return;
    }
    if (t != nullptr) {
      int n = inListLength(t->value);
      if (n >= 0) {
        best = WherePlan{n * estLog(n), static_cast<double>(n), WHERE_ROWID_EQ, 0, nullptr};
      } else {
        best = WherePlan{200, 100, WHERE_ROWID_EQ, 0, nullptr};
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
    }
    if (cost < best.cost) best = WherePlan{cost, rows, flags, 0, nullptr};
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
    }
    if (flags != 0 && cost < best.cost) best = WherePlan{cost, rows, flags, eq, x};
  }
  best.flags |= eqOps;
  *out = best;
}
