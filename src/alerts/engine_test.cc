// The alert engine's jobs on a real main database and real log stores, with a recording
// server standing in for the channels and an injected clock for the 24-hour throttle.
#include "alerts/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "alerts/recording_server_test_support.h"
#include "alerts/rule.h"
#include "core/text.h"
#include "logs/test_env.h"
#include "sqlsafe/read_only.h"

namespace qm::alerts {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordingServer;
using namespace std::chrono_literals;

class EngineTest : public logs::testing::LogServiceTest {
 protected:
  void SetUp() override {
    LogServiceTest::SetUp();
    Service();
    source_id_ = AddSource("tok", "app");
    env_.DB = db_.get();
    env_.GDB = db_.get();
    env_.LogWritingMu = &mu_;
    env_.Logs = service_.get();
    options_.send.telegram_api = server_.Url();
    options_.send.limits.timeout = 3s;
    options_.eval_time_limit = 5s;
    now_ = std::chrono::system_clock::now();
    options_.now = [this] { return now_; };
  }

  void AddLine(const std::string& msg, const std::string& token = "tok") {
    auto store = service_->GetLogDB(token);
    ASSERT_TRUE(store);
    auto writer = (*store)->Writer();
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->Run("INSERT INTO logs (msg, timestamp, source) VALUES (?, ?, ?)",
                            {msg, int64_t{1}, token}));
  }

  uint64_t AddRule(const std::string& statement, bool on_results, bool on_empty,
                   std::string description = "disk is failing", uint64_t source = 0) {
    models::AlertRule r;
    r.Name = "rule";
    r.Title = "the title";
    r.Query = text::Base64Encode(statement);
    r.Description = std::move(description);
    r.MaxFrequency = kDefaultMaxFrequency;
    r.AlertOnResults = on_results;
    r.AlertOnEmpty = on_empty;
    r.IsActive = true;
    r.LogSourceID = source ? source : source_id_;
    EXPECT_TRUE(record::Insert(*db_, r));
    return r.Model.ID;
  }

  uint64_t AddChannel() {
    models::NotificationChannel c;
    c.Name = "ops";
    c.Type = "slack_webhook";
    c.SlackWebhook = server_.Url("/hook/SECRET");
    EXPECT_TRUE(record::Insert(*db_, c));
    return c.Model.ID;
  }

  uint64_t AddMonitorAlert(const std::string& message) {
    models::Alert a;
    a.Message = message;
    a.Tag = "monitor-tag";
    EXPECT_TRUE(record::Insert(*db_, a));
    return a.Model.ID;
  }

  std::vector<models::Alert> Alerts(const std::string& where = "") {
    return record::Find<models::Alert>(*db_, where).value_or(std::vector<models::Alert>{});
  }
  bool Firing(uint64_t rule) {
    auto r = record::FindById<models::AlertRule>(*db_, rule);
    return r && *r && (*r)->Firing;
  }
  std::vector<std::string> Bodies() {
    std::vector<std::string> out;
    for (auto& r : server_.Requests()) out.push_back(r.body);
    return out;
  }

  RecordingServer server_;
  Environment env_;
  std::mutex mu_;
  EngineOptions options_;
  timefmt::TimePoint now_;
  uint64_t source_id_ = 0;
};

TEST_F(EngineTest, ARuleRaisesOneAlertPerDayAndFiresUntilItsConditionEnds) {
  AddLine("disk error on sda");
  uint64_t rule = AddRule("select * from logs where msg like '%error%'", true, false);
  AddChannel();

  ASSERT_TRUE(createAlerts(env_, options_));
  auto alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].AlertRuleID, rule);
  EXPECT_EQ(alerts[0].Message, "");
  EXPECT_FALSE(alerts[0].Sent);
  EXPECT_TRUE(Firing(rule));

  // The condition still holds: the mark stays, no second alert within 24 hours.
  now_ += 23h + 59min;
  createAlerts(env_, options_);
  clearFiringAlerts(env_, options_);
  EXPECT_EQ(Alerts().size(), 1u);
  EXPECT_TRUE(Firing(rule));

  // Delivered with the rule's description, not its title.
  ASSERT_TRUE(sendAlerts(env_, options_));
  EXPECT_EQ(Bodies(), std::vector<std::string>{
                          R"({"username":"Quillmere Alert","text":"disk is failing"})"});
  EXPECT_TRUE(Alerts()[0].Sent);

  // 24 hours after the first alert, the next one.
  now_ += 1min;
  createAlerts(env_, options_);
  EXPECT_EQ(Alerts().size(), 2u);

  // The condition ends: the mark clears, no new alert.
  ASSERT_TRUE(service_->GetLogDB("tok"));
  {
    auto w = (*service_->GetLogDB("tok"))->Writer();
    ASSERT_TRUE((*w)->Run("DELETE FROM logs"));
  }
  ASSERT_TRUE(clearFiringAlerts(env_, options_));
  EXPECT_FALSE(Firing(rule));
  now_ += 48h;
  createAlerts(env_, options_);
  EXPECT_EQ(Alerts().size(), 2u);
}

