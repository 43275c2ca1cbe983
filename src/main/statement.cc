// The statement interface over programs of the virtual machine, and the function-call
// interface over value cells. Every call that takes a statement checks its state first and ends
// through tavrel3ApiExit, so a failed allocation is reported as TAVREL_NOMEM exactly once.
#include "main/statement.h"

#include <cstring>
#include <string_view>

#include "os/mem.h"
#include "btree/btree.h"
#include "os/mutex.h"
#include "parse/parse.h"
#include "parse/schema.h"
#include "util/printf.h"
#include "util/util.h"
#include "vdbe/vdbe_int.h"
#include "vdbe/vdbe.h"

// ---------------------------------------------------------------------------------------------
// Preparing.

// Names the result columns of an EXPLAIN program.
static void nameExplainColumns(Vdbe* v) {
  // An explain value of 2 selects the three query-plan columns, another nonzero value the eight
  // columns of the instruction listing. The counts below must match the array lengths. The names
  // are literals, so TAVREL_STATIC is enough.
  static const char* const plain[] = {"addr", "opcode", "p1", "p2", "p3", "p4", "p5", "comment"};
  static const char* const plan[] = {"order", "from", "detail"};
  bool queryPlan = v->explain == 2;
  int count = queryPlan ? 3 : 8;
  tavrel3VdbeSetNumCols(v, count);
  for (int i = 0; i < count; ++i) {
    tavrel3VdbeSetColName(v, i, 0, queryPlan ? plan[i] : plain[i], TAVREL_STATIC);
  }
}

// Compiles the first statement of sql (byteCount < 0: up to the NUL; otherwise at most
// byteCount bytes). Text made only of white space and comments is no statement: success with
// nothing handed out. *tail, when asked for, points just past the compiled statement.
static int prepareUtf8Once(Connection* c, const char* sql, int byteCount, int isPrepareV2,
                           tavrel3_stmt** out, const char** tail, bool* retry) {
  *retry = false;
  if (out != nullptr) *out = nullptr;
  if (!tavrel3SafetyCheckOk(c) || sql == nullptr) return TAVREL_MISUSE;
  MutexGuard guard(c->mutex);
  // Connections of other threads sharing a cache share its schema too: compiling (and loading
  // the schema) holds the mutexes of every shareable file of the connection.
  BtreeEnterAllGuard btrees(c);
  Parse parse;
  // The code after the parse reads rc, vdbe and schemaRetry even when the parser did not run
  // because the copy failed, so they must start as zero.
  std::memset(&parse, 0, sizeof(parse));
  parse.db = c;
  char* errMsg = nullptr;
  const char* parsedTail = sql;
  // Text whose last counted byte is NUL can be parsed in place: "SELECT 1" with byteCount 9 has
  // its terminator at sql[8]. A byteCount of 0 takes the copying branch, and sql[-1] is not read.
  if (byteCount < 0 || (byteCount > 0 && sql[byteCount - 1] == 0)) {
    tavrel3RunParser(&parse, sql, &errMsg);
    parsedTail = parse.tail;
  } else if (byteCount > c->limits[TAVREL_LIMIT_SQL_LENGTH]) {
    tavrel3Error(c, TAVREL_TOOBIG, "statement too long");
    return tavrel3ApiExit(c, TAVREL_TOOBIG);
  } else {
    // The parser reads up to a NUL: it works on a terminated copy, and the tail is translated
    // back into the caller's text.
    char* copy = tavrel3DbStrNDup(c, sql, byteCount);
    if (copy != nullptr) {
      tavrel3RunParser(&parse, copy, &errMsg);
      // The offset must be taken while the copy still exists. A tail 9 bytes into the copy becomes
      // sql + 9.
      parsedTail = sql + (parse.tail - copy);
      tavrel3DbFree(c, copy);
    } else {
      // Without a copy nothing was parsed; the whole text counts as consumed and allocFailed turns
      // the result into TAVREL_NOMEM below.
      parsedTail = sql + byteCount;
    }
  }
  int rc = parse.rc;
  // An allocation failure outranks whatever the parser reported, since its code may be a
  // consequence of the failure. TAVREL_DONE is a successful end of compilation and is not shown to
  // callers.
  if (c->allocFailed) rc = TAVREL_NOMEM;
  if (rc == TAVREL_DONE) rc = TAVREL_OK;
  if (tail != nullptr) *tail = parsedTail;
  // A name was missing from the in-memory schema: if another connection changed the file's
  // schema meanwhile, the schema was reset and the caller compiles once more.
  if (rc != TAVREL_OK && rc != TAVREL_NOMEM && parse.schemaRetry && !tavrel3SchemaIsValid(c)) {
    *retry = true;
  }
  Vdbe* v = parse.vdbe;
  if (rc == TAVREL_OK && v != nullptr) {
    if (v->explain != 0) nameExplainColumns(v);
    // Stores just the compiled statement, without the text after it. reprepare compiles this text
    // again and tavrel3_sql hands it out. The store may allocate, hence the second check of
    // allocFailed.
    tavrel3VdbeSetSql(v, sql, static_cast<int>(parsedTail - sql), isPrepareV2);
    if (c->allocFailed) rc = TAVREL_NOMEM;
  }
  // After this block a failed compile has no program left, so *out becomes null whenever rc is an
  // error.
  if (v != nullptr && (rc != TAVREL_OK || c->allocFailed)) {
    (void)tavrel3VdbeFinalize(v);
    v = nullptr;
  }
  if (out != nullptr) {
    *out = v;
  } else if (v != nullptr) {
    (void)tavrel3VdbeFinalize(v);
  }
  if (errMsg != nullptr) {
    // The message goes through "%s" because it can quote the user's SQL, where a percent sign
    // would otherwise be taken as a format.
    tavrel3Error(c, rc, "%s", errMsg);
    tavrel3DbFree(c, errMsg);
  } else {
    tavrel3Error(c, rc, nullptr);
  }
  return tavrel3ApiExit(c, rc);
}

