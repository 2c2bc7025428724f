#pragma once
// -install: writes the agent's systemd unit and enables it, without a shell.
#include <string>
#include <vector>

#include "agent/options.h"
#include "core/error.h"

namespace qm::agent {

inline constexpr const char* kUnitName = "quillmere-agent.service";

// What a unit that ships logs may read beyond what every agent reads.
struct UnitReads {
  std::string config_file;          // handed over as the credential "agent-config"
  std::vector<std::string> globs;   // the shipped files (absolute globs)
  bool journal = false;             // the systemd journal
};

// What the unit of `o` reads for shipping logs. Ingest URLs hold source tokens, so the unit
// gets them in a root-only file, as a credential, never on its command line: the configuration
// file `o` was read from, or, when the shipping options came as flags, `config_path` written
// with them (mode 0600). Errors: shipping flags beside a configuration file that exists (it
// would be read instead of them), or the write.
Result<UnitReads> ShippingReads(const Options& o, const std::string& config_path);

// The directory a glob's files are under: its path up to the first component with a wildcard
// ("/var/log/nginx/*.log" → "/var/log/nginx").
std::string GlobRoot(const std::string& glob);

// The unit file text: runs `exec_path` with `args` (each quoted for systemd) as a
// dynamic unprivileged user, keeps its state under /var/lib/quillmere-agent and restarts
// it when it ends.
// `writable_dir`, when not empty, is a further directory the service may write (a state
// file kept outside /var/lib/quillmere-agent). `key_file`, when not empty, is an absolute
// path that systemd hands the service as its credential "agent-key" (the file may stay
// readable by root only; the key never appears in the unit).
// `reads` opens what shipping logs needs: the group systemd-journal for the journal; for files
// under /var/log the group adm (Debian's log readers) with only the shipped files'
// directories (and the journal's) left visible in /var/log; the configuration file (it holds
// source tokens) as a credential.
std::string UnitFile(const std::string& exec_path, const std::vector<std::string>& args,
                     const std::string& writable_dir = "", const std::string& key_file = "",
                     const UnitReads& reads = {});

// Writes <unit_dir>/quillmere-agent.service (mode 0644), then runs `systemctl daemon-reload`
// and `systemctl enable --now quillmere-agent.service` directly (no shell). Errors name the
// step that failed.
Status InstallService(const std::string& unit_dir, const std::string& systemctl,
                      const std::string& exec_path, const std::vector<std::string>& args,
                      const std::string& writable_dir = "", const std::string& key_file = "",
                      const UnitReads& reads = {});

// The absolute path of the running executable.
Result<std::string> SelfPath();

}  // namespace qm::agent
