#include "agent/options.h"

#include <unistd.h>

#include <cctype>
#include <fstream>
#include <optional>
#include <ostream>

#include "timeutil/duration_text.h"

namespace qm::agent {
namespace {

struct ValueFlag {
  const char* name;
  const char* env;
};
constexpr ValueFlag kValueFlags[] = {{"server", "QM_AGENT_SERVER"},
                                     {"interval", "QM_AGENT_INTERVAL"},
                                     {"state-file", "QM_AGENT_STATE_FILE"},
                                     {"external-ip", "QM_AGENT_EXTERNAL_IP"},
                                  {"key-file", "QM_AGENT_KEY_FILE"}};

bool HasControlOrBlank(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return true;
  return false;
}

Status Apply(Options& o, const std::string& name, const std::string& value) {
  if (name == "server") {
    std::string url = value;
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (!(url.starts_with("http://") || url.starts_with("https://")) || HasControlOrBlank(url) ||
        url.find_first_of("\"\\%$") != std::string::npos) {
      return Failf("--server must be an http:// or https:// address, got \"{}\"", value);
    }
    o.server = url;
  } else if (name == "interval") {
    auto d = timeutil::ParseDuration(value);
    if (!d) return Failf("--interval: {}", d.error().message);
    if (*d < timeutil::kSecond) return Failf("--interval must be at least 1s, got {}", value);
    o.interval = *d;
  } else if (name == "state-file") {
    if (value.empty() || HasControlOrBlank(value) || value.find_first_of("\"\\%$") != std::string::npos) {
      return Failf("--state-file must be a path without blanks, quotes, % or $, got \"{}\"", value);
    }
    o.state_file = value;
  } else if (name == "key-file") {
    if (value.empty() || HasControlOrBlank(value) || value.find_first_of("\"\\%$") != std::string::npos) {
      return Failf("--key-file must be a path without blanks, quotes, % or $, got \"{}\"", value);
    }
    o.key_file = value;
  } else if (name == "external-ip") {
    if (HasControlOrBlank(value) || value.find_first_of("\"\\%$") != std::string::npos) {
      return Failf("--external-ip must be an address, got \"{}\"", value);
    }
    o.external_ip = value;
  }
  return Ok();
}

// The key in a file: its first line without surrounding blanks; it goes into a header, so
// it must be printable ASCII without blanks.
Result<std::string> ReadKeyFile(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return Failf("cannot read the agent key file {}", path);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.erase(0, 1);
  if (line.empty()) return Failf("the agent key file {} is empty", path);
  return line;
}

Status CheckKey(const std::string& key, const std::string& from) {
  if (key.size() > 1024 || HasControlOrBlank(key)) {
    return Failf("the agent key from {} must be printable text without blanks", from);
  }
  for (unsigned char c : key)
    if (c >= 0x80) return Failf("the agent key from {} must be ASCII", from);
  return Ok();
}

Status ResolveKey(Options& o, const std::map<std::string, std::string>& env) {
  auto get = [&env](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  std::string from;
  if (!o.key_file.empty()) {
    auto key = ReadKeyFile(o.key_file);
    if (!key) return std::unexpected(key.error());
    o.key = *key;
    from = o.key_file;
  } else if (std::string k = get("QM_AGENT_KEY"); !k.empty()) {
    o.key = k;
    from = "QM_AGENT_KEY";
  } else if (std::string dir = get("CREDENTIALS_DIRECTORY"); !dir.empty()) {
    std::string path = dir + "/agent-key";
    if (access(path.c_str(), F_OK) == 0) {
      auto key = ReadKeyFile(path);
      if (!key) return std::unexpected(key.error());
      o.key = *key;
      from = path;
    }
  }
  return o.key.empty() ? Ok() : CheckKey(o.key, from);
}

}  // namespace

Result<Options> ParseOptions(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env) {
  Options o;
  std::map<std::string, std::string> given;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (!a.starts_with("-") || a == "-" || a == "--") return Failf("unexpected argument \"{}\"", a);
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    std::string name(a.substr(0, a.find('=')));
    std::optional<std::string> value;
    if (auto eq = a.find('='); eq != std::string_view::npos) value = std::string(a.substr(eq + 1));
    if (name == "install" || name == "v" || name == "version" || name == "h" || name == "help") {
      if (value && *value != "true") return Failf("-{} takes no value", name);
      if (name == "install") o.install = true;
      else if (name == "v" || name == "version") o.version = true;
      else o.help = true;
      continue;
    }
    bool known = false;
    for (const auto& f : kValueFlags) known = known || name == f.name;
    if (!known) return Failf("unknown flag -{}", name);
    if (!value) {
      if (i + 1 >= args.size()) return Failf("flag -{} needs a value", name);
      value = args[++i];
    }
    given[name] = *value;
  }
  for (const auto& f : kValueFlags) {
    if (!given.contains(f.name)) {
      if (auto it = env.find(f.env); it != env.end() && !it->second.empty()) given[f.name] = it->second;
    }
  }
  for (const auto& [name, value] : given) {
    if (auto st = Apply(o, name, value); !st) return std::unexpected(st.error());
  }
  if (o.server.empty() && !o.version && !o.help) {
    return Fail("--server (or QM_AGENT_SERVER) is required, e.g. --server https://logs.example.com");
  }
  if (!o.version && !o.help) {
    if (auto st = ResolveKey(o, env); !st) return std::unexpected(st.error());
  }
  return o;
}

std::vector<std::string> ToFlags(const Options& o) {
  std::vector<std::string> out = {"--server", o.server, "--interval",
                                  timeutil::FormatDuration(o.interval), "--state-file",
                                  o.state_file};
  if (!o.external_ip.empty()) {
    out.push_back("--external-ip");
    out.push_back(o.external_ip);
  }
  return out;
}

void PrintUsage(std::ostream& out) {
  out << "Usage: quillmere-agent --server URL [--interval 60s] [--state-file PATH]\n"
         "                       [--external-ip ADDR] [--key-file PATH] [-install] [-v]\n"
         "Reports this machine and its processes to a Quillmere server every interval.\n"
         "  --server URL         the server's address (env QM_AGENT_SERVER)\n"
         "  --interval DURATION  time between reports, e.g. 30s, 5m (env QM_AGENT_INTERVAL)\n"
         "  --state-file PATH    keeps this machine's host id (env QM_AGENT_STATE_FILE;\n"
         "                       default " << kDefaultStateFile << ")\n"
         "  --external-ip ADDR   reported as the external address (env QM_AGENT_EXTERNAL_IP)\n"
         "  --key-file PATH      file holding the server's agent key (env QM_AGENT_KEY_FILE;\n"
         "                       or the key itself in env QM_AGENT_KEY)\n"
         "  -install             install and start the agent as a systemd service\n"
         "  -v                   print the version and exit\n";
}

}  // namespace qm::agent
