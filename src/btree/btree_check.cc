// The integrity check: walks the free list and every tree of a file, counting references to
// each page, and reports damage as text. Reads only; a damaged page is reported, never trusted:
// every offset is checked before the byte map or a cell decoder uses it.
#include <cstdarg>
#include <cstring>

#include "btree/btree_int.h"
#include "os/mem.h"
#include "util/printf.h"

namespace {
// Upper limit handed to the accumulator that collects the report; going past it loses the text but
// not the error count.
constexpr int kMaxMessageBytes = 20000;

// State shared by every step of one check. integrityCheck fills it, the list and tree walks mark
// pages in refs, and a last pass over refs finds pages that nothing reached. maxErrors counts down
// with each message, and the walking loops stop once it is 0.
struct IntegrityCheck {
  BtreeShared* shared;
  Pgno pageCount;
  std::uint8_t* refs;  // one count per page, capped at 2
  int maxErrors;       // allowance left
  int errors;
  bool overflowed;  // a message was lost for want of memory
  StrAccum text;    // the report, at most kMaxMessageBytes; lost whole when that overflows
};
}  // namespace

__attribute__((format(printf, 3, 4))) static void checkAppendMsg(IntegrityCheck* c,
                                                                  const char* context,
                                                                  const char* format, ...) {
  // With the allowance used up, neither the text nor the error count grows, so callers may report
  // without testing first.
  if (c->maxErrors <= 0) return;
  c->maxErrors--;
  c->errors++;
  if (c->text.length > 0) tavrel3StrAccumAppend(&c->text, "\n", 1);
  if (context != nullptr) tavrel3StrAccumAppend(&c->text, context, -1);
  va_list ap;
  va_start(ap, format);
  tavrel3VXPrintf(&c->text, 0, format, ap);
  va_end(ap);
}

// 1 if the page must not be walked (none, out of range, or seen before).
static int checkRef(IntegrityCheck* c, Pgno pgno, const char* context) {
  // Page 0 means "no page" and is turned away without a message; a caller that needs a page there
  // must report it itself.
  if (pgno == 0) return 1;
  if (pgno > c->pageCount) {
    checkAppendMsg(c, context, "invalid page number %u", pgno);
    return 1;
  }
  // Refusing a page already seen also ends the walk of a list or tree that loops back on itself.
  // The range test above has to come first, because refs has no slot beyond pageCount.
  if (c->refs[pgno] != 0) {
    checkAppendMsg(c, context, "2nd reference to page %u", pgno);
    return 1;
  }
  c->refs[pgno] = 1;
  return 0;
}

// Compares the pointer-map entry of child with the type and parent that the walk found by
// following the real links.
static void checkPtrmap(IntegrityCheck* c, Pgno child, std::uint8_t type, Pgno parent,
                        const char* context) {
  std::uint8_t gotType = 0;
  Pgno gotParent = 0;
  int rc = ptrmapGet(c->shared, child, &gotType, &gotParent);
  if (rc != TAVREL_OK && rc != TAVREL_CORRUPT) {
    checkAppendMsg(c, context, "Failed to read ptrmap key=%u", child);
    return;
  }
  // TAVREL_CORRUPT alone does not end the check: unless child lies at or before its own map page,
  // the values go on to the comparison below. They start at 0 and no caller expects type 0, so an
  // entry left unfilled shows up as a mismatch.
  if (rc == TAVREL_CORRUPT && (gotType == 0 || gotType > 5) && ptrmapPageno(c->shared, child) >= child) {
    checkAppendMsg(c, context, "Failed to read ptrmap key=%u", child);
    return;
  }
  if (gotType != type || gotParent != parent) {
    checkAppendMsg(c, context, "Bad ptr map entry key=%u expected=(%d,%u) got=(%d,%u)", child,
                   type, parent, gotType, gotParent);
  }
}

