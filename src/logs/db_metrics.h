#pragma once
// runDBMetrics: refreshes TotalLogsStored, OldestLogTime and MostRecentLogTime of the ingest
// counters from the main database's logs table (the internal messages). Runs every 5 minutes
// and once at start-up. Thread-safe: the counters are written under MetricsMu only.
#include "core/sqlite.h"
#include "logs/metrics.h"

namespace qm::logs {

// A failed count is logged ("couldn't get log count for metrics") and counts as 0; a failed
// timestamp read is logged ("couldn't get timestamp for metrics") and gives 0. A value of 0
// is the Unix epoch.
void runDBMetrics(sql::Db& main_db, IngestMetrics& metrics);

}  // namespace qm::logs
