// The connection record: one open database connection with its state word, flags, limits,
// callbacks, error state and lookaside pool. A trivial record, allocated zeroed by the library
// and freed by tavrel3_close. Every public entry point checks the state word first.
#pragma once

#include <cstdint>
#include <type_traits>

#include "main/tavrel3.h"
#include "os/mem.h"
#include "os/mutex.h"
#include "util/hash.h"

struct Vfs;         // the operating-system interface object
struct AttachedDb;  // an attached database and its schema
struct CollSeq;     // a collation for one encoding
struct FuncDef;     // an SQL function definition
struct Vdbe;        // a prepared statement

// State word values.
constexpr std::uint32_t CONNECTION_STATE_OPEN = 0xa029a697;    // usable
constexpr std::uint32_t CONNECTION_STATE_BUSY = 0xf03b7906;    // being opened
constexpr std::uint32_t CONNECTION_STATE_SICK = 0x4b771290;    // open failed
constexpr std::uint32_t CONNECTION_STATE_ERROR = 0xb5357930;   // being closed
constexpr std::uint32_t CONNECTION_STATE_CLOSED = 0x9f3c2d33;  // freed

// Connection flags.
constexpr int TAVREL_FullColNames = 0x20;
constexpr int TAVREL_ShortColNames = 0x40;
constexpr int TAVREL_CountRows = 0x80;
constexpr int TAVREL_NullCallback = 0x100;
constexpr int TAVREL_WriteSchema = 0x800;
constexpr int TAVREL_NoReadlock = 0x1000;
constexpr int TAVREL_IgnoreChecks = 0x2000;
constexpr int TAVREL_ReadUncommitted = 0x4000;
constexpr int TAVREL_LegacyFileFmt = 0x8000;
constexpr int TAVREL_FullFSync = 0x10000;
constexpr int TAVREL_LoadExtension = 0x20000;
constexpr int TAVREL_RecoveryMode = 0x40000;
constexpr int TAVREL_SharedCache = 0x80000;
constexpr int TAVREL_NoSharedCache = 0x100000;
constexpr int TAVREL_ReverseOrder = 0x400000;

// Limits.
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
// Hard upper bounds, which are also the defaults.
constexpr int kHardLimits[TAVREL_N_LIMIT] = {1000000000, 1000000000, 2000, 1000, 500,
                                             25000,      127,        10,   50000, 999};

// Buckets of the per-connection function hash.
constexpr int FUNCTION_HASH_BUCKETS = 23;

struct Connection {
  Vfs* vfs;                    // found by name at open; not owned
  int databaseCount;           // entries in databases; 2 once open
  AttachedDb* databases;       // entry 0 "main", entry 1 "temp", attached ones after
  int flags;                   // TAVREL_* connection flags; 0x8040 at open
  int openFlags;               // open flags less 0x1ff08, reused when attaching
  int errCode;                 // full (extended) code of the last operation
  unsigned errorMask;          // 0xff, or 0xffffffff with extended codes
  std::uint8_t autoCommit;     // 1 outside an explicit transaction
  std::uint8_t tempStore;      // PRAGMA temp_store
  std::uint8_t allocFailed;    // an allocation failed in the current operation
  std::int8_t nextAutoVacuum;  // for the next database created; -1 not set
  int nextPageSize;            // for the next database created; 0 default
  CollSeq* defaultCollation;   // BINARY for UTF-8 once open; not owned
  std::int64_t lastRowid;      // rowid of the most recent successful INSERT
  std::uint32_t state;         // CONNECTION_STATE_*
  int changeCount;             // rows changed by the most recent INSERT/UPDATE/DELETE
  int totalChangeCount;        // rows changed since open
  tavrel3_mutex* mutex;        // recursive; null without one (NOMUTEX or single-thread)
  int limits[TAVREL_N_LIMIT];  // per-connection limits, each <= kHardLimits[i]
  int extensionCount;          // loaded extension libraries
  void** extensions;           // their handles, closed at close; tavrel3Malloc'd array
  Vdbe* statements;            // every prepared statement (linked through the Vdbe)
  int activeStatementCount;    // statements now running
  int writingStatementCount;   // running statements that write

  void (*trace)(void* arg, const char* sql);
  void* traceArg;
  void (*profile)(void* arg, const char* sql, std::uint64_t nanoseconds);
  void* profileArg;
  int (*commitHook)(void* arg);
  void* commitArg;
  void (*rollbackHook)(void* arg);
  void* rollbackArg;
  void (*updateHook)(void* arg, int op, const char* db, const char* table, std::int64_t rowid);
  void* updateArg;
  void (*collationNeeded)(void* arg, Connection* c, int encoding, const char* name);
  void (*collationNeeded16)(void* arg, Connection* c, int encoding, const void* name);
  void* collationNeededArg;
  int (*authorizer)(void* arg, int action, const char*, const char*, const char*, const char*);
  void* authorizerArg;
  int (*progress)(void* arg);
  void* progressArg;
  int progressOps;             // instructions between progress calls; 0 none
  int (*busyHandler)(void* arg, int count);
  void* busyArg;
  int busyCount;               // calls for this wait; -1 no more calls until reset
  int busyTimeout;             // milliseconds, for the default busy callback
  volatile int interrupted;    // set by tavrel3_interrupt, possibly from another thread

