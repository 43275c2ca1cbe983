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
// The ORDER BY list is the single argument of min() (MIN) or max() (MAX): the planner reads it
// as ascending (MIN, NULLs skipped when an index gives the order) or descending (MAX) whatever
// the item's own sort order, and clears *orderBy when the first row is the answer.
constexpr std::uint8_t WHERE_ORDERBY_MIN = 0x01;
constexpr std::uint8_t WHERE_ORDERBY_MAX = 0x02;
constexpr std::uint8_t WHERE_ONEPASS_DESIRED = 0x04;  // the caller could use one-pass mode
// Each matching rowid goes into the RowSet of register rowSet; the caller codes no body.
constexpr std::uint8_t WHERE_FILL_ROWSET = 0x08;
constexpr std::uint8_t WHERE_OMIT_OPEN = 0x10;   // the caller has opened the table cursors
constexpr std::uint8_t WHERE_OMIT_CLOSE = 0x20;  // the table cursors stay open after the loop

struct WhereInfo {
  Parse* parse;
  SrcList* from;           // not owned
  int cursor;              // the table's cursor (the FROM item's)
  int continueLabel;       // jump here to go to the next row
  int breakLabel;          // jump here to leave the loop
  int topAddr;             // first instruction of the loop body
  int rowSet;              // the RowSet register filled under WHERE_FILL_ROWSET, else -1
  std::uint8_t flags;      // WHERE_* flags of tavrel3WhereBegin
  // Granted one-pass mode: at most one row matches, the table cursor is opened for writing and
  // stays open (positioned on that row) after tavrel3WhereEnd; the caller changes the row
  // after the loop, through that cursor.
  std::uint8_t onePass;
};
static_assert(std::is_trivial_v<WhereInfo>);

// Opens the loop nest over the items of from (each cursor assigned) with where (resolved; may
// be null) tested at the outermost level where its tables are ready. When the loop delivers
// the rows in the order of *orderBy (orderBy may be null), or at most one row, *orderBy is set
// to null and the caller need not sort. A FROM item that is a sub-query or view is a table the
// caller has filled and opened on its cursor: it is scanned and neither opened nor closed here.
// Returns the loop (owned; freed by tavrel3WhereEnd) or null after an error.
WhereInfo* tavrel3WhereBegin(Parse* parse, SrcList* from, Expr* where, ExprList** orderBy,
                             std::uint8_t flags, int rowSet = -1);
// Codes the end of the loop and frees info.
void tavrel3WhereEnd(WhereInfo* info);
