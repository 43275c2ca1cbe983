// The connection: open and close, the error state, the state-word checks, the limits and the
// small setters. Every public entry point checks the state word before touching the record and
// finishes through tavrel3ApiExit.
#include "main/connection.h"

#include <cassert>
#include <cstdarg>
#include <cstring>

#include "main/tavrel3.h"
#include "btree/btree.h"
#include "fts/fts3.h"
#include "func/func.h"
#include "main/collation.h"
#include "main/tavrel3ext.h"
#include "main/statement.h"
#include "os/global.h"
#include "parse/func_def.h"
#include "parse/schema.h"
#include "os/mem.h"
#include "os/mutex.h"
#include "os/vfs.h"
#include "util/printf.h"
#include "util/utf.h"
#include "util/util.h"
#include "vdbe/vdbe.h"
#include "vtab/vtab.h"

// ---- State checks ----------------------------------------------------------------------------

bool tavrel3SafetyCheckOk(const Connection* c) {
  return c != nullptr &&
         (c->state == CONNECTION_STATE_OPEN || c->state == CONNECTION_STATE_BUSY);
}

bool tavrel3SafetyCheckSickOrOk(const Connection* c) {
  return tavrel3SafetyCheckOk(c) || (c != nullptr && c->state == CONNECTION_STATE_SICK);
}

// ---- Error state -----------------------------------------------------------------------------

const char* tavrel3ErrStr(int code) {
  static const char* const messages[] = {
      "not an error",
      "SQL logic error or missing database",
      "unknown error",
      "access permission denied",
      "callback requested query abort",
      "database is locked",
      "database table is locked",
      "out of memory",
      "attempt to write a readonly database",
      "interrupted",
      "disk I/O error",
      "database disk image is malformed",
      "unknown error",
      "database or disk is full",
      "unable to open database file",
      "unknown error",
      "table contains no data",
      "database schema has changed",
      "String or BLOB exceeded size limit",
      "constraint failed",
      "datatype mismatch",
      "library routine called out of sequence",
      "large file support is disabled",
      "authorization denied",
      "auxiliary database format error",
      "bind or column index out of range",
      "file is encrypted or is not a database",
  };
  int primary = code & 0xff;
  if (primary == TAVREL_ROW || primary == TAVREL_DONE) return "not an error";
  if (primary < static_cast<int>(sizeof(messages) / sizeof(messages[0]))) return messages[primary];
  return "unknown error";
}

void tavrel3Error(Connection* c, int code, const char* format, ...) {
  if (c == nullptr) return;
  c->errCode = code;
  char* message = nullptr;
  if (format != nullptr) {
    // Formatted before the old message goes: the arguments may point into it.
    va_list ap;
    va_start(ap, format);
    message = tavrel3VMPrintf(c, format, ap);
    va_end(ap);
  }
  tavrel3DbFree(c, c->errMsg);
  c->errMsg = message;
  tavrel3DbFree(c, c->errMsg16);
  c->errMsg16 = nullptr;
}

int tavrel3ApiExit(Connection* c, int code) {
  if (c == nullptr) return code & 0xff;
  if (c->allocFailed || code == TAVREL_IOERR_NOMEM) {
    tavrel3Error(c, TAVREL_NOMEM, nullptr);
    c->allocFailed = 0;
    return TAVREL_NOMEM & static_cast<int>(c->errorMask);
  }
  return code & static_cast<int>(c->errorMask);
}

int tavrel3_errcode(Connection* c) {
  if (c == nullptr || c->allocFailed) return TAVREL_NOMEM;
  if (!tavrel3SafetyCheckSickOrOk(c)) return TAVREL_MISUSE;
  return c->errCode & static_cast<int>(c->errorMask);
}

int tavrel3_extended_errcode(Connection* c) {
  if (c == nullptr || c->allocFailed) return TAVREL_NOMEM;
  if (!tavrel3SafetyCheckSickOrOk(c)) return TAVREL_MISUSE;
  return c->errCode;
}

