/*
 * Checks the life of a connection from open to close: its initial state, error codes and messages,
 * limits, hooks, busy handling, lookaside pool, extensions and functions. Most tests open an
 * in-memory database through a small holder whose destructor closes it and expects success, so a
 * test must finalise its statements before it ends. Many checks read or set the connection's
 * fields directly, next to the public calls. The expected values rest on the library's default
 * configuration: serialised threading and a lookaside pool of 500 slots of 100 bytes. Automatic
 * extensions are shared by the whole process, so the test that registers them also clears them.
 */
#include "main/connection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "main/tavrel3.h"
#include "os/global.h"
#include "os/vfs.h"
#include "util/printf.h"
#include "func/func.h"
#include "main/statement.h"
#include "parse/func_def.h"
#include "vdbe/vdbe.h"

namespace {
// Owns the connection for one test. The open's result is only stored, so tests that depend on it
// must check rc. The destructor also covers failed opens, since both a null and a sick connection
// close with OK.
struct Opened {
  Connection* c = nullptr;
  int rc;
  explicit Opened(int flags = TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE,
                  const char* vfs = nullptr) {
    rc = tavrel3_open_v2(":memory:", &c, flags, vfs);
  }
  ~Opened() { EXPECT_EQ(TAVREL_OK, tavrel3_close(c)); }
};
}  // namespace

// Extended codes share the text of their base code, since the higher bits are ignored. -1 has the
// low byte 255, which has no text of its own, and so gives "unknown error" like the unused
// numbers.
TEST(ErrStrTest, MessageIsChosenByTheLowByte) {
  struct Case {
    int code;
    const char* message;
  };
  const Case cases[] = {
      {TAVREL_OK, "not an error"},
      {TAVREL_ERROR, "SQL logic error or missing database"},
      {TAVREL_INTERNAL, "unknown error"},
      {TAVREL_BUSY, "database is locked"},
      {TAVREL_NOMEM, "out of memory"},
      {TAVREL_NOTFOUND, "unknown error"},
      {TAVREL_CANTOPEN, "unable to open database file"},
      {TAVREL_PROTOCOL, "unknown error"},
      {TAVREL_TOOBIG, "String or BLOB exceeded size limit"},
      {TAVREL_MISUSE, "library routine called out of sequence"},
      {TAVREL_NOTADB, "file is encrypted or is not a database"},
      {27, "unknown error"},
      {99, "unknown error"},
      {TAVREL_ROW, "not an error"},
      {TAVREL_DONE, "not an error"},
      {102, "unknown error"},
      {TAVREL_IOERR_READ, "disk I/O error"},
      {TAVREL_IOERR_NOMEM, "disk I/O error"},
      {TAVREL_LOCKED_SHAREDCACHE, "database table is locked"},
      {-1, "unknown error"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.code);
    EXPECT_STREQ(k.message, tavrel3ErrStr(k.code));
  }
}

TEST(ConnectionTest, OpenSetsTheDocumentedInitialState) {
  // The last three flags are passed to see them dropped: only READWRITE and CREATE stay in
  // openFlags. NOMUTEX still has its effect, which shows in the null mutex.
  Opened o(TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE | TAVREL_OPEN_DELETEONCLOSE |
           TAVREL_OPEN_MAIN_JOURNAL | TAVREL_OPEN_NOMUTEX);
  ASSERT_EQ(TAVREL_OK, o.rc);
  Connection* c = o.c;
  EXPECT_EQ(CONNECTION_STATE_OPEN, c->state);
  EXPECT_EQ(0x8040, c->flags);
  EXPECT_EQ(TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE, c->openFlags);  // 0x1ff08 removed
  // This mask cuts error codes to their low byte until extended result codes are switched on.
  EXPECT_EQ(0xffu, c->errorMask);
  EXPECT_EQ(1, c->autoCommit);
  EXPECT_EQ(-1, c->nextAutoVacuum);
  // The main and the temp database both have an entry from the start.
  EXPECT_EQ(2, c->databaseCount);
  EXPECT_EQ(nullptr, c->mutex);  // NOMUTEX
  for (int i = 0; i < TAVREL_N_LIMIT; i++) EXPECT_EQ(kHardLimits[i], c->limits[i]);
  EXPECT_EQ(TAVREL_OK, tavrel3_errcode(c));
  EXPECT_STREQ("not an error", tavrel3_errmsg(c));
  EXPECT_EQ(1, c->lookaside.enabled);
  // slotSize keeps the configured 100, while each slot takes 104 bytes in the buffer, so the pool
  // spans 500 * 104 = 52000 bytes.
  EXPECT_EQ(100, c->lookaside.slotSize);
  EXPECT_EQ(500 * 104, static_cast<char*>(c->lookaside.end) -
                           static_cast<char*>(c->lookaside.start));  // 8-aligned slots
  EXPECT_EQ(1, tavrel3_get_autocommit(c));
}

