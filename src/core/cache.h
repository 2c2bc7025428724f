#pragma once
// The process cache: text key → value with per-entry expiry, shared by the whole process.
// Thread-safe. Expired entries are invisible at once and dropped by Sweep(), which a
// background task calls every 10 minutes.
#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace qm {

class Cache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::nanoseconds kNoExpiry{-1};
  static constexpr std::chrono::nanoseconds kDefaultExpiry{0};

  explicit Cache(std::chrono::nanoseconds default_expiry = std::chrono::minutes(5),
                 std::function<Clock::time_point()> now = Clock::now)
      : default_expiry_(default_expiry), now_(std::move(now)) {}

  // expiry: kDefaultExpiry (the cache's default), kNoExpiry, or a positive duration.
  void Set(const std::string& key, std::any value,
           std::chrono::nanoseconds expiry = kDefaultExpiry);
  std::optional<std::any> Get(const std::string& key) const;
  template <typename T>
  std::optional<T> GetAs(const std::string& key) const {
    auto v = Get(key);
    if (!v) return std::nullopt;
    if (const T* p = std::any_cast<T>(&*v)) return *p;
    return std::nullopt;
  }
  bool Has(const std::string& key) const { return Get(key).has_value(); }
  void Delete(const std::string& key);
  size_t Sweep();  // drops expired entries, returns how many
  size_t Size() const;

 private:
  struct Entry {
    std::any value;
    std::optional<Clock::time_point> expires;
  };
  std::chrono::nanoseconds default_expiry_;
  std::function<Clock::time_point()> now_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry> items_;
};

}  // namespace qm
