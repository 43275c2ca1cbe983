// The utilities under allocation failure: the Nth allocation fails, for every N until none does.
// After each failure the structures are still valid and the result says what happened.
#include <gtest/gtest.h>

#include <string>

#include "main/connection.h"
#include "os/global.h"
#include "os/mem.h"
#include "util/hash.h"
#include "util/printf.h"
#include "util/utf.h"

namespace {

// Replaces the allocation slots of the memory methods with ones that fail the Nth call (and,
// with persistent, every later one). Blocks still come from the saved methods, so free and
// size work on them unchanged.
class FailingAllocator {
 public:
  explicit FailingAllocator(int failAt, bool persistent = false) {
    tavrel3Free(tavrel3Malloc(8));  // the allocator is set up before its slots are swapped
    saved_ = tavrel3Config.mem;
    state_ = {failAt, persistent, 0, false};
    tavrel3Config.mem.malloc = [](int n) -> void* {
      return shouldFail() ? nullptr : saved_.malloc(n);
    };
    tavrel3Config.mem.realloc = [](void* p, int n) -> void* {
      return shouldFail() ? nullptr : saved_.realloc(p, n);
    };
  }
  ~FailingAllocator() { tavrel3Config.mem = saved_; }
  bool fired() const { return state_.fired; }

 private:
  struct State {
    int failAt;
    bool persistent;
    int calls;
    bool fired;
  };
  static bool shouldFail() {
    int call = state_.calls++;
    if (call == state_.failAt || (state_.persistent && call > state_.failAt)) {
      state_.fired = true;
      return true;
    }
    return false;
  }
  static inline MemMethods saved_;
  static inline State state_;
};

TEST(AllocFailureTest, HashInsertHandsDataBackAndKeepsTheTableValid) {
  for (int n = 0; n < 1000; ++n) {
    Hash h;
    tavrel3HashInit(&h, 1);
    int values[40];
    bool inserted[40] = {};
    bool fired;
    {
      FailingAllocator fail(n);
      for (int i = 0; i < 40; ++i) {
        std::string key = "k" + std::to_string(i);
        void* r = tavrel3HashInsert(&h, key.c_str(), -1, &values[i]);
        ASSERT_TRUE(r == nullptr || r == &values[i]) << "fault at call " << n;
        inserted[i] = r == nullptr;
      }
      fired = fail.fired();
    }
    for (int i = 0; i < 40; ++i) {
      std::string key = "K" + std::to_string(i);
      EXPECT_EQ(inserted[i] ? &values[i] : nullptr, tavrel3HashFind(&h, key.c_str(), -1))
          << "fault at call " << n << ", key " << i;
    }
    unsigned walked = 0;
    for (HashElem* e = tavrel3HashFirst(&h); e != nullptr; e = tavrel3HashNext(e)) ++walked;
    EXPECT_EQ(h.count, walked);
    tavrel3HashClear(&h);
    if (!fired) return;
  }
  FAIL() << "more than 1000 allocations";
}

TEST(AllocFailureTest, FormatterGivesNoResultAndFlagsTheConnection) {
  std::string big(2000, 'x');
  std::string quotes(500, '\'');
  for (int n = 0; n < 100; ++n) {
    Connection c{};
    for (int i = 0; i < TAVREL_N_LIMIT; ++i) c.limits[i] = kHardLimits[i];
    char* z;
    bool fired;
    {
      FailingAllocator fail(n);
      z = tavrel3MPrintf(&c, "%s %q %.200f %d", big.c_str(), quotes.c_str(), 1e300, 7);
      fired = fail.fired();
    }
    if (z == nullptr) {
      EXPECT_TRUE(fired);
      EXPECT_EQ(1, c.allocFailed) << "fault at call " << n;
    } else {
      EXPECT_EQ(0, c.allocFailed);
      EXPECT_EQ(big + " " + std::string(1000, '\''), std::string(z).substr(0, 3001));
      tavrel3DbFree(&c, z);
    }
    if (!fired) return;
  }
  FAIL() << "more than 100 allocations";
}

TEST(AllocFailureTest, PublicFormatterAndConversionsReturnNull) {
  {
    FailingAllocator fail(0, true);
    EXPECT_EQ(nullptr, tavrel3_mprintf("%s", "abc"));
    const unsigned char le[] = {'a', 0, 0, 0};
    EXPECT_EQ(nullptr, tavrel3Utf16to8(nullptr, le, -1));
    EXPECT_EQ(nullptr, tavrel3Utf8to16(nullptr, "abc", -1, 2, nullptr));
    // A fixed buffer needs no allocation.
    char buf[8];
    EXPECT_STREQ("abc", tavrel3_snprintf(sizeof(buf), buf, "%s", "abc"));
  }
  char* z = tavrel3_mprintf("%s", "abc");
  EXPECT_STREQ("abc", z);
  tavrel3Free(z);
}

}  // namespace
