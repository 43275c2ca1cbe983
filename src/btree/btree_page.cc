// The byte layout of B-tree pages: decoding and checking page headers, decoding cells, the
// local-payload rules, and editing the cells of one page (free blocks, fragments,
// defragmentation). Works on page images alone and never calls the pager: callers make a page
// writable before editing it. Every offset read from a page is checked before it is used.
#include "btree/btree_int.h"

// Turns the raw bytes of a B-tree page into checked fields and edits its cells in place. The
// editing functions rely on the limits, pointer array position, cellCount and freeBytes that
// tavrel3BtreeInitPage or zeroPage has set up. insertCellRaw takes room through allocateSpace,
// which falls back on defragmentPage, while dropCell gives room back through freeSpace. freeBytes
// counts the gap, the free blocks and the fragments together, and it must match the page bytes
// whenever defragmentPage runs, because that function compares the two.
const char kFileMagic[16] = "Tavrel format 3";

static volatile int lastCorruptLine;  // for a debugger: where the last damage was seen

// The store to a volatile cannot be optimised away, so a debugger finds the line of the latest
// failed check there; the code returned is the same whatever the line.
int tavrel3BtreeCorruptError(int line) {
  lastCorruptLine = line;
  return TAVREL_CORRUPT;
}

// --- Limits and headers --------------------------------------------------------------------

void btreeComputeLimits(BtreeShared* s) {
  // With 1024 usable bytes the results are maxLocal 230 (1012 * 64 / 255 = 253, less 23), minLocal
  // 103 and maxLeaf 989. The multiplication has to come before the integer division, as 64 / 255
  // alone is 0.
  int u = static_cast<int>(s->usableSize);
  s->maxLocal = static_cast<std::uint16_t>((u - 12) * 64 / 255 - 23);
  s->minLocal = static_cast<std::uint16_t>((u - 12) * 32 / 255 - 23);
  s->maxLeaf = static_cast<std::uint16_t>(u - 35);
  s->minLeaf = static_cast<std::uint16_t>((u - 12) * 32 / 255 - 23);
}

// Masks off the leaf bit and accepts two combinations of the rest. For any other value rc gets the
// corrupt code and the limits stay as they were, though leaf and childPtrSize have already been
// overwritten.
void decodeFlags(BtreePage* page, int flags, int* rc) {
  BtreeShared* s = page->shared;
  page->leaf = static_cast<std::uint8_t>((flags & PTF_LEAF) ? 1 : 0);
  page->childPtrSize = static_cast<std::uint8_t>(page->leaf ? 0 : 4);
  switch (flags & ~PTF_LEAF) {
    case PTF_INTKEY | PTF_LEAFDATA:
      page->intKey = 1;
      // Interior pages of an integer-key tree hold keys without data, so parseCellRaw reads no
      // payload size from their cells.
      page->hasData = page->leaf;
      page->maxLocal = s->maxLeaf;
      page->minLocal = s->minLeaf;
      break;
    case PTF_ZERODATA:
      page->intKey = 0;
      page->hasData = 0;
      page->maxLocal = s->maxLocal;
      page->minLocal = s->minLocal;
      break;
    default:
      *rc = TAVREL_CORRUPT_BKPT;
      return;
  }
  *rc = TAVREL_OK;
}

