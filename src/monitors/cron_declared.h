#pragma once
// Declared cron jobs: a schedule (a cron expression read in an IANA time zone) or a period,
// a grace time, pause, and the optional "ran too often" / "finished too fast" checks. Parses
// what a first check-in or the job page declares, and judges a job from its recent check-ins.
//
// A job without a declaration (no CronJob row, or a row declaring neither schedule, period
// nor grace) is judged by the learned interval of cron_logs.h, unchanged.
// Thread safety: pure functions; a Plan is immutable once made.
#include <optional>
#include <string>

#include "core/error.h"
#include "cron/schedule.h"
#include "cron/zone.h"
#include "models/monitor.h"
#include "monitors/cron_logs.h"

namespace qm::monitors {

// Grace when a schedule or period is declared without one.
inline constexpr int64_t kDefaultGrace = 300;
inline constexpr int64_t kMaxGrace = 7 * 86400;
inline constexpr int64_t kMinPeriod = 60;
inline constexpr int64_t kMaxPeriod = 366 * 86400;
// Each declared value as received (query parameter or form field); longer ones are refused.
inline constexpr size_t kMaxDeclaredValueBytes = 128;

// The declaration as text. Durations are whole seconds ("300") or duration text ("5m",
// "1h30m"); an empty field leaves that part as it is.
struct DeclarationText {
  std::string schedule;
  std::string tz;
  std::string period;
  std::string grace;
  bool Empty() const { return schedule.empty() && tz.empty() && period.empty() && grace.empty(); }
};

// Applies `d` to `job`. A schedule replaces a period and the reverse; a zone without a
// schedule is refused. Errors name the field, e.g.
//   schedule: bad cron expression "61 * * * *": minute: 61 is out of range 0-59
//   tz: unknown time zone "Mars/Base"
//   grace: must be between 0s and 168h0m0s
Status ApplyDeclaration(const DeclarationText& d, models::CronJob& job);
// A duration field: whole seconds or duration text, within [min, max] seconds.
Result<int64_t> ParseSeconds(const std::string& field, const std::string& text, int64_t min, int64_t max);

// Whether the row declares a schedule, a period or a grace (else: the learned interval).
bool IsDeclared(const models::CronJob& job);
int64_t EffectiveGrace(const models::CronJob& job);

// A declared job made ready to evaluate: its schedule parsed and zone loaded.
struct Plan {
  models::CronJob job;
  std::optional<cron::Schedule> schedule;
  cron::Zone zone = cron::Zone::Utc();
  // The first expected run strictly after `after` (Unix seconds): by schedule or period;
  // 0 when the job has neither.
  int64_t NextAfter(int64_t after) const;
};
Result<Plan> MakePlan(const models::CronJob& job);

// How a job stands at `now`.
struct JobState {
  bool late = false;
  bool running = false;      // the newest check-in is a start (state "run")
  bool run_overdue = false;  // ...and it is older than the grace time
  bool last_failed = false;  // the newest finished run failed
  int64_t reference = 0;     // what the next run counts from: the newest check-in or the declaration
  int64_t due = 0;           // the expected run the job is waiting for; 0 = none known
  int64_t late_at = 0;       // the first second the job counts as late; 0 = never
};

// Judges a declared job from its check-ins of every state, newest first (a job page's list).
// Late from due + grace on (a check-in must come before then), or when a started run has not
// finished within the grace time (late from start + grace). A job with neither schedule nor period
// but a grace takes its due time from the learned interval of its complete check-ins.
JobState Evaluate(const Plan& plan, const CronLogs& logs, int64_t now);

// One run as shown on the job page: a finishing check-in with the start that preceded it.
struct Run {
  const models::CronLog* end = nullptr;    // complete, fail or any other non-start state
  const models::CronLog* start = nullptr;  // the "run" check-in just before it, if any
  int64_t Duration() const { return start && end ? end->Timestamp - start->Timestamp : -1; }
};
// Pairs check-ins (newest first) into runs, newest first; a start without an end yet is a
// run whose `end` is null.
std::vector<Run> PairRuns(const CronLogs& logs);

// Whether the state counts as a failure ("fail"); exit statuses were folded into it.
inline bool IsFailState(const std::string& s) { return s == "fail"; }
inline bool IsStartState(const std::string& s) { return s == "run"; }

// The last `lines` lines of `output`, at most `max_bytes` (cut on a character boundary).
std::string OutputTail(const std::string& output, int lines, size_t max_bytes);

// Instants as text for the pages and alerts: "2026-12-20 09:00:00 Europe/Berlin".
std::string FormatInZone(int64_t unix_seconds, const cron::Zone& zone);

}  // namespace qm::monitors
