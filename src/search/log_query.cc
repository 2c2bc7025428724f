#include "search/log_query.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>

#include "logs/log_store.h"
#include "search/id_range.h"

namespace qm::search {
namespace {

using SteadyClock = std::chrono::steady_clock;

// For one read: the store's read connection with the line functions, under its lock, and a
// progress handler that interrupts statements once the deadline has passed.
class ReadScope {
 public:
  ReadScope(logs::LogStore::ReaderLease lease, SteadyClock::time_point deadline)
      : lease_(std::move(lease)), lock_(lease_.db().Acquire()), deadline_(deadline) {
    // Registered once per connection: registering again would expire its prepared
    // statements (SQLite re-prepares every cached one after a function is defined).
    if (!db().Cached("select line_level('');")) RegisterLineFunctions(db().raw());
    if (deadline_ != SteadyClock::time_point::max()) {
      sqlite3_progress_handler(db().raw(), 2000, &ReadScope::Progress, this);
    }
  }
  ~ReadScope() { sqlite3_progress_handler(db().raw(), 0, nullptr, nullptr); }
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;

  sql::Db& db() { return lease_.db(); }
  bool cut() const { return cut_; }
  // After a failed step: true when the deadline caused it (what was read stands).
  bool Interrupted() const { return cut_; }

