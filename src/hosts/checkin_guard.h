#pragma once
// What a host check-in must pass before anything is stored: the agent key (when the
// administrator has set one) and the budget of new hosts per client address.
//
// Thread safety: reentrant; the address budget lives in the process cache (thread-safe).
#include <chrono>
#include <string>
#include <string_view>

#include "core/cache.h"
#include "core/sqlite.h"
#include "http/server.h"

namespace qm::hosts {

// True when the setting hosts.agent_key is empty, or when the request carries
// "Authorization: Bearer <key>" with exactly that key (compared in constant time).
bool AgentKeyAccepted(sql::Db& db, const http::Request& req);

// The bucket an address's new hosts are counted in: the address itself for IPv4 (also when
// IPv4-mapped), its /64 for IPv6 (one machine commonly holds a whole /64).
std::string AddressBucket(std::string_view remote_ip);

// Counts one new host against `remote_ip`'s budget of `limit` per `window` (a fixed window
// from the first new host). False, and nothing counted, when the budget is spent. `now` is
// on the cache's clock.
bool TakeNewHostBudget(Cache& cache, std::string_view remote_ip, int64_t limit,
                       Cache::Clock::time_point now = Cache::Clock::now(),
                       std::chrono::nanoseconds window = std::chrono::hours(1));

}  // namespace qm::hosts
