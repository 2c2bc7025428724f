#pragma once
// A bounded HTTP(S) GET into memory, for the release archive and its signature: the
// connection, the whole transfer and the body size are limited, redirects (at most 5,
// http/https only) are followed, and any final status other than 2xx is an error.
#include <chrono>
#include <cstddef>
#include <string>

#include "core/error.h"

namespace qm::ops {

struct DownloadLimits {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds total_timeout{std::chrono::minutes(5)};
  size_t max_bytes = size_t{256} << 20;
};

// Returns the body. Errors name the address and the cause (timeout, size, status, transport).
// Thread-safe (one libcurl handle per call); the process must ignore SIGPIPE.
Result<std::string> Download(const std::string& url, const DownloadLimits& limits);

}  // namespace qm::ops
