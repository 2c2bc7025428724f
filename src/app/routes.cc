/*
 * Declares the server's HTTP routes as one table and turns it into a pipeline. Each row joins a
 * method and path pattern to an access class and a handler, and can add a body limit, a token
 * check that runs ahead of the body and a second handler for requests that match a probe. Handlers
 * live in the feature modules, and Bind ties them to the web context where they need it. The whole
 * table is built first and then registered row by row; the first row the pipeline refuses ends the
 * build with an error.
 */
#include "app/routes.h"

#include "alerts/handlers.h"
#include "hosts/checkin.h"
#include "hosts/handlers.h"
#include "logs/handlers.h"
#include "logs/ingest_limits.h"
#include "metrics/handlers.h"
#include "monitors/cron_logs.h"
#include "monitors/handlers.h"
#include "overview/handlers.h"
#include "search/explore.h"
#include "search/handlers.h"
#include "status/handlers.h"
#include "shippers/handlers.h"
#include "shippers/ingest.h"
#include "shippers/otlp_loki_handlers.h"
#include "web/docs_pages.h"
#include "pages/handlers.h"
#include "web/static_files.h"

namespace qm::app {

using web::Access;
using web::Bind;

// `ctx` must be filled in before the call: `ctx.env.Logs` is read here and the token checks keep
// the pointer, so a log service put into `ctx` later would not reach them. That service also has
// to live as long as the pipeline. Run() therefore makes the log service first, then the context,
// then the routes.
Result<std::unique_ptr<web::Pipeline>> BuildRoutes(const web::WebContext& ctx) {
  auto p = std::make_unique<web::Pipeline>(ctx);
  // An aggregate filled by position, so a row can stop after the handler and take the defaults
  // below, but it cannot skip a field: "/" has no limit and no early check, yet writes 0 and
  // nullptr to reach its open variant. New fields belong at the end with a default, or the
  // existing rows shift.
  struct Row {
    const char* method;
    const char* path;
    Access access;
    // Copied, not moved, when the vector is built from its initializer list, so a handler and
    // whatever it captured must be copyable; one that owns a unique_ptr would not compile here.
    web::Handler handler;
    // Body limit of this route, 0 when the row sets none of its own. Signing in and out use 64 <<
    // 10 = 65536, the bulk log routes use the ingest cap, and host, process and cron check-ins use
    // the limits of their modules. Rows that need only an early check, such as "/_license", write
    // 0 to get past this field.
    size_t body_limit = 0;
    // Empty by default. The log ingest rows are of class kOpen and name a token check here; a new
    // ingest route needs one too, or an unknown token is not refused ahead of the body.
    web::EarlyCheck early = nullptr;
    // Holds a predicate and a handler, in that order, as `bulk_probe` below shows. Only "/" sets
    // it: the home page stays an admin page, while a request the predicate accepts has its own
    // answer.
    web::OpenVariant open = {};
  };
  // Ingest tokens are checked as soon as the header is in: an unknown one is refused before
  // a byte of its body is read.
  web::EarlyCheck ingest_token = [service = ctx.env.Logs](
                                     const http::Request& req,
                                     const std::map<std::string, std::string>& params,
                                     http::Response& res) {
    // `params` is passed along because some routes carry the token or source in the path, such as
    // /api/v1/ingest_logs/:token, while /api/v1/ingest_logs has no such segment and leaves only
    // the request itself to look at. The result goes straight back to the pipeline.
    return logs::RefuseUnknownIngestToken(*service, req, params, res);
  };
  // The same for the shippers' formats (bearer, Basic password, path or index token).
  web::EarlyCheck shipper_token = [service = ctx.env.Logs](
                                      const http::Request& req,
                                      const std::map<std::string, std::string>& params,
                                      http::Response& res) {
    // One check serves all the shipper formats, so the path decides what there is to look at:
    // /t/:token/:index/_bulk gives two parameters, /:index/_bulk only the index, and /_bulk none,
    // which leaves the headers.
    return shippers::RefuseUnknownShipperToken(*service, req, params, res);
  };
  // Bulk shippers read "/" for a version document, carrying their source token.
  web::OpenVariant bulk_probe = {
      [ctx](const http::Request& req) { return shippers::IsBulkShipperProbe(ctx, req); },
      Bind(ctx, shippers::BulkInfoHandler)};
  // Read once while the table is built and stored in the rows as a number, as are the direct calls
  // to the same function further down. The cap is therefore fixed for the life of this pipeline; a
  // limit that changed later would need a new one.
  const size_t kIngestCap = logs::IngestBodyLimit();
  // Short names keep most routes to one line. kAdmin is for the management pages and their edits,
  // kSetup for the setup and password reset pages, kForm for signing in and out. kOpen is for
  // routes used by machines or the public, such as health, status, badges, static files, docs, log
  // ingest and cron check-ins.
  const Access A = Access::kAdmin, O = Access::kOpen, S = Access::kSetup, F = Access::kForm;
  // In the order of the route table; routes whose subsystem is not built yet are absent.
  std::vector<Row> rows = {
      {"GET", "/", A, Bind(ctx, overview::HomeHandler), 0, nullptr, bulk_probe},
      {"GET", "/_overview", A, Bind(ctx, overview::OverviewHandler)},
      {"GET", "/health", O, Bind(ctx, pages::HealthHandler)},
      {"GET", "/status", O, Bind(ctx, status::StatusHandler)},
      {"GET", "/badge/:id", O, Bind(ctx, status::BadgeHandler)},
      {"GET", "/badge/:id/uptime.svg", O, Bind(ctx, status::UptimeBadgeHandler)},
      {"GET", "/status_page", A, Bind(ctx, status::StatusAdminHandler)},
      {"POST", "/status_page", A, Bind(ctx, status::StatusAdminSaveHandler)},
      {"POST", "/status_page/incidents", A, Bind(ctx, status::IncidentCreateHandler)},
      {"POST", "/incident/:id/updates", A, Bind(ctx, status::IncidentUpdateHandler)},
      {"POST", "/status_page/maintenance", A, Bind(ctx, status::MaintenanceCreateHandler)},
      {"POST", "/maintenance/:id/end", A, Bind(ctx, status::MaintenanceEndHandler)},
      {"GET", "/settings", A, Bind(ctx, pages::SettingsShowHandler)},
      {"POST", "/settings", A, Bind(ctx, pages::SettingsSaveHandler)},
      {"GET", "/search", A, Bind(ctx, search::SearchHandler)},
      {"GET", "/search/csv", A, Bind(ctx, search::SearchCSVHandler)},
      {"GET", "/search/_results", A, Bind(ctx, search::SearchResultsHandler)},
      {"POST", "/search/_results", A, Bind(ctx, search::SearchResultsSaveHandler)},
      {"GET", "/search/_results/_expand_row", A, Bind(ctx, search::SearchResultsExpandRowHandler)},
      {"GET", "/search/_histogram", A, Bind(ctx, search::SearchHistogramHandler)},
      {"GET", "/search/_context", A, Bind(ctx, search::SearchContextHandler)},
      {"GET", "/search/_line_fields", A, Bind(ctx, search::SearchLineFieldsHandler)},
      {"GET", "/search/_facets", A, Bind(ctx, search::SearchFacetsHandler)},
      {"GET", "/saved_queries", A, Bind(ctx, search::SavedQueriesListHandler)},
      {"GET", "/saved_queries/new", A, Bind(ctx, search::SavedQueryNewHandler)},
      {"POST", "/saved_queries/create", A, Bind(ctx, search::SavedQueryCreateHandler)},
      {"GET", "/saved_query/:name/edit", A, Bind(ctx, search::SavedQueriesShowHandler)},
      {"POST", "/saved_query/:name/update", A, Bind(ctx, search::SavedQueryUpdateHandler)},
      {"DELETE", "/saved_query/:name", A, Bind(ctx, search::SavedQueriesDeleteHandler)},
      {"GET", "/_saved_queries", A, Bind(ctx, search::SavedQueriesListPartialHandler)},
      {"GET", "/alerts", A, Bind(ctx, alerts::AlertsListHandler)},
      {"GET", "/alerts/history", A, Bind(ctx, alerts::AlertHistoryHandler)},
      {"POST", "/alert/:id/retry", A, Bind(ctx, alerts::AlertRetryHandler)},
      {"POST", "/alert/:id/remove", A, Bind(ctx, alerts::AlertRemoveHandler)},
      {"GET", "/alert_rules/new", A, Bind(ctx, alerts::AlertRuleNewHandler)},
      {"POST", "/alert_rules/create", A, Bind(ctx, alerts::AlertRuleCreateHandler)},
      {"GET", "/alert_rule/:id", A, Bind(ctx, alerts::AlertRuleShowHandler)},
      {"POST", "/alert_rule/:id/update", A, Bind(ctx, alerts::AlertRuleUpdateHandler)},
      {"DELETE", "/alert_rule/:id", A, Bind(ctx, alerts::AlertRuleDeleteHandler)},
      {"GET", "/notification_channels/new", A, Bind(ctx, alerts::NotificationChannelHandler)},
      {"POST", "/notification_channels/create", A,
       Bind(ctx, alerts::NotificationChannelCreateHandler)},
      {"POST", "/notification_channel/:id/test", A, Bind(ctx, alerts::NotificationChannelTestHandler)},
      {"GET", "/notification_channel/:id", A, Bind(ctx, alerts::NotificationChannelShowHandler)},
      {"DELETE", "/notification_channel/:id", A,
       Bind(ctx, alerts::NotificationChannelDeleteHandler)},
      {"POST", "/notification_channel/:id/update", A,
       Bind(ctx, alerts::NotificationChannelUpdateHandler)},
      {"POST", "/mutes/create", A, Bind(ctx, alerts::MuteCreateHandler)},
      {"POST", "/mute/:id/end", A, Bind(ctx, alerts::MuteEndHandler)},
      {"GET", "/crons", A, Bind(ctx, monitors::CronsListHandler)},
      {"GET", "/cron/:job_name", A, Bind(ctx, monitors::CronShowHandler)},
      {"DELETE", "/cron/:job_name", A, Bind(ctx, monitors::CronDeleteHandler)},
      {"POST", "/cron/:job_name/settings", A, Bind(ctx, monitors::CronSettingsHandler)},
      {"POST", "/cron/:job_name/pause", A, Bind(ctx, monitors::CronPauseHandler)},
      {"POST", "/cron/:job_name/rename", A, Bind(ctx, monitors::CronRenameHandler)},
      {"GET", "/cron/:job_name/runs/:id", A, Bind(ctx, monitors::CronRunHandler)},
      {"POST", "/api_keys/create", A, Bind(ctx, pages::APIKeyCreateHandler)},
      {"GET", "/api_keys", A, Bind(ctx, pages::APIKeysListHandler)},
      {"DELETE", "/api_key/:id", A, Bind(ctx, pages::APIKeyDeleteHandler)},
      {"GET", "/website_monitors", A, Bind(ctx, monitors::WebsiteMonitorsListHandler)},
      {"GET", "/website_monitors/new", A, Bind(ctx, monitors::WebsiteMonitorsNewHandler)},
      {"POST", "/website_monitors/create", A, Bind(ctx, monitors::WebsiteMonitorsCreateHandler)},
      {"DELETE", "/website_monitor/:id", A, Bind(ctx, monitors::WebsiteMonitorsDeleteHandler)},
      {"GET", "/website_monitor/:id", A, Bind(ctx, monitors::WebsiteMonitorsShowHandler)},
      {"GET", "/website_monitor/:id/edit", A, Bind(ctx, monitors::WebsiteMonitorsEditHandler)},
      {"POST", "/website_monitor/:id/update", A, Bind(ctx, monitors::WebsiteMonitorsUpdateHandler)},
      {"GET", "/website_monitor_log/:id", A, Bind(ctx, monitors::WebsiteMonitorLogShowHandler)},
      {"GET", "/_sql_pretty", O, Bind(ctx, search::SQLPrettyHandler)},
      {"GET", "/hosts", A, Bind(ctx, hosts::HostsListHandler)},
      {"GET", "/host/:id", A, Bind(ctx, hosts::HostsShowHandler)},
      {"PUT", "/host/:id", A, Bind(ctx, hosts::HostsUpdateHandler)},
      {"DELETE", "/host/:id", A, Bind(ctx, hosts::HostsDeleteHandler)},
      {"GET", "/host/:id/procs", A, Bind(ctx, hosts::ProcsShowHandler)},
      {"GET", "/setup", S, Bind(ctx, pages::SetupShowHandler)},
      {"POST", "/setup", S, Bind(ctx, pages::SetupSaveHandler)},
      {"GET", "/password_reset", S, Bind(ctx, pages::PasswordResetHandler)},
      {"POST", "/password_reset", S, Bind(ctx, pages::PasswordResetSaveHandler)},
      {"GET", "/signin", F, Bind(ctx, pages::SignInShowHandler)},
      {"POST", "/signin", F, Bind(ctx, pages::SignInHandler), 64 << 10},
      {"POST", "/signout", F, Bind(ctx, pages::SignOutHandler), 64 << 10},
      {"POST", "/settings/password", A, Bind(ctx, pages::PasswordChangeHandler)},
      {"GET", "/log/transform", A, Bind(ctx, logs::LogTransformHandler)},
      {"POST", "/log/transform", A, Bind(ctx, logs::LogTransformSaveHandler)},
      {"GET", "/scratch", A, Bind(ctx, logs::ScratchHandler)},
      {"DELETE", "/transformer/:id", A, Bind(ctx, logs::TransformerDeleteHandler)},
      {"GET", "/sources", A, Bind(ctx, logs::SourceListHandler)},
      {"GET", "/sources/new", A, Bind(ctx, logs::SourceNewHandler)},
      {"POST", "/sources/create", A, Bind(ctx, logs::SourceCreateHandler)},
      {"GET", "/source/:id/edit", A, Bind(ctx, logs::SourceEditHandler)},
      {"DELETE", "/source/:id", A, Bind(ctx, logs::SourceDeleteHandler)},
      {"PUT", "/source/:id", A, Bind(ctx, logs::SourceUpdateHandler)},
      {"GET", "/source/:id/tail", A, Bind(ctx, search::SourceTailHandler)},
      {"GET", "/source/:id/tail/:last_log_id", A, Bind(ctx, search::SourceTailRowHandler)},
      {"GET", "/metric_sources", A, Bind(ctx, metrics::MetricSourceListHandler)},
      {"GET", "/metric_sources/new", A, Bind(ctx, metrics::MetricSourceNewHandler)},
      {"GET", "/metric_source/:id/edit", A, Bind(ctx, metrics::MetricSourceEditHandler)},
      {"POST", "/metric_source/:id/update", A, Bind(ctx, metrics::MetricSourceUpdateHandler)},
      {"DELETE", "/metric_source/:id", A, Bind(ctx, metrics::MetricSourceDeleteHandler)},
      {"POST", "/metric_sources/create", A, Bind(ctx, metrics::MetricSourceCreateHandler)},
      {"GET", "/metric/:source_token/:name", A, Bind(ctx, metrics::MetricShowHandler)},
      {"GET", "/metric/:source_token", A, Bind(ctx, metrics::MetricsListHandler)},
      {"GET", "/metrics", A, Bind(ctx, metrics::MetricsSourceListHandler)},
      {"GET", "/metric_plot/:source_token/:name", A, Bind(ctx, metrics::MetricPlotHandler)},
      {"POST", "/api/v1/log/:source", O, Bind(ctx, logs::LogHandler), 0, ingest_token},
      {"POST", "/api/v1/host", O, Bind(ctx, hosts::HostAPIHandler), hosts::kHostBodyLimit},
      {"POST", "/api/v1/proc/:host", O, Bind(ctx, hosts::ProcAPIHandler), hosts::kProcBodyLimit},
      {"GET", "/api/v1/log/:source/:id", A, Bind(ctx, search::LogShowHandler)},
      {"POST", "/api/v1/batch_log/:source/transform/:name", O,
       Bind(ctx, logs::BatchLogWithTransformHandler), logs::IngestBodyLimit(), ingest_token},
      {"GET", "/api/v1/logs/:source", A, Bind(ctx, search::LogListHandler)},
      {"GET", "/api/v1/jsonlogs", A, Bind(ctx, search::JSONLogListHandler)},
      {"POST", "/api/v1/ingest_logs", O, Bind(ctx, logs::IngestLogHandler),
       logs::IngestBodyLimit(), ingest_token},
      {"POST", "/api/v1/ingest_logs/:token", O, Bind(ctx, logs::IngestLogHandler),
       logs::IngestBodyLimit(), ingest_token},
      {"POST", "/api/v1/ingest_json", O, Bind(ctx, shippers::JsonIngestHandler), kIngestCap,
       shipper_token},
      {"POST", "/api/v1/ingest_json/:token", O, Bind(ctx, shippers::JsonIngestHandler),
       kIngestCap, shipper_token},
      {"POST", "/_bulk", O, Bind(ctx, shippers::BulkHandler), kIngestCap, shipper_token},
      {"POST", "/:index/_bulk", O, Bind(ctx, shippers::BulkHandler), kIngestCap, shipper_token},
      {"POST", "/t/:token/_bulk", O, Bind(ctx, shippers::BulkHandler), kIngestCap,
       shipper_token},
      {"POST", "/t/:token/:index/_bulk", O, Bind(ctx, shippers::BulkHandler), kIngestCap,
       shipper_token},
      {"GET", "/t/:token/", O, Bind(ctx, shippers::BulkInfoHandler), 0, shipper_token},
      {"GET", "/_license", O, Bind(ctx, shippers::BulkAcknowledgeHandler), 0, shipper_token},
      {"HEAD", "/t/:token/:index", O, Bind(ctx, shippers::BulkAcknowledgeHandler), 0,
       shipper_token},
      {"PUT", "/t/:token/:index", O, Bind(ctx, shippers::BulkAcknowledgeHandler), 0,
       shipper_token},
      {"GET", "/t/:token/_license", O, Bind(ctx, shippers::BulkAcknowledgeHandler), 0,
       shipper_token},
      {"POST", "/v1/logs", O, Bind(ctx, shippers::OtlpLogsHandler), kIngestCap, shipper_token},
      {"POST", "/otlp/v1/logs", O, Bind(ctx, shippers::OtlpLogsHandler), kIngestCap,
       shipper_token},
      {"POST", "/t/:token/v1/logs", O, Bind(ctx, shippers::OtlpLogsHandler), kIngestCap,
       shipper_token},
      {"POST", "/t/:token/otlp/v1/logs", O, Bind(ctx, shippers::OtlpLogsHandler), kIngestCap,
       shipper_token},
      {"POST", "/loki/api/v1/push", O, Bind(ctx, shippers::LokiPushHandler), kIngestCap,
       shipper_token},
      {"POST", "/t/:token/loki/api/v1/push", O, Bind(ctx, shippers::LokiPushHandler),
       kIngestCap, shipper_token},
      {"GET", "/p/:api_key/:job_name", O, Bind(ctx, monitors::CronMonitorHandler)},
      {"POST", "/p/:api_key/:job_name", O, Bind(ctx, monitors::CronMonitorHandler),
       monitors::kMaxCheckinBodyBytes},
      {"GET", "/api/v1/show/:table_name", A, Bind(ctx, search::TableShowHandler)},
      {"GET", "/restart", O, Bind(ctx, pages::RestartHandler)},
      {"GET", "/static/*filepath", O,
       [](http::Request& req, http::Response& res) { web::ServeStatic(req, res); }},
      {"GET", "/docs", O, Bind(ctx, web::DocsHandler)},
      {"GET", "/docs/*filepath", O, Bind(ctx, web::DocsHandler)},
  };
  // A non-const reference, because the functions are moved out of the row; the loop uses up
  // `rows`, which is dropped on return. Each row owns its copy of a shared check such as
  // `shipper_token`, so emptying one row leaves the next one's check intact.
  for (auto& r : rows) {
    // Registers the rows in table order and looks at each status, so a route the pipeline rejects
    // is noticed at start-up and not when a request first needs it: Run() returns the error before
    // serving starts.
    if (auto st = p->Add(r.method, r.path, r.access, std::move(r.handler), r.body_limit,
                         std::move(r.early), std::move(r.open));
        !st) {
      // Puts the route in front of the reason, so a failure on the settings page reads "route GET
      // /settings: " and then the message. The half-filled pipeline is destroyed with `p`, so the
      // caller gets a complete table or none.
      return Failf("route {} {}: {}", r.method, r.path, st.error().message);
    }
  }
  // `p` is a local and moves into the result, which makes the caller the owner; Run() keeps it in
  // `ps.pipeline`.
  return p;
}

}  // namespace qm::app
