#pragma once
// A counting semaphore that bounds how many Argon2 derivations run at once. Each derivation
// holds 64 MiB, so without a bound a flood of login attempts would exhaust memory; with it,
// extra callers wait their turn, first come first served, and each still gets its answer.
//
// Thread safety: every member may be called from any thread at the same time. A Permit must
// not outlive the limiter that granted it.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace qm::auth {

class DerivationLimiter {
 public:
  // Admission to run one derivation; released when destroyed. Move-only.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : limiter_(other.limiter_) { other.limiter_ = nullptr; }
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

   private:
    friend class DerivationLimiter;
    explicit Permit(DerivationLimiter* limiter) : limiter_(limiter) {}
    DerivationLimiter* limiter_;
  };

  // `max_concurrent` of 0 is taken as 1.
  explicit DerivationLimiter(size_t max_concurrent = 2);
  DerivationLimiter(const DerivationLimiter&) = delete;
  DerivationLimiter& operator=(const DerivationLimiter&) = delete;

  // Blocks until fewer than `max_concurrent` permits are out and every earlier caller has
  // been admitted, then grants one.
  Permit Acquire();
  // As Acquire, but refuses at once (nullopt) when `max_waiting` or more callers are already
  // blocked, so a flood of attempts cannot tie up every thread that calls it.
  std::optional<Permit> TryAcquire(size_t max_waiting);

  size_t max_concurrent() const { return max_concurrent_; }
  // Permits currently out, and callers blocked in Acquire (for status pages and tests).
  size_t active() const;
  size_t waiting() const;

 private:
  void Release();

  const size_t max_concurrent_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t active_ = 0;
  // Tickets give waiting callers their order: a caller enters when its ticket is next_admit_.
  uint64_t next_ticket_ = 0;
  uint64_t next_admit_ = 0;
};

}  // namespace qm::auth
