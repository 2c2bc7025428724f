#pragma once
// Loading one segment file when a queue is opened: locating its item records and repairing
// the tail segment after a crash.
//
// Thread safety: none needed; only Queue::Open calls these, before the queue is shared.
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace qm::diskqueue {

// Where a segment's items are, as found on disk.
struct SegmentIndex {
  uint64_t number = 0;
  std::vector<uint64_t> offsets;  // file offset of each item's record, in order
  uint64_t end = 0;               // end of the last record: where the next record would go
  // The file header is missing or unreadable: no items can be located and nothing may be
  // appended to it.
  bool damaged = false;

  uint32_t count() const { return static_cast<uint32_t>(offsets.size()); }
};

// Walks the record headers of segment `number` at `path` (payloads are not read) and stops at
// the first bytes that are not a whole record with a valid header.
//
// With `is_tail` (the segment appends would go to), a crash mid-append is repaired: whatever
// follows the last record whose payload checksum matches is cut off the file (ftruncate +
// fdatasync), so appends continue right after the last good item. Payload checksums are
// verified from the end backwards and only until one matches; earlier items are checked when
// they are read.
//
// Fails on I/O errors and on a segment written by an unknown format version (a newer program),
// which must not be modified.
Result<SegmentIndex> LoadSegment(const std::string& path, uint64_t number, bool is_tail);

}  // namespace qm::diskqueue
