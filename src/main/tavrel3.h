// The library's call interface: result codes, flags and the public entry points shared by every
// layer. Internal to the shared library (nothing here is exported), but complete.
#pragma once

#include <cstdint>

typedef std::int64_t tavrel3_int64;
typedef std::uint64_t tavrel3_uint64;

// Primary result codes: the low 8 bits of every code.
constexpr int TAVREL_OK = 0;
constexpr int TAVREL_ERROR = 1;
constexpr int TAVREL_INTERNAL = 2;
constexpr int TAVREL_PERM = 3;
constexpr int TAVREL_ABORT = 4;
constexpr int TAVREL_BUSY = 5;
constexpr int TAVREL_LOCKED = 6;
constexpr int TAVREL_NOMEM = 7;
constexpr int TAVREL_READONLY = 8;
constexpr int TAVREL_INTERRUPT = 9;
constexpr int TAVREL_IOERR = 10;
constexpr int TAVREL_CORRUPT = 11;
constexpr int TAVREL_NOTFOUND = 12;
constexpr int TAVREL_FULL = 13;
constexpr int TAVREL_CANTOPEN = 14;
constexpr int TAVREL_PROTOCOL = 15;
constexpr int TAVREL_EMPTY = 16;
constexpr int TAVREL_SCHEMA = 17;
constexpr int TAVREL_TOOBIG = 18;
constexpr int TAVREL_CONSTRAINT = 19;
constexpr int TAVREL_MISMATCH = 20;
constexpr int TAVREL_MISUSE = 21;
constexpr int TAVREL_NOLFS = 22;
constexpr int TAVREL_AUTH = 23;
constexpr int TAVREL_FORMAT = 24;
constexpr int TAVREL_RANGE = 25;
constexpr int TAVREL_NOTADB = 26;
constexpr int TAVREL_ROW = 100;
constexpr int TAVREL_DONE = 101;

// Authorizer answers share the first values.
constexpr int TAVREL_DENY = 1;
constexpr int TAVREL_IGNORE = 2;

// Extended codes: primary + 256 * detail.
constexpr int TAVREL_IOERR_READ = TAVREL_IOERR | (1 << 8);
constexpr int TAVREL_IOERR_SHORT_READ = TAVREL_IOERR | (2 << 8);
constexpr int TAVREL_IOERR_WRITE = TAVREL_IOERR | (3 << 8);
constexpr int TAVREL_IOERR_FSYNC = TAVREL_IOERR | (4 << 8);
constexpr int TAVREL_IOERR_TRUNCATE = TAVREL_IOERR | (6 << 8);
constexpr int TAVREL_IOERR_FSTAT = TAVREL_IOERR | (7 << 8);
constexpr int TAVREL_IOERR_UNLOCK = TAVREL_IOERR | (8 << 8);
constexpr int TAVREL_IOERR_RDLOCK = TAVREL_IOERR | (9 << 8);
constexpr int TAVREL_IOERR_DELETE = TAVREL_IOERR | (10 << 8);
constexpr int TAVREL_IOERR_BLOCKED = TAVREL_IOERR | (11 << 8);
constexpr int TAVREL_IOERR_NOMEM = TAVREL_IOERR | (12 << 8);
constexpr int TAVREL_IOERR_CLOSE = TAVREL_IOERR | (16 << 8);
constexpr int TAVREL_LOCKED_SHAREDCACHE = TAVREL_LOCKED | (1 << 8);
static_assert(TAVREL_IOERR_READ == 266 && TAVREL_IOERR_SHORT_READ == 522 &&
              TAVREL_IOERR_TRUNCATE == 1546 && TAVREL_IOERR_NOMEM == 3082 &&
              TAVREL_IOERR_CLOSE == 4106 && TAVREL_LOCKED_SHAREDCACHE == 262);

// Text encodings.
constexpr int TAVREL_UTF8 = 1;
constexpr int TAVREL_UTF16LE = 2;
constexpr int TAVREL_UTF16BE = 3;
constexpr int TAVREL_UTF16 = 4;  // native order: little-endian on this platform
constexpr int TAVREL_ANY = 5;
constexpr int TAVREL_UTF16_ALIGNED = 8;

// Value type codes.
constexpr int TAVREL_INTEGER = 1;
constexpr int TAVREL_FLOAT = 2;
constexpr int TAVREL_TEXT = 3;
constexpr int TAVREL_BLOB = 4;
constexpr int TAVREL_NULL = 5;

// Destructor markers for bound and returned bytes.
typedef void (*tavrel3_destructor_type)(void*);
#define TAVREL_STATIC ((tavrel3_destructor_type)0)
#define TAVREL_TRANSIENT ((tavrel3_destructor_type)-1)

