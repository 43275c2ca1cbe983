// PRAGMA compilation. Settings of the connection and its pagers change while compiling; what
// needs a transaction (cookies, page counts, integrity checks) becomes a small program. Every
// program ends with "Expire" so that the statement is compiled again for its next run: a pragma
// may be answered from state that changes between runs.
#include "codegen/pragma.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "btree/btree.h"
#include "codegen/dml.h"
#include "func/func.h"
#include "main/connection.h"
#include "os/mem.h"
#include "os/vfs.h"
#include "codegen/pragma_pager.h"
#include "parse/auth.h"
#include "parse/parse_int.h"
#include "parse/parse_tree.h"
#include "parse/schema.h"
#include "util/printf.h"
#include "util/util.h"
#include "vdbe/opcodes.h"
#include "vdbe/vdbe.h"

namespace {
// The flag pragmas and the connection-flag bits each sets or clears.
struct FlagPragma {
  const char* name;
  int mask;
};
constexpr FlagPragma kFlagPragmas[] = {
    {"full_column_names", TAVREL_FullColNames},
    {"short_column_names", TAVREL_ShortColNames},
    {"count_changes", TAVREL_CountRows},
    {"empty_result_callbacks", TAVREL_NullCallback},
    {"legacy_file_format", TAVREL_LegacyFileFmt},
    {"fullfsync", TAVREL_FullFSync},
    {"reverse_unordered_selects", TAVREL_ReverseOrder},
    {"ignore_check_constraints", TAVREL_IgnoreChecks},
    {"writable_schema", TAVREL_WriteSchema | TAVREL_RecoveryMode},
    {"omit_readlock", TAVREL_NoReadlock},
    {"read_uncommitted", TAVREL_ReadUncommitted},
};

// Journal mode names, indexed by PAGER_JOURNALMODE_*.
constexpr const char* kJournalModeNames[] = {"delete", "persist", "off", "truncate", "memory"};
}  // namespace

// ---------------------------------------------------------------------------------------------
// Value parsing.

// The integer a value starts with (0 when it starts with none), held at the bounds of the type
// when the digits go past them: a value typed out of range must not wrap into another setting.
static std::int64_t leadingInt64(const char* z) { return std::strtoll(z, nullptr, 10); }

static int leadingInt(const char* z) {
  std::int64_t n = leadingInt64(z);
  return n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n);
}

// A leading digit: its decimal number; otherwise the whole text compared without case with the
// level words; anything unknown is 1 (on).
static int getSafetyLevel(const char* z) {
  if (z == nullptr || z[0] == 0) return 1;
  if (z[0] >= '0' && z[0] <= '9') return leadingInt(z);
  struct Word {
    const char* text;
    int value;
  };
  static constexpr Word kWords[] = {{"on", 1},    {"no", 0},   {"off", 0}, {"false", 0},
                                    {"yes", 1},   {"true", 1}, {"full", 2}};
  for (const Word& w : kWords) {
    if (tavrel3StrICmp(z, w.text) == 0) return w.value;
  }
  return 1;
}

static int getBoolean(const char* z) { return getSafetyLevel(z) & 1; }

