#pragma once
// The request pipeline every request passes, in order: address filter, setup redirect,
// session middleware, router, and on administrator routes the credentials check (HTTP
// Basic against the cached administrator record).
//
// Thread safety: routes are added before serving; Serve() then runs on many threads.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "http/server.h"
#include "router/router.h"
#include "web/client_address.h"
#include "web/context.h"
#include "web/failed_auth_log.h"
#include "web/log_limiter.h"
#include "web/session.h"

namespace qm::web {

// kForm: open to everyone, but a form of our own pages (sign-in, sign-out): a state change
// a browser sent for another site is refused, as on kAdmin and kSetup routes.
enum class Access { kAdmin, kOpen, kSetup, kForm };

using Handler = std::function<void(http::Request&, http::Response&)>;

// Binds a handler that takes the context (`void(const WebContext&, Request&, Response&)`).
template <typename F>
Handler Bind(const WebContext& ctx, F f) {
  return [&ctx, f](http::Request& req, http::Response& res) { f(ctx, req, res); };
}
// A route's check of a request whose header is in but whose body is not read yet (runs on an
// I/O thread: quick). `params` are the route's path parameters. True refuses the request
// with the answer put in `res`.
using EarlyCheck = std::function<bool(const http::Request&,
                                      const std::map<std::string, std::string>& params,
                                      http::Response&)>;

// The session of the request being served (set by the session middleware).
Session& SessionOf(http::Request& req);

// True when the request's peer is a trusted proxy (its forwarding headers count). The
// pipeline has then already put the client's address into remote_ip and remote_addr.
bool FromTrustedProxy(const http::Request& req);

// True for a request a browser makes for a page (its Accept names text/html): it is sent to
// the sign-in page instead of getting an HTTP authentication challenge.
bool WantsPage(const http::Request& req);

// Another handler for some requests of an administrator route, run without the
// administrator's checks: for a client of a wire protocol that shares the route's path and
// proves itself some other way (see `applies`).
struct OpenVariant {
  std::function<bool(const http::Request&)> applies;
  Handler handler;
};

// HTTP Basic credentials of a request; nullopt when absent or malformed.
struct BasicCredentials {
  std::string user, password;
};
std::optional<BasicCredentials> ParseBasicAuth(const http::Request& req);

class Pipeline {
 public:
  explicit Pipeline(WebContext ctx, size_t default_body_limit = size_t{8} << 20)
      : ctx_(std::move(ctx)), default_body_limit_(default_body_limit) {}

  // body_limit 0 = the default cap.
  Status Add(std::string method, std::string path, Access access, Handler handler,
             size_t body_limit = 0, EarlyCheck early = nullptr, OpenVariant open = {});

  void Serve(http::Request& req, http::Response& res) const;
  // The body cap of the route a request goes to (the default for unknown routes).
  size_t BodyLimit(const http::Request& req) const;
  // Runs the early check of the route a request goes to, once setup is complete (before
  // that every request is sent to /setup anyway). True: answer `res` without reading the
  // body. For http::Options::refuse_early.
  bool RefuseBeforeBody(const http::Request& req, http::Response& res) const;
  // The key a request's body counts against in the per-address body bound: the client's
  // address (behind a trusted proxy, the one it forwards for), or "" (no per-address bound)
  // for loopback clients and a trusted proxy speaking for itself. For
  // http::Options::body_hold_key.
  std::string BodyHoldKey(const http::Request& req) const;

  const WebContext& context() const { return ctx_; }

 private:
  struct Route {
    Access access;
    Handler handler;
    size_t body_limit;
    EarlyCheck early;
    OpenVariant open;
  };
  using RouteMatch = router::Router<Route>::Match;
  bool AnsweredWithoutBody(const http::Request& req, const RouteMatch& m) const;
  // The client's address as Serve finds it (behind a trusted proxy, the one it forwards for).
  ClientAddress Client(const http::Request& req) const;
  bool SetupRedirect(const http::Request& req, http::Response& res) const;
  void Dispatch(http::Request& req, http::Response& res) const;
  bool Authorized(http::Request& req, http::Response& res) const;

  WebContext ctx_;
  size_t default_body_limit_;
  router::Router<Route> router_;
  mutable FailedAuthLog failed_auth_;
  mutable LogLimiter cross_site_log_;  // one "refused cross-site" line per address and minute
};

}  // namespace qm::web
