// Alerting through the real server: channel pages with their secrets kept out of pages and
// logs, the test button against a recording server standing in for Slack and Telegram, and
// a rule made on the pages that the alert jobs (shortened by their test setting) raise,
// deliver and show as firing.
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

// Both tests act as an administrator over HTTP and check an action from several sides: the answer,
// the rows in the database file, and what a local recorder received in place of the chat service.
// The steps build on one another: a fresh server numbers its first channel and first rule 1, and
// later requests use those ids. The first test follows channels through create, show, test, update
// and delete. The second goes from ingested lines to a rule, its delivery, its firing mark and its
// removal. The token contains SECRET, so one substring search finds a leak, even a partial one
// that keeps that word.
constexpr const char* kToken = "777:SECRET-TOKEN";

// Form bodies and query strings are joined by hand, so a value holding &, % or a space has to be
// escaped or it would split or change the field.
std::string E(const std::string& s) { return text::QueryEscape(s); }

// Polls cond every 50 ms. The last call after the deadline catches a condition that came true
// during the final sleep. The limit is checked between calls, so a slow cond can overrun it.
bool Until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

TEST(AlertChannels, PagesKeepSecretsOutAndTheTestButtonPostsExactBodies) {
  // Declared before the server and so destroyed after it, also when an ASSERT leaves the test
  // early.
  RecordingServer telegram;
  RunningServer::Options opts;
  // The base address ends in a slash. The expectations below want exactly one before "bot", as in
  // /tg/bot777:..., so joining must not double it.
  opts.env["QM_TELEGRAM_API_URL"] = telegram.Url("/tg/");
  auto server = RunningServer::Start(opts);

  auto form = server->AdminGet("/notification_channels/new");
  ASSERT_EQ(form.status, 200) << form.body;
  EXPECT_THAT(form.body, HasSubstr("Notification Channel"));
  EXPECT_THAT(form.body, HasSubstr("class=\"notification-channel\""));
  EXPECT_THAT(form.body, HasSubstr("type=\"password\" name=\"slackwebhook\""));
  EXPECT_THAT(form.body, HasSubstr("type=\"password\" name=\"telegrambottoken\""));
  EXPECT_THAT(form.body, HasSubstr("going to: curl " + telegram.Url("/tg") +
                                   "/bot[bot-api-token]/getUpdates"));

  // Created active although the switch is not sent.
  auto created = server->AdminPostForm(
      "/notification_channels/create",
      "name=tg&type=telegram&telegrambottoken=" + E(kToken) + "&telegramchatid=12345");
  ASSERT_EQ(created.status, 302) << created.body;
  EXPECT_EQ(created.Header("location"), "/alerts");
  EXPECT_EQ(PeekText(server->DbPath(), "select is_active from notification_channels where id=1"), "1");

  auto show = server->AdminGet("/notification_channel/1");
  ASSERT_EQ(show.status, 200);
  EXPECT_THAT(show.body, Not(HasSubstr("SECRET")));
  // The chat id shows that the page really rendered this channel; without it, the missing token
  // above would prove little.
  EXPECT_THAT(show.body, HasSubstr("value=\"12345\""));
  EXPECT_THAT(show.body, HasSubstr("hx-delete=\"/notification_channel/1\""));
  auto list = server->AdminGet("/alerts");
  EXPECT_THAT(list.body, HasSubstr("href=\"/notification_channel/1\">tg</a>"));
  EXPECT_THAT(list.body, HasSubstr("Send Test Notification"));
  EXPECT_THAT(list.body, Not(HasSubstr("SECRET")));

  auto test = server->AdminPostForm("/notification_channel/1/test", "");
  ASSERT_EQ(test.status, 302) << test.body;
  // Counted without waiting, so the message must have been sent before the redirect is answered.
  ASSERT_EQ(telegram.Count(), 1u);
  auto req = telegram.Requests()[0];
  EXPECT_EQ(req.path, std::string("/tg/bot") + kToken + "/sendMessage");
  EXPECT_EQ(req.body, R"({"chat_id":"12345","text":"This is a test alert."})");
  // The address is logged with the token masked, not left out. The wait is needed because the
  // output comes from another process and may arrive after the answer.
  EXPECT_TRUE(server->process().WaitForOutput(
      "Posting to url: " + telegram.Url("/tg/bot***/sendMessage"), 5s));

  // A refusal is a failure the page shows, without the token.
  telegram.SetAnswer(400, std::string("{\"ok\":false,\"description\":\"chat not found\"}"));
  auto refused = server->AdminPostForm("/notification_channel/1/test", "");
  EXPECT_EQ(refused.status, 500);
  EXPECT_THAT(refused.body, HasSubstr("status 400"));
  EXPECT_THAT(refused.body, HasSubstr("chat not found"));
  // The request address holds the token in its path, so an error text that quoted the address
  // would reveal it here.
  EXPECT_THAT(refused.body, Not(HasSubstr("SECRET")));

  // Saving without typing the token keeps it; typing one replaces it.
  ASSERT_EQ(server->AdminPostForm("/notification_channel/1/update",
                                  "name=renamed&type=telegram&telegrambottoken=&slackwebhook=&telegramchatid=99")
                .status,
            302);
  // The page never shows the saved token, so an ordinary save submits that field empty. Taking
  // empty as a new value would wipe the token. The chat id going from 12345 to 99 in the same
  // request shows that the other fields are still written.
  EXPECT_EQ(PeekText(server->DbPath(), "select telegram_bot_token from notification_channels where id=1"), kToken);
  EXPECT_EQ(PeekText(server->DbPath(), "select name || '/' || telegram_chat_id from notification_channels where id=1"), "renamed/99");
  ASSERT_EQ(server->AdminPostForm("/notification_channel/1/update",
                                  "name=renamed&type=telegram&telegrambottoken=new-token&telegramchatid=99")
                .status,
            302);
  EXPECT_EQ(PeekText(server->DbPath(), "select telegram_bot_token from notification_channels where id=1"), "new-token");
  EXPECT_EQ(server->AdminPostForm("/notification_channel/42/update", "name=x").status, 404);

  // Slack: one POST to the webhook address, members in order.
  RecordingServer slack;
  ASSERT_EQ(server->AdminPostForm("/notification_channels/create",
                                  "name=slack&type=slack_webhook&slackwebhook=" + E(slack.Url("/services/SECRETHOOK")))
                .status,
            302);
  ASSERT_EQ(server->AdminPostForm("/notification_channel/2/test", "").status, 302);
  ASSERT_EQ(slack.Count(), 1u);
  EXPECT_EQ(slack.Requests()[0].path, "/services/SECRETHOOK");
  EXPECT_EQ(slack.Requests()[0].body, R"({"username":"Quillmere Alert","text":"This is a test alert."})");
  // For a webhook the address itself is the credential, so the recorder must see the whole path
  // while the page must not show it.
  EXPECT_THAT(server->AdminGet("/notification_channel/2").body, Not(HasSubstr("SECRETHOOK")));

  // Deleting an unknown id is answered like a successful delete, unlike the update of channel 42
  // above, which gets 404. The target is in hx-redirect because htmx sends the request and follows
  // that header itself.
  auto gone = server->AdminForm("DELETE", "/notification_channel/999");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.Header("hx-redirect"), "/alerts");
  auto removed = server->AdminForm("DELETE", "/notification_channel/2");
  EXPECT_EQ(removed.status, 200);
  EXPECT_THAT(server->AdminGet("/alerts").body, Not(HasSubstr(">slack</a>")));

  // Kept after the last request so that it covers the log of the whole test: the bot token and
  // SECRETHOOK both contain the word.
  EXPECT_THAT(server->process().Stderr(), Not(HasSubstr("SECRET")));
  EXPECT_EQ(server->Stop(), 0);
}

