// The built-in functions called the way the "Function", "AggStep" and "AggFinal" instructions
// call them: a hand-built call context over argument cells of a connection record.
#include "func/func.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "main/connection.h"
#include "main/statement.h"
#include "os/mem.h"
#include "parse/func_def.h"
#include "vdbe/vdbe.h"
#include "vdbe/vdbe_mem.h"

namespace {

// One argument as a test table writes it. The kind decides which other field counts: i holds an
// integer or the length of a zero blob, r a real, s the bytes of a text or blob. Both describe and
// makeArgCells switch on it, so a new kind needs a branch in each.
struct Arg {
  enum Kind { Null, Int, Real, Text, Blob, Zero } kind;
  std::int64_t i = 0;
  double r = 0;
  std::string s;
};
// These one-letter builders keep the tables short. They fill Arg by position (kind, i, r, s), so
// reordering its fields would silently change or break them.
Arg N() { return {Arg::Null}; }
Arg I(std::int64_t v) { return {Arg::Int, v}; }
Arg R(double v) { return {Arg::Real, 0, v}; }
Arg T(std::string v) { return {Arg::Text, 0, 0, std::move(v)}; }
// A string literal converts only up to its first zero byte. A blob with a zero inside needs a
// std::string built with an explicit length, as the four-byte blob in the length test is.
Arg B(std::string v) { return {Arg::Blob, 0, 0, std::move(v)}; }
Arg Z(int n) { return {Arg::Zero, n}; }

// Two uppercase digits per byte. The cast to unsigned char matters: a byte such as 0xAB in a
// signed char would be widened to a negative int and print as a run of F digits. With n of 0 the
// pointer is not read, so it may be null.
std::string hexOf(const void* p, int n) {
  std::string out;
  char buf[3];
  for (int k = 0; k < n; ++k) {
    std::snprintf(buf, sizeof buf, "%02X", static_cast<const unsigned char*>(p)[k]);
    out += buf;
  }
  return out;
}

// "integer 5", "real 2.5", "text abc", "blob 616263", "null", or "error: message".
std::string render(Mem* m, int isError) {
  // The error state is looked at before the type, because a failed call leaves its message in the
  // same cell as text. Two codes become fixed words, so the tables need not spell out those
  // messages.
  if (isError != 0) {
    const unsigned char* t = tavrel3_value_text(m);
    if (isError == TAVREL_TOOBIG) return "toobig";
    if (isError == TAVREL_NOMEM) return "nomem";
    return "error: " + std::string(t ? reinterpret_cast<const char*>(t) : "");
  }
  switch (tavrel3_value_type(m)) {
    case TAVREL_NULL:
      return "null";
    case TAVREL_INTEGER:
      return "integer " + std::to_string(tavrel3_value_int64(m));
    case TAVREL_FLOAT: {
      char buf[64];
      // Seventeen significant digits identify a double exactly, so an expected string pins the
      // precise value: 0.1 prints as 0.10000000000000001.
      std::snprintf(buf, sizeof buf, "real %.17g", tavrel3_value_double(m));
      return buf;
    }
    case TAVREL_TEXT: {
      const unsigned char* t = tavrel3_value_text(m);
      // The byte count is passed along so that a zero byte inside the text does not cut the result
      // short.
      return "text " + std::string(reinterpret_cast<const char*>(t), tavrel3_value_bytes(m));
    }
    default: {
      const void* b = tavrel3_value_blob(m);
      return "blob " + hexOf(b, tavrel3_value_bytes(m));
    }
  }
}

// One scalar call and its outcome in the form render produces, such as "integer 3".
struct Case {
  const char* name;
  std::vector<Arg> args;
  const char* expected;
};

// One aggregate run. The argument count is stated separately because rows may be empty: count over
// no rows is tested with both 0 and 1 arguments, and nothing else would tell the two apart.
struct AggCase {
  const char* name;
  int argc;
  std::vector<std::vector<Arg>> rows;
  const char* expected;
};

// Builds the argument list shown when a case fails. Quotes inside text are not doubled, so the
// output is meant for reading and not for running as SQL.
std::string describe(const std::vector<Arg>& args) {
  std::string out;
  for (const Arg& a : args) {
    // An empty string marks the first argument. This works because each kind adds at least one
    // character; even an empty text adds its two quotes.
    if (!out.empty()) out += ", ";
    switch (a.kind) {
      case Arg::Null:
        out += "NULL";
        break;
      case Arg::Int:
        out += std::to_string(a.i);
        break;
      case Arg::Real:
        out += std::to_string(a.r);
        break;
      case Arg::Text:
        out += "'" + a.s + "'";
        break;
      case Arg::Blob:
        out += "x'" + hexOf(a.s.data(), static_cast<int>(a.s.size())) + "'";
        break;
      case Arg::Zero:
        out += "zeroblob(" + std::to_string(a.i) + ")";
        break;
    }
  }
  return out;
}

// Runs functions without opening a database: conn_ is a zeroed record with a few fields filled in,
// and call and aggregate play the part of the instructions that would invoke the function. Tests
// change behaviour by writing straight into conn_, for example by lowering a limit.
class FuncTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tavrel3RegisterGlobalFunctions(); }

  void SetUp() override {
    // Starting from zero clears counters, limits and the allocation-failed flag. FuncAllocTest
    // relies on this when it calls SetUp again before each simulated fault.
    std::memset(&conn_, 0, sizeof conn_);
    conn_.state = CONNECTION_STATE_OPEN;
    conn_.errorMask = 0xff;
    // The memset left the limits at zero, so they are filled from the hard limits here; a test
    // that needs a smaller one lowers it afterwards.
    for (int k = 0; k < TAVREL_N_LIMIT; ++k) conn_.limits[k] = kHardLimits[k];
  }

  // The built-in definition of name for exactly argc arguments, else the any-count one.
  static FuncDef* find(const char* name, int argc) {
    // Walks every bucket instead of computing a hash, so it does not depend on the hash function.
    // If a name has overloads for 0, 1 and any number (-1) of arguments, argc 1 returns the exact
    // one at once, while argc 3 ends with the -1 entry. The result is null when neither kind
    // exists.
    FuncDef* any = nullptr;
    FuncDef** hash = tavrel3GlobalFunctions();
    for (int b = 0; b < kFuncDefHashBuckets; ++b) {
      for (FuncDef* d = hash[b]; d != nullptr; d = d->nextInBucket) {
        // A bucket can chain several different names, so the name has to be compared too, here
        // without regard to case.
        if (strcasecmp(d->name, name) != 0) continue;
        for (FuncDef* o = d; o != nullptr; o = o->nextOverload) {
          if (o->argCount == argc) return o;
          if (o->argCount == -1) any = o;
        }
      }
    }
    return any;
  }

  // Around the construction of argument cells (which allocate): fault tests pause there.
  virtual void beforeArgs() {}
  virtual void afterArgs() {}

  // Both functions that run built-ins create their cells through here, so that the two hooks
  // enclose just the setup and the function's own allocations stay exposed to faults.
  void makeArgs(const std::vector<Arg>& args, std::vector<Mem>& cells) {
    beforeArgs();
    makeArgCells(args, cells);
    afterArgs();
  }

  void makeArgCells(const std::vector<Arg>& args, std::vector<Mem>& cells) {
    // The vector gets its final size before any cell is filled. Callers take pointers to the
    // elements afterwards, so nothing may be added to it once they have.
    cells.assign(args.size(), Mem{});
    for (size_t k = 0; k < args.size(); ++k) {
      Mem* m = &cells[k];
      // Puts the cell into a valid null state tied to the test connection before one of the
      // setters below works on it.
      m->db = &conn_;
      m->flags = MEM_Null;
      m->type = TAVREL_NULL;
      const Arg& a = args[k];
      switch (a.kind) {
        case Arg::Null:
          tavrel3VdbeMemSetNull(m);
          break;
        case Arg::Int:
          tavrel3VdbeMemSetInt64(m, a.i);
          break;
        case Arg::Real:
          tavrel3VdbeMemSetDouble(m, a.r);
          break;
        case Arg::Text:
          tavrel3VdbeMemSetStr(m, a.s.data(), static_cast<int>(a.s.size()), TAVREL_UTF8,
                               TAVREL_TRANSIENT);
          break;
        case Arg::Blob:
          // Encoding 0 in place of TAVREL_UTF8 is what makes this a blob and not a text; the
          // setter is the same.
          tavrel3VdbeMemSetStr(m, a.s.data(), static_cast<int>(a.s.size()), 0, TAVREL_TRANSIENT);
          break;
        case Arg::Zero:
          tavrel3VdbeMemSetZeroBlob(m, static_cast<int>(a.i));
          break;
      }
    }
  }

  // The result cell starts as null and isError as 0, so a function that sets no result renders as
  // "null". The aggregate pointer stays null here; aggregate fills it in itself.
  FuncContext newContext(FuncDef* def) {
    FuncContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.pFunc = def;
    ctx.s.db = &conn_;
    ctx.s.flags = MEM_Null;
    ctx.s.type = TAVREL_NULL;
    ctx.pColl = nullptr;  // BINARY
    return ctx;
  }

  // Calls the scalar function name with args and renders its result.
  std::string call(const char* name, const std::vector<Arg>& args) {
    // The number of arguments in the table row selects the overload, just as in find.
    FuncDef* def = find(name, static_cast<int>(args.size()));
    // A definition can exist without a scalar implementation, as min with no arguments does, so
    // both pointers are checked before the call.
    if (def == nullptr || def->scalar == nullptr) return "no such function";
    std::vector<Mem> cells;
    makeArgs(args, cells);
    std::vector<Mem*> argv;
    for (Mem& m : cells) argv.push_back(&m);
    FuncContext ctx = newContext(def);
    def->scalar(&ctx, static_cast<int>(argv.size()), argv.data());
    // Rendering copies the result into a string, which has to happen before the release below
    // gives up the cell's memory.
    std::string out = render(&ctx.s, ctx.isError);
    tavrel3VdbeMemRelease(&ctx.s);
    tavrel3VdbeMemReleaseArray(cells.data(), static_cast<int>(cells.size()));
    return out;
  }

  // Runs the aggregate name over rows (each row one argument list) and renders its result.
  std::string aggregate(const char* name, const std::vector<std::vector<Arg>>& rows, int argc = 1) {
    FuncDef* def = find(name, argc);
    if (def == nullptr || def->step == nullptr) return "no such aggregate";
    // The accumulator cell outlives the rows: each step gets a fresh context and fresh arguments,
    // but they all point at this one cell, and finalizing turns it into the result.
    Mem acc;
    std::memset(&acc, 0, sizeof acc);
    acc.db = &conn_;
    acc.flags = MEM_Null;
    acc.type = TAVREL_NULL;
    for (const auto& row : rows) {
      std::vector<Mem> cells;
      makeArgs(row, cells);
      std::vector<Mem*> argv;
      for (Mem& m : cells) argv.push_back(&m);
      FuncContext ctx = newContext(def);
      ctx.pMem = &acc;
      // Raised before the step runs, so the first row's call finds it at 1.
      ++acc.n;
      def->step(&ctx, static_cast<int>(argv.size()), argv.data());
      int err = ctx.isError;
      // Rendered before the release, although the text is used only if the step failed.
      std::string stepResult = render(&ctx.s, err);
      tavrel3VdbeMemRelease(&ctx.s);
      tavrel3VdbeMemReleaseArray(cells.data(), static_cast<int>(cells.size()));
      // A failing step ends the run without finalizing. The "step " prefix separates such an error
      // from one raised at the end: sum over kMax and 1 is expected to give "error: integer
      // overflow" without the prefix, so the overflow must surface in the final call.
      if (err != 0) {
        tavrel3VdbeMemRelease(&acc);
        return "step " + stepResult;
      }
    }
    // Runs even if there were no rows, which is how count over nothing gives 0 and sum gives null.
    int rc = tavrel3VdbeMemFinalize(&acc, def);
    std::string out = render(&acc, 0);
    // A failed finalize shows its message text, whatever the code was. A result that is too long
    // therefore reads "error: string or blob too big" here, where call would return "toobig".
    if (rc != TAVREL_OK) {
      const unsigned char* t = tavrel3_value_text(&acc);
      out = "error: " + std::string(t != nullptr ? reinterpret_cast<const char*>(t) : "");
    }
    tavrel3VdbeMemRelease(&acc);
    return out;
  }

  void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      // The trace names the call in a failure message, which one shared EXPECT_EQ line could not
      // do. A mismatch does not stop the remaining cases.
      SCOPED_TRACE(std::string(c.name) + "(" + describe(c.args) + ")");
      EXPECT_EQ(c.expected, call(c.name, c.args));
    }
  }

  void checkAggregates(const std::vector<AggCase>& cases) {
    for (const AggCase& c : cases) {
      std::string rows;
      for (const auto& r : c.rows) rows += "(" + describe(r) + ")";
      SCOPED_TRACE(std::string(c.name) + " over " + rows);
      // The count comes from the case and not from the rows, since there may be none.
      EXPECT_EQ(c.expected, aggregate(c.name, c.rows, c.argc));
    }
  }

  // Argument cells and contexts hold its address, so it must outlive them; as a member it lasts
  // for the whole test.
  Connection conn_;
};

