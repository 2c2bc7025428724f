#pragma once
// Sends one batch of JSON documents (NDJSON) to a source's ingest URL, gzip-compressed, over a
// kept-alive connection. Not thread-safe: one per shipping thread.
#include <functional>
#include <string>

#include "core/error.h"

namespace qm::agent {

// The batch compressed as one gzip member.
std::string Gzip(const std::string& text);

class LogPoster {
 public:
  // `cancelled` is polled during a transfer; when it returns true the transfer is abandoned.
  LogPoster(std::string url, std::string user_agent, std::function<bool()> cancelled);
  ~LogPoster();
  LogPoster(const LogPoster&) = delete;
  LogPoster& operator=(const LogPoster&) = delete;

  // Posts a batch compressed by Gzip(). Ok when the server answered 2xx: the documents are
  // stored. A 400 that says how many were
  // ingested (some documents refused) is Ok as well, with the server's answer logged: sending
  // the batch again would only store its other documents twice.
  Status Post(const std::string& gzipped);

 private:
  std::string url_, user_agent_;
  std::function<bool()> cancelled_;
  void* curl_ = nullptr;
};

}  // namespace qm::agent
