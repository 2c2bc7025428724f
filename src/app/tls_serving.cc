#include "app/tls_serving.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "acme/cert_manager.h"
#include "app/routes.h"
#include "core/log.h"
#include "http/https_redirect.h"
#include "http/tls.h"
#include "settings/settings.h"

namespace qm::app {

namespace {

// A Go-style quoted string ("%q"): double quotes, with quotes, backslashes and control
// characters escaped.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Runs Serve() of both sides on threads of their own; reports the first that ends. The
// destructor shuts both down and waits for them, so the servers may be destroyed after it.
class BothSides {
 public:
  BothSides(http::Server& http_side, http::Server& https_side)
      : http_side_(http_side), https_side_(https_side) {
    http_thread_ = std::thread([this] { Ended(http_side_.Serve()); });
    https_thread_ = std::thread([this] { Ended(https_side_.Serve()); });
  }
  ~BothSides() {
    http_side_.Shutdown();
    https_side_.Shutdown();
    http_thread_.join();
    https_thread_.join();
  }
  BothSides(const BothSides&) = delete;
  BothSides& operator=(const BothSides&) = delete;

  // Blocks until one side stops serving; its error ("http: Server closed" after a shutdown).
  Status WaitForEnd() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return first_.has_value(); });
    if (*first_) return Fail("http: Server closed");
    return *first_;
  }

 private:
  void Ended(Status st) {
    std::lock_guard lock(mu_);
    if (!first_) first_ = std::move(st);
    cv_.notify_all();
  }

  http::Server& http_side_;
  http::Server& https_side_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Status> first_;
  std::thread http_thread_;
  std::thread https_thread_;
};

// Opens both sides, obtains the certificate and serves; returns only with an error.
Status ServeWithCertificates(acme::CertManager& certs, const web::Pipeline& pipeline,
                             const TlsServingConfig& config, const ServerLimits& limits) {
  http::TlsSettings tls_settings;
  tls_settings.select_certificate = [&certs](SSL* ssl, int* alert) {
    return certs.SelectCertificate(ssl, alert);
  };
  auto tls = http::TlsContext::Create(std::move(tls_settings));
  if (!tls) return std::unexpected(tls.error());

  auto http_side = http::Server::Listen(
      config.http_address,
      http::HttpsRedirectHandler([&certs](std::string_view host, std::string_view path) {
        return certs.HttpChallengeResponse(host, path);
      }),
      HttpSideOptions(limits));
  if (!http_side) return std::unexpected(http_side.error());
  auto https_side = http::Server::Listen(
      config.https_address,
      [&pipeline](http::Request& req, http::Response& res) { pipeline.Serve(req, res); },
      HttpsSideOptions(pipeline, *tls, limits));
  if (!https_side) return std::unexpected(https_side.error());

  // Both sides serve before the certificate exists: the CA validates through them (http-01
  // on the HTTP side, tls-alpn-01 on the HTTPS side). Until then an ordinary HTTPS client's
  // handshake fails for want of a certificate.
  BothSides serving(**http_side, **https_side);
  if (Status st = certs.Obtain(); !st) {
    // Both sides stay up (port 80 answers challenges and redirects) and the renewal loop
    // orders the missing certificate again after the back-off (10 minutes, doubling up to
    // a day). The HTTPS side picks a certificate per handshake, so one obtained later is
    // served at once, without a restart.
    QM_LOG("ERROR obtaining the TLS certificate (retrying with back-off): {}", st.error().message);
  }
  certs.StartRenewal();
  return serving.WaitForEnd();
}

}  // namespace

void RunTLSServing(sql::Db& db, const WebContextFactory& new_context, const ServerLimits& limits) {
  const std::string host = settings::SettingString(db, settings::kHost);
  QM_LOG("getting cert for host {}", Quote(host));
  const std::string email = settings::SettingString(db, settings::kAdminEmail);
  QM_LOG("admin email: {}", email);

  auto config = TlsServingConfigFromEnvironment();
  if (!config) {
    QM_LOG("{}", config.error().message);
    return;
  }
  acme::Options acme_options = acme::OptionsFromEnvironment();
  acme_options.agree_to_terms = true;
  acme_options.email = email;
  acme_options.hosts = {host};
  acme_options.challenges = config->challenges;
  QM_LOG("Starting HTTP/S server");

  // A route table of its own over a new handler environment; both outlive the servers.
  std::unique_ptr<web::WebContext> context = new_context();
  auto pipeline = BuildRoutes(*context);
  if (!pipeline) {
    QM_LOG("{}", pipeline.error().message);
    return;
  }
  acme::CertManager certs(std::move(acme_options));
  Status st = ServeWithCertificates(certs, **pipeline, *config, limits);
  QM_LOG("{}", st ? std::string("http: Server closed") : st.error().message);
}

}  // namespace qm::app
