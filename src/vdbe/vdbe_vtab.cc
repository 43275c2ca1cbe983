// The virtual-table instructions. Each module call is made with a reference on the table object
// held (a cursor's own reference, or one taken for the call), and the error text the module
// leaves in the object becomes the program's message at once.
#include "vdbe/vdbe_vtab.h"

#include <cstring>

#include "main/connection.h"
#include "os/mem.h"
#include "util/printf.h"
#include "vdbe/vdbe_cursor.h"
#include "vdbe/vdbe_data.h"
#include "vdbe/vdbe_int.h"
#include "vdbe/vdbe_mem.h"
#include "vtab/vtab.h"

namespace {
// Runs the virtual-table instructions by calling the methods of the module behind a table object.
// tavrel3VdbeExecVtab picks a handler by opcode; the handler answers a Result, whose kind tells
// the machine how to go on and whose rc goes to the caller's *rc. VOpen puts a module cursor into
// slot P1, and VFilter, VNext, VColumn and VRowid find it there again through vtabCursor, so VOpen
// must come first. VRename and VUpdate work on the table object in P4 instead and need no cursor.
// Most outcomes pass through finish, which turns a code into the kind.
struct Result {
  int kind;
  int rc;
};
}  // namespace

// Moves the object's error text into the program's message.
static void takeError(Vdbe* p, tavrel3_vtab* vtab) {
  // Must start as null, because tavrel3VtabTakeError frees whatever it finds here before storing
  // the copy.
  char* message = nullptr;
  if (tavrel3VtabTakeError(p->db, vtab, &message)) {
    tavrel3DbFree(p->db, p->zErrMsg);
    p->zErrMsg = message;
  }
}

// Hands an owned message (may be null) to the program.
static void setMessage(Vdbe* p, char* message) {
  if (message == nullptr) return;
  tavrel3DbFree(p->db, p->zErrMsg);
  p->zErrMsg = message;
}

// The exit for code rc: with a message already set an error, else the code's own text.
static Result finish(Vdbe* p, int rc, bool messageSet) {
  if (rc == TAVREL_OK) return {VDBE_DATA_NEXT, TAVREL_OK};
  // Tested before messageSet, so running out of memory keeps its own kind even when a text is
  // present.
  if (rc == TAVREL_NOMEM) {
    p->db->allocFailed = 1;
    return {VDBE_DATA_NOMEM, TAVREL_NOMEM};
  }
  // For example, TAVREL_LOCKED from tavrel3VtabBegin during a sync brings no text and ends as
  // VDBE_DATA_ABORT, while TAVREL_LOCKED from tavrel3VtabCallDestroy with its "database table is
  // locked" text ends as VDBE_DATA_ERROR.
  return {messageSet ? VDBE_DATA_ERROR : VDBE_DATA_ABORT, rc};
}

// The open virtual-table cursor P1 of op, or null (a compiler fault: the program fails).
static VdbeCursor* vtabCursor(Vdbe* p, const VdbeOp* op) {
  if (op->p1 < 0 || op->p1 >= p->nCursor) return nullptr;
  VdbeCursor* cur = p->apCsr[op->p1];
  // A slot may be empty or hold a cursor that has no module cursor; both count as not open.
  return cur != nullptr && cur->pVtabCursor != nullptr ? cur : nullptr;
}

void tavrel3VdbeCloseVtabCursor(Vdbe* p, VdbeCursor* cur) {
  tavrel3_vtab_cursor* vc = cur->pVtabCursor;
  // Read before xClose, since vc must not be touched once the module has closed it.
  tavrel3_vtab* vtab = vc->pVtab;
  cur->pVtabCursor = nullptr;
  // The earlier value is put back afterwards instead of 0, so a close that happens inside another
  // marked call leaves that call's mark standing.
  std::uint8_t inMethod = p->inVtabMethod;
  p->inVtabMethod = 1;
  (void)cur->pModule->xClose(vc);  // nothing is left to undo when a close fails
  p->inVtabMethod = inMethod;
  // A text left by xClose must not stay for the table's next operation; it is the program's
  // message only when there is no earlier one (closing follows the failure it would hide).
  if (p->zErrMsg == nullptr) {
    takeError(p, vtab);
  } else {
    tavrel3VtabTakeError(p->db, vtab, nullptr);
  }
  // Last, because dropping the final reference runs xDisconnect, which frees the object the error
  // text was just taken from.
  tavrel3VtabUnlock(vtab);
}

