#pragma once
// A consistent copy of a live SQLite database and its gzip compression, both in-process:
// a server need not have the sqlite3 or gzip programs installed.
#include <string>

#include "core/error.h"

namespace qm::sqlitebackup {

// Copies the database at `source_path` into a new file `dest_path` with SQLite's online
// backup API, reading through a connection of its own (read-only), so writers of the live
// database (WAL) go on while the copy is made. A failure removes the partial destination.
Status CopyDatabase(const std::string& source_path, const std::string& dest_path);

// Writes the gzip compression of `in_path` to `out_path` (what `gunzip` restores). A failure
// removes the partial output.
Status GzipFile(const std::string& in_path, const std::string& out_path);

// Writes the decompression of the gzip file `in_path` to a new file `out_path`, checking
// the gzip framing and CRC to the end (a cut-off or corrupt file is an error). A failure
// removes the partial output.
Status GunzipFile(const std::string& in_path, const std::string& out_path);

// Runs `PRAGMA integrity_check` on the database file at `path` (opened read-only); Ok only
// when SQLite answers "ok", else an error with its first findings.
Status CheckIntegrity(const std::string& path);

}  // namespace qm::sqlitebackup
