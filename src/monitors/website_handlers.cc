// The website monitor pages: list, creation partial and create, show, edit and update,
// removal, and one result.
#include <chrono>

#include <fmt/format.h>

#include "core/log.h"
#include "core/record.h"
#include "timeutil/duration_text.h"
#include "monitors/handlers.h"
#include "monitors/monitor_settings.h"
#include "monitors/page_util.h"
#include "monitors/website.h"
#include "strutil/parse_int.h"
#include "tmplfuncs/relative_time.h"
#include "web/form.h"
#include "web/page.h"

namespace qm::monitors {
namespace {

// The :id segment; 0 (no row) when it is not a decimal integer.
uint64_t PathID(const http::Request& req) {
  auto it = req.params.find("id");
  if (it == req.params.end()) return 0;
  auto v = strutil::ParseInt64(it->second);
  // The sign is tested before the cast, as -1 would otherwise become 18446744073709551615.
  return v && *v > 0 ? static_cast<uint64_t>(*v) : 0;
}

// Folds a failed lookup and a missing row into one error, so callers have a single case to test
// and can show its message.
Result<models::WebsiteMonitor> LoadMonitor(sql::Db& db, uint64_t id) {
  auto m = record::FindById<models::WebsiteMonitor>(db, id);
  if (!m) return std::unexpected(m.error());
  if (!*m) return Failf("record not found");
  return std::move(**m);
}

// Newest first, at most `limit` results. A failed load is logged here and looks to the caller like
// a monitor without results.
WebsiteMonitorLogs RecentLogs(sql::Db& db, uint64_t id, int64_t limit) {
  auto logs = record::Find<models::WebsiteMonitorLog>(db, "website_monitor_id = ?",
                                                      {static_cast<int64_t>(id)}, "created_at desc", limit);
  if (!logs) {
    QM_LOG("ERROR loading results of monitor {}: {}", id, logs.error().message);
    return {};
  }
  return std::move(*logs);
}

int64_t UnixOf(const record::TimePoint& t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Serves both the first, empty form and a refused one, which gets back the name and URL that were
// typed along with the error.
void RenderNewForm(const web::WebContext& ctx, http::Request& req, http::Response& res,
                   const std::string& error, const std::string& name, const std::string& url) {
  web::Page page(req, ctx);
  if (!error.empty()) page.Set("ERROR", error), page.Show("HAS_ERROR");
  page.Set("NAME", name);
  page.Set("URL", url);
  page.Render(res, "_website_monitors_new.html");
}

// The form as the stored monitor fills it (minutes and seconds as the page asks for them).
MonitorForm FormOf(const models::WebsiteMonitor& m) {
  MonitorForm f;
  f.name = m.Name;
  f.url = m.URL;
  f.keyword = m.Keyword;
  f.alert_when = m.AlertWhen;
  f.case_sensitive = m.CaseSensitive ? "on" : "";
  // The settings come through the same helpers that the check and the alert rules use, so the form
  // shows the values in effect.
  int64_t interval = IntervalSecondsOf(m);
  // Rounds up to whole minutes: 60 seconds give 1, and 90 give (90 + 59) / 60 = 2. An interval of
  // zero or less shows the minimum.
  f.interval_minutes = std::to_string(interval > 0 ? (interval + 59) / 60 : kMinIntervalMinutes);
  f.timeout_seconds = std::to_string(TimeoutSecondsOf(m));
  f.expected_status = ExpectedStatusOf(m).Text();
  f.cert_warning_days = std::to_string(CertWarningDaysOf(m));
  return f;
}

// The edit page with the values of `f` (the stored ones, or those just refused with `error`).
void RenderEditForm(const web::WebContext& ctx, http::Request& req, http::Response& res,
                    const models::WebsiteMonitor& m, const MonitorForm& f, const std::string& error) {
  web::Page page(req, ctx);
  if (!error.empty()) page.Set("ERROR", error), page.Show("HAS_ERROR");
  // The id and the page title come from the monitor, the fields from the form, so a refused edit
  // shows what was typed and still posts to the right monitor.
  page.SetInt("ID", static_cast<long>(m.Model.ID));
  page.Set("NAME", f.name);
  page.Set("URL", f.url);
  page.Set("KEYWORD", f.keyword);
  // Any value other than "not_exists", an empty one included, selects "exists".
  page.Show(f.alert_when == "not_exists" ? "WHEN_NOT_EXISTS" : "WHEN_EXISTS");
  if (f.case_sensitive == "on") page.Show("CASE_SENSITIVE");
  page.Set("INTERVAL_MINUTES", f.interval_minutes);
  page.Set("TIMEOUT_SECONDS", f.timeout_seconds);
  page.Set("EXPECTED_STATUS", f.expected_status);
  page.Set("CERT_WARNING_DAYS", f.cert_warning_days);
  // The limits go to the page from the same constants the module uses, so its hints follow when
  // they change.
  page.SetInt("MIN_INTERVAL", kMinIntervalMinutes);
  page.SetInt("MAX_INTERVAL", kMaxIntervalMinutes);
  page.SetInt("MIN_TIMEOUT", kMinTimeoutSeconds);
  page.SetInt("MAX_TIMEOUT", kMaxTimeoutSeconds);
  page.Set("DEFAULT_STATUS", kDefaultExpectedStatus);
  page.Render(res, "website_monitors_edit.html", m.Name);
}

// Fills one result into any dictionary: a row of the monitor's page or the whole page of a single
// result. Both templates therefore depend on these marker names. `now` is passed in so that all
// rows of a page measure their age from one moment.
void FillResult(ctemplate::TemplateDictionary* d, const models::WebsiteMonitorLog& l,
                std::chrono::system_clock::time_point now) {
  d->SetIntValue("ID", static_cast<long>(l.Model.ID));
  d->SetValue("AGO", tmplfuncs::RelativeTime(l.Model.CreatedAt, now));
  d->SetValue("CREATED", UtcDateTime(UnixOf(l.Model.CreatedAt)));
  d->SetValue("METHOD", l.Method);
  d->SetValue("IP", l.RemoteIP);
  d->SetValue("RESPONSE_TIME", timeutil::FormatDuration(l.ResponseTime));
  d->SetValue("PROTO", l.Proto);
  d->SetValue("SCHEME", l.Scheme);
  d->SetIntValue("STATUS", static_cast<long>(l.StatusCode));
  // Empty when no certificate date was recorded; a relative time for 0 would point to 1970.
  d->SetValue("EXPIRES", l.TLSNotAfter > 0 ? tmplfuncs::RelativeTimeUnix(l.TLSNotAfter, now) : "");
  d->SetValue("ERROR", l.Error);
  d->SetIntValue("CONTENT_LENGTH", static_cast<long>(l.ContentLength));
  d->SetValue("TLS_ISSUER", l.TLSIssuer);
  d->SetValue("HEADERS", l.ResponseHeaders);
  d->ShowSection(l.KeywordFound ? "KEYWORD_FOUND" : "KEYWORD_MISSING");
}

}  // namespace

// Runs one query for the monitors and one more per monitor for its latest result. If loading the
// monitors fails, the page still renders, without rows and without the NO_MONITORS note, so an
// error does not read as an empty list.
void WebsiteMonitorsListHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  auto monitors = record::Find<models::WebsiteMonitor>(*ctx.env.GDB);
  if (!monitors) QM_LOG("ERROR loading website monitors: {}", monitors.error().message);
  auto now = std::chrono::system_clock::now();
  web::Page page(req, ctx);
  if (monitors) {
    for (const auto& m : *monitors) {
      auto* row = page.dict().AddSectionDictionary("MONITOR");
      row->SetIntValue("ID", static_cast<long>(m.Model.ID));
      row->SetValue("NAME", m.Name);
      row->SetValue("URL", m.URL);
      row->SetValue("LAST_CHECK_AGO", tmplfuncs::RelativeTimeUnix(m.LastCheck, now));
      if (!m.Keyword.empty()) row->AddSectionDictionary("HAS_KEYWORD")->SetValue("KEYWORD", m.Keyword);
      // One result is enough, as IsHealthy looks only at the latest.
      row->ShowSection(IsHealthy(RecentLogs(*ctx.env.GDB, m.Model.ID, 1)) ? "HEALTHY" : "UNHEALTHY");
    }
    if (monitors->empty()) page.Show("NO_MONITORS");
  }
  page.Render(res, "website_monitors_list.html");
}

// Answers with the empty form as a page fragment; WebsiteMonitorsCreateHandler sends the same
// fragment again when it refuses the input.
void WebsiteMonitorsNewHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  RenderNewForm(ctx, req, res, "", "", "");
}