static Result opVOpen(Vdbe* p, const VdbeOp* op) {
  auto* vtab = static_cast<tavrel3_vtab*>(op->p4.p);
  if (vtab == nullptr || op->p1 < 0 || op->p1 >= p->nCursor) return {VDBE_DATA_ABORT, TAVREL_INTERNAL};
  const tavrel3_module* module = vtab->pModule;
  tavrel3VtabLock(vtab);  // the cursor's reference
  tavrel3_vtab_cursor* vc = nullptr;
  int rc = module->xOpen(vtab, &vc);
  takeError(p, vtab);
  // A module that reports success without giving a cursor is treated as failed; the code below
  // writes through vc.
  if (rc == TAVREL_OK && vc == nullptr) rc = TAVREL_ERROR;
  if (rc != TAVREL_OK) {
    tavrel3VtabUnlock(vtab);
    return finish(p, rc, p->zErrMsg != nullptr);
  }
  // Set here for the module, because closing and the later error handling reach the table object
  // through the cursor.
  vc->pVtab = vtab;
  VdbeCursor* cur = tavrel3VdbeAllocateCursor(p, op->p1, 0, -1, 0);
  // No VdbeCursor owns vc yet, so it is closed by hand, and before the reference goes, as the
  // table object must outlive its cursor.
  if (cur == nullptr) {
    (void)module->xClose(vc);
    tavrel3VtabUnlock(vtab);
    return finish(p, TAVREL_NOMEM, false);
  }
  cur->pVtabCursor = vc;
  cur->pModule = module;
  return {VDBE_DATA_NEXT, TAVREL_OK};
}

// P3 is the first of a run of registers: the plan number, the argument count, then the arguments.
// With P3 = 5 and a count of 2, register 5 holds idxNum, register 6 holds 2, and the arguments are
// registers 7 and 8.
static Result opVFilter(Vdbe* p, const VdbeOp* op, int* pc) {
  VdbeCursor* cur = vtabCursor(p, op);
  if (cur == nullptr) return {VDBE_DATA_ABORT, TAVREL_INTERNAL};
  Mem* q = &p->aMem[op->p3];
  int idxNum = static_cast<int>(tavrel3VdbeIntValue(&q[0]));
  int argc = static_cast<int>(tavrel3VdbeIntValue(&q[1]));
  Mem* args = &q[2];
  for (int i = 0; i < argc; i++) {
    tavrel3VdbeMemStoreType(&args[i]);
    // The module gets pointers to the registers themselves, not copies.
    p->apArg[i] = &args[i];
  }
  tavrel3_vtab_cursor* vc = cur->pVtabCursor;
  p->inVtabMethod = 1;
  int rc = cur->pModule->xFilter(vc, idxNum, op->p4.z, argc, p->apArg);
  p->inVtabMethod = 0;
  takeError(p, vc->pVtab);
  if (rc == TAVREL_OK) {
    // Rows can be read from now on; while nullRow is set, VColumn and VRowid answer NULL without
    // asking the module.
    cur->nullRow = 0;
    // An empty result jumps to P2. One less is stored because the machine steps on after the
    // instruction: for P2 = 12, pc becomes 11 and 12 runs next.
    if (cur->pModule->xEof(vc)) *pc = op->p2 - 1;
  }
  return finish(p, rc, p->zErrMsg != nullptr);
}

static Result opVNext(Vdbe* p, const VdbeOp* op, int* pc) {
  VdbeCursor* cur = vtabCursor(p, op);
  if (cur == nullptr) return {VDBE_DATA_ABORT, TAVREL_INTERNAL};
  // A cursor on the null row has nothing to advance to, so the loop ends by falling through.
  if (cur->nullRow) return {VDBE_DATA_NEXT, TAVREL_OK};
  tavrel3_vtab_cursor* vc = cur->pVtabCursor;
  p->inVtabMethod = 1;
  int rc = cur->pModule->xNext(vc);
  p->inVtabMethod = 0;
  takeError(p, vc->pVtab);
  // The reverse of VFilter: the jump back to P2 is taken while a row is left, and the end of the
  // rows falls through.
  if (rc == TAVREL_OK && !cur->pModule->xEof(vc)) *pc = op->p2 - 1;
  return finish(p, rc, p->zErrMsg != nullptr);
}

