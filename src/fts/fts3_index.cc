// The inverted index of a full-text table: pending terms buffered in memory, segments written as
// leaf and interior nodes into "%_segments" with a directory row in "%_segdir", level merges,
// term look-up and optimize. Every shadow-table access is an ordinary statement of the table's
// cache. Blocks read back are parsed with bounds checks: damage is TAVREL_CORRUPT.
#include <algorithm>
#include <cstring>

#include "fts/fts3_int.h"
#include "main/connection.h"
#include "os/mem.h"
#include "util/printf.h"

namespace {
// A leaf is stored once another term would take it past this many bytes.
constexpr int LEAF_MAX = 2048;
// A term whose bytes and doclist together exceed this gets a leaf of its own. Terms below it fit
// into an empty leaf with room to spare, as this is half of LEAF_MAX.
constexpr int STANDALONE_MIN = 1024;
// An interior node is closed when it would pass this size and also has more than
// INTERIOR_MIN_CHILDREN children. With long separators a node can therefore grow beyond it.
constexpr int INTERIOR_MAX = 2048;
constexpr int INTERIOR_MIN_CHILDREN = 7;
// A top node smaller than this is kept in the directory row itself instead of in a block.
constexpr int ROOT_MAX = 1024;
// A level holds indexes 0 to 15; the request for a seventeenth segment merges the sixteen into one
// on the next level.
constexpr int MERGE_COUNT = 16;
// Checked when a document starts, not while it is being added, so one large document can take the
// buffer past this size.
constexpr int PENDING_MAX = 1048576;
// A flat charge per new term on top of its bytes: "cat" counts 3 + 68 = 71, plus the capacity of
// its doclist.
constexpr int PENDING_OVERHEAD = 68;

// The pending doclist of one term (kind 1) with its open writer.
struct PendingTerm {
  DLWriter writer;  // writer.out points at doclist
  Fts3Buf doclist;
  bool open;  // a document entry is open (its position list not terminated)
};
// The struct is set up with memset and released with a plain free, so it must not need a
// constructor or destructor.
static_assert(std::is_trivial_v<PendingTerm>);
}  // namespace

// ---- Statements ------------------------------------------------------------------------------

char* fts3TableSql(const Fulltext* v, const char* sql) {
  // Expands a template for this table: with database main and table t, %_content becomes
  // "main"."t_content". The caller owns the result and frees it with tavrel3_free; null means
  // memory ran out.
  Fts3Buf b = {};
  for (const char* p = sql; *p; p++) {
    if (*p != '%') {
      fts3BufAppend(&b, p, 1);
      continue;
    }
    // "%_name": the quoted table "db"."<table>_name"; quotes inside names are doubled.
    auto quoted = [&b](const char* text) {
      for (const char* q = text; *q; q++) {
        fts3BufAppend(&b, q, 1);
        if (*q == '"') fts3BufAppend(&b, q, 1);
      }
    };
    fts3BufAppend(&b, "\"", 1);
    quoted(v->dbName);
    fts3BufAppend(&b, "\".\"", 3);
    quoted(v->name);
    p++;
    while (*p == '_' || (*p >= 'a' && *p <= 'z')) fts3BufAppend(&b, p++, 1);
    // The name loop stopped on the byte after the name; stepping back lets the outer loop's p++
    // land on it.
    p--;
    fts3BufAppend(&b, "\"", 1);
  }
  fts3BufAppend(&b, "", 1);
  if (b.failed) {
    fts3BufFree(&b);
    return nullptr;
  }
  return b.data;
}

// The statement constants index this array, so the order here must match them. The three null
// entries are the ones columnStatement builds. Blocks are inserted with a null id, and writeBlock
// asks the connection which id was assigned.
static const char* const statementSql[FTS3_STATEMENT_COUNT] = {
    nullptr, nullptr, nullptr,
    "delete from %_content where docid = ?",
    "select docid from %_content limit 1",
    "insert into %_segments (blockid, block) values (null, ?)",
    "select block from %_segments where blockid = ?",
    "delete from %_segments where blockid between ? and ?",
    "delete from %_segments",
    "select max(idx) from %_segdir where level = ?",
    "insert into %_segdir values (?, ?, ?, ?, ?, ?)",
    "select start_block, leaves_end_block, root from %_segdir  where level = ? order by idx",
    "select min(start_block), max(end_block) from %_segdir  where level = ? and start_block <> 0",
    "delete from %_segdir where level = ?",
    "select start_block, leaves_end_block, root from %_segdir  where level = ? and idx = ?",
    "select start_block, leaves_end_block, root from %_segdir  order by level desc, idx asc",
    "delete from %_segdir",
    "select count(*), ifnull(max(level),0) from %_segdir",
};

// Templates 0-2 depend on the columns.
static char* columnStatement(const Fulltext* v, int i) {
  Fts3Buf b = {};
  auto add = [&b](const char* text) { fts3BufAppend(&b, text, static_cast<int>(std::strlen(text))); };
  auto columns = [&]() {
    for (int c = 0; c < v->columnCount; c++) {
      if (c > 0) add(", ");
      add(v->contentColumns[c]);
    }
  };
  // The docid is parameter 1 and the columns follow from 2.
  if (i == CONTENT_INSERT_STMT) {
    add("insert into %_content (docid, ");
    columns();
    add(") values (?");
    for (int c = 0; c < v->columnCount; c++) add(", ?");
    add(")");
  } else if (i == CONTENT_SELECT_STMT) {
    add("SELECT ");
    columns();
    add(" FROM %_content WHERE docid = ?");
  } else {
    // Here the columns come first: with two columns they are parameters 1 and 2, and the docid is
    // 3.
    add("update %_content set ");
    for (int c = 0; c < v->columnCount; c++) {
      if (c > 0) add(", ");
      add(v->contentColumns[c]);
      add(" = ?");
    }
    add(" where docid = ?");
  }
  fts3BufAppend(&b, "", 1);
  if (b.failed) {
    fts3BufFree(&b);
    return nullptr;
  }
  char* sql = fts3TableSql(v, b.data);
  fts3BufFree(&b);
  return sql;
}

// Prepares a statement on first use and hands out the same object from then on, reset. Two users
// of one kind would disturb each other, so a caller must be finished with its rows before anything
// it calls asks for the same kind.
int fts3Statement(Fulltext* v, int i, tavrel3_stmt** out) {
  if (v->statements[i] == nullptr) {
    char* sql = i <= CONTENT_UPDATE_STMT ? columnStatement(v, i) : fts3TableSql(v, statementSql[i]);
    if (sql == nullptr) return TAVREL_NOMEM;
    int rc = tavrel3_prepare_v2(v->db, sql, -1, &v->statements[i], nullptr);
    tavrel3_free(sql);
    if (rc != TAVREL_OK) {
      // Leaves the slot empty after a failure, so the next call prepares again.
      v->statements[i] = nullptr;
      return rc;
    }
  } else {
    (void)tavrel3_reset(v->statements[i]);  // the last run's outcome was already reported
  }
  *out = v->statements[i];
  return TAVREL_OK;
}

// Runs a statement that returns no rows and resets it in each case. When the step fails, an error
// code from the reset takes precedence over the step's own.
int fts3StepDone(tavrel3_stmt* s) {
  int rc = tavrel3_step(s);
  if (rc == TAVREL_DONE) return tavrel3_reset(s);
  if (rc == TAVREL_ROW) {
    (void)tavrel3_reset(s);
    return TAVREL_ERROR;  // a statement of this kind never returns rows
  }
  int reset = tavrel3_reset(s);
  return reset != TAVREL_OK ? reset : rc;
}

