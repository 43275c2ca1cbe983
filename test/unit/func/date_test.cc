// The date and time functions through prepared statements: the calendar arithmetic against an
// independent day-count algorithm over a wide range of days (negative years included), the
// current time read from the VFS once per run of a statement, and the strftime buffer limits.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/fail_malloc.h"
#include "main/connection.h"
#include "main/statement.h"
#include "main/tavrel3.h"
#include "os/vfs.h"

namespace {

// Civil date of a count of days since 1970-01-01 (proleptic Gregorian), by 400-year eras.
void civilFromDays(std::int64_t z, std::int64_t* y, int* m, int* d) {
  z += 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2 ? 1 : 0);
}

// Days since 1970-01-01 of a civil date (the inverse of civilFromDays).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

class DateTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(TAVREL_OK, tavrel3_open(":memory:", &db)); }
  void TearDown() override {
    while (db->statements != nullptr) tavrel3_finalize(db->statements);
    EXPECT_EQ(TAVREL_OK, tavrel3_close(db));
  }
  tavrel3_stmt* prepare(const char* sql) {
    tavrel3_stmt* s = nullptr;
    EXPECT_EQ(TAVREL_OK, tavrel3_prepare_v2(db, sql, -1, &s, nullptr)) << sql;
    return s;
  }
  // The text of column 0 of the first row ("NULL" for null, "error: ..." for a failure).
  std::string first(tavrel3_stmt* s) {
    int rc = tavrel3_step(s);
    std::string out;
    if (rc == TAVREL_ROW) {
      const unsigned char* t = tavrel3_column_text(s, 0);
      out = t != nullptr ? reinterpret_cast<const char*>(t) : "NULL";
      tavrel3_reset(s);
    } else {
      tavrel3_reset(s);  // the statement's message reaches the connection here
      out = std::string("error: ") + tavrel3_errmsg(db);
    }
    return out;
  }
  Connection* db = nullptr;
};

TEST_F(DateTest, CalendarMatchesDayCountOverMillionsOfDays) {
  tavrel3_stmt* s = prepare("SELECT date(?1), julianday(date(?1)), strftime('%w %j', ?1)");
  ASSERT_NE(nullptr, s);
  int checked = 0;
  // From before year -5000 to after year 12000, at a stride that is no multiple of a week,
  // a month or a leap cycle, plus every day around the turns of the centuries 1600..2400.
  auto check = [&](std::int64_t jd) {
    SCOPED_TRACE("Julian day " + std::to_string(jd));
    ASSERT_EQ(TAVREL_OK, tavrel3_bind_int64(s, 1, jd));
    ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
    std::int64_t y;
    int m, d;
    civilFromDays(jd - 2440588, &y, &m, &d);  // Julian day 2440588 is the noon of 1970-01-01
    char want[64];
    std::snprintf(want, sizeof want, "%04lld-%02d-%02d", static_cast<long long>(y), m, d);
    EXPECT_STREQ(want, reinterpret_cast<const char*>(tavrel3_column_text(s, 0)));
    // The text reads back only where the year has four digits.
    if ((y >= 0 && y <= 9999) || (y >= -9999 && y <= -1000)) {
      EXPECT_EQ(static_cast<double>(jd) - 0.5, tavrel3_column_double(s, 1));
    } else {
      EXPECT_EQ(TAVREL_NULL, tavrel3_column_type(s, 1));
    }
    // Day of the week (Julian day 0 was a Monday, so Sunday is 0 at jd + 1) and day of the
    // year.
    std::int64_t jan1 = daysFromCivil(y, 1, 1) + 2440588;
    std::int64_t wd = ((jd + 1) % 7 + 7) % 7;
    std::snprintf(want, sizeof want, "%lld %03lld", static_cast<long long>(wd),
                  static_cast<long long>(jd - jan1 + 1));
    EXPECT_STREQ(want, reinterpret_cast<const char*>(tavrel3_column_text(s, 2)));
    tavrel3_reset(s);
    ++checked;
  };
  for (std::int64_t jd = -100000; jd < 6100000; jd += 997) check(jd);
  for (int year : {1600, 1700, 1800, 1900, 2000, 2100, 2400}) {
    std::int64_t base = 2440588 + (static_cast<std::int64_t>(year) - 1970) * 36524 / 100;
    for (std::int64_t jd = base - 800; jd < base + 800; ++jd) check(jd);
  }
  EXPECT_GT(checked, 10000);
  tavrel3_finalize(s);
}

// A VFS whose clock is a counter: each reading is one second later than the previous one.
struct ClockVfs {
  Vfs vfs;
  static int readings;
  static int currentTime(Vfs*, double* julianDay) {
    *julianDay = 2455000.5 + readings++ / 86400.0;  // from 2009-06-18 00:00:00
    return TAVREL_OK;
  }
  static int brokenTime(Vfs*, double* julianDay) {
    *julianDay = 1e300;
    return TAVREL_OK;
  }
};
int ClockVfs::readings = 0;

