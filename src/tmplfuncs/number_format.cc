#include "tmplfuncs/number_format.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

namespace qm::tmplfuncs {

std::string Comma(int64_t v) {
  // Work on the magnitude as unsigned so that INT64_MIN has a magnitude too.
  uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string digits = fmt::format("{}", mag);
  std::string out = v < 0 ? "-" : "";
  size_t lead = digits.size() % 3;
  if (lead == 0) lead = 3;
  out.append(digits, 0, lead);
  for (size_t i = lead; i < digits.size(); i += 3) {
    out += ',';
    out.append(digits, i, 3);
  }
  return out;
}

std::string Bytes(uint64_t size) {
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  if (size < 10) return fmt::format("{} B", size);
  // The exponent is found by integer division, so exact powers of 1000 never land one
  // unit low the way a floating-point logarithm can.
  int e = 0;
  uint64_t divisor = 1;
  for (uint64_t rest = size; rest >= 1000; rest /= 1000) {
    ++e;
    divisor *= 1000;
  }
  double quotient = static_cast<double>(size) / static_cast<double>(divisor);
  double rounded = std::floor(quotient * 10 + 0.5) / 10;
  char num[32];
  if (rounded < 10) {
    std::snprintf(num, sizeof num, "%.1f", rounded);
  } else {
    // Rounding the quotient itself, not the one-decimal value: 123.456 gives 123, where
    // rounding twice (123.5, then 124) would not. Halves go up, as in the branch above.
    std::snprintf(num, sizeof num, "%.0f", std::floor(quotient + 0.5));
  }
  return fmt::format("{} {}", num, kUnits[e]);
}

}  // namespace qm::tmplfuncs
