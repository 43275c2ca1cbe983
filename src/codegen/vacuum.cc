// VACUUM: compiled to the single "Vacuum" instruction, whose work rebuilds the main database
// through a temporary one. Never changes the main database unless the copy is complete.
#include "codegen/pragma.h"
#include "main/connection.h"
#include "parse/parse_int.h"
#include "util/printf.h"
#include "vdbe/opcodes.h"
#include "vdbe/vdbe.h"

void tavrel3Vacuum(Parse* parse) {
  Vdbe* v = tavrel3GetVdbe(parse);
  if (v != nullptr) tavrel3VdbeAddOp2(v, OP_Vacuum, 0, 0);
}

// The preconditions are checked before anything is touched. The rebuild copies the new
// database's pages over the main database with the online-backup machinery; until that is part
// of the library VACUUM refuses with a message rather than copy pages underneath the B-tree.
int tavrel3RunVacuum(char** errMsg, Connection* c) {
  if (!c->autoCommit) {
    *errMsg = tavrel3MPrintf(c, "cannot VACUUM from within a transaction");
    return TAVREL_ERROR;
  }
  if (c->activeStatementCount > 1) {
    *errMsg = tavrel3MPrintf(c, "cannot VACUUM - SQL statements in progress");
    return TAVREL_ERROR;
  }
  *errMsg = tavrel3MPrintf(c, "VACUUM is not available yet");
  return TAVREL_ERROR;
}