// Open flags, shared by the connection and the VFS.
constexpr int TAVREL_OPEN_READONLY = 0x1;
constexpr int TAVREL_OPEN_READWRITE = 0x2;
constexpr int TAVREL_OPEN_CREATE = 0x4;
constexpr int TAVREL_OPEN_DELETEONCLOSE = 0x8;
constexpr int TAVREL_OPEN_EXCLUSIVE = 0x10;
constexpr int TAVREL_OPEN_MAIN_DB = 0x100;
constexpr int TAVREL_OPEN_TEMP_DB = 0x200;
constexpr int TAVREL_OPEN_TRANSIENT_DB = 0x400;
constexpr int TAVREL_OPEN_MAIN_JOURNAL = 0x800;
constexpr int TAVREL_OPEN_TEMP_JOURNAL = 0x1000;
constexpr int TAVREL_OPEN_SUBJOURNAL = 0x2000;
constexpr int TAVREL_OPEN_MASTER_JOURNAL = 0x4000;
constexpr int TAVREL_OPEN_NOMUTEX = 0x8000;
constexpr int TAVREL_OPEN_FULLMUTEX = 0x10000;

// Authorizer action codes (also the update hook's operation codes INSERT, UPDATE, DELETE).
constexpr int TAVREL_COPY = 0;
constexpr int TAVREL_CREATE_INDEX = 1;
constexpr int TAVREL_CREATE_TABLE = 2;
constexpr int TAVREL_CREATE_TEMP_INDEX = 3;
constexpr int TAVREL_CREATE_TEMP_TABLE = 4;
constexpr int TAVREL_CREATE_TEMP_TRIGGER = 5;
constexpr int TAVREL_CREATE_TEMP_VIEW = 6;
constexpr int TAVREL_CREATE_TRIGGER = 7;
constexpr int TAVREL_CREATE_VIEW = 8;
constexpr int TAVREL_DELETE = 9;
constexpr int TAVREL_DROP_INDEX = 10;
constexpr int TAVREL_DROP_TABLE = 11;
constexpr int TAVREL_DROP_TEMP_INDEX = 12;
constexpr int TAVREL_DROP_TEMP_TABLE = 13;
constexpr int TAVREL_DROP_TEMP_TRIGGER = 14;
constexpr int TAVREL_DROP_TEMP_VIEW = 15;
constexpr int TAVREL_DROP_TRIGGER = 16;
constexpr int TAVREL_DROP_VIEW = 17;
constexpr int TAVREL_INSERT = 18;
constexpr int TAVREL_PRAGMA = 19;
constexpr int TAVREL_READ = 20;
constexpr int TAVREL_SELECT = 21;
constexpr int TAVREL_TRANSACTION = 22;
constexpr int TAVREL_UPDATE = 23;
constexpr int TAVREL_ATTACH = 24;
constexpr int TAVREL_DETACH = 25;
constexpr int TAVREL_ALTER_TABLE = 26;
constexpr int TAVREL_REINDEX = 27;
constexpr int TAVREL_ANALYZE = 28;
constexpr int TAVREL_CREATE_VTABLE = 29;
constexpr int TAVREL_DROP_VTABLE = 30;
constexpr int TAVREL_FUNCTION = 31;
constexpr int TAVREL_SAVEPOINT = 32;

// The rest of the call interface (connection, statements, values, configuration) is declared
// by the layer that defines it and gathered here as it is built.

// ---- statement interface (prepare, step, bind, column, values, function context) ----
#include "main/statement.h"  // after the codes and types above, which it uses

// ---- incremental blob access (main/blob.cc) ----
#include "main/blob.h"

// ---- online backup (main/backup.cc) ----
// A backup copies the database sourceName of source into the database destinationName of
// destination, a few pages per step, while the source stays usable. Both connections must be
// distinct. init answers null with the error recorded in destination (allocation failure,
// "source and destination must be distinct", "unknown database %s", a temp database that could
// not be opened). step copies up to pages pages (negative: all) and answers TAVREL_OK while
// pages remain, TAVREL_DONE once the copy is committed, TAVREL_BUSY or TAVREL_LOCKED when a
// lock cannot be had now (try again later), or an error that every later step repeats. finish
// rolls back an unfinished copy, records the final code (TAVREL_DONE as TAVREL_OK) as the
// destination's error, frees the backup and answers that code. remaining and pagecount are the
// figures of the last step. A step waits (TAVREL_BUSY) while the source has a write transaction
// or the destination connection a transaction of its own; between the first step and the end
// the destination connection must leave the destination database alone.
struct Connection;
struct Backup;
typedef Backup tavrel3_backup;
tavrel3_backup* tavrel3_backup_init(Connection* destination, const char* destinationName,
                                    Connection* source, const char* sourceName);
int tavrel3_backup_step(tavrel3_backup* backup, int pages);
int tavrel3_backup_finish(tavrel3_backup* backup);
int tavrel3_backup_remaining(tavrel3_backup* backup);
int tavrel3_backup_pagecount(tavrel3_backup* backup);

