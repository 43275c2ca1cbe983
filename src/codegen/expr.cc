// Expression code generation. Every node kind leaves its value in a register or jumps on its
// truth; operand registers are temporary and go back to the pool once the node is coded.
// Invariant: nothing emitted inside a branch (CASE arm, right side of AND/OR) is remembered for
// use after the branch, since it may not have run.
#include "codegen/expr.h"

#include <cmath>
#include <cstring>

#include "codegen/select.h"
#include "codegen/trigger.h"
#include "main/connection.h"
#include "main/statement.h"
#include "os/mem.h"
#include "parse/parse_int.h"
#include "parse/resolve.h"
#include "parse/schema.h"
#include "parse/token_codes.h"
#include "util/util.h"
#include "vdbe/vdbe.h"
#include "vdbe/vdbe_mem.h"
#include "vtab/vtab.h"

// ---- The program ------------------------------------------------------------------------

Vdbe* tavrel3CodegenVdbe(Parse* parse) {
  Vdbe* v = tavrel3GetVdbe(parse);
  if (v == nullptr && !parseAllocFailed(parse->db)) {
    v = parse->vdbe = tavrel3VdbeCreate(parse->db);
  }
  return v;
}

// ---- Registers --------------------------------------------------------------------------

int tavrel3GetTempReg(Parse* parse) {
  if (parse->tempRegCount == 0) return ++parse->registerCount;
  return parse->tempRegs[--parse->tempRegCount];
}

// Forgets every cache entry whose register lies in [first, first + count).
static void cacheRemoveRegisters(Parse* parse, int first, int count) {
  int kept = 0;
  for (int i = 0; i < parse->columnCacheCount; i++) {
    const ColumnCacheEntry& entry = parse->columnCache[i];
    if (entry.reg >= first && entry.reg < first + count) continue;
    parse->columnCache[kept++] = entry;
  }
  if (kept != parse->columnCacheCount) {
    parse->columnCacheCount = kept;
    parse->columnCacheNext = kept % kColumnCacheSize;
  }
}

void tavrel3ReleaseTempReg(Parse* parse, int reg) {
  constexpr int kPool = static_cast<int>(sizeof(parse->tempRegs) / sizeof(parse->tempRegs[0]));
  if (reg == 0 || parse->tempRegCount >= kPool) return;
  for (int i = 0; i < parse->tempRegCount; i++) {
    if (parse->tempRegs[i] == reg) return;  // already pooled: handing it out twice would alias
  }
  // Whoever takes the register next will overwrite it.
  cacheRemoveRegisters(parse, reg, 1);
  parse->tempRegs[parse->tempRegCount++] = reg;
}

int tavrel3GetTempRange(Parse* parse, int count) {
  int first = parse->tempRangeFirst;
  if (count <= parse->tempRangeCount) {
    bool cached = false;
    for (int i = 0; i < parse->columnCacheCount && !cached; i++) {
      int reg = parse->columnCache[i].reg;
      cached = reg >= first && reg < first + count;
    }
    // A register the cache still trusts belongs to its reader: the range must not take it.
    if (!cached) {
      parse->tempRangeFirst += count;
      parse->tempRangeCount -= count;
      return first;
    }
  }
  first = parse->registerCount + 1;
  parse->registerCount += count;
  return first;
}

void tavrel3ReleaseTempRange(Parse* parse, int first, int count) {
  if (count > parse->tempRangeCount) {
    parse->tempRangeFirst = first;
    parse->tempRangeCount = count;
  }
}

void tavrel3CodeAppendRow(Parse* parse, int cursor, int first, int count) {
  Vdbe* v = parse->vdbe;
  int record = tavrel3GetTempReg(parse);
  int key = tavrel3GetTempReg(parse);
  tavrel3VdbeAddOp3(v, OP_MakeRecord, first, count, record);
  tavrel3VdbeAddOp2(v, OP_NewRowid, cursor, key);
  tavrel3VdbeAddOp3(v, OP_Insert, cursor, record, key);
  tavrel3ReleaseTempReg(parse, key);
  tavrel3ReleaseTempReg(parse, record);
}

// ---- Column cache -----------------------------------------------------------------------
// An entry is remembered with the address of its read and checked again at every use: it is
// trusted only when no jump can land anywhere after that read (the program's highest jump
// target, raised by every resolved label and patched jump, lies at or before it) and no
// instruction emitted since may have moved the cursor, written the register or left the
// straight run (a subroutine call, a co-routine switch, an unconditional jump). The check
// reads the instructions themselves, so code emitted by any generator keeps the cache right
// without telling it; explicit clears only save the checking.

namespace {
enum class RangeEffect { Keeps, AffinityChanged, Breaks };
}  // namespace

// Instructions checked at most per use; an entry older than this is read again.
constexpr int kCacheSpan = 400;

static bool inRange(int reg, int first, int count) { return reg >= first && reg < first + count; }

// What instruction op does to the value that register reg holds from cursor (or from any
// cursor when cursor is -2, for alias values computed from several).
static RangeEffect instructionEffect(const VdbeOp* op, int reg, int cursor) {
  bool anyCursor = cursor == -2;
  switch (op->opcode) {
    case OP_Noop:
    case OP_Trace:
    case OP_Explain:
    case OP_CollSeq:
    case OP_If:
    case OP_IfNot:
    case OP_IsNull:
    case OP_NotNull:
    case OP_IfPos:
    case OP_IfNeg:
    case OP_IfZero:
    case OP_HaltIfNull:
    case OP_ResultRow:  // fixes the representation of its row, not the value
      return RangeEffect::Keeps;
    case OP_Column:
      return op->p3 == reg ? RangeEffect::Breaks : RangeEffect::Keeps;
    case OP_Rowid:
    case OP_IdxRowid:
      return op->p2 == reg ? RangeEffect::Breaks : RangeEffect::Keeps;
    case OP_Integer:
    case OP_Int64:
    case OP_Real:
    case OP_String:
    case OP_String8:
    case OP_Null:
    case OP_Blob:
    case OP_Copy:
    case OP_SCopy:
    case OP_Not:
    case OP_BitNot:
      return op->p2 == reg ? RangeEffect::Breaks : RangeEffect::Keeps;
    case OP_And:
    case OP_Or:
    case OP_BitAnd:
    case OP_BitOr:
    case OP_ShiftLeft:
    case OP_ShiftRight:
    case OP_Add:
    case OP_Subtract:
    case OP_Multiply:
    case OP_Divide:
    case OP_Remainder:
    case OP_Concat:
      return op->p3 == reg ? RangeEffect::Breaks : RangeEffect::Keeps;
    case OP_RealAffinity:
    case OP_AddImm:
    case OP_MustBeInt:
    case OP_MemMax:
    case OP_ToText:
    case OP_ToBlob:
    case OP_ToNumeric:
    case OP_ToInt:
    case OP_ToReal:
      return op->p1 == reg ? RangeEffect::Breaks : RangeEffect::Keeps;
    case OP_Eq:
    case OP_Ne:
    case OP_Lt:
    case OP_Le:
    case OP_Gt:
    case OP_Ge: {
      if ((op->p5 & TAVREL_STOREP2) && op->p2 == reg) return RangeEffect::Breaks;
      char affinity = static_cast<char>(op->p5 & TAVREL_AFF_MASK);
      // A comparison under an affinity converts both operands where they are.
      if ((op->p1 == reg || op->p3 == reg) && affinity != 0 && affinity != TAVREL_AFF_NONE) {
        return RangeEffect::AffinityChanged;
      }
      return RangeEffect::Keeps;
    }
    case OP_Variable:
      return inRange(reg, op->p2, op->p3) ? RangeEffect::Breaks : RangeEffect::Keeps;
    case OP_Move:
      return inRange(reg, op->p1, op->p3) || inRange(reg, op->p2, op->p3) ? RangeEffect::Breaks
                                                                           : RangeEffect::Keeps;
    case OP_Affinity:
      return inRange(reg, op->p1, op->p2) ? RangeEffect::Breaks : RangeEffect::Keeps;
    case OP_MakeRecord:
      if (op->p3 == reg) return RangeEffect::Breaks;
      // With an affinity string the fields are converted in place.
      return inRange(reg, op->p1, op->p2) && op->p4type != P4_NOTUSED ? RangeEffect::Breaks
                                                                       : RangeEffect::Keeps;
    case OP_Function:
      if (op->p3 == reg) return RangeEffect::Breaks;
      // A function may give its arguments another representation, and not always one that
      // compares the same: a blob read as text is compared as text from then on.
      return inRange(reg, op->p2, op->p5) ? RangeEffect::Breaks : RangeEffect::Keeps;
    default:
      // Anything else may move its cursor (P1) or write any register it names; the ones that
      // leave the straight run or change rows behind other cursors' backs break everything.
      switch (op->opcode) {
        // Loops begin after positioning a cursor and end by moving it: whatever the loop
        // body reads later may run again after code not yet emitted.
        case OP_Rewind:
        case OP_Last:
        case OP_Sort:
        case OP_SeekGe:
        case OP_SeekGt:
        case OP_SeekLe:
        case OP_SeekLt:
        case OP_RowSetRead:
        case OP_Next:
        case OP_Prev:
        case OP_Goto:
        case OP_Gosub:
        case OP_Return:
        case OP_Yield:
        case OP_Jump:
        case OP_Halt:
        case OP_ContextPush:
        case OP_ContextPop:
        case OP_Insert:
        case OP_Delete:
        case OP_IdxInsert:
        case OP_IdxDelete:
        case OP_NewRowid:
        case OP_Clear:
        case OP_Destroy:
        case OP_VUpdate:
        case OP_VFilter:
        case OP_VNext:
        case OP_AggStep:
        case OP_AggFinal:
          return RangeEffect::Breaks;
        default:
          break;
      }
      if (anyCursor || op->p1 == cursor) return RangeEffect::Breaks;
      if (op->p1 == reg || op->p2 == reg || op->p3 == reg) return RangeEffect::Breaks;
      return RangeEffect::Keeps;
  }
}