// Walks either the free list or one overflow chain; both keep the next page number in a page's
// first four bytes. count is the number of pages still expected, and the loop test takes one off
// for the page being visited.
static void checkList(IntegrityCheck* c, bool isFreeList, Pgno page, std::int64_t count,
                      const char* context) {
  std::int64_t expected = count;
  Pgno first = page;
  BtreeShared* s = c->shared;
  while (count-- > 0 && c->maxErrors > 0) {
    if (page < 1) {
      // count was already lowered for this round, hence the + 1: with 5 pages expected and 3
      // visited, count is 1 here and the message says 2 of 5.
      checkAppendMsg(c, context, "%d of %d pages missing from overflow list starting at %u",
                     static_cast<int>(count + 1), static_cast<int>(expected), first);
      break;
    }
    if (checkRef(c, page, context)) break;
    BtreePage* pg;
    if (btreeGetPage(s, page, &pg, 0) != TAVREL_OK) {
      checkAppendMsg(c, context, "failed to get page %u", page);
      break;
    }
    const std::uint8_t* d = pg->data;
    if (isFreeList) {
      std::uint32_t n = get4byte(d + 4);
      if (s->autoVacuum) checkPtrmap(c, page, PTRMAP_FREEPAGE, 0, context);
      // A trunk page has room for usableSize / 4 numbers, two of them taken by the next link and
      // the leaf count: 254 leaves at 1024 usable bytes. The test keeps the loop below from
      // reading past the page.
      if (n > s->usableSize / 4 - 2) {
        checkAppendMsg(c, context, "freelist leaf count too big on page %u", page);
        count--;
      } else {
        for (std::uint32_t i = 0; i < n; i++) {
          Pgno leaf = get4byte(d + 8 + 4 * i);
          if (s->autoVacuum && leaf >= 1 && leaf <= c->pageCount) {
            checkPtrmap(c, leaf, PTRMAP_FREEPAGE, 0, context);
          }
          checkRef(c, leaf, context);
        }
        // Leaves count towards the free-list total too: from 10 pages, a trunk with 6 leaves
        // leaves 3 to find on later trunks.
        count -= n;
      }
    } else if (s->autoVacuum && count > 0) {
      Pgno next = get4byte(d);
      if (next >= 1 && next <= c->pageCount) checkPtrmap(c, next, PTRMAP_OVERFLOW2, page, context);
    }
    // Must be read before the release, since d points into the page's image.
    page = get4byte(d);
    releasePage(pg);
  }
}

