// One cron job's page: its state, declaration, runs (durations charted, outputs searchable),
// one run's output, and the administrator's changes: declaration, pause, rename.
#include <chrono>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "monitors/cron_declared.h"
#include "monitors/cron_job_rows.h"
#include "monitors/cron_logs.h"
#include "monitors/handlers.h"
#include "monitors/page_util.h"
#include "strutil/path_escape.h"
#include "timeutil/duration.h"
#include "timeutil/duration_text.h"
#include "web/form.h"
#include "web/page.h"

namespace qm::monitors {
namespace {

// Longer search text is cut to this size, not refused.
constexpr size_t kMaxSearchBytes = 256;
constexpr size_t kPreviewBytes = 160;

std::string Param(const http::Request& req, const char* name) {
  auto it = req.params.find(name);
  return it == req.params.end() ? "" : it->second;
}

// The name is escaped so that spaces, quotes and the like survive in links and in the redirect
// header.
std::string JobPath(const std::string& job) { return "/cron/" + strutil::PathEscape(job); }

// Stands in for a job without a row. Nothing is stored until a handler saves it.
models::CronJob NewJob(const std::string& name) {
  models::CronJob j;
  j.JobName = name;
  return j;
}

// For example, 90 becomes "1m30s".
std::string Secs(int64_t s) { return timeutil::FormatDuration(s * timeutil::kSecond); }

// What the form shows for a job: its row, or an empty declaration.
struct FormValues {
  // Kept as text, so input that failed to parse can be shown again exactly as it was typed.
  std::string schedule, tz, period, grace, min_duration;
  bool too_often = false;
};

FormValues FormOf(const models::CronJob& j) {
  FormValues f;
  f.schedule = j.Schedule;
  f.tz = j.TimeZone;
  f.period = j.Period > 0 ? Secs(j.Period) : "";
  // A grace of 0 is a real setting and is shown as "0s"; only a negative value means unset. For
  // the period and the minimum duration, 0 itself means unset.
  f.grace = j.Grace >= 0 ? Secs(j.Grace) : "";
  f.min_duration = j.MinDuration > 0 ? Secs(j.MinDuration) : "";
  f.too_often = j.AlertTooOften;
  return f;
}

// Draws the whole job page, both for a plain visit and after a refused change. `form` holds
// submitted fields to show in place of the stored ones and may be null; a non-empty `error` is
// shown and turns the answer into a 400.
void RenderJob(const web::WebContext& ctx, http::Request& req, http::Response& res, const std::string& job,
               const FormValues* form, const std::string& error) {
  sql::Db& db = *ctx.env.GDB;
  std::string search = text::QueryValue(req.query, "q");
  if (search.size() > kMaxSearchBytes) search.resize(kMaxSearchBytes);
  // Loaded without the search text, because health, the last failure and the durations must be
  // worked out from all recent check-ins and not just the matching ones.
  auto logs = JobCheckinsWithOutputTail(db, job, kCronLogsLimit, "");
  if (!logs) {
    QM_LOG("ERROR loading check-ins of job {}: {}", text::QuoteCut(job), logs.error().message);
    return web::ErrorText(res, logs.error().message);
  }
  auto row = LoadCronJob(db, job);
  if (!row) {
    QM_LOG("ERROR loading cron job {}: {}", text::QuoteCut(job), row.error().message);
    return web::ErrorText(res, row.error().message);
  }
  models::CronJob decl = row->value_or(NewJob(job));
  std::optional<Plan> plan;
  // A schedule that cannot be read leaves the plan empty. The page then falls back to the learned
  // interval, so the administrator can still open it and correct the declaration.
  if (IsDeclared(decl)) {
    auto p = MakePlan(decl);
    if (p) {
      plan = std::move(*p);
    } else {
      QM_LOG("ERROR reading the schedule of cron job {}: {}", text::QuoteCut(job), p.error().message);
    }
  }
  std::string key = FirstAPIKey(db);
  auto now = std::chrono::system_clock::now();
  int64_t now_unix = NowUnix();
  web::Page page(req, ctx);
  page.Set("JOB_NAME", job);
  page.Set("JOB_PATH", JobPath(job));
  page.Set("HOST", req.Header("Host"));
  page.Set("API_KEY", key);
  page.Set("HEARTBEAT_URL", HeartbeatURL(ctx, req, key, strutil::PathEscape(job)));
  page.Set("LAST_CHECK_AGO", LastCheckAgo(*logs, now));
  page.Show(decl.Paused ? "PAUSED" : "NOT_PAUSED");
  bool healthy;
  if (plan) {
    JobState st = Evaluate(*plan, *logs, now_unix);
    healthy = !st.late;
    auto* d = page.dict().AddSectionDictionary("DECLARED");
    // A schedule takes precedence over a fixed period. A job with neither, for example one that
    // declares only a grace time, is shown with its learned interval.
    if (plan->schedule) {
      d->SetValue("SCHEDULE_TEXT", fmt::format("{} ({})", decl.Schedule, plan->zone.name()));
    } else if (decl.Period > 0) {
      d->SetValue("SCHEDULE_TEXT", "every " + Secs(decl.Period));
    } else {
      d->SetValue("SCHEDULE_TEXT", "learned interval");
    }
    d->SetValue("GRACE_TEXT", Secs(EffectiveGrace(decl)));
    // The run the job waits for; past it but within the grace time, that run is still shown.
    const int64_t next = st.due;
    const char* label = "Next expected run";
    if (st.late) {
      // A late job has either started without finishing in time or not run at all; the label tells
      // the two apart.
      label = st.run_overdue ? "Started, not finished" : "Missed run";
    } else if (next > 0 && next < now_unix) {
      label = "Expected run (within the grace time)";
    }
    d->SetValue("NEXT_RUN_LABEL", label);
    d->SetIntValue("NEXT_RUN_UNIX", static_cast<long>(next));
    d->SetValue("NEXT_RUN_ZONE", next > 0 ? FormatInZone(next, plan->zone) : "not known yet");
    d->SetValue("NEXT_RUN_UTC", next > 0 ? UtcDateTime(next) : "");
    if (st.late) d->SetValue("LATE_SINCE", UtcDateTime(st.late_at));
    if (st.late) d->ShowSection("LATE");
    if (st.running) d->ShowSection("RUNNING");
  } else {
    healthy = IsHealthy(*logs, now_unix);
    auto* l = page.dict().AddSectionDictionary("LEARNED");
    int64_t next = ExpectedNextRun(*logs);
    l->SetValue("FREQUENCY", MedianFrequency(*logs) == 0 ? "Not yet known" : MedianFrequencyHuman(*logs));
    // Within the tolerance a job may be late and still healthy, and the label stays neutral. A 300
    // second job last seen at T is late at T + 301 but is called missed only from T + 361.
    l->SetValue("NEXT_RUN_LABEL", IsLate(*logs, now_unix) && !healthy ? "Missed last run" : "Expected next run");
    l->SetIntValue("EXPECTED_NEXT_RUN", static_cast<long>(next));
    l->SetValue("EXPECTED_NEXT_RUN_TIME", UtcDateTime(next));
  }
  page.Show(healthy ? "HEALTHY" : "UNHEALTHY");
  // Rows are newest first, so the first one that is not a start is the latest outcome. A run in
  // progress therefore does not hide the failure before it.
  for (const auto& l : *logs) {
    if (IsStartState(l.State)) continue;
    if (IsFailState(l.State)) page.Show("LAST_FAILED");
    break;
  }

  // The form: what was submitted (after an error) or what is stored.
  FormValues f = form ? *form : FormOf(decl);
  page.Set("F_SCHEDULE", f.schedule);
  page.Set("F_TZ", f.tz);
  page.Set("F_PERIOD", f.period);
  page.Set("F_GRACE", f.grace);
  page.Set("F_MIN_DURATION", f.min_duration);
  if (f.too_often) page.Show("F_TOO_OFTEN");
  if (!error.empty()) {
    page.Show("HAS_ERROR");
    page.Set("ERROR", error);
    // Only the status changes; the full page is still rendered, so the error appears next to the
    // form.
    res.status = 400;
  }

  // Runs: durations pair each end with its start; the chart shows them oldest first.
  std::map<uint64_t, int64_t> duration_of;  // end check-in id -> seconds
  // Pairs of end timestamp and duration in seconds.
  std::vector<std::pair<int64_t, int64_t>> points;
  for (const auto& run : PairRuns(*logs)) {
    // A run lacking its start or its end has no duration and is left out of both the table and the
    // chart.
    if (run.end && run.start) {
      duration_of[run.end->Model.ID] = run.Duration();
      points.emplace_back(run.end->Timestamp, run.Duration());
    }
  }
  if (!points.empty()) {
    std::string xs, ys;
    // Walked backwards to put the oldest run first. Ends at 400 and 100 with durations 9 and 7
    // give [[100,400],[7,9]]: all times, then all durations, in matching order.
    for (auto it = points.rbegin(); it != points.rend(); ++it) {
      xs += (xs.empty() ? "" : ",") + std::to_string(it->first);
      ys += (ys.empty() ? "" : ",") + std::to_string(it->second);
    }
    page.Show("HAS_DURATIONS");
    page.Set("CHART_DATA", "[[" + xs + "],[" + ys + "]]");
  }
  CronLogs shown;
  if (!search.empty()) {
    // A second query, whose result replaces only the rows listed below; the state and chart above
    // keep describing the unfiltered check-ins. It has the same limit, so at most 100 matches are
    // shown and counted.
    auto found = JobCheckinsWithOutputTail(db, job, kCronLogsLimit, search);
    if (!found) return web::ErrorText(res, found.error().message);
    shown = std::move(*found);
    page.Set("SEARCH", search);
    page.Show("SEARCHING");
    page.SetInt("MATCHES", static_cast<long>(shown.size()));
  }
  // Both branches are lists of the same type, so the loop refers to the chosen one without copying
  // it.
  for (const auto& l : search.empty() ? *logs : shown) {
    auto* row = page.dict().AddSectionDictionary("CHECKIN");
    if (l.State == "complete") {
      row->ShowSection("OK");
    } else if (IsFailState(l.State)) {
      row->ShowSection("FAILED");
    } else if (IsStartState(l.State)) {
      row->ShowSection("STARTED");
    } else {
      // Any other state, including an empty one, is shown as it was stored.
      row->SetValue("STATE", l.State);
      row->ShowSection("RAW_STATE");
    }
    row->SetIntValue("ID", static_cast<long>(l.Model.ID));
    row->SetValue("AGO", tmplfuncs::RelativeTimeUnix(l.Timestamp, now));
    row->SetIntValue("TIMESTAMP", static_cast<long>(l.Timestamp));
    row->SetValue("LOCAL_TIME", UtcDateTime(l.Timestamp));
    row->SetValue("USER_AGENT", l.UserAgent);
    row->SetValue("IP", l.IP);
    if (l.ExitStatus) row->SetValue("EXIT_STATUS", std::to_string(*l.ExitStatus));
    // Looked up by the id of the end check-in, so a start row shows no duration. As the map comes
    // from the unfiltered list, a match keeps its duration even when its start did not match the
    // search.
    if (auto it = duration_of.find(l.Model.ID); it != duration_of.end()) row->SetValue("DURATION", Secs(it->second));
    // The recorded size outlives the text: a check-in whose output was dropped still links to its
    // run page, with an empty preview.
    if (l.OutputBytes > 0) {
      auto* o = row->AddSectionDictionary("HAS_OUTPUT");
      o->SetValue("PREVIEW", OutputTail(l.Output, 1, kPreviewBytes));
      o->SetValue("RUN_PATH", JobPath(job) + "/runs/" + std::to_string(l.Model.ID));
    }
  }
  page.Render(res, "cron_show.html", job);
}

// The job page after a change: back to it by GET.
void BackToJob(http::Response& res, const std::string& job) {
  // A 303 makes the browser fetch the page with GET, so reloading it does not submit the form
  // again.
  res.status = 303;
  res.SetHeader("Location", JobPath(job));
}

// The id of the job's newest check-in, so enabling a check judges only what comes next.
int64_t NewestCheckinID(sql::Db& db, const std::string& job) {
  // Check-ins marked as deleted are included, since ids are compared and not listed.
  auto r = db.QueryRow("SELECT max(id) AS id FROM cron_logs WHERE job_name = ?", {job});
  return r && *r ? (*r)->Int("id") : 0;
}

}  // namespace

void CronShowHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  RenderJob(ctx, req, res, Param(req, "job_name"), nullptr, "");
}

