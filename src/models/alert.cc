#include "models/alert.h"

namespace qm::models {
using record::F;

const record::Schema<AlertRule>& AlertRule::Schema() {
  static const record::Schema<AlertRule> s(
      "AlertRule", true,
      {F("Name", &AlertRule::Name), F("Title", &AlertRule::Title), F("Query", &AlertRule::Query),
       F("FTSQuery", &AlertRule::FTSQuery), F("Description", &AlertRule::Description),
       F("MaxFrequency", &AlertRule::MaxFrequency), F("AlertOnEmpty", &AlertRule::AlertOnEmpty),
       F("AlertOnResults", &AlertRule::AlertOnResults), F("IsActive", &AlertRule::IsActive),
       F("Firing", &AlertRule::Firing), F("LogSourceID", &AlertRule::LogSourceID),
       F("NotificationChannelID", &AlertRule::NotificationChannelID),
       F("RecoveryMessage", &AlertRule::RecoveryMessage), F("FTSWindow", &AlertRule::FTSWindow)});
  return s;
}

const record::Schema<Alert>& Alert::Schema() {
  static const record::Schema<Alert> s = [] {
    record::Schema<Alert> schema(
        "Alert", true,
        {F("AlertRuleID", &Alert::AlertRuleID, {.index = true}), F("Message", &Alert::Message),
         F("Sent", &Alert::Sent, {.index = true}), F("SendError", &Alert::SendError),
         F("Tag", &Alert::Tag, {.index = true}),
         F("NotificationChannelID", &Alert::NotificationChannelID),
         F("InDigest", &Alert::InDigest),
         F("Held", &Alert::Held, {.not_null = true, .default_sql = "false"}),
         F("MaintenanceWindowID", &Alert::MaintenanceWindowID,
           {.not_null = true, .default_sql = "0"}),
         F("Evidence", &Alert::Evidence, {.default_sql = "''"}),
         F("Muted", &Alert::Muted, {.default_sql = "false"}),
         F("MutedBy", &Alert::MutedBy, {.default_sql = "''"})});
    // Alerts index their creation and update times as well as the removal time.
    schema.Index("created_at").Index("updated_at");
    return schema;
  }();
  return s;
}

const record::Schema<NotificationChannel>& NotificationChannel::Schema() {
  static const record::Schema<NotificationChannel> s(
      "NotificationChannel", true,
      {F("Name", &NotificationChannel::Name), F("Type", &NotificationChannel::Type),
       F("SlackWebhook", &NotificationChannel::SlackWebhook),
       F("TelegramBotToken", &NotificationChannel::TelegramBotToken),
       F("TelegramChatID", &NotificationChannel::TelegramChatID),
       F("IsActive", &NotificationChannel::IsActive, {.default_sql = "true"}),
       F("WebhookURL", &NotificationChannel::WebhookURL),
       F("BodyTemplate", &NotificationChannel::BodyTemplate),
       F("NtfyToken", &NotificationChannel::NtfyToken),
       F("PagerDutyRoutingKey", &NotificationChannel::PagerDutyRoutingKey),
       F("SMTPServer", &NotificationChannel::SMTPServer),
       F("SMTPSecurity", &NotificationChannel::SMTPSecurity),
       F("SMTPUser", &NotificationChannel::SMTPUser),
       F("SMTPPassword", &NotificationChannel::SMTPPassword),
       F("MailFrom", &NotificationChannel::MailFrom), F("MailTo", &NotificationChannel::MailTo)});
  return s;
}

const record::Schema<Mute>& Mute::Schema() {
  static const record::Schema<Mute> s(
      "Mute", true, {F("Target", &Mute::Target, {.index = true}), F("Until", &Mute::Until)});
  return s;
}

}  // namespace qm::models
