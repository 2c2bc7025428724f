#include "cron/schedule.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <ctime>
#include <optional>
#include <span>
#include <vector>

namespace qm::cron {
namespace {

constexpr std::array<std::string_view, 12> kMonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 7> kDayNames = {"SUN", "MON", "TUE", "WED",
                                                       "THU", "FRI", "SAT"};

// How far Next looks ahead. The rarest selectable day, 29 February, can be eight years away
// (2096 to 2104); the margin covers matches lost to daylight-saving gaps.
constexpr int kSearchYears = 12;

struct FieldSpec {
  const char* label;
  int min;
  int max;       // highest value accepted
  int star_max;  // highest value `*` and `a/n` reach (day of week: 6, since 7 repeats 0)
  std::span<const std::string_view> names;  // names[i] stands for min + i
  const char* name_kind;                    // for error texts, e.g. "month name (JAN-DEC)"
};

constexpr FieldSpec kMinute{"minute", 0, 59, 59, {}, nullptr};
constexpr FieldSpec kHour{"hour", 0, 23, 23, {}, nullptr};
constexpr FieldSpec kDayOfMonth{"day of month", 1, 31, 31, {}, nullptr};
constexpr FieldSpec kMonth{"month", 1, 12, 12, kMonthNames, "month name (JAN-DEC)"};
constexpr FieldSpec kDayOfWeek{"day of week", 0, 7, 6, kDayNames, "day name (SUN-SAT)"};

struct Field {
  uint64_t bits = 0;
  bool unrestricted = false;  // an item is `*` or `*/1`
};

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == y;
         });
}

Result<int> ParseValue(const FieldSpec& spec, std::string_view token) {
  if (AllDigits(token)) {
    int v = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    if (ec != std::errc() || v < spec.min || v > spec.max) {
      return Failf("{}: {} is out of range {}-{}", spec.label, token, spec.min, spec.max);
    }
    return v;
  }
  for (size_t i = 0; i < spec.names.size(); ++i) {
    if (EqualsIgnoreCase(token, spec.names[i])) return spec.min + static_cast<int>(i);
  }
  if (spec.name_kind != nullptr) {
    return Failf("{}: \"{}\" is not a number or {}", spec.label, token, spec.name_kind);
  }
  return Failf("{}: \"{}\" is not a number", spec.label, token);
}

// One list item: `*`, `a`, `a-b`, each optionally followed by `/n`.
Status ParseItem(const FieldSpec& spec, std::string_view item, Field& field) {
  const size_t slash = item.find('/');
  const std::string_view base = item.substr(0, slash);
  int step = 1;
  if (slash != std::string_view::npos) {
    const std::string_view step_text = item.substr(slash + 1);
    if (step_text.find('/') != std::string_view::npos) {
      return Failf("{}: \"{}\" has more than one \"/\"", spec.label, item);
    }
    // Steps wider than the field's span would select just the start value; reject them as
    // the likely mistake ("*/90" for every 90 minutes) rather than guess.
    const int max_step = spec.star_max - spec.min;
    auto [end, ec] = std::from_chars(step_text.data(), step_text.data() + step_text.size(), step);
    if (!AllDigits(step_text) || ec != std::errc() || step < 1 || step > max_step) {
      return Failf("{}: step \"{}\" in \"{}\" must be a number from 1 to {}", spec.label, step_text,
                   item, max_step);
    }
  }

  int lo = 0;
  int hi = 0;
  if (base == "*") {
    lo = spec.min;
    hi = spec.star_max;
    if (step == 1) field.unrestricted = true;
  } else {
    const size_t dash = base.find('-');
    const std::string_view first = base.substr(0, dash);
    if (first.empty() || (dash != std::string_view::npos && dash + 1 == base.size())) {
      return Failf("{}: \"{}\" is not a value, range or *", spec.label, item);
    }
    auto lo_value = ParseValue(spec, first);
    if (!lo_value) return std::unexpected(lo_value.error());
    lo = *lo_value;
    if (dash != std::string_view::npos) {
      auto hi_value = ParseValue(spec, base.substr(dash + 1));
      if (!hi_value) return std::unexpected(hi_value.error());
      hi = *hi_value;
      if (lo > hi) return Failf("{}: range \"{}\" runs backwards", spec.label, base);
    } else {
      hi = slash == std::string_view::npos ? lo : std::max(lo, spec.star_max);
    }
  }
  for (int v = lo; v <= hi; v += step) field.bits |= uint64_t{1} << v;
  return Ok();
}

