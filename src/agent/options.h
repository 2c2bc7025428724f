#pragma once
// The agent's configuration: flags, each with an environment variable as fallback.
//
//   --server URL          QM_AGENT_SERVER       base address of the server (required)
//   --interval DURATION   QM_AGENT_INTERVAL     time between reports (default 60s, at least 1s)
//   --state-file PATH     QM_AGENT_STATE_FILE   where the host id is kept
//   --external-ip ADDR    QM_AGENT_EXTERNAL_IP  reported as the host's external address
//   -install              write and enable the systemd unit, then exit
//   -v                    print the version line and exit
// Flags take "-name value", "--name value", "-name=value" or "--name=value".
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "timeutil/duration.h"

namespace qm::agent {

inline constexpr const char* kDefaultStateFile = "/var/lib/quillmere-agent/state";

struct Options {
  std::string server;  // without a trailing "/"
  timeutil::Duration interval = 60 * timeutil::kSecond;
  std::string state_file = kDefaultStateFile;
  std::string external_ip;
  bool install = false;
  bool version = false;
  bool help = false;
};

// Parses the arguments after the program name, with `env` (variable → value) as fallback
// for flags not given. Errors name the faulty flag or value.
Result<Options> ParseOptions(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env);

// The flags that reproduce `o` on a command line (server, interval, state file, external ip).
std::vector<std::string> ToFlags(const Options& o);

void PrintUsage(std::ostream& out);

}  // namespace qm::agent