TEST(ConnectionTest, MutexFollowsTheFlagsAndTheLibrarySwitch) {
  struct Case {
    int flags;
    bool wantMutex;
  };
  const Case cases[] = {
      {TAVREL_OPEN_READWRITE, true},  // serialised library: a mutex unless NOMUTEX
      {TAVREL_OPEN_READWRITE | TAVREL_OPEN_NOMUTEX, false},
      {TAVREL_OPEN_READWRITE | TAVREL_OPEN_FULLMUTEX, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.flags);
    Opened o(k.flags);
    ASSERT_EQ(TAVREL_OK, o.rc);
    EXPECT_EQ(k.wantMutex, o.c->mutex != nullptr);
    // The getter hands out the very same pointer, null included.
    EXPECT_EQ(o.c->mutex, tavrel3_db_mutex(o.c));
  }
}

TEST(ConnectionTest, UnknownVfsGivesASickConnectionThatReportsAndCloses) {
  Opened o(TAVREL_OPEN_READWRITE, "nosuch");
  EXPECT_EQ(TAVREL_ERROR, o.rc);
  // A failed open still returns a connection so that the caller can read the message from it. Only
  // running out of memory gives null instead.
  ASSERT_NE(nullptr, o.c);
  EXPECT_EQ(CONNECTION_STATE_SICK, o.c->state);
  EXPECT_EQ(TAVREL_ERROR, tavrel3_errcode(o.c));
  EXPECT_STREQ("no such vfs: nosuch", tavrel3_errmsg(o.c));
  // Only error queries and close work on a sick connection.
  EXPECT_EQ(-1, tavrel3_limit(o.c, 0, -1));
  EXPECT_EQ(TAVREL_MISUSE, tavrel3_busy_timeout(o.c, 10));
}

TEST(ConnectionTest, NullAndFreedConnectionsAnswerWithoutTouchingState) {
  // An open that runs out of memory returns a null connection, so the error calls answer for null
  // with that same error.
  EXPECT_EQ(TAVREL_NOMEM, tavrel3_errcode(nullptr));
  EXPECT_EQ(TAVREL_NOMEM, tavrel3_extended_errcode(nullptr));
  EXPECT_STREQ("out of memory", tavrel3_errmsg(nullptr));
  EXPECT_EQ(TAVREL_OK, tavrel3_close(nullptr));
  EXPECT_EQ(-1, tavrel3_limit(nullptr, 0, 5));

  // A record in a state other than usable or sick, as a closed connection would be.
  Connection stale;
  // With everything but state zeroed, a call that went past the state check would be working on
  // null fields.
  std::memset(&stale, 0, sizeof(stale));
  for (std::uint32_t state : {CONNECTION_STATE_CLOSED, CONNECTION_STATE_ERROR, 0u}) {
    SCOPED_TRACE(state);
    stale.state = state;
    EXPECT_EQ(TAVREL_MISUSE, tavrel3_errcode(&stale));
    EXPECT_STREQ("library routine called out of sequence", tavrel3_errmsg(&stale));
    EXPECT_EQ(TAVREL_MISUSE, tavrel3_close(&stale));
    EXPECT_EQ(TAVREL_MISUSE, tavrel3_extended_result_codes(&stale, 1));
    EXPECT_EQ(TAVREL_MISUSE, tavrel3_enable_load_extension(&stale, 1));
    EXPECT_EQ(TAVREL_MISUSE, tavrel3_db_config(&stale, TAVREL_DBCONFIG_LOOKASIDE, nullptr, 0, 0));
    EXPECT_EQ(-1, tavrel3_limit(&stale, 0, -1));
  }
}

