#pragma once
// Fetching one Prometheus endpoint and parsing its text.
//
// A fresh libcurl handle per call: connect and overall timeouts of 10 s, HTTP/1.1, no
// keep-alive, no proxy, certificates verified against the system roots, at most 10 requests
// in one redirect chain, http and https only. Basic credentials are always sent (an empty
// user and password still send the encoding of ":"); libcurl drops them when a redirect
// leads to another host. The status code is not examined: any body is parsed.
//
// Thread-safe (nothing shared between calls).
#include <cstddef>
#include <stop_token>
#include <string>

#include "core/error.h"
#include "promutil/text_format.h"

namespace qm::promutil {

struct ScrapeOptions {
  // A body longer than this ends the scrape with an error, so a target cannot make the
  // server hold an unbounded answer in memory.
  size_t max_body_bytes = 32 << 20;
  long timeout_seconds = 10;
  // Stops a transfer in progress (shutdown).
  std::stop_token stop;
};

// The raw body of the URL, or the transport error.
Result<std::string> FetchBody(const std::string& user, const std::string& password,
                              const std::string& url, const ScrapeOptions& options = {});

// FetchBody, then ParseText.
Result<Families> FromURLWithBasicAuth(const std::string& user, const std::string& password,
                                      const std::string& url, const ScrapeOptions& options = {});

}  // namespace qm::promutil
