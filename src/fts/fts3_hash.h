// The full-text module's hash table: byte-string keys compared by length and bytes (no case
// folding, unlike the engine's schema hash), used for the tokenizer registry and the pending
// terms of a table. Invariant: the entries of one bucket are adjacent in the list of all entries
// and the bucket points at the first of them; bucketCount is 0 or a power of two. A failed
// allocation leaves the table unchanged.
#pragma once

#include <type_traits>

struct Fts3HashElem {
  Fts3HashElem* next;  // the list of all entries
  Fts3HashElem* prev;
  void* data;  // never null inside the table
  void* key;   // keyLength bytes; owned when the table copies keys
  int keyLength;
};

struct Fts3HashBucket {
  int count;
  Fts3HashElem* chain;  // first entry of the bucket in the list of all entries
};

struct Fts3Hash {
  char copyKey;  // 1: keys are copied on insert and freed with the entry
  int count;
  Fts3HashElem* first;
  int bucketCount;          // 0 while buckets is null
  Fts3HashBucket* buckets;  // tavrel3_malloc'd; owned
};
static_assert(std::is_trivial_v<Fts3Hash> && std::is_trivial_v<Fts3HashElem>);

void tavrel3Fts3HashInit(Fts3Hash* hash, bool copyKey);
// Inserts, replaces (returning the old data) or, with data null, removes the entry of key.
// Returns the old data, null for a new entry, or data itself when memory ran out (table
// unchanged).
void* tavrel3Fts3HashInsert(Fts3Hash* hash, const void* key, int keyLength, void* data);
void* tavrel3Fts3HashFind(const Fts3Hash* hash, const void* key, int keyLength);
// Frees every entry, the key copies and the buckets; the data is not touched.
void tavrel3Fts3HashClear(Fts3Hash* hash);
