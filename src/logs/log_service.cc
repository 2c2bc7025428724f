// The log service's registries, the source token set, start-up, shutdown and source removal.
// The single-line buffer lives in single_log_buffer.cc, the queue workers in queue_worker.cc.
#include "logs/log_service.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/log.h"
#include "core/record.h"
#include "logs/queue_entry.h"
#include "logs/sources.h"
#include "models/source.h"

namespace qm::logs {
namespace fs = std::filesystem;

LogServiceOptions LogServiceOptions::FromEnvironment() {
  LogServiceOptions o;
  o.limits = IngestLimits::FromEnvironment();
  // Rows per INSERT statement of the queue workers; 1 gives the one-row form, which the
  // ingest benchmark runs next to the default in the same run.
  if (const char* v = std::getenv("QM_INGEST_ROWS_PER_STATEMENT"); v && *v) {
    std::string_view s(v);
    size_t rows = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), rows);
    if (ec != std::errc() || end != s.data() + s.size() || rows == 0) {
      QM_LOG("WARN: QM_INGEST_ROWS_PER_STATEMENT=\"{}\" is not a positive count; using {}", s,
             o.store.insert_form.rows_per_statement);
    } else {
      o.store.insert_form.rows_per_statement = rows;
    }
  }
  return o;
}

LogService::LogService(sql::Db& main_db, Cache& cache, IngestMetrics& metrics,
                       LogServiceOptions options)
    : main_db_(main_db), cache_(cache), metrics_(metrics), options_(std::move(options)) {}

LogService::~LogService() { Shutdown(); }

// ---- source token set -----------------------------------------------------------------

Result<LogService::TokenSet> LogService::SourceIDsFromCache() {
  if (auto cached = cache_.GetAs<TokenSet>(kSourceTokensCacheKey)) return *cached;
  return LoadTokenSets();
}

Result<LogService::TokenSet> LogService::LoadTokenSets() {
  uint64_t generation;
  {
    std::lock_guard lock(tokens_mu_);
    generation = tokens_generation_;
  }
  auto rows = main_db_.Query(
      "select token, coalesce(max(is_paused), 0) as paused from log_sources "
      "where deleted_at is null group by token");
  if (!rows) {
    QM_LOG("ERROR reading log source tokens: {}", rows.error().message);
    return Failf("reading log source tokens: {}", rows.error().message);
  }
  auto set = std::make_shared<strutil::Set>();
  auto paused = std::make_shared<strutil::Set>();
  for (const auto& row : *rows) {
    set->Include(row.Text("token"));
    if (row.Int("paused") != 0) paused->Include(row.Text("token"));
  }
  TokenSet out = std::move(set);
  std::lock_guard lock(tokens_mu_);
  // A source created or removed while we read: our set may miss it, so it is not cached.
  if (generation == tokens_generation_) {
    cache_.Set(kSourceTokensCacheKey, out, std::chrono::hours(1));
    cache_.Set(kPausedSourceTokensCacheKey, TokenSet(std::move(paused)), std::chrono::hours(1));
  }
  return out;
}

bool LogService::SourcePaused(std::string_view token) {
  if (token.empty()) return false;
  auto cached = cache_.GetAs<TokenSet>(kPausedSourceTokensCacheKey);
  if (!cached) {
    if (!LoadTokenSets()) return false;
    cached = cache_.GetAs<TokenSet>(kPausedSourceTokensCacheKey);
    if (!cached) return false;  // a drop raced with the read; the next request reads again
  }
  return (*cached)->Has(token);
}

void LogService::DropSourceTokens() {
  std::lock_guard lock(tokens_mu_);
  ++tokens_generation_;
  cache_.Delete(kSourceTokensCacheKey);
  cache_.Delete(kPausedSourceTokensCacheKey);
}

bool LogService::Removed(std::string_view token) const {
  std::lock_guard lock(removed_mu_);
  return removed_tokens_.Has(token);
}

Result<bool> LogService::SourceTokenKnown(std::string_view token) {
  if (token.empty()) return false;
  auto set = SourceIDsFromCache();
  if (!set) return std::unexpected(set.error());
  return (*set)->Has(token) && !Removed(token);
}

bool LogService::IsSourceToken(std::string_view token) {
  return SourceTokenKnown(token).value_or(false);
}

// ---- log stores -----------------------------------------------------------------------

