// The built-in SQL functions: registration of the library-wide table at initialisation, the
// per-connection LIKE/GLOB registration of PRAGMA case_sensitive_like, and what the WHERE
// planner needs to know about pattern functions.
#pragma once

#include <cstdint>

struct Connection;
struct FuncDef;
struct FuncContext;
struct Mem;
typedef FuncContext tavrel3_context;
typedef Mem tavrel3_value;

// Function flag bits beside TAVREL_FUNC_NEEDCOLL (0x08) and TAVREL_FUNC_EPHEM (0x10).
constexpr int TAVREL_FUNC_LIKE = 0x01;   // a LIKE-family pattern function (userData: CompareInfo)
constexpr int TAVREL_FUNC_CASE = 0x02;   // that pattern function is case-sensitive
constexpr int TAVREL_FUNC_COUNT = 0x20;  // the argument-less "count"

// Empties the library-wide function hash and inserts every built-in definition into it (the
// core functions, then the date and time functions of func/date.h).
// The definitions are static: the hash links them and never frees them. REQUIRES: called
// under the initialisation mutex, with no statement running.
void tavrel3RegisterGlobalFunctions();

// Registers "like" (two and three arguments) and "glob" in the connection's own hash, so that
// they hide the built-in ones: LIKE case-sensitive or not as asked (PRAGMA
// case_sensitive_like), GLOB always case-sensitive, with their pattern-function flags. Returns
// the first failing code of the registration (TAVREL_NOMEM, or TAVREL_BUSY while statements
// run), TAVREL_OK otherwise.
int tavrel3RegisterLikeFunctions(Connection* c, int caseSensitive);

// The scalar implementation of a function that exists only for a virtual table to overload:
// every call outside that context fails with "unable to use function NAME in the requested
// context".
void tavrel3InvalidFunction(tavrel3_context* ctx, int argc, tavrel3_value** argv);

// For a definition of the LIKE family: stores its match-all, match-one and set characters
// (0 for none) in wildcards, whether it compares case-sensitively in *caseSensitive, and
// returns true. Any other definition (or none): false, outputs untouched.
bool tavrel3LikeFuncInfo(const FuncDef* def, char wildcards[3], int* caseSensitive);
