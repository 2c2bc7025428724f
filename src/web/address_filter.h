#pragma once
// The address filter: a client that requests a well-known attack URL is remembered, and
// every later request from that address is refused with 401 for a while (24 hours by
// default). Loopback addresses and addresses that are not IPs are never blocked. The set
// lives in memory, holds at most a fixed number of addresses (the oldest block is dropped
// first) and is lost on restart. Thread-safe.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "http/server.h"
#include "web/log_limiter.h"

namespace qm::web {

// Request URIs (path and query exactly as sent) that mark a scanner.
bool IsTrapURL(std::string_view request_uri);

class AddressFilter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::chrono::seconds block_for = std::chrono::hours(24);
    size_t max_blocked = 10000;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };  // tests inject one
  };
  AddressFilter() : AddressFilter(Options{}) {}
  explicit AddressFilter(Options options) : options_(std::move(options)) {}

  // True when the request was refused (the 401 is already in `res`).
  bool Refuse(const http::Request& req, http::Response& res);
  bool IsBlocked(const std::string& ip) const;
  size_t BlockedCount() const;

 private:
  bool BlockedLocked(const std::string& ip, Clock::time_point now) const;
  void DropExpiredLocked(Clock::time_point now);

  const Options options_;
  LogLimiter log_limiter_;  // one "was blocked" line per address and minute
  mutable std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> blocked_;   // address → blocked at
  std::deque<std::pair<Clock::time_point, std::string>> order_;  // oldest block first
};

// True for a text that parses as an IPv4 or IPv6 address; `loopback` tells whether it is one.
bool ParseIP(const std::string& text, bool* loopback);

}  // namespace qm::web
