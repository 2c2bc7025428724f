#include "app/serving.h"

#include <cstdio>

#include "core/log.h"

namespace qm::app {

Result<std::unique_ptr<http::Server>> Serving::Listen(const web::Pipeline& pipeline) {
  http::Options options;
  // Clients that vanish or trickle bytes must not hold sockets for ever; slow uploads are fine.
  options.header_timeout = std::chrono::seconds(60);
  options.idle_timeout = std::chrono::seconds(120);
  options.body_limit = [&pipeline](const http::Request& req) { return pipeline.BodyLimit(req); };
  options.io_threads = 2;
  options.worker_threads = 16;
  limits_.ApplyTo(options, &pipeline);
  return http::Server::Listen(
      ListenAddress(), [&pipeline](http::Request& req, http::Response& res) { pipeline.Serve(req, res); },
      options);
}

void Serving::Run(const std::string& configured_host, const web::Pipeline& pipeline) {
  const std::string address = ListenAddress();
  std::printf("Starting HTTP server on %s\n", address.c_str());
  std::printf("Go to /setup to complete the initial setup and enable TLS certs\n");
  // The documentation is served by this process itself (/docs).
  const bool tls = !configured_host.empty() && address == default_address_;
  const std::string origin = tls                 ? "https://" + configured_host
                             : address == ":80" ? std::string("http://localhost")
                                                : "http://localhost" + address;
  std::printf("Documentation: %s/docs/\n", origin.c_str());
  if (!setup_code_.empty()) {
    // Only who sees this terminal or the log can set up the server (or set its first
    // password): the pages ask for the code.
    const std::string page = configured_host.empty() ? "/setup" : "/password_reset";
    std::printf("Setup code: %s\nOpen %s%s and enter it there.\n", setup_code_.c_str(),
                origin.c_str(), page.c_str());
    QM_LOG("Setup code: {} (open {}{} and enter it there)", setup_code_, origin, page);
  }
  std::fflush(stdout);

  if (configured_host.empty()) {
    auto server = Listen(pipeline);
    if (server) {
      {
        std::lock_guard lock(mu_);
        plain_ = server->get();
        started_plain_ = true;
      }
      auto st = (*server)->Serve();
      {
        std::lock_guard lock(mu_);
        plain_ = nullptr;
      }
      if (st) {  // graceful shutdown
        if (tls_restart_) run_tls_();
        return;
      }
      QM_LOG("{}", st.error().message);
    } else {
      QM_LOG("{}", server.error().message);
    }
  }
  if (!configured_host.empty() && address == default_address_) {
    run_tls_();
    return;
  }
  QM_LOG("listening on {}", address);
  auto server = Listen(pipeline);
  if (!server) QM_FATAL("{}", server.error().message);
  {
    std::lock_guard lock(mu_);
    plain_ = server->get();
    started_plain_ = true;
  }
  auto st = (*server)->Serve();
  QM_FATAL("{}", st ? std::string("http: Server closed") : st.error().message);
}

void Serving::Restart() {
  // With PORT set the server always stays plain HTTP on that port.
  if (!port_env_.empty()) return;
  std::lock_guard lock(mu_);
  // Straight to TLS (no plain server was started) or already switching: nothing to do.
  if (!started_plain_ || plain_ == nullptr) return;
  tls_restart_ = true;
  // Non-blocking: stops accepting, closes idle connections and lets requests in progress,
  // this one included, finish; Run() then goes on to TLS serving.
  plain_->Shutdown();
}

}  // namespace qm::app
