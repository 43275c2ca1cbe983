// Buffers, varints, doclist and position-list readers and writers, and the doclist operations
// of queries and merges. Readers check every varint against the end of their input: stored
// bytes that do not parse answer TAVREL_CORRUPT.
#include <cstring>

#include "fts/fts3_int.h"
#include "os/mem.h"

// ---- Buffers ---------------------------------------------------------------------------------

bool fts3BufReserve(Fts3Buf* b, int extra) {
  // A failed buffer stays failed, so a run of appends needs no check after each one; callers look
  // at the flag once, through bufResult.
  if (b->failed) return false;
  if (b->n + extra <= b->capacity) return true;
  std::int64_t want = static_cast<std::int64_t>(b->n) + extra;
  std::int64_t capacity = b->capacity > 0 ? b->capacity : 64;
  while (capacity < want) capacity *= 2;
  // Capacity doubles from 64, so a request for 200 bytes on an empty buffer gets 256. This bound
  // keeps the cast to int below from overflowing.
  if (capacity > 0x7fffff00) {
    b->failed = true;
    return false;
  }
  auto* grown = static_cast<char*>(tavrel3_realloc(b->data, static_cast<int>(capacity)));
  // data, n and capacity keep their old values here, so the bytes already written remain owned by
  // b until fts3BufFree.
  if (grown == nullptr) {
    b->failed = true;
    return false;
  }
  b->data = grown;
  b->capacity = static_cast<int>(capacity);
  return true;
}

void fts3BufAppend(Fts3Buf* b, const void* data, int n) {
  if (n <= 0 || !fts3BufReserve(b, n)) return;
  std::memcpy(b->data + b->n, data, n);
  b->n += n;
}

void fts3BufPutVarint(Fts3Buf* b, std::uint64_t v) {
  // Reserves the longest possible varint because the real length is known only after encoding; n
  // then advances by the bytes actually written.
  if (!fts3BufReserve(b, FTS3_VARINT_MAX)) return;
  b->n += fts3PutVarint(b->data + b->n, v);
}

void fts3BufFree(Fts3Buf* b) {
  tavrel3_free(b->data);
  // Zeroing also clears failed, which leaves b an empty buffer that can be used again.
  std::memset(b, 0, sizeof(*b));
}

// ---- Varints ---------------------------------------------------------------------------------

int fts3PutVarint(char* p, std::uint64_t v) {
  // Seven bits go out per byte, lowest first, with the high bit set on every byte but the last:
  // 300 becomes 0xAC 0x02. The do loop makes zero take one byte.
  int n = 0;
  do {
    unsigned char byte = v & 0x7f;
    v >>= 7;
    if (v != 0) byte |= 0x80;
    p[n++] = static_cast<char>(byte);
  } while (v != 0);
  return n;
}

// Returns the number of bytes read, or 0 when no final byte turns up before end or within
// FTS3_VARINT_MAX bytes. Callers treat 0 as damage.
int fts3GetVarint(const char* p, const char* end, std::uint64_t* v) {
  std::uint64_t x = 0;
  for (int i = 0; i < FTS3_VARINT_MAX && p + i < end; i++) {
    auto byte = static_cast<unsigned char>(p[i]);
    x |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      *v = x;
      return i + 1;
    }
  }
  *v = 0;
  return 0;
}

// ---- Readers ---------------------------------------------------------------------------------

