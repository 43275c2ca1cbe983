// SELECT compilation: where a select delivers its rows, preparation (expansion and name
// resolution) and code generation. The path built so far compiles selects without a FROM
// clause (one input row), with WHERE, aggregates, HAVING, ORDER BY, LIMIT and OFFSET, and
// compounds of them (UNION ALL, UNION, EXCEPT, INTERSECT, sorted by ORDER BY).
// FROM clauses arrive with the schema and are refused with a message until then.
#pragma once

#include <cstdint>
#include <type_traits>

#include "parse/parse.h"
#include "parse/parse_tree.h"

struct ResolveScope;

// Select flag beside those of the parse trees.
constexpr std::uint16_t SF_Aggregate = 0x04;
constexpr std::uint16_t SF_HasTypeInfo = 0x20;

// Destination kinds.
constexpr int SRT_Union = 1;
constexpr int SRT_Except = 2;
constexpr int SRT_Exists = 3;
constexpr int SRT_Discard = 4;
constexpr int SRT_Output = 5;
constexpr int SRT_Mem = 6;
constexpr int SRT_Set = 7;
constexpr int SRT_Table = 8;
constexpr int SRT_EphemTab = 9;
constexpr int SRT_Coroutine = 10;

// The most members a compound SELECT may have, whatever the connection's limit.
constexpr int kMaxCompoundMembers = 512;

struct SelectDest {
  std::uint8_t kind;  // SRT_*
  char affinity;      // for SRT_Set
  int parameter;      // cursor or register, by kind
  int firstReg;       // first result register, 0 until allocated
  int regCount;       // number of result registers
};
static_assert(std::is_trivial_v<SelectDest>);

void tavrel3SelectDestInit(SelectDest* dest, int kind, int parameter);
// Expansion of `*`, the FROM items and name resolution, once per select.
void tavrel3SelectPrep(Parse* parse, Select* s, ResolveScope* outer);
// Generates the code of s delivering to dest; 0 on success, else non-zero with the error in
// the parse context. The tree stays owned by the caller.
int tavrel3Select(Parse* parse, Select* s, SelectDest* dest);
// A table describing the result columns of s (names, declared types, affinities, collations),
// reference count 1, no name and no primary key column; null after an error. Used for views
// and CREATE TABLE ... AS SELECT. Freed with tavrel3DeleteTable.
Table* tavrel3ResultSetOfSelect(Parse* parse, Select* s);
