/*
 * Gives the search handlers their request parameters, their bounded runs of administrator SQL and
 * their JSON output. A statement takes one of two paths. The page path leases a read-only
 * connection, runs the statement within row and byte caps and returns a ResultMap. The streaming
 * path first checks the statement with PrepareAdminStream, whose lease must stay alive while
 * StreamRowsJSON reads rows from it and writes them in chunks.
 */
#include "search/handler_util.h"

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "logs/log_service.h"
#include "search/search_service.h"
#include "settings/settings.h"
#include "sqlsafe/read_only.h"

namespace qm::search {

std::string Param(const http::Request& req, std::string_view key) {
  return text::QueryValue(req.query, key);
}

std::string PathParam(const http::Request& req, const std::string& key) {
  auto it = req.params.find(key);
  return it == req.params.end() ? "" : it->second;
}

// The timeout is read through the main database, so ctx.env.DB must be set even when the statement
// runs on a log store.
sqlsafe::Limits AdminLimits(const web::WebContext& ctx, int64_t max_rows) {
  auto timeout = std::chrono::seconds(settings::StatementTimeoutSeconds(*ctx.env.DB));
  return sqlsafe::Limits::WithTimeout(timeout, max_rows);
}

Result<ResultMap> RunAdminSQL(const web::WebContext& ctx, const std::string& path,
                              std::string_view statement) {
  if (!ctx.Search) return Fail("search is not available");
  // Taken before the lease, so time spent obtaining a connection counts against the deadline too.
  sqlsafe::Limits limits = AdminLimits(ctx, kMaxResultRows);
  // The byte caps are set here and not in AdminLimits, so callers that stream with AdminLimits do
  // not get them from it.
  limits.max_cell_bytes = kMaxResultCellBytes;
  limits.max_result_bytes = kMaxResultBytes;
  auto lease = ctx.Search->ReadOnly(path);
  if (!lease) return std::unexpected(lease.error());
  auto r = sqlsafe::RunReadOnly(lease->db(), statement, limits);
  if (!r) return std::unexpected(r.error());
  return FromQueryResult(*r);
}

Result<ResultMap> RunAdminSQLOnSource(const web::WebContext& ctx, const std::string& token,
                                      std::string_view statement) {
  if (!ctx.env.Logs) return Fail("log stores are not available");
  auto store = ctx.env.Logs->GetLogDB(token);
  if (!store) return std::unexpected(store.error());
  // The store supplies just its path here; the statement runs on a connection leased from the
  // search service, not on one of the store's own readers.
  return RunAdminSQL(ctx, (*store)->path(), statement);
}

Result<ResultMap> RunAdminSQLOnMain(const web::WebContext& ctx, std::string_view statement) {
  return RunAdminSQL(ctx, ctx.env.DB->path(), statement);
}

Result<std::string> StatementDbPath(const web::WebContext& ctx, const std::string& token) {
  // An empty token selects the main database here, whereas RunAdminSQLOnSource hands it to
  // GetLogDB and fails.
  if (token.empty()) return ctx.env.DB->path();
  if (!ctx.env.Logs) return Fail("log stores are not available");
  auto store = ctx.env.Logs->GetLogDB(token);
  if (!store) return std::unexpected(store.error());
  return (*store)->path();
}

Result<StreamLease> PrepareAdminStream(const web::WebContext& ctx, const std::string& path,
                                       std::string_view statement) {
  if (!ctx.Search) return Fail("search is not available");
  auto lease = ctx.Search->ReadOnly(path);
  if (!lease) return std::unexpected(lease.error());
  if (auto st = sqlsafe::CheckReadOnlyStatement(lease->db(), statement); !st) {
    return std::unexpected(st.error());
  }
  return std::make_shared<SearchService::Lease>(std::move(*lease));
}

namespace {

// Each line of `text` with two more spaces in front, as an element of an indented array.
std::string IndentLines(const std::string& text) {
  // Dumped JSON escapes line breaks inside strings, so each '\n' seen here is layout and the added
  // spaces cannot alter a value.
  std::string out = "  ";
  for (char c : text) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

std::string DumpJSON(const nlohmann::json& j) {
  // With the replace handler, invalid UTF-8 in a value becomes U+FFFD; the library's default
  // handler would throw.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Bytes gathered before they are handed to the connection.
constexpr size_t kStreamChunk = 64 * 1024;

}  // namespace

void StreamRowsJSON(http::BodyWriter& out, sql::Db& ro_db, const std::string& statement,
                    sqlsafe::Limits limits) {
  std::string buf;
  bool any = false, client_gone = false;
  std::vector<std::string> columns;
  std::vector<bool> date_time;
  // The separator goes before each element, so no comma is left trailing when the rows end. The
  // first call opens the array instead, and `any` remembers that it is open.
  auto element = [&](const nlohmann::json& obj) {
    buf += any ? ",\n" : "[\n";
    any = true;
    buf += IndentLines(DumpJSON(obj));
  };
  // Lets a long statement stop while it yields no rows, when no write would reveal that the client
  // has left.
  limits.cancelled = [&out] { return !out.ClientConnected(); };
  sqlsafe::RowSink sink;
  sink.on_columns = [&](const std::vector<std::string>& c) {
    columns = c;
    return Ok();
  };
  sink.on_decl_types = [&](const std::vector<std::string>& types) {
    // Uses columns.size(), so on_columns must have run before this callback.
    date_time = DateTimeColumns(types, columns.size());
    return Ok();
  };
  sink.on_row = [&](const std::vector<sql::Value>& values) -> Status {
    std::vector<std::string> texts = RowTexts(values, date_time);
    nlohmann::json obj = nlohmann::json::object();
    // Columns with the same name share one key and the last one wins: "select 1 as a, 2 as a"
    // gives {"a": "2"}.
    for (size_t c = 0; c < columns.size() && c < texts.size(); ++c) obj[columns[c]] = texts[c];
    element(obj);
    if (buf.size() >= kStreamChunk) {
      if (!out.Write(buf)) {
        // The failure returned below also comes back as the run's error; the flag tells it apart
        // from a failed statement, so nothing more is written to a closed connection.
        client_gone = true;
        return Fail("client went away");
      }
      buf.clear();
    }
    return Ok();
  };
  auto run = sqlsafe::StreamReadOnly(ro_db, statement, sink, limits);
  if (client_gone) {
    QM_LOG("row export stopped: the client went away");
    return;
  }
  if (!run) {
    QM_LOG("row export cut off: {}", run.error().message);
    // The error becomes the last element, so the answer still parses as an array, even if it fails
    // before the first row.
    element(nlohmann::json{{"error", run.error().message}});
  }
  // Writes what is left under the chunk size together with the closing bracket; a run without rows
  // gives "[]".
  buf += any ? "\n]" : "[]";
  out.Write(buf);
}

std::string RowsJSON(const ResultMap& r, int indent) {
  nlohmann::json arr = nlohmann::json::array();
  for (size_t i = 0; i < r.rows.size(); ++i) {
    // Builds one object per row from its row map; a result without rows gives an empty array, not
    // null.
    nlohmann::json obj = nlohmann::json::object();
    for (auto& [k, v] : r.RowMapAt(i)) obj[k] = v;
    arr.push_back(std::move(obj));
  }
  // Replacement of invalid UTF-8: a stored blob must not make the whole answer fail.
  return arr.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qm::search