// The two ends of the 64-bit range. kMin has no positive counterpart, and kMin + kMax is -1;
// several expected values below follow from that.
constexpr std::int64_t kMin = INT64_MIN;
constexpr std::int64_t kMax = INT64_MAX;

}  // namespace

// Length counts characters in text but bytes in blobs: "h\xC3\xA9llo" is 6 bytes and 5 characters,
// while the blob a, 0, C3, A9 counts 4. Numbers are measured in their text form, so kMin gives 20,
// a sign and 19 digits. Changing case touches ASCII letters and leaves the bytes of an accented
// one alone.
TEST_F(FuncTest, LengthTypeofUpperLower) {
  check({
      {"length", {T("abc")}, "integer 3"},
      {"length", {T("h\xC3\xA9llo")}, "integer 5"},
      {"length", {T("\xF0\x9F\x98\x80")}, "integer 1"},
      {"length", {T("")}, "integer 0"},
      {"length", {I(-12345)}, "integer 6"},
      {"length", {R(1.5)}, "integer 3"},
      {"length", {I(kMin)}, "integer 20"},
      {"length", {B(std::string("a\0\xC3\xA9", 4))}, "integer 4"},
      {"length", {Z(5)}, "integer 5"},
      {"length", {N()}, "null"},
      {"typeof", {N()}, "text null"},
      {"typeof", {I(1)}, "text integer"},
      {"typeof", {R(1)}, "text real"},
      {"typeof", {T("1")}, "text text"},
      {"typeof", {B("1")}, "text blob"},
      {"typeof", {Z(0)}, "text blob"},
      {"upper", {T("abc\xC3\xA9z")}, "text ABC\xC3\xA9Z"},
      {"lower", {T("ABC\xC3\x89Z")}, "text abc\xC3\x89z"},
      {"upper", {I(12)}, "text 12"},
      {"upper", {N()}, "null"},
      {"lower", {T("")}, "text "},
  });
}

