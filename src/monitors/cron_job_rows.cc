/*
 * Stores declared cron jobs as rows of cron_jobs, found by job name, and moves a job to a new name
 * together with its check-ins. Both inserts build their SQL from one shared column list and one
 * value list; they differ only in what happens when a row conflicts. Database errors go back to
 * the caller as they are.
 */
#include "monitors/cron_job_rows.h"

#include "core/record.h"

namespace qm::monitors {
namespace {

// Bound by position, so the order must match kColumns exactly; a new column needs a change in both
// places and one more placeholder.
std::vector<sql::Value> Values(const models::CronJob& j) {
  return {j.JobName,    j.Schedule, j.TimeZone,         j.Period,        j.Grace,
          j.DeclaredAt, int64_t{j.Paused}, int64_t{j.AlertTooOften}, j.MinDuration,
          j.CheckedThroughID};
}

constexpr const char* kColumns =
    "(job_name, schedule, time_zone, period, grace, declared_at, paused, alert_too_often, "
    "min_duration, checked_through_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

}  // namespace

Result<std::optional<models::CronJob>> LoadCronJob(sql::Db& db, const std::string& job_name) {
  return record::First<models::CronJob>(db, "job_name = ?", {job_name}, "job_name");
}

Result<std::map<std::string, models::CronJob>> AllCronJobs(sql::Db& db) {
  auto rows = record::Find<models::CronJob>(db, "", {}, "job_name");
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, models::CronJob> out;
  // The pair builds its key first, so the name is copied before the row is moved from.
  for (auto& r : *rows) out.emplace(r.JobName, std::move(r));
  return out;
}

// Writes the whole row, CheckedThroughID included: start from the loaded job when changing one
// setting, or the other fields are overwritten with whatever the passed object holds.
Status SaveCronJob(sql::Db& db, const models::CronJob& job) {
  auto res = db.Run(std::string("INSERT OR REPLACE INTO cron_jobs ") + kColumns, Values(job));
  if (!res) return std::unexpected(res.error());
  return Ok();
}

// An existing row wins and the call still returns Ok, so success does not tell whether the job was
// inserted.
Status InsertCronJobIfMissing(sql::Db& db, const models::CronJob& job) {
  auto res = db.Run(std::string("INSERT OR IGNORE INTO cron_jobs ") + kColumns, Values(job));
  if (!res) return std::unexpected(res.error());
  return Ok();
}

Status DeleteCronJob(sql::Db& db, const std::string& job_name) {
  auto res = db.Run("DELETE FROM cron_jobs WHERE job_name = ?", {job_name});
  if (!res) return std::unexpected(res.error());
  return Ok();
}

// False means the new name is taken, by a live check-in or a declaration, and nothing was changed.
// Renaming an existing job to its own name therefore gives false, while an unknown `from` updates
// no rows and gives true.
Result<bool> RenameJob(sql::Db& db, const std::string& from, const std::string& to) {
  // IMMEDIATE takes SQLite's write lock before the check, so no other connection can claim the
  // name between the check and the updates.
  auto tx = sql::Transaction::Begin(db, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(tx.error());
  auto taken = db.QueryRow(
      "SELECT 1 FROM cron_logs INDEXED BY idx_cron_logs_job_name WHERE job_name = ? AND deleted_at IS NULL "
      "UNION ALL SELECT 1 FROM cron_jobs WHERE job_name = ? LIMIT 1",
      {to, to});
  if (!taken) return std::unexpected(taken.error());
  if (*taken) return false;
  // Soft-deleted check-ins keep the old name, just as they do not block the new one above.
  if (auto r = db.Run("UPDATE cron_logs SET job_name = ? WHERE job_name = ? AND deleted_at IS NULL", {to, from}); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = db.Run("UPDATE cron_jobs SET job_name = ? WHERE job_name = ?", {to, from}); !r) {
    return std::unexpected(r.error());
  }
  if (auto st = (*tx)->Commit(); !st) return std::unexpected(st.error());
  return true;
}

}  // namespace qm::monitors
