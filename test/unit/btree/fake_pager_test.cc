// An in-memory stand-in for the pager, used by the B-tree tests only while the pager's own
// implementation is not part of the tree. "Files" are byte images kept per name for the life
// of the process; a transaction keeps the prior image of every page it writes and restores
// them on rollback, so commit and rollback behave as the B-tree expects.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "btree/btree_int.h"

// Serves numbered fixed-size pages to a B-tree out of memory. Acquire fills a page from the named
// byte image and counts a reference; Begin must come before Write, and Write before the caller
// changes the data. Changed pages stay in the cache until phase one of commit copies them into the
// byte image, and phase two then closes the transaction. Rollback refills changed pages from that
// image instead.
struct CachedPage {
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> extra;
  Pgno pgno;
  int refs;
  bool journalled;
  bool dirty;
  Pager* pager;
};

struct Pager {
  std::string name;
  Vfs* vfs = nullptr;
  std::uint32_t pageSize = 1024;
  int extraBytes = 0;
  std::map<Pgno, std::unique_ptr<CachedPage>> cache;
  std::map<Pgno, std::vector<std::uint8_t>> journal;  // prior images in this transaction
  // Size in pages as the open transaction sees it; startSize keeps the value from Begin, so pages
  // above startSize have no prior image to save.
  Pgno dbSize = 0;
  Pgno startSize = 0;
  bool inWrite = false;
  void (*reinit)(CachedPage*) = nullptr;
};

static std::map<std::string, std::vector<std::uint8_t>>& files() {
  static std::map<std::string, std::vector<std::uint8_t>> f;
  return f;
}

void fakePagerDeleteFile(const std::string& name) { files().erase(name); }
// A name not seen before gets an empty image here. The reference stays valid while other names are
// added, but not once this name is deleted.
std::vector<std::uint8_t>& fakePagerFile(const std::string& name) { return files()[name]; }

// Pages count from 1, hence the added one: a byte at offset 5000 with 1024-byte pages gives 5000 /
// 1024 = 4, so page 5.
Pgno tavrel3PendingBytePage(int pageSize) { return PENDING_BYTE / pageSize + 1; }

int tavrel3PagerOpen(Vfs* vfs, Pager** out, const char* name, int extraBytes, int, int) {
  auto* p = new Pager;
  p->vfs = vfs;
  p->name = name ? name : "";
  p->extraBytes = extraBytes;
  auto& f = files()[p->name];
  // Whole pages only: 2500 bytes at 1024 per page count as 2.
  p->dbSize = static_cast<Pgno>(f.size() / p->pageSize);
  *out = p;
  return TAVREL_OK;
}

int tavrel3PagerClose(Pager* p) {
  if (p->inWrite) tavrel3PagerRollback(p);
  delete p;
  return TAVREL_OK;
}

int tavrel3PagerReadFileheader(Pager* p, int n, unsigned char* dest) {
  auto& f = files()[p->name];
  // Zeroing first means an empty or short file reads as zeros past its end.
  std::memset(dest, 0, n);
  if (!f.empty()) std::memcpy(dest, f.data(), std::min<std::size_t>(n, f.size()));
  return TAVREL_OK;
}

// The size goes both ways: the caller passes a wish, with 0 meaning no change, and gets back the
// size in effect. A single referenced page blocks the change, since cached buffers have the old
// length and must all be dropped.
int tavrel3PagerSetPagesize(Pager* p, std::uint32_t* size) {
  if (*size != 0 && *size != p->pageSize) {
    int refs = 0;
    for (auto& e : p->cache) refs += e.second->refs;
    if (refs == 0) {
      p->cache.clear();
      p->pageSize = *size;
      p->dbSize = static_cast<Pgno>(files()[p->name].size() / p->pageSize);
    }
  }
  *size = p->pageSize;
  return TAVREL_OK;
}

void tavrel3PagerSetCachesize(Pager*, int) {}
void tavrel3PagerSetBusyhandler(Pager*, int (*)(void*), void*) {}
void tavrel3PagerSetReiniter(Pager* p, void (*reinit)(CachedPage*)) { p->reinit = reinit; }
const char* tavrel3PagerFilename(Pager* p) { return p->name.c_str(); }
int tavrel3PagerRefcount(Pager* p) {
  int refs = 0;
  // Counts pages in use, not references: one page held three times and another held once give 2.
  for (auto& e : p->cache) refs += e.second->refs > 0;
  return refs;
}
int tavrel3PagerIsreadonly(Pager*) { return 0; }
Vfs* tavrel3PagerVfs(Pager* p) { return p->vfs; }

