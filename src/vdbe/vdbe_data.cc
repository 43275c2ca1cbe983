// The instructions that touch stored data: cursors over B-trees, pseudo-tables and temporary
// trees; columns and records; rowids, inserts and deletes; rowid sets; transactions, savepoints
// and cookies; trees. Also the transaction rules of halting. Bytes read from a file are checked
// before use: a damaged record header is TAVREL_CORRUPT, never an out-of-bounds read.
#include "vdbe/vdbe_data.h"

#include <cstring>

#include "btree/btree.h"
#include "main/connection.h"
#include "main/random.h"
#include "main/tavrel3.h"
#include "os/mem.h"
#include "os/vfs.h"
#include "util/printf.h"
#include "util/util.h"
#include "util/hash.h"
#include "util/varint.h"
#include "parse/schema.h"
#include "vdbe/rowset.h"
#include "vdbe/vdbe_cursor.h"
#include "vdbe/vdbe_int.h"
#include "vdbe/vdbe_pager.h"
#include "vdbe/vdbe_record.h"
#include "vdbe/vdbe_vtab.h"
#include "vtab/vtab.h"

namespace {
// Stack space for decoded keys: keys of up to seven fields plus the rowid, which covers the
// indexes of nearly every schema, are searched without an allocation.
constexpr int kKeySpace = tavrel3UnpackedRecordSpace(7);
constexpr std::int64_t kLargestInt64 = INT64_MAX;

using Step = VdbeStep;
constexpr Step kNext = {VDBE_DATA_NEXT, TAVREL_OK};
Step abortWith(int rc) { return {VDBE_DATA_ABORT, rc}; }
Step nomem() { return {VDBE_DATA_NOMEM, TAVREL_NOMEM}; }
Step tooBig() { return {VDBE_DATA_TOOBIG, TAVREL_TOOBIG}; }
Step errorWith(int rc) { return {VDBE_DATA_ERROR, rc}; }
// An aligned stack buffer for a decoded key.
struct KeySpace {
  alignas(8) char bytes[kKeySpace];
};
}  // namespace

static Step stepOf(int rc) { return rc == TAVREL_OK ? kNext : abortWith(rc); }

// Writing out a zero-blob's zeros fails for want of memory or because the value grows too big.
static Step expandFailed(int rc) { return rc == TAVREL_TOOBIG ? tooBig() : nomem(); }

// Leaves the instruction at pc to be retried: the loop returns rc with the program running.
static Step retryLater(Vdbe* p, int pc, int rc) {
  p->pc = pc;
  p->rc = rc;
  return {VDBE_DATA_RETURN, rc};
}

static Mem* reg(Vdbe* p, int i) { return &p->aMem[i]; }

static void setNullReg(Mem* m) {
  if (m->flags & (MEM_Agg | MEM_Dyn)) tavrel3VdbeMemReleaseExternal(m);
  m->flags = MEM_Null;
}

static const char* dbName(Connection* c, int iDb) {
  if (c->databases == nullptr || iDb < 0 || iDb >= c->databaseCount) return nullptr;
  return c->databases[iDb].name;
}

// Header varints are read bounded: a damaged header never makes a read leave the row.
static int boundedVarint32(const unsigned char* at, const unsigned char* end, std::uint32_t* v) {
  return tavrel3GetVarint32Bounded(at, end, v);
}

// The datatype code of a value just decoded from a record (what tavrel3VdbeMemStoreType gives).
static void storeDecodedType(Mem* m) {
  const std::uint16_t flags = m->flags;
  m->type = (flags & MEM_Null)  ? TAVREL_NULL
            : (flags & MEM_Int) ? TAVREL_INTEGER
            : (flags & MEM_Real) ? TAVREL_FLOAT
            : (flags & MEM_Str) ? TAVREL_TEXT
                                : TAVREL_BLOB;
}

// ---------------------------------------------------------------------------------------------
// Reading the current row.

// Decodes the header at header (headerSize bytes, the first being its own size) of a row of
// payload bytes into the cursor's serial-type and offset arrays; false when it is corrupt:
// decoding ran past its end, the fields end beyond the row, or a header read to its end
// describes fields that do not end exactly at the row's end.
static inline bool decodeRowHeader(VdbeCursor* cur, const unsigned char* header,
                                   std::uint32_t headerSize, std::uint32_t payload) {
  const unsigned char* const end = header + headerSize;
  std::uint32_t first;
  const unsigned char* at = header + boundedVarint32(header, end, &first);
  std::uint64_t offset = headerSize;
  std::uint32_t* const aType = cur->aType;
  std::uint32_t* const aOffset = cur->aOffset;
  const int nField = cur->nField;
  int i = 0;
  for (; i < nField && at < end; ++i) {
    aOffset[i] = static_cast<std::uint32_t>(offset);
    std::uint32_t t = *at;
    if (t < 0x80) {
      ++at;
    } else {
      at += tavrel3GetVarint32BoundedSlow(at, end, &t);
    }
    aType[i] = t;
    offset += tavrel3VdbeSerialTypeLen(t);
  }
  if (i < nField) {
    std::memset(aOffset + i, 0, sizeof(*aOffset) * static_cast<std::size_t>(nField - i));
    std::memset(aType + i, 0, sizeof(*aType) * static_cast<std::size_t>(nField - i));
  }
  return !(at > end || offset > payload || (at == end && offset != payload));
}

// cacheRowHeader for a row that does not lie whole on its page: the header bytes that are not
// there are copied out of the tree.
[[gnu::noinline]] static Step cacheSpilledRowHeader(Vdbe* p, VdbeCursor* cur,
                                                    std::uint32_t payload,
                                                    const unsigned char* data, int available) {
  cur->aRow = nullptr;
  Mem copy;
  std::memset(&copy, 0, sizeof(copy));
  copy.db = p->db;
  copy.flags = MEM_Null;
  std::uint32_t headerSize;
  if (available >= 9) {
    (void)boundedVarint32(data, data + 9, &headerSize);
  } else {
    std::uint32_t n = payload < 9 ? payload : 9;
    int rc = tavrel3VdbeMemFromBtree(cur->pCursor, 0, static_cast<int>(n), cur->isIndex, &copy);
    if (rc != TAVREL_OK) return abortWith(rc);  // the failed load left the cell released
    (void)boundedVarint32(reinterpret_cast<const unsigned char*>(copy.z),
                          reinterpret_cast<const unsigned char*>(copy.z) + n, &headerSize);
  }
  if (headerSize == 0 || headerSize > payload) {
    tavrel3VdbeMemRelease(&copy);
    return abortWith(TAVREL_CORRUPT);
  }
  const unsigned char* header = data;
  if (static_cast<std::uint32_t>(available) < headerSize) {
    int rc = tavrel3VdbeMemFromBtree(cur->pCursor, 0, static_cast<int>(headerSize), cur->isIndex,
                                     &copy);
    if (rc != TAVREL_OK) return abortWith(rc);
    header = reinterpret_cast<const unsigned char*>(copy.z);
  }
  bool sound = decodeRowHeader(cur, header, headerSize, payload);
  tavrel3VdbeMemRelease(&copy);
  if (!sound) {
    cur->cacheStatus = CACHE_STALE;
    return abortWith(TAVREL_CORRUPT);
  }
  cur->payloadSize = payload;
  cur->cacheStatus = p->cacheCtr;
  return kNext;
}

// Decodes the header of the cursor's current row into the cursor's row cache: the offset and
// serial type of each field the program reads, and the row's bytes when the whole row lies on
// its page. data holds the first `available` bytes of the row's payload bytes (not 0). The
// cache is valid afterwards, until the row-cache counter changes or the cursor moves; a corrupt
// header leaves it stale.
static inline Step cacheRowHeader(Vdbe* p, VdbeCursor* cur, std::uint32_t payload,
                                  const unsigned char* data, int available) {
  if (data == nullptr) available = 0;
  if (static_cast<std::uint32_t>(available) < payload) {
    return cacheSpilledRowHeader(p, cur, payload, data, available);
  }
  cur->aRow = data;
  std::uint32_t headerSize;
  (void)boundedVarint32(data, data + (available < 9 ? available : 9), &headerSize);
  if (headerSize == 0 || headerSize > payload) return abortWith(TAVREL_CORRUPT);
  if (!decodeRowHeader(cur, data, headerSize, payload)) {
    cur->cacheStatus = CACHE_STALE;
    return abortWith(TAVREL_CORRUPT);
  }
  cur->payloadSize = payload;
  cur->cacheStatus = p->cacheCtr;
  return kNext;
}

// Field p2 of a row too large for its page: its bytes are copied out of the tree and become
// the register's own buffer.
[[gnu::noinline]] static Step columnFromOverflow(Vdbe* p, VdbeCursor* cur, int p2, Mem* out) {
  Connection* c = p->db;
  Mem copy;
  std::memset(&copy, 0, sizeof(copy));
  copy.db = c;
  copy.flags = MEM_Null;
  std::uint32_t t = cur->aType[p2];
  std::uint32_t len = tavrel3VdbeSerialTypeLen(t);
  int rc = tavrel3VdbeMemFromBtree(cur->pCursor, static_cast<int>(cur->aOffset[p2]),
                                   static_cast<int>(len), cur->isIndex, &copy);
  if (rc != TAVREL_OK) return abortWith(rc);
  (void)tavrel3VdbeSerialGet(reinterpret_cast<const unsigned char*>(copy.z), t, out);
  if (copy.zMalloc != nullptr && copy.z == copy.zMalloc && (out->flags & (MEM_Str | MEM_Blob))) {
    tavrel3DbFree(c, out->zMalloc);
    out->zMalloc = copy.zMalloc;
    out->z = copy.zMalloc;
    out->flags &= static_cast<std::uint16_t>(~MEM_Ephem);
    copy.zMalloc = nullptr;
  }
  tavrel3VdbeMemRelease(&copy);
  return kNext;
}

