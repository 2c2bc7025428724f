#pragma once
// HTTP handlers of cron job heartbeats and website monitors.
//
//   GET    /p/:api_key/:job_name            CronMonitorHandler (open; the key is the credential)
//   POST   /p/:api_key/:job_name            CronMonitorHandler, the body kept as the run's output
//   GET    /crons                           CronsListHandler
//   GET    /cron/:job_name                  CronShowHandler (?q= searches the outputs)
//   DELETE /cron/:job_name                  CronDeleteHandler
//   POST   /cron/:job_name/settings         CronSettingsHandler (schedule, zone, period, grace, checks)
//   POST   /cron/:job_name/pause            CronPauseHandler (paused=1 pauses, else resumes)
//   POST   /cron/:job_name/rename           CronRenameHandler
//   GET    /cron/:job_name/runs/:id         CronRunHandler (one check-in with its whole output)
//   GET    /website_monitors                WebsiteMonitorsListHandler
//   GET    /website_monitors/new            WebsiteMonitorsNewHandler
//   POST   /website_monitors/create         WebsiteMonitorsCreateHandler
//   DELETE /website_monitor/:id             WebsiteMonitorsDeleteHandler
//   GET    /website_monitor/:id             WebsiteMonitorsShowHandler
//   GET    /website_monitor/:id/edit        WebsiteMonitorsEditHandler
//   POST   /website_monitor/:id/update      WebsiteMonitorsUpdateHandler
//   GET    /website_monitor_log/:id         WebsiteMonitorLogShowHandler
//
// Every route but the heartbeat is an administrator route.
#include "http/server.h"
#include "web/context.h"

namespace qm::monitors {

void CronMonitorHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void CronsListHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void CronShowHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void CronDeleteHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void CronSettingsHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void CronPauseHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void CronRenameHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void CronRunHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);

void WebsiteMonitorsListHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void WebsiteMonitorsNewHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void WebsiteMonitorsCreateHandler(const web::WebContext& ctx, http::Request& req,
                                  http::Response& res);
void WebsiteMonitorsDeleteHandler(const web::WebContext& ctx, http::Request& req,
                                  http::Response& res);
void WebsiteMonitorsShowHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void WebsiteMonitorsEditHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void WebsiteMonitorsUpdateHandler(const web::WebContext& ctx, http::Request& req,
                                  http::Response& res);
void WebsiteMonitorLogShowHandler(const web::WebContext& ctx, http::Request& req,
                                  http::Response& res);

}  // namespace qm::monitors
