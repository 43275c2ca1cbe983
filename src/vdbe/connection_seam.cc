// The minimal connection of connection_seam.h: used only while the connection layer is not
// part of the build. Opening touches no file; the main database is UTF-8.
#include "vdbe/connection_seam.h"

#if !TAVREL_HAVE_CONNECTION

#include <cstdarg>
#include <cstring>

#include "os/mem.h"
#include "vdbe/util_seam.h"
#include "vdbe/vdbe.h"

// Opens, configures and closes an in-memory connection record and gives the virtual machine its
// allocation and error services. A failed allocation through a connection sets allocFailed, and
// later requests through it return null until tavrel3ApiExit clears the flag and turns the outcome
// into TAVREL_NOMEM; with a null connection the allocators work without that memory of failure.
// tavrel3Error stores the full code in errCode and any text in errorValue, where tavrel3_errcode
// and tavrel3_errmsg find them. tavrel3_close refuses while the statement list is not empty.
void* tavrel3DbMallocRaw(Connection* c, int n) {
  if (c != nullptr && c->allocFailed) return nullptr;
  void* p = tavrel3Malloc(n);
  if (p == nullptr && c != nullptr) c->allocFailed = 1;
  return p;
}
void* tavrel3DbMallocZero(Connection* c, int n) {
  void* p = tavrel3DbMallocRaw(c, n);
  if (p != nullptr) std::memset(p, 0, static_cast<std::size_t>(n));
  return p;
}
// When allocFailed is already set, p is not touched, so the caller still owns the old block and
// must free it.
void* tavrel3DbRealloc(Connection* c, void* p, int n) {
  if (c != nullptr && c->allocFailed) return nullptr;
  void* grown = tavrel3Realloc(p, n);
  if (grown == nullptr && c != nullptr) c->allocFailed = 1;
  return grown;
}
// For callers that overwrite their only pointer with the result: on failure the old block is freed
// here, so nothing leaks and p must not be used again.
void* tavrel3DbReallocOrFree(Connection* c, void* p, int n) {
  void* grown = tavrel3DbRealloc(c, p, n);
  if (grown == nullptr) tavrel3Free(p);
  return grown;
}
void tavrel3DbFree(Connection*, void* p) { tavrel3Free(p); }
int tavrel3DbMallocSize(Connection*, void* p) { return tavrel3MallocSize(p); }
char* tavrel3DbStrDup(Connection* c, const char* text) {
  if (text == nullptr) return nullptr;
  return tavrel3DbStrNDup(c, text, static_cast<int>(std::strlen(text)));
}
char* tavrel3DbStrNDup(Connection* c, const char* text, int n) {
  if (text == nullptr) return nullptr;
  // The extra byte holds the terminator. The text itself needs no terminator, but n bytes must be
  // readable, and zero bytes among them are copied too.
  auto* copy = static_cast<char*>(tavrel3DbMallocRaw(c, n + 1));
  if (copy != nullptr) {
    std::memcpy(copy, text, static_cast<std::size_t>(n));
    copy[n] = 0;
  }
  return copy;
}

const char* tavrel3ErrStr(int code) {
  static const char* const messages[] = {
      "not an error", "SQL logic error or missing database", "unknown error",
      "access permission denied", "callback requested query abort", "database is locked",
      "database table is locked", "out of memory", "attempt to write a readonly database",
      "interrupted", "disk I/O error", "database disk image is malformed", "unknown error",
      "database or disk is full", "unable to open database file", "unknown error",
      "table contains no data", "database schema has changed",
      "String or BLOB exceeded size limit", "constraint failed", "datatype mismatch",
      "library routine called out of sequence", "large file support is disabled",
      "authorization denied", "auxiliary database format error",
      "bind or column index out of range", "file is encrypted or is not a database"};
  // Extended codes keep the primary code in the low byte: 266 (0x10a) gives 10, "disk I/O error".
  int primary = code & 0xff;
  if (primary == TAVREL_ROW || primary == TAVREL_DONE) return "not an error";
  if (primary < 0 || primary >= static_cast<int>(sizeof(messages) / sizeof(messages[0]))) {
    return "unknown error";
  }
  return messages[primary];
}

void tavrel3Error(Connection* c, int code, const char* format, ...) {
  if (c == nullptr) return;
  if (c->errorValue == nullptr) c->errorValue = tavrel3ValueNew(c);
  // Stored before the check for a missing errorValue, so the code survives even when there is no
  // memory for a message.
  c->errCode = code;
  if (c->errorValue == nullptr) return;
  if (format != nullptr) {
    va_list ap;
    va_start(ap, format);
    char* text = tavrel3VMPrintf(c, format, ap);
    va_end(ap);
    // Messages are not bound by the length limit: grow and copy directly.
    tavrel3VdbeMemSetNull(c->errorValue);
    if (text != nullptr) {
      int n = static_cast<int>(std::strlen(text));
      Mem* m = c->errorValue;
      if (tavrel3VdbeMemGrow(m, n + 1, false) == TAVREL_OK) {
        std::memcpy(m->z, text, static_cast<std::size_t>(n) + 1);
        m->n = n;
        m->flags = MEM_Str | MEM_Term;
        m->enc = TAVREL_UTF8;
        m->type = TAVREL_TEXT;
      }
      tavrel3Free(text);
    }
  } else {
    tavrel3VdbeMemSetNull(c->errorValue);
  }
}

