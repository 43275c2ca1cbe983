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

// Connection-aware allocation (lookaside first; a failure sets the connection's
// allocation-failed flag). A null connection allocates from the heap. Declared here so every
// layer codes against one set of names; defined with the connection record.
void* tavrel3DbMallocRaw(Connection* c, int n);
void* tavrel3DbMallocZero(Connection* c, int n);
void* tavrel3DbRealloc(Connection* c, void* p, int n);
void* tavrel3DbReallocOrFree(Connection* c, void* p, int n);  // frees p when growing fails
void tavrel3DbFree(Connection* c, void* p);
int tavrel3DbMallocSize(Connection* c, void* p);
char* tavrel3DbStrDup(Connection* c, const char* text);
char* tavrel3DbStrNDup(Connection* c, const char* text, int n);

// Page-sized and scratch buffers.
void* tavrel3PageMalloc(int n);
void tavrel3PageFree(void* p);
void* tavrel3ScratchMalloc(int n);
void tavrel3ScratchFree(void* p);

// Marks allocation failures between the two calls as harmless.
void tavrel3BeginBenignMalloc();
void tavrel3EndBenignMalloc();
