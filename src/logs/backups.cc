#include "logs/backups.h"

#include <cstdlib>
#include <filesystem>

#include "core/log.h"
#include "logs/internal_log.h"
#include "logs/metrics.h"
#include "sqlitebackup/sqlite_backup.h"

namespace qm::logs {
namespace {

namespace fs = std::filesystem;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Removes the file it names when it goes out of scope, on every way out.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// "%q": the text in double quotes with backslash escapes.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

s3util::Config BackupConfigFromEnvironment() {
  s3util::Config c;
  c.access_key_id = Env("AWS_ACCESS_KEY_ID");
  c.secret_access_key = Env("AWS_SECRET_ACCESS_KEY");
  c.region = Env("BACKUP_AWS_REGION");
  c.bucket = Env("BACKUP_S3_BUCKET");
  c.endpoint = Env("BACKUP_S3_ENDPOINT");
  return c;
}

bool backupEnvsSet() {
  auto c = BackupConfigFromEnvironment();
  return !c.access_key_id.empty() && !c.secret_access_key.empty() && !c.region.empty() &&
         !c.bucket.empty();
}

Status ToS3(const std::string& db_path, const s3util::Config& config, Clock::time_point now) {
  std::string name = Rfc3339Nano(std::chrono::floor<std::chrono::seconds>(now)) + ".db";
  fs::path dir = fs::path(db_path).parent_path();
  // The copies carry a prefix of their own, so they can never be taken for anything else
  // that lives in the data directory.
  TempFile copy((dir / ("backup-" + name)).string());
  if (auto st = sqlitebackup::CopyDatabase(db_path, copy.path()); !st) {
    QM_LOG("couldn't backup sqlite3: {}", st.error().message);
    return st;
  }
  TempFile compressed(copy.path() + ".gz");
  const std::string* upload = &compressed.path();
  std::string key = name + ".gz";
  if (auto st = sqlitebackup::GzipFile(copy.path(), compressed.path()); !st) {
    QM_LOG("couldn't gzip sqlite backup: {}", st.error().message);
    upload = &copy.path();
    key = name;
  }
  return s3util::Client(config).PutFile(key, *upload);
}

void backupDB(sql::Db& main_db, std::mutex& log_writing_mu, const std::string& data_dir) {
  if (!backupEnvsSet()) {
    WriteInternalLogMsg(main_db, log_writing_mu, "skipping DB backup because envs not set");
    QM_LOG("skipping DB backup because envs not set");
    return;
  }
  std::string db_path = (fs::path(data_dir) / "db.db").string();
  QM_LOG("backing up DB at {}...", db_path);
  if (auto st = ToS3(db_path, BackupConfigFromEnvironment()); !st) {
    WriteInternalLogMsg(main_db, log_writing_mu, "couldn't backup db: " + st.error().message);
    QM_LOG("couldn't backup db {}", st.error().message);
    QM_LOG("couldn't backup DB {}", st.error().message);
  }
  WriteInternalLogMsg(main_db, log_writing_mu, "backup task complete");
}

Result<std::vector<s3util::Object>> ObjectsOlderThanDuration(const s3util::Config& config,
                                                              std::chrono::seconds age,
                                                              Clock::time_point now) {
  auto objects = s3util::Client(config).ListObjects();
  if (!objects) return std::unexpected(objects.error());
  std::vector<s3util::Object> old;
  for (auto& o : *objects) {
    if (now - o.LastModified <= age) continue;
    QM_LOG("Name:          {}", o.Key);
    QM_LOG("Last modified: {}", Rfc3339Nano(o.LastModified));
    QM_LOG("Size:          {}", o.Size);
    QM_LOG("Storage class: {}", o.StorageClass);
    QM_LOG("");
    old.push_back(std::move(o));
  }
  return old;
}

Status DeleteObjectsOlderThanDuration(const s3util::Config& config, std::chrono::seconds age,
                                      Clock::time_point now) {
  auto old = ObjectsOlderThanDuration(config, age, now);
  if (!old) return std::unexpected(old.error());
  s3util::Client client(config);
  Status last = Ok();
  for (const auto& o : *old) {
    if (auto st = client.DeleteObject(o.Key); !st) {
      return Failf("unable to delete object {} from bucket {}, {}", Quote(o.Key),
                   Quote(config.bucket), st.error().message);
    }
    last = client.WaitUntilGone(o.Key);
  }
  return last;
}

void removeOldBackups() {
  if (!backupEnvsSet()) {
    QM_LOG("skipping DB cleanup because envs not set");
    return;
  }
  QM_LOG("removing old backups...");
  if (auto st = DeleteObjectsOlderThanDuration(BackupConfigFromEnvironment(), kBackupMaxAge); !st) {
    QM_LOG("couldn't remove old db backups: {}", st.error().message);
  }
}

}  // namespace qm::logs
