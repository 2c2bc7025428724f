#pragma once
// The HTTP serving task: plain HTTP on the listen address (setup mode, or PORT set), or TLS
// serving once a host is configured and the default port is in use. The restart handler
// asks a plain server in setup mode to stop gracefully so TLS serving can take over.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/server_limits.h"
#include "http/server.h"
#include "web/pipeline.h"

namespace qm::app {

class Serving {
 public:
  // port_env: the PORT variable ("" when unset); run_tls: the TLS serving routine.
  // default_address: where setup mode listens without PORT (":80").
  // limits: the process's bounds (server_limits.h).
  Serving(std::string port_env, std::function<void()> run_tls,
          std::string default_address = ":80", ServerLimits limits = {})
      : port_env_(std::move(port_env)),
        run_tls_(std::move(run_tls)),
        default_address_(std::move(default_address)),
        limits_(std::move(limits)) {}

  // The default address (":80"), or ":" + PORT.
  std::string ListenAddress() const {
    return port_env_.empty() ? default_address_ : ":" + port_env_;
  }

  // Runs the serving task to its end (blocking). configured_host: global.host at start.
  void Run(const std::string& configured_host, const web::Pipeline& pipeline);

  // The restart handler's action (see serving.cc).
  void Restart();

  // The first run's setup code, announced with the start lines; set before Run.
  void SetSetupCode(std::string code) { setup_code_ = std::move(code); }

 private:
  Result<std::unique_ptr<http::Server>> Listen(const web::Pipeline& pipeline);

  std::string port_env_;
  std::function<void()> run_tls_;
  std::string default_address_;
  std::string setup_code_;
  ServerLimits limits_;
  std::mutex mu_;
  http::Server* plain_ = nullptr;  // the plain server last started, while it serves
  bool started_plain_ = false;
  std::atomic<bool> tls_restart_{false};
};

}  // namespace qm::app
