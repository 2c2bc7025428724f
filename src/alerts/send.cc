#include "alerts/send.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "tmplfuncs/json_text.h"

namespace qm::alerts {
namespace {

constexpr size_t kAnswerExcerpt = 200;

std::string OneLine(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

// Posts and turns a non-2xx answer into an error; secrets are masked in every text.
Result<PostAnswer> PostChecked(std::string_view what, const std::string& url,
                               const std::string& body, const SendOptions& options,
                               std::string_view secret_a, std::string_view secret_b) {
  auto answer = PostJSON(url, body, options.limits);
  if (!answer) {
    return Fail(MaskSecrets(fmt::format("sending to {}: {}", what, answer.error().message),
                            secret_a, secret_b));
  }
  if (answer->status < 200 || answer->status > 299) {
    // Masked before it is cut, so that no part of a secret can survive at the cut.
    std::string excerpt =
        MaskSecrets(answer->body, secret_a, secret_b).substr(0, kAnswerExcerpt);
    return Fail(fmt::format("{} answered status {}: {}", what, answer->status, OneLine(excerpt)));
  }
  return answer;
}

}  // namespace

SendOptions SendOptions::FromEnvironment() {
  SendOptions o;
  if (const char* v = std::getenv("QM_TELEGRAM_API_URL"); v && *v) o.telegram_api = v;
  while (o.telegram_api.ends_with('/')) o.telegram_api.pop_back();
  return o;
}

std::string SlackMessageJSON(std::string_view user_name, std::string_view text) {
  nlohmann::ordered_json j;
  j["username"] = std::string(user_name);
  j["text"] = std::string(text);
  return tmplfuncs::toJSON(j);
}

std::string TelegramMessageJSON(std::string_view chat_id, std::string_view text) {
  nlohmann::ordered_json j;
  j["chat_id"] = std::string(chat_id);
  j["text"] = std::string(text);
  return tmplfuncs::toJSON(j);
}

std::string MaskSecrets(std::string text, std::string_view secret_a, std::string_view secret_b) {
  for (std::string_view secret : {secret_a, secret_b}) {
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kTokenMask.size())) {
      text.replace(at, secret.size(), kTokenMask);
    }
  }
  return text;
}

Status Notify(const std::string& webhook, std::string_view user_name, std::string_view text,
              const SendOptions& options) {
  auto r = PostChecked("slack webhook", webhook, SlackMessageJSON(user_name, text), options,
                       webhook, {});
  if (!r) return std::unexpected(r.error());
  return Ok();
}

Result<Receipt> SendMessageWithReceipt(const models::NotificationChannel& channel,
                                       std::string_view text, const SendOptions& options) {
  std::string secret;
  Result<PostAnswer> r;
  if (channel.Type == kSlackWebhook) {
    secret = channel.SlackWebhook;
    r = PostChecked("slack webhook", channel.SlackWebhook,
                    SlackMessageJSON(kSlackUserName, text), options, secret, {});
  } else if (channel.Type == kTelegram) {
    secret = channel.TelegramBotToken;
    const std::string base = options.telegram_api + "/bot";
    const std::string url = base + secret + "/sendMessage";
    QM_LOG("Posting to url: {}{}/sendMessage", base, kTokenMask);
    r = PostChecked("telegram", url, TelegramMessageJSON(channel.TelegramChatID, text), options,
                    secret, {});
    if (r) QM_LOG("{}", MaskSecrets(OneLine(r->body), secret));
  } else {
    return Receipt{};
  }
  if (!r) return std::unexpected(r.error());
  return Receipt{.status = static_cast<int>(r->status),
                 .answer = OneLine(MaskSecrets(r->body, secret).substr(0, kAnswerExcerpt))};
}

Status SendMessage(const models::NotificationChannel& channel, std::string_view text,
                   const SendOptions& options) {
  auto r = SendMessageWithReceipt(channel, text, options);
  if (!r) return std::unexpected(r.error());
  return Ok();
}

}  // namespace qm::alerts
