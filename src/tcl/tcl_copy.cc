// `copy` and `incrblob`. copy inserts every line of a file inside one transaction (or, when the
// caller has one open, one savepoint of it) and undoes all of its rows when any line fails.
// An incrblob channel reads and writes its blob in place; it never grows or shrinks the value.
#include "tcl/tcl_copy.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <tcl.h>

#include "main/connection.h"
#include "main/tavrel3.h"
#include "os/mem.h"
#include "tcl/tcl_db.h"
#include "util/printf.h"

// ---- copy ------------------------------------------------------------------------------------

namespace {
const char* const kConflictAlgorithms[] = {"rollback", "abort", "fail", "ignore", "replace"};
constexpr int kLineSlack = 100;  // a line buffer grows when fewer bytes than this are free
}  // namespace

// Reads one line with the C runtime's line reader into a Tcl_AttemptAlloc'ed buffer, without
// its newline (a carriage return before it stays). Null at the end of the file with nothing
// read, or with *failed set when memory ran out or the file could not be read.
static char* readLine(FILE* in, bool* failed) {
  *failed = false;
  int size = kLineSlack;
  int length = 0;
  char* line = Tcl_AttemptAlloc(static_cast<unsigned>(size));
  if (line == nullptr) {
    *failed = true;
    return nullptr;
  }
  for (;;) {
    if (size - length < kLineSlack) {
      size = size * 2 + kLineSlack;
      char* grown = Tcl_AttemptRealloc(line, static_cast<unsigned>(size));
      if (grown == nullptr) {
        Tcl_Free(line);
        *failed = true;
        return nullptr;
      }
      line = grown;
    }
    if (std::fgets(line + length, size - length, in) == nullptr) {
      if (std::ferror(in) || length == 0) {
        Tcl_Free(line);
        *failed = std::ferror(in) != 0;
        return nullptr;
      }
      break;  // the last line has no newline
    }
    length += static_cast<int>(std::strlen(line + length));
    if (length > 0 && line[length - 1] == '\n') {
      line[length - 1] = 0;
      break;
    }
  }
  return line;
}

// Replaces the interpreter result (callbacks run by the engine may have left one) with the
// texts a and b.
static void setResult(Tcl_Interp* interp, const char* a, const char* b) {
  Tcl_ResetResult(interp);
  Tcl_AppendResult(interp, a, b, static_cast<char*>(nullptr));
}

static int copyError(Tcl_Interp* interp, const char* a, const char* b) {
  setResult(interp, a, b);
  return TCL_ERROR;
}

// Runs an SQL text whose outcome the caller does not need beyond success.
static int execute(Connection* c, const char* sql) { return tavrel3_exec(c, sql, nullptr, nullptr, nullptr); }

