/*
 * Exercises the random generator and the test-control call that saves, restores and resets it. The
 * generator is state shared by the whole process, so each comparison first brings it to a chosen
 * point. The last test changes global settings through the same call, then puts the pending byte
 * back and clears the hooks, so that later tests in the process do not inherit them.
 */
#include "main/random.h"

#include <gtest/gtest.h>

#include <cstring>

#include "os/global.h"
#include "os/vfs.h"

TEST(RandomTest, SaveAndRestoreReplayTheSameBytes) {
  unsigned char first[64], again[64];
  tavrel3_randomness(1, first);  // seeded: the saved copy is a running generator
  tavrel3_test_control(TAVREL_TESTCTRL_PRNG_SAVE);
  tavrel3_randomness(sizeof first, first);
  tavrel3_test_control(TAVREL_TESTCTRL_PRNG_RESTORE);
  tavrel3_randomness(sizeof again, again);
  EXPECT_EQ(0, std::memcmp(first, again, sizeof first));
  tavrel3_randomness(sizeof again, again);  // the stream moves on
  EXPECT_NE(0, std::memcmp(first, again, sizeof first));
}

TEST(RandomTest, BytesLookRandom) {
  // 4096 bytes: every value should turn up, and no value should dominate.
  unsigned char buf[4096];
  tavrel3_randomness(sizeof buf, buf);
  int counts[256] = {};
  for (unsigned char b : buf) counts[b]++;
  int seen = 0, most = 0;
  for (int c : counts) {
    seen += c > 0;
    most = c > most ? c : most;
  }
  // 4096 bytes over 256 values average 16 apiece, so both bounds lie far from what an even
  // generator gives: at least 241 values seen, and none more than 63 times.
  EXPECT_GT(seen, 240);
  EXPECT_LT(most, 64);
  tavrel3_randomness(0, nullptr);  // nothing to do, nothing touched
}

TEST(RandomTest, ResetReseedsFromTheVfs) {
  unsigned char a[32], b[32];
  tavrel3_test_control(TAVREL_TESTCTRL_PRNG_RESET);
  tavrel3_randomness(sizeof a, a);
  tavrel3_test_control(TAVREL_TESTCTRL_PRNG_RESET);
  tavrel3_randomness(sizeof b, b);
  EXPECT_NE(0, std::memcmp(a, b, sizeof a));  // fresh key each time
}

namespace {
int begins = 0;
void onBegin() { begins++; }
void onEnd() {}
}  // namespace

TEST(RandomTest, TestControlHooksAndPendingByte) {
  EXPECT_EQ(static_cast<int>(TAVREL_DEFAULT_PENDING_BYTE),
            tavrel3_test_control(TAVREL_TESTCTRL_PENDING_BYTE, 0u));
  // The call answers the previous value, and a zero argument only reads. This one still answers
  // the default while setting 0x10000; the next answers 0x10000 while restoring the default.
  EXPECT_EQ(static_cast<int>(TAVREL_DEFAULT_PENDING_BYTE),
            tavrel3_test_control(TAVREL_TESTCTRL_PENDING_BYTE, 0x10000u));
  EXPECT_EQ(0x10000, tavrel3_test_control(TAVREL_TESTCTRL_PENDING_BYTE,
                                          static_cast<unsigned>(TAVREL_DEFAULT_PENDING_BYTE)));
  tavrel3_test_control(TAVREL_TESTCTRL_BENIGN_MALLOC_HOOKS, onBegin, onEnd);
  EXPECT_EQ(onBegin, tavrel3Config.benignBegin);
  tavrel3_test_control(TAVREL_TESTCTRL_BENIGN_MALLOC_HOOKS, nullptr, nullptr);
  int ops[] = {1, 400, 1, 1,  // set 1..400
               2, 100, 3, 4,  // clear every fourth from 3
               3, 50, 0};     // set 50 random positions
  EXPECT_EQ(0, tavrel3_test_control(TAVREL_TESTCTRL_BITVEC_TEST, 4000, ops));
  // An unknown control code answers 0, not an error.
  EXPECT_EQ(0, tavrel3_test_control(99));
}
