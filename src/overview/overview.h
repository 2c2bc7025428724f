#pragma once
// The home page's overview: is everything fine, in one look. Per source its lines per minute
// over the last 24 hours (counted at ingest, logs/line_rate.h), stored lines and bytes, queue
// backlog; the free space of the data directory; firing alert rules, late cron jobs, failing
// website monitors, silent hosts, failed alert deliveries; the last backup.
//
// Built from counters and a handful of indexed reads, never from a scan of a log store, and
// kept for a few seconds, so the page costs the same whatever the stores hold.
//
// Thread-safe.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/environment.h"
#include "core/error.h"

namespace qm::overview {

struct SourceLine {
  uint64_t id = 0;
  std::string name, token;
  std::vector<int64_t> per_hour;  // 24 values, oldest first (lines per hour)
  int64_t last_hour = 0;
  int64_t stored_lines = -1;  // -1: not measured yet
  int64_t stored_bytes = -1;
  int64_t queued = 0;         // items waiting in the ingest queue
};

struct Problem {
  std::string kind;  // "alert rule", "cron job", "website", "host", "delivery"
  std::string text;
  std::string href;
};

struct Overview {
  std::vector<SourceLine> sources;
  std::vector<Problem> problems;
  int64_t disk_free = 0, disk_total = 0;  // bytes of the data directory's filesystem
  int64_t rules = 0, jobs = 0, websites = 0, hosts = 0;  // how many exist
  std::string last_backup;                               // "" when none has run
  std::string last_backup_result;
  int64_t built_at = 0;  // Unix seconds
};

// The overview at `now`, built afresh.
Result<Overview> BuildOverview(const Environment& env, int64_t now);

// The last overview built, rebuilt when older than `max_age`.
class OverviewCache {
 public:
  explicit OverviewCache(std::chrono::milliseconds max_age = std::chrono::seconds(10))
      : max_age_(max_age) {}
  Result<std::shared_ptr<const Overview>> Get(const Environment& env);

 private:
  std::chrono::milliseconds max_age_;
  std::mutex mu_;
  std::shared_ptr<const Overview> last_;
  std::chrono::steady_clock::time_point at_{};
};

}  // namespace qm::overview
