#pragma once
// Instant: a point in time with nanosecond precision over a range far wider than
// std::chrono::system_clock (whose nanosecond count ends in 1677 and 2262), so that the zero
// time 0001-01-01T00:00:00Z and "now" minus any Duration are both representable.
//
// A default-constructed Instant is the zero time; its Unix seconds are -62135596800. Callers
// compare ranges with stored timestamps through UnixSeconds().
//
// Thread safety: a plain value type; Now() reads the system clock.
#include <chrono>
#include <compare>
#include <cstdint>

#include "timeutil/duration.h"

namespace qm::timeutil {

inline constexpr int64_t kZeroTimeUnixSeconds = -62135596800;

class Instant {
 public:
  // The zero time, 0001-01-01T00:00:00 UTC.
  constexpr Instant() = default;

  // seconds and nanos since 1970-01-01T00:00:00Z; nanos may be out of [0, 1e9) and
  // negative, it is carried into the seconds.
  static Instant FromUnix(int64_t seconds, int64_t nanos = 0);
  static Instant FromSysTime(std::chrono::system_clock::time_point t);
  static Instant Now() { return FromSysTime(std::chrono::system_clock::now()); }

  // Whole seconds since the Unix epoch, rounded toward negative infinity.
  constexpr int64_t UnixSeconds() const { return unix_seconds_; }
  // Nanoseconds within the second, in [0, 999999999].
  constexpr int32_t Nanos() const { return nanos_; }
  constexpr bool IsZero() const { return unix_seconds_ == kZeroTimeUnixSeconds && nanos_ == 0; }

  // The instant d later (earlier for a negative d). Saturates at the ends of int64 seconds.
  Instant Add(Duration d) const;
  // The instant d earlier (later for a negative d); safe for every Duration, the most
  // negative one included. Saturates like Add.
  Instant Subtract(Duration d) const;
  // this - other as a Duration, saturated to the Duration range when it does not fit.
  Duration Sub(Instant other) const;

  constexpr auto operator<=>(const Instant&) const = default;

 private:
  int64_t unix_seconds_ = kZeroTimeUnixSeconds;
  int32_t nanos_ = 0;
};

}  // namespace qm::timeutil
