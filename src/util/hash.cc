// Hash table. Memory comes from the library allocator: tables outlive any one connection's
// lookaside. Growing is an optimisation, so a failed resize is benign and keeps the old buckets.
#include "util/hash.h"

#include <cstring>

#include "os/mem.h"
#include "util/util.h"

namespace {

constexpr unsigned kInitialBuckets = 16;

unsigned keyHash(const char* key, int keyLength) {
  const auto* z = reinterpret_cast<const unsigned char*>(key);
  unsigned h = 0;
  for (int i = 0; i < keyLength; ++i) h = (h << 3) ^ h ^ tavrel3UpperToLower[z[i]];
  return h & 0x7fffffff;
}

// Keys may hold NUL bytes, so the comparison runs over the length, not to a terminator.
bool keysEqual(const HashElem* e, const char* key, int keyLength) {
  if (e->keyLength != keyLength) return false;
  const auto* x = reinterpret_cast<const unsigned char*>(e->key);
  const auto* y = reinterpret_cast<const unsigned char*>(key);
  for (int i = 0; i < keyLength; ++i) {
    if (tavrel3UpperToLower[x[i]] != tavrel3UpperToLower[y[i]]) return false;
  }
  return true;
}

// Links elem as the first entry of bucket: before the bucket's first entry in the list of all
// entries, or at the front of the whole list when the bucket is empty.
void insertElement(Hash* hash, HashBucket* bucket, HashElem* elem) {
  HashElem* head = bucket->count > 0 ? bucket->chain : nullptr;
  bucket->count++;
  bucket->chain = elem;
  if (head != nullptr) {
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
}

// Re-links every entry into a new array of newCount buckets. Returns false, changing nothing,
// when the array cannot be allocated.
bool rehash(Hash* hash, unsigned newCount) {
  auto* buckets =
      static_cast<HashBucket*>(tavrel3MallocZero(static_cast<int>(newCount * sizeof(HashBucket))));
  if (buckets == nullptr) return false;
  tavrel3Free(hash->buckets);
  hash->buckets = buckets;
  hash->bucketCount = newCount;
  HashElem* elem = hash->first;
  hash->first = nullptr;
  while (elem != nullptr) {
    HashElem* next = elem->next;
    insertElement(hash, &buckets[keyHash(elem->key, elem->keyLength) & (newCount - 1)], elem);
    elem = next;
  }
  return true;
}

HashElem* findElement(const Hash* hash, const char* key, int keyLength, unsigned h) {
  if (hash->buckets == nullptr) return nullptr;
  const HashBucket* bucket = &hash->buckets[h & (hash->bucketCount - 1)];
  HashElem* elem = bucket->chain;
  for (int n = bucket->count; n > 0 && elem != nullptr; --n, elem = elem->next) {
    if (keysEqual(elem, key, keyLength)) return elem;
  }
  return nullptr;
}

void removeElement(Hash* hash, HashElem* elem, unsigned h) {
  if (elem->prev != nullptr) {
    elem->prev->next = elem->next;
  } else {
    hash->first = elem->next;
  }
  if (elem->next != nullptr) elem->next->prev = elem->prev;
  HashBucket* bucket = &hash->buckets[h & (hash->bucketCount - 1)];
  if (bucket->chain == elem) bucket->chain = elem->next;
  if (--bucket->count == 0) bucket->chain = nullptr;
  if (hash->keyCopyFlag) tavrel3Free(const_cast<char*>(elem->key));
  tavrel3Free(elem);
  if (--hash->count == 0) tavrel3HashClear(hash);
}

}  // namespace

void tavrel3HashInit(Hash* hash, int keyCopyFlag) {
  hash->keyCopyFlag = keyCopyFlag != 0;
  hash->bucketCount = 0;
  hash->count = 0;
  hash->first = nullptr;
  hash->buckets = nullptr;
}

void tavrel3HashClear(Hash* hash) {
  HashElem* elem = hash->first;
  while (elem != nullptr) {
    HashElem* next = elem->next;
    if (hash->keyCopyFlag) tavrel3Free(const_cast<char*>(elem->key));
    tavrel3Free(elem);
    elem = next;
  }
  tavrel3Free(hash->buckets);
  hash->buckets = nullptr;
  hash->bucketCount = 0;
  hash->count = 0;
  hash->first = nullptr;
}

void* tavrel3HashFind(const Hash* hash, const char* key, int keyLength) {
  if (key == nullptr) return nullptr;
  if (keyLength <= 0) keyLength = tavrel3Strlen30(key);
  HashElem* elem = findElement(hash, key, keyLength, keyHash(key, keyLength));
  return elem != nullptr ? elem->data : nullptr;
}

void* tavrel3HashInsert(Hash* hash, const char* key, int keyLength, void* data) {
  if (key == nullptr) return data;  // no key, no entry: the insert did not happen
  // The length is settled once, so that hashing and comparing agree on it.
  if (keyLength <= 0) keyLength = tavrel3Strlen30(key);
  unsigned h = keyHash(key, keyLength);
  if (HashElem* elem = findElement(hash, key, keyLength, h)) {
    void* old = elem->data;
    if (data == nullptr) {
      removeElement(hash, elem, h);
    } else {
      elem->data = data;
      if (!hash->keyCopyFlag) elem->key = key;
    }
    return old;
  }
  if (data == nullptr) return nullptr;
  auto* elem = static_cast<HashElem*>(tavrel3Malloc(sizeof(HashElem)));
  if (elem == nullptr) return data;
  if (hash->keyCopyFlag) {
    auto* copy = static_cast<char*>(tavrel3Malloc(keyLength + 1));
    if (copy == nullptr) {
      tavrel3Free(elem);
      return data;
    }
    std::memcpy(copy, key, keyLength);
    copy[keyLength] = 0;
    elem->key = copy;
  } else {
    elem->key = key;
  }
  elem->keyLength = keyLength;
  elem->data = data;
  hash->count++;
  if (hash->bucketCount == 0) {
    if (!rehash(hash, kInitialBuckets)) {
      hash->count = 0;
      if (hash->keyCopyFlag) tavrel3Free(const_cast<char*>(elem->key));
      tavrel3Free(elem);
      return data;
    }
  }
  if (hash->count > hash->bucketCount && hash->bucketCount < (1u << 29)) {
    tavrel3BeginBenignMalloc();
    (void)rehash(hash, hash->bucketCount * 2);  // the old buckets serve if this fails
    tavrel3EndBenignMalloc();
  }
  insertElement(hash, &hash->buckets[h & (hash->bucketCount - 1)], elem);
  return nullptr;
}
