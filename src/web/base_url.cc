/*
 * Works out the scheme and host for links to this server. A valid public address setting decides
 * alone; otherwise the host is the first usable one of several sources, and the scheme comes from
 * a trusted proxy or from the connection itself. Forwarding headers are read only when
 * FromTrustedProxy accepts the request.
 */
#include "web/base_url.h"

#include <strings.h>

#include "settings/settings.h"
#include "web/pipeline.h"

namespace qm::web {
namespace {

// The first value of a possibly comma-joined forwarding header, trimmed.
std::string FirstValue(std::string v) {
  // "a.example, b.example" gives "a.example"; a value without a comma is kept whole.
  if (size_t comma = v.find(','); comma != std::string::npos) v.resize(comma);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

// A host[:port] fit for a link: letters, digits, dots, dashes, colons and IPv6 brackets.
bool UsableHost(const std::string& h) {
  if (h.empty() || h.size() > 255) return false;
  for (char c : h) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    // A slash, "@", quote or space would let a header change where the link points or break the
    // markup around it.
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string RequestScheme(const http::Request& req) {
  if (FromTrustedProxy(req)) {
    std::string proto = FirstValue(req.Header("X-Forwarded-Proto"));
    if (strcasecmp(proto.c_str(), "https") == 0) return "https";
    if (strcasecmp(proto.c_str(), "http") == 0) return "http";
  }
  // Also reached when a trusted proxy sends no scheme or one other than http and https.
  return req.tls ? "https" : "http";
}

std::string BaseURL(const WebContext& ctx, const http::Request& req) {
  std::string configured = settings::SettingString(*ctx.env.DB, settings::kPublicURL);
  if (!configured.empty() && settings::ValidatePublicURL(configured)) {
    while (configured.ends_with('/')) configured.pop_back();
    return configured;
  }
  std::string host;
  if (FromTrustedProxy(req)) host = FirstValue(req.Header("X-Forwarded-Host"));
  // An empty host is not usable, so each step also covers a source that is missing.
  if (!UsableHost(host)) host = req.Header("Host");
  if (!UsableHost(host)) host = settings::SettingString(*ctx.env.DB, settings::kHost);
  if (!UsableHost(host)) host = "localhost";
  return RequestScheme(req) + "://" + host;
}

}  // namespace qm::web
