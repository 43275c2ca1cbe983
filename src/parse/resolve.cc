// Name resolution over parse trees. Each identifier becomes a column reference, an aliased
// result expression or (double-quoted and naming nothing) a string; each function call is
// checked against the registered functions and marked as aggregate where it is one. A
// compilation keeps the message of the last error reported in one walk.
#include "parse/resolve.h"

#include <cstdarg>
#include <cstring>

#include "codegen/expr.h"
#include "codegen/select.h"
#include "codegen/trigger.h"
#include "main/connection.h"
#include "main/statement.h"
#include "parse/auth.h"
#include "parse/parse_int.h"
#include "parse/schema.h"
#include "parse/token_codes.h"
#include "util/printf.h"
#include "util/util.h"

// The message is formatted here first and then handed on as the argument of "%s", so a percent
// sign inside a user's identifier is not read as a second format. A null result from the formatter
// is replaced by a fixed text.
void tavrel3ResolveError(Parse* parse, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* message = tavrel3VMPrintf(parse->db, format, ap);
  va_end(ap);
  tavrel3ErrorMsg(parse, "%s", message != nullptr ? message : "out of memory");
  tavrel3DbFree(parse->db, message);
}

// ---- Walking ----------------------------------------------------------------------------

int tavrel3WalkExpr(Walker* w, Expr* e) {
  if (e == nullptr) return WRC_Continue;
  int rc = w->exprCallback(w, e);
  if (rc == WRC_Prune) return WRC_Continue;
  if (rc == WRC_Abort) return WRC_Abort;
  if (tavrel3WalkExpr(w, e->left) == WRC_Abort) return WRC_Abort;
  if (tavrel3WalkExpr(w, e->right) == WRC_Abort) return WRC_Abort;
  // x is a union-like choice decided by EP_xIsSelect. The flag is tested after the callback has
  // run, since reading the wrong member would treat a select as a list.
  if (e->flags & EP_xIsSelect) {
    if (tavrel3WalkSelect(w, e->x.select) == WRC_Abort) return WRC_Abort;
  } else if (tavrel3WalkExprList(w, e->x.list) == WRC_Abort) {
    return WRC_Abort;
  }
  return WRC_Continue;
}

int tavrel3WalkExprList(Walker* w, ExprList* list) {
  // A null list counts as empty. The count is read again on each turn, and the first abort leaves
  // the remaining items unvisited.
  for (int i = 0; list != nullptr && i < list->count; i++) {
    if (tavrel3WalkExpr(w, list->items[i].expr) == WRC_Abort) return WRC_Abort;
  }
  return WRC_Continue;
}

int tavrel3WalkSelect(Walker* w, Select* s) {
  // Without a select callback subqueries are not entered at all. Name resolution relies on this,
  // because it descends into subqueries itself with a scope of their own.
  if (w->selectCallback == nullptr) return WRC_Continue;
  for (; s != nullptr; s = s->prior) {
    int rc = w->selectCallback(w, s);
    if (rc == WRC_Abort) return WRC_Abort;
    // Pruning skips the clauses and FROM items of this member only; the loop still goes on to the
    // prior member of the compound.
    if (rc == WRC_Prune) continue;
    // The results can be joined with || because WRC_Continue is 0 and a walk never hands back
    // WRC_Prune, so nonzero here means abort.
    if (tavrel3WalkExprList(w, s->results) || tavrel3WalkExpr(w, s->where) ||
        tavrel3WalkExprList(w, s->groupBy) || tavrel3WalkExpr(w, s->having) ||
        tavrel3WalkExprList(w, s->orderBy) || tavrel3WalkExpr(w, s->limit) ||
        tavrel3WalkExpr(w, s->offset)) {
      return WRC_Abort;
    }
    SrcList* from = s->from;
    for (int i = 0; from != nullptr && i < from->count; i++) {
      if (tavrel3WalkSelect(w, from->items[i].select) == WRC_Abort) return WRC_Abort;
    }
  }
  return WRC_Continue;
}

// ---- Small predicates -------------------------------------------------------------------

bool tavrel3IsRowid(const char* name) {
  // The comparison ignores case. lookupName asks this only after no column of the scope's tables
  // matched, so a real column called "oid" hides the rowid.
  return tavrel3StrICmp(name, "_ROWID_") == 0 || tavrel3StrICmp(name, "ROWID") == 0 ||
         tavrel3StrICmp(name, "OID") == 0;
}

// Tells whether e is an integer constant that fits an int, and stores it in *value. A successful
// test also rewrites the node: the value is cached in e->table under EP_IntValue, so later calls
// answer at once. On false, *value is not set and must not be read.
bool tavrel3ExprIsInteger(Expr* e, int* value) {
  if (e == nullptr) return false;
  if (e->flags & EP_IntValue) {
    *value = e->table;
    return true;
  }
  switch (e->op) {
    case TK_INTEGER: {
      std::string_view text = e->token.view();
      int v;
      if (text.empty() || !tavrel3GetInt32(text, &v)) return false;
      // Only plain digits pass, so a sign or any other spelling is left to the unary cases or
      // refused.
      for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
      }
      e->op = TK_INTEGER;
      e->flags |= EP_IntValue;
      e->table = v;
      *value = v;
      return true;
    }
    case TK_UPLUS:
    case TK_UMINUS: {
      int v;
      // The recursion folds nested signs from the inside out: for -(-5) the inner nodes become 5
      // and then -5, and the outer one is stored as 5. The operator is read before op is
      // overwritten below.
      if (!tavrel3ExprIsInteger(e->left, &v)) return false;
      if (e->op == TK_UMINUS) v = -v;  // |v| <= 2147483647: cannot overflow
      // The operand stays as the node's child (freed with the tree): without the connection
      // its memory cannot be given back here, and the stored value is what is read from now.
      e->op = TK_INTEGER;
      e->flags |= EP_IntValue;
      e->table = v;
      *value = v;
      return true;
    }
    default:
      return false;
  }
}