// Steps a statement expected to give one row; TAVREL_ROW when it did.
static int stepRow(tavrel3_stmt* s) {
  int rc = tavrel3_step(s);
  // The statement is left as it is, so that the caller can read the row's columns. After a row the
  // caller resets it; otherwise the next fts3Statement call does.
  if (rc == TAVREL_ROW || rc == TAVREL_DONE) return rc;
  int reset = tavrel3_reset(s);
  return reset != TAVREL_OK ? reset : rc;
}

// ---- Pending terms ---------------------------------------------------------------------------

void clearPendingTerms(Fulltext* v) {
  // A negative pendingSize means that no pending table is set up.
  if (v->pendingSize < 0) return;
  // The hash table does not own its data, so the terms must be freed while the entries can still
  // be walked.
  for (Fts3HashElem* e = v->pending.first; e != nullptr; e = e->next) {
    auto* t = static_cast<PendingTerm*>(e->data);
    fts3BufFree(&t->doclist);
    tavrel3_free(t);
  }
  tavrel3Fts3HashClear(&v->pending);
  v->pendingSize = -1;
}

// Must run before buildTerms for each document. It makes docids strictly ascending within one
// pending doclist by flushing whenever docid does not exceed the last one. Deleting and then
// inserting the same docid thus flushes in between, and the deletion lands in an older segment
// than the new entry.
int initPendingTerms(Fulltext* v, std::int64_t docid) {
  if (v->pendingSize >= 0 && (docid <= v->pendingLastDocid || v->pendingSize > PENDING_MAX)) {
    int rc = flushPendingTerms(v);
    if (rc != TAVREL_OK) return rc;
  }
  if (v->pendingSize < 0) {
    tavrel3Fts3HashInit(&v->pending, true);
    v->pendingSize = 0;
  }
  v->pendingLastDocid = docid;
  return TAVREL_OK;
}

// Adds one column's text to the pending doclists. With column -1 the document is entered without
// positions, which is how deleteTerms records a removal. After an error, part of the text may
// already have been added.
int buildTerms(Fulltext* v, std::int64_t docid, const char* text, int column) {
  return fts3EachToken(v, text, -1, [&](const char* token, int bytes, int start, int end,
                                        int position) {
    if (position < 0 || token == nullptr || bytes <= 0) return TAVREL_ERROR;
    auto* t = static_cast<PendingTerm*>(tavrel3Fts3HashFind(&v->pending, token, bytes));
    int before = 0;
    if (t == nullptr) {
      t = static_cast<PendingTerm*>(tavrel3_malloc(sizeof(PendingTerm)));
      if (t == nullptr) return TAVREL_NOMEM;
      std::memset(t, 0, sizeof(*t));
      // The writer keeps the address of t->doclist, so the struct must not move. It has its own
      // allocation and the hash table holds just a pointer to it.
      dlwInit(&t->writer, DL_POSITIONS, &t->doclist);
      // Getting t itself back means that the insert ran out of memory; nothing refers to t then.
      if (tavrel3Fts3HashInsert(&v->pending, token, bytes, t) == t) {
        tavrel3_free(t);
        return TAVREL_NOMEM;
      }
      v->pendingSize += bytes + PENDING_OVERHEAD;
    } else {
      before = t->doclist.capacity;
    }
    // The open flag is tested as well as the docid because a new writer's fields are zeroed, and
    // docid 0 could look like a document already begun. Later columns of the same document carry
    // on in the open entry.
    if (!t->open || t->writer.prevDocid != docid) {
      if (t->open) plwTerminate(&t->writer);
      dlwAdd(&t->writer, docid);
      t->open = true;
    }
    if (column >= 0) {
      // Positions only grow within a column; a tokenizer that goes back would corrupt the list.
      if (column == t->writer.column && position < t->writer.position) return TAVREL_ERROR;
      plwAdd(&t->writer, column, position, start, end);
    }
    if (t->doclist.failed) return TAVREL_NOMEM;
    // Charges just the growth of the buffer. For a new term before is 0, so its whole capacity is
    // counted.
    v->pendingSize += t->doclist.capacity - before;
    return TAVREL_OK;
  });
}

// initPendingTerms runs once for the whole row, so all columns of the document go into the same
// doclist entries. Columns that give null as text are skipped.
int insertTerms(Fulltext* v, std::int64_t docid, tavrel3_value** values) {
  int rc = initPendingTerms(v, docid);
  for (int i = 0; i < v->columnCount && rc == TAVREL_OK; i++) {
    const char* text = reinterpret_cast<const char*>(tavrel3_value_text(values[i]));
    if (text != nullptr) rc = buildTerms(v, docid, text, i);
  }
  return rc;
}

// Tokenizes the stored row again to learn which terms it had, so it must run while the old row is
// still in the content table. Each term gets an entry without positions, which overrides the
// document's entries in older segments.
int deleteTerms(Fulltext* v, std::int64_t docid) {
  int rc = initPendingTerms(v, docid);
  if (rc != TAVREL_OK) return rc;
  tavrel3_stmt* s;
  rc = fts3Statement(v, CONTENT_SELECT_STMT, &s);
  if (rc != TAVREL_OK) return rc;
  tavrel3_bind_int64(s, 1, docid);
  rc = stepRow(s);
  // No such row means that there is nothing to take out of the index.
  if (rc != TAVREL_ROW) return rc == TAVREL_DONE ? TAVREL_OK : rc;
  for (int i = 0; i < v->columnCount && rc == TAVREL_ROW; i++) {
    const char* text = reinterpret_cast<const char*>(tavrel3_column_text(s, i));
    if (text != nullptr) {
      int built = buildTerms(v, docid, text, -1);
      if (built != TAVREL_OK) rc = built;
    }
  }
  (void)tavrel3_reset(s);
  return rc == TAVREL_ROW ? TAVREL_OK : rc;
}

// ---- Writing segments ------------------------------------------------------------------------

namespace {
// One height of interior nodes. Node k of the height starts at nodeStarts[k] in `nodes`; its
// first term (handed up when it is stored) is in firstTerms.
struct InteriorHeight {
  int height;
  Fts3Buf nodes;       // the nodes' bytes, one after another
  Fts3Buf nodeStarts;  // int offsets into nodes
  Fts3Buf firstTerms;  // per node: int length, then the bytes
  Fts3Buf prevTerm;    // last separator of the open node
  int openChildren;    // children of the open node
  int openStart;       // offset of the open node
};

// State for writing one segment. leafWriterStep fills the open leaf and flushLeaf stores it,
// entering its id at the lowest interior height. Interior nodes stay in memory until
// leafWriterFinalize, so the segment's leaves are written before its interior blocks and can be
// read as one run of ids.
struct LeafWriter {
  int level, idx;
  Fts3Buf leaf;      // the open leaf, starting with varint 0
  Fts3Buf prevTerm;  // last term written (of this leaf or the one before)
  Fts3Buf firstTerm;  // distinguishing prefix of the open leaf's first term
  int leafTerms;
  bool anyTerm;
  std::int64_t startBlock, leavesEnd, endBlock;  // 0 while no block was written
  // heights[0] points at leaves, heights[1] at the nodes of heights[0], and so on. Entries from
  // heightCount on are unused.
  InteriorHeight heights[8];
  int heightCount;
};
}  // namespace

static void interiorStart(InteriorHeight* h, const char* term, int n, std::int64_t child) {
  // Opens a node whose first child is stored by id alone. That child's term is not written into
  // the node but saved in firstTerms, where leafWriterFinalize finds it as the separator for the
  // height above.
  h->openStart = h->nodes.n;
  int start = h->openStart;
  fts3BufAppend(&h->nodeStarts, &start, sizeof start);
  fts3BufAppend(&h->firstTerms, &n, sizeof n);
  fts3BufAppend(&h->firstTerms, term, n);
  fts3BufPutVarint(&h->nodes, static_cast<std::uint64_t>(h->height));
  fts3BufPutVarint(&h->nodes, static_cast<std::uint64_t>(child));
  // An empty prevTerm makes interiorAdd write the node's first separator in full.
  fts3BufReset(&h->prevTerm);
  h->openChildren = 1;
}