Result<Field> ParseField(const FieldSpec& spec, std::string_view text) {
  Field field;
  size_t pos = 0;
  while (true) {
    const size_t comma = text.find(',', pos);
    const std::string_view item = text.substr(pos, comma - pos);
    if (item.empty()) return Failf("{}: empty item in list \"{}\"", spec.label, text);
    if (auto st = ParseItem(spec, item, field); !st) return std::unexpected(st.error());
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return field;
}

std::vector<std::string_view> SplitBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  std::vector<std::string_view> out;
  size_t pos = s.find_first_not_of(kBlanks);
  while (pos != std::string_view::npos) {
    const size_t end = s.find_first_of(kBlanks, pos);
    out.push_back(s.substr(pos, end - pos));
    pos = s.find_first_not_of(kBlanks, end);
  }
  return out;
}

bool Has(uint64_t bits, int v) { return (bits >> v) & 1; }

int DaysInMonth(int year, int month) {
  using namespace std::chrono;
  return static_cast<int>(static_cast<unsigned>(
      year_month_day_last(std::chrono::year(year), month_day_last(std::chrono::month(month)))
          .day()));
}

}  // namespace

Result<Schedule> Schedule::Parse(std::string_view expr) {
  const std::vector<std::string_view> parts = SplitBlanks(expr);
  if (parts.size() != 5) {
    return Failf(
        "bad cron expression \"{}\": expected 5 fields (minute hour day-of-month month "
        "day-of-week), got {}",
        expr, parts.size());
  }
  const std::array<const FieldSpec*, 5> specs = {&kMinute, &kHour, &kDayOfMonth, &kMonth,
                                                 &kDayOfWeek};
  std::array<Field, 5> fields;
  for (size_t i = 0; i < 5; ++i) {
    auto field = ParseField(*specs[i], parts[i]);
    if (!field) return Failf("bad cron expression \"{}\": {}", expr, field.error().message);
    fields[i] = *field;
  }

  Schedule s;
  s.expr_ = std::string(expr);
  s.minutes_ = fields[0].bits;
  s.hours_ = fields[1].bits;
  s.days_of_month_ = fields[2].bits;
  s.months_ = fields[3].bits;
  s.days_of_week_ = fields[4].bits;
  if (Has(s.days_of_week_, 7)) s.days_of_week_ = (s.days_of_week_ & ~(uint64_t{1} << 7)) | 1;
  s.dom_unrestricted_ = fields[2].unrestricted;
  s.dow_unrestricted_ = fields[4].unrestricted;

  // Only the day of month decides (day of week is `*`): "0 0 30 2 *" would never fire, and a
  // job that silently never runs is worse than an error at registration.
  if (!s.dom_unrestricted_ && s.dow_unrestricted_) {
    bool possible = false;
    for (int month = 1; month <= 12 && !possible; ++month) {
      if (!Has(s.months_, month)) continue;
      for (int day = 1; day <= DaysInMonth(2024, month); ++day) {  // a leap year
        if (Has(s.days_of_month_, day)) possible = true;
      }
    }
    if (!possible) {
      return Failf(
          "bad cron expression \"{}\": the selected days of month never occur in the "
          "selected months",
          expr);
    }
  }
  return s;
}

// Next searches local calendar minutes (no time zone involved) and converts each candidate to
// an instant only at the end, so daylight-saving changes cannot make it skip or repeat a
// field value; the conversion then decides whether the candidate exists and is still ahead.
struct Schedule::Wall {
  int year;
  int month;  // 1-12
  int day;    // 1-31
  int hour;
  int minute;

  void NextMonth() {
    day = 1;
    hour = 0;
    minute = 0;
    if (++month > 12) {
      month = 1;
      ++year;
    }
  }
  void NextDay() {
    hour = 0;
    minute = 0;
    if (++day > DaysInMonth(year, month)) NextMonth();
  }
  void NextHour() {
    minute = 0;
    if (++hour > 23) NextDay();
  }
  void NextMinute() {
    if (++minute > 59) NextHour();
  }
  int Weekday() const {
    using namespace std::chrono;
    const sys_days date =
        year_month_day(std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                       std::chrono::day(static_cast<unsigned>(day)));
    return static_cast<int>(std::chrono::weekday(date).c_encoding());
  }
};

