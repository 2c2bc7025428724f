#pragma once
// HTTP handlers of the alert rules page, the rule form and the notification channels.
// Every route is an administrator route.
//
//   GET    /alerts                              AlertsListHandler (rules and channels)
//   GET    /alerts/history                      AlertHistoryHandler (?status=&kind=&rule=
//                                               &before=<id>&per=<n>, newest first)
//   POST   /alert/:id/retry                     AlertRetryHandler (back=<history link>)
//   POST   /alert/:id/remove                    AlertRemoveHandler (soft; back=…)
//   GET    /alert_rules/new                     AlertRuleNewHandler (?sql=…&source=<token>
//                                               fills the form from a search)
//   POST   /alert_rules/create                  AlertRuleCreateHandler
//   GET    /alert_rule/:id                      AlertRuleShowHandler
//   POST   /alert_rule/:id/update               AlertRuleUpdateHandler
//   DELETE /alert_rule/:id                      AlertRuleDeleteHandler
//   GET    /notification_channels/new           NotificationChannelHandler
//   POST   /notification_channels/create        NotificationChannelCreateHandler
//   POST   /notification_channel/:id/test       NotificationChannelTestHandler
//   GET    /notification_channel/:id            NotificationChannelShowHandler
//   DELETE /notification_channel/:id            NotificationChannelDeleteHandler
//   POST   /notification_channel/:id/update     NotificationChannelUpdateHandler
//   POST   /mutes/create                        MuteCreateHandler (target=all|rule:<id>|
//                                               website:<id>|cron:<name>|host:<id>, for=<text>)
//   POST   /mute/:id/end                        MuteEndHandler
//
// The webhook address and the bot token are written to the database only: pages render their
// inputs empty and error texts never carry them.
#include <ctemplate/template.h>

#include "http/server.h"
#include "web/context.h"

namespace qm::alerts {

void AlertsListHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void AlertHistoryHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void AlertRetryHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void AlertRemoveHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void AlertRuleNewHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void AlertRuleCreateHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void AlertRuleShowHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void AlertRuleUpdateHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void AlertRuleDeleteHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);

void NotificationChannelHandler(const web::WebContext& ctx, http::Request& req,
                                http::Response& res);
void NotificationChannelCreateHandler(const web::WebContext& ctx, http::Request& req,
                                      http::Response& res);
void NotificationChannelShowHandler(const web::WebContext& ctx, http::Request& req,
                                    http::Response& res);
void NotificationChannelUpdateHandler(const web::WebContext& ctx, http::Request& req,
                                      http::Response& res);
void NotificationChannelTestHandler(const web::WebContext& ctx, http::Request& req,
                                    http::Response& res);
void NotificationChannelDeleteHandler(const web::WebContext& ctx, http::Request& req,
                                      http::Response& res);

void MuteCreateHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void MuteEndHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
// Fills the Mutes section of the Alerts page: MUTE_TARGET options, MUTE rows, NO_MUTES.
void AddMutesSection(const web::WebContext& ctx, ctemplate::TemplateDictionary& dict);

}  // namespace qm::alerts
