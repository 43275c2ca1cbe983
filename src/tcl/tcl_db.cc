// The object command of a connection: the dispatcher over the method table, the small methods,
// and the teardown.
#include "tcl/tcl_db.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tcl.h>

#include "main/connection.h"
#include "main/tavrel3.h"
#include "parse/complete.h"
#include "tcl/tcl_copy.h"
#include "tcl/tcl_eval.h"
#include "tcl/tcl_hooks.h"

namespace {
// The method table, in this order: the index lookup reports ambiguity against it.
const char* const kMethods[] = {
    "authorizer",   "backup",      "busy",          "cache",
    "changes",      "close",       "collate",       "collation_needed",
    "commit_hook",  "complete",    "copy",          "enable_load_extension",
    "errorcode",    "eval",        "exists",        "function",
    "incrblob",     "interrupt",   "last_insert_rowid", "nullvalue",
    "onecolumn",    "profile",     "progress",      "rekey",
    "restore",      "rollback_hook", "status",      "timeout",
    "total_changes", "trace",      "transaction",   "unlock_notify",
    "update_hook",  "version",     nullptr,
};
// The enumerators stand in the order of kMethods, because the dispatcher casts the index that
// Tcl_GetIndexFromObj found there straight to this type. A new method needs the same position in
// both lists, or a name would run another method's case.
enum Method {
  M_AUTHORIZER, M_BACKUP, M_BUSY, M_CACHE,
  M_CHANGES, M_CLOSE, M_COLLATE, M_COLLATION_NEEDED,
  M_COMMIT_HOOK, M_COMPLETE, M_COPY, M_ENABLE_LOAD_EXTENSION,
  M_ERRORCODE, M_EVAL, M_EXISTS, M_FUNCTION,
  M_INCRBLOB, M_INTERRUPT, M_LAST_INSERT_ROWID, M_NULLVALUE,
  M_ONECOLUMN, M_PROFILE, M_PROGRESS, M_REKEY,
  M_RESTORE, M_ROLLBACK_HOOK, M_STATUS, M_TIMEOUT,
  M_TOTAL_CHANGES, M_TRACE, M_TRANSACTION, M_UNLOCK_NOTIFY,
  M_UPDATE_HOOK, M_VERSION,
};
// M_VERSION is the last index, 33, so the table must hold 34 names plus the null terminator: 33 +
// 2 = 35. This catches a name or enumerator added on one side, but not two entries in a different
// order.
static_assert(sizeof(kMethods) / sizeof(kMethods[0]) == M_VERSION + 2);
}  // namespace

// ---- Owned texts and script references -------------------------------------------------------

// Replaces *slot with a Tcl_Alloc copy of text; an empty text stores none.
static void setOwnedText(char** slot, const char* text, int length) {
  // The old text goes before the new one is copied, so text must not point into *slot. The callers
  // pass a Tcl object's string, or null with length 0 to clear the slot.
  if (*slot != nullptr) Tcl_Free(*slot);
  *slot = nullptr;
  if (length > 0) {
    *slot = Tcl_Alloc(static_cast<unsigned>(length) + 1);
    // One byte past length is copied to carry the terminator along, so text[length] must be
    // readable and zero, as it is in a Tcl string representation.
    std::memcpy(*slot, text, static_cast<std::size_t>(length) + 1);
  }
}

// Drops the one reference the slot owns. Nulling the slot makes a repeated call do nothing and
// lets installObjectHooks see that no hook is set.
static void releaseObj(Tcl_Obj** slot) {
  if (*slot != nullptr) Tcl_DecrRefCount(*slot);
  *slot = nullptr;
}

// ---- Callbacks into Tcl ----------------------------------------------------------------------

// A nonzero answer stops the wait; an error counts as nonzero.
static int busyCallback(void* arg, int count) {
  auto* db = static_cast<TclDb*>(arg);
  char number[24];
  // The leading space makes the count a word of its own: the script "wait" with count 3 is
  // evaluated as "wait 3".
  std::snprintf(number, sizeof number, " %d", count);
  Tcl_Obj* script = Tcl_NewStringObj(db->busyScript, -1);
  Tcl_AppendToObj(script, number, -1);
  // A new object has no references, and the evaluation may take and drop one, which would free the
  // script while it runs. The reference held here prevents that.
  Tcl_IncrRefCount(script);
  int rc = Tcl_EvalObjEx(db->interp, script, 0);
  Tcl_DecrRefCount(script);
  // The script's answer is inverted for the engine, where 0 gives up and 1 tries again. A result
  // of "0", an empty one or one without a leading number reads as 0 and so keeps waiting, while
  // "1" stops.
  if (rc != TCL_OK || std::atoi(Tcl_GetStringResult(db->interp)) != 0) return 0;
  return 1;
}

