// The opcode list: numbers, names and operand properties as programs and EXPLAIN rely on them.
#include <gtest/gtest.h>

#include <string>

#include "vdbe/opcodes.h"

namespace {

// Holds the opcode table to fixed numbers, names and operand flags, and checks that each listed
// comparison and its opposite can be turned into each other by arithmetic alone. Numbers outside
// the table, here 146 and -1, must give "?" and no properties.
TEST(OpcodeTest, NumbersNamesAndProperties) {
  struct Case {
    int number;
    const char* name;
    int properties;
  };
  const Case cases[] = {
      {0, "?", 0},
      {1, "VNext", OPFLG_JUMP},
      {4, "SetCookie", OPFLG_IN3},
      {6, "Sequence", OPFLG_OUT2_PRERELEASE},
      {11, "If", OPFLG_JUMP | OPFLG_IN1},
      {46, "MemMax", OPFLG_IN1 | OPFLG_IN2},
      {51, "RowSetRead", OPFLG_JUMP | OPFLG_OUT3},
      {74, "Eq", OPFLG_JUMP | OPFLG_IN1 | OPFLG_IN3},
      {89, "Concat", OPFLG_IN1 | OPFLG_IN2 | OPFLG_OUT3},
      {97, "Goto", OPFLG_JUMP},
      {116, "HaltIfNull", OPFLG_IN3},
      {133, "Permutation", 0},
      {134, "NotUsed_134", 0},
      {140, "NotUsed_140", 0},
      {141, "ToText", OPFLG_IN1},
      {145, "ToReal", OPFLG_IN1},
      {146, "?", 0},
      {-1, "?", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_STREQ(c.name, tavrel3OpcodeName(c.number));
    for (int bit = 1; bit <= 0x20; bit <<= 1) {
      EXPECT_EQ((c.properties & bit) != 0, tavrel3VdbeOpcodeHasProperty(c.number, bit)) << bit;
    }
  }
  EXPECT_EQ(97, OP_Goto);
  EXPECT_EQ(40, OP_Halt);
  EXPECT_EQ(91, OP_ResultRow);
}

TEST(OpcodeTest, EveryComparisonSitsNextToItsInverse) {
  const int pairs[][2] = {{OP_Ne, OP_Eq}, {OP_Gt, OP_Le}, {OP_Lt, OP_Ge}, {OP_IsNull, OP_NotNull}};
  for (const auto& pr : pairs) {
    SCOPED_TRACE(tavrel3OpcodeName(pr[0]));
    // Partners are an odd number and the even one after it: with Eq at 74 and Ne at 73, (73 + 1) ^
    // 1 is 75, less 1 is 74, and Eq goes back the same way.
    EXPECT_EQ(pr[1], ((pr[0] + 1) ^ 1) - 1);
    EXPECT_EQ(pr[0], ((pr[1] + 1) ^ 1) - 1);
  }
}

}  // namespace
