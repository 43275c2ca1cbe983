// The date and time functions. A time value and its modifiers become one DateTime record whose
// master form is a Julian day number counted in milliseconds (proleptic Gregorian calendar);
// the calendar and clock fields are derived from it on demand and back. Anything that cannot
// be read gives a NULL result, never an error. Every quantity is kept within kMaxJulianMs of
// the Julian epoch, so no conversion or sum below can overflow: a value or modifier that would
// leave that range makes the result NULL.
#include "func/date.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "main/connection.h"
#include "main/statement.h"
#include "main/tavrel3.h"
#include "os/mem.h"
#include "os/mutex.h"
#include "parse/func_def.h"
#include "util/printf.h"
#include "util/util.h"
#include "vdbe/vdbe.h"

namespace {

constexpr std::int64_t kMsPerDay = 86400000;
constexpr std::int64_t kHalfDayMs = 43200000;
// Julian day of 1970-01-01 00:00:00 in seconds: Julian milliseconds / 1000 minus this is Unix
// time.
constexpr std::int64_t kUnixEpochSeconds = 210866760000;
// Julian milliseconds of 1970-01-01 00:00:00.
constexpr std::int64_t kUnixEpochMs = 210866760000000;
// One thousand million days either side of the Julian epoch (years about -2.7 million to +2.7
// million): the sum of two such values fits in 64 bits with room to spare, every year fits in
// 32 bits, and "%Y" needs at most 8 bytes.
constexpr std::int64_t kMaxJulianDays = 1000000000;
constexpr std::int64_t kMaxJulianMs = kMaxJulianDays * kMsPerDay;
// Modifier texts are folded into a buffer of this size; longer ones are cut.
constexpr int kModifierBuffer = 30;

struct DateTime {
  std::int64_t julian;  // Julian day number x 86400000 (milliseconds since noon, day 0)
  int year, month, day;
  int hour, minute;
  double second;        // seconds with fraction, 0 <= second < 61
  int zone;             // offset east of UTC in minutes
  std::uint8_t validJD, validYMD, validHMS, validTZ;
  std::uint8_t outOfRange;  // some step left the representable range: the result is NULL
  // The Julian day is the reading of a number (a numeric time value) that only arithmetic
  // modifiers have moved since: "unixepoch" may reinterpret it as seconds since 1970.
  std::uint8_t fromNumber;
  // The number lies beyond the range as a Julian day (julian is not set): only "unixepoch"
  // can use it, reading it as seconds; anything else fails.
  std::uint8_t wide;
  double number;        // the number itself while wide
};
static_assert(std::is_trivial_v<DateTime>);

}  // namespace

// Division and remainder rounding toward minus infinity (b > 0). For non-negative a they are
// C's; for dates before the Julian epoch they keep the calendar continuous.
static std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b != 0 && a < 0) --q;
  return q;
}
static std::int64_t floorMod(std::int64_t a, std::int64_t b) { return a - floorDiv(a, b) * b; }

static bool inRange(std::int64_t julian) {
  return julian >= -kMaxJulianMs && julian <= kMaxJulianMs;
}

// Stores a real count of milliseconds, rounded down, in *out when it lies in the range; false
// (also for NaN) otherwise.
static bool msFromReal(double ms, std::int64_t* out) {
  if (!(ms >= static_cast<double>(-kMaxJulianMs) && ms <= static_cast<double>(kMaxJulianMs))) {
    return false;
  }
  *out = static_cast<std::int64_t>(std::floor(ms));
  return true;
}

// Adds delta milliseconds; marks the record out of range when the sum leaves the range.
// REQUIRES: julian and delta within +-kMaxJulianMs (their sum cannot overflow).
static void addMs(DateTime* p, std::int64_t delta) {
  p->julian += delta;
  if (!inRange(p->julian)) {
    p->outOfRange = 1;
    p->julian = 0;
  }
}

