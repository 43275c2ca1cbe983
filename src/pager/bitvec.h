// Bitvec: a set of integers 1..N in 512-byte nodes: a bitmap for N <= 4000, a 125-slot hash
// for sparse sets, and a 125-way tree of sub-vectors above that. Private to its owner.
#pragma once

#include <cstdint>

struct Bitvec;

Bitvec* tavrel3BitvecCreate(std::uint32_t size);  // null when out of memory
int tavrel3BitvecTest(Bitvec* v, std::uint32_t i);  // 0 for a null set, i == 0, i > N
int tavrel3BitvecSet(Bitvec* v, std::uint32_t i);   // TAVREL_NOMEM if a node cannot be made
void tavrel3BitvecClear(Bitvec* v, std::uint32_t i);
std::uint32_t tavrel3BitvecSize(Bitvec* v);
void tavrel3BitvecDestroy(Bitvec* v);  // null is allowed
// The bit-vector check of the test-control interface: runs the operation list ops (ended by
// 0) against a Bitvec of size N and a plain bitmap; 0 when both agree, else the first
// differing position (or a non-zero sum of wrong answers); -1 when an allocation failed.
int tavrel3BitvecBuiltinTest(int size, int* ops);
