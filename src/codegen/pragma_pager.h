// The pager settings PRAGMA changes, reached through a database's B-tree. Kept in a unit of its
// own: the pager's and the machine's savepoint constants share names and cannot meet in one
// file. Every call accepts a null B-tree (a database not opened yet): it then changes nothing
// and answers `fallback`.
#pragma once

#include <cstdint>

struct Btree;

// Journal modes in the order of their names "delete", "persist", "off", "truncate", "memory";
// -1 asks only. Returns the mode in force.
int tavrel3PragmaJournalMode(Btree* bt, int mode, int fallback);
// 0 normal, 1 exclusive, -1 asks only. Returns the mode in force.
int tavrel3PragmaLockingMode(Btree* bt, int mode, int fallback);
// -1 no limit, -2 asks only. Returns the limit in force.
std::int64_t tavrel3PragmaJournalSizeLimit(Btree* bt, std::int64_t limit, std::int64_t fallback);
// n > 0 sets the largest page number allowed. Returns the one in force.
int tavrel3PragmaMaxPageCount(Btree* bt, int n, int fallback);
// level 1 OFF, 2 NORMAL, 3 FULL.
void tavrel3PragmaSafetyLevel(Btree* bt, int level, int fullFsync);