TEST_F(EngineTest, AlertOnEmptyAndAlertOnResultsDecideFromNoRowVersusARow) {
  struct Case {
    std::string statement;
    bool on_results, on_empty, alerts;
  } cases[] = {
      {"select * from logs where msg = 'absent'", false, true, true},
      {"select * from logs", false, true, false},
      {"select * from logs", true, false, true},
      {"select * from logs where msg = 'absent'", true, false, false},
      {"select * from logs", true, true, true},
      {"select * from logs", false, false, false},
      // No SQL at all gives no rows: it alerts only on empty, it never runs on.
      {"", false, true, true},
      {"   \n\t ", true, false, false},
      {"-- just a comment", false, true, true},
      {"/* only */ ;", true, false, false},
  };
  AddLine("something");
  for (const auto& c : cases) {
    models::AlertRule r;
    r.IsActive = true;
    r.Query = text::Base64Encode(c.statement);
    r.AlertOnResults = c.on_results;
    r.AlertOnEmpty = c.on_empty;
    auto ro = sqlsafe::OpenReadOnly(StorePath("tok"));
    ASSERT_TRUE(ro);
    auto got = CheckIfShouldAlert(r, **ro, 5s);
    ASSERT_TRUE(got) << c.statement << ": " << got.error().message;
    EXPECT_EQ(*got, c.alerts) << c.statement;
  }
  // Undecodable stored text is the empty statement; an inactive rule runs nothing.
  models::AlertRule bad;
  bad.IsActive = true;
  bad.Query = "not base64!";
  bad.AlertOnEmpty = true;
  EXPECT_EQ(DecodedQuery(bad), "");
  EXPECT_EQ(QueryType(bad), "sql");
  auto ro = sqlsafe::OpenReadOnly(StorePath("tok"));
  EXPECT_EQ(CheckIfShouldAlert(bad, **ro, 5s).value_or(false), true);
  bad.IsActive = false;
  bad.Query = text::Base64Encode("delete from logs");
  EXPECT_EQ(CheckIfShouldAlert(bad, **ro, 5s).value_or(true), false);
  EXPECT_EQ(QueryType(models::AlertRule{}), "fts");
}

TEST_F(EngineTest, StatementsThatWriteAttachOrRunForeverAreRefusedOrCutOffAndRaiseNothing) {
  AddLine("one");
  AddLine("two");
  options_.eval_time_limit = 300ms;
  const std::string attached = root_ + "/attached.db";
  for (const std::string& statement : std::vector<std::string>{
           "delete from logs", "insert into logs (msg) values ('x') returning *",
        "drop table logs", "attach database '" + attached + "' as x",
        "select 1; delete from logs", "vacuum into '" + root_ + "/copy.db'",
        "pragma writable_schema=1",
        "with recursive c(x) as (select 1 union all select x+1 from c) "
        "select x from c where x < 0"}) {
    uint64_t rule = AddRule(statement, true, true);
    ::testing::internal::CaptureStderr();
    createAlerts(env_, options_);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("WARN: alert rule " + std::to_string(rule))) << statement;
    EXPECT_TRUE(Alerts().empty()) << statement;
    EXPECT_FALSE(Firing(rule));
    ASSERT_TRUE(record::Remove<models::AlertRule>(*db_, rule));
    if (statement.starts_with("with recursive")) {
      EXPECT_THAT(log, HasSubstr("time limit reached"));
    }
  }
  EXPECT_EQ(RowCountOf("tok"), 2);
  EXPECT_FALSE(std::filesystem::exists(attached));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/copy.db"));
}

TEST_F(EngineTest, RulesWithoutALiveSourceAreSkippedByBothJobs) {
  uint64_t rule = AddRule("select 1", true, false, "d", 999);
  ASSERT_TRUE(db_->Run("UPDATE alert_rules SET firing = 1 WHERE id = ?", {int64_t(rule)}));
  ::testing::internal::CaptureStderr();
  createAlerts(env_, options_);
  clearFiringAlerts(env_, options_);
  std::string log = ::testing::internal::GetCapturedStderr();
  std::string line = "skipping alert rule " + std::to_string(rule) + " because log source is not set";
  size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(line, first + 1), std::string::npos) << "both jobs log it";
  EXPECT_TRUE(Alerts().empty());
  EXPECT_TRUE(Firing(rule));
}

