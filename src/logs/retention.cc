/*
 * Deletes log lines older than each source's retention period. Every chunk is a write transaction
 * of its own, followed by a pause, so other writers get a turn between chunks. A source whose
 * store cannot be opened or cleaned is logged and the run goes on to the next.
 */
#include "logs/retention.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "core/log.h"
#include "core/record.h"
#include "logs/log_service.h"
#include "models/source.h"

namespace qm::logs {
namespace {

// The chunk's rows come from the timestamp index (idx_timestamp), so each chunk reads only
// the rows it deletes; the delete trigger removes them from logs_fts in the same statement.
constexpr const char* kDeleteChunkSql =
    "delete\n\t\tfrom logs\n\t\twhere id in (select id from logs where timestamp < ? "
    "order by timestamp limit ?)";

Result<int64_t> DeleteChunk(LogStore& store, int64_t cutoff, int64_t limit) {
  auto writer = store.Writer();
  if (!writer) return std::unexpected(writer.error());
  auto tx = sql::Transaction::Begin(writer->db(), "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(tx.error());
  auto n = writer->db().Run(kDeleteChunkSql, {cutoff, limit});
  if (!n) return std::unexpected(n.error());
  if (auto st = (*tx)->Commit(); !st) return std::unexpected(st.error());
  return *n;
}

}  // namespace

Result<int64_t> RemoveOldLogs(LogStore& store, int64_t days, const RetentionOptions& options) {
  int64_t now = options.now != 0 ? options.now : static_cast<int64_t>(std::time(nullptr));
  // With 7 days the cutoff lies 604800 seconds back. The comparison is strict, so a line stamped
  // exactly at the cutoff stays.
  int64_t cutoff = now - days * 86'400;
  int64_t limit = options.chunk_rows > 0 ? options.chunk_rows : 10'000;
  int64_t total = 0;
  for (;;) {
    auto start = std::chrono::steady_clock::now();
    auto n = DeleteChunk(store, cutoff, limit);
    if (!n) return std::unexpected(n.error());
    total += *n;
    // A short chunk means no older rows are left: 25000 rows at a limit of 10000 take chunks of
    // 10000, 10000 and 5000. An exact multiple costs one more, empty chunk.
    if (*n < limit) break;
    auto held = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    // The pause grows with the time the chunk took: 40 ms at a factor of 2 gives 80 ms, unless
    // options.pause is longer.
    auto yield = std::chrono::microseconds(static_cast<int64_t>(held.count() * options.yield_factor));
    std::this_thread::sleep_for(std::max(options.pause, yield));
  }
  std::printf("removed %lld rows of old logs\n", static_cast<long long>(total));
  std::fflush(stdout);
  return total;
}

void removeOldLogs(LogService& logs, sql::Db& main_db, const RetentionOptions& options) {
  QM_LOG("removing old logs...");
  auto sources = record::Find<models::LogSource>(main_db);
  if (!sources) {
    QM_LOG("{}", sources.error().message);
    return;
  }
  for (const auto& source : *sources) {
    auto store = logs.GetLogDB(source.Token);
    if (!store) {
      QM_LOG("{}", store.error().message);
      continue;
    }
    if (auto n = RemoveOldLogs(**store, source.RetentionDays, options); !n) {
      QM_LOG("{}", n.error().message);
    }
  }
}

}  // namespace qm::logs
