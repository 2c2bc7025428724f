#pragma once
// The agent's configuration: flags, each with an environment variable as fallback.
//
//   --server URL          QM_AGENT_SERVER       base address of the server (required)
//   --interval DURATION   QM_AGENT_INTERVAL     time between reports (default 60s, at least 1s)
//   --state-file PATH     QM_AGENT_STATE_FILE   where the host id is kept
//   --external-ip ADDR    QM_AGENT_EXTERNAL_IP  reported as the host's external address
//   --key-file PATH       QM_AGENT_KEY_FILE     file holding the server's agent key
//                         QM_AGENT_KEY          the agent key itself (no flag: a flag's value
//                                               shows in every user's process list)
//   (under systemd, $CREDENTIALS_DIRECTORY/agent-key when neither is given)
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
  std::string key_file;  // as given, may be relative
  std::string key;       // sent as "Authorization: Bearer <key>"; empty sends none
  bool install = false;
  bool version = false;
  bool help = false;
};

// Parses the arguments after the program name, with `env` (variable → value) as fallback
// for flags not given, and reads the agent key (unless -v or -help). Errors name the faulty
// flag or value, or the key file that cannot be read.
Result<Options> ParseOptions(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env);

// The flags that reproduce `o` on a command line (server, interval, state file, external ip);
// never the key, which a unit passes as a credential (see service_install.h).
std::vector<std::string> ToFlags(const Options& o);

void PrintUsage(std::ostream& out);

}  // namespace qm::agent
