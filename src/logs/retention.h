#pragma once
// Retention: the hourly job that deletes log lines older than each source's RetentionDays.
//
// A store can hold millions of lines past their cut-off (a retention shortened, a server
// that was off for a while). One DELETE over all of them would hold the store's write lock
// for the whole FTS5 clean-up, stalling the queue worker and with it ingest. The delete
// therefore runs in chunks of at most `chunk_rows` rows, each its own transaction on the
// writer connection, and gives the connection back between chunks (for as long as the chunk
// took) so the queue worker's batches interleave with it. Freed pages are reused by later inserts (the file does not
// grow again until that space is used up).
//
// Thread safety: RemoveOldLogs takes the store's writer lease per chunk and may run beside
// the queue worker and any number of readers.
#include <chrono>
#include <cstdint>

#include "core/error.h"
#include "core/sqlite.h"
#include "logs/log_store.h"

namespace qm::logs {

class LogService;

struct RetentionOptions {
  // Unix seconds taken as "now" (0 = the system clock).
  int64_t now = 0;
  int64_t chunk_rows = 5'000;
  // After each chunk the writer stays free for `yield_factor` times as long as the chunk held
  // it (at least `pause`): with 3 the queue worker keeps about 75% of the writer's time
  // while a long delete runs (the delete's own I/O costs ingest a little more), and the
  // delete takes about 4 times as long in exchange (an hourly job has the time).
  std::chrono::microseconds pause{2000};
  double yield_factor = 3;
};

// Deletes every line whose timestamp is below now − days × 86,400 (a line exactly at the
// cut-off stays), chunk by chunk, and writes "removed %d rows of old logs\n" with the total
// to standard output. Returns the total; on an error the chunks already committed stay
// deleted and the error is returned.
Result<int64_t> RemoveOldLogs(LogStore& store, int64_t days, const RetentionOptions& options = {});

// The job: every live source in turn, through GetLogDB; a failure is logged and the next
// source is processed.
void removeOldLogs(LogService& logs, sql::Db& main_db, const RetentionOptions& options = {});

}  // namespace qm::logs