// What the code emitted since address `from` (exclusive) did to register reg holding a value
// read from cursor (-2: any). `from` is the address of the read itself.
static RangeEffect codeSinceEffect(Vdbe* v, int from, int reg, int cursor) {
  if (v->jumpTargetHigh > from || v->nOp - from > kCacheSpan || from >= v->nOp) {
    return RangeEffect::Breaks;
  }
  RangeEffect effect = RangeEffect::Keeps;
  for (int a = from + 1; a < v->nOp; a++) {
    RangeEffect e = instructionEffect(&v->aOp[a], reg, cursor);
    if (e == RangeEffect::Breaks) return e;
    if (e == RangeEffect::AffinityChanged) effect = e;
  }
  return effect;
}

// The cache belongs to one program: a new program (the next statement) starts it empty.
static void cacheCheckProgram(Parse* parse, Vdbe* v) {
  if (parse->columnCacheProgram != v) {
    parse->columnCacheCount = 0;
    parse->columnCacheNext = 0;
    parse->columnCacheProgram = v;
  }
}

static void cacheStore(Parse* parse, Vdbe* v, int cursor, int column, int reg, int addr) {
  if (parse->columnCacheDisable > 0 || cursor < 0) return;
  cacheCheckProgram(parse, v);
  // The register now holds this column only; an older entry for the column is stale.
  int kept = 0;
  for (int i = 0; i < parse->columnCacheCount; i++) {
    const ColumnCacheEntry& entry = parse->columnCache[i];
    if (entry.reg == reg || (entry.cursor == cursor && entry.column == column)) continue;
    parse->columnCache[kept++] = entry;
  }
  parse->columnCacheCount = kept;
  int slot;
  if (parse->columnCacheCount < kColumnCacheSize) {
    slot = parse->columnCacheCount++;
    parse->columnCacheNext = parse->columnCacheCount % kColumnCacheSize;
  } else {
    slot = parse->columnCacheNext;
    parse->columnCacheNext = (slot + 1) % kColumnCacheSize;
  }
  ColumnCacheEntry& entry = parse->columnCache[slot];
  entry.cursor = cursor;
  entry.column = column;
  entry.reg = reg;
  entry.addr = addr;
  entry.affinityChanged = 0;
}

int tavrel3ExprCodeGetColumn(Parse* parse, Table* table, int column, int cursor, int target,
                             int allowAffinityChanged) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  if (v == nullptr) return target;
  if (table != nullptr && (table->flags & TF_Virtual) != 0) {
    // The module answers the column (it has no stored default). Not cached: the value is
    // the module's for the current row only.
    tavrel3VdbeAddOp3(v, column < 0 ? OP_VRowid : OP_VColumn, cursor, column < 0 ? target : column,
                      column < 0 ? 0 : target);
    return target;
  }
  cacheCheckProgram(parse, v);
  for (int i = 0; i < parse->columnCacheCount; i++) {
    ColumnCacheEntry& entry = parse->columnCache[i];
    if (entry.cursor != cursor || entry.column != column) continue;
    RangeEffect effect = codeSinceEffect(v, entry.addr, entry.reg, cursor);
    if (effect == RangeEffect::AffinityChanged) entry.affinityChanged = 1;
    if (effect != RangeEffect::Breaks && (allowAffinityChanged || !entry.affinityChanged)) {
      return entry.reg;
    }
    if (effect == RangeEffect::Breaks) cacheRemoveRegisters(parse, entry.reg, 1);
    break;
  }
  int addr;
  bool isVirtual = table != nullptr && (table->flags & TF_Virtual) != 0;
  if (column < 0) {
    addr = tavrel3VdbeAddOp2(v, isVirtual ? OP_VRowid : OP_Rowid, cursor, target);
  } else if (isVirtual) {
    // The module answers the column; it has no stored default.
    addr = tavrel3VdbeAddOp3(v, OP_VColumn, cursor, column, target);
  } else {
    addr = tavrel3VdbeAddOp3(v, OP_Column, cursor, column, target);
    const Column* col = table != nullptr && column < table->columnCount ? &table->columns[column]
                                                                         : nullptr;
    if (col != nullptr && col->defaultValue != nullptr) {
      // A row stored before ALTER TABLE ADD COLUMN ends early: it reads the column's default.
      Mem* value = nullptr;
      std::uint8_t encoding = table->schema != nullptr ? table->schema->encoding : TAVREL_UTF8;
      if (encoding == 0) encoding = TAVREL_UTF8;
      (void)tavrel3ValueFromExpr(parse->db, col->defaultValue, encoding, col->affinity, &value);
      if (value != nullptr) {
        tavrel3VdbeChangeP4(v, -1, reinterpret_cast<const char*>(value), P4_MEM);
      }
    }
    // REAL columns store integral values as integers to save space: they read as reals.
    if (col != nullptr && col->affinity == TAVREL_AFF_REAL) {
      addr = tavrel3VdbeAddOp1(v, OP_RealAffinity, target);
    }
  }
  cacheStore(parse, v, cursor, column, target, addr);
  return target;
}

void tavrel3ExprClearColumnCache(Parse* parse, int cursor) {
  if (cursor < 0) {
    parse->columnCacheCount = 0;
    parse->columnCacheNext = 0;
    return;
  }
  int kept = 0;
  for (int i = 0; i < parse->columnCacheCount; i++) {
    if (parse->columnCache[i].cursor == cursor) continue;
    parse->columnCache[kept++] = parse->columnCache[i];
  }
  parse->columnCacheCount = kept;
  parse->columnCacheNext = kept % kColumnCacheSize;
}

void tavrel3ExprCacheAffinityChange(Parse* parse, int first, int count) {
  for (int i = 0; i < parse->columnCacheCount; i++) {
    if (inRange(parse->columnCache[i].reg, first, count)) {
      parse->columnCache[i].affinityChanged = 1;
    }
  }
}

void tavrel3ExprCodeMove(Parse* parse, int from, int to, int count) {
  if (from == to) return;
  Vdbe* v = tavrel3CodegenVdbe(parse);
  if (v == nullptr) return;
  cacheCheckProgram(parse, v);
  // Entries still valid travel with their values; the rest, and whatever the destination held,
  // are forgotten.
  int kept = 0;
  int addr = v->nOp;
  for (int i = 0; i < parse->columnCacheCount; i++) {
    ColumnCacheEntry entry = parse->columnCache[i];
    if (inRange(entry.reg, to, count)) continue;
    if (inRange(entry.reg, from, count)) {
      RangeEffect effect = codeSinceEffect(v, entry.addr, entry.reg, entry.cursor);
      if (effect == RangeEffect::Breaks) continue;
      if (effect == RangeEffect::AffinityChanged) entry.affinityChanged = 1;
      entry.reg += to - from;
      entry.addr = addr;
    }
    parse->columnCache[kept++] = entry;
  }
  parse->columnCacheCount = kept;
  parse->columnCacheNext = kept % kColumnCacheSize;
  tavrel3VdbeAddOp3(v, OP_Move, from, to, count);
}

// ---- Affinity and collation -------------------------------------------------------------

char tavrel3AffinityType(const Token* type) {
  char affinity = TAVREL_AFF_NUMERIC;
  std::uint32_t h = 0;
  std::string_view text = type->view();
  for (char ch : text) {
    h = (h << 8) + tavrel3Tolower(static_cast<unsigned char>(ch));
    if (h == (('c' << 24) + ('h' << 16) + ('a' << 8) + 'r') ||
        h == (('c' << 24) + ('l' << 16) + ('o' << 8) + 'b') ||
        h == (('t' << 24) + ('e' << 16) + ('x' << 8) + 't')) {
      affinity = TAVREL_AFF_TEXT;
    } else if (h == (('b' << 24) + ('l' << 16) + ('o' << 8) + 'b') &&
               (affinity == TAVREL_AFF_NUMERIC || affinity == TAVREL_AFF_REAL)) {
      affinity = TAVREL_AFF_NONE;
    } else if ((h == (('r' << 24) + ('e' << 16) + ('a' << 8) + 'l') ||
                h == (('f' << 24) + ('l' << 16) + ('o' << 8) + 'a') ||
                h == (('d' << 24) + ('o' << 16) + ('u' << 8) + 'b')) &&
               affinity == TAVREL_AFF_NUMERIC) {
      affinity = TAVREL_AFF_REAL;
    } else if ((h & 0x00FFFFFF) == (('i' << 16) + ('n' << 8) + 't')) {
      affinity = TAVREL_AFF_INTEGER;
      break;
    }
  }
  return affinity;
}

char tavrel3ExprAffinity(const Expr* e) {
  if (e == nullptr) return 0;
  if (e->op == TK_SELECT && (e->flags & EP_xIsSelect) && e->x.select != nullptr &&
      e->x.select->results != nullptr && e->x.select->results->count > 0) {
    return tavrel3ExprAffinity(e->x.select->results->items[0].expr);
  }
  if (e->op == TK_CAST) return tavrel3AffinityType(&e->token);
  if ((e->op == TK_COLUMN || e->op == TK_AGG_COLUMN || e->op == TK_REGISTER) &&
      e->tableObject != nullptr) {
    // Column affinities come with the schema's column records; the rowid is an integer.
    if (e->column < 0) return TAVREL_AFF_INTEGER;
    return e->affinity;
  }
  return e->affinity;
}

