#pragma once
// The agent's main loop: reports the machine and its processes to the server at start and
// then every interval (see schedule.h), until SIGTERM or SIGINT.
#include <string>

#include "agent/options.h"
#include "core/error.h"

namespace qm::agent {

class Poster;

// One report: the host body, then (if that was accepted) the process list.
Status ReportOnce(Poster& poster, const std::string& host_id, const std::string& version,
                  const Options& o);

// Runs until SIGTERM or SIGINT (both are blocked in the calling thread and waited for).
// Fails only when the state file cannot give a host id.
Status RunAgent(const Options& o, const std::string& version);

}  // namespace qm::agent