// Column in full: every kind of cursor and row.
[[gnu::noinline]] static Step columnInFull(Vdbe* p, VdbeOp* op, std::uint8_t encoding) {
  const int p2 = op->p2;
  Mem* out = reg(p, op->p3);
  setNullReg(out);
  VdbeCursor* cur = p->apCsr[op->p1];
  std::int64_t size = 0;  // of the payload, when the row cache is stale
  const void* data = nullptr;
  int available = 0;
  if (cur->pCursor != nullptr) {
    int rc = tavrel3VdbeCursorMoveto(cur);
    if (rc != TAVREL_OK) return abortWith(rc);
    if (cur->nullRow) return kNext;
    if (cur->cacheStatus != p->cacheCtr) {
      rc = tavrel3BtreePayloadFetch(cur->pCursor, cur->isIndex, &size, &data, &available);
      if (rc != TAVREL_OK) return abortWith(rc);
      if (size < 0 || size > 0x7fffffff) return abortWith(TAVREL_CORRUPT);
    }
  } else if (cur->pseudoTable) {
    cur->cacheStatus = CACHE_STALE;
    if (cur->nullRow) return kNext;
    size = cur->nData;
    data = cur->pData;
    available = cur->nData;
  } else {
    return kNext;  // no tree: no row
  }
  if (cur->cacheStatus != p->cacheCtr) {
    if (size == 0) return kNext;
    if (size > p->db->limits[TAVREL_LIMIT_LENGTH]) return tooBig();
    if (p2 < 0 || p2 >= cur->nField) return abortWith(TAVREL_CORRUPT);
    Step s = cacheRowHeader(p, cur, static_cast<std::uint32_t>(size),
                            static_cast<const unsigned char*>(data), available);
    if (s.kind != VDBE_DATA_NEXT) return s;
  } else if (p2 < 0 || p2 >= cur->nField) {
    // The cached row passed the size checks when its header was decoded.
    return abortWith(TAVREL_CORRUPT);
  }
  if (cur->aOffset[p2] != 0) {
    if (cur->aRow != nullptr) {
      (void)tavrel3VdbeSerialGet(cur->aRow + cur->aOffset[p2], cur->aType[p2], out);
    } else {
      Step s = columnFromOverflow(p, cur, p2, out);
      if (s.kind != VDBE_DATA_NEXT) return s;
    }
    out->enc = encoding;
    // The value never points into a page: the page may change before the register does.
    if ((out->flags & MEM_Ephem) && tavrel3VdbeMemMakeWriteable(out) != TAVREL_OK) return nomem();
  } else if (op->p4type == P4_MEM) {
    tavrel3VdbeMemShallowCopy(out, op->p4.pMem, MEM_Static);
  }
  storeDecodedType(out);
  return kNext;
}

Step tavrel3VdbeOpColumn(Vdbe* p, VdbeOp* op, std::uint8_t encoding) {
  // The read of a scan, kept short: a field the program reads, of a table row under a B-tree
  // cursor that is on its row (no seek pending, no saved position), the row whole on its page.
  // Anything else goes to columnInFull, which also repeats these checks.
  VdbeCursor* cur = p->apCsr[op->p1];
  BtreeCursor* tree = cur->pCursor;
  const int p2 = op->p2;
  if (tree == nullptr || cur->deferredMoveto ||
      static_cast<unsigned>(p2) >= static_cast<unsigned>(cur->nField)) {
    return columnInFull(p, op, encoding);
  }
  // Read alone: Next has just stored it and its neighbours byte by byte, and one wide load of
  // them all would wait for those stores to reach the cache.
  if (cur->nullRow) return columnInFull(p, op, encoding);
  if (cur->cacheStatus != p->cacheCtr) {
    std::uint32_t size;
    const unsigned char* row = cur->isIndex ? nullptr : tavrel3BtreeRowOnPage(tree, &size);
    if (row == nullptr || size == 0 || size > static_cast<std::uint32_t>(p->db->limits[TAVREL_LIMIT_LENGTH])) {
      return columnInFull(p, op, encoding);
    }
    // A header of one-byte entries, the usual one, is decoded here; any other goes the long way.
    const std::uint32_t headerSize = row[0];
    if (headerSize >= 0x80 || headerSize == 0 || headerSize > size) {
      return columnInFull(p, op, encoding);
    }
    const unsigned char* at = row + 1;
    const unsigned char* const end = row + headerSize;
    std::uint32_t* const aType = cur->aType;
    std::uint32_t* const aOffset = cur->aOffset;
    const int nField = cur->nField;
    std::uint32_t offset = headerSize;  // no overflow: each field adds at most (0x7f - 12) / 2
    int i = 0;
    for (; i < nField && at < end; ++i, ++at) {
      const std::uint32_t t = *at;
      if (t >= 0x80) return columnInFull(p, op, encoding);
      aOffset[i] = offset;
      aType[i] = t;
      offset += tavrel3VdbeSerialTypeLen(t);
    }
    // As decodeRowHeader: the fields must not end beyond the row, and a header read to its end
    // must describe fields that end exactly at the row's end.
    if (offset > size || (at == end && offset != size)) {
      cur->cacheStatus = CACHE_STALE;
      return abortWith(TAVREL_CORRUPT);
    }
    for (; i < nField; ++i) aOffset[i] = aType[i] = 0;
    cur->aRow = row;
    cur->payloadSize = size;
    cur->cacheStatus = p->cacheCtr;
  } else if (cur->aRow == nullptr || tavrel3BtreeCursorState(tree) >= CURSOR_REQUIRESEEK) {
    return columnInFull(p, op, encoding);
  }
  const std::uint32_t offset = cur->aOffset[p2];
  if (offset == 0) return columnInFull(p, op, encoding);  // the field's default
  Mem* out = reg(p, op->p3);
  setNullReg(out);
  (void)tavrel3VdbeSerialGet(cur->aRow + offset, cur->aType[p2], out);
  out->enc = encoding;
  // The value never points into a page: the page may change before the register does.
  if ((out->flags & MEM_Ephem) && tavrel3VdbeMemMakeWriteable(out) != TAVREL_OK) return nomem();
  storeDecodedType(out);
  return kNext;
}

static Step opRowKeyOrData(Vdbe* p, VdbeOp* op) {
  Connection* c = p->db;
  Mem* out = reg(p, op->p2);
  setNullReg(out);
  VdbeCursor* cur = p->apCsr[op->p1];
  if (cur->nullRow || cur->pCursor == nullptr) return kNext;
  int rc = tavrel3VdbeCursorMoveto(cur);
  if (rc != TAVREL_OK) return abortWith(rc);
  if (cur->nullRow) return kNext;
  std::int64_t size = 0;
  if (cur->isIndex) {
    rc = tavrel3BtreeKeySize(cur->pCursor, &size);
  } else {
    std::uint32_t n = 0;
    rc = tavrel3BtreeDataSize(cur->pCursor, &n);
    size = n;
  }
  if (rc != TAVREL_OK) return abortWith(rc);
  if (size > c->limits[TAVREL_LIMIT_LENGTH]) return tooBig();
  int n = static_cast<int>(size);
  if (tavrel3VdbeMemGrow(out, n + 2, false) != TAVREL_OK) return nomem();
  rc = cur->isIndex ? tavrel3BtreeKey(cur->pCursor, 0, static_cast<std::uint32_t>(n), out->z)
                    : tavrel3BtreeData(cur->pCursor, 0, static_cast<std::uint32_t>(n), out->z);
  if (rc != TAVREL_OK) return abortWith(rc);
  out->n = n;
  out->flags = MEM_Blob;
  out->enc = TAVREL_UTF8;
  tavrel3VdbeMemStoreType(out);
  return kNext;
}

Step tavrel3VdbeOpRowid(Vdbe* p, VdbeOp* op) {
  Mem* out = reg(p, op->p2);
  VdbeCursor* cur = p->apCsr[op->p1];
  int rc = tavrel3VdbeCursorMoveto(cur);
  if (rc != TAVREL_OK) return abortWith(rc);
  std::int64_t v;
  if (cur->rowidIsValid) {
    v = cur->lastRowid;
  } else if (cur->pseudoTable) {
    v = cur->iKey;
  } else if (cur->nullRow || cur->pCursor == nullptr) {
    out->flags = MEM_Null;
    return kNext;
  } else {
    rc = tavrel3BtreeKeySize(cur->pCursor, &v);
    if (rc != TAVREL_OK) return abortWith(rc);
  }
  out->u.i = v;
  out->flags = MEM_Int;
  return kNext;
}

// ---------------------------------------------------------------------------------------------
// Building records.

Step tavrel3VdbeOpMakeRecord(Vdbe* p, VdbeOp* op) {
  Connection* c = p->db;
  Mem* first = reg(p, op->p1);
  const int count = op->p2;
  const char* affinity = op->p4type != P4_NOTUSED ? op->p4.z : nullptr;
  const int fileFormat = p->minWriteFileFormat;
  const std::uint8_t encoding = tavrel3ConnEncoding(c);
  std::int64_t dataSize = 0;
  std::int64_t headerSize = 0;
  std::int64_t zeroTail = 0;
  for (int i = 0; i < count; ++i) {
    Mem* m = &first[i];
    if (affinity != nullptr && affinity[i] != 0) tavrel3VdbeApplyAffinity(m, affinity[i], encoding);
    if ((m->flags & MEM_Zero) && m->n > 0) {
      if (int rc = tavrel3VdbeMemExpandBlob(m); rc != TAVREL_OK) return expandFailed(rc);
    }
    std::uint32_t t = tavrel3VdbeSerialType(m, fileFormat);
    std::uint32_t len = tavrel3VdbeSerialTypeLen(t);
    dataSize += len;
    headerSize += tavrel3VarintLen(t);
    if (m->flags & MEM_Zero) {
      zeroTail += m->u.i;
    } else if (len > 0) {
      zeroTail = 0;
    }
    if (affinity != nullptr && affinity[i] == 0) affinity = nullptr;
  }
  int varintLen = tavrel3VarintLen(static_cast<std::uint64_t>(headerSize));
  headerSize += varintLen;
  if (varintLen < tavrel3VarintLen(static_cast<std::uint64_t>(headerSize))) headerSize++;
  std::int64_t size = headerSize + dataSize - zeroTail;
  if (size > c->limits[TAVREL_LIMIT_LENGTH]) return tooBig();
  int n = static_cast<int>(size);
  auto* buf = static_cast<unsigned char*>(tavrel3DbMallocRaw(c, n + 2));
  if (buf == nullptr) return nomem();
  int at = putVarint32(buf, static_cast<std::uint32_t>(headerSize));
  for (int i = 0; i < count; ++i) {
    at += tavrel3PutVarint32(buf + at, tavrel3VdbeSerialType(&first[i], fileFormat));
  }
  for (int i = 0; i < count; ++i) {
    at += static_cast<int>(tavrel3VdbeSerialPut(buf + at, n - at, &first[i], fileFormat));
  }
  buf[n] = 0;
  buf[n + 1] = 0;
  // The output may be one of the inputs: it is replaced only once the record is complete.
  Mem* out = reg(p, op->p3);
  tavrel3VdbeMemRelease(out);
  out->zMalloc = reinterpret_cast<char*>(buf);
  out->z = out->zMalloc;
  out->n = n;
  out->flags = MEM_Blob;
  out->enc = TAVREL_UTF8;
  if (zeroTail != 0) {
    out->u.i = zeroTail;
    out->flags |= MEM_Zero;
  }
  tavrel3VdbeMemStoreType(out);
  return kNext;
}

