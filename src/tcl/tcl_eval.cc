// The eval family: runs SQL text statement by statement through the statement cache, binds
// parameters from Tcl variables by the value's internal type, and hands rows back as Tcl values.
// Invariant: a statement in the cache is always reset; a statement taken out of the cache for a
// run belongs to that run alone until it is reset and put back or finalised.
#include "tcl/tcl_eval.h"

#include <tcl.h>

#include <cstring>

#include "main/connection.h"
#include "main/statement.h"
#include "main/tavrel3.h"
#include "tcl/tcl_db.h"

namespace {
enum class RunMode { Eval, Onecolumn, Exists };

constexpr int kPinnedInline = 10;  // pinned objects remembered without an allocation
constexpr int kCacheLimitMax = 100;

// Tcl objects whose bytes a running statement borrows: each holds one reference until the
// statement has been reset.
struct PinnedObjects {
  Tcl_Obj* inlineSlots[kPinnedInline];
  Tcl_Obj** slots;
  int count;
  int capacity;
};
}  // namespace

// ---- The cache list ----------------------------------------------------------------------

static void unlinkEntry(TclDb* db, CachedStatement* e) {
  if (e->previous != nullptr) {
    e->previous->next = e->next;
  } else {
    db->cacheFirst = e->next;
  }
  if (e->next != nullptr) {
    e->next->previous = e->previous;
  } else {
    db->cacheLast = e->previous;
  }
  e->next = e->previous = nullptr;
  db->cacheCount--;
}

static void linkFirst(TclDb* db, CachedStatement* e) {
  e->previous = nullptr;
  e->next = db->cacheFirst;
  if (db->cacheFirst != nullptr) db->cacheFirst->previous = e;
  db->cacheFirst = e;
  if (db->cacheLast == nullptr) db->cacheLast = e;
  db->cacheCount++;
}

static void freeEntry(CachedStatement* e) {
  if (e->statement != nullptr) (void)tavrel3_finalize(e->statement);  // was reset: no error
  Tcl_Free(reinterpret_cast<char*>(e));
}

void tclFlushStatementCache(TclDb* db) {
  CachedStatement* e = db->cacheFirst;
  while (e != nullptr) {
    CachedStatement* next = e->next;
    freeEntry(e);
    e = next;
  }
  db->cacheFirst = db->cacheLast = nullptr;
  db->cacheCount = 0;
}

// Finds the entry whose text is a prefix of sql[0..remaining) ending a statement there, takes
// it out of the list and returns it; null on a miss.
static CachedStatement* takeCached(TclDb* db, const char* sql, int remaining) {
  for (CachedStatement* e = db->cacheFirst; e != nullptr; e = e->next) {
    int n = e->sqlLength;
    if (n > remaining || n <= 0) continue;
    if (std::memcmp(e->sql, sql, static_cast<std::size_t>(n)) != 0) continue;
    // Without this the entry for "SELECT 1" would run for the text "SELECT 12".
    if (n != remaining && sql[n - 1] != ';') continue;
    unlinkEntry(db, e);
    return e;
  }
  return nullptr;
}

// Puts a reset statement at the front of the cache, reusing its entry when it came from one,
// then trims the list to the limit. With the cache off the statement is finalised.
static void returnToCache(TclDb* db, CachedStatement* entry, Vdbe* statement, int sqlLength) {
  const char* stored = tavrel3_sql(statement);
  // The entry compares its length in bytes of the stored text; a stored text shorter than the
  // statement's span could never match safely, so such a statement is not cached.
  if (db->cacheLimit <= 0 || stored == nullptr ||
      std::strlen(stored) < static_cast<std::size_t>(sqlLength)) {
    if (entry != nullptr) Tcl_Free(reinterpret_cast<char*>(entry));
    (void)tavrel3_finalize(statement);
    return;
  }
  if (entry == nullptr) {
    entry = reinterpret_cast<CachedStatement*>(Tcl_Alloc(sizeof(CachedStatement)));
    std::memset(entry, 0, sizeof(*entry));
  }
  entry->statement = statement;
  entry->sqlLength = sqlLength;
  entry->sql = stored;
  linkFirst(db, entry);
  while (db->cacheCount > db->cacheLimit && db->cacheLast != nullptr) {
    CachedStatement* last = db->cacheLast;
    unlinkEntry(db, last);
    freeEntry(last);
  }
}