static int sharedPrefix(const char* a, int an, const char* b, int bn) {
  int i = 0;
  while (i < an && i < bn && a[i] == b[i]) i++;
  return i;
}

// Appends child (its first term's distinguishing prefix term) to height h of w.
static void interiorAdd(LeafWriter* w, int index, const char* term, int n, std::int64_t child) {
  // A height is created when its first child arrives, so index can be at most heightCount. The
  // caller must keep index below the array's eight entries.
  if (index >= w->heightCount) {
    InteriorHeight* h = &w->heights[index];
    std::memset(h, 0, sizeof(*h));
    h->height = index + 1;
    w->heightCount = index + 1;
    interiorStart(h, term, n, child);
    return;
  }
  InteriorHeight* h = &w->heights[index];
  int nodeSize = h->nodes.n - h->openStart;
  // Reserves room for the two length varints besides the term. Since more than seven children are
  // required, a closed node has at least eight.
  if (nodeSize + n + 2 * FTS3_VARINT_MAX > INTERIOR_MAX && h->openChildren > INTERIOR_MIN_CHILDREN) {
    interiorStart(h, term, n, child);
    return;
  }
  // The first separator has no shared length in front of it, and interiorRange reads it that way.
  if (h->prevTerm.n == 0 && h->openChildren == 1) {
    fts3BufPutVarint(&h->nodes, static_cast<std::uint64_t>(n));
    fts3BufAppend(&h->nodes, term, n);
  } else {
    // After "car", "cat" is written as 2, 1, "t". The child's id is not stored: readers add the
    // separator's number to the first child's id, so the children of a node must have consecutive
    // ids.
    int shared = sharedPrefix(h->prevTerm.data, h->prevTerm.n, term, n);
    fts3BufPutVarint(&h->nodes, static_cast<std::uint64_t>(shared));
    fts3BufPutVarint(&h->nodes, static_cast<std::uint64_t>(n - shared));
    fts3BufAppend(&h->nodes, term + shared, n - shared);
  }
  fts3BufReset(&h->prevTerm);
  fts3BufAppend(&h->prevTerm, term, n);
  h->openChildren++;
}

static int writeBlock(Fulltext* v, const char* data, int n, std::int64_t* blockid) {
  tavrel3_stmt* s;
  int rc = fts3Statement(v, BLOCK_INSERT_STMT, &s);
  if (rc != TAVREL_OK) return rc;
  // The bytes are not copied, so data must stay valid until the step below is done.
  tavrel3_bind_blob(s, 1, data, n, TAVREL_STATIC);
  rc = fts3StepDone(s);
  if (rc != TAVREL_OK) return rc;
  *blockid = tavrel3_last_insert_rowid(v->db);
  return TAVREL_OK;
}

static int flushLeaf(Fulltext* v, LeafWriter* w, const char* data, int n, const char* first,
                     int firstN) {
  std::int64_t blockid;
  int rc = writeBlock(v, data, n, &blockid);
  if (rc != TAVREL_OK) return rc;
  // Zero stands for "no block yet", so just the first leaf sets startBlock.
  if (w->startBlock == 0) w->startBlock = blockid;
  // endBlock follows the leaves for now and moves on when interior blocks are written.
  w->leavesEnd = w->endBlock = blockid;
  // A failed allocation in here shows up just in the buffers' failed flags; anyFailed collects
  // them later.
  interiorAdd(w, 0, first, firstN, blockid);
  return TAVREL_OK;
}

static void leafWriterInit(LeafWriter* w, int level, int idx) {
  std::memset(w, 0, sizeof(*w));
  w->level = level;
  w->idx = idx;
  fts3BufReserve(&w->leaf, LEAF_MAX);
  // The leading 0 is the node's height and marks it as a leaf; leafCursorInit insists on it.
  fts3BufPutVarint(&w->leaf, 0);
  fts3BufReserve(&w->prevTerm, 32);
}

// Works at any stage after leafWriterInit, also when a step failed. It touches just the heights
// that were started.
static void leafWriterFree(LeafWriter* w) {
  fts3BufFree(&w->leaf);
  fts3BufFree(&w->prevTerm);
  fts3BufFree(&w->firstTerm);
  for (int i = 0; i < w->heightCount; i++) {
    fts3BufFree(&w->heights[i].nodes);
    fts3BufFree(&w->heights[i].nodeStarts);
    fts3BufFree(&w->heights[i].firstTerms);
    fts3BufFree(&w->heights[i].prevTerm);
  }
}

static bool anyFailed(const LeafWriter* w) {
  if (w->leaf.failed || w->prevTerm.failed || w->firstTerm.failed) return true;
  for (int i = 0; i < w->heightCount; i++) {
    const InteriorHeight* h = &w->heights[i];
    if (h->nodes.failed || h->nodeStarts.failed || h->firstTerms.failed || h->prevTerm.failed) {
      return true;
    }
  }
  return false;
}

// Appends one term with its (already merged) doclist.
static int leafWriterStep(Fulltext* v, LeafWriter* w, const char* term, int n, const char* doclist,
                          int dn) {
  // Terms must arrive in strictly ascending order, because prefixes and separators are computed
  // against the term before. After "apple", "apricot" shares 2 bytes, so its prefix is "apr":
  // greater than "apple", not greater than "apricot", and thus enough to separate two leaves.
  int shared = w->anyTerm ? sharedPrefix(w->prevTerm.data, w->prevTerm.n, term, n) : 0;
  int prefix = std::min(shared + 1, n);  // what tells this term from the one before
  int rc = TAVREL_OK;
  if (n + dn > STANDALONE_MIN) {
    // The open leaf holds smaller terms and must be stored first, or the leaves would be out of
    // term order.
    if (w->leafTerms > 0) {
      rc = flushLeaf(v, w, w->leaf.data, w->leaf.n, w->firstTerm.data, w->firstTerm.n);
      if (rc != TAVREL_OK) return rc;
    }
    Fts3Buf block = {};
    fts3BufPutVarint(&block, 0);
    fts3BufPutVarint(&block, static_cast<std::uint64_t>(n));
    fts3BufAppend(&block, term, n);
    fts3BufPutVarint(&block, static_cast<std::uint64_t>(dn));
    fts3BufAppend(&block, doclist, dn);
    rc = block.failed ? TAVREL_NOMEM : flushLeaf(v, w, block.data, block.n, term, prefix);
    fts3BufFree(&block);
    // Starts an empty leaf again with just its height, keeping the allocated memory.
    w->leaf.n = 0;
    fts3BufPutVarint(&w->leaf, 0);
    w->leafTerms = 0;
  } else {
    // Remembers where the leaf ended before this term, so that it can be stored without it if the
    // term does not fit.
    int mark = w->leaf.n;
    // The first term of a leaf is written in full, without a shared length, so a leaf can be read
    // without the one before it.
    if (w->leafTerms == 0) {
      fts3BufPutVarint(&w->leaf, static_cast<std::uint64_t>(n));
      fts3BufAppend(&w->leaf, term, n);
    } else {
      fts3BufPutVarint(&w->leaf, static_cast<std::uint64_t>(shared));
      fts3BufPutVarint(&w->leaf, static_cast<std::uint64_t>(n - shared));
      fts3BufAppend(&w->leaf, term + shared, n - shared);
    }
    fts3BufPutVarint(&w->leaf, static_cast<std::uint64_t>(dn));
    fts3BufAppend(&w->leaf, doclist, dn);
    // No size check is needed for a first term: it and its doclist take at most STANDALONE_MIN
    // bytes, well under LEAF_MAX.
    if (w->leafTerms == 0) {
      fts3BufReset(&w->firstTerm);
      fts3BufAppend(&w->firstTerm, term, prefix);
    } else if (w->leaf.n > LEAF_MAX) {
      // Too big with this term: store the leaf without it and start the next one with it.
      rc = flushLeaf(v, w, w->leaf.data, mark, w->firstTerm.data, w->firstTerm.n);
      if (rc != TAVREL_OK) return rc;
      w->leaf.n = 0;
      fts3BufPutVarint(&w->leaf, 0);
      fts3BufPutVarint(&w->leaf, static_cast<std::uint64_t>(n));
      fts3BufAppend(&w->leaf, term, n);
      fts3BufPutVarint(&w->leaf, static_cast<std::uint64_t>(dn));
      fts3BufAppend(&w->leaf, doclist, dn);
      fts3BufReset(&w->firstTerm);
      fts3BufAppend(&w->firstTerm, term, prefix);
      w->leafTerms = 0;
    }
    w->leafTerms++;
  }
  // Updated last, and also across leaves: the next call needs this term to compute the separator
  // even when it starts a new leaf.
  fts3BufReset(&w->prevTerm);
  fts3BufAppend(&w->prevTerm, term, n);
  w->anyTerm = true;
  if (rc == TAVREL_OK && anyFailed(w)) rc = TAVREL_NOMEM;
  return rc;
}

