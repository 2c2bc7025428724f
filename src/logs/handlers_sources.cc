// The log source pages: list, new, create, edit, update, delete.
#include <map>
#include <memory>

#include "compressutil/white_space.h"
#include "core/log.h"
#include "core/record.h"
#include "core/timefmt.h"
#include "core/text.h"
#include "form/escape.h"
#include "logs/handlers.h"
#include "logs/log_service.h"
#include "logs/source_edit.h"
#include "logs/sources.h"
#include "models/alert.h"
#include "models/source.h"
#include "settings/settings.h"
#include "strutil/parse_int.h"
#include "strutil/rand_str.h"
#include "tmplfuncs/number_format.h"
#include "web/base_url.h"
#include "web/form.h"
#include "web/page.h"
#include "web/pipeline.h"

namespace qm::logs {
namespace {

// A single cache entry holds the figures of all measured stores, keyed by source token. The map is
// shared through a pointer to const, so a reader cannot change what the next request gets from the
// cache.
constexpr const char* kSourceInfoCacheKey = "log_source_info";
using SourceInfoMap = std::shared_ptr<const std::map<std::string, LogSourceDBInfo>>;

// Form fields come from a URL-encoded body or, failing that, the query.
class FormOrQuery {
 public:
  explicit FormOrQuery(const http::Request& req) : form_(web::ParseForm(req.body)), query_(req.query) {}
  std::string Get(const std::string& key) const {
    // A field present in the body wins even when its value is the empty string, so submitting
    // "name=" is not overridden by a "name" in the query. Of repeated fields the first value
    // counts.
    auto it = form_.find(key);
    if (it != form_.end() && !it->second.empty()) return it->second.front();
    return text::QueryValue(query_, key);
  }

 private:
  web::FormValues form_;
  std::string query_;
};


// The live source with the :id path parameter; an error for a malformed id or no such row.
Result<models::LogSource> LoadSource(const web::WebContext& ctx, const http::Request& req) {
  auto it = req.params.find("id");
  // A missing parameter becomes empty text and takes the same path as a malformed one.
  std::string id_text = it == req.params.end() ? "" : it->second;
  auto id = strutil::ParseInt64(id_text);
  // The sign has to be checked before the cast below: -1 as uint64_t would be
  // 18446744073709551615.
  if (!id || *id <= 0) return Failf("invalid source id {}", text::Quote(id_text));
  auto row = record::FindById<models::LogSource>(*ctx.env.GDB, static_cast<uint64_t>(*id));
  // Two layers to unwrap: the outer one fails on a database error, the inner one is empty when no
  // row matches. Callers receive both as an error and can tell them apart only by the message.
  if (!row) return std::unexpected(row.error());
  if (!*row) return Failf("record not found: log source {}", *id);
  return std::move(**row);
}

// Fills the fields that the new and the edit page share; both render source_new.html and then show
// their own CREATE_MODE or EDIT_MODE section.
void SetSource(web::Page& page, const models::LogSource& s) {
  page.SetInt("SOURCE_ID", static_cast<long>(s.Model.ID));
  page.Set("SOURCE_NAME", s.Name);
  page.Set("SOURCE_TOKEN", s.Token);
  page.SetInt("SOURCE_RETENTION_DAYS", static_cast<long>(s.RetentionDays));
  page.Set("SOURCE_SCRIPT", Script(s));
  if (s.IsPaused) page.Show("SOURCE_PAUSED");
}

// What the source's script did at ingest since the server started.
void SetTransformStats(web::Page& page, LogService& logs, const std::string& token) {
  // Dereferences transforms() unchecked, so the caller must have made sure that it is not null.
  TransformStats st = logs.transforms()->Stats(token);
  page.Show("TRANSFORM_STATS");
  page.Set("TRANSFORM_LINES", tmplfuncs::Comma(static_cast<int64_t>(st.lines)));
  page.Set("TRANSFORM_DROPPED", tmplfuncs::Comma(static_cast<int64_t>(st.dropped)));
  page.Set("TRANSFORM_ERRORS", tmplfuncs::Comma(static_cast<int64_t>(st.errors)));
  // An empty last_error means that no error was recorded, and then last_error_at holds no useful
  // time either.
  if (!st.last_error.empty()) {
    page.Show("TRANSFORM_LAST_ERROR");
    page.Set("TRANSFORM_LAST_ERROR_TEXT", st.last_error);
    page.Set("TRANSFORM_LAST_ERROR_AT", timefmt::FormatDbTime(st.last_error_at));
  }
}

// For requests sent by htmx, which navigates the whole page when it sees this header. With a 302
// the browser would follow the redirect inside the background request and htmx would never see the
// header.
void HxRedirect(http::Response& res, const std::string& to) {
  res.status = 200;
  res.SetHeader("HX-Redirect", to);
}

}  // namespace

void SourceListHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  LogService& logs = *ctx.env.Logs;
  std::vector<models::LogSource> sources;
  if (auto rows = record::Find<models::LogSource>(*ctx.env.GDB)) {
    sources = std::move(*rows);
  } else {
    // A failed listing does not end the request: the page goes on with an empty list.
    QM_LOG("ERROR listing log sources: {}", rows.error().message);
  }

