// Incremental blob access: a handle reads and overwrites, in place, one text or blob value of
// one row, through the B-tree cursor of a small private program kept running while the handle
// lives. A handle never changes the size of its value. Once the row is changed or deleted by
// anything else, or its table cleared, every access answers TAVREL_ABORT until the handle is
// closed; the handle keeps its statement (and so its read or write transaction) open until then.
#pragma once

#include <cstdint>
#include <type_traits>

struct Connection;
struct BtreeCursor;
struct Vdbe;

struct Incrblob {
  int writable;         // writes are allowed
  int size;             // byte length of the value, fixed at open
  int offset;           // byte offset of the value inside the row's record payload
  BtreeCursor* cursor;  // the private program's cursor (marked incremental-blob); not owned
  Vdbe* program;        // owned, running; null once the handle has been invalidated
  Connection* db;       // the owning connection
};
static_assert(std::is_trivial_v<Incrblob>);
typedef Incrblob tavrel3_blob;

// Opens a handle on column `column` (case-insensitive name) of row `rowid` of table `table` in
// database `database` (null: the first database holding such a table). Fails, *out null, with
// the message in the connection: the table lookup's own message, "cannot open virtual table:
// %s", "cannot open view: %s", "no such column: \"%s\"", "cannot open indexed column for
// writing" (writable only), "no such rowid: %lld", "cannot open value of type %s" (a value that
// is neither text nor blob), or the error of reading the row.
int tavrel3_blob_open(Connection* c, const char* database, const char* table, const char* column,
                      std::int64_t rowid, int writable, tavrel3_blob** out);
// Copy n bytes between buffer and the value at byte offset. TAVREL_ERROR (no message) when
// n or offset is negative or offset + n passes the size; TAVREL_READONLY for a write through a
// read-only handle; TAVREL_ABORT once the handle has been invalidated.
int tavrel3_blob_read(tavrel3_blob* blob, void* buffer, int n, int offset);
int tavrel3_blob_write(tavrel3_blob* blob, const void* buffer, int n, int offset);
int tavrel3_blob_bytes(tavrel3_blob* blob);
// Ends the handle's statement (committing its writes when the connection is in auto-commit
// mode) and frees it; answers the statement's last error. A null handle is TAVREL_OK.
int tavrel3_blob_close(tavrel3_blob* blob);
