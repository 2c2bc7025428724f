// The channel kinds and mutes through the real server: each kind made on the channel page
// and tested against a local recording server (an SMTP recorder for e-mail) with the exact
// body checked; a full-text rule's alert carrying its evidence; a muted rule's alert kept,
// listed as muted and never sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "alerts/recording_server_test_support.h"
#include "alerts/smtp_server_test_support.h"
#include "core/text.h"
#include "logs_test_support.h"
#include "support/sqlite_peek.h"

namespace qm::testing::logs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Form bodies below are joined by hand, so a value that may hold '&', '=', '@' or a line break
// goes through here; a bare '&' would start a new field.
std::string E(const std::string& s) { return text::QueryEscape(s); }

// Runs cond on the calling thread about every 50 ms and returns as soon as it holds. The steady
// clock keeps a change of the system time from stretching or cutting the wait.
bool Until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // A last look after the deadline: cond may have come true during the final sleep, and with a
  // limit of zero this is the one check made.
  return cond();
}

// One server and one receiver serve all the cases, so channel ids and the number of recorded
// requests rise together. The e-mail channel comes after the five cases and the later steps rely
// on that order.
TEST(AlertChannelKinds, EachKindIsMadeOnThePageAndItsTestPostsTheExactBody) {
  RecordingServer receiver;
  SmtpRecorder smtp;
  RunningServer::Options opts;
  // The pagerduty form has a routing key but no address, so the base URL comes from the
  // environment and must be set before the server starts.
  opts.env["QM_PAGERDUTY_API_URL"] = receiver.Url("/pd/");
  auto server = RunningServer::Start(opts);

  auto form = server->AdminGet("/notification_channels/new");
  ASSERT_EQ(form.status, 200);
  // slack_webhook is left out of this list because it is preselected: its option has the selected
  // attribute before value and would not match this string.
  for (const char* kind : {"webhook", "email", "discord", "ntfy", "teams", "pagerduty"}) {
    EXPECT_THAT(form.body, HasSubstr(std::string("<option value=\"") + kind + "\">")) << kind;
  }
  // A new channel starts on Slack, and e-mail on STARTTLS.
  EXPECT_THAT(form.body, HasSubstr("<option selected=\"selected\" value=\"slack_webhook\">"));
  EXPECT_THAT(form.body, HasSubstr("<option selected=\"selected\" value=\"starttls\">"));
  for (const char* secret : {"webhookurl", "ntfytoken", "pagerdutyroutingkey", "smtppassword"}) {
    EXPECT_THAT(form.body, HasSubstr(std::string("type=\"password\" name=\"") + secret + "\"")) << secret;
  }

  // Fields to post, then the path and body the receiver must see. Bodies are compared as whole
  // text, so key order counts. Each credential contains SECRET, which lets one substring search
  // find a leak. For ntfy the last part of the URL becomes the topic: "/ntfy/SECRET-topic" is
  // posted to "/ntfy".
  struct Case {
    std::string fields, path, body;
  } cases[] = {
      {"type=webhook&webhookurl=" + E(receiver.Url("/hook/SECRET-W")), "/hook/SECRET-W",
       R"({"id":0,"kind":"test","title":"This is a test alert.","text":"This is a test alert.",)"
       R"("recovery":false,"dedup_key":"","rule_id":0,"tag":"","created_at":"","evidence":{}})"},
      {"type=discord&webhookurl=" + E(receiver.Url("/api/webhooks/1/SECRET-D")), "/api/webhooks/1/SECRET-D",
       R"({"username":"Quillmere Alert","content":"This is a test alert.","allowed_mentions":{"parse":[]}})"},
      {"type=ntfy&webhookurl=" + E(receiver.Url("/ntfy/SECRET-topic")) + "&ntfytoken=SECRET-N", "/ntfy",
       R"({"topic":"SECRET-topic","title":"This is a test alert.","message":"This is a test alert.",)"
       R"("priority":3,"tags":["warning"]})"},
      {"type=teams&webhookurl=" + E(receiver.Url("/teams/SECRET-T")), "/teams/SECRET-T",
       R"({"type":"message","attachments":[{"contentType":"application/vnd.microsoft.card.adaptive",)"
       R"("content":{"$schema":"http://adaptivecards.io/schemas/adaptive-card.json","type":"AdaptiveCard",)"
       R"("version":"1.2","body":[{"type":"TextBlock","text":"This is a test alert.","weight":"Bolder",)"
       R"("size":"Medium","wrap":true},{"type":"TextBlock","text":"This is a test alert.","wrap":true}]}}]})"},
      {"type=pagerduty&pagerdutyroutingkey=SECRET-P", "/pd/v2/enqueue",
       R"({"routing_key":"SECRET-P","event_action":"trigger","payload":{"summary":"This is a test alert.",)"
       R"("source":"quillmere","severity":"info","custom_details":{"message":"This is a test alert."}}})"},
  };
  // Counts the channels made so far. The name uses the value before the increment and the page
  // address the value after it, so channel k0 has id 1.
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    auto created = server->AdminPostForm("/notification_channels/create", "name=k" + std::to_string(id) + "&" + c.fields);
    // An assertion that stops the test, since a channel that was not made would shift the ids of
    // the later ones.
    ASSERT_EQ(created.status, 302) << created.body;
    ++id;
    auto test = server->AdminPostForm("/notification_channel/" + std::to_string(id) + "/test", "");
    ASSERT_EQ(test.status, 302) << test.body;
    // Each earlier case left exactly one request, so the third case must find three. There is no
    // wait: the post has to be finished when the test page answers. The check also keeps back()
    // from being called on an empty list.
    ASSERT_EQ(receiver.Count(), static_cast<size_t>(id));
    auto req = receiver.Requests().back();
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.body, c.body);
    auto page = server->AdminGet("/notification_channel/" + std::to_string(id));
    // The saved channel's page must hide the whole credential, including one that is part of a
    // webhook URL's path.
    EXPECT_THAT(page.body, Not(HasSubstr("SECRET")));
  }
  // Index 2 is the ntfy case. Its token travels in a header, which the body comparison in the loop
  // does not cover.
  EXPECT_EQ(receiver.Requests()[2].headers["authorization"], "Bearer SECRET-N");

  // E-mail through an SMTP server the test started (a local relay: no STARTTLS).
  auto mail = server->AdminPostForm(
      "/notification_channels/create",
      "name=mail&type=email&smtpserver=" + E(smtp.Url()) +
          "&smtpsecurity=none&smtpuser=alerts&smtppassword=SECRET-M&mailfrom=" + E("alerts@example.com") +
          "&mailto=" + E("ops@example.com, oncall@example.org"));
  ASSERT_EQ(mail.status, 302) << mail.body;
  // The five cases took ids 1 to 5, so the mail channel is 6.
  ASSERT_EQ(server->AdminPostForm("/notification_channel/6/test", "").status, 302);
  ASSERT_TRUE(smtp.WaitFor(1));
  auto msg = smtp.Messages()[0];
  EXPECT_EQ(msg.from, "<alerts@example.com>");
  // The single mailto field, split at its comma, gives two envelope recipients, while the To
  // header keeps both addresses on one line.
  EXPECT_THAT(msg.to, ::testing::ElementsAre("<ops@example.com>", "<oncall@example.org>"));
  // The match stops after "Date: " because the date differs on each run; the next check picks up
  // again at the MIME headers.
  EXPECT_THAT(msg.data, HasSubstr("From: alerts@example.com\r\nTo: ops@example.com, oncall@example.org\r\n"
                                  "Subject: This is a test alert.\r\nDate: "));
  EXPECT_THAT(msg.data, ::testing::EndsWith("\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                            "Content-Transfer-Encoding: 8bit\r\n\r\nThis is a test alert.\r\n"));
  // Saving with an empty password keeps the stored one; STARTTLS required against a server
  // that does not offer it is a failure the page shows.
  ASSERT_EQ(server->AdminPostForm("/notification_channel/6/update",
                                  "name=mail&type=email&smtpserver=" + E(smtp.Url()) +
                                      "&smtpsecurity=starttls&smtpuser=alerts&smtppassword=&mailfrom=" +
                                      E("alerts@example.com") + "&mailto=" + E("ops@example.com") + "&isactive=on")
                .status,
            302);
  // Read from the database because the page does not show a stored password, so only the row can
  // prove that the blank field left it alone.
  EXPECT_EQ(PeekText(server->DbPath(), "select smtp_password from notification_channels where id=6"), "SECRET-M");
  auto refused = server->AdminPostForm("/notification_channel/6/test", "");
  EXPECT_EQ(refused.status, 500);
  EXPECT_THAT(refused.body, HasSubstr("sending e-mail"));
  EXPECT_THAT(refused.body, Not(HasSubstr("SECRET")));
  // Still the one message from the first test: the refused attempt delivered nothing, not even
  // without encryption.
  EXPECT_EQ(smtp.Messages().size(), 1u);

  // Fields a kind needs are checked when saved.
  auto bad = server->AdminPostForm("/notification_channels/create", "name=x&type=discord&webhookurl=" + E("file:///etc/passwd"));
  // A webhook address with another scheme, here file:, is turned down at saving, before anything
  // could be requested from it.
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, HasSubstr("http:// or https://"));
  bad = server->AdminPostForm("/notification_channels/create", "name=x&type=email&smtpserver=" + E(smtp.Url()) +
                                                                  "&mailfrom=a%40b.c&mailto=" + E("a@b.c\r\nBcc: x@y.z"));
  // The line break in mailto would otherwise add a Bcc line to the message headers, so the address
  // list is refused.
  EXPECT_EQ(bad.status, 400);

  // Checked near the end so that it covers the log output of all the sends above, the failed one
  // included.
  EXPECT_THAT(server->process().Stderr(), Not(HasSubstr("SECRET")));
  EXPECT_EQ(server->Stop(), 0);
}