// Applies the submitted declaration to a copy of the stored row and saves it only when every field
// parses. On an error nothing is written and the page returns with the submitted text.
void CronSettingsHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  sql::Db& db = *ctx.env.GDB;
  const std::string job = Param(req, "job_name");
  auto form = web::ParseForm(req.body);
  // The values fill FormValues by position, so their order must follow its members. The checkbox
  // counts as set when it carries any text.
  FormValues f{web::FormValue(form, "schedule"), web::FormValue(form, "tz"), web::FormValue(form, "period"),
               web::FormValue(form, "grace"), web::FormValue(form, "min_duration"),
               !web::FormValue(form, "too_often").empty()};
  auto row = LoadCronJob(db, job);
  if (!row) return web::ErrorText(res, row.error().message);
  // Starting from the stored row preserves what the form does not carry, such as the paused flag.
  models::CronJob j = row->value_or(NewJob(job));
  const models::CronJob before = j;
  // The form states the whole declaration: an empty field clears its part.
  j.Schedule.clear();
  j.TimeZone.clear();
  j.Period = 0;
  // Unset is -1 here, because 0 would declare that there is no grace time.
  j.Grace = -1;
  Status st = ApplyDeclaration(DeclarationText{f.schedule, f.tz, f.period, f.grace}, j);
  // The minimum duration is parsed only after the rest succeeded, so the page reports the first
  // error found.
  if (st) {
    j.MinDuration = 0;
    if (!f.min_duration.empty()) {
      auto m = ParseSeconds("min_duration", f.min_duration, 0, kMaxPeriod);
      if (m) {
        j.MinDuration = *m;
      } else {
        st = std::unexpected(m.error());
      }
    }
  }
  if (!st) return RenderJob(ctx, req, res, job, &f, st.error().message);
  j.AlertTooOften = f.too_often;
  const int64_t now = NowUnix();
  // Only a change to what decides when a run is due restarts the declaration's clock. Saving the
  // form unchanged, or altering just the other two checks, leaves DeclaredAt alone.
  if (j.Schedule != before.Schedule || j.TimeZone != before.TimeZone || j.Period != before.Period ||
      j.Grace != before.Grace) {
    j.DeclaredAt = now;
  }
  // Applies when a check goes from off to on. Changing a minimum duration from 30 to 60 seconds
  // keeps the existing mark.
  if ((j.AlertTooOften && !before.AlertTooOften) || (j.MinDuration > 0 && before.MinDuration == 0)) {
    j.CheckedThroughID = NewestCheckinID(db, job);
  }
  if (auto saved = SaveCronJob(db, j); !saved) {
    QM_LOG("ERROR saving cron job {}: {}", text::QuoteCut(job), saved.error().message);
    return web::ErrorText(res, saved.error().message);
  }
  BackToJob(res, job);
}

void CronPauseHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  sql::Db& db = *ctx.env.GDB;
  const std::string job = Param(req, "job_name");
  // Any value other than "1", or none, resumes the job.
  const bool pause = web::FormValue(web::ParseForm(req.body), "paused") == "1";
  auto row = LoadCronJob(db, job);
  if (!row) return web::ErrorText(res, row.error().message);
  models::CronJob j = row->value_or(NewJob(job));
  // Repeating the same request writes nothing, so a second resume does not move DeclaredAt forward
  // again.
  if (j.Paused != pause) {
    j.Paused = pause;
    // A resumed job counts from now: the time it was paused is not missed runs.
    if (!pause) j.DeclaredAt = NowUnix();
    if (auto st = SaveCronJob(db, j); !st) return web::ErrorText(res, st.error().message);
  }
  BackToJob(res, job);
}

void CronRenameHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  const std::string job = Param(req, "job_name");
  const std::string to = web::FormValue(web::ParseForm(req.body), "name");
  std::string error;
  // The length limit is the one used for job names at check-in, so a renamed job can go on
  // checking in under its new name.
  if (to.empty() || to.find('/') != std::string::npos || to.size() > kMaxCheckinFieldBytes) {
    error = fmt::format("name: 1 to {} bytes, no \"/\"", kMaxCheckinFieldBytes);
  } else if (to != job) {
    auto done = RenameJob(*ctx.env.GDB, job, to);
    if (!done) return web::ErrorText(res, done.error().message);
    // False means the name is taken and nothing was changed, which is the user's error and not a
    // failure of the database.
    if (!*done) error = "name: a job named " + text::Quote(to) + " exists already";
  }
  // Shown under the old name, which is still valid. No form is passed, so the declaration fields
  // show their stored values.
  if (!error.empty()) return RenderJob(ctx, req, res, job, nullptr, error);
  // Goes to the new name. Submitting the current name skips the rename and simply returns to the
  // same page.
  BackToJob(res, to);
}

void CronRunHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  const std::string job = Param(req, "job_name");
  uint64_t id = 0;
  try {
    // Throws when there are no leading digits and when the number does not fit; both get the same
    // 404 as an id that does not exist.
    id = std::stoull(Param(req, "id"));
  } catch (const std::exception&) {
    return web::ErrorText(res, "no such run", 404);
  }
  auto log = JobCheckin(*ctx.env.GDB, job, id);
  if (!log) return web::ErrorText(res, log.error().message);
  if (!*log) return web::ErrorText(res, "no such run", 404);
  const auto& l = **log;
  web::Page page(req, ctx);
  page.Set("JOB_NAME", job);
  page.Set("JOB_PATH", JobPath(job));
  page.Set("STATE", l.State);
  page.SetInt("TIMESTAMP", static_cast<long>(l.Timestamp));
  page.Set("LOCAL_TIME", UtcDateTime(l.Timestamp));
  page.Set("EXIT_STATUS", l.ExitStatus ? std::to_string(*l.ExitStatus) : "none");
  page.Set("OUTPUT", l.Output);
  page.SetInt("OUTPUT_BYTES", static_cast<long>(l.OutputBytes));
  // A recorded size without text means DropOldOutputs has emptied this row since it was stored.
  if (l.OutputBytes > 0 && l.Output.empty()) page.Show("OUTPUT_DROPPED");
  // KeepOutput stores less than it received when it cuts. An ASCII body of 102401 bytes is kept as
  // two parts of 51136 and a 25 byte note, 102297 in all, which is below the recorded size.
  if (static_cast<size_t>(l.OutputBytes) > l.Output.size() && !l.Output.empty()) page.Show("OUTPUT_CUT");
  page.Render(res, "cron_run.html", job);
}

}  // namespace qm::monitors
