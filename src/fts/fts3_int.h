// Shared inside the full-text layer: growable buffers, the module's varints, doclist and
// position-list readers and writers, the table object and the index operations on it.
// Doclists are strictly increasing in docid; a reader never trusts stored bytes: a malformed
// list answers TAVREL_CORRUPT, never a read past its end.
#pragma once

#include <cstdint>
#include <type_traits>

#include "fts/fts3_hash.h"
#include "fts/fts3_tokenizer.h"
#include "main/tavrel3.h"

// ---- Buffers ----
// A growable byte buffer (tavrel3_realloc). After a failed allocation `failed` is set and every
// later append does nothing, so a writer checks once at the end.
struct Fts3Buf {
  char* data;  // owned
  int n;
  int capacity;
  bool failed;
};
static_assert(std::is_trivial_v<Fts3Buf>);
bool fts3BufReserve(Fts3Buf* b, int extra);
void fts3BufAppend(Fts3Buf* b, const void* data, int n);
void fts3BufPutVarint(Fts3Buf* b, std::uint64_t v);
void fts3BufFree(Fts3Buf* b);
inline void fts3BufReset(Fts3Buf* b) {
  b->n = 0;
  b->failed = false;
}

// ---- Varints: least significant 7 bits first, at most 10 bytes ----
constexpr int FTS3_VARINT_MAX = 10;
int fts3PutVarint(char* p, std::uint64_t v);
// Reads one varint from [p, end); returns its length, or 0 when it runs past end or over 10
// bytes.
int fts3GetVarint(const char* p, const char* end, std::uint64_t* v);

// ---- Doclists ----
enum DocListKind { DL_DOCIDS = 0, DL_POSITIONS = 1, DL_POSITIONS_OFFSETS = 2 };

struct DLReader {
  int kind;
  const char* start;  // the doclist
  const char* p;      // current entry
  const char* end;    // end of the doclist
  std::int64_t docid;
  const char* positions;  // the entry's position list (kind > 0), terminator included
  int positionsLength;
  int entryLength;  // 0 at the end
};
int dlrInit(DLReader* r, int kind, const char* data, int n);
inline bool dlrAtEnd(const DLReader* r) { return r->entryLength == 0; }
int dlrStep(DLReader* r);

struct PLReader {
  int kind;
  const char* p;
  const char* end;
  int column;
  int position;
  int startOffset;
  int endOffset;
  bool atEnd;
};
// Reads the first position of list (a whole position list, terminator included).
int plrInit(PLReader* r, int kind, const char* list, int n);
int plrStep(PLReader* r);

struct DLWriter {
  int kind;
  Fts3Buf* out;
  std::int64_t prevDocid;
  int column;  // open position list state
  int position;
  int startOffset;
};
void dlwInit(DLWriter* w, int kind, Fts3Buf* out);
// Starts the entry of docid (greater than the previous one).
void dlwAdd(DLWriter* w, std::int64_t docid);
// Adds one position to the open entry (kind > 0).
void plwAdd(DLWriter* w, int column, int position, int startOffset, int endOffset);
// Ends the open entry's position list (kind > 0).
void plwTerminate(DLWriter* w);
// Appends the current entry of r whole, converting it to the writer's kind.
int dlwCopy(DLWriter* w, const DLReader* r);

// Doclist operations. Inputs are (data, n) of the stated kinds; results are appended to out.
struct DocList {
  const char* data;
  int n;
};
// n inputs of kind 1: every docid once, the entry of the last input holding it winning.
int docListMerge(Fts3Buf* out, const DocList* inputs, int count);
// Only the positions in column (-1: all); documents without positions are dropped.
int docListTrim(int kind, const char* data, int n, int column, int outKind, Fts3Buf* out);
// Right positions with a left partner (adjacent with a 0, within the NEAR window otherwise).
int docListPhraseMerge(const char* left, int leftN, const char* right, int rightN, int a, int b,
                       int outKind, Fts3Buf* out);
// Kind 0 results from inputs of any kinds.
int docListAndMerge(int lk, const char* l, int ln, int rk, const char* r, int rn, Fts3Buf* out);
int docListOrMerge(int lk, const char* l, int ln, int rk, const char* r, int rn, Fts3Buf* out);
int docListExceptMerge(int lk, const char* l, int ln, int rk, const char* r, int rn,
                       Fts3Buf* out);
