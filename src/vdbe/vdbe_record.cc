// Record encoding and decoding, and the comparison of stored records with decoded keys. Every
// read is bounded by the record size the caller gives: a header that claims more than the
// record holds ends the decoding at the first field that would start at or past the end.
#include "vdbe/vdbe_record.h"

#include <cstring>

#include "btree/btree.h"
#include "main/connection.h"
#include "main/tavrel3.h"
#include "os/mem.h"
#include "parse/func_def.h"
#include "util/varint.h"

int tavrel3GetVarint32BoundedSlow(const unsigned char* p, const unsigned char* end,
                                  std::uint32_t* v) {
  if (end - p >= 9) return getVarint32(p, v);
  unsigned char tmp[10] = {};
  if (end > p) std::memcpy(tmp, p, static_cast<std::size_t>(end - p));
  return getVarint32(tmp, v);
}

std::uint32_t tavrel3VdbeSerialType(const Mem* m, int fileFormat) {
  const std::uint16_t flags = m->flags;
  if (flags & MEM_Null) return 0;
  if (flags & MEM_Int) {
    constexpr std::int64_t kMax48 = (static_cast<std::int64_t>(1) << 47) - 1;
    std::int64_t v = m->u.i;
    if (fileFormat >= 4 && (v == 0 || v == 1)) return static_cast<std::uint32_t>(8 + v);
    // The magnitude of -v is taken without overflow for INT64_MIN: it needs 8 bytes anyway.
    std::uint64_t u = v < 0 ? (v == INT64_MIN ? UINT64_MAX : static_cast<std::uint64_t>(-v))
                            : static_cast<std::uint64_t>(v);
    if (u <= 127) return 1;
    if (u <= 32767) return 2;
    if (u <= 8388607) return 3;
    if (u <= 2147483647) return 4;
    if (u <= static_cast<std::uint64_t>(kMax48)) return 5;
    return 6;
  }
  if (flags & MEM_Real) return 7;
  std::uint32_t n = static_cast<std::uint32_t>(m->n);
  if (flags & MEM_Zero) n += static_cast<std::uint32_t>(m->u.i);
  return n * 2 + ((flags & MEM_Str) ? 13 : 12);
}

std::uint32_t tavrel3VdbeSerialPut(unsigned char* buf, int available, const Mem* m,
                                   int fileFormat) {
  std::uint32_t serialType = tavrel3VdbeSerialType(m, fileFormat);
  if (serialType >= 1 && serialType <= 7) {
    std::uint64_t v;
    if (serialType == 7) {
      static_assert(sizeof(double) == sizeof(std::uint64_t));
      std::memcpy(&v, &m->r, sizeof(v));
    } else {
      v = static_cast<std::uint64_t>(m->u.i);
    }
    std::uint32_t len = tavrel3VdbeSerialTypeLen(serialType);
    for (std::uint32_t i = len; i > 0; --i) {
      buf[i - 1] = static_cast<unsigned char>(v & 0xff);
      v >>= 8;
    }
    return len;
  }
  if (serialType < 12) return 0;
  std::uint32_t dataLen = static_cast<std::uint32_t>(m->n);
  if (dataLen > 0) std::memcpy(buf, m->z, dataLen);
  std::uint32_t len = dataLen;
  if (m->flags & MEM_Zero) {
    // Zeros past the record's end are left to the B-tree insert (a trailing zero count).
    std::int64_t room = available - static_cast<std::int64_t>(dataLen);
    std::int64_t zeros = m->u.i < room ? m->u.i : room;
    if (zeros > 0) {
      std::memset(buf + dataLen, 0, static_cast<std::size_t>(zeros));
      len += static_cast<std::uint32_t>(zeros);
    }
  }
  return len;
}

