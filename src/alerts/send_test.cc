// Sending through Slack and Telegram channels against a recording server on loopback.
#include "alerts/send.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "alerts/recording_server_test_support.h"

namespace qm::alerts {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordingServer;

// Contains SECRET, as the webhook paths below do, so one substring search shows whether any of
// them leaked.
constexpr const char* kToken = "123456:SECRET-bot-token";

SendOptions Options(const RecordingServer& server) {
  SendOptions o;
  // Redirects Telegram only. Slack has no base address in the options; its tests put the server's
  // address into the channel.
  o.telegram_api = server.Url();
  // Shorter than the usual limits, so that a broken test fails within seconds.
  o.limits.connect_timeout = std::chrono::milliseconds(2000);
  o.limits.timeout = std::chrono::milliseconds(3000);
  return o;
}

models::NotificationChannel Slack(const RecordingServer& server) {
  models::NotificationChannel c;
  c.Type = "slack_webhook";
  // The last path segment plays the secret that must not turn up in error texts.
  c.SlackWebhook = server.Url("/services/T000/B000/SECRETHOOK");
  return c;
}

// Takes no server, unlike Slack: the address comes from Options, the channel holds just the token
// and the chat id.
models::NotificationChannel Telegram(const std::string& chat_id = "12345") {
  models::NotificationChannel c;
  c.Type = "telegram";
  c.TelegramBotToken = kToken;
  c.TelegramChatID = chat_id;
  return c;
}

TEST(MessageJSON, MembersInOrderWithHTMLCharactersEscaped) {
  struct Case {
    std::string text, slack, telegram;
  } cases[] = {
      {"This is a test alert.", R"({"username":"Quillmere Alert","text":"This is a test alert."})",
       R"({"chat_id":"12345","text":"This is a test alert."})"},
      {"a < b > c & d", R"({"username":"Quillmere Alert","text":"a \u003c b \u003e c \u0026 d"})",
       R"({"chat_id":"12345","text":"a \u003c b \u003e c \u0026 d"})"},
      {"quote \" slash \\ line\nend", R"({"username":"Quillmere Alert","text":"quote \" slash \\ line\nend"})",
       R"({"chat_id":"12345","text":"quote \" slash \\ line\nend"})"},
      {"", R"({"username":"Quillmere Alert","text":""})", R"({"chat_id":"12345","text":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SlackMessageJSON(kSlackUserName, c.text), c.slack);
    EXPECT_EQ(TelegramMessageJSON("12345", c.text), c.telegram);
  }
}

TEST(SendMessage, SlackPostsOneMessageToTheWebhook) {
  RecordingServer server;
  ASSERT_TRUE(SendMessage(Slack(server), kTestMessage, Options(server)));
  auto reqs = server.Requests();
  // Exactly one request: a repeated post would show the alert twice in the channel.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/services/T000/B000/SECRETHOOK");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].body, R"({"username":"Quillmere Alert","text":"This is a test alert."})");
}

TEST(SendMessage, TelegramPostsToTheBotPathAndLogsTheAddressWithoutTheToken) {
  RecordingServer server;
  // The line break in this answer checks that the logged reply is flattened to one line.
  server.SetAnswer(200, "{\"ok\":true,\n\"result\":{}}");
  ::testing::internal::CaptureStderr();
  // Only this call runs between starting and ending the capture, so `log` holds what the send
  // wrote to stderr.
  auto st = SendMessage(Telegram(), "disk <full>", Options(server));
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st) << st.error().message;
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The request must carry the real token although the log line shows the mask.
  EXPECT_EQ(reqs[0].path, std::string("/bot") + kToken + "/sendMessage");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].body, R"({"chat_id":"12345","text":"disk \u003cfull\u003e"})");
  EXPECT_THAT(log, HasSubstr("Posting to url: " + server.Url("/bot***/sendMessage")));
  EXPECT_THAT(log, HasSubstr("{\"ok\":true, \"result\":{}}"));  // the answer, on one line
  EXPECT_THAT(log, Not(HasSubstr("SECRET")));
}

