/*
 * Installs the running program as a systemd unit. InstallAsService stops if the unit file is
 * already there; otherwise it finds the executable's path and CreateService writes the unit and
 * enables it. The unit directory is read from the environment at each call, so it must not change
 * between the check and the write.
 */
#include "ops/service.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "ops/self_path.h"

extern char** environ;

namespace qm::ops {
namespace {

std::string UnitPath(const std::string& name) { return SystemdDir() + "/" + name + ".service"; }

// The first error is kept in `err` and turns the later steps into no-ops, yet the descriptor is
// closed on every path after a successful open. O_TRUNC empties an existing file, and O_NOFOLLOW
// makes open fail when the last path component is a symbolic link.
Status WriteUnit(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  std::string_view rest = text;
  int err = 0;
  // write() may accept only part of the text, so the loop drops what was taken and goes on with
  // the rest.
  while (!rest.empty() && err == 0) {
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      err = errno;
    else
      rest.remove_prefix(static_cast<size_t>(n));
  }
  if (err == 0 && fchmod(fd, 0755) != 0) err = errno;  // whatever the umask
  if (err == 0 && fsync(fd) != 0) err = errno;
  // close() can be the first call to report a failed write, but it must not hide an earlier error.
  if (close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return Failf("write {}: {}", path, std::strerror(err));
  return Ok();
}

// Runs `systemctl enable <name>` found on PATH, with its output sent to /dev/null.
Status EnableUnit(const std::string& name) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // argv needs writable char pointers, so the words live in strings that outlast the spawn call.
  std::string program = "systemctl", verb = "enable", unit = name;
  char* argv[] = {program.data(), verb.data(), unit.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "systemctl", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) return Failf("exec: \"systemctl\": {}", std::strerror(rc));
  int status = 0;
  // Waiting also reaps the child; a signal that interrupts the wait just starts it again.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Failf("waiting for systemctl: {}", std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
  if (WIFEXITED(status)) return Failf("exit status {}", WEXITSTATUS(status));
  return Failf("signal: {}", strsignal(WTERMSIG(status)));
}

}  // namespace

std::string SystemdDir() {
  const char* dir = std::getenv("QM_SYSTEMD_DIR");
  return dir && *dir ? std::string(dir) : std::string("/etc/systemd/system");
}

bool ServiceExists(const std::string& name) {
  struct stat st;
  // Treating an unclear lookup as existing makes InstallAsService leave that unit alone.
  return !(stat(UnitPath(name).c_str(), &st) != 0 && errno == ENOENT);
}

std::string UnitText(const std::string& name, const std::string& executable_path) {
  // "/opt/qm/quillmere" gives "/opt/qm". For "/quillmere" the slash is at 0 and substr would give
  // an empty string, hence the separate "/" case.
  auto slash = executable_path.rfind('/');
  std::string dir = slash == std::string::npos ? "."
                    : slash == 0               ? "/"
                                               : executable_path.substr(0, slash);
  return fmt::format(
      "[Unit]\nDescription={}\n\n[Service]\nWorkingDirectory={}\nExecStart={}\n"
      "Restart=on-failure\nRestartSec=5\nLimitNOFILE=65536\n\n[Install]\n"
      "WantedBy=multi-user.target",
      name, dir, executable_path);
}

Status CreateService(const std::string& name, const std::string& executable_path) {
  // The lower-cased name is used for the file, the description and the enable call alike, so the
  // three agree. The lambda takes unsigned char because tolower is undefined for negative values.
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string path = UnitPath(lower);
  if (auto st = WriteUnit(path, UnitText(lower, executable_path)); !st) return st;
  if (auto st = EnableUnit(lower); !st) {
    unlink(path.c_str());
    return st;
  }
  return Ok();
}

void InstallAsService() {
  // This check uses the name as given while CreateService lower-cases it; both mean the same file
  // only because kServiceName is already lower case.
  if (ServiceExists(kServiceName)) return;
  auto path = ExecutablePath();
  if (!path) QM_FATAL("{}", path.error().message);
  if (auto st = CreateService(kServiceName, *path); !st) {
    QM_FATAL("tried to create systemd service but couldn't: {}", st.error().message);
  }
}

}  // namespace qm::ops
