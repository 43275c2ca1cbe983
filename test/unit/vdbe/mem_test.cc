// Value cells: the total order, affinities, conversions between forms and encodings, and the
// ownership rules of text and blob bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "main/tavrel3.h"
#include "os/mem.h"
#include "os/vfs.h"
#include "parse/parse_tree.h"
#include "parse/token_codes.h"
#include "support/temp_dir.h"
#include "vdbe/vdbe_mem.h"

namespace {

// A cell on the stack without a connection; released at scope end.
struct Cell {
  Mem m;
  Cell() {
    // Zeroing leaves the connection and buffer pointers null, so the destructor's release has
    // defined fields to look at even when a test stores nothing.
    std::memset(&m, 0, sizeof(m));
    m.flags = MEM_Null;
    m.type = TAVREL_NULL;
  }
  ~Cell() { tavrel3VdbeMemRelease(&m); }
  Mem* operator->() { return &m; }
  Mem* get() { return &m; }
};

void setText(Mem* m, const char* text, std::uint8_t enc = TAVREL_UTF8) {
  // A failed ASSERT here returns only from this helper; the calling test goes on with the cell as
  // it is.
  ASSERT_EQ(TAVREL_OK, tavrel3VdbeMemSetStr(m, text, -1, enc, TAVREL_TRANSIENT));
}

void setBlob(Mem* m, const char* bytes, int n) {
  // Encoding 0 marks the bytes as a blob. The length is explicit because a blob may contain zero
  // bytes.
  ASSERT_EQ(TAVREL_OK, tavrel3VdbeMemSetStr(m, bytes, n, 0, TAVREL_TRANSIENT));
}

std::string textOf(Mem* m) {
  const void* t = tavrel3ValueText(m, TAVREL_UTF8);
  // The length is read after the conversion, so m->n counts UTF-8 bytes whatever encoding the cell
  // had before.
  return t == nullptr ? "<null>" : std::string(static_cast<const char*>(t), m->n);
}

// Compares each pair in both directions, and each cell with itself, so a wrong sign on one side
// shows up as well as a wrong order.
TEST(MemCompareTest, TotalOrderNullNumbersTextBlobs) {
  // In ascending order; equalToPrevious marks a value that ties with the one before it.
  struct Item {
    int kind;  // 0 null, 1 int, 2 real, 3 text, 4 blob
    std::int64_t i;
    double r;
    const char* bytes;
    int n;
    bool equalToPrevious;
  };
  // The large numbers sit where a comparison by way of double would go wrong: INT64_MAX - 1 and
  // INT64_MAX both round to 9223372036854775808.0, yet all three must sort as different values.
  const Item items[] = {
      {0, 0, 0, nullptr, 0, false},
      {0, 0, 0, nullptr, 0, true},
      {2, 0, -1e300, nullptr, 0, false},
      {1, INT64_MIN, 0, nullptr, 0, false},
      {2, 0, -1.5, nullptr, 0, false},
      {1, -1, 0, nullptr, 0, false},
      {1, 1, 0, nullptr, 0, false},
      {2, 0, 1.0, nullptr, 0, true},
      {2, 0, 1.5, nullptr, 0, false},
      {1, INT64_MAX - 1, 0, nullptr, 0, false},
      {1, INT64_MAX, 0, nullptr, 0, false},
      {2, 0, 9223372036854775808.0, nullptr, 0, false},
      {3, 0, 0, "", 0, false},
      {3, 0, 0, "1", 1, false},
      {3, 0, 0, "abc", 3, false},
      {3, 0, 0, "abcd", 4, false},
      {3, 0, 0, "b", 1, false},
      {4, 0, 0, "", 0, false},
      {4, 0, 0, "\x00", 1, false},
      {4, 0, 0, "\x00\x01", 2, false},
      {4, 0, 0, "\xff", 1, false},
  };
  constexpr int n = sizeof(items) / sizeof(items[0]);
  Cell cells[n];
  for (int k = 0; k < n; ++k) {
    const Item& it = items[k];
    Mem* m = cells[k].get();
    if (it.kind == 1) tavrel3VdbeMemSetInt64(m, it.i);
    if (it.kind == 2) tavrel3VdbeMemSetDouble(m, it.r);
    if (it.kind == 3) {
      ASSERT_EQ(TAVREL_OK, tavrel3VdbeMemSetStr(m, it.bytes, it.n, TAVREL_UTF8, TAVREL_STATIC));
    }
    if (it.kind == 4) setBlob(m, it.bytes, it.n);
  }
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) {
      SCOPED_TRACE(std::to_string(a) + " vs " + std::to_string(b));
      int want = 0;
      if (a != b) {
        int lo = a < b ? a : b;
        int hi = a < b ? b : a;
        bool tie = true;
        // Two items tie only if every step between them is marked as a tie. Items 6 and 7 (1 and
        // 1.0) look at item 7 alone and give 0; items 5 and 7 also cross item 6, which is not
        // marked, and give -1.
        for (int k = lo + 1; k <= hi; ++k) tie = tie && items[k].equalToPrevious;
        want = tie ? 0 : (a < b ? -1 : 1);
      }
      int got = tavrel3MemCompare(cells[a].get(), cells[b].get(), nullptr);
      EXPECT_EQ(want, (got > 0) - (got < 0));
    }
  }
}

