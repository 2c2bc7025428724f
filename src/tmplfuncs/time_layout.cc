/*
 * Turns a moment into text by walking a layout from left to right. FormatTime and FormatUnix first
 * have Zone::At break the moment down into a CivilTime, with the calendar arithmetic here for a
 * fixed offset or through localtime_r for the local zone. FormatLayout then asks MatchAt at each
 * position whether an element starts there; a match goes to AppendElement as a Chunk, anything
 * else is copied as one character. Seconds and days are split by rounding down, so moments before
 * 1970 need no separate path.
 */
#include "tmplfuncs/time_layout.h"

#include <time.h>

#include <array>
#include <utility>

namespace qm::tmplfuncs {
namespace {

constexpr std::array<std::string_view, 12> kMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

// Rounds toward negative infinity where C++ division truncates toward zero. For -1 / 86400 the
// quotient is 0 with a remainder of -1 and the signs differ, so the result becomes -1: the last
// second of 1969 belongs to day -1, not day 0.
int64_t FloorDiv(__int128 a, int64_t b) {
  __int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return static_cast<int64_t>(q);
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's
// algorithms; exact over the whole int64 day range used here).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years start in March here, so that a leap day falls at the end of a year; January and February
  // count toward the year before.
  y -= m <= 2;
  // Subtracting 399 first makes the truncating division round down for negative years: -1 gives
  // era -1 and year 399 of that era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Days before the month, counted from March as month 0: April gives (153 * 1 + 2) / 5 = 31, the
  // length of March.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days; 719468 is the distance from 0000-03-01 to 1970-01-01.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last day of an era, 146096, becomes 146096
  // - 100 + 4 - 1 = 145999 and so year 399; without the last term it would spill into year 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

CivilTime FixedCivil(int64_t unix_seconds, int nanosecond, int offset, std::string name) {
  // Summed in 128 bits because unix_seconds may be near either end of int64, where adding the
  // offset would overflow.
  __int128 local = static_cast<__int128>(unix_seconds) + offset;
  int64_t days = FloorDiv(local, 86400);
  // Lies in 0..86399 even for negative times, since days was rounded down: at -1 it is -1 + 86400
  // = 86399, or 23:59:59.
  int64_t sod = static_cast<int64_t>(local - static_cast<__int128>(days) * 86400);
  CivilTime t;
  CivilFromDays(days, t.year, t.month, t.day);
  t.hour = static_cast<int>(sod / 3600);
  t.minute = static_cast<int>(sod / 60 % 60);
  t.second = static_cast<int>(sod % 60);
  t.nanosecond = nanosecond;
  // The remainder lies in -6..6, and 11 is 4 plus a full week to keep the sum positive: day -1
  // gives 10 % 7 = 3, a Wednesday.
  t.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday (4)
  t.year_day = static_cast<int>(days - DaysFromCivil(t.year, 1, 1) + 1);
  t.offset_seconds = offset;
  t.zone_name = std::move(name);
  return t;
}

// The layout elements.
enum class Std {
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kUnderYearDay,
  kZeroYearDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTz,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  kFracSecond0,
  kFracSecond9,
};

struct Chunk {
  size_t literal;  // characters before the element that are copied as they are
  Std std;
  size_t length;    // characters the element takes in the layout
  int frac_digits;  // fraction elements only
  char frac_sep;    // fraction elements only
};

// False for an empty rest, so that "Jan" or "Mon" at the very end of a layout still counts as an
// element.
bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// The element starting at layout[i], if any; `literal` is 0 except for "_2006", whose
// underscore is a literal before the year.
bool MatchAt(std::string_view layout, size_t i, Chunk& c) {
  std::string_view rest = layout.substr(i);
  // Fills c and returns true, so a case can match in one expression. Without a match c stays
  // unwritten and must not be read.
  auto is = [&](size_t len, Std s) {
    c = {0, s, len, 0, 0};
    return true;
  };
  switch (layout[i]) {
    case 'J':
      if (rest.starts_with("Jan")) {
        // The full name is tried first: the lower-case check below would turn "January" down as
        // plain text.
        if (rest.starts_with("January")) return is(7, Std::kLongMonth);
        if (!StartsWithLower(rest.substr(3))) return is(3, Std::kMonth);
      }
      break;
    case 'M':
      if (rest.starts_with("Mon")) {
        if (rest.starts_with("Monday")) return is(6, Std::kLongWeekDay);
        if (!StartsWithLower(rest.substr(3))) return is(3, Std::kWeekDay);
      }
      if (rest.starts_with("MST")) return is(3, Std::kTZ);
      break;
    case '0':
      if (rest.size() >= 2 && rest[1] >= '1' && rest[1] <= '6') {
        static constexpr Std k0x[] = {Std::kZeroMonth,  Std::kZeroDay,    Std::kZeroHour12,
                                      Std::kZeroMinute, Std::kZeroSecond, Std::kYear};
        return is(2, k0x[rest[1] - '1']);
      }
      if (rest.starts_with("002")) return is(3, Std::kZeroYearDay);
      break;
    case '1':
      // Tested before the bare "1", or the hour would be read as a month followed by the second
      // "5".
      if (rest.starts_with("15")) return is(2, Std::kHour);
      return is(1, Std::kNumMonth);
    case '2':
      if (rest.starts_with("2006")) return is(4, Std::kLongYear);
      return is(1, Std::kDay);
    case '_':
      if (rest.starts_with("_2")) {
        if (rest.starts_with("_2006")) {
          c = {1, Std::kLongYear, 4, 0, 0};
          return true;
        }
        return is(2, Std::kUnderDay);
      }
      if (rest.starts_with("__2")) return is(3, Std::kUnderYearDay);
      break;
    case '3':
      return is(1, Std::kHour12);
    case '4':
      return is(1, Std::kMinute);
    case '5':
      return is(1, Std::kSecond);
    case 'P':
      if (rest.starts_with("PM")) return is(2, Std::kPM);
      break;
    case 'p':
      if (rest.starts_with("pm")) return is(2, Std::kpm);
      break;
    case '-':
      // Longer forms come before their own prefixes; with "-0700" first, "-070000" would leave
      // "00" behind as text.
      if (rest.starts_with("-070000")) return is(7, Std::kNumSecondsTz);
      if (rest.starts_with("-07:00:00")) return is(9, Std::kNumColonSecondsTZ);
      if (rest.starts_with("-0700")) return is(5, Std::kNumTZ);
      if (rest.starts_with("-07:00")) return is(6, Std::kNumColonTZ);
      if (rest.starts_with("-07")) return is(3, Std::kNumShortTZ);
      break;
    case 'Z':
      if (rest.starts_with("Z070000")) return is(7, Std::kISO8601SecondsTZ);
      if (rest.starts_with("Z07:00:00")) return is(9, Std::kISO8601ColonSecondsTZ);
      if (rest.starts_with("Z0700")) return is(5, Std::kISO8601TZ);
      if (rest.starts_with("Z07:00")) return is(6, Std::kISO8601ColonTZ);
      if (rest.starts_with("Z07")) return is(3, Std::kISO8601ShortTZ);
      break;
    case '.':
    case ',':
      // A run of 0s or 9s after the separator is a fraction of a second only when the
      // run ends the number ("05.000" yes, ".0001" followed by more digits no).
      if (rest.size() >= 2 && (rest[1] == '0' || rest[1] == '9')) {
        char ch = rest[1];
        size_t j = 1;
        while (j < rest.size() && rest[j] == ch) ++j;
        // With another digit after the run, only the separator is copied and matching resumes at
        // the next character: ".0001" yields ".00" and then the month for "01".
        if (!IsDigitAt(rest, j)) {
          c = {0, ch == '0' ? Std::kFracSecond0 : Std::kFracSecond9, j, static_cast<int>(j - 1),
               rest[0]};
          return true;
        }
      }
      break;
    default:
      break;
  }
  return false;
}

// Decimal digits of v, zero-padded to at least `width`, with a leading '-' when negative.
void AppendInt(std::string& out, int64_t v, int width) {
  // Negated as unsigned, because the smallest int64 has no positive counterpart. The sign does not
  // count toward width: -5 at width 4 becomes "-0005".
  uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  if (v < 0) out += '-';
  std::string digits = std::to_string(mag);
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out += '0';
  out += digits;
}

void AppendZone(std::string& out, Std std, int offset) {
  bool iso = std == Std::kISO8601TZ || std == Std::kISO8601SecondsTZ ||
             std == Std::kISO8601ShortTZ || std == Std::kISO8601ColonTZ ||
             std == Std::kISO8601ColonSecondsTZ;
  if (iso && offset == 0) {
    out += 'Z';
    return;
  }
  // Cut to whole minutes: 1172 seconds give 19, printed as 00 and 19, and the remaining 32 show up
  // only in the forms with seconds.
  int zone = offset / 60;  // minutes
  int abs_offset = offset;
  if (zone < 0) {
    out += '-';
    zone = -zone;
    abs_offset = -abs_offset;
  } else {
    out += '+';
  }
  AppendInt(out, zone / 60, 2);
  bool colon = std == Std::kISO8601ColonTZ || std == Std::kNumColonTZ ||
               std == Std::kISO8601ColonSecondsTZ || std == Std::kNumColonSecondsTZ;
  if (colon) out += ':';
  if (std != Std::kNumShortTZ && std != Std::kISO8601ShortTZ) AppendInt(out, zone % 60, 2);
  bool seconds = std == Std::kISO8601SecondsTZ || std == Std::kNumSecondsTz ||
                 std == Std::kISO8601ColonSecondsTZ || std == Std::kNumColonSecondsTZ;
  if (seconds) {
    if (colon) out += ':';
    AppendInt(out, abs_offset % 60, 2);
  }
}

void AppendFraction(std::string& out, const Chunk& c, int nanosecond) {
  bool trim = c.std == Std::kFracSecond9;
  if (trim && nanosecond == 0) return;
  std::string digits;
  // Padding to nine digits puts each digit at its decimal place, so cutting the string truncates
  // the fraction: 5000000 ns is "005000000", and three digits give "005".
  AppendInt(digits, nanosecond, 9);
  if (c.frac_digits < 9) digits.resize(static_cast<size_t>(c.frac_digits));
  if (trim) {
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    // The digits kept can all be zero although nanosecond is not: 1000000 under ".99" leaves "00",
    // and the separator goes too.
    if (digits.empty()) return;
  }
  out += c.frac_sep;
  out += digits;
}

void AppendElement(std::string& out, const Chunk& c, const CivilTime& t) {
  int hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
  switch (c.std) {
    case Std::kYear:
      AppendInt(out, t.year % 100, 2);
      break;
    case Std::kLongYear:
      AppendInt(out, t.year, 4);
      break;
    case Std::kMonth:
      // The tables are indexed without a bounds check, so a CivilTime filled by hand needs month
      // in 1..12 and weekday in 0..6.
      out += kMonths[t.month - 1].substr(0, 3);
      break;
    case Std::kLongMonth:
      out += kMonths[t.month - 1];
      break;
    case Std::kNumMonth:
      AppendInt(out, t.month, 0);
      break;
    case Std::kZeroMonth:
      AppendInt(out, t.month, 2);
      break;
    case Std::kWeekDay:
      out += kWeekdays[t.weekday].substr(0, 3);
      break;
    case Std::kLongWeekDay:
      out += kWeekdays[t.weekday];
      break;
    case Std::kDay:
      AppendInt(out, t.day, 0);
      break;
    case Std::kUnderDay:
      if (t.day < 10) out += ' ';
      AppendInt(out, t.day, 0);
      break;
    case Std::kZeroDay:
      AppendInt(out, t.day, 2);
      break;
    case Std::kUnderYearDay:
      if (t.year_day < 100) out += ' ';
      if (t.year_day < 10) out += ' ';
      AppendInt(out, t.year_day, 0);
      break;
    case Std::kZeroYearDay:
      AppendInt(out, t.year_day, 3);
      break;
    case Std::kHour:
      AppendInt(out, t.hour, 2);
      break;
    case Std::kHour12:
      AppendInt(out, hour12, 0);
      break;
    case Std::kZeroHour12:
      AppendInt(out, hour12, 2);
      break;
    case Std::kMinute:
      AppendInt(out, t.minute, 0);
      break;
    case Std::kZeroMinute:
      AppendInt(out, t.minute, 2);
      break;
    case Std::kSecond:
      AppendInt(out, t.second, 0);
      break;
    case Std::kZeroSecond:
      AppendInt(out, t.second, 2);
      break;
    case Std::kPM:
      out += t.hour >= 12 ? "PM" : "AM";
      break;
    case Std::kpm:
      out += t.hour >= 12 ? "pm" : "am";
      break;
    case Std::kTZ:
      if (!t.zone_name.empty()) {
        out += t.zone_name;
      } else {
        AppendZone(out, Std::kNumTZ, t.offset_seconds);
      }
      break;
    case Std::kFracSecond0:
    case Std::kFracSecond9:
      AppendFraction(out, c, t.nanosecond);
      break;
    default:
      // What remains in Std are the offset forms; an element added there without its own case
      // would print as an offset.
      AppendZone(out, c.std, t.offset_seconds);
      break;
  }
}

}  // namespace

Zone Zone::Local() { return Zone(true, "", 0); }
Zone Zone::UTC() { return Zone(false, "UTC", 0); }
Zone Zone::Fixed(std::string name, int offset_seconds) {
  return Zone(false, std::move(name), offset_seconds);
}

CivilTime Zone::At(int64_t unix_seconds, int nanosecond) const {
  if (!local_) return FixedCivil(unix_seconds, nanosecond, offset_, name_);
  time_t secs = static_cast<time_t>(unix_seconds);
  struct tm tm;
  if (localtime_r(&secs, &tm) == nullptr) return FixedCivil(unix_seconds, nanosecond, 0, "UTC");
  CivilTime t;
  t.year = static_cast<int64_t>(tm.tm_year) + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  t.nanosecond = nanosecond;
  t.weekday = tm.tm_wday;
  t.year_day = tm.tm_yday + 1;
  t.offset_seconds = static_cast<int>(tm.tm_gmtoff);
  t.zone_name = tm.tm_zone != nullptr ? tm.tm_zone : "";
  return t;
}

std::string FormatLayout(const CivilTime& t, std::string_view layout) {
  std::string out;
  out.reserve(layout.size() + 16);
  for (size_t i = 0; i < layout.size();) {
    Chunk c;
    // Each pass moves on by at least one character, so the loop ends, and appended output is never
    // scanned again for elements.
    if (MatchAt(layout, i, c)) {
      out.append(layout.substr(i, c.literal));
      AppendElement(out, c, t);
      i += c.literal + c.length;
    } else {
      out += layout[i];
      ++i;
    }
  }
  return out;
}

std::string FormatTime(std::chrono::system_clock::time_point t, std::string_view layout,
                       const Zone& zone) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Rounding down keeps nanos in 0..999999999: one nanosecond before the epoch becomes second -1
  // plus 999999999.
  int64_t secs = FloorDiv(ns, 1'000'000'000);
  int nanos = static_cast<int>(ns - secs * 1'000'000'000);
  return FormatLayout(zone.At(secs, nanos), layout);
}

std::string FormatUnix(int64_t unix_seconds, std::string_view layout, const Zone& zone) {
  return FormatLayout(zone.At(unix_seconds), layout);
}

}  // namespace qm::tmplfuncs