// A real Julian day number: julian = value x 86400000, rounded to the nearest millisecond.
// A number beyond the range is kept, marked wide, for "unixepoch".
static void setJulianDayNumber(DateTime* p, double value) {
  p->validJD = 1;
  p->fromNumber = 1;
  p->julian = 0;
  if (!msFromReal(value * static_cast<double>(kMsPerDay) + 0.5, &p->julian)) {
    p->wide = 1;
    p->number = value;  // also NaN, which "unixepoch" refuses in turn
  }
}

static void clearYMDHMSTZ(DateTime* p) {
  p->validYMD = 0;
  p->validHMS = 0;
  p->validTZ = 0;
}

// Julian day from the calendar fields (2000-01-01 when the date is not valid), the time of day
// and the zone when they are valid.
static void computeJD(DateTime* p) {
  if (p->validJD) return;
  std::int64_t y = 2000, m = 1, d = 1;
  if (p->validYMD) {
    y = p->year;
    m = p->month;
    d = p->day;
  }
  if (m <= 2) {
    y--;
    m += 12;
  }
  std::int64_t a = floorDiv(y, 100);
  std::int64_t b = 2 - a + floorDiv(a, 4);
  std::int64_t x1 = floorDiv(36525 * (y + 4716), 100);
  std::int64_t x2 = floorDiv(306001 * (m + 1), 10000);
  // (x1 + x2 + d + b - 1524.5) days, in whole milliseconds; the year is a 32-bit value, so
  // the day count cannot overflow before this check.
  std::int64_t days = x1 + x2 + d + b - 1525;
  p->validJD = 1;
  if (days < -kMaxJulianDays || days > kMaxJulianDays) {
    p->outOfRange = 1;
    p->julian = 0;
    return;
  }
  p->julian = days * kMsPerDay + kHalfDayMs;
  if (p->validHMS) {
    addMs(p, p->hour * std::int64_t{3600000} + p->minute * std::int64_t{60000} +
                 static_cast<std::int64_t>(p->second * 1000.0));
    if (p->validTZ) {
      addMs(p, -p->zone * std::int64_t{60000});
      clearYMDHMSTZ(p);
    }
  }
}

// Calendar date from the Julian day (2000-01-01 without one).
static void computeYMD(DateTime* p) {
  if (p->validYMD) return;
  if (!p->validJD) {
    p->year = 2000;
    p->month = 1;
    p->day = 1;
  } else {
    std::int64_t z = floorDiv(p->julian + kHalfDayMs, kMsPerDay);
    std::int64_t a = static_cast<std::int64_t>(std::floor((z - 1867216.25) / 36524.25));
    a = z + 1 + a - floorDiv(a, 4);
    std::int64_t b = a + 1524;
    std::int64_t c = static_cast<std::int64_t>(std::floor((b - 122.1) / 365.25));
    std::int64_t d = floorDiv(36525 * c, 100);
    std::int64_t e = static_cast<std::int64_t>(std::floor((b - d) / 30.6001));
    std::int64_t x1 = static_cast<std::int64_t>(std::floor(30.6001 * e));
    p->day = static_cast<int>(b - d - x1);
    p->month = static_cast<int>(e < 14 ? e - 1 : e - 13);
    p->year = static_cast<int>(p->month > 2 ? c - 4716 : c - 4715);
  }
  p->validYMD = 1;
}

// Time of day from the Julian day.
static void computeHMS(DateTime* p) {
  if (p->validHMS) return;
  computeJD(p);
  std::int64_t ms = floorMod(p->julian + kHalfDayMs, kMsPerDay);
  int whole = static_cast<int>(ms / 1000);
  p->hour = whole / 3600;
  p->minute = (whole % 3600) / 60;
  p->second = (whole % 60) + static_cast<double>(ms % 1000) / 1000.0;
  p->validHMS = 1;
}

static void computeYMDHMS(DateTime* p) {
  computeYMD(p);
  computeHMS(p);
}

// Reads exactly count digits at *z into *out and advances *z; false unless they are all
// digits and the value lies in [min, max].
static bool readDigits(const char** z, int count, int min, int max, int* out) {
  int value = 0;
  const char* s = *z;
  for (int k = 0; k < count; ++k) {
    if (!tavrel3Isdigit(static_cast<unsigned char>(s[k]))) return false;
    value = value * 10 + (s[k] - '0');
  }
  if (value < min || value > max) return false;
  *z = s + count;
  *out = value;
  return true;
}

