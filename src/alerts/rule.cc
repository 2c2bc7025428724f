/*
 * Decides whether a stored rule fires and collects what its alert will show. CheckIfShouldAlert
 * and GatherEvidence branch the same way: a rule with no Query and a non-blank FTSQuery goes to
 * the full-text helpers, the rest goes to sqlsafe::RunReadOnly with the decoded statement. Both
 * are given the connection, the time limit and `now`, and keep nothing between calls. The branch
 * condition and the window default have to stay in step in the two, or the evidence would describe
 * another search than the one that fired.
 */
#include "alerts/rule.h"

#include <ctime>

#include <fmt/format.h>

#include "core/text.h"
#include "sqlsafe/read_only.h"

namespace qm::alerts {
namespace {

// Both callers test the result for emptiness, so a query of blanks counts as no query. For "  a b
// \n" the first kept index is 2 and the last 4, which gives 4 - 2 + 1 = 3 characters, "a b".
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

// SQLite calls this while a statement runs; a non-zero return interrupts the statement, which then
// fails in its Step.
int StopAtDeadline(void* deadline) {
  return std::chrono::steady_clock::now() >
         *static_cast<std::chrono::steady_clock::time_point*>(deadline);
}

// Interrupts the connection's statements once `time_limit` has passed, until it goes out of
// scope. The caller holds the connection's lock for the guard's whole life.
struct DeadlineGuard {
  DeadlineGuard(sql::Db& db, std::chrono::milliseconds time_limit)
      : db(db), deadline(std::chrono::steady_clock::now() + time_limit) {
    // SQLite asks about every 1000 virtual machine instructions, so a statement can overrun the
    // deadline slightly. It keeps the address of the member `deadline`, and one handler per
    // connection: a second guard on the same connection would replace this one.
    sqlite3_progress_handler(db.raw(), 1000, StopAtDeadline, &deadline);
  }
  // Without this reset the connection would go on calling the handler with a pointer to a
  // destroyed deadline.
  ~DeadlineGuard() { sqlite3_progress_handler(db.raw(), 0, nullptr, nullptr); }
  // A copy would share the connection, and whichever guard died first would remove the handler of
  // the other.
  DeadlineGuard(const DeadlineGuard&) = delete;
  DeadlineGuard& operator=(const DeadlineGuard&) = delete;
  sql::Db& db;
  std::chrono::steady_clock::time_point deadline;
};

Result<bool> FTSMatches(sql::Db& ro_store, const std::string& query, int64_t since_unix,
                        std::chrono::milliseconds time_limit) {
  // The order of the locals matters: the statement is destroyed first, then the guard removes its
  // handler, and the lock is released last.
  auto lock = ro_store.Acquire();
  DeadlineGuard guard(ro_store, time_limit);
  const auto& deadline = guard.deadline;
  auto stmt = ro_store.Prepare(kFTSMatchSQL);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->BindAll({query, since_unix});
  auto step = stmt->Step();
  if (!step) {
    // An interrupted statement fails like any other, so the clock tells the two apart: past the
    // deadline the error names the time limit, before it the engine's own message is passed on,
    // for example for a malformed query.
    if (std::chrono::steady_clock::now() > deadline)
      return Fail("statement interrupted: time limit reached");
    return Fail("full-text query: " + step.error().message);
  }
  return *step;
}

// The timestamp test stays although rowid is bounded, because ids need not follow timestamps. With
// ids 7, 8, 9 at times 90, 110, 95 and ?2 = 100 the bound is 8; row 9 passes it and only the
// timestamp test drops it. With no line in the window, min(id) is NULL and coalesce makes the
// bound the largest int64. The limit of 5 is written out here, while statement rows are capped by
// kEvidenceLines.
constexpr const char* kFTSWindowRows =
    "SELECT timestamp, msg FROM logs_fts WHERE logs_fts MATCH ?1 AND timestamp >= ?2 AND rowid >= "
    "(SELECT coalesce(min(id), 9223372036854775807) FROM logs INDEXED BY idx_timestamp "
    "WHERE timestamp >= ?2) ORDER BY rowid LIMIT 5";
// Has the same conditions as kFTSWindowRows without the limit, so the count can exceed the number
// of lines shown.
constexpr const char* kFTSWindowCount =
    "SELECT count(*) FROM logs_fts WHERE logs_fts MATCH ?1 AND timestamp >= ?2 AND rowid >= "
    "(SELECT coalesce(min(id), 9223372036854775807) FROM logs INDEXED BY idx_timestamp "
    "WHERE timestamp >= ?2)";
constexpr int64_t kStatementCountCap = 1000;

// The 23 characters of "1970-01-01 00:00:00 UTC", the result for 0, fit the buffer with room to
// spare.
std::string UTCText(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// Whatever is not text, integer or double is shown as NULL.
std::string ValueText(const sql::Value& v) {
  if (std::holds_alternative<std::string>(v)) return std::get<std::string>(v);
  if (std::holds_alternative<int64_t>(v)) return std::to_string(std::get<int64_t>(v));
  if (std::holds_alternative<double>(v)) return fmt::format("{}", std::get<double>(v));
  return "NULL";
}

// The FTS evidence: the window's first lines and their count, under one deadline.
Status FTSEvidence(sql::Db& ro_store, const std::string& query, int64_t since_unix,
                   std::chrono::milliseconds time_limit, Evidence& e) {
  auto lock = ro_store.Acquire();
  // One guard spans both statements, so a slow row query leaves less time for the count.
  DeadlineGuard guard(ro_store, time_limit);
  auto rows = ro_store.Prepare(kFTSWindowRows);
  if (!rows) return std::unexpected(rows.error());
  rows->BindAll({query, since_unix});
  for (;;) {
    auto step = rows->Step();
    if (!step) return Fail("evidence: " + step.error().message);
    if (!*step) break;
    e.lines.push_back({UTCText(rows->ColumnInt(0)), rows->ColumnText(1)});
  }
  auto count = ro_store.Prepare(kFTSWindowCount);
  if (!count) return std::unexpected(count.error());
  count->BindAll({query, since_unix});
  auto step = count->Step();
  if (!step) return Fail("evidence: " + step.error().message);
  // The alert shows this total next to at most five lines.
  e.count = *step ? count->ColumnInt(0) : 0;
  return Ok();
}

}  // namespace

// Looks at the stored text, not at its decoding: a Query that is not valid base64 still makes the
// rule "sql".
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
    // A zero or negative window means the default, 300 seconds. The value is in nanoseconds.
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
    // A rule with neither a Query nor a usable FTSQuery also arrives here, with an empty
    // statement.
    auto result = sqlsafe::RunReadOnly(ro_store, DecodedQuery(rule), limits);
    if (!result) return std::unexpected(result.error());
    has_rows = !result->rows.empty();
  }
  // The two flags are independent: with both set the rule fires either way, with neither it never
  // does.
  return (!has_rows && rule.AlertOnEmpty) || (has_rows && rule.AlertOnResults);
}