// Evaluates a copy of a stored script text: the script may replace the stored one (or close
// the connection's hooks) while it runs. 1 when it failed or its result is a nonzero integer.
static int evalForAnswer(TclDb* db, const char* text) {
  Tcl_Obj* script = Tcl_NewStringObj(text, -1);
  Tcl_IncrRefCount(script);
  int rc = Tcl_EvalObjEx(db->interp, script, 0);
  Tcl_DecrRefCount(script);
  // The result belongs to the interpreter, not to the script object, so it is still there after
  // the release above. std::atoi reads leading digits only: "1" answers 1, while an empty result
  // or a word such as "abc" answers 0.
  return rc != TCL_OK || std::atoi(Tcl_GetStringResult(db->interp)) != 0;
}

// An error or a nonzero integer result interrupts the statement.
static int progressCallback(void* arg) {
  auto* db = static_cast<TclDb*>(arg);
  // The handler is registered only after progressMethod has stored a text, and is removed when the
  // text is cleared, so the pointer is not tested here.
  return evalForAnswer(db, db->progressScript);
}

// An error or a nonzero integer result makes the commit fail.
static int commitCallback(void* arg) {
  auto* db = static_cast<TclDb*>(arg);
  return evalForAnswer(db, db->commitScript);
}

// The engine takes no answer from this hook, so a script error cannot stop the rollback. It is
// handed to Tcl's background error reporting instead of being returned.
static void rollbackCallback(void* arg) {
  auto* db = static_cast<TclDb*>(arg);
  Tcl_Obj* script = db->rollbackHook;  // held: the script may replace the hook
  Tcl_IncrRefCount(script);
  if (Tcl_EvalObjEx(db->interp, script, 0) != TCL_OK) Tcl_BackgroundError(db->interp);
  Tcl_DecrRefCount(script);
}

// Runs the stored hook with four words appended: operation, database, table and rowid. The hook
// "log" and an insert of row 7 into table t of main give "log INSERT main t 7".
static void updateCallback(void* arg, int op, const char* dbName, const char* table,
                           std::int64_t rowid) {
  auto* db = static_cast<TclDb*>(arg);
  // The words are appended to a duplicate, so the stored hook does not grow with each row. The
  // duplicate is also unshared, which Tcl_ListObjAppendElement requires, and it survives a script
  // that replaces the hook.
  Tcl_Obj* script = Tcl_DuplicateObj(db->updateHook);
  Tcl_IncrRefCount(script);
  const char* opName = op == TAVREL_INSERT ? "INSERT" : op == TAVREL_UPDATE ? "UPDATE" : "DELETE";
  Tcl_ListObjAppendElement(nullptr, script, Tcl_NewStringObj(opName, -1));
  Tcl_ListObjAppendElement(nullptr, script, Tcl_NewStringObj(dbName, -1));
  Tcl_ListObjAppendElement(nullptr, script, Tcl_NewStringObj(table, -1));
  Tcl_ListObjAppendElement(nullptr, script, Tcl_NewWideIntObj(rowid));
  (void)Tcl_EvalObjEx(db->interp, script, TCL_EVAL_DIRECT);  // errors are ignored
  Tcl_DecrRefCount(script);
}

