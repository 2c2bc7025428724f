// The check-in health arithmetic on fixed clocks, and the job queries, alert job and
// retention on a real main database.
#include "monitors/cron_logs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/record.h"
#include "core/timefmt.h"
#include "models/alert.h"
#include "timeutil/duration_text.h"
#include "monitors/jobs.h"
#include "monitors/page_util.h"
#include "testsupport/main_db.h"
#include "settings/settings.h"

namespace qm::monitors {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Check-ins at the given timestamps, listed newest first as the queries return them.
CronLogs At(std::vector<int64_t> timestamps) {
  CronLogs logs;
  for (int64_t t : timestamps) {
    models::CronLog l;
    l.Timestamp = t;
    l.State = "complete";
    logs.push_back(l);
  }
  return logs;
}

TEST(CronHealth, MedianOfGaps) {
  struct Case {
    std::vector<int64_t> ts;
    double median;
    std::string human;
  } cases[] = {
      {{}, 0, "0s"},
      {{1000}, 0, "0s"},
      {{1300, 1000}, 300, "5m0s"},
      {{10000, 6400}, 3600, "1h0m0s"},
      // Gaps 60, 60, 3600: odd count, the middle value.
      {{3720, 3660, 3600, 0}, 60, "1m0s"},
      // Gaps 60 and 120: even count, the mean of the middle two.
      {{180, 120, 0}, 90, "1m30s"},
      // Gaps 90 and 91: 90.5 s.
      {{181, 91, 0}, 90.5, "1m30.5s"},
      // Out of order timestamps count by absolute gap.
      {{0, 300}, 300, "5m0s"},
      {{5, 5, 5}, 0, "0s"},
  };
  for (const auto& c : cases) {
    CronLogs logs = At(c.ts);
    EXPECT_DOUBLE_EQ(MedianFrequency(logs), c.median) << ::testing::PrintToString(c.ts);
    EXPECT_EQ(MedianFrequencyHuman(logs), c.human) << ::testing::PrintToString(c.ts);
  }
}

TEST(CronHealth, FrequencyTextCoversEveryUnit) {
  struct Case {
    timeutil::Duration d;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1500, "1.5\xC2\xB5s"},
      {152'300'000, "152.3ms"},
      {1'200'000'000, "1.2s"},
      {90'500'000'000, "1m30.5s"},
      {3'600'000'000'000, "1h0m0s"},
      {-300'000'000'000, "-5m0s"},
      {100 * timeutil::kHour + 1, "100h0m0.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(timeutil::FormatDuration(c.d), c.text) << c.d;
}

TEST(CronHealth, ThreeHundredSecondJobTurnsUnhealthyAfterSixtySecondsOverdue) {
  const int64_t T = 1'700'000'000;
  CronLogs logs = At({T, T - 300});
  EXPECT_EQ(ExpectedNextRun(logs), T + 300);
  struct Case {
    int64_t now;
    bool late, healthy;
  } cases[] = {
      {T, false, true},        {T + 300, false, true}, {T + 301, true, true},
      {T + 360, true, true},   {T + 361, true, false}, {T + 86400, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLate(logs, c.now), c.late) << c.now - T;
    EXPECT_EQ(IsHealthy(logs, c.now), c.healthy) << c.now - T;
  }
  EXPECT_EQ(SecondsSinceLastExpectedRun(logs, T + 361), 61);
}

TEST(CronHealth, FewerThanTwoCheckinsAreHealthyAndEmptyListsAreZero) {
  const int64_t T = 1'700'000'000;
  EXPECT_TRUE(IsHealthy(At({}), T));
  EXPECT_TRUE(IsHealthy(At({T - 100000}), T));
  EXPECT_EQ(ExpectedNextRun(At({})), 0);
  EXPECT_EQ(LastCheck(At({})), 0);
  EXPECT_EQ(ExpectedNextRun(At({T - 5})), T - 5);
  // The median is truncated to whole seconds for the next run.
  EXPECT_EQ(ExpectedNextRun(At({181, 91, 0})), 181 + 90);
  // The first of equal timestamps wins.
  CronLogs logs = At({10, 10});
  logs[0].IP = "first";
  logs[1].IP = "second";
  EXPECT_EQ(MostRecentLog(logs).IP, "first");
  EXPECT_EQ(MostRecentLog(At({})).Timestamp, 0);
}

class CronDbTest : public testsupport::MainDbTest {
 protected:
  void Checkin(const std::string& job, int64_t ts, const std::string& state = "complete") {
    models::CronLog l;
    l.JobName = job;
    l.State = state;
    l.Timestamp = ts;
    ASSERT_TRUE(InsertCheckin(*db_, l));
  }
};

TEST_F(CronDbTest, JobsAndUnhealthyJobsUseCompleteCheckinsOnly) {
  const int64_t T = 1'700'000'000;
  Checkin("b-late", T - 1000);
  Checkin("b-late", T - 700);
  Checkin("a-fine", T - 300);
  Checkin("a-fine", T);
  Checkin("c-stateless", T - 5000, "");
  Checkin("c-stateless", T - 4000, "");
  Checkin("c-stateless", T - 3000, "");
  Checkin("d-started", T - 3000, "complete");
  Checkin("d-started", T - 2900, "complete");
  Checkin("d-started", T - 10, "started");
  auto names = DistinctJobs(*db_);
  ASSERT_TRUE(names);
  EXPECT_THAT(*names, ElementsAre("a-fine", "b-late", "c-stateless", "d-started"));
  auto rows = JobSummaries(*db_);
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[3].Timestamp, std::to_string(T - 10));
  EXPECT_EQ((*rows)[3].State, "started");
  auto bad = UnhealthyJobs(*db_, T);
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->status);
  EXPECT_THAT(bad->names, ElementsAre("b-late", "d-started"));
}

// The check-in path keeps its two statements prepared on the shared connection: each must
// leave it outside any transaction (a statement left on a row holds a read snapshot, so later
// changes by other connections would go unseen and checkpoints could not finish).
TEST_F(CronDbTest, KeyLookupAndInsertLeaveNoTransactionOpen) {
  ASSERT_TRUE(db_->Exec("PRAGMA journal_mode=WAL;"));
  models::APIKey live, removed;
  live.Key = "3f2a6c1e-0000-4000-8000-000000000001";
  removed.Key = "3f2a6c1e-0000-4000-8000-000000000002";
  ASSERT_TRUE(record::Insert(*db_, live));
  ASSERT_TRUE(record::Insert(*db_, removed));
  ASSERT_TRUE(record::Remove<models::APIKey>(*db_, removed.Model.ID));
  struct Case {
    std::string key;
    bool found;
  } cases[] = {{live.Key, true},
               {removed.Key, false},
               {"3F2A6C1E-0000-4000-8000-000000000001", false},
               {live.Key.substr(1), false},
               {"", false}};
  for (const auto& c : cases) {
    auto found = LiveAPIKeyExists(*db_, c.key);
    ASSERT_TRUE(found) << c.key;
    EXPECT_EQ(*found, c.found) << c.key;
    EXPECT_TRUE(sqlite3_get_autocommit(db_->raw())) << c.key;
  }
  Checkin("job", 100);
  Checkin("job", 200, "started");
  EXPECT_TRUE(sqlite3_get_autocommit(db_->raw()));
  EXPECT_EQ(Text("SELECT group_concat(state || '@' || timestamp, ' ') FROM (SELECT * FROM "
                 "cron_logs WHERE deleted_at IS NULL AND created_at <> '' ORDER BY id)"),
            "complete@100 started@200");

  // Right after a lookup that found its row, another connection can reset the whole log
  // (no reader left behind) and its change is seen by the next lookup.
  auto found = LiveAPIKeyExists(*db_, live.Key);
  ASSERT_TRUE(found && *found);
  auto other = sql::Db::Open(db_->path());
  ASSERT_TRUE(other);
  auto checkpoint = (*other)->QueryRow("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(checkpoint && *checkpoint);
  EXPECT_EQ((*checkpoint)->values[0], sql::Value(int64_t{0}));  // 1 would mean blocked
  ASSERT_TRUE((*other)->Run("UPDATE api_keys SET deleted_at = '2026-01-01 00:00:00+00:00'"));
  found = LiveAPIKeyExists(*db_, live.Key);
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
}

TEST_F(CronDbTest, OneAlertPerJobPerDayWithTheNameQuoted) {
  ASSERT_TRUE(settings::InsertSettings(*db_));
  ASSERT_TRUE(db_->Run("UPDATE settings SET setting_value = 'logs.example.com' WHERE section_name = 'global' AND setting_name = 'host'"));
  auto now = std::chrono::system_clock::now();
  int64_t T = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - 1000;
  const std::string job = "backup \"nightly\"";
  Checkin(job, T - 300);
  Checkin(job, T);
  auto at = [&](int64_t unix) { return std::chrono::system_clock::time_point(std::chrono::seconds(unix)); };

  createCronAlerts(env_, at(T + 360));
  EXPECT_EQ(Text("select count(*) from alerts"), "0");
  createCronAlerts(env_, at(T + 361));
  EXPECT_EQ(Text("select count(*) from alerts"), "1");
  EXPECT_EQ(Text("select tag from alerts"), job);
  EXPECT_EQ(Text("select message from alerts"),
            "The job \"backup \\\"nightly\\\"\" (https://logs.example.com/cron/backup \"nightly\") "
            "is no longer checking in.");
  EXPECT_EQ(Text("select alert_rule_id || '/' || sent from alerts"), "0/0");
  // With a public address set, the link uses it, as the pages do.
  ASSERT_TRUE(db_->Run("UPDATE settings SET setting_value = 'http://10.0.0.7:8080' WHERE "
                       "section_name = 'global' AND setting_name = 'public_url'"));
  createCronAlerts(env_, at(T + 361 + 86401));
  EXPECT_EQ(Text("select message from alerts order by id desc limit 1"),
            "The job \"backup \\\"nightly\\\"\" (http://10.0.0.7:8080/cron/backup \"nightly\") "
            "is no longer checking in.");
  ASSERT_TRUE(db_->Run("DELETE FROM alerts WHERE id > 1"));
  ASSERT_TRUE(db_->Run("UPDATE settings SET setting_value = '' WHERE setting_name = 'public_url'"));
  // Still silent: nothing more within 24 hours, a second alert after.
  createCronAlerts(env_, at(T + 3600));
  createCronAlerts(env_, at(T + 361 + 86399));
  EXPECT_EQ(Text("select count(*) from alerts"), "1");
  createCronAlerts(env_, at(T + 361 + 86401));
  EXPECT_EQ(Text("select count(*) from alerts"), "2");
}

TEST_F(CronDbTest, RetentionDeletesAfterNinetyDaysRemovedOrNot) {
  auto now = std::chrono::system_clock::now();
  auto add = [&](const std::string& job, std::chrono::system_clock::time_point created) {
    models::CronLog l;
    l.JobName = job;
    l.Model.CreatedAt = created;
    ASSERT_TRUE(record::Insert(*db_, l));
  };
  add("old", now - 90 * 24h - 1min);
  add("old-removed", now - 90 * 24h - 1min);
  add("young", now - 90 * 24h + 1min);
  ASSERT_TRUE(record::RemoveWhere<models::CronLog>(*db_, "job_name = 'old-removed'", {}));
  removeOldCronLogs(env_, now);
  EXPECT_EQ(Text("select group_concat(job_name) from cron_logs"), "young");
}

}  // namespace
}  // namespace qm::monitors