static const char* skipSpace(const char* z) {
  while (tavrel3Isspace(static_cast<unsigned char>(*z))) ++z;
  return z;
}

// "HH:MM[:SS[.fraction]]" with an optional zone ("Z", "+HH:MM" or "-HH:MM") and nothing but
// white space after it. On success the time (and zone) become valid in *p and the Julian day
// not; on failure *p is unchanged.
static bool parseHhMmSs(const char* z, DateTime* p) {
  int h = 0, m = 0, s = 0;
  double fraction = 0.0;
  if (!readDigits(&z, 2, 0, 24, &h) || *z++ != ':' || !readDigits(&z, 2, 0, 59, &m)) {
    return false;
  }
  if (*z == ':') {
    ++z;
    if (!readDigits(&z, 2, 0, 59, &s)) return false;
    if (*z == '.') {
      ++z;
      // Digits beyond the 18th cannot change a double's reading; they are skipped so the
      // scale stays finite.
      double scale = 1.0;
      int used = 0;
      while (tavrel3Isdigit(static_cast<unsigned char>(*z))) {
        if (used < 18) {
          fraction = fraction * 10.0 + (*z - '0');
          scale *= 10.0;
          ++used;
        }
        ++z;
      }
      fraction /= scale;
    }
  }
  z = skipSpace(z);
  bool hasZone = false;
  int zone = 0;
  if (*z == 'z' || *z == 'Z') {
    hasZone = true;
    ++z;
  } else if (*z == '+' || *z == '-') {
    int sign = *z++ == '-' ? -1 : 1;
    int zh = 0, zm = 0;
    if (!readDigits(&z, 2, 0, 14, &zh) || *z++ != ':' || !readDigits(&z, 2, 0, 59, &zm)) {
      return false;
    }
    hasZone = true;
    zone = sign * (zh * 60 + zm);
  }
  if (*skipSpace(z) != 0) return false;
  p->hour = h;
  p->minute = m;
  p->second = s + fraction;
  p->validHMS = 1;
  p->validJD = 0;
  p->zone = zone;
  p->validTZ = hasZone ? 1 : 0;
  return true;
}

// "[-]YYYY-MM-DD", then white space or "T" bytes, then the end or a time as parseHhMmSs reads
// it. A zone folds into the Julian day at once. On failure *p is unchanged.
static bool parseYyyyMmDd(const char* z, DateTime* p) {
  bool negative = *z == '-';
  if (negative) ++z;
  int y = 0, m = 0, d = 0;
  if (!readDigits(&z, 4, 0, 9999, &y) || *z++ != '-' || !readDigits(&z, 2, 1, 12, &m) ||
      *z++ != '-' || !readDigits(&z, 2, 1, 31, &d)) {
    return false;
  }
  while (tavrel3Isspace(static_cast<unsigned char>(*z)) || *z == 'T') ++z;
  DateTime x = *p;
  if (*z == 0) {
    x.validHMS = 0;
    x.validTZ = 0;
  } else if (!parseHhMmSs(z, &x)) {
    return false;
  }
  x.validJD = 0;
  x.validYMD = 1;
  x.year = negative ? -y : y;
  x.month = m;
  x.day = d;
  if (x.validTZ) computeJD(&x);
  *p = x;
  return true;
}

// The current instant (one per run of the calling statement); false when the clock fails.
static bool setToNow(tavrel3_context* ctx, DateTime* p) {
  std::int64_t ms = 0;
  if (tavrel3VdbeNow(ctx, &ms) != TAVREL_OK) return false;
  p->julian = ms;
  p->validJD = 1;
  return true;
}

// Reads a text time value into *p: a date with optional time, a time alone, "now" or a Julian
// day number. False for anything else.
static bool parseDateOrTime(tavrel3_context* ctx, const char* z, DateTime* p) {
  if (parseYyyyMmDd(z, p)) return true;
  if (parseHhMmSs(z, p)) return true;
  if (tavrel3StrICmp(z, "now") == 0) return setToNow(ctx, p);
  if (tavrel3IsNumber(z, nullptr, TAVREL_UTF8)) {
    double r = 0.0;
    tavrel3AtoF(z, &r);
    setJulianDayNumber(p, r);
    return true;
  }
  return false;
}

