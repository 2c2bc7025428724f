/*
 * Turns a batch of one source into a single byte string and back. The constructor writes the
 * header with four empty count bytes, Add appends records, and Finish patches the count in.
 * Decoding walks the same order of fields through a cursor that checks bounds, and refuses an item
 * whose bytes run out early or run on past the last record. The view form borrows its texts from
 * the item, and the owning form copies them out of that view.
 */
#include "logs/log_builder.h"

#include <cstring>
#include <limits>

namespace qm::logs {
namespace {

constexpr uint8_t kVersion = 1;

// Seven bits a byte, lowest first, top bit set on all but the last: 300 becomes AC 02. A full
// 64-bit value takes ten bytes, the size of tmp.
void PutVarint(std::string& out, uint64_t v) {
  char tmp[10];
  size_t n = 0;
  while (v >= 0x80) {
    tmp[n++] = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  tmp[n++] = static_cast<char>(v);
  out.append(tmp, n);
}

// Maps 0, -1, 1, -2 to 0, 1, 2, 3, so small negatives stay short; cast directly, -1 would take ten
// bytes.
uint64_t ZigZag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
int64_t UnZigZag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool Varint(uint64_t& v) {
    v = 0;
    // Shifts run from 0 to 63, so an eleventh byte is never read.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= in_.size()) return false;
      uint8_t b = static_cast<uint8_t>(in_[pos_++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  bool Bytes(size_t n, std::string_view& out) {
    // Compared with what is left, since pos_ + n could wrap for a huge length read from the item.
    if (n > in_.size() - pos_) return false;
    out = in_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool Text(std::string_view& out) {
    uint64_t n;
    return Varint(n) && Bytes(n, out);
  }
  bool AtEnd() const { return pos_ == in_.size(); }
  size_t Left() const { return in_.size() - pos_; }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace

LogBuilder::LogBuilder(std::string_view source, size_t reserve) {
  buf_.reserve(std::max<size_t>(reserve, 16 + source.size()));
  buf_.push_back(static_cast<char>(kVersion));
  PutVarint(buf_, source.size());
  buf_.append(source);
  count_offset_ = buf_.size();
  buf_.append(4, '\0');
}

void LogBuilder::Add(int64_t timestamp, std::string_view msg, int64_t id) {
  PutVarint(buf_, ZigZag(id));
  PutVarint(buf_, ZigZag(timestamp));
  PutVarint(buf_, msg.size());
  buf_.append(msg);
  ++count_;
}

std::string LogBuilder::Finish() {
  // Lowest byte first whatever the host: 258 is stored as 02 01 00 00.
  for (int i = 0; i < 4; ++i) buf_[count_offset_ + i] = static_cast<char>((count_ >> (8 * i)) & 0xff);
  count_ = 0;
  return std::move(buf_);
}

Result<std::string> LogBuilder::Encode(const Batch& batch, std::string_view empty_source) {
  std::string_view source = batch.empty() ? empty_source : std::string_view(batch.front().Source);
  size_t bytes = 0;
  for (const Logg& l : batch) {
    if (l.Source != source) return Fail("a queue item holds the lines of one source only");
    // The sum only sizes the reserve; too low a guess costs a reallocation.
    bytes += l.Msg.size() + 8;
  }
  if (batch.size() > std::numeric_limits<uint32_t>::max()) return Fail("batch too large");
  LogBuilder b(source, bytes + source.size() + 16);
  for (const Logg& l : batch) b.Add(l.Timestamp, l.Msg, l.ID);
  return b.Finish();
}

Result<BatchView> DecodeBatchView(std::string_view item) {
  BatchView out;
  Reader r(item);
  std::string_view version;
  if (!r.Bytes(1, version)) return Fail("queue item: empty");
  if (static_cast<uint8_t>(version[0]) != kVersion) {
    return Failf("queue item: unknown version {}", static_cast<int>(static_cast<uint8_t>(version[0])));
  }
  std::string_view count_bytes;
  if (!r.Text(out.source) || !r.Bytes(4, count_bytes)) return Fail("queue item: truncated header");
  uint32_t count = 0;
  for (int i = 0; i < 4; ++i) count |= static_cast<uint32_t>(static_cast<uint8_t>(count_bytes[i])) << (8 * i);
  // Each record takes at least 3 bytes, so a damaged count cannot make us reserve much.
  if (count > r.Left() / 3) return Fail("queue item: record count larger than the item");
  out.records.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t id, ts;
    std::string_view msg;
    if (!r.Varint(id) || !r.Varint(ts) || !r.Text(msg)) {
      return Failf("queue item: record {} of {} truncated", i + 1, count);
    }
    out.records.push_back({UnZigZag(id), UnZigZag(ts), msg});
  }
  if (!r.AtEnd()) return Fail("queue item: bytes after the last record");
  return out;
}

Result<Batch> DecodeBatch(std::string_view item) {
  auto view = DecodeBatchView(item);
  if (!view) return std::unexpected(view.error());
  Batch out;
  out.reserve(view->records.size());
  for (const auto& r : view->records) {
    // Source and message are copied, so the batch may outlive `item`.
    out.push_back(Logg{r.id, std::string(view->source), r.timestamp, std::string(r.msg)});
  }
  return out;
}

}  // namespace qm::logs
