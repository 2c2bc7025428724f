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
  static const record::Schema<Alert>& Schema();
};

struct NotificationChannel {
  record::Header Model;
  std::string Name;
  std::string Type;  // "slack_webhook" or "telegram"
  std::string SlackWebhook;
  std::string TelegramBotToken;
  std::string TelegramChatID;
  std::optional<bool> IsActive;  // unset → column default (true)
  static const record::Schema<NotificationChannel>& Schema();
};

}  // namespace qm::models
