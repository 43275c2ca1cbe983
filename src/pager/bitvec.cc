// Bitvec nodes are 512 bytes: three header words and a 500-byte area used as a bitmap (leaf,
// N <= 4000), an open-addressing hash of 125 values (leaf, N > 4000) or 125 child pointers
// (divisor > 0). A hash leaf turns into children before it is half full of collisions.
#include "pager/bitvec.h"

#include <cstring>
#include <type_traits>

#include "main/tavrel3.h"
#include "os/mem.h"
#include "main/random.h"

namespace {
// Stores a set of integers from 1 to a fixed size in a tree whose nodes change form as they fill.
// Test, Set and Clear share one descent: the value is made zero-based, divided by the node's
// divisor to pick a child, and the remainder is carried down to a leaf, whose size selects bitmap
// or hash. Only Set creates children, so a null child means that none of its values are present.
constexpr int kAreaSize = 500;
constexpr std::uint32_t kBitmapBits = kAreaSize * 8;  // 4000
constexpr int kHashSlots = kAreaSize / 4;              // 125
}  // namespace

struct Bitvec {
  std::uint32_t size;      // largest value the set can hold
  // Bitmap leaves keep this at 0, and a split resets it.
  std::uint32_t setCount;  // values in the hash form
  std::uint32_t divisor;   // 0 for a leaf; else values covered by each child
  union {
    std::uint8_t bitmap[kAreaSize];
    std::uint32_t hash[kHashSlots];
    Bitvec* children[kHashSlots];
  } u;
};
static_assert(std::is_trivial_v<Bitvec>);

// With 8-byte pointers 125 children need 1000 bytes; the node is then larger than 512 bytes but
// keeps the same shape and fan-out.
Bitvec* tavrel3BitvecCreate(std::uint32_t size) {
  // Zeroed memory is already an empty leaf in either form: divisor 0, no bits set, all hash slots
  // free.
  auto* v = static_cast<Bitvec*>(tavrel3MallocZero(sizeof(Bitvec)));
  if (v != nullptr) v->size = size;
  return v;
}

int tavrel3BitvecTest(Bitvec* v, std::uint32_t i) {
  if (v == nullptr || i == 0 || i > v->size) return 0;
  std::uint32_t j = i - 1;
  while (v->divisor > 0) {
    std::uint32_t child = j / v->divisor;
    j %= v->divisor;
    v = v->u.children[child];
    if (v == nullptr) return 0;
  }
  if (v->size <= kBitmapBits) return (v->u.bitmap[j / 8] >> (j % 8)) & 1;
  std::uint32_t h = j % kHashSlots;
  // Entries are stored as j + 1 so that 0 can mark a free slot. Set fills at most 124 of the 125
  // slots, so the probe is sure to meet a 0 and stop.
  while (v->u.hash[h] != 0) {
    if (v->u.hash[h] == j + 1) return 1;
    h = (h + 1) % kHashSlots;
  }
  return 0;
}

int tavrel3BitvecSet(Bitvec* v, std::uint32_t i) {
  if (v == nullptr) return TAVREL_OK;
  if (i == 0 || i > v->size) return TAVREL_OK;  // a caller's bug; never corrupt the set
  std::uint32_t j = i - 1;
  while (v->size > kBitmapBits && v->divisor > 0) {
    std::uint32_t child = j / v->divisor;
    j %= v->divisor;
    if (v->u.children[child] == nullptr) {
      v->u.children[child] = tavrel3BitvecCreate(v->divisor);
      if (v->u.children[child] == nullptr) return TAVREL_NOMEM;
    }
    v = v->u.children[child];
  }
  if (v->size <= kBitmapBits) {
    v->u.bitmap[j / 8] |= static_cast<std::uint8_t>(1 << (j % 8));
    return TAVREL_OK;
  }
  std::uint32_t h = j % kHashSlots;
  // A free home slot proves the value absent, so it can be stored without a search.
  if (v->u.hash[h] == 0) {
    if (v->setCount < kHashSlots - 1) {
      v->setCount++;
      v->u.hash[h] = j + 1;
      return TAVREL_OK;
    }
  } else {
    do {
      if (v->u.hash[h] == j + 1) return TAVREL_OK;
      h = (h + 1) % kHashSlots;
    } while (v->u.hash[h] != 0);
    // After a collision the limit is 62 entries, against 124 when the home slot is free.
    if (v->setCount < kHashSlots / 2) {
      v->setCount++;
      v->u.hash[h] = j + 1;
      return TAVREL_OK;
    }
  }
  // Too full: become a node of sub-vectors and insert everything again.
  std::uint32_t saved[kHashSlots];
  // Hash and child pointers share memory. The entries must be copied out and the whole union
  // zeroed, or leftovers would be followed as pointers.
  std::memcpy(saved, v->u.hash, sizeof saved);
  std::memset(&v->u, 0, sizeof v->u);
  // Rounded up so that the largest value still falls in child 124. For size 4001 this gives 33;
  // rounding down to 32 would send value 4001 to child 125, past the array. The 64-bit sum cannot
  // wrap for sizes near the 32-bit limit.
  v->divisor = static_cast<std::uint32_t>((std::uint64_t{v->size} + kHashSlots - 1) / kHashSlots);
  v->setCount = 0;
  int rc = tavrel3BitvecSet(v, j + 1);
  // Saved entries are relative to this node, so they can be inserted through it again. A failed
  // allocation leaves values out, so after TAVREL_NOMEM the set may lack some it held before.
  for (std::uint32_t value : saved) {
    if (value != 0) rc |= tavrel3BitvecSet(v, value);
  }
  return rc;
}

