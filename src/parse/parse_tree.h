// Parse trees: spans of SQL text (Token), expressions, expression and name lists, FROM lists and
// SELECT statements, with their constructors, duplicators and destructors. Every tree is owned
// by its parent; every constructor frees the parts it was given when it fails and returns null,
// and every destructor accepts null, so an allocation failure never leaks or double-frees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

struct Connection;
struct Parse;
struct CollSeq;
struct Table;
struct Index;
struct AggInfo;
struct Select;

// A span of text. Tokens from the tokenizer point into the SQL text and are never owned; a null
// text is an absent token (length 0 with null text: an omitted optional name).
struct Token {
  const unsigned char* text;
  unsigned length : 31;
  unsigned owned : 1;  // text is a private copy that the holder frees
  std::string_view view() const {
    return {reinterpret_cast<const char*>(text), text ? length : 0u};
  }
};
static_assert(std::is_trivial_v<Token>);

// Expression flag bits.
constexpr std::uint16_t EP_FromJoin = 0x0001;
constexpr std::uint16_t EP_Agg = 0x0002;
constexpr std::uint16_t EP_Resolved = 0x0004;
constexpr std::uint16_t EP_Error = 0x0008;
constexpr std::uint16_t EP_Distinct = 0x0010;
constexpr std::uint16_t EP_VarSelect = 0x0020;
constexpr std::uint16_t EP_Dequoted = 0x0040;
constexpr std::uint16_t EP_InfixFunc = 0x0080;
constexpr std::uint16_t EP_ExpCollate = 0x0100;
constexpr std::uint16_t EP_AnyAff = 0x0200;
constexpr std::uint16_t EP_xIsSelect = 0x1000;
constexpr std::uint16_t EP_Reduced = 0x2000;
constexpr std::uint16_t EP_TokenOnly = 0x4000;
constexpr std::uint16_t EP_SpanOnly = 0x8000;

struct ExprList;

// One expression node. Compact copies (EP_Reduced, EP_TokenOnly, EP_SpanOnly) hold only a
// prefix of this record; the offsets below mark where each form ends.
struct Expr {
  std::uint8_t op;        // operator: a token code or one of TK_FUNCTION..TK_CONST_FUNC
  char affinity;          // affinity character; conflict code for RAISE
  std::uint16_t flags;    // EP_*
  Token token;            // operand text
  Token span;             // whole text covered  -- token-only copies end before this field
  Expr* left;             // owned               -- span-only copies end before this field
  Expr* right;            // owned
  union {
    ExprList* list;       // arguments, IN list, BETWEEN bounds, CASE pairs (owned)
    Select* select;       // sub-query (owned) when EP_xIsSelect
  } x;
  CollSeq* collation;     // explicit or derived collation, not owned
  // Reduced copies end here.
  int table;              // cursor, variable number or register number
  int column;             // column index, -1 for the rowid
  AggInfo* aggInfo;
  int aggIndex;           // -1 until aggregate analysis
  int rightJoinTable;
  Table* tableObject;     // table of a resolved column reference, not owned
  int height;             // depth of the tree rooted here (leaf = 1)
};
static_assert(std::is_trivial_v<Expr> && std::is_standard_layout_v<Expr>);
constexpr int kExprTokenOnlySize = static_cast<int>(offsetof(Expr, span));
constexpr int kExprSpanOnlySize = static_cast<int>(offsetof(Expr, left));
constexpr int kExprReducedSize = static_cast<int>(offsetof(Expr, table));
constexpr int kExprFullSize = static_cast<int>(sizeof(Expr));

struct ExprListItem {
  Expr* expr;               // owned
  char* name;               // owned: alias, SET column, index column
  std::uint8_t sortOrder;   // 0 ascending, 1 descending
  std::uint8_t done;        // for the code generator
  std::uint16_t orderByColumn;  // result column an ORDER BY / GROUP BY term refers to
  std::uint16_t alias;      // alias register index
};
struct ExprList {
  int count;
  int allocated;  // items obtained from the allocator
  int cursor;     // for aggregate and sorter code
  ExprListItem* items;
};
static_assert(std::is_trivial_v<ExprListItem> && std::is_trivial_v<ExprList>);

struct IdListItem {
  char* name;  // owned
  int index;
};
struct IdList {
  IdListItem* items;
  int count;
  int allocated;
};
static_assert(std::is_trivial_v<IdList>);

// Join-type bits.
constexpr int JT_INNER = 0x01;
constexpr int JT_CROSS = 0x02;
constexpr int JT_NATURAL = 0x04;
constexpr int JT_LEFT = 0x08;
constexpr int JT_RIGHT = 0x10;
constexpr int JT_OUTER = 0x20;
constexpr int JT_ERROR = 0x40;

struct SrcListItem {
  char* database;     // owned or null
  char* name;         // owned; null for a sub-query
  char* alias;        // owned or null
  Table* table;       // set by name resolution, reference counted
  Select* select;     // sub-query, owned
  std::uint8_t populated;
  std::uint8_t joinType;  // JT_*: how this item joins the one before it
  std::uint8_t notIndexed;
  int cursor;         // -1 until assigned
  Expr* on;           // owned
  IdList* usingList;  // owned
  std::uint64_t colUsed;  // bit 63 stands for column 63 and every later one
  char* indexName;    // owned: INDEXED BY
  Index* index;       // what indexName resolves to, not owned
};
struct SrcList {
  std::int16_t count;
  std::int16_t allocated;
  SrcListItem items[1];  // really `allocated` items
};
static_assert(std::is_trivial_v<SrcListItem> && std::is_trivial_v<SrcList>);