// Action codes 0 to 32 as the script sees them.
namespace {
// The action code is the index into this table, so the order of the names must follow the numeric
// values of the codes.
const char* const kAuthActions[] = {
    "TAVREL_COPY",              "TAVREL_CREATE_INDEX",      "TAVREL_CREATE_TABLE",
    "TAVREL_CREATE_TEMP_INDEX", "TAVREL_CREATE_TEMP_TABLE", "TAVREL_CREATE_TEMP_TRIGGER",
    "TAVREL_CREATE_TEMP_VIEW",  "TAVREL_CREATE_TRIGGER",    "TAVREL_CREATE_VIEW",
    "TAVREL_DELETE",            "TAVREL_DROP_INDEX",        "TAVREL_DROP_TABLE",
    "TAVREL_DROP_TEMP_INDEX",   "TAVREL_DROP_TEMP_TABLE",   "TAVREL_DROP_TEMP_TRIGGER",
    "TAVREL_DROP_TEMP_VIEW",    "TAVREL_DROP_TRIGGER",      "TAVREL_DROP_VIEW",
    "TAVREL_INSERT",            "TAVREL_PRAGMA",            "TAVREL_READ",
    "TAVREL_SELECT",            "TAVREL_TRANSACTION",       "TAVREL_UPDATE",
    "TAVREL_ATTACH",            "TAVREL_DETACH",            "TAVREL_ALTER_TABLE",
    "TAVREL_REINDEX",           "TAVREL_ANALYZE",           "TAVREL_CREATE_VTABLE",
    "TAVREL_DROP_VTABLE",       "TAVREL_FUNCTION",          "TAVREL_SAVEPOINT",
};
// Codes 0 to 32 need 33 names. The check covers the count, not the order.
static_assert(sizeof(kAuthActions) / sizeof(kAuthActions[0]) == TAVREL_SAVEPOINT + 1);
}  // namespace

// Answers TAVREL_OK, TAVREL_DENY or TAVREL_IGNORE by the script's result text; anything else
// is 999, which the compiler reports as a malfunctioning authorizer.
static int authCallback(void* arg, int action, const char* a, const char* b, const char* dbName,
                        const char* trigger) {
  auto* db = static_cast<TclDb*>(arg);
  // execQuiet raises this counter around the statements that `transaction` issues itself, so that
  // the user's script can neither see nor refuse them. It is a counter rather than a flag, so
  // nested uses balance.
  if (db->authDisabled > 0) return TAVREL_OK;
  const char* name = action >= 0 && action <= TAVREL_SAVEPOINT ? kAuthActions[action] : "????";
  Tcl_DString script;
  Tcl_DStringInit(&script);
  // The stored script is appended as it is, so it may already consist of a command and leading
  // arguments. The words after it are appended as list elements, which quotes them: a table name
  // with a space stays one argument. The whole runs at global level, whatever procedure is active.
  Tcl_DStringAppend(&script, db->authScript, -1);
  Tcl_DStringAppendElement(&script, name);
  // Null details become empty words, so the script receives five extra arguments in fixed
  // positions: the action, two details, the database and the trigger.
  Tcl_DStringAppendElement(&script, a ? a : "");
  Tcl_DStringAppendElement(&script, b ? b : "");
  Tcl_DStringAppendElement(&script, dbName ? dbName : "");
  Tcl_DStringAppendElement(&script, trigger ? trigger : "");
  (void)Tcl_GlobalEval(db->interp, Tcl_DStringValue(&script));  // the code is not used
  Tcl_DStringFree(&script);
  // The pointer refers to the interpreter's own result, so it is compared before anything else can
  // change that result. A script error is not told apart: its message is compared like an answer,
  // and a message matching none of the three names ends in 999.
  const char* answer = Tcl_GetStringResult(db->interp);
  if (std::strcmp(answer, "TAVREL_OK") == 0) return TAVREL_OK;
  if (std::strcmp(answer, "TAVREL_DENY") == 0) return TAVREL_DENY;
  if (std::strcmp(answer, "TAVREL_IGNORE") == 0) return TAVREL_IGNORE;
  return 999;
}

static void traceCallback(void* arg, const char* sql) {
  auto* db = static_cast<TclDb*>(arg);
  Tcl_DString script;
  Tcl_DStringInit(&script);
  Tcl_DStringAppend(&script, db->traceScript, -1);
  // Appending the SQL as a list element keeps the whole statement one argument, whatever spaces,
  // quotes or braces it contains.
  Tcl_DStringAppendElement(&script, sql);
  (void)Tcl_Eval(db->interp, Tcl_DStringValue(&script));
  Tcl_DStringFree(&script);
  // Clears the value or error message of the trace script, which would otherwise remain in the
  // interpreter as if the method that ran the SQL had produced it.
  Tcl_ResetResult(db->interp);
}

