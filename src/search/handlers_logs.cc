// The log viewing API (one record, a source's newest or matching records, rows of a
// read-only statement on the main database) and the live tail pages.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/record.h"
#include "core/text.h"
#include "logs/log_service.h"
#include "logs/logg.h"
#include "models/source.h"
#include "search/handler_util.h"
#include "search/handlers.h"
#include "strutil/parse_int.h"
#include "strutil/path_escape.h"
#include "tmplfuncs/dates.h"
#include "web/page.h"

namespace qm::search {
namespace {

constexpr const char* kNewestLogsSQL =
    "select * from logs\n\t\twhere timestamp > 0\n\t\torder by timestamp desc,\n\t\tid "
    "desc\n\t\tlimit 1000";
constexpr const char* kMatchingLogsSQL =
    "SELECT * FROM logs_fts WHERE msg MATCH $1 ORDER BY rank LIMIT 1000;";
constexpr const char* kOneLogSQL = "SELECT * FROM logs WHERE id=$1;";
// The live tail: first the newest lines, then on every poll the lines after the highest id
// seen, oldest first and at most kTailBatch of them, so none is skipped or shown twice
// whatever their timestamps. Both show newest first.
constexpr int64_t kTailBatch = 500;
constexpr const char* kTailStartSQL =
    "select * from logs where timestamp > 0 order by id desc limit 500";
constexpr const char* kTailNextSQL =
    "select * from (select * from logs where timestamp > 0 and id > ? order by id limit 500)\n"
    "\torder by id desc";

logs::Logg LoggFromRow(const sql::Row& row) {
  logs::Logg l;
  l.ID = row.Int("id");
  l.Source = row.Text("source");
  l.Timestamp = row.Int("timestamp");
  l.Msg = row.Text("msg");
  return l;
}

// The JSON form of a record: "id" (left out when 0), "source", "timestamp", "msg" (left out
// when empty), in that order.
nlohmann::ordered_json RecordJSON(const logs::Logg& l) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (l.ID != 0) j["id"] = l.ID;
  j["source"] = l.Source;
  j["timestamp"] = l.Timestamp;
  if (!l.Msg.empty()) j["msg"] = l.Msg;
  return j;
}

std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Runs a fixed statement on a read connection of the store of `token`.
Result<std::vector<sql::Row>> QueryStore(const web::WebContext& ctx, const std::string& token,
                                         const char* statement,
                                         const std::vector<sql::Value>& args) {
  if (!ctx.env.Logs) return Fail("log stores are not available");
  auto store = ctx.env.Logs->GetLogDB(token);
  if (!store) return std::unexpected(store.error());
  auto lease = (*store)->Reader();
  if (!lease) return std::unexpected(lease.error());
  sql::Db& db = lease->db();
  auto lock = db.Acquire();
  auto st = db.Cached(statement);
  if (!st) return std::unexpected(st.error());
  sql::Stmt& s = **st;
  s.BindAll(args);
  std::vector<sql::Row> rows;
  for (;;) {
    auto step = s.Step();
    if (!step) {
      s.Reset();
      return std::unexpected(step.error());
    }
    if (!*step) break;
    rows.push_back(s.CurrentRow());
  }
  s.Reset();
  return rows;
}

// Path parameters that are numbers are bound as numbers; any other text stays text (and
// matches no integer id).
sql::Value IdValue(const std::string& text) {
  if (auto n = strutil::ParseInt64(text)) return *n;
  return text;
}

// JSON answers carry stored log text: they are labelled as plain text with nosniff, so no
// browser ever renders them as a page.
void JSONBody(http::Response& res, std::string body, bool json_type) {
  res.SetHeader("Content-Type", json_type ? "application/json" : "text/plain; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.body = std::move(body);
}

}  // namespace

void LogShowHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  auto rows =
      QueryStore(ctx, PathParam(req, "source"), kOneLogSQL, {IdValue(PathParam(req, "id"))});
  if (!rows) {
    web::ErrorText(res, rows.error().message);
    return;
  }
  if (rows->empty()) {
    web::ErrorText(res, "sql: no rows in result set");
    return;
  }
  JSONBody(res, Dump(RecordJSON(LoggFromRow(rows->front()))), false);
}

void LogListHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  std::string q = Param(req, "q");
  auto rows = q.empty() ? QueryStore(ctx, PathParam(req, "source"), kNewestLogsSQL, {})
                        : QueryStore(ctx, PathParam(req, "source"), kMatchingLogsSQL, {q});
  if (!rows) {
    QM_LOG("ERROR listing logs: {}", rows.error().message);
    web::ErrorText(res, rows.error().message);
    return;
  }
  nlohmann::ordered_json out = nullptr;  // an empty result is written as null
  for (const auto& row : *rows) out.push_back(RecordJSON(LoggFromRow(row)));
  JSONBody(res, Dump(out), true);
}

void JSONLogListHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  std::string sql = Param(req, "sql");
  auto lease = PrepareAdminStream(ctx, ctx.env.DB->path(), sql);
  if (!lease) {
    QM_LOG("ERROR json rows: {}", lease.error().message);
    web::ErrorText(res, lease.error().message);
    return;
  }
  JSONBody(res, "", false);
  res.stream = [lease = *lease, sql, limits = AdminLimits(ctx)](http::BodyWriter& out) {
    StreamRowsJSON(out, lease->db(), sql, limits);
  };
}

void SourceTailHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  std::string id_text = PathParam(req, "id");
  auto id = strutil::ParseInt64(id_text);
  Result<std::optional<models::LogSource>> src =
      id && *id > 0 ? record::FindById<models::LogSource>(*ctx.env.GDB, static_cast<uint64_t>(*id))
                    : Failf("invalid source id {}", text::Quote(id_text));
  if (src && !*src) src = Fail("record not found");
  if (!src) {
    QM_LOG("ERROR loading log source: {}", src.error().message);
    web::ErrorText(res, src.error().message);
    return;
  }
  web::Page page(req, ctx);
  page.Set("SOURCE_TOKEN", strutil::PathEscape((*src)->Token));
  page.Set("SOURCE_NAME", (*src)->Name);
  page.Render(res, "log_tail.html", (*src)->Name);
}

void SourceTailRowHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  std::string token = PathParam(req, "id");
  std::string last = PathParam(req, "last_log_id");
  if (last.empty()) last = "0";
  auto last_id = strutil::ParseInt64(last);
  if (!last_id) {
    web::ErrorText(res, "invalid last log id " + text::Quote(last));
    return;
  }
  auto rows = *last_id <= 0 ? QueryStore(ctx, token, kTailStartSQL, {})
                            : QueryStore(ctx, token, kTailNextSQL, {*last_id});
  if (!rows) {
    QM_LOG("ERROR tailing logs: {}", rows.error().message);
    web::ErrorText(res, rows.error().message);
    return;
  }
  int64_t highest = *last_id;
  for (const auto& row : *rows) highest = std::max(highest, row.Int("id"));
  web::Page page(ctx);
  page.Set("SOURCE_TOKEN", strutil::PathEscape(token));
  page.Set("LAST_LOG_ID", std::to_string(highest));
  // A full batch means more are waiting: the next poll comes at once.
  page.Set("POLL_DELAY",
           *last_id > 0 && static_cast<int64_t>(rows->size()) >= kTailBatch ? "100ms" : "2s");
  const auto zone = tmplfuncs::Zone::Local();
  for (const auto& row : *rows) {
    auto* r = page.dict().AddSectionDictionary("LOG");
    r->SetValue("ID", row.Text("id"));
    r->SetValue("TS", tmplfuncs::TimeToDate(row.Int("timestamp"), tmplfuncs::kLongDateTime, zone));
    r->SetValue("MSG", row.Text("msg"));
  }
  page.Render(res, "_log_tail.html");
}

}  // namespace qm::search
