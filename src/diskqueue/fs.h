#pragma once
// Small POSIX file helpers for the disk queue: an owning file descriptor and calls that
// retry short reads/writes and EINTR. Errors come back as qm::Error texts that name the
// path and the system error.
//
// Thread safety: the functions are reentrant; a UniqueFd is not synchronised.
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "core/error.h"

namespace qm::diskqueue {

// Owns one file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset();

 private:
  int fd_ = -1;
};

// "text: strerror(errno)" for the current errno.
std::string ErrnoText(std::string_view what);

// open(2) with O_CLOEXEC added; the error names `path`.
Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode = 0644);

// Creates `dir` and any missing ancestors with `mode`; each directory created is made durable
// by syncing its parent. Fails if `dir` (or an ancestor) exists and is not a directory.
Status MakeDirs(const std::string& dir, mode_t mode);

// fsync of a directory, so entries created or removed in it survive a crash.
Status SyncDir(const std::string& dir);

// Writes all of `iov` at `offset` (pwritev), retrying partial writes and EINTR.
// `iov` is consumed (its entries are adjusted while writing).
Status PwriteAll(int fd, std::span<iovec> iov, uint64_t offset, std::string_view path);

// Reads up to `len` bytes at `offset`, retrying partial reads and EINTR; returns the number
// read, which is less than `len` only when the file ends first.
Result<size_t> PreadUpTo(int fd, char* buf, size_t len, uint64_t offset, std::string_view path);

// fdatasync, with the path in the error.
Status SyncData(int fd, std::string_view path);

// File size from fstat.
Result<uint64_t> FileSize(int fd, std::string_view path);

}  // namespace qm::diskqueue