// Positions start at 1, negative ones count from the end, and a negative length takes the
// characters before the start. The window may begin outside the text: substr('abcdef', -7, 3)
// covers positions 0, 1 and 2, and as position 0 holds nothing the result is "ab". Blobs are cut
// by bytes, text by characters.
TEST_F(FuncTest, Substr) {
  // The extreme arguments check that the arithmetic does not wrap. For 'abc', start kMin lies at
  // position kMin + 4, and kMax characters from there end at position 2, hence "ab". Start kMax
  // with length kMin reaches back past position 1, hence the whole text.
  check({
      {"substr", {T("abcdef"), I(2), I(3)}, "text bcd"},
      {"substr", {T("abcdef"), I(-2)}, "text ef"},
      {"substr", {T("abcdef"), I(0), I(2)}, "text a"},
      {"substr", {T("abcdef"), I(3), I(-2)}, "text ab"},
      {"substr", {T("abcdef"), I(-3), I(-2)}, "text bc"},
      {"substr", {T("abcdef"), I(0)}, "text abcdef"},
      {"substr", {T("abcdef"), I(1)}, "text abcdef"},
      {"substr", {T("abcdef"), I(-10), I(3)}, "text "},
      {"substr", {T("abcdef"), I(-7), I(3)}, "text ab"},
      {"substr", {T("abcdef"), I(10)}, "text "},
      {"substr", {T("abcdef"), I(2), I(0)}, "text "},
      {"substr", {T("abcdef"), I(1), I(kMax)}, "text abcdef"},
      {"substr", {T("abc"), I(kMin), I(kMin)}, "text "},
      {"substr", {T("abc"), I(kMax), I(kMax)}, "text "},
      {"substr", {T("abc"), I(kMax), I(kMin)}, "text abc"},
      {"substr", {T("abc"), I(kMin), I(kMax)}, "text ab"},
      {"substr", {T("h\xC3\xA9llo"), I(2), I(2)}, "text \xC3\xA9l"},
      {"substr", {T("h\xC3\xA9llo"), I(-4), I(1)}, "text \xC3\xA9"},
      {"substr", {B("abc"), I(2), I(1)}, "blob 62"},
      {"substr", {B("abc"), I(-1)}, "blob 63"},
      {"substr", {B(""), I(1)}, "blob "},
      {"substr", {Z(3), I(2)}, "blob 0000"},
      {"substr", {I(12345), I(2), I(2)}, "text 23"},
      {"substr", {R(2.5), I(2)}, "text .5"},
      {"substr", {T("abc"), N()}, "null"},
      {"substr", {T("abc"), I(1), N()}, "null"},
      {"substr", {N(), I(1)}, "null"},
      {"substr", {T("abc"), T("2")}, "text bc"},
  });
}