int tavrel3PagerAcquire(Pager* p, Pgno pgno, CachedPage** out, int noContent) {
  *out = nullptr;
  if (pgno == 0 || pgno == tavrel3PendingBytePage(static_cast<int>(p->pageSize))) return TAVREL_CORRUPT;
  auto& slot = p->cache[pgno];
  if (!slot) {
    slot = std::make_unique<CachedPage>();
    slot->data.assign(p->pageSize, 0);  // no slack: reads past the page are caught
    slot->extra.assign(p->extraBytes, 0);
    slot->pgno = pgno;
    slot->pager = p;
    auto& f = files()[p->name];
    std::size_t off = static_cast<std::size_t>(pgno - 1) * p->pageSize;
    // Testing dbSize as well as the file length keeps a page cut off by a truncation from coming
    // back with its old bytes. Page 3 at 1024 bytes starts at offset 2048.
    if (!noContent && pgno <= p->dbSize && off < f.size()) {
      std::memcpy(slot->data.data(), f.data() + off, std::min<std::size_t>(p->pageSize, f.size() - off));
    }
    // The caller does not want the old content, so marking the page journalled makes Write skip
    // saving an image of it.
    if (noContent) slot->journalled = true;
  }
  slot->refs++;
  *out = slot.get();
  return TAVREL_OK;
}

// Finds cached pages only and never loads one; a hit adds a reference that the caller must
// release.
CachedPage* tavrel3PagerLookup(Pager* p, Pgno pgno) {
  auto it = p->cache.find(pgno);
  if (it == p->cache.end()) return nullptr;
  it->second->refs++;
  return it->second.get();
}

void tavrel3PagerRef(CachedPage* page) { page->refs++; }
void tavrel3PagerUnref(CachedPage* page) {
  // A page with no references stays cached, so its unsaved changes survive until commit.
  if (page != nullptr) page->refs--;
}
void* tavrel3PagerGetData(CachedPage* page) { return page->data.data(); }
void* tavrel3PagerGetExtra(CachedPage* page) { return page->extra.data(); }
int tavrel3PagerPageRefcount(CachedPage* page) { return page->refs; }
int tavrel3PagerPagecount(Pager* p, int* count) {
  *count = static_cast<int>(p->dbSize);
  return TAVREL_OK;
}

int tavrel3PagerWrite(CachedPage* page) {
  Pager* p = page->pager;
  if (!p->inWrite) return TAVREL_MISUSE;
  // The image must be taken before the first change, and once per transaction; later calls would
  // copy data already modified.
  if (!page->journalled && page->pgno <= p->startSize && !p->journal.count(page->pgno)) {
    p->journal[page->pgno].assign(page->data.begin(), page->data.begin() + p->pageSize);
  }
  page->journalled = true;
  page->dirty = true;
  // Writing past the end is how the database grows.
  if (page->pgno > p->dbSize) p->dbSize = page->pgno;
  return TAVREL_OK;
}

int tavrel3PagerIswriteable(CachedPage* page) { return page->dirty; }
void tavrel3PagerDontWrite(CachedPage*) {}

int tavrel3PagerMovepage(Pager* p, CachedPage* page, Pgno pgno, int) {
  Pgno old = page->pgno;
  // The destination's prior image must be restorable, and the old slot too.
  auto it = p->cache.find(pgno);
  if (it != p->cache.end() && it->second.get() != page) {
    if (pgno <= p->startSize && !p->journal.count(pgno) && !it->second->journalled) {
      p->journal[pgno].assign(it->second->data.begin(), it->second->data.begin() + p->pageSize);
    }
  } else if (pgno <= p->startSize && !p->journal.count(pgno)) {
    // The destination is not cached, so its prior image is read from the file bytes, with zeros
    // where the file is shorter.
    auto& f = files()[p->name];
    std::vector<std::uint8_t> img(p->pageSize, 0);
    std::size_t off = static_cast<std::size_t>(pgno - 1) * p->pageSize;
    if (off < f.size()) std::memcpy(img.data(), f.data() + off, std::min<std::size_t>(p->pageSize, f.size() - off));
    p->journal[pgno] = img;
  }
  if (old <= p->startSize && !p->journal.count(old)) {
    p->journal[old].assign(page->data.begin(), page->data.begin() + p->pageSize);
  }
  // Only the map key changes hands: the page object keeps its address, so pointers to it stay
  // valid. The old number is then free to be loaded afresh.
  std::unique_ptr<CachedPage> moving = std::move(p->cache[old]);
  p->cache.erase(old);
  if (it != p->cache.end() && p->cache.count(pgno)) {
    // Keep a referenced destination alive (its holder will release it); otherwise drop it.
    if (p->cache[pgno]->refs == 0) p->cache.erase(pgno);
  }
  moving->pgno = pgno;
  moving->dirty = true;
  moving->journalled = true;
  p->cache[pgno] = std::move(moving);
  if (pgno > p->dbSize) p->dbSize = pgno;
  return TAVREL_OK;
}

