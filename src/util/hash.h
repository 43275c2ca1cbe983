// The string-keyed hash table of the schema, collations, modules and more. Keys compare equal
// when their lengths match and their bytes match after ASCII case folding. Invariant: the
// entries of one bucket are consecutive in the list of all entries and the bucket points at
// the first of them; bucketCount is 0 or a power of two. An allocation failure never corrupts a
// table: an insert that cannot allocate hands the caller's data back.
#pragma once

#include <cstdint>
#include <type_traits>

struct HashElem {
  HashElem* next;  // the list of all entries
  HashElem* prev;
  void* data;       // what the caller stored; never null inside the table
  const char* key;  // keyLength bytes, not necessarily NUL-terminated; owned with keyCopyFlag
  int keyLength;
};

struct HashBucket {
  int count;        // entries of this bucket
  HashElem* chain;  // the first of them in the list of all entries; null when count is 0
};

struct Hash {
  unsigned keyCopyFlag : 1;   // 1: keys are copied on insert and freed with their entry
  unsigned bucketCount : 31;  // 0 while buckets is null
  unsigned count;             // entries
  HashElem* first;            // the list of all entries
  HashBucket* buckets;        // bucketCount buckets (tavrel3Malloc); owned
};
static_assert(std::is_trivial_v<Hash> && std::is_trivial_v<HashElem>);

// Starts an empty table (no allocation).
void tavrel3HashInit(Hash* hash, int keyCopyFlag);
// Inserts, replaces or removes (data null) the entry of key; keyLength <= 0 means up to the
// key's NUL. Returns the entry's old data, or null for a new entry. When a new entry cannot be
// allocated the table is unchanged and data itself is returned. Without keyCopyFlag the table
// keeps a pointer to the key, which must outlive the entry.
void* tavrel3HashInsert(Hash* hash, const char* key, int keyLength, void* data);
// The data stored under key, or null.
void* tavrel3HashFind(const Hash* hash, const char* key, int keyLength);
// Frees every entry (and key copies) and the buckets; the data is not touched.
void tavrel3HashClear(Hash* hash);

// Iteration over all entries: for (HashElem* e = tavrel3HashFirst(h); e; e = tavrel3HashNext(e)).
// The table must not change during the walk, except by removing the entry just visited after
// its successor was taken.
inline HashElem* tavrel3HashFirst(const Hash* hash) { return hash->first; }
inline HashElem* tavrel3HashNext(const HashElem* elem) { return elem->next; }
inline void* tavrel3HashData(const HashElem* elem) { return elem->data; }
inline const char* tavrel3HashKey(const HashElem* elem) { return elem->key; }
inline int tavrel3HashKeyLength(const HashElem* elem) { return elem->keyLength; }
