// Code for the transaction statements: BEGIN, COMMIT/END, ROLLBACK, and the savepoint
// statements SAVEPOINT, RELEASE and ROLLBACK TO.
#pragma once

struct Parse;
struct Token;

// type is TK_DEFERRED, TK_IMMEDIATE or TK_EXCLUSIVE.
void tavrel3BeginTransaction(Parse* parse, int type);
void tavrel3CommitTransaction(Parse* parse);
void tavrel3RollbackTransaction(Parse* parse);

// op is SAVEPOINT_BEGIN, SAVEPOINT_RELEASE or SAVEPOINT_ROLLBACK (vdbe/vdbe.h); name is the
// savepoint's name token.
void tavrel3Savepoint(Parse* parse, int op, Token* name);
