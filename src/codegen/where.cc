// The WHERE loop entry points. The planner (where_analyze.cc, where_plan.cc, where_code.cc)
// chooses each table's access path and the loop order; these two calls are what the SELECT,
// UPDATE and DELETE compilers see.
#include "codegen/dml_where.h"

#include "codegen/where.h"

WhereInfo* tavrel3WhereBegin(Parse* parse, SrcList* from, Expr* where, ExprList** orderBy,
                             std::uint8_t flags, int rowSet) {
  return whereBeginPlanned(parse, from, where, orderBy, flags, rowSet);
}

void tavrel3WhereEnd(WhereInfo* info) {
  if (info != nullptr) whereEndPlanned(info);
}
