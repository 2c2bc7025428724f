/*
 * Decides per request whether a client address is refused. Refuse first looks the address up among
 * the blocks and only then compares the target with the trap list, so the request that springs the
 * trap still goes on and the next one gets the 401. Each block is kept twice, in a map for lookup
 * and in a queue by time for removal, both under one mutex; functions ending in Locked expect the
 * caller to hold it.
 */
#include "web/address_filter.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "core/log.h"
#include "core/text.h"

namespace qm::web {

bool IsTrapURL(std::string_view uri) {
  static constexpr std::array<std::string_view, 10> kTraps = {
      "/wp-admin",
      "/boaform/admin/formLogin",
      "/admin/index.php?lang=en",
      "/mysql/admin/index.php?lang=en",
      "/data/admin/allowurl.txt",
      "/administrator/index.php",
      "/admin/login.php",
      "/admin/controller/extension/extension/",
      "/admin/.git/config",
      "/admin.php",
  };
  for (auto t : kTraps)
    if (t == uri) return true;
  return false;
}

// Writes `loopback` only when it returns true, so callers must test the result first.
bool ParseIP(const std::string& text, bool* loopback) {
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    *loopback = (ntohl(v4.s_addr) >> 24) == 127;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      *loopback = v6.s6_addr[12] == 127;
    } else {
      *loopback = IN6_IS_ADDR_LOOPBACK(&v6);
    }
    return true;
  }
  return false;
}

bool AddressFilter::BlockedLocked(const std::string& ip, Clock::time_point now) const {
  auto it = blocked_.find(ip);
  // The end is exclusive: at exactly block_for after the hit the address is free, even while its
  // entry is still in the map.
  return it != blocked_.end() && now - it->second < options_.block_for;
}

// Drops blocks that have ended and, beyond the cap, the oldest ones. `order_` may hold
// entries of addresses blocked again later; those are skipped (their time differs).
void AddressFilter::DropExpiredLocked(Clock::time_point now) {
  while (!order_.empty()) {
    auto& [at, ip] = order_.front();
    bool ended = now - at >= options_.block_for;
    bool over_cap = blocked_.size() > options_.max_blocked;
    auto it = blocked_.find(ip);
    // A queue entry speaks for the map only if the times agree. For an address blocked at 0h and
    // again at 24h, the 0h entry is popped without touching the newer block.
    bool current = it != blocked_.end() && it->second == at;
    if (current && !ended && !over_cap) break;
    if (current) blocked_.erase(it);
    order_.pop_front();
  }
}

bool AddressFilter::IsBlocked(const std::string& ip) const {
  std::lock_guard lock(mu_);
  return BlockedLocked(ip, options_.now());
}

size_t AddressFilter::BlockedCount() const {
  std::lock_guard lock(mu_);
  const auto now = options_.now();
  size_t n = 0;
  // Ended blocks stay in the map until a trap hit clears them, so its size could be too high.
  for (const auto& [ip, at] : blocked_)
    if (now - at < options_.block_for) ++n;
  return n;
}

bool AddressFilter::Refuse(const http::Request& req, http::Response& res) {
  bool loopback = false;
  if (req.remote_ip.empty() || !ParseIP(req.remote_ip, &loopback) || loopback) return false;
  std::lock_guard lock(mu_);
  const auto now = options_.now();
  // Checked before the trap list, so a blocked client that hits another trap does not extend its
  // block.
  if (BlockedLocked(req.remote_ip, now)) {
    if (auto not_logged = log_limiter_.Admit(req.remote_ip)) {
      QM_LOG("ip {} was blocked due to hitting previous blacklist url, current url {}{}",
             text::Quote(req.remote_ip), text::QuoteCut(req.target),
             LogLimiter::NotLoggedNote(*not_logged));
    }
    http::PlainError(res, 401, "Unauthorized");
    return true;
  }
  if (IsTrapURL(req.target)) {
    QM_LOG("adding ip {} to blocklist for hitting blacklisted url {}", text::QuoteCut(req.remote_ip),
           text::QuoteCut(req.target));
    // Map and queue must get the same `now`, since DropExpiredLocked matches entries by equal
    // time.
    blocked_[req.remote_ip] = now;
    order_.emplace_back(now, req.remote_ip);
    DropExpiredLocked(now);
  }
  return false;
}

}  // namespace qm::web
