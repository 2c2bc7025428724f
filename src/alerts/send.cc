/*
 * Turns a message into one request for the channel's kind, and the reply into a Receipt or an
 * error. SendMessage and SendMessageWithReceipt wrap plain text and end in SendAlert, which picks
 * body and address by channel type; HTTP kinds go through PostChecked, e-mail goes to SendMail.
 * The channel's secrets are collected once in SendAlert and handed down, so that the texts of
 * replies and failed deliveries are masked before they are logged or returned. Notify needs no
 * channel and posts straight to a Slack webhook.
 */
#include "alerts/send.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "alerts/channel_kinds.h"
#include "alerts/smtp.h"
#include "core/log.h"
#include "tmplfuncs/json_text.h"

namespace qm::alerts {
namespace {

// Bytes of the receiver's answer kept in an error text and in a Receipt.
constexpr size_t kAnswerExcerpt = 200;

// Replaces characters one for one, so a text already cut to kAnswerExcerpt keeps its length.
std::string OneLine(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

// Posts and turns a non-2xx answer into an error; secrets are masked in every text.
Result<PostAnswer> PostChecked(std::string_view what, const std::string& url,
                               const std::string& body, const SendOptions& options,
                               const std::vector<std::string>& secrets,
                               const std::vector<std::string>& headers = {}) {
  auto answer = PostJSON(url, body, options.limits, headers);
  // No answer at all, such as a refused connection or a timeout. The transport's message may quote
  // the address, which for a webhook is itself the secret.
  if (!answer) {
    return Fail(MaskSecrets(fmt::format("sending to {}: {}", what, answer.error().message), secrets));
  }
  if (answer->status < 200 || answer->status > 299) {
    // Masked before it is cut, so that no part of a secret can survive at the cut.
    std::string excerpt = MaskSecrets(answer->body, secrets).substr(0, kAnswerExcerpt);
    return Fail(fmt::format("{} answered status {}: {}", what, answer->status, OneLine(excerpt)));
  }
  return answer;
}

}  // namespace

SendOptions SendOptions::FromEnvironment() {
  SendOptions o;
  // A variable that is set but empty counts as unset and leaves the default. The slashes are
  // dropped because the callers append paths that begin with one, such as "/bot".
  if (const char* v = std::getenv("QM_TELEGRAM_API_URL"); v && *v) o.telegram_api = v;
  while (o.telegram_api.ends_with('/')) o.telegram_api.pop_back();
  if (const char* v = std::getenv("QM_PAGERDUTY_API_URL"); v && *v) o.pagerduty_api = v;
  while (o.pagerduty_api.ends_with('/')) o.pagerduty_api.pop_back();
  return o;
}

std::string SlackMessageJSON(std::string_view user_name, std::string_view text) {
  // ordered_json keeps the order of insertion; the plain json type would sort the members and put
  // "text" before "username".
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
    // An empty secret is found at every position, so it has to be skipped. It is also what the
    // default of secret_b relies on.
    if (secret.empty()) continue;
    // The search resumes behind the inserted mask, so a secret that itself occurs in "***" cannot
    // be matched again in its own replacement. For the secret "abc", "abcabc" becomes "***abc" and
    // then "******".
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kTokenMask.size())) {
      text.replace(at, secret.size(), kTokenMask);
    }
  }
  return text;
}

std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) text = MaskSecrets(std::move(text), secret);
  return text;
}

Status Notify(const std::string& webhook, std::string_view user_name, std::string_view text,
              const SendOptions& options) {
  // The whole webhook address is the secret here, as there is no channel to ask for others.
  auto r = PostChecked("slack webhook", webhook, SlackMessageJSON(user_name, text), options,
                       {webhook});
  if (!r) return std::unexpected(r.error());
  return Ok();
}