// The TZ text the runtime's zone state was last set from. tzset examines the zone file on
// every call while TZ is unset, which would cost a file-system lookup per converted row, so it
// runs only when TZ changes (a change of the system's zone file is then seen by a new process).
// A TZ longer than the copy is handed to tzset every time. Guarded by the master mutex.
namespace {
struct ZoneSeen {
  bool known;
  bool set;
  char tz[256];
};
ZoneSeen zoneSeen;
}  // namespace

// REQUIRES: the static master mutex is held.
static void refreshZone() {
  const char* tz = std::getenv("TZ");
  bool set = tz != nullptr;
  std::size_t n = set ? std::strlen(tz) : 0;
  if (zoneSeen.known && zoneSeen.set == set && (!set || std::strcmp(tz, zoneSeen.tz) == 0)) {
    return;
  }
  tzset();
  zoneSeen.known = n < sizeof(zoneSeen.tz);
  zoneSeen.set = set;
  if (zoneSeen.known) std::memcpy(zoneSeen.tz, set ? tz : "", n + 1);
}

// Milliseconds to add to a UTC time for the local time of the C runtime's zone at that
// instant. Years outside 1971..2037, which the runtime may not know, take the offset of
// 2000-01-01 00:00:00. False when the runtime cannot convert.
static bool localtimeOffset(DateTime* p, std::int64_t* out) {
  DateTime x = *p;
  computeYMDHMS(&x);
  if (x.year < 1971 || x.year > 2037) {
    x.year = 2000;
    x.month = 1;
    x.day = 1;
    x.hour = 0;
    x.minute = 0;
    x.second = 0.0;
  } else {
    x.second = static_cast<int>(x.second + 0.5);
  }
  x.validYMD = 1;
  x.validHMS = 1;
  x.validTZ = 0;
  x.validJD = 0;
  computeJD(&x);
  std::time_t t = static_cast<std::time_t>(x.julian / 1000 - kUnixEpochSeconds);
  std::tm local;
  bool ok;
  {
    // The runtime's zone state is process-wide; the library's conversions take turns on it.
    // The reentrant form keeps other users of the runtime's static result out of the way; a
    // changed TZ is still seen, as the plain form would see it.
    MutexGuard guard(tavrel3MutexAlloc(TAVREL_MUTEX_STATIC_MASTER));
    refreshZone();
    ok = localtime_r(&t, &local) != nullptr;
  }
  if (!ok) return false;
  DateTime y;
  std::memset(&y, 0, sizeof(y));
  y.year = local.tm_year + 1900;
  y.month = local.tm_mon + 1;
  y.day = local.tm_mday;
  y.hour = local.tm_hour;
  y.minute = local.tm_min;
  y.second = local.tm_sec;
  y.validYMD = 1;
  y.validHMS = 1;
  computeJD(&y);
  if (y.outOfRange) return false;
  *out = y.julian - x.julian;
  return true;
}

// Adds n units of ms milliseconds, the bias r rounding half away from zero.
static bool addUnits(DateTime* p, double n, double unitMs, double r) {
  std::int64_t delta = 0;
  if (!msFromReal(std::trunc(n * unitMs + r), &delta)) return false;
  addMs(p, delta);
  return true;
}