TEST_F(DateTest, NowIsReadOncePerRunOfAStatement) {
  ClockVfs clock;
  clock.vfs = *tavrel3_vfs_find(nullptr);
  clock.vfs.name = "date-test-clock";
  clock.vfs.currentTime = ClockVfs::currentTime;
  ASSERT_EQ(TAVREL_OK, tavrel3_vfs_register(&clock.vfs, 0));
  Connection* c = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3_open_v2(":memory:", &c, TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE,
                                       "date-test-clock"));
  ASSERT_EQ(TAVREL_OK,
            tavrel3_exec(c, "CREATE TABLE t(x); INSERT INTO t VALUES(1); INSERT INTO t "
                            "SELECT x + 1 FROM t; INSERT INTO t SELECT x + 2 FROM t;",
                         nullptr, nullptr, nullptr));
  tavrel3_stmt* s = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3_prepare_v2(
                           c,
                           "SELECT datetime('now'), time(), current_timestamp, "
                           "julianday('NOW') - julianday(), strftime('%s', 'now') FROM t",
                           -1, &s, nullptr));
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ClockVfs::readings = run * 10;
    char want[32];
    std::snprintf(want, sizeof want, "2009-06-18 00:00:%02d", run * 10);
    int rows = 0;
    while (tavrel3_step(s) == TAVREL_ROW) {
      ++rows;
      EXPECT_STREQ(want, reinterpret_cast<const char*>(tavrel3_column_text(s, 0)));
      EXPECT_STREQ(want + 11, reinterpret_cast<const char*>(tavrel3_column_text(s, 1)));
      EXPECT_STREQ(want, reinterpret_cast<const char*>(tavrel3_column_text(s, 2)));
      EXPECT_EQ(0.0, tavrel3_column_double(s, 3));
      EXPECT_EQ(1245283200 + run * 10, tavrel3_column_int64(s, 4));
    }
    EXPECT_EQ(4, rows);
    // One reading for the whole run, however many rows and calls.
    EXPECT_EQ(run * 10 + 1, ClockVfs::readings);
    tavrel3_reset(s);
  }
  tavrel3_finalize(s);

  // A clock outside any sensible range gives NULL, not a wild date.
  clock.vfs.currentTime = ClockVfs::brokenTime;
  ASSERT_EQ(TAVREL_OK, tavrel3_prepare_v2(c, "SELECT datetime('now'), date(), current_time",
                                          -1, &s, nullptr));
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
  for (int k = 0; k < 3; ++k) EXPECT_EQ(TAVREL_NULL, tavrel3_column_type(s, k)) << k;
  tavrel3_finalize(s);
  EXPECT_EQ(TAVREL_OK, tavrel3_close(c));
  EXPECT_EQ(TAVREL_OK, tavrel3_vfs_unregister(&clock.vfs));
}

TEST_F(DateTest, StrftimeBufferObeysTheLengthLimitAndMemoryFailures) {
  std::string format;
  for (int k = 0; k < 40; ++k) format += "%Y-%m-%d ";  // 360 bytes, estimate 641
  tavrel3_stmt* s = prepare("SELECT strftime(?1, '2009-06-17 10:20:30')");
  ASSERT_NE(nullptr, s);
  ASSERT_EQ(TAVREL_OK, tavrel3_bind_text(s, 1, format.c_str(), -1, TAVREL_TRANSIENT));
  std::string want;
  for (int k = 0; k < 40; ++k) want += "2009-06-17 ";
  EXPECT_EQ(want, first(s));
  // Below the estimate of the output size the call fails, even though the output would fit.
  tavrel3_limit(db, TAVREL_LIMIT_LENGTH, 600);
  EXPECT_EQ("error: string or blob too big", first(s));
  tavrel3_limit(db, TAVREL_LIMIT_LENGTH, 641);
  EXPECT_EQ(want, first(s));
  tavrel3_finalize(s);

  s = prepare("SELECT strftime(?1, '2009-06-17 10:20:30')");
  ASSERT_EQ(TAVREL_OK, tavrel3_bind_text(s, 1, format.c_str(), -1, TAVREL_TRANSIENT));
  for (int n = 0; n < 200; ++n) {
    SCOPED_TRACE("allocation failure " + std::to_string(n));
    std::string got;
    bool fired;
    {
      FailMalloc fail({.failAt = n});
      got = first(s);
      fired = fail.fired();
    }
    if (!fired) {
      EXPECT_EQ(want, got);
      break;
    }
    EXPECT_TRUE(got == want || got == "error: out of memory") << got;
  }
  tavrel3_finalize(s);
}

}  // namespace
