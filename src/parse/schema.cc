// Schema records and their upkeep: the connection's database array, name lookups, collation
// lookups, freeing and resetting schemas, loading a schema by replaying the CREATE statements
// of its master table, and the helpers that tie a program to the schema cookie. A schema that
// failed to load is left reset (empty, not loaded) so the next statement tries again.
#include "parse/schema.h"

#include <cstdarg>
#include <climits>
#include <cstring>

#include "btree/btree.h"
#include "codegen/pragma.h"
#include "parse/parse_int.h"
#include "parse/schema_int.h"
#include "util/utf.h"
#include "vdbe/vdbe.h"
#include "vtab/vtab.h"

// Gives each database slot one Schema of hash tables, which tavrel3SchemaGet makes empty,
// tavrel3InitOne fills and tavrel3SchemaFree empties again for reuse. Filling runs a SELECT over
// the master table and passes its rows to tavrel3InitCallback, which prepares the stored SQL text
// while initBusy is set. Name checks, collation lookups and tavrel3ReadSchema read that flag and
// act differently during a load. Slot 0 is main, slot 1 is temp, and attached databases follow
// from 2. The helpers at the end note in the Parse which databases and tables a program uses, with
// the cookie each schema had at compile time.
bool schemaIsReserved(const char* name) {
  return name != nullptr && tavrel3StrNICmp(name, "tavrel_", 7) == 0;
}

// ---------------------------------------------------------------------------------------------
// The database array.

static void schemaInitHashes(Schema* s) {
  // A B-tree can hand back a record that is already set up and full of tables, so a second call
  // has to leave the hashes alone or their contents would be lost.
  if (s->initialised) return;
  tavrel3HashInit(&s->tables, 0);
  tavrel3HashInit(&s->indexes, 0);
  tavrel3HashInit(&s->triggers, 0);
  tavrel3HashInit(&s->foreignKeys, 1);
  s->encoding = TAVREL_UTF8;
  s->initialised = 1;
}

// With a B-tree the record belongs to the B-tree, which gets tavrel3SchemaFree as the callback for
// emptying it. Without one it is a plain allocation that the slot owns. freeSlotSchema relies on
// this split. A null result also sets allocFailed.
Schema* tavrel3SchemaGet(Connection* c, Btree* btree) {
  Schema* s;
  if (btree != nullptr) {
    // A shared file's schema is set up under the file's mutex: another thread's connection
    // may be getting it at the same moment.
    tavrel3BtreeEnter(btree);
    s = static_cast<Schema*>(tavrel3BtreeSchema(btree, sizeof(Schema), tavrel3SchemaFree));
    if (s != nullptr) schemaInitHashes(s);
    tavrel3BtreeLeave(btree);
  } else {
    s = static_cast<Schema*>(tavrel3DbMallocZero(nullptr, sizeof(Schema)));
    if (s != nullptr) schemaInitHashes(s);
  }
  if (s == nullptr) c->allocFailed = 1;
  return s;
}

// May be called repeatedly: an existing array is kept. The array is attached to the connection
// after every piece has been allocated, so a failure leaves databases null and a later call starts
// afresh. Main has no schema record yet; tavrel3SchemaSetMainBtree gives it one.
int tavrel3SchemaSetupDatabases(Connection* c) {
  if (c->databases != nullptr) return TAVREL_OK;
  auto* dbs = static_cast<AttachedDb*>(tavrel3DbMallocZero(nullptr, 2 * sizeof(AttachedDb)));
  if (dbs == nullptr) {
    c->allocFailed = 1;
    return TAVREL_NOMEM;
  }
  dbs[0].name = tavrel3DbStrDup(nullptr, "main");
  dbs[1].name = tavrel3DbStrDup(nullptr, "temp");
  dbs[0].safetyLevel = 3;
  dbs[1].safetyLevel = 1;
  dbs[1].schema = tavrel3SchemaGet(c, nullptr);
  // A single test covers the three allocations. The new temp schema holds no objects yet, so
  // freeing its memory is enough and tavrel3SchemaFree isn't needed.
  if (dbs[0].name == nullptr || dbs[1].name == nullptr || dbs[1].schema == nullptr) {
    tavrel3DbFree(nullptr, dbs[0].name);
    tavrel3DbFree(nullptr, dbs[1].name);
    tavrel3DbFree(nullptr, dbs[1].schema);
    tavrel3DbFree(nullptr, dbs);
    c->allocFailed = 1;
    return TAVREL_NOMEM;
  }
  c->databases = dbs;
  c->databaseCount = 2;
  return TAVREL_OK;
}

// A null btree is accepted and gives main an empty schema that the slot owns, so code that reads
// databases[0].schema still finds a record.
int tavrel3SchemaSetMainBtree(Connection* c, Btree* btree) {
  int rc = tavrel3SchemaSetupDatabases(c);
  if (rc != TAVREL_OK) return rc;
  AttachedDb* main = &c->databases[0];
  main->btree = btree;
  main->schema = btree != nullptr ? tavrel3SchemaGet(c, btree) : tavrel3SchemaGet(c, nullptr);
  return main->schema == nullptr ? TAVREL_NOMEM : TAVREL_OK;
}

// The built-in comparisons. Each compares the common prefix, then the shorter text sorts
// first.
static int binaryCompare(void*, int n1, const void* a, int n2, const void* b) {
  int n = n1 < n2 ? n1 : n2;
  int r = n > 0 ? std::memcmp(a, b, static_cast<std::size_t>(n)) : 0;
  // With equal prefixes the lengths decide: "ab" against "abc" compares 2 bytes as equal and gives
  // 2 - 3 = -1.
  return r != 0 ? r : n1 - n2;
}
// Shortens both lengths past trailing spaces and then compares bytes, so "ab  " (4 becomes 2)
// equals "ab". Spaces at the front or in the middle still count.
static int rtrimCompare(void* arg, int n1, const void* a, int n2, const void* b) {
  const auto* x = static_cast<const char*>(a);
  const auto* y = static_cast<const char*>(b);
  while (n1 > 0 && x[n1 - 1] == ' ') n1--;
  while (n2 > 0 && y[n2 - 1] == ' ') n2--;
  return binaryCompare(arg, n1, a, n2, b);
}
static int nocaseCompare(void*, int n1, const void* a, int n2, const void* b) {
  int n = n1 < n2 ? n1 : n2;
  int r = n > 0 ? tavrel3StrNICmp(static_cast<const char*>(a), static_cast<const char*>(b), n) : 0;
  return r != 0 ? r : n1 - n2;
}

// Sets the comparison of the `encoding` member of collation `name`.
static void registerBuiltin(Connection* c, const char* name, int encoding, std::uint8_t kind,
                            int (*compare)(void*, int, const void*, int, const void*)) {
  CollSeq* p = tavrel3FindCollSeq(c, encoding, name, tavrel3Strlen30(name), 1);
  if (p == nullptr) return;
  p->compare = compare;
  p->kind = kind;
}

void tavrel3RegisterBuiltinCollations(Connection* c) {
  registerBuiltin(c, "BINARY", TAVREL_UTF8, COLL_BINARY, binaryCompare);
  registerBuiltin(c, "BINARY", TAVREL_UTF16BE, COLL_BINARY, binaryCompare);
  registerBuiltin(c, "BINARY", TAVREL_UTF16LE, COLL_BINARY, binaryCompare);
  // RTRIM and NOCASE get a callback for UTF-8 alone. Their UTF-16 members stay without one until
  // tavrel3GetCollSeq lends them the UTF-8 callback.
  registerBuiltin(c, "RTRIM", TAVREL_UTF8, COLL_USER, rtrimCompare);
  if (c->allocFailed) return;
  // Looked up without create, so BINARY has to be registered first. tavrel3FindCollSeq returns
  // this member for a null name.
  c->defaultCollation = tavrel3FindCollSeq(c, TAVREL_UTF8, "BINARY", 6, 0);
  registerBuiltin(c, "NOCASE", TAVREL_UTF8, COLL_NOCASE, nocaseCompare);
}