UnpackedRecord* tavrel3VdbeRecordUnpack(KeyInfo* keyInfo, int size, const void* record,
                                        char* space, int spaceSize) {
  const unsigned char* bytes = static_cast<const unsigned char*>(record);
  int needed = tavrel3UnpackedRecordSpace(keyInfo->nField);
  UnpackedRecord* p;
  if (needed > spaceSize || space == nullptr) {
    p = static_cast<UnpackedRecord*>(tavrel3DbMallocRaw(keyInfo->db, needed));
    if (p == nullptr) return nullptr;
    p->flags = UNPACKED_NEED_FREE | UNPACKED_NEED_DESTROY;
  } else {
    p = reinterpret_cast<UnpackedRecord*>(space);
    p->flags = UNPACKED_NEED_DESTROY;
  }
  p->pKeyInfo = keyInfo;
  p->aMem = reinterpret_cast<Mem*>(reinterpret_cast<char*>(p) +
                                   (sizeof(UnpackedRecord) + 7) / 8 * 8);
  int count = 0;
  if (size > 0) {
    const std::uint32_t limit = static_cast<std::uint32_t>(size);
    const unsigned char* end = bytes + limit;
    std::uint32_t headerSize;
    int idx = tavrel3GetVarint32Bounded(bytes, end, &headerSize);
    std::uint32_t d = headerSize;
    // The header varint may claim more than the record holds: never read beyond it.
    std::uint32_t headerEnd = headerSize < limit ? headerSize : limit;
    while (static_cast<std::uint32_t>(idx) < headerEnd && count <= keyInfo->nField) {
      std::uint32_t serialType;
      idx += tavrel3GetVarint32Bounded(bytes + idx, end, &serialType);
      std::uint32_t len = tavrel3VdbeSerialTypeLen(serialType);
      if (d >= limit && len > 0) break;
      if (len > limit - d) break;  // content would run past the end: truncated record
      Mem* m = &p->aMem[count];
      m->enc = keyInfo->enc;
      m->db = keyInfo->db;
      m->zMalloc = nullptr;
      m->xDel = nullptr;
      d += tavrel3VdbeSerialGet(bytes + d, serialType, m);
      ++count;
    }
  }
  p->nField = static_cast<std::uint16_t>(count);
  return p;
}

void tavrel3VdbeDeleteUnpackedRecord(UnpackedRecord* p) {
  if (p == nullptr) return;
  if (p->flags & UNPACKED_NEED_DESTROY) {
    for (int i = 0; i < p->nField; ++i) {
      Mem* m = &p->aMem[i];
      if (m->zMalloc != nullptr || (m->flags & MEM_Dyn)) tavrel3VdbeMemRelease(m);
    }
  }
  if (p->flags & UNPACKED_NEED_FREE) tavrel3DbFree(p->pKeyInfo->db, p);
}

// The integer serial types 1 to 6, 8 and 9, decoded without a cell. REQUIRES: buf holds the
// type's content.
static inline std::int64_t serialInteger(const unsigned char* buf, std::uint32_t serialType) {
  switch (serialType) {
    case 1:
      return static_cast<std::int8_t>(buf[0]);
    case 2:
      return static_cast<std::int16_t>((buf[0] << 8) | buf[1]);
    case 8:
      return 0;
    case 9:
      return 1;
    default: {
      std::uint32_t len = kSerialTypeSizes[serialType];
      std::uint64_t v = (buf[0] & 0x80) ? UINT64_MAX : 0;  // sign-extend
      for (std::uint32_t i = 0; i < len; ++i) v = (v << 8) | buf[i];
      return static_cast<std::int64_t>(v);
    }
  }
}

// True for the serial types that hold an integer (1 to 6, 8, 9).
static inline bool isIntegerSerialType(std::uint32_t serialType) {
  return serialType < 10 && serialType != 0 && serialType != 7;
}

// The collation of key field i: none past the fields the key description covers.
static inline const CollSeq* collationAt(const KeyInfo* keyInfo, int i) {
  return i < keyInfo->nField ? keyInfo->aColl[i] : nullptr;
}

// Whether text stored in the key's encoding compares with the text cell right, under coll,
// as plain bytes: what tavrel3MemCompare does without a collation (or one not registered yet),
// and what the built-in BINARY collation does when no conversion of encoding is needed.
static inline bool textComparesAsBytes(const CollSeq* coll, std::uint8_t enc, const Mem* right) {
  if (coll == nullptr || coll->compare == nullptr) return true;
  return coll->kind == COLL_BINARY && right->enc == enc &&
         (coll->encoding & static_cast<std::uint8_t>(~TAVREL_UTF16_ALIGNED)) == enc;
}