void tavrel3BitvecClear(Bitvec* v, std::uint32_t i) {
  if (v == nullptr || i == 0 || i > v->size) return;
  std::uint32_t j = i - 1;
  while (v->divisor > 0) {
    std::uint32_t child = j / v->divisor;
    j %= v->divisor;
    v = v->u.children[child];
    if (v == nullptr) return;
  }
  if (v->size <= kBitmapBits) {
    v->u.bitmap[j / 8] &= static_cast<std::uint8_t>(~(1 << (j % 8)));
    return;
  }
  // Emptying one slot would cut the probe run of later entries. Values 1 and 126 both start at
  // slot 0; with 1 simply zeroed, a test for 126 would stop there. The other entries are therefore
  // hashed again.
  std::uint32_t saved[kHashSlots];
  std::memcpy(saved, v->u.hash, sizeof saved);
  std::memset(v->u.hash, 0, sizeof v->u.hash);
  v->setCount = 0;
  for (std::uint32_t value : saved) {
    if (value == 0 || value == j + 1) continue;
    std::uint32_t h = (value - 1) % kHashSlots;
    while (v->u.hash[h] != 0) h = (h + 1) % kHashSlots;
    v->u.hash[h] = value;
    v->setCount++;
  }
}

std::uint32_t tavrel3BitvecSize(Bitvec* v) { return v != nullptr ? v->size : 0; }

void tavrel3BitvecDestroy(Bitvec* v) {
  if (v == nullptr) return;
  // Only a node with a divisor holds pointers; a leaf's area is bits or hash entries and must not
  // be followed.
  if (v->divisor > 0) {
    for (Bitvec* child : v->u.children) tavrel3BitvecDestroy(child);
  }
  tavrel3Free(v);
}

int tavrel3BitvecBuiltinTest(int size, int* ops) {
  if (size <= 0) return -1;
  Bitvec* v = tavrel3BitvecCreate(static_cast<std::uint32_t>(size));
  auto* bitmap = static_cast<std::uint8_t*>(tavrel3MallocZero(size / 8 + 1));
  int rc = -1;
  if (v != nullptr && bitmap != nullptr) {
    int pc = 0;
    while (ops[pc] != 0) {
      int op = ops[pc];
      std::uint32_t index;
      int next;
      // These ops take four ints: op, repeat count, start, step. The others take two and draw a
      // random index. Counts and starts are updated in place, so the array is used up by a run.
      if (op == 1 || op == 2 || op == 5) {
        index = static_cast<std::uint32_t>(ops[pc + 2] - 1);
        ops[pc + 2] += ops[pc + 3];
        next = 4;
      } else {
        tavrel3_randomness(sizeof index, &index);
        next = 2;
      }
      if (--ops[pc + 1] <= 0) pc += next;
      // Wraps values into 1..size. With size 400, the ops 1, 3, 399, 1, 0 set 399, 400 and then 1.
      index = (index & 0x7FFFFFFF) % static_cast<std::uint32_t>(size);
      std::uint32_t bit = index + 1;
      if (op & 1) {
        bitmap[bit / 8] |= static_cast<std::uint8_t>(1 << (bit & 7));
        // Op 5 marks only the reference bitmap, a deliberate mismatch that shows whether the
        // comparison below detects one.
        if (op != 5 && tavrel3BitvecSet(v, bit) != TAVREL_OK) break;
      } else {
        bitmap[bit / 8] &= static_cast<std::uint8_t>(~(1 << (bit & 7)));
        tavrel3BitvecClear(v, bit);
      }
    }
    // Out-of-range probes must all answer 0 for the comparison to run; it then returns the first
    // value on which the two disagree.
    rc = tavrel3BitvecTest(nullptr, 0) + tavrel3BitvecTest(v, static_cast<std::uint32_t>(size) + 1) +
         tavrel3BitvecTest(v, 0);
    for (int i = 1; i <= size && rc == 0; i++) {
      int expect = (bitmap[i / 8] >> (i & 7)) & 1;
      if (expect != tavrel3BitvecTest(v, static_cast<std::uint32_t>(i))) rc = i;
    }
  }
  tavrel3Free(bitmap);
  tavrel3BitvecDestroy(v);
  return rc;
}
