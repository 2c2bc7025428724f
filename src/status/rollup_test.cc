#include "status/rollup.h"

#include <gtest/gtest.h>

#include "core/record.h"
#include "core/timefmt.h"
#include "models/monitor.h"
#include "testsupport/main_db.h"

namespace qm::status {
namespace {

// 2026-12-18 12:00:00 UTC.
constexpr int64_t kNow = 1797595200;

TEST(Rollup, SummarizeCountsAndPercentiles) {
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    int64_t checks, failures;
    double mean, p95;
  };
  std::vector<Sample> twenty;
  for (int i = 1; i <= 20; ++i) twenty.push_back({0, i == 20, static_cast<double>(i)});
  const Case cases[] = {
      {"nothing", {}, 0, 0, 0, 0},
      {"no response times (cron, errors)", {{0, true, 0}, {0, false, 0}}, 2, 1, 0, 0},
      {"zero times stay out of the mean",
       {{0, false, 10}, {0, true, 0}, {0, false, 30}},
       3,
       1,
       20,
       30},
      {"p95 is the nearest rank", twenty, 20, 1, 10.5, 19},
      {"one sample", {{0, false, 7}}, 1, 0, 7, 7},
  };
  for (const auto& c : cases) {
    DayStats d = Summarize(c.samples);
    EXPECT_EQ(d.checks, c.checks) << c.name;
    EXPECT_EQ(d.failures, c.failures) << c.name;
    EXPECT_DOUBLE_EQ(d.mean_ms, c.mean) << c.name;
    EXPECT_DOUBLE_EQ(d.p95_ms, c.p95) << c.name;
  }
}

TEST(Rollup, DaysAreUtc) {
  EXPECT_EQ(DayOf(kNow), "2026-12-18");
  EXPECT_EQ(DayOf(DayStart(kNow)), "2026-12-18");
  EXPECT_EQ(DayOf(DayStart(kNow) - 1), "2026-12-17");
  EXPECT_EQ(kNow - DayStart(kNow), 12 * 3600);
}

TEST(Rollup, UptimeJoinsRollupsOfPastDaysWithTodaysRawResults) {
  std::map<std::string, DayStats> days = {
      {"2026-12-17", {100, 10, 0, 0}},     // yesterday
      {"2026-12-12", {100, 50, 0, 0}},     // 6 days back: the last day of 7d
      {"2026-12-11", {100, 100, 0, 0}},    // 7 days back: only in 30d
      {"2026-09-20", {100, 100, 0, 0}},    // 89 days back: the first day of 90d
      {"2026-09-19", {1000, 1000, 0, 0}},  // 90 days back: outside every period
  };
  std::vector<Sample> raw = {
      {kNow - 20 * 3600, true, 5},  // yesterday 16:00: only in 24h (yesterday is rolled up)
      {kNow - 3600, false, 5},      // today
      {kNow - 60, false, 5},        // today
      {kNow - 30, true, 5},         // today
  };
  auto at = [&](const char* p) { return Uptime(days, raw, kNow, *FindPeriod(p)); };
  ASSERT_TRUE(at("24h"));
  EXPECT_DOUBLE_EQ(*at("24h"), 50.0);                             // 2 of 4
  EXPECT_DOUBLE_EQ(*at("7d"), 100.0 * (3 - 1 + 200 - 60) / 203);  // today + 2 days
  EXPECT_DOUBLE_EQ(*at("30d"), 100.0 * (3 - 1 + 300 - 160) / 303);
  EXPECT_DOUBLE_EQ(*at("90d"), 100.0 * (3 - 1 + 400 - 260) / 403);
  EXPECT_FALSE(Uptime({}, {}, kNow, *FindPeriod("30d")));
  EXPECT_EQ(FindPeriod("1y"), nullptr);

  auto bars = DayBars(days, raw, kNow);
  ASSERT_EQ(bars.size(), static_cast<size_t>(kBarDays));
  EXPECT_DOUBLE_EQ(*bars.back(), 100.0 * 2 / 3);  // today, raw
  EXPECT_DOUBLE_EQ(*bars[kBarDays - 2], 90.0);    // yesterday
  EXPECT_DOUBLE_EQ(*bars[0], 0.0);                // 89 days back
  EXPECT_FALSE(bars[kBarDays - 3]);               // no data
}

class RollupDb : public testsupport::MainDbTest {
 protected:
  void AddResult(uint64_t monitor, int64_t at, int64_t status, const std::string& error,
                 int64_t ms) {
    models::WebsiteMonitorLog l;
    l.WebsiteMonitorID = monitor;
    l.StatusCode = status;
    l.Error = error;
    l.ResponseTime = ms * 1000000;
    l.Model.CreatedAt = record::TimePoint(std::chrono::seconds(at));
    ASSERT_TRUE(record::Insert(*db_, l));
  }
  void AddCheckin(const std::string& job, int64_t at, const std::string& state) {
    models::CronLog c;
    c.JobName = job;
    c.State = state;
    c.Timestamp = at;
    ASSERT_TRUE(record::Insert(*db_, c));
  }
};

TEST_F(RollupDb, TheJobRollsUpPastDaysOnceAndKeeps400Days) {
  models::WebsiteMonitor m;
  m.URL = "https://example.test/";
  m.ExpectedStatus = "200-299";
  ASSERT_TRUE(record::Insert(*db_, m));
  const int64_t yesterday = DayStart(kNow) - kDay;
  AddResult(m.Model.ID, yesterday + 10, 200, "", 100);
  AddResult(m.Model.ID, yesterday + 70, 301, "", 300);  // outside the expected set
  AddResult(m.Model.ID, yesterday + 130, 0, "timeout", 0);
  AddResult(m.Model.ID, yesterday - 10, 200, "", 50);  // the day before
  AddResult(m.Model.ID, kNow - 10, 500, "", 50);       // today: not rolled up
  AddCheckin("backup", yesterday + 100, "start");      // does not count
  AddCheckin("backup", yesterday + 200, "complete");
  AddCheckin("backup", yesterday + 300, "fail");
  ASSERT_TRUE(
      db_->Run("INSERT INTO status_days (kind, item_key, day, checks) VALUES "
               "('cron', 'old', '2025-11-12', 1), ('cron', 'old', '2025-11-13', 1)"));

  auto built = BuildRollups(*db_, kNow);
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(*built, 30);  // every day of the raw span had no roll-up yet

  auto web = ReadDays(*db_, "website", std::to_string(m.Model.ID), "2000-01-01");
  ASSERT_TRUE(web);
  ASSERT_EQ(web->size(), 2u);
  const DayStats& y = web->at("2026-12-17");
  EXPECT_EQ(y.checks, 3);
  EXPECT_EQ(y.failures, 2);
  EXPECT_DOUBLE_EQ(y.mean_ms, 200);
  EXPECT_DOUBLE_EQ(y.p95_ms, 300);
  EXPECT_EQ(web->at("2026-12-16").checks, 1);

  auto cron = ReadDays(*db_, "cron", "backup", "2000-01-01");
  ASSERT_TRUE(cron);
  ASSERT_EQ(cron->size(), 1u);
  EXPECT_EQ(cron->at("2026-12-17").checks, 2);
  EXPECT_EQ(cron->at("2026-12-17").failures, 1);

  // 400 days back is kept, the day before goes.
  auto old = ReadDays(*db_, "cron", "old", "2000-01-01");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->size(), 1u);
  EXPECT_TRUE(old->contains("2025-11-13"));

