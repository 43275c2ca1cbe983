// SELECT compilation: expansion of `*` and the FROM items (tables, views, sub-queries, join
// clauses into WHERE terms), result column names and types, the merging of FROM sub-queries
// into their parent (else their materialisation), the row loop from the query planner for
// every FROM, the inner loop to every destination, the ORDER BY sorter bounded by LIMIT +
// OFFSET (or none when the loop delivers the order), GROUP BY through a sorting index with
// output and reset subroutines, the count and min/max shortcuts, and compounds through
// temporary indexes or, with ORDER BY, the merge of two sorted co-routines.
// A select without FROM sees exactly one input row and keeps its own short path.
#include "codegen/select.h"

#include <cstring>
#include <string_view>

#include "codegen/dml_where.h"
#include "codegen/expr.h"
#include "main/connection.h"
#include "main/statement.h"
#include "os/mem.h"
#include "parse/auth.h"
#include "parse/parse_int.h"
#include "parse/resolve.h"
#include "parse/schema.h"
#include "func/func.h"
#include "parse/func_def.h"
#include "parse/token_codes.h"
#include "util/printf.h"
#include "util/util.h"
#include "vdbe/vdbe.h"

void tavrel3SelectDestInit(SelectDest* dest, int kind, int parameter) {
  dest->kind = static_cast<std::uint8_t>(kind);
  dest->affinity = 0;
  dest->parameter = parameter;
  dest->firstReg = 0;
  dest->regCount = 0;
}

// ---- Key descriptions -------------------------------------------------------------------

// A key description with one field per expression of list (plus `extra` binary ascending
// fields): each expression's collation or the default, the list's sort orders. Owned by the
// caller (tavrel3DbFree); null after an allocation failure.
static KeyInfo* keyInfoFromExprList(Parse* parse, ExprList* list, int extra) {
  Connection* c = parse->db;
  int n = (list != nullptr ? list->count : 0) + extra;
  int bytes = static_cast<int>(sizeof(KeyInfo)) +
              (n > 0 ? n - 1 : 0) * static_cast<int>(sizeof(CollSeq*)) + n;
  auto* key = static_cast<KeyInfo*>(tavrel3DbMallocZero(c, bytes));
  if (key == nullptr) return nullptr;
  key->db = c;
  key->enc = TAVREL_UTF8;
  key->nField = static_cast<std::uint16_t>(n);
  key->aSortOrder = reinterpret_cast<std::uint8_t*>(&key->aColl[n > 0 ? n : 1]);
  for (int i = 0; list != nullptr && i < list->count; i++) {
    CollSeq* coll = tavrel3ExprCollSeq(parse, list->items[i].expr);
    key->aColl[i] = coll != nullptr ? coll : c->defaultCollation;
    key->aSortOrder[i] = list->items[i].sortOrder;
  }
  return key;
}

// Adds OpenEphemeral of cursor with count columns and, when key is given, that key
// description (copied; key is freed here).
static int openEphemeral(Parse* parse, int cursor, int count, KeyInfo* key) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  int addr = tavrel3VdbeAddOp2(v, OP_OpenEphemeral, cursor, count);
  if (key != nullptr) {
    tavrel3VdbeChangeP4(v, addr, reinterpret_cast<const char*>(key), P4_KEYINFO);
    tavrel3DbFree(parse->db, key);
  }
  return addr;
}

// ---- Preparation ------------------------------------------------------------------------

static bool hasFrom(const Select* s) { return s->from != nullptr && s->from->count > 0; }

// The declared type of e as a result column: a column's declared type, "INTEGER" for the
// rowid, through a sub-query's result column; a scalar sub-query's first column; else none.
static const char* columnType(Parse* parse, Expr* e, SrcList* from) {
  if (e == nullptr) return nullptr;
  switch (e->op) {
    case TK_AGG_COLUMN:
    case TK_COLUMN: {
      Table* t = e->tableObject;
      Select* sub = nullptr;
      for (int i = 0; from != nullptr && i < from->count; i++) {
        if (from->items[i].cursor == e->table) {
          t = from->items[i].table;
          sub = from->items[i].select;
          break;
        }
      }
      if (t == nullptr) return "TEXT";  // a trigger's NEW or OLD row
      if (sub != nullptr && sub->results != nullptr && e->column >= 0 &&
          e->column < sub->results->count) {
        return columnType(parse, sub->results->items[e->column].expr, sub->from);
      }
      if (e->column < 0) return "INTEGER";
      if (e->column < t->columnCount) return t->columns[e->column].type;
      return nullptr;
    }
    case TK_SELECT:
      if ((e->flags & EP_xIsSelect) && e->x.select != nullptr &&
          e->x.select->results != nullptr && e->x.select->results->count > 0) {
        return columnType(parse, e->x.select->results->items[0].expr, e->x.select->from);
      }
      return nullptr;
    default:
      return nullptr;
  }
}

// Names the columns of a sub-query or view from list: AS name, column name, or SQL text;
// duplicates get ":1", ":2", ... Returns 0, or 1 after an allocation failure (nothing kept).
static int selectColumnsFromExprList(Parse* parse, ExprList* list, int* countOut,
                                     Column** columnsOut) {
  Connection* c = parse->db;
  int n = list != nullptr ? list->count : 0;
  auto* columns = static_cast<Column*>(
      tavrel3DbMallocZero(c, static_cast<std::uint64_t>(n > 0 ? n : 1) * sizeof(Column)));
  if (columns == nullptr) return 1;
  for (int i = 0; i < n; i++) {
    Expr* e = list->items[i].expr;
    char* name = nullptr;
    if (list->items[i].name != nullptr) {
      name = tavrel3MPrintf(c, "%s", list->items[i].name);
    } else {
      Expr* col = e;
      while (col != nullptr && col->op == TK_DOT && col->right != nullptr) col = col->right;
      if (col != nullptr && (col->op == TK_COLUMN || col->op == TK_AGG_COLUMN) &&
          col->tableObject != nullptr) {
        Table* t = col->tableObject;
        // The rowid of a table with an INTEGER PRIMARY KEY is that column, by its name.
        int k = col->column < 0 ? t->primaryKey : col->column;
        const char* cn = k >= 0 && k < t->columnCount ? t->columns[k].name : "rowid";
        name = tavrel3MPrintf(c, "%s", cn);
      } else if (col != nullptr && col->op == TK_ID) {
        name = tavrel3NameFromToken(c, &col->token);
      } else {
        // The text written, dequoted: SELECT 'b' gives a column b that `*` can name.
        name = tavrel3MPrintf(c, "%T", e != nullptr ? &e->span : nullptr);
        if (name != nullptr) tavrel3Dequote(name);
      }
    }
    // A name equal to an earlier one gets a numeric suffix until it is unique.
    for (int k = 1; name != nullptr; k++) {
      bool clash = false;
      for (int j = 0; j < i && !clash; j++) {
        clash = tavrel3StrICmp(columns[j].name, name) == 0;
      }
      if (!clash) break;
      char* base = name;
      // The suffix goes on the original name, not on an earlier attempt.
      char* colon = std::strrchr(base, ':');
      if (k > 1 && colon != nullptr) *colon = 0;
      name = tavrel3MPrintf(c, "%s:%d", base, k);
      tavrel3DbFree(c, base);
    }
    if (name == nullptr) {
      for (int j = 0; j < i; j++) tavrel3DbFree(c, columns[j].name);
      tavrel3DbFree(c, columns);
      return 1;
    }
    columns[i].name = name;
  }
  *countOut = n;
  *columnsOut = columns;
  return 0;
}

// Declared type, affinity and collation of every column, from the select's result list.
static void selectAddColumnTypeAndCollation(Parse* parse, int n, Column* columns, Select* s) {
  Connection* c = parse->db;
  if (s->results == nullptr) return;
  for (int i = 0; i < n && i < s->results->count; i++) {
    Expr* e = s->results->items[i].expr;
    const char* type = columnType(parse, e, s->from);
    tavrel3DbFree(c, columns[i].type);
    columns[i].type = type != nullptr ? tavrel3MPrintf(c, "%s", type) : nullptr;
    columns[i].affinity = tavrel3ExprAffinity(e);
    if (columns[i].affinity == 0) columns[i].affinity = TAVREL_AFF_NONE;
    CollSeq* coll = tavrel3ExprCollSeq(parse, e);
    tavrel3DbFree(c, columns[i].collation);
    columns[i].collation =
        coll != nullptr && coll->name != nullptr ? tavrel3MPrintf(c, "%s", coll->name) : nullptr;
  }
}

// A temporary table for a sub-query item, named after its address; its columns come from the
// leftmost member. Null after an allocation failure.
static Table* subqueryTable(Parse* parse, Select* sub) {
  Connection* c = parse->db;
  Select* leftmost = sub;
  while (leftmost->prior != nullptr) leftmost = leftmost->prior;
  auto* t = static_cast<Table*>(tavrel3DbMallocZero(c, sizeof(Table)));
  if (t == nullptr) return nullptr;
  t->lookasideOwner = c;
  t->refCount = 1;
  t->primaryKey = -1;
  t->flags = TF_Ephemeral;
  t->name = tavrel3MPrintf(c, "tavrel_subquery_%p_", static_cast<void*>(t));
  if (t->name == nullptr ||
      selectColumnsFromExprList(parse, leftmost->results, &t->columnCount, &t->columns)) {
    tavrel3DeleteTable(t);
    return nullptr;
  }
  return t;
}

Table* tavrel3ResultSetOfSelect(Parse* parse, Select* s) {
  Connection* c = parse->db;
  int saved = c->flags;
  c->flags = (c->flags & ~TAVREL_FullColNames) | TAVREL_ShortColNames;
  tavrel3SelectPrep(parse, s, nullptr);
  c->flags = saved;
  if (parse->errorCount > 0 || parseAllocFailed(c)) return nullptr;
  Table* t = subqueryTable(parse, s);
  if (t == nullptr) return nullptr;
  Select* leftmost = s;
  while (leftmost->prior != nullptr) leftmost = leftmost->prior;
  tavrel3DbFree(c, t->name);
  t->name = nullptr;
  selectAddColumnTypeAndCollation(parse, t->columnCount, t->columns, leftmost);
  return t;
}

// Whether table t has a column named name (index, or -1).
static int columnIndex(Table* t, const char* name) {
  for (int i = 0; i < t->columnCount; i++) {
    if (tavrel3StrICmp(t->columns[i].name, name) == 0) return i;
  }
  return -1;
}

// An expression naming column `column` of FROM item `item` (unresolved: table.column).
static Expr* columnRef(Parse* parse, SrcListItem* item, const char* column) {
  Connection* c = parse->db;
  const char* label = item->alias != nullptr ? item->alias : item->table->name;
  Token tt;
  tt.text = reinterpret_cast<const unsigned char*>(label);
  tt.length = static_cast<unsigned>(std::strlen(label));
  tt.owned = 0;
  Token ct;
  ct.text = reinterpret_cast<const unsigned char*>(column);
  ct.length = static_cast<unsigned>(std::strlen(column));
  ct.owned = 0;
  Expr* left = tavrel3Expr(c, TK_ID, nullptr, nullptr, &tt);
  Expr* right = tavrel3Expr(c, TK_ID, nullptr, nullptr, &ct);
  return tavrel3Expr(c, TK_DOT, left, right, nullptr);
}

// Marks every node of e as coming from the ON clause of the join with cursor.
static void setJoinExpr(Expr* e, int cursor) {
  while (e != nullptr) {
    e->flags |= EP_FromJoin;
    e->rightJoinTable = cursor;
    setJoinExpr(e->left, cursor);
    if (!(e->flags & EP_xIsSelect) && e->x.list != nullptr) {
      for (int i = 0; i < e->x.list->count; i++) setJoinExpr(e->x.list->items[i].expr, cursor);
    }
    e = e->right;
  }
}

// Adds left.column = right.column to s's WHERE.
static void addEquality(Parse* parse, Select* s, SrcListItem* left, SrcListItem* right,
                        const char* column, bool outer) {
  Connection* c = parse->db;
  Expr* eq = tavrel3Expr(c, TK_EQ, columnRef(parse, left, column), columnRef(parse, right, column),
                         nullptr);
  if (eq == nullptr) return;
  if (outer) setJoinExpr(eq, right->cursor);
  s->where = tavrel3ExprAnd(c, s->where, eq);
}

// NATURAL, ON and USING of every FROM item after the first become WHERE terms.
static int processJoin(Parse* parse, Select* s) {
  SrcList* from = s->from;
  for (int i = 0; i + 1 < from->count; i++) {
    SrcListItem* left = &from->items[i];
    SrcListItem* right = &from->items[i + 1];
    if (left->table == nullptr || right->table == nullptr) continue;
    bool outer = (right->joinType & JT_OUTER) != 0;
    if (right->joinType & JT_NATURAL) {
      if (right->on != nullptr || right->usingList != nullptr) {
        tavrel3ErrorMsg(parse, "a NATURAL join may not have an ON or USING clause");
        return 1;
      }
      for (int j = 0; j < left->table->columnCount; j++) {
        const char* name = left->table->columns[j].name;
        if (columnIndex(right->table, name) >= 0) addEquality(parse, s, left, right, name, outer);
      }
    }
    if (right->on != nullptr && right->usingList != nullptr) {
      tavrel3ErrorMsg(parse, "cannot have both ON and USING clauses in the same join");
      return 1;
    }
    if (right->on != nullptr) {
      if (outer) setJoinExpr(right->on, right->cursor);
      s->where = tavrel3ExprAnd(parse->db, s->where, right->on);
      right->on = nullptr;
    }
    if (right->usingList != nullptr) {
      IdList* names = right->usingList;
      for (int j = 0; j < names->count; j++) {
        const char* name = names->items[j].name;
        if (columnIndex(left->table, name) < 0 || columnIndex(right->table, name) < 0) {
          tavrel3ErrorMsg(parse,
                          "cannot join using column %s - column not present in both tables", name);
          return 1;
        }
        addEquality(parse, s, left, right, name, outer);
      }
    }
  }
  return 0;
}

// Whether column `name` of item i was already taken from the left by NATURAL or USING.
static bool takenFromLeft(SrcList* from, int i, const char* name) {
  if (i == 0) return false;
  SrcListItem* item = &from->items[i];
  if (item->joinType & JT_NATURAL) {
    Table* left = from->items[i - 1].table;
    return left != nullptr && columnIndex(left, name) >= 0;
  }
  return item->usingList != nullptr && tavrel3IdListIndex(item->usingList, name) >= 0;
}