  // Text of the last error message, or null: the message of errCode applies. Owned, from the
  // connection's allocator (tavrel3DbFree). A plain string until the value cell takes this role.
  char* errMsg;
  void* errMsg16;              // UTF-16 copy made by tavrel3_errmsg16; dropped with errMsg
  FuncDef* functions[FUNCTION_HASH_BUCKETS];  // this connection's SQL functions
  Hash collations;             // name -> three CollSeq (UTF-8, UTF-16LE, UTF-16BE)
  Hash modules;                // name -> virtual-table module
  Lookaside lookaside;         // small-allocation pool; used only under mutex

  // ---- Transaction state kept by the virtual machine's data instructions (vdbe_data.cc).
  struct Savepoint* savepoints;         // named savepoints, newest first; owned
  int savepointCount;                   // named savepoints, less the one opening the transaction
  int statementCount;                   // statement transactions now open
  std::uint8_t isTransactionSavepoint;  // the open transaction was begun by SAVEPOINT
  std::uint8_t internalSchemaChanges;   // the schema changed inside the open transaction
  std::uint8_t committing;              // the commit hook is running
  std::int64_t prevRandomRowid;         // the last random rowid NewRowid tried

  // ---- Schema loading state (kept by parse/schema.cc) ----
  // While initBusy is set, CREATE statements only build in-memory objects, taking their
  // database and root page from here instead of generating code.
  std::uint8_t initBusy;
  int initDatabase;            // database whose master-table row is being replayed
  int initRootPage;            // root page of that row
  int tableCount;              // tables made by loading; for statistics only
  // ---- PRAGMA defaults (kept by codegen/pragma.cc; ATTACH applies them to new databases) ----
  std::uint8_t defaultJournalMode;  // PAGER_JOURNALMODE_*: 0 delete
  std::uint8_t defaultLockingMode;  // PAGER_LOCKINGMODE_*: 0 normal
  // ---- Virtual tables (kept by vtab/vtab.cc) ----
  struct tavrel3_vtab** vtabTrans;  // objects in the open transaction, one reference each; owned
  int vtabTransCount;
  std::uint8_t vtabInSync;          // xSync calls are running: the list is detached
  struct Table* vtabConstructing;   // definition whose constructor runs; the declaration clears it
};
static_assert(std::is_trivial_v<Connection>);

// Usable: non-null and OPEN or BUSY. SickOrOk: also SICK.
bool tavrel3SafetyCheckOk(const Connection* c);
bool tavrel3SafetyCheckSickOrOk(const Connection* c);

// Records code and, with a format, a formatted message in the connection; without one the
// message of the code applies. A null connection records nothing.
void tavrel3Error(Connection* c, int code, const char* format, ...);
// The fixed message of a code, chosen by its low 8 bits.
const char* tavrel3ErrStr(int code);
// Finishes every public call: a pending allocation failure becomes TAVREL_NOMEM, and the code
// is masked with the connection's errorMask (0xff for a null connection).
int tavrel3ApiExit(Connection* c, int code);

// Call interface of the connection.
int tavrel3_initialize();
int tavrel3_shutdown();
int tavrel3_config(int verb, ...);
int tavrel3_db_config(Connection* c, int verb, ...);
int tavrel3_open(const char* filename, Connection** out);
int tavrel3_open_v2(const char* filename, Connection** out, int flags, const char* vfsName);
// The name in native-order UTF-16. *out is set to null first.
int tavrel3_open16(const void* filename, Connection** out);
int tavrel3_close(Connection* c);
int tavrel3_errcode(Connection* c);
int tavrel3_extended_errcode(Connection* c);
const char* tavrel3_errmsg(Connection* c);
// The message as native-order UTF-16, valid until the next error is recorded.
const void* tavrel3_errmsg16(Connection* c);
int tavrel3_extended_result_codes(Connection* c, int on);
int tavrel3_limit(Connection* c, int index, int newValue);
int tavrel3_changes(Connection* c);
int tavrel3_total_changes(Connection* c);
std::int64_t tavrel3_last_insert_rowid(Connection* c);
int tavrel3_get_autocommit(Connection* c);
void tavrel3_interrupt(Connection* c);
int tavrel3_busy_handler(Connection* c, int (*callback)(void*, int), void* arg);
int tavrel3_busy_timeout(Connection* c, int ms);
int tavrel3_enable_load_extension(Connection* c, int on);
// Passes op and arg to the file control of the database named databaseName (null: "main"),
// returning its answer; TAVREL_ERROR when there is no such database, it has no B-tree yet, or
// its file is not open (an in-memory database).
int tavrel3_file_control(Connection* c, const char* databaseName, int op, void* arg);
const char* tavrel3_libversion();
int tavrel3_libversion_number();
int tavrel3_threadsafe();
// Sleeps through the default VFS; returns the milliseconds slept (0 without a VFS).
int tavrel3_sleep(int ms);
tavrel3_mutex* tavrel3_db_mutex(Connection* c);
tavrel3_mutex* tavrel3_mutex_alloc(int kind);
int tavrel3_global_recover();  // does nothing: TAVREL_OK
void tavrel3_thread_cleanup(); // does nothing

