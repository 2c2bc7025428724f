// The alert engine's jobs on a real main database and real log stores, with a recording
// server standing in for the channels and an injected clock for the 24-hour throttle.
#include "alerts/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "alerts/delivery.h"
#include "alerts/history.h"
#include "alerts/mute.h"
#include "alerts/recording_server_test_support.h"
#include "alerts/rule.h"
#include "core/text.h"
#include "logs/test_env.h"
#include "settings/settings.h"
#include "sqlsafe/read_only.h"

namespace qm::alerts {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordingServer;
using namespace std::chrono_literals;

// Connects the engine to a database, a log store and the recording server, and keeps the clock in
// now_. A test moves time by adding to now_, so a throttle of 24 hours is passed without waiting.
class EngineTest : public logs::testing::LogServiceTest {
 protected:
  void SetUp() override {
    LogServiceTest::SetUp();
    Service();
    source_id_ = AddSource("tok", "app");
    // Both database pointers refer to the same database, so what the engine writes through either
    // is visible in db_.
    env_.DB = db_.get();
    env_.GDB = db_.get();
    env_.LogWritingMu = &mu_;
    env_.Logs = service_.get();
    options_.send.telegram_api = server_.Url();
    // This limit and the one below are far under the engine's 30 s default, so a hanging channel
    // or an endless statement fails a test within seconds.
    options_.send.limits.timeout = 3s;
    options_.eval_time_limit = 5s;
    now_ = std::chrono::system_clock::now();
    // The lambda captures the fixture, not the time, so each call sees the current now_ even after
    // a test has moved it.
    options_.now = [this] { return now_; };
  }

  // The timestamp is fixed at 1, which is long before any full-text window; lines added here are
  // meant for SQL rules that do not look at the time. An ASSERT that fails in this helper returns
  // from the helper, not from the test.
  void AddLine(const std::string& msg, const std::string& token = "tok") {
    auto store = service_->GetLogDB(token);
    ASSERT_TRUE(store);
    auto writer = (*store)->Writer();
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->Run("INSERT INTO logs (msg, timestamp, source) VALUES (?, ?, ?)",
                            {msg, int64_t{1}, token}));
  }

  // Stores an active rule with a 24-hour throttle and returns its ID. A source of 0 means the
  // fixture's own source, while an ID that does not exist gives a rule without a live source.
  uint64_t AddRule(const std::string& statement, bool on_results, bool on_empty,
                   std::string description = "disk is failing", uint64_t source = 0) {
    models::AlertRule r;
    r.Name = "rule";
    r.Title = "the title";
    // The check decodes the stored query from Base64, so plain SQL put here would not be read as
    // the statement.
    r.Query = text::Base64Encode(statement);
    r.Description = std::move(description);
    r.MaxFrequency = kDefaultMaxFrequency;
    r.AlertOnResults = on_results;
    r.AlertOnEmpty = on_empty;
    r.IsActive = true;
    r.LogSourceID = source ? source : source_id_;
    // EXPECT instead of ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_TRUE(record::Insert(*db_, r));
    return r.Model.ID;
  }

  // IsActive is left at its default, which the tests rely on being true.
  uint64_t AddChannel() {
    models::NotificationChannel c;
    c.Name = "ops";
    c.Type = "slack_webhook";
    // The last part of the path is a marker word: a test can search a stored error for it to see
    // that the webhook's address is not repeated there.
    c.SlackWebhook = server_.Url("/hook/SECRET");
    EXPECT_TRUE(record::Insert(*db_, c));
    return c.Model.ID;
  }

  // With no AlertRuleID, the alert has no preferred channel and goes to the newest active one, and
  // its text is its own Message.
  uint64_t AddMonitorAlert(const std::string& message) {
    models::Alert a;
    a.Message = message;
    a.Tag = "monitor-tag";
    EXPECT_TRUE(record::Insert(*db_, a));
    return a.Model.ID;
  }

  // The filter is an SQL condition, and an empty one sets no condition. A failed query also comes
  // back as an empty list.
  std::vector<models::Alert> Alerts(const std::string& where = "") {
    return record::Find<models::Alert>(*db_, where).value_or(std::vector<models::Alert>{});
  }
  // Answers false as well when the rule is gone or cannot be read.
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
  // The engine locks this through env_.LogWritingMu for its writes, so a test must not hold it
  // while calling a job.
  std::mutex mu_;
  EngineOptions options_;
  // The time that options_.now reports; tests only move it forward.
  timefmt::TimePoint now_;
  uint64_t source_id_ = 0;
};

