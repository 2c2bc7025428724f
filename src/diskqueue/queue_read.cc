// Taking items: peeks read only the records asked for, located through the offsets kept in
// memory, and removals store the new head position durably before any file is deleted.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/log.h"
#include "diskqueue/queue.h"

namespace qm::diskqueue {

Result<std::optional<std::string>> Queue::Peek() {
  std::lock_guard reader_lock(reader_mu_);
  auto items = PeekLocked(1, 0);
  if (!items) return std::unexpected(items.error());
  if (items->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(items->front()));
}

Result<std::vector<std::string>> Queue::PeekBatch(size_t max_items, size_t max_bytes) {
  std::lock_guard reader_lock(reader_mu_);
  return PeekLocked(max_items, max_bytes);
}

Status Queue::Remove(size_t n) {
  std::lock_guard reader_lock(reader_mu_);
  return RemoveLocked(n);
}

Result<std::vector<std::string>> Queue::PeekLocked(size_t max_items, size_t max_bytes) {
  while (true) {
    auto refs = HeadItems(max_items, max_bytes);
    if (!refs) return std::unexpected(refs.error());
    std::vector<std::string> items;
    items.reserve(refs->size());
    bool dropped = false;
    for (const ItemRef& ref : *refs) {
      std::string item, why;
      auto state = ReadItem(ref, item, why);
      if (!state) return std::unexpected(state.error());
      if (*state == ReadState::kOk) {
        items.push_back(std::move(item));
        continue;
      }
      if (!items.empty()) return items;  // the corrupt item reaches the head on a later call
      // Returning an error here would stall the queue for good, and the bytes cannot be
      // trusted as data: drop the item, durably, and go on with the next.
      QM_LOG("disk queue {}: dropping corrupt item at offset {} of {}: {}", dir_, ref.offset,
             format::SegmentFileName(ref.segment), why);
      if (auto s = RemoveLocked(1); !s) return std::unexpected(s.error());
      dropped = true;
      break;
    }
    if (!dropped) return items;
  }
}

Result<std::vector<Queue::ItemRef>> Queue::HeadItems(size_t max_items, size_t max_bytes) {
  std::lock_guard lock(mu_);
  if (auto s = CheckOpen(); !s) return std::unexpected(s.error());
  std::vector<ItemRef> refs;
  uint64_t bytes = 0;
  for (const Segment& s : segments_) {
    if (refs.size() >= max_items) break;
    if (s.number < head_.segment) continue;
    uint32_t first = s.number == head_.segment ? head_.index : 0;
    for (uint32_t i = first; i < s.count() && refs.size() < max_items; ++i) {
      uint64_t end = i + 1 < s.count() ? s.offsets[i + 1] : s.end;
      uint64_t size = end - s.offsets[i] - format::kRecordHeaderSize;
      if (!refs.empty() && bytes + size > max_bytes) return refs;
      bytes += size;
      refs.push_back(ItemRef{s.number, s.offsets[i], end});
    }
  }
  return refs;
}

Result<Queue::ReadState> Queue::ReadItem(const ItemRef& ref, std::string& out, std::string& why) {
  std::string path = SegmentPath(ref.segment);
  if (!read_fd_.valid() || read_segment_ != ref.segment) {
    read_fd_.Reset();
    auto fd = OpenFile(path, O_RDONLY);
    if (!fd) return std::unexpected(fd.error());
    read_fd_ = std::move(*fd);
    read_segment_ = ref.segment;
  }
  format::RecordHeader rh{};
  auto n = PreadUpTo(read_fd_.get(), rh.data(), rh.size(), ref.offset, path);
  if (!n) return std::unexpected(n.error());
  auto header = format::DecodeRecordHeader(std::string_view(rh.data(), *n));
  if (!header || format::kRecordHeaderSize + header->length != ref.end - ref.offset) {
    why = "damaged record header";
    return ReadState::kCorrupt;
  }
  // Not resize_and_overwrite: g++ 12's libstdc++ sets a wrong size with it. Zero-filling
  // costs far less than the read.
  out.resize(header->length);
  n = PreadUpTo(read_fd_.get(), out.data(), out.size(), ref.offset + format::kRecordHeaderSize,
                path);
  if (!n) return std::unexpected(n.error());
  if (*n < out.size()) {
    why = "record cut short";
    return ReadState::kCorrupt;
  }
  if (format::Crc32(out) != header->payload_crc) {
    why = "checksum mismatch";
    return ReadState::kCorrupt;
  }
  return ReadState::kOk;
}

Status Queue::RemoveLocked(size_t n) {
  format::HeadPosition pos;
  std::vector<uint64_t> doomed;  // segments whose items are then all removed
  {
    std::lock_guard lock(mu_);
    if (auto s = CheckOpen(); !s) return s;
    if (n > length_) {
      return Failf("disk queue {}: cannot remove {} items, only {} queued", dir_, n, length_);
    }
    if (n == 0) return Ok();
    pos = head_;
    size_t left = n;
    for (size_t k = 0; k < segments_.size(); ++k) {
      const Segment& s = segments_[k];
      if (s.number < pos.segment) continue;
      if (s.number > pos.segment) pos = {s.number, 0};
      uint32_t take = static_cast<uint32_t>(std::min<size_t>(left, s.count() - pos.index));
      pos.index += take;
      left -= take;
      if (pos.index < s.count() || !Finished(k)) break;
      // All of this segment's items are gone and no more will come: move past it. When it
      // is the last segment, the next append creates number + 1.
      doomed.push_back(s.number);
      pos = {k + 1 < segments_.size() ? segments_[k + 1].number : s.number + 1, 0};
    }
  }

  // The head pointer is stored first: a crash before the deletions below leaves files that
  // the next Open recognises as taken (numbered below the head) and deletes.
  if (auto s = head_file_.Write(pos); !s) {
    return Failf("disk queue {}: storing the head position: {}", dir_, s.error().message);
  }
  head_ = pos;
  {
    std::lock_guard lock(mu_);
    while (!segments_.empty() && segments_.front().number < pos.segment) segments_.pop_front();
    length_ -= n;
  }
  if (doomed.empty()) return Ok();
  if (std::find(doomed.begin(), doomed.end(), read_segment_) != doomed.end()) read_fd_.Reset();
  for (uint64_t number : doomed) {
    std::string path = SegmentPath(number);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      QM_LOG("disk queue {}: {}", dir_, ErrnoText(fmt::format("delete {}", path)));
    }
  }
  if (auto s = SyncDir(dir_); !s) QM_LOG("disk queue {}: {}", dir_, s.error().message);
  return Ok();
}

}  // namespace qm::diskqueue
