#include "alerts/rule.h"

#include "core/text.h"
#include "sqlsafe/read_only.h"

namespace qm::alerts {
namespace {

std::string Trimmed(std::string_view s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// The lines of the window through the timestamp index (its entries carry the row id), then
// only those rows of the full-text index: the rowid bound keeps the match from scanning
// the whole source.
constexpr const char* kFTSMatchSQL =
    "SELECT 1 FROM logs_fts WHERE logs_fts MATCH ?1 AND timestamp >= ?2 AND rowid >= "
    "(SELECT coalesce(min(id), 9223372036854775807) FROM logs INDEXED BY idx_timestamp "
    "WHERE timestamp >= ?2) LIMIT 1";

int StopAtDeadline(void* deadline) {
  return std::chrono::steady_clock::now() >
         *static_cast<std::chrono::steady_clock::time_point*>(deadline);
}

Result<bool> FTSMatches(sql::Db& ro_store, const std::string& query, int64_t since_unix,
                        std::chrono::milliseconds time_limit) {
  auto lock = ro_store.Acquire();
  auto deadline = std::chrono::steady_clock::now() + time_limit;
  sqlite3_progress_handler(ro_store.raw(), 1000, StopAtDeadline, &deadline);
  struct Clear {
    sql::Db& db;
    ~Clear() { sqlite3_progress_handler(db.raw(), 0, nullptr, nullptr); }
  } clear{ro_store};
  auto stmt = ro_store.Prepare(kFTSMatchSQL);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->BindAll({query, since_unix});
  auto step = stmt->Step();
  if (!step) {
    if (std::chrono::steady_clock::now() > deadline)
      return Fail("statement interrupted: time limit reached");
    return Fail("full-text query: " + step.error().message);
  }
  return *step;
}

}  // namespace

std::string QueryType(const models::AlertRule& rule) { return rule.Query.empty() ? "fts" : "sql"; }

std::string DecodedQuery(const models::AlertRule& rule) {
  auto decoded = text::Base64Decode(rule.Query);
  return decoded ? *decoded : std::string();
}

Result<bool> CheckIfShouldAlert(const models::AlertRule& rule, sql::Db& ro_store,
                                std::chrono::milliseconds time_limit,
                                std::chrono::system_clock::time_point now) {
  if (!rule.IsActive) return false;
  bool has_rows = false;
  std::string fts = Trimmed(rule.FTSQuery);
  if (QueryType(rule) == "fts" && !fts.empty()) {
    int64_t window = rule.FTSWindow > 0 ? rule.FTSWindow : kDefaultFTSWindow;
    auto since = now - std::chrono::nanoseconds(window);
    int64_t since_unix =
        std::chrono::duration_cast<std::chrono::seconds>(since.time_since_epoch()).count();
    auto matched = FTSMatches(ro_store, fts, since_unix, time_limit);
    if (!matched) return std::unexpected(matched.error());
    has_rows = *matched;
  } else {
    // Only "no row" versus "a row" matters: the first row ends the read.
    sqlsafe::Limits limits{.max_rows = 1,
                           .deadline = std::chrono::steady_clock::now() + time_limit};
    auto result = sqlsafe::RunReadOnly(ro_store, DecodedQuery(rule), limits);
    if (!result) return std::unexpected(result.error());
    has_rows = !result->rows.empty();
  }
  return (!has_rows && rule.AlertOnEmpty) || (has_rows && rule.AlertOnResults);
}

}  // namespace qm::alerts