// Follows one rule through four points in time: the first alert, 23 h 59 min later, exactly 24 h
// later, and 48 h after that with the matching line deleted.
TEST_F(EngineTest, ARuleRaisesOneAlertPerDayAndFiresUntilItsConditionEnds) {
  AddLine("disk error on sda");
  uint64_t rule = AddRule("select * from logs where msg like '%error%'", true, false);
  AddChannel();

  ASSERT_TRUE(createAlerts(env_, options_));
  auto alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].AlertRuleID, rule);
  // The rule's text is not copied into the alert; it is looked up at delivery, so the stored
  // message stays empty.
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
                          R"({"username":"Quillmere Alert","text":"disk is failing\n1 row:\n)"
                          R"(id=1, msg=disk error on sda, timestamp=1, source=tok\n)"
                          R"(Search: /search?mode=sql\u0026source=tok\u0026sql=select+%2A+from+logs+where+msg+like+%27%25error%25%27"})"});
  EXPECT_TRUE(Alerts()[0].Sent);

  // 24 hours after the first alert, the next one.
  now_ += 1min;
  // 23 h 59 min plus 1 min is exactly MaxFrequency, and the throttle holds back only what is
  // younger than that.
  createAlerts(env_, options_);
  EXPECT_EQ(Alerts().size(), 2u);

  // The condition ends: the mark clears, no new alert.
  ASSERT_TRUE(service_->GetLogDB("tok"));
  {
    // The line is deleted through the store's own writer, since the engine's connection to the
    // store is read-only.
    auto w = (*service_->GetLogDB("tok"))->Writer();
    ASSERT_TRUE((*w)->Run("DELETE FROM logs"));
  }
  ASSERT_TRUE(clearFiringAlerts(env_, options_));
  EXPECT_FALSE(Firing(rule));
  now_ += 48h;
  createAlerts(env_, options_);
  // The last alert is 48 h old, so the throttle is open; it is the empty result that keeps the
  // count at 2.
  EXPECT_EQ(Alerts().size(), 2u);
}

// Calls the check directly, without storing a rule, so neither the throttle nor the source lookup
// takes part in the answer.
TEST_F(EngineTest, AlertOnEmptyAndAlertOnResultsDecideFromNoRowVersusARow) {
  // on_results asks for an alert when a row comes back and on_empty when none does. With both set
  // any outcome alerts, with neither set none does.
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
  // One line is enough: the plain select then returns a row, and the one for 'absent' returns
  // none.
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
  // Text that cannot be decoded reads as an empty statement, which gives no rows, so with
  // AlertOnEmpty set the rule below alerts.
  EXPECT_EQ(DecodedQuery(bad), "");
  // The kind follows from the stored text being non-empty, not from what it decodes to; a rule
  // with no Query at all counts as full-text, as the last line of this test shows.
  EXPECT_EQ(QueryType(bad), "sql");
  auto ro = sqlsafe::OpenReadOnly(StorePath("tok"));
  // value_or supplies the wrong answer on purpose, so an error fails the expectation just as a
  // wrong result does.
  EXPECT_EQ(CheckIfShouldAlert(bad, **ro, 5s).value_or(false), true);
  bad.IsActive = false;
  bad.Query = text::Base64Encode("delete from logs");
  // Had the statement been run, the read-only connection would have refused it and value_or would
  // give true. The false shows that an inactive rule answers before touching the store.
  EXPECT_EQ(CheckIfShouldAlert(bad, **ro, 5s).value_or(true), false);
  EXPECT_EQ(QueryType(models::AlertRule{}), "fts");
}

// Each statement has to end as an error of its rule: logged, with no alert, no firing mark and no
// change to the store or the disk.
TEST_F(EngineTest, StatementsThatWriteAttachOrRunForeverAreRefusedOrCutOffAndRaiseNothing) {
  AddLine("one");
  AddLine("two");
  // The recursive query below counts up from 1 and asks for values below 0, so it yields no row
  // and ends only when this limit cuts it off.
  options_.eval_time_limit = 300ms;
  const std::string attached = root_ + "/attached.db";
  for (const std::string& statement : std::vector<std::string>{
           "delete from logs", "insert into logs (msg) values ('x') returning *",
        "drop table logs", "attach database '" + attached + "' as x",
        "select 1; delete from logs", "vacuum into '" + root_ + "/copy.db'",
        "pragma writable_schema=1",
        "with recursive c(x) as (select 1 union all select x+1 from c) "
        "select x from c where x < 0"}) {
    // Both conditions are set, so any check that completed would raise an alert. An empty alert
    // list therefore means that the check failed, not that it answered no.
    uint64_t rule = AddRule(statement, true, true);
    ::testing::internal::CaptureStderr();
    createAlerts(env_, options_);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("WARN: alert rule " + std::to_string(rule))) << statement;
    EXPECT_TRUE(Alerts().empty()) << statement;
    EXPECT_FALSE(Firing(rule));
    // The rule is removed so that the next pass evaluates its own statement alone and the captured
    // log belongs to one rule.
    ASSERT_TRUE(record::Remove<models::AlertRule>(*db_, rule));
    if (statement.starts_with("with recursive")) {
      EXPECT_THAT(log, HasSubstr("time limit reached"));
    }
  }
  // Both lines are still there, so neither the plain delete nor the one behind a semicolon took
  // effect.
  EXPECT_EQ(RowCountOf("tok"), 2);
  EXPECT_FALSE(std::filesystem::exists(attached));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/copy.db"));
}