// Decodes a page once. The decoded mark is set last, after all checks have passed, so a page that
// failed is checked again on the next call.
int tavrel3BtreeInitPage(BtreePage* page) {
  if (page->decoded) return TAVREL_OK;
  BtreeShared* s = page->shared;
  const std::uint8_t* data = page->data;
  int hdr = page->headerOffset;
  int usable = static_cast<int>(s->usableSize);
  int rc;
  decodeFlags(page, data[hdr], &rc);
  if (rc != TAVREL_OK) return rc;
  page->overflowCount = 0;
  // The header takes 8 bytes on a leaf and 12 on an interior page, and the cell pointers follow it
  // directly.
  page->cellPtrOffset = static_cast<std::uint16_t>(hdr + 12 - 4 * page->leaf);
  int cells = static_cast<int>(get2byte(data + hdr + 3));
  if (cells > maxCellCount(static_cast<int>(s->pageSize))) return TAVREL_CORRUPT_BKPT;
  int top = static_cast<int>(get2byte(data + hdr + 5));
  int ptrEnd = page->cellPtrOffset + 2 * cells;
  // The content area lies between the pointer array and the end of the usable area.
  if (top < ptrEnd || top > usable) return TAVREL_CORRUPT_BKPT;
  // Starts with the fragment bytes and the gap; the walk below adds the free blocks. A leaf with
  // headerOffset 0, two cells and a content area starting at 432 has its pointers end at 12, so
  // its gap is 420 bytes.
  int nFree = data[hdr + 7] + top - ptrEnd;
  int pc = static_cast<int>(get2byte(data + hdr + 1));
  while (pc > 0) {
    if (pc < top || pc > usable - 4) return TAVREL_CORRUPT_BKPT;
    int next = static_cast<int>(get2byte(data + pc));
    int size = static_cast<int>(get2byte(data + pc + 2));
    if (size < 4 || pc + size > usable) return TAVREL_CORRUPT_BKPT;
    // A following block must start at least 4 bytes past the end of this one, because freeSpace
    // merges blocks that lie closer together.
    if (next > 0 && next <= pc + size + 3) return TAVREL_CORRUPT_BKPT;  // also ends the walk
    nFree += size;
    pc = next;
  }
  if (nFree >= usable) return TAVREL_CORRUPT_BKPT;
  // Every cell starts inside the content area, so decoding a cell never leaves the page.
  const std::uint8_t* ptr = data + page->cellPtrOffset;
  for (int i = 0; i < cells; i++) {
    int off = static_cast<int>(get2byte(ptr + 2 * i));
    if (off < top || off > usable - 4) return TAVREL_CORRUPT_BKPT;
  }
  page->cellCount = static_cast<std::uint16_t>(cells);
  page->freeBytes = nFree;
  page->decoded = 1;
  return TAVREL_OK;
}

// Makes an empty page by resetting the header alone; old bytes beyond it stay. The flags must be a
// combination decodeFlags accepts, since the page's limits are taken from it.
void zeroPage(BtreePage* page, int flags) {
  BtreeShared* s = page->shared;
  std::uint8_t* data = page->data;
  int hdr = page->headerOffset;
  data[hdr] = static_cast<std::uint8_t>(flags);
  int first = hdr + ((flags & PTF_LEAF) ? 8 : 12);
  std::memset(data + hdr + 1, 0, static_cast<std::size_t>(first - hdr - 1));
  // With no cells the content area starts at the very end: a 512-byte leaf with headerOffset 0 has
  // 504 free bytes.
  put2byte(data + hdr + 5, s->usableSize);
  page->freeBytes = static_cast<int>(s->usableSize) - first;
  int rc;
  decodeFlags(page, flags, &rc);
  page->cellPtrOffset = static_cast<std::uint16_t>(first);
  page->overflowCount = 0;
  page->cellCount = 0;
  page->decoded = 1;
}

// --- Cells ---------------------------------------------------------------------------------

static void parseCellRaw(const BtreePage* page, const std::uint8_t* cell, CellInfo* info) {
  int n = page->childPtrSize;
  std::uint32_t payload = 0;
  info->cell = cell;
  if (page->intKey) {
    // The order within a cell is child pointer, payload size, key. Fields the page kind lacks are
    // skipped, which is why n grows step by step.
    if (page->hasData) n += getVarint32(cell + n, &payload);
    std::uint64_t key;
    n += getVarintFast(cell + n, &key);
    info->key = static_cast<std::int64_t>(key);
    info->data = payload;
  } else {
    n += getVarint32(cell + n, &payload);
    // On a page without integer keys the key is the payload itself, so its length stands in for
    // the key.
    info->key = payload;
    info->data = 0;
  }
  info->payload = payload;
  info->header = static_cast<std::uint16_t>(n);
  if (payload <= page->maxLocal) {
    int size = n + static_cast<int>(payload);
    info->local = static_cast<std::uint16_t>(payload);
    info->overflow = 0;
    // A cell counts as at least 4 bytes because freeSpace writes a 4-byte link and size over it
    // once it is dropped.
    info->size = static_cast<std::uint16_t>(size < 4 ? 4 : size);
    return;
  }
  int minLocal = page->minLocal;
  int maxLocal = page->maxLocal;
  // Picks a local part that leaves a multiple of usableSize - 4 to spill, if that part fits. With
  // 1024 usable bytes and limits 103 and 230, a payload of 1200 gives 103 + 1097 % 1020 = 180, so
  // 180 bytes stay and 1020 spill. A payload of 2000 gives 980, which is too large, so just 103
  // stay.
  int surplus = minLocal + static_cast<int>((payload - minLocal) % (page->shared->usableSize - 4));
  info->local = static_cast<std::uint16_t>(surplus <= maxLocal ? surplus : minLocal);
  // Offset within the cell of the 4 bytes that follow the local part; the cell size below includes
  // them.
  info->overflow = static_cast<std::uint16_t>(n + info->local);
  info->size = static_cast<std::uint16_t>(info->overflow + 4);
}