// Replaces `*` and table.* in s's result list by references to the columns.
static int expandStars(Parse* parse, Select* s) {
  Connection* c = parse->db;
  ExprList* results = s->results;
  bool any = false;
  for (int i = 0; results != nullptr && i < results->count; i++) {
    Expr* e = results->items[i].expr;
    if (e != nullptr && (e->op == TK_ALL ||
                         (e->op == TK_DOT && e->right != nullptr && e->right->op == TK_ALL))) {
      any = true;
    }
  }
  if (!any) return 0;
  SrcList* from = s->from;
  bool longNames = (c->flags & TAVREL_FullColNames) != 0 && (c->flags & TAVREL_ShortColNames) == 0;
  bool fullAndShort =
      (c->flags & TAVREL_FullColNames) != 0 && (c->flags & TAVREL_ShortColNames) != 0;
  ExprList* out = nullptr;
  for (int i = 0; i < results->count; i++) {
    Expr* e = results->items[i].expr;
    bool star = e != nullptr && e->op == TK_ALL;
    bool tableStar = e != nullptr && e->op == TK_DOT && e->right != nullptr && e->right->op == TK_ALL;
    if (!star && !tableStar) {
      out = tavrel3ExprListAppend(parse, out, e, nullptr);
      if (out != nullptr) {
        out->items[out->count - 1].name = results->items[i].name;
        results->items[i].name = nullptr;
      }
      results->items[i].expr = nullptr;
      continue;
    }
    char* tableName = tableStar ? tavrel3NameFromToken(c, &e->left->token) : nullptr;
    bool matched = false;
    for (int k = 0; from != nullptr && k < from->count; k++) {
      SrcListItem* item = &from->items[k];
      Table* t = item->table;
      if (t == nullptr) continue;
      const char* label = item->alias != nullptr ? item->alias : t->name;
      if (tableName != nullptr && tavrel3StrICmp(tableName, label) != 0) continue;
      matched = true;
      for (int j = 0; j < t->columnCount; j++) {
        const char* name = t->columns[j].name;
        if (t->columns[j].isHidden) continue;
        if (tableName == nullptr && takenFromLeft(from, k, name)) continue;
        Expr* ref;
        if (from->count > 1 || longNames) {
          ref = columnRef(parse, item, name);
        } else {
          Token ct;
          ct.text = reinterpret_cast<const unsigned char*>(name);
          ct.length = static_cast<unsigned>(std::strlen(name));
          ct.owned = 0;
          ref = tavrel3Expr(c, TK_ID, nullptr, nullptr, &ct);
        }
        Token alias;
        char* aliasText = longNames ? tavrel3MPrintf(c, "%s.%s", label, name)
                                    : tavrel3MPrintf(c, "%s", name);
        alias.text = reinterpret_cast<const unsigned char*>(aliasText);
        alias.length = aliasText != nullptr ? static_cast<unsigned>(std::strlen(aliasText)) : 0;
        alias.owned = 0;
        out = tavrel3ExprListAppend(parse, out, ref, aliasText != nullptr ? &alias : nullptr);
        // The span of a column from `*` is its name, for naming rules keyed on the text.
        if (out != nullptr && ref != nullptr) {
          ref->span.text = reinterpret_cast<const unsigned char*>(name);
          ref->span.length = static_cast<unsigned>(std::strlen(name));
          // The name is "table.column" with long names (the bare column for a sub-query
          // without an alias: its table's name is internal); with full and short names both
          // on, the bare column; otherwise the column reference names itself.
          tavrel3DbFree(c, out->items[out->count - 1].name);
          out->items[out->count - 1].name = nullptr;
          if (longNames && (t->flags & TF_Ephemeral) && item->alias == nullptr) {
            out->items[out->count - 1].name = tavrel3MPrintf(c, "%s", name);
          } else if (longNames && aliasText != nullptr) {
            out->items[out->count - 1].name = tavrel3MPrintf(c, "%s", aliasText);
          } else if (fullAndShort) {
            out->items[out->count - 1].name = tavrel3MPrintf(c, "%s", name);
          }
        }
        tavrel3DbFree(c, aliasText);
      }
    }
    if (!matched) {
      if (tableName != nullptr) {
        tavrel3ErrorMsg(parse, "no such table: %s", tableName);
      } else {
        tavrel3ErrorMsg(parse, "no tables specified");
      }
    }
    tavrel3DbFree(c, tableName);
  }
  tavrel3ExprListDelete(c, results);
  s->results = out;
  return parse->errorCount > 0 ? 1 : 0;
}

// Expands one member: FROM items get cursors and tables, joins become WHERE terms, `*` is
// replaced. Once per select.
static int expandSelect(Parse* parse, Select* s) {
  Connection* c = parse->db;
  if (s->flags & SF_Expanded) return 0;
  s->flags |= SF_Expanded;
  SrcList* from = s->from;
  if (hasFrom(s)) {
    tavrel3SrcListAssignCursors(parse, from);
    for (int i = 0; i < from->count; i++) {
      SrcListItem* item = &from->items[i];
      if (item->table != nullptr) continue;
      if (item->select != nullptr) {
        for (Select* m = item->select; m != nullptr; m = m->prior) {
          if (expandSelect(parse, m)) return 1;
        }
        item->table = subqueryTable(parse, item->select);
        if (item->table == nullptr) return 1;
        continue;
      }
      Table* t = tavrel3LocateTable(parse, 0, item->name, item->database);
      if (t == nullptr) return 1;
      t->refCount++;
      item->table = t;
      // A virtual table's columns come from its module, connected on first use.
      if ((t->flags & TF_Virtual) != 0 && tavrel3ViewGetColumnNames(parse, t)) return 1;
      if (t->select != nullptr) {
        // A view: its columns, and a copy of its select as this item's sub-query.
        if (tavrel3ViewGetColumnNames(parse, t)) return 1;
        item->select = tavrel3SelectDup(c, t->select, 0);
        if (item->select == nullptr) return 1;
        for (Select* m = item->select; m != nullptr; m = m->prior) {
          if (expandSelect(parse, m)) return 1;
        }
      }
      if (item->indexName != nullptr && tavrel3IndexedByLookup(parse, item)) return 1;
    }
    if (processJoin(parse, s)) return 1;
  }
  if (expandStars(parse, s)) return 1;
  if (s->results != nullptr && s->results->count > parseLimit(c, TAVREL_LIMIT_COLUMN)) {
    tavrel3ErrorMsg(parse, "too many columns in result set");
    return 1;
  }
  return 0;
}

static void refreshSelectRefs(Parse* parse, Select* s, int cursor, Table* t);

// Gives every reference to a column of t (on cursor) inside e the column's affinity and, unless
// the reference names one itself, its collation: resolution ran before a sub-query's table knew
// them, and comparisons, sorts and groups read them from the reference.
static void refreshColumnRefs(Parse* parse, Expr* e, int cursor, Table* t) {
  while (e != nullptr) {
    if (e->op == TK_COLUMN && e->table == cursor && e->tableObject == t && e->column >= 0 &&
        e->column < t->columnCount) {
      const Column* col = &t->columns[e->column];
      e->affinity = col->affinity;
      if (!(e->flags & EP_ExpCollate)) {
        e->collation =
            col->collation != nullptr ? tavrel3LocateCollSeq(parse, col->collation, -1) : nullptr;
      }
    }
    if (e->flags & EP_xIsSelect) {
      refreshSelectRefs(parse, e->x.select, cursor, t);
    } else if (e->x.list != nullptr) {
      for (int i = 0; i < e->x.list->count; i++) {
        refreshColumnRefs(parse, e->x.list->items[i].expr, cursor, t);
      }
    }
    refreshColumnRefs(parse, e->right, cursor, t);
    e = e->left;
  }
}

static void refreshListRefs(Parse* parse, ExprList* list, int cursor, Table* t) {
  for (int i = 0; list != nullptr && i < list->count; i++) {
    refreshColumnRefs(parse, list->items[i].expr, cursor, t);
  }
}

static void refreshSelectRefs(Parse* parse, Select* s, int cursor, Table* t) {
  for (Select* m = s; m != nullptr; m = m->prior) {
    refreshListRefs(parse, m->results, cursor, t);
    refreshColumnRefs(parse, m->where, cursor, t);
    refreshListRefs(parse, m->groupBy, cursor, t);
    refreshColumnRefs(parse, m->having, cursor, t);
    refreshListRefs(parse, m->orderBy, cursor, t);
    for (int i = 0; m->from != nullptr && i < m->from->count; i++) {
      refreshColumnRefs(parse, m->from->items[i].on, cursor, t);
      refreshSelectRefs(parse, m->from->items[i].select, cursor, t);
    }
  }
}

// After resolution: the column types, affinities and collations of sub-query tables, from
// their selects, and the references to those columns brought up to date.
static void addTypeInfo(Parse* parse, Select* s) {
  for (Select* m = s; m != nullptr; m = m->prior) {
    if (m->flags & SF_HasTypeInfo) continue;
    m->flags |= SF_HasTypeInfo;
    SrcList* from = m->from;
    for (int i = 0; from != nullptr && i < from->count; i++) {
      SrcListItem* item = &from->items[i];
      if (item->select == nullptr || item->table == nullptr) continue;
      addTypeInfo(parse, item->select);
      if (item->table->flags & TF_Ephemeral) {
        Select* leftmost = item->select;
        while (leftmost->prior != nullptr) leftmost = leftmost->prior;
        selectAddColumnTypeAndCollation(parse, item->table->columnCount, item->table->columns,
                                        leftmost);
        refreshSelectRefs(parse, m, item->cursor, item->table);
      }
    }
  }
}

void tavrel3SelectPrep(Parse* parse, Select* s, ResolveScope* outer) {
  if (s == nullptr || parseAllocFailed(parse->db) || parse->errorCount > 0) return;
  for (Select* m = s; m != nullptr; m = m->prior) {
    if (expandSelect(parse, m)) return;
  }
  tavrel3ResolveSelectNames(parse, s, outer);
  if (parse->errorCount > 0 || parseAllocFailed(parse->db)) return;
  addTypeInfo(parse, s);
}

// ---- Result column names ----------------------------------------------------------------

// The name of result column e when it is a plain reference to a column of a FROM table: the
// column's name (the INTEGER PRIMARY KEY column's for the rowid, else "rowid"), as
// "table.column" with full names on; null for any other expression, or with both flags off.
static char* columnRefName(Parse* parse, Expr* e, SrcList* from, bool fullNames,
                           bool shortNames) {
  if (e == nullptr || (e->op != TK_COLUMN && e->op != TK_AGG_COLUMN)) return nullptr;
  Table* t = nullptr;
  SrcListItem* item = nullptr;
  for (int k = 0; from != nullptr && k < from->count; k++) {
    if (from->items[k].cursor == e->table) {
      item = &from->items[k];
      t = item->table;
    }
  }
  if (t == nullptr) return nullptr;
  int col = e->column;
  if (col < 0 && t->primaryKey >= 0) col = t->primaryKey;
  if (col >= t->columnCount) return nullptr;
  const char* name = col < 0 ? "rowid" : t->columns[col].name;
  if (fullNames) {
    // A sub-query's table has only an internal name: its alias, if any, stands for it.
    const char* label = t->name;
    if (t->flags & TF_Ephemeral) label = item->alias;
    if (label == nullptr) return tavrel3MPrintf(parse->db, "%s", name);
    return tavrel3MPrintf(parse->db, "%s.%s", label, name);
  }
  if (shortNames) return tavrel3MPrintf(parse->db, "%s", name);
  return nullptr;
}

static void generateColumnNames(Parse* parse, Select* s) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  Connection* c = parse->db;
  if (v == nullptr || parse->explain || parseAllocFailed(c)) return;
  ExprList* results = s->results;
  SrcList* from = s->from;
  bool fullNames = (c->flags & TAVREL_FullColNames) != 0;
  bool shortNames = (c->flags & TAVREL_ShortColNames) != 0;
  int n = results != nullptr ? results->count : 0;
  tavrel3VdbeSetNumCols(v, n);
  for (int i = 0; i < n; i++) {
    ExprListItem* item = &results->items[i];
    Expr* e = item->expr;
    const char* type = columnType(parse, e, from);
    if (type != nullptr) tavrel3VdbeSetColName(v, i, 1, type, TAVREL_TRANSIENT);
    if (item->name != nullptr) {
      tavrel3VdbeSetColName(v, i, 0, item->name, TAVREL_TRANSIENT);
      continue;
    }
    char* text = columnRefName(parse, e, from, fullNames, shortNames);
    if (text == nullptr) text = tavrel3MPrintf(c, "%T", e != nullptr ? &e->span : nullptr);
    if (text == nullptr) return;
    tavrel3VdbeSetColName(v, i, 0, text, TAVREL_TRANSIENT);
    tavrel3DbFree(c, text);
  }
}

// ---- Selects without FROM -----------------------------------------------------------------------

static void deliverRow(Parse* parse, Select* s, SelectDest* dest, int first, int count);

// Delivers the row in registers [first, first + count) to dest.
static void disposeRow(Parse* parse, SelectDest* dest, int first, int count) {
  deliverRow(parse, nullptr, dest, first, count);
}

// LIMIT and OFFSET over the single row: LIMIT 0 drops it, a positive OFFSET skips it, a
// negative LIMIT means none. Both must be integers ("datatype mismatch" otherwise).
static void codeLimitOffset(Parse* parse, Select* s, int skipLabel) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  if (s->limit != nullptr) {
    int reg = ++parse->registerCount;
    s->limitRegister = reg;
    tavrel3ExprCode(parse, s->limit, reg);
    tavrel3VdbeAddOp2(v, OP_MustBeInt, reg, 0);
    tavrel3VdbeAddOp2(v, OP_IfZero, reg, skipLabel);
    if (s->offset != nullptr) {
      int offset = ++parse->registerCount;
      s->offsetRegister = offset;
      tavrel3ExprCode(parse, s->offset, offset);
      tavrel3VdbeAddOp2(v, OP_MustBeInt, offset, 0);
      tavrel3VdbeAddOp2(v, OP_IfPos, offset, skipLabel);
    }
  }
}

// Delivers the row, first consuming the chain's OFFSET and LIMIT counters when given.
static void disposeCounted(Parse* parse, SelectDest* dest, int first, int count, int offsetReg,
                           int limitReg, int skip) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  if (offsetReg != 0) {
    int deliver = tavrel3VdbeMakeLabel(v);
    int addr = tavrel3VdbeAddOp1(v, OP_IfPos, offsetReg);
    tavrel3VdbeAddOp2(v, OP_Goto, 0, deliver);
    tavrel3VdbeJumpHere(v, addr);
    tavrel3VdbeAddOp2(v, OP_AddImm, offsetReg, -1);
    tavrel3VdbeAddOp2(v, OP_Goto, 0, skip);
    tavrel3VdbeResolveLabel(v, deliver);
  }
  disposeRow(parse, dest, first, count);
  if (limitReg != 0) tavrel3VdbeAddOp2(v, OP_AddImm, limitReg, -1);
}

// The registers of the one result row: those the destination already names, else fresh ones
// it is told about, as the loop over rows does (INSERT ... SELECT reads its co-routine's rows
// from there).
static int resultRegisters(Parse* parse, SelectDest* dest, int count) {
  if (dest->firstReg == 0) {
    dest->firstReg = tavrel3GetTempRange(parse, count > 0 ? count : 1);
    dest->regCount = count;
  }
  return dest->firstReg;
}