// Calls the script with two extra words, the SQL and then the elapsed nanoseconds as decimal text.
// Errors and results are dropped, as in traceCallback.
static void profileCallback(void* arg, const char* sql, std::uint64_t nanoseconds) {
  auto* db = static_cast<TclDb*>(arg);
  // The largest 64-bit unsigned value has 20 digits, so 32 bytes hold it with its terminator.
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%llu", static_cast<unsigned long long>(nanoseconds));
  Tcl_DString script;
  Tcl_DStringInit(&script);
  Tcl_DStringAppend(&script, db->profileScript, -1);
  Tcl_DStringAppendElement(&script, sql);
  Tcl_DStringAppendElement(&script, elapsed);
  (void)Tcl_Eval(db->interp, Tcl_DStringValue(&script));
  Tcl_DStringFree(&script);
  Tcl_ResetResult(db->interp);
}

// ---- Methods ---------------------------------------------------------------------------------

// `backup ?DATABASE? FILENAME` and `restore ?DATABASE? FILENAME`: the database name (default
// "main") and the file name, or a usage error.
static bool databaseAndFile(Tcl_Interp* interp, int objc, Tcl_Obj* const* objv,
                            const char** database, const char** file) {
  // The count includes the command and the method: `db backup out.db` has 3 words and `db backup
  // temp out.db` has 4. The file is the last word in both forms. The pointers handed back are
  // borrowed from objv and are not to be freed.
  if (objc != 3 && objc != 4) {
    Tcl_WrongNumArgs(interp, 2, objv, "?DATABASE? FILENAME");
    return false;
  }
  *database = objc == 4 ? Tcl_GetString(objv[2]) : "main";
  *file = Tcl_GetString(objv[objc - 1]);
  return true;
}

// Copies a database of this connection into FILENAME, through a connection of its own that
// is closed in every case.
static int backupMethod(TclDb* db, Tcl_Interp* interp, int objc, Tcl_Obj* const* objv) {
  const char* source;
  const char* file;
  if (!databaseAndFile(interp, objc, objv, &source, &file)) return TCL_ERROR;
  Connection* target = nullptr;
  if (tavrel3_open(file, &target) != TAVREL_OK) {
    // The message is read from target, so it must be copied into the result before the handle is
    // closed.
    Tcl_AppendResult(interp, "cannot open target database: ", tavrel3_errmsg(target),
                     static_cast<char*>(nullptr));
    (void)tavrel3_close(target);
    return TCL_ERROR;
  }
  // The first two arguments name the destination and the last two the source. Failures are read
  // from the destination, hence target in the messages here and this connection in those of
  // restoreMethod.
  tavrel3_backup* backup = tavrel3_backup_init(target, "main", db->connection, source);
  if (backup == nullptr) {
    Tcl_AppendResult(interp, "backup failed: ", tavrel3_errmsg(target),
                     static_cast<char*>(nullptr));
    (void)tavrel3_close(target);
    return TCL_ERROR;
  }
  int rc;
  // Copies in steps of 100 until a step answers something other than TAVREL_OK. TAVREL_DONE means
  // the copy is complete; a busy or locked answer ends the loop as a failure, with no retry as in
  // restoreMethod.
  while ((rc = tavrel3_backup_step(backup, 100)) == TAVREL_OK) {
  }
  (void)tavrel3_backup_finish(backup);  // records the final code in target
  int result = TCL_OK;
  // The decision rests on the code of the last step, since the one returned by the finish call is
  // discarded. The finish comes first so that the message read below reflects the outcome.
  if (rc != TAVREL_DONE) {
    Tcl_AppendResult(interp, "backup failed: ", tavrel3_errmsg(target),
                     static_cast<char*>(nullptr));
    result = TCL_ERROR;
  }
  (void)tavrel3_close(target);
  return result;
}