int tclCopyMethod(TclDb* db, Tcl_Interp* interp, int objc, Tcl_Obj* const* objv) {
  if (objc < 5 || objc > 7) {
    Tcl_WrongNumArgs(interp, 2, objv,
                     "CONFLICT-ALGORITHM TABLE FILENAME ?SEPARATOR? ?NULLINDICATOR?");
    return TCL_ERROR;
  }
  Connection* c = db->connection;
  const char* conflict = Tcl_GetString(objv[2]);
  const char* table = Tcl_GetString(objv[3]);
  const char* file = Tcl_GetString(objv[4]);
  const char* separator = objc >= 6 ? Tcl_GetString(objv[5]) : "\t";
  const char* nullText = objc >= 7 ? Tcl_GetString(objv[6]) : "";
  const std::size_t separatorLength = std::strlen(separator);
  const std::size_t nullLength = std::strlen(nullText);
  if (separatorLength == 0) {
    return copyError(interp, "Error: non-null separator required for copy", nullptr);
  }
  bool known = false;
  for (const char* name : kConflictAlgorithms) known = known || std::strcmp(conflict, name) == 0;
  if (!known) {
    Tcl_AppendResult(interp, "Error: \"", conflict,
                     "\", conflict-algorithm must be one of: rollback, abort, fail, ignore, or "
                     "replace",
                     static_cast<char*>(nullptr));
    return TCL_ERROR;
  }

  // The table's column count, from a query over all of its columns.
  char* sql = tavrel3_mprintf("SELECT * FROM '%q'", table);
  if (sql == nullptr) return copyError(interp, "Error: no such table: ", table);
  tavrel3_stmt* stmt = nullptr;
  int rc = tavrel3_prepare(c, sql, -1, &stmt, nullptr);
  tavrel3_free(sql);
  if (rc != TAVREL_OK) {
    (void)tavrel3_finalize(stmt);
    return copyError(interp, "Error: ", tavrel3_errmsg(c));
  }
  const int columns = tavrel3_column_count(stmt);
  (void)tavrel3_finalize(stmt);
  if (columns == 0) return copyError(interp, "Error: no such table: ", table);

  // INSERT OR <conflict> INTO '<table>' VALUES(?,?,...)
  char* insert = tavrel3_mprintf("INSERT OR %q INTO '%q' VALUES(?", conflict, table);
  for (int i = 1; insert != nullptr && i < columns; ++i) {
    char* longer = tavrel3_mprintf("%s,?", insert);
    tavrel3_free(insert);
    insert = longer;
  }
  char* closed = insert != nullptr ? tavrel3_mprintf("%s)", insert) : nullptr;
  tavrel3_free(insert);
  if (closed == nullptr) return copyError(interp, "Error: can't malloc()", nullptr);
  rc = tavrel3_prepare(c, closed, -1, &stmt, nullptr);
  tavrel3_free(closed);
  if (rc != TAVREL_OK) {
    (void)tavrel3_finalize(stmt);
    return copyError(interp, "Error: ", tavrel3_errmsg(c));
  }

  FILE* in = std::fopen(file, "rb");  // bytes as they are: no newline conversion
  if (in == nullptr) {
    (void)tavrel3_finalize(stmt);
    return copyError(interp, "Error: cannot open file: ", file);
  }
  auto** fields = reinterpret_cast<char**>(
      Tcl_AttemptAlloc(static_cast<unsigned>(sizeof(char*)) * static_cast<unsigned>(columns)));
  if (fields == nullptr) {
    std::fclose(in);
    (void)tavrel3_finalize(stmt);
    return copyError(interp, "Error: can't malloc()", nullptr);
  }

  // Inside a transaction of the caller, a savepoint keeps the rows undoable on their own and
  // leaves that transaction open; otherwise the copy is one transaction of its own.
  const bool nested = tavrel3_get_autocommit(c) == 0;
  (void)execute(c, nested ? "SAVEPOINT tavrel_copy" : "BEGIN");
  bool failed = false;
  int lineNumber = 0;
  for (;;) {
    bool unreadable = false;
    char* line = readLine(in, &unreadable);
    if (line == nullptr) {
      if (unreadable) {
        ++lineNumber;
        setResult(interp, "Error: cannot read file: ", file);
        failed = true;
      }
      break;
    }
    ++lineNumber;
    // Split at every occurrence of the separator text; fields beyond the count are only counted.
    int found = 1;
    fields[0] = line;
    for (char* z = line; *z != 0; ++z) {
      if (*z == separator[0] && std::strncmp(z, separator, separatorLength) == 0) {
        *z = 0;
        if (found < columns) fields[found] = z + separatorLength;
        ++found;
        z += separatorLength - 1;
      }
    }
    if (found != columns) {
      char* message = Tcl_Alloc(static_cast<unsigned>(std::strlen(file)) + 200);
      std::snprintf(message, std::strlen(file) + 200,
                    "Error: %s line %d: expected %d columns of data but found %d", file,
                    lineNumber, columns, found);
      setResult(interp, message, nullptr);
      Tcl_Free(message);
      Tcl_Free(line);
      failed = true;
      break;
    }
    for (int i = 0; i < columns; ++i) {
      const char* value = fields[i];
      if (value[0] == 0 || (nullLength > 0 && std::strcmp(value, nullText) == 0)) {
        (void)tavrel3_bind_null(stmt, i + 1);
      } else {
        (void)tavrel3_bind_text(stmt, i + 1, value, -1, TAVREL_STATIC);
      }
    }
    (void)tavrel3_step(stmt);
    rc = tavrel3_reset(stmt);
    Tcl_Free(line);  // the statement was reset: no binding points into the line any more
    if (rc != TAVREL_OK) {
      setResult(interp, "Error: ", tavrel3_errmsg(c));
      failed = true;
      break;
    }
  }
  Tcl_Free(reinterpret_cast<char*>(fields));
  std::fclose(in);
  (void)tavrel3_finalize(stmt);

  if (!failed) {
    rc = execute(c, nested ? "RELEASE tavrel_copy" : "COMMIT");
    if (rc == TAVREL_OK) {
      Tcl_SetObjResult(interp, Tcl_NewIntObj(lineNumber));
      return TCL_OK;
    }
    // A commit that did not happen is no success; nothing of the copy is kept.
    setResult(interp, "Error: ", tavrel3_errmsg(c));
  }
  // Only the copy's own rows are undone. A ROLLBACK conflict may already have ended the
  // transaction; what remains to undo then fails harmlessly. The message is kept aside: a
  // rollback hook's script sets the interpreter result.
  Tcl_Obj* message = Tcl_GetObjResult(interp);
  Tcl_IncrRefCount(message);
  if (nested) {
    (void)execute(c, "ROLLBACK TO tavrel_copy");
    (void)execute(c, "RELEASE tavrel_copy");
  } else {
    (void)execute(c, "ROLLBACK");
  }
  Tcl_SetObjResult(interp, message);
  Tcl_DecrRefCount(message);
  if (failed) {
    char number[24];
    std::snprintf(number, sizeof number, "%d", lineNumber);
    Tcl_AppendResult(interp, ", failed while processing line: ", number,
                     static_cast<char*>(nullptr));
  }
  return TCL_ERROR;
}

