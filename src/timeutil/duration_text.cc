/*
 * Turns a signed Duration into text by splitting off the sign, then choosing the unit from the
 * unsigned magnitude. Below one second a single unit carries the fraction; from one second up the
 * value is split into hours, minutes and fractional seconds.
 */
#include "timeutil/duration_text.h"

#include <fmt/format.h>

namespace qm::timeutil {
namespace {

// `value` / `unit` with the fraction's trailing zeros dropped.
std::string Fraction(uint64_t value, uint64_t unit) {
  std::string out = std::to_string(value / unit);
  uint64_t frac = value % unit;
  if (frac == 0) return out;
  int digits = 0;
  // Works for a power-of-ten unit: 1000 gives 3 digits.
  for (uint64_t u = unit; u > 1; u /= 10) ++digits;
  // Padding keeps the leading zeros: 417000 of 1000000000 becomes "000417000", then "000417" once
  // trimmed.
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string DurationString(Duration d) {
  if (d == 0) return "0s";
  std::string sign = d < 0 ? "-" : "";
  // The magnitude as unsigned, so the most negative value does not overflow.
  uint64_t u = d < 0 ? uint64_t{0} - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  if (u < static_cast<uint64_t>(kMicrosecond)) return sign + std::to_string(u) + "ns";
  if (u < static_cast<uint64_t>(kMillisecond)) return sign + Fraction(u, kMicrosecond) + "\xC2\xB5s";
  if (u < static_cast<uint64_t>(kSecond)) return sign + Fraction(u, kMillisecond) + "ms";
  uint64_t hours = u / kHour;
  uint64_t minutes = (u % kHour) / kMinute;
  std::string seconds = Fraction(u % kMinute, kSecond) + "s";
  // Zero minutes are still written after hours, as in "1h0m0s".
  if (hours > 0) return sign + fmt::format("{}h{}m", hours, minutes) + seconds;
  if (minutes > 0) return sign + fmt::format("{}m", minutes) + seconds;
  return sign + seconds;
}

}  // namespace qm::timeutil
