// Incremental blob handles: open positions a private program's cursor on the row and keeps the
// program running; reads and writes then go straight to the cursor's payload, overflow pages
// included; opening reads the record header only, never the value. The value's size never
// changes through a handle, so a write stays inside the bytes the record header gave it. Never
// touches the row once the B-tree has invalidated the cursor.
#include "main/blob.h"

#include <cstdarg>
#include <cstring>

#include "btree/btree.h"
#include "main/connection.h"
#include "main/tavrel3.h"
#include "os/mem.h"
#include "os/mutex.h"
#include "parse/parse.h"
#include "parse/schema.h"
#include "util/printf.h"
#include "util/util.h"
#include "util/varint.h"
#include "vdbe/vdbe.h"
#include "vdbe/vdbe_cursor.h"
#include "vdbe/vdbe_int.h"
#include "vdbe/vdbe_record.h"

namespace {
// The private program. Operands marked 0 are patched per open; the jump of NotExists is
// relative (-1 - k is instruction k). Instruction 6 decodes nothing: a Column instruction would
// copy a whole field out of the row (the blob itself when it is the last column), so the
// record header is read directly from the positioned cursor instead (locateField).
constexpr int kOpTransaction = 0;
constexpr int kOpVerifyCookie = 1;
constexpr int kOpOpenRead = 2;
constexpr int kOpOpenWrite = 3;
const VdbeOpList kOpenBlob[] = {
    {OP_Transaction, 0, 0, 0},   // 0: database; write flag
    {OP_VerifyCookie, 0, 0, 0},  // 1: database; schema cookie
    {OP_OpenRead, 0, 0, 0},      // 2: root page, database; Noop for a writable handle
    {OP_OpenWrite, 0, 0, 0},     // 3: root page, database; Noop for a read-only handle
    {OP_Variable, 1, 1, 1},      // 4: the rowid into register 1
    {OP_NotExists, 0, -9, 1},    // 5: no such row: to 8
    {OP_Noop, 0, 0, 0},          // 6: the header is read by locateField
    {OP_ResultRow, 1, 1, 0},     // 7
    {OP_Close, 0, 0, 0},         // 8
    {OP_Halt, 0, 0, 0},          // 9
};
constexpr int kOpenBlobLength = static_cast<int>(sizeof(kOpenBlob) / sizeof(kOpenBlob[0]));
constexpr int kMaxSchemaRetries = 5;
constexpr int kMessageSize = 128;  // longer messages are cut
}  // namespace

// Formats a message into the fixed-size buffer of an open.
static void setMessage(char* message, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  StrAccum accum;
  tavrel3StrAccumInit(&accum, message, kMessageSize, kMessageSize);
  accum.heapAllowed = 0;
  tavrel3VXPrintf(&accum, 0, format, ap);
  va_end(ap);
  (void)tavrel3StrAccumFinish(&accum);  // the text stays in message, cut to fit
}

static const char* typeName(std::uint32_t serialType) {
  if (serialType == 0) return "null";
  if (serialType == 7) return "real";
  return "integer";
}

// Reads the record header of the row the cursor stands on, and nothing after it, to find field
// `column`: its serial type and its offset in the payload; both 0 when the row holds fewer
// fields (a column added after the row was written). TAVREL_CORRUPT when the header or the
// field does not fit in the payload.
static int locateField(Connection* c, BtreeCursor* cur, int column, std::uint32_t* type,
                       std::uint32_t* offset) {
  *type = 0;
  *offset = 0;
  std::uint32_t payload = 0;
  int rc = tavrel3BtreeDataSize(cur, &payload);
  if (rc != TAVREL_OK || payload == 0) return rc;
  unsigned char start[18] = {};  // 9 bytes of the row and room for a varint read past them
  rc = tavrel3BtreeData(cur, 0, payload < 9 ? payload : 9, start);
  if (rc != TAVREL_OK) return rc;
  std::uint32_t headerSize;
  int at = tavrel3GetVarint32(start, &headerSize);
  if (headerSize < static_cast<std::uint32_t>(at) || headerSize > payload ||
      headerSize > 0x7fffff00u) {
    return TAVREL_CORRUPT;
  }
  // The header up to the field's entry (each entry takes at most 9 bytes), with room for a
  // varint read that starts inside it and runs past its end.
  const std::uint64_t wanted =
      static_cast<std::uint64_t>(at) + 9 * (static_cast<std::uint64_t>(column) + 1);
  const auto readSize = static_cast<std::uint32_t>(wanted < headerSize ? wanted : headerSize);
  auto* header =
      static_cast<unsigned char*>(tavrel3DbMallocZero(c, static_cast<int>(readSize) + 9));
  if (header == nullptr) return TAVREL_NOMEM;
  rc = tavrel3BtreeData(cur, 0, readSize, header);
  std::uint64_t fieldOffset = headerSize;
  for (int i = 0; rc == TAVREL_OK && i <= column && static_cast<std::uint32_t>(at) < headerSize;
       ++i) {
    std::uint32_t t;
    at += tavrel3GetVarint32(header + at, &t);
    if (static_cast<std::uint32_t>(at) > headerSize) rc = TAVREL_CORRUPT;
    const std::uint64_t end = fieldOffset + tavrel3VdbeSerialTypeLen(t);
    if (end > payload || end > 0x7fffffff) rc = TAVREL_CORRUPT;
    if (rc == TAVREL_OK && i == column) {
      *type = t;
      *offset = static_cast<std::uint32_t>(fieldOffset);
    }
    fieldOffset = end;
  }
  tavrel3DbFree(c, header);
  return rc;
}