TEST(ConnectionTest, CloseWithAStatementLeftIsBusyAndKeepsTheConnectionUsable) {
  Opened o;
  // Creates an empty statement straight on the connection, with no SQL needed; its existence is
  // enough to hold up the close.
  Vdbe* statement = tavrel3VdbeCreate(o.c);
  ASSERT_NE(nullptr, statement);
  // The refusal must come before anything is torn down: the state stays OPEN, and the reason is
  // stored as the connection's error.
  EXPECT_EQ(TAVREL_BUSY, tavrel3_close(o.c));
  EXPECT_EQ(CONNECTION_STATE_OPEN, o.c->state);
  EXPECT_STREQ("unable to close due to unfinalised statements", tavrel3_errmsg(o.c));
  EXPECT_EQ(TAVREL_BUSY, tavrel3_errcode(o.c));
  EXPECT_EQ(2000, tavrel3_limit(o.c, TAVREL_LIMIT_COLUMN, -1));  // still usable
  EXPECT_EQ(TAVREL_OK, tavrel3_finalize(statement));
  // The destructor's close must now succeed.
}

TEST(ConnectionTest, SettingAnAuthorizerExpiresEveryStatement) {
  Opened o;
  Vdbe* statement = tavrel3VdbeCreate(o.c);
  ASSERT_NE(nullptr, statement);
  EXPECT_EQ(0, tavrel3_expired(statement));
  // Setting a null authorizer counts as a change too and expires the statement.
  ASSERT_EQ(TAVREL_OK, tavrel3_set_authorizer(o.c, nullptr, nullptr));
  EXPECT_EQ(1, tavrel3_expired(statement));
  EXPECT_EQ(TAVREL_OK, tavrel3_finalize(statement));
}

TEST(ConnectionTest, LimitsCanBeLoweredAndRaisedOnlyToTheHardMaximum) {
  Opened o;
  struct Case {
    int index, newValue, returned, stored;
  };
  // The rows run in order on one connection, so each builds on the one before. For COLUMN, 5000 is
  // cut to 2000, then 10 is stored and 2000 returned, -1 only reads the 10, and 1999 is stored and
  // 10 returned.
  const Case cases[] = {
      {TAVREL_LIMIT_COLUMN, 5000, 2000, 2000},
      {TAVREL_LIMIT_COLUMN, 10, 2000, 10},
      {TAVREL_LIMIT_COLUMN, -1, 10, 10},  // negative: only reads
      {TAVREL_LIMIT_COLUMN, 1999, 10, 1999},
      {TAVREL_LIMIT_LENGTH, 0, 1000000000, 0},
      {TAVREL_LIMIT_VARIABLE_NUMBER, 2000000000, 999, 999},
      {TAVREL_LIMIT_ATTACHED, 3, 10, 3},
      {10, 1, -1, -1},
      {-1, 1, -1, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.index) + " <- " + std::to_string(k.newValue));
    EXPECT_EQ(k.returned, tavrel3_limit(o.c, k.index, k.newValue));
    // A stored value of -1 marks the rows whose index is out of range, which have nothing to read
    // back.
    if (k.stored >= 0) EXPECT_EQ(k.stored, tavrel3_limit(o.c, k.index, -1));
  }
}

