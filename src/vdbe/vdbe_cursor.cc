// Allocation, lazy positioning and release of the machine's cursors. A cursor's memory is the
// own buffer of register (nMem - iCur); the cursor record, its two header arrays and the
// B-tree cursor are carved from it in that order, so nothing else needs freeing on error paths.
#include "vdbe/vdbe_cursor.h"

#include <cassert>
#include <cstring>

#include "btree/btree.h"
#include "main/tavrel3.h"
#include "os/mem.h"
#include "vdbe/vdbe_record.h"
#include "vdbe/vdbe_vtab.h"
#include "vtab/vtab.h"

VdbeCursor* tavrel3VdbeAllocateCursor(Vdbe* p, int iCur, int nField, int iDb, int isBtreeCursor) {
  assert(iCur >= 0 && iCur < p->nCursor);
  Mem* mem = &p->aMem[p->nMem - iCur];
  if (p->apCsr[iCur] != nullptr) {
    tavrel3VdbeFreeCursor(p, p->apCsr[iCur]);
    p->apCsr[iCur] = nullptr;
  }
  const int head = (static_cast<int>(sizeof(VdbeCursor)) + 7) & ~7;
  const int arrays = 2 * nField * static_cast<int>(sizeof(std::uint32_t));
  const int arraysRounded = (arrays + 7) & ~7;
  const int bytes = head + arraysRounded + (isBtreeCursor ? tavrel3BtreeCursorSize() : 0);
  if (tavrel3VdbeMemGrow(mem, bytes, false) != TAVREL_OK) return nullptr;
  std::memset(mem->z, 0, static_cast<std::size_t>(bytes));
  auto* cur = reinterpret_cast<VdbeCursor*>(mem->z);
  p->apCsr[iCur] = cur;
  cur->iDb = iDb;
  cur->nField = nField;
  if (nField > 0) {
    cur->aType = reinterpret_cast<std::uint32_t*>(mem->z + head);
    cur->aOffset = cur->aType + nField;
  }
  if (isBtreeCursor) cur->pCursor = reinterpret_cast<BtreeCursor*>(mem->z + head + arraysRounded);
  return cur;
}

int tavrel3VdbeCursorMovetoSlow(VdbeCursor* c) {
  if (c->deferredMoveto) {
    int res = 0;
    int rc = tavrel3BtreeMovetoUnpacked(c->pCursor, nullptr, c->movetoTarget, 0, &res);
    if (rc != TAVREL_OK) return rc;
    c->lastRowid = c->movetoTarget;
    c->rowidIsValid = res == 0;
    if (res < 0) {
      int done = 0;
      rc = tavrel3BtreeNext(c->pCursor, &done);
      if (rc != TAVREL_OK) return rc;
      // Past the last row there is no row to read: columns are NULL and so is the rowid
      // (not the 0 an unpositioned cursor would report).
      if (done) c->nullRow = 1;
    }
    c->deferredMoveto = 0;
    c->cacheStatus = CACHE_STALE;
  } else if (c->pCursor != nullptr && tavrel3BtreeCursorState(c->pCursor) >= CURSOR_REQUIRESEEK) {
    // The tree changed under the cursor. When its row was deleted meanwhile the cursor now
    // stands on a neighbour: it reads as a null row rather than as that other row.
    int hasMoved = 0;
    int rc = tavrel3BtreeRestoreCursorPosition(c->pCursor, &hasMoved);
    if (rc != TAVREL_OK) return rc;
    c->cacheStatus = CACHE_STALE;
    if (hasMoved) c->nullRow = 1;
  }
  return TAVREL_OK;
}

void tavrel3VdbeFreeCursor(Vdbe* p, VdbeCursor* cur) {
  if (cur == nullptr) return;
  if (cur->pBt != nullptr) {
    // Closing the private tree closes its cursor too.
    (void)tavrel3BtreeClose(cur->pBt);  // a temporary tree has nothing left to keep
  } else if (cur->pCursor != nullptr) {
    (void)tavrel3BtreeCloseCursor(cur->pCursor);  // closing releases pages; no data at stake
  }
  if (cur->pData != nullptr && !cur->ephemPseudoTable) tavrel3DbFree(p->db, cur->pData);
  if (cur->pVtabCursor != nullptr) tavrel3VdbeCloseVtabCursor(p, cur);
  cur->pBt = nullptr;
  cur->pCursor = nullptr;
  cur->pData = nullptr;
}
