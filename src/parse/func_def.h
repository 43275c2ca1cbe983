// SQL function and collation definitions: the records that function calls and text comparisons
// go through, and the 23-bucket function hash with its lookup. A definition stays at the address
// where it was inserted for the life of its hash, so programs may keep pointers to it.
#pragma once

#include <cstdint>
#include <type_traits>

struct Connection;
struct Mem;
struct FuncContext;

typedef Mem tavrel3_value;
typedef FuncContext tavrel3_context;

// Collating sequence: one member of a group of three (UTF-8, UTF-16LE, UTF-16BE) that shares
// the name and lives in one allocation.
struct CollSeq {
  char* name;             // shared by the group; owned by the group allocation
  std::uint8_t encoding;  // TAVREL_UTF8, _UTF16LE or _UTF16BE (plus TAVREL_UTF16_ALIGNED)
  std::uint8_t kind;      // which built-in collation this is, 0 for application collations
  void* userData;         // first argument of compare and of destroy
  // Negative, zero or positive like memcmp; null for a placeholder not yet registered.
  int (*compare)(void* userData, int leftLength, const void* left, int rightLength,
                 const void* right);
  void (*destroy)(void* userData);  // called on userData when the collation is replaced
};
static_assert(std::is_trivial_v<CollSeq>);

// CollSeq kinds the query planner tells apart.
constexpr std::uint8_t COLL_USER = 0;
constexpr std::uint8_t COLL_BINARY = 1;  // byte-wise
constexpr std::uint8_t COLL_NOCASE = 2;  // ASCII case folding

constexpr int TAVREL_FUNC_NEEDCOLL = 0x08;  // the call needs the collation of its arguments
constexpr int TAVREL_FUNC_EPHEM = 0x10;     // made for one program (virtual-table overloading)

// One SQL function overload. A function is an aggregate when it has no per-row callback; a
// definition without any callback stays in its hash and acts as deleted.
struct FuncDef {
  std::int16_t argCount;      // -1: any number
  std::uint8_t encoding;      // preferred text encoding of the arguments
  std::uint8_t flags;         // TAVREL_FUNC_*
  void* userData;             // returned by tavrel3_user_data
  FuncDef* nextOverload;      // next definition of the same name
  void (*scalar)(tavrel3_context*, int, tavrel3_value**);
  void (*step)(tavrel3_context*, int, tavrel3_value**);
  void (*finalize)(tavrel3_context*);
  char* name;                 // owned by the definition's allocation when made by create
  FuncDef* nextInBucket;      // next name in the same hash bucket
};
static_assert(std::is_trivial_v<FuncDef>);

// A function hash is an array of this many bucket heads (the connection's `functions`).
constexpr int kFuncDefHashBuckets = 23;

// The hash that the built-in functions are registered into once at initialisation; searched
// after a connection's own hash.
FuncDef** tavrel3GlobalFunctions();

// Inserts def at the head of its bucket, or, when the name is already there, into that name's
// overload chain right after its first entry. The hash does not take ownership.
void tavrel3FuncDefInsert(FuncDef** hash, FuncDef* def);

// Finds the best definition of name[0..length) for argCount arguments (-1: any) and encoding
// in hash, then (unless create) in the built-in hash. With create, makes and inserts a new
// definition owned by hash when no exact match exists (null and the connection's allocFailed
// set when that allocation fails). Returns null when nothing usable is found.
FuncDef* tavrel3FindFunctionInHash(Connection* c, FuncDef** hash, const char* name, int length,
                             int argCount, int encoding, int create);

// Frees every definition that tavrel3FindFunction created in hash and empties it.
void tavrel3FuncDefHashClear(Connection* c, FuncDef** hash);
