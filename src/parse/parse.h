// The compile context `Parse` and the statement loop. One Parse accompanies one compilation
// from the first token to the finished program; it is zero-initialised by the caller. A
// compilation stops at its first error, so the context holds at most one message.
#pragma once

#include <cstdint>
#include <type_traits>

#include "parse/parse_tree.h"

struct Vdbe;
struct Trigger;
struct TriggerStack;

// A table lock the finished program takes in its prologue.
struct TableLock {
  int database;
  int rootPage;
  std::uint8_t isWrite;
  const char* name;  // not owned
};

constexpr int kParseMaxDatabases = 12;  // "main", "temp" and up to ten attached databases

// One column-cache entry (codegen/expr.cc): register `reg` holds column `column` (-1: the rowid)
// of cursor `cursor`, read by the instruction at `addr`. The entry is trusted only while the
// code emitted since then is one straight run that moves neither the cursor nor the register.
struct ColumnCacheEntry {
  int cursor;
  int column;
  int reg;
  int addr;
  std::uint8_t affinityChanged;  // converted in place since (only comparisons may use it)
};

// A remembered alias value: result expression `alias` is in `reg`, computed from `addr` on.
struct AliasRegister {
  int reg;   // 0: not computed
  int addr;
};

constexpr int kColumnCacheSize = 10;

struct Parse {
  Connection* db;
  int rc;                  // 0 while all is well
  char* errMsg;            // owned (parseMallocRaw)
  int errorCount;
  std::uint8_t parseError; // a syntax error or stack overflow was reported
  std::uint8_t nested;     // compiling SQL the engine generated itself
  std::uint8_t explain;    // 0 none, 1 EXPLAIN, 2 EXPLAIN QUERY PLAN
  std::uint8_t declareVtab;
  Vdbe* vdbe;              // program under construction, created by tavrel3GetVdbe
  int cursorCount;
  int registerCount;
  int tempRegCount;
  int tempRegs[8];
  int tempRangeFirst;      // the remembered released range (count 0: none)
  int tempRangeCount;
  // ---- Column cache and alias registers (codegen/expr.cc) ----
  ColumnCacheEntry columnCache[kColumnCacheSize];
  int columnCacheCount;    // valid entries
  int columnCacheNext;     // next slot once all are valid (round robin)
  int columnCacheDisable;  // > 0: code may not run (a branch): nothing is remembered
  Vdbe* columnCacheProgram;  // the program the entries' addresses belong to
  int checkBase;           // CHECK constraints: column c of the new row is in register base + c
  // Transaction prologue: databases to verify and to write, their expected schema cookies,
  // and the address of the jump to the prologue (0 while none is needed).
  std::uint32_t verifyMask;
  std::uint32_t writeMask;
  int cookies[kParseMaxDatabases];
  int cookieGoto;
  TableLock* tableLocks;   // owned
  int tableLockCount;
  // Variables: the highest number used, and the named-variable expressions seen so far (not
  // owned: the expressions belong to their trees, which outlive the statement's parse).
  int varCount;
  int varExprCount;
  int varExprAllocated;
  Expr** varExprs;         // owned array
  const char* sql;         // the SQL text
  const char* tail;        // text after the last complete statement
  Token lastToken;
  Table* newTable;
  Trigger* newTrigger;
  TriggerStack* triggerStack;
  const char* authContext;
  int exprHeight;
  int aliasCount;
  AliasRegister* aliases;  // owned; aliasAllocated entries, indexed by alias number - 1
  int aliasAllocated;
  Token vtabArg;           // module argument being collected
  Table** vtabLocks;       // owned array
  int vtabLockCount;
  Table* zombieTables;
  // Until SELECT compilation exists, a test may ask for the tree of the last SELECT command:
  // with retainSelect set, the command hands its tree here (owned; the caller frees it).
  std::uint8_t retainSelect;
  Select* retainedSelect;
  // ---- Schema state (parse/schema.cc, parse/build.cc) ----
  std::uint8_t schemaRetry;  // a name was missing: the statement is retried after a reload
  int newTableRowid;         // CREATE TABLE: register of the reserved master-table rowid
  int newTableRoot;          // CREATE TABLE: register of the new root page
  Token newTableName;        // CREATE TABLE: the unqualified name, start of the stored text
  Token addColumnDef;        // ALTER TABLE ADD COLUMN: the column definition text
};
static_assert(std::is_trivial_v<Parse>);

// Compiles every statement of `sql` (UTF-8; the text ends at its first NUL byte) into `parse`.
// Returns the number of errors; on error *errMsg receives an owned message (freed with
// tavrel3DbFree) unless it already holds one. REQUIRES: parse->db is an open connection.
int tavrel3RunParser(Parse* parse, const char* sql, char** errMsg);

// Formats a message, replaces the previous one, counts one more error and sets the result code
// to TAVREL_ERROR if it was still 0. Returns the previous result code.
int tavrel3ErrorMsg(Parse* parse, const char* format, ...);

// Called when a statement begins.
void tavrel3BeginParse(Parse* parse, int explainMode);

// Run when a command is reduced: completes the program (see parse.cc).
void tavrel3FinishStatement(Parse* parse);

// The program under construction, created on first use with a Trace instruction at address 0;
// null when memory ran out.
Vdbe* tavrel3GetVdbe(Parse* parse);

// The parser object: one per tavrel3RunParser call.
void* tavrel3ParserAlloc();
// Frees the parser, running the destructor of every symbol still on its stack.
void tavrel3ParserFree(void* parser, Parse* parse);
// Feeds one token (kind 0: end of input).
void tavrel3Parser(void* parser, int kind, Token token, Parse* parse);
// The depth of the parser stack: pushing one entry more reports "parser stack overflow".
constexpr int kParserStackDepth = 100;
