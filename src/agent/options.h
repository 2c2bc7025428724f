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
//   --config PATH         QM_AGENT_CONFIG       configuration file (below)
//   -install              write and enable the systemd unit, then exit
//   -v                    print the version line and exit
// Shipping logs (each file glob and the journal go to the ingest URL named before them):
//   --ingest-url URL      a source's JSON ingest address, as its page shows it
//   --file GLOB           ship the files matching GLOB (repeatable; new matches are picked up)
//   --journal             ship the systemd journal
//   --journal-unit UNIT   ship only these units' journal entries (repeatable)
//   --journal-dir DIR     read the journal files in DIR instead of the system's journal
//   --from-beginning      read files seen for the first time from their start, not their end
//   --multiline           a line that starts with a blank joins the line before it
// Flags take "-name value", "--name value", "-name=value" or "--name=value".
//
// The configuration file holds "name: value" lines (also "name = value"; "_" and "-" are the
// same in names; "#" starts a comment) with the flags' names: its values count after flags
// and environment variables, and its shipping lines only when no shipping flag is given. A
// source page's line "ingest_url: …" pastes into it as it is. It is --config, else
// $CREDENTIALS_DIRECTORY/agent-config (how the unit passes it), else /etc/quillmere-agent.conf
// when that exists.
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "timeutil/duration.h"

namespace qm::agent {

inline constexpr const char* kDefaultStateFile = "/var/lib/quillmere-agent/state";
inline constexpr const char* kDefaultConfigFile = "/etc/quillmere-agent.conf";

// Where one source's lines come from.
struct ShipTarget {
  std::string url;                 // the source's JSON ingest URL (with its token)
  std::vector<std::string> files;  // absolute globs
  bool journal = false;
  std::vector<std::string> units;  // journal entries of these units only; empty: all
  std::string journal_dir;         // journal files here instead of the system's journal

  bool operator==(const ShipTarget&) const = default;
};

struct Options {
  std::string server;  // without a trailing "/"
  timeutil::Duration interval = 60 * timeutil::kSecond;
  std::string state_file = kDefaultStateFile;
  std::string external_ip;
  std::string key_file;  // as given, may be relative
  std::string key;       // sent as "Authorization: Bearer <key>"; empty sends none
  std::string config;  // the configuration file read, "" when none
  std::vector<ShipTarget> targets;
  bool shipping_from_flags = false;  // the targets came from flags, not the file
  bool from_beginning = false;
  bool multiline = false;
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

// The configuration file text that reproduces `o`'s shipping options (targets, from
// beginning, multi-line); -install hands it to the unit as a credential, since ingest URLs
// carry source tokens.
std::string ShippingConfig(const Options& o);

void PrintUsage(std::ostream& out);

// `url` without what follows its last "/" (an ingest URL's token), for messages.
std::string RedactedURL(const std::string& url);

}  // namespace qm::agent