// Select flag bits.
constexpr std::uint16_t SF_Distinct = 0x01;
constexpr std::uint16_t SF_Resolved = 0x02;
constexpr std::uint16_t SF_UsesEphemeral = 0x08;
constexpr std::uint16_t SF_Expanded = 0x10;

struct Select {
  ExprList* results;    // owned
  std::uint8_t op;      // TK_SELECT, or TK_UNION/TK_ALL/TK_EXCEPT/TK_INTERSECT for a right member
  char affinity;
  std::uint16_t flags;  // SF_*
  SrcList* from;        // owned
  Expr* where;          // owned
  ExprList* groupBy;    // owned
  Expr* having;         // owned
  ExprList* orderBy;    // owned
  Select* prior;        // left part of a compound, owned
  Select* next;         // back link, set by the SELECT compiler
  Select* rightmost;    // set by the SELECT compiler
  Expr* limit;          // owned
  Expr* offset;         // owned
  int limitRegister;
  int offsetRegister;
  int ephemeralAddr[3]; // -1 until the compiler records them
};
static_assert(std::is_trivial_v<Select>);

// Token helpers.
char* tavrel3NameFromToken(Connection* c, const Token* name);  // owned, dequoted, or null
void tavrel3TokenCopy(Connection* c, Token* to, const Token* from);

// Expressions.
Expr* tavrel3Expr(Connection* c, int op, Expr* left, Expr* right, const Token* token);
Expr* tavrel3PExpr(Parse* parse, int op, Expr* left, Expr* right, const Token* token);
Expr* tavrel3ExprAnd(Connection* c, Expr* a, Expr* b);
Expr* tavrel3ExprFunction(Parse* parse, ExprList* arguments, const Token* name);
void tavrel3ExprSpan(Expr* e, const Token* first, const Token* last);
Expr* tavrel3ExprSetColl(Parse* parse, Expr* e, const Token* name);
void tavrel3ExprSetHeight(Parse* parse, Expr* e);
int tavrel3ExprCheckHeight(Parse* parse, int height);
int tavrel3SelectExprHeight(Select* s);
void tavrel3ExprAssignVarNumber(Parse* parse, Expr* e);
void tavrel3DequoteExpr(Connection* c, Expr* e);
void tavrel3ExprClear(Connection* c, Expr* e);
void tavrel3ExprDelete(Connection* c, Expr* e);
Expr* tavrel3ExprDup(Connection* c, const Expr* e, int flags);
constexpr int EXPRDUP_REDUCE = 0x1;
constexpr int EXPRDUP_SPAN = 0x2;
constexpr int EXPRDUP_ALWAYS_SPAN = 0x4;

// Lists.
ExprList* tavrel3ExprListAppend(Parse* parse, ExprList* list, Expr* e, const Token* name);
void tavrel3ExprListCheckLength(Parse* parse, ExprList* list, const char* what);
ExprList* tavrel3ExprListDup(Connection* c, const ExprList* list, int flags);
void tavrel3ExprListDelete(Connection* c, ExprList* list);

IdList* tavrel3IdListAppend(Connection* c, IdList* list, const Token* name);
int tavrel3IdListIndex(const IdList* list, const char* name);
IdList* tavrel3IdListDup(Connection* c, const IdList* list);
void tavrel3IdListDelete(Connection* c, IdList* list);

// Grows *array (of *allocated items of itemSize bytes, *count in use) so that one more fits:
// to 5 + 2 * allocated items. Returns the index of the new zeroed item, or -1 on failure (the
// array is unchanged).
int tavrel3ArrayAllocate(Connection* c, void** array, int itemSize, int* count, int* allocated);

SrcList* tavrel3SrcListEnlarge(Connection* c, SrcList* list, int extra, int position);
SrcList* tavrel3SrcListAppend(Connection* c, SrcList* list, const Token* name1, const Token* name2);
SrcList* tavrel3SrcListAppendFromTerm(Parse* parse, SrcList* list, const Token* name,
                                      const Token* database, const Token* alias, Select* sub,
                                      Expr* on, IdList* usingList);
void tavrel3SrcListIndexedBy(Parse* parse, SrcList* list, const Token* index);
void tavrel3SrcListShiftJoinType(SrcList* list);
void tavrel3SrcListAssignCursors(Parse* parse, SrcList* list);
SrcList* tavrel3SrcListDup(Connection* c, const SrcList* list, int flags);
void tavrel3SrcListDelete(Connection* c, SrcList* list);
int tavrel3JoinType(Parse* parse, const Token* a, const Token* b, const Token* c);

Select* tavrel3SelectNew(Parse* parse, ExprList* results, SrcList* from, Expr* where,
                         ExprList* groupBy, Expr* having, ExprList* orderBy, int isDistinct,
                         Expr* limit, Expr* offset);
Select* tavrel3SelectDup(Connection* c, const Select* s, int flags);
void tavrel3SelectDelete(Connection* c, Select* s);
