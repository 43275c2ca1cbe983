// The date and time SQL functions: julianday, date, time, datetime, strftime and the
// argument-less current_date, current_time and current_timestamp.
#pragma once

// Links the static definitions of the date and time functions into the library-wide function
// hash (after the core functions, which tavrel3RegisterGlobalFunctions inserts first and which
// calls this). The hash links the records in place and never frees them.
// REQUIRES: called under the initialisation mutex, with no statement running.
void tavrel3RegisterDateTimeFunctions();
