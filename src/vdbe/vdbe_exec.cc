// The interpreter loop: runs a ready program from its program counter until a result row, the
// end, an error or a lock wait. Every exit leaves the registers valid and releasable; an error
// exit halts the program so that the transaction rules decide what is kept.
#include <array>
#include <cstring>
#include <initializer_list>

#include "codegen/pragma.h"
#include "main/tavrel3.h"
#include "os/mem.h"
#include "util/printf.h"
#include "util/util.h"
#include "vdbe/vdbe_int.h"
#include "vdbe/vdbe.h"
#include "vdbe/vdbe_data.h"

// The numeric reading of an arithmetic operand: in itself when it already is a number or
// NULL, else in *scratch (a borrowed copy given numeric affinity), so that the operand's
// register keeps its text. Registers are shared (the column cache hands one register to every
// reader of a column), and a later reader must still see the value the row holds.
// The caller releases *scratch, which starts as a NULL cell of connection c.
static Mem* numericOperand(Mem* m, Mem* scratch) {
  if (m->flags & (MEM_Int | MEM_Real | MEM_Null)) return m;
  tavrel3VdbeMemShallowCopy(scratch, m, MEM_Ephem);
  (void)tavrel3VdbeMemNumerify(scratch);
  return scratch;
}

// 64-bit arithmetic that reports overflow, so that the result can move to a real instead of
// wrapping around.
static bool addOverflows(std::int64_t a, std::int64_t b, std::int64_t* out) {
  return __builtin_add_overflow(a, b, out);
}
static bool subOverflows(std::int64_t a, std::int64_t b, std::int64_t* out) {
  return __builtin_sub_overflow(a, b, out);
}
static bool mulOverflows(std::int64_t a, std::int64_t b, std::int64_t* out) {
  return __builtin_mul_overflow(a, b, out);
}

// Add, Subtract, Multiply, Divide and Remainder of two numeric (or NULL) operands: out = in2
// op in1. out may be either input's register: both are read before it is written.
static void arithmetic(int opcode, Mem* in1, Mem* in2, Mem* out) {
  if ((in1->flags | in2->flags) & MEM_Null) {
    tavrel3VdbeMemSetNull(out);
    return;
  }
  if (in1->flags & in2->flags & MEM_Int) {
    std::int64_t a = in1->u.i;
    std::int64_t b = in2->u.i;
    std::int64_t result = 0;
    bool overflow = false;
    bool isNull = false;
    switch (opcode) {
      case OP_Add: overflow = addOverflows(b, a, &result); break;
      case OP_Subtract: overflow = subOverflows(b, a, &result); break;
      case OP_Multiply: overflow = mulOverflows(b, a, &result); break;
      case OP_Divide:
        if (a == 0) {
          isNull = true;
        } else if (a == -1 && b == INT64_MIN) {
          overflow = true;  // the quotient 2^63 has no 64-bit form
        } else {
          result = b / a;
        }
        break;
      default:
        if (a == 0) {
          isNull = true;
        } else {
          result = a == -1 ? 0 : b % a;
        }
        break;
    }
    if (isNull) {
      tavrel3VdbeMemSetNull(out);
    } else if (!overflow) {
      tavrel3VdbeMemSetInt64(out, result);
    } else {
      // Exact results that leave the 64-bit range are given as reals, not wrapped.
      double ra = static_cast<double>(a);
      double rb = static_cast<double>(b);
      double r = opcode == OP_Add        ? rb + ra
                 : opcode == OP_Subtract ? rb - ra
                 : opcode == OP_Multiply ? rb * ra
                                         : rb / ra;
      tavrel3VdbeMemSetDouble(out, r);
    }
    return;
  }
  double a = tavrel3VdbeRealValue(in1);
  double b = tavrel3VdbeRealValue(in2);
  bool realInput = ((in1->flags | in2->flags) & MEM_Real) != 0;
  double r = 0.0;
  switch (opcode) {
    case OP_Add: r = b + a; break;
    case OP_Subtract: r = b - a; break;
    case OP_Multiply: r = b * a; break;
    case OP_Divide:
      if (a == 0.0) {
        tavrel3VdbeMemSetNull(out);
        return;
      }
      r = b / a;
      break;
    default: {
      std::int64_t ia = tavrel3DoubleToInt64(a);
      std::int64_t ib = tavrel3DoubleToInt64(b);
      if (ia == 0) {
        tavrel3VdbeMemSetNull(out);
        return;
      }
      if (ia == -1) ia = 1;
      r = static_cast<double>(ib % ia);
      break;
    }
  }
  tavrel3VdbeMemSetDouble(out, r);  // NaN becomes NULL
  if (!realInput && (out->flags & MEM_Real)) tavrel3VdbeIntegerAffinity(out);
}

namespace {
enum class Exit { None, Error, NoMem, TooBig, Interrupt, AbortDueToError };

// The outcome of a comparison from a table instead of a second dispatch on the opcode: bit k of
// an opcode's entry is the test's answer when the comparison is less (0), equal (1) or greater
// (2).
static_assert(OP_Ne + 1 == OP_Eq && OP_Eq + 1 == OP_Gt && OP_Gt + 1 == OP_Le &&
              OP_Le + 1 == OP_Lt && OP_Lt + 1 == OP_Ge);
constexpr std::uint8_t kCompareOutcome[6] = {0b101, 0b010, 0b100, 0b011, 0b001, 0b110};

// The entry of each opcode in the interpreter's table of fast instructions (0: the switch).
constexpr std::array<std::uint8_t, 256> kFastSlot = [] {
  std::array<std::uint8_t, 256> slots{};
  slots[OP_Column] = 1;
  slots[OP_Next] = slots[OP_Prev] = 2;
  for (int op : {OP_Eq, OP_Ne, OP_Lt, OP_Le, OP_Gt, OP_Ge}) slots[op] = 3;
  slots[OP_Rowid] = 4;
  slots[OP_Goto] = 5;
  return slots;
}();
constexpr VdbeStep kBadCursor = {VDBE_DATA_ABORT, TAVREL_INTERNAL};
}  // namespace

