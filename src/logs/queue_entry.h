#pragma once
// Internal to LogService: one entry of the queue registry — the open queue, its name parts,
// and the wake-up its worker waits on between polls.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "diskqueue/queue.h"
#include "logs/log_service.h"

namespace qm::logs {

struct LogService::QueueEntry {
  std::string name;   // "<token>/<kind>"
  std::string token;
  std::string kind;
  std::shared_ptr<diskqueue::Queue> queue;
  std::atomic<bool> removed{false};  // its source was removed; the queue is closed for good

  // An append happened since the worker last looked.
  void Wake() {
    {
      std::lock_guard lock(mu_);
      signaled_ = true;
    }
    cv_.notify_all();
  }
  // Called by the worker right before it looks at the queue.
  void ClearWake() {
    std::lock_guard lock(mu_);
    signaled_ = false;
  }
  // Until woken, `timeout` passes or stop is requested.
  void WaitForWork(std::stop_token stop, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, stop, timeout, [this] { return signaled_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool signaled_ = false;
};

}  // namespace qm::logs
