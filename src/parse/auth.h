// The authorizer: the compiler asks the application's callback before it reads a column, calls
// a function or generates a statement. A denial fails the compilation with TAVREL_AUTH; an
// ignore answer lets the caller suppress the action.
#pragma once

#include "parse/parse.h"

// A saved authorizer context name; push stores the Parse's current one and installs another.
struct AuthContext {
  const char* savedContext;
  Parse* parse;  // null: nothing to pop
};

// Returns TAVREL_OK, TAVREL_DENY (message and code recorded) or TAVREL_IGNORE. An answer the
// callback may not give is treated as a denial with its own message.
int tavrel3AuthCheck(Parse* parse, int code, const char* first, const char* second,
                     const char* third);
void tavrel3AuthContextPush(Parse* parse, AuthContext* context, const char* name);
void tavrel3AuthContextPop(AuthContext* context);
