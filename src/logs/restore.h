#pragma once
// The restore command (`quillmere -restore <key>`): puts a backup made by backupDB back in
// place of the data directory's databases.
//
// 1. Takes the data directory's lock: the session store's LevelDB lock file
//    (qm-data/sessions.db/LOCK), which a running server holds for its whole life. While a
//    server runs there the restore refuses and changes nothing; while the restore runs a
//    server cannot start there.
// 2. Downloads the main database object `key` and, for a key of the current layout
//    ("<prefix><time>/db.db.gz"), every log store object under "<prefix><time>/logs/", into a
//    staging directory in qm-data; decompresses each (the gzip CRC is checked to the end) and
//    runs `PRAGMA integrity_check` on it. Any failure stops here: nothing in place was moved.
// 3. Moves the current main database (db.db and its -wal/-shm files) and the directory of
//    every source being restored into qm-data/before-restore-<time>/ (never deleted), then
//    renames the checked files into place. Log stores of sources that the restored main
//    database does not know are left out (named in the report).
//
// Keys from outside (the bucket's listing) never choose a path: a store's token must be a
// usable directory name and not one of the data directory's own entries.
#include <cstdio>
#include <string>
#include <vector>

#include "core/error.h"
#include "s3util/client.h"

namespace qm::logs {

struct RestoreReport {
  std::vector<std::string> stores;   // tokens whose log store was restored
  std::vector<std::string> skipped;  // store objects left out, with the reason
  std::string aside_dir;             // where the files it replaced were moved ("" = none)
};

// On an error, `*touched` (when given) says whether files in place had been moved already
// (only a failed rename in step 3 can leave it so; the error then names where they are).
Result<RestoreReport> RestoreBackup(const std::string& data_dir, const std::string& key,
                                    const s3util::Config& config, bool* touched = nullptr);

// The command: configuration from the environment (as for backups), the outcome on
// standard output, errors on standard error. Returns the process exit status.
int RunRestoreCommand(const std::string& data_dir, const std::string& key);

}  // namespace qm::logs