Result<std::shared_ptr<LogStore>> LogService::GetLogDB(const std::string& token) {
  if (token.empty()) return Fail("sourceID was blank");
  // The token becomes a directory name: only a live source's token (a single path component
  // by construction) may get that far.
  auto known = SourceTokenKnown(token);
  if (!known) return std::unexpected(known.error());
  if (!*known) return Failf("no log source with token {}", token);
  return log_db_map_.GetOrOpen(token, [&]() -> Result<std::shared_ptr<LogStore>> {
    // Checked again under the registry lock: RemoveSource marks the token before it empties
    // the registry, so a store can never be reopened after its removal began.
    if (Removed(token)) return Failf("log source {} was removed", token);
    auto store = EnsureLogDB(fs::path(options_.data_dir) / token / "logs.db", options_.store);
    if (!store) QM_LOG("{}", store.error().message);
    return store;
  });
}

std::shared_ptr<LogStore> LogService::FindLogDB(const std::string& token) const {
  return log_db_map_.Get(token);
}

std::vector<std::pair<std::string, std::shared_ptr<LogStore>>> LogService::LogDBs() const {
  return log_db_map_.Snapshot();
}

// ---- queues ---------------------------------------------------------------------------

Result<std::shared_ptr<LogService::QueueEntry>> LogService::GetQueueEntry(const std::string& name) {
  size_t slash = name.rfind('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == name.size()) {
    return Failf("invalid queue name {}", name);
  }
  std::string token = name.substr(0, slash);
  std::string kind = name.substr(slash + 1);
  if (!UsableToken(token)) return Failf("no log source with token {}", token);
  auto known = SourceTokenKnown(token);
  if (!known) return std::unexpected(known.error());
  if (!*known) return Failf("no log source with token {}", token);
  bool opened = false;
  auto entry = queue_map_.GetOrOpen(name, [&]() -> Result<std::shared_ptr<QueueEntry>> {
    if (Removed(token)) return Failf("log source {} was removed", token);
    std::string dir = fs::path(options_.data_dir) / token / kind;
    auto q = diskqueue::Queue::Open(dir, {.items_per_segment = options_.items_per_segment});
    if (!q) return std::unexpected(q.error());
    auto e = std::make_shared<QueueEntry>();
    e->name = name;
    e->token = token;
    e->kind = kind;
    e->queue = std::move(*q);
    opened = true;
    return e;
  });
  if (entry && opened) {
    // The starter would find it within its period; poking it starts the worker now.
    {
      std::lock_guard lock(workers_mu_);
      starter_poke_ = true;
    }
    starter_cv_.notify_all();
  }
  return entry;
}

Result<std::shared_ptr<diskqueue::Queue>> LogService::GetQueue(const std::string& name) {
  auto e = GetQueueEntry(name);
  if (!e) return std::unexpected(e.error());
  return (*e)->queue;
}

Status LogService::AppendToQueue(const std::string& name, std::string_view item) {
  auto e = GetQueueEntry(name);
  if (!e) return std::unexpected(e.error());
  if (auto st = (*e)->queue->Append(item); !st) return st;
  (*e)->Wake();
  return Ok();
}

Result<uint64_t> LogService::QueueLength(const std::string& name) {
  auto q = GetQueue(name);
  if (!q) return std::unexpected(q.error());
  return (*q)->Length();
}

// ---- hooks ----------------------------------------------------------------------------

void LogService::AddSourceRemovalHook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(hooks_mu_);
  removal_hooks_.push_back(std::move(hook));
}

void LogService::SetSearchIndexProcessor(ItemProcessor processor) {
  std::lock_guard lock(hooks_mu_);
  search_index_processor_ = std::move(processor);
}

void LogService::SetTransformSandbox(jsutil::Sandbox& sandbox) {
  transforms_ = std::make_unique<IngestTransforms>(
      [&sandbox](const std::string& input, const std::string& script) {
        return sandbox.ProcessString(input, script, std::chrono::seconds(1));
      },
      MainDbScriptLookup(main_db_));
}

// ---- source removal -------------------------------------------------------------------

namespace {

// Whether `dir` is a source's own directory: a real directory (not a link), not one of the
// server's own entries, holding the store or a queue. Anything else is left alone, so a
// token that happens to name another file can never make a removal delete it.
bool HoldsSourceStore(const fs::path& dir, std::string_view token) {
  if (ReservedDataName(token)) return false;
  std::error_code ec;
  auto status = fs::symlink_status(dir, ec);
  if (ec || !fs::is_directory(status)) return false;
  for (std::string_view entry : {std::string_view("logs.db"), kIngestQueueKind, kSearchIndexQueueKind}) {
    if (fs::exists(dir / entry, ec)) return true;
  }
  return false;
}

}  // namespace

