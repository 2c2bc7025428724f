#pragma once
// Running a handler for one request, contained: shared by the HTTP/1.1 and HTTP/2 code.
#include <functional>
#include <string>
#include <string_view>

#include "http/server.h"
#include "http/worker_pool.h"

namespace qm::http {

// Runs `handler` and the response's before_write hooks. A handler or hook that throws is
// logged ("http: panic serving <remote_addr>: <what>") and the response becomes a plain-text
// 500; returns true in that case. The hooks are cleared either way, except when the handler
// deferred its answer (Response::defer): they wait for the fill then.
bool RunHandlerContained(const Handler& handler, Request& req, Response& res,
                         std::string_view remote_addr);

// Where a deferred answer goes once filled: the response and whether its fill failed.
using DeferredFinish = std::function<void(Response, bool failed)>;

// Calls `res.defer` (taken out of `res`) with a completion that, once called, runs the fill
// and the hooks on `pool` as RunHandlerContained does and hands the result to `finish` on
// that worker. A completion destroyed uncalled finishes with a plain 500; a `defer` that
// throws is logged like a handler's panic (its completion then answers 500). Every
// completion must be called or dropped while the server that made it still exists.
void StartDeferred(WorkerPool& pool, Response res, std::string remote_addr,
                   DeferredFinish finish);

}  // namespace qm::http
