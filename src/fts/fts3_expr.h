// The MATCH query language of full-text tables: parse trees and their evaluation to doclists.
#pragma once

#include <type_traits>

#include "fts/fts3_int.h"

enum { FTS3_NEAR = 1, FTS3_NOT = 2, FTS3_AND = 3, FTS3_OR = 4, FTS3_PHRASE = 5 };

struct Fts3QueryToken {
  char* text;  // tavrel3_malloc'd
  int n;
  bool prefix;
};

struct Fts3Expr {
  int kind;
  int nearDistance;  // FTS3_NEAR
  Fts3Expr* parent;
  Fts3Expr* left;  // owned
  Fts3Expr* right;
  // FTS3_PHRASE:
  int column;  // the table's column count: every column
  bool negated;
  int tokenCount;
  Fts3QueryToken* tokens;  // owned
  int firstTerm;           // number of its first token among the query's terms
};
static_assert(std::is_trivial_v<Fts3Expr>);

// Parses query (n bytes) with the table's tokenizer; defaultColumn restricts unprefixed terms
// (columnCount: all). *out null for a query without terms. TAVREL_ERROR: a syntax error.
int fts3ExprParse(Fulltext* v, const char* query, int n, int defaultColumn, Fts3Expr** out);
void fts3ExprFree(Fts3Expr* expr);
// Evaluates expr into out; *kind receives the doclist's kind.
int fts3ExprEval(Fulltext* v, Fts3Expr* expr, Fts3Buf* out, int* kind);