// A cell near the end of the page image is decoded from a zero-padded copy, so that damaged
// varints cannot make the decoder read past the image. Cells in other buffers (scratch copies)
// are decoded in place: those buffers carry slack.
void btreeParseCellPtr(const BtreePage* page, const std::uint8_t* cell, CellInfo* info) {
  // The longest cell header: a 4-byte child pointer and two varints of up to 9 bytes.
  constexpr std::size_t kMaxHeader = 4 + 9 + 9;
  std::size_t pageSize = page->shared->pageSize;
  if (page->data == nullptr || cell < page->data || cell >= page->data + pageSize ||
      static_cast<std::size_t>(cell - page->data) + kMaxHeader <= pageSize) {
    parseCellRaw(page, cell, info);
    return;
  }
  std::size_t off = static_cast<std::size_t>(cell - page->data);
  std::uint8_t copy[kMaxHeader] = {};
  // Fewer than 22 bytes are left here. At offset 500 of a 512-byte page, 12 are copied and the
  // other 10 remain zero, which ends a varint.
  std::memcpy(copy, cell, pageSize - off);
  parseCellRaw(page, copy, info);
  // The local copy is gone after the return, so the result must point at the real cell.
  info->cell = cell;
}

static void parseCellBounded(const BtreePage* page, const std::uint8_t* cell, CellInfo* info) {
  btreeParseCellPtr(page, cell, info);
}

// Checks the offset stored in pointer i, not i itself, which must be below cellCount. The cell has
// to start behind the pointer array as it is now and leave at least 4 bytes before the usable end.
int btreeCellChecked(const BtreePage* page, int i, std::uint8_t** cell) {
  int off = static_cast<int>(get2byte(page->data + page->cellPtrOffset + 2 * i));
  if (off < page->cellPtrOffset + 2 * page->cellCount ||
      off > static_cast<int>(page->shared->usableSize) - 4) {
    *cell = nullptr;
    return TAVREL_CORRUPT_BKPT;
  }
  *cell = page->data + off;
  return TAVREL_OK;
}

int btreeParseCell(const BtreePage* page, int index, CellInfo* info) {
  std::uint8_t* cell;
  int rc = btreeCellChecked(page, index, &cell);
  if (rc != TAVREL_OK) {
    // Clears the result so that a caller never sees fields left from an earlier cell.
    std::memset(info, 0, sizeof(*info));
    return rc;
  }
  parseCellBounded(page, cell, info);
  return TAVREL_OK;
}

int cellSizePtr(const BtreePage* page, const std::uint8_t* cell) {
  CellInfo info;
  btreeParseCellPtr(page, cell, &info);
  return info.size;
}

// Here i counts the cells on the page and the overflow cells as one sequence. Going from the last
// overflow cell back, each one that lies before i lowers it by one. With overflow cells at 2 and
// 5, index 6 becomes 5, then 4, and cell 4 of the page is returned.
std::uint8_t* findOverflowCell(const BtreePage* page, int i) {
  for (int j = page->overflowCount - 1; j >= 0; j--) {
    int k = page->overflow[j].index;
    if (k <= i) {
      if (k == i) return page->overflow[j].cell;
      i--;
    }
  }
  return findCell(page, i);
}

// --- Editing one page ----------------------------------------------------------------------

