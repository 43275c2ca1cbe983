// The one instance of the library-wide configuration, constant-initialised (no static
// constructor runs): mutexes on, connections serialised, statistics on, lookaside 500 x 100.
#include "os/global.h"

GlobalConfig tavrel3Config = {
    .coreMutex = 1,
    .fullMutex = 1,
    .memStatus = 1,
    .maxStrlen = 0x7ffffffe,
    .lookasideSlotSize = 100,
    .lookasideSlotCount = 500,
    .mem = {},
    .mutex = {},
    .scratch = nullptr,
    .scratchSlotSize = 0,
    .scratchSlotCount = 0,
    .page = nullptr,
    .pageSlotSize = 0,
    .pageSlotCount = 0,
    .isInit = 0,
    .inProgress = 0,
    .isMallocInit = 0,
    .initMutex = nullptr,
    .initMutexRefs = 0,
    .benignBegin = nullptr,
    .benignEnd = nullptr,
};
