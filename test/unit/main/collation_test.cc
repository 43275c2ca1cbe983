// Collation registration: the built-in collations of a new connection, replacement with
// destroy callbacks, encodings, and opens that fail at every allocation.
#include "main/collation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "main/connection.h"
#include "main/tavrel3.h"
#include "os/global.h"
#include "os/mem.h"
#include "parse/func_def.h"

namespace {
struct Opened {
  Connection* c = nullptr;
  int rc;
  // A constructor cannot use ASSERT, so the result is kept in rc for the test to check. The
  // destructor closes the connection, which makes the end of scope the moment when remaining
  // destroy callbacks run.
  Opened() { rc = tavrel3_open(":memory:", &c); }
  ~Opened() { EXPECT_EQ(TAVREL_OK, tavrel3_close(c)); }
};

// Comparison functions promise just a sign, so the result is reduced to -1, 0 or 1. The strings go
// in as plain bytes whatever the encoding of coll.
int compareWith(const CollSeq* coll, const char* a, const char* b) {
  int rc = coll->compare(coll->userData, static_cast<int>(std::strlen(a)), a,
                         static_cast<int>(std::strlen(b)), b);
  return rc < 0 ? -1 : rc > 0 ? 1 : 0;
}

// Ignores the content, so "ab" equals "xy", which none of the built-in collations would say. This
// makes it easy to tell whose comparison ran.
int byLength(void*, int leftLength, const void*, int rightLength, const void*) {
  return leftLength - rightLength;
}

// A sum, not a count: with arguments 1, 10 and 100 its digits show which registrations were
// destroyed and how often. Tests must reset it first.
int destroyed;
void countDestroy(void* arg) { destroyed += *static_cast<int*>(arg); }
}  // namespace

TEST(CollationTest, BuiltinCollationsCompareAsNamed) {
  Opened o;
  ASSERT_EQ(TAVREL_OK, o.rc);
  struct Case {
    const char* name;
    int encoding;
    std::uint8_t kind;
    const char* left;
    const char* right;
    int order;
  };
  // "a" sorts after "B" in BINARY (97 against 66) but before it in NOCASE. RTRIM drops trailing
  // spaces and keeps leading ones, and it has no kind of its own, so it reports COLL_USER.
  const Case cases[] = {
      {"BINARY", TAVREL_UTF8, COLL_BINARY, "a", "B", 1},
      {"binary", TAVREL_UTF8, COLL_BINARY, "ab", "abc", -1},
      {"BINARY", TAVREL_UTF16LE, COLL_BINARY, "ab", "ab", 0},
      {"BINARY", TAVREL_UTF16BE, COLL_BINARY, "b", "a", 1},
      {"NOCASE", TAVREL_UTF8, COLL_NOCASE, "a", "B", -1},
      {"nocase", TAVREL_UTF8, COLL_NOCASE, "ABC", "abc", 0},
      {"NOCASE", TAVREL_UTF8, COLL_NOCASE, "ab", "ABC", -1},
      {"RTRIM", TAVREL_UTF8, COLL_USER, "a  ", "a", 0},
      {"RTRIM", TAVREL_UTF8, COLL_USER, " a", "a", -1},
      {"RTRIM", TAVREL_UTF8, COLL_USER, "a b ", "a", 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name) + " " + k.left + " / " + k.right);
    CollSeq* group = tavrel3CollSeqGroup(o.c, k.name, -1, false);
    ASSERT_NE(nullptr, group);
    // A group holds one member per encoding, in the order of the encoding constants, which start
    // at 1.
    const CollSeq* coll = &group[k.encoding - 1];
    ASSERT_NE(nullptr, coll->compare);
    EXPECT_EQ(k.kind, coll->kind);
    EXPECT_EQ(k.order, compareWith(coll, k.left, k.right));
  }
  // Only the encodings named at open have comparisons; the default is UTF-8 BINARY.
  EXPECT_EQ(nullptr, tavrel3CollSeqGroup(o.c, "NOCASE", -1, false)[TAVREL_UTF16LE - 1].compare);
  EXPECT_EQ(nullptr, tavrel3CollSeqGroup(o.c, "RTRIM", -1, false)[TAVREL_UTF16BE - 1].compare);
  EXPECT_EQ(&tavrel3CollSeqGroup(o.c, "BINARY", -1, false)[0], o.c->defaultCollation);
}

TEST(CollationTest, ReplacingCallsTheDestroyCallbackOnceAndCloseCallsTheRest) {
  destroyed = 0;
  // Declared outside the block because the connection keeps their addresses and countDestroy reads
  // them during close.
  int one = 1, ten = 10, hundred = 100;
  {
    Opened o;
    ASSERT_EQ(TAVREL_OK,
              tavrel3_create_collation_v2(o.c, "len", TAVREL_UTF8, &one, byLength, countDestroy));
    ASSERT_EQ(TAVREL_OK,
              tavrel3_create_collation_v2(o.c, "LEN", TAVREL_UTF8, &ten, byLength, countDestroy));
    EXPECT_EQ(1, destroyed);  // the first registration's user data
    // Another encoding of the same name is a separate member: nothing is destroyed.
    ASSERT_EQ(TAVREL_OK, tavrel3_create_collation_v2(o.c, "len", TAVREL_UTF16, &hundred, byLength,
                                                     countDestroy));
    EXPECT_EQ(1, destroyed);
    CollSeq* group = tavrel3CollSeqGroup(o.c, "len", -1, false);
    EXPECT_EQ(&ten, group[TAVREL_UTF8 - 1].userData);
    EXPECT_EQ(&hundred, group[TAVREL_UTF16LE - 1].userData);  // UTF16 is native little-endian
    EXPECT_EQ(nullptr, group[TAVREL_UTF16BE - 1].compare);
    EXPECT_EQ(-1, compareWith(&group[0], "zz", "aaa"));
  }
  // 1 came from the replacement; 10 and 100 are added when o closes.
  EXPECT_EQ(111, destroyed);  // close destroys the two that remain
}

