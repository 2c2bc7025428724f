/*
 * Turns ingest for a paused source away; on true the response is filled in, on false it is
 * untouched.
 */
#include "logs/paused_source.h"

#include <string>

#include "logs/log_service.h"

namespace qm::logs {

bool RefusePausedSource(LogService& logs, std::string_view token, http::Response& res) {
  if (!logs.SourcePaused(token)) return false;
  http::PlainError(res, 503, kPausedMessage);
  res.SetHeader("Retry-After", std::to_string(kPausedRetryAfterSeconds));
  return true;
}

}  // namespace qm::logs