// The comparison of a stored record with a decoded key. With kFast, integer fields against
// integer cells are compared from their bytes and text fields against text cells compared
// as bytes where the collation allows it, without a cell; every other field, and every field
// without kFast, is decoded into a scratch cell and compared by tavrel3MemCompare. Both forms
// give the same sign for every record and key.
template <bool kFast>
static int recordCompare(int size, const void* record, UnpackedRecord* key) {
  const unsigned char* bytes = static_cast<const unsigned char*>(record);
  const KeyInfo* keyInfo = key->pKeyInfo;
  // An empty stored record has no fields: no field differs, so only the flags decide.
  if (size <= 0) return (key->flags & UNPACKED_INCRKEY) ? -1 : 0;
  if (kFast && size >= 2 && key->nField > 0 && bytes[1] < 10 &&
      (key->aMem[0].flags & (MEM_Int | MEM_Null)) == MEM_Int) {
    // Most probes of an integer index are decided by its first field: a one-byte header size
    // and a one-byte integer type, read and compared before anything else is set up. An
    // equal first field, or any other shape, takes the loop below from the start.
    const std::uint32_t headerSize = bytes[0];
    const std::uint32_t serialType = bytes[1];
    const std::uint32_t headerEnd =
        (key->flags & UNPACKED_IGNORE_ROWID) ? headerSize - 1 : headerSize;
    if (headerSize < 0x80 && headerEnd > 1 && isIntegerSerialType(serialType) &&
        headerSize + kSerialTypeSizes[serialType] <= static_cast<std::uint32_t>(size)) {
      std::int64_t v = serialInteger(bytes + headerSize, serialType);
      std::int64_t want = key->aMem[0].u.i;
      if (v != want) {
        int rc = v < want ? -1 : 1;
        const KeyInfo* info = key->pKeyInfo;
        if (info->aSortOrder != nullptr && info->nField > 0 && info->aSortOrder[0]) rc = -rc;
        return rc;
      }
    }
  }
  // The scratch cell is set up only when a field needs the general comparison: index keys of
  // integers and short texts, the common cases, need none.
  Mem scratch;
  bool scratchReady = false;
  const std::uint32_t limit = static_cast<std::uint32_t>(size);
  const unsigned char* end = bytes + limit;
  std::uint32_t headerSize;
  std::uint32_t idx = static_cast<std::uint32_t>(tavrel3GetVarint32Bounded(bytes, end, &headerSize));
  std::uint32_t d = headerSize;
  std::uint32_t headerEnd = headerSize < limit ? headerSize : limit;
  if ((key->flags & UNPACKED_IGNORE_ROWID) && headerEnd > 0) --headerEnd;
  int rc = 0;
  int i = 0;
  while (idx < headerEnd && i < key->nField) {
    std::uint32_t serialType;
    idx += static_cast<std::uint32_t>(tavrel3GetVarint32Bounded(bytes + idx, end, &serialType));
    std::uint32_t len = tavrel3VdbeSerialTypeLen(serialType);
    if (d >= limit && len > 0) break;
    if (len > limit - d) break;
    const Mem* right = &key->aMem[i];
    if (kFast && isIntegerSerialType(serialType) &&
        (right->flags & (MEM_Int | MEM_Null)) == MEM_Int) {
      // What tavrel3MemCompare answers for two integers; collations play no part.
      std::int64_t v = serialInteger(bytes + d, serialType);
      rc = v < right->u.i ? -1 : (v > right->u.i ? 1 : 0);
    } else if (kFast && serialType >= 13 && (serialType & 1) != 0 &&
               (right->flags & (MEM_Null | MEM_Int | MEM_Real | MEM_Str | MEM_Blob)) == MEM_Str &&
               textComparesAsBytes(collationAt(keyInfo, i), keyInfo->enc, right)) {
      // Text against text, byte by byte and then by length, as tavrel3MemCompare does it.
      std::uint32_t rightLen = static_cast<std::uint32_t>(right->n);
      std::uint32_t common = len < rightLen ? len : rightLen;
      rc = common > 0 ? std::memcmp(bytes + d, right->z, common) : 0;
      if (rc == 0) rc = len < rightLen ? -1 : (len > rightLen ? 1 : 0);
    } else {
      if (!scratchReady) {
        std::memset(&scratch, 0, sizeof(scratch));
        scratch.enc = keyInfo->enc;
        scratch.db = keyInfo->db;
        scratch.flags = MEM_Null;
        scratchReady = true;
      }
      tavrel3VdbeSerialGet(bytes + d, serialType, &scratch);
      rc = tavrel3MemCompare(&scratch, right, collationAt(keyInfo, i));
    }
    d += len;
    if (rc != 0) break;
    ++i;
  }
  if (scratchReady && scratch.zMalloc != nullptr) tavrel3VdbeMemRelease(&scratch);
  if (rc == 0) {
    if (key->flags & UNPACKED_INCRKEY) {
      rc = -1;
    } else if (key->flags & UNPACKED_PREFIX_MATCH) {
      // stays equal
    } else if (idx < headerEnd) {
      rc = 1;  // the stored record has more fields than were compared
    }
  } else if (keyInfo->aSortOrder != nullptr && i < keyInfo->nField && keyInfo->aSortOrder[i]) {
    rc = -rc;
  }
  return rc;
}

