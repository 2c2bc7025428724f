// Queue workers: the starter gives every registered queue one worker; a worker takes items
// from the head of its queue, hands them to the action of the queue's kind, and removes them
// only once that action succeeded. For the ingest queue the action is one SQLite transaction
// over several queued batches: the FTS5 index is the cost of an insert, and its per-
// transaction part (flushing the pending terms into a new segment, merging segments) shrinks
// per line as the transaction grows.
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>

#include "core/log.h"
#include "logs/log_insert.h"
#include "logs/queue_entry.h"

namespace qm::logs {
namespace {

// Sleeps `d` unless stop is requested first.
void SleepFor(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
}

Status InsertViews(LogStore& store, std::string_view token, std::span<const BatchView> batches,
                   size_t batch_count, IngestMetrics& metrics);

}  // namespace

// ---- starter --------------------------------------------------------------------------

void LogService::startQueueWorkers(std::stop_token stop) {
  while (!stop.stop_requested()) {
    StartNewWorkers();
    std::unique_lock lock(workers_mu_);
    starter_cv_.wait_for(lock, stop, options_.starter_period, [this] { return starter_poke_; });
    starter_poke_ = false;
  }
}

void LogService::StartNewWorkers() {
  // The registry's lock is held only while its entries are copied.
  auto entries = queue_map_.Snapshot();
  std::lock_guard lock(workers_mu_);
  for (auto& [name, entry] : entries) {
    if (started_.Has(name)) continue;
    started_.Include(name);
    workers_.emplace(name, std::jthread([this, e = entry](std::stop_token stop) {
                       startQueueWorker(stop, e);
                     }));
  }
}

// ---- one worker -----------------------------------------------------------------------

void LogService::startQueueWorker(std::stop_token stop, std::shared_ptr<QueueEntry> e) {
  while (!stop.stop_requested()) {
    e->ClearWake();
    auto items = e->queue->PeekBatch(options_.max_items_per_transaction,
                                     options_.max_bytes_per_transaction);
    if (!items) {
      QM_LOG("ERROR pulling from queue: {}", items.error().message);
      if (e->removed) return;  // its source is gone; the queue will not come back
      SleepFor(stop, options_.idle_poll);
      continue;
    }
    if (items->empty()) {
      e->WaitForWork(stop, options_.idle_poll);
      continue;
    }
    if (items->size() < options_.max_items_per_transaction && options_.gather_wait.count() > 0) {
      // A short batch: let the next small items join it (they are already answered and on
      // disk; only their way into the store waits).
      SleepFor(stop, options_.gather_wait);
      if (stop.stop_requested()) break;
      auto more = e->queue->PeekBatch(options_.max_items_per_transaction,
                                      options_.max_bytes_per_transaction);
      if (more && more->size() > items->size()) items = std::move(more);
    }

    Status done;
    if (e->kind == kIngestQueueKind) {
      done = processIngestQueue(e->name, *items, stop);
    } else if (e->kind == kSearchIndexQueueKind) {
      ItemProcessor processor;
      {
        std::lock_guard lock(hooks_mu_);
        processor = search_index_processor_;
      }
      if (!processor) {  // no index feed in this build: the items wait for one
        SleepFor(stop, options_.idle_poll);
        continue;
      }
      done = processor(e->name, *items);
    }  // any other kind: the items are discarded

    if (!done) {
      QM_LOG("ERROR processing queue {} (the batches stay queued): {}", e->name,
             done.error().message);
      SleepFor(stop, options_.idle_poll);
      continue;
    }
    // Only now, after the commit: a crash before this line hands the same items out again.
    if (auto st = e->queue->Remove(items->size()); !st) {
      QM_LOG("ERROR removing from queue: {}", st.error().message);
      if (e->removed) return;
      SleepFor(stop, options_.idle_poll);
    }
  }
}

// ---- ingest action --------------------------------------------------------------------

Status LogService::processIngestQueue(const std::string& queue_name,
                                      std::span<const std::string> items, std::stop_token stop) {
  size_t slash = queue_name.find('/');
  if (slash == std::string::npos) {
    QM_LOG("ERROR, not enough path parts");
    return Ok();
  }
  std::string token = queue_name.substr(0, slash);

  std::vector<BatchView> batches;
  batches.reserve(items.size());
  size_t lines = 0;
  for (const std::string& item : items) {
    auto view = DecodeBatchView(item);
    if (!view) {
      // Counted as a batch like any other, and written as an empty one (nothing).
      QM_LOG("ERROR dropping undecodable batch of queue {}: {}", queue_name, view.error().message);
      batches.push_back(BatchView{token, {}});
      continue;
    }
    lines += view->records.size();
    batches.push_back(std::move(*view));
  }
  QM_LOG("processing ingest queue, got log chunk of size: {}", lines);

  auto store = GetLogDB(token);
  if (!store) {
    QM_LOG("{}", store.error().message);
    // Dropped only when the source is known to be gone; a failed token read keeps them.
    auto known = SourceTokenKnown(token);
    if (known && !*known) return Ok();
    return std::unexpected(store.error());
  }
  // The queue holds the lines as received; the script runs here, so it delays only this
  // source, and a batch replayed after a crash is transformed again like the first time.
  std::deque<std::string> transformed;
  Status stored = Ok();
  if (transforms_) {
    const size_t batch_count = batches.size();
    std::vector<bool> had_lines;
    for (const BatchView& b : batches) had_lines.push_back(!b.records.empty());
    if (auto st = transforms_->Apply(token, batches, transformed, stop); !st) return st;
    // A batch the script emptied (every line dropped) is not an empty request: it still
    // counts as a batch, without the "at least one line" error.
    std::vector<BatchView> kept;
    lines = 0;
    for (size_t i = 0; i < batches.size(); ++i) {
      lines += batches[i].records.size();
      if (!had_lines[i] || !batches[i].records.empty()) kept.push_back(std::move(batches[i]));
    }
    stored = InsertViews(**store, token, kept, batch_count, metrics_);
  } else {
    stored = batchInsertLogs(**store, token, batches, metrics_);
  }
  if (stored) line_rate_.Add(token, static_cast<int64_t>(lines), std::time(nullptr));
  return stored;
}

Status batchInsertLogs(LogStore& store, std::string_view token, std::span<const BatchView> batches,
                       IngestMetrics& metrics) {
  return InsertViews(store, token, batches, batches.size(), metrics);
}

Status batchInsertLogs(LogStore& store, std::string_view token, const Batch& batch,
                       IngestMetrics& metrics) {
  // One view per run of records with the same source; still one batch in the counters.
  std::vector<BatchView> views;
  for (const Logg& l : batch) {
    if (views.empty() || views.back().source != l.Source) views.push_back({l.Source, {}});
    views.back().records.push_back({l.ID, l.Timestamp, l.Msg});
  }
  if (views.empty()) views.push_back({token, {}});
  return InsertViews(store, token, views, 1, metrics);
}

namespace {

Status InsertViews(LogStore& store, std::string_view token, std::span<const BatchView> batches,
                   size_t batch_count, IngestMetrics& metrics) {
  {
    std::lock_guard lock(metrics.MetricsMu);
    metrics.metrics.BatchLogRequestCount += static_cast<int64_t>(batch_count);
    metrics.metrics.MostRecentLogTime = std::chrono::system_clock::now();
  }
  if (token.empty()) {
    QM_LOG("ERROR must specify source");
    return Ok();
  }
  size_t lines = 0;
  for (const BatchView& b : batches) {
    if (b.records.empty()) QM_LOG("ERROR must have at least one line to log");
    lines += b.records.size();
  }
  if (lines == 0) return Ok();

  // One list for the whole transaction, so statements span batches.
  std::vector<LogRow> rows;
  rows.reserve(lines);
  for (const BatchView& b : batches) {
    for (const auto& r : b.records) rows.push_back({b.source, r.timestamp, r.msg});
  }

  auto writer = store.Writer();
  if (!writer) return std::unexpected(writer.error());
  sql::Db& db = writer->db();
  auto tx = sql::Transaction::Begin(db, "BEGIN IMMEDIATE");
  if (!tx) return Failf("begin: {}", tx.error().message);
  auto outcome = InsertLogRows(db, rows, store.options().insert_form);
  if (!outcome) return std::unexpected(outcome.error());
  int64_t inserted = outcome->inserted;
  if (auto st = (*tx)->Commit(); !st) {
    QM_LOG("ERROR storing log in batch log handler: {}", st.error().message);
    return std::unexpected(st.error());
  }
  std::lock_guard lock(metrics.MetricsMu);
  metrics.metrics.BatchLogIngestCount += inserted;
  return Ok();
}

}  // namespace

}  // namespace qm::logs