// Codes one simple select without FROM; offsetReg and limitReg (0: none) count the rows of an
// enclosing chain, and skip is where a row the OFFSET consumes goes.
static int selectOneRowCounted(Parse* parse, Select* s, SelectDest* dest, int offsetReg,
                               int limitReg, int skip) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  if (v == nullptr) return 1;
  Connection* c = parse->db;
  ExprList* results = s->results;
  int count = results != nullptr ? results->count : 0;
  if ((dest->kind == SRT_Mem || dest->kind == SRT_Set) && count > 1) {
    tavrel3ErrorMsg(parse, "only a single result allowed for a SELECT that is part of an expression");
    return 1;
  }
  // Terms naming result columns by number or alias become copies of those columns.
  if ((dest->kind > SRT_Discard &&
       tavrel3ResolveOrderGroupBy(parse, s, s->orderBy, "ORDER")) ||
      tavrel3ResolveOrderGroupBy(parse, s, s->groupBy, "GROUP")) {
    return 1;
  }
  // A temporary-table destination is opened by the select that fills it.
  if (dest->kind == SRT_EphemTab) tavrel3VdbeAddOp2(v, OP_OpenEphemeral, dest->parameter, count);
  int end = tavrel3VdbeMakeLabel(v);
  codeLimitOffset(parse, s, end);
  bool isAgg = (s->flags & SF_Aggregate) != 0;
  if (!isAgg) {
    tavrel3ExprIfFalse(parse, s->where, end, TAVREL_JUMPIFNULL);
  } else {
    AggInfo info;
    std::memset(&info, 0, sizeof(info));
    info.groupBy = s->groupBy;
    info.directMode = 0;
    ResolveScope scope;
    std::memset(&scope, 0, sizeof(scope));
    scope.parse = parse;
    scope.from = s->from;
    scope.aggInfo = &info;
    tavrel3ExprAnalyzeAggList(&scope, &info, results);
    tavrel3ExprAnalyzeAggList(&scope, &info, s->orderBy);
    tavrel3ExprAnalyzeAggregates(&scope, &info, s->having);
    if (parseAllocFailed(c) || parse->errorCount > 0) {
      tavrel3AggInfoClear(c, &info);
      return 1;
    }
    // The accumulators start empty; the single row is folded in when WHERE accepts it.
    for (int i = 0; i < info.funcCount; i++) {
      tavrel3VdbeAddOp2(v, OP_Null, 0, info.funcs[i].reg);
    }
    int noRow = tavrel3VdbeMakeLabel(v);
    // GROUP BY over one row or none: with no row there is no group and no output.
    tavrel3ExprIfFalse(parse, s->where, s->groupBy != nullptr ? end : noRow, TAVREL_JUMPIFNULL);
    for (int i = 0; i < info.funcCount; i++) {
      AggInfoFunc* f = &info.funcs[i];
      if (f->func == nullptr) continue;
      ExprList* args = (f->expr->flags & EP_xIsSelect) ? nullptr : f->expr->x.list;
      int n = args != nullptr ? args->count : 0;
      int first = n > 0 ? tavrel3GetTempRange(parse, n) : 0;
      if (n > 0) tavrel3ExprCodeExprList(parse, args, first, 1);
      if (f->func->flags & TAVREL_FUNC_NEEDCOLL) {
        CollSeq* coll = nullptr;
        for (int j = 0; j < n && coll == nullptr; j++) {
          coll = tavrel3ExprCollSeq(parse, args->items[j].expr);
        }
        if (coll == nullptr) coll = c->defaultCollation;
        tavrel3VdbeAddOp4(v, OP_CollSeq, 0, 0, 0, reinterpret_cast<const char*>(coll),
                          P4_COLLSEQ);
      }
      tavrel3VdbeAddOp4(v, OP_AggStep, 0, first, f->reg,
                        reinterpret_cast<const char*>(f->func), P4_FUNCDEF);
      tavrel3VdbeChangeP5(v, static_cast<std::uint8_t>(n));
      if (n > 0) tavrel3ReleaseTempRange(parse, first, n);
    }
    tavrel3VdbeResolveLabel(v, noRow);
    for (int i = 0; i < info.funcCount; i++) {
      AggInfoFunc* f = &info.funcs[i];
      if (f->func == nullptr) continue;
      ExprList* args = (f->expr->flags & EP_xIsSelect) ? nullptr : f->expr->x.list;
      tavrel3VdbeAddOp4(v, OP_AggFinal, f->reg, args != nullptr ? args->count : 0, 0,
                        reinterpret_cast<const char*>(f->func), P4_FUNCDEF);
    }
    tavrel3ExprIfFalse(parse, s->having, end, TAVREL_JUMPIFNULL);
    int first = resultRegisters(parse, dest, count);
    tavrel3ExprCodeExprList(parse, results, first, 1);
    if (parse->errorCount == 0) {
      disposeCounted(parse, dest, first, count, offsetReg, limitReg, skip);
    }
    tavrel3VdbeResolveLabel(v, end);
    // The tree's aggregate nodes point at info, which ends here; they are not coded again.
    for (int i = 0; i < info.funcCount; i++) info.funcs[i].expr->aggInfo = nullptr;
    tavrel3AggInfoClear(c, &info);
    return parse->errorCount > 0 ? 1 : 0;
  }
  int first = resultRegisters(parse, dest, count);
  tavrel3ExprCodeExprList(parse, results, first, 1);
  if (parse->errorCount == 0) disposeCounted(parse, dest, first, count, offsetReg, limitReg, skip);
  tavrel3VdbeResolveLabel(v, end);
  return parse->errorCount > 0 ? 1 : 0;
}

// ---- The loop over the FROM items ---------------------------------------------------------

namespace {
// The planner's loop over every FROM item (stored tables, views and sub-queries alike: a
// sub-query's rows are in the temporary table open on its cursor).
struct FromLoop {
  int cont;            // label: the innermost level's next row
  int brk;             // label: the whole loop is done
  WhereInfo* planned;  // owned until fromLoopEnd
};
}  // namespace

// Opens the loop over from with where tested at the earliest level it can be, and leaves the
// program inside the innermost loop on a row that satisfies where. orderBy (may be null) is
// offered to the planner, which sets *orderBy to null when its loop delivers the rows in that
// order; flags go to tavrel3WhereBegin. Returns 1 after an error (nothing to close).
static int fromLoopBegin(Parse* parse, FromLoop* loop, SrcList* from, Expr* where,
                         ExprList** orderBy, std::uint8_t flags) {
  loop->planned = tavrel3WhereBegin(parse, from, where, orderBy, flags);
  if (loop->planned == nullptr) return 1;
  loop->cont = loop->planned->continueLabel;
  loop->brk = loop->planned->breakLabel;
  return 0;
}

// Closes the loop opened by fromLoopBegin.
static void fromLoopEnd(FromLoop* loop) {
  tavrel3WhereEnd(loop->planned);
  loop->planned = nullptr;
}

// ---- LIMIT and OFFSET ---------------------------------------------------------------------

// Computes the LIMIT and OFFSET registers of s once: LIMIT 0 jumps to brk; a negative LIMIT
// never reaches zero; an OFFSET that is not positive becomes 0; with both, the register after
// the OFFSET holds LIMIT + OFFSET (-1 when LIMIT is not positive).
static void computeLimitRegisters(Parse* parse, Select* s, int brk) {
  if (s->limitRegister != 0 || s->offsetRegister != 0) return;
  Vdbe* v = tavrel3CodegenVdbe(parse);
  if (s->limit != nullptr) {
    int reg = ++parse->registerCount;
    s->limitRegister = reg;
    tavrel3ExprCode(parse, s->limit, reg);
    tavrel3VdbeAddOp2(v, OP_MustBeInt, reg, 0);
    tavrel3VdbeAddOp2(v, OP_IfZero, reg, brk);
  }
  if (s->offset != nullptr) {
    int reg = ++parse->registerCount;
    s->offsetRegister = reg;
    if (s->limit != nullptr) ++parse->registerCount;
    tavrel3ExprCode(parse, s->offset, reg);
    tavrel3VdbeAddOp2(v, OP_MustBeInt, reg, 0);
    int positive = tavrel3VdbeAddOp1(v, OP_IfPos, reg);
    tavrel3VdbeAddOp2(v, OP_Integer, 0, reg);
    tavrel3VdbeJumpHere(v, positive);
    if (s->limit != nullptr) {
      int sum = reg + 1;
      tavrel3VdbeAddOp3(v, OP_Add, s->limitRegister, reg, sum);
      // A sum past the 64-bit range comes out as a real, which the counters cannot count
      // down: no bound, as for a LIMIT that is not positive.
      int overflow = tavrel3VdbeAddOp2(v, OP_MustBeInt, sum, 0);
      int limitPositive = tavrel3VdbeAddOp1(v, OP_IfPos, s->limitRegister);
      tavrel3VdbeJumpHere(v, overflow);
      tavrel3VdbeAddOp2(v, OP_Integer, -1, sum);
      tavrel3VdbeJumpHere(v, limitPositive);
    }
  }
}

// Skips the row (jump to cont) while the OFFSET counter is positive, counting it down.
static void codeOffset(Parse* parse, Select* s, int cont) {
  if (s->offsetRegister == 0) return;
  Vdbe* v = tavrel3CodegenVdbe(parse);
  int addr = tavrel3VdbeAddOp1(v, OP_IfPos, s->offsetRegister);
  int past = tavrel3VdbeAddOp0(v, OP_Goto);
  tavrel3VdbeJumpHere(v, addr);
  tavrel3VdbeAddOp2(v, OP_AddImm, s->offsetRegister, -1);
  tavrel3VdbeAddOp2(v, OP_Goto, 0, cont);
  tavrel3VdbeJumpHere(v, past);
}

// ---- Sorting --------------------------------------------------------------------------------

namespace {
// The sorting index of an ORDER BY: records of the terms, a sequence number and the row's
// result columns, so rows with equal keys keep their arrival order.
struct Sorter {
  int cursor;        // -1: no sorting
  int termCount;
  int columnCount;   // result columns stored after the sequence number
  int openAddr;
};
}  // namespace

// Pushes the row in [first, first + count) into the sorter, bounded to LIMIT + OFFSET rows.
static void pushOntoSorter(Parse* parse, Sorter* sorter, ExprList* orderBy, Select* s,
                           int first, int count) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  int n = sorter->termCount + 1 + count;
  int base = tavrel3GetTempRange(parse, n);
  tavrel3ExprCodeExprList(parse, orderBy, base, 0);
  tavrel3VdbeAddOp2(v, OP_Sequence, sorter->cursor, base + sorter->termCount);
  for (int i = 0; i < count; i++) {
    tavrel3VdbeAddOp2(v, OP_Copy, first + i, base + sorter->termCount + 1 + i);
  }
  int record = tavrel3GetTempReg(parse);
  tavrel3VdbeAddOp3(v, OP_MakeRecord, base, n, record);
  tavrel3VdbeAddOp2(v, OP_IdxInsert, sorter->cursor, record);
  tavrel3ReleaseTempReg(parse, record);
  tavrel3ReleaseTempRange(parse, base, n);
  int limit = s->limitRegister;
  if (limit != 0) {
    int counter = s->offsetRegister != 0 ? s->offsetRegister + 1 : limit;
    // Keeps at most LIMIT + OFFSET rows: past that, the greatest entry goes.
    int addr1 = tavrel3VdbeAddOp1(v, OP_IfZero, counter);
    tavrel3VdbeAddOp2(v, OP_AddImm, counter, -1);
    int addr2 = tavrel3VdbeAddOp0(v, OP_Goto);
    tavrel3VdbeJumpHere(v, addr1);
    tavrel3VdbeAddOp1(v, OP_Last, sorter->cursor);
    tavrel3VdbeAddOp1(v, OP_Delete, sorter->cursor);
    tavrel3VdbeJumpHere(v, addr2);
  }
}

// ---- Destinations ---------------------------------------------------------------------------

// Delivers the row in [first, first + count) to dest (no sorting).
static void deliverRow(Parse* parse, Select* s, SelectDest* dest, int first, int count) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  switch (dest->kind) {
    case SRT_Union: {
      int r = tavrel3GetTempReg(parse);
      tavrel3VdbeAddOp3(v, OP_MakeRecord, first, count, r);
      tavrel3VdbeAddOp2(v, OP_IdxInsert, dest->parameter, r);
      tavrel3ReleaseTempReg(parse, r);
      break;
    }
    case SRT_Except:
      tavrel3VdbeAddOp3(v, OP_IdxDelete, dest->parameter, first, count);
      break;
    case SRT_Exists:
      tavrel3VdbeAddOp2(v, OP_Integer, 1, dest->parameter);
      break;
    case SRT_Discard:
      break;
    case SRT_Output:
      tavrel3VdbeAddOp2(v, OP_ResultRow, first, count);
      break;
    case SRT_Coroutine:
      tavrel3VdbeAddOp1(v, OP_Yield, dest->parameter);
      break;
    case SRT_Mem:
      tavrel3ExprCodeMove(parse, first, dest->parameter, 1);
      break;
    case SRT_Set: {
      int r = tavrel3GetTempReg(parse);
      int addr = tavrel3VdbeAddOp3(v, OP_MakeRecord, first, 1, r);
      if (dest->affinity != 0) tavrel3VdbeChangeP4(v, addr, &dest->affinity, 1);
      tavrel3VdbeAddOp2(v, OP_IdxInsert, dest->parameter, r);
      tavrel3ReleaseTempReg(parse, r);
      break;
    }
    case SRT_Table:
    case SRT_EphemTab:
      tavrel3CodeAppendRow(parse, dest->parameter, first, count);
      break;
    default:
      break;
  }
  (void)s;
}

// The inner loop: computes the result row (from srcCursor's first columnCount columns when
// srcCursor >= 0, else from results), drops duplicates through distinctCursor (>= 0), applies
// the OFFSET and delivers the row to dest or the sorter, then counts the LIMIT.
static void selectInnerLoop(Parse* parse, Select* s, ExprList* results, int srcCursor,
                            int columnCount, Sorter* sorter, ExprList* orderBy,
                            int distinctCursor, SelectDest* dest, int cont, int brk) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  bool sorting = sorter != nullptr && sorter->cursor >= 0;
  if (!sorting && distinctCursor < 0) codeOffset(parse, s, cont);
  int count = srcCursor >= 0 ? columnCount : (results != nullptr ? results->count : 0);
  if (dest->firstReg == 0) {
    dest->firstReg = parse->registerCount + 1;
    dest->regCount = count;
    parse->registerCount += count;
  }
  int first = dest->firstReg;
  if (srcCursor >= 0) {
    for (int i = 0; i < count; i++) tavrel3VdbeAddOp3(v, OP_Column, srcCursor, i, first + i);
  } else if (dest->kind != SRT_Exists) {
    tavrel3ExprCodeExprList(parse, results, first, dest->kind == SRT_Output);
  }
  if (distinctCursor >= 0) {
    int r = tavrel3GetTempReg(parse);
    tavrel3VdbeAddOp3(v, OP_MakeRecord, first, count, r);
    tavrel3VdbeAddOp4(v, OP_Found, distinctCursor, cont, r, nullptr, P4_NOTUSED);
    tavrel3VdbeAddOp2(v, OP_IdxInsert, distinctCursor, r);
    tavrel3ReleaseTempReg(parse, r);
    if (!sorting) codeOffset(parse, s, cont);
  }
  if (dest->kind == SRT_Set && results != nullptr && results->count > 0) {
    dest->affinity = tavrel3CompareAffinity(results->items[0].expr, dest->affinity);
  }
  bool orderMatters = dest->kind > SRT_Discard;
  if (sorting && orderMatters) {
    pushOntoSorter(parse, sorter, orderBy, s, first, count);
  } else {
    deliverRow(parse, s, dest, first, count);
  }
  if (s->limitRegister != 0 && !(sorting && orderMatters)) {
    tavrel3VdbeAddOp2(v, OP_AddImm, s->limitRegister, -1);
    tavrel3VdbeAddOp2(v, OP_IfZero, s->limitRegister, brk);
  }
}

