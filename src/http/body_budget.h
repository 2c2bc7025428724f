#pragma once
// A bound on the bytes of request bodies held in memory at once, shared by every connection
// of every server given the same budget: however many clients upload at once, the bodies
// waiting to be read or handled never pass the maximum. A request that would pass it is
// answered 503 with Retry-After instead of being read. A second bound, per holder key (the
// client's address), keeps one client from taking the whole budget.
//
// Thread safety: every member may be called from any thread at the same time.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qm::http {

class BodyBudget {
 public:
  // `max_per_key`: the most one key may hold at once (0: no such bound).
  explicit BodyBudget(size_t max_bytes, size_t max_per_key = 0)
      : max_(max_bytes), max_per_key_(max_per_key) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `n` bytes for `key` ("" for a holder without a key: only the total bound applies);
  // false (and nothing taken) when that would pass either maximum.
  bool TryTake(size_t n, const std::string& key = {});
  void Give(size_t n, const std::string& key = {});

  size_t held() const { return held_.load(std::memory_order_relaxed); }
  size_t max() const { return max_; }
  size_t max_per_key() const { return max_per_key_; }
  size_t HeldBy(const std::string& key) const;

 private:
  bool TryTakeTotal(size_t n);

  const size_t max_;
  const size_t max_per_key_;
  std::atomic<size_t> held_{0};
  mutable std::mutex keys_mu_;
  std::unordered_map<std::string, size_t> held_by_key_;  // only keys holding bytes
};

// Bytes one request holds of a budget; given back when reset or destroyed. Move-only. A hold
// without a budget takes everything it is asked for (no bound).
class BodyHold {
 public:
  BodyHold() = default;
  explicit BodyHold(std::shared_ptr<BodyBudget> budget, std::string key = {})
      : budget_(std::move(budget)), key_(std::move(key)) {}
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
  std::string key_;
  size_t bytes_ = 0;
};

}  // namespace qm::http
