#pragma once
// Refusing state changes that a browser sent on behalf of another site, and the headers
// that keep our pages out of other sites' frames and stop content-type sniffing.
//
// The administrator's browser holds the Basic credentials and sends them along with any
// request, also with a form another site makes it post. Browsers mark such requests:
// Sec-Fetch-Site tells where the request came from; older browsers at least send Origin on
// a cross-site POST. Requests with neither header (curl, scripts) come from no browser page
// and are allowed.
//
// Pure; thread-safe.
#include "http/server.h"

namespace qm::web {

// The answer's text when CrossSiteStateChange refuses a request.
inline constexpr const char* kCrossOriginRefused = "cross-origin request refused";

// True when `req` changes state (any method but GET, HEAD and OPTIONS) and a browser marks
// it as coming from another site:
// - Sec-Fetch-Site present: anything but "same-origin" or "none";
// - else Origin present: its host and port differ from the request's Host (compared without
//   case, default ports of the Origin's scheme left out on both sides; "null" never matches).
bool CrossSiteStateChange(const http::Request& req);

// Adds "X-Content-Type-Options: nosniff", "X-Frame-Options: DENY" and
// "Content-Security-Policy: frame-ancestors 'none'" unless the answer already has them.
void AddSecurityHeaders(http::Response& res);

}  // namespace qm::web