// Compiles, and compiles a second time when the first attempt found the schema out of date. The
// locks are released between the attempts. The retry flag of the second attempt is not looked at,
// so a schema that keeps changing ends in an error and not in a loop.
static int prepareUtf8(Connection* c, const char* sql, int byteCount, int isPrepareV2,
                       tavrel3_stmt** out, const char** tail) {
  bool retry = false;
  int rc = prepareUtf8Once(c, sql, byteCount, isPrepareV2, out, tail, &retry);
  if (retry) rc = prepareUtf8Once(c, sql, byteCount, isPrepareV2, out, tail, &retry);
  return rc;
}

int tavrel3_prepare(Connection* c, const char* sql, int byteCount, tavrel3_stmt** out,
                    const char** tail) {
  return prepareUtf8(c, sql, byteCount, 0, out, tail);
}

int tavrel3_prepare_v2(Connection* c, const char* sql, int byteCount, tavrel3_stmt** out,
                       const char** tail) {
  return prepareUtf8(c, sql, byteCount, 1, out, tail);
}

// Converts native UTF-16 to UTF-8, prepares, and finds the tail in the UTF-16 text by walking
// as many characters as the consumed UTF-8 prefix holds.
static int prepareUtf16(Connection* c, const void* sql, int byteCount, int isPrepareV2,
                        tavrel3_stmt** out, const void** tail) {
  if (out != nullptr) *out = nullptr;
  if (!tavrel3SafetyCheckOk(c) || sql == nullptr) return TAVREL_MISUSE;
  // A temporary cell does the conversion. It borrows the caller's UTF-16 bytes and holds the UTF-8
  // result, so it must be released on every way out, and not before prepareUtf8 has finished with
  // utf8 and tail8.
  Mem text;
  std::memset(&text, 0, sizeof(text));
  text.flags = MEM_Null;
  text.db = c;
  (void)tavrel3VdbeMemSetStr(&text, static_cast<const char*>(sql), byteCount, TAVREL_UTF16LE,
                             TAVREL_STATIC);
  const char* utf8 = static_cast<const char*>(tavrel3ValueText(&text, TAVREL_UTF8));
  // A null here is treated as a failed allocation. The flag is raised so that tavrel3ApiExit sees
  // the failure as pending.
  if (utf8 == nullptr) {
    tavrel3VdbeMemRelease(&text);
    c->allocFailed = 1;
    return tavrel3ApiExit(c, TAVREL_NOMEM);
  }
  const char* tail8 = nullptr;
  int rc = prepareUtf8(c, utf8, -1, isPrepareV2, out, &tail8);
  if (tail != nullptr) {
    // Characters in the consumed prefix: every byte that does not continue a sequence.
    int chars = 0;
    // Continuation bytes have the form 10xxxxxx and are skipped. The three bytes E2 82 AC of the
    // euro sign count as one character. A null tail8 leaves the count at 0, and the tail is then
    // the start of sql.
    for (const char* q = utf8; tail8 != nullptr && q < tail8; ++q) {
      if ((static_cast<unsigned char>(*q) & 0xC0) != 0x80) ++chars;
    }
    const auto* u = static_cast<const std::uint8_t*>(sql);
    // With a negative byteCount the walk is ended by the character count or by a zero unit.
    int limit = byteCount < 0 ? 0x7fffffff : byteCount;
    int pos = 0;
    while (chars > 0 && pos + 1 < limit) {
      // Joins two bytes with the low one first: 41 00 gives 0x0041.
      unsigned unit = u[pos] | (u[pos + 1] << 8);
      if (unit == 0) break;
      // A high surrogate opens a pair that is one character in UTF-8, so it takes 4 bytes: D83D
      // DE00 is counted once above and skipped once here. When the limit cuts the pair short, the
      // step is 2 so that pos stays inside the text.
      pos += (unit >= 0xD800 && unit <= 0xDBFF && pos + 3 < limit) ? 4 : 2;
      --chars;
    }
    *tail = u + pos;
  }
  tavrel3VdbeMemRelease(&text);
  return rc;
}

int tavrel3_prepare16(Connection* c, const void* sql, int byteCount, tavrel3_stmt** out,
                      const void** tail) {
  return prepareUtf16(c, sql, byteCount, 0, out, tail);
}

int tavrel3_prepare16_v2(Connection* c, const void* sql, int byteCount, tavrel3_stmt** out,
                         const void** tail) {
  return prepareUtf16(c, sql, byteCount, 1, out, tail);
}

// ---------------------------------------------------------------------------------------------
// Stepping and ending.

// Recompiles s from its SQL text after a schema change and swaps the new program in.
static int reprepare(Vdbe* s) {
  Connection* c = s->db;
  tavrel3_stmt* fresh = nullptr;
  // The stored text is already cut to one statement and terminated, so -1 suffices and no tail is
  // needed.
  int rc = prepareUtf8(c, s->zSql, -1, 0, &fresh, nullptr);
  if (rc != TAVREL_OK) {
    // tavrel3_step turns this code into TAVREL_SCHEMA; raising the flag again makes its
    // tavrel3ApiExit report TAVREL_NOMEM after all.
    if (rc == TAVREL_NOMEM) c->allocFailed = 1;
    return rc;
  }
  // The contents are exchanged, not the pointers, so the caller's handle stays valid. From here on
  // fresh holds the old program and its bound values, which is why the bindings are transferred
  // from fresh to s.
  tavrel3VdbeSwap(s, fresh);
  (void)tavrel3_transfer_bindings(fresh, s);
  // The old program still carries the error that led here; it is cleared so that finalizing it
  // does not bring that error back.
  fresh->rc = TAVREL_OK;
  (void)tavrel3VdbeFinalize(fresh);
  return TAVREL_OK;
}

