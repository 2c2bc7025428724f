#pragma once
// Applies the embedded migration set ("migrations/<version>_<title>.up.sql") to a SQLite
// database. Bookkeeping: table schema_migrations (version uint64, dirty bool) with one row.
// Each migration commits in one transaction with its clean version row, so a process that dies
// half-way leaves the earlier version and the next run applies it again. A migration that
// fails marks its version dirty, and every later attempt fails until the mark is cleared by
// hand. Nothing pending = success.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/sqlite.h"

namespace qm::migrate {

struct Migration {
  uint64_t version;
  std::string name;  // file name
  std::string_view up_sql;
};

// The embedded up migrations in increasing version order; error if the set is missing.
Result<std::vector<Migration>> EmbeddedSet();

// Opens the file with a connection of its own, applies what is pending, closes it.
Status ApplyToFile(const std::string& path);
// Same, on an open connection, with an explicit set (tests use their own sets).
Status Apply(sql::Db& db, const std::vector<Migration>& set);

struct State {
  bool present = false;  // a version row exists
  uint64_t version = 0;
  bool dirty = false;
};
Result<State> ReadState(sql::Db& db);

}  // namespace qm::migrate
