#pragma once
// The address that links and examples on our pages use: the public address setting when the
// administrator set one, else the scheme and host the browser used for this request (from a
// trusted proxy: its X-Forwarded-Proto and X-Forwarded-Host). Never a scheme the server was
// not reached with: a page served over plain HTTP does not link to https://.
#include <string>

#include "http/server.h"
#include "web/context.h"

namespace qm::web {

// "https://logs.example.com" or "http://192.0.2.4:8080", without a trailing slash.
std::string BaseURL(const WebContext& ctx, const http::Request& req);

// The scheme the browser used: "https" or "http" (from a trusted proxy, what it forwarded).
std::string RequestScheme(const http::Request& req);

}  // namespace qm::web