TEST_F(EngineTest, RulesWithoutALiveSourceAreSkippedByBothJobs) {
  // No log source has ID 999, so the token lookup comes back empty.
  uint64_t rule = AddRule("select 1", true, false, "d", 999);
  // The mark is set by hand: the create job skips this rule and would not mark it, and the clear
  // job loads only rules that are marked.
  ASSERT_TRUE(db_->Run("UPDATE alert_rules SET firing = 1 WHERE id = ?", {int64_t(rule)}));
  ::testing::internal::CaptureStderr();
  createAlerts(env_, options_);
  clearFiringAlerts(env_, options_);
  std::string log = ::testing::internal::GetCapturedStderr();
  std::string line = "skipping alert rule " + std::to_string(rule) + " because log source is not set";
  size_t first = log.find(line);
  // This has to be an ASSERT, because npos + 1 wraps to 0 and the second search would then start
  // at the beginning of the log.
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(line, first + 1), std::string::npos) << "both jobs log it";
  EXPECT_TRUE(Alerts().empty());
  // A rule that cannot be evaluated is not a rule that has recovered, so its mark stays.
  EXPECT_TRUE(Firing(rule));
}

TEST_F(EngineTest, ABurstGoesOutAsTenMessagesPerChannelAndOneDigestMarkedSentOnlyWhenDelivered) {
  AddChannel();
  // 24 alerts on one channel go 14 over kBurstLimit, which makes ten messages and one digest.
  for (int i = 0; i < 24; ++i) AddMonitorAlert("m" + std::to_string(i));
  // The channel refuses: eleven posts, every alert stays pending with the error.
  server_.SetAnswer(500, "refused");
  sendAlerts(env_, options_);
  // Ten single messages plus one digest. The refused digest also counts as one post, though it
  // stands for fourteen alerts.
  ASSERT_EQ(server_.Count(), 11u);
  auto pending = Alerts("sent = 0");
  ASSERT_EQ(pending.size(), 24u);
  // The alerts carried by the digest get its error too, so each of the 24 shows why it is still
  // pending.
  for (const auto& a : pending) EXPECT_THAT(a.SendError, HasSubstr("status 500: refused"));

  // It answers again: ten alone in ID order, the other fourteen named in one digest.
  server_.SetAnswer(200, "ok");
  sendAlerts(env_, options_);
  // Eleven refused posts and eleven accepted ones. Index 11 is therefore the first message of the
  // second run, 20 its tenth and 21 its digest.
  ASSERT_EQ(server_.Count(), 22u);
  auto bodies = Bodies();
  EXPECT_EQ(bodies[11], R"({"username":"Quillmere Alert","text":"m0"})");
  EXPECT_EQ(bodies[20], R"({"username":"Quillmere Alert","text":"m9"})");
  EXPECT_EQ(bodies[21], R"({"username":"Quillmere Alert","text":"and 14 more alerts: m10; m11; m12; )"
                        R"(m13; m14; m15; m16; m17; m18; m19; m20; m21; m22; m23"})");
  EXPECT_TRUE(Alerts("sent = 0").empty());
  // Alerts that went out in the digest are marked as such, which sets them apart from the ten sent
  // on their own.
  EXPECT_EQ(Alerts("in_digest = 1").size(), 14u);
  sendAlerts(env_, options_);
  EXPECT_EQ(server_.Count(), 22u) << "nothing is sent twice";
}