int defragmentPage(BtreePage* page) {
  BtreeShared* s = page->shared;
  std::uint8_t* data = page->data;
  std::uint8_t* temp = s->defragTemp;
  int hdr = page->headerOffset;
  int usable = static_cast<int>(s->usableSize);
  int cellOffset = page->cellPtrOffset;
  int cells = page->cellCount;
  int ptrEnd = cellOffset + 2 * cells;
  // Cells are read from this copy because packing them into data may overwrite cells that have not
  // moved yet. The buffer belongs to the shared structure, so its contents mean nothing after the
  // call.
  std::memcpy(temp, data, s->pageSize);
  int brk = usable;
  for (int i = 0; i < cells; i++) {
    std::uint8_t* ptr = data + cellOffset + 2 * i;
    int pc = static_cast<int>(get2byte(ptr));
    if (pc < ptrEnd || pc > usable - 4) return TAVREL_CORRUPT_BKPT;
    int size = cellSizePtr(page, temp + pc);  // temp carries slack for the decoder
    brk -= size;
    // Pointers that share a cell would copy it twice; this stops the packed cells from growing
    // down into the pointer array.
    if (brk < ptrEnd || pc + size > usable) return TAVREL_CORRUPT_BKPT;
    std::memcpy(data + brk, temp + pc, static_cast<std::size_t>(size));
    put2byte(ptr, static_cast<std::uint32_t>(brk));
  }
  put2byte(data + hdr + 5, static_cast<std::uint32_t>(brk));
  // All free room is now in the gap, so the free-block chain and the fragment count are emptied.
  data[hdr + 1] = 0;
  data[hdr + 2] = 0;
  data[hdr + 7] = 0;
  std::memset(data + ptrEnd, 0, static_cast<std::size_t>(brk - ptrEnd));
  // The gap must equal the count kept in memory. On a 512-byte leaf with headerOffset 0 and three
  // 40-byte cells, brk is 392 and ptrEnd 14, so freeBytes has to be 378.
  if (brk - ptrEnd != page->freeBytes) return TAVREL_CORRUPT_BKPT;
  return TAVREL_OK;
}

int allocateSpace(BtreePage* page, int n, int* offset) {
  std::uint8_t* data = page->data;
  int hdr = page->headerOffset;
  int usable = static_cast<int>(page->shared->usableSize);
  *offset = 0;
  // Looks for room in three places: the first free block that is large enough, then the gap, then
  // the gap after defragmenting.
  if (n > page->freeBytes) return TAVREL_CORRUPT_BKPT;
  page->freeBytes -= n;
  // Using a free block can add up to 3 fragment bytes. Once the limit is reached the chain is
  // skipped and the page is defragmented below, which sets the count back to zero.
  if (data[hdr + 7] < MX_CELL_FRAGMENTS) {
    // addr is where the link to the current block is stored. The header's link and the first two
    // bytes of a free block have the same form, so unlinking works alike for both.
    int addr = hdr + 1;
    int pc;
    while ((pc = static_cast<int>(get2byte(data + addr))) > 0) {
      // Demanding ascending offsets also keeps a looped chain from running forever.
      if (pc > usable - 4 || pc < addr + 4) return TAVREL_CORRUPT_BKPT;
      int size = static_cast<int>(get2byte(data + pc + 2));
      if (pc + size > usable) return TAVREL_CORRUPT_BKPT;
      if (size >= n) {
        if (size < n + 4) {
          // Too small a remainder for a free block: it becomes fragmented bytes.
          std::memcpy(data + addr, data + pc, 2);
          // A block of 43 bytes used for a cell of 40 adds 3 to the fragment count.
          data[hdr + 7] = static_cast<std::uint8_t>(data[hdr + 7] + size - n);
          *offset = pc;
        } else {
          // The cell takes the tail of the block, so the block keeps its place and link in the
          // chain. Taking 40 of 100 bytes leaves a block of 60, and the cell starts 60 bytes in.
          put2byte(data + pc + 2, static_cast<std::uint32_t>(size - n));
          *offset = pc + size - n;
        }
        return TAVREL_OK;
      }
      addr = pc;
    }
  }
  int top = static_cast<int>(get2byte(data + hdr + 5));
  int ptrEnd = page->cellPtrOffset + 2 * page->cellCount;
  if (data[hdr + 7] >= MX_CELL_FRAGMENTS || top - n < ptrEnd) {
    page->freeBytes += n;  // defragmentPage checks the count before this allocation
    int rc = defragmentPage(page);
    page->freeBytes -= n;
    if (rc != TAVREL_OK) return rc;
    top = static_cast<int>(get2byte(data + hdr + 5));
    if (top - n < ptrEnd) return TAVREL_CORRUPT_BKPT;
  }
  top -= n;
  put2byte(data + hdr + 5, static_cast<std::uint32_t>(top));
  *offset = top;
  return TAVREL_OK;
}