// Reads the sorter in order and delivers each row to dest, applying the OFFSET and LIMIT.
static void generateSortTail(Parse* parse, Select* s, Sorter* sorter, SelectDest* dest) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  int brk = tavrel3VdbeMakeLabel(v);
  int cont = tavrel3VdbeMakeLabel(v);
  tavrel3VdbeAddOp2(v, OP_Sort, sorter->cursor, brk);
  int top = tavrel3VdbeCurrentAddr(v);
  codeOffset(parse, s, cont);
  int count = sorter->columnCount;
  int first = dest->firstReg;
  if (first == 0) {
    first = parse->registerCount + 1;
    parse->registerCount += count;
    dest->firstReg = first;
    dest->regCount = count;
  }
  for (int i = 0; i < count; i++) {
    tavrel3VdbeAddOp3(v, OP_Column, sorter->cursor, sorter->termCount + 1 + i, first + i);
  }
  deliverRow(parse, s, dest, first, count);
  // LIMIT was already applied while the sorter filled: it holds LIMIT + OFFSET rows at most.
  tavrel3VdbeResolveLabel(v, cont);
  tavrel3VdbeAddOp2(v, OP_Next, sorter->cursor, top);
  tavrel3VdbeResolveLabel(v, brk);
  tavrel3VdbeAddOp1(v, OP_Close, sorter->cursor);
}

// ---- Aggregates -----------------------------------------------------------------------------

// Sets every aggregate column and accumulator to NULL and opens the DISTINCT indexes.
static void resetAccumulator(Parse* parse, AggInfo* info) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  for (int i = 0; i < info->columnCount; i++) {
    tavrel3VdbeAddOp2(v, OP_Null, 0, info->columns[i].reg);
  }
  for (int i = 0; i < info->funcCount; i++) {
    AggInfoFunc* f = &info->funcs[i];
    tavrel3VdbeAddOp2(v, OP_Null, 0, f->reg);
    if (f->distinctCursor >= 0) {
      ExprList* args = (f->expr->flags & EP_xIsSelect) ? nullptr : f->expr->x.list;
      if (args == nullptr || args->count != 1) {
        tavrel3ErrorMsg(parse, "DISTINCT aggregates must have exactly one argument");
        f->distinctCursor = -1;
      } else {
        openEphemeral(parse, f->distinctCursor, 1, keyInfoFromExprList(parse, args, 0));
      }
    }
  }
}

static void finalizeAggregates(Parse* parse, AggInfo* info) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  for (int i = 0; i < info->funcCount; i++) {
    AggInfoFunc* f = &info->funcs[i];
    if (f->func == nullptr) continue;
    ExprList* args = (f->expr->flags & EP_xIsSelect) ? nullptr : f->expr->x.list;
    tavrel3VdbeAddOp4(v, OP_AggFinal, f->reg, args != nullptr ? args->count : 0, 0,
                      reinterpret_cast<const char*>(f->func), P4_FUNCDEF);
  }
}

// Folds the current row into every accumulator, then loads every aggregate column.
static void updateAccumulator(Parse* parse, AggInfo* info) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  Connection* c = parse->db;
  info->directMode = 1;
  for (int i = 0; i < info->funcCount; i++) {
    AggInfoFunc* f = &info->funcs[i];
    if (f->func == nullptr) continue;
    ExprList* args = (f->expr->flags & EP_xIsSelect) ? nullptr : f->expr->x.list;
    int n = args != nullptr ? args->count : 0;
    int first = n > 0 ? tavrel3GetTempRange(parse, n) : 0;
    if (n > 0) tavrel3ExprCodeExprList(parse, args, first, 0);
    int skip = 0;
    if (f->distinctCursor >= 0 && n == 1) {
      skip = tavrel3VdbeMakeLabel(v);
      int r = tavrel3GetTempReg(parse);
      tavrel3VdbeAddOp3(v, OP_MakeRecord, first, 1, r);
      tavrel3VdbeAddOp4(v, OP_Found, f->distinctCursor, skip, r, nullptr, P4_NOTUSED);
      tavrel3VdbeAddOp2(v, OP_IdxInsert, f->distinctCursor, r);
      tavrel3ReleaseTempReg(parse, r);
    }
    if (f->func->flags & TAVREL_FUNC_NEEDCOLL) {
      CollSeq* coll = nullptr;
      for (int j = 0; j < n && coll == nullptr; j++) {
        coll = tavrel3ExprCollSeq(parse, args->items[j].expr);
      }
      if (coll == nullptr) coll = c->defaultCollation;
      tavrel3VdbeAddOp4(v, OP_CollSeq, 0, 0, 0, reinterpret_cast<const char*>(coll), P4_COLLSEQ);
    }
    tavrel3VdbeAddOp4(v, OP_AggStep, 0, first, f->reg, reinterpret_cast<const char*>(f->func),
                      P4_FUNCDEF);
    tavrel3VdbeChangeP5(v, static_cast<std::uint8_t>(n));
    if (skip != 0) tavrel3VdbeResolveLabel(v, skip);
    if (n > 0) tavrel3ReleaseTempRange(parse, first, n);
  }
  for (int i = 0; i < info->columnCount; i++) {
    tavrel3ExprCode(parse, info->columns[i].expr, info->columns[i].reg);
  }
  info->directMode = 0;
}

// The table whose entries a count(*) query counts: no WHERE, GROUP BY or HAVING, one result
// that is a plain count(*) call, one FROM item that is a stored table. Null otherwise.
static Table* countShortcutTable(Select* s, AggInfo* info) {
  if (s->where != nullptr || s->groupBy != nullptr || s->having != nullptr) return nullptr;
  if (s->from == nullptr || s->from->count != 1 || s->results == nullptr ||
      s->results->count != 1 || info->funcCount != 1 || info->columnCount != 0) {
    return nullptr;
  }
  SrcListItem* item = &s->from->items[0];
  Table* t = item->table;
  if (item->select != nullptr || t == nullptr || (t->flags & TF_Virtual) || t->rootPage == 0) {
    return nullptr;
  }
  Expr* e = s->results->items[0].expr;
  if (e == nullptr || e->op != TK_AGG_FUNCTION || (e->flags & EP_Distinct)) return nullptr;
  FuncDef* f = info->funcs[0].func;
  if (f == nullptr || (f->flags & TAVREL_FUNC_COUNT) == 0) return nullptr;
  return t;
}

// WHERE_ORDERBY_MIN or WHERE_ORDERBY_MAX when s's only result is min(x) or max(x) of one
// aggregate column x, else 0.
static std::uint8_t minMaxQuery(Select* s, AggInfo* info) {
  if (s->results == nullptr || s->results->count != 1 || info->funcCount != 1) return 0;
  Expr* e = s->results->items[0].expr;
  if (e == nullptr || e->op != TK_AGG_FUNCTION || (e->flags & EP_xIsSelect) != 0) return 0;
  ExprList* args = e->x.list;
  if (args == nullptr || args->count != 1 || args->items[0].expr == nullptr ||
      args->items[0].expr->op != TK_AGG_COLUMN) {
    return 0;
  }
  std::string_view name = e->token.view();
  if (name.size() != 3) return 0;
  if (tavrel3StrNICmp(name.data(), "min", 3) == 0) return WHERE_ORDERBY_MIN;
  if (tavrel3StrNICmp(name.data(), "max", 3) == 0) return WHERE_ORDERBY_MAX;
  return 0;
}

// ---- One simple select with FROM ----------------------------------------------------------

static int materializeSubqueries(Parse* parse, Select* s);

