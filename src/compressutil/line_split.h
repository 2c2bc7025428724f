#pragma once
// Turning a posted request body into log lines, as the bulk ingest endpoint and the transform
// dry run do.
//
// - A body that begins with the gzip magic bytes 1F 8B is gzip, whatever the request headers say.
//   It is inflated as one stream (concatenated members are read one after the other) and split
//   while inflating; retained lines are passed unchanged.
// - Any other body is split as it is, and retained lines lose their leading and trailing white
//   space.
// Line rules (endings, blank lines, the kMaxLineBytes limit): see line_splitter.h.
//
// Over-long lines are cut (see line_splitter.h) and counted in the result's `truncated_lines`;
// the lines after them are kept.
//
// A corrupt or truncated gzip body is not an error of this function: the lines inflated before
// the fault are passed on (the text inflated up to the error counts as the end of the body, so
// an unfinished last line is passed on too), the result's `stop_reason` names the fault, and the
// fault is written to the process log. The caller keeps those lines and tells its client.
//
// The one error is a body whose text (after decompression) is larger than
// `max_decompressed_bytes`: kTooLarge, for the caller to answer 413. Only the bytes the split
// actually reads count (the skipped rest of a cut line included). Lines may already have gone
// to the callback when the error comes: collect them and use them only on success. Memory stays
// bounded whatever the body inflates to (one 64 KiB inflate buffer plus at most one carried
// line).
//
// Thread-safe: no shared state; call from any number of threads at once.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "compressutil/line_splitter.h"

namespace qm::compressutil {

struct SplitOptions {
  uint64_t max_decompressed_bytes = uint64_t{512} << 20;  // 512 MiB
};

struct SplitResult {
  size_t lines = 0;            // lines passed to the callback
  size_t truncated_lines = 0;  // of those, lines cut to kMaxLineBytes
  bool gzip = false;           // the body was read as gzip
  std::string stop_reason;     // empty when the whole body was read; else the gzip fault
};

enum class SplitErrorKind {
  kTooLarge,  // the decompressed text is over SplitOptions::max_decompressed_bytes (answer 413)
};

struct SplitError {
  SplitErrorKind kind;
  std::string message;
};

// True when the body begins with the gzip magic bytes 1F 8B.
bool IsGzip(std::string_view body);

// Calls `on_line` for each retained line of the body, in order; the view is valid only during
// the call.
std::expected<SplitResult, SplitError> SplitLines(std::string_view body,
                                                  const SplitOptions& options,
                                                  const LineCallback& on_line);

}  // namespace qm::compressutil
