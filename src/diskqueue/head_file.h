#pragma once
// The queue's head pointer file: which segment holds the next item to take and how many of
// its items were already removed. Two checksummed slots are written alternately, in place,
// each write followed by fdatasync, so one removal costs one sync and a write torn by a crash
// leaves the other slot (the previous position) intact.
//
// Thread safety: none; the queue calls it under its reader mutex.
#include <optional>
#include <string>

#include "core/error.h"
#include "diskqueue/format.h"
#include "diskqueue/fs.h"

namespace qm::diskqueue {

class HeadFile {
 public:
  struct Opened;

  // Opens `dir`/head, creating it (and syncing `dir`) when missing. The position is the one
  // in the valid slot with the higher sequence, or nullopt when the file is new or neither
  // slot is valid.
  static Result<Opened> Open(const std::string& dir);

  HeadFile() = default;
  HeadFile(HeadFile&&) = default;
  HeadFile& operator=(HeadFile&&) = default;

  // Stores `position` durably in the slot not holding the current position.
  Status Write(const format::HeadPosition& position);

  void Close() { fd_.Reset(); }

 private:
  HeadFile(UniqueFd fd, std::string path, uint64_t sequence)
      : fd_(std::move(fd)), path_(std::move(path)), sequence_(sequence) {}

  UniqueFd fd_;
  std::string path_;
  uint64_t sequence_ = 0;  // sequence of the current slot; the next write uses sequence_ + 1
};

struct HeadFile::Opened {
  HeadFile file;
  std::optional<format::HeadPosition> position;
};

}  // namespace qm::diskqueue
