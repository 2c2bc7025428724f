// Cron heartbeats: the open check-in endpoint (signals, output, a first declaration), the jobs
// list and removal. One job's page is in cron_page.cc.
#include <charconv>
#include <chrono>
#include <climits>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/record.h"
#include "core/text.h"
#include "models/misc.h"
#include "monitors/cron_alerts.h"
#include "monitors/cron_declared.h"
#include "monitors/cron_job_rows.h"
#include "monitors/cron_logs.h"
#include "monitors/handlers.h"
#include "monitors/page_util.h"
#include "strutil/path_escape.h"
#include "timeutil/duration.h"
#include "timeutil/duration_text.h"
#include "web/base_url.h"
#include "strutil/utf8.h"
#include "web/page.h"
#include "web/pager.h"

namespace qm::monitors {
namespace {

std::string Param(const http::Request& req, const char* name) {
  auto it = req.params.find(name);
  return it == req.params.end() ? "" : it->second;
}

// The job's own status for the lists: complete check-ins only; a read error counts as red.
bool isJobHealthy(const web::WebContext& ctx, const std::string& job_name, int64_t now) {
  auto logs = CompleteCheckins(*ctx.env.GDB, job_name);
  if (!logs) {
    QM_LOG("ERROR loading check-ins of job {}: {}", text::QuoteCut(job_name), logs.error().message);
    return false;
  }
  return IsHealthy(*logs, now);
}

// Jobs per page of the list.
constexpr int64_t kJobsPerPage = 100;

// A request-derived value cut to what a check-in keeps.
std::string Cut(std::string s) {
  s.resize(strutil::Utf8PrefixLength(s, kMaxCheckinFieldBytes));
  return s;
}

// A check-in refused for what it carries: 400 with the reason, nothing stored.
void RefuseCheckin(http::Response& res, const std::string& message) {
  res.status = 400;
  res.body = "{\"error\": " +
             nlohmann::json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}\n";
}

// exit_status (non-zero: the run failed; zero without a state: it completed) and the body
// as the run's output.
Status ApplySignals(const http::Request& req, models::CronLog& log) {
  std::string exit_text = text::QueryValue(req.query, "exit_status");
  if (!exit_text.empty()) {
    int64_t code = 0;
    auto [end, ec] = std::from_chars(exit_text.data(), exit_text.data() + exit_text.size(), code);
    if (ec != std::errc() || end != exit_text.data() + exit_text.size() || code < INT32_MIN ||
        code > INT32_MAX) {
      return Fail("exit_status: not a whole number");
    }
    log.ExitStatus = code;
    if (code != 0) {
      log.State = "fail";
    } else if (log.State.empty()) {
      log.State = "complete";
    }
  }
  if (req.method == "POST" && !req.body.empty()) KeepOutput(req.body, log);
  return Ok();
}

// The job's declaration from the query, when it carries one.
Result<std::optional<models::CronJob>> DeclarationOf(const http::Request& req, const models::CronLog& log) {
  DeclarationText d{text::QueryValue(req.query, "schedule"), text::QueryValue(req.query, "tz"),
                    text::QueryValue(req.query, "period"), text::QueryValue(req.query, "grace")};
  if (d.Empty()) return std::optional<models::CronJob>();
  models::CronJob job;
  job.JobName = log.JobName;
  job.DeclaredAt = log.Timestamp;
  if (auto st = ApplyDeclaration(d, job); !st) return std::unexpected(st.error());
  return std::optional<models::CronJob>(std::move(job));
}

}  // namespace

void CronMonitorHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  auto key = LiveAPIKeyExists(*ctx.env.GDB, Param(req, "api_key"));
  if (!key || !*key) {
    QM_LOG("ERROR cron check-in: {}", key ? std::string("no such API key") : key.error().message);
    res.body = "{\"error\": \"invalid API Key\"}\n";
    return;
  }
  models::CronLog log;
  log.JobName = Param(req, "job_name");
  // The name identifies the job: cutting it could merge two jobs, so a long one is refused.
  if (log.JobName.size() > kMaxCheckinFieldBytes) {
    res.status = 400;
    res.body = fmt::format("{{\"error\": \"job name is longer than {} bytes\"}}\n",
                           kMaxCheckinFieldBytes);
    return;
  }
  log.State = Cut(text::QueryValue(req.query, "state"));
  log.Timestamp = NowUnix();
  if (auto st = ApplySignals(req, log); !st) return RefuseCheckin(res, st.error().message);
  // A declaration counts only for a new job, but a wrong one is refused every time, so the
  // caller sees the mistake on the first run.
  std::optional<models::CronJob> declared;
  if (auto d = DeclarationOf(req, log); !d) {
    return RefuseCheckin(res, d.error().message);
  } else {
    declared = std::move(*d);
  }
  log.UserAgent = Cut(req.Header("User-Agent"));
  // The client's address as the pipeline found it (Fly-Client-IP and the forwarding
  // headers count only from a trusted proxy).
  log.IP = req.remote_ip;
  auto stored = InsertCheckinBounded(*ctx.env.GDB, log, kMaxCronJobs, kMaxCheckinsPerJob,
                                     declared ? &*declared : nullptr);
  if (!stored) {
    QM_LOG("ERROR storing cron check-in: {}", stored.error().message);
    res.body = "{\"error\": \"internal error\"}\n";
    return;
  }
  if (!*stored) {
    res.status = 403;
    res.body = fmt::format(
        "{{\"error\": \"at most {} cron jobs; remove one to add another\"}}\n", kMaxCronJobs);
    return;
  }
  // Off the plain check-in's path: only a check-in with output or a failure does more.
  if (!log.Output.empty()) {
    if (auto st = DropOldOutputs(*ctx.env.GDB, log.JobName, kOutputsKeptPerJob); !st) {
      QM_LOG("ERROR dropping old outputs of job {}: {}", text::QuoteCut(log.JobName), st.error().message);
    }
  }
  if (IsFailState(log.State)) {
    if (auto st = FailureAlert(*ctx.env.GDB, log, log.Timestamp); !st) {
      QM_LOG("ERROR creating the failure alert of job {}: {}", text::QuoteCut(log.JobName), st.error().message);
    }
  }
  NoteAPIKeyUse(*ctx.env.GDB, Param(req, "api_key"), log.Timestamp);
  res.body = "{\"error\": \"\"}\n";
}

void CronsListHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  std::string key = FirstAPIKey(*ctx.env.GDB);
  auto total = CountJobs(*ctx.env.GDB);
  if (!total) {
    QM_LOG("ERROR counting cron jobs: {}", total.error().message);
    return web::ErrorText(res, total.error().message);
  }
  auto pager = web::PagerFromQuery(req.query, *total, kJobsPerPage);
  auto rows = JobSummaries(*ctx.env.GDB, pager.per_page, pager.Offset());
  if (!rows) {
    QM_LOG("ERROR loading cron jobs: {}", rows.error().message);
    return web::ErrorText(res, rows.error().message);
  }
  auto now = std::chrono::system_clock::now();
  int64_t now_unix = NowUnix();
  web::Page page(req, ctx);
  std::string host = req.Header("Host");
  page.Set("HOST", host);
  if (!key.empty()) {
    auto* k = page.dict().AddSectionDictionary("HAS_KEY");
    k->SetValue("API_KEY", key);
    k->SetValue("EXAMPLE_URL", HeartbeatURL(ctx, req, key, "my-job"));
  } else {
    page.Show("NO_KEY");
  }
  // One query for every job's health; per job only when that fails.
  bool batched = static_cast<bool>(FillHealth(*ctx.env.GDB, *rows, now_unix));
  // Declared jobs are judged by their schedule instead (one more query each).
  auto declared = AllCronJobs(*ctx.env.GDB);
  if (!declared) QM_LOG("ERROR loading declared cron jobs: {}", declared.error().message);
  for (auto& r : *rows) {
    if (!batched) r.IsHealthy = isJobHealthy(ctx, r.JobName, now_unix);
    const models::CronJob* decl = nullptr;
    if (declared) {
      auto it = declared->find(r.JobName);
      if (it != declared->end()) decl = &it->second;
    }
    if (decl && IsDeclared(*decl)) {
      auto plan = MakePlan(*decl);
      auto logs = JobCheckins(*ctx.env.GDB, r.JobName, kCronLogsLimit);
      r.IsHealthy = plan && logs && !Evaluate(*plan, *logs, now_unix).late;
    }
    auto* row = page.dict().AddSectionDictionary("JOB");
    row->SetValue("JOB_NAME", r.JobName);
    row->SetValue("JOB_PATH", "/cron/" + strutil::PathEscape(r.JobName));
    row->SetValue("AGO", tmplfuncs::unixAgo(r.Timestamp, now));
    row->SetValue("TIMESTAMP", r.Timestamp);
    row->SetValue("LOCAL_TIME", UtcDateTime(std::stoll(r.Timestamp)));
    row->ShowSection(r.IsHealthy ? "HEALTHY" : "UNHEALTHY");
    if (decl && decl->Paused) row->ShowSection("PAUSED");
    if (decl && !decl->Schedule.empty()) {
      row->SetValue("SCHEDULE", decl->Schedule + (decl->TimeZone.empty() ? "" : " " + decl->TimeZone));
    } else if (decl && decl->Period > 0) {
      row->SetValue("SCHEDULE", "every " + timeutil::FormatDuration(decl->Period * timeutil::kSecond));
    }
  }
  if (rows->empty()) page.Show("NO_JOBS");
  web::FillPager(page.dict(), pager, "/crons");
  page.Render(res, "crons.html");
}

void CronDeleteHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  std::string job = Param(req, "job_name");
  auto logs = JobCheckins(*ctx.env.GDB, job, -1);
  if (!logs) {
    QM_LOG("ERROR loading check-ins of job {}: {}", text::QuoteCut(job), logs.error().message);
    return web::ErrorText(res, logs.error().message);
  }
  // A job declared on its page may have no check-ins yet: its row alone is removed.
  auto row = LoadCronJob(*ctx.env.GDB, job);
  if (!row) {
    QM_LOG("ERROR loading cron job {}: {}", text::QuoteCut(job), row.error().message);
    return web::ErrorText(res, row.error().message);
  }
  if (*row) {
    if (auto st = DeleteCronJob(*ctx.env.GDB, job); !st) {
      QM_LOG("ERROR removing job {}: {}", text::QuoteCut(job), st.error().message);
      return web::ErrorText(res, st.error().message);
    }
    if (logs->empty()) {
      res.SetHeader("HX-Redirect", "/crons");
      return;
    }
  }
  if (logs->empty()) {
    std::string msg = "no check-ins to remove for job " + text::Quote(job);
    QM_LOG("ERROR removing job: {}", msg);
    return web::ErrorText(res, msg);
  }
  // Exactly the rows loaded: a check-in arriving meanwhile has a greater id and stays.
  uint64_t max_id = 0;
  for (const auto& l : *logs) max_id = std::max(max_id, l.Model.ID);
  if (auto st = record::RemoveWhere<models::CronLog>(*ctx.env.GDB, "job_name = ? AND id <= ?",
                                                     {job, static_cast<int64_t>(max_id)});
      !st) {
    QM_LOG("ERROR removing job {}: {}", text::QuoteCut(job), st.error().message);
    return web::ErrorText(res, st.error().message);
  }
  res.SetHeader("HX-Redirect", "/crons");
}

}  // namespace qm::monitors
