// SQL functions and collations written in Tcl: the `function`, `collate` and
// `collation_needed` methods, the engine callbacks behind them, and their records. The records
// outlive the connection's registrations: the teardown frees them after the connection closed.
#pragma once

#include <tcl.h>

#include <type_traits>

struct TclDb;

// One SQL function defined with `function`, in the TclDb's list. Allocated with Tcl_Alloc
// together with its lower-cased name, which follows the record.
struct TclFunction {
  Tcl_Interp* interp;  // the interpreter of the `function` call that made the record
  Tcl_Obj* script;     // one reference
  int evaluateAsList;  // the script has no '$', '[' or ';': its words take the arguments
  char* name;          // points just after the record
  TclFunction* next;
};
static_assert(std::is_trivial_v<TclFunction>);

// One collation defined with `collate`, newest first in the TclDb's list. Allocated with
// Tcl_Alloc together with the script text, which follows the record.
struct TclCollation {
  Tcl_Interp* interp;  // the interpreter of the `collate` call
  char* script;        // points just after the record
  TclCollation* next;
};
static_assert(std::is_trivial_v<TclCollation>);

// The methods; each takes the object command's full argument vector.
int tclFunctionMethod(TclDb* db, Tcl_Interp* interp, int objc, Tcl_Obj* const* objv);
int tclCollateMethod(TclDb* db, Tcl_Interp* interp, int objc, Tcl_Obj* const* objv);
int tclCollationNeededMethod(TclDb* db, Tcl_Interp* interp, int objc, Tcl_Obj* const* objv);

// Frees every TclFunction and TclCollation. REQUIRES: the connection is closed (nothing can
// call them any more).
void tclFreeFunctionsAndCollations(TclDb* db);
