// Front end of the allocator. Blocks come from the C runtime with 8 bytes in front holding the
// usable size, so the size of any block is known without asking the runtime.
#include "os/mem.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr int kMaxRequest = 0x7ffffeff;  // larger requests, and n <= 0, yield no block
}

static int roundUp8(int n) { return (n + 7) & ~7; }

void* tavrel3Malloc(int n) {
  if (n <= 0 || n > kMaxRequest) return nullptr;
  int size = roundUp8(n);
  auto* block = static_cast<std::int64_t*>(std::malloc(static_cast<std::size_t>(size) + 8));
  if (block == nullptr) return nullptr;
  block[0] = size;
  return block + 1;
}

void* tavrel3MallocZero(int n) {
  void* p = tavrel3Malloc(n);
  if (p != nullptr) std::memset(p, 0, static_cast<std::size_t>(n));
  return p;
}

void* tavrel3Realloc(void* p, int n) {
  if (p == nullptr) return tavrel3Malloc(n);
  if (n <= 0 || n > kMaxRequest) {
    tavrel3Free(p);
    return nullptr;
  }
  int size = roundUp8(n);
  auto* block = static_cast<std::int64_t*>(p) - 1;
  if (block[0] == size) return p;
  auto* grown = static_cast<std::int64_t*>(std::realloc(block, static_cast<std::size_t>(size) + 8));
  if (grown == nullptr) return nullptr;
  grown[0] = size;
  return grown + 1;
}

void tavrel3Free(void* p) {
  if (p == nullptr) return;
  std::free(static_cast<std::int64_t*>(p) - 1);
}

int tavrel3MallocSize(void* p) {
  if (p == nullptr) return 0;
  return static_cast<int>(static_cast<std::int64_t*>(p)[-1]);
}
