#pragma once
// One bounded JSON POST over libcurl for the notification channels.
//
// Limits: connecting may take `connect_timeout`, the whole exchange `timeout`; redirects are
// not followed; only http and https are spoken; at most `max_answer` bytes of the answer are
// kept (the rest is read and dropped).
//
// Error texts never contain the address (it holds the channel's secret): they carry
// libcurl's description of the failure only, e.g. "Operation timed out after 15001
// milliseconds with 0 bytes received" or "Failed to connect to 127.0.0.1 port 9: ...".
//
// Thread-safe: every call uses an easy handle of its own.
#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"

namespace qm::alerts {

struct PostLimits {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds timeout{15000};
  size_t max_answer = 64 * 1024;
};

struct PostAnswer {
  long status = 0;
  std::string body;
};

// POSTs `json_body` with Content-Type application/json and `headers` ("Name: value", never
// logged). Any HTTP answer is a PostAnswer; only a failure to build, send or read the
// exchange is an error.
Result<PostAnswer> PostJSON(const std::string& url, const std::string& json_body,
                            const PostLimits& limits, const std::vector<std::string>& headers = {});

}  // namespace qm::alerts
