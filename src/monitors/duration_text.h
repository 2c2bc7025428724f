#pragma once
// Durations as compact text with units: 300 s as "5m0s", 90.5 s as "1m30.5s", 152.3 ms as
// "152.3ms", zero as "0s". Hours, minutes and seconds for a second and more (leading zero
// units left out, fractional seconds without trailing zeros); ms, µs or ns below a second.
//
// Thread safety: pure.
#include <string>

#include "timeutil/duration.h"

namespace qm::monitors {

std::string DurationText(timeutil::Duration d);

}  // namespace qm::monitors
