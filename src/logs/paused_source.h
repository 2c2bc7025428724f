#pragma once
// The answer to ingest for a paused source: 503 with Retry-After, on every ingest route, from
// the header alone (before the body is read). The paused set comes from the cached source
// token set, so the check adds no database read to a request.
#include <string_view>

#include "http/server.h"

namespace qm::logs {

class LogService;

// Seconds a client is asked to wait before sending to a paused source again.
inline constexpr int kPausedRetryAfterSeconds = 60;
inline constexpr std::string_view kPausedMessage =
    "log source is paused: ingest resumes when it is resumed on its source page";

// True (with `res` set to 503, Retry-After and kPausedMessage) when `token` is a paused
// source's.
bool RefusePausedSource(LogService& logs, std::string_view token, http::Response& res);

}  // namespace qm::logs
