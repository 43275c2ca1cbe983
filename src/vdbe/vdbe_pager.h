// The pager calls the data instructions make. Kept in a unit of their own: the pager's and the
// machine's savepoint operation constants share names and cannot meet in one file.
#pragma once

struct Btree;

// Makes sure n savepoints are open in the pager of bt (statement transactions).
int tavrel3VdbeOpenSavepoints(Btree* bt, int n);
// Number of pages of the database file of bt.
int tavrel3VdbePagecount(Btree* bt, int* count);
// Name of the rollback journal of bt ("" for an in-memory database).
const char* tavrel3VdbeJournalName(Btree* bt);
// Non-zero when the pager of bt never syncs.
int tavrel3VdbeNoSync(Btree* bt);
// The VFS of bt's file.
struct Vfs* tavrel3VdbeBtreeVfs(Btree* bt);
// Deletes master journal master unless a journal it lists still names it (see the pager).
int tavrel3VdbeDeleteMaster(struct Vfs* vfs, const char* master);
