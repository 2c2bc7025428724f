/*
 * Keeps the agent's host id in a small state file and supplies the write that replaces such a file
 * in one step. The id is read from its host_id line; only when the file does not exist is a random
 * one made, and it is returned only after it has been stored. Other lines are skipped, so more can
 * be kept in the same file.
 */
#include "agent/state_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace qm::agent {
namespace {

constexpr std::string_view kKey = "host_id=";

Result<std::string> NewUUID() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("getrandom: {}", std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  // Marks the bytes as a version 4 UUID: the high half of byte 6 becomes 4 (0xAB to 0x4B) and the
  // top bits of byte 8 become 10 (0xFF to 0xBF).
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

}  // namespace

Status WriteAtomically(const std::string& path, const std::string& content) {
  std::error_code ec;
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (ec) return Failf("creating {}: {}", parent.string(), ec.message());
  // In the same directory, so the rename stays within one file system and replaces the old file
  // whole.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Failf("writing {}: {}", tmp, std::strerror(errno));
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
            ::fsync(fd) == 0;
  // Kept before close, which may change errno.
  int err = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return Failf("writing {}: {}", path, std::strerror(err));
  }
  return Ok();
}

Result<std::string> LoadOrCreateHostID(const std::string& path) {
  std::ifstream in(path);
  if (in) {
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(kKey) && line.size() > kKey.size()) return line.substr(kKey.size());
    }
    // Not replaced by a new id: that would overwrite whatever else the file holds.
    return Failf("state file {} holds no host_id line; remove it to take a new host id", path);
  }
  if (errno != ENOENT) return Failf("reading {}: {}", path, std::strerror(errno));
  auto id = NewUUID();
  if (!id) return id;
  if (auto st = WriteAtomically(path, std::string(kKey) + *id + "\n"); !st) {
    return std::unexpected(st.error());
  }
  return id;
}

}  // namespace qm::agent
