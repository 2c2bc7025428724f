// Declared cron jobs through the real server: a schedule in a non-UTC zone under libfaketime
// goes late exactly at schedule + grace; a start without an end goes late after the grace;
// a failed run's alert carries its output's last lines; outputs are kept, cut, searched; the
// check-in route bounds what a caller can send.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "alerts/recording_server_test_support.h"
#include "core/text.h"
#include "logs_test_support.h"
#include "support/faketime.h"
#include "support/sqlite_peek.h"

namespace qm::testing::logs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// These tests report cron runs through the key-protected check-in route with curl, as a crontab
// line would, and follow them into the database, the admin pages and the alerts sent to a recorded
// webhook. Each test starts its own server, so row ids and counts begin afresh and can be asserted
// exactly. Check-ins can be read from the database as soon as curl returns, while alerts come from
// a background job and have to be waited for. Each test ends by stopping the server and expecting
// exit status 0.
std::string Curl(const std::string& url, const std::string& extra = "") {
  // The URL is in single quotes so that the shell leaves "&" and "?" alone. The extra text is
  // pasted unquoted, so it can hold several options but must be ready for the shell. With 2>&1 a
  // curl error lands in the returned text and shows up in the failed comparison.
  std::string cmd = "curl -sS -A test-agent/1.0 " + extra + " '" + url + "' 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// Members are destroyed in reverse order, so the server goes away before the webhook receiver it
// may still be posting to.
struct Harness {
  std::unique_ptr<RecordingServer> slack = std::make_unique<RecordingServer>();
  std::unique_ptr<RunningServer> server;
  std::string key;
};

// A server whose alert and monitor jobs run every 200 ms, with a Slack channel and a key.
Harness Start(std::map<std::string, std::string> env = {}) {
  Harness s;
  RunningServer::Options opts;
  // The caller's variables go in first, so the two job intervals set next win over any value the
  // caller passed for them.
  opts.env = std::move(env);
  opts.env["QM_TEST_ALERT_JOBS_EVERY_MS"] = "200";
  opts.env["QM_TEST_MONITOR_JOBS_EVERY_MS"] = "200";
  s.server = RunningServer::Start(opts);
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
  // returns void.
  EXPECT_EQ(s.server
                ->AdminPostForm("/notification_channels/create",
                                "name=ops&type=slack_webhook&slackwebhook=" + text::QueryEscape(s.slack->Url("/hook")))
                .status,
            302);
  EXPECT_EQ(s.server->AdminPostForm("/api_keys/create", "").status, 302);
  // The database is new and holds just the key created above, so the query needs no condition.
  s.key = PeekText(s.server->DbPath(), "select key from api_keys");
  return s;
}

TEST(DeclaredCronJobs, AScheduleInItsZoneGoesLateExactlyAtScheduleAndGrace) {
  if (LibFaketime().empty()) GTEST_SKIP() << "libfaketime is not installed";
  // 13:30 in Kolkata (UTC+05:30 all year) is 08:00 UTC; the server's clock starts at 07:59:30.
  const time_t due = TomorrowUtc(8, 0, 0);
  // The clock starts 30 seconds before the run is due and the grace adds 20, so the alert is
  // expected about 50 seconds in; the wait below allows 90.
  Harness s = Start(FaketimeEnv(due - 30));
  ASSERT_EQ(Curl(s.server->Url("/p/" + s.key + "/report?state=complete&schedule=30%2013%20*%20*%20*&tz=Asia%2FKolkata&grace=20")),
            "{\"error\": \"\"}\n");
  auto page = s.server->AdminGet("/cron/report");
  ASSERT_EQ(page.status, 200);
  struct tm tm;
  gmtime_r(&due, &tm);
  char day[16];
  // One date serves both zones: 08:00 UTC and 13:30 in Kolkata fall on the same calendar day.
  strftime(day, sizeof day, "%Y-%m-%d", &tm);
  EXPECT_THAT(page.body, HasSubstr("id=\"schedule\">30 13 * * * (Asia/Kolkata)</div>"));
  EXPECT_THAT(page.body, HasSubstr(std::string(day) + " 13:30:00 Asia/Kolkata</div>"));
  EXPECT_THAT(page.body, HasSubstr(std::string(day) + " 08:00:00 UTC</div>"));
  EXPECT_THAT(page.body, HasSubstr("data-healthy=\"true\""));
  // The alert job runs every 200 ms: the alert is stored within the second of due + 20 s.
  ASSERT_TRUE(s.slack->WaitFor(1, std::chrono::seconds(90))) << s.server->process().Stderr();
  char late[32];
  const time_t late_at = due + 20;
  gmtime_r(&late_at, &tm);
  strftime(late, sizeof late, "%Y-%m-%d %H:%M:%S", &tm);
  // The first 19 characters are the date and time down to the second, so this compares with
  // 08:00:20 exactly: an alert one second early or late fails.
  EXPECT_EQ(PeekText(s.server->DbPath(), "select substr(created_at, 1, 19) from alerts where tag = 'report'"), late);
  EXPECT_THAT(s.slack->Requests()[0].body,
              HasSubstr("is late: a run was expected at " + std::string(day) + " 13:30:00 Asia/Kolkata (" + day +
                        " 08:00:00 UTC), grace 20s."));
  // The missed run turns the page that was healthy before the due time unhealthy.
  page = s.server->AdminGet("/cron/report");
  EXPECT_THAT(page.body, HasSubstr("data-healthy=\"false\""));
  EXPECT_THAT(page.body, HasSubstr("Missed run"));
  EXPECT_THAT(s.server->AdminGet("/crons").body, HasSubstr("30 13 * * * Asia/Kolkata"));
  EXPECT_EQ(s.server->Stop(), 0);
}

TEST(DeclaredCronJobs, AStartWithoutAnEndIsLateAfterTheGrace) {
  Harness s = Start();
  const std::string base = s.server->Url("/p/" + s.key + "/import");
  // Only the start is reported. With a period of an hour, the 2 second grace is the limit that
  // passes first, so the alert must be about the unfinished run.
  ASSERT_EQ(Curl(base + "?state=run&period=1h&grace=2"), "{\"error\": \"\"}\n");
  ASSERT_TRUE(s.slack->WaitFor(1, std::chrono::seconds(30))) << s.server->process().Stderr();
  EXPECT_THAT(s.slack->Requests()[0].body, HasSubstr("started at"));
  EXPECT_THAT(s.slack->Requests()[0].body, HasSubstr("has not finished within its grace time of 2s"));
  // Late from the start + 2 s on, not before.
  EXPECT_GE(std::stoll(PeekText(s.server->DbPath(),
                                "select strftime('%s', substr(created_at, 1, 19)) - (select timestamp from "
                                "cron_logs) from alerts")),
            2);
  // Its end closes the run; the duration shows on the run.
  ASSERT_EQ(Curl(base + "?state=complete"), "{\"error\": \"\"}\n");
  auto page = s.server->AdminGet("/cron/import");
  // The late end makes the job healthy again even though an alert has gone out.
  EXPECT_THAT(page.body, HasSubstr("data-healthy=\"true\""));
  EXPECT_THAT(page.body, HasSubstr("id=\"duration-chart\""));
  EXPECT_THAT(page.body, ::testing::ContainsRegex("class=\"px-4 py-2 run-duration\">[0-9]+s</td>"));
  EXPECT_EQ(s.server->Stop(), 0);
}

TEST(DeclaredCronJobs, ExitStatusThreeAlertsWithTheOutputsLastLines) {
  Harness s = Start();
  const std::string url = s.server->Url("/p/" + s.key + "/backup");
  // This start becomes check-in 1. The ids used below follow the order of the calls: 2 is the
  // failure, 3 the success and 4 the oversized output.
  ASSERT_EQ(Curl(url + "?state=run"), "{\"error\": \"\"}\n");
  std::string out = s.server->dir().Join("out.txt");
  {
    std::ofstream f(out);
    for (int i = 1; i <= 30; ++i) f << "copied file " << i << "\n";
    f << "rsync: write failed: No space left on device (28)\n";
  }
  // --data-binary keeps the line breaks of the file, which plain -d would strip; the alert's line
  // count depends on them.
  ASSERT_EQ(Curl(url + "?exit_status=3", "--data-binary @" + out), "{\"error\": \"\"}\n");
  ASSERT_TRUE(s.slack->WaitFor(1)) << s.server->process().Stderr();
  const std::string body = s.slack->Requests()[0].body;
  // The recorded body is JSON, so quotes and line breaks appear in their escaped form, with a
  // backslash in the text itself.
  EXPECT_THAT(body, HasSubstr("The job \\\"backup\\\" (https://logs.example.com/cron/backup) failed with exit status 3"));
  EXPECT_THAT(body, HasSubstr("Last lines of its output:\\ncopied file 22\\n"));
  EXPECT_THAT(body, HasSubstr("copied file 30\\nrsync: write failed: No space left on device (28)"));
  EXPECT_THAT(body, Not(HasSubstr("copied file 21\\n")));
  // No state was sent: the non-zero exit status alone made this a failed run.
  EXPECT_EQ(PeekText(s.server->DbPath(), "select state || ' ' || exit_status from cron_logs where id = 2"), "fail 3");
  EXPECT_THAT(s.server->AdminGet("/cron/backup").body, HasSubstr("last run failed"));
  // exit_status=0 without a state completes the run.
  ASSERT_EQ(Curl(url + "?exit_status=0"), "{\"error\": \"\"}\n");
  EXPECT_EQ(PeekText(s.server->DbPath(), "select state from cron_logs where id = 3"), "complete");

  // The page links each output; a search finds the check-ins whose output has the text.
  auto page = s.server->AdminGet("/cron/backup");
  EXPECT_THAT(page.body, HasSubstr("href=\"/cron/backup/runs/2\">rsync: write failed"));
  // The successful check-in 3 is now the latest, so the failure notice is gone although check-in 2
  // stays listed.
  EXPECT_THAT(page.body, Not(HasSubstr("last run failed")));
  // The stored text is "No space left", so this also shows that the search ignores case.
  auto found = s.server->AdminGet("/cron/backup?q=no%20SPACE%20left");
  EXPECT_THAT(found.body, HasSubstr("1 check-ins whose output contains"));
  EXPECT_THAT(found.body, HasSubstr("data-id=\"2\""));
  EXPECT_THAT(found.body, Not(HasSubstr("data-id=\"1\"")));
  // %25 decodes to a percent sign; the search is for "100%", which none of the outputs contains.
  EXPECT_THAT(s.server->AdminGet("/cron/backup?q=100%25").body, HasSubstr("0 check-ins whose output contains"));
  auto run = s.server->AdminGet("/cron/backup/runs/2");
  EXPECT_THAT(run.body, HasSubstr("copied file 1\ncopied file 2\n"));
  // Check-in 2 exists but belongs to "backup", so it must not be reachable under another job's
  // name.
  EXPECT_EQ(s.server->AdminGet("/cron/other/runs/2").status, 404);

  // Output past 100 KiB: start and end kept, the cut said; past 1 MiB the body is refused.
  {
    std::ofstream f(out);
    // "BEGIN" with its line break is 6 bytes and the ending 5, which with 307200 fill bytes makes
    // 307211, the "+ 11" expected below.
    f << "BEGIN\n" << std::string(300 * 1024, 'x') << "\nEND\n";
  }
  ASSERT_EQ(Curl(url + "?state=complete", "--data-binary @" + out), "{\"error\": \"\"}\n");
  // output_bytes keeps the size that was sent, while the stored text stays within 102400
  // characters. The "_" at the end of the pattern stands for the final line break.
  EXPECT_EQ(PeekText(s.server->DbPath(),
                     "select output_bytes || ' ' || (length(output) <= 102400) || ' ' || (output like 'BEGIN%END_') "
                     "|| ' ' || (instr(output, ' bytes cut ...]') > 0) from cron_logs where id = 4"),
            std::to_string(300 * 1024 + 11) + " 1 1 1");
  EXPECT_THAT(s.server->AdminGet("/cron/backup/runs/4").body, HasSubstr("id=\"output-cut\""));
  {
    std::ofstream f(out);
    // One byte more than 1 MiB, the smallest body that has to be refused.
    f << std::string(1024 * 1024 + 1, 'x');
  }
  // The body is discarded and -w prints the status, so the returned text is just the code.
  EXPECT_EQ(Curl(url + "?state=complete", "-o /dev/null -w '%{http_code}' --data-binary @" + out), "413");
  EXPECT_EQ(s.server->Stop(), 0);
}

TEST(DeclaredCronJobs, TheCheckinRouteRefusesBadOrOversizedDeclarations) {
  Harness s = Start();
  const std::string url = s.server->Url("/p/" + s.key + "/job");
  struct Case {
    std::string query, answer;
  } cases[] = {
      {"schedule=61%20*%20*%20*%20*",
       R"({"error": "schedule: bad cron expression \"61 * * * *\": minute: 61 is out of range 0-59"})"},
      {"schedule=0%209%20*%20*%20*&tz=..%2F..%2Fetc%2Fpasswd", R"({"error": "tz: unknown time zone \"../../etc/passwd\""})"},
      {"grace=" + std::string(200, '9'), R"({"error": "grace: longer than 128 bytes"})"},
      {"period=5s", R"({"error": "period: must be between 1m0s and 8784h0m0s"})"},
      {"exit_status=oops", R"({"error": "exit_status: not a whole number"})"},
      {"exit_status=99999999999", R"({"error": "exit_status: not a whole number"})"},
  };
  for (const auto& c : cases) {
    // Here -w appends a space and the status after the body. The body ends in a line break, hence
    // "\n 400" behind the expected answer.
    EXPECT_EQ(Curl(url + "?" + c.query, "-w ' %{http_code}'"), c.answer + "\n 400") << c.query;
  }
  // A refused declaration must not leave its check-in behind either.
  EXPECT_EQ(PeekText(s.server->DbPath(), "select count(*) from cron_logs"), "0");
  // A declaration counts for a new job only; a later one is checked but not applied.
  ASSERT_EQ(Curl(url + "?state=complete&period=1h"), "{\"error\": \"\"}\n");
  ASSERT_EQ(Curl(url + "?state=complete&period=2h"), "{\"error\": \"\"}\n");
  // 3600 seconds is the first call's hour; had the second call been applied, this would read 7200.
  EXPECT_EQ(PeekText(s.server->DbPath(), "select period from cron_jobs"), "3600");
  EXPECT_EQ(s.server->Stop(), 0);
}

