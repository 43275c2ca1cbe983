// The opcode list of the virtual machine, written once. Each entry gives the number, the name
// shown by EXPLAIN and the operand properties. The operator opcodes share their numbers with the
// tokenizer's token codes, and every comparison sits next to its inverse, so the inverse of
// comparison c is ((c + 1) ^ 1) - 1. Numbers are part of the program format: never renumber.
#pragma once

#include <cstdint>

// Operand property bits of an opcode.
constexpr std::uint8_t OPFLG_JUMP = 0x01;        // P2 is an instruction address
// In the list this bit stands alone: no entry combines it with a jump, an input or the P3 output.
// P2 therefore has one role per opcode, as a jump address, an input register or this output
// register. An entry that also flagged r[P2] as an input would have its operand emptied before it
// could be read.
constexpr std::uint8_t OPFLG_OUT2_PRERELEASE = 0x02;  // r[P2] is emptied to NULL first
// Combined with OPFLG_JUMP in the tests that look at one register, such as If, IsNull and IfPos,
// and with OPFLG_IN3 in the six comparisons. Alone it marks entries such as Not, Copy and AddImm,
// whose masks name no output register.
constexpr std::uint8_t OPFLG_IN1 = 0x04;         // r[P1] is an input
// Goes with OPFLG_IN1 and OPFLG_OUT3 in the two-operand operators, so Add has the mask 0x04 | 0x08
// | 0x20 = 0x2c. It never appears with OPFLG_JUMP, since P2 cannot be both a register number and
// an address.
constexpr std::uint8_t OPFLG_IN2 = 0x08;         // r[P2] is an input
// The comparisons take their second operand from here because P2 already holds their jump address:
// Eq has the mask 0x01 | 0x04 | 0x10 = 0x15. No entry pairs this bit with OPFLG_OUT3, so r[P3] is
// flagged either as an input or as the output.
constexpr std::uint8_t OPFLG_IN3 = 0x10;         // r[P3] is an input
// Used by the two-operand operators, whose P1 and P2 are both inputs, and by RowSetRead, whose P2
// is a jump address; in both cases P3 is the operand left for the result.
constexpr std::uint8_t OPFLG_OUT3 = 0x20;        // r[P3] is the output

// Short names for the properties column of the list. Being macros, they are replaced only where
// the list is expanded, so they must stay defined for every expansion that uses the properties;
// that is why they are not undefined after the list as the per-use entry macros are.
#define TAVREL_J OPFLG_JUMP
#define TAVREL_O2 OPFLG_OUT2_PRERELEASE
#define TAVREL_I1 OPFLG_IN1
#define TAVREL_I2 OPFLG_IN2
#define TAVREL_I3 OPFLG_IN3
// A combination such as TAVREL_I1 | TAVREL_O3 reaches the entry macro as one argument without
// parentheses. An entry macro that puts it into a larger expression must add them: props != 0
// would otherwise compare only the last flag.
#define TAVREL_O3 OPFLG_OUT3

