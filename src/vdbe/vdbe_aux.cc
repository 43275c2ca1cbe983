// Building programs and their lifecycle: make ready, EXPLAIN listing, the bookkeeping around a
// step, halt, reset, finalise and delete. A program in any state can be deleted without leaks;
// labels are negative until make-ready resolves them into addresses.
#include <cstdarg>
#include <cstring>

#include "btree/btree.h"
#include "main/tavrel3.h"
#include "os/mem.h"
#include "os/vfs.h"
#include "parse/schema.h"
#include "util/printf.h"
#include "util/util.h"
#include "vdbe/vdbe_int.h"
#include "vdbe/vdbe.h"
#include "vdbe/vdbe_data.h"
#include "vtab/vtab.h"


// Carries a program from an empty record to its removal. Instructions and labels are appended to
// growing arrays; make-ready then replaces labels by addresses, carves the run-time arrays and
// marks the program runnable. A step runs the interpreter or lists one instruction, and pc stays
// at -1 until the first step has counted the program as active. Halt closes cursors, commits or
// rolls back and lowers those counts; reset reports the error and frees run-time values, after
// which make-ready must come before another step. The magic field guards these transitions.
Vdbe* tavrel3VdbeCreate(Connection* c) {
  auto* p = static_cast<Vdbe*>(tavrel3DbMallocZero(c, sizeof(Vdbe)));
  if (p == nullptr) return nullptr;
  p->db = c;
  if (c->statements != nullptr) c->statements->pPrev = p;
  p->pNext = c->statements;
  p->pPrev = nullptr;
  c->statements = p;
  p->magic = VDBE_MAGIC_INIT;
  p->pc = -1;
  p->errorAction = OE_Abort;
  return p;
}

void tavrel3VdbeSetSql(Vdbe* p, const char* sql, int length, int isPrepareV2) {
  if (p == nullptr) return;
  p->isPrepareV2 = static_cast<std::uint8_t>(isPrepareV2 != 0);
  if (length < 0) length = static_cast<int>(std::strlen(sql));
  tavrel3DbFree(p->db, p->zSql);
  p->zSql = tavrel3DbStrNDup(p->db, sql, length);
  p->nSql = p->zSql != nullptr ? length : 0;
}

// Grows the instruction array: 51 entries first, then doubling; the capacity recorded is what
// the allocation can really hold.
static bool growOpArray(Vdbe* p, int atLeast) {
  // From nothing, a request for 120 entries goes 51, 102, 204. On failure the old array and its
  // capacity stay as they were.
  int want = p->nOpAlloc == 0 ? 51 : 2 * p->nOpAlloc;
  while (want < atLeast) want *= 2;
  auto* grown = static_cast<VdbeOp*>(
      tavrel3DbRealloc(p->db, p->aOp, want * static_cast<int>(sizeof(VdbeOp))));
  if (grown == nullptr) return false;
  p->nOpAlloc = tavrel3DbMallocSize(p->db, grown) / static_cast<int>(sizeof(VdbeOp));
  p->aOp = grown;
  return true;
}

// Raises the highest jump target for jump instruction o (OP_Jump lands on P1, P2 and P3).
static void noteJumpTarget(Vdbe* p, const VdbeOp* o) {
  // Labels are negative, so an unresolved jump does not raise the mark; tavrel3VdbeResolveLabel
  // raises it when the label gets its address.
  if (o->p2 > p->jumpTargetHigh) p->jumpTargetHigh = o->p2;
  if (o->opcode == OP_Jump) {
    if (o->p1 > p->jumpTargetHigh) p->jumpTargetHigh = o->p1;
    if (o->p3 > p->jumpTargetHigh) p->jumpTargetHigh = o->p3;
  }
}

// Appends one instruction and returns its address. When the array cannot grow the result is 0,
// which is also the address of the first instruction, so the result alone does not tell of
// failure.
int tavrel3VdbeAddOp3(Vdbe* p, int op, int p1, int p2, int p3) {
  int addr = p->nOp;
  if (p->nOpAlloc <= addr && !growOpArray(p, addr + 1)) return 0;
  p->nOp++;
  VdbeOp* o = &p->aOp[addr];
  o->opcode = static_cast<std::uint8_t>(op);
  o->p5 = 0;
  o->p1 = p1;
  o->p2 = p2;
  o->p3 = p3;
  o->p4.p = nullptr;
  o->p4type = P4_NOTUSED;
  p->expired = 0;
  if (tavrel3VdbeOpcodeHasProperty(op, OPFLG_JUMP)) noteJumpTarget(p, o);
  return addr;
}
int tavrel3VdbeAddOp0(Vdbe* p, int op) { return tavrel3VdbeAddOp3(p, op, 0, 0, 0); }
int tavrel3VdbeAddOp1(Vdbe* p, int op, int p1) { return tavrel3VdbeAddOp3(p, op, p1, 0, 0); }
int tavrel3VdbeAddOp2(Vdbe* p, int op, int p1, int p2) {
  return tavrel3VdbeAddOp3(p, op, p1, p2, 0);
}
int tavrel3VdbeAddOp4(Vdbe* p, int op, int p1, int p2, int p3, const char* p4, int p4type) {
  int addr = tavrel3VdbeAddOp3(p, op, p1, p2, p3);
  tavrel3VdbeChangeP4(p, addr, p4, p4type);
  return addr;
}

int tavrel3VdbeAddOpList(Vdbe* p, int count, const VdbeOpList* list) {
  // Room for the whole list is taken first, so either every entry is appended or none.
  if (p->nOp + count > p->nOpAlloc && !growOpArray(p, p->nOp + count)) return 0;
  int first = p->nOp;
  for (int i = 0; i < count; ++i) {
    VdbeOp* o = &p->aOp[first + i];
    o->opcode = list[i].opcode;
    o->p1 = list[i].p1;
    int p2 = list[i].p2;
    // A negative P2 of a jump names an entry of the list itself, -1 - k meaning entry k: with
    // first at 10, -4 becomes 10 - 1 + 4 = 13, which is entry 3.
    if (tavrel3VdbeOpcodeHasProperty(o->opcode, OPFLG_JUMP) && p2 < 0) p2 = first - 1 - p2;
    o->p2 = p2;
    o->p3 = list[i].p3;
    o->p4type = P4_NOTUSED;
    o->p4.p = nullptr;
    o->p5 = 0;
    if (tavrel3VdbeOpcodeHasProperty(o->opcode, OPFLG_JUMP)) noteJumpTarget(p, o);
  }
  p->nOp += count;
  return first;
}