// Parses the entry at r->p: docid delta and (kind > 0) the extent of its position list.
static int dlrParse(DLReader* r) {
  // With a zero entryLength, a further dlrStep stays where it is and again answers TAVREL_OK.
  if (r->p >= r->end) {
    r->entryLength = 0;
    return TAVREL_OK;
  }
  std::uint64_t delta;
  int n = fts3GetVarint(r->p, r->end, &delta);
  // Docids strictly increase: a zero delta after the first entry is damage.
  if (n == 0 || (delta == 0 && r->p != r->start)) return TAVREL_CORRUPT;
  // dlrInit zeroes docid, so the first delta is the docid itself. A negative first docid is stored
  // as its unsigned 64-bit pattern and comes back through this cast.
  r->docid += static_cast<std::int64_t>(delta);
  const char* q = r->p + n;
  r->positions = q;
  if (r->kind > DL_DOCIDS) {
    // Walks the list only to find its end. 0 terminates it, 1 is followed by a column number, and
    // any other value is a position, with two offset varints after it in DL_POSITIONS_OFFSETS.
    for (;;) {
      std::uint64_t v;
      int m = fts3GetVarint(q, r->end, &v);
      if (m == 0) return TAVREL_CORRUPT;
      q += m;
      if (v == 0) break;
      int extra = v == 1 ? 1 : (r->kind == DL_POSITIONS_OFFSETS ? 2 : 0);
      for (int i = 0; i < extra; i++) {
        m = fts3GetVarint(q, r->end, &v);
        if (m == 0) return TAVREL_CORRUPT;
        q += m;
      }
    }
  }
  // The length includes the terminating 0, so dlwCopy can move the whole list as bytes and plrStep
  // finds its end marker.
  r->positionsLength = static_cast<int>(q - r->positions);
  r->entryLength = static_cast<int>(q - r->p);
  return TAVREL_OK;
}

// Leaves the reader on the first entry already, so loops test dlrAtEnd before they call dlrStep.
// Null data reads as an empty doclist.
int dlrInit(DLReader* r, int kind, const char* data, int n) {
  std::memset(r, 0, sizeof(*r));
  r->kind = kind;
  r->p = data;
  r->start = data;
  r->end = data + (n > 0 ? n : 0);
  if (data == nullptr) r->end = r->p;
  return dlrParse(r);
}

int dlrStep(DLReader* r) {
  // Relies on the entryLength of the last successful parse, so step only after TAVREL_OK.
  r->p += r->entryLength;
  return dlrParse(r);
}

// Loads the first position at once. Column starts at 0, which is why positions in column 0 need no
// column marker. A list without its terminator, even one of zero bytes, is TAVREL_CORRUPT.
int plrInit(PLReader* r, int kind, const char* list, int n) {
  std::memset(r, 0, sizeof(*r));
  r->kind = kind;
  r->p = list;
  r->end = list + n;
  r->position = 0;
  return plrStep(r);
}

// Must not be called once atEnd is set: p is then past the terminator and the next read would fail
// as damage.
int plrStep(PLReader* r) {
  for (;;) {
    std::uint64_t v;
    int m = fts3GetVarint(r->p, r->end, &v);
    if (m == 0) return TAVREL_CORRUPT;
    r->p += m;
    if (v == 0) {
      r->atEnd = true;
      return TAVREL_OK;
    }
    if (v == 1) {
      m = fts3GetVarint(r->p, r->end, &v);
      if (m == 0 || v > 0x7fffffff) return TAVREL_CORRUPT;
      r->p += m;
      r->column = static_cast<int>(v);
      r->position = 0;
      r->startOffset = 0;
      // A column marker is not a position, so the loop reads on until it has one or meets the
      // terminator.
      continue;
    }
    // Positions are stored as the gap from the previous one plus 2: after position 3, a stored 5
    // means 6. The unsigned test on v - 2 catches huge values that would turn negative in the
    // signed sum.
    std::int64_t position = static_cast<std::int64_t>(r->position) + static_cast<std::int64_t>(v - 2);
    if (v - 2 > 0x7fffffff || position > 0x7fffffff) return TAVREL_CORRUPT;
    r->position = static_cast<int>(position);
    if (r->kind == DL_POSITIONS_OFFSETS) {
      std::uint64_t a, b;
      m = fts3GetVarint(r->p, r->end, &a);
      if (m == 0) return TAVREL_CORRUPT;
      r->p += m;
      m = fts3GetVarint(r->p, r->end, &b);
      if (m == 0) return TAVREL_CORRUPT;
      r->p += m;
      // The start offset is stored as the gap from the previous start in this column, the end
      // offset as the distance from its own start.
      r->startOffset += static_cast<int>(a);
      r->endOffset = r->startOffset + static_cast<int>(b);
    }
    return TAVREL_OK;
  }
}