TEST(ConnectionTest, ErrorMaskHidesExtendedCodesUntilEnabled) {
  Opened o;
  // The full code is stored and the mask applied only on reading. That is why the same error reads
  // as IOERR now and as IOERR_READ once extended codes are on, with no new error in between.
  tavrel3Error(o.c, TAVREL_IOERR_READ, nullptr);
  EXPECT_EQ(TAVREL_IOERR, tavrel3_errcode(o.c));
  EXPECT_EQ(TAVREL_IOERR_READ, tavrel3_extended_errcode(o.c));
  EXPECT_STREQ("disk I/O error", tavrel3_errmsg(o.c));
  EXPECT_EQ(TAVREL_IOERR, tavrel3ApiExit(o.c, TAVREL_IOERR_READ));
  EXPECT_EQ(TAVREL_OK, tavrel3_extended_result_codes(o.c, 1));
  EXPECT_EQ(TAVREL_IOERR_READ, tavrel3_errcode(o.c));
  EXPECT_EQ(TAVREL_IOERR_SHORT_READ, tavrel3ApiExit(o.c, TAVREL_IOERR_SHORT_READ));
  EXPECT_EQ(TAVREL_OK, tavrel3_extended_result_codes(o.c, 0));
  EXPECT_EQ(TAVREL_IOERR, tavrel3_errcode(o.c));
  // With no connection there is no mask to consult, so the code is cut to its low byte.
  EXPECT_EQ(TAVREL_IOERR & 0xff, tavrel3ApiExit(nullptr, TAVREL_IOERR_READ));
}

TEST(ConnectionTest, ErrorMessagesReplaceOneAnotherAndFallBackToTheTable) {
  Opened o;
  tavrel3Error(o.c, TAVREL_ERROR, "no such table: %s (%d)", "t1", 7);
  EXPECT_STREQ("no such table: t1 (7)", tavrel3_errmsg(o.c));
  // A null format must also drop the earlier text, or the old "no such table" would be shown with
  // the new code.
  tavrel3Error(o.c, TAVREL_CONSTRAINT, nullptr);
  EXPECT_STREQ("constraint failed", tavrel3_errmsg(o.c));
  tavrel3Error(o.c, TAVREL_ERROR, "");
  EXPECT_STREQ("SQL logic error or missing database", tavrel3_errmsg(o.c));
  tavrel3Error(nullptr, TAVREL_ERROR, "ignored");  // nothing happens
}

TEST(ConnectionTest, PendingAllocationFailureBecomesNomemOnce) {
  struct Case {
    bool allocFailed;
    int code;
  };
  // A pending failure overrides whatever code the call ends with, even OK. The last row has no
  // pending flag: IOERR_NOMEM alone is turned into NOMEM as well.
  const Case cases[] = {{true, TAVREL_OK}, {true, TAVREL_ERROR}, {false, TAVREL_IOERR_NOMEM}};
  Opened o;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.code);
    o.c->allocFailed = k.allocFailed;
    if (k.allocFailed) {
      // The error queries already see the pending flag, before tavrel3ApiExit has turned it into a
      // stored error.
      EXPECT_EQ(TAVREL_NOMEM, tavrel3_errcode(o.c));
      EXPECT_STREQ("out of memory", tavrel3_errmsg(o.c));
    }
    EXPECT_EQ(TAVREL_NOMEM, tavrel3ApiExit(o.c, k.code));
    EXPECT_EQ(0, o.c->allocFailed);
    EXPECT_EQ(TAVREL_NOMEM, tavrel3_errcode(o.c));
    EXPECT_STREQ("out of memory", tavrel3_errmsg(o.c));
    // The flag was cleared by the exit above, so the next call that ends with OK reports OK.
    EXPECT_EQ(TAVREL_OK, tavrel3ApiExit(o.c, TAVREL_OK));
  }
}

