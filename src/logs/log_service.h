#pragma once
// LogService: the process-wide state of the log pipeline, owned by the application and reached
// by handlers and jobs through Environment::Logs.
//
// - The source token set (process cache key "source_tokens", 1 hour): the tokens of all live
//   sources. Every entry point checks a token against it before anything touches the disk, so
//   an unknown or empty token never creates a directory, a store or a queue.
// - The log-store registry: token → open LogStore (qm-data/<token>/logs.db), opened on first
//   use through the migrations, kept until the source is removed or the process shuts down.
// - The queue registry: "<token>/ingest-queue" and "<token>/search-index-queue" → open disk
//   queue in qm-data/<token>/<kind>, with one worker per queue started by the worker starter.
// - The single-line buffer: lines of the single-line endpoint wait in memory until 1000 have
//   gathered or the 10-second tick comes, then go to their sources' ingest queues, one item per
//   source. Requests never wait for the disk: the flush runs on the flush task.
// - Queue workers: each takes up to a few items from the head of its queue, writes them into
//   the store in one transaction and removes them from the queue only after the commit
//   (at-least-once: a crash between commit and removal replays those items once).
//
// Lock order: the single-line buffer's mutex before MetricsMu; the buffer mutex is never held
// while a queue or the queue registry is used. Registry mutexes are held only for lookups and
// for opening an entry; never while a batch is written.
//
// Thread safety: every public method may be called from any thread, after construction and
// before destruction. Start() and Shutdown() are called once each by the application.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/cache.h"
#include "core/error.h"
#include "core/registry.h"
#include "core/sqlite.h"
#include "diskqueue/queue.h"
#include "logs/ingest_limits.h"
#include "logs/ingest_transform.h"
#include "logs/line_rate.h"
#include "logs/log_builder.h"
#include "logs/log_store.h"
#include "logs/logg.h"
#include "logs/metrics.h"
#include "strutil/set.h"

namespace qm::logs {

inline constexpr std::string_view kIngestQueueKind = "ingest-queue";
inline constexpr std::string_view kSearchIndexQueueKind = "search-index-queue";
inline constexpr const char* kSourceTokensCacheKey = "source_tokens";
// The tokens of paused sources, read and cached together with the token set.
inline constexpr const char* kPausedSourceTokensCacheKey = "paused_source_tokens";

struct LogServiceOptions {
  std::string data_dir = "qm-data";

  // Single-line buffer.
  size_t single_flush_threshold = 1000;
  std::chrono::milliseconds single_flush_period{10'000};
  // Beyond this many buffered lines (queues failing for a long time) the single-line endpoint
  // answers 503 instead of growing memory without bound.
  size_t single_buffer_limit = 200'000;
  // The same bound in bytes of buffered text, so large lines cannot grow memory past it.
  size_t single_buffer_byte_limit = size_t{256} << 20;
  // Largest queue item a flush makes (far below the queue's own 1 GiB item limit).
  size_t single_flush_item_bytes = size_t{64} << 20;

  // Queue workers.
  std::chrono::milliseconds starter_period{1000};
  std::chrono::milliseconds idle_poll{5000};
  // Items one transaction takes from the head of a queue (several batches in one transaction
  // cut the FTS5 cost per line); the head item is always taken whatever its size.
  size_t max_items_per_transaction = 16;
  size_t max_bytes_per_transaction = size_t{16} << 20;
  // When a worker finds fewer items than a transaction takes, it waits this long once for
  // more before it writes: the single-line endpoint's many small items then share one
  // transaction (and one index commit) instead of one each. 0: no wait.
  std::chrono::milliseconds gather_wait{10};
  uint32_t items_per_segment = 50;

  StoreOptions store;
  IngestLimits limits;

  // Defaults with the body caps from the environment (IngestLimits::FromEnvironment).
  static LogServiceOptions FromEnvironment();
};

class LogService {
 public:
  using TokenSet = std::shared_ptr<const strutil::Set>;
  // Work on items taken from a search-index queue (the full-text index feed). An error leaves
  // the items in the queue; they are offered again after the idle poll.
  using ItemProcessor =
      std::function<Status(const std::string& queue_name, std::span<const std::string> items)>;

  // `main_db`, `cache` and `metrics` must outlive the service.
  LogService(sql::Db& main_db, Cache& cache, IngestMetrics& metrics,
             LogServiceOptions options = LogServiceOptions::FromEnvironment());
  ~LogService();  // Shutdown()
  LogService(const LogService&) = delete;
  LogService& operator=(const LogService&) = delete;

  // Start-up: opens every existing queue directory of every live source (so its worker drains
  // what an earlier run left), then starts the worker starter and the single-line flush task.
  Status Start();
  // Shutdown: stops the flush task and flushes the single-line buffer into the queues, stops
  // the workers after their current transaction, closes every store and queue. Single lines
  // arriving afterwards are refused (503); queue appends fail. Idempotent.
  void Shutdown();