// ---- Binding -----------------------------------------------------------------------------

static void pin(PinnedObjects* pinned, Tcl_Obj* obj) {
  // Each parameter pins at most one object, and the capacity covers every parameter.
  if (pinned->count == pinned->capacity) return;
  Tcl_IncrRefCount(obj);
  pinned->slots[pinned->count++] = obj;
}

static void releasePinned(PinnedObjects* pinned) {
  for (int i = 0; i < pinned->count; i++) Tcl_DecrRefCount(pinned->slots[i]);
  pinned->count = 0;
  if (pinned->slots != pinned->inlineSlots) Tcl_Free(reinterpret_cast<char*>(pinned->slots));
  pinned->slots = pinned->inlineSlots;
  pinned->capacity = kPinnedInline;
}

// Binds every parameter named $NAME, :NAME or @NAME from the Tcl variable NAME.
static void bindParameters(Tcl_Interp* interp, Vdbe* statement, PinnedObjects* pinned) {
  int count = tavrel3_bind_parameter_count(statement);
  pinned->slots = pinned->inlineSlots;
  pinned->capacity = kPinnedInline;
  pinned->count = 0;
  if (count > kPinnedInline) {
    pinned->slots =
        reinterpret_cast<Tcl_Obj**>(Tcl_Alloc(static_cast<unsigned>(count) * sizeof(Tcl_Obj*)));
    pinned->capacity = count;
  }
  for (int i = 1; i <= count; i++) {
    const char* name = tavrel3_bind_parameter_name(statement, i);
    if (name == nullptr || (name[0] != '$' && name[0] != ':' && name[0] != '@')) continue;
    Tcl_Obj* value = Tcl_GetVar2Ex(interp, name + 1, nullptr, 0);
    if (value == nullptr) {
      (void)tavrel3_bind_null(statement, i);
      continue;
    }
    const char* type = value->typePtr != nullptr ? value->typePtr->name : "";
    if (name[0] == '@' || (std::strcmp(type, "bytearray") == 0 && value->bytes == nullptr)) {
      int length;
      unsigned char* data = Tcl_GetByteArrayFromObj(value, &length);
      (void)tavrel3_bind_blob(statement, i, data, length, TAVREL_STATIC);
      pin(pinned, value);
    } else if (std::strcmp(type, "boolean") == 0) {
      int b = 0;
      (void)Tcl_GetBooleanFromObj(interp, value, &b);
      (void)tavrel3_bind_int(statement, i, b);
    } else if (std::strcmp(type, "double") == 0) {
      double d = 0;
      (void)Tcl_GetDoubleFromObj(interp, value, &d);
      (void)tavrel3_bind_double(statement, i, d);
    } else if (std::strcmp(type, "wideInt") == 0 || std::strcmp(type, "int") == 0) {
      Tcl_WideInt w = 0;
      if (Tcl_GetWideIntFromObj(interp, value, &w) == TCL_OK) {
        (void)tavrel3_bind_int64(statement, i, w);
      } else {
        // An "int" too big for 64 bits (a bignum in the making): keep its text.
        Tcl_ResetResult(interp);
        int length;
        const char* text = Tcl_GetStringFromObj(value, &length);
        (void)tavrel3_bind_text(statement, i, text, length, TAVREL_STATIC);
        pin(pinned, value);
      }
    } else {
      int length;
      const char* text = Tcl_GetStringFromObj(value, &length);
      (void)tavrel3_bind_text(statement, i, text, length, TAVREL_STATIC);
      pin(pinned, value);
    }
  }
}

