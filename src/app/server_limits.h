#pragma once
// Process-wide bounds on what clients can make the HTTP servers hold, shared by every
// listener of the process (plain, HTTPS and the port-80 side):
// - request-body bytes in memory at once: QM_MAX_BODY_MEMORY (default 1 GiB), of which one
//   client address (other than loopback) may hold a quarter; beyond either a request is
//   answered 503 with Retry-After before its body is read;
// - connections open at once per listener: QM_MAX_CONNECTIONS (default 10,000); one
//   accepted beyond it is closed at once.
// Invalid values give the default and a "WARN:" log line.
#include <cstddef>
#include <memory>

#include "http/server.h"
#include "web/pipeline.h"

namespace qm::app {

inline constexpr size_t kDefaultMaxBodyMemory = size_t{1} << 30;
inline constexpr size_t kDefaultMaxConnections = 10'000;

struct ServerLimits {
  std::shared_ptr<http::BodyBudget> body_budget;  // null: no bound
  size_t max_connections = 0;                     // 0: no limit

  // `descriptor_limit` (the process's open-file limit, 0 when unknown) lowers the connection
  // cap so that connections cannot take the descriptors the stores need.
  static ServerLimits FromEnvironment(size_t descriptor_limit = 0);

  // Sets the bounds on `o`; with a pipeline also its check of a request before the body
  // (web::Pipeline::RefuseBeforeBody).
  void ApplyTo(http::Options& o, const web::Pipeline* pipeline) const;
};

}  // namespace qm::app
