// The channel kinds past Slack and Telegram, each against a local recording server: the exact
// body each receiver gets, secrets kept out of error texts, e-mail through an SMTP recorder.
#include "alerts/channel_kinds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "alerts/recording_server_test_support.h"
#include "alerts/send.h"
#include "alerts/smtp.h"
#include "alerts/smtp_server_test_support.h"

namespace qm::alerts {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordingServer;
using testing::SmtpRecorder;

// PagerDuty channels carry no address of their own, so the API base is pointed at the recording
// server under "/pd". The short timeouts keep a test with a stuck connection from hanging.
SendOptions Options(const RecordingServer& server) {
  SendOptions o;
  o.pagerduty_api = server.Url("/pd");
  o.limits.connect_timeout = std::chrono::milliseconds(2000);
  o.limits.timeout = std::chrono::milliseconds(3000);
  return o;
}

// A log-rule alert with its evidence.
AlertMessage RuleAlert() {
  AlertMessage m;
  m.id = 7;
  m.kind = "rule";
  m.title = "Payments failing";
  m.text = "Payments failing";
  m.rule_id = 3;
  m.dedup_key = "quillmere-rule-3";
  m.created_at = "2026-12-18T10:41:02Z";
  m.evidence.count = 12;
  m.evidence.window = "5m";
  m.evidence.lines = {{"2026-12-18 10:40:01 UTC", "ERROR payment declined id=1"},
                      {"2026-12-18 10:40:02 UTC", "ERROR payment declined id=2 <b>&"}};
  m.evidence.search_url = "https://logs.example.com/search?mode=fts&source=tok&q=declined";
  return m;
}

// The expected layout: the alert's text, the count line, one line of evidence each with two spaces
// after the time, then the link. The count is 12 but only two lines are stored, hence "the first
// 2".
constexpr const char* kRuleText =
    "Payments failing\n12 matching lines in the last 5m; the first 2:\n"
    "2026-12-18 10:40:01 UTC  ERROR payment declined id=1\n"
    "2026-12-18 10:40:02 UTC  ERROR payment declined id=2 <b>&\n"
    "Search: https://logs.example.com/search?mode=fts&source=tok&q=declined";
// The same text as JSON string content (the HTML characters written as \u escapes).
constexpr const char* kRuleTextJSON =
    "Payments failing\\n12 matching lines in the last 5m; the first 2:\\n"
    "2026-12-18 10:40:01 UTC  ERROR payment declined id=1\\n"
    "2026-12-18 10:40:02 UTC  ERROR payment declined id=2 \\u003cb\\u003e\\u0026\\n"
    "Search: https://logs.example.com/search?mode=fts\\u0026source=tok\\u0026q=declined";

// The name is copied from `type` before `type` is moved away; in the other order it would be read
// from a moved-from string.
models::NotificationChannel Channel(std::string type, std::string url) {
  models::NotificationChannel c;
  c.Name = type;
  c.Type = std::move(type);
  c.WebhookURL = std::move(url);
  return c;
}

TEST(RenderText, EvidenceLinesShareTheRoomTheTextLeaves) {
  AlertMessage m = RuleAlert();
  // 4000 bytes is far more than the text needs, so nothing is cut here.
  EXPECT_EQ(RenderText(m, 4000), kRuleText);
  // 200 bytes: the two lines get what is left after the text and the link, cut with "…".
  std::string cut = RenderText(m, 200);
  EXPECT_LE(cut.size(), 200u);
  EXPECT_THAT(cut, HasSubstr("the first 2:\n2026-12-18 10:40:01 UTC  ERRO…\n"
                             "2026-12-18 10:40:02 UTC  ERRO…\nSearch: "));
  // The link must come through whole even though the evidence lines were shortened, since a cut
  // address would be useless.
  EXPECT_THAT(cut, HasSubstr("\nSearch: https://logs.example.com/search?mode=fts&source=tok&q=declined"));
  // Monitor evidence.
  AlertMessage w = TextMessage("Error connecting to \"https://x\": \"timeout\"", "website");
  // With no count and no lines set, only the last error and the last good check are added to the
  // text.
  w.evidence.last_error = "timeout";
  w.evidence.since_last_good = "12m";
  w.evidence.last_good = "2026-12-18 10:29:00";
  EXPECT_EQ(RenderText(w, 4000),
            "Error connecting to \"https://x\": \"timeout\"\nLast error: timeout\n"
            "Last good check: 12m ago (2026-12-18 10:29:00)");
  // A multi-byte character is never split.
  EXPECT_EQ(CutUTF8("ääää", 6), "ä…");
  // Two units are shown and the 9 seconds are dropped: 11109 seconds gives "3h 5m". In the next
  // check the hours are zero and left out.
  EXPECT_EQ(ShortDuration(3 * 3600 + 5 * 60 + 9), "3h 5m");
  EXPECT_EQ(ShortDuration(2 * 86400), "2d");
}

TEST(ChannelKinds, EachKindPostsItsExactBody) {
  RecordingServer server;
  const AlertMessage m = RuleAlert();
  // The last path segment is the topic, so the request is expected at "/ntfy" with "alerts-topic"
  // in the body.
  models::NotificationChannel ntfy = Channel("ntfy", server.Url("/ntfy/alerts-topic"));
  ntfy.NtfyToken = "tk_SECRETNTFY";
  // The address is empty because this kind is sent to the API base from Options, which makes the
  // expected path "/pd" plus "/v2/enqueue".
  models::NotificationChannel pd = Channel("pagerduty", "");
  pd.PagerDutyRoutingKey = "R0UTINGKEY";
  // Each row gives a channel, the path the server must see and the whole body. The order of the
  // rows matters: the token check after the loop picks its request by index.
  struct Case {
    models::NotificationChannel channel;
    std::string path, body;
  } cases[] = {
      {Channel("discord", server.Url("/api/webhooks/1/SECRETDISCORD")), "/api/webhooks/1/SECRETDISCORD",
       std::string(R"({"username":"Quillmere Alert","content":")") + kRuleTextJSON +
           R"(","allowed_mentions":{"parse":[]}})"},
      {Channel("teams", server.Url("/teams/SECRETTEAMS")), "/teams/SECRETTEAMS",
       std::string(R"({"type":"message","attachments":[{"contentType":"application/vnd.microsoft.card.adaptive",)"
                   R"("content":{"$schema":"http://adaptivecards.io/schemas/adaptive-card.json","type":"AdaptiveCard",)"
                   R"("version":"1.2","body":[{"type":"TextBlock","text":"Payments failing","weight":"Bolder",)"
                   R"("size":"Medium","wrap":true},{"type":"TextBlock","text":")") +
           [] {
             std::string t = kRuleTextJSON, out;
             // Does to the expected text what TeamsJSON does to the real one, but on the escaped
             // form: a line break is two characters here, a backslash and an "n", so the extra
             // step of `i` jumps over the "n".
             for (size_t i = 0; i < t.size(); ++i) {
               if (t.compare(i, 2, "\\n") == 0) {
                 out += "\\n\\n";
                 ++i;
               } else {
                 out += t[i];
               }
             }
             return out;
           }() +
           R"(","wrap":true}]}}]})"},
      {ntfy, "/ntfy",
       std::string(R"({"topic":"alerts-topic","title":"Payments failing","message":")") + kRuleTextJSON +
           R"(","priority":4,"tags":["warning"],"click":"https://logs.example.com/search?mode=fts\u0026source=tok\u0026q=declined"})"},
      {pd, "/pd/v2/enqueue",
       std::string(R"({"routing_key":"R0UTINGKEY","event_action":"trigger","dedup_key":"quillmere-rule-3",)"
                   R"("payload":{"summary":"Payments failing","source":"quillmere","severity":"error",)"
                   R"("timestamp":"2026-12-18T10:41:02Z","custom_details":{"message":")") +
           kRuleTextJSON +
           R"("}},"links":[{"href":"https://logs.example.com/search?mode=fts\u0026source=tok\u0026q=declined","text":"Matching lines"}]})"},
      {Channel("webhook", server.Url("/hook")), "/hook",
       std::string(R"({"id":7,"kind":"rule","title":"Payments failing","text":"Payments failing","recovery":false,)"
                   R"("dedup_key":"quillmere-rule-3","rule_id":3,"tag":"","created_at":"2026-12-18T10:41:02Z",)"
                   R"("evidence":{"count":12,"window":"5m","lines":[{"time":"2026-12-18 10:40:01 UTC","text":"ERROR payment declined id=1"},)"
                   R"({"time":"2026-12-18 10:40:02 UTC","text":"ERROR payment declined id=2 <b>&"}],)"
                   R"("search_url":"https://logs.example.com/search?mode=fts&source=tok&q=declined"}})")},
  };
  // Counts the requests expected so far; the server keeps them all, so each channel's own request
  // is the last one.
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel.Type);
    // Every channel used here must also be one that can be saved, so the test cannot pass with
    // settings a user could not store.
    ASSERT_TRUE(ValidateChannel(c.channel)) << ValidateChannel(c.channel).error().message;
    auto r = SendAlert(c.channel, m, Options(server));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    // Exactly one more request per send: a second post of the same alert would fail here.
    ASSERT_EQ(server.Count(), ++n);
    auto req = server.Requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.headers["content-type"], "application/json");
    EXPECT_EQ(req.body, c.body);
    // Only the ntfy channel has a token; the other kinds must send no Authorization header at all.
    EXPECT_EQ(req.headers.count("authorization"), c.channel.Type == "ntfy" ? 1u : 0u);
  }
  // Index 2 is the ntfy row, the third of the cases.
  EXPECT_EQ(server.Requests()[2].headers["authorization"], "Bearer tk_SECRETNTFY");
}

