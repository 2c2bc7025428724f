#pragma once
// The public page and its badges, rendered once and served from memory: rebuilt at most once
// per max_age whatever the request rate (one request rebuilds, the others wait for it and
// share the result), or on the next request after Invalidate (an administrator's change).
// When a rebuild fails the previous result stays in use until the next attempt.
//
// Thread-safe.
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"
#include "status/snapshot.h"

namespace qm::status {

struct Rendered {
  Snapshot snapshot;
  std::string html;
  std::string html_gzip;  // the same, gzip-compressed ("" when compression failed)
  std::map<uint64_t, std::string> state_badges;                  // by item ID
  std::map<uint64_t, std::array<std::string, 4>> uptime_badges;  // by item ID, kPeriods order
};

class PageCache {
 public:
  using Builder = std::function<Result<std::shared_ptr<const Rendered>>()>;
  explicit PageCache(std::chrono::milliseconds max_age) : max_age_(max_age) {}
  Result<std::shared_ptr<const Rendered>> Get(const Builder& build);
  void Invalidate();
  // How many times Get has built (for tests).
  int64_t builds() const;

 private:
  std::chrono::milliseconds max_age_;
  mutable std::mutex mu_;
  std::shared_ptr<const Rendered> last_;
  std::chrono::steady_clock::time_point at_{};
  bool stale_ = true;
  int64_t builds_ = 0;
};

}  // namespace qm::status
