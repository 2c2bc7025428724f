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

bool AddressFilter::IsBlocked(const std::string& ip) const {
  std::lock_guard lock(mu_);
  return blocked_.contains(ip);
}

bool AddressFilter::Refuse(const http::Request& req, http::Response& res) {
  bool loopback = false;
  if (req.remote_ip.empty() || !ParseIP(req.remote_ip, &loopback) || loopback) return false;
  std::lock_guard lock(mu_);
  if (blocked_.contains(req.remote_ip)) {
    QM_LOG("ip {} was blocked due to hitting previous blacklist url, current url {}",
           text::Quote(req.remote_ip), text::Quote(req.target));
    http::PlainError(res, 401, "Unauthorized");
    return true;
  }
  if (IsTrapURL(req.target)) {
    QM_LOG("adding ip {} to blocklist for hitting blacklisted url {}", text::Quote(req.remote_ip),
           text::Quote(req.target));
    blocked_.insert(req.remote_ip);
  }
  return false;
}

}  // namespace qm::web
