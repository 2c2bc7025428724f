#pragma once
// The cron_jobs table: one row per job that declared something (schedule, grace, pause, the
// optional checks). Queries on the given main database; errors are the database's.
#include <map>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/sqlite.h"
#include "models/monitor.h"

namespace qm::monitors {

Result<std::optional<models::CronJob>> LoadCronJob(sql::Db& db, const std::string& job_name);
// Every row, by job name.
Result<std::map<std::string, models::CronJob>> AllCronJobs(sql::Db& db);
// Inserts or replaces the row of job.JobName.
Status SaveCronJob(sql::Db& db, const models::CronJob& job);
// Inserts the row unless the job has one already (a declaration made on the page wins over
// one arriving with a first check-in). Caller may hold the Db's lock.
Status InsertCronJobIfMissing(sql::Db& db, const models::CronJob& job);
Status DeleteCronJob(sql::Db& db, const std::string& job_name);

// Renames a job: its live check-ins and its row. Refused (false, nothing changed) when
// `to` already names a job with live check-ins or a row.
Result<bool> RenameJob(sql::Db& db, const std::string& from, const std::string& to);

}  // namespace qm::monitors