int tavrel3VdbeRecordCompare(int size, const void* record, UnpackedRecord* key) {
  return recordCompare<true>(size, record, key);
}

int tavrel3VdbeRecordCompareGeneral(int size, const void* record, UnpackedRecord* key) {
  return recordCompare<false>(size, record, key);
}

// The rowid at the end of an index entry of keySize bytes; TAVREL_CORRUPT when the entry
// cannot hold one. REQUIRES: bytes holds keySize bytes.
static int entryRowid(const unsigned char* bytes, std::int64_t keySize, std::int64_t* rowid) {
  std::uint32_t headerSize;
  (void)tavrel3GetVarint32Bounded(bytes, bytes + keySize, &headerSize);
  if (headerSize < 2 || headerSize > static_cast<std::uint64_t>(keySize)) return TAVREL_CORRUPT;
  // A rowid's serial type (1 to 9) is one byte; anything longer fails the check below.
  std::uint32_t typeRowid = bytes[headerSize - 1];
  std::uint32_t lenRowid = tavrel3VdbeSerialTypeLen(typeRowid);
  if (!isIntegerSerialType(typeRowid) ||
      static_cast<std::uint64_t>(keySize) < headerSize + lenRowid) {
    return TAVREL_CORRUPT;
  }
  *rowid = serialInteger(bytes + keySize - lenRowid, typeRowid);
  return TAVREL_OK;
}

int tavrel3VdbeIdxRowid(BtreeCursor* cur, std::int64_t* rowid) {
  std::int64_t keySize = 0;
  const void* local = nullptr;
  int available = 0;
  int rc = tavrel3BtreePayloadFetch(cur, 1, &keySize, &local, &available);
  if (rc != TAVREL_OK) return rc;
  if (keySize <= 0 || keySize > 0x7fffffff) return TAVREL_CORRUPT;
  // The whole entry on the page, as nearly always: read it there.
  if (local != nullptr && keySize <= available) {
    return entryRowid(static_cast<const unsigned char*>(local), keySize, rowid);
  }
  Mem m;
  std::memset(&m, 0, sizeof(m));
  m.flags = MEM_Null;
  rc = tavrel3VdbeMemFromBtree(cur, 0, static_cast<int>(keySize), 1, &m);
  if (rc != TAVREL_OK) return rc;
  rc = entryRowid(reinterpret_cast<const unsigned char*>(m.z), keySize, rowid);
  tavrel3VdbeMemRelease(&m);
  return rc;
}

int tavrel3VdbeIdxKeyCompare(BtreeCursor* cur, UnpackedRecord* key, int* result) {
  std::int64_t keySize = 0;
  const void* local = nullptr;
  int available = 0;
  int rc = tavrel3BtreePayloadFetch(cur, 1, &keySize, &local, &available);
  if (rc != TAVREL_OK) return rc;
  if (keySize <= 0 || keySize > 0x7fffffff) {
    *result = 0;
    return TAVREL_OK;
  }
  if (local != nullptr && keySize <= available) {
    *result = tavrel3VdbeRecordCompare(static_cast<int>(keySize), local, key);
    return TAVREL_OK;
  }
  Mem m;
  std::memset(&m, 0, sizeof(m));
  m.flags = MEM_Null;
  m.db = key->pKeyInfo->db;
  rc = tavrel3VdbeMemFromBtree(cur, 0, static_cast<int>(keySize), 1, &m);
  if (rc != TAVREL_OK) return rc;
  *result = tavrel3VdbeRecordCompare(m.n, m.z, key);
  tavrel3VdbeMemRelease(&m);
  return TAVREL_OK;
}

static int keyOpsUnpack(KeyInfo* info, int size, const void* packed, char* space, int spaceSize,
                        UnpackedRecord** out) {
  *out = tavrel3VdbeRecordUnpack(info, size, packed, space, spaceSize);
  return *out != nullptr ? TAVREL_OK : TAVREL_NOMEM;
}

const BtreeKeyOps tavrel3VdbeKeyOps = {
    .compare = tavrel3VdbeRecordCompare,
    .unpack = keyOpsUnpack,
    .deleteUnpacked = tavrel3VdbeDeleteUnpackedRecord,
};