const char* tavrel3_errmsg(Connection* c) {
  if (c == nullptr || c->allocFailed) return tavrel3ErrStr(TAVREL_NOMEM);
  if (!tavrel3SafetyCheckSickOrOk(c)) return tavrel3ErrStr(TAVREL_MISUSE);
  MutexGuard guard(c->mutex);
  if (c->errMsg != nullptr && c->errMsg[0] != 0) return c->errMsg;
  return tavrel3ErrStr(c->errCode);
}

const void* tavrel3_errmsg16(Connection* c) {
  static const char16_t outOfMemory[] = u"out of memory";
  static const char16_t misuse[] = u"library routine called out of sequence";
  if (c == nullptr) return outOfMemory;
  if (!tavrel3SafetyCheckSickOrOk(c)) return misuse;
  MutexGuard guard(c->mutex);
  if (c->allocFailed) {
    c->allocFailed = 0;
    return outOfMemory;
  }
  if (c->errMsg == nullptr || c->errMsg[0] == 0) {
    // The table message is stored first, so that the copy below has something to convert.
    char* text = tavrel3DbStrDup(c, tavrel3ErrStr(c->errCode));
    tavrel3DbFree(c, c->errMsg);
    c->errMsg = text;
  }
  if (c->errMsg16 == nullptr && c->errMsg != nullptr) {
    c->errMsg16 = tavrel3Utf8to16(c, c->errMsg, -1, TAVREL_UTF16LE, nullptr);
  }
  if (c->errMsg16 == nullptr) {
    c->allocFailed = 0;
    return outOfMemory;
  }
  return c->errMsg16;
}

int tavrel3_extended_result_codes(Connection* c, int on) {
  if (!tavrel3SafetyCheckSickOrOk(c)) return TAVREL_MISUSE;
  MutexGuard guard(c->mutex);
  c->errorMask = on ? 0xffffffffu : 0xffu;
  return TAVREL_OK;
}

// ---- Functions -------------------------------------------------------------------------------

// REQUIRES: the connection's mutex is held.
static int overloadFunction(Connection* c, const char* name, int argCount) {
  int length = static_cast<int>(std::strlen(name));
  if (tavrel3FindFunction(c, name, length, argCount, TAVREL_UTF8, 0) != nullptr) return TAVREL_OK;
  return tavrel3CreateFunc(c, name, argCount, TAVREL_UTF8, nullptr, tavrel3InvalidFunction,
                           nullptr, nullptr);
}

int tavrel3_overload_function(Connection* c, const char* name, int argCount) {
  if (!tavrel3SafetyCheckOk(c)) return TAVREL_MISUSE;
  MutexGuard guard(c->mutex);
  return tavrel3ApiExit(c, overloadFunction(c, name, argCount));
}

// ---- Automatic extensions ------------------------------------------------------------------

namespace {
// Library-wide list of automatic extensions, under the static master mutex.
tavrel3_extension_entry* autoExtensions;  // tavrel3Malloc'd array
int autoExtensionCount;
}  // namespace

int tavrel3_auto_extension(tavrel3_extension_entry entry) {
  int rc = tavrel3_initialize();
  if (rc != TAVREL_OK) return rc;
  MutexGuard guard(tavrel3MutexAlloc(TAVREL_MUTEX_STATIC_MASTER));
  for (int i = 0; i < autoExtensionCount; i++) {
    if (autoExtensions[i] == entry) return TAVREL_OK;
  }
  auto* grown = static_cast<tavrel3_extension_entry*>(tavrel3Realloc(
      autoExtensions, static_cast<int>(sizeof(entry)) * (autoExtensionCount + 1)));
  if (grown == nullptr) return TAVREL_NOMEM;  // the old list stays
  autoExtensions = grown;
  autoExtensions[autoExtensionCount++] = entry;
  return TAVREL_OK;
}

