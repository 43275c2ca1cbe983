// The instructions that touch stored data (cursors, records, rowid sets, transactions, schema
// cookies and trees), run by the interpreter through one entry point, and the transaction
// rules halting applies (commit, rollback, statement transactions, named savepoints).
#pragma once

#include "vdbe/vdbe.h"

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

// Runs instruction op (at *pc) of program p.
int tavrel3VdbeExecData(Vdbe* p, VdbeOp* op, int* pc, int* rc);

// Commits every database in a transaction (inside halt): TAVREL_BUSY leaves all in place for a
// retry; another error leaves the caller to roll back; TAVREL_CONSTRAINT when the commit hook
// refused.
int tavrel3VdbeCommit(Connection* c, Vdbe* p);
