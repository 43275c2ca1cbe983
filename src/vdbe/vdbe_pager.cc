// The pager calls of the data instructions (see vdbe_pager.h for why they live apart).
#include "vdbe/vdbe_pager.h"

#include "btree/btree.h"
#include "pager/pager.h"

int tavrel3VdbeOpenSavepoints(Btree* bt, int n) {
  return tavrel3PagerOpenSavepoint(tavrel3BtreePager(bt), n);
}

// The return value is the pager's result code, passed on unchanged; the page number total arrives
// only through count.
int tavrel3VdbePagecount(Btree* bt, int* count) {
  return tavrel3PagerPagecount(tavrel3BtreePager(bt), count);
}

// A null name from the pager becomes "", so callers can read the result as a string without a null
// check.
const char* tavrel3VdbeJournalName(Btree* bt) {
  const char* name = tavrel3PagerJournalname(tavrel3BtreePager(bt));
  return name != nullptr ? name : "";
}

int tavrel3VdbeNoSync(Btree* bt) { return tavrel3PagerNosync(tavrel3BtreePager(bt)); }

Vfs* tavrel3VdbeBtreeVfs(Btree* bt) { return tavrel3PagerVfs(tavrel3BtreePager(bt)); }

// Works on a VFS alone, with no B-tree; tavrel3VdbeBtreeVfs yields one from an open B-tree.
int tavrel3VdbeDeleteMaster(Vfs* vfs, const char* master) {
  return tavrel3PagerDeleteMaster(vfs, master);
}