static Step opAffinity(Vdbe* p, VdbeOp* op) {
  const char* affinity = op->p4.z;
  const std::uint8_t encoding = tavrel3ConnEncoding(p->db);
  Mem* m = reg(p, op->p1);
  for (int i = 0; i < op->p2 && affinity[i] != 0; ++i) {
    if (int rc = tavrel3VdbeMemExpandBlob(&m[i]); rc != TAVREL_OK) return expandFailed(rc);
    tavrel3VdbeApplyAffinity(&m[i], affinity[i], encoding);
  }
  return kNext;
}

// ---------------------------------------------------------------------------------------------
// Opening cursors.

static Step opOpen(Vdbe* p, VdbeOp* op, int pc) {
  Connection* c = p->db;
  const int iDb = op->p3;
  Btree* bt = tavrel3VdbeDbBtree(c, iDb);
  const bool write = op->opcode == OP_OpenWrite;
  int root = op->p2;
  if (op->p5 != 0) {
    Mem* r = reg(p, root);
    (void)tavrel3VdbeMemIntegerify(r);
    if (r->u.i < 2 || r->u.i > 0x7fffffff) return abortWith(TAVREL_CORRUPT);
    root = static_cast<int>(r->u.i);
  }
  KeyInfo* keyInfo = nullptr;
  int nField = 0;
  if (op->p4type == P4_KEYINFO || op->p4type == P4_KEYINFO_STATIC) {
    keyInfo = op->p4.pKeyInfo;
    keyInfo->enc = tavrel3ConnEncoding(c);
    nField = keyInfo->nField + 1;
  } else if (op->p4type == P4_INT32) {
    nField = op->p4.i;
  }
  if (bt == nullptr) return abortWith(TAVREL_ERROR);
  if (write) {
    // Records written to this database use no serial types its format cannot read.
    const Schema* schema = c->databases[iDb].schema;
    std::uint32_t format = schema != nullptr ? schema->fileFormat : 0;
    if (format == 0) format = 1;  // unknown: the format every reader understands
    if (format < p->minWriteFileFormat) p->minWriteFileFormat = static_cast<std::uint8_t>(format);
  }
  VdbeCursor* cur = tavrel3VdbeAllocateCursor(p, op->p1, nField, iDb, 1);
  if (cur == nullptr) return nomem();
  cur->nullRow = 1;
  int rc = tavrel3BtreeCursor(bt, static_cast<Pgno>(root), write ? 1 : 0, keyInfo, cur->pCursor);
  cur->pKeyInfo = keyInfo;
  switch (rc) {
    case TAVREL_BUSY:
      p->apCsr[op->p1] = nullptr;  // the B-tree cursor was never opened
      return retryLater(p, pc, TAVREL_BUSY);
    case TAVREL_OK: {
      tavrel3BtreeCursorSetKeyOps(cur->pCursor, &tavrel3VdbeKeyOps);
      int flags = tavrel3BtreeFlags(cur->pCursor);
      if ((flags & 0xf0) != 0 || ((flags & 0x07) != 5 && (flags & 0x07) != 2)) {
        return abortWith(TAVREL_CORRUPT);
      }
      cur->isTable = (flags & BTREE_INTKEY) != 0;
      cur->isIndex = !cur->isTable;
      if ((cur->isTable && keyInfo != nullptr) || (cur->isIndex && keyInfo == nullptr)) {
        return abortWith(TAVREL_CORRUPT);
      }
      return kNext;
    }
    case TAVREL_EMPTY:
      cur->pCursor = nullptr;
      cur->isTable = keyInfo == nullptr;
      cur->isIndex = !cur->isTable;
      return kNext;
    default:
      cur->pCursor = nullptr;  // not opened: nothing to close
      return abortWith(rc);
  }
}

static Step opOpenEphemeral(Vdbe* p, VdbeOp* op) {
  Connection* c = p->db;
  VdbeCursor* cur = tavrel3VdbeAllocateCursor(p, op->p1, op->p2, -1, 1);
  if (cur == nullptr) return nomem();
  BtreeCursor* btCursor = cur->pCursor;
  cur->pCursor = nullptr;  // not open until the tree is
  cur->nullRow = 1;
  constexpr int kVfsFlags = TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE | TAVREL_OPEN_EXCLUSIVE |
                            TAVREL_OPEN_DELETEONCLOSE | TAVREL_OPEN_TRANSIENT_DB;
  int rc = tavrel3BtreeFactory(c, c->vfs, nullptr, BTREE_OMIT_JOURNAL, 500, kVfsFlags, &cur->pBt);
  if (rc == TAVREL_OK) rc = tavrel3BtreeBeginTrans(cur->pBt, 1);
  if (rc != TAVREL_OK) return abortWith(rc);
  KeyInfo* keyInfo =
      op->p4type == P4_KEYINFO || op->p4type == P4_KEYINFO_STATIC ? op->p4.pKeyInfo : nullptr;
  if (keyInfo != nullptr) {
    Pgno root = 0;
    rc = tavrel3BtreeCreateTable(cur->pBt, &root, BTREE_ZERODATA);
    if (rc != TAVREL_OK) return abortWith(rc);
    keyInfo->enc = tavrel3ConnEncoding(c);
    rc = tavrel3BtreeCursor(cur->pBt, root, 1, keyInfo, btCursor);
    cur->pKeyInfo = keyInfo;
    cur->isIndex = 1;
  } else {
    rc = tavrel3BtreeCursor(cur->pBt, 1, 1, nullptr, btCursor);
    cur->isTable = 1;
  }
  if (rc != TAVREL_OK) return abortWith(rc);
  tavrel3BtreeCursorSetKeyOps(btCursor, &tavrel3VdbeKeyOps);
  cur->pCursor = btCursor;
  return kNext;
}

static Step opOpenPseudo(Vdbe* p, VdbeOp* op) {
  VdbeCursor* cur = tavrel3VdbeAllocateCursor(p, op->p1, op->p3, -1, 0);
  if (cur == nullptr) return nomem();
  cur->nullRow = 1;
  cur->pseudoTable = 1;
  cur->ephemPseudoTable = op->p2 != 0 ? 1 : 0;
  cur->isTable = 1;
  return kNext;
}

// ---------------------------------------------------------------------------------------------
// Positioning.

static void afterMove(VdbeCursor* cur) {
  cur->deferredMoveto = 0;
  cur->cacheStatus = CACHE_STALE;
  cur->rowidIsValid = 0;
}

Step tavrel3VdbeOpRewind(Vdbe* p, VdbeOp* op, int* pc) {
  VdbeCursor* cur = p->apCsr[op->p1];
  int empty = 1;
  if (cur->pCursor != nullptr) {
    int rc = tavrel3BtreeFirst(cur->pCursor, &empty);
    if (rc != TAVREL_OK) return abortWith(rc);
    cur->atFirst = empty == 0;
    afterMove(cur);
  }
  cur->nullRow = static_cast<std::uint8_t>(empty);
  if (empty && op->p2 > 0) *pc = op->p2 - 1;
  return kNext;
}

static Step opLast(Vdbe* p, VdbeOp* op, int* pc) {
  VdbeCursor* cur = p->apCsr[op->p1];
  int empty = 1;
  if (cur->pCursor != nullptr) {
    int rc = tavrel3BtreeLast(cur->pCursor, &empty);
    if (rc != TAVREL_OK) return abortWith(rc);
    afterMove(cur);
  }
  cur->nullRow = static_cast<std::uint8_t>(empty);
  if (empty && op->p2 > 0) *pc = op->p2 - 1;
  return kNext;
}

// The integer key a table seek uses; false when r has no numeric reading at all (the seek then
// finds nothing). *outOfRange: -1 or 1 when the real lies below or above the 64-bit range.
static bool seekKey(Mem* r, int opcode, std::int64_t* key, int* outOfRange) {
  *outOfRange = 0;
  tavrel3VdbeApplyAffinity(r, TAVREL_AFF_NUMERIC, TAVREL_UTF8);
  if (r->flags & MEM_Int) {
    *key = r->u.i;
    return true;
  }
  if (!(r->flags & MEM_Real)) return false;
  double real = r->r;
  if (real < -9223372036854775808.0) {
    *outOfRange = -1;
    return true;
  }
  if (real >= 9223372036854775808.0) {
    *outOfRange = 1;
    return true;
  }
  std::int64_t i = static_cast<std::int64_t>(real);  // truncates toward zero
  if (opcode == OP_SeekLt || opcode == OP_SeekGe) {
    if (real > static_cast<double>(i)) ++i;  // ceiling
  } else if (real < static_cast<double>(i)) {
    --i;  // floor
  }
  *key = i;
  return true;
}

Step tavrel3VdbeOpSeek(Vdbe* p, VdbeOp* op, int* pc) {
  VdbeCursor* cur = p->apCsr[op->p1];
  const int opcode = op->opcode;
  if (cur->pCursor == nullptr) {
    if (!cur->pseudoTable) *pc = op->p2 - 1;
    return kNext;
  }
  cur->nullRow = 0;
  int res = 0;
  int rc;
  if (cur->isTable) {
    std::int64_t key = 0;
    int outOfRange = 0;
    cur->rowidIsValid = 0;
    if (!seekKey(reg(p, op->p3), opcode, &key, &outOfRange)) {
      *pc = op->p2 - 1;
      return kNext;
    }
    if (outOfRange != 0) {
      int empty = 1;
      bool moves = false;
      if (outOfRange < 0 && (opcode == OP_SeekGt || opcode == OP_SeekGe)) {
        rc = tavrel3BtreeFirst(cur->pCursor, &empty);
        moves = true;
      } else if (outOfRange > 0 && (opcode == OP_SeekLt || opcode == OP_SeekLe)) {
        rc = tavrel3BtreeLast(cur->pCursor, &empty);
        moves = true;
      } else {
        rc = TAVREL_OK;
      }
      if (rc != TAVREL_OK) return abortWith(rc);
      afterMove(cur);
      cur->nullRow = static_cast<std::uint8_t>(moves ? empty : 1);
      if (!moves || empty) *pc = op->p2 - 1;
      return kNext;
    }
    rc = tavrel3BtreeMovetoUnpacked(cur->pCursor, nullptr, key, 0, &res);
    if (rc != TAVREL_OK) return abortWith(rc);
    if (res == 0) {
      cur->rowidIsValid = 1;
      cur->lastRowid = key;
    }
  } else {
    UnpackedRecord r;
    r.pKeyInfo = cur->pKeyInfo;
    r.nField = static_cast<std::uint16_t>(op->p4.i);
    r.flags = (opcode == OP_SeekGt || opcode == OP_SeekLe) ? UNPACKED_INCRKEY : 0;
    r.aMem = reg(p, op->p3);
    rc = tavrel3BtreeMovetoUnpacked(cur->pCursor, &r, 0, 0, &res);
    if (rc != TAVREL_OK) return abortWith(rc);
    cur->rowidIsValid = 0;
  }
  cur->deferredMoveto = 0;
  cur->cacheStatus = CACHE_STALE;
  int done = 0;
  if (opcode == OP_SeekGe || opcode == OP_SeekGt) {
    if (res < 0 || (res == 0 && opcode == OP_SeekGt)) {
      rc = tavrel3BtreeNext(cur->pCursor, &done);
      if (rc != TAVREL_OK) return abortWith(rc);
      cur->rowidIsValid = 0;
    } else {
      done = tavrel3BtreeEof(cur->pCursor);
    }
  } else {
    if (res > 0 || (res == 0 && opcode == OP_SeekLt)) {
      rc = tavrel3BtreePrevious(cur->pCursor, &done);
      if (rc != TAVREL_OK) return abortWith(rc);
      cur->rowidIsValid = 0;
    } else {
      done = tavrel3BtreeEof(cur->pCursor);
    }
  }
  if (done) {
    cur->nullRow = 1;
    *pc = op->p2 - 1;
  }
  return kNext;
}

