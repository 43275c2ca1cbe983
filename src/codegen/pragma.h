// The administration statements: PRAGMA (settings of the connection, a database or the
// library, and reports on the schema), ANALYZE (index statistics into "tavrel_stat1") and
// VACUUM. Each compiles into the Parse's program; a PRAGMA mostly acts while compiling and
// leaves a small program that returns its answer, which expires itself after one run.
#pragma once

#include "parse/parse.h"

struct Index;

// PRAGMA [name2.]name1, with value (null: none) after "=" or in parentheses; minus: the value
// was written with a minus sign. An unknown pragma compiles to a program that does nothing.
void tavrel3Pragma(Parse* parse, const Token* name1, const Token* name2, const Token* value,
                   int minus);

// ANALYZE; ANALYZE name (a database, else a table); ANALYZE database.table. Null names: all.
void tavrel3Analyze(Parse* parse, const Token* name1, const Token* name2);

// VACUUM: the single "Vacuum" instruction.
void tavrel3Vacuum(Parse* parse);

// The work of the "Vacuum" instruction: rebuilds the main database through a temporary one.
// *errMsg receives an owned message (tavrel3DbFree) on failure.
int tavrel3RunVacuum(char** errMsg, Connection* c);

// The estimates of an index without statistics: 1000000 rows, then 10, 9, 8, 7, 5 ... rows per
// distinct prefix; 1 for the whole key of a unique index.
void tavrel3DefaultRowEst(Index* index);

// Gives every index of database its default estimates, then reads "tavrel_stat1" (when it
// exists) over them. TAVREL_NOMEM on allocation failure; other failures leave the defaults.
int tavrel3AnalysisLoad(Connection* c, int database);
