/*
 * Exercises the page cache and the bit vector through their calls, looking into the cache's dirty
 * list and page flags where a result shows nowhere else. Each cache test starts with a freshly
 * opened cache and takes pages through fetch, dirtying, release and removal. A fetch that yields a
 * page takes a reference, which the test gives back by release or drop. The bit vector tests need
 * no fixture: one checks membership against a plain list of values, the other runs short lists of
 * codes through the built-in check.
 */
#include "pager/pcache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pager/bitvec.h"

namespace {

// A purgeable cache of 1024-byte pages with 16 extra bytes; the stress callback records the
// pages offered and makes them clean, as the pager's spill does after writing.
struct CacheFixture : ::testing::Test {
  PCache cache;
  std::vector<std::uint32_t> stressed;
  static int stress(void* arg, CachedPage* p) {
    auto* self = static_cast<CacheFixture*>(arg);
    self->stressed.push_back(p->pgno);
    tavrel3PcacheMakeClean(p);
    return TAVREL_OK;
  }
  // Passing this as the argument lets the static callback reach this test's record of pages.
  void SetUp() override { tavrel3PcacheOpen(1024, 16, true, stress, this, &cache); }
  void TearDown() override {
    tavrel3PcacheClear(&cache);
    tavrel3PcacheClose(&cache);
  }
  CachedPage* fetch(std::uint32_t pgno) {
    CachedPage* p = nullptr;
    // The 1 creates a missing page, where 0 only looks it up. ASSERT would not compile here, since
    // its bare return does not fit a function that returns a value.
    EXPECT_EQ(TAVREL_OK, tavrel3PcacheFetch(&cache, pgno, 1, &p));
    return p;
  }
};

}  // namespace

TEST_F(CacheFixture, LookupOfUncachedPageAnswersOkAndNoPage) {
  // Starts non-null, so the null below can only come from the fetch.
  CachedPage* p = reinterpret_cast<CachedPage*>(1);
  EXPECT_EQ(TAVREL_OK, tavrel3PcacheFetch(&cache, 5, 0, &p));
  EXPECT_EQ(nullptr, p);
  CachedPage* q = fetch(5);
  ASSERT_NE(nullptr, q);
  EXPECT_EQ(5u, q->pgno);
  EXPECT_EQ(0, static_cast<char*>(q->extra)[0]);
  EXPECT_EQ(static_cast<char*>(q->extra) + 16, q->data);
  EXPECT_EQ(1, tavrel3PcacheRefCount(&cache));
  tavrel3PcacheRelease(q);
  EXPECT_EQ(0, tavrel3PcacheRefCount(&cache));
  // An unreferenced clean page stays cached (on the LRU list) and is found again.
  EXPECT_EQ(TAVREL_OK, tavrel3PcacheFetch(&cache, 5, 0, &p));
  EXPECT_EQ(q, p);
  tavrel3PcacheRelease(p);
}

TEST_F(CacheFixture, DirtyListIsSortedAndReleasedDirtyPagesStayPinned) {
  const std::uint32_t order[] = {7, 3, 9, 1, 4, 30, 2};
  for (std::uint32_t n : order) {
    CachedPage* p = fetch(n);
    tavrel3PcacheMakeDirty(p);
    std::memset(p->data, static_cast<int>(n), 1024);
    tavrel3PcacheRelease(p);
  }
  EXPECT_EQ(2u, cache.dirtyHead->pgno);  // the last released dirty page is the head
  std::vector<std::uint32_t> sorted;
  for (CachedPage* p = tavrel3PcacheDirtyList(&cache); p != nullptr; p = p->dirty) {
    sorted.push_back(p->pgno);
    // Byte 100 still matches the page number, so sorting relinked the pages without mixing up
    // their contents.
    EXPECT_EQ(static_cast<char>(p->pgno), static_cast<char*>(p->data)[100]);
  }
  EXPECT_EQ((std::vector<std::uint32_t>{1, 2, 3, 4, 7, 9, 30}), sorted);
  tavrel3PcacheCleanAll(&cache);
  EXPECT_EQ(nullptr, cache.dirtyHead);
  EXPECT_EQ(nullptr, tavrel3PcacheDirtyList(&cache));
}

