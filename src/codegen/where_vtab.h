// The planner's part for virtual tables: the plan request handed to a module's xBestIndex, the
// MATCH terms it may take, and the loop code of a plan the module chose.
#pragma once

#include <cstdint>

#include "codegen/where.h"

// Adds the virtual MATCH term of term i when it is a call match(value, column).
void whereVtabAnalyzeMatch(WhereClause* wc, int i);
// bestIndex for a FROM item that is a virtual table. Errors go to the compile context.
void whereVtabBestIndex(WhereClause* wc, SrcList* from, int position, std::uint64_t notReady,
                        ExprList* orderBy, WherePlan* out);
// Frees the plan requests of the clause.
void whereVtabClear(WhereClause* wc);
// The " VIRTUAL TABLE INDEX %d:%s" part of a level's EXPLAIN QUERY PLAN text (appended to text).
char* whereVtabExplain(WhereClause* wc, int position, char* text);
// Codes the start of the loop of level (VFilter) and sets its closing VNext; terms the module
// said it checks are disabled.
void whereVtabCodeLoop(Parse* parse, WhereLevel* level, WhereClause* wc);
