// Cron heartbeats: the open check-in endpoint, the jobs list, one job's page and removal.
#include <chrono>

#include "core/log.h"
#include "core/record.h"
#include "core/text.h"
#include "models/misc.h"
#include "monitors/cron_logs.h"
#include "monitors/handlers.h"
#include "monitors/page_util.h"
#include "strutil/path_escape.h"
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

std::string HeartbeatURL(const web::WebContext& ctx, const http::Request& req,
                         const std::string& key, const std::string& job) {
  return web::BaseURL(ctx, req) + "/p/" + key + "/" + job + "?state=complete";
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
  log.UserAgent = Cut(req.Header("User-Agent"));
  // The client's address as the pipeline found it (Fly-Client-IP and the forwarding
  // headers count only from a trusted proxy).
  log.IP = req.remote_ip;
  auto stored = InsertCheckinBounded(*ctx.env.GDB, log);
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
  for (auto& r : *rows) {
    if (!batched) r.IsHealthy = isJobHealthy(ctx, r.JobName, now_unix);
    auto* row = page.dict().AddSectionDictionary("JOB");
    row->SetValue("JOB_NAME", r.JobName);
    row->SetValue("JOB_PATH", "/cron/" + strutil::PathEscape(r.JobName));
    row->SetValue("AGO", tmplfuncs::unixAgo(r.Timestamp, now));
    row->SetValue("TIMESTAMP", r.Timestamp);
    row->SetValue("LOCAL_TIME", UtcDateTime(std::stoll(r.Timestamp)));
    row->ShowSection(r.IsHealthy ? "HEALTHY" : "UNHEALTHY");
  }
  if (rows->empty()) page.Show("NO_JOBS");
  web::FillPager(page.dict(), pager, "/crons");
  page.Render(res, "crons.html");
}

void CronShowHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  std::string job = Param(req, "job_name");
  auto logs = JobCheckins(*ctx.env.GDB, job, kCronLogsLimit);
  if (!logs) {
    QM_LOG("ERROR loading check-ins of job {}: {}", text::QuoteCut(job), logs.error().message);
    return web::ErrorText(res, logs.error().message);
  }
  std::string key = FirstAPIKey(*ctx.env.GDB);
  auto now = std::chrono::system_clock::now();
  int64_t now_unix = NowUnix();
  int64_t next = ExpectedNextRun(*logs);
  bool healthy = IsHealthy(*logs, now_unix);
  web::Page page(req, ctx);
  page.Set("JOB_NAME", job);
  page.Set("HOST", req.Header("Host"));
  page.Set("API_KEY", key);
  page.Set("HEARTBEAT_URL", HeartbeatURL(ctx, req, key, strutil::PathEscape(job)));
  page.Set("LAST_CHECK_AGO", LastCheckAgo(*logs, now));
  page.Show(healthy ? "HEALTHY" : "UNHEALTHY");
  if (MedianFrequency(*logs) == 0) {
    page.Set("FREQUENCY", "Not yet known");
  } else {
    page.Set("FREQUENCY", MedianFrequencyHuman(*logs));
  }
  page.Set("NEXT_RUN_LABEL",
           IsLate(*logs, now_unix) && !healthy ? "Missed last run" : "Expected next run");
  page.SetInt("EXPECTED_NEXT_RUN", static_cast<long>(next));
  page.Set("EXPECTED_NEXT_RUN_TIME", UtcDateTime(next));
  for (const auto& l : *logs) {
    auto* row = page.dict().AddSectionDictionary("CHECKIN");
    if (l.State == "complete") {
      row->ShowSection("OK");
    } else {
      row->SetValue("STATE", l.State);
      row->ShowSection("RAW_STATE");
    }
    row->SetValue("AGO", tmplfuncs::RelativeTimeUnix(l.Timestamp, now));
    row->SetIntValue("TIMESTAMP", static_cast<long>(l.Timestamp));
    row->SetValue("LOCAL_TIME", UtcDateTime(l.Timestamp));
    row->SetValue("USER_AGENT", l.UserAgent);
    row->SetValue("IP", l.IP);
  }
  page.Render(res, "cron_show.html", job);
}

void CronDeleteHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  std::string job = Param(req, "job_name");
  auto logs = JobCheckins(*ctx.env.GDB, job, -1);
  if (!logs) {
    QM_LOG("ERROR loading check-ins of job {}: {}", text::QuoteCut(job), logs.error().message);
    return web::ErrorText(res, logs.error().message);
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
