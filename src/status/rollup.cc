/*
 * Turns raw website and cron results into one row of counts and response times per item and UTC
 * day, and computes uptime from those rows. BuildRollups picks the days and calls RollUpDay, which
 * groups the raw rows per item, condenses each group with Summarize and stores it in status_days.
 * For reading, ReadDays returns stored days, WebsiteSamples and CronSamples return raw results,
 * and Uptime and DayBars combine the two without touching the database. Both sides judge results
 * by the same rules, WebsiteFailed and CronCounts with CronFailure.
 */
#include "status/rollup.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>

#include "core/log.h"
#include "core/record.h"
#include "core/timefmt.h"
#include "models/monitor.h"
#include "monitors/monitor_settings.h"

namespace qm::status {
namespace {

bool CronFailure(const std::string& state) {
  return state == "fail" || state == "failed" || state == "error";
}

bool CronCounts(const std::string& state) { return state == "complete" || CronFailure(state); }

std::string DbTime(int64_t unix) {
  return timefmt::FormatDbTime(std::chrono::system_clock::time_point(std::chrono::seconds(unix)));
}

int64_t UnixOf(const sql::Value& v) {
  record::TimePoint t{};
  record::FromValue(v, t);
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Results are stored in time order, so ids follow created_at (up to the order of checks
// finishing at the same moment). The id from which rows are stored at or after `unix`,
// by binary search over the id space (a few point reads instead of a scan of the table,
// which has no time index), less a margin for that small disorder; the exact time condition
// stays in every query.
constexpr int64_t kIdMargin = 1000;

Result<int64_t> FirstResultIdFrom(sql::Db& db, int64_t unix) {
  auto bounds = db.QueryRow("SELECT min(id) AS lo, max(id) AS hi FROM website_monitor_logs");
  if (!bounds) return std::unexpected(bounds.error());
  // min over an empty table still gives a row, with lo NULL; 0 then works as a lower bound that
  // excludes nothing.
  if (!*bounds || (*bounds)->Get("lo") == nullptr || (*bounds)->Text("lo").empty()) return 0;
  int64_t lo = (*bounds)->Int("lo"), hi = (*bounds)->Int("hi") + 1;
  const std::string at = DbTime(unix);
  // Invariant: rows before lo are older than `at`; the first row from hi on (none) is not.
  while (lo < hi) {
    // With ids 1, 2, 5, 6 where 5 is the first late enough: mid 4 finds row 5, so hi becomes 4;
    // mid 2 finds row 2, so lo becomes 3; mid 3 finds row 5, so hi becomes 3. The result 3 lies in
    // the gap before 5 and selects the same rows as 5 would.
    int64_t mid = lo + (hi - lo) / 2;
    auto row = db.QueryRow(
        "SELECT id, created_at >= ? AS later FROM website_monitor_logs WHERE id >= ? ORDER BY id "
        "LIMIT 1",
        {at, mid});
    if (!row) return std::unexpected(row.error());
    if (!*row) {
      hi = mid;
    } else if ((*row)->Int("later")) {
      hi = mid;
    } else {
      lo = (*row)->Int("id") + 1;
    }
  }
  return std::max<int64_t>(0, lo - kIdMargin);
}

// Expected status sets of every monitor, removed ones included (their old results still
// roll up).
std::unordered_map<uint64_t, monitors::StatusSet> ExpectedSets(sql::Db& db) {
  std::unordered_map<uint64_t, monitors::StatusSet> out;
  auto rows = db.Query("SELECT id, expected_status FROM website_monitors");
  if (!rows) return out;
  for (const auto& r : *rows) {
    models::WebsiteMonitor m;
    m.ExpectedStatus = r.Text("expected_status");
    out.emplace(static_cast<uint64_t>(r.Int("id")), monitors::ExpectedStatusOf(m));
  }
  return out;
}

// An error text fails the check whatever the status. With a set, only its statuses pass; without
// one, 1 to 399 pass. So 301 fails against 200-299 but passes for an unknown monitor.
bool WebsiteFailed(const std::string& error, int64_t status, const monitors::StatusSet* expected) {
  if (!error.empty()) return true;
  if (expected) return !expected->Contains(status);
  return status <= 0 || status >= 400;
}

// Rolls up one UTC day starting at `start` for every monitor and job.
Status RollUpDay(sql::Db& db, int64_t start) {
  const std::string day = DayOf(start);
  std::map<std::pair<std::string, std::string>, std::vector<Sample>> by_item;
  auto expected = ExpectedSets(db);
  auto first = FirstResultIdFrom(db, start);
  if (!first) return std::unexpected(first.error());
  // FirstResultIdFrom already took kIdMargin off, so the query adds it twice to end one margin
  // past the boundary: for a boundary id of 50,000, after is 49,000 and the bound 51,000. Rows
  // stored slightly late are then still read, and created_at picks the right ones.
  auto after = FirstResultIdFrom(db, start + kDay);
  if (!after) return std::unexpected(after.error());
  auto web = db.Query(
      "SELECT website_monitor_id AS id, response_time, error, status_code FROM "
      "website_monitor_logs WHERE id >= ? AND id < ? AND created_at >= ? AND created_at < ? "
      "AND deleted_at IS NULL",
      {*first, *after + 2 * kIdMargin, DbTime(start), DbTime(start + kDay)});
  if (!web) return std::unexpected(web.error());
  for (const auto& r : *web) {
    uint64_t id = static_cast<uint64_t>(r.Int("id"));
    auto it = expected.find(id);
    Sample s;
    s.failed = WebsiteFailed(r.Text("error"), r.Int("status_code"),
                             it == expected.end() ? nullptr : &it->second);
    // Nanoseconds to milliseconds: 300,000,000 becomes 300.
    s.ms = static_cast<double>(r.Int("response_time")) / 1e6;
    by_item[{"website", std::to_string(id)}].push_back(s);
  }
  auto cron = db.Query(
      "SELECT job_name, state FROM cron_logs WHERE timestamp >= ? AND timestamp < ? "
      "AND deleted_at IS NULL",
      {start, start + kDay});
  if (!cron) return std::unexpected(cron.error());
  for (const auto& r : *cron) {
    std::string state = r.Text("state");
    if (!CronCounts(state)) continue;
    by_item[{"cron", r.Text("job_name")}].push_back({start, CronFailure(state), 0});
  }
  // A row with an empty kind records that the day was rolled up, results or not.
  by_item[{"", ""}];
  // One transaction covers the day. The empty-kind row sorts first in the map and so is written
  // first; without the transaction, a failure after it would leave the day marked as done with
  // items missing, and BuildRollups would later skip it.
  auto tx = sql::Transaction::Begin(db);
  if (!tx) return std::unexpected(tx.error());
  for (const auto& [item, samples] : by_item) {
    DayStats d = Summarize(samples);
    auto r = db.Run(
        "INSERT OR REPLACE INTO status_days (kind, item_key, day, checks, failures, mean_ms, "
        "p95_ms) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {item.first, item.second, day, d.checks, d.failures, d.mean_ms, d.p95_ms});
    if (!r) return std::unexpected(r.error());
  }
  return (*tx)->Commit();
}

}  // namespace

DayStats Summarize(const std::vector<Sample>& samples) {
  DayStats d;
  std::vector<double> times;
  for (const auto& s : samples) {
    ++d.checks;
    if (s.failed) ++d.failures;
    if (s.ms > 0) times.push_back(s.ms);
  }
  if (!times.empty()) {
    double sum = 0;
    for (double t : times) sum += t;
    d.mean_ms = sum / static_cast<double>(times.size());
    std::sort(times.begin(), times.end());
    // Nearest rank counts from 1: 20 times give rank 19, index 18; 2 times give ceil(1.9) = 2, the
    // larger one.
    size_t rank = static_cast<size_t>(std::ceil(0.95 * static_cast<double>(times.size())));
    d.p95_ms = times[std::max<size_t>(rank, 1) - 1];
  }
  return d;
}

// The year-first form sorts as text in date order, which the conditions on day in ReadDays and
// BuildRollups rely on.
std::string DayOf(int64_t unix) {
  return fmt::format("{:%Y-%m-%d}", std::chrono::sys_seconds(std::chrono::seconds(DayStart(unix))));
}

// No checks is kept apart from 0 percent, which means that each check failed; 200 checks with 60
// failures give 70.
std::optional<double> Percent(int64_t checks, int64_t failures) {
  if (checks <= 0) return std::nullopt;
  return 100.0 * static_cast<double>(checks - failures) / static_cast<double>(checks);
}

const Period* FindPeriod(std::string_view name) {
  for (const auto& p : kPeriods)
    if (name == p.name) return &p;
  return nullptr;
}

// Adds up checks and failures over the span and divides once, so a day with many checks weighs
// more than one with few. Today with 3 checks and 1 failure plus past days with 200 and 60 gives
// 142 of 203, about 69.95 percent.
std::optional<double> Uptime(const std::map<std::string, DayStats>& days,
                             const std::vector<Sample>& raw, int64_t now, const Period& period) {
  int64_t checks = 0, failures = 0;
  // 24 hours: the raw results alone, which are exact over that span.
  const int64_t from = period.days == 1 ? now - kDay : DayStart(now);
  for (const auto& s : raw) {
    // For the longer periods raw results before today are skipped: their day comes from the
    // roll-ups, and they would count twice.
    if (s.at < from || s.at > now) continue;
    ++checks;
    if (s.failed) ++failures;
  }
  // Starts at 1 because today came from raw: 7 days means today and the 6 before it, and 24h does
  // not enter the loop.
  for (int back = 1; back < period.days; ++back) {
    auto it = days.find(DayOf(DayStart(now) - back * kDay));
    if (it == days.end()) continue;
    checks += it->second.checks;
    failures += it->second.failures;
  }
  return Percent(checks, failures);
}

std::vector<std::optional<double>> DayBars(const std::map<std::string, DayStats>& days,
                                           const std::vector<Sample>& raw, int64_t now) {
  std::vector<std::optional<double>> out;
  // A day without a roll-up still takes its place as nullopt, so the list has kBarDays entries
  // with today last.
  for (int back = kBarDays - 1; back >= 1; --back) {
    auto it = days.find(DayOf(DayStart(now) - back * kDay));
    out.push_back(it == days.end() ? std::nullopt
                                   : Percent(it->second.checks, it->second.failures));
  }
  int64_t checks = 0, failures = 0;
  for (const auto& s : raw) {
    if (s.at < DayStart(now) || s.at > now) continue;
    ++checks;
    if (s.failed) ++failures;
  }
  out.push_back(Percent(checks, failures));
  return out;
}

Result<std::vector<Sample>> WebsiteSamples(sql::Db& db, uint64_t monitor_id, int64_t from,
                                           int64_t to) {
  auto m = record::FindById<models::WebsiteMonitor>(db, monitor_id);
  if (!m) return std::unexpected(m.error());
  std::optional<monitors::StatusSet> expected;
  // If no monitor is found, expected stays unset and WebsiteFailed falls back on its general
  // status rule.
  if (*m) expected = monitors::ExpectedStatusOf(**m);
  auto first = FirstResultIdFrom(db, from);
  if (!first) return std::unexpected(first.error());
  // The monitor's index with the id bound reads only this monitor's rows of the span.
  auto rows = db.Query(
      "SELECT created_at, response_time, error, status_code FROM website_monitor_logs "
      "WHERE website_monitor_id = ? AND id >= ? AND created_at >= ? AND created_at < ? "
      "AND deleted_at IS NULL ORDER BY id",
      {static_cast<int64_t>(monitor_id), *first, DbTime(from), DbTime(to)});
  if (!rows) return std::unexpected(rows.error());
  std::vector<Sample> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    Sample s;
    s.at = UnixOf(*r.Get("created_at"));
    s.failed =
        WebsiteFailed(r.Text("error"), r.Int("status_code"), expected ? &*expected : nullptr);
    s.ms = static_cast<double>(r.Int("response_time")) / 1e6;
    out.push_back(s);
  }
  return out;
}

Result<std::vector<Sample>> CronSamples(sql::Db& db, const std::string& job, int64_t from,
                                        int64_t to) {
  auto rows = db.Query(
      "SELECT timestamp, state FROM cron_logs WHERE job_name = ? AND timestamp >= ? AND timestamp "
      "< ? "
      "AND deleted_at IS NULL ORDER BY timestamp",
      {job, from, to});
  if (!rows) return std::unexpected(rows.error());
  std::vector<Sample> out;
  for (const auto& r : *rows) {
    std::string state = r.Text("state");
    if (!CronCounts(state)) continue;
    out.push_back({r.Int("timestamp"), CronFailure(state), 0});
  }
  return out;
}

Result<std::map<std::string, DayStats>> ReadDays(sql::Db& db, const std::string& kind,
                                                 const std::string& key,
                                                 const std::string& from_day) {
  auto rows = db.Query(
      "SELECT day, checks, failures, mean_ms, p95_ms FROM status_days "
      "WHERE kind = ? AND item_key = ? AND day >= ?",
      {kind, key, from_day});
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, DayStats> out;
  for (const auto& r : *rows) {
    DayStats d;
    d.checks = r.Int("checks");
    d.failures = r.Int("failures");
    double mean = 0, p95 = 0;
    record::FromValue(*r.Get("mean_ms"), mean);
    record::FromValue(*r.Get("p95_ms"), p95);
    d.mean_ms = mean;
    d.p95_ms = p95;
    out.emplace(r.Text("day"), d);
  }
  return out;
}

Result<int> BuildRollups(sql::Db& db, int64_t now) {
  int built = 0;
  const int64_t today = DayStart(now);
  // Oldest day first. Each day commits on its own, so after an error the finished ones stay and
  // the next run passes over them.
  for (int back = kRawDays; back >= 1; --back) {
    const int64_t start = today - back * kDay;
    // Yesterday (back == 1) is rolled up on each run to take in late results, so a first run on an
    // empty table answers 30 and a second run the same day answers 1.
    if (back > 1) {
      auto have = db.QueryRow("SELECT count(*) AS n FROM status_days WHERE kind = '' AND day = ?",
                              {DayOf(start)});
      if (!have) return std::unexpected(have.error());
      if (*have && (*have)->Int("n") > 0) continue;
    }
    if (auto st = RollUpDay(db, start); !st) return std::unexpected(st.error());
    ++built;
  }
  // Deletes strictly older days: on 2026-12-18 the cutoff is 2025-11-13, which stays, while
  // 2025-11-12 goes.
  auto old =
      db.Run("DELETE FROM status_days WHERE day < ?", {DayOf(today - kRollupKeepDays * kDay)});
  if (!old) return std::unexpected(old.error());
  return built;
}

}  // namespace qm::status