namespace {
// The directory row of a finished segment. Whoever declares it frees root. A startBlock of 0 tells
// readers that root is the only leaf.
struct SegmentRow {
  std::int64_t startBlock, leavesEnd, endBlock;
  Fts3Buf root;
  bool empty;
};
}  // namespace

// Writes what remains and computes the directory row (not inserted: the caller may have to
// delete old rows first).
static int leafWriterFinalize(Fulltext* v, LeafWriter* w, SegmentRow* row) {
  std::memset(row, 0, sizeof(*row));
  if (!w->anyTerm) {
    row->empty = true;
    return TAVREL_OK;
  }
  // A small segment needs no blocks: its one leaf becomes the root, and the block ids stay 0 from
  // the memset.
  if (w->startBlock == 0 && w->leafTerms > 0 && w->leaf.n < ROOT_MAX) {
    fts3BufAppend(&row->root, w->leaf.data, w->leaf.n);
    return row->root.failed ? TAVREL_NOMEM : TAVREL_OK;
  }
  int rc = TAVREL_OK;
  if (w->leafTerms > 0) {
    rc = flushLeaf(v, w, w->leaf.data, w->leaf.n, w->firstTerm.data, w->firstTerm.n);
    w->leafTerms = 0;
  }
  // Works upwards. Each pass either finds a single small node, which becomes the root, or stores
  // the nodes of this height and thereby fills the next one, so heightCount can grow while the
  // loop runs.
  for (int i = 0; rc == TAVREL_OK && i < w->heightCount; i++) {
    InteriorHeight* h = &w->heights[i];
    int nodeCount = h->nodeStarts.n / static_cast<int>(sizeof(int));
    const int* starts = reinterpret_cast<const int*>(h->nodeStarts.data);
    if (nodeCount == 1 && h->nodes.n < ROOT_MAX) {
      fts3BufAppend(&row->root, h->nodes.data, h->nodes.n);
      break;
    }
    // The topmost height has none above it to point at its nodes, so the segment cannot be
    // completed.
    if (i + 1 >= static_cast<int>(sizeof w->heights / sizeof w->heights[0])) return TAVREL_TOOBIG;
    const char* firsts = h->firstTerms.data;
    for (int k = 0; k < nodeCount && rc == TAVREL_OK; k++) {
      // A node ends where the next one starts; the last ends with the buffer.
      int end = k + 1 < nodeCount ? starts[k + 1] : h->nodes.n;
      std::int64_t blockid;
      rc = writeBlock(v, h->nodes.data + starts[k], end - starts[k], &blockid);
      if (rc != TAVREL_OK) break;
      // Interior blocks extend the segment's span past leavesEnd. deleteLevel deletes up to
      // endBlock and so removes them together with the leaves.
      w->endBlock = blockid;
      int n;
      // Records have varying lengths, so n may not be aligned for an int; memcpy reads it without
      // relying on that.
      std::memcpy(&n, firsts, sizeof n);
      // Adds to the height above, so starts and firsts, which point into this height's buffers,
      // remain valid.
      interiorAdd(w, i + 1, firsts + sizeof n, n, blockid);
      firsts += sizeof n + n;
      h = &w->heights[i];  // heights is an array inside w: stable, but re-read after the call
    }
  }
  if (rc == TAVREL_OK && anyFailed(w)) rc = TAVREL_NOMEM;
  if (rc == TAVREL_OK && row->root.failed) rc = TAVREL_NOMEM;
  row->startBlock = w->startBlock;
  row->leavesEnd = w->leavesEnd;
  row->endBlock = w->endBlock;
  return rc;
}

static int insertSegmentRow(Fulltext* v, int level, int idx, const SegmentRow* row) {
  // Nothing was written, for example because every term was trimmed away in a merge, so there is
  // no segment to list.
  if (row->empty) return TAVREL_OK;
  tavrel3_stmt* s;
  int rc = fts3Statement(v, SEGDIR_SET_STMT, &s);
  if (rc != TAVREL_OK) return rc;
  tavrel3_bind_int(s, 1, level);
  tavrel3_bind_int(s, 2, idx);
  tavrel3_bind_int64(s, 3, row->startBlock);
  tavrel3_bind_int64(s, 4, row->leavesEnd);
  tavrel3_bind_int64(s, 5, row->endBlock);
  tavrel3_bind_blob(s, 6, row->root.data ? row->root.data : "", row->root.n, TAVREL_STATIC);
  return fts3StepDone(s);
}

// ---- Reading segments ------------------------------------------------------------------------

// Loads block blockid into out (replacing its contents). A missing block is TAVREL_ERROR.
static int loadBlock(Fulltext* v, std::int64_t blockid, Fts3Buf* out) {
  tavrel3_stmt* s;
  int rc = fts3Statement(v, BLOCK_SELECT_STMT, &s);
  if (rc != TAVREL_OK) return rc;
  tavrel3_bind_int64(s, 1, blockid);
  rc = stepRow(s);
  if (rc == TAVREL_DONE) return TAVREL_ERROR;
  if (rc != TAVREL_ROW) return rc;
  // The blob is copied before the statement is reset, because the reset ends the life of the
  // column's memory.
  fts3BufReset(out);
  const void* data = tavrel3_column_blob(s, 0);
  fts3BufAppend(out, data, tavrel3_column_bytes(s, 0));
  (void)tavrel3_reset(s);
  return out->failed ? TAVREL_NOMEM : TAVREL_OK;
}

namespace {
// Walks the terms of one leaf node.
struct LeafCursor {
  // The next byte to read. p, end and doclist point into the node's bytes and become invalid when
  // that buffer is reloaded or freed.
  const char* p;
  const char* end;
  // The current term, rebuilt from its prefix and suffix; the cursor owns this buffer.
  Fts3Buf term;
  const char* doclist;
  int doclistLength;
  bool atEnd;
  // True until one term has been read: the first entry has no shared length.
  bool first;
};
}  // namespace

