// A set of 64-bit rowids: filled in any order, then read back ascending without duplicates.
// The set lives in caller space (a register's own buffer); further entries come from chunks
// it allocates and frees itself. Sorting happens once, at the first read, and only when the
// additions were not already strictly ascending.
#pragma once

#include <cstdint>
#include <type_traits>

struct Connection;

struct RowSetEntry {
  std::int64_t v;
  RowSetEntry* pRight;  // next entry of the list
};
struct RowSetChunk;

struct RowSet {
  RowSetChunk* pChunk;  // allocated chunks, newest first; owned
  Connection* db;       // allocator
  RowSetEntry* pEntry;  // the list of entries
  RowSetEntry* pLast;   // its last entry
  RowSetEntry* pFresh;  // next unused entry
  std::uint16_t nFresh; // unused entries at pFresh
  std::uint8_t isSorted;  // the list is strictly ascending
};
static_assert(std::is_trivial_v<RowSet>);

// Bytes of caller space a set takes (the rest of the space becomes free entries).
constexpr int kRowSetSpace = 64;
// Builds an empty set in space (n >= sizeof(RowSet), 8-aligned).
RowSet* tavrel3RowSetInit(Connection* c, void* space, int n);
// Frees every chunk and empties the set; the set stays usable.
void tavrel3RowSetClear(RowSet* p);
// Adds a rowid. Allocation failure drops it and sets the connection's allocFailed.
void tavrel3RowSetInsert(RowSet* p, std::int64_t rowid);
// Takes the smallest remaining rowid into *out: 1, or 0 when the set is empty.
int tavrel3RowSetNext(RowSet* p, std::int64_t* out);
// Destructor for a register holding a set in its own buffer (frees the chunks).
void tavrel3RowSetDestroy(void* set);
