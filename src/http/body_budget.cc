#include "http/body_budget.h"

namespace qm::http {

bool BodyBudget::TryTake(size_t n) {
  size_t cur = held_.load(std::memory_order_relaxed);
  do {
    if (n > max_ || cur > max_ - n) return false;
  } while (!held_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

void BodyBudget::Give(size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

BodyHold::BodyHold(BodyHold&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(other.bytes_) {
  other.bytes_ = 0;
}

BodyHold& BodyHold::operator=(BodyHold&& other) noexcept {
  if (this != &other) {
    Reset();
    budget_ = std::move(other.budget_);
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

bool BodyHold::GrowTo(size_t total) {
  if (total <= bytes_) return true;
  if (budget_ && !budget_->TryTake(total - bytes_)) return false;
  bytes_ = total;
  return true;
}

void BodyHold::Reset() {
  if (budget_ && bytes_ > 0) budget_->Give(bytes_);
  bytes_ = 0;
}

}  // namespace qm::http