// Lists are equal when they have the same length and equal expressions position by position. A
// null list equals only another null list, not one with a count of zero.
static bool listsEqual(const ExprList* a, const ExprList* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->count != b->count) return false;
  for (int i = 0; i < a->count; i++) {
    if (!tavrel3ExprCompare(a->items[i].expr, b->items[i].expr)) return false;
  }
  return true;
}

// The characters of a text literal's value: its token undoubled and without quotes unless
// the node is dequoted already. A copy may be dequoted while the tree it came from is not, so
// two literals are compared by value, not by token.
namespace {
struct LiteralReader {
  std::string_view z;
  std::size_t i;
  char quote;  // 0 once dequoted
  // An opening bracket is closed by the other bracket; any other first character closes itself.
  // For a quoted token reading starts at index 1, past the opening quote.
  explicit LiteralReader(const Expr* e) : z(e->token.view()), i(0), quote(0) {
    if ((e->flags & EP_Dequoted) == 0 && !z.empty()) {
      quote = z[0] == '[' ? ']' : z[0];
      i = 1;
    }
  }
  // The next character, or -1 at the end of the value.
  int next() {
    if (i >= z.size()) return -1;
    // A doubled quote stands for one character and a single one ends the value. The token 'it''s'
    // yields i, t, ', s and then -1. Moving i to the end makes every later call return -1 as well.
    if (quote != 0 && z[i] == quote) {
      if (i + 1 < z.size() && z[i + 1] == quote) {
        i += 2;
        return static_cast<unsigned char>(quote);
      }
      i = z.size();
      return -1;
    }
    // The cast keeps bytes from 128 up positive, so a byte of 255 cannot be mistaken for the -1
    // that marks the end.
    return static_cast<unsigned char>(z[i++]);
  }
};
}  // namespace

// Reads both literals in step. If one ends first, its -1 differs from the other's character and
// the answer is false; both ending together means equal, so 'a' and an already dequoted a are the
// same value.
static bool sameLiteralText(const Expr* a, const Expr* b) {
  LiteralReader x(a);
  LiteralReader y(b);
  for (;;) {
    int p = x.next();
    if (p != y.next()) return false;
    if (p < 0) return true;
  }
}

// Structural equality, erring towards "different": false may be returned for expressions that mean
// the same, such as 1.0 and 1.00, whose tokens differ in length. The ORDER BY matching of a
// compound uses it to find a result column, so both trees need to be resolved for column
// references to compare properly.
bool tavrel3ExprCompare(const Expr* a, const Expr* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->op != b->op || (a->flags & EP_Distinct) != (b->flags & EP_Distinct)) return false;
  // An explicit COLLATE changes what the expression compares and orders by (min, max, a
  // GROUP BY term): only the same collation makes the same expression.
  if ((a->flags & EP_ExpCollate) != (b->flags & EP_ExpCollate)) return false;
  // Two different collation objects still count as the same when their names match without regard
  // to case; a null one matches only another null.
  if ((a->flags & EP_ExpCollate) != 0 && a->collation != b->collation) {
    if (a->collation == nullptr || b->collation == nullptr ||
        tavrel3StrICmp(a->collation->name, b->collation->name) != 0) {
      return false;
    }
  }
  // Expressions holding a subquery are never equal, not even to themselves, since the selects are
  // not compared.
  if ((a->flags & EP_xIsSelect) || (b->flags & EP_xIsSelect)) return false;
  if (!tavrel3ExprCompare(a->left, b->left) || !tavrel3ExprCompare(a->right, b->right)) {
    return false;
  }
  if (!listsEqual(a->x.list, b->x.list)) return false;
  // For a column these are the cursor and column index, and for a folded integer table holds the
  // value. Two references to one column therefore match here however they were written, and their
  // tokens are left out of the test below.
  if (a->table != b->table || a->column != b->column) return false;
  // Text literals are values: their case matters (names, numbers and hex digits ignore it).
  if (a->op == TK_STRING) return sameLiteralText(a, b);
  // Other nodes must agree in token length and in text, ignoring case. The last branch covers the
  // reverse case, where only b has a token.
  if (a->op != TK_COLUMN && a->op != TK_AGG_COLUMN && a->token.text != nullptr) {
    if (b->token.text == nullptr || a->token.length != b->token.length) return false;
    std::string_view x = a->token.view();
    std::string_view y = b->token.view();
    for (std::size_t i = 0; i < x.size(); i++) {
      if (tavrel3Tolower(static_cast<unsigned char>(x[i])) !=
          tavrel3Tolower(static_cast<unsigned char>(y[i]))) {
        return false;
      }
    }
  } else if (a->op != TK_COLUMN && a->op != TK_AGG_COLUMN && b->token.text != nullptr) {
    return false;
  }
  return true;
}

