#pragma once
// The address filter: a client that requests a well-known attack URL is remembered, and
// every later request from that address is refused with 401. Loopback addresses and
// addresses that are not IPs are never blocked. The set lives in memory, only grows and is
// lost on restart. Thread-safe.
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "http/server.h"

namespace qm::web {

// Request URIs (path and query exactly as sent) that mark a scanner.
bool IsTrapURL(std::string_view request_uri);

class AddressFilter {
 public:
  // True when the request was refused (the 401 is already in `res`).
  bool Refuse(const http::Request& req, http::Response& res);
  bool IsBlocked(const std::string& ip) const;

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::string> blocked_;
};

// True for a text that parses as an IPv4 or IPv6 address; `loopback` tells whether it is one.
bool ParseIP(const std::string& text, bool* loopback);

}  // namespace qm::web
