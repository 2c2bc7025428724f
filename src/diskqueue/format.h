#pragma once
// The disk queue's on-disk encodings (described for operators in docs/disk-queue.md):
// segment file names and headers, item records, and the head pointer slots. Pure functions,
// no I/O. All integers are little-endian.
//
// Item record:  magic "QMIR" | u32 payload length | u32 CRC-32 of the payload |
//               u32 CRC-32 of the preceding 12 bytes | payload
// Segment file: 8-byte header "QMDQ" | u32 format version, then records back to back.
// Head slot:    magic "QMHD" | u32 version | u64 sequence | u64 segment | u32 items removed |
//               u32 CRC-32 of the preceding 28 bytes
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::diskqueue::format {

inline constexpr uint32_t kVersion = 1;

inline constexpr size_t kSegmentHeaderSize = 8;
inline constexpr size_t kRecordHeaderSize = 16;
// Items are limited so a length field is always trustworthy once its header CRC matches,
// and one item can never need more memory than a sane process has.
inline constexpr uint32_t kMaxItemBytes = 1u << 30;

inline constexpr size_t kHeadSlotSize = 32;
// The two head slots sit in different 512-byte sectors, so a torn write of one slot cannot
// damage the other.
inline constexpr uint64_t kHeadSlotOffset[2] = {0, 512};
inline constexpr uint64_t kHeadFileSize = 1024;

inline constexpr std::string_view kLockFileName = "lock";
inline constexpr std::string_view kHeadFileName = "head";

// zlib's CRC-32 of `data`; Crc32Update continues a running checksum (start from 0).
uint32_t Crc32Update(uint32_t crc, std::string_view data);
inline uint32_t Crc32(std::string_view data) { return Crc32Update(0, data); }

// "00000000000000000042.seg": fixed width so names sort in segment order.
std::string SegmentFileName(uint64_t number);
// The number of a segment file name, or nullopt for any other name.
std::optional<uint64_t> ParseSegmentFileName(std::string_view name);

using SegmentHeader = std::array<char, kSegmentHeaderSize>;
SegmentHeader EncodeSegmentHeader();
enum class SegmentHeaderState { kValid, kBadMagic, kUnsupportedVersion };
SegmentHeaderState CheckSegmentHeader(std::string_view header);  // header.size() >= 8

using RecordHeader = std::array<char, kRecordHeaderSize>;
RecordHeader EncodeRecordHeader(std::string_view payload);

struct DecodedRecordHeader {
  uint32_t length;
  uint32_t payload_crc;
};
// nullopt when the magic or the header CRC does not match, or the length is over the limit:
// the bytes are not the start of a record, so nothing after them can be located.
std::optional<DecodedRecordHeader> DecodeRecordHeader(std::string_view header);

struct HeadPosition {
  uint64_t segment = 0;  // number of the segment holding the next item to take
  uint32_t index = 0;    // items of that segment already removed
  bool operator==(const HeadPosition&) const = default;
};

struct HeadSlot {
  uint64_t sequence = 0;  // the slot with the higher valid sequence is current
  HeadPosition position;
};

using HeadSlotBytes = std::array<char, kHeadSlotSize>;
HeadSlotBytes EncodeHeadSlot(const HeadSlot& slot);
// nullopt for a slot that was never written, torn or corrupted.
std::optional<HeadSlot> DecodeHeadSlot(std::string_view bytes);

}  // namespace qm::diskqueue::format