// Twelve alerts for each of two channels: each channel sends ten alone and folds its remaining two
// into a digest of its own, 22 posts in total.
TEST_F(EngineTest, TheBurstLimitCountsEachChannelOnItsOwn) {
  uint64_t own = AddChannel();  // "/hook/SECRET", the rule's
  models::NotificationChannel newest;
  newest.Type = "slack_webhook";
  newest.SlackWebhook = server_.Url("/newest");
  ASSERT_TRUE(record::Insert(*db_, newest));
  AddLine("error");
  uint64_t rule = AddRule("select 1", true, false);
  // AddRule takes no channel or title of its own choosing, so both are set here. Without the
  // channel ID the rule's alerts would go to the newest channel like the others.
  ASSERT_TRUE(db_->Run("UPDATE alert_rules SET notification_channel_id = ?, title = 'Disk' WHERE id = ?",
                       {int64_t(own), int64_t(rule)}));
  // The two kinds are inserted in turn. One limit shared by both channels would be used up after
  // five of each, and the counts below would not come out.
  for (int i = 0; i < 12; ++i) {
    models::Alert a;
    a.AlertRuleID = rule;  // no text of its own: the description alone, the title in a digest
    ASSERT_TRUE(record::Insert(*db_, a));
    AddMonitorAlert("m" + std::to_string(i));
  }
  sendAlerts(env_, options_);
  // Grouped by path so that the test depends on the order within a channel, not on how the two
  // channels' posts are interleaved.
  std::map<std::string, std::vector<std::string>> by_path;
  for (auto& r : server_.Requests()) by_path[r.path].push_back(r.body);
  ASSERT_EQ(by_path["/hook/SECRET"].size(), 11u);
  ASSERT_EQ(by_path["/newest"].size(), 11u);
  // The alerts were inserted by hand and hold no evidence, so the text is the description without
  // rows or a link.
  EXPECT_EQ(by_path["/hook/SECRET"][0], R"({"username":"Quillmere Alert","text":"disk is failing"})");
  // A digest names an alert without a message by its rule's title. Equal titles are not merged, so
  // the two alerts appear as Disk twice.
  EXPECT_EQ(by_path["/hook/SECRET"][10], R"({"username":"Quillmere Alert","text":"and 2 more alerts: Disk; Disk"})");
  EXPECT_EQ(by_path["/newest"][10], R"({"username":"Quillmere Alert","text":"and 2 more alerts: m10; m11"})");
  EXPECT_TRUE(Alerts("sent = 0").empty());
}

TEST_F(EngineTest, DigestTextsNameEveryTitleUntilTheirLimit) {
  // One title gives the singular, "alert" without an s.
  EXPECT_EQ(DigestText({"one"}), "and 1 more alert: one");
  // 400 titles of 40 characters make at least 16,000 characters, far over kDigestMaxChars, so the
  // text has to be cut.
  std::vector<std::string> many(400, std::string(40, 'x'));
  std::string text = DigestText(many);
  // size() counts bytes, so the ellipsis counts as three in UTF-8.
  EXPECT_LE(text.size(), kDigestMaxChars);
  EXPECT_THAT(text, ::testing::StartsWith("and 400 more alerts: xxxx"));
  EXPECT_THAT(text, ::testing::EndsWith(" not listed)"));
  // The cut falls between titles: a separator and an ellipsis come before the number of titles
  // left out, while the count at the start still covers all 400.
  EXPECT_THAT(text, HasSubstr("; … ("));
}

// Takes one alert through three states: no channel at all, a channel that is switched off, and the
// same channel switched on.
TEST_F(EngineTest, WithoutAnActiveChannelAlertsWaitAndGoOutOnceOneIsOn) {
  AddMonitorAlert("nobody hears this yet");
  sendAlerts(env_, options_);
  EXPECT_TRUE(Alerts("sent = 1").empty());
  models::NotificationChannel off;
  off.Type = "slack_webhook";
  off.SlackWebhook = server_.Url("/off");
  // A channel that exists but is off has to count the same as none.
  off.IsActive = false;
  ASSERT_TRUE(record::Insert(*db_, off));
  sendAlerts(env_, options_);
  EXPECT_EQ(server_.Count(), 0u);
  auto waiting = Alerts("sent = 0");
  ASSERT_EQ(waiting.size(), 1u);
  // An error text here would make a waiting alert look like one whose delivery had been tried.
  EXPECT_EQ(waiting[0].SendError, "") << "waiting is not a failure";
  ASSERT_TRUE(db_->Run("UPDATE notification_channels SET is_active = 1 WHERE id = ?",
                       {int64_t(off.Model.ID)}));
  // No new alert is added: the one that has waited since the first run is picked up because it is
  // still unsent.
  sendAlerts(env_, options_);
  ASSERT_EQ(server_.Count(), 1u);
  EXPECT_EQ(server_.Requests()[0].path, "/off");
  EXPECT_EQ(Alerts("sent = 1").size(), 1u);
}

