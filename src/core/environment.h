#pragma once
// The handler environment: references to the process-wide state that request handlers and
// background jobs work with. Built by the route-table construction; owned state lives in
// the application (app/process_state.h), which outlives every Environment.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/cache.h"
#include "core/error.h"
#include "core/sqlite.h"

namespace qm::ops {
class AnalyticsClient;
}
namespace qm::sessions {
class SessionStore;
}
namespace qm::tslite {
class DB;
}
namespace qm::jsutil {
class Sandbox;
}
namespace qm::logs {
struct IngestMetrics;
class LogService;
}

namespace qm {

struct Environment {
  sql::Db* DB = nullptr;   // plain SQL handle of the main database
  sql::Db* GDB = nullptr;  // record-layer handle of the same connection
  logs::IngestMetrics* Metrics = nullptr;  // with its MetricsMu
  std::mutex* LogWritingMu = nullptr;
  // Log stores, queues and the single-line buffer (GetLogDB, GetQueue, …).
  logs::LogService* Logs = nullptr;
  Cache* cache = nullptr;
  ops::AnalyticsClient* PHClient = nullptr;
  sessions::SessionStore* SessionStore = nullptr;
  std::string QMDataDir = "qm-data";
  // Metric source token → its open time-series store (opened on first use), or the error.
  std::function<Result<std::shared_ptr<tslite::DB>>(const std::string&)> GetMetricsDB;
  // Forgets a metric source's store and deletes its files (source removal).
  std::function<Status(const std::string&)> RemoveMetricsDB;
  jsutil::Sandbox* Transforms = nullptr;  // the transform sandbox (ProcessString)
};

}  // namespace qm
