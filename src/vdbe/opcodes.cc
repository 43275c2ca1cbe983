// Tables derived from the opcode list: names and operand properties, indexed by opcode.
#include "vdbe/opcodes.h"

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

#define TAVREL_OPCODE_PROPS(number, name, props) props,
const std::uint8_t tavrel3OpcodeProperty[kOpcodeCount] = {TAVREL_OPCODES(TAVREL_OPCODE_PROPS)};
#undef TAVREL_OPCODE_PROPS

// The comparison pairs are what lets the code generator invert a test arithmetically.
static_assert(((OP_Eq + 1) ^ 1) - 1 == OP_Ne && ((OP_Ne + 1) ^ 1) - 1 == OP_Eq);
static_assert(((OP_Lt + 1) ^ 1) - 1 == OP_Ge && ((OP_Gt + 1) ^ 1) - 1 == OP_Le);
static_assert(((OP_IsNull + 1) ^ 1) - 1 == OP_NotNull);

const char* tavrel3OpcodeName(int opcode) {
  if (opcode <= 0 || opcode >= kOpcodeCount) return "?";
  return kOpcodeNames[opcode];
}
