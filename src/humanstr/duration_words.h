#pragma once
// Durations in words for pages, e.g. a host's uptime shown as "3 days".
//
// Thread safety: pure.
#include <string>

#include "timeutil/duration.h"

namespace qm::humanstr {

// Spells d in words, largest unit first: years (of 365 days), weeks, days, hours, minutes,
// seconds, milliseconds, microseconds. Each unit with a non-zero count gives "<count> <word>",
// the word singular for 1 ("1 day") and plural otherwise ("2 days"); zero counts are left
// out and the parts are joined by single spaces. Nanoseconds below a whole microsecond are
// dropped, so a non-zero duration shorter than 1µs has no parts at all (empty text, or "-"
// when negative).
//   0                    → "0 seconds"
//   negative d           → "-" followed by the words for |d|, e.g. "-1 hour 30 minutes"
//   n > 0                → only the first n parts ("1 day 1 hour" for n = 2)
//   n <= 0               → every part
std::string DurationLimitFirstN(timeutil::Duration d, int n);

}  // namespace qm::humanstr
