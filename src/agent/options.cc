/*
 * Turns command line, environment and configuration file into one checked Options value, and
 * writes options back out as flags or configuration text. ParseOptions() first gathers plain
 * settings into a map, where flags beat the environment and the environment beats the file, and
 * log shipping settings into an ordered list. Only then are values checked and stored, by Apply()
 * and ApplyShipping(). The list keeps its order because a file or journal setting belongs to the
 * ingest URL before it. The agent key is resolved last, as its file may be named by any of the
 * three sources.
 */
#include "agent/options.h"

#include <unistd.h>

#include <cctype>
#include <fstream>
#include <optional>
#include <ostream>

#include "timeutil/duration_text.h"

namespace qm::agent {

std::string RedactedURL(const std::string& url) {
  auto slash = url.rfind('/');
  auto scheme = url.find("://");
  if (slash == std::string::npos || scheme == std::string::npos || slash < scheme + 3) return url;
  return url.substr(0, slash + 1) + (slash + 1 < url.size() ? "…" : "");
}

namespace {

struct ValueFlag {
  const char* name;
  const char* env;
};
// This table decides which plain settings exist, as flags and as configuration names alike. A new
// entry also needs a branch in Apply(), which passes over names it does not know without an error.
constexpr ValueFlag kValueFlags[] = {{"server", "QM_AGENT_SERVER"},
                                     {"interval", "QM_AGENT_INTERVAL"},
                                     {"state-file", "QM_AGENT_STATE_FILE"},
                                     {"external-ip", "QM_AGENT_EXTERNAL_IP"},
                                  {"key-file", "QM_AGENT_KEY_FILE"}};

bool HasControlOrBlank(std::string_view s) {
  // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up are not negative and mistaken
  // for control characters.
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return true;
  return false;
}

// Checks one plain setting and stores it. It does not know whether the value came from a flag, the
// environment or the file, so messages use the flag's name.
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
    // Also turns away zero and negative durations.
    if (*d < timeutil::kSecond) return Failf("--interval must be at least 1s, got {}", value);
    o.interval = *d;
  } else if (name == "state-file") {
    // Quotes, backslashes, % and $ have a meaning of their own in systemd command lines, and this
    // value comes back out through ToFlags().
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
    // Unlike the paths, an empty address is accepted; ToFlags() then leaves the flag out.
    if (HasControlOrBlank(value) || value.find_first_of("\"\\%$") != std::string::npos) {
      return Failf("--external-ip must be an address, got \"{}\"", value);
    }
    o.external_ip = value;
  }
  return Ok();
}

// A switch given as a flag never takes the next argument as its value: "--journal=no" works, while
// in "--journal no" the "no" is an unexpected argument.
bool IsShippingSwitch(std::string_view name) {
  return name == "journal" || name == "from-beginning" || name == "multiline";
}
bool IsShippingValue(std::string_view name) {
  return name == "ingest-url" || name == "file" || name == "journal-unit" || name == "journal-dir";
}

// The comparison is exact, so "Yes" is an error here. For `journal` the caller reads such an error
// as a sign that the value lists units.
Result<bool> ParseBool(const std::string& name, const std::string& value) {
  if (value == "true" || value == "yes" || value == "1" || value == "on") return true;
  if (value == "false" || value == "no" || value == "0" || value == "off") return false;
  return Failf("-{} takes yes or no, got \"{}\"", name, value);
}

