/*
 * Converts between clock instants and the stored date-time text. Formatting takes the zone from
 * the process's local time, while parsing relies only on the offset written in the text, so the
 * reader's TZ setting does not matter. Both sides carry the fraction as whole nanoseconds, apart
 * from the seconds.
 */
#include "core/timefmt.h"

#include <time.h>

#include <cstdio>

namespace qm::timefmt {

std::string FormatDbTime(TimePoint t) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns_total / 1'000'000'000);
  long long frac = ns_total % 1'000'000'000;
  // Division truncates toward zero, so instants before 1970 can leave a negative remainder: -1 ns
  // becomes second -1 plus 999999999 ns.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  struct tm tm;
  localtime_r(&secs, &tm);
  char base[32];
  strftime(base, sizeof base, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = base;
  if (frac != 0) {
    char digits[16];
    // Padding to nine digits keeps leading zeros significant: 1 ms gives "001000000", trimmed to
    // "001".
    snprintf(digits, sizeof digits, "%09lld", frac);
    std::string f = digits;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  return out;
}

Result<TimePoint> ParseDbTime(std::string_view text) {
  int y, mo, d, h, mi, s;
  int consumed = 0;
  std::string str(text);
  // %n stores the position where the fraction or zone starts and is not counted in the result,
  // hence 6.
  if (sscanf(str.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) != 6) {
    return Failf("cannot parse time {:?}", text);
  }
  size_t pos = static_cast<size_t>(consumed);
  long long frac_ns = 0;
  if (pos < str.size() && str[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < str.size() && isdigit(static_cast<unsigned char>(str[pos]))) {
      // Digits past the ninth are dropped but still stepped over, so that pos reaches the zone.
      if (digits < 9) {
        frac_ns = frac_ns * 10 + (str[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    // Scales short fractions to nanoseconds: ".5" becomes 500000000.
    for (; digits < 9; ++digits) frac_ns *= 10;
  }
  long offset = 0;
  if (pos < str.size() && (str[pos] == '+' || str[pos] == '-')) {
    int oh = 0, om = 0;
    if (sscanf(str.c_str() + pos + 1, "%2d:%2d", &oh, &om) != 2) {
      return Failf("cannot parse time zone in {:?}", text);
    }
    offset = (oh * 3600L + om * 60L) * (str[pos] == '-' ? -1 : 1);
  } else if (pos < str.size() && str[pos] == 'Z') {
    offset = 0;
  } else {
    return Failf("time without zone {:?}", text);
  }
  struct tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, so the offset is subtracted: 13:05:09+02:00 becomes 11:05:09
  // UTC.
  time_t utc = timegm(&tm) - offset;
  return TimePoint(std::chrono::seconds(utc)) +
         std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(frac_ns));
}

}  // namespace qm::timefmt