static int selectWithFrom(Parse* parse, Select* s, SelectDest* dest) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  Connection* c = parse->db;
  if (materializeSubqueries(parse, s)) return 1;
  ExprList* results = s->results;
  int count = results != nullptr ? results->count : 0;
  bool orderMatters = dest->kind > SRT_Discard;
  if ((orderMatters && tavrel3ResolveOrderGroupBy(parse, s, s->orderBy, "ORDER")) ||
      tavrel3ResolveOrderGroupBy(parse, s, s->groupBy, "GROUP")) {
    return 1;
  }
  ExprList* orderBy = orderMatters ? s->orderBy : nullptr;
  bool isAgg = (s->flags & SF_Aggregate) != 0;
  // DISTINCT without aggregates is a GROUP BY over every result column.
  if ((s->flags & SF_Distinct) && !isAgg && s->groupBy == nullptr) {
    s->groupBy = tavrel3ExprListDup(c, results, 0);
    if (s->groupBy == nullptr && count > 0) return 1;
    for (int i = 0; s->groupBy != nullptr && i < s->groupBy->count; i++) {
      s->groupBy->items[i].sortOrder = 0;
    }
    s->flags = static_cast<std::uint16_t>((s->flags & ~SF_Distinct) | SF_Aggregate);
    isAgg = true;
  }
  if (!orderMatters) s->flags &= static_cast<std::uint16_t>(~SF_Distinct);
  Sorter sorter;
  sorter.cursor = -1;
  sorter.termCount = 0;
  sorter.columnCount = count;
  sorter.openAddr = -1;
  if (orderBy != nullptr) {
    sorter.cursor = parse->cursorCount++;
    sorter.termCount = orderBy->count;
    sorter.openAddr = openEphemeral(parse, sorter.cursor, orderBy->count + 1 + count,
                                    keyInfoFromExprList(parse, orderBy, 1));
  }
  if (dest->kind == SRT_EphemTab) {
    tavrel3VdbeAddOp2(v, OP_OpenEphemeral, dest->parameter, count);
  }
  int end = tavrel3VdbeMakeLabel(v);
  computeLimitRegisters(parse, s, end);
  int distinctCursor = -1;
  if (s->flags & SF_Distinct) {
    distinctCursor = parse->cursorCount++;
    openEphemeral(parse, distinctCursor, count, keyInfoFromExprList(parse, results, 0));
  }
  if (!isAgg) {
    FromLoop loop;
    // The planner may deliver the rows in ORDER BY order itself; the sorter is then not used
    // and its open becomes a no-op.
    ExprList* wanted = orderBy;
    if (fromLoopBegin(parse, &loop, s->from, s->where, wanted != nullptr ? &wanted : nullptr,
                      0)) {
      return 1;
    }
    if (orderBy != nullptr && wanted == nullptr) {
      tavrel3VdbeChangeToNoop(v, sorter.openAddr, 1);
      sorter.cursor = -1;
      orderBy = nullptr;
    }
    selectInnerLoop(parse, s, results, -1, 0, &sorter, orderBy, distinctCursor, dest, loop.cont,
                    loop.brk);
    fromLoopEnd(&loop);
  } else {
    AggInfo info;
    std::memset(&info, 0, sizeof(info));
    ExprList* groupBy = s->groupBy;
    info.groupBy = groupBy;
    info.sortingColumnCount = groupBy != nullptr ? groupBy->count : 0;
    ResolveScope scope;
    std::memset(&scope, 0, sizeof(scope));
    scope.parse = parse;
    scope.from = s->from;
    scope.aggInfo = &info;
    tavrel3ExprAnalyzeAggList(&scope, &info, results);
    tavrel3ExprAnalyzeAggList(&scope, &info, orderBy);
    tavrel3ExprAnalyzeAggregates(&scope, &info, s->having);
    // The columns the aggregate calls read: in a GROUP BY they travel through the sorter.
    for (int i = 0; i < info.funcCount; i++) {
      Expr* call = info.funcs[i].expr;
      if (!(call->flags & EP_xIsSelect)) tavrel3ExprAnalyzeAggList(&scope, &info, call->x.list);
    }
    for (int i = 0; i < info.funcCount; i++) {
      AggInfoFunc* f = &info.funcs[i];
      if (f->distinctCursor >= 0 || (f->expr->flags & EP_Distinct)) {
        f->distinctCursor = parse->cursorCount++;
      } else {
        f->distinctCursor = -1;
      }
    }
    if (parseAllocFailed(c) || parse->errorCount > 0) {
      tavrel3AggInfoClear(c, &info);
      return 1;
    }
    if (groupBy != nullptr) {
      // Rows go into a sorting index keyed on the GROUP BY terms; the group loop reads it
      // back in order and closes a group whenever the key changes.
      info.sortingCursor = parse->cursorCount++;
      int sortCols = info.sortingColumnCount + 1;
      int sortOpen = openEphemeral(parse, info.sortingCursor, sortCols,
                                   keyInfoFromExprList(parse, groupBy, 1));
      int n = groupBy->count;
      int useFlag = ++parse->registerCount;
      int abortFlag = ++parse->registerCount;
      int outputRowReg = ++parse->registerCount;
      int resetReg = ++parse->registerCount;
      int keyA = parse->registerCount + 1;
      parse->registerCount += n;
      int keyB = parse->registerCount + 1;
      parse->registerCount += n;
      int outputLabel = tavrel3VdbeMakeLabel(v);
      int resetLabel = tavrel3VdbeMakeLabel(v);
      int groupEnd = tavrel3VdbeMakeLabel(v);
      tavrel3VdbeAddOp2(v, OP_Integer, 0, abortFlag);
      tavrel3VdbeAddOp2(v, OP_Integer, 0, useFlag);
      for (int j = 0; j < n; j++) tavrel3VdbeAddOp2(v, OP_Null, 0, keyA + j);
      tavrel3VdbeAddOp2(v, OP_Gosub, resetReg, resetLabel);

      // The planner may deliver the rows in GROUP BY order: the groups are then closed as
      // the rows arrive, inside the loop, and the sorting index is never used.
      FromLoop loop;
      ExprList* wantedGroup = groupBy;
      if (fromLoopBegin(parse, &loop, s->from, s->where, &wantedGroup, 0)) {
        tavrel3AggInfoClear(c, &info);
        return 1;
      }
      bool sorted = wantedGroup == nullptr;
      int top = 0;
      if (sorted) {
        tavrel3VdbeChangeToNoop(v, sortOpen, 1);
        info.sortingCursor = -1;
        info.directMode = 1;
        tavrel3ExprCodeExprList(parse, groupBy, keyB, 0);
        info.directMode = 0;
      } else {
        // Fill the sorting index.
        int total = info.sortingColumnCount + 1;
        int base = tavrel3GetTempRange(parse, total);
        info.directMode = 1;
        tavrel3ExprCodeExprList(parse, groupBy, base, 0);
        tavrel3VdbeAddOp2(v, OP_Sequence, info.sortingCursor, base + n);
        for (int i = 0; i < info.columnCount; i++) {
          AggInfoColumn* col = &info.columns[i];
          if (col->sorterColumn < n) continue;
          int to = base + col->sorterColumn + 1;
          int r = tavrel3ExprCodeGetColumn(parse, col->table, col->column, col->cursor, to, 0);
          if (r != to) tavrel3VdbeAddOp2(v, OP_Copy, r, to);  // already read there
        }
        info.directMode = 0;
        int record = tavrel3GetTempReg(parse);
        tavrel3VdbeAddOp3(v, OP_MakeRecord, base, total, record);
        tavrel3VdbeAddOp2(v, OP_IdxInsert, info.sortingCursor, record);
        tavrel3ReleaseTempReg(parse, record);
        tavrel3ReleaseTempRange(parse, base, total);
        fromLoopEnd(&loop);

        // The group loop.
        tavrel3VdbeAddOp2(v, OP_Sort, info.sortingCursor, groupEnd);
        info.useSorter = 1;
        // Sorter columns: the GROUP BY terms, the sequence, then the other columns; an
        // aggregate column's sorterColumn counts the sequence from n on.
        for (int i = 0; i < info.columnCount; i++) {
          if (info.columns[i].sorterColumn >= n) info.columns[i].sorterColumn++;
        }
        top = tavrel3VdbeCurrentAddr(v);
        for (int j = 0; j < n; j++) {
          tavrel3VdbeAddOp3(v, OP_Column, info.sortingCursor, j, keyB + j);
        }
      }
      KeyInfo* key = keyInfoFromExprList(parse, groupBy, 0);
      int cmp = tavrel3VdbeAddOp3(v, OP_Compare, keyA, keyB, n);
      if (key != nullptr) {
        tavrel3VdbeChangeP4(v, cmp, reinterpret_cast<const char*>(key), P4_KEYINFO);
        tavrel3DbFree(c, key);
      }
      int jump = tavrel3VdbeAddOp3(v, OP_Jump, 0, 0, 0);
      int differs = tavrel3VdbeCurrentAddr(v);
      tavrel3ExprCodeMove(parse, keyB, keyA, n);
      tavrel3VdbeAddOp2(v, OP_Gosub, outputRowReg, outputLabel);
      tavrel3VdbeAddOp2(v, OP_IfPos, abortFlag, end);
      tavrel3VdbeAddOp2(v, OP_Gosub, resetReg, resetLabel);
      int same = tavrel3VdbeCurrentAddr(v);
      // Through the building calls, so the program knows these addresses are jump targets.
      tavrel3VdbeChangeP1(v, jump, differs);
      tavrel3VdbeChangeP2(v, jump, same);
      tavrel3VdbeChangeP3(v, jump, differs);
      updateAccumulator(parse, &info);
      tavrel3VdbeAddOp2(v, OP_Integer, 1, useFlag);
      if (sorted) {
        fromLoopEnd(&loop);
      } else {
        tavrel3VdbeAddOp2(v, OP_Next, info.sortingCursor, top);
      }
      tavrel3VdbeResolveLabel(v, groupEnd);
      tavrel3VdbeAddOp2(v, OP_Gosub, outputRowReg, outputLabel);
      tavrel3VdbeAddOp2(v, OP_Goto, 0, end);

      // Output-row subroutine: nothing when no row reached the group.
      int abortLabel = tavrel3VdbeMakeLabel(v);
      int returnLabel = tavrel3VdbeMakeLabel(v);
      tavrel3VdbeResolveLabel(v, outputLabel);
      int used = tavrel3VdbeAddOp1(v, OP_IfPos, useFlag);
      tavrel3VdbeAddOp1(v, OP_Return, outputRowReg);
      tavrel3VdbeJumpHere(v, used);
      finalizeAggregates(parse, &info);
      if (s->having != nullptr) tavrel3ExprIfFalse(parse, s->having, returnLabel, TAVREL_JUMPIFNULL);
      selectInnerLoop(parse, s, results, -1, 0, &sorter, orderBy, distinctCursor, dest,
                      returnLabel, abortLabel);
      tavrel3VdbeAddOp2(v, OP_Goto, 0, returnLabel);
      tavrel3VdbeResolveLabel(v, abortLabel);
      tavrel3VdbeAddOp2(v, OP_Integer, 1, abortFlag);
      tavrel3VdbeResolveLabel(v, returnLabel);
      tavrel3VdbeAddOp1(v, OP_Return, outputRowReg);

      // Reset subroutine.
      tavrel3VdbeResolveLabel(v, resetLabel);
      resetAccumulator(parse, &info);
      tavrel3VdbeAddOp1(v, OP_Return, resetReg);
    } else if (Table* t = countShortcutTable(s, &info); t != nullptr) {
      // count(*) over a whole table: the number of entries of its B-tree, or of its
      // narrowest index when one has fewer columns than the table.
      int database = tavrel3SchemaToIndex(c, t->schema);
      tavrel3CodeVerifySchema(parse, database);
      tavrel3TableLock(parse, database, t->rootPage, 0, t->name);
      Index* best = nullptr;
      for (Index* x = t->indexes; x != nullptr; x = x->next) {
        if (x->columnCount < t->columnCount &&
            (best == nullptr || x->columnCount < best->columnCount)) {
          best = x;
        }
      }
      int cursor = s->from->items[0].cursor;
      int root = best != nullptr ? best->rootPage : t->rootPage;
      int open = tavrel3VdbeAddOp3(v, OP_OpenRead, cursor, root, database);
      if (best != nullptr) {
        KeyInfo* key = tavrel3IndexKeyinfo(parse, best);
        if (key != nullptr) {
          tavrel3VdbeChangeP4(v, open, reinterpret_cast<const char*>(key), P4_KEYINFO);
          tavrel3DbFree(c, key);
        }
      } else {
        tavrel3VdbeChangeP4(v, open,
                            reinterpret_cast<const char*>(static_cast<std::intptr_t>(1)),
                            P4_INT32);
      }
      tavrel3VdbeAddOp2(v, OP_Count, cursor, info.funcs[0].reg);
      tavrel3VdbeAddOp1(v, OP_Close, cursor);
      int skip = tavrel3VdbeMakeLabel(v);
      Sorter none;
      none.cursor = -1;
      none.termCount = 0;
      none.columnCount = count;
      none.openAddr = -1;
      if (sorter.openAddr >= 0) {
        tavrel3VdbeChangeToNoop(v, sorter.openAddr, 1);
        sorter.cursor = -1;
      }
      selectInnerLoop(parse, s, results, -1, 0, &none, nullptr, -1, dest, skip, skip);
      tavrel3VdbeResolveLabel(v, skip);
    } else {
      resetAccumulator(parse, &info);
      // min(x) / max(x) alone: offered the order of x, the loop can stop at the first row
      // whose x is not NULL.
      std::uint8_t minMax = minMaxQuery(s, &info);
      ExprList* minMaxOrder = nullptr;
      if (minMax != 0) {
        ExprList* args = info.funcs[0].expr->x.list;
        minMaxOrder = tavrel3ExprListDup(c, args, 0);
        // Out of memory, the copy may lack its expression.
        if (minMaxOrder == nullptr || minMaxOrder->items[0].expr == nullptr) {
          tavrel3ExprListDelete(c, minMaxOrder);
          tavrel3AggInfoClear(c, &info);
          return 1;
        }
        minMaxOrder->items[0].sortOrder = minMax == WHERE_ORDERBY_MAX ? 1 : 0;
        // The planner orders by plain column references.
        Expr* x = minMaxOrder->items[0].expr;
        x->op = TK_COLUMN;
        x->aggInfo = nullptr;
        x->aggIndex = -1;
      }
      ExprList* wanted = minMaxOrder;
      FromLoop loop;
      if (fromLoopBegin(parse, &loop, s->from, s->where, wanted != nullptr ? &wanted : nullptr,
                        minMax)) {
        tavrel3ExprListDelete(c, minMaxOrder);
        tavrel3AggInfoClear(c, &info);
        return 1;
      }
      updateAccumulator(parse, &info);
      if (minMaxOrder != nullptr && wanted == nullptr) {
        // Rows come in the order of x: the first x that is not NULL is the answer (NULLs sort
        // first ascending; the planner may already skip them).
        int r = tavrel3GetTempReg(parse);
        info.directMode = 1;
        tavrel3ExprCode(parse, minMaxOrder->items[0].expr, r);
        info.directMode = 0;
        tavrel3VdbeAddOp2(v, OP_NotNull, r, loop.brk);
        tavrel3ReleaseTempReg(parse, r);
      }
      fromLoopEnd(&loop);
      tavrel3ExprListDelete(c, minMaxOrder);
      finalizeAggregates(parse, &info);
      // One row, never sorted.
      Sorter none;
      none.cursor = -1;
      none.termCount = 0;
      none.columnCount = count;
      none.openAddr = -1;
      if (sorter.openAddr >= 0) {
        tavrel3VdbeChangeToNoop(v, sorter.openAddr, 1);
        sorter.cursor = -1;
      }
      int skip = tavrel3VdbeMakeLabel(v);
      if (s->having != nullptr) tavrel3ExprIfFalse(parse, s->having, skip, TAVREL_JUMPIFNULL);
      selectInnerLoop(parse, s, results, -1, 0, &none, nullptr, -1, dest, skip, skip);
      tavrel3VdbeResolveLabel(v, skip);
    }
    // The tree's aggregate nodes point at info, which ends here.
    for (int i = 0; i < info.funcCount; i++) info.funcs[i].expr->aggInfo = nullptr;
    for (int i = 0; i < info.columnCount; i++) info.columns[i].expr->aggInfo = nullptr;
    tavrel3AggInfoClear(c, &info);
  }
  if (sorter.cursor >= 0) {
    // The sort runs after every row (or group) is in; LIMIT already bounded the sorter.
    int sortEnd = tavrel3VdbeMakeLabel(v);
    tavrel3VdbeAddOp2(v, OP_Goto, 0, sortEnd);
    tavrel3VdbeResolveLabel(v, end);
    end = tavrel3VdbeMakeLabel(v);
    tavrel3VdbeResolveLabel(v, sortEnd);
    generateSortTail(parse, s, &sorter, dest);
  }
  tavrel3VdbeResolveLabel(v, end);
  return parse->errorCount > 0 ? 1 : 0;
}

// ---- Flattening ---------------------------------------------------------------------------

static void substExpr(Connection* c, Expr* e, int cursor, ExprList* results);
static void substSelect(Connection* c, Select* s, int cursor, ExprList* results);

static void substExprList(Connection* c, ExprList* list, int cursor, ExprList* results) {
  for (int i = 0; list != nullptr && i < list->count; i++) {
    substExpr(c, list->items[i].expr, cursor, results);
  }
}

// Replaces, in place, every reference to column k of cursor inside e by a copy of result
// expression k. An explicit collation and the ON-clause marks of the reference stay with it.
static void substExpr(Connection* c, Expr* e, int cursor, ExprList* results) {
  if (e == nullptr) return;
  if (e->op == TK_COLUMN && e->table == cursor && e->column >= 0 &&
      e->column < results->count) {
    Expr* copy = tavrel3ExprDup(c, results->items[e->column].expr, 0);
    if (copy == nullptr) {
      // The allocation failure is on the connection; the statement is discarded.
      e->op = TK_NULL;
      return;
    }
    if ((e->flags & EP_ExpCollate) && e->collation != nullptr) {
      copy->collation = e->collation;
      copy->flags |= EP_ExpCollate;
    }
    if (e->flags & EP_FromJoin) setJoinExpr(copy, e->rightJoinTable);
    // The text written stays: an expression over the column is still named by it.
    if (copy->span.owned) tavrel3DbFree(c, const_cast<unsigned char*>(copy->span.text));
    copy->span = e->span;
    e->span.owned = 0;  // now copy's
    // A copy keeps its token's text in its own allocation, which goes below: the node gets a
    // text of its own (a function's name is looked up from it).
    char* text = nullptr;
    if (copy->token.text != nullptr && !copy->token.owned) {
      text = tavrel3DbStrNDup(c, reinterpret_cast<const char*>(copy->token.text),
                              static_cast<int>(copy->token.length));
      if (text == nullptr) {
        if (copy->span.owned) tavrel3DbFree(c, const_cast<unsigned char*>(copy->span.text));
        copy->span.owned = 0;
        tavrel3ExprDelete(c, copy);
        e->op = TK_NULL;
        return;
      }
    }
    tavrel3ExprClear(c, e);
    std::memcpy(e, copy, sizeof(Expr));
    tavrel3DbFree(c, copy);
    if (text != nullptr) {
      e->token.text = reinterpret_cast<const unsigned char*>(text);
      e->token.owned = 1;
    }
    return;
  }
  substExpr(c, e->left, cursor, results);
  substExpr(c, e->right, cursor, results);
  if (e->flags & EP_xIsSelect) {
    substSelect(c, e->x.select, cursor, results);
  } else {
    substExprList(c, e->x.list, cursor, results);
  }
}

static void substSelect(Connection* c, Select* s, int cursor, ExprList* results) {
  for (Select* m = s; m != nullptr; m = m->prior) {
    substExprList(c, m->results, cursor, results);
    substExprList(c, m->groupBy, cursor, results);
    substExprList(c, m->orderBy, cursor, results);
    substExpr(c, m->having, cursor, results);
    substExpr(c, m->where, cursor, results);
    for (int i = 0; m->from != nullptr && i < m->from->count; i++) {
      substSelect(c, m->from->items[i].select, cursor, results);
      substExpr(c, m->from->items[i].on, cursor, results);
    }
  }
}

namespace {
// What a walk over a select's expressions found about one cursor.
struct CursorUse {
  int cursor;
  bool rowid;      // the cursor's rowid is read
  bool inSelect;   // a sub-query reads the cursor
  bool anySelect;  // some sub-query appears
};
}  // namespace

static void cursorUseSelect(Select* s, CursorUse* use, bool nested);

static void cursorUseExpr(Expr* e, CursorUse* use, bool nested) {
  if (e == nullptr) return;
  if ((e->op == TK_COLUMN || e->op == TK_AGG_COLUMN) && e->table == use->cursor) {
    if (e->column < 0) use->rowid = true;
    if (nested) use->inSelect = true;
  }
  cursorUseExpr(e->left, use, nested);
  cursorUseExpr(e->right, use, nested);
  if (e->flags & EP_xIsSelect) {
    use->anySelect = true;
    cursorUseSelect(e->x.select, use, true);
  } else if (e->x.list != nullptr) {
    for (int i = 0; i < e->x.list->count; i++) cursorUseExpr(e->x.list->items[i].expr, use, nested);
  }
}

static void cursorUseList(ExprList* list, CursorUse* use, bool nested) {
  for (int i = 0; list != nullptr && i < list->count; i++) {
    cursorUseExpr(list->items[i].expr, use, nested);
  }
}

static void cursorUseSelect(Select* s, CursorUse* use, bool nested) {
  for (Select* m = s; m != nullptr; m = m->prior) {
    cursorUseList(m->results, use, nested);
    cursorUseList(m->groupBy, use, nested);
    cursorUseList(m->orderBy, use, nested);
    cursorUseExpr(m->having, use, nested);
    cursorUseExpr(m->where, use, nested);
    for (int i = 0; m->from != nullptr && i < m->from->count; i++) {
      // The parent's own FROM sub-queries cannot see the cursor; nested ones can.
      if (nested && m->from->items[i].select != nullptr) {
        cursorUseSelect(m->from->items[i].select, use, true);
      }
      cursorUseExpr(m->from->items[i].on, use, nested);
    }
  }
}

// Whether s belongs to a compound select (its members are generated one at a time with the
// links cleared, but rightmost stays set).
static bool inCompound(const Select* s) {
  return s->prior != nullptr || s->next != nullptr || s->rightmost != nullptr;
}

// Replaces ORDER BY or GROUP BY terms of s that name a result column (by number or alias) with
// plain copies of that column's expression, so that the list means the same in another select.
static int bindResultTerms(Parse* parse, Select* s, ExprList* list) {
  Connection* c = parse->db;
  int columns = s->results != nullptr ? s->results->count : 0;
  for (int i = 0; list != nullptr && i < list->count; i++) {
    int k = list->items[i].orderByColumn;
    if (k == 0) continue;
    if (k > columns) return 1;  // reported by the resolver of the select itself
    Expr* node = list->items[i].expr;
    Expr* copy = tavrel3ExprDup(c, s->results->items[k - 1].expr, 0);
    if (copy == nullptr) return 1;
    if ((node->flags & EP_ExpCollate) && node->collation != nullptr) {
      copy->collation = node->collation;
      copy->flags |= EP_ExpCollate;
    }
    tavrel3ExprDelete(c, node);
    list->items[i].expr = copy;
    list->items[i].orderByColumn = 0;
  }
  return 0;
}