// Runs the program to its next row, its end or an error. When the schema has changed it recompiles
// from the kept SQL, resets and steps again, at most five times, after which the caller gets
// TAVREL_SCHEMA.
int tavrel3_step(tavrel3_stmt* s) {
  if (s == nullptr) return TAVREL_MISUSE;
  Connection* c = s->db;
  MutexGuard guard(c->mutex);
  int rc = tavrel3VdbeStep(s);
  int attempts = 0;
  // Only statements with the reprepare flag see TAVREL_SCHEMA here; legacy ones get
  // TAVREL_ERROR and the detailed code from reset.
  while ((rc & 0xff) == TAVREL_SCHEMA && s->zSql != nullptr && attempts++ < 5) {
    int prc = reprepare(s);
    if (prc != TAVREL_OK) {
      // TAVREL_LOCKED is passed on as it is, since the caller can wait and try again. Other
      // failures to recompile are reported as the schema change that caused them.
      rc = prc == TAVREL_LOCKED ? TAVREL_LOCKED : TAVREL_SCHEMA;
      break;
    }
    (void)tavrel3_reset(s);
    s->expired = 0;
    rc = tavrel3VdbeStep(s);
  }
  // The recompile left its message in the connection. It is copied into the statement, replacing
  // the older one, so that the reason stays with the statement that failed.
  if (rc == TAVREL_SCHEMA && s->isPrepareV2 && c->errMsg != nullptr) {
    tavrel3DbFree(c, s->zErrMsg);
    s->zErrMsg = tavrel3DbStrDup(c, c->errMsg);
    // Without memory for the copy, the statement keeps no text and takes TAVREL_NOMEM as its own
    // code.
    if (c->allocFailed) {
      tavrel3DbFree(c, s->zErrMsg);
      s->zErrMsg = nullptr;
      s->rc = TAVREL_NOMEM;
    }
  }
  return tavrel3ApiExit(c, rc);
}

int tavrel3_reset(tavrel3_stmt* s) {
  if (s == nullptr) return TAVREL_OK;
  Connection* c = s->db;
  MutexGuard guard(c->mutex);
  // The code of the finished run is taken before the program is made ready to run again, and is
  // what the caller receives. Binding needs this call after a step, because unbind refuses a
  // started program.
  int rc = tavrel3VdbeReset(s);
  tavrel3VdbeMakeReady(s, -1, 0, 0, 0);
  return tavrel3ApiExit(c, rc);
}

int tavrel3_finalize(tavrel3_stmt* s) {
  if (s == nullptr) return TAVREL_OK;
  // The connection is read first because s must not be touched once it has been finalized, while
  // the guard and tavrel3ApiExit still need c.
  Connection* c = s->db;
  MutexGuard guard(c->mutex);
  int rc = tavrel3VdbeFinalize(s);
  return tavrel3ApiExit(c, rc);
}

int tavrel3_expired(tavrel3_stmt* s) { return s == nullptr || s->expired; }

const char* tavrel3_sql(tavrel3_stmt* s) {
  // Statements from the older prepare calls give null here even when they hold their text.
  return s != nullptr && s->isPrepareV2 ? s->zSql : nullptr;
}

Connection* tavrel3_db_handle(tavrel3_stmt* s) { return s != nullptr ? s->db : nullptr; }

tavrel3_stmt* tavrel3_next_stmt(Connection* c, tavrel3_stmt* s) {
  // Pass null to get the first statement, then pass each result back to get the next. c is read
  // only for that first call.
  return s == nullptr ? c->statements : s->pNext;
}

int tavrel3_stmt_status(tavrel3_stmt* s, int counter, int reset) {
  if (s == nullptr || counter < 1 || counter > 2) return 0;
  // Counters are numbered from 1 outside and from 0 inside: counter 2 is aCounter[1]. The value
  // returned is the one from before the reset.
  int value = s->aCounter[counter - 1];
  if (reset) s->aCounter[counter - 1] = 0;
  return value;
}

// ---------------------------------------------------------------------------------------------
// Binding.

// Checks s and i and empties the parameter; returns its cell or null with the code in *rc.
static tavrel3_mutex* stmtMutex(tavrel3_stmt* s) {
  // Accepts a null statement, so the bind and column calls can take their guard before s has been
  // checked. The result is also null for a connection without a mutex.
  return s != nullptr && s->db != nullptr ? s->db->mutex : nullptr;
}

// Common first step of the bind calls. On success the parameter is an empty NULL cell and the
// connection's error is cleared; on failure the result is null and *rc says why. The caller must
// hold the statement's mutex.
static Mem* unbind(tavrel3_stmt* s, int i, int* rc) {
  *rc = TAVREL_MISUSE;
  if (s == nullptr) return nullptr;
  Connection* c = s->db;
  // A pc of 0 or more means the program has started. Its parameters may then be in use, so it has
  // to be reset before they can change.
  if (s->magic != VDBE_MAGIC_RUN || s->pc >= 0) {
    tavrel3Error(c, TAVREL_MISUSE, nullptr);
    return nullptr;
  }
  // Parameters count from 1: with nVar 3 the valid numbers are 1 to 3, and number 3 is aVar[2].
  if (i < 1 || i > s->nVar) {
    tavrel3Error(c, TAVREL_RANGE, nullptr);
    *rc = TAVREL_RANGE;
    return nullptr;
  }
  Mem* m = &s->aVar[i - 1];
  // The old value goes before the new one is stored, so a bind that fails afterwards does not
  // leave the earlier value in place.
  tavrel3VdbeMemRelease(m);
  m->flags = MEM_Null;
  m->type = TAVREL_NULL;
  tavrel3Error(c, TAVREL_OK, nullptr);
  *rc = TAVREL_OK;
  return m;
}

// Shared by the text and blob calls. An encoding of 0 marks a blob, whose bytes are stored without
// conversion. Null data leaves the parameter NULL and returns TAVREL_OK.
static int bindBytes(tavrel3_stmt* s, int i, const void* data, int byteCount,
                     void (*destructor)(void*), std::uint8_t encoding) {
  MutexGuard guard(stmtMutex(s));
  int rc;
  Mem* m = unbind(s, i, &rc);
  if (m == nullptr) {
    // The caller's bytes are ours to release whatever happens.
    if (data != nullptr && destructor != TAVREL_STATIC && destructor != TAVREL_TRANSIENT) {
      // The cell never took the bytes over, so they are released here. TAVREL_STATIC and
      // TAVREL_TRANSIENT are markers and not functions, and must not be called.
      destructor(const_cast<void*>(data));
    }
    return rc;
  }
  Connection* c = s->db;
  if (data != nullptr) {
    rc = tavrel3VdbeMemSetStr(m, static_cast<const char*>(data), byteCount, encoding, destructor);
    // Text is brought to the connection's encoding once, at bind time. UTF-16 text bound on a
    // UTF-8 connection is converted here.
    if (rc == TAVREL_OK && encoding != 0) rc = tavrel3VdbeChangeEncoding(m, tavrel3ConnEncoding(c));
    tavrel3Error(c, rc, nullptr);
    rc = tavrel3ApiExit(c, rc);
  }
  return rc;
}