// ---- Writers ---------------------------------------------------------------------------------

void dlwInit(DLWriter* w, int kind, Fts3Buf* out) {
  std::memset(w, 0, sizeof(*w));
  w->kind = kind;
  w->out = out;
}

// Docids must arrive in strictly increasing order, since readers reject a zero delta after the
// first entry: 5 then 9 is written as 5, 4. Column, position and offset restart with each
// document, which makes every position list independent of its neighbours.
void dlwAdd(DLWriter* w, std::int64_t docid) {
  fts3BufPutVarint(w->out, static_cast<std::uint64_t>(docid - w->prevDocid));
  w->prevDocid = docid;
  w->column = 0;
  w->position = 0;
  w->startOffset = 0;
}

void plwAdd(DLWriter* w, int column, int position, int startOffset, int endOffset) {
  if (w->kind == DL_DOCIDS) return;
  // Positions 3 and 7 in column 0, then 1 in column 2, come out as 5, 6, 1, 2, 3, and plwTerminate
  // adds the 0. Calls must come in ascending position order within a column.
  if (column != w->column) {
    fts3BufPutVarint(w->out, 1);
    fts3BufPutVarint(w->out, static_cast<std::uint64_t>(column));
    w->column = column;
    w->position = 0;
    w->startOffset = 0;
  }
  // Adding 2 keeps 0 and 1 free for the terminator and the column marker.
  fts3BufPutVarint(w->out, static_cast<std::uint64_t>(position - w->position) + 2);
  w->position = position;
  if (w->kind == DL_POSITIONS_OFFSETS) {
    fts3BufPutVarint(w->out, static_cast<std::uint64_t>(startOffset - w->startOffset));
    fts3BufPutVarint(w->out, static_cast<std::uint64_t>(endOffset - startOffset));
    w->startOffset = startOffset;
  }
}

void plwTerminate(DLWriter* w) {
  if (w->kind != DL_DOCIDS) fts3BufPutVarint(w->out, 0);
}

int dlwCopy(DLWriter* w, const DLReader* r) {
  dlwAdd(w, r->docid);
  if (w->kind == DL_DOCIDS) return TAVREL_OK;
  // Equal kinds allow a plain byte copy, terminator included, because nothing in a position list
  // depends on the entry before it.
  if (w->kind == r->kind) {
    fts3BufAppend(w->out, r->positions, r->positionsLength);
    return TAVREL_OK;
  }
  // Between different kinds the list is decoded and written anew; offsets the source lacks come
  // out as 0. A docid-only source yields just the terminator.
  if (r->kind != DL_DOCIDS) {
    PLReader pl;
    int rc = plrInit(&pl, r->kind, r->positions, r->positionsLength);
    while (rc == TAVREL_OK && !pl.atEnd) {
      plwAdd(w, pl.column, pl.position, pl.startOffset, pl.endOffset);
      rc = plrStep(&pl);
    }
    if (rc != TAVREL_OK) return rc;
  }
  plwTerminate(w);
  return TAVREL_OK;
}

// The writers return nothing, so a failed allocation surfaces here. An earlier error code takes
// precedence over TAVREL_NOMEM.
static int bufResult(const Fts3Buf* b, int rc) {
  if (rc != TAVREL_OK) return rc;
  return b->failed ? TAVREL_NOMEM : TAVREL_OK;
}

// ---- Operations ------------------------------------------------------------------------------

