/*
 * Checks that a notification channel can be saved and builds the JSON bodies that the webhook
 * kinds are sent. ValidateChannel first looks the type up through KnownKind, then runs the checks
 * of that kind, which share HTTPAddress and SplitNtfyTopic. The JSON builders take the message
 * text from Body, cut to the kind's TextLimit, and write the result with tmplfuncs::toJSON. The
 * only shared state is two constant tables, built on first use.
 */
#include "alerts/channel_kinds.h"

#include <nlohmann/json.hpp>

#include "alerts/smtp.h"
#include "tmplfuncs/json_text.h"

namespace qm::alerts {
namespace {

constexpr std::string_view kSlackUser = "Quillmere Alert";
constexpr size_t kPagerDutySummaryBytes = 1024;
constexpr size_t kPagerDutyDetailsBytes = 8000;

bool HTTPAddress(std::string_view url) {
  auto has_host = [&](std::string_view scheme) {
    return url.starts_with(scheme) && url.size() > scheme.size() &&
           url.find_first_of(" \t\r\n") == std::string_view::npos;
  };
  return has_host("https://") || has_host("http://");
}

// What the alert says after its title line (the card and the ntfy title show the title).
std::string Body(const AlertMessage& m, size_t limit) { return RenderText(m, limit); }

}  // namespace

const std::vector<std::pair<std::string, std::string>>& ChannelKinds() {
  // A local static is initialised once, even with several threads calling, and lives until the
  // program ends, so callers may keep the reference.
  static const std::vector<std::pair<std::string, std::string>> kinds = {
      {"slack_webhook", "Slack Webhook"},     {"telegram", "Telegram Bot"},
      {std::string(kWebhook), "Webhook (JSON)"}, {std::string(kEmail), "E-mail (SMTP)"},
      {std::string(kDiscord), "Discord Webhook"}, {std::string(kNtfy), "ntfy"},
      {std::string(kTeams), "Microsoft Teams Webhook"},
      {std::string(kPagerDuty), "PagerDuty (Events API v2)"}};
  return kinds;
}

bool KnownKind(std::string_view type) {
  for (const auto& [value, name] : ChannelKinds())
    if (value == type) return true;
  return false;
}

// A type not tested here, an unknown one included, gets the last value, 4000.
size_t TextLimit(std::string_view type) {
  if (type == kDiscord) return 2000;
  if (type == kEmail) return 100'000;
  if (type == kTeams) return 20'000;
  if (type == kPagerDuty) return kPagerDutyDetailsBytes;
  if (type == kWebhook) return 8000;
  return 4000;  // Slack, Telegram (4096 characters), ntfy (4096 bytes)
}

const std::vector<std::string>& SecretKeys() {
  // These six keys name the same fields, in the same order, as the list in Secrets; a new secret
  // field belongs in both.
  static const std::vector<std::string> keys = {"slackwebhook", "telegrambottoken", "webhookurl",
                                                "ntfytoken", "pagerdutyroutingkey", "smtppassword"};
  return keys;
}

std::vector<std::string> Secrets(const models::NotificationChannel& c) {
  std::vector<std::string> out;
  for (const std::string* s : {&c.SlackWebhook, &c.TelegramBotToken, &c.WebhookURL, &c.NtfyToken,
                               &c.PagerDutyRoutingKey, &c.SMTPPassword}) {
    // An empty value is left out because an empty search string matches at every position of a
    // text.
    if (!s->empty()) out.push_back(*s);
  }
  return out;
}

Result<std::pair<std::string, std::string>> SplitNtfyTopic(std::string_view url) {
  if (!HTTPAddress(url) || url.find_first_of("?#") != std::string_view::npos) {
    return Fail("the ntfy topic address must be http(s)://server/topic");
  }
  size_t host = url.find("://") + 3;
  size_t slash = url.rfind('/');
  if (slash < host || slash + 1 >= url.size()) {
    return Fail("the ntfy topic address must be http(s)://server/topic");
  }
  return std::pair{std::string(url.substr(0, slash)), std::string(url.substr(slash + 1))};
}

Status ValidateChannel(const models::NotificationChannel& c) {
  if (!KnownKind(c.Type)) return Fail("choose the channel's type");
  if (c.Type == kWebhook || c.Type == kDiscord || c.Type == kTeams) {
    if (!HTTPAddress(c.WebhookURL)) return Fail("the webhook address must start with http:// or https://");
    if (c.Type == kWebhook && !c.BodyTemplate.empty()) {
      // The sample holds quotes and a line break, so the trial expansion meets characters that
      // JSON must escape, and a bad template is refused on saving rather than at the first alert.
      AlertMessage sample = TextMessage("sample \"alert\"\nsecond line");
      sample.evidence.count = 1;
      sample.evidence.lines.push_back({"2026-01-01 00:00:00 UTC", "a line"});
      if (auto r = ExpandTemplate(c.BodyTemplate, sample); !r) return std::unexpected(r.error());
    }
  } else if (c.Type == kNtfy) {
    if (auto r = SplitNtfyTopic(c.WebhookURL); !r) return std::unexpected(r.error());
  } else if (c.Type == kPagerDuty) {
    if (c.PagerDutyRoutingKey.empty()) return Fail("the PagerDuty routing key is required");
  } else if (c.Type == kEmail) {
    if (auto st = ValidateMail(c); !st) return st;
  }
  return Ok();
}

std::string DiscordJSON(const AlertMessage& m) {
  // ordered_json keeps the keys in the order they are added, so the body is the same text each
  // time.
  nlohmann::ordered_json j;
  j["username"] = std::string(kSlackUser);
  j["content"] = Body(m, TextLimit(kDiscord));
  // Log lines may hold "@everyone": the message never pings anyone.
  j["allowed_mentions"] = {{"parse", nlohmann::ordered_json::array()}};
  return tmplfuncs::toJSON(j);
}

std::string TeamsJSON(const AlertMessage& m) {
  // Adaptive Card text is Markdown: a single line break is not one, a blank line is.
  std::string text;
  for (char ch : Body(m, TextLimit(kTeams))) {
    if (ch == '\n') text += "\n\n";
    else text += ch;
  }
  nlohmann::ordered_json title = {{"type", "TextBlock"}, {"text", m.title}, {"weight", "Bolder"},
                                  {"size", "Medium"},    {"wrap", true}};
  nlohmann::ordered_json body = {{"type", "TextBlock"}, {"text", text}, {"wrap", true}};
  nlohmann::ordered_json card;
  card["$schema"] = "http://adaptivecards.io/schemas/adaptive-card.json";
  card["type"] = "AdaptiveCard";
  card["version"] = "1.2";
  card["body"] = nlohmann::ordered_json::array({title, body});
  nlohmann::ordered_json attachment;
  attachment["contentType"] = "application/vnd.microsoft.card.adaptive";
  attachment["content"] = card;
  nlohmann::ordered_json j;
  j["type"] = "message";
  j["attachments"] = nlohmann::ordered_json::array({attachment});
  return tmplfuncs::toJSON(j);
}

std::string NtfyJSON(std::string_view topic, const AlertMessage& m) {
  nlohmann::ordered_json j;
  j["topic"] = std::string(topic);
  j["title"] = m.title;
  j["message"] = Body(m, TextLimit(kNtfy));
  // The condition covers both parts of the "or": a recovery or a test message gets 3, anything
  // else 4.
  j["priority"] = m.recovery || m.kind == "test" ? 3 : 4;
  j["tags"] = nlohmann::ordered_json::array({m.recovery ? "white_check_mark" : "warning"});
  if (!m.evidence.search_url.empty()) j["click"] = m.evidence.search_url;
  return tmplfuncs::toJSON(j);
}

std::string PagerDutyJSON(std::string_view routing_key, const AlertMessage& m) {
  nlohmann::ordered_json j;
  j["routing_key"] = std::string(routing_key);
  // A resolve finds its incident by dedup_key alone, so it needs no payload. A recovery without a
  // key cannot name one and goes on as a trigger.
  if (m.recovery && !m.dedup_key.empty()) {
    j["event_action"] = "resolve";
    j["dedup_key"] = m.dedup_key;
    return tmplfuncs::toJSON(j);
  }
  j["event_action"] = "trigger";
  if (!m.dedup_key.empty()) j["dedup_key"] = m.dedup_key;
  nlohmann::ordered_json payload;
  // The Events API requires a summary, so an empty title is replaced by a fixed word.
  payload["summary"] = CutUTF8(m.title.empty() ? std::string("alert") : m.title, kPagerDutySummaryBytes);
  payload["source"] = "quillmere";
  payload["severity"] = m.kind == "test" ? "info" : "error";
  if (!m.created_at.empty()) payload["timestamp"] = m.created_at;
  payload["custom_details"] = {{"message", Body(m, TextLimit(kPagerDuty))}};
  j["payload"] = payload;
  if (!m.evidence.search_url.empty()) {
    // nlohmann reads braced pairs that begin with strings as an object; array() wraps that one
    // object in a list.
    j["links"] = nlohmann::ordered_json::array(
        {{{"href", m.evidence.search_url}, {"text", "Matching lines"}}});
  }
  return tmplfuncs::toJSON(j);
}

}  // namespace qm::alerts
