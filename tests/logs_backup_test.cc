// Backups with the real binary against npm's s3rver: the server's clock starts just before
// 00:50 or 00:55 (libfaketime), so removeOldBackups and backupDB come due within seconds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "logs_test_support.h"
#include "s3util/s3rver_test_support.h"
#include "support/faketime.h"
#include "support/sqlite_peek.h"

namespace qm::testing::logs {
namespace {

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (LibFaketime().empty()) GTEST_SKIP() << "libfaketime is not installed";
    std::string missing = S3rver::Missing(QM_SOURCE_DIR);
    if (!missing.empty()) GTEST_SKIP() << missing;
    // s3rver refuses requests more than 15 minutes off its clock: it runs on the same shifted
    // clock as the server (every run below starts between 00:49 and 00:55).
    std::vector<std::string> clock;
    for (const auto& [k, v] : FaketimeEnv(TomorrowUtc(0, 50, 0))) clock.push_back(k + "=" + v);
    s3_ = std::make_unique<S3rver>(QM_SOURCE_DIR, "backups", clock);
    ASSERT_TRUE(s3_->ok());
    server_ = RunningServer::Start();
    source_ = CreateSource(*server_, "kept-in-backup");
    ASSERT_EQ(server_->Stop(), 0);
  }
  std::map<std::string, std::string> S3Env(const std::string& bucket = "backups") {
    return {{"AWS_ACCESS_KEY_ID", S3rver::kAccessKey},
            {"AWS_SECRET_ACCESS_KEY", S3rver::kSecretKey},
            {"BACKUP_AWS_REGION", "us-east-1"},
            {"BACKUP_S3_BUCKET", bucket},
            {"BACKUP_S3_ENDPOINT", s3_->Endpoint()}};
  }
  // Restarts the server with its clock at `at` and waits for `line` in its log.
  void RunUntil(time_t at, std::map<std::string, std::string> env, const std::string& line) {
    server_->Restart(FaketimeEnv(at, std::move(env)));
    EXPECT_TRUE(server_->process().WaitForOutput(line, 30s)) << server_->process().Stderr();
  }
  std::vector<std::string> InternalMessages() {
    std::vector<std::string> out;
    for (const auto& r : Peek(server_->DbPath(), "SELECT msg FROM logs WHERE source = 'internal' ORDER BY id"))
      out.push_back(r.Text("msg"));
    return out;
  }
  std::vector<std::string> BackupLeftovers() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(server_->dir().Join("qm-data")))
      if (e.path().filename().string().starts_with("backup-")) out.push_back(e.path().string());
    return out;
  }
  std::vector<std::string> Objects() {
    std::vector<std::string> out;
    if (!fs::exists(s3_->BucketDir())) return out;
    for (auto& e : fs::directory_iterator(s3_->BucketDir())) {
      std::string name = e.path().filename().string();
      const std::string suffix = "._S3rver_object";
      if (name.ends_with(suffix)) out.push_back(name.substr(0, name.size() - suffix.size()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<S3rver> s3_;
  std::unique_ptr<RunningServer> server_;
  Source source_;
};

TEST_F(BackupTest, TheDailyBackupUploadsAGzippedCopyThatRestores) {
  time_t at = TomorrowUtc(0, 54, 57);
  RunUntil(at, S3Env(), "backing up DB at qm-data/db.db...");
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline && InternalMessages().empty())
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(InternalMessages(), std::vector<std::string>{"backup task complete"})
      << server_->process().Stderr();
  auto objects = Objects();
  ASSERT_EQ(objects.size(), 1u);
  // Named by the backup time (RFC 3339, whole seconds, the server's offset).
  struct tm tm;
  gmtime_r(&at, &tm);
  char day[16];
  strftime(day, sizeof day, "%Y-%m-%d", &tm);
  EXPECT_TRUE(std::regex_match(objects[0], std::regex(std::string(day) + R"(T00:55:0\dZ\.db\.gz)")))
      << objects[0];
  EXPECT_TRUE(BackupLeftovers().empty());

  // gunzip restores a database that sqlite3 opens and that holds the server's data.
  std::string restored = server_->dir().Join("restored.db");
  std::string cmd = "gunzip -c '" + s3_->ObjectFile(objects[0]) + "' > '" + restored + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  cmd = "sqlite3 '" + restored + "' 'PRAGMA integrity_check' | grep -qx ok";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(PeekText(restored, "SELECT token FROM log_sources WHERE name = 'kept-in-backup'"),
            source_.token);
  EXPECT_EQ(PeekText(restored, "SELECT email FROM users"), RunningServer::kAdminEmail);
  // The credentials appear nowhere in the log.
  EXPECT_EQ(server_->process().Stderr().find(S3rver::kSecretKey), std::string::npos);
  EXPECT_EQ(server_->Stop(), 0);
}

TEST_F(BackupTest, MissingVariablesOrARefusingStoreAreReportedAndLeaveNothing) {
  // No bucket: the backup is skipped with an internal message, the clean-up with a log line.
  auto env = S3Env();
  env.erase("BACKUP_S3_BUCKET");
  RunUntil(TomorrowUtc(0, 49, 58), env, "skipping DB cleanup because envs not set");
  ASSERT_EQ(server_->Stop(), 0);
  RunUntil(TomorrowUtc(0, 54, 58), env, "skipping DB backup because envs not set");
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && InternalMessages().empty())
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(InternalMessages(), std::vector<std::string>{"skipping DB backup because envs not set"});
  ASSERT_EQ(server_->Stop(), 0);

  // A store that refuses (no such bucket): the error as an internal message, no local file.
  RunUntil(TomorrowUtc(0, 54, 58), S3Env("no-such-bucket"), "couldn't backup DB");
  deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && InternalMessages().size() < 3)
    std::this_thread::sleep_for(50ms);
  auto msgs = InternalMessages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_TRUE(msgs[1].starts_with("couldn't backup db: PUT ")) << msgs[1];
  EXPECT_NE(msgs[1].find("NoSuchBucket"), std::string::npos) << msgs[1];
  EXPECT_EQ(msgs[2], "backup task complete");
  EXPECT_TRUE(BackupLeftovers().empty());
  EXPECT_TRUE(Objects().empty());
  EXPECT_EQ(server_->Stop(), 0);
}

TEST_F(BackupTest, TheCleanUpDeletesObjectsOlderThanFifteenDays) {
  time_t at = TomorrowUtc(0, 49, 57);
  // Objects placed in s3rver's store with their modification times 10 and 20 days back.
  fs::create_directories(s3_->BucketDir());
  for (auto [key, days] : {std::pair{"ten-days.db.gz", 10}, std::pair{"twenty-days.db.gz", 20}}) {
    std::string file = s3_->ObjectFile(key);
    { std::ofstream(file) << "old backup"; }
    struct utimbuf t = {at - days * 86'400, at - days * 86'400};
    ASSERT_EQ(utime(file.c_str(), &t), 0);
  }
  RunUntil(at, S3Env(), "removing old backups...");
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline && Objects().size() != 1)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Objects(), std::vector<std::string>{"ten-days.db.gz"}) << server_->process().Stderr();
  EXPECT_TRUE(server_->process().WaitForOutput("Name:          twenty-days.db.gz", 5s));
  EXPECT_EQ(server_->process().Stderr().find("Name:          ten-days.db.gz"), std::string::npos);
  EXPECT_EQ(server_->process().Stderr().find("couldn't remove old db backups"), std::string::npos);
  EXPECT_EQ(server_->Stop(), 0);
}

}  // namespace
}  // namespace qm::testing::logs
