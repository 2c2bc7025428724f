// The notification channel pages: new, create, show/edit, update, test, delete.
#include "alerts/handlers.h"

#include "alerts/channel_kinds.h"
#include "alerts/handler_util.h"
#include "alerts/send.h"
#include "core/log.h"
#include "core/record.h"
#include "form/form.h"
#include "form/escape.h"
#include "form/html.h"
#include "models/alert.h"
#include "web/form.h"
#include "web/page.h"
#include "web/pipeline.h"

namespace qm::alerts {
namespace {

// Form keys of two model fields. FieldKinds spells the same keys out as literals, so a renamed key
// has to change in both places.
constexpr const char* kSlackKey = "slackwebhook";
constexpr const char* kTokenKey = "telegrambottoken";

// Which kinds use each field beyond name, type and the switch (the page hides the others).
const std::map<std::string, std::string>& FieldKinds() {
  // Built on the first call and shared afterwards. The value is a space-separated list of kinds,
  // so one field can serve several: webhookurl belongs to four of them. A new form field that only
  // some kinds use needs an entry here, or the page gets no FIELD_KIND row for it.
  static const std::map<std::string, std::string> m = {
      {"slackwebhook", "slack_webhook"},
      {"telegrambottoken", "telegram"},
      {"telegramchatid", "telegram"},
      {"webhookurl", "webhook discord teams ntfy"},
      {"bodytemplate", "webhook"},
      {"ntfytoken", "ntfy"},
      {"pagerdutyroutingkey", "pagerduty"},
      {"smtpserver", "email"},
      {"smtpsecurity", "email"},
      {"smtpuser", "email"},
      {"smtppassword", "email"},
      {"mailfrom", "email"},
      {"mailto", "email"}};
  return m;
}

// The stored secrets survive a save that leaves their fields empty.
void KeepSecrets(const models::NotificationChannel& before, models::NotificationChannel& after) {
  // Each pair points into the new and the old channel, so assigning through field changes after
  // itself. A posted value wins and an empty one takes the old value, which means that a blank
  // input cannot erase a stored secret. A further secret field needs a pair here too, otherwise
  // saving the page with its input left blank would lose it.
  for (auto [field, old] : {std::pair{&after.SlackWebhook, &before.SlackWebhook},
                            std::pair{&after.TelegramBotToken, &before.TelegramBotToken},
                            std::pair{&after.WebhookURL, &before.WebhookURL},
                            std::pair{&after.NtfyToken, &before.NtfyToken},
                            std::pair{&after.PagerDutyRoutingKey, &before.PagerDutyRoutingKey},
                            std::pair{&after.SMTPPassword, &before.SMTPPassword}}) {
    if (field->empty()) *field = *old;
  }
}

// Builds the form that the new and the show page share. The callers add what differs: the action,
// the submit label and, for a new channel, how the switch appears.
form::Form ChannelForm(const models::NotificationChannel& c) {
  form::Form f = form::New(c);
  f.Class = "notification-channel";
  f.Labels["name"] = "Name";
  f.Help["name"] = "Short descriptive name";
  f.Kinds["type"] = std::string(form::kSelect);
  f.Labels["type"] = "Type";
  for (const auto& [value, name] : ChannelKinds()) f.Options["type"][value] = name;
  // Runs after form::New has taken the channel, so that a stored secret is dropped from the form's
  // values again. The update handler relies on the blank input and puts the old value back through
  // KeepSecrets.
  for (const std::string& secret : SecretKeys()) {
    f.Kinds[secret] = std::string(form::kPassword);
    f.Values[secret].clear();  // never in the page, whatever the renderer does
  }
  f.Labels[kSlackKey] = "Slack Webhook";
  f.Help[kSlackKey] = "Slack Webhook to post to";
  f.Labels[kTokenKey] = "Telegram Bot Token";
  f.Labels["telegramchatid"] = "Telegram Chat ID";
  // The address comes from the environment settings, so the hint names the same Telegram API base
  // that those settings hold.
  f.Help["telegramchatid"] =
      "Get this by sending one message to your bot and going to: curl " +
      SendOptions::FromEnvironment().telegram_api + "/bot[bot-api-token]/getUpdates";
  f.Labels["webhookurl"] = "Webhook or topic address";
  f.Help["webhookurl"] =
      "Webhook: any http(s) address; Discord, Teams: the channel's incoming webhook; ntfy: the "
      "topic address, e.g. https://ntfy.sh/my-alerts. Kept secret.";
  f.Kinds["bodytemplate"] = std::string(form::kTextarea);
  f.IDs["bodytemplate"] = "bodytemplate";
  f.Labels["bodytemplate"] = "Body template (optional)";
  f.Help["bodytemplate"] =
      "JSON with {{title}}, {{text}}, {{message}}, {{lines}}, {{count}}, {{search_url}}, … "
      "(see the alerting guide); empty: the fixed schema.";
  f.Labels["ntfytoken"] = "ntfy access token (optional)";
  f.Labels["pagerdutyroutingkey"] = "PagerDuty routing key";
  f.Help["pagerdutyroutingkey"] = "The Events API v2 integration key of the service";
  f.Labels["smtpserver"] = "SMTP server";
  f.Help["smtpserver"] = "smtp://mail.example.com:587 (STARTTLS) or smtps://mail.example.com:465";
  f.Kinds["smtpsecurity"] = std::string(form::kSelect);
  f.Labels["smtpsecurity"] = "SMTP security";
  f.Options["smtpsecurity"] = {{"starttls", "STARTTLS required"},
                               {"none", "None (a relay on this machine)"}};
  // The selectors list their options in sorted order: a new channel starts on Slack (as
  // before) and on STARTTLS, never on sending mail in clear.
  if (c.Type.empty()) f.Values["type"] = std::string(kSlackWebhook);
  // Only an empty setting is replaced: a stored "none" stays "none" when the channel is opened for
  // editing.
  if (c.SMTPSecurity.empty()) f.Values["smtpsecurity"] = "starttls";
  f.Labels["smtpuser"] = "SMTP user (optional)";
  f.Labels["smtppassword"] = "SMTP password";
  f.Labels["mailfrom"] = "From";
  f.Labels["mailto"] = "To";
  f.Help["mailto"] = "One or more addresses, separated by commas";
  f.Labels["isactive"] = "Is Active";
  // The switch renders no help line: the page says what switching off does.
  return f;
}

// An id of 0 stands for a channel that has no row yet; the page then gets neither ID nor the
// HAS_ID section.
void RenderChannelPage(const web::WebContext& ctx, http::Request& req, http::Response& res,
                       const form::Form& f, uint64_t id) {
  web::Page page(req, ctx);
  page.AddSavedQueries();
  page.Set("FORM", form::HTML(f));
  // Hands the field table to the page, one row per field, for example KEY "mailto" with KINDS
  // "email".
  for (const auto& [key, kinds] : FieldKinds()) {
    auto* row = page.dict().AddSectionDictionary("FIELD_KIND");
    row->SetValue("KEY", key);
    row->SetValue("KINDS", kinds);
  }
  if (id > 0) {
    page.SetInt("ID", static_cast<long>(id));
    page.Show("HAS_ID");
  }
  page.Render(res, "notification_channel_show.html");
}

// Loads the channel named in the path. A malformed id and a missing row give the same "record not
// found", while a database error keeps its own message, so callers handle one failure path.
Result<models::NotificationChannel> LoadChannel(const web::WebContext& ctx,
                                                const http::Request& req) {
  auto id = PathID(req);
  if (!id) return Fail("record not found");
  auto row = record::FindById<models::NotificationChannel>(*ctx.env.GDB, *id);
  if (!row) return std::unexpected(row.error());
  // The lookup has two layers: the outer one reports a failed query, the inner one is empty when
  // no row has this id.
  if (!*row) return Fail("record not found");
  return std::move(**row);
}

}  // namespace

void NotificationChannelHandler(const web::WebContext& ctx, http::Request& req,
                                http::Response& res) {
  form::Form f = ChannelForm(models::NotificationChannel{});
  f.Kinds["isactive"] = "shown";  // a new channel starts active; its page can switch it off
  f.Action = "/notification_channels/create";
  f.SubmitLabel = "Create";
  RenderChannelPage(ctx, req, res, f, 0);
}

void NotificationChannelCreateHandler(const web::WebContext& ctx, http::Request& req,
                                      http::Response& res) {
  models::NotificationChannel c;
  form::ToModel(web::ParseForm(req.body), c);
  c.IsActive.reset();  // the switch is not read: a new channel takes the column default
  // Validation comes before the insert, so a refused channel answers 400 and leaves no row behind.
  if (auto st = ValidateChannel(c); !st) {
    web::ErrorText(res, st.error().message, 400);
    return;
  }
  if (auto st = record::Insert(*ctx.env.GDB, c); !st) {
    QM_LOG("ERROR creating notification channel: {}", st.error().message);
    web::ErrorText(res, st.error().message);
    return;
  }
  Redirect(res, "/alerts");
}

void NotificationChannelShowHandler(const web::WebContext& ctx, http::Request& req,
                                    http::Response& res) {
  auto c = LoadChannel(ctx, req);
  if (!c) {
    QM_LOG("ERROR loading notification channel: {}", c.error().message);
    web::ErrorText(res, c.error().message);
    return;
  }
  form::Form f = ChannelForm(*c);
  // The form posts back to the id of the loaded row, where NotificationChannelUpdateHandler picks
  // it up.
  f.Action = "/notification_channel/" + std::to_string(c->Model.ID) + "/update";
  f.SubmitLabel = "Save";
  RenderChannelPage(ctx, req, res, f, c->Model.ID);
}

void NotificationChannelUpdateHandler(const web::WebContext& ctx, http::Request& req,
                                      http::Response& res) {
  auto c = LoadChannel(ctx, req);
  if (!c) {
    QM_LOG("ERROR loading notification channel: {}", c.error().message);
    web::ErrorText(res, c.error().message, 404);
    return;
  }
  // An empty secret field means "keep the stored one" (the page never shows it).
  const models::NotificationChannel before = *c;
  auto posted = web::ParseForm(req.body);
  form::ToModel(posted, *c);
  c->IsActive = web::FormValue(posted, "isactive") == "on";  // an unticked box is not posted
  // Comes before validation, so that the check sees the channel as it will be stored, with the
  // kept secrets in place, and not the blank inputs.
  KeepSecrets(before, *c);
  if (auto st = ValidateChannel(*c); !st) {
    web::ErrorText(res, st.error().message, 400);
    return;
  }
  if (auto st = record::Save(*ctx.env.GDB, *c); !st) {
    QM_LOG("ERROR updating notification channel: {}", st.error().message);
    web::ErrorText(res, st.error().message, 404);
    return;
  }
  Redirect(res, "/alerts");
}

void NotificationChannelTestHandler(const web::WebContext& ctx, http::Request& req,
                                    http::Response& res) {
  auto c = LoadChannel(ctx, req);
  if (!c) {
    web::ErrorText(res, c.error().message);
    return;
  }
  // Sends with the stored row, so edits not yet saved in the form play no part in the test. The
  // switch is not checked here; an inactive channel is only pointed out in the message below.
  auto receipt = SendMessageWithReceipt(*c, kTestMessage);
  if (!receipt) {
    QM_LOG("ERROR sending test notification: {}", receipt.error().message);
    web::ErrorText(res, receipt.error().message);
    return;
  }
  // Status 0 marks a receipt without a delivery. Otherwise the answer is quoted: status 204 with
  // no body reads "the receiver answered status 204: (empty body)".
  std::string said = receipt->status == 0
                         ? "nothing was sent: the channel has no known type"
                         : fmt::format("the receiver answered status {}: {}", receipt->status,
                                       receipt->answer.empty() ? "(empty body)" : receipt->answer);
  // The whole sentence is escaped after joining, because the channel name is typed in by a user
  // and the answer comes from the receiver. An unset switch counts as active, so the note appears
  // only for an explicit false.
  web::SessionOf(req).PutFlash(
      {"success", form::EscapeHTML("Test notification through " + c->Name + ": " + said +
                                   (c->IsActive.value_or(true)
                                        ? ""
                                        : " (the channel is inactive: alerts skip it)"))});
  Redirect(res, "/alerts");
}

void NotificationChannelDeleteHandler(const web::WebContext& ctx, http::Request& req,
                                      http::Response& res) {
  // Without a valid id nothing is removed, and the browser is still sent back to the list.
  if (auto id = PathID(req)) (void)record::Remove<models::NotificationChannel>(*ctx.env.GDB, *id);
  // The header form is needed because the browser follows a 302 by itself within the request, so
  // htmx would never see it and the page would not change address.
  HxRedirect(res, "/alerts");
}

}  // namespace qm::alerts
