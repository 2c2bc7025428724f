#include "http/https_redirect.h"

#include <utility>

namespace qm::http {

std::string HostWithoutPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    return std::string(close == std::string_view::npos ? host : host.substr(0, close + 1));
  }
  // More than one colon without brackets is a bare IPv6 address: no port to remove.
  size_t colon = host.find(':');
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return std::string(host);
}

std::string HttpsLocation(const Request& req) {
  std::string location = "https://" + HostWithoutPort(req.Header("Host"));
  // The target as sent when it is origin-form; the path and query of an absolute-form one.
  if (!req.target.empty() && req.target.front() == '/') {
    location += req.target;
  } else {
    location += req.path.empty() ? "/" : req.path;
    if (!req.query.empty()) location += "?" + req.query;
  }
  return location;
}

Handler HttpsRedirectHandler(ChallengeLookup challenge) {
  return [challenge = std::move(challenge)](Request& req, Response& res) {
    res.SetHeader("X-Content-Type-Options", "nosniff");
    if (req.path.starts_with(kAcmeChallengePathPrefix) &&
        (req.method == "GET" || req.method == "HEAD")) {
      std::optional<std::string> answer;
      if (challenge) answer = challenge(HostWithoutPort(req.Header("Host")), req.path);
      if (!answer) return PlainError(res, 404, "Not Found");
      res.status = 200;
      res.SetHeader("Content-Type", "text/plain");
      res.body = std::move(*answer);
      return;
    }
    res.status = 301;
    res.SetHeader("Location", HttpsLocation(req));
    res.SetHeader("Connection", "close");
  };
}

}  // namespace qm::http
