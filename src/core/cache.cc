/*
 * Keeps values in a map with an optional expiry time; an entry counts as gone once now_() reaches
 * that time. Get holds only the shared lock, so it hides expired entries and leaves their removal
 * to Sweep.
 */
#include "core/cache.h"

namespace qm {

void Cache::Set(const std::string& key, std::any value, std::chrono::nanoseconds expiry) {
  Entry e{std::move(value), std::nullopt};
  if (expiry == kDefaultExpiry) expiry = default_expiry_;
  // kNoExpiry is negative, so `expires` stays empty and the entry lives until it is deleted or
  // overwritten.
  if (expiry > std::chrono::nanoseconds::zero()) {
    e.expires = now_() + std::chrono::duration_cast<Clock::duration>(expiry);
  }
  std::unique_lock lock(mu_);
  items_[key] = std::move(e);
}

std::optional<std::any> Cache::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return std::nullopt;
  if (it->second.expires && *it->second.expires <= now_()) return std::nullopt;
  return it->second.value;
}

void Cache::Delete(const std::string& key) {
  std::unique_lock lock(mu_);
  items_.erase(key);
}

size_t Cache::Sweep() {
  std::unique_lock lock(mu_);
  auto now = now_();
  size_t n = 0;
  for (auto it = items_.begin(); it != items_.end();) {
    if (it->second.expires && *it->second.expires <= now) {
      it = items_.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

size_t Cache::Size() const {
  // Includes expired entries that have not been swept yet.
  std::shared_lock lock(mu_);
  return items_.size();
}

}  // namespace qm