char tavrel3CompareAffinity(const Expr* e, char affinity2) {
  char affinity1 = tavrel3ExprAffinity(e);
  if (affinity1 != 0 && affinity2 != 0) {
    if (tavrel3IsNumericAffinity(affinity1) || tavrel3IsNumericAffinity(affinity2)) {
      return TAVREL_AFF_NUMERIC;
    }
    return TAVREL_AFF_NONE;
  }
  if (affinity1 == 0 && affinity2 == 0) return TAVREL_AFF_NONE;
  return static_cast<char>(affinity1 + affinity2);  // the one that is set
}

// The affinity of an IN or similar test over the left operand of e.
static char comparisonAffinity(const Expr* e) {
  char a = tavrel3ExprAffinity(e->left);
  if (e->right != nullptr) return tavrel3CompareAffinity(e->right, a);
  if ((e->flags & EP_xIsSelect) && e->x.select != nullptr && e->x.select->results != nullptr &&
      e->x.select->results->count > 0) {
    return tavrel3CompareAffinity(e->x.select->results->items[0].expr, a);
  }
  return a != 0 ? a : TAVREL_AFF_NONE;
}

// The affinity a comparison of left and right applies to both operands, as P5 bits.
static int binaryCompareP5(const Expr* left, const Expr* right, int flags) {
  char affinity = tavrel3CompareAffinity(right, tavrel3ExprAffinity(left));
  return (static_cast<unsigned char>(affinity) | flags) & 0xff;
}

CollSeq* tavrel3ExprCollSeq(Parse*, Expr* e) {
  // Collations other than the connection's default are named only through the schema and
  // COLLATE, which keep them on the node; a column's declared collation comes with the schema.
  for (Expr* p = e; p != nullptr; p = p->left) {
    if (p->collation != nullptr) return p->collation;
    if (p->op != TK_CAST && p->op != TK_UPLUS) break;
  }
  return nullptr;
}

CollSeq* tavrel3BinaryCompareCollSeq(Parse* parse, Expr* left, Expr* right) {
  if (left != nullptr && (left->flags & EP_ExpCollate) && left->collation != nullptr) {
    return left->collation;
  }
  if (right != nullptr && (right->flags & EP_ExpCollate) && right->collation != nullptr) {
    return right->collation;
  }
  CollSeq* coll = tavrel3ExprCollSeq(parse, left);
  if (coll == nullptr) coll = tavrel3ExprCollSeq(parse, right);
  return coll;
}

// Emits comparison opcode over leftReg and rightReg: a jump to dest, or with TAVREL_STOREP2
// the truth value into register dest.
static int codeCompare(Parse* parse, Expr* left, Expr* right, int opcode, int leftReg, int rightReg,
                       int dest, int flags) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  if (v == nullptr) return 0;
  int p5 = binaryCompareP5(left, right, flags);
  CollSeq* coll = tavrel3BinaryCompareCollSeq(parse, left, right);
  int addr = tavrel3VdbeAddOp4(v, opcode, rightReg, dest, leftReg,
                               reinterpret_cast<const char*>(coll), P4_COLLSEQ);
  tavrel3VdbeChangeP5(v, static_cast<std::uint8_t>(p5));
  if ((p5 & TAVREL_AFF_MASK) != TAVREL_AFF_NONE) {
    tavrel3ExprCacheAffinityChange(parse, leftReg, 1);
    tavrel3ExprCacheAffinityChange(parse, rightReg, 1);
  }
  return addr;
}

// Codes operand e of a comparison into a temporary register. A comparison under an affinity
// converts its operands where they are, so a value that lives in a register shared with other
// readers (a remembered column, an aggregate's column, an alias) is compared in a shallow copy:
// the statement's other uses of it keep the value as read.
static int codeOperandTemp(Parse* parse, Expr* e, int* regFree, bool converts) {
  int reg = tavrel3ExprCodeTemp(parse, e, regFree);
  if (*regFree != 0 || !converts || e == nullptr) return reg;
  if (e->op != TK_COLUMN && e->op != TK_AGG_COLUMN && e->op != TK_AS) return reg;
  Vdbe* v = tavrel3CodegenVdbe(parse);
  if (v == nullptr) return reg;
  int copy = tavrel3GetTempReg(parse);
  tavrel3VdbeAddOp2(v, OP_SCopy, reg, copy);
  *regFree = copy;
  return copy;
}

static bool compareConverts(const Expr* left, const Expr* right) {
  return (binaryCompareP5(left, right, 0) & TAVREL_AFF_MASK) != TAVREL_AFF_NONE;
}

// ---- Literals ---------------------------------------------------------------------------

static void codeReal(Parse* parse, const Token* text, bool negate, int target) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  double value = 0;
  tavrel3AtoF(text->view(), &value);
  if (std::isnan(value)) {
    tavrel3VdbeAddOp2(v, OP_Null, 0, target);
    return;
  }
  if (negate) value = -value;
  auto* stored = static_cast<double*>(tavrel3DbMallocRaw(parse->db, sizeof(double)));
  if (stored == nullptr) return;  // allocation failure recorded
  *stored = value;
  tavrel3VdbeAddOp4(v, OP_Real, 0, target, 0, reinterpret_cast<const char*>(stored), P4_REAL);
}

// An integer literal: Integer when the value fits in 32 bits, Int64 when it fits in 64 bits
// after the sign is applied (so -9223372036854775808 is an integer), a real otherwise.
static void codeInteger(Parse* parse, Expr* e, bool negate, int target) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  if (v == nullptr) return;
  if (e->flags & EP_IntValue) {
    std::int64_t value = negate ? -static_cast<std::int64_t>(e->table) : e->table;
    if (value >= -2147483647 - 1 && value <= 2147483647) {
      tavrel3VdbeAddOp2(v, OP_Integer, static_cast<int>(value), target);
      return;
    }
  }
  std::string_view text = e->token.view();
  std::size_t i = 0;
  while (i < text.size() && text[i] == '0') i++;
  std::string_view digits = text.substr(i);
  bool allDigits = !digits.empty() || !text.empty();
  for (char ch : digits) {
    if (ch < '0' || ch > '9') allDigits = false;
  }
  bool fits = allDigits && digits.size() < 19;
  if (allDigits && digits.size() == 19) {
    int cmp = digits.compare("9223372036854775808");
    fits = negate ? cmp <= 0 : cmp < 0;
  }
  if (!fits) {
    codeReal(parse, &e->token, negate, target);
    return;
  }
  std::uint64_t magnitude = 0;
  for (char ch : digits) magnitude = magnitude * 10 + static_cast<unsigned>(ch - '0');
  std::int64_t value =
      negate ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  if (value >= -2147483647 - 1 && value <= 2147483647) {
    tavrel3VdbeAddOp2(v, OP_Integer, static_cast<int>(value), target);
    return;
  }
  auto* stored = static_cast<std::int64_t*>(tavrel3DbMallocRaw(parse->db, sizeof(std::int64_t)));
  if (stored == nullptr) return;
  *stored = value;
  tavrel3VdbeAddOp4(v, OP_Int64, 0, target, 0, reinterpret_cast<const char*>(stored), P4_INT64);
}

