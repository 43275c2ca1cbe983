// The schema's part of name resolution: finding a column among the tables of a FROM list
// (with table aliases, database qualifiers, NATURAL and USING joins and the rowid names), the
// columns-used masks, and the authorizer's read check on every resolved column.
#include <cstring>

#include "parse/parse_int.h"
#include "parse/resolve.h"
#include "parse/schema.h"
#include "parse/schema_int.h"
#include "parse/token_codes.h"
#include "vdbe/vdbe_mem.h"

// Resolves a column name against the tables of a FROM list and completes the expression node for
// it. The matching step adds its results to a FromMatch that it never resets, so counts add up if
// one record is passed to several calls. The rowid step is a fallback that acts only when no
// column matched and exactly one table passed the name filter. The finishing step must come last:
// it reads the item and column recorded before it, marks the column as used and puts the read to
// the authorizer.
void tavrel3ResolveFromItems(Parse* parse, SrcList* from, const char* database,
                             const char* table, const char* column, Expr* node,
                             FromMatch* match) {
  Connection* c = parse->db;
  for (int i = 0; from != nullptr && i < from->count; i++) {
    SrcListItem* item = &from->items[i];
    Table* t = item->table;
    if (t == nullptr) continue;
    if (table != nullptr) {
      // An alias hides the table's own name: with FROM t1 AS a, the qualifier a passes and t1 does
      // not.
      if (item->alias != nullptr) {
        if (tavrel3StrICmp(item->alias, table) != 0) continue;
      } else {
        if (t->name == nullptr || tavrel3StrICmp(t->name, table) != 0) continue;
        if (database != nullptr) {
          int k = tavrel3SchemaToIndex(c, t->schema);
          if (k < 0 || tavrel3StrICmp(c->databases[k].name, database) != 0) continue;
        }
      }
    }
    // The first item that passes the filter is what a rowid name refers to.
    if (match->tablesPassed++ == 0) {
      node->table = item->cursor;
      node->tableObject = t;
      match->item = item;
    }
    for (int j = 0; j < t->columnCount; j++) {
      if (tavrel3StrICmp(t->columns[j].name, column) != 0) continue;
      match->matches++;
      match->item = item;
      node->table = item->cursor;
      node->tableObject = t;
      // A column that aliases the rowid is coded as -1 in the node, while match->column keeps its
      // real position for the mask and the authorizer.
      node->column = j == t->primaryKey ? -1 : j;
      match->column = j;
      // A column shared through NATURAL or USING with the next item is not ambiguous.
      if (i + 1 < from->count) {
        SrcListItem* next = &from->items[i + 1];
        if ((next->joinType & JT_NATURAL) != 0) {
          i++;
        } else if (next->usingList != nullptr &&
                   tavrel3IdListIndex(next->usingList, column) >= 0) {
          i++;
        }
      }
      break;
    }
  }
}

bool tavrel3ResolveRowid(const char* column, Expr* node, FromMatch* match) {
  // A real column called rowid wins over the built-in name, and with two candidate tables the name
  // stays unresolved.
  if (match->matches != 0 || match->tablesPassed != 1 || !tavrel3IsRowid(column)) return false;
  match->matches = 1;
  match->column = -1;
  node->column = -1;
  node->affinity = TAVREL_AFF_INTEGER;
  return true;
}

int tavrel3ResolveColumnFinish(Parse* parse, Expr* node, FromMatch* match) {
  Connection* c = parse->db;
  node->op = TK_COLUMN;
  SrcListItem* item = match->item;
  if (item == nullptr || node->tableObject == nullptr) return TAVREL_OK;
  if (match->column >= 0) {
    // Columns from 63 on share the top bit: column 5 sets bit 5, column 70 sets bit 63.
    int bit = match->column >= 63 ? 63 : match->column;
    item->colUsed |= std::uint64_t{1} << bit;
  }
  if (c->authorizer == nullptr || c->initBusy || parse->declareVtab) return TAVREL_OK;
  Table* t = node->tableObject;
  int database = tavrel3SchemaToIndex(c, t->schema);
  if (database < 0) return TAVREL_OK;
  const char* dbName = c->databases[database].name;
  const char* columnName;
  if (match->column >= 0) {
    columnName = t->columns[match->column].name;
  } else if (t->primaryKey >= 0) {
    columnName = t->columns[t->primaryKey].name;
  } else {
    columnName = "ROWID";
  }
  int rc = c->authorizer(c->authorizerArg, TAVREL_READ, t->name, columnName, dbName,
                         parse->authContext);
  // The statement still compiles; the column just reads as NULL.
  if (rc == TAVREL_IGNORE) {
    node->op = TK_NULL;
    return TAVREL_OK;
  }
  if (rc == TAVREL_DENY) {
    // The database is named only when one is attached beyond main and temp, or the table is
    // outside main.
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