static Result opVColumn(Vdbe* p, const VdbeOp* op) {
  VdbeCursor* cur = vtabCursor(p, op);
  if (cur == nullptr) return {VDBE_DATA_ABORT, TAVREL_INTERNAL};
  Mem* dest = &p->aMem[op->p3];
  if (cur->nullRow) {
    tavrel3VdbeMemSetNull(dest);
    return {VDBE_DATA_NEXT, TAVREL_OK};
  }
  FuncContext ctx;
  std::memset(&ctx, 0, sizeof(ctx));
  ctx.s.flags = MEM_Null;
  ctx.s.type = TAVREL_NULL;
  ctx.s.db = p->db;
  // The result reuses the output register's buffer.
  tavrel3VdbeMemMove(&ctx.s, dest);
  // After the move ctx.s holds the register's old value; clearing it makes an xColumn that sets no
  // result yield NULL instead of that leftover.
  tavrel3VdbeMemSetNull(&ctx.s);
  tavrel3_vtab_cursor* vc = cur->pVtabCursor;
  int rc = cur->pModule->xColumn(vc, &ctx, op->p2);
  takeError(p, vc->pVtab);
  // A module can also fail through the context while returning TAVREL_OK; the result value then
  // carries the message text.
  if (rc == TAVREL_OK && ctx.isError != 0) {
    rc = ctx.isError;
    const void* text = tavrel3ValueText(&ctx.s, TAVREL_UTF8);
    tavrel3VdbeSetErrorMessage(p, "%s", text != nullptr ? static_cast<const char*>(text) : "");
  }
  // allocFailed is tested too, as memory can run out while the result is being set without xColumn
  // returning an error. The local value has to be released on this path, since it is not moved
  // back to the register.
  if (rc != TAVREL_OK || p->db->allocFailed) {
    tavrel3VdbeMemRelease(&ctx.s);
    return finish(p, p->db->allocFailed ? TAVREL_NOMEM : rc, p->zErrMsg != nullptr);
  }
  if (tavrel3VdbeChangeEncoding(&ctx.s, tavrel3ConnEncoding(p->db)) != TAVREL_OK) {
    tavrel3VdbeMemRelease(&ctx.s);
    return finish(p, TAVREL_NOMEM, false);
  }
  tavrel3VdbeMemMove(dest, &ctx.s);
  tavrel3VdbeMemStoreType(dest);
  if (tavrel3VdbeMemTooBig(dest)) return {VDBE_DATA_TOOBIG, TAVREL_TOOBIG};
  return {VDBE_DATA_NEXT, TAVREL_OK};
}

static Result opVRowid(Vdbe* p, const VdbeOp* op) {
  VdbeCursor* cur = vtabCursor(p, op);
  if (cur == nullptr) return {VDBE_DATA_ABORT, TAVREL_INTERNAL};
  Mem* dest = &p->aMem[op->p2];
  if (cur->nullRow) {
    tavrel3VdbeMemSetNull(dest);
    return {VDBE_DATA_NEXT, TAVREL_OK};
  }
  tavrel3_vtab_cursor* vc = cur->pVtabCursor;
  tavrel3_int64 rowid = 0;
  int rc = cur->pModule->xRowid(vc, &rowid);
  takeError(p, vc->pVtab);
  // On failure the output register is left as it was.
  if (rc == TAVREL_OK) tavrel3VdbeMemSetInt64(dest, rowid);
  return finish(p, rc, p->zErrMsg != nullptr);
}

static Result opVRename(Vdbe* p, const VdbeOp* op) {
  auto* vtab = static_cast<tavrel3_vtab*>(op->p4.p);
  if (vtab == nullptr) return {VDBE_DATA_ABORT, TAVREL_INTERNAL};
  // A module without xRename has nothing to be told, and the instruction succeeds.
  if (vtab->pModule->xRename == nullptr) return {VDBE_DATA_NEXT, TAVREL_OK};
  Mem* name = &p->aMem[op->p1];
  // A purely numeric name must become text first: the integer 42 is passed on as "42". The
  // terminator matters because xRename receives a bare pointer with no length.
  bool isNumber = (name->flags & (MEM_Str | MEM_Blob)) == 0 && (name->flags & (MEM_Int | MEM_Real));
  if ((isNumber && tavrel3VdbeMemStringify(name, TAVREL_UTF8) != TAVREL_OK) ||
      tavrel3VdbeChangeEncoding(name, TAVREL_UTF8) != TAVREL_OK ||
      tavrel3VdbeMemNulTerminate(name) != TAVREL_OK) {
    return finish(p, TAVREL_NOMEM, false);
  }
  tavrel3VtabLock(vtab);
  int rc = vtab->pModule->xRename(vtab, (name->flags & MEM_Null) != 0 ? "" : name->z);
  takeError(p, vtab);
  tavrel3VtabUnlock(vtab);
  return finish(p, rc, p->zErrMsg != nullptr);
}

