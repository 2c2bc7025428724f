// The ingest endpoints: single lines through the shared buffer, bulk bodies straight into the
// source's ingest queue. A 200 from either means the lines are on disk.
#include <algorithm>
#include <ctime>
#include <map>

#include <nlohmann/json.hpp>

#include "compressutil/line_split.h"
#include "core/log.h"
#include "logs/bearer_token.h"
#include "logs/handlers.h"
#include "logs/log_service.h"
#include "logs/paused_source.h"

namespace qm::logs {
namespace {

std::string Param(const http::Request& req, const char* name) {
  auto it = req.params.find(name);
  return it == req.params.end() ? "" : it->second;
}

// How long a single-line request waits for its line to reach the disk.
constexpr std::chrono::seconds kSingleLogStoreWait{10};

constexpr std::string_view kTokensUnreadable =
    "log source tokens could not be read, try again later";

// The bulk endpoint's token: the :token path parameter, else the bearer token.
std::string IngestToken(const http::Request& req, const std::map<std::string, std::string>& params) {
  auto it = params.find("token");
  if (it != params.end() && !it->second.empty()) return it->second;
  return GetBearerToken(req.Header("Authorization"));
}

}  // namespace

bool RefuseUnknownIngestToken(LogService& logs, const http::Request& req,
                              const std::map<std::string, std::string>& params,
                              http::Response& res) {
  std::string token;
  const char* message = "invalid user token";
  if (auto it = params.find("source"); it != params.end()) {
    token = it->second;  // the single-line endpoint
    message = R"({"error": "invalid log source"})";
  } else {
    token = IngestToken(req, params);
  }
  auto known = logs.SourceTokenKnown(token);
  if (!known) {
    http::PlainError(res, 503, kTokensUnreadable);
    res.SetHeader("Retry-After", "5");
    return true;
  }
  if (*known) return RefusePausedSource(logs, token, res);
  http::PlainError(res, 400, message);
  return true;
}

namespace {
void SingleLogAnswer(LogService::SingleLogResult result, http::Response& res) {
  switch (result) {
    case LogService::SingleLogResult::kAccepted:
      res.body = "{\"logs_ingested\": 1}\n";
      return;
    case LogService::SingleLogResult::kNotStoredYet:
      // Kept in memory and retried: a client that sends it again may store it twice.
      http::PlainError(res, 503, "log line not stored yet, try again later");
      res.SetHeader("Retry-After", "5");
      return;
    case LogService::SingleLogResult::kBufferFull:
      http::PlainError(res, 503, "single log buffer is full, try again later");
      return;
    case LogService::SingleLogResult::kShuttingDown:
      http::PlainError(res, 503, "server is shutting down");
      return;
  }
}
}  // namespace

void LogHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  LogService& logs = *ctx.env.Logs;
  std::string token = Param(req, "source");
  auto known = logs.SourceTokenKnown(token);
  if (!known) {
    http::PlainError(res, 503, kTokensUnreadable);
    return;
  }
  if (!*known) {
    http::PlainError(res, 400, R"({"error": "invalid log source"})");
    return;
  }
  logs.metrics().IncrementSingleLogIngest();
  // The body was read completely by the server (within the route's cap) before we run.
  uint64_t ticket = 0;
  auto added = logs.AddSingleLog(std::move(token), std::move(req.body), std::time(nullptr), &ticket);
  if (added != LogService::SingleLogResult::kAccepted) return SingleLogAnswer(added, res);
  // Answered once the line is on disk, as on the bulk path; no thread waits meanwhile, so
  // the lines of many connections share one flush.
  res.defer = [&logs, ticket](http::ResponseCompletion complete) {
    logs.OnSingleLogStored(ticket, kSingleLogStoreWait,
                           [complete = std::move(complete)](LogService::SingleLogResult stored) {
                             complete([stored](http::Response& r) { SingleLogAnswer(stored, r); });
                           });
  };
}

void IngestLogHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  LogService& logs = *ctx.env.Logs;
  std::string token = IngestToken(req, req.params);
  auto known = logs.SourceTokenKnown(token);
  if (!known) {
    http::PlainError(res, 503, kTokensUnreadable);
    return;
  }
  if (!*known) {
    http::PlainError(res, 400, "invalid user token");
    return;
  }
  if (!logs.FindLogDB(token)) {
    QM_LOG("we don't have handle");
    if (auto store = logs.GetLogDB(token); !store) {
      http::PlainError(res, 500, store.error().message);
      return;
    }
  }

  // Lines are encoded into the queue item as they are split: no per-line objects.
  const std::string_view body = req.body;
  // Room for the lines without regrowing in the common case (gzip text inflates about 4x).
  size_t reserve = compressutil::IsGzip(body) ? std::min(body.size() * 4, size_t{64} << 20)
                                              : body.size() + body.size() / 8 + 64;
  LogBuilder item(token, reserve);
  auto split = compressutil::SplitLines(
      body, {.max_decompressed_bytes = logs.options().limits.max_decompressed_bytes},
      [&](std::string_view line) { item.Add(std::time(nullptr), line); });
  if (!split) {
    http::PlainError(res, 413, split.error().message);
    return;
  }
  size_t lines = item.size();
  logs.metrics().AddTruncatedLines(split->truncated_lines);
  // One item per request, even an empty one (the worker counts and skips it).
  std::string name = token + "/" + std::string(kIngestQueueKind);
  if (auto st = logs.AppendToQueue(name, item.Finish()); !st) {
    QM_LOG("ERROR queueing batch for {}: {}", token, st.error().message);
    http::PlainError(res, 500, st.error().message);
    return;
  }
  if (!split->stop_reason.empty()) {
    // A corrupt or cut-off gzip body: the lines before the fault are stored, and the client
    // is told the body was not taken whole, with how many lines were.
    res.status = 400;
    res.body = fmt::format("{{\"logs_ingested\": {}, \"error\": {}}}", lines,
                           nlohmann::json(split->stop_reason).dump());
    return;
  }
  res.body = fmt::format("{{\"logs_ingested\": {}}}", lines);
}

}  // namespace qm::logs