// Whether the sub-query of FROM item i of p may be merged into p: the tests are made in a
// fixed order and the first failing one forbids it.
static bool flatteningAllowed(Select* p, int i) {
  SrcListItem* item = &p->from->items[i];
  Select* sub = item->select;
  if (sub == nullptr) return false;
  if (sub->prior != nullptr) return false;  // compounds keep their temporary table
  bool pAgg = (p->flags & SF_Aggregate) != 0 || p->groupBy != nullptr;
  bool sAgg = (sub->flags & SF_Aggregate) != 0 || sub->groupBy != nullptr;
  int pCount = p->from->count;
  if (pAgg && sAgg) return false;                                              // 1
  if (sAgg && pCount > 1) return false;                                        // 2
  if (sub->limit != nullptr && p->limit != nullptr) return false;              // 3
  if (sub->offset != nullptr) return false;                                    // 4
  if (inCompound(p) && sub->limit != nullptr && sub->orderBy != nullptr) return false;  // 5
  if (!hasFrom(sub)) return false;                                             // 6
  if (((sub->flags & SF_Distinct) || sub->limit != nullptr) && (pCount > 1 || pAgg)) {
    return false;                                                              // 7
  }
  if ((p->flags & SF_Distinct) && sAgg) return false;                          // 8
  if (p->orderBy != nullptr && sub->orderBy != nullptr) return false;          // 9
  if (pAgg && sub->orderBy != nullptr) return false;                           // 10
  if (sub->limit != nullptr && p->where != nullptr) return false;              // 11
  if (item->joinType & JT_OUTER) return false;                                 // 12
  // The sub-query's LIMIT picks its rows before the parent sorts them: merged, the parent's
  // ORDER BY would sort every row first and keep the wrong ones.
  if (sub->limit != nullptr && p->orderBy != nullptr) return false;
  // A reference to the temporary table's own rowid has no counterpart in the merged select,
  // and aggregates of the sub-query are only found where the parent's own are looked for.
  CursorUse use{item->cursor, false, false, false};
  cursorUseSelect(p, &use, false);
  if (use.rowid) return false;
  if (sAgg && (use.inSelect || use.anySelect)) return false;
  // The parent's DISTINCT would act before the sub-query's LIMIT instead of after it.
  if (sub->limit != nullptr && (p->flags & SF_Distinct)) return false;
  // DISTINCT of the sub-query would apply to the parent's result columns instead.
  if ((sub->flags & SF_Distinct) && !(p->flags & SF_Distinct)) {
    if (p->results == nullptr || sub->results == nullptr) return false;
    // Only when the parent's results are exactly the sub-query's columns in some order,
    // each once, is DISTINCT over them the same set of rows.
    int n = sub->results->count;
    if (p->results->count != n) return false;
    std::uint64_t seen = 0;
    for (int k = 0; k < n; k++) {
      Expr* e = p->results->items[k].expr;
      if (e == nullptr || e->op != TK_COLUMN || e->table != item->cursor || e->column < 0 ||
          e->column >= 64 || e->column >= n || (seen & (std::uint64_t{1} << e->column))) {
        return false;
      }
      seen |= std::uint64_t{1} << e->column;
    }
  }
  return true;
}

// Merges the sub-query of FROM item i into p (flatteningAllowed said yes). Returns 1 after an
// error (reported, or an allocation failure on the connection).
static int flattenSubquery(Parse* parse, Select* p, int i) {
  Connection* c = parse->db;
  SrcListItem* item = &p->from->items[i];
  Select* sub = item->select;
  AuthContext context;
  tavrel3AuthContextPush(parse, &context, item->name != nullptr ? item->name : item->alias);
  int denied = tavrel3AuthCheck(parse, TAVREL_SELECT, nullptr, nullptr, nullptr);
  tavrel3AuthContextPop(&context);
  if (denied != TAVREL_OK) return 1;
  bool sAgg = (sub->flags & SF_Aggregate) != 0 || sub->groupBy != nullptr;
  int cursor = item->cursor;
  // Terms of the sub-query that name its result columns are bound before they move.
  if (bindResultTerms(parse, sub, sub->orderBy) || bindResultTerms(parse, sub, sub->groupBy)) {
    return 1;
  }
  // A result column that is a plain reference to the sub-query's column keeps the name it
  // had: the sub-query's column name, or the text written. Other columns keep their text.
  bool fullNames = (c->flags & TAVREL_FullColNames) != 0;
  bool shortNames = (c->flags & TAVREL_ShortColNames) != 0;
  for (int k = 0; p->results != nullptr && k < p->results->count; k++) {
    ExprListItem* r = &p->results->items[k];
    Expr* e = r->expr;
    if (r->name != nullptr || e == nullptr || e->op != TK_COLUMN || e->table != cursor) continue;
    r->name = columnRefName(parse, e, p->from, fullNames, shortNames);
    if (r->name == nullptr) r->name = tavrel3MPrintf(c, "%T", &e->span);
    if (r->name == nullptr) return 1;
  }

  // The sub-query's FROM items take the place of item i; the first keeps item i's join type.
  SrcList* subFrom = sub->from;
  int n = subFrom->count;
  if (n > 1) {
    int before = p->from->count;
    p->from = tavrel3SrcListEnlarge(c, p->from, n - 1, i + 1);
    if (p->from->count == before) return 1;
    item = &p->from->items[i];
  }
  std::uint8_t joinType = item->joinType;
  tavrel3DbFree(c, item->database);
  tavrel3DbFree(c, item->name);
  tavrel3DbFree(c, item->alias);
  tavrel3DbFree(c, item->indexName);
  tavrel3ExprDelete(c, item->on);
  tavrel3IdListDelete(c, item->usingList);
  Table* t = item->table;
  if (t != nullptr && (t->flags & TF_Ephemeral)) {
    // Expressions of the statement may still point at the sub-query's table.
    t->nextZombie = parse->zombieTables;
    parse->zombieTables = t;
  } else {
    // A view: the schema keeps it alive for the rest of the compilation.
    tavrel3DeleteTable(t);
  }
  for (int k = 0; k < n; k++) {
    p->from->items[i + k] = subFrom->items[k];
    std::memset(&subFrom->items[k], 0, sizeof(SrcListItem));
  }
  subFrom->count = 0;
  p->from->items[i].joinType = joinType;

  // References to the sub-query's columns become its result expressions.
  ExprList* subResults = sub->results;
  substExprList(c, p->results, cursor, subResults);
  substExprList(c, p->groupBy, cursor, subResults);
  substExprList(c, p->orderBy, cursor, subResults);
  substExpr(c, p->having, cursor, subResults);
  substExpr(c, p->where, cursor, subResults);
  for (int k = 0; k < p->from->count; k++) {
    substSelect(c, p->from->items[k].select, cursor, subResults);
  }
  if (sub->orderBy != nullptr) {
    p->orderBy = sub->orderBy;
    sub->orderBy = nullptr;
  }
  if (sAgg) {
    // The parent's WHERE filters groups: it becomes HAVING, beside the sub-query's own.
    p->having = tavrel3ExprAnd(c, p->where, sub->having);
    p->where = sub->where;
    p->groupBy = sub->groupBy;
    sub->having = nullptr;
    sub->where = nullptr;
    sub->groupBy = nullptr;
    p->flags |= SF_Aggregate;
  } else {
    p->where = tavrel3ExprAnd(c, sub->where, p->where);
    sub->where = nullptr;
  }
  if (sub->flags & SF_Distinct) p->flags |= SF_Distinct;
  if (sub->limit != nullptr) {
    p->limit = sub->limit;
    sub->limit = nullptr;
  }
  tavrel3SelectDelete(c, sub);
  return parseAllocFailed(c) ? 1 : 0;
}

// ---- Compound sub-queries in FROM ---------------------------------------------------------

// Whether the compound sub-query that is p's only FROM item may be split into one copy of p per
// member, chained by UNION ALL: p is a plain select outside any compound (no aggregate,
// DISTINCT, GROUP BY or HAVING) whose ORDER BY terms each name a result column; the compound
// is UNION ALL throughout, has no ORDER BY, LIMIT or OFFSET of its own (they would act on the
// whole compound), and each member is a plain select over exactly one FROM item whose columns
// have the affinities and collations of the leftmost member's (the temporary table's columns
// take those, so merged members must compare the same way). The parent must not read the
// temporary table's rowid.
static bool compoundFlatteningAllowed(Parse* parse, Select* p) {
  if (inCompound(p) || p->from == nullptr || p->from->count != 1) return false;
  SrcListItem* item = &p->from->items[0];
  Select* sub = item->select;
  if (sub == nullptr || sub->prior == nullptr || item->populated) return false;
  if ((p->flags & (SF_Aggregate | SF_Distinct)) || p->groupBy != nullptr ||
      p->having != nullptr) {
    return false;
  }
  if (sub->orderBy != nullptr || sub->limit != nullptr || sub->offset != nullptr) return false;
  Select* leftmost = sub;
  int members = 0;
  while (leftmost->prior != nullptr) {
    leftmost = leftmost->prior;
    members++;
  }
  if (members + 1 >= kMaxCompoundMembers) return false;
  int n = leftmost->results != nullptr ? leftmost->results->count : 0;
  for (Select* m = sub; m != nullptr; m = m->prior) {
    if (m->prior != nullptr && m->op != TK_ALL) return false;
    if ((m->flags & (SF_Aggregate | SF_Distinct)) || m->groupBy != nullptr ||
        m->having != nullptr || m->orderBy != nullptr || m->limit != nullptr ||
        m->offset != nullptr) {
      return false;
    }
    if (m->from == nullptr || m->from->count != 1) return false;
    if (m->results == nullptr || m->results->count != n) return false;
    for (int k = 0; k < n; k++) {
      Expr* e = m->results->items[k].expr;
      Expr* first = leftmost->results->items[k].expr;
      char a = tavrel3ExprAffinity(e);
      char b = tavrel3ExprAffinity(first);
      if ((a != 0 ? a : TAVREL_AFF_NONE) != (b != 0 ? b : TAVREL_AFF_NONE)) return false;
      if (tavrel3ExprCollSeq(parse, e) != tavrel3ExprCollSeq(parse, first)) return false;
    }
  }
  CursorUse use{item->cursor, false, false, false};
  cursorUseSelect(p, &use, false);
  if (use.rowid) return false;
  int columns = p->results != nullptr ? p->results->count : 0;
  for (int i = 0; p->orderBy != nullptr && i < p->orderBy->count; i++) {
    ExprListItem* term = &p->orderBy->items[i];
    if (term->orderByColumn != 0) {
      if (term->orderByColumn > columns) return false;  // reported by the resolver
      continue;
    }
    bool found = false;
    for (int k = 0; k < columns && !found; k++) {
      found = tavrel3ExprCompare(term->expr, p->results->items[k].expr);
    }
    if (!found) return false;
  }
  return true;
}

// Splits p's compound sub-query (compoundFlatteningAllowed said yes): every member but the
// rightmost gets its own copy of p (without ORDER BY, LIMIT and OFFSET) with that member as
// its only FROM item, the copies are chained to p's left by UNION ALL, and p keeps the
// rightmost member with the ORDER BY, LIMIT and OFFSET, which now act on the whole compound.
// Each member is then merged into its copy as a plain sub-query. Returns 1 after an error.
static int flattenCompoundSubquery(Parse* parse, Select* p) {
  Connection* c = parse->db;
  SrcListItem* item = &p->from->items[0];
  int cursor = item->cursor;
  AuthContext context;
  tavrel3AuthContextPush(parse, &context, item->name != nullptr ? item->name : item->alias);
  int denied = tavrel3AuthCheck(parse, TAVREL_SELECT, nullptr, nullptr, nullptr);
  tavrel3AuthContextPop(&context);
  if (denied != TAVREL_OK) return 1;
  // The ORDER BY becomes the compound's, which names result columns by number.
  int columns = p->results != nullptr ? p->results->count : 0;
  for (int i = 0; p->orderBy != nullptr && i < p->orderBy->count; i++) {
    ExprListItem* term = &p->orderBy->items[i];
    for (int k = 0; k < columns && term->orderByColumn == 0; k++) {
      if (tavrel3ExprCompare(term->expr, p->results->items[k].expr)) {
        term->orderByColumn = static_cast<std::uint16_t>(k + 1);
      }
    }
  }
  // Result columns keep the names they have over the sub-query, in every copy.
  bool fullNames = (c->flags & TAVREL_FullColNames) != 0;
  bool shortNames = (c->flags & TAVREL_ShortColNames) != 0;
  for (int k = 0; k < columns; k++) {
    ExprListItem* r = &p->results->items[k];
    Expr* e = r->expr;
    if (r->name != nullptr || e == nullptr || e->op != TK_COLUMN || e->table != cursor) continue;
    r->name = columnRefName(parse, e, p->from, fullNames, shortNames);
    if (r->name == nullptr) r->name = tavrel3MPrintf(c, "%T", &e->span);
    if (r->name == nullptr) return 1;
  }
  Select* sub = item->select;
  // The copies, from the rightmost member's left neighbour to the leftmost member; each copy
  // goes to the left of the chain built so far.
  SrcList* from = p->from;
  ExprList* orderBy = p->orderBy;
  Expr* limit = p->limit;
  Expr* offset = p->offset;
  p->from = nullptr;
  p->orderBy = nullptr;
  p->limit = p->offset = nullptr;
  Select* right = p;
  Select* member = sub->prior;
  sub->prior = nullptr;
  p->op = TK_ALL;
  int rc = 0;
  while (member != nullptr) {
    Select* next = member->prior;
    member->prior = nullptr;
    member->next = member->rightmost = nullptr;
    member->op = TK_SELECT;
    // p alone is copied, not the chain growing to its left.
    Select* chain = p->prior;
    p->prior = nullptr;
    Select* copy = tavrel3SelectDup(c, p, 0);
    p->prior = chain;
    SrcList* copyFrom = copy != nullptr ? tavrel3SrcListAppend(c, nullptr, nullptr, nullptr)
                                        : nullptr;
    Table* table = copyFrom != nullptr ? subqueryTable(parse, member) : nullptr;
    if (copy == nullptr || copyFrom == nullptr || table == nullptr) {
      tavrel3SelectDelete(c, copy);
      tavrel3SrcListDelete(c, copyFrom);
      tavrel3SelectDelete(c, member);
      for (Select* m = next; m != nullptr;) {
        Select* prior = m->prior;
        m->prior = nullptr;
        tavrel3SelectDelete(c, m);
        m = prior;
      }
      rc = 1;
      break;
    }
    copyFrom->items[0].cursor = cursor;
    copyFrom->items[0].select = member;
    copyFrom->items[0].table = table;
    if (item->alias != nullptr) copyFrom->items[0].alias = tavrel3DbStrDup(c, item->alias);
    copy->from = copyFrom;
    copy->op = next != nullptr ? TK_ALL : TK_SELECT;
    right->prior = copy;
    right = copy;
    member = next;
  }
  p->from = from;
  p->orderBy = orderBy;
  p->limit = limit;
  p->offset = offset;
  if (rc == 0 && p->prior == nullptr) p->op = TK_SELECT;
  return rc != 0 || parseAllocFailed(c) ? 1 : 0;
}

// ---- Sub-queries in FROM ------------------------------------------------------------------

