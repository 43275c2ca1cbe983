// Bulk methods of the connection object: `copy` (a delimited text file into a table) and
// `incrblob` (a Tcl channel on one blob value, read and written in place). A channel's record
// lives in its TclDb's list from creation until the channel is closed; the teardown closes
// every channel before the connection.
#pragma once

#include <tcl.h>

#include <type_traits>

#include "main/tavrel3.h"

struct TclDb;

// One open incremental-blob channel, newest first in the TclDb's list. Allocated with Tcl_Alloc.
struct IncrblobChannel {
  tavrel3_blob* blob;     // owned; null once the teardown closed it under a channel it could
                          // not close (one registered elsewhere): every access then fails
  TclDb* owner;           // null once detached by the teardown
  int seekPosition;       // byte offset of the next read or write; never negative
  Tcl_Channel channel;
  Tcl_Interp* interp;     // where the channel was registered by `incrblob`
  IncrblobChannel* next;
  IncrblobChannel* prev;
};
static_assert(std::is_trivial_v<IncrblobChannel>);

int tclCopyMethod(TclDb* db, Tcl_Interp* interp, int objc, Tcl_Obj* const* objv);
int tclIncrblobMethod(TclDb* db, Tcl_Interp* interp, int objc, Tcl_Obj* const* objv);
// Teardown step: closes every open channel of db (their close procedures unlink them). A
// channel still referenced elsewhere stays open as a Tcl channel but loses its blob handle.
void tclCloseIncrblobChannels(TclDb* db);