// X(number, name, properties). Number 0 is no operation and is shown as "?"; 134 to 140 are
// placeholders without an operation.
#define TAVREL_OPCODES(X)                                   \
  X(0, Invalid, 0)                                          \
  X(1, VNext, TAVREL_J)                                     \
  X(2, Affinity, 0)                                         \
  X(3, Column, 0)                                           \
  X(4, SetCookie, TAVREL_I3)                                \
  X(5, Seek, TAVREL_I2)                                     \
  X(6, Sequence, TAVREL_O2)                                 \
  X(7, Savepoint, 0)                                        \
  X(8, RowKey, 0)                                           \
  X(9, SCopy, TAVREL_I1)                                    \
  X(10, OpenWrite, 0)                                       \
  X(11, If, TAVREL_J | TAVREL_I1)                           \
  X(12, VRowid, TAVREL_O2)                                  \
  X(13, CollSeq, 0)                                         \
  X(14, OpenRead, 0)                                        \
  X(15, Expire, 0)                                          \
  X(16, AutoCommit, 0)                                      \
  X(17, Pagecount, TAVREL_O2)                               \
  X(18, IntegrityCk, 0)                                     \
  X(19, Not, TAVREL_I1)                                     \
  X(20, Sort, TAVREL_J)                                     \
  X(21, Copy, TAVREL_I1)                                    \
  X(22, Trace, 0)                                           \
  X(23, Function, 0)                                        \
  X(24, IfNeg, TAVREL_J | TAVREL_I1)                        \
  X(25, Noop, 0)                                            \
  X(26, Return, TAVREL_I1)                                  \
  X(27, NewRowid, TAVREL_O2)                                \
  X(28, Variable, 0)                                        \
  X(29, String, TAVREL_O2)                                  \
  X(30, RealAffinity, TAVREL_I1)                            \
  X(31, VRename, 0)                                         \
  X(32, ParseSchema, 0)                                     \
  X(33, VOpen, 0)                                           \
  X(34, Close, 0)                                           \
  X(35, CreateIndex, TAVREL_O2)                             \
  X(36, IsUnique, TAVREL_J | TAVREL_I3)                     \
  X(37, NotFound, TAVREL_J | TAVREL_I3)                     \
  X(38, Int64, TAVREL_O2)                                   \
  X(39, MustBeInt, TAVREL_J | TAVREL_I1)                    \
  X(40, Halt, 0)                                            \
  X(41, Rowid, TAVREL_O2)                                   \
  X(42, IdxLT, TAVREL_J | TAVREL_I3)                        \
  X(43, AddImm, TAVREL_I1)                                  \
  X(44, Statement, 0)                                       \
  X(45, RowData, 0)                                         \
  X(46, MemMax, TAVREL_I1 | TAVREL_I2)                      \
  X(47, NotExists, TAVREL_J | TAVREL_I3)                    \
  X(48, Gosub, TAVREL_J)                                    \
  X(49, Integer, TAVREL_O2)                                 \
  X(50, Prev, TAVREL_J)                                     \
  X(51, RowSetRead, TAVREL_J | TAVREL_O3)                   \
  X(52, RowSetAdd, TAVREL_I2)                               \
  X(53, VColumn, 0)                                         \
  X(54, CreateTable, TAVREL_O2)                             \
  X(55, Last, TAVREL_J)                                     \
  X(56, SeekLe, TAVREL_J | TAVREL_I3)                       \
  X(57, IncrVacuum, TAVREL_J)                               \
  X(58, IdxRowid, TAVREL_O2)                                \
  X(59, ResetCount, 0)                                      \
  X(60, ContextPush, 0)                                     \
  X(61, Yield, TAVREL_I1)                                   \
  X(62, DropTrigger, 0)                                     \
  X(63, DropIndex, 0)                                       \
  X(64, IdxGE, TAVREL_J | TAVREL_I3)                        \
  X(65, IdxDelete, 0)                                       \
  X(66, Or, TAVREL_I1 | TAVREL_I2 | TAVREL_O3)              \
  X(67, And, TAVREL_I1 | TAVREL_I2 | TAVREL_O3)             \
  X(68, Vacuum, 0)                                          \
  X(69, IfNot, TAVREL_J | TAVREL_I1)                        \
  X(70, DropTable, 0)                                       \
  X(71, IsNull, TAVREL_J | TAVREL_I1)                       \
  X(72, NotNull, TAVREL_J | TAVREL_I1)                      \
  X(73, Ne, TAVREL_J | TAVREL_I1 | TAVREL_I3)               \
  X(74, Eq, TAVREL_J | TAVREL_I1 | TAVREL_I3)               \
  X(75, Gt, TAVREL_J | TAVREL_I1 | TAVREL_I3)               \
  X(76, Le, TAVREL_J | TAVREL_I1 | TAVREL_I3)               \
  X(77, Lt, TAVREL_J | TAVREL_I1 | TAVREL_I3)               \
  X(78, Ge, TAVREL_J | TAVREL_I1 | TAVREL_I3)               \
  X(79, SeekLt, TAVREL_J | TAVREL_I3)                       \
  X(80, BitAnd, TAVREL_I1 | TAVREL_I2 | TAVREL_O3)          \
  X(81, BitOr, TAVREL_I1 | TAVREL_I2 | TAVREL_O3)           \
  X(82, ShiftLeft, TAVREL_I1 | TAVREL_I2 | TAVREL_O3)       \
  X(83, ShiftRight, TAVREL_I1 | TAVREL_I2 | TAVREL_O3)      \
  X(84, Add, TAVREL_I1 | TAVREL_I2 | TAVREL_O3)             \
  X(85, Subtract, TAVREL_I1 | TAVREL_I2 | TAVREL_O3)        \
  X(86, Multiply, TAVREL_I1 | TAVREL_I2 | TAVREL_O3)        \
  X(87, Divide, TAVREL_I1 | TAVREL_I2 | TAVREL_O3)          \
  X(88, Remainder, TAVREL_I1 | TAVREL_I2 | TAVREL_O3)       \
  X(89, Concat, TAVREL_I1 | TAVREL_I2 | TAVREL_O3)          \
  X(90, MakeRecord, 0)                                      \
  X(91, ResultRow, 0)                                       \
  X(92, Delete, 0)                                          \
  X(93, BitNot, TAVREL_I1)                                  \
  X(94, String8, TAVREL_O2)                                 \
  X(95, AggFinal, 0)                                        \
  X(96, Compare, 0)                                         \
  X(97, Goto, TAVREL_J)                                     \
  X(98, TableLock, 0)                                       \
  X(99, Clear, 0)                                           \
  X(100, VerifyCookie, 0)                                   \
  X(101, AggStep, 0)                                        \
  X(102, SetNumColumns, 0)                                  \
  X(103, Transaction, 0)                                    \
  X(104, VFilter, TAVREL_J)                                 \
  X(105, VDestroy, 0)                                       \
  X(106, ContextPop, 0)                                     \
  X(107, Next, TAVREL_J)                                    \
  X(108, Count, TAVREL_O2)                                  \
  X(109, IdxInsert, TAVREL_I2)                              \
  X(110, SeekGe, TAVREL_J | TAVREL_I3)                      \
  X(111, Insert, 0)                                         \
  X(112, Destroy, TAVREL_O2)                                \
  X(113, ReadCookie, TAVREL_O2)                             \
  X(114, LoadAnalysis, 0)                                   \
  X(115, Explain, 0)                                        \
  X(116, HaltIfNull, TAVREL_I3)                             \
  X(117, OpenPseudo, 0)                                     \
  X(118, OpenEphemeral, 0)                                  \
  X(119, Null, TAVREL_O2)                                   \
  X(120, Move, 0)                                           \
  X(121, Blob, TAVREL_O2)                                   \
  X(122, Rewind, TAVREL_J)                                  \
  X(123, SeekGt, TAVREL_J | TAVREL_I3)                      \
  X(124, VBegin, 0)                                         \
  X(125, VUpdate, 0)                                        \
  X(126, IfZero, TAVREL_J | TAVREL_I1)                      \
  X(127, VCreate, 0)                                        \
  X(128, Found, TAVREL_J | TAVREL_I3)                       \
  X(129, IfPos, TAVREL_J | TAVREL_I1)                       \
  X(130, Real, TAVREL_O2)                                   \
  X(131, NullRow, 0)                                        \
  X(132, Jump, TAVREL_J)                                    \
  X(133, Permutation, 0)                                    \
  X(134, NotUsed_134, 0)                                    \
  X(135, NotUsed_135, 0)                                    \
  X(136, NotUsed_136, 0)                                    \
  X(137, NotUsed_137, 0)                                    \
  X(138, NotUsed_138, 0)                                    \
  X(139, NotUsed_139, 0)                                    \
  X(140, NotUsed_140, 0)                                    \
  X(141, ToText, TAVREL_I1)                                 \
  X(142, ToBlob, TAVREL_I1)                                 \
  X(143, ToNumeric, TAVREL_I1)                              \
  X(144, ToInt, TAVREL_I1)                                  \
  X(145, ToReal, TAVREL_I1)