TEST(DeclaredCronJobs, PausedJobsRecordButDoNotAlertAndRenameMovesTheHistory) {
  Harness s = Start();
  const std::string url = s.server->Url("/p/" + s.key + "/nightly");
  ASSERT_EQ(Curl(url + "?state=run&period=1h&grace=1"), "{\"error\": \"\"}\n");
  // The pause has to arrive within the 1 second grace of the run just started, before that run can
  // be reported as late.
  EXPECT_EQ(s.server->AdminPostForm("/cron/nightly/pause", "paused=1").status, 303);
  ASSERT_EQ(Curl(url + "?exit_status=1"), "{\"error\": \"\"}\n");
  ASSERT_EQ(Curl(url + "?state=run"), "{\"error\": \"\"}\n");
  // While paused, the job has a failed run and then a start that never ends. Three seconds outlast
  // the grace and leave room for about fifteen passes of the 200 ms alert job, so either cause
  // would have shown by now.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(s.slack->Count(), 0u);
  EXPECT_EQ(PeekText(s.server->DbPath(), "select count(*) from alerts"), "0");
  EXPECT_EQ(PeekText(s.server->DbPath(), "select count(*) from cron_logs"), "3");
  EXPECT_THAT(s.server->AdminGet("/cron/nightly").body, HasSubstr("id=\"job-paused\""));

  // The settings form replaces the declaration; a bad one is shown with the form kept.
  auto bad = s.server->AdminPostForm("/cron/nightly/settings", "schedule=0+25+*+*+*&tz=Europe%2FBerlin&grace=1m");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, HasSubstr("schedule: bad cron expression"));
  EXPECT_THAT(bad.body, HasSubstr("value=\"0 25 * * *\""));
  EXPECT_EQ(s.server->AdminPostForm("/cron/nightly/settings", "schedule=0+2+*+*+*&tz=Europe%2FBerlin&grace=1m&min_duration=30s&too_often=1").status,
            303);
  // The period is 0 because the form sent none and replaces the declared hour. 1m and 30s are
  // stored as 60 and 30 seconds. The job is still paused, as saving the settings does not touch
  // that.
  EXPECT_EQ(PeekText(s.server->DbPath(),
                     "select schedule || '|' || time_zone || '|' || period || '|' || grace || '|' || min_duration || '|' || "
                     "alert_too_often || '|' || paused from cron_jobs"),
            "0 2 * * *|Europe/Berlin|0|60|30|1|1");

  // Rename: the check-ins and the declaration move; a taken name is refused.
  ASSERT_EQ(Curl(s.server->Url("/p/" + s.key + "/other?state=complete")), "{\"error\": \"\"}\n");
  // "other" has a check-in but no declaration, so the test for a taken name has to look beyond
  // cron_jobs.
  auto taken = s.server->AdminPostForm("/cron/nightly/rename", "name=other");
  EXPECT_EQ(taken.status, 400);
  EXPECT_THAT(taken.body, HasSubstr("a job named &quot;other&quot; exists already"));
  auto moved = s.server->AdminPostForm("/cron/nightly/rename", "name=nightly-db");
  EXPECT_EQ(moved.status, 303);
  EXPECT_EQ(moved.Header("location"), "/cron/nightly-db");
  // The start, the failure and the second start from above, now all under the new name.
  EXPECT_EQ(PeekText(s.server->DbPath(), "select count(*) from cron_logs where job_name = 'nightly-db'"), "3");
  EXPECT_EQ(PeekText(s.server->DbPath(), "select job_name from cron_jobs"), "nightly-db");
  // Resume, then remove: the check-ins and the declaration go.
  EXPECT_EQ(s.server->AdminPostForm("/cron/nightly-db/pause", "paused=0").status, 303);
  EXPECT_EQ(PeekText(s.server->DbPath(), "select paused from cron_jobs"), "0");
  EXPECT_EQ(s.server->AdminForm("DELETE", "/cron/nightly-db").status, 200);
  EXPECT_EQ(PeekText(s.server->DbPath(), "select count(*) from cron_jobs"), "0");
  // Removed check-ins are filtered by deleted_at, whereas the declaration's row is really gone, as
  // the unfiltered count above shows.
  EXPECT_EQ(PeekText(s.server->DbPath(), "select count(*) from cron_logs where job_name = 'nightly-db' and deleted_at is null"), "0");
  // A cross-site form post is refused.
  HttpRequest forged;
  forged.method = "POST";
  forged.url = "/cron/other/pause";
  forged.body = "paused=1";
  forged.headers = {"Content-Type: application/x-www-form-urlencoded", "Sec-Fetch-Site: cross-site"};
  EXPECT_EQ(s.server->AdminSend(forged).status, 403);
  EXPECT_EQ(PeekText(s.server->DbPath(), "select count(*) from cron_jobs"), "0");
  EXPECT_EQ(s.server->Stop(), 0);
}

}  // namespace
}  // namespace qm::testing::logs