// Takes just a name and a URL; the other settings start from their defaults and are changed on the
// edit page.
void WebsiteMonitorsCreateHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  auto form = web::ParseForm(req.body);
  std::string name = web::FormValue(form, "name"), url = web::FormValue(form, "url");
  if (name.empty() || url.empty()) {
    return RenderNewForm(ctx, req, res, "Please fill out all required fields", name, url);
  }
  models::WebsiteMonitor m;
  // Comes before the two form values are set, so the defaults cannot overwrite them.
  SetMonitorDefaults(m);
  m.Name = name;
  m.URL = url;
  if (auto st = record::Insert(*ctx.env.GDB, m); !st) {
    return RenderNewForm(ctx, req, res, st.error().message, name, url);
  }
  // htmx reads this header and loads the given page; an ordinary redirect would be followed inside
  // its request and the list put in place of the form.
  res.SetHeader("HX-Redirect", "/website_monitors");
}

// Shows the settings in effect and up to 100 of the newest results. When the monitor cannot be
// loaded, the reason is logged and the page is rendered from a default monitor.
void WebsiteMonitorsShowHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  uint64_t id = PathID(req);
  auto m = LoadMonitor(*ctx.env.GDB, id);
  if (!m) QM_LOG("ERROR loading website monitor {}: {}", id, m.error().message);
  models::WebsiteMonitor monitor = m ? *m : models::WebsiteMonitor{};
  auto logs = RecentLogs(*ctx.env.GDB, id, 100);
  auto now = std::chrono::system_clock::now();
  web::Page page(req, ctx);
  page.SetInt("ID", static_cast<long>(monitor.Model.ID));
  page.Set("NAME", monitor.Name);
  page.Set("URL", monitor.URL);
  const int64_t interval = IntervalSecondsOf(monitor);
  // Up to 60 seconds reads "minute"; above that the minutes are rounded up, so 61 gives "2
  // minutes" and 300 gives "5 minutes".
  page.Set("INTERVAL_TEXT", interval <= 60 ? std::string("minute") : fmt::format("{} minutes", (interval + 59) / 60));
  page.SetInt("TIMEOUT_SECONDS", static_cast<long>(TimeoutSecondsOf(monitor)));
  page.Set("EXPECTED_STATUS", ExpectedStatusOf(monitor).Text());
  page.SetInt("CERT_WARNING_DAYS", static_cast<long>(CertWarningDaysOf(monitor)));
  // Judged from the results already loaded for the table, so the badge and the newest row agree.
  page.Show(IsHealthy(logs) ? "HEALTHY" : "UNHEALTHY");
  for (const auto& l : logs) FillResult(page.dict().AddSectionDictionary("RESULT"), l, now);
  page.Render(res, "website_monitors_show.html", monitor.Name);
}

