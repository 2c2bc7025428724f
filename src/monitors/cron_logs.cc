/*
 * Judges cron jobs by the rhythm of their check-ins, and stores, lists and trims those check-ins.
 * The health functions are pure: they take the median gap between neighbouring rows, add it to the
 * latest timestamp, and compare the result with the clock passed in. They depend on lists ordered
 * by time, which LoadJob gets from SQL and FillHealth makes in memory. On the way in, KeepOutput
 * shortens a large body, and InsertCheckinBounded applies the job cap before storing a row and
 * trimming the job's older ones.
 */
#include "monitors/cron_logs.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/log.h"
#include "core/text.h"
#include "core/record.h"
#include "monitors/cron_job_rows.h"
#include "strutil/utf8.h"
#include "timeutil/duration_text.h"

namespace qm::monitors {

// Compares neighbours only, so the list must be ordered by time; the absolute value makes either
// direction work. The median keeps one long outage from stretching the interval: gaps of 60, 60
// and 3600 give 60.
double MedianFrequency(const CronLogs& logs) {
  if (logs.size() < 2) return 0;
  std::vector<double> gaps;
  gaps.reserve(logs.size() - 1);
  for (size_t i = 1; i < logs.size(); ++i) {
    gaps.push_back(std::fabs(static_cast<double>(logs[i].Timestamp) -
                             static_cast<double>(logs[i - 1].Timestamp)));
  }
  std::sort(gaps.begin(), gaps.end());
  size_t n = gaps.size();
  // With three gaps this is index 1. With two, 60 and 120, the line below averages indexes 0 and 1
  // to 90.
  if (n % 2 == 1) return gaps[n / 2];
  return (gaps[n / 2 - 1] + gaps[n / 2]) / 2;
}

std::string MedianFrequencyHuman(const CronLogs& logs) {
  // Scaling to nanoseconds before the cast keeps fractions of a second: 90.5 becomes "1m30.5s".
  double ns = MedianFrequency(logs) * static_cast<double>(timeutil::kSecond);
  return timeutil::FormatDuration(static_cast<timeutil::Duration>(ns));
}

models::CronLog MostRecentLog(const CronLogs& logs) {
  const models::CronLog* best = nullptr;
  for (const auto& l : logs)
    if (!best || l.Timestamp > best->Timestamp) best = &l;
  return best ? *best : models::CronLog{};
}

int64_t LastCheck(const CronLogs& logs) { return logs.empty() ? 0 : MostRecentLog(logs).Timestamp; }

// Timestamps 181, 91 and 0 have a median gap of 90.5, which is cut to 90, so the next run is
// expected at 271. A single check-in has median 0 and is expected at its own time.
int64_t ExpectedNextRun(const CronLogs& logs) {
  if (logs.empty()) return 0;
  return LastCheck(logs) + static_cast<int64_t>(MedianFrequency(logs));
}

// An empty list is expected at 0 and so is late at any positive time; IsHealthy avoids this by
// testing the median first.
bool IsLate(const CronLogs& logs, int64_t now) { return ExpectedNextRun(logs) < now; }

int64_t SecondsSinceLastExpectedRun(const CronLogs& logs, int64_t now) {
  return now - ExpectedNextRun(logs);
}

std::string LastCheckAgo(const CronLogs& logs, tmplfuncs::TimePoint now) {
  return tmplfuncs::RelativeTimeUnix(LastCheck(logs), now);
}

bool IsHealthy(const CronLogs& logs, int64_t now) {
  double m = MedianFrequency(logs);
  // Covers lists of fewer than two rows and rows that all share one timestamp. It also keeps the
  // division below from dividing by zero.
  if (m == 0) return true;
  if (!IsLate(logs, now)) return true;
  // For a 300 second job, 60 seconds overdue is 60/300 = 0.2 and still healthy; 61 seconds is
  // about 0.203 and unhealthy.
  return static_cast<double>(SecondsSinceLastExpectedRun(logs, now)) / m <= kLateTolerance;
}

// SQLite reads a negative LIMIT as no limit.
Result<std::vector<JobSummary>> JobSummaries(sql::Db& db) { return JobSummaries(db, -1, 0); }

Result<int64_t> CountJobs(sql::Db& db) {
  auto row = db.QueryRow(
      "SELECT count(DISTINCT job_name) AS n FROM cron_logs INDEXED BY idx_cron_logs_job_name "
      "WHERE deleted_at IS NULL");
  if (!row) return std::unexpected(row.error());
  return *row ? (*row)->Int("n") : 0;
}

Result<std::vector<JobSummary>> JobSummaries(sql::Db& db, int64_t limit, int64_t offset) {
  // The state column is neither grouped nor aggregated: with a single max(), SQLite takes it from
  // the row that holds the maximum. Adding another min() or max() would break that pairing.
  auto rows = db.Query(
      "SELECT job_name, max(timestamp) as timestamp, state FROM cron_logs "
      "INDEXED BY idx_cron_logs_job_name WHERE deleted_at IS NULL GROUP BY job_name "
      "ORDER BY job_name LIMIT ? OFFSET ?",
      {limit, offset});
  if (!rows) return std::unexpected(rows.error());
  std::vector<JobSummary> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    JobSummary s;
    // Values are read by position, so these indexes must follow the order of the SELECT list.
    record::FromValue(row.values[0], s.JobName);
    int64_t ts = 0;
    record::FromValue(row.values[1], ts);
    s.Timestamp = std::to_string(ts);
    record::FromValue(row.values[2], s.State);
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<std::string>> DistinctJobs(sql::Db& db) {
  auto rows = JobSummaries(db);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> names;
  names.reserve(rows->size());
  for (auto& r : *rows) names.push_back(std::move(r.JobName));
  return names;
}

namespace {
// Every column but the output, which can be 100 KiB a row: health never needs it.
constexpr const char* kCheckinColumns =
    "id, created_at, updated_at, deleted_at, job_name, state, timestamp, ip, user_agent, "
    "output_bytes, exit_status";

// One job's live check-ins, newest first. The job-name index is named because the
// state and deleted_at indexes select far more rows, and the planner has no statistics
// to tell them apart.
Result<CronLogs> LoadJob(sql::Db& db, const std::string& job_name, bool complete_only, int64_t limit,
                         const std::string& extra_columns = "", const std::string& output_like = "") {
  // The id breaks ties between equal timestamps, so the order is stable. Job name and search text
  // are bound as arguments; only fixed text and the numeric limit are joined into the query.
  std::string q = std::string("SELECT ") + kCheckinColumns + extra_columns +
                  " FROM cron_logs INDEXED BY idx_cron_logs_job_name WHERE job_name = ? AND "
                  "deleted_at IS NULL" +
                  std::string(complete_only ? " AND state = 'complete'" : "") +
                  std::string(output_like.empty() ? "" : " AND output LIKE ? ESCAPE '\\'") +
                  " ORDER BY timestamp DESC, id DESC";
  if (limit >= 0) q += " LIMIT " + std::to_string(limit);
  // Arguments are bound in the order of the placeholders: the job name, then the pattern if there
  // is one.
  std::vector<sql::Value> args{job_name};
  if (!output_like.empty()) args.push_back(output_like);
  auto rows = db.Query(q, args);
  if (!rows) return std::unexpected(rows.error());
  CronLogs out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(record::FromRow<models::CronLog>(row));
  return out;
}

// Builds a "contains" pattern in which the searched text stands for itself: 5%_a becomes %5\%\_a%.
// The escape character must match the ESCAPE clause in LoadJob.
std::string LikePattern(const std::string& text) {
  std::string p = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') p += '\\';
    p += c;
  }
  return p + "%";
}
}  // namespace

Result<CronLogs> JobCheckinsWithOutputTail(sql::Db& db, const std::string& job_name, int64_t limit,
                                           const std::string& search) {
  // The alias lets the shortened text land in the Output field. The LIKE condition still searches
  // the whole stored output, because SQLite resolves a name in WHERE to a column before an alias.
  return LoadJob(db, job_name, false, limit, ", substr(output, -400) AS output",
                 search.empty() ? "" : LikePattern(search));
}

Result<std::optional<models::CronLog>> JobCheckin(sql::Db& db, const std::string& job_name, uint64_t id) {
  // Both the name and the id must match, so an id belonging to another job is not found under this
  // one.
  return record::First<models::CronLog>(db, "job_name = ? AND id = ?", {job_name, static_cast<int64_t>(id)});
}

// Start and failure check-ins are left out, as they would split the gaps between completed runs
// and shorten the median.
Result<CronLogs> CompleteCheckins(sql::Db& db, const std::string& job_name) {
  return LoadJob(db, job_name, true, kCronLogsLimit);
}

Result<CronLogs> JobCheckins(sql::Db& db, const std::string& job_name, int64_t limit) {
  return LoadJob(db, job_name, false, limit);
}

Status FillHealth(sql::Db& db, std::vector<JobSummary>& rows, int64_t now) {
  // A plain scan is far cheaper here than any of the single-column indexes; each job's 100
  // newest are then picked in memory.
  auto res = db.Query(
      "SELECT job_name, timestamp FROM cron_logs NOT INDEXED "
      "WHERE deleted_at IS NULL AND state = 'complete'");
  if (!res) return std::unexpected(res.error());
  std::map<std::string, CronLogs> by_job;
  for (const auto& row : *res) {
    // Only the name and timestamp are filled, which is all the health arithmetic reads.
    models::CronLog l;
    record::FromValue(row.values[0], l.JobName);
    record::FromValue(row.values[1], l.Timestamp);
    by_job[l.JobName].push_back(std::move(l));
  }
  for (auto& [name, logs] : by_job) {
    auto newest_first = [](const models::CronLog& a, const models::CronLog& b) { return a.Timestamp > b.Timestamp; };
    if (logs.size() > static_cast<size_t>(kCronLogsLimit)) {
      // Orders just the 100 newest rows and leaves the rest unsorted, to be dropped by the resize.
      // Cutting before ordering would keep arbitrary rows.
      std::partial_sort(logs.begin(), logs.begin() + kCronLogsLimit, logs.end(), newest_first);
      logs.resize(kCronLogsLimit);
    } else {
      std::sort(logs.begin(), logs.end(), newest_first);
    }
  }
  for (auto& r : rows) {
    auto it = by_job.find(r.JobName);
    // A job without complete check-ins is missing from the map and counts as healthy, the same
    // answer IsHealthy gives for an empty list.
    r.IsHealthy = it == by_job.end() || IsHealthy(it->second, now);
  }
  return Ok();
}

// Runs one query per job on top of the one for the names, so that one job's failure need not lose
// the others.
Result<UnhealthyResult> UnhealthyJobs(sql::Db& db, int64_t now) {
  auto names = DistinctJobs(db);
  if (!names) return std::unexpected(names.error());
  UnhealthyResult out;
  for (const auto& name : *names) {
    auto logs = CompleteCheckins(db, name);
    if (!logs) {
      QM_LOG("ERROR loading check-ins of job {}: {}", text::QuoteCut(name), logs.error().message);
      out.status = std::unexpected(logs.error());
      continue;
    }
    out.status = Ok();
    if (!IsHealthy(*logs, now)) out.names.push_back(name);
  }
  return out;
}

void KeepOutput(std::string_view body, models::CronLog& log) {
  // Records the full size before any cutting. The run page compares it with the stored text to
  // tell whether output was cut or dropped.
  log.OutputBytes = static_cast<int64_t>(body.size());
  if (body.size() <= kMaxOutputBytes) {
    log.Output = std::string(body);
    return;
  }
  // That is 51200 - 64 = 51136 bytes a side, which leaves 128 bytes for the note within the limit.
  const size_t half = kMaxOutputBytes / 2 - 64;  // room for the note
  std::string_view head = body.substr(0, strutil::Utf8PrefixLength(body, half));
  // The tail may begin inside a character, so leading UTF-8 continuation bytes (those of the form
  // 10xxxxxx) are removed next.
  std::string_view tail = body.substr(body.size() - half);
  while (!tail.empty() && (static_cast<unsigned char>(tail[0]) & 0xC0) == 0x80) tail.remove_prefix(1);
  log.Output = std::string(head);
  // Counted from the actual lengths of both parts, after their trimming. An ASCII body of 200000
  // bytes reports 200000 - 2 * 51136 = 97728.
  log.Output += fmt::format("\n[... {} bytes cut ...]\n", body.size() - head.size() - tail.size());
  log.Output += tail;
}

// With `keep` 10 the subquery skips 9 and finds the tenth newest row with output; rows with lower
// ids are emptied. With fewer such rows it yields NULL, and a comparison with NULL matches
// nothing. `keep` must be at least 1. OutputBytes is left as it was.
Status DropOldOutputs(sql::Db& db, const std::string& job_name, int64_t keep) {
  auto r = db.Run(
      "UPDATE cron_logs SET output = '' WHERE job_name = ? AND output != '' AND id < (SELECT id FROM "
      "cron_logs INDEXED BY idx_cron_logs_job_name WHERE job_name = ? AND output != '' ORDER BY id DESC "
      "LIMIT 1 OFFSET ?)",
      {job_name, job_name, keep - 1});
  if (!r) return std::unexpected(r.error());
  return Ok();
}

Status InsertCheckin(sql::Db& db, models::CronLog& log) { return record::Insert(db, log); }

Result<bool> InsertCheckinBounded(sql::Db& db, models::CronLog& log, int64_t max_jobs,
                                  int64_t keep, const models::CronJob* declare) {
  // Under the connection's lock, so two first check-ins cannot pass the cap together.
  auto lock = db.Acquire();
  auto known = db.QueryRow(
      "SELECT 1 FROM cron_logs INDEXED BY idx_cron_logs_job_name WHERE job_name = ? AND "
      "deleted_at IS NULL LIMIT 1",
      {log.JobName});
  if (!known) return std::unexpected(known.error());
  // The cap concerns new jobs only: a job with a live check-in goes on being accepted when the cap
  // is reached.
  if (!*known) {
    auto jobs = CountJobs(db);
    if (!jobs) return std::unexpected(jobs.error());
    // The count does not include this check-in: with a cap of 1000, a count of 999 lets the new
    // job in and 1000 refuses it.
    if (*jobs >= max_jobs) return false;
    if (declare) {
      if (auto st = InsertCronJobIfMissing(db, *declare); !st) return std::unexpected(st.error());
    }
  }
  if (auto st = record::Insert(db, log); !st) return std::unexpected(st.error());
  // A job's page and health read its 100 newest rows; older ones past `keep` only cost disk.
  auto trimmed = db.Run(
      "DELETE FROM cron_logs WHERE job_name = ? AND id <= (SELECT id FROM cron_logs INDEXED BY "
      "idx_cron_logs_job_name WHERE job_name = ? ORDER BY id DESC LIMIT 1 OFFSET ?)",
      {log.JobName, log.JobName, keep});
  if (!trimmed) return std::unexpected(trimmed.error());
  return true;
}

}  // namespace qm::monitors
