#pragma once
// The HTTP side of TLS serving (port 80): answers ACME http-01 validation requests and sends
// every other request to HTTPS.
//
// - GET/HEAD of "/.well-known/acme-challenge/<token>": the challenge lookup's answer with
//   200 (text/plain), or 404 when it has none.
// - Anything else, any method: 301 to "https://" + the Host header without its port + the
//   request URI (path and query as sent), with "Connection: close".
// Pure; the returned handler is thread-safe when the lookup is.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/server.h"

namespace qm::http {

inline constexpr std::string_view kAcmeChallengePathPrefix = "/.well-known/acme-challenge/";

// The key authorization to answer for `path` requested for `host` (the Host header without
// its port); nullopt when no such challenge is open. May be empty (no challenges answered).
using ChallengeLookup =
    std::function<std::optional<std::string>(std::string_view host, std::string_view path)>;

Handler HttpsRedirectHandler(ChallengeLookup challenge);

// "example.com:8080" -> "example.com"; "[::1]:80" -> "[::1]"; a host without port unchanged.
std::string HostWithoutPort(std::string_view host);

// The redirect target for `req`: "https://" + HostWithoutPort(Host) + path and query.
std::string HttpsLocation(const Request& req);

}  // namespace qm::http
