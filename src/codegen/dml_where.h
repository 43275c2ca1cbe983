// The loop over the rows of a table that satisfy a WHERE clause, as the data-changing
// statements use it: tavrel3WhereBegin opens the loop and leaves the program inside it, on a
// row that satisfies the clause; tavrel3WhereEnd closes it. The loop is a full scan of the
// single FROM item with the clause tested per row; the query planner replaces it with index
// lookups behind the same two calls.
#pragma once

#include <cstdint>
#include <type_traits>

#include "parse/parse.h"
#include "parse/parse_tree.h"

// Flags of tavrel3WhereBegin.
constexpr std::uint8_t WHERE_ONEPASS_DESIRED = 0x04;  // the caller could use one-pass mode

struct WhereInfo {
  Parse* parse;
  SrcList* from;           // not owned
  int cursor;              // the table's cursor (the FROM item's)
  int continueLabel;       // jump here to go to the next row
  int breakLabel;          // jump here to leave the loop
  int topAddr;             // first instruction of the loop body
  std::uint8_t onePass;    // granted one-pass mode (never, for a full scan)
};
static_assert(std::is_trivial_v<WhereInfo>);

// Opens the loop over from->items[0] (cursor from->items[0].cursor, which must be assigned)
// with where (resolved; may be null) tested per row. Returns the loop (owned; freed by
// tavrel3WhereEnd) or null after an error.
WhereInfo* tavrel3WhereBegin(Parse* parse, SrcList* from, Expr* where, ExprList** orderBy,
                             std::uint8_t flags);
// Codes the end of the loop and frees info.
void tavrel3WhereEnd(WhereInfo* info);
