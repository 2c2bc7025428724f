#include "timeutil/duration.h"

#include <limits>
#include <string>

namespace qm::timeutil {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// Largest value that can still take one more decimal digit without certainly overflowing.
constexpr int64_t kMaxBeforeDigit = kMax / 10;  // 922337203685477580

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::unexpected<Error> Invalid(std::string_view orig) {
  return Failf("time: invalid duration \"{}\"", orig);
}

// Reads the leading run of digits of `s` into `out`, advancing `s`. Returns false on
// overflow. The checks mirror a wrapping signed accumulator: the value may not exceed
// kMaxBeforeDigit before a digit is added, and adding the digit may not pass kMax.
bool LeadingInt(std::string_view& s, int64_t& out) {
  int64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (x > kMaxBeforeDigit) return false;
    // x <= kMaxBeforeDigit, so x * 10 + 9 fits in uint64_t and can be compared with kMax.
    uint64_t y = static_cast<uint64_t>(x) * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > static_cast<uint64_t>(kMax)) return false;
    x = static_cast<int64_t>(y);
  }
  out = x;
  s.remove_prefix(i);
  return true;
}

// Reads the leading run of digits of `s` as a fraction: value / scale. Digits that would
// overflow the value are still consumed but ignored, so very long fractions lose only
// precision far below a nanosecond, never fail.
void LeadingFraction(std::string_view& s, int64_t& value, double& scale) {
  int64_t x = 0;
  double sc = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > kMaxBeforeDigit) {
      overflow = true;
      continue;
    }
    uint64_t y = static_cast<uint64_t>(x) * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > static_cast<uint64_t>(kMax)) {
      overflow = true;
      continue;
    }
    x = static_cast<int64_t>(y);
    sc *= 10;
  }
  value = x;
  scale = sc;
  s.remove_prefix(i);
}

}  // namespace

std::optional<Duration> LookupDurationUnit(std::string_view suffix) {
  for (const DurationUnit& u : kDurationUnits) {
    if (u.suffix == suffix) return u.length;
  }
  return std::nullopt;
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;

  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0;
  if (s.empty()) return Invalid(orig);

  int64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(orig);

    const size_t before_int = s.size();
    int64_t v = 0;
    if (!LeadingInt(s, v)) return Invalid(orig);
    const bool pre = s.size() != before_int;

    int64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t before_frac = s.size();
      LeadingFraction(s, f, scale);
      post = s.size() != before_frac;
    }
    if (!pre && !post) return Invalid(orig);  // ".s", "-.", "."

    size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || IsDigit(s[i]))) ++i;
    if (i == 0) return Failf("time: missing unit in duration \"{}\"", orig);
    const std::string_view suffix = s.substr(0, i);
    s.remove_prefix(i);
    const std::optional<Duration> unit = LookupDurationUnit(suffix);
    if (!unit) return Failf("time: unknown unit \"{}\" in duration \"{}\"", suffix, orig);

    if (v > kMax / *unit) return Invalid(orig);
    v *= *unit;
    if (f > 0) {
      // Double precision keeps fractions of an hour exact to the nanosecond; the product is
      // below one unit, so the conversion back cannot overflow.
      const auto frac =
          static_cast<int64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (__builtin_add_overflow(v, frac, &v)) return Invalid(orig);
    }
    if (__builtin_add_overflow(total, v, &total)) return Invalid(orig);
  }
  return neg ? -total : total;
}

}  // namespace qm::timeutil