TEST(ChannelKinds, PagerDutyResolvesARecoveryWithTheSameKey) {
  RecordingServer server;
  models::NotificationChannel pd = Channel("pagerduty", "");
  pd.PagerDutyRoutingKey = "R0UTINGKEY";
  // The text "Recovered" must not show up in the body: a resolve holds just the routing key, the
  // action and the dedup key.
  AlertMessage m = TextMessage("Recovered", "rule");
  m.recovery = true;
  m.dedup_key = "quillmere-rule-3";
  ASSERT_TRUE(SendAlert(pd, m, Options(server)));
  EXPECT_EQ(server.Requests()[0].body,
            R"({"routing_key":"R0UTINGKEY","event_action":"resolve","dedup_key":"quillmere-rule-3"})");
}

TEST(ChannelKinds, WebhookTemplateFillsFieldsAsJSONStringContent) {
  RecordingServer server;
  auto c = Channel("webhook", server.Url("/hook"));
  // {{id}} stands outside quotes because it expands to a number; the text fields stand inside
  // quotes, where their escaped content fits.
  c.BodyTemplate = R"({"content": "{{title}}: {{count}} lines", "lines": "{{lines}}", "id": {{id}}})";
  ASSERT_TRUE(ValidateChannel(c));
  AlertMessage m = RuleAlert();
  // A quote and a backslash are the characters that would end or break a JSON string if they were
  // put in raw. The title `Say "hi"\` must arrive as `Say \"hi\"\\`.
  m.title = "Say \"hi\"\\";
  ASSERT_TRUE(SendAlert(c, m, Options(server)));
  EXPECT_EQ(server.Requests()[0].body,
            R"({"content": "Say \"hi\"\\: 12 lines", "lines": "2026-12-18 10:40:01 UTC  ERROR payment declined id=1\n)"
            R"(2026-12-18 10:40:02 UTC  ERROR payment declined id=2 <b>&", "id": 7})");
  // A template that cannot give JSON, or names an unknown field, is refused when saved.
  for (const char* bad : {R"({"a": {{title}}})", R"({"a": "{{nope}}"})", "not json"}) {
    // In turn: a text field outside quotes, which leaves bare words where JSON needs a value; a
    // field name that does not exist; and a template that is not JSON to begin with.
    c.BodyTemplate = bad;
    EXPECT_FALSE(ValidateChannel(c)) << bad;
  }
}