// The channels are inserted from oldest to newest: the rule's own, an active one and one that is
// off. The last is the newest of all, so picking by age alone would choose it.
TEST_F(EngineTest, ARulesOwnChannelIsUsedWhileActiveElseTheNewestActiveOne) {
  uint64_t own = AddChannel();  // "/hook/SECRET"
  models::NotificationChannel newest;
  newest.Type = "slack_webhook";
  newest.SlackWebhook = server_.Url("/newest");
  ASSERT_TRUE(record::Insert(*db_, newest));
  models::NotificationChannel newest_off;
  newest_off.Type = "slack_webhook";
  newest_off.SlackWebhook = server_.Url("/newest-off");
  newest_off.IsActive = false;
  ASSERT_TRUE(record::Insert(*db_, newest_off));
  AddLine("error");
  uint64_t rule = AddRule("select * from logs", true, false);
  ASSERT_TRUE(db_->Run("UPDATE alert_rules SET notification_channel_id = ? WHERE id = ?",
                       {int64_t(own), int64_t(rule)}));
  createAlerts(env_, options_);
  AddMonitorAlert("monitor");
  sendAlerts(env_, options_);
  ASSERT_EQ(server_.Count(), 2u);
  // The order of the two posts is not part of the expectation. A multiset still notices if both
  // went to the same path, where a set would merge them.
  std::multiset<std::string> paths;
  for (auto& r : server_.Requests()) paths.insert(r.path);
  EXPECT_EQ(paths, (std::multiset<std::string>{"/hook/SECRET", "/newest"}));

  // The rule's channel switched off: its next alert takes the next choice.
  ASSERT_TRUE(db_->Run("UPDATE notification_channels SET is_active = 0 WHERE id = ?", {int64_t(own)}));
  // 25 h is past the rule's 24-hour throttle, so it can raise its second alert.
  now_ += 25h;
  createAlerts(env_, options_);
  sendAlerts(env_, options_);
  ASSERT_EQ(server_.Count(), 3u);
  // Index 2 is the third post, the first one after the rule's own channel was switched off.
  EXPECT_EQ(server_.Requests()[2].path, "/newest");
}

TEST_F(EngineTest, FullTextRulesMatchLinesWithinTheirWindowOnly) {
  auto store = service_->GetLogDB("tok");
  ASSERT_TRUE(store);
  auto w = (*store)->Writer();
  ASSERT_TRUE(w);
  // Log timestamps are in whole seconds while FTSWindow is in nanoseconds, hence the two scales in
  // this test.
  int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count();
  ASSERT_TRUE((*w)->Run("INSERT INTO logs (msg, timestamp, source) VALUES (?, ?, 'tok')",
                        {std::string("kernel panic on db1"), now_s - 3600}));
  ASSERT_TRUE((*w)->Run("INSERT INTO logs (msg, timestamp, source) VALUES (?, ?, 'tok')",
                        {std::string("disk quota exceeded on db2"), now_s - 60}));
  // A window of 0 stands for the default. The line about the panic is 3600 s old, so it falls
  // outside 5 minutes but inside 2 hours; the quota line is 60 s old and falls inside both.
  struct Case {
    std::string query;
    int64_t window;
    bool alerts;
  } cases[] = {
      {"quota", 0, true},                      // default window: 5 minutes
      {"panic", 0, false},                     // an hour old
      {"panic", 2 * 3'600'000'000'000, true},  // a two-hour window
      {"disk AND db2", 0, true},
      {"\"quota exceeded\"", 0, true},
      {"nothing", 86'400'000'000'000, false},
      {"  ", 0, false},  // blank: like an empty statement, no rows
  };
  for (const auto& c : cases) {
    models::AlertRule r;
    r.IsActive = true;
    r.FTSQuery = c.query;
    r.FTSWindow = c.window;
    r.AlertOnResults = true;
    auto ro = sqlsafe::OpenReadOnly(StorePath("tok"));
    ASSERT_TRUE(ro);
    // The time is passed in so that the window ends at the same now_ the two timestamps were
    // derived from.
    auto got = CheckIfShouldAlert(r, **ro, 5s, now_);
    ASSERT_TRUE(got) << c.query << ": " << got.error().message;
    EXPECT_EQ(*got, c.alerts) << c.query;
  }
  // A query the full-text engine cannot read is an error, not a silent "no"; SQL wins over FTS.
  models::AlertRule bad;
  bad.IsActive = true;
  // Operators without any terms and an open bracket do not form a valid full-text query.
  bad.FTSQuery = "AND OR (";
  // With this set, an error mistaken for "no rows" would raise an alert, so the check has to
  // report the failure itself.
  bad.AlertOnEmpty = true;
  auto ro = sqlsafe::OpenReadOnly(StorePath("tok"));
  EXPECT_FALSE(CheckIfShouldAlert(bad, **ro, 5s, now_));
  bad.Query = text::Base64Encode("select 1");
  bad.AlertOnResults = true;
  // FTSQuery still holds the unreadable text, so a true answer shows that it is not consulted once
  // Query is set.
  EXPECT_EQ(CheckIfShouldAlert(bad, **ro, 5s, now_).value_or(false), true);
}