void tavrel3_reset_auto_extension() {
  if (tavrel3_initialize() != TAVREL_OK) return;
  MutexGuard guard(tavrel3MutexAlloc(TAVREL_MUTEX_STATIC_MASTER));
  tavrel3Free(autoExtensions);
  autoExtensions = nullptr;
  autoExtensionCount = 0;
}

// Runs the list in order, reading it one entry at a time under the mutex so that an extension
// may change the list; the first failure is recorded and ends the walk.
static void runAutoExtensions(Connection* c) {
  tavrel3_mutex* master = tavrel3MutexAlloc(TAVREL_MUTEX_STATIC_MASTER);
  for (int i = 0;; i++) {
    tavrel3_extension_entry entry = nullptr;
    tavrel3_mutex_enter(master);
    if (i < autoExtensionCount) entry = autoExtensions[i];
    tavrel3_mutex_leave(master);
    if (entry == nullptr) return;
    char* message = nullptr;
    if (entry(c, &message, &tavrel3Apis) != 0) {
      tavrel3Error(c, TAVREL_ERROR, "automatic extension loading failed: %s",
                   message ? message : "");
      tavrel3_free(message);
      return;
    }
    tavrel3_free(message);
  }
}

// ---- Loading extensions ----------------------------------------------------------------------

// Formats the message into a 256-byte buffer, then lets the VFS describe its last error into
// the first 255 bytes, and hands a copy to the caller.
static void extensionError(Connection* c, char** errMsg, const char* format, const char* a,
                           const char* b) {
  if (errMsg == nullptr) return;
  char buffer[256];
  tavrel3_snprintf(sizeof buffer, buffer, format, a, b);
  tavrel3OsDlError(c->vfs, static_cast<int>(sizeof buffer) - 1, buffer);
  *errMsg = tavrel3_mprintf("%s", buffer);
}

static int loadExtension(Connection* c, const char* file, const char* entryPoint,
                         char** errMsg) {
  if (errMsg != nullptr) *errMsg = nullptr;
  if ((c->flags & TAVREL_LoadExtension) == 0) {
    if (errMsg != nullptr) *errMsg = tavrel3_mprintf("not authorized");
    return TAVREL_ERROR;
  }
  if (entryPoint == nullptr) entryPoint = "tavrel3_extension_init";
  void* handle = c->vfs->dlOpen(c->vfs, file);
  if (handle == nullptr) {
    extensionError(c, errMsg, "unable to open shared library [%s]", file, nullptr);
    return TAVREL_ERROR;
  }
  auto entry = reinterpret_cast<tavrel3_extension_entry>(c->vfs->dlSym(c->vfs, handle, entryPoint));
  if (entry == nullptr) {
    extensionError(c, errMsg, "no entry point [%s] in shared library [%s]", entryPoint, file);
    tavrel3OsDlClose(c->vfs, handle);
    return TAVREL_ERROR;
  }
  char* message = nullptr;
  if (entry(c, &message, &tavrel3Apis) != 0) {
    if (errMsg != nullptr) {
      *errMsg = tavrel3_mprintf("error during initialization: %s", message ? message : "");
    }
    tavrel3_free(message);
    tavrel3OsDlClose(c->vfs, handle);
    return TAVREL_ERROR;
  }
  tavrel3_free(message);
  auto** grown = static_cast<void**>(
      tavrel3DbRealloc(c, c->extensions, static_cast<int>(sizeof(void*)) * (c->extensionCount + 1)));
  if (grown == nullptr) {
    tavrel3OsDlClose(c->vfs, handle);
    return TAVREL_NOMEM;
  }
  c->extensions = grown;
  c->extensions[c->extensionCount++] = handle;
  return TAVREL_OK;
}

int tavrel3_load_extension(Connection* c, const char* file, const char* entryPoint,
                           char** errMsg) {
  if (!tavrel3SafetyCheckOk(c)) return TAVREL_MISUSE;
  MutexGuard guard(c->mutex);
  return tavrel3ApiExit(c, loadExtension(c, file, entryPoint, errMsg));
}