// Resolves the operand cells that the property bits name: with out2-prerelease r[P2] is emptied
// to NULL and is the output; else with in1 r[P1] is an input and then with in2 also r[P2] (and
// with out3 r[P3] is the output) or else with in3 r[P3]; without in1, in2 names r[P2] or else
// in3 r[P3].
[[gnu::always_inline]] static inline void resolveOperands(std::uint8_t props, Mem* aMem,
                                                          const VdbeOp* op, Mem** in1, Mem** in2,
                                                          Mem** in3, Mem** out) {
  if (props & OPFLG_OUT2_PRERELEASE) {
    Mem* m = &aMem[op->p2];
    if (m->flags & (MEM_Agg | MEM_Dyn)) tavrel3VdbeMemReleaseExternal(m);
    m->flags = MEM_Null;
    m->n = 0;
    *out = m;
  } else if (props & OPFLG_IN1) {
    *in1 = &aMem[op->p1];
    if (props & OPFLG_IN2) {
      *in2 = &aMem[op->p2];
      if (props & OPFLG_OUT3) *out = &aMem[op->p3];
    } else if (props & OPFLG_IN3) {
      *in3 = &aMem[op->p3];
    }
  } else if (props & OPFLG_IN2) {
    *in2 = &aMem[op->p2];
  } else if (props & OPFLG_IN3) {
    *in3 = &aMem[op->p3];
  }
}

// The same for an instruction coded in the loop: the opcode is known when the loop is compiled,
// so the property tests vanish. Opcodes sharing one case must have the same properties.
template <int First, int... Rest>
[[gnu::always_inline]] static inline void operandsOf(Mem* aMem, const VdbeOp* op, Mem** in1,
                                                     Mem** in2, Mem** in3, Mem** out) {
  static_assert(((tavrel3OpcodeProperty[Rest] == tavrel3OpcodeProperty[First]) && ...));
  constexpr std::uint8_t props = tavrel3OpcodeProperty[First];
  resolveOperands(props, aMem, op, in1, in2, in3, out);
}
#define TAVREL_OPERANDS(...) operandsOf<__VA_ARGS__>(aMem, op, &in1, &in2, &in3, &out)

// The cursor operand checks of tavrel3VdbeExecData, for the instructions the loop routes to
// vdbe_data.cc directly: a program naming a cursor it never reserved (or, for most, never
// opened) is a compiler fault and fails cleanly instead of touching memory it does not have.
static inline bool cursorReserved(const Vdbe* p, const VdbeOp* op) {
  return op->p1 >= 0 && op->p1 < p->nCursor;
}
static inline bool cursorOpen(const Vdbe* p, const VdbeOp* op) {
  return cursorReserved(p, op) && p->apCsr[op->p1] != nullptr;
}

// The exit that the outcome of a data instruction asks for; *rc is its code.
static Exit dataExit(Vdbe* p, const VdbeOp* op, VdbeStep step, int* rc) {
  *rc = step.rc;
  switch (step.kind) {
    case VDBE_DATA_ERROR: return Exit::Error;
    case VDBE_DATA_NOMEM: return Exit::NoMem;
    case VDBE_DATA_TOOBIG: return Exit::TooBig;
    case VDBE_DATA_INTERRUPT: return Exit::Interrupt;
    case VDBE_DATA_ABORT: return Exit::AbortDueToError;
    default:
      // Virtual-table and schema-object instructions come with their layers.
      *rc = TAVREL_ERROR;
      tavrel3VdbeSetErrorMessage(p, "opcode %s is not available in this build",
                                 tavrel3OpcodeName(op->opcode));
      return Exit::Error;
  }
}

// True when the Column at top starts the loop of a scan that the interpreter may run without
// dispatch: a test of the column's register that jumps (rather than stores its answer) to a
// Next on the same cursor, which loops back to top.
static inline bool scanLoopAt(const VdbeOp* aOp, int nOp, int top) {
  if (top + 1 >= nOp) return false;
  const VdbeOp* column = &aOp[top];
  const VdbeOp* test = &aOp[top + 1];
  if (test->opcode < OP_Ne || test->opcode > OP_Ge || test->p3 != column->p3 ||
      (test->p5 & 0x10) != 0 || (test->p5 & 0x67) == TAVREL_AFF_TEXT || test->p2 <= top + 1 ||
      test->p2 >= nOp) {
    return false;
  }
  const VdbeOp* next = &aOp[test->p2];
  return next->opcode == OP_Next && next->p1 == column->p1 && next->p2 == top;
}

// Builds the "Function" / "AggStep" context and argument array.
static void gatherArgs(Vdbe* p, Mem* first, int count) {
  for (int i = 0; i < count; ++i) {
    p->apArg[i] = &first[i];
    tavrel3VdbeMemStoreType(&first[i]);
  }
}

static CollSeq* previousCollSeq(Vdbe* p, int pc) {
  if (pc > 0 && p->aOp[pc - 1].opcode == OP_CollSeq && p->aOp[pc - 1].p4type == P4_COLLSEQ) {
    return p->aOp[pc - 1].p4.pColl;
  }
  return nullptr;
}

