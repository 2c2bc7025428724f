// The search page, its results fragment, row expansion, CSV export, SQL formatting and the
// table dump.
#include <algorithm>
#include <chrono>
#include <ctime>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/record.h"
#include "core/text.h"
#include "jsonutil/flatten_json.h"
#include "jsonutil/nesting.h"
#include "logs/log_service.h"
#include "models/source.h"
#include "search/csv.h"
#include "search/explore.h"
#include "search/fts_search.h"
#include "search/handler_util.h"
#include "search/handlers.h"
#include "search/results_view.h"
#include "search/saved_queries.h"
#include "search/search_service.h"
#include "sqlsafe/read_only.h"
#include "web/page.h"

namespace qm::search {
namespace {

using Clock = std::chrono::steady_clock;

// The HTTP date form of a moment ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string HTTPDate(std::time_t t) {
  std::tm tm{};
  // gmtime_r breaks the time down as UTC, which the literal GMT requires, and fills a local
  // struct, so concurrent requests share no buffer.
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// Reads the form HTTPDate writes, as UTC through timegm; mktime would apply the local zone. Text
// that does not match, or that goes on after GMT, gives -1. Callers test for >= 0, so a bad date,
// or one before 1970, counts as no condition at all.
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
  // Set before any early return, so 304, 206 and 416 answers carry both headers too.
  res.SetHeader("Last-Modified", HTTPDate(modified));
  res.SetHeader("Accept-Ranges", "bytes");
  std::string ims = req.Header("If-Modified-Since");
  // If-None-Match takes precedence in HTTP, so the date is ignored when both are sent.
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
  // A list of ranges or another unit is no error: it skips this block and gets the whole body.
  if (range.starts_with("bytes=") && range.find(',') == std::string::npos) {
    std::string spec = range.substr(6);
    size_t dash = spec.find('-');
    const size_t size = body.size();
    bool ok = dash != std::string::npos;
    size_t first = 0, last = size ? size - 1 : 0;
    if (ok) {
      std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
      try {
        // Here the number is a length. With 1000 bytes, "-200" gives first 800 and leaves last at
        // 999, while "-5000" starts at 0. "-0" asks for nothing and fails, as does any suffix of
        // an empty body.
        if (a.empty()) {  // the last b bytes
          size_t n = std::stoull(b);
          ok = n > 0 && size > 0;
          if (ok) first = n >= size ? 0 : size - n;
        } else {
          first = std::stoull(a);
          // An end past the body is clamped: with 1000 bytes, "900-2000" becomes 900 to 999. The
          // next line compares the end as it was sent, so "500-100" is refused.
          if (!b.empty()) last = std::min<size_t>(std::stoull(b), last);
          ok = first < size && (b.empty() || std::stoull(b) >= first);
        }
      } catch (...) {
        // stoull throws on text without a number and on values too large for it, so "bytes=-" ends
        // as a 416 instead of an exception leaving the handler.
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
    // Both ends are inclusive, hence the + 1: 900 to 999 is 100 bytes.
    res.body = body.substr(first, last - first + 1);
    return;
  }
  res.body = std::move(body);
}

// True when the request's If-Modified-Since (without If-None-Match) is not before `modified`.
bool NotModifiedSince(const http::Request& req, std::time_t modified) {
  // The same test as in ServeContent, for the streamed export, which has no finished body to pass
  // there.
  std::string ims = req.Header("If-Modified-Since");
  if (ims.empty() || !req.Header("If-None-Match").empty()) return false;
  std::time_t since = ParseHTTPDate(ims);
  return since >= 0 && modified <= since;
}

// A streamed body kept in memory (for byte ranges), up to kMaxRangedExport bytes.
constexpr size_t kMaxRangedExport = size_t{16} << 20;
// Takes the connection's place when StreamCSV runs for a range request. StreamCSV treats a refused
// write as a client that left and returns quietly, so the caller must read overflowed to tell a
// cut text from a complete one.
struct CollectingWriter : http::BodyWriter {
  std::string text;
  bool overflowed = false;
  bool Write(std::string_view data) override {
    // Tested before appending, so a piece that would pass the bound is dropped whole and text
    // stays within it.
    if (text.size() + data.size() > kMaxRangedExport) {
      overflowed = true;
      return false;
    }
    text.append(data);
    return true;
  }
  bool ClientConnected() override { return true; }
};

// Bytes gathered before they are handed to the connection.
constexpr size_t kStreamChunk = 64 * 1024;

// Writes the rows of a statement as CSV while they are read. The header is the set of column
// names (each once, in the statement's order), written with the first row; each field is
// the value of the last column of that name. No rows: a single empty line. A run that fails
// or is cut off after the first row ends with a record "error: <why>".
void StreamCSV(http::BodyWriter& out, sql::Db& ro_db, const std::string& statement,
               sqlsafe::Limits limits) {
  std::string buf;
  std::vector<std::string> header;
  std::vector<size_t> source_column;  // per header field, the column its value comes from
  std::vector<bool> date_time;
  std::vector<std::string> record;
  int64_t rows = 0;
  bool client_gone = false;
  // Replaces any check the caller set. limits is this call's own copy, so the reference to out
  // ends with it.
  limits.cancelled = [&out] { return !out.ClientConnected(); };
  sqlsafe::RowSink sink;
  sink.on_columns = [&](const std::vector<std::string>& columns) {
    // Columns id, name, id give the header id, name and source_column 2, 1: the third column finds
    // id at position 0 and overwrites its 0 with 2.
    for (size_t c = 0; c < columns.size(); ++c) {
      auto it = std::find(header.begin(), header.end(), columns[c]);
      if (it == header.end()) {
        header.push_back(columns[c]);
        source_column.push_back(c);
      } else {
        source_column[static_cast<size_t>(it - header.begin())] = c;
      }
    }
    record.resize(header.size());
    // One entry per statement column, not per header field. on_decl_types takes the column count
    // from this size, so on_columns has to run first.
    date_time.assign(columns.size(), false);
    return Ok();
  };
  sink.on_decl_types = [&](const std::vector<std::string>& types) {
    date_time = DateTimeColumns(types, date_time.size());
    return Ok();
  };
  sink.on_row = [&](const std::vector<sql::Value>& values) -> Status {
    if (rows++ == 0) AppendCSVRecord(buf, header);
    std::vector<std::string> texts = RowTexts(values, date_time);
    // Each header field has a source column of its own, so no text is moved from twice.
    for (size_t f = 0; f < header.size(); ++f) record[f] = std::move(texts[source_column[f]]);
    AppendCSVRecord(buf, record);
    if (buf.size() >= kStreamChunk) {
      if (!out.Write(buf)) {
        // The error below stops the statement; this flag keeps it from being written out as an
        // error record.
        client_gone = true;
        return Fail("client went away");
      }
      buf.clear();
    }
    return Ok();
  };
  auto run = sqlsafe::StreamReadOnly(ro_db, statement, sink, limits);
  if (client_gone) {
    QM_LOG("csv export stopped: the client went away");
    return;
  }
  if (!run) {
    QM_LOG("csv export cut off: {}", run.error().message);
    // Rows may already have been sent, so the failure can only be told in the body. If it came
    // before the first row, this record stands alone without a header.
    AppendCSVRecord(buf, {"error: " + run.error().message});
  } else if (rows == 0) {
    buf = "\n";
  }
  out.Write(buf);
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

  // A statement in the request wins; the name then only labels the page.
  if (!name.empty() && sql.empty()) {
    auto saved = LoadSavedQuery(*ctx.env.GDB, name);
    if (!saved) {
      web::ErrorText(res, saved.error().message, 404);
      return;
    }
    sql = DecodedQuery(*saved);
    query_type = saved->QueryType.value_or("");
    // A saved query without a type counts as SQL, whereas a request without one defaults to full
    // text.
    if (query_type.empty()) query_type = "sql";
    // The saved query decides the source, not the request. If it has none, or the lookup finds
    // nothing, selected stays empty.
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

namespace {

// The results fragment for the search form's fields (`fields`: URL-encoded, the query of a
// GET or the body of a POST). With `save`, a statement that ran is also stored under the
// form's name.
void ServeResults(const web::WebContext& ctx, const std::string& fields, bool save,
                  http::Response& res) {
  auto field = [&](std::string_view key) { return text::QueryValue(fields, key); };
  std::string sql = field("sql");
  std::string q = field("q");
  std::string name = field("name");
  std::string query_type = field("query_type");
  std::string token = field("source_token");
  if (save && (name.empty() || sql.empty())) {
    web::ErrorText(res, "must provide a name and a statement to save", 400);
    return;
  }

  // Full-text searches are answered entirely by ServeLines. When saving, query_type is ignored and
  // the statement runs as SQL below.
  if (query_type == "fts" && !save) return ServeLines(ctx, fields, res);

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
  if (!sql.empty() && (query_type == "sql" || save)) {
    auto started = Clock::now();
    auto r = RunAdminSQLOnSource(ctx, token, sql);
    took = Clock::now() - started;
    if (!r) {
      QM_LOG("ERROR running search statement: {}", r.error().message);
      // The failure is shown inside the fragment. Returning here, before the save, is what keeps a
      // failing statement from being stored.
      result.error = r.error().message;
      SetSearchResults(page, result, true, took);
      page.Render(res, "_search_results.html");
      return;
    }
    result = std::move(*r);
  }
  if (save) {
    if (auto st = SaveStatement(*ctx.env.GDB, name, sql); !st) {
      QM_LOG("ERROR saving query {}: {}", text::QuoteCut(name), st.error().message);
      web::ErrorText(res, st.error().message, 400);
      return;
    }
  }
  SetSearchResults(page, result, true, took);
  page.Render(res, "_search_results.html");
}

}  // namespace

// GET only reads: it never stores anything.
void SearchResultsHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  ServeResults(ctx, req.query, /*save=*/false, res);
}

void SearchResultsSaveHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  ServeResults(ctx, req.body, /*save=*/true, res);
}

void SearchResultsExpandRowHandler(const web::WebContext& ctx, http::Request& req,
                                   http::Response& res) {
  std::string data = Param(req, "data");
  long columns = 0;
  // Checked on the raw text before either parse, so that input nested too deeply reaches neither.
  if (!jsonutil::JsonNestingWithin(data)) {
    web::ErrorText(res, jsonutil::JsonTooDeepMessage(), 400);
    return;
  }
  try {
    auto j = nlohmann::json::parse(data);
    if (j.is_object()) {
      // Counts top-level members only: {"a":{"b":1},"c":2} gives 2. Input that fails to parse is
      // logged and the row still renders, with a count of 0.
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
  // Taken once, so Last-Modified and the conditional check agree on one moment.
  std::time_t now = std::time(nullptr);
  std::string sql = Param(req, "sql");
  if (sql.empty()) {
    web::ErrorText(res, "must provide sql param", 400);
    return;
  }
  // The search page sends its selected source; without one the main database is meant.
  auto path = StatementDbPath(ctx, Param(req, "source"));
  if (!path) {
    web::ErrorText(res, path.error().message);
    return;
  }
  // Done before the response headers are set, while a failure can still be answered as an error.
  auto lease = PrepareAdminStream(ctx, *path, sql);
  if (!lease) {
    QM_LOG("ERROR csv export: {}", lease.error().message);
    web::ErrorText(res, lease.error().message);
    return;
  }
  sqlsafe::Limits limits = AdminLimits(ctx);
  res.SetHeader("Content-Disposition", "attachment; filename=out.csv");
  res.SetHeader("Content-Type", "application/octet-stream");
  if (!req.Header("Range").empty()) {
    // A byte range needs the whole text: collected up to a bound, then cut.
    CollectingWriter collected;
    StreamCSV(collected, (*lease)->db(), sql, limits);
    // StreamCSV returns nothing, so only this flag shows a cut text, whose size would put a wrong
    // total in Content-Range.
    if (collected.overflowed) {
      http::PlainError(res, 416, "export too large for a range request");
      return;
    }
    ServeContent(req, res, std::move(collected.text), now);
    return;
  }
  res.SetHeader("Last-Modified", HTTPDate(now));
  if (NotModifiedSince(req, now)) {
    res.status = 304;
    res.RemoveHeader("Content-Type");
    return;
  }
  // Runs after this function has returned, so it captures copies of sql and limits and holds the
  // lease it reads through.
  res.stream = [lease = *lease, sql, limits](http::BodyWriter& out) {
    StreamCSV(out, lease->db(), sql, limits);
  };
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
    // Unparsable text goes back unchanged as plain text, not as an error. The other two kinds
    // differ only in the log line.
    case sqlfmt::StatementKind::kUnparsable:
      QM_LOG("ERROR formatting sql: {}", text::QuoteCut(f.error));
      page.Set("TEXT", sql);
      page.Show("PLAIN");
      page.Render(res, "_sql_pretty.html");
      return;
    case sqlfmt::StatementKind::kSelect:
      QM_LOG("formatted sql: {}", text::QuoteCut(f.text));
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
  // Matching against the existing tables first turns an unknown name, or that of a view, away with
  // a clear message.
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
  // An identifier cannot be a bound parameter, so it is quoted and inner quotes are doubled: a"b
  // becomes "a""b".
  std::string quoted = "\"";
  for (char c : table) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  std::string statement = "select * from " + quoted;
  auto lease = PrepareAdminStream(ctx, ctx.env.DB->path(), statement);
  if (!lease) {
    QM_LOG("ERROR table dump: {}", lease.error().message);
    web::ErrorText(res, lease.error().message);
    return;
  }
  res.SetHeader("Content-Type", "application/json");
  res.stream = [lease = *lease, statement, limits = AdminLimits(ctx)](http::BodyWriter& out) {
    StreamRowsJSON(out, lease->db(), statement, limits);
  };
}

}  // namespace qm::search