// Lets blanks through, unlike HasControlOrBlank(), because file and directory paths may contain
// them. A line break is still refused, which keeps each path on one line in ShippingConfig().
bool HasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Applies one shipping setting; the calls must come in the order the settings were given.
// `ingest-url` opens a new target and the file and journal settings go to the newest one, while
// `from-beginning` and `multiline` hold for the whole agent and need no target.
Status ApplyShipping(Options& o, const std::string& name, const std::string& value) {
  if (name == "ingest-url") {
    std::string url = value;
    // % and $ are allowed here, unlike in the server address, and trailing slashes are kept.
    if (!(url.starts_with("http://") || url.starts_with("https://")) || HasControlOrBlank(url) ||
        url.find_first_of("\"\\") != std::string::npos) {
      return Failf("--ingest-url must be an http:// or https:// address, got \"{}\"",
                   RedactedURL(value));
    }
    // The line source pages showed before lines went as JSON documents: same source, same token.
    if (auto at = url.find("/api/v1/ingest_logs/"); at != std::string::npos) {
      url.replace(at, std::string_view("/api/v1/ingest_logs/").size(), "/api/v1/ingest_json/");
    }
    ShipTarget t;
    t.url = url;
    o.targets.push_back(std::move(t));
    return Ok();
  }
  if (name == "from-beginning" || name == "multiline") {
    auto b = ParseBool(name, value);
    if (!b) return std::unexpected(b.error());
    (name == "multiline" ? o.multiline : o.from_beginning) = *b;
    return Ok();
  }
  if (name == "journal") {
    // Three outcomes: true ships the whole journal, false does nothing, and an error means the
    // value is a list of units.
    auto b = ParseBool(name, value == "all" ? "true" : value);
    // A "no" returns before the target check, so it is accepted even with no ingest URL before it.
    // It does not undo a journal setting made earlier for the same target.
    if (b && !*b) return Ok();
    if (o.targets.empty()) return Failf("-{} needs an --ingest-url before it", name);
    o.targets.back().journal = true;
    if (!b) {
      // "journal: a.service b.service" names the units.
      std::string v = value;
      for (char& c : v)
        if (c == ',') c = ' ';
      // Splits at blanks, skipping empty pieces. "a.service, b.service" has two blanks in a row
      // once the comma is replaced; at i = 10 the next blank is at 10 too, so nothing is added and
      // b.service is taken from 11.
      size_t i = 0;
      while (i < v.size()) {
        size_t j = v.find(' ', i);
        if (j == std::string::npos) j = v.size();
        if (j > i) o.targets.back().units.push_back(v.substr(i, j - i));
        i = j + 1;
      }
    }
    return Ok();
  }
  // The names left from here on all describe a target, so one must be open.
  if (o.targets.empty()) return Failf("-{} needs an --ingest-url before it", name);
  ShipTarget& t = o.targets.back();
  if (name == "file") {
    // The path must be absolute, so it does not depend on the directory the agent was started in.
    if (!value.starts_with("/") || HasControl(value)) {
      return Failf("--file must be an absolute path or glob, got \"{}\"", value);
    }
    t.files.push_back(value);
  } else if (name == "journal-unit") {
    if (value.empty() || HasControlOrBlank(value)) {
      return Failf("--journal-unit must be a unit name, got \"{}\"", value);
    }
    // Naming a unit or a directory turns the journal on by itself, which also satisfies the check
    // in ParseOptions() that a target has something to read.
    t.journal = true;
    t.units.push_back(value);
  } else if (name == "journal-dir") {
    if (!value.starts_with("/") || HasControl(value)) {
      return Failf("--journal-dir must be an absolute path, got \"{}\"", value);
    }
    t.journal = true;
    // Units add up when repeated, but a later directory replaces the earlier one.
    t.journal_dir = value;
  }
  return Ok();
}