// ---- Alias substitution -----------------------------------------------------------------

// Replaces node with a copy of result expression j of list (wrapped in an alias node unless it
// is a column reference or kind is "GROUP").
static void resolveAlias(Parse* parse, ExprList* list, int j, Expr* node, const char* kind) {
  Connection* c = parse->db;
  Expr* original = list->items[j].expr;
  // The result expression stays in its list untouched; every reference gets a copy of its own, so
  // trees never share nodes and each can be freed separately. If the copy fails, node is left as
  // it was.
  Expr* copy = tavrel3ExprDup(c, original, 0);
  if (copy == nullptr) return;
  if (original->op != TK_COLUMN && std::strcmp(kind, "GROUP") != 0) {
    Expr* alias = tavrel3Expr(c, TK_AS, copy, nullptr, nullptr);
    if (alias == nullptr) return;  // copy freed by the constructor
    // The number is given out once per result item and kept there. The pre-increment makes the
    // first one 1, which leaves 0 to mean "none yet", and all references to the same result carry
    // the same number.
    if (list->items[j].alias == 0) {
      list->items[j].alias = static_cast<std::uint16_t>(++parse->aliasCount);
    }
    alias->table = list->items[j].alias;
    alias->flags |= EP_Resolved;
    // The alias borrows the result's text for its name; the result keeps owning it.
    alias->span = original->span;
    alias->span.owned = 0;
    copy = alias;
  }
  // A collation written on the reference, as in x COLLATE NOCASE where x is an alias, must be
  // moved to the copy before node is cleared, or it would be lost.
  if ((node->flags & EP_ExpCollate) && node->collation != nullptr) {
    copy->collation = node->collation;
    copy->flags |= EP_ExpCollate;
  }
  // The node is overwritten in place because its parent or list points at it. Its old children are
  // released first; then the copy's contents, with its children, move in. Only the copy's empty
  // shell is freed, as deleting the whole tree would free children that node now owns.
  tavrel3ExprClear(c, node);
  std::memcpy(node, copy, sizeof(Expr));
  tavrel3DbFree(c, copy);
}

// ---- Name lookup ------------------------------------------------------------------------

// Dequoted copy of a token; null when absent or out of memory.
static char* nameOf(Connection* c, const Token* t) {
  if (t == nullptr || t->text == nullptr) return nullptr;
  return tavrel3NameFromToken(c, t);
}

// The read check of a resolved column of a stored table: TAVREL_IGNORE makes the node NULL,
// TAVREL_DENY reports "access to ... is prohibited". Returns 1 after an error.
static int authRead(Parse* parse, Expr* node) {
  Connection* c = parse->db;
  Table* t = node->tableObject;
  // No check is made without an authorizer, while the schema is being loaded, while a virtual
  // table is being declared, or for a table that belongs to no schema.
  if (c->authorizer == nullptr || c->initBusy || parse->declareVtab || t == nullptr ||
      t->schema == nullptr) {
    return 0;
  }
  int database = tavrel3SchemaToIndex(c, t->schema);
  if (database < 0 || database >= c->databaseCount) return 0;
  const char* dbName = c->databases[database].name;
  const char* column = "ROWID";
  // A rowid reference has column -1. It is reported under the name of the integer primary key
  // column if the table has one, and as "ROWID" otherwise.
  if (node->column >= 0 && node->column < t->columnCount) {
    column = t->columns[node->column].name;
  } else if (t->primaryKey >= 0) {
    column = t->columns[t->primaryKey].name;
  }
  int rc = c->authorizer(c->authorizerArg, TAVREL_READ, t->name, column, dbName,
                         parse->authContext);
  // Ignoring is not an error: the node simply reads as NULL, and the caller goes on to count the
  // reference.
  if (rc == TAVREL_IGNORE) {
    node->op = TK_NULL;
    return 0;
  }
  if (rc == TAVREL_DENY) {
    // The database name is put in the message only when more than two databases are open or the
    // table is not in the first one.
    if (c->databaseCount > 2 || database != 0) {
      tavrel3ResolveError(parse, "access to %s.%s.%s is prohibited", dbName, t->name, column);
    } else {
      tavrel3ResolveError(parse, "access to %s.%s is prohibited", t->name, column);
    }
    // Set after the report, so this code is the one that remains.
    parse->rc = TAVREL_AUTH;
    return 1;
  }
  if (rc != TAVREL_OK) {
    tavrel3ResolveError(parse,
                        "illegal return value (%d) from the authorization function - should be "
                        "TAVREL_OK, TAVREL_IGNORE, or TAVREL_DENY",
                        rc);
    parse->rc = TAVREL_ERROR;
    return 1;
  }
  return 0;
}

