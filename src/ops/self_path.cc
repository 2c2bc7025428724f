#include "ops/self_path.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace qm::ops {

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return Failf("finding the executable: {}", std::strerror(errno));
  if (static_cast<size_t>(n) == sizeof buf) return Fail("finding the executable: path too long");
  std::string path(buf, static_cast<size_t>(n));
  // The file was replaced or removed while running: its old path no longer names it.
  if (path.ends_with(" (deleted)")) return Failf("the executable {} no longer exists", path);
  return path;
}

}  // namespace qm::ops
