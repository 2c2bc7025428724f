/*
 * Decides from the request's method and headers whether a state change was sent by another site's
 * page, and fills in response headers a handler left unset. CrossSiteStateChange collects the two
 * marking headers in one pass; Sec-Fetch-Site decides if present, then Origin compared with Host.
 * Nothing is kept between calls.
 */
#include "web/cross_site.h"

#include <strings.h>

#include <string>
#include <string_view>

namespace qm::web {
namespace {

// The sizes must match first: strncasecmp reads a.size() bytes of both, and a string_view needs no
// terminating NUL.
bool Same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// "host:443" → "host" for https (":80" for http), so both sides are compared alike.
std::string_view WithoutDefaultPort(std::string_view authority, std::string_view scheme) {
  std::string_view port = Same(scheme, "https") ? ":443" : Same(scheme, "http") ? ":80" : "";
  // The strict comparison keeps an authority that is nothing but ":443" from becoming empty.
  if (!port.empty() && authority.size() > port.size() && authority.ends_with(port)) {
    authority.remove_suffix(port.size());
  }
  return authority;
}

bool OriginMatchesHost(std::string_view origin, std::string_view host) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos || host.empty()) return false;
  std::string_view scheme = origin.substr(0, sep);
  std::string_view authority = origin.substr(sep + 3);
  if (authority.empty() || authority.find('/') != std::string_view::npos) return false;
  // Host carries no scheme, so the Origin's serves both sides: for https, "a" and "a:443" both
  // become "a".
  return Same(WithoutDefaultPort(authority, scheme), WithoutDefaultPort(host, scheme));
}

}  // namespace

bool CrossSiteStateChange(const http::Request& req) {
  if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return false;
  bool has_site = false, has_origin = false;
  std::string site, origin;
  for (const auto& [name, value] : req.headers) {
    // Presence is tracked apart from the value, so an empty Sec-Fetch-Site still decides; of
    // repeated headers the first counts.
    if (!has_site && Same(name, "Sec-Fetch-Site")) {
      has_site = true;
      site = value;
    } else if (!has_origin && Same(name, "Origin")) {
      has_origin = true;
      origin = value;
    }
  }
  if (has_site) return !(Same(site, "same-origin") || Same(site, "none"));
  if (has_origin) return !OriginMatchesHost(origin, req.Header("Host"));
  return false;
}

void AddSecurityHeaders(http::Response& res) {
  if (res.Header("X-Content-Type-Options").empty()) {
    res.SetHeader("X-Content-Type-Options", "nosniff");
  }
  if (res.Header("X-Frame-Options").empty()) res.SetHeader("X-Frame-Options", "DENY");
  if (res.Header("Content-Security-Policy").empty()) {
    res.SetHeader("Content-Security-Policy", "frame-ancestors 'none'");
  }
}

}  // namespace qm::web