// Binds the name database.table.column (database and table may be absent) written at node.
// Returns 1 on error (reported), 0 when the node now refers to something.
static int lookupName(Parse* parse, const Token* dbToken, const Token* tableToken,
                      const Token* columnToken, ResolveScope* scope, Expr* node) {
  Connection* c = parse->db;
  // The names are copied up front because, for a dotted name, the tokens live in node's children,
  // which are deleted once a match is found. After that point only these copies may be used.
  char* database = nameOf(c, dbToken);
  char* table = nameOf(c, tableToken);
  char* column = nameOf(c, columnToken);
  int matches = 0;
  ResolveScope* top = scope;
  ResolveScope* found = nullptr;
  int result = 0;
  if (column == nullptr) {
    result = 1;  // out of memory, already recorded
    goto done;
  }
  node->table = -1;
  node->tableObject = nullptr;
  // Scopes are searched from the innermost outwards, and the first with any match ends the search,
  // even when that match is ambiguous. An inner column thus hides an outer one. Within one scope
  // the order is table columns, then the rowid, then result aliases.
  for (ResolveScope* s = scope; s != nullptr && matches == 0; s = s->outer) {
    // FROM items. A column that a NATURAL join or USING already took from the left table
    // matches only there, so it is not ambiguous.
    SrcList* from = s->from;
    int tableMatches = 0;
    SrcListItem* tableMatch = nullptr;
    for (int i = 0; from != nullptr && i < from->count; i++) {
      SrcListItem* item = &from->items[i];
      Table* t = item->table;
      if (t == nullptr) continue;
      if (table != nullptr) {
        // An aliased table answers only to its alias. With FROM t AS x, the name t.a does not
        // match this item but x.a does.
        const char* label = item->alias != nullptr ? item->alias : t->name;
        if (label == nullptr || tavrel3StrICmp(label, table) != 0) continue;
        // The database part is checked against the table's schema only for an item without an
        // alias.
        if (database != nullptr && item->alias == nullptr) {
          int d = tavrel3SchemaToIndex(c, t->schema);
          if (d < 0 || d >= c->databaseCount || c->databases[d].name == nullptr ||
              tavrel3StrICmp(c->databases[d].name, database) != 0) {
            continue;
          }
        }
      }
      tableMatches++;
      tableMatch = item;
      for (int j = 0; j < t->columnCount; j++) {
        if (tavrel3StrICmp(t->columns[j].name, column) != 0) continue;
        if (i + 1 < from->count && matches == 0) {
          SrcListItem* right = &from->items[i + 1];
          if ((right->joinType & JT_NATURAL) != 0 ||
              (right->usingList != nullptr && tavrel3IdListIndex(right->usingList, column) >= 0)) {
            // The right table's copy is the same value: skip it.
            i++;
          }
        }
        matches++;
        node->table = item->cursor;
        // The integer primary key is the rowid itself, so it is stored as column -1. With the key
        // at index 0, a reference to it gets -1 and the next column gets 1.
        node->column = j == t->primaryKey ? -1 : j;
        node->tableObject = t;
        node->affinity = t->columns[j].affinity;
        // An explicit COLLATE on the name wins over the column's own collation.
        const char* coll = t->columns[j].collation;
        if (!(node->flags & EP_ExpCollate)) {
          node->collation = coll != nullptr ? tavrel3LocateCollSeq(parse, coll, -1) : nullptr;
        }
        // One bit per column for the first 63; the last bit is shared by all the others. Column 5
        // sets bit 5, while columns 63 and 70 both set bit 63, which then only says that some
        // column from 63 on is used.
        if (j < 63) {
          item->colUsed |= std::uint64_t{1} << j;
        } else {
          item->colUsed |= std::uint64_t{1} << 63;
        }
        break;
      }
    }
    // The rowid by one of its names, when exactly one table is meant.
    if (matches == 0 && tableMatches == 1 && tavrel3IsRowid(column)) {
      matches = 1;
      node->table = tableMatch->cursor;
      node->column = -1;
      node->tableObject = tableMatch->table;
      node->affinity = TAVREL_AFF_INTEGER;
    }
    if (matches > 0) {
      found = s;
      node->op = TK_COLUMN;
      if (matches == 1) {
        tavrel3ExprDelete(c, node->left);
        tavrel3ExprDelete(c, node->right);
        node->left = node->right = nullptr;
      }
      break;
    }
    // Aliases are tried only for names without a table prefix, and only in scopes that carry a
    // result list. The first alias that matches wins, so duplicates are not reported as ambiguous.
    if (matches == 0 && s->results != nullptr && table == nullptr) {
      ExprList* list = s->results;
      for (int j = 0; j < list->count; j++) {
        const char* alias = list->items[j].name;
        if (alias == nullptr || tavrel3StrICmp(alias, column) != 0) continue;
        Expr* target = list->items[j].expr;
        // Inside an aggregate's arguments allowAggregates is 0, so an alias cannot bring in a
        // nested aggregate: SELECT count(*) AS n FROM t ORDER BY max(n) is refused here.
        if (!s->allowAggregates && target != nullptr && (target->flags & EP_Agg)) {
          tavrel3ResolveError(parse, "misuse of aliased aggregate %s", alias);
          result = 2;  // aborts the walk
          goto done;
        }
        // The node is now the aliased expression itself: it keeps its children.
        resolveAlias(parse, list, j, node, "");
        found = s;
        goto counted;
      }
    }
    // Remembers the last scope searched in vain; if nothing is found, the error is counted there.
    top = s;
  }
  // ---- new.x and old.x inside trigger code (codegen/trigger.cc) ----
  if (matches == 0 && database == nullptr && table != nullptr && parse->triggerStack != nullptr) {
    // Trigger columns come after every scope, so a FROM item labelled new or old takes precedence.
    // A match found this way leaves found null.
    matches = tavrel3ResolveTriggerColumn(parse, table, column, node);
  }
  // ---- end of the trigger columns ----
  // A double-quoted name that names nothing is a string.
  if (matches == 0 && table == nullptr && columnToken->text != nullptr &&
      columnToken->text[0] == '"') {
    node->op = TK_STRING;
    node->tableObject = nullptr;
    goto done;
  }
  if (matches != 1) {
    const char* what = matches == 0 ? "no such column" : "ambiguous column name";
    if (database != nullptr) {
      tavrel3ResolveError(parse, "%s: %s.%s.%s", what, database, table, column);
    } else if (table != nullptr) {
      tavrel3ResolveError(parse, "%s: %s.%s", what, table, column);
    } else {
      tavrel3ResolveError(parse, "%s: %s", what, column);
    }
    top->errorCount++;
    result = 1;
    goto done;
  }
  tavrel3ExprDelete(c, node->left);
  tavrel3ExprDelete(c, node->right);
  node->left = node->right = nullptr;
  if (node->op == TK_COLUMN && authRead(parse, node) != 0) {
    result = 1;
    goto done;
  }
// Every scope from the starting one up to the one that held the name is counted. A name found two
// levels out raises the inner and the outer count, and the change in a scope's own count is how
// resolveExprStep sees that a subquery depends on it. With found null the whole chain is counted.
counted:
  for (ResolveScope* s = scope; s != nullptr; s = s->outer) {
    s->referenceCount++;
    if (s == found) break;
  }
done:
  tavrel3DbFree(c, database);
  tavrel3DbFree(c, table);
  tavrel3DbFree(c, column);
  return result;
}

