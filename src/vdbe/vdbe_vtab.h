// The virtual-table instructions of the machine ("VBegin", "VCreate", "VDestroy", "VOpen",
// "VFilter", "VNext", "VColumn", "VRowid", "VRename", "VUpdate").
#pragma once

#include "vdbe/vdbe.h"

struct VdbeCursor;

// Runs instruction op (at *pc) of program p; answers the VDBE_DATA_* kinds of
// tavrel3VdbeExecData, VDBE_DATA_UNAVAILABLE for an instruction that is not one of these.
int tavrel3VdbeExecVtab(Vdbe* p, VdbeOp* op, int* pc, int* rc);
// Closes the module cursor held by cur (xClose) and drops its reference on the table object.
void tavrel3VdbeCloseVtabCursor(Vdbe* p, VdbeCursor* cur);