TEST(ConnectionTest, DefaultBusyCallbackBacksOffThenGivesUpAtTheTimeout) {
  // The first seven waits add up to 78 ms, so the eighth is cut to the 22 ms left of 100, and the
  // ninth finds nothing left.
  const int expected[] = {1, 2, 5, 10, 15, 20, 25, 22, 0};  // total 100, then give up
  for (int n = 0; n < 9; n++) {
    SCOPED_TRACE(n);
    EXPECT_EQ(expected[n], tavrel3BusyDelay(n, 100));
  }
  EXPECT_EQ(100, tavrel3BusyDelay(12, 100000));  // beyond the table: 100 ms steps
  EXPECT_EQ(72, tavrel3BusyDelay(12, 400));      // 228 + 100 = 328 so far
  EXPECT_EQ(0, tavrel3BusyDelay(0, 0));

  // The installed callback sleeps through the VFS and asks for retries until the time is up.
  Opened o;
  ASSERT_EQ(TAVREL_OK, tavrel3_busy_timeout(o.c, 100));
  // Called directly with rising counts: the first eight sleep about 100 ms in all and ask for a
  // retry, and the ninth gives up.
  for (int n = 0; n < 8; n++) EXPECT_EQ(1, o.c->busyHandler(o.c->busyArg, n)) << n;
  EXPECT_EQ(0, o.c->busyHandler(o.c->busyArg, 8));
}

namespace {
// These three serve as addresses to store and compare. commitNothing also stands in as the
// progress callback, whose signature is the same.
int busyAnswer(void*, int) { return 0; }
void traceNothing(void*, const char*) {}
int commitNothing(void*) { return 0; }
}  // namespace

TEST(ConnectionTest, SettersStoreCallbacksAndReturnThePreviousArgument) {
  Opened o;
  int a, b;
  // Each call returns the argument given to the one before it: null, then &a, then &b.
  EXPECT_EQ(nullptr, tavrel3_trace(o.c, traceNothing, &a));
  EXPECT_EQ(&a, tavrel3_trace(o.c, traceNothing, &b));
  EXPECT_EQ(&b, tavrel3_trace(o.c, nullptr, nullptr));
  EXPECT_EQ(nullptr, o.c->trace);
  EXPECT_EQ(nullptr, tavrel3_commit_hook(o.c, commitNothing, &a));
  EXPECT_EQ(&a, tavrel3_commit_hook(o.c, nullptr, nullptr));

  // A value other than 0 is planted so that the reset can be seen.
  o.c->busyCount = -1;
  EXPECT_EQ(TAVREL_OK, tavrel3_busy_handler(o.c, busyAnswer, &a));
  EXPECT_EQ(0, o.c->busyCount);  // setting a handler resets the count
  // A timeout of 0 removes whatever handler was set, while a positive one installs the library's
  // own callback.
  EXPECT_EQ(TAVREL_OK, tavrel3_busy_timeout(o.c, 0));
  EXPECT_EQ(nullptr, o.c->busyHandler);
  EXPECT_EQ(TAVREL_OK, tavrel3_busy_timeout(o.c, 50));
  EXPECT_NE(nullptr, o.c->busyHandler);
  EXPECT_EQ(50, o.c->busyTimeout);

  tavrel3_progress_handler(o.c, 10, commitNothing, &a);
  EXPECT_EQ(10, o.c->progressOps);
  // A step count of 0 removes the handler even though a callback is passed.
  tavrel3_progress_handler(o.c, 0, commitNothing, &a);
  EXPECT_EQ(nullptr, o.c->progress);

  EXPECT_EQ(TAVREL_OK, tavrel3_enable_load_extension(o.c, 1));
  EXPECT_EQ(TAVREL_LoadExtension, o.c->flags & TAVREL_LoadExtension);
  EXPECT_EQ(TAVREL_OK, tavrel3_enable_load_extension(o.c, 0));
  EXPECT_EQ(0, o.c->flags & TAVREL_LoadExtension);
  tavrel3_interrupt(o.c);
  EXPECT_EQ(1, o.c->interrupted);
}

