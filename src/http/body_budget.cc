/*
 * Counts body bytes in an atomic total and, for keyed holders, in a map under a mutex. BodyHold
 * remembers what it took and gives back exactly that, under the same key.
 */
#include "http/body_budget.h"

#include <algorithm>

namespace qm::http {

bool BodyBudget::TryTakeTotal(size_t n) {
  size_t cur = held_.load(std::memory_order_relaxed);
  do {
    // Testing n first keeps max_ - n from wrapping. With a maximum of 100 and 60 held, 41 is
    // refused because 60 > 59.
    if (n > max_ || cur > max_ - n) return false;
  } while (!held_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

bool BodyBudget::TryTake(size_t n, const std::string& key) {
  if (key.empty() || max_per_key_ == 0) return TryTakeTotal(n);
  std::lock_guard lock(keys_mu_);
  size_t& mine = held_by_key_[key];
  // The total is taken last, so a refusal by the key's bound leaves nothing to undo.
  if (n > max_per_key_ || mine > max_per_key_ - n || !TryTakeTotal(n)) {
    // The lookup above may have just created this entry.
    if (mine == 0) held_by_key_.erase(key);
    return false;
  }
  mine += n;
  return true;
}

void BodyBudget::Give(size_t n, const std::string& key) {
  held_.fetch_sub(n, std::memory_order_relaxed);
  if (key.empty() || max_per_key_ == 0) return;
  std::lock_guard lock(keys_mu_);
  auto it = held_by_key_.find(key);
  if (it == held_by_key_.end()) return;
  it->second -= std::min(it->second, n);
  if (it->second == 0) held_by_key_.erase(it);
}

size_t BodyBudget::HeldBy(const std::string& key) const {
  std::lock_guard lock(keys_mu_);
  auto it = held_by_key_.find(key);
  return it == held_by_key_.end() ? 0 : it->second;
}

BodyHold::BodyHold(BodyHold&& other) noexcept
    : budget_(std::move(other.budget_)), key_(std::move(other.key_)), bytes_(other.bytes_) {
  other.bytes_ = 0;
}

BodyHold& BodyHold::operator=(BodyHold&& other) noexcept {
  if (this != &other) {
    // Returns this hold's own bytes before the budget and key they belong to are replaced.
    Reset();
    budget_ = std::move(other.budget_);
    key_ = std::move(other.key_);
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

bool BodyHold::GrowTo(size_t total) {
  if (total <= bytes_) return true;
  // Asks only for the difference: growing from 20 to 30 takes 10.
  if (budget_ && !budget_->TryTake(total - bytes_, key_)) return false;
  bytes_ = total;
  return true;
}

void BodyHold::Reset() {
  if (budget_ && bytes_ > 0) budget_->Give(bytes_, key_);
  bytes_ = 0;
}

}  // namespace qm::http
