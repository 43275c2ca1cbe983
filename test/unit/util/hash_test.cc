/*
 * Drives the string-keyed hash table through insertion, lookup, replacement, removal and growth.
 * One call does all the changes: insert with data stores or replaces, insert with null data
 * removes, and either way it returns the data that was there before, or null. The tests read that
 * return value, then let checkInvariants compare the table's list and buckets with a hash computed
 * here. Every test initialises its own table, with a flag that says whether keys are copied, and
 * clears it at the end.
 */
#include "util/hash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// The table's hash function, restated: the bucket of each entry is part of what is checked.
unsigned keyHash(const char* key, int n) {
  // Upper and lower case must give the same value. "ab" and "AB" both go 0, 97, 779, and 779 & 15
  // is bucket 11 of 16.
  unsigned h = 0;
  for (int i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c >= 'A' && c <= 'Z') c += 32;
    h = (h << 3) ^ h ^ c;
  }
  return h & 0x7fffffff;
}

// Checks the table's invariants: the list is consistent both ways, each bucket's entries are
// consecutive from its chain pointer, the counts add up.
void checkInvariants(const Hash& h) {
  // A failed ASSERT returns from this function, not from the test that called it.
  unsigned n = 0;
  const HashElem* prev = nullptr;
  for (const HashElem* e = h.first; e != nullptr; e = e->next) {
    ASSERT_EQ(prev, e->prev);
    // Null data means removal on insert, so a stored entry can't hold it.
    ASSERT_NE(nullptr, e->data);
    prev = e;
    ++n;
  }
  ASSERT_EQ(h.count, n);
  if (h.bucketCount == 0) {
    ASSERT_EQ(nullptr, h.buckets);
    return;
  }
  // A power of two, because the bucket is picked by masking with bucketCount - 1.
  ASSERT_EQ(0u, h.bucketCount & (h.bucketCount - 1));
  unsigned total = 0;
  for (unsigned b = 0; b < h.bucketCount; ++b) {
    const HashBucket& bucket = h.buckets[b];
    total += bucket.count;
    const HashElem* e = bucket.chain;
    for (int i = 0; i < bucket.count; ++i, e = e->next) {
      ASSERT_NE(nullptr, e);
      ASSERT_EQ(b, keyHash(e->key, e->keyLength) & (h.bucketCount - 1));
    }
  }
  // An entry hashes to one bucket, so runs of different buckets can't overlap. Equal totals
  // therefore mean that each listed entry lies in exactly one run.
  ASSERT_EQ(h.count, total);
}

TEST(HashTest, InsertReplaceFindAndRemove) {
  Hash h;
  tavrel3HashInit(&h, 1);
  int a = 1, b = 2, c = 3;
  EXPECT_EQ(nullptr, tavrel3HashFind(&h, "abc", 3));  // no buckets yet
  EXPECT_EQ(nullptr, tavrel3HashInsert(&h, "abc", 3, &a));
  EXPECT_EQ(16u, h.bucketCount);
  EXPECT_EQ(&a, tavrel3HashFind(&h, "abc", 3));
  EXPECT_EQ(&a, tavrel3HashFind(&h, "ABC", 3));  // keys fold case
  EXPECT_EQ(&a, tavrel3HashFind(&h, "aBc", 0));  // length 0: up to the NUL
  EXPECT_EQ(nullptr, tavrel3HashFind(&h, "abcd", 4));
  EXPECT_EQ(nullptr, tavrel3HashFind(&h, "ab", 2));
  EXPECT_EQ(&a, tavrel3HashInsert(&h, "ABC", 3, &b));  // replace: old data back
  EXPECT_EQ(1u, h.count);
  EXPECT_EQ(&b, tavrel3HashFind(&h, "abc", 3));
  EXPECT_EQ(nullptr, tavrel3HashInsert(&h, "xyz", -1, &c));
  EXPECT_EQ(nullptr, tavrel3HashInsert(&h, "nothere", -1, nullptr));  // removing nothing
  EXPECT_EQ(2u, h.count);
  checkInvariants(h);
  EXPECT_EQ(&b, tavrel3HashInsert(&h, "abc", 3, nullptr));  // remove
  EXPECT_EQ(nullptr, tavrel3HashFind(&h, "abc", 3));
  EXPECT_EQ(1u, h.count);
  checkInvariants(h);
  EXPECT_EQ(&c, tavrel3HashInsert(&h, "XYZ", 3, nullptr));  // the last entry
  EXPECT_EQ(0u, h.count);
  EXPECT_EQ(0u, h.bucketCount);  // removing the last entry frees the buckets
  EXPECT_EQ(nullptr, h.buckets);
  EXPECT_EQ(nullptr, h.first);
  tavrel3HashClear(&h);
}

