// Tables derived from the opcode list: the names EXPLAIN shows, and checks of the numbering.
#include "vdbe/opcodes.h"

#include "parse/token_codes.h"

namespace {
// Each entry must land at its own number: a gap or a duplicate in the list would shift
// everything after it, which the static_assert below catches.
#define TAVREL_OPCODE_COUNT_ENTRY(number, name, props) +1
constexpr int kListed = 0 TAVREL_OPCODES(TAVREL_OPCODE_COUNT_ENTRY);
#undef TAVREL_OPCODE_COUNT_ENTRY
static_assert(kListed == kOpcodeCount);

#define TAVREL_OPCODE_CHECK(number, name, props) static_assert(OP_##name < kOpcodeCount);
TAVREL_OPCODES(TAVREL_OPCODE_CHECK)
#undef TAVREL_OPCODE_CHECK

constexpr bool numberedInOrder() {
  int expected = 0;
  bool ok = true;
#define TAVREL_OPCODE_ORDER(number, name, props) ok = ok && (number == expected++);
  TAVREL_OPCODES(TAVREL_OPCODE_ORDER)
#undef TAVREL_OPCODE_ORDER
  return ok;
}
static_assert(numberedInOrder());

#define TAVREL_OPCODE_NAME(number, name, props) #name,
constexpr const char* kOpcodeNames[kOpcodeCount] = {TAVREL_OPCODES(TAVREL_OPCODE_NAME)};
#undef TAVREL_OPCODE_NAME
}  // namespace

// The comparison pairs are what lets the code generator invert a test arithmetically.
static_assert(((OP_Eq + 1) ^ 1) - 1 == OP_Ne && ((OP_Ne + 1) ^ 1) - 1 == OP_Eq);
static_assert(((OP_Lt + 1) ^ 1) - 1 == OP_Ge && ((OP_Gt + 1) ^ 1) - 1 == OP_Le);
static_assert(((OP_IsNull + 1) ^ 1) - 1 == OP_NotNull);

// The code generator emits operator token codes directly as opcodes.
static_assert(OP_Not == TK_NOT && OP_Or == TK_OR && OP_And == TK_AND && OP_IsNull == TK_ISNULL &&
              OP_NotNull == TK_NOTNULL && OP_Ne == TK_NE && OP_Eq == TK_EQ && OP_Gt == TK_GT &&
              OP_Le == TK_LE && OP_Lt == TK_LT && OP_Ge == TK_GE);
static_assert(OP_BitAnd == TK_BITAND && OP_BitOr == TK_BITOR && OP_ShiftLeft == TK_LSHIFT &&
              OP_ShiftRight == TK_RSHIFT && OP_Add == TK_PLUS && OP_Subtract == TK_MINUS &&
              OP_Multiply == TK_STAR && OP_Divide == TK_SLASH && OP_Remainder == TK_REM &&
              OP_Concat == TK_CONCAT && OP_BitNot == TK_BITNOT && OP_String8 == TK_STRING &&
              OP_Real == TK_FLOAT);
static_assert(OP_ToText == TK_TO_TEXT && OP_ToBlob == TK_TO_BLOB &&
              OP_ToNumeric == TK_TO_NUMERIC && OP_ToInt == TK_TO_INT && OP_ToReal == TK_TO_REAL);

const char* tavrel3OpcodeName(int opcode) {
  if (opcode <= 0 || opcode >= kOpcodeCount) return "?";
  return kOpcodeNames[opcode];
}