int docListMerge(Fts3Buf* out, const DocList* inputs, int count) {
  // One input has nothing to be merged with, so its bytes are passed on unparsed.
  if (count == 1) {
    fts3BufAppend(out, inputs[0].data, inputs[0].n);
    return bufResult(out, TAVREL_OK);
  }
  // Asking for at least one reader keeps a count of 0 from looking like a failed allocation.
  auto* readers = static_cast<DLReader*>(tavrel3_malloc(sizeof(DLReader) * (count > 0 ? count : 1)));
  if (readers == nullptr) return TAVREL_NOMEM;
  int rc = TAVREL_OK;
  for (int i = 0; i < count && rc == TAVREL_OK; i++) {
    rc = dlrInit(&readers[i], DL_POSITIONS, inputs[i].data, inputs[i].n);
  }
  DLWriter w;
  dlwInit(&w, DL_POSITIONS, out);
  while (rc == TAVREL_OK) {
    // Picks the smallest current docid. For inputs 2, 5 and 5, 8 the output is 2, 5, 8, with 5
    // taken whole from the second input; positions are not combined as in docListUnion.
    int best = -1;
    for (int i = 0; i < count; i++) {
      if (dlrAtEnd(&readers[i])) continue;
      // Equal docids: the later input (newer data) wins.
      if (best < 0 || readers[i].docid <= readers[best].docid) best = i;
    }
    if (best < 0) break;
    std::int64_t docid = readers[best].docid;
    rc = dlwCopy(&w, &readers[best]);
    // Every reader on this docid moves on, which drops the older copies. This has to follow the
    // copy, since stepping changes the entry that best points at.
    for (int i = 0; i < count && rc == TAVREL_OK; i++) {
      if (!dlrAtEnd(&readers[i]) && readers[i].docid == docid) rc = dlrStep(&readers[i]);
    }
  }
  tavrel3_free(readers);
  return bufResult(out, rc);
}

int docListTrim(int kind, const char* data, int n, int column, int outKind, Fts3Buf* out) {
  DLReader r;
  DLWriter w;
  dlwInit(&w, outKind, out);
  int rc = dlrInit(&r, kind, data, n);
  Fts3Buf positions = {};
  while (rc == TAVREL_OK && !dlrAtEnd(&r)) {
    // Kept positions are written into a side buffer so that a document without any is dropped.
    fts3BufReset(&positions);
    DLWriter pw;
    dlwInit(&pw, outKind == DL_DOCIDS ? DL_POSITIONS : outKind, &positions);
    bool any = false;
    if (kind == DL_DOCIDS) {
      // Docid-only input has no columns to test, so every document is kept whatever column is
      // asked for.
      any = true;
    } else {
      PLReader pl;
      rc = plrInit(&pl, kind, r.positions, r.positionsLength);
      while (rc == TAVREL_OK && !pl.atEnd) {
        // A negative column keeps the positions of all columns.
        if (column < 0 || pl.column == column) {
          plwAdd(&pw, pl.column, pl.position, pl.startOffset, pl.endOffset);
          any = true;
        }
        rc = plrStep(&pl);
      }
    }
    if (rc != TAVREL_OK) break;
    if (any) {
      // The docid goes out only now that a position is known to be kept. pw started afresh for
      // this document, so its bytes are valid after any docid.
      dlwAdd(&w, r.docid);
      if (outKind != DL_DOCIDS) {
        plwTerminate(&pw);
        fts3BufAppend(out, positions.data, positions.n);
      }
    }
    rc = dlrStep(&r);
  }
  rc = bufResult(&positions, rc);
  fts3BufFree(&positions);
  return bufResult(out, rc);
}

namespace {
struct Pos {
  int column, position;
};
}  // namespace

// Decodes a position list into a growable array of (column, position).
static int decodePositions(int kind, const char* list, int n, Fts3Buf* out, int* count) {
  fts3BufReset(out);
  PLReader pl;
  int rc = plrInit(&pl, kind, list, n);
  while (rc == TAVREL_OK && !pl.atEnd) {
    Pos p = {pl.column, pl.position};
    fts3BufAppend(out, &p, sizeof p);
    rc = plrStep(&pl);
  }
  *count = out->n / static_cast<int>(sizeof(Pos));
  return bufResult(out, rc);
}

