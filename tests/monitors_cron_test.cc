// Cron heartbeats through the real server: check-ins sent with the curl program, the jobs
// list and a job's page, removal, and the alert for a silent job delivered to a recording
// server standing in for Slack.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "alerts/recording_server_test_support.h"
#include "core/text.h"
#include "logs_test_support.h"
#include "support/sqlite_peek.h"

namespace qm::testing::logs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the curl program and returns what it printed.
std::string Curl(const std::string& url, const std::string& extra = "") {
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

bool Until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

TEST(CronHeartbeats, CheckinsShowOnThePagesAndRemovalForgetsTheJob) {
  auto server = RunningServer::Start();
  auto empty = server->AdminGet("/crons");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_THAT(empty.body, HasSubstr("Create API Key"));
  EXPECT_THAT(empty.body, HasSubstr("action=\"/api_keys/create\""));

  // Without a key nothing is stored, and the answer is still 200.
  EXPECT_EQ(Curl(server->Url("/p/nokey/backup?state=complete")), "{\"error\": \"invalid API Key\"}\n");
  ASSERT_EQ(server->AdminPostForm("/api_keys/create", "").status, 302);
  const std::string key = PeekText(server->DbPath(), "select key from api_keys");
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(Curl(server->Url("/p/wrong-key/backup?state=complete"), "-w ' %{http_code}'"),
            "{\"error\": \"invalid API Key\"}\n 200");
  EXPECT_EQ(PeekText(server->DbPath(), "select count(*) from cron_logs"), "0");

  EXPECT_EQ(Curl(server->Url("/p/" + key + "/backup?state=complete")), "{\"error\": \"\"}\n");
  // A client that names its own address is not believed (only a trusted proxy is).
  EXPECT_EQ(Curl(server->Url("/p/" + key + "/backup?state=complete"), "-H 'Fly-Client-IP: 203.0.113.9'"),
            "{\"error\": \"\"}\n");
  // Any bytes in one segment are stored as given and shown as text.
  EXPECT_EQ(Curl(server->Url("/p/" + key + "/%3Cb%3Ex%20y%3C%2Fb%3E")), "{\"error\": \"\"}\n");
  EXPECT_EQ(PeekText(server->DbPath(), "select group_concat(job_name || '|' || state || '|' || ip || '|' || user_agent, ';') from cron_logs"),
            "backup|complete|127.0.0.1|test-agent/1.0;backup|complete|127.0.0.1|test-agent/1.0;"
            "<b>x y</b>||127.0.0.1|test-agent/1.0");

  // The examples use the scheme and Host of the request (plain HTTP here).
  const std::string host = "127.0.0.1:" + std::to_string(server->port());
  auto list = server->AdminGet("/crons");
  ASSERT_EQ(list.status, 200);
  EXPECT_THAT(list.body, HasSubstr("curl \"http://" + host + "/p/" + key + "/my-job?state=complete\""));
  EXPECT_THAT(list.body, HasSubstr("&amp;&amp; curl"));
  EXPECT_THAT(list.body, HasSubstr("href=\"/cron/backup\">backup</a>"));
  EXPECT_THAT(list.body, HasSubstr("href=\"/cron/%3Cb%3Ex%20y%3C%2Fb%3E\">&lt;b&gt;x y&lt;/b&gt;</a>"));
  EXPECT_THAT(list.body, Not(HasSubstr("<b>x")));
  EXPECT_THAT(list.body, Not(HasSubstr("data-healthy=\"false\"")));

  auto show = server->AdminGet("/cron/backup");
  ASSERT_EQ(show.status, 200) << show.body;
  EXPECT_THAT(show.body, HasSubstr("http://" + host + "/p/" + key + "/backup?state=complete"));
  EXPECT_THAT(show.body, Not(HasSubstr("203.0.113.9")));
  EXPECT_THAT(show.body, HasSubstr(">OK</span>"));
  auto stateless = server->AdminGet("/cron/%3Cb%3Ex%20y%3C%2Fb%3E");
  EXPECT_THAT(stateless.body, HasSubstr("class=\"raw-state\"></span>"));
  EXPECT_THAT(stateless.body, HasSubstr("Not yet known"));
  auto none = server->AdminGet("/cron/nothing-here");
  ASSERT_EQ(none.status, 200);
  EXPECT_THAT(none.body, HasSubstr("Not yet known"));
  EXPECT_THAT(none.body, HasSubstr("data-unix=\"0\""));
  EXPECT_THAT(none.body, HasSubstr("data-healthy=\"true\""));

  auto removed = server->AdminForm("DELETE", "/cron/backup");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.Header("hx-redirect"), "/crons");
  EXPECT_THAT(server->AdminGet("/crons").body, Not(HasSubstr("href=\"/cron/backup\"")));
  EXPECT_EQ(server->AdminForm("DELETE", "/cron/backup").status, 500);
  EXPECT_EQ(Curl(server->Url("/p/" + key + "/backup")), "{\"error\": \"\"}\n");
  EXPECT_THAT(server->AdminGet("/cron/backup").body, Not(HasSubstr(">OK</span>")));
  EXPECT_EQ(PeekText(server->DbPath(), "select count(*) from cron_logs where job_name='backup' and deleted_at is null"), "1");
  // The check-in endpoint answers GET only; the pages need the login.
  EXPECT_EQ(Curl(server->Url("/crons"), "-o /dev/null -w '%{http_code}'"), "401");
  EXPECT_EQ(server->Stop(), 0);
}

