// The query planner behind tavrel3WhereBegin / tavrel3WhereEnd: the WHERE clause split into
// terms, each costed access path, the loop order, and the loop code of each level. Used only by
// where.cc; the records are here so the planner's tests can look at a plan.
#pragma once

#include <cstdint>
#include <type_traits>

#include "codegen/dml_where.h"
#include "parse/parse.h"
#include "parse/parse_tree.h"
#include "parse/token_codes.h"

struct Index;

// Operator masks of a term (0: the term cannot drive a lookup).
constexpr std::uint16_t WO_IN = 0x01;
constexpr std::uint16_t WO_EQ = 0x02;
constexpr std::uint16_t WO_LT = WO_EQ << (TK_LT - TK_EQ);
constexpr std::uint16_t WO_LE = WO_EQ << (TK_LE - TK_EQ);
constexpr std::uint16_t WO_GT = WO_EQ << (TK_GT - TK_EQ);
constexpr std::uint16_t WO_GE = WO_EQ << (TK_GE - TK_EQ);
constexpr std::uint16_t WO_MATCH = 0x40;
constexpr std::uint16_t WO_ISNULL = 0x80;
constexpr std::uint16_t WO_OR = 0x100;
constexpr std::uint16_t WO_AND = 0x200;
static_assert(WO_GT == 0x04 && WO_LE == 0x08 && WO_LT == 0x10 && WO_GE == 0x20);

// Term flags.
constexpr std::uint8_t TERM_DYNAMIC = 0x01;  // the clause owns the expression (OR made IN)
constexpr std::uint8_t TERM_VIRTUAL = 0x02;  // added by the analysis; tested through its parent
constexpr std::uint8_t TERM_CODED = 0x04;    // already tested by generated code
constexpr std::uint8_t TERM_COPIED = 0x08;   // has a commuted virtual copy

// Plan flags of a loop level.
constexpr std::uint32_t WHERE_ROWID_EQ = 0x1000;
constexpr std::uint32_t WHERE_ROWID_RANGE = 0x2000;
constexpr std::uint32_t WHERE_COLUMN_EQ = 0x10000;
constexpr std::uint32_t WHERE_COLUMN_RANGE = 0x20000;
constexpr std::uint32_t WHERE_COLUMN_IN = 0x40000;
constexpr std::uint32_t WHERE_TOP_LIMIT = 0x100000;
constexpr std::uint32_t WHERE_BTM_LIMIT = 0x200000;
constexpr std::uint32_t WHERE_IDX_ONLY = 0x800000;
constexpr std::uint32_t WHERE_ORDERBY = 0x1000000;
constexpr std::uint32_t WHERE_REVERSE = 0x2000000;
constexpr std::uint32_t WHERE_UNIQUE = 0x4000000;
constexpr std::uint32_t WHERE_VIRTUALTABLE = 0x8000000;
constexpr std::uint32_t WHERE_MULTI_OR = 0x10000000;
constexpr std::uint32_t WHERE_INDEXED = WHERE_COLUMN_EQ | WHERE_COLUMN_RANGE | WHERE_COLUMN_IN;

constexpr int kWhereMaxTables = 64;

struct WhereClause;

// One AND-connected term of the WHERE clause, or a virtual term derived from one. A virtual
// term does not own an expression of its own: it names the column (leftCursor, leftColumn), the
// constraint value (`value`, a sub-tree of the parent's expression) and the operator.
struct WhereTerm {
  Expr* expr;                 // the term's expression (the parent's, for a virtual term)
  Expr* value;                // the constraint value; for IN the IN node itself
  int parent;                 // index of the parent term, -1 if none
  int leftCursor;             // cursor of the constrained column, -1 when not a constraint
  int leftColumn;             // its column, -1 for the rowid
  std::uint16_t eOperator;    // WO_*
  std::uint8_t flags;         // TERM_*
  std::uint8_t childCount;
  char affinity;              // comparison affinity
  CollSeq* collation;         // comparison collation, null when BINARY by default
  std::uint64_t prereqRight;  // tables the value uses
  std::uint64_t prereqAll;    // tables the whole term uses
  // For the two bounds derived from a LIKE/GLOB prefix: 1 + the index of that LIKE/GLOB term
  // (0 for every other term), and whether it folds ASCII case. The loop over such a range
  // also visits the blobs it could match (where_code.cc).
  int likeSource;
  std::uint8_t likeNoCase;
};
static_assert(std::is_trivial_v<WhereTerm>);

struct WhereMaskSet {
  int count;
  int cursors[kWhereMaxTables];
};

struct WhereClause {
  Parse* parse;
  WhereMaskSet* maskSet;
  SrcList* from;              // the loop's tables, by cursor through the mask set
  int count;
  int allocated;
  WhereTerm* terms;           // terms[0..count); the static room first, then allocated
  WhereTerm staticTerms[4];
  struct tavrel3_index_info** vtabPlans;  // per FROM position, virtual tables; owned (where_vtab.cc)
};
static_assert(std::is_trivial_v<WhereClause>);

struct WherePlan {
  double cost;
  double rows;
  std::uint32_t flags;
  int eqCount;                // index columns constrained by equality
  Index* index;               // null for rowid plans and scans
  int orTerm;                 // WHERE_MULTI_OR: the OR term's index in the clause
};

struct WhereInLoop {
  int cursor;                 // the IN set's cursor
  int rewind;                 // address of its Rewind (an empty set leaves the level)
  int top;                    // address of the loop's first instruction
  int nullLabel;              // a NULL value goes to the set's next value
};

struct WhereLevel {
  WherePlan plan;
  int from;                   // FROM position of the table
  int tableCursor;
  int indexCursor;            // -1 without an index
  int leftJoinReg;            // match flag register of the right side of a LEFT JOIN, else 0
  int breakLabel;
  int nextLabel;
  int continueLabel;
  int firstAfterFlag;         // address of the instruction setting the match flag
  int startAddr;              // first instruction of the level's loop code
  int closeOp;                // OP_Next, OP_Prev or OP_Noop (no closing instruction)
  int closeP1;
  int closeP2;
  std::uint8_t closeP5;
  int inCount;
  WhereInLoop* inLoops;       // owned
  int seekAddr;               // the deferred Seek of an indexed level (0: none)
  int seekRowidReg;           // the register of the rowid it seeks (read just before it)
  int openAddr;               // the table cursor's open (0: not opened here, -1: made a no-op)
};
static_assert(std::is_trivial_v<WhereLevel>);

// The planner's loop; `base` first so callers see the record of dml_where.h.
struct WherePlannedInfo {
  WhereInfo base;
  WhereClause clause;
  WhereMaskSet maskSet;
  int levelCount;
  WhereLevel levels[1];       // really levelCount levels
};

// The planned loop (see tavrel3WhereBegin in dml_where.h).
WhereInfo* whereBeginPlanned(Parse* parse, SrcList* from, Expr* where, ExprList** orderBy,
                             std::uint8_t flags, int rowSet);
void whereEndPlanned(WhereInfo* info);

// For tests: the loop levels of a loop made by whereBeginPlanned.
inline const WherePlannedInfo* wherePlannedOf(const WhereInfo* info) {
  return reinterpret_cast<const WherePlannedInfo*>(info);
}