// Replaces a database of this connection with the content of the file FILENAME, read through
// a read-only connection of its own; a busy source is waited for three times 100 ms at most.
static int restoreMethod(TclDb* db, Tcl_Interp* interp, int objc, Tcl_Obj* const* objv) {
  const char* target;
  const char* file;
  if (!databaseAndFile(interp, objc, objv, &target, &file)) return TCL_ERROR;
  Connection* source = nullptr;
  if (tavrel3_open_v2(file, &source, TAVREL_OPEN_READONLY, nullptr) != TAVREL_OK) {
    Tcl_AppendResult(interp, "cannot open source database: ", tavrel3_errmsg(source),
                     static_cast<char*>(nullptr));
    (void)tavrel3_close(source);
    return TCL_ERROR;
  }
  // The roles are swapped compared with backupMethod: this connection is written, and the file's
  // "main" is read.
  tavrel3_backup* backup = tavrel3_backup_init(db->connection, target, source, "main");
  if (backup == nullptr) {
    Tcl_AppendResult(interp, "restore failed: ", tavrel3_errmsg(db->connection),
                     static_cast<char*>(nullptr));
    (void)tavrel3_close(source);
    return TCL_ERROR;
  }
  int rc;
  int busyCount = 0;
  // Both a successful step and a busy one continue the loop; any other code, TAVREL_LOCKED
  // included, leaves it at once.
  while ((rc = tavrel3_backup_step(backup, 100)) == TAVREL_OK || rc == TAVREL_BUSY) {
    if (rc == TAVREL_BUSY) {
      // The count runs over the whole restore and is not reset by a successful step. The first
      // three busy answers each sleep 100 ms; the fourth breaks out with rc still TAVREL_BUSY,
      // which selects the busy message below.
      if (++busyCount > 3) break;
      (void)tavrel3_sleep(100);
    }
  }
  (void)tavrel3_backup_finish(backup);  // records the final code in this connection
  int result = TCL_OK;
  if (rc == TAVREL_BUSY || rc == TAVREL_LOCKED) {
    Tcl_AppendResult(interp, "restore failed: source database busy", static_cast<char*>(nullptr));
    result = TCL_ERROR;
  } else if (rc != TAVREL_DONE) {
    Tcl_AppendResult(interp, "restore failed: ", tavrel3_errmsg(db->connection),
                     static_cast<char*>(nullptr));
    result = TCL_ERROR;
  }
  (void)tavrel3_close(source);
  return result;
}

// The script-slot pattern: no argument queries, one argument replaces (empty: none) and
// registers or unregisters the engine callback through `install`.
static int scriptSlot(TclDb* db, Tcl_Interp* interp, int objc, Tcl_Obj* const* objv,
                      const char* usage, char** slot, void (*install)(TclDb* db, bool on)) {
  if (objc > 3) {
    Tcl_WrongNumArgs(interp, 2, objv, usage);
    return TCL_ERROR;
  }
  if (objc == 2) {
    // With no script stored nothing is appended, so the query yields an empty result.
    if (*slot != nullptr) Tcl_AppendResult(interp, *slot, static_cast<char*>(nullptr));
    return TCL_OK;
  }
  int length;
  const char* text = Tcl_GetStringFromObj(objv[2], &length);
  setOwnedText(slot, text, length);
  // All callbacks of the connection share this one interpreter, so setting a script moves the
  // existing ones to the caller's interpreter too. Clearing a script leaves it unchanged.
  if (*slot != nullptr) db->interp = interp;
  // Registration follows the store because the callbacks read their slot without testing it for
  // null. An empty argument has left the slot null, so the callback is unregistered.
  install(db, *slot != nullptr);
  return TCL_OK;
}

// The record is the callback's argument, so it must outlive the registration. Switching off passes
// null for both, and the teardown closes the connection before it frees the scripts and the
// record.
static void installBusy(TclDb* db, bool on) {
  (void)tavrel3_busy_handler(db->connection, on ? busyCallback : nullptr, on ? db : nullptr);
}
static void installAuthorizer(TclDb* db, bool on) {
  (void)tavrel3_set_authorizer(db->connection, on ? authCallback : nullptr, on ? db : nullptr);
}
static void installCommit(TclDb* db, bool on) {
  (void)tavrel3_commit_hook(db->connection, on ? commitCallback : nullptr, on ? db : nullptr);
}
static void installTrace(TclDb* db, bool on) {
  (void)tavrel3_trace(db->connection, on ? traceCallback : nullptr, on ? db : nullptr);
}
static void installProfile(TclDb* db, bool on) {
  (void)tavrel3_profile(db->connection, on ? profileCallback : nullptr, on ? db : nullptr);
}

// Registers both object hooks again after either changed.
static void installObjectHooks(TclDb* db) {
  (void)tavrel3_update_hook(db->connection, db->updateHook ? updateCallback : nullptr,
                            db->updateHook ? db : nullptr);
  (void)tavrel3_rollback_hook(db->connection, db->rollbackHook ? rollbackCallback : nullptr,
                              db->rollbackHook ? db : nullptr);
}