int tavrel3SchemaOpenMain(Connection* c, const char* filename, int flags) {
  tavrel3RegisterBuiltinCollations(c);
  if (c->allocFailed) return TAVREL_NOMEM;
  if (tavrel3AlterFunctions(c) == TAVREL_NOMEM) return TAVREL_NOMEM;
  int rc = tavrel3SchemaSetupDatabases(c);
  if (rc != TAVREL_OK) return rc;
  Btree* bt = nullptr;
  rc = tavrel3BtreeFactory(c, c->vfs, filename, 0, 2000, flags | TAVREL_OPEN_MAIN_DB, &bt);
  // A failed open still gives main an empty schema before the error is returned. The out-of-memory
  // form of an I/O error is folded into TAVREL_NOMEM so that allocFailed is set for both.
  if (rc != TAVREL_OK) {
    if (rc == TAVREL_IOERR_NOMEM) rc = TAVREL_NOMEM;
    if (rc == TAVREL_NOMEM) c->allocFailed = 1;
    (void)tavrel3SchemaSetMainBtree(c, nullptr);
    return rc;
  }
  return tavrel3SchemaSetMainBtree(c, bt);
}

void tavrel3CollationsClear(Connection* c) {
  for (HashElem* e = tavrel3HashFirst(&c->collations); e != nullptr; e = tavrel3HashNext(e)) {
    auto* group = static_cast<CollSeq*>(tavrel3HashData(e));
    for (int i = 0; i < 3; i++) {
      // Borrowing in tavrel3GetCollSeq copies userData and compare but not destroy, so a borrower
      // doesn't release the lender's data a second time.
      if (group[i].destroy != nullptr) group[i].destroy(group[i].userData);
    }
    // The name is stored behind the three members in the same block, so this one call frees it
    // too.
    tavrel3DbFree(c, group);
  }
  tavrel3HashClear(&c->collations);
}

// Frees the schema record of a slot unless its B-tree owns it (the temporary database's
// schema is always the slot's own).
static void freeSlotSchema(AttachedDb* slot, bool isTemp) {
  if (slot->schema == nullptr) return;
  if (slot->btree == nullptr || isTemp) {
    // tavrel3SchemaFree empties the record but keeps its memory, so the second call is needed.
    tavrel3SchemaFree(slot->schema);
    tavrel3DbFree(nullptr, slot->schema);
  }
  slot->schema = nullptr;
}

void tavrel3SchemaCloseDatabases(Connection* c) {
  if (c->databases == nullptr) return;
  for (int i = 0; i < c->databaseCount; i++) {
    AttachedDb* slot = &c->databases[i];
    // A schema the B-tree owns is freed with the file's last handle, not here: in shared-cache
    // mode other connections' statements still use it.
    freeSlotSchema(slot, i == 1);
    if (slot->btree != nullptr) {
      (void)tavrel3BtreeClose(slot->btree);  // closing frees a schema the B-tree owns
      slot->btree = nullptr;
    }
    slot->schema = nullptr;
    if (slot->freeAux != nullptr) slot->freeAux(slot->aux);
    tavrel3DbFree(nullptr, slot->name);
  }
  tavrel3DbFree(nullptr, c->databases);
  // With the array gone, the name lookups report nothing found and closing again returns at once.
  c->databases = nullptr;
  c->databaseCount = 0;
}

// ---------------------------------------------------------------------------------------------
// Lookups.

int tavrel3FindDbName(Connection* c, const char* name) {
  if (name == nullptr || c->databases == nullptr) return -1;
  // Goes from the last slot down, so if two slots had the same name the higher one would be found.
  // Case is ignored, and a null name gives -1 like an unknown one.
  for (int i = c->databaseCount - 1; i >= 0; i--) {
    if (c->databases[i].name != nullptr && tavrel3StrICmp(c->databases[i].name, name) == 0) {
      return i;
    }
  }
  return -1;
}

// Works on a temporary copy of the token's text. If that copy is null, the result is -1, the same
// as for an unknown name.
int tavrel3FindDb(Connection* c, const Token* name) {
  char* z = tavrel3NameFromToken(c, name);
  int i = tavrel3FindDbName(c, z);
  tavrel3DbFree(c, z);
  return i;
}

// Compares the record's address, not its contents. A null or unknown schema gives -1000000, which
// callers must test for before using the result as a slot number.
int tavrel3SchemaToIndex(Connection* c, const Schema* schema) {
  if (schema == nullptr || c->databases == nullptr) return -1000000;
  for (int i = 0; i < c->databaseCount; i++) {
    if (c->databases[i].schema == schema) return i;
  }
  return -1000000;
}

// Splits "aux.t" into a slot number and the object's own name: name1 is looked up as the database
// and *unqualified becomes name2. For plain "t", name2 is empty, *unqualified becomes name1 and
// the slot is main. During a load the slot is the one being loaded, and a database prefix in the
// stored text counts as corruption.
int tavrel3TwoPartName(Parse* parse, const Token* name1, const Token* name2,
                       const Token** unqualified) {
  Connection* c = parse->db;
  if (name2 != nullptr && name2->text != nullptr && name2->length > 0) {
    if (c->initBusy) {
      tavrel3ErrorMsg(parse, "corrupt database");
      parse->errorCount++;
      return -1;
    }
    *unqualified = name2;
    int i = tavrel3FindDb(c, name1);
    if (i < 0) {
      tavrel3ErrorMsg(parse, "unknown database %T", name1);
      parse->errorCount++;
      return -1;
    }
    return i;
  }
  *unqualified = name1;
  return c->initBusy ? c->initDatabase : 0;
}

// Search order without a database name: temp, main, then the attached ones.
static int searchOrder(int k) { return k < 2 ? (k ^ 1) : k; }

Table* tavrel3FindTable(Connection* c, const char* name, const char* database) {
  if (name == nullptr || c->databases == nullptr) return nullptr;
  int length = tavrel3Strlen30(name) + 0;
  for (int k = 0; k < c->databaseCount; k++) {
    // For k = 0, 1, 2 this gives slots 1, 0, 2, so a temp table hides a table of the same name in
    // main, and main hides the attached databases.
    int i = searchOrder(k);
    AttachedDb* slot = &c->databases[i];
    if (slot->schema == nullptr) continue;
    // A given database name restricts the search to slots with that name; there is no fallback to
    // the others.
    if (database != nullptr && tavrel3StrICmp(database, slot->name) != 0) continue;
    auto* t = static_cast<Table*>(tavrel3HashFind(&slot->schema->tables, name, length));
    if (t != nullptr) return t;
  }
  return nullptr;
}

// Uses the same slot order and name filter as tavrel3FindTable. tavrel3InitCallback passes the
// slot's name so that an index of the same name in temp isn't picked by mistake.
Index* tavrel3FindIndex(Connection* c, const char* name, const char* database) {
  if (name == nullptr || c->databases == nullptr) return nullptr;
  int length = tavrel3Strlen30(name);
  for (int k = 0; k < c->databaseCount; k++) {
    int i = searchOrder(k);
    AttachedDb* slot = &c->databases[i];
    if (slot->schema == nullptr) continue;
    if (database != nullptr && tavrel3StrICmp(database, slot->name) != 0) continue;
    auto* x = static_cast<Index*>(tavrel3HashFind(&slot->schema->indexes, name, length));
    if (x != nullptr) return x;
  }
  return nullptr;
}

