#include "web/pipeline.h"

#include <strings.h>

#include <cctype>

#include "auth/passwords.h"
#include "core/log.h"
#include "core/text.h"
#include "core/internal_log.h"
#include "models/misc.h"
#include "web/account.h"
#include "web/address_filter.h"
#include "web/base_url.h"
#include "web/client_address.h"
#include "web/cross_site.h"

namespace qm::web {
namespace {

struct RequestState {
  Session session;
  bool peer_trusted = false;
};

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void Redirect(const http::Request& req, http::Response& res, int status,
              const std::string& location) {
  res.status = status;
  res.SetHeader("Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    res.SetHeader("Content-Type", "text/html; charset=utf-8");
    std::string label = status == 301 ? "Moved Permanently"
                        : status == 302 ? "Found"
                        : status == 303 ? "See Other"
                                        : "Temporary Redirect";
    res.body = "<a href=\"" + location + "\">" + label + "</a>.\n\n";
  }
}

}  // namespace

Session& SessionOf(http::Request& req) {
  return std::static_pointer_cast<RequestState>(req.context)->session;
}

bool FromTrustedProxy(const http::Request& req) {
  return req.context && std::static_pointer_cast<RequestState>(req.context)->peer_trusted;
}

bool WantsPage(const http::Request& req) {
  return req.Header("Accept").find("text/html") != std::string::npos;
}

std::optional<BasicCredentials> ParseBasicAuth(const http::Request& req) {
  std::string h = req.Header("Authorization");
  constexpr std::string_view kPrefix = "basic ";
  if (h.size() < kPrefix.size() || strncasecmp(h.c_str(), "basic ", kPrefix.size()) != 0) {
    return std::nullopt;
  }
  auto decoded = text::Base64Decode(std::string_view(h).substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

Status Pipeline::Add(std::string method, std::string path, Access access, Handler handler,
                     size_t body_limit, EarlyCheck early, OpenVariant open) {
  return router_.Add(std::move(method), std::move(path),
                     Route{access, std::move(handler), body_limit, std::move(early),
                           std::move(open)});
}

namespace {

bool DeclaresBody(const http::Request& req) {
  std::string length = req.Header("Content-Length");
  return (!length.empty() && length != "0") || !req.Header("Transfer-Encoding").empty();
}

}  // namespace

ClientAddress Pipeline::Client(const http::Request& req) const {
  if (ctx_.proxies && !ctx_.proxies->empty()) {
    return ResolveClient(*ctx_.proxies, req.remote_ip, req.headers);
  }
  return ClientAddress{req.remote_ip, false};
}

bool Pipeline::AnsweredWithoutBody(const http::Request& req, const RouteMatch& m) const {
  const ClientAddress client = Client(req);
  const bool proxy_itself = client.peer_trusted && ctx_.proxies->Contains(client.ip);
  if (ctx_.filter && !proxy_itself && ctx_.filter->IsBlocked(client.ip)) return true;
  if (m.kind != RouteMatch::kFound) return true;  // not found, other methods, redirects
  if (m.handler->access != Access::kAdmin) return false;
  if (m.handler->open.applies && m.handler->open.applies(req)) return false;
  // An administrator route with no credentials of any kind is refused whatever its body.
  return req.Header("Authorization").empty() && req.Header("Cookie").empty();
}

bool Pipeline::RefuseBeforeBody(const http::Request& req, http::Response& res) const {
  auto m = router_.Lookup(req.method, req.path, req.query);
  // Requests whose answer does not depend on their body get it before a byte of the body is
  // read, so that no one can hold body memory with uploads that go nowhere.
  if (DeclaresBody(req) && AnsweredWithoutBody(req, m)) {
    http::Request copy = req;
    Serve(copy, res);
    return true;
  }
  if (m.kind != decltype(m)::kFound || !m.handler->early) return false;
  if (!ctx_.env.cache->Has("setup_complete")) return false;
  return m.handler->early(req, m.params, res);
}

std::string Pipeline::BodyHoldKey(const http::Request& req) const {
  const ClientAddress client = Client(req);
  // A trusted proxy that names no client speaks for many: only the whole bound applies.
  if (client.peer_trusted && ctx_.proxies->Contains(client.ip)) return "";
  bool loopback = false;
  if (!ParseIP(client.ip, &loopback) || loopback) return "";
  return client.ip;
}

size_t Pipeline::BodyLimit(const http::Request& req) const {
  auto m = router_.Lookup(req.method, req.path, req.query);
  if (m.kind == decltype(m)::kFound && m.handler->body_limit > 0) return m.handler->body_limit;
  return default_body_limit_;
}

bool Pipeline::SetupRedirect(const http::Request& req, http::Response& res) const {
  if (req.target.starts_with("/static") || req.target == "/setup" || req.path == "/docs" ||
      req.path.starts_with("/docs/") ||
      ctx_.env.cache->Has("setup_complete")) {
    return false;
  }
  Redirect(req, res, 302, "/setup");
  return true;
}

void Pipeline::Serve(http::Request& req, http::Response& res) const {
  // Every answer: no sniffing, no framing (set first; handlers may set their own).
  AddSecurityHeaders(res);
  // 0. The client's address: behind a trusted proxy, the one it forwards for. Everything
  //    after this (blocks, failed logins, check-ins, log lines) sees that address.
  auto state = std::make_shared<RequestState>();
  bool proxy_itself = false;
  if (ctx_.proxies && !ctx_.proxies->empty()) {
    ClientAddress client = ResolveClient(*ctx_.proxies, req.remote_ip, req.headers);
    state->peer_trusted = client.peer_trusted;
    if (client.ip != req.remote_ip) {
      req.remote_ip = client.ip;
      req.remote_addr = client.ip.find(':') == std::string::npos ? client.ip
                                                                 : "[" + client.ip + "]";
    }
    proxy_itself = client.peer_trusted && ctx_.proxies->Contains(req.remote_ip);
  }
  req.context = state;
  // 1. Address filter (a trusted proxy's own address is never blocked: it speaks for many).
  if (ctx_.filter && !proxy_itself && ctx_.filter->Refuse(req, res)) return;
  // 2. Setup redirect.
  if (SetupRedirect(req, res)) return;
  // 3. Session middleware.
  res.SetHeader("Vary", "Cookie");
  auto session = ctx_.sessions->Load(req);
  if (!session) {
    QM_LOG("ERROR loading session: {}", session.error().message);
    http::PlainError(res, 500, "Internal Server Error");
    return;
  }
  state->session = std::move(*session);
  const SessionManager* manager = ctx_.sessions;
  // Secure cookies whenever the browser is on TLS, also when a proxy ends the TLS.
  const bool secure = RequestScheme(req) == "https";
  res.before_write.push_back([state, manager, secure](http::Response& r) {
    if (auto st = manager->Save(state->session, r, secure); !st) {
      QM_LOG("ERROR saving session: {}", st.error().message);
    }
  });
  // 4. Router (and 5. credentials on administrator routes).
  Dispatch(req, res);
}

void Pipeline::Dispatch(http::Request& req, http::Response& res) const {
  auto m = router_.Lookup(req.method, req.path, req.query);
  using Kind = decltype(m)::Kind;
  switch (m.kind) {
    case Kind::kRedirect:
      Redirect(req, res, m.redirect_status, m.location);
      return;
    case Kind::kMethodNotAllowed:
      res.SetHeader("Allow", m.allow);
      http::PlainError(res, 405, "Method Not Allowed");
      return;
    case Kind::kOptions:
      res.status = 200;
      res.SetHeader("Allow", m.allow);
      return;
    case Kind::kNotFound:
      http::PlainError(res, 404, "404 page not found");
      return;
    case Kind::kFound:
      break;
  }
  req.params = std::move(m.params);
  if (m.handler->open.applies && m.handler->open.applies(req)) {
    m.handler->open.handler(req, res);
    return;
  }
  if (m.handler->access != Access::kOpen) {
    // Checked before the credentials: a browser sends those along with another site's form.
    // Setup and sign-in forms too: another site must not set up or sign in this server.
    if (CrossSiteStateChange(req)) {
      if (auto not_logged = cross_site_log_.Admit(req.remote_ip)) {
        QM_LOG("refused cross-site {} {} from {} (origin {}){}", text::QuoteCut(req.method),
               text::QuoteCut(req.path), req.remote_addr, text::QuoteCut(req.Header("Origin")),
               LogLimiter::NotLoggedNote(*not_logged));
      }
      http::PlainError(res, 403, kCrossOriginRefused);
      return;
    }
  }
  if (m.handler->access == Access::kAdmin && !Authorized(req, res)) return;
  m.handler->handler(req, res);
}

bool Pipeline::Authorized(http::Request& req, http::Response& res) const {
  // A browser signed in on the sign-in page.
  if (SignedIn(ctx_, req)) return true;
  auto creds = ParseBasicAuth(req);
  if (creds) {
    switch (CheckLogin(ctx_, creds->user, creds->password)) {
      case LoginResult::kMatch: return true;
      case LoginResult::kBusy:
        // Too many logins already wait for a derivation: refuse now rather than hold this
        // thread, which ingest and pages need.
        res.SetHeader("Retry-After", "5");
        http::PlainError(res, 503, "too many logins in progress, try again later");
        return false;
      case LoginResult::kNoMatch: break;
    }
  }
  const bool page = WantsPage(req);
  // A browser that merely is not signed in yet made no login attempt.
  if (creds || !page) {
    FailedAuthLog& failures = ctx_.failed_auth ? *ctx_.failed_auth : failed_auth_;
    if (auto msg = failures.Admit(req.remote_ip, req.remote_addr, creds ? creds->user : "",
                                  req.target)) {
      log::WriteInternalLogMsg(*ctx_.env.DB, *ctx_.env.LogWritingMu, *msg);
    }
  }
  if (page) {
    // To the sign-in page rather than the browser's own credentials dialog.
    std::string location = "/signin";
    if (req.method == "GET") location += "?next=" + PercentEncode(req.target);
    if (!req.Header("HX-Request").empty()) {
      res.SetHeader("HX-Redirect", location);
      http::PlainError(res, 401, "Unauthorized");
    } else {
      Redirect(req, res, 303, location);
    }
    return false;
  }
  res.SetHeader("WWW-Authenticate", "Basic realm=\"restricted\", charset=\"UTF-8\"");
  http::PlainError(res, 401, "Unauthorized");
  return false;
}

}  // namespace qm::web
