#pragma once
// The public status page, its badges, and the administrator's page that sets it up.
//
// Open (no credentials; every answer from the page cache, status/page_cache.h):
//   GET /status                       StatusHandler
//   GET /badge/:id                    BadgeHandler        ("<item id>.svg": up / down …)
//   GET /badge/:id/uptime.svg         UptimeBadgeHandler  (?period=24h|7d|30d|90d, default 30d)
// Administrator (state changes refuse cross-site requests, as every admin route):
//   GET  /status_page                 StatusAdminHandler
//   POST /status_page                 StatusAdminSaveHandler      (title, picked items)
//   POST /status_page/incidents       IncidentCreateHandler       (title, body, state)
//   POST /incident/:id/updates        IncidentUpdateHandler       (state, body)
//   POST /status_page/maintenance     MaintenanceCreateHandler    (title, starts, minutes, cover)
//   POST /maintenance/:id/end         MaintenanceEndHandler
#include "http/server.h"
#include "web/context.h"

namespace qm::status {

// Bounds of what the administrator's forms store.
inline constexpr size_t kMaxTitleBytes = 200;
inline constexpr size_t kMaxBodyBytes = 10000;
inline constexpr int64_t kMaxWindowMinutes = 60 * 24 * 30;

void StatusHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void BadgeHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void UptimeBadgeHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);

void StatusAdminHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void StatusAdminSaveHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void IncidentCreateHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void IncidentUpdateHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void MaintenanceCreateHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void MaintenanceEndHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);

// The cache behind the open routes; administrators' changes invalidate it.
class PageCache;
PageCache& SharedPageCache();

}  // namespace qm::status
