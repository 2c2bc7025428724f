#pragma once
// Alert rules, alerts and notification channels (main database).
#include <string>

#include "core/record.h"

namespace qm::models {

struct AlertRule {
  record::Header Model;
  std::string Name;
  std::string Title;
  std::string Query;  // base64 of the SQL statement
  std::string FTSQuery;
  std::string Description;
  int64_t MaxFrequency = 0;  // nanoseconds
  bool AlertOnEmpty = false;
  bool AlertOnResults = false;
  bool IsActive = false;
  bool Firing = false;
  uint64_t LogSourceID = 0;
  // The channel its alerts go through; 0: the newest active channel.
  uint64_t NotificationChannelID = 0;
  // Sent once when a firing rule clears; empty: nothing is sent.
  std::string RecoveryMessage;
  // How far back an FTS query looks (nanoseconds); 0: kDefaultFTSWindow.
  int64_t FTSWindow = 0;
  static const record::Schema<AlertRule>& Schema();
};

struct Alert {
  record::Header Model;
  uint64_t AlertRuleID = 0;
  std::string Message;
  bool Sent = false;
  std::string SendError;
  std::string Tag;
  // The channel of the last delivery attempt (0: none yet).
  uint64_t NotificationChannelID = 0;
  // Delivered folded into a digest message rather than on its own.
  bool InDigest = false;
  // Held back by a maintenance window covering its monitor or job (not sent while held);
  // MaintenanceWindowID stays set afterwards: the history shows "during maintenance".
  bool Held = false;
  uint64_t MaintenanceWindowID = 0;
  // What the alert carries besides its text, as JSON (alerts/message.h Evidence); "": none.
  std::string Evidence;
  // Held back by a mute (alerts/mute.h): kept, listed as muted, never delivered.
  bool Muted = false;
  std::string MutedBy;  // which mute held it, e.g. "rule 3 muted until 2026-12-18 12:00"
  static const record::Schema<Alert>& Schema();
};

struct NotificationChannel {
  record::Header Model;
  std::string Name;
  std::string Type;  // one of alerts/channel_kinds.h kKinds
  std::string SlackWebhook;
  std::string TelegramBotToken;
  std::string TelegramChatID;
  std::optional<bool> IsActive;  // unset → column default (true)
  // Webhook, Discord, Microsoft Teams: the webhook address; ntfy: the topic address (secret).
  std::string WebhookURL;
  // Webhook: a JSON body with {{field}} placeholders; "": the fixed schema.
  std::string BodyTemplate;
  std::string NtfyToken;            // ntfy access token (secret, optional)
  std::string PagerDutyRoutingKey;  // Events API v2 integration key (secret)
  std::string SMTPServer;           // smtp://host:port or smtps://host:port
  std::string SMTPSecurity;         // "starttls" (default) or "none" for smtp://
  std::string SMTPUser;
  std::string SMTPPassword;  // secret
  std::string MailFrom;
  std::string MailTo;  // recipients, separated by commas
  static const record::Schema<NotificationChannel>& Schema();
};

// A mute: alerts of its target are held back between MutedAt and Until.
struct Mute {
  record::Header Model;
  // "all", "rule:<id>", "website:<id>", "cron:<job name>" or "host:<host id>".
  std::string Target;
  record::TimePoint Until{};
  static const record::Schema<Mute>& Schema();
};

}  // namespace qm::models
