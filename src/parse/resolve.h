// Name resolution: the generic tree walker, the scopes a name is looked up in, and the pass
// that binds identifiers, checks function calls and aggregates, and matches ORDER BY and GROUP
// BY terms to result columns. Trees are rewritten in place; errors go to the Parse.
#pragma once

#include <cstdint>
#include <type_traits>

#include "parse/parse.h"
#include "parse/parse_tree.h"

struct AggInfo;

// Walker callbacks answer one of these.
constexpr int WRC_Continue = 0;  // visit the children
constexpr int WRC_Prune = 1;     // skip the children of this node
constexpr int WRC_Abort = 2;     // end the whole walk

struct Walker {
  Parse* parse;
  int (*exprCallback)(Walker* w, Expr* e);
  int (*selectCallback)(Walker* w, Select* s);  // may be null: selects are not entered
  void* data;                                   // the caller's
};

// One level of name scope; a query and the queries enclosing it form a chain.
struct ResolveScope {
  Parse* parse;
  SrcList* from;       // visible tables, or null
  ExprList* results;   // visible aliases (WHERE, HAVING, ORDER BY, GROUP BY), or null
  int referenceCount;  // names resolved in this scope or through it
  int errorCount;
  std::uint8_t allowAggregates;
  std::uint8_t hasAggregate;
  std::uint8_t isCheck;  // resolving a CHECK constraint
  ResolveScope* outer;
  AggInfo* aggInfo;
};
static_assert(std::is_trivial_v<ResolveScope>);

int tavrel3WalkExpr(Walker* w, Expr* e);
int tavrel3WalkExprList(Walker* w, ExprList* list);
int tavrel3WalkSelect(Walker* w, Select* s);

int tavrel3ResolveExprNames(ResolveScope* scope, Expr* e);
int tavrel3ResolveSelectNames(Parse* parse, Select* s, ResolveScope* outer);
// kind is "ORDER" or "GROUP". Returns 1 on error.
int tavrel3ResolveOrderGroupBy(Parse* parse, Select* s, ExprList* list, const char* kind);

bool tavrel3IsRowid(const char* name);
bool tavrel3ExprIsInteger(Expr* e, int* value);
bool tavrel3ExprCompare(const Expr* a, const Expr* b);

// Reports an error with the full formatter (%s %d %r %.*s %T ...), like tavrel3ErrorMsg.
void tavrel3ResolveError(Parse* parse, const char* format, ...);
