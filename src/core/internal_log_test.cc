/*
 * Checks the retention job against a real database file that has the embedded schema. SetUp
 * migrates a fresh file and then opens it, the test adds rows around the 30-day cutoff, and
 * TearDown closes the connection before it deletes the files.
 */
#include "core/internal_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "core/migrate.h"

namespace qm::log {
namespace {

// The main database's schema in a file of its own.
class InternalLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::path(::testing::TempDir()) /
            ("qm_internal_log_" + std::to_string(::getpid()) + ".db");
    // Process ids are reused, so an earlier run may have left a file of this name; removing a
    // missing file is no error.
    std::filesystem::remove(path_);
    ASSERT_TRUE(migrate::ApplyToFile(path_.string()));
    auto db = sql::Db::Open(path_.string());
    ASSERT_TRUE(db);
    db_ = std::move(*db);
  }
  void TearDown() override {
    db_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_.string() + suffix);
  }
  std::filesystem::path path_;
  std::unique_ptr<sql::Db> db_;
};

TEST_F(InternalLogTest, MessagesOlderThanThirtyDaysAreRemovedAndNothingElse) {
  const int64_t now = 1'800'000'000;
  const int64_t day = 24 * 3600;
  // Rows one second on either side of the cutoff, plus an old one from another source, which must
  // survive because the delete also filters on source.
  for (auto [ts, source] : std::vector<std::pair<int64_t, std::string>>{
           {now - 31 * day, "internal"},
           {now - 30 * day - 1, "internal"},
           {now - 30 * day + 1, "internal"},
           {now - 40 * day, "other"},
           {now, "internal"}}) {
    ASSERT_TRUE(db_->Run("insert into logs (timestamp, source, msg) values ($1, $2, 'm')",
                         {ts, source}));
  }
  std::mutex mu;
  EXPECT_EQ(RemoveOldInternalLogs(*db_, mu, now), 2);
  auto rows = db_->Query("select source, timestamp from logs order by timestamp");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].Text("source"), "other");
  EXPECT_EQ((*rows)[1].Int("timestamp"), now - 30 * day + 1);
  EXPECT_EQ(RemoveOldInternalLogs(*db_, mu, now), 0);
}

}  // namespace
}  // namespace qm::log