TEST_F(EngineTest, AClearedRuleSendsItsRecoveryMessageOnceAndFiresAgainOnTime) {
  AddChannel();
  AddLine("error");
  uint64_t rule = AddRule("select * from logs where msg = 'error'", true, false, "broken");
  // 600'000'000'000 ns are ten minutes, which replaces the 24-hour throttle set by AddRule.
  ASSERT_TRUE(db_->Run("UPDATE alert_rules SET recovery_message = 'fixed', max_frequency = ? WHERE id = ?",
                       {int64_t{600'000'000'000}, int64_t(rule)}));
  createAlerts(env_, options_);
  {
    auto w = (*service_->GetLogDB("tok"))->Writer();
    ASSERT_TRUE((*w)->Run("DELETE FROM logs"));
  }
  clearFiringAlerts(env_, options_);
  clearFiringAlerts(env_, options_);  // already clear: no second recovery
  sendAlerts(env_, options_);
  // Exactly two bodies, in ID order: the firing with its row and link, then the recovery text
  // alone, because the recovery alert carries no evidence.
  EXPECT_EQ(Bodies(), (std::vector<std::string>{R"({"username":"Quillmere Alert","text":"broken\n1 row:\n)"
                                                R"(id=1, msg=error, timestamp=1, source=tok\nSearch: /search?mode=sql)"
                                                R"(\u0026source=tok\u0026sql=select+%2A+from+logs+where+msg+%3D+%27error%27"})",
                                                R"({"username":"Quillmere Alert","text":"fixed"})"}));
  // The recovery does not hold back the next firing: ten minutes after the first alert.
  AddLine("error");
  // Eleven minutes after the first alert, one more than the rule's MaxFrequency of ten.
  now_ += 11min;
  createAlerts(env_, options_);
  // The recovery alert carries a tag, so the empty tag selects just the two firings.
  EXPECT_EQ(Alerts("tag = ''").size(), 2u);
}

TEST_F(EngineTest, ARemovedRulesAlertsAreNeverSent) {
  AddChannel();
  AddLine("error");
  uint64_t rule = AddRule("select * from logs", true, false);
  createAlerts(env_, options_);
  ASSERT_EQ(Alerts().size(), 1u);
  // What the rule's DELETE does.
  ASSERT_TRUE(record::RemoveWhere<models::Alert>(*db_, "alert_rule_id = ?", {int64_t(rule)}));
  // The alert was still unsent when it was removed together with its rule.
  ASSERT_TRUE(record::Remove<models::AlertRule>(*db_, rule));
  sendAlerts(env_, options_);
  // An active channel exists, so the silence comes from the removal and not from a lack of
  // somewhere to send.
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
  // The marker word from the webhook path must not reach the stored error, since the path is what
  // grants access to the webhook.
  EXPECT_THAT(a.SendError, Not(HasSubstr("SECRET")));

  server_.SetAnswer(200, "ok");
  sendAlerts(env_, options_);
  a = record::FindById<models::Alert>(*db_, id).value().value();
  EXPECT_TRUE(a.Sent);
  EXPECT_THAT(a.SendError, HasSubstr("status 500")) << "an earlier error text stays";
  // The alert is marked sent by now, so this run posts nothing: the two bodies below are the
  // refused attempt and the accepted one.
  sendAlerts(env_, options_);
  EXPECT_EQ(Bodies(), (std::vector<std::string>(
                          2, R"({"username":"Quillmere Alert","text":"site down: \u003cexample.com\u003e"})")));
}

// One run waits on a server that does not answer while a second run starts. The guard has to turn
// the second away, and the alert has to survive the timeout as pending.
TEST_F(EngineTest, AHangingChannelTimesOutAndOverlappingRunsNeverDeliverTwice) {
  AddChannel();
  uint64_t id = AddMonitorAlert("once");
  server_.SetHang(true);
  // Long enough that the second run surely starts while the first one waits, even under load.
  options_.send.limits.timeout = 4s;
  // Written by the thread and read only after join, which orders the two accesses; a read before
  // that would be a data race.
  bool first_ran = false;
  std::thread first([&] { first_ran = sendAlerts(env_, options_); });
  // Once the server has seen the post, the first run is inside its job and holds the guard, so the
  // second call cannot come too early.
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
  // One post in total: the timeout was not followed by another attempt within the run, and the
  // skipped run sent nothing.
  EXPECT_EQ(server_.Count(), 1u);

  // Retried by the next run once the channel answers again.
  server_.SetHang(false);
  // This call also shows that the guard was released after the run that timed out; a flag left set
  // would make it return false.
  ASSERT_TRUE(sendAlerts(env_, options_));
  EXPECT_EQ(server_.Count(), 2u);
  EXPECT_TRUE(record::FindById<models::Alert>(*db_, id).value().value().Sent);
}

}  // namespace
}  // namespace qm::alerts

