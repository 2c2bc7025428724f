/*
 * Runs a search on one log store and returns its rows as text. SearchStore either lists the newest
 * lines, when there are no words, or runs a full-text match whose hits carry the caller's markers;
 * both paths end in Collect. The doSQLiteFTSSearch functions lead there from a token and a textual
 * time range.
 */
#include "search/fts_search.h"

#include <limits>
#include <optional>

#include "logs/log_service.h"
#include "logs/log_store.h"
#include "search/id_range.h"

namespace qm::search {
namespace {

constexpr const char* kNewestSQL =
    "select * from logs where timestamp >= ? and timestamp <= ? order by timestamp desc limit 100;";
// The numbered parameters follow the order of the BindAll call in SearchStore, so change both
// together. The rowid bounds repeat the time range in terms of ids.
constexpr const char* kMatchSQL =
    "select rowid as id, timestamp, highlight(logs_fts, 0, ?1, ?2) as msg\n"
    "\tfrom logs_fts\n"
    "\twhere msg MATCH ?3\n"
    "\tand timestamp >= ?4 and timestamp <= ?5\n"
    "\tand rowid between ?6 and ?7\n"
    "\torder by rank\n"
    "\tlimit 100;";
// Appends every remaining row and leaves the statement at its end or at the error; resetting it is
// up to the caller.
Status Collect(sql::Stmt& s, ResultMap& out) {
  int n = s.ColumnCount();
  for (;;) {
    auto step = s.Step();
    if (!step) return std::unexpected(step.error());
    if (!*step) break;
    std::vector<std::string> row;
    row.reserve(n);
    for (int i = 0; i < n; ++i) row.push_back(ValueText(s.Column(i)));
    out.rows.push_back(std::move(row));
  }
  return Ok();
}

}  // namespace

Result<ResultMap> SearchStore(logs::LogStore& store, std::string_view words, int64_t start,
                              int64_t end, const Markers& markers) {
  auto lease = store.Reader();
  if (!lease) return std::unexpected(lease.error());
  sql::Db& db = lease->db();
  // Declared after the lease, so it is released first, while the connection is still on loan.
  auto lock = db.Acquire();
  ResultMap out;

  if (words.empty() || words == "*") {
    auto st = db.Cached(kNewestSQL);
    if (!st) return std::unexpected(st.error());
    sql::Stmt& s = **st;
    s.BindAll({start, end});
    // The query selects "*", so the names can come only from the statement.
    for (int i = 0; i < s.ColumnCount(); ++i) out.columns.push_back(s.ColumnName(i));
    auto done = Collect(s, out);
    // Reset before the error check, so that the cached statement is rewound after a failure too.
    s.Reset();
    if (!done) return std::unexpected(done.error());
    return out;
  }

  out.columns = {"id", "timestamp", "msg"};
  out.mark_open = markers.open;
  out.mark_close = markers.close;
  auto range = IdsInRange(db, start, end);
  if (!range) return std::unexpected(range.error());
  // With no line in the range the match still runs (over no ids), so a malformed query is
  // reported the same whatever the range.
  IdRange ids = range->value_or(IdRange{1, 0});
  auto st = db.Cached(kMatchSQL);
  if (!st) return std::unexpected(st.error());
  sql::Stmt& s = **st;
  s.BindAll({markers.open, markers.close, std::string(words), start, end, ids.lo, ids.hi});
  auto done = Collect(s, out);
  s.Reset();
  if (!done) return std::unexpected(done.error());
  return out;
}

Result<ResultMap> doSQLiteFTSSearch(logs::LogService& logs, const std::string& token,
                                    std::string_view words, std::string_view from,
                                    std::string_view to, const timeutil::Clock& now) {
  auto store = logs.GetLogDB(token);
  if (!store) return std::unexpected(store.error());
  auto range = timeutil::ParseTimeRange(from, to, now);
  return SearchStore(**store, words, range.start.UnixSeconds(), range.end.UnixSeconds(),
                     NewMarkers());
}

Result<ResultMap> doSQLiteFTSSearch(logs::LogService& logs, const std::string& token,
                                    std::string_view words, std::string_view from,
                                    std::string_view to) {
  // Supplies the real clock; the overload above lets a caller fix the moment that "now" means.
  return doSQLiteFTSSearch(logs, token, words, from, to, [] { return timeutil::Instant::Now(); });
}

}  // namespace qm::search
