/*
 * Pins down the mutex contract the rest of the library builds on: recursive entry, shared static
 * mutexes, fresh dynamic ones, and null accepted as a mutex that does nothing. The threaded tests
 * then check real exclusion and that a static mutex is created once under a race.
 */
#include "os/mutex.h"

#include <gtest/gtest.h>

#include <thread>

#include "main/tavrel3.h"

TEST(MutexTest, EveryKindIsRecursiveAndTryAnswersBusy) {
  for (int kind = 0; kind < TAVREL_MUTEX_KIND_COUNT; kind++) {
    SCOPED_TRACE(kind);
    tavrel3_mutex* m = tavrel3MutexAlloc(kind);
    ASSERT_NE(nullptr, m);
    tavrel3_mutex_enter(m);
    tavrel3_mutex_enter(m);  // recursive: a second enter by the owner must not block
    EXPECT_EQ(TAVREL_BUSY, tavrel3_mutex_try(m));
    tavrel3_mutex_leave(m);
    tavrel3_mutex_leave(m);
    // Try answers busy even though the mutex is free by now, so a caller never owns it after
    // trying and must not leave it.
    EXPECT_EQ(TAVREL_BUSY, tavrel3_mutex_try(m));
    tavrel3_mutex_free(m);  // static kinds ignore it
  }
}

TEST(MutexTest, StaticKindsAreOneMutexEachAndDynamicKindsAreFresh) {
  for (int kind = TAVREL_MUTEX_STATIC_MASTER; kind < TAVREL_MUTEX_KIND_COUNT; kind++) {
    EXPECT_EQ(tavrel3MutexAlloc(kind), tavrel3MutexAlloc(kind));
    for (int other = kind + 1; other < TAVREL_MUTEX_KIND_COUNT; other++) {
      EXPECT_NE(tavrel3MutexAlloc(kind), tavrel3MutexAlloc(other));
    }
  }
  tavrel3_mutex* a = tavrel3MutexAlloc(TAVREL_MUTEX_FAST);
  tavrel3_mutex* b = tavrel3MutexAlloc(TAVREL_MUTEX_FAST);
  EXPECT_NE(a, b);
  tavrel3_mutex_free(a);
  tavrel3_mutex_free(b);
  // Kinds outside the valid range give null instead of a mutex.
  EXPECT_EQ(nullptr, tavrel3MutexAlloc(8));
  EXPECT_EQ(nullptr, tavrel3MutexAlloc(-1));
}

TEST(MutexTest, NullMutexIsAcceptedEverywhere) {
  tavrel3_mutex_enter(nullptr);
  EXPECT_EQ(TAVREL_OK, tavrel3_mutex_try(nullptr));
  tavrel3_mutex_leave(nullptr);
  tavrel3_mutex_free(nullptr);
  // Null counts as both held and not held, so checks of either sort pass without a mutex.
  EXPECT_EQ(1, tavrel3_mutex_held(nullptr));
  EXPECT_EQ(1, tavrel3_mutex_notheld(nullptr));
}

TEST(MutexTest, MutexExcludesOtherThreads) {
  tavrel3_mutex* m = tavrel3MutexAlloc(TAVREL_MUTEX_RECURSIVE);
  ASSERT_NE(nullptr, m);
  long counter = 0;
  auto work = [&] {
    // The counter is a plain long, so only the guard keeps increments from being lost: 3 threads
    // times 20000 is 60000.
    for (int i = 0; i < 20000; i++) {
      MutexGuard guard(m);
      counter++;
    }
  };
  std::thread t1(work), t2(work), t3(work);
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(60000, counter);
  tavrel3_mutex_free(m);
}

TEST(MutexTest, StaticMutexesAreMadeOnceWhenManyThreadsAskFirst) {
  // Under ctest every test runs in a fresh process, so these threads race for the first use.
  tavrel3_mutex* seen[8] = {};
  std::thread threads[8];
  for (int i = 0; i < 8; i++) {
    threads[i] = std::thread([&seen, i] {
      seen[i] = tavrel3MutexAlloc(TAVREL_MUTEX_STATIC_PRNG);
      MutexGuard guard(seen[i]);
    });
  }
  // Each thread writes only its own element, and the joins make those writes visible to the
  // comparison.
  for (auto& t : threads) t.join();
  for (int i = 1; i < 8; i++) EXPECT_EQ(seen[0], seen[i]);
}
