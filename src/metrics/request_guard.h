#pragma once
// Refusal of cross-site state changes on the administrator's form posts: the browser sends
// the stored Basic credentials with a form posted from any site, so a post is accepted only
// from this site (Sec-Fetch-Site "same-origin" or "none", or an Origin naming this host) or
// from a client that sends neither header (curl, scripts).
#include "http/server.h"

namespace qm::metrics {

// true (and a 403 written) when the request comes from another site.
bool RefuseCrossSite(const http::Request& req, http::Response& res);

}  // namespace qm::metrics
