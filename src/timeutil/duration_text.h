#pragma once
// The short text form of a duration: "1h30m0s", "30m0s", "1.5s", "250ms", "0s".
//
// Thread safety: pure.
#include <string>

#include "timeutil/duration.h"

namespace qm::timeutil {

// From one second up: hours, minutes and seconds with the units h, m and s, leading zero
// units left out and seconds carrying their fraction without trailing zeros ("1m0.5s").
// Below one second: one unit among ns, µs (U+00B5) and ms with a fraction where needed
// ("1.5µs"). Zero is "0s"; a negative duration starts with "-". ParseDuration reads every
// text this writes back to the same value.
std::string FormatDuration(Duration d);

}  // namespace qm::timeutil