// Builds the private program for column `column` of table t and makes it ready. Null on
// allocation failure.
static Vdbe* buildProgram(Connection* c, Table* t, int database, int writable) {
  Vdbe* v = tavrel3VdbeCreate(c);
  if (v == nullptr) return nullptr;
  if (tavrel3VdbeAddOpList(v, kOpenBlobLength, kOpenBlob) != 0 || c->allocFailed) {
    (void)tavrel3VdbeFinalize(v);
    return nullptr;
  }
  VdbeOp* ops = v->aOp;
  ops[kOpTransaction].p1 = database;
  ops[kOpTransaction].p2 = writable;
  ops[kOpVerifyCookie].p1 = database;
  ops[kOpVerifyCookie].p2 = t->schema->cookie;
  tavrel3VdbeUsesBtree(v, database);
  // The cursor reads one field more than the table has, as every table cursor may.
  const int fields = t->columnCount + 1;
  const int open = writable ? kOpOpenWrite : kOpOpenRead;
  tavrel3VdbeChangeToNoop(v, writable ? kOpOpenRead : kOpOpenWrite, 1);
  ops = v->aOp;
  ops[open].p2 = t->rootPage;
  ops[open].p3 = database;
  ops[open].p4type = P4_INT32;
  ops[open].p4.i = fields;
  tavrel3VdbeMakeReady(v, 1, 1, 1, 0);
  if (c->allocFailed) {
    (void)tavrel3VdbeFinalize(v);
    return nullptr;
  }
  return v;
}

int tavrel3_blob_open(Connection* c, const char* database, const char* table, const char* column,
                      std::int64_t rowid, int writable, tavrel3_blob** out) {
  if (out != nullptr) *out = nullptr;
  if (!tavrel3SafetyCheckOk(c) || table == nullptr || column == nullptr || out == nullptr) {
    return TAVREL_MISUSE;
  }
  writable = writable != 0;
  MutexGuard guard(c->mutex);
  char message[kMessageSize];
  message[0] = 0;
  int rc = TAVREL_OK;
  Vdbe* v = nullptr;
  for (int attempt = 0;; ++attempt) {
    BtreeEnterAllGuard btrees(c);
    Parse parse;
    std::memset(&parse, 0, sizeof(parse));
    parse.db = c;
    Table* t = tavrel3LocateTable(&parse, 0, table, database);
    if (t != nullptr && (t->flags & TF_Virtual) != 0) {
      setMessage(message, "cannot open virtual table: %s", table);
      t = nullptr;
    } else if (t != nullptr && t->select != nullptr) {
      setMessage(message, "cannot open view: %s", table);
      t = nullptr;
    } else if (t == nullptr) {
      setMessage(message, "%s", parse.errMsg != nullptr ? parse.errMsg : "");
      if (parse.rc != TAVREL_OK && parse.rc != TAVREL_ERROR) rc = parse.rc;
    }
    tavrel3DbFree(c, parse.errMsg);
    parse.errMsg = nullptr;
    if (t == nullptr) {
      if (rc == TAVREL_OK) rc = TAVREL_ERROR;
      break;
    }
    int col = 0;
    while (col < t->columnCount && tavrel3StrICmp(t->columns[col].name, column) != 0) ++col;
    if (col == t->columnCount) {
      setMessage(message, "no such column: \"%s\"", column);
      rc = TAVREL_ERROR;
      break;
    }
    if (writable) {
      // An index entry holds a copy of the value: an in-place write would leave it stale.
      bool indexed = false;
      for (Index* x = t->indexes; x != nullptr && !indexed; x = x->next) {
        for (int j = 0; j < x->columnCount; ++j) indexed = indexed || x->columns[j] == col;
      }
      if (indexed) {
        setMessage(message, "cannot open indexed column for writing");
        rc = TAVREL_ERROR;
        break;
      }
    }
    const int iDb = tavrel3SchemaToIndex(c, t->schema);
    v = buildProgram(c, t, iDb, writable);
    if (v == nullptr) {
      rc = TAVREL_NOMEM;
      break;
    }
    (void)tavrel3_bind_int64(v, 1, rowid);
    rc = tavrel3_step(v);
    if (rc == TAVREL_ROW) {
      BtreeCursor* cur = v->apCsr[0]->pCursor;
      std::uint32_t type;
      std::uint32_t offset;
      rc = locateField(c, cur, col, &type, &offset);
      if (rc != TAVREL_OK) {
        if (rc == TAVREL_NOMEM) c->allocFailed = 1;
        break;  // the message of the code applies
      }
      if (type < 12 || offset == 0) {
        // The rowid alias is stored as NULL in the record; its value is the integer rowid. A
        // field the row does not hold (a column added later) has no bytes to address.
        setMessage(message, "cannot open value of type %s",
                   col == t->primaryKey ? "integer" : typeName(offset != 0 ? type : 0));
        rc = TAVREL_ERROR;
        break;
      }
      auto* blob = static_cast<Incrblob*>(tavrel3DbMallocZero(c, sizeof(Incrblob)));
      if (blob == nullptr) {
        rc = TAVREL_NOMEM;
        break;
      }
      blob->writable = writable;
      blob->size = static_cast<int>(tavrel3VdbeSerialTypeLen(type));
      blob->offset = static_cast<int>(offset);
      blob->cursor = cur;
      tavrel3BtreeCursorSetIncrblob(blob->cursor);
      blob->program = v;
      blob->db = c;
      *out = blob;
      tavrel3Error(c, TAVREL_OK, nullptr);
      return tavrel3ApiExit(c, TAVREL_OK);
    }
    // No row: the program has halted; finalizing tells why.
    rc = tavrel3_finalize(v);
    v = nullptr;
    if (rc == TAVREL_OK) {
      setMessage(message, "no such rowid: %lld", static_cast<long long>(rowid));
      rc = TAVREL_ERROR;
      break;
    }
    setMessage(message, "%s", tavrel3_errmsg(c));
    if (rc != TAVREL_SCHEMA || attempt + 1 >= kMaxSchemaRetries) break;
    // The schema changed under the program: look the table up again in the new one.
    message[0] = 0;
    rc = TAVREL_OK;
  }
  if (v != nullptr) (void)tavrel3VdbeFinalize(v);
  if (c->allocFailed) rc = TAVREL_NOMEM;
  if (rc == TAVREL_NOMEM) {
    tavrel3Error(c, rc, nullptr);
  } else {
    tavrel3Error(c, rc, message[0] != 0 ? "%s" : nullptr, message);
  }
  return tavrel3ApiExit(c, rc);
}

