/*
 * Runs prometheus-node-exporter as a child process and polls its metrics page until it answers.
 * The constructor picks the port, starts the program with its log in the temporary directory, and
 * sets ok_ only after a 200.
 */
#include "support/node_exporter.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/helper_process_test_support.h"
#include "support/http_client.h"

namespace qm::testing {

std::string NodeExporter::Missing() {
  if (FindProgram("prometheus-node-exporter").empty() &&
      access("/usr/bin/prometheus-node-exporter", X_OK) != 0) {
    return "prometheus-node-exporter is not installed (apt-get install prometheus-node-exporter)";
  }
  return "";
}

NodeExporter::NodeExporter() {
  port_ = FreePort();
  // The text-file collector reads nothing from the host's configuration.
  pid_ = SpawnHelper({"/usr/bin/prometheus-node-exporter",
                      "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                      "--collector.textfile.directory=" + dir_.path()},
                     {}, dir_.Join("node_exporter.log"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A refused connection gives status 0 and is retried after 50 ms. A request begun just before
  // the deadline may add its own 5 s. On timeout ok_ stays false and Log() may tell why.
  while (std::chrono::steady_clock::now() < deadline) {
    HttpRequest req;
    req.url = MetricsUrl();
    req.timeout_ms = 5000;
    if (Send(req).status == 200) {
      ok_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Runs before dir_ is destroyed, so the stop comes before the log's directory is removed.
NodeExporter::~NodeExporter() { StopHelper(pid_); }

std::string NodeExporter::MetricsUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/metrics";
}

std::string NodeExporter::Log() const {
  std::ifstream in(dir_.Join("node_exporter.log"));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace qm::testing
