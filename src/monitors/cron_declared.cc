/*
 * Holds the rules for what a cron job declares about itself and for judging its check-ins against
 * that. ApplyDeclaration() validates the text form and merges it into a CronJob; MakePlan() later
 * parses the stored schedule and zone into a Plan, which Evaluate() combines with the check-ins
 * and the current time to find the due time and lateness. PairRuns(), OutputTail() and
 * FormatInZone() prepare data for alert texts and run checks. Check-ins are expected newest first,
 * and 0 stands for "no time" throughout.
 */
#include "monitors/cron_declared.h"

#include <charconv>

#include <fmt/format.h>

#include "timeutil/duration.h"
#include "timeutil/duration_text.h"

namespace qm::monitors {

Result<int64_t> ParseSeconds(const std::string& field, const std::string& text, int64_t min, int64_t max) {
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  // A plain integer is taken as seconds, so "90" gives 90. Text that is not wholly an integer, or
  // one too large for int64_t, is tried as a duration instead.
  if (ec != std::errc() || end != text.data() + text.size()) {
    auto d = timeutil::ParseDuration(text);
    if (!d) return Failf("{}: {}", field, d.error().message);
    if (*d % timeutil::kSecond != 0) return Failf("{}: whole seconds only", field);
    secs = *d / timeutil::kSecond;
  }
  if (secs < min || secs > max) {
    return Failf("{}: must be between {} and {}", field, timeutil::FormatDuration(min * timeutil::kSecond),
                 timeutil::FormatDuration(max * timeutil::kSecond));
  }
  return secs;
}

Status ApplyDeclaration(const DeclarationText& d, models::CronJob& job) {
  for (const auto& [name, value] : {std::pair{"schedule", &d.schedule}, std::pair{"tz", &d.tz},
                                    std::pair{"period", &d.period}, std::pair{"grace", &d.grace}}) {
    if (value->size() > kMaxDeclaredValueBytes) return Failf("{}: longer than {} bytes", name, kMaxDeclaredValueBytes);
  }
  if (!d.schedule.empty() && !d.period.empty()) return Fail("schedule and period: declare one of them");
  // Changes go to a copy that replaces job at the very end, so a rejected declaration leaves it
  // untouched. Fields not given keep their stored values.
  models::CronJob out = job;
  if (!d.schedule.empty()) {
    auto s = cron::Schedule::Parse(d.schedule);
    if (!s) return Failf("schedule: {}", s.error().message);
    out.Schedule = d.schedule;
    // Schedule and period exclude each other, so setting one clears the other; a leftover schedule
    // would win in NextAfter().
    out.Period = 0;
  }
  if (!d.period.empty()) {
    auto p = ParseSeconds("period", d.period, kMinPeriod, kMaxPeriod);
    if (!p) return std::unexpected(p.error());
    out.Period = *p;
    out.Schedule.clear();
    out.TimeZone.clear();
  }
  if (!d.tz.empty()) {
    // Tests the merged value, so a zone may be sent alone for a job whose schedule is already
    // stored. Sent with a period it fails, because the period has just cleared the schedule.
    if (out.Schedule.empty()) return Fail("tz: a time zone needs a schedule");
    auto z = cron::Zone::Load(d.tz);
    if (!z) return Failf("tz: {}", z.error().message);
    out.TimeZone = d.tz;
  } else if (!d.schedule.empty()) {
    out.TimeZone.clear();  // a new schedule without a zone is read in UTC
  }
  if (!d.grace.empty()) {
    auto g = ParseSeconds("grace", d.grace, 0, kMaxGrace);
    if (!g) return std::unexpected(g.error());
    out.Grace = *g;
  }
  job = std::move(out);
  return Ok();
}

// A grace of 0 counts as declared. A job with only a grace is still checked, against its learned
// interval.
bool IsDeclared(const models::CronJob& job) {
  return !job.Schedule.empty() || job.Period > 0 || job.Grace >= 0;
}

int64_t EffectiveGrace(const models::CronJob& job) { return job.Grace >= 0 ? job.Grace : kDefaultGrace; }

Result<Plan> MakePlan(const models::CronJob& job) {
  Plan p;
  p.job = job;
  if (!job.Schedule.empty()) {
    auto s = cron::Schedule::Parse(job.Schedule);
    if (!s) return std::unexpected(s.error());
    p.schedule = std::move(*s);
  }
  if (!job.TimeZone.empty()) {
    auto z = cron::Zone::Load(job.TimeZone);
    if (!z) return std::unexpected(z.error());
    p.zone = std::move(*z);
  }
  return p;
}

int64_t Plan::NextAfter(int64_t after) const {
  using std::chrono::system_clock;
  if (schedule) {
    auto t = schedule->Next(system_clock::from_time_t(static_cast<time_t>(after)), zone);
    // The schedule has no further run; callers take 0 as "none" and skip their check.
    if (t == cron::TimePoint::max()) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  }
  if (job.Period > 0) return after + job.Period;
  return 0;
}

JobState Evaluate(const Plan& plan, const CronLogs& logs, int64_t now) {
  JobState st;
  const int64_t grace = EffectiveGrace(plan.job);
  const models::CronLog* newest = logs.empty() ? nullptr : &logs.front();
  // A declaration or resume newer than the last check-in restarts the clock. With a newest
  // check-in at 1000, DeclaredAt 5000, a period of 3600 and a grace of 300, the run is due at 8600
  // and late from 8900.
  st.reference = std::max(newest ? newest->Timestamp : 0, plan.job.DeclaredAt);
  for (const auto& l : logs) {
    if (IsStartState(l.State)) continue;
    st.last_failed = IsFailState(l.State);
    break;
  }
  // Keeps the earliest deadline, with 0 meaning none set yet.
  auto late_from = [&](int64_t t) { st.late_at = st.late_at == 0 ? t : std::min(st.late_at, t); };
  if (newest && IsStartState(newest->State)) {
    st.running = true;
    late_from(newest->Timestamp + grace);
  }
  if (plan.schedule || plan.job.Period > 0) {
    if (st.reference > 0) st.due = plan.NextAfter(st.reference);
  } else {
    // With no schedule or period the interval is learned, from "complete" check-ins alone, so
    // starts and failures do not distort it.
    CronLogs complete;
    for (const auto& l : logs)
      if (l.State == "complete") complete.push_back(l);
    if (MedianFrequency(complete) > 0) st.due = ExpectedNextRun(complete);
  }
  if (st.due > 0) late_from(st.due + grace);
  st.late = st.late_at != 0 && now >= st.late_at;
  st.run_overdue = st.running && now >= newest->Timestamp + grace;
  return st;
}

// Going newest first, an end is met before its start. End 5, start 4, start 3, end 2 gives the
// runs (5,4), (none,3) and (2,none). The runs point into logs, which must outlive them.
std::vector<Run> PairRuns(const CronLogs& logs) {
  std::vector<Run> runs;
  bool open_end = false;  // the last run pushed is an end still waiting for its start
  for (const auto& l : logs) {
    if (IsStartState(l.State)) {
      if (open_end) {
        runs.back().start = &l;
      } else {
        runs.push_back(Run{nullptr, &l});
      }
      open_end = false;
    } else {
      runs.push_back(Run{&l, nullptr});
      open_end = true;
    }
  }
  return runs;
}

std::string OutputTail(const std::string& output, int lines, size_t max_bytes) {
  std::string_view s(output);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  size_t start = s.size();
  int n = 0;
  while (start > 0) {
    const size_t nl = s.rfind('\n', start - 1);
    if (nl == std::string_view::npos) {
      start = 0;
      break;
    }
    // For "a\nb\nc" and two lines, the second newline found from the back is the one after "a", so
    // the tail is "b\nc".
    if (++n == lines) {
      start = nl + 1;
      break;
    }
    start = nl;
  }
  if (start < s.size() && s[start] == '\n') ++start;
  s.remove_prefix(start);
  if (s.size() > max_bytes) {
    // The byte cut can land inside a UTF-8 character; the loop below drops its leftover
    // continuation bytes.
    s.remove_prefix(s.size() - max_bytes);
    while (!s.empty() && (static_cast<unsigned char>(s[0]) & 0xC0) == 0x80) s.remove_prefix(1);
  }
  return std::string(s);
}

std::string FormatInZone(int64_t unix_seconds, const cron::Zone& zone) {
  const int64_t local = unix_seconds + zone.OffsetAt(unix_seconds);
  // Rounds down for times before 1970: local -1 gives day -1 and second 86399, which is 23:59:59
  // on 1969-12-31.
  const int64_t days = local / 86400 - (local % 86400 < 0);
  const int64_t secs = local - days * 86400;
  int y, m, d;
  cron::CivilFromDays(days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {}", y, m, d, secs / 3600, secs % 3600 / 60, secs % 60,
                     zone.name());
}

}  // namespace qm::monitors