// Checks one page and, depth first, everything below it. Returns the height of the subtree (1 for
// a leaf), or 0 if the page could not be walked. Complaints about the reference itself carry the
// parent's context, later ones this page's own.
static int checkTreePage(IntegrityCheck* c, Pgno pgno, const char* parentContext, int level) {
  BtreeShared* s = c->shared;
  int usable = static_cast<int>(s->usableSize);
  char context[100];
  tavrel3_snprintf(sizeof(context), context, "Page %u: ", pgno);
  if (pgno == 0) return 0;
  if (checkRef(c, pgno, parentContext)) return 0;
  // Bounds the recursion on a damaged file; the root is level 0, so level 20 still passes and 21
  // is refused.
  if (level > BTREE_MAX_DEPTH) {
    checkAppendMsg(c, context, "tree too deep");
    return 0;
  }
  BtreePage* page;
  int rc = btreeGetPage(s, pgno, &page, 0);
  if (rc != TAVREL_OK) {
    checkAppendMsg(c, context, "unable to get the page. error code=%d", rc);
    return 0;
  }
  // Clearing the mark makes the header be decoded from the page image again instead of relying on
  // an earlier decoding.
  page->decoded = 0;
  rc = tavrel3BtreeInitPage(page);
  if (rc != TAVREL_OK) {
    checkAppendMsg(c, context, "tavrel3BtreeInitPage() returns error code %d", rc);
    releasePage(page);
    return 0;
  }
  int depth = 0;
  for (int i = 0; i < page->cellCount && c->maxErrors > 0; i++) {
    tavrel3_snprintf(sizeof(context), context, "On tree page %u cell %d: ", pgno, i);
    CellInfo info;
    if (btreeParseCell(page, i, &info) != TAVREL_OK) continue;  // reported by the byte map
    std::uint32_t size = info.payload;
    const std::uint8_t* cell = info.cell;
    if (size > info.local && info.overflow != 0 &&
        cell + info.overflow + 4 <= page->data + usable) {
      Pgno ovfl = get4byte(cell + info.overflow);
      // Rounds up, as each overflow page carries usable - 4 payload bytes: with 1024 usable, 3000
      // bytes of payload and 500 local, (2500 + 1019) / 1020 gives 3 pages.
      std::int64_t pages = (static_cast<std::int64_t>(size) - info.local + usable - 5) / (usable - 4);
      if (s->autoVacuum) checkPtrmap(c, ovfl, PTRMAP_OVERFLOW1, pgno, context);
      checkList(c, false, ovfl, pages, context);
    }
    if (!page->leaf) {
      Pgno child = get4byte(cell);
      if (s->autoVacuum) checkPtrmap(c, child, PTRMAP_BTREE, pgno, context);
      int d2 = checkTreePage(c, child, context, level + 1);
      // depth holds the height of the previous cell's child, so the comparison starts with the
      // second cell.
      if (i > 0 && d2 != depth) checkAppendMsg(c, context, "Child page depth differs");
      depth = d2;
    }
  }
  if (!page->leaf) {
    Pgno child = get4byte(page->data + page->headerOffset + 8);
    tavrel3_snprintf(sizeof(context), context, "On page %u at right child: ", pgno);
    if (s->autoVacuum) checkPtrmap(c, child, PTRMAP_BTREE, pgno, context);
    checkTreePage(c, child, context, level + 1);
  }

  // Every byte of the page belongs to exactly one of: header and pointers, a cell, a free
  // block, or the fragments counted in the header. These messages name the page themselves.
  auto* hit = static_cast<std::uint8_t*>(tavrel3MallocZero(usable));
  // The walk goes on without the byte map, but the lost check counts as an error and makes
  // integrityCheck drop the text.
  if (hit == nullptr) {
    c->overflowed = true;
    c->errors++;
  } else {
    const std::uint8_t* d = page->data;
    int hdr = page->headerOffset;
    int contentStart = static_cast<int>(get2byte(d + hdr + 5));
    if (contentStart > usable) {
      checkAppendMsg(c, nullptr, "Corruption detected in header on page %u", pgno);
    } else {
      // Marks the header, the cell pointers and the gap before the content area as used once;
      // cells and free blocks then add their own bytes.
      std::memset(hit, 1, static_cast<std::size_t>(contentStart));
    }
    // The pointer array follows a header of 12 bytes on interior pages and 8 on leaves, which have
    // no right child.
    int cellStart = hdr + 12 - 4 * page->leaf;
    for (int i = 0; i < page->cellCount; i++) {
      int pc = static_cast<int>(get2byte(d + cellStart + 2 * i));
      int size = 1024;
      if (pc <= usable - 4) size = cellSizePtr(page, d + pc);
      if (pc + size - 1 >= usable) {
        checkAppendMsg(c, nullptr, "Corruption detected in cell %d on page %u", i, pgno);
      } else {
        for (int j = size - 1; j >= 0; j--) {
          // Stopping at 2 is enough to show an overlap and keeps the byte from wrapping round to
          // 0.
          if (hit[pc + j] < 2) hit[pc + j]++;
        }
      }
    }
    int blocks = 0;
    // Follows the free-block chain, where each block starts with a two-byte link and a two-byte
    // size. The limit on blocks ends a chain that runs in a circle.
    for (int i = static_cast<int>(get2byte(d + hdr + 1)); i > 0 && blocks < 10000; blocks++) {
      if (i > usable - 4) {
        checkAppendMsg(c, nullptr, "Corruption detected in cell %d on page %u", i, pgno);
        break;
      }
      int size = static_cast<int>(get2byte(d + i + 2));
      if (i + size - 1 >= usable) {
        checkAppendMsg(c, nullptr, "Corruption detected in cell %d on page %u", i, pgno);
        break;
      }
      for (int j = size - 1; j >= 0; j--) {
        if (hit[i + j] < 2) hit[i + j]++;
      }
      i = static_cast<int>(get2byte(d + i));
    }
    int unused = 0;
    for (int i = 0; i < usable; i++) {
      if (hit[i] == 0) {
        unused++;
      } else if (hit[i] > 1) {
        checkAppendMsg(c, nullptr, "Multiple uses for byte %d of page %u", i, pgno);
        break;
      }
    }
    // Bytes still at 0 belong to no cell, free block or gap, so their number must equal the
    // fragment count in the header.
    if (unused != d[hdr + 7]) {
      checkAppendMsg(c, nullptr, "Fragmented space is %d byte reported as %d on page %u", unused,
                     d[hdr + 7], pgno);
    }
    tavrel3Free(hit);
  }
  releasePage(page);
  return depth + 1;
}

static int integrityCheck(Btree* p, BtreeShared* s, const Pgno* roots, int rootCount,
                          int maxErrors, int* errors, char** message);