// ---- The expression callback ------------------------------------------------------------

static int resolveExprStep(Walker* w, Expr* e) {
  auto* scope = static_cast<ResolveScope*>(w->data);
  Parse* parse = scope->parse;
  if (e->flags & EP_Resolved) return WRC_Prune;
  e->flags |= EP_Resolved;
  switch (e->op) {
    case TK_STRING:
      // A parenthesised double-quoted name that became a string stays one.
      break;
    case TK_ID:
      // lookupName asks the authorizer about the read, once per reference.
      if (lookupName(parse, nullptr, nullptr, &e->token, scope, e) == 2) return WRC_Abort;
      return WRC_Prune;
    case TK_DOT: {
      Expr* right = e->right;
      int rc;
      // A two-part name is a dot over two names; a three-part name has a second dot on its right
      // side, so a.b.c is read as a, then b, then c. Other shapes are left alone.
      if (right != nullptr && right->op == TK_ID) {
        rc = lookupName(parse, nullptr, &e->left->token, &right->token, scope, e);
      } else if (right != nullptr && right->op == TK_DOT && right->left && right->right) {
        rc = lookupName(parse, &e->left->token, &right->left->token, &right->right->token,
                        scope, e);
      } else {
        return WRC_Prune;
      }
      if (rc == 2) return WRC_Abort;
      return WRC_Prune;
    }
    case TK_CONST_FUNC:
    case TK_FUNCTION: {
      Connection* c = parse->db;
      ExprList* args = (e->flags & EP_xIsSelect) ? nullptr : e->x.list;
      int argCount = args != nullptr ? args->count : 0;
      std::string_view name = e->token.view();
      int length = static_cast<int>(name.size());
      bool noSuch = false;
      bool wrongCount = false;
      bool isAgg = false;
      FuncDef* def = tavrel3FindFunction(c, name.data(), length, argCount, TAVREL_UTF8, 0);
      if (def == nullptr) {
        // The second lookup, with -1 for the argument count, only decides which error to give: a
        // hit means the name exists but not with this many arguments, a miss means there is no
        // such function.
        def = tavrel3FindFunction(c, name.data(), length, -1, TAVREL_UTF8, 0);
        if (def == nullptr) {
          noSuch = true;
        } else {
          wrongCount = true;
        }
      } else {
        // A function without a scalar implementation is taken to be an aggregate.
        isAgg = def->scalar == nullptr;
        char nameCopy[64];
        const char* defName = def->name;
        if (defName == nullptr) {
          // At most 63 bytes are copied, which leaves room for the terminating zero in the 64-byte
          // buffer. The token itself is a view with a length and need not end in a zero.
          int n = length < 63 ? length : 63;
          std::memcpy(nameCopy, name.data(), static_cast<std::size_t>(n));
          nameCopy[n] = 0;
          defName = nameCopy;
        }
        int auth = tavrel3AuthCheck(parse, TAVREL_FUNCTION, nullptr, defName, nullptr);
        if (auth != TAVREL_OK) {
          // A refusal (not an answer the callback may not give, which has its own message).
          if (auth == TAVREL_DENY && parse->rc == TAVREL_AUTH) {
            tavrel3ResolveError(parse, "not authorized to use function: %s", defName);
            scope->errorCount++;
          }
          // Any answer but TAVREL_OK turns the call into NULL; if no error was reported, the
          // statement goes on with that NULL. The message above has to come first, since clearing
          // releases the node's contents, and the fields are then zeroed so that nothing freed
          // stays reachable.
          tavrel3ExprClear(c, e);
          e->op = TK_NULL;
          e->token.text = nullptr;
          e->token.length = 0;
          e->token.owned = 0;
          e->left = e->right = nullptr;
          e->x.list = nullptr;
          e->flags &= static_cast<std::uint16_t>(~EP_xIsSelect);
          return WRC_Prune;
        }
      }
      if (isAgg && !scope->allowAggregates) {
        tavrel3ResolveError(parse, "misuse of aggregate function %.*s()", length, name.data());
        scope->errorCount++;
        isAgg = false;
      } else if (noSuch) {
        tavrel3ResolveError(parse, "no such function: %.*s", length, name.data());
        scope->errorCount++;
      } else if (wrongCount) {
        tavrel3ResolveError(parse, "wrong number of arguments to function %.*s()", length,
                            name.data());
        scope->errorCount++;
      }
      if (isAgg) {
        e->op = TK_AGG_FUNCTION;
        scope->hasAggregate = 1;
        // Aggregates are switched off while the arguments are walked, so in count(max(x)) the
        // inner max is reported as misuse. Setting the flag back to 1 is right because isAgg is
        // still true only if it was on before.
        scope->allowAggregates = 0;
      }
      tavrel3WalkExprList(w, args);
      if (isAgg) scope->allowAggregates = 1;
      // The arguments have been walked above with the changed flag; letting the walker visit them
      // again would serve no purpose.
      return WRC_Prune;
    }
    case TK_SELECT:
    case TK_EXISTS:
    case TK_IN:
      if (e->flags & EP_xIsSelect) {
        if (scope->isCheck) {
          tavrel3ResolveError(parse, "subqueries prohibited in CHECK constraints");
          scope->errorCount++;
        }
        // The subquery is resolved with this scope as its outer one. Its own names stop counting
        // at its own scope, so a changed count here means that it reads something from this query
        // or beyond, and it is marked EP_VarSelect.
        int before = scope->referenceCount;
        tavrel3ResolveSelectNames(parse, e->x.select, scope);
        if (scope->referenceCount != before) e->flags |= EP_VarSelect;
        if (e->op == TK_IN) {
          // The left operand is an ordinary expression of this scope.
          if (tavrel3WalkExpr(w, e->left) == WRC_Abort) return WRC_Abort;
        }
        return WRC_Prune;
      }
      break;
    case TK_VARIABLE:
      if (scope->isCheck) {
        tavrel3ResolveError(parse, "parameters prohibited in CHECK constraints");
        scope->errorCount++;
      }
      break;
    default:
      break;
  }
  // Nodes that reach this point end the walk as soon as an error has been reported or memory has
  // run out.
  return (parse->errorCount > 0 || parseAllocFailed(parse->db)) ? WRC_Abort : WRC_Continue;
}

