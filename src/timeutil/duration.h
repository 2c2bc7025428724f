#pragma once
// Durations: signed 64-bit counts of nanoseconds, the unit table that names their units, and
// the parser for duration text such as "300ms", "-1.5h", "2h45m" or "1w2d".
//
// Thread safety: everything here is immutable or pure; call it from any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace qm::timeutil {

// A signed count of nanoseconds.
using Duration = int64_t;

inline constexpr Duration kNanosecond = 1;
inline constexpr Duration kMicrosecond = 1000 * kNanosecond;
inline constexpr Duration kMillisecond = 1000 * kMicrosecond;
inline constexpr Duration kSecond = 1000 * kMillisecond;
inline constexpr Duration kMinute = 60 * kSecond;
inline constexpr Duration kHour = 60 * kMinute;
inline constexpr Duration kDay = 24 * kHour;  // always exactly 24 hours
inline constexpr Duration kWeek = 7 * kDay;   // always exactly 7 days

struct DurationUnit {
  std::string_view suffix;  // UTF-8, matched case-sensitively and exactly
  Duration length;          // nanoseconds in one unit
};

// The complete unit table. There are no months or years, and capital letters are never units.
// "µs" appears twice: once with U+00B5 MICRO SIGN and once with U+03BC GREEK SMALL LETTER MU,
// because both are typed for microseconds.
inline constexpr std::array<DurationUnit, 10> kDurationUnits = {{
    {"ns", kNanosecond},
    {"us", kMicrosecond},
    {"\xC2\xB5s", kMicrosecond},  // µs, U+00B5
    {"\xCE\xBCs", kMicrosecond},  // μs, U+03BC
    {"ms", kMillisecond},
    {"s", kSecond},
    {"m", kMinute},
    {"h", kHour},
    {"d", kDay},
    {"w", kWeek},
}};

// The length of the unit named by `suffix`, or nullopt when the table has no such suffix.
std::optional<Duration> LookupDurationUnit(std::string_view suffix);

// Parses an optional sign ("-" or "+") followed by one or more groups, each a decimal number
// with an optional fraction and a unit suffix from kDurationUnits ("1.5h", ".5s", "1.s",
// "1h30m"). A bare "0" (optionally signed) needs no unit. Fractions are exact to the
// nanosecond for every unit up to hours and truncated toward zero below that.
//
// Errors (the texts are exact; the input, sign included, and the suffix are put between
// double quotes without escaping):
//   time: invalid duration "<text>"          empty text, a lone sign, a group without digits,
//                                             a stray character, or a value beyond the
//                                             range of Duration
//   time: missing unit in duration "<text>"  a number not followed by a unit
//   time: unknown unit "<suffix>" in duration "<text>"
Result<Duration> ParseDuration(std::string_view text);

}  // namespace qm::timeutil