TEST(HashTest, SeventeenthKeyDoublesTheBuckets) {
  Hash h;
  tavrel3HashInit(&h, 1);
  int data = 0;
  std::vector<std::string> keys;
  for (int i = 0; i < 17; ++i) keys.push_back("key" + std::to_string(i));
  // The keys differ, so sharing one data pointer still makes sixteen entries.
  for (int i = 0; i < 16; ++i) tavrel3HashInsert(&h, keys[i].c_str(), -1, &data);
  EXPECT_EQ(16u, h.bucketCount);
  tavrel3HashInsert(&h, keys[16].c_str(), -1, &data);
  EXPECT_EQ(32u, h.bucketCount);
  checkInvariants(h);
  for (const auto& k : keys) EXPECT_EQ(&data, tavrel3HashFind(&h, k.c_str(), -1)) << k;
  tavrel3HashClear(&h);
  EXPECT_EQ(0u, h.count);
  EXPECT_EQ(nullptr, h.first);
}

TEST(HashTest, ManyKeysSurviveGrowthAndDeletion) {
  Hash h;
  tavrel3HashInit(&h, 1);
  constexpr int kKeys = 5000;
  std::vector<int> values(kKeys);
  for (int i = 0; i < kKeys; ++i) {
    values[i] = i;
    std::string k = "Name_" + std::to_string(i * 7919);
    ASSERT_EQ(nullptr, tavrel3HashInsert(&h, k.c_str(), static_cast<int>(k.size()), &values[i]));
  }
  EXPECT_EQ(static_cast<unsigned>(kKeys), h.count);
  // Doubling from 16 passes 4096, too few for 5000 entries, and stops at 8192.
  EXPECT_EQ(8192u, h.bucketCount);
  checkInvariants(h);
  // Find each in the other case; delete the odd ones.
  for (int i = 0; i < kKeys; ++i) {
    std::string k = "NAME_" + std::to_string(i * 7919);
    ASSERT_EQ(&values[i], tavrel3HashFind(&h, k.c_str(), -1)) << k;
    if (i % 2) ASSERT_EQ(&values[i], tavrel3HashInsert(&h, k.c_str(), -1, nullptr));
  }
  checkInvariants(h);
  EXPECT_EQ(static_cast<unsigned>(kKeys / 2), h.count);
  std::set<int> seen;
  for (HashElem* e = tavrel3HashFirst(&h); e != nullptr; e = tavrel3HashNext(e)) {
    seen.insert(*static_cast<int*>(tavrel3HashData(e)));
  }
  // Equal to h.count, so the walk met each remaining entry once, with no value twice.
  EXPECT_EQ(static_cast<std::size_t>(kKeys / 2), seen.size());
  for (int v : seen) EXPECT_EQ(0, v % 2);
  tavrel3HashClear(&h);
}

// EXPECT_EQ on char pointers compares addresses, which shows whose bytes the table uses. Both
// strings must outlive the entry.
TEST(HashTest, KeysWithoutCopyAreReferenced) {
  Hash h;
  tavrel3HashInit(&h, 0);
  std::string first = "Tab";
  std::string second = "TAB";
  int a = 1, b = 2;
  tavrel3HashInsert(&h, first.c_str(), -1, &a);
  EXPECT_EQ(first.c_str(), tavrel3HashKey(tavrel3HashFirst(&h)));
  tavrel3HashInsert(&h, second.c_str(), -1, &b);
  // A replacement without copies refers to the new key bytes.
  EXPECT_EQ(second.c_str(), tavrel3HashKey(tavrel3HashFirst(&h)));
  EXPECT_EQ(3, tavrel3HashKeyLength(tavrel3HashFirst(&h)));
  tavrel3HashClear(&h);
}

TEST(HashTest, KeysMayHoldNulBytes) {
  Hash h;
  tavrel3HashInit(&h, 1);
  int a = 1, b = 2;
  // The explicit length matters: measured up to the NUL, both keys would be "a" and the second
  // insert would replace the first.
  tavrel3HashInsert(&h, "a\0b", 3, &a);
  tavrel3HashInsert(&h, "a\0c", 3, &b);
  EXPECT_EQ(2u, h.count);
  EXPECT_EQ(&a, tavrel3HashFind(&h, "A\0B", 3));
  EXPECT_EQ(&b, tavrel3HashFind(&h, "a\0C", 3));
  tavrel3HashClear(&h);
}

}  // namespace