// Reads the next entry: shared length (except for the first), suffix length, suffix, doclist
// length, doclist. On TAVREL_OK either a new term and doclist are set or atEnd is true.
static int leafCursorStep(LeafCursor* c) {
  if (c->p >= c->end) {
    c->atEnd = true;
    return TAVREL_OK;
  }
  std::uint64_t shared = 0, suffix, dn;
  int m;
  if (!c->first) {
    m = fts3GetVarint(c->p, c->end, &shared);
    if (m == 0) return TAVREL_CORRUPT;
    c->p += m;
  }
  m = fts3GetVarint(c->p, c->end, &suffix);
  if (m == 0) return TAVREL_CORRUPT;
  c->p += m;
  // Both lengths are compared as unsigned 64-bit values before they are narrowed to int, so a huge
  // varint is reported as damage and not cut to a small number.
  if (shared > static_cast<std::uint64_t>(c->term.n) ||
      suffix > static_cast<std::uint64_t>(c->end - c->p)) {
    return TAVREL_CORRUPT;
  }
  // Keeps the shared start of the previous term and appends the rest: after "car", the values 2,
  // 1, "t" give "cat".
  c->term.n = static_cast<int>(shared);
  fts3BufAppend(&c->term, c->p, static_cast<int>(suffix));
  if (c->term.failed) return TAVREL_NOMEM;
  c->p += suffix;
  m = fts3GetVarint(c->p, c->end, &dn);
  if (m == 0) return TAVREL_CORRUPT;
  c->p += m;
  if (dn > static_cast<std::uint64_t>(c->end - c->p)) return TAVREL_CORRUPT;
  c->doclist = c->p;
  c->doclistLength = static_cast<int>(dn);
  c->p += dn;
  c->first = false;
  return TAVREL_OK;
}

// Starts on a leaf node (its height varint must be 0). The cursor borrows data.
static int leafCursorInit(LeafCursor* c, const char* data, int n) {
  fts3BufReset(&c->term);
  c->p = data;
  c->end = data + n;
  c->atEnd = false;
  c->first = true;
  std::uint64_t height;
  int m = fts3GetVarint(c->p, c->end, &height);
  if (m == 0 || height != 0) return TAVREL_CORRUPT;
  c->p += m;
  // Goes straight to the first term. A node with nothing after its height ends up with atEnd set.
  return leafCursorStep(c);
}

// Orders by bytes as unsigned values, with a shorter term before a longer one that begins with it.
// Flushing, merging and searching all use this order, so changing it would make existing segments
// unsearchable.
static int compareTerms(const char* a, int an, const char* b, int bn) {
  int shorter = std::min(an, bn);
  // An empty term may come with a null pointer, so memcmp is skipped for length 0.
  int c = shorter > 0 ? std::memcmp(a, b, shorter) : 0;
  if (c != 0) return c;
  return an < bn ? -1 : (an > bn ? 1 : 0);
}

// In interior node data (height >= 1): the children [*lo, *hi] that may hold term, or for a
// prefix search any term beginning with it.
static int interiorRange(const char* data, int n, const char* term, int tn, bool prefix,
                         std::int64_t* height, std::int64_t* lo, std::int64_t* hi) {
  const char* p = data;
  const char* end = data + n;
  std::uint64_t h, child;
  int m = fts3GetVarint(p, end, &h);
  if (m == 0 || h == 0 || h > 64) return TAVREL_CORRUPT;
  p += m;
  m = fts3GetVarint(p, end, &child);
  if (m == 0) return TAVREL_CORRUPT;
  p += m;
  *height = static_cast<std::int64_t>(h);
  std::int64_t first = static_cast<std::int64_t>(child);
  int loIndex = 0, hiIndex = 0;
  Fts3Buf sep = {};
  int k = 0;
  bool firstSep = true;
  int rc = TAVREL_OK;
  while (p < end) {
    std::uint64_t shared = 0, suffix;
    if (!firstSep) {
      m = fts3GetVarint(p, end, &shared);
      if (m == 0) { rc = TAVREL_CORRUPT; break; }
      p += m;
    }
    m = fts3GetVarint(p, end, &suffix);
    // p has not moved past the length varint yet, hence the subtraction of m.
    if (m == 0 || shared > static_cast<std::uint64_t>(sep.n) ||
        suffix > static_cast<std::uint64_t>(end - p - m)) {
      rc = TAVREL_CORRUPT;
      break;
    }
    p += m;
    sep.n = static_cast<int>(shared);
    fts3BufAppend(&sep, p, static_cast<int>(suffix));
    if (sep.failed) { rc = TAVREL_NOMEM; break; }
    p += suffix;
    firstSep = false;
    k++;  // separator k starts child k
    // The last separator not greater than the term picks the child. With separators "d" and "m",
    // "k" passes "d" but not "m", so loIndex is 1.
    if (compareTerms(sep.data, sep.n, term, tn) <= 0) loIndex = k;
    // For a prefix, both sides are cut to the shorter length. With separators "d", "ma", "mz", "p"
    // and prefix "m", loIndex stays at 1, while "ma" and "mz" cut to "m" match and move hiIndex to
    // 3. If the first child is 10, the range is 11 to 13.
    int cmpLength = prefix ? std::min(sep.n, tn) : sep.n;
    if (compareTerms(sep.data, cmpLength, term, prefix ? std::min(tn, cmpLength) : tn) <= 0) {
      hiIndex = k;
    }
  }
  fts3BufFree(&sep);
  if (!prefix) hiIndex = loIndex;
  *lo = first + loIndex;
  *hi = first + hiIndex;
  return rc;
}

// The doclists of a prefix search are unioned like the digits of a binary counter: slot k holds
// the union of 2^k doclists or nothing, so every doclist takes part in about log2(n) unions
// instead of one union with everything gathered so far.
constexpr int ACCUMULATOR_SLOTS = 32;

static int accumulate(Fts3Buf* slots, const char* doclist, int n) {
  Fts3Buf carry = {};
  fts3BufAppend(&carry, doclist, n);
  int rc = carry.failed ? TAVREL_NOMEM : TAVREL_OK;
  int k = 0;
  // Carries like binary addition: the first doclist goes to slot 0, the second merges with it into
  // slot 1, the third goes to slot 0, and the fourth merges through both into slot 2.
  for (; rc == TAVREL_OK && k < ACCUMULATOR_SLOTS - 1 && slots[k].n > 0; k++) {
    Fts3Buf merged = {};
    rc = docListUnion(slots[k].data, slots[k].n, carry.data, carry.n, &merged);
    fts3BufFree(&carry);
    // carry takes over the merged buffer; its old one has just been freed.
    carry = merged;
    // Small buffers are kept for reuse; large ones go.
    if (slots[k].capacity >= 1024) {
      fts3BufFree(&slots[k]);
    } else {
      fts3BufReset(&slots[k]);
    }
  }
  if (rc == TAVREL_OK) {
    if (slots[k].n > 0) {  // the last slot takes everything
      Fts3Buf merged = {};
      rc = docListUnion(slots[k].data, slots[k].n, carry.data, carry.n, &merged);
      fts3BufFree(&carry);
      carry = merged;
    }
    // The slot may still hold a buffer kept for reuse, which would leak if it were overwritten.
    fts3BufFree(&slots[k]);
    slots[k] = carry;
    // The slot owns the buffer now; without this the free below would release it.
    carry = {};
  }
  fts3BufFree(&carry);
  return rc;
}