TEST(ConnectionTest, LookasideOfAnOpenConnectionCanBeReplacedOnlyWhenIdle) {
  Opened o;
  // 100 bytes just fit a slot; the 105 below do not and come from the heap. tavrel3DbFree accepts
  // both kinds.
  void* p = tavrel3DbMallocRaw(o.c, 100);
  EXPECT_TRUE(p >= o.c->lookaside.start && p < o.c->lookaside.end);
  void* q = tavrel3DbMallocRaw(o.c, 105);
  EXPECT_FALSE(q >= o.c->lookaside.start && q < o.c->lookaside.end);
  // The pool cannot be swapped while p still lies in it, as p would be left pointing into the old
  // buffer. The same call succeeds once p and q are freed.
  EXPECT_EQ(TAVREL_BUSY, tavrel3_db_config(o.c, TAVREL_DBCONFIG_LOOKASIDE, nullptr, 50, 10));
  tavrel3DbFree(o.c, p);
  tavrel3DbFree(o.c, q);
  EXPECT_EQ(TAVREL_OK, tavrel3_db_config(o.c, TAVREL_DBCONFIG_LOOKASIDE, nullptr, 50, 10));
  EXPECT_EQ(50, o.c->lookaside.slotSize);
  EXPECT_EQ(TAVREL_ERROR, tavrel3_db_config(o.c, 1002, nullptr, 50, 10));
  int cur, hi;
  EXPECT_EQ(TAVREL_OK, tavrel3_db_status(o.c, TAVREL_DBSTATUS_LOOKASIDE_USED, &cur, &hi, 0));
  EXPECT_EQ(0, cur);
}

TEST(ConnectionTest, OpenFindsTheVfsByName) {
  Opened o(TAVREL_OPEN_READWRITE, "unix");
  ASSERT_EQ(TAVREL_OK, o.rc);
  EXPECT_EQ(tavrel3_vfs_find("unix"), o.c->vfs);
  Opened d;
  // A null name asks for the default VFS, which is what an open without a VFS name uses.
  EXPECT_EQ(tavrel3_vfs_find(nullptr), d.c->vfs);
  EXPECT_EQ(1, tavrel3_sleep(1));
}

TEST(ConnectionTest, LibraryIdentity) {
  EXPECT_STREQ("3.6.12", tavrel3_libversion());
  // The number is major * 1000000 + minor * 1000 + release: 3000000 + 6000 + 12.
  EXPECT_EQ(3006012, tavrel3_libversion_number());
  EXPECT_EQ(1, tavrel3_threadsafe());
}

TEST(ConnectionTest, Utf16NameOpensAndMessagesConvert) {
  // Starts as a non-null junk value, so the checks below show that the open really writes the
  // pointer.
  Connection* c = reinterpret_cast<Connection*>(1);
  ASSERT_EQ(TAVREL_OK, tavrel3_open16(u"x16.db", &c));
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(0, std::u16string(u"not an error")
                   .compare(static_cast<const char16_t*>(tavrel3_errmsg16(c))));
  // The two UTF-8 bytes c3 a9 are the single character U+00E9, so the UTF-16 text has one unit
  // where the UTF-8 text has two bytes. Reading the message as UTF-8 again must give the original
  // bytes back.
  tavrel3Error(c, TAVREL_ERROR, "no such table: %s", "t\xc3\xa9");
  EXPECT_EQ(0, std::u16string(u"no such table: t\u00e9")
                   .compare(static_cast<const char16_t*>(tavrel3_errmsg16(c))));
  EXPECT_STREQ("no such table: t\xc3\xa9", tavrel3_errmsg(c));
  c->allocFailed = 1;
  EXPECT_EQ(0, std::u16string(u"out of memory")
                   .compare(static_cast<const char16_t*>(tavrel3_errmsg16(c))));
  EXPECT_EQ(0, c->allocFailed);  // errmsg16 clears it
  EXPECT_EQ(TAVREL_OK, tavrel3_close(c));
  EXPECT_EQ(0, std::u16string(u"out of memory")
                   .compare(static_cast<const char16_t*>(tavrel3_errmsg16(nullptr))));
}