// Applies one modifier to *p. False when the modifier is not understood (the result is then
// NULL).
static bool parseModifier(const char* text, DateTime* p) {
  char z[kModifierBuffer];
  int n = 0;
  for (; n < kModifierBuffer - 1 && text[n] != 0; ++n) {
    z[n] = static_cast<char>(tavrel3Tolower(static_cast<unsigned char>(text[n])));
  }
  z[n] = 0;
  if (p->wide && std::strcmp(z, "unixepoch") != 0) return false;
  switch (z[0]) {
    case 'l':
      if (std::strcmp(z, "localtime") == 0) {
        computeJD(p);
        std::int64_t offset = 0;
        if (!localtimeOffset(p, &offset)) return false;
        addMs(p, offset);
        clearYMDHMSTZ(p);
        p->fromNumber = 0;
        return true;
      }
      return false;
    case 'u':
      if (std::strcmp(z, "unixepoch") == 0) {
        // Only a number names seconds since 1970: a text time, or one already moved by a
        // calendar modifier, is a date.
        if (!p->validJD || !p->fromNumber) return false;
        std::int64_t ms = floorDiv(p->julian, 86400);
        if (p->wide) {
          // Seconds beyond about the year 5000 overflow the day reading; they are read directly.
          if (!msFromReal(p->number * 1000.0, &ms)) return false;
          p->wide = 0;
        }
        // |ms| <= kMaxJulianMs, so the sum cannot overflow; addMs checks its range.
        p->julian = kUnixEpochMs;
        clearYMDHMSTZ(p);
        addMs(p, ms);
        return true;
      }
      if (std::strcmp(z, "utc") == 0) {
        computeJD(p);
        std::int64_t c1 = 0, c2 = 0;
        if (!localtimeOffset(p, &c1)) return false;
        addMs(p, -c1);
        clearYMDHMSTZ(p);
        if (!localtimeOffset(p, &c2)) return false;
        addMs(p, c1 - c2);
        p->fromNumber = 0;
        return true;
      }
      return false;
    case 'w': {
      if (std::strncmp(z, "weekday ", 8) != 0) return false;
      std::int64_t weekday = 0;
      const char* rest = skipSpace(z + 8);
      int len = static_cast<int>(std::strlen(rest));
      while (len > 0 && tavrel3Isspace(static_cast<unsigned char>(rest[len - 1]))) --len;
      if (len == 0 || !tavrel3Atoi64(std::string_view(rest, len), &weekday) || weekday < 0 ||
          weekday > 6) {
        return false;
      }
      computeYMDHMS(p);
      p->validTZ = 0;
      p->validJD = 0;
      computeJD(p);
      std::int64_t today = floorMod(floorDiv(p->julian + 129600000, kMsPerDay), 7);
      if (today > weekday) today -= 7;
      addMs(p, (weekday - today) * kMsPerDay);
      clearYMDHMSTZ(p);
      p->fromNumber = 0;
      return true;
    }
    case 's': {
      if (std::strncmp(z, "start of ", 9) != 0) return false;
      const char* unit = z + 9;
      bool month = std::strcmp(unit, "month") == 0;
      bool year = std::strcmp(unit, "year") == 0;
      if (!month && !year && std::strcmp(unit, "day") != 0) return false;
      computeYMD(p);
      p->validHMS = 1;
      p->hour = 0;
      p->minute = 0;
      p->second = 0.0;
      p->validTZ = 0;
      p->validJD = 0;
      p->fromNumber = 0;
      if (month || year) p->day = 1;
      if (year) p->month = 1;
      return true;
    }
    case '+':
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      double value = 0.0;
      int used = tavrel3AtoF(z, &value);
      // A sign alone ("+days") is no number.
      bool digits = false;
      for (int k = 0; k < used; ++k) digits = digits || tavrel3Isdigit(static_cast<unsigned char>(z[k]));
      if (!digits) return false;
      if (z[used] == ':') {
        // A time of day: added to (or, after "-", taken from) the time.
        const char* t = z;
        if (*t == '+' || *t == '-') ++t;
        DateTime tx;
        std::memset(&tx, 0, sizeof(tx));
        if (!parseHhMmSs(t, &tx)) return false;
        computeJD(&tx);
        std::int64_t ms = floorMod(tx.julian - kHalfDayMs, kMsPerDay);
        if (z[0] == '-') ms = -ms;
        computeJD(p);
        clearYMDHMSTZ(p);
        addMs(p, ms);
        return true;
      }
      const char* unit = skipSpace(z + used);
      int len = static_cast<int>(std::strlen(unit));
      if (len > 10 || len < 3) return false;
      if (unit[len - 1] == 's') --len;
      std::string_view u(unit, static_cast<std::size_t>(len));
      computeJD(p);
      double r = value < 0 ? -0.5 : 0.5;
      if (u == "day") {
        if (!addUnits(p, value, 86400000.0, r)) return false;
      } else if (u == "hour") {
        if (!addUnits(p, value, 3600000.0, r)) return false;
      } else if (u == "minute") {
        if (!addUnits(p, value, 60000.0, r)) return false;
      } else if (u == "second") {
        if (!addUnits(p, value, 1000.0, r)) return false;
      } else if (u == "month" || u == "year") {
        // Whole units move the calendar fields (a day past the month's end overflows into the
        // next month); a fraction adds 30 or 365 days' worth of it.
        if (!(value > -1e9 && value < 1e9)) return false;
        double whole = std::trunc(value);
        computeYMDHMS(p);
        if (u == "month") {
          p->month += static_cast<int>(whole);
          int x = p->month > 0 ? (p->month - 1) / 12 : (p->month - 12) / 12;
          p->year += x;
          p->month -= x * 12;
        } else {
          p->year += static_cast<int>(whole);
        }
        p->validJD = 0;
        computeJD(p);
        double fraction = value - whole;
        if (fraction != 0.0) {
          double days = u == "month" ? 30.0 : 365.0;
          if (!addUnits(p, fraction, days * 86400000.0, r)) return false;
        }
      } else {
        return false;
      }
      clearYMDHMSTZ(p);
      return true;
    }
    default:
      return false;
  }
}

