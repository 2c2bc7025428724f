#pragma once
// Size caps of ingest request bodies, so a huge body or a gzip bomb cannot take the server
// down. Both are answered 413: the compressed cap by the HTTP server (it is the route's body
// cap), the decompressed cap by the bulk handler while it splits the body.
#include <cstddef>
#include <cstdint>

namespace qm::logs {

inline constexpr size_t kDefaultMaxBodyBytes = size_t{64} << 20;              // 64 MiB
inline constexpr uint64_t kDefaultMaxDecompressedBytes = uint64_t{512} << 20;  // 512 MiB

struct IngestLimits {
  size_t max_body_bytes = kDefaultMaxBodyBytes;
  uint64_t max_decompressed_bytes = kDefaultMaxDecompressedBytes;

  // From QM_MAX_BODY_BYTES and QM_MAX_DECOMPRESSED_BYTES (positive decimal byte counts); an
  // unset variable gives the default, an invalid one the default and a "WARN:" log line.
  static IngestLimits FromEnvironment();
};

// The positive decimal count in environment variable `name`; `fallback` when it is unset, and
// also (with a "WARN:" log line) when it is not a positive decimal count.
uint64_t PositiveCountFromEnv(const char* name, uint64_t fallback);

// The body cap for the bulk ingest routes: IngestLimits::FromEnvironment().max_body_bytes.
size_t IngestBodyLimit();

}  // namespace qm::logs