// The counterpart of scriptSlot for hooks kept as Tcl objects rather than texts, so that a
// callback can hold the script or extend a copy of it. Unlike scriptSlot, it also returns the
// previous script when a new one is set.
static int objectHook(TclDb* db, Tcl_Interp* interp, int objc, Tcl_Obj* const* objv,
                      Tcl_Obj** slot) {
  if (objc > 3) {
    Tcl_WrongNumArgs(interp, 2, objv, "?SCRIPT?");
    return TCL_ERROR;
  }
  // This comes before the release below: the interpreter's result takes a reference of its own, so
  // the old script survives being dropped from the slot.
  if (*slot != nullptr) Tcl_SetObjResult(interp, *slot);
  if (objc == 3) {
    // If the caller passes the very object that is stored, it is not freed here, because the
    // command's argument list still holds a reference to it.
    releaseObj(slot);
    int length;
    (void)Tcl_GetStringFromObj(objv[2], &length);
    if (length > 0) {
      *slot = objv[2];
      // The argument words are released when the command returns, so the slot needs its own
      // reference; releaseObj gives it back.
      Tcl_IncrRefCount(*slot);
      db->interp = interp;
    }
  }
  // This also runs for a plain query, where it registers the unchanged hooks again.
  installObjectHooks(db);
  return TCL_OK;
}

static int progressMethod(TclDb* db, Tcl_Interp* interp, int objc, Tcl_Obj* const* objv) {
  if (objc == 2) {
    if (db->progressScript != nullptr) {
      Tcl_AppendResult(interp, db->progressScript, static_cast<char*>(nullptr));
    }
    return TCL_OK;
  }
  if (objc != 4) {
    Tcl_WrongNumArgs(interp, 2, objv, "N CALLBACK");
    return TCL_ERROR;
  }
  int n;
  // N is parsed before anything is stored, so a bad number leaves the old script and its handler
  // in place. It must be an integer even when an empty callback removes the handler.
  if (Tcl_GetIntFromObj(interp, objv[2], &n) != TCL_OK) return TCL_ERROR;
  int length;
  const char* text = Tcl_GetStringFromObj(objv[3], &length);
  setOwnedText(&db->progressScript, text, length);
  if (db->progressScript != nullptr) {
    db->interp = interp;
    // The script is stored by now, which progressCallback relies on. N goes to the engine as
    // given.
    tavrel3_progress_handler(db->connection, n, progressCallback, db);
  } else {
    tavrel3_progress_handler(db->connection, 0, nullptr, nullptr);
  }
  return TCL_OK;
}

static int nullvalueMethod(TclDb* db, Tcl_Interp* interp, int objc, Tcl_Obj* const* objv) {
  if (objc != 2 && objc != 3) {
    Tcl_WrongNumArgs(interp, 2, objv, "NULLVALUE");
    return TCL_ERROR;
  }
  if (objc == 3) {
    int length;
    const char* text = Tcl_GetStringFromObj(objv[2], &length);
    // An empty text is stored as null. columnObj in the eval code reads null as the empty string,
    // so both mean the same.
    setOwnedText(&db->nullText, text, length);
  }
  // Setting and querying share this line, so a set returns the text now in force.
  Tcl_SetObjResult(interp, Tcl_NewStringObj(db->nullText ? db->nullText : "", -1));
  return TCL_OK;
}

// Accepts exactly the command and the method name, and otherwise leaves a usage message as the
// result.
static int noArgs(Tcl_Interp* interp, int objc, Tcl_Obj* const* objv) {
  if (objc == 2) return TCL_OK;
  Tcl_WrongNumArgs(interp, 2, objv, "");
  return TCL_ERROR;
}

