// The metric source pages: list, new, create, edit, update.
#include <chrono>

#include "core/log.h"
#include "core/record.h"
#include "core/text.h"
#include "metrics/handlers.h"
#include "metrics/request_guard.h"
#include "metrics/stores.h"
#include "models/source.h"
#include "strutil/parse_int.h"
#include "strutil/rand_str.h"
#include "tmplfuncs/relative_time.h"
#include "web/form.h"
#include "web/page.h"
#include "web/pipeline.h"

namespace qm::metrics {
namespace {

// Length of the token suggested on the new-source page; the create handler does not require it.
constexpr size_t kMetricTokenLength = 24;

// Loads the source named by the route's id. Bad ids are refused before any query, and a missing
// row becomes an error, so a success always holds a row.
Result<models::MetricSource> LoadById(const web::WebContext& ctx, const http::Request& req) {
  auto it = req.params.find("id");
  std::string id_text = it == req.params.end() ? "" : it->second;
  auto id = strutil::ParseInt64(id_text);
  if (!id || *id <= 0) return Failf("invalid metric source id {}", text::Quote(id_text));
  auto row = record::First<models::MetricSource>(*ctx.env.GDB, "id = ?", {*id});
  if (!row) return std::unexpected(row.error());
  if (!*row) return Fail("record not found");
  return std::move(**row);
}

// Fills the fields shared by the new and edit forms. The scrape password is left out on purpose of
// these values: the page never receives it, and MetricSourceUpdateHandler reads an empty password
// field as "unchanged".
void SetSource(web::Page& page, const models::MetricSource& s) {
  page.SetInt("SOURCE_ID", static_cast<long>(s.Model.ID));
  page.Set("SOURCE_NAME", s.Name);
  page.Set("SOURCE_TOKEN", s.Token);
  page.SetInt("SOURCE_RETENTION_DAYS", static_cast<long>(s.RetentionDays));
  page.Set("SCRAPE_URI", s.ScrapeURI);
  page.Set("SCRAPE_BASIC_USER", s.ScrapeBasicUser);
  if (s.IsPaused) page.Show("IS_PAUSED");
}

void Redirect(http::Response& res, const char* to) {
  res.status = 302;
  res.SetHeader("Location", to);
}

}  // namespace

// A failed query is only logged; the page is still rendered, with an empty list and its NO_SOURCES
// section.
void MetricSourceListHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  std::vector<models::MetricSource> sources;
  if (auto rows = record::Find<models::MetricSource>(*ctx.env.GDB)) {
    sources = std::move(*rows);
  } else {
    QM_LOG("ERROR listing metric sources: {}", rows.error().message);
  }
  web::Page page(req, ctx);
  // Read once, so the ages in all rows are measured from the same moment.
  const auto now = std::chrono::system_clock::now();
  for (const auto& s : sources) {
    auto* row = page.dict().AddSectionDictionary("SOURCE");
    row->SetIntValue("ID", static_cast<long>(s.Model.ID));
    row->SetValue("NAME", s.Name);
    row->SetIntValue("RETENTION_DAYS", static_cast<long>(s.RetentionDays));
    row->SetValue("LAST_SUCCESSFUL_SCRAPE", tmplfuncs::unixIntAgo(s.LastSuccessfulScrape, now));
    row->SetValue("LAST_SCRAPE_ERROR", s.LastScrapeError);
    if (s.IsPaused) row->ShowSection("PAUSED");
  }
  page.Show(sources.empty() ? "NO_SOURCES" : "HAS_SOURCES");
  page.Render(res, "metric_sources.html");
}

// Nothing is stored here. The token and the 15 days are only suggestions in the form, and the
// source exists once MetricSourceCreateHandler accepts what is sent back.
void MetricSourceNewHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  models::MetricSource s;
  s.Token = strutil::RandStr(kMetricTokenLength);
  s.RetentionDays = 15;
  web::Page page(req, ctx);
  SetSource(page, s);
  page.Render(res, "metric_source_new.html");
}

// Checks run before the insert, so a refused form leaves no record. Only the record is written
// here; this handler does not open a metric store.
void MetricSourceCreateHandler(const web::WebContext& ctx, http::Request& req,
                               http::Response& res) {
  // On true the refusal has been written to `res`, so the handler must stop before it reads the
  // form.
  if (RefuseCrossSite(req, res)) return;
  auto form = web::ParseForm(req.body);
  models::MetricSource s;
  s.Name = web::FormValue(form, "name");
  s.Token = web::FormValue(form, "token");
  s.ScrapeURI = web::FormValue(form, "scrape_uri");
  s.ScrapeBasicUser = web::FormValue(form, "scrape_basic_user");
  s.ScrapeBasicPassword = web::FormValue(form, "scrape_basic_password");
  auto days = strutil::ParseInt64(web::FormValue(form, "retention_days"));
  // Days that do not parse as a number fall back to 15, the value the new form suggests.
  s.RetentionDays = days ? *days : 15;
  if (s.Name.empty()) {
    http::PlainError(res, 400, "must provide name");
    return;
  }
  // The token comes back from the browser and may have been edited, so the generated value cannot
  // be assumed. It later selects the source's store, which is why its characters are restricted.
  if (!UsableMetricToken(s.Token)) {
    http::PlainError(res, 400, "token must be ASCII letters and digits only, not empty");
    return;
  }
  if (auto st = record::Insert(*ctx.env.GDB, s); !st) {
    QM_LOG("ERROR creating metric source: {}", st.error().message);
    web::ErrorText(res, st.error().message);
    return;
  }
  // The answer is a redirect without a body, so the message travels in the session to be shown by
  // a later page.
  web::SessionOf(req).PutFlash({"success", "Successfully created source."});
  Redirect(res, "/metric_sources");
}

void MetricSourceEditHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  auto s = LoadById(ctx, req);
  if (!s) {
    QM_LOG("ERROR loading metric source: {}", s.error().message);
    web::ErrorText(res, s.error().message);
    return;
  }
  web::Page page(req, ctx);
  SetSource(page, *s);
  page.Render(res, "metric_source_edit.html", s->Name);
}

// Loads the record, overlays the form's fields and writes back a fixed set of columns. The token
// is not among them: it is the key to the source's stored points, and a changed one would no
// longer lead to them.
void MetricSourceUpdateHandler(const web::WebContext& ctx, http::Request& req,
                               http::Response& res) {
  if (RefuseCrossSite(req, res)) return;
  auto s = LoadById(ctx, req);
  if (!s) {
    QM_LOG("ERROR loading metric source: {}", s.error().message);
    web::ErrorText(res, s.error().message, 404);
    return;
  }
  auto form = web::ParseForm(req.body);
  s->Name = web::FormValue(form, "name");
  auto days = strutil::ParseInt64(web::FormValue(form, "retention_days"));
  // Unlike at creation, days that do not parse are stored as 0, not 15.
  s->RetentionDays = days ? *days : 0;
  s->ScrapeURI = web::FormValue(form, "scrape_uri");
  s->ScrapeBasicUser = web::FormValue(form, "scrape_basic_user");
  // The edit form cannot show the stored password, so an empty field means "keep it". A password
  // can therefore be replaced here but not cleared.
  if (std::string pw = web::FormValue(form, "scrape_basic_password"); !pw.empty()) {
    s->ScrapeBasicPassword = pw;
  }
  // Browsers leave an unticked checkbox out of the form, so a missing field means not paused.
  s->IsPaused = web::FormValue(form, "is_paused") == "on";
  // Only the edited columns: the scraper writes the two outcome columns meanwhile.
  auto st = ctx.env.GDB->Run(
      "UPDATE metric_sources SET updated_at = ?, name = ?, retention_days = ?, scrape_uri = ?, "
      "scrape_basic_user = ?, scrape_basic_password = ?, is_paused = ? WHERE id = ?",
      {record::ToValue(std::chrono::system_clock::now()), s->Name, s->RetentionDays, s->ScrapeURI,
       s->ScrapeBasicUser, s->ScrapeBasicPassword, int64_t{s->IsPaused},
       static_cast<int64_t>(s->Model.ID)});
  // The flash and the redirect come only after a successful write, so the user is not told of a
  // save that failed.
  if (!st) {
    QM_LOG("ERROR saving metric source {}: {}", s->Model.ID, st.error().message);
    web::ErrorText(res, st.error().message);
    return;
  }
  web::SessionOf(req).PutFlash({"success", "Successfully saved."});
  Redirect(res, "/metric_sources");
}

// Removes the record and then the store. `s` is a copy in memory, so its token is still at hand
// for the second step after the row is gone.
void MetricSourceDeleteHandler(const web::WebContext& ctx, http::Request& req,
                               http::Response& res) {
  auto s = LoadById(ctx, req);
  if (!s) {
    QM_LOG("ERROR loading metric source: {}", s.error().message);
    web::ErrorText(res, s.error().message, 404);
    return;
  }
  // The record first: once it is gone the scraper and the pages no longer reach the store.
  if (auto st = record::Remove<models::MetricSource>(*ctx.env.GDB, s->Model.ID); !st) {
    QM_LOG("ERROR removing metric source {}: {}", s->Model.ID, st.error().message);
    web::ErrorText(res, st.error().message);
    return;
  }
  QM_LOG("removed metric source {}", s->Model.ID);
  // The hook may be unset, and then only the record is removed. A failure here is logged and not
  // answered as an error, because the source itself is already gone and repeating the request
  // would end in "record not found".
  if (ctx.env.RemoveMetricsDB) {
    if (auto st = ctx.env.RemoveMetricsDB(s->Token); !st) {
      QM_LOG("ERROR removing the store of metric source {}: {}", s->Model.ID, st.error().message);
    }
  }
  web::SessionOf(req).PutFlash({"success", "Successfully removed metric source."});
  // htmx would follow a 302 inside its own request and swap the result into the page; this header
  // makes the browser load the list instead.
  res.SetHeader("HX-Redirect", "/metric_sources");
}

}  // namespace qm::metrics