// Loads any schema not yet loaded before searching, so a missing table is reported after a real
// look at the file. If the load fails, its message is already in the parse and null is returned.
// isView changes the wording of the error, not the search.
Table* tavrel3LocateTable(Parse* parse, int isView, const char* name, const char* database) {
  if (tavrel3ReadSchema(parse) != TAVREL_OK) return nullptr;
  Table* t = tavrel3FindTable(parse->db, name, database);
  if (t == nullptr) {
    const char* kind = isView ? "no such view" : "no such table";
    if (database != nullptr) {
      tavrel3ErrorMsg(parse, "%s: %s.%s", kind, database, name);
    } else {
      tavrel3ErrorMsg(parse, "%s: %s", kind, name);
    }
    parse->schemaRetry = 1;
  }
  return t;
}

// Looks through the named table's own indexes, so an index of that name on another table is an
// error. Without a table or an index name there is nothing to check, and from->index stays as it
// was.
int tavrel3IndexedByLookup(Parse* parse, SrcListItem* from) {
  if (from->table == nullptr || from->indexName == nullptr) return TAVREL_OK;
  Index* x = from->table->indexes;
  while (x != nullptr && tavrel3StrICmp(x->name, from->indexName) != 0) x = x->next;
  if (x == nullptr) {
    tavrel3ErrorMsg(parse, "no such index: %s", from->indexName);
    parse->schemaRetry = 1;
    return TAVREL_ERROR;
  }
  from->index = x;
  return TAVREL_OK;
}

int tavrel3CheckObjectName(Parse* parse, const char* name) {
  Connection* c = parse->db;
  // The reserved prefix is allowed while a schema loads, since the master table's own CREATE goes
  // through the parser with such a name. Nested parses and connections with the write-schema flag
  // may use it as well.
  if (!c->initBusy && !parse->nested && (c->flags & TAVREL_WriteSchema) == 0 &&
      schemaIsReserved(name)) {
    tavrel3ErrorMsg(parse, "object name reserved for internal use: %s", name);
    return TAVREL_ERROR;
  }
  return TAVREL_OK;
}

// ---------------------------------------------------------------------------------------------
// Collations.

// The group of three under name, created (without compare callbacks) when asked.
static CollSeq* findCollGroup(Connection* c, const char* name, int length, int create) {
  auto* group = static_cast<CollSeq*>(tavrel3HashFind(&c->collations, name, length));
  if (group == nullptr && create) {
    // One block holds the three members followed by the name and its zero byte; "NOCASE" adds 7
    // bytes. The name therefore lives exactly as long as the group, and all three members point to
    // it.
    int bytes = 3 * static_cast<int>(sizeof(CollSeq)) + length + 1;
    group = static_cast<CollSeq*>(tavrel3DbMallocZero(c, bytes));
    if (group == nullptr) return nullptr;
    char* copy = reinterpret_cast<char*>(&group[3]);
    std::memcpy(copy, name, static_cast<std::size_t>(length));
    copy[length] = 0;
    for (int i = 0; i < 3; i++) {
      group[i].name = copy;
      // The place in the group follows from the encoding: member i serves TAVREL_UTF8 + i. The
      // index arithmetic in tavrel3FindCollSeq and tavrel3GetCollSeq depends on this order.
      group[i].encoding = static_cast<std::uint8_t>(TAVREL_UTF8 + i);
    }
    void* old = tavrel3HashInsert(&c->collations, copy, length, group);
    if (old == group) {
      // The hash could not take it: the group is handed back unchanged.
      tavrel3DbFree(c, group);
      c->allocFailed = 1;
      return nullptr;
    }
  }
  return group;
}

// The result may be a member whose compare is still null, because groups are created empty. Code
// that needs to compare must go through tavrel3LocateCollSeq or tavrel3GetCollSeq. A null name
// gives the default collation, and a negative length means the name is measured here.
CollSeq* tavrel3FindCollSeq(Connection* c, int encoding, const char* name, int length, int create) {
  if (name == nullptr) return c->defaultCollation;
  if (length < 0) length = tavrel3Strlen30(name);
  CollSeq* group = findCollGroup(c, name, length, create);
  if (group == nullptr) return nullptr;
  // Keeps the low three bits and turns them into an index from 0 to 2. Values outside that range
  // fall back to the UTF-8 member, so the index stays inside the group.
  int member = (encoding & 0x07) - TAVREL_UTF8;
  if (member < 0 || member > 2) member = 0;
  return &group[member];
}

CollSeq* tavrel3GetCollSeq(Connection* c, CollSeq* collation, const char* name, int length) {
  // Main's encoding stands for the whole connection, as tavrel3InitOne rejects an attached
  // database that differs.
  int encoding = c->databases != nullptr && c->databases[0].schema != nullptr
                     ? c->databases[0].schema->encoding
                     : TAVREL_UTF8;
  CollSeq* p = collation;
  if (p == nullptr) p = tavrel3FindCollSeq(c, encoding, name, length, 0);
  if (p == nullptr || p->compare == nullptr) {
    // Ask the application, then look again.
    if (length < 0 && name != nullptr) length = tavrel3Strlen30(name);
    if (name != nullptr && c->collationNeeded != nullptr) {
      char* copy = tavrel3DbStrNDup(c, name, length);
      if (copy != nullptr) {
        // The callback gets a separate copy cut to length, since name may be part of a longer
        // text. It may register the collation, which is why the lookup below is repeated instead
        // of keeping the old p.
        c->collationNeeded(c->collationNeededArg, c, encoding, copy);
        tavrel3DbFree(c, copy);
      }
    }
    if (name != nullptr && c->collationNeeded16 != nullptr) {
      int bytes = 0;
      void* utf16 = tavrel3Utf8to16(c, name, length, TAVREL_UTF16LE, &bytes);
      if (utf16 != nullptr) {
        c->collationNeeded16(c->collationNeededArg, c, encoding, utf16);
        tavrel3DbFree(c, utf16);
      }
    }
    p = tavrel3FindCollSeq(c, encoding, name, length, 0);
  }
  if (p != nullptr && p->compare == nullptr) {
    // Borrow the callback of another member of the group.
    // The group by name: a member's encoding may be one it borrowed, not its place.
    CollSeq* group = findCollGroup(c, p->name, tavrel3Strlen30(p->name), 0);
    if (group == nullptr) return nullptr;
    // The UTF-16 members are tried before the UTF-8 one. For NOCASE in a little-endian UTF-16
    // database, neither UTF-16 member has a callback of its own, so the third try finds
    // nocaseCompare and p becomes a UTF-8 collation.
    static const int order[] = {TAVREL_UTF16BE, TAVREL_UTF16LE, TAVREL_UTF8};
    for (int e : order) {
      CollSeq* other = &group[e - TAVREL_UTF8];
      if (other->compare != nullptr) {
        // The encoding comes along: the callback reads text in its own encoding, and the
        // comparison converts the values to it (a UTF-8 callback handed UTF-16 bytes stops at
        // the first zero byte and finds every text equal).
        p->encoding = other->encoding;
        p->userData = other->userData;
        p->compare = other->compare;
        p->kind = other->kind;
        break;
      }
    }
  }
  // Callers get either null or a collation that can be called.
  if (p != nullptr && p->compare == nullptr) p = nullptr;
  return p;
}

// BINARY needs no callback: a key description with a null collation compares bytes.
static bool isBinary(const char* name, int length) {
  return length == 6 && tavrel3StrNICmp(name, "BINARY", 6) == 0;
}

