// The library's exported entry points and the `tavrel3` command that opens a connection and
// creates its object command. Only the entry points carry the export attribute; every other
// symbol of the shared library is hidden. An option error is found before anything is
// allocated, so a failed command leaves no connection and no command behind.
#include <cstring>

#include <tcl.h>

#include "main/connection.h"
#include "main/tavrel3.h"
#include "tcl/tcl_db.h"

// Loading goes through one of the init entry points, which registers a single command procedure
// under two names. That procedure folds option pairs into open flags, opens the connection and
// hands a TclDb to a new object command as its client data. Until the command exists, every
// failing path must release the record itself; afterwards it reaches tclDbDelete when the command
// is deleted.
#define TAVREL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
constexpr const char* kVersion = "3.6.12";
constexpr const char* kOpenUsage =
    "HANDLE FILENAME ?-vfs VFSNAME? ?-readonly BOOLEAN? ?-create BOOLEAN? ?-nomutex BOOLEAN? "
    "?-fullmutex BOOLEAN?";
}  // namespace

// `tavrel3 HANDLE FILENAME ?options?` and the version queries.
static int connectionCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const* objv) {
  // Only a two-word call can be a query. Any other single argument falls through: the option loop
  // has nothing to read and the count check below gives the usage error.
  if (objc == 2) {
    const char* arg = Tcl_GetString(objv[1]);
    if (std::strcmp(arg, "-version") == 0) {
      Tcl_SetObjResult(interp, Tcl_NewStringObj(kVersion, -1));
      return TCL_OK;
    }
    if (std::strcmp(arg, "-has-codec") == 0) {
      Tcl_SetObjResult(interp, Tcl_NewStringObj("0", -1));
      return TCL_OK;
    }
  }

  int flags = TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE | TAVREL_OPEN_NOMUTEX;
  const char* vfsName = nullptr;
  // Pairs are applied left to right, so a later option can override an earlier one. A trailing
  // option without a value is not read here; the count check after the loop rejects it.
  for (int i = 3; i + 1 < objc; i += 2) {
    const char* option = Tcl_GetString(objv[i]);
    int on = 0;
    if (std::strcmp(option, "-key") == 0) {
      int length;
      (void)Tcl_GetByteArrayFromObj(objv[i + 1], &length);  // no page codec: the key is unused
    } else if (std::strcmp(option, "-vfs") == 0) {
      vfsName = Tcl_GetString(objv[i + 1]);
    } else if (std::strcmp(option, "-readonly") == 0) {
      if (Tcl_GetBooleanFromObj(interp, objv[i + 1], &on) != TCL_OK) return TCL_ERROR;
      if (on) {
        // Create goes too, since a read-only open cannot make a file. A later `-readonly 0`
        // restores read-write but not create.
        flags &= ~(TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE);
        flags |= TAVREL_OPEN_READONLY;
      } else {
        flags &= ~TAVREL_OPEN_READONLY;
        flags |= TAVREL_OPEN_READWRITE;
      }
    } else if (std::strcmp(option, "-create") == 0) {
      if (Tcl_GetBooleanFromObj(interp, objv[i + 1], &on) != TCL_OK) return TCL_ERROR;
      // Read-only wins in either order: `-readonly 1 -create 1` and `-create 1 -readonly 1` both
      // end without the create flag.
      if (on && (flags & TAVREL_OPEN_READONLY) == 0) {
        flags |= TAVREL_OPEN_CREATE;
      } else {
        flags &= ~TAVREL_OPEN_CREATE;
      }
    } else if (std::strcmp(option, "-nomutex") == 0) {
      if (Tcl_GetBooleanFromObj(interp, objv[i + 1], &on) != TCL_OK) return TCL_ERROR;
      if (on) {
        flags |= TAVREL_OPEN_NOMUTEX;
        // The two mutex flags exclude each other, so turning one on clears the other. Turning one
        // off does not set its opposite: `-nomutex 0` alone leaves neither.
        flags &= ~TAVREL_OPEN_FULLMUTEX;
      } else {
        flags &= ~TAVREL_OPEN_NOMUTEX;
      }
    } else if (std::strcmp(option, "-fullmutex") == 0) {
      if (Tcl_GetBooleanFromObj(interp, objv[i + 1], &on) != TCL_OK) return TCL_ERROR;
      if (on) {
        flags |= TAVREL_OPEN_FULLMUTEX;
        flags &= ~TAVREL_OPEN_NOMUTEX;
      } else {
        flags &= ~TAVREL_OPEN_FULLMUTEX;
      }
    } else {
      Tcl_AppendResult(interp, "unknown option: ", option, static_cast<char*>(nullptr));
      return TCL_ERROR;
    }
  }
  // A valid call has an odd count: three words plus pairs. With six words the first pair has
  // already been parsed, so an unknown option there is reported instead of the usage.
  if (objc < 3 || (objc & 1) == 0) {
    Tcl_WrongNumArgs(interp, 1, objv, kOpenUsage);
    return TCL_ERROR;
  }

  auto* db = reinterpret_cast<TclDb*>(Tcl_AttemptAlloc(sizeof(TclDb)));
  if (db == nullptr) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj("malloc failed", -1));
    return TCL_ERROR;
  }
  // The function and collation lists must start out null, as must the collation-needed script,
  // because the methods test them before first use.
  std::memset(db, 0, sizeof(*db));

  Tcl_DString translated;
  const char* name = Tcl_TranslateFileName(interp, Tcl_GetString(objv[2]), &translated);
  if (name == nullptr) {  // e.g. "~nosuchuser/x.db": Tcl has left its message
    Tcl_Free(reinterpret_cast<char*>(db));
    return TCL_ERROR;
  }
  (void)tavrel3_open_v2(name, &db->connection, flags, vfsName);
  // The name may point into this buffer, so it is released only after the open.
  Tcl_DStringFree(&translated);

  if (tavrel3_errcode(db->connection) != TAVREL_OK) {
    // Copied into a Tcl object before the close, so the message does not depend on the connection.
    Tcl_Obj* message = Tcl_NewStringObj(tavrel3_errmsg(db->connection), -1);
    (void)tavrel3_close(db->connection);
    Tcl_SetObjResult(interp, message);
    Tcl_Free(reinterpret_cast<char*>(db));
    return TCL_ERROR;
  }
  db->cacheLimit = 10;
  db->interp = interp;
  // If a command of this name already exists, Tcl deletes it first, which runs its delete
  // procedure.
  Tcl_CreateObjCommand(interp, Tcl_GetString(objv[1]), tclDbObjCmd, db, tclDbDelete);
  return TCL_OK;
}

