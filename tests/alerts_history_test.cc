// The alert history and the burst limit through the real server: a burst of 50 monitor
// alerts reaches a recording channel as ten messages and one digest and is listed whole on
// the history page; filters, paging, retry with the receiver's answer, soft removal, the
// nav's failed count, an FTS rule made on the pages, inactive channels and cross-site refusal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "alerts/recording_server_test_support.h"
#include "core/text.h"
#include "logs_test_support.h"
#include "support/sqlite_peek.h"

namespace qm::testing::logs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Escapes one form value; the webhook addresses and the back paths below contain characters that
// have a meaning of their own in a form body.
std::string E(const std::string& s) { return text::QueryEscape(s); }

// Polls for a state that the server reaches in its own time, such as a written row. It returns
// early on success, so a generous limit costs time only when the test is about to fail.
bool Until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // Covers a condition that came true during the last sleep.
  return cond();
}

// The search resumes one character after each hit, so overlapping matches count: "aa" is found
// twice in "aaa". The needles used below cannot overlap themselves.
size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// Inserts alerts in one transaction, so that no delivery run sees part of the burst.
void InsertAlerts(const RunningServer& server, const std::vector<std::pair<std::string, std::string>>& tag_messages,
                  int64_t rule = 0, const std::string& send_error = "") {
  auto db = sql::Db::Open(server.DbPath());
  // A fatal assertion leaves only this helper; the calling test goes on and would then fail at its
  // next check.
  ASSERT_TRUE(db);
  // The running server uses the same database, so a held lock is waited for up to five seconds
  // instead of failing at once.
  ASSERT_TRUE((*db)->Exec("PRAGMA busy_timeout=5000"));
  // IMMEDIATE takes the write lock at the start, so no other writer can get in between the
  // inserts.
  ASSERT_TRUE((*db)->Exec("BEGIN IMMEDIATE"));
  for (const auto& [tag, message] : tag_messages) {
    // The rows imitate alerts not yet handled: sent is 0, and an empty send_error means no attempt
    // has failed. Note the binding order, send_error before tag.
    ASSERT_TRUE((*db)->Run(
        "INSERT INTO alerts (created_at, updated_at, alert_rule_id, message, sent, send_error, tag) "
        "VALUES (?, ?, ?, ?, 0, ?, ?)",
        {std::string("2026-01-01 00:00:00+00:00"), std::string("2026-01-01 00:00:00+00:00"), rule,
         message, send_error, tag}));
  }
  ASSERT_TRUE((*db)->Exec("COMMIT"));
}

// The session cookie a response set ("session=…"), for reading the flash it carries.
std::string SessionCookie(const HttpResponse& r) {
  std::string c = r.Header("set-cookie");
  // Cuts off the cookie's attributes. Without a ';' find gives npos and the whole value is kept.
  return c.substr(0, c.find(';'));
}

