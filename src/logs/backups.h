#pragma once
// Backups of the main database (and, with BACKUP_INCLUDE_LOGS=1, of every source's log store)
// to an S3 bucket, the daily removal of old objects, and the restore command.
//
// Configuration comes from the environment at each run: AWS_ACCESS_KEY_ID,
// AWS_SECRET_ACCESS_KEY, BACKUP_AWS_REGION and BACKUP_S3_BUCKET (all four needed),
// BACKUP_S3_ENDPOINT (optional: any S3-compatible store, path-style addressing),
// BACKUP_S3_PREFIX (optional, default "quillmere/": the key prefix of every object this
// server writes) and BACKUP_INCLUDE_LOGS ("1": the log stores too). The credentials are
// passed to the S3 client only; they are never logged or stored.
//
// A backup is made in-process: SQLite's online backup API copies each database into a file
// in qm-data while the server keeps writing, zlib compresses it (gzip format), and the
// result is uploaded; one database at a time, so the disk and memory a run needs are those
// of the largest one (an upload reads at most 64 MiB at a time: larger files go up as a
// multipart upload). Objects of one run share a time prefix:
//   <prefix><RFC 3339 time>/db.db.gz              the main database
//   <prefix><RFC 3339 time>/logs/<token>.db.gz    each source's store (BACKUP_INCLUDE_LOGS=1)
// The temporary files are removed on every way out; an upload that fails leaves nothing
// behind in the bucket (multipart uploads are aborted). A source whose copy or upload fails
// is logged and the others go on.
//
// The clean-up deletes only objects this server wrote: keys under the prefix, and keys at the
// bucket root named like the backups of earlier versions ("<RFC 3339 time>.db.gz" or
// ".db"), when older than 15 days. Nothing else in the bucket is touched.
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/sqlite.h"
#include "s3util/client.h"

namespace qm::logs {

using Clock = std::chrono::system_clock;

// Objects older than this are removed by removeOldBackups.
inline constexpr std::chrono::seconds kBackupMaxAge{15 * 86'400};

// The default of BACKUP_S3_PREFIX.
inline constexpr const char* kDefaultBackupPrefix = "quillmere/";

// The S3 configuration from the environment.
s3util::Config BackupConfigFromEnvironment();
// True when the four required backup variables are non-empty.
bool backupEnvsSet();
// BACKUP_S3_PREFIX, ending in "/" ("quillmere/" when unset or empty: the clean-up must never
// take the whole bucket for its own).
std::string BackupPrefix();
// BACKUP_INCLUDE_LOGS is "1" (or "true").
bool BackupIncludesLogs();

// The key of a run's main database object, e.g. "quillmere/2026-08-01T00:55:00Z/db.db.gz",
// and the prefix of its log stores ("quillmere/2026-08-01T00:55:00Z/logs/").
std::string MainBackupKey(const std::string& prefix, Clock::time_point at);
std::string LogsBackupPrefix(const std::string& main_key);

// Copies, compresses and uploads the database at `db_path` as `key` (".gz" already part of
// it; when compression fails the copy goes up uncompressed, without ".gz"); the temporary
// files go into `temp_dir` and are named after `temp_name`.
Status ToS3(const std::string& db_path, const std::string& key, const std::string& temp_dir,
            const std::string& temp_name, const s3util::Config& config);

// One complete run: the main database at <data_dir>/db.db, then (with `include_logs`) each
// source's store of `tokens`. Returns the main database's outcome and, per failed source,
// "<token>: <error>" in `log_failures`.
struct BackupOutcome {
  Status main;
  std::vector<std::string> log_failures;
  size_t logs_uploaded = 0;
};
BackupOutcome BackupAll(const std::string& data_dir, const std::vector<std::string>& tokens,
                        bool include_logs, const s3util::Config& config,
                        const std::string& prefix, Clock::time_point now = Clock::now());

// The daily backup job (see the header comment); outcomes are logged and written as
// internal messages.
void backupDB(sql::Db& main_db, std::mutex& log_writing_mu, const std::string& data_dir);

// True for a key at the bucket root named like a backup of earlier versions:
// "<RFC 3339 time>.db.gz" or "<RFC 3339 time>.db".
bool RootBackupKey(std::string_view key);

// Objects this server wrote (under `prefix`, or RootBackupKey at the root) last modified
// more than `age` before `now`, each logged with its name, time, size and storage class.
Result<std::vector<s3util::Object>> ObjectsOlderThanDuration(const s3util::Config& config,
                                                              const std::string& prefix,
                                                              std::chrono::seconds age,
                                                              Clock::time_point now = Clock::now());
// Deletes those objects in listing order, waiting for each to be gone; the first failed
// delete ends the run with "unable to delete object %q from bucket %q, %v".
Status DeleteObjectsOlderThanDuration(const s3util::Config& config, const std::string& prefix,
                                      std::chrono::seconds age,
                                      Clock::time_point now = Clock::now());

// The daily clean-up job.
void removeOldBackups();

}  // namespace qm::logs
