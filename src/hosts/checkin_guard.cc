#include "hosts/checkin_guard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "auth/password.h"
#include "logs/bearer_token.h"
#include "settings/settings.h"

namespace qm::hosts {
namespace {

struct Budget {
  int64_t used = 0;
  Cache::Clock::time_point ends;
};

}  // namespace

bool AgentKeyAccepted(sql::Db& db, const http::Request& req) {
  std::string key = settings::SettingString(db, settings::kAgentKey);
  if (key.empty()) return true;
  std::string given = logs::GetBearerToken(req.Header("Authorization"));
  return !given.empty() && auth::ConstantTimeEquals(given, key);
}

std::string AddressBucket(std::string_view remote_ip) {
  std::string ip(remote_ip);
  in6_addr a6{};
  if (ip.find(':') == std::string::npos || inet_pton(AF_INET6, ip.c_str(), &a6) != 1) return ip;
  // An IPv4 client seen through a dual-stack socket is still one IPv4 address.
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    char v4[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, a6.s6_addr + 12, v4, sizeof v4);
    return v4;
  }
  std::memset(a6.s6_addr + 8, 0, 8);
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &a6, text, sizeof text);
  return std::string(text) + "/64";
}

bool TakeNewHostBudget(Cache& cache, std::string_view remote_ip, int64_t limit,
                       Cache::Clock::time_point now, std::chrono::nanoseconds window) {
  // Read and write are two steps: concurrent check-ins of one address may overshoot the
  // budget by the number of request workers, which is harmless next to the host cap.
  std::string key = "hosts.new_host_budget:" + AddressBucket(remote_ip);
  Budget b = cache.GetAs<Budget>(key).value_or(Budget{0, now + window});
  if (b.ends <= now) b = Budget{0, now + window};
  if (b.used >= limit) return false;
  ++b.used;
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(b.ends - now);
  cache.Set(key, b, std::max(left, std::chrono::nanoseconds(1)));
  return true;
}

}  // namespace qm::hosts
