#pragma once
// Five-field cron schedules ("*/5 * * * *"), evaluated in the process's local time zone.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "cron/zone.h"

namespace qm::cron {

using TimePoint = std::chrono::system_clock::time_point;

// A parsed cron expression. Fields, separated by blanks:
//   minute        0-59
//   hour          0-23
//   day of month  1-31
//   month         1-12 or JAN-DEC
//   day of week   0-7 or SUN-SAT (0 and 7 are both Sunday)
// Each field is a comma-separated list of items. An item is `*`, a value `a`, a range `a-b`,
// or one of these followed by a step `/n`: `*/n`, `a-b/n`, and `a/n` (meaning `a` to the
// field's maximum, every n). Names are case-insensitive and work in ranges ("mon-fri").
//
// Days: when both day fields are restricted, a day matches if either field matches it;
// otherwise it must match both (so only the restricted one, if any, decides). A day field is
// unrestricted when one of its items is `*` or `*/1`; any other form, `*/2` included,
// restricts it.
//
// Parse errors (returned, never thrown) name the expression and the offending field, e.g.
//   bad cron expression "60 * * * *": minute: 60 is out of range 0-59
// for a wrong number of fields, a value out of range, a bad step, a backwards range, text
// that is not a value, and a day of month that never occurs in the selected months
// ("0 0 30 2 *").
//
// Immutable after Parse: Next may be called from any number of threads at once. Next reads
// the time zone through localtime_r/mktime, so the TZ variable must not change meanwhile.
class Schedule {
 public:
  static Result<Schedule> Parse(std::string_view expr);

  // The first whole minute strictly after `after` whose local wall-clock time matches.
  // Each local wall-clock minute fires at most once, at its first occurrence: a local time
  // skipped by a daylight-saving gap does not fire, and one that repeats when the clocks go
  // back fires only the first time. Returns TimePoint::max() when nothing matches in the
  // next dozen years (only possible when every match falls into such gaps).
  TimePoint Next(TimePoint after) const;
  // The same, with wall-clock times read in `zone` rather than the process's zone.
  TimePoint Next(TimePoint after, const Zone& zone) const;

  // The expression as given to Parse.
  const std::string& expr() const { return expr_; }

 private:
  struct Wall;  // a local calendar minute

  Schedule() = default;
  bool DayMatches(const Wall& w) const;
  bool FindMatch(Wall& w, int last_year) const;
  template <typename ToWall, typename FirstAt>
  TimePoint NextWith(TimePoint after, ToWall to_wall, FirstAt first_at) const;

  std::string expr_;
  // Bit i set = value i selected. Day of week uses 0-6 (7 is folded into 0).
  uint64_t minutes_ = 0;
  uint64_t hours_ = 0;
  uint64_t days_of_month_ = 0;
  uint64_t months_ = 0;
  uint64_t days_of_week_ = 0;
  bool dom_unrestricted_ = false;
  bool dow_unrestricted_ = false;
};

}  // namespace qm::cron