TEST(ChannelKinds, RefusalsAndFailuresNeverCarryTheSecrets) {
  RecordingServer server;
  // Every secret in this test contains the word "SECRET", in a path or in a token, so a single
  // substring check covers them all.
  auto discord = Channel("discord", server.Url("/api/webhooks/1/SECRETDISCORD"));
  auto ntfy = Channel("ntfy", server.Url("/t/SECRETTOPIC"));
  ntfy.NtfyToken = "tk_SECRETNTFY";
  for (const auto& c : {discord, ntfy}) {
    // The receiver echoes the channel's own secrets back.
    server.SetAnswer(403, "bad hook " + c.WebhookURL + " " + c.NtfyToken);
    // The send must fail with the status still in the error, so that a user can see why, while the
    // echoed address and token are gone from it.
    auto r = SendAlert(c, TextMessage(kTestMessage), Options(server));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, HasSubstr("status 403"));
    EXPECT_THAT(r.error().message, Not(HasSubstr("SECRET")));
  }
  // This time there is no answer at all: the connection itself fails, and that error must not show
  // the address with its secret path either.
  auto closed = Channel("teams", "http://127.0.0.1:9/SECRETTEAMS");
  auto r = SendAlert(closed, TextMessage(kTestMessage), Options(server));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, Not(HasSubstr("SECRET")));
}