Step tavrel3VdbeOpDeferredSeek(Vdbe* p, VdbeOp* op) {
  VdbeCursor* cur = p->apCsr[op->p1];
  if (cur->pCursor != nullptr) {
    cur->nullRow = 0;
    cur->movetoTarget = tavrel3VdbeIntValue(reg(p, op->p2));
    cur->rowidIsValid = 0;
    cur->deferredMoveto = 1;
  }
  return kNext;
}

Step tavrel3VdbeOpNotExists(Vdbe* p, VdbeOp* op, int* pc) {
  VdbeCursor* cur = p->apCsr[op->p1];
  if (cur->pCursor == nullptr) {
    if (!cur->pseudoTable) *pc = op->p2 - 1;
    return kNext;
  }
  Mem* key = reg(p, op->p3);
  std::int64_t v = tavrel3VdbeIntValue(key);
  int res = 0;
  int rc = tavrel3BtreeMovetoUnpacked(cur->pCursor, nullptr, v, 0, &res);
  if (rc != TAVREL_OK) return abortWith(rc);
  cur->lastRowid = v;
  cur->rowidIsValid = res == 0;
  cur->nullRow = 0;
  cur->cacheStatus = CACHE_STALE;
  cur->deferredMoveto = 0;
  if (res != 0) {
    cur->rowidIsValid = 0;
    *pc = op->p2 - 1;
  }
  return kNext;
}

Step tavrel3VdbeOpFound(Vdbe* p, VdbeOp* op, int* pc) {
  VdbeCursor* cur = p->apCsr[op->p1];
  bool found = false;
  if (cur->pCursor != nullptr) {
    Mem* key = reg(p, op->p3);
    if (int rc = tavrel3VdbeMemExpandBlob(key); rc != TAVREL_OK) return expandFailed(rc);
    KeySpace space;
    UnpackedRecord* r =
        tavrel3VdbeRecordUnpack(cur->pKeyInfo, key->n, key->z, space.bytes, kKeySpace);
    if (r == nullptr) return nomem();
    if (op->opcode == OP_Found) r->flags |= UNPACKED_PREFIX_MATCH;
    int res = 0;
    int rc = tavrel3BtreeMovetoUnpacked(cur->pCursor, r, 0, 0, &res);
    tavrel3VdbeDeleteUnpackedRecord(r);
    if (rc != TAVREL_OK) return abortWith(rc);
    found = res == 0;
    cur->deferredMoveto = 0;
    cur->cacheStatus = CACHE_STALE;
  }
  if (op->opcode == OP_Found ? found : !found) *pc = op->p2 - 1;
  return kNext;
}

Step tavrel3VdbeOpIsUnique(Vdbe* p, VdbeOp* op, int* pc) {
  VdbeCursor* cur = p->apCsr[op->p1];
  Mem* rowidReg = reg(p, op->p3);
  (void)tavrel3VdbeMemIntegerify(rowidReg);
  const std::int64_t rowid = rowidReg->u.i;
  if (cur->pCursor == nullptr) return kNext;
  Mem* key = reg(p, op->p4.i);
  if (int rc = tavrel3VdbeMemExpandBlob(key); rc != TAVREL_OK) return expandFailed(rc);
  KeySpace space;
  UnpackedRecord* r =
      tavrel3VdbeRecordUnpack(cur->pKeyInfo, key->n, key->z, space.bytes, kKeySpace);
  if (r == nullptr) return nomem();
  r->flags |= UNPACKED_IGNORE_ROWID;
  cur->cacheStatus = CACHE_STALE;
  int res = 0;
  int rc = tavrel3BtreeMovetoUnpacked(cur->pCursor, r, 0, 0, &res);
  if (rc == TAVREL_OK && res < 0) {
    int done = 0;
    rc = tavrel3BtreeNext(cur->pCursor, &done);
    if (rc == TAVREL_OK && done) {
      tavrel3VdbeDeleteUnpackedRecord(r);
      *pc = op->p2 - 1;
      return kNext;
    }
  }
  int cmp = 0;
  if (rc == TAVREL_OK) rc = tavrel3VdbeIdxKeyCompare(cur->pCursor, r, &cmp);
  tavrel3VdbeDeleteUnpackedRecord(r);
  if (rc != TAVREL_OK) return abortWith(rc);
  if (cmp > 0) {
    *pc = op->p2 - 1;
    return kNext;
  }
  std::int64_t existing = 0;
  rc = tavrel3VdbeIdxRowid(cur->pCursor, &existing);
  if (rc != TAVREL_OK) return abortWith(rc);
  if (existing == rowid) {
    *pc = op->p2 - 1;
    return kNext;
  }
  rowidReg->u.i = existing;  // the conflicting row
  return kNext;
}

static Step opNullRow(Vdbe* p, VdbeOp* op) {
  VdbeCursor* cur = p->apCsr[op->p1];
  cur->nullRow = 1;
  cur->rowidIsValid = 0;
  cur->cacheStatus = CACHE_STALE;
  // A seek still pending would otherwise land later and make the null row read a real rowid.
  cur->deferredMoveto = 0;
  if (cur->pCursor != nullptr) tavrel3BtreeClearCursor(cur->pCursor);
  return kNext;
}

Step tavrel3VdbeOpIdxCompare(Vdbe* p, VdbeOp* op, int* pc) {
  VdbeCursor* cur = p->apCsr[op->p1];
  if (cur->pCursor == nullptr || cur->nullRow) return kNext;
  UnpackedRecord r;
  r.pKeyInfo = cur->pKeyInfo;
  r.nField = static_cast<std::uint16_t>(op->p4.i);
  r.flags = static_cast<std::uint16_t>(UNPACKED_IGNORE_ROWID | (op->p5 ? UNPACKED_INCRKEY : 0));
  r.aMem = reg(p, op->p3);
  int res = 0;
  int rc = tavrel3VdbeIdxKeyCompare(cur->pCursor, &r, &res);
  if (rc != TAVREL_OK) return abortWith(rc);
  bool jump = op->opcode == OP_IdxLT ? res < 0 : res >= 0;
  if (jump) *pc = op->p2 - 1;
  return kNext;
}

// ---------------------------------------------------------------------------------------------
// Writing rows.

Step tavrel3VdbeOpNewRowid(Vdbe* p, VdbeOp* op) {
  Connection* c = p->db;
  Mem* out = reg(p, op->p2);
  VdbeCursor* cur = p->apCsr[op->p1];
  std::int64_t v = 0;
  if (cur->pCursor == nullptr) {
    out->u.i = 0;
    out->flags = MEM_Int;
    return kNext;
  }
  if ((tavrel3BtreeFlags(cur->pCursor) & (BTREE_INTKEY | BTREE_ZERODATA)) != BTREE_INTKEY) {
    return abortWith(TAVREL_CORRUPT);
  }
  if (!cur->useRandomRowid) {
    v = tavrel3BtreeGetCachedRowid(cur->pCursor);
    if (v == 0) {
      int empty = 0;
      int rc = tavrel3BtreeLast(cur->pCursor, &empty);
      if (rc != TAVREL_OK) return abortWith(rc);
      if (empty) {
        v = 1;
      } else {
        rc = tavrel3BtreeKeySize(cur->pCursor, &v);
        if (rc != TAVREL_OK) return abortWith(rc);
        if (v == kLargestInt64) {
          cur->useRandomRowid = 1;
        } else {
          ++v;
        }
      }
    }
    if (op->p3 != 0) {
      Mem* largest = reg(p, op->p3);
      (void)tavrel3VdbeMemIntegerify(largest);
      if (largest->u.i == kLargestInt64 || cur->useRandomRowid) return abortWith(TAVREL_FULL);
      if (v < largest->u.i + 1) v = largest->u.i + 1;
      largest->u.i = v;
    }
    tavrel3BtreeSetCachedRowid(cur->pCursor, v < kLargestInt64 ? v + 1 : 0);
  }
  if (cur->useRandomRowid) {
    if (op->p3 != 0) return abortWith(TAVREL_FULL);
    v = c->prevRandomRowid;
    int res = 0;
    int attempt = 0;
    do {
      if (attempt == 0 && (v & 0xffffff) == v) {
        ++v;
      } else {
        tavrel3_randomness(sizeof(v), &v);
        if (attempt < 5) v &= 0xffffff;
      }
      if (v == 0) continue;  // 0 is never a rowid handed out: draw again
      int rc = tavrel3BtreeMovetoUnpacked(cur->pCursor, nullptr, v, 0, &res);
      if (rc != TAVREL_OK) return abortWith(rc);
      ++attempt;
    } while (res == 0 && attempt < 100);
    c->prevRandomRowid = v;
    if (res == 0) return abortWith(TAVREL_FULL);
  }
  afterMove(cur);
  out->u.i = v;
  out->flags = MEM_Int;
  return kNext;
}

