#pragma once
// Uptime history of website monitors and cron jobs: one roll-up row per UTC day per monitor
// or job (checks, failures, mean and p95 response time), kept 400 days, built by a
// scheduled job from the raw results (website results are kept 30 days); and the uptime of a
// period computed from the roll-ups of its complete days plus today's raw results.
//
// What counts: a website check fails when it has an error or a status outside the
// monitor's expected set. A cron check-in counts when its state is "complete" (a check) or
// "fail", "failed" or "error" (a failed check); other states ("start", "run") do not count.
//
// Every function takes "now" (Unix seconds) so tests fix the clock. As thread-safe as the Db.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/sqlite.h"

namespace qm::status {

inline constexpr int64_t kDay = 86400;
inline constexpr int kRollupKeepDays = 400;
inline constexpr int kRawDays = 30;  // how far back raw results can be rolled up
inline constexpr int kBarDays = 90;

struct Sample {
  int64_t at = 0;  // Unix seconds
  bool failed = false;
  double ms = 0;  // response time; 0 when none (cron, or no answer)
};

struct DayStats {
  int64_t checks = 0, failures = 0;
  double mean_ms = 0, p95_ms = 0;
};

// Checks, failures, and the mean and p95 (nearest rank) of the positive response times.
DayStats Summarize(const std::vector<Sample>& samples);

// "2026-12-18" for the UTC day holding `unix`; and the start of that day.
std::string DayOf(int64_t unix);
inline int64_t DayStart(int64_t unix) { return unix - ((unix % kDay) + kDay) % kDay; }

// Percent of checks that did not fail; nullopt without checks.
std::optional<double> Percent(int64_t checks, int64_t failures);

// The periods shown: 24 hours (raw results only) and 7, 30 and 90 days (the roll-ups of the
// days before today plus today's raw results).
struct Period {
  const char* name;  // "24h", "7d", "30d", "90d"
  int days;
};
inline constexpr Period kPeriods[] = {{"24h", 1}, {"7d", 7}, {"30d", 30}, {"90d", 90}};
const Period* FindPeriod(std::string_view name);

// The uptime over `period` at `now` from `days` (roll-ups by day) and `raw` (the raw results
// of at least the last 24 hours and of today).
std::optional<double> Uptime(const std::map<std::string, DayStats>& days,
                             const std::vector<Sample>& raw, int64_t now, const Period& period);

// Per day of the last kBarDays days (oldest first, today last): its uptime, from the
// roll-ups and, for today, the raw results.
std::vector<std::optional<double>> DayBars(const std::map<std::string, DayStats>& days,
                                           const std::vector<Sample>& raw, int64_t now);

// Raw results of one monitor or job in [from, to).
Result<std::vector<Sample>> WebsiteSamples(sql::Db& db, uint64_t monitor_id, int64_t from,
                                           int64_t to);
Result<std::vector<Sample>> CronSamples(sql::Db& db, const std::string& job, int64_t from,
                                        int64_t to);

// The stored roll-ups of one monitor or job from `from_day` on.
Result<std::map<std::string, DayStats>> ReadDays(sql::Db& db, const std::string& kind,
                                                 const std::string& key,
                                                 const std::string& from_day);

// The scheduled job: rolls up yesterday (again) and every earlier day within kRawDays that
// has no roll-up yet, for every monitor and job; removes roll-ups older than
// kRollupKeepDays. Answers how many days were rolled up.
Result<int> BuildRollups(sql::Db& db, int64_t now);

}  // namespace qm::status
