// The value cell of the virtual machine and its operations: ownership of text and blob bytes,
// conversions between integer, real and text forms, affinities and the one total order over
// values. Invariant: when none of Dyn, Static and Ephem is set and bytes is non-null, bytes
// points into ownBuffer, which the cell frees.
#pragma once

#include <cstdint>
#include <type_traits>

#include "parse/func_def.h"

struct Connection;
struct RowSet;

constexpr std::uint16_t MEM_Null = 0x0001;
constexpr std::uint16_t MEM_Str = 0x0002;
constexpr std::uint16_t MEM_Int = 0x0004;
constexpr std::uint16_t MEM_Real = 0x0008;
constexpr std::uint16_t MEM_Blob = 0x0010;
constexpr std::uint16_t MEM_RowSet = 0x0020;
constexpr std::uint16_t MEM_TypeMask = 0x00ff;
constexpr std::uint16_t MEM_Term = 0x0200;
constexpr std::uint16_t MEM_Dyn = 0x0400;
constexpr std::uint16_t MEM_Static = 0x0800;
constexpr std::uint16_t MEM_Ephem = 0x1000;
constexpr std::uint16_t MEM_Agg = 0x2000;
constexpr std::uint16_t MEM_Zero = 0x4000;

// Affinity codes, stored as characters in programs and in column definitions.
constexpr char TAVREL_AFF_TEXT = 'a';
constexpr char TAVREL_AFF_NONE = 'b';
constexpr char TAVREL_AFF_NUMERIC = 'c';
constexpr char TAVREL_AFF_INTEGER = 'd';
constexpr char TAVREL_AFF_REAL = 'e';

// Length of text and blobs for a cell without a connection.
constexpr int kDefaultLengthLimit = 1000000000;

struct Mem {
  union {
    std::int64_t i;      // Int: the value; Zero: count of zero bytes after the data
    FuncDef* funcDef;    // Agg: the aggregate being accumulated
    RowSet* rowSet;      // RowSet: the set
  } u;
  double r;              // Real: the value
  Connection* db;        // owner: allocator, length limit, allocFailed; may be null
  char* z;               // text or blob bytes (Agg: the aggregate context)
  int n;                 // bytes at z, terminator and Zero bytes not counted
  std::uint16_t flags;   // MEM_*
  std::uint8_t type;     // TAVREL_INTEGER .. TAVREL_NULL, as last computed
  std::uint8_t enc;      // encoding of the text at z
  void (*xDel)(void*);   // Dyn: releases z
  char* zMalloc;         // buffer allocated by the cell from db's allocator; reused
};
static_assert(std::is_trivial_v<Mem> && std::is_standard_layout_v<Mem>);

// Sets type from flags: Null 5, else Int 1, else Real 2, else Str 3, else Blob 4.
void tavrel3VdbeMemStoreType(Mem* m);

void tavrel3VdbeMemSetNull(Mem* m);
void tavrel3VdbeMemSetInt64(Mem* m, std::int64_t value);
void tavrel3VdbeMemSetDouble(Mem* m, double value);  // NaN becomes NULL
void tavrel3VdbeMemSetZeroBlob(Mem* m, int count);
// Stores text (encoding 1..3) or a blob (encoding 0). count < 0: up to the terminator.
// destructor: TAVREL_STATIC, TAVREL_TRANSIENT (copy now), tavrel3DbFree-style free of the
// connection (the bytes become the own buffer) or any function that releases them.
// TAVREL_TOOBIG when longer than the length limit (with a transient destructor nothing is
// stored); TAVREL_NOMEM when a copy could not be made (the cell is then NULL).
int tavrel3VdbeMemSetStr(Mem* m, const char* bytes, int count, std::uint8_t encoding,
                         void (*destructor)(void*));

int tavrel3VdbeMemGrow(Mem* m, int size, bool preserve);
int tavrel3VdbeMemExpandBlob(Mem* m);
int tavrel3VdbeMemMakeWriteable(Mem* m);
int tavrel3VdbeMemNulTerminate(Mem* m);
void tavrel3VdbeMemRelease(Mem* m);
void tavrel3VdbeMemReleaseExternal(Mem* m);
// Runs the finaliser of an aggregate accumulator and replaces the cell by its result.
// TAVREL_ERROR when the finaliser reported an error (the cell then holds the message).
int tavrel3VdbeMemFinalize(Mem* m, FuncDef* def);
bool tavrel3VdbeMemTooBig(const Mem* m);
int tavrel3VdbeMemLengthLimit(const Mem* m);

// kind is MEM_Ephem or MEM_Static: how to borrow from bytes that from owns.
void tavrel3VdbeMemShallowCopy(Mem* to, const Mem* from, std::uint16_t kind);
int tavrel3VdbeMemCopy(Mem* to, const Mem* from);
void tavrel3VdbeMemMove(Mem* to, Mem* from);

std::int64_t tavrel3VdbeIntValue(Mem* m);
double tavrel3VdbeRealValue(Mem* m);
int tavrel3VdbeMemIntegerify(Mem* m);
int tavrel3VdbeMemRealify(Mem* m);
void tavrel3VdbeIntegerAffinity(Mem* m);
int tavrel3VdbeMemNumerify(Mem* m);  // numeric affinity: text that is a number becomes one
int tavrel3VdbeMemStringify(Mem* m, std::uint8_t encoding);
int tavrel3VdbeChangeEncoding(Mem* m, std::uint8_t encoding);
// Truncates toward zero; reals outside the 64-bit range saturate (NaN gives 0).
std::int64_t tavrel3DoubleToInt64(double r);

void tavrel3VdbeApplyAffinity(Mem* m, char affinity, std::uint8_t encoding);
void tavrel3ValueApplyAffinity(Mem* m, char affinity, std::uint8_t encoding);

// Free-standing values.
Mem* tavrel3ValueNew(Connection* c);
void tavrel3ValueFree(Mem* m);
void tavrel3ValueSetStr(Mem* m, int count, const void* bytes, std::uint8_t encoding,
                        void (*destructor)(void*));
// The value as text in encoding (may carry TAVREL_UTF16_ALIGNED); null for NULL or on failure.
const void* tavrel3ValueText(Mem* m, std::uint8_t encoding);
int tavrel3ValueBytes(Mem* m, std::uint8_t encoding);

struct BtreeCursor;
// Loads amount bytes at offset of the key (key != 0) or data of the entry under cursor as a
// blob. Bytes that lie whole on the current page are borrowed (Ephem: valid until the cursor
// moves); others are copied. The B-tree's code on failure (the cell is then NULL).
int tavrel3VdbeMemFromBtree(BtreeCursor* cursor, int offset, int amount, int key, Mem* m);

struct Expr;
// The constant value of a literal expression (string, integer, float, blob, or unary minus over
// one) with the affinity applied in encoding; *out null for any other expression. The value is
// free-standing (tavrel3ValueFree). TAVREL_NOMEM, *out null and allocFailed set when memory
// ran out.
int tavrel3ValueFromExpr(Connection* c, const Expr* expr, std::uint8_t encoding, char affinity,
                         Mem** out);

// Negative, zero or positive: NULL < numbers < text (by collation) < blobs.
int tavrel3MemCompare(const Mem* left, const Mem* right, const CollSeq* collation);

// Releases every cell of an array and its buffers, leaving NULL cells (register files).
void tavrel3VdbeMemReleaseArray(Mem* cells, int count);