// The dequoted text of string node e as a copy owned by the caller (null: out of memory). The
// node's token is private to it, so dequoting happens in place once; the copy is terminated.
static char* dequotedText(Connection* c, Expr* e) {
  tavrel3DequoteExpr(c, e);
  std::string_view text = e->token.view();
  char* copy = static_cast<char*>(tavrel3DbMallocRaw(c, static_cast<int>(text.size()) + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = 0;
  return copy;
}

// ---- Aliases ----------------------------------------------------------------------------

// The value of result column expression e with alias number alias, computed once where the
// code runs unconditionally and remembered for the later uses of the alias. A remembered value
// is trusted under the rules of the column cache, taken for every cursor: when control may
// arrive another way, a cursor moved or the register was written, it is computed again.
static int codeAlias(Parse* parse, int alias, Expr* e, int target) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  Connection* c = parse->db;
  if (v == nullptr || alias <= 0) return tavrel3ExprCodeTarget(parse, e, target);
  if (alias > parse->aliasAllocated) {
    int want = alias > parse->aliasCount ? alias : parse->aliasCount;
    auto* grown = static_cast<AliasRegister*>(
        tavrel3DbRealloc(c, parse->aliases, static_cast<int>(sizeof(AliasRegister)) * want));
    if (grown == nullptr) return tavrel3ExprCodeTarget(parse, e, target);
    std::memset(grown + parse->aliasAllocated, 0,
                sizeof(AliasRegister) * static_cast<std::size_t>(want - parse->aliasAllocated));
    parse->aliases = grown;
    parse->aliasAllocated = want;
  }
  AliasRegister* slot = &parse->aliases[alias - 1];
  if (slot->reg != 0 && codeSinceEffect(v, slot->addr, slot->reg, -2) == RangeEffect::Keeps) {
    return slot->reg;
  }
  slot->reg = 0;
  if (parse->columnCacheDisable > 0) return tavrel3ExprCodeTarget(parse, e, target);
  int reg = ++parse->registerCount;
  // A jump already aimed past this point could skip the computation: not remembered then.
  int start = v->nOp;
  bool trusted = v->jumpTargetHigh <= start;
  // A value found in another register is copied whole: that register's owner may reuse it
  // while the alias is still read.
  int found = tavrel3ExprCodeTarget(parse, e, reg);
  if (found != reg) tavrel3VdbeAddOp2(v, OP_Copy, found, reg);
  // Jumps inside the expression's own code (a CASE) land within it and every path sets reg;
  // when one lands just after it, a Noop ends the code so that a later join there is told
  // apart from them.
  if (v->jumpTargetHigh >= v->nOp) tavrel3VdbeAddOp0(v, OP_Noop);
  int last = v->nOp - 1;
  if (trusted && parse->errorCount == 0 && last >= start && v->jumpTargetHigh <= last) {
    slot->reg = reg;
    slot->addr = last;
  }
  return reg;
}

// ---- Functions --------------------------------------------------------------------------

static void codeFunction(Parse* parse, Expr* e, int target) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  Connection* c = parse->db;
  ExprList* args = (e->flags & EP_xIsSelect) ? nullptr : e->x.list;
  int argCount = args != nullptr ? args->count : 0;
  std::string_view name = e->token.view();
  FuncDef* def =
      tavrel3FindFunction(c, name.data(), static_cast<int>(name.size()), argCount, TAVREL_UTF8, 0);
  if (def == nullptr || def->scalar == nullptr) {
    // Resolution checked the call; a definition dropped since then is reported, not run.
    tavrel3ResolveError(parse, "no such function: %.*s", static_cast<int>(name.size()),
                        name.data());
    return;
  }
  int first = 0;
  std::uint32_t constMask = 0;
  if (argCount > 0) {
    first = tavrel3GetTempRange(parse, argCount);
    tavrel3ExprCodeExprList(parse, args, first, 1);
    for (int i = 0; i < argCount && i < 32; i++) {
      if (tavrel3ExprIsConstant(args->items[i].expr)) constMask |= 1u << i;
    }
    // A virtual table may take the call over through its column: the first argument's, or the
    // second's for an operator written infix (x MATCH y is match(y, x)).
    Expr* owner = args->items[0].expr;
    if (argCount >= 2 && (e->flags & EP_InfixFunc) != 0) owner = args->items[1].expr;
    def = tavrel3VtabOverloadFunction(parse, def, argCount, owner);
  }
  if (def->flags & TAVREL_FUNC_NEEDCOLL) {
    CollSeq* coll = nullptr;
    for (int i = 0; i < argCount && coll == nullptr; i++) {
      coll = tavrel3ExprCollSeq(parse, args->items[i].expr);
    }
    if (coll == nullptr) coll = c->defaultCollation;
    tavrel3VdbeAddOp4(v, OP_CollSeq, 0, 0, 0, reinterpret_cast<const char*>(coll), P4_COLLSEQ);
  }
  tavrel3VdbeAddOp4(v, OP_Function, static_cast<int>(constMask), first, target,
                    reinterpret_cast<const char*>(def), P4_FUNCDEF);
  tavrel3VdbeChangeP5(v, static_cast<std::uint8_t>(argCount));
  if (argCount > 0) {
    tavrel3ReleaseTempRange(parse, first, argCount);
    // The arguments are the function's to convert (a blob read as text becomes text to every
    // later comparison): no later read may take them for the columns they were read from.
    cacheRemoveRegisters(parse, first, argCount);
  }
}

// ---- IN ---------------------------------------------------------------------------------

// Opens a one-column ephemeral index on a new cursor whose key compares with coll (null: the
// bytes); returns the address of the OpenEphemeral.
static int openSetIndex(Parse* parse, int cursor, CollSeq* coll) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  KeyInfo key;
  std::memset(&key, 0, sizeof(key));
  key.db = parse->db;
  key.enc = TAVREL_UTF8;
  key.nField = 1;
  key.aSortOrder = nullptr;
  key.aColl[0] = coll;
  return tavrel3VdbeAddOp4(v, OP_OpenEphemeral, cursor, 1, 0, reinterpret_cast<const char*>(&key),
                           P4_KEYINFO);
}

// The table column an IN sub-select reads when it is nothing more than SELECT column FROM
// table: no compound, DISTINCT, grouping, LIMIT, OFFSET or WHERE, one stored table (not a view,
// not virtual, not a sub-query), and a result that is a column of that table (a column of an
// outer query would make the set depend on the outer row). Such a set can be read straight
// from the table or one of its indexes. Null otherwise.
static Expr* inSetColumn(const Expr* e) {
  if ((e->flags & EP_xIsSelect) == 0 || e->x.select == nullptr) return nullptr;
  const Select* s = e->x.select;
  if (s->prior != nullptr || (s->flags & SF_Distinct) != 0 || s->groupBy != nullptr ||
      s->having != nullptr || s->limit != nullptr || s->offset != nullptr ||
      s->where != nullptr) {
    return nullptr;
  }
  if (s->from == nullptr || s->from->count != 1) return nullptr;
  const SrcListItem* item = &s->from->items[0];
  const Table* t = item->table;
  if (item->select != nullptr || t == nullptr || t->select != nullptr ||
      (t->flags & TF_Virtual) != 0 || t->schema == nullptr) {
    return nullptr;
  }
  if (s->results == nullptr || s->results->count != 1) return nullptr;
  Expr* column = s->results->items[0].expr;
  if (column == nullptr || column->op != TK_COLUMN || column->table != item->cursor ||
      column->tableObject != t || column->column >= t->columnCount) {
    return nullptr;
  }
  return column;
}

// Whether collation name `index` (null: BINARY) names the collation coll (null: BINARY).
static bool sameCollation(const char* index, const CollSeq* coll) {
  const char* want = coll != nullptr && coll->name != nullptr ? coll->name : "BINARY";
  return tavrel3StrICmp(index != nullptr ? index : "BINARY", want) == 0;
}

// Whether e reads the rowid of a table, by that name or through its INTEGER PRIMARY KEY.
static bool isRowidColumn(const Expr* e) {
  if (e == nullptr || e->op != TK_COLUMN) return false;
  if (e->column < 0) return true;
  return e->tableObject != nullptr && e->column == e->tableObject->primaryKey;
}

int tavrel3FindInIndex(Parse* parse, Expr* e, int* mayHaveNull) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  Connection* c = parse->db;
  if (mayHaveNull != nullptr) *mayHaveNull = 0;
  e->table = parse->cursorCount++;
  if (v == nullptr) return IN_INDEX_EPH;
  Expr* column = inSetColumn(e);
  if (column != nullptr) {
    Table* t = column->tableObject;
    int database = tavrel3SchemaToIndex(c, t->schema);
    Index* chosen = nullptr;
    if (database >= 0 && column->column >= 0) {
      char affinity = comparisonAffinity(e);
      if (affinity == TAVREL_AFF_NONE || affinity == t->columns[column->column].affinity) {
        CollSeq* coll = tavrel3BinaryCompareCollSeq(parse, e->left, column);
        // A caller without the out-parameter reads every value of the set once (a loop of
        // the WHERE planner): only a one-column UNIQUE index holds each value once.
        for (Index* x = t->indexes; x != nullptr && chosen == nullptr; x = x->next) {
          if (x->columns[0] != column->column) continue;
          if (!sameCollation(x->collations[0], coll)) continue;
          if (mayHaveNull == nullptr && (x->columnCount != 1 || x->conflict == 0)) continue;
          chosen = x;
        }
      }
    }
    if (database >= 0 && (column->column < 0 || chosen != nullptr)) {
      // The table or index is opened once per execution.
      int flag = ++parse->registerCount;
      int once = tavrel3VdbeAddOp1(v, OP_If, flag);
      tavrel3VdbeAddOp2(v, OP_Integer, 1, flag);
      int kind;
      if (chosen == nullptr) {
        tavrel3OpenTable(parse, e->table, database, t, OP_OpenRead);
        kind = IN_INDEX_ROWID;
      } else {
        tavrel3CodeVerifySchema(parse, database);
        tavrel3TableLock(parse, database, t->rootPage, 0, t->name);
        KeyInfo* key = tavrel3IndexKeyinfo(parse, chosen);
        tavrel3VdbeAddOp4(v, OP_OpenRead, e->table, chosen->rootPage, database,
                          reinterpret_cast<const char*>(key), P4_KEYINFO_HANDOFF);
        kind = IN_INDEX_INDEX;
        if (mayHaveNull != nullptr && t->columns[column->column].notNull == 0) {
          *mayHaveNull = ++parse->registerCount;
        }
      }
      tavrel3VdbeJumpHere(v, once);
      return kind;
    }
  }
  // A list against a rowid, read value by value by a WHERE loop, goes into an integer-keyed
  // table: its values come out once each, in order, and only integers (no other value can
  // equal a rowid).
  if (mayHaveNull == nullptr && (e->flags & EP_xIsSelect) == 0 && isRowidColumn(e->left)) {
    tavrel3CodeSubselect(parse, e, 0, 1);
    return IN_INDEX_ROWID;
  }
  // Otherwise the set is built in an ephemeral index.
  if (mayHaveNull != nullptr) *mayHaveNull = ++parse->registerCount;
  tavrel3CodeSubselect(parse, e, mayHaveNull != nullptr ? *mayHaveNull : 0, 0);
  return IN_INDEX_EPH;
}