int tavrel3_bind_null(tavrel3_stmt* s, int i) {
  MutexGuard guard(stmtMutex(s));
  int rc;
  unbind(s, i, &rc);
  return rc;
}

int tavrel3_bind_int64(tavrel3_stmt* s, int i, tavrel3_int64 value) {
  MutexGuard guard(stmtMutex(s));
  int rc;
  Mem* m = unbind(s, i, &rc);
  if (m != nullptr) tavrel3VdbeMemSetInt64(m, value);
  return rc;
}

int tavrel3_bind_int(tavrel3_stmt* s, int i, int value) {
  return tavrel3_bind_int64(s, i, value);
}

int tavrel3_bind_double(tavrel3_stmt* s, int i, double value) {
  MutexGuard guard(stmtMutex(s));
  int rc;
  Mem* m = unbind(s, i, &rc);
  if (m != nullptr) tavrel3VdbeMemSetDouble(m, value);
  return rc;
}

int tavrel3_bind_zeroblob(tavrel3_stmt* s, int i, int n) {
  MutexGuard guard(stmtMutex(s));
  int rc;
  Mem* m = unbind(s, i, &rc);
  if (m != nullptr) tavrel3VdbeMemSetZeroBlob(m, n);
  return rc;
}

int tavrel3_bind_text(tavrel3_stmt* s, int i, const char* text, int byteCount,
                      void (*destructor)(void*)) {
  return bindBytes(s, i, text, byteCount, destructor, TAVREL_UTF8);
}

int tavrel3_bind_text16(tavrel3_stmt* s, int i, const void* text, int byteCount,
                        void (*destructor)(void*)) {
  return bindBytes(s, i, text, byteCount, destructor, TAVREL_UTF16LE);
}

int tavrel3_bind_blob(tavrel3_stmt* s, int i, const void* data, int byteCount,
                      void (*destructor)(void*)) {
  return bindBytes(s, i, data, byteCount, destructor, 0);
}

int tavrel3_bind_value(tavrel3_stmt* s, int i, const tavrel3_value* value) {
  MutexGuard guard(stmtMutex(s));
  int rc;
  Mem* m = unbind(s, i, &rc);
  // Nothing needs releasing on failure, because value still belongs to the caller.
  if (m == nullptr) return rc;
  Connection* c = s->db;
  rc = tavrel3VdbeMemCopy(m, value);
  // The cell must name this connection before the conversion below, as value may come from
  // elsewhere.
  m->db = c;
  if (rc == TAVREL_OK && (m->flags & MEM_Str)) {
    rc = tavrel3VdbeChangeEncoding(m, tavrel3ConnEncoding(c));
  }
  // The type is kept apart from the flags and is worked out again after the copy and conversion.
  tavrel3VdbeMemStoreType(m);
  tavrel3Error(c, rc, nullptr);
  return tavrel3ApiExit(c, rc);
}

int tavrel3_bind_parameter_count(tavrel3_stmt* s) { return s != nullptr ? s->nVar : 0; }

// Fills the name array from the P4 texts of the program's Variable instructions.
static void createVarMap(tavrel3_stmt* s) {
  // Runs on the first request for a name; okVar then keeps later calls from scanning the program
  // again.
  if (s->okVar || s->azVar == nullptr) return;
  for (int j = 0; j < s->nOp; ++j) {
    const VdbeOp* o = &s->aOp[j];
    if (o->opcode != OP_Variable || o->p4type == P4_NOTUSED || o->p4.z == nullptr) continue;
    int index = o->p1;
    // A parameter used several times has several instructions with the same number. The first one
    // sets the name, and skipping the others avoids overwriting an allocated string.
    if (index >= 1 && index <= s->nVar && s->azVar[index - 1] == nullptr) {
      s->azVar[index - 1] = tavrel3DbStrDup(s->db, o->p4.z);
    }
  }
  s->okVar = 1;
}

const char* tavrel3_bind_parameter_name(tavrel3_stmt* s, int i) {
  if (s == nullptr || i < 1 || i > s->nVar) return nullptr;
  createVarMap(s);
  // The result is null for a parameter without a name. The string belongs to the statement.
  return s->azVar != nullptr ? s->azVar[i - 1] : nullptr;
}

int tavrel3_bind_parameter_index(tavrel3_stmt* s, const char* name) {
  if (s == nullptr || name == nullptr) return 0;
  createVarMap(s);
  for (int i = 0; i < s->nVar && s->azVar != nullptr; ++i) {
    // The comparison is exact, letter case included. Numbers start at 1, so 0 is free to mean not
    // found.
    if (s->azVar[i] != nullptr && std::strcmp(s->azVar[i], name) == 0) return i + 1;
  }
  return 0;
}

// Makes each parameter NULL as unbind does, but records no code in the connection.
int tavrel3_clear_bindings(tavrel3_stmt* s) {
  if (s == nullptr) return TAVREL_OK;
  for (int i = 0; i < s->nVar; ++i) {
    tavrel3VdbeMemRelease(&s->aVar[i]);
    s->aVar[i].flags = MEM_Null;
    s->aVar[i].type = TAVREL_NULL;
  }
  return TAVREL_OK;
}

