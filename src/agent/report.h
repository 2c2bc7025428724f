#pragma once
// The two check-in bodies the agent posts, and posting them.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/machine.h"
#include "core/error.h"

namespace qm::agent {

// POST /api/v1/host: host_id, hostname, qm_agent_version, uptime, external_ip, os_version,
// kernel_version, architecture.
std::string HostBody(const std::string& host_id, const std::string& agent_version,
                     const std::string& external_ip, const MachineInfo& m);

// POST /api/v1/proc/<host_id>: [{pid, name, cmd, create_time, username}, …].
std::string ProcessBody(const std::vector<ProcessInfo>& procs);

// Posts JSON bodies to one server over a kept-alive connection. Not thread-safe.
class Poster {
 public:
  // A non-empty `key` is sent with every request as "Authorization: Bearer <key>".
  Poster(std::string server, std::string user_agent, std::string key = "");
  ~Poster();
  // POST server+path; an error unless the server answers 200 within the time limit.
  Status Post(const std::string& path, const std::string& body);

 private:
  std::string server_, user_agent_, authorization_;
  void* curl_ = nullptr;
};

}  // namespace qm::agent