// The work of read and write. After the B-tree has invalidated the cursor (its row changed)
// the program is finalized: every later call answers TAVREL_ABORT. Any other failure but a
// lock not had is kept as the program's error, so that closing ends the statement as failed
// (rolling back what it wrote) even when later accesses succeed.
static int blobReadWrite(tavrel3_blob* blob, void* buffer, int n, int offset, bool write) {
  if (blob == nullptr || blob->db == nullptr) return TAVREL_MISUSE;
  Connection* c = blob->db;
  MutexGuard guard(c->mutex);
  Vdbe* v = blob->program;
  int rc;
  if (n < 0 || offset < 0 || static_cast<std::int64_t>(offset) + n > blob->size) {
    rc = TAVREL_ERROR;
    tavrel3Error(c, rc, nullptr);
  } else if (v == nullptr) {
    rc = TAVREL_ABORT;
    tavrel3Error(c, rc, nullptr);
  } else if (write && !blob->writable) {
    rc = TAVREL_READONLY;
    tavrel3Error(c, rc, nullptr);
  } else if (n == 0) {
    rc = TAVREL_OK;
  } else {
    const auto at = static_cast<std::uint32_t>(blob->offset + offset);
    const auto amount = static_cast<std::uint32_t>(n);
    tavrel3BtreeEnterCursor(blob->cursor);
    rc = write ? tavrel3BtreePutData(blob->cursor, at, amount, buffer)
               : tavrel3BtreeData(blob->cursor, at, amount, buffer);
    tavrel3BtreeLeaveCursor(blob->cursor);
    if (rc == TAVREL_ABORT) {
      (void)tavrel3VdbeFinalize(v);
      blob->program = nullptr;
      blob->cursor = nullptr;
      tavrel3Error(c, rc, nullptr);
    } else {
      // A lock that could not be had wrote nothing and may be had later: not kept.
      const int primary = rc & 0xff;
      if (rc != TAVREL_OK && primary != TAVREL_LOCKED && primary != TAVREL_BUSY &&
          v->rc == TAVREL_OK) {
        v->rc = rc;
      }
      tavrel3Error(c, rc, nullptr);
    }
  }
  return tavrel3ApiExit(c, rc);
}

int tavrel3_blob_read(tavrel3_blob* blob, void* buffer, int n, int offset) {
  return blobReadWrite(blob, buffer, n, offset, false);
}

int tavrel3_blob_write(tavrel3_blob* blob, const void* buffer, int n, int offset) {
  // The B-tree writes from the buffer; it never writes into it.
  return blobReadWrite(blob, const_cast<void*>(buffer), n, offset, true);
}

int tavrel3_blob_bytes(tavrel3_blob* blob) { return blob != nullptr ? blob->size : 0; }

int tavrel3_blob_close(tavrel3_blob* blob) {
  if (blob == nullptr) return TAVREL_OK;
  Connection* c = blob->db;
  MutexGuard guard(c->mutex);
  int rc = TAVREL_OK;
  if (blob->program != nullptr) rc = tavrel3VdbeFinalize(blob->program);
  tavrel3DbFree(c, blob);
  return tavrel3ApiExit(c, rc);
}
