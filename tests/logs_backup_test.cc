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
  // Every object's key (s3rver keeps "a/b" as the file a/b._S3rver_object).
  std::vector<std::string> Objects() {
    std::vector<std::string> out;
    if (!fs::exists(s3_->BucketDir())) return out;
    for (auto& e : fs::recursive_directory_iterator(s3_->BucketDir())) {
      std::string name = e.path().lexically_relative(s3_->BucketDir()).string();
      const std::string suffix = "._S3rver_object";
      if (name.ends_with(suffix)) out.push_back(name.substr(0, name.size() - suffix.size()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Waits until the run's internal messages end with "backup task complete".
  std::vector<std::string> WaitForBackupEnd(std::chrono::seconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto msgs = InternalMessages();
      if ((!msgs.empty() && msgs.back() == "backup task complete") ||
          std::chrono::steady_clock::now() > deadline) {
        return msgs;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  // `quillmere -restore <key>` in the server's directory, on the store's clock.
  RunResult Restore(const std::string& key, std::map<std::string, std::string> env) {
    ServerProcess p(server_->dir().path(), {"-restore", key}, FaketimeEnv(TomorrowUtc(0, 56, 0), std::move(env)));
    auto status = p.Wait(120s);
    return {status.value_or(-1), p.Stdout(), p.Stderr()};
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
  // Under the server's own prefix, in a folder named by the backup time (RFC 3339, whole
  // seconds, the server's offset).
  EXPECT_TRUE(std::regex_match(objects[0], std::regex("quillmere/" + std::string(day) + R"(T00:55:0\dZ/db\.db\.gz)")))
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

TEST_F(BackupTest, TheCleanUpDeletesOnlyThisServersObjectsOlderThanFifteenDays) {
  time_t at = TomorrowUtc(0, 49, 57);
  struct Case {
    std::string key;
    int days;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"quillmere/2026-01-01T00:55:00Z/db.db.gz", 20, false},             // ours, old
      {"quillmere/2026-01-01T00:55:00Z/logs/abcdefghijklmnop.db.gz", 20, false},
      {"quillmere/2026-01-11T00:55:00Z/db.db.gz", 10, true},              // ours, recent
      {"2026-01-01T00:55:00Z.db.gz", 20, false},   // an earlier version's backup at the root
      {"2026-01-01T00:55:00+02:00.db", 20, false},  // its uncompressed form
      {"2026-01-11T00:55:00Z.db.gz", 10, true},    // recent
      {"twenty-days.db.gz", 20, true},             // someone else's, whatever its age
      {"other-app/2026-01-01T00:55:00Z.db.gz", 20, true},
      {"quillmerex/old.db.gz", 20, true},          // not under "quillmere/"
  };
  for (const auto& c : cases) {
    std::string file = s3_->ObjectFile(c.key);
    fs::create_directories(fs::path(file).parent_path());
    { std::ofstream(file) << "old backup"; }
    struct utimbuf t = {at - c.days * 86'400, at - c.days * 86'400};
    ASSERT_EQ(utime(file.c_str(), &t), 0);
  }
  std::vector<std::string> kept;
  for (const auto& c : cases)
    if (c.kept) kept.push_back(c.key);
  std::sort(kept.begin(), kept.end());
  RunUntil(at, S3Env(), "removing old backups...");
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline && Objects() != kept)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Objects(), kept) << server_->process().Stderr();
  EXPECT_TRUE(server_->process().WaitForOutput("Name:          2026-01-01T00:55:00Z.db.gz", 5s));
  EXPECT_EQ(server_->process().Stderr().find("Name:          twenty-days.db.gz"), std::string::npos);
  EXPECT_EQ(server_->process().Stderr().find("couldn't remove old db backups"), std::string::npos);
  EXPECT_EQ(server_->Stop(), 0);

  // Another prefix from the environment: only its objects are this server's now.
  for (const auto& c : std::vector<Case>{{"team-a/2026-01-01T00:55:00Z/db.db.gz", 20, false},
                                         {"quillmere/2026-01-02T00:55:00Z/db.db.gz", 20, true}}) {
    std::string file = s3_->ObjectFile(c.key);
    fs::create_directories(fs::path(file).parent_path());
    { std::ofstream(file) << "old backup"; }
    struct utimbuf t = {at - c.days * 86'400, at - c.days * 86'400};
    ASSERT_EQ(utime(file.c_str(), &t), 0);
  }
  auto env = S3Env();
  env["BACKUP_S3_PREFIX"] = "team-a";
  RunUntil(at, env, "removing old backups...");
  deadline = std::chrono::steady_clock::now() + 30s;
  auto gone = [&] { auto o = Objects(); return std::find(o.begin(), o.end(), "team-a/2026-01-01T00:55:00Z/db.db.gz") == o.end(); };
  while (std::chrono::steady_clock::now() < deadline && !gone()) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(gone()) << server_->process().Stderr();
  auto objects = Objects();
  EXPECT_NE(std::find(objects.begin(), objects.end(), "quillmere/2026-01-02T00:55:00Z/db.db.gz"), objects.end());
  EXPECT_EQ(server_->Stop(), 0);
}

TEST_F(BackupTest, WithTheLogsABackupRestoresALostDirectory) {
  // Lines in the source's store, and a second source whose store is damaged: its failure is
  // reported and the other store still goes up.
  server_->Restart();
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += "kept line " + std::to_string(i) + "\n";
  ASSERT_EQ(Post(*server_, "/api/v1/ingest_logs/" + source_.token, lines).status, 200);
  ASSERT_EQ(WaitForMessages(*server_, source_.token, 200).size(), 200u);
  Source damaged = CreateSource(*server_, "damaged");
  ASSERT_EQ(server_->Stop(), 0);
  fs::create_directories(server_->dir().Join("qm-data/" + damaged.token));
  { std::ofstream(server_->dir().Join("qm-data/" + damaged.token + "/logs.db")) << std::string(8192, 'x'); }

  auto env = S3Env();
  env["BACKUP_INCLUDE_LOGS"] = "1";
  RunUntil(TomorrowUtc(0, 54, 57), env, "backing up log store of " + source_.token);
  auto msgs = WaitForBackupEnd();
  ASSERT_EQ(msgs.size(), 2u) << server_->process().Stderr();
  EXPECT_TRUE(msgs[0].starts_with("couldn't backup log store " + damaged.token + ": ")) << msgs[0];
  EXPECT_EQ(msgs[1], "backup task complete");
  EXPECT_TRUE(server_->process().WaitForOutput("backed up 1 log stores, 1 failed", 5s));
  auto objects = Objects();
  ASSERT_EQ(objects.size(), 2u) << ::testing::PrintToString(objects);
  std::string key = objects[0];
  EXPECT_TRUE(key.ends_with("/db.db.gz")) << key;
  EXPECT_EQ(objects[1], key.substr(0, key.size() - std::string("db.db.gz").size()) + "logs/" +
                            source_.token + ".db.gz");
  EXPECT_TRUE(BackupLeftovers().empty());
  EXPECT_FALSE(fs::exists(server_->dir().Join("qm-data/" + source_.token + "/backup-")));

  // While the server runs, the restore refuses and changes nothing.
  auto refused = Restore(key, S3Env());
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("a server is running in this directory"), std::string::npos) << refused.err;
  ASSERT_EQ(server_->Stop(), 0);
  for (auto& e : fs::directory_iterator(server_->dir().Join("qm-data")))
    EXPECT_FALSE(e.path().filename().string().starts_with("before-restore-")) << e.path();

  // The directory is lost; the restore brings back the main database and the store.
  fs::remove_all(server_->dir().Join("qm-data"));
  auto restored = Restore(key, S3Env());
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_NE(restored.out.find("the main database and 1 log stores"), std::string::npos) << restored.out;
  server_->Restart();
  auto page = server_->AdminGet("/sources");
  EXPECT_NE(page.body.find("kept-in-backup"), std::string::npos);
  auto stored = StoredMessages(*server_, source_.token);
  ASSERT_EQ(stored.size(), 200u);
  EXPECT_EQ(stored[199], "kept line 199");
  // It takes new lines as before.
  ASSERT_EQ(Post(*server_, "/api/v1/ingest_logs/" + source_.token, "after restore\n").status, 200);
  EXPECT_EQ(WaitForMessages(*server_, source_.token, 201).size(), 201u);
  ASSERT_EQ(server_->Stop(), 0);

  // Restoring over a live directory moves what was there aside, never deleting it.
  auto again = Restore(key, S3Env());
  ASSERT_EQ(again.status, 0) << again.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(again.out, m, std::regex("the files it replaced are in (\\S+)"))) << again.out;
  std::string aside = server_->dir().Join(m[1]);
  EXPECT_TRUE(fs::exists(aside + "/db.db"));
  EXPECT_EQ(StoredMessages(*server_, source_.token).size(), 200u);
  auto db = sql::Db::Open(aside + "/" + source_.token + "/logs.db", SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db);
  auto n = (*db)->Query("SELECT count(*) AS n FROM logs");
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)[0].Int("n"), 201);
}