CollSeq* tavrel3LocateCollSeq(Parse* parse, const char* name, int length) {
  Connection* c = parse->db;
  int encoding = c->databases != nullptr && c->databases[0].schema != nullptr
                     ? c->databases[0].schema->encoding
                     : TAVREL_UTF8;
  if (name != nullptr && length < 0) length = tavrel3Strlen30(name);
  // During a load an unknown name creates an empty group instead of an error. A schema that uses
  // an application's collation can thus load before the application registers it, and the error
  // comes when a statement needs the comparison.
  CollSeq* p = tavrel3FindCollSeq(c, encoding, name, length, c->initBusy);
  if (c->initBusy) return p;
  if (p == nullptr || p->compare == nullptr) p = tavrel3GetCollSeq(c, p, name, length);
  if (p == nullptr) {
    if (name == nullptr || isBinary(name, length)) return c->defaultCollation;
    tavrel3ErrorMsg(parse, "no such collation sequence: %.*s", length, name);
    parse->errorCount++;
  }
  return p;
}

KeyInfo* tavrel3IndexKeyinfo(Parse* parse, Index* index) {
  Connection* c = parse->db;
  int n = index->columnCount;
  // KeyInfo already contains one collation pointer, so n fields need n - 1 more, plus one sort
  // byte each. Three columns add two pointers and 3 bytes.
  int bytes = static_cast<int>(sizeof(KeyInfo)) + (n - 1) * static_cast<int>(sizeof(CollSeq*)) + n;
  auto* key = static_cast<KeyInfo*>(tavrel3DbMallocZero(c, bytes));
  if (key == nullptr) return nullptr;
  key->db = c;
  key->enc = c->databases[0].schema != nullptr ? c->databases[0].schema->encoding : TAVREL_UTF8;
  key->nField = static_cast<std::uint16_t>(n);
  // The sort bytes share the block and start right behind the last pointer, so freeing the key
  // frees them too.
  key->aSortOrder = reinterpret_cast<std::uint8_t*>(&key->aColl[n]);
  for (int i = 0; i < n; i++) {
    const char* name = index->collations[i];
    key->aColl[i] = name != nullptr && !isBinary(name, tavrel3Strlen30(name))
                        ? tavrel3LocateCollSeq(parse, name, -1)
                        : nullptr;
    key->aSortOrder[i] = index->sortOrders[i];
  }
  // tavrel3LocateCollSeq reports a missing collation through errorCount. An error recorded before
  // this call also makes the result null.
  if (parse->errorCount > 0) {
    tavrel3DbFree(c, key);
    return nullptr;
  }
  return key;
}

// ---------------------------------------------------------------------------------------------
// Freeing.

void schemaFreeColumns(Connection* c, Table* table) {
  for (int i = 0; table->columns != nullptr && i < table->columnCount; i++) {
    Column* col = &table->columns[i];
    tavrel3DbFree(c, col->name);
    tavrel3ExprDelete(c, col->defaultValue);
    tavrel3DbFree(c, col->type);
    tavrel3DbFree(c, col->collation);
  }
  tavrel3DbFree(c, table->columns);
  // The empty list makes a repeated call harmless and keeps later readers from following freed
  // columns.
  table->columns = nullptr;
  table->columnCount = 0;
}

// Frees the memory but unlinks nothing: the index must already be out of its schema's hash, and
// its table's chain must no longer be used or must have been repaired.
void tavrel3DeleteIndex(Index* index) {
  if (index == nullptr) return;
  Connection* c = nullptr;
  tavrel3DbFree(c, index->columnAffinity);
  tavrel3DbFree(c, index);
}

void tavrel3DeleteTable(Table* table) {
  if (table == nullptr) return;
  // Drops one reference; the table is torn down when the last one goes. Until then its columns and
  // indexes stay valid for the other holders.
  if (--table->refCount > 0) return;
  Connection* c = table->lookasideOwner;
  for (Index* x = table->indexes; x != nullptr;) {
    Index* next = x->next;
    if (x->schema != nullptr) {
      auto* found = tavrel3HashFind(&x->schema->indexes, x->name, tavrel3Strlen30(x->name));
      // The hash may by now hold a different index of the same name, so the entry is removed only
      // if it is this very one. tavrel3SchemaFree sets x->schema to null to skip this step.
      if (found == x)
        tavrel3HashInsert(&x->schema->indexes, x->name, tavrel3Strlen30(x->name), nullptr);
    }
    tavrel3DeleteIndex(x);
    x = next;
  }
  for (ForeignKey* fk = table->foreignKeys; fk != nullptr;) {
    ForeignKey* next = fk->nextFrom;
    // Unchain from the schema's hash of keys by referenced table.
    if (table->schema != nullptr && fk->to != nullptr) {
      Hash* h = &table->schema->foreignKeys;
      int length = tavrel3Strlen30(fk->to);
      auto* head = static_cast<ForeignKey*>(tavrel3HashFind(h, fk->to, length));
      // The hash stores the first key of a chain linked by nextTo. In a chain A, B, C, removing A
      // makes B the stored head, while removing B links A to C. Removing the last key stores null,
      // which drops the entry.
      if (head == fk) {
        tavrel3HashInsert(h, fk->to, length, fk->nextTo);
      } else {
        for (ForeignKey* p = head; p != nullptr; p = p->nextTo) {
          if (p->nextTo == fk) {
            p->nextTo = fk->nextTo;
            break;
          }
        }
      }
    }
    tavrel3DbFree(c, fk);
    fk = next;
  }
  schemaFreeColumns(c, table);
  tavrel3DbFree(c, table->name);
  tavrel3SelectDelete(c, table->select);
  tavrel3ExprDelete(c, table->check);
  tavrel3DbFree(c, table->columnAffinity);
  tavrel3VtabClear(table);
  for (int i = 0; i < table->moduleArgCount; i++) tavrel3DbFree(c, table->moduleArgs[i]);
  tavrel3DbFree(c, table->moduleArgs);
  tavrel3DbFree(c, table);
}

static void deleteTriggerSteps(Connection* c, TriggerStep* step) {
  while (step != nullptr) {
    TriggerStep* next = step->next;
    tavrel3ExprDelete(c, step->where);
    tavrel3ExprListDelete(c, step->expressions);
    tavrel3SelectDelete(c, step->select);
    tavrel3IdListDelete(c, step->columns);
    // A token that doesn't own its text points into text held elsewhere, which must not be freed
    // here.
    if (step->target.owned) tavrel3DbFree(c, const_cast<unsigned char*>(step->target.text));
    tavrel3DbFree(c, step);
    step = next;
  }
}

// Frees the trigger without unlinking it. tavrel3UnlinkAndDeleteTrigger takes it out of the hash
// and the table's chain first, and tavrel3SchemaFree detaches the whole hash.
void tavrel3DeleteTrigger(Connection* c, Trigger* trigger) {
  if (trigger == nullptr) return;
  deleteTriggerSteps(c, trigger->steps);
  tavrel3DbFree(c, trigger->name);
  tavrel3DbFree(c, trigger->table);
  tavrel3ExprDelete(c, trigger->when);
  tavrel3IdListDelete(c, trigger->columns);
  if (trigger->nameToken.owned) {
    tavrel3DbFree(c, const_cast<unsigned char*>(trigger->nameToken.text));
  }
  tavrel3DbFree(c, trigger);
}