// x IN (...) into target: 1 when the set holds x, else NULL when x is NULL or the set holds a
// NULL, else 0.
static void codeIn(Parse* parse, Expr* e, int target) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  int end = tavrel3VdbeMakeLabel(v);
  int mayHaveNull = 0;
  int kind = tavrel3FindInIndex(parse, e, &mayHaveNull);
  if (parse->errorCount > 0) return;
  int notFound = mayHaveNull != 0 ? ++parse->registerCount : 0;
  char affinity = comparisonAffinity(e);
  // The target is rewritten with the answer below: it must not be remembered as the column.
  parse->columnCacheDisable++;
  tavrel3ExprCode(parse, e->left, target);
  parse->columnCacheDisable--;
  tavrel3VdbeAddOp2(v, OP_IsNull, target, end);
  if (kind == IN_INDEX_ROWID) {
    // A rowid set holds integers only, and no NULL: a value that is not an integer is absent.
    int absent = tavrel3VdbeMakeLabel(v);
    tavrel3VdbeAddOp2(v, OP_MustBeInt, target, absent);
    tavrel3VdbeAddOp3(v, OP_NotExists, e->table, absent, target);
    tavrel3VdbeAddOp2(v, OP_Integer, 1, target);
    tavrel3VdbeAddOp2(v, OP_Goto, 0, end);
    tavrel3VdbeResolveLabel(v, absent);
    tavrel3VdbeAddOp2(v, OP_Integer, 0, target);
    tavrel3VdbeResolveLabel(v, end);
    return;
  }
  int record = tavrel3GetTempReg(parse);
  tavrel3VdbeAddOp4(v, OP_MakeRecord, target, 1, record, &affinity, 1);
  tavrel3VdbeAddOp2(v, OP_Integer, 1, target);
  tavrel3VdbeAddOp3(v, OP_Found, e->table, end, record);
  if (mayHaveNull == 0) {
    tavrel3VdbeAddOp2(v, OP_Integer, 0, target);
  } else {
    // Whether the set holds a NULL is probed once per execution; the answer stays in notFound.
    static const char kNullRecord[] = {0x02, 0x00};
    int skip = tavrel3VdbeAddOp1(v, OP_NotNull, mayHaveNull);
    tavrel3VdbeAddOp2(v, OP_Null, 0, notFound);
    tavrel3VdbeAddOp4(v, OP_Blob, 2, mayHaveNull, 0, kNullRecord, P4_STATIC);
    int probe = tavrel3VdbeAddOp3(v, OP_Found, e->table, 0, mayHaveNull);
    tavrel3VdbeAddOp2(v, OP_Integer, 0, notFound);
    tavrel3VdbeJumpHere(v, probe);
    tavrel3VdbeJumpHere(v, skip);
    tavrel3VdbeAddOp2(v, OP_Copy, notFound, target);
  }
  tavrel3ReleaseTempReg(parse, record);
  tavrel3VdbeResolveLabel(v, end);
}

// ---- Sub-queries ------------------------------------------------------------------------

int tavrel3CodeSubselect(Parse* parse, Expr* e, int mayHaveNullReg, int isRowid) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  if (v == nullptr) return 0;
  // Uncorrelated sub-queries run once per execution: a flag register guards the body.
  int once = 0;
  if (!(e->flags & EP_VarSelect) && parse->triggerStack == nullptr) {
    int flag = ++parse->registerCount;
    once = tavrel3VdbeAddOp1(v, OP_If, flag);
    tavrel3VdbeAddOp2(v, OP_Integer, 1, flag);
  }
  if (e->op == TK_IN) {
    if (mayHaveNullReg != 0) tavrel3VdbeAddOp2(v, OP_Null, 0, mayHaveNullReg);
    char affinity = tavrel3ExprAffinity(e->left);
    if (e->flags & EP_xIsSelect) {
      Select* s = e->x.select;
      Expr* first =
          s->results != nullptr && s->results->count > 0 ? s->results->items[0].expr : nullptr;
      int openAddr = openSetIndex(parse, e->table, nullptr);
      SelectDest dest;
      tavrel3SelectDestInit(&dest, SRT_Set, e->table);
      dest.affinity = affinity;
      if (tavrel3Select(parse, s, &dest) != 0) return 0;
      // The key compares like x against the select's column, which is known once it is
      // resolved.
      first = s->results != nullptr && s->results->count > 0 ? s->results->items[0].expr : first;
      CollSeq* coll = tavrel3BinaryCompareCollSeq(parse, e->left, first);
      if (coll != nullptr) {
        VdbeOp* open = tavrel3VdbeGetOp(v, openAddr);
        if (open != nullptr && open->p4type == P4_KEYINFO) open->p4.pKeyInfo->aColl[0] = coll;
      }
    } else {
      if (affinity == 0) affinity = TAVREL_AFF_NONE;
      if (isRowid) {
        tavrel3VdbeAddOp2(v, OP_OpenEphemeral, e->table, 0);  // a table keyed by the values
      } else {
        openSetIndex(parse, e->table, tavrel3ExprCollSeq(parse, e->left));
      }
      ExprList* list = e->x.list;
      int record = tavrel3GetTempReg(parse);
      int item = tavrel3GetTempReg(parse);
      if (isRowid) tavrel3VdbeAddOp2(v, OP_Null, 0, record);  // every row's (empty) data
      for (int i = 0; list != nullptr && i < list->count; i++) {
        Expr* x = list->items[i].expr;
        // A set with a non-constant member is built again each time.
        if (once != 0 && !tavrel3ExprIsConstant(x)) {
          tavrel3VdbeChangeToNoop(v, once, 2);
          once = 0;
        }
        parse->columnCacheDisable++;  // the set may be built once for many rows
        int r = tavrel3ExprCodeTarget(parse, x, item);
        parse->columnCacheDisable--;
        // MakeRecord and MustBeInt convert the value where it is: never a shared register.
        if (r != item) tavrel3VdbeAddOp2(v, OP_SCopy, r, item);
        if (isRowid) {
          // A value that is not an integer cannot equal a rowid: it is left out. Inserting a
          // value twice keeps one row.
          int skip = tavrel3VdbeMakeLabel(v);
          tavrel3VdbeAddOp2(v, OP_MustBeInt, item, skip);
          tavrel3VdbeAddOp3(v, OP_Insert, e->table, record, item);
          tavrel3VdbeResolveLabel(v, skip);
        } else {
          tavrel3VdbeAddOp4(v, OP_MakeRecord, item, 1, record, &affinity, 1);
          tavrel3VdbeAddOp2(v, OP_IdxInsert, e->table, record);
        }
      }
      tavrel3ReleaseTempReg(parse, item);
      tavrel3ReleaseTempReg(parse, record);
    }
    if (once != 0) tavrel3VdbeJumpHere(v, once);
    return 0;
  }
  int result = ++parse->registerCount;
  SelectDest dest;
  Select* s = e->x.select;
  if (e->op == TK_EXISTS) {
    tavrel3SelectDestInit(&dest, SRT_Exists, result);
    tavrel3VdbeAddOp2(v, OP_Integer, 0, result);
  } else {
    tavrel3SelectDestInit(&dest, SRT_Mem, result);
    tavrel3VdbeAddOp2(v, OP_Null, 0, result);
  }
  // Only the first row matters: the limit becomes 1, except that the sub-query's own LIMIT 0
  // still gives no row (its LIMIT n becomes n <> 0, which is 1 or 0; NULL still fails).
  Token digit;
  digit.text = reinterpret_cast<const unsigned char*>(s->limit != nullptr ? "0" : "1");
  digit.length = 1;
  digit.owned = 0;
  Expr* literal = tavrel3PExpr(parse, TK_INTEGER, nullptr, nullptr, &digit);
  s->limit = s->limit != nullptr ? tavrel3PExpr(parse, TK_NE, s->limit, literal, nullptr) : literal;
  if (tavrel3Select(parse, s, &dest) != 0) return 0;
  if (once != 0) tavrel3VdbeJumpHere(v, once);
  e->column = result;
  return result;
}

// ---- Values -----------------------------------------------------------------------------

// Whether some jump lands on addr (a resolved label or a patched jump): an instruction there
// cannot be merged into the one before it, which the jumping path skips.
static bool isJumpTarget(Vdbe* v, int addr) {
  for (int i = 0; i < v->nLabel; i++) {
    if (v->aLabel != nullptr && v->aLabel[i] == addr) return true;
  }
  for (int i = 0; i < v->nOp; i++) {
    if (tavrel3VdbeOpcodeHasProperty(v->aOp[i].opcode, OPFLG_JUMP) && v->aOp[i].p2 == addr) {
      return true;
    }
  }
  return false;
}

// Strips unary plus and marks the operand of a comparison: a comparison may convert the
// operand's register in place.
static Expr* comparisonOperand(Expr* e) {
  while (e != nullptr && e->op == TK_UPLUS) e = e->left;
  if (e != nullptr) e->flags |= EP_AnyAff;
  return e;
}