Result<Evidence> GatherEvidence(const models::AlertRule& rule, sql::Db& ro_store,
                                const std::string& source_token, const std::string& base_url,
                                std::chrono::milliseconds time_limit,
                                std::chrono::system_clock::time_point now) {
  Evidence e;
  std::string fts = Trimmed(rule.FTSQuery);
  // Ends in "mode=" so that each branch can append its own mode, "fts" or "sql".
  const std::string search = base_url + "/search?mode=";
  if (QueryType(rule) == "fts" && !fts.empty()) {
    int64_t window = rule.FTSWindow > 0 ? rule.FTSWindow : kDefaultFTSWindow;
    int64_t now_unix = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // Whole seconds, as in the timestamp column: a window of 300'000'000'000 ns is 300 s, so
    // now_unix 1000 gives since_unix 700.
    int64_t since_unix = now_unix - window / 1'000'000'000;
    e.window = ShortDuration(window / 1'000'000'000);
    // On failure `e` may already hold some lines; it is dropped and the error returned alone.
    if (auto st = FTSEvidence(ro_store, fts, since_unix, time_limit, e); !st) {
      return std::unexpected(st.error());
    }
    // The token and the query are escaped because a raw & or = in them would split the link's
    // parameters.
    e.search_url = fmt::format("{}fts&source={}&q={}&from={}&to={}", search,
                               text::QueryEscape(source_token), text::QueryEscape(fts), since_unix,
                               now_unix);
    return e;
  }
  const std::string statement = DecodedQuery(rule);
  sqlsafe::Limits limits{.max_rows = kStatementCountCap,
                         .deadline = std::chrono::steady_clock::now() + time_limit};
  limits.max_cell_bytes = 1000;
  auto result = sqlsafe::RunReadOnly(ro_store, statement, limits);
  if (!result) return std::unexpected(result.error());
  // The runner stops at kStatementCountCap rows, so 1000 here means 1000 or more.
  e.count = static_cast<int64_t>(result->rows.size());
  for (size_t i = 0; i < result->rows.size() && i < kEvidenceLines; ++i) {
    std::string line;
    // Bounded by the columns and by the row's own length, so neither is read past its end. Columns
    // id and name with 7 and disk give "id=7, name=disk".
    for (size_t c = 0; c < result->columns.size() && c < result->rows[i].size(); ++c) {
      line += (c ? ", " : "") + result->columns[c] + "=" + ValueText(result->rows[i][c]);
    }
    // Statement rows have no known time column, so the time stays empty.
    e.lines.push_back({"", line});
  }
  e.search_url = fmt::format("{}sql&source={}&sql={}", search, text::QueryEscape(source_token),
                             text::QueryEscape(statement));
  return e;
}

}  // namespace qm::alerts
