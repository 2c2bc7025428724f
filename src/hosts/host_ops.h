#pragma once
// What the pages and the silence alerts read from a Host: overdue or not, uptime in words,
// the OS family that names its icon, and the relative-time phrases of its check-ins.
//
// Thread safety: pure functions.
#include <chrono>
#include <string>
#include <string_view>

#include "models/monitor.h"
#include "timeutil/duration.h"

namespace qm::hosts {

using TimePoint = std::chrono::system_clock::time_point;

// The silence limit a host gets with its first check-in.
inline constexpr timeutil::Duration kDefaultMaxCheckin = 30 * timeutil::kMinute;

// True when MaxCheckin is not 0 and more than MaxCheckin has passed since LastSeen.
bool IsMIA(const models::Host& h, TimePoint now);

// Uptime seconds in words, largest unit only ("3 days").
std::string UptimeHuman(const models::Host& h);

// "openbsd", "freebsd", "windows", "apple", "raspbian" or "linux", by the first rule that
// matches the lower-cased OS version; names /static/icons/os/<category>.svg.
std::string OSMajorCategory(std::string_view os_version);

std::string LastSeenAgo(const models::Host& h, TimePoint now);
std::string FirstSeenAgo(const models::Host& h, TimePoint now);

}  // namespace qm::hosts