// Resolves one expression in place and returns 1 on any error, including one reported earlier in
// the same parse. Callers that want to try something out must therefore start with an error count
// of zero.
int tavrel3ResolveExprNames(ResolveScope* scope, Expr* e) {
  if (e == nullptr) return 0;
  Parse* parse = scope->parse;
  // The height is added to a running total because a subquery inside e comes back to this function
  // while the total is still raised, so nesting across subqueries is limited as a whole.
  parse->exprHeight += e->height;
  if (tavrel3ExprCheckHeight(parse, parse->exprHeight)) {
    parse->exprHeight -= e->height;
    return 1;
  }
  // The flag is cleared so that EP_Agg describes this expression alone, then merged back. In
  // SELECT count(*), a the first term gets EP_Agg and the second does not, yet the scope still
  // says that the query has an aggregate.
  std::uint8_t savedHasAgg = scope->hasAggregate;
  scope->hasAggregate = 0;
  Walker w;
  w.parse = parse;
  w.exprCallback = resolveExprStep;
  w.selectCallback = nullptr;
  w.data = scope;
  tavrel3WalkExpr(&w, e);
  parse->exprHeight -= e->height;
  if (scope->errorCount > 0 || parse->errorCount > 0) e->flags |= EP_Error;
  if (scope->hasAggregate) {
    e->flags |= EP_Agg;
  } else if (savedHasAgg) {
    scope->hasAggregate = 1;
  }
  return (e->flags & EP_Error) ? 1 : 0;
}

static int resolveList(ResolveScope* scope, ExprList* list) {
  for (int i = 0; list != nullptr && i < list->count; i++) {
    if (tavrel3ResolveExprNames(scope, list->items[i].expr)) return 1;
  }
  return 0;
}

// ---- ORDER BY and GROUP BY --------------------------------------------------------------

static void outOfRange(Parse* parse, const char* kind, int position, int columns) {
  tavrel3ResolveError(parse, "%r %s BY term out of range - should be between 1 and %d",
                      position, kind, columns);
}

// Terms of a simple SELECT's ORDER BY or GROUP BY that name a result column by alias or
// number are marked with that column; the others are resolved in the scope.
static int resolveOrderGroupByTerms(Parse* parse, Select* s, ExprList* list, const char* kind,
                                    ResolveScope* scope) {
  if (list == nullptr) return 0;
  ExprList* results = s->results;
  int columns = results != nullptr ? results->count : 0;
  for (int i = 0; i < list->count; i++) {
    Expr* term = list->items[i].expr;
    list->items[i].orderByColumn = 0;
    if (term == nullptr) continue;
    // A bare name is compared with the result names before the tables are looked at, so in SELECT
    // -a AS a FROM t ORDER BY a the alias wins over the column.
    if (term->op == TK_ID || (term->op == TK_STRING && term->token.text != nullptr &&
                              term->token.text[0] == '"')) {
      char* name = tavrel3NameFromToken(parse->db, &term->token);
      int match = 0;
      for (int j = 0; name != nullptr && j < columns; j++) {
        if (results->items[j].name != nullptr && tavrel3StrICmp(results->items[j].name, name) == 0) {
          match = j + 1;
          break;
        }
      }
      tavrel3DbFree(parse->db, name);
      if (match > 0) {
        list->items[i].orderByColumn = static_cast<std::uint16_t>(match);
        continue;
      }
    }
    int value;
    if (tavrel3ExprIsInteger(term, &value)) {
      // The mark has 16 bits, so larger values must be refused here: 65537 would be stored as 1.
      // Whether the number exceeds the result columns is checked later, in
      // tavrel3ResolveOrderGroupBy.
      if (value < 1 || value > 65535) {
        outOfRange(parse, kind, i + 1, columns);
        return 1;
      }
      list->items[i].orderByColumn = static_cast<std::uint16_t>(value);
      continue;
    }
    if (tavrel3ResolveExprNames(scope, term)) return 1;
  }
  return 0;
}

