#pragma once
// The metrics-store registry: metric source token → its open time-series store at
// <data dir>/metrics/<token>/metrics.db, opened on first use and kept for the life of the
// process. Thread-safe (one mutex; an open happens at most once per token).
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/error.h"
#include "core/registry.h"
#include "tslite/tslite.h"

namespace qm::metrics {

// A token is used as a directory name: only ASCII letters and digits, not empty.
bool UsableMetricToken(const std::string& token);

class MetricStores {
 public:
  explicit MetricStores(std::string data_dir) : data_dir_(std::move(data_dir)) {}

  // The store of `token`; creates its directory (mode 0755) and opens it when not cached.
  // A failure caches nothing and is returned (the next call tries again).
  Result<std::shared_ptr<tslite::DB>> GetMetricsDB(const std::string& token);

  // Forgets the store of `token` and deletes its directory; from then on GetMetricsDB refuses
  // the token, so a scrape that loaded the source before its removal cannot make the
  // directory again (one holding the store finishes on the unlinked file). An error when the
  // directory cannot be removed.
  Status RemoveMetricsDB(const std::string& token);

  // Every store opened so far.
  std::vector<std::pair<std::string, std::shared_ptr<tslite::DB>>> Snapshot() const {
    return stores_.Snapshot();
  }

 private:
  bool Removed(const std::string& token) const;

  std::string data_dir_;
  Registry<tslite::DB> stores_;
  mutable std::mutex removed_mu_;
  std::set<std::string> removed_;
};

}  // namespace qm::metrics