// Case-blind comparison of UTF-16LE text, so that UTF-8 cells must be converted first.
int compareUtf16NoCase(void*, int n1, const void* v1, int n2, const void* v2) {
  const auto* a = static_cast<const unsigned char*>(v1);
  const auto* b = static_cast<const unsigned char*>(v2);
  int n = n1 < n2 ? n1 : n2;
  for (int k = 0; k < n; k += 2) {
    // Low byte first: 'h' arrives as 0x68 0x00 and becomes 104, and the subtraction below makes it
    // 72, the same as 'H'. The lengths are in bytes, hence the step of two.
    int x = a[k] | (a[k + 1] << 8);
    int y = b[k] | (b[k + 1] << 8);
    if (x >= 'a' && x <= 'z') x -= 32;
    if (y >= 'a' && y <= 'z') y -= 32;
    if (x != y) return x - y;
  }
  return n1 - n2;
}

TEST(MemCompareTest, CollationSeesTextInItsEncoding) {
  CollSeq coll;
  std::memset(&coll, 0, sizeof(coll));
  char name[] = "NOCASE16";
  coll.name = name;
  coll.encoding = TAVREL_UTF16LE;
  coll.compare = compareUtf16NoCase;
  Cell a, b;
  setText(a.get(), "Hello");
  setText(b.get(), "hELLO");
  // Unconverted UTF-8 would be read in pairs, "He" as 0x6548 and "hE" as 0x4568, and would not
  // match, so a 0 here needs both cells passed as UTF-16LE.
  EXPECT_EQ(0, tavrel3MemCompare(a.get(), b.get(), &coll));
  EXPECT_NE(0, tavrel3MemCompare(a.get(), b.get(), nullptr));
  // The cells themselves are not converted by the comparison.
  EXPECT_EQ(TAVREL_UTF8, a->enc);
  EXPECT_EQ("Hello", textOf(a.get()));
}

