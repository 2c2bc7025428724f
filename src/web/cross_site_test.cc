/*
 * Checks the cross-site decision with a table of method, headers and expected refusal, and checks
 * that the added security headers leave a handler's own value alone. Each table row becomes a
 * request holding nothing but its method and headers, so no server or browser is involved.
 */
#include "web/cross_site.h"

#include <gtest/gtest.h>

namespace qm::web {
namespace {

http::Request Req(std::string method, std::vector<std::pair<std::string, std::string>> headers) {
  http::Request r;
  r.method = std::move(method);
  r.headers = std::move(headers);
  return r;
}

// The rows follow the order of the decision: method, then Sec-Fetch-Site, then Origin against
// Host, then neither. A row that carries both marking headers shows which one wins: "cross-site"
// is refused although its Origin matches Host.
TEST(CrossSite, BrowserMarkedStateChangesFromOtherSitesAreRefused) {
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused;
  };
  const std::vector<Case> cases = {
      // Reads are never refused.
      {"GET", {{"Sec-Fetch-Site", "cross-site"}, {"Host", "a"}}, false},
      {"HEAD", {{"Origin", "https://evil.example"}, {"Host", "a"}}, false},
      {"OPTIONS", {{"Sec-Fetch-Site", "cross-site"}}, false},
      // Sec-Fetch-Site decides when present.
      {"POST", {{"Sec-Fetch-Site", "same-origin"}, {"Host", "a"}}, false},
      {"POST", {{"sec-fetch-site", "none"}}, false},
      {"POST", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://a"}, {"Host", "a"}}, true},
      {"DELETE", {{"Sec-Fetch-Site", "same-site"}}, true},
      {"PUT", {{"Sec-Fetch-Site", ""}}, true},
      // Otherwise Origin against Host.
      {"POST", {{"Origin", "https://evil.example"}, {"Host", "logs.example.com"}}, true},
      {"POST", {{"Origin", "https://logs.example.com"}, {"Host", "LOGS.example.com"}}, false},
      {"POST", {{"Origin", "https://logs.example.com"}, {"Host", "logs.example.com:443"}}, false},
      {"POST", {{"Origin", "http://127.0.0.1:8080"}, {"Host", "127.0.0.1:8080"}}, false},
      {"POST", {{"Origin", "http://127.0.0.1:8081"}, {"Host", "127.0.0.1:8080"}}, true},
      {"POST", {{"Origin", "null"}, {"Host", "a"}}, true},
      {"POST", {{"Origin", "http://a"}}, true},
      // Neither header: not a browser page (curl, scripts).
      {"POST", {{"Host", "a"}}, false},
      {"DELETE", {}, false},
  };
  for (const auto& c : cases) {
    std::string label = c.method;
    // The label spells out the method and headers, since all rows share one expectation and a
    // failure would otherwise not tell which row it was.
    for (const auto& [k, v] : c.headers) label += " " + k + "=" + v;
    EXPECT_EQ(CrossSiteStateChange(Req(c.method, c.headers)), c.refused) << label;
  }
}

TEST(CrossSite, SecurityHeadersKeepWhatTheHandlerSet) {
  http::Response res;
  // Set before the call and different from the default DENY, so an overwrite would show; the other
  // two headers are left unset and must get their defaults.
  res.SetHeader("X-Frame-Options", "SAMEORIGIN");
  AddSecurityHeaders(res);
  EXPECT_EQ(res.Header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.Header("Content-Security-Policy"), "frame-ancestors 'none'");
}

}  // namespace
}  // namespace qm::web
