/*
 * Stamps each page with its number and version and fills the rest with bytes derived from both, so
 * a page read back shows which version it holds or that it is damaged. writeState() turns one list
 * of versions into another inside a write transaction the caller has begun and will commit.
 * createDatabase() wraps it in such a transaction, and readState() reads the versions back through
 * a new pager.
 */
#include "support/pager_fixture.h"

#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

namespace {
// The page number is stored at 40 to 43 and the version at 44 to 47, both big-endian; the pattern
// starts at 48.
constexpr int kHeaderAt = 40;

void put(unsigned char* p, unsigned v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
unsigned get(const unsigned char* p) {
  return (unsigned{p[0]} << 24) | (unsigned{p[1]} << 16) | (unsigned{p[2]} << 8) | p[3];
}
// Page 2, version 3, i 300 gives 14 + 39 + 300 = 353, which the cast cuts to 97. The pattern alone
// is not unique: page 14 version 0 and page 1 version 7 both give 98 + i, so the stored numbers
// are needed too.
unsigned char patternByte(unsigned pgno, int version, int i) {
  return static_cast<unsigned char>(pgno * 7 + static_cast<unsigned>(version) * 13 + i);
}
}  // namespace

void fillPage(CachedPage* page, int version) {
  auto* d = static_cast<unsigned char*>(page->data);
  std::memset(d, 0, 24);
  put(d + kHeaderAt, page->pgno);
  put(d + kHeaderAt + 4, static_cast<unsigned>(version));
  for (int i = kHeaderAt + 8; i < kTestPageSize; i++) d[i] = patternByte(page->pgno, version, i);
}

int pageVersion(const unsigned char* d, unsigned pgno) {
  for (int i = 0; i < 24; i++) {
    if (d[i] != 0) return -1;
  }
  if (get(d + kHeaderAt) != pgno) return -1;
  int version = static_cast<int>(get(d + kHeaderAt + 4));
  for (int i = kHeaderAt + 8; i < kTestPageSize; i++) {
    // Neighbouring versions differ by 13 in each pattern byte, so a page whose pattern mixes two
    // of them is reported as damaged.
    if (d[i] != patternByte(pgno, version, i)) return -1;
  }
  return version;
}

int openTestPager(Vfs* vfs, const std::string& path, Pager** out) {
  int rc = tavrel3PagerOpen(vfs, out, path.c_str(), 0, 0,
                            TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE | TAVREL_OPEN_MAIN_DB);
  if (rc != TAVREL_OK) return rc;
  std::uint32_t size = kTestPageSize;
  return tavrel3PagerSetPagesize(*out, &size);
}

PageState readState(const std::string& path) {
  Pager* p = nullptr;
  int rc = openTestPager(tavrel3UnixVfs(), path, &p);
  if (rc != TAVREL_OK) return {-1000 - rc};
  PageState s;
  CachedPage* one = nullptr;
  rc = tavrel3PagerAcquire(p, 1, &one, 0);  // takes SHARED, recovering a hot journal
  int count = 0;
  if (rc == TAVREL_OK) rc = tavrel3PagerPagecount(p, &count);
  // An empty file has a count of 0 and gives an empty state.
  for (int i = 1; rc == TAVREL_OK && i <= count; i++) {
    CachedPage* pg = nullptr;
    rc = tavrel3PagerAcquire(p, static_cast<Pgno>(i), &pg, 0);
    if (rc == TAVREL_OK) {
      s.push_back(pageVersion(static_cast<unsigned char*>(pg->data), static_cast<unsigned>(i)));
      tavrel3PagerUnref(pg);
    }
  }
  tavrel3PagerUnref(one);
  tavrel3PagerClose(p);
  if (rc != TAVREL_OK) return {-1000 - rc};
  return s;
}

int writeState(Pager* pager, const PageState& from, const PageState& to) {
  int rc = TAVREL_OK;
  for (size_t i = 0; rc == TAVREL_OK && i < to.size(); i++) {
    if (i < from.size() && from[i] == to[i]) continue;
    CachedPage* pg = nullptr;
    rc = tavrel3PagerAcquire(pager, static_cast<Pgno>(i + 1), &pg, 0);
    if (rc == TAVREL_OK) rc = tavrel3PagerWrite(pg);
    // Filled only after tavrel3PagerWrite() has succeeded, since the old content must be
    // journalled before it is changed.
    if (rc == TAVREL_OK) fillPage(pg, to[i]);
    tavrel3PagerUnref(pg);
  }
  // Going from {1, 1, 1} to {1, 2}, the loop rewrites page 2, and here page 2 is written again as
  // the new last page before the image is cut to 2 pages.
  if (rc == TAVREL_OK && to.size() < from.size()) {
    // The page that becomes the last is written, so that the shrink is journalled.
    CachedPage* pg = nullptr;
    // With no pages left there is no last page to write, and the image is cut to 0.
    if (!to.empty()) {
      rc = tavrel3PagerAcquire(pager, static_cast<Pgno>(to.size()), &pg, 0);
      if (rc == TAVREL_OK) rc = tavrel3PagerWrite(pg);
      tavrel3PagerUnref(pg);
    }
    if (rc == TAVREL_OK) tavrel3PagerTruncateImage(pager, static_cast<Pgno>(to.size()));
  }
  return rc;
}

void createDatabase(const std::string& path, const PageState& state) {
  Pager* p = nullptr;
  ASSERT_EQ(TAVREL_OK, openTestPager(tavrel3UnixVfs(), path, &p));
  CachedPage* one = nullptr;
  // Page 1 is held until after the commit, as writeState() requires.
  ASSERT_EQ(TAVREL_OK, tavrel3PagerAcquire(p, 1, &one, 0));
  ASSERT_EQ(TAVREL_OK, tavrel3PagerBegin(p, 0));
  // With an empty from, each page counts as new and is written.
  ASSERT_EQ(TAVREL_OK, writeState(p, {}, state));
  ASSERT_EQ(TAVREL_OK, tavrel3PagerCommitPhaseOne(p, nullptr, 0));
  ASSERT_EQ(TAVREL_OK, tavrel3PagerCommitPhaseTwo(p));
  tavrel3PagerUnref(one);
  tavrel3PagerClose(p);
}

std::string describe(const PageState& s) {
  std::ostringstream out;
  out << "[";
  for (size_t i = 0; i < s.size(); i++) out << (i ? " " : "") << s[i];
  out << "]";
  return out.str();
}
