#include "http/worker_pool.h"

#include <algorithm>

namespace qm::http {

WorkerPool::WorkerPool(unsigned threads) {
  threads = std::max(threads, 1u);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) slots_.push_back(std::make_unique<Slot>());
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this, slot = slots_[i].get()] { Run(*slot); });
  }
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Submit(std::function<void()> task) {
  Slot* wake = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    queue_.push_back(std::move(task));
    if (waking_ == 0) wake = TakeIdleLocked();  // else the one on its way passes it on
  }
  // Outside the lock, so the woken worker does not at once block on it.
  if (wake) wake->cv.notify_one();
}

WorkerPool::Slot* WorkerPool::TakeIdleLocked() {
  if (idle_.empty()) return nullptr;
  Slot* w = idle_.back();
  idle_.pop_back();
  w->woken = true;
  ++waking_;
  return w;
}

void WorkerPool::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(queue_);
    for (Slot* w : idle_) w->woken = true;
    idle_.clear();
  }
  for (auto& slot : slots_) slot->cv.notify_one();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // Destroyed outside the lock: a task's captures may own objects whose destructors submit.
  dropped.clear();
}

void WorkerPool::Run(Slot& me) {
  std::unique_lock lock(mu_);
  for (;;) {
    while (queue_.empty() && !stopped_) {
      me.woken = false;
      idle_.push_back(&me);
      me.cv.wait(lock, [&] { return me.woken; });
      if (!stopped_) --waking_;
    }
    if (stopped_) return;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    // Tasks left behind and nobody on the way for them: pass the wake-up on.
    Slot* next = !queue_.empty() && waking_ == 0 ? TakeIdleLocked() : nullptr;
    lock.unlock();
    if (next) next->cv.notify_one();
    task();
    task = nullptr;  // captures released before the lock is taken again
    lock.lock();
  }
}

}  // namespace qm::http