TEST(ChannelKinds, SavingChecksEachKindsFields) {
  struct Case {
    models::NotificationChannel c;
    std::string error;  // "" when it is valid
  } cases[] = {
      {Channel("discord", "https://discord.com/api/webhooks/1/x"), ""},
      {Channel("discord", "ftp://discord.com/x"), "http:// or https://"},
      {Channel("teams", "file:///etc/passwd"), "http:// or https://"},
      {Channel("webhook", ""), "http:// or https://"},
      {Channel("ntfy", "https://ntfy.sh/my-alerts"), ""},
      {Channel("ntfy", "https://ntfy.sh/"), "server/topic"},
      {Channel("ntfy", "https://ntfy.sh/t?x=1"), "server/topic"},
      {Channel("pagerduty", ""), "routing key"},
      {Channel("carrier-pigeon", ""), "type"},
  };
  // A row's error is a fragment of the expected message, enough to tell which field was refused.
  // The two bad ntfy rows fail for different reasons: one has an empty topic, the other a query.
  for (const auto& c : cases) {
    auto st = ValidateChannel(c.c);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.c.Type << " " << st.error().message;
    } else {
      // ASSERT rather than EXPECT, because error() may be read only when the status holds an
      // error.
      ASSERT_FALSE(st) << c.c.Type << " " << c.c.WebhookURL;
      EXPECT_THAT(st.error().message, HasSubstr(c.error));
    }
  }
}

// A valid e-mail channel that the tests then change one field at a time. Security is "none"
// because the recorder offers no STARTTLS.
models::NotificationChannel Mail(const SmtpRecorder& smtp) {
  models::NotificationChannel c;
  c.Type = "email";
  c.SMTPServer = smtp.Url();
  c.SMTPSecurity = "none";
  c.SMTPUser = "alerts";
  c.SMTPPassword = "SECRETPW";
  c.MailFrom = "alerts@example.com";
  c.MailTo = "ops@example.com, oncall@example.org";
  return c;
}

// The message without its Date and Message-ID lines (they change with every send).
std::string Stable(const std::string& data) {
  std::string out;
  size_t pos = 0;
  while (pos < data.size()) {
    // The line is taken with its CRLF, so the kept lines join up unchanged. Every line, the last
    // one included, must end in CRLF, since its position decides where the next one starts.
    size_t end = data.find("\r\n", pos);
    std::string line = data.substr(pos, end + 2 - pos);
    if (!line.starts_with("Date: ") && !line.starts_with("Message-ID: ")) out += line;
    pos = end + 2;
  }
  return out;
}

