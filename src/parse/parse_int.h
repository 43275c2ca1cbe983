// What the front end needs from the layers around it, gathered in one place: connection-aware
// allocation, the connection fields it reads, and message formatting. The connection record
// and the formatter are built by other layers; until their headers exist this file carries an
// interim connection record with the same field names and a formatter for the conversions the
// front end's messages use (%s %d %T), so that the layer builds and is tested on its own.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "main/tavrel3.h"
#include "os/mem.h"

#if __has_include("main/connection.h")
#include "main/connection.h"
#define TAVREL_PARSE_INTERIM_CONNECTION 0
#else
#define TAVREL_PARSE_INTERIM_CONNECTION 1
constexpr int TAVREL_LIMIT_LENGTH = 0;
constexpr int TAVREL_LIMIT_SQL_LENGTH = 1;
constexpr int TAVREL_LIMIT_COLUMN = 2;
constexpr int TAVREL_LIMIT_EXPR_DEPTH = 3;
constexpr int TAVREL_LIMIT_COMPOUND_SELECT = 4;
constexpr int TAVREL_LIMIT_VDBE_OP = 5;
constexpr int TAVREL_LIMIT_FUNCTION_ARG = 6;
constexpr int TAVREL_LIMIT_ATTACHED = 7;
constexpr int TAVREL_LIMIT_LIKE_PATTERN_LENGTH = 8;
constexpr int TAVREL_LIMIT_VARIABLE_NUMBER = 9;
// Interim: only the fields the front end reads, under their final names.
struct Connection {
  int limits[10];
  std::uint8_t allocFailed;
  int interrupted;
  int activeStatementCount;
};
#endif

// Connection-aware allocation. A null connection allocates from the heap; a failure with a
// connection sets its allocation-failed flag.
#if TAVREL_PARSE_INTERIM_CONNECTION
inline void* parseMallocRaw(Connection* c, int n) {
  void* p = tavrel3Malloc(n);
  if (p == nullptr && c != nullptr) c->allocFailed = 1;
  return p;
}
inline void* parseMallocZero(Connection* c, int n) {
  void* p = tavrel3MallocZero(n);
  if (p == nullptr && c != nullptr) c->allocFailed = 1;
  return p;
}
inline void* parseRealloc(Connection* c, void* p, int n) {
  void* q = tavrel3Realloc(p, n);
  if (q == nullptr && c != nullptr) c->allocFailed = 1;
  return q;
}
inline void parseFree(Connection*, void* p) { tavrel3Free(p); }
inline int parseMallocSize(Connection*, void* p) { return tavrel3MallocSize(p); }
#else
inline void* parseMallocRaw(Connection* c, int n) { return tavrel3DbMallocRaw(c, n); }
inline void* parseMallocZero(Connection* c, int n) { return tavrel3DbMallocZero(c, n); }
inline void* parseRealloc(Connection* c, void* p, int n) { return tavrel3DbRealloc(c, p, n); }
inline void parseFree(Connection* c, void* p) { tavrel3DbFree(c, p); }
inline int parseMallocSize(Connection* c, void* p) { return tavrel3DbMallocSize(c, p); }
#endif

inline bool parseAllocFailed(const Connection* c) { return c != nullptr && c->allocFailed != 0; }

// The connection's limit `which`, or its default without a connection.
int parseLimit(const Connection* c, int which);

// A message built with the engine's conversions (%s, %d, %T taking a const Token*) in memory
// from parseMallocRaw, or null when memory runs out.
char* parseVMPrintf(Connection* c, const char* format, va_list ap);
char* parseMPrintf(Connection* c, const char* format, ...);

// The standard message of a result code.
const char* parseErrStr(int rc);