void tavrel3SchemaFree(void* p) {
  auto* s = static_cast<Schema*>(p);
  if (s == nullptr || !s->initialised) return;
  // The elements move to a local hash and the record gets a fresh one, so the schema already looks
  // empty while its triggers are being deleted. The tables below are handled the same way.
  Hash triggers = s->triggers;
  tavrel3HashInit(&s->triggers, 0);
  for (HashElem* e = tavrel3HashFirst(&triggers); e != nullptr; e = tavrel3HashNext(e)) {
    tavrel3DeleteTrigger(nullptr, static_cast<Trigger*>(tavrel3HashData(e)));
  }
  tavrel3HashClear(&triggers);
  // Clears the entries without freeing the indexes, because each index is freed along with its
  // table.
  tavrel3HashClear(&s->indexes);
  // Tables unchain their keys from this hash as they go; clear it first so they need not.
  tavrel3HashClear(&s->foreignKeys);
  Hash tables = s->tables;
  tavrel3HashInit(&s->tables, 0);
  for (HashElem* e = tavrel3HashFirst(&tables); e != nullptr; e = tavrel3HashNext(e)) {
    auto* t = static_cast<Table*>(tavrel3HashData(e));
    // The indexes are gone from the hash; keep the table from looking for them there.
    for (Index* x = t->indexes; x != nullptr; x = x->next) x->schema = nullptr;
    // A table that still has other references outlives the schema. With no schema pointer, its
    // final tavrel3DeleteTable won't reach into a record that may be refilled or gone.
    t->schema = nullptr;
    tavrel3DeleteTable(t);
  }
  tavrel3HashClear(&tables);
  s->sequenceTable = nullptr;
  // Makes the next tavrel3Init load this schema again. The cookie, encoding and cache size are
  // left in the record.
  s->flags &= static_cast<std::uint16_t>(~DB_SchemaLoaded);
}

// True when schema holds a connected virtual table. Programs name such objects directly (they
// hold no reference), so a reset that disconnects them must expire every program.
static bool hasConnectedVtab(const Schema* s) {
  if (s == nullptr) return false;
  for (HashElem* e = tavrel3HashFirst(&s->tables); e != nullptr; e = tavrel3HashNext(e)) {
    if (tavrel3GetVTable(static_cast<const Table*>(tavrel3HashData(e))) != nullptr) return true;
  }
  return false;
}

// A number above 0 empties that one schema. Zero or less empties all of them, clears the change
// flag and removes detached slots, so slot numbers and AttachedDb pointers from 2 up may no longer
// fit afterwards.
void tavrel3ResetInternalSchema(Connection* c, int database) {
  if (c->databases == nullptr) return;
  for (int i = 0; i < c->databaseCount; i++) {
    // Has to run before any schema is emptied, since the virtual tables it looks for are gone
    // afterwards. One hit is enough, as the call expires all programs of the connection.
    if ((database <= 0 || i == database) && hasConnectedVtab(c->databases[i].schema)) {
      tavrel3ExpirePreparedStatements(c);
      break;
    }
  }
  if (database > 0) {
    if (database < c->databaseCount && c->databases[database].schema != nullptr) {
      tavrel3SchemaFree(c->databases[database].schema);
    }
    return;
  }
  for (int i = 0; i < c->databaseCount; i++) {
    AttachedDb* slot = &c->databases[i];
    if (slot->schema != nullptr) {
      if (slot->btree != nullptr) tavrel3BtreeEnter(slot->btree);
      tavrel3SchemaFree(slot->schema);
      if (slot->btree != nullptr) tavrel3BtreeLeave(slot->btree);
    }
  }
  c->flags &= ~TAVREL_InternChanges;
  for (int i = 0; i < c->databaseCount; i++) {
    AttachedDb* slot = &c->databases[i];
    if (slot->btree == nullptr && slot->freeAux != nullptr) {
      slot->freeAux(slot->aux);
      slot->aux = nullptr;
      slot->freeAux = nullptr;
    }
  }
  // Compact: slots 0 and 1 stay; detached slots from 2 on go.
  int j = 2;
  // With five slots and slot 2 detached, slot 3 moves to 2 and slot 4 to 3. j ends at 4 and
  // becomes the new count.
  for (int i = 2; i < c->databaseCount; i++) {
    AttachedDb* slot = &c->databases[i];
    if (slot->btree == nullptr) {
      freeSlotSchema(slot, false);
      tavrel3DbFree(nullptr, slot->name);
      continue;
    }
    if (j < i) c->databases[j] = *slot;
    j++;
  }
  // The vacated slots still hold pointers that were moved down. Clearing them keeps a name or
  // B-tree from appearing to have two owners.
  std::memset(&c->databases[j], 0,
              sizeof(AttachedDb) * static_cast<std::size_t>(c->databaseCount - j));
  c->databaseCount = j;
}

// Removes a table from its schema's hash and drops the schema's reference.
void tavrel3UnlinkAndDeleteTable(Connection* c, int database, const char* name) {
  Schema* s = c->databases[database].schema;
  int length = tavrel3Strlen30(name);
  auto* t = static_cast<Table*>(tavrel3HashInsert(&s->tables, name, length, nullptr));
  // sequenceTable is a second pointer to a table in the hash and would dangle once the table is
  // deleted.
  if (t != nullptr && s->sequenceTable == t) s->sequenceTable = nullptr;
  tavrel3DeleteTable(t);
  c->flags |= TAVREL_InternChanges;
}

void tavrel3UnlinkAndDeleteIndex(Connection* c, int database, const char* name) {
  Schema* s = c->databases[database].schema;
  int length = tavrel3Strlen30(name);
  auto* x = static_cast<Index*>(tavrel3HashInsert(&s->indexes, name, length, nullptr));
  if (x != nullptr) {
    // The chain is singly linked, so the index must be bridged in its table's list before its
    // memory goes: either the head moves on or the predecessor is found by walking.
    Table* t = x->table;
    if (t->indexes == x) {
      t->indexes = x->next;
    } else {
      for (Index* p = t->indexes; p != nullptr; p = p->next) {
        if (p->next == x) {
          p->next = x->next;
          break;
        }
      }
    }
    tavrel3DeleteIndex(x);
  }
  c->flags |= TAVREL_InternChanges;
}

void tavrel3UnlinkAndDeleteTrigger(Connection* c, int database, const char* name) {
  Schema* s = c->databases[database].schema;
  int length = tavrel3Strlen30(name);
  auto* tr = static_cast<Trigger*>(tavrel3HashInsert(&s->triggers, name, length, nullptr));
  if (tr != nullptr) {
    // The table is looked up through tableSchema rather than s, because a trigger can be stored in
    // one database, such as temp, and belong to a table in another. If the table is already gone
    // there is no chain to repair.
    Table* t = tr->tableSchema != nullptr
                   ? static_cast<Table*>(tavrel3HashFind(&tr->tableSchema->tables, tr->table,
                                                         tavrel3Strlen30(tr->table)))
                   : nullptr;
    if (t != nullptr) {
      if (t->triggers == tr) {
        t->triggers = tr->next;
      } else {
        for (Trigger* p = t->triggers; p != nullptr; p = p->next) {
          if (p->next == tr) {
            p->next = tr->next;
            break;
          }
        }
      }
    }
    tavrel3DeleteTrigger(c, tr);
  }
  c->flags |= TAVREL_InternChanges;
}

// ---------------------------------------------------------------------------------------------
// Loading.

// Records "malformed database schema (name)" with optional extra text, unless an allocation
// failed or recovery mode accepts damage.
static void corruptSchema(InitData* data, const char* object, const char* extra) {
  Connection* c = data->c;
  if (!c->allocFailed && (c->flags & TAVREL_RecoveryMode) == 0 && data->errMsg != nullptr) {
    if (object == nullptr) object = "?";
    tavrel3DbFree(c, *data->errMsg);
    if (extra != nullptr && extra[0] != 0) {
      *data->errMsg = tavrel3MPrintf(c, "malformed database schema (%s) - %s", object, extra);
    } else {
      *data->errMsg = tavrel3MPrintf(c, "malformed database schema (%s)", object);
    }
  }
  // The code is set in recovery mode too, although no message is written. When the master table is
  // being read, tavrel3InitOne then accepts what was loaded up to that point.
  data->rc = c->allocFailed ? TAVREL_NOMEM : TAVREL_CORRUPT;
}

