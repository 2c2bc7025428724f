#pragma once
// A fixed number of threads running submitted tasks in FIFO order. The HTTP server runs its
// handlers here so that I/O threads never block on them.
//
// Thread-safe: Submit and Stop may be called from any thread (not from a task for Stop).
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::http {

class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();  // Stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task. Tasks that must not throw: an escaping exception ends the process.
  // After Stop() the task is dropped (destroyed without running).
  void Submit(std::function<void()> task);

  // Lets running tasks finish, drops queued ones and joins the threads. Idempotent.
  void Stop();

 private:
  void Run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> queue_;
  bool stopped_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace qm::http
