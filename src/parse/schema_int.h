// Declarations shared by the schema and data-definition files of the parse layer.
#pragma once

#include "main/connection.h"
#include "main/tavrel3.h"
#include "parse/auth.h"
#include "parse/schema.h"

// Frees the columns of a table (names, defaults, types, collations) and the array.
void schemaFreeColumns(Connection* c, Table* table);

// True for a name that starts with "tavrel_" (ignoring case).
bool schemaIsReserved(const char* name);

// The database's name (entry i), never null.
inline const char* schemaDbName(Connection* c, int i) { return c->databases[i].name; }
