#include "models/all.h"

namespace qm::models {

std::vector<const record::TableDef*> AllTables() {
  return {&AlertRule::Schema().table,      &Alert::Schema().table,
          &NotificationChannel::Schema().table, &APIKey::Schema().table,
          &CronLog::Schema().table,        &WebsiteMonitor::Schema().table,
          &WebsiteMonitorLog::Schema().table, &Setting::Schema().table,
          &Host::Schema().table,           &User::Schema().table,
          &Transformer::Schema().table,    &LogSource::Schema().table,
          &SavedQuery::Schema().table,     &MetricSource::Schema().table,
          &Proc::Schema().table,           &BackupRun::Schema().table,
          &StatusPage::Schema().table,     &StatusItem::Schema().table,
          &StatusDay::Schema().table,      &Incident::Schema().table,
          &IncidentUpdate::Schema().table, &MaintenanceWindow::Schema().table,
          &Mute::Schema().table,           &CronJob::Schema().table};
}

Status SyncAll(sql::Db& db) {
  for (const auto* t : AllTables()) {
    if (auto st = record::SyncTable(db, *t); !st) return st;
  }
  return Ok();
}

}  // namespace qm::models