// Extensions. An entry point receives the connection, a place for an error message it
// allocates with tavrel3_malloc, and the table of call-interface routines (main/tavrel3ext.h),
// through which alone an extension reaches the library.
struct tavrel3_api_routines;
typedef int (*tavrel3_extension_entry)(Connection* c, char** errMsg,
                                       const tavrel3_api_routines* api);
// Loads file and runs its entry point ("tavrel3_extension_init" when null). *errMsg (when
// given) receives a tavrel3_malloc message on failure, else null.
int tavrel3_load_extension(Connection* c, const char* file, const char* entryPoint,
                           char** errMsg);
// Adds an entry point run by every later open (once, however often it is added).
int tavrel3_auto_extension(tavrel3_extension_entry entry);
void tavrel3_reset_auto_extension();

// Milliseconds the default busy callback sleeps on its call n (from 0) under the timeout; 0: give
// up.
int tavrel3BusyDelay(int n, int timeoutMs);

// Configuration verbs.
constexpr int TAVREL_CONFIG_SINGLETHREAD = 1;
constexpr int TAVREL_CONFIG_MULTITHREAD = 2;
constexpr int TAVREL_CONFIG_SERIALIZED = 3;
constexpr int TAVREL_CONFIG_MALLOC = 4;
constexpr int TAVREL_CONFIG_GETMALLOC = 5;
constexpr int TAVREL_CONFIG_SCRATCH = 6;
constexpr int TAVREL_CONFIG_PAGECACHE = 7;
constexpr int TAVREL_CONFIG_MEMSTATUS = 9;
constexpr int TAVREL_CONFIG_MUTEX = 10;
constexpr int TAVREL_CONFIG_GETMUTEX = 11;
constexpr int TAVREL_CONFIG_LOOKASIDE = 13;
constexpr int TAVREL_CONFIG_PCACHE = 14;
constexpr int TAVREL_CONFIG_GETPCACHE = 15;
constexpr int TAVREL_DBCONFIG_LOOKASIDE = 1001;

// Callback setters; each returns the previous argument (null for a connection not usable).
void* tavrel3_trace(Connection* c, void (*callback)(void* arg, const char* sql), void* arg);
void* tavrel3_profile(Connection* c,
                      void (*callback)(void* arg, const char* sql, std::uint64_t nanoseconds),
                      void* arg);
void* tavrel3_commit_hook(Connection* c, int (*callback)(void* arg), void* arg);
void* tavrel3_rollback_hook(Connection* c, void (*callback)(void* arg), void* arg);
// The update hook's operation codes are TAVREL_INSERT, TAVREL_UPDATE and TAVREL_DELETE.
void* tavrel3_update_hook(Connection* c,
                          void (*callback)(void* arg, int op, const char* db, const char* table,
                                           std::int64_t rowid),
                          void* arg);
// ops <= 0 or no callback removes the handler.
void tavrel3_progress_handler(Connection* c, int ops, int (*callback)(void* arg), void* arg);
// Setting one collation-needed callback clears the other.
int tavrel3_collation_needed(Connection* c, void* arg,
                             void (*callback)(void* arg, Connection* c, int encoding,
                                              const char* name));
int tavrel3_collation_needed16(Connection* c, void* arg,
                               void (*callback)(void* arg, Connection* c, int encoding,
                                                const void* name));

// Asks the busy handler whether to retry a lock that could not be had: 1 retry, 0 give up.
// A handler that once said 0 is not asked again until the count is reset (a statement starts,
// or a handler is set). REQUIRES: the connection's mutex is held.
int tavrel3InvokeBusyHandler(Connection* c);

// Authorizer answers are TAVREL_OK, TAVREL_DENY and TAVREL_IGNORE. Setting one expires every
// prepared statement.
int tavrel3_set_authorizer(Connection* c,
                           int (*callback)(void* arg, int action, const char* a, const char* b,
                                           const char* db, const char* trigger),
                           void* arg);

// Registers name with argCount arguments (UTF-8) as a function that fails unless a virtual
// table overloads it, when no usable function of that name and count exists.
int tavrel3_overload_function(Connection* c, const char* name, int argCount);