  SourceInfoMap info;
  if (auto cached = ctx.env.cache->GetAs<SourceInfoMap>(kSourceInfoCacheKey)) info = *cached;
  // On a cache hit no store is opened or measured, so the figures can be up to 15 minutes old.
  if (!info) {
    // Asks for every source's store first, so that it can be among LogDBs() below. One that fails
    // to open is logged and does not stop the others.
    for (const auto& s : sources) {
      if (auto st = logs.GetLogDB(s.Token); !st) QM_LOG("ERROR opening log store: {}", st.error().message);
    }
    auto fresh = std::make_shared<std::map<std::string, LogSourceDBInfo>>();
    for (auto& [token, store] : logs.LogDBs()) {
      auto r = GetLogSourceDBInfo(*store);
      // One store that cannot be measured fails the whole page. Returning here, before the cache
      // is set, keeps a half-filled map from being served for the next 15 minutes.
      if (!r.status) {
        QM_LOG("ERROR measuring log store {}: {}", token, r.status.error().message);
        web::ErrorText(res, r.status.error().message);
        return;
      }
      (*fresh)[token] = r.info;
    }
    info = fresh;
    ctx.env.cache->Set(kSourceInfoCacheKey, info, std::chrono::minutes(15));
  }

  web::Page page(req, ctx);
  for (const auto& s : sources) {
    auto* row = page.dict().AddSectionDictionary("SOURCE");
    row->SetIntValue("ID", static_cast<long>(s.Model.ID));
    row->SetValue("NAME", s.Name);
    row->SetIntValue("RETENTION_DAYS", static_cast<long>(s.RetentionDays));
    if (s.IsPaused) row->ShowSection("PAUSED");
    LogSourceDBInfo i;
    // A source may have no entry, for example when it was created after the map was cached; its
    // row then shows the default figures.
    if (auto it = info->find(s.Token); it != info->end()) i = it->second;
    row->SetValue("LOG_COUNT", tmplfuncs::Comma(i.LogCount));
    row->SetValue("USED_BYTES", tmplfuncs::Bytes(i.UsedBytes));
  }
  if (sources.empty()) page.Show("NO_SOURCES");
  page.Render(res, "sources_list.html");
}

void SourceNewHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  models::LogSource s;
  // The token is only a proposal for the form. Nothing is stored here; SourceCreateHandler reads
  // it back from the submitted fields and checks it like any other.
  s.Token = strutil::RandStr(kSourceTokenLength);
  s.RetentionDays = 15;
  web::Page page(req, ctx);
  SetSource(page, s);
  page.Show("CREATE_MODE");
  page.Render(res, "source_new.html");
}

void SourceCreateHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  FormOrQuery form(req);
  models::LogSource s;
  s.Name = form.Get("name");
  s.Token = form.Get("token");
  auto days = strutil::ParseInt64(form.Get("retention_days"));
  // Text that does not parse, such as "abc", gives 15 days, the same number the new page proposes.
  s.RetentionDays = days ? *days : 15;
  if (s.Name.empty()) {
    http::PlainError(res, 400, "must provide name");
    return;
  }
  // The token also names the source's directory under qm-data, so its length and characters are
  // checked before a row with it exists.
  if (!ValidNewToken(s.Token)) {
    http::PlainError(res, 400,
                     fmt::format("token must be {} to {} characters of A-Z, a-z, 0-9, \"-\" and \"_\"",
                                 kMinNewTokenLength, kMaxNewTokenLength));
    return;
  }
  if (auto st = record::Insert(*ctx.env.GDB, s); !st) {
    QM_LOG("ERROR creating log source: {}", st.error().message);
    web::ErrorText(res, st.error().message);
    return;
  }
  // Dropped only after the insert: if it came first, a request in between could refill the cached
  // token sets without the new source. The redirect below relies on the insert having filled in
  // Model.ID.
  ctx.env.Logs->DropSourceTokens();
  web::SessionOf(req).PutFlash({"success", "Successfully created source."});
  res.status = 302;
  res.SetHeader("Location", fmt::format("/source/{}/edit", s.Model.ID));
}

void SourceEditHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  auto s = LoadSource(ctx, req);
  if (!s) {
    QM_LOG("ERROR loading log source: {}", s.error().message);
    web::ErrorText(res, s.error().message);
    return;
  }
  LogService& logs = *ctx.env.Logs;
  web::Page page(req, ctx);
  SetSource(page, *s);
  page.Set("BASE_URL", web::BaseURL(ctx, req));
  page.Show("EDIT_MODE");
  // The store, the queues and the script counters are all found by token, so a source without one
  // shows only its own fields.
  if (!s->Token.empty()) {
    // The row count is optional: when the store cannot be opened or counted, the value stays unset
    // and the page still renders, so the script can be edited.
    if (auto store = logs.GetLogDB(s->Token)) {
      if (auto n = RowCount(**store, "logs")) page.Set("ROW_COUNT", tmplfuncs::Comma(*n));
    }
    // Queues are named by token and kind joined with a slash. A queue without a known length
    // leaves its value unset.
    auto queued = [&](std::string_view kind, const char* key) {
      if (auto n = logs.QueueLength(s->Token + "/" + std::string(kind))) {
        page.Set(key, std::to_string(*n));
      }
    };
    queued(kIngestQueueKind, "INGEST_QUEUED_COUNT");
    queued(kSearchIndexQueueKind, "SEARCH_QUEUED_COUNT");
    // The null check is what SetTransformStats needs. A script of white space only counts as none,
    // just as it does at ingest.
    if (logs.transforms() != nullptr && !compressutil::TrimWhiteSpace(Script(*s)).empty()) {
      SetTransformStats(page, logs, s->Token);
    }
  }
  page.Render(res, "source_new.html");
}

void SourceUpdateHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  auto s = LoadSource(ctx, req);
  if (!s) {
    QM_LOG("ERROR loading log source: {}", s.error().message);
    web::ErrorText(res, s.error().message);
    return;
  }
  FormOrQuery form(req);
  auto edited = ReadSourceEdit(form.Get("name"), form.Get("retention_days"), form.Get("is_paused"),
                               s->RetentionDays);
  // Nothing in the loaded source has been changed yet, so a rejected edit leaves no partial update
  // behind.
  if (!edited) {
    web::SessionOf(req).PutFlash({"error", form::EscapeHTML(edited.error().message)});
    HxRedirect(res, fmt::format("/source/{}/edit", s->Model.ID));
    return;
  }
  // Has to be computed before IsPaused is overwritten below; afterwards the two would always be
  // equal.
  const bool pause_changed = edited->paused != s->IsPaused;
  s->Name = edited->name;
  s->RetentionDays = edited->retention_days;
  s->IsPaused = edited->paused;
  // Scripts are kept in the row as Base64 and decoded again by the code that reads them.
  s->TransformScript = text::Base64Encode(form.Get("js"));
  // The save comes before the cached script and token sets are dropped. In the other order, ingest
  // could read the old row again in between and go on using it.
  if (auto st = record::Save(*ctx.env.GDB, *s); !st) {
    QM_LOG("ERROR saving log source {}: {}", s->Model.ID, st.error().message);
    web::SessionOf(req).PutFlash(
        {"error", "Error saving changes: " + form::EscapeHTML(st.error().message)});
    HxRedirect(res, fmt::format("/source/{}/edit", s->Model.ID));
    return;
  }
  // Ingest uses the new script from the next batch on.
  if (ctx.env.Logs->transforms() != nullptr) ctx.env.Logs->transforms()->DropScript(s->Token);
  // Ingest reads the paused state from the cached token sets.
  if (pause_changed) ctx.env.Logs->DropSourceTokens();
  web::SessionOf(req).PutFlash({"success", "Successfully saved changes."});
  HxRedirect(res, fmt::format("/source/{}/edit", s->Model.ID));
}

void SourceDeleteHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  auto s = LoadSource(ctx, req);
  if (!s) {
    QM_LOG("ERROR loading log source: {}", s.error().message);
    web::ErrorText(res, s.error().message, 404);
    return;
  }
  sql::Db& db = *ctx.env.GDB;
  QM_LOG("deleting log source {}", s->Model.ID);
  // The record goes first; when it cannot be removed, the store stays as it is.
  if (auto st = record::Remove<models::LogSource>(db, s->Model.ID); !st) {
    QM_LOG("ERROR removing log source record {}: {}", s->Model.ID, st.error().message);
    web::SessionOf(req).PutFlash(
        {"error", "Error removing log source: " + form::EscapeHTML(st.error().message)});
    HxRedirect(res, fmt::format("/source/{}/edit", s->Model.ID));
    return;
  }
  // The store is looked up by token, so without one there is nothing more to remove on disk.
  if (s->Token.empty()) {
    HxRedirect(res, "/sources");
    return;
  }
  // Refuses the token at once, closes the store and queues, deletes qm-data/<token>.
  if (auto st = ctx.env.Logs->RemoveSource(s->Token); !st) {
    QM_LOG("ERROR {}", st.error().message);
    web::SessionOf(req).PutFlash(
        {"error", "Error removing log source: " + form::EscapeHTML(st.error().message)});
    // Goes to the list, not back to the edit page: the record is already gone, so that page could
    // no longer load the source.
    HxRedirect(res, "/sources");
    return;
  }
  // Rules refer to the source by row id, not by token. A failure here is only logged, since the
  // source and its store are already removed, and the user still gets the success message.
  if (auto st = record::RemoveWhere<models::AlertRule>(db, "log_source_id = ?",
                                                       {static_cast<int64_t>(s->Model.ID)});
      !st) {
    QM_LOG("ERROR removing alert rules of log source {}: {}", s->Model.ID, st.error().message);
  }
  web::SessionOf(req).PutFlash({"success", "Successfully removed log source."});
  HxRedirect(res, "/sources");
}

}  // namespace qm::logs
