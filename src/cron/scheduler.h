#pragma once
// Runs registered jobs at the minutes their cron schedules select, in local time.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "cron/schedule.h"

namespace qm::cron {

// Where the scheduler reads the current time. Must not call back into the Scheduler.
using NowFn = std::function<TimePoint()>;

inline TimePoint SystemNow() { return std::chrono::system_clock::now(); }

// A timer thread that starts each job whenever its schedule comes due.
//
// Runs: every due run starts on a thread of its own, with its own copy of the job function,
// so a run still going never delays or skips the next run of the same job or any other job.
// The scheduler adds no exception handling: an exception escaping a job ends the process
// (std::terminate), so callers wrap jobs in their own crash handling.
//
// Missed minutes: if the clock jumps forward past several due minutes (suspend, clock
// step), each job that came due runs once, then resumes from the new time. If the clock is
// set back by more than a minute, every job's next run is recomputed from the new time.
//
// Thread safety: Add and Wake may be called from any thread at any time, before or after
// Start. Start and Stop may be called from any thread except a job's own run.
class Scheduler {
 public:
  // `now` is the time source; tests pass a fake clock and call Wake after moving it.
  explicit Scheduler(NowFn now = SystemNow);
  ~Scheduler();  // Stop()

  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Registers `job` under `expr` (see Schedule for the syntax). Returns the parse error for a
  // bad expression, and an error for an empty job; nothing is registered then. The name
  // identifies the job in log lines and NextRun; names need not be unique.
  Status Add(std::string name, std::string_view expr, std::function<void()> job);

  // Starts the timer thread; the first run of each job is the first due minute strictly
  // after this call. Does nothing when already started.
  void Start();

  // Stops the timer thread at once (it never waits out its sleep), then waits for runs in
  // progress to finish, so after Stop no job is running. A hanging job makes Stop hang.
  // Does nothing when not started; Start may be called again afterwards.
  void Stop();

  // Makes the timer thread read the clock again now instead of at its next due time.
  void Wake();

  // When the first job registered under `name` runs next; nothing for an unknown name.
  // Before Start the time is as computed at Add, and Start computes it afresh.
  std::optional<TimePoint> NextRun(std::string_view name);

 private:
  struct Job {
    std::string name;
    Schedule schedule;
    std::function<void()> fn;
    TimePoint next;
  };
  struct Run {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void Loop(std::stop_token stop);
  void Launch(const Job& job);  // requires mu_
  void ReapFinishedRuns();      // requires mu_

  const NowFn now_;
  std::mutex lifecycle_mu_;  // serialises Start and Stop

  std::mutex mu_;
  std::condition_variable_any wake_cv_;
  std::vector<Job> jobs_;  // guarded by mu_
  bool wake_ = false;      // guarded by mu_
  std::vector<Run> runs_;  // guarded by mu_; finished runs are joined on the next tick

  std::jthread timer_;  // guarded by lifecycle_mu_
};

}  // namespace qm::cron