// Hands out -1, -2, -3 and so on, which cannot be mistaken for addresses, as those start at 0. A
// jump carries the label in P2 until tavrel3VdbeMakeReady looks up the address stored by
// tavrel3VdbeResolveLabel.
int tavrel3VdbeMakeLabel(Vdbe* p) {
  int i = p->nLabel++;
  if (i >= p->nLabelAlloc) {
    int want = 2 * p->nLabelAlloc + 5;
    auto* grown = static_cast<int*>(
        tavrel3DbReallocOrFree(p->db, p->aLabel, want * static_cast<int>(sizeof(int))));
    p->aLabel = grown;
    p->nLabelAlloc = grown != nullptr ? tavrel3DbMallocSize(p->db, grown) /
                                            static_cast<int>(sizeof(int))
                                      : 0;
  }
  if (p->aLabel != nullptr) p->aLabel[i] = -1;
  return -1 - i;
}

void tavrel3VdbeResolveLabel(Vdbe* p, int label) {
  // Inverts the numbering: label -3 is slot 2. The label gets the address of the next instruction
  // to be added.
  int j = -1 - label;
  if (j >= 0 && j < p->nLabel && p->aLabel != nullptr) p->aLabel[j] = p->nOp;
  if (p->nOp > p->jumpTargetHigh) p->jumpTargetHigh = p->nOp;
}

// An address asked for is usually one to jump back to (a loop's top): it counts as a target.
int tavrel3VdbeCurrentAddr(Vdbe* p) {
  if (p->nOp > p->jumpTargetHigh) p->jumpTargetHigh = p->nOp;
  return p->nOp;
}

void tavrel3VdbeChangeP1(Vdbe* p, int addr, int value) {
  if (p != nullptr && addr >= 0 && addr < p->nOp) {
    p->aOp[addr].p1 = value;
    if (p->aOp[addr].opcode == OP_Jump) noteJumpTarget(p, &p->aOp[addr]);
  }
}
void tavrel3VdbeChangeP2(Vdbe* p, int addr, int value) {
  if (p != nullptr && addr >= 0 && addr < p->nOp) {
    p->aOp[addr].p2 = value;
    if (tavrel3VdbeOpcodeHasProperty(p->aOp[addr].opcode, OPFLG_JUMP)) {
      noteJumpTarget(p, &p->aOp[addr]);
    }
  }
}
void tavrel3VdbeChangeP3(Vdbe* p, int addr, int value) {
  if (p != nullptr && addr >= 0 && addr < p->nOp) {
    p->aOp[addr].p3 = value;
    if (p->aOp[addr].opcode == OP_Jump) noteJumpTarget(p, &p->aOp[addr]);
  }
}
void tavrel3VdbeChangeP5(Vdbe* p, std::uint8_t value) {
  // Applies to the instruction added last, so the call must come before the next one is appended.
  if (p != nullptr && p->nOp > 0) p->aOp[p->nOp - 1].p5 = value;
}
void tavrel3VdbeJumpHere(Vdbe* p, int addr) { tavrel3VdbeChangeP2(p, addr, p->nOp); }

// Bit i of mask keeps slot i: mask 5 keeps slots 0 and 2. Slots past 31 have no bit and are
// released by every call, and mask 0 releases all. Clearing the data pointer keeps a later call
// from running the destructor twice.
void tavrel3VdbeDeleteAuxData(VdbeFunc* func, int mask) {
  for (int i = 0; i < func->nAux; ++i) {
    AuxData* aux = &func->apAux[i];
    if ((i > 31 || !(mask & (1u << i))) && aux->data != nullptr) {
      if (aux->destructor != nullptr) aux->destructor(aux->data);
      aux->data = nullptr;
    }
  }
}

static void freeEphemeralFunc(Connection* c, FuncDef* def) {
  if (def != nullptr && (def->flags & TAVREL_FUNC_EPHEM)) tavrel3DbFree(c, def);
}

// Frees what an instruction owns through P4. Kinds that fall to the default, such as P4_STATIC,
// P4_COLLSEQ, P4_VTAB and P4_KEYINFO_STATIC, are left alone, so a new owned kind has to be added
// here or it leaks.
static void freeP4(Connection* c, int kind, void* p4) {
  if (p4 == nullptr) return;
  switch (kind) {
    case P4_REAL:
    case P4_INT64:
    case P4_MPRINTF:
    case P4_DYNAMIC:
    case P4_KEYINFO:
    case P4_INTARRAY:
    case P4_KEYINFO_HANDOFF:
      tavrel3DbFree(c, p4);
      break;
    case P4_VDBEFUNC: {
      auto* vf = static_cast<VdbeFunc*>(p4);
      freeEphemeralFunc(c, vf->func);
      tavrel3VdbeDeleteAuxData(vf, 0);
      tavrel3DbFree(c, vf);
      break;
    }
    case P4_FUNCDEF:
      freeEphemeralFunc(c, static_cast<FuncDef*>(p4));
      break;
    case P4_MEM:
      tavrel3ValueFree(static_cast<Mem*>(p4));
      break;
    default:
      break;
  }
}

// Blanks instructions in place instead of removing them, so addresses held by jumps stay valid.
// The range is cut off at nOp, and a negative addr changes nothing.
void tavrel3VdbeChangeToNoop(Vdbe* p, int addr, int count) {
  if (p == nullptr || p->aOp == nullptr) return;
  for (int i = addr; i < addr + count && i >= 0 && i < p->nOp; ++i) {
    VdbeOp* o = &p->aOp[i];
    freeP4(p->db, o->p4type, o->p4.p);
    std::memset(o, 0, sizeof(*o));
    o->opcode = OP_Noop;
  }
}

