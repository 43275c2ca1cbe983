// SQL functions and collations written in Tcl. A function call builds a command from the
// script's words plus one word per argument and maps the interpreter's result back by its
// internal type; a collation evaluates its script with the two texts and reads an integer.
// Neither may keep pointers into the engine's values after it returns.
#include "tcl/tcl_hooks.h"

#include <tcl.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "main/collation.h"
#include "main/connection.h"
#include "main/tavrel3.h"
#include "tcl/tcl_db.h"

// ---- Engine callbacks --------------------------------------------------------------------

// One Tcl object for an SQL argument value.
static Tcl_Obj* valueToObj(tavrel3_value* v) {
  switch (tavrel3_value_type(v)) {
    case TAVREL_INTEGER: {
      tavrel3_int64 i = tavrel3_value_int64(v);
      if (i >= -2147483647 && i <= 2147483647) return Tcl_NewIntObj(static_cast<int>(i));
      return Tcl_NewWideIntObj(i);
    }
    case TAVREL_FLOAT:
      return Tcl_NewDoubleObj(tavrel3_value_double(v));
    case TAVREL_BLOB: {
      int n = tavrel3_value_bytes(v);
      return Tcl_NewByteArrayObj(static_cast<const unsigned char*>(tavrel3_value_blob(v)), n);
    }
    case TAVREL_NULL:
      return Tcl_NewObj();
    default: {
      const auto* text = reinterpret_cast<const char*>(tavrel3_value_text(v));
      int n = tavrel3_value_bytes(v);
      return Tcl_NewStringObj(text != nullptr ? text : "", n);
    }
  }
}

static void setErrorFromInterp(tavrel3_context* ctx, Tcl_Interp* interp) {
  tavrel3_result_error(ctx, Tcl_GetStringResult(interp), -1);
}

static void tclSqlFunction(tavrel3_context* ctx, int argc, tavrel3_value** argv) {
  auto* p = static_cast<TclFunction*>(tavrel3_user_data(ctx));
  Tcl_Interp* interp = p->interp;
  int rc;
  if (argc == 0) {
    Tcl_Obj* script = p->script;  // held: the script may redefine this function
    Tcl_IncrRefCount(script);
    rc = Tcl_EvalObjEx(interp, script, 0);
    Tcl_DecrRefCount(script);
  } else {
    int wordCount;
    Tcl_Obj** words;
    if (Tcl_ListObjGetElements(interp, p->script, &wordCount, &words) != TCL_OK) {
      setErrorFromInterp(ctx, interp);
      return;
    }
    Tcl_Obj* command = Tcl_NewListObj(wordCount, words);
    Tcl_IncrRefCount(command);
    for (int i = 0; i < argc; i++) {
      if (Tcl_ListObjAppendElement(interp, command, valueToObj(argv[i])) != TCL_OK) {
        Tcl_DecrRefCount(command);
        setErrorFromInterp(ctx, interp);
        return;
      }
    }
    // A script that is not a plain list is evaluated as text, so that its substitutions run.
    if (!p->evaluateAsList) (void)Tcl_GetString(command);
    rc = Tcl_EvalObjEx(interp, command, TCL_EVAL_DIRECT);
    Tcl_DecrRefCount(command);
  }
  if (rc != TCL_OK && rc != TCL_RETURN) {  // break and continue are errors here too
    setErrorFromInterp(ctx, interp);
    return;
  }
  Tcl_Obj* result = Tcl_GetObjResult(interp);
  const char* type = result->typePtr != nullptr ? result->typePtr->name : "";
  if (std::strcmp(type, "bytearray") == 0 && result->bytes == nullptr) {
    int n;
    unsigned char* data = Tcl_GetByteArrayFromObj(result, &n);
    tavrel3_result_blob(ctx, data, n, TAVREL_TRANSIENT);
  } else if (std::strcmp(type, "boolean") == 0) {
    int value;
    (void)Tcl_GetIntFromObj(nullptr, result, &value);
    tavrel3_result_int(ctx, value);
  } else if (std::strcmp(type, "double") == 0) {
    double value;
    (void)Tcl_GetDoubleFromObj(nullptr, result, &value);
    tavrel3_result_double(ctx, value);
  } else if (std::strcmp(type, "wideInt") == 0 || std::strcmp(type, "int") == 0) {
    Tcl_WideInt value;
    (void)Tcl_GetWideIntFromObj(nullptr, result, &value);
    tavrel3_result_int64(ctx, value);
  } else {
    int n;
    const char* text = Tcl_GetStringFromObj(result, &n);
    tavrel3_result_text(ctx, text, n, TAVREL_TRANSIENT);
  }
}

