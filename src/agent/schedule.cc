#include "agent/schedule.h"

#include <algorithm>

namespace qm::agent {

void Schedule::Done(Clock::time_point now, bool ok) {
  // The next regular report after `now` (reports missed while one took long are skipped).
  Clock::time_point regular = tick_ + interval_;
  while (regular <= now) regular += interval_;
  if (ok) {
    retry_ = kFirstRetry;
    tick_ = regular;
    next_ = regular;
    return;
  }
  Clock::time_point retry_at = now + retry_;
  retry_ = std::min<Clock::duration>(retry_ * 2, kMaxRetry);
  if (retry_at < regular) {
    next_ = retry_at;
  } else {
    tick_ = regular;
    next_ = regular;
  }
}

}  // namespace qm::agent
