// One fuzz input as records: the bytes after a two-byte prefix are split into two records A and
// B. A is stored as a row (through a pseudo-table or a temporary B-tree), decoded field by field
// with "Column" and encoded again with "MakeRecord"; B is decoded as a key and compared with A
// and with the re-encoded record under collations and sort orders the prefix picks. Whatever
// the bytes, decoding never reads outside the record, and a record the engine made itself
// compares equal to its own decoded form. Shared by the libFuzzer target
// (tools/fuzz/record_fuzz.cc) and the replay test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "main/connection.h"
#include "main/tavrel3.h"
#include "parse/schema.h"
#include "vdbe/opcodes.h"
#include "vdbe/vdbe.h"
#include "vdbe/vdbe_record.h"

// A KeyInfo block for n fields: collations from the bits of collMask (set: NOCASE, else none),
// descending fields from the bits of descMask.
inline KeyInfo* tavrelFuzzKeyInfo(Connection* c, int n, unsigned collMask, unsigned descMask,
                                  std::vector<std::uint64_t>* block) {
  std::size_t bytes = sizeof(KeyInfo) + sizeof(CollSeq*) * static_cast<std::size_t>(n) + n;
  block->assign(bytes / 8 + 1, 0);
  auto* info = reinterpret_cast<KeyInfo*>(block->data());
  info->db = c;
  info->enc = TAVREL_UTF8;
  info->nField = static_cast<std::uint16_t>(n);
  info->aSortOrder = reinterpret_cast<std::uint8_t*>(&info->aColl[n]);
  for (int i = 0; i < n; i++) {
    info->aColl[i] = (collMask >> i) & 1 ? tavrel3FindCollSeq(c, TAVREL_UTF8, "NOCASE", -1, 0)
                                         : nullptr;
    info->aSortOrder[i] = static_cast<std::uint8_t>((descMask >> i) & 1);
  }
  return info;
}

inline int tavrelFuzzCompare(KeyInfo* info, const std::uint8_t* left, int leftSize,
                             const std::uint8_t* right, int rightSize, std::uint16_t flags) {
  alignas(8) char space[tavrel3UnpackedRecordSpace(16)];
  UnpackedRecord* key = tavrel3VdbeRecordUnpack(info, rightSize, right, space, sizeof space);
  if (key == nullptr) return 0;
  key->flags = static_cast<std::uint16_t>(key->flags | flags);
  int r = tavrel3VdbeRecordCompare(leftSize, left, key);
  tavrel3VdbeDeleteUnpackedRecord(key);
  return r;
}

inline void tavrelFuzzRecordOne(const std::uint8_t* data, std::size_t size) {
  static Connection* c = nullptr;
  if (c == nullptr && tavrel3_open(":memory:", &c) != TAVREL_OK) std::abort();
  if (size < 2) return;
  const std::uint8_t mode = data[0], masks = data[1];
  const int nField = 1 + (mode & 7);
  const bool throughBtree = (mode & 8) != 0;
  const std::uint16_t flags = static_cast<std::uint16_t>((mode >> 4) & 0x0e);
  data += 2;
  size -= 2;
  std::size_t split = size / 2 + (size & 1);
  std::vector<std::uint8_t> a(data, data + split);
  std::vector<std::uint8_t> b(data + split, data + size);

  // Store A, decode every field, encode them again.
  Vdbe* p = tavrel3VdbeCreate(c);
  static const char kAffinities[] = "abcdeabc";
  int r = 1;
  tavrel3VdbeAddOp4(p, OP_Blob, static_cast<int>(a.size()), r, 0,
                    reinterpret_cast<const char*>(a.data()), P4_STATIC);
  tavrel3VdbeAddOp2(p, OP_Integer, 1, r + 1);
  if (throughBtree) {
    tavrel3VdbeAddOp2(p, OP_OpenEphemeral, 0, nField);
  } else {
    tavrel3VdbeAddOp3(p, OP_OpenPseudo, 0, 0, nField);
  }
  tavrel3VdbeAddOp3(p, OP_Insert, 0, r, r + 1);
  int rewind = throughBtree ? tavrel3VdbeAddOp2(p, OP_Rewind, 0, 0) : -1;
  for (int i = 0; i < nField; i++) tavrel3VdbeAddOp3(p, OP_Column, 0, i, 3 + i);
  tavrel3VdbeAddOp4(p, OP_MakeRecord, 3, nField, 3 + nField,
                    (masks & 0x80) ? kAffinities + (masks & 3) : nullptr, 0);
  tavrel3VdbeAddOp2(p, OP_ResultRow, 3, nField + 1);
  if (rewind >= 0) tavrel3VdbeJumpHere(p, rewind);
  tavrel3VdbeAddOp2(p, OP_Halt, 0, 0);
  tavrel3VdbeSetNumCols(p, nField + 1);
  tavrel3VdbeMakeReady(p, 0, 3 + nField + 1, 1, 0);
  std::vector<std::uint8_t> made;
  if (tavrel3_step(p) == TAVREL_ROW) {
    for (int i = 0; i < nField; i++) (void)tavrel3_column_text(p, i);
    const auto* bytes = static_cast<const std::uint8_t*>(tavrel3_column_blob(p, nField));
    int n = tavrel3_column_bytes(p, nField);
    if (bytes != nullptr && n > 0) made.assign(bytes, bytes + n);
  }
  tavrel3_finalize(p);

  // Compare the stored and the made record against B and against themselves.
  std::vector<std::uint64_t> block;
  KeyInfo* info = tavrelFuzzKeyInfo(c, nField, masks, masks >> 3, &block);
  const int aSize = static_cast<int>(a.size()), bSize = static_cast<int>(b.size());
  (void)tavrelFuzzCompare(info, a.data(), aSize, b.data(), bSize, flags);
  (void)tavrelFuzzCompare(info, b.data(), bSize, a.data(), aSize, flags);
  (void)tavrelFuzzCompare(info, a.data(), aSize, a.data(), aSize, flags);
  if (!made.empty()) {
    const int madeSize = static_cast<int>(made.size());
    (void)tavrelFuzzCompare(info, made.data(), madeSize, b.data(), bSize, flags);
    // Without collations and flags, a well-formed record equals its own decoding.
    KeyInfo* plain = tavrelFuzzKeyInfo(c, nField, 0, masks >> 3, &block);
    if (tavrelFuzzCompare(plain, made.data(), madeSize, made.data(), madeSize, 0) != 0) {
      std::abort();
    }
  }
  c->allocFailed = 0;
}
