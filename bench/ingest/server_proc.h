#pragma once
// The real server started for the benchmark: a temporary working directory, a free loopback
// port, first-run setup done, sources created through the administrator pages.
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>

#include "core/error.h"
#include "mini_http.h"

namespace qm::bench {

class ServerUnderTest {
 public:
  // Starts `binary` with `env` added and waits until it serves.
  static Result<std::unique_ptr<ServerUnderTest>> Start(const std::string& binary,
                                                        std::map<std::string, std::string> env = {});
  ~ServerUnderTest();  // Stop()

  Status CompleteSetup();
  // The one-time setup code the server printed at start.
  Result<std::string> SetupCode() const;
  // A new source through /sources/new and /sources/create; returns its token.
  Result<std::string> CreateSource(const std::string& name);
  // SIGTERM and wait; removes the working directory.
  void Stop();

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string StorePath(const std::string& token) const;
  // VmHWM of the server process in KiB (0 when unknown).
  uint64_t PeakRssKiB() const;
  // User plus system CPU seconds the server process has used so far.
  double CpuSeconds() const;
  std::string AdminAuthHeader() const;

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

int FreePort();

}  // namespace qm::bench