namespace {
int autoRuns = 0;
int countingExtension(Connection*, char**, const tavrel3_api_routines*) {
  autoRuns++;
  return 0;
}
// A nonzero return makes the open fail, and the text left in message ends up at the tail of the
// connection's error.
int failingExtension(Connection*, char** message, const tavrel3_api_routines*) {
  *message = tavrel3_mprintf("refused by %s", "test");
  return 1;
}
}  // namespace

TEST(ConnectionTest, AutomaticExtensionsRunAtEveryOpenInOrder) {
  autoRuns = 0;
  ASSERT_EQ(TAVREL_OK, tavrel3_auto_extension(countingExtension));
  ASSERT_EQ(TAVREL_OK, tavrel3_auto_extension(countingExtension));  // once only
  { Opened o; EXPECT_EQ(TAVREL_OK, o.rc); }
  EXPECT_EQ(1, autoRuns);
  // Registered second, so the counting extension still runs before this one fails the open, and
  // autoRuns reaches 2.
  ASSERT_EQ(TAVREL_OK, tavrel3_auto_extension(failingExtension));
  {
    Opened o;
    EXPECT_EQ(TAVREL_ERROR, o.rc);
    EXPECT_EQ(CONNECTION_STATE_SICK, o.c->state);
    EXPECT_STREQ("automatic extension loading failed: refused by test", tavrel3_errmsg(o.c));
  }
  EXPECT_EQ(2, autoRuns);
  // The list is global: left in place, the failing extension would spoil every later open in the
  // process.
  tavrel3_reset_auto_extension();
  { Opened o; EXPECT_EQ(TAVREL_OK, o.rc); }
  EXPECT_EQ(2, autoRuns);
}

TEST(ConnectionTest, LoadExtensionFailuresGiveTheirMessages) {
  Opened o;
  char* message = nullptr;
  // Loading is off on a new connection, so this is refused whatever the library holds.
  EXPECT_EQ(TAVREL_ERROR, tavrel3_load_extension(o.c, "libm.so.6", nullptr, &message));
  EXPECT_STREQ("not authorized", message);
  tavrel3_free(message);
  ASSERT_EQ(TAVREL_OK, tavrel3_enable_load_extension(o.c, 1));
  EXPECT_EQ(TAVREL_ERROR,
            tavrel3_load_extension(o.c, "/nonexistent/libnothing.so", nullptr, &message));
  ASSERT_NE(nullptr, message);
  EXPECT_NE(nullptr, std::strstr(message, "libnothing.so")) << message;
  tavrel3_free(message);
  // This library exists but has no entry point for extensions. The null name asks for the default
  // one, which the message then names.
  EXPECT_EQ(TAVREL_ERROR, tavrel3_load_extension(o.c, "libm.so.6", nullptr, &message));
  ASSERT_NE(nullptr, message);
  EXPECT_NE(nullptr, std::strstr(message, "tavrel3_extension_init")) << message;
  tavrel3_free(message);
  EXPECT_EQ(0, o.c->extensionCount);
}

namespace {
int busyCalls[16];
int busyCallCount = 0;
// Records the count it is given and asks for a retry at 0 and 1, so the third call, with count 2,
// is the one that gives up.
int retryTwice(void*, int count) {
  busyCalls[busyCallCount++] = count;
  return count < 2;
}
void needed8(void*, Connection*, int, const char*) {}
void needed16(void*, Connection*, int, const void*) {}
}  // namespace

TEST(ConnectionTest, BusyHandlerIsAskedWithACountUntilItGivesUp) {
  Opened o;
  EXPECT_EQ(0, tavrel3InvokeBusyHandler(o.c));  // no handler: no retry
  busyCallCount = 0;
  ASSERT_EQ(TAVREL_OK, tavrel3_busy_handler(o.c, retryTwice, nullptr));
  EXPECT_EQ(1, tavrel3InvokeBusyHandler(o.c));
  EXPECT_EQ(1, tavrel3InvokeBusyHandler(o.c));
  EXPECT_EQ(0, tavrel3InvokeBusyHandler(o.c));
  // Once the handler has given up, the connection answers 0 by itself, so busyCallCount stays at
  // 3.
  EXPECT_EQ(0, tavrel3InvokeBusyHandler(o.c));  // not asked again
  ASSERT_EQ(3, busyCallCount);
  EXPECT_EQ(0, busyCalls[0]);
  EXPECT_EQ(1, busyCalls[1]);
  EXPECT_EQ(2, busyCalls[2]);
  ASSERT_EQ(TAVREL_OK, tavrel3_busy_handler(o.c, retryTwice, nullptr));  // resets the count
  EXPECT_EQ(1, tavrel3InvokeBusyHandler(o.c));
  // Index 3 is the fourth recorded call; its count is 0 again because the handler was set anew.
  EXPECT_EQ(0, busyCalls[3]);
}

