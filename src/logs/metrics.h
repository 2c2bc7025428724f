#pragma once
// The ingest counters: one process-wide record, zeroed at start, never persisted, guarded by
// MetricsMu (the mutex inside IngestMetrics). Take it alone or after the single-line buffer's
// mutex, never before it.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qm::logs {

struct Metrics {
  using TimePoint = std::chrono::system_clock::time_point;
  int64_t BatchLogRequestCount = 0;
  int64_t BatchLogIngestCount = 0;
  int64_t SingleLogIngestCount = 0;
  int64_t SingleLogBufferCount = 0;
  std::optional<TimePoint> MostRecentLogTime;
  std::optional<TimePoint> OldestLogTime;
  int64_t TotalLogsStored = 0;
  int64_t TruncatedLineCount = 0;  // lines cut to the line limit on ingest
};

struct IngestMetrics {
  std::mutex MetricsMu;
  Metrics metrics;

  void IncrementSingleLogIngest();
  void AddTruncatedLines(size_t n);
  // The record as /health shows it, keys in field order.
  nlohmann::ordered_json ToJson();
};

// RFC 3339 with fractional seconds when non-zero and the local offset;
// "0001-01-01T00:00:00Z" for a time never set.
std::string Rfc3339Nano(const std::optional<Metrics::TimePoint>& t);

}  // namespace qm::logs