// A cache size: the magnitude of the number the value starts with, at most the largest int
// (so that neither the magnitude nor its negation can overflow).
static int getCacheSize(const char* z) {
  std::int64_t n = leadingInt64(z);
  if (n < 0) n = n == INT64_MIN ? INT64_MAX : -n;
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

// "none" 0, "full" 1, "incremental" 2, or a number 0-2; other numbers are 0.
static int getAutoVacuum(const char* z) {
  if (tavrel3StrICmp(z, "none") == 0) return BTREE_AUTOVACUUM_NONE;
  if (tavrel3StrICmp(z, "full") == 0) return BTREE_AUTOVACUUM_FULL;
  if (tavrel3StrICmp(z, "incremental") == 0) return BTREE_AUTOVACUUM_INCR;
  int n = leadingInt(z);
  return n >= 0 && n <= 2 ? n : 0;
}

// "0"-"2" by digit, "file" 1, "memory" 2, anything else 0.
static int getTempStore(const char* z) {
  if (z[0] >= '0' && z[0] <= '2') return z[0] - '0';
  if (tavrel3StrICmp(z, "file") == 0) return 1;
  if (tavrel3StrICmp(z, "memory") == 0) return 2;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Result helpers.

static void setColumns(Vdbe* v, int count, const char* const* names) {
  tavrel3VdbeSetNumCols(v, count);
  for (int i = 0; i < count; i++) tavrel3VdbeSetColName(v, i, 0, names[i], TAVREL_TRANSIENT);
}

// One row, one integer column named `name`.
static void returnSingleInt(Parse* parse, const char* name, std::int64_t value) {
  Vdbe* v = tavrel3GetVdbe(parse);
  Connection* c = parse->db;
  auto* boxed = static_cast<std::int64_t*>(tavrel3DbMallocRaw(c, sizeof(std::int64_t)));
  if (boxed == nullptr) return;
  *boxed = value;
  int r = schemaNewRegister(parse);
  setColumns(v, 1, &name);
  tavrel3VdbeAddOp4(v, OP_Int64, 0, r, 0, reinterpret_cast<const char*>(boxed), P4_INT64);
  tavrel3VdbeAddOp2(v, OP_ResultRow, r, 1);
}

// One row, one text column.
static void returnSingleText(Parse* parse, const char* name, const char* value) {
  Vdbe* v = tavrel3GetVdbe(parse);
  int r = schemaNewRegister(parse);
  setColumns(v, 1, &name);
  tavrel3VdbeAddOp4(v, OP_String8, 0, r, 0, value, P4_TRANSIENT);
  tavrel3VdbeAddOp2(v, OP_ResultRow, r, 1);
}

// Pager constants of the settings below (the pager's own header cannot meet the machine's).
constexpr int kJournalModeQuery = -1;
constexpr int kJournalModeDelete = 0;
constexpr int kJournalModeMemory = 4;
constexpr int kLockingModeQuery = -1;
constexpr int kLockingModeNormal = 0;
constexpr int kLockingModeExclusive = 1;

// ---------------------------------------------------------------------------------------------
// Pragmas that need more than a line.

// A flag pragma: true when `left` names one. With a value the bits are set or cleared and
// every prepared statement expires (their compiled form may depend on the flags).
static bool flagPragma(Parse* parse, const char* left, const char* right) {
  Connection* c = parse->db;
  for (const FlagPragma& p : kFlagPragmas) {
    if (tavrel3StrICmp(left, p.name) != 0) continue;
    Vdbe* v = tavrel3GetVdbe(parse);
    if (right == nullptr) {
      returnSingleInt(parse, p.name, (c->flags & p.mask) != 0);
      return true;
    }
    if (getBoolean(right)) {
      c->flags |= p.mask;
    } else {
      c->flags &= ~p.mask;
    }
    if (p.mask == TAVREL_ReadUncommitted) {
      for (int i = 0; i < c->databaseCount; i++) {
        Btree* bt = c->databases[i].btree;
        if (bt != nullptr) tavrel3BtreeSetReadUncommitted(bt, getBoolean(right));
      }
    }
    tavrel3VdbeAddOp2(v, OP_Expire, 0, 0);
    return true;
  }
  return false;
}

// Closes the temporary database so that it is made again under the new temp-store setting.
// Fails while the temporary database is in use.
static int invalidateTempStorage(Parse* parse) {
  Connection* c = parse->db;
  Btree* temp = c->databases[1].btree;
  if (temp == nullptr) return TAVREL_OK;
  if (!c->autoCommit || tavrel3BtreeIsInReadTrans(temp)) {
    tavrel3ErrorMsg(parse, "temporary storage cannot be changed from within a transaction");
    return TAVREL_ERROR;
  }
  (void)tavrel3BtreeClose(temp);  // nothing is written to a temporary file that must survive
  c->databases[1].btree = nullptr;
  tavrel3ResetInternalSchema(c, 0);
  return TAVREL_OK;
}

static void changeTempStorage(Parse* parse, const char* value) {
  Connection* c = parse->db;
  int ts = getTempStore(value);
  if (c->tempStore == ts) return;
  if (invalidateTempStorage(parse) != TAVREL_OK) return;
  c->tempStore = static_cast<std::uint8_t>(ts);
}

static void tempStoreDirectory(Parse* parse, const char* value) {
  Connection* c = parse->db;
  if (value == nullptr) {
    if (tavrel3_temp_directory != nullptr) {
      returnSingleText(parse, "temp_store_directory", tavrel3_temp_directory);
    }
    return;
  }
  if (value[0] != 0) {
    // The access check alone passes a writable regular file too, and every temporary file
    // would then fail to open. Asked about the name with a trailing separator, it answers
    // only for a directory.
    std::size_t n = std::strlen(value);
    char* asDirectory = tavrel3MPrintf(c, "%s%s", value, value[n - 1] == '/' ? "" : "/");
    if (asDirectory == nullptr) return;
    int writable = 0;
    int rc = tavrel3OsAccess(c->vfs, asDirectory, TAVREL_ACCESS_READWRITE, &writable);
    tavrel3DbFree(c, asDirectory);
    if (rc != TAVREL_OK || !writable) {
      tavrel3ErrorMsg(parse, "not a writable directory");
      return;
    }
  }
  if (c->tempStore <= 1 && invalidateTempStorage(parse) != TAVREL_OK) return;
  char* copy = nullptr;
  if (value[0] != 0) {
    std::size_t n = std::strlen(value);
    copy = static_cast<char*>(tavrel3Malloc(static_cast<int>(n + 1)));
    if (copy == nullptr) {
      c->allocFailed = 1;
      return;
    }
    std::memcpy(copy, value, n + 1);
  }
  tavrel3Free(tavrel3_temp_directory);
  tavrel3_temp_directory = copy;
}

static void defaultCacheSize(Parse* parse, int database, const char* value) {
  Connection* c = parse->db;
  Vdbe* v = tavrel3GetVdbe(parse);
  if (tavrel3ReadSchema(parse) != TAVREL_OK) return;
  if (value == nullptr) {
    // The stored value, its magnitude, or 2000 when it was never set.
    int r = schemaNewRegister(parse);
    int r2 = schemaNewRegister(parse);
    const char* name = "cache_size";
    setColumns(v, 1, &name);
    tavrel3VdbeUsesBtree(v, database);
    tavrel3VdbeAddOp2(v, OP_Transaction, database, 0);
    tavrel3VdbeAddOp3(v, OP_ReadCookie, database, r, 2);
    int done = tavrel3VdbeMakeLabel(v);
    tavrel3VdbeAddOp2(v, OP_IfPos, r, done);
    tavrel3VdbeAddOp2(v, OP_Integer, 0, r2);
    tavrel3VdbeAddOp3(v, OP_Subtract, r, r2, r);
    tavrel3VdbeAddOp2(v, OP_IfPos, r, done);
    tavrel3VdbeAddOp2(v, OP_Integer, 2000, r);
    tavrel3VdbeResolveLabel(v, done);
    tavrel3VdbeAddOp2(v, OP_ResultRow, r, 1);
    return;
  }
  int size = getCacheSize(value);
  tavrel3BeginWriteOperation(parse, 0, database);
  int r = schemaNewRegister(parse);
  int r2 = schemaNewRegister(parse);
  tavrel3VdbeAddOp2(v, OP_Integer, size, r);
  tavrel3VdbeAddOp3(v, OP_ReadCookie, database, r2, 2);
  int positive = tavrel3VdbeMakeLabel(v);
  tavrel3VdbeAddOp2(v, OP_IfPos, r2, positive);
  tavrel3VdbeAddOp2(v, OP_Integer, -size, r);
  tavrel3VdbeResolveLabel(v, positive);
  tavrel3VdbeAddOp3(v, OP_SetCookie, database, 2, r);
  Schema* s = c->databases[database].schema;
  if (s != nullptr) s->cacheSize = size;
  if (c->databases[database].btree != nullptr) {
    (void)tavrel3BtreeSetCacheSize(c->databases[database].btree, size);
  }
}

// PRAGMA journal_mode and locking_mode share their shape: unqualified, a setting goes to every
// attached database and becomes the connection's default. An unqualified locking_mode query
// answers that default; a journal_mode query answers the mode in force in the database named
// (main when unqualified), which for an in-memory database is always "memory" whatever the
// default for files attached later says.
static void journalMode(Parse* parse, int database, bool qualified, const char* value) {
  Connection* c = parse->db;
  int mode = kJournalModeQuery;
  // An empty value names no mode: it would otherwise prefix the first name tried and switch
  // the journal to memory, which a crash can leave the file damaged under.
  if (value != nullptr && value[0] != 0) {
    std::size_t n = std::strlen(value);
    mode = kJournalModeMemory;
    while (mode >= 0 && tavrel3StrNICmp(value, kJournalModeNames[mode], static_cast<int>(n)) != 0) {
      mode--;
    }
  }
  if (mode == kJournalModeQuery) {
    mode = tavrel3PragmaJournalMode(c->databases[database].btree, mode, c->defaultJournalMode);
  } else {
    if (!qualified) {
      for (int i = 1; i < c->databaseCount; i++) {
        (void)tavrel3PragmaJournalMode(c->databases[i].btree, mode, mode);
      }
      c->defaultJournalMode = static_cast<std::uint8_t>(mode);
    }
    mode = tavrel3PragmaJournalMode(c->databases[database].btree, mode, mode);
  }
  if (mode < 0 || mode > kJournalModeMemory) mode = kJournalModeDelete;
  returnSingleText(parse, "journal_mode", kJournalModeNames[mode]);
}

static void lockingMode(Parse* parse, int database, bool qualified, const char* value) {
  Connection* c = parse->db;
  int mode = kLockingModeQuery;
  if (value != nullptr) {
    if (tavrel3StrICmp(value, "exclusive") == 0) mode = kLockingModeExclusive;
    if (tavrel3StrICmp(value, "normal") == 0) mode = kLockingModeNormal;
  }
  if (!qualified && mode == kLockingModeQuery) {
    mode = c->defaultLockingMode;
  } else {
    if (!qualified) {
      for (int i = 2; i < c->databaseCount; i++) {
        (void)tavrel3PragmaLockingMode(c->databases[i].btree, mode, mode);
      }
      c->defaultLockingMode = static_cast<std::uint8_t>(mode);
    }
    mode = tavrel3PragmaLockingMode(c->databases[database].btree, mode, mode);
  }
  returnSingleText(parse, "locking_mode",
                   mode == kLockingModeExclusive ? "exclusive" : "normal");
}

static void autoVacuum(Parse* parse, int database, const char* value) {
  Connection* c = parse->db;
  Vdbe* v = tavrel3GetVdbe(parse);
  Btree* bt = c->databases[database].btree;
  if (value == nullptr) {
    returnSingleInt(parse, "auto_vacuum", bt != nullptr ? tavrel3BtreeGetAutoVacuum(bt) : 0);
    return;
  }
  int mode = getAutoVacuum(value);
  c->nextAutoVacuum = static_cast<std::int8_t>(mode);
  if (bt == nullptr || tavrel3BtreeSetAutoVacuum(bt, mode) != TAVREL_OK) return;
  if (mode != BTREE_AUTOVACUUM_FULL && mode != BTREE_AUTOVACUUM_INCR) return;
  // A database that already has a largest-root-page value was made with auto-vacuum: record
  // whether it is incremental. One without it gets the mode when its first table is made.
  int r = schemaNewRegister(parse);
  tavrel3VdbeUsesBtree(v, database);
  tavrel3VdbeAddOp2(v, OP_Transaction, database, 1);
  tavrel3VdbeAddOp3(v, OP_ReadCookie, database, r, 3);
  int set = tavrel3VdbeMakeLabel(v);
  tavrel3VdbeAddOp3(v, OP_If, r, set, 0);
  tavrel3VdbeAddOp2(v, OP_Halt, TAVREL_OK, 2);
  tavrel3VdbeResolveLabel(v, set);
  tavrel3VdbeAddOp2(v, OP_Integer, mode - 1, r);
  tavrel3VdbeAddOp3(v, OP_SetCookie, database, 6, r);
}

static void incrementalVacuum(Parse* parse, int database, const char* value) {
  Vdbe* v = tavrel3GetVdbe(parse);
  if (tavrel3ReadSchema(parse) != TAVREL_OK) return;
  int limit = 0;
  if (value == nullptr || !tavrel3GetInt32(value, &limit) || limit <= 0) limit = 0x7fffffff;
  tavrel3BeginWriteOperation(parse, 0, database);
  int r = schemaNewRegister(parse);
  tavrel3VdbeAddOp2(v, OP_Integer, limit, r);
  int loop = tavrel3VdbeAddOp1(v, OP_IncrVacuum, database);
  tavrel3VdbeAddOp2(v, OP_ResultRow, r, 0);  // an empty row per freed page
  tavrel3VdbeAddOp2(v, OP_AddImm, r, -1);
  tavrel3VdbeAddOp2(v, OP_IfPos, r, loop);
  tavrel3VdbeJumpHere(v, loop);
}

// Cookie pragmas: schema_version (cookie 0) and user_version (cookie 5), named as written.
static void cookiePragma(Parse* parse, int database, const char* left, int cookie,
                         const char* value) {
  Vdbe* v = tavrel3GetVdbe(parse);
  int r = schemaNewRegister(parse);
  tavrel3VdbeUsesBtree(v, database);
  if (value != nullptr) {
    tavrel3VdbeAddOp2(v, OP_Transaction, database, 1);
    tavrel3VdbeAddOp2(v, OP_Integer, leadingInt(value), r);
    tavrel3VdbeAddOp3(v, OP_SetCookie, database, cookie, r);
    return;
  }
  setColumns(v, 1, &left);
  tavrel3VdbeAddOp2(v, OP_Transaction, database, 0);
  tavrel3VdbeAddOp3(v, OP_ReadCookie, database, r, cookie);
  tavrel3VdbeAddOp2(v, OP_ResultRow, r, 1);
}

static void encodingPragma(Parse* parse, const char* value) {
  Connection* c = parse->db;
  struct Name {
    const char* text;
    std::uint8_t encoding;  // 0: native UTF-16
  };
  static constexpr Name kNames[] = {
      {"UTF8", TAVREL_UTF8},         {"UTF-8", TAVREL_UTF8},       {"UTF-16le", TAVREL_UTF16LE},
      {"UTF-16be", TAVREL_UTF16BE},  {"UTF16le", TAVREL_UTF16LE},  {"UTF16be", TAVREL_UTF16BE},
      {"UTF-16", 0},                 {"UTF16", 0},
  };
  Schema* main = c->databases[0].schema;
  if (value == nullptr) {
    if (tavrel3ReadSchema(parse) != TAVREL_OK) return;
    int e = main != nullptr ? main->encoding : TAVREL_UTF8;
    const char* name = e == TAVREL_UTF16LE ? "UTF-16le" : e == TAVREL_UTF16BE ? "UTF-16be" : "UTF-8";
    returnSingleText(parse, "encoding", name);
    return;
  }
  // Once the main database holds a schema its encoding is fixed; the value is then ignored.
  if (main != nullptr && (main->flags & DB_SchemaLoaded) && !(main->flags & DB_Empty)) return;
  for (const Name& n : kNames) {
    if (tavrel3StrICmp(value, n.text) == 0) {
      if (main != nullptr) main->encoding = n.encoding != 0 ? n.encoding : TAVREL_UTF16LE;
      return;
    }
  }
  tavrel3ErrorMsg(parse, "unsupported encoding: %s", value);
}

// ---------------------------------------------------------------------------------------------
// Schema reports.

static void tableInfo(Parse* parse, const char* database, const char* value) {
  Connection* c = parse->db;
  Vdbe* v = tavrel3GetVdbe(parse);
  if (tavrel3ReadSchema(parse) != TAVREL_OK) return;
  Table* table = tavrel3FindTable(c, value, database);
  if (table == nullptr) return;
  if (tavrel3ViewGetColumnNames(parse, table) != 0) return;
  static constexpr const char* kNames[] = {"cid", "name", "type", "notnull", "dflt_value", "pk"};
  setColumns(v, 6, kNames);
  int base = parse->registerCount + 1;
  parse->registerCount += 6;
  int shown = 0;
  for (int i = 0; i < table->columnCount; i++) {
    const Column* col = &table->columns[i];
    if (col->isHidden) continue;
    tavrel3VdbeAddOp2(v, OP_Integer, shown++, base);
    tavrel3VdbeAddOp4(v, OP_String8, 0, base + 1, 0, col->name, P4_TRANSIENT);
    tavrel3VdbeAddOp4(v, OP_String8, 0, base + 2, 0, col->type != nullptr ? col->type : "",
                      P4_TRANSIENT);
    tavrel3VdbeAddOp2(v, OP_Integer, col->notNull != 0, base + 3);
    const Expr* dflt = col->defaultValue;
    if (dflt != nullptr && dflt->span.text != nullptr) {
      char* text = tavrel3MPrintf(c, "%.*s", static_cast<int>(dflt->span.length),
                                  reinterpret_cast<const char*>(dflt->span.text));
      tavrel3VdbeAddOp4(v, OP_String8, 0, base + 4, 0, text, P4_DYNAMIC);
    } else {
      tavrel3VdbeAddOp2(v, OP_Null, 0, base + 4);
    }
    tavrel3VdbeAddOp2(v, OP_Integer, col->isPrimaryKey != 0, base + 5);
    tavrel3VdbeAddOp2(v, OP_ResultRow, base, 6);
  }
}

static void indexInfo(Parse* parse, const char* database, const char* value) {
  Connection* c = parse->db;
  Vdbe* v = tavrel3GetVdbe(parse);
  if (tavrel3ReadSchema(parse) != TAVREL_OK) return;
  Index* index = tavrel3FindIndex(c, value, database);
  if (index == nullptr) return;
  static constexpr const char* kNames[] = {"seqno", "cid", "name"};
  setColumns(v, 3, kNames);
  int base = parse->registerCount + 1;
  parse->registerCount += 3;
  for (int i = 0; i < index->columnCount; i++) {
    int column = index->columns[i];
    tavrel3VdbeAddOp2(v, OP_Integer, i, base);
    tavrel3VdbeAddOp2(v, OP_Integer, column, base + 1);
    tavrel3VdbeAddOp4(v, OP_String8, 0, base + 2, 0, index->table->columns[column].name,
                      P4_TRANSIENT);
    tavrel3VdbeAddOp2(v, OP_ResultRow, base, 3);
  }
}

static void indexList(Parse* parse, const char* database, const char* value) {
  Connection* c = parse->db;
  Vdbe* v = tavrel3GetVdbe(parse);
  if (tavrel3ReadSchema(parse) != TAVREL_OK) return;
  Table* table = tavrel3FindTable(c, value, database);
  if (table == nullptr || table->indexes == nullptr) return;
  static constexpr const char* kNames[] = {"seq", "name", "unique"};
  setColumns(v, 3, kNames);
  int base = parse->registerCount + 1;
  parse->registerCount += 3;
  int i = 0;
  for (Index* index = table->indexes; index != nullptr; index = index->next, i++) {
    tavrel3VdbeAddOp2(v, OP_Integer, i, base);
    tavrel3VdbeAddOp4(v, OP_String8, 0, base + 1, 0, index->name, P4_TRANSIENT);
    tavrel3VdbeAddOp2(v, OP_Integer, index->conflict != 0, base + 2);
    tavrel3VdbeAddOp2(v, OP_ResultRow, base, 3);
  }
}

static void databaseList(Parse* parse) {
  Connection* c = parse->db;
  Vdbe* v = tavrel3GetVdbe(parse);
  if (tavrel3ReadSchema(parse) != TAVREL_OK) return;
  static constexpr const char* kNames[] = {"seq", "name", "file"};
  setColumns(v, 3, kNames);
  int base = parse->registerCount + 1;
  parse->registerCount += 3;
  for (int i = 0; i < c->databaseCount; i++) {
    Btree* bt = c->databases[i].btree;
    if (bt == nullptr) continue;
    const char* file = tavrel3BtreeGetFilename(bt);
    tavrel3VdbeAddOp2(v, OP_Integer, i, base);
    tavrel3VdbeAddOp4(v, OP_String8, 0, base + 1, 0, c->databases[i].name, P4_TRANSIENT);
    tavrel3VdbeAddOp4(v, OP_String8, 0, base + 2, 0, file != nullptr ? file : "", P4_TRANSIENT);
    tavrel3VdbeAddOp2(v, OP_ResultRow, base, 3);
  }
}

static void collationList(Parse* parse) {
  Connection* c = parse->db;
  Vdbe* v = tavrel3GetVdbe(parse);
  static constexpr const char* kNames[] = {"seq", "name"};
  setColumns(v, 2, kNames);
  int base = parse->registerCount + 1;
  parse->registerCount += 2;
  int i = 0;
  for (HashElem* e = tavrel3HashFirst(&c->collations); e != nullptr; e = tavrel3HashNext(e)) {
    const auto* group = static_cast<const CollSeq*>(tavrel3HashData(e));
    tavrel3VdbeAddOp2(v, OP_Integer, i++, base);
    tavrel3VdbeAddOp4(v, OP_String8, 0, base + 1, 0, group->name, P4_TRANSIENT);
    tavrel3VdbeAddOp2(v, OP_ResultRow, base, 2);
  }
}

static const char* actionName(int action) {
  switch (action) {
    case 7: return "SET NULL";
    case 8: return "SET DEFAULT";
    case 9: return "CASCADE";
    default: return "RESTRICT";
  }
}

static void foreignKeyList(Parse* parse, const char* database, const char* value) {
  Connection* c = parse->db;
  Vdbe* v = tavrel3GetVdbe(parse);
  if (tavrel3ReadSchema(parse) != TAVREL_OK) return;
  Table* table = tavrel3FindTable(c, value, database);
  if (table == nullptr || table->foreignKeys == nullptr) return;
  static constexpr const char* kNames[] = {"id",   "seq",       "table",     "from",
                                           "to",   "on_update", "on_delete", "match"};
  setColumns(v, 8, kNames);
  int base = parse->registerCount + 1;
  parse->registerCount += 8;
  int id = 0;
  for (ForeignKey* fk = table->foreignKeys; fk != nullptr; fk = fk->nextFrom, id++) {
    for (int j = 0; j < fk->columnCount; j++) {
      const ForeignKeyColumn& col = fk->columns[j];
      tavrel3VdbeAddOp2(v, OP_Integer, id, base);
      tavrel3VdbeAddOp2(v, OP_Integer, j, base + 1);
      tavrel3VdbeAddOp4(v, OP_String8, 0, base + 2, 0, fk->to, P4_TRANSIENT);
      tavrel3VdbeAddOp4(v, OP_String8, 0, base + 3, 0, table->columns[col.from].name,
                        P4_TRANSIENT);
      if (col.to != nullptr) {
        tavrel3VdbeAddOp4(v, OP_String8, 0, base + 4, 0, col.to, P4_TRANSIENT);
      } else {
        tavrel3VdbeAddOp2(v, OP_Null, 0, base + 4);
      }
      tavrel3VdbeAddOp4(v, OP_String8, 0, base + 5, 0, actionName(fk->updateConflict),
                        P4_STATIC);
      tavrel3VdbeAddOp4(v, OP_String8, 0, base + 6, 0, actionName(fk->deleteConflict),
                        P4_STATIC);
      tavrel3VdbeAddOp4(v, OP_String8, 0, base + 7, 0, "NONE", P4_STATIC);
      tavrel3VdbeAddOp2(v, OP_ResultRow, base, 8);
    }
  }
}

// integrity_check and quick_check. Register `allowance` counts down the errors still to be
// reported; when it runs out the program halts with the rows so far.
static void integrityCheck(Parse* parse, int onlyDatabase, bool qualified, bool quick,
                           const char* value) {
  Connection* c = parse->db;
  Vdbe* v = tavrel3GetVdbe(parse);
  if (tavrel3ReadSchema(parse) != TAVREL_OK) return;
  const char* name = "integrity_check";
  setColumns(v, 1, &name);
  int limit = 100;
  if (value != nullptr) {
    limit = leadingInt(value);
    if (limit <= 0) limit = 100;
  }
  int allowance = schemaNewRegister(parse);
  int message = schemaNewRegister(parse);
  tavrel3VdbeAddOp2(v, OP_Integer, limit, allowance);
  for (int i = 0; i < c->databaseCount; i++) {
    if (qualified && i != onlyDatabase) continue;
    AttachedDb* slot = &c->databases[i];
    if (slot->btree == nullptr || slot->schema == nullptr) continue;
    Schema* s = slot->schema;
    tavrel3CodeVerifySchema(parse, i);
    // Stop at once when no allowance is left.
    int go = tavrel3VdbeAddOp1(v, OP_IfPos, allowance);
    tavrel3VdbeAddOp2(v, OP_Halt, 0, 0);
    tavrel3VdbeJumpHere(v, go);
    // Root pages of the master table, every table and every index.
    int count = 0;
    int first = parse->registerCount + 1;
    tavrel3VdbeAddOp2(v, OP_Integer, kMasterRoot, first + count++);
    for (HashElem* e = tavrel3HashFirst(&s->tables); e != nullptr; e = tavrel3HashNext(e)) {
      auto* table = static_cast<Table*>(tavrel3HashData(e));
      if (table->rootPage <= 0) continue;
      // The master table may be in the hash too; its root is already listed.
      if (table->rootPage != kMasterRoot) {
        tavrel3VdbeAddOp2(v, OP_Integer, table->rootPage, first + count++);
      }
      for (Index* index = table->indexes; index != nullptr; index = index->next) {
        tavrel3VdbeAddOp2(v, OP_Integer, index->rootPage, first + count++);
      }
    }
    parse->registerCount += count + 1;
    tavrel3VdbeAddOp3(v, OP_IntegrityCk, first, count, allowance);
    tavrel3VdbeChangeP5(v, static_cast<std::uint8_t>(i));
    int ok = tavrel3VdbeAddOp2(v, OP_IsNull, first, 0);
    char* header = tavrel3MPrintf(c, "*** in database %s ***\n", slot->name);
    tavrel3VdbeAddOp4(v, OP_String8, 0, message, 0, header, P4_DYNAMIC);
    tavrel3VdbeAddOp3(v, OP_Concat, first, message, message);
    tavrel3VdbeAddOp2(v, OP_ResultRow, message, 1);
    tavrel3VdbeJumpHere(v, ok);

    if (quick) continue;
    // Every row must be in every index of its table, and no index may hold more entries.
    for (HashElem* e = tavrel3HashFirst(&s->tables); e != nullptr; e = tavrel3HashNext(e)) {
      auto* table = static_cast<Table*>(tavrel3HashData(e));
      if (table->rootPage <= 0 || table->indexes == nullptr) continue;
      int stop = tavrel3VdbeAddOp1(v, OP_IfPos, allowance);
      tavrel3VdbeAddOp2(v, OP_Halt, 0, 0);
      tavrel3VdbeJumpHere(v, stop);
      int tableCursor = parse->cursorCount++;
      tavrel3OpenTable(parse, tableCursor, i, table, OP_OpenRead);
      int indexCount = 0;
      for (Index* index = table->indexes; index != nullptr; index = index->next) {
        KeyInfo* key = tavrel3IndexKeyinfo(parse, index);
        tavrel3VdbeAddOp4(v, OP_OpenRead, parse->cursorCount + indexCount, index->rootPage, i,
                          reinterpret_cast<const char*>(key), P4_KEYINFO_HANDOFF);
        indexCount++;
      }
      int firstIndexCursor = parse->cursorCount;
      parse->cursorCount += indexCount;
      int rows = schemaNewRegister(parse);
      int rowid = schemaNewRegister(parse);
      tavrel3VdbeAddOp2(v, OP_Integer, 0, rows);
      int loopEnd = tavrel3VdbeMakeLabel(v);
      tavrel3VdbeAddOp2(v, OP_Rewind, tableCursor, loopEnd);
      int loopTop = tavrel3VdbeCurrentAddr(v);
      tavrel3VdbeAddOp2(v, OP_AddImm, rows, 1);
      int j = 0;
      for (Index* index = table->indexes; index != nullptr; index = index->next, j++) {
        // The key the index must hold for this row, made as INSERT makes it.
        int record = schemaNewRegister(parse);
        (void)tavrel3GenerateIndexKey(parse, index, tableCursor, record, 1);
        int present = tavrel3VdbeAddOp3(v, OP_Found, firstIndexCursor + j, 0, record);
        tavrel3VdbeAddOp2(v, OP_AddImm, allowance, -1);
        tavrel3VdbeAddOp4(v, OP_String8, 0, message, 0, "rowid ", P4_STATIC);
        tavrel3VdbeAddOp2(v, OP_Rowid, tableCursor, rowid);
        tavrel3VdbeAddOp3(v, OP_Concat, rowid, message, message);
        char* tail = tavrel3MPrintf(c, " missing from index %s", index->name);
        tavrel3VdbeAddOp4(v, OP_String8, 0, rowid, 0, tail, P4_DYNAMIC);
        tavrel3VdbeAddOp3(v, OP_Concat, rowid, message, message);
        tavrel3VdbeAddOp2(v, OP_ResultRow, message, 1);
        int more = tavrel3VdbeAddOp1(v, OP_IfPos, allowance);
        tavrel3VdbeAddOp2(v, OP_Halt, 0, 0);
        tavrel3VdbeJumpHere(v, more);
        tavrel3VdbeJumpHere(v, present);
      }
      tavrel3VdbeAddOp2(v, OP_Next, tableCursor, loopTop);
      tavrel3VdbeResolveLabel(v, loopEnd);
      j = 0;
      for (Index* index = table->indexes; index != nullptr; index = index->next, j++) {
        int entries = schemaNewRegister(parse);
        tavrel3VdbeAddOp2(v, OP_Count, firstIndexCursor + j, entries);
        int same = tavrel3VdbeAddOp3(v, OP_Eq, entries, 0, rows);
        tavrel3VdbeAddOp2(v, OP_AddImm, allowance, -1);
        char* text = tavrel3MPrintf(c, "wrong # of entries in index %s", index->name);
        tavrel3VdbeAddOp4(v, OP_String8, 0, message, 0, text, P4_DYNAMIC);
        tavrel3VdbeAddOp2(v, OP_ResultRow, message, 1);
        tavrel3VdbeJumpHere(v, same);
      }
      tavrel3VdbeAddOp1(v, OP_Close, tableCursor);
      for (int k = 0; k < indexCount; k++) tavrel3VdbeAddOp1(v, OP_Close, firstIndexCursor + k);
    }
  }
  // "ok" when the allowance was never touched.
  tavrel3VdbeAddOp2(v, OP_AddImm, allowance, -limit);
  int none = tavrel3VdbeAddOp1(v, OP_IfNeg, allowance);
  tavrel3VdbeAddOp4(v, OP_String8, 0, message, 0, "ok", P4_STATIC);
  tavrel3VdbeAddOp2(v, OP_ResultRow, message, 1);
  tavrel3VdbeJumpHere(v, none);
}

// ---------------------------------------------------------------------------------------------

void tavrel3Pragma(Parse* parse, const Token* name1, const Token* name2, const Token* value,
                   int minus) {
  Connection* c = parse->db;
  if (parse->errorCount > 0 || c->allocFailed) return;
  Vdbe* v = tavrel3GetVdbe(parse);
  if (v == nullptr) return;
  const Token* id = nullptr;
  int database = tavrel3TwoPartName(parse, name1, name2, &id);
  if (database < 0) return;
  bool qualified = name2 != nullptr && name2->length > 0;
  if (database == 1 && tavrel3OpenTempDatabase(parse) != TAVREL_OK) return;
  char* left = tavrel3NameFromToken(c, id);
  if (left == nullptr) return;
  char* right = nullptr;
  if (value != nullptr && value->text != nullptr) {
    right = minus ? tavrel3MPrintf(c, "-%T", value) : tavrel3NameFromToken(c, value);
    if (right == nullptr) {
      tavrel3DbFree(c, left);
      return;
    }
  }
  const char* dbName = qualified ? c->databases[database].name : nullptr;
  if (tavrel3AuthCheck(parse, TAVREL_PRAGMA, left, right, dbName) != TAVREL_OK) {
    tavrel3DbFree(c, left);
    tavrel3DbFree(c, right);
    return;
  }
  AttachedDb* slot = &c->databases[database];
  Btree* bt = slot->btree;
  // The object of a schema report is found as any table name is: in the database named, or
  // when unqualified in temp, main and then the attached databases.
  const char* objectDb = qualified ? slot->name : nullptr;

  if (tavrel3StrICmp(left, "default_cache_size") == 0) {
    defaultCacheSize(parse, database, right);
  } else if (tavrel3StrICmp(left, "page_size") == 0) {
    if (right == nullptr) {
      returnSingleInt(parse, "page_size", bt != nullptr ? tavrel3BtreeGetPageSize(bt) : 0);
    } else {
      // Remembered for VACUUM; the B-tree ignores it once the size is fixed.
      c->nextPageSize = leadingInt(right);
      if (bt != nullptr && tavrel3BtreeSetPageSize(bt, c->nextPageSize, -1) == TAVREL_NOMEM) {
        c->allocFailed = 1;
      }
    }
  } else if (tavrel3StrICmp(left, "max_page_count") == 0) {
    int n = right != nullptr ? leadingInt(right) : 0;
    n = tavrel3PragmaMaxPageCount(bt, n, n);
    returnSingleInt(parse, "max_page_count", n);
  } else if (tavrel3StrICmp(left, "page_count") == 0) {
    if (tavrel3ReadSchema(parse) == TAVREL_OK) {
      int r = schemaNewRegister(parse);
      const char* name = "page_count";
      setColumns(v, 1, &name);
      tavrel3VdbeUsesBtree(v, database);
      tavrel3VdbeAddOp2(v, OP_Transaction, database, 0);
      tavrel3VdbeAddOp2(v, OP_Pagecount, database, r);
      tavrel3VdbeAddOp2(v, OP_ResultRow, r, 1);
    }
  } else if (tavrel3StrICmp(left, "locking_mode") == 0) {
    lockingMode(parse, database, qualified, right);
  } else if (tavrel3StrICmp(left, "journal_mode") == 0) {
    journalMode(parse, database, qualified, right);
  } else if (tavrel3StrICmp(left, "journal_size_limit") == 0) {
    std::int64_t limit = -2;  // asks only
    if (right != nullptr) {
      limit = leadingInt64(right);
      if (limit < -1) limit = -1;
    }
    limit = tavrel3PragmaJournalSizeLimit(bt, limit, limit < -1 ? -1 : limit);
    returnSingleInt(parse, "journal_size_limit", limit);
  } else if (tavrel3StrICmp(left, "auto_vacuum") == 0) {
    autoVacuum(parse, database, right);
  } else if (tavrel3StrICmp(left, "incremental_vacuum") == 0) {
    incrementalVacuum(parse, database, right);
  } else if (tavrel3StrICmp(left, "cache_size") == 0) {
    if (tavrel3ReadSchema(parse) == TAVREL_OK) {
      Schema* s = slot->schema;
      if (right == nullptr) {
        // A schema not read from its file yet has the size every B-tree opens with.
        returnSingleInt(parse, "cache_size",
                        s != nullptr && s->cacheSize > 0 ? s->cacheSize : 2000);
      } else {
        int size = getCacheSize(right);
        if (s != nullptr) s->cacheSize = size;
        if (bt != nullptr) (void)tavrel3BtreeSetCacheSize(bt, size);
      }
    }
  } else if (tavrel3StrICmp(left, "temp_store") == 0) {
    if (right == nullptr) {
      returnSingleInt(parse, "temp_store", c->tempStore);
    } else {
      changeTempStorage(parse, right);
    }
  } else if (tavrel3StrICmp(left, "temp_store_directory") == 0) {
    tempStoreDirectory(parse, right);
  } else if (tavrel3StrICmp(left, "synchronous") == 0) {
    if (right == nullptr) {
      returnSingleInt(parse, "synchronous", slot->safetyLevel - 1);
    } else if (!c->autoCommit) {
      tavrel3ErrorMsg(parse, "Safety level may not be changed inside a transaction");
    } else {
      // Levels beyond FULL are FULL: the pager knows no other.
      int level = getSafetyLevel(right);
      if (level < 0) level = 0;
      if (level > 2) level = 2;
      slot->safetyLevel = static_cast<std::uint8_t>(level + 1);
    }
  } else if (flagPragma(parse, left, right)) {
    // done
  } else if (tavrel3StrICmp(left, "table_info") == 0) {
    if (right != nullptr) tableInfo(parse, objectDb, right);
  } else if (tavrel3StrICmp(left, "index_info") == 0) {
    if (right != nullptr) indexInfo(parse, objectDb, right);
  } else if (tavrel3StrICmp(left, "index_list") == 0) {
    if (right != nullptr) indexList(parse, objectDb, right);
  } else if (tavrel3StrICmp(left, "database_list") == 0) {
    databaseList(parse);
  } else if (tavrel3StrICmp(left, "collation_list") == 0) {
    collationList(parse);
  } else if (tavrel3StrICmp(left, "foreign_key_list") == 0) {
    if (right != nullptr) foreignKeyList(parse, objectDb, right);
  } else if (tavrel3StrICmp(left, "case_sensitive_like") == 0) {
    if (right != nullptr) {
      int rc = tavrel3RegisterLikeFunctions(c, getBoolean(right));
      if (rc == TAVREL_NOMEM) c->allocFailed = 1;
    }
  } else if (tavrel3StrICmp(left, "integrity_check") == 0 ||
             tavrel3StrICmp(left, "quick_check") == 0) {
    integrityCheck(parse, database, qualified, tavrel3StrICmp(left, "quick_check") == 0, right);
  } else if (tavrel3StrICmp(left, "encoding") == 0) {
    encodingPragma(parse, right);
  } else if (tavrel3StrICmp(left, "schema_version") == 0) {
    cookiePragma(parse, database, left, 0, right);
  } else if (tavrel3StrICmp(left, "user_version") == 0) {
    cookiePragma(parse, database, left, 5, right);
  } else if (tavrel3StrICmp(left, "freelist_count") == 0) {
    int r = schemaNewRegister(parse);
    const char* name = "freelist_count";
    setColumns(v, 1, &name);
    tavrel3VdbeUsesBtree(v, database);
    tavrel3VdbeAddOp2(v, OP_Transaction, database, 0);
    // The negative-database form reads meta value 0, the free-page count.
    tavrel3VdbeAddOp3(v, OP_ReadCookie, -(database + 1), r, 1);
    tavrel3VdbeAddOp2(v, OP_ResultRow, r, 1);
  }
  // Any other name is accepted and does nothing.

  if (parse->errorCount == 0 && !c->allocFailed) {
    tavrel3VdbeAddOp2(v, OP_Expire, 1, 0);
    // The pager follows the database's synchronous level and the fullfsync flag. The B-tree is
    // looked up again: temp_store may have closed the temporary database's.
    Btree* now = c->databases[database].btree;
    if (c->autoCommit && now != nullptr) {
      tavrel3PragmaSafetyLevel(now, c->databases[database].safetyLevel,
                               (c->flags & TAVREL_FullFSync) != 0);
    }
  }
  tavrel3DbFree(c, left);
  tavrel3DbFree(c, right);
}