// ---- Values ------------------------------------------------------------------------------

static Tcl_Obj* columnObj(TclDb* db, Vdbe* statement, int i) {
  switch (tavrel3_column_type(statement, i)) {
    case TAVREL_INTEGER: {
      tavrel3_int64 v = tavrel3_column_int64(statement, i);
      if (v >= -2147483647 && v <= 2147483647) return Tcl_NewIntObj(static_cast<int>(v));
      return Tcl_NewWideIntObj(v);
    }
    case TAVREL_FLOAT:
      return Tcl_NewDoubleObj(tavrel3_column_double(statement, i));
    case TAVREL_BLOB: {
      const void* data = tavrel3_column_blob(statement, i);
      int length = tavrel3_column_bytes(statement, i);
      if (data == nullptr) length = 0;
      return Tcl_NewByteArrayObj(static_cast<const unsigned char*>(data), length);
    }
    case TAVREL_NULL:
      return Tcl_NewStringObj(db->nullText != nullptr ? db->nullText : "", -1);
    default: {
      const unsigned char* text = tavrel3_column_text(statement, i);
      int length = tavrel3_column_bytes(statement, i);
      if (text == nullptr) return Tcl_NewObj();
      return Tcl_NewStringObj(reinterpret_cast<const char*>(text), length);
    }
  }
}

// Column names of a statement as Tcl strings, each with one reference; *count set.
static Tcl_Obj** columnNames(Vdbe* statement, int* count) {
  int n = tavrel3_column_count(statement);
  *count = n;
  auto** names = reinterpret_cast<Tcl_Obj**>(
      Tcl_Alloc(static_cast<unsigned>(n > 0 ? n : 1) * sizeof(Tcl_Obj*)));
  for (int i = 0; i < n; i++) {
    const char* name = tavrel3_column_name(statement, i);
    names[i] = Tcl_NewStringObj(name != nullptr ? name : "", -1);
    Tcl_IncrRefCount(names[i]);
  }
  return names;
}

static void freeColumnNames(Tcl_Obj** names, int count) {
  if (names == nullptr) return;
  for (int i = 0; i < count; i++) Tcl_DecrRefCount(names[i]);
  Tcl_Free(reinterpret_cast<char*>(names));
}

static int setStar(Tcl_Interp* interp, Tcl_Obj* array, Tcl_Obj** names, int count) {
  Tcl_Obj* list = Tcl_NewListObj(count, names);
  Tcl_IncrRefCount(list);
  Tcl_Obj* ok = Tcl_ObjSetVar2(interp, array, Tcl_NewStringObj("*", -1), list, TCL_LEAVE_ERR_MSG);
  Tcl_DecrRefCount(list);
  return ok != nullptr ? TCL_OK : TCL_ERROR;
}

// ---- Running SQL text --------------------------------------------------------------------

static void errorFromConnection(TclDb* db, Tcl_Interp* interp) {
  Tcl_SetObjResult(interp, Tcl_NewStringObj(tavrel3_errmsg(db->connection), -1));
}