// The configuration file's "name: value" lines, names with "_" as "-".
Result<std::vector<std::pair<std::string, std::string>>> ReadConfig(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Failf("cannot read the configuration file {}", path);
  std::vector<std::pair<std::string, std::string>> out;
  std::string line;
  int number = 0;
  auto trim = [](std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    return s.substr(i);
  };
  while (std::getline(in, line)) {
    ++number;
    line = trim(line);
    if (line.empty() || line.starts_with("#")) continue;
    size_t sep = line.find_first_of(":=");
    bool named = sep != std::string::npos && sep > 0;
    for (size_t i = 0; named && i < sep; ++i) {
      unsigned char c = static_cast<unsigned char>(line[i]);
      // A blank is allowed in the name part only when nothing but blanks follows up to the
      // separator. In "interval = 60s" the blank at 8 is followed by the '=' at 9, which is `sep`;
      // "my name: x" fails.
      named = std::isalnum(c) || c == '_' || c == '-' || (c == ' ' && line.find_first_not_of(' ', i) == sep);
    }
    if (!named) {
      return Failf("{}:{}: expected \"name: value\", got \"{}\"", path, number, line);
    }
    std::string name = trim(line.substr(0, sep));
    std::string value = trim(line.substr(sep + 1));
    // "State_File" and "state-file" become the same name, matching the spelling of the flags.
    for (char& c : name) c = c == '_' ? '-' : static_cast<char>(std::tolower(c));
    // One matching pair of quotes is removed after trimming, so quotes can protect blanks at the
    // ends of a value. Backslashes inside have no special meaning.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // Unknown names are refused here, where the line number is still at hand; values are checked
    // later, without it.
    bool known = IsShippingSwitch(name) || IsShippingValue(name);
    for (const auto& f : kValueFlags) known = known || name == f.name;
    if (!known) return Failf("{}:{}: unknown name \"{}\"", path, number, name);
    // A bare "journal:" means yes, as the flag without a value does.
    if (IsShippingSwitch(name) && value.empty()) value = "true";
    // Repeated names are kept in file order, since ApplyShipping() depends on it.
    out.emplace_back(name, value);
  }
  return out;
}

// The configuration file to read: "" when none is named and the default does not exist.
Result<std::string> FindConfig(const std::string& flag, const std::map<std::string, std::string>& env) {
  // A path named by flag or environment is returned without checking that it exists, so a mistyped
  // one fails in ReadConfig() instead of being silently replaced by the default. The credential
  // and the default file are used only when present.
  if (!flag.empty()) return flag;
  if (auto it = env.find("QM_AGENT_CONFIG"); it != env.end() && !it->second.empty()) return it->second;
  if (auto it = env.find("CREDENTIALS_DIRECTORY"); it != env.end() && !it->second.empty()) {
    std::string path = it->second + "/agent-config";
    if (access(path.c_str(), F_OK) == 0) return path;
  }
  if (access(kDefaultConfigFile, F_OK) == 0) return std::string(kDefaultConfigFile);
  return std::string();
}

// The key in a file: its first line without surrounding blanks; it goes into a header, so
// it must be printable ASCII without blanks.
Result<std::string> ReadKeyFile(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  // A file with no content at all fails in getline() and is reported as unreadable; a blank first
  // line gives the "is empty" error below.
  if (!in || !std::getline(in, line)) return Failf("cannot read the agent key file {}", path);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.erase(0, 1);
  if (line.empty()) return Failf("the agent key file {} is empty", path);
  return line;
}

// `from` names where the key came from, so the messages can point there without showing the key.
Status CheckKey(const std::string& key, const std::string& from) {
  if (key.size() > 1024 || HasControlOrBlank(key)) {
    return Failf("the agent key from {} must be printable text without blanks", from);
  }
  // HasControlOrBlank() lets bytes from 0x80 up pass, so they are refused separately.
  for (unsigned char c : key)
    if (c >= 0x80) return Failf("the agent key from {} must be ASCII", from);
  return Ok();
}

