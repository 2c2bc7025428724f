#include "timeutil/duration_text.h"

#include <cstdint>

namespace qm::timeutil {
namespace {

// v split at `prec` decimal places: "<integer>[.<fraction without trailing zeros>]".
std::string WithFraction(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return out;
  std::string digits = std::to_string(frac);
  digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
  while (digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

}  // namespace

std::string FormatDuration(Duration d) {
  if (d == 0) return "0s";
  // The magnitude as unsigned, so the most negative value has one too.
  uint64_t u = d < 0 ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  std::string out = d < 0 ? "-" : "";
  if (u < static_cast<uint64_t>(kSecond)) {
    if (u < static_cast<uint64_t>(kMicrosecond)) return out + std::to_string(u) + "ns";
    if (u < static_cast<uint64_t>(kMillisecond)) return out + WithFraction(u, 3) + "\xC2\xB5s";
    return out + WithFraction(u, 6) + "ms";
  }
  const uint64_t second = static_cast<uint64_t>(kSecond);
  uint64_t whole_seconds = u / second;
  uint64_t hours = whole_seconds / 3600;
  uint64_t minutes = whole_seconds / 60 % 60;
  std::string seconds = WithFraction(u % (60 * second), 9) + "s";
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + seconds;
}

}  // namespace qm::timeutil
