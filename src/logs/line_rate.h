#pragma once
// Lines stored per source per minute over the last 24 hours, counted as batches commit, so
// the home page draws each source's rate without reading any store. Kept in memory: after a
// restart the curves start again from that minute.
//
// Thread-safe: any number of writers and readers.
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace qm::logs {

class LineRate {
 public:
  static constexpr int64_t kMinutes = 1440;
  // `lines` stored at Unix second `now`.
  void Add(const std::string& token, int64_t lines, int64_t now);
  // The counts of the kMinutes minutes up to and including the one of `now`, oldest first;
  // all zero for a source with nothing counted.
  std::vector<int64_t> LastDay(const std::string& token, int64_t now) const;
  void Forget(const std::string& token);

 private:
  struct Ring {
    std::array<int64_t, kMinutes> counts{};
    std::array<int64_t, kMinutes> minute{};  // the minute each slot holds
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Ring> rings_;
};

}  // namespace qm::logs