Status LogService::RemoveSource(const std::string& token) {
  if (!UsableToken(token)) return Failf("invalid log source token {}", token);
  {
    std::lock_guard lock(removed_mu_);
    removed_tokens_.Include(token);
  }
  DropSourceTokens();
  line_rate_.Forget(token);

  // Queues: out of the registry first, so nothing appends to them any more.
  std::vector<std::shared_ptr<QueueEntry>> doomed;
  const std::string prefix = token + "/";
  for (auto& [name, entry] : queue_map_.Snapshot()) {
    if (!name.starts_with(prefix)) continue;
    if (auto e = queue_map_.Remove(name)) doomed.push_back(std::move(e));
  }
  // Their workers finish the transaction they are in and end.
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(workers_mu_);
    for (auto& e : doomed) {
      e->removed = true;
      started_.Include(e->name);  // the starter must never start one again
      auto it = workers_.find(e->name);
      if (it == workers_.end()) continue;
      threads.push_back(std::move(it->second));
      workers_.erase(it);
    }
  }
  for (auto& t : threads) t.request_stop();
  for (auto& t : threads) t.join();
  for (auto& e : doomed) e->queue->Close();

  if (auto store = log_db_map_.Remove(token)) store->Close();
  if (transforms_) transforms_->Forget(token);

  std::vector<std::function<void(const std::string&)>> hooks;
  {
    std::lock_guard lock(hooks_mu_);
    hooks = removal_hooks_;
  }
  for (auto& hook : hooks) hook(token);

  const fs::path dir = fs::path(options_.data_dir) / token;
  if (!HoldsSourceStore(dir, token)) {
    QM_LOG("WARN: not removing {}: it is not a log source's directory", dir.string());
    return Ok();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return Failf("removing {}: {}", dir.string(), ec.message());
  return Ok();
}

// ---- start-up and shutdown ------------------------------------------------------------

Status LogService::Start() {
  {
    std::lock_guard lock(lifecycle_mu_);
    if (started_service_ || shut_down_) return Ok();
    started_service_ = true;
  }
  // Queues left by an earlier run: open them so their workers drain them now, not when the
  // source happens to receive its next line.
  auto sources = record::Find<models::LogSource>(main_db_);
  if (!sources) {
    QM_LOG("ERROR listing log sources for their queues: {}", sources.error().message);
  } else {
    for (const auto& s : *sources) {
      if (!UsableToken(s.Token)) continue;
      for (std::string_view kind : {kIngestQueueKind, kSearchIndexQueueKind}) {
        std::error_code ec;
        if (!fs::is_directory(fs::path(options_.data_dir) / s.Token / kind, ec)) continue;
        std::string name = s.Token + "/" + std::string(kind);
        if (auto q = GetQueue(name); !q) {
          QM_LOG("ERROR opening queue {}: {}", name, q.error().message);
        } else if (uint64_t n = (*q)->Length(); n > 0) {
          QM_LOG("queue {} holds {} batches from an earlier run", name, n);
        }
      }
    }
  }
  starter_ = std::jthread([this](std::stop_token stop) { startQueueWorkers(stop); });
  flusher_ = std::jthread([this](std::stop_token stop) { RunSingleLogFlush(stop); });
  return Ok();
}

void LogService::Shutdown() {
  {
    std::lock_guard lock(lifecycle_mu_);
    if (shut_down_) return;
    shut_down_ = true;
  }
  // 1. No new single lines; what the buffer holds goes to the queues.
  {
    std::lock_guard lock(SingleLogBufferMu);
    accepting_single_ = false;
  }
  if (flusher_.joinable()) {
    flusher_.request_stop();
    flusher_.join();
  }
  flushSingleLogs();
  if (size_t left = SingleLogBuffered(); left > 0) {
    QM_LOG("ERROR: {} single log lines could not be queued before shutdown", left);
  }
  ResolveSingleLogWaiters(/*final=*/true);  // the rest are answered "not stored yet"

  // 2. Workers end after their current transaction.
  if (starter_.joinable()) {
    starter_.request_stop();
    starter_.join();
  }
  std::map<std::string, std::jthread> workers;
  {
    std::lock_guard lock(workers_mu_);
    workers.swap(workers_);
  }
  for (auto& [name, t] : workers) t.request_stop();
  workers.clear();  // joins

  // 3. Stores and queues close; their files are consistent after every commit and append.
  for (auto& [token, store] : log_db_map_.Snapshot()) store->Close();
  for (auto& [name, entry] : queue_map_.Snapshot()) entry->queue->Close();
}

}  // namespace qm::logs
