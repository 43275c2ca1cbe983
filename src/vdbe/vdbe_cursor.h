// The cursor of the virtual machine: a B-tree cursor (or a pseudo-table row) with lazy
// positioning and a cache of the current row's decoded header. A cursor lives in the own
// buffer of one of the highest registers, which make-ready reserves for cursors, so freeing
// the registers frees the cursors' memory; tavrel3VdbeFreeCursor releases what they hold.
#pragma once

#include <cstdint>
#include <type_traits>

#include "btree/btree.h"
#include "main/connection.h"
#include "main/tavrel3.h"
#include "parse/schema.h"
#include "vdbe/vdbe.h"

// The B-tree of database i of the connection, or null.
inline Btree* tavrel3VdbeDbBtree(Connection* c, int i);

struct VdbeCursor {
  BtreeCursor* pCursor;    // null for pseudo-tables and trees whose open found no B-tree
  int iDb;                 // database index; -1 for ephemeral and pseudo cursors
  std::int64_t lastRowid;  // valid when rowidIsValid
  std::uint8_t rowidIsValid;
  std::uint8_t atFirst;      // positioned on the first entry by Rewind
  std::uint8_t useRandomRowid;  // NewRowid found the largest rowid taken
  std::uint8_t nullRow;      // on no row: columns read NULL
  std::uint8_t pseudoTable;  // holds at most one row given by Insert
  std::uint8_t ephemPseudoTable;  // the pseudo-table's row data is borrowed
  std::uint8_t deferredMoveto;    // a Seek awaits completion
  std::uint8_t isTable;      // integer keys
  std::uint8_t isIndex;      // keys only
  std::int64_t movetoTarget;  // rowid of the pending seek
  Btree* pBt;                 // private tree of an ephemeral cursor; owned
  int nData;                  // pseudo-table row: length of pData
  char* pData;                // owned unless ephemPseudoTable
  std::int64_t iKey;          // pseudo-table row key
  KeyInfo* pKeyInfo;          // index cursors; owned by the program
  int nField;                 // fields the program reads
  std::int64_t seqCount;      // Sequence counter
  // Cached header of the current row, valid while cacheStatus == the program's cacheCtr.
  std::uint32_t cacheStatus;
  std::uint32_t payloadSize;
  std::uint32_t* aType;       // nField serial types
  std::uint32_t* aOffset;     // nField offsets; 0: the row has no such field
  const std::uint8_t* aRow;   // the whole row when it lies on one page, else null
  tavrel3_vtab_cursor* pVtabCursor;  // a virtual table's cursor (VOpen), closed with this one
  const tavrel3_module* pModule;     // the module that made pVtabCursor
};
static_assert(std::is_trivial_v<VdbeCursor>);

constexpr std::uint32_t CACHE_STALE = 0;

// Allocates cursor number iCur in its register (freeing any cursor using that number), zero
// filled, with the serial-type and offset arrays for nField fields and, with isBtreeCursor, the
// memory of a B-tree cursor. Null on allocation failure.
VdbeCursor* tavrel3VdbeAllocateCursor(Vdbe* p, int iCur, int nField, int iDb, int isBtreeCursor);
// The work of tavrel3VdbeCursorMoveto when there is some.
int tavrel3VdbeCursorMovetoSlow(VdbeCursor* c);
// Completes a deferred seek, or re-validates a position the tree's changes may have moved.
// Inline: nearly always there is nothing to do, and every column read asks.
inline int tavrel3VdbeCursorMoveto(VdbeCursor* c) {
  if (!c->deferredMoveto &&
      (c->pCursor == nullptr || tavrel3BtreeCursorState(c->pCursor) < CURSOR_REQUIRESEEK)) {
    return TAVREL_OK;
  }
  return tavrel3VdbeCursorMovetoSlow(c);
}

inline Btree* tavrel3VdbeDbBtree(Connection* c, int i) {
  if (c->databases == nullptr || i < 0 || i >= c->databaseCount) return nullptr;
  return c->databases[i].btree;
}
