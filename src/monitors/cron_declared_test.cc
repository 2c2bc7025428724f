// Declared cron jobs: parsing declarations, judging lateness on fixed clocks, pairing runs,
// keeping outputs, and the alert job's declared part on a real main database.
#include "monitors/cron_declared.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/record.h"
#include "cron/zone.h"
#include "models/alert.h"
#include "monitors/cron_alerts.h"
#include "monitors/cron_job_rows.h"
#include "monitors/jobs.h"
#include "testsupport/main_db.h"
#include "settings/settings.h"

namespace qm::monitors {
namespace {

using ::testing::HasSubstr;

int64_t Utc(int y, int mo, int d, int h, int mi, int s = 0) {
  return cron::DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

bool HaveZones() { return std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin"); }

models::CronLog Log(int64_t ts, std::string state, uint64_t id = 0) {
  models::CronLog l;
  l.Model.ID = id;
  l.Timestamp = ts;
  l.State = std::move(state);
  return l;
}

Plan PlanOf(DeclarationText d) {
  models::CronJob j;
  j.JobName = "job";
  auto st = ApplyDeclaration(d, j);
  EXPECT_TRUE(st) << st.error().message;
  auto p = MakePlan(j);
  EXPECT_TRUE(p);
  return *p;
}

TEST(CronDeclaration, FieldsAreCheckedAndNamed) {
  struct Case {
    DeclarationText d;
    std::string error;  // empty: accepted
    std::string schedule = "", tz = "";
    int64_t period = 0, grace = 0;
  } cases[] = {
      {{"0 9 * * *", "Europe/Berlin", "", "30"}, "", "0 9 * * *", "Europe/Berlin", 0, 30},
      {{"*/5 * * * *", "", "", "2m"}, "", "*/5 * * * *", "", 0, 120},
      {{"", "", "1h", ""}, "", "", "", 3600, -1},
      {{"", "", "", "1h30m"}, "", "", "", 0, 5400},
      {{"61 * * * *", "", "", ""}, "schedule: bad cron expression \"61 * * * *\": minute: 61 is out of range 0-59"},
      {{"0 9 * * *", "Mars/Base", "", ""}, "tz: unknown time zone \"Mars/Base\""},
      {{"0 9 * * *", "../../etc/passwd", "", ""}, "tz: unknown time zone"},
      {{"", "Europe/Berlin", "", ""}, "tz: a time zone needs a schedule"},
      {{"0 9 * * *", "", "1h", ""}, "schedule and period: declare one of them"},
      {{"", "", "10s", ""}, "period: must be between 1m0s and 8784h0m0s"},
      {{"", "", "", "-5"}, "grace: must be between 0s and 168h0m0s"},
      {{"", "", "", "1.5s"}, "grace: whole seconds only"},
      {{"", "", "", "soon"}, "grace: time: invalid duration \"soon\""},
      {{std::string(129, '*'), "", "", ""}, "schedule: longer than 128 bytes"},
  };
  for (const auto& c : cases) {
    models::CronJob j;
    auto st = ApplyDeclaration(c.d, j);
    if (!c.error.empty()) {
      ASSERT_FALSE(st) << c.d.schedule << "|" << c.d.tz << "|" << c.d.period << "|" << c.d.grace;
      EXPECT_THAT(st.error().message, HasSubstr(c.error));
      continue;
    }
    if (!HaveZones() && !c.d.tz.empty()) continue;
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(j.Schedule, c.schedule);
    EXPECT_EQ(j.TimeZone, c.tz);
    EXPECT_EQ(j.Period, c.period);
    EXPECT_EQ(j.Grace, c.grace);
  }
}

// "0 9 * * *" in Berlin, 30 s grace: 09:00 Berlin is 08:00 UTC in winter and 07:00 in summer.
TEST(CronDeclaration, LateExactlyAfterScheduleAndGraceInTheJobsZone) {
  if (!HaveZones()) GTEST_SKIP() << "no zone files";
  Plan plan = PlanOf({"0 9 * * *", "Europe/Berlin", "", "30"});
  for (auto [last, due] : {std::pair{Utc(2026, 12, 19, 8, 0, 10), Utc(2026, 12, 20, 8, 0)},
                           std::pair{Utc(2026, 7, 1, 7, 0, 5), Utc(2026, 7, 2, 7, 0)},
                           std::pair{Utc(2026, 3, 28, 8, 0, 5), Utc(2026, 3, 29, 7, 0)}}) {
    CronLogs logs{Log(last, "complete")};
    EXPECT_EQ(Evaluate(plan, logs, due).due, due);
    EXPECT_FALSE(Evaluate(plan, logs, due + 29).late) << due;
    JobState st = Evaluate(plan, logs, due + 30);  // late exactly at schedule + grace
    EXPECT_TRUE(st.late) << due;
    EXPECT_EQ(st.late_at, due + 30);
    EXPECT_FALSE(st.running);
  }
  // Nothing yet: the declaration is the reference.
  plan.job.DeclaredAt = Utc(2026, 12, 19, 12, 0);
  EXPECT_EQ(Evaluate(plan, {}, Utc(2026, 12, 19, 13, 0)).due, Utc(2026, 12, 20, 8, 0));
  EXPECT_EQ(FormatInZone(Utc(2026, 12, 20, 8, 0), plan.zone), "2026-12-20 09:00:00 Europe/Berlin");
}

TEST(CronDeclaration, StartsPeriodsAndGraceAlone) {
  const int64_t t = Utc(2026, 12, 18, 10, 0);
  // A start without an end is late once the grace time has passed.
  Plan hourly = PlanOf({"", "", "1h", "60"});
  CronLogs started{Log(t, "run"), Log(t - 3600, "complete")};
  EXPECT_TRUE(Evaluate(hourly, started, t + 60).running);
  EXPECT_FALSE(Evaluate(hourly, started, t + 59).late);
  JobState st = Evaluate(hourly, started, t + 60);
  EXPECT_TRUE(st.late);
  EXPECT_TRUE(st.run_overdue);
  // Its end clears it; the next run is due an hour after the newest check-in.
  CronLogs done{Log(t + 50, "complete"), Log(t, "run")};
  EXPECT_FALSE(Evaluate(hourly, done, t + 3650 + 59).late);
  EXPECT_TRUE(Evaluate(hourly, done, t + 3650 + 60).late);
  // A failed run is a run (not late) and is marked.
  CronLogs failed{Log(t, "fail")};
  EXPECT_TRUE(Evaluate(hourly, failed, t + 10).last_failed);
  EXPECT_FALSE(Evaluate(hourly, failed, t + 10).late);
  // Grace alone: the learned interval of complete check-ins plus the grace.
  Plan grace = PlanOf({"", "", "", "100"});
  CronLogs learned{Log(t, "complete"), Log(t - 300, "complete"), Log(t - 600, "complete")};
  EXPECT_FALSE(Evaluate(grace, learned, t + 399).late);
  EXPECT_TRUE(Evaluate(grace, learned, t + 400).late);
  EXPECT_FALSE(Evaluate(grace, {Log(t, "complete")}, t + 100000).late);  // nothing learnt yet
  // Without a grace, a schedule gets the default one.
  Plan fives = PlanOf({"*/5 * * * *", "", "", ""});
  EXPECT_FALSE(Evaluate(fives, {Log(t, "complete")}, t + 299 + kDefaultGrace).late);
  EXPECT_TRUE(Evaluate(fives, {Log(t, "complete")}, t + 300 + kDefaultGrace).late);
}

TEST(CronDeclaration, RunsPairEachEndWithTheStartBeforeIt) {
  // Newest first: a start still going, an end with its start, an end alone, an end with its start.
  CronLogs logs{Log(100, "run", 6), Log(90, "complete", 5), Log(60, "run", 4),
                Log(50, "fail", 3),  Log(40, "complete", 2), Log(10, "run", 1)};
  auto runs = PairRuns(logs);
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0].end, nullptr);
  EXPECT_EQ(runs[0].start->Model.ID, 6u);
  EXPECT_EQ(runs[1].Duration(), 30);
  EXPECT_EQ(runs[2].start, nullptr);
  EXPECT_EQ(runs[2].Duration(), -1);
  EXPECT_EQ(runs[3].Duration(), 30);
}

TEST(CronOutput, LongOutputKeepsStartAndEndAndSaysWhatWasCut) {
  models::CronLog small;
  KeepOutput("all of it\n", small);
  EXPECT_EQ(small.Output, "all of it\n");
  EXPECT_EQ(small.OutputBytes, 10);
  // 300 KiB of a two-byte character: the cut never splits one.
  std::string big;
  for (int i = 0; i < 150 * 1024; ++i) big += "\xC3\xA9";
  big = "FIRST" + big + "LAST";
  models::CronLog l;
  KeepOutput(big, l);
  EXPECT_EQ(l.OutputBytes, static_cast<int64_t>(big.size()));
  EXPECT_LE(l.Output.size(), kMaxOutputBytes);
  EXPECT_TRUE(l.Output.starts_with("FIRST"));
  EXPECT_TRUE(l.Output.ends_with("\xC3\xA9LAST"));
  EXPECT_THAT(l.Output, HasSubstr(" bytes cut ...]\n"));
  size_t note = l.Output.find("\n[... ");
  ASSERT_NE(note, std::string::npos);
  EXPECT_NE(static_cast<unsigned char>(l.Output[note - 1]), 0xC3);  // no half character
  // The alert quotes the last lines, cut to a byte budget.
  EXPECT_EQ(OutputTail("a\nb\nc\nd\n\n", 2, 100), "c\nd");
  EXPECT_EQ(OutputTail("one line", 10, 100), "one line");
  EXPECT_EQ(OutputTail("x\n" + std::string(50, 'y'), 1, 10), std::string(10, 'y'));
}

class CronDeclaredAlerts : public testsupport::MainDbTest {
 protected:
  void SetUp() override {
    testsupport::MainDbTest::SetUp();
    ASSERT_TRUE(settings::InsertSettings(*db_));
    ASSERT_TRUE(db_->Run(
        "UPDATE settings SET setting_value = 'logs.example.com' WHERE section_name = 'global' AND "
        "setting_name = 'host'"));
  }
  void Checkin(const std::string& job, const std::string& state, int64_t ts) {
    models::CronLog l = Log(ts, state);
    l.JobName = job;
    ASSERT_TRUE(InsertCheckin(*db_, l));
  }
  void Declare(models::CronJob j) { ASSERT_TRUE(SaveCronJob(*db_, j)); }
  void RunAt(int64_t now) { createCronAlerts(env_, std::chrono::system_clock::from_time_t(now)); }
  std::string Messages(const std::string& tag_like) {
    return Text("SELECT group_concat(message, ' | ') FROM alerts WHERE tag LIKE '" + tag_like + "'");
  }
};

TEST_F(CronDeclaredAlerts, LateJobsAlertOncePerMissedRunAndPausedJobsNever) {
  if (!HaveZones()) GTEST_SKIP() << "no zone files";
  const int64_t last = Utc(2026, 12, 19, 8, 0, 10);
  const int64_t due = Utc(2026, 12, 20, 8, 0);
  Checkin("backup", "complete", last - 86400);
  Checkin("backup", "complete", last);
  models::CronJob j;
  j.JobName = "backup";
  ASSERT_TRUE(ApplyDeclaration({"0 9 * * *", "Europe/Berlin", "", "30"}, j));
  Declare(j);
  // Two check-ins a day apart would be "late" by the learned interval at due + 1 h; the
  // declared grace decides instead.
  RunAt(due + 29);
  EXPECT_EQ(Text("SELECT count(*) FROM alerts"), "0");
  RunAt(due + 30);
  RunAt(due + 600);
  EXPECT_EQ(Text("SELECT count(*) FROM alerts"), "1");
  EXPECT_EQ(Messages("backup"),
            "The job \"backup\" (https://logs.example.com/cron/backup) is late: a run was expected at 2026-12-20 09:00:00 "
            "Europe/Berlin (2026-12-20 08:00:00 UTC), grace 30s. Last check-in: 2026-12-19 09:00:10 "
            "Europe/Berlin (2026-12-19 08:00:10 UTC).");
  // The next day's miss is a new one.
  Checkin("backup", "complete", due + 700);
  RunAt(due + 86400 + 30);
  EXPECT_EQ(Text("SELECT count(*) FROM alerts WHERE tag = 'backup'"), "2");
  // Paused: nothing, whatever the schedule says.
  j.Paused = true;
  Declare(j);
  RunAt(due + 3 * 86400);
  EXPECT_EQ(Text("SELECT count(*) FROM alerts"), "2");
}

TEST_F(CronDeclaredAlerts, TooOftenAndTooFastJudgeEachNewRunOnce) {
  const int64_t t = Utc(2026, 12, 18, 10, 0);
  models::CronJob j;
  j.JobName = "sync";
  ASSERT_TRUE(ApplyDeclaration({"", "", "1h", "60"}, j));
  j.AlertTooOften = true;
  j.MinDuration = 30;
  Declare(j);
  Checkin("sync", "run", t);
  Checkin("sync", "complete", t + 40);  // 40 s: above the floor
  Checkin("sync", "run", t + 3600);
  Checkin("sync", "complete", t + 3605);  // 5 s: too fast
  Checkin("sync", "complete", t + 3700);  // 95 s after the last run, due an hour later: too often
  RunAt(t + 3710);
  EXPECT_THAT(Messages("cron-too-fast:%"), HasSubstr("finished in 5s"));
  EXPECT_THAT(Messages("cron-too-often:%"), HasSubstr("ran too often"));
  EXPECT_EQ(Text("SELECT checked_through_id FROM cron_jobs"), "5");
  RunAt(t + 3720);
  EXPECT_EQ(Text("SELECT count(*) FROM alerts WHERE tag LIKE 'cron-too-%'"), "2");
}

TEST_F(CronDeclaredAlerts, AFailureAlertCarriesTheOutputsLastLines) {
  models::CronLog l = Log(Utc(2026, 12, 18, 10, 0), "fail");
  l.JobName = "report";
  l.ExitStatus = 3;
  KeepOutput("step 1 ok\nstep 2 ok\nError: disk full\n", l);
  ASSERT_TRUE(FailureAlert(*db_, l, l.Timestamp));
  EXPECT_EQ(Messages("cron-failed:report"),
            "The job \"report\" (https://logs.example.com/cron/report) failed with exit status 3 at 2026-12-18 10:00:00 UTC.\n"
            "Last lines of its output:\nstep 1 ok\nstep 2 ok\nError: disk full");
  // A second failure within the quiet period adds none; a paused job none at all.
  ASSERT_TRUE(FailureAlert(*db_, l, l.Timestamp + 60));
  EXPECT_EQ(Text("SELECT count(*) FROM alerts"), "1");
  models::CronJob j;
  j.JobName = "report";
  j.Paused = true;
  Declare(j);
  ASSERT_TRUE(FailureAlert(*db_, l, l.Timestamp + kFailureQuietSeconds + 60));
  EXPECT_EQ(Text("SELECT count(*) FROM alerts"), "1");
}

TEST_F(CronDeclaredAlerts, RetentionDropsOldDeclarationsOfJobsWithoutCheckins) {
  const int64_t now = Utc(2026, 12, 18, 0, 10);
  const int64_t old = now - 91 * 86400;
  for (auto [name, at] : {std::pair{"gone", old}, std::pair{"kept-young", now - 86400}, std::pair{"kept-live", old}}) {
    models::CronJob j;
    j.JobName = name;
    j.Grace = 60;
    j.DeclaredAt = at;
    Declare(j);
  }
  Checkin("kept-live", "complete", now - 60);
  removeOldCronLogs(env_, std::chrono::system_clock::from_time_t(now));
  EXPECT_EQ(Text("SELECT group_concat(job_name) FROM (SELECT job_name FROM cron_jobs ORDER BY job_name)"),
            "kept-live,kept-young");
}

}  // namespace
}  // namespace qm::monitors