TEST(CronHeartbeats, ASilentJobRaisesOneAlertThatIsDelivered) {
  RecordingServer slack;
  RunningServer::Options opts;
  opts.env["QM_TEST_ALERT_JOBS_EVERY_MS"] = "200";
  opts.env["QM_TEST_MONITOR_JOBS_EVERY_MS"] = "200";
  auto server = RunningServer::Start(opts);
  ASSERT_EQ(server->AdminPostForm("/notification_channels/create",
                                  "name=ops&type=slack_webhook&slackwebhook=" + text::QueryEscape(slack.Url("/hook")))
                .status,
            302);
  ASSERT_EQ(server->AdminPostForm("/api_keys/create", "").status, 302);
  const std::string key = PeekText(server->DbPath(), "select key from api_keys");
  ASSERT_EQ(Curl(server->Url("/p/" + key + "/nightly?state=complete")), "{\"error\": \"\"}\n");
  ASSERT_EQ(Curl(server->Url("/p/" + key + "/nightly?state=complete")), "{\"error\": \"\"}\n");
  // Move the two check-ins back: 300 s apart, the later one 400 s ago.
  {
    auto db = sql::Db::Open(server->DbPath());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("PRAGMA busy_timeout=5000"));
    ASSERT_TRUE((*db)->Run("UPDATE cron_logs SET timestamp = CAST(strftime('%s','now') AS INTEGER) - 400 - 300 * (id = 1)"));
  }
  ASSERT_TRUE(slack.WaitFor(1)) << server->process().Stderr();
  EXPECT_EQ(slack.Requests()[0].body,
            R"({"username":"Quillmere Alert","text":"The job \"nightly\" (https://logs.example.com/cron/nightly) is no longer checking in."})");
  auto list = server->AdminGet("/crons");
  EXPECT_THAT(list.body, HasSubstr("data-healthy=\"false\""));
  auto show = server->AdminGet("/cron/nightly");
  EXPECT_THAT(show.body, HasSubstr("id=\"frequency\">5m0s</div>"));
  EXPECT_THAT(show.body, HasSubstr("Missed last run"));
  // Many more runs of the job: still one alert.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(PeekText(server->DbPath(), "select count(*) from alerts where tag='nightly'"), "1");
  EXPECT_TRUE(Until([&] { return PeekText(server->DbPath(), "select sent from alerts") == "1"; }));
  EXPECT_EQ(slack.Count(), 1u);
  EXPECT_EQ(server->Stop(), 0);
}

}  // namespace
}  // namespace qm::testing::logs
