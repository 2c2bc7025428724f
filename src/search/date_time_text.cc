/*
 * Rewrites stored date-time values as RFC 3339 text without converting between zones.
 * DateTimeTextRFC3339 walks the text once from left to right: Digits and Take share the position
 * `pos` and move it only when they match, so a failed Take can be followed by another attempt at
 * the same place. UnixTimeRFC3339 handles integers and takes its fields from the calendar types of
 * chrono.
 */
#include "search/date_time_text.h"

#include <fmt/format.h>

#include <chrono>

#include "strutil/case.h"

namespace qm::search {
namespace {

// Reads exactly `n` digits at `pos`.
bool Digits(std::string_view s, size_t& pos, size_t n, int& out) {
  // On failure `pos` stays where it was, but `out` may already hold a partial number.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool Take(std::string_view s, size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

}  // namespace

bool IsDateTimeDeclType(std::string_view t) {
  const std::string lower = strutil::ToLower(t);
  return lower == "date" || lower == "datetime" || lower == "timestamp";
}

std::optional<std::string> DateTimeTextRFC3339(std::string_view s) {
  size_t pos = 0;
  int year, month, day, hour = 0, minute = 0, second = 0;
  if (!Digits(s, pos, 4, year) || !Take(s, pos, '-') || !Digits(s, pos, 2, month) ||
      !Take(s, pos, '-') || !Digits(s, pos, 2, day)) {
    return std::nullopt;
  }
  std::string fraction;
  std::string zone = "Z";
  if (pos < s.size()) {
    // A date may stand alone; whatever follows it must be a separator with at least hours and
    // minutes.
    if (!Take(s, pos, ' ') && !Take(s, pos, 'T')) return std::nullopt;
    if (!Digits(s, pos, 2, hour) || !Take(s, pos, ':') || !Digits(s, pos, 2, minute)) {
      return std::nullopt;
    }
    if (Take(s, pos, ':')) {
      if (!Digits(s, pos, 2, second)) return std::nullopt;
      if (Take(s, pos, '.')) {
        // Nine digits at most: a tenth stays unread, matches no zone and fails the end-of-text
        // check below.
        size_t start = pos;
        while (pos < s.size() && pos - start < 9 && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == start) return std::nullopt;
        fraction = s.substr(start, pos - start);
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
      }
    }
    if (Take(s, pos, 'Z')) {
      // UTC, as without an offset
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
      char sign = s[pos++];
      int oh, om;
      if (!Digits(s, pos, 2, oh)) return std::nullopt;
      Take(s, pos, ':');
      if (!Digits(s, pos, 2, om) || oh > 23 || om > 59) return std::nullopt;
      // A zero offset of either sign keeps the "Z" set above.
      if (oh != 0 || om != 0) zone = fmt::format("{}{:02}:{:02}", sign, oh, om);
    }
    if (pos != s.size()) return std::nullopt;
  }
  using namespace std::chrono;
  // ok() knows month lengths and leap years, so 2024-02-30 is refused. Second 60 passes as a leap
  // second and is written as it stands.
  if (!year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                      std::chrono::day{static_cast<unsigned>(day)}}
           .ok() ||
      hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, hour,
                                minute, second);
  if (!fraction.empty()) out += "." + fraction;
  return out + zone;
}

std::string UnixTimeRFC3339(int64_t value) {
  using namespace std::chrono;
  // Larger than any sensible count of seconds: milliseconds.
  const bool millis = value > 1'000'000'000'000 || value < -1'000'000'000'000;
  // Division truncates toward zero, so a negative value with a remainder goes one second lower to
  // keep `ms` within 0 to 999: -1000000000001 gives secs -1000000001 and ms 999.
  const int64_t secs = millis ? value / 1000 - (value % 1000 < 0 ? 1 : 0) : value;
  const int64_t ms = millis ? value - secs * 1000 : 0;
  sys_seconds t{seconds{secs}};
  auto dp = floor<days>(t);
  year_month_day ymd{dp};
  hh_mm_ss hms{t - dp};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  if (ms != 0) {
    // Padding comes before trimming: 50 ms becomes "050", then "05". The loop stops because `ms`
    // is not zero.
    std::string f = fmt::format("{:03}", ms);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

}  // namespace qm::search