TEST_F(EngineTest, MoreThanTenPendingAlertsStopAllDelivery) {
  AddChannel();
  for (int i = 0; i < 11; ++i) AddMonitorAlert("m" + std::to_string(i));
  ::testing::internal::CaptureStderr();
  sendAlerts(env_, options_);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("too many alerts, something is wrong, not sending..."));
  EXPECT_EQ(server_.Count(), 0u);
  EXPECT_TRUE(Alerts("sent = 1").empty());

  ASSERT_TRUE(record::Remove<models::Alert>(*db_, Alerts().front().Model.ID));
  sendAlerts(env_, options_);
  EXPECT_EQ(server_.Count(), 10u);
  EXPECT_EQ(Alerts("sent = 1").size(), 10u);
  // In ID order, each with exactly its own text.
  auto bodies = Bodies();
  EXPECT_EQ(bodies.front(), R"({"username":"Quillmere Alert","text":"m1"})");
  EXPECT_EQ(bodies.back(), R"({"username":"Quillmere Alert","text":"m10"})");
}

TEST_F(EngineTest, WithoutAChannelAlertsAreMarkedSentWithoutDelivery) {
  AddMonitorAlert("nobody hears this");
  sendAlerts(env_, options_);
  EXPECT_EQ(Alerts("sent = 1").size(), 1u);
  EXPECT_EQ(server_.Count(), 0u);
}

TEST_F(EngineTest, TheNewestChannelIsUsedActiveOrNot) {
  AddChannel();
  models::NotificationChannel newest;
  newest.Type = "slack_webhook";
  newest.SlackWebhook = server_.Url("/newest");
  newest.IsActive = false;
  ASSERT_TRUE(record::Insert(*db_, newest));
  AddMonitorAlert("x");
  sendAlerts(env_, options_);
  ASSERT_EQ(server_.Count(), 1u);
  EXPECT_EQ(server_.Requests()[0].path, "/newest");
}

TEST_F(EngineTest, ARemovedRulesAlertsAreNeverSent) {
  AddChannel();
  AddLine("error");
  uint64_t rule = AddRule("select * from logs", true, false);
  createAlerts(env_, options_);
  ASSERT_EQ(Alerts().size(), 1u);
  // What the rule's DELETE does.
  ASSERT_TRUE(record::RemoveWhere<models::Alert>(*db_, "alert_rule_id = ?", {int64_t(rule)}));
  ASSERT_TRUE(record::Remove<models::AlertRule>(*db_, rule));
  sendAlerts(env_, options_);
  EXPECT_EQ(server_.Count(), 0u);
}

TEST_F(EngineTest, AFailedDeliveryIsStoredAndRetriedUntilItSucceeds) {
  AddChannel();
  uint64_t id = AddMonitorAlert("site down: <example.com>");
  server_.SetAnswer(500, "internal trouble");
  sendAlerts(env_, options_);
  auto a = record::FindById<models::Alert>(*db_, id).value().value();
  EXPECT_FALSE(a.Sent);
  EXPECT_THAT(a.SendError, HasSubstr("status 500: internal trouble"));
  EXPECT_THAT(a.SendError, Not(HasSubstr("SECRET")));

  server_.SetAnswer(200, "ok");
  sendAlerts(env_, options_);
  a = record::FindById<models::Alert>(*db_, id).value().value();
  EXPECT_TRUE(a.Sent);
  EXPECT_THAT(a.SendError, HasSubstr("status 500")) << "an earlier error text stays";
  sendAlerts(env_, options_);
  EXPECT_EQ(Bodies(), (std::vector<std::string>(
                          2, R"({"username":"Quillmere Alert","text":"site down: \u003cexample.com\u003e"})")));
}

TEST_F(EngineTest, AHangingChannelTimesOutAndOverlappingRunsNeverDeliverTwice) {
  AddChannel();
  uint64_t id = AddMonitorAlert("once");
  server_.SetHang(true);
  // Long enough that the second run surely starts while the first one waits, even under load.
  options_.send.limits.timeout = 4s;
  bool first_ran = false;
  std::thread first([&] { first_ran = sendAlerts(env_, options_); });
  ASSERT_TRUE(server_.WaitFor(1));
  // The first run is still waiting on the channel: a second run skips.
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(sendAlerts(env_, options_));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("sendAlerts: previous run still going, skipping"));
  first.join();
  EXPECT_TRUE(first_ran);
  auto a = record::FindById<models::Alert>(*db_, id).value().value();
  EXPECT_FALSE(a.Sent);
  EXPECT_THAT(a.SendError, HasSubstr("timed out"));
  EXPECT_EQ(server_.Count(), 1u);

  // Retried by the next run once the channel answers again.
  server_.SetHang(false);
  ASSERT_TRUE(sendAlerts(env_, options_));
  EXPECT_EQ(server_.Count(), 2u);
  EXPECT_TRUE(record::FindById<models::Alert>(*db_, id).value().value().Sent);
}

}  // namespace
}  // namespace qm::alerts
