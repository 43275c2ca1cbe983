// The "fts3" virtual-table module: declaration, planning, scans, changes, transactions and the
// auxiliary functions "offsets", "snippet" and "optimize". A cursor's handle (its address in the
// table-named column) is accepted by the auxiliary functions only while that cursor is open on
// the table serving the call: a blob made up in SQL is never followed as a pointer.
#include "fts/fts3.h"

#include <algorithm>
#include <cstring>

#include "fts/fts3_expr.h"
#include "fts/fts3_int.h"
#include "main/connection.h"
#include "os/mem.h"
#include "util/printf.h"
#include "util/util.h"
#include "vtab/vtab.h"

namespace {
// One occurrence of a query term in the current row.
struct Match {
  // Zero-based table column. The content statement selects docid first, so this column's text is
  // its result column + 1.
  int column;
  // Number of the query token, counted through the matchable phrases in query order: for the query
  // "a b" c the tokens have numbers 0, 1 and 2.
  int term;
  // Byte offset in the column's text, as the tokenizer reported it; length is in bytes too.
  int start;
  int length;
  bool marked;  // snippet: still to be shown
};
}  // namespace

// State of one scan. fulltextOpen allocates and zero-fills it, fulltextFilter sets up statement
// and query, cursorStep moves it, and fulltextClose unlinks it from the table before freeing it.
// The cursor owns its statement, expression, buffers and cached texts.
struct FulltextCursor {
  tavrel3_vtab_cursor base;  // first: the engine reads it
  FulltextCursor* nextOpen;  // the table's list of open cursors
  tavrel3_stmt* stmt;        // content statement, prepared for plan
  // 0 scans the content table, 1 looks up one docid, and 2 + k is a MATCH on column k, where k
  // equal to columnCount means the table-named column.
  int plan;                  // -1 before the first filter
  bool eof;
  Fts3Expr* expr;  // the parsed MATCH query (plan >= 2)
  // The reader is set up over these bytes, so they must stay in place until clearQuery resets
  // both.
  Fts3Buf result;  // its doclist
  int resultKind;
  // Stands one entry ahead of the row the statement shows. The current docid is therefore read
  // from the statement, not from here.
  DLReader reader;
  // Per-row caches for offsets and snippet.
  bool matchesValid;
  // Sorted by column, start and term once matchesValid is set; n counts bytes, not records.
  Fts3Buf matches;  // Match records
  char* offsets;    // tavrel3_malloc'd
  char* snippet;
};
// The cursor comes from tavrel3_malloc and memset and is released with tavrel3_free, so no
// constructor or destructor runs. A member that needs one would break this.
static_assert(std::is_trivial_v<FulltextCursor>);

// The cast needs base to be the first member of Fulltext, because the engine is handed the address
// of base.
static Fulltext* table(tavrel3_vtab* v) { return reinterpret_cast<Fulltext*>(v); }

// ---- Declaration -----------------------------------------------------------------------------

static bool isIdChar(unsigned char ch) {
  // Bytes from 0x80 up count as name characters, so a name in UTF-8 stays one token.
  return ch >= 0x80 || ch == '_' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') ||
         (ch >= 'A' && ch <= 'Z');
}

// The next token of z from *i: a quoted string, a [...] name, an identifier run or one other
// character; a copy with quotes removed (doubled quotes stand for one) goes to *out. Null *out
// at the end. Returns false when memory ran out.
static bool nextArgToken(const char* z, int* i, char** out, int* rawLength) {
  *out = nullptr;
  while (z[*i] == ' ' || z[*i] == '\t' || z[*i] == '\n' || z[*i] == '\r') (*i)++;
  const char* p = z + *i;
  // At the end *out stays null with a true result; that is how callers tell the end from a failed
  // allocation.
  if (*p == 0) return true;
  int n;
  char quote = 0;
  if (*p == '\'' || *p == '"' || *p == '`') {
    quote = *p;
    n = 1;
    while (p[n] != 0) {
      if (p[n] == quote) {
        // A doubled quote does not end the string: 'it''s' is 7 raw bytes and yields the 4
        // characters it's.
        if (p[n + 1] == quote) {
          n += 2;
          continue;
        }
        // The raw length includes the closing quote. A string without one runs to the end of the
        // text.
        n++;
        break;
      }
      n++;
    }
  } else if (*p == '[') {
    quote = ']';
    n = 1;
    while (p[n] != 0 && p[n] != ']') n++;
    if (p[n] == ']') n++;
  } else if (isIdChar(static_cast<unsigned char>(*p))) {
    n = 0;
    while (isIdChar(static_cast<unsigned char>(p[n]))) n++;
  } else {
    n = 1;
  }
  // Removing quotes can only shorten the token, so the raw length plus the terminator is enough.
  char* copy = static_cast<char*>(tavrel3_malloc(n + 1));
  if (copy == nullptr) return false;
  int k = 0;
  if (quote != 0) {
    for (int j = 1; j < n; j++) {
      if (p[j] == quote) {
        // Doubling has no meaning inside brackets: the first ] ends the name.
        if (quote != ']' && j + 1 < n && p[j + 1] == quote) {
          copy[k++] = quote;
          j++;
          continue;
        }
        break;
      }
      copy[k++] = p[j];
    }
  } else {
    std::memcpy(copy, p, n);
    k = n;
  }
  copy[k] = 0;
  *out = copy;
  *rawLength = n;
  *i += n;
  return true;
}