void tavrel3VdbeChangeP4(Vdbe* p, int addr, const char* value, int kind) {
  Connection* c = p->db;
  if (p->aOp == nullptr || c->allocFailed) {
    // Nothing can be stored, so an owned value is freed here in the program's place. A P4_KEYINFO
    // is the exception: it would only have been copied and remains the caller's.
    if (kind != P4_KEYINFO) freeP4(c, kind, const_cast<char*>(value));
    return;
  }
  if (addr < 0 || addr >= p->nOp) {
    addr = p->nOp - 1;
    if (addr < 0) return;
  }
  VdbeOp* o = &p->aOp[addr];
  freeP4(c, o->p4type, o->p4.p);
  o->p4.p = nullptr;
  // The integer travels in the pointer argument, so this test comes before the one for null: the
  // value 0 arrives as a null pointer.
  if (kind == P4_INT32) {
    o->p4.i = static_cast<int>(reinterpret_cast<std::intptr_t>(value));
    o->p4type = P4_INT32;
  } else if (value == nullptr) {
    o->p4.p = nullptr;
    o->p4type = P4_NOTUSED;
  } else if (kind == P4_KEYINFO) {
    const auto* from = reinterpret_cast<const KeyInfo*>(value);
    int n = from->nField;
    // The struct already holds one collation slot, so only n - 1 are added. With 8-byte pointers
    // and three fields, head is 32 + 2 * 8 = 48, and three sort-order bytes follow for a block of
    // 51 bytes.
    int head = static_cast<int>(sizeof(KeyInfo)) + (n > 0 ? n - 1 : 0) *
                                                        static_cast<int>(sizeof(CollSeq*));
    auto* copy = static_cast<KeyInfo*>(tavrel3DbMallocRaw(c, head + n));
    if (copy == nullptr) {
      c->allocFailed = 1;
      o->p4type = P4_NOTUSED;
      return;
    }
    std::memcpy(copy, from, static_cast<std::size_t>(head));
    if (from->aSortOrder != nullptr) {
      // The copied pointer still refers to the source's array. Turning it to the bytes inside this
      // block makes the sort order independent of the source and lets one free release everything.
      copy->aSortOrder = reinterpret_cast<std::uint8_t*>(copy) + head;
      std::memcpy(copy->aSortOrder, from->aSortOrder, static_cast<std::size_t>(n));
    }
    o->p4.pKeyInfo = copy;
    o->p4type = P4_KEYINFO;
  } else if (kind == P4_KEYINFO_HANDOFF) {
    o->p4.p = const_cast<char*>(value);
    // Recorded as plain P4_KEYINFO, so freeing and listing treat it like a copied one.
    o->p4type = P4_KEYINFO;
  } else if (kind < 0 && kind != P4_TRANSIENT) {
    o->p4.p = const_cast<char*>(value);
    o->p4type = static_cast<std::int8_t>(kind);
  } else {
    int n = kind > 0 ? kind : static_cast<int>(std::strlen(value));
    o->p4.z = tavrel3DbStrNDup(c, value, n);
    o->p4type = o->p4.z != nullptr ? P4_DYNAMIC : P4_NOTUSED;
  }
}

// The result points into the instruction array, which may move when an instruction is added, so it
// must not be kept across additions.
VdbeOp* tavrel3VdbeGetOp(Vdbe* p, int addr) {
  if (p == nullptr || addr < 0 || addr >= p->nOp) return nullptr;
  return &p->aOp[addr];
}

// Sets one bit for each database, 3 giving the value 8. ProgramBtreeMutexes picks the B-trees it
// locks from this mask, so a shareable one that is not named here is used without its mutex.
void tavrel3VdbeUsesBtree(Vdbe* p, int database) {
  // The lock array of shareable B-trees needs the connection's attached databases, which do
  // not record their B-trees yet; until then the mask is all that is kept.
  if (database >= 0 && database < 32) p->btreeMask |= 1u << database;
}

// Without this mark tavrel3VdbeHalt does not report nChange to the connection.
void tavrel3VdbeCountChanges(Vdbe* p) { p->changeCntOn = 1; }

static void releaseColNames(Vdbe* p) {
  if (p->aColName == nullptr) return;
  for (int i = 0; i < 2 * p->nResColumn; ++i) tavrel3VdbeMemRelease(&p->aColName[i]);
  tavrel3DbFree(p->db, p->aColName);
  p->aColName = nullptr;
}

void tavrel3VdbeSetNumCols(Vdbe* p, int count) {
  releaseColNames(p);
  p->nResColumn = count;
  if (count <= 0) return;
  p->aColName = static_cast<Mem*>(
      tavrel3DbMallocZero(p->db, 2 * count * static_cast<int>(sizeof(Mem))));
  if (p->aColName == nullptr) {
    p->nResColumn = 0;
    return;
  }
  for (int i = 0; i < 2 * count; ++i) {
    p->aColName[i].flags = MEM_Null;
    p->aColName[i].type = TAVREL_NULL;
    p->aColName[i].db = p->db;
  }
}

int tavrel3VdbeSetColName(Vdbe* p, int column, int kind, const char* text,
                          void (*destructor)(void*)) {
  if (p->db->allocFailed || p->aColName == nullptr || column < 0 || column >= p->nResColumn ||
      kind < 0 || kind > 1) {
    // The text was handed over with its destructor, so it is released even when refused.
    // TAVREL_STATIC and TAVREL_TRANSIENT are markers, not functions to call.
    if (destructor != TAVREL_STATIC && destructor != TAVREL_TRANSIENT && text != nullptr) {
      destructor(const_cast<char*>(text));
    }
    return TAVREL_NOMEM;
  }
  // Names fill the first nResColumn cells and declared types the rest: with 3 columns, the type of
  // column 2 is cell 2 + 1 * 3 = 5.
  Mem* m = &p->aColName[column + kind * p->nResColumn];
  int rc = tavrel3VdbeMemSetStr(m, text, -1, TAVREL_UTF8, destructor);
  if (rc == TAVREL_NOMEM) p->db->allocFailed = 1;
  return rc;
}

// Carves count * size bytes, 8-aligned, from *cursor within [*cursor, end); null when there is
// no room, in which case *needed grows by what was asked.
static void* carve(char** cursor, char* end, int size, int* needed) {
  // Rounds up to a multiple of 8, so 20 takes 24 bytes and 24 stays 24; the next piece then starts
  // aligned.
  int rounded = (size + 7) & ~7;
  if (*cursor != nullptr && end - *cursor >= rounded) {
    void* out = *cursor;
    *cursor += rounded;
    return out;
  }
  *needed += rounded;
  return nullptr;
}

