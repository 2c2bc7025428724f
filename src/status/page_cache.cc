#include "status/page_cache.h"

#include "core/log.h"

namespace qm::status {

Result<std::shared_ptr<const Rendered>> PageCache::Get(const Builder& build) {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  if (last_ && !stale_ && now - at_ < max_age_) return last_;
  // Whatever the outcome, the next attempt waits max_age (a failing build is not retried
  // on every request).
  at_ = now;
  stale_ = false;
  ++builds_;
  auto built = build();
  if (!built) {
    if (last_) {
      QM_LOG("ERROR rebuilding the status page (the previous one stays): {}",
             built.error().message);
      return last_;
    }
    stale_ = true;
    return std::unexpected(built.error());
  }
  last_ = std::move(*built);
  return last_;
}

void PageCache::Invalidate() {
  std::lock_guard lock(mu_);
  stale_ = true;
}

int64_t PageCache::builds() const {
  std::lock_guard lock(mu_);
  return builds_;
}

}  // namespace qm::status
