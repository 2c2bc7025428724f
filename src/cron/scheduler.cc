#include "cron/scheduler.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/log.h"

namespace qm::cron {
namespace {

// The timer waits on the steady clock, which does not see the wall clock being stepped or
// time spent suspended; re-reading the time source this often bounds how late a run can
// be after such a jump. It costs a few wake-ups a minute.
constexpr auto kMaxSleep = std::chrono::seconds(10);

// A clock set back by more than this makes every job's next run be recomputed; smaller
// corrections are left alone so that a run is not repeated over a second of adjustment.
constexpr auto kClockSetBack = std::chrono::minutes(1);

}  // namespace

Scheduler::Scheduler(NowFn now) : now_(std::move(now)) {}

Scheduler::~Scheduler() { Stop(); }

Status Scheduler::Add(std::string name, std::string_view expr, std::function<void()> job) {
  auto schedule = Schedule::Parse(expr);
  if (!schedule) return std::unexpected(schedule.error());
  if (!job) return Failf("cron job \"{}\" has no function to run", name);
  std::lock_guard lock(mu_);
  const TimePoint next = schedule->Next(now_());
  jobs_.push_back(Job{std::move(name), std::move(*schedule), std::move(job), next});
  wake_ = true;
  wake_cv_.notify_all();
  return Ok();
}

void Scheduler::Start() {
  std::lock_guard lifecycle(lifecycle_mu_);
  if (timer_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    // Jobs added long before Start must not fire at once for the minutes in between.
    const TimePoint now = now_();
    for (Job& job : jobs_) job.next = job.schedule.Next(now);
    wake_ = false;
  }
  timer_ = std::jthread([this](std::stop_token stop) { Loop(std::move(stop)); });
}

void Scheduler::Stop() {
  std::lock_guard lifecycle(lifecycle_mu_);
  if (timer_.joinable()) {
    timer_.request_stop();  // interrupts the condition-variable wait
    timer_.join();
  }
  std::vector<Run> runs;
  {
    std::lock_guard lock(mu_);
    runs.swap(runs_);
  }
  // Joined outside mu_: a run may take long, and Add/Wake should not block meanwhile.
  for (Run& run : runs) run.thread.join();
}

void Scheduler::Wake() {
  std::lock_guard lock(mu_);
  wake_ = true;
  wake_cv_.notify_all();
}

std::optional<TimePoint> Scheduler::NextRun(std::string_view name) {
  std::lock_guard lock(mu_);
  for (const Job& job : jobs_) {
    if (job.name == name) return job.next;
  }
  return std::nullopt;
}

void Scheduler::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  TimePoint last_seen = now_();
  while (!stop.stop_requested()) {
    const TimePoint now = now_();
    if (now < last_seen - kClockSetBack) {
      for (Job& job : jobs_) job.next = job.schedule.Next(now);
    }
    last_seen = now;
    ReapFinishedRuns();

    TimePoint due = TimePoint::max();
    for (Job& job : jobs_) {
      if (job.next <= now) {
        Launch(job);
        job.next = job.schedule.Next(now);
      }
      due = std::min(due, job.next);
    }

    wake_ = false;
    std::chrono::system_clock::duration sleep = kMaxSleep;
    if (due != TimePoint::max()) sleep = std::min(sleep, due - now);
    wake_cv_.wait_for(lock, stop, sleep, [this] { return wake_; });
  }
}

void Scheduler::Launch(const Job& job) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  runs_.reserve(runs_.size() + 1);  // so that storing the started thread cannot fail
  try {
    // The run gets its own copy of the function: concurrent runs of one job share no state
    // through it. No try/catch around fn(): callers wrap jobs with their own handling.
    std::jthread thread([fn = job.fn, done] {
      fn();
      done->store(true, std::memory_order_release);
    });
    runs_.push_back(Run{std::move(thread), std::move(done)});
  } catch (const std::system_error& e) {
    QM_LOG("cron: cannot start a thread for job {}: {}", job.name, e.what());
  }
}

void Scheduler::ReapFinishedRuns() {
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      it->thread.join();  // the function has returned; only the thread's exit remains
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace qm::cron