Step tavrel3VdbeOpInsert(Vdbe* p, VdbeOp* op) {
  Connection* c = p->db;
  VdbeCursor* cur = p->apCsr[op->p1];
  Mem* data = reg(p, op->p2);
  Mem* keyReg = reg(p, op->p3);
  const std::int64_t key = (keyReg->flags & MEM_Int) ? keyReg->u.i : tavrel3VdbeIntValue(keyReg);
  if (op->p5 & 0x01) p->nChange++;
  if (op->p5 & 0x02) c->lastRowid = key;
  // A pseudo-table keeps the row itself: no B-tree insert will write a record's trailing zeros,
  // so they are written out here (Column would find the record shorter than its header says).
  if (cur->pseudoTable && (data->flags & MEM_Zero)) {
    if (int rc = tavrel3VdbeMemExpandBlob(data); rc != TAVREL_OK) return expandFailed(rc);
  }
  const bool isNull = (data->flags & MEM_Null) != 0;
  const char* bytes = isNull ? nullptr : data->z;
  const int n = isNull ? 0 : data->n;
  if (cur->pseudoTable) {
    if (!cur->ephemPseudoTable) tavrel3DbFree(c, cur->pData);
    cur->pData = nullptr;
    cur->iKey = key;
    cur->nData = n;
    if ((data->zMalloc != nullptr && data->z == data->zMalloc) || cur->ephemPseudoTable) {
      cur->pData = data->z;
      if (!cur->ephemPseudoTable) {
        // The register hands its buffer over and keeps only a borrowed view of it.
        data->flags = static_cast<std::uint16_t>((data->flags & ~MEM_Dyn) | MEM_Ephem);
        data->zMalloc = nullptr;
      }
    } else if (n > 0 || bytes != nullptr) {
      cur->pData = static_cast<char*>(tavrel3DbMallocRaw(c, n + 2));
      if (cur->pData == nullptr) return nomem();
      if (n > 0) std::memcpy(cur->pData, bytes, static_cast<std::size_t>(n));
      cur->pData[n] = 0;
      cur->pData[n + 1] = 0;
    }
    cur->nullRow = 0;
  } else if (cur->pCursor != nullptr) {
    tavrel3BtreeSetCachedRowid(cur->pCursor, 0);
    int zeros = (data->flags & MEM_Zero) ? static_cast<int>(data->u.i) : 0;
    int rc = tavrel3BtreeInsert(cur->pCursor, nullptr, key, bytes, n, zeros,
                                (op->p5 & 0x08) ? 1 : 0);
    if (rc != TAVREL_OK) {
      afterMove(cur);
      return abortWith(rc);
    }
  }
  afterMove(cur);
  if (c->updateHook != nullptr && op->p4type != P4_NOTUSED && op->p4.z != nullptr) {
    c->updateHook(c->updateArg, (op->p5 & 0x04) ? TAVREL_UPDATE : TAVREL_INSERT,
                  dbName(c, cur->iDb), op->p4.z, key);
  }
  return kNext;
}

Step tavrel3VdbeOpDelete(Vdbe* p, VdbeOp* op) {
  Connection* c = p->db;
  VdbeCursor* cur = p->apCsr[op->p1];
  if (cur->pCursor == nullptr) return kNext;
  const bool wasOnRow = !cur->nullRow;
  int rc = tavrel3VdbeCursorMoveto(cur);
  if (rc != TAVREL_OK) return abortWith(rc);
  // Positioning found the row gone (deleted through another cursor): the cursor now stands on a
  // neighbour, which is not the row to delete.
  if (wasOnRow && cur->nullRow) return kNext;
  // The hook reports the rowid of the row being deleted: the seek's, or the entry's own.
  std::int64_t rowid = cur->lastRowid;
  if (!cur->rowidIsValid && cur->isTable) {
    rc = tavrel3BtreeKeySize(cur->pCursor, &rowid);
    if (rc != TAVREL_OK) return abortWith(rc);
  }
  tavrel3BtreeSetCachedRowid(cur->pCursor, 0);
  rc = tavrel3BtreeDelete(cur->pCursor);
  cur->cacheStatus = CACHE_STALE;
  if (rc != TAVREL_OK) return abortWith(rc);
  if (c->updateHook != nullptr && op->p4type != P4_NOTUSED && op->p4.z != nullptr) {
    c->updateHook(c->updateArg, TAVREL_DELETE, dbName(c, cur->iDb), op->p4.z, rowid);
  }
  if (op->p2 & 0x01) p->nChange++;
  return kNext;
}

Step tavrel3VdbeOpIdxInsert(Vdbe* p, VdbeOp* op) {
  VdbeCursor* cur = p->apCsr[op->p1];
  Mem* key = reg(p, op->p2);
  if (cur->pCursor == nullptr) return kNext;
  if (int rc = tavrel3VdbeMemExpandBlob(key); rc != TAVREL_OK) return expandFailed(rc);
  int rc = tavrel3BtreeInsert(cur->pCursor, key->z, key->n, "", 0, 0, op->p3);
  cur->cacheStatus = CACHE_STALE;
  return stepOf(rc);
}

Step tavrel3VdbeOpIdxDelete(Vdbe* p, VdbeOp* op) {
  VdbeCursor* cur = p->apCsr[op->p1];
  if (cur->pCursor == nullptr) return kNext;
  UnpackedRecord r;
  r.pKeyInfo = cur->pKeyInfo;
  r.nField = static_cast<std::uint16_t>(op->p3);
  r.flags = 0;
  r.aMem = reg(p, op->p2);
  int res = 0;
  int rc = tavrel3BtreeMovetoUnpacked(cur->pCursor, &r, 0, 0, &res);
  if (rc == TAVREL_OK && res == 0) rc = tavrel3BtreeDelete(cur->pCursor);
  cur->cacheStatus = CACHE_STALE;
  return stepOf(rc);
}

Step tavrel3VdbeOpIdxRowid(Vdbe* p, VdbeOp* op) {
  Mem* out = reg(p, op->p2);
  VdbeCursor* cur = p->apCsr[op->p1];
  if (cur->pCursor == nullptr || cur->nullRow) return kNext;
  int rc = tavrel3VdbeCursorMoveto(cur);
  if (rc != TAVREL_OK) return abortWith(rc);
  if (cur->nullRow) return kNext;
  std::int64_t rowid = 0;
  rc = tavrel3VdbeIdxRowid(cur->pCursor, &rowid);
  if (rc != TAVREL_OK) return abortWith(rc);
  out->u.i = rowid;
  out->flags = MEM_Int;
  return kNext;
}

static Step opCount(Vdbe* p, VdbeOp* op) {
  Mem* out = reg(p, op->p2);
  VdbeCursor* cur = p->apCsr[op->p1];
  std::int64_t n = 0;
  if (cur->pCursor != nullptr) {
    int rc = tavrel3BtreeCount(cur->pCursor, &n);
    if (rc != TAVREL_OK) return abortWith(rc);
    afterMove(cur);
    cur->nullRow = 1;
  }
  out->u.i = n;
  out->flags = MEM_Int;
  return kNext;
}

// ---------------------------------------------------------------------------------------------
// Rowid sets.

Step tavrel3VdbeOpRowSetAdd(Vdbe* p, VdbeOp* op) {
  Mem* set = reg(p, op->p1);
  Mem* value = reg(p, op->p2);
  if (!(set->flags & MEM_RowSet)) {
    tavrel3VdbeMemRelease(set);
    if (tavrel3VdbeMemGrow(set, kRowSetSpace, false) != TAVREL_OK) {
      set->flags = MEM_Null;
      return nomem();
    }
    // The set's chunks are freed through the destructor whenever the register is released.
    set->u.rowSet = tavrel3RowSetInit(p->db, set->zMalloc, kRowSetSpace);
    set->z = set->zMalloc;
    set->n = 0;
    set->xDel = tavrel3RowSetDestroy;
    set->flags = MEM_RowSet | MEM_Dyn;
  }
  tavrel3RowSetInsert(set->u.rowSet, tavrel3VdbeIntValue(value));
  return kNext;
}

Step tavrel3VdbeOpRowSetRead(Vdbe* p, VdbeOp* op, int* pc) {
  if (p->db->interrupted) return {VDBE_DATA_INTERRUPT, TAVREL_INTERRUPT};
  Mem* set = reg(p, op->p1);
  std::int64_t v = 0;
  if (!(set->flags & MEM_RowSet) || !tavrel3RowSetNext(set->u.rowSet, &v)) {
    tavrel3VdbeMemRelease(set);
    set->flags = MEM_Null;
    *pc = op->p2 - 1;
    return kNext;
  }
  tavrel3VdbeMemSetInt64(reg(p, op->p3), v);
  return kNext;
}

// ---------------------------------------------------------------------------------------------
// Transactions, savepoints and cookies.

// Pager savepoints the named savepoints of the connection take: one each, the savepoint that
// opened the transaction included, so that rolling back to it is a savepoint rollback like any
// other (index 0) and keeps the transaction open.
static int namedSavepoints(const Connection* c) {
  return c->savepointCount + c->isTransactionSavepoint;
}

static Step opTransaction(Vdbe* p, VdbeOp* op, int pc) {
  Connection* c = p->db;
  Btree* bt = tavrel3VdbeDbBtree(c, op->p1);
  if (bt == nullptr) return kNext;
  tavrel3BtreeSetSavepointCount(bt, namedSavepoints(c));
  const bool wasWriting = tavrel3BtreeIsInTrans(bt) != 0;
  int rc = tavrel3BtreeBeginTrans(bt, op->p2);
  if (rc == TAVREL_BUSY) return retryLater(p, pc, TAVREL_BUSY);
  if (rc == TAVREL_READONLY) return kNext;
  if (rc == TAVREL_OK && wasWriting && op->p2 != 0) {
    // Savepoints named since the write transaction began start here, before this program's
    // first change; a program without a statement transaction would otherwise write outside
    // them and a later ROLLBACK TO would keep its changes.
    rc = tavrel3VdbeOpenSavepoints(bt, namedSavepoints(c));
  }
  if (rc == TAVREL_OK) c->databases[op->p1].transaction = 1;
  return stepOf(rc);
}

static Step opStatement(Vdbe* p, VdbeOp* op) {
  Connection* c = p->db;
  Btree* bt = tavrel3VdbeDbBtree(c, op->p1);
  if (bt == nullptr || (c->autoCommit && c->activeStatementCount <= 1)) return kNext;
  if (!tavrel3BtreeIsInTrans(bt)) return abortWith(TAVREL_INTERNAL);
  if (p->iStatement == 0) {
    c->statementCount++;
    p->iStatement = namedSavepoints(c) + c->statementCount;
  }
  return stepOf(tavrel3VdbeOpenSavepoints(bt, p->iStatement));
}

