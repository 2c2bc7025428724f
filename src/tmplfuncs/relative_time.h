#pragma once
// The relative-time phrase shown on pages ("3 minutes ago", "2 days from now", "now").
// The moment of reference ("now") is always passed in, so results are reproducible.
// Pure functions; thread-safe.
//
// Let d be the distance between the moment and now. The label is "ago" when the moment
// is at or before now, "from now" when it is after. The first row whose limit exceeds d
// gives the phrase; numbers are whole units, truncated (a day is 24 hours, a month 30
// days, a year 360 days):
//   below 1 s "now"; 2 s "1 second"; 60 s "N seconds"; 2 min "1 minute"; 1 h "N minutes";
//   2 h "1 hour"; 1 day "N hours"; 2 days "1 day"; 7 days "N days"; 14 days "1 week";
//   30 days "N weeks"; 60 days "1 month"; 360 days "N months"; 540 days "1 year";
//   720 days "2 years"; 13320 days "N years"; otherwise "a long while".
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::tmplfuncs {

using TimePoint = std::chrono::system_clock::time_point;

// The phrase for `then` seen from `now`.
std::string RelativeTime(TimePoint then, TimePoint now);

// The phrase for a moment given in Unix seconds (any int64 value; no overflow).
std::string RelativeTimeUnix(int64_t unix_seconds, TimePoint now);

// Template function `unixAgo`: the text parsed as decimal Unix seconds (optional sign,
// digits only), as a relative-time phrase; a text that is not such an integer is
// returned unchanged.
std::string unixAgo(std::string_view text, TimePoint now);

// Template function `unixIntAgo`: Unix seconds as a relative-time phrase.
std::string unixIntAgo(int64_t unix_seconds, TimePoint now);

// Template function `timeAgo`: a date-time as a relative-time phrase.
std::string timeAgo(TimePoint t, TimePoint now);

}  // namespace qm::tmplfuncs
