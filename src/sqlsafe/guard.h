#pragma once
// The authorizer that keeps a connection from changing any database. Internal to sqlsafe:
// callers use OpenReadOnly / RunReadOnly (read_only.h).
//
// What it allows: SELECT, reads of any table or view (sqlite_master and the FTS5 shadow
// tables included), recursive CTEs, every SQL function except load_extension() and
// fts3_tokenizer(), and the PRAGMAs in the allow-list of guard.cc (reads of metadata only;
// PRAGMA data_version must stay allowed because FTS5 runs it internally), and the UPDATE
// of sqlite_master's columns that SQLite asks about when it connects a virtual table
// (FTS5, json_each, pragma_*) — a real write to the catalogue is refused by SQLite itself.
// Everything else is refused: writes of any kind, schema changes, ATTACH/DETACH,
// transactions and savepoints, ANALYZE/REINDEX, any PRAGMA that sets a value or acts.
#include <sqlite3.h>

#include <string>

namespace qm::sqlsafe {

// Filled by the authorizer with the reason of the first refusal, so that a run can report
// something clearer than SQLite's "not authorized".
struct GuardContext {
  std::string refusal;
};

// Installs the authorizer on the connection. ctx may be null (refusals are then reported as
// SQLite's "not authorized"); a non-null ctx must outlive its installation.
void InstallGuard(sqlite3* db, GuardContext* ctx);

}  // namespace qm::sqlsafe
