// The monitors' retention jobs on the real server's own schedule: the clock is moved with
// libfaketime to just before 00:10 (check-ins, 90 days) and 00:35 (check results, 30 days).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "logs_test_support.h"
#include "support/faketime.h"
#include "support/sqlite_peek.h"

namespace qm::testing::logs {
namespace {

// The MT build is the libfaketime variant meant for programs with several threads. The path is the
// Debian-style one for x86-64; where nothing exists at it, the test below is skipped.
constexpr const char* kFakeTimeLib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// The "@" gives the clock a starting moment from which it runs on; a moment without it would
// freeze the clock, and the scheduled minute would never come. TZ makes the moment be read as UTC,
// matching the +00:00 stamps inserted below.
std::unique_ptr<RunningServer> StartAt(const std::string& moment) {
  RunningServer::Options opts;
  opts.env["LD_PRELOAD"] = kFakeTimeLib;
  opts.env["FAKETIME"] = "@" + moment;
  opts.env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";  // timed waits keep their real length
  opts.env["TZ"] = "UTC";
  opts.env["ASAN_OPTIONS"] = AsanOptionsForPreload();
  return RunningServer::Start(opts);
}

// The busy timeout lets a statement wait up to 5 s for a lock the running server holds instead of
// failing at once. A failed ASSERT here leaves only this helper, not the calling test.
void Exec(const std::string& db_path, const std::string& sql) {
  auto db = sql::Db::Open(db_path);
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec("PRAGMA busy_timeout=5000"));
  ASSERT_TRUE((*db)->Exec(sql));
}

TEST(MonitorRetention, CheckinsGoAfterNinetyDaysAndResultsAfterThirty) {
  if (!std::filesystem::exists(kFakeTimeLib)) GTEST_SKIP() << "libfaketime is not installed";
  {
    auto server = StartAt("2026-12-16 00:09:40");
    // The run at 00:10:00 deletes what was stored before 2026-09-17 00:10:00, removed or not.
    Exec(server->DbPath(),
         "INSERT INTO cron_logs (created_at, updated_at, deleted_at, job_name, state, timestamp) VALUES "
         "('2026-09-17 00:08:59+00:00', '2026-09-17 00:08:59+00:00', NULL, 'old', 'complete', 1),"
         "('2026-09-17 00:08:59+00:00', '2026-09-17 00:08:59+00:00', '2026-10-01 00:00:00+00:00', 'old-removed', 'complete', 1),"
         "('2026-09-17 00:11:00+00:00', '2026-09-17 00:11:00+00:00', NULL, 'young', 'complete', 1)");
    // The run is due about 20 s after the start, well inside the 90 s limit. The line announces
    // the removal, so the pause leaves time for the delete itself.
    ASSERT_TRUE(server->process().WaitForOutput("removing old cron logs...", std::chrono::seconds(90)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The query does not filter on deleted_at, so "old-removed" has to be gone from the table, not
    // merely marked.
    EXPECT_EQ(PeekText(server->DbPath(), "select group_concat(job_name) from cron_logs"), "young");
    EXPECT_EQ(server->Stop(), 0);
  }
  {
    // Thirty days before 2026-12-16 00:35:00 is 2026-11-16 00:35:00: "old" lies 61 s before that
    // limit and "young" 60 s after it. The method column serves only as a label.
    auto server = StartAt("2026-12-16 00:34:40");
    Exec(server->DbPath(),
         "INSERT INTO website_monitor_logs (created_at, updated_at, method, error) VALUES "
         "('2026-11-16 00:33:59+00:00', '2026-11-16 00:33:59+00:00', 'old', ''),"
         "('2026-11-16 00:36:00+00:00', '2026-11-16 00:36:00+00:00', 'young', '')");
    ASSERT_TRUE(server->process().WaitForOutput("removing old website monitor logs...", std::chrono::seconds(90)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(PeekText(server->DbPath(), "select group_concat(method) from website_monitor_logs"), "young");
    EXPECT_EQ(server->Stop(), 0);
  }
}

}  // namespace
}  // namespace qm::testing::logs
