/*
 * Hands out permits in ticket order. A caller takes a ticket under the mutex and sleeps until that
 * ticket is next and a slot is free. The resulting Permit returns the slot through Release when it
 * is destroyed or overwritten, which wakes the sleepers to look again.
 */
#include "auth/derivation_limiter.h"

#include <algorithm>

namespace qm::auth {

DerivationLimiter::DerivationLimiter(size_t max_concurrent)
    : max_concurrent_(std::max<size_t>(max_concurrent, 1)) {}

DerivationLimiter::Permit& DerivationLimiter::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // Gives back the slot already held first; otherwise it would stay counted in active_ for good.
    if (limiter_ != nullptr) limiter_->Release();
    limiter_ = other.limiter_;
    other.limiter_ = nullptr;
  }
  return *this;
}

DerivationLimiter::Permit::~Permit() {
  if (limiter_ != nullptr) limiter_->Release();
}

DerivationLimiter::Permit DerivationLimiter::Acquire() {
  std::unique_lock lock(mu_);
  const uint64_t ticket = next_ticket_++;
  cv_.wait(lock, [&] { return ticket == next_admit_ && active_ < max_concurrent_; });
  ++next_admit_;
  ++active_;
  // The next ticket holder may also fit if a slot is still free.
  cv_.notify_all();
  return Permit(this);
}

std::optional<DerivationLimiter::Permit> DerivationLimiter::TryAcquire(size_t max_waiting) {
  std::unique_lock lock(mu_);
  // Callers holding a ticket and not yet admitted are the ones waiting.
  size_t waiting = static_cast<size_t>(next_ticket_ - next_admit_);
  bool free_now = waiting == 0 && active_ < max_concurrent_;
  // Refused before a ticket is drawn: next_admit_ could never pass an abandoned ticket, and all
  // later callers would block. With max_waiting 2, a caller finding one waiter queues and one
  // finding two is refused.
  if (!free_now && waiting >= max_waiting) return std::nullopt;
  const uint64_t ticket = next_ticket_++;
  cv_.wait(lock, [&] { return ticket == next_admit_ && active_ < max_concurrent_; });
  ++next_admit_;
  ++active_;
  cv_.notify_all();
  return Permit(this);
}

void DerivationLimiter::Release() {
  {
    std::lock_guard lock(mu_);
    --active_;
  }
  // Wakes all, since only the holder of the next ticket can go on and notify_one might pick
  // another.
  cv_.notify_all();
}

size_t DerivationLimiter::active() const {
  std::lock_guard lock(mu_);
  return active_;
}

size_t DerivationLimiter::waiting() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(next_ticket_ - next_admit_);
}

}  // namespace qm::auth
