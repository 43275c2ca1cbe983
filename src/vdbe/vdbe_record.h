// The record format shared by table rows and index entries: a header of serial types followed
// by the field contents, and the comparison of a stored record with a decoded key. Decoded text
// and blob fields borrow the record's bytes; nothing here ever reads past the given size.
#pragma once

#include <cstdint>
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
// damaged header can never make a read leave the record. Returns the bytes consumed.
int tavrel3GetVarint32Bounded(const unsigned char* p, const unsigned char* end, std::uint32_t* v);

// Serial type of the cell's current value for the given file format (format 4 and above store
// 0 and 1 without content).
std::uint32_t tavrel3VdbeSerialType(const Mem* m, int fileFormat);
// Content size of a serial type.
std::uint32_t tavrel3VdbeSerialTypeLen(std::uint32_t serialType);
// Writes the content of m for its serial type into buf, which holds `available` bytes; a
// zero-blob writes its zeros only as far as they fit. Returns the bytes written.
// REQUIRES: available covers everything but the zero-blob's zeros.
std::uint32_t tavrel3VdbeSerialPut(unsigned char* buf, int available, const Mem* m,
                                   int fileFormat);
// Decodes one field into m; text and blobs borrow buf (Ephem). Returns the bytes consumed.
// REQUIRES: buf holds tavrel3VdbeSerialTypeLen(serialType) bytes.
std::uint32_t tavrel3VdbeSerialGet(const unsigned char* buf, std::uint32_t serialType, Mem* m);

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
// Stored record (left) against a decoded key (right): negative, zero or positive.
int tavrel3VdbeRecordCompare(int size, const void* record, UnpackedRecord* key);

// Reads the rowid at the end of the index entry under the cursor; TAVREL_CORRUPT when the
// entry cannot hold one.
int tavrel3VdbeIdxRowid(BtreeCursor* cur, std::int64_t* rowid);
// Compares the index entry under the cursor with key (the caller sets ignore-rowid); an empty
// or oversized entry compares equal.
int tavrel3VdbeIdxKeyCompare(BtreeCursor* cur, UnpackedRecord* key, int* result);

// The comparison the B-tree uses for index cursors.
extern const BtreeKeyOps tavrel3VdbeKeyOps;