// Gathers the doclist of term (or of every term with the prefix, unioned) from one segment.
static int segmentTermDocList(Fulltext* v, std::int64_t startBlock, const char* root, int rootN,
                              const char* term, int tn, bool prefix, Fts3Buf* out) {
  Fts3Buf node = {};
  LeafCursor leaf = {};
  Fts3Buf acc = {}, tmp = {};
  Fts3Buf slots[ACCUMULATOR_SLOTS] = {};
  int rc = TAVREL_OK;
  std::int64_t loLeaf = 0, hiLeaf = -1;
  bool rootIsLeaf = startBlock == 0;
  if (!rootIsLeaf) {
    std::int64_t height, lo, hi;
    rc = interiorRange(root, rootN, term, tn, prefix, &height, &lo, &hi);
    // The lowest and the highest child can lie in different subtrees, so each end is followed down
    // on its own. The leaves between them need no look-up, as their ids are consecutive.
    std::int64_t loHeight = height, hiHeight = height;
    // Descend both ends to height 1: their children are the leaf range.
    while (rc == TAVREL_OK && loHeight > 1) {
      rc = loadBlock(v, lo, &node);
      std::int64_t dummy;
      if (rc == TAVREL_OK) rc = interiorRange(node.data, node.n, term, tn, prefix, &loHeight, &lo, &dummy);
    }
    while (rc == TAVREL_OK && hiHeight > 1) {
      rc = loadBlock(v, hi, &node);
      std::int64_t dummy;
      if (rc == TAVREL_OK) rc = interiorRange(node.data, node.n, term, tn, prefix, &hiHeight, &dummy, &hi);
    }
    loLeaf = lo;
    hiLeaf = hi;
    if (rc == TAVREL_OK && hiLeaf - loLeaf > 0x7fffffff) rc = TAVREL_CORRUPT;
  }
  bool done = false;
  // A root leaf is handled in a single round, since done is set at once; otherwise b runs over the
  // leaf range.
  for (std::int64_t b = loLeaf; rc == TAVREL_OK && !done && (rootIsLeaf || b <= hiLeaf); b++) {
    if (rootIsLeaf) {
      rc = leafCursorInit(&leaf, root, rootN);
      done = true;
    } else {
      rc = loadBlock(v, b, &node);
      if (rc == TAVREL_OK) rc = leafCursorInit(&leaf, node.data, node.n);
    }
    while (rc == TAVREL_OK && !leaf.atEnd) {
      int cmp;
      // A term that begins with the prefix counts as equal although compareTerms would place it
      // after the prefix.
      if (prefix && leaf.term.n >= tn && std::memcmp(leaf.term.data, term, tn) == 0) {
        cmp = 0;
      } else {
        cmp = compareTerms(leaf.term.data, leaf.term.n, term, tn);
      }
      // Terms ascend within and across leaves, so the first greater one ends the search of the
      // whole segment.
      if (cmp > 0) {
        done = true;
        break;
      }
      if (cmp == 0) {
        if (!prefix) {
          // A term occurs at most once per segment, so its doclist can go straight into the
          // result.
          fts3BufAppend(out, leaf.doclist, leaf.doclistLength);
          done = true;
          break;
        }
        // Copies the doclist, which the next leaf would otherwise overwrite.
        rc = accumulate(slots, leaf.doclist, leaf.doclistLength);
      }
      if (rc == TAVREL_OK) rc = leafCursorStep(&leaf);
    }
  }
  if (rc == TAVREL_OK && prefix) {
    // The partial unions, smallest first, into the result.
    for (int k = 0; k < ACCUMULATOR_SLOTS && rc == TAVREL_OK; k++) {
      if (slots[k].n == 0) continue;
      fts3BufReset(&tmp);
      rc = docListUnion(acc.data, acc.n, slots[k].data, slots[k].n, &tmp);
      std::swap(acc, tmp);
    }
    if (rc == TAVREL_OK) fts3BufAppend(out, acc.data, acc.n);
  }
  for (Fts3Buf& slot : slots) fts3BufFree(&slot);
  if (rc == TAVREL_OK && out->failed) rc = TAVREL_NOMEM;
  fts3BufFree(&node);
  fts3BufFree(&leaf.term);
  fts3BufFree(&acc);
  fts3BufFree(&tmp);
  return rc;
}

// Collects the term's doclist from each stored segment, merges them so that newer entries override
// older ones, and trims the result to the column. Pending terms are not looked at; they count once
// flushPendingTerms has stored them.
int fts3TermDocList(Fulltext* v, const char* term, int n, bool prefix, int column, Fts3Buf* out) {
  tavrel3_stmt* s;
  int rc = fts3Statement(v, SEGDIR_SELECT_ALL_STMT, &s);
  if (rc != TAVREL_OK) return rc;
  // One doclist per segment, oldest first, in one buffer; offsets kept in `bounds`.
  Fts3Buf lists = {}, bounds = {}, merged = {};
  Fts3Buf root = {};
  // Rows come with the highest level first and rising indexes within a level, which is oldest to
  // newest. docListMerge depends on that order.
  while ((rc = tavrel3_step(s)) == TAVREL_ROW) {
    std::int64_t startBlock = tavrel3_column_int64(s, 0);
    fts3BufReset(&root);
    fts3BufAppend(&root, tavrel3_column_blob(s, 2), tavrel3_column_bytes(s, 2));
    if (root.failed) {
      rc = TAVREL_NOMEM;
      break;
    }
    // The statement stays on its row while blocks are read with another one.
    int before = lists.n;
    rc = segmentTermDocList(v, startBlock, root.data, root.n, term, n, prefix, &lists);
    if (rc != TAVREL_OK) break;
    if (lists.n > before) {
      // Offsets are stored, not pointers, because lists may move as it grows. They become pointers
      // below, when nothing more is appended.
      int range[2] = {before, lists.n};
      fts3BufAppend(&bounds, range, sizeof range);
    }
  }
  if (rc == TAVREL_DONE) {
    rc = tavrel3_reset(s);
  } else {
    int reset = tavrel3_reset(s);
    // An earlier error is kept; the reset's code counts just when there was none.
    if (rc == TAVREL_OK) rc = reset;
  }
  int count = bounds.n / static_cast<int>(2 * sizeof(int));
  if (rc == TAVREL_OK && (lists.failed || bounds.failed)) rc = TAVREL_NOMEM;
  if (rc == TAVREL_OK && count > 0) {
    auto* inputs = static_cast<DocList*>(tavrel3_malloc(sizeof(DocList) * count));
    if (inputs == nullptr) {
      rc = TAVREL_NOMEM;
    } else {
      const int* r = reinterpret_cast<const int*>(bounds.data);
      for (int i = 0; i < count; i++) inputs[i] = {lists.data + r[2 * i], r[2 * i + 1] - r[2 * i]};
      rc = docListMerge(&merged, inputs, count);
      tavrel3_free(inputs);
      // The trim comes after the merge: a deletion marker must first override older entries before
      // it is dropped itself.
      if (rc == TAVREL_OK) rc = docListTrim(DL_POSITIONS, merged.data, merged.n, column, DL_POSITIONS, out);
    }
  }
  fts3BufFree(&lists);
  fts3BufFree(&bounds);
  fts3BufFree(&merged);
  fts3BufFree(&root);
  return rc;
}

// ---- Merging segments ------------------------------------------------------------------------

namespace {
// Walks every term of one segment in order.
struct SegmentReader {
  std::int64_t nextBlock, lastBlock;  // leaves still to read (nextBlock > lastBlock: none)
  Fts3Buf root;                       // the directory row's root
  Fts3Buf block;                      // the leaf being read
  LeafCursor leaf;
  bool atEnd;
  int order;  // position among the inputs: higher is newer
};
}  // namespace

// Moves to the next term, loading further leaves as needed; the loop also passes over leaves
// without terms. Loading a leaf replaces block, so the doclist pointer from the previous term is
// invalid afterwards.
static int segmentReaderStep(Fulltext* v, SegmentReader* r) {
  int rc = leafCursorStep(&r->leaf);
  while (rc == TAVREL_OK && r->leaf.atEnd) {
    // A nextBlock of 0 marks a segment whose root was its only leaf.
    if (r->nextBlock == 0 || r->nextBlock > r->lastBlock) {
      r->atEnd = true;
      return TAVREL_OK;
    }
    rc = loadBlock(v, r->nextBlock++, &r->block);
    if (rc == TAVREL_OK) rc = leafCursorInit(&r->leaf, r->block.data, r->block.n);
  }
  return rc;
}

