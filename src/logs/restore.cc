/*
 * Replaces the databases of a data directory with those of a backup, working under the directory's
 * lock. Downloads go to a staging directory and are unpacked and checked there; the restored main
 * database then decides which log stores are fetched. Only when every file has passed do the
 * current files move aside and the new ones get renamed into place. An error before that point
 * leaves the databases as they were, while a later one names the directory that holds the moved
 * files.
 */
#include "logs/restore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "core/log.h"
#include "core/sqlite.h"
#include "logs/backups.h"
#include "logs/sources.h"
#include "sqlitebackup/sqlite_backup.h"

namespace qm::logs {
namespace {

namespace fs = std::filesystem;

// The data directory's lock, held until destruction.
class DataDirLock {
 public:
  static Result<DataDirLock> Take(const fs::path& data_dir) {
    // The directory is created when missing, so a restore into an empty data directory can take
    // the lock too.
    std::error_code ec;
    fs::path dir = data_dir / "sessions.db";
    fs::create_directories(dir, ec);
    if (ec) return Failf("creating {}: {}", dir.string(), ec.message());
    std::string path = (dir / "LOCK").string();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
    // The same kind of lock the session store (LevelDB) takes: a whole-file write lock.
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &lock) != 0) {
      // close() may overwrite errno, so it is saved first.
      int e = errno;
      ::close(fd);
      if (e == EAGAIN || e == EACCES) {
        return Failf("a server is running in this directory ({} is locked); stop it first", path);
      }
      return Failf("locking {}: {}", path, std::strerror(e));
    }
    return DataDirLock(fd);
  }
  // The moved-from object gives up the descriptor; otherwise its destructor would close the file
  // and release the lock while the new owner relies on it.
  DataDirLock(DataDirLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ~DataDirLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_;
};

// The stamp has a resolution of one second, so two runs within the same second get the same
// directory names.
std::string UtcStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Downloads `key` into `dir`, decompresses it when it is a ".gz" object and checks the
// database; returns the checked database file.
Result<fs::path> FetchDatabase(s3util::Client& client, const std::string& key, const fs::path& dir,
                               const std::string& name) {
  bool gz = key.ends_with(".gz");
  fs::path db = dir / (name + ".db");
  // For a plain object the download already is the database file; for a ".gz" object named "db",
  // "db.db.gz" is unpacked to "db.db".
  fs::path download = gz ? dir / (name + ".db.gz") : db;
  if (auto st = client.GetFile(key, download.string()); !st) return std::unexpected(st.error());
  if (gz) {
    if (auto st = sqlitebackup::GunzipFile(download.string(), db.string()); !st) {
      return Failf("{}: {}", key, st.error().message);
    }
    // A failed removal is ignored: the leftover lies in the staging directory and goes with it.
    std::error_code ec;
    fs::remove(download, ec);
  }
  if (auto st = sqlitebackup::CheckIntegrity(db.string()); !st) {
    return Failf("{}: {}", key, st.error().message);
  }
  return db;
}

// Tokens of the live sources of the (restored) main database.
Result<std::set<std::string>> LiveTokens(const fs::path& db_path) {
  auto db = sql::Db::Open(db_path.string(), SQLITE_OPEN_READONLY);
  if (!db) return std::unexpected(db.error());
  auto rows = (*db)->Query("SELECT token FROM log_sources WHERE deleted_at IS NULL");
  if (!rows) return std::unexpected(rows.error());
  std::set<std::string> out;
  for (const auto& r : *rows) out.insert(r.Text("token"));
  return out;
}

// Moves `from` (when it exists) to `to`.
Status MoveAside(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a symlink with no target still counts as existing
  // and is moved like a file.
  if (!fs::exists(fs::symlink_status(from, ec))) return Ok();
  fs::create_directories(to.parent_path(), ec);
  // This call sets ec anew, so a directory that could not be created shows up as a failed rename.
  fs::rename(from, to, ec);
  if (ec) return Failf("moving {} to {}: {}", from.string(), to.string(), ec.message());
  return Ok();
}

}  // namespace