Result<Receipt> SendAlert(const models::NotificationChannel& channel, const AlertMessage& message,
                          const SendOptions& options) {
  const std::vector<std::string> secrets = Secrets(channel);
  const std::string& type = channel.Type;
  // Used by the Slack, Telegram and e-mail branches; the other kinds build their body from
  // `message` itself.
  const std::string text = RenderText(message, TextLimit(type));
  // Each HTTP branch assigns this; the e-mail and unknown-type branches return before it is read.
  Result<PostAnswer> r;
  if (type == kSlackWebhook) {
    r = PostChecked("slack webhook", channel.SlackWebhook, SlackMessageJSON(kSlackUserName, text),
                    options, secrets);
  } else if (type == kTelegram) {
    const std::string base = options.telegram_api + "/bot";
    const std::string url = base + channel.TelegramBotToken + "/sendMessage";
    // Built from `base` and the mask, never from `url`, which contains the bot token.
    QM_LOG("Posting to url: {}{}/sendMessage", base, kTokenMask);
    r = PostChecked("telegram", url, TelegramMessageJSON(channel.TelegramChatID, text), options,
                    secrets);
    if (r) QM_LOG("{}", MaskSecrets(OneLine(r->body), secrets));
  } else if (type == kWebhook) {
    std::string body = WebhookJSON(message);
    // A template replaces the default body entirely; if it cannot be expanded, nothing is posted.
    if (!channel.BodyTemplate.empty()) {
      auto expanded = ExpandTemplate(channel.BodyTemplate, message);
      if (!expanded) return std::unexpected(expanded.error());
      body = std::move(*expanded);
    }
    r = PostChecked("webhook", channel.WebhookURL, body, options, secrets);
  } else if (type == kDiscord) {
    r = PostChecked("discord", channel.WebhookURL, DiscordJSON(message), options, secrets);
  } else if (type == kTeams) {
    r = PostChecked("teams", channel.WebhookURL, TeamsJSON(message), options, secrets);
  } else if (type == kNtfy) {
    // Splits the address into the one to post to and the topic, which travels inside the JSON
    // body.
    auto topic = SplitNtfyTopic(channel.WebhookURL);
    if (!topic) return std::unexpected(topic.error());
    std::vector<std::string> headers;
    if (!channel.NtfyToken.empty()) headers.push_back("Authorization: Bearer " + channel.NtfyToken);
    r = PostChecked("ntfy", topic->first, NtfyJSON(topic->second, message), options, secrets,
                    headers);
  } else if (type == kPagerDuty) {
    r = PostChecked("pagerduty", options.pagerduty_api + "/v2/enqueue",
                    PagerDutyJSON(channel.PagerDutyRoutingKey, message), options, secrets);
  } else if (type == kEmail) {
    // Only the overall timeout is passed on; SendMail sets its own connect limit.
    auto sent = SendMail(channel, message.title, text, options.limits.timeout);
    // SendMail masks the password alone, so its error is masked again with the channel's full
    // list.
    if (!sent) return std::unexpected(Error{MaskSecrets(sent.error().message, secrets)});
    return Receipt{.status = static_cast<int>(sent->code), .answer = "accepted by the mail server"};
  } else {
    // Reached for an unknown or empty type: success with status 0, which tells a caller that
    // nothing was sent.
    return Receipt{};
  }
  // PostChecked has masked this text already.
  if (!r) return std::unexpected(r.error());
  return Receipt{.status = static_cast<int>(r->status),
                 .answer = OneLine(MaskSecrets(r->body, secrets).substr(0, kAnswerExcerpt))};
}

Result<Receipt> SendMessageWithReceipt(const models::NotificationChannel& channel,
                                       std::string_view text, const SendOptions& options) {
  return SendAlert(channel, TextMessage(text), options);
}

Status SendMessage(const models::NotificationChannel& channel, std::string_view text,
                   const SendOptions& options) {
  // The receipt is dropped; callers here only learn whether the delivery succeeded.
  auto r = SendMessageWithReceipt(channel, text, options);
  if (!r) return std::unexpected(r.error());
  return Ok();
}

}  // namespace qm::alerts