// Takes the key from the key file, else from QM_AGENT_KEY, else from the systemd credential.
// Finding none is no error and leaves the key empty, but a source that is chosen and cannot be
// read fails. It needs `key_file` to be in place already.
Status ResolveKey(Options& o, const std::map<std::string, std::string>& env) {
  auto get = [&env](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  std::string from;
  std::string credential;
  if (std::string dir = get("CREDENTIALS_DIRECTORY"); !dir.empty()) credential = dir + "/agent-key";
  if (!o.key_file.empty()) {
    auto key = ReadKeyFile(o.key_file);
    // The credential is tried only after the named file failed and only when it exists; otherwise
    // the error about the named file is the one reported.
    if (!key && !credential.empty() && access(credential.c_str(), F_OK) == 0) {
      // Under the unit the key file named in the configuration is root's; systemd handed
      // it over as the credential.
      key = ReadKeyFile(credential);
    }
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
  // The shared check covers the environment variable too, whose value is taken as it is, without
  // trimming.
  return o.key.empty() ? Ok() : CheckKey(o.key, from);
}

}  // namespace

// Gathers first and checks afterwards, so a flag can override a bad value in the environment or
// the file without that value causing an error.
Result<Options> ParseOptions(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env) {
  Options o;
  std::map<std::string, std::string> given;
  std::vector<std::pair<std::string, std::string>> shipping;  // in the order given
  std::string config_flag;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (!a.starts_with("-") || a == "-" || a == "--") return Failf("unexpected argument \"{}\"", a);
    // One dash and two mean the same, so -server and --server are equal.
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    std::string name(a.substr(0, a.find('=')));
    std::optional<std::string> value;
    // Only the first '=' splits, so a value such as a URL may contain more of them.
    if (auto eq = a.find('='); eq != std::string_view::npos) value = std::string(a.substr(eq + 1));
    if (name == "install" || name == "v" || name == "version" || name == "h" || name == "help") {
      if (value && *value != "true") return Failf("-{} takes no value", name);
      if (name == "install") o.install = true;
      else if (name == "v" || name == "version") o.version = true;
      else o.help = true;
      continue;
    }
    if (IsShippingSwitch(name)) {
      shipping.emplace_back(name, value.value_or("true"));
      continue;
    }
    bool known = name == "config" || IsShippingValue(name);
    for (const auto& f : kValueFlags) known = known || name == f.name;
    if (!known) return Failf("unknown flag -{}", name);
    if (!value) {
      if (i + 1 >= args.size()) return Failf("flag -{} needs a value", name);
      // The next argument is taken whatever it looks like, even when it starts with a dash.
      value = args[++i];
    }
    // A repeated plain flag overwrites the earlier one, while shipping flags pile up in order.
    if (name == "config") config_flag = *value;
    else if (IsShippingValue(name)) shipping.emplace_back(name, *value);
    else given[name] = *value;
  }
  // Runs before the file is read, which puts the environment above it. An empty variable counts as
  // not set.
  for (const auto& f : kValueFlags) {
    if (!given.contains(f.name)) {
      if (auto it = env.find(f.env); it != env.end() && !it->second.empty()) given[f.name] = it->second;
    }
  }
  o.shipping_from_flags = !shipping.empty();
  // Version and help skip the configuration and the key, so they work when those files are broken
  // or unreadable.
  if (!o.version && !o.help) {
    auto config = FindConfig(config_flag, env);
    if (!config) return std::unexpected(config.error());
    o.config = *config;
    if (!o.config.empty()) {
      auto lines = ReadConfig(o.config);
      if (!lines) return std::unexpected(lines.error());
      // Fixed before the loop because the loop itself appends to `shipping`; testing the list
      // inside would drop every shipping line after the first.
      bool flags_ship = !shipping.empty();
      o.shipping_from_flags = flags_ship;
      for (const auto& [name, value] : *lines) {
        if (IsShippingSwitch(name) || IsShippingValue(name)) {
          // Shipping settings are not merged: one shipping flag, even just --multiline, sets aside
          // all those in the file. Mixing the two could attach a file's lines to the wrong ingest
          // URL.
          if (!flags_ship) shipping.emplace_back(name, value);
        } else if (!given.contains(name)) {
          // Within the file the first line for a name wins, because later ones find it already
          // given.
          given[name] = value;
        }
      }
    }
  }
  // The map yields names alphabetically, not as given, which is fine since plain settings do not
  // depend on one another.
  for (const auto& [name, value] : given) {
    if (auto st = Apply(o, name, value); !st) return std::unexpected(st.error());
  }
  for (const auto& [name, value] : shipping) {
    if (auto st = ApplyShipping(o, name, value); !st) return std::unexpected(st.error());
  }
  // Checked only once the list is finished, since a target's files may come well after its URL.
  for (const auto& t : o.targets) {
    if (t.files.empty() && !t.journal) {
      return Failf("--ingest-url {} has no --file or --journal after it", RedactedURL(t.url));
    }
  }
  // A server or one shipping target is enough, so an agent may ship logs without reporting to a
  // server.
  if (o.server.empty() && o.targets.empty() && !o.version && !o.help) {
    return Fail("--server (or QM_AGENT_SERVER) is required, e.g. --server https://logs.example.com");
  }
  if (!o.version && !o.help) {
    // Has to follow the Apply() loop, which stores the key file's path.
    if (auto st = ResolveKey(o, env); !st) return std::unexpected(st.error());
  }
  return o;
}

