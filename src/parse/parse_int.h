// Declarations shared inside the parse layer: the connection fields the front end reads, in
// one place.
#pragma once

#include "main/connection.h"
#include "main/tavrel3.h"
#include "os/mem.h"
#include "util/printf.h"
#include "util/util.h"

inline bool parseAllocFailed(const Connection* c) { return c->allocFailed != 0; }

// The connection's limit `which` (TAVREL_LIMIT_*).
inline int parseLimit(const Connection* c, int which) { return c->limits[which]; }