// The absolute value of kMin would need 9223372036854775808, one more than kMax, so it is an
// error. The same digits given as text are handled as a real and succeed. Round moves halves away
// from zero, returns a real even for an integer, and with -3 digits gives what it would with none.
TEST_F(FuncTest, AbsAndRound) {
  check({
      {"abs", {I(-5)}, "integer 5"},
      {"abs", {I(5)}, "integer 5"},
      {"abs", {I(0)}, "integer 0"},
      {"abs", {I(kMax)}, "integer 9223372036854775807"},
      {"abs", {I(kMin + 1)}, "integer 9223372036854775807"},
      {"abs", {I(kMin)}, "error: integer overflow"},
      {"abs", {R(-2.5)}, "real 2.5"},
      {"abs", {R(-1e308)}, "real 1e+308"},
      {"abs", {T("-3")}, "real 3"},
      {"abs", {R(-4.9406564584124654e-324)}, "real 4.9406564584124654e-324"},
      {"abs", {T("-9223372036854775808")}, "real 9.2233720368547758e+18"},
      {"abs", {T("abc")}, "real 0"},
      {"abs", {N()}, "null"},
      {"round", {R(2.5)}, "real 3"},
      {"round", {R(-2.5)}, "real -3"},
      {"round", {R(2.4)}, "real 2"},
      {"round", {I(5)}, "real 5"},
      {"round", {R(1.2345), I(2)}, "real 1.23"},
      {"round", {R(1.5), I(-3)}, "real 2"},
      {"round", {R(0.1), I(40)}, "real 0.10000000000000001"},
      {"round", {R(1e300)}, "real 1.0000000000000001e+300"},
      {"round", {R(1e-300), I(30)}, "real 0"},
      {"round", {N()}, "null"},
      {"round", {R(1.5), N()}, "null"},
      {"round", {N(), I(1)}, "null"},
      {"round", {R(INFINITY)}, "real inf"},
  });
}

// The chosen argument comes back with its own type. In nullif, 1 and 1.0 are equal, but '1' and 1
// are not, as text is not converted to a number; 'a' and 'A' differ because the context has no
// collation set.
TEST_F(FuncTest, NullHandlingFunctions) {
  check({
      {"coalesce", {N(), N(), I(3), I(4)}, "integer 3"},
      {"coalesce", {N(), N()}, "null"},
      {"coalesce", {T("a"), N()}, "text a"},
      {"ifnull", {N(), T("x")}, "text x"},
      {"ifnull", {I(1), T("x")}, "integer 1"},
      {"ifnull", {N(), N()}, "null"},
      {"nullif", {I(1), I(1)}, "null"},
      {"nullif", {I(1), I(2)}, "integer 1"},
      {"nullif", {I(1), R(1.0)}, "null"},
      {"nullif", {T("a"), T("A")}, "text a"},
      {"nullif", {N(), I(1)}, "null"},
      {"nullif", {T("1"), I(1)}, "text 1"},
  });
}

// Hex works on the text form of a number, so 10 becomes "10" and then 3130. A null gives empty
// text from hex and the word NULL from quote, not a null result. Quote doubles inner quotes, so a
// text of two quotes becomes six, and it hands numbers back with their type unchanged.
TEST_F(FuncTest, HexQuoteAndVersion) {
  check({
      {"hex", {B("\x01\xAB")}, "text 01AB"},
      {"hex", {T("abc")}, "text 616263"},
      {"hex", {T("\xC3\xA9")}, "text C3A9"},
      {"hex", {I(10)}, "text 3130"},
      {"hex", {R(0.5)}, "text 302E35"},
      {"hex", {Z(2)}, "text 0000"},
      {"hex", {N()}, "text "},
      {"quote", {T("it's")}, "text 'it''s'"},
      {"quote", {T("")}, "text ''"},
      {"quote", {T("''")}, "text ''''''"},
      {"quote", {R(1.5)}, "real 1.5"},
      {"quote", {I(-3)}, "integer -3"},
      {"quote", {B("\x01\xFF")}, "text X'01FF'"},
      {"quote", {B("")}, "text X''"},
      {"quote", {Z(1)}, "text X'00'"},
      {"quote", {N()}, "text NULL"},
      {"tavrel_version", {}, "text 3.6.12"},
  });
}

// Matches are taken from the left without overlap, so "aaa" with "aa" replaced gives "ba". An
// empty pattern returns the first argument untouched, type included: 5 stays an integer, although
// a real replacement in 1231 yields text. A null in any position wins, even beside an empty
// pattern.
TEST_F(FuncTest, Replace) {
  check({
      {"replace", {T("abcabc"), T("b"), T("XY")}, "text aXYcaXYc"},
      {"replace", {T("aaa"), T("aa"), T("b")}, "text ba"},
      {"replace", {T("abc"), T("abc"), T("")}, "text "},
      {"replace", {T("abc"), T("abcd"), T("x")}, "text abc"},
      {"replace", {T("abc"), T("c"), T("")}, "text ab"},
      {"replace", {T("abc"), T(""), T("z")}, "text abc"},
      {"replace", {I(1231), I(1), I(9)}, "text 9239"},
      {"replace", {I(5), T(""), T("z")}, "integer 5"},
      {"replace", {T("h\xC3\xA9\xC3\xA9"), T("\xC3\xA9"), T("e")}, "text hee"},
      {"replace", {N(), T("a"), T("b")}, "null"},
      {"replace", {T("a"), N(), T("b")}, "null"},
      {"replace", {T("a"), T("a"), N()}, "null"},
      {"replace", {T("a"), T(""), N()}, "null"},
  });
}

// The boundary is exact for replace: five a's grow to 10 bytes, five a's and a b to 11, which
// still fits, and six a's to 12, which does not. Upper has a tighter bound and refuses a text of
// 11 bytes.
TEST_F(FuncTest, ReplaceRespectsTheLengthLimit) {
  conn_.limits[TAVREL_LIMIT_LENGTH] = 11;  // the arguments themselves must fit
  check({
      {"replace", {T("aaaaa"), T("a"), T("bb")}, "text bbbbbbbbbb"},
      {"replace", {T("aaaaab"), T("a"), T("bb")}, "text bbbbbbbbbbb"},
      {"replace", {T("aaaaaa"), T("a"), T("bb")}, "toobig"},
      {"upper", {T("abcdefghijk")}, "toobig"},
  });
}

