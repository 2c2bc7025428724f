#pragma once
// What a failed login leaves in the internal messages, bounded so that no client can grow the
// main database with them: the user name and request target are cut to kMaxFieldBytes each,
// and at most one message per client address per minute is written. The failures not written
// are counted and the count goes into that address's next message.
//
// Thread safety: Admit may be called from any thread at the same time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "web/log_limiter.h"

namespace qm::web {

class FailedAuthLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxFieldBytes = 256;
  static constexpr std::chrono::seconds kWindow{60};

  // The internal message for a failed login from `remote_ip` (shown as `remote_addr`) at
  // `now`, or nullopt when this address already had one written within the last minute.
  std::optional<std::string> Admit(std::string_view remote_ip, std::string_view remote_addr,
                                   std::string_view user, std::string_view target,
                                   Clock::time_point now = Clock::now());

 private:
  LogLimiter limiter_{kWindow};
};

}  // namespace qm::web