// The burst is inserted before a channel exists and released by creating one, so the limit meets
// all fifty at once. Ids 1 to 50 follow the insertion order, and the delivery and paging checks
// build on that.
TEST(AlertHistory, ABurstOfFiftyGoesOutAsTenMessagesAndOneDigestAndIsListedWhole) {
  RecordingServer slack;
  RunningServer::Options opts;
  opts.env["QM_TEST_ALERT_JOBS_EVERY_MS"] = "200";
  auto server = RunningServer::Start(opts);

  auto empty = server->AdminGet("/alerts/history");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_THAT(empty.body, HasSubstr("id=\"alerts-empty\""));
  EXPECT_THAT(empty.body, HasSubstr("href=\"/notification_channels/new\""));
  EXPECT_THAT(empty.body, HasSubstr("<a href=\"/alerts/history\" class=\"px-5 py-2 hover:bg-slate-100 bg-slate-100"))
      << "the nav's Alerts leads here and is current";
  auto rules_page = server->AdminGet("/alerts");
  EXPECT_THAT(rules_page.body, HasSubstr("id=\"rules-empty\""));
  EXPECT_THAT(rules_page.body, HasSubstr("id=\"channels-empty\""));

  // 50 monitor alerts of three kinds at once, while no channel exists: they wait, said.
  std::vector<std::pair<std::string, std::string>> burst;
  // The remainder of i picks the kind: 0, 3 … 48 are 17 hosts, 1, 4 … 49 are 17 websites and 2, 5
  // … 47 are 16 cron jobs. The kind filters below expect these numbers.
  for (int i = 0; i < 50; ++i) {
    std::string n = std::to_string(i);
    if (i % 3 == 0) burst.emplace_back("host-mia-h" + n, "host h" + n + " is silent");
    else if (i % 3 == 1) burst.emplace_back("website-monitor-error-" + n, "site " + n + " is down");
    else burst.emplace_back("job-" + n, "cron job-" + n + " is late");
  }
  InsertAlerts(*server, burst);
  std::this_thread::sleep_for(600ms);  // a few delivery runs
  // The receiver runs, but no channel points to it yet.
  EXPECT_EQ(slack.Count(), 0u);
  auto waiting = server->AdminGet("/alerts/history");
  EXPECT_THAT(waiting.body, HasSubstr("id=\"alerts-waiting\""));
  EXPECT_THAT(waiting.body, HasSubstr("50 alert(s) wait: there is no notification channel yet"));
  EXPECT_EQ(Count(waiting.body, "data-status=\"pending\""), 50u);

  // This first channel is all the waiting alerts needed; they go out without being touched again.
  ASSERT_EQ(server->AdminPostForm("/notification_channels/create",
                                  "name=ops&type=slack_webhook&slackwebhook=" + E(slack.Url("/hook")))
                .status,
            302);
  // Ten single messages and one digest make 11.
  ASSERT_TRUE(slack.WaitFor(11)) << server->process().Stderr();
  std::this_thread::sleep_for(1s);  // more runs: nothing more goes out
  ASSERT_EQ(slack.Count(), 11u);
  auto requests = slack.Requests();
  // Oldest first: requests 0 to 9 carry the alerts with i from 0 to 9, and 9 divides by three, so
  // the tenth is a host again.
  EXPECT_EQ(requests[0].body, R"({"username":"Quillmere Alert","text":"host h0 is silent"})");
  EXPECT_EQ(requests[9].body, R"({"username":"Quillmere Alert","text":"host h9 is silent"})");
  // The digest begins with i = 10, a website by the remainder rule, followed by cron job 11 and
  // host 12. It counts the 40 alerts left after the first ten.
  EXPECT_THAT(requests[10].body,
              StartsWith(R"({"username":"Quillmere Alert","text":"and 40 more alerts: site 10 is down; cron job-11 is late; host h12 is silent;)"));
  // The list runs through to i = 49 without being shortened and ends with no separator.
  EXPECT_THAT(requests[10].body, HasSubstr("cron job-47 is late; host h48 is silent; site 49 is down\"}"));
  // The alerts in the digest are marked sent as well, otherwise a later run would deliver them
  // again.
  EXPECT_EQ(PeekText(server->DbPath(), "select count(*) from alerts where sent = 1"), "50");

  auto page = server->AdminGet("/alerts/history");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(Count(page.body, "class=\"alert-row"), 50u);
  EXPECT_EQ(Count(page.body, "data-status=\"sent\""), 50u);
  EXPECT_EQ(Count(page.body, "sent in a digest"), 40u);
  EXPECT_THAT(page.body, Not(HasSubstr("id=\"alerts-waiting\"")));
  // All fifty fit on the default page, so there is no link to older ones.
  EXPECT_THAT(page.body, Not(HasSubstr("id=\"alerts-older\"")));

  // Filters by kind and status; paging newest first.
  struct Case {
    std::string query;
    size_t rows;
  } cases[] = {{"kind=host", 17}, {"kind=website", 17}, {"kind=cron", 16}, {"kind=rule", 0},
               {"status=sent", 50}, {"status=failed", 0}, {"kind=host&status=pending", 0},
               {"kind=nonsense", 50}};
  // An unknown kind is ignored and lists everything rather than nothing, hence 50 rows for
  // "nonsense".
  for (const auto& c : cases) {
    auto r = server->AdminGet("/alerts/history?" + c.query);
    EXPECT_EQ(Count(r.body, "class=\"alert-row"), c.rows) << c.query;
    // A filter without hits has its own note, distinct from the one for a history with no alerts
    // at all.
    if (c.rows == 0) {
      EXPECT_THAT(r.body, HasSubstr("id=\"alerts-none-match\"")) << c.query;
    }
  }
  // Newest first, 20 rows are ids 50 down to 31. The link to older ones names the last id shown,
  // and before is exclusive, so the next page starts at 30. The link also keeps the page size.
  auto first = server->AdminGet("/alerts/history?per=20");
  EXPECT_EQ(Count(first.body, "class=\"alert-row"), 20u);
  EXPECT_THAT(first.body, HasSubstr("data-alert-id=\"50\""));
  EXPECT_THAT(first.body, HasSubstr("href=\"/alerts/history?per=20&amp;before=31\""));
  auto second = server->AdminGet("/alerts/history?per=20&before=31");
  EXPECT_EQ(Count(second.body, "class=\"alert-row"), 20u);
  EXPECT_THAT(second.body, HasSubstr("data-alert-id=\"30\""));
  // Ids 10 down to 1 are left: a short last page with a way back to the newest but none to older
  // ones.
  auto last = server->AdminGet("/alerts/history?per=20&before=11");
  EXPECT_EQ(Count(last.body, "class=\"alert-row"), 10u);
  EXPECT_THAT(last.body, Not(HasSubstr("id=\"alerts-older\"")));
  EXPECT_THAT(last.body, HasSubstr("id=\"alerts-newest\""));
  EXPECT_EQ(server->Stop(), 0);
}

// One channel goes through failing, answering, switched off and on again, while three alerts take
// different ways: 1 is retried, 2 is removed and 3 waits. The steps build on each other, so their
// order matters.
TEST(AlertHistory, AFailedDeliveryIsCountedShownRetriedWithTheAnswerAndRemovable) {
  RecordingServer slack;
  // Set before the channel exists, so that the very first attempt already fails.
  slack.SetAnswer(500, "no_service");
  RunningServer::Options opts;
  // Slow enough that a retry on the page is not overtaken by the engine's own retry.
  opts.env["QM_TEST_ALERT_JOBS_EVERY_MS"] = "2000";
  auto server = RunningServer::Start(opts);
  ASSERT_EQ(server->AdminPostForm("/notification_channels/create",
                                  "name=ops&type=slack_webhook&slackwebhook=" + E(slack.Url("/hook")))
                .status,
            302);
  InsertAlerts(*server, {{"job-a", "cron job-a is late"}, {"job-b", "cron job-b is late"}});
  // Both attempts must have failed before the page is read, as the failed list and the nav's count
  // both expect 2.
  ASSERT_TRUE(Until([&] {
    return PeekText(server->DbPath(), "select count(*) from alerts where send_error != ''") == "2";
  }));
  auto page = server->AdminGet("/alerts/history?status=failed");
  EXPECT_EQ(Count(page.body, "data-status=\"failed\""), 2u);
  EXPECT_THAT(page.body, HasSubstr("slack webhook answered status 500: no_service"));
  // The error text names the receiver's answer but must not reveal the webhook's path.
  EXPECT_THAT(page.body, Not(HasSubstr("/hook")));
  EXPECT_THAT(page.body, HasSubstr("title=\"failed deliveries\">2</span>"));

  // A retry that fails says why, and goes back to the filtered page.
  auto failed = server->AdminPostForm("/alert/1/retry", "back=" + E("/alerts/history?status=failed"));
  ASSERT_EQ(failed.status, 302);
  EXPECT_EQ(failed.Header("location"), "/alerts/history?status=failed");
  HttpRequest look;
  look.url = "/alerts/history";
  // The result message travels in the session cookie of the redirect, so the next request must
  // send that cookie to see it. The look request is reused below with a fresh cookie each time.
  look.headers = {"Cookie: " + SessionCookie(failed)};
  EXPECT_THAT(server->AdminSend(look).body,
              HasSubstr("Alert 1 not delivered: slack webhook answered status 500: no_service"));

  // Removed: listed as removed, never delivered; retried once the channel answers: delivered
  // now, with what the channel said.
  auto removed = server->AdminPostForm("/alert/2/remove", "back=" + E("https://evil.example/"));
  ASSERT_EQ(removed.status, 302);
  EXPECT_EQ(removed.Header("location"), "/alerts/history") << "no redirect elsewhere";
  // Alert 2 was already tried while the channel was failing, so the check at the end may only look
  // at requests from this index on.
  const size_t tried_before_removal = slack.Count();
  slack.SetAnswer(200, "ok-from-slack");
  auto retried = server->AdminPostForm("/alert/1/retry", "back=" + E("/alerts/history"));
  look.headers = {"Cookie: " + SessionCookie(retried)};
  std::string after = server->AdminSend(look).body;
  EXPECT_THAT(after, HasSubstr("Alert 1 delivered through ops: status 200 ok-from-slack"));
  EXPECT_THAT(after, HasSubstr("data-alert-id=\"2\" data-status=\"removed\""));
  EXPECT_THAT(after, HasSubstr("data-alert-id=\"1\" data-status=\"sent\""));
  // Alert 1 is sent and alert 2 removed, so nothing counts as failed and the nav's badge is gone
  // altogether.
  EXPECT_THAT(after, Not(HasSubstr("failed deliveries")));
  EXPECT_EQ(Count(server->AdminGet("/alerts/history?status=removed").body, "class=\"alert-row"), 1u);

  // Switched off, the only channel is skipped: a new alert waits and the pages say so.
  const std::string kSwitchOn = "name=\"isactive\" id=\"isactive\" type=\"checkbox\" class=\"sr-only peer\" checked";
  EXPECT_THAT(server->AdminGet("/notification_channel/1").body, HasSubstr(kSwitchOn));
  // Browsers leave an unticked checkbox out of the form, so a missing isactive means off. The
  // webhook address is missing too, yet the stored one is kept: deliveries work again below after
  // a save that also omits it.
  ASSERT_EQ(server->AdminPostForm("/notification_channel/1/update", "name=ops&type=slack_webhook").status, 302);
  EXPECT_EQ(PeekText(server->DbPath(), "select is_active from notification_channels"), "0");
  auto channel_page = server->AdminGet("/notification_channel/1");
  EXPECT_THAT(channel_page.body, Not(HasSubstr(kSwitchOn)));
  EXPECT_THAT(channel_page.body, HasSubstr("id=\"channel-active-note\""));
  InsertAlerts(*server, {{"job-c", "cron job-c is late"}});
  // Longer than the 2000 ms between runs, so at least one run has had the chance to pick up the
  // alert.
  std::this_thread::sleep_for(2500ms);
  auto waiting = server->AdminGet("/alerts/history");
  EXPECT_THAT(waiting.body, HasSubstr("1 alert(s) wait: every notification channel is switched off"));
  EXPECT_THAT(waiting.body, HasSubstr("data-alert-id=\"3\" data-status=\"pending\""));
  EXPECT_THAT(server->AdminGet("/alerts").body, HasSubstr("inactive (skipped)"));
  // A retry by hand does not get round the switch: it too needs an active channel.
  auto refused = server->AdminPostForm("/alert/3/retry", "back=" + E("/alerts/history"));
  look.headers = {"Cookie: " + SessionCookie(refused)};
  EXPECT_THAT(server->AdminSend(look).body, HasSubstr("Alert 3 not delivered: no active notification channel"));
  ASSERT_EQ(server->AdminPostForm("/notification_channel/1/update", "name=ops&type=slack_webhook&isactive=on").status, 302);
  // Alert 3 goes out by itself once the channel is on; the refused retry did not use it up.
  ASSERT_TRUE(Until([&] { return PeekText(server->DbPath(), "select sent from alerts where id = 3") == "1"; }));
  auto requests = slack.Requests();
  // Starts after the attempts made before the removal, which do contain job-b.
  for (size_t i = tried_before_removal; i < requests.size(); ++i) {
    EXPECT_THAT(requests[i].body, Not(HasSubstr("job-b"))) << "a removed alert is never sent";
  }

  // The test button says what the receiver answered.
  auto test = server->AdminPostForm("/notification_channel/1/test", "");
  ASSERT_EQ(test.status, 302);
  // The test button's message is read on the alerts page, unlike those of the retries.
  look.url = "/alerts";
  look.headers = {"Cookie: " + SessionCookie(test)};
  EXPECT_THAT(server->AdminSend(look).body,
              HasSubstr("Test notification through ops: the receiver answered status 200: ok-from-slack"));

  // State changes from another site are refused.
  for (const std::string path : {"/alert/3/retry", "/alert/3/remove"}) {
    HttpRequest cross;
    cross.method = "POST";
    cross.url = path;
    cross.body = "back=%2Falerts%2Fhistory";
    cross.headers = {"Content-Type: application/x-www-form-urlencoded", "Sec-Fetch-Site: cross-site"};
    EXPECT_EQ(server->AdminSend(cross).status, 403) << path;
  }
  // The refused removal must have left no trace; SQLite gives 1 for a true comparison.
  EXPECT_EQ(PeekText(server->DbPath(), "select deleted_at is null from alerts where id = 3"), "1");
  EXPECT_EQ(server->Stop(), 0);
}

// Follows one rule from the form to the stored row, then through firing and recovery. The two
// receivers tell the rule's own channel apart from the newest one.
TEST(AlertRulesForm, FrequencyWindowRecoveryAndChannelAreSavedAndAnFTSRuleFiresAndRecovers) {
  RecordingServer slack, other;
  RunningServer::Options opts;
  opts.env["QM_TEST_ALERT_JOBS_EVERY_MS"] = "200";
  auto server = RunningServer::Start(opts);
  Source source = CreateSource(*server, "web");
  // The order matters: other is made first and gets id 1, which the rule will name, and slack
  // becomes the newest channel.
  for (auto* s : {&other, &slack}) {
    ASSERT_EQ(server->AdminPostForm("/notification_channels/create",
                                    "name=ch&type=slack_webhook&slackwebhook=" + E(s->Url("/hook")))
                  .status,
              302);
  }
  auto form = server->AdminGet("/alert_rules/new");
  ASSERT_EQ(form.status, 200);
  // The choices are minutes padded to five digits, so 01440 is 24 hours.
  EXPECT_THAT(form.body, HasSubstr("<option selected=\"selected\" value=\"01440\">24 hours</option>"));
  EXPECT_THAT(form.body, HasSubstr("<option value=\"00010\">10 minutes</option>"));
  EXPECT_THAT(form.body, HasSubstr("<option selected=\"selected\" value=\"00005\">5 minutes</option>"));
  EXPECT_THAT(form.body, HasSubstr("<option selected=\"selected\" value=\"0\">The newest active channel</option>"));
  EXPECT_THAT(form.body, HasSubstr("name=\"recoverymessage\""));
  // Whether a rule is firing is not offered as a field of the form.
  EXPECT_THAT(form.body, Not(HasSubstr("name=\"firing\"")));

  // An FTS rule through the first channel (not the newest), once per 10 minutes.
  auto created = server->AdminPostForm(
      "/alert_rules/create",
      "name=panics&title=Panic&query=&ftsquery=" + E("kernel AND panic") +
          "&ftswindow=00015&description=" + E("a kernel panicked") + "&logsourceid=" +
          std::to_string(source.id) + "&notificationchannelid=1&maxfrequency=00010" +
          "&recoverymessage=" + E("no more panics") + "&isactive=on&alertonresults=on");
  ASSERT_EQ(created.status, 302) << created.body;
  // Durations are stored in nanoseconds: 10 minutes are 600 s or 600000000000, and 15 minutes are
  // 900000000000. In SQL a null in any part would make the whole joined text null, so the match
  // also shows that all four columns are set.
  EXPECT_EQ(PeekText(server->DbPath(),
                     "select max_frequency || '/' || fts_window || '/' || notification_channel_id || '/' || fts_query from alert_rules"),
            "600000000000/900000000000/1/kernel AND panic");
  // Not a choice on the form: the default.
  ASSERT_EQ(server->AdminPostForm("/alert_rule/1/update",
                                  "name=panics&ftsquery=" + E("kernel AND panic") + "&ftswindow=00007&maxfrequency=00003" +
                                      "&logsourceid=" + std::to_string(source.id) +
                                      "&notificationchannelid=1&recoverymessage=" + E("no more panics") +
                                      "&description=" + E("a kernel panicked") + "&isactive=on&alertonresults=on")
                .status,
            302);
  // 3 and 7 minutes are not on offer, so the save falls back to 1440 minutes (86400 s) and 5
  // minutes (300 s) instead of keeping the earlier values or refusing the form.
  EXPECT_EQ(PeekText(server->DbPath(), "select max_frequency || '/' || fts_window from alert_rules"),
            "86400000000000/300000000000");

  // Only the first line has both words, so the evidence speaks of one matching line, in the
  // singular.
  ASSERT_EQ(Post(*server, "/api/v1/ingest_logs/" + source.token, "kernel: panic on cpu 2\nall fine\n").status, 200);
  ASSERT_TRUE(other.WaitFor(1)) << server->process().Stderr();
  // The description, then the evidence: the matching line and the search showing it.
  EXPECT_THAT(other.Requests()[0].body,
              ::testing::StartsWith(R"({"username":"Quillmere Alert","text":"a kernel panicked\n1 matching line in the last 5m:\n)"));
  EXPECT_THAT(other.Requests()[0].body,
              HasSubstr(R"( UTC  kernel: panic on cpu 2\nSearch: https://logs.example.com/search?mode=fts\u0026source=)" +
                        source.token + R"(\u0026q=kernel+AND+panic\u0026from=)"));
  EXPECT_EQ(slack.Count(), 0u) << "the rule's own channel, not the newest";
  // The firing mark is polled for, since the message may arrive before the page shows it.
  ASSERT_TRUE(Until([&] { return server->AdminGet("/alert_rule/1").body.find("id=\"rule-firing\" data-firing=\"true\"") != std::string::npos; }));
  auto rules = server->AdminGet("/alerts");
  EXPECT_THAT(rules.body, HasSubstr("<td class=\"px-4 py-2\">24 hours</td>"));
  auto history = server->AdminGet("/alerts/history?kind=rule&rule=1");
  EXPECT_EQ(Count(history.body, "class=\"alert-row"), 1u);
  EXPECT_THAT(history.body, HasSubstr("href=\"/alert_rule/1\">panics</a>"));

  // The matching line leaves the window (its timestamp is moved back): the rule clears and
  // its recovery message goes out once.
  {
    // The log lines live in a store of their own for each source, apart from the server's main
    // database. The inner block limits how long this second handle stays open.
    auto store = sql::Db::Open(StorePath(*server, source.token));
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->Exec("PRAGMA busy_timeout=5000"));
    // Takes 3600 off every row's timestamp, which puts the match well outside the five-minute
    // window without a real wait.
    ASSERT_TRUE((*store)->Run("UPDATE logs SET timestamp = timestamp - 3600"));
  }
  ASSERT_TRUE(other.WaitFor(2)) << server->process().Stderr();
  // The recovery text is sent alone, with no evidence or search link, and through the rule's own
  // channel.
  EXPECT_EQ(other.Requests()[1].body, R"({"username":"Quillmere Alert","text":"no more panics"})");
  std::this_thread::sleep_for(600ms);
  // About three more runs have passed: the recovery is not repeated, and the rule does not fire
  // again.
  EXPECT_EQ(other.Count(), 2u);
  EXPECT_EQ(server->Stop(), 0);
}

}  // namespace
}  // namespace qm::testing::logs
