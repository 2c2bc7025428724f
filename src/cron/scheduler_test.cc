#include "cron/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "cron/test_timezone.h"

namespace qm::cron {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

TimePoint Utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  using namespace std::chrono;
  return sys_days(year_month_day(year(y), month(mo), day(d))) + hours(h) + minutes(mi) + seconds(s);
}

class FakeClock {
 public:
  explicit FakeClock(TimePoint t) : now_(t) {}
  TimePoint Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(TimePoint t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_;
};

// Polls `done` until it holds or a generous deadline passes (then the test fails).
bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A gate that runs wait on until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class SchedulerTest : public ::testing::Test {
 protected:
  // Moves the fake clock and makes the scheduler look at it.
  void SetTime(TimePoint t) {
    clock_.Set(t);
    scheduler_.Wake();
  }

  ScopedTimeZone tz_{"UTC0"};
  FakeClock clock_{Utc(2024, 10, 11, 13, 4, 30)};
  Scheduler scheduler_{[this] { return clock_.Now(); }};
};

TEST_F(SchedulerTest, RunsEachJobAtItsMinutesOnOtherThreads) {
  std::atomic<int> every_minute = 0, every_five = 0, at_45 = 0;
  std::mutex ids_mu;
  std::set<std::thread::id> run_threads;
  auto counting = [&](std::atomic<int>& n) {
    return [&] {
      {
        std::lock_guard lock(ids_mu);
        run_threads.insert(std::this_thread::get_id());
      }
      ++n;
    };
  };
  ASSERT_TRUE(scheduler_.Add("sendAlerts", "* * * * *", counting(every_minute)));
  ASSERT_TRUE(scheduler_.Add("createAlerts", "*/5 * * * *", counting(every_five)));
  ASSERT_TRUE(scheduler_.Add("removeOldLogs", "45 * * * *", counting(at_45)));
  scheduler_.Start();

  for (int m = 5; m <= 45; ++m) {
    SetTime(Utc(2024, 10, 11, 13, m));
    const int want_minute = m - 4, want_five = m / 5, want_45 = m >= 45 ? 1 : 0;
    ASSERT_TRUE(WaitFor([&] {
      return every_minute == want_minute && every_five == want_five && at_45 == want_45;
    })) << "at 13:"
        << m << ": " << every_minute << " " << every_five << " " << at_45;
  }
  scheduler_.Stop();  // joins every run, so the counts below are final
  EXPECT_EQ(every_minute, 41);
  EXPECT_EQ(every_five, 9);
  EXPECT_EQ(at_45, 1);
  EXPECT_FALSE(run_threads.contains(std::this_thread::get_id()));
}

TEST_F(SchedulerTest, SlowRunDoesNotBlockOrSkipTheNextRun) {
  Gate gate;
  std::atomic<int> started = 0, finished = 0, other = 0;
  std::mutex ids_mu;
  std::set<std::thread::id> run_threads;
  ASSERT_TRUE(scheduler_.Add("slow", "* * * * *", [&] {
    {
      std::lock_guard lock(ids_mu);
      run_threads.insert(std::this_thread::get_id());
    }
    ++started;
    gate.Wait();
    ++finished;
  }));
  ASSERT_TRUE(scheduler_.Add("other", "* * * * *", [&] { ++other; }));
  scheduler_.Start();

  for (int i = 1; i <= 3; ++i) {
    SetTime(Utc(2024, 10, 11, 13, 4 + i));
    ASSERT_TRUE(WaitFor([&] { return started == i && other == i; })) << "minute " << i;
  }
  // Three runs of the same job are blocked at once, each on its own thread.
  EXPECT_EQ(finished, 0);
  {
    std::lock_guard lock(ids_mu);
    EXPECT_EQ(run_threads.size(), 3u);
  }
  gate.Open();
  scheduler_.Stop();
  EXPECT_EQ(finished, 3);
}

TEST_F(SchedulerTest, StopWaitsForRunsInProgressAndStartWorksAgain) {
  std::atomic<int> started = 0, finished = 0;
  ASSERT_TRUE(scheduler_.Add("backupDB", "* * * * *", [&] {
    ++started;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ++finished;
  }));
  scheduler_.Stop();  // not started: nothing to do
  scheduler_.Start();
  scheduler_.Start();  // already started: nothing to do
  SetTime(Utc(2024, 10, 11, 13, 5));
  ASSERT_TRUE(WaitFor([&] { return started == 1; }));
  scheduler_.Stop();
  EXPECT_EQ(finished, 1);

  // While stopped, minutes pass without runs; after Start the first run is the next minute.
  clock_.Set(Utc(2024, 10, 11, 13, 20, 30));
  scheduler_.Start();
  SetTime(Utc(2024, 10, 11, 13, 21));
  ASSERT_TRUE(WaitFor([&] { return started == 2; }));
  scheduler_.Stop();
  EXPECT_EQ(started, 2);
  EXPECT_EQ(finished, 2);
}

TEST_F(SchedulerTest, AddReportsBadExpressionsAndWorksWhileRunning) {
  EXPECT_EQ(scheduler_.NextRun("late"), std::nullopt);
  auto bad = scheduler_.Add("x", "61 * * * *", [] {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message,
            "bad cron expression \"61 * * * *\": minute: 61 is out of range 0-59");
  auto empty = scheduler_.Add("nothing", "* * * * *", nullptr);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "cron job \"nothing\" has no function to run");

  scheduler_.Start();
  std::atomic<int> runs = 0;
  ASSERT_TRUE(scheduler_.Add("late", "*/5 * * * *", [&] { ++runs; }));
  EXPECT_EQ(scheduler_.NextRun("late"), Utc(2024, 10, 11, 13, 5));
  SetTime(Utc(2024, 10, 11, 13, 5));
  ASSERT_TRUE(WaitFor([&] { return runs == 1; }));
  scheduler_.Stop();
  EXPECT_EQ(runs, 1);
}

TEST_F(SchedulerTest, ClockJumpsRunOnceForwardAndRecomputeBackward) {
  std::atomic<int> runs = 0;
  ASSERT_TRUE(scheduler_.Add("tick", "* * * * *", [&] { ++runs; }));
  scheduler_.Start();
  // Ten due minutes at once collapse into one run, and the schedule resumes from there.
  SetTime(Utc(2024, 10, 11, 13, 14, 10));
  ASSERT_TRUE(WaitFor([&] { return runs == 1; }));
  SetTime(Utc(2024, 10, 11, 13, 15));
  ASSERT_TRUE(WaitFor([&] { return runs == 2; }));
  // Set back three hours: the next run is the next minute of the new time, not 13:16.
  EXPECT_EQ(scheduler_.NextRun("tick"), Utc(2024, 10, 11, 13, 16));
  SetTime(Utc(2024, 10, 11, 10, 0, 30));
  ASSERT_TRUE(WaitFor([&] { return scheduler_.NextRun("tick") == Utc(2024, 10, 11, 10, 1); }));
  SetTime(Utc(2024, 10, 11, 10, 1));
  ASSERT_TRUE(WaitFor([&] { return runs == 3; }));
  scheduler_.Stop();
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace qm::cron
