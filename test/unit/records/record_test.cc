// The record format and key comparison without a B-tree: serial types at every boundary,
// records built from cells and decoded back, truncated and damaged headers, comparison with
// collations, descending fields and the prefix flags; and the rowid set.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "main/connection.h"
#include "main/tavrel3.h"
#include "parse/func_def.h"
#include "util/varint.h"
#include "vdbe/rowset.h"
#include "vdbe/vdbe_mem.h"
#include "vdbe/vdbe_record.h"

namespace {

// Zeroes the whole cell before setting its integer. The other cell builders start from this one
// and overwrite the flags, so fields they leave alone hold zero and never stack garbage.
Mem intCell(std::int64_t v) {
  Mem m;
  std::memset(&m, 0, sizeof(m));
  m.flags = MEM_Int;
  m.u.i = v;
  return m;
}
Mem realCell(double v) {
  Mem m = intCell(0);
  m.flags = MEM_Real;
  m.r = v;
  return m;
}
// The cell borrows the characters and marks them MEM_Static, so the string must outlive the cell.
// The length comes from strlen, so text with an embedded zero byte would be cut there.
Mem textCell(const char* s) {
  Mem m = intCell(0);
  m.flags = MEM_Str | MEM_Static;
  m.z = const_cast<char*>(s);
  m.n = static_cast<int>(std::strlen(s));
  m.enc = TAVREL_UTF8;
  return m;
}
// The length is passed in because a blob may contain zero bytes. A length of 0 gives an empty blob
// whose pointer is still not null.
Mem blobCell(const char* s, int n) {
  Mem m = intCell(0);
  m.flags = MEM_Blob | MEM_Static;
  m.z = const_cast<char*>(s);
  m.n = n;
  return m;
}
Mem nullCell() {
  Mem m = intCell(0);
  m.flags = MEM_Null;
  return m;
}

// A record built the way MakeRecord lays it out (header size varint, types, contents).
std::vector<unsigned char> record(const std::vector<Mem>& cells, int format = 4) {
  // Works in two passes: the first picks the serial types and adds up the sizes, the second writes
  // header size, types and contents one after another.
  std::vector<std::uint32_t> types;
  int header = 0;
  std::size_t body = 0;
  for (const Mem& m : cells) {
    std::uint32_t t = tavrel3VdbeSerialType(&m, format);
    types.push_back(t);
    header += tavrel3VarintLen(t);
    body += tavrel3VdbeSerialTypeLen(t);
  }
  // The header size counts its own varint, hence the + 1. Three one-byte types give 3 + 1 = 4.
  // With 127 bytes of types the size is asked for 128, which takes two bytes, and the header
  // becomes 129.
  header += tavrel3VarintLen(static_cast<std::uint64_t>(header) + 1);
  // The buffer is larger than the computed size. The final resize cuts it to the bytes really
  // written, so a size check in a test sees the true record length.
  std::vector<unsigned char> out(static_cast<std::size_t>(header) + body + 9);
  int at = tavrel3PutVarint32(out.data(), static_cast<std::uint32_t>(header));
  for (std::uint32_t t : types) at += tavrel3PutVarint32(out.data() + at, t);
  for (const Mem& m : cells) {
    // The put is told how much room is left and returns what it wrote, which moves the write
    // position to the next field.
    at += static_cast<int>(tavrel3VdbeSerialPut(out.data() + at, static_cast<int>(out.size()) - at,
                                                &m, format));
  }
  out.resize(static_cast<std::size_t>(at));
  return out;
}

// A KeyInfo for n fields in one block, as the code generator allocates it.
struct KeyInfoBlock {
  // Eight-byte words keep the block aligned for the pointers in KeyInfo. Eight words are for the
  // fixed part, and one more per field is for the aColl array at its end.
  std::vector<std::uint64_t> storage;
  // Owned here because aSortOrder points into it. A copy of the block would still point at the
  // storage and sort order of the block it was copied from, so build a new one instead.
  std::vector<std::uint8_t> order;
  KeyInfo* info;
  KeyInfoBlock(int n, std::vector<std::uint8_t> sortOrder = {}, CollSeq* coll = nullptr)
      : storage(8 + static_cast<std::size_t>(n)), order(std::move(sortOrder)) {
    info = reinterpret_cast<KeyInfo*>(storage.data());
    info->db = nullptr;
    info->enc = TAVREL_UTF8;
    info->nField = static_cast<std::uint16_t>(n);
    // An empty order becomes a null aSortOrder, which compares with all fields ascending. A
    // non-empty one needs an entry for each of the n fields.
    info->aSortOrder = order.empty() ? nullptr : order.data();
    // All fields share one collation; null means none.
    for (int i = 0; i < n; ++i) info->aColl[i] = coll;
  }
};

// Compares the common length byte by byte in lower case, and on a tie the shorter text sorts
// first: "ABC" against "abc" gives 0, "ab" against "abc" gives -1. The bytes are read as unsigned
// because tolower is undefined for negative values other than EOF.
int nocaseCompare(void*, int n1, const void* a, int n2, const void* b) {
  int n = n1 < n2 ? n1 : n2;
  for (int i = 0; i < n; ++i) {
    int x = std::tolower(static_cast<const unsigned char*>(a)[i]);
    int y = std::tolower(static_cast<const unsigned char*>(b)[i]);
    if (x != y) return x - y;
  }
  return n1 - n2;
}

// Pins the type numbers and body lengths, which are part of the stored format: a changed number
// would make existing records decode differently.
TEST(RecordTest, SerialTypesAtEveryBoundary) {
  struct Case {
    Mem cell;
    int format;
    std::uint32_t type;
    std::uint32_t length;
  };
  // Integers come in pairs around the largest value of a width, such as 127 in one byte and 128 in
  // two. Note that -128 takes two bytes while -127 takes one. Type 5 has six bytes and type 6 has
  // eight, so number and length part there. Format 4 gives 0 and 1 types of their own with no
  // body, while format 1 spends a byte on them. Text is 13 + 2n, so "abc" is 19; a blob is 12 +
  // 2n.
  const Case cases[] = {
      {nullCell(), 4, 0, 0},
      {intCell(0), 1, 1, 1},
      {intCell(0), 4, 8, 0},
      {intCell(1), 4, 9, 0},
      {intCell(1), 1, 1, 1},
      {intCell(127), 4, 1, 1},
      {intCell(128), 4, 2, 2},
      {intCell(-128), 4, 2, 2},
      {intCell(-127), 4, 1, 1},
      {intCell(32767), 4, 2, 2},
      {intCell(32768), 4, 3, 3},
      {intCell(8388607), 4, 3, 3},
      {intCell(8388608), 4, 4, 4},
      {intCell(2147483647), 4, 4, 4},
      {intCell(2147483648LL), 4, 5, 6},
      {intCell(140737488355327LL), 4, 5, 6},
      {intCell(140737488355328LL), 4, 6, 8},
      {intCell(INT64_MIN), 4, 6, 8},
      {intCell(INT64_MAX), 4, 6, 8},
      {realCell(1.5), 4, 7, 8},
      {textCell("abc"), 4, 19, 3},
      {textCell(""), 4, 13, 0},
      {blobCell("", 0), 4, 12, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.cell.flags << " value " << c.cell.u.i
                                    << " format " << c.format);
    EXPECT_EQ(c.type, tavrel3VdbeSerialType(&c.cell, c.format));
    // The length is looked up from the expected type, not the computed one, so an error in one
    // function does not hide the result of the other.
    EXPECT_EQ(c.length, tavrel3VdbeSerialTypeLen(c.type));
  }
  // A zero-filled blob keeps the count of its trailing zeros in u.i. No real bytes and 3 zeros
  // make 3 bytes, so the type is 12 + 2 * 3 = 18.
  Mem zero = blobCell("", 0);
  zero.flags |= MEM_Zero;
  zero.u.i = 3;
  EXPECT_EQ(18u, tavrel3VdbeSerialType(&zero, 4));
}

TEST(RecordTest, EveryTypeRoundTripsThroughARecord) {
  // Must outlive the cells, which only point at it. Its 5000 characters give serial type 10013,
  // which needs more than one varint byte in the header.
  const std::string big(5000, 'x');
  const char blob[] = {'\0', '\x01', '\xff', '\x80'};
  std::vector<Mem> cells = {nullCell(),        intCell(0),        intCell(1),
                            intCell(-1),       intCell(-128),     intCell(40000),
                            intCell(-8388608), intCell(1LL << 40), intCell(INT64_MIN),
                            realCell(-2.25),   textCell("héllo"), blobCell(blob, 4),
                            textCell(big.c_str())};
  // The two formats store the cells 0 and 1 differently, yet both must decode to the same values.
  for (int format : {1, 4}) {
    SCOPED_TRACE(format);
    std::vector<unsigned char> rec = record(cells, format);
    KeyInfoBlock k(static_cast<int>(cells.size()));
    alignas(8) char space[2048];
    UnpackedRecord* u = tavrel3VdbeRecordUnpack(k.info, static_cast<int>(rec.size()), rec.data(),
                                                space, sizeof(space));
    ASSERT_NE(nullptr, u);
    // Stops the test on a mismatch, because the loop below indexes aMem by the number of source
    // cells.
    ASSERT_EQ(cells.size(), u->nField);
    for (std::size_t i = 0; i < cells.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(0, tavrel3MemCompare(&u->aMem[i], &cells[i], nullptr));
      // Comparison alone is not enough: an integer and a real of the same value compare equal, so
      // a changed type would go unnoticed.
      EXPECT_EQ(cells[i].flags & MEM_TypeMask, u->aMem[i].flags & MEM_TypeMask);
    }
    // Ties the two readers together: the comparison, working from the record's bytes, must find
    // them equal to what unpacking produced.
    EXPECT_EQ(0, tavrel3VdbeRecordCompare(static_cast<int>(rec.size()), rec.data(), u));
    tavrel3VdbeDeleteUnpackedRecord(u);
  }
}

// The bytes are a NaN stored high byte first. All 8 are still consumed, so the position of the
// next field stays right, but the cell becomes null. The cell starts as an integer so that a stale
// flag would show. Type 10 has no body and also reads as null.
TEST(RecordTest, StoredNanReadsAsNull) {
  unsigned char bytes[8] = {0x7f, 0xf8, 0, 0, 0, 0, 0, 0};
  Mem m = intCell(5);
  EXPECT_EQ(8u, tavrel3VdbeSerialGet(bytes, 7, &m));
  EXPECT_EQ(MEM_Null, m.flags);
  EXPECT_EQ(0u, tavrel3VdbeSerialGet(bytes, 10, &m));
  EXPECT_EQ(MEM_Null, m.flags);
}

TEST(RecordTest, TruncatedRecordDecodesOnlyWhatIsThere) {
  std::vector<unsigned char> rec = record({intCell(7), textCell("abcdef"), intCell(300)});
  KeyInfoBlock k(3);
  alignas(8) char space[1024];
  // A field counts only when its whole body lies within size. At 10 the text lacks its last byte,
  // so one field remains; at 12 the integer 300 has one of its two bytes, so two remain.
  struct Case {
    int size;
    int fields;
  };
  // Header: 4 bytes; 7 at offset 4, "abcdef" at 5..10, 300 at 11..12.
  const Case cases[] = {{4, 0}, {5, 1}, {10, 1}, {11, 2}, {12, 2}, {13, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // The buffer still holds all 13 bytes, so a decoder that ignored the size would show up as a
    // field count that is too high.
    UnpackedRecord* u = tavrel3VdbeRecordUnpack(k.info, c.size, rec.data(), space, sizeof(space));
    ASSERT_NE(nullptr, u);
    EXPECT_EQ(c.fields, u->nField);
    tavrel3VdbeDeleteUnpackedRecord(u);
  }
  // A header size that claims more than the record holds reads nothing beyond it.
  std::vector<unsigned char> lying = {0x7f, 0x01, 0x05};
  // The first byte claims a 127-byte header in a 3-byte record, so no field may be decoded.
  UnpackedRecord* u = tavrel3VdbeRecordUnpack(k.info, 3, lying.data(), space, sizeof(space));
  ASSERT_NE(nullptr, u);
  EXPECT_EQ(0, u->nField);
  tavrel3VdbeDeleteUnpackedRecord(u);
}

TEST(RecordTest, DamagedVarintsAtTheEndNeverReadPastTheRecord) {
  // Each record sits in a heap block of exactly its size, so that a read past it is caught.
  const std::vector<std::vector<unsigned char>> damaged = {
      {0x81},             // header size varint runs off the end
      {0x03, 0x81},       // serial type varint runs off the end
      {0x05, 0x01, 0xff}, // header claims more than there is
      {0x02, 0xff, 0xff, 0xff, 0xff},  // a huge serial type
  };
  KeyInfoBlock k(3);
  alignas(8) char space[1024];
  for (const auto& bytes : damaged) {
    SCOPED_TRACE(bytes.size());
    // A plain array rather than the vector, whose capacity may exceed its size and hide a read
    // past the end from a memory checker.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[bytes.size()]);
    std::memcpy(exact.get(), bytes.data(), bytes.size());
    const int n = static_cast<int>(bytes.size());
    UnpackedRecord* u = tavrel3VdbeRecordUnpack(k.info, n, exact.get(), space, sizeof(space));
    ASSERT_NE(nullptr, u);
    // The KeyInfo allows three fields, so this limit comes from the damaged bytes and not from the
    // key description.
    EXPECT_LE(u->nField, 1);
    std::vector<Mem> key = {intCell(1), intCell(2)};
    // Filled by hand and pointing into key, which has to stay alive and unresized for both
    // comparisons. The results are dropped because damaged bytes have no right order; only the
    // reads matter.
    UnpackedRecord r;
    r.pKeyInfo = k.info;
    r.nField = 2;
    r.flags = 0;
    r.aMem = key.data();
    (void)tavrel3VdbeRecordCompare(n, exact.get(), &r);
    // This flag changes which stored fields count, so the damaged header is walked again under it.
    r.flags = UNPACKED_IGNORE_ROWID;
    (void)tavrel3VdbeRecordCompare(n, exact.get(), &r);
    tavrel3VdbeDeleteUnpackedRecord(u);
  }
}

// Sixteen bytes cannot hold the record and two cells, so unpacking must go to the heap and say so
// in the flags. Callers release the result through the same call wherever it lives.
TEST(RecordTest, UnpackAllocatesWhenTheSpaceIsTooSmall) {
  std::vector<unsigned char> rec = record({intCell(1), intCell(2)});
  KeyInfoBlock k(2);
  alignas(8) char space[16];
  UnpackedRecord* u =
      tavrel3VdbeRecordUnpack(k.info, static_cast<int>(rec.size()), rec.data(), space, 16);
  ASSERT_NE(nullptr, u);
  EXPECT_NE(reinterpret_cast<char*>(u), space);
  EXPECT_TRUE(u->flags & UNPACKED_NEED_FREE);
  EXPECT_EQ(2, u->nField);
  tavrel3VdbeDeleteUnpackedRecord(u);  // ASan: freed exactly once
}

// The sign is that of the stored record relative to the key: negative means the record sorts
// first.
TEST(RecordTest, ComparisonTable) {
  CollSeq nocase;
  std::memset(&nocase, 0, sizeof(nocase));
  nocase.encoding = TAVREL_UTF8;
  nocase.compare = nocaseCompare;
  struct Case {
    const char* what;
    std::vector<Mem> stored;
    std::vector<Mem> key;
    std::uint16_t flags;
    std::vector<std::uint8_t> order;
    CollSeq* coll;
    int sign;
  };
  // The first rows differ only in flags. Stored (1, 2) against key (1) ties on the first field;
  // the leftover field then gives 1, the prefix flag turns that into 0, and the increase flag into
  // -1, as if the key lay just above its equals. Descending order flips the result of a field,
  // nulls included, but not the -1 of an increased key. A record that runs out before the key
  // compares equal.
  const Case cases[] = {
      {"stored longer than key", {intCell(1), intCell(2)}, {intCell(1)}, 0, {}, nullptr, 1},
      {"prefix match", {intCell(1), intCell(2)}, {intCell(1)}, UNPACKED_PREFIX_MATCH, {},
       nullptr, 0},
      {"increase key", {intCell(1), intCell(2)}, {intCell(1)}, UNPACKED_INCRKEY, {}, nullptr,
       -1},
      {"ignore rowid", {intCell(5), intCell(7)}, {intCell(5)}, UNPACKED_IGNORE_ROWID, {},
       nullptr, 0},
      {"descending first field", {intCell(1)}, {intCell(2)}, 0, {1}, nullptr, 1},
      {"ascending first field", {intCell(1)}, {intCell(2)}, 0, {0}, nullptr, -1},
      {"null before numbers", {nullCell()}, {intCell(-5)}, 0, {}, nullptr, -1},
      {"numbers before text", {realCell(1e300)}, {textCell("0")}, 0, {}, nullptr, -1},
      {"text before blobs", {textCell("zzz")}, {blobCell("a", 1)}, 0, {}, nullptr, -1},
      {"int equals real", {intCell(3)}, {realCell(3.0)}, 0, {}, nullptr, 0},
      {"binary case matters", {textCell("ABC")}, {textCell("abc")}, 0, {}, nullptr, -1},
      {"nocase", {textCell("ABC")}, {textCell("abc")}, 0, {}, &nocase, 0},
      {"second field decides", {intCell(1), textCell("b")}, {intCell(1), textCell("a")}, 0, {},
       nullptr, 1},
      {"descending second field", {intCell(1), intCell(2)}, {intCell(1), intCell(3)}, 0, {0, 1},
       nullptr, 1},
      {"equal full keys", {intCell(1), intCell(2)}, {intCell(1), intCell(2)}, 0, {}, nullptr, 0},
      {"stored shorter than key", {intCell(1)}, {intCell(1), intCell(2)}, 0, {}, nullptr, 0},
      {"increase key on a descending field", {intCell(1)}, {intCell(1)}, UNPACKED_INCRKEY, {1},
       nullptr, -1},
      {"prefix match still sees a difference", {intCell(1), intCell(2)}, {intCell(2)},
       UNPACKED_PREFIX_MATCH, {}, nullptr, -1},
      {"ignore rowid with increase key", {intCell(5), intCell(7)}, {intCell(5)},
       UNPACKED_IGNORE_ROWID | UNPACKED_INCRKEY, {}, nullptr, -1},
      {"ignore rowid, field differs", {intCell(6), intCell(1)}, {intCell(5)},
       UNPACKED_IGNORE_ROWID, {}, nullptr, 1},
      {"real below int", {realCell(-0.5)}, {intCell(0)}, 0, {}, nullptr, -1},
      {"int below real", {intCell(2)}, {realCell(2.5)}, 0, {}, nullptr, -1},
      {"shorter blob first", {blobCell("ab", 2)}, {blobCell("abc", 3)}, 0, {}, nullptr, -1},
      {"blob bytes decide", {blobCell("b", 1)}, {blobCell("abc", 3)}, 0, {}, nullptr, 1},
      {"descending text", {textCell("a")}, {textCell("b")}, 0, {1}, nullptr, 1},
      {"descending null", {nullCell()}, {intCell(1)}, 0, {1}, nullptr, 1},
      {"nocase second field", {intCell(1), textCell("X")}, {intCell(1), textCell("x")}, 0, {},
       &nocase, 0},
      {"nocase then descending", {textCell("B"), intCell(1)}, {textCell("b"), intCell(2)}, 0,
       {0, 1}, &nocase, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> rec = record(c.stored);
    // Sized by the key, not by the stored record, which may have more fields.
    KeyInfoBlock k(static_cast<int>(c.key.size()), c.order, c.coll);
    // A copy, because aMem needs cells that are not const.
    std::vector<Mem> cells = c.key;
    UnpackedRecord u;
    u.pKeyInfo = k.info;
    u.nField = static_cast<std::uint16_t>(cells.size());
    u.flags = c.flags;
    u.aMem = cells.data();
    int r = tavrel3VdbeRecordCompare(static_cast<int>(rec.size()), rec.data(), &u);
    // Only the sign is promised, so the result is reduced to -1, 0 or 1 before comparing.
    EXPECT_EQ(c.sign, (r > 0) - (r < 0));
  }
}

// The blob would be 12 bytes long, "ab" and 10 zeros, but only 5 are allowed. The put writes a, b
// and three zeros, returns 5, and leaves the 0x55 at index 5 untouched.
TEST(RecordTest, ZeroBlobZerosOnlyAsFarAsTheyFit) {
  Mem zero = blobCell("ab", 2);
  zero.flags |= MEM_Zero;
  zero.u.i = 10;
  unsigned char buf[8];
  std::memset(buf, 0x55, sizeof(buf));
  EXPECT_EQ(5u, tavrel3VdbeSerialPut(buf, 5, &zero, 4));
  EXPECT_EQ('a', buf[0]);
  EXPECT_EQ(0, buf[4]);
  EXPECT_EQ(0x55, buf[5]);
}

// Skips memcmp for an empty operand, whose pointer may be null. Bytes compare as unsigned, and on
// a tie the shorter operand sorts first.
int bytesCompare(void*, int n1, const void* a, int n2, const void* b) {
  int n = n1 < n2 ? n1 : n2;
  int r = n > 0 ? std::memcmp(a, b, static_cast<std::size_t>(n)) : 0;
  return r != 0 ? r : n1 - n2;
}

// The comparison compares integer and text fields straight from the record's bytes; it must
// give the sign of the general comparison (every field decoded into a cell, tavrel3MemCompare)
// for every record and key. Random records and keys of mixed types, keys that are prefixes of
// the record or equal to it in another type or case, truncated records, every flag, sort
// orders, fewer key-description fields than key fields, and collations: none, BINARY in the
// key's encoding and in another one, NOCASE, and one not registered yet.
TEST(RecordTest, FastComparisonAgreesWithTheGeneralOne) {
  CollSeq binary, binary16, nocase, placeholder;
  for (CollSeq* c : {&binary, &binary16, &nocase, &placeholder}) std::memset(c, 0, sizeof(*c));
  binary.encoding = TAVREL_UTF8;
  binary.kind = COLL_BINARY;
  binary.compare = bytesCompare;
  // Same kind and function as binary, with only the encoding changed below, so a shortcut that
  // looked at the kind alone would be exercised here.
  binary16 = binary;
  binary16.encoding = TAVREL_UTF16LE;
  nocase.encoding = TAVREL_UTF8;
  nocase.kind = COLL_NOCASE;
  nocase.compare = nocaseCompare;
  // Its compare function stays null from the memset above.
  placeholder.encoding = TAVREL_UTF8;
  CollSeq* colls[] = {nullptr, &binary, &binary16, &nocase, &placeholder};

  // From offset 2 the bytes are "abc", so the pool holds a text and a blob with equal bytes that
  // differ only in type.
  static const char blobBytes[] = {0, 1, 'a', 'b', 'c'};
  // The integers sit around the width limits. The real 9.3e18 lies just above INT64_MAX, where
  // converting it to an integer would overflow. Texts with bytes above 0x7f catch a signed
  // comparison.
  std::vector<Mem> pool = {
      nullCell(),        intCell(0),         intCell(1),          intCell(-1),
      intCell(3),        intCell(127),       intCell(128),        intCell(-128),
      intCell(32767),    intCell(-32769),    intCell(2147483648), intCell(140737488355328),
      intCell(INT64_MAX), intCell(INT64_MIN), realCell(3.0),      realCell(2.5),
      realCell(-0.5),    realCell(1e300),    realCell(-1e300),    realCell(9.3e18),
      textCell(""),      textCell("a"),      textCell("ab"),      textCell("abc"),
      textCell("ABC"),   textCell("abd"),    textCell("b"),       textCell("a b"),
      textCell("zzz"),   textCell("\x01"),   textCell("\xc3\xa9"), textCell("\xc4\x80"),
      blobCell(blobBytes, 0),
      blobCell(blobBytes + 2, 1), blobCell(blobBytes + 2, 3), blobCell(blobBytes, 2),
  };
  // Key cells only: a text with an integer reading, an integer that is also a real.
  Mem textAndInt = textCell("3");
  // Such a cell carries two readings at once. A stored field has a single serial type, so a record
  // could not keep both.
  textAndInt.flags |= MEM_Int;
  textAndInt.u.i = 3;
  Mem intAndReal = intCell(3);
  intAndReal.flags |= MEM_Real;
  intAndReal.r = 3.0;
  std::vector<Mem> keyPool = pool;
  keyPool.push_back(textAndInt);
  keyPool.push_back(intAndReal);
  // A stored value's look-alike for keys: the same value in another type or case.
  auto lookAlike = [&](const Mem& m, std::mt19937& rng) {
    // Picks a value likely to tie or nearly tie. "ABC" for "abc" ties only under NOCASE, and a
    // value with no special case is returned unchanged.
    if ((m.flags & MEM_Int) && m.u.i == 3) return rng() % 2 ? realCell(3.0) : textAndInt;
    if ((m.flags & MEM_Real) && m.r == 3.0) return rng() % 2 ? intCell(3) : intAndReal;
    if ((m.flags & MEM_Str) && m.n == 3 && std::memcmp(m.z, "abc", 3) == 0) return textCell("ABC");
    return m;
  };

  const std::uint16_t flagSets[] = {0,
                                    UNPACKED_INCRKEY,
                                    UNPACKED_PREFIX_MATCH,
                                    UNPACKED_IGNORE_ROWID,
                                    UNPACKED_IGNORE_ROWID | UNPACKED_INCRKEY,
                                    UNPACKED_PREFIX_MATCH | UNPACKED_INCRKEY};
  // Four entries are enough for the longest key, which has three fields; they are cut to the
  // KeyInfo's field count below.
  const std::vector<std::uint8_t> orders[] = {{}, {1, 0, 1, 0}, {0, 1, 0, 1}, {1, 1, 1, 1}};
  // The fixed seed repeats the same sequence on each run, so a pair number from a failure message
  // can be reproduced. Adding or removing a draw changes all the later cases.
  std::mt19937 rng(11);
  int compared = 0;
  // Every stored value against every key value, behind an equal first field or alone; then
  // random records and keys.
  const int crossPairs = static_cast<int>(pool.size() * keyPool.size());
  // With 36 stored values and 38 key values there are 1368 cross pairs. Pairs 0 to 1367 stand
  // alone, 1368 to 2735 follow an equal first field, and the last 2500 are random.
  for (int pair = 0; pair < 2 * crossPairs + 2500; ++pair) {
    std::vector<Mem> stored;
    std::vector<Mem> key;
    int keyFields;
    if (pair < 2 * crossPairs) {
      int cross = pair % crossPairs;
      // The shared 7 ties, which moves the pair under test to the second field and makes the
      // comparison step over a field first.
      if (pair >= crossPairs) {
        stored.push_back(intCell(7));
        key.push_back(intCell(7));
      }
      // Quotient and remainder walk the full table: cross 40 gives 40 / 38 = 1 and 40 % 38 = 2,
      // stored 0 against key 1.
      stored.push_back(pool[static_cast<std::size_t>(cross) / keyPool.size()]);
      key.push_back(keyPool[static_cast<std::size_t>(cross) % keyPool.size()]);
      keyFields = static_cast<int>(key.size());
    } else {
      int storedFields = static_cast<int>(rng() % 4) + 1;
      for (int f = 0; f < storedFields; ++f) stored.push_back(pool[rng() % pool.size()]);
      // May be 0, and an empty key is a valid case here.
      keyFields = static_cast<int>(rng() % 4);
      // Half the random keys follow the stored fields. Independent values would mostly differ at
      // the first field and seldom reach the later ones.
      bool prefix = rng() % 2 == 0;
      for (int f = 0; f < keyFields; ++f) {
        key.push_back(prefix && f < storedFields ? lookAlike(stored[f], rng)
                                                 : keyPool[rng() % keyPool.size()]);
      }
    }
    std::vector<unsigned char> rec = record(stored);
    int size = static_cast<int>(rec.size());
    // Drops from 0 to size - 1 bytes, so at least one byte is left. The vector keeps its full
    // length; only the size passed on shrinks.
    if (rng() % 8 == 0) size -= static_cast<int>(rng() % rec.size());  // truncated
    for (std::uint16_t flags : flagSets) {
      for (const auto& order : orders) {
        for (CollSeq* coll : colls) {
          // The second count describes only the first key field, so the comparison has to handle
          // key fields without a sort order or collation of their own.
          for (int infoFields : {keyFields, keyFields > 0 ? 1 : 0}) {
            std::vector<std::uint8_t> fieldOrder(order);
            // An empty order stays empty, which keeps the case of a null aSortOrder.
            if (!fieldOrder.empty()) fieldOrder.resize(static_cast<std::size_t>(infoFields));
            KeyInfoBlock k(infoFields, fieldOrder, coll);
            UnpackedRecord u;
            u.pKeyInfo = k.info;
            u.nField = static_cast<std::uint16_t>(key.size());
            u.flags = flags;
            u.aMem = key.data();
            int fast = tavrel3VdbeRecordCompare(size, rec.data(), &u);
            int general = tavrel3VdbeRecordCompareGeneral(size, rec.data(), &u);
            // An assertion rather than an expectation, so the first mismatch ends the test instead
            // of repeating for many combinations.
            ASSERT_EQ((general > 0) - (general < 0), (fast > 0) - (fast < 0))
                << "pair " << pair << " flags " << flags << " order " << order.size()
                << " collation " << (coll ? coll->kind : -1) << " fields " << infoFields;
            ++compared;
          }
        }
      }
    }
  }
  // Guards against loops that quietly run too little. The 5236 pairs, each with 6 * 4 * 5 * 2 =
  // 240 settings, give well over a million comparisons.
  EXPECT_GT(compared, 100000);
}

TEST(RowSetTest, ReadsBackAscendingWithoutDuplicates) {
  struct Case {
    std::vector<std::int64_t> added;
    std::vector<std::int64_t> read;
  };
  std::vector<std::int64_t> many;
  std::vector<std::int64_t> manySorted;
  // 3001 is prime and does not divide 7919, so the first 3001 steps hit each remainder once and
  // cover -1500 to 1500. The other 1999 values are repeats that must vanish on reading.
  for (int i = 0; i < 5000; ++i) many.push_back((i * 7919) % 3001 - 1500);  // repeats
  for (int i = -1500; i <= 1500; ++i) manySorted.push_back(i);
  const Case cases[] = {
      {{5, 1, 3, 1, 5}, {1, 3, 5}},
      {{}, {}},
      {{1, 2, 3}, {1, 2, 3}},
      {{3, 3, 3}, {3}},
      {{INT64_MAX, INT64_MIN, 0}, {INT64_MIN, 0, INT64_MAX}},
      {many, manySorted},
  };
  Connection* db = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3_open(":memory:", &db));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.added.size());
    // The set is built inside this aligned buffer, so the buffer has to live until the set is
    // cleared.
    alignas(8) char space[kRowSetSpace];
    RowSet* set = tavrel3RowSetInit(db, space, sizeof(space));
    // All inserts come before the first read. Reading then yields ascending values until the call
    // returns false, which for an empty set is at once.
    for (std::int64_t v : c.added) tavrel3RowSetInsert(set, v);
    std::vector<std::int64_t> got;
    std::int64_t v;
    while (tavrel3RowSetNext(set, &v)) got.push_back(v);
    EXPECT_EQ(c.read, got);
    // Comes before the buffer goes out of scope and before the connection given to the set is
    // closed.
    tavrel3RowSetClear(set);
  }
  EXPECT_EQ(TAVREL_OK, tavrel3_close(db));
}

}  // namespace
