#pragma once
// Turns the two short strings that pages receive for a period ("from" such as "now-30m" or a
// bare "8h", "to" normally "now") into two points in time.
//
// Thread safety: pure apart from reading the clock it is given.
#include <functional>
#include <string_view>

#include "timeutil/instant.h"

namespace qm::timeutil {

// Source of the current time; read once for the start and once for the end.
using Clock = std::function<Instant()>;

struct TimeRange {
  Instant start;
  Instant end;
};

// Never fails; an unusable string yields the zero time (Instant{}).
//   start: "now" → the current time; "now-<d>" or a bare "<d>" with d a ParseDuration text →
//          the current time minus d (a negative d lies in the future); anything else, including
//          "now-" and an overflowing duration → the zero time, i.e. no lower bound.
//   end:   "now" → the current time; anything else → the zero time, so the range holds nothing.
// Absolute dates are not accepted. Callers substitute their own defaults for empty strings
// before calling.
TimeRange ParseTimeRange(std::string_view from, std::string_view to, const Clock& now);

// Same, reading the system clock.
TimeRange ParseTimeRange(std::string_view from, std::string_view to);

}  // namespace qm::timeutil
