/*
 * Checks the limiter with real threads: the bound on concurrent permits, first-come order, single
 * release of moved permits, and refusal when the queue is full. The tests poll active() and
 * waiting() to learn that threads have reached the expected state, then let them go by opening a
 * gate or dropping a held permit. Final counts are read after the threads are joined.
 */
#include "auth/derivation_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qm::auth {
namespace {

// Polls `condition` until it holds or ten seconds pass.
bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A gate that holds threads until opened.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }
  // Nothing closes the gate again, so a thread that reaches Wait after this passes straight
  // through.
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct GateOpener {
  Gate& gate;
  ~GateOpener() { gate.Open(); }
};

TEST(DerivationLimiterTest, LetsAtMostTheLimitRunAndQueuesTheRest) {
  DerivationLimiter limiter;  // default: 2
  EXPECT_EQ(limiter.max_concurrent(), 2u);
  Gate gate;
  std::atomic<int> running = 0, most_running = 0, finished = 0;
  // Each jthread joins in its destructor, and locals are destroyed in reverse order, so the opener
  // declared below frees the threads before these joins begin.
  std::vector<std::jthread> threads;
  const GateOpener opener{gate};  // so a failed assertion cannot leave threads blocked
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      auto permit = limiter.Acquire();
      const int now_running = ++running;
      int seen = most_running.load();
      // Raises most_running to now_running unless a higher value is already there. A failed
      // exchange reloads seen: if this thread has 2 and read 0 but another has just stored 1, seen
      // becomes 1 and the next round stores 2.
      while (now_running > seen && !most_running.compare_exchange_weak(seen, now_running)) {
      }
      gate.Wait();
      --running;
      ++finished;
    });
  }
  // Six callers against a limit of two leave four queued, and the closed gate keeps it so.
  ASSERT_TRUE(Eventually([&] { return limiter.active() == 2 && limiter.waiting() == 4; }));
  EXPECT_EQ(running.load(), 2);

  gate.Open();
  threads.clear();  // joins
  EXPECT_EQ(finished.load(), 6);
  EXPECT_EQ(most_running.load(), 2);
  EXPECT_EQ(limiter.active(), 0u);
  EXPECT_EQ(limiter.waiting(), 0u);
}

TEST(DerivationLimiterTest, AdmitsWaitersInArrivalOrder) {
  DerivationLimiter limiter(1);
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::jthread> threads;
  // Declared after the threads so it is released before they are joined, even on failure.
  std::optional<DerivationLimiter::Permit> held(limiter.Acquire());
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      auto permit = limiter.Acquire();
      std::lock_guard lock(mu);
      // Runs while the permit is held, and with a limit of 1 no other thread is admitted
      // meanwhile, so the order of pushes is the order of admission.
      order.push_back(i);
    });
    // Each waiter queues before the next one starts.
    ASSERT_TRUE(Eventually([&] { return limiter.waiting() == static_cast<size_t>(i + 1); }));
  }
  // Starts the chain: each waiter's permit, destroyed as its thread ends, admits the next.
  held.reset();
  threads.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(DerivationLimiterTest, AMovedPermitIsReleasedOnce) {
  DerivationLimiter limiter(0);  // taken as 1
  EXPECT_EQ(limiter.max_concurrent(), 1u);
  {
    auto first = limiter.Acquire();
    // The move takes the limiter pointer and leaves null behind, so the count stays at 1 and first
    // releases nothing later.
    auto moved = std::move(first);
    EXPECT_EQ(limiter.active(), 1u);
    { auto gone = std::move(moved); }
    EXPECT_EQ(limiter.active(), 0u);
    first = limiter.Acquire();  // assigning to a moved-from permit
    EXPECT_EQ(limiter.active(), 1u);
  }
  EXPECT_EQ(limiter.active(), 0u);
}

TEST(DerivationLimiterTest, TryAcquireRefusesAtOnceWhenTooManyAreWaiting) {
  DerivationLimiter limiter(1);
  std::optional<DerivationLimiter::Permit> held = limiter.TryAcquire(2);
  ASSERT_TRUE(held.has_value()) << "a free slot is granted whatever the bound";
  std::atomic<int> admitted{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    // The two waiters find zero and one callers queued, both below the bound of 2, so both block.
    waiters.emplace_back([&] {
      auto p = limiter.TryAcquire(2);
      if (p) ++admitted;
    });
  }
  ASSERT_TRUE(Eventually([&] { return limiter.waiting() == 2; }));
  // The third waiter would pass the bound: refused without blocking.
  EXPECT_FALSE(limiter.TryAcquire(2).has_value());
  // The refused call drew no ticket, so the queue is unchanged.
  EXPECT_EQ(limiter.waiting(), 2u);
  held.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(admitted.load(), 2);
  EXPECT_EQ(limiter.active(), 0u);
}

}  // namespace
}  // namespace qm::auth
