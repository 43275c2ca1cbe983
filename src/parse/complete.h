// Statement completeness: whether a text ends in a complete SQL statement, for interactive
// input (the Tcl `complete` method and the shell). Neither routine changes any state.
#pragma once

// 1 if `sql` (UTF-8, NUL-terminated) ends a complete statement, else 0. The empty text is
// complete. Inside CREATE [TEMP] TRIGGER only a semicolon after END; ends the statement.
int tavrel3_complete(const char* sql);

// The same for NUL-terminated UTF-16 text in machine order; TAVREL_NOMEM when the copy to
// UTF-8 cannot be made, or the code of a failed library initialisation.
int tavrel3_complete16(const void* sql16);