static Result opVUpdate(Vdbe* p, const VdbeOp* op) {
  auto* vtab = static_cast<tavrel3_vtab*>(op->p4.p);
  if (vtab == nullptr) return {VDBE_DATA_ABORT, TAVREL_INTERNAL};
  if (vtab->pModule->xUpdate == nullptr) {
    tavrel3VdbeSetErrorMessage(p, "read-only table");
    return {VDBE_DATA_ERROR, TAVREL_ERROR};
  }
  int argc = op->p2;
  Mem* args = &p->aMem[op->p3];
  for (int i = 0; i < argc; i++) {
    tavrel3VdbeMemStoreType(&args[i]);
    p->apArg[i] = &args[i];
  }
  tavrel3_int64 rowid = 0;
  tavrel3VtabLock(vtab);
  int rc = vtab->pModule->xUpdate(vtab, argc, p->apArg, &rowid);
  takeError(p, vtab);
  tavrel3VtabUnlock(vtab);
  if (rc == TAVREL_OK) {
    // P1 decides whether the rowid reported by xUpdate becomes the connection's last rowid. The
    // change count goes up by one for each successful call, whatever P1 is.
    if (op->p1 != 0) p->db->lastRowid = rowid;
    p->nChange++;
  }
  return finish(p, rc, p->zErrMsg != nullptr);
}

// Only VFilter and VNext can move *pc. For an opcode not handled here *rc is left unwritten.
int tavrel3VdbeExecVtab(Vdbe* p, VdbeOp* op, int* pc, int* rc) {
  Connection* c = p->db;
  Result r{VDBE_DATA_NEXT, TAVREL_OK};
  switch (op->opcode) {
    case OP_VBegin: {
      char* message = nullptr;
      // Repeating this for a table already in the transaction list succeeds without a second
      // xBegin.
      int code = tavrel3VtabBegin(c, static_cast<tavrel3_vtab*>(op->p4.p), &message);
      setMessage(p, message);
      // Looks at this call's own message, not at p->zErrMsg, which may still hold an earlier one.
      // The pointer is only compared with null, as the program owns the text by now.
      r = finish(p, code, message != nullptr);
      break;
    }
    case OP_VCreate: {
      char* message = nullptr;
      // The range is checked here because tavrel3VtabCallCreate indexes the database array with P1
      // directly; the same holds for VDestroy.
      int code = op->p1 >= 0 && op->p1 < c->databaseCount
                     ? tavrel3VtabCallCreate(c, op->p1, op->p4.z, &message)
                     : TAVREL_INTERNAL;
      setMessage(p, message);
      r = finish(p, code, message != nullptr);
      break;
    }
    case OP_VDestroy: {
      char* message = nullptr;
      // The value 2 sets a destroy apart from the 1 used around xFilter, xNext and xClose.
      p->inVtabMethod = 2;
      int code = op->p1 >= 0 && op->p1 < c->databaseCount
                     ? tavrel3VtabCallDestroy(c, op->p1, op->p4.z, &message)
                     : TAVREL_INTERNAL;
      p->inVtabMethod = 0;
      setMessage(p, message);
      r = finish(p, code, message != nullptr);
      break;
    }
    case OP_VOpen: r = opVOpen(p, op); break;
    case OP_VFilter: r = opVFilter(p, op, pc); break;
    case OP_VNext: r = opVNext(p, op, pc); break;
    case OP_VColumn: r = opVColumn(p, op); break;
    case OP_VRowid: r = opVRowid(p, op); break;
    case OP_VRename: r = opVRename(p, op); break;
    case OP_VUpdate: r = opVUpdate(p, op); break;
    default: return VDBE_DATA_UNAVAILABLE;
  }
  *rc = r.rc;
  return r.kind;
}
