#include "app/routes.h"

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
