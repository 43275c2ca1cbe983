// Declarations shared inside the pager layer.
#pragma once

#include "os/vfs.h"

// Used by the pager: whether an open journal is a MemJournal.
bool tavrel3IsMemJournal(VfsFile* file);
