#pragma once
// Website monitors: one check of a monitor's URL with libcurl, the stored result, and the
// alert rules that compare a monitor's two latest results.
//
// Thread safety: a check uses its own libcurl handle; checks may run in parallel.
#include <chrono>
#include <string>
#include <vector>

#include "core/sqlite.h"
#include "models/alert.h"
#include "models/monitor.h"

namespace qm::monitors {

using WebsiteMonitorLogs = std::vector<models::WebsiteMonitorLog>;

// Limits of one check.
// The default (a monitor's Timeout overrides it): connect + TLS, and the whole exchange.
inline constexpr long kCheckTimeoutMs = 5000;
inline constexpr long kMaxRequestsPerChain = 10;
inline constexpr size_t kMaxKeywordBody = 16 << 20;  // body bytes searched for the keyword

// Test setting: QM_TEST_EXTRA_CA_FILE names a PEM file whose certificates are trusted in
// addition to the system's roots (for a throw-away test CA). Verification stays on.
inline constexpr const char* kExtraCAEnv = "QM_TEST_EXTRA_CA_FILE";

// Fetches the monitor's URL once and describes the outcome; stores nothing.
models::WebsiteMonitorLog CheckWebsite(const models::WebsiteMonitor& monitor);

// One check: fetches, inserts the result, and when a response arrived writes the check's
// start as the monitor's last_check (only that column).
void Do(sql::Db& db, models::WebsiteMonitor& monitor);

models::WebsiteMonitorLog MostRecent(const WebsiteMonitorLogs& logs);
models::WebsiteMonitorLog SecondMostRecent(const WebsiteMonitorLogs& logs);

// The alerts the two latest results call for, in rule order (not stored).
std::vector<models::Alert> Alerts(const models::WebsiteMonitor& monitor,
                                  const WebsiteMonitorLogs& logs,
                                  std::chrono::system_clock::time_point now);

// Healthy unless the latest stored result carries an error.
bool IsHealthy(const WebsiteMonitorLogs& logs);

// Response headers as JSON: canonical names (sorted) to arrays of values, with <, > and &
// written as \u003c, \u003e and \u0026.
std::string HeadersJSON(const std::vector<std::pair<std::string, std::string>>& headers);
std::string CanonicalHeaderName(std::string_view name);

}  // namespace qm::monitors