  // Next run: only yesterday again (a late result is taken in), nothing doubled.
  AddResult(m.Model.ID, yesterday + 500, 200, "", 100);
  built = BuildRollups(*db_, kNow + 3600);
  ASSERT_TRUE(built);
  EXPECT_EQ(*built, 1);
  web = ReadDays(*db_, "website", std::to_string(m.Model.ID), "2000-01-01");
  EXPECT_EQ(web->at("2026-12-17").checks, 4);
  EXPECT_EQ(web->at("2026-12-16").checks, 1);

  // The raw readers see the same results.
  auto raw = WebsiteSamples(*db_, m.Model.ID, yesterday, kNow + 1);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 5u);
  int failed = 0;
  for (const auto& r : *raw) failed += r.failed;
  EXPECT_EQ(failed, 3);  // 301 and 500 are outside 200-299, and the timeout
  auto checkins = CronSamples(*db_, "backup", yesterday, kNow);
  ASSERT_TRUE(checkins);
  EXPECT_EQ(checkins->size(), 2u);
}

TEST_F(RollupDb, TimeSpansAreFoundByIdInALargeTable) {
  // 12,000 results a minute apart (over 8 days), two monitors taking turns, and two rows
  // stored out of order at the end (checks that finished late), as the id search allows.
  const int64_t first = kNow - 12000 * 60;
  auto at = [](int64_t t) {
    return timefmt::FormatDbTime(record::TimePoint(std::chrono::seconds(t)));
  };
  auto tx = sql::Transaction::Begin(*db_);
  ASSERT_TRUE(tx);
  for (int64_t i = 0; i < 12000; ++i) {
    ASSERT_TRUE(
        db_->Run("INSERT INTO website_monitor_logs (created_at, updated_at, website_monitor_id, "
                 "status_code, "
                 "error) VALUES (?, ?, ?, 200, '')",
                 {at(first + i * 60), at(first + i * 60), int64_t{1 + i % 2}}));
  }
  for (int64_t back : {int64_t{90}, int64_t{150}}) {
    ASSERT_TRUE(
        db_->Run("INSERT INTO website_monitor_logs (created_at, updated_at, website_monitor_id, "
                 "status_code, "
                 "error) VALUES (?, ?, 1, 500, '')",
                 {at(kNow - back), at(kNow - back)}));
  }
  ASSERT_TRUE((*tx)->Commit());
  // The last 24 hours of monitor 1: every other minute, plus the two late rows.
  auto raw = WebsiteSamples(*db_, 1, kNow - kDay, kNow + 1);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 720u + 2);
  auto hour = WebsiteSamples(*db_, 1, kNow - 3600, kNow - 120);
  ASSERT_TRUE(hour);
  EXPECT_EQ(hour->size(), 29u + 1);  // the late row of 150 s back is in
  // Whole days in the middle, nothing of the days around.
  ASSERT_TRUE(BuildRollups(*db_, kNow));
  auto days = ReadDays(*db_, "website", "1", "2000-01-01");
  ASSERT_TRUE(days);
  EXPECT_EQ(days->at(DayOf(kNow - 2 * kDay)).checks, 720);
  EXPECT_EQ(days->at(DayOf(kNow - 3 * kDay)).checks, 720);
  EXPECT_EQ(days->at(DayOf(kNow - 3 * kDay)).failures, 0);
  int64_t total = 0;
  for (const auto& [day, d] : *days) total += d.checks;
  auto today = WebsiteSamples(*db_, 1, DayStart(kNow), kNow + 1);
  ASSERT_TRUE(today);
  EXPECT_EQ(total + static_cast<int64_t>(today->size()), 6000 + 2);
}

}  // namespace
}  // namespace qm::status
