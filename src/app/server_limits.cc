#include "app/server_limits.h"

#include "logs/ingest_limits.h"

namespace qm::app {

ServerLimits ServerLimits::FromEnvironment() {
  ServerLimits l;
  l.body_budget = std::make_shared<http::BodyBudget>(
      static_cast<size_t>(logs::PositiveCountFromEnv("QM_MAX_BODY_MEMORY", kDefaultMaxBodyMemory)));
  l.max_connections =
      static_cast<size_t>(logs::PositiveCountFromEnv("QM_MAX_CONNECTIONS", kDefaultMaxConnections));
  return l;
}

void ServerLimits::ApplyTo(http::Options& o, const web::Pipeline* pipeline) const {
  o.body_budget = body_budget;
  o.max_connections = max_connections;
  if (pipeline) {
    o.refuse_early = [pipeline](const http::Request& req, http::Response& res) {
      return pipeline->RefuseBeforeBody(req, res);
    };
  }
}

}  // namespace qm::app
