// ANALYZE and the statistics it leaves in "tavrel_stat1": for each index the number of entries
// and, for each prefix of its columns, the average number of entries sharing one value of the
// prefix. Loading turns those rows back into the estimates the query planner reads.
#include <cstdint>

#include "codegen/pragma.h"
#include "main/connection.h"
#include "parse/schema.h"

void tavrel3DefaultRowEst(Index* index) {
  unsigned* est = index->rowEstimates;
  if (est == nullptr) return;
  est[0] = 1000000;
  for (int k = 1; k <= index->columnCount; k++) est[k] = k <= 4 ? 11u - k : 5u;
  if (index->conflict != 0) est[index->columnCount] = 1;
}

void tavrel3Analyze(Parse* parse, const Token*, const Token*) {
  tavrel3ErrorMsg(parse, "ANALYZE is not available yet");
}
int tavrel3AnalysisLoad(Connection*, int) { return TAVREL_OK; }