// ---- Opening and closing ---------------------------------------------------------------------

int tavrel3_open_v2(const char* filename, Connection** out, int flags, const char* vfsName) {
  *out = nullptr;
  int rc = tavrel3_initialize();
  if (rc != TAVREL_OK) return rc;

  bool wantMutex;
  if (!tavrel3Config.coreMutex || (flags & TAVREL_OPEN_NOMUTEX)) {
    wantMutex = false;
  } else if (flags & TAVREL_OPEN_FULLMUTEX) {
    wantMutex = true;
  } else {
    wantMutex = tavrel3Config.fullMutex != 0;
  }

  auto* c = static_cast<Connection*>(tavrel3MallocZero(sizeof(Connection)));
  if (c == nullptr) return TAVREL_NOMEM;
  if (wantMutex) {
    c->mutex = tavrel3MutexAlloc(TAVREL_MUTEX_RECURSIVE);
    if (c->mutex == nullptr) {
      tavrel3Free(c);
      return TAVREL_NOMEM;
    }
  }
  tavrel3_mutex_enter(c->mutex);
  c->flags = TAVREL_ShortColNames | TAVREL_LegacyFileFmt;
  c->databaseCount = 2;
  c->errorMask = 0xff;
  c->autoCommit = 1;
  c->nextAutoVacuum = -1;
  c->nextPageSize = 0;
  c->state = CONNECTION_STATE_BUSY;
  std::memcpy(c->limits, kHardLimits, sizeof(c->limits));
  // The collation and module tables are empty: a zeroed Hash is an initialised one without
  // key copies.

  c->vfs = tavrel3_vfs_find(vfsName);
  if (c->vfs == nullptr) {
    tavrel3Error(c, TAVREL_ERROR, "no such vfs: %s", vfsName);
  } else {
    c->openFlags = flags & ~0x1ff08;
    c->state = CONNECTION_STATE_OPEN;
    tavrel3Error(c, TAVREL_OK, nullptr);
    // The database array and the main database's B-tree (parse/schema.cc).
    rc = tavrel3SchemaOpenMain(c, filename, flags);
    if (rc != TAVREL_OK && rc != TAVREL_NOMEM) {
      tavrel3Error(c, rc, nullptr);
    }
    // MATCH exists for virtual tables to overload. The renaming functions of ALTER TABLE
    // register here once the schema layer is part of the library.
    if (overloadFunction(c, "MATCH", 2) == TAVREL_NOMEM) c->allocFailed = 1;
    if (!c->allocFailed) runAutoExtensions(c);
    // The full-text module comes after the automatic extensions.
    if (!c->allocFailed && c->errCode == TAVREL_OK) {
      int ftsRc = tavrel3Fts3Init(c);
      if (ftsRc == TAVREL_NOMEM) {
        c->allocFailed = 1;
      } else if (ftsRc != TAVREL_OK) {
        tavrel3Error(c, ftsRc, nullptr);
      }
    }
    if (c->errCode == TAVREL_OK) {
      (void)setupLookaside(c, nullptr, tavrel3Config.lookasideSlotSize,
                           tavrel3Config.lookasideSlotCount);
    }
  }
  tavrel3_mutex_leave(c->mutex);

  rc = c->allocFailed ? TAVREL_NOMEM : c->errCode;
  if (rc == TAVREL_NOMEM) {
    (void)tavrel3_close(c);
    return TAVREL_NOMEM;
  }
  if (rc != TAVREL_OK) c->state = CONNECTION_STATE_SICK;
  *out = c;
  return tavrel3ApiExit(c, rc);
}

int tavrel3_open(const char* filename, Connection** out) {
  return tavrel3_open_v2(filename, out, TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE, nullptr);
}