  // ---- source token set ---------------------------------------------------------------
  // The token set from the process cache, read from the main database when missing. A
  // failed read (busy, I/O) is an error, never an empty set: callers must not take it as
  // "no such source" (nothing is cached then).
  Result<TokenSet> SourceIDsFromCache();
  // Whether `token` is the token of a live source (and was not removed in this process); an
  // error when the token set could not be read.
  Result<bool> SourceTokenKnown(std::string_view token);
  // SourceTokenKnown, with a failed read taken as "no" (for callers that only refuse).
  bool IsSourceToken(std::string_view token);
  // Whether `token` is a paused source's (its ingest is refused). Answered from the set
  // cached with the token set, so no database read while the cache holds; a failed read
  // counts as "not paused".
  bool SourcePaused(std::string_view token);
  // Drops the cached sets; call after a source is created, paused or resumed. A read that
  // raced with the drop does not put its stale sets back.
  void DropSourceTokens();

  // ---- log stores -----------------------------------------------------------------------
  // The store of a live source, opened (and created) on first use. Fails with "sourceID was
  // blank" for an empty token, with an error for any other token that is not a live source
  // and when the token set cannot be read; none of these touches the disk.
  Result<std::shared_ptr<LogStore>> GetLogDB(const std::string& token);
  // The registry entry only (nullptr when the store was not opened yet).
  std::shared_ptr<LogStore> FindLogDB(const std::string& token) const;
  // Every open store, keyed by token.
  std::vector<std::pair<std::string, std::shared_ptr<LogStore>>> LogDBs() const;

  // ---- queues ---------------------------------------------------------------------------
  // The queue named "<token>/<kind>", opened (and created, mode 0755) on first use; the token
  // must be a live source's. Its worker starts within the starter period.
  Result<std::shared_ptr<diskqueue::Queue>> GetQueue(const std::string& name);
  // GetQueue, then a durable append of one item, then a wake-up for the queue's worker.
  // Returns only once the item is on disk.
  Status AppendToQueue(const std::string& name, std::string_view item);
  // Items waiting in a queue (opening it when needed).
  Result<uint64_t> QueueLength(const std::string& name);

  // ---- single-line buffer ---------------------------------------------------------------
  enum class SingleLogResult { kAccepted, kBufferFull, kShuttingDown, kNotStoredYet };
  // Appends one line (no disk work). At the flush threshold the flush task is woken. Full
  // when single_buffer_limit lines or single_buffer_byte_limit bytes are buffered. With
  // `ticket`, the line's number for WaitForSingleLog is set there.
  SingleLogResult AddSingleLog(std::string token, std::string msg, int64_t timestamp,
                               uint64_t* ticket = nullptr);
  // Asks for a flush and waits until the line of `ticket` is in its source's queue on disk
  // (kAccepted). Lines of requests waiting at once share one flush, and so one sync per source
  // (group commit): whoever arrives while a flush runs joins the next. kNotStoredYet when
  // `limit` passes first (its queue failed: the line stays buffered and is retried by later
  // flushes).
  SingleLogResult WaitForSingleLog(uint64_t ticket, std::chrono::milliseconds limit);
  // The same without a waiting thread: `done` is called once with the outcome, on the flush
  // task (or at once on the caller's thread when already known, or by Shutdown). It must not
  // block: it runs while other lines wait for the same flush.
  void OnSingleLogStored(uint64_t ticket, std::chrono::milliseconds limit,
                         std::function<void(SingleLogResult)> done);
  // Moves the buffer into the ingest queues: per source, items of at most
  // single_flush_item_bytes of lines each (a line larger than that is an item of its own).
  // Lines of a source whose queue cannot be used (or whose token cannot be checked now) go
  // back to the front of the buffer for the next flush; lines of a source that no longer
  // exists are dropped with a log line. Serialised with itself.
  void flushSingleLogs();
  size_t SingleLogBuffered() const;

  // ---- source removal -------------------------------------------------------------------
  // Refuses the token from now on, stops the source's workers after their current
  // transaction, closes and unregisters its queues and store, runs the removal hooks and
  // deletes qm-data/<token>. Returns the directory removal's error.
  Status RemoveSource(const std::string& token);
  // Called by RemoveSource with the token, before the directory goes (for example to close
  // the source's full-text index).
  void AddSourceRemovalHook(std::function<void(const std::string& token)> hook);

