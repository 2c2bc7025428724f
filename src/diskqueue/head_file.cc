/*
 * Keeps the queue's head position in two slots that are written in turn, so the last completed
 * write stays intact while the next one is under way. Open takes the valid slot with the highest
 * sequence and carries that number on, and Write stores the next one.
 */
#include "diskqueue/head_file.h"

#include <fcntl.h>
#include <unistd.h>

namespace qm::diskqueue {

Result<HeadFile::Opened> HeadFile::Open(const std::string& dir) {
  std::string path = dir + "/" + std::string(format::kHeadFileName);
  // The caller holds the queue's lock, so nothing else creates the file between these calls.
  bool created = ::access(path.c_str(), F_OK) != 0;
  auto fd = OpenFile(path, O_RDWR | O_CREAT, 0644);
  if (!fd) return std::unexpected(fd.error());
  auto size = FileSize(fd->get(), path);
  if (!size) return std::unexpected(size.error());

  std::optional<format::HeadSlot> best;
  for (uint64_t off : format::kHeadSlotOffset) {
    format::HeadSlotBytes buf{};
    auto n = PreadUpTo(fd->get(), buf.data(), buf.size(), off, path);
    if (!n) return std::unexpected(n.error());
    // A new or cut-off file has no complete slot here, which counts as never written.
    if (*n < buf.size()) continue;
    auto slot = format::DecodeHeadSlot(std::string_view(buf.data(), buf.size()));
    if (slot && (!best || slot->sequence > best->sequence)) best = slot;
  }

  if (*size < format::kHeadFileSize) {
    // Both slots exist before the first write, so a slot write never changes the file size.
    if (::ftruncate(fd->get(), static_cast<off_t>(format::kHeadFileSize)) != 0) {
      return Fail(ErrnoText(fmt::format("resize {}", path)));
    }
    if (auto s = SyncData(fd->get(), path); !s) return std::unexpected(s.error());
  }
  // Syncing the file does not make its name durable, so a new file needs its directory synced too.
  if (created) {
    if (auto s = SyncDir(dir); !s) return std::unexpected(s.error());
  }

  Opened out;
  out.file = HeadFile(std::move(*fd), path, best ? best->sequence : 0);
  if (best) out.position = best->position;
  return out;
}

Status HeadFile::Write(const format::HeadPosition& position) {
  if (!fd_.valid()) return Failf("{} is closed", path_);
  format::HeadSlot slot{sequence_ + 1, position};
  auto bytes = format::EncodeHeadSlot(slot);
  iovec iov{bytes.data(), bytes.size()};
  // Sequence 7 goes to offset 512 and 8 to offset 0, so a write never touches the slot holding the
  // current sequence.
  uint64_t offset = format::kHeadSlotOffset[slot.sequence % 2];
  if (auto s = PwriteAll(fd_.get(), std::span<iovec>(&iov, 1), offset, path_); !s) return s;
  if (auto s = SyncData(fd_.get(), path_); !s) return s;
  // Advanced only after the sync. A retry after a failure reuses the same number and slot, leaving
  // the last good one alone.
  sequence_ = slot.sequence;
  return Ok();
}

}  // namespace qm::diskqueue
