// Website checks against a local nginx with a throw-away CA, the alert rules on stored
// results, the due-monitor job and retention on a real main database.
#include "monitors/website.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "alerts/recording_server_test_support.h"
#include "core/record.h"
#include "monitors/jobs.h"
#include "monitors/nginx_test_support.h"
#include "testsupport/main_db.h"

namespace qm::monitors {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

class WebsiteTest : public testsupport::MainDbTest {
 protected:
  static void SetUpTestSuite() {
    nginx_ = new testing::LocalNginx();
    ::setenv(kExtraCAEnv, nginx_->CAFile().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete nginx_;
    ::unsetenv(kExtraCAEnv);
  }
  void SetUp() override {
    MainDbTest::SetUp();
    ASSERT_TRUE(nginx_->ok()) << "nginx did not start";
  }
  models::WebsiteMonitor Monitor(const std::string& url, const std::string& keyword = "",
                                 const std::string& when = "", bool case_sensitive = false) {
    models::WebsiteMonitor m;
    m.Name = "site";
    m.URL = url;
    m.Keyword = keyword;
    m.AlertWhen = when;
    m.CaseSensitive = case_sensitive;
    EXPECT_TRUE(record::Insert(*db_, m));
    return m;
  }
  std::vector<std::string> Tags() {
    auto alerts = record::Find<models::Alert>(*db_);
    std::vector<std::string> out;
    for (const auto& a : *alerts) out.push_back(a.Tag);
    return out;
  }
  static int64_t Now() { return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count(); }

  static testing::LocalNginx* nginx_;
};
testing::LocalNginx* WebsiteTest::nginx_ = nullptr;

TEST_F(WebsiteTest, OneCheckDescribesTheResponse) {
  struct Case {
    std::string keyword;
    bool case_sensitive, found;
  } cases[] = {
      {"KeyWord", true, true},  {"keyword", true, false}, {"keyword", false, true},
      {"KEYWORD", false, true}, {"absent", false, false}, {"", false, false},
  };
  for (const auto& c : cases) {
    auto r = CheckWebsite(Monitor(nginx_->Http("/kw"), c.keyword, "exists", c.case_sensitive));
    EXPECT_EQ(r.Error, "") << c.keyword;
    EXPECT_EQ(r.KeywordFound, c.found) << c.keyword << " " << c.case_sensitive;
    EXPECT_EQ(r.StatusCode, 200);
  }
  auto r = CheckWebsite(Monitor(nginx_->Http("/kw"), "x"));
  EXPECT_EQ(r.Method, "GET");
  EXPECT_EQ(r.Proto, "HTTP/1.1");
  EXPECT_EQ(r.Scheme, "http");
  EXPECT_EQ(r.RemoteIP, "127.0.0.1");
  EXPECT_EQ(r.ContentLength, 25);
  EXPECT_EQ(r.TLSIssuer, "");
  EXPECT_EQ(r.TLSNotAfter, 0);
  EXPECT_GT(r.ResponseTime, 0);
  EXPECT_THAT(r.ResponseHeaders, HasSubstr("\"Connection\":[\"close\"],\"Content-Length\":[\"25\"],\"Content-Type\":[\"text/html\"]"));

  auto down = CheckWebsite(Monitor(nginx_->Http("/503")));
  EXPECT_EQ(down.Error, "");
  EXPECT_EQ(down.StatusCode, 503);

  auto tls = CheckWebsite(Monitor(nginx_->Https(nginx_->tls3_port, "/kw"), "Hello"));
  EXPECT_EQ(tls.Error, "");
  EXPECT_TRUE(tls.KeywordFound);
  EXPECT_EQ(tls.Scheme, "https");
  EXPECT_EQ(tls.TLSIssuer, "CN=Test CA,O=Quillmere Tests,C=DE");
  EXPECT_NEAR(static_cast<double>(tls.TLSNotAfter), static_cast<double>(Now() + 3 * 86400), 600);

  // Ten requests in a chain are fine, eleven are not.
  auto nine = CheckWebsite(Monitor(nginx_->Http("/r9")));
  EXPECT_EQ(nine.Error, "");
  EXPECT_EQ(nine.StatusCode, 200);
  auto eleven = CheckWebsite(Monitor(nginx_->Http("/r11")));
  EXPECT_THAT(eleven.Error, HasSubstr("stopped after 10 requests"));
  EXPECT_EQ(eleven.StatusCode, 0);
  auto refused = CheckWebsite(Monitor("http://127.0.0.1:" + std::to_string(nginx_->refused_port) + "/"));
  EXPECT_THAT(refused.Error, HasSubstr("Get \"http://127.0.0.1:"));
  EXPECT_EQ(refused.StatusCode, 0);
  EXPECT_EQ(refused.RemoteIP, "");

  // Credentials in the URL stay out of the stored error (and the log).
  auto secret = CheckWebsite(Monitor("http://user:s3cret@127.0.0.1:" + std::to_string(nginx_->refused_port) + "/"));
  EXPECT_THAT(secret.Error, HasSubstr("Get \"http://***@127.0.0.1:"));
  EXPECT_THAT(secret.Error, ::testing::Not(HasSubstr("s3cret")));
  for (const char* url : {"example.com", "file:///etc/passwd", "gopher://127.0.0.1/", "ftp://127.0.0.1/"}) {
    auto bad = CheckWebsite(Monitor(url));
    EXPECT_THAT(bad.Error, HasSubstr("unsupported protocol scheme")) << url;
    EXPECT_EQ(bad.StatusCode, 0) << url;
  }
}

TEST_F(WebsiteTest, TheCertificateMustChainToATrustedRoot) {
  ::unsetenv(kExtraCAEnv);
  auto r = CheckWebsite(Monitor(nginx_->Https(nginx_->tls8_port, "/kw")));
  ::setenv(kExtraCAEnv, nginx_->CAFile().c_str(), 1);
  EXPECT_THAT(r.Error, HasSubstr("certificate"));
  EXPECT_EQ(r.StatusCode, 0);
}

TEST_F(WebsiteTest, RunsAlertOnceOnChangesAndEveryRunOnSoonExpiringCertificates) {
  auto refused = Monitor("http://127.0.0.1:" + std::to_string(nginx_->refused_port) + "/");
  auto fine = Monitor(nginx_->Http("/503"));
  // A 503 is a response, not an error; expected here, so it raises no alert at all.
  ASSERT_TRUE(db_->Run("UPDATE website_monitors SET expected_status = '200-399,503' WHERE id = ?",
                       {static_cast<int64_t>(fine.Model.ID)}));
  auto soon = Monitor(nginx_->Https(nginx_->tls3_port, "/kw"));
  auto later = Monitor(nginx_->Https(nginx_->tls8_port, "/kw"));
  const std::string err = "website-monitor-error-" + std::to_string(refused.Model.ID);
  const std::string rec = "website-monitor-error-recovered-" + std::to_string(refused.Model.ID);
  const std::string tls = "website-monitor-tls-expires-" + std::to_string(soon.Model.ID);

  ASSERT_TRUE(websiteMonitors(env_));  // first results; nothing stored before them
  EXPECT_THAT(Tags(), ::testing::IsEmpty());
  // A monitor checked within this second is not due again until the next one.
  ::sleep(1);
  ASSERT_TRUE(websiteMonitors(env_));
  EXPECT_THAT(Tags(), ::testing::UnorderedElementsAre(err, tls));
  ::sleep(1);
  ASSERT_TRUE(websiteMonitors(env_));
  EXPECT_THAT(Tags(), ::testing::UnorderedElementsAre(err, tls, tls));
  ASSERT_TRUE(db_->Run("UPDATE website_monitors SET url = ? WHERE id = ?",
                       {nginx_->Http("/kw"), static_cast<int64_t>(refused.Model.ID)}));
  ::sleep(1);
  ASSERT_TRUE(websiteMonitors(env_));  // the site answers; alerted on the next run
  { auto now_tags = Tags(); EXPECT_EQ(std::count(now_tags.begin(), now_tags.end(), rec), 0); }
  ::sleep(1);
  ASSERT_TRUE(websiteMonitors(env_));
  ::sleep(1);
  ASSERT_TRUE(websiteMonitors(env_));
  auto tags = Tags();
  EXPECT_EQ(std::count(tags.begin(), tags.end(), err), 1);
  EXPECT_EQ(std::count(tags.begin(), tags.end(), rec), 1);
  EXPECT_EQ(std::count(tags.begin(), tags.end(), tls), 5);
  for (const auto& t : tags) {
    EXPECT_EQ(t.find("-" + std::to_string(fine.Model.ID)), std::string::npos) << t;
    EXPECT_EQ(t.find("-" + std::to_string(later.Model.ID)), std::string::npos) << t;
  }
  auto msg = record::First<models::Alert>(*db_, "tag = ?", {err});
  EXPECT_THAT((*msg)->Message, HasSubstr("Error connecting to \"" + refused.URL + "\": \"Get "));
  // Its evidence: the error, and no good check on record (it never answered).
  EXPECT_THAT((*msg)->Evidence, ::testing::StartsWith("{\"last_error\":\"Get "));
  EXPECT_THAT((*msg)->Evidence, ::testing::Not(HasSubstr("last_good")));
  EXPECT_EQ(Text("select count(*) from website_monitor_logs where website_monitor_id = " + std::to_string(fine.Model.ID) + " and status_code = 503 and error = ''"), "6");
  EXPECT_EQ(Text("select last_check > 0 from website_monitors where id = " + std::to_string(fine.Model.ID)), "1");
}

TEST_F(WebsiteTest, KeywordRulesCompareTheTwoLatestResults) {
  auto at = [](int64_t s) { return std::chrono::system_clock::time_point(std::chrono::seconds(s)); };
  auto result = [&](int64_t created, bool found, std::string error = "") {
    models::WebsiteMonitorLog l;
    l.Model.CreatedAt = at(created);
    l.KeywordFound = found;
    l.Error = std::move(error);
    return l;
  };
  models::WebsiteMonitor m;
  m.Model.ID = 7;
  m.URL = "http://x";
  m.Keyword = "Sold Out";
  auto tags = [&](const WebsiteMonitorLogs& logs) {
    std::vector<std::string> out;
    for (const auto& a : Alerts(m, logs, at(1000))) out.push_back(a.Tag + "|" + a.Message);
    return out;
  };
  m.AlertWhen = "exists";
  EXPECT_THAT(tags({}), ::testing::IsEmpty());
  EXPECT_THAT(tags({result(10, true)}), ::testing::ElementsAre("website-monitor-keyword-exists-7|Keyword \"Sold Out\" found in response"));
  EXPECT_THAT(tags({result(10, false), result(20, true)}), ::testing::SizeIs(1));
  EXPECT_THAT(tags({result(10, true), result(20, true)}), ::testing::IsEmpty());
  m.AlertWhen = "not_exists";
  EXPECT_THAT(tags({result(20, false), result(10, true)}),
              ::testing::ElementsAre("website-monitor-keyword-not-exists-7|Keyword \"Sold Out\" not found in response"));
  EXPECT_THAT(tags({result(10, true)}),
              ::testing::ElementsAre("website-monitor-keyword-not-exists-recovered-7|Recovered from alert: Keyword \"Sold Out\" not found in response"));
  EXPECT_THAT(tags({result(10, false, "boom"), result(20, false)}),
              ::testing::ElementsAre("website-monitor-error-recovered-7|Recovered from error connecting to \"http://x\""));
  EXPECT_THAT(tags({result(20, false, "re\"fused")}),
              ::testing::ElementsAre("website-monitor-error-7|Error connecting to \"http://x\": \"re\\\"fused\""));
  EXPECT_FALSE(IsHealthy({result(20, false, "refused"), result(10, false)}));
  EXPECT_TRUE(IsHealthy({result(20, false), result(10, false, "refused")}));
  EXPECT_TRUE(IsHealthy({}));
}

TEST_F(WebsiteTest, AStatusOutsideTheExpectedSetAlertsOnceAndItsReturnRecovers) {
  auto down = Monitor(nginx_->Http("/503"));             // default set 200-399
  auto allowed = Monitor(nginx_->Http("/503"));          // 503 expected
  auto narrow = Monitor(nginx_->Http("/r1"));            // a redirect, followed to 200
  ASSERT_TRUE(db_->Run("UPDATE website_monitors SET expected_status = '200-299,503' WHERE id = ?",
                       {static_cast<int64_t>(allowed.Model.ID)}));
  ASSERT_TRUE(db_->Run("UPDATE website_monitors SET expected_status = '204' WHERE id = ?",
                       {static_cast<int64_t>(narrow.Model.ID)}));
  auto id = [](const models::WebsiteMonitor& m) { return std::to_string(m.Model.ID); };
  for (int run = 0; run < 3; ++run) {
    if (run) ::sleep(1);
    ASSERT_TRUE(websiteMonitors(env_));
  }
  auto tags = Tags();
  EXPECT_EQ(std::count(tags.begin(), tags.end(), "website-monitor-status-" + id(down)), 1);
  EXPECT_EQ(std::count(tags.begin(), tags.end(), "website-monitor-status-" + id(narrow)), 1);
  EXPECT_EQ(std::count(tags.begin(), tags.end(), "website-monitor-status-" + id(allowed)), 0);
  auto msg = record::First<models::Alert>(*db_, "tag = ?", {"website-monitor-status-" + id(down)});
  EXPECT_EQ((*msg)->Message, "Unexpected status 503 from \"" + down.URL + "\" (expected 200-399)");

  // The site comes back within the set: one recovery, on the run after.
  ASSERT_TRUE(db_->Run("UPDATE website_monitors SET url = ? WHERE id = ?",
                       {nginx_->Http("/kw"), static_cast<int64_t>(down.Model.ID)}));
  for (int run = 0; run < 3; ++run) {
    ::sleep(1);
    ASSERT_TRUE(websiteMonitors(env_));
  }
  tags = Tags();
  EXPECT_EQ(std::count(tags.begin(), tags.end(), "website-monitor-status-recovered-" + id(down)), 1);
  EXPECT_EQ(std::count(tags.begin(), tags.end(), "website-monitor-status-" + id(down)), 1);
}

TEST_F(WebsiteTest, StatusRulesIgnoreResultsWithoutAResponse) {
  auto at = [](int64_t s) { return std::chrono::system_clock::time_point(std::chrono::seconds(s)); };
  auto result = [&](int64_t created, int64_t status, std::string error = "") {
    models::WebsiteMonitorLog l;
    l.Model.CreatedAt = at(created);
    l.StatusCode = status;
    l.Error = std::move(error);
    return l;
  };
  models::WebsiteMonitor m;
  m.Model.ID = 3;
  m.URL = "http://x";
  auto tags = [&](const WebsiteMonitorLogs& logs) {
    std::vector<std::string> out;
    for (const auto& a : Alerts(m, logs, at(1000))) out.push_back(a.Tag);
    return out;
  };
  EXPECT_THAT(tags({result(10, 500)}), ::testing::ElementsAre("website-monitor-status-3"));
  EXPECT_THAT(tags({result(10, 500), result(20, 404)}), ::testing::IsEmpty());  // still out
  EXPECT_THAT(tags({result(10, 200)}), ::testing::IsEmpty());
  EXPECT_THAT(tags({result(10, 500), result(20, 0, "refused")}),
              ::testing::ElementsAre("website-monitor-error-3"));
  EXPECT_THAT(tags({result(10, 0, "refused"), result(20, 500)}),
              ::testing::ElementsAre("website-monitor-error-recovered-3", "website-monitor-status-3"));
  EXPECT_THAT(tags({result(10, 500), result(20, 302)}),
              ::testing::ElementsAre("website-monitor-status-recovered-3"));
}

TEST_F(WebsiteTest, CertificateWarningDaysAreThePerMonitorPeriod) {
  struct Case {
    int port;
    int64_t days;  // 0: the default of 7
    bool alerts;
  } cases[] = {{nginx_->tls3_port, 0, true}, {nginx_->tls3_port, 2, false},
               {nginx_->tls8_port, 0, false}, {nginx_->tls8_port, 10, true}};
  for (const auto& c : cases) {
    auto m = Monitor(nginx_->Https(c.port, "/kw"));
    m.CertWarningDays = c.days;
    auto r = CheckWebsite(m);
    ASSERT_EQ(r.Error, "");
    r.Model.CreatedAt = std::chrono::system_clock::now();
    auto alerts = Alerts(m, {r}, std::chrono::system_clock::now());
    EXPECT_EQ(alerts.size(), c.alerts ? 1u : 0u) << c.port << " " << c.days;
  }
}

TEST_F(WebsiteTest, AMonitorsTimeoutBoundsItsCheck) {
  qm::testing::RecordingServer slow;
  slow.SetHang(true);
  models::WebsiteMonitor m;
  m.URL = slow.Url("/slow");
  m.Timeout = 1;
  auto r = CheckWebsite(m);
  slow.SetHang(false);
  EXPECT_THAT(r.Error, HasSubstr("imed out"));
  // Cut at its own second, well before the 5-second default.
  EXPECT_LT(r.ResponseTime, std::chrono::nanoseconds(4s).count());
}

TEST_F(WebsiteTest, AMonitorIsDueAgainOnlyAfterItsInterval) {
  qm::testing::RecordingServer site;
  site.SetAnswer(200, "ok");
  auto every_run = Monitor(site.Url("/every"));  // interval 0, as stored before intervals
  auto hourly = Monitor(site.Url("/hourly"));
  auto minutely = Monitor(site.Url("/minutely"));
  ASSERT_TRUE(db_->Run("UPDATE website_monitors SET interval = 3600 WHERE id = ?",
                       {static_cast<int64_t>(hourly.Model.ID)}));
  ASSERT_TRUE(db_->Run("UPDATE website_monitors SET interval = 60 WHERE id = ?",
                       {static_cast<int64_t>(minutely.Model.ID)}));
  ASSERT_TRUE(websiteMonitors(env_));
  ::sleep(1);
  ASSERT_TRUE(websiteMonitors(env_));
  auto count = [&](const models::WebsiteMonitor& m) {
    return Text("select count(*) from website_monitor_logs where website_monitor_id = " +
                std::to_string(m.Model.ID));
  };
  EXPECT_EQ(count(every_run), "2");
  EXPECT_EQ(count(hourly), "1");
  EXPECT_EQ(count(minutely), "1");
  // A minute later (the next scheduler run, which may start a little early or late) the
  // 1-minute monitor is due, the hourly one is not.
  ASSERT_TRUE(db_->Run("UPDATE website_monitors SET last_check = last_check - 55"));
  ASSERT_TRUE(websiteMonitors(env_));
  EXPECT_EQ(count(minutely), "2");
  EXPECT_EQ(count(hourly), "1");
}

TEST_F(WebsiteTest, ARunChecksSixteenAtATimeAndAnOverlappingRunSkips) {
  qm::testing::RecordingServer slow;
  slow.SetHang(true);
  for (int i = 0; i < 20; ++i) Monitor(slow.Url("/site/" + std::to_string(i)));
  auto run = std::async(std::launch::async, [&] { return websiteMonitors(env_); });
  ASSERT_TRUE(slow.WaitFor(kParallelChecks));
  std::this_thread::sleep_for(300ms);  // room for a 17th request, which must not come
  EXPECT_EQ(slow.Count(), static_cast<size_t>(kParallelChecks));
  EXPECT_FALSE(websiteMonitors(env_));
  slow.SetHang(false);
  EXPECT_TRUE(run.get());
  EXPECT_EQ(slow.Count(), 20u);
  EXPECT_EQ(Text("select count(distinct website_monitor_id) || '/' || count(*) from website_monitor_logs"), "20/20");
}

TEST_F(WebsiteTest, RetentionDeletesResultsAfterThirtyDays) {
  auto now = std::chrono::system_clock::now();
  for (auto age : {720h + 1min, 720h - 1min}) {
    models::WebsiteMonitorLog l;
    l.Model.CreatedAt = now - age;
    l.Method = age > 720h ? "old" : "young";
    ASSERT_TRUE(record::Insert(*db_, l));
  }
  removeOldWebsiteMonitors(env_, now);
  EXPECT_EQ(Text("select group_concat(method) from website_monitor_logs"), "young");
}

}  // namespace
}  // namespace qm::monitors