// The second argument is a set of characters, not a prefix or suffix: trimming "abcba" by "ab"
// leaves "c". It defaults to a space. Members are compared as whole characters, so the set may mix
// lengths, like the one-byte a and the three-byte sign in the last rtrim case.
TEST_F(FuncTest, Trim) {
  check({
      {"trim", {T("xxhixx"), T("x")}, "text hi"},
      {"ltrim", {T("xxhixx"), T("x")}, "text hixx"},
      {"rtrim", {T("xxhixx"), T("x")}, "text xxhi"},
      {"trim", {T("  hi  ")}, "text hi"},
      {"ltrim", {T("  hi  ")}, "text hi  "},
      {"rtrim", {T("  hi  ")}, "text   hi"},
      {"trim", {T("abcba"), T("ab")}, "text c"},
      {"trim", {T("abc"), T("")}, "text abc"},
      {"trim", {T("xxx"), T("x")}, "text "},
      {"ltrim",
       {T("\xC3\xA9\xC3\xA9"
          "a"),
        T("\xC3\xA9")},
       "text a"},
      // e-acute and e-grave share their first byte; neither is removed for the other.
      {"ltrim", {T("\xC3\xA8x"), T("\xC3\xA9")}, "text \xC3\xA8x"},
      {"rtrim", {T("x\xC3\xA8"), T("\xC3\xA9")}, "text x\xC3\xA8"},
      {"rtrim", {T("x\xE2\x82\xAC\xE2\x82\xAC"), T("a\xE2\x82\xAC")}, "text x"},
      {"trim", {I(100), I(1)}, "text 00"},
      {"trim", {N()}, "null"},
      {"trim", {T("abc"), N()}, "null"},
      {"trim", {N(), T("a")}, "null"},
  });
}

// The pattern is the first argument and the tested value the second. Numbers are matched by their
// text, so 1.5 has three characters: "1_" fails and "1_5" matches. The escape must be one
// character, not one byte, so the two-byte \xC3\xA9 is accepted while "" and "ab" are errors.
TEST_F(FuncTest, LikeAndGlob) {
  check({
      {"like", {T("A_c"), T("abc")}, "integer 1"},
      {"glob", {T("A_c"), T("abc")}, "integer 0"},
      {"glob", {T("[a-c]*"), T("banana")}, "integer 1"},
      {"like", {T("%"), T("")}, "integer 1"},
      {"like", {T("a%"), N()}, "null"},
      {"like", {N(), T("a")}, "null"},
      {"like", {I(1), I(1)}, "integer 1"},
      {"like", {T("1_"), R(1.5)}, "integer 0"},
      {"like", {T("1_5"), R(1.5)}, "integer 1"},
      {"like", {T("a\\%"), T("a%"), T("\\")}, "integer 1"},
      {"like", {T("a\\%"), T("ab"), T("\\")}, "integer 0"},
      {"like", {T("a\xC3\xA9_"), T("a_"), T("\xC3\xA9")}, "integer 1"},
      {"like", {T("a"), T("a"), T("")}, "error: ESCAPE expression must be a single character"},
      {"like", {T("a"), T("a"), T("ab")}, "error: ESCAPE expression must be a single character"},
      {"like", {T("a"), T("a"), N()}, "null"},
      {"like", {N(), T("a"), T("x")}, "null"},
  });
}

// The limit counts bytes: "a\xC3\xA9" is 3 bytes and passes, but "ab\xC3\xA9" has 3 characters in
// 4 bytes and fails. The last case has a bad escape as well and still reports the pattern, which
// fixes the order of the two checks.
TEST_F(FuncTest, PatternLengthLimit) {
  conn_.limits[TAVREL_LIMIT_LIKE_PATTERN_LENGTH] = 3;
  check({
      {"like", {T("abc"), T("abc")}, "integer 1"},
      {"like", {T("abcd"), T("abcd")}, "error: LIKE or GLOB pattern too complex"},
      {"glob", {T("a\xC3\xA9"), T("a\xC3\xA9")}, "integer 1"},
      {"glob", {T("ab\xC3\xA9"), T("x")}, "error: LIKE or GLOB pattern too complex"},
      {"like", {T("abcd"), T("x"), T("")}, "error: LIKE or GLOB pattern too complex"},
  });
}

TEST_F(FuncTest, ZeroblobAndConnectionValues) {
  // Three different values, so a function that read the wrong field would be noticed.
  conn_.lastRowid = 42;
  conn_.changeCount = 7;
  conn_.totalChangeCount = 9;
  // The kMax case guards against narrowing the size before checking it: its low 32 bits read as an
  // int are -1, which would pass for a negative size and give an empty blob.
  check({
      {"zeroblob", {I(3)}, "blob 000000"},
      {"zeroblob", {I(0)}, "blob "},
      {"zeroblob", {I(-5)}, "blob "},
      {"zeroblob", {I(1000000001)}, "toobig"},
      {"zeroblob", {I(kMax)}, "toobig"},
      {"zeroblob", {T("2")}, "blob 0000"},
      {"last_insert_rowid", {}, "integer 42"},
      {"changes", {}, "integer 7"},
      {"total_changes", {}, "integer 9"},
  });
}

// One null makes the scalar forms null, whereas the aggregates skip nulls. Across types, numbers
// sort before text and text before blobs, so min(2.5, 2, '1') is 2.
TEST_F(FuncTest, ScalarMinAndMax) {
  check({
      {"min", {I(1), N()}, "null"},
      {"max", {N(), I(1)}, "null"},
      {"min", {I(3), I(1), I(2)}, "integer 1"},
      {"max", {I(3), I(1), I(2)}, "integer 3"},
      {"max", {T("a"), I(5)}, "text a"},
      {"min", {B("a"), T("b")}, "text b"},
      {"max", {B("a"), T("b")}, "blob 61"},
      {"max", {I(1), R(1.0)}, "integer 1"},  // equal: the earlier stays
      {"min", {I(1), R(1.0)}, "real 1"},     // equal: the later replaces
      {"min", {R(2.5), I(2), T("1")}, "integer 2"},
  });
}

// These counts have entries of their own, which find prefers to an any-count one. With neither a
// scalar nor a step pointer, the name is known but the call cannot run.
TEST_F(FuncTest, ArgumentLessMinMaxAndShortCoalesceHaveNoImplementation) {
  for (auto [name, argc] : {std::pair{"min", 0}, {"max", 0}, {"coalesce", 0}, {"coalesce", 1}}) {
    SCOPED_TRACE(name);
    FuncDef* def = find(name, argc);
    ASSERT_NE(nullptr, def);
    EXPECT_EQ(argc, def->argCount);
    EXPECT_EQ(nullptr, def->scalar);
    EXPECT_EQ(nullptr, def->step);
  }
}

