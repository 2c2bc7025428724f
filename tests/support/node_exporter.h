#pragma once
// Debian's prometheus-node-exporter on a free loopback port, as a real scrape target.
// It gets SIGTERM when the test process dies first.
#include <sys/types.h>

#include <string>

#include "support/server_process.h"

namespace qm::testing {

class NodeExporter {
 public:
  // Empty when the program is installed; else why it cannot run.
  static std::string Missing();

  // Starts it and waits until /metrics answers; check ok().
  NodeExporter();
  ~NodeExporter();
  NodeExporter(const NodeExporter&) = delete;
  NodeExporter& operator=(const NodeExporter&) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string MetricsUrl() const;
  std::string Log() const;

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace qm::testing
