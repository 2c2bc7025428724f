#pragma once
// Every record type of the main database, and their tables in synchronisation order.
#include <vector>

#include "core/record.h"
#include "models/alert.h"
#include "models/misc.h"
#include "models/monitor.h"
#include "models/source.h"
#include "models/status.h"

namespace qm::models {

// AlertRule, Alert, NotificationChannel, APIKey, CronLog, WebsiteMonitor, WebsiteMonitorLog,
// Setting, Host, User, Transformer, LogSource, SavedQuery, MetricSource, Proc, BackupRun,
// StatusPage, StatusItem, StatusDay, Incident, IncidentUpdate, MaintenanceWindow.
std::vector<const record::TableDef*> AllTables();

// Creates and widens every record table, in order. Stops at the first error.
Status SyncAll(sql::Db& db);

}  // namespace qm::models