TEST_F(FuncTest, TableFlags) {
  char wild[3];
  // Starts at -1, a value neither check below expects, so the test shows that the call writes it.
  int caseSensitive = -1;
  ASSERT_TRUE(tavrel3LikeFuncInfo(find("like", 2), wild, &caseSensitive));
  EXPECT_EQ('%', wild[0]);
  EXPECT_EQ('_', wild[1]);
  EXPECT_EQ(0, wild[2]);
  EXPECT_EQ(0, caseSensitive);
  ASSERT_TRUE(tavrel3LikeFuncInfo(find("glob", 2), wild, &caseSensitive));
  EXPECT_EQ('*', wild[0]);
  EXPECT_EQ('?', wild[1]);
  EXPECT_EQ('[', wild[2]);
  EXPECT_EQ(1, caseSensitive);
  EXPECT_FALSE(tavrel3LikeFuncInfo(find("substr", 2), wild, &caseSensitive));
  // The flags are compared as a whole and not bit by bit, so an unexpected extra flag fails too.
  EXPECT_EQ(TAVREL_FUNC_COUNT, find("count", 0)->flags);
  EXPECT_EQ(TAVREL_FUNC_NEEDCOLL, find("nullif", 2)->flags);
  EXPECT_EQ(TAVREL_FUNC_NEEDCOLL, find("min", 1)->flags);
  EXPECT_EQ(TAVREL_FUNC_LIKE, find("like", 3)->flags);
  EXPECT_NE(nullptr, find("load_extension", 2));
}

// The suite setup has already registered the functions, so these calls repeat it. Linking an entry
// in a second time would raise the count below or tie a chain into a loop.
TEST_F(FuncTest, RegistrationCanBeRepeated) {
  tavrel3RegisterGlobalFunctions();
  tavrel3RegisterGlobalFunctions();
  EXPECT_EQ("text bcd", call("substr", {T("abcdef"), I(2), I(3)}));
  int count = 0;
  FuncDef** hash = tavrel3GlobalFunctions();
  for (int b = 0; b < kFuncDefHashBuckets; ++b) {
    for (FuncDef* d = hash[b]; d != nullptr; d = d->nextInBucket) {
      for (FuncDef* o = d; o != nullptr; o = o->nextOverload) ++count;
    }
  }
  EXPECT_EQ(48 + 8, count);  // the core definitions and the date and time functions
}

// Sum stays an integer until a real, or text that is not an integer, joins in. An integer overflow
// is remembered: kMax, 1, -1 is an error although the total would fit, but one real among the rows
// switches to the floating-point total. Without values sum is null and total is 0.0.
TEST_F(FuncTest, Aggregates) {
  using Rows = std::vector<std::vector<Arg>>;
  // In group_concat a row's separator goes before its own value, so ('a','-'), ('b','--') gives
  // "a--b" and the first separator is unused. None is written while the text is still empty, hence
  // "b" from '' and 'b'. On a tie the aggregate min keeps the earlier value, unlike the scalar
  // one.
  checkAggregates({
      {"count", 0, Rows{{}, {}, {}}, "integer 3"},
      {"count", 0, Rows{}, "integer 0"},
      {"count", 1, Rows{{I(1)}, {N()}, {T("")}}, "integer 2"},
      {"count", 1, Rows{}, "integer 0"},
      {"sum", 1, Rows{{I(1)}, {I(2)}, {R(2.5)}}, "real 5.5"},
      {"sum", 1, Rows{{I(1)}, {I(2)}}, "integer 3"},
      {"sum", 1, Rows{{I(kMax)}, {I(1)}}, "error: integer overflow"},
      {"sum", 1, Rows{{I(kMax)}, {I(1)}, {I(-1)}}, "error: integer overflow"},
      {"sum", 1, Rows{{I(kMax)}, {I(1)}, {R(0.5)}}, "real 9.2233720368547758e+18"},
      {"sum", 1, Rows{{N()}, {N()}}, "null"},
      {"sum", 1, Rows{}, "null"},
      {"sum", 1, Rows{{T("3")}, {T("4")}}, "integer 7"},
      {"sum", 1, Rows{{T("3")}, {T("x")}}, "real 3"},
      {"sum", 1, Rows{{T("1.5")}, {B("2")}}, "real 3.5"},
      {"total", 1, Rows{}, "real 0"},
      {"total", 1, Rows{{I(1)}, {I(2)}}, "real 3"},
      {"total", 1, Rows{{I(kMax)}, {I(kMax)}}, "real 1.8446744073709552e+19"},
      {"avg", 1, Rows{{I(1)}, {I(2)}}, "real 1.5"},
      {"avg", 1, Rows{{N()}}, "null"},
      {"avg", 1, Rows{{I(1)}, {N()}, {I(4)}}, "real 2.5"},
      {"min", 1, Rows{{I(3)}, {N()}, {I(1)}, {I(2)}}, "integer 1"},
      {"max", 1, Rows{{I(3)}, {N()}, {I(1)}, {I(2)}}, "integer 3"},
      {"max", 1, Rows{{N()}, {N()}}, "null"},
      {"min", 1, Rows{}, "null"},
      {"max", 1, Rows{{I(1)}, {R(1.0)}}, "integer 1"},
      {"min", 1, Rows{{I(1)}, {R(1.0)}}, "integer 1"},
      {"max", 1, Rows{{T("abc")}, {B("a")}, {I(9)}}, "blob 61"},
      {"min", 1, Rows{{T("b")}, {T("a\xC3\xA9")}, {T("c")}}, "text a\xC3\xA9"},
      {"group_concat", 1, Rows{{T("a")}, {T("b")}, {T("c")}}, "text a,b,c"},
      {"group_concat", 2, Rows{{T("a"), T("-")}, {T("b"), T("--")}}, "text a--b"},
      {"group_concat", 2, Rows{{T("a"), N()}, {T("b"), N()}}, "text ab"},
      {"group_concat", 1, Rows{{T("")}, {T("b")}}, "text b"},
      {"group_concat", 1, Rows{{N()}, {T("a")}, {N()}}, "text a"},
      {"group_concat", 1, Rows{{N()}}, "null"},
      {"group_concat", 1, Rows{{T("")}}, "text "},
      {"group_concat", 1, Rows{{I(1)}, {R(2.5)}, {B("z")}}, "text 1,2.5,z"},
  });
}

