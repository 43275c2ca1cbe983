// Expression code generation: register bookkeeping shared by every code generator, affinity and
// collation of comparisons, the code of each expression node kind (value into a register, or a
// jump on its truth), constant detection and aggregate analysis. Every function takes a
// resolved tree (see parse/resolve.h) and emits into the Parse's program.
#pragma once

#include <cstdint>
#include <type_traits>

#include "parse/parse.h"
#include "parse/parse_tree.h"
#include "vdbe/vdbe_mem.h"

struct FuncDef;
struct ResolveScope;

inline bool tavrel3IsNumericAffinity(char a) { return a >= TAVREL_AFF_NUMERIC; }

// P5 flags of comparison instructions beside the affinity (mask 0x67).
constexpr int TAVREL_JUMPIFNULL = 0x08;
constexpr int TAVREL_STOREP2 = 0x10;
constexpr int TAVREL_AFF_MASK = 0x67;

// Expression flag set while constants are factored: the node is coded straight into a fixed
// argument register, so a bare literal gains nothing from being moved.
constexpr std::uint16_t EP_FixedDest = 0x0400;
// Flag of an integer literal that carries its value in `table` (set by tavrel3ExprIsInteger).
constexpr std::uint16_t EP_IntValue = 0x0800;

// One column read by an aggregate query, and one aggregate call (built by aggregate analysis,
// consumed by the SELECT compiler).
struct AggInfoColumn {
  Table* table;
  int cursor;
  int column;
  int sorterColumn;
  int reg;     // register holding the column's value
  Expr* expr;  // not owned
};
struct AggInfoFunc {
  Expr* expr;  // not owned
  FuncDef* func;
  int reg;             // accumulator register
  int distinctCursor;  // ephemeral table for DISTINCT, -1 otherwise
};
struct AggInfo {
  std::uint8_t directMode;  // read columns from the table cursors
  std::uint8_t useSorter;   // read columns from the sorter cursor
  int sortingColumnCount;
  int sortingCursor;
  ExprList* groupBy;       // not owned
  AggInfoColumn* columns;  // owned
  int columnCount;
  int columnAllocated;
  AggInfoFunc* funcs;  // owned
  int funcCount;
  int funcAllocated;
};
static_assert(std::is_trivial_v<AggInfo>);
void tavrel3AggInfoClear(Connection* c, AggInfo* info);  // frees the arrays, keeps the record

// ---- Registers ----
int tavrel3GetTempReg(Parse* parse);
void tavrel3ReleaseTempReg(Parse* parse, int reg);
int tavrel3GetTempRange(Parse* parse, int count);
void tavrel3ReleaseTempRange(Parse* parse, int first, int count);
// Stores registers [first, first + count) as one record under a new rowid of the table open
// on cursor (a temporary table collecting rows, usually).
void tavrel3CodeAppendRow(Parse* parse, int cursor, int first, int count);

// ---- Column cache ----
// The register holding column `column` (-1: rowid) of cursor: a register that already holds it
// (see codegen/README.md for when that is trusted; one converted in place by a comparison only
// when allowAffinityChanged), else target after a read.
int tavrel3ExprCodeGetColumn(Parse* parse, Table* table, int column, int cursor, int target,
                             int allowAffinityChanged);
void tavrel3ExprClearColumnCache(Parse* parse, int cursor);
void tavrel3ExprCacheAffinityChange(Parse* parse, int first, int count);
void tavrel3ExprCodeMove(Parse* parse, int from, int to, int count);

// ---- Code ----
int tavrel3ExprCodeTarget(Parse* parse, Expr* e, int target);
int tavrel3ExprCode(Parse* parse, Expr* e, int target);
int tavrel3ExprCodeTemp(Parse* parse, Expr* e, int* releaseReg);
int tavrel3ExprCodeAndCache(Parse* parse, Expr* e, int target);
int tavrel3ExprCodeExprList(Parse* parse, ExprList* list, int target, int doHardCopy);
void tavrel3ExprIfTrue(Parse* parse, Expr* e, int dest, int jumpIfNull);
void tavrel3ExprIfFalse(Parse* parse, Expr* e, int dest, int jumpIfNull);
// Codes the sub-query of a scalar sub-select or EXISTS node (returns the result register), or
// the set of an IN node into the ephemeral index on cursor e->table (returns 0).
int tavrel3CodeSubselect(Parse* parse, Expr* e, int mayHaveNullReg, int isRowid);
// Kinds of IN operand sets.
constexpr int IN_INDEX_ROWID = 1;
constexpr int IN_INDEX_EPH = 2;
constexpr int IN_INDEX_INDEX = 3;
// Chooses and builds the set of an IN expression on a new cursor (in e->table); with
// mayHaveNull, allocates the register that remembers whether the set holds a NULL.
int tavrel3FindInIndex(Parse* parse, Expr* e, int* mayHaveNull);

// ---- Affinity and collation ----
char tavrel3AffinityType(const Token* type);
char tavrel3ExprAffinity(const Expr* e);
char tavrel3CompareAffinity(const Expr* e, char affinity2);
CollSeq* tavrel3ExprCollSeq(Parse* parse, Expr* e);
CollSeq* tavrel3BinaryCompareCollSeq(Parse* parse, Expr* left, Expr* right);

// ---- Constants and aggregates ----
int tavrel3ExprIsConstant(Expr* e);
int tavrel3ExprIsConstantNotJoin(Expr* e);
int tavrel3ExprIsConstantOrFunction(Expr* e);
// Codes every constant sub-expression of e once, before the loops, into a register of its own
// and rewrites it into a register reference (the planner's constant factoring).
void tavrel3ExprCodeConstants(Parse* parse, Expr* e);
void tavrel3ExprAnalyzeAggregates(ResolveScope* scope, AggInfo* info, Expr* e);
void tavrel3ExprAnalyzeAggList(ResolveScope* scope, AggInfo* info, ExprList* list);

// The program under construction, created on first use; null (allocation failure recorded)
// when it cannot be made.
Vdbe* tavrel3CodegenVdbe(Parse* parse);