// Turns a built program into a runnable one. A negative nVar skips both the scan and the carving
// and keeps the arrays that are there already.
void tavrel3VdbeMakeReady(Vdbe* p, int nVar, int nMem, int nCursor, int isExplain) {
  Connection* c = p->db;
  p->magic = VDBE_MAGIC_RUN;
  if (nVar >= 0 && !c->allocFailed) {
    int nArg = 0;
    bool hasStatement = false;
    bool mayAbort = false;
    p->readOnly = 1;
    for (int i = 0; i < p->nOp; ++i) {
      VdbeOp* o = &p->aOp[i];
      switch (o->opcode) {
        case OP_Function:
        case OP_AggStep:
          if (o->p5 > nArg) nArg = o->p5;
          break;
        case OP_VUpdate:
          if (o->p2 > nArg) nArg = o->p2;
          mayAbort = true;
          break;
        case OP_VFilter:
          // The argument count of OP_VFilter is read from P1 of the instruction before it, so the
          // two must stay adjacent.
          if (i > 0 && p->aOp[i - 1].p1 > nArg) nArg = p->aOp[i - 1].p1;
          break;
        case OP_Transaction:
          if (o->p2 != 0) p->readOnly = 0;
          break;
        case OP_Statement:
          hasStatement = true;
          break;
        case OP_Halt:
        case OP_HaltIfNull:
          // A NOT NULL check halts through HaltIfNull: its abort must undo the statement too.
          if (o->p1 == TAVREL_CONSTRAINT && o->p2 == OE_Abort) mayAbort = true;
          break;
        case OP_MustBeInt:
          // Without a jump target a value that is no integer (a new rowid) aborts the statement.
          if (o->p2 == 0) mayAbort = true;
          break;
        case OP_Destroy:
        case OP_VRename:
          mayAbort = true;
          break;
        default:
          break;
      }
      if (tavrel3VdbeOpcodeHasProperty(o->opcode, OPFLG_JUMP) && o->p2 < 0) {
        // Label -3 is slot 2, as in tavrel3VdbeResolveLabel. A resolved P2 is no longer negative,
        // so a later make-ready leaves it alone although the label array is gone by then.
        int j = -1 - o->p2;
        o->p2 = (p->aLabel != nullptr && j < p->nLabel) ? p->aLabel[j] : 0;
      }
    }
    tavrel3DbFree(c, p->aLabel);
    p->aLabel = nullptr;
    p->nLabel = p->nLabelAlloc = 0;
    // A statement savepoint is needed only to undo one statement while its transaction lives on.
    // If the scan found nothing that may abort, it is dropped, and the Noop in its place keeps all
    // addresses.
    if (hasStatement && !mayAbort) {
      for (int i = 0; i < p->nOp; ++i) {
        if (p->aOp[i].opcode == OP_Statement) p->aOp[i].opcode = OP_Noop;
      }
      p->usesStmtJournal = 0;
    } else {
      p->usesStmtJournal = hasStatement ? 1 : 0;
    }
    nMem += nCursor;
    // tavrel3VdbeList writes its rows into cells 1 to 8, however few registers the program itself
    // uses.
    if (isExplain && nMem < 10) nMem = 10;

    // Everything is carved from one zeroed block: registers (index 0 unused), parameters,
    // argument pointers, parameter names, cursors.
    int needed = 0;
    // With a null cursor, carve only adds up sizes. The five calls here and the five below must
    // ask for the same amounts, or the second round runs out of room and leaves an array null.
    char* none = nullptr;
    carve(&none, nullptr, (nMem + 1) * static_cast<int>(sizeof(Mem)), &needed);
    carve(&none, nullptr, nVar * static_cast<int>(sizeof(Mem)), &needed);
    carve(&none, nullptr, nArg * static_cast<int>(sizeof(Mem*)), &needed);
    carve(&none, nullptr, nVar * static_cast<int>(sizeof(char*)), &needed);
    carve(&none, nullptr, nCursor * static_cast<int>(sizeof(VdbeCursor*)), &needed);
    tavrel3DbFree(c, p->pFree);
    p->pFree = tavrel3DbMallocZero(c, needed);
    if (p->pFree != nullptr) {
      char* cursor = static_cast<char*>(p->pFree);
      char* end = cursor + needed;
      int unused = 0;
      p->aMem = static_cast<Mem*>(carve(&cursor, end, (nMem + 1) * static_cast<int>(sizeof(Mem)),
                                        &unused));
      p->aVar = static_cast<Mem*>(carve(&cursor, end, nVar * static_cast<int>(sizeof(Mem)),
                                        &unused));
      p->apArg = static_cast<Mem**>(carve(&cursor, end, nArg * static_cast<int>(sizeof(Mem*)),
                                          &unused));
      p->azVar = static_cast<char**>(carve(&cursor, end, nVar * static_cast<int>(sizeof(char*)),
                                           &unused));
      p->apCsr = static_cast<VdbeCursor**>(
          carve(&cursor, end, nCursor * static_cast<int>(sizeof(VdbeCursor*)), &unused));
      p->nMem = nMem;
      p->nVar = nVar;
      p->nArgAlloc = nArg;
      p->nCursor = nCursor;
      for (int i = 0; i < nVar; ++i) {
        p->aVar[i].flags = MEM_Null;
        p->aVar[i].type = TAVREL_NULL;
        p->aVar[i].db = c;
      }
      for (int i = 1; i <= nMem; ++i) {
        p->aMem[i].flags = MEM_Null;
        p->aMem[i].type = TAVREL_NULL;
        p->aMem[i].db = c;
      }
    } else {
      c->allocFailed = 1;
      p->aMem = nullptr;
      p->aVar = nullptr;
      // The zero counts keep halt and delete from walking apCsr and azVar, whose pointers are not
      // cleared here.
      p->nMem = p->nVar = p->nCursor = p->nArgAlloc = 0;
    }
  }
  // Tells tavrel3VdbeStep that the run has not begun, so that its next call does the counting.
  p->pc = -1;
  // A program whose registers could not be had keeps failing with TAVREL_NOMEM, also after a
  // reset, instead of running without them.
  p->rc = p->aMem == nullptr ? TAVREL_NOMEM : TAVREL_OK;
  p->errorAction = OE_Abort;
  if (isExplain) p->explain = static_cast<std::uint8_t>(isExplain);
  p->magic = VDBE_MAGIC_RUN;
  p->nChange = 0;
  p->cacheCtr = 1;
  p->minWriteFileFormat = 255;
  p->iStatement = 0;
}

