#pragma once
// At most one process-log line per key (a client address) per window, so that no client can
// flood the log by repeating a request: the lines not written are counted, and the count goes
// into that key's next line.
//
// Thread safety: Admit may be called from any thread at the same time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qm::web {

class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // Keys remembered at once; beyond it, lines for new keys are dropped (and not counted).
  static constexpr size_t kMaxKeys = 10'000;

  explicit LogLimiter(std::chrono::seconds window = std::chrono::seconds(60)) : window_(window) {}

  // nullopt when `key` already had a line within the window (this one is counted); otherwise
  // the number of lines not written for `key` since its last one.
  std::optional<uint64_t> Admit(std::string_view key, Clock::time_point now = Clock::now());

  // " (N more from this address were not logged)" for a count above zero, else "".
  static std::string NotLoggedNote(uint64_t not_logged);

 private:
  struct Entry {
    Clock::time_point written;
    uint64_t suppressed = 0;
  };
  const std::chrono::seconds window_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace qm::web
