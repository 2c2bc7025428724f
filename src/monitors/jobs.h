#pragma once
// Scheduled work of the monitors: cron alerts every minute, website checks every minute,
// and the daily retention of check-ins and check results. Each job takes "now" so tests can
// run it at a chosen moment; the scheduler calls the overloads without it.
//
// Thread safety: the jobs share the main database handle with the request handlers;
// websiteMonitors refuses to start while its previous run is still going.
#include <chrono>
#include <optional>
#include <thread>

#include "core/environment.h"

namespace qm::monitors {

using Clock = std::chrono::system_clock;

// Creates an Alert for every unhealthy job that has none tagged with its name from the last
// 24 hours.
void createCronAlerts(const Environment& env, Clock::time_point now);
void createCronAlerts(const Environment& env);
// Deletes check-ins stored more than 90 days before now, removed or not, and the declarations
// (cron_jobs rows) made before then of jobs that have no check-in left.
void removeOldCronLogs(const Environment& env, Clock::time_point now);
void removeOldCronLogs(const Environment& env);

// Checks every due website monitor, at most kParallelChecks at a time, and stores the
// alerts of the results stored before this run. Returns false when it skipped because the
// previous run was still going.
inline constexpr int kParallelChecks = 16;
bool websiteMonitors(const Environment& env);
// Deletes check results stored more than 30 days before now, removed or not.
void removeOldWebsiteMonitors(const Environment& env, Clock::time_point now);
void removeOldWebsiteMonitors(const Environment& env);

// Test setting: when QM_TEST_MONITOR_JOBS_EVERY_MS holds a positive number, a task runs
// createCronAlerts and websiteMonitors at that period; the returned thread stops and joins
// when destroyed. Without it, nothing starts.
std::optional<std::jthread> StartQuickMonitorJobs(const Environment& env);

}  // namespace qm::monitors