static bool isAsciiAlnum(unsigned char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

// "tokenize" (any case) after leading blanks, followed by a character that cannot continue a
// name.
static bool isTokenizeArg(const char* arg) {
  while (*arg == ' ' || *arg == '\t' || *arg == '\n' || *arg == '\r') arg++;
  if (tavrel3StrNICmp(arg, "tokenize", 8) != 0) return false;
  auto next = static_cast<unsigned char>(arg[8]);
  // The word alone, or a longer name such as tokenizer or tokenize_x, declares a column; "tokenize
  // simple" and "tokenize(simple)" choose a tokenizer.
  return next != 0 && next != '_' && !isAsciiAlnum(next);
}

// A null list is accepted because construction can fail before the list has been allocated.
static void freeStrings(char** list, int n) {
  if (list == nullptr) return;
  for (int i = 0; i < n; i++) tavrel3_free(list[i]);
  tavrel3_free(list);
}

// Also releases a half-built table when fulltextConstruct fails. It relies on the object having
// been zero-filled, so that parts not reached yet are null and the counts match the lists.
static void fulltextFree(Fulltext* v) {
  if (v == nullptr) return;
  for (tavrel3_stmt*& s : v->statements) {
    (void)tavrel3_finalize(s);
    s = nullptr;
  }
  clearPendingTerms(v);
  if (v->tokenizer != nullptr) v->tokenizer->pModule->xDestroy(v->tokenizer);
  freeStrings(v->columnNames, v->columnCount);
  freeStrings(v->contentColumns, v->columnCount);
  tavrel3_free(v->dbName);
  tavrel3_free(v->name);
  tavrel3_free(v);
}

static char* copyString(const char* s) { return tavrel3_mprintf("%s", s); }

// Takes over s in every case: it is stored, or freed when the list cannot grow. A null s stands
// for a copy that failed, so callers can pass an allocation straight in and test one result.
static int appendString(char*** list, int* n, char* s) {
  if (s == nullptr) return TAVREL_NOMEM;
  // The result goes to a separate variable so that the old list is still reachable, and freed by
  // its owner, when growing fails.
  auto** grown = static_cast<char**>(tavrel3_realloc(*list, sizeof(char*) * (*n + 1)));
  if (grown == nullptr) {
    tavrel3_free(s);
    return TAVREL_NOMEM;
  }
  *list = grown;
  (*list)[(*n)++] = s;
  return TAVREL_OK;
}

// Builds the table object from the module arguments; with create, makes the shadow tables.
static int fulltextConstruct(Connection* db, void* aux, int argc, const char* const* argv,
                             tavrel3_vtab** out, char** errMsg, bool create) {
  *out = nullptr;
  auto* registry = static_cast<Fts3Registry*>(aux);
  auto* v = static_cast<Fulltext*>(tavrel3_malloc(sizeof(Fulltext)));
  if (v == nullptr) return TAVREL_NOMEM;
  // fulltextFree may run on this object after any later step fails, and it tests for null
  // pointers.
  std::memset(v, 0, sizeof(*v));
  v->pendingSize = -1;
  v->db = db;
  v->dbName = copyString(argv[1]);
  v->name = copyString(argv[2]);
  int rc = v->dbName && v->name ? TAVREL_OK : TAVREL_NOMEM;
  // The default takes the same path as a written argument and is split into words below.
  const char* tokenizerArg = "tokenize simple";
  int count = 0;
  // The declaration's own arguments start at 3, after the database name at 1 and the table name at
  // 2 copied above.
  for (int i = 3; i < argc && rc == TAVREL_OK; i++) {
    if (isTokenizeArg(argv[i])) {
      // A later tokenize argument replaces an earlier one, and neither becomes a column.
      tokenizerArg = argv[i];
      continue;
    }
    int pos = 0, raw;
    char* name;
    // Only the first token of the argument is used: "title varchar(80)" declares the column title
    // and the type is dropped.
    if (!nextArgToken(argv[i], &pos, &name, &raw)) {
      rc = TAVREL_NOMEM;
      break;
    }
    if (name == nullptr) continue;
    rc = appendString(&v->columnNames, &count, name);
    // Kept in step with the list after each append, since fulltextFree uses it to release the
    // names.
    v->columnCount = count;
  }
  if (rc == TAVREL_OK && count == 0) {
    rc = appendString(&v->columnNames, &count, copyString("content"));
    v->columnCount = count;
  }
  if (rc == TAVREL_OK) {
    v->contentColumns = static_cast<char**>(tavrel3_malloc(sizeof(char*) * v->columnCount));
    if (v->contentColumns == nullptr) {
      rc = TAVREL_NOMEM;
    } else {
      // The names are filled in one at a time below. Zeroing lets fulltextFree release the array
      // after a failure halfway.
      std::memset(v->contentColumns, 0, sizeof(char*) * v->columnCount);
    }
  }
  for (int i = 0; i < v->columnCount && rc == TAVREL_OK; i++) {
    // The column number keeps apart names that differ only in punctuation: a-b and a_b as columns
    // 0 and 1 become c0a_b and c1a_b.
    char* internal = tavrel3_mprintf("c%d%s", i, v->columnNames[i]);
    if (internal == nullptr) {
      rc = TAVREL_NOMEM;
      break;
    }
    for (char* p = internal; *p; p++) {
      // These names are put into SQL without quotes, so nothing but ASCII letters, digits and
      // underscores may remain.
      if (!isAsciiAlnum(static_cast<unsigned char>(*p))) *p = '_';
    }
    v->contentColumns[i] = internal;
  }
  // The tokenizer argument: its words without "tokenize" and punctuation.
  char** words = nullptr;
  int wordCount = 0;
  bool first = true;
  for (int pos = 0; rc == TAVREL_OK;) {
    char* word;
    int raw;
    if (!nextArgToken(tokenizerArg, &pos, &word, &raw)) {
      rc = TAVREL_NOMEM;
      break;
    }
    if (word == nullptr) break;
    // The raw length of 1 singles out bare punctuation, so "tokenize simple(x)" leaves the words
    // simple and x. A quoted token is at least two raw bytes and is kept even when its content is
    // a single sign.
    bool drop = (first && tavrel3StrICmp(word, "tokenize") == 0) ||
                (raw == 1 && !isAsciiAlnum(static_cast<unsigned char>(tokenizerArg[pos - 1])));
    first = false;
    if (drop) {
      tavrel3_free(word);
      continue;
    }
    rc = appendString(&words, &wordCount, word);
  }
  const char* tokenizerName = wordCount > 0 ? words[0] : "simple";
  const tavrel3_tokenizer_module* module = nullptr;
  if (rc == TAVREL_OK) {
    module = tavrel3Fts3RegistryFind(registry, tokenizerName, static_cast<int>(std::strlen(tokenizerName)));
    if (module == nullptr) {
      *errMsg = tavrel3_mprintf("unknown tokenizer: %s", tokenizerName);
      rc = TAVREL_ERROR;
    }
  }
  if (rc == TAVREL_OK) {
    // The first word names the tokenizer; the words after it are its arguments.
    rc = tavrel3Fts3TokenizerCreate(module, wordCount > 0 ? wordCount - 1 : 0,
                                    wordCount > 0 ? words + 1 : nullptr, &v->tokenizer);
  }
  // Freed only now, because tokenizerName and the tokenizer's arguments point into this list, and
  // the error text above reads the name.
  freeStrings(words, wordCount);
  // The shadow tables are made only once the tokenizer is known to work, so that a refused
  // declaration leaves nothing behind.
  if (rc == TAVREL_OK && create) {
    // The buffer remembers a failed append in its failed flag, so a run of appends needs one test
    // at the end.
    Fts3Buf sql = {};
    auto add = [&sql](const char* s) { fts3BufAppend(&sql, s, static_cast<int>(std::strlen(s))); };
    add("CREATE TABLE %_content(  docid INTEGER PRIMARY KEY");
    for (int i = 0; i < v->columnCount; i++) {
      add(", ");
      add(v->contentColumns[i]);
    }
    add(");create table %_segments(  blockid INTEGER PRIMARY KEY,  block blob);"
        "create table %_segdir(  level integer,  idx integer,  start_block integer,"
        "  leaves_end_block integer,  end_block integer,  root blob,  primary key(level, idx));");
    // The terminator has to be appended explicitly, as add copies the characters without it.
    fts3BufAppend(&sql, "", 1);
    char* text = sql.failed ? nullptr : fts3TableSql(v, sql.data);
    fts3BufFree(&sql);
    if (text == nullptr) {
      rc = TAVREL_NOMEM;
    } else {
      char* message = nullptr;
      rc = tavrel3_exec(db, text, nullptr, nullptr, &message);
      if (rc != TAVREL_OK && message != nullptr) {
        *errMsg = message;
        // The text now belongs to errMsg; clearing the pointer keeps the free below from releasing
        // it.
        message = nullptr;
      }
      tavrel3_free(message);
      tavrel3_free(text);
    }
  }
  if (rc == TAVREL_OK) {
    // The declared order fixes the column numbers used by planning, reading and updating. With two
    // columns they are 0 and 1, the hidden column named like the table is 2, and the hidden docid
    // is 3.
    Fts3Buf decl = {};
    fts3BufAppend(&decl, "CREATE TABLE x(", 15);
    for (int i = 0; i < v->columnCount && !decl.failed; i++) {
      char* quoted = tavrel3_mprintf("%s%Q", i > 0 ? "," : "", v->columnNames[i]);
      if (quoted == nullptr) {
        decl.failed = true;
        break;
      }
      fts3BufAppend(&decl, quoted, static_cast<int>(std::strlen(quoted)));
      tavrel3_free(quoted);
    }
    char* tail = tavrel3_mprintf(",%Q HIDDEN,docid HIDDEN)", v->name);
    if (tail == nullptr) decl.failed = true;
    // The + 1 copies the terminator of tail, which ends the whole declaration.
    if (tail != nullptr) fts3BufAppend(&decl, tail, static_cast<int>(std::strlen(tail)) + 1);
    tavrel3_free(tail);
    rc = decl.failed ? TAVREL_NOMEM : tavrel3_declare_vtab(db, decl.data);
    fts3BufFree(&decl);
  }
  if (rc != TAVREL_OK) {
    fulltextFree(v);
    return rc;
  }
  *out = &v->base;
  return TAVREL_OK;
}

static int fulltextCreate(Connection* db, void* aux, int argc, const char* const* argv,
                          tavrel3_vtab** out, char** errMsg) {
  return fulltextConstruct(db, aux, argc, argv, out, errMsg, true);
}
static int fulltextConnect(Connection* db, void* aux, int argc, const char* const* argv,
                           tavrel3_vtab** out, char** errMsg) {
  // Connecting makes no shadow tables; it expects those of the earlier create to be there.
  return fulltextConstruct(db, aux, argc, argv, out, errMsg, false);
}

static int fulltextDisconnect(tavrel3_vtab* vtab) {
  fulltextFree(table(vtab));
  return TAVREL_OK;
}

// Drops the shadow tables, then frees the object. When the drop fails the object is left alive,
// with its statement slots empty, and still belongs to the caller.
static int fulltextDestroy(tavrel3_vtab* vtab) {
  Fulltext* v = table(vtab);
  // Cached statements hold the shadow tables open: they go first.
  for (tavrel3_stmt*& s : v->statements) {
    (void)tavrel3_finalize(s);
    s = nullptr;
  }
  char* sql = fts3TableSql(v, "drop table if exists %_content;drop table if exists %_segments;"
                              "drop table if exists %_segdir;");
  if (sql == nullptr) return TAVREL_NOMEM;
  int rc = tavrel3_exec(v->db, sql, nullptr, nullptr, nullptr);
  tavrel3_free(sql);
  if (rc != TAVREL_OK) return rc;
  fulltextFree(v);
  return TAVREL_OK;
}

// ---- Planning and scans ----------------------------------------------------------------------

// A MATCH constraint is preferred to a docid equality: the engine cannot evaluate MATCH itself,
// while it re-checks a docid equality that the plan leaves to it.
static int fulltextBestIndex(tavrel3_vtab* vtab, tavrel3_index_info* info) {
  Fulltext* v = table(vtab);
  int chosen = -1;
  for (int i = 0; i < info->nConstraint; i++) {
    const tavrel3_index_constraint* c = &info->aConstraint[i];
    // An unusable constraint has a right side that is not known yet at this place in the join.
    // whereVtabBestIndex rejects a plan that asks for its value.
    if (!c->usable) continue;
    // The docid can be reached as the rowid, column -1, or as the hidden docid column, which
    // follows the table-named one.
    bool docid = c->iColumn == -1 || c->iColumn == v->columnCount + 1;
    if (c->op == TAVREL_INDEX_CONSTRAINT_MATCH && c->iColumn >= 0 && c->iColumn <= v->columnCount) {
      // With three columns, MATCH on column 1 gives plan 3 and MATCH on the table-named column 3
      // gives plan 5. fulltextFilter subtracts the 2 again.
      info->idxNum = c->iColumn + 2;
      chosen = i;
      // The first usable MATCH ends the search and overrides a docid equality chosen earlier in
      // the loop.
      break;
    }
    if (docid && c->op == TAVREL_INDEX_CONSTRAINT_EQ && chosen < 0) {
      info->idxNum = 1;
      chosen = i;
    }
  }
  if (chosen < 0) {
    // A full scan. The estimated cost stays at the high value the planner put there, so either
    // kind of lookup is cheaper.
    info->idxNum = 0;
    return TAVREL_OK;
  }
  // Argument position 1 arrives as argv[0] in fulltextFilter, which expects at least one argument
  // for plans above 0.
  info->aConstraintUsage[chosen].argvIndex = 1;
  // Tells the engine that the module checks this constraint itself. whereVtabCodeLoop then drops
  // the term, except for a WHERE term on the right side of a LEFT JOIN.
  info->aConstraintUsage[chosen].omit = 1;
  info->estimatedCost = 1.0;
  return TAVREL_OK;
}

static int fulltextOpen(tavrel3_vtab* vtab, tavrel3_vtab_cursor** out) {
  auto* c = static_cast<FulltextCursor*>(tavrel3_malloc(sizeof(FulltextCursor)));
  if (c == nullptr) return TAVREL_NOMEM;
  std::memset(c, 0, sizeof(*c));
  // Matches no real plan, so the first filter prepares the statement.
  c->plan = -1;
  // Until a filter finds a row there is nothing to describe, and cursorArgument turns away a
  // cursor at its end.
  c->eof = true;
  Fulltext* v = table(vtab);
  // The list is what handles are checked against, and fulltextRename walks it to reset the
  // cursors. Later methods read base.pVtab, which is not set here and has to be filled in by the
  // caller.
  c->nextOpen = v->cursors;
  v->cursors = c;
  *out = &c->base;
  return TAVREL_OK;
}

// Must run whenever the row changes, since matches, offsets and snippet describe one row only.
static void clearRowCache(FulltextCursor* c) {
  c->matchesValid = false;
  fts3BufReset(&c->matches);
  tavrel3_free(c->offsets);
  tavrel3_free(c->snippet);
  c->offsets = c->snippet = nullptr;
}

static void clearQuery(FulltextCursor* c) {
  fts3ExprFree(c->expr);
  c->expr = nullptr;
  fts3BufFree(&c->result);
  // The reader was set up over the result bytes just freed, so it must not keep its old state.
  std::memset(&c->reader, 0, sizeof(c->reader));
  clearRowCache(c);
}

static int fulltextClose(tavrel3_vtab_cursor* cursor) {
  auto* c = reinterpret_cast<FulltextCursor*>(cursor);
  Fulltext* v = table(cursor->pVtab);
  // Walking the links instead of the cursors lets the head of the list be removed like any other
  // entry.
  for (FulltextCursor** p = &v->cursors; *p != nullptr; p = &(*p)->nextOpen) {
    if (*p == c) {
      *p = c->nextOpen;
      break;
    }
  }
  clearQuery(c);
  // clearQuery only resets this buffer for reuse; its storage is released here.
  fts3BufFree(&c->matches);
  (void)tavrel3_finalize(c->stmt);
  tavrel3_free(c);
  return TAVREL_OK;
}

// Moves the content statement to the next row: the next docid of the query result, or the
// next row of a scan. A docid in the index without a content row is an error.
static int cursorStep(FulltextCursor* c) {
  clearRowCache(c);
  // Plans 0 and 1 take their rows straight from the statement. Plan 1 gives at most one row,
  // because docid is the primary key.
  if (c->plan < 2) {
    int rc = tavrel3_step(c->stmt);
    if (rc == TAVREL_ROW) {
      c->eof = false;
      return TAVREL_OK;
    }
    c->eof = true;
    int reset = tavrel3_reset(c->stmt);
    // Running out of rows is a normal end, so the outcome of the reset is returned; any other code
    // is passed on as the error.
    return rc == TAVREL_DONE ? reset : rc;
  }
  // The query result is used up. This is also the path of a query that matches nothing, on the
  // first call from fulltextFilter.
  if (dlrAtEnd(&c->reader)) {
    c->eof = true;
    return TAVREL_OK;
  }
  (void)tavrel3_reset(c->stmt);
  // With a result of docids 3 and 7, the first call fetches row 3 and leaves the reader on 7, the
  // second fetches row 7, and the third finds the reader at its end.
  tavrel3_bind_int64(c->stmt, 1, c->reader.docid);
  int rc = tavrel3_step(c->stmt);
  if (rc != TAVREL_ROW) {
    c->eof = true;
    int reset = tavrel3_reset(c->stmt);
    if (rc == TAVREL_DONE) return TAVREL_ERROR;
    // The reset after a failed step can carry the more exact error code, so it takes precedence.
    return reset != TAVREL_OK ? reset : rc;
  }
  c->eof = false;
  return dlrStep(&c->reader);
}

// Starts or restarts a scan. In a join it runs again for each outer row, so the old query is
// dropped first, while the statement is kept if the plan is unchanged. It finishes by placing the
// cursor on the first row.
static int fulltextFilter(tavrel3_vtab_cursor* cursor, int plan, const char*, int argc,
                          tavrel3_value** argv) {
  auto* c = reinterpret_cast<FulltextCursor*>(cursor);
  Fulltext* v = table(cursor->pVtab);
  clearQuery(c);
  if (c->stmt == nullptr || c->plan != plan) {
    (void)tavrel3_finalize(c->stmt);
    c->stmt = nullptr;
    Fts3Buf sql = {};
    auto add = [&sql](const char* s) { fts3BufAppend(&sql, s, static_cast<int>(std::strlen(s))); };
    // Putting docid first gives it result column 0 and table column k result column k + 1;
    // cursorStep's callers, fulltextColumn and computeMatches count on that.
    add("SELECT docid");
    for (int i = 0; i < v->columnCount; i++) {
      add(", ");
      add(v->contentColumns[i]);
    }
    add(" FROM %_content");
    // Plan 0 has no parameter. The others bind the docid as parameter 1: once here for plan 1, and
    // for each row in cursorStep for a MATCH.
    if (plan != 0) add(" WHERE docid = ?");
    fts3BufAppend(&sql, "", 1);
    char* text = sql.failed ? nullptr : fts3TableSql(v, sql.data);
    fts3BufFree(&sql);
    if (text == nullptr) return TAVREL_NOMEM;
    int rc = tavrel3_prepare_v2(v->db, text, -1, &c->stmt, nullptr);
    tavrel3_free(text);
    if (rc != TAVREL_OK) {
      c->stmt = nullptr;
      // Forces the next filter to prepare again instead of trusting a plan that has no statement.
      c->plan = -1;
      return rc;
    }
    c->plan = plan;
  } else {
    (void)tavrel3_reset(c->stmt);
  }
  if (plan == 1) {
    if (argc < 1) return TAVREL_ERROR;
    tavrel3_bind_value(c->stmt, 1, argv[0]);
  } else if (plan >= 2) {
    if (argc < 1) return TAVREL_ERROR;
    // Terms of rows changed in this transaction may still be waiting in memory. They are written
    // out first so that the query finds them.
    int rc = flushPendingTerms(v);
    if (rc != TAVREL_OK) return rc;
    const char* query = reinterpret_cast<const char*>(tavrel3_value_text(argv[0]));
    // A NULL query is not an error: parsing is skipped and the result stays empty.
    if (query != nullptr) {
      // plan - 2 is the column for terms that name none themselves; columnCount there stands for
      // the whole table.
      rc = fts3ExprParse(v, query, tavrel3_value_bytes(argv[0]), plan - 2, &c->expr);
      if (rc == TAVREL_ERROR) {
        // The table holds a single message, so the previous one is released before it is replaced.
        tavrel3_free(v->base.zErrMsg);
        v->base.zErrMsg = tavrel3_mprintf("malformed MATCH expression: [%s]", query);
      }
      if (rc != TAVREL_OK) return rc;
      // Parsing can succeed without giving an expression; the result then stays empty, as for a
      // NULL query.
      if (c->expr != nullptr) rc = fts3ExprEval(v, c->expr, &c->result, &c->resultKind);
      if (rc != TAVREL_OK) return rc;
    }
    int rc2 = dlrInit(&c->reader, c->resultKind, c->result.data, c->result.n);
    if (rc2 != TAVREL_OK) return rc2;
  }
  return cursorStep(c);
}

static int fulltextNext(tavrel3_vtab_cursor* cursor) {
  return cursorStep(reinterpret_cast<FulltextCursor*>(cursor));
}

static int fulltextEof(tavrel3_vtab_cursor* cursor) {
  return reinterpret_cast<FulltextCursor*>(cursor)->eof ? 1 : 0;
}

static int fulltextColumn(tavrel3_vtab_cursor* cursor, tavrel3_context* ctx, int column) {
  auto* c = reinterpret_cast<FulltextCursor*>(cursor);
  Fulltext* v = table(cursor->pVtab);
  if (column < v->columnCount) {
    tavrel3_result_value(ctx, tavrel3_column_value(c->stmt, column + 1));
  } else if (column == v->columnCount) {
    FulltextCursor* self = c;
    // The value is the cursor's address itself, 8 bytes on a 64-bit platform. It must be copied
    // because self is a local variable.
    tavrel3_result_blob(ctx, &self, sizeof self, TAVREL_TRANSIENT);
  } else {
    tavrel3_result_int64(ctx, tavrel3_column_int64(c->stmt, 0));
  }
  return TAVREL_OK;
}

static int fulltextRowid(tavrel3_vtab_cursor* cursor, tavrel3_int64* rowid) {
  *rowid = tavrel3_column_int64(reinterpret_cast<FulltextCursor*>(cursor)->stmt, 0);
  return TAVREL_OK;
}

// ---- Changes and transactions ----------------------------------------------------------------

static int fulltextUpdate(tavrel3_vtab* vtab, int argc, tavrel3_value** argv, tavrel3_int64* rowid) {
  Fulltext* v = table(vtab);
  tavrel3_stmt* s;
  int rc;
  if (argc == 1) {
    std::int64_t docid = tavrel3_value_int64(argv[0]);
    // deleteTerms is given the docid but not the old text, so it has to run while the content row
    // still holds that text. The update path below keeps the same order.
    rc = deleteTerms(v, docid);
    if (rc == TAVREL_OK) rc = fts3Statement(v, CONTENT_DELETE_STMT, &s);
    if (rc == TAVREL_OK) {
      tavrel3_bind_int64(s, 1, docid);
      rc = fts3StepDone(s);
    }
    if (rc == TAVREL_OK) rc = fts3DeleteIfEmpty(v);
    return rc;
  }
  if (argc != v->columnCount + 4) return TAVREL_ERROR;
  tavrel3_value** values = argv + 2;
  tavrel3_value* docidValue = argv[2 + v->columnCount + 1];
  if (tavrel3_value_type(argv[0]) == TAVREL_NULL) {
    tavrel3_value* requested = argv[1];
    if (tavrel3_value_type(docidValue) != TAVREL_NULL) {
      // The new row's number may be given as rowid or as docid, but not as both, even when they
      // are equal.
      if (tavrel3_value_type(argv[1]) != TAVREL_NULL) return TAVREL_ERROR;
      requested = docidValue;
    }
    rc = fts3Statement(v, CONTENT_INSERT_STMT, &s);
    if (rc != TAVREL_OK) return rc;
    // A NULL here lets the INTEGER PRIMARY KEY choose the docid, which is read back below.
    tavrel3_bind_value(s, 1, requested);
    for (int i = 0; i < v->columnCount; i++) tavrel3_bind_value(s, i + 2, values[i]);
    rc = fts3StepDone(s);
    if (rc != TAVREL_OK) return rc;
    // Has to be read directly after the content insert, before insertTerms can run statements of
    // its own.
    std::int64_t docid = tavrel3_last_insert_rowid(v->db);
    *rowid = docid;
    return insertTerms(v, docid, values);
  }
  std::int64_t old = tavrel3_value_int64(argv[0]);
  // An update may not move a row: both the new rowid and the docid column must be integers equal
  // to the old rowid.
  if (tavrel3_value_type(argv[1]) != TAVREL_INTEGER || tavrel3_value_int64(argv[1]) != old ||
      tavrel3_value_type(docidValue) != TAVREL_INTEGER || tavrel3_value_int64(docidValue) != old) {
    return TAVREL_ERROR;
  }
  rc = deleteTerms(v, old);
  if (rc == TAVREL_OK) rc = fts3Statement(v, CONTENT_UPDATE_STMT, &s);
  if (rc != TAVREL_OK) return rc;
  for (int i = 0; i < v->columnCount; i++) tavrel3_bind_value(s, i + 1, values[i]);
  // The docid is the last parameter here, 3 for a table of two columns, whereas the insert
  // statement takes it first.
  tavrel3_bind_int64(s, v->columnCount + 1, old);
  rc = fts3StepDone(s);
  if (rc == TAVREL_OK) rc = insertTerms(v, old, values);
  return rc;
}

static int fulltextBegin(tavrel3_vtab* vtab) {
  clearPendingTerms(table(vtab));
  return TAVREL_OK;
}
// The point where a transaction's pending terms are written to the index. It can still fail and
// report that, which commit does not do.
static int fulltextSync(tavrel3_vtab* vtab) { return flushPendingTerms(table(vtab)); }
static int fulltextCommit(tavrel3_vtab* vtab) {
  clearPendingTerms(table(vtab));
  return TAVREL_OK;
}
// Discards terms not yet written. Those already flushed sit in the shadow tables and go back with
// the transaction.
static int fulltextRollback(tavrel3_vtab* vtab) {
  clearPendingTerms(table(vtab));
  return TAVREL_OK;
}

static int fulltextRename(tavrel3_vtab* vtab, const char* newName) {
  Fulltext* v = table(vtab);
  for (tavrel3_stmt*& s : v->statements) {
    (void)tavrel3_finalize(s);
    s = nullptr;
  }
  // Pending terms belong to the old names' statements: write them first.
  int rc = flushPendingTerms(v);
  if (rc != TAVREL_OK) return rc;
  // The flush may have prepared statements on the old table names again, so the cache is emptied
  // once more.
  for (tavrel3_stmt*& s : v->statements) {
    (void)tavrel3_finalize(s);
    s = nullptr;
  }
  char* sql = tavrel3_mprintf(
      "ALTER TABLE \"%w\".\"%w_content\"  RENAME TO \"%w_content\";"
      "ALTER TABLE \"%w\".\"%w_segments\" RENAME TO \"%w_segments\";"
      "ALTER TABLE \"%w\".\"%w_segdir\"   RENAME TO \"%w_segdir\";",
      v->dbName, v->name, newName, v->dbName, v->name, newName, v->dbName, v->name, newName);
  // Copied before the tables are renamed, so that running out of memory cannot leave renamed
  // tables with the old name in the object.
  char* name = copyString(newName);
  if (sql == nullptr || name == nullptr) {
    tavrel3_free(sql);
    tavrel3_free(name);
    return TAVREL_NOMEM;
  }
  rc = tavrel3_exec(v->db, sql, nullptr, nullptr, nullptr);
  tavrel3_free(sql);
  if (rc != TAVREL_OK) {
    tavrel3_free(name);
    return rc;
  }
  tavrel3_free(v->name);
  v->name = name;
  // Statements of open cursors still name the old content table. Plan -1 makes the next filter
  // prepare them anew.
  for (FulltextCursor* c = v->cursors; c != nullptr; c = c->nextOpen) {
    (void)tavrel3_finalize(c->stmt);
    c->stmt = nullptr;
    c->plan = -1;
  }
  return TAVREL_OK;
}

// ---- Matches of the current row (offsets and snippet) ----------------------------------------

namespace {
struct RowToken {
  // An offset and not a pointer, because the arena may move while later tokens are appended.
  int termOffset;  // into the arena
  int termLength;
  // start and end are byte offsets in the column text; position is the tokenizer's own token
  // count, used for phrases and NEAR.
  int start, end, position;
};
// A whole-phrase occurrence: phrase number, column, first token index.
struct PhraseHit {
  int phrase;
  int column;
  int first;     // index into the column's tokens
  // NEAR distances are measured between the last tokens of two phrases.
  int lastPosition;
  bool keep;
};
}  // namespace

// The query's phrases that can match (not excluded), in query order, with their NEAR links.
static void collectPhrases(Fts3Expr* e, Fts3Expr** out, int* n, int max) {
  if (e == nullptr) return;
  if (e->kind == FTS3_PHRASE) {
    if (!e->negated && *n < max) out[(*n)++] = e;
    return;
  }
  collectPhrases(e->left, out, n, max);
  // Phrases to the right of NOT describe rows that were excluded, so they have nothing to report.
  if (e->kind != FTS3_NOT) collectPhrases(e->right, out, n, max);
}

static bool tokenMatches(const Fts3QueryToken* q, const char* term, int n) {
  // A prefix token for run accepts run and running. Lengths are compared first because the term in
  // the arena has no terminator.
  if (q->prefix) return n >= q->n && std::memcmp(term, q->text, q->n) == 0;
  return n == q->n && std::memcmp(term, q->text, n) == 0;
}

// The NEAR node directly joining phrase a (on its left side) with phrase b, or null.
static const Fts3Expr* nearBetween(const Fts3Expr* a, const Fts3Expr* b) {
  const Fts3Expr* p = b->parent;
  if (p == nullptr || p->kind != FTS3_NEAR || p->right != b) return nullptr;
  // Chains lean to the left: a NEAR b NEAR c is (a NEAR b) NEAR c. Following the right sides down
  // from the left part ends at b, the direct neighbour of c, so a and c are not joined.
  const Fts3Expr* left = p->left;
  while (left->kind == FTS3_NEAR) left = left->right;
  return left == a ? p : nullptr;
}

// Tokenizes the row's columns again, finds whole-phrase hits, drops those whose NEAR partner is
// too far away, and records one Match per token of what is left. The outcome is kept until the row
// changes, so offsets and snippet share it.
static int computeMatches(FulltextCursor* c) {
  if (c->matchesValid) return TAVREL_OK;
  Fulltext* v = table(c->base.pVtab);
  fts3BufReset(&c->matches);
  constexpr int MAX_PHRASES = 256;
  Fts3Expr* phrases[MAX_PHRASES];
  int phraseCount = 0;
  collectPhrases(c->expr, phrases, &phraseCount, MAX_PHRASES);
  // Term numbers count the tokens of the matchable phrases in query order.
  int termBase[MAX_PHRASES];
  // For the phrases "a b" and c the bases are 0 and 2; token k of phrase p then has term number
  // termBase[p] + k.
  for (int p = 0, t = 0; p < phraseCount; p++) {
    termBase[p] = t;
    t += phrases[p]->tokenCount;
  }
  Fts3Buf arena = {}, tokens = {}, hits = {};
  int rc = TAVREL_OK;
  // A MATCH on one column limits the report to that column. On the table-named column, and for
  // plans without a query, this is -1 and excludes nothing.
  int onlyColumn = c->plan >= 2 && c->plan - 2 < v->columnCount ? c->plan - 2 : -1;
  const tavrel3_tokenizer_module* m = v->tokenizer->pModule;
  for (int col = 0; col < v->columnCount && rc == TAVREL_OK && phraseCount > 0; col++) {
    if (onlyColumn >= 0 && col != onlyColumn) continue;
    const char* text = reinterpret_cast<const char*>(tavrel3_column_text(c->stmt, col + 1));
    if (text == nullptr) continue;
    fts3BufReset(&arena);
    fts3BufReset(&tokens);
    fts3BufReset(&hits);
    tavrel3_tokenizer_cursor* tc = nullptr;
    rc = m->xOpen(v->tokenizer, text, -1, &tc);
    if (rc != TAVREL_OK) break;
    // Set here before the first xNext, so the tokenizer module can find its tokenizer through the
    // cursor.
    tc->pTokenizer = v->tokenizer;
    for (;;) {
      const char* token;
      int bytes, start, end, position;
      int r = m->xNext(tc, &token, &bytes, &start, &end, &position);
      if (r == TAVREL_DONE) break;
      if (r != TAVREL_OK) {
        rc = r;
        break;
      }
      // arena.n is read before the term is appended, which makes it the offset where the term will
      // begin.
      RowToken t = {arena.n, bytes, start, end, position};
      fts3BufAppend(&arena, token, bytes);
      fts3BufAppend(&tokens, &t, sizeof t);
    }
    // Closed before the error tests, so the tokenizer cursor is released whichever way the loop
    // ended.
    m->xClose(tc);
    if (rc != TAVREL_OK) break;
    if (arena.failed || tokens.failed) {
      rc = TAVREL_NOMEM;
      break;
    }
    const auto* toks = reinterpret_cast<const RowToken*>(tokens.data);
    int tokenCount = tokens.n / static_cast<int>(sizeof(RowToken));
    // Whole-phrase occurrences: every token in place at consecutive positions.
    for (int p = 0; p < phraseCount; p++) {
      Fts3Expr* e = phrases[p];
      // A phrase bound to a column counts only there; a column number of columnCount or more means
      // any column.
      if (e->column < v->columnCount && e->column != col) continue;
      for (int i = 0; i + e->tokenCount <= tokenCount; i++) {
        bool ok = true;
        for (int k = 0; k < e->tokenCount && ok; k++) {
          const RowToken& t = toks[i + k];
          // Being neighbours in the array is not enough: a tokenizer may leave gaps in its
          // positions, and a phrase must not match across one.
          ok = tokenMatches(&e->tokens[k], arena.data + t.termOffset, t.termLength) &&
               (k == 0 || t.position == toks[i + k - 1].position + 1);
        }
        if (ok) {
          PhraseHit h = {p, col, i, toks[i + e->tokenCount - 1].position, true};
          fts3BufAppend(&hits, &h, sizeof h);
        }
      }
    }
    if (hits.failed) {
      rc = TAVREL_NOMEM;
      break;
    }
    // Taken only after the last append, since growing the buffer may move the hits.
    auto* hit = reinterpret_cast<PhraseHit*>(hits.data);
    int hitCount = hits.n / static_cast<int>(sizeof(PhraseHit));
    // A phrase joined by NEAR keeps only the occurrences with a partner inside the window.
    for (int i = 0; i < hitCount; i++) {
      Fts3Expr* e = phrases[hit[i].phrase];
      bool inNear = false, partner = false;
      for (int j = 0; j < hitCount && !partner; j++) {
        Fts3Expr* o = phrases[hit[j].phrase];
        const Fts3Expr* nearLeft = nearBetween(e, o);   // e NEAR o
        const Fts3Expr* nearRight = nearBetween(o, e);  // o NEAR e
        const Fts3Expr* n = nearLeft ? nearLeft : nearRight;
        if (n == nullptr) continue;
        std::int64_t L = nearLeft ? hit[i].lastPosition : hit[j].lastPosition;
        std::int64_t R = nearLeft ? hit[j].lastPosition : hit[i].lastPosition;
        // For two one-token phrases and a distance of 10, a is 11 and b is 2, so both orders allow
        // a difference of 11, which is ten tokens in between.
        std::int64_t a = n->nearDistance + 1, b = e->tokenCount + o->tokenCount;
        partner = (L < R && R - L <= a) || (R < L && L - R <= a + b - 2);
      }
      // Looks at the query's phrases, not at the hits, so a NEAR phrase whose partner does not
      // occur in this column at all is dropped as well.
      for (int j = 0; j < phraseCount && !inNear; j++) {
        inNear = nearBetween(e, phrases[j]) != nullptr || nearBetween(phrases[j], e) != nullptr;
      }
      hit[i].keep = !inNear || partner;
    }
    for (int i = 0; i < hitCount; i++) {
      if (!hit[i].keep) continue;
      Fts3Expr* e = phrases[hit[i].phrase];
      for (int k = 0; k < e->tokenCount; k++) {
        const RowToken& t = toks[hit[i].first + k];
        Match match = {col, termBase[hit[i].phrase] + k, t.start, t.end - t.start, false};
        fts3BufAppend(&c->matches, &match, sizeof match);
      }
    }
  }
  fts3BufFree(&arena);
  fts3BufFree(&tokens);
  fts3BufFree(&hits);
  if (rc == TAVREL_OK && c->matches.failed) rc = TAVREL_NOMEM;
  if (rc != TAVREL_OK) return rc;
  auto* list = reinterpret_cast<Match*>(c->matches.data);
  int n = c->matches.n / static_cast<int>(sizeof(Match));
  // The order serves three users: equal records become neighbours for the pass below, offsets are
  // printed in text order, and wordBoundary can stop at the first match that reaches its boundary.
  std::sort(list, list + n, [](const Match& a, const Match& b) {
    if (a.column != b.column) return a.column < b.column;
    if (a.start != b.start) return a.start < b.start;
    return a.term < b.term;
  });
  // One report per (column, term, offset): a token matched by one phrase twice counts once.
  int out = 0;
  for (int i = 0; i < n; i++) {
    if (out > 0 && list[out - 1].column == list[i].column && list[out - 1].start == list[i].start &&
        list[out - 1].term == list[i].term) {
      continue;
    }
    list[out++] = list[i];
  }
  c->matches.n = out * static_cast<int>(sizeof(Match));
  // Set only after full success; after an error the next call computes the matches again.
  c->matchesValid = true;
  return TAVREL_OK;
}

// The open cursor of v whose handle is the first argument, or null.
static FulltextCursor* cursorArgument(Fulltext* v, tavrel3_value* value) {
  if (v == nullptr || tavrel3_value_type(value) != TAVREL_BLOB) return nullptr;
  if (tavrel3_value_bytes(value) != static_cast<int>(sizeof(FulltextCursor*))) return nullptr;
  FulltextCursor* claimed;
  // The blob's bytes need not be aligned for a pointer, so they are copied. The value is then only
  // compared with the open cursors.
  std::memcpy(&claimed, tavrel3_value_blob(value), sizeof claimed);
  for (FulltextCursor* c = v->cursors; c != nullptr; c = c->nextOpen) {
    // A cursor at its end has no current row to report on, so it is refused like an unknown
    // handle.
    if (c == claimed) return c->eof ? nullptr : c;
  }
  return nullptr;
}

static void offsetsFunc(tavrel3_context* ctx, int argc, tavrel3_value** argv) {
  FulltextCursor* c = argc >= 1 ? cursorArgument(static_cast<Fulltext*>(tavrel3_user_data(ctx)), argv[0]) : nullptr;
  if (c == nullptr) {
    tavrel3_result_error(ctx, "illegal first argument to offsets", -1);
    return;
  }
  // The text depends on nothing but the row, so a second call for the same row reuses it.
  if (c->offsets == nullptr) {
    int rc = computeMatches(c);
    if (rc != TAVREL_OK) {
      tavrel3_result_error_code(ctx, rc);
      return;
    }
    Fts3Buf text = {};
    const auto* list = reinterpret_cast<const Match*>(c->matches.data);
    int n = c->matches.n / static_cast<int>(sizeof(Match));
    for (int i = 0; i < n; i++) {
      // Four ints of at most 11 characters, four spaces and the terminator come to 49 bytes.
      char item[64];
      // "0 1 4 3" reports column 0, term 1, at byte 4, 3 bytes long.
      tavrel3_snprintf(sizeof item, item, "%s%d %d %d %d", i > 0 ? " " : "", list[i].column,
                       list[i].term, list[i].start, list[i].length);
      fts3BufAppend(&text, item, static_cast<int>(std::strlen(item)));
    }
    // Appended even without matches, so the answer is then an empty string and not a null pointer.
    fts3BufAppend(&text, "", 1);
    if (text.failed) {
      fts3BufFree(&text);
      tavrel3_result_error_nomem(ctx);
      return;
    }
    // The cursor takes over the buffer, and clearRowCache releases it with tavrel3_free.
    c->offsets = text.data;
  }
  tavrel3_result_text(ctx, c->offsets, -1, TAVREL_TRANSIENT);
}

// Where an excerpt boundary near b goes in text (length n) of column col.
static int wordBoundary(const FulltextCursor* c, int col, const char* text, int n, int b) {
  if (b < 0) b = 0;
  if (b > n) b = n;
  const auto* list = reinterpret_cast<const Match*>(c->matches.data);
  int count = c->matches.n / static_cast<int>(sizeof(Match));
  int previous = -1;
  for (int i = 0; i < count; i++) {
    if (list[i].column != col) continue;
    if (list[i].start + list[i].length >= b) {
      // Puts the boundary at the start of a match that spans b or begins less than 10 bytes after
      // it, so the match is not cut. For b = 50, a match at bytes 45 to 52 gives 45 and one
      // starting at 55 gives 55.
      if (list[i].start < b + 10) return list[i].start;
      if (previous >= 0 && list[previous].start + list[previous].length >= b) {
        return list[previous].start;
      }
      break;
    }
    previous = i;
  }
  // Otherwise the nearest blank within 10 bytes decides, the left one first at equal distance. For
  // b = 20 with blanks at 18 and 22 the result is 19, the byte after the left blank.
  for (int k = 1; k <= 10; k++) {
    if (b - k >= 0 && text[b - k] == ' ') return b - k + 1;
    if (b + k < n && text[b + k] == ' ') return b + k + 1;
  }
  return b;
}

static void trimBlanks(Fts3Buf* b) {
  while (b->n > 0 && (b->data[b->n - 1] == ' ' || b->data[b->n - 1] == '\t' ||
                      b->data[b->n - 1] == '\n' || b->data[b->n - 1] == '\r')) {
    b->n--;
  }
}

static void snippetFunc(tavrel3_context* ctx, int argc, tavrel3_value** argv) {
  FulltextCursor* c = argc >= 1 ? cursorArgument(static_cast<Fulltext*>(tavrel3_user_data(ctx)), argv[0]) : nullptr;
  if (c == nullptr) {
    tavrel3_result_error(ctx, "illegal first argument to html_snippet", -1);
    return;
  }
  const char* startTag = "<b>";
  const char* endTag = "</b>";
  const char* ellipsis = "<b>...</b>";
  // A missing or NULL argument keeps the default tag or ellipsis.
  if (argc >= 2 && tavrel3_value_text(argv[1])) startTag = reinterpret_cast<const char*>(tavrel3_value_text(argv[1]));
  if (argc >= 3 && tavrel3_value_text(argv[2])) endTag = reinterpret_cast<const char*>(tavrel3_value_text(argv[2]));
  if (argc >= 4 && tavrel3_value_text(argv[3])) ellipsis = reinterpret_cast<const char*>(tavrel3_value_text(argv[3]));
  // Unlike the offsets text, an earlier snippet is not reused: the tags and the ellipsis may
  // differ from call to call.
  tavrel3_free(c->snippet);
  c->snippet = nullptr;
  int rc = computeMatches(c);
  if (rc != TAVREL_OK) {
    tavrel3_result_error_code(ctx, rc);
    return;
  }
  auto* list = reinterpret_cast<Match*>(c->matches.data);
  int n = c->matches.n / static_cast<int>(sizeof(Match));
  for (int i = 0; i < n; i++) list[i].marked = false;
  // Marks the first occurrence of each of the terms 0 to 31. Later terms get no window of their
  // own but are still highlighted where they fall inside one.
  for (int term = 0; term < 32; term++) {
    for (int i = 0; i < n; i++) {
      if (list[i].term == term) {
        list[i].marked = true;
        break;
      }
    }
  }
  Fts3Buf out = {};
  auto add = [&out](const char* s, int len) { fts3BufAppend(&out, s, len < 0 ? static_cast<int>(std::strlen(s)) : len); };
  int tailColumn = -1, tailEnd = 0, tailLength = 0;
  bool anyWindow = false;
  for (int i = 0; i < n; i++) {
    if (!list[i].marked) continue;
    int col = list[i].column;
    const char* text = reinterpret_cast<const char*>(tavrel3_column_text(c->stmt, col + 1));
    int length = tavrel3_column_bytes(c->stmt, col + 1);
    // Offsets come from re-tokenizing this very text; a match outside it is not shown.
    if (text == nullptr || list[i].start < 0 || list[i].length < 0 ||
        list[i].start + list[i].length > length) {
      continue;
    }
    // Aims at 40 bytes of context on each side of the match, moved to a word or match boundary.
    int start = wordBoundary(c, col, text, length, list[i].start - 40);
    int end = wordBoundary(c, col, text, length, list[i].start + list[i].length + 40);
    // Leaving out 10 bytes or fewer at either end is not worth an ellipsis: a start of 10 becomes
    // 0, and an end of 90 in a text of 100 bytes becomes 100.
    if (start < 11) start = 0;
    if (end >= length - 10) end = length;
    // The boundary may have been pulled back to the start of a match; the window must still hold
    // its own match completely.
    if (end < list[i].start + list[i].length) end = list[i].start + list[i].length;
    // A window starting at most 20 bytes after the last one, or overlapping it, continues from
    // there without an ellipsis. With a tail at 80, a start of 95 becomes 80, so no text is lost
    // or repeated.
    if (anyWindow && col == tailColumn && start <= tailEnd + 20) {
      start = tailEnd;
    } else {
      trimBlanks(&out);
      // The very first window gets a leading ellipsis only when it does not begin at the start of
      // its column.
      if (anyWindow || start > 0) {
        if (out.n > 0) add(" ", 1);
        add(ellipsis, -1);
        add(" ", 1);
      }
    }
    if (start < tailEnd && col == tailColumn) start = tailEnd;
    // Copy the window, wrapping each match of this column that lies inside it.
    int at = start;
    for (int k = 0; k < n; k++) {
      const Match& mk = list[k];
      // Skips matches that begin before the text already copied, so overlapping matches do not
      // produce nested tags.
      if (mk.column != col || mk.start < at || mk.length < 0 || mk.start + mk.length > end) continue;
      add(text + at, mk.start - at);
      add(startTag, -1);
      add(text + mk.start, mk.length);
      add(endTag, -1);
      at = mk.start + mk.length;
      // A term shown here needs no window of its own later.
      for (int j = k + 1; j < n; j++) {
        if (list[j].term == mk.term && j != i && j > i) list[j].marked = false;
      }
    }
    if (end > at) add(text + at, end - at);
    tailColumn = col;
    tailEnd = end;
    tailLength = length;
    anyWindow = true;
  }
  if (anyWindow) {
    trimBlanks(&out);
    // The closing ellipsis shows that the last window stops short of its column's end.
    if (tailEnd < tailLength) {
      add(" ", 1);
      add(ellipsis, -1);
    }
  }
  fts3BufAppend(&out, "", 1);
  if (out.failed) {
    fts3BufFree(&out);
    tavrel3_result_error_nomem(ctx);
    return;
  }
  c->snippet = out.data;
  tavrel3_result_text(ctx, c->snippet, -1, TAVREL_TRANSIENT);
}

static void optimizeFunc(tavrel3_context* ctx, int argc, tavrel3_value** argv) {
  if (argc > 1) {
    tavrel3_result_error(ctx, "excess arguments to optimize()", -1);
    return;
  }
  auto* v = static_cast<Fulltext*>(tavrel3_user_data(ctx));
  if (argc < 1 || v == nullptr || tavrel3_value_type(argv[0]) != TAVREL_BLOB ||
      tavrel3_value_bytes(argv[0]) != static_cast<int>(sizeof(FulltextCursor*))) {
    tavrel3_result_error(ctx, "illegal first argument to optimize", -1);
    return;
  }
  FulltextCursor* claimed;
  std::memcpy(&claimed, tavrel3_value_blob(argv[0]), sizeof claimed);
  bool known = false;
  // Compares addresses only. Unlike cursorArgument it also accepts a cursor at its end, since
  // optimizing needs no current row.
  for (FulltextCursor* c = v->cursors; c != nullptr && !known; c = c->nextOpen) known = c == claimed;
  if (!known) {
    tavrel3_result_error(ctx, "illegal first argument to optimize", -1);
    return;
  }
  const char* message;
  int rc = fts3Optimize(v, &message);
  if (rc != TAVREL_OK) {
    // The connection's error text is used here, so no other statement may run between the failure
    // and this call.
    char* text = tavrel3_mprintf("Error in optimize: %s", tavrel3_errmsg(v->db));
    tavrel3_result_error(ctx, text ? text : "out of memory", -1);
    tavrel3_free(text);
    return;
  }
  // Passed on without a copy, so fts3Optimize has to supply text that outlives the call.
  tavrel3_result_text(ctx, message, -1, TAVREL_STATIC);
}

static int fulltextFindFunction(tavrel3_vtab* vtab, int, const char* name,
                                void (**func)(tavrel3_context*, int, tavrel3_value**),
                                void** userData) {
  if (std::strcmp(name, "snippet") == 0) {
    *func = snippetFunc;
  } else if (std::strcmp(name, "offsets") == 0) {
    *func = offsetsFunc;
  } else if (std::strcmp(name, "optimize") == 0) {
    *func = optimizeFunc;
  } else {
    // Zero tells the engine that the table has no version of its own for this function.
    return 0;
  }
  *userData = vtab;
  // The table stored as user data is how the three functions learn whose cursor list a handle must
  // be found in.
  return 1;
}

// ---- Registration ----------------------------------------------------------------------------

constexpr tavrel3_module fulltextModule = {
    .iVersion = 0,
    .xCreate = fulltextCreate,
    .xConnect = fulltextConnect,
    .xBestIndex = fulltextBestIndex,
    .xDisconnect = fulltextDisconnect,
    .xDestroy = fulltextDestroy,
    .xOpen = fulltextOpen,
    .xClose = fulltextClose,
    .xFilter = fulltextFilter,
    .xNext = fulltextNext,
    .xEof = fulltextEof,
    .xColumn = fulltextColumn,
    .xRowid = fulltextRowid,
    .xUpdate = fulltextUpdate,
    .xBegin = fulltextBegin,
    .xSync = fulltextSync,
    .xCommit = fulltextCommit,
    .xRollback = fulltextRollback,
    .xFindFunction = fulltextFindFunction,
    .xRename = fulltextRename,
};

// Creates the tokenizer registry and registers its SQL function, the names of the auxiliary
// functions and finally the module. The registry is freed here on failure until the module has
// taken it over.
int tavrel3Fts3Init(Connection* c) {
  Fts3Registry* registry = tavrel3Fts3RegistryCreate();
  if (registry == nullptr) return TAVREL_NOMEM;
  int rc = tavrel3Fts3RegisterTokenizerFunction(c, registry);
  for (const char* name : {"snippet", "offsets", "optimize"}) {
    // The names must exist for any number of arguments before a statement can use them; the real
    // functions are supplied per table by fulltextFindFunction.
    if (rc == TAVREL_OK) rc = tavrel3_overload_function(c, name, -1);
  }
  if (rc != TAVREL_OK) {
    // The function may already hold the registry as user data: take the names away again.
    (void)tavrel3_create_function(c, "fts3_tokenizer", 1, TAVREL_ANY, nullptr, nullptr, nullptr, nullptr);
    (void)tavrel3_create_function(c, "fts3_tokenizer", 2, TAVREL_ANY, nullptr, nullptr, nullptr, nullptr);
    tavrel3Fts3RegistryFree(registry);
    return rc;
  }
  // The module owns the registry from here: its destructor frees it even when registering fails.
  return tavrel3VtabCreateBuiltinModule(c, "fts3", &fulltextModule, registry,
                                        tavrel3Fts3RegistryFree);
}