// Runs every statement of sqlObj. array may be null (no array), script null (no script).
static int runSqlPreserved(TclDb* db, Tcl_Interp* interp, Tcl_Obj* sqlObj, Tcl_Obj* array,
                           Tcl_Obj* script, RunMode mode) {
  Tcl_IncrRefCount(sqlObj);
  int remaining;
  const char* sql = Tcl_GetStringFromObj(sqlObj, &remaining);
  Tcl_Obj* result = (mode == RunMode::Eval) ? Tcl_NewObj() : nullptr;
  if (result != nullptr) Tcl_IncrRefCount(result);
  Tcl_Obj* kept = nullptr;  // onecolumn's value
  int exists = 0;
  int code = TCL_OK;
  while (code == TCL_OK && remaining > 0) {
    // 1. The cache, else 2. a fresh compilation.
    CachedStatement* entry = takeCached(db, sql, remaining);
    Vdbe* statement = nullptr;
    const char* tail;
    if (entry != nullptr) {
      statement = entry->statement;
      entry->statement = nullptr;
      tail = sql + entry->sqlLength;
    } else {
      if (tavrel3_prepare_v2(db->connection, sql, -1, &statement, &tail) != TAVREL_OK) {
        errorFromConnection(db, interp);
        code = TCL_ERROR;
        break;
      }
      if (statement == nullptr) {
        if (tavrel3_errcode(db->connection) != TAVREL_OK) {
          errorFromConnection(db, interp);
          code = TCL_ERROR;
          break;
        }
        // White space or a comment only.
        remaining -= static_cast<int>(tail - sql);
        sql = tail;
        continue;
      }
    }
    int statementLength = static_cast<int>(tail - sql);

    // 3. Parameters.
    PinnedObjects pinned;
    bindParameters(interp, statement, &pinned);

    // 4. Rows.
    Tcl_Obj** names = nullptr;
    int nameCount = 0;
    while (code == TCL_OK && tavrel3_step(statement) == TAVREL_ROW) {
      int n = tavrel3_column_count(statement);
      if (script != nullptr && names == nullptr) {
        names = columnNames(statement, &nameCount);
        if (array != nullptr) code = setStar(interp, array, names, nameCount);
        if (code != TCL_OK) break;
      }
      if (mode == RunMode::Exists) {
        exists = 1;
        code = TCL_BREAK;
      }
      for (int i = 0; i < n && code == TCL_OK; i++) {
        Tcl_Obj* value = columnObj(db, statement, i);
        if (script != nullptr) {
          Tcl_Obj* ok = (array != nullptr)
                            ? Tcl_ObjSetVar2(interp, array, names[i], value, TCL_LEAVE_ERR_MSG)
                            : Tcl_ObjSetVar2(interp, names[i], nullptr, value, TCL_LEAVE_ERR_MSG);
          if (ok == nullptr) code = TCL_ERROR;
        } else if (mode == RunMode::Onecolumn) {
          if (kept == nullptr) {
            kept = value;
            Tcl_IncrRefCount(kept);
          } else {
            Tcl_DecrRefCount(value);  // unreferenced: frees it
          }
          code = TCL_BREAK;
        } else {
          Tcl_ListObjAppendElement(interp, result, value);
        }
      }
      if (script != nullptr && code == TCL_OK) {
        db->stepCount = tavrel3_stmt_status(statement, TAVREL_STMTSTATUS_FULLSCAN_STEP, 0);
        db->sortCount = tavrel3_stmt_status(statement, TAVREL_STMTSTATUS_SORT, 0);
        code = Tcl_EvalObjEx(interp, script, 0);
        if (code == TCL_CONTINUE) code = TCL_OK;
      }
    }
    // 5. A break ends this statement's rows only.
    if (code == TCL_BREAK) code = TCL_OK;
    // 6. The array's "*" element is set even when no row came back.
    if (script != nullptr && array != nullptr && names == nullptr && code == TCL_OK) {
      names = columnNames(statement, &nameCount);
      code = setStar(interp, array, names, nameCount);
    }
    freeColumnNames(names, nameCount);

    // 7. Reset; the counters are taken and cleared. The pinned objects are released only after
    // the reset, since the statement may hold their bytes until then.
    int resetRc = tavrel3_reset(statement);
    db->stepCount = tavrel3_stmt_status(statement, TAVREL_STMTSTATUS_FULLSCAN_STEP, 1);
    db->sortCount = tavrel3_stmt_status(statement, TAVREL_STMTSTATUS_SORT, 1);
    releasePinned(&pinned);
    if (resetRc != TAVREL_OK) {
      // The step's error message: a script error already set its own result and keeps it.
      if (code == TCL_OK) errorFromConnection(db, interp);
      if (entry != nullptr) Tcl_Free(reinterpret_cast<char*>(entry));
      (void)tavrel3_finalize(statement);
      if (code == TCL_OK) code = TCL_ERROR;
      break;
    }
    // 8. Back to the cache (or finalised when the cache is off).
    returnToCache(db, entry, statement, statementLength);
    // 9. The rest of the text.
    remaining -= statementLength;
    sql = tail;
  }
  Tcl_DecrRefCount(sqlObj);
  if (code == TCL_OK) {
    switch (mode) {
      case RunMode::Eval:
        if (script != nullptr) {
          Tcl_ResetResult(interp);
        } else {
          Tcl_SetObjResult(interp, result);
        }
        break;
      case RunMode::Onecolumn:
        if (kept != nullptr) {
          Tcl_SetObjResult(interp, kept);
        } else {
          Tcl_ResetResult(interp);
        }
        break;
      case RunMode::Exists:
        Tcl_SetObjResult(interp, Tcl_NewBooleanObj(exists));
        break;
    }
  }
  if (result != nullptr) Tcl_DecrRefCount(result);
  if (kept != nullptr) Tcl_DecrRefCount(kept);
  return code;
}