// Decimal text to a root page number; 0 when it is not one.
static int rootFromText(const char* z) {
  long long v = 0;
  if (z == nullptr || *z == 0) return 0;
  for (; *z; z++) {
    if (*z < '0' || *z > '9') return 0;
    v = v * 10 + (*z - '0');
    // Checked after each digit, so v can't overflow however long the text is. "2147483647" is
    // accepted, "2147483648" gives 0, and so do "12x" and "-5".
    if (v > 0x7fffffff) return 0;
  }
  return static_cast<int>(v);
}

// Handles one row of name, root page and SQL text. Rows with SQL are replayed through the parser,
// and rows without it belong to automatic indexes. Returning 1 stops tavrel3_exec, which reports
// TAVREL_ABORT, so the real cause is kept in data->rc for the caller.
int tavrel3InitCallback(void* arg, int argumentCount, char** row, char** /*columnNames*/) {
  auto* data = static_cast<InitData*>(arg);
  Connection* c = data->c;
  int i = data->database;
  (void)argumentCount;
  Schema* s = c->databases[i].schema;
  s->flags &= static_cast<std::uint16_t>(~DB_Empty);
  if (c->allocFailed) {
    corruptSchema(data, row[0], nullptr);
    return 1;
  }
  if (row == nullptr) return 0;
  if (row[1] == nullptr) {
    corruptSchema(data, row[0], nullptr);
    return 1;
  }
  if (row[2] != nullptr && row[2][0] != 0) {
    // A stored CREATE may not name its database, so the slot and root page are handed to the
    // parser through the connection. tavrel3TwoPartName reads initDatabase.
    c->initDatabase = i;
    c->initRootPage = rootFromText(row[1]);
    tavrel3_stmt* stmt = nullptr;
    int rc = tavrel3_prepare(c, row[2], -1, &stmt, nullptr);
    if (rc == TAVREL_OK && stmt != nullptr) {
      // Nothing is generated in initialising mode; a statement that made a program anyway
      // (not a CREATE) is not run.
      (void)tavrel3_finalize(stmt);
    }
    if (rc != TAVREL_OK) {
      // Running out of memory, an interrupt or a lock says nothing about the file, so those codes
      // are passed on as they are. Any other failure to parse the stored text is reported as a
      // malformed schema.
      if (rc == TAVREL_NOMEM) {
        c->allocFailed = 1;
        data->rc = rc;
      } else if ((rc & 0xff) == TAVREL_INTERRUPT || (rc & 0xff) == TAVREL_LOCKED) {
        data->rc = rc;
      } else {
        corruptSchema(data, row[0], tavrel3_errmsg(c));
      }
      return 1;
    }
    return 0;
  }
  if (row[0] == nullptr) {
    corruptSchema(data, nullptr, nullptr);
    return 1;
  }
  // An automatic index: give it its root page.
  Index* x = tavrel3FindIndex(c, row[0], c->databases[i].name);
  // The index was made when its table's CREATE was replayed, but without a page. One that already
  // has a page keeps it, and a name that isn't found is skipped without an error.
  if (x != nullptr && x->rootPage == 0) x->rootPage = rootFromText(row[1]);
  return 0;
}

static constexpr const char* kMasterSchema =
    "CREATE TABLE tavrel_master(\n"
    "  type text,\n"
    "  name text,\n"
    "  tbl_name text,\n"
    "  rootpage integer,\n"
    "  sql text\n"
    ")";
static constexpr const char* kTempMasterSchema =
    "CREATE TEMP TABLE tavrel_temp_master(\n"
    "  type text,\n"
    "  name text,\n"
    "  tbl_name text,\n"
    "  rootpage integer,\n"
    "  sql text\n"
    ")";

int tavrel3InitOne(Connection* c, int database, char** errMsg) {
  AttachedDb* slot = &c->databases[database];
  Schema* s = slot->schema;
  InitData data{c, errMsg, database, TAVREL_OK};
  const char* masterName = schemaMasterName(database);
  // The master table has no row describing itself, so a made-up row with root page 1 goes through
  // the same callback as real ones. The SELECT further down can't be prepared until this has
  // defined the table.
  char root[] = "1";
  char* row[4] = {const_cast<char*>(masterName), root,
                  const_cast<char*>(database == 1 ? kTempMasterSchema : kMasterSchema), nullptr};
  c->initDatabase = database;
  tavrel3InitCallback(&data, 3, row, nullptr);
  c->initDatabase = 0;
  if (data.rc != TAVREL_OK) return data.rc;
  Table* master = tavrel3FindTable(c, masterName, slot->name);
  if (master != nullptr) master->flags |= TF_Readonly;
  // A temp database without a file has nothing stored to read, so defining its master table
  // completes the load.
  if (slot->btree == nullptr) {
    s->flags |= DB_SchemaLoaded;
    return TAVREL_OK;
  }
  Btree* bt = slot->btree;
  tavrel3BtreeEnter(bt);
  bool opened = false;
  int rc = TAVREL_OK;
  // A read transaction is started only if the caller has none, and opened records that, so the
  // exit path ends its own transaction and leaves the caller's running.
  if (!tavrel3BtreeIsInReadTrans(bt)) {
    rc = tavrel3BtreeBeginTrans(bt, 0);
    if (rc == TAVREL_OK) opened = true;
  }
  std::uint32_t meta[11] = {0};
  // A database with no content yet isn't an error. The meta values stay zero, which leads below to
  // cookie 0, the DB_Empty flag, a cache of 2000 and file format 1, and the SELECT is skipped.
  if (rc == TAVREL_EMPTY) {
    rc = TAVREL_OK;
  } else if (rc == TAVREL_OK) {
    for (int k = 1; k <= 10 && rc == TAVREL_OK; k++) rc = tavrel3BtreeGetMeta(bt, k, &meta[k]);
  }
  if (rc != TAVREL_OK) {
    if (errMsg != nullptr) {
      tavrel3DbFree(c, *errMsg);
      *errMsg = tavrel3MPrintf(c, "%s", tavrel3ErrStr(rc));
    }
    goto done;
  }
  s->cookie = static_cast<int>(meta[1]);
  if (meta[5] != 0) {
    // Main decides the text encoding and the others must match it. This needs slot 0 to be loaded
    // first, which the loop in tavrel3Init ensures.
    if (database == 0) {
      s->encoding = static_cast<std::uint8_t>(meta[5]);
      c->defaultCollation = tavrel3FindCollSeq(c, TAVREL_UTF8, "BINARY", 6, 0);
    } else if (meta[5] != c->databases[0].schema->encoding) {
      if (errMsg != nullptr) {
        tavrel3DbFree(c, *errMsg);
        *errMsg = tavrel3MPrintf(
            c, "attached databases must use the same text encoding as main database");
      }
      rc = TAVREL_ERROR;
      goto done;
    }
  } else {
    s->flags |= DB_Empty;
  }
  if (database != 0) s->encoding = c->databases[0].schema->encoding;
  // The size survives tavrel3SchemaFree, so a reload keeps the current setting instead of going
  // back to the file's. On the first load 0 becomes 2000 and -500 becomes 500.
  if (s->cacheSize == 0) {
    int size = static_cast<int>(meta[3]);
    if (size == 0) size = 2000;
    if (size < 0) size = size == INT_MIN ? INT_MAX : -size;  // the file may hold any value
    s->cacheSize = size;
    (void)tavrel3BtreeSetCacheSize(bt, size);
  }
  // The field has 8 bits, so large values are capped: 300 becomes 255, where a plain cast would
  // give 44. The check that follows uses the uncapped value.
  s->fileFormat = static_cast<std::uint8_t>(meta[2] == 0 ? 1 : (meta[2] > 255 ? 255 : meta[2]));
  if (meta[2] > 4) {
    if (errMsg != nullptr) {
      tavrel3DbFree(c, *errMsg);
      *errMsg = tavrel3MPrintf(c, "unsupported file format");
    }
    rc = TAVREL_ERROR;
    goto done;
  }
  if (database == 0 && meta[2] >= 4) c->flags &= ~TAVREL_LegacyFileFmt;
  if ((s->flags & DB_Empty) == 0) {
    char* sql =
        tavrel3MPrintf(c, "SELECT name, rootpage, sql FROM '%q'.%s", slot->name, masterName);
    if (sql == nullptr) {
      rc = TAVREL_NOMEM;
    } else {
      // The load is internal work, so the application's authorizer is set aside for this SELECT
      // and put back straight afterwards, whether or not it succeeded.
      auto authorizer = c->authorizer;
      c->authorizer = nullptr;
      char* message = nullptr;
      rc = tavrel3_exec(c, sql, tavrel3InitCallback, &data, &message);
      c->authorizer = authorizer;
      tavrel3DbFree(c, sql);
      // When the callback stops the scan, tavrel3_exec reports just TAVREL_ABORT, so the cause is
      // taken from data.rc. The message from tavrel3_exec is used only if the callback hasn't
      // written a more precise one.
      if (rc == TAVREL_OK || rc == TAVREL_ABORT) rc = data.rc;
      if (rc != TAVREL_OK && message != nullptr && errMsg != nullptr && *errMsg == nullptr) {
        *errMsg = tavrel3DbStrDup(c, message);
      }
      tavrel3_free(message);
    }
    // The statistics of a previous ANALYZE replace the default estimates the rows just gave.
    if (rc == TAVREL_OK) rc = tavrel3AnalysisLoad(c, database);
  }
  if (c->allocFailed) {
    rc = TAVREL_NOMEM;
    tavrel3ResetInternalSchema(c, 0);
  }
  // In recovery mode a partly loaded schema is marked as loaded and the error is dropped, so the
  // objects that could be read stay usable.
  if (rc == TAVREL_OK || (c->flags & TAVREL_RecoveryMode) != 0) {
    s->flags |= DB_SchemaLoaded;
    rc = TAVREL_OK;
  }
// Once the B-tree has been entered, every way out has to pass here, or the mutex and the read
// transaction would stay held.
done:
  if (opened) (void)tavrel3BtreeCommit(bt);
  tavrel3BtreeLeave(bt);
  if (rc == TAVREL_NOMEM || rc == TAVREL_IOERR_NOMEM) c->allocFailed = 1;
  return rc;
}