// Returns the n bytes at start to the free-block chain, merging neighbours.
static int freeSpace(BtreePage* page, int start, int size) {
  std::uint8_t* data = page->data;
  int hdr = page->headerOffset;
  int usable = static_cast<int>(page->shared->usableSize);
  int addr = hdr + 1;
  int pbegin;
  // Stops with addr at the link to change and pbegin at the first block not before start, or 0 at
  // the end of the chain.
  while ((pbegin = static_cast<int>(get2byte(data + addr))) < start && pbegin > 0) {
    if (pbegin < addr + 4) return TAVREL_CORRUPT_BKPT;  // the chain must ascend
    addr = pbegin;
  }
  if (pbegin > usable - 4) return TAVREL_CORRUPT_BKPT;
  if (pbegin > 0 && pbegin < start + size) return TAVREL_CORRUPT_BKPT;  // overlaps a free block
  if (addr > hdr + 1 &&
      addr + static_cast<int>(get2byte(data + addr + 2)) > start) {
    return TAVREL_CORRUPT_BKPT;  // the previous free block overlaps this cell
  }
  put2byte(data + addr, static_cast<std::uint32_t>(start));
  put2byte(data + start, static_cast<std::uint32_t>(pbegin));
  put2byte(data + start + 2, static_cast<std::uint32_t>(size));
  page->freeBytes += size;

  // A second pass over the chain merges blocks. After a merge addr stays put, so the enlarged
  // block is compared with its new neighbour as well.
  addr = hdr + 1;
  while ((pbegin = static_cast<int>(get2byte(data + addr))) > 0) {
    if (pbegin > usable - 4) return TAVREL_CORRUPT_BKPT;
    int pnext = static_cast<int>(get2byte(data + pbegin));
    int psize = static_cast<int>(get2byte(data + pbegin + 2));
    if (pnext > 0 && pnext <= pbegin) return TAVREL_CORRUPT_BKPT;
    // Up to 3 bytes between two blocks are fragments, and the merge absorbs them. A block at 300
    // of 40 bytes and one at 342 of 20 become one of 62, and the fragment count drops by 2.
    // freeBytes does not change, as it counted those bytes already.
    if (pnext > 0 && pbegin + psize + 3 >= pnext) {
      int frag = pnext - (pbegin + psize);
      if (frag < 0 || frag > data[hdr + 7] || pnext > usable - 4) return TAVREL_CORRUPT_BKPT;
      data[hdr + 7] = static_cast<std::uint8_t>(data[hdr + 7] - frag);
      int nextNext = static_cast<int>(get2byte(data + pnext));
      int merged = pnext + static_cast<int>(get2byte(data + pnext + 2)) - pbegin;
      if (pbegin + merged > usable) return TAVREL_CORRUPT_BKPT;
      put2byte(data + pbegin, static_cast<std::uint32_t>(nextNext));
      put2byte(data + pbegin + 2, static_cast<std::uint32_t>(merged));
    } else {
      addr = pbegin;
    }
  }
  // A free block at the start of the content area goes back to the gap.
  int first = static_cast<int>(get2byte(data + hdr + 1));
  // If the content area and the first block both start at 432 and the block has 40 bytes, the
  // content area now starts at 472.
  if (first > 0 && first == static_cast<int>(get2byte(data + hdr + 5))) {
    std::memcpy(data + hdr + 1, data + first, 2);
    put2byte(data + hdr + 5, static_cast<std::uint32_t>(first + get2byte(data + first + 2)));
  }
  return TAVREL_OK;
}

// Removes cell i, whose size the caller passes as cellSizePtr gives it; a different size would
// upset the free space accounting.
int dropCell(BtreePage* page, int i, int size) {
  std::uint8_t* data = page->data;
  std::uint8_t* ptr = data + page->cellPtrOffset + 2 * i;
  int pc = static_cast<int>(get2byte(ptr));
  int hdr = page->headerOffset;
  int minOffset = hdr + (page->leaf ? 6 : 10);
  if (pc < minOffset || pc + size > static_cast<int>(page->shared->usableSize)) {
    return TAVREL_CORRUPT_BKPT;
  }
  // Comes before the pointer is removed, so an error here leaves the pointer array and cellCount
  // as they were.
  int rc = freeSpace(page, pc, size);
  if (rc != TAVREL_OK) return rc;
  std::memmove(ptr, ptr + 2, static_cast<std::size_t>(2 * (page->cellCount - i - 1)));
  page->cellCount--;
  put2byte(data + hdr + 3, page->cellCount);
  // The pointer's two bytes join the gap; freeSpace has already counted the cell's own bytes.
  page->freeBytes += 2;
  return TAVREL_OK;
}