// Fills the form from the stored monitor through FormOf; a failed lookup and a missing monitor
// both answer 404 with their message.
void WebsiteMonitorsEditHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  auto m = LoadMonitor(*ctx.env.GDB, PathID(req));
  if (!m) return web::ErrorText(res, m.error().message, 404);
  RenderEditForm(ctx, req, res, *m, FormOf(*m), "");
}

// Loads the monitor, lets ApplyMonitorForm check the form and copy it into that monitor, then
// writes the edited columns. Nothing is stored unless the whole form is accepted.
void WebsiteMonitorsUpdateHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  auto m = LoadMonitor(*ctx.env.GDB, PathID(req));
  if (!m) return web::ErrorText(res, m.error().message, 404);
  auto form = web::ParseForm(req.body);
  MonitorForm f;
  f.name = web::FormValue(form, "name");
  f.url = web::FormValue(form, "url");
  f.keyword = web::FormValue(form, "keyword");
  f.alert_when = web::FormValue(form, "alert_when");
  // Compared with "on" when the form is shown again, matching what FormOf writes for a stored
  // monitor.
  f.case_sensitive = web::FormValue(form, "case_sensitive");
  f.interval_minutes = web::FormValue(form, "interval_minutes");
  f.timeout_seconds = web::FormValue(form, "timeout_seconds");
  f.expected_status = web::FormValue(form, "expected_status");
  f.cert_warning_days = web::FormValue(form, "cert_warning_days");
  if (auto st = ApplyMonitorForm(f, *m); !st) {
    res.status = 400;
    // Renders from `f`, the text as typed, so the user can correct one field without entering the
    // others again.
    return RenderEditForm(ctx, req, res, *m, f, st.error().message);
  }
  // Every edited column, and not last_check: a check running meanwhile keeps its write.
  auto st = ctx.env.GDB->Run(
      "UPDATE website_monitors SET updated_at = ?, name = ?, url = ?, keyword = ?, alert_when = ?, "
      "case_sensitive = ?, interval = ?, timeout = ?, expected_status = ?, cert_warning_days = ? "
      "WHERE id = ?",
      {record::ToValue(std::chrono::system_clock::now()), m->Name, m->URL, m->Keyword, m->AlertWhen,
       int64_t{m->CaseSensitive}, m->Interval, m->Timeout, m->ExpectedStatus, m->CertWarningDays,
       static_cast<int64_t>(m->Model.ID)});
  if (!st) {
    QM_LOG("ERROR saving website monitor {}: {}", m->Model.ID, st.error().message);
    return web::ErrorText(res, st.error().message);
  }
  // With 303 the browser fetches the list by GET, so reloading that page does not post the form
  // again.
  res.status = 303;
  res.SetHeader("Location", "/website_monitors");
}

