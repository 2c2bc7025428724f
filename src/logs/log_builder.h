#pragma once
// LogBuilder: the encoding of one queue item, a batch of log lines of one source, as the
// ingest and search-index queues keep it on disk (described in docs/ingest-pipeline.md).
//
// Item layout, version 1 (varint = unsigned LEB128; zigzag = signed varint):
//   u8 version (1) | varint source length | source bytes | u32 LE record count |
//   count × ( zigzag id | zigzag timestamp | varint msg length | msg bytes )
// Every record of an item carries the item's source. The count is fixed-width so lines can be
// appended as they are split from a request body, and the count written at the end.
//
// Not thread-safe (one builder per item); the decoders are pure functions.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "logs/logg.h"

namespace qm::logs {

class LogBuilder {
 public:
  // Starts an empty batch of `source`; `reserve` is a hint for the item's size in bytes.
  explicit LogBuilder(std::string_view source, size_t reserve = 0);

  void Add(int64_t timestamp, std::string_view msg, int64_t id = 0);
  size_t size() const { return count_; }
  // The item bytes; the builder is empty afterwards.
  std::string Finish();

  // One item holding `batch`; fails when its records name different sources. An empty batch
  // is encoded with `empty_source` as its source.
  static Result<std::string> Encode(const Batch& batch, std::string_view empty_source = "");

 private:
  std::string buf_;
  size_t count_offset_ = 0;
  uint32_t count_ = 0;
};

// A decoded item whose texts point into the item bytes (valid while they are).
struct BatchView {
  struct Record {
    int64_t id;
    int64_t timestamp;
    std::string_view msg;
  };
  std::string_view source;
  std::vector<Record> records;
};

Result<BatchView> DecodeBatchView(std::string_view item);
// The same as owned records.
Result<Batch> DecodeBatch(std::string_view item);

}  // namespace qm::logs
