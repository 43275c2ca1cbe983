// The full-text hash table: see fts3_hash.h.
#include "fts/fts3_hash.h"

#include <cstring>

#include "os/mem.h"

// No buckets are allocated yet; the first insert creates eight.
void tavrel3Fts3HashInit(Fts3Hash* hash, bool copyKey) {
  std::memset(hash, 0, sizeof(*hash));
  hash->copyKey = copyKey ? 1 : 0;
}

// copyKey survives, so the table can be filled again without another init. removeElement relies on
// this when the last entry goes.
void tavrel3Fts3HashClear(Fts3Hash* hash) {
  Fts3HashElem* elem = hash->first;
  while (elem != nullptr) {
    Fts3HashElem* next = elem->next;
    if (hash->copyKey) tavrel3_free(elem->key);
    tavrel3_free(elem);
    elem = next;
  }
  tavrel3_free(hash->buckets);
  hash->buckets = nullptr;
  hash->bucketCount = 0;
  hash->first = nullptr;
  hash->count = 0;
}

// The bytes count as signed characters: the hash of a key with bytes >= 0x80 is part of the
// table's documented behaviour (bucket order is visible through the iteration order).
static int keyHash(const void* key, int keyLength) {
  const signed char* p = static_cast<const signed char*>(key);
  unsigned h = 0;
  for (int i = 0; i < keyLength; i++) h = (h << 3) ^ h ^ static_cast<unsigned>(p[i]);
  // Clearing the top bit keeps the result non-negative. For "ab" h goes from 97 to 776 ^ 97 ^ 98 =
  // 779, which in a table of 8 is bucket 779 & 7 = 3.
  return static_cast<int>(h & 0x7fffffff);
}

// Puts elem in front of the first entry of its bucket, or at the head of the list.
static void insertElement(Fts3Hash* hash, Fts3HashBucket* bucket, Fts3HashElem* elem) {
  Fts3HashElem* head = bucket->chain;
  if (head != nullptr) {
    // Linking in front of the bucket's first entry, not at the head of the list, keeps the
    // bucket's entries adjacent.
    elem->next = head;
    elem->prev = head->prev;
    if (head->prev != nullptr) {
      head->prev->next = elem;
    } else {
      hash->first = elem;
    }
    head->prev = elem;
  } else {
    elem->next = hash->first;
    if (hash->first != nullptr) hash->first->prev = elem;
    elem->prev = nullptr;
    hash->first = elem;
  }
  bucket->count++;
  bucket->chain = elem;
}

// newSize must be a power of two, since newSize - 1 serves as a mask. The new array is allocated
// before anything changes, so a failure leaves the old table usable. Entries are relinked, not
// copied.
static bool rehash(Fts3Hash* hash, int newSize) {
  auto* buckets = static_cast<Fts3HashBucket*>(tavrel3_malloc(newSize * sizeof(Fts3HashBucket)));
  if (buckets == nullptr) return false;
  std::memset(buckets, 0, newSize * sizeof(Fts3HashBucket));
  tavrel3_free(hash->buckets);
  hash->buckets = buckets;
  hash->bucketCount = newSize;
  Fts3HashElem* elem = hash->first;
  hash->first = nullptr;
  while (elem != nullptr) {
    // insertElement overwrites elem->next, so the rest of the old list must be remembered first.
    Fts3HashElem* next = elem->next;
    int h = keyHash(elem->key, elem->keyLength) & (newSize - 1);
    insertElement(hash, &buckets[h], elem);
    elem = next;
  }
  return true;
}

static Fts3HashElem* findElement(const Fts3Hash* hash, const void* key, int keyLength, int h) {
  if (hash->buckets == nullptr) return nullptr;
  const Fts3HashBucket* bucket = &hash->buckets[h];
  Fts3HashElem* elem = bucket->chain;
  // The list runs on into other buckets, so the bucket's count is what ends the search.
  for (int n = bucket->count; n > 0 && elem != nullptr; n--, elem = elem->next) {
    if (elem->keyLength == keyLength && std::memcmp(elem->key, key, keyLength) == 0) return elem;
  }
  return nullptr;
}

void* tavrel3Fts3HashFind(const Fts3Hash* hash, const void* key, int keyLength) {
  if (hash->buckets == nullptr) return nullptr;
  int h = keyHash(key, keyLength) & (hash->bucketCount - 1);
  Fts3HashElem* elem = findElement(hash, key, keyLength, h);
  return elem ? elem->data : nullptr;
}

// h must be the bucket elem is in. The old data pointer is not freed; the caller gets it back from
// the insert function.
static void removeElement(Fts3Hash* hash, Fts3HashElem* elem, int h) {
  if (elem->prev != nullptr) {
    elem->prev->next = elem->next;
  } else {
    hash->first = elem->next;
  }
  if (elem->next != nullptr) elem->next->prev = elem->prev;
  Fts3HashBucket* bucket = &hash->buckets[h];
  // If the bucket has more entries, the next one belongs to it. If not, next is in another bucket,
  // which is why chain is cleared once the count reaches 0.
  if (bucket->chain == elem) bucket->chain = elem->next;
  bucket->count--;
  if (bucket->count <= 0) bucket->chain = nullptr;
  if (hash->copyKey) tavrel3_free(elem->key);
  tavrel3_free(elem);
  hash->count--;
  // This also frees the bucket array, so bucket must not be used afterwards.
  if (hash->count <= 0) tavrel3Fts3HashClear(hash);
}

void* tavrel3Fts3HashInsert(Fts3Hash* hash, const void* key, int keyLength, void* data) {
  // The hash is kept unmasked because a rehash below can change the bucket count; it is masked
  // again for the final insert.
  int hraw = keyHash(key, keyLength);
  if (hash->buckets != nullptr) {
    int h = hraw & (hash->bucketCount - 1);
    Fts3HashElem* elem = findElement(hash, key, keyLength, h);
    if (elem != nullptr) {
      void* old = elem->data;
      if (data == nullptr) {
        removeElement(hash, elem, h);
      } else {
        // The entry keeps its existing key; just the data pointer changes.
        elem->data = data;
      }
      return old;
    }
  }
  if (data == nullptr) return nullptr;
  if (hash->bucketCount == 0 && !rehash(hash, 8)) return data;
  // The table doubles when there are as many entries as buckets: the ninth entry takes it from 8
  // to 16.
  if (hash->count >= hash->bucketCount && !rehash(hash, hash->bucketCount * 2)) return data;
  auto* elem = static_cast<Fts3HashElem*>(tavrel3_malloc(sizeof(Fts3HashElem)));
  if (elem == nullptr) return data;
  std::memset(elem, 0, sizeof(*elem));
  if (hash->copyKey) {
    elem->key = tavrel3_malloc(keyLength > 0 ? keyLength : 1);
    if (elem->key == nullptr) {
      tavrel3_free(elem);
      return data;
    }
    std::memcpy(elem->key, key, keyLength);
  } else {
    // Without copying, the caller's key bytes must stay valid and unchanged as long as the entry
    // exists.
    elem->key = const_cast<void*>(key);
  }
  elem->keyLength = keyLength;
  elem->data = data;
  hash->count++;
  insertElement(hash, &hash->buckets[hraw & (hash->bucketCount - 1)], elem);
  return nullptr;
}