// Turns X(74, Eq, ...) into constexpr int OP_Eq = 74. A repeated name fails to compile here as a
// redefinition, but a repeated or skipped number does not; numberedInOrder in opcodes.cc catches
// that.
#define TAVREL_OPCODE_CONSTANT(number, name, props) constexpr int OP_##name = number;
// The inverse formula depends on each pair starting at an odd number: for OP_Eq, 74 + 1 = 75, 75 ^
// 1 = 74, and 74 - 1 = 73, which is OP_Ne. Moving the comparisons by one place would pair the
// wrong neighbours, and the operators would no longer match their token codes.
TAVREL_OPCODES(TAVREL_OPCODE_CONSTANT)
#undef TAVREL_OPCODE_CONSTANT

constexpr int kOpcodeCount = 146;

// Property mask of each opcode, indexed by opcode. A constant, so that the interpreter resolves
// the operands of the instructions it codes inline when it is compiled.
#define TAVREL_OPCODE_PROPS(number, name, props) props,
// Filled by position: the entry macro drops the number, so a mask lands at the right index only
// while the list runs from 0 without gaps. Too many entries fail to compile, but too few would
// leave zero masks at the end, which the count check in opcodes.cc rules out. Being inline, the
// table is one object shared by all files that include it.
inline constexpr std::uint8_t tavrel3OpcodeProperty[kOpcodeCount] = {
    TAVREL_OPCODES(TAVREL_OPCODE_PROPS)};
#undef TAVREL_OPCODE_PROPS

// The name EXPLAIN shows for an opcode: "?" for 0 and for numbers outside the list.
const char* tavrel3OpcodeName(int opcode);

// True when at least one bit of mask is set, not necessarily all of them: OP_Eq (0x15) tested with
// OPFLG_JUMP | OPFLG_OUT3 (0x21) gives 0x01 and so true. To require several properties, test each
// one separately. A zero mask gives false.
inline bool tavrel3VdbeOpcodeHasProperty(int opcode, int mask) {
  // The range tests come first and stop the evaluation, so a negative number or one from 146 up
  // yields false without indexing the table.
  return opcode >= 0 && opcode < kOpcodeCount && (tavrel3OpcodeProperty[opcode] & mask) != 0;
}
