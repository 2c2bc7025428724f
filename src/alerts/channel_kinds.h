#pragma once
// The kinds of notification channel, what each one is sent, and what a channel of each kind
// must hold to be saved.
//
//   slack_webhook  POST {"username","text"} to the webhook address
//   telegram       POST {"chat_id","text"} to <telegram api>/bot<token>/sendMessage
//   webhook        POST the fixed JSON schema (message.h WebhookJSON) or the body template
//   email          SMTP (smtp.h): STARTTLS required unless "none" is chosen; smtps: TLS
//   discord        POST {"username","content","allowed_mentions":{"parse":[]}} (2000 bytes)
//   ntfy           POST {"topic","title","message","priority","tags"[,"click"]} to the
//                  topic's server, "Authorization: Bearer <token>" when a token is set
//   teams          POST a message with one Adaptive Card (title in bold, then the text)
//   pagerduty      POST <pagerduty api>/v2/enqueue: "trigger" with a summary and the text
//                  in custom_details; a recovery sends "resolve" with the same dedup_key
//
// Pure functions; thread-safe.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alerts/message.h"
#include "core/error.h"
#include "models/alert.h"

namespace qm::alerts {

inline constexpr std::string_view kWebhook = "webhook";
inline constexpr std::string_view kEmail = "email";
inline constexpr std::string_view kDiscord = "discord";
inline constexpr std::string_view kNtfy = "ntfy";
inline constexpr std::string_view kTeams = "teams";
inline constexpr std::string_view kPagerDuty = "pagerduty";
inline constexpr std::string_view kDefaultPagerDutyAPI = "https://events.pagerduty.com";

// Every kind: value → the name shown in the type selector.
const std::vector<std::pair<std::string, std::string>>& ChannelKinds();
bool KnownKind(std::string_view type);

// How many bytes of text one message of the kind may carry.
size_t TextLimit(std::string_view type);

// The form keys of the secret fields (rendered as password inputs, kept when posted empty).
const std::vector<std::string>& SecretKeys();
// Every stored secret of the channel (to mask them in texts).
std::vector<std::string> Secrets(const models::NotificationChannel& c);

// Whether the channel can be saved: a known kind and that kind's fields: http(s) addresses
// for the webhook kinds, a topic address without query for ntfy, a routing key for
// PagerDuty, an smtp(s) server, a sender and at least one recipient for e-mail, a body
// template that gives JSON. The error names the field. Slack and Telegram channels are
// taken as they are.
Status ValidateChannel(const models::NotificationChannel& c);

// The JSON bodies of the webhook kinds.
std::string DiscordJSON(const AlertMessage& m);
std::string TeamsJSON(const AlertMessage& m);
std::string NtfyJSON(std::string_view topic, const AlertMessage& m);
std::string PagerDutyJSON(std::string_view routing_key, const AlertMessage& m);

// An ntfy topic address split into the server's base address and the topic;
// fails on anything but http(s)://host[/path]/topic.
Result<std::pair<std::string, std::string>> SplitNtfyTopic(std::string_view url);

}  // namespace qm::alerts