static int segmentReaderInit(Fulltext* v, SegmentReader* r, std::int64_t start,
                             std::int64_t leavesEnd) {
  r->atEnd = false;
  // The root is the leaf, and the reader keeps its own copy of it, so no block is read.
  if (start == 0) {
    r->nextBlock = 0;
    r->lastBlock = -1;
    return leafCursorInit(&r->leaf, r->root.data, r->root.n);
  }
  if (leavesEnd < start) return TAVREL_CORRUPT;
  // The first leaf is loaded right here, so reading goes on with the one after it.
  r->nextBlock = start + 1;
  r->lastBlock = leavesEnd;
  int rc = loadBlock(v, start, &r->block);
  if (rc == TAVREL_OK) rc = leafCursorInit(&r->leaf, r->block.data, r->block.n);
  return rc;
}

static void segmentReaderFree(SegmentReader* r) {
  fts3BufFree(&r->root);
  fts3BufFree(&r->block);
  fts3BufFree(&r->leaf.term);
}

// Reads the rows of s (start_block, leaves_end_block, root) into new readers.
static int openReaders(Fulltext* v, tavrel3_stmt* s, SegmentReader** out, int* count) {
  *out = nullptr;
  *count = 0;
  Fts3Buf rows = {};  // SegmentReader records
  int rc;
  Fts3Buf starts = {};
  while ((rc = tavrel3_step(s)) == TAVREL_ROW) {
    SegmentReader r = {};
    // Kept apart from the reader, since the readers are started just after all rows are read and
    // the statement is reset.
    std::int64_t se[2] = {tavrel3_column_int64(s, 0), tavrel3_column_int64(s, 1)};
    fts3BufAppend(&r.root, tavrel3_column_blob(s, 2), tavrel3_column_bytes(s, 2));
    fts3BufAppend(&rows, &r, sizeof r);
    fts3BufAppend(&starts, se, sizeof se);
    if (rows.failed || starts.failed || r.root.failed) {
      // The record just appended shares r.root's memory. It is taken off again so that the root is
      // freed here and not a second time by closeReaders.
      if (!rows.failed) rows.n -= sizeof r;
      fts3BufFree(&r.root);
      rc = TAVREL_NOMEM;
      break;
    }
  }
  int reset = tavrel3_reset(s);
  if (rc == TAVREL_DONE) rc = reset;
  // The array is handed to the caller, also on failure, and closeReaders must free it in both
  // cases.
  auto* readers = reinterpret_cast<SegmentReader*>(rows.data);
  int n = rows.n / static_cast<int>(sizeof(SegmentReader));
  const auto* se = reinterpret_cast<const std::int64_t*>(starts.data);
  for (int i = 0; i < n && rc == TAVREL_OK; i++) {
    readers[i].order = i;
    rc = segmentReaderInit(v, &readers[i], se[2 * i], se[2 * i + 1]);
  }
  fts3BufFree(&starts);
  *out = readers;
  *count = n;
  return rc;
}

static void closeReaders(SegmentReader* readers, int count) {
  for (int i = 0; i < count; i++) segmentReaderFree(&readers[i]);
  tavrel3_free(readers);
}

// Merges every term of the readers (later readers newer) into w. With trim, deletion markers
// and documents without positions are dropped (nothing older remains to override).
static int mergeReaders(Fulltext* v, SegmentReader* readers, int count, LeafWriter* w, bool trim) {
  auto* inputs = static_cast<DocList*>(tavrel3_malloc(sizeof(DocList) * (count > 0 ? count : 1)));
  auto* chosen = static_cast<int*>(tavrel3_malloc(sizeof(int) * (count > 0 ? count : 1)));
  if (inputs == nullptr || chosen == nullptr) {
    tavrel3_free(inputs);
    tavrel3_free(chosen);
    return TAVREL_NOMEM;
  }
  Fts3Buf merged = {}, trimmed = {}, term = {};
  int rc = TAVREL_OK;
  for (;;) {
    // Each round finds the smallest current term among the readers, merges the doclists of all
    // readers standing on it, writes the result and advances just those readers.
    int best = -1;
    for (int i = 0; i < count; i++) {
      if (readers[i].atEnd) continue;
      if (best < 0 || compareTerms(readers[i].leaf.term.data, readers[i].leaf.term.n,
                                   readers[best].leaf.term.data, readers[best].leaf.term.n) < 0) {
        best = i;
      }
    }
    if (best < 0) break;
    fts3BufReset(&term);
    fts3BufAppend(&term, readers[best].leaf.term.data, readers[best].leaf.term.n);
    if (term.failed) {
      rc = TAVREL_NOMEM;
      break;
    }
    int n = 0;
    // Collected in reader order, oldest first, so that docListMerge lets the newest entry for a
    // docid win.
    for (int i = 0; i < count; i++) {
      if (!readers[i].atEnd &&
          compareTerms(readers[i].leaf.term.data, readers[i].leaf.term.n, term.data, term.n) == 0) {
        chosen[n] = i;
        // Borrows the bytes from the reader's current leaf, so the readers may move on just after
        // the term has been written.
        inputs[n++] = {readers[i].leaf.doclist, readers[i].leaf.doclistLength};
      }
    }
    fts3BufReset(&merged);
    rc = docListMerge(&merged, inputs, n);
    const char* out = merged.data;
    int outN = merged.n;
    if (rc == TAVREL_OK && trim) {
      fts3BufReset(&trimmed);
      rc = docListTrim(DL_POSITIONS, merged.data, merged.n, -1, DL_POSITIONS, &trimmed);
      out = trimmed.data;
      outN = trimmed.n;
    }
    if (rc == TAVREL_OK && term.failed) rc = TAVREL_NOMEM;
    // A term with nothing left after trimming is dropped from the new segment.
    if (rc == TAVREL_OK && outN > 0) rc = leafWriterStep(v, w, term.data, term.n, out, outN);
    for (int k = 0; k < n && rc == TAVREL_OK; k++) rc = segmentReaderStep(v, &readers[chosen[k]]);
    if (rc != TAVREL_OK) break;
  }
  fts3BufFree(&merged);
  fts3BufFree(&trimmed);
  fts3BufFree(&term);
  tavrel3_free(inputs);
  tavrel3_free(chosen);
  return rc;
}

// Deletes the blocks and directory rows of level.
static int deleteLevel(Fulltext* v, int level) {
  tavrel3_stmt* s;
  int rc = fts3Statement(v, SEGDIR_SPAN_STMT, &s);
  if (rc != TAVREL_OK) return rc;
  tavrel3_bind_int(s, 1, level);
  rc = stepRow(s);
  if (rc == TAVREL_ROW) {
    // min() over no rows is null: each segment of the level is held in its directory row and there
    // are no blocks to delete.
    bool any = tavrel3_column_type(s, 0) != TAVREL_NULL;
    std::int64_t lo = tavrel3_column_int64(s, 0), hi = tavrel3_column_int64(s, 1);
    (void)tavrel3_reset(s);
    if (any) {
      rc = fts3Statement(v, BLOCK_DELETE_STMT, &s);
      if (rc != TAVREL_OK) return rc;
      // Deletes the whole id range from the level's first to its last block. This relies on no
      // block of another level still in use lying between them.
      tavrel3_bind_int64(s, 1, lo);
      tavrel3_bind_int64(s, 2, hi);
      rc = fts3StepDone(s);
      if (rc != TAVREL_OK) return rc;
    }
  } else if (rc != TAVREL_DONE) {
    return rc;
  }
  rc = fts3Statement(v, SEGDIR_DELETE_STMT, &s);
  if (rc != TAVREL_OK) return rc;
  tavrel3_bind_int(s, 1, level);
  return fts3StepDone(s);
}