// Moves the values instead of copying them, so from gives them up. Both statements must be ready
// or halted and share one connection, and their parameter counts must agree. These checks come
// first, so a refused call moves nothing.
int tavrel3_transfer_bindings(tavrel3_stmt* from, tavrel3_stmt* to) {
  auto usable = [](Vdbe* v) {
    return v != nullptr && (v->magic == VDBE_MAGIC_RUN || v->magic == VDBE_MAGIC_HALT);
  };
  if (!usable(from) || !usable(to) || from->db != to->db) return TAVREL_MISUSE;
  if (from->nVar != to->nVar) return TAVREL_ERROR;
  for (int i = 0; i < from->nVar; ++i) tavrel3VdbeMemMove(&to->aVar[i], &from->aVar[i]);
  return TAVREL_OK;
}

// ---------------------------------------------------------------------------------------------
// Reading results.

int tavrel3_column_count(tavrel3_stmt* s) { return s != nullptr ? s->nResColumn : 0; }

int tavrel3_data_count(tavrel3_stmt* s) {
  // The column count stands for the current row: without a row the answer is 0, whereas
  // tavrel3_column_count still gives the width.
  return s != nullptr && s->pResultSet != nullptr ? s->nResColumn : 0;
}

// The cell of column n of the current row, or a constant NULL cell (recording TAVREL_RANGE).
static Mem* columnMem(tavrel3_stmt* s, int n) {
  // One per thread: conversions write to the cell, and connections may run in parallel.
  static thread_local Mem nullCell = {{0},     0.0,     nullptr, nullptr, 0, MEM_Null,
                                      TAVREL_NULL, TAVREL_UTF8, nullptr, nullptr};
  // Without a current row, as before the first step, any column number gives the NULL cell.
  // Columns count from 0 here, unlike parameters.
  if (s != nullptr && s->pResultSet != nullptr && n >= 0 && n < s->nResColumn) {
    return &s->pResultSet[n];
  }
  if (s != nullptr && s->db != nullptr) tavrel3Error(s->db, TAVREL_RANGE, nullptr);
  // Conversions may set flags on the constant cell; it is reset on every use.
  nullCell.flags = MEM_Null;
  nullCell.type = TAVREL_NULL;
  nullCell.z = nullptr;
  nullCell.n = 0;
  return &nullCell;
}

// Passes an allocation failure during a column conversion on as the statement's error.
static void columnDone(tavrel3_stmt* s) {
  // Without a pending failure this puts the statement's own code back, masked by tavrel3ApiExit.
  if (s != nullptr && s->db != nullptr) s->rc = tavrel3ApiExit(s->db, s->rc);
}

// Reads column n of the current row through one of the value calls, under the statement's
// mutex, passing an allocation failure of the conversion on as the statement's error.
template <typename Read>
static auto readColumn(tavrel3_stmt* s, int n, Read read) {
  MutexGuard guard(stmtMutex(s));
  // The read comes before columnDone because it is the conversion that may run out of memory.
  auto v = read(columnMem(s, n));
  columnDone(s);
  return v;
}

// This gives the type as the cell now stands, and an earlier read can have changed it:
// tavrel3_column_blob on a text column leaves TAVREL_BLOB. Ask for the type before reading the
// value.
int tavrel3_column_type(tavrel3_stmt* s, int n) { return readColumn(s, n, tavrel3_value_type); }
int tavrel3_column_int(tavrel3_stmt* s, int n) { return readColumn(s, n, tavrel3_value_int); }
tavrel3_int64 tavrel3_column_int64(tavrel3_stmt* s, int n) {
  return readColumn(s, n, tavrel3_value_int64);
}
double tavrel3_column_double(tavrel3_stmt* s, int n) {
  return readColumn(s, n, tavrel3_value_double);
}
const unsigned char* tavrel3_column_text(tavrel3_stmt* s, int n) {
  return readColumn(s, n, tavrel3_value_text);
}
const void* tavrel3_column_text16(tavrel3_stmt* s, int n) {
  return readColumn(s, n, tavrel3_value_text16);
}
const void* tavrel3_column_blob(tavrel3_stmt* s, int n) {
  return readColumn(s, n, tavrel3_value_blob);
}
int tavrel3_column_bytes(tavrel3_stmt* s, int n) { return readColumn(s, n, tavrel3_value_bytes); }
int tavrel3_column_bytes16(tavrel3_stmt* s, int n) {
  return readColumn(s, n, tavrel3_value_bytes16);
}
tavrel3_value* tavrel3_column_value(tavrel3_stmt* s, int n) {
  MutexGuard guard(stmtMutex(s));
  Mem* m = columnMem(s, n);
  // A copy made from the returned cell must copy bytes that the cell only borrows.
  if (m->flags & MEM_Static) {
    // Static bytes are relabelled as ephemeral, which tells later copies that the bytes may go
    // away.
    m->flags = static_cast<std::uint16_t>((m->flags & ~MEM_Static) | MEM_Ephem);
  }
  columnDone(s);
  return m;
}

static const void* columnName(tavrel3_stmt* s, int n, int kind, bool utf16) {
  if (s == nullptr || n < 0 || n >= s->nResColumn || s->aColName == nullptr) return nullptr;
  MutexGuard guard(stmtMutex(s));
  // The cells are laid out by kind, one block of nResColumn each: names in block 0, declared types
  // in block 1. With 3 columns, the declared type of column 2 is cell 2 + 1 * 3 = 5.
  Mem* m = &s->aColName[n + kind * s->nResColumn];
  const void* text = utf16 ? tavrel3_value_text16(m) : tavrel3_value_text(m);
  // A failed conversion is forgotten, not reported.
  if (s->db->allocFailed) {
    // Left set, the flag would make the next call on this connection fail with TAVREL_NOMEM.
    s->db->allocFailed = 0;
    text = nullptr;
  }
  return text;
}

const char* tavrel3_column_name(tavrel3_stmt* s, int n) {
  return static_cast<const char*>(columnName(s, n, 0, false));
}
const void* tavrel3_column_name16(tavrel3_stmt* s, int n) { return columnName(s, n, 0, true); }
const char* tavrel3_column_decltype(tavrel3_stmt* s, int n) {
  return static_cast<const char*>(columnName(s, n, 1, false));
}
const void* tavrel3_column_decltype16(tavrel3_stmt* s, int n) {
  return columnName(s, n, 1, true);
}

