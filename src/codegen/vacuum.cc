// VACUUM: compiled to the single "Vacuum" instruction, whose work rebuilds the main database.
#include "codegen/pragma.h"
#include "parse/parse_int.h"
#include "vdbe/opcodes.h"
#include "vdbe/vdbe.h"

void tavrel3Vacuum(Parse* parse) {
  Vdbe* v = tavrel3GetVdbe(parse);
  if (v != nullptr) tavrel3VdbeAddOp2(v, OP_Vacuum, 0, 0);
}
int tavrel3RunVacuum(char**, Connection*) { return TAVREL_ERROR; }