// Looks the method name up in kMethods and runs its case, either here or in a function that
// receives all the words. Those functions therefore count from objv[0], the command, and find
// their first argument in objv[2].
int tclDbObjCmd(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const* objv) {
  auto* db = static_cast<TclDb*>(cd);
  if (objc < 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "SUBCOMMAND ...");
    return TCL_ERROR;
  }
  int index;
  // Flags of 0 let Tcl accept a unique abbreviation: `ver` selects version, while `co` fits
  // several names and fails with a message listing the choices. A new method can therefore make an
  // existing abbreviation ambiguous.
  if (Tcl_GetIndexFromObj(interp, objv[1], kMethods, "option", 0, &index) != TCL_OK) {
    return TCL_ERROR;
  }
  Connection* c = db->connection;
  // Each enumerator has a case and there is no default, so a compiler can warn when a new method
  // is left out.
  switch (static_cast<Method>(index)) {
    case M_AUTHORIZER:
      return scriptSlot(db, interp, objc, objv, "?CALLBACK?", &db->authScript,
                        installAuthorizer);
    case M_BUSY:
      return scriptSlot(db, interp, objc, objv, "CALLBACK", &db->busyScript, installBusy);
    case M_COMMIT_HOOK:
      return scriptSlot(db, interp, objc, objv, "?CALLBACK?", &db->commitScript, installCommit);
    case M_TRACE:
      return scriptSlot(db, interp, objc, objv, "?CALLBACK?", &db->traceScript, installTrace);
    case M_PROFILE:
      return scriptSlot(db, interp, objc, objv, "?CALLBACK?", &db->profileScript,
                        installProfile);
    case M_PROGRESS:
      return progressMethod(db, interp, objc, objv);
    case M_UPDATE_HOOK:
      return objectHook(db, interp, objc, objv, &db->updateHook);
    case M_ROLLBACK_HOOK:
      return objectHook(db, interp, objc, objv, &db->rollbackHook);
    case M_FUNCTION:
      return tclFunctionMethod(db, interp, objc, objv);
    case M_COLLATE:
      return tclCollateMethod(db, interp, objc, objv);
    case M_COLLATION_NEEDED:
      return tclCollationNeededMethod(db, interp, objc, objv);
    case M_CACHE:
      return tclCacheMethod(db, interp, objc, objv);
    case M_NULLVALUE:
      return nullvalueMethod(db, interp, objc, objv);
    case M_EVAL:
      return tclEvalMethod(db, interp, objc, objv);
    case M_ONECOLUMN:
      return tclOnecolumnMethod(db, interp, objc, objv);
    case M_EXISTS:
      return tclExistsMethod(db, interp, objc, objv);
    case M_TRANSACTION:
      return tclTransactionMethod(db, interp, objc, objv);

    case M_CHANGES:
      if (noArgs(interp, objc, objv) != TCL_OK) return TCL_ERROR;
      Tcl_SetObjResult(interp, Tcl_NewIntObj(tavrel3_changes(c)));
      return TCL_OK;
    case M_TOTAL_CHANGES:
      if (noArgs(interp, objc, objv) != TCL_OK) return TCL_ERROR;
      Tcl_SetObjResult(interp, Tcl_NewIntObj(tavrel3_total_changes(c)));
      return TCL_OK;
    case M_LAST_INSERT_ROWID:
      if (noArgs(interp, objc, objv) != TCL_OK) return TCL_ERROR;
      // A rowid has 64 bits, so it needs a wide integer object where the change counters use an
      // int.
      Tcl_SetObjResult(interp, Tcl_NewWideIntObj(tavrel3_last_insert_rowid(c)));
      return TCL_OK;
    case M_ERRORCODE:
      Tcl_SetObjResult(interp, Tcl_NewIntObj(tavrel3_errcode(c)));
      return TCL_OK;
    case M_INTERRUPT:
      tavrel3_interrupt(c);
      return TCL_OK;
    case M_VERSION:
      Tcl_SetObjResult(interp, Tcl_NewStringObj(tavrel3_libversion(), -1));
      return TCL_OK;
    case M_CLOSE:
      // Deleting the command leads to tclDbDelete, which frees the record at once unless a running
      // method has preserved it. Neither db nor c may be touched after this call. The name comes
      // from objv[0], the one used for this call.
      Tcl_DeleteCommand(interp, Tcl_GetString(objv[0]));
      return TCL_OK;
    case M_TIMEOUT: {
      if (objc != 3) {
        Tcl_WrongNumArgs(interp, 2, objv, "MILLISECONDS");
        return TCL_ERROR;
      }
      int ms;
      if (Tcl_GetIntFromObj(interp, objv[2], &ms) != TCL_OK) return TCL_ERROR;
      (void)tavrel3_busy_timeout(c, ms);
      return TCL_OK;
    }
    case M_ENABLE_LOAD_EXTENSION: {
      if (objc != 3) {
        Tcl_WrongNumArgs(interp, 2, objv, "BOOLEAN");
        return TCL_ERROR;
      }
      int on;
      // Any Tcl boolean is accepted, such as 1, yes or off; anything else leaves Tcl's error
      // message as the result.
      if (Tcl_GetBooleanFromObj(interp, objv[2], &on) != TCL_OK) return TCL_ERROR;
      (void)tavrel3_enable_load_extension(c, on);
      return TCL_OK;
    }
    case M_STATUS: {
      if (objc != 3) {
        Tcl_WrongNumArgs(interp, 2, objv, "(step|sort)");
        return TCL_ERROR;
      }
      const char* which = Tcl_GetString(objv[2]);
      if (std::strcmp(which, "step") == 0) {
        // Both counters are written by the eval code. A row script sees the running statement's
        // figures so far; afterwards they are those of the last statement that was reset, not a
        // sum over the SQL text. Reading them here does not clear them.
        Tcl_SetObjResult(interp, Tcl_NewIntObj(db->stepCount));
      } else if (std::strcmp(which, "sort") == 0) {
        Tcl_SetObjResult(interp, Tcl_NewIntObj(db->sortCount));
      } else {
        Tcl_AppendResult(interp, "bad argument: should be step or sort",
                         static_cast<char*>(nullptr));
        return TCL_ERROR;
      }
      return TCL_OK;
    }
    case M_REKEY: {
      if (objc != 3) {
        Tcl_WrongNumArgs(interp, 2, objv, "KEY");
        return TCL_ERROR;
      }
      int length;
      (void)Tcl_GetByteArrayFromObj(objv[2], &length);  // no page codec: nothing to change
      return TCL_OK;
    }
    case M_COMPLETE:
      if (objc != 3) {
        Tcl_WrongNumArgs(interp, 2, objv, "SQL");
        return TCL_ERROR;
      }
      Tcl_SetObjResult(interp, Tcl_NewBooleanObj(tavrel3_complete(Tcl_GetString(objv[2]))));
      return TCL_OK;
    case M_UNLOCK_NOTIFY:
      Tcl_AppendResult(interp, "unlock_notify not available in this build",
                       static_cast<char*>(nullptr));
      return TCL_ERROR;

    case M_BACKUP:
      return backupMethod(db, interp, objc, objv);
    case M_RESTORE:
      return restoreMethod(db, interp, objc, objv);
    case M_COPY:
      return tclCopyMethod(db, interp, objc, objv);
    case M_INCRBLOB:
      return tclIncrblobMethod(db, interp, objc, objv);
  }
  // No enumerator gets here, since each case above returns; the line gives the function a value on
  // its remaining path.
  return TCL_ERROR;
}

