/*
 * Reads two environment settings, caps the connection count by the process's descriptor limit, and
 * copies the result into a listener's options; the body budget is a shared pointer, so listeners
 * given the same limits draw on one budget.
 */
#include "app/server_limits.h"

#include "app/descriptor_limit.h"
#include "logs/ingest_limits.h"

namespace qm::app {

ServerLimits ServerLimits::FromEnvironment(size_t descriptor_limit) {
  ServerLimits l;
  const auto max_body_memory =
      static_cast<size_t>(logs::PositiveCountFromEnv("QM_MAX_BODY_MEMORY", kDefaultMaxBodyMemory));
  // One client address may hold a quarter of it: the rest stays for everyone else.
  l.body_budget = std::make_shared<http::BodyBudget>(max_body_memory, max_body_memory / 4);
  l.max_connections = ConnectionCapWithin(
      static_cast<size_t>(logs::PositiveCountFromEnv("QM_MAX_CONNECTIONS", kDefaultMaxConnections)),
      descriptor_limit);
  return l;
}

void ServerLimits::ApplyTo(http::Options& o, const web::Pipeline* pipeline) const {
  o.body_budget = body_budget;
  o.max_connections = max_connections;
  // Both hooks keep the raw pointer, so the pipeline must outlive the server that uses these
  // options; with null they stay untouched.
  if (pipeline) {
    o.refuse_early = [pipeline](const http::Request& req, http::Response& res) {
      return pipeline->RefuseBeforeBody(req, res);
    };
    o.body_hold_key = [pipeline](const http::Request& req) { return pipeline->BodyHoldKey(req); };
  }
}

}  // namespace qm::app