void tavrel3VdbeSetErrorMessage(Vdbe* p, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  tavrel3DbFree(p->db, p->zErrMsg);
  // Not bound by the connection's length limit: a low limit must not swallow the reason.
  p->zErrMsg = tavrel3VMPrintf(nullptr, format, ap);
  va_end(ap);
}

// ---------------------------------------------------------------------------------------------
// EXPLAIN listing.

// Renders P4 as EXPLAIN shows it into buffer (32 bytes); text P4 is returned whole instead.
static const char* displayP4(const VdbeOp* o, char* buffer) {
  const int size = 32;
  buffer[0] = 0;
  switch (o->p4type) {
    case P4_KEYINFO:
    case P4_KEYINFO_STATIC: {
      const KeyInfo* k = o->p4.pKeyInfo;
      // Builds, for example, "keyinfo(2,BINARY,-NOCASE)": the field count, then the collation
      // names, with a minus sign for a descending field and "nil" where there is no collation.
      tavrel3_snprintf(size, buffer, "keyinfo(%d", k->nField);
      int n = static_cast<int>(std::strlen(buffer));
      for (int j = 0; j < k->nField; ++j) {
        const CollSeq* coll = k->aColl[j];
        if (coll != nullptr) {
          int len = static_cast<int>(std::strlen(coll->name));
          if (n + len > size - 6) {
            std::memcpy(&buffer[n], ",...", 4);
            n += 4;
            break;
          }
          buffer[n++] = ',';
          if (k->aSortOrder != nullptr && k->aSortOrder[j]) buffer[n++] = '-';
          std::memcpy(&buffer[n], coll->name, static_cast<std::size_t>(len) + 1);
          n += len;
        } else if (n + 4 < size - 6) {
          std::memcpy(&buffer[n], ",nil", 4);
          n += 4;
        }
      }
      buffer[n++] = ')';
      buffer[n] = 0;
      return buffer;
    }
    case P4_COLLSEQ:
      tavrel3_snprintf(size, buffer, "collseq(%.20s)", o->p4.pColl->name);
      return buffer;
    case P4_FUNCDEF:
      tavrel3_snprintf(size, buffer, "%s(%d)", o->p4.pFunc->name, o->p4.pFunc->argCount);
      return buffer;
    case P4_INT64:
      tavrel3_snprintf(size, buffer, "%lld", static_cast<long long>(*o->p4.pI64));
      return buffer;
    case P4_INT32:
      tavrel3_snprintf(size, buffer, "%d", o->p4.i);
      return buffer;
    case P4_REAL:
      tavrel3_snprintf(size, buffer, "%.16g", *o->p4.pReal);
      return buffer;
    case P4_MEM: {
      const Mem* m = o->p4.pMem;
      if (m->flags & MEM_Str) return m->z;
      if (m->flags & MEM_Int) {
        tavrel3_snprintf(size, buffer, "%lld", static_cast<long long>(m->u.i));
      } else if (m->flags & MEM_Real) {
        tavrel3_snprintf(size, buffer, "%.16g", m->r);
      }
      return buffer;
    }
    case P4_VTAB:
      tavrel3_snprintf(size, buffer, "vtab:%p:%p", o->p4.p,
                       static_cast<const void*>(static_cast<tavrel3_vtab*>(o->p4.p)->pModule));
      return buffer;
    case P4_INTARRAY:
      tavrel3_snprintf(size, buffer, "intarray");
      return buffer;
    case P4_DYNAMIC:
    case P4_STATIC:
    case P4_MPRINTF:
      return o->p4.z != nullptr ? o->p4.z : buffer;
    default:
      return buffer;
  }
}

int tavrel3VdbeList(Vdbe* p) {
  Connection* c = p->db;
  // Has to come before the registers are touched: make-ready leaves TAVREL_NOMEM in rc when aMem
  // is null.
  if (p->rc == TAVREL_NOMEM) {
    c->allocFailed = 1;
    return TAVREL_ERROR;
  }
  Mem* row = &p->aMem[1];
  // The previous row's cells may hold text copied for the caller.
  for (int i = 0; i < 8; ++i) tavrel3VdbeMemRelease(&row[i]);
  for (int i = 0; i < 8; ++i) {
    row[i].flags = MEM_Null;
    row[i].type = TAVREL_NULL;
  }
  p->pResultSet = nullptr;
  int i;
  // pc is the listing position kept between steps. With explain at 2, everything but OP_Explain is
  // passed over, so one step may move several addresses on.
  do {
    i = p->pc++;
  } while (i < p->nOp && p->explain == 2 && p->aOp[i].opcode != OP_Explain);
  if (i >= p->nOp) {
    p->rc = TAVREL_OK;
    return TAVREL_DONE;
  }
  if (c->interrupted) {
    p->rc = TAVREL_INTERRUPT;
    tavrel3VdbeSetErrorMessage(p, "%s", tavrel3ErrStr(TAVREL_INTERRUPT));
    return TAVREL_ERROR;
  }
  const VdbeOp* o = &p->aOp[i];
  char buffer[32];
  if (p->explain == 1) {
    tavrel3VdbeMemSetInt64(&row[0], i);
    (void)tavrel3VdbeMemSetStr(&row[1], tavrel3OpcodeName(o->opcode), -1, TAVREL_UTF8,
                               TAVREL_STATIC);
    tavrel3VdbeMemSetInt64(&row[2], o->p1);
    tavrel3VdbeMemSetInt64(&row[3], o->p2);
    tavrel3VdbeMemSetInt64(&row[4], o->p3);
    const char* p4 = displayP4(o, buffer);
    // The local buffer ends with this call, so text in it has to be copied; other P4 text belongs
    // to the instruction and is referred to in place.
    int rc = tavrel3VdbeMemSetStr(&row[5], p4, -1, TAVREL_UTF8,
                                  p4 == buffer ? TAVREL_TRANSIENT : TAVREL_STATIC);
    char p5[3];
    tavrel3_snprintf(sizeof(p5), p5, "%.2x", o->p5);
    if (rc == TAVREL_OK) rc = tavrel3VdbeMemSetStr(&row[6], p5, 2, TAVREL_UTF8, TAVREL_TRANSIENT);
    tavrel3VdbeMemSetNull(&row[7]);
    p->nResColumn = p->nResColumn == 0 ? 8 : p->nResColumn;
    if (rc == TAVREL_NOMEM) {
      c->allocFailed = 1;
      p->rc = TAVREL_NOMEM;
      return TAVREL_ERROR;
    }
  } else {
    tavrel3VdbeMemSetInt64(&row[0], o->p1);
    tavrel3VdbeMemSetInt64(&row[1], o->p2);
    const char* p4 = displayP4(o, buffer);
    int rc = tavrel3VdbeMemSetStr(&row[2], p4, -1, TAVREL_UTF8,
                                  p4 == buffer ? TAVREL_TRANSIENT : TAVREL_STATIC);
    p->nResColumn = p->nResColumn == 0 ? 3 : p->nResColumn;
    if (rc == TAVREL_NOMEM) {
      c->allocFailed = 1;
      p->rc = TAVREL_NOMEM;
      return TAVREL_ERROR;
    }
  }
  for (int k = 0; k < 8; ++k) tavrel3VdbeMemStoreType(&row[k]);
  p->pResultSet = row;
  p->rc = TAVREL_OK;
  return TAVREL_ROW;
}

