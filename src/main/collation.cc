// Collation registration: built-in comparisons, the create_collation family and the teardown.
// Replacing a collation expires every prepared statement, because programs keep pointers to
// the CollSeq they were compiled with; it is refused while a statement runs.
#include "main/collation.h"

#include <cstring>

#include "main/connection.h"
#include "main/tavrel3.h"
#include "os/mem.h"
#include "os/mutex.h"
#include "parse/func_def.h"
#include "util/hash.h"
#include "util/utf.h"
#include "util/util.h"
#include "vdbe/vdbe.h"

// ---- Built-in comparisons ------------------------------------------------------------------

static int binaryCompare(void*, int leftLength, const void* left, int rightLength,
                         const void* right) {
  int n = leftLength < rightLength ? leftLength : rightLength;
  int rc = n > 0 ? std::memcmp(left, right, static_cast<std::size_t>(n)) : 0;
  return rc != 0 ? rc : leftLength - rightLength;
}

static int rtrimCompare(void* userData, int leftLength, const void* left, int rightLength,
                        const void* right) {
  const auto* a = static_cast<const char*>(left);
  const auto* b = static_cast<const char*>(right);
  while (leftLength > 0 && a[leftLength - 1] == ' ') leftLength--;
  while (rightLength > 0 && b[rightLength - 1] == ' ') rightLength--;
  return binaryCompare(userData, leftLength, left, rightLength, right);
}

static int nocaseCompare(void*, int leftLength, const void* left, int rightLength,
                         const void* right) {
  int n = leftLength < rightLength ? leftLength : rightLength;
  int rc = n > 0 ? tavrel3StrNICmp(static_cast<const char*>(left),
                                   static_cast<const char*>(right), n)
                 : 0;
  return rc != 0 ? rc : leftLength - rightLength;
}

// ---- The collation hash ------------------------------------------------------------------

CollSeq* tavrel3CollSeqGroup(Connection* c, const char* name, int length, bool create) {
  if (length <= 0) length = static_cast<int>(std::strlen(name));
  auto* group = static_cast<CollSeq*>(tavrel3HashFind(&c->collations, name, length));
  if (group != nullptr || !create) return group;
  group = static_cast<CollSeq*>(
      tavrel3DbMallocZero(c, 3 * static_cast<int>(sizeof(CollSeq)) + length + 1));
  if (group == nullptr) return nullptr;
  char* stored = reinterpret_cast<char*>(group + 3);
  std::memcpy(stored, name, static_cast<std::size_t>(length));
  stored[length] = 0;
  for (int i = 0; i < 3; i++) {
    group[i].name = stored;
    group[i].encoding = static_cast<std::uint8_t>(TAVREL_UTF8 + i);
  }
  // The key is the stored name, which lives as long as the entry.
  if (tavrel3HashInsert(&c->collations, stored, length, group) == group) {
    tavrel3DbFree(c, group);  // the table could not grow
    c->allocFailed = 1;
    return nullptr;
  }
  return group;
}

// REQUIRES: the connection's mutex is held.
static int createCollation(Connection* c, const char* name, int encoding, void* userData,
                           tavrel3_collation_compare compare, void (*destroy)(void*)) {
  int base = encoding & ~TAVREL_UTF16_ALIGNED;
  if (base == TAVREL_UTF16) base = TAVREL_UTF16LE;
  if (base != TAVREL_UTF8 && base != TAVREL_UTF16LE && base != TAVREL_UTF16BE) {
    return TAVREL_MISUSE;
  }
  if (name == nullptr) return TAVREL_MISUSE;
  int length = static_cast<int>(std::strlen(name));
  CollSeq* group = tavrel3CollSeqGroup(c, name, length, false);
  CollSeq* existing = group != nullptr ? &group[base - 1] : nullptr;
  if (existing != nullptr && existing->compare != nullptr) {
    if (c->activeStatementCount > 0) {
      tavrel3Error(c, TAVREL_BUSY,
                   "unable to delete/modify collation sequence due to active statements");
      return TAVREL_BUSY;
    }
    tavrel3ExpirePreparedStatements(c);
    // A member that borrowed this comparison from another encoding keeps it: only members
    // registered for exactly this encoding lose their callback and user data.
    if ((existing->encoding & ~TAVREL_UTF16_ALIGNED) == base) {
      std::uint8_t was = existing->encoding;
      for (int i = 0; i < 3; i++) {
        if (group[i].encoding == was) {
          if (group[i].destroy != nullptr) group[i].destroy(group[i].userData);
          group[i].compare = nullptr;
          group[i].destroy = nullptr;
          group[i].userData = nullptr;
        }
      }
    }
  }
  group = tavrel3CollSeqGroup(c, name, length, true);
  if (group == nullptr) return TAVREL_NOMEM;
  CollSeq* coll = &group[base - 1];
  coll->compare = compare;
  coll->userData = userData;
  coll->destroy = destroy;
  coll->kind = TAVREL_COLL_USER;
  coll->encoding = static_cast<std::uint8_t>(base | (encoding & TAVREL_UTF16_ALIGNED));
  tavrel3Error(c, TAVREL_OK, nullptr);
  return TAVREL_OK;
}