TEST_F(FuncTest, GroupConcatGrowsAndRespectsTheLengthLimit) {
  using Rows = std::vector<std::vector<Arg>>;
  Rows many;
  std::string expected;
  // The joined text comes to 8889 bytes: 7890 for the values and 999 commas. The accumulator has
  // to grow through many steps without losing what it holds.
  for (int k = 0; k < 1000; ++k) {
    many.push_back({T("value" + std::to_string(k))});
    expected += (k ? "," : "") + ("value" + std::to_string(k));
  }
  EXPECT_EQ("text " + expected, aggregate("group_concat", many));
  // Lowered after the long run, which would not fit. "ab,cd" is exactly 5 bytes and passes;
  // "ab,cde" is 6, and the error arrives when the aggregate is finalized.
  conn_.limits[TAVREL_LIMIT_LENGTH] = 5;
  EXPECT_EQ("text ab,cd", aggregate("group_concat", Rows{{T("ab")}, {T("cd")}}));
  EXPECT_EQ("error: string or blob too big",
            aggregate("group_concat", Rows{{T("ab")}, {T("cde")}}));
}

TEST_F(FuncTest, RandomValuesAndBlobs) {
  // The smallest integer never comes out, so abs(random()) cannot overflow.
  for (int k = 0; k < 200; ++k) {
    std::string r = call("random", {});
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(0u, r.rfind("integer ", 0)) << r;
    EXPECT_NE("integer -9223372036854775808", r);
  }
  // Equal draws are possible in principle, but too rare with 64-bit values to upset the test.
  EXPECT_NE(call("random", {}), call("random", {}));
  struct BlobCase {
    Arg n;
    size_t bytes;
  };
  // Sizes below 1 are raised to 1, which also covers a null, read as 0; 2.9 is cut to 2.
  const BlobCase cases[] = {{I(0), 1},   {I(-7), 1}, {I(1), 1},  {I(16), 16},
                            {T("3"), 3}, {N(), 1},   {R(2.9), 2}};
  for (const BlobCase& c : cases) {
    SCOPED_TRACE(describe({c.n}));
    std::string r = call("randomblob", {c.n});
    ASSERT_EQ(0u, r.rfind("blob ", 0)) << r;
    // Five characters are the "blob " prefix, and each byte takes two hex digits: 16 bytes leave
    // 32.
    EXPECT_EQ(2 * c.bytes, r.size() - 5);
  }
  // Set after the loop, whose 16-byte case would exceed it.
  conn_.limits[TAVREL_LIMIT_LENGTH] = 10;
  EXPECT_EQ("toobig", call("randomblob", {I(11)}));
  EXPECT_EQ("toobig", call("randomblob", {I(kMax)}));
}

TEST_F(FuncTest, LoadExtensionReportsTheLoadersMessage) {
  // A null file name gives a null result and no error, even though loading is switched off.
  EXPECT_EQ("null", call("load_extension", {N()}));
  // Extension loading is off on a new connection.
  EXPECT_EQ("error: not authorized", call("load_extension", {T("/no/such/library.so")}));
  EXPECT_EQ("error: not authorized", call("load_extension", {T("/no/such.so"), T("entry")}));
}

TEST_F(FuncTest, InvalidFunctionNamesItself) {
  // Built by hand and never registered: the function takes the name for its message from the
  // definition in the context, so the test can pick any name.
  FuncDef def;
  std::memset(&def, 0, sizeof def);
  def.name = const_cast<char*>("vtab_only");
  def.argCount = 1;
  def.scalar = tavrel3InvalidFunction;
  FuncContext ctx = newContext(&def);
  Mem arg;
  std::memset(&arg, 0, sizeof arg);
  arg.flags = MEM_Null;
  arg.type = TAVREL_NULL;
  Mem* argv[] = {&arg};
  def.scalar(&ctx, 1, argv);
  EXPECT_EQ("error: unable to use function vtab_only in the requested context",
            render(&ctx.s, ctx.isError));
  tavrel3VdbeMemRelease(&ctx.s);
}

TEST_F(FuncTest, CaseSensitiveLikeRegistersIntoTheConnection) {
  // Looks the function up through the connection, not with find, which sees just the global table.
  // Definitions registered for conn_ would otherwise go unnoticed. The flags are returned too, as
  // they must change together with the matching.
  auto callIn = [&](const char* name, std::vector<Arg> args) {
    FuncDef* def = tavrel3FindFunction(&conn_, name, static_cast<int>(std::strlen(name)),
                                       static_cast<int>(args.size()), TAVREL_UTF8, 0);
    std::vector<Mem> cells;
    makeArgs(args, cells);
    std::vector<Mem*> argv;
    for (Mem& m : cells) argv.push_back(&m);
    FuncContext ctx = newContext(def);
    def->scalar(&ctx, static_cast<int>(argv.size()), argv.data());
    std::string out = render(&ctx.s, ctx.isError);
    tavrel3VdbeMemRelease(&ctx.s);
    tavrel3VdbeMemReleaseArray(cells.data(), static_cast<int>(cells.size()));
    return std::make_pair(out, static_cast<int>(def->flags));
  };
  EXPECT_EQ(std::make_pair(std::string("integer 1"), TAVREL_FUNC_LIKE),
            callIn("like", {T("ABC"), T("abc")}));
  ASSERT_EQ(TAVREL_OK, tavrel3RegisterLikeFunctions(&conn_, 1));
  EXPECT_EQ(std::make_pair(std::string("integer 0"), TAVREL_FUNC_LIKE | TAVREL_FUNC_CASE),
            callIn("like", {T("ABC"), T("abc")}));
  // The form with an escape has to switch as well. Here the escaped % is literal, so "A%" meets
  // "a%" and the case of the letter alone decides.
  EXPECT_EQ("integer 0", callIn("like", {T("A\\%"), T("a%"), T("\\")}).first);
  EXPECT_EQ("integer 1", callIn("like", {T("a\\%"), T("a%"), T("\\")}).first);
  EXPECT_EQ(std::make_pair(std::string("integer 1"), TAVREL_FUNC_LIKE | TAVREL_FUNC_CASE),
            callIn("glob", {T("a*"), T("abc")}));
  // Registering with 0 must undo the previous registration in both matching and flags.
  ASSERT_EQ(TAVREL_OK, tavrel3RegisterLikeFunctions(&conn_, 0));
  EXPECT_EQ(std::make_pair(std::string("integer 1"), TAVREL_FUNC_LIKE),
            callIn("like", {T("ABC"), T("abc")}));
  EXPECT_EQ("integer 1", callIn("like", {T("A\\%"), T("a%"), T("\\")}).first);
  // The fixture does not close conn_, so the definitions registered in its own table are dropped
  // here.
  tavrel3FuncDefHashClear(&conn_, conn_.functions);
}

