#pragma once
// The stored date-time text form: "2024-10-11 13:05:09.123+02:00" — local time, a fraction
// of up to nine digits without trailing zeros (omitted when zero), and the zone offset.
// Text comparisons of values written in one zone order like the times themselves.
#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qm::timefmt {

using TimePoint = std::chrono::system_clock::time_point;

std::string FormatDbTime(TimePoint t);
Result<TimePoint> ParseDbTime(std::string_view text);
inline std::string NowDbTime() { return FormatDbTime(std::chrono::system_clock::now()); }

}  // namespace qm::timefmt