// Holds the handle's mutex around the whole check, so integrityCheck can return from any point
// without leaving it.
int tavrel3BtreeIntegrityCheck(Btree* p, const Pgno* roots, int rootCount, int maxErrors,
                               int* errors, char** message) {
  BtreeShared* s = p->shared;
  *errors = 0;
  *message = nullptr;
  tavrel3BtreeEnter(p);
  int rc = integrityCheck(p, s, roots, rootCount, maxErrors, errors, message);
  tavrel3BtreeLeave(p);
  return rc;
}

// Marks the reserved page, walks the free list and then the trees, and only then looks for
// unreached pages. Damage is told through *errors and *message with TAVREL_OK; other codes mean
// the check could not be made.
static int integrityCheck(Btree* p, BtreeShared* s, const Pgno* roots, int rootCount,
                          int maxErrors, int* errors, char** message) {
  int rc = lockBtreeWithRetry(p);
  if (rc != TAVREL_OK) {
    *errors = 1;
    static const char kNoLock[] = "cannot acquire a read lock on the database";
    *message = static_cast<char*>(tavrel3Malloc(sizeof(kNoLock)));
    if (*message != nullptr) std::memcpy(*message, kNoLock, sizeof(kNoLock));
    return rc;
  }
  // Taken after the lock and compared before the unlock, so page references held by the lock
  // itself count on both sides.
  int refsBefore = tavrel3PagerRefcount(s->pager);
  IntegrityCheck c = {};
  c.shared = s;
  c.maxErrors = maxErrors;
  char base[200];
  tavrel3StrAccumInit(&c.text, base, sizeof(base), kMaxMessageBytes);
  rc = btreePagecount(s, &c.pageCount);
  if (rc != TAVREL_OK || c.pageCount == 0) {
    unlockBtreeIfUnused(s);
    return rc;
  }
  // One extra byte lets refs be indexed by page number, which starts at 1.
  c.refs = static_cast<std::uint8_t*>(tavrel3MallocZero(static_cast<int>(c.pageCount) + 1));
  if (c.refs == nullptr) {
    unlockBtreeIfUnused(s);
    *errors = 1;
    return TAVREL_NOMEM;
  }
  Pgno pending = pendingBytePage(s);
  // The page holding the pending byte (1048577 with 1024-byte pages) is marked in advance: it is
  // not reported as unused, and a link to it is reported as a second reference.
  if (pending <= c.pageCount) c.refs[pending] = 1;
  const std::uint8_t* d1 = s->page1->data;
  checkList(&c, true, get4byte(d1 + 32), get4byte(d1 + 36), "Main freelist: ");
  for (int i = 0; i < rootCount && c.maxErrors > 0; i++) {
    if (roots[i] == 0) continue;
    // Page 1 has no pointer-map entry; entries begin with page 2.
    if (s->autoVacuum && roots[i] > 1) checkPtrmap(&c, roots[i], PTRMAP_ROOTPAGE, 0, nullptr);
    checkTreePage(&c, roots[i], "List of tree roots: ", 0);
  }
  // Valid only after complete walks. If they stopped early the allowance is 0 and this loop is
  // skipped too, so unvisited pages are not called unused. Map pages are reached through no link
  // and must have no reference.
  for (Pgno i = 1; i <= c.pageCount && c.maxErrors > 0; i++) {
    bool isMap = s->autoVacuum && ptrmapPageno(s, i) == i;
    if (c.refs[i] == 0 && !isMap) checkAppendMsg(&c, nullptr, "Page %u is never used", i);
    if (c.refs[i] != 0 && isMap) checkAppendMsg(&c, nullptr, "Pointer map page %u is referenced", i);
  }
  int refsAfter = tavrel3PagerRefcount(s->pager);
  if (refsAfter != refsBefore) {
    checkAppendMsg(&c, nullptr, "Outstanding page count goes from %d to %d during this analysis",
                   refsBefore, refsAfter);
  }
  unlockBtreeIfUnused(s);
  tavrel3Free(c.refs);
  char* text = tavrel3StrAccumFinish(&c.text);  // library allocator: the caller frees it
  bool lost = c.overflowed || c.text.overflowed || c.text.allocFailed;
  // A lost report still raises the count, so the caller sees errors above 0 with a null message.
  if (lost) {
    c.errors++;
    tavrel3Free(text);
    text = nullptr;
  }
  *errors = c.errors;
  if (c.errors == 0) {
    tavrel3Free(text);
    text = nullptr;
  }
  *message = text;
  return TAVREL_OK;
}