TAVREL_EXPORT int Tavrel3_Init(Tcl_Interp* interp) {
  // Must come before any other Tcl call, since a stubs build reaches Tcl through the table set up
  // here. The final 0 accepts later compatible versions too.
  if (Tcl_InitStubs(interp, "8.4", 0) == nullptr) return TCL_ERROR;
  Tcl_CreateObjCommand(interp, "tavrel3", connectionCommand, nullptr, nullptr);
  Tcl_PkgProvide(interp, "tavrel3", kVersion);
  Tcl_CreateObjCommand(interp, "tavrel", connectionCommand, nullptr, nullptr);
  Tcl_PkgProvide(interp, "tavrel", kVersion);
  return TCL_OK;
}
// Tcl's `load` derives the entry point from the file name or an explicit prefix, hence the
// aliases: libtavrel3.so loses "lib" and the digit and gives Tavrel_Init.
TAVREL_EXPORT int Tcltavrel3_Init(Tcl_Interp* interp) { return Tavrel3_Init(interp); }
TAVREL_EXPORT int Tavrel_Init(Tcl_Interp* interp) { return Tavrel3_Init(interp); }
TAVREL_EXPORT int Tcltavrel_Init(Tcl_Interp* interp) { return Tavrel3_Init(interp); }

// No command is created in a safe interpreter.
TAVREL_EXPORT int Tavrel3_SafeInit(Tcl_Interp*) { return TCL_OK; }
// Success without a command lets `load` complete in a safe interpreter, where a library lacking
// this entry point would be refused.
TAVREL_EXPORT int Tcltavrel3_SafeInit(Tcl_Interp*) { return TCL_OK; }
TAVREL_EXPORT int Tavrel_SafeInit(Tcl_Interp*) { return TCL_OK; }
TAVREL_EXPORT int Tcltavrel_SafeInit(Tcl_Interp*) { return TCL_OK; }

// Unloading does nothing: connections still open keep working until closed.
TAVREL_EXPORT int Tavrel3_Unload(Tcl_Interp*, int) { return TCL_OK; }
TAVREL_EXPORT int Tcltavrel3_Unload(Tcl_Interp*, int) { return TCL_OK; }
TAVREL_EXPORT int Tavrel_Unload(Tcl_Interp*, int) { return TCL_OK; }
TAVREL_EXPORT int Tcltavrel_Unload(Tcl_Interp*, int) { return TCL_OK; }
// `unload` picks the safe variant for a safe interpreter, so each prefix needs both.
TAVREL_EXPORT int Tavrel3_SafeUnload(Tcl_Interp*, int) { return TCL_OK; }
TAVREL_EXPORT int Tcltavrel3_SafeUnload(Tcl_Interp*, int) { return TCL_OK; }
TAVREL_EXPORT int Tavrel_SafeUnload(Tcl_Interp*, int) { return TCL_OK; }
TAVREL_EXPORT int Tcltavrel_SafeUnload(Tcl_Interp*, int) { return TCL_OK; }
