#pragma once
// What every web handler works with: the handler environment plus the web front's own
// process-wide parts. Built by the route-table construction; outlives every request.
#include <functional>

#include "core/environment.h"

namespace qm::auth {
class Passwords;
}
namespace qm::search {
class SearchService;
}

namespace qm::web {

class Views;
class SessionManager;
class AddressFilter;
class TrustedProxies;
class FailedAuthLog;
class SetupCode;

struct WebContext {
  Environment env;
  const Views* views = nullptr;
  const SessionManager* sessions = nullptr;
  auth::Passwords* passwords = nullptr;
  AddressFilter* filter = nullptr;
  // Reverse proxies whose forwarding headers are believed (null or empty: none).
  const TrustedProxies* proxies = nullptr;
  // Failed logins and wrong setup codes, per client address (null: not recorded).
  FailedAuthLog* failed_auth = nullptr;
  // The first run's one-time code (null: none needed, the password was set before start).
  SetupCode* setup_code = nullptr;
  // The search module's state (SQL formatter, read-only connection pools); see
  // search/search_service.h. Null until the application creates it.
  search::SearchService* Search = nullptr;
  // Saving setup switches this server to TLS on the configured host (no PORT given).
  bool tls_after_setup = false;
  // The restart handler's action: switch a plain server to TLS serving (may be empty).
  std::function<void()> restart;
};

}  // namespace qm::web
