#pragma once
// Alerts of declared cron jobs and of failed runs. Each is an `Alert` row the alert engine
// sends; tags: the job name for lateness (as for learned-interval jobs), "cron-failed:<job>",
// "cron-too-often:<job>" and "cron-too-fast:<job>" for the others.
//
// Thread safety: runs on the given Db, which serialises the statements.
#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/sqlite.h"
#include "models/monitor.h"

namespace qm::monitors {

// At most one failure alert per job in this many seconds, and one of each optional check.
inline constexpr int64_t kFailureQuietSeconds = 600;
inline constexpr int64_t kRunCheckQuietSeconds = 3600;
// The failure alert quotes the output's last lines, at most this many bytes.
inline constexpr int kAlertOutputLines = 10;
inline constexpr size_t kAlertOutputBytes = 1500;

// The address the alerts link to: the public address when set, else https://<host>.
std::string AlertBaseURL(sql::Db& db);
// The link to the job's page, its name escaped as a path segment.
std::string JobURL(const std::string& base, const std::string& job_name);

// Records the alert for a failed check-in (state "fail" or a non-zero exit status) unless the
// job is paused or had one within kFailureQuietSeconds. `now` in Unix seconds.
Status FailureAlert(sql::Db& db, const models::CronLog& log, int64_t now);

// The minute job's part for declared jobs: lateness by schedule or period and grace, a start
// without an end within the grace time, and the optional too-often / too-fast checks.
// Paused jobs are skipped. Errors are logged per job; the last one is returned.
Status DeclaredJobAlerts(sql::Db& db, const std::map<std::string, models::CronJob>& jobs, int64_t now);

}  // namespace qm::monitors