TEST(MemAffinityTest, NumericAndTextAffinity) {
  struct Case {
    const char* text;  // input text, or null for the numeric inputs below
    char affinity;
    std::uint16_t wantTypeFlags;  // Int/Real/Str/Blob bits after
    std::int64_t i;
    double r;
  };
  // In these cases 'c', 'd' and 'e' turn text that is a whole well-formed number into a number,
  // while 'a' and 'b' leave text alone. A real whose exact integer value fits 64 bits carries both
  // flags, as 12.0 does. 12345678901234567890 exceeds INT64_MAX, so it is held only as a real.
  const Case cases[] = {
      {"12", 'c', MEM_Int, 12, 0},
      {" 12", 'c', MEM_Str, 0, 0},  // the recogniser accepts no white space
      {"12.0", 'c', MEM_Real | MEM_Int, 12, 12.0},
      {"1e3", 'd', MEM_Real | MEM_Int, 1000, 1000.0},
      {"12345678901234567890", 'c', MEM_Real, 0, 12345678901234567890.0},
      {"-9223372036854775808", 'c', MEM_Int, INT64_MIN, 0},
      {"9223372036854775808", 'e', MEM_Real, 0, 9223372036854775808.0},
      {"abc", 'c', MEM_Str, 0, 0},
      {"2.5", 'c', MEM_Real, 0, 2.5},
      {"12", 'b', MEM_Str, 0, 0},
      {"12", 'a', MEM_Str, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + c.affinity);
    Cell m;
    setText(m.get(), c.text);
    tavrel3VdbeApplyAffinity(m.get(), c.affinity, TAVREL_UTF8);
    // The mask leaves out the storage flags, which say where the bytes live and not what the value
    // is.
    EXPECT_EQ(c.wantTypeFlags, m->flags & (MEM_Int | MEM_Real | MEM_Str | MEM_Blob));
    if (c.wantTypeFlags & MEM_Int) EXPECT_EQ(c.i, m->u.i);
    if (c.wantTypeFlags & MEM_Real) EXPECT_DOUBLE_EQ(c.r, m->r);
  }
  // UTF-16 text is recognised as well.
  Cell wide;
  setText(wide.get(), "-25");
  ASSERT_EQ(TAVREL_OK, tavrel3VdbeChangeEncoding(wide.get(), TAVREL_UTF16BE));
  tavrel3VdbeApplyAffinity(wide.get(), 'c', TAVREL_UTF16BE);
  EXPECT_EQ(MEM_Int, wide->flags & MEM_TypeMask);
  EXPECT_EQ(-25, wide->u.i);
  Cell blob;
  setBlob(blob.get(), "12", 2);
  // A blob keeps its type even when its bytes spell a number.
  tavrel3VdbeApplyAffinity(blob.get(), 'c', TAVREL_UTF8);
  EXPECT_EQ(MEM_Blob, blob->flags & MEM_TypeMask);

  Cell five;
  tavrel3VdbeMemSetInt64(five.get(), 5);
  tavrel3VdbeApplyAffinity(five.get(), 'a', TAVREL_UTF8);
  EXPECT_EQ(MEM_Str, five->flags & MEM_TypeMask);
  EXPECT_EQ("5", textOf(five.get()));
  Cell one;
  tavrel3VdbeMemSetDouble(one.get(), 1.0);
  tavrel3VdbeApplyAffinity(one.get(), 'a', TAVREL_UTF8);
  EXPECT_EQ(MEM_Str, one->flags & MEM_TypeMask);
  EXPECT_EQ("1.0", textOf(one.get()));
}

