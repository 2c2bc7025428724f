#include "timeutil/instant.h"

#include <limits>

namespace qm::timeutil {
namespace {

constexpr __int128 kNanosPerSecond = 1'000'000'000;

// Builds an Instant from a nanosecond count since the epoch held in 128 bits, which cannot
// overflow for any sum of an int64 second count and a Duration.
Instant FromTotalNanos(__int128 total) {
  __int128 sec = total / kNanosPerSecond;
  __int128 ns = total % kNanosPerSecond;
  if (ns < 0) {  // division truncates toward zero; move the remainder into [0, 1e9)
    ns += kNanosPerSecond;
    sec -= 1;
  }
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (sec > kMax) return Instant::FromUnix(kMax, 999'999'999);
  if (sec < kMin) return Instant::FromUnix(kMin, 0);
  return Instant::FromUnix(static_cast<int64_t>(sec), static_cast<int64_t>(ns));
}

}  // namespace

Instant Instant::FromUnix(int64_t seconds, int64_t nanos) {
  Instant t;
  int64_t carry = nanos / 1'000'000'000;
  int64_t ns = nanos % 1'000'000'000;
  if (ns < 0) {
    ns += 1'000'000'000;
    carry -= 1;
  }
  int64_t sec = 0;
  if (__builtin_add_overflow(seconds, carry, &sec)) {
    // Only reachable for seconds within a few of the int64 limits; saturate.
    sec = carry > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  t.unix_seconds_ = sec;
  t.nanos_ = static_cast<int32_t>(ns);
  return t;
}

Instant Instant::FromSysTime(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  return FromTotalNanos(static_cast<__int128>(ns.count()));
}

Instant Instant::Add(Duration d) const {
  return FromTotalNanos(static_cast<__int128>(unix_seconds_) * kNanosPerSecond + nanos_ + d);
}

Instant Instant::Subtract(Duration d) const {
  return FromTotalNanos(static_cast<__int128>(unix_seconds_) * kNanosPerSecond + nanos_ - d);
}

Duration Instant::Sub(Instant other) const {
  const __int128 diff =
      (static_cast<__int128>(unix_seconds_) - other.unix_seconds_) * kNanosPerSecond +
      (nanos_ - other.nanos_);
  if (diff > std::numeric_limits<Duration>::max()) return std::numeric_limits<Duration>::max();
  if (diff < std::numeric_limits<Duration>::min()) return std::numeric_limits<Duration>::min();
  return static_cast<Duration>(diff);
}

}  // namespace qm::timeutil
