#pragma once
// Running a handler for one request, contained: shared by the HTTP/1.1 and HTTP/2 code.
#include <string_view>

#include "http/server.h"

namespace qm::http {

// Runs `handler` and the response's before_write hooks. A handler or hook that throws is
// logged ("http: panic serving <remote_addr>: <what>") and the response becomes a plain-text
// 500; returns true in that case. The hooks are cleared either way.
bool RunHandlerContained(const Handler& handler, Request& req, Response& res,
                         std::string_view remote_addr);

}  // namespace qm::http
