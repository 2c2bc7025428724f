#include "app/jobs.h"

#include "alerts/engine.h"
#include "app/crash.h"
#include "app/panic.h"
#include "core/log.h"
#include "monitors/jobs.h"

namespace qm::app {

std::vector<JobRow> JobsTable() {
  // Rows are added here as the subsystems that own their work are built, keeping this order:
  // removeOldLogs, createAlerts, clearFiringAlerts, runDBMetrics, sendAlerts, backupDB,
  // createCronAlerts, websiteMonitors, createHostAlertsTask, removeOldWebsiteMonitors,
  // removeOldBackups, removeOldCronLogs.
  return {
      {"*/5 * * * *", "createAlerts", [](const Environment& env) { alerts::createAlerts(env); },
       false},
      {"*/8 * * * *", "clearFiringAlerts",
       [](const Environment& env) { alerts::clearFiringAlerts(env); }, true},
      {"* * * * *", "sendAlerts", [](const Environment& env) { alerts::sendAlerts(env); }, false},
      {"* * * * *", "createCronAlerts",
       [](const Environment& env) { monitors::createCronAlerts(env); }, true},
      {"* * * * *", "websiteMonitors", [](const Environment& env) { monitors::websiteMonitors(env); },
       true},
      {"35 0 * * *", "removeOldWebsiteMonitors",
       [](const Environment& env) { monitors::removeOldWebsiteMonitors(env); }, true},
      {"10 0 * * *", "removeOldCronLogs",
       [](const Environment& env) { monitors::removeOldCronLogs(env); }, true},
  };
}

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
    auto work = row.work;
    auto job = OnPanicFn(NotifyOnCrash, [work, &env] { work(env); });
    if (auto st = scheduler->Add(row.name, row.schedule, std::move(job)); !st) {
      QM_LOG("Error setting up cron: {}", st.error().message);
    }
  }
  scheduler->Start();
  return scheduler;
}

}  // namespace qm::app