namespace qm::alerts {
namespace {

// Checks the evidence twice: as stored with the alert, and as text in the delivered message.
TEST_F(EngineTest, AFullTextRulesAlertCarriesItsFirstLinesTheirCountAndASearchLink) {
  // The settings rows have to exist first, because the statement below only updates one and would
  // otherwise change nothing.
  ASSERT_TRUE(settings::InsertSettings(*db_));
  ASSERT_TRUE(db_->Run("UPDATE settings SET setting_value = 'https://logs.example.com' "
                       "WHERE section_name = 'global' AND setting_name = 'public_url'"));
  auto w = (*service_->GetLogDB("tok"))->Writer();
  int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count();
  // One match outside the 5-minute window, seven inside, one line that does not match.
  ASSERT_TRUE((*w)->Run("INSERT INTO logs (msg, timestamp, source) VALUES ('payment declined old', ?, 'tok')",
                        {now_s - 3600}));
  // The seven lines lie between 199 and 193 seconds back, one second apart, so all are inside the
  // 300-second window and have a definite order.
  for (int i = 1; i <= 7; ++i) {
    ASSERT_TRUE((*w)->Run("INSERT INTO logs (msg, timestamp, source) VALUES (?, ?, 'tok')",
                          {"payment declined #" + std::to_string(i), now_s - 200 + i}));
  }
  ASSERT_TRUE((*w)->Run("INSERT INTO logs (msg, timestamp, source) VALUES ('all fine', ?, 'tok')", {now_s}));
  models::AlertRule r;
  r.Name = "payments";
  r.Title = "Payments declined";
  // FTSWindow is left at 0, so the default window of 5 minutes applies.
  r.FTSQuery = "declined";
  r.Description = "Payments are being declined";
  r.MaxFrequency = kDefaultMaxFrequency;
  r.AlertOnResults = true;
  r.IsActive = true;
  r.LogSourceID = source_id_;
  ASSERT_TRUE(record::Insert(*db_, r));
  AddChannel();

  ASSERT_TRUE(createAlerts(env_, options_));
  auto alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  Evidence e = Evidence::FromJSON(alerts[0].Evidence);
  // The count covers every match in the window, while the stored lines stop at five.
  EXPECT_EQ(e.count, 7);
  EXPECT_EQ(e.window, "5m");
  ASSERT_EQ(e.lines.size(), 5u);
  // The lines come oldest first, so #1 leads and #6 and #7 are the ones left out.
  EXPECT_EQ(e.lines[0].text, "payment declined #1");
  EXPECT_EQ(e.lines[4].text, "payment declined #5");
  // Line #1 was stored at now_s - 200 + 1, which is now_s - 199.
  std::time_t first = static_cast<std::time_t>(now_s - 199);
  std::tm tm{};
  gmtime_r(&first, &tm);
  char when[40];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tm);
  EXPECT_EQ(e.lines[0].time, when);
  // The link spans the evaluated window, from 300 seconds before the injected time up to that
  // time, and starts with the public address set above.
  EXPECT_EQ(e.search_url, "https://logs.example.com/search?mode=fts&source=tok&q=declined&from=" +
                              std::to_string(now_s - 300) + "&to=" + std::to_string(now_s));

  ASSERT_TRUE(sendAlerts(env_, options_));
  ASSERT_EQ(server_.Count(), 1u);
  EXPECT_THAT(server_.Requests()[0].body,
              HasSubstr(std::string(R"("text":"Payments are being declined\n7 matching lines in the last 5m; )"
                                    R"(the first 5:\n)") + when + "  payment declined #1\\n"));
  EXPECT_THAT(server_.Requests()[0].body, HasSubstr("payment declined #5\\nSearch: https://logs.example.com/search"));
  // The sixth match is in the count of 7 but must not be listed.
  EXPECT_THAT(server_.Requests()[0].body, Not(HasSubstr("#6")));
}