// ---- allocation failures: every allocation a function makes may fail; the call then reports
// out of memory (or the connection's allocation-failed flag is set) and nothing leaks.

namespace {
// Shared by both allocation hooks, which are plain function pointers and get no context argument.
// Once it reaches 0 it stays there, so every later request is refused as well until a test resets
// it.
int failCountdown = -1;  // allocations left before failing; -1: never fail
// Tells the test loop whether a request was refused at all during the run.
bool failFired = false;
// With a countdown of 2, two requests succeed and the third returns null. A value of -1 passes
// both checks and goes straight to the default allocator.
void* failingMalloc(int n) {
  if (failCountdown == 0) {
    failFired = true;
    return nullptr;
  }
  if (failCountdown > 0) --failCountdown;
  return tavrel3DefaultMemMethods()->malloc(n);
}
// Draws on the same countdown as failingMalloc. A refused call leaves the old block alone, so the
// caller still owns p, as with the standard realloc.
void* failingRealloc(void* p, int n) {
  if (failCountdown == 0) {
    failFired = true;
    return nullptr;
  }
  if (failCountdown > 0) --failCountdown;
  return tavrel3DefaultMemMethods()->realloc(p, n);
}
}  // namespace

// Repeats calls from the base fixture with an allocator that can be told to fail.
class FuncAllocTest : public FuncTest {
 protected:
  // Stands in for the base version, so it must register the functions itself. The allocator is
  // swapped between shutdown and initialize, while the library is stopped.
  static void SetUpTestSuite() {
    ASSERT_EQ(TAVREL_OK, tavrel3_shutdown());
    // A copy of the default methods with two entries replaced. The hooks pass successful requests
    // on to the default allocator, so its unchanged free still matches the blocks.
    MemMethods m = *tavrel3DefaultMemMethods();
    m.malloc = failingMalloc;
    m.realloc = failingRealloc;
    ASSERT_EQ(TAVREL_OK, tavrel3_config(TAVREL_CONFIG_MALLOC, &m));
    ASSERT_EQ(TAVREL_OK, tavrel3_initialize());
    tavrel3RegisterGlobalFunctions();
  }
  static void TearDownTestSuite() {
    // Faults are switched off first, so that shutting down cannot run into one.
    failCountdown = -1;
    tavrel3_shutdown();
    tavrel3_config(TAVREL_CONFIG_MALLOC, nullptr);
  }
  void beforeArgs() override {
    // The remaining count is kept, not discarded, because an aggregate builds cells once per row.
    // If the steps so far used one of three allocations, the next row's cells are built with
    // faults off and its step goes on with two left.
    paused_ = failCountdown;
    failCountdown = -1;
  }
  void afterArgs() override { failCountdown = paused_; }
  int paused_ = -1;
};

TEST_F(FuncAllocTest, EveryFailedAllocationIsReported) {
  using Rows = std::vector<std::vector<Arg>>;
  struct AllocCase {
    const char* name;
    bool isAggregate;
    std::vector<Arg> args;  // scalar arguments, or one row per argument for an aggregate
    // Left empty where the value is random; then just the fault handling is checked.
    std::string expected;
  };
  const std::string longText(300, 'q');
  const AllocCase cases[] = {
      {"upper", false, {T("abc")}, "text ABC"},
      {"hex", false, {B("\x01\x02")}, "text 0102"},
      {"quote", false, {T("it's")}, "text 'it''s'"},
      {"quote", false, {B("\x01")}, "text X'01'"},
      {"replace", false, {T(longText), T("q"), T("rr")}, "text " + std::string(600, 'r')},
      {"substr", false, {T(longText), I(2), I(200)}, "text " + std::string(200, 'q')},
      {"trim", false, {T("xx" + longText + "xx"), T("x")}, "text " + longText},
      {"randomblob", false, {I(1)}, ""},
      {"group_concat",
       true,
       {T(longText), T(longText), T("z")},
       "text " + longText + "," + longText + ",z"},
      {"max", true, {T("a"), T(longText), T("b")}, "text " + longText},
      {"sum", true, {I(1), R(0.5)}, "real 1.5"},
      {"count", true, {I(1), I(2)}, "integer 2"},
  };
  for (const AllocCase& c : cases) {
    SCOPED_TRACE(c.name);
    bool completed = false;
    int faults = 0;
    // Lets n allocations succeed, from 0 upwards, so each run fails one request later than the
    // last. The first run without a refusal has had all the memory it asked for and ends the loop.
    for (int n = 0; n < 200 && !completed; ++n) {
      SetUp();  // fresh connection flags
      failFired = false;
      failCountdown = n;
      std::string out;
      if (c.isAggregate) {
        Rows rows;
        // Each argument becomes a row of its own, so these aggregates take one argument.
        for (const Arg& a : c.args) rows.push_back({a});
        out = aggregate(c.name, rows);
      } else {
        out = call(c.name, c.args);
      }
      // Switched off as soon as the call returns, so later work is not refused memory.
      failCountdown = -1;
      faults += failFired;
      if (!failFired) {
        if (!c.expected.empty()) EXPECT_EQ(c.expected, out);
        completed = true;
      } else if (out != "nomem" && !conn_.allocFailed) {
        // Not reported as out of memory: then the result must still be the right one.
        if (!c.expected.empty() && out != c.expected) {
          ADD_FAILURE() << "fault at allocation " << n << " gave " << out;
        }
      }
    }
    // Fails if all 200 runs, with n from 0 to 199, met a refusal.
    EXPECT_TRUE(completed) << "more than 200 allocations";
    // Without at least one fault the case would pass while testing nothing, for instance if the
    // hooks were not installed.
    EXPECT_GT(faults, 0);
  }
}