// Finds the index for a new segment at level, making room first if needed. A full level is merged
// into one segment of the next level, which can itself be full, so merges may cascade upwards.
// Afterwards the level is empty and the index is 0.
int segdirNextIndex(Fulltext* v, int level, int* idx) {
  tavrel3_stmt* s;
  int rc = fts3Statement(v, SEGDIR_MAX_INDEX_STMT, &s);
  if (rc != TAVREL_OK) return rc;
  tavrel3_bind_int(s, 1, level);
  rc = stepRow(s);
  if (rc != TAVREL_ROW) return rc == TAVREL_DONE ? TAVREL_ERROR : rc;
  bool none = tavrel3_column_type(s, 0) == TAVREL_NULL;
  std::int64_t maxIdx = tavrel3_column_int64(s, 0);
  (void)tavrel3_reset(s);
  if (none) {
    *idx = 0;
    return TAVREL_OK;
  }
  // With a highest index of 4 the next is 5; at 15 the level is full.
  if (maxIdx < MERGE_COUNT - 1) {
    *idx = static_cast<int>(maxIdx < 0 ? 0 : maxIdx + 1);
    return TAVREL_OK;
  }
  // The level is full: merge it into one segment of the next level.
  if (level >= 64) return TAVREL_CORRUPT;
  int newIdx;
  // Must come before this level's statement and writer are started: the recursion uses the same
  // cached statements, and blocks it wrote in the middle of this segment would break the run of
  // ids.
  rc = segdirNextIndex(v, level + 1, &newIdx);
  if (rc != TAVREL_OK) return rc;
  rc = fts3Statement(v, SEGDIR_SELECT_LEVEL_STMT, &s);
  if (rc != TAVREL_OK) return rc;
  tavrel3_bind_int(s, 1, level);
  SegmentReader* readers;
  int count;
  rc = openReaders(v, s, &readers, &count);
  LeafWriter w;
  // Set up even if openReaders failed, so that the common cleanup below can free it.
  leafWriterInit(&w, level + 1, newIdx);
  SegmentRow row = {};
  // Deletion markers are kept, because segments on higher levels may still contain the documents
  // they cancel.
  if (rc == TAVREL_OK) rc = mergeReaders(v, readers, count, &w, false);
  if (rc == TAVREL_OK) rc = leafWriterFinalize(v, &w, &row);
  closeReaders(readers, count);
  // Just now are the old blocks no longer needed; the readers load them one by one during the
  // merge.
  if (rc == TAVREL_OK) rc = deleteLevel(v, level);
  if (rc == TAVREL_OK) rc = insertSegmentRow(v, level + 1, newIdx, &row);
  fts3BufFree(&row.root);
  leafWriterFree(&w);
  if (rc == TAVREL_OK) *idx = 0;
  return rc;
}

// ---- Flush, clear, delete-all, optimize ------------------------------------------------------

int flushPendingTerms(Fulltext* v) {
  if (v->pendingSize < 0) return TAVREL_OK;
  int idx;
  // Any merging is finished before the new segment's first block is written. If it fails, the
  // pending terms are kept.
  int rc = segdirNextIndex(v, 0, &idx);
  if (rc != TAVREL_OK) return rc;
  int count = v->pending.count;
  auto* elems = static_cast<Fts3HashElem**>(tavrel3_malloc(sizeof(Fts3HashElem*) * (count > 0 ? count : 1)));
  if (elems == nullptr) return TAVREL_NOMEM;
  int n = 0;
  for (Fts3HashElem* e = v->pending.first; e != nullptr; e = e->next) elems[n++] = e;
  // The hash table lists its entries by bucket, but leafWriterStep needs ascending terms.
  std::sort(elems, elems + n, [](const Fts3HashElem* a, const Fts3HashElem* b) {
    return compareTerms(static_cast<const char*>(a->key), a->keyLength,
                        static_cast<const char*>(b->key), b->keyLength) < 0;
  });
  LeafWriter w;
  leafWriterInit(&w, 0, idx);
  for (int i = 0; i < n && rc == TAVREL_OK; i++) {
    auto* t = static_cast<PendingTerm*>(elems[i]->data);
    // The last document of a term is still open, as buildTerms closes an entry just when the next
    // document begins.
    if (t->open) {
      plwTerminate(&t->writer);
      t->open = false;
    }
    if (t->doclist.failed) rc = TAVREL_NOMEM;
    if (rc == TAVREL_OK) {
      rc = leafWriterStep(v, &w, static_cast<const char*>(elems[i]->key), elems[i]->keyLength,
                          t->doclist.data, t->doclist.n);
    }
  }
  tavrel3_free(elems);
  SegmentRow row = {};
  if (rc == TAVREL_OK) rc = leafWriterFinalize(v, &w, &row);
  if (rc == TAVREL_OK) rc = insertSegmentRow(v, 0, idx, &row);
  fts3BufFree(&row.root);
  leafWriterFree(&w);
  // The pending terms are gone either way: after a failure the statement (and with it the
  // transaction's changes to the index) fails too.
  clearPendingTerms(v);
  return rc;
}

// Once the content table has no rows, the index can be dropped as a whole, pending terms included,
// instead of being kept as deletion markers.
int fts3DeleteIfEmpty(Fulltext* v) {
  tavrel3_stmt* s;
  int rc = fts3Statement(v, CONTENT_EXISTS_STMT, &s);
  if (rc != TAVREL_OK) return rc;
  rc = stepRow(s);
  (void)tavrel3_reset(s);
  if (rc == TAVREL_ROW) return TAVREL_OK;
  if (rc != TAVREL_DONE) return rc;
  clearPendingTerms(v);
  rc = fts3Statement(v, SEGDIR_DELETE_ALL_STMT, &s);
  if (rc == TAVREL_OK) rc = fts3StepDone(s);
  if (rc == TAVREL_OK) rc = fts3Statement(v, BLOCK_DELETE_ALL_STMT, &s);
  if (rc == TAVREL_OK) rc = fts3StepDone(s);
  return rc;
}

int fts3Optimize(Fulltext* v, const char** message) {
  *message = nullptr;
  // Puts the pending terms into a segment first, so that they take part in the merge and in the
  // count below.
  int rc = flushPendingTerms(v);
  if (rc != TAVREL_OK) return rc;
  tavrel3_stmt* s;
  rc = fts3Statement(v, SEGDIR_COUNT_STMT, &s);
  if (rc != TAVREL_OK) return rc;
  rc = stepRow(s);
  if (rc != TAVREL_ROW) return rc == TAVREL_DONE ? TAVREL_ERROR : rc;
  std::int64_t count = tavrel3_column_int64(s, 0);
  std::int64_t maxLevel = tavrel3_column_int64(s, 1);
  (void)tavrel3_reset(s);
  // With fewer than two segments nothing is merged, so a single segment is not trimmed either.
  if (count < 2) {
    *message = "Index already optimal";
    return TAVREL_OK;
  }
  if (maxLevel < 0 || maxLevel > 64) return TAVREL_CORRUPT;
  rc = fts3Statement(v, SEGDIR_SELECT_ALL_STMT, &s);
  if (rc != TAVREL_OK) return rc;
  SegmentReader* readers;
  int readerCount;
  rc = openReaders(v, s, &readers, &readerCount);
  LeafWriter w;
  // The result takes index 0 of the highest level in use, which makes it older than anything
  // flushed later.
  leafWriterInit(&w, static_cast<int>(maxLevel), 0);
  SegmentRow row = {};
  // Each segment takes part, so no older entry is left for a deletion marker to override and
  // trimming is allowed.
  if (rc == TAVREL_OK) rc = mergeReaders(v, readers, readerCount, &w, true);
  if (rc == TAVREL_OK) rc = leafWriterFinalize(v, &w, &row);
  closeReaders(readers, readerCount);
  // The old rows must go before the new one is inserted at maxLevel: otherwise deleteLevel would
  // count the new blocks into the level's span and delete them.
  for (int level = 0; rc == TAVREL_OK && level <= maxLevel; level++) rc = deleteLevel(v, level);
  if (rc == TAVREL_OK) rc = insertSegmentRow(v, static_cast<int>(maxLevel), 0, &row);
  fts3BufFree(&row.root);
  leafWriterFree(&w);
  if (rc == TAVREL_OK) *message = "Index optimized";
  return rc;
}