static Step opAutoCommit(Vdbe* p, VdbeOp* op, int pc) {
  Connection* c = p->db;
  const int desired = op->p1;
  const int rollback = op->p2;
  if (desired && !c->autoCommit && rollback && c->activeStatementCount > 1) {
    tavrel3VdbeSetErrorMessage(p, "cannot rollback transaction - SQL statements in progress");
    return errorWith(TAVREL_BUSY);
  }
  // Other writers, this program not counted: a commit now would end the transaction under them
  // (and a commit deferred to their halt would report success for work not yet written).
  const int otherWriters = c->writingStatementCount - (p->readOnly ? 0 : 1);
  if (desired && !c->autoCommit && !rollback && otherWriters > 0) {
    tavrel3VdbeSetErrorMessage(p, "cannot commit transaction - SQL statements in progress");
    return errorWith(TAVREL_BUSY);
  }
  if (desired != c->autoCommit) {
    if (rollback) {
      tavrel3RollbackAll(c);
      c->autoCommit = 1;
    } else {
      c->autoCommit = static_cast<std::uint8_t>(desired);
      p->pc = pc;
      if (tavrel3VdbeHalt(p) == TAVREL_BUSY) {
        p->pc = pc;
        c->autoCommit = static_cast<std::uint8_t>(1 - desired);
        p->rc = TAVREL_BUSY;
        return {VDBE_DATA_RETURN, TAVREL_BUSY};
      }
    }
    tavrel3CloseSavepoints(c);
    if (p->magic == VDBE_MAGIC_RUN) {
      p->pc = pc;
      (void)tavrel3VdbeHalt(p);
    }
    return {VDBE_DATA_RETURN, p->rc == TAVREL_OK ? TAVREL_DONE : TAVREL_ERROR};
  }
  if (!desired) {
    tavrel3VdbeSetErrorMessage(p, "cannot start a transaction within a transaction");
  } else if (rollback) {
    tavrel3VdbeSetErrorMessage(p, "cannot rollback - no transaction is active");
  } else {
    tavrel3VdbeSetErrorMessage(p, "cannot commit - no transaction is active");
  }
  return errorWith(TAVREL_ERROR);
}

static void freeSavepoint(Connection* c, Savepoint* s) { tavrel3DbFree(c, s); }

static Step opSavepoint(Vdbe* p, VdbeOp* op, int pc) {
  Connection* c = p->db;
  const int operation = op->p1;
  const char* name = op->p4.z;
  if (operation == SAVEPOINT_BEGIN) {
    if (c->writingStatementCount > 0) {
      tavrel3VdbeSetErrorMessage(p, "cannot open savepoint - SQL statements in progress");
      return errorWith(TAVREL_BUSY);
    }
    int length = tavrel3Strlen30(name);
    auto* s = static_cast<Savepoint*>(tavrel3DbMallocRaw(c, sizeof(Savepoint) + length + 1));
    if (s == nullptr) return nomem();
    s->name = reinterpret_cast<char*>(&s[1]);
    std::memcpy(s->name, name, static_cast<std::size_t>(length) + 1);
    if (c->autoCommit) {
      c->autoCommit = 0;
      c->isTransactionSavepoint = 1;
    } else {
      c->savepointCount++;
    }
    s->next = c->savepoints;
    c->savepoints = s;
    return kNext;
  }
  int passed = 0;
  Savepoint* s = c->savepoints;
  while (s != nullptr && tavrel3StrICmp(s->name, name) != 0) {
    ++passed;
    s = s->next;
  }
  if (s == nullptr) {
    tavrel3VdbeSetErrorMessage(p, "no such savepoint: %s", name);
    return errorWith(TAVREL_ERROR);
  }
  if (c->writingStatementCount > 0 ||
      (operation == SAVEPOINT_ROLLBACK && c->activeStatementCount > 1)) {
    tavrel3VdbeSetErrorMessage(p, "cannot %s savepoint - SQL statements in progress",
                               operation == SAVEPOINT_ROLLBACK ? "rollback" : "release");
    return errorWith(TAVREL_BUSY);
  }
  const bool isTransaction = s->next == nullptr && c->isTransactionSavepoint;
  if (isTransaction && operation == SAVEPOINT_RELEASE) {
    c->autoCommit = 1;
    p->pc = pc;
    if (tavrel3VdbeHalt(p) == TAVREL_BUSY) {
      p->pc = pc;
      c->autoCommit = 0;
      p->rc = TAVREL_BUSY;
      return {VDBE_DATA_RETURN, TAVREL_BUSY};
    }
    c->isTransactionSavepoint = 0;
    tavrel3CloseSavepoints(c);
    return {VDBE_DATA_RETURN, p->rc == TAVREL_OK ? TAVREL_DONE : TAVREL_ERROR};
  }
  const int index = namedSavepoints(c) - passed - 1;
  for (int i = 0; i < c->databaseCount && c->databases != nullptr; ++i) {
    Btree* bt = c->databases[i].btree;
    if (bt == nullptr) continue;
    int rc = tavrel3BtreeSavepoint(bt, operation, index);
    if (rc != TAVREL_OK) return abortWith(rc);
  }
  if (operation == SAVEPOINT_ROLLBACK && (c->flags & TAVREL_InternChanges)) {
    tavrel3ExpirePreparedStatements(c);
    tavrel3ResetInternalSchema(c, 0);
  }
  while (c->savepoints != s) {
    Savepoint* newer = c->savepoints;
    c->savepoints = newer->next;
    freeSavepoint(c, newer);
    c->savepointCount--;
  }
  if (operation == SAVEPOINT_RELEASE) {
    c->savepoints = s->next;
    freeSavepoint(c, s);
    if (!isTransaction) c->savepointCount--;
  }
  return kNext;
}

static Step opReadCookie(Vdbe* p, VdbeOp* op) {
  Connection* c = p->db;
  int iDb = op->p1;
  int cookie = op->p3;
  if (iDb < 0) {
    // A negative database names database -(P1 + 1) and allows meta value 0 (free pages).
    iDb = -(iDb + 1);
    cookie = -cookie;
  }
  std::uint32_t value = 0;
  Btree* bt = tavrel3VdbeDbBtree(c, iDb);
  if (bt != nullptr) {
    int rc = tavrel3BtreeGetMeta(bt, cookie + 1, &value);
    if (rc != TAVREL_OK) return abortWith(rc);
  }
  Mem* out = reg(p, op->p2);
  out->u.i = static_cast<std::int32_t>(value);
  out->flags = MEM_Int;
  return kNext;
}

static Step opSetCookie(Vdbe* p, VdbeOp* op) {
  Connection* c = p->db;
  Btree* bt = tavrel3VdbeDbBtree(c, op->p1);
  if (bt == nullptr) return abortWith(TAVREL_ERROR);
  Mem* value = reg(p, op->p3);
  (void)tavrel3VdbeMemIntegerify(value);
  int rc = tavrel3BtreeUpdateMeta(bt, op->p2 + 1, static_cast<std::uint32_t>(value->u.i));
  Schema* schema = c->databases[op->p1].schema;
  if (op->p2 == 0) {
    // The in-memory schema now matches the changed file; the change is undone on rollback.
    if (schema != nullptr) schema->cookie = static_cast<int>(value->u.i);
    c->flags |= TAVREL_InternChanges;
  } else if (op->p2 == 1 && schema != nullptr) {
    schema->fileFormat = static_cast<std::uint8_t>(value->u.i);
  }
  if (op->p1 == 1) tavrel3ExpirePreparedStatements(c);
  return stepOf(rc);
}

static Step opVerifyCookie(Vdbe* p, VdbeOp* op) {
  Connection* c = p->db;
  std::uint32_t value = 0;
  Btree* bt = tavrel3VdbeDbBtree(c, op->p1);
  if (bt != nullptr) {
    int rc = tavrel3BtreeGetMeta(bt, 1, &value);
    if (rc != TAVREL_OK) return abortWith(rc);
  }
  if (static_cast<int>(value) != op->p2) {
    tavrel3VdbeSetErrorMessage(p, "database schema has changed");
    Schema* schema = c->databases[op->p1].schema;
    if (schema != nullptr && schema->cookie != static_cast<int>(value)) {
      tavrel3ResetInternalSchema(c, op->p1);
    }
    tavrel3ExpirePreparedStatements(c);
    return errorWith(TAVREL_SCHEMA);
  }
  return kNext;
}

static Step opTableLock(Vdbe* p, VdbeOp* op) {
  Connection* c = p->db;
  Btree* bt = tavrel3VdbeDbBtree(c, op->p1);
  if (bt == nullptr || !tavrel3BtreeSharable(bt)) return kNext;
  int rc = tavrel3BtreeLockTable(bt, static_cast<Pgno>(op->p2), op->p3 != 0);
  if ((rc & 0xff) == TAVREL_LOCKED) {
    tavrel3VdbeSetErrorMessage(p, "database table is locked: %s",
                               op->p4type != P4_NOTUSED && op->p4.z != nullptr ? op->p4.z : "");
    return errorWith(rc);
  }
  return stepOf(rc);
}

// ---------------------------------------------------------------------------------------------
// Trees.

static Step opCreateTree(Vdbe* p, VdbeOp* op) {
  Btree* bt = tavrel3VdbeDbBtree(p->db, op->p1);
  if (bt == nullptr) return abortWith(TAVREL_ERROR);
  Pgno root = 0;
  int flags = op->opcode == OP_CreateTable ? (BTREE_INTKEY | BTREE_LEAFDATA) : BTREE_ZERODATA;
  int rc = tavrel3BtreeCreateTable(bt, &root, flags);
  if (rc != TAVREL_OK) return abortWith(rc);
  Mem* out = reg(p, op->p2);
  out->u.i = root;
  out->flags = MEM_Int;
  return kNext;
}

static Step opDestroy(Vdbe* p, VdbeOp* op) {
  Connection* c = p->db;
  // Programs inside a virtual table's destroy are the ones dropping its trees; a program inside
  // any other module method still has its cursors open and counts.
  int running = 0;
  for (Vdbe* v = c->statements; v != nullptr; v = v->pNext) {
    if (v->magic == VDBE_MAGIC_RUN && v->pc >= 0 && v->inVtabMethod != 2) ++running;
  }
  if (running > 1) {
    p->errorAction = OE_Abort;
    return abortWith(TAVREL_LOCKED);
  }
  Btree* bt = tavrel3VdbeDbBtree(c, op->p3);
  if (bt == nullptr) return abortWith(TAVREL_ERROR);
  Pgno moved = 0;
  int rc = tavrel3BtreeDropTable(bt, static_cast<Pgno>(op->p1), &moved);
  Mem* out = reg(p, op->p2);
  out->u.i = moved;
  out->flags = MEM_Int;
  if (rc == TAVREL_OK && moved != 0) {
    // Auto-vacuum moved the last root into the freed page: whatever lived there moves too.
    Schema* schema = c->databases[op->p3].schema;
    if (schema != nullptr) {
      for (HashElem* e = tavrel3HashFirst(&schema->tables); e != nullptr; e = tavrel3HashNext(e)) {
        auto* t = static_cast<Table*>(tavrel3HashData(e));
        if (t->rootPage == static_cast<int>(moved)) t->rootPage = op->p1;
      }
      for (HashElem* e = tavrel3HashFirst(&schema->indexes); e != nullptr;
           e = tavrel3HashNext(e)) {
        auto* x = static_cast<Index*>(tavrel3HashData(e));
        if (x->rootPage == static_cast<int>(moved)) x->rootPage = op->p1;
      }
    }
  }
  return stepOf(rc);
}