// ---- incrblob channels -----------------------------------------------------------------------

static void unlinkChannel(IncrblobChannel* p) {
  if (p->owner != nullptr) {
    if (p->prev != nullptr) {
      p->prev->next = p->next;
    } else {
      p->owner->incrblobChannels = p->next;
    }
    if (p->next != nullptr) p->next->prev = p->prev;
  }
  p->next = p->prev = nullptr;
  p->owner = nullptr;
}

static int incrblobClose(ClientData instance, Tcl_Interp* interp) {
  auto* p = static_cast<IncrblobChannel*>(instance);
  Connection* c = p->owner != nullptr ? p->owner->connection : nullptr;
  int rc = tavrel3_blob_close(p->blob);
  unlinkChannel(p);
  if (rc != TAVREL_OK && interp != nullptr && c != nullptr) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj(tavrel3_errmsg(c), -1));
  }
  Tcl_Free(reinterpret_cast<char*>(p));
  return rc != TAVREL_OK ? TCL_ERROR : 0;
}

// Up to n bytes from the seek position; 0 at the end of the value.
static int incrblobInput(ClientData instance, char* buffer, int n, int* errorCode) {
  auto* p = static_cast<IncrblobChannel*>(instance);
  if (p->blob == nullptr) {
    *errorCode = EINVAL;
    return -1;
  }
  const int size = tavrel3_blob_bytes(p->blob);
  if (p->seekPosition >= size) return 0;
  if (n > size - p->seekPosition) n = size - p->seekPosition;
  if (n <= 0) return 0;
  int rc = tavrel3_blob_read(p->blob, buffer, n, p->seekPosition);
  if (rc != TAVREL_OK) {
    *errorCode = rc;
    return -1;
  }
  p->seekPosition += n;
  return n;
}

// All n bytes at the seek position, or none: a blob never grows through its channel.
static int incrblobOutput(ClientData instance, const char* buffer, int n, int* errorCode) {
  auto* p = static_cast<IncrblobChannel*>(instance);
  if (p->blob == nullptr) {
    *errorCode = EINVAL;
    return -1;
  }
  const int size = tavrel3_blob_bytes(p->blob);
  if (static_cast<long long>(p->seekPosition) + n > size) {
    *errorCode = EINVAL;
    return -1;
  }
  if (n <= 0) return 0;
  if (tavrel3_blob_write(p->blob, buffer, n, p->seekPosition) != TAVREL_OK) {
    *errorCode = EIO;
    return -1;
  }
  p->seekPosition += n;
  return n;
}