  // ---- worker actions -------------------------------------------------------------------
  void SetSearchIndexProcessor(ItemProcessor processor);
  // Source transform scripts run at ingest through `sandbox` (which must outlive the
  // service); call before Start(). Without it lines are stored as received.
  void SetTransformSandbox(jsutil::Sandbox& sandbox);
  // The ingest transform stage (nullptr before SetTransformSandbox).
  IngestTransforms* transforms() const { return transforms_.get(); }
  // Writes the batches of `items` (taken from queue `queue_name`) into the source's store in
  // one transaction, after the source's transform script (if any) ran over their lines. An
  // error means "retry later" (the store could not be opened, the transaction could not
  // commit, the script could not be read, or `stop` came while the script ran); items that
  // can never be written (no such source, a queue name without "/", undecodable items) are
  // logged and count as done.
  Status processIngestQueue(const std::string& queue_name, std::span<const std::string> items,
                            std::stop_token stop = {});

  const LogServiceOptions& options() const { return options_; }
  IngestMetrics& metrics() { return metrics_; }
  // Lines stored per source per minute (the home page's curves).
  const LineRate& line_rate() const { return line_rate_; }
  const std::string& data_dir() const { return options_.data_dir; }

 private:
  struct QueueEntry;

  bool Removed(std::string_view token) const;
  // Reads the live and the paused tokens and caches both (unless a drop raced with the read).
  Result<TokenSet> LoadTokenSets();
  Result<std::shared_ptr<QueueEntry>> GetQueueEntry(const std::string& name);
  void startQueueWorkers(std::stop_token stop);
  void StartNewWorkers();
  void startQueueWorker(std::stop_token stop, std::shared_ptr<QueueEntry> entry);
  void RunSingleLogFlush(std::stop_token stop);
  // Calls the waiters whose line is stored, or whose time is up (all of them once `final`).
  void ResolveSingleLogWaiters(bool final = false);

  sql::Db& main_db_;
  Cache& cache_;
  IngestMetrics& metrics_;
  const LogServiceOptions options_;

  // Source token set bookkeeping (see DropSourceTokens).
  std::mutex tokens_mu_;
  uint64_t tokens_generation_ = 0;
  mutable std::mutex removed_mu_;
  strutil::Set removed_tokens_;

  Registry<LogStore> log_db_map_;
  LineRate line_rate_;
  Registry<QueueEntry> queue_map_;

  // Workers: the started-name set and the running workers, owned by the starter.
  std::mutex workers_mu_;
  std::condition_variable_any starter_cv_;
  bool starter_poke_ = false;
  strutil::Set started_;
  std::map<std::string, std::jthread> workers_;
  std::jthread starter_;

  // The single-line buffer.
  mutable std::mutex SingleLogBufferMu;
  std::vector<Logg> SingleLogBuffer;
  size_t single_buffer_bytes_ = 0;  // message bytes in SingleLogBuffer
  std::condition_variable_any flush_cv_;
  bool flush_requested_ = false;
  bool accepting_single_ = true;
  // Durability of buffered lines for WaitForSingleLog: each line's Logg::ID in the buffer is
  // its ticket. Every ticket up to flushed_through_ has been through a finished flush; those in
  // kept_tickets_ went back to the buffer.
  uint64_t next_ticket_ = 0;
  uint64_t flushed_through_ = 0;
  std::unordered_set<uint64_t> kept_tickets_;
  struct SingleLogWaiter {
    uint64_t ticket;
    std::chrono::steady_clock::time_point deadline;
    std::function<void(SingleLogResult)> done;
  };
  std::vector<SingleLogWaiter> single_waiters_;  // under SingleLogBufferMu
  // When the flush task sleeps: the time it sleeps to; awake: the far future (under SingleLogBufferMu).
  std::chrono::steady_clock::time_point flush_wait_until_ = std::chrono::steady_clock::time_point::max();
  std::mutex flush_mu_;  // one flush at a time
  std::jthread flusher_;

  std::mutex hooks_mu_;
  std::vector<std::function<void(const std::string&)>> removal_hooks_;
  ItemProcessor search_index_processor_;  // under hooks_mu_
  std::unique_ptr<IngestTransforms> transforms_;  // set before Start(), then read-only

  std::mutex lifecycle_mu_;
  bool started_service_ = false;
  bool shut_down_ = false;
};

// Inserts the records of `batches` into `store` in one transaction ("BEGIN IMMEDIATE"), many
// rows per "insert into logs (source, timestamp, msg) values …" statement (the store's
// InsertForm; see log_insert.h). Counts each batch in BatchLogRequestCount and, after the
// commit, the inserted rows in BatchLogIngestCount. An empty token ("must specify source") and
// empty batches ("must have at least one line to log") are logged and write nothing; a record
// the store rejects is logged and the others are still committed. Returns an error only when
// the transaction cannot begin or commit (or was rolled back by an error): then nothing was
// written and the caller may retry.
Status batchInsertLogs(LogStore& store, std::string_view token, std::span<const BatchView> batches,
                       IngestMetrics& metrics);
// The same for one batch of owned records.
Status batchInsertLogs(LogStore& store, std::string_view token, const Batch& batch,
                       IngestMetrics& metrics);

}  // namespace qm::logs
