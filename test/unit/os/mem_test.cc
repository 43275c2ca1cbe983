#include "os/mem.h"

#include <gtest/gtest.h>

TEST(MemTest, RequestsOutsideTheValidRangeYieldNoBlock) {
  EXPECT_EQ(nullptr, tavrel3Malloc(0));
  EXPECT_EQ(nullptr, tavrel3Malloc(-1));
  EXPECT_EQ(nullptr, tavrel3Malloc(2147483392));
}

TEST(MemTest, SizeIsRoundedUpToEight) {
  void* p = tavrel3Malloc(13);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(16, tavrel3MallocSize(p));
  p = tavrel3Realloc(p, 100);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(104, tavrel3MallocSize(p));
  tavrel3Free(p);
  EXPECT_EQ(0, tavrel3MallocSize(nullptr));
}
