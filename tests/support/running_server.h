#pragma once
// A server under test in a temporary directory on a free port, optionally taken through
// first-run setup (host + administrator) so administrator routes can be used.
#include <map>
#include <memory>
#include <string>

#include "support/http_client.h"
#include "support/server_process.h"

namespace qm::testing {

class RunningServer {
 public:
  struct Options {
    bool complete_setup = true;
    std::map<std::string, std::string> env;
    std::string host = "logs.example.com";
  };
  // Starts the binary and waits until it serves; fails the calling test when it does not.
  static std::unique_ptr<RunningServer> Start(Options options);
  static std::unique_ptr<RunningServer> Start() { return Start(Options{}); }
  // Starts again in the same directory (after Stop()).
  void Restart();
  // Starts again in the same directory with `env` in place of the environment given before.
  void Restart(std::map<std::string, std::string> env);
  // SIGTERM, then waits for the exit; returns the exit status (-1 on timeout).
  int Stop();

  std::string Url(const std::string& path) const { return testing::Url(port_, path); }
  // The setup code this run printed ("Setup code: …" on standard output); "" when none.
  std::string SetupCode() const;
  // Requests with the administrator's credentials.
  HttpResponse AdminGet(const std::string& path) const;
  HttpResponse AdminPostForm(const std::string& path, const std::string& body) const;
  HttpResponse AdminSend(HttpRequest req) const;
  // `method` with a form body (no Content-Type when the body is empty), as the administrator.
  HttpResponse AdminForm(const std::string& method, const std::string& path,
                         const std::string& body = "") const;

  const TempDir& dir() const { return *dir_; }
  int port() const { return port_; }
  ServerProcess& process() { return *proc_; }
  std::string DbPath() const { return dir_->Join("qm-data/db.db"); }

  static constexpr const char* kAdminEmail = "admin@example.com";
  static constexpr const char* kAdminPassword = "correct horse battery";

 private:
  void Launch();
  Options options_;
  std::unique_ptr<TempDir> dir_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> proc_;
};

}  // namespace qm::testing