namespace {

bool SameWall(const std::tm& tm, int year, int month, int day, int hour, int minute) {
  return tm.tm_year + 1900 == year && tm.tm_mon + 1 == month && tm.tm_mday == day &&
         tm.tm_hour == hour && tm.tm_min == minute && tm.tm_sec == 0;
}

// The first instant at which the local clock shows year-month-day hour:minute:00, or nothing
// when the clock skips that minute. mktime alone is ambiguous in a repeated hour, so every
// reading it can give (standard time, daylight time, its own guess) is converted back and
// the earliest that round-trips wins. A zone that moves its offset back without a DST flag
// change is caught by comparing with the offset a day earlier.
std::optional<time_t> FirstOccurrence(int year, int month, int day, int hour, int minute) {
  std::optional<time_t> best;
  auto consider = [&](time_t t) {
    std::tm back{};
    if (localtime_r(&t, &back) == nullptr) return false;
    if (!SameWall(back, year, month, day, hour, minute)) return false;
    if (!best || t < *best) best = t;
    return true;
  };
  for (int isdst : {0, 1, -1}) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = isdst;
    const time_t t = mktime(&tm);
    if (!consider(t)) continue;
    std::tm now{};
    std::tm day_before{};
    const time_t earlier = t - 86400;
    if (localtime_r(&t, &now) != nullptr && localtime_r(&earlier, &day_before) != nullptr &&
        day_before.tm_gmtoff > now.tm_gmtoff) {
      consider(t - (day_before.tm_gmtoff - now.tm_gmtoff));
    }
  }
  return best;
}

}  // namespace

bool Schedule::DayMatches(const Wall& w) const {
  const bool dom = Has(days_of_month_, w.day);
  const bool dow = Has(days_of_week_, w.Weekday());
  // An unrestricted field has every bit set, so "both must match" leaves the other to decide.
  if (dom_unrestricted_ || dow_unrestricted_) return dom && dow;
  return dom || dow;
}

// Moves `w` forward to the first calendar minute at or after it that the fields select.
// Returns false when none comes before the end of `last_year`.
bool Schedule::FindMatch(Wall& w, int last_year) const {
  while (w.year <= last_year) {
    if (!Has(months_, w.month)) {
      w.NextMonth();
    } else if (!DayMatches(w)) {
      w.NextDay();
    } else if (!Has(hours_, w.hour)) {
      w.NextHour();
    } else if (!Has(minutes_, w.minute)) {
      w.NextMinute();
    } else {
      return true;
    }
  }
  return false;
}

template <typename ToWall, typename FirstAt>
TimePoint Schedule::NextWith(TimePoint after, ToWall to_wall, FirstAt first_at) const {
  using namespace std::chrono;
  if (after > TimePoint::max() - hours(1)) return TimePoint::max();  // no room to add a minute
  const time_t start = system_clock::to_time_t(floor<minutes>(after) + minutes(1));
  std::optional<Wall> first = to_wall(start);
  if (!first) return TimePoint::max();
  Wall w = *first;
  const int last_year = w.year + kSearchYears;
  // Starting from the wall time of `start` is enough: any earlier wall time that exists has
  // already been shown by the clock, so its first occurrence is not after `after`.
  while (FindMatch(w, last_year)) {
    if (auto t = first_at(w)) {
      const TimePoint at = system_clock::from_time_t(*t);
      if (at > after) return at;  // else: a repeated minute that already fired
    }
    w.NextMinute();
  }
  return TimePoint::max();
}

TimePoint Schedule::Next(TimePoint after) const {
  return NextWith(
      after,
      [](time_t t) -> std::optional<Wall> {
        std::tm tm{};
        if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
        return Wall{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min};
      },
      [](const Wall& w) { return FirstOccurrence(w.year, w.month, w.day, w.hour, w.minute); });
}

TimePoint Schedule::Next(TimePoint after, const Zone& zone) const {
  return NextWith(
      after,
      [&zone](time_t t) -> std::optional<Wall> {
        const int64_t local = static_cast<int64_t>(t) + zone.OffsetAt(t);
        const int64_t days = local / 86400 - (local % 86400 < 0);
        const int64_t secs = local - days * 86400;
        Wall w{};
        CivilFromDays(days, w.year, w.month, w.day);
        w.hour = static_cast<int>(secs / 3600);
        w.minute = static_cast<int>(secs % 3600 / 60);
        return w;
      },
      [&zone](const Wall& w) -> std::optional<time_t> {
        bool found = false;
        const int64_t local = DaysFromCivil(w.year, w.month, w.day) * 86400 + w.hour * 3600 + w.minute * 60;
        const int64_t t = zone.FromLocal(local, &found);
        if (!found) return std::nullopt;
        return static_cast<time_t>(t);
      });
}

}  // namespace qm::cron