// ---------------------------------------------------------------------------------------------
// Halting, statement transactions and the connection's transaction state.

// tavrel3VdbeCloseStatement, tavrel3RollbackAll, tavrel3CloseSavepoints,
// tavrel3CommitInternalChanges and tavrel3VdbeCommit live with the transaction instructions in
// vdbe_data.cc; tavrel3VdbeFreeCursor with the cursors in vdbe_cursor.cc.

void tavrel3VdbeSetChanges(Connection* c, int count) {
  c->changeCount = count;
  c->totalChangeCount += count;
}

void tavrel3ExpirePreparedStatements(Connection* c) {
  // This only marks the programs. tavrel3VdbeStep looks at the mark while pc is at most 0, so it
  // does not turn away a program that is further into its run.
  for (Vdbe* p = c->statements; p != nullptr; p = p->pNext) p->expired = 1;
}

// Holds the mutexes of the shareable B-trees a program uses (its B-tree mask) while it runs,
// halts or closes its cursors: connections of other threads share those files' caches, and
// cursor calls do not take the mutex themselves. The handles are entered in the global order
// and left as entered, even if the connection attaches or detaches files meanwhile.
class ProgramBtreeMutexes {
 public:
  explicit ProgramBtreeMutexes(Vdbe* p) {
    Connection* c = p->db;
    if (c->databases == nullptr || (c->flags & TAVREL_SharedCache) == 0) return;
    // 32 is both the number of bits in btreeMask and the size of handles_.
    for (int i = 0; i < c->databaseCount && i < 32; ++i) {
      Btree* bt = c->databases[i].btree;
      if ((p->btreeMask & (1u << i)) && bt != nullptr && tavrel3BtreeSharable(bt)) {
        handles_[count_++] = bt;
      }
    }
    tavrel3BtreeMutexArrayEnter(handles_, count_);
  }
  ProgramBtreeMutexes(const ProgramBtreeMutexes&) = delete;
  ProgramBtreeMutexes& operator=(const ProgramBtreeMutexes&) = delete;
  ~ProgramBtreeMutexes() { tavrel3BtreeMutexArrayLeave(handles_, count_); }

 private:
  Btree* handles_[32];
  int count_ = 0;
};

static void closeAllCursors(Vdbe* p) {
  if (p->apCsr == nullptr) return;
  for (int i = 0; i < p->nCursor; ++i) {
    if (p->apCsr[i] != nullptr) {
      tavrel3VdbeFreeCursor(p, p->apCsr[i]);
      // Cleared so that halt, reset and delete, which all come through here, do not free the
      // cursor again.
      p->apCsr[i] = nullptr;
    }
  }
}

// Before a whole-transaction rollback the connection's other statements may still hold cursors
// into pages the rollback replaces: every cursor of a B-tree in a write transaction is made to
// answer TAVREL_ABORT from its next move instead.
static void tripWriteCursors(Connection* c) {
  for (int i = 0; c->databases != nullptr && i < c->databaseCount; ++i) {
    Btree* bt = c->databases[i].btree;
    if (bt != nullptr && tavrel3BtreeIsInTrans(bt)) tavrel3BtreeTripAllCursors(bt, TAVREL_ABORT);
  }
}