// Reads the time value (argv[0]; none: now) and applies the modifiers argv[1..]. False when
// any of them cannot be read or the result leaves the representable range.
static bool isDate(tavrel3_context* ctx, int argc, tavrel3_value** argv, DateTime* p) {
  std::memset(p, 0, sizeof(*p));
  if (argc == 0) return setToNow(ctx, p);
  int type = tavrel3_value_type(argv[0]);
  if (type == TAVREL_FLOAT || type == TAVREL_INTEGER) {
    setJulianDayNumber(p, tavrel3_value_double(argv[0]));
  } else if (type == TAVREL_NULL) {
    return false;
  } else {
    const char* z = reinterpret_cast<const char*>(tavrel3_value_text(argv[0]));
    // A NUL inside the value would end the text early and let its tail go unread.
    if (z == nullptr || static_cast<int>(std::strlen(z)) != tavrel3_value_bytes(argv[0]) ||
        !parseDateOrTime(ctx, z, p)) {
      return false;
    }
  }
  for (int i = 1; i < argc && !p->outOfRange; ++i) {
    const char* z = reinterpret_cast<const char*>(tavrel3_value_text(argv[i]));
    if (z == nullptr || !parseModifier(z, p)) return false;
  }
  computeJD(p);
  if (p->outOfRange || p->wide) return false;
  // The fields as read may name a day or an hour past the end (February 30, 24:00); the Julian
  // day has carried them over, and the output is derived from it.
  clearYMDHMSTZ(p);
  return true;
}

// ---- The SQL functions ----------------------------------------------------------------------

static void juliandayFunc(tavrel3_context* ctx, int argc, tavrel3_value** argv) {
  DateTime x;
  if (!isDate(ctx, argc, argv, &x)) return;
  tavrel3_result_double(ctx, static_cast<double>(x.julian) / 86400000.0);
}