Result<RestoreReport> RestoreBackup(const std::string& data_dir_text, const std::string& key,
                                    const s3util::Config& config, bool* touched) {
  if (touched != nullptr) *touched = false;
  if (key.empty()) return Fail("no backup key given");
  const fs::path data_dir(data_dir_text);
  // Declared before the staging cleanup and so destroyed after it: the lock is still held while
  // the staging directory is deleted.
  auto lock = DataDirLock::Take(data_dir);
  if (!lock) return std::unexpected(lock.error());

  const std::string stamp = UtcStamp();
  const fs::path staging = data_dir / ("restore-staging-" + stamp);
  std::error_code ec;
  // create_directories accepts an existing directory without an error, so a name clash has to be
  // looked for here, before the cleanup below could delete another run's files.
  if (fs::exists(staging, ec)) return Failf("{} exists; try again in a second", staging.string());
  fs::create_directories(staging / "logs", ec);
  if (ec) return Failf("creating {}: {}", staging.string(), ec.message());
  // The staging directory holds only this run's downloads.
  struct Cleanup {
    // The destructor runs on every return from here on. After a successful restore the databases
    // have already been renamed out of this directory.
    fs::path dir;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } cleanup{staging};

  s3util::Client client(config);
  std::printf("downloading %s...\n", key.c_str());
  auto main_db = FetchDatabase(client, key, staging, "db");
  if (!main_db) return std::unexpected(main_db.error());
  auto live = LiveTokens(*main_db);
  if (!live) return Failf("{}: reading its log sources: {}", key, live.error().message);

  RestoreReport report;
  std::vector<std::pair<std::string, fs::path>> stores;  // token, checked file
  // Only the current layout ("<time>/db.db.gz") has log stores beside it.
  if (key.ends_with("/db.db.gz") || key.ends_with("/db.db")) {
    // What follows the prefix must be a token plus one extension: "abc.db.gz" gives "abc". A name
    // with neither extension stays unchanged, which the check below takes as not being a store.
    std::string prefix = LogsBackupPrefix(key);
    auto objects = client.ListAll(prefix, "/");
    if (!objects) return std::unexpected(objects.error());
    for (const auto& o : *objects) {
      std::string name = o.Key.substr(prefix.size());
      std::string token = name;
      for (std::string_view ext : {".db.gz", ".db"}) {
        if (token.ends_with(ext)) {
          token.resize(token.size() - ext.size());
          break;
        }
      }
      // The two "restore" prefixes are refused because such a token could collide with a staging
      // or aside directory in the data directory.
      if (token == name || !UsableToken(token) || ReservedDataName(token) ||
          token.starts_with("restore-") || token.starts_with("before-restore-")) {
        report.skipped.push_back(o.Key + " (not a log store object)");
        continue;
      }
      if (!live->contains(token)) {
        report.skipped.push_back(o.Key + " (no such source in the restored database)");
        continue;
      }
      std::printf("downloading %s...\n", o.Key.c_str());
      auto store = FetchDatabase(client, o.Key, staging / "logs", token);
      // Unlike a skipped object, a wanted store that fails to download or check ends the whole
      // restore.
      if (!store) return std::unexpected(store.error());
      stores.emplace_back(token, *store);
    }
  }

  // Everything is checked: now the files in place move aside, then the backup moves in.
  const fs::path aside = data_dir / ("before-restore-" + stamp);
  // Set before the first rename, so that a failure partway through is not reported as nothing
  // replaced.
  if (touched != nullptr) *touched = true;
  auto failed = [&](std::string what) {
    return Failf("{} (the files that were in place are in {})", what, aside.string());
  };
  bool moved = false;
  // The -wal and -shm files belong to the old db.db and must leave with it; SQLite would otherwise
  // find a foreign write-ahead log beside the restored database.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path from = data_dir / (std::string("db.db") + suffix);
    if (fs::exists(fs::symlink_status(from, ec))) moved = true;
    if (auto st = MoveAside(from, aside / from.filename()); !st) return failed(st.error().message);
  }
  // The whole directory of a source moves, not just its logs.db. Sources without a store in this
  // backup keep theirs in place.
  for (const auto& [token, file] : stores) {
    fs::path dir = data_dir / token;
    if (fs::exists(fs::symlink_status(dir, ec))) moved = true;
    if (auto st = MoveAside(dir, aside / token); !st) return failed(st.error().message);
  }
  // Staging lies inside the data directory, so this is a rename and not a copy.
  fs::rename(*main_db, data_dir / "db.db", ec);
  if (ec) return failed("putting the main database in place: " + ec.message());
  for (const auto& [token, file] : stores) {
    // The source's old directory has just been moved away, so a new one is needed before the
    // rename.
    fs::create_directories(data_dir / token, ec);
    if (!ec) fs::rename(file, data_dir / token / "logs.db", ec);
    if (ec) return failed(fmt::format("putting the log store of {} in place: {}", token, ec.message()));
    report.stores.push_back(token);
  }
  // Left empty when nothing was in place before, as in a new data directory.
  if (moved) report.aside_dir = aside.string();
  return report;
}

int RunRestoreCommand(const std::string& data_dir, const std::string& key) {
  if (!backupEnvsSet()) {
    QM_LOG("ERROR: restore needs AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, BACKUP_AWS_REGION and "
           "BACKUP_S3_BUCKET (and BACKUP_S3_ENDPOINT for a store other than AWS)");
    return 1;
  }
  bool touched = false;
  auto report = RestoreBackup(data_dir, key, BackupConfigFromEnvironment(), &touched);
  if (!report) {
    QM_LOG("ERROR: restore failed{}: {}", touched ? "" : ", nothing was replaced",
           report.error().message);
    return 1;
  }
  std::printf("restored %s: the main database and %zu log stores\n", key.c_str(),
              report->stores.size());
  for (const auto& s : report->skipped) std::printf("left out %s\n", s.c_str());
  if (!report->aside_dir.empty()) {
    std::printf("the files it replaced are in %s\n", report->aside_dir.c_str());
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace qm::logs
