/*
 * Lends out read-only connections from a pool per database file and takes them back when a lease
 * ends. Each pool carries a generation number that its leases copy, and Return keeps a connection
 * only if the numbers still match. All pool state is guarded by one mutex, while files are opened
 * outside it.
 */
#include "search/search_service.h"

#include "logs/log_service.h"
#include "sqlsafe/read_only.h"

namespace qm::search {

Result<std::unique_ptr<SearchService>> SearchService::Create(SearchOptions options) {
  auto f = sqlfmt::Formatter::Create();
  if (!f) return std::unexpected(f.error());
  return std::unique_ptr<SearchService>(new SearchService(options, std::move(*f)));
}

SearchService::~SearchService() = default;

SearchService::Lease::~Lease() {
  if (service_ && db_) service_->Return(path_, std::move(db_), generation_);
}

Result<SearchService::Lease> SearchService::ReadOnly(const std::string& path) {
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    Pool& pool = pools_[path];
    // Zero marks a pool just created by the lookup above. Numbers are not reused, so a pool
    // recreated after Forget rejects leases from its predecessor, including one whose file was
    // still being opened at the time.
    if (pool.generation == 0) pool.generation = next_generation_++;
    generation = pool.generation;
    if (!pool.idle.empty()) {
      auto db = std::move(pool.idle.back());
      pool.idle.pop_back();
      return Lease(this, path, std::move(db), generation);
    }
  }
  // Opened outside the lock: a slow open (busy file) must not hold up other searches.
  auto db = sqlsafe::OpenReadOnly(path);
  if (!db) return std::unexpected(db.error());
  return Lease(this, path, std::move(*db), generation);
}

void SearchService::Return(const std::string& path, std::unique_ptr<sql::Db> db,
                           uint64_t generation) {
  std::unique_ptr<sql::Db> drop;  // closed outside the lock
  std::lock_guard lock(mu_);
  auto it = pools_.find(path);
  if (it == pools_.end() || it->second.generation != generation ||
      it->second.idle.size() >= options_.max_idle_per_file) {
    drop = std::move(db);
    return;
  }
  it->second.idle.push_back(std::move(db));
}

void SearchService::Forget(const std::string& dir_prefix) {
  // Declared before the lock so that it is destroyed after the unlock, which keeps the closing of
  // connections from blocking other threads.
  std::vector<std::unique_ptr<sql::Db>> drop;
  std::lock_guard lock(mu_);
  for (auto it = pools_.begin(); it != pools_.end();) {
    if (it->first.starts_with(dir_prefix)) {
      for (auto& db : it->second.idle) drop.push_back(std::move(db));
      it = pools_.erase(it);  // a lease's generation no longer matches: it closes on return
    } else {
      ++it;
    }
  }
}

void SearchService::AttachTo(logs::LogService& logs) {
  std::string dir = logs.data_dir();
  // The trailing slash keeps removal of token "ab" from also matching the directory of "abc".
  logs.AddSourceRemovalHook([this, dir](const std::string& token) { Forget(dir + "/" + token + "/"); });
}

size_t SearchService::IdleCount(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = pools_.find(path);
  return it == pools_.end() ? 0 : it->second.idle.size();
}

}  // namespace qm::search
