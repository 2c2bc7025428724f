#include "tmplfuncs/relative_time.h"

#include <fmt/format.h>

#include "strutil/parse_int.h"

namespace qm::tmplfuncs {
namespace {

// Distances are kept in 128-bit nanoseconds: Unix seconds anywhere in the int64 range,
// seen from any now, neither overflow nor wrap around.
using Nanos = __int128;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;
constexpr int64_t kWeek = 7 * kDay;
constexpr int64_t kMonth = 30 * kDay;
constexpr int64_t kYear = 12 * kMonth;

struct Magnitude {
  int64_t below;          // the row applies when the distance is below this
  const char* fixed;      // the phrase without its label, or null for a counted phrase
  const char* unit_word;  // plural unit of a counted phrase
  int64_t unit;           // the unit a counted phrase divides by
};

constexpr Magnitude kMagnitudes[] = {
    {kSecond, "now", nullptr, 0},           {2 * kSecond, "1 second", nullptr, 0},
    {kMinute, nullptr, "seconds", kSecond}, {2 * kMinute, "1 minute", nullptr, 0},
    {kHour, nullptr, "minutes", kMinute},   {2 * kHour, "1 hour", nullptr, 0},
    {kDay, nullptr, "hours", kHour},        {2 * kDay, "1 day", nullptr, 0},
    {kWeek, nullptr, "days", kDay},         {2 * kWeek, "1 week", nullptr, 0},
    {kMonth, nullptr, "weeks", kWeek},      {2 * kMonth, "1 month", nullptr, 0},
    {kYear, nullptr, "months", kMonth},     {18 * kMonth, "1 year", nullptr, 0},
    {2 * kYear, "2 years", nullptr, 0},     {37 * kYear, nullptr, "years", kYear},
};

Nanos ToNanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string Phrase(Nanos then, Nanos now) {
  const char* label = "ago";
  Nanos d = now - then;
  if (then > now) {
    label = "from now";
    d = then - now;
  }
  for (const Magnitude& m : kMagnitudes) {
    if (d >= m.below) continue;
    if (m.fixed != nullptr) {
      if (m.below == kSecond) return m.fixed;  // "now" carries no label
      return fmt::format("{} {}", m.fixed, label);
    }
    return fmt::format("{} {} {}", static_cast<int64_t>(d / m.unit), m.unit_word, label);
  }
  return fmt::format("a long while {}", label);
}

}  // namespace

std::string RelativeTime(TimePoint then, TimePoint now) {
  return Phrase(ToNanos(then), ToNanos(now));
}

std::string RelativeTimeUnix(int64_t unix_seconds, TimePoint now) {
  return Phrase(static_cast<Nanos>(unix_seconds) * kSecond, ToNanos(now));
}

std::string unixAgo(std::string_view text, TimePoint now) {
  std::optional<int64_t> secs = strutil::ParseInt64(text);
  if (!secs) return std::string(text);
  return RelativeTimeUnix(*secs, now);
}

std::string unixIntAgo(int64_t unix_seconds, TimePoint now) {
  return RelativeTimeUnix(unix_seconds, now);
}

std::string timeAgo(TimePoint t, TimePoint now) { return RelativeTime(t, now); }

}  // namespace qm::tmplfuncs