// Merges into s every FROM sub-query that may be merged (starting again after each merge,
// since the merged items may be sub-queries themselves), then runs every remaining one into a
// temporary table on its item's cursor. A correlated sub-query is run again each time the
// program reaches this point.
static int materializeSubqueries(Parse* parse, Select* s) {
  SrcList* from = s->from;
  for (int i = 0; s->from != nullptr && i < s->from->count; i++) {
    if (s->from->items[i].select == nullptr || s->from->items[i].populated) continue;
    if (flatteningAllowed(s, i)) {
      if (flattenSubquery(parse, s, i)) return 1;
      i = -1;
      continue;
    }
  }
  from = s->from;
  for (int i = 0; from != nullptr && i < from->count; i++) {
    SrcListItem* item = &from->items[i];
    if (item->select == nullptr || item->populated) continue;
    item->populated = 1;
    SelectDest dest;
    tavrel3SelectDestInit(&dest, SRT_EphemTab, item->cursor);
    parse->exprHeight += tavrel3SelectExprHeight(s);
    int rc = tavrel3Select(parse, item->select, &dest);
    parse->exprHeight -= tavrel3SelectExprHeight(s);
    if (rc != 0) return 1;
  }
  return 0;
}

// ---- Compound selects -----------------------------------------------------------------------

static const char* selectOpName(int op) {
  switch (op) {
    case TK_ALL: return "UNION ALL";
    case TK_UNION: return "UNION";
    case TK_EXCEPT: return "EXCEPT";
    default: return "INTERSECT";
  }
}

// The collation of result column i of the compound ending at s: the first one found going
// from the leftmost member; null for the default.
static CollSeq* multiSelectCollSeq(Parse* parse, Select* s, int i) {
  CollSeq* coll = s->prior != nullptr ? multiSelectCollSeq(parse, s->prior, i) : nullptr;
  if (coll == nullptr && s->results != nullptr && i < s->results->count) {
    coll = tavrel3ExprCollSeq(parse, s->results->items[i].expr);
  }
  return coll;
}

// A key description over the n result columns of the compound ending at s.
static KeyInfo* compoundKeyInfo(Parse* parse, Select* s, int n) {
  KeyInfo* key = keyInfoFromExprList(parse, nullptr, n);
  if (key == nullptr) return nullptr;
  for (int i = 0; i < n; i++) {
    CollSeq* coll = multiSelectCollSeq(parse, s, i);
    key->aColl[i] = coll != nullptr ? coll : parse->db->defaultCollation;
  }
  return key;
}

static int multiSelect(Parse* parse, Select* s, SelectDest* dest);

// One member, or the compound ending at it, to dest (no ORDER BY, LIMIT or OFFSET left on it).
static int selectPart(Parse* parse, Select* s, SelectDest* dest) {
  if (s->prior != nullptr) return multiSelect(parse, s, dest);
  if (hasFrom(s)) return selectWithFrom(parse, s, dest);
  return selectOneRowCounted(parse, s, dest, 0, 0, 0);
}

// Delivers every row of the index or table on cursor (count columns) through the inner loop
// of s (its ORDER BY, LIMIT and OFFSET) to dest.
static void outputFromCursor(Parse* parse, Select* s, int cursor, int count, ExprList* orderBy,
                             SelectDest* dest) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  Sorter sorter;
  sorter.cursor = -1;
  sorter.termCount = 0;
  sorter.columnCount = count;
  sorter.openAddr = -1;
  if (orderBy != nullptr && dest->kind > SRT_Discard) {
    sorter.cursor = parse->cursorCount++;
    sorter.termCount = orderBy->count;
    sorter.openAddr = openEphemeral(parse, sorter.cursor, orderBy->count + 1 + count,
                                    keyInfoFromExprList(parse, orderBy, 1));
  } else {
    orderBy = nullptr;
  }
  int end = tavrel3VdbeMakeLabel(v);
  computeLimitRegisters(parse, s, end);
  int brk = tavrel3VdbeMakeLabel(v);
  int cont = tavrel3VdbeMakeLabel(v);
  tavrel3VdbeAddOp2(v, OP_Rewind, cursor, brk);
  int top = tavrel3VdbeCurrentAddr(v);
  selectInnerLoop(parse, s, nullptr, cursor, count, &sorter, orderBy, -1, dest, cont, brk);
  tavrel3VdbeResolveLabel(v, cont);
  tavrel3VdbeAddOp2(v, OP_Next, cursor, top);
  tavrel3VdbeResolveLabel(v, brk);
  tavrel3VdbeResolveLabel(v, end);
  if (sorter.cursor >= 0) generateSortTail(parse, s, &sorter, dest);
  tavrel3VdbeAddOp1(v, OP_Close, cursor);
}

// ORDER BY terms of a compound as references to the columns of cursor: each term names a
// result column (resolved before), keeps its sort order and an explicit collation, else the
// column's collation.
static ExprList* compoundOrderBy(Parse* parse, Select* s, int cursor) {
  Connection* c = parse->db;
  ExprList* orderBy = s->orderBy;
  ExprList* out = nullptr;
  for (int i = 0; i < orderBy->count; i++) {
    int k = orderBy->items[i].orderByColumn;
    Expr* term = orderBy->items[i].expr;
    Expr* e = tavrel3Expr(c, TK_COLUMN, nullptr, nullptr, nullptr);
    if (e == nullptr) break;
    e->table = cursor;
    e->column = k - 1;
    e->flags |= EP_Resolved;
    if (term != nullptr && (term->flags & EP_ExpCollate) && term->collation != nullptr) {
      e->collation = term->collation;
    } else {
      e->collation = multiSelectCollSeq(parse, s, k - 1);
    }
    out = tavrel3ExprListAppend(parse, out, e, nullptr);
    if (out == nullptr) return nullptr;
    out->items[out->count - 1].sortOrder = orderBy->items[i].sortOrder;
  }
  return out;
}

// ---- Compounds with ORDER BY: the merge of two sorted co-routines ----------------------------

namespace {
// One side of the merge: its co-routine, end flag, the registers its rows arrive in, and its
// output subroutine.
struct MergeSide {
  int addrReg;     // the co-routine's resume address
  int eofReg;      // 1 once the side has no more rows
  int returnReg;   // return address of the output subroutine
  int subroutine;  // label of the output subroutine
  SelectDest dest; // kind co-routine; firstReg holds the current row
};
}  // namespace

// Delivers the row in [in, in + count) to dest, as the last step of a merge.
static void mergeDeliver(Parse* parse, Select* p, int in, int count, SelectDest* dest) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  switch (dest->kind) {
    case SRT_Output:
      tavrel3VdbeAddOp2(v, OP_ResultRow, in, count);
      break;
    case SRT_Mem:
      tavrel3ExprCodeMove(parse, in, dest->parameter, 1);
      break;
    case SRT_Set: {
      if (p->results != nullptr && p->results->count > 0) {
        dest->affinity = tavrel3CompareAffinity(p->results->items[0].expr, dest->affinity);
      }
      int r = tavrel3GetTempReg(parse);
      int addr = tavrel3VdbeAddOp3(v, OP_MakeRecord, in, 1, r);
      if (dest->affinity != 0) tavrel3VdbeChangeP4(v, addr, &dest->affinity, 1);
      tavrel3VdbeAddOp2(v, OP_IdxInsert, dest->parameter, r);
      tavrel3ReleaseTempReg(parse, r);
      break;
    }
    case SRT_Coroutine:
      if (dest->firstReg == 0) {
        dest->firstReg = parse->registerCount + 1;
        dest->regCount = count;
        parse->registerCount += count;
      }
      for (int i = 0; i < count; i++) tavrel3VdbeAddOp2(v, OP_Copy, in + i, dest->firstReg + i);
      tavrel3VdbeAddOp1(v, OP_Yield, dest->parameter);
      break;
    case SRT_Table:
    case SRT_EphemTab:
      tavrel3CodeAppendRow(parse, dest->parameter, in, count);
      break;
    default:
      // Union, except, exists and discard destinations never ask for an order.
      break;
  }
}

// The output subroutine of one side: drops a row equal to the previous output (when prevReg
// is given: a have-previous flag, then the previous row), applies the compound's OFFSET,
// delivers the row to dest, counts the LIMIT (at zero: jump to end) and returns.
static void mergeOutputSubroutine(Parse* parse, Select* p, MergeSide* side, SelectDest* dest,
                                  int count, int prevReg, KeyInfo* dedupKey, int end) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  int in = side->dest.firstReg;
  int skip = tavrel3VdbeMakeLabel(v);
  tavrel3VdbeResolveLabel(v, side->subroutine);
  int jump = -1;
  if (prevReg != 0) {
    int first = tavrel3VdbeAddOp1(v, OP_IfNot, prevReg);
    int cmp = tavrel3VdbeAddOp3(v, OP_Compare, in, prevReg + 1, count);
    if (dedupKey != nullptr) {
      tavrel3VdbeChangeP4(v, cmp, reinterpret_cast<const char*>(dedupKey), P4_KEYINFO);
    }
    jump = tavrel3VdbeAddOp3(v, OP_Jump, 0, 0, 0);  // equal: patched to the return below
    int differs = tavrel3VdbeCurrentAddr(v);
    if (VdbeOp* op = tavrel3VdbeGetOp(v, jump); op != nullptr) {
      op->p1 = differs;
      op->p3 = differs;
    }
    tavrel3VdbeJumpHere(v, first);
    for (int i = 0; i < count; i++) tavrel3VdbeAddOp2(v, OP_Copy, in + i, prevReg + 1 + i);
    tavrel3VdbeAddOp2(v, OP_Integer, 1, prevReg);
  }
  codeOffset(parse, p, skip);
  mergeDeliver(parse, p, in, count, dest);
  if (p->limitRegister != 0) {
    tavrel3VdbeAddOp2(v, OP_AddImm, p->limitRegister, -1);
    tavrel3VdbeAddOp2(v, OP_IfZero, p->limitRegister, end);
  }
  tavrel3VdbeResolveLabel(v, skip);
  int ret = tavrel3VdbeAddOp1(v, OP_Return, side->returnReg);
  if (jump >= 0) {
    if (VdbeOp* op = tavrel3VdbeGetOp(v, jump); op != nullptr) op->p2 = ret;
  }
}

// An ORDER BY term for one side of a merge: result column `column` (0-based) with the merge's
// collation and sort order, bound to the side's own result expression when it is generated.
static ExprList* appendSideTerm(Parse* parse, ExprList* list, int column, CollSeq* coll,
                                int sortOrder) {
  Connection* c = parse->db;
  Expr* e = tavrel3Expr(c, TK_NULL, nullptr, nullptr, nullptr);
  if (e == nullptr) return list;  // the allocation failure is on the connection
  e->collation = coll;
  e->flags |= EP_ExpCollate | EP_Resolved;
  list = tavrel3ExprListAppend(parse, list, e, nullptr);
  if (list != nullptr) {
    list->items[list->count - 1].orderByColumn = static_cast<std::uint16_t>(column + 1);
    list->items[list->count - 1].sortOrder = static_cast<std::uint8_t>(sortOrder);
  }
  return list;
}