// Works from the marks in orderByColumn, so the terms must have been through name resolution
// first. Each marked term is overwritten with a copy of its result expression; ORDER BY 2 becomes
// a copy of the item at index 1. Unmarked terms are left as they are.
int tavrel3ResolveOrderGroupBy(Parse* parse, Select* s, ExprList* list, const char* kind) {
  if (list == nullptr) return 0;
  if (list->count > parseLimit(parse->db, TAVREL_LIMIT_COLUMN)) {
    tavrel3ResolveError(parse, "too many terms in %s BY clause", kind);
    return 1;
  }
  ExprList* results = s->results;
  int columns = results != nullptr ? results->count : 0;
  for (int i = 0; i < list->count; i++) {
    int k = list->items[i].orderByColumn;
    if (k == 0) continue;
    if (k > columns) {
      outOfRange(parse, kind, i + 1, columns);
      return 1;
    }
    resolveAlias(parse, results, k - 1, list->items[i].expr, kind);
  }
  return 0;
}

// ORDER BY of a compound: each term must match a result column of some member.
static int resolveCompoundOrderBy(Parse* parse, Select* s) {
  ExprList* orderBy = s->orderBy;
  if (orderBy == nullptr) return 0;
  Connection* c = parse->db;
  if (orderBy->count > parseLimit(c, TAVREL_LIMIT_COLUMN)) {
    tavrel3ResolveError(parse, "too many terms in ORDER BY clause");
    return 1;
  }
  for (int i = 0; i < orderBy->count; i++) orderBy->items[i].done = 0;
  // Members from the leftmost to the rightmost.
  Select* members[512];
  int memberCount = 0;
  // The chain starts at the last member and prior leads leftwards, so the array is read from its
  // end below.
  for (Select* m = s; m != nullptr && memberCount < 512; m = m->prior) members[memberCount++] = m;
  bool moreToDo = true;
  for (int m = memberCount - 1; m >= 0 && moreToDo; m--) {
    Select* member = members[m];
    ExprList* results = member->results;
    int columns = results != nullptr ? results->count : 0;
    moreToDo = false;
    for (int i = 0; i < orderBy->count; i++) {
      if (orderBy->items[i].done) continue;
      Expr* term = orderBy->items[i].expr;
      int match = -1;
      int value;
      if (tavrel3ExprIsInteger(term, &value)) {
        // Zero passes this test but sets no match, so it ends in the "does not match" error after
        // the loop.
        if (value < 0 || value > columns) {
          outOfRange(parse, "ORDER", i + 1, columns);
          return 1;
        }
        if (value > 0) match = value;
      } else {
        if (term->op == TK_ID) {
          char* name = tavrel3NameFromToken(c, &term->token);
          for (int j = 0; name != nullptr && j < columns; j++) {
            if (results->items[j].name != nullptr &&
                tavrel3StrICmp(results->items[j].name, name) == 0) {
              match = j + 1;
              break;
            }
          }
          tavrel3DbFree(c, name);
        }
        if (match < 0) {
          // A trial resolution of a copy; its errors are not the statement's.
          Expr* copy = tavrel3ExprDup(c, term, 0);
          if (copy != nullptr) {
            // The message, error count and code are set aside and put back afterwards. Clearing
            // errMsg keeps the earlier message from being freed along with the trial's.
            char* savedMsg = parse->errMsg;
            int savedCount = parse->errorCount;
            int savedRc = parse->rc;
            parse->errMsg = nullptr;
            ResolveScope trial;
            // The zeroed scope has no outer query and allows no aggregates, so the copy can bind
            // only to this member's tables and aliases.
            std::memset(&trial, 0, sizeof(trial));
            trial.parse = parse;
            trial.from = member->from;
            trial.results = results;
            int failed = tavrel3ResolveExprNames(&trial, copy);
            tavrel3DbFree(c, parse->errMsg);
            parse->errMsg = savedMsg;
            parse->errorCount = savedCount;
            parse->rc = savedRc;
            if (!failed) {
              for (int j = 0; j < columns; j++) {
                // The copy has to be resolved before this comparison, as the result expressions
                // already are; an unresolved name would not equal a bound column.
                if (tavrel3ExprCompare(copy, results->items[j].expr)) {
                  match = j + 1;
                  break;
                }
              }
            }
            tavrel3ExprDelete(c, copy);
          }
        }
      }
      if (match > 0) {
        // The term becomes the column number, keeping an explicit collation.
        CollSeq* coll = (term->flags & EP_ExpCollate) ? term->collation : nullptr;
        // The collation pointer was read beforehand because clearing and zeroing wipe the node.
        // The fields set next rebuild it as an already folded integer, the form in which
        // tavrel3ExprIsInteger reads its value from table.
        tavrel3ExprClear(c, term);
        std::memset(term, 0, sizeof(Expr));
        term->op = TK_INTEGER;
        term->flags = EP_IntValue | EP_Resolved;
        term->table = match;
        term->aggIndex = -1;
        term->height = 1;
        if (coll != nullptr) {
          term->collation = coll;
          term->flags |= EP_ExpCollate;
        }
        orderBy->items[i].orderByColumn = static_cast<std::uint16_t>(match);
        orderBy->items[i].done = 1;
      } else {
        // Any term still open sends the loop on to the next member; once all are matched the
        // remaining members are skipped.
        moreToDo = true;
      }
    }
  }
  for (int i = 0; i < orderBy->count; i++) {
    if (!orderBy->items[i].done) {
      tavrel3ResolveError(parse, "%r ORDER BY term does not match any column in the result set",
                          i + 1);
      return 1;
    }
  }
  return 0;
}

