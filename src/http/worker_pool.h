#pragma once
// A fixed number of threads running submitted tasks in FIFO order. The HTTP server runs its
// handlers here so that I/O threads never block on them.
//
// A task goes to the worker that went idle last: its stack, its allocator arena and the data
// its last request touched are still in the CPU caches, where the one idle longest has lost
// them. (A plain condition variable wakes waiters roughly in arrival order, which spreads a
// steady trickle of requests over every thread in turn.)
//
// A burst of tasks from one thread (say, the answers of every request one disk sync made
// durable) costs the submitter one wake-up, not one per task: a submitter wakes a worker only
// when none is already on its way, and a woken worker that leaves tasks behind in the queue
// wakes the next one. The wake-ups are spread over the workers, and each task still finds a
// worker of its own as fast as the workers come up.
//
// Thread-safe: Submit and Stop may be called from any thread (not from a task for Stop).
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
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
  // A worker's own wake-up: it waits on its condition variable until handed a task.
  struct Slot {
    std::condition_variable cv;
    bool woken = false;  // guarded by mu_
  };

  void Run(Slot& me);
  // Marks the most recently idle worker woken; returns it for a notify outside the lock.
  Slot* TakeIdleLocked();

  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::unique_ptr<Slot>> slots_;  // one per thread, for the pool's lifetime
  std::vector<Slot*> idle_;                    // the idle workers, most recently idle last
  size_t waking_ = 0;  // workers woken that have not yet taken a task
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace qm::http