int tavrel3_open16(const void* filename, Connection** out) {
  *out = nullptr;
  int rc = tavrel3_initialize();
  if (rc != TAVREL_OK) return rc;
  char* name = tavrel3Utf16to8(nullptr, filename, -1);
  if (name == nullptr) return TAVREL_NOMEM;
  rc = tavrel3_open(name, out);
  tavrel3Free(name);
  Connection* c = *out;
  if (rc == TAVREL_OK && c != nullptr && c->databases != nullptr &&
      c->databases[0].schema != nullptr &&
      (c->databases[0].schema->flags & DB_SchemaLoaded) == 0) {
    // Not read yet: a database created by this connection stores UTF-16LE text. An existing
    // file's own encoding replaces this when its schema is read.
    c->databases[0].schema->encoding = TAVREL_UTF16LE;
  }
  return rc;
}

int tavrel3_close(Connection* c) {
  if (c == nullptr) return TAVREL_OK;
  if (!tavrel3SafetyCheckSickOrOk(c)) return TAVREL_MISUSE;
  tavrel3_mutex_enter(c->mutex);
  // Virtual-table objects may hold statements of their own (a full-text table caches its
  // shadow-table statements): objects outside an open transaction are disconnected first, so
  // that only the application's statements keep the connection open. Objects of an open
  // transaction stay until its rollback below, and their statements with them.
  // A schema shared with other connections is left alone: they may be using its objects, and
  // a shared-cache database holds no connected virtual tables.
  bool sharedSchema = false;
  for (int i = 0; c->databases != nullptr && i < c->databaseCount; i++) {
    if (c->databases[i].btree != nullptr && tavrel3BtreeSharable(c->databases[i].btree)) {
      sharedSchema = true;
    }
  }
  if (c->statements != nullptr && c->vtabTransCount == 0 && !sharedSchema) {
    tavrel3ResetInternalSchema(c, 0);
  }
  if (c->statements != nullptr) {
    tavrel3Error(c, TAVREL_BUSY, "unable to close due to unfinalised statements");
    tavrel3_mutex_leave(c->mutex);
    return TAVREL_BUSY;
  }
  // An unfinished backup holds the handles of the database it reads or writes.
  for (int i = 0; c->databases != nullptr && i < c->databaseCount; i++) {
    if (tavrel3BtreeIsInBackup(c->databases[i].btree)) {
      tavrel3Error(c, TAVREL_BUSY, "unable to close due to unfinished backup operation");
      tavrel3_mutex_leave(c->mutex);
      return TAVREL_BUSY;
    }
  }
  tavrel3FuncDefHashClear(c, c->functions);
  // Open named savepoints go with the transaction, which closing the B-trees rolls back.
  tavrel3CloseSavepoints(c);
  // Virtual tables in the open transaction roll back with it.
  (void)tavrel3VtabRollback(c);
  // Schemas, attached databases and collations (parse/schema.cc).
  tavrel3SchemaCloseDatabases(c);
  tavrel3CollationsClear(c);
  // The objects are disconnected with the schemas: the modules can go.
  tavrel3VtabModulesClear(c);
  tavrel3Error(c, TAVREL_OK, nullptr);
  for (int i = 0; i < c->extensionCount; i++) tavrel3OsDlClose(c->vfs, c->extensions[i]);
  tavrel3DbFree(c, c->extensions);
  c->extensions = nullptr;
  c->extensionCount = 0;
  c->state = CONNECTION_STATE_ERROR;
  tavrel3_mutex_leave(c->mutex);
  c->state = CONNECTION_STATE_CLOSED;
  tavrel3_mutex_free(c->mutex);
  tavrel3LookasideEnd(c);
  tavrel3Free(c);
  return TAVREL_OK;
}

// ---- Limits and small accessors --------------------------------------------------------------

int tavrel3_limit(Connection* c, int index, int newValue) {
  if (!tavrel3SafetyCheckOk(c)) return -1;
  if (index < 0 || index >= TAVREL_N_LIMIT) return -1;
  int old = c->limits[index];
  if (newValue >= 0) c->limits[index] = newValue < kHardLimits[index] ? newValue : kHardLimits[index];
  return old;
}

