/*
 * Converts between RFC 3339 text and Timestamp values. parseTimestamp checks the fixed-width
 * layout first, then the field ranges, then reads an optional fraction and a zone. It turns the
 * civil date into epoch seconds with daysFromCivil and subtracts the offset, so seconds counts
 * UTC. formatTimestamp runs the other way: it adds the offset back, splits the local seconds into
 * days and a time of day with floorDiv, and rebuilds the date with civilFromDays. Both calendar
 * helpers count years from March, so a leap day is the last day of its year.
 */
#include "updates/timestamp.h"

#include <fmt/format.h>

#include "core/text.h"

namespace morrow::updates {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's
// days_from_civil), exact for every year this code handles.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the previous year. Example: 1970-01-01 becomes year
  // 1969 with doy 306, yoe 369 in era 4 and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

Civil civilFromDays(int64_t z) {
  // This inverts daysFromCivil. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, so the
  // month is 1, the day is 1 and the year is 369 + 1600 + 1 = 1970.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool leapYear(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// m must be 1 to 12 because kDays is indexed by m - 1, and parseTimestamp checks the month before
// calling this.
unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` decimal digits at `pos` into `out`.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Running past the end fails without touching s, which lets parseTimestamp read a field before
  // it checks the size for the separator that follows.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// This rounds toward negative infinity, where / truncates toward zero. floorDiv(-1, 86400) is -1,
// so one second before the epoch falls on the previous day, 86399 seconds in.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

}  // namespace

int Timestamp::compare(const Timestamp& other) const {
  // Offsets are ignored here, so this orders instants only, while operator== also compares the
  // offset.
  if (seconds != other.seconds) return seconds < other.seconds ? -1 : 1;
  if (nanos != other.nanos) return nanos < other.nanos ? -1 : 1;
  return 0;
}

core::Result<Timestamp> parseTimestamp(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return core::Fail(core::Errorf("time {} is not RFC 3339: {}", core::Quote(s), why));
  };
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s.size() < 8 || s[7] != '-' || !digits(s, 8, 2, day))
    return bad("the date is not YYYY-MM-DD");
  if (s.size() < 11 || s[10] != 'T') return bad("no \"T\" after the date");
  if (!digits(s, 11, 2, hour) || s.size() < 14 || s[13] != ':' || !digits(s, 14, 2, minute) ||
      s.size() < 17 || s[16] != ':' || !digits(s, 17, 2, second))
    return bad("the time is not hh:mm:ss");
  if (month < 1 || month > 12) return bad("month out of range");
  // The month was checked above, so daysInMonth gets 1 to 12. Four digits allow years 0000 to
  // 9999, and 0000 counts as a leap year.
  if (day < 1 || static_cast<unsigned>(day) > daysInMonth(year, month)) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  if (second > 59) return bad("second out of range");

  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    // The first digit is worth 10^8 nanoseconds, so ".25" gives 2 * 100000000 + 5 * 10000000 =
    // 250000000. After nine digits scale reaches 0, and any further digits are read but add
    // nothing.
    int32_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      pos++;
    }
    if (pos == start) return bad("no digits after \".\"");
  }

  int32_t offset = 0;
  std::string_view zone = s.substr(pos);
  // Everything after the seconds and the fraction must be exactly "Z" or six characters, so a
  // lowercase "z" or trailing text fails.
  if (zone != "Z") {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, oh) ||
        zone[3] != ':' || !digits(zone, 4, 2, om))
      return bad("the zone is not \"Z\" or ±hh:mm");
    if (oh > 23 || om > 59) return bad("zone offset out of range");
    offset = (oh * 60 + om) * 60 * (zone[0] == '-' ? -1 : 1);
  }

  Timestamp t;
  // Subtracting the offset turns local time into UTC. 12:00:00+02:00 has an offset of 7200 and
  // stores the instant 10:00:00Z, while offset keeps +02:00 for formatting.
  t.seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.offset = offset;
  return t;
}

core::Result<std::string> formatTimestamp(const Timestamp& t, bool fraction) {
  if (t.nanos < 0 || t.nanos > 999999999)
    return core::Fail(core::Errorf("time has {} nanoseconds, outside 0 to 999999999", t.nanos));
  if (t.offset % 60 != 0 || t.offset <= -86400 || t.offset >= 86400)
    return core::Fail(core::Errorf("time zone offset of {} seconds is not hh:mm", t.offset));
  // Years 0000 to 9999 keep `local` far inside int64.
  if (t.seconds < -62167219200 - 86400 || t.seconds > 253402300799 + 86400)
    return core::Fail(core::Error::New("time's year is outside 0000 to 9999"));
  // The bounds above leave one day of slack on each side, enough for any offset under 24 hours, so
  // the exact year is checked after the conversion.
  const int64_t local = t.seconds + t.offset;
  const int64_t days = floorDiv(local, 86400);
  // secs stays within 0 to 86399 even for negative local times, because days was floored.
  const int64_t secs = local - days * 86400;
  const Civil c = civilFromDays(days);
  if (c.year < 0 || c.year > 9999)
    return core::Fail(core::Errorf("time's year {} is outside 0000 to 9999", c.year));

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                secs / 3600, secs / 60 % 60, secs % 60);
  if (fraction && t.nanos != 0) {
    // nanos is non-zero here, so trimming zeros from the nine-digit form leaves at least one
    // digit: 250000000 becomes "25".
    std::string frac = fmt::format("{:09}", t.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.offset == 0) {
    out += 'Z';
  } else {
    // The check above makes the offset a whole number of minutes. For example, -19800 gives 330
    // minutes, written "-05:30".
    const int32_t m = (t.offset < 0 ? -t.offset : t.offset) / 60;
    out += fmt::format("{}{:02}:{:02}", t.offset < 0 ? '-' : '+', m / 60, m % 60);
  }
  return out;
}

}  // namespace morrow::updates
