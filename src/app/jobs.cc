/*
 * Declares the scheduled work as a table of rows and turns that table into a running scheduler.
 * StartJobs filters the rows by mode, wraps each row's work so that an escaping exception reaches
 * the crash notifier, and registers the result under the row's name. The rows hold no environment
 * of their own: StartJobs binds one by reference, and each run reads it afresh. The work therefore
 * uses whatever stores the environment points to at that moment, and they must exist by the time a
 * job fires.
 */
#include "app/jobs.h"

#include <ctime>

#include "alerts/engine.h"
#include "app/crash.h"
#include "app/panic.h"
#include "core/log.h"
#include "hosts/host_alerts.h"
#include "hosts/proc_cleanup.h"
#include "logs/backups.h"
#include "logs/db_metrics.h"
#include "core/internal_log.h"
#include "logs/retention.h"
#include "metrics/retention.h"
#include "monitors/jobs.h"
#include "status/jobs.h"

namespace qm::app {

// Each row gives the schedule, the name, the work and whether it also runs in development mode.
// Building the table touches no store, because the pointers in env are dereferenced only when a
// job runs. backupDB and removeOldInternalLogs are handed the same LogWritingMu.
std::vector<JobRow> JobsTable() {
  // Rows are added here as the subsystems that own their work are built, keeping this order:
  // removeOldLogs, removeOldInternalLogs, createAlerts, clearFiringAlerts, runDBMetrics,
  // sendAlerts, backupDB, createCronAlerts, websiteMonitors, createHostAlertsTask,
  // removeOrphanProcs, removeOldWebsiteMonitors, removeOldBackups, removeOldCronLogs,
  // removeOldMetrics, rollUpStatusDays.
  return {
      {"45 * * * *", "removeOldLogs",
       [](const Environment& env) { logs::removeOldLogs(*env.Logs, *env.DB); }, false},
      {"45 * * * *", "removeOldInternalLogs",
       [](const Environment& env) {
         // The current time is taken at each run, not when the table is built.
         log::RemoveOldInternalLogs(*env.DB, *env.LogWritingMu, std::time(nullptr));
       },
       false},
      {"*/5 * * * *", "createAlerts", [](const Environment& env) { alerts::createAlerts(env); },
       false},
      {"*/8 * * * *", "clearFiringAlerts",
       [](const Environment& env) { alerts::clearFiringAlerts(env); }, true},
      {"*/5 * * * *", "runDBMetrics",
       [](const Environment& env) { logs::runDBMetrics(*env.DB, *env.Metrics); }, true},
      {"* * * * *", "sendAlerts", [](const Environment& env) { alerts::sendAlerts(env); }, false},
      {"55 0 * * *", "backupDB",
       [](const Environment& env) { logs::backupDB(*env.DB, *env.LogWritingMu, env.QMDataDir); },
       false},
      {"* * * * *", "createCronAlerts",
       [](const Environment& env) { monitors::createCronAlerts(env); }, true},
      {"* * * * *", "websiteMonitors",
       [](const Environment& env) { monitors::websiteMonitors(env); }, true},
      {"*/5 * * * *", "createHostAlertsTask", hosts::createHostAlertsTask, false},
      {"25 * * * *", "removeOrphanProcs", hosts::removeOrphanProcsTask, false},
      {"35 0 * * *", "removeOldWebsiteMonitors",
       [](const Environment& env) { monitors::removeOldWebsiteMonitors(env); }, true},
      {"50 0 * * *", "removeOldBackups", [](const Environment&) { logs::removeOldBackups(); },
       false},
      {"10 0 * * *", "removeOldCronLogs",
       [](const Environment& env) { monitors::removeOldCronLogs(env); }, true},
      {"20 0 * * *", "removeOldMetrics",
       [](const Environment& env) { metrics::removeOldMetrics(env); }, true},
      // Hourly, so yesterday is rolled up soon after midnight (UTC) and a missed run costs
      // an hour at most.
      {"5 * * * *", "rollUpStatusDays", [](const Environment& env) { status::rollUpStatusDays(env); },
       true},
  };
}

// Copies the matching rows in table order; outside development mode every row matches.
std::vector<JobRow> ApplicableJobs(const std::vector<JobRow>& table, bool dev_mode) {
  std::vector<JobRow> out;
  for (const auto& row : table)
    if (!dev_mode || row.in_dev_mode) out.push_back(row);
  return out;
}

std::unique_ptr<cron::Scheduler> StartJobs(const Environment& env, bool dev_mode,
                                           const std::vector<JobRow>& table) {
  auto scheduler = std::make_unique<cron::Scheduler>();
  for (const auto& row : ApplicableJobs(table, dev_mode)) {
    // The job needs its own copy of the work, since row belongs to a temporary vector that is gone
    // once this loop ends, while the scheduler keeps the job.
    auto work = row.work;
    auto job = OnPanicFn(NotifyOnCrash, [work, &env] { work(env); });
    // A failed registration is only logged, so one bad schedule does not keep the remaining jobs
    // from being registered.
    if (auto st = scheduler->Add(row.name, row.schedule, std::move(job)); !st) {
      QM_LOG("Error setting up cron: {}", st.error().message);
    }
  }
  scheduler->Start();
  return scheduler;
}

}  // namespace qm::app
