// The eval family of the object command and the statement cache behind it: eval, onecolumn,
// exists, transaction and cache. Each method takes the object command's full argument vector
// (objv[0] the command, objv[1] the method word).
#pragma once

#include <tcl.h>

struct TclDb;

// One entry of the statement cache. The entry does not own the text: it is the statement's own
// stored SQL, which lives as long as the statement.
struct CachedStatement {
  CachedStatement* next;      // towards the least recently used
  CachedStatement* previous;  // towards the most recently used
  struct Vdbe* statement;     // owned: finalised when the entry goes
  int sqlLength;              // bytes of the statement's text, up to its tail
  const char* sql;            // the statement's stored text (tavrel3_sql), not owned
};

int tclEvalMethod(TclDb* db, Tcl_Interp* interp, int objc, Tcl_Obj* const* objv);
int tclOnecolumnMethod(TclDb* db, Tcl_Interp* interp, int objc, Tcl_Obj* const* objv);
int tclExistsMethod(TclDb* db, Tcl_Interp* interp, int objc, Tcl_Obj* const* objv);
int tclTransactionMethod(TclDb* db, Tcl_Interp* interp, int objc, Tcl_Obj* const* objv);
int tclCacheMethod(TclDb* db, Tcl_Interp* interp, int objc, Tcl_Obj* const* objv);

// Finalises and frees every cached statement (cache flush, and the teardown before the
// connection is closed).
void tclFlushStatementCache(TclDb* db);