// Only the size changes here; the file bytes shrink in phase one, and unreferenced cached pages
// past the end go in phase two.
void tavrel3PagerTruncateImage(Pager* p, Pgno pages) { p->dbSize = pages; }

int tavrel3PagerBegin(Pager* p, int) {
  // A repeated call within a transaction must not reset startSize, or rollback would return to a
  // size from the middle of it.
  if (!p->inWrite) {
    p->inWrite = true;
    p->startSize = p->dbSize;
    p->journal.clear();
  }
  return TAVREL_OK;
}

int tavrel3PagerCommitPhaseOne(Pager* p, const char*, int) {
  if (!p->inWrite) return TAVREL_OK;
  auto& f = files()[p->name];
  // Resizing comes first so that every copy below lands inside the image: with 3 pages of 1024 it
  // is 3072 bytes, and page 3 fills 2048 to 3071.
  f.resize(static_cast<std::size_t>(p->dbSize) * p->pageSize);
  for (auto& e : p->cache) {
    CachedPage* page = e.second.get();
    if (page->dirty && page->pgno <= p->dbSize) {
      std::memcpy(f.data() + static_cast<std::size_t>(page->pgno - 1) * p->pageSize,
                  page->data.data(), p->pageSize);
    }
  }
  return TAVREL_OK;
}

int tavrel3PagerCommitPhaseTwo(Pager* p) {
  if (!p->inWrite) return TAVREL_OK;
  for (auto it = p->cache.begin(); it != p->cache.end();) {
    // Clearing both flags makes the next transaction save prior images again.
    it->second->dirty = false;
    it->second->journalled = false;
    if (it->first > p->dbSize && it->second->refs == 0) {
      it = p->cache.erase(it);
    } else {
      ++it;
    }
  }
  p->inWrite = false;
  p->journal.clear();
  return TAVREL_OK;
}

int tavrel3PagerRollback(Pager* p) {
  if (!p->inWrite) return TAVREL_OK;
  auto& f = files()[p->name];
  for (auto it = p->cache.begin(); it != p->cache.end();) {
    CachedPage* page = it->second.get();
    Pgno pgno = it->first;
    // Journalled pages count even when never written, because one acquired without content holds
    // zeros instead of what the file has.
    if (page->dirty || page->journalled) {
      std::fill(page->data.begin(), page->data.end(), 0);
      std::size_t off = static_cast<std::size_t>(pgno - 1) * p->pageSize;
      // Pages added during the transaction fail this test and stay zeroed.
      if (pgno <= p->startSize && off < f.size()) {
        std::memcpy(page->data.data(), f.data() + off, p->pageSize);
      }
      page->dirty = false;
      page->journalled = false;
      // The extra bytes are left as they were, so the callback is the owner's chance to bring them
      // in line with the restored data.
      if (p->reinit) p->reinit(page);
    }
    ++it;
  }
  p->dbSize = p->startSize;
  p->inWrite = false;
  p->journal.clear();
  return TAVREL_OK;
}

int tavrel3PagerOpenSavepoint(Pager*, int) { return TAVREL_OK; }
int tavrel3PagerSavepoint(Pager*, int op, int) {
  // Opening a savepoint records nothing, so rolling back to one reports an error, while other
  // operations succeed without doing anything.
  return op == SAVEPOINT_ROLLBACK ? TAVREL_ERROR : TAVREL_OK;
}
