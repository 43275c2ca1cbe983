// The connection record as the virtual machine and the statement interface use it. When the
// connection layer is part of the build its header is used; otherwise this file supplies a
// minimal record with the same field names and a connection that can be opened without files,
// so that programs can be built and run. Nothing here touches a database file.
#pragma once

#if __has_include("main/connection.h")
#include "main/connection.h"
#define TAVREL_HAVE_CONNECTION 1
#else
#define TAVREL_HAVE_CONNECTION 0

#include <cstdint>
#include <type_traits>

#include "main/tavrel3.h"
#include "parse/func_def.h"

struct Vdbe;
struct Mem;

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
constexpr int TAVREL_N_LIMIT = 10;

constexpr std::uint32_t TAVREL_MAGIC_OPEN = 0xa029a697;
constexpr std::uint32_t TAVREL_MAGIC_CLOSED = 0x9f3c2d33;

struct Connection {
  std::uint32_t state;        // TAVREL_MAGIC_OPEN while usable
  int flags;
  int errCode;                // full code of the last operation
  int errorMask;              // 0xff, or all bits with extended codes on
  std::uint8_t autoCommit;
  std::uint8_t allocFailed;   // an allocation failed during the current operation
  std::uint8_t encoding;      // text encoding of the main database
  std::int64_t lastRowid;
  int changeCount;
  int totalChangeCount;
  int limits[TAVREL_N_LIMIT];
  Vdbe* statements;           // every program of the connection, newest first
  int activeStatementCount;
  int writingStatementCount;
  volatile int interrupted;
  Mem* errorValue;            // text of the last error message; owned
  FuncDefHash functions;
  void (*trace)(void*, const char*);
  void* traceArg;
  void (*profile)(void*, const char*, std::uint64_t);
  void* profileArg;
  int (*progress)(void*);
  void* progressArg;
  int progressInterval;
};
static_assert(std::is_trivial_v<Connection>);

const char* tavrel3ErrStr(int code);
void tavrel3Error(Connection* c, int code, const char* format, ...);
int tavrel3ApiExit(Connection* c, int code);
bool tavrel3SafetyCheckOk(Connection* c);
bool tavrel3SafetyCheckSickOrOk(Connection* c);

int tavrel3_open(const char* filename, Connection** out);
int tavrel3_close(Connection* c);
int tavrel3_errcode(Connection* c);
const char* tavrel3_errmsg(Connection* c);
void tavrel3_interrupt(Connection* c);
void tavrel3_progress_handler(Connection* c, int interval, int (*callback)(void*), void* arg);
void* tavrel3_trace(Connection* c, void (*callback)(void*, const char*), void* arg);
int tavrel3_limit(Connection* c, int index, int value);
int tavrel3_extended_result_codes(Connection* c, int on);
#endif

// Text encoding of the main database, in which the machine keeps its text.
inline std::uint8_t tavrel3ConnEncoding(const Connection* c) { return c->encoding; }