// ---- virtual tables: the module interface (vtab/vtab.cc) ----
// A module is a table of operations in this slot order; slots from xUpdate on may be null. The
// engine reads the first three fields of every table object and the first of every cursor;
// the module allocates both (usually larger, with its own state after them).
struct Connection;
struct Mem;
struct FuncContext;
typedef Mem tavrel3_value;
typedef FuncContext tavrel3_context;
struct tavrel3_vtab;
struct tavrel3_vtab_cursor;
struct tavrel3_index_info;
struct tavrel3_module {
  int iVersion;  // 0
  int (*xCreate)(Connection* c, void* aux, int argc, const char* const* argv,
                 tavrel3_vtab** out, char** errMsg);
  int (*xConnect)(Connection* c, void* aux, int argc, const char* const* argv,
                  tavrel3_vtab** out, char** errMsg);
  int (*xBestIndex)(tavrel3_vtab* vtab, tavrel3_index_info* info);
  int (*xDisconnect)(tavrel3_vtab* vtab);
  int (*xDestroy)(tavrel3_vtab* vtab);
  int (*xOpen)(tavrel3_vtab* vtab, tavrel3_vtab_cursor** out);
  int (*xClose)(tavrel3_vtab_cursor* cursor);
  int (*xFilter)(tavrel3_vtab_cursor* cursor, int idxNum, const char* idxStr, int argc,
                 tavrel3_value** argv);
  int (*xNext)(tavrel3_vtab_cursor* cursor);
  int (*xEof)(tavrel3_vtab_cursor* cursor);
  int (*xColumn)(tavrel3_vtab_cursor* cursor, tavrel3_context* ctx, int column);
  int (*xRowid)(tavrel3_vtab_cursor* cursor, tavrel3_int64* rowid);
  int (*xUpdate)(tavrel3_vtab* vtab, int argc, tavrel3_value** argv, tavrel3_int64* rowid);
  int (*xBegin)(tavrel3_vtab* vtab);
  int (*xSync)(tavrel3_vtab* vtab);
  int (*xCommit)(tavrel3_vtab* vtab);
  int (*xRollback)(tavrel3_vtab* vtab);
  int (*xFindFunction)(tavrel3_vtab* vtab, int argCount, const char* name,
                       void (**func)(tavrel3_context*, int, tavrel3_value**), void** userData);
  int (*xRename)(tavrel3_vtab* vtab, const char* newName);
};

struct tavrel3_vtab {
  const tavrel3_module* pModule;  // set by the engine after construction
  int nRef;                       // kept by the engine
  char* zErrMsg;                  // tavrel3_malloc'd by the module; the engine takes it
};

struct tavrel3_vtab_cursor {
  tavrel3_vtab* pVtab;  // set by the engine after xOpen
};

// Constraint operators offered to xBestIndex (the planner's operator bits).
constexpr int TAVREL_INDEX_CONSTRAINT_EQ = 2;
constexpr int TAVREL_INDEX_CONSTRAINT_GT = 4;
constexpr int TAVREL_INDEX_CONSTRAINT_LE = 8;
constexpr int TAVREL_INDEX_CONSTRAINT_LT = 16;
constexpr int TAVREL_INDEX_CONSTRAINT_GE = 32;
constexpr int TAVREL_INDEX_CONSTRAINT_MATCH = 64;

struct tavrel3_index_constraint {
  int iColumn;           // -1: the rowid
  unsigned char op;      // TAVREL_INDEX_CONSTRAINT_*
  unsigned char usable;  // the value is known when the scan starts
  int iTermOffset;       // the planner's term number
};
struct tavrel3_index_orderby {
  int iColumn;
  unsigned char desc;
};
struct tavrel3_index_constraint_usage {
  int argvIndex;       // 1-based position among xFilter's arguments; 0: not passed
  unsigned char omit;  // the engine need not test the constraint again
};
// The plan request: inputs first, then what xBestIndex fills in.
struct tavrel3_index_info {
  int nConstraint;
  tavrel3_index_constraint* aConstraint;
  int nOrderBy;  // 0 when the ORDER BY cannot be handed to the module
  tavrel3_index_orderby* aOrderBy;
  tavrel3_index_constraint_usage* aConstraintUsage;
  int idxNum;            // passed to xFilter
  char* idxStr;          // passed to xFilter
  int needToFreeIdxStr;  // idxStr came from tavrel3_malloc and is the engine's to free
  int orderByConsumed;   // the rows come out in the requested order
  double estimatedCost;  // 5e98 on entry
};

// Registers module under name (copied), replacing and destroying an earlier one.
int tavrel3_create_module(Connection* c, const char* name, const tavrel3_module* module,
                          void* aux);
int tavrel3_create_module_v2(Connection* c, const char* name, const tavrel3_module* module,
                             void* aux, void (*destroy)(void*));
// Called by xCreate or xConnect: declares the table's columns with a CREATE TABLE text.
int tavrel3_declare_vtab(Connection* c, const char* createTable);
