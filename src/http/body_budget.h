#pragma once
// A bound on the bytes of request bodies held in memory at once, shared by every connection
// of every server given the same budget: however many clients upload at once, the bodies
// waiting to be read or handled never pass the maximum. A request that would pass it is
// answered 503 with Retry-After instead of being read.
//
// Thread safety: every member may be called from any thread at the same time.
#include <atomic>
#include <cstddef>
#include <memory>

namespace qm::http {

class BodyBudget {
 public:
  explicit BodyBudget(size_t max_bytes) : max_(max_bytes) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `n` bytes; false (and nothing taken) when that would pass the maximum.
  bool TryTake(size_t n);
  void Give(size_t n);

  size_t held() const { return held_.load(std::memory_order_relaxed); }
  size_t max() const { return max_; }

 private:
  const size_t max_;
  std::atomic<size_t> held_{0};
};

// Bytes one request holds of a budget; given back when reset or destroyed. Move-only. A hold
// without a budget takes everything it is asked for (no bound).
class BodyHold {
 public:
  BodyHold() = default;
  explicit BodyHold(std::shared_ptr<BodyBudget> budget) : budget_(std::move(budget)) {}
  BodyHold(BodyHold&& other) noexcept;
  BodyHold& operator=(BodyHold&& other) noexcept;
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;
  ~BodyHold() { Reset(); }

  // Makes the hold at least `total` bytes; false when the budget cannot give the difference.
  bool GrowTo(size_t total);
  void Reset();
  size_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<BodyBudget> budget_;
  size_t bytes_ = 0;
};

}  // namespace qm::http
