/*
 * Keeps one ring of minute slots per token; the minute stored beside each count tells whether that
 * count is current, so old slots need no clearing.
 */
#include "logs/line_rate.h"

namespace qm::logs {

void LineRate::Add(const std::string& token, int64_t lines, int64_t now) {
  if (lines <= 0) return;
  const int64_t minute = now / 60;
  const auto slot = static_cast<size_t>(minute % kMinutes);
  std::lock_guard lock(mu_);
  Ring& r = rings_[token];
  if (r.minute[slot] != minute) {  // the slot held a day-old minute
    r.minute[slot] = minute;
    r.counts[slot] = 0;
  }
  r.counts[slot] += lines;
}

std::vector<int64_t> LineRate::LastDay(const std::string& token, int64_t now) const {
  std::vector<int64_t> out(kMinutes, 0);
  const int64_t last = now / 60;
  std::lock_guard lock(mu_);
  auto it = rings_.find(token);
  if (it == rings_.end()) return out;
  for (int64_t i = 0; i < kMinutes; ++i) {
    // At now = 86400 the window is minutes 1 to 1440, and minute 1440 shares slot 0 with minute 0.
    const int64_t minute = last - kMinutes + 1 + i;
    if (minute < 0) continue;
    const auto slot = static_cast<size_t>(minute % kMinutes);
    // A slot naming another minute counts as zero.
    if (it->second.minute[slot] == minute) out[static_cast<size_t>(i)] = it->second.counts[slot];
  }
  return out;
}

void LineRate::Forget(const std::string& token) {
  std::lock_guard lock(mu_);
  rings_.erase(token);
}

}  // namespace qm::logs