int tavrel3VdbeHalt(Vdbe* p) {
  Connection* c = p->db;
  // Declared early so that it is destroyed last: the mutexes cover cursor closing, commit and
  // rollback on every return path.
  ProgramBtreeMutexes held(p);
  if (c->allocFailed) p->rc = TAVREL_NOMEM;
  closeAllCursors(p);
  // A program that is already halted ends here, so the counts below are not lowered twice.
  if (p->magic != VDBE_MAGIC_RUN) return TAVREL_OK;
  // pc is -1 until the first step counts the program as active, so one that never started has
  // nothing to commit or to count down.
  if (p->pc >= 0) {
    int primary = p->rc & 0xff;
    bool special = primary == TAVREL_NOMEM || primary == TAVREL_IOERR ||
                   primary == TAVREL_INTERRUPT || primary == TAVREL_FULL;
    int statementOp = 0;
    bool rolledBackAll = false;  // the transaction, and this statement's changes with it, undone
    // These errors override errorAction. With a statement journal, a blocked write, lack of memory
    // or a full database undoes just the statement; otherwise the whole transaction goes. A
    // read-only program that was interrupted has no changes to undo and is spared.
    if (special && !(p->readOnly && primary == TAVREL_INTERRUPT)) {
      if (p->rc == TAVREL_IOERR_BLOCKED && p->usesStmtJournal) {
        statementOp = SAVEPOINT_ROLLBACK;
        p->rc = TAVREL_BUSY;
      } else if ((primary == TAVREL_NOMEM || primary == TAVREL_FULL) && p->usesStmtJournal) {
        statementOp = SAVEPOINT_ROLLBACK;
      } else {
        // Other statements' cursors are tripped before the rollback replaces the pages under them.
        // Autocommit comes back on because the transaction no longer exists.
        tripWriteCursors(c);
        tavrel3RollbackAll(c);
        tavrel3CloseSavepoints(c);
        c->autoCommit = 1;
        rolledBackAll = true;
      }
    }
    // In autocommit mode the transaction ends with its last writer. No writer but this program may
    // be left, so the count has to be 0 for a reader and 1 for a writer.
    if (!c->vtabInSync && c->autoCommit && c->writingStatementCount == (p->readOnly ? 0 : 1) &&
        !c->committing) {
      // OE_Fail keeps the changes made before the error, so it commits although rc is not
      // TAVREL_OK, unless the error is one of the special ones.
      if (p->rc == TAVREL_OK || (p->errorAction == OE_Fail && !special)) {
        int rc = tavrel3VdbeCommit(c, p);
        // Leaves before magic and the counts change, so that a later halt comes back to the
        // commit.
        if (rc == TAVREL_BUSY) return TAVREL_BUSY;  // still running: the step retries
        if (rc != TAVREL_OK) {
          p->rc = rc;
          // A commit failing with an I/O error leaves the cache as untrustworthy as any other
          // special error does: the other statements' cursors must not read on over it.
          int failed = rc & 0xff;
          if (failed == TAVREL_IOERR || failed == TAVREL_FULL || failed == TAVREL_NOMEM) {
            tripWriteCursors(c);
          }
          tavrel3RollbackAll(c);
          rolledBackAll = true;
        } else {
          tavrel3CommitInternalChanges(c);
        }
      } else {
        tavrel3RollbackAll(c);
        rolledBackAll = true;
      }
      c->statementCount = 0;
    } else if (statementOp == 0) {
      // The transaction stays open here, so as a rule only this statement is settled: its changes
      // are kept or undone. Error actions other than OE_Fail and OE_Abort roll back the whole
      // transaction.
      if (p->rc == TAVREL_OK || p->errorAction == OE_Fail) {
        statementOp = SAVEPOINT_RELEASE;
      } else if (p->errorAction == OE_Abort) {
        statementOp = SAVEPOINT_ROLLBACK;
      } else {
        tripWriteCursors(c);
        tavrel3RollbackAll(c);
        tavrel3CloseSavepoints(c);
        c->autoCommit = 1;
        rolledBackAll = true;
      }
    }
    if (statementOp != 0) {
      int rc = tavrel3VdbeCloseStatement(p, statementOp);
      // A failure to close the savepoint replaces success or a constraint error, and the message
      // goes because it described the former code. Any other earlier error stands.
      if (rc != TAVREL_OK && (p->rc == TAVREL_OK || p->rc == TAVREL_CONSTRAINT)) {
        p->rc = rc;
        tavrel3DbFree(c, p->zErrMsg);
        p->zErrMsg = nullptr;
      }
    }
    // Rows whose changes were undone, by the statement's rollback or the whole transaction's,
    // are not reported as changed.
    if (p->changeCntOn) {
      tavrel3VdbeSetChanges(c, statementOp == SAVEPOINT_ROLLBACK || rolledBackAll ? 0 : p->nChange);
      p->nChange = 0;
    }
    // A failed run may have left the in-memory schema ahead of the file: rebuild it on next use,
    // and keep the flag so that a later rollback of the transaction does so again.
    if (p->rc != TAVREL_OK && (c->flags & TAVREL_InternChanges)) {
      tavrel3ResetInternalSchema(c, 0);
      c->flags |= TAVREL_InternChanges;
    }
    c->activeStatementCount--;
    if (!p->readOnly) c->writingStatementCount--;
  }
  p->magic = VDBE_MAGIC_HALT;
  if (c->allocFailed) p->rc = TAVREL_NOMEM;
  return TAVREL_OK;
}

static void releaseRuntime(Vdbe* p) {
  {
    ProgramBtreeMutexes held(p);
    closeAllCursors(p);
  }
  // Releases the values, not the cells: aMem lies in the pFree block, which stays until make-ready
  // or delete. Cell 0 is unused and skipped.
  if (p->aMem != nullptr) tavrel3VdbeMemReleaseArray(&p->aMem[1], p->nMem);
  tavrel3DbFree(p->db, p->contextStack);
  p->contextStack = nullptr;
  p->contextStackDepth = p->contextStackTop = 0;
  tavrel3DbFree(p->db, p->aPermute);
  p->aPermute = nullptr;
  tavrel3DbFree(p->db, p->zErrMsg);
  p->zErrMsg = nullptr;
  p->pResultSet = nullptr;
}

int tavrel3VdbeReset(Vdbe* p) {
  Connection* c = p->db;
  (void)tavrel3VdbeHalt(p);
  // Once a step has been taken, the outcome is passed to the connection, success included. A
  // program that never started leaves the connection's error state alone, except in the expired
  // case below.
  if (p->pc >= 0) {
    if (p->zErrMsg != nullptr) {
      tavrel3Error(c, p->rc, "%s", p->zErrMsg);
    } else {
      tavrel3Error(c, p->rc, nullptr);
    }
  } else if (p->rc != TAVREL_OK && p->expired) {
    if (p->zErrMsg != nullptr) {
      tavrel3Error(c, p->rc, "%s", p->zErrMsg);
    } else {
      tavrel3Error(c, p->rc, nullptr);
    }
  }
  // Has to follow the reporting above, since it frees zErrMsg.
  releaseRuntime(p);
  // tavrel3VdbeStep refuses this state, so make-ready must come before the next run.
  p->magic = VDBE_MAGIC_INIT;
  return p->rc & c->errorMask;
}

// Does not halt the program. One that has started goes through tavrel3VdbeReset first, as in
// tavrel3VdbeFinalize, or the connection's counts of running statements stay too high.
void tavrel3VdbeDelete(Vdbe* p) {
  if (p == nullptr) return;
  Connection* c = p->db;
  if (p->pPrev != nullptr) {
    p->pPrev->pNext = p->pNext;
  } else if (c->statements == p) {
    c->statements = p->pNext;
  }
  if (p->pNext != nullptr) p->pNext->pPrev = p->pPrev;
  if (p->aOp != nullptr) {
    for (int i = 0; i < p->nOp; ++i) freeP4(c, p->aOp[i].p4type, p->aOp[i].p4.p);
  }
  releaseRuntime(p);
  if (p->aVar != nullptr) tavrel3VdbeMemReleaseArray(p->aVar, p->nVar);
  if (p->azVar != nullptr) {
    // Has to come before pFree is freed: the array of name pointers is carved from that block,
    // while the strings are allocations of their own.
    for (int i = 0; i < p->nVar; ++i) tavrel3DbFree(c, p->azVar[i]);
  }
  tavrel3DbFree(c, p->aLabel);
  releaseColNames(p);
  tavrel3DbFree(c, p->zSql);
  p->magic = VDBE_MAGIC_DEAD;
  tavrel3DbFree(c, p->aOp);
  tavrel3DbFree(c, p->pFree);
  tavrel3DbFree(c, p);
}

