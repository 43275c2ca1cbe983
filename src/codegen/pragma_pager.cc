// Pager settings of PRAGMA (see pragma_pager.h).
#include "codegen/pragma_pager.h"

#include "btree/btree.h"
#include "pager/pager.h"

// Each setting goes unchanged to the pager found under the B-tree, with no range check here; the
// null test comes first because the pager is looked up through that pointer.
int tavrel3PragmaJournalMode(Btree* bt, int mode, int fallback) {
  return bt != nullptr ? tavrel3PagerJournalMode(tavrel3BtreePager(bt), mode) : fallback;
}

int tavrel3PragmaLockingMode(Btree* bt, int mode, int fallback) {
  return bt != nullptr ? tavrel3PagerLockingMode(tavrel3BtreePager(bt), mode) : fallback;
}

std::int64_t tavrel3PragmaJournalSizeLimit(Btree* bt, std::int64_t limit, std::int64_t fallback) {
  return bt != nullptr ? tavrel3PagerJournalSizeLimit(tavrel3BtreePager(bt), limit) : fallback;
}

int tavrel3PragmaMaxPageCount(Btree* bt, int n, int fallback) {
  return bt != nullptr ? tavrel3PagerMaxPageCount(tavrel3BtreePager(bt), n) : fallback;
}

// A null B-tree drops the level without telling the caller, who has to set it again once the
// B-tree exists.
void tavrel3PragmaSafetyLevel(Btree* bt, int level, int fullFsync) {
  if (bt != nullptr) tavrel3PagerSetSafetyLevel(tavrel3BtreePager(bt), level, fullFsync);
}
