// Online backup: copies the pages of one database into another while the source stays usable.
// A page of the source written while a copy is under way is copied again at once (or the copy
// starts again), so that a finished copy is always one consistent image of the source.
#pragma once

#include <cstdint>

#include "main/tavrel3.h"

struct Btree;
struct Connection;
struct Backup;

// Copies every page of src over dest in one step and commits dest, with no destination
// connection (VACUUM). REQUIRES: both handles belong to c; src has a transaction open if its content is to stay as it is. On success
// dest's page size is no longer fixed, so that the caller can adopt src's. On failure dest's
// own transaction is rolled back.
int tavrel3BackupCopyFile(Connection* c, Btree* dest, Btree* src);

// The pager's hooks (installed by the first backup): page pgno of the source reached its file
// with data; and the source changed so that every backup in list copies again from page 1.
void tavrel3BackupUpdate(Backup* list, std::uint32_t pgno, const void* data);
void tavrel3BackupRestart(Backup* list);
