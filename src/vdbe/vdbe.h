// Programs of the virtual machine: the instruction format, the program record, the building
// interface used by the code generator, and the lifecycle (make ready, step, halt, reset,
// finalise). A program belongs to one connection and is touched only under its mutex.
#pragma once

#include <cstdint>
#include <type_traits>

#include "parse/func_def.h"
#include "vdbe/opcodes.h"
#include "vdbe/vdbe_mem.h"

struct Connection;
struct Vdbe;
struct VdbeCursor;

// What P4 holds.
constexpr int P4_NOTUSED = 0;
constexpr int P4_DYNAMIC = -1;    // text owned by the program
constexpr int P4_STATIC = -2;     // constant text
constexpr int P4_COLLSEQ = -4;    // a CollSeq, not owned
constexpr int P4_FUNCDEF = -5;    // a FuncDef, owned only when ephemeral
constexpr int P4_KEYINFO = -6;    // a KeyInfo owned by the program
constexpr int P4_VDBEFUNC = -7;   // a VdbeFunc (definition plus auxiliary data), owned
constexpr int P4_MEM = -8;        // a free-standing Mem, owned
constexpr int P4_TRANSIENT = -9;  // change-P4 only: copy the given text
constexpr int P4_VTAB = -10;      // a virtual-table instance, not owned
constexpr int P4_MPRINTF = -11;   // text from the formatter, owned
constexpr int P4_REAL = -12;      // a double owned by the program
constexpr int P4_INT64 = -13;     // a 64-bit integer owned by the program
constexpr int P4_INT32 = -14;     // an integer stored in P4 itself
constexpr int P4_INTARRAY = -15;  // an array of 32-bit integers owned by the program
constexpr int P4_KEYINFO_HANDOFF = -16;  // change-P4 only: take the KeyInfo without copying
constexpr int P4_KEYINFO_STATIC = -17;   // a KeyInfo owned by another instruction

// Conflict-resolution codes (error action and P2 of Halt).
constexpr int OE_None = 0;
constexpr int OE_Rollback = 1;
constexpr int OE_Abort = 2;
constexpr int OE_Fail = 3;
constexpr int OE_Ignore = 4;
constexpr int OE_Replace = 5;

// Savepoint operations of the B-tree layer.
constexpr int SAVEPOINT_BEGIN = 0;
constexpr int SAVEPOINT_RELEASE = 1;
constexpr int SAVEPOINT_ROLLBACK = 2;

// Key description: N fields with a collation and a sort order each. Allocated as one block:
// the record, the collation array, then the sort-order bytes.
struct KeyInfo {
  Connection* db;
  std::uint8_t enc;
  std::uint16_t nField;
  std::uint8_t* aSortOrder;  // N bytes, non-zero for descending; null: all ascending
  CollSeq* aColl[1];         // N entries (the block is sized for them); null: bytes compare
};
static_assert(std::is_trivial_v<KeyInfo>);

// Auxiliary data kept by a Function instruction between calls.
struct AuxData {
  void* data;
  void (*destructor)(void*);
};
struct VdbeFunc {
  FuncDef* func;
  int nAux;        // number of slots in apAux
  AuxData apAux[1];  // nAux slots (the block is sized for them)
};
static_assert(std::is_trivial_v<VdbeFunc>);

// Handed to SQL function implementations.
struct FuncContext {
  FuncDef* pFunc;
  VdbeFunc* pVdbeFunc;  // auxiliary data, or null
  Mem s;                // the result
  Mem* pMem;            // the accumulator cell of an aggregate
  int isError;          // 0, or the code set by an error call
  CollSeq* pColl;       // collation of the call
  Vdbe* pVdbe;          // the program making a scalar call; null for other calls
};
static_assert(std::is_trivial_v<FuncContext>);

