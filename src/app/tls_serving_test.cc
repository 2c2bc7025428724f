// The TLS serving routine's settings from the environment.
#include "app/tls_serving.h"

#include <gtest/gtest.h>

#include <map>

namespace qm::app {
namespace {

using acme::ChallengeType;

// The returned lookup owns its copy of the map, so a temporary one may be passed in. An empty
// value is reported as unset, so a variable set to "" gives the default.
acme::EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
}

TEST(TlsServingConfigTest, DefaultsAndOverrides) {
  auto defaults = TlsServingConfigFromEnvironment(Env({}));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->https_address, ":443");
  EXPECT_EQ(defaults->http_address, ":80");
  EXPECT_EQ(defaults->challenges,
            (std::vector<ChallengeType>{ChallengeType::kHttp01, ChallengeType::kTlsAlpn01}));
  EXPECT_EQ(DefaultHttpAddress(Env({})), ":80");

  // A configured list replaces the default pair instead of adding to it, because the parser clears
  // the defaults before it reads the first name; hence one challenge is expected below.
  auto moved = TlsServingConfigFromEnvironment(
      Env({{"QM_HTTPS_PORT", "8443"}, {"QM_HTTP_PORT", "8080"}, {"QM_ACME_CHALLENGES", "tls-alpn-01"}}));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->https_address, ":8443");
  EXPECT_EQ(moved->http_address, ":8080");
  EXPECT_EQ(DefaultHttpAddress(Env({{"QM_HTTP_PORT", "8080"}})), ":8080");
  EXPECT_EQ(moved->challenges, std::vector<ChallengeType>{ChallengeType::kTlsAlpn01});
}

TEST(TlsServingConfigTest, ChallengeLists) {
  struct Case {
    std::string value;
    std::vector<ChallengeType> expected;  // empty: refused
  };
  // The order given is kept and spaces around a name are trimmed. With "http-01," nothing is left
  // after the comma, so the loop ends with one entry. With "," the first name is already empty,
  // which is an unknown type, so the whole list is refused.
  for (const Case& c : std::vector<Case>{
           {"tls-alpn-01, http-01", {ChallengeType::kTlsAlpn01, ChallengeType::kHttp01}},
           {"http-01", {ChallengeType::kHttp01}},
           {"dns-01", {}},
           {"http-01,", {ChallengeType::kHttp01}},
           {",", {}},
       }) {
    auto config = TlsServingConfigFromEnvironment(Env({{"QM_ACME_CHALLENGES", c.value}}));
    // An empty list can stand for refusal because a successful parse holds at least one challenge.
    if (c.expected.empty()) {
      EXPECT_FALSE(config) << c.value;
      continue;
    }
    ASSERT_TRUE(config) << c.value << ": " << config.error().message;
    EXPECT_EQ(config->challenges, c.expected) << c.value;
  }
  auto bad = TlsServingConfigFromEnvironment(Env({{"QM_ACME_CHALLENGES", "dns-01"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "QM_ACME_CHALLENGES: unknown challenge type \"dns-01\"");
}

TEST(TlsServingConfigTest, SideOptionsCarryTheTimeouts) {
  // The HTTPS options capture this pipeline by reference, so it is declared before them and
  // outlives them. No server is opened here, which is why a null TLS context will do.
  web::Pipeline pipeline{web::WebContext{}};
  http::Options https = HttpsSideOptions(pipeline, nullptr);
  http::Request req;
  req.method = "POST";
  req.path = "/nowhere";
  // Compared with the pipeline's own answer and not a fixed number, so the test holds when the
  // caps change.
  EXPECT_EQ(https.body_limit(req), pipeline.BodyLimit(req)) << "the pipeline's caps";
  EXPECT_EQ(https.header_timeout, std::chrono::seconds(10));
  // No total limit on reading a body: a slow upload that keeps moving is fine, and
  // idle_timeout ends one that stops.
  EXPECT_EQ(https.read_timeout, std::chrono::seconds(0));
  EXPECT_EQ(https.write_timeout, std::chrono::minutes(2));
  EXPECT_EQ(https.idle_timeout, std::chrono::minutes(5));
  http::Options http = HttpSideOptions();
  for (auto t : {http.header_timeout, http.read_timeout, http.write_timeout, http.idle_timeout}) {
    EXPECT_EQ(t, std::chrono::seconds(5));
  }
  EXPECT_EQ(http.default_body_limit, 64u * 1024);
  // The process's bounds reach both sides.
  ServerLimits limits;
  limits.body_budget = std::make_shared<http::BodyBudget>(1000);
  limits.max_connections = 7;
  http::Options bounded = HttpsSideOptions(pipeline, nullptr, limits);
  // Shared pointers compare by address: this proves that both sides hold the same budget object,
  // not an equal copy.
  EXPECT_EQ(bounded.body_budget, limits.body_budget);
  EXPECT_EQ(bounded.max_connections, 7u);
  // Set only because the HTTPS side passes its pipeline to ApplyTo; the HTTP side passes null.
  EXPECT_TRUE(bounded.refuse_early);
  EXPECT_EQ(HttpSideOptions(limits).body_budget, limits.body_budget);
}

}  // namespace
}  // namespace qm::app