int tavrel3Init(Connection* c, char** errMsg) {
  // Statements prepared during a load can come back here through tavrel3ReadSchema, and without
  // this test they would start the load again.
  if (c->initBusy) return TAVREL_OK;
  if (tavrel3SchemaSetupDatabases(c) != TAVREL_OK) return TAVREL_NOMEM;
  int changesBefore = c->flags & TAVREL_InternChanges;
  int rc = TAVREL_OK;
  c->initBusy = 1;
  for (int i = 0; rc == TAVREL_OK && i < c->databaseCount; i++) {
    // Temp is loaded last because its triggers can belong to tables of other databases, which must
    // exist by then.
    if (i == 1) continue;
    Schema* s = c->databases[i].schema;
    if (s == nullptr || (s->flags & DB_SchemaLoaded) != 0) continue;
    rc = tavrel3InitOne(c, i, errMsg);
    // For main i is 0, so a failure there empties every schema, while a failure in an attached
    // database empties just its own.
    if (rc != TAVREL_OK) tavrel3ResetInternalSchema(c, i);
  }
  Schema* temp = c->databases[1].schema;
  if (rc == TAVREL_OK && c->databaseCount > 1 && temp != nullptr &&
      (temp->flags & DB_SchemaLoaded) == 0) {
    rc = tavrel3InitOne(c, 1, errMsg);
    if (rc != TAVREL_OK) tavrel3ResetInternalSchema(c, 1);
  }
  c->initBusy = 0;
  // Filling the hashes from the file isn't a change to be undone, so the flag is cleared if it was
  // clear before the load. If it was already set, there are earlier changes and it stays.
  if (rc == TAVREL_OK && changesBefore == 0) c->flags &= ~TAVREL_InternChanges;
  return rc;
}

// Called before a name lookup so that the schema is there on first use. It moves the load's error
// into the parse, using the general text for the code when the load left no message.
int tavrel3ReadSchema(Parse* parse) {
  Connection* c = parse->db;
  if (c->initBusy) return TAVREL_OK;
  char* message = nullptr;
  int rc = tavrel3Init(c, &message);
  if (rc != TAVREL_OK) {
    if (message != nullptr) {
      tavrel3ErrorMsg(parse, "%s", message);
    } else {
      tavrel3ErrorMsg(parse, "%s", tavrel3ErrStr(rc));
    }
    parse->rc = rc;
  }
  tavrel3DbFree(c, message);
  return rc;
}

bool tavrel3SchemaIsValid(Connection* c) {
  bool valid = true;
  for (int i = 0; c->databases != nullptr && i < c->databaseCount; i++) {
    AttachedDb* slot = &c->databases[i];
    Schema* s = slot->schema;
    if (slot->btree == nullptr || s == nullptr || (s->flags & DB_SchemaLoaded) == 0) continue;
    Btree* bt = slot->btree;
    tavrel3BtreeEnter(bt);
    bool opened = false;
    int rc = TAVREL_OK;
    if (!tavrel3BtreeIsInReadTrans(bt)) {
      rc = tavrel3BtreeBeginTrans(bt, 0);
      opened = rc == TAVREL_OK;
    }
    std::uint32_t cookie = 0;
    if (rc == TAVREL_OK) rc = tavrel3BtreeGetMeta(bt, 1, &cookie);
    // A database whose cookie can't be read doesn't make the result false. The cast matches the
    // one in tavrel3InitOne, so cookies above INT_MAX still compare equal.
    if (rc == TAVREL_OK && static_cast<int>(cookie) != s->cookie) {
      // For main this empties all the schemas. The remaining slots then no longer carry
      // DB_SchemaLoaded and are skipped by the test at the top of the loop.
      tavrel3ResetInternalSchema(c, i);
      valid = false;
    }
    if (opened) (void)tavrel3BtreeCommit(bt);
    tavrel3BtreeLeave(bt);
  }
  return valid;
}