static Step opClear(Vdbe* p, VdbeOp* op) {
  Btree* bt = tavrel3VdbeDbBtree(p->db, op->p2);
  if (bt == nullptr) return abortWith(TAVREL_ERROR);
  int changes = 0;
  int rc = tavrel3BtreeClearTable(bt, static_cast<Pgno>(op->p1), op->p3 ? &changes : nullptr);
  if (op->p3) {
    p->nChange += changes;
    if (op->p3 > 0) {
      Mem* r = reg(p, op->p3);
      (void)tavrel3VdbeMemIntegerify(r);
      r->u.i += changes;
    }
  }
  return stepOf(rc);
}

static Step opIntegrityCk(Vdbe* p, VdbeOp* op) {
  Connection* c = p->db;
  Btree* bt = tavrel3VdbeDbBtree(c, op->p5);
  const int n = op->p2;
  auto* roots = static_cast<Pgno*>(tavrel3DbMallocRaw(c, (n + 1) * static_cast<int>(sizeof(Pgno))));
  if (roots == nullptr) return nomem();
  for (int i = 0; i < n; ++i) roots[i] = static_cast<Pgno>(tavrel3VdbeIntValue(reg(p, op->p1 + i)));
  Mem* allowed = reg(p, op->p3);
  int errors = 0;
  char* message = nullptr;
  int rc = bt == nullptr ? TAVREL_ERROR
                         : tavrel3BtreeIntegrityCheck(bt, roots, n,
                                                      static_cast<int>(allowed->u.i), &errors,
                                                      &message);
  tavrel3DbFree(c, roots);
  if (rc != TAVREL_OK) {
    tavrel3Free(message);
    return abortWith(rc);
  }
  allowed->u.i -= errors;
  Mem* out = reg(p, op->p1);
  tavrel3VdbeMemSetNull(out);
  if (errors > 0 && message != nullptr) {
    int src = tavrel3VdbeMemSetStr(out, message, -1, TAVREL_UTF8, TAVREL_TRANSIENT);
    tavrel3Free(message);
    if (src != TAVREL_OK) return src == TAVREL_TOOBIG ? tooBig() : nomem();
  } else {
    tavrel3Free(message);
  }
  return kNext;
}

static Step opIncrVacuum(Vdbe* p, VdbeOp* op, int* pc) {
  Btree* bt = tavrel3VdbeDbBtree(p->db, op->p1);
  int rc = bt == nullptr ? TAVREL_DONE : tavrel3BtreeIncrVacuum(bt);
  if (rc == TAVREL_DONE) {
    *pc = op->p2 - 1;
    return kNext;
  }
  return stepOf(rc);
}

static Step opPagecount(Vdbe* p, VdbeOp* op) {
  Btree* bt = tavrel3VdbeDbBtree(p->db, op->p1);
  int n = 0;
  if (bt != nullptr) {
    int rc = tavrel3VdbePagecount(bt, &n);
    if (rc != TAVREL_OK) return abortWith(rc);
  }
  Mem* out = reg(p, op->p2);
  out->u.i = n;
  out->flags = MEM_Int;
  return kNext;
}

static Step opParseSchema(Vdbe* p, VdbeOp* op) {
  Connection* c = p->db;
  const int iDb = op->p1;
  if (c->databases == nullptr || iDb < 0 || iDb >= c->databaseCount) {
    return abortWith(TAVREL_INTERNAL);
  }
  const Schema* schema = c->databases[iDb].schema;
  const bool loaded = schema != nullptr && (schema->flags & DB_SchemaLoaded) != 0;
  if (op->p2 == 0 && !loaded) return kNext;  // loading the schema later reads the new rows
  char* message = nullptr;
  int rc = tavrel3ParseSchemaRows(c, iDb, op->p4.z, &message);
  if (rc == TAVREL_NOMEM) {
    tavrel3DbFree(c, message);
    return nomem();
  }
  if (rc != TAVREL_OK) {
    if (message != nullptr) {
      tavrel3VdbeSetErrorMessage(p, "%s", message);
      tavrel3DbFree(c, message);
      return errorWith(rc);
    }
    return abortWith(rc);
  }
  tavrel3DbFree(c, message);
  return kNext;
}

static Step opDropObject(Vdbe* p, VdbeOp* op) {
  Connection* c = p->db;
  if (c->databases == nullptr || op->p1 < 0 || op->p1 >= c->databaseCount) {
    return abortWith(TAVREL_INTERNAL);
  }
  switch (op->opcode) {
    case OP_DropTable: tavrel3UnlinkAndDeleteTable(c, op->p1, op->p4.z); break;
    case OP_DropIndex: tavrel3UnlinkAndDeleteIndex(c, op->p1, op->p4.z); break;
    default: tavrel3UnlinkAndDeleteTrigger(c, op->p1, op->p4.z); break;
  }
  c->flags |= TAVREL_InternChanges;
  return kNext;
}

static Step opContextPush(Vdbe* p) {
  if (p->contextStackTop == p->contextStackDepth) {
    int depth = p->contextStackDepth + 1;
    auto* grown = static_cast<VdbeContext*>(
        tavrel3DbRealloc(p->db, p->contextStack, depth * static_cast<int>(sizeof(VdbeContext))));
    if (grown == nullptr) return nomem();
    p->contextStack = grown;
    p->contextStackDepth = depth;
  }
  VdbeContext* top = &p->contextStack[p->contextStackTop++];
  top->lastRowid = p->db->lastRowid;
  top->nChange = p->nChange;
  return kNext;
}

static Step opContextPop(Vdbe* p) {
  if (p->contextStackTop == 0) return kNext;
  VdbeContext* top = &p->contextStack[--p->contextStackTop];
  p->db->lastRowid = top->lastRowid;
  p->nChange = top->nChange;
  return kNext;
}

// ---------------------------------------------------------------------------------------------

// Instructions whose P1 names a cursor, and whether that cursor must be open.
static int cursorOperand(int opcode) {
  switch (opcode) {
    case OP_OpenRead:
    case OP_OpenWrite:
    case OP_OpenEphemeral:
    case OP_OpenPseudo:
    case OP_Close:
    case OP_Next:
    case OP_Prev:
      return 1;  // may be closed
    case OP_Column:
    case OP_RowKey:
    case OP_RowData:
    case OP_Rowid:
    case OP_Sequence:
    case OP_Sort:
    case OP_Rewind:
    case OP_Last:
    case OP_SeekLt:
    case OP_SeekLe:
    case OP_SeekGe:
    case OP_SeekGt:
    case OP_Seek:
    case OP_NotExists:
    case OP_Found:
    case OP_NotFound:
    case OP_IsUnique:
    case OP_NullRow:
    case OP_IdxLT:
    case OP_IdxGE:
    case OP_NewRowid:
    case OP_Insert:
    case OP_Delete:
    case OP_IdxInsert:
    case OP_IdxDelete:
    case OP_IdxRowid:
    case OP_Count:
      return 2;  // must be open
    default:
      return 0;
  }
}

int tavrel3VdbeExecData(Vdbe* p, VdbeOp* op, int* pc, int* rc) {
  Step s;
  if (int need = cursorOperand(op->opcode); need != 0) {
    // A program that names a cursor it never reserved or opened is a compiler fault; it
    // fails cleanly instead of touching memory it does not have.
    if (op->p1 < 0 || op->p1 >= p->nCursor || (need == 2 && p->apCsr[op->p1] == nullptr)) {
      *rc = TAVREL_INTERNAL;
      return VDBE_DATA_ABORT;
    }
  }
  switch (op->opcode) {
    case OP_OpenRead:
    case OP_OpenWrite: s = opOpen(p, op, *pc); break;
    case OP_OpenEphemeral: s = opOpenEphemeral(p, op); break;
    case OP_OpenPseudo: s = opOpenPseudo(p, op); break;
    case OP_Close:
      tavrel3VdbeFreeCursor(p, p->apCsr[op->p1]);
      p->apCsr[op->p1] = nullptr;
      s = kNext;
      break;
    case OP_Column: s = tavrel3VdbeOpColumn(p, op, tavrel3ConnEncoding(p->db)); break;
    case OP_RowKey:
    case OP_RowData: s = opRowKeyOrData(p, op); break;
    case OP_Rowid: s = tavrel3VdbeOpRowid(p, op); break;
    case OP_Sequence: {
      VdbeCursor* cur = p->apCsr[op->p1];
      tavrel3VdbeMemSetInt64(reg(p, op->p2), cur->seqCount++);
      s = kNext;
      break;
    }
    case OP_MakeRecord: s = tavrel3VdbeOpMakeRecord(p, op); break;
    case OP_Affinity: s = opAffinity(p, op); break;
    case OP_Sort:
      p->aCounter[1]++;
      s = tavrel3VdbeOpRewind(p, op, pc);
      break;
    case OP_Rewind: s = tavrel3VdbeOpRewind(p, op, pc); break;
    case OP_Last: s = opLast(p, op, pc); break;
    case OP_Next:
    case OP_Prev: s = tavrel3VdbeOpNextPrev(p, op, pc); break;
    case OP_SeekLt:
    case OP_SeekLe:
    case OP_SeekGe:
    case OP_SeekGt: s = tavrel3VdbeOpSeek(p, op, pc); break;
    case OP_Seek: s = tavrel3VdbeOpDeferredSeek(p, op); break;
    case OP_NotExists: s = tavrel3VdbeOpNotExists(p, op, pc); break;
    case OP_Found:
    case OP_NotFound: s = tavrel3VdbeOpFound(p, op, pc); break;
    case OP_IsUnique: s = tavrel3VdbeOpIsUnique(p, op, pc); break;
    case OP_NullRow: s = opNullRow(p, op); break;
    case OP_IdxLT:
    case OP_IdxGE: s = tavrel3VdbeOpIdxCompare(p, op, pc); break;
    case OP_NewRowid: s = tavrel3VdbeOpNewRowid(p, op); break;
    case OP_Insert: s = tavrel3VdbeOpInsert(p, op); break;
    case OP_Delete: s = tavrel3VdbeOpDelete(p, op); break;
    case OP_ResetCount:
      if (op->p1) tavrel3VdbeSetChanges(p->db, p->nChange);
      p->nChange = 0;
      s = kNext;
      break;
    case OP_IdxInsert: s = tavrel3VdbeOpIdxInsert(p, op); break;
    case OP_IdxDelete: s = tavrel3VdbeOpIdxDelete(p, op); break;
    case OP_IdxRowid: s = tavrel3VdbeOpIdxRowid(p, op); break;
    case OP_Count: s = opCount(p, op); break;
    case OP_RowSetAdd: s = tavrel3VdbeOpRowSetAdd(p, op); break;
    case OP_RowSetRead: s = tavrel3VdbeOpRowSetRead(p, op, pc); break;
    case OP_Transaction: s = opTransaction(p, op, *pc); break;
    case OP_Statement: s = opStatement(p, op); break;
    case OP_AutoCommit: s = opAutoCommit(p, op, *pc); break;
    case OP_Savepoint: s = opSavepoint(p, op, *pc); break;
    case OP_ReadCookie: s = opReadCookie(p, op); break;
    case OP_SetCookie: s = opSetCookie(p, op); break;
    case OP_VerifyCookie: s = opVerifyCookie(p, op); break;
    case OP_TableLock: s = opTableLock(p, op); break;
    case OP_CreateTable:
    case OP_CreateIndex: s = opCreateTree(p, op); break;
    case OP_Destroy: s = opDestroy(p, op); break;
    case OP_Clear: s = opClear(p, op); break;
    case OP_IntegrityCk: s = opIntegrityCk(p, op); break;
    case OP_IncrVacuum: s = opIncrVacuum(p, op, pc); break;
    case OP_Pagecount: s = opPagecount(p, op); break;
    case OP_ContextPush: s = opContextPush(p); break;
    case OP_ParseSchema: s = opParseSchema(p, op); break;
    case OP_DropTable:
    case OP_DropIndex:
    case OP_DropTrigger: s = opDropObject(p, op); break;
    case OP_ContextPop: s = opContextPop(p); break;
    case OP_VBegin:
    case OP_VCreate:
    case OP_VDestroy:
    case OP_VOpen:
    case OP_VFilter:
    case OP_VNext:
    case OP_VColumn:
    case OP_VRowid:
    case OP_VRename:
    case OP_VUpdate: return tavrel3VdbeExecVtab(p, op, pc, rc);
    default: return VDBE_DATA_UNAVAILABLE;
  }
  *rc = s.rc;
  return s.kind;
}

