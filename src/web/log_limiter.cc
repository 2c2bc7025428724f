/*
 * Keeps, under one mutex, the time of the last written line and the count of suppressed ones for
 * each key.
 */
#include "web/log_limiter.h"

#include <fmt/format.h>

namespace qm::web {

std::optional<uint64_t> LogLimiter::Admit(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(key));
  if (it != entries_.end() && now - it->second.written < window_) {
    ++it->second.suppressed;
    return std::nullopt;
  }
  if (it == entries_.end()) {
    // Expired entries are swept only when a new key meets a full table, so the usual call avoids
    // the full pass.
    if (entries_.size() >= kMaxKeys) {
      std::erase_if(entries_, [&](const auto& e) { return now - e.second.written >= window_; });
    }
    if (entries_.size() >= kMaxKeys) return std::nullopt;
    it = entries_.emplace(std::string(key), Entry{}).first;
  }
  // Read before the next line starts a new window and resets the count.
  uint64_t not_logged = it->second.suppressed;
  it->second = Entry{now, 0};
  return not_logged;
}

std::string LogLimiter::NotLoggedNote(uint64_t not_logged) {
  if (not_logged == 0) return "";
  return fmt::format(" ({} more from this address were not logged)", not_logged);
}

}  // namespace qm::web
