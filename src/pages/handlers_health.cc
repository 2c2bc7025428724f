// The health endpoint and the restart handler.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "logs/metrics.h"
#include "settings/settings.h"
#include "web/base_url.h"
#include "pages/handlers.h"
#include "web/page.h"

namespace qm::pages {

using web::FromTrustedProxy;

void HealthHandler(const WebContext& ctx, http::Request& req, http::Response& res) {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  nlohmann::ordered_json j;
  j["app"] = env("FLY_APP_NAME");
  // Only a trusted proxy is believed about the client (the pipeline put it in remote_ip).
  j["client_ip"] = FromTrustedProxy(req) ? req.remote_ip : "";
  j["metrics"] = ctx.env.Metrics ? ctx.env.Metrics->ToJson() : nlohmann::ordered_json::object();
  j["region"] = env("FLY_REGION");
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.body = j.dump(2);
}

void RestartHandler(const WebContext& ctx, http::Request&, http::Response&) {
  if (ctx.restart) ctx.restart();
}

}  // namespace qm::pages