// Union of two kind-1 doclists, position lists merged by column then position.
int docListUnion(const char* l, int ln, const char* r, int rn, Fts3Buf* out);

// ---- The table object ----
constexpr int FTS3_STATEMENT_COUNT = 18;
enum {
  CONTENT_INSERT_STMT, CONTENT_SELECT_STMT, CONTENT_UPDATE_STMT, CONTENT_DELETE_STMT,
  CONTENT_EXISTS_STMT, BLOCK_INSERT_STMT, BLOCK_SELECT_STMT, BLOCK_DELETE_STMT,
  BLOCK_DELETE_ALL_STMT, SEGDIR_MAX_INDEX_STMT, SEGDIR_SET_STMT, SEGDIR_SELECT_LEVEL_STMT,
  SEGDIR_SPAN_STMT, SEGDIR_DELETE_STMT, SEGDIR_SELECT_SEGMENT_STMT, SEGDIR_SELECT_ALL_STMT,
  SEGDIR_DELETE_ALL_STMT, SEGDIR_COUNT_STMT,
};

struct FulltextCursor;
struct Fulltext {
  tavrel3_vtab base;  // first: the engine reads it
  Connection* db;
  char* dbName;  // tavrel3_malloc'd, like every string below
  char* name;
  int columnCount;
  char** columnNames;     // declared names, columnCount entries
  char** contentColumns;  // "%_content" column names
  tavrel3_tokenizer* tokenizer;
  tavrel3_stmt* statements[FTS3_STATEMENT_COUNT];  // prepared on first use
  Fts3Hash pending;         // term -> PendingTerm*, while pendingSize >= 0
  int pendingSize;          // -1: no pending table
  std::int64_t pendingLastDocid;
  FulltextCursor* cursors;  // open cursors: the only handles the auxiliary functions accept
};
static_assert(std::is_standard_layout_v<Fulltext> && std::is_trivial_v<Fulltext>);

// The statement of index i, prepared on first use and reset.
int fts3Statement(Fulltext* v, int i, tavrel3_stmt** out);
// Formats sql with every "%_name" turned into the quoted table "db"."table_name"; tavrel3_free.
char* fts3TableSql(const Fulltext* v, const char* sql);
// Steps a statement that returns no row, then resets it.
int fts3StepDone(tavrel3_stmt* s);

// ---- Index ----
int initPendingTerms(Fulltext* v, std::int64_t docid);
int buildTerms(Fulltext* v, std::int64_t docid, const char* text, int column);
int insertTerms(Fulltext* v, std::int64_t docid, tavrel3_value** values);
int deleteTerms(Fulltext* v, std::int64_t docid);
int flushPendingTerms(Fulltext* v);
void clearPendingTerms(Fulltext* v);
int segdirNextIndex(Fulltext* v, int level, int* idx);
// After a delete: an empty "%_content" empties the whole index.
int fts3DeleteIfEmpty(Fulltext* v);
// The doclist (kind 1, deletion markers resolved and dropped, restricted to column: -1 all)
// of term, or of every term beginning with it when prefix is set, over all segments.
int fts3TermDocList(Fulltext* v, const char* term, int n, bool prefix, int column, Fts3Buf* out);
// Merges every segment into one. *message: a static text ("Index optimized", ...).
int fts3Optimize(Fulltext* v, const char** message);

// Tokenizes z[0..n) (n < 0: up to the terminator); calls add(token, bytes, start, end, position)
// for each token while it answers TAVREL_OK. TAVREL_DONE from add ends the run without an error;
// any other code ends it with that code.
template <typename F>
inline int fts3EachToken(Fulltext* v, const char* z, int n, F add) {
  const tavrel3_tokenizer_module* m = v->tokenizer->pModule;
  tavrel3_tokenizer_cursor* cursor = nullptr;
  int rc = m->xOpen(v->tokenizer, z, n, &cursor);
  if (rc != TAVREL_OK) return rc;
  cursor->pTokenizer = v->tokenizer;
  for (;;) {
    const char* token;
    int bytes, start, end, position;
    rc = m->xNext(cursor, &token, &bytes, &start, &end, &position);
    if (rc == TAVREL_DONE) {
      rc = TAVREL_OK;
      break;
    }
    if (rc != TAVREL_OK) break;
    int r = add(token, bytes, start, end, position);
    if (r != TAVREL_OK) {
      rc = r == TAVREL_DONE ? TAVREL_OK : r;
      break;
    }
  }
  m->xClose(cursor);
  return rc;
}
