/*
 * Updates the ingest counters and renders them as JSON. Each method of the record takes the mutex
 * itself, so a caller must not already hold it; the time formatter touches none of that state and
 * can therefore run inside the lock.
 */
#include "logs/metrics.h"

#include <time.h>

#include <fmt/format.h>

namespace qm::logs {

void IngestMetrics::IncrementSingleLogIngest() {
  std::lock_guard lock(MetricsMu);
  ++metrics.SingleLogIngestCount;
  metrics.MostRecentLogTime = std::chrono::system_clock::now();
}

void IngestMetrics::AddTruncatedLines(size_t n) {
  if (n == 0) return;
  std::lock_guard lock(MetricsMu);
  metrics.TruncatedLineCount += static_cast<int64_t>(n);
}

nlohmann::ordered_json IngestMetrics::ToJson() {
  std::lock_guard lock(MetricsMu);
  // ordered_json keeps the order of assignment; plain json would sort the keys.
  nlohmann::ordered_json j;
  j["batch_log_request_count"] = metrics.BatchLogRequestCount;
  j["batch_log_ingest_count"] = metrics.BatchLogIngestCount;
  j["single_log_ingest_count"] = metrics.SingleLogIngestCount;
  j["single_log_buffer_count"] = metrics.SingleLogBufferCount;
  j["most_recent_log_time"] = Rfc3339Nano(metrics.MostRecentLogTime);
  j["oldest_log_time"] = Rfc3339Nano(metrics.OldestLogTime);
  j["total_logs_stored"] = metrics.TotalLogsStored;
  j["truncated_line_count"] = metrics.TruncatedLineCount;
  return j;
}

std::string Rfc3339Nano(const std::optional<Metrics::TimePoint>& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  long long frac = ns % 1'000'000'000;
  // Division truncates towards zero, so times before 1970 need a step back: -1 ns becomes second
  // -1 plus 999999999 ns.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  struct tm tm;
  localtime_r(&secs, &tm);
  char base[32];
  strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = base;
  if (frac) {
    // Padding keeps the leading zeros: 5000000 ns gives "005000000", then ".005".
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

}  // namespace qm::logs