TEST(ConnectionTest, SettingOneCollationNeededCallbackClearsTheOther) {
  Opened o;
  int arg;
  ASSERT_EQ(TAVREL_OK, tavrel3_collation_needed(o.c, &arg, needed8));
  EXPECT_EQ(needed8, o.c->collationNeeded);
  // The UTF-8 and UTF-16 callbacks share one argument field, so only one of them may be set at a
  // time.
  ASSERT_EQ(TAVREL_OK, tavrel3_collation_needed16(o.c, &arg, needed16));
  EXPECT_EQ(nullptr, o.c->collationNeeded);
  EXPECT_EQ(needed16, o.c->collationNeeded16);
  EXPECT_EQ(&arg, o.c->collationNeededArg);
  ASSERT_EQ(TAVREL_OK, tavrel3_collation_needed(o.c, nullptr, nullptr));
  EXPECT_EQ(nullptr, o.c->collationNeeded16);
}

namespace {
// Walks three levels: the buckets, the names chained in a bucket, and the overloads hanging off
// each name. Built-ins such as abs are not in this table, so the count covers the connection's own
// functions.
int connectionFunctionCount(Connection* c) {
  int n = 0;
  for (FuncDef* head : c->functions) {
    for (FuncDef* name = head; name != nullptr; name = name->nextInBucket) {
      for (FuncDef* p = name; p != nullptr; p = p->nextOverload) n++;
    }
  }
  return n;
}
void noopScalar(tavrel3_context*, int, tavrel3_value**) {}
}  // namespace

TEST(ConnectionTest, OverloadRegistersAPlaceholderOnlyWhereNoFunctionFits) {
  Opened o;
  FuncDef* match = tavrel3FindFunction(o.c, "match", 5, 2, TAVREL_UTF8, 0);
  ASSERT_NE(nullptr, match);  // registered at open, found ignoring case
  EXPECT_EQ(tavrel3InvalidFunction, match->scalar);
  int before = connectionFunctionCount(o.c);
  // The open already registered a two-argument match, and the lookup ignores case, so nothing is
  // added. overload_probe fits no function and adds one entry, while abs is satisfied by the
  // built-in.
  EXPECT_EQ(TAVREL_OK, tavrel3_overload_function(o.c, "MATCH", 2));
  EXPECT_EQ(before, connectionFunctionCount(o.c));  // already there
  EXPECT_EQ(TAVREL_OK, tavrel3_overload_function(o.c, "overload_probe", -1));
  EXPECT_EQ(before + 1, connectionFunctionCount(o.c));
  EXPECT_EQ(TAVREL_OK, tavrel3_overload_function(o.c, "abs", 1));  // a built-in fits
  EXPECT_EQ(before + 1, connectionFunctionCount(o.c));
}

TEST(ConnectionTest, CloseFreesTheConnectionsFunctions) {
  // Leaks would show under the sanitizers.
  Opened o;
  // Each argument count makes a separate overload of f. Nothing in the body frees them; that is
  // left to the close in the holder's destructor.
  for (int args = 0; args < 5; args++) {
    ASSERT_EQ(TAVREL_OK, tavrel3_create_function(o.c, "f", args, TAVREL_ANY, nullptr,
                                                 noopScalar, nullptr, nullptr));
  }
  EXPECT_GT(connectionFunctionCount(o.c), 10);
}
