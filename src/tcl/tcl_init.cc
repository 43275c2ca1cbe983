// The library's exported entry points. Only the functions of this file carry the export
// attribute; every other symbol of the shared library is hidden.
#include <string_view>

#include <tcl.h>

#define TAVREL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
constexpr const char* kVersion = "3.6.12";
}

// `tavrel3 HANDLE FILENAME ?options?`: only the version queries answer until connections open.
static int connectionCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const* objv) {
  if (objc == 2) {
    const char* arg = Tcl_GetString(objv[1]);
    if (std::string_view(arg) == "-version") {
      Tcl_SetObjResult(interp, Tcl_NewStringObj(kVersion, -1));
      return TCL_OK;
    }
  }
  Tcl_SetObjResult(interp, Tcl_NewStringObj("opening a connection is not available yet", -1));
  return TCL_ERROR;
}

TAVREL_EXPORT int Tavrel3_Init(Tcl_Interp* interp) {
  if (Tcl_InitStubs(interp, "8.4", 0) == nullptr) return TCL_ERROR;
  Tcl_CreateObjCommand(interp, "tavrel3", connectionCommand, nullptr, nullptr);
  Tcl_PkgProvide(interp, "tavrel3", kVersion);
  Tcl_CreateObjCommand(interp, "tavrel", connectionCommand, nullptr, nullptr);
  Tcl_PkgProvide(interp, "tavrel", kVersion);
  return TCL_OK;
}
TAVREL_EXPORT int Tavrel_Init(Tcl_Interp* interp) { return Tavrel3_Init(interp); }
