#include "diskqueue/segment.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "core/log.h"
#include "diskqueue/format.h"
#include "diskqueue/fs.h"

namespace qm::diskqueue {
namespace {

// Whether the payload of `length` bytes at `offset` has CRC-32 `crc`; read in pieces so a
// large item needs no large buffer.
Result<bool> PayloadMatches(int fd, uint64_t offset, uint32_t length, uint32_t crc,
                            const std::string& path) {
  constexpr size_t kChunk = 1 << 20;
  std::string buf(std::min<size_t>(length, kChunk), '\0');
  uint32_t got = 0;
  uint64_t left = length;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
    auto n = PreadUpTo(fd, buf.data(), want, offset, path);
    if (!n) return std::unexpected(n.error());
    if (*n < want) return false;
    got = format::Crc32Update(got, std::string_view(buf.data(), want));
    offset += want;
    left -= want;
  }
  return got == crc;
}

}  // namespace

Result<SegmentIndex> LoadSegment(const std::string& path, uint64_t number, bool is_tail) {
  auto fd = OpenFile(path, is_tail ? O_RDWR : O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  auto size = FileSize(fd->get(), path);
  if (!size) return std::unexpected(size.error());

  SegmentIndex seg;
  seg.number = number;

  format::SegmentHeader header{};
  auto got = PreadUpTo(fd->get(), header.data(), header.size(), 0, path);
  if (!got) return std::unexpected(got.error());
  switch (format::CheckSegmentHeader(std::string_view(header.data(), *got))) {
    case format::SegmentHeaderState::kValid:
      break;
    case format::SegmentHeaderState::kUnsupportedVersion:
      return Failf("{}: segment written by an unsupported format version", path);
    case format::SegmentHeaderState::kBadMagic:
      // A crash while the file was being created, or foreign bytes: nothing in it can be
      // located. The file is left as it is and skipped (deleted once the head reaches it).
      QM_LOG("disk queue: {} has no valid segment header ({} bytes); skipping it", path, *size);
      seg.damaged = true;
      seg.end = *size;
      return seg;
  }

  // Walk the record headers.
  std::vector<uint32_t> lengths, crcs;
  uint64_t pos = format::kSegmentHeaderSize;
  while (pos + format::kRecordHeaderSize <= *size) {
    format::RecordHeader rh{};
    auto n = PreadUpTo(fd->get(), rh.data(), rh.size(), pos, path);
    if (!n) return std::unexpected(n.error());
    auto decoded = format::DecodeRecordHeader(std::string_view(rh.data(), *n));
    if (!decoded) break;
    uint64_t next = pos + format::kRecordHeaderSize + decoded->length;
    if (next > *size) break;
    seg.offsets.push_back(pos);
    lengths.push_back(decoded->length);
    crcs.push_back(decoded->payload_crc);
    pos = next;
  }
  seg.end = pos;

  if (!is_tail) {
    if (pos < *size) {
      QM_LOG("disk queue: {}: {} bytes after item {} are not a valid record; ignoring them", path,
             *size - pos, seg.count());
    }
    return seg;
  }

  // Tail: the last item acknowledged to a caller was synced whole, so everything after the
  // last record with a matching checksum is the remains of an unfinished append.
  while (!seg.offsets.empty()) {
    size_t i = seg.offsets.size() - 1;
    auto ok = PayloadMatches(fd->get(), seg.offsets[i] + format::kRecordHeaderSize, lengths[i],
                             crcs[i], path);
    if (!ok) return std::unexpected(ok.error());
    if (*ok) break;
    seg.end = seg.offsets[i];
    seg.offsets.pop_back();
  }
  if (seg.end < *size) {
    QM_LOG("disk queue: {}: dropping {} bytes of unfinished or corrupt data after item {}", path,
           *size - seg.end, seg.count());
    if (::ftruncate(fd->get(), static_cast<off_t>(seg.end)) != 0) {
      return Fail(ErrnoText(fmt::format("truncate {}", path)));
    }
    if (auto s = SyncData(fd->get(), path); !s) return std::unexpected(s.error());
  }
  return seg;
}

}  // namespace qm::diskqueue
