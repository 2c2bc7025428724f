// The TLS serving routine's settings: environment overrides and the two sides' server
// options (see tls_serving.h).
#include <optional>

#include "app/tls_serving.h"

namespace qm::app {

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

std::optional<acme::ChallengeType> ParseChallenge(std::string_view name) {
  if (name == "http-01") return acme::ChallengeType::kHttp01;
  if (name == "tls-alpn-01") return acme::ChallengeType::kTlsAlpn01;
  return std::nullopt;
}

}  // namespace

Result<TlsServingConfig> TlsServingConfigFromEnvironment(const acme::EnvLookup& env) {
  TlsServingConfig c;
  if (auto port = env("QM_HTTPS_PORT")) c.https_address = ":" + *port;
  c.http_address = DefaultHttpAddress(env);
  if (auto list = env("QM_ACME_CHALLENGES")) {
    c.challenges.clear();
    std::string_view rest = *list;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view name = rest.substr(0, comma);
      while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
      while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
      auto type = ParseChallenge(name);
      if (!type) return Failf("QM_ACME_CHALLENGES: unknown challenge type \"{}\"", name);
      c.challenges.push_back(*type);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    if (c.challenges.empty()) return Fail("QM_ACME_CHALLENGES: no challenge type");
  }
  return c;
}

std::string DefaultHttpAddress(const acme::EnvLookup& env) {
  auto port = env("QM_HTTP_PORT");
  return ":" + port.value_or("80");
}

http::Options HttpsSideOptions(const web::Pipeline& pipeline, std::shared_ptr<http::TlsContext> tls,
                               const ServerLimits& limits) {
  http::Options o;
  o.header_timeout = seconds(10);
  // No total limit for a body: a large upload on a slow link is fine as long as it moves
  // (idle_timeout is the longest time without progress), as on the plain server.
  o.read_timeout = seconds(0);
  o.write_timeout = minutes(2);
  o.idle_timeout = minutes(5);
  o.body_limit = [&pipeline](const http::Request& req) { return pipeline.BodyLimit(req); };
  o.tls = std::move(tls);
  o.io_threads = 2;
  o.worker_threads = 16;
  limits.ApplyTo(o, &pipeline);
  return o;
}

http::Options HttpSideOptions(const ServerLimits& limits) {
  http::Options o;
  // Challenge answers and redirects take no body worth reading.
  o.default_body_limit = 64 * 1024;
  o.header_timeout = seconds(5);
  o.read_timeout = seconds(5);
  o.write_timeout = seconds(5);
  o.idle_timeout = seconds(5);
  o.io_threads = 1;
  o.worker_threads = 2;  // challenge look-ups and redirects: quick
  limits.ApplyTo(o, nullptr);
  return o;
}

}  // namespace qm::app