union P4Union {
  int i;
  void* p;
  char* z;
  std::int64_t* pI64;
  double* pReal;
  FuncDef* pFunc;
  VdbeFunc* pVdbeFunc;
  CollSeq* pColl;
  Mem* pMem;
  KeyInfo* pKeyInfo;
  int* ai;
};

struct VdbeOp {
  std::uint8_t opcode;
  std::int8_t p4type;
  std::uint8_t p5;
  int p1;
  int p2;   // the jump target of jump instructions
  int p3;
  P4Union p4;
};
static_assert(std::is_trivial_v<VdbeOp>);

// Instructions of a constant list given to tavrel3VdbeAddOpList.
struct VdbeOpList {
  std::uint8_t opcode;
  std::int8_t p1;
  std::int8_t p2;
  std::int8_t p3;
};

// State markers.
constexpr std::uint32_t VDBE_MAGIC_INIT = 0x26bceaa5;
constexpr std::uint32_t VDBE_MAGIC_RUN = 0xbdf20da3;
constexpr std::uint32_t VDBE_MAGIC_HALT = 0x519c2973;
constexpr std::uint32_t VDBE_MAGIC_DEAD = 0xb606c3c8;

// A saved (last rowid, change count) pair of ContextPush.
struct VdbeContext {
  std::int64_t lastRowid;
  int nChange;
};

struct Vdbe {
  Connection* db;
  Vdbe* pPrev;        // the connection's list of programs
  Vdbe* pNext;
  int nOp;
  int nOpAlloc;
  VdbeOp* aOp;        // owned
  int nLabel;
  int nLabelAlloc;
  int* aLabel;        // owned until make-ready; address of each label or -1
  // Highest address a jump may land on, as far as building has told: raised by every resolved
  // label, patched jump, jump with a known address and address asked for (a loop's top). The
  // code generator's column cache trusts no register across such an address.
  int jumpTargetHigh;
  Mem** apArg;        // function arguments; carved
  int nArgAlloc;
  Mem* aColName;      // 2 * nResColumn cells: names, then declared types; owned
  int nResColumn;
  int nCursor;
  VdbeCursor** apCsr; // carved
  int nVar;
  Mem* aVar;          // parameters, numbered from 1 at aVar[0]; carved
  char** azVar;       // parameter names, owned strings; carved array
  std::uint8_t okVar; // azVar has been filled
  std::uint32_t magic;
  int nMem;
  Mem* aMem;          // aMem[1..nMem] are the registers; carved
  std::uint32_t cacheCtr;
  int pc;
  int rc;
  char* zErrMsg;      // owned
  Mem* pResultSet;    // first register of the current row, or null
  std::uint8_t explain;  // 0, 1 EXPLAIN, 2 EXPLAIN QUERY PLAN
  std::uint8_t changeCntOn;
  std::uint8_t expired;
  std::uint8_t inVtabMethod;
  std::uint8_t usesStmtJournal;
  std::uint8_t readOnly;
  std::uint8_t isPrepareV2;
  std::uint8_t minWriteFileFormat;
  std::uint8_t errorAction;
  int nChange;
  std::uint64_t startTime;
  std::uint32_t btreeMask;
  int aCounter[2];    // full-scan steps, sorts
  char* zSql;         // owned
  int nSql;
  int iStatement;     // statement savepoint number, 0 when none
  void* pFree;        // the block carved when the instruction array had no room
  VdbeContext* contextStack;  // owned
  int contextStackDepth;
  int contextStackTop;
  // Interpreter state kept between steps.
  int lastCompare;    // result of the last Compare
  int* aPermute;      // permutation for the next Compare, or null
  // The current time of this run in milliseconds of Julian day (see tavrel3VdbeNow); 0 until
  // a function first asks for it. Cleared when a run starts.
  std::int64_t nowMs;
};
static_assert(std::is_trivial_v<Vdbe>);

