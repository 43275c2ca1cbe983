// Used by the planner's files (where_analyze.cc, where_plan.cc, where_code.cc).
#pragma once

#include <cstdint>

#include "codegen/where.h"

// ---- Analysis (where_analyze.cc) ----
std::uint64_t whereGetMask(const WhereMaskSet* set, int cursor);
std::uint64_t whereExprUsage(const WhereMaskSet* set, Expr* e);
void whereClauseInit(WhereClause* wc, Parse* parse, WhereMaskSet* set);
void whereClauseClear(WhereClause* wc);
// Appends a term (returns its index, or -1 when the array could not grow).
int whereClauseInsert(WhereClause* wc, Expr* e, std::uint8_t flags);
void whereSplit(WhereClause* wc, Expr* e);
void exprAnalyze(WhereClause* wc, int i);
void exprAnalyzeAll(WhereClause* wc);
// The operands of an OR tree, left to right, into out[0..*count); false when there are more
// than max (out then holds the first max).
constexpr int kWhereMaxOrOperands = 100;
bool whereSplitOr(Expr* e, Expr** out, int* count, int max);
// Marks term i coded, and its parent once every child of it is.
void disableTerm(WhereClause* wc, int i);

// ---- Costing (where_plan.cc) ----
// The number of powers of ten below n, plus 1.
double estLog(double n);
// The first usable term on cursor/column with an operator in op, or null.
WhereTerm* findTerm(WhereClause* wc, int cursor, int column, std::uint64_t notReady,
                    std::uint16_t op, Index* index);
// The cheapest plan for the FROM item at `position` given the tables not
// yet in the loop; orderBy (may be null) is the order the caller would like.
void bestIndex(WhereClause* wc, SrcList* from, int position, std::uint64_t notReady,
               ExprList* orderBy, WherePlan* out);
