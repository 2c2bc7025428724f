#pragma once
// README badges as SVG: a grey label on the left, a coloured value on the right.
// Pure; thread-safe.
#include <optional>
#include <string>
#include <string_view>

namespace qm::status {

// A badge reading `label` | `value` with the value on `color` ("#22c55e"). Both texts are
// XML-escaped.
std::string BadgeSvg(std::string_view label, std::string_view value, std::string_view color);

// "status" | up (green), down (red), maintenance (blue), unknown (grey).
std::string StateBadge(std::string_view state);
// "uptime 30d" | "99.95%" coloured by how good it is; "no data" (grey) without checks.
std::string UptimeBadge(std::string_view period, std::optional<double> percent);

// "99.95%", "100%", "—" for no data.
std::string PercentText(std::optional<double> percent);

}  // namespace qm::status
