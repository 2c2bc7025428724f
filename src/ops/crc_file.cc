/*
 * Reads a file through a fixed 1 MiB buffer and chains each piece into a running CRC-32, so memory
 * use does not grow with the file.
 */
#include "ops/crc_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qm::ops {

std::string CRCText(uint32_t crc) { return fmt::format("{:08x}", crc); }

Result<std::string> CRCFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  std::vector<unsigned char> buf(1 << 20);
  // zlib's starting value; an empty file keeps it and yields "00000000".
  uLong crc = crc32(0L, Z_NULL, 0);
  while (true) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may overwrite errno, so the read error is saved first.
      int err = errno;
      close(fd);
      return Failf("read {}: {}", path, std::strerror(err));
    }
    if (n == 0) break;
    crc = crc32(crc, buf.data(), static_cast<uInt>(n));
  }
  close(fd);
  return CRCText(static_cast<uint32_t>(crc));
}

}  // namespace qm::ops