// Being muted is decided when an alert comes up for delivery and then stays with it: ending the
// mute does not release the alert, and a retry is refused.
TEST_F(EngineTest, MutedAlertsAreKeptAndMarkedAndNeverSentLater) {
  AddChannel();
  uint64_t rule = AddRule("select 1", true, false, "rule alert");
  // A rule mute that lasts, an "all" mute that already ended, a host mute.
  ASSERT_TRUE(AddMute(*db_, "rule:" + std::to_string(rule), std::chrono::system_clock::now() + 1h));
  ASSERT_TRUE(AddMute(*db_, "host:h1", std::chrono::system_clock::now() + 1h));
  ASSERT_TRUE(createAlerts(env_, options_));
  models::Alert host;
  // The host is taken from the tag, which is how this alert falls under the mute for host:h1.
  host.Tag = "host-mia-h1";
  host.Message = "The host \"h1\" is no longer checking in.";
  ASSERT_TRUE(record::Insert(*db_, host));
  uint64_t other = AddMonitorAlert("a cron job is late");  // tag monitor-tag: not muted

  ASSERT_TRUE(sendAlerts(env_, options_));
  EXPECT_EQ(Bodies(), std::vector<std::string>{R"({"username":"Quillmere Alert","text":"a cron job is late"})"});
  auto muted = Alerts("muted = 1");
  // Two alerts are held, the rule's and the host's; the rule's was inserted first and is expected
  // first.
  ASSERT_EQ(muted.size(), 2u);
  EXPECT_THAT(muted[0].MutedBy, HasSubstr("rule " + std::to_string(rule) + " muted until "));
  EXPECT_THAT(muted[1].MutedBy, HasSubstr("host h1 muted until "));
  EXPECT_EQ(StatusOf(muted[0]), "muted");
  EXPECT_TRUE(record::FindById<models::Alert>(*db_, other).value()->Sent);

  // The mutes end: the held alerts stay held, retrying one is refused, nothing is sent.
  ASSERT_TRUE(db_->Run("DELETE FROM mutes"));
  ASSERT_TRUE(sendAlerts(env_, options_));
  // Still the single post from before: deleting the mutes released neither held alert.
  EXPECT_EQ(server_.Count(), 1u);
  // The retry runs after the send job has returned, so the guard is free and the refusal comes
  // from the alert being muted.
  auto retry = RetryAlert(env_, muted[0].Model.ID, options_);
  ASSERT_FALSE(retry);
  EXPECT_THAT(retry.error().message, HasSubstr("muted"));

  // "Mute all" holds back every kind.
  ASSERT_TRUE(AddMute(*db_, "all", std::chrono::system_clock::now() + 1h));
  AddMonitorAlert("another");
  ASSERT_TRUE(sendAlerts(env_, options_));
  EXPECT_EQ(server_.Count(), 1u);
  // The two held earlier plus the new one, which neither the rule mute nor the host mute would
  // have covered.
  EXPECT_EQ(Alerts("muted = 1").size(), 3u);
}

// Every alert of a cron job, whatever its kind, belongs to the job's mute.
TEST(MuteTarget, CronAlertsOfEveryKindBelongToTheirJob) {
  // A bare tag is the job's name itself, and the other three put the kind in front of it. All four
  // have to lead to cron:nightly, or a mute on the job would let some of its alerts through.
  for (const char* tag : {"nightly", "cron-failed:nightly", "cron-too-often:nightly", "cron-too-fast:nightly"}) {
    models::Alert a;
    a.Tag = tag;
    EXPECT_EQ(TargetOf(a), "cron:nightly") << tag;
  }
}

TEST(MuteUntil, DurationsAndClockTimesInLocalTime) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // 2026-12-18 10:30 in Berlin (09:30 UTC).
  auto now = std::chrono::system_clock::from_time_t(1797586200);
  // Turns the result back into local time, to the minute, so the expectations can be written as
  // clock times in the zone set above.
  auto local = [](timefmt::TimePoint t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return std::string(buf);
  };
  // Durations are added to now: 10:30 plus "2 days" is 10:30 two days later. A clock time without
  // a date means its next occurrence, so at 10:30 "until 12:15" is today and "until 08:00" is
  // tomorrow. A full date in the past is refused, not moved forward.
  struct Case {
    std::string text, until;  // "" until: refused
  } cases[] = {
      {"1 h", "2026-12-18 11:30"},          {"1h", "2026-12-18 11:30"},
      {"30 min", "2026-12-18 11:00"},       {"2 days", "2026-12-20 10:30"},
      {"until tomorrow 08:00", "2026-12-19 08:00"},
      {"Until  12:15", "2026-12-18 12:15"}, {"until 08:00", "2026-12-19 08:00"},  // passed today
      {"until 2026-12-24 18:00", "2026-12-24 18:00"},
      {"until 2026-12-01 18:00", ""},       {"until 25:00", ""},
      {"0 h", ""},                          {"forever", ""},
      {"1 fortnight", ""},                  {"", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseMuteUntil(c.text, now);
    if (c.until.empty()) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message;
      // The case text is printed on failure, since all the cases share this one line.
      EXPECT_EQ(local(*got), c.until) << c.text;
    }
  }
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace qm::alerts