int tavrel3VdbeFinalize(Vdbe* p) {
  int rc = TAVREL_OK;
  // Reset comes first because the result is gone with the record. A program in the INIT state is
  // deleted at once with TAVREL_OK; any mark other than these three gives TAVREL_MISUSE and
  // deletes nothing.
  if (p->magic == VDBE_MAGIC_RUN || p->magic == VDBE_MAGIC_HALT) {
    rc = tavrel3VdbeReset(p);
  } else if (p->magic != VDBE_MAGIC_INIT) {
    return TAVREL_MISUSE;
  }
  tavrel3VdbeDelete(p);
  return rc;
}

void tavrel3VdbeSwap(Vdbe* a, Vdbe* b) {
  // Exchanges everything, then swaps back what belongs to the record and not to the program in it.
  // The list links must go back because the neighbours point at the records' addresses, which do
  // not move. Owned memory changes hands without being copied.
  Vdbe tmp = *a;
  *a = *b;
  *b = tmp;
  // Each record keeps its place in the connection's list, its SQL text and its flag.
  Vdbe* t = a->pNext;
  a->pNext = b->pNext;
  b->pNext = t;
  t = a->pPrev;
  a->pPrev = b->pPrev;
  b->pPrev = t;
  char* sql = a->zSql;
  a->zSql = b->zSql;
  b->zSql = sql;
  int n = a->nSql;
  a->nSql = b->nSql;
  b->nSql = n;
  std::uint8_t v2 = a->isPrepareV2;
  a->isPrepareV2 = b->isPrepareV2;
  b->isPrepareV2 = v2;
}

// ---------------------------------------------------------------------------------------------
// The step bookkeeping.

// Nanoseconds since midnight by the VFS clock (a Julian day number); 0 without a clock. The
// difference of two readings is meaningful only within one day.
static std::uint64_t nanosecondsOfDay(Connection* c) {
  double julianDay = 0.0;
  if (c->vfs == nullptr || tavrel3OsCurrentTime(c->vfs, &julianDay) != TAVREL_OK) return 0;
  // Keeps only the part of the day number after the decimal point: 0.25 gives 21600 seconds, or
  // 21600000000000 nanoseconds.
  double fraction = julianDay - static_cast<double>(static_cast<std::int64_t>(julianDay));
  return static_cast<std::uint64_t>(fraction * 3600.0 * 24.0 * 1000000000.0);
}

int tavrel3VdbeNow(FuncContext* ctx, std::int64_t* julianMs) {
  Vdbe* p = ctx->pVdbe;
  if (p != nullptr && p->nowMs > 0) {
    *julianMs = p->nowMs;
    return TAVREL_OK;
  }
  Connection* c = ctx->s.db;
  if (c == nullptr || c->vfs == nullptr) return TAVREL_ERROR;
  double julianDay = 0.0;
  int rc = tavrel3OsCurrentTime(c->vfs, &julianDay);
  if (rc != TAVREL_OK) return rc;
  // A clock outside years 0..9999 (or not a number) is broken; refusing it keeps the
  // conversion below defined.
  if (!(julianDay >= 1721059.5 && julianDay < 5373484.5)) return TAVREL_ERROR;
  // Adding 0.5 before the cut rounds to the nearest millisecond: day 2440587.5 becomes
  // 210866760000000.
  std::int64_t ms = static_cast<std::int64_t>(julianDay * 86400000.0 + 0.5);
  if (p != nullptr) p->nowMs = ms;
  *julianMs = ms;
  return TAVREL_OK;
}

int tavrel3VdbeStep(Vdbe* p) {
  Connection* c = p->db;
  if (p->magic != VDBE_MAGIC_RUN) return TAVREL_MISUSE;
  if (c->allocFailed) {
    p->rc = TAVREL_NOMEM;
    return TAVREL_NOMEM;
  }
  if (p->pc <= 0 && p->expired) {
    // The detailed code reaches version-2 callers at once, so that they recompile.
    if (p->rc == TAVREL_OK) p->rc = TAVREL_SCHEMA;
    int rc = p->isPrepareV2 ? p->rc : TAVREL_ERROR;
    c->errCode = rc;
    return rc & c->errorMask;
  }
  // The first step of a run raises the counts that halt lowers. It clears interrupted only when no
  // other statement is active, since those still have to see it.
  if (p->pc < 0) {
    if (c->activeStatementCount == 0) c->interrupted = 0;
    if (c->profile != nullptr) p->startTime = nanosecondsOfDay(c);
    c->activeStatementCount++;
    if (!p->readOnly) c->writingStatementCount++;
    p->nowMs = 0;  // a new run reads the clock afresh
    p->pc = 0;
  }
  int rc;
  {
    ProgramBtreeMutexes held(p);
    rc = p->explain ? tavrel3VdbeList(p) : tavrel3VdbeExec(p);
  }
  if (rc != TAVREL_ROW && c->profile != nullptr && p->zSql != nullptr) {
    std::uint64_t now = nanosecondsOfDay(c);
    // If the clock reads less than at the start, as after the day number has moved on, 0 is
    // reported instead of a wrapped unsigned difference.
    c->profile(c->profileArg, p->zSql, now >= p->startTime ? now - p->startTime : 0);
  }
  c->errCode = rc;
  if (c->allocFailed) {
    p->rc = TAVREL_NOMEM;
    // The failure is now recorded in the program, so the flag is cleared and does not fail the
    // connection's next step as well.
    c->allocFailed = 0;
    c->errCode = TAVREL_NOMEM;
  }
  // Version-2 callers get the detailed code kept in p->rc at once; others get the interpreter's
  // result here and the detailed code from tavrel3VdbeReset.
  if (p->isPrepareV2 && rc != TAVREL_ROW && rc != TAVREL_DONE) {
    rc = p->rc;
    c->errCode = rc;
  }
  return rc & c->errorMask;
}