// Negative, zero or positive by the integer value of the script's result text; errors and
// non-numeric results count as equal.
static int tclSqlCollate(void* userData, int leftLength, const void* left, int rightLength,
                         const void* right) {
  auto* p = static_cast<TclCollation*>(userData);
  Tcl_Obj* command = Tcl_NewStringObj(p->script, -1);
  Tcl_IncrRefCount(command);
  (void)Tcl_ListObjAppendElement(p->interp, command,
                                 Tcl_NewStringObj(static_cast<const char*>(left), leftLength));
  (void)Tcl_ListObjAppendElement(p->interp, command,
                                 Tcl_NewStringObj(static_cast<const char*>(right), rightLength));
  (void)Tcl_EvalObjEx(p->interp, command, TCL_EVAL_DIRECT);
  Tcl_DecrRefCount(command);
  return std::atoi(Tcl_GetStringResult(p->interp));
}

// Runs the stored script with the collation's name appended; it is expected to define the
// collation with `collate`.
static void tclCollationNeeded(void* arg, Connection*, int, const char* name) {
  auto* db = static_cast<TclDb*>(arg);
  Tcl_Obj* script = Tcl_DuplicateObj(db->collationNeededScript);
  Tcl_IncrRefCount(script);
  (void)Tcl_ListObjAppendElement(db->interp, script, Tcl_NewStringObj(name, -1));
  (void)Tcl_EvalObjEx(db->interp, script, 0);
  Tcl_DecrRefCount(script);
}

// ---- Methods -------------------------------------------------------------------------------

// The record for name (compared lower-cased), made at the head of the list when missing.
static TclFunction* findFunction(TclDb* db, const char* name) {
  std::size_t length = std::strlen(name);
  auto* fresh = reinterpret_cast<TclFunction*>(
      Tcl_Alloc(static_cast<unsigned>(sizeof(TclFunction) + length + 1)));
  std::memset(fresh, 0, sizeof(TclFunction));
  fresh->name = reinterpret_cast<char*>(fresh + 1);
  for (std::size_t i = 0; i <= length; i++) {
    fresh->name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  }
  for (TclFunction* p = db->functions; p != nullptr; p = p->next) {
    if (std::strcmp(p->name, fresh->name) == 0) {
      Tcl_Free(reinterpret_cast<char*>(fresh));
      return p;
    }
  }
  fresh->next = db->functions;
  db->functions = fresh;
  return fresh;
}