int tavrel3ExprCodeTarget(Parse* parse, Expr* e, int target) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  if (v == nullptr) return target;
  if (e == nullptr) {
    tavrel3VdbeAddOp2(v, OP_Null, 0, target);
    return target;
  }
  Connection* c = parse->db;
  int inReg = target;
  int regFree1 = 0;
  int regFree2 = 0;
  int op = e->op;
  switch (op) {
    case TK_AGG_COLUMN: {
      AggInfo* info = e->aggInfo;
      if (info != nullptr && e->aggIndex >= 0 && e->aggIndex < info->columnCount) {
        AggInfoColumn* col = &info->columns[e->aggIndex];
        if (!info->directMode) {
          inReg = col->reg;
          break;
        }
        if (info->useSorter) {
          tavrel3VdbeAddOp3(v, OP_Column, info->sortingCursor, col->sorterColumn, target);
          break;
        }
      }
      [[fallthrough]];
    }
    case TK_COLUMN:
      if (e->table < 0) {
        // A CHECK constraint's row sits in registers: column c at base + c, the rowid (and
        // so an INTEGER PRIMARY KEY) just before them.
        if (parse->checkBase <= 0) {
          tavrel3ErrorMsg(parse, "column reference outside its row: %T", &e->span);
        } else {
          inReg = e->column < 0 ? parse->checkBase - 1 : parse->checkBase + e->column;
        }
      } else {
        inReg = tavrel3ExprCodeGetColumn(parse, e->tableObject, e->column, e->table, target,
                                         (e->flags & EP_AnyAff) != 0);
      }
      break;
    case TK_INTEGER:
      codeInteger(parse, e, false, target);
      break;
    case TK_FLOAT:
      codeReal(parse, &e->token, false, target);
      break;
    case TK_STRING: {
      char* copy = dequotedText(c, e);
      if (copy == nullptr) break;
      tavrel3VdbeAddOp4(v, OP_String8, 0, target, 0, copy, P4_DYNAMIC);
      break;
    }
    case TK_NULL:
      tavrel3VdbeAddOp2(v, OP_Null, 0, target);
      break;
    case TK_BLOB: {
      // x'hex': the digits between the quotes; the tokenizer admits only an even count.
      std::string_view text = e->token.view();
      int n = text.size() >= 3 ? static_cast<int>(text.size()) - 3 : 0;
      char* bytes = static_cast<char*>(tavrel3HexToBlob(c, text.data() + 2, n));
      if (bytes == nullptr) break;
      tavrel3VdbeAddOp4(v, OP_Blob, n / 2, target, 0, bytes, P4_DYNAMIC);
      break;
    }
    case TK_VARIABLE: {
      std::string_view name = e->token.view();
      if (v->nOp > 0 && !isJumpTarget(v, v->nOp)) {
        VdbeOp* last = &v->aOp[v->nOp - 1];
        // Consecutive anonymous parameters load with one instruction.
        if (name.size() == 1 && last->opcode == OP_Variable && last->p4type == P4_NOTUSED &&
            last->p1 + last->p3 == e->table && last->p2 + last->p3 == target) {
          last->p3++;
          break;
        }
      }
      tavrel3VdbeAddOp3(v, OP_Variable, e->table, target, 1);
      if (name.size() > 1) {
        tavrel3VdbeChangeP4(v, -1, name.data(), static_cast<int>(name.size()));
      }
      break;
    }
    case TK_REGISTER:
      inReg = e->table;
      break;
    case TK_AS:
      inReg = codeAlias(parse, e->table, e->left, target);
      break;
    case TK_CAST: {
      char affinity = tavrel3AffinityType(&e->token);
      inReg = tavrel3ExprCodeTarget(parse, e->left, target);
      if (inReg != target) {
        // Converted in place, and the text may stay shared: a copy of its own.
        tavrel3VdbeAddOp2(v, OP_Copy, inReg, target);
        inReg = target;
      }
      tavrel3VdbeAddOp1(v, OP_ToText + (affinity - TAVREL_AFF_TEXT), inReg);
      tavrel3ExprCacheAffinityChange(parse, inReg, 1);
      break;
    }
    case TK_LT:
    case TK_LE:
    case TK_GT:
    case TK_GE:
    case TK_NE:
    case TK_EQ: {
      Expr* left = comparisonOperand(e->left);
      Expr* right = comparisonOperand(e->right);
      bool converts = compareConverts(e->left, e->right);
      int r1 = codeOperandTemp(parse, left, &regFree1, converts);
      int r2 = codeOperandTemp(parse, right, &regFree2, converts);
      codeCompare(parse, e->left, e->right, op, r1, r2, inReg, TAVREL_STOREP2);
      break;
    }
    case TK_AND:
    case TK_OR:
    case TK_PLUS:
    case TK_STAR:
    case TK_MINUS:
    case TK_REM:
    case TK_BITAND:
    case TK_BITOR:
    case TK_SLASH:
    case TK_LSHIFT:
    case TK_RSHIFT:
    case TK_CONCAT: {
      int r1 = tavrel3ExprCodeTemp(parse, e->left, &regFree1);
      int r2 = tavrel3ExprCodeTemp(parse, e->right, &regFree2);
      tavrel3VdbeAddOp3(v, op, r2, r1, target);
      break;
    }
    case TK_UMINUS: {
      Expr* operand = e->left;
      if (operand != nullptr && operand->op == TK_INTEGER) {
        codeInteger(parse, operand, true, target);
      } else if (operand != nullptr && operand->op == TK_FLOAT) {
        codeReal(parse, &operand->token, true, target);
      } else {
        int zero = tavrel3GetTempReg(parse);
        regFree1 = zero;
        tavrel3VdbeAddOp2(v, OP_Integer, 0, zero);
        int r2 = tavrel3ExprCodeTemp(parse, operand, &regFree2);
        tavrel3VdbeAddOp3(v, OP_Subtract, r2, zero, target);
      }
      break;
    }
    case TK_UPLUS:
      inReg = tavrel3ExprCodeTarget(parse, e->left, target);
      break;
    case TK_BITNOT:
    case TK_NOT: {
      int r1 = tavrel3ExprCodeTemp(parse, e->left, &regFree1);
      tavrel3VdbeAddOp2(v, op == TK_NOT ? OP_Not : OP_BitNot, r1, inReg);
      break;
    }
    case TK_ISNULL:
    case TK_NOTNULL: {
      tavrel3VdbeAddOp2(v, OP_Integer, 1, target);
      int r1 = tavrel3ExprCodeTemp(parse, e->left, &regFree1);
      int addr = tavrel3VdbeAddOp1(v, op == TK_ISNULL ? OP_IsNull : OP_NotNull, r1);
      tavrel3VdbeAddOp2(v, OP_AddImm, target, -1);
      tavrel3VdbeJumpHere(v, addr);
      break;
    }
    case TK_BETWEEN: {
      ExprList* bounds = e->x.list;
      if (bounds == nullptr || bounds->count != 2) break;
      Expr* low = bounds->items[0].expr;
      Expr* high = bounds->items[1].expr;
      int r1 = codeOperandTemp(parse, e->left, &regFree1, true);
      int r2 = codeOperandTemp(parse, low, &regFree2, true);
      int t1 = tavrel3GetTempReg(parse);
      int t2 = tavrel3GetTempReg(parse);
      codeCompare(parse, e->left, low, OP_Ge, r1, r2, t1, TAVREL_STOREP2);
      tavrel3ReleaseTempReg(parse, regFree2);
      r2 = codeOperandTemp(parse, high, &regFree2, true);
      codeCompare(parse, e->left, high, OP_Le, r1, r2, t2, TAVREL_STOREP2);
      tavrel3VdbeAddOp3(v, OP_And, t1, t2, target);
      tavrel3ReleaseTempReg(parse, t1);
      tavrel3ReleaseTempReg(parse, t2);
      break;
    }
    case TK_CONST_FUNC:
    case TK_FUNCTION:
      codeFunction(parse, e, target);
      break;
    case TK_AGG_FUNCTION: {
      AggInfo* info = e->aggInfo;
      if (info == nullptr || e->aggIndex < 0 || e->aggIndex >= info->funcCount) {
        tavrel3ErrorMsg(parse, "misuse of aggregate: %T", &e->span);
      } else {
        inReg = info->funcs[e->aggIndex].reg;
      }
      break;
    }
    case TK_EXISTS:
    case TK_SELECT:
      if (e->column == 0) {
        inReg = tavrel3CodeSubselect(parse, e, 0, 0);
        if (inReg == 0) inReg = target;
      } else {
        inReg = e->column;
      }
      break;
    case TK_IN:
      codeIn(parse, e, target);
      break;
    case TK_CASE: {
      int end = tavrel3VdbeMakeLabel(v);
      ExprList* pairs = e->x.list;
      Expr* base = e->left;
      Expr compare;
      Expr baseRef;
      if (base != nullptr) {
        // Each WHEN compares with it under an affinity: a private register.
        int reg = codeOperandTemp(parse, base, &regFree1, true);
        std::memset(&baseRef, 0, sizeof(baseRef));
        baseRef.op = TK_REGISTER;
        baseRef.table = reg;
        baseRef.affinity = tavrel3ExprAffinity(base);
        baseRef.collation = tavrel3ExprCollSeq(parse, base);
        std::memset(&compare, 0, sizeof(compare));
        compare.op = TK_EQ;
        compare.left = &baseRef;
      }
      // Each arm may not run: nothing read inside one is remembered.
      parse->columnCacheDisable++;
      for (int i = 0; pairs != nullptr && i + 1 < pairs->count; i += 2) {
        Expr* when = pairs->items[i].expr;
        Expr* test = when;
        if (base != nullptr) {
          compare.right = when;
          test = &compare;
        }
        int next = tavrel3VdbeMakeLabel(v);
        tavrel3ExprIfFalse(parse, test, next, TAVREL_JUMPIFNULL);
        tavrel3ExprCode(parse, pairs->items[i + 1].expr, target);
        tavrel3VdbeAddOp2(v, OP_Goto, 0, end);
        tavrel3VdbeResolveLabel(v, next);
      }
      if (e->right != nullptr) {
        tavrel3ExprCode(parse, e->right, target);
      } else {
        tavrel3VdbeAddOp2(v, OP_Null, 0, target);
      }
      tavrel3VdbeResolveLabel(v, end);
      parse->columnCacheDisable--;
      break;
    }
    case TK_RAISE: {
      if (parse->triggerStack == nullptr) {
        tavrel3ErrorMsg(parse, "RAISE() may only be used within a trigger-program");
        break;
      }
      if (e->affinity == OE_Ignore) {
        // Leaves the trigger program and skips the rest of the firing statement's row.
        tavrel3VdbeAddOp2(v, OP_ContextPop, 0, 0);
        tavrel3VdbeAddOp2(v, OP_Goto, 0, parse->triggerStack->ignoreJump);
        break;
      }
      char* message = dequotedText(c, e);
      if (message == nullptr) break;
      tavrel3VdbeAddOp4(v, OP_Halt, TAVREL_CONSTRAINT, e->affinity, 0, message, P4_DYNAMIC);
      break;
    }
    default:
      // An identifier or dot that resolution did not rewrite: resolution reported it.
      if (parse->errorCount == 0) {
        tavrel3ErrorMsg(parse, "unresolved expression: %T", &e->span);
      }
      break;
  }
  tavrel3ReleaseTempReg(parse, regFree1);
  tavrel3ReleaseTempReg(parse, regFree2);
  return inReg;
}