int tavrel3_global_recover() { return TAVREL_OK; }
void tavrel3_thread_cleanup() {}

int tavrel3_changes(Connection* c) { return tavrel3SafetyCheckOk(c) ? c->changeCount : 0; }
int tavrel3_total_changes(Connection* c) {
  return tavrel3SafetyCheckOk(c) ? c->totalChangeCount : 0;
}
std::int64_t tavrel3_last_insert_rowid(Connection* c) {
  return tavrel3SafetyCheckOk(c) ? c->lastRowid : 0;
}
int tavrel3_get_autocommit(Connection* c) { return tavrel3SafetyCheckOk(c) ? c->autoCommit : 0; }

void tavrel3_interrupt(Connection* c) {
  if (tavrel3SafetyCheckOk(c)) c->interrupted = 1;
}

tavrel3_mutex* tavrel3_db_mutex(Connection* c) { return c != nullptr ? c->mutex : nullptr; }

int tavrel3_busy_handler(Connection* c, int (*callback)(void*, int), void* arg) {
  if (!tavrel3SafetyCheckOk(c)) return TAVREL_MISUSE;
  MutexGuard guard(c->mutex);
  c->busyHandler = callback;
  c->busyArg = arg;
  c->busyCount = 0;
  return TAVREL_OK;
}

// Delays and running totals of the default busy callback, in milliseconds.
namespace {
constexpr int kBusyDelays[12] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
constexpr int kBusyTotals[12] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
}  // namespace

// The milliseconds the default busy callback sleeps on call n with the timeout; 0: give up.
int tavrel3BusyDelay(int n, int timeoutMs) {
  int delay, total;
  if (n < 12) {
    delay = kBusyDelays[n];
    total = kBusyTotals[n];
  } else {
    delay = 100;
    total = 228 + 100 * (n - 11);
  }
  if (total + delay > timeoutMs) {
    delay = timeoutMs - total;
    if (delay <= 0) return 0;
  }
  return delay;
}

// Sleeps for the delay through the connection's VFS and asks for a retry.
static int defaultBusyCallback(void* arg, int count) {
  auto* c = static_cast<Connection*>(arg);
  int delay = tavrel3BusyDelay(count, c->busyTimeout);
  if (delay == 0) return 0;
  (void)tavrel3OsSleep(c->vfs, delay * 1000);
  return 1;
}

int tavrel3_busy_timeout(Connection* c, int ms) {
  if (!tavrel3SafetyCheckOk(c)) return TAVREL_MISUSE;
  if (ms > 0) {
    c->busyTimeout = ms;
    return tavrel3_busy_handler(c, defaultBusyCallback, c);
  }
  return tavrel3_busy_handler(c, nullptr, nullptr);
}

int tavrel3_enable_load_extension(Connection* c, int on) {
  if (!tavrel3SafetyCheckOk(c)) return TAVREL_MISUSE;
  MutexGuard guard(c->mutex);
  if (on) {
    c->flags |= TAVREL_LoadExtension;
  } else {
    c->flags &= ~TAVREL_LoadExtension;
  }
  return TAVREL_OK;
}

int tavrel3_db_config(Connection* c, int verb, ...) {
  if (!tavrel3SafetyCheckOk(c)) return TAVREL_MISUSE;
  if (verb != TAVREL_DBCONFIG_LOOKASIDE) return TAVREL_ERROR;
  va_list ap;
  va_start(ap, verb);
  void* buffer = va_arg(ap, void*);
  int slotSize = va_arg(ap, int);
  int count = va_arg(ap, int);
  va_end(ap);
  MutexGuard guard(c->mutex);
  return setupLookaside(c, buffer, slotSize, count);
}

// ---- Callback setters ------------------------------------------------------------------------
// Each stores the callback and its argument; the layers that run statements call them.