// ---- SELECT -----------------------------------------------------------------------------

int tavrel3ResolveSelectNames(Parse* parse, Select* s, ResolveScope* outer) {
  if (s == nullptr || (s->flags & SF_Resolved)) return 0;
  if (!(s->flags & SF_Expanded)) {
    tavrel3SelectPrep(parse, s, outer);
    return parse->errorCount > 0 ? 1 : 0;
  }
  bool isCompound = s->prior != nullptr;
  for (Select* m = s; m != nullptr; m = m->prior) {
    m->flags |= SF_Resolved;
    ResolveScope scope;
    std::memset(&scope, 0, sizeof(scope));
    scope.parse = parse;
    // LIMIT and OFFSET cannot name columns.
    if (tavrel3ResolveExprNames(&scope, m->limit) || tavrel3ResolveExprNames(&scope, m->offset)) {
      return 1;
    }
    scope.from = m->from;
    scope.allowAggregates = 1;
    scope.outer = outer;
    // The result list comes first for two reasons: its aggregates decide how the other clauses are
    // treated, and aliases can only be copied once their expressions are resolved. scope.results
    // is still null here, so results cannot refer to each other's aliases.
    if (resolveList(&scope, m->results)) return 1;
    SrcList* from = m->from;
    for (int i = 0; from != nullptr && i < from->count; i++) {
      if (from->items[i].select == nullptr) continue;
      AuthContext context;
      tavrel3AuthContextPush(parse, &context, from->items[i].name);
      // A subquery in FROM gets outer rather than this scope, so it cannot see the tables beside
      // it.
      int failed = tavrel3ResolveSelectNames(parse, from->items[i].select, outer);
      // The context is a local linked into the parse, so it is popped before either way out of
      // this loop body.
      tavrel3AuthContextPop(&context);
      if (failed || parse->errorCount > 0) return 1;
    }
    bool isAgg = m->groupBy != nullptr || scope.hasAggregate;
    if (isAgg) {
      m->flags |= SF_Aggregate;
    } else {
      // Without GROUP BY or an aggregate in the results, SELECT a FROM t WHERE count(*) > 1 is
      // reported as misuse.
      scope.allowAggregates = 0;
    }
    if (m->having != nullptr && m->groupBy == nullptr) {
      tavrel3ResolveError(parse, "a GROUP BY clause is required before HAVING");
      return 1;
    }
    scope.results = m->results;
    if (tavrel3ResolveExprNames(&scope, m->where) || tavrel3ResolveExprNames(&scope, m->having)) {
      return 1;
    }
    scope.allowAggregates = 1;
    // Terms of ORDER BY and GROUP BY are looked up in this query alone, not in the enclosing ones.
    scope.outer = nullptr;
    // The ORDER BY of a compound belongs to the whole and waits until all its members are
    // resolved.
    if (!isCompound &&
        resolveOrderGroupByTerms(parse, m, m->orderBy, "ORDER", &scope)) {
      return 1;
    }
    if (m->groupBy != nullptr) {
      if (resolveOrderGroupByTerms(parse, m, m->groupBy, "GROUP", &scope)) return 1;
      for (int i = 0; i < m->groupBy->count; i++) {
        Expr* term = m->groupBy->items[i].expr;
        bool aliasAgg = false;
        // A term given by alias or number was not resolved itself, so the result it points at is
        // tested: in SELECT a, count(*) FROM t GROUP BY 2, k is 2 and the item at index 1 carries
        // EP_Agg.
        int k = m->groupBy->items[i].orderByColumn;
        if (k > 0 && m->results != nullptr && k <= m->results->count) {
          Expr* r = m->results->items[k - 1].expr;
          aliasAgg = r != nullptr && (r->flags & EP_Agg);
        }
        if ((term != nullptr && (term->flags & EP_Agg)) || aliasAgg) {
          tavrel3ResolveError(parse, "aggregate functions are not allowed in the GROUP BY clause");
          return 1;
        }
      }
    }
    // Stopping here also ensures that the trial resolutions for a compound's ORDER BY begin
    // without errors.
    if (parse->errorCount > 0) return 1;
  }
  if (isCompound && resolveCompoundOrderBy(parse, s)) return 1;
  return 0;
}
