// The library-wide configuration: one instance per process, changed by tavrel3_config before
// initialisation and read by every layer afterwards. The storage layers read it directly, so it
// lives here rather than with the SQL layers.
#pragma once

#include <cstdint>

#include "os/mem.h"
#include "os/mutex.h"

struct GlobalConfig {
  int coreMutex;            // 0: no mutexes at all (single-thread)
  int fullMutex;            // 1: connections get a mutex unless opened with NOMUTEX
  int memStatus;            // 1: the allocator keeps statistics (under the memory mutex)
  int maxStrlen;            // largest string length
  int lookasideSlotSize;    // default lookaside of a new connection
  int lookasideSlotCount;
  MemMethods mem;           // mem.malloc null: not configured yet
  MutexMethods mutex;       // mutex.alloc null: not configured yet
  void* scratch;            // caller-supplied scratch buffer, or null
  int scratchSlotSize;
  int scratchSlotCount;
  void* page;               // caller-supplied page-cache buffer, or null
  int pageSlotSize;
  int pageSlotCount;
  int isInit;               // tavrel3_initialize completed
  int inProgress;           // tavrel3_initialize is running (guards recursion)
  int isMallocInit;         // the allocator has been initialised (possibly lazily)
  tavrel3_mutex* initMutex; // recursive; exists while initialisations run
  int initMutexRefs;
  void (*benignBegin)();    // hooks around allocations whose failure is harmless (tests)
  void (*benignEnd)();
};

extern GlobalConfig tavrel3Config;