int docListPhraseMerge(const char* left, int leftN, const char* right, int rightN, int a, int b,
                       int outKind, Fts3Buf* out) {
  DLReader l, r;
  int rc = dlrInit(&l, DL_POSITIONS, left, leftN);
  // If the left reader fails, r stays uninitialised; the loop tests rc first and so never reads
  // it.
  if (rc == TAVREL_OK) rc = dlrInit(&r, DL_POSITIONS, right, rightN);
  DLWriter w;
  dlwInit(&w, outKind, out);
  Fts3Buf leftPositions = {};
  Fts3Buf kept = {};
  while (rc == TAVREL_OK && !dlrAtEnd(&l) && !dlrAtEnd(&r)) {
    if (l.docid < r.docid) {
      rc = dlrStep(&l);
      continue;
    }
    if (r.docid < l.docid) {
      rc = dlrStep(&r);
      continue;
    }
    int lc;
    rc = decodePositions(DL_POSITIONS, l.positions, l.positionsLength, &leftPositions, &lc);
    if (rc != TAVREL_OK) break;
    const Pos* lp = reinterpret_cast<const Pos*>(leftPositions.data);
    fts3BufReset(&kept);
    DLWriter kw;
    dlwInit(&kw, DL_POSITIONS, &kept);
    bool any = false;
    PLReader pl;
    rc = plrInit(&pl, DL_POSITIONS, r.positions, r.positionsLength);
    while (rc == TAVREL_OK && !pl.atEnd) {
      bool ok = false;
      for (int i = 0; i < lc && !ok; i++) {
        if (lp[i].column != pl.column) continue;
        std::int64_t L = lp[i].position, R = pl.position;
        // With a equal to 0 the right position must directly follow the left one, as 5 follows 4.
        // Otherwise either order will do within limits: for a 10, b 2 and a left position of 20,
        // right positions 10 to 19 and 21 to 30 match. Equal positions never match.
        if (a == 0) {
          ok = L == R - 1;
        } else {
          ok = (L < R && R - L <= a) || (R < L && L - R <= a + b - 2);
        }
      }
      if (ok) {
        // The right-hand positions are the ones kept, so the result can serve as the left input
        // for the next word of a phrase.
        plwAdd(&kw, pl.column, pl.position, 0, 0);
        any = true;
      }
      rc = plrStep(&pl);
    }
    if (rc == TAVREL_OK && any) {
      dlwAdd(&w, r.docid);
      if (outKind != DL_DOCIDS) {
        plwTerminate(&kw);
        // kept is always in DL_POSITIONS form, so outKind has to be DL_DOCIDS or DL_POSITIONS.
        fts3BufAppend(out, kept.data, kept.n);
      }
    }
    if (rc == TAVREL_OK) rc = dlrStep(&l);
    if (rc == TAVREL_OK) rc = dlrStep(&r);
  }
  rc = bufResult(&leftPositions, bufResult(&kept, rc));
  fts3BufFree(&leftPositions);
  fts3BufFree(&kept);
  return bufResult(out, rc);
}