// Covers three refusals in turn on one server: 401 with an answer that repeats the token, 404 with
// a short answer, and a redirect.
TEST(SendMessage, NonSuccessStatusIsAnErrorWithStatusAndExcerptButNoSecret) {
  RecordingServer server;
  // An answer that echoes the token and is longer than the excerpt.
  server.SetAnswer(401, std::string("{\"description\":\"Unauthorized ") + kToken + "\"}" +
                            std::string(500, 'x'));
  ::testing::internal::CaptureStderr();
  auto tg = SendMessage(Telegram(), "hi", Options(server));
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(tg);
  EXPECT_THAT(tg.error().message, HasSubstr("status 401"));
  // The mask inside the quoted answer shows that the answer itself was searched, not just the
  // address.
  EXPECT_THAT(tg.error().message, HasSubstr("Unauthorized ***"));
  EXPECT_THAT(tg.error().message, Not(HasSubstr("SECRET")));
  // The answer is over 500 bytes long. The excerpt takes 200 and "telegram answered status 401: "
  // adds 30, which stays well below 300.
  EXPECT_LT(tg.error().message.size(), 300u);
  EXPECT_THAT(log, Not(HasSubstr("SECRET")));

  server.SetAnswer(404, "no_team");
  auto slack = SendMessage(Slack(server), "hi", Options(server));
  ASSERT_FALSE(slack);
  // An answer shorter than the excerpt limit is quoted whole.
  EXPECT_THAT(slack.error().message, HasSubstr("status 404: no_team"));
  EXPECT_THAT(slack.error().message, Not(HasSubstr("SECRETHOOK")));

  server.SetAnswer(302, "");
  EXPECT_FALSE(SendMessage(Slack(server), "hi", Options(server))) << "redirects are not success";
}

TEST(SendMessage, AHangingEndpointRunsIntoTheTimeLimit) {
  RecordingServer server;
  server.SetHang(true);
  SendOptions o = Options(server);
  // Overrides the 3 seconds from Options, so the test waits about 300 ms.
  o.limits.timeout = std::chrono::milliseconds(300);
  auto started = std::chrono::steady_clock::now();
  auto st = SendMessage(Slack(server), "hi", o);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message, HasSubstr("timed out"));
  EXPECT_THAT(st.error().message, Not(HasSubstr("SECRETHOOK")));
  // A loose bound: it proves that the call ends by itself without failing on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  server.SetHang(false);
}

TEST(SendMessage, UnknownTypesAndEmptyChannelsSucceedWithoutARequest) {
  RecordingServer server;
  // Keeps a working webhook address, so the unknown type alone is what prevents the request.
  models::NotificationChannel other = Slack(server);
  other.Type = "carrier_pigeon";  // no such kind
  EXPECT_TRUE(SendMessage(other, "hi", Options(server)));
  // A default channel has an empty type and takes the same path.
  EXPECT_TRUE(SendMessage(models::NotificationChannel{}, "hi", Options(server)));
  // Success alone would not tell "sent" from "skipped"; the server's count does.
  EXPECT_EQ(server.Count(), 0u);
}

TEST(SendMessage, RefusedConnectionIsAnErrorWithoutTheAddressPath) {
  int port;
  {
    // Lives only for the inner block. Its port was valid a moment ago and has no listener once the
    // server is gone, so the connection is refused.
    RecordingServer gone;
    port = gone.port();
  }
  models::NotificationChannel c;
  c.Type = "slack_webhook";
  c.SlackWebhook = "http://127.0.0.1:" + std::to_string(port) + "/services/SECRETHOOK";
  // Uses the default options from the environment; the address still comes from the channel, so
  // the call stays on loopback.
  auto st = SendMessage(c, "hi");
  ASSERT_FALSE(st);
  // The error names the kind of receiver in place of its address.
  EXPECT_THAT(st.error().message, HasSubstr("sending to slack webhook"));
  EXPECT_THAT(st.error().message, Not(HasSubstr("SECRETHOOK")));
}

TEST(SendOptions, TelegramBaseComesFromTheEnvironment) {
  ::unsetenv("QM_TELEGRAM_API_URL");
  // Read with the variable removed, so a value from the developer's shell cannot change the
  // result.
  EXPECT_EQ(SendOptions::FromEnvironment().telegram_api, "https://api.telegram.org");
  ::setenv("QM_TELEGRAM_API_URL", "http://127.0.0.1:9/relay//", 1);
  // Two trailing slashes in the value check that all of them are dropped, not just one. The
  // variable is read anew on each call, so the change takes effect at once.
  EXPECT_EQ(SendOptions::FromEnvironment().telegram_api, "http://127.0.0.1:9/relay");
  ::unsetenv("QM_TELEGRAM_API_URL");
}

}  // namespace
}  // namespace qm::alerts
