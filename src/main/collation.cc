// Collation registration: the create_collation family.
// Replacing a collation expires every prepared statement, because programs keep pointers to
// the CollSeq they were compiled with; it is refused while a statement runs.
#include "main/collation.h"

#include <cstring>

#include "main/connection.h"
#include "main/tavrel3.h"
#include "os/mem.h"
#include "os/mutex.h"
#include "parse/func_def.h"
#include "parse/schema.h"
#include "util/utf.h"
#include "vdbe/vdbe.h"

// ---- The collation hash ------------------------------------------------------------------

CollSeq* tavrel3CollSeqGroup(Connection* c, const char* name, int length, bool create) {
  if (length <= 0) length = static_cast<int>(std::strlen(name));
  // Member 0 (UTF-8) is the start of its group.
  return tavrel3FindCollSeq(c, TAVREL_UTF8, name, length, create ? 1 : 0);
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
          group[i].encoding = static_cast<std::uint8_t>(TAVREL_UTF8 + i);  // its own again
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
  coll->kind = COLL_USER;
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
