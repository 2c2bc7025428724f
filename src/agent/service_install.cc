/*
 * Installs the agent as a systemd service. ShippingReads works out what the service must read and,
 * when the shipping options came from flags, first saves them to a configuration file. UnitFile
 * turns that result into a sandboxed unit, and InstallService writes it and has systemctl load and
 * start it. The steps run in sequence and stop at the first error; files already written stay in
 * place.
 */
#include "agent/service_install.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "agent/state_file.h"
#include "core/log.h"

extern char** environ;

namespace qm::agent {
namespace {

// One word of an ExecStart line: double-quoted, with backslash, quote, "%" and "$" escaped
// so systemd passes it on unchanged.
std::string SystemdWord(const std::string& s) {
  // The text a%b"c becomes "a%%b\"c" with its outer quotes. A blank needs no escape, since the
  // quotes keep the word together.
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

Status RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // The program is looked up in PATH when its name has no slash. The call returns the error number
  // itself, so rc is reported and not errno.
  int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return Failf("running {}: {}", argv[0], std::strerror(rc));
  int status = 0;
  // A signal can interrupt the wait; trying again keeps the child's exit status from being lost.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Failf("waiting for {}: {}", argv[0], std::strerror(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    // Status -1 stands for a child that did not exit by itself, such as one killed by a signal.
    return Failf("{} failed (status {})", line, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return Ok();
}

bool Under(const std::string& path, const std::string& dir) {
  // The added "/" keeps /var/logs from counting as a directory under /var/log.
  return path == dir || path.starts_with(dir + "/");
}

// The sandbox lines that let the service read the shipped logs and nothing more of /var/log.
std::string ReadLines(const UnitReads& reads) {
  std::string out;
  std::vector<std::string> groups;
  if (reads.journal) groups.push_back("systemd-journal");
  std::vector<std::string> log_dirs;
  for (const auto& g : reads.globs) {
    std::string root = GlobRoot(g);
    if (!Under(root, "/var/log")) continue;
    // Several globs may share a directory, which needs only one bind line.
    if (std::find(log_dirs.begin(), log_dirs.end(), root) == log_dirs.end()) log_dirs.push_back(root);
  }
  if (!log_dirs.empty()) groups.push_back("adm");
  if (!groups.empty()) {
    out += "SupplementaryGroups=";
    for (size_t i = 0; i < groups.size(); ++i) out += (i ? " " : "") + groups[i];
    out += "\n";
  }
  bool whole_log = std::find(log_dirs.begin(), log_dirs.end(), "/var/log") != log_dirs.end();
  if (!whole_log && (!log_dirs.empty() || reads.journal)) {
    // An empty /var/log with the shipped directories bound into it, read-only.
    out += "TemporaryFileSystem=/var/log:ro\n";
    for (const auto& d : log_dirs) out += "BindReadOnlyPaths=" + SystemdWord(d) + "\n";
    // The leading "-" lets the unit start on a host that has no such directory.
    if (reads.journal) out += "BindReadOnlyPaths=-/var/log/journal\n";
  }
  if (!reads.config_file.empty()) out += "LoadCredential=agent-config:" + reads.config_file + "\n";
  return out;
}

}  // namespace

Result<UnitReads> ShippingReads(const Options& o, const std::string& config_path) {
  UnitReads reads;
  if (o.targets.empty()) return reads;
  for (const auto& t : o.targets) {
    reads.globs.insert(reads.globs.end(), t.files.begin(), t.files.end());
    reads.journal = reads.journal || t.journal;
  }
  if (!o.shipping_from_flags) {
    // A relative path would depend on the directory the installer ran in, so the unit gets the
    // absolute one.
    reads.config_file = std::filesystem::absolute(o.config).string();
  } else if (!o.config.empty()) {
    // Refused before anything is written, so the existing configuration file stays untouched.
    return Failf("-install with shipping flags would leave {} unused: put the shipping lines "
                 "there, or remove it",
                 o.config);
  } else {
    if (auto st = WriteAtomically(config_path, ShippingConfig(o)); !st) {
      return std::unexpected(st.error());
    }
    QM_LOG("wrote the shipping options to {}", config_path);
    reads.config_file = config_path;
  }
  return reads;
}

std::string GlobRoot(const std::string& glob) {
  size_t wild = glob.find_first_of("*?[");
  std::string fixed = glob.substr(0, wild);
  size_t slash = fixed.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return fixed.substr(0, slash);
}

// The service runs as a dynamic user, so the key and configuration files are passed as
// credentials, which systemd reads on its behalf. The names agent-key and agent-config must match
// those the option parser looks for in $CREDENTIALS_DIRECTORY. ProtectSystem=strict makes the file
// system read-only, hence the ReadWritePaths line when a writable directory is given.
std::string UnitFile(const std::string& exec_path, const std::vector<std::string>& args,
                     const std::string& writable_dir, const std::string& key_file,
                     const UnitReads& reads) {
  std::string exec = SystemdWord(exec_path);
  for (const auto& a : args) exec += " " + SystemdWord(a);
  return "[Unit]\n"
         "Description=Quillmere host agent\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "ExecStart=" + exec + "\n"
         "Restart=always\n"
         "RestartSec=10\n"
         "DynamicUser=yes\n"
         "StateDirectory=quillmere-agent\n"
         "NoNewPrivileges=yes\n"
         "ProtectSystem=strict\n"
         "ProtectHome=read-only\n"
         "PrivateTmp=yes\n"
         "PrivateDevices=yes\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectControlGroups=yes\n"
         "CapabilityBoundingSet=\n"
         "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n" +
         (writable_dir.empty() ? "" : "ReadWritePaths=" + SystemdWord(writable_dir) + "\n") +
         (key_file.empty() ? "" : "LoadCredential=agent-key:" + key_file + "\n") +
         ReadLines(reads) +
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

Status InstallService(const std::string& unit_dir, const std::string& systemctl,
                      const std::string& exec_path, const std::vector<std::string>& args,
                      const std::string& writable_dir, const std::string& key_file,
                      const UnitReads& reads) {
  std::string path = unit_dir + "/" + kUnitName;
  {
    std::ofstream out(path, std::ios::trunc);
    out << UnitFile(exec_path, args, writable_dir, key_file, reads);
    // Closed before the check so that an error in the final flush is seen too; the destructor
    // would drop it.
    out.close();
    if (!out) return Failf("writing {}: {}", path, std::strerror(errno));
  }
  QM_LOG("wrote {}", path);
  // systemd must read the new unit file before it can enable and start the unit from it.
  if (auto st = RunProgram({systemctl, "daemon-reload"}); !st) return st;
  if (auto st = RunProgram({systemctl, "enable", "--now", kUnitName}); !st) return st;
  QM_LOG("{} is enabled and started", kUnitName);
  return Ok();
}

Result<std::string> SelfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Failf("cannot find the agent's own path: {}", std::strerror(errno));
  // readlink adds no terminating zero, so the string is built from the returned length.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace qm::agent