// A row script may delete the connection's command; the record and its connection stay until
// this run has reset or finalised its statement.
static int runSql(TclDb* db, Tcl_Interp* interp, Tcl_Obj* sqlObj, Tcl_Obj* array, Tcl_Obj* script,
                  RunMode mode) {
  Tcl_Preserve(db);
  int code = runSqlPreserved(db, interp, sqlObj, array, script, mode);
  Tcl_Release(db);
  return code;
}

int tclEvalMethod(TclDb* db, Tcl_Interp* interp, int objc, Tcl_Obj* const* objv) {
  if (objc < 3 || objc > 5) {
    Tcl_WrongNumArgs(interp, 2, objv, "SQL ?ARRAY-NAME? ?SCRIPT?");
    return TCL_ERROR;
  }
  Tcl_Obj* array = nullptr;
  Tcl_Obj* script = nullptr;
  if (objc == 5) {
    array = objv[3];
    script = objv[4];
    int length;
    (void)Tcl_GetStringFromObj(array, &length);
    if (length == 0) array = nullptr;
  } else if (objc == 4) {
    script = objv[3];
  }
  return runSql(db, interp, objv[2], array, script, RunMode::Eval);
}

int tclOnecolumnMethod(TclDb* db, Tcl_Interp* interp, int objc, Tcl_Obj* const* objv) {
  if (objc != 3) {
    Tcl_WrongNumArgs(interp, 2, objv, "SQL");
    return TCL_ERROR;
  }
  return runSql(db, interp, objv[2], nullptr, nullptr, RunMode::Onecolumn);
}

int tclExistsMethod(TclDb* db, Tcl_Interp* interp, int objc, Tcl_Obj* const* objv) {
  if (objc != 3) {
    Tcl_WrongNumArgs(interp, 2, objv, "SQL");
    return TCL_ERROR;
  }
  return runSql(db, interp, objv[2], nullptr, nullptr, RunMode::Exists);
}

// ---- transaction -------------------------------------------------------------------------

// Runs every statement of sql to completion with the authorizer switched off. Returns the
// engine's code; the message is the connection's.
static int execQuiet(TclDb* db, const char* sql) {
  db->authDisabled++;
  int rc = TAVREL_OK;
  while (rc == TAVREL_OK && *sql != 0) {
    Vdbe* statement = nullptr;
    const char* tail = sql;
    rc = tavrel3_prepare_v2(db->connection, sql, -1, &statement, &tail);
    if (rc != TAVREL_OK) break;
    if (statement == nullptr) {
      if (tail == sql) break;  // nothing consumed: nothing left
      sql = tail;
      continue;
    }
    while (tavrel3_step(statement) == TAVREL_ROW) {
    }
    rc = tavrel3_finalize(statement);
    sql = tail;
  }
  db->authDisabled--;
  return rc;
}