// ---------------------------------------------------------------------------------------------
// Values.

int tavrel3_value_type(tavrel3_value* v) { return v->type; }

int tavrel3_value_numeric_type(tavrel3_value* v) {
  // Only text that reads as a number changes. The integral-real step of a column's numeric
  // affinity is not taken: a real stays REAL (sum(2.0) is 2.0, and a real added to a large
  // integer sum is not counted as an integer that overflows).
  (void)tavrel3VdbeMemNumerify(v);
  tavrel3VdbeMemStoreType(v);
  return v->type;
}

// Keeps the low 32 bits of the 64-bit value: 4294967297 reads as 1.
int tavrel3_value_int(tavrel3_value* v) { return static_cast<int>(tavrel3VdbeIntValue(v)); }
tavrel3_int64 tavrel3_value_int64(tavrel3_value* v) { return tavrel3VdbeIntValue(v); }
double tavrel3_value_double(tavrel3_value* v) { return tavrel3VdbeRealValue(v); }

const unsigned char* tavrel3_value_text(tavrel3_value* v) {
  return static_cast<const unsigned char*>(tavrel3ValueText(v, TAVREL_UTF8));
}
const void* tavrel3_value_text16(tavrel3_value* v) {
  return tavrel3ValueText(v, TAVREL_UTF16LE);
}
const void* tavrel3_value_text16le(tavrel3_value* v) {
  return tavrel3ValueText(v, TAVREL_UTF16LE);
}
const void* tavrel3_value_text16be(tavrel3_value* v) {
  return tavrel3ValueText(v, TAVREL_UTF16BE);
}

// Text and blobs give their bytes as stored, and the cell becomes a blob in the process. Other
// values go through their text form, so the integer 42 gives the two bytes "42".
const void* tavrel3_value_blob(tavrel3_value* v) {
  if (v->flags & (MEM_Blob | MEM_Str)) {
    // A zero-filled blob may hold part of its length as a count only, so it is written out before
    // its address is handed out.
    if (tavrel3VdbeMemExpandBlob(v) != TAVREL_OK) return nullptr;
    v->flags = static_cast<std::uint16_t>((v->flags & ~MEM_Str) | MEM_Blob);
    v->type = TAVREL_BLOB;
    // An empty blob gives null, like a NULL value; the two differ in type.
    return v->n > 0 ? v->z : nullptr;
  }
  return tavrel3_value_text(v);
}

// The length is that of the value in the named encoding: "abc" is 3 here and 6 in the UTF-16 form
// below.
int tavrel3_value_bytes(tavrel3_value* v) { return tavrel3ValueBytes(v, TAVREL_UTF8); }
int tavrel3_value_bytes16(tavrel3_value* v) { return tavrel3ValueBytes(v, TAVREL_UTF16LE); }

// ---------------------------------------------------------------------------------------------
// Function results and context.

static void setResultStr(tavrel3_context* ctx, const void* bytes, int byteCount,
                         std::uint8_t encoding, void (*destructor)(void*)) {
  // The cell refuses values over the length limit. That refusal becomes the function's error here,
  // since the result calls return nothing to their caller.
  if (tavrel3VdbeMemSetStr(&ctx->s, static_cast<const char*>(bytes), byteCount, encoding,
                           destructor) == TAVREL_TOOBIG) {
    tavrel3_result_error_toobig(ctx);
  }
}

void tavrel3_result_null(tavrel3_context* ctx) { tavrel3VdbeMemSetNull(&ctx->s); }
void tavrel3_result_int(tavrel3_context* ctx, int value) {
  tavrel3VdbeMemSetInt64(&ctx->s, value);
}
void tavrel3_result_int64(tavrel3_context* ctx, tavrel3_int64 value) {
  tavrel3VdbeMemSetInt64(&ctx->s, value);
}
void tavrel3_result_double(tavrel3_context* ctx, double value) {
  tavrel3VdbeMemSetDouble(&ctx->s, value);
}
void tavrel3_result_zeroblob(tavrel3_context* ctx, int n) {
  tavrel3VdbeMemSetZeroBlob(&ctx->s, n);
}
void tavrel3_result_text(tavrel3_context* ctx, const char* text, int byteCount,
                         void (*destructor)(void*)) {
  setResultStr(ctx, text, byteCount, TAVREL_UTF8, destructor);
}
void tavrel3_result_text16(tavrel3_context* ctx, const void* text, int byteCount,
                           void (*destructor)(void*)) {
  setResultStr(ctx, text, byteCount, TAVREL_UTF16LE, destructor);
}
void tavrel3_result_text16le(tavrel3_context* ctx, const void* text, int byteCount,
                             void (*destructor)(void*)) {
  setResultStr(ctx, text, byteCount, TAVREL_UTF16LE, destructor);
}
void tavrel3_result_text16be(tavrel3_context* ctx, const void* text, int byteCount,
                             void (*destructor)(void*)) {
  setResultStr(ctx, text, byteCount, TAVREL_UTF16BE, destructor);
}
void tavrel3_result_blob(tavrel3_context* ctx, const void* data, int byteCount,
                         void (*destructor)(void*)) {
  // An encoding of 0 stores the bytes as a blob.
  setResultStr(ctx, data, byteCount, 0, destructor);
}
void tavrel3_result_value(tavrel3_context* ctx, tavrel3_value* value) {
  // Any failure of the copy is reported as a lack of memory.
  if (tavrel3VdbeMemCopy(&ctx->s, value) != TAVREL_OK) tavrel3_result_error_nomem(ctx);
}
// Stores an error message as the result. Messages are not values of the statement: the length
// limit does not apply to them, so a low limit cannot swallow the reason for a failure.
static void setErrorText(Mem* m, const char* message, int byteCount, std::uint8_t encoding) {
  if (message == nullptr) {
    tavrel3VdbeMemSetNull(m);
    return;
  }
  // A negative byteCount means terminated text. UTF-8 is measured to its zero byte, UTF-16 two
  // bytes at a time to a zero pair, because one zero byte is common inside UTF-16 text.
  int n = byteCount;
  if (n < 0) {
    n = 0;
    if (encoding == TAVREL_UTF8) {
      while (message[n] != 0) ++n;
    } else {
      while ((message[n] | message[n + 1]) != 0) n += 2;
    }
  }
  // An accumulator or a buffer with its own destructor has to be let go before the cell can use
  // memory of its own.
  if (m->flags & (MEM_Agg | MEM_Dyn)) tavrel3VdbeMemReleaseExternal(m);
  // Two spare bytes end the text in either encoding: the 22 bytes of "string or blob too big" need
  // 24. If the cell cannot grow there is no text, but the callers have already set isError.
  if (tavrel3VdbeMemGrow(m, n + 2, false) != TAVREL_OK) return;
  std::memcpy(m->z, message, static_cast<std::size_t>(n));
  m->z[n] = 0;
  m->z[n + 1] = 0;
  m->n = n;
  m->flags = MEM_Str | MEM_Term;
  m->enc = encoding;
  m->type = TAVREL_TEXT;
}

