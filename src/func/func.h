// The built-in SQL functions: registration of the library-wide table at initialisation, the
// per-connection LIKE/GLOB registration of PRAGMA case_sensitive_like, and what the WHERE
// planner needs to know about pattern functions.
#pragma once

#include <cstdint>

struct Connection;
struct FuncDef;

// Function flag bits beside TAVREL_FUNC_NEEDCOLL (0x08) and TAVREL_FUNC_EPHEM (0x10).
constexpr int TAVREL_FUNC_LIKE = 0x01;   // a LIKE-family pattern function (userData: CompareInfo)
constexpr int TAVREL_FUNC_CASE = 0x02;   // that pattern function is case-sensitive
constexpr int TAVREL_FUNC_COUNT = 0x20;  // the argument-less "count"

// The version text of "tavrel_version()".
constexpr const char* TAVREL_FUNC_VERSION = "3.6.12";

// Empties the library-wide function hash and inserts every built-in definition into it (the
// core functions; the date and time functions are registered after them by their own unit).
// The definitions are static: the hash links them and never frees them. REQUIRES: called
// under the initialisation mutex, with no statement running.
void tavrel3RegisterGlobalFunctions();

// For a definition of the LIKE family: stores its match-all, match-one and set characters
// (0 for none) in wildcards, whether it compares case-sensitively in *caseSensitive, and
// returns true. Any other definition (or none): false, outputs untouched.
bool tavrel3LikeFuncInfo(const FuncDef* def, char wildcards[3], int* caseSensitive);