int tavrel3_create_collation_v2(Connection* c, const char* name, int encoding, void* userData,
                                tavrel3_collation_compare compare, void (*destroy)(void*)) {
  if (!tavrel3SafetyCheckOk(c)) return TAVREL_MISUSE;
  MutexGuard guard(c->mutex);
  int rc = createCollation(c, name, encoding, userData, compare, destroy);
  return tavrel3ApiExit(c, rc);
}

int tavrel3_create_collation(Connection* c, const char* name, int encoding, void* userData,
                             tavrel3_collation_compare compare) {
  return tavrel3_create_collation_v2(c, name, encoding, userData, compare, nullptr);
}

int tavrel3_create_collation16(Connection* c, const void* name, int encoding, void* userData,
                               tavrel3_collation_compare compare) {
  if (!tavrel3SafetyCheckOk(c)) return TAVREL_MISUSE;
  MutexGuard guard(c->mutex);
  if (name == nullptr) return TAVREL_MISUSE;
  char* name8 = tavrel3Utf16to8(c, name, -1);
  int rc = TAVREL_NOMEM;
  if (name8 != nullptr) {
    rc = createCollation(c, name8, encoding, userData, compare, nullptr);
    tavrel3DbFree(c, name8);
  } else {
    c->allocFailed = 1;
  }
  return tavrel3ApiExit(c, rc);
}

// ---- Open and close ----------------------------------------------------------------------

static void builtin(Connection* c, const char* name, int encoding, std::uint8_t kind,
                    tavrel3_collation_compare compare) {
  if (createCollation(c, name, encoding, nullptr, compare, nullptr) != TAVREL_OK) {
    c->allocFailed = 1;
    return;
  }
  tavrel3CollSeqGroup(c, name, -1, false)[encoding - 1].kind = kind;
}

void tavrel3RegisterBuiltinCollations(Connection* c) {
  builtin(c, "BINARY", TAVREL_UTF8, TAVREL_COLL_BINARY, binaryCompare);
  builtin(c, "BINARY", TAVREL_UTF16BE, TAVREL_COLL_BINARY, binaryCompare);
  builtin(c, "BINARY", TAVREL_UTF16LE, TAVREL_COLL_BINARY, binaryCompare);
  builtin(c, "RTRIM", TAVREL_UTF8, TAVREL_COLL_USER, rtrimCompare);  // no kind of its own
  if (c->allocFailed) return;
  c->defaultCollation = &tavrel3CollSeqGroup(c, "BINARY", -1, false)[TAVREL_UTF8 - 1];
  builtin(c, "NOCASE", TAVREL_UTF8, TAVREL_COLL_NOCASE, nocaseCompare);
}

void tavrel3CollationsClear(Connection* c) {
  for (HashElem* e = tavrel3HashFirst(&c->collations); e != nullptr; e = tavrel3HashNext(e)) {
    auto* group = static_cast<CollSeq*>(tavrel3HashData(e));
    for (int i = 0; i < 3; i++) {
      if (group[i].destroy != nullptr) group[i].destroy(group[i].userData);
    }
  }
  // The keys live inside the groups; clearing the table reads only its own entries.
  HashElem* e = tavrel3HashFirst(&c->collations);
  while (e != nullptr) {
    HashElem* next = tavrel3HashNext(e);
    void* group = tavrel3HashData(e);
    e = next;
    tavrel3DbFree(c, group);
  }
  tavrel3HashClear(&c->collations);
  c->defaultCollation = nullptr;
}
