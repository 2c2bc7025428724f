/*
 * Turns the queue's structures into fixed byte layouts and back. The record and head slot encoders
 * fill in their fields first and compute the checksum last, over the bytes already placed. Their
 * decoders check size, magic and that checksum before handing out a field, and report any mismatch
 * as nullopt. A segment header has no checksum, so its check can tell a foreign file from one in
 * another format version. No state is kept between calls.
 */
#include "diskqueue/format.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace qm::diskqueue::format {
namespace {

constexpr char kSegmentMagic[4] = {'Q', 'M', 'D', 'Q'};
constexpr char kRecordMagic[4] = {'Q', 'M', 'I', 'R'};
constexpr char kHeadMagic[4] = {'Q', 'M', 'H', 'D'};
constexpr std::string_view kSegmentSuffix = ".seg";
// UINT64_MAX, 18446744073709551615, has 20 digits, so no segment number outgrows the fixed width.
constexpr size_t kSegmentDigits = 20;

// Shifting the bytes out gives the same layout on hosts of either byte order and needs no
// alignment of `p`: 0x01020304 is stored as 04 03 02 01.
void Put32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

void Put64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

uint32_t Get32(const char* p) {
  uint32_t v = 0;
  // The step through unsigned char matters where char is signed: a byte of 0x80 or more would
  // otherwise be sign-extended and set all the higher bits of the result.
  for (int i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

uint64_t Get64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i)
    v |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

}  // namespace

uint32_t Crc32Update(uint32_t running, std::string_view data) {
  // crc32() takes a uInt length; feed large inputs in pieces.
  uLong crc = running;
  const auto* p = reinterpret_cast<const Bytef*>(data.data());
  size_t left = data.size();
  // Empty data skips the loop and returns `running` unchanged. zlib's crc32() must not be called
  // with a null pointer here, as it would then return its start value and lose the running
  // checksum.
  while (left > 0) {
    uInt n = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
    crc = crc32(crc, p, n);
    p += n;
    left -= n;
  }
  return static_cast<uint32_t>(crc);
}

std::string SegmentFileName(uint64_t number) {
  return fmt::format("{:0{}}{}", number, kSegmentDigits, kSegmentSuffix);
}

std::optional<uint64_t> ParseSegmentFileName(std::string_view name) {
  if (name.size() != kSegmentDigits + kSegmentSuffix.size()) return std::nullopt;
  if (name.substr(kSegmentDigits) != kSegmentSuffix) return std::nullopt;
  uint64_t n = 0;
  for (size_t i = 0; i < kSegmentDigits; ++i) {
    char c = name[i];
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Twenty digits can exceed 64 bits, so the test comes before the multiplication. With n at
    // 1844674407370955161, a last digit of 5 gives exactly UINT64_MAX and passes, while 6 lowers
    // the limit to 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

SegmentHeader EncodeSegmentHeader() {
  SegmentHeader h;
  std::memcpy(h.data(), kSegmentMagic, 4);
  Put32(h.data() + 4, kVersion);
  return h;
}

SegmentHeaderState CheckSegmentHeader(std::string_view header) {
  if (header.size() < kSegmentHeaderSize || std::memcmp(header.data(), kSegmentMagic, 4) != 0) {
    return SegmentHeaderState::kBadMagic;
  }
  if (Get32(header.data() + 4) != kVersion) return SegmentHeaderState::kUnsupportedVersion;
  return SegmentHeaderState::kValid;
}

RecordHeader EncodeRecordHeader(std::string_view payload) {
  RecordHeader h;
  std::memcpy(h.data(), kRecordMagic, 4);
  Put32(h.data() + 4, static_cast<uint32_t>(payload.size()));
  Put32(h.data() + 8, Crc32(payload));
  // Must come after the length and payload checksum are stored, since it covers bytes 0 to 11. It
  // lets a reader verify the length before using it to find the payload.
  Put32(h.data() + 12, Crc32(std::string_view(h.data(), 12)));
  return h;
}

std::optional<DecodedRecordHeader> DecodeRecordHeader(std::string_view header) {
  if (header.size() < kRecordHeaderSize) return std::nullopt;
  if (std::memcmp(header.data(), kRecordMagic, 4) != 0) return std::nullopt;
  if (Get32(header.data() + 12) != Crc32(header.substr(0, 12))) return std::nullopt;
  DecodedRecordHeader d{Get32(header.data() + 4), Get32(header.data() + 8)};
  if (d.length > kMaxItemBytes) return std::nullopt;
  return d;
}

HeadSlotBytes EncodeHeadSlot(const HeadSlot& slot) {
  HeadSlotBytes b{};
  std::memcpy(b.data(), kHeadMagic, 4);
  Put32(b.data() + 4, kVersion);
  Put64(b.data() + 8, slot.sequence);
  Put64(b.data() + 16, slot.position.segment);
  Put32(b.data() + 24, slot.position.index);
  Put32(b.data() + 28, Crc32(std::string_view(b.data(), 28)));
  return b;
}

std::optional<HeadSlot> DecodeHeadSlot(std::string_view bytes) {
  if (bytes.size() < kHeadSlotSize) return std::nullopt;
  if (std::memcmp(bytes.data(), kHeadMagic, 4) != 0) return std::nullopt;
  if (Get32(bytes.data() + 28) != Crc32(bytes.substr(0, 28))) return std::nullopt;
  // Checked after the checksum, so a mismatch here means an intact slot of another format version.
  // The caller still sees the same nullopt as for damage.
  if (Get32(bytes.data() + 4) != kVersion) return std::nullopt;
  HeadSlot s;
  s.sequence = Get64(bytes.data() + 8);
  s.position.segment = Get64(bytes.data() + 16);
  s.position.index = Get32(bytes.data() + 24);
  return s;
}

}  // namespace qm::diskqueue::format
