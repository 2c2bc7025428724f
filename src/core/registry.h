#pragma once
// A process-wide map from a text key to an open resource, guarded by its own mutex.
// Never hold the registry's lock while doing I/O on a resource: GetOrOpen runs `open`
// under the lock only to keep two callers from opening the same resource twice.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qm {

template <typename T>
class Registry {
 public:
  std::shared_ptr<T> Get(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    return it == items_.end() ? nullptr : it->second;
  }

  // The entry for key, opening it with `open` when missing; a failed open stores nothing.
  Result<std::shared_ptr<T>> GetOrOpen(const std::string& key,
                                       const std::function<Result<std::shared_ptr<T>>()>& open) {
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it != items_.end()) return it->second;
    auto res = open();
    if (!res) return res;
    items_.emplace(key, *res);
    return *res;
  }

  std::shared_ptr<T> Remove(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return nullptr;
    auto out = std::move(it->second);
    items_.erase(it);
    return out;
  }

  std::vector<std::pair<std::string, std::shared_ptr<T>>> Snapshot() const {
    std::lock_guard lock(mu_);
    return {items_.begin(), items_.end()};
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<T>> items_;
};

}  // namespace qm