// ---------------------------------------------------------------------------------------------
// The transaction rules of halting.

int tavrel3VdbeCloseStatement(Vdbe* p, int operation) {
  Connection* c = p->db;
  if (p->iStatement == 0 || c->statementCount == 0) return TAVREL_OK;
  const int index = p->iStatement - 1;
  int rc = TAVREL_OK;
  for (int i = 0; c->databases != nullptr && i < c->databaseCount; ++i) {
    Btree* bt = c->databases[i].btree;
    if (bt == nullptr) continue;
    int brc = TAVREL_OK;
    if (operation == SAVEPOINT_ROLLBACK) brc = tavrel3BtreeSavepoint(bt, SAVEPOINT_ROLLBACK, index);
    if (brc == TAVREL_OK) brc = tavrel3BtreeSavepoint(bt, SAVEPOINT_RELEASE, index);
    if (rc == TAVREL_OK) rc = brc;  // every tree is visited; the first error is kept
  }
  c->statementCount--;
  p->iStatement = 0;
  return rc;
}

void tavrel3RollbackAll(Connection* c) {
  bool inTrans = false;
  for (int i = 0; c->databases != nullptr && i < c->databaseCount; ++i) {
    Btree* bt = c->databases[i].btree;
    if (bt == nullptr) continue;
    if (tavrel3BtreeIsInTrans(bt)) inTrans = true;
    (void)tavrel3BtreeRollback(bt);  // a rollback that fails leaves a hot journal behind
    c->databases[i].transaction = 0;
  }
  (void)tavrel3VtabRollback(c);
  if (c->flags & TAVREL_InternChanges) {
    tavrel3ExpirePreparedStatements(c);
    tavrel3ResetInternalSchema(c, 0);
  }
  if (c->rollbackHook != nullptr && (inTrans || !c->autoCommit)) c->rollbackHook(c->rollbackArg);
}

void tavrel3CloseSavepoints(Connection* c) {
  while (c->savepoints != nullptr) {
    Savepoint* s = c->savepoints;
    c->savepoints = s->next;
    freeSavepoint(c, s);
  }
  c->savepointCount = 0;
  c->statementCount = 0;
  c->isTransactionSavepoint = 0;
}

void tavrel3CommitInternalChanges(Connection* c) { c->flags &= ~TAVREL_InternChanges; }

// Commits through a master journal naming every journal, so that the transactions of several
// files commit together: deleting the master journal is the commit point. Before it, every
// journal is hot and rolls back; after it, none is.
static int commitWithMasterJournal(Connection* c, Vdbe* p) {
  Btree* mainBt = c->databases[0].btree;
  Vfs* vfs = tavrel3VdbeBtreeVfs(mainBt);
  const char* mainName = tavrel3BtreeGetFilename(mainBt);
  char* master = nullptr;
  for (;;) {
    std::uint32_t random;
    tavrel3_randomness(sizeof(random), &random);
    master = tavrel3MPrintf(c, "%s-mj%08X", mainName, random & 0x7fffffff);
    if (master == nullptr) return TAVREL_NOMEM;
    int exists = 0;
    int rc = tavrel3OsAccess(vfs, master, TAVREL_ACCESS_EXISTS, &exists);
    if (rc != TAVREL_OK) {
      tavrel3DbFree(c, master);
      return rc;
    }
    if (!exists) break;
    tavrel3DbFree(c, master);
  }
  VfsFile* file = nullptr;
  int rc = tavrel3OsOpenMalloc(vfs, master, &file,
                               TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE | TAVREL_OPEN_EXCLUSIVE |
                                   TAVREL_OPEN_MASTER_JOURNAL,
                               nullptr);
  if (rc != TAVREL_OK) {
    tavrel3DbFree(c, master);
    return rc;
  }
  std::int64_t offset = 0;
  bool needSync = false;
  for (int i = 0; rc == TAVREL_OK && i < c->databaseCount; ++i) {
    Btree* bt = c->databases[i].btree;
    if (i == 1 || bt == nullptr || !tavrel3BtreeIsInTrans(bt)) continue;
    const char* journal = tavrel3VdbeJournalName(bt);
    if (journal[0] == 0) continue;  // an in-memory database has no journal to name
    if (!tavrel3VdbeNoSync(bt)) needSync = true;
    int n = tavrel3Strlen30(journal) + 1;
    rc = tavrel3OsWrite(file, journal, n, offset);
    offset += n;
  }
  if (rc == TAVREL_OK && needSync &&
      !(tavrel3OsDeviceCharacteristics(file) & TAVREL_IOCAP_SEQUENTIAL)) {
    rc = tavrel3OsSync(file, TAVREL_SYNC_NORMAL);
  }
  if (rc != TAVREL_OK) {
    (void)tavrel3OsCloseFree(file);           // the first error is the one reported
    (void)tavrel3OsDelete(vfs, master, 0);    // nothing refers to it yet
    tavrel3DbFree(c, master);
    return rc;
  }
  for (int i = 0; rc == TAVREL_OK && i < c->databaseCount; ++i) {
    Btree* bt = c->databases[i].btree;
    if (bt != nullptr) rc = tavrel3BtreeCommitPhaseOne(bt, master);
  }
  int crc = tavrel3OsCloseFree(file);
  if (rc == TAVREL_OK) rc = crc;
  if (rc == TAVREL_OK) rc = tavrel3OsDelete(vfs, master, 1);
  if (rc != TAVREL_OK) {
    // Not committed. Roll back now, while the name is known, and then remove the master
    // journal unless a journal that could not be rolled back still names it (that one is hot
    // and needs it). Left in place, a master journal that no journal names lies about for
    // ever: nothing else ever learns its name. Halt's own rollback then finds nothing to do.
    tavrel3RollbackAll(c);
    (void)tavrel3VdbeDeleteMaster(vfs, master);  // the commit's error is the one reported
  }
  tavrel3DbFree(c, master);
  if (rc != TAVREL_OK) return rc;
  // Committed. Finishing the journals cannot undo that; an error here only leaves a journal
  // that the next open finds not hot.
  for (int i = 0; i < c->databaseCount; ++i) {
    Btree* bt = c->databases[i].btree;
    if (bt != nullptr) (void)tavrel3BtreeCommitPhaseTwo(bt);
    c->databases[i].transaction = 0;
  }
  (void)p;
  (void)tavrel3VtabCommit(c);
  return TAVREL_OK;
}

int tavrel3VdbeCommit(Connection* c, Vdbe* p) {
  // Virtual tables first: a table that cannot sync fails the commit before any file does.
  if (c->vtabTransCount > 0) {
    char* message = nullptr;
    int vrc = tavrel3VtabSync(c, &message);
    if (message != nullptr) {
      tavrel3DbFree(c, p->zErrMsg);
      p->zErrMsg = message;
    }
    if (vrc != TAVREL_OK) return vrc;
  }
  int needCommit = 0;   // databases other than the temporary one in a write transaction
  bool anyInTrans = false;
  for (int i = 0; c->databases != nullptr && i < c->databaseCount; ++i) {
    Btree* bt = c->databases[i].btree;
    if (bt != nullptr && tavrel3BtreeIsInTrans(bt)) {
      anyInTrans = true;
      if (i != 1) ++needCommit;
    }
  }
  if (anyInTrans && c->commitHook != nullptr) {
    c->committing = 1;
    int refuse = c->commitHook(c->commitArg);
    c->committing = 0;
    if (refuse) return TAVREL_CONSTRAINT;
  }
  const char* mainName = c->databases != nullptr && c->databases[0].btree != nullptr
                             ? tavrel3BtreeGetFilename(c->databases[0].btree)
                             : "";
  if (needCommit > 1 && mainName != nullptr && mainName[0] != 0) {
    return commitWithMasterJournal(c, p);
  }
  // One file: its own journal makes the commit atomic. Phase one everywhere before any phase
  // two, so that a failure leaves every file able to roll back.
  int rc = TAVREL_OK;
  for (int i = 0; rc == TAVREL_OK && c->databases != nullptr && i < c->databaseCount; ++i) {
    Btree* bt = c->databases[i].btree;
    if (bt != nullptr) rc = tavrel3BtreeCommitPhaseOne(bt, nullptr);
  }
  for (int i = 0; rc == TAVREL_OK && c->databases != nullptr && i < c->databaseCount; ++i) {
    Btree* bt = c->databases[i].btree;
    if (bt != nullptr) rc = tavrel3BtreeCommitPhaseTwo(bt);
    if (rc == TAVREL_OK) c->databases[i].transaction = 0;
  }
  if (rc == TAVREL_OK) (void)tavrel3VtabCommit(c);
  return rc;
}
