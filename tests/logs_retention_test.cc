// Retention and the database counters with the real binary: stores seeded with old
// timestamps, the server's clock started just before minute 45 (libfaketime).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "logs_test_support.h"
#include "support/faketime.h"
#include "support/sqlite_peek.h"

namespace qm::testing::logs {
namespace {

// Counted in seconds, the unit of the Unix timestamps in the logs tables.
constexpr int64_t kDay = 86'400;

// A failed ASSERT returns from Seed alone: the test is marked as failed, but its caller goes on
// with a partly filled store. These macros also need the function to return void.
void Seed(const std::string& path, const std::vector<std::pair<int64_t, std::string>>& rows) {
  auto db = sql::Db::Open(path);
  ASSERT_TRUE(db) << path;
  ASSERT_TRUE((*db)->Exec("PRAGMA busy_timeout=5000"));
  for (const auto& [ts, msg] : rows) {
    ASSERT_TRUE((*db)->Run("INSERT INTO logs (source, timestamp, msg) VALUES ('seed', ?, ?)", {ts, msg}));
  }
}

// Gives -1 when the open or the query fails, which no real count can equal. Opening read-only also
// keeps SQLite from creating an empty database at a wrong path.
int64_t Count(const std::string& path, const std::string& where = "1") {
  auto db = sql::Db::Open(path, SQLITE_OPEN_READONLY);
  if (!db) return -1;
  auto row = (*db)->QueryRow("SELECT count(*) AS n FROM logs WHERE " + where);
  return row && *row ? (*row)->Int("n") : -1;
}

TEST(Retention, MinuteFortyFiveRemovesLinesPastEachSourcesRetention) {
  if (LibFaketime().empty()) GTEST_SKIP() << "libfaketime is not installed";
  auto s = RunningServer::Start();
  Source a = CreateSource(*s, "fifteen");  // retention 15 days
  Source b = CreateSource(*s, "thirty");
  // One line each creates the stores.
  for (const auto& src : {a, b}) {
    ASSERT_EQ(Post(*s, "/api/v1/ingest_logs/" + src.token, "fresh").status, 200);
    ASSERT_EQ(WaitForMessages(*s, src.token, 1).size(), 1u);
  }
  // The stores are edited while the server is down, and the restart must follow the seeding, since
  // the start-up counters are checked against the seeded rows.
  ASSERT_EQ(s->Stop(), 0);

  {
    auto db = sql::Db::Open(s->DbPath());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Run("UPDATE log_sources SET retention_days = 30 WHERE id = ?",
                           {static_cast<int64_t>(b.id)}));
  }
  // Three seconds before 00:45, so the wait for the clean-up is short. The "fresh" lines carry the
  // real time, so they are about a day old at most and outlive both retentions.
  time_t start = TomorrowUtc(0, 44, 57);
  for (const auto& src : {a, b}) {
    // The 600 seconds either side of the limit leave room for the time until the clean-up runs.
    // With 15 days the first three rows go; with 30 days only the first does.
    Seed(StorePath(*s, src.token), {{start - 40 * kDay, "forty days"},
                                    {start - 20 * kDay, "twenty days"},
                                    {start - 15 * kDay - 600, "just past fifteen"},
                                    {start - 15 * kDay + 600, "just inside fifteen"},
                                    {start, "now"}});
  }
  // The main database's internal messages feed the /health counters.
  Seed(s->DbPath(), {{1000, "internal a"}, {3000, "internal b"}, {2000, "internal c"}});

  s->Restart(FaketimeEnv(start));
  // runDBMetrics ran at start-up.
  auto health = nlohmann::json::parse(Get(s->Url("/health")).body);
  EXPECT_EQ(health["metrics"]["total_logs_stored"], Count(s->DbPath()));
  EXPECT_EQ(health["metrics"]["oldest_log_time"], "1970-01-01T00:16:40Z");
  // 3000 seconds is 00:50:00. The row inserted last holds 2000, so taking the last row instead of
  // the latest time would give 00:33:20.
  EXPECT_EQ(health["metrics"]["most_recent_log_time"], "1970-01-01T00:50:00Z");

  ASSERT_TRUE(s->process().WaitForOutput("removing old logs...", 20s)) << s->process().Stderr();
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // The announcement comes before the deletions, so wait for two result lines, one per source. On
  // a timeout the checks below fail and print the output.
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out = s->process().Stdout();
    size_t first = out.find("rows of old logs");
    if (first != std::string::npos && out.find("rows of old logs", first + 1) != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(s->process().Stdout().find("removed 3 rows of old logs\n"), std::string::npos)
      << s->process().Stdout();
  EXPECT_NE(s->process().Stdout().find("removed 1 rows of old logs\n"), std::string::npos);
  EXPECT_EQ(Count(StorePath(*s, a.token)), 3);  // fresh, just inside fifteen, now
  EXPECT_EQ(Count(StorePath(*s, a.token), "msg = 'just inside fifteen'"), 1);
  EXPECT_EQ(Count(StorePath(*s, b.token)), 5);  // only forty days went
  EXPECT_EQ(Count(StorePath(*s, b.token), "msg = 'twenty days'"), 1);
  // Deleted lines are gone from the full-text table too.
  auto fts = Peek(StorePath(*s, a.token), "SELECT count(*) AS n FROM logs_fts WHERE logs_fts MATCH 'days'");
  // In this store only "forty days" and "twenty days" held the word, and both are past 15 days.
  EXPECT_EQ(fts[0].Int("n"), 0);
  EXPECT_EQ(s->Stop(), 0);
}

}  // namespace
}  // namespace qm::testing::logs
