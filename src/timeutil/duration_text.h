#pragma once
// A Duration written as text with its unit, the form the parser reads back: "1.000417s",
// "1.5ms", "250µs", "12ns", "2m3.5s", "1h0m0s", "0s". Pure; thread-safe.
#include <string>

#include "timeutil/duration.h"

namespace qm::timeutil {

std::string DurationString(Duration d);

}  // namespace qm::timeutil