TEST(MemConversionTest, NumbersReadAndRender) {
  struct Case {
    double real;
    std::int64_t asInt;
    const char* text;
  };
  // Out-of-range reals clamp to the nearest end of the 64-bit range, and fractions are cut towards
  // zero, so -1.5 gives -1 and not -2.
  const Case cases[] = {
      {1e300, INT64_MAX, "1.0e+300"}, {-1e300, INT64_MIN, "-1.0e+300"}, {-1.5, -1, "-1.5"},
      {0.1, 0, "0.1"},                 {100.0, 100, "100.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Cell m;
    tavrel3VdbeMemSetDouble(m.get(), c.real);
    EXPECT_EQ(c.asInt, tavrel3VdbeIntValue(m.get()));
    EXPECT_EQ(c.text, textOf(m.get()));
    EXPECT_TRUE(m->flags & MEM_Real);  // rendering keeps the numeric form
  }
  Cell nan;
  // The cell first holds an integer so that the check can see NaN replace it with NULL.
  tavrel3VdbeMemSetInt64(nan.get(), 3);
  tavrel3VdbeMemSetDouble(nan.get(), std::nan(""));
  EXPECT_EQ(MEM_Null, nan->flags);
  EXPECT_EQ(TAVREL_NULL, nan->type);

  // Unlike affinity, these reads skip leading blanks and take the longest numeric prefix. The
  // integer read stops at the 'e' of 1e2 and gives 1, while the real read uses the exponent and
  // gives 100.
  const struct {
    const char* text;
    std::int64_t i;
    double r;
  } reads[] = {{"  42abc", 42, 42.0}, {"-7.9", -7, -7.9}, {"abc", 0, 0.0},
               {"1e2", 1, 100.0},     {"", 0, 0.0}};
  for (const auto& c : reads) {
    SCOPED_TRACE(c.text);
    Cell m;
    setText(m.get(), c.text);
    EXPECT_EQ(c.i, tavrel3VdbeIntValue(m.get()));
    EXPECT_DOUBLE_EQ(c.r, tavrel3VdbeRealValue(m.get()));
    EXPECT_EQ(MEM_Str, m->flags & MEM_TypeMask);  // reading does not change the type
  }
}

TEST(MemEncodingTest, RoundTripsThroughUtf16) {
  const char* text = "h\xc3\xa9llo \xe2\x82\xac \xf0\x9d\x84\x9e";  // é, €, U+1D11E
  for (std::uint8_t enc : {TAVREL_UTF16LE, TAVREL_UTF16BE}) {
    SCOPED_TRACE(enc);
    Cell m;
    setText(m.get(), text);
    ASSERT_EQ(TAVREL_OK, tavrel3VdbeChangeEncoding(m.get(), enc));
    EXPECT_EQ(enc, m->enc);
    EXPECT_EQ(2 * 8 + 4, m->n);  // eight units below U+FFFF plus one surrogate pair
    const auto* u = reinterpret_cast<const unsigned char*>(m->z);
    EXPECT_EQ(enc == TAVREL_UTF16LE ? 'h' : 0, u[0]);
    // UTF-16 text ends in two zero bytes, which are not counted in n.
    EXPECT_EQ(0, u[m->n]);
    EXPECT_EQ(0, u[m->n + 1]);
    std::uint8_t other = enc == TAVREL_UTF16LE ? TAVREL_UTF16BE : TAVREL_UTF16LE;
    ASSERT_EQ(TAVREL_OK, tavrel3VdbeChangeEncoding(m.get(), other));
    ASSERT_EQ(TAVREL_OK, tavrel3VdbeChangeEncoding(m.get(), TAVREL_UTF8));
    EXPECT_EQ(text, std::string(m->z, m->n));
  }
}

TEST(MemEncodingTest, MalformedInputNeverReadsPastTheText) {
  // A lone high surrogate at the end becomes U+FFFD; an odd final byte is dropped.
  const unsigned char units[] = {'a', 0, 0x00, 0xD8, 'z'};
  Cell m;
  // The five bytes read as 'a', then the unit 0xD800 with no partner, then half a unit.
  ASSERT_EQ(TAVREL_OK, tavrel3VdbeMemSetStr(m.get(), reinterpret_cast<const char*>(units), 5,
                                            TAVREL_UTF16LE, TAVREL_TRANSIENT));
  ASSERT_EQ(TAVREL_OK, tavrel3VdbeChangeEncoding(m.get(), TAVREL_UTF8));
  EXPECT_EQ("a\xef\xbf\xbd", std::string(m->z, m->n));
  // Overlong and surrogate encodings in UTF-8 become U+FFFD.
  Cell bad;
  setText(bad.get(), "\xc0\x80|\xed\xa0\x80");
  ASSERT_EQ(TAVREL_OK, tavrel3VdbeChangeEncoding(bad.get(), TAVREL_UTF16LE));
  const auto* u = reinterpret_cast<const unsigned char*>(bad->z);
  // Each bad sequence gives one U+FFFD, not one per byte: three units make six bytes, FD FF 7C 00
  // FD FF.
  ASSERT_EQ(6, bad->n);
  EXPECT_EQ(0xFD, u[0]);
  EXPECT_EQ(0xFF, u[1]);
  EXPECT_EQ('|', u[2]);
  EXPECT_EQ(0xFD, u[4]);
}

TEST(MemStorageTest, ByteOrderMarkDecidesTheEncoding) {
  const unsigned char marked[] = {0xFF, 0xFE, 'o', 0, 'k', 0, 0, 0};
  Cell m;
  ASSERT_EQ(TAVREL_OK, tavrel3VdbeMemSetStr(m.get(), reinterpret_cast<const char*>(marked), -1,
                                            TAVREL_UTF16BE, TAVREL_STATIC));
  EXPECT_EQ(TAVREL_UTF16LE, m->enc);
  // The mark FF FE overrides the big-endian argument and is dropped, leaving two units. With
  // length -1 the text ends at a whole zero unit; the single zero byte after 'o' does not end it.
  EXPECT_EQ(4, m->n);
  EXPECT_EQ("ok", textOf(m.get()));
}

TEST(MemStorageTest, LengthLimitAndOwnership) {
  Mem* v = tavrel3ValueNew(nullptr);
  ASSERT_NE(nullptr, v);
  std::string big(kDefaultLengthLimit / 1000, 'x');  // well below the limit
  EXPECT_EQ(TAVREL_OK, tavrel3VdbeMemSetStr(v, big.data(), static_cast<int>(big.size()),
                                            TAVREL_UTF8, TAVREL_TRANSIENT));
  EXPECT_NE(big.data(), v->z);  // transient: copied
  // Repeated short values reuse the buffer.
  char* buffer = v->zMalloc;
  // The buffer grown for the large text has room for these, so no new block is needed.
  for (const char* t : {"a", "bb", "ccc"}) {
    ASSERT_EQ(TAVREL_OK, tavrel3VdbeMemSetStr(v, t, -1, TAVREL_UTF8, TAVREL_TRANSIENT));
    EXPECT_EQ(buffer, v->zMalloc);
  }
  // Static bytes are borrowed; a copy of the cell copies them only when they may change.
  static const char constant[] = "constant";
  ASSERT_EQ(TAVREL_OK, tavrel3VdbeMemSetStr(v, constant, -1, TAVREL_UTF8, TAVREL_STATIC));
  EXPECT_EQ(constant, v->z);
  Cell copy;
  ASSERT_EQ(TAVREL_OK, tavrel3VdbeMemCopy(copy.get(), v));
  EXPECT_EQ(constant, copy->z);
  char scratch[] = "scratch";
  ASSERT_EQ(TAVREL_OK, tavrel3VdbeMemSetStr(v, scratch, -1, TAVREL_UTF8, TAVREL_STATIC));
  // Relabels the same bytes as short-lived. A copy may share static bytes but must take its own
  // copy of ephemeral ones, which the write to scratch below then confirms.
  v->flags = static_cast<std::uint16_t>((v->flags & ~MEM_Static) | MEM_Ephem);
  ASSERT_EQ(TAVREL_OK, tavrel3VdbeMemCopy(copy.get(), v));
  EXPECT_NE(scratch, copy->z);
  scratch[0] = 'S';
  EXPECT_EQ("scratch", textOf(copy.get()));
  // A destructor runs once, when the cell lets go.
  static int freed = 0;
  char* owned = static_cast<char*>(tavrel3Malloc(4));
  std::memcpy(owned, "own", 4);
  // The lambda captures nothing so that it converts to a plain function pointer, which is why the
  // counter is static. The length 3 leaves out the terminator.
  ASSERT_EQ(TAVREL_OK, tavrel3VdbeMemSetStr(v, owned, 3, TAVREL_UTF8, [](void* p) {
              ++freed;
              tavrel3Free(p);
            }));
  // Storing a new value releases the old bytes; freeing the cell afterwards must not run the
  // destructor a second time.
  tavrel3VdbeMemSetInt64(v, 1);
  EXPECT_EQ(1, freed);
  tavrel3ValueFree(v);
  EXPECT_EQ(1, freed);
}

TEST(MemStorageTest, TooBigTransientStoresNothing) {
  // A cell is bound by its connection's limit; without one by 1000000000 bytes. Exercise the
  // rule through a fake length: the bytes are never read past the limit check.
  Cell m;
  tavrel3VdbeMemSetInt64(m.get(), 7);
  EXPECT_EQ(TAVREL_TOOBIG, tavrel3VdbeMemSetStr(m.get(), "x", kDefaultLengthLimit + 1,
                                                TAVREL_UTF8, TAVREL_TRANSIENT));
  EXPECT_EQ(MEM_Int, m->flags);
  EXPECT_EQ(7, m->u.i);
}

TEST(MemStorageTest, ZeroBlobKeepsItsLength) {
  Cell m;
  tavrel3VdbeMemSetZeroBlob(m.get(), 10);
  // The length is known before any zero bytes exist; expanding then writes them out, after which n
  // holds it as well.
  EXPECT_EQ(10, tavrel3ValueBytes(m.get(), TAVREL_UTF8));
  ASSERT_EQ(TAVREL_OK, tavrel3VdbeMemExpandBlob(m.get()));
  EXPECT_EQ(10, m->n);
  EXPECT_EQ(10, tavrel3ValueBytes(m.get(), TAVREL_UTF8));
  for (int k = 0; k < 10; ++k) EXPECT_EQ(0, m->z[k]);
  Cell neg;
  tavrel3VdbeMemSetZeroBlob(neg.get(), -5);
  EXPECT_EQ(0, tavrel3ValueBytes(neg.get(), TAVREL_UTF8));
}

TEST(MemStorageTest, MoveHandsOverOwnership) {
  Cell a, b;
  setText(a.get(), "moving text that is long enough to live in its own buffer");
  char* bytes = a->z;
  tavrel3VdbeMemMove(b.get(), a.get());
  EXPECT_EQ(bytes, b->z);
  EXPECT_EQ(MEM_Null, a->flags);
  // The source gives up its buffer, so the two Cell destructors do not both free the same block.
  EXPECT_EQ(nullptr, a->zMalloc);
}

// Builds a bare expression node that points at the caller's text and child without copying, so
// both must outlive it.
Expr literal(int op, const char* text, Expr* left = nullptr) {
  Expr e;
  std::memset(&e, 0, sizeof(e));
  e.op = static_cast<std::uint8_t>(op);
  e.token.text = reinterpret_cast<const unsigned char*>(text);
  e.token.length = static_cast<unsigned>(std::strlen(text));
  e.left = left;
  return e;
}

TEST(MemValueFromExprTest, LiteralsBecomeValues) {
  struct Case {
    int op;
    const char* token;
    bool negate;
    char affinity;
    int type;
    const char* text;  // the value's text, or its number as text
  };
  // Affinity is applied to the literal's value: 7 under 'a' becomes text and '12' under 'c' an
  // integer. The quotes go, a doubled quote becomes one, and hex digits of either case make bytes.
  const Case cases[] = {
      {TK_INTEGER, "42", false, 'b', TAVREL_INTEGER, "42"},
      {TK_INTEGER, "42", true, 'b', TAVREL_INTEGER, "-42"},
      {TK_FLOAT, "1.5", false, 'b', TAVREL_FLOAT, "1.5"},
      {TK_FLOAT, "2.5", true, 'c', TAVREL_FLOAT, "-2.5"},
      {TK_INTEGER, "7", false, 'a', TAVREL_TEXT, "7"},
      {TK_STRING, "'it''s'", false, 'b', TAVREL_TEXT, "it's"},
      {TK_STRING, "'12'", false, 'c', TAVREL_INTEGER, "12"},
      {TK_BLOB, "x'0aFf'", false, 'b', TAVREL_BLOB, "\x0a\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    Expr inner = literal(c.op, c.token);
    // The node is built for each case but is passed only when the case negates; it borrows inner,
    // which lives in the same iteration.
    Expr minus = literal(TK_UMINUS, "-", &inner);
    Mem* v = nullptr;
    ASSERT_EQ(TAVREL_OK, tavrel3ValueFromExpr(nullptr, c.negate ? &minus : &inner, TAVREL_UTF8,
                                              c.affinity, &v));
    ASSERT_NE(nullptr, v);
    tavrel3VdbeMemStoreType(v);
    EXPECT_EQ(c.type, v->type);
    if (c.type == TAVREL_BLOB) {
      ASSERT_EQ(2, v->n);
      EXPECT_EQ(0, std::memcmp(c.text, v->z, 2));
    } else {
      EXPECT_EQ(c.text, textOf(v));
    }
    tavrel3ValueFree(v);
  }
  Expr null = literal(TK_NULL, "NULL");
  // The non-null start value shows that the call itself writes null: a NULL literal and a missing
  // expression both give TAVREL_OK with no cell.
  Mem* v = reinterpret_cast<Mem*>(1);
  EXPECT_EQ(TAVREL_OK, tavrel3ValueFromExpr(nullptr, &null, TAVREL_UTF8, 'b', &v));
  EXPECT_EQ(nullptr, v);
  EXPECT_EQ(TAVREL_OK, tavrel3ValueFromExpr(nullptr, nullptr, TAVREL_UTF8, 'b', &v));
  EXPECT_EQ(nullptr, v);
}

// ---- loading from a B-tree entry

TEST(MemFromBtreeTest, BorrowsPageBytesAndCopiesOverflow) {
  TempDir dir;
  Btree* bt = nullptr;
  ASSERT_EQ(TAVREL_OK,
            tavrel3BtreeFactory(nullptr, tavrel3_vfs_find(nullptr), dir.file("t.db").c_str(), 0,
                                100, TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE |
                                         TAVREL_OPEN_MAIN_DB, &bt));
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeBeginTrans(bt, 1));
  Pgno root = 0;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCreateTable(bt, &root, BTREE_INTKEY | BTREE_LEAFDATA));
  std::vector<char> small(40);
  std::vector<char> large(5000);  // beyond one page: the tail lives on overflow pages
  // The repeating pattern makes a wrong offset visible: byte 4000 is 'w', since 4000 % 26 is 22.
  for (std::size_t k = 0; k < large.size(); ++k) large[k] = static_cast<char>('a' + k % 26);
  for (std::size_t k = 0; k < small.size(); ++k) small[k] = static_cast<char>('0' + k % 10);
  // The cursor's size is known only at run time, so the space for it comes from a zeroed buffer
  // that must outlive the cursor.
  std::vector<std::uint8_t> space(static_cast<std::size_t>(tavrel3BtreeCursorSize()), 0);
  auto* cur = reinterpret_cast<BtreeCursor*>(space.data());
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCursor(bt, root, 1, nullptr, cur));
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeInsert(cur, nullptr, 1, small.data(), 40, 0, 0));
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeInsert(cur, nullptr, 2, large.data(), 5000, 0, 0));
  int empty = 1;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeFirst(cur, &empty));
  ASSERT_EQ(0, empty);
  Cell m;
  // Bytes 10 to 29 lie in the page itself, so the cell only points at them and must not be relied
  // on once the cursor moves.
  ASSERT_EQ(TAVREL_OK, tavrel3VdbeMemFromBtree(cur, 10, 20, 0, m.get()));
  EXPECT_EQ(MEM_Blob | MEM_Ephem, m->flags);
  EXPECT_EQ(0, std::memcmp(small.data() + 10, m->z, 20));
  int done = 0;
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeNext(cur, &done));
  ASSERT_EQ(TAVREL_OK, tavrel3VdbeMemFromBtree(cur, 4000, 1000, 0, m.get()));
  // This range reaches the overflow pages, so the pieces are gathered into memory of the cell's
  // own.
  EXPECT_FALSE(m->flags & MEM_Ephem);
  EXPECT_EQ(1000, m->n);
  EXPECT_EQ(0, std::memcmp(large.data() + 4000, m->z, 1000));
  EXPECT_EQ(TAVREL_BLOB, m->type);
  tavrel3BtreeCloseCursor(cur);
  ASSERT_EQ(TAVREL_OK, tavrel3BtreeCommit(bt));
  tavrel3BtreeClose(bt);
}

}  // namespace