// Building.
Vdbe* tavrel3VdbeCreate(Connection* c);
int tavrel3VdbeAddOp0(Vdbe* p, int op);
int tavrel3VdbeAddOp1(Vdbe* p, int op, int p1);
int tavrel3VdbeAddOp2(Vdbe* p, int op, int p1, int p2);
int tavrel3VdbeAddOp3(Vdbe* p, int op, int p1, int p2, int p3);
int tavrel3VdbeAddOp4(Vdbe* p, int op, int p1, int p2, int p3, const char* p4, int p4type);
int tavrel3VdbeAddOpList(Vdbe* p, int count, const VdbeOpList* list);
int tavrel3VdbeMakeLabel(Vdbe* p);
void tavrel3VdbeResolveLabel(Vdbe* p, int label);
int tavrel3VdbeCurrentAddr(Vdbe* p);
void tavrel3VdbeChangeP1(Vdbe* p, int addr, int value);
void tavrel3VdbeChangeP2(Vdbe* p, int addr, int value);
void tavrel3VdbeChangeP3(Vdbe* p, int addr, int value);
void tavrel3VdbeChangeP5(Vdbe* p, std::uint8_t value);
void tavrel3VdbeJumpHere(Vdbe* p, int addr);
void tavrel3VdbeChangeToNoop(Vdbe* p, int addr, int count);
// Replaces P4 of the instruction at addr (-1: the last). With kind >= 0 the value is text of
// that many bytes (0: up to the terminator), copied. Ownership of owned kinds passes to the
// program even when nothing can be stored (the value is then freed).
void tavrel3VdbeChangeP4(Vdbe* p, int addr, const char* value, int kind);
VdbeOp* tavrel3VdbeGetOp(Vdbe* p, int addr);
void tavrel3VdbeUsesBtree(Vdbe* p, int database);
void tavrel3VdbeSetNumCols(Vdbe* p, int count);
int tavrel3VdbeSetColName(Vdbe* p, int column, int kind, const char* text,
                          void (*destructor)(void*));
void tavrel3VdbeCountChanges(Vdbe* p);
void tavrel3VdbeMakeReady(Vdbe* p, int nVar, int nMem, int nCursor, int isExplain);
void tavrel3VdbeSetSql(Vdbe* p, const char* sql, int length, int isPrepareV2);

// Running and ending.
int tavrel3VdbeExec(Vdbe* p);   // the interpreter
int tavrel3VdbeList(Vdbe* p);   // one EXPLAIN row
int tavrel3VdbeStep(Vdbe* p);   // the bookkeeping around one step
int tavrel3VdbeHalt(Vdbe* p);
int tavrel3VdbeReset(Vdbe* p);
int tavrel3VdbeFinalize(Vdbe* p);
void tavrel3VdbeDelete(Vdbe* p);
int tavrel3VdbeCloseStatement(Vdbe* p, int operation);
void tavrel3VdbeSwap(Vdbe* a, Vdbe* b);
void tavrel3VdbeDeleteAuxData(VdbeFunc* func, int mask);
void tavrel3RollbackAll(Connection* c);
void tavrel3CloseSavepoints(Connection* c);
void tavrel3CommitInternalChanges(Connection* c);
void tavrel3VdbeSetChanges(Connection* c, int count);
void tavrel3ExpirePreparedStatements(Connection* c);
void tavrel3VdbeFreeCursor(Vdbe* p, VdbeCursor* cursor);
// The current time for a function call, in milliseconds of Julian day (Julian day x 86400000,
// rounded): the connection's VFS clock, read once per run of the calling program and then
// repeated, so that every "now" of one statement names the same instant. Calls made outside a
// program read the clock each time. TAVREL_OK and *julianMs set, else the clock's failure code
// (TAVREL_ERROR for a clock reading outside years 0 to 9999 or a connection without a VFS).
int tavrel3VdbeNow(FuncContext* ctx, std::int64_t* julianMs);
// Stores an error message for the program ("%s"-style formatting).
void tavrel3VdbeSetErrorMessage(Vdbe* p, const char* format, ...);