TEST_F(CacheFixture, LargeDirtyListSortsAcrossAllBuckets) {
  // Leaves room for all 3000 dirty pages: a full cache would call stress, which cleans pages and
  // so takes them off the list under test.
  tavrel3PcacheSetCachesize(&cache, 5000);
  std::vector<std::uint32_t> expect;
  for (std::uint32_t i = 0; i < 3000; i++) {
    // 7919 and 3001 share no factor, so the values are distinct and scattered over 1 to 3001: i =
    // 0, 1, 2 gives 1, 1918, 834.
    std::uint32_t n = (i * 7919) % 3001 + 1;
    CachedPage* p = fetch(n);
    tavrel3PcacheMakeDirty(p);
    tavrel3PcacheRelease(p);
    expect.push_back(n);
  }
  std::sort(expect.begin(), expect.end());
  std::vector<std::uint32_t> got;
  for (CachedPage* p = tavrel3PcacheDirtyList(&cache); p != nullptr; p = p->dirty) {
    got.push_back(p->pgno);
  }
  EXPECT_EQ(expect, got);
  tavrel3PcacheCleanAll(&cache);
}

TEST_F(CacheFixture, FullCacheSpillsOldestDirtyPageThatNeedsNoSync) {
  tavrel3PcacheSetCachesize(&cache, 10);
  for (std::uint32_t n = 1; n <= 9; n++) {
    CachedPage* p = fetch(n);
    tavrel3PcacheMakeDirty(p);
    if (n <= 2) p->flags |= PGHDR_NEED_SYNC;
    tavrel3PcacheRelease(p);
  }
  // Nine dirty, unreferenced pages are cached against a size of 10, and this tenth fetch makes the
  // cache call stress.
  CachedPage* p = fetch(10);
  ASSERT_NE(nullptr, p);
  ASSERT_FALSE(stressed.empty());
  EXPECT_EQ(3u, stressed[0]);  // pages 1 and 2 need a journal sync first
  tavrel3PcacheRelease(p);
  tavrel3PcacheCleanAll(&cache);
}

TEST_F(CacheFixture, TruncateToZeroKeepsPageOneZeroed) {
  // Stays referenced across the truncation, so the pointer can still be read and compared
  // afterwards.
  CachedPage* one = fetch(1);
  std::memset(one->data, 0xAB, 1024);
  CachedPage* three = fetch(3);
  tavrel3PcacheMakeDirty(three);
  tavrel3PcacheRelease(three);
  tavrel3PcacheTruncate(&cache, 0);
  EXPECT_EQ(nullptr, cache.dirtyHead);
  EXPECT_EQ(0, static_cast<unsigned char*>(one->data)[500]);
  CachedPage* p = nullptr;
  EXPECT_EQ(TAVREL_OK, tavrel3PcacheFetch(&cache, 3, 0, &p));
  EXPECT_EQ(nullptr, p);
  EXPECT_EQ(TAVREL_OK, tavrel3PcacheFetch(&cache, 1, 0, &p));
  EXPECT_EQ(one, p);
  // Both pointers name the same page, which holds two references and needs two releases.
  tavrel3PcacheRelease(p);
  tavrel3PcacheRelease(one);
}

TEST_F(CacheFixture, RekeyedPageIsFoundUnderNewNumberAndTruncatedAway) {
  CachedPage* p = fetch(4);
  tavrel3PcacheMove(p, 20);
  EXPECT_EQ(20u, p->pgno);
  CachedPage* q = nullptr;
  EXPECT_EQ(TAVREL_OK, tavrel3PcacheFetch(&cache, 4, 0, &q));
  EXPECT_EQ(nullptr, q);
  EXPECT_EQ(TAVREL_OK, tavrel3PcacheFetch(&cache, 20, 0, &q));
  EXPECT_EQ(p, q);
  tavrel3PcacheRelease(q);
  tavrel3PcacheRelease(p);
  // Page 20 lies above the limit of 10 and goes; under its old number 4 it would have stayed.
  tavrel3PcacheTruncate(&cache, 10);
  EXPECT_EQ(TAVREL_OK, tavrel3PcacheFetch(&cache, 20, 0, &q));
  EXPECT_EQ(nullptr, q);
  EXPECT_EQ(0, tavrel3PcachePagecount(&cache));
}

