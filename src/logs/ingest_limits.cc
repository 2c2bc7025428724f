/*
 * Reads the ingest size caps from the environment anew on each call, replacing each unusable value
 * on its own with its default.
 */
#include "logs/ingest_limits.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "core/log.h"

namespace qm::logs {
uint64_t PositiveCountFromEnv(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  std::string_view s(v);
  uint64_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The end check rejects trailing text: "64MB" stops at "M" and gives the fallback, as do 0 and a
  // number too large for 64 bits.
  if (ec != std::errc() || end != s.data() + s.size() || out == 0) {
    QM_LOG("WARN: {}=\"{}\" is not a positive count; using {}", name, s, fallback);
    return fallback;
  }
  return out;
}

IngestLimits IngestLimits::FromEnvironment() {
  IngestLimits l;
  l.max_body_bytes = static_cast<size_t>(PositiveCountFromEnv("QM_MAX_BODY_BYTES", kDefaultMaxBodyBytes));
  l.max_decompressed_bytes = PositiveCountFromEnv("QM_MAX_DECOMPRESSED_BYTES", kDefaultMaxDecompressedBytes);
  return l;
}

size_t IngestBodyLimit() { return IngestLimits::FromEnvironment().max_body_bytes; }

}  // namespace qm::logs
