// The pager calls of the data instructions (see vdbe_pager.h for why they live apart).
#include "vdbe/vdbe_pager.h"

#include "btree/btree.h"
#include "pager/pager.h"

int tavrel3VdbeOpenSavepoints(Btree* bt, int n) {
  return tavrel3PagerOpenSavepoint(tavrel3BtreePager(bt), n);
}

int tavrel3VdbePagecount(Btree* bt, int* count) {
  return tavrel3PagerPagecount(tavrel3BtreePager(bt), count);
}