TEST_F(CacheFixture, DropDiscardsDirtyPage) {
  CachedPage* p = fetch(6);
  tavrel3PcacheMakeDirty(p);
  // Drop uses up the reference from the fetch, so no release follows.
  tavrel3PcacheDrop(p);
  EXPECT_EQ(nullptr, cache.dirtyHead);
  EXPECT_EQ(0, tavrel3PcacheRefCount(&cache));
  EXPECT_EQ(0, tavrel3PcachePagecount(&cache));
}

TEST(BitvecTest, EveryShapeKeepsItsMembers) {
  struct Case {
    std::uint32_t size;
    std::uint32_t count;
    std::uint32_t step;
  };
  const Case cases[] = {
      {4000, 4000, 1},      // bitmap, full
      {4001, 123, 1},       // hash, below the rehash point
      {4001, 124, 1},       // the 124th value turns the hash into sub-vectors
      {100000, 62, 125},    // every value collides in one hash slot
      {5000000, 3000, 997}, // two levels of sub-vectors
      {0xFFFFFFFF, 200, 21474836},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    SCOPED_TRACE(c.step);
    Bitvec* v = tavrel3BitvecCreate(c.size);
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(c.size, tavrel3BitvecSize(v));
    std::vector<std::uint32_t> in;
    for (std::uint32_t i = 0; i < c.count; i++) {
      // Values stay within the size and 32 bits: the last case ends at 1 + 199 * 21474836 =
      // 4273492365.
      std::uint32_t value = 1 + i * c.step;
      in.push_back(value);
      ASSERT_EQ(TAVREL_OK, tavrel3BitvecSet(v, value));
    }
    for (std::uint32_t value : in) ASSERT_EQ(1, tavrel3BitvecTest(v, value)) << value;
    // With a step above 1 the second value is at least 126, so 2 was never set.
    if (c.step > 1) EXPECT_EQ(0, tavrel3BitvecTest(v, 2));
    EXPECT_EQ(0, tavrel3BitvecTest(v, 0));
    // Skipped for the largest size, where adding 1 would wrap to 0.
    if (c.size < 0xFFFFFFFF) EXPECT_EQ(0, tavrel3BitvecTest(v, c.size + 1));
    // Clears every other value, so the next loop also shows that the values between them survive.
    for (std::size_t i = 0; i < in.size(); i += 2) tavrel3BitvecClear(v, in[i]);
    for (std::size_t i = 0; i < in.size(); i++) {
      ASSERT_EQ(i % 2 == 1 ? 1 : 0, tavrel3BitvecTest(v, in[i])) << in[i];
    }
    tavrel3BitvecDestroy(v);
  }
  EXPECT_EQ(0, tavrel3BitvecTest(nullptr, 1));
  tavrel3BitvecDestroy(nullptr);
}

TEST(BitvecTest, BuiltinCheckAgreesWithPlainBitmap) {
  struct Case {
    int size;
    std::vector<int> ops;
  };
  const Case cases[] = {
      {400, {1, 400, 1, 1, 0}},
      {4000, {1, 4000, 1, 1, 2, 2000, 1, 2, 0}},
      {5000, {1, 5000, 1, 1, 2, 1000, 1, 5, 0}},
      {50000, {3, 5000, 4, 2000, 0}},
      {1000000, {1, 10000, 7, 777, 3, 3000, 2, 9000, 2, 13, 0}},
      {4001, {5, 10, 1, 1, 0}},  // code 5 sets only the bitmap: the check must notice
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<int> ops = c.ops;
    int rc = tavrel3BitvecBuiltinTest(c.size, ops.data());
    // A result of 0 means both sides agree and 1 reports a difference; the expectation reads the
    // case's own codes, not the copy handed to the check.
    if (c.ops[0] == 5) EXPECT_EQ(1, rc);
    else EXPECT_EQ(0, rc);
  }
}
