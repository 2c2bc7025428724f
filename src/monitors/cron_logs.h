#pragma once
// Cron job check-ins: the health arithmetic over a job's recent check-ins and the queries
// that list jobs. A job has no row of its own; it is the set of its `cron_logs` rows.
//
// Every CronLogs list is newest first (ordered by timestamp descending) and holds at most
// 100 rows. "now" is always passed in as Unix seconds so tests can fix the clock.
// Thread safety: the pure functions are; the queries run on the given Db.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/sqlite.h"
#include "models/monitor.h"
#include "tmplfuncs/relative_time.h"

namespace qm::monitors {

using CronLogs = std::vector<models::CronLog>;

// A job counts as unhealthy once overdue by more than this share of its median gap.
inline constexpr double kLateTolerance = 0.2;
inline constexpr int64_t kCronLogsLimit = 100;

// Bounds of the open check-in route. Every key shares one set of jobs, so the job cap is
// also what one key can create.
inline constexpr size_t kMaxCheckinFieldBytes = 256;   // job name (400 beyond); state,
                                                       // User-Agent, address are cut
inline constexpr int64_t kMaxCronJobs = 1000;          // distinct live jobs (403 beyond)
inline constexpr int64_t kMaxCheckinsPerJob = 500;     // newest kept per job
// A check-in's output (its POST body): at most this much is kept, the start and the end
// with a note of what was cut between; older check-ins of a job lose their output past
// the newest kOutputsKeptPerJob.
inline constexpr size_t kMaxOutputBytes = 100 * 1024;
inline constexpr int64_t kOutputsKeptPerJob = 10;
// The body the check-in route reads at most (413 beyond).
inline constexpr size_t kMaxCheckinBodyBytes = 1024 * 1024;

// Median of the gaps between successive timestamps, in seconds; 0 with fewer than 2 rows.
double MedianFrequency(const CronLogs& logs);
// The median as duration text ("5m0s"), truncated to whole nanoseconds first.
std::string MedianFrequencyHuman(const CronLogs& logs);
// The row with the greatest Timestamp (the first of equals); an empty row for an empty list.
models::CronLog MostRecentLog(const CronLogs& logs);
// Latest timestamp + the median truncated to whole seconds; 0 for an empty list.
int64_t ExpectedNextRun(const CronLogs& logs);
bool IsLate(const CronLogs& logs, int64_t now);
int64_t SecondsSinceLastExpectedRun(const CronLogs& logs, int64_t now);
int64_t LastCheck(const CronLogs& logs);
std::string LastCheckAgo(const CronLogs& logs, tmplfuncs::TimePoint now);
bool IsHealthy(const CronLogs& logs, int64_t now);

// One row of the jobs list: the latest check-in of each job.
struct JobSummary {
  std::string JobName;
  std::string Timestamp;  // decimal Unix seconds, as the aggregate returns it
  std::string State;
  bool IsHealthy = false;
};

// Every job with live check-ins, by ascending name.
Result<std::vector<JobSummary>> JobSummaries(sql::Db& db);
// One page of them: at most `limit` rows after the first `offset`.
Result<std::vector<JobSummary>> JobSummaries(sql::Db& db, int64_t limit, int64_t offset);
// How many jobs have live check-ins.
Result<int64_t> CountJobs(sql::Db& db);
Result<std::vector<std::string>> DistinctJobs(sql::Db& db);

// The job's complete check-ins, newest first, at most 100.
Result<CronLogs> CompleteCheckins(sql::Db& db, const std::string& job_name);
// The job's check-ins of every state, newest first; limit < 0 means all of them.
Result<CronLogs> JobCheckins(sql::Db& db, const std::string& job_name, int64_t limit);

// The same with the last 400 characters of each output in Output (for previews); with a
// non-empty `search`, only check-ins whose output contains it (ASCII case-insensitive).
Result<CronLogs> JobCheckinsWithOutputTail(sql::Db& db, const std::string& job_name, int64_t limit,
                                           const std::string& search);
// One live check-in of the job with its whole output; nullopt when the job has no such row.
Result<std::optional<models::CronLog>> JobCheckin(sql::Db& db, const std::string& job_name, uint64_t id);

// Fills IsHealthy of every row from one query over the complete check-ins of all jobs
// (the 100 newest of each), for the list page.
Status FillHealth(sql::Db& db, std::vector<JobSummary>& rows, int64_t now);

// Names of unhealthy jobs judged on their complete check-ins. A job whose query fails is
// logged and skipped; the error of the last job's query is returned with the list.
struct UnhealthyResult {
  std::vector<std::string> names;
  Status status = Ok();
};
Result<UnhealthyResult> UnhealthyJobs(sql::Db& db, int64_t now);

// Sets log.Output and log.OutputBytes from a body: all of it up to kMaxOutputBytes, else its
// first and last halves around a line "[... N bytes cut ...]", never splitting a character.
void KeepOutput(std::string_view body, models::CronLog& log);
// Empties the output of the job's check-ins older than its `keep` newest with output.
Status DropOldOutputs(sql::Db& db, const std::string& job_name, int64_t keep);

// Stores one check-in received now.
Status InsertCheckin(sql::Db& db, models::CronLog& log);

// Stores one check-in unless it would start job number `max_jobs` + 1 (answer false, nothing
// stored); then removes the job's rows beyond its `keep` newest. When the check-in starts a
// new job and `declare` is given, that declaration is stored with it (unless the job page
// declared one first).
Result<bool> InsertCheckinBounded(sql::Db& db, models::CronLog& log, int64_t max_jobs = kMaxCronJobs,
                                  int64_t keep = kMaxCheckinsPerJob,
                                  const models::CronJob* declare = nullptr);

}  // namespace qm::monitors