void tavrel3_result_error(tavrel3_context* ctx, const char* message, int byteCount) {
  // Sets the general code. A function that wants another one must call tavrel3_result_error_code
  // after this, as the reverse order would overwrite it.
  ctx->isError = TAVREL_ERROR;
  setErrorText(&ctx->s, message, byteCount, TAVREL_UTF8);
}
void tavrel3_result_error16(tavrel3_context* ctx, const void* message, int byteCount) {
  ctx->isError = TAVREL_ERROR;
  setErrorText(&ctx->s, static_cast<const char*>(message), byteCount, TAVREL_UTF16LE);
}
// Changes the code and leaves the result cell alone, so a message set earlier remains.
void tavrel3_result_error_code(tavrel3_context* ctx, int code) { ctx->isError = code; }
void tavrel3_result_error_toobig(tavrel3_context* ctx) {
  ctx->isError = TAVREL_TOOBIG;
  setErrorText(&ctx->s, "string or blob too big", -1, TAVREL_UTF8);
}
void tavrel3_result_error_nomem(tavrel3_context* ctx) {
  // No message is stored, since that would need memory. The connection's flag makes the
  // surrounding call report TAVREL_NOMEM.
  tavrel3VdbeMemSetNull(&ctx->s);
  ctx->isError = TAVREL_NOMEM;
  if (ctx->s.db != nullptr) ctx->s.db->allocFailed = 1;
}

void* tavrel3_user_data(tavrel3_context* ctx) { return ctx->pFunc->userData; }
Connection* tavrel3_context_db_handle(tavrel3_context* ctx) { return ctx->s.db; }

// Gives an aggregate its working memory: allocated and zeroed on the first call with a positive
// size, and the same block on later calls, whose byteCount is ignored. The result is null without
// an accumulator cell, for a size of 0 or less before allocation, or when memory runs out.
void* tavrel3_aggregate_context(tavrel3_context* ctx, int byteCount) {
  Mem* m = ctx->pMem;
  if (m == nullptr) return nullptr;
  if (!(m->flags & MEM_Agg)) {
    if (byteCount <= 0) {
      // n counts the steps of this accumulator; it survives the cell becoming NULL.
      int steps = m->n;
      tavrel3VdbeMemReleaseExternal(m);
      m->flags = MEM_Null;
      m->type = TAVREL_NULL;
      m->z = nullptr;
      m->n = steps;
      return nullptr;
    }
    // The step count shares the cell with the buffer, so it is saved around the growth and put
    // back on both outcomes; tavrel3_aggregate_count reads it.
    int steps = m->n;
    if (tavrel3VdbeMemGrow(m, byteCount, false) != TAVREL_OK) {
      m->n = steps;
      return nullptr;
    }
    // This flag marks the block as allocated. It is what makes later calls skip to the return.
    m->flags = MEM_Agg;
    m->u.funcDef = ctx->pFunc;
    m->n = steps;
    std::memset(m->z, 0, static_cast<std::size_t>(byteCount));
  }
  return m->z;
}

int tavrel3_aggregate_count(tavrel3_context* ctx) {
  return ctx->pMem != nullptr ? ctx->pMem->n : 0;
}

void* tavrel3_get_auxdata(tavrel3_context* ctx, int argIndex) {
  VdbeFunc* vf = ctx->pVdbeFunc;
  // A null result covers both an argument with nothing stored and one beyond the array, so a
  // function must be ready to compute its data again.
  if (vf == nullptr || argIndex < 0 || argIndex >= vf->nAux) return nullptr;
  return vf->apAux[argIndex].data;
}

// Attaches data to one argument of a function call, for tavrel3_get_auxdata to find. It takes over
// data in all cases: when it cannot be stored, the destructor runs before returning.
void tavrel3_set_auxdata(tavrel3_context* ctx, int argIndex, void* data,
                         void (*destructor)(void*)) {
  if (argIndex < 0) {
    if (destructor != nullptr && data != nullptr) destructor(data);
    return;
  }
  VdbeFunc* vf = ctx->pVdbeFunc;
  if (vf == nullptr || vf->nAux <= argIndex) {
    int oldCount = vf != nullptr ? vf->nAux : 0;
    // VdbeFunc already contains one AuxData, so argIndex more are enough: index 2 needs room for
    // three, the built-in one and two extra.
    int size = static_cast<int>(sizeof(VdbeFunc)) +
               argIndex * static_cast<int>(sizeof(AuxData));
    auto* grown = static_cast<VdbeFunc*>(tavrel3DbRealloc(ctx->s.db, vf, size));
    if (grown == nullptr) {
      if (destructor != nullptr && data != nullptr) destructor(data);
      return;
    }
    vf = grown;
    ctx->pVdbeFunc = vf;
    // The new slots must be zero, as their old data is examined below. Going from 1 slot to 3
    // clears slots 1 and 2 and keeps slot 0.
    std::memset(&vf->apAux[oldCount], 0,
                static_cast<std::size_t>(argIndex + 1 - oldCount) * sizeof(AuxData));
    vf->nAux = argIndex + 1;
    vf->func = ctx->pFunc;
  }
  AuxData* aux = &vf->apAux[argIndex];
  // The previous data of this argument is destroyed before its pointer is overwritten.
  if (aux->data != nullptr && aux->destructor != nullptr) aux->destructor(aux->data);
  aux->data = data;
  aux->destructor = destructor;
}

