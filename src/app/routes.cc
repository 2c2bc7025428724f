#include "app/routes.h"

#include "logs/handlers.h"  // TEMP(logs wiring)
#include "logs/ingest_limits.h"  // TEMP(logs wiring)
#include "web/handlers.h"
#include "web/static_files.h"

namespace qm::app {

using web::Access;
using web::Bind;

Result<std::unique_ptr<web::Pipeline>> BuildRoutes(const web::WebContext& ctx) {
  auto p = std::make_unique<web::Pipeline>(ctx);
  struct Row {
    const char* method;
    const char* path;
    Access access;
    web::Handler handler;
    size_t body_limit = 0;
  };
  const Access A = Access::kAdmin, O = Access::kOpen, S = Access::kSetup;
  // In the order of the route table; routes whose subsystem is not built yet are absent.
  std::vector<Row> rows = {
      {"GET", "/", A, Bind(ctx, web::Index)},
      {"GET", "/health", O, Bind(ctx, web::HealthHandler)},
      {"GET", "/settings", A, Bind(ctx, web::SettingsShowHandler)},
      {"POST", "/settings", A, Bind(ctx, web::SettingsSaveHandler)},
      {"POST", "/api_keys/create", A, Bind(ctx, web::APIKeyCreateHandler)},
      {"GET", "/setup", S, Bind(ctx, web::SetupShowHandler)},
      {"POST", "/setup", S, Bind(ctx, web::SetupSaveHandler)},
      {"GET", "/password_reset", S, Bind(ctx, web::PasswordResetHandler)},
      {"POST", "/password_reset", S, Bind(ctx, web::PasswordResetSaveHandler)},
      // TEMP(logs wiring) begin: log sources and ingest, for the lead to place in table order.
      {"GET", "/sources", A, Bind(ctx, logs::SourceListHandler)},
      {"GET", "/sources/new", A, Bind(ctx, logs::SourceNewHandler)},
      {"POST", "/sources/create", A, Bind(ctx, logs::SourceCreateHandler)},
      {"GET", "/source/:id/edit", A, Bind(ctx, logs::SourceEditHandler)},
      {"DELETE", "/source/:id", A, Bind(ctx, logs::SourceDeleteHandler)},
      {"PUT", "/source/:id", A, Bind(ctx, logs::SourceUpdateHandler)},
      {"POST", "/api/v1/log/:source", O, Bind(ctx, logs::LogHandler)},
      {"POST", "/api/v1/ingest_logs", O, Bind(ctx, logs::IngestLogHandler), logs::IngestBodyLimit()},
      {"POST", "/api/v1/ingest_logs/:token", O, Bind(ctx, logs::IngestLogHandler), logs::IngestBodyLimit()},
      // TEMP(logs wiring) end
      {"GET", "/restart", O, Bind(ctx, web::RestartHandler)},
      {"GET", "/static/*filepath", O,
       [](http::Request& req, http::Response& res) { web::ServeStatic(req, res); }},
  };
  for (auto& r : rows) {
    if (auto st = p->Add(r.method, r.path, r.access, std::move(r.handler), r.body_limit); !st) {
      return Failf("route {} {}: {}", r.method, r.path, st.error().message);
    }
  }
  return p;
}

}  // namespace qm::app