 private:
  static int Progress(void* self) {
    auto* s = static_cast<ReadScope*>(self);
    if (SteadyClock::now() >= s->deadline_) s->cut_ = true;
    return s->cut_ ? 1 : 0;
  }
  logs::LogStore::ReaderLease lease_;
  sql::Db::Lock lock_;
  SteadyClock::time_point deadline_;
  bool cut_ = false;
};

bool EveryLine(std::string_view words) {
  return words.find_first_not_of(" \t") == std::string_view::npos || words == "*";
}

// " and <filter>" for each filter, over the line text `msg`, with their values in `args`.
std::string FilterSQL(const std::vector<FieldFilter>& filters, std::string_view msg,
                      std::vector<sql::Value>& args) {
  std::string out;
  for (const auto& f : filters) {
    if (f.field == "level") {
      out += fmt::format(" and line_level({}) {} ?", msg, f.negate ? "is not" : "=");
    } else {
      out += fmt::format(" and line_field({}, ?) {} ?", msg, f.negate ? "is not" : "=");
      args.emplace_back(f.field);
    }
    args.emplace_back(f.value);
  }
  return out;
}

// Steps a statement calling `row` for each row; stops quietly at the deadline.
template <typename RowFn>
Status StepAll(ReadScope& scope, sql::Stmt& s, RowFn&& row) {
  for (;;) {
    auto step = s.Step();
    if (!step) {
      s.Reset();
      if (scope.Interrupted()) return Ok();
      return std::unexpected(step.error());
    }
    if (!*step) break;
    if (!row(s)) break;
  }
  s.Reset();
  return Ok();
}

Result<sql::Stmt*> Prepare(ReadScope& scope, const std::string& sql,
                           const std::vector<sql::Value>& args) {
  auto st = scope.db().Cached(sql);
  if (!st) return std::unexpected(st.error());
  (*st)->BindAll(args);
  return st;
}

Result<std::optional<int64_t>> OneInt(ReadScope& scope, const std::string& sql,
                                      const std::vector<sql::Value>& args) {
  auto st = Prepare(scope, sql, args);
  if (!st) return std::unexpected(st.error());
  std::optional<int64_t> out;
  auto done = StepAll(scope, **st, [&](sql::Stmt& s) {
    if (!s.ColumnIsNull(0)) out = s.ColumnInt(0);
    return false;
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

// The id of the first line at or after `start` in time order: every line of the range
// stored in time order has at least this id.
Result<std::optional<int64_t>> FirstIdFrom(ReadScope& scope, int64_t start) {
  return OneInt(scope,
                "select id from logs indexed by idx_timestamp where timestamp >= ? "
                "order by timestamp, id limit 1;",
                {start});
}

LineRow RowOf(sql::Stmt& s) {
  return LineRow{s.ColumnInt(0), s.ColumnInt(1), s.ColumnText(2)};
}

// Runs a statement of (id, timestamp, text) rows and appends them to `page`.
Status AppendRows(ReadScope& scope, const std::string& sql, const std::vector<sql::Value>& args,
                  LinePage& page) {
  auto st = Prepare(scope, sql, args);
  if (!st) return std::unexpected(st.error());
  return StepAll(scope, **st, [&](sql::Stmt& s) {
    page.rows.push_back(RowOf(s));
    return true;
  });
}

// Full-text matches in the id bound [lo, hi] and the query's range, highlighted, in `order`,
// at most `limit`.
Status AppendMatches(ReadScope& scope, const LineQuery& q, int64_t lo, int64_t hi,
                     std::string_view order, int64_t limit, const Markers& m, LinePage& page) {
  std::vector<sql::Value> args = {m.open, m.close, q.words, lo, hi, q.start, q.end};
  std::string sql =
      "select f.rowid, l.timestamp, highlight(logs_fts, 0, ?, ?) from logs_fts f "
      "join logs l on l.id = f.rowid where f.msg match ? and f.rowid between ? and ? "
      "and l.timestamp between ? and ?" +
      FilterSQL(q.filters, "l.msg", args) + " order by " + std::string(order) + " limit ?;";
  args.emplace_back(limit);
  return AppendRows(scope, sql, args, page);
}

// Full-text matches in the id bound [lo, hi], newest first, appended to `page` up to `want`.
Status MatchesNewest(ReadScope& scope, const LineQuery& q, int64_t lo, int64_t hi, size_t want,
                     const Markers& m, LinePage& page) {
  return AppendMatches(scope, q, lo, hi, "f.rowid desc",
                       static_cast<int64_t>(want - page.rows.size()), m, page);
}

Result<LinePage> FullTextNewest(ReadScope& scope, const LineQuery& q, int64_t before, int limit,
                                const Markers& m) {
  LinePage page;
  const size_t want = static_cast<size_t>(limit) + 1;
  auto min_ts = OneInt(scope, "select min(timestamp) from logs;", {});
  auto max_ts = OneInt(scope, "select max(timestamp) from logs;", {});
  if (!min_ts) return std::unexpected(min_ts.error());
  if (!max_ts) return std::unexpected(max_ts.error());
  int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  if (before > 0) hi = before - 1;
  if (!*min_ts || q.start > **max_ts || q.end < **min_ts) {
    // Nothing in the range: the match still runs (over no ids) so a bad query is reported.
    auto st = MatchesNewest(scope, q, 1, 0, want, m, page);
    if (!st) return std::unexpected(st.error());
    return page;
  }
  if (q.end < **max_ts) {
    // A range that ends in the past: the exact id bound of its lines.
    auto ids = IdsInRange(scope.db(), q.start, q.end);
    if (!ids) {
      if (scope.cut()) return page.cut = true, page;
      return std::unexpected(ids.error());
    }
    IdRange r = ids->value_or(IdRange{1, 0});
    auto st = MatchesNewest(scope, q, r.lo, std::min(hi, r.hi), want, m, page);
    if (!st) return std::unexpected(st.error());
  } else if (q.start <= **min_ts) {
    auto st = MatchesNewest(scope, q, lo, hi, want, m, page);
    if (!st) return std::unexpected(st.error());
  } else {
    // A range up to now: first the ids from the first line of the range on (in time order),
    // which fills the page in a live store; lines stored out of time order have lower ids,
    // so they belong after these and are read only when the page is not full yet.
    auto first = FirstIdFrom(scope, q.start);
    if (!first) return std::unexpected(first.error());
    int64_t probe = first->value_or(std::numeric_limits<int64_t>::max());
    auto st = MatchesNewest(scope, q, probe, hi, want, m, page);
    if (!st) return std::unexpected(st.error());
    if (page.rows.size() < want && !scope.cut()) {
      auto ids = IdsInRange(scope.db(), q.start, q.end);
      if (!ids && !scope.cut()) return std::unexpected(ids.error());
      if (ids && *ids && (*ids)->lo < probe) {
        auto rest = MatchesNewest(scope, q, (*ids)->lo, std::min(hi, probe - 1), want, m, page);
        if (!rest) return std::unexpected(rest.error());
      }
    }
  }
  return page;
}

Result<LinePage> FullTextRanked(ReadScope& scope, const LineQuery& q, int limit,
                                const Markers& m) {
  LinePage page;
  auto ids = IdsInRange(scope.db(), q.start, q.end);
  if (!ids) {
    if (scope.cut()) return page.cut = true, page;
    return std::unexpected(ids.error());
  }
  IdRange r = ids->value_or(IdRange{1, 0});
  auto done = AppendMatches(scope, q, r.lo, r.hi, "f.rank", static_cast<int64_t>(limit) + 1, m, page);
  if (!done) return std::unexpected(done.error());
  return page;
}

Result<LinePage> EveryLineNewest(ReadScope& scope, const LineQuery& q, int64_t before,
                                 int limit) {
  LinePage page;
  std::vector<sql::Value> args = {q.start, q.end};
  std::string keyset;
  if (before > 0) {
    auto ts = OneInt(scope, "select timestamp from logs where id = ?;", {before});
    if (!ts) return std::unexpected(ts.error());
    if (!*ts) return page;  // the line is gone (retention): nothing older to page from
    keyset = " and timestamp <= ? and (timestamp < ? or id < ?)";
    args.insert(args.end(), {**ts, **ts, before});
  }
  std::string sql = "select id, timestamp, msg from logs where timestamp between ? and ?" +
                    keyset + FilterSQL(q.filters, "msg", args) +
                    " order by timestamp desc, id desc limit ?;";
  args.emplace_back(static_cast<int64_t>(limit) + 1);
  auto done = AppendRows(scope, sql, args, page);
  if (!done) return std::unexpected(done.error());
  return page;
}

// The lines a histogram or the facets read: id, timestamp and text of every match in the
// range (newest first), with `limit` (or every one, when negative).
std::string MatchRowsSQL(const LineQuery& q, std::vector<sql::Value>& args, const IdRange& r,
                         bool with_text) {
  if (EveryLine(q.words)) {
    args = {q.start, q.end};
    return std::string("select id, timestamp") + (with_text ? ", msg" : "") +
           " from logs where timestamp between ? and ?" + FilterSQL(q.filters, "msg", args) +
           " order by timestamp desc, id desc";
  }
  args = {q.words, r.lo, r.hi, q.start, q.end};
  return std::string("select f.rowid, l.timestamp") + (with_text ? ", l.msg" : "") +
         " from logs_fts f join logs l on l.id = f.rowid where f.msg match ? "
         "and f.rowid between ? and ? and l.timestamp between ? and ?" +
         FilterSQL(q.filters, "l.msg", args) + " order by f.rowid desc";
}

}  // namespace

Result<LinePage> ReadLines(logs::LogStore& store, const LineQuery& q, LineOrder order,
                           int64_t before, int limit, const Markers& markers) {
  auto lease = store.Reader();
  if (!lease) return std::unexpected(lease.error());
  ReadScope scope(std::move(*lease), q.deadline);
  limit = std::max(limit, 1);
  Result<LinePage> page = std::unexpected(Error("no read"));
  if (EveryLine(q.words)) {
    page = EveryLineNewest(scope, q, before, limit);
  } else if (order == LineOrder::kRank) {
    page = FullTextRanked(scope, q, limit, markers);
  } else {
    page = FullTextNewest(scope, q, before, limit, markers);
  }
  if (!page) return page;
  if (page->rows.size() > static_cast<size_t>(limit)) {
    page->rows.resize(static_cast<size_t>(limit));
    page->more = true;
  }
  page->cut = page->cut || scope.cut();
  return page;
}

Result<Histogram> ReadHistogram(logs::LogStore& store, const LineQuery& q, int buckets) {
  Histogram h;
  buckets = std::clamp(buckets, 1, 1000);
  const int64_t span = std::max<int64_t>(q.end - q.start + 1, 1);
  h.start = q.start;
  h.step = std::max<int64_t>((span + buckets - 1) / buckets, 1);
  const auto n = static_cast<size_t>((span + h.step - 1) / h.step);
  h.counts.assign(n, {});
  auto lease = store.Reader();
  if (!lease) return std::unexpected(lease.error());
  ReadScope scope(std::move(*lease), q.deadline);
  auto bucket_of = [&](int64_t ts) {
    return std::min(static_cast<size_t>((ts - h.start) / h.step), n - 1);
  };
  IdRange r;
  if (!EveryLine(q.words) && !q.filters.empty()) {
    auto ids = IdsInRange(scope.db(), q.start, q.end);
    if (!ids) {
      if (scope.cut()) return h.cut = true, h;
      return std::unexpected(ids.error());
    }
    r = ids->value_or(IdRange{1, 0});
  }
  // Pass 1: every match's time (no text), counted per bucket.
  std::vector<int64_t> totals(n, 0);
  std::vector<int64_t> bar_lo(n, 1), bar_hi(n, 0);  // each bar's ids (full text, by arrival)
  std::vector<sql::Value> args;
  const bool filtered = !q.filters.empty();
  std::string sql = MatchRowsSQL(q, args, r, /*with_text=*/filtered);
  if (filtered) {
    // Filters read every line's text anyway: its level is read exactly on the way.
    auto st = Prepare(scope, "select t.timestamp, line_level(t.msg) from (" + sql + ") t;", args);
    if (!st) return std::unexpected(st.error());
    auto done = StepAll(scope, **st, [&](sql::Stmt& s) {
      auto& c = h.counts[bucket_of(s.ColumnInt(0))];
      LineLevel level = s.ColumnIsNull(1) ? LineLevel::kNone : LevelOfWord(s.ColumnText(1));
      ++c[static_cast<size_t>(level)];
      ++h.total;
      return true;
    });
    if (!done) return std::unexpected(done.error());
    h.cut = scope.cut();
    return h;
  }
  if (EveryLine(q.words)) {
    // Every line: its time from the timestamp index alone.
    auto st = Prepare(scope, sql + ";", args);
    if (!st) return std::unexpected(st.error());
    auto done = StepAll(scope, **st, [&](sql::Stmt& s) {
      ++totals[bucket_of(s.ColumnInt(1))];
      ++h.total;
      return true;
    });
    if (!done) return std::unexpected(done.error());
  } else {
    // Matches are placed by id: each bar's first id is the first line of its time in the
    // timestamp index (one probe a bar), and the index's doclist gives the matching ids
    // without reading any line. A line stored out of time order counts in the bar of when
    // it arrived.
    std::vector<int64_t> first_ids(n);
    for (size_t b = 0; b < n; ++b) {
      auto first = FirstIdFrom(scope, h.start + static_cast<int64_t>(b) * h.step);
      if (!first) {
        if (scope.cut()) return h.cut = true, h;
        return std::unexpected(first.error());
      }
      first_ids[b] = first->value_or(std::numeric_limits<int64_t>::max());
    }
    for (size_t b = n; b-- > 1;) first_ids[b - 1] = std::min(first_ids[b - 1], first_ids[b]);
    auto end_id = OneInt(scope, "select id from logs indexed by idx_timestamp where timestamp > ? "
                                "order by timestamp, id limit 1;", {q.end});
    if (!end_id) return std::unexpected(end_id.error());
    const int64_t lo = std::max(r.lo, first_ids[0]);
    const int64_t hi = std::min(r.hi, end_id->value_or(std::numeric_limits<int64_t>::max()) - 1);
    auto st = Prepare(scope, "select rowid from logs_fts where msg match ? and rowid between ? and ?;",
                      {q.words, lo, hi});
    if (!st) return std::unexpected(st.error());
    auto done = StepAll(scope, **st, [&](sql::Stmt& s) {
      const int64_t id = s.ColumnInt(0);
      auto it = std::upper_bound(first_ids.begin(), first_ids.end(), id);
      size_t b = it == first_ids.begin() ? 0 : static_cast<size_t>(it - first_ids.begin()) - 1;
      ++totals[b];
      ++h.total;
      return true;
    });
    if (!done) return std::unexpected(done.error());
    for (size_t b = 0; b < n; ++b) {
      bar_lo[b] = std::max(lo, first_ids[b]);
      bar_hi[b] = b + 1 < n ? std::min(hi, first_ids[b + 1] - 1) : hi;
    }
    h.by_arrival = true;
  }
  // Pass 2: the level split per bucket from its newest lines (all of them when few).
  for (size_t b = 0; b < n && !scope.cut(); ++b) {
    if (totals[b] == 0) continue;
    LineQuery bq = q;
    bq.start = h.start + static_cast<int64_t>(b) * h.step;
    bq.end = std::min(q.end, bq.start + h.step - 1);
    std::vector<sql::Value> bargs;
    std::string bsql;
    if (h.by_arrival) {
      // The bar's own ids, as counted above.
      bsql = "select f.rowid, 0, f.msg from logs_fts f where f.msg match ? and f.rowid between ? and ? "
             "order by f.rowid desc limit ?;";
      bargs = {q.words, bar_lo[b], bar_hi[b], static_cast<int64_t>(kLevelSample)};
    } else {
      bsql = MatchRowsSQL(bq, bargs, r, /*with_text=*/true) + " limit ?;";
      bargs.emplace_back(static_cast<int64_t>(kLevelSample));
    }
    auto st = Prepare(scope, bsql, bargs);
    if (!st) return std::unexpected(st.error());
    std::array<int64_t, kLineLevels> seen{};
    int64_t read = 0;
    auto done = StepAll(scope, **st, [&](sql::Stmt& s) {
      ++seen[static_cast<size_t>(LevelOf(s.ColumnText(2)))];
      ++read;
      return true;
    });
    if (!done) return std::unexpected(done.error());
    if (read == 0) {
      h.counts[b][static_cast<size_t>(LineLevel::kNone)] = totals[b];
      continue;
    }
    if (read < totals[b]) h.estimated = true;
    // Scaled to the bucket's exact total; what rounding leaves goes to the largest level.
    int64_t assigned = 0;
    size_t largest = 0;
    for (size_t l = 0; l < seen.size(); ++l) {
      h.counts[b][l] = seen[l] * totals[b] / read;
      assigned += h.counts[b][l];
      if (seen[l] > seen[largest]) largest = l;
    }
    h.counts[b][largest] += totals[b] - assigned;
  }
  h.cut = scope.cut();
  return h;
}

Result<LineContext> ReadContext(logs::LogStore& store, int64_t id, int n_before, int n_after) {
  LineContext ctx;
  auto lease = store.Reader();
  if (!lease) return std::unexpected(lease.error());
  ReadScope scope(std::move(*lease), SteadyClock::time_point::max());
  auto read = [&](const char* sql, int n, std::vector<LineRow>& out) -> Status {
    auto st = Prepare(scope, sql, {id, static_cast<int64_t>(n) + 1});
    if (!st) return std::unexpected(st.error());
    return StepAll(scope, **st, [&](sql::Stmt& s) {
      out.push_back(RowOf(s));
      return true;
    });
  };
  std::vector<LineRow> self;
  if (auto st = read("select id, timestamp, msg from logs where id = ? limit ?;", 0, self); !st) {
    return std::unexpected(st.error());
  }
  if (self.empty()) return ctx;
  ctx.found = true;
  ctx.line = std::move(self.front());
  n_before = std::clamp(n_before, 0, 500);
  n_after = std::clamp(n_after, 0, 500);
  if (auto st = read("select id, timestamp, msg from logs where id < ? order by id desc limit ?;",
                     n_before, ctx.before);
      !st) {
    return std::unexpected(st.error());
  }
  if (auto st = read("select id, timestamp, msg from logs where id > ? order by id limit ?;",
                     n_after, ctx.after);
      !st) {
    return std::unexpected(st.error());
  }
  if (ctx.before.size() > static_cast<size_t>(n_before)) {
    ctx.before.resize(static_cast<size_t>(n_before));
    ctx.more_above = true;
  }
  if (ctx.after.size() > static_cast<size_t>(n_after)) {
    ctx.after.resize(static_cast<size_t>(n_after));
    ctx.more_below = true;
  }
  std::reverse(ctx.before.begin(), ctx.before.end());
  return ctx;
}

Result<Facets> ReadFacets(logs::LogStore& store, const LineQuery& q, int sample) {
  Facets out;
  auto lease = store.Reader();
  if (!lease) return std::unexpected(lease.error());
  ReadScope scope(std::move(*lease), q.deadline);
  IdRange r;
  if (!EveryLine(q.words)) {
    auto ids = IdsInRange(scope.db(), q.start, q.end);
    if (!ids) {
      if (scope.cut()) return out.cut = true, out;
      return std::unexpected(ids.error());
    }
    r = ids->value_or(IdRange{1, 0});
  }
  std::vector<sql::Value> args;
  std::string sql = MatchRowsSQL(q, args, r, /*with_text=*/true) + " limit ?;";
  args.emplace_back(static_cast<int64_t>(std::clamp(sample, 1, 100000)));
  std::map<std::string, int64_t> levels;
  struct Seen {
    int64_t lines = 0;
    std::unordered_map<std::string, int64_t> values;
  };
  std::unordered_map<std::string, Seen> fields;
  auto st = Prepare(scope, sql, args);
  if (!st) return std::unexpected(st.error());
  auto done = StepAll(scope, **st, [&](sql::Stmt& s) {
    std::string line = s.ColumnText(2);
    ++out.lines;
    if (auto l = LevelOf(line); l != LineLevel::kNone) ++levels[std::string(LevelName(l))];
    for (auto& [name, value] : FieldsOf(line, 64)) {
      Seen& f = fields[name];
      ++f.lines;
      // Bounded per field: a field of unique values stops collecting new ones.
      if (f.values.size() < 1000 || f.values.contains(value)) ++f.values[value];
    }
    return true;
  });
  if (!done) return std::unexpected(done.error());
  out.cut = scope.cut();
  auto top = [](const auto& counts) {
    std::vector<FieldValueCount> v;
    for (const auto& [value, count] : counts) v.push_back({value, count});
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
      return a.count != b.count ? a.count > b.count : a.value < b.value;
    });
    if (v.size() > 10) v.resize(10);
    return v;
  };
  if (!levels.empty()) out.fields.push_back({"level", top(levels)});
  // The members most lines have, leaving out those whose values are nearly all different
  // (ids, times, messages): nothing to filter by at a glance.
  std::vector<std::pair<std::string, const Seen*>> candidates;
  for (const auto& [name, seen] : fields) {
    if (name == "level" || name == "severity" || name == "lvl") continue;
    const auto distinct = static_cast<int64_t>(seen.values.size());
    if (seen.lines >= 20 && distinct * 2 > seen.lines) continue;
    if (seen.lines < 20 && distinct == seen.lines && seen.lines > 2) continue;
    candidates.emplace_back(name, &seen);
  }
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return a.second->lines != b.second->lines ? a.second->lines > b.second->lines
                                              : a.first < b.first;
  });
  for (size_t i = 0; i < candidates.size() && i < 5; ++i) {
    out.fields.push_back({candidates[i].first, top(candidates[i].second->values)});
  }
  return out;
}

}  // namespace qm::search