// Removes the monitor first and then its results. Both outcomes are discarded, so the answer is
// the same redirect whether or not there was anything to remove.
void WebsiteMonitorsDeleteHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  auto id = static_cast<int64_t>(PathID(req));
  (void)record::RemoveWhere<models::WebsiteMonitor>(*ctx.env.GDB, "id = ?", {id});
  (void)record::RemoveWhere<models::WebsiteMonitorLog>(*ctx.env.GDB, "website_monitor_id = ?", {id});
  res.SetHeader("HX-Redirect", "/website_monitors");
}

// Shows one result along with the monitor it belongs to; if either cannot be loaded the answer is
// 404.
void WebsiteMonitorLogShowHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  auto log = record::FindById<models::WebsiteMonitorLog>(*ctx.env.GDB, PathID(req));
  // `log` is a result holding an optional: the first test catches a failed query, the second a
  // missing row, and the message tells them apart.
  if (!log || !*log) return web::ErrorText(res, log ? "record not found" : log.error().message, 404);
  auto m = LoadMonitor(*ctx.env.GDB, (*log)->WebsiteMonitorID);
  if (!m) return web::ErrorText(res, m.error().message, 404);
  auto now = std::chrono::system_clock::now();
  web::Page page(req, ctx);
  // Written straight into the page's own dictionary, so ID on this page is the result's id and the
  // monitor's goes under MONITOR_ID.
  FillResult(&page.dict(), **log, now);
  page.Set("URL", m->URL);
  page.Set("KEYWORD", m->Keyword);
  page.Set("MONITOR_NAME", m->Name);
  page.SetInt("MONITOR_ID", static_cast<long>(m->Model.ID));
  page.Render(res, "website_monitor_log_show.html");
}

}  // namespace qm::monitors
