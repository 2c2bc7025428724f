#pragma once
// Small wire-level helpers of the HTTP server that need no Boost: listen address parsing,
// request-target splitting, header hygiene and the Date format. Pure functions, thread-safe.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qm::http {

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// A listen address split into host and port. host is "" for all interfaces; brackets of an
// IPv6 literal are removed ("[::1]:80" -> "::1", 80).
struct ListenAddress {
  std::string host;
  uint16_t port = 0;
};
// Accepts "host:port", ":port", "[v6]:port"; the port is decimal 0..65535 (0 = ephemeral).
// Errors: "missing port in address", "invalid port", "too many colons in address".
Result<ListenAddress> ParseListenAddress(std::string_view address);

// Splits a request target into path (not decoded) and query (without '?'). An absolute-form
// target ("http://host/p?q") yields the path of the URL ("/p"; "/" when it has none).
void SplitTarget(std::string_view target, std::string& path, std::string& query);

// A header name is a non-empty RFC 9110 token.
bool IsValidHeaderName(std::string_view name);
// The value with CR, LF and NUL replaced by spaces, so a handler cannot split the response.
std::string SanitizeHeaderValue(std::string_view value);

// Whether a response with this status may carry a body (not 1xx, 204, 304).
bool StatusHasBody(int status);

// RFC 9110 IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(std::time_t t);

}  // namespace qm::http
