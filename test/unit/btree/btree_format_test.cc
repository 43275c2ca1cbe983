// The page format on in-memory page images: local-payload rules, header checks, cell
// decoding, free blocks and fragments, and the pointer-map arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "btree/btree_int.h"

namespace {

// An in-memory page with the shared state it needs. page points into shared and image, and shared
// into temp, so a fixture must stay where it was built: a copy's page would still refer to the
// original's members.
struct PageFixture {
  BtreeShared shared = {};
  std::vector<std::uint8_t> image;
  std::vector<std::uint8_t> temp;
  BtreePage page = {};
  explicit PageFixture(std::uint32_t pageSize, std::uint32_t reserve = 0) {
    shared.pageSize = pageSize;
    shared.usableSize = pageSize - reserve;
    // Needs usableSize set first, since the local-payload limits derive from it.
    btreeComputeLimits(&shared);
    // The 32 extra bytes keep a read that runs slightly past the page end inside the vector.
    image.assign(pageSize + 32, 0);
    temp.assign(pageSize + 32, 0);
    shared.defragTemp = temp.data();
    page.shared = &shared;
    page.data = image.data();
    page.pgno = 2;
  }
  // Free bytes recomputed from the header, as a fresh load would.
  int decodedFreeBytes() {
    // The copy shares the image but has its own decoded fields, so reading the header again leaves
    // the running count in page untouched for comparison.
    BtreePage copy = page;
    copy.decoded = 0;
    EXPECT_EQ(TAVREL_OK, tavrel3BtreeInitPage(&copy));
    return copy.freeBytes;
  }
};

TEST(BtreeFormatTest, LocalPayloadLimitsFollowTheUsableSize) {
  struct Case {
    std::uint32_t usable;
    int maxLeaf, minLeaf, maxLocal, minLocal;
  };
  // For 1024: 1024 - 35 = 989; 1012 * 32 / 255 - 23 = 103; 1012 * 64 / 255 - 23 = 230, with
  // integer division.
  const Case cases[] = {{1024, 989, 103, 230, 103}, {4096, 4061, 489, 1002, 489}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usable);
    BtreeShared s = {};
    s.pageSize = c.usable;
    s.usableSize = c.usable;
    btreeComputeLimits(&s);
    EXPECT_EQ(c.maxLeaf, s.maxLeaf);
    EXPECT_EQ(c.minLeaf, s.minLeaf);
    EXPECT_EQ(c.maxLocal, s.maxLocal);
    EXPECT_EQ(c.minLocal, s.minLocal);
  }
}

TEST(BtreeFormatTest, CellsSpillToOverflowPagesAsTheRulesSay) {
  struct Case {
    int flags;
    std::uint32_t payload;
    // Payload bytes kept on the page. For 1128 bytes, the 1025 beyond the minimum of 103 fill one
    // overflow page of 1020 and leave 5, which stay local: 103 + 5 = 108.
    int local;
    bool overflows;
  };
  // U = 1024: table leaf keeps 989 local; 990 keeps 103 (887 to one page); index 230/231.
  const Case cases[] = {
      {0x0D, 989, 989, false}, {0x0D, 990, 103, true}, {0x0D, 103 + 1020 + 5, 108, true},
      {0x0A, 230, 230, false}, {0x0A, 231, 103, true}, {0x02, 231, 103, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " payload " << c.payload);
    PageFixture f(1024);
    zeroPage(&f.page, c.flags);
    // Only the cell header is written here; the payload would not fit in 64 bytes. The parser has
    // to work out sizes from the header alone.
    std::uint8_t cell[64] = {};
    int n = 0;
    // An interior cell begins with a four-byte child page number, left zero here.
    if (!f.page.leaf) n = 4;
    if (f.page.hasData) {
      n += tavrel3PutVarint(cell + n, c.payload);
      n += tavrel3PutVarint(cell + n, 7);
    } else {
      n += tavrel3PutVarint(cell + n, c.payload);
    }
    CellInfo info;
    btreeParseCellPtr(&f.page, cell, &info);
    EXPECT_EQ(c.payload, info.payload);
    EXPECT_EQ(c.local, info.local);
    EXPECT_EQ(c.overflows, info.overflow != 0);
    // A spilled cell ends with a four-byte overflow page number: payload 990 has a 3-byte header,
    // so 3 + 103 + 4 = 110. Others take at least 4 bytes, so that the space can hold a free
    // block's header once the cell is dropped.
    EXPECT_EQ(c.overflows ? n + c.local + 4 : std::max(4, n + c.local), info.size);
    if (f.page.intKey) EXPECT_EQ(7, info.key);
  }
}

