#include "timeutil/time_range.h"

#include "timeutil/duration.h"

namespace qm::timeutil {

TimeRange ParseTimeRange(std::string_view from, std::string_view to, const Clock& now) {
  TimeRange range;  // both ends start as the zero time

  std::string_view text = from;
  if (text.starts_with("now-")) text.remove_prefix(4);
  // A failed parse leaves the zero time: the range then has no lower bound instead of
  // producing an error page for a half-typed value.
  if (Result<Duration> d = ParseDuration(text)) range.start = now().Subtract(*d);
  // "now" itself does not parse as a duration, so it is handled on its own.
  if (from == "now") range.start = now();

  if (to == "now") range.end = now();
  return range;
}

TimeRange ParseTimeRange(std::string_view from, std::string_view to) {
  return ParseTimeRange(from, to, [] { return Instant::Now(); });
}

}  // namespace qm::timeutil
