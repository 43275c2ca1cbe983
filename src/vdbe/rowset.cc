// The rowid set: entries are appended to a list; a list that was not built in ascending order
// is sorted at the first read by a bucket merge sort that also drops duplicates.
#include "vdbe/rowset.h"

#include <cstring>

#include "main/connection.h"
#include "os/mem.h"

namespace {
constexpr int kChunkBytes = 1016;
constexpr int kBuckets = 40;
}  // namespace

struct RowSetChunk {
  RowSetChunk* pNext;  // the previously allocated chunk
  RowSetEntry aEntry[(kChunkBytes - 8) / sizeof(RowSetEntry)];
};
static_assert(sizeof(RowSetChunk) <= kChunkBytes);
static_assert(sizeof(RowSet) <= kRowSetSpace);

RowSet* tavrel3RowSetInit(Connection* c, void* space, int n) {
  auto* p = static_cast<RowSet*>(space);
  std::memset(p, 0, sizeof(*p));
  p->db = c;
  int header = (static_cast<int>(sizeof(RowSet)) + 7) & ~7;
  p->pFresh = reinterpret_cast<RowSetEntry*>(static_cast<char*>(space) + header);
  p->nFresh = static_cast<std::uint16_t>((n - header) / static_cast<int>(sizeof(RowSetEntry)));
  p->isSorted = 1;
  return p;
}

void tavrel3RowSetClear(RowSet* p) {
  RowSetChunk* chunk = p->pChunk;
  while (chunk != nullptr) {
    RowSetChunk* next = chunk->pNext;
    tavrel3DbFree(p->db, chunk);
    chunk = next;
  }
  p->pChunk = nullptr;
  p->nFresh = 0;
  p->pFresh = nullptr;
  p->pEntry = p->pLast = nullptr;
  p->isSorted = 1;
}

void tavrel3RowSetDestroy(void* set) { tavrel3RowSetClear(static_cast<RowSet*>(set)); }

void tavrel3RowSetInsert(RowSet* p, std::int64_t rowid) {
  if (p->nFresh == 0) {
    auto* chunk = static_cast<RowSetChunk*>(tavrel3DbMallocRaw(p->db, sizeof(RowSetChunk)));
    if (chunk == nullptr) return;  // allocFailed is set; the interpreter reports it
    chunk->pNext = p->pChunk;
    p->pChunk = chunk;
    p->pFresh = chunk->aEntry;
    p->nFresh = static_cast<std::uint16_t>(sizeof(chunk->aEntry) / sizeof(chunk->aEntry[0]));
  }
  RowSetEntry* e = p->pFresh++;
  p->nFresh--;
  e->v = rowid;
  e->pRight = nullptr;
  if (p->pLast != nullptr) {
    if (p->isSorted && rowid <= p->pLast->v) p->isSorted = 0;
    p->pLast->pRight = e;
  } else {
    p->pEntry = e;
  }
  p->pLast = e;
}

// Merges two ascending lists into one, keeping one entry of each equal pair.
static RowSetEntry* merge(RowSetEntry* a, RowSetEntry* b) {
  RowSetEntry head;
  RowSetEntry* tail = &head;
  while (a != nullptr && b != nullptr) {
    if (a->v < b->v) {
      tail->pRight = a;
      tail = a;
      a = a->pRight;
    } else if (b->v < a->v) {
      tail->pRight = b;
      tail = b;
      b = b->pRight;
    } else {
      b = b->pRight;  // duplicate: the entry of a stands for both
    }
  }
  tail->pRight = a != nullptr ? a : b;
  return head.pRight;
}

// Sorts the entry list; bucket k holds a sorted list of up to 2^k entries.
static void sortEntries(RowSet* p) {
  RowSetEntry* buckets[kBuckets] = {};
  RowSetEntry* e = p->pEntry;
  while (e != nullptr) {
    RowSetEntry* next = e->pRight;
    e->pRight = nullptr;
    int k = 0;
    while (k < kBuckets - 1 && buckets[k] != nullptr) {
      e = merge(buckets[k], e);
      buckets[k] = nullptr;
      ++k;
    }
    buckets[k] = merge(buckets[k], e);
    e = next;
  }
  RowSetEntry* all = nullptr;
  for (int k = 0; k < kBuckets; ++k) all = merge(all, buckets[k]);
  p->pEntry = all;
  RowSetEntry* last = all;
  while (last != nullptr && last->pRight != nullptr) last = last->pRight;
  p->pLast = last;
  p->isSorted = 1;
}

int tavrel3RowSetNext(RowSet* p, std::int64_t* out) {
  if (!p->isSorted) sortEntries(p);
  if (p->pEntry == nullptr) return 0;
  *out = p->pEntry->v;
  p->pEntry = p->pEntry->pRight;
  if (p->pEntry == nullptr) tavrel3RowSetClear(p);
  return 1;
}