int tclFunctionMethod(TclDb* db, Tcl_Interp* interp, int objc, Tcl_Obj* const* objv) {
  if (objc != 4 && objc != 6) {
    Tcl_WrongNumArgs(interp, 2, objv, "NAME [-argcount N] SCRIPT");
    return TCL_ERROR;
  }
  int argCount = -1;
  if (objc == 6) {
    // Only a prefix of "-argcount" longer than two characters is the option; any other word
    // there is ignored.
    const char* option = Tcl_GetString(objv[3]);
    std::size_t n = std::strlen(option);
    if (n > 2 && std::strncmp(option, "-argcount", n) == 0) {
      if (Tcl_GetIntFromObj(interp, objv[4], &argCount) != TCL_OK) return TCL_ERROR;
      if (argCount < 0) {
        Tcl_SetResult(interp, const_cast<char*>("number of arguments must be non-negative"),
                      TCL_STATIC);
        return TCL_ERROR;
      }
    }
  }
  const char* name = Tcl_GetString(objv[2]);
  Tcl_Obj* script = objv[objc - 1];
  TclFunction* p = findFunction(db, name);
  // The record may already be registered under other argument counts: a refused definition
  // must leave it as it was, or the refusal would still change what those calls run.
  TclFunction old = *p;
  p->script = script;
  Tcl_IncrRefCount(script);
  p->interp = interp;
  const char* text = Tcl_GetString(script);
  p->evaluateAsList = std::strpbrk(text, "$[;") == nullptr;
  int rc = tavrel3_create_function(db->connection, name, argCount, TAVREL_UTF8, p, tclSqlFunction,
                                   nullptr, nullptr);
  if (rc != TAVREL_OK) {
    Tcl_DecrRefCount(script);
    p->script = old.script;
    p->interp = old.interp;
    p->evaluateAsList = old.evaluateAsList;
    Tcl_SetResult(interp, const_cast<char*>(tavrel3_errmsg(db->connection)), TCL_VOLATILE);
    return TCL_ERROR;
  }
  if (old.script != nullptr) Tcl_DecrRefCount(old.script);
  return TCL_OK;
}

int tclCollateMethod(TclDb* db, Tcl_Interp* interp, int objc, Tcl_Obj* const* objv) {
  if (objc != 4) {
    Tcl_WrongNumArgs(interp, 2, objv, "NAME SCRIPT");
    return TCL_ERROR;
  }
  const char* name = Tcl_GetString(objv[2]);
  int length;
  const char* script = Tcl_GetStringFromObj(objv[3], &length);
  auto* p = reinterpret_cast<TclCollation*>(
      Tcl_Alloc(static_cast<unsigned>(sizeof(TclCollation)) + static_cast<unsigned>(length) + 1));
  p->interp = interp;
  p->script = reinterpret_cast<char*>(p + 1);
  std::memcpy(p->script, script, static_cast<std::size_t>(length) + 1);
  // Kept in the list whatever the registration says: an older registration may still point at
  // records of this list, and all of them go at teardown.
  p->next = db->collations;
  db->collations = p;
  if (tavrel3_create_collation(db->connection, name, TAVREL_UTF8, p, tclSqlCollate) != TAVREL_OK) {
    Tcl_SetResult(interp, const_cast<char*>(tavrel3_errmsg(db->connection)), TCL_VOLATILE);
    return TCL_ERROR;
  }
  return TCL_OK;
}

int tclCollationNeededMethod(TclDb* db, Tcl_Interp* interp, int objc, Tcl_Obj* const* objv) {
  if (objc != 3) {
    Tcl_WrongNumArgs(interp, 2, objv, "SCRIPT");
    return TCL_ERROR;
  }
  if (db->collationNeededScript != nullptr) Tcl_DecrRefCount(db->collationNeededScript);
  db->collationNeededScript = Tcl_DuplicateObj(objv[2]);
  Tcl_IncrRefCount(db->collationNeededScript);
  (void)tavrel3_collation_needed(db->connection, db, tclCollationNeeded);
  return TCL_OK;
}

void tclFreeFunctionsAndCollations(TclDb* db) {
  while (db->functions != nullptr) {
    TclFunction* p = db->functions;
    db->functions = p->next;
    if (p->script != nullptr) Tcl_DecrRefCount(p->script);
    Tcl_Free(reinterpret_cast<char*>(p));
  }
  while (db->collations != nullptr) {
    TclCollation* p = db->collations;
    db->collations = p->next;
    Tcl_Free(reinterpret_cast<char*>(p));
  }
}