// Writes value as exactly width decimal digits; returns the end. REQUIRES: 0 <= value <
// 10^width. The output routines below write digits directly: the general formatter costs
// more than the date arithmetic itself when a query formats every row.
static char* putFixed(char* out, int value, int width) {
  for (int k = width - 1; k >= 0; --k) {
    out[k] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

// "%04d" of the year: four digits, or the formatter for a sign or more digits (8 bytes at most
// within the range). REQUIRES: room >= 9.
static char* putYear(char* out, int year, int room) {
  if (year >= 0 && year <= 9999) return putFixed(out, year, 4);
  tavrel3_snprintf(room, out, "%04d", year);
  return out + std::strlen(out);
}

// "YYYY-MM-DD" and "HH:MM:SS" of a record whose fields are computed (so in their ranges).
static char* putDate(char* out, const DateTime* p, int room) {
  out = putYear(out, p->year, room);
  *out++ = '-';
  out = putFixed(out, p->month, 2);
  *out++ = '-';
  return putFixed(out, p->day, 2);
}
static char* putTime(char* out, const DateTime* p) {
  out = putFixed(out, p->hour, 2);
  *out++ = ':';
  out = putFixed(out, p->minute, 2);
  *out++ = ':';
  return putFixed(out, static_cast<int>(p->second), 2);
}

static void datetimeFunc(tavrel3_context* ctx, int argc, tavrel3_value** argv) {
  DateTime x;
  if (!isDate(ctx, argc, argv, &x)) return;
  computeYMDHMS(&x);
  char buf[32];
  char* end = putDate(buf, &x, sizeof(buf));
  *end++ = ' ';
  end = putTime(end, &x);
  tavrel3_result_text(ctx, buf, static_cast<int>(end - buf), TAVREL_TRANSIENT);
}

static void timeFunc(tavrel3_context* ctx, int argc, tavrel3_value** argv) {
  DateTime x;
  if (!isDate(ctx, argc, argv, &x)) return;
  computeHMS(&x);
  char buf[16];
  char* end = putTime(buf, &x);
  tavrel3_result_text(ctx, buf, static_cast<int>(end - buf), TAVREL_TRANSIENT);
}

static void dateFunc(tavrel3_context* ctx, int argc, tavrel3_value** argv) {
  DateTime x;
  if (!isDate(ctx, argc, argv, &x)) return;
  computeYMD(&x);
  char buf[32];
  char* end = putDate(buf, &x, sizeof(buf));
  tavrel3_result_text(ctx, buf, static_cast<int>(end - buf), TAVREL_TRANSIENT);
}

// strftime(FORMAT, TIMEVALUE, MODIFIER...). The output is sized from the format before any
// byte is written: every conversion has a fixed widest form within the representable range.
static void strftimeFunc(tavrel3_context* ctx, int argc, tavrel3_value** argv) {
  if (argc < 1) return;
  const char* fmt = reinterpret_cast<const char*>(tavrel3_value_text(argv[0]));
  if (fmt == nullptr) return;
  DateTime x;
  if (!isDate(ctx, argc - 1, argv + 1, &x)) return;
  std::int64_t n = 1;
  for (std::int64_t i = 0; fmt[i] != 0; ++i, ++n) {
    if (fmt[i] != '%') continue;
    switch (fmt[i + 1]) {
      case 'd':
      case 'H':
      case 'm':
      case 'M':
      case 'S':
      case 'W':
        n++;
        [[fallthrough]];
      case 'w':
      case '%':
        break;
      case 'f':
      case 'Y':
        n += 7;
        break;
      case 'j':
        n += 2;
        break;
      case 's':
      case 'J':
        n += 49;
        break;
      default:
        return;  // not a conversion: NULL
    }
    ++i;
  }
  char local[100];
  char* z = local;
  if (n >= static_cast<std::int64_t>(sizeof(local))) {
    Connection* c = tavrel3_context_db_handle(ctx);
    if (n > c->limits[TAVREL_LIMIT_LENGTH]) {
      tavrel3_result_error_toobig(ctx);
      return;
    }
    z = static_cast<char*>(tavrel3Malloc(static_cast<int>(n)));
    if (z == nullptr) {
      tavrel3_result_error_nomem(ctx);
      return;
    }
  }
  computeJD(&x);
  computeYMDHMS(&x);
  std::int64_t j = 0;
  // Writes one conversion into what is left of the buffer (the estimate covers it; the bound
  // only makes an error here impossible to turn into an overrun).
  auto put = [&](const char* format, auto... args) {
    tavrel3_snprintf(static_cast<int>(n - j), z + j, format, args...);
    j += static_cast<std::int64_t>(std::strlen(z + j));
  };
  for (std::int64_t i = 0; fmt[i] != 0; ++i) {
    if (fmt[i] != '%') {
      z[j++] = fmt[i];
      continue;
    }
    ++i;
    switch (fmt[i]) {
      case 'd':
        j = putFixed(z + j, x.day, 2) - z;
        break;
      case 'f': {
        // "%06.3f" of the seconds; computed seconds are whole milliseconds below 60.
        int ms = static_cast<int>(x.second * 1000.0 + 0.5);
        if (ms > 59999) ms = 59999;
        j = putFixed(z + j, ms / 1000, 2) - z;
        z[j++] = '.';
        j = putFixed(z + j, ms % 1000, 3) - z;
        break;
      }
      case 'H':
        j = putFixed(z + j, x.hour, 2) - z;
        break;
      case 'W':
      case 'j': {
        DateTime y = x;
        y.validJD = 0;
        y.month = 1;
        y.day = 1;
        computeJD(&y);
        int dayOfYear = static_cast<int>((x.julian - y.julian + kHalfDayMs) / kMsPerDay);
        if (fmt[i] == 'W') {
          int weekday = static_cast<int>(floorMod(floorDiv(x.julian + kHalfDayMs, kMsPerDay), 7));
          j = putFixed(z + j, (dayOfYear + 7 - weekday) / 7, 2) - z;
        } else {
          j = putFixed(z + j, dayOfYear + 1, 3) - z;
        }
        break;
      }
      case 'J':
        put("%.16g", static_cast<double>(x.julian) / 86400000.0);
        break;
      case 'm':
        j = putFixed(z + j, x.month, 2) - z;
        break;
      case 'M':
        j = putFixed(z + j, x.minute, 2) - z;
        break;
      case 's':
        put("%lld", static_cast<long long>(std::trunc(static_cast<double>(x.julian) / 1000.0 -
                                                      static_cast<double>(kUnixEpochSeconds))));
        break;
      case 'S':
        j = putFixed(z + j, static_cast<int>(x.second), 2) - z;
        break;
      case 'w':
        z[j++] = static_cast<char>('0' + floorMod(floorDiv(x.julian + 129600000, kMsPerDay), 7));
        break;
      case 'Y':
        j = putYear(z + j, x.year, static_cast<int>(n - j)) - z;
        break;
      default:  // '%', the only other byte the estimate let through
        z[j++] = '%';
        break;
    }
  }
  z[j] = 0;
  tavrel3_result_text(ctx, z, static_cast<int>(j), TAVREL_TRANSIENT);
  if (z != local) tavrel3Free(z);
}

static void ctimeFunc(tavrel3_context* ctx, int, tavrel3_value**) { timeFunc(ctx, 0, nullptr); }
static void cdateFunc(tavrel3_context* ctx, int, tavrel3_value**) { dateFunc(ctx, 0, nullptr); }
static void ctimestampFunc(tavrel3_context* ctx, int, tavrel3_value**) {
  datetimeFunc(ctx, 0, nullptr);
}

namespace {

constexpr FuncDef dateScalar(const char* name, int argCount,
                             void (*fn)(tavrel3_context*, int, tavrel3_value**)) {
  return FuncDef{static_cast<std::int16_t>(argCount),
                 static_cast<std::uint8_t>(TAVREL_UTF8),
                 0,
                 nullptr,
                 nullptr,
                 fn,
                 nullptr,
                 nullptr,
                 const_cast<char*>(name),
                 nullptr};
}

// The hash links these records in place, so the table is writable and lives for the process.
FuncDef dateTimeFunctions[] = {
    dateScalar("julianday", -1, juliandayFunc),
    dateScalar("date", -1, dateFunc),
    dateScalar("time", -1, timeFunc),
    dateScalar("datetime", -1, datetimeFunc),
    dateScalar("strftime", -1, strftimeFunc),
    dateScalar("current_time", 0, ctimeFunc),
    dateScalar("current_timestamp", 0, ctimestampFunc),
    dateScalar("current_date", 0, cdateFunc),
};

}  // namespace

void tavrel3RegisterDateTimeFunctions() {
  FuncDef** hash = tavrel3GlobalFunctions();
  for (FuncDef& def : dateTimeFunctions) {
    // A re-registration after shutdown must not keep links from the previous hash.
    def.nextOverload = nullptr;
    def.nextInBucket = nullptr;
    tavrel3FuncDefInsert(hash, &def);
  }
}