TEST_F(BackupTest, ARestoreChecksWhatItDownloadsBeforeTouchingAnything) {
  server_->Restart();
  ASSERT_EQ(server_->Stop(), 0);
  std::string before = PeekText(server_->DbPath(), "SELECT token FROM log_sources");
  struct Case {
    const char* what;
    std::string key;
    std::string content;  // "" = no such object
    std::string error;
  };
  std::string not_a_db = Gzip(server_->dir(), std::string(8192, 'x'));
  std::string cut = Gzip(server_->dir(), std::string(100000, 'y'));
  cut.resize(cut.size() / 2);
  for (const auto& c : std::vector<Case>{
           {"no such object", "quillmere/none/db.db.gz", "", "NoSuchKey"},
           {"not gzip", "quillmere/plain/db.db.gz", "plain text", "is not a gzip file"},
           {"cut-off gzip", "quillmere/cut/db.db.gz", cut, "unexpected end of file"},
           {"not a database", "quillmere/junk/db.db.gz", not_a_db, "not a database"},
       }) {
    if (!c.content.empty()) {
      std::string file = s3_->ObjectFile(c.key);
      fs::create_directories(fs::path(file).parent_path());
      std::ofstream(file, std::ios::binary) << c.content;
    }
    auto r = Restore(c.key, S3Env());
    EXPECT_EQ(r.status, 1) << c.what << ": " << r.out << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find("nothing was replaced"), std::string::npos) << c.what;
  }
  // The directory is as it was: the same database, nothing moved aside, no staging left.
  EXPECT_EQ(PeekText(server_->DbPath(), "SELECT token FROM log_sources"), before);
  for (auto& e : fs::directory_iterator(server_->dir().Join("qm-data"))) {
    std::string name = e.path().filename().string();
    EXPECT_FALSE(name.starts_with("before-restore-") || name.starts_with("restore-staging-")) << name;
  }
  // Without the bucket's variables it says what it needs.
  auto r = Restore("quillmere/none/db.db.gz", {});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("restore needs AWS_ACCESS_KEY_ID"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qm::testing::logs