// Two rules match the same lines and differ in the mute alone. The loud rule's delivery shows that
// alerts do go out, which gives the silence of the muted one its meaning.
TEST(AlertMutes, AMutedRulesAlertIsKeptListedAsMutedAndNeverSentAndEvidenceGoesOut) {
  RecordingServer hook;
  RunningServer::Options opts;
  // Runs the alert jobs every 200 ms, so that the one-second wait at the end spans several runs.
  opts.env["QM_TEST_ALERT_JOBS_EVERY_MS"] = "200";
  auto server = RunningServer::Start(opts);
  Source source = CreateSource(*server, "web");
  ASSERT_EQ(server->AdminPostForm("/notification_channels/create",
                                  "name=hook&type=webhook&webhookurl=" + E(hook.Url("/hook")))
                .status,
            302);
  // Two full-text rules on the same word; the first one is muted from the Alerts page.
  for (const char* name : {"muted", "loud"}) {
    // The rules get ids 1 (muted) and 2 (loud) in this order; the mute target, the dedup key and
    // the queries below depend on it.
    auto r = server->AdminPostForm("/alert_rules/create",
                                   std::string("name=") + name + "&title=" + name +
                                       "&ftsquery=declined&description=Payments+declined&alertonresults=on"
                                       "&isactive=on&maxfrequency=1440&logsourceid=" +
                                       std::to_string(source.id));
    ASSERT_EQ(r.status, 302) << r.body;
  }
  EXPECT_THAT(server->AdminGet("/alert_rule/1").body,
              HasSubstr("<input type=\"hidden\" name=\"target\" value=\"rule:1\">"));
  auto page = server->AdminGet("/alerts");
  EXPECT_THAT(page.body, HasSubstr("<option value=\"rule:1\">Rule: muted</option>"));
  EXPECT_THAT(page.body, HasSubstr("id=\"mutes-empty\""));

  // Built by hand because the request needs a Sec-Fetch-Site header. Its target and duration are
  // well formed, so the 403 comes from the cross-site header and not from the form.
  HttpRequest cross;
  cross.method = "POST";
  cross.url = "/mutes/create";
  cross.body = "target=all&for=1+h";
  cross.headers = {"Content-Type: application/x-www-form-urlencoded", "Sec-Fetch-Site: cross-site"};
  EXPECT_EQ(server->AdminSend(cross).status, 403);
  // The two fields are tested apart: a good target with an unknown duration, then an unknown
  // target with a good duration.
  EXPECT_EQ(server->AdminPostForm("/mutes/create", "target=rule%3A1&for=forever").status, 400);
  EXPECT_EQ(server->AdminPostForm("/mutes/create", "target=nothing&for=1+h").status, 400);
  // The mute has to be in place before any line is ingested, or rule 1 could send its alert first.
  auto muted = server->AdminPostForm("/mutes/create", "target=rule%3A1&for=" + E("until tomorrow 08:00"));
  ASSERT_EQ(muted.status, 302) << muted.body;
  EXPECT_EQ(muted.Header("location"), "/alerts#mutes");
  page = server->AdminGet("/alerts");
  EXPECT_THAT(page.body, HasSubstr("<b>Rule: muted</b> muted until "));

  // Two of the three lines contain "declined", which is where the evidence count of 2 comes from.
  ASSERT_EQ(Post(*server, "/api/v1/ingest_logs/" + source.token,
                 "payment declined id=1\npayment declined id=2\nall fine\n").status,
            200);
  ASSERT_TRUE(hook.WaitFor(1)) << server->process().Stderr();
  // The hook's request proves only that rule 2 ran; the row of rule 1 may be written later, so it
  // is polled for.
  ASSERT_TRUE(Until([&] {
    return PeekText(server->DbPath(), "select muted from alerts where alert_rule_id = 1") == "1";
  }));
  // The loud rule's alert carries its evidence in the fixed schema.
  auto body = hook.Requests()[0].body;
  EXPECT_THAT(body, HasSubstr(R"("kind":"rule","title":"loud","text":"Payments declined","recovery":false,)"
                              R"("dedup_key":"quillmere-rule-2","rule_id":2,"tag":"",)"));
  EXPECT_THAT(body, HasSubstr(R"("evidence":{"count":2,"window":"5m","lines":[{"time":")"));
  // The time changes on each run, so the match starts at its UTC suffix.
  EXPECT_THAT(body, HasSubstr(R"(UTC","text":"payment declined id=1"},{"time":")"));
  EXPECT_THAT(body, HasSubstr(R"("search_url":"https://logs.example.com/search?mode=fts&source=)" + source.token +
                              "&q=declined&from="));

  auto history = server->AdminGet("/alerts/history?status=muted");
  EXPECT_THAT(history.body, HasSubstr("data-status=\"muted\""));
  EXPECT_THAT(history.body, HasSubstr("rule 1 muted until "));
  // Ending the mute sends nothing later.
  ASSERT_EQ(server->AdminPostForm("/mute/1/end", "").status, 302);
  EXPECT_THAT(server->AdminGet("/alerts").body, HasSubstr("id=\"mutes-empty\""));
  std::this_thread::sleep_for(1s);  // several delivery runs
  // A mute that merely held the alert back would release it by now and make this 2.
  EXPECT_EQ(hook.Count(), 1u);
  // The row stays unsent after the mute has ended, so its muted mark belongs to the alert and not
  // to the rule's present state.
  EXPECT_EQ(PeekText(server->DbPath(), "select sent from alerts where alert_rule_id = 1"), "0");
  EXPECT_EQ(server->Stop(), 0);
}

}  // namespace
}  // namespace qm::testing::logs
