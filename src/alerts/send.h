#pragma once
// Delivering one message through a notification channel of any kind (channel_kinds.h says
// what each kind is sent).
//
// Success means the request was sent and answered with a 2xx status. Any other status is an
// error whose text carries the status and the first 200 bytes of the answer, so a revoked
// webhook or a wrong chat id is retried instead of being counted as delivered. Running into
// a limit of PostLimits (connect 5 s, whole exchange 15 s) is an error as well.
//
// Secrets: no webhook address, token, routing key or password appears in an error text or a
// log line; the Telegram address is logged with the token replaced by kTokenMask, and any copy
// of a secret inside an answer is masked the same way before it is logged or returned.
//
// Thread-safe: no shared state; may run on a job, a request and the crash notifier at once.
#include <string>
#include <string_view>

#include <vector>

#include "alerts/http_post.h"
#include "alerts/message.h"
#include "core/error.h"
#include "models/alert.h"

namespace qm::alerts {

inline constexpr std::string_view kSlackWebhook = "slack_webhook";
inline constexpr std::string_view kTelegram = "telegram";
inline constexpr std::string_view kSlackUserName = "Quillmere Alert";
inline constexpr std::string_view kTestMessage = "This is a test alert.";
inline constexpr std::string_view kDefaultTelegramAPI = "https://api.telegram.org";
// What stands in for a secret in log lines and error texts.
inline constexpr std::string_view kTokenMask = "***";

struct SendOptions {
  // The Telegram Bot API base address, without a trailing slash.
  std::string telegram_api = std::string(kDefaultTelegramAPI);
  // The PagerDuty Events API base address, without a trailing slash.
  std::string pagerduty_api = "https://events.pagerduty.com";
  PostLimits limits;

  // telegram_api from QM_TELEGRAM_API_URL and pagerduty_api from QM_PAGERDUTY_API_URL when
  // set (trailing slashes dropped).
  static SendOptions FromEnvironment();
};

// The JSON body of a Slack post: {"username":…,"text":…} in that order, with <, > and &
// written as \u003c, \u003e and \u0026.
std::string SlackMessageJSON(std::string_view user_name, std::string_view text);
// The JSON body of a Telegram sendMessage call: {"chat_id":"…","text":…} in that order (the
// chat id always a string), escaped the same way.
std::string TelegramMessageJSON(std::string_view chat_id, std::string_view text);

// `text` with every occurrence of each non-empty secret replaced by kTokenMask.
std::string MaskSecrets(std::string text, std::string_view secret_a, std::string_view secret_b = {});
std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets);

// Posts the Slack message to the webhook address.
Status Notify(const std::string& webhook, std::string_view user_name, std::string_view text,
              const SendOptions& options = SendOptions::FromEnvironment());

// Delivers `text` through `channel`: "slack_webhook" → Notify with kSlackUserName;
// "telegram" → POST <telegram_api>/bot<token>/sendMessage, logging "Posting to url: …"
// (token masked) and the answer's body on one line; any other type (also an empty channel)
// does nothing and succeeds.
Status SendMessage(const models::NotificationChannel& channel, std::string_view text,
                   const SendOptions& options = SendOptions::FromEnvironment());

// What a receiver answered a delivered message: its status and the first 200 bytes of its
// body on one line, secrets masked. Status 0 and no text when nothing was posted.
struct Receipt {
  int status = 0;
  std::string answer;
};

// SendMessage that also answers the receiver's reply (the "Send test" button shows it).
Result<Receipt> SendMessageWithReceipt(const models::NotificationChannel& channel,
                                       std::string_view text,
                                       const SendOptions& options = SendOptions::FromEnvironment());

// Delivers one alert message through `channel` in that kind's form (text kinds get
// RenderText within the kind's TextLimit). A channel of an unknown type does nothing
// (status 0). E-mail answers the server's reply code as the status.
Result<Receipt> SendAlert(const models::NotificationChannel& channel, const AlertMessage& message,
                          const SendOptions& options = SendOptions::FromEnvironment());

}  // namespace qm::alerts