// Gives flags that ParseOptions() reads back to the same plain settings, with flag and value as
// separate elements. The key file, the configuration path and shipping are not included;
// ShippingConfig() covers the last.
std::vector<std::string> ToFlags(const Options& o) {
  std::vector<std::string> out;
  if (!o.server.empty()) out = {"--server", o.server};
  out.push_back("--interval");
  out.push_back(timeutil::FormatDuration(o.interval));
  out.push_back("--state-file");
  out.push_back(o.state_file);
  if (!o.external_ip.empty()) {
    out.push_back("--external-ip");
    out.push_back(o.external_ip);
  }
  return out;
}

// Writes text that ReadConfig() and ApplyShipping() turn back into the same targets. The
// underscores in the names become dashes on reading.
std::string ShippingConfig(const Options& o) {
  std::string out = "# The agent's shipping options, written by quillmere-agent -install.\n";
  if (o.from_beginning) out += "from_beginning: yes\n";
  if (o.multiline) out += "multiline: yes\n";
  for (const auto& t : o.targets) {
    // The URL comes first because the lines below attach to it, and it is written in full, not
    // redacted, since it must work when read back.
    out += "\ningest_url: " + t.url + "\n";
    for (const auto& f : t.files) out += "file: " + f + "\n";
    if (!t.journal_dir.empty()) out += "journal_dir: " + t.journal_dir + "\n";
    for (const auto& u : t.units) out += "journal_unit: " + u + "\n";
    // Written only when no unit is named, as a unit line already turns the journal on. Two units
    // thus give two `journal_unit` lines and no `journal` line.
    if (t.journal && t.units.empty()) out += "journal: yes\n";
  }
  return out;
}

void PrintUsage(std::ostream& out) {
  // The default paths come from the constants the code uses, but the list of flags is plain text
  // and has to be kept in step with ParseOptions() by hand.
  out << "Usage: quillmere-agent --server URL [--interval 60s] [--state-file PATH]\n"
         "                       [--external-ip ADDR] [--key-file PATH] [--config PATH]\n"
         "                       [--ingest-url URL [--file GLOB]... [--journal]]... [-install] [-v]\n"
         "Reports this machine and its processes to a Quillmere server every interval, and\n"
         "ships log files and the systemd journal to log sources.\n"
         "  --server URL         the server's address (env QM_AGENT_SERVER)\n"
         "  --interval DURATION  time between reports, e.g. 30s, 5m (env QM_AGENT_INTERVAL)\n"
         "  --state-file PATH    keeps this machine's host id (env QM_AGENT_STATE_FILE;\n"
         "                       default " << kDefaultStateFile << ")\n"
         "  --external-ip ADDR   reported as the external address (env QM_AGENT_EXTERNAL_IP)\n"
         "  --key-file PATH      file holding the server's agent key (env QM_AGENT_KEY_FILE;\n"
         "                       or the key itself in env QM_AGENT_KEY)\n"
         "  --config PATH        configuration file of \"name: value\" lines (env QM_AGENT_CONFIG;\n"
         "                       default " << kDefaultConfigFile << " when it exists)\n"
         "Shipping logs (files and the journal go to the --ingest-url before them):\n"
         "  --ingest-url URL     a log source's JSON ingest address, from its page\n"
         "  --file GLOB          ship the files matching GLOB (repeatable)\n"
         "  --journal            ship the systemd journal\n"
         "  --journal-unit UNIT  ship only this unit's journal entries (repeatable)\n"
         "  --journal-dir DIR    read journal files from DIR\n"
         "  --from-beginning     read files seen for the first time from the start\n"
         "  --multiline          a line starting with a blank joins the line before it\n"
         "  -install             install and start the agent as a systemd service\n"
         "  -v                   print the version and exit\n";
}

}  // namespace qm::agent
