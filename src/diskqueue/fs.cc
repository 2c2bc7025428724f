/*
 * Wraps the POSIX calls the disk queue needs and turns their failures into error texts with the
 * system's message. Reads and writes take explicit offsets, so they neither use nor move the
 * descriptor's file position. Writing does not imply durability: callers follow up with SyncData
 * for a file's contents and SyncDir for its directory entry, as MakeDirs does for each directory
 * it creates.
 */
#include "diskqueue/fs.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace qm::diskqueue {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test a self-move would close the descriptor that the object is meant to keep.
  if (this != &o) {
    Reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void UniqueFd::Reset() {
  if (fd_ >= 0) {
    // close(2) must not be retried on EINTR on Linux: the descriptor is gone either way.
    ::close(fd_);
    fd_ = -1;
  }
}

std::string ErrnoText(std::string_view what) {
  // Copied first, because strerror and the formatting may overwrite errno.
  int e = errno;
  return fmt::format("{}: {}", what, std::strerror(e));
}

Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(ErrnoText(fmt::format("open {}", path)));
  return UniqueFd(fd);
}

Status SyncDir(const std::string& dir) {
  auto fd = OpenFile(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  if (::fsync(fd->get()) != 0) return Fail(ErrnoText(fmt::format("fsync directory {}", dir)));
  return Ok();
}

namespace {

// Works on the text alone: "a/b" gives "a", "a" gives "." and "/" gives itself. MakeDirs relies on
// the last two to end its climb.
std::string ParentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Status MakeDirs(const std::string& dir, mode_t mode) {
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return Fail("empty directory name");

  // Collect the missing directories from the deepest one up, then create them top-down.
  std::vector<std::string> missing;
  std::string cur = path;
  while (true) {
    struct stat st;
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Failf("{} exists and is not a directory", cur);
      break;
    }
    // Only ENOENT means missing. A regular file in the middle of the path gives ENOTDIR and ends
    // here.
    if (errno != ENOENT) return Fail(ErrnoText(fmt::format("stat {}", cur)));
    missing.push_back(cur);
    std::string parent = ParentOf(cur);
    if (parent == cur || parent == ".") break;
    cur = parent;
  }
  // For "/var/a/b" with only "/var" present, the list is "/var/a/b", "/var/a". Walking it
  // backwards creates "/var/a" first. EEXIST is accepted because the directory may have appeared
  // since the stat.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(ErrnoText(fmt::format("create directory {}", *it)));
    }
    if (auto s = SyncDir(ParentOf(*it)); !s) return s;
  }
  return Ok();
}

Status PwriteAll(int fd, std::span<iovec> iov, uint64_t offset, std::string_view path) {
  size_t first = 0;
  while (first < iov.size()) {
    // pwritev rejects more than IOV_MAX entries, so longer lists go out over several rounds.
    int count = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
    ssize_t n = ::pwritev(fd, &iov[first], count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText(fmt::format("write {}", path)));
    }
    offset += static_cast<uint64_t>(n);
    size_t left = static_cast<size_t>(n);
    // Steps over the entries written in full. With entries of 16 and 100 bytes and n = 50, the
    // first is passed and the second is left with 66 bytes, starting 34 further on. Empty entries
    // are passed even when `left` is 0, so they cannot stall the outer loop.
    while (first < iov.size() && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return Ok();
}

Result<size_t> PreadUpTo(int fd, char* buf, size_t len, uint64_t offset, std::string_view path) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, buf + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText(fmt::format("read {}", path)));
    }
    // End of file is not an error: the caller compares the returned count with `len`.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Status SyncData(int fd, std::string_view path) {
  // fdatasync may skip timestamps but does flush a changed file size, which HeadFile::Open needs
  // after ftruncate.
  if (::fdatasync(fd) != 0) return Fail(ErrnoText(fmt::format("fsync {}", path)));
  return Ok();
}

Result<uint64_t> FileSize(int fd, std::string_view path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(ErrnoText(fmt::format("stat {}", path)));
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace qm::diskqueue
