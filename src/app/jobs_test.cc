/*
 * Checks the jobs table, its development-mode filter and the panic wrapper without starting a
 * scheduler. The filter is tested on a fixed table with empty work, so its expected names do not
 * depend on the real rows. The real table is only inspected for order and for schedules that
 * parse; none of its work is run. The wrapper is tested both in-process, where the rethrown
 * exception can be caught, and in a child process, where it ends a thread.
 */
#include "app/jobs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

#include "app/panic.h"

namespace qm::app {
namespace {

// Twelve rows whose work does nothing; six of them are marked for development mode.
std::vector<JobRow> FullTable() {
  // The schedule and development-mode column of every job the server has.
  struct Spec {
    const char* schedule;
    const char* name;
    bool dev;
  };
  std::vector<JobRow> rows;
  for (const Spec& s :
       {Spec{"45 * * * *", "removeOldLogs", false}, Spec{"*/5 * * * *", "createAlerts", false},
        Spec{"*/8 * * * *", "clearFiringAlerts", true}, Spec{"*/5 * * * *", "runDBMetrics", true},
        Spec{"* * * * *", "sendAlerts", false}, Spec{"55 0 * * *", "backupDB", false},
        Spec{"* * * * *", "createCronAlerts", true}, Spec{"* * * * *", "websiteMonitors", true},
        Spec{"*/5 * * * *", "createHostAlertsTask", false},
        Spec{"35 0 * * *", "removeOldWebsiteMonitors", true},
        Spec{"50 0 * * *", "removeOldBackups", false},
        Spec{"10 0 * * *", "removeOldCronLogs", true}}) {
    // The values follow JobRow's field order. Schedule and name are both strings, so swapping them
    // would still compile.
    rows.push_back({s.schedule, s.name, [](const Environment&) {}, s.dev});
  }
  return rows;
}

TEST(Jobs, DevelopmentModeKeepsOnlyItsRowsInOrder) {
  auto all = ApplicableJobs(FullTable(), false);
  EXPECT_EQ(all.size(), 12u);
  std::vector<std::string> dev;
  for (const auto& r : ApplicableJobs(FullTable(), true)) dev.push_back(r.name);
  // Comparing whole vectors checks the order as well as the selection.
  EXPECT_EQ(dev, (std::vector<std::string>{"clearFiringAlerts", "runDBMetrics", "createCronAlerts",
                                           "websiteMonitors", "removeOldWebsiteMonitors",
                                           "removeOldCronLogs"}));
}

TEST(Jobs, TheBuiltTableFollowsTheOrderAndParses) {
  static const std::vector<std::string> kOrder = {"removeOldLogs",
                                                  "removeOldInternalLogs",
                                                  "createAlerts",
                                                  "clearFiringAlerts",
                                                  "runDBMetrics",
                                                  "sendAlerts",
                                                  "backupDB",
                                                  "createCronAlerts",
                                                  "websiteMonitors",
                                                  "createHostAlertsTask",
                                                  "removeOrphanProcs",
                                                  "removeOldWebsiteMonitors",
                                                  "removeOldBackups",
                                                  "removeOldCronLogs",
                                                  "removeOldMetrics",
                                                  "rollUpStatusDays"};
  // This position only moves forward. A row that belongs before its predecessor is not found in
  // the rest of kOrder, so next reaches the end and the assertion fails. Names in kOrder without a
  // row are passed over.
  size_t next = 0;
  for (const auto& row : JobsTable()) {
    while (next < kOrder.size() && kOrder[next] != row.name) ++next;
    ASSERT_LT(next, kOrder.size()) << row.name << " is out of order or unknown";
    EXPECT_TRUE(cron::Schedule::Parse(row.schedule).has_value()) << row.name;
  }
}

// Covers both paths: a throwing function has its what() text passed on before the exception
// reaches the caller, and a normal one runs once without the notifier being called.
TEST(Panic, TheNotifierRunsBeforeTheFaultGoesOn) {
  std::string seen;
  EXPECT_THROW(OnPanic([] { throw std::runtime_error("boom"); },
                       [&](const std::string& what) { seen = what; }),
               std::runtime_error);
  EXPECT_EQ(seen, "boom");
  int runs = 0;
  OnPanicFn([&](const std::string&) { FAIL(); }, [&] { ++runs; })();
  EXPECT_EQ(runs, 1);
}

// An exception that leaves a std::thread's function calls std::terminate, so the child dies after
// the notifier has written to stderr, and that text is what the pattern matches.
TEST(Panic, AJobThatThrowsEndsTheProcessAfterNotifying) {
  EXPECT_DEATH(
      {
        auto job = OnPanicFn(
            [](const std::string& what) { fprintf(stderr, "notified %s\n", what.c_str()); },
            [] { throw std::runtime_error("job fault"); });
        std::thread t(job);
        t.join();
      },
      "notified job fault");
}

}  // namespace
}  // namespace qm::app
