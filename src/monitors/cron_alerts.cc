/*
 * Turns cron check-ins into alert rows along two paths. FailureAlert() handles one failed
 * check-in, while DeclaredJobAlerts() goes through the jobs, builds a Plan, loads the check-ins
 * and tests first lateness, then the optional run checks. Repeats are held back by looking up an
 * earlier alert with the same tag, so the tags and creation times of stored alerts are state these
 * functions depend on. The check-ins must be ordered newest first, as the code takes logs.front()
 * for the latest.
 */
#include "monitors/cron_alerts.h"

#include <chrono>

#include <fmt/format.h>

#include "core/log.h"
#include "core/record.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "models/alert.h"
#include "monitors/cron_declared.h"
#include "monitors/cron_job_rows.h"
#include "monitors/page_util.h"
#include "settings/settings.h"
#include "strutil/path_escape.h"
#include "timeutil/duration.h"
#include "timeutil/duration_text.h"

namespace qm::monitors {
namespace {

std::chrono::system_clock::time_point At(int64_t unix_seconds) {
  return std::chrono::system_clock::from_time_t(static_cast<time_t>(unix_seconds));
}

std::string Secs(int64_t s) { return timeutil::FormatDuration(s * timeutil::kSecond); }

// Whether an alert with `tag` was created at or after `since` (Unix seconds).
Result<bool> AlertSince(sql::Db& db, const std::string& tag, int64_t since) {
  auto a = record::First<models::Alert>(db, "tag = ? and created_at >= ?", {tag, timefmt::FormatDbTime(At(since))});
  if (!a) return std::unexpected(a.error());
  return a->has_value();
}

Status Raise(sql::Db& db, const std::string& tag, std::string message, int64_t now) {
  models::Alert alert;
  alert.Tag = tag;
  alert.Message = std::move(message);
  // The creation time is the caller's `now`, the clock the AlertSince() bounds are also measured
  // against.
  alert.Model.CreatedAt = At(now);
  return record::Insert(db, alert);
}

std::string When(int64_t t, const Plan& plan) {
  std::string s = FormatInZone(t, plan.zone);
  // Adds the UTC time in brackets unless the zone is UTC already, where it would say the same
  // thing twice.
  if (plan.zone.name() != "UTC") s += " (" + UtcDateTime(t) + ")";
  return s;
}

Status LateAlert(sql::Db& db, const Plan& plan, const CronLogs& logs, const std::string& base, int64_t now) {
  JobState st = Evaluate(plan, logs, now);
  if (!st.late) return Ok();
  const std::string& name = plan.job.JobName;
  // One alert per missed deadline: with late_at 1000 and an alert raised at 1020, the next pass
  // finds it and stays quiet. Once a check-in moves late_at to 4600, the old alert no longer
  // counts and a new one can be raised.
  auto seen = AlertSince(db, name, st.late_at);
  if (!seen) return std::unexpected(seen.error());
  if (*seen) return Ok();
  const int64_t grace = EffectiveGrace(plan.job);
  std::string msg;
  // run_overdue implies that the newest check-in is a start, so logs.front() exists here. In the
  // other branch lateness can only come from due plus grace, so st.due is set, but logs may be
  // empty.
  if (st.run_overdue) {
    msg = fmt::format("The job {} ({}) started at {} and has not finished within its grace time of {}.",
                      text::Quote(name), JobURL(base, name), When(logs.front().Timestamp, plan), Secs(grace));
  } else {
    msg = fmt::format("The job {} ({}) is late: a run was expected at {}, grace {}. Last check-in: {}.",
                      text::Quote(name), JobURL(base, name), When(st.due, plan), Secs(grace),
                      logs.empty() ? std::string("none") : When(logs.front().Timestamp, plan));
  }
  return Raise(db, name, std::move(msg), now);
}

// The too-often and too-fast checks over the check-ins not judged yet.
Status RunChecks(sql::Db& db, const Plan& plan, const CronLogs& logs, const std::string& base, int64_t now) {
  const auto& job = plan.job;
  const int64_t checked = job.CheckedThroughID;
  // Becomes the new mark: the highest check-in ID seen. If it equals the stored mark there is
  // nothing to judge and nothing is written.
  int64_t newest_id = checked;
  for (const auto& l : logs) newest_id = std::max(newest_id, static_cast<int64_t>(l.Model.ID));
  if (newest_id == checked) return Ok();
  const std::string& name = job.JobName;
  if (job.MinDuration > 0) {
    for (const auto& run : PairRuns(logs)) {
      // A run is judged by the ID of its end, so a start already below the mark still pairs with
      // an end that arrived later.
      if (!run.end || !run.start || static_cast<int64_t>(run.end->Model.ID) <= checked) continue;
      if (run.Duration() >= job.MinDuration) continue;
      const std::string tag = "cron-too-fast:" + name;
      auto seen = AlertSince(db, tag, now - kRunCheckQuietSeconds);
      if (!seen) return std::unexpected(seen.error());
      if (!*seen) {
        if (auto st = Raise(db, tag,
                            fmt::format("The job {} ({}) finished in {} at {}, faster than its floor of {}.",
                                        text::Quote(name), JobURL(base, name), Secs(run.Duration()),
                                        When(run.end->Timestamp, plan), Secs(job.MinDuration)),
                            now);
            !st) {
          return st;
        }
      }
      // Stops at the newest run that was too fast, whether or not the quiet time held its alert
      // back, so one pass raises at most one.
      break;
    }
  }
  // Without a schedule or a period there is no expected next run to compare with.
  if (job.AlertTooOften && (plan.schedule || job.Period > 0)) {
    // Runs by their finishing (or only) check-in: a start and its end are one run.
    std::vector<const models::CronLog*> ends;
    for (const auto& l : logs)
      if (!IsStartState(l.State)) ends.push_back(&l);
    for (size_t i = 0; i + 1 < ends.size(); ++i) {
      const auto* cur = ends[i];
      const auto* prev = ends[i + 1];
      // The list is newest first, so all that follows an already judged check-in was judged too.
      if (static_cast<int64_t>(cur->Model.ID) <= checked) break;
      const int64_t expected = plan.NextAfter(prev->Timestamp);
      // Too often means less than half the expected gap has passed. With a period of 3600 and a
      // previous run at 10:00, the halfway point is 10:30: a run at 10:20 alerts, one at 10:30
      // does not. An expected time of 0 means no next run is known.
      if (expected == 0 || cur->Timestamp >= prev->Timestamp + (expected - prev->Timestamp) / 2) continue;
      const std::string tag = "cron-too-often:" + name;
      auto seen = AlertSince(db, tag, now - kRunCheckQuietSeconds);
      if (!seen) return std::unexpected(seen.error());
      if (!*seen) {
        if (auto st = Raise(db, tag,
                            fmt::format("The job {} ({}) ran too often: a run at {} came well before the "
                                        "next expected one at {} (the previous run was at {}).",
                                        text::Quote(name), JobURL(base, name), When(cur->Timestamp, plan),
                                        When(expected, plan), When(prev->Timestamp, plan)),
                            now);
            !st) {
          return st;
        }
      }
      break;
    }
  }
  // Moves the mark only after the checks, so an error return above leaves these check-ins to be
  // judged again. The last condition keeps the mark from going backwards.
  auto r = db.Run("UPDATE cron_jobs SET checked_through_id = ? WHERE job_name = ? AND checked_through_id < ?",
                  {newest_id, name, newest_id});
  if (!r) return std::unexpected(r.error());
  return Ok();
}

}  // namespace

std::string AlertBaseURL(sql::Db& db) {
  std::string base = settings::SettingString(db, settings::kPublicURL);
  // A public address that is empty or fails validation falls back to the host setting.
  if (base.empty() || !settings::ValidatePublicURL(base)) {
    base = "https://" + settings::SettingString(db, settings::kHost);
  }
  while (base.ends_with('/')) base.pop_back();
  return base;
}

std::string JobURL(const std::string& base, const std::string& job_name) {
  return base + "/cron/" + strutil::PathEscape(job_name);
}

// Does not look at the state or exit status itself, so the caller must pass failed check-ins only.
// A job without a row cannot be paused and is alerted on.
Status FailureAlert(sql::Db& db, const models::CronLog& log, int64_t now) {
  auto job = LoadCronJob(db, log.JobName);
  if (!job) return std::unexpected(job.error());
  if (*job && (*job)->Paused) return Ok();
  // The prefix keeps failure alerts apart from lateness alerts, whose tag is the bare job name;
  // one kind does not silence the other.
  const std::string tag = "cron-failed:" + log.JobName;
  auto seen = AlertSince(db, tag, now - kFailureQuietSeconds);
  if (!seen) return std::unexpected(seen.error());
  if (*seen) return Ok();
  std::string msg = fmt::format("The job {} ({}) failed", text::Quote(log.JobName),
                                JobURL(AlertBaseURL(db), log.JobName));
  if (log.ExitStatus) msg += fmt::format(" with exit status {}", *log.ExitStatus);
  msg += " at " + UtcDateTime(log.Timestamp) + ".";
  std::string tail = OutputTail(log.Output, kAlertOutputLines, kAlertOutputBytes);
  if (!tail.empty()) msg += "\nLast lines of its output:\n" + tail;
  return Raise(db, tag, std::move(msg), now);
}

Status DeclaredJobAlerts(sql::Db& db, const std::map<std::string, models::CronJob>& jobs, int64_t now) {
  Status last = Ok();
  std::string base;
  for (const auto& [name, job] : jobs) {
    const bool late_check = IsDeclared(job);
    const bool run_checks = job.AlertTooOften || job.MinDuration > 0;
    // A job with just MinDuration or AlertTooOften set is not declared, but still gets its run
    // checks.
    if (job.Paused || (!late_check && !run_checks)) continue;
    // Looked up on the first job that needs it, then reused for the rest.
    if (base.empty()) base = AlertBaseURL(db);
    auto plan = MakePlan(job);
    if (!plan) {
      QM_LOG("ERROR reading the schedule of cron job {}: {}", text::QuoteCut(name), plan.error().message);
      last = std::unexpected(plan.error());
      continue;
    }
    auto logs = JobCheckins(db, name, kCronLogsLimit);
    if (!logs) {
      QM_LOG("ERROR loading check-ins of job {}: {}", text::QuoteCut(name), logs.error().message);
      last = std::unexpected(logs.error());
      continue;
    }
    Status st = late_check ? LateAlert(db, *plan, *logs, base, now) : Ok();
    // Skipped when the lateness step failed; the mark then stays put and the next pass judges the
    // same check-ins.
    if (st && run_checks) st = RunChecks(db, *plan, *logs, base, now);
    if (!st) {
      QM_LOG("ERROR creating alerts for cron job {}: {}", text::QuoteCut(name), st.error().message);
      last = st;
    }
  }
  return last;
}

}  // namespace qm::monitors