void* tavrel3_trace(Connection* c, void (*callback)(void*, const char*), void* arg) {
  if (!tavrel3SafetyCheckOk(c)) return nullptr;
  MutexGuard guard(c->mutex);
  void* old = c->traceArg;
  c->trace = callback;
  c->traceArg = arg;
  return old;
}

void* tavrel3_profile(Connection* c, void (*callback)(void*, const char*, std::uint64_t),
                      void* arg) {
  if (!tavrel3SafetyCheckOk(c)) return nullptr;
  MutexGuard guard(c->mutex);
  void* old = c->profileArg;
  c->profile = callback;
  c->profileArg = arg;
  return old;
}

void* tavrel3_commit_hook(Connection* c, int (*callback)(void*), void* arg) {
  if (!tavrel3SafetyCheckOk(c)) return nullptr;
  MutexGuard guard(c->mutex);
  void* old = c->commitArg;
  c->commitHook = callback;
  c->commitArg = arg;
  return old;
}

void* tavrel3_rollback_hook(Connection* c, void (*callback)(void*), void* arg) {
  if (!tavrel3SafetyCheckOk(c)) return nullptr;
  MutexGuard guard(c->mutex);
  void* old = c->rollbackArg;
  c->rollbackHook = callback;
  c->rollbackArg = arg;
  return old;
}

void* tavrel3_update_hook(Connection* c,
                          void (*callback)(void*, int, const char*, const char*, std::int64_t),
                          void* arg) {
  if (!tavrel3SafetyCheckOk(c)) return nullptr;
  MutexGuard guard(c->mutex);
  void* old = c->updateArg;
  c->updateHook = callback;
  c->updateArg = arg;
  return old;
}

void tavrel3_progress_handler(Connection* c, int ops, int (*callback)(void*), void* arg) {
  if (!tavrel3SafetyCheckOk(c)) return;
  MutexGuard guard(c->mutex);
  if (ops > 0 && callback != nullptr) {
    c->progress = callback;
    c->progressOps = ops;
    c->progressArg = arg;
  } else {
    c->progress = nullptr;
    c->progressOps = 0;
    c->progressArg = nullptr;
  }
}

int tavrel3_collation_needed(Connection* c, void* arg,
                             void (*callback)(void*, Connection*, int, const char*)) {
  if (!tavrel3SafetyCheckOk(c)) return TAVREL_MISUSE;
  MutexGuard guard(c->mutex);
  c->collationNeeded = callback;
  c->collationNeeded16 = nullptr;
  c->collationNeededArg = arg;
  return tavrel3ApiExit(c, TAVREL_OK);
}

int tavrel3_collation_needed16(Connection* c, void* arg,
                               void (*callback)(void*, Connection*, int, const void*)) {
  if (!tavrel3SafetyCheckOk(c)) return TAVREL_MISUSE;
  MutexGuard guard(c->mutex);
  c->collationNeeded = nullptr;
  c->collationNeeded16 = callback;
  c->collationNeededArg = arg;
  return tavrel3ApiExit(c, TAVREL_OK);
}

int tavrel3InvokeBusyHandler(Connection* c) {
  if (c->busyHandler == nullptr || c->busyCount < 0) return 0;
  if (c->busyHandler(c->busyArg, c->busyCount) == 0) {
    c->busyCount = -1;
    return 0;
  }
  c->busyCount++;
  return 1;
}

int tavrel3_set_authorizer(Connection* c,
                           int (*callback)(void*, int, const char*, const char*, const char*,
                                           const char*),
                           void* arg) {
  if (!tavrel3SafetyCheckOk(c)) return TAVREL_MISUSE;
  MutexGuard guard(c->mutex);
  c->authorizer = callback;
  c->authorizerArg = arg;
  // Statements compiled under the old answer must be compiled again under the new one.
  tavrel3ExpirePreparedStatements(c);
  return TAVREL_OK;
}
