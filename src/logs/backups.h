#pragma once
// Backups of the main database to an S3 bucket, and the daily removal of old objects.
//
// Configuration comes from the environment at each run: AWS_ACCESS_KEY_ID,
// AWS_SECRET_ACCESS_KEY, BACKUP_AWS_REGION and BACKUP_S3_BUCKET (all four needed), and
// BACKUP_S3_ENDPOINT (optional: any S3-compatible store, path-style addressing). The
// credentials are passed to the S3 client only; they are never logged or stored.
//
// A backup is made in-process: SQLite's online backup API copies qm-data/db.db into a file
// in qm-data while the server keeps writing, zlib compresses it (gzip format), and the
// result is uploaded as "<RFC 3339 time>.db.gz". The temporary files are removed on every
// way out; an upload that fails leaves nothing behind in the bucket (multipart uploads are
// aborted).
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/sqlite.h"
#include "s3util/client.h"

namespace qm::logs {

using Clock = std::chrono::system_clock;

// Objects older than this are removed by removeOldBackups.
inline constexpr std::chrono::seconds kBackupMaxAge{15 * 86'400};

// The S3 configuration from the environment.
s3util::Config BackupConfigFromEnvironment();
// True when the four required backup variables are non-empty.
bool backupEnvsSet();

// Copies, compresses and uploads the database at `db_path`; the temporary files go into its
// directory. `now` names the object.
Status ToS3(const std::string& db_path, const s3util::Config& config, Clock::time_point now = Clock::now());

// The daily backup job (see the header comment); outcomes are logged and written as
// internal messages.
void backupDB(sql::Db& main_db, std::mutex& log_writing_mu, const std::string& data_dir);

// Objects of the listing's first page last modified more than `age` before `now`, each
// logged with its name, time, size and storage class.
Result<std::vector<s3util::Object>> ObjectsOlderThanDuration(const s3util::Config& config,
                                                              std::chrono::seconds age,
                                                              Clock::time_point now = Clock::now());
// Deletes those objects in listing order, waiting for each to be gone; the first failed
// delete ends the run with "unable to delete object %q from bucket %q, %v".
Status DeleteObjectsOlderThanDuration(const s3util::Config& config, std::chrono::seconds age,
                                      Clock::time_point now = Clock::now());

// The daily clean-up job.
void removeOldBackups();

}  // namespace qm::logs
