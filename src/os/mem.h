// The allocator front end: every engine allocation goes through these routines and is freed by
// its matching one. A failed allocation returns null; nothing here aborts.
#pragma once

#include <cstdint>

struct Connection;

void* tavrel3Malloc(int n);
void* tavrel3MallocZero(int n);
void* tavrel3Realloc(void* p, int n);
void tavrel3Free(void* p);  // the internal name of tavrel3_free; null is allowed
int tavrel3MallocSize(void* p);
