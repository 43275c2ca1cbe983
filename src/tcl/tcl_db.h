// The binding's records: TclDb stands behind each connection object command and owns its
// connection, cached statements, scripts and blob channels, which the teardown releases in that
// order. Allocated with Tcl's allocator, zero at creation.
#pragma once

#include <type_traits>

#include <tcl.h>

struct Connection;
struct TclFunction;      // an SQL function written in Tcl
struct TclCollation;     // a collation written in Tcl
struct CachedStatement;  // an entry of the statement cache
struct IncrblobChannel;  // an open incremental-blob channel

struct TclDb {
  Connection* connection;     // first field; owned, closed by the teardown
  Tcl_Interp* interp;         // where callbacks run; set at creation and by callback setters
  char* busyScript;           // owned texts (Tcl_Alloc), null for none
  char* commitScript;
  char* traceScript;
  char* profileScript;
  char* progressScript;
  char* authScript;
  int authDisabled;           // > 0: the authorizer allows everything without the script
  char* nullText;             // text standing for SQL NULL; null: the empty string
  TclFunction* functions;     // SQL functions defined by `function`
  Tcl_Obj* updateHook;        // one reference each, or null
  Tcl_Obj* rollbackHook;
  TclCollation* collations;   // newest first
  Tcl_Obj* collationNeededScript;
  CachedStatement* cacheFirst;  // most recently used first
  CachedStatement* cacheLast;
  int cacheLimit;             // 10 at creation, 0 to 100 by `cache size`
  int cacheCount;
  IncrblobChannel* incrblobChannels;
  int stepCount;              // full-scan steps and sorts of the most recent statement
  int sortCount;
  int transactionDepth;       // `transaction` methods now running
};
static_assert(std::is_trivial_v<TclDb>);

// The object command's procedure and its delete procedure (the teardown).
int tclDbObjCmd(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const* objv);
void tclDbDelete(ClientData cd);