TEST(AlertRules, ARuleMadeOnThePagesFiresAndIsDeliveredAndMonitorAlertsGoOutAsWritten) {
  RecordingServer slack;
  RunningServer::Options opts;
  opts.env["QM_TEST_ALERT_JOBS_EVERY_MS"] = "200";
  auto server = RunningServer::Start(opts);
  Source source = CreateSource(*server, "web");
  ASSERT_EQ(Post(*server, "/api/v1/ingest_logs/" + source.token, "disk error on sda\nall fine\n").status, 200);
  // The lines must be stored before the rule exists, because its statement reads stored rows. One
  // of the two matches '%error%', which gives the "1 row" expected below.
  ASSERT_EQ(WaitForMessages(*server, source.token, 2).size(), 2u);
  ASSERT_EQ(server->AdminPostForm("/notification_channels/create",
                                  "name=ops&type=slack_webhook&slackwebhook=" + E(slack.Url("/hook")))
                .status,
            302);

  // The search page's link fills the new-rule form.
  const std::string sql = "select * from logs where msg like '%error%'";
  auto fresh = server->AdminGet("/alert_rules/new?sql=" + E(sql) + "&source=" + source.token);
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  // HTML parsers drop one newline directly after the textarea tag, so the page writes one there
  // and the statement's own first character is never lost.
  EXPECT_THAT(fresh.body, HasSubstr("id=\"query\">\nselect * from logs where msg like &#39;%error%&#39;</textarea>"));
  EXPECT_THAT(fresh.body, HasSubstr("<option selected=\"selected\" value=\"" + std::to_string(source.id) + "\">web</option>"));
  EXPECT_THAT(fresh.body, HasSubstr("name=\"isactive\" id=\"isactive\" type=\"checkbox\" class=\"sr-only peer\" checked"));
  EXPECT_THAT(server->AdminGet("/search").body, HasSubstr("id=\"create-alert\""));

  auto created = server->AdminPostForm(
      "/alert_rules/create", "name=disk-errors&title=Disk&query=" + E(sql) +
                                 "&description=" + E("Disk <failing> on web") + "&logsourceid=" +
                                 std::to_string(source.id) + "&isactive=on&alertonresults=on");
  ASSERT_EQ(created.status, 302) << created.body;
  EXPECT_EQ(created.Header("location"), "/alerts");
  // The form sent no frequency, so this is the value the server fills in.
  EXPECT_EQ(PeekText(server->DbPath(), "select max_frequency from alert_rules"), "86400000000000");

  ASSERT_TRUE(slack.WaitFor(1)) << server->process().Stderr();
  // The description, then the evidence: the statement's row and the SQL search.
  EXPECT_THAT(slack.Requests()[0].body,
              ::testing::StartsWith(R"({"username":"Quillmere Alert","text":"Disk \u003cfailing\u003e on web\n1 row:\n)"
                                    R"(id=1, msg=disk error on sda, timestamp=)"));
  EXPECT_THAT(slack.Requests()[0].body,
              ::testing::EndsWith(R"(\nSearch: https://logs.example.com/search?mode=sql\u0026source=)" + source.token +
                                  R"(\u0026sql=select+%2A+from+logs+where+msg+like+%27%25error%25%27"})"));
  // Polled separately, since a delivered message does not prove that the page already shows the
  // rule as firing.
  ASSERT_TRUE(Until([&] { return server->AdminGet("/alerts").body.find("data-firing=\"true\"") != std::string::npos; }));
  auto page = server->AdminGet("/alerts");
  EXPECT_THAT(page.body, HasSubstr("bg-red-500"));
  EXPECT_THAT(page.body, HasSubstr("href=\"/alert_rule/1\">disk-errors</a>"));
  EXPECT_THAT(page.body, HasSubstr("/search?sql=" + E(sql) + "&amp;query_type=sql&amp;source=" + source.token));

  auto edit = server->AdminGet("/alert_rule/1");
  ASSERT_EQ(edit.status, 200);
  EXPECT_THAT(edit.body, HasSubstr("Alert Rule <em>disk-errors</em>"));
  EXPECT_THAT(edit.body, HasSubstr("action=\"/alert_rule/1/update\" class=\"alert-rule\""));
  EXPECT_THAT(edit.body, HasSubstr("Will be sent with alert message"));

  // A monitor's alert: its own text, exactly.
  {
    auto db = sql::Db::Open(server->DbPath());
    ASSERT_TRUE(db);
    // The server writes to the same file from its own process; with this a locked database is
    // waited for, up to 5 s, instead of failing the insert at once.
    ASSERT_TRUE((*db)->Exec("PRAGMA busy_timeout=5000"));
    // The row is unsent (sent = 0) and belongs to no rule made here (alert_rule_id 0), so the
    // delivery job must pick it up and add neither rows nor a search link.
    ASSERT_TRUE((*db)->Run(
        "INSERT INTO alerts (created_at, updated_at, alert_rule_id, message, sent, send_error, tag) "
        "VALUES (?, ?, 0, ?, 0, '', 'cron-late')",
        {std::string("2026-01-01 00:00:00+00:00"), std::string("2026-01-01 00:00:00+00:00"),
         std::string("cron job backup is late & <overdue>")}));
  }
  ASSERT_TRUE(slack.WaitFor(2));
  EXPECT_EQ(slack.Requests()[1].body,
            R"({"username":"Quillmere Alert","text":"cron job backup is late \u0026 \u003coverdue\u003e"})");

  // Removing the rule removes its alerts.
  auto del = server->AdminForm("DELETE", "/alert_rule/1");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.Header("hx-redirect"), "/alerts");
  EXPECT_THAT(server->AdminGet("/alerts").body, Not(HasSubstr("disk-errors")));
  // A row that is kept but marked with deleted_at counts as removed.
  EXPECT_EQ(PeekText(server->DbPath(),
                     "select count(*) from alerts where alert_rule_id=1 and deleted_at is null"),
            "0");
  // One message from the rule and one from the monitor. The matching line stayed stored while the
  // jobs kept running, so this also shows that the rule did not send again.
  EXPECT_EQ(slack.Count(), 2u);
  EXPECT_EQ(server->Stop(), 0);
}

}  // namespace
}  // namespace qm::testing::logs