// The compound ending at p (with ORDER BY, dest not unordered) by merging its left part and
// its right member, each generated as a co-routine delivering rows in the merge order.
static int multiSelectOrderBy(Parse* parse, Select* p, SelectDest* dest) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  Connection* c = parse->db;
  Select* prior = p->prior;
  int op = p->op;
  int count = p->results != nullptr ? p->results->count : 0;
  ExprList* orderBy = p->orderBy;
  if (count <= 0 || orderBy == nullptr) return 1;

  // The merge key: the ORDER BY terms (explicit collation, else the column's), then, unless
  // the operator keeps every row, each column not already compared by its own collation, so
  // that rows equal on the key are equal rows and duplicates arrive side by side.
  int maxKey = orderBy->count + count;
  auto* perm = static_cast<int*>(
      tavrel3DbMallocRaw(c, static_cast<std::uint64_t>(maxKey) * sizeof(int)));
  KeyInfo* mergeKey = keyInfoFromExprList(parse, nullptr, maxKey);
  KeyInfo* dedupKey = op != TK_ALL ? compoundKeyInfo(parse, p, count) : nullptr;
  ExprList* sideOrder = nullptr;
  auto cleanup = [&]() {
    tavrel3DbFree(c, perm);
    tavrel3DbFree(c, mergeKey);
    tavrel3DbFree(c, dedupKey);
    tavrel3ExprListDelete(c, sideOrder);
  };
  if (perm == nullptr || mergeKey == nullptr || (op != TK_ALL && dedupKey == nullptr)) {
    cleanup();
    return 1;
  }
  int keyCount = 0;
  for (int i = 0; i < orderBy->count; i++) {
    int k = orderBy->items[i].orderByColumn - 1;
    if (k < 0 || k >= count) {
      cleanup();
      return 1;  // the resolver matched every term to a column
    }
    Expr* term = orderBy->items[i].expr;
    CollSeq* coll = term != nullptr && (term->flags & EP_ExpCollate) && term->collation != nullptr
                        ? term->collation
                        : multiSelectCollSeq(parse, p, k);
    if (coll == nullptr) coll = c->defaultCollation;
    perm[keyCount] = k;
    mergeKey->aColl[keyCount] = coll;
    mergeKey->aSortOrder[keyCount] = orderBy->items[i].sortOrder;
    keyCount++;
  }
  if (op != TK_ALL) {
    for (int k = 0; k < count; k++) {
      CollSeq* coll = multiSelectCollSeq(parse, p, k);
      if (coll == nullptr) coll = c->defaultCollation;
      bool covered = false;
      for (int i = 0; i < keyCount && !covered; i++) {
        covered = perm[i] == k && mergeKey->aColl[i] == coll;
      }
      if (covered) continue;
      perm[keyCount] = k;
      mergeKey->aColl[keyCount] = coll;
      mergeKey->aSortOrder[keyCount] = 0;
      keyCount++;
    }
  }
  mergeKey->nField = static_cast<std::uint16_t>(keyCount);
  for (int i = 0; i < keyCount; i++) {
    sideOrder = appendSideTerm(parse, sideOrder, perm[i], mergeKey->aColl[i],
                               mergeKey->aSortOrder[i]);
  }
  if (sideOrder == nullptr || parseAllocFailed(c)) {
    cleanup();
    return 1;
  }

  int end = tavrel3VdbeMakeLabel(v);
  computeLimitRegisters(parse, p, end);
  int prevReg = 0;
  if (op != TK_ALL) {
    prevReg = parse->registerCount + 1;
    parse->registerCount += count + 1;
    tavrel3VdbeAddOp2(v, OP_Integer, 0, prevReg);
  }
  // With UNION ALL no side can contribute more than LIMIT + OFFSET rows: each side stops
  // there, counting on a copy of the counter.
  int sideLimitReg = 0;
  if (op == TK_ALL && p->limitRegister != 0) {
    sideLimitReg = p->offsetRegister != 0 ? p->offsetRegister + 1 : p->limitRegister;
  }
  MergeSide sides[2];
  for (MergeSide& side : sides) {
    side.addrReg = ++parse->registerCount;
    side.eofReg = ++parse->registerCount;
    side.returnReg = ++parse->registerCount;
    side.subroutine = tavrel3VdbeMakeLabel(v);
    tavrel3SelectDestInit(&side.dest, SRT_Coroutine, side.addrReg);
    // The rows stay in these registers across the yields: they are the side's own.
    side.dest.firstReg = parse->registerCount + 1;
    side.dest.regCount = count;
    parse->registerCount += count;
    tavrel3VdbeAddOp2(v, OP_Integer, 0, side.eofReg);
  }
  int entryA = tavrel3VdbeAddOp2(v, OP_Integer, 0, sides[0].addrReg);
  int entryB = tavrel3VdbeAddOp2(v, OP_Integer, 0, sides[1].addrReg);
  int init = tavrel3VdbeAddOp0(v, OP_Goto);

  // The two co-routines: the left part with a copy of the ORDER BY, the right member alone.
  int rc = 0;
  for (int s = 0; s < 2 && rc == 0; s++) {
    MergeSide* side = &sides[s];
    Select* part = s == 0 ? prior : p;
    tavrel3VdbeChangeP1(v, s == 0 ? entryA : entryB, tavrel3VdbeCurrentAddr(v) - 1);
    ExprList* savedOrder = part->orderBy;
    Expr* savedLimit = part->limit;
    Expr* savedOffset = part->offset;
    Select* savedPrior = part->prior;
    int savedLimitReg = part->limitRegister;
    int savedOffsetReg = part->offsetRegister;
    ExprList* copy = tavrel3ExprListDup(c, sideOrder, 0);
    Expr* limit = nullptr;
    if (sideLimitReg != 0) {
      limit = tavrel3Expr(c, TK_REGISTER, nullptr, nullptr, nullptr);
      if (limit != nullptr) limit->table = sideLimitReg;
    }
    if (copy == nullptr || (sideLimitReg != 0 && limit == nullptr)) {
      tavrel3ExprListDelete(c, copy);
      tavrel3ExprDelete(c, limit);
      rc = 1;
      break;
    }
    part->orderBy = copy;
    part->limit = limit;
    part->offset = nullptr;
    part->limitRegister = 0;
    part->offsetRegister = 0;
    if (s == 1) part->prior = nullptr;
    rc = selectPart(parse, part, &side->dest);
    part->orderBy = savedOrder;
    part->limit = savedLimit;
    part->offset = savedOffset;
    part->prior = savedPrior;
    part->limitRegister = savedLimitReg;
    part->offsetRegister = savedOffsetReg;
    tavrel3ExprListDelete(c, copy);
    tavrel3ExprDelete(c, limit);
    if (rc != 0) break;
    // At its end a side raises its flag and yields for good.
    tavrel3VdbeAddOp2(v, OP_Integer, 1, side->eofReg);
    int again = tavrel3VdbeAddOp1(v, OP_Yield, side->addrReg);
    tavrel3VdbeAddOp2(v, OP_Goto, 0, again);
  }
  if (rc != 0 || parse->errorCount > 0) {
    cleanup();
    return 1;
  }
  mergeOutputSubroutine(parse, p, &sides[0], dest, count, prevReg, dedupKey, end);
  mergeOutputSubroutine(parse, p, &sides[1], dest, count, prevReg, dedupKey, end);

  // Control: compare the current rows and act as the operator says.
  tavrel3VdbeJumpHere(v, init);
  MergeSide* a = &sides[0];
  MergeSide* b = &sides[1];
  tavrel3VdbeAddOp1(v, OP_Yield, a->addrReg);
  tavrel3VdbeAddOp1(v, OP_Yield, b->addrReg);
  int compare = tavrel3VdbeMakeLabel(v);
  int aEnded = tavrel3VdbeMakeLabel(v);
  int bEnded = tavrel3VdbeMakeLabel(v);
  tavrel3VdbeResolveLabel(v, compare);
  tavrel3VdbeAddOp2(v, OP_If, a->eofReg, aEnded);
  tavrel3VdbeAddOp2(v, OP_If, b->eofReg, bEnded);
  auto* permCopy = static_cast<int*>(
      tavrel3DbMallocRaw(c, static_cast<std::uint64_t>(keyCount) * sizeof(int)));
  if (permCopy == nullptr) {
    cleanup();
    return 1;
  }
  std::memcpy(permCopy, perm, static_cast<std::size_t>(keyCount) * sizeof(int));
  tavrel3VdbeAddOp4(v, OP_Permutation, 0, 0, 0, reinterpret_cast<const char*>(permCopy),
                    P4_INTARRAY);
  int cmp = tavrel3VdbeAddOp3(v, OP_Compare, a->dest.firstReg, b->dest.firstReg, keyCount);
  tavrel3VdbeChangeP4(v, cmp, reinterpret_cast<const char*>(mergeKey), P4_KEYINFO);
  int jump = tavrel3VdbeAddOp3(v, OP_Jump, 0, 0, 0);

  // The actions, each ending back at the comparison.
  auto outputAndNext = [&](MergeSide* side) {
    int addr = tavrel3VdbeAddOp2(v, OP_Gosub, side->returnReg, side->subroutine);
    tavrel3VdbeAddOp1(v, OP_Yield, side->addrReg);
    tavrel3VdbeAddOp2(v, OP_Goto, 0, compare);
    return addr;
  };
  auto next = [&](MergeSide* side) {
    int addr = tavrel3VdbeAddOp1(v, OP_Yield, side->addrReg);
    tavrel3VdbeAddOp2(v, OP_Goto, 0, compare);
    return addr;
  };
  int outA = outputAndNext(a);
  int nextA = next(a);
  int outB = outputAndNext(b);
  int nextB = next(b);
  int lt = op == TK_INTERSECT ? nextA : outA;
  int eq = (op == TK_ALL || op == TK_INTERSECT) ? outA : nextA;
  int gt = (op == TK_ALL || op == TK_UNION) ? outB : nextB;
  if (VdbeOp* j = tavrel3VdbeGetOp(v, jump); j != nullptr) {
    j->p1 = lt;
    j->p2 = eq;
    j->p3 = gt;
  }
  // A ended: the rest of B for UNION ALL and UNION, else nothing more.
  tavrel3VdbeResolveLabel(v, aEnded);
  if (op == TK_ALL || op == TK_UNION) {
    int top = tavrel3VdbeAddOp2(v, OP_If, b->eofReg, end);
    tavrel3VdbeAddOp2(v, OP_Gosub, b->returnReg, b->subroutine);
    tavrel3VdbeAddOp1(v, OP_Yield, b->addrReg);
    tavrel3VdbeAddOp2(v, OP_Goto, 0, top);
  } else {
    tavrel3VdbeAddOp2(v, OP_Goto, 0, end);
  }
  // B ended: the rest of A, except for INTERSECT.
  tavrel3VdbeResolveLabel(v, bEnded);
  if (op != TK_INTERSECT) {
    int top = tavrel3VdbeAddOp2(v, OP_If, a->eofReg, end);
    tavrel3VdbeAddOp2(v, OP_Gosub, a->returnReg, a->subroutine);
    tavrel3VdbeAddOp1(v, OP_Yield, a->addrReg);
    tavrel3VdbeAddOp2(v, OP_Goto, 0, top);
  }
  tavrel3VdbeResolveLabel(v, end);
  cleanup();
  return parse->errorCount > 0 || parseAllocFailed(c) ? 1 : 0;
}

static int multiSelect(Parse* parse, Select* s, SelectDest* dest) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  Connection* c = parse->db;
  Select* prior = s->prior;
  const char* opName = selectOpName(s->op);
  if (prior->orderBy != nullptr) {
    tavrel3ErrorMsg(parse, "ORDER BY clause should come after %s not before", opName);
    return 1;
  }
  if (prior->limit != nullptr) {
    tavrel3ErrorMsg(parse, "LIMIT clause should come after %s not before", opName);
    return 1;
  }
  int count = s->results != nullptr ? s->results->count : 0;
  int priorCount = prior->results != nullptr ? prior->results->count : 0;
  if (count != priorCount) {
    tavrel3ErrorMsg(parse,
                    "SELECTs to the left and right of %s do not have the same number of result "
                    "columns",
                    opName);
    return 1;
  }
  SelectDest local = *dest;
  if (local.kind == SRT_EphemTab) {
    tavrel3VdbeAddOp2(v, OP_OpenEphemeral, local.parameter, count);
    local.kind = SRT_Table;
  }
  bool ordered = s->orderBy != nullptr && local.kind > SRT_Discard;
  if (ordered) {
    int rc = multiSelectOrderBy(parse, s, &local);
    dest->firstReg = local.firstReg;
    dest->regCount = local.regCount;
    return rc != 0 || parse->errorCount > 0 ? 1 : 0;
  }
  if (s->limit != nullptr || s->offset != nullptr) {
    // The rows of the whole compound are collected first, then sorted, counted and
    // delivered: ORDER BY, LIMIT and OFFSET apply to the compound, not to its last member.
    int tmp = parse->cursorCount++;
    tavrel3VdbeAddOp2(v, OP_OpenEphemeral, tmp, count);
    ExprList* orderBy = s->orderBy;
    Expr* limit = s->limit;
    Expr* offset = s->offset;
    s->orderBy = nullptr;
    s->limit = s->offset = nullptr;
    SelectDest collect;
    tavrel3SelectDestInit(&collect, SRT_Table, tmp);
    int rc = multiSelect(parse, s, &collect);
    s->orderBy = orderBy;
    s->limit = limit;
    s->offset = offset;
    if (rc != 0) return 1;
    ExprList* terms = ordered ? compoundOrderBy(parse, s, tmp) : nullptr;
    if (ordered && terms == nullptr) return 1;
    outputFromCursor(parse, s, tmp, count, terms, &local);
    tavrel3ExprListDelete(c, terms);
    dest->firstReg = local.firstReg;
    dest->regCount = local.regCount;
    return parse->errorCount > 0 ? 1 : 0;
  }
  int rc = 0;
  switch (s->op) {
    case TK_ALL: {
      rc = selectPart(parse, prior, &local);
      if (rc != 0) break;
      Select* savedPrior = s->prior;
      s->prior = nullptr;
      rc = selectPart(parse, s, &local);
      s->prior = savedPrior;
      break;
    }
    case TK_UNION:
    case TK_EXCEPT: {
      int tab;
      bool direct = local.kind == SRT_Union;
      if (direct) {
        tab = local.parameter;
      } else {
        tab = parse->cursorCount++;
        openEphemeral(parse, tab, count, compoundKeyInfo(parse, s, count));
      }
      SelectDest unionDest;
      tavrel3SelectDestInit(&unionDest, SRT_Union, tab);
      rc = selectPart(parse, prior, &unionDest);
      if (rc != 0) break;
      SelectDest rightDest;
      tavrel3SelectDestInit(&rightDest, s->op == TK_EXCEPT ? SRT_Except : SRT_Union, tab);
      // The right member writes its rows into the same set without going through the
      // compound code again.
      Select* savedPrior = s->prior;
      s->prior = nullptr;
      rc = selectPart(parse, s, &rightDest);
      s->prior = savedPrior;
      if (rc != 0 || direct) break;
      outputFromCursor(parse, s, tab, count, nullptr, &local);
      break;
    }
    default: {  // INTERSECT
      int tab1 = parse->cursorCount++;
      int tab2 = parse->cursorCount++;
      openEphemeral(parse, tab1, count, compoundKeyInfo(parse, s, count));
      openEphemeral(parse, tab2, count, compoundKeyInfo(parse, s, count));
      SelectDest leftDest;
      tavrel3SelectDestInit(&leftDest, SRT_Union, tab1);
      rc = selectPart(parse, prior, &leftDest);
      if (rc != 0) break;
      SelectDest rightDest;
      tavrel3SelectDestInit(&rightDest, SRT_Union, tab2);
      Select* savedPrior = s->prior;
      s->prior = nullptr;
      rc = selectPart(parse, s, &rightDest);
      s->prior = savedPrior;
      if (rc != 0) break;
      int brk = tavrel3VdbeMakeLabel(v);
      int cont = tavrel3VdbeMakeLabel(v);
      tavrel3VdbeAddOp2(v, OP_Rewind, tab1, brk);
      int top = tavrel3VdbeCurrentAddr(v);
      int key = tavrel3GetTempReg(parse);
      tavrel3VdbeAddOp2(v, OP_RowKey, tab1, key);
      tavrel3VdbeAddOp4(v, OP_NotFound, tab2, cont, key, nullptr, P4_NOTUSED);
      tavrel3ReleaseTempReg(parse, key);
      selectInnerLoop(parse, s, nullptr, tab1, count, nullptr, nullptr, -1, &local, cont, brk);
      tavrel3VdbeResolveLabel(v, cont);
      tavrel3VdbeAddOp2(v, OP_Next, tab1, top);
      tavrel3VdbeResolveLabel(v, brk);
      tavrel3VdbeAddOp1(v, OP_Close, tab2);
      tavrel3VdbeAddOp1(v, OP_Close, tab1);
      break;
    }
  }
  dest->firstReg = local.firstReg;
  dest->regCount = local.regCount;
  return rc != 0 || parse->errorCount > 0 ? 1 : 0;
}

// ---- Entry ------------------------------------------------------------------------------

int tavrel3Select(Parse* parse, Select* s, SelectDest* dest) {
  Connection* c = parse->db;
  if (s == nullptr || parseAllocFailed(c) || parse->errorCount > 0) return 1;
  if (tavrel3AuthCheck(parse, TAVREL_SELECT, nullptr, nullptr, nullptr) != TAVREL_OK) return 1;
  Vdbe* v = tavrel3CodegenVdbe(parse);
  if (v == nullptr) return 1;
  bool unordered = dest->kind <= SRT_Discard;
  ExprList* orderBy = s->orderBy;
  if (unordered) {
    // Order and duplicates do not matter to these destinations.
    s->orderBy = nullptr;
    s->flags &= static_cast<std::uint16_t>(~SF_Distinct);
  }
  tavrel3SelectPrep(parse, s, nullptr);
  s->orderBy = orderBy;
  if (parse->errorCount > 0 || parseAllocFailed(c)) return 1;

  // Destinations register and set take one column: a compound is judged by its leftmost
  // member (the others are checked against it).
  Select* leftmost = s;
  while (leftmost->prior != nullptr) leftmost = leftmost->prior;
  if ((dest->kind == SRT_Mem || dest->kind == SRT_Set) && leftmost->results != nullptr &&
      leftmost->results->count > 1) {
    tavrel3ErrorMsg(parse,
                    "only a single result allowed for a SELECT that is part of an expression");
    return 1;
  }
  // A compound sub-query under a plain select becomes a compound of plain selects, each of
  // which can merge its member.
  if (s->prior == nullptr && compoundFlatteningAllowed(parse, s) &&
      flattenCompoundSubquery(parse, s)) {
    return 1;
  }
  int rc = 0;
  if (s->prior != nullptr) {
    int members = 0;
    for (Select* m = s; m != nullptr; m = m->prior) members++;
    int limit = parseLimit(c, TAVREL_LIMIT_COMPOUND_SELECT);
    if (limit > 0 && members > limit) {
      tavrel3ErrorMsg(parse, "too many terms in compound SELECT");
      return 1;
    }
    if (s->next == nullptr) {
      for (Select* m = s; m != nullptr; m = m->prior) {
        m->rightmost = s;
        if (m->prior != nullptr) m->prior->next = m;
      }
    }
    rc = multiSelect(parse, s, dest);
  } else {
    rc = hasFrom(s) ? selectWithFrom(parse, s, dest) : selectOneRowCounted(parse, s, dest, 0, 0, 0);
  }
  if (rc == 0 && dest->kind == SRT_Output) {
    generateColumnNames(parse, leftmost);
  }
  return rc != 0 || parse->errorCount > 0 ? 1 : 0;
}
