// The function hash and its lookup with match scoring. Definitions made here are owned by the
// hash they were inserted into and freed with it.
#include "parse/func_def.h"

#include <cstring>

#include "main/tavrel3.h"
#include "os/mem.h"

static int lowerAscii(int ch) { return (ch >= 'A' && ch <= 'Z') ? ch + 32 : ch; }

static bool namesEqual(const char* a, const char* b, int n) {
  for (int i = 0; i < n; ++i) {
    if (lowerAscii(static_cast<unsigned char>(a[i])) != lowerAscii(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The first letter is folded so that spellings differing only in case share a bucket, as the
// case-blind search in findName requires: "abs" and "ABS" both give (97 + 3) modulo the bucket
// count.
static int bucketOf(const char* name, int length) {
  return (lowerAscii(static_cast<unsigned char>(name[0])) + length) % kFuncDefHashBuckets;
}

// Returns the head of the name's overload list. Comparing lengths first keeps namesEqual within
// both strings, and `name` itself needs no terminating NUL.
static FuncDef* findName(FuncDef** hash, int bucket, const char* name, int length) {
  for (FuncDef* p = hash[bucket]; p != nullptr; p = p->nextInBucket) {
    if (static_cast<int>(std::strlen(p->name)) == length && namesEqual(p->name, name, length)) {
      return p;
    }
  }
  return nullptr;
}

FuncDef** tavrel3GlobalFunctions() {
  static FuncDef* global[kFuncDefHashBuckets];  // filled once at library initialisation
  return global;
}

// Links the caller's object itself, without copying it. Only the first definition of a name sits
// in the bucket chain; later ones go right behind it in its overload list, so the chain never has
// to be relinked.
void tavrel3FuncDefInsert(FuncDef** hash, FuncDef* def) {
  int length = static_cast<int>(std::strlen(def->name));
  int bucket = bucketOf(def->name, length);
  FuncDef* existing = findName(hash, bucket, def->name, length);
  if (existing != nullptr) {
    def->nextOverload = existing->nextOverload;
    existing->nextOverload = def;
    def->nextInBucket = nullptr;
  } else {
    def->nextOverload = nullptr;
    def->nextInBucket = hash[bucket];
    hash[bucket] = def;
  }
}

// How well def serves a call with argCount arguments in encoding: 0 (not at all) to 6.
static int matchQuality(const FuncDef* def, int argCount, int encoding) {
  // A definition with count -1 takes any number of arguments. A request with -1 accepts any count,
  // provided the definition has an implementation.
  if (!(def->argCount == -1 || def->argCount == argCount ||
        (argCount == -1 && (def->scalar != nullptr || def->step != nullptr)))) {
    return 0;
  }
  // Argument count outweighs encoding: for a two-argument call, a two-argument definition in an
  // unrelated encoding scores 4, while a variadic one in the right encoding scores 1 + 2 = 3.
  int score = (def->argCount == argCount || argCount == -1) ? 4 : 1;
  if (def->encoding == encoding) {
    score += 2;
  } else if ((def->encoding == TAVREL_UTF16LE && encoding == TAVREL_UTF16BE) ||
             (def->encoding == TAVREL_UTF16BE && encoding == TAVREL_UTF16LE)) {
    score += 1;
  }
  return score;
}

static FuncDef* bestIn(FuncDef** hash, const char* name, int length, int argCount,
                       int encoding, int* bestScore, FuncDef** first) {
  FuncDef* head = findName(hash, bucketOf(name, length), name, length);
  if (first != nullptr) *first = head;
  FuncDef* best = nullptr;
  for (FuncDef* p = head; p != nullptr; p = p->nextOverload) {
    int score = matchQuality(p, argCount, encoding);
    // The strict comparison drops score 0 and lets the earlier overload win a tie.
    if (score > *bestScore) {
      *bestScore = score;
      best = p;
    }
  }
  return best;
}

FuncDef* tavrel3FindFunctionInHash(Connection* c, FuncDef** hash, const char* name, int length,
                             int argCount, int encoding, int create) {
  if (argCount < -1) argCount = -1;
  if (length <= 0) return nullptr;
  int bestScore = 0;
  FuncDef* first = nullptr;
  FuncDef* best = bestIn(hash, name, length, argCount, encoding, &bestScore, &first);
  // The global table is consulted only for plain lookups; with `create` set, a shared definition
  // is never handed out for change.
  if (best == nullptr && !create) {
    best = bestIn(tavrel3GlobalFunctions(), name, length, argCount, encoding, &bestScore,
                  nullptr);
  }
  // With no match the score is 0, so `best` is not dereferenced. The count test matters for
  // argCount -1, where a fixed-count definition can also score 6.
  if (create && (bestScore < 6 || best->argCount != argCount)) {
    // One zeroed block holds the definition and its name, so a single free releases both.
    auto* def = static_cast<FuncDef*>(
        tavrel3DbMallocZero(c, static_cast<int>(sizeof(FuncDef)) + length + 1));
    if (def == nullptr) return nullptr;
    def->name = reinterpret_cast<char*>(def + 1);
    std::memcpy(def->name, name, static_cast<std::size_t>(length));
    def->name[length] = 0;
    def->argCount = static_cast<std::int16_t>(argCount);
    def->encoding = static_cast<std::uint8_t>(encoding);
    if (first != nullptr) {
      def->nextOverload = first->nextOverload;
      first->nextOverload = def;
    } else {
      int bucket = bucketOf(name, length);
      def->nextInBucket = hash[bucket];
      hash[bucket] = def;
    }
    return def;
  }
  if (best != nullptr && (best->scalar != nullptr || best->step != nullptr || create)) {
    return best;
  }
  return nullptr;
}

void tavrel3FuncDefHashClear(Connection* c, FuncDef** hash) {
  for (int b = 0; b < kFuncDefHashBuckets; ++b) {
    FuncDef*& head = hash[b];
    FuncDef* name = head;
    while (name != nullptr) {
      // Read before the inner loop, which frees this head along with its overloads.
      FuncDef* nextName = name->nextInBucket;
      FuncDef* p = name;
      while (p != nullptr) {
        FuncDef* next = p->nextOverload;
        tavrel3DbFree(c, p);
        p = next;
      }
      name = nextName;
    }
    head = nullptr;
  }
}