// ---------------------------------------------------------------------------------------------
// Registering functions.

FuncDef* tavrel3FindFunction(Connection* c, const char* name, int length, int argCount,
                             int encoding, int create) {
  FuncDef* def =
      tavrel3FindFunctionInHash(c, c->functions, name, length, argCount, encoding, create);
  // With create set, a null result can only mean that no entry could be made, which is recorded as
  // an allocation failure. A plain lookup that finds nothing records nothing.
  if (def == nullptr && create) c->allocFailed = 1;
  return def;
}

// Defines a function for this connection, replacing an exact match if there is one. The caller
// holds the connection's mutex and passes the result through tavrel3ApiExit. userData is stored as
// a bare pointer and has no destructor here.
int tavrel3CreateFunc(Connection* c, const char* name, int argCount, int encoding,
                      void* userData, void (*scalar)(tavrel3_context*, int, tavrel3_value**),
                      void (*step)(tavrel3_context*, int, tavrel3_value**),
                      void (*finalize)(tavrel3_context*)) {
  int length = 0;
  if (name != nullptr) {
    // Counting stops just past the length limit, so a very long name is not read to its end.
    int cap = c->limits[TAVREL_LIMIT_LENGTH];
    while (length <= cap && name[length] != 0) ++length;
  }
  // Accepts a scalar function alone, or step and finalize together. All three null also passes,
  // which leaves an entry with nothing to call and so disables the function. An argCount of -1
  // means any number of arguments.
  if (name == nullptr || (scalar != nullptr && (step != nullptr || finalize != nullptr)) ||
      (scalar == nullptr && ((step != nullptr) != (finalize != nullptr))) || argCount < -1 ||
      argCount > 127 || length >= 256) {
    tavrel3Error(c, TAVREL_ERROR, "bad parameters");
    return TAVREL_ERROR;
  }
  if (encoding == TAVREL_UTF16) encoding = TAVREL_UTF16LE;
  if (encoding == TAVREL_ANY) {
    // TAVREL_ANY becomes three entries. Two are made by these calls, and the UTF-16BE one by
    // carrying on below. If the second fails, the first stays registered.
    int rc = tavrel3CreateFunc(c, name, argCount, TAVREL_UTF8, userData, scalar, step, finalize);
    if (rc == TAVREL_OK) {
      rc = tavrel3CreateFunc(c, name, argCount, TAVREL_UTF16LE, userData, scalar, step,
                             finalize);
    }
    if (rc != TAVREL_OK) return rc;
    encoding = TAVREL_UTF16BE;
  }
  if (encoding < TAVREL_UTF8 || encoding > TAVREL_UTF16BE) {
    tavrel3Error(c, TAVREL_ERROR, "bad parameters");
    return TAVREL_ERROR;
  }
  FuncDef* existing = tavrel3FindFunctionInHash(c, c->functions, name, length, argCount,
                                                encoding, 0);
  // The lookup may return a near match, such as one with another encoding. Only a match in
  // encoding, argument count and name length is an entry about to be overwritten.
  if (existing != nullptr && existing->encoding == encoding && existing->argCount == argCount &&
      static_cast<int>(std::strlen(existing->name)) == length) {
    // A running statement may be calling the old function, so replacing it now is refused.
    if (c->activeStatementCount > 0) {
      tavrel3Error(c, TAVREL_BUSY,
                   "unable to delete/modify user-function due to active statements");
      return TAVREL_BUSY;
    }
    // Idle statements were compiled against the old definition and must be compiled again before
    // they next run.
    tavrel3ExpirePreparedStatements(c);
  }
  FuncDef* def = tavrel3FindFunction(c, name, length, argCount, encoding, 1);
  if (def == nullptr) return TAVREL_NOMEM;
  // The entry may be a reused one, so each field is set, the unused callbacks to null.
  def->flags = 0;
  def->argCount = static_cast<std::int16_t>(argCount);
  def->scalar = scalar;
  def->step = step;
  def->finalize = finalize;
  def->userData = userData;
  return TAVREL_OK;
}

int tavrel3_create_function(Connection* c, const char* name, int argCount, int encoding,
                            void* userData,
                            void (*scalar)(tavrel3_context*, int, tavrel3_value**),
                            void (*step)(tavrel3_context*, int, tavrel3_value**),
                            void (*finalize)(tavrel3_context*)) {
  if (!tavrel3SafetyCheckOk(c)) return TAVREL_MISUSE;
  MutexGuard guard(c->mutex);
  int rc = tavrel3CreateFunc(c, name, argCount, encoding, userData, scalar, step, finalize);
  return tavrel3ApiExit(c, rc);
}

int tavrel3_create_function16(Connection* c, const void* name, int argCount, int encoding,
                              void* userData,
                              void (*scalar)(tavrel3_context*, int, tavrel3_value**),
                              void (*step)(tavrel3_context*, int, tavrel3_value**),
                              void (*finalize)(tavrel3_context*)) {
  if (!tavrel3SafetyCheckOk(c)) return TAVREL_MISUSE;
  MutexGuard guard(c->mutex);
  Mem text;
  std::memset(&text, 0, sizeof(text));
  text.flags = MEM_Null;
  text.db = c;
  (void)tavrel3VdbeMemSetStr(&text, static_cast<const char*>(name), -1, TAVREL_UTF16LE,
                             TAVREL_STATIC);
  // The UTF-8 name lives in the temporary cell, which is therefore released after the registration
  // and not before.
  const char* utf8 = static_cast<const char*>(tavrel3ValueText(&text, TAVREL_UTF8));
  int rc = utf8 != nullptr
               ? tavrel3CreateFunc(c, utf8, argCount, encoding, userData, scalar, step, finalize)
               : TAVREL_NOMEM;
  tavrel3VdbeMemRelease(&text);
  return tavrel3ApiExit(c, rc);
}