// Positions past the end are allowed (reads there find nothing, writes fail); positions before
// the start or beyond the 32-bit range fail with EINVAL.
static int incrblobSeek(ClientData instance, long offset, int mode, int* errorCode) {
  auto* p = static_cast<IncrblobChannel*>(instance);
  if (p->blob == nullptr) {
    *errorCode = EINVAL;
    return -1;
  }
  long long base = 0;
  if (mode == SEEK_CUR) base = p->seekPosition;
  if (mode == SEEK_END) base = tavrel3_blob_bytes(p->blob);
  const long long position = base + static_cast<long long>(offset);
  if (position < 0 || position > 0x7fffffff) {
    *errorCode = EINVAL;
    return -1;
  }
  p->seekPosition = static_cast<int>(position);
  return p->seekPosition;
}

static void incrblobWatch(ClientData, int) {}  // always ready: nothing to watch

static int incrblobHandle(ClientData, int, ClientData*) { return TCL_ERROR; }  // no OS handle

namespace {
const Tcl_ChannelType incrblobChannelType = {
    const_cast<char*>("incrblob"),
    TCL_CHANNEL_VERSION_2,
    incrblobClose,
    incrblobInput,
    incrblobOutput,
    incrblobSeek,
    nullptr,  // setOptionProc
    nullptr,  // getOptionProc
    incrblobWatch,
    incrblobHandle,
    nullptr,  // close2Proc
    nullptr,  // blockModeProc
    nullptr,  // flushProc
    nullptr,  // handlerProc
    nullptr,  // wideSeekProc
    nullptr,  // threadActionProc
    nullptr,  // truncateProc
};
// Channel names are unique in the process: several interpreters (and threads) may use them.
std::atomic<int> channelCounter{0};
}  // namespace

int tclIncrblobMethod(TclDb* db, Tcl_Interp* interp, int objc, Tcl_Obj* const* objv) {
  const int args = objc - 2;
  const bool readOnly = args > 1 && std::strcmp(Tcl_GetString(objv[2]), "-readonly") == 0;
  const int rest = args - (readOnly ? 1 : 0);
  if (rest != 3 && rest != 4) {
    Tcl_WrongNumArgs(interp, 2, objv, "?-readonly? ?DB? TABLE COLUMN ROWID");
    return TCL_ERROR;
  }
  const char* database = rest == 4 ? Tcl_GetString(objv[objc - 4]) : "main";
  const char* table = Tcl_GetString(objv[objc - 3]);
  const char* column = Tcl_GetString(objv[objc - 2]);
  Tcl_WideInt rowid;
  if (Tcl_GetWideIntFromObj(interp, objv[objc - 1], &rowid) != TCL_OK) return TCL_ERROR;

  Connection* c = db->connection;
  tavrel3_blob* blob = nullptr;
  if (tavrel3_blob_open(c, database, table, column, rowid, readOnly ? 0 : 1, &blob) !=
      TAVREL_OK) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj(tavrel3_errmsg(c), -1));
    return TCL_ERROR;
  }
  auto* p = reinterpret_cast<IncrblobChannel*>(Tcl_Alloc(sizeof(IncrblobChannel)));
  std::memset(p, 0, sizeof(*p));
  p->blob = blob;
  p->owner = db;
  char name[32];
  std::snprintf(name, sizeof name, "incrblob_%d", ++channelCounter);
  p->channel = Tcl_CreateChannel(&incrblobChannelType, name, p,
                                 TCL_READABLE | (readOnly ? 0 : TCL_WRITABLE));
  p->interp = interp;
  Tcl_RegisterChannel(interp, p->channel);
  p->next = db->incrblobChannels;
  if (p->next != nullptr) p->next->prev = p;
  db->incrblobChannels = p;
  Tcl_SetObjResult(interp, Tcl_NewStringObj(Tcl_GetChannelName(p->channel), -1));
  return TCL_OK;
}

void tclCloseIncrblobChannels(TclDb* db) {
  // Unregistering the last reference runs the close procedure, which unlinks the record.
  IncrblobChannel* p = db->incrblobChannels;
  while (p != nullptr) {
    IncrblobChannel* next = p->next;
    Tcl_UnregisterChannel(p->interp, p->channel);
    p = next;
  }
  // Channels still referenced elsewhere (shared with or moved to another interpreter) stay
  // open, but their statements must end before the connection closes.
  while ((p = db->incrblobChannels) != nullptr) {
    (void)tavrel3_blob_close(p->blob);
    p->blob = nullptr;
    unlinkChannel(p);
  }
}