int tavrel3ApiExit(Connection* c, int code) {
  if (c == nullptr) return code & 0xff;
  if (c->allocFailed || code == TAVREL_IOERR_NOMEM) {
    // Cleared before tavrel3Error runs, because allocations through c are refused while the flag
    // is set.
    c->allocFailed = 0;
    tavrel3Error(c, TAVREL_NOMEM, nullptr);
    return TAVREL_NOMEM & c->errorMask;
  }
  return code & c->errorMask;
}

bool tavrel3SafetyCheckOk(Connection* c) { return c != nullptr && c->state == TAVREL_MAGIC_OPEN; }
bool tavrel3SafetyCheckSickOrOk(Connection* c) { return tavrel3SafetyCheckOk(c); }

int tavrel3_open(const char*, Connection** out) {
  // Zero filling gives the fields not set below their starting state: no statements, no error
  // value, no callbacks, counters at 0.
  auto* c = static_cast<Connection*>(tavrel3MallocZero(sizeof(Connection)));
  *out = c;
  if (c == nullptr) return TAVREL_NOMEM;
  static const int defaults[TAVREL_N_LIMIT] = {1000000000, 1000000000, 2000, 1000, 500,
                                              25000,      127,        10,   50000, 999};
  std::memcpy(c->limits, defaults, sizeof(defaults));
  c->state = TAVREL_MAGIC_OPEN;
  c->flags = 0x8040;
  c->errorMask = 0xff;
  c->autoCommit = 1;
  c->encoding = TAVREL_UTF8;
  return TAVREL_OK;
}

int tavrel3_close(Connection* c) {
  if (c == nullptr) return TAVREL_OK;
  // A refused close leaves the connection open, with the reason recorded, so the caller can
  // finalise its statements and try again.
  if (c->statements != nullptr) {
    tavrel3Error(c, TAVREL_BUSY, "unable to close due to unfinalised statements");
    return TAVREL_BUSY;
  }
  tavrel3FuncDefHashClear(c, &c->functions);
  tavrel3ValueFree(c->errorValue);
  c->state = TAVREL_MAGIC_CLOSED;
  tavrel3Free(c);
  return TAVREL_OK;
}

int tavrel3_errcode(Connection* c) {
  if (c == nullptr) return TAVREL_NOMEM;
  return c->errCode & c->errorMask;
}

const char* tavrel3_errmsg(Connection* c) {
  if (c == nullptr) return tavrel3ErrStr(TAVREL_NOMEM);
  if (c->errorValue != nullptr) {
    const void* text = tavrel3ValueText(c->errorValue, TAVREL_UTF8);
    // Without stored text, as after an error recorded with a null format, the generic message for
    // errCode is used.
    if (text != nullptr) return static_cast<const char*>(text);
  }
  return tavrel3ErrStr(c->errCode);
}

void tavrel3_interrupt(Connection* c) { c->interrupted = 1; }

void tavrel3_progress_handler(Connection* c, int interval, int (*callback)(void*), void* arg) {
  if (interval > 0) {
    c->progress = callback;
    c->progressInterval = interval;
    c->progressArg = arg;
  } else {
    c->progress = nullptr;
    c->progressInterval = 0;
    c->progressArg = nullptr;
  }
}

void* tavrel3_trace(Connection* c, void (*callback)(void*, const char*), void* arg) {
  void* old = c->traceArg;
  c->trace = callback;
  c->traceArg = arg;
  return old;
}

int tavrel3_limit(Connection* c, int index, int value) {
  static const int hard[TAVREL_N_LIMIT] = {1000000000, 1000000000, 2000, 1000, 500,
                                           25000,      127,        10,   50000, 999};
  if (index < 0 || index >= TAVREL_N_LIMIT) return -1;
  int old = c->limits[index];
  // A negative value only queries. Others are capped at the built-in maximum: 5000 for index 2 is
  // stored as 2000.
  if (value >= 0) c->limits[index] = value < hard[index] ? value : hard[index];
  return old;
}

int tavrel3_extended_result_codes(Connection* c, int on) {
  // errCode keeps the full code, so the switch also affects an error already recorded: 266 reads
  // as 10 under 0xff and as 266 under -1.
  c->errorMask = on ? -1 : 0xff;
  return TAVREL_OK;
}

#endif