TEST(Email, SendsOneMessageToEveryRecipientWithItsText) {
  SmtpRecorder smtp;
  auto c = Mail(smtp);
  ASSERT_TRUE(ValidateChannel(c));
  AlertMessage m = RuleAlert();
  // Plain ASCII, so the subject is expected as it is, without encoding. It differs from the text,
  // which shows that the title goes to the subject and the text to the body.
  m.title = "Zahlungen schlagen fehl";
  m.evidence.lines.push_back({"2026-12-18 10:40:03 UTC", ".starts with a dot"});
  m.evidence.lines.resize(1);
  m.evidence.lines[0].text = ".starts with a dot";
  auto r = SendAlert(c, m, {});
  ASSERT_TRUE(r) << r.error().message;
  // 250 is the SMTP reply for a completed action; e-mail reports it where the webhook kinds report
  // an HTTP status.
  EXPECT_EQ(r->status, 250);
  // The message must have been recorded before the first element is read, or the index would be
  // out of range.
  ASSERT_TRUE(smtp.WaitFor(1));
  auto msg = smtp.Messages()[0];
  EXPECT_EQ(msg.from, "<alerts@example.com>");
  EXPECT_THAT(msg.to, ::testing::ElementsAre("<ops@example.com>", "<oncall@example.org>"));
  // "\0alerts\0SECRETPW" in base64.
  EXPECT_EQ(msg.auth, "AGFsZXJ0cwBTRUNSRVRQVw==");
  // The line breaks of the text become CRLF in the mail, and with one evidence line left the count
  // line says "the first 1".
  EXPECT_EQ(Stable(msg.data),
            "From: alerts@example.com\r\n"
            "To: ops@example.com, oncall@example.org\r\n"
            "Subject: Zahlungen schlagen fehl\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "\r\n"
            "Payments failing\r\n"
            "12 matching lines in the last 5m; the first 1:\r\n"
            "2026-12-18 10:40:01 UTC  .starts with a dot\r\n"
            "Search: https://logs.example.com/search?mode=fts&source=tok&q=declined\r\n");
  // Stable removed the Date line from the comparison, so its presence is checked separately.
  EXPECT_THAT(msg.data, HasSubstr("\r\nDate: "));
  // A subject that is not ASCII is encoded.
  EXPECT_THAT(MailText(c, "Größe", "x", std::chrono::system_clock::now()),
              HasSubstr("\r\nSubject: =?UTF-8?B?R3LDtsOfZQ==?=\r\n"));
}

TEST(Email, RefusesToSendInClearWhenSTARTTLSIsRequiredAndReportsRefusals) {
  SmtpRecorder smtp;
  auto c = Mail(smtp);
  c.SMTPSecurity = "starttls";  // the recorder offers no STARTTLS
  auto r = SendAlert(c, TextMessage(kTestMessage), {});
  // The send must fail rather than go on unencrypted, and the recorder must have received no
  // message.
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, Not(HasSubstr("SECRETPW")));
  EXPECT_TRUE(smtp.Messages().empty());

  c.SMTPSecurity = "none";
  // With security off the session gets as far as the message itself, so the refusal comes from the
  // server and its reply code must reach the error text.
  smtp.RefuseData("554 5.7.1 message refused");
  r = SendAlert(c, TextMessage(kTestMessage), {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("554"));
}

TEST(Email, SavingChecksServerSenderAndRecipients) {
  SmtpRecorder smtp;
  // The sender row holds a line break followed by "Bcc:", which would add a header line to the
  // mail if it were accepted. The accepted recipient row shows that ';' separates addresses as
  // well as ','.
  struct Case {
    std::string field, value, error;
  } cases[] = {
      {"server", "http://mail.example.com", "smtp://"},
      {"server", "smtps://mail.example.com:465", ""},
      {"from", "alerts@example.com\r\nBcc: x@y.z", "sender"},
      {"to", "", "at least one recipient"},
      {"to", "a@b.c, not-an-address", "not an e-mail address"},
      {"to", "a@b.c; d@e.f", ""},
      {"security", "maybe", "starttls or none"},
  };
  for (const auto& tc : cases) {
    // A fresh valid channel for each row, so that the one changed field is the only possible cause
    // of a refusal.
    auto c = Mail(smtp);
    if (tc.field == "server") c.SMTPServer = tc.value;
    if (tc.field == "from") c.MailFrom = tc.value;
    if (tc.field == "to") c.MailTo = tc.value;
    if (tc.field == "security") c.SMTPSecurity = tc.value;
    auto st = ValidateChannel(c);
    if (tc.error.empty()) {
      EXPECT_TRUE(st) << tc.value;
    } else {
      ASSERT_FALSE(st) << tc.value;
      EXPECT_THAT(st.error().message, HasSubstr(tc.error));
    }
  }
}

}  // namespace
}  // namespace qm::alerts