int tclTransactionMethod(TclDb* db, Tcl_Interp* interp, int objc, Tcl_Obj* const* objv) {
  if (objc != 3 && objc != 4) {
    Tcl_WrongNumArgs(interp, 2, objv, "[TYPE] SCRIPT");
    return TCL_ERROR;
  }
  const char* begin = "SAVEPOINT _tcl_transaction";
  if (db->transactionDepth == 0 && objc == 4) {
    static const char* const kTypes[] = {"deferred", "exclusive", "immediate", nullptr};
    int type;
    if (Tcl_GetIndexFromObj(interp, objv[2], kTypes, "transaction type", 0, &type) != TCL_OK) {
      return TCL_ERROR;
    }
    if (type == 1) begin = "BEGIN EXCLUSIVE";
    if (type == 2) begin = "BEGIN IMMEDIATE";
  }
  // The savepoint is the outermost transaction only when it starts one: inside another
  // transaction method, or inside a transaction the script opened with BEGIN, it must close
  // by releasing (or rolling back to) itself, leaving the enclosing transaction open.
  const bool nested = db->transactionDepth > 0 || !tavrel3_get_autocommit(db->connection);
  if (execQuiet(db, begin) != TAVREL_OK) {
    Tcl_AppendResult(interp, tavrel3_errmsg(db->connection), static_cast<char*>(nullptr));
    return TCL_ERROR;
  }
  Tcl_Preserve(db);  // the script may delete the command
  db->transactionDepth++;
  int code = Tcl_EvalObjEx(interp, objv[objc - 1], 0);
  db->transactionDepth--;
  const char* end;
  if (code == TCL_ERROR) {
    end = nested ? "ROLLBACK TO _tcl_transaction ; RELEASE _tcl_transaction" : "ROLLBACK";
  } else {
    end = nested ? "RELEASE _tcl_transaction" : "COMMIT";
  }
  if (execQuiet(db, end) != TAVREL_OK) {
    if (code != TCL_ERROR) {
      // The script's value is not part of the failure: the message replaces it rather than
      // being glued onto it.
      errorFromConnection(db, interp);
      code = TCL_ERROR;
    }
    (void)execQuiet(db, "ROLLBACK");  // whatever the depth: the whole transaction goes
  }
  Tcl_Release(db);
  return code;
}

// ---- cache -------------------------------------------------------------------------------

int tclCacheMethod(TclDb* db, Tcl_Interp* interp, int objc, Tcl_Obj* const* objv) {
  if (objc <= 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "cache option ?arg?");
    return TCL_ERROR;
  }
  const char* sub = Tcl_GetString(objv[2]);
  if (std::strcmp(sub, "flush") == 0) {
    if (objc != 3) {
      Tcl_WrongNumArgs(interp, 2, objv, "flush");
      return TCL_ERROR;
    }
    tclFlushStatementCache(db);
    return TCL_OK;
  }
  if (std::strcmp(sub, "size") == 0) {
    if (objc != 4) {
      Tcl_WrongNumArgs(interp, 2, objv, "size n");
      return TCL_ERROR;
    }
    int n;
    if (Tcl_GetIntFromObj(interp, objv[3], &n) != TCL_OK) {
      Tcl_ResetResult(interp);
      Tcl_AppendResult(interp, "cannot convert \"", Tcl_GetString(objv[3]), "\" to integer",
                       static_cast<char*>(nullptr));
      return TCL_ERROR;
    }
    if (n < 0) {
      tclFlushStatementCache(db);
      n = 0;
    } else if (n > kCacheLimitMax) {
      n = kCacheLimitMax;
    }
    db->cacheLimit = n;
    return TCL_OK;
  }
  Tcl_AppendResult(interp, "bad option \"", sub, "\": must be flush or size",
                   static_cast<char*>(nullptr));
  return TCL_ERROR;
}
