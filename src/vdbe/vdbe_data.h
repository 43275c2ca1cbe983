// The instructions that touch stored data (cursors, records, rowid sets, transactions, schema
// cookies and trees), run by the interpreter through one entry point, and the transaction
// rules halting applies (commit, rollback, statement transactions, named savepoints).
#pragma once

#include "btree/btree.h"
#include "vdbe/vdbe.h"
#include "vdbe/vdbe_cursor.h"

// A named savepoint of the connection (SAVEPOINT name).
struct Savepoint {
  char* name;       // owned, in the same block as the record
  Savepoint* next;  // the next older savepoint
};

// What the interpreter does after tavrel3VdbeExecData.
constexpr int VDBE_DATA_NEXT = 0;       // go on at *pc + 1 (*pc may have been changed: a jump)
constexpr int VDBE_DATA_ERROR = 1;      // *rc is the code, the message is set
constexpr int VDBE_DATA_NOMEM = 2;      // out of memory
constexpr int VDBE_DATA_TOOBIG = 3;     // string or blob too big
constexpr int VDBE_DATA_INTERRUPT = 4;  // interrupted
constexpr int VDBE_DATA_ABORT = 5;      // *rc is the code; the message is its standard text
constexpr int VDBE_DATA_RETURN = 6;     // return *rc from the loop at once (program state set)
constexpr int VDBE_DATA_UNAVAILABLE = 7;  // not an instruction of this file

// Runs instruction op (at *pc) of program p: the instructions the loop does not call directly
// below (transactions, cookies, trees, schema objects, and any other layer's instructions).
int tavrel3VdbeExecData(Vdbe* p, VdbeOp* op, int* pc, int* rc);

// Outcome of one instruction: a VDBE_DATA_* kind and, for the error kinds, the code.
struct VdbeStep {
  int kind;
  int rc;
};

// The instructions of a row loop, which the interpreter calls without the dispatch of
// tavrel3VdbeExecData. REQUIRES: the loop has checked the cursor operand as that routine does
// (P1 names a reserved cursor; open, except for Next and Prev) and has prepared the output of
// the out2-prerelease instructions.
VdbeStep tavrel3VdbeOpColumn(Vdbe* p, VdbeOp* op, std::uint8_t encoding);  // the main database's
VdbeStep tavrel3VdbeOpRowid(Vdbe* p, VdbeOp* op);
VdbeStep tavrel3VdbeOpMakeRecord(Vdbe* p, VdbeOp* op);
VdbeStep tavrel3VdbeOpRewind(Vdbe* p, VdbeOp* op, int* pc);
VdbeStep tavrel3VdbeOpSeek(Vdbe* p, VdbeOp* op, int* pc);  // SeekLt, SeekLe, SeekGe, SeekGt
VdbeStep tavrel3VdbeOpDeferredSeek(Vdbe* p, VdbeOp* op);  // Seek
VdbeStep tavrel3VdbeOpNotExists(Vdbe* p, VdbeOp* op, int* pc);
VdbeStep tavrel3VdbeOpFound(Vdbe* p, VdbeOp* op, int* pc);  // Found, NotFound
VdbeStep tavrel3VdbeOpIsUnique(Vdbe* p, VdbeOp* op, int* pc);
VdbeStep tavrel3VdbeOpIdxCompare(Vdbe* p, VdbeOp* op, int* pc);  // IdxLT, IdxGE
VdbeStep tavrel3VdbeOpIdxRowid(Vdbe* p, VdbeOp* op);
VdbeStep tavrel3VdbeOpNewRowid(Vdbe* p, VdbeOp* op);
VdbeStep tavrel3VdbeOpInsert(Vdbe* p, VdbeOp* op);
VdbeStep tavrel3VdbeOpDelete(Vdbe* p, VdbeOp* op);
VdbeStep tavrel3VdbeOpIdxInsert(Vdbe* p, VdbeOp* op);
VdbeStep tavrel3VdbeOpIdxDelete(Vdbe* p, VdbeOp* op);
VdbeStep tavrel3VdbeOpRowSetAdd(Vdbe* p, VdbeOp* op);
VdbeStep tavrel3VdbeOpRowSetRead(Vdbe* p, VdbeOp* op, int* pc);

// Commits every database in a transaction (inside halt): TAVREL_BUSY leaves all in place for a
// retry; another error leaves the caller to roll back; TAVREL_CONSTRAINT when the commit hook
// refused.
int tavrel3VdbeCommit(Connection* c, Vdbe* p);

// Next and Prev, inline: the step of every row loop.
inline VdbeStep tavrel3VdbeOpNextPrev(Vdbe* p, VdbeOp* op, int* pc) {
  if (p->db->interrupted) return {VDBE_DATA_INTERRUPT, TAVREL_INTERRUPT};
  VdbeCursor* cur = p->apCsr[op->p1];
  if (cur == nullptr || cur->pCursor == nullptr) {
    if (cur != nullptr) cur->nullRow = 1;
    return {VDBE_DATA_NEXT, TAVREL_OK};
  }
  if (cur->deferredMoveto) {
    // A pending seek is where the step starts from, not the position before it.
    int src = tavrel3VdbeCursorMovetoSlow(cur);
    if (src != TAVREL_OK) return {VDBE_DATA_ABORT, src};
  }
  int done = 1;
  int rc = op->opcode == OP_Next ? tavrel3BtreeNext(cur->pCursor, &done)
                                 : tavrel3BtreePrevious(cur->pCursor, &done);
  if (rc != TAVREL_OK) return {VDBE_DATA_ABORT, rc};
  cur->nullRow = static_cast<std::uint8_t>(done);
  cur->cacheStatus = CACHE_STALE;
  cur->rowidIsValid = 0;
  if (!done) {
    *pc = op->p2 - 1;
    if (op->p5 >= 1 && op->p5 <= 2) p->aCounter[op->p5 - 1]++;
  }
  return {VDBE_DATA_NEXT, TAVREL_OK};
}
