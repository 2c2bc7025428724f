// The search page, its results fragment, row expansion, CSV export, SQL formatting and the
// table dump.
#include <chrono>
#include <ctime>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/record.h"
#include "core/text.h"
#include "jsonutil/flatten_json.h"
#include "logs/log_service.h"
#include "models/source.h"
#include "search/csv.h"
#include "search/fts_search.h"
#include "search/handler_util.h"
#include "search/handlers.h"
#include "search/results_view.h"
#include "search/saved_queries.h"
#include "search/search_service.h"
#include "web/page.h"

namespace qm::search {
namespace {

using Clock = std::chrono::steady_clock;

// The HTTP date form of a moment ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string HTTPDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::time_t ParseHTTPDate(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return -1;
  return timegm(&tm);
}

// Serves `body` as a downloadable file modified at `modified`: conditional requests
// (If-Modified-Since) and a single byte range are honoured.
void ServeContent(const http::Request& req, http::Response& res, std::string body,
                  std::time_t modified) {
  res.SetHeader("Last-Modified", HTTPDate(modified));
  res.SetHeader("Accept-Ranges", "bytes");
  std::string ims = req.Header("If-Modified-Since");
  if (!ims.empty() && req.Header("If-None-Match").empty()) {
    std::time_t since = ParseHTTPDate(ims);
    if (since >= 0 && modified <= since) {
      res.status = 304;
      res.RemoveHeader("Content-Type");
      res.body.clear();
      return;
    }
  }
  std::string range = req.Header("Range");
  if (range.starts_with("bytes=") && range.find(',') == std::string::npos) {
    std::string spec = range.substr(6);
    size_t dash = spec.find('-');
    const size_t size = body.size();
    bool ok = dash != std::string::npos;
    size_t first = 0, last = size ? size - 1 : 0;
    if (ok) {
      std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
      try {
        if (a.empty()) {  // the last b bytes
          size_t n = std::stoull(b);
          ok = n > 0 && size > 0;
          if (ok) first = n >= size ? 0 : size - n;
        } else {
          first = std::stoull(a);
          if (!b.empty()) last = std::min<size_t>(std::stoull(b), last);
          ok = first < size && (b.empty() || std::stoull(b) >= first);
        }
      } catch (...) {
        ok = false;
      }
    }
    if (!ok) {
      res.status = 416;
      res.SetHeader("Content-Range", fmt::format("bytes */{}", size));
      res.body.clear();
      return;
    }
    res.status = 206;
    res.SetHeader("Content-Range", fmt::format("bytes {}-{}/{}", first, last, size));
    res.body = body.substr(first, last - first + 1);
    return;
  }
  res.body = std::move(body);
}

void SetSearchResults(web::Page& page, const ResultMap& r, bool expandable,
                      std::chrono::nanoseconds took) {
  FillResults(page.dict(), r, expandable, took);
}

}  // namespace

void SearchHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  std::string sql = Param(req, "sql");
  std::string name = Param(req, "name");
  std::string query_type = Param(req, "query_type");
  if (query_type.empty()) query_type = "fts";
  std::string selected = Param(req, "source");
  std::string q;

  if (!name.empty() && sql.empty()) {
    auto saved = LoadSavedQuery(*ctx.env.GDB, name);
    if (!saved) {
      web::ErrorText(res, saved.error().message, 404);
      return;
    }
    sql = DecodedQuery(*saved);
    query_type = saved->QueryType.value_or("");
    if (query_type.empty()) query_type = "sql";
    selected.clear();
    if (saved->LogSourceID && *saved->LogSourceID > 0) {
      auto src = record::FindById<models::LogSource>(*ctx.env.GDB,
                                                     static_cast<uint64_t>(*saved->LogSourceID));
      if (src && *src) selected = (*src)->Token;
    }
    if (query_type == "fts") q = sql;
  }
  if (sql.empty()) sql = kDefaultStatement;

  auto sources = record::Find<models::LogSource>(*ctx.env.GDB);
  if (!sources) {
    QM_LOG("ERROR reading log sources: {}", sources.error().message);
    web::ErrorText(res, sources.error().message);
    return;
  }

  web::Page page(req, ctx);
  page.AddSavedQueries();
  page.Set("NAME", name);
  page.Set("SQL", sql);
  page.Set("Q", q);
  page.Set("QUERY_TYPE", query_type == "sql" ? "sql" : "fts");
  if (!name.empty()) page.Show("HAS_NAME");
  if (sources->empty()) {
    page.Show("NO_SOURCES");
  } else {
    auto* form = page.dict().AddSectionDictionary("HAS_SOURCES");
    if (query_type == "sql") form->ShowSection("SQL_SELECTED");
    for (const auto& s : *sources) {
      auto* opt = form->AddSectionDictionary("SOURCE");
      opt->SetValue("NAME", s.Name);
      opt->SetValue("TOKEN", s.Token);
      if (s.Token == selected) opt->ShowSection("SELECTED");
    }
  }
  page.Render(res, "search.html");
}

void SearchResultsHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  std::string sql = Param(req, "sql");
  std::string q = Param(req, "q");
  std::string name = Param(req, "name");
  std::string query_type = Param(req, "query_type");
  std::string token = Param(req, "source_token");

  if (query_type == "fts") {
    std::string from = Param(req, "from"), to = Param(req, "to");
    if (from.empty()) from = "now-48h";
    if (to.empty()) to = "now";
    if (!ctx.env.Logs) {
      web::ErrorText(res, "log stores are not available");
      return;
    }
    auto started = Clock::now();
    auto r = doSQLiteFTSSearch(*ctx.env.Logs, token, q, from, to);
    auto took = Clock::now() - started;
    if (!r) {
      QM_LOG("ERROR full-text search: {}", r.error().message);
      web::ErrorText(res, r.error().message);
      return;
    }
    // The fragment gets the result map alone: no common page parameters (no session work).
    web::Page page(ctx);
    SetSearchResults(page, *r, false, took);
    page.Render(res, "_search_results.html");
    return;
  }

  if (!name.empty() && sql.empty()) {
    auto saved = LoadSavedQuery(*ctx.env.GDB, name);
    if (!saved) {
      web::ErrorText(res, saved.error().message, 404);
      return;
    }
    sql = DecodedQuery(*saved);
  }

  web::Page page(ctx);
  ResultMap result;
  std::chrono::nanoseconds took{0};
  if (!sql.empty() && query_type == "sql") {
    auto started = Clock::now();
    auto r = RunAdminSQLOnSource(ctx, token, sql);
    took = Clock::now() - started;
    if (!r) {
      QM_LOG("ERROR running search statement: {}", r.error().message);
      result.error = r.error().message;
      SetSearchResults(page, result, true, took);
      page.Render(res, "_search_results.html");
      return;
    }
    result = std::move(*r);
  }
  if (!name.empty() && !sql.empty()) {
    if (auto st = SaveStatement(*ctx.env.GDB, name, sql); !st) {
      QM_LOG("ERROR saving query {}: {}", text::Quote(name), st.error().message);
      web::ErrorText(res, st.error().message, 400);
      return;
    }
  }
  SetSearchResults(page, result, true, took);
  page.Render(res, "_search_results.html");
}

void SearchResultsExpandRowHandler(const web::WebContext& ctx, http::Request& req,
                                   http::Response& res) {
  std::string data = Param(req, "data");
  long columns = 0;
  try {
    auto j = nlohmann::json::parse(data);
    if (j.is_object()) {
      columns = static_cast<long>(j.size());
    } else {
      QM_LOG("ERROR expanding row: data is not a JSON object");
    }
  } catch (const std::exception& e) {
    QM_LOG("ERROR expanding row: {}", e.what());
  }
  jsonutil::FlatMap paths;
  if (auto flat = jsonutil::FlattenJSON(data)) paths = std::move(*flat);
  web::Page page(ctx);
  page.SetInt("COL_LEN", columns);
  for (const auto& [path, value] : paths) {  // std::map: ascending byte order of the path
    auto* p = page.dict().AddSectionDictionary("PATH");
    p->SetValue("PATH", path);
    p->SetValue("VALUE", value);
  }
  page.Render(res, "_search_results_expand_row.html");
}

void SearchCSVHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  std::time_t now = std::time(nullptr);
  std::string sql = Param(req, "sql");
  if (sql.empty()) {
    web::ErrorText(res, "must provide sql param", 400);
    return;
  }
  auto r = RunAdminSQLOnMain(ctx, sql);
  if (!r) {
    QM_LOG("ERROR csv export: {}", r.error().message);
    web::ErrorText(res, r.error().message);
    return;
  }
  // The header is the set of column names found in the rows (none without rows), each once,
  // in the statement's order.
  std::vector<std::string> header;
  if (!r->rows.empty()) {
    for (const auto& c : r->columns)
      if (std::find(header.begin(), header.end(), c) == header.end()) header.push_back(c);
  }
  std::string out;
  AppendCSVRecord(out, header);
  std::vector<std::string> record(header.size());
  for (size_t i = 0; i < r->rows.size(); ++i) {
    RowMap m = r->RowMapAt(i);
    for (size_t c = 0; c < header.size(); ++c) record[c] = m[header[c]];
    AppendCSVRecord(out, record);
  }
  res.SetHeader("Content-Disposition", "attachment; filename=out.csv");
  res.SetHeader("Content-Type", "application/octet-stream");
  ServeContent(req, res, std::move(out), now);
}

void SQLPrettyHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  std::string sql = Param(req, "sql");
  if (!ctx.Search) {
    web::ErrorText(res, "search is not available");
    return;
  }
  auto f = ctx.Search->formatter().Format(sql);
  web::Page page(ctx);
  switch (f.kind) {
    case sqlfmt::StatementKind::kUnparsable:
      QM_LOG("ERROR formatting sql: {}", f.error);
      page.Set("TEXT", sql);
      page.Show("PLAIN");
      page.Render(res, "_sql_pretty.html");
      return;
    case sqlfmt::StatementKind::kSelect:
      QM_LOG("formatted sql: {}", f.text);
      break;
    case sqlfmt::StatementKind::kOther:
      QM_LOG("not a select statement");
      break;
  }
  page.Set("TEXT", f.text);
  page.Show("EDITOR");
  page.Render(res, "_sql_pretty.html");
}

void TableShowHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  std::string table = PathParam(req, "table_name");
  auto found = ctx.env.DB->QueryRow(
      "select name from sqlite_master where type = 'table' and name = ?", {table});
  if (!found) {
    web::ErrorText(res, found.error().message);
    return;
  }
  if (!*found) {
    web::ErrorText(res, "no such table: " + table);
    return;
  }
  std::string quoted = "\"";
  for (char c : table) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  auto r = RunAdminSQLOnMain(ctx, "select * from " + quoted);
  if (!r) {
    QM_LOG("ERROR table dump: {}", r.error().message);
    web::ErrorText(res, r.error().message);
    return;
  }
  res.SetHeader("Content-Type", "application/json");
  res.body = RowsJSON(*r, 2);
}

}  // namespace qm::search
