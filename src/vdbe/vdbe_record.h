// The record format shared by table rows and index entries: a header of serial types followed
// by the field contents, and the comparison of a stored record with a decoded key. Decoded text
// and blob fields borrow the record's bytes; nothing here ever reads past the given size.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "vdbe/vdbe.h"
#include "vdbe/vdbe_mem.h"

struct BtreeCursor;
struct BtreeKeyOps;

// Flags of an UnpackedRecord.
constexpr std::uint16_t UNPACKED_NEED_FREE = 0x01;     // the record was allocated
constexpr std::uint16_t UNPACKED_NEED_DESTROY = 0x02;  // its cells may own buffers
constexpr std::uint16_t UNPACKED_IGNORE_ROWID = 0x04;  // the stored last field takes no part
constexpr std::uint16_t UNPACKED_INCRKEY = 0x08;       // the key sorts after its equals
constexpr std::uint16_t UNPACKED_PREFIX_MATCH = 0x10;  // a longer stored record may equal it

// A decoded key: nField cells at aMem, described by pKeyInfo.
struct UnpackedRecord {
  KeyInfo* pKeyInfo;
  std::uint16_t nField;
  std::uint16_t flags;
  Mem* aMem;
};
static_assert(std::is_trivial_v<UnpackedRecord>);

// Reads a 32-bit varint at p that must end before `end`: bytes at or past end read as zero, so a
// damaged header can never make a read leave the record. Returns the bytes consumed. The
// one-byte form, which nearly every header entry has, is read inline.
int tavrel3GetVarint32BoundedSlow(const unsigned char* p, const unsigned char* end,
                                  std::uint32_t* v);
inline int tavrel3GetVarint32Bounded(const unsigned char* p, const unsigned char* end,
                                     std::uint32_t* v) {
  if (p < end && p[0] < 0x80) {
    *v = p[0];
    return 1;
  }
  return tavrel3GetVarint32BoundedSlow(p, end, v);
}

// Serial type of the cell's current value for the given file format (format 4 and above store
// 0 and 1 without content).
std::uint32_t tavrel3VdbeSerialType(const Mem* m, int fileFormat);
// Content sizes of the serial types below 12 (text and blobs have (type - 12) / 2 bytes).
inline constexpr std::uint8_t kSerialTypeSizes[12] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, 0, 0};
// Content size of a serial type.
inline std::uint32_t tavrel3VdbeSerialTypeLen(std::uint32_t serialType) {
  return serialType >= 12 ? (serialType - 12) / 2 : kSerialTypeSizes[serialType];
}
// Writes the content of m for its serial type into buf, which holds `available` bytes; a
// zero-blob writes its zeros only as far as they fit. Returns the bytes written.
// REQUIRES: available covers everything but the zero-blob's zeros.
std::uint32_t tavrel3VdbeSerialPut(unsigned char* buf, int available, const Mem* m,
                                   int fileFormat);
// Decodes one field into m; text and blobs borrow buf (Ephem). Returns the bytes consumed.
// Sets the value's flags (and n, z, xDel for text and blobs), nothing else.
// REQUIRES: buf holds tavrel3VdbeSerialTypeLen(serialType) bytes.
inline std::uint32_t tavrel3VdbeSerialGet(const unsigned char* buf, std::uint32_t serialType,
                                          Mem* m) {
  if (serialType >= 12) {
    std::uint32_t len = (serialType - 12) / 2;
    m->z = const_cast<char*>(reinterpret_cast<const char*>(buf));
    m->n = static_cast<int>(len);
    m->xDel = nullptr;
    m->flags = static_cast<std::uint16_t>(((serialType & 1) ? MEM_Str : MEM_Blob) | MEM_Ephem);
    return len;
  }
  switch (serialType) {
    case 1:
      m->u.i = static_cast<std::int8_t>(buf[0]);
      m->flags = MEM_Int;
      return 1;
    case 2:
      m->u.i = static_cast<std::int16_t>((buf[0] << 8) | buf[1]);
      m->flags = MEM_Int;
      return 2;
    case 3:
    case 4:
    case 5:
    case 6:
    case 7: {
      std::uint32_t len = tavrel3VdbeSerialTypeLen(serialType);
      std::uint64_t v = (buf[0] & 0x80) && serialType != 7 ? UINT64_MAX : 0;  // sign-extend
      for (std::uint32_t i = 0; i < len; ++i) v = (v << 8) | buf[i];
      if (serialType == 7) {
        double r;
        std::memcpy(&r, &v, sizeof(r));
        if (r != r) {
          m->flags = MEM_Null;  // a stored NaN reads as NULL
        } else {
          m->r = r;
          m->flags = MEM_Real;
        }
      } else {
        m->u.i = static_cast<std::int64_t>(v);
        m->flags = MEM_Int;
      }
      return len;
    }
    case 8:
    case 9:
      m->u.i = serialType - 8;
      m->flags = MEM_Int;
      return 0;
    default:  // 0 and the reserved types 10 and 11
      m->flags = MEM_Null;
      return 0;
  }
}

// Bytes of caller space that make tavrel3VdbeRecordUnpack allocate nothing for a key of n
// fields.
constexpr int tavrel3UnpackedRecordSpace(int nField) {
  return static_cast<int>((sizeof(UnpackedRecord) + 7) / 8 * 8 + sizeof(Mem) * (nField + 1));
}
// Decodes a record into space (spaceSize bytes, 8-aligned) when it fits, else into an
// allocation; null on allocation failure. The cells borrow `record`.
UnpackedRecord* tavrel3VdbeRecordUnpack(KeyInfo* keyInfo, int size, const void* record,
                                        char* space, int spaceSize);
void tavrel3VdbeDeleteUnpackedRecord(UnpackedRecord* record);
// Stored record (left) against a decoded key (right): negative, zero or positive. Integer and
// text fields are compared straight from the record's bytes where that gives the same answer.
int tavrel3VdbeRecordCompare(int size, const void* record, UnpackedRecord* key);
// The same comparison with every field decoded into a cell and compared by tavrel3MemCompare:
// the reference that tavrel3VdbeRecordCompare must agree with in sign.
int tavrel3VdbeRecordCompareGeneral(int size, const void* record, UnpackedRecord* key);

// Reads the rowid at the end of the index entry under the cursor; TAVREL_CORRUPT when the
// entry cannot hold one.
int tavrel3VdbeIdxRowid(BtreeCursor* cur, std::int64_t* rowid);
// Compares the index entry under the cursor with key (the caller sets ignore-rowid); an empty
// or oversized entry compares equal.
int tavrel3VdbeIdxKeyCompare(BtreeCursor* cur, UnpackedRecord* key, int* result);

// The comparison the B-tree uses for index cursors.
extern const BtreeKeyOps tavrel3VdbeKeyOps;
