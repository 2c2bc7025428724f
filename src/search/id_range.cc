#include "search/id_range.h"

#include <vector>

namespace qm::search {
namespace {

constexpr const char* kMinTimestampSQL = "select min(timestamp) from logs;";
constexpr const char* kMaxTimestampSQL = "select max(timestamp) from logs;";
// The timestamp index holds the row id beside each timestamp, so this reads only the index
// entries of the range.
constexpr const char* kIdRangeSQL =
    "select min(id), max(id) from logs indexed by idx_timestamp "
    "where timestamp >= ?1 and timestamp <= ?2;";


// Runs a cached one-row statement and returns its first `n` columns (nullopt for NULL).
Result<std::vector<std::optional<int64_t>>> OneRow(sql::Db& db, const char* sql,
                                                   const std::vector<sql::Value>& args, int n) {
  auto st = db.Cached(sql);
  if (!st) return std::unexpected(st.error());
  sql::Stmt& s = **st;
  s.BindAll(args);
  auto step = s.Step();
  std::vector<std::optional<int64_t>> out(n);
  if (!step) {
    s.Reset();
    return std::unexpected(step.error());
  }
  if (*step) {
    for (int i = 0; i < n; ++i)
      if (!s.ColumnIsNull(i)) out[i] = s.ColumnInt(i);
  }
  s.Reset();
  return out;
}

// The id bound of the lines in [start, end]; nullopt when no line lies in it.
}  // namespace

Result<std::optional<IdRange>> IdsInRange(sql::Db& db, int64_t start, int64_t end) {
  if (start > end) return std::optional<IdRange>();
  auto lo_ts = OneRow(db, kMinTimestampSQL, {}, 1);
  if (!lo_ts) return std::unexpected(lo_ts.error());
  if (!(*lo_ts)[0]) return std::optional<IdRange>();  // empty store
  auto hi_ts = OneRow(db, kMaxTimestampSQL, {}, 1);
  if (!hi_ts) return std::unexpected(hi_ts.error());
  int64_t min_ts = *(*lo_ts)[0], max_ts = (*hi_ts)[0].value_or(min_ts);
  if (start > max_ts || end < min_ts) return std::optional<IdRange>();
  if (start <= min_ts && end >= max_ts) return std::optional<IdRange>(IdRange{});
  auto ids = OneRow(db, kIdRangeSQL, {start, end}, 2);
  if (!ids) return std::unexpected(ids.error());
  if (!(*ids)[0] || !(*ids)[1]) return std::optional<IdRange>();
  return std::optional<IdRange>(IdRange{*(*ids)[0], *(*ids)[1]});
}


}  // namespace qm::search
