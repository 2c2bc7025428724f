#pragma once
// When the agent reports: at start, then every interval. A failed report is tried again
// after 1 s, 2 s, 4 s … (at most 5 minutes), each time with fresh data, but never past the
// next regular report, which replaces it: nothing piles up while the server is away.
//
// Pure: times are passed in. Not thread-safe.
#include <chrono>

namespace qm::agent {

class Schedule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstRetry{1000};
  static constexpr std::chrono::milliseconds kMaxRetry{5 * 60 * 1000};

  Schedule(Clock::time_point start, Clock::duration interval) : tick_(start), interval_(interval) {}

  // When the next report is due.
  Clock::time_point Next() const { return next_; }
  // Records the outcome of the report made at `now`.
  void Done(Clock::time_point now, bool ok);

 private:
  Clock::time_point tick_;  // the regular report the last attempt belonged to
  Clock::duration interval_;
  Clock::time_point next_ = tick_;
  Clock::duration retry_ = kFirstRetry;
};

}  // namespace qm::agent