// Puts a cell at index i, or records it in page->overflow when it does not fit. The first skip
// bytes are not copied in either case where a copy is made, so the caller has to fill them in.
int insertCellRaw(BtreePage* page, int i, std::uint8_t* cell, int size, std::uint8_t* temp,
                  int skip, int* placedAsOverflow) {
  *placedAsOverflow = 0;
  // The 2 extra bytes are for the cell pointer. Once one cell has overflowed, later ones follow it
  // even if they would fit, because their indexes count the overflow cells too.
  if (page->overflowCount > 0 || size + 2 > page->freeBytes) {
    if (page->overflowCount >= MAX_OVERFLOW_CELLS) return TAVREL_CORRUPT_BKPT;
    // Without temp the overflow entry points at the caller's own bytes, which must then outlive
    // the entry.
    if (temp != nullptr) {
      std::memcpy(temp + skip, cell + skip, static_cast<std::size_t>(size - skip));
      cell = temp;
    }
    OverflowCell& o = page->overflow[page->overflowCount++];
    o.cell = cell;
    o.index = static_cast<std::uint16_t>(i);
    page->freeBytes = 0;
    *placedAsOverflow = 1;
    return TAVREL_OK;
  }
  std::uint8_t* data = page->data;
  int hdr = page->headerOffset;
  int ptrEnd = page->cellPtrOffset + 2 * page->cellCount;
  int top = static_cast<int>(get2byte(data + hdr + 5));
  // allocateSpace keeps clear of the present pointer array only, so room for one more pointer is
  // made here. Defragmenting is enough, as freeBytes was found to cover size + 2.
  if (top - size < ptrEnd + 2) {
    int rc = defragmentPage(page);
    if (rc != TAVREL_OK) return rc;
  }
  int idx;
  int rc = allocateSpace(page, size, &idx);
  if (rc != TAVREL_OK) return rc;
  if (idx + size > static_cast<int>(page->shared->usableSize) || idx < ptrEnd + 2) {
    return TAVREL_CORRUPT_BKPT;
  }
  page->cellCount++;
  page->freeBytes -= 2;
  std::memcpy(data + idx + skip, cell + skip, static_cast<std::size_t>(size - skip));
  std::uint8_t* ptr = data + page->cellPtrOffset;
  // cellCount is already raised, hence the extra - 1: the pointers from i onward move up by one
  // slot.
  std::memmove(ptr + 2 * (i + 1), ptr + 2 * i, static_cast<std::size_t>(2 * (page->cellCount - 1 - i)));
  put2byte(ptr + 2 * i, static_cast<std::uint32_t>(idx));
  put2byte(data + hdr + 3, page->cellCount);
  return TAVREL_OK;
}

// Fills an empty page with n cells in one step, without searching for free blocks. The sources
// must not overlap the target area, because they are copied with memcpy.
int assemblePage(BtreePage* page, int n, std::uint8_t** cells, const std::uint16_t* sizes) {
  if (n == 0) return TAVREL_OK;
  int total = 0;
  for (int i = 0; i < n; i++) total += sizes[i];
  if (page->cellCount != 0 || total + 2 * n > page->freeBytes) return TAVREL_CORRUPT_BKPT;
  std::uint8_t* data = page->data;
  int hdr = page->headerOffset;
  // The page is empty, so the block comes from the gap, right after the new pointer array.
  int top = static_cast<int>(get2byte(data + hdr + 5)) - total;
  put2byte(data + hdr + 5, static_cast<std::uint32_t>(top));
  std::uint8_t* ptr = data + page->cellPtrOffset;
  // Bodies go upward in pointer order. Sizes 40 and 30 with a content area starting at 512 give
  // offsets 442 and 482.
  int body = top;
  for (int i = 0; i < n; i++) {
    put2byte(ptr + 2 * i, static_cast<std::uint32_t>(body));
    std::memcpy(data + body, cells[i], sizes[i]);
    body += sizes[i];
  }
  put2byte(data + hdr + 3, static_cast<std::uint32_t>(n));
  page->cellCount = static_cast<std::uint16_t>(n);
  page->freeBytes -= total + 2 * n;
  return TAVREL_OK;
}

// Returns the map page that covers p, p itself if it is one, or 0 for pages below 2. With 1024
// usable bytes perMap is 205, so map pages fall at 2, 207 and 412, and page 300 belongs to 207. A
// map page that would land on the pending-byte page moves up by one.
Pgno ptrmapPageno(const BtreeShared* s, Pgno p) {
  if (p < 2) return 0;
  Pgno perMap = s->usableSize / 5 + 1;  // a map page and the pages it describes
  Pgno ret = ((p - 2) / perMap) * perMap + 2;
  if (ret == pendingBytePage(s)) ret++;
  return ret;
}
