// The cron jobs: alerts for silent jobs and retention of old check-ins.
#include <chrono>

#include "core/log.h"
#include "core/record.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "models/alert.h"
#include "monitors/cron_alerts.h"
#include "monitors/cron_declared.h"
#include "monitors/cron_job_rows.h"
#include "monitors/cron_logs.h"
#include "monitors/jobs.h"
#include "settings/settings.h"

namespace qm::monitors {
namespace {
// An alert for the same job newer than this holds back another one.
constexpr auto kAlertQuietPeriod = std::chrono::hours(24);
constexpr auto kCronLogRetention = std::chrono::hours(2160);  // 90 days
}  // namespace

// Sends the declared jobs through DeclaredJobAlerts first, then alerts for the remaining jobs
// whose learned interval says they are overdue. The clock is a parameter, so one run uses a single
// instant throughout.
void createCronAlerts(const Environment& env, Clock::time_point now) {
  sql::Db& db = *env.GDB;
  int64_t now_unix = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Declared jobs are judged by their schedule and grace; a paused job raises nothing.
  auto declared = AllCronJobs(db);
  // Without this map a paused job could not be told from a silent one, so no alerts are raised at
  // all.
  if (!declared) {
    QM_LOG("ERROR loading declared cron jobs: {}", declared.error().message);
    return;
  }
  (void)DeclaredJobAlerts(db, *declared, now_unix);
  auto unhealthy = UnhealthyJobs(db, now_unix);
  if (!unhealthy) {
    QM_LOG("ERROR finding unhealthy cron jobs: {}", unhealthy.error().message);
    return;
  }
  if (!unhealthy->status) {
    QM_LOG("ERROR finding unhealthy cron jobs: {}", unhealthy->status.error().message);
    return;
  }
  // Having a row is not enough to be left out: a job that is neither paused nor declared by its
  // row is still judged by its median gap.
  std::erase_if(unhealthy->names, [&](const std::string& name) {
    auto it = declared->find(name);
    return it != declared->end() && (it->second.Paused || IsDeclared(it->second));
  });
  if (unhealthy->names.empty()) return;
  // The public address setting when set, as on the pages; else the TLS host.
  std::string base = AlertBaseURL(db);
  std::string since = timefmt::FormatDbTime(now - kAlertQuietPeriod);
  for (const auto& job : unhealthy->names) {
    // The alert's tag is the job name, which is how earlier alerts are found. After an alert at
    // second 0, a run at 86399 still finds it and stays quiet, while one at 86401 does not and
    // alerts again.
    auto recent = record::First<models::Alert>(db, "tag = ? and created_at > ?", {job, since});
    if (!recent) {
      QM_LOG("ERROR looking up alerts of cron job {}: {}", text::QuoteCut(job), recent.error().message);
      continue;
    }
    if (*recent) continue;
    models::Alert alert;
    alert.Tag = job;
    alert.Message =
        "The job " + text::Quote(job) + " (" + base + "/cron/" + job + ") is no longer checking in.";
    // Stamped with the caller's clock, because the quiet period of later runs is measured from
    // this value.
    alert.Model.CreatedAt = now;
    if (auto st = record::Insert(db, alert); !st) {
      QM_LOG("ERROR creating alert for cron job {}: {}", text::QuoteCut(job), st.error().message);
      return;
    }
  }
}

void createCronAlerts(const Environment& env) { createCronAlerts(env, Clock::now()); }

// Check-ins go first, so a job that loses its last one here can lose its old declaration in the
// same pass. The two deletes are independent: a failure of the first is logged and the second
// still runs.
void removeOldCronLogs(const Environment& env, Clock::time_point now) {
  QM_LOG("removing old cron logs...");
  auto res = env.GDB->Run("DELETE FROM cron_logs WHERE created_at < ?",
                          {timefmt::FormatDbTime(now - kCronLogRetention)});
  if (!res) QM_LOG("ERROR removing old cron logs: {}", res.error().message);
  // A declaration whose job has no check-ins left and was made before the same 90 days goes too.
  auto orphans = env.GDB->Run(
      "DELETE FROM cron_jobs WHERE declared_at < ? AND NOT EXISTS (SELECT 1 FROM cron_logs "
      "INDEXED BY idx_cron_logs_job_name WHERE cron_logs.job_name = cron_jobs.job_name)",
      {std::chrono::duration_cast<std::chrono::seconds>((now - kCronLogRetention).time_since_epoch()).count()});
  if (!orphans) QM_LOG("ERROR removing declarations of gone cron jobs: {}", orphans.error().message);
}

void removeOldCronLogs(const Environment& env) { removeOldCronLogs(env, Clock::now()); }

}  // namespace qm::monitors