// ---- Teardown --------------------------------------------------------------------------------

// The teardown proper: runs once no method of this connection is running any more.
static void freeTclDb(char* cd) {
  // Tcl's free procedure takes a char pointer, so the record given to Tcl_EventuallyFree is cast
  // back here.
  auto* db = reinterpret_cast<TclDb*>(cd);
  // 1. Cached statements, before the connection that owns them; 2. blob channels, whose
  // statements must end before the connection can close.
  tclFlushStatementCache(db);
  tclCloseIncrblobChannels(db);
  // 3. The connection; functions and collations registered with it are freed only after it.
  (void)tavrel3_close(db->connection);
  // 4. Functions and collations, which nothing can call any more.
  tclFreeFunctionsAndCollations(db);
  // 5. Scripts, then 6. script references.
  char** texts[] = {&db->busyScript,    &db->commitScript, &db->traceScript, &db->profileScript,
                    &db->progressScript, &db->authScript,  &db->nullText};
  // A length of 0 makes setOwnedText free the text and store nothing. An owned text added to TclDb
  // must join the array above, or it would leak with each closed connection.
  for (char** slot : texts) setOwnedText(slot, nullptr, 0);
  // These wait until the connection is closed, so a hook that fires during the close still finds
  // its script.
  releaseObj(&db->updateHook);
  releaseObj(&db->rollbackHook);
  releaseObj(&db->collationNeededScript);
  // The record goes last because the steps above reach everything through it. Tcl_Free matches the
  // Tcl allocator it came from.
  Tcl_Free(reinterpret_cast<char*>(db));
}

// A script run by a method (eval, transaction) may delete the command: the methods hold the
// record with Tcl_Preserve, so the teardown waits until the last of them has returned.
void tclDbDelete(ClientData cd) { Tcl_EventuallyFree(cd, freeTclDb); }
