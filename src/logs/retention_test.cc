#include "logs/retention.h"

#include <gtest/gtest.h>

#include <fstream>

#include "logs/db_metrics.h"
#include "logs/test_env.h"

namespace qm::logs {
namespace {

using RetentionTest = testing::LogServiceTest;
constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kDay = 86'400;

void Seed(LogStore& store, const std::vector<int64_t>& timestamps) {
  auto w = store.Writer();
  ASSERT_TRUE(w);
  auto tx = sql::Transaction::Begin(w->db(), "BEGIN IMMEDIATE");
  ASSERT_TRUE(tx);
  for (int64_t ts : timestamps) {
    ASSERT_TRUE(w->db().Run("insert into logs (source, timestamp, msg) values ('t', ?, ?)",
                            {ts, "line at " + std::to_string(ts)}));
  }
  ASSERT_TRUE((*tx)->Commit());
}

TEST_F(RetentionTest, DeletesBelowTheCutOffInChunksAndKeepsTheLineAtIt) {
  auto store = EnsureLogDB(StorePath("tok"));
  ASSERT_TRUE(store);
  std::vector<int64_t> ts;
  // 25 old lines interleaved with newer ones, so chunks are not id ranges by chance.
  for (int i = 0; i < 25; ++i) {
    ts.push_back(kNow - 16 * kDay - i);
    ts.push_back(kNow - i);
  }
  ts.push_back(kNow - 15 * kDay);      // exactly at the cut-off: stays
  ts.push_back(kNow - 15 * kDay - 1);  // one second older: goes
  Seed(**store, ts);

  ::testing::internal::CaptureStdout();
  auto n = RemoveOldLogs(**store, 15, {.now = kNow, .chunk_rows = 7, .pause = {}, .yield_factor = 0});
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 26);
  EXPECT_EQ(out, "removed 26 rows of old logs\n");  // the total, not the last chunk
  EXPECT_EQ(RowCountOf("tok"), 26);
  auto oldest = Rows("tok", "SELECT min(timestamp) AS t FROM logs");
  EXPECT_EQ(oldest[0].Int("t"), kNow - 15 * kDay);
  // The full-text table lost the same rows (the delete trigger ran for every chunk).
  EXPECT_EQ(Rows("tok", "SELECT count(*) AS n FROM logs_fts WHERE logs_fts MATCH 'line'")[0].Int("n"), 26);

  // Nothing left to delete: a second run reports 0.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(*RemoveOldLogs(**store, 15, {.now = kNow, .chunk_rows = 7, .pause = {}, .yield_factor = 0}), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "removed 0 rows of old logs\n");
}

TEST_F(RetentionTest, TheJobUsesEachSourcesRetentionAndGoesOnAfterAFailure) {
  auto& service = Service();
  ASSERT_TRUE(service.Start());
  for (auto [token, days] : {std::pair{"aaaa", 15}, std::pair{"bbbb", 30}}) {
    models::LogSource s;
    s.Name = token;
    s.Token = token;
    s.RetentionDays = days;
    ASSERT_TRUE(record::Insert(*db_, s));
  }
  service.DropSourceTokens();
  for (const char* token : {"aaaa", "bbbb"}) {
    auto store = service.GetLogDB(token);
    ASSERT_TRUE(store);
    Seed(**store, {kNow - 20 * kDay, kNow - 40 * kDay, kNow});
  }
  // A source whose store cannot be opened (its directory is a file) does not stop the job.
  models::LogSource broken;
  broken.Name = "broken";
  broken.Token = "cccc";
  ASSERT_TRUE(record::Insert(*db_, broken));
  service.DropSourceTokens();
  { std::ofstream(data_dir_ + "/cccc") << "not a directory"; }

  ::testing::internal::CaptureStdout();
  removeOldLogs(service, *db_, {.now = kNow, .chunk_rows = 10'000, .pause = {}, .yield_factor = 0});
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(RowCountOf("aaaa"), 1);  // 15 days: 20 and 40 days go
  EXPECT_EQ(RowCountOf("bbbb"), 2);  // 30 days: 20 days stays
  EXPECT_EQ(out, "removed 2 rows of old logs\nremoved 1 rows of old logs\n");
}

TEST_F(RetentionTest, DBMetricsCountTheMainDatabaseLogs) {
  runDBMetrics(*db_, metrics_);
  auto j = metrics_.ToJson();
  EXPECT_EQ(j["total_logs_stored"], 0);
  EXPECT_EQ(*metrics_.metrics.OldestLogTime, Metrics::TimePoint{});  // the Unix epoch
  EXPECT_EQ(*metrics_.metrics.MostRecentLogTime, Metrics::TimePoint{});

  for (int64_t ts : {int64_t{300}, int64_t{100}, int64_t{200}}) {
    ASSERT_TRUE(db_->Run("insert into logs (timestamp, source, msg) values (?, 'internal', 'x')", {ts}));
  }
  runDBMetrics(*db_, metrics_);
  EXPECT_EQ(metrics_.ToJson()["total_logs_stored"], 3);
  EXPECT_EQ(*metrics_.metrics.OldestLogTime, Metrics::TimePoint(std::chrono::seconds(100)));
  EXPECT_EQ(*metrics_.metrics.MostRecentLogTime, Metrics::TimePoint(std::chrono::seconds(300)));
}

}  // namespace
}  // namespace qm::logs