TEST(CollationTest, EncodingsOutsideTheThreeAreMisuse) {
  Opened o;
  for (int encoding : {0, TAVREL_ANY, 6, 7, TAVREL_ANY | TAVREL_UTF16_ALIGNED}) {
    SCOPED_TRACE(encoding);
    EXPECT_EQ(TAVREL_MISUSE, tavrel3_create_collation(o.c, "x", encoding, nullptr, byLength));
  }
  ASSERT_EQ(TAVREL_OK, tavrel3_create_collation(o.c, "x", TAVREL_UTF16BE | TAVREL_UTF16_ALIGNED,
                                                nullptr, byLength));
  CollSeq* group = tavrel3CollSeqGroup(o.c, "x", -1, false);
  // The alignment flag does not affect which member is chosen, but it stays in the stored
  // encoding.
  EXPECT_EQ(TAVREL_UTF16BE | TAVREL_UTF16_ALIGNED, group[TAVREL_UTF16BE - 1].encoding);
}

TEST(CollationTest, Utf16NamesAreConverted) {
  Opened o;
  // U+00E9 becomes the two bytes C3 A9 in UTF-8. TAVREL_UTF8 below is the encoding of the compared
  // strings, not of this name.
  const char16_t name[] = u"w\u00e9ird";
  ASSERT_EQ(TAVREL_OK, tavrel3_create_collation16(o.c, name, TAVREL_UTF8, nullptr, byLength));
  CollSeq* group = tavrel3CollSeqGroup(o.c, "w\xc3\xa9ird", -1, false);
  ASSERT_NE(nullptr, group);
  EXPECT_STREQ("w\xc3\xa9ird", group[0].name);
  EXPECT_EQ(byLength, group[0].compare);
}

TEST(CollationTest, RedefiningABuiltinReplacesItsComparison) {
  Opened o;
  ASSERT_EQ(TAVREL_OK, tavrel3_create_collation(o.c, "NOCASE", TAVREL_UTF8, nullptr, byLength));
  const CollSeq* coll = &tavrel3CollSeqGroup(o.c, "nocase", -1, false)[0];
  EXPECT_EQ(COLL_USER, coll->kind);
  // Equal by length, where the built-in NOCASE would order them.
  EXPECT_EQ(0, compareWith(coll, "ab", "xy"));
}

namespace {
int failAt = -1;
int allocations = 0;
bool failed = false;
void* failingMalloc(int n) {
  // While failAt is negative nothing fails or is counted. Once armed, allocation number failAt and
  // all later ones fail, and failingRealloc shares the same counter.
  if (failAt >= 0 && allocations++ >= failAt) {
    failed = true;
    return nullptr;
  }
  return tavrel3DefaultMemMethods()->malloc(n);
}
void* failingRealloc(void* p, int n) {
  if (failAt >= 0 && allocations++ >= failAt) {
    failed = true;
    return nullptr;
  }
  return tavrel3DefaultMemMethods()->realloc(p, n);
}
}  // namespace

// An open failing at any allocation returns no connection and leaks nothing; one that
// succeeds has all three built-in collations.
TEST(CollationTest, OpenSurvivesAFailureAtEveryAllocation) {
  // The allocator can be changed just while the library is shut down.
  ASSERT_EQ(TAVREL_OK, tavrel3_shutdown());
  MemMethods m = *tavrel3DefaultMemMethods();
  m.malloc = failingMalloc;
  m.realloc = failingRealloc;
  ASSERT_EQ(TAVREL_OK, tavrel3_config(TAVREL_CONFIG_MALLOC, &m));
  ASSERT_EQ(TAVREL_OK, tavrel3_initialize());
  // Taken after initialization, so memory the library keeps for itself is not mistaken for a leak.
  std::int64_t base = tavrel3_memory_used();
  bool done = false;
  int n = 0;
  for (; n < 500 && !done; ++n) {
    SCOPED_TRACE(n);
    failAt = n;
    allocations = 0;
    failed = false;
    Connection* c = nullptr;
    int rc = tavrel3_open(":memory:", &c);
    bool hadFault = failed;
    // Disarmed before the checks and the close, so the fault strikes the open alone.
    failAt = -1;
    if (rc == TAVREL_OK) {
      ASSERT_NE(nullptr, c);
      for (const char* name : {"BINARY", "NOCASE", "RTRIM"}) {
        CollSeq* group = tavrel3CollSeqGroup(c, name, -1, false);
        ASSERT_NE(nullptr, group) << name;
        EXPECT_NE(nullptr, group[0].compare) << name;
      }
      EXPECT_NE(nullptr, c->defaultCollation);
    } else {
      EXPECT_EQ(TAVREL_NOMEM, rc);
      EXPECT_EQ(nullptr, c);
    }
    // After a failed open c is null, and closing null must answer OK.
    EXPECT_EQ(TAVREL_OK, tavrel3_close(c));
    EXPECT_EQ(base, tavrel3_memory_used());
    done = !hadFault;
  }
  EXPECT_TRUE(done) << "more than 500 allocations";
  // With exactly four allocations, rounds 0 to 3 fail, round 4 is clean, and the final increment
  // leaves n at 5.
  EXPECT_GT(n, 4);  // the three groups and the connection each allocate
  tavrel3_shutdown();
  // Null puts the default allocator back for the tests that follow.
  tavrel3_config(TAVREL_CONFIG_MALLOC, nullptr);
}