// Adds just the rows that match condition to a schema already in memory, without emptying it
// first. The condition is placed in the query as SQL text.
int tavrel3ParseSchemaRows(Connection* c, int database, const char* condition, char** errMsg) {
  InitData data{c, errMsg, database, TAVREL_OK};
  char* sql = tavrel3MPrintf(c, "SELECT name, rootpage, sql FROM '%q'.%s WHERE %s",
                             c->databases[database].name, schemaMasterName(database), condition);
  if (sql == nullptr) return TAVREL_NOMEM;
  // The old value is saved because the caller may already be loading. The flag must be set during
  // the query so that the callback's CREATE texts fill the hashes instead of being compiled into
  // programs.
  std::uint8_t busyBefore = c->initBusy;
  c->initBusy = 1;
  char* message = nullptr;
  int rc = tavrel3_exec(c, sql, tavrel3InitCallback, &data, &message);
  c->initBusy = busyBefore;
  tavrel3DbFree(c, sql);
  if (rc == TAVREL_OK || rc == TAVREL_ABORT) rc = data.rc;
  if (rc != TAVREL_OK && message != nullptr && errMsg != nullptr && *errMsg == nullptr) {
    *errMsg = tavrel3DbStrDup(c, message);
  }
  tavrel3_free(message);
  if (rc == TAVREL_NOMEM) c->allocFailed = 1;
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Code generation support.

void tavrel3CodeVerifySchema(Parse* parse, int database) {
  Vdbe* v = tavrel3GetVdbe(parse);
  if (v == nullptr) return;
  // Adds a jump with a target of 0 as a placeholder, once per program. The stored value is its
  // address plus one, so a jump at address 0 is kept as 1 and 0 can mean that there is none yet.
  if (parse->cookieGoto == 0) parse->cookieGoto = tavrel3VdbeAddOp2(v, OP_Goto, 0, 0) + 1;
  if (database < 0 || database >= kParseMaxDatabases) return;
  std::uint32_t bit = 1u << database;
  // One bit per database, so slot 2 uses the value 4. Later calls for the same slot add nothing,
  // and the cookie kept is the one seen at the first use.
  if ((parse->verifyMask & bit) == 0) {
    parse->verifyMask |= bit;
    Schema* s = parse->db->databases[database].schema;
    parse->cookies[database] = s != nullptr ? s->cookie : 0;
    if (database == 1) (void)tavrel3OpenTempDatabase(parse);
  }
}

// A null name covers all open databases except temp. Slots without a B-tree are passed over, as
// there is no file cookie to check.
void tavrel3CodeVerifyNamedDb(Parse* parse, const char* databaseName) {
  Connection* c = parse->db;
  for (int i = 0; i < c->databaseCount; i++) {
    const AttachedDb* slot = &c->databases[i];
    if (i == 1 || slot->btree == nullptr || slot->name == nullptr) continue;
    if (databaseName != nullptr && tavrel3StrICmp(slot->name, databaseName) != 0) continue;
    tavrel3CodeVerifySchema(parse, i);
  }
}

// Marks the database for both the cookie check and writing. The shift has no range test of its
// own, so database must be a real slot number. A nested parse doesn't open a statement of its own.
void tavrel3BeginWriteOperation(Parse* parse, int statementFlag, int database) {
  Vdbe* v = tavrel3GetVdbe(parse);
  if (v == nullptr) return;
  tavrel3CodeVerifySchema(parse, database);
  parse->writeMask |= 1u << database;
  if (statementFlag && !parse->nested) tavrel3VdbeAddOp1(v, OP_Statement, database);
}

void tavrel3ChangeCookie(Parse* parse, int database) {
  Vdbe* v = tavrel3GetVdbe(parse);
  if (v == nullptr) return;
  int r = schemaNewRegister(parse);
  Schema* s = parse->db->databases[database].schema;
  // The new value is worked out at compile time, so 7 is written as 8. Other connections then see
  // a cookie that differs from theirs and drop their schema in tavrel3SchemaIsValid.
  tavrel3VdbeAddOp2(v, OP_Integer, (s != nullptr ? s->cookie : 0) + 1, r);
  tavrel3VdbeAddOp3(v, OP_SetCookie, database, 0, r);
}

void tavrel3TableLock(Parse* parse, int database, int rootPage, int isWrite, const char* name) {
  for (int i = 0; i < parse->tableLockCount; i++) {
    TableLock* lock = &parse->tableLocks[i];
    if (lock->database == database && lock->rootPage == rootPage) {
      // There is one entry per database and root page. A table first read and then written ends up
      // as a write lock, and a later read doesn't weaken it.
      lock->isWrite |= static_cast<std::uint8_t>(isWrite);
      return;
    }
  }
  int bytes = static_cast<int>(sizeof(TableLock)) * (parse->tableLockCount + 1);
  auto* grown =
      static_cast<TableLock*>(tavrel3DbReallocOrFree(parse->db, parse->tableLocks, bytes));
  parse->tableLocks = grown;
  // The helper has already freed the old list on failure, so the count must drop to 0 along with
  // the pointer.
  if (grown == nullptr) {
    parse->tableLockCount = 0;
    parse->db->allocFailed = 1;
    return;
  }
  TableLock* lock = &grown[parse->tableLockCount++];
  lock->database = database;
  lock->rootPage = rootPage;
  lock->isWrite = static_cast<std::uint8_t>(isWrite);
  // The pointer is stored without a copy, so the name must stay valid for as long as the lock list
  // is used.
  lock->name = name;
}

void tavrel3OpenMasterTable(Parse* parse, int database) {
  Vdbe* v = tavrel3GetVdbe(parse);
  if (v == nullptr) return;
  tavrel3TableLock(parse, database, kMasterRoot, 1, schemaMasterName(database));
  tavrel3VdbeAddOp3(v, OP_OpenWrite, 0, kMasterRoot, database);
  // The master table has five columns, and the number travels inside the pointer argument as a P4
  // integer.
  tavrel3VdbeChangeP4(v, -1, reinterpret_cast<const char*>(static_cast<std::intptr_t>(5)),
                      P4_INT32);
  // The master table is opened on cursor 0, so the counter is raised to keep later cursors from
  // taking that number.
  if (parse->cursorCount == 0) parse->cursorCount = 1;
}

void tavrel3OpenTable(Parse* parse, int cursor, int database, Table* table, int opcode) {
  // A virtual table has no B-tree root to open or lock, so no code is produced for it.
  if ((table->flags & TF_Virtual) != 0) return;
  Vdbe* v = tavrel3GetVdbe(parse);
  if (v == nullptr) return;
  // Every table a program opens is covered by its database's cookie check, and the jump to
  // the transaction prologue comes before the first open: a program compiled against a stale
  // schema stops at VerifyCookie instead of reading pages another connection freed.
  tavrel3CodeVerifySchema(parse, database);
  tavrel3TableLock(parse, database, table->rootPage, opcode == OP_OpenWrite, table->name);
  tavrel3VdbeAddOp3(v, opcode, cursor, table->rootPage, database);
  tavrel3VdbeChangeP4(v, -1,
                      reinterpret_cast<const char*>(static_cast<std::intptr_t>(table->columnCount)),
                      P4_INT32);
}

int tavrel3OpenTempDatabase(Parse* parse) {
  Connection* c = parse->db;
  AttachedDb* temp = &c->databases[1];
  // The temp file is created on first use and reused after that. EXPLAIN doesn't run the program,
  // so it creates no file.
  if (temp->btree != nullptr || parse->explain) return TAVREL_OK;
  constexpr int flags = TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE | TAVREL_OPEN_EXCLUSIVE |
                        TAVREL_OPEN_DELETEONCLOSE | TAVREL_OPEN_TEMP_DB;
  Btree* bt = nullptr;
  // A null file name asks for an unnamed temporary file, and the flags have it deleted on closing.
  // On failure the slot keeps its null B-tree and the error is left in the parse, which is why
  // tavrel3CodeVerifySchema can ignore the result.
  int rc = tavrel3BtreeFactory(c, c->vfs, nullptr, 0, 2000, flags, &bt);
  if (rc != TAVREL_OK) {
    tavrel3ErrorMsg(parse, "unable to open a temporary database file for storing temporary tables");
    parse->rc = rc;
    return 1;
  }
  // The temporary schema stays the record it was: its B-tree is never shared, so nothing
  // needs to find the schema through the B-tree.
  temp->btree = bt;
  return 0;
}