// Whether e's value, when it lands outside the requested register, is in a register that may
// be rewritten while a shallow copy of it is still read: a remembered column belongs to the
// code that read it (an enclosing CASE base, a released temporary), an alias to its next
// computation.
static bool valueIsBorrowed(const Expr* e) {
  while (e != nullptr && e->op == TK_UPLUS) e = e->left;
  return e != nullptr && (e->op == TK_COLUMN || e->op == TK_AGG_COLUMN || e->op == TK_AS);
}

int tavrel3ExprCode(Parse* parse, Expr* e, int target) {
  int inReg = tavrel3ExprCodeTarget(parse, e, target);
  Vdbe* v = tavrel3CodegenVdbe(parse);
  if (v != nullptr && inReg != target) {
    tavrel3VdbeAddOp2(v, valueIsBorrowed(e) ? OP_Copy : OP_SCopy, inReg, target);
  }
  return target;
}

int tavrel3ExprCodeTemp(Parse* parse, Expr* e, int* releaseReg) {
  if (e != nullptr && e->op == TK_REGISTER) {
    *releaseReg = 0;
    return e->table;
  }
  int reg = tavrel3GetTempReg(parse);
  int result = tavrel3ExprCodeTarget(parse, e, reg);
  if (result == reg) {
    *releaseReg = reg;
  } else {
    tavrel3ReleaseTempReg(parse, reg);
    *releaseReg = 0;
  }
  return result;
}

int tavrel3ExprCodeAndCache(Parse* parse, Expr* e, int target) {
  int inReg = tavrel3ExprCode(parse, e, target);
  Vdbe* v = tavrel3CodegenVdbe(parse);
  if (v != nullptr && e != nullptr && e->op != TK_REGISTER) {
    int saved = ++parse->registerCount;
    tavrel3VdbeAddOp2(v, OP_Copy, inReg, saved);
    e->op = TK_REGISTER;
    e->table = saved;
    e->flags &= static_cast<std::uint16_t>(~EP_xIsSelect);
  }
  return inReg;
}

int tavrel3ExprCodeExprList(Parse* parse, ExprList* list, int target, int doHardCopy) {
  if (list == nullptr) return 0;
  Vdbe* v = tavrel3CodegenVdbe(parse);
  int n = list->count;
  for (int i = 0; i < n; i++) {
    ExprListItem* item = &list->items[i];
    if (item->alias != 0) {
      int reg = codeAlias(parse, item->alias, item->expr, target + i);
      if (reg != target + i) tavrel3VdbeAddOp2(v, OP_Copy, reg, target + i);
    } else {
      tavrel3ExprCode(parse, item->expr, target + i);
    }
    if (doHardCopy && v != nullptr && v->nOp > 0) {
      VdbeOp* last = &v->aOp[v->nOp - 1];
      // A shallow copy of a register in this range would change when that register is
      // rewritten: the argument must own its value.
      if (last->opcode == OP_SCopy && last->p1 >= target && last->p1 < target + n) {
        last->opcode = OP_Copy;
      }
    }
  }
  return n;
}

// ---- Jumps ------------------------------------------------------------------------------

void tavrel3ExprIfTrue(Parse* parse, Expr* e, int dest, int jumpIfNull) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  if (v == nullptr || e == nullptr) return;
  int regFree1 = 0;
  int regFree2 = 0;
  switch (e->op) {
    case TK_AND: {
      int skip = tavrel3VdbeMakeLabel(v);
      tavrel3ExprIfFalse(parse, e->left, skip, jumpIfNull ^ TAVREL_JUMPIFNULL);
      parse->columnCacheDisable++;  // the right side runs only when the left is true
      tavrel3ExprIfTrue(parse, e->right, dest, jumpIfNull);
      parse->columnCacheDisable--;
      tavrel3VdbeResolveLabel(v, skip);
      break;
    }
    case TK_OR:
      tavrel3ExprIfTrue(parse, e->left, dest, jumpIfNull);
      parse->columnCacheDisable++;  // the right side runs only when the left is false
      tavrel3ExprIfTrue(parse, e->right, dest, jumpIfNull);
      parse->columnCacheDisable--;
      break;
    case TK_NOT:
      tavrel3ExprIfFalse(parse, e->left, dest, jumpIfNull);
      break;
    case TK_LT:
    case TK_LE:
    case TK_GT:
    case TK_GE:
    case TK_NE:
    case TK_EQ: {
      bool converts = compareConverts(e->left, e->right);
      int r1 = codeOperandTemp(parse, comparisonOperand(e->left), &regFree1, converts);
      int r2 = codeOperandTemp(parse, comparisonOperand(e->right), &regFree2, converts);
      codeCompare(parse, e->left, e->right, e->op, r1, r2, dest, jumpIfNull);
      break;
    }
    case TK_ISNULL:
    case TK_NOTNULL: {
      int r1 = tavrel3ExprCodeTemp(parse, e->left, &regFree1);
      tavrel3VdbeAddOp2(v, e->op == TK_ISNULL ? OP_IsNull : OP_NotNull, r1, dest);
      break;
    }
    case TK_BETWEEN: {
      if (e->x.list == nullptr || e->x.list->count != 2) break;
      // x is coded once; both bounds compare against its register.
      Expr ref, ge, le, both;
      int r1 = codeOperandTemp(parse, e->left, &regFree1, true);
      std::memset(&ref, 0, sizeof(ref));
      ref.op = TK_REGISTER;
      ref.table = r1;
      ref.affinity = tavrel3ExprAffinity(e->left);
      ref.collation = tavrel3ExprCollSeq(parse, e->left);
      std::memset(&ge, 0, sizeof(ge));
      ge.op = TK_GE;
      ge.left = &ref;
      ge.right = e->x.list->items[0].expr;
      le = ge;
      le.op = TK_LE;
      le.right = e->x.list->items[1].expr;
      std::memset(&both, 0, sizeof(both));
      both.op = TK_AND;
      both.left = &ge;
      both.right = &le;
      tavrel3ExprIfTrue(parse, &both, dest, jumpIfNull);
      break;
    }
    default: {
      int r1 = tavrel3ExprCodeTemp(parse, e, &regFree1);
      tavrel3VdbeAddOp3(v, OP_If, r1, dest, jumpIfNull != 0);
      break;
    }
  }
  tavrel3ReleaseTempReg(parse, regFree1);
  tavrel3ReleaseTempReg(parse, regFree2);
}

// The inverse of a comparison opcode: the numbering pairs each with its inverse.
static int inverseCompare(int op) { return ((op + 1) ^ 1) - 1; }

void tavrel3ExprIfFalse(Parse* parse, Expr* e, int dest, int jumpIfNull) {
  Vdbe* v = tavrel3CodegenVdbe(parse);
  if (v == nullptr || e == nullptr) return;
  int regFree1 = 0;
  int regFree2 = 0;
  switch (e->op) {
    case TK_AND:
      tavrel3ExprIfFalse(parse, e->left, dest, jumpIfNull);
      parse->columnCacheDisable++;  // the right side runs only when the left is true
      tavrel3ExprIfFalse(parse, e->right, dest, jumpIfNull);
      parse->columnCacheDisable--;
      break;
    case TK_OR: {
      int skip = tavrel3VdbeMakeLabel(v);
      tavrel3ExprIfTrue(parse, e->left, skip, jumpIfNull ^ TAVREL_JUMPIFNULL);
      parse->columnCacheDisable++;  // the right side runs only when the left is false
      tavrel3ExprIfFalse(parse, e->right, dest, jumpIfNull);
      parse->columnCacheDisable--;
      tavrel3VdbeResolveLabel(v, skip);
      break;
    }
    case TK_NOT:
      tavrel3ExprIfTrue(parse, e->left, dest, jumpIfNull);
      break;
    case TK_LT:
    case TK_LE:
    case TK_GT:
    case TK_GE:
    case TK_NE:
    case TK_EQ: {
      bool converts = compareConverts(e->left, e->right);
      int r1 = codeOperandTemp(parse, comparisonOperand(e->left), &regFree1, converts);
      int r2 = codeOperandTemp(parse, comparisonOperand(e->right), &regFree2, converts);
      codeCompare(parse, e->left, e->right, inverseCompare(e->op), r1, r2, dest, jumpIfNull);
      break;
    }
    case TK_ISNULL:
    case TK_NOTNULL: {
      int r1 = tavrel3ExprCodeTemp(parse, e->left, &regFree1);
      tavrel3VdbeAddOp2(v, e->op == TK_ISNULL ? OP_NotNull : OP_IsNull, r1, dest);
      break;
    }
    case TK_BETWEEN: {
      if (e->x.list == nullptr || e->x.list->count != 2) break;
      Expr ref, ge, le, both;
      int r1 = codeOperandTemp(parse, e->left, &regFree1, true);
      std::memset(&ref, 0, sizeof(ref));
      ref.op = TK_REGISTER;
      ref.table = r1;
      ref.affinity = tavrel3ExprAffinity(e->left);
      ref.collation = tavrel3ExprCollSeq(parse, e->left);
      std::memset(&ge, 0, sizeof(ge));
      ge.op = TK_GE;
      ge.left = &ref;
      ge.right = e->x.list->items[0].expr;
      le = ge;
      le.op = TK_LE;
      le.right = e->x.list->items[1].expr;
      std::memset(&both, 0, sizeof(both));
      both.op = TK_AND;
      both.left = &ge;
      both.right = &le;
      tavrel3ExprIfFalse(parse, &both, dest, jumpIfNull);
      break;
    }
    default: {
      int r1 = tavrel3ExprCodeTemp(parse, e, &regFree1);
      tavrel3VdbeAddOp3(v, OP_IfNot, r1, dest, jumpIfNull != 0);
      break;
    }
  }
  tavrel3ReleaseTempReg(parse, regFree1);
  tavrel3ReleaseTempReg(parse, regFree2);
}