int tavrel3VdbeExec(Vdbe* p) {
  Connection* c = p->db;
  const std::uint8_t encoding = tavrel3ConnEncoding(c);
  Mem* const aMem = p->aMem;
  VdbeOp* const aOp = p->aOp;
  int rc = TAVREL_OK;
  int pc = p->pc;
  int progressCount = 0;
  Exit exitKind = Exit::None;

  if (p->rc == TAVREL_NOMEM) {
    exitKind = Exit::NoMem;
    goto finish;
  }
  p->rc = TAVREL_OK;
  p->pResultSet = nullptr;
  c->busyCount = 0;
  if (c->interrupted) {
    exitKind = Exit::Interrupt;
    goto finish;
  }

  VdbeStep step;
  // The instructions of row loops end by dispatching their successor themselves (TAVREL_NEXT
  // below): each then has an indirect jump of its own, whose target follows from the program's
  // shape (Column is followed by its test, the test by Next, Next by the loop's first read),
  // where one shared jump would have to tell them apart. Every other opcode enters through the
  // switch.
  static void* const kFastEntry[] = {&&enterSwitch, &&fastColumn, &&fastNextPrev,
                                     &&fastCompare, &&fastRowid, &&fastGoto};
  for (const int nOp = p->nOp; pc < nOp; ++pc) {
    VdbeOp* op = &aOp[pc];
    // The successor of a fast instruction starts here when nothing needs the loop's checks:
    // an allocation failure (every instruction that allocates reports its own failure) and the
    // progress callback. It ends the case (its last statement is a break): write it as a
    // statement of its own, in braces under an if.
#define TAVREL_NEXT()                                                         \
  if (pc + 1 < nOp && !c->allocFailed && c->progress == nullptr) {            \
    op = &aOp[++pc];                                                          \
    goto* kFastEntry[kFastSlot[op->opcode]];                                  \
  }                                                                           \
  break
    if (c->allocFailed) {
      exitKind = Exit::NoMem;
      break;
    }
    if (c->progress != nullptr) {
      if (progressCount == c->progressOps) {
        if (c->progress(c->progressArg) != 0) {
          rc = TAVREL_INTERRUPT;
          exitKind = Exit::Error;
          break;
        }
        progressCount = 0;
      }
      ++progressCount;
    }
    // Each case resolves its operands from the property table (TAVREL_OPERANDS) before anything
    // else; the default does so at run time.
  enterSwitch:
    Mem* in1 = nullptr;
    Mem* in2 = nullptr;
    Mem* in3 = nullptr;
    Mem* out = nullptr;
    switch (op->opcode) {
      // ---- control flow
      case OP_Goto:
      fastGoto:
        if (c->interrupted) {
          exitKind = Exit::Interrupt;
          break;
        }
        pc = op->p2 - 1;
        TAVREL_NEXT();
      case OP_Gosub: {
        Mem* r = &aMem[op->p1];
        tavrel3VdbeMemSetInt64(r, pc);
        pc = op->p2 - 1;
        break;
      }
      case OP_Return:
        TAVREL_OPERANDS(OP_Return);
        pc = static_cast<int>(in1->u.i);
        break;
      case OP_Yield: {
        TAVREL_OPERANDS(OP_Yield);
        int resume = static_cast<int>(in1->u.i);
        tavrel3VdbeMemSetInt64(in1, pc);
        pc = resume;
        break;
      }
      case OP_Jump:
        if (p->lastCompare < 0) {
          pc = op->p1 - 1;
        } else if (p->lastCompare == 0) {
          pc = op->p2 - 1;
        } else {
          pc = op->p3 - 1;
        }
        break;
      case OP_If:
      case OP_IfNot: {
        TAVREL_OPERANDS(OP_If, OP_IfNot);
        bool jump;
        if (in1->flags & MEM_Null) {
          jump = op->p3 != 0;
        } else {
          bool isTrue = tavrel3VdbeRealValue(in1) != 0.0;
          jump = op->opcode == OP_If ? isTrue : !isTrue;
        }
        if (jump) pc = op->p2 - 1;
        break;
      }
      case OP_IsNull: {
        int n = op->p3 > 1 ? op->p3 : 1;
        for (int k = 0; k < n; ++k) {
          if (aMem[op->p1 + k].flags & MEM_Null) {
            pc = op->p2 - 1;
            break;
          }
        }
        break;
      }
      case OP_NotNull:
        TAVREL_OPERANDS(OP_NotNull);
        if (!(in1->flags & MEM_Null)) pc = op->p2 - 1;
        break;
      case OP_IfPos:
        TAVREL_OPERANDS(OP_IfPos);
        if (in1->u.i > 0) pc = op->p2 - 1;
        break;
      case OP_IfNeg:
        TAVREL_OPERANDS(OP_IfNeg);
        if (in1->u.i < 0) pc = op->p2 - 1;
        break;
      case OP_IfZero:
        TAVREL_OPERANDS(OP_IfZero);
        if (in1->u.i == 0) pc = op->p2 - 1;
        break;
      case OP_HaltIfNull:
        TAVREL_OPERANDS(OP_HaltIfNull);
        if (!(in3->flags & MEM_Null)) break;
        [[fallthrough]];
      case OP_Halt: {
        p->rc = op->p1;
        p->errorAction = static_cast<std::uint8_t>(op->p2);
        p->pc = pc;
        if (op->p4type != P4_NOTUSED && op->p4.z != nullptr) {
          tavrel3VdbeSetErrorMessage(p, "%s", op->p4.z);
        }
        int hrc = tavrel3VdbeHalt(p);
        if (hrc == TAVREL_BUSY) {
          p->rc = TAVREL_BUSY;
          return TAVREL_BUSY;
        }
        return p->rc != TAVREL_OK ? TAVREL_ERROR : TAVREL_DONE;
      }
      case OP_Noop:
      case OP_Explain:
      case OP_CollSeq:
      case OP_SetNumColumns:
        break;
      case OP_Trace: {
        const char* text = op->p4type != P4_NOTUSED && op->p4.z != nullptr ? op->p4.z : p->zSql;
        if (c->trace != nullptr && text != nullptr) c->trace(c->traceArg, text);
        break;
      }
      case OP_Expire:
        if (op->p1 == 0) {
          tavrel3ExpirePreparedStatements(c);
        } else {
          p->expired = 1;
        }
        break;

      // ---- registers and constants
      case OP_Integer:
        TAVREL_OPERANDS(OP_Integer);
        out->u.i = op->p1;
        out->flags = MEM_Int;
        break;
      case OP_Int64:
        TAVREL_OPERANDS(OP_Int64);
        out->u.i = *op->p4.pI64;
        out->flags = MEM_Int;
        break;
      case OP_Real:
        TAVREL_OPERANDS(OP_Real);
        out->r = *op->p4.pReal;
        out->flags = MEM_Real;
        break;
      case OP_String8: {
        TAVREL_OPERANDS(OP_String8);
        int length = static_cast<int>(std::strlen(op->p4.z));
        op->p1 = length;
        if (encoding != TAVREL_UTF8) {
          int src = tavrel3VdbeMemSetStr(out, op->p4.z, length, TAVREL_UTF8, TAVREL_STATIC);
          if (src == TAVREL_TOOBIG) {
            exitKind = Exit::TooBig;
            break;
          }
          if (tavrel3VdbeChangeEncoding(out, encoding) != TAVREL_OK) {
            exitKind = Exit::NoMem;
            break;
          }
          // The converted copy moves from the register into the instruction.
          char* converted = out->zMalloc;
          out->zMalloc = nullptr;
          out->flags |= MEM_Static;
          out->flags &= static_cast<std::uint16_t>(~MEM_Dyn);
          if (op->p4type == P4_DYNAMIC) tavrel3DbFree(c, op->p4.z);
          op->p4type = P4_DYNAMIC;
          op->p4.z = converted;
          op->p1 = out->n;
        }
        op->opcode = OP_String;
        if (op->p1 > c->limits[TAVREL_LIMIT_LENGTH]) {
          exitKind = Exit::TooBig;
          break;
        }
        if (encoding != TAVREL_UTF8) break;  // the register already holds the text
        [[fallthrough]];
      }
      case OP_String:
        TAVREL_OPERANDS(OP_String);  // again after String8: r[P2] is still empty then
        out->flags = MEM_Str | MEM_Static | MEM_Term;
        out->z = op->p4.z;
        out->n = op->p1;
        out->enc = encoding;
        break;
      case OP_Null:
        TAVREL_OPERANDS(OP_Null);  // empties r[P2]
        break;
      case OP_Blob:
        TAVREL_OPERANDS(OP_Blob);
        out->flags = MEM_Blob | MEM_Static;
        out->z = op->p4.z;
        out->n = op->p1;
        out->enc = encoding;
        break;
      case OP_Variable: {
        for (int k = 0; k < op->p3; ++k) {
          int index = op->p1 + k;
          if (index < 1 || index > p->nVar) {
            rc = TAVREL_ERROR;
            tavrel3VdbeSetErrorMessage(p, "no such parameter: %d", index);
            exitKind = Exit::Error;
            break;
          }
          Mem* var = &p->aVar[index - 1];
          if (tavrel3VdbeMemTooBig(var)) {
            exitKind = Exit::TooBig;
            break;
          }
          Mem* to = &aMem[op->p2 + k];
          tavrel3VdbeMemReleaseExternal(to);
          tavrel3VdbeMemShallowCopy(to, var, MEM_Static);
        }
        break;
      }
      case OP_Move: {
        for (int k = 0; k < op->p3; ++k) {
          Mem* from = &aMem[op->p1 + k];
          Mem* to = &aMem[op->p2 + k];
          char* reuse = to->zMalloc;
          to->zMalloc = nullptr;
          tavrel3VdbeMemMove(to, from);
          from->zMalloc = reuse;
        }
        break;
      }
      case OP_Copy: {
        TAVREL_OPERANDS(OP_Copy);
        Mem* to = &aMem[op->p2];
        if (tavrel3VdbeMemCopy(to, in1) != TAVREL_OK) exitKind = Exit::NoMem;
        break;
      }
      case OP_SCopy: {
        TAVREL_OPERANDS(OP_SCopy);
        Mem* to = &aMem[op->p2];
        tavrel3VdbeMemShallowCopy(to, in1, MEM_Ephem);
        break;
      }
      case OP_ResultRow: {
        int src = tavrel3VdbeCloseStatement(p, SAVEPOINT_RELEASE);
        if (src != TAVREL_OK) {
          rc = src;
          exitKind = Exit::Error;
          break;
        }
        p->cacheCtr = (p->cacheCtr + 2) | 1;
        Mem* row = &aMem[op->p1];
        for (int k = 0; k < op->p2; ++k) {
          if (row[k].flags & MEM_Str) (void)tavrel3VdbeMemNulTerminate(&row[k]);
          tavrel3VdbeMemStoreType(&row[k]);
        }
        if (c->allocFailed) {
          exitKind = Exit::NoMem;
          break;
        }
        p->pResultSet = row;
        p->nResColumn = p->nResColumn == 0 ? op->p2 : p->nResColumn;
        p->pc = pc + 1;
        p->rc = TAVREL_OK;
        return TAVREL_ROW;
      }

      // ---- arithmetic
      case OP_Add:
      case OP_Subtract:
      case OP_Multiply:
      case OP_Divide:
      case OP_Remainder: {
        TAVREL_OPERANDS(OP_Add, OP_Subtract, OP_Multiply, OP_Divide, OP_Remainder);
        Mem scratch1;
        Mem scratch2;
        std::memset(&scratch1, 0, sizeof(scratch1));
        std::memset(&scratch2, 0, sizeof(scratch2));
        scratch1.db = scratch2.db = c;
        scratch1.flags = scratch2.flags = MEM_Null;
        in1 = numericOperand(in1, &scratch1);
        in2 = numericOperand(in2, &scratch2);
        arithmetic(op->opcode, in1, in2, out);
        tavrel3VdbeMemRelease(&scratch1);
        tavrel3VdbeMemRelease(&scratch2);
        break;
      }
      case OP_Concat: {
        TAVREL_OPERANDS(OP_Concat);
        if ((in1->flags | in2->flags) & MEM_Null) {
          tavrel3VdbeMemSetNull(out);
          break;
        }
        bool failed = false;
        for (Mem* m : {in1, in2}) {
          if (tavrel3VdbeMemExpandBlob(m) != TAVREL_OK) failed = true;
          if (!(m->flags & (MEM_Str | MEM_Blob)) &&
              tavrel3VdbeMemStringify(m, encoding) != TAVREL_OK) {
            failed = true;
          }
          if ((m->flags & MEM_Str) && tavrel3VdbeChangeEncoding(m, encoding) != TAVREL_OK) {
            failed = true;
          }
        }
        if (failed) {
          exitKind = Exit::NoMem;
          break;
        }
        std::int64_t total = static_cast<std::int64_t>(in1->n) + in2->n;
        if (total > c->limits[TAVREL_LIMIT_LENGTH]) {
          exitKind = Exit::TooBig;
          break;
        }
        int n = static_cast<int>(total);
        int firstLength = in2->n;
        int secondLength = in1->n;
        // The output may be either input; the bytes are put in place before anything moves.
        if (out == in2) {
          if (tavrel3VdbeMemGrow(out, n + 2, true) != TAVREL_OK) {
            exitKind = Exit::NoMem;
            break;
          }
          std::memcpy(out->z + firstLength, in1 == out ? out->z : in1->z,
                      static_cast<std::size_t>(secondLength));
        } else {
          Mem tmp;
          std::memset(&tmp, 0, sizeof(tmp));
          tmp.db = c;
          tmp.flags = MEM_Null;
          if (tavrel3VdbeMemGrow(&tmp, n + 2, false) != TAVREL_OK) {
            exitKind = Exit::NoMem;
            break;
          }
          std::memcpy(tmp.z, in2->z, static_cast<std::size_t>(firstLength));
          std::memcpy(tmp.z + firstLength, in1->z, static_cast<std::size_t>(secondLength));
          tavrel3VdbeMemRelease(out);
          out->z = out->zMalloc = tmp.zMalloc;
        }
        out->z[n] = 0;
        out->z[n + 1] = 0;
        out->n = n;
        out->flags = MEM_Str | MEM_Term;
        out->enc = encoding;
        out->xDel = nullptr;
        break;
      }
      case OP_BitAnd:
      case OP_BitOr:
      case OP_ShiftLeft:
      case OP_ShiftRight: {
        TAVREL_OPERANDS(OP_BitAnd, OP_BitOr, OP_ShiftLeft, OP_ShiftRight);
        if ((in1->flags | in2->flags) & MEM_Null) {
          tavrel3VdbeMemSetNull(out);
          break;
        }
        std::int64_t a = tavrel3VdbeIntValue(in2);
        std::int64_t b = tavrel3VdbeIntValue(in1);
        std::int64_t result;
        if (op->opcode == OP_BitAnd) {
          result = a & b;
        } else if (op->opcode == OP_BitOr) {
          result = a | b;
        } else {
          // A negative count shifts the other way; 64 or more shifts everything out.
          bool left = op->opcode == OP_ShiftLeft;
          if (b < 0) {
            left = !left;
            b = b == INT64_MIN ? 64 : -b;
          }
          if (b >= 64) {
            result = (!left && a < 0) ? -1 : 0;
          } else if (left) {
            result = static_cast<std::int64_t>(static_cast<std::uint64_t>(a) << b);
          } else {
            result = a >> b;
          }
        }
        tavrel3VdbeMemSetInt64(out, result);
        break;
      }
      case OP_BitNot: {
        TAVREL_OPERANDS(OP_BitNot);
        Mem* to = &aMem[op->p2];
        if (in1->flags & MEM_Null) {
          tavrel3VdbeMemSetNull(to);
        } else {
          tavrel3VdbeMemSetInt64(to, ~tavrel3VdbeIntValue(in1));
        }
        break;
      }
      case OP_Not: {
        TAVREL_OPERANDS(OP_Not);
        Mem* to = &aMem[op->p2];
        if (in1->flags & MEM_Null) {
          tavrel3VdbeMemSetNull(to);
        } else {
          tavrel3VdbeMemSetInt64(to, tavrel3VdbeIntValue(in1) == 0 ? 1 : 0);
        }
        break;
      }
      case OP_And:
      case OP_Or: {
        TAVREL_OPERANDS(OP_And, OP_Or);
        static const unsigned char andTable[9] = {0, 0, 0, 0, 1, 2, 0, 2, 2};
        static const unsigned char orTable[9] = {0, 1, 2, 1, 1, 1, 2, 1, 2};
        int v1 = (in1->flags & MEM_Null) ? 2 : (tavrel3VdbeIntValue(in1) != 0);
        int v2 = (in2->flags & MEM_Null) ? 2 : (tavrel3VdbeIntValue(in2) != 0);
        int v = op->opcode == OP_And ? andTable[v1 * 3 + v2] : orTable[v1 * 3 + v2];
        if (v == 2) {
          tavrel3VdbeMemSetNull(out);
        } else {
          tavrel3VdbeMemSetInt64(out, v);
        }
        break;
      }
      case OP_AddImm:
        TAVREL_OPERANDS(OP_AddImm);
        // Counters are plain integers already; only other values need converting.
        if (in1->flags != MEM_Int) (void)tavrel3VdbeMemIntegerify(in1);
        in1->u.i = static_cast<std::int64_t>(static_cast<std::uint64_t>(in1->u.i) +
                                             static_cast<std::uint64_t>(op->p2));
        break;
      case OP_MemMax:
        TAVREL_OPERANDS(OP_MemMax);
        if (in1->flags != MEM_Int) (void)tavrel3VdbeMemIntegerify(in1);
        if (in2->flags != MEM_Int) (void)tavrel3VdbeMemIntegerify(in2);
        if (in1->u.i < in2->u.i) in1->u.i = in2->u.i;
        break;
      case OP_MustBeInt:
        TAVREL_OPERANDS(OP_MustBeInt);
        tavrel3VdbeApplyAffinity(in1, TAVREL_AFF_NUMERIC, encoding);
        if (in1->flags & MEM_Int) {
          std::int64_t v = in1->u.i;
          tavrel3VdbeMemSetInt64(in1, v);
        } else if (op->p2 == 0) {
          rc = TAVREL_MISMATCH;
          exitKind = Exit::AbortDueToError;
        } else {
          pc = op->p2 - 1;
        }
        break;
      case OP_RealAffinity:
        TAVREL_OPERANDS(OP_RealAffinity);
        if ((in1->flags & MEM_Int) && !(in1->flags & MEM_Real)) {
          (void)tavrel3VdbeMemRealify(in1);
        }
        break;
      case OP_ToText:
        TAVREL_OPERANDS(OP_ToText);
        if (in1->flags & MEM_Null) break;
        if (in1->flags & MEM_Blob) in1->flags |= MEM_Str;
        tavrel3VdbeApplyAffinity(in1, TAVREL_AFF_TEXT, encoding);
        if (tavrel3VdbeMemExpandBlob(in1) != TAVREL_OK) {
          exitKind = Exit::NoMem;
          break;
        }
        in1->flags &= static_cast<std::uint16_t>(~(MEM_Int | MEM_Real | MEM_Blob | MEM_Zero));
        break;
      case OP_ToBlob:
        TAVREL_OPERANDS(OP_ToBlob);
        if (in1->flags & MEM_Null) break;
        if (!(in1->flags & MEM_Blob)) {
          tavrel3VdbeApplyAffinity(in1, TAVREL_AFF_TEXT, encoding);
          in1->flags = static_cast<std::uint16_t>((in1->flags & ~MEM_TypeMask & ~MEM_Zero) |
                                                  MEM_Blob);
        } else {
          in1->flags = static_cast<std::uint16_t>((in1->flags & ~MEM_TypeMask) | MEM_Blob);
        }
        break;
      case OP_ToNumeric:
        TAVREL_OPERANDS(OP_ToNumeric);
        if (!(in1->flags & (MEM_Null | MEM_Int | MEM_Real))) {
          double r = tavrel3VdbeRealValue(in1);
          std::int64_t i = tavrel3DoubleToInt64(r);
          if (static_cast<double>(i) == r && r > -9223372036854775808.0 &&
              r < 9223372036854775808.0) {
            tavrel3VdbeMemRelease(in1);
            tavrel3VdbeMemSetInt64(in1, i);
          } else {
            tavrel3VdbeMemRelease(in1);
            tavrel3VdbeMemSetDouble(in1, r);
          }
        }
        break;
      case OP_ToInt:
        TAVREL_OPERANDS(OP_ToInt);
        if (!(in1->flags & MEM_Null)) (void)tavrel3VdbeMemIntegerify(in1);
        break;
      case OP_ToReal:
        TAVREL_OPERANDS(OP_ToReal);
        if (!(in1->flags & MEM_Null)) (void)tavrel3VdbeMemRealify(in1);
        break;

      // ---- comparison
      case OP_Eq:
      case OP_Ne:
      case OP_Lt:
      case OP_Le:
      case OP_Gt:
      case OP_Ge:
      fastCompare: {
        TAVREL_OPERANDS(OP_Eq, OP_Ne, OP_Lt, OP_Le, OP_Gt, OP_Ge);
        const int flags = op->p5;
        const char affinity = static_cast<char>(flags & 0x67);
        int res;
        if ((in1->flags & MEM_TypeMask) == MEM_Int && (in3->flags & MEM_TypeMask) == MEM_Int &&
            affinity != TAVREL_AFF_TEXT) {
          // Two plain integers, the usual case of a scan: any affinity but text leaves them
          // as they are, and they compare as integers.
          res = in3->u.i < in1->u.i ? -1 : (in3->u.i > in1->u.i ? 1 : 0);
          goto compared;
        }
        if ((in1->flags | in3->flags) & MEM_Null) {
          if (flags & 0x10) {
            tavrel3VdbeMemSetNull(&aMem[op->p2]);
          } else if (flags & 0x08) {
            pc = op->p2 - 1;
          }
          break;
        }
        if (affinity != 0) {
          tavrel3VdbeApplyAffinity(in1, affinity, encoding);
          tavrel3VdbeApplyAffinity(in3, affinity, encoding);
          if (c->allocFailed) {
            exitKind = Exit::NoMem;
            break;
          }
        }
        if (tavrel3VdbeMemExpandBlob(in1) != TAVREL_OK ||
            tavrel3VdbeMemExpandBlob(in3) != TAVREL_OK) {
          exitKind = Exit::NoMem;
          break;
        }
        res = tavrel3MemCompare(in3, in1, op->p4type == P4_COLLSEQ ? op->p4.pColl : nullptr);
      compared:
        const int order = res < 0 ? 0 : (res == 0 ? 1 : 2);
        const bool test = (kCompareOutcome[op->opcode - OP_Ne] >> order) & 1;
        if (flags & 0x10) {
          tavrel3VdbeMemSetInt64(&aMem[op->p2], test ? 1 : 0);
        } else if (test) {
          pc = op->p2 - 1;
        }
        TAVREL_NEXT();
      }
      case OP_Permutation:
        // The instruction keeps the array; the machine only borrows it until the next Compare.
        p->aPermute = nullptr;
        if (op->p4type == P4_INTARRAY) p->aPermute = op->p4.ai;
        break;
      case OP_Compare: {
        const KeyInfo* key = op->p4.pKeyInfo;
        int res = 0;
        for (int k = 0; k < op->p3; ++k) {
          int idx = p->aPermute != nullptr ? p->aPermute[k] : k;
          const CollSeq* coll = key != nullptr && k < key->nField ? key->aColl[k] : nullptr;
          res = tavrel3MemCompare(&aMem[op->p1 + idx], &aMem[op->p2 + idx], coll);
          if (res != 0) {
            if (key != nullptr && k < key->nField && key->aSortOrder != nullptr &&
                key->aSortOrder[k]) {
              res = -res;
            }
            break;
          }
        }
        p->lastCompare = res;
        p->aPermute = nullptr;
        break;
      }

      // ---- SQL functions and aggregates
      case OP_Function: {
        int n = op->p5;
        gatherArgs(p, &aMem[op->p2], n);
        FuncContext ctx;
        std::memset(&ctx, 0, sizeof(ctx));
        if (op->p4type == P4_FUNCDEF) {
          ctx.pFunc = op->p4.pFunc;
        } else {
          ctx.pVdbeFunc = op->p4.pVdbeFunc;
          ctx.pFunc = ctx.pVdbeFunc->func;
        }
        Mem* target = &aMem[op->p3];
        ctx.s.flags = MEM_Null;
        ctx.s.type = TAVREL_NULL;
        ctx.s.db = c;
        if (op->p3 < op->p2 || op->p3 >= op->p2 + n) {
          // The result may reuse the output register's buffer, unless that register is also
          // an argument, which the function must still see.
          tavrel3VdbeMemMove(&ctx.s, target);
          tavrel3VdbeMemSetNull(&ctx.s);
        }
        if (ctx.pFunc->flags & TAVREL_FUNC_NEEDCOLL) ctx.pColl = previousCollSeq(p, pc);
        ctx.pVdbe = p;
        ctx.pFunc->scalar(&ctx, n, p->apArg);
        if (c->allocFailed) {
          tavrel3VdbeMemRelease(&ctx.s);
          exitKind = Exit::NoMem;
          break;
        }
        if (ctx.pVdbeFunc != nullptr) {
          tavrel3VdbeDeleteAuxData(ctx.pVdbeFunc, op->p1);
          op->p4.pVdbeFunc = ctx.pVdbeFunc;
          op->p4type = P4_VDBEFUNC;
        }
        if (ctx.isError) {
          const void* text = tavrel3ValueText(&ctx.s, TAVREL_UTF8);
          tavrel3VdbeSetErrorMessage(p, "%s", text != nullptr ? static_cast<const char*>(text)
                                                              : "");
          rc = ctx.isError;
          tavrel3VdbeMemRelease(&ctx.s);
          exitKind = Exit::Error;
          break;
        }
        if (tavrel3VdbeChangeEncoding(&ctx.s, encoding) != TAVREL_OK) {
          tavrel3VdbeMemRelease(&ctx.s);
          exitKind = Exit::NoMem;
          break;
        }
        tavrel3VdbeMemMove(target, &ctx.s);
        tavrel3VdbeMemStoreType(target);
        if (tavrel3VdbeMemTooBig(target)) exitKind = Exit::TooBig;
        break;
      }
      case OP_AggStep: {
        int n = op->p5;
        gatherArgs(p, &aMem[op->p2], n);
        FuncContext ctx;
        std::memset(&ctx, 0, sizeof(ctx));
        ctx.pFunc = op->p4.pFunc;
        Mem* acc = &aMem[op->p3];
        ctx.pMem = acc;
        acc->n++;
        ctx.s.flags = MEM_Null;
        ctx.s.type = TAVREL_NULL;
        ctx.s.db = c;
        if (ctx.pFunc->flags & TAVREL_FUNC_NEEDCOLL) ctx.pColl = previousCollSeq(p, pc);
        ctx.pFunc->step(&ctx, n, p->apArg);
        if (ctx.isError) {
          const void* text = tavrel3ValueText(&ctx.s, TAVREL_UTF8);
          tavrel3VdbeSetErrorMessage(p, "%s", text != nullptr ? static_cast<const char*>(text)
                                                              : "");
          rc = ctx.isError;
          exitKind = Exit::Error;
        }
        tavrel3VdbeMemRelease(&ctx.s);
        break;
      }
      case OP_AggFinal: {
        Mem* acc = &aMem[op->p1];
        int frc = tavrel3VdbeMemFinalize(acc, op->p4.pFunc);
        if (frc == TAVREL_ERROR) {
          const void* text = tavrel3ValueText(acc, TAVREL_UTF8);
          tavrel3VdbeSetErrorMessage(p, "%s", text != nullptr ? static_cast<const char*>(text)
                                                              : "");
          rc = TAVREL_ERROR;
          exitKind = Exit::Error;
          break;
        }
        if (tavrel3VdbeChangeEncoding(acc, encoding) != TAVREL_OK) {
          exitKind = Exit::NoMem;
          break;
        }
        tavrel3VdbeMemStoreType(acc);
        if (tavrel3VdbeMemTooBig(acc)) exitKind = Exit::TooBig;
        break;
      }

      // ---- administration (codegen/pragma.h does the work)
      case OP_LoadAnalysis:
        // The estimates now come from rows this transaction wrote: a rollback must rebuild the
        // schema so that the planner goes back to the stored ones, as it does for DDL.
        c->flags |= TAVREL_InternChanges;
        rc = tavrel3AnalysisLoad(c, op->p1);
        if (rc == TAVREL_NOMEM) exitKind = Exit::NoMem;
        rc = TAVREL_OK;
        break;
      case OP_Vacuum: {
        char* message = nullptr;
        rc = tavrel3RunVacuum(&message, c);
        if (rc != TAVREL_OK) {
          if (rc == TAVREL_NOMEM) {
            exitKind = Exit::NoMem;
          } else {
            tavrel3VdbeSetErrorMessage(p, "%s", message != nullptr ? message : tavrel3ErrStr(rc));
            exitKind = Exit::Error;
          }
        }
        tavrel3DbFree(c, message);
        break;
      }

      // ---- the data instructions of row loops (vdbe_data.cc), called without a second
      // dispatch
      case OP_Column:
      fastColumn:
        step = cursorOpen(p, op) ? tavrel3VdbeOpColumn(p, op, encoding) : kBadCursor;
        if (step.kind != VDBE_DATA_NEXT) goto dataStepFailed;
        if (const int top = pc; scanLoopAt(aOp, nOp, top) && p->apCsr[op->p1]->pCursor) {
          // The loop of a scan: this Column, a test of its value that jumps to the loop's Next
          // when the row does not qualify, and that Next returning here. While both operands
          // of the test are plain integers and nothing asks for the loop's checks, the test and
          // the step are done here, in the order and with the effects of the three
          // instructions. Every break leaves pc at the instruction last done, for the usual
          // dispatch to go on after it.
          const VdbeOp* test = &aOp[top + 1];
          VdbeOp* next = &aOp[test->p2];
          VdbeCursor* const cursor = p->apCsr[op->p1];
          BtreeCursor* const tree = cursor->pCursor;
          int* const stepCounter = next->p5 >= 1 && next->p5 <= 2 ? &p->aCounter[next->p5 - 1]
                                                                 : nullptr;
          const Mem* value = &aMem[op->p3];
          const Mem* bound = &aMem[test->p1];
          const std::uint8_t outcome = kCompareOutcome[test->opcode - OP_Ne];
          for (;;) {
            if ((value->flags & MEM_TypeMask) != MEM_Int ||
                (bound->flags & MEM_TypeMask) != MEM_Int || c->allocFailed ||
                c->progress != nullptr) {
              break;  // the test runs in its own case
            }
            const std::int64_t a = value->u.i;
            const std::int64_t b = bound->u.i;
            if (!((outcome >> (a < b ? 0 : (a == b ? 1 : 2))) & 1)) {
              pc = top + 1;  // the row qualifies: on after the test
              break;
            }
            // Next, as tavrel3VdbeOpNextPrev does it for a cursor on a tree; an interrupt and
            // a pending seek are left to its own case.
            pc = test->p2 - 1;
            if (c->interrupted || cursor->deferredMoveto) break;
            op = next;
            int done = 1;
            if (int nextRc = tavrel3BtreeNext(tree, &done); nextRc != TAVREL_OK) {
              step = {VDBE_DATA_ABORT, nextRc};
              goto dataStepFailed;
            }
            pc = test->p2;
            cursor->nullRow = static_cast<std::uint8_t>(done);
            cursor->cacheStatus = CACHE_STALE;
            cursor->rowidIsValid = 0;
            if (done) break;  // the scan is over
            if (stepCounter != nullptr) ++*stepCounter;
            pc = top - 1;
            if (c->allocFailed || c->progress != nullptr) break;  // the Column runs in its case
            pc = top;
            op = &aOp[top];
            step = tavrel3VdbeOpColumn(p, op, encoding);
            if (step.kind != VDBE_DATA_NEXT) goto dataStepFailed;
          }
        }
        TAVREL_NEXT();
      case OP_Rowid:
      fastRowid:
        if (!cursorOpen(p, op)) goto badCursor;
        TAVREL_OPERANDS(OP_Rowid);
        step = tavrel3VdbeOpRowid(p, op);
        if (step.kind != VDBE_DATA_NEXT) goto dataStepFailed;
        TAVREL_NEXT();
      case OP_MakeRecord:
        step = tavrel3VdbeOpMakeRecord(p, op);
        if (step.kind != VDBE_DATA_NEXT) goto dataStepFailed;
        break;
      case OP_Rewind:
        step = cursorOpen(p, op) ? tavrel3VdbeOpRewind(p, op, &pc) : kBadCursor;
        if (step.kind != VDBE_DATA_NEXT) goto dataStepFailed;
        break;
      case OP_Next:
      case OP_Prev:
      fastNextPrev:
        step = cursorReserved(p, op) ? tavrel3VdbeOpNextPrev(p, op, &pc) : kBadCursor;
        if (step.kind != VDBE_DATA_NEXT) goto dataStepFailed;
        TAVREL_NEXT();
      case OP_SeekLt:
      case OP_SeekLe:
      case OP_SeekGe:
      case OP_SeekGt:
        step = cursorOpen(p, op) ? tavrel3VdbeOpSeek(p, op, &pc) : kBadCursor;
        if (step.kind != VDBE_DATA_NEXT) goto dataStepFailed;
        break;
      case OP_Seek:
        step = cursorOpen(p, op) ? tavrel3VdbeOpDeferredSeek(p, op) : kBadCursor;
        if (step.kind != VDBE_DATA_NEXT) goto dataStepFailed;
        break;
      case OP_NotExists:
        step = cursorOpen(p, op) ? tavrel3VdbeOpNotExists(p, op, &pc) : kBadCursor;
        if (step.kind != VDBE_DATA_NEXT) goto dataStepFailed;
        break;
      case OP_Found:
      case OP_NotFound:
        step = cursorOpen(p, op) ? tavrel3VdbeOpFound(p, op, &pc) : kBadCursor;
        if (step.kind != VDBE_DATA_NEXT) goto dataStepFailed;
        break;
      case OP_IsUnique:
        step = cursorOpen(p, op) ? tavrel3VdbeOpIsUnique(p, op, &pc) : kBadCursor;
        if (step.kind != VDBE_DATA_NEXT) goto dataStepFailed;
        break;
      case OP_IdxLT:
      case OP_IdxGE:
        step = cursorOpen(p, op) ? tavrel3VdbeOpIdxCompare(p, op, &pc) : kBadCursor;
        if (step.kind != VDBE_DATA_NEXT) goto dataStepFailed;
        break;
      case OP_IdxRowid:
        if (!cursorOpen(p, op)) goto badCursor;
        TAVREL_OPERANDS(OP_IdxRowid);
        step = tavrel3VdbeOpIdxRowid(p, op);
        if (step.kind != VDBE_DATA_NEXT) goto dataStepFailed;
        break;
      case OP_NewRowid:
        if (!cursorOpen(p, op)) goto badCursor;
        TAVREL_OPERANDS(OP_NewRowid);
        step = tavrel3VdbeOpNewRowid(p, op);
        if (step.kind != VDBE_DATA_NEXT) goto dataStepFailed;
        break;
      case OP_Insert:
        step = cursorOpen(p, op) ? tavrel3VdbeOpInsert(p, op) : kBadCursor;
        if (step.kind != VDBE_DATA_NEXT) goto dataStepFailed;
        break;
      case OP_Delete:
        step = cursorOpen(p, op) ? tavrel3VdbeOpDelete(p, op) : kBadCursor;
        if (step.kind != VDBE_DATA_NEXT) goto dataStepFailed;
        break;
      case OP_IdxInsert:
        step = cursorOpen(p, op) ? tavrel3VdbeOpIdxInsert(p, op) : kBadCursor;
        if (step.kind != VDBE_DATA_NEXT) goto dataStepFailed;
        break;
      case OP_IdxDelete:
        step = cursorOpen(p, op) ? tavrel3VdbeOpIdxDelete(p, op) : kBadCursor;
        if (step.kind != VDBE_DATA_NEXT) goto dataStepFailed;
        break;
      case OP_RowSetAdd:
        step = tavrel3VdbeOpRowSetAdd(p, op);
        if (step.kind != VDBE_DATA_NEXT) goto dataStepFailed;
        break;
      case OP_RowSetRead:
        step = tavrel3VdbeOpRowSetRead(p, op, &pc);
        if (step.kind != VDBE_DATA_NEXT) goto dataStepFailed;
        break;

      default:
        // Cursor, record, transaction and tree instructions live in vdbe_data.cc; other
        // layers' instructions are routed from there.
        resolveOperands(tavrel3OpcodeProperty[op->opcode], aMem, op, &in1, &in2, &in3, &out);
        step.kind = tavrel3VdbeExecData(p, op, &pc, &step.rc);
        if (step.kind != VDBE_DATA_NEXT) goto dataStepFailed;
        break;
    }
    if (exitKind != Exit::None) break;
    continue;
  badCursor:
    step = kBadCursor;
  dataStepFailed:
    if (step.kind == VDBE_DATA_RETURN) return step.rc;
    exitKind = dataExit(p, op, step, &rc);
    break;
#undef TAVREL_NEXT
  }
  if (exitKind == Exit::None) {
    // Running off the end is an implicit Halt with no error.
    p->rc = TAVREL_OK;
    p->errorAction = OE_Abort;
    p->pc = pc;
    if (tavrel3VdbeHalt(p) == TAVREL_BUSY) {
      p->rc = TAVREL_BUSY;
      return TAVREL_BUSY;
    }
    return TAVREL_DONE;
  }

finish:
  switch (exitKind) {
    case Exit::NoMem:
      c->allocFailed = 1;
      tavrel3VdbeSetErrorMessage(p, "out of memory");
      rc = TAVREL_NOMEM;
      break;
    case Exit::TooBig:
      tavrel3VdbeSetErrorMessage(p, "string or blob too big");
      rc = TAVREL_TOOBIG;
      break;
    case Exit::Interrupt:
      rc = TAVREL_INTERRUPT;
      tavrel3VdbeSetErrorMessage(p, "%s", tavrel3ErrStr(rc));
      break;
    case Exit::AbortDueToError:
      if (c->allocFailed) rc = TAVREL_NOMEM;
      if (rc != TAVREL_IOERR_NOMEM) tavrel3VdbeSetErrorMessage(p, "%s", tavrel3ErrStr(rc));
      break;
    default:
      break;
  }
  p->rc = rc;
  p->pc = pc;
  (void)tavrel3VdbeHalt(p);
  if (rc == TAVREL_IOERR_NOMEM) c->allocFailed = 1;
  return TAVREL_ERROR;
}