TEST(BtreeFormatTest, OnlyTheFourPageTypesDecode) {
  for (int flags = 0; flags < 256; flags++) {
    PageFixture f(1024);
    f.image[0] = static_cast<std::uint8_t>(flags);
    // Content starting at the page end makes a valid empty page, so the flag byte alone decides
    // the answer.
    put2byte(f.image.data() + 5, 1024);
    bool valid = flags == 0x05 || flags == 0x0D || flags == 0x02 || flags == 0x0A;
    EXPECT_EQ(valid ? TAVREL_OK : TAVREL_CORRUPT, tavrel3BtreeInitPage(&f.page)) << flags;
  }
}

TEST(BtreeFormatTest, DamagedHeadersAreCorrupt) {
  struct Case {
    const char* what;
    void (*damage)(std::uint8_t* d);
  };
  // Several values sit just past a limit. A cell needs at least 4 bytes plus a 2-byte pointer, so
  // 1016 / 6 allows 169 cells, not 170; a leaf's 8-byte header makes content start 7 impossible.
  const Case cases[] = {
      {"too many cells", [](std::uint8_t* d) { put2byte(d + 3, 170); }},
      {"content start past the page", [](std::uint8_t* d) { put2byte(d + 5, 1025); }},
      {"content start inside pointers", [](std::uint8_t* d) { put2byte(d + 5, 7); }},
      {"free block off the page", [](std::uint8_t* d) { put2byte(d + 1, 1022); }},
      {"free block loop", [](std::uint8_t* d) {
         // A free block holds the next block's offset, then its own size. This one names itself as
         // next, so following the chain blindly would never end.
         put2byte(d + 1, 1000);
         put2byte(d + 1000, 1000);
         put2byte(d + 1002, 4);
       }},
      {"free block too small", [](std::uint8_t* d) {
         put2byte(d + 1, 1000);
         put2byte(d + 1002, 2);
       }},
      {"cell pointer outside content", [](std::uint8_t* d) {
         // One cell whose pointer, right after the 8-byte header, says 20 while content starts at
         // 1000.
         put2byte(d + 3, 1);
         put2byte(d + 5, 1000);
         put2byte(d + 8, 20);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PageFixture f(1024);
    zeroPage(&f.page, 0x0D);
    c.damage(f.image.data());
    // Makes the init read the damaged bytes instead of relying on the state zeroPage left.
    f.page.decoded = 0;
    EXPECT_EQ(TAVREL_CORRUPT, tavrel3BtreeInitPage(&f.page));
  }
}

// Inserts and drops cells of random sizes; the decoded free-byte count must always match the
// count kept while editing, and the cells must keep their bytes.
TEST(BtreeFormatTest, EditingKeepsFreeSpaceAccountingExact) {
  for (std::uint32_t pageSize : {512u, 1024u, 4096u}) {
    SCOPED_TRACE(pageSize);
    PageFixture f(pageSize);
    zeroPage(&f.page, 0x0A);
    // A fixed seed per page size makes a failing step repeatable.
    std::mt19937 rng(pageSize);
    std::vector<std::vector<std::uint8_t>> cells;  // in page order
    for (int step = 0; step < 3000; step++) {
      // Two inserts for each drop on average, so the page fills up and then keeps churning near
      // full.
      bool insert = cells.empty() || rng() % 3 != 0;
      if (insert) {
        int payload = 1 + static_cast<int>(rng() % 60);
        std::vector<std::uint8_t> cell(payload + 1);
        // Payloads stay at 60 or below, so the length varint is one byte.
        cell[0] = static_cast<std::uint8_t>(payload);
        for (int i = 1; i <= payload; i++) cell[i] = static_cast<std::uint8_t>(rng());
        int size = std::max<int>(4, static_cast<int>(cell.size()));
        cell.resize(size);
        // The 2 bytes are for the cell pointer. Room is judged by total free bytes, however
        // scattered, so the insert below must succeed without overflowing.
        if (size + 2 > f.page.freeBytes) continue;
        int at = static_cast<int>(rng() % (cells.size() + 1));
        int asOverflow = 0;
        ASSERT_EQ(TAVREL_OK, insertCellRaw(&f.page, at, cell.data(), size, nullptr, 0, &asOverflow));
        ASSERT_EQ(0, asOverflow);
        cells.insert(cells.begin() + at, cell);
      } else {
        int at = static_cast<int>(rng() % cells.size());
        ASSERT_EQ(TAVREL_OK, dropCell(&f.page, at, static_cast<int>(cells[at].size())));
        cells.erase(cells.begin() + at);
      }
      ASSERT_EQ(f.page.freeBytes, f.decodedFreeBytes()) << "step " << step;
      ASSERT_EQ(cells.size(), f.page.cellCount);
    }
    for (std::size_t i = 0; i < cells.size(); i++) {
      // A cell padded to 4 bytes is compared only up to its payload: with payload 1, that is 2
      // bytes. The padding carries no data.
      ASSERT_EQ(0, std::memcmp(findCell(&f.page, static_cast<int>(i)), cells[i].data(),
                               cells[i].size() > 4 ? cells[i].size() : cells[i][0] + 1));
    }
    // Defragmenting must leave no fragment bytes (byte 7) and no free-block chain (bytes 1 and 2).
    ASSERT_EQ(TAVREL_OK, defragmentPage(&f.page));
    EXPECT_EQ(0, f.image[7]);
    EXPECT_EQ(0, get2byte(f.image.data() + 1));
    EXPECT_EQ(f.page.freeBytes, f.decodedFreeBytes());
  }
}

TEST(BtreeFormatTest, AFullPageTakesOverflowCellsInOrder) {
  PageFixture f(512);
  zeroPage(&f.page, 0x0A);
  std::uint8_t cell[100] = {99};
  int asOverflow = 0;
  int n = 0;
  // Of 504 bytes after the header, each cell takes 102 with its pointer. Four fit and leave 96, so
  // the fifth becomes an overflow cell, after which freeBytes reads 0.
  while (true) {
    ASSERT_EQ(TAVREL_OK, insertCellRaw(&f.page, n, cell, 100, nullptr, 0, &asOverflow));
    if (asOverflow) break;
    n++;
  }
  EXPECT_EQ(1, f.page.overflowCount);
  EXPECT_EQ(0, f.page.freeBytes);
  // The overflow entry is the caller's own buffer, not a copy, so that buffer must outlive it.
  // Lower indexes still resolve to cells on the page.
  EXPECT_EQ(cell, findOverflowCell(&f.page, n));
  EXPECT_EQ(findCell(&f.page, n - 1), findOverflowCell(&f.page, n - 1));
}

TEST(BtreeFormatTest, PointerMapPagesAreInterleaved) {
  BtreeShared s = {};
  s.pageSize = 1024;
  s.usableSize = 1024;
  // A map page holds 1024 / 5 = 204 entries, so page 2 covers 3 to 206 and the next map pages are
  // 207 and 412. A map page's own number maps to itself.
  EXPECT_EQ(2u, ptrmapPageno(&s, 3));
  EXPECT_EQ(2u, ptrmapPageno(&s, 206));
  EXPECT_EQ(207u, ptrmapPageno(&s, 207));
  EXPECT_EQ(207u, ptrmapPageno(&s, 208));
  EXPECT_EQ(412u, ptrmapPageno(&s, 412));
  // Page 206's entry is the last one of page 2: offset 5 * (206 - 2 - 1) = 1015.
  EXPECT_EQ(1015, 5 * (206 - 2 - 1));
}

}  // namespace

// The cell decoder's inline varint reader takes the short forms itself and hands the rest to
// the general one: both must read every length the same, the boundaries of each form included.
TEST(BtreeFormatTest, TheInlineVarintReaderAgreesWithTheGeneralOne) {
  std::vector<std::uint64_t> values = {0, 1, 0x7f, 0x80, 0x3fff, 0x4000, 0x1fffff, 0x200000,
                                       0xfffffff, 0x10000000, 0xffffffffull,
                                       0x00ffffffffffffffull, 0x0100000000000000ull,
                                       0xffffffffffffffffull};
  // Adds both sides of every power of two, which includes each point where the encoding grows by a
  // byte; repeats of the values above do no harm.
  for (int shift = 0; shift < 64; shift++) {
    values.push_back((1ull << shift) - 1);
    values.push_back(1ull << shift);
  }
  for (std::uint64_t v : values) {
    SCOPED_TRACE(v);
    std::uint8_t buf[12];
    std::memset(buf, 0xff, sizeof(buf));  // continuation bits after the end must not matter
    int len = tavrel3PutVarint(buf, v);
    std::uint64_t fast = 0, general = 0;
    EXPECT_EQ(len, getVarintFast(buf, &fast));
    EXPECT_EQ(len, tavrel3GetVarint(buf, &general));
    EXPECT_EQ(v, fast);
    EXPECT_EQ(v, general);
  }
}