// ---- Constants --------------------------------------------------------------------------

// 1 when nothing in e depends on a row or a sub-query. kind 1: plain; 2: also no ON-clause
// terms; 3: functions over constant arguments count as constant (DEFAULT values).
static int isConstant(const Expr* e, int kind) {
  if (e == nullptr) return 1;
  switch (e->op) {
    case TK_ID:
    case TK_DOT:
    case TK_COLUMN:
    case TK_AGG_FUNCTION:
    case TK_AGG_COLUMN:
    case TK_SELECT:
    case TK_EXISTS:
      return 0;
    case TK_FUNCTION:
      if (kind != 3) return 0;
      break;
    case TK_IN:
      if (e->flags & EP_xIsSelect) return 0;
      break;
    default:
      break;
  }
  if (kind == 2 && (e->flags & EP_FromJoin)) return 0;
  if (!isConstant(e->left, kind) || !isConstant(e->right, kind)) return 0;
  if (!(e->flags & EP_xIsSelect) && e->x.list != nullptr) {
    for (int i = 0; i < e->x.list->count; i++) {
      if (!isConstant(e->x.list->items[i].expr, kind)) return 0;
    }
  }
  return 1;
}

int tavrel3ExprIsConstant(Expr* e) { return isConstant(e, 1); }
int tavrel3ExprIsConstantNotJoin(Expr* e) { return isConstant(e, 2); }
int tavrel3ExprIsConstantOrFunction(Expr* e) { return isConstant(e, 3); }

static bool isBareLiteral(const Expr* e) {
  while (e != nullptr && e->op == TK_UPLUS) e = e->left;
  if (e == nullptr) return false;
  switch (e->op) {
    case TK_BLOB:
    case TK_VARIABLE:
    case TK_INTEGER:
    case TK_FLOAT:
    case TK_NULL:
    case TK_STRING:
      return true;
    case TK_UMINUS:
      return e->left != nullptr && (e->left->op == TK_INTEGER || e->left->op == TK_FLOAT);
    default:
      return false;
  }
}

void tavrel3ExprCodeConstants(Parse* parse, Expr* e) {
  if (e == nullptr || e->op == TK_REGISTER) return;
  if (tavrel3ExprIsConstantNotJoin(e) && (!(e->flags & EP_FixedDest) || !isBareLiteral(e))) {
    int reg = ++parse->registerCount;
    int r = tavrel3ExprCodeTarget(parse, e, reg);
    Vdbe* v = tavrel3CodegenVdbe(parse);
    if (r != reg && v != nullptr) tavrel3VdbeAddOp2(v, OP_SCopy, r, reg);
    e->op = TK_REGISTER;
    e->table = reg;
    e->flags &= static_cast<std::uint16_t>(~EP_xIsSelect);
    return;
  }
  if (e->op == TK_FUNCTION || e->op == TK_AGG_FUNCTION || e->op == TK_CONST_FUNC) {
    if (!(e->flags & EP_xIsSelect) && e->x.list != nullptr) {
      for (int i = 0; i < e->x.list->count; i++) {
        if (e->x.list->items[i].expr != nullptr) e->x.list->items[i].expr->flags |= EP_FixedDest;
      }
    }
  }
  tavrel3ExprCodeConstants(parse, e->left);
  tavrel3ExprCodeConstants(parse, e->right);
  if (!(e->flags & EP_xIsSelect) && e->x.list != nullptr) {
    for (int i = 0; i < e->x.list->count; i++) {
      tavrel3ExprCodeConstants(parse, e->x.list->items[i].expr);
    }
  }
}

// ---- Aggregates -------------------------------------------------------------------------

void tavrel3AggInfoClear(Connection* c, AggInfo* info) {
  tavrel3DbFree(c, info->columns);
  tavrel3DbFree(c, info->funcs);
  info->columns = nullptr;
  info->funcs = nullptr;
  info->columnCount = info->columnAllocated = 0;
  info->funcCount = info->funcAllocated = 0;
}

static void analyzeAggregates(Parse* parse, ResolveScope* scope, AggInfo* info, Expr* e,
                              int depth) {
  if (e == nullptr) return;
  Connection* c = parse->db;
  switch (e->op) {
    case TK_AGG_COLUMN:
    case TK_COLUMN: {
      SrcList* from = scope->from;
      for (int i = 0; from != nullptr && i < from->count; i++) {
        if (from->items[i].cursor != e->table) continue;
        int k = 0;
        for (; k < info->columnCount; k++) {
          if (info->columns[k].cursor == e->table && info->columns[k].column == e->column) break;
        }
        if (k == info->columnCount) {
          void* array = info->columns;
          k = tavrel3ArrayAllocate(c, &array, sizeof(AggInfoColumn), &info->columnCount,
                                   &info->columnAllocated);
          info->columns = static_cast<AggInfoColumn*>(array);
          if (k < 0) return;
          AggInfoColumn* col = &info->columns[k];
          col->table = e->tableObject;
          col->cursor = e->table;
          col->column = e->column;
          col->reg = ++parse->registerCount;
          col->sorterColumn = -1;
          col->expr = e;
          ExprList* groupBy = info->groupBy;
          for (int j = 0; groupBy != nullptr && j < groupBy->count; j++) {
            Expr* term = groupBy->items[j].expr;
            if (term->op == TK_COLUMN && term->table == e->table && term->column == e->column) {
              col->sorterColumn = j;
              break;
            }
          }
          if (col->sorterColumn < 0) col->sorterColumn = info->sortingColumnCount++;
        }
        e->aggInfo = info;
        e->op = TK_AGG_COLUMN;
        e->aggIndex = k;
        return;
      }
      return;
    }
    case TK_AGG_FUNCTION: {
      if (depth > 0) return;  // the sub-query's own aggregate
      int k = 0;
      for (; k < info->funcCount; k++) {
        if (tavrel3ExprCompare(info->funcs[k].expr, e)) break;
      }
      if (k == info->funcCount) {
        void* array = info->funcs;
        k = tavrel3ArrayAllocate(c, &array, sizeof(AggInfoFunc), &info->funcCount,
                                 &info->funcAllocated);
        info->funcs = static_cast<AggInfoFunc*>(array);
        if (k < 0) return;
        AggInfoFunc* f = &info->funcs[k];
        f->expr = e;
        f->reg = ++parse->registerCount;
        ExprList* args = (e->flags & EP_xIsSelect) ? nullptr : e->x.list;
        std::string_view name = e->token.view();
        f->func = tavrel3FindFunction(c, name.data(), static_cast<int>(name.size()),
                                      args != nullptr ? args->count : 0, TAVREL_UTF8, 0);
        f->distinctCursor = (e->flags & EP_Distinct) ? parse->cursorCount++ : -1;
      }
      e->aggIndex = k;
      e->aggInfo = info;
      return;
    }
    default:
      break;
  }
  analyzeAggregates(parse, scope, info, e->left, depth);
  analyzeAggregates(parse, scope, info, e->right, depth);
  if (e->flags & EP_xIsSelect) {
    // References to the outer FROM items are collected; the sub-query's aggregates are its own.
    for (Select* s = e->x.select; s != nullptr; s = s->prior) {
      ExprList* lists[] = {s->results, s->groupBy, s->orderBy};
      for (ExprList* list : lists) {
        for (int i = 0; list != nullptr && i < list->count; i++) {
          analyzeAggregates(parse, scope, info, list->items[i].expr, depth + 1);
        }
      }
      analyzeAggregates(parse, scope, info, s->where, depth + 1);
      analyzeAggregates(parse, scope, info, s->having, depth + 1);
    }
  } else if (e->x.list != nullptr) {
    for (int i = 0; i < e->x.list->count; i++) {
      analyzeAggregates(parse, scope, info, e->x.list->items[i].expr, depth);
    }
  }
}

void tavrel3ExprAnalyzeAggregates(ResolveScope* scope, AggInfo* info, Expr* e) {
  analyzeAggregates(scope->parse, scope, info, e, 0);
}

void tavrel3ExprAnalyzeAggList(ResolveScope* scope, AggInfo* info, ExprList* list) {
  for (int i = 0; list != nullptr && i < list->count; i++) {
    tavrel3ExprAnalyzeAggregates(scope, info, list->items[i].expr);
  }
}