// mode 0: and, 1: or, 2: except.
static int docidMerge(int mode, int lk, const char* ld, int ln, int rk, const char* rd, int rn,
                      Fts3Buf* out) {
  DLReader l, r;
  int rc = dlrInit(&l, lk, ld, ln);
  if (rc == TAVREL_OK) rc = dlrInit(&r, rk, rd, rn);
  DLWriter w;
  dlwInit(&w, DL_DOCIDS, out);
  // Only "or" goes on after the left list ends. For left 1, 3, 5 and right 3, 4, "and" gives 3,
  // "or" gives 1, 3, 4, 5 and "except" gives 1, 5.
  while (rc == TAVREL_OK && (!dlrAtEnd(&l) || (mode == 1 && !dlrAtEnd(&r)))) {
    bool haveL = !dlrAtEnd(&l), haveR = !dlrAtEnd(&r);
    if (haveL && haveR && l.docid == r.docid) {
      if (mode != 2) dlwAdd(&w, l.docid);
      rc = dlrStep(&l);
      if (rc == TAVREL_OK) rc = dlrStep(&r);
    } else if (haveL && (!haveR || l.docid < r.docid)) {
      // The docid is in the left list only, which "or" and "except" keep and "and" drops.
      if (mode != 0) dlwAdd(&w, l.docid);
      rc = dlrStep(&l);
    } else {
      if (mode == 1) dlwAdd(&w, r.docid);
      rc = dlrStep(&r);
    }
  }
  return bufResult(out, rc);
}

int docListAndMerge(int lk, const char* l, int ln, int rk, const char* r, int rn, Fts3Buf* out) {
  return docidMerge(0, lk, l, ln, rk, r, rn, out);
}
int docListOrMerge(int lk, const char* l, int ln, int rk, const char* r, int rn, Fts3Buf* out) {
  return docidMerge(1, lk, l, ln, rk, r, rn, out);
}
// Argument order matters here: the result is the left docids that are absent from the right list.
int docListExceptMerge(int lk, const char* l, int ln, int rk, const char* r, int rn,
                       Fts3Buf* out) {
  return docidMerge(2, lk, l, ln, rk, r, rn, out);
}

int docListUnion(const char* ld, int ln, const char* rd, int rn, Fts3Buf* out) {
  DLReader l, r;
  int rc = dlrInit(&l, DL_POSITIONS, ld, ln);
  if (rc == TAVREL_OK) rc = dlrInit(&r, DL_POSITIONS, rd, rn);
  DLWriter w;
  dlwInit(&w, DL_POSITIONS, out);
  while (rc == TAVREL_OK && (!dlrAtEnd(&l) || !dlrAtEnd(&r))) {
    bool haveL = !dlrAtEnd(&l), haveR = !dlrAtEnd(&r);
    if (haveL && haveR && l.docid == r.docid) {
      dlwAdd(&w, l.docid);
      PLReader a, b;
      rc = plrInit(&a, DL_POSITIONS, l.positions, l.positionsLength);
      if (rc == TAVREL_OK) rc = plrInit(&b, DL_POSITIONS, r.positions, r.positionsLength);
      // Merges the two lists by column, then position. Positions 2 and 6 in column 0, joined with
      // 6 in column 0 and 0 in column 1, give 2, 6 and then 0 in column 1.
      while (rc == TAVREL_OK && (!a.atEnd || !b.atEnd)) {
        int cmp;
        if (a.atEnd) {
          cmp = 1;
        } else if (b.atEnd) {
          cmp = -1;
        } else if (a.column != b.column) {
          cmp = a.column < b.column ? -1 : 1;
        } else {
          cmp = a.position < b.position ? -1 : (a.position > b.position ? 1 : 0);
        }
        PLReader* take = cmp <= 0 ? &a : &b;
        plwAdd(&w, take->column, take->position, 0, 0);
        // A position found in both lists is written once. take is a in that case, so b must be
        // stepped too or the position would appear again.
        if (cmp == 0) rc = plrStep(&b);
        if (rc == TAVREL_OK) rc = plrStep(take);
      }
      plwTerminate(&w);
      if (rc == TAVREL_OK) rc = dlrStep(&l);
      if (rc == TAVREL_OK) rc = dlrStep(&r);
    } else if (haveL && (!haveR || l.docid < r.docid)) {
      // A document present in one list only is copied unchanged.
      rc = dlwCopy(&w, &l);
      if (rc == TAVREL_OK) rc = dlrStep(&l);
    } else {
      rc = dlwCopy(&w, &r);
      if (rc == TAVREL_OK) rc = dlrStep(&r);
    }
  }
  return bufResult(out, rc);
}
